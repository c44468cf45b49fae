// One frame's worth of the player window's drawing primitives on SDL's
// software renderer (dummy video driver, 480 x 640): the title marquee, the
// artist and meta lines, the decode label, the times, the bars of the
// progress and volume blocks, five icons, the focus ring and the 32-bar
// visualiser. Reported per frame; the now-playing target is 2 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>

#include "base/viz_ring.h"
#include "platform/sdl3.h"
#include "ui/content_layout.h"
#include "ui/icons_ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"
#include "ui/ui_theme.h"
#include "ui/visualizer.h"

namespace {

// Owns the SDL video, window, renderer, font and theme setup that draw_frame relies on. A failed
// step leaves ok false instead of throwing, so the caller must test it before drawing; the
// destructor runs either way and therefore checks the window and renderer for null.
struct UiBenchCanvas {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  bool ok = false;
  UiBenchCanvas() {
    // Must come before SDL_Init, which picks the video driver; the final 1 overrides a driver
    // already set in the environment, so no display is needed.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!SDL_Init(SDL_INIT_VIDEO) || !TTF_Init()) return;
    window = SDL_CreateWindow("bench", 480, 640, SDL_WINDOW_HIDDEN);
    renderer = window ? SDL_CreateRenderer(window, "software") : nullptr;
    // With a null renderer the && stops here and the fonts are not opened.
    ok = renderer && UiFonts_Open(UI_LANG_EN);
    g_theme_mode = 1;
    refresh_ui_theme();
  }
  ~UiBenchCanvas() {
    // The drawing helpers shut down while the renderer still exists, because destroying an SDL
    // renderer also frees its textures.
    UiIcon_Shutdown();
    UiDraw_Shutdown();
    UiFonts_Close();
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    TTF_Quit();
    SDL_Quit();
  }
};

// Paints back to front: the clear wipes the previous iteration's picture, and later calls cover
// earlier ones, so each bar's track has to precede its fill or knob.
void draw_frame(SDL_Renderer* r) {
  const UITheme& t = g_theme;
  const ContentLayout& L = kLayoutNormal;
  SDL_SetRenderDrawColor(r, t.bg[0], t.bg[1], t.bg[2], 255);
  SDL_RenderClear(r);
  draw_visualizer(r, L.art_x, L.art_size, L.viz_base_y, true);
  draw_text(r, g_font_small, "352K 24bit [NS15+Auto] | poly-sinc-xtr", 240, 12, t.accent[0], t.accent[1],
            t.accent[2], true);
  draw_text(r, g_font_meta, "96kHz 24bit 4608kbps", 240, L.meta_y, t.text_ter[0], t.text_ter[1], t.text_ter[2],
            true);
  draw_text_center_marquee(r, g_font_title, "A rather long title that has to scroll across the column — 長い題名", 240,
                           L.title_y, 424, t.text_pri[0], t.text_pri[1], t.text_pri[2]);
  draw_text_center_ellipsis(r, g_font_body, "An ensemble with a name far too long for the artist line of the player",
                            240, L.artist_y, 424, t.text_sec[0], t.text_sec[1], t.text_sec[2]);
  draw_round_rect(r, 40, L.progress_y, 400, 6, 3, t.bar_track[0], t.bar_track[1], t.bar_track[2]);
  // Same origin and height as the track, 170 of its 400 pixels wide, which shows 42.5 % progress.
  draw_round_rect(r, 40, L.progress_y, 170, 6, 3, t.bar_fill[0], t.bar_fill[1], t.bar_fill[2]);
  draw_text(r, g_font_meta, "1:23", 40, L.progress_y + 12, t.bar_time[0], t.bar_time[1], t.bar_time[2], false);
  draw_text(r, g_font_meta, "-2:45", 440, L.progress_y + 12, t.bar_time[0], t.bar_time[1], t.bar_time[2], false);
  const int icons[5] = {ICON_TRANSPORT_PREV, ICON_TRANSPORT_PAUSE, ICON_TRANSPORT_NEXT, ICON_VOL_MIN, ICON_VOL_W3};
  for (int k = 0; k < 5; k++) {
    SDL_Texture* tex = UiIcon_Get(r, icons[k], t.text_pri, k < 3 ? 44.0f : 20.0f);
    const SDL_FRect dst{100.0f + 60.0f * k, L.ctrl_cy - 22, k < 3 ? 44.0f : 20.0f, k < 3 ? 44.0f : 20.0f};
    SDL_RenderTexture(r, tex, nullptr, &dst);
  }
  draw_round_rect(r, 120, L.vol_bar_y, 240, 4, 2, t.bar_track[0], t.bar_track[1], t.bar_track[2]);
  // The 12-pixel knob starts 4 above the 4-pixel bar, so both are centred on vol_bar_y + 2.
  draw_capsule_alpha(r, 120, L.vol_bar_y - 4, 12, 12, t.bar_fill, 255);
  draw_focus_ring(r, 218, L.ctrl_cy - 22, 44, 44);
}

void BM_UiFramePrimitives(benchmark::State& state) {
  UiBenchCanvas c;
  if (!c.ok) {
    state.SkipWithError("no software renderer or fonts");
    return;
  }
  // Fixed rising levels, set once outside the timed loop: band 0 gets 0.3, band 10 gets 0.5.
  for (int b = 0; b < kVizBands; b++) g_frequency_bands[b] = 0.3f + 0.02f * b;
  for (auto _ : state) {
    draw_frame(c.renderer);
    // SDL batches render commands until a flush, and presenting forces one, so argument 1 includes
    // rasterising that argument 0 can leave queued.
    if (state.range(0)) SDL_RenderPresent(c.renderer);
  }
}
BENCHMARK(BM_UiFramePrimitives)->Arg(0)->Arg(1)->ArgNames({"present"})->Unit(benchmark::kMillisecond);

// The ring is filled once, before timing, and the same samples serve both rates: 0.07 radians per
// sample is about 491 Hz at 44100 and about 3930 Hz at 352800.
void BM_UiSpectrumAnalysis(benchmark::State& state) {
  VizRing_Init();
  for (int i = 0; i < kVizRingSize; i++) g_audio_buffer[i] = (float)std::sin(0.07 * i);
  const int rate = (int)state.range(0);
  for (auto _ : state) compute_frequency_bands(rate);
}
BENCHMARK(BM_UiSpectrumAnalysis)->Arg(44100)->Arg(352800)->Unit(benchmark::kMicrosecond);

}  // namespace
