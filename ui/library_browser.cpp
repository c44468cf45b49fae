// The library browser's model and navigation.
#include "ui/library_browser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/process_log.h"
#include "library/music_library.h"
#include "ui/library_search.h"
#include "ui/love_file.h"
#include "ui/ui_strings.h"

int g_libbrowser_visible = 0;
int g_libtab = LIB_TAB_ALBUMS;
int g_libtab_page[kLibTabs] = {};
int g_libtab_sel[kLibTabs] = {};
std::vector<LibArtist> g_artists;
// -1 means no index has been built yet.
int g_artists_gen = -1;

// The layout libview_mouse_press tests clicks against. A tab width, cell size or page-number
// position of 0 matches no click.
float g_lib_tab_x[kLibTabs] = {}, g_lib_tab_w[kLibTabs] = {}, g_lib_tab_y = 34.0f;
float g_lib_cell_x[kLibGridPage] = {}, g_lib_cell_y[kLibGridPage] = {}, g_lib_cell_w = 0.0f, g_lib_cell_h = 0.0f;
float g_lib_list_y0 = 0.0f, g_lib_heart_x0 = 490.0f;
float g_lib_pg_y = 600.0f, g_lib_pgprev_x = 488.0f, g_lib_pgnext_x = 866.0f;
float g_lib_pgnum_x[5] = {};
int g_lib_pgnum_val[5] = {};
float g_lib_searchbox_x = 488.0f, g_lib_searchbox_y = 66.0f, g_lib_searchbox_w = 464.0f;
float g_lib_close_x = 930.0f, g_lib_close_y = 0.0f;

namespace {

// SDL scancodes (USB HID usage ids).
enum : SDL_Scancode {
  SC_A = 4, SC_C = 6, SC_D = 7, SC_H = 11, SC_O = 18, SC_P = 19,
  SC_RETURN = 40, SC_ESCAPE = 41, SC_TAB = 43, SC_SPACE = 44,
  SC_F1 = 58, SC_F5 = 62,
  SC_RIGHT = 79, SC_LEFT = 80, SC_DOWN = 81, SC_UP = 82,
};

// `name` is borrowed from the `names` vector in artists_build and is valid only as long as that
// vector is.
struct ArtistEntry {
  const char* name;
  int track;
};

// Track counts of the roots, for one library generation.
struct FolderCount {
  // -1 marks a root not counted yet.
  std::string root;
  int count = -1;
};
std::vector<FolderCount> g_folder_counts;
int g_folder_counts_gen = -1;

// The right and bottom edges are outside, so a point on the border of two touching boxes hits just
// one.
bool inside(float x, float y, float rx, float ry, float rw, float rh) {
  return x >= rx && x < rx + rw && y >= ry && y < ry + rh;
}

// A track that cannot be read gives an empty name too, and so falls into the group without an
// artist.
std::string track_artist(int id) {
  MusicTrack t;
  return MusicLib_GetTrack(id, &t) ? std::string(t.artist) : std::string();
}

void play_folder(const LibPlayHost* host, int idx, int gen) {
  if (host && host->play_folder) host->play_folder(host->ctx, idx, gen);
}

}  // namespace

// Compares bytes, so upper and lower case are different artists. Equal names have no further
// order, so the sample track of a group need not be its lowest id.
int artist_entry_cmp(const void* a, const void* b) {
  return std::strcmp(static_cast<const ArtistEntry*>(a)->name, static_cast<const ArtistEntry*>(b)->name);
}

