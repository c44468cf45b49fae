// Noise-shaped requantizer: grid, rounding, filter choice, noise-shaping gain
// against flat TPDF, and the idle-tone level machine.
#include <gtest/gtest.h>

#include <functional>

#include <cstdio>
#include <cstring>
#include <random>

#include "base/cpu_kernels.h"
#include "tests/dsp/hq_dac_test_support.h"

using namespace hqt;

namespace {

struct Measured {
  double in_band, audio_band;
  bool on_grid;
};

// -40 dBFS, 1 kHz, 44.1 kHz stereo through mode 1 without oversampling.
Measured requantize_sine(int dither_type, int order, int bits) {
  const int fs = 44100, block = 4096, warm = 8192, n = 65536;
  DacPtr d = make_dac(2, fs, 24, bits);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetUpsampleRatio(d.get(), 1);
  HqDac_SetDitherType(d.get(), dither_type);
  HqDac_SetNSOrder(d.get(), order);
  const std::vector<float> in = sine(warm + n, 2, fs, 1000.0, 0.01, 0.3);
  std::vector<float> out = in;
  for (int pos = 0; pos < warm + n; pos += block) HqDac_Process(d.get(), out.data() + (size_t)pos * 2, block);
  const double steps = std::ldexp(1.0, bits - 1);
  Measured m{0, 0, true};
  for (float v : out) {
    const double k = v * steps;
    if (std::fabs(k - std::round(k)) > 1e-3 * std::max(1.0, std::fabs(k) / 1000)) m.on_grid = false;
  }
  std::vector<double> err(n);
  for (int i = 0; i < n; i++) err[i] = (double)out[(size_t)(warm + i) * 2] - in[(size_t)(warm + i) * 2];
  m.in_band = band_power(err, fs, 20, 0.26 * fs);
  m.audio_band = band_power(err, fs, 20, 20000);
  return m;
}

Measured flat_tpdf(int bits) {
  const int fs = 44100, n = 65536;
  const double lsb = 1.0 / (std::ldexp(1.0, bits - 1) - 1);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  const std::vector<float> in = sine(n, 1, fs, 1000.0, 0.01);
  std::vector<double> err(n);
  for (int i = 0; i < n; i++) {
    const double v = in[i] + (u(rng) - u(rng)) * lsb;
    err[i] = lsb * std::round(v / lsb) - in[i];
  }
  return {band_power(err, fs, 20, 0.26 * fs), band_power(err, fs, 20, 20000), true};
}

}  // namespace

// In band means up to 0.26 fs (11.5 kHz), where the designed filters hold
// the noise down. The triangular and Gaussian dither itself reaches the
// output unshaped (it is not part of the fed-back error), so only the
// quantization share of the noise is moved out of the band; without dither
// (type 2) the whole error is shaped.
TEST(HqDacRequant, SixteenBitSineOnGridAndQuieterThanFlatTpdf) {
  const Measured flat = flat_tpdf(16);
  std::printf("flat TPDF 16 bit      : in band %.1f dB, 20 Hz-20 kHz %.1f dB\n", db(flat.in_band),
              db(flat.audio_band));
  struct Case { int type, order; const char* name; double floor_db; };
  const Case cases[] = {
      {0, 9, "TPDF, order 9", 1.0},     {0, 25, "TPDF, order 25", 1.0}, {3, 9, "Lipshitz", 0.8},
      {4, 9, "Wannamaker", 0.8},        {5, 9, "Auto (default)", 0.8},  {2, 7, "no dither, order 7", 10.0},
      {2, 25, "no dither, order 25", 10.0}, {1, 9, "Gauss, order 9", -0.5},
  };
  for (const Case& c : cases) {
    const Measured m = requantize_sine(c.type, c.order, 16);
    const double gain = db(flat.in_band) - db(m.in_band);
    std::printf("%-22s: in band %.1f dB (%.1f dB below flat TPDF), 20 Hz-20 kHz %.1f dB\n", c.name,
                db(m.in_band), gain, db(m.audio_band));
    EXPECT_TRUE(m.on_grid) << c.name;
    EXPECT_GT(gain, c.floor_db) << c.name;
  }
}

TEST(HqDacRequant, RoundsHalfAwayFromZero) {
  struct Case { double in, out; };
  for (Case c : {Case{2.5, 3}, {-2.5, -3}, {0.5, 1}, {-0.5, -1}, {0.49999999999999994, 0}, {1.49, 1}, {-7.51, -8},
                 {0.0, 0}})
    EXPECT_EQ(c.out, hq_round_half_away(c.in)) << c.in;
}

