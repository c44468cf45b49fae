// Dither generators and the signal detectors: known answers, ranges, and the
// generators' sequences across an engine reset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "tests/dsp/hq_dac_test_support.h"

using namespace hqt;

TEST(HqDacDither, Pcg32KnownSequence) {
  // The reference generator seeded with (42, 54): the published first outputs.
  Pcg32 g{0, (54u << 1) | 1u};
  pcg32_next(&g);
  g.state += 42;
  pcg32_next(&g);
  const uint32_t want[] = {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu};
  for (uint32_t w : want) EXPECT_EQ(w, pcg32_next(&g));
  // nextf keeps the top 24 bits exactly.
  Pcg32 a = g, b = g;
  for (int i = 0; i < 1000; i++) {
    const uint32_t v = pcg32_next(&a);
    const float f = pcg32_nextf(&b);
    ASSERT_EQ((float)(v >> 8) / 16777216.0f, f);
    ASSERT_GE(f, 0.0f);
    ASSERT_LT(f, 1.0f);
  }
}

TEST(HqDacDither, EngineSeedingRule) {
  for (int ch : {1, 2}) {
    DacPtr d(HqDac_Create(ch));
    const Pcg32 g0 = d->ns_pcg[0], g1 = d->ns_pcg[1];
    // inc = 2 * start + 1 keeps all but the top bit of the start value.
    bool found = false;
    for (uint64_t top : {0ull, 1ull << 63}) {
      const uint64_t s0 = (g0.inc >> 1) | top;
      Pcg32 r0, r1;
      pcg32_seed(&r0, s0);
      pcg32_seed(&r1, s0 + 0x9e3779b97f4a7c15ull);
      if (r0.state == g0.state && r0.inc == g0.inc) {
        found = true;
        EXPECT_EQ(r1.state, g1.state);
        EXPECT_EQ(r1.inc, g1.inc);
      }
    }
    EXPECT_TRUE(found) << ch;
  }
  // Two engines do not share a sequence.
  DacPtr a(HqDac_Create(2)), b(HqDac_Create(2));
  EXPECT_NE(a->ns_pcg[0].state, b->ns_pcg[0].state);
}

TEST(HqDacDither, GeneratorsContinueAcrossReset) {
  DacPtr d = make_dac(2, 44100, 24, 16);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetUpsampleRatio(d.get(), 1);
  HqDac_SetDitherType(d.get(), 0);
  std::vector<float> x = sine(256, 2, 44100, 1000, 0.3);
  HqDac_Process(d.get(), x.data(), 256);
  Pcg32 copy[2] = {d->ns_pcg[0], d->ns_pcg[1]};
  HqDac_Reset(d.get());
  for (int c = 0; c < 2; c++) {
    EXPECT_EQ(copy[c].state, d->ns_pcg[c].state);
    EXPECT_EQ(copy[c].inc, d->ns_pcg[c].inc);
  }
  // The next block draws exactly the values that follow in the sequence:
  // 256 frames of TPDF take two draws per sample.
  x = sine(256, 2, 44100, 1000, 0.3);
  HqDac_Process(d.get(), x.data(), 256);
  for (int c = 0; c < 2; c++) {
    for (int i = 0; i < 512; i++) pcg32_next(&copy[c]);
    EXPECT_EQ(copy[c].state, d->ns_pcg[c].state);
  }
}

TEST(HqDacDither, TriangularAndGaussianValues) {
  const double lsb = 1.0 / 32767;
  Pcg32 g;
  pcg32_seed(&g, 12345);
  double sum = 0, sq = 0, gsq = 0, gmax = 0;
  const int n = 200000;
  for (int i = 0; i < n; i++) {
    const double t = tpdf_dither_pcg(&g, lsb);
    ASSERT_GT(t, -lsb);
    ASSERT_LT(t, lsb);
    sum += t;
    sq += t * t;
    const double v = gauss_dither_pcg(&g, lsb);
    gsq += v * v;
    gmax = std::max(gmax, std::fabs(v));
  }
  EXPECT_NEAR(0.0, sum / n / lsb, 0.01);
  EXPECT_NEAR(1.0 / 6.0, sq / n / (lsb * lsb), 0.005);       // triangular on (-1, 1) LSB
  EXPECT_NEAR(0.5, std::sqrt(gsq / n) / lsb, 0.005);         // sigma 0.5 LSB
  EXPECT_LE(gmax, 0.5 * lsb * 4.291932058464651 * (1 + 1e-12));  // the capped radius
  // Tiny u1: the radius is the value at 0.0001, never larger.
  for (uint64_t s = 0; s < 20000; s++) {
    Pcg32 h;
    pcg32_seed(&h, s * 7919);
    Pcg32 peek = h;
    if (pcg32_nextf(&peek) >= 0.0001f) continue;
    const float u2 = pcg32_nextf(&peek);
    EXPECT_NEAR(0.5 * 4.291932058464651 * std::cos(2 * kPi * u2), gauss_dither_pcg(&h, 1.0), 1e-9);
  }
}

