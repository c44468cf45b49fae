// The library browser's drawing: title bar, tabs, the cover grid or the
// list, the paging bar; the geometry the model's input handling reads.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/process_log.h"
#include "library/music_library.h"
#include "platform/sdl_picture.h"
#include "ui/cover_art.h"
#include "ui/library_browser.h"
#include "ui/library_search.h"
#include "ui/love_file.h"
#include "ui/now_playing.h"
#include "ui/online_cover.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"

namespace {

// Paints the pane from the model's globals: libview_draw_browser clamps the page, draws the title
// bar and tabs, hands over to the grid or the list and ends with the paging bar, storing positions
// for later hit tests on the way. Covers arrive over several frames: a cell that misses in the
// texture cache asks g_grid's decoder for the picture and shows a logo, libview_take_covers turns
// finished pictures into cached textures, and a later draw finds them. The decoder is made on the
// first miss and lives until libview_covers_shutdown.
void fill(SDL_Renderer* r, float x, float y, float w, float h, Uint8 cr, Uint8 cg, Uint8 cb, Uint8 a = 255) {
  SDL_SetRenderDrawColor(r, cr, cg, cb, a);
  const SDL_FRect f{x, y, w, h};
  SDL_RenderFillRect(r, &f);
}

// Each of these two falls back to the other's font, so the result is null only when neither is
// loaded.
UiFont* heading() { return g_font_body ? g_font_body : g_font_small; }
UiFont* small() { return g_font_small ? g_font_small : g_font_body; }

// Gives 0 for a missing font, a null or empty text and a failed measurement; draw_search_row uses
// that 0 to pick a default tag width.
int text_w(UiFont* f, const char* s) {
  int w = 0, h = 0;
  return f && s && *s && UiText_Measure(f, s, std::strlen(s), &w, &h) ? w : 0;
}

const char* const kHeart = "\xE2\x99\xA5";  // ♥

// The format comes from the UI texts, so that text must take exactly one int. A result over 63
// bytes is cut.
std::string tracks_text(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ui_str(UI_LIB_TRACKS_FMT), n);
  return buf;
}

// Library covers are decoded on a worker, a page at a time at most: a cell
// whose cover is not in the texture cache shows a logo until it arrives.
struct GridCovers {
  PictureDecoder* decoder = nullptr;
  // A path leaves this set when its result is taken, dropped or not; until then, redraws do not
  // submit it again.
  std::unordered_set<std::string> asked;   // submitted, no result taken yet
  std::unordered_set<std::string> failed;  // refused or undecodable: not asked again
};
GridCovers g_grid;

// Lookup in draw_art and storage in libview_take_covers must build the same key, or a finished
// cover would never be found. The path part is limited to 515 bytes.
std::string cover_key(const std::string& path) { return "alb:" + path.substr(0, 515); }

// Called on every frame that draws the cell without its cover, so the two sets keep a path from
// being queued twice or retried after a failure.
void ask_cover(const std::string& path) {
  if (g_grid.asked.count(path) || g_grid.failed.count(path)) return;
  if (!g_grid.decoder) g_grid.decoder = PictureDecoder_Create(2 * kLibGridPage);
  // Recorded only when the decoder accepts the path; after a refusal the next draw of the cell
  // simply tries again.
  if (PictureDecoder_SubmitFile(g_grid.decoder, 0, path)) g_grid.asked.insert(path);
}

// The art square: the cover of `path` through the texture cache, else a
// logo, else a note.
void draw_art(SDL_Renderer* r, const std::string& path, int item, float x, float y, float a) {
  fill(r, x, y, a, a, 36, 38, 44);
  SDL_Texture* tex = nullptr;
  if (!path.empty()) {
    tex = tex_cache_get(cover_key(path).c_str());
    if (!tex) ask_cover(path);
  }
  float tw = 0, th = 0;
  // A texture whose size can't be read or is zero counts as missing, which also keeps the division
  // for the scale below away from zero.
  if (!tex || !SDL_GetTextureSize(tex, &tw, &th) || tw <= 0 || th <= 0) {
    // The logo depends on the item alone, so a cell keeps it from frame to frame while neighbours
    // differ: items 0, 1, 2, 3 give logos 3, 2, 1, 0, and item 4 starts again at 3.
    tex = ui_logo_texture((item * 7 + 3) % 4);
    if (!tex || !SDL_GetTextureSize(tex, &tw, &th) || tw <= 0 || th <= 0) {
      draw_text(r, g_font_meta, "\xE2\x99\xAA", x + a / 2, y + a / 2 - 9, 96, 100, 110, true);  // ♪
      return;
    }
  }
  // The longer side fills the square and the shorter one is centred: a 600 x 400 cover in a 130
  // square is scaled to about 130 x 86.7 and moved down by about 21.7.
  const float k = a / std::max(tw, th);
  const SDL_FRect dst{x + (a - tw * k) / 2, y + (a - th * k) / 2, tw * k, th * k};
  SDL_RenderTexture(r, tex, nullptr, &dst);
}

