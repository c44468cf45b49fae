// Spectrum analysis of the visualiser ring and the bars.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "base/viz_ring.h"
#include "tests/ui/ui_fixtures.h"
#include "ui/icons_ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_theme.h"
#include "ui/visualizer.h"

using ui_fixtures::Canvas;
using ui_fixtures::Rgba;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Fills the whole ring: `f(i)` for slot i, the write position at 0.
template <class F>
void fill_ring(F f) {
  VizRing_Init();
  std::lock_guard<std::mutex> lock(g_audio_ring_cs);
  for (int i = 0; i < kVizRingSize; i++) g_audio_buffer[i] = f(i);
  g_audio_buffer_pos.store(0);
}

int band_of(double hz) {
  for (int b = 0; b < kVizBands; b++)
    if (hz >= g_band_low_freq[b] && hz < g_band_high_freq[b]) return b;
  return -1;
}

}  // namespace

TEST(Visualizer, DecimationFollowsTheRate) {
  const int rates[][2] = {{22050, 1}, {44100, 1}, {96000, 2}, {192000, 4}, {352800, 8}, {384000, 8}, {705600, 8}};
  for (const auto& r : rates) EXPECT_EQ(viz_decimation(r[0]), r[1]) << r[0];
  compute_frequency_bands(0);  // tables only
  EXPECT_NEAR(g_band_low_freq[0], 20.0, 1e-3);
  EXPECT_NEAR(g_band_high_freq[0], 24.82, 0.01);
  EXPECT_NEAR(g_band_high_freq[31], 20000.0, 0.05);
}

TEST(Visualizer, AFullScaleSineLightsItsBandAndRisesByTheSmoothingRule) {
  Visualizer_Reset();
  g_viz_out_latency_us.store(0);
  fill_ring([](int i) { return (float)std::sin(2 * kPi * 1000.0 * i / 44100.0); });
  compute_frequency_bands(0);
  const int b = band_of(1000.0);
  ASSERT_GE(b, 0);
  const float want[3] = {0.4f, 0.64f, 0.784f};
  for (float w : want) {
    compute_frequency_bands(44100);
    EXPECT_NEAR(g_frequency_bands[b], w, 1e-4);
  }
  // Far from the tone the bands stay near empty (the lowest holds what is
  // left of the removed mean, some 75 dB down).
  EXPECT_LT(g_frequency_bands[0], 0.1f);
  for (int k = 1; k < kVizBands; k++) {
    if (k >= b - 1 && k <= b + 1) continue;
    EXPECT_LT(g_frequency_bands[k], 0.01f) << k;
  }
  EXPECT_NEAR(g_peak_hold[b], 1.0f, 1e-6);
  EXPECT_EQ(g_peak_timer[b], 38);

  // At 192 kHz the same tone, averaged four to one, lands in the same band.
  Visualizer_Reset();
  fill_ring([](int i) { return (float)std::sin(2 * kPi * 1000.0 * i / 192000.0); });
  compute_frequency_bands(192000);
  EXPECT_NEAR(g_frequency_bands[b], 0.4f, 1e-4);
}

// A quiet tone anywhere above the lowest bands (which share the few bins
// below 150 Hz) lights its own band the most: every bin of the spectrum is
// where it belongs, up to the highest band.
TEST(Visualizer, EachBandsToneLightsThatBandTheMost) {
  g_viz_out_latency_us.store(0);
  compute_frequency_bands(0);  // the band edges
  for (int b = 10; b < kVizBands; b++) {
    const double hz = std::sqrt((double)g_band_low_freq[b] * g_band_high_freq[b]);
    Visualizer_Reset();
    fill_ring([hz](int i) { return (float)(0.01 * std::sin(2 * kPi * hz * i / 44100.0)); });
    compute_frequency_bands(44100);
    const int top = (int)(std::max_element(g_frequency_bands, g_frequency_bands + kVizBands) - g_frequency_bands);
    EXPECT_EQ(top, b) << hz << " Hz";
  }
}

TEST(Visualizer, TheWindowEndsWhereTheListenerIs) {
  // A tone only in the 4096 samples that end 22050 before the newest one:
  // with 500 ms of output latency at 44.1 kHz that is what is heard now.
  const int pos = 100000;
  fill_ring([&](int i) {
    return i >= pos - 22050 - 4096 && i < pos - 22050 ? (float)std::sin(2 * kPi * 1000.0 * i / 44100.0) : 0.0f;
  });
  g_audio_buffer_pos.store(pos);
  compute_frequency_bands(0);
  const int b = band_of(1000.0);
  Visualizer_Reset();
  g_viz_out_latency_us.store(500000);
  compute_frequency_bands(44100);
  EXPECT_NEAR(g_frequency_bands[b], 0.4f, 1e-3);
  Visualizer_Reset();
  g_viz_out_latency_us.store(0);
  compute_frequency_bands(44100);
  EXPECT_EQ(g_frequency_bands[b], 0.0f);
  // A latency past the ring is cut to it, never read outside.
  g_viz_out_latency_us.store(std::numeric_limits<int>::max());
  compute_frequency_bands(44100);
  g_viz_out_latency_us.store(0);
}

TEST(Visualizer, CorruptValuesReadAsSilence) {
  Visualizer_Reset();
  fill_ring([](int i) {
    return i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : i % 3 == 1 ? 1e9f : -std::numeric_limits<float>::infinity();
  });
  for (int k = 0; k < 3; k++) compute_frequency_bands(48000);
  for (int b = 0; b < kVizBands; b++) {
    EXPECT_EQ(g_frequency_bands[b], 0.0f) << b;
    EXPECT_FALSE(std::isnan(g_peak_hold[b]));
  }
}

