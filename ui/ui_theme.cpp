/*
 * Turns a theme mode and the desktop's accent colour into the colours the window is drawn with.
 * The palette rows and the stepping order are constant tables; refresh_ui_theme copies the row of
 * g_theme_mode into g_theme and derives the visualiser ink, from the accent or from a table of its
 * own. The frame tick repeats that refresh at intervals, while ui_theme_step changes the mode
 * first and refreshes at once.
 */
#include "ui/ui_theme.h"

#include <cstring>

#include "base/process_log.h"
#include "platform/desktop_prefs.h"
#include "ui/icons_ui.h"

// Row 0 doubles as the fallback of ui_theme_palette, so White has to stay first. The initialisers
// are positional and follow the field order of ThemePalette.
const ThemePalette g_theme_palette[kThemeCount] = {
    {1, "White", {250, 250, 252}, {255, 255, 255}, {15, 15, 20}, {88, 88, 92}, {142, 142, 147}, {224, 224, 228},
     {233, 233, 235}, {10, 132, 255}, {122, 183, 245}, {142, 142, 147}, {142, 142, 147}, {232, 64, 88}},
    {2, "Black", {38, 38, 38}, {28, 28, 32}, {248, 248, 250}, {180, 180, 185}, {115, 115, 122}, {58, 58, 64},
     {100, 100, 108}, {238, 238, 240}, {168, 168, 174}, {115, 115, 122}, {180, 180, 185}, {232, 64, 88}},
    {3, "Green", {212, 230, 140}, {222, 236, 158}, {30, 36, 10}, {78, 88, 34}, {126, 138, 74}, {182, 206, 106},
     {201, 211, 145}, {79, 98, 40}, {140, 155, 93}, {79, 98, 40}, {79, 98, 40}, {79, 98, 40}},
    {4, "Orange", {238, 172, 132}, {243, 186, 150}, {48, 20, 6}, {110, 60, 32}, {156, 110, 84}, {216, 140, 100},
     {221, 160, 122}, {138, 69, 39}, {180, 115, 81}, {138, 69, 39}, {138, 69, 39}, {138, 69, 39}},
    {5, "Pink", {243, 220, 229}, {248, 231, 238}, {42, 22, 30}, {106, 76, 88}, {154, 124, 136}, {226, 196, 208},
     {230, 198, 208}, {142, 58, 89}, {186, 128, 149}, {142, 58, 89}, {142, 58, 89}, {142, 58, 89}},
};

const int g_theme_cycle[kThemeCount] = {1, 3, 4, 5, 2};

UITheme g_theme = {};
int g_theme_mode = 1;
int g_ui_theme_counter = 0;

namespace {

// Visualiser ink of the three coloured themes (White and Black follow the
// accent).
constexpr Uint8 kVizInk[3][3] = {{59, 109, 17}, {153, 60, 29}, {153, 53, 86}};

void copy3(Uint8 dst[3], const Uint8 src[3]) { std::memcpy(dst, src, 3); }

}  // namespace

const ThemePalette* ui_theme_palette(int mode) {
  for (const ThemePalette& p : g_theme_palette)
    if (p.mode == mode) return &p;
  return &g_theme_palette[0];
}

void ui_theme_accent(Uint8 rgb[3]) {
  uint8_t desk[3];
  if (DesktopPrefs_AccentColor(desk)) {
    copy3(rgb, desk);
    return;
  }
  rgb[0] = 0;
  rgb[1] = 120;
  rgb[2] = 215;
}

void refresh_ui_theme() {
  UITheme& t = g_theme;
  ui_theme_accent(t.accent);
  const ThemePalette* p = ui_theme_palette(g_theme_mode);
  copy3(t.bg, p->bg), copy3(t.panel, p->panel), copy3(t.prog_bg, p->prog_bg);
  copy3(t.text_pri, p->text_pri), copy3(t.text_sec, p->text_sec), copy3(t.text_ter, p->text_ter);
  copy3(t.bar_track, p->bar_track), copy3(t.bar_fill, p->bar_fill), copy3(t.bar_readonly, p->bar_readonly);
  copy3(t.bar_time, p->bar_time), copy3(t.bar_icon, p->bar_icon), copy3(t.bar_heart, p->bar_heart);
  t.shadow[0] = t.shadow[1] = t.shadow[2] = 0;
  if (p->mode == 1) {
    copy3(t.viz_ink, t.accent);
  } else if (p->mode == 2) {
    // Lifts each channel 8 % of the way to white and cuts the fraction: the accent (0, 120, 215)
    // gives (20, 130, 218).
    for (int i = 0; i < 3; i++) t.viz_ink[i] = (Uint8)(int)(t.accent[i] + (255 - t.accent[i]) * 0.08);
  } else {
    // Modes 3..5 land on rows 0..2. The index comes from p->mode, not g_theme_mode, so an unknown
    // mode has already become White and does not reach this line.
    copy3(t.viz_ink, kVizInk[p->mode - 3]);
  }
}

bool ui_theme_frame_tick() {
  g_ui_theme_counter = (g_ui_theme_counter + 1) & 0x3FFFFFFF;  // wraps long before int would
  if (g_ui_theme_counter != 1 && g_ui_theme_counter % 64 != 0) return false;
  refresh_ui_theme();
  return true;
}

int ui_theme_step() {
  int at = 0;
  for (int i = 0; i < kThemeCount; i++)
    if (g_theme_cycle[i] == g_theme_mode) at = i;
  // The modulo closes the cycle: Black at index 4 goes on to index 0, White. An unlisted mode
  // leaves `at` at 0 and so steps to Green.
  g_theme_mode = g_theme_cycle[(at + 1) % kThemeCount];
  refresh_ui_theme();
  UiIcon_InvalidateTheme();
  write_logf("Theme mode changed to: %s", ui_theme_palette(g_theme_mode)->name);
  return g_theme_mode;
}