// An empty result means no online cover is at hand; draw_art then goes straight to the logo and
// asks the decoder for nothing.
std::string online(const char* artist, const char* album) {
  std::string out;
  return libview_online_cover(artist, album, &out) ? out : std::string();
}

void draw_grid(SDL_Renderer* r, int tab, int count, float top) {
  // Three columns of cw with two gaps of 8 span x 488 to 952. With top 66 a cell is 170 high, and
  // the third row ends at 66 + 2 * 178 + 170 = 592, just above the paging bar at 600.
  const float cw = 448.0f / 3, ch = (576.0f - top) / 3;
  g_lib_cell_w = cw;
  g_lib_cell_h = ch;
  const int page = g_libtab_page[tab];
  // The 40 taken off the height leaves room for the two text lines under the art; with a height of
  // 170 the art is 130 wide and high.
  const float a = std::min(ch - 40, cw - 8);
  UiFont* f = small();
  for (int k = 0; k < kLibGridPage; k++) {
    const int item = page * kLibGridPage + k;
    const float x = 488 + (cw + 8) * (k % 3), y = top + (ch + 8) * (k / 3);
    // Stored before the item check, so cells past the last item have a position too. A hit on this
    // geometry alone does not prove that an item is there.
    g_lib_cell_x[k] = x;
    g_lib_cell_y[k] = y;
    if (item >= count) continue;
    if (item == g_libtab_sel[tab]) fill(r, x - 2, y - 2, cw + 4, ch + 4, 170, 130, 40, 200);
    std::string line1, line2, cover;
    if (tab == LIB_TAB_ALBUMS) {
      MusicAlbum al{};
      // The grid position serves directly as the album id. If the lookup fails the cell stays
      // blank, but the cells after it keep their places.
      if (!MusicLib_GetAlbum(item, &al)) continue;
      line1 = al.name;
      line2 = al.artist;
      cover = al.cover_path[0] ? std::string(al.cover_path) : online(al.artist, al.name);
    } else if (tab == LIB_TAB_ARTISTS) {
      // The count was taken earlier in the frame; this check keeps the index inside the artist
      // list itself.
      if (item >= (int)g_artists.size()) continue;
      const LibArtist& ar = g_artists[item];
      line1 = ar.name;
      line2 = tracks_text(ar.track_count);
      MusicAlbum al{};
      // An artist has no picture of its own: the cover of its sample album is used, and the online
      // lookup by name only when there is no such album or it has no cover.
      if (ar.sample_album >= 0 && MusicLib_GetAlbum(ar.sample_album, &al) && al.cover_path[0]) cover = al.cover_path;
      else cover = online(ar.name.c_str(), "");
    } else {
      const std::string root = MusicLib_RootAt(item);
      if (root.empty()) continue;
      line1 = libview_folder_caption(root);
      char buf[512];
      cover = MusicLib_FolderCover(root.c_str(), buf, sizeof buf) ? std::string(buf) : online(line1.c_str(), "");
      // Asked only for roots on the page shown, so folders on other pages are not counted by
      // drawing this one.
      line2 = tracks_text(libview_folder_count(item));
    }
    draw_art(r, cover, item, x + (cw - a) / 2, y, a);
    draw_text_fitted(r, f, line1.c_str(), x + 4, y + a + 5, 228, 232, 240, cw - 8, false);
    draw_text_fitted(r, f, line2.c_str(), x + 4, y + a + 21, 150, 155, 164, cw - 8, false);
  }
}