TEST(HqDacDither, TargetGainTable) {
  AdaptiveDitherConfig cfg = {1, 0.0f, -80.0f, -35.0f, 0, 0.5f, 80.0f};
  struct Case { double db; float min_gain; float gain; };
  const Case cases[] = {
      {-200, 0.0f, 0.0f}, {-95, 0.0f, 0.0f},  {-85, 0.0f, 0.0f}, {-80, 0.0f, 0.0f},
      {-57.5, 0.0f, 0.5f}, {-35, 0.0f, 1.0f}, {-10, 0.0f, 1.0f},
      {-95, 0.2f, 0.0f},  {-85, 0.2f, 0.1f},  {-80, 0.2f, 0.2f}, {-57.5, 0.2f, 0.6f}, {-35, 0.2f, 1.0f},
  };
  for (const Case& c : cases) {
    cfg.min_gain = c.min_gain;
    EXPECT_NEAR(c.gain, compute_dither_gain(std::pow(10.0, c.db / 20), &cfg), 2e-5) << c.db << " " << c.min_gain;
  }
  EXPECT_EQ(0.0f, compute_dither_gain(0.0, &cfg));
  struct Step { float prev, target, out; };
  for (Step s : {Step{0.0f, 1.0f, 0.001f}, {0.5f, 0.4f, 0.499f}, {0.5f, 0.5005f, 0.5005f}, {1.0f, 0.0f, 0.999f}})
    EXPECT_FLOAT_EQ(s.out, limit_gain_change(s.prev, s.target)) << s.prev << "->" << s.target;
}

TEST(HqDacDither, DeadlockBreakerAfterAFifthOfASecond) {
  DitherLevelState st{};
  const int fs = 44100;
  for (int i = 1; i <= fs / 5; i++) ASSERT_EQ(0.0f, check_deadlock(&st, 0.0f, fs)) << i;
  EXPECT_EQ(0.05f, check_deadlock(&st, 0.0f, fs));  // the fs/5 + 1-th sample
  EXPECT_EQ(0.02f, check_deadlock(&st, 0.02f, fs));
  EXPECT_EQ(0, st.low_gain_counter);
  // In the requantizer: silence keeps the gain near zero until the breaker
  // lifts it to 0.05, from where it ramps back down by 0.001 per sample.
  DacPtr d = make_dac(1, fs, 24, 16);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetUpsampleRatio(d.get(), 1);
  HqDac_SetDitherType(d.get(), 0);
  std::vector<float> silence(fs / 5 + 2, 0.0f);
  HqDac_Process(d.get(), silence.data(), (int)silence.size());
  EXPECT_NEAR(0.049f, d->dither_state[0].prev_gain, 1e-6);  // 0.05 then one step down
}

TEST(HqDacDither, LevelDetectorKnownAnswer) {
  const int fs = 44100;
  EXPECT_DOUBLE_EQ(std::exp(-62.5 / fs), ema_coeff_from_ms(16.0f, fs));
  EXPECT_DOUBLE_EQ(std::exp(-1000.0 / (0.5 * fs)), ema_coeff_from_ms(0.5f, fs));
  EXPECT_EQ(0.0, ema_coeff_from_ms(1.0f, 0));
  DitherLevelState st{};
  dither_level_detect(&st, 0.5f, 0.5f, 80.0f, fs);
  // Rising input: the attack constant; the smoothed level follows the peak
  // (0.0221692) rather than the root mean square (0.005).
  EXPECT_NEAR(0.0221692337, st.peak_hold, 1e-10);
  EXPECT_NEAR(0.000025, st.rms_energy, 1e-15);
  EXPECT_NEAR(0.0221692337 * (1 - std::exp(-62.5 / fs)), st.smoothed_level, 1e-12);
  // Falling input uses the release constant.
  const double peak = st.peak_hold;
  dither_level_detect(&st, 0.0f, 0.5f, 80.0f, fs);
  EXPECT_NEAR(peak * std::exp(-1000.0 / (80.0 * fs)), st.peak_hold, 1e-15);
}

