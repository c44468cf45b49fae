// The 32-bar spectrum visualiser under the cover: analysis of what is heard
// now (read from the visualiser ring, base/viz_ring.h) and the bars.
//
// Contract:
// - Main thread only. compute_frequency_bands takes the ring's lock only for
//   the copy of the window it analyses, never while computing; writers never
//   wait for it (they drop a block while the copy runs).
// - Band levels, peaks and the bar fade persist between calls; the frame
//   loop clears the display and blanks it for 120 ms on a new track
//   (VizDisplay_NewTrack).
#pragma once

#include "platform/sdl3.h"
#include "ui/content_layout.h"

inline constexpr int kVizBands = 32;
inline constexpr int kVizFftSize = 4096;

extern float g_frequency_bands[kVizBands];  // smoothed levels 0..1
extern float g_peak_hold[kVizBands];        // held peaks 0..1
extern int g_peak_timer[kVizBands];
extern float g_band_low_freq[kVizBands], g_band_high_freq[kVizBands];  // band edges in Hz
extern float g_viz_display[kVizBands];      // bar heights of the last draw
extern Uint64 g_viz_blank_until;            // bars drawn empty until this tick
extern int g_viz_color_theme;               // 0 theme ink, 1..4 the presets

// Set by the core for the source that plays.
extern int g_viz_dsd_pcm;  // DSD converted to PCM: levels x 1.5
extern int g_viz_dop;      // a DoP session plays: high-frequency tilt
extern int g_viz_ziv;      // a native DSD session plays: the same tilt

// One analysis of the ring's contents at `rate` Hz; a rate of 0 or below
// only builds the tables.
void compute_frequency_bands(int rate);
// Decimation the analysis uses for `rate`: 1 below 44100, rate / 44100 up
// to 396899, else 8.
int viz_decimation(int rate);

// The bars across [x, x + width) standing on `base` (the baseline is drawn
// at base + 55). `playing` fades them in over 260 ms, its end fades them out.
void draw_visualizer(SDL_Renderer* r, float x, float width, float base, bool playing);
// The same at the layout's art_x, art_size and viz_base_y (the normal column
// and the mini window alike).
inline void draw_visualizer(SDL_Renderer* r, const ContentLayout* L, bool playing) {
  if (L) draw_visualizer(r, L->art_x, L->art_size, L->viz_base_y, playing);
}

// True while the bars fade in or out (the redraw rule keeps frames coming).
bool viz_fade_running(Uint64 now_ms);

// A new track: the display values are cleared and the bars stay empty for
// 120 ms from `now_ms`.
void VizDisplay_NewTrack(Uint64 now_ms);
// Everything back to silence (levels, peaks, fade); the tables are kept.
void Visualizer_Reset();