// A hit that no longer resolves draws nothing and leaves its row blank. The last branch takes
// every type other than album and artist as a root index.
void draw_search_row(SDL_Renderer* r, const LibSearchHit& h, float y) {
  std::string name;
  const char* tag = "";
  Uint8 c[3] = {0, 0, 0};
  if (h.type == LIB_HIT_ALBUM) {
    MusicAlbum al{};
    if (!MusicLib_GetAlbum(h.id, &al)) return;
    name = al.name, tag = ui_str(UI_LIB_TAB_ALBUMS), c[0] = 96, c[1] = 150, c[2] = 235;
  } else if (h.type == LIB_HIT_ARTIST) {
    if (h.id < 0 || h.id >= (int)g_artists.size()) return;
    name = g_artists[h.id].name, tag = ui_str(UI_LIB_TAB_ARTISTS), c[0] = 84, c[1] = 190, c[2] = 130;
  } else {
    const std::string root = MusicLib_RootAt(h.id);
    if (root.empty()) return;
    name = libview_folder_caption(root), tag = ui_str(UI_LIB_TAB_FOLDERS), c[0] = 208, c[1] = 160, c[2] = 64;
  }
  UiFont* f = small();
  const int lw = text_w(f, tag);
  // The tag box is its text plus 6 on each side, or 44 wide when the text can't be measured.
  const float tw = lw > 0 ? (float)lw + 12 : 44.0f;
  fill(r, 490, y + 4, tw, 18, c[0], c[1], c[2], 44);
  draw_text(r, f, tag, 496, y + 5, c[0], c[1], c[2], false);
  const std::string count = tracks_text(h.count);
  const int cw = text_w(f, count.c_str());
  draw_text(r, f, count.c_str(), 948.0f - (float)cw, y + 6, 150, 155, 164, false);
  // The count ends at x 948 and the name may run to 936 minus the count's width, which leaves a
  // gap of 12 between them however wide the count is.
  draw_text_fitted(r, heading(), name.c_str(), tw + 498, y + 4, 225, 229, 238, 936 - (tw + 498) - (float)cw, false);
}

void draw_list(SDL_Renderer* r, int tab, int count, float top) {
  // Set before the early return for an empty list, so the list geometry belongs to this frame in
  // that case too.
  g_lib_list_y0 = top;
  g_lib_heart_x0 = 490;
  const int page = g_libtab_page[tab];
  if (count == 0) {
    // An empty Search tab has two meanings: nothing typed yet shows the hint, a text without hits
    // shows that nothing was found.
    const char* msg = tab == LIB_TAB_LOVE           ? ui_str(UI_LIB_LOVE_EMPTY)
                      : g_libsearch_text.empty() ? ui_str(UI_LIB_SEARCH_HINT)
                                                 : ui_str(UI_LIB_NO_RESULTS);
    draw_text(r, small(), msg, 720, top + 40, 150, 154, 162, true);
    return;
  }
  for (int k = 0; k < kLibListPage; k++) {
    const int item = page * kLibListPage + k;
    if (item >= count) break;
    const float y = top + 26.0f * k;
    if (item == g_libtab_sel[tab]) fill(r, 484, y, 472, 26, 170, 130, 40, 210);
    if (tab == LIB_TAB_SEARCH) {
      // The continue keeps search rows away from the code below, which reads the loved tracks.
      if (item < (int)g_libsearch_hits.size()) draw_search_row(r, g_libsearch_hits[item], y);
      continue;
    }
    const std::vector<int>& ids = love_ids();
    MusicTrack t{};
    // A track that can't be read leaves a gap instead of moving later rows up, so a row's position
    // still gives its item number.
    if (item >= (int)ids.size() || !MusicLib_GetTrack(ids[item], &t)) continue;
    // Asked per row rather than taken from being in the list: a listed track that is not loved at
    // the moment stays visible with a grey heart.
    const bool loved = love_is(t.path) != 0;
    draw_text(r, heading(), kHeart, 496, y + 4, loved ? 235 : 120, loved ? 70 : 124, loved ? 90 : 132, false);
    // A track without a title is shown by its path.
    draw_text_fitted(r, heading(), t.title[0] ? t.title : t.path, 522, y + 4, 225, 229, 238, 249.6f, false);
    draw_text_fitted(r, small(), t.artist, 758.4f, y + 5, 165, 170, 180, 192, false);
  }
}