class VisualizerBars : public Canvas {
 protected:
  void SetUp() override {
    Canvas::SetUp();
    if (HasFatalFailure()) return;
    ui_set_tick_source(ui_fixtures::fake_ticks);
    ui_set_reduce_motion_setting(0);
    Visualizer_Reset();
    g_theme_mode = 2;
    refresh_ui_theme();
    for (int b = 0; b < kVizBands; b++) g_frequency_bands[b] = 1.0f;
  }
  void TearDown() override {
    ui_set_reduce_motion_setting(-1);
    ui_set_tick_source(nullptr);
    UiIcon_Shutdown();
    Canvas::TearDown();
  }
  // Height of bar 10 (inked rows in its middle column) after one draw.
  int bar_height(bool playing) {
    clear(0, 0, 0);
    draw_visualizer(renderer, &kLayoutMini, playing);
    const auto px = grab();
    const float bw = (448 - 93) / 32.0f;
    const int x = (int)(16 + 10 * (bw + 3) + bw / 2);
    int rows = 0;
    for (int y = 0; y < 38 + 54; y++) rows += !(px[y * 480 + x] == Rgba{0, 0, 0, 255});
    return rows;
  }
};

TEST_F(VisualizerBars, BarsFadeInOver260MsAndJumpWithReducedMotion) {
  const int rest = bar_height(false);
  EXPECT_GT(rest, 0);
  EXPECT_LT(rest, 14);  // the two caps only
  ui_fixtures::g_fake_now += 10;
  const int start = bar_height(true);  // the fade just began
  ui_fixtures::g_fake_now += 130;
  const int mid = bar_height(true);
  ui_fixtures::g_fake_now += 200;
  const int full = bar_height(true);
  EXPECT_LE(start, rest + 1);
  EXPECT_GT(mid, rest + 20);
  EXPECT_LT(mid, full);
  EXPECT_NEAR(full, 48, 2);

  // A new track blanks the bars for 120 ms.
  VizDisplay_NewTrack(ui_fixtures::g_fake_now);
  EXPECT_LE(bar_height(true), rest + 1);
  ui_fixtures::g_fake_now += 121;
  EXPECT_NEAR(bar_height(true), 48, 2);

  // Reduced motion: stopping drops the bars at once.
  ui_set_reduce_motion_setting(1);
  EXPECT_LE(bar_height(false), rest + 1);
  EXPECT_NEAR(bar_height(true), 48, 2);
}

TEST_F(VisualizerBars, PeakDotsShowOnlyWithMotion) {
  for (int b = 0; b < kVizBands; b++) g_frequency_bands[b] = 0.0f, g_peak_hold[b] = 0.8f;
  bar_height(true);
  ui_fixtures::g_fake_now += 400;
  clear(0, 0, 0);
  draw_visualizer(renderer, 16, 448, 38, true);
  const Rgba black{0, 0, 0, 255};
  // Bars sit at their minimum; anything well above them is a peak dot.
  const int dots = ink(grab(), 16, 0, 464, 38 + 30, black);
  EXPECT_GT(dots, 32);
  ui_set_reduce_motion_setting(1);
  clear(0, 0, 0);
  draw_visualizer(renderer, 16, 448, 38, true);
  EXPECT_EQ(ink(grab(), 16, 0, 464, 38 + 30, black), 0);
}

TEST(VizRingThread, WritersNeverWaitWhileTheAnalysisCopies) {
  VizRing_Init();
  Visualizer_Reset();
  g_viz_out_latency_us.store(0);
  // While the reader holds the lock a writer drops its block and returns.
  std::vector<float> block(512, 0.25f);
  {
    std::lock_guard<std::mutex> held(g_audio_ring_cs);
    const int before = g_audio_buffer_pos.load();
    auto w = std::async(std::launch::async, [&] { return VizRing_Append(block.data(), (int)block.size(), 1000); });
    ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the writer waited for the lock";
    EXPECT_FALSE(w.get());
    EXPECT_EQ(g_audio_buffer_pos.load(), before);
    EXPECT_EQ(g_viz_out_latency_us.load(), 1000);
  }
  EXPECT_TRUE(VizRing_Append(block.data(), (int)block.size(), 0));

  // Two writers and the analysis side by side.
  std::atomic<bool> stop{false};
  std::atomic<long> appended{0}, dropped{0};
  auto writer = [&] {
    std::vector<float> b(256);
    for (int k = 0; !stop.load(); k++) {
      for (size_t i = 0; i < b.size(); i++) b[i] = (float)std::sin(0.01 * (double)(k * 256 + (int)i));
      (VizRing_Append(b.data(), (int)b.size(), 20000) ? appended : dropped)++;
    }
  };
  std::thread a(writer), b(writer);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  int analyses = 0;
  while (std::chrono::steady_clock::now() < until && analyses < 200) {
    compute_frequency_bands(48000);
    analyses++;
  }
  stop.store(true);
  a.join();
  b.join();
  EXPECT_GT(appended.load(), 0);
  EXPECT_GT(analyses, 0);
  const int pos = g_audio_buffer_pos.load();
  EXPECT_GE(pos, 0);
  EXPECT_LT(pos, kVizRingSize);
  g_viz_out_latency_us.store(0);
}
