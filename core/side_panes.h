// The side panes' share of the core: the play requests the library browser
// and the library manager make (as a LibPlayHost), and the start-up and
// teardown of their files and workers. Main thread only.
#pragma once

struct AppContext;
struct LibPlayHost;

// The core's play requests for the panes, bound to `c`.
const LibPlayHost* side_panes_play_host(AppContext* c);
// Start-up: Love.cfg and the online-cover cache in the settings folder.
void side_panes_startup();
// Teardown: cancels the online-cover transfers and joins their workers.
void side_panes_shutdown();