// The fed-back error is lsb * round(v / lsb) - v with the quotient itself:
// values on, just beside and far from half steps, and beyond full scale,
// give the error of the division to the bit (the first sample of a clean
// engine without adaptive shaping feeds its error straight into the
// history).
TEST(HqDacRequant, FedBackErrorUsesTheExactQuotientAtHalfSteps) {
  std::mt19937 rng(3);
  for (int bits : {16, 24}) {
    const double lsb = make_dac(1, 44100, 24, bits)->lsb_step;
    std::uniform_int_distribution<int> step(-(1 << (bits - 1)) + 2, (1 << (bits - 1)) - 2);
    std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -3.0f, (float)(0.5 * lsb), (float)(-0.5 * lsb)};
    for (int i = 0; i < 400; i++) {
      const float half = (float)((step(rng) + 0.5) * lsb);
      xs.push_back(half);
      xs.push_back(std::nextafter(half, 2.0f));
      xs.push_back(std::nextafter(half, -2.0f));
      xs.push_back((float)((step(rng) + 0.25) * lsb));
    }
    for (float x : xs) {
      DacPtr d = make_dac(1, 44100, 24, bits);
      HqDac_SetProcMode(d.get(), 1);
      HqDac_SetUpsampleRatio(d.get(), 1);
      HqDac_SetDitherType(d.get(), 2);
      AdaptiveNsConfig off = {-18, 1, 8, 5, 0};  // no masking of the error
      HqDac_SetAdaptiveNSConfig(d.get(), &off);
      float y = x;
      ns_run_block(d.get(), &y, 1, 1, 44100);
      const double v = x;
      ASSERT_EQ(lsb * hq_round_half_away(v / lsb) - v, d->ns_err[0]) << bits << " " << x;
    }
  }
}

TEST(HqDacRequant, TwentyFourBitGridAndFullScale) {
  DacPtr d = make_dac(2, 96000, 24, 24);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetDitherType(d.get(), 0);
  std::vector<float> x = sine(4096, 2, 96000, 5000, 0.99, 1.0);
  HqDac_Process(d.get(), x.data(), 512);
  const double steps = 8388608.0;
  for (int i = 0; i < 1024; i++) {
    const double k = std::round(x[i] * steps);
    ASSERT_LE(std::fabs(k), steps);
    ASSERT_EQ((float)(k / steps), x[i]) << i;
  }
  // 1.0 without dither and with clean histories stays 1.0.
  DacPtr e = make_dac(1, 44100, 24, 24);
  HqDac_SetProcMode(e.get(), 1);
  HqDac_SetUpsampleRatio(e.get(), 1);
  HqDac_SetDitherType(e.get(), 2);
  float one = 1.0f;
  HqDac_Process(e.get(), &one, 1);
  EXPECT_EQ(1.0f, one);
}

namespace {

bool any_nonzero(const double* v, int n) {
  for (int i = 0; i < n; i++)
    if (v[i] != 0.0) return true;
  return false;
}

}  // namespace

TEST(HqDacRequant, AutoTypePicksTheFilterByRate) {
  struct Case { int rate; int as_type; };
  // 44.1k Lipshitz, 48k..96k Wannamaker, 96k..192k designed+TPDF, above Gauss.
  for (Case c : {Case{44100, 3}, {48000, 4}, {88200, 4}, {96000, 0}, {176400, 0}, {192000, 1}, {384000, 1}}) {
    auto [a, b] = twins(1, c.rate, 16);
    std::vector<float> x = sine(400, 1, c.rate, 1000, 0.2), y = x;
    HqDac_SetDitherType(a.get(), 5);
    HqDac_SetDitherType(b.get(), c.as_type);
    // Adaptive switching off: an explicit type 0 would otherwise take the
    // transient path, which Auto never does.
    AdaptiveNsConfig off = {-18, 1, 8, 5, 0};
    HqDac_SetAdaptiveNSConfig(a.get(), &off);
    HqDac_SetAdaptiveNSConfig(b.get(), &off);
    ns_run_block(a.get(), x.data(), 400, 1, c.rate);
    ns_run_block(b.get(), y.data(), 400, 1, c.rate);
    EXPECT_EQ(x, y) << c.rate;
    EXPECT_EQ(c.as_type == 3, any_nonzero(a->lipshitz_err, 5)) << c.rate;
    EXPECT_EQ(c.as_type == 4, any_nonzero(a->wannamaker_err, 9)) << c.rate;
    EXPECT_EQ(c.as_type < 3, any_nonzero(a->ns_err, 25)) << c.rate;
  }
}