TEST(HqDacDetect, TransientStartAndBlend) {
  DacPtr d = make_dac(1, 44100);
  transient_detect(d.get(), 0, 1.0f, 44100);
  EXPECT_EQ(43, d->transient_hold_cnt[0]);  // 44 samples of hold, one gone
  EXPECT_EQ(1.0, d->transient_peak[0]);
  // A constant level starts none once its onset has passed: the high-passed
  // envelope dies away (to the single-precision limit cycle of the high-pass,
  // about 20 units in the last place of the input).
  DacPtr q = make_dac(1, 44100);
  for (int i = 0; i < 4410; i++) transient_detect(q.get(), 0, 0.5f, 44100);
  EXPECT_EQ(0, q->transient_hold_cnt[0]);
  EXPECT_LT(q->transient_hf_energy[0], 2e-6f);
  struct Case { double blend; int hold; double out; };
  for (Case c : {Case{0.0, 1, 0.5}, {0.5, 1, 0.75}, {0.5, 0, 0.5 * std::exp(-500.0 / 44100)}, {0.0, 0, 0.0}})
    EXPECT_DOUBLE_EQ(c.out, update_transient_blend(c.blend, c.hold, 44100)) << c.blend << " " << c.hold;
}

TEST(HqDacDetect, MaskingEnvelopeTable) {
  struct Case { double peak; double envelope_first; };
  // Depth runs from 0 at -30 dBFS to 1 at -6 dBFS: envelope 1 + (0.2 - 1) * depth.
  const double n = 5292;  // 120 ms at 44.1 kHz
  const Case cases[] = {
      {1.0, 0.2 + 4 / n * 0.8},
      {std::pow(10.0, -18 / 20.0), 0.6 + 4 / n * 0.4},
      {std::pow(10.0, -30 / 20.0), 1.0},
      {0.001, 1.0},
      {0.0, 1.0},
  };
  for (const Case& c : cases) {
    DacPtr d = make_dac(1, 44100);
    d->transient_hold_cnt[0] = 1;
    d->transient_peak[0] = c.peak;
    update_masking(d.get(), 0, 44100);
    EXPECT_NEAR(c.envelope_first, d->masking_state[0].envelope, 1e-9) << c.peak;
    d->transient_hold_cnt[0] = 0;
    int samples = 1;
    while (d->masking_state[0].envelope < 1.0 && samples < 10000) {
      update_masking(d.get(), 0, 44100);
      samples++;
    }
    if (c.envelope_first < 1.0) {
      EXPECT_GT(samples, 1000) << c.peak;  // recovers gradually
      EXPECT_LE(samples, 5292) << c.peak;  // within 120 ms worth
    }
    EXPECT_EQ(1.0, d->masking_state[0].envelope);
  }
}