void draw_paging(SDL_Renderer* r, int tab, int pages) {
  const int page = g_libtab_page[tab];
  g_lib_pg_y = 600;
  g_lib_pgprev_x = 488;
  g_lib_pgnext_x = 866;
  fill(r, 480, 600, 480, 26, 30, 32, 36);
  UiFont* f = small();
  const bool prev = page > 0, next = page < pages - 1;
  fill(r, 488, 600, 86, 26, prev ? 70 : 44, prev ? 74 : 46, prev ? 84 : 52);
  draw_text_in_box(r, f, nullptr, ui_str(UI_LM_PREV), SDL_FRect{488, 600, 86, 26}, 6, prev ? 226 : 130,
                   prev ? 230 : 134, prev ? 236 : 140, true);
  fill(r, 866, 600, 86, 26, next ? 70 : 44, next ? 74 : 46, next ? 84 : 52);
  draw_text_in_box(r, f, nullptr, ui_str(UI_LM_NEXT), SDL_FRect{866, 600, 86, 26}, 6, next ? 226 : 130,
                   next ? 230 : 134, next ? 236 : 140, true);
  const int n = std::min(pages, 5);
  // Keeps the current page in the middle where possible and the row of numbers inside the range.
  // With 12 pages, page 6 gives first = min(4, 7) = 4 and the buttons 5 to 9; page 11 gives min(9,
  // 7) = 7 and 8 to 12; page 0 gives 0.
  const int first = std::max(0, std::min(page - n / 2, pages - n));
  for (int k = 0; k < 5; k++) {
    if (k >= n) {
      // Unused slots are cleared, so a button from an earlier frame with more pages does not stay
      // in the geometry.
      g_lib_pgnum_x[k] = 0;
      g_lib_pgnum_val[k] = 0;
      continue;
    }
    // Buttons are 34 wide at a step of 38. The 484 allows for the gap after the last one, so five
    // buttons run from 627 to 813, centred on 720.
    const float x = 480 + (484 - 38.0f * n) / 2 + 38.0f * k;
    const int p = first + k;
    g_lib_pgnum_x[k] = x;
    g_lib_pgnum_val[k] = p;
    const bool cur = p == page;
    fill(r, x, 600, 34, 26, cur ? 60 : 44, cur ? 110 : 46, cur ? 190 : 52);
    char num[16];
    // Page numbers count from 0 inside and from 1 on screen; g_lib_pgnum_val holds the inner one.
    std::snprintf(num, sizeof num, "%d", p + 1);
    draw_text(r, f, num, x + 10, 605, cur ? 240 : 190, cur ? 244 : 194, cur ? 255 : 200, false);
  }
}

}  // namespace