TEST(HqDacRequant, WhichStepsRunPerTypeAndSetting) {
  std::vector<float> burst(600, 0.0f);
  for (int i = 300; i < 600; i++) burst[i] = (float)(0.9 * std::sin(2 * kPi * 3000 * i / 44100.0));
  // Designed types switch the transient filter in and mask on the attack.
  {
    DacPtr d = make_dac(1, 44100, 24, 16);
    HqDac_SetDitherType(d.get(), 0);
    std::vector<float> x(burst.begin(), burst.begin() + 320);
    ns_run_block(d.get(), x.data(), 320, 1, 44100);
    EXPECT_GT(d->transient_blend[0], 0.001);
    EXPECT_LT(d->masking_state[0].envelope, 1.0);
    EXPECT_TRUE(any_nonzero(d->ns_err_transient, 7));
    // While the transient filter dominates, the idle-tone detector rests.
    EXPECT_LT(d->idle.mod_autocorr_idx, 64);
  }
  // The fixed filters: no transient filter and no masking, but the level and
  // idle-tone detectors still take every sample.
  for (int t : {3, 4}) {
    DacPtr d = make_dac(1, 44100, 24, 16);
    HqDac_SetDitherType(d.get(), t);
    std::vector<float> x(burst.begin(), burst.begin() + 320);
    ns_run_block(d.get(), x.data(), 320, 1, 44100);
    EXPECT_EQ(0.0, d->transient_blend[0]) << t;
    EXPECT_EQ(1.0, d->masking_state[0].envelope) << t;
    EXPECT_FALSE(any_nonzero(d->ns_err_transient, 7)) << t;
    EXPECT_EQ(320 % 256, d->idle.mod_autocorr_idx) << t;
    EXPECT_GT(d->dither_state[0].smoothed_level, 0.0) << t;
  }
  // Adaptive noise shaping off: none of it takes part.
  {
    DacPtr d = make_dac(1, 44100, 24, 16);
    HqDac_SetDitherType(d.get(), 0);
    AdaptiveNsConfig off = {-18, 1, 8, 5, 0};
    HqDac_SetAdaptiveNSConfig(d.get(), &off);
    std::vector<float> x(burst.begin(), burst.begin() + 320);
    ns_run_block(d.get(), x.data(), 320, 1, 44100);
    EXPECT_EQ(0, d->transient_hold_cnt[0]);
    EXPECT_EQ(1.0, d->masking_state[0].envelope);
    EXPECT_EQ(0, d->idle.mod_autocorr_idx);
  }
  // Adaptive dither off: gain exactly 1 (the level follower never runs).
  {
    DacPtr d = make_dac(1, 44100, 24, 16);
    AdaptiveDitherConfig off = {0, 0, -80, -35, 0, 0.5f, 80};
    HqDac_SetAdaptiveDitherConfig(d.get(), &off);
    std::vector<float> x(64, 0.0f);
    ns_run_block(d.get(), x.data(), 64, 1, 44100);
    EXPECT_EQ(0.0f, d->dither_state[0].prev_gain);
    EXPECT_EQ(0.0, d->dither_state[0].smoothed_level);
  }
}

TEST(HqDacRequant, SerialModeCases) {
  // 512 stereo frames, stereo link, or one channel: no second worker.
  struct Case { int ch, frames, link; };
  for (Case c : {Case{2, 512, 0}, {2, 513, 1}, {2, 2000, 1}, {1, 4096, 0}}) {
    DacPtr d = make_dac(c.ch, 44100, 24, 16);
    AdaptiveDitherConfig cfg = d->dither_cfg;
    cfg.stereo_link = c.link;
    HqDac_SetAdaptiveDitherConfig(d.get(), &cfg);
    std::vector<float> x = sine(c.frames, c.ch, 44100, 1000, 0.3, 0.5);
    d->ns_last_split = -1;
    ns_run_block(d.get(), x.data(), c.frames, c.ch, 44100);
    EXPECT_EQ(0, d->ns_last_split) << c.ch << " " << c.frames << " " << c.link;
    EXPECT_EQ(44100, d->ns_last_rate);
  }
  // Stereo link: both channels take the louder channel's level.
  DacPtr d = make_dac(2, 44100, 24, 16);
  AdaptiveDitherConfig cfg = d->dither_cfg;
  cfg.stereo_link = 1;
  HqDac_SetAdaptiveDitherConfig(d.get(), &cfg);
  std::vector<float> x(2 * 400);
  for (int i = 0; i < 400; i++) x[2 * i] = (float)(0.5 * std::sin(i * 0.1));
  ns_run_block(d.get(), x.data(), 400, 2, 44100);
  EXPECT_EQ(d->stereo_ctrl_level, std::max(d->dither_state[0].smoothed_level, d->dither_state[1].smoothed_level));
  EXPECT_EQ(d->dither_state[0].prev_gain, d->dither_state[1].prev_gain);
}