TEST(HqDacDetect, IdleToneDetectorFindsAPeriodicErrorAfter441Analyses) {
  DacPtr d = make_dac(1, 44100);
  // Silence is never analysed.
  for (int i = 0; i < 640; i++) detect_modulation(d.get(), 0, 0.0f, 44100);
  EXPECT_EQ(0, d->idle.mod_autocorr_peak_lag);
  EXPECT_EQ(0, d->idle.mod_detected_cnt);
  // A period of 10 samples in the error.
  auto tone = [](int i) { return (float)(1e-5 * std::sin(2 * kPi * i / 10.0)); };
  int i = 0;
  for (int a = 0; a < 440; a++)
    for (int k = 0; k < 64; k++, i++) detect_modulation(d.get(), 0, tone(i), 44100);
  EXPECT_EQ(10, d->idle.mod_autocorr_peak_lag);
  EXPECT_GT(d->idle.mod_autocorr_peak_val, 0.9f);
  EXPECT_EQ(440, d->idle.mod_detected_cnt);
  EXPECT_EQ(0, d->idle.mod_detected);
  for (int k = 0; k < 64; k++, i++) detect_modulation(d.get(), 0, tone(i), 44100);
  EXPECT_EQ(1, d->idle.mod_detected);
  EXPECT_EQ(1, d->idle.mod_level_active);
  EXPECT_NEAR(0.9f * std::cos(0.0f), idle_tone_autocorr(&d->idle, 10), 0.1f);
  // Noise ends it and drops the handling level.
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 1e-5f);
  for (int k = 0; k < 256; k++) detect_modulation(d.get(), 0, nd(rng), 44100);
  EXPECT_EQ(0, d->idle.mod_detected);
  EXPECT_EQ(0, d->idle.mod_detected_cnt);
  EXPECT_EQ(0, d->idle.mod_level_active);
  EXPECT_LT(d->idle.mod_autocorr_peak_val, 0.6f);
}

// The feed that keeps the windows' sums as it goes leaves the detector as
// the plain feed does, value for value: a ring filled before (its first
// windows are summed over the ring), a count part way to the next analysis,
// and values whose sums round (noise over a wide range, an offset pattern,
// signed zeros, a detected tone).
TEST(HqDacDetect, SummedFeedEqualsThePlainFeed) {
  std::mt19937 rng(21);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v;
  for (int i = 0; i < 3000; i++) v.push_back(nd(rng) * std::ldexp(1.0f, -20 + (i / 97) % 9));
  for (int i = 0; i < 3000; i++) v.push_back(3e-6f + 1e-7f * (float)(i % 7));
  for (int i = 0; i < 600; i++) v.push_back(i % 3 ? -0.0f : 0.0f);
  for (int i = 0; i < 40000; i++) v.push_back((float)(1e-5 * std::sin(2 * kPi * i / 10.0)));
  for (int start_cnt : {0, 37, 63}) {
    DacPtr d = make_dac(1, 44100);
    HqDacIdleTone plain = d->idle;
    for (int k = 0; k < kHqAutocorrLen; k++) plain.mod_autocorr_buf[k] = nd(rng) * 1e-6f;
    plain.mod_autocorr_idx = 91;
    plain.mod_autocorr_update_cnt = start_cnt;
    HqDacIdleTone summed = plain;
    HqIdleSums sums;
    idle_sums_begin(&sums);
    for (size_t i = 0; i < v.size(); i++) {
      idle_tone_feed(&plain, v[i], 44100);
      idle_tone_feed_summed(&summed, &sums, v[i], 44100);
      ASSERT_EQ(0, std::memcmp(&plain, &summed, sizeof plain)) << "value " << i << " count " << start_cnt;
    }
    EXPECT_EQ(1, summed.mod_detected);  // the tone was reported on the way
  }
}

TEST(HqDacDetect, ArbitrationAndNoiseGenerator) {
  DacPtr d = make_dac(2, 44100);
  d->idle.mod_detected = 1;
  d->idle.mod_detected_cnt = 9;
  d->idle.mod_autocorr_update_cnt = 17;
  d->transient_blend[1] = 0.4;
  arbitrate_ns_modes(d.get());
  EXPECT_EQ(1, d->idle.mod_detected);
  d->transient_blend[1] = 0.6;
  arbitrate_ns_modes(d.get());
  EXPECT_EQ(0, d->idle.mod_detected);
  EXPECT_EQ(0, d->idle.mod_detected_cnt);
  EXPECT_EQ(0, d->idle.mod_autocorr_update_cnt);
  // xorshift64 (13, 17, 5) from the creation state, scaled to +-0.01 LSB.
  uint64_t s = 0x9e3779b9abcdef01ULL;
  const double lsb = 1.0 / 32767;
  for (int k = 0; k < 1000; k++) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    const float want = (float)lsb * 0.02f * ((float)(s & 0x7FFF) / 32768.0f - 0.5f);
    const float got = idle_tone_noise(&d->idle, lsb);
    ASSERT_EQ(want, got) << k;
    ASSERT_LE(std::fabs(got), 0.01f * (float)lsb);
  }
}

