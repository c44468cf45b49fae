// The side panes' share of the core: the play requests the library browser
// and the library manager make (as a LibPlayHost), and the start-up and
// teardown of their files and workers. Main thread only.
#pragma once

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