TEST(HqDacRequant, IdleToneLevelsNotchAndOrderDrop) {
  // Level 1 -> 2 after 256 samples with a strong tone: the notch is designed
  // at 1/L of the rate.
  DacPtr d = make_dac(1, 44100, 24, 16);
  hold_idle_tone(d.get(), 1, 256, 0.7f, 10);
  const uint64_t noise0 = d->idle.mod_noise_state;
  float x = 0.01f;
  ns_run_block(d.get(), &x, 1, 1, 44100);
  EXPECT_NE(noise0, d->idle.mod_noise_state);  // level 1 injected its noise
  EXPECT_EQ(2, d->idle.mod_level_active);
  EXPECT_EQ(1, d->idle.notch_coeff_valid);
  const float cw = std::cos(2.0f * 3.14159265f / 10.0f);
  EXPECT_FLOAT_EQ(-2.0f * cw, d->idle.notch_b1);
  EXPECT_FLOAT_EQ(-1.84f * cw, d->idle.notch_a1);
  EXPECT_FLOAT_EQ(0.8464f, d->idle.notch_a2);
  // Level 2 -> 3 after 512 more samples.
  std::vector<float> y(513, 0.01f);
  ns_run_block(d.get(), y.data(), 513, 1, 44100);
  EXPECT_EQ(3, d->idle.mod_level_active);
  EXPECT_EQ(1, d->idle.l3_active);
  EXPECT_EQ(9, d->idle.l3_saved_order);
  // Level 3 leaves to 0 once the correlation has fallen below 0.4 at a check.
  d->idle.mod_autocorr_peak_val = 0.3f;
  std::vector<float> z(520, 0.01f);
  ns_run_block(d.get(), z.data(), 520, 1, 44100);
  EXPECT_EQ(0, d->idle.mod_level_active);
  EXPECT_EQ(0, d->idle.l3_active);
}

// At every idle-tone level the error fed back carries the level's noise
// and notch, however the blocks are cut: the newest error is carried from
// sample to sample within a block and read back from the history at the
// next, and the two must agree.
TEST(HqDacRequant, IdleToneLevelsFeedTheSameErrorAcrossBlockCuts) {
  for (int level : {1, 2, 3}) {
    DacPtr one = make_dac(1, 44100, 24, 16), cut = make_dac(1, 44100, 24, 16);
    for (HqDac* d : {one.get(), cut.get()}) hold_idle_tone(d, level, 0, 0.7f, 10);
    const int n = 700;
    std::vector<float> a(n), b;
    for (int i = 0; i < n; i++) a[(size_t)i] = (float)(2e-6 * ((i % 10) < 5 ? 1 : -1) + 1e-7 * (i % 7));
    b = a;
    ns_run_block(one.get(), a.data(), n, 1, 44100);
    for (int i = 0, len = 1; i < n; i += len, len = len % 13 + 1)
      ns_run_block(cut.get(), b.data() + i, std::min(len, n - i), 1, 44100);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), sizeof(float) * (size_t)n)) << "level " << level;
    EXPECT_EQ(one->idle.mod_level_active, cut->idle.mod_level_active) << "level " << level;
    EXPECT_EQ(0, std::memcmp(one->ns_err, cut->ns_err, sizeof(double) * kHqNsHistory)) << "level " << level;
  }
}