// The Gaussian step without libm: within rounding of the libm formula over
// the whole float grid of both draws, and the vector kernel equal to it to
// the bit; the block draws are the one-at-a-time values, in order.
TEST(HqDacDither, GaussianStepKernelsAndBlockDraws) {
  std::mt19937 rng(77);
  std::vector<float> u1, u2;
  const float edges1[] = {5.9604645e-08f, 0.0001f, std::nextafter(0.0001f, 0.0f), 0.5f, 0.99999994f};
  const float edges2[] = {0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 0.99999994f};
  for (float a : edges1)
    for (float b : edges2) u1.push_back(a), u2.push_back(b);
  for (int i = 0; i < 20000; i++) {
    u1.push_back((float)(rng() >> 8) / 16777216.0f);
    u2.push_back((float)(rng() >> 8) / 16777216.0f);
  }
  const int n = (int)u1.size();
  double worst = 0;
  for (int i = 0; i < n; i++) {
    const double radius = u1[i] < 0.0001f ? 4.291932058464651 : std::sqrt(-2.0 * std::log((double)u1[i]));
    const double libm = 0.5 * radius * std::cos(2.0 * kPi * (double)u2[i]);
    worst = std::max(worst, std::fabs(libm - hq_gauss_unit(u1[i], u2[i])));
  }
  EXPECT_LT(worst, 4e-15);
  std::vector<double> ref(n);
  hq_dither_kernel_scalar()->gauss_units(u1.data(), u2.data(), n, ref.data());
  if (const HqDitherKernel* k = hq_dither_kernel_avx2()) {
    std::vector<double> got(n);
    k->gauss_units(u1.data(), u2.data(), n, got.data());
    EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), n * sizeof(double)));
  }
  for (HqDitherKind kind : {HQ_DITHER_TPDF, HQ_DITHER_GAUSS}) {
    Pcg32 a, b;
    pcg32_seed(&a, 99);
    b = a;
    std::vector<double> block(1300);
    hq_dither_units(&a, kind, 1300, block.data());
    for (int i = 0; i < 1300; i++) {
      const double one = kind == HQ_DITHER_TPDF ? tpdf_dither_pcg(&b, 1.0) : gauss_dither_pcg(&b, 1.0);
      ASSERT_EQ(one, block[i]) << kind << " " << i;
    }
    EXPECT_EQ(a.state, b.state);
  }
}

// The generator's pairs from each kernel: pcg32_nextf's values in its order
// and the same state after, for run lengths around the vector width and
// states whose rotation counts cover 0 to 31.
TEST(HqDacDither, DrawPairKernelsFollowTheGenerator) {
  std::vector<const HqDitherKernel*> kernels = {hq_dither_kernel_scalar()};
  if (const HqDitherKernel* k = hq_dither_kernel_avx2()) kernels.push_back(k);
  for (const HqDitherKernel* k : kernels)
    for (uint64_t seed : {0ULL, 1ULL, 99ULL, 0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL})
      for (int m : {0, 1, 3, 4, 5, 8, 17, 512}) {
        Pcg32 a, b;
        pcg32_seed(&a, seed);
        b = a;
        std::vector<float> u1(m), u2(m);
        k->draw_pairs(&a, m, u1.data(), u2.data());
        for (int i = 0; i < m; i++) {
          ASSERT_EQ(pcg32_nextf(&b), u1[i]) << k->name << " seed " << seed << " m " << m << " i " << i;
          ASSERT_EQ(pcg32_nextf(&b), u2[i]) << k->name << " seed " << seed << " m " << m << " i " << i;
        }
        ASSERT_EQ(b.state, a.state) << k->name << " m " << m;
      }
}

// The idle-tone lag products: the vector kernel gives the reference's bits
// for every lag range the detector asks for.
TEST(HqDacDetect, LagProductKernelsAgree) {
  const HqDitherKernel* k = hq_dither_kernel_avx2();
  if (!k) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1, 1);
  float b[kHqAutocorrLen];
  for (float& v : b) v = d(rng);
  for (auto [lo, hi] : {std::pair{3, 127}, std::pair{0, 255}, std::pair{7, 7}, std::pair{250, 255}}) {
    std::vector<float> ref(hi - lo + 1), got(hi - lo + 1);
    hq_dither_kernel_scalar()->lag_products(b, lo, hi, ref.data());
    k->lag_products(b, lo, hi, got.data());
    EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), ref.size() * sizeof(float))) << lo << ".." << hi;
  }
}

