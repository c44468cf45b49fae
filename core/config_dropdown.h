// The Config pane's option drop-down: opening it on a row, moving its
// highlight over the options that may be chosen, and committing one. The
// state (g_cfg_dd_row, g_cfg_dd_n, g_cfg_dd_hi) lives with the pane's model
// (ui/config_pane_model.h). Main thread only.
#pragma once

struct AppContext;

// Opens the drop-down of row 1..12 (nothing for a row without options).
void cfg_dd_open(AppContext* c, int row);
// Moves the highlight: direction 1 down, any other value up, skipping
// disabled options.
void cfg_dd_step(AppContext* c, int direction);
// Sets the row's option directly (never by stepping through the options in
// between) and closes the drop-down.
void cfg_dd_commit(AppContext* c, int row, int option);
