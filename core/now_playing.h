// What the window and the web status show of the sound playing now: the
// label builders' input filled from the application record and the engines'
// queries, and whether the VX DAC processing counts as on.
//
// Contract: main thread (reads the record and queries the file engine). The
// text fields of the filled record point into the application record and
// stay valid until the record's strings next change; the names guessed from
// the file (file_title, file_artist) are left empty.
#pragma once

#include "ui/track_labels.h"

struct AppContext;

// 1 when the VX DAC processing is on for what plays, by the window's rule
// (ui/mode_indicator.h) on the filled record. NULL gives 0.
int vx_dac_display_on(const AppContext* c);
void now_playing_label_input(const AppContext* c, TrackLabelInput* in);
// Loves or unloves the playing local file (the meta line's heart and the K
// key): only in local mode with a current file; logs the change and asks
// for a redraw. 1 when the file is now loved, 0 when it was unloved, -1 when
// nothing could change.
int now_playing_love_toggle(AppContext* c);