// Lags in any order and any count (the screen's survivors): each the
// reference's bits.
TEST(HqDacDetect, LagListKernelsAgree) {
  const HqDitherKernel* k = hq_dither_kernel_avx2();
  if (!k) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> d(-1, 1);
  float b[kHqAutocorrLen];
  for (float& v : b) v = d(rng);
  const std::vector<std::vector<int>> lists = {
      {3}, {127, 3}, {5, 6, 7, 8}, {0, 255, 128, 9, 10}, {3, 40, 41, 90, 100, 120, 126, 127, 64}, {250, 251, 252, 253}};
  for (const std::vector<int>& lags : lists) {
    std::vector<float> ref(lags.size()), got(lags.size());
    hq_dither_kernel_scalar()->lag_list(b, lags.data(), (int)lags.size(), ref.data());
    k->lag_list(b, lags.data(), (int)lags.size(), got.data());
    EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), ref.size() * sizeof(float))) << lags.size() << " lags";
    for (size_t i = 0; i < lags.size(); i++) {
      float one;
      hq_dither_kernel_scalar()->lag_products(b, lags[i], lags[i], &one);
      EXPECT_EQ(one, ref[i]) << lags[i];
    }
  }
}

// The ring's sum, the analysis's mean: the vector kernel's unordered exact
// sum where it applies, the ordered sum elsewhere, always the reference's
// bits. Rings of the requantizer's kind (errors on a coarse grid), rings
// whose magnitudes sit just below and just above the exactness limit, fine
// noise that float rounds, subnormals, signed zeros and values not finite.
TEST(HqDacDetect, RingSumKernelsAgree) {
  const HqDitherKernel* k = hq_dither_kernel_avx2();
  if (!k) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(8);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(-3, 3);
  const float grid = std::ldexp(1.0f, -25);
  std::vector<std::pair<const char*, std::vector<float>>> rings;
  for (int n = 0; n < 50; n++) {
    std::vector<float> r(kHqAutocorrLen);
    for (float& v : r) v = (float)small(rng) * grid;  // the requantizer's errors at 24 bits
    rings.push_back({"grid", r});
    for (float& v : r) v = noise(rng);  // rounds: the ordered sum
    rings.push_back({"noise", r});
    // Integers summing to just below / just above 2^24 in magnitude: the
    // last one or two adds round when the total passes 2^24.
    for (float& v : r) v = (float)(65535 + n);
    rings.push_back({"limit", r});
    for (int i = 0; i < kHqAutocorrLen; i++) r[i] = (float)(i % 2 ? 65536 + n : -(65536 - n)) + (i == 7 ? 0.5f : 0.0f);
    rings.push_back({"near limit", r});
    for (int i = 0; i < kHqAutocorrLen; i++) r[i] = std::ldexp((float)small(rng), -140 - n % 9);  // subnormals
    rings.push_back({"subnormal", r});
  }
  std::vector<float> r(kHqAutocorrLen, 0.0f);
  rings.push_back({"zeros", r});
  for (int i = 0; i < kHqAutocorrLen; i += 2) r[i] = -0.0f;
  rings.push_back({"signed zeros", r});
  r.assign(kHqAutocorrLen, 1.0f);
  r[5] = -1.0f;
  r[200] = std::numeric_limits<float>::infinity();
  rings.push_back({"inf", r});
  r[201] = std::numeric_limits<float>::quiet_NaN();
  rings.push_back({"nan", r});
  r.assign(kHqAutocorrLen, 0.0f);
  r[0] = 1.0f;
  r[1] = 1e-30f;  // magnitudes far apart: rounds
  r[2] = -1.0f;
  rings.push_back({"far apart", r});
  for (const auto& [what, ring] : rings) {
    const float ref = hq_dither_kernel_scalar()->ring_sum(ring.data());
    const float got = k->ring_sum(ring.data());
    EXPECT_EQ(0, std::memcmp(&ref, &got, sizeof ref)) << what << ": " << ref << " vs " << got;
  }
}