void libview_draw_browser(SDL_Renderer* r, SDL_Window* window) {
  if (!r) return;
  const int tab = g_libtab >= 0 && g_libtab < kLibTabs ? g_libtab : 0;
  if (tab == LIB_TAB_LOVE) love_resolve();
  const int count = libview_tab_item_count(tab);
  const int pages = libview_page_count(tab);
  // The item count may have shrunk since the page was chosen. A tab has at least one page even
  // when empty, so the upper bound is never below 0.
  g_libtab_page[tab] = std::clamp(g_libtab_page[tab], 0, pages - 1);
  fill(r, 480, 0, 480, 30, 52, 56, 64);
  draw_text(r, g_font_meta, ui_str(UI_MENU_LIBRARY), 490, 6, 240, 244, 252, false);
  fill(r, 930, 0, 30, 30, 72, 76, 86);
  draw_text(r, g_font_meta, "\xC3\x97", 945, 7, 235, 239, 247, true);
  g_lib_close_x = 930;
  g_lib_close_y = 0;
  // Tabs.
  static const int kLabels[4] = {UI_LIB_TAB_ALBUMS, UI_LIB_TAB_ARTISTS, UI_LIB_TAB_FOLDERS, UI_LIB_TAB_SEARCH};
  UiFont* hf = heading();
  g_lib_tab_y = 34;
  float x = 488;
  for (int t = 0; t < kLibTabs; t++) {
    const bool cur = t == tab;
    // A labelled tab follows the width of its text, 11 on each side, so the positions must be
    // stored again whenever the tabs are drawn.
    const float w = t == LIB_TAB_LOVE ? 46.0f : (float)text_w(hf, ui_str(kLabels[t])) + 22;
    g_lib_tab_x[t] = x;
    g_lib_tab_w[t] = w;
    fill(r, x, 34, w, 24, cur ? 60 : 40, cur ? 110 : 42, cur ? 190 : 48);
    if (t == LIB_TAB_LOVE) draw_text(r, hf, kHeart, x + 23, 38, cur ? 255 : 190, cur ? 90 : 80, cur ? 110 : 84, true);
    else draw_text(r, hf, ui_str(kLabels[t]), x + 11, 38, cur ? 240 : 160, cur ? 244 : 164, cur ? 255 : 172, false);
    x += w + 6;
  }
  float top = 66;
  if (tab == LIB_TAB_SEARCH) {
    fill(r, 486, 64, 468, 32, 20, 22, 28);
    const bool focus = g_libsearch_focus != 0;
    fill(r, 488, 66, 464, 28, focus ? 78 : 58, focus ? 82 : 62, focus ? 92 : 72);
    g_lib_searchbox_x = 488;
    g_lib_searchbox_y = 66;
    g_lib_searchbox_w = 464;
    if (!g_libsearch_text.empty()) {
      char buf[112];
      std::snprintf(buf, sizeof buf, "%s%s", g_libsearch_text.c_str(), focus ? "_" : "");
      draw_text_fitted(r, small(), buf, 498, 71, 235, 240, 248, 444, false);
    } else {
      draw_text_fitted(r, small(), ui_str(UI_LIB_SEARCH_HINT), 498, 71, 130, 134, 142, 444, false);
    }
    // The list starts below the search box; the other tabs keep their content at 66.
    top = 100;
    if (window) {
      // Both calls are made only when the state differs, not on each frame.
      if (focus && !SDL_TextInputActive(window)) SDL_StartTextInput(window);
      if (!focus && SDL_TextInputActive(window)) SDL_StopTextInput(window);
    }
  }
  // Relies on the order of LibTab: the list tabs come after the three grid tabs.
  if (tab >= LIB_TAB_SEARCH) draw_list(r, tab, count, top);
  else draw_grid(r, tab, count, top);
  draw_paging(r, tab, pages);
}

// Must run on the thread that owns the renderer. It empties the decoder's finished results in one
// go and counts only the textures that reached the cache, so 0 means no redraw is needed for
// covers.
int libview_take_covers(SDL_Renderer* r) {
  if (!g_grid.decoder) return 0;
  int made = 0;
  PictureResult res;
  while (PictureDecoder_Take(g_grid.decoder, &res)) {
    // Done before the outcome is looked at, so a dropped picture can be submitted again.
    g_grid.asked.erase(res.path);
    if (res.dropped) continue;  // asked again when a cell still shows it
    SDL_Texture* tex = res.surface && r ? cover_texture_from_surface(r, res.surface, 512) : nullptr;
    // The surface belongs to this loop once taken and is released here for success and failure
    // alike; SDL accepts null.
    SDL_DestroySurface(res.surface);
    if (!tex) {
      // Remembering the path is what makes the log line below appear once and stops further
      // requests for it.
      g_grid.failed.insert(res.path);
      if (!res.why.empty()) write_logf("[LibView] cover not shown: %s (%s)\n", res.path.c_str(), res.why.c_str());
      continue;
    }
    // When the cache does not take the texture it is still owned here and must be destroyed. The
    // path is not marked as failed, so a later draw asks again.
    if (tex_cache_put(cover_key(res.path).c_str(), tex) < 0) {
      SDL_DestroyTexture(tex);
      continue;
    }
    made++;
  }
  return made;
}

// Call it after the last draw: drawing a cell without its cover afterwards would create a new
// decoder. Clearing the whole struct also forgets the failed paths, so they may be tried again.
void libview_covers_shutdown() {
  PictureDecoder_Destroy(g_grid.decoder);
  g_grid = GridCovers{};
}
