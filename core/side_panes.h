// The side panes' share of the core: the play requests the library browser
// and the library manager make (as a LibPlayHost), and the start-up and
// teardown of their files and workers. Main thread only.
#pragma once

#include <string>

#include "platform/sdl3.h"

struct AppContext;
struct LibPlayHost;
struct CfgPaneView;

// Pane switch: 0 closes every pane (the Config pane may refuse through its
// rate gate), 1 library browser, 2 library manager, 3 Config pane, 4 playlist
// pane. Opening widens the window; closing the last narrows it.
void libview_set_mode(AppContext* c, int mode);
// The C key: closes the Config pane, or stops local playback and opens it
// (refused while AirPlay or DLNA owns the output).
void config_pane_toggle(AppContext* c);
// The Config pane's view of the record.
void config_pane_view_fill(AppContext* c, CfgPaneView* v);
// The panes' layer of a drawn frame (the window's draw_panes hook).
void side_panes_draw(SDL_Renderer* r, void* ctx);
// Performs main-menu item `item`: closes the menu, the About box and the
// panes, then posts the command's key (or sets a display-mode request).
void menu_exec(AppContext* c, int item);
// "Build " and the first 20 hex digits of the program's ELF build id (from
// the build fingerprint), "" when the file has none.
std::string about_build_line();
// The A key: the About box shown or hidden (its credits restart on opening).
void about_toggle(AppContext* c);
// A toggles the About box; while it is shown Esc hides it and every other
// key is taken without effect. True when the key was taken.
bool menu_about_key(AppContext* c, SDL_Scancode sc);
// A left press at content (x, y) for the menu or the About box; true when
// taken. Motion updates the menu's hovers.
bool menu_about_press(AppContext* c, float x, float y);
void menu_motion(float x, float y);
// The playlist pane's row names for the current playlist.
void build_track_names(AppContext* c);
// The P key: closes the playlist pane, or opens it when no side pane is
// open and the playlist has rows.
void playlist_pane_toggle(AppContext* c);
// Keys and left presses while the playlist pane is shown; true when taken.
bool playlist_pane_key(AppContext* c, SDL_Scancode sc);
bool playlist_pane_press(AppContext* c, float x, float y, int clicks);
// The L key: the library browser shown (its tabs reset) or closed.
void library_browser_toggle(AppContext* c);
// A key while the browser is shown, or while its search box has the
// keyboard: true when the browser took it (the core's own keys go on).
bool library_browser_key(AppContext* c, const SDL_KeyboardEvent* k);
// A left press at content (x, y) while the browser is shown.
bool library_browser_press(AppContext* c, float x, float y, int clicks);
// Text and composition events for the search box.
void library_browser_text(AppContext* c, const SDL_Event* e);
// The M key: the library manager shown (FOLDERS at its first row) or closed.
void library_manager_toggle(AppContext* c);
// A key while the manager is shown: true when the manager took it (the
// player's own keys, L and M go on to the core).
bool library_manager_key(AppContext* c, const SDL_KeyboardEvent* k);
// A left press at content (x, y) while the manager is shown (anywhere while
// its removal prompt is up).
bool library_manager_press(AppContext* c, float x, float y, int clicks);
// A path dropped while the manager is shown becomes a library root; false
// when the manager is not shown (the drop builds the playlist).
bool library_manager_drop(AppContext* c, const char* path);
// Keys while the Config pane is shown: true when the key was taken.
bool config_pane_key(AppContext* c, SDL_Scancode sc);
// A left press at content (x, y) while the Config pane is shown: true when
// the pane took it.
bool config_pane_press(AppContext* c, float x, float y);

// The core's play requests for the panes, bound to `c`.
const LibPlayHost* side_panes_play_host(AppContext* c);
// Start-up: Love.cfg and the online-cover cache in the settings folder.
void side_panes_startup();
// Teardown: cancels the online-cover transfers and joins their workers.
void side_panes_shutdown();