// The screen that also sums the ring's energy: the energy is the ordered
// float sum of the squares to the bit, the estimates and their bound are
// the plain screen's; on noise, a silent ring and one not finite (the
// screen's early return).
TEST(HqDacDetect, ScreenWithEnergyAgrees) {
  const HqDitherKernel* k = hq_dither_kernel_avx2();
  if (!k) GTEST_SKIP() << "no AVX2 on this CPU";
  ASSERT_TRUE(k->lag_screen_energy);
  std::mt19937 rng(12);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::vector<float>> rings;
  for (int n = 0; n < 20; n++) {
    std::vector<float> r(kHqAutocorrLen);
    for (float& v : r) v = noise(rng) * std::ldexp(1.0f, -n);
    rings.push_back(r);
  }
  rings.push_back(std::vector<float>(kHqAutocorrLen, 0.0f));
  rings.push_back(rings[0]);
  rings.back()[9] = std::numeric_limits<float>::infinity();
  for (size_t n = 0; n < rings.size(); n++) {
    const float* b = rings[n].data();
    float want = 0.0f;
    for (int i = 0; i < kHqAutocorrLen; i++) want += b[i] * b[i];
    float plain[125], with[125], energy = -1.0f;
    const float bound = k->lag_screen(b, 3, 127, plain);
    EXPECT_EQ(bound, k->lag_screen_energy(b, 3, 127, with, &energy)) << n;
    EXPECT_EQ(0, std::memcmp(&want, &energy, sizeof want)) << n << ": " << want << " vs " << energy;
    EXPECT_EQ(0, std::memcmp(plain, with, sizeof plain)) << n;
  }
}

// The screened analysis (integer estimates of every lag, exact sums only for
// the lags near the top) finds the reference's lag, correlation and half-lag
// correlation to the bit: on noise, on tones of many periods, on rings whose
// two best lags almost tie, and on rings with one spike (coarse estimates).
TEST(HqDacDetect, ScreenedPeakEqualsTheFullAnalysis) {
  const HqDitherKernel* k = hq_dither_kernel_best();
  if (!k->lag_screen) GTEST_SKIP() << "no vector kernel on this CPU";
  std::mt19937 rng(9);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  auto check = [&](std::vector<float> ring, const char* what, int n) {
    float b[kHqAutocorrLen] = {};
    float mean = 0;
    for (float v : ring) mean += v;
    mean /= kHqAutocorrLen;
    float e = 0;
    for (int i = 0; i < kHqAutocorrLen; i++) {
      b[i] = ring[i] - mean;
      e += b[i] * b[i];
    }
    const HqIdlePeak ref = idle_tone_peak(b, e, hq_dither_kernel_scalar());
    const HqIdlePeak got = idle_tone_peak(b, e, k);
    EXPECT_EQ(ref.lag, got.lag) << what << " " << n;
    EXPECT_EQ(ref.val, got.val) << what << " " << n;
    EXPECT_EQ(ref.half, got.half) << what << " " << n;
    return ref;
  };
  int found = 0;
  for (int n = 0; n < 300; n++) {
    std::vector<float> r(kHqAutocorrLen);
    for (float& v : r) v = noise(rng);
    check(r, "noise", n);
    const int period = 4 + n % 124;
    for (int i = 0; i < kHqAutocorrLen; i++)
      r[i] = std::sin(2 * kPi * i / period) + 0.05f * noise(rng) + (i % period == 0 ? 0.3f : 0.0f);
    found += check(r, "tone", n).lag == period;
    // Two periods whose correlations come within rounding of each other.
    for (int i = 0; i < kHqAutocorrLen; i++)
      r[i] = (float)(std::sin(2 * kPi * i / 10.0) + std::sin(2 * kPi * i / 10.5) + 1e-6 * noise(rng));
    check(r, "near tie", n);
    // One spike: coarse integers, a wide bound, most lags left to the exact sums.
    for (float& v : r) v = 1e-3f * noise(rng);
    r[n % kHqAutocorrLen] = 50.0f;
    check(r, "spike", n);
  }
  EXPECT_GT(found, 60);  // the tones do win: the exact sums near the top decide
}