void artists_build() {
  const int gen = MusicLib_GetGeneration();
  if (gen == g_artists_gen) return;
  const int n = std::max(0, (int)MusicLib_TrackCount());
  try {
    // Sized once and not resized afterwards: the entries keep pointers into these strings, and a
    // reallocation could leave them dangling.
    std::vector<std::string> names((size_t)n);
    std::vector<ArtistEntry> entries((size_t)n);
    for (int i = 0; i < n; i++) {
      names[(size_t)i] = track_artist(i);
      entries[(size_t)i] = ArtistEntry{names[(size_t)i].c_str(), i};
    }
    if (!entries.empty()) std::qsort(entries.data(), entries.size(), sizeof(ArtistEntry), artist_entry_cmp);
    std::vector<LibArtist> artists;
    // Sorting put equal names side by side, so each run becomes one artist. For "A", "A", "B" the
    // first run is i = 0, j = 2 with two tracks, and the next starts at 2.
    for (size_t i = 0; i < entries.size();) {
      size_t j = i;
      while (j < entries.size() && std::strcmp(entries[j].name, entries[i].name) == 0) j++;
      LibArtist a;
      // The empty name sorts before all others, so this group, if present, is the first artist.
      a.unknown = entries[i].name[0] == 0 ? 1 : 0;
      a.name = a.unknown ? ui_str(UI_MODE_LOCAL) : entries[i].name;
      a.track_count = (int)(j - i);
      a.sample_track = entries[i].track;
      a.sample_album = MusicLib_GetTrackAlbum(a.sample_track);
      artists.push_back(std::move(a));
      i = j;
    }
    // Replaced only when the new list is complete, so running out of memory halfway cannot leave a
    // partial index.
    g_artists = std::move(artists);
  } catch (const std::bad_alloc&) {
    // The previous index stays.
  }
  g_artists_gen = gen;
  write_logf("[LibView] artist index: %d artist(s) over %d track(s)\n", (int)g_artists.size(), n);
}

// Depends on the tab order: the grid tabs come before LIB_TAB_SEARCH, the list tabs from it on.
int libview_page_size(int tab) { return tab >= LIB_TAB_SEARCH ? kLibListPage : kLibGridPage; }

int libview_tab_item_count(int tab) {
  switch (tab) {
    case LIB_TAB_ALBUMS: return MusicLib_AlbumCount();
    // The index is refreshed before it is counted, so a library change shows at once.
    case LIB_TAB_ARTISTS: artists_build(); return (int)g_artists.size();
    case LIB_TAB_FOLDERS: return MusicLib_RootCount();
    case LIB_TAB_SEARCH: return (int)g_libsearch_hits.size();
    case LIB_TAB_LOVE: love_resolve(); return (int)love_ids().size();
    default: return 0;
  }
}

int libview_item_count() { return libview_tab_item_count(g_libtab); }

int libview_page_count(int tab) {
  const int per = libview_page_size(tab);
  // Rounds up, so 21 items at 10 per page make 3 pages. An empty tab still has one page, which
  // keeps `pages - 1` a valid page number.
  return std::max(1, (libview_tab_item_count(tab) + per - 1) / per);
}

std::string libview_folder_caption(const std::string& root) {
  const size_t slash = root.rfind('/');
  const std::string last = slash == std::string::npos ? root : root.substr(slash + 1);
  // "/music/Jazz" gives "Jazz"; a path ending in a slash has an empty last part and is shown
  // whole.
  return last.empty() ? root : last;
}

int libview_folder_count(int index) {
  const int gen = MusicLib_GetGeneration();
  if (gen != g_folder_counts_gen) {
    g_folder_counts.clear();
    g_folder_counts_gen = gen;
  }
  const std::string root = MusicLib_RootAt(index);
  // An empty root returns here, before `index` is used to grow or address the vector.
  if (root.empty()) return 0;
  if ((int)g_folder_counts.size() <= index) g_folder_counts.resize((size_t)index + 1);
  FolderCount& fc = g_folder_counts[(size_t)index];
  // The stored path is compared as well, so a count is not reused when the index now stands for
  // another root.
  if (fc.count < 0 || fc.root != root) {
    fc.root = root;
    fc.count = MusicLib_CountMusic(root.c_str(), kLibFolderCountLimit);
  }
  return fc.count;
}

void libview_play_artist(const LibPlayHost* host, int artist_idx) {
  // Runs before the bounds check because it may replace the list the index refers to.
  artists_build();
  if (!host || !host->play_ids || artist_idx < 0 || artist_idx >= (int)g_artists.size()) return;
  const LibArtist a = g_artists[(size_t)artist_idx];
  std::vector<int> ids;
  const int n = MusicLib_TrackCount();
  // Stops once the group's track count is reached. The ids are collected in library order.
  for (int i = 0; i < n && (int)ids.size() < a.track_count; i++) {
    const std::string artist = track_artist(i);
    // The group without an artist is only the tracks whose tag is empty,
    // never a real artist who happens to be called like its label.
    if (a.unknown ? artist.empty() : artist == a.name) ids.push_back(i);
  }
  if (!ids.empty()) host->play_ids(host->ctx, ids.data(), (int)ids.size(), g_artists_gen);
}

