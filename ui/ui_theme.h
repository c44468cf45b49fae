// Themes: the run-time colours of the whole window (`g_theme`), filled from
// one of five built-in palettes and the desktop's accent colour.
//
// Contract:
// - Main thread only. Every drawing module reads g_theme; only
//   refresh_ui_theme writes it.
// - The accent is the desktop's when it states one (platform/desktop_prefs.h),
//   else (0, 120, 215). The frame loop refreshes on its first frame and every
//   64th (ui_theme_frame_tick), so a changed accent shows within about a
//   second; the refresh itself asks for no redraw.
// - The theme choice is not saved: every run starts with "White".
#pragma once

#include "platform/sdl3.h"

struct UITheme {
  Uint8 bg[3];            // window background, inside of the focus ring
  Uint8 panel[3];         // tooltips and bubbles
  Uint8 text_pri[3];      // title, source label, tooltip text, transport icons
  Uint8 text_sec[3];      // artist line, add-files icon
  Uint8 text_ter[3];      // format label, key hint, web address, tooltip borders
  Uint8 accent[3];        // decode label, status dot, counter, focus ring
  Uint8 prog_bg[3];       // VX DAC switch track
  Uint8 shadow[3];        // black; nothing draws it
  Uint8 viz_ink[3];       // visualiser bars without a preset colour
  Uint8 bar_track[3];     // progress and volume track
  Uint8 bar_fill[3];      // progress and volume fill
  Uint8 bar_readonly[3];  // progress fill when seeking is not possible
  Uint8 bar_time[3];      // times under the progress bar
  Uint8 bar_icon[3];      // the volume icons
  Uint8 bar_heart[3];     // the heart of the current track
};

struct ThemePalette {
  int mode;
  const char* name;
  Uint8 bg[3], panel[3], text_pri[3], text_sec[3], text_ter[3], prog_bg[3];
  Uint8 bar_track[3], bar_fill[3], bar_readonly[3], bar_time[3], bar_icon[3], bar_heart[3];
};

inline constexpr int kThemeCount = 5;
extern const ThemePalette g_theme_palette[kThemeCount];
// The stepping order of the Tab key: White, Green, Orange, Pink, Black.
extern const int g_theme_cycle[kThemeCount];

extern UITheme g_theme;
extern int g_theme_mode;          // 1..5, starts at 1 ("White")
extern int g_ui_theme_counter;    // frames counted by ui_theme_frame_tick

// The palette row of `mode`; a mode outside 1..5 reads "White".
const ThemePalette* ui_theme_palette(int mode);
// Fills g_theme from g_theme_mode and the accent colour.
void refresh_ui_theme();
// The frame loop's periodic refresh: counts the frame and refreshes on the
// first and on every 64th. True when it refreshed.
bool ui_theme_frame_tick();
// The Tab key: the next theme of the cycle (a mode not in it counts as the
// first), refreshed, icons invalidated, logged. Returns the new mode.
int ui_theme_step();
// The accent in force: the desktop's, else (0, 120, 215).
void ui_theme_accent(Uint8 rgb[3]);
