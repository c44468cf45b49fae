// The file (re)load pipeline of the frame loop, the file engine's auto-next,
// and the VX DAC settings applied to a loaded engine. Main thread only.
#pragma once

#include <cstdint>

struct AppContext;
struct FFmpegPlayer;

extern int g_reload_show_progress;  // 1 while a load runs with changed settings
uint64_t reload_config_signature(const AppContext* c, const char* path);
// Mixer-track gain for a volume in percent (1.5 x the volume law).
float mixer_track_gain(int volume_percent);
// One load of current_file; clears file_selected.
void file_load_pipeline(AppContext* c);
// Moves to the next row when the file engine's track has ended.
void file_auto_next(AppContext* c);
// proc_mode from the output mode, the output device and the user's VX DAC
// choice (0 in SDM mode on WASAPI exclusive); logs a change.
void vx_mode_sync(AppContext* c, const char* why);
// Engine mode of the file engine for the VX DAC choice (FFmpegPlayerMode):
// proc_mode, with HQ becoming HQ with the exciter when the exciter is on.
int vx_dac_engine_mode(const AppContext* c);
// Applies the VX DAC settings to a loaded file engine (setters, then the
// processing-mode switch). Skipped during AirPlay, and on the exclusive and
// bridge routes (or for DLNA) while the output mode is DSD, whose DoP chain
// the load pipeline owns. 1 when applied, 0 when skipped. NULL ignored.
int vx_dac_apply_to_player(AppContext* c);
// The loaded track's format into the record (rates, channels, bits).
void take_track_format(AppContext* c, const char* path);
// The processing the settings choose for a loaded track, before Play: DSD
// output mode and gear, or the VX DAC mode; the exciter's band-pass.
void apply_track_processing(AppContext* c, FFmpegPlayer* p);
