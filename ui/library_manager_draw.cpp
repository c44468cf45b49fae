// The library manager's drawing: panel, title with totals or scan progress,
// tabs, the 20-row list, paging, the TRACKS buttons, the status line, the
// close button, the key hint and the removal prompt; and the geometry the
// model's press handling reads.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "library/music_library.h"
#include "ui/library_manager.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"

namespace {

// Draws the library manager's pane and stores where its pressable parts landed, so presses are
// tested against what is on screen. draw_library_manager_overlay builds the frame from back to
// front: dimming, panel, title, tabs, list, paging and buttons, with the prompt last, on top. The
// helpers work in window coordinates and rely on the blend mode it sets first for their alpha.
// Tab, page, selection and item count come from the shared g_libmgr_ globals; nothing here puts
// them in range, so they must be refreshed beforehand.
struct Rgb {
  Uint8 r, g, b;
};

void fill(SDL_Renderer* r, float x, float y, float w, float h, Rgb c, Uint8 a = 255) {
  SDL_SetRenderDrawColor(r, c.r, c.g, c.b, a);
  const SDL_FRect f{x, y, w, h};
  SDL_RenderFillRect(r, &f);
}

void outline(SDL_Renderer* r, float x, float y, float w, float h, Rgb c) {
  fill(r, x, y, w, 1, c);
  fill(r, x, y + h - 1, w, 1, c);
  fill(r, x, y, 1, h, c);
  fill(r, x + w - 1, y, 1, h, c);
}

void text(SDL_Renderer* r, UiFont* f, const std::string& s, float x, float y, Rgb c, bool center = false) {
  if (!s.empty()) draw_text(r, f, s.c_str(), x, y, c.r, c.g, c.b, center);
}

void fitted(SDL_Renderer* r, UiFont* f, const std::string& s, float x, float y, Rgb c, float maxw) {
  if (!s.empty()) draw_text_fitted(r, f, s.c_str(), x, y, c.r, c.g, c.b, maxw, false);
}

UiFont* small() { return g_font_small ? g_font_small : g_font_meta; }
UiFont* meta() { return g_font_meta ? g_font_meta : g_font_small; }

int text_w(UiFont* f, const std::string& s) {
  int w = 0, h = 0;
  return f && !s.empty() && UiText_Measure(f, s.c_str(), s.size(), &w, &h) ? w : 0;
}

// Printf into a string of at most cap - 1 bytes. snprintf returns the length the whole text would
// have had, so that is cut to what fits: with cap 16, a 20 byte result keeps 15. A negative return
// gives an empty string. Formats taken from ui_str must accept the arguments in the order and
// types passed by the caller.
template <typename... A>
std::string fmt(size_t cap, const char* f, A... a) {
  std::string out(cap, '\0');
  const int n = std::snprintf(out.data(), cap, f, a...);
  out.resize(n < 0 ? 0 : std::min((size_t)n, cap - 1));
  return out;
}

constexpr Rgb kCur{60, 110, 190}, kOff{44, 46, 52}, kCurText{240, 244, 255};

// A button box with its label at (tx, ty), or centred on tx.
void button(SDL_Renderer* r, float x, float y, float w, float h, Rgb box, const std::string& label, float tx, float ty,
            Rgb ink, bool center, UiFont* f) {
  fill(r, x, y, w, h, box);
  // A centred label is fitted to its box (the box's middle, whatever tx says).
  if (center) draw_text_in_box(r, f, nullptr, label.c_str(), SDL_FRect{x, y, w, h}, 4, ink.r, ink.g, ink.b, true);
  else text(r, f, label, tx, ty, ink, center);
}

// A button box with its label centred, fitted to the box.
void boxed_button(SDL_Renderer* r, const SDL_FRect& b, Rgb box, const char* label, Rgb ink) {
  fill(r, b.x, b.y, b.w, b.h, box);
  draw_text_in_box(r, small(), nullptr, label, b, 6, ink.r, ink.g, ink.b, true);
}

// One list row: the track or folder line at item `item`.
void draw_row(SDL_Renderer* r, int item, float y, float px, float pw, int roots) {
  const bool selected = item == g_libmgr_sel;
  if (selected) fill(r, px + 4, y, pw - 8, 20, {170, 130, 40}, 210);
  std::string line;
  float tx = px + 10;
  Rgb ink{200, 204, 210};
  if (g_libmgr_tab == LIBMGR_TRACKS) {
    const int id = item < (int)g_libmgr_track_ids.size() ? g_libmgr_track_ids[item] : -1;
    const bool on = id >= 0 && libmgr_is_checked(id);
    fill(r, px + 10, y + 3, 14, 14, on ? Rgb{80, 190, 110} : Rgb{58, 64, 72});
    if (on) text(r, small(), "V", px + 17, y + 2, {0, 0, 0}, true);
    outline(r, px + 10, y + 3, 14, 14, {110, 116, 128});
    tx = px + 30;
    MusicTrack t;
    // A failed lookup leaves the line empty, and fitted skips it; a track without an artist shows
    // its title alone.
    if (id >= 0 && MusicLib_GetTrack(id, &t))
      line = t.artist[0] ? fmt(640, "%s - %s", t.artist, t.title) : fmt(640, "%s", t.title);
  } else if (item < roots) {
    line = fmt(640, "[-] %s", MusicLib_RootAt(item).c_str());
    // Measured with two leading spaces, so it is wider than the tag as drawn. It is set when a
    // root row is drawn; a frame without one keeps the earlier width.
    g_libmgr_tag_w = (float)text_w(small(), "  [-]");
  } else {
    // Removal rows come after the roots, so the root count is taken off: with 3 roots, item 4 is
    // exclude 1.
    line = fmt(640, "%s %s", ui_str(UI_LM_TAG_REMOVED), MusicLib_ExcludeAt(item - roots).c_str());
    ink = {150, 156, 164};
  }
  if (selected) ink = {255, 232, 120};
  fitted(r, g_font_small ? g_font_small : g_font_meta, line, tx, y + 1, ink, px + pw - 8 - tx);
}

void draw_paging(SDL_Renderer* r, float px, float pw) {
  const float y = 524;
  g_libmgr_pg_y = y;
  g_libmgr_pg_h = 26;
  g_libmgr_pg_btn_w = 34;
  g_libmgr_pgprev_x = px + 8;
  g_libmgr_pgnext_x = px + pw - 94;
  // Rounded up: 41 items give (41 + 19) / 20 = 3 pages. An empty list gives 0, which also leaves
  // next_on false.
  const int pages = (g_libmgr_item_n + kLibMgrPage - 1) / kLibMgrPage;
  const bool prev_on = g_libmgr_page > 0, next_on = g_libmgr_page < pages - 1;
  const Rgb on{70, 74, 84}, on_ink{226, 230, 236}, off_ink{130, 134, 140};
  boxed_button(r, SDL_FRect{px + 8, y, 86, 26}, prev_on ? on : kOff, ui_str(UI_LM_PREV), prev_on ? on_ink : off_ink);
  boxed_button(r, SDL_FRect{px + pw - 94, y, 86, 26}, next_on ? on : kOff, ui_str(UI_LM_NEXT),
               next_on ? on_ink : off_ink);
  const int n = g_libmgr_item_n == 0 ? 1 : std::min(pages, 5);
  // Keeps the current page in the middle of the numbers until an end is near. With 12 pages,
  // g_libmgr_page 6 gives min(4, 7) = 4 and labels 5 to 9; 11 gives min(9, 7) = 7 and labels 8 to
  // 12. The outer max turns the -1 of an empty list into 0.
  const int first = std::max(0, std::min(std::max(0, g_libmgr_page - n / 2), pages - n));
  for (int k = 0; k < 5; k++) {
    if (k >= n) {
      g_libmgr_pgnum_x[k] = 0;
      g_libmgr_pgnum_val[k] = 0;
      continue;
    }
    const int page = first + k;
    // Buttons stand 38 apart, 34 wide plus a gap of 4; the 4 added to pw makes up for the gap
    // missing after the last one. With px 490, pw 460 and five buttons the first is at 490 + 274 /
    // 2 = 627.
    const float x = px + (pw + 4 - 38.0f * n) / 2 + 38.0f * k;
    g_libmgr_pgnum_x[k] = x;
    g_libmgr_pgnum_val[k] = page;
    const bool cur = page == g_libmgr_page;
    button(r, x, y, 34, 26, cur ? kCur : kOff, fmt(16, "%d", page + 1), x + 10, 529,
           cur ? kCurText : Rgb{190, 194, 200}, false, small());
  }
}

void draw_check_buttons(SDL_Renderer* r, float px, float pw, int k) {
  if (g_libmgr_tab != LIBMGR_TRACKS) {
    // Zero widths leave no button area behind from the TRACKS tab; the other fields keep their old
    // values.
    g_libmgr_playck_w = g_libmgr_clrck_w = 0;
    return;
  }
  g_libmgr_playck_x = px + pw / 2 - 176, g_libmgr_playck_y = 554, g_libmgr_playck_w = 170, g_libmgr_playck_h = 24;
  g_libmgr_clrck_x = px + pw / 2 + 6, g_libmgr_clrck_y = 554, g_libmgr_clrck_w = 130, g_libmgr_clrck_h = 24;
  button(r, g_libmgr_playck_x, 554, 170, 24, k > 0 ? Rgb{46, 128, 72} : Rgb{40, 46, 52},
         fmt(64, ui_str(UI_LM_BTN_PLAYCK), k), g_libmgr_playck_x + 85, 559,
         k > 0 ? Rgb{235, 244, 210} : Rgb{140, 144, 150}, true, small());
  button(r, g_libmgr_clrck_x, 554, 130, 24, {44, 44, 52}, ui_str(UI_LM_BTN_CLRCK), g_libmgr_clrck_x + 65, 559,
         {200, 204, 210}, true, small());
}

// Dims the full window, not just the pane, and sets the box 20 pixels from the right edge. The Yes
// and No areas are stored here, so they are current only after a frame drawn with the prompt up.
void draw_prompt(SDL_Renderer* r, int W) {
  const float w = (float)W;
  fill(r, 0, 0, w, 640, {0, 0, 0}, 120);
  fill(r, w - 400, 245, 380, 150, {40, 44, 52}, 252);
  outline(r, w - 400, 245, 380, 150, {90, 96, 108});
  text(r, meta(), ui_str(UI_LM_CONFIRM_TITLE), w - 382, 261, {240, 240, 244});
  const int root = g_libmgr_confirm_root;
  // The index is checked against the current root count; out of range, the folder line stays
  // blank.
  text(r, small(), root >= 0 && root < MusicLib_RootCount() ? MusicLib_RootAt(root) : std::string(), w - 382, 291,
       {200, 206, 214});
  text(r, small(), ui_str(UI_LM_CONFIRM_BODY), w - 382, 313, {160, 166, 174});
  g_libmgr_yes_x = w - 382, g_libmgr_yes_y = 343, g_libmgr_yes_w = 110, g_libmgr_yes_h = 34;
  g_libmgr_no_x = w - 260, g_libmgr_no_y = 343, g_libmgr_no_w = 110, g_libmgr_no_h = 34;
  button(r, g_libmgr_yes_x, 343, 110, 34, {190, 70, 70}, ui_str(UI_LM_YES), g_libmgr_yes_x + 55, 351,
         {255, 255, 255}, true, meta());
  button(r, g_libmgr_no_x, 343, 110, 34, {70, 74, 84}, ui_str(UI_LM_NO), g_libmgr_no_x + 55, 351, {220, 224, 230},
         true, meta());
}

}  // namespace