TEST(HqDacRequant, LevelThreeRunsTheFirstSevenCoefficients) {
  // Entries 7 and 8 of the order-9 history only matter when order 9 runs.
  // The first output, and what history entry 8 holds after it, with (or
  // without) entries 7 and 8 set beforehand.
  auto first_output = [](int level, int ns_order, bool tail) {
    DacPtr d = make_dac(1, 44100, 24, 16);
    HqDac_SetNSOrder(d.get(), ns_order);
    hold_idle_tone(d.get(), level, 0, 0.7f, 3);  // lag 3: too short for a notch
    if (tail) {
      d->ns_err[7] = 3e-5;
      d->ns_err[8] = -2e-5;
    }
    float x = 0.001f;
    ns_run_block(d.get(), &x, 1, 1, 44100);
    return std::make_pair(x, d->ns_err[8]);
  };
  const auto zero_tail = [&](int level, int ns_order) { return first_output(level, ns_order, false).first; };
  // At level 3 the tail is ignored and not shifted (order 7 runs)...
  EXPECT_EQ(zero_tail(3, 9), first_output(3, 9, true).first);
  EXPECT_EQ(-2e-5, first_output(3, 9, true).second);
  // ...at level 0 order 9 runs and shifts it.
  EXPECT_EQ(3e-5, first_output(0, 9, true).second);
}

// The block plan (filter choice, detector constants, dither kind) is made
// again only when something it depends on changes, never per block.
TEST(HqDacRequant, BlockPlanIsMadeOnlyWhenItsInputsChange) {
  DacPtr d = make_dac(2, 44100, 24, 16);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetUpsampleRatio(d.get(), 1);
  HqDac_SetDitherType(d.get(), 0);
  auto blocks = [&](int n) {
    for (int b = 0; b < n; b++) {
      std::vector<float> x = sine(256, 2, 44100, 1000, 0.3, 0.0, (long)b * 256);
      HqDac_Process(d.get(), x.data(), 256);
    }
    return d->plan_cache.builds;
  };
  EXPECT_EQ(1, blocks(8));
  HqDac_SetDitherType(d.get(), 0);  // the same setting again
  EXPECT_EQ(1, blocks(4));
  struct Change {
    const char* what;
    std::function<void()> apply;
  } changes[] = {
      {"dither type", [&] { HqDac_SetDitherType(d.get(), 1); }},
      {"noise-shaping order", [&] { HqDac_SetNSOrder(d.get(), 15); }},
      {"dither follower", [&] {
         AdaptiveDitherConfig c = {1, 0.1f, -80.0f, -35.0f, 0, 0.5f, 80.0f};
         HqDac_SetAdaptiveDitherConfig(d.get(), &c);
       }},
      {"rate (2x oversampling)", [&] { HqDac_SetUpsampleRatio(d.get(), 2); }},
  };
  long long want = 1;
  for (const Change& c : changes) {
    c.apply();
    EXPECT_EQ(++want, blocks(4)) << c.what;
  }
  EXPECT_EQ(HQ_DITHER_GAUSS, d->plan_cache.plan.kind);
}

// Signed zeros: an input of -0 with no dither gain yet (the gain starts at
// 0) comes out as the sign of the dither's zero, -0 - 0 + d, the prediction
// summed from 0 being +0 even where every term is -0 (a history of zeros
// signed against the coefficients); for every filter order, in the serial
// and the two-worker loop.
TEST(HqDacRequant, NegativeZeroInputKeepsTheSignOfTheDither) {
  for (int order : {7, 9, 25})
    for (int ch : {1, 2})
      for (bool signed_history : {false, true}) {
        DacPtr d = make_dac(ch, 44100, 24, 24);
        HqDac_SetDitherType(d.get(), 0);
        HqDac_SetNSOrder(d.get(), order);
        int n = 0;
        const float* coeff = get_ns_coeffs_for_rate(d.get(), 44100, &n);
        ASSERT_EQ(order, n);
        for (int c = 0; c < ch && signed_history; c++)
          for (int k = 0; k < n; k++) d->ns_err[c * kHqNsHistory + k] = coeff[k] > 0 ? -0.0 : 0.0;
        Pcg32 gen[2] = {d->ns_pcg[0], d->ns_pcg[1]};
        const int frames = 600;
        std::vector<float> x((size_t)frames * ch, -0.0f);
        ns_run_block(d.get(), x.data(), frames, ch, 44100);
        for (int c = 0; c < ch; c++)
          for (int i = 0; i < frames; i++) {
            const double u = tpdf_dither_pcg(&gen[c], 1.0);
            const float got = x[(size_t)i * ch + c];
            ASSERT_EQ(0.0f, got);
            ASSERT_EQ(std::signbit(u * d->lsb_step * 0.0), std::signbit(got))
                << "order " << order << " ch " << c << " sample " << i << " signed " << signed_history;
          }
      }
}

