// Transport across engines: play/pause, seeks, volume and position reach the
// engine that owns the sound. Main thread only.
#pragma once

#include <cstdint>

struct AppContext;

void do_play_pause_fn(AppContext* c);
// AirPlay's sender cannot be paused from here: Space and play/pause mute its
// output, and the second press restores the volume it had.
void airplay_toggle_mute(AppContext* c);
void seek_to_ratio(AppContext* c, double r);
void seek_local_ms(AppContext* c, int64_t delta_ms);
void set_volume(AppContext* c, int v);
// 1 with position, remaining time and ratio of the engine that owns the
// sound; 0 with all three 0 when none can tell.
int get_transport_progress(AppContext* c, int64_t* pos_ms, int64_t* rem_ms, float* ratio);