void draw_library_manager_overlay(SDL_Renderer* r, int win_w) {
  if (!r || !g_libmgr_visible) return;
  const int W = win_w;
  // The panel runs from 490 to 10 pixels short of the window's right edge. Below 960 the width
  // stays 460, the value the formula gives at 960.
  const float px = 490, pw = W >= 960 ? (float)(W - 500) : 460.0f;
  g_libmgr_panel_x = px;
  g_libmgr_panel_w = pw;
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  fill(r, 480, 0, (float)(W - 480), 640, {0, 0, 0}, 190);
  fill(r, px, 30, pw, 580, {26, 28, 32}, 245);
  fill(r, px, 30, pw, 30, {52, 56, 64});

  std::string title;
  if (MusicLib_IsScanning()) {
    int32_t total = 0, done = 0, reused = 0;
    MusicLib_GetProgress(&total, &done, &reused);
    title = fmt(192, ui_str(UI_LM_TITLE_SCAN_FMT), (int)done, (int)total);
  } else {
    title = fmt(192, ui_str(UI_LM_TITLE_FMT), (int)MusicLib_TrackCount(), (int)MusicLib_AlbumCount());
  }
  text(r, meta(), title, px + 8, 36, {232, 232, 236});

  g_libmgr_tab_h = 24, g_libmgr_tab_w = 110, g_libmgr_tab_y = 66;
  for (int i = 0; i < 2; i++) {
    const float x = px + 8 + 116.0f * i;
    g_libmgr_tab_x[i] = x;
    const bool cur = g_libmgr_tab == i;
    button(r, x, 66, 110, 24, cur ? kCur : kOff, ui_str(i == 0 ? UI_LM_TAB_FOLDERS : UI_LM_TAB_TRACKS),
           px + 20 + 116.0f * i, 70, cur ? kCurText : Rgb{160, 160, 168}, false, small());
  }

  const int roots = MusicLib_RootCount();
  std::string sub;
  // Stays 0 on FOLDERS. On TRACKS it is counted once a frame, so the subtitle and the Play button
  // show the same number.
  int k = 0;
  if (g_libmgr_tab == LIBMGR_FOLDERS) {
    sub = fmt(512, ui_str(UI_LM_SUB_FOLDERS_FMT), roots, (int)MusicLib_ExcludeCount());
  } else {
    sub = g_libmgr_filter_root >= 0 && g_libmgr_filter_root < roots
              ? fmt(512, ui_str(UI_LM_SUB_TRACKS_FOLDER_FMT), g_libmgr_item_n)
              : fmt(512, ui_str(UI_LM_SUB_TRACKS_ALL_FMT), (int)MusicLib_TrackCount());
    k = libmgr_checked_count();
    if (k > 0) sub += fmt(128, ui_str(UI_LM_CHECKED_FMT), k);
  }
  text(r, small(), sub, px + 8, 96, {170, 176, 186});

  g_libmgr_list_y = 118;
  g_libmgr_chk_x = px + 10;
  for (int j = 0; j < kLibMgrPage; j++) {
    // Page 2, row 3 is item 43. Twenty rows of 20 pixels from 118 end at 518, just above the
    // paging at 524.
    const int item = g_libmgr_page * kLibMgrPage + j;
    if (item >= g_libmgr_item_n) break;
    draw_row(r, item, 118.0f + 20 * j, px, pw, roots);
  }
  if (g_libmgr_item_n == 0) text(r, small(), ui_str(UI_LM_NOTHING), px + 10, 121, {140, 144, 150});

  draw_paging(r, px, pw);
  draw_check_buttons(r, px, pw, k);

  if (!g_libmgr_msg.empty() && SDL_GetTicks() < g_libmgr_msg_until)
    text(r, small(), g_libmgr_msg, px + 10, 588, {120, 220, 140});

  g_libmgr_exit_h = 26, g_libmgr_exit_w = 30, g_libmgr_exit_y = 32, g_libmgr_exit_x = px + pw - 30;
  button(r, g_libmgr_exit_x, 32, 30, 26, g_libmgr_focus_exit ? Rgb{170, 130, 40} : Rgb{72, 76, 86},
         "\xC3\x97", g_libmgr_exit_x + 15, 37, g_libmgr_focus_exit ? Rgb{255, 246, 210} : Rgb{235, 239, 247}, true,
         meta());  // ×
  // Moves the hint up for a tall font: a text height of 14 keeps 622, a height of 20 gives 619, so
  // the text ends by 639.
  fitted(r, small(), ui_str(UI_LM_HINT), px + 10, std::min(622.0f, 639.0f - (float)ui_text_height(small())),
         {150, 154, 162}, pw - 20);

  if (g_libmgr_confirm) draw_prompt(r, W);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}
