// The library browser's model: five tabs (Albums, Artists, Folders, Search,
// Love) with their pages and selections, the artist index built from the
// music library, the item counts, folder track counts, the play actions that
// turn an item into a playlist, and how keys and presses drive the pane.
//
// Contract:
// - Main thread only. Library ids come with the generation they were read
//   under; every play action hands both to the core, which refuses a stale
//   pair. The artist index and the folder counts are rebuilt only when the
//   generation moves.
// - Playing goes through a LibPlayHost the core provides; this module never
//   builds a playlist itself.
// - Presses are tested against the geometry the last drawn frame stored
//   (the g_lib_* globals below), so input always matches what was shown.
#pragma once

#include <string>
#include <vector>

#include "platform/sdl3.h"

// The core's play requests, as the panes call them. Each returns 1 when
// playback was started; a NULL function does nothing.
struct LibPlayHost {
  void* ctx = nullptr;
  int (*play_album)(void* ctx, int album_id, int gen) = nullptr;
  int (*play_ids)(void* ctx, const int* ids, int n, int gen) = nullptr;
  int (*play_folder)(void* ctx, int root_index, int gen) = nullptr;
  int (*play_path)(void* ctx, const char* path) = nullptr;
  // Leaves in *paths the rows it plays (playable files only); their count.
  int (*play_rows)(void* ctx, std::vector<std::string>* paths) = nullptr;
};

enum LibTab { LIB_TAB_ALBUMS = 0, LIB_TAB_ARTISTS, LIB_TAB_FOLDERS, LIB_TAB_SEARCH, LIB_TAB_LOVE };
inline constexpr int kLibTabs = 5;
inline constexpr int kLibGridPage = 9;   // 3 x 3 cells on tabs 0..2
inline constexpr int kLibListPage = 14;  // rows on tabs 3 and 4
inline constexpr int kLibFolderCountLimit = 50000;

// One artist of the index: a run of tracks with the same artist text.
struct LibArtist {
  std::string name;  // the UI text "Local" for the group without an artist
  int track_count = 0;
  int sample_track = -1;
  int sample_album = -1;
  int unknown = 0;  // 1 for the tracks whose artist tag is empty
};

extern int g_libbrowser_visible;
extern int g_libtab;
extern int g_libtab_page[kLibTabs];
extern int g_libtab_sel[kLibTabs];
extern std::vector<LibArtist> g_artists;
extern int g_artists_gen;  // -1 until the first build

// Geometry of the last drawn frame.
extern float g_lib_tab_x[kLibTabs], g_lib_tab_w[kLibTabs], g_lib_tab_y;
extern float g_lib_cell_x[kLibGridPage], g_lib_cell_y[kLibGridPage], g_lib_cell_w, g_lib_cell_h;
extern float g_lib_list_y0, g_lib_heart_x0;
extern float g_lib_pg_y, g_lib_pgprev_x, g_lib_pgnext_x;
extern float g_lib_pgnum_x[5];
extern int g_lib_pgnum_val[5];
extern float g_lib_searchbox_x, g_lib_searchbox_y, g_lib_searchbox_w;
extern float g_lib_close_x, g_lib_close_y;

// Rebuilds the artist index when the library generation moved.
void artists_build();
int artist_entry_cmp(const void* a, const void* b);

int libview_page_size(int tab);
// Items of a tab (the current tab for libview_item_count).
int libview_tab_item_count(int tab);
int libview_item_count();
// Pages of a tab: the item count over the page size, rounded up, at least 1.
int libview_page_count(int tab);
// The caption of a root folder: its last path component, or the whole path
// when that is empty.
std::string libview_folder_caption(const std::string& root);
// Audio files under root `index` (at most 50000), counted once per root and
// library generation.
int libview_folder_count(int index);

void libview_play_item(const LibPlayHost* host, int tab, int idx);
void libview_play_artist(const LibPlayHost* host, int artist_idx);

// The browser was opened with L: every tab at page 0 and item 0, the Albums
// tab, the search box without the keyboard.
void libview_browser_opened();
// Selects a tab; the search box keeps the keyboard only on the Search tab.
void libview_select_tab(int tab);

enum LibInput {
  LIB_INPUT_IGNORED = 0,  // nothing happened
  LIB_INPUT_HANDLED,      // the pane took it (redraw)
  LIB_INPUT_CLOSE,        // close every pane
  LIB_INPUT_PLAYER,       // the player's own key: the core runs it
};
// A key press while the browser is shown (L and M are the core's).
LibInput libview_key(const LibPlayHost* host, SDL_Scancode sc, SDL_Keycode key, SDL_Keymod mod);
// A press at x 480 or more while the browser is shown; clicks above 1 is the
// second press of a double click.
LibInput libview_mouse_press(const LibPlayHost* host, float x, float y, int clicks);

// Draws the pane (x 480..960) and stores the geometry above; on the Search
// tab it turns text input on while the box has the keyboard and off
// otherwise (`window` may be NULL).
void libview_draw_browser(SDL_Renderer* r, SDL_Window* window);

// Library covers are decoded on a worker thread: a cell whose cover is not
// in the texture cache is drawn with a logo and its picture asked for. Each
// frame the core takes what the worker finished (the textures are made here,
// on the main thread, and stored in the cache) and draws again when that was
// more than 0. A refused or undecodable cover is logged once and not asked
// again. libview_covers_shutdown joins the worker (before the renderer goes).
int libview_take_covers(SDL_Renderer* r);
void libview_covers_shutdown();

// Forgets the browser's state and caches (a new run in tests).
void LibraryBrowser_Reset();