// The two-worker loop built with AVX2 gives the baseline build's bits: the
// same engine settings and signal, once through each, every output and the
// state left behind compared (both builds share the loop's source: this
// checks the compiled forms, not the loop). The signals reach: transients
// (the transient filter and masking), a quiet fade (the dither gain's fade
// region), a periodic pattern (the idle-tone analysis), and plain
// music-like input; the idle-tone levels themselves are held in the tests
// above.
TEST(HqDacRequant, AvxLoopEqualsBaselineLoop) {
  if (!CpuKernels_Allows(CPU_KERNELS_AVX2)) GTEST_SKIP() << "no AVX2 here: both runs would take the baseline loop";
  enum Sig { kSine, kBursts, kFade, kPeriodic };
  struct Case {
    int rate, bits, type, order, adaptive;
    Sig sig;
  };
  const Case cases[] = {
      {352800, 24, 5, 7, 1, kSine},   {352800, 24, 5, 7, 1, kBursts}, {352800, 24, 1, 9, 1, kBursts},
      {44100, 16, 0, 9, 1, kBursts},  {44100, 16, 0, 25, 1, kFade},   {44100, 16, 2, 9, 1, kPeriodic},
      {44100, 16, 3, 9, 1, kSine},    {48000, 16, 4, 9, 1, kBursts},  {96000, 24, 5, 11, 1, kFade},
      {192000, 24, 5, 15, 0, kSine},  {88200, 16, 1, 7, 1, kPeriodic}, {44100, 24, 2, 13, 0, kBursts},
  };
  const int block = 2048, blocks = 24;
  for (const Case& c : cases) {
    auto [a, b] = twins(2, c.rate, c.bits);
    for (HqDac* d : {a.get(), b.get()}) {
      HqDac_SetDitherType(d, c.type);
      HqDac_SetNSOrder(d, c.order);
      AdaptiveNsConfig nc = d->ns_adaptive_cfg;
      nc.enable = c.adaptive;
      HqDac_SetAdaptiveNSConfig(d, &nc);
    }
    for (int blk = 0; blk < blocks; blk++) {
      std::vector<float> x((size_t)block * 2);
      for (int i = 0; i < block; i++) {
        const long n = (long)blk * block + i;
        const double t = (double)n / c.rate;
        for (int ch = 0; ch < 2; ch++) {
          double v = 0;
          switch (c.sig) {
            case kSine: v = 0.4 * std::sin(2 * kPi * 997 * t + ch) + 1e-3 * std::sin(2 * kPi * 17001 * t); break;
            case kBursts: v = ((n / 1500) % 3 == 0 ? 0.9 : 0.002) * std::sin(2 * kPi * 3000 * t + ch); break;
            case kFade: v = std::pow(10.0, -5.0 + 4.0 * n / (block * blocks)) * std::sin(2 * kPi * 440 * t); break;
            case kPeriodic: v = 3e-5 * (((n + 3 * ch) % 20) < 10 ? 1 : -1); break;
          }
          x[(size_t)i * 2 + ch] = (float)v;
        }
      }
      std::vector<float> y = x;
      g_hq_requant_baseline = 1;
      ns_run_block(a.get(), x.data(), block, 2, c.rate);
      g_hq_requant_baseline = 0;
      ns_run_block(b.get(), y.data(), block, 2, c.rate);
      ASSERT_EQ(2, b->ns_last_split);
      ASSERT_EQ(0, std::memcmp(x.data(), y.data(), x.size() * sizeof(float)))
          << "rate " << c.rate << " type " << c.type << " order " << c.order << " block " << blk;
    }
    EXPECT_EQ(0, std::memcmp(a->ns_err, b->ns_err, sizeof(double) * 2 * kHqNsHistory));
    EXPECT_EQ(0, std::memcmp(&a->idle, &b->idle, sizeof a->idle));
    EXPECT_EQ(0, std::memcmp(a->dither_state, b->dither_state, sizeof a->dither_state));
    EXPECT_EQ(0, std::memcmp(a->masking_state, b->masking_state, sizeof a->masking_state));
    EXPECT_EQ(a->ns_pcg[1].state, b->ns_pcg[1].state);
  }
}