void libview_play_item(const LibPlayHost* host, int tab, int idx) {
  if (!host) return;
  const int gen = MusicLib_GetGeneration();
  switch (tab) {
    case LIB_TAB_ALBUMS:
      if (host->play_album) host->play_album(host->ctx, idx, gen);
      break;
    case LIB_TAB_ARTISTS:
      libview_play_artist(host, idx);
      break;
    case LIB_TAB_FOLDERS:
      play_folder(host, idx, gen);
      break;
    case LIB_TAB_SEARCH: {
      if (idx < 0 || idx >= (int)g_libsearch_hits.size()) return;
      // A copy, so the hit stays valid if a host callback changes the search results.
      const LibSearchHit h = g_libsearch_hits[(size_t)idx];
      if (h.type == LIB_HIT_ALBUM && host->play_album) host->play_album(host->ctx, h.id, gen);
      else if (h.type == LIB_HIT_ARTIST) libview_play_artist(host, h.id);
      else if (h.type == LIB_HIT_FOLDER) {
        if (h.id < 0) write_logf("[Lib] folder play refused: no folder %d\n", h.id);
        else play_folder(host, h.id, gen);
      }
      break;
    }
    case LIB_TAB_LOVE: {
      // The list is brought up to date first, so that `idx` is checked against the ids actually
      // played.
      love_resolve();
      const std::vector<int>& ids = love_ids();
      // Plays this single track, not the rest of the list.
      if (idx >= 0 && idx < (int)ids.size() && host->play_ids) host->play_ids(host->ctx, &ids[(size_t)idx], 1, gen);
      break;
    }
    default:
      break;
  }
}

void libview_browser_opened() {
  for (int t = 0; t < kLibTabs; t++) g_libtab_page[t] = g_libtab_sel[t] = 0;
  g_libtab = LIB_TAB_ALBUMS;
  g_libsearch_focus = 0;
  write_logf("[LibView] browser opened: %d album(s), %d track(s)\n", (int)MusicLib_AlbumCount(),
             (int)MusicLib_TrackCount());
}

void libview_select_tab(int tab) {
  if (tab < 0 || tab >= kLibTabs) return;
  g_libtab = tab;
  // Opening the search tab puts the cursor in its box; any other tab takes the focus away.
  g_libsearch_focus = tab == LIB_TAB_SEARCH ? 1 : 0;
}

LibInput libview_key(const LibPlayHost* host, SDL_Scancode sc, SDL_Keycode key, SDL_Keymod mod) {
  (void)host;
  // While the box has the focus every key ends here, Escape and F1 to F5 included. During
  // composition the keys belong to the input method, so they are swallowed without editing the
  // text.
  if (g_libtab == LIB_TAB_SEARCH && g_libsearch_focus) {
    if (!g_libsearch_composing) libsearch_consume_key(sc, key, mod);
    return LIB_INPUT_HANDLED;
  }
  if (sc >= SC_F1 && sc <= SC_F5) {
    // The scancodes are consecutive, so F1 gives tab 0 and F5 tab 4.
    libview_select_tab((int)(sc - SC_F1));
    return LIB_INPUT_HANDLED;
  }
  switch (sc) {
    case SC_ESCAPE:
      return LIB_INPUT_CLOSE;
    case SC_RETURN: case SC_TAB: case SC_SPACE:
    case SC_LEFT: case SC_RIGHT: case SC_UP: case SC_DOWN:
    case SC_A: case SC_C: case SC_D: case SC_H: case SC_O: case SC_P:
      // These keys are not handled here; the result tells the caller to pass them to the player.
      return LIB_INPUT_PLAYER;
    default:
      return LIB_INPUT_IGNORED;
  }
}

LibInput libview_mouse_press(const LibPlayHost* host, float x, float y, int clicks) {
  // Any click drops the focus first; choosing the search tab or clicking its box gives it back.
  g_libsearch_focus = 0;
  if (inside(x, y, g_lib_close_x, g_lib_close_y, 30.0f, 30.0f)) {
    write_log("[LibView] closed via title-bar X\n");
    return LIB_INPUT_CLOSE;
  }
  if (y >= g_lib_tab_y && y < g_lib_tab_y + 24.0f) {
    for (int t = 0; t < kLibTabs; t++) {
      if (g_lib_tab_w[t] <= 0.0f || x < g_lib_tab_x[t] || x >= g_lib_tab_x[t] + g_lib_tab_w[t]) continue;
      if (t != g_libtab) libview_select_tab(t);
      return LIB_INPUT_HANDLED;
    }
  }
  const int tab = g_libtab;
  if (tab == LIB_TAB_SEARCH && inside(x, y, g_lib_searchbox_x, g_lib_searchbox_y, g_lib_searchbox_w, 28.0f)) {
    g_libsearch_focus = 1;
    return LIB_INPUT_HANDLED;
  }
  const int count = libview_tab_item_count(tab);
  const int per = libview_page_size(tab);
  const int pages = std::max(1, (count + per - 1) / per);
  // A reference, so the pager below changes the tab's stored page directly.
  int& page = g_libtab_page[tab];
  if (y >= g_lib_pg_y && y < g_lib_pg_y + 26.0f) {
    if (x >= g_lib_pgprev_x && x < g_lib_pgprev_x + 86.0f) page = std::max(0, page - 1);
    else if (x >= g_lib_pgnext_x && x < g_lib_pgnext_x + 86.0f) page = std::min(pages - 1, page + 1);
    else
      for (int k = 0; k < 5; k++)
        if (g_lib_pgnum_x[k] > 0.0f && x >= g_lib_pgnum_x[k] && x < g_lib_pgnum_x[k] + 34.0f)
          page = std::clamp(g_lib_pgnum_val[k], 0, pages - 1);
    // The whole strip takes the click, even between the buttons, so it cannot reach an item
    // underneath.
    return LIB_INPUT_HANDLED;
  }
  int item = -1;
  if (tab <= LIB_TAB_FOLDERS) {
    for (int k = 0; k < kLibGridPage; k++)
      if (inside(x, y, g_lib_cell_x[k], g_lib_cell_y[k], g_lib_cell_w, g_lib_cell_h) && page * kLibGridPage + k < count)
        item = page * kLibGridPage + k;
  } else if (y >= g_lib_list_y0) {
    // Rows are 26 pixels high: 60 pixels below the top of the list is row 2.
    const int row = (int)((y - g_lib_list_y0) / 26.0f);
    if (row >= 0 && row < kLibListPage && page * kLibListPage + row < count) item = page * kLibListPage + row;
    // The heart column returns before the selection code, so a double click there toggles twice
    // and does not play the track.
    if (item >= 0 && tab == LIB_TAB_LOVE && x <= g_lib_heart_x0 + 26.0f) {
      MusicTrack t;
      if (MusicLib_GetTrack(love_ids()[(size_t)item], &t)) {
        const int added = love_toggle(t.path);
        write_logf("[Love] %s \"%s\"\n", added ? "add" : "remove", t.title);
      }
      return LIB_INPUT_HANDLED;
    }
  }
  if (item >= 0) {
    // One click selects; a second or later click in a row also plays.
    g_libtab_sel[tab] = item;
    if (clicks > 1) libview_play_item(host, tab, item);
  }
  return LIB_INPUT_HANDLED;
}

void LibraryBrowser_Reset() {
  libview_covers_shutdown();
  g_libbrowser_visible = 0;
  g_libtab = LIB_TAB_ALBUMS;
  for (int t = 0; t < kLibTabs; t++) g_libtab_page[t] = g_libtab_sel[t] = 0;
  g_artists.clear();
  // Back to -1, so the next use rebuilds the index even if the library's generation has not
  // changed.
  g_artists_gen = -1;
  g_folder_counts.clear();
  g_folder_counts_gen = -1;
  g_libsearch_text.clear();
  g_libsearch_focus = 0;
  g_libsearch_composing = 0;
  g_libsearch_hits.clear();
}
