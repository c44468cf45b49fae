// Block processing per mode: passthrough, oversampled requantization, VX 8x
// output, the convolver step, the fallbacks; and the harmonic exciter.
// Every block here stays on the calling thread (mono engines, or stereo work
// blocks of at most 512 frames); the threaded cases are in the Thread suites.
#include <gtest/gtest.h>

#include <cstdio>

#include "dsp/poly_sinc_xtr_mp.h"
#include "tests/dsp/hq_dac_test_support.h"

using namespace hqt;

namespace {

// Runs `blocks` blocks of a continuous tone through the engine; returns the
// output stream.
std::vector<float> run_tone(HqDac* d, int ch, int rate, double f, double amp, int frames, int blocks) {
  std::vector<float> out;
  for (int b = 0; b < blocks; b++) {
    std::vector<float> x = sine(frames, ch, rate, f, amp, 0.0, (long)b * frames);
    HqDac_Process(d, x.data(), frames);
    out.insert(out.end(), x.begin(), x.end());
  }
  return out;
}

struct FailDownsampler {
  FailDownsampler() { g_hq_dac_fail_downsampler.store(1); }
  ~FailDownsampler() { g_hq_dac_fail_downsampler.store(0); }
};

}  // namespace

TEST(HqDacProcess, PassthroughAndDegenerateCalls) {
  DacPtr d = make_dac(2, 44100);
  const std::vector<float> ref = sine(600, 2, 44100, 1234, 0.77, 0.4);
  std::vector<float> x = ref;
  EXPECT_EQ(600, HqDac_Process(d.get(), x.data(), 600));
  EXPECT_EQ(ref, x);
  HqDac_SetProcMode(d.get(), 1);
  EXPECT_EQ(0, HqDac_Process(d.get(), x.data(), 0));
  EXPECT_EQ(-3, HqDac_Process(d.get(), x.data(), -3));
  EXPECT_EQ(5, HqDac_Process(d.get(), nullptr, 5));
  EXPECT_EQ(ref, x);
  EXPECT_EQ(nullptr, d->poly_up);
}

TEST(HqDacProcess, ModeOneOversamplingRateTable) {
  struct Case { int rate, ratio, frames, ns_rate; };
  const Case cases[] = {
      {44100, 2, 1024, 88200},   {44100, 4, 1024, 176400}, {44100, 1, 1024, 44100},
      {44100, 3, 1024, 132300},  {48000, 4, 1024, 192000}, {88200, 1, 1024, 176400},
      {88200, 4, 1024, 176400},  {96000, 4, 1024, 96000},  {192000, 4, 1024, 192000},
      {44100, 4, 26000, 44100},  // beyond the 25,600 frames the buffer holds at 4x
  };
  for (const Case& c : cases) {
    DacPtr d = make_dac(1, c.rate, 24, 16);
    HqDac_SetProcMode(d.get(), 1);
    HqDac_SetUpsampleRatio(d.get(), c.ratio);
    std::vector<float> x = sine(c.frames, 1, c.rate, 1000, 0.25);
    // The first block may vanish in the resampler latency.
    for (int b = 0; b < 3; b++) HqDac_Process(d.get(), x.data(), c.frames);
    EXPECT_EQ(c.ns_rate, d->ns_last_rate) << c.rate << " x" << c.ratio << " " << c.frames;
    float* out = nullptr;
    EXPECT_EQ(0, HqDac_GetDSDOutput(d.get(), &out));
    EXPECT_EQ(nullptr, out);
  }
}

TEST(HqDacProcess, ModeOneKeepsTheToneAfterTheResamplerLatency) {
  const int rate = 44100, frames = 1024, blocks = 24;
  DacPtr d = make_dac(1, rate, 24, 16);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetUpsampleRatio(d.get(), 2);
  HqDac_SetFilterPreset(d.get(), 2);
  std::vector<float> first = sine(frames, 1, rate, 1000, 0.5);
  HqDac_Process(d.get(), first.data(), frames);
  // The latency is silence at the start of the stream; the tone follows at
  // once, so the end of the first block already carries it.
  const int lat = HqDac_GetLatencyFrames(d.get());
  EXPECT_EQ(384, lat);  // the closed-form filters' half lengths, 128 up and 256 down
  float early = 0, late = 0;
  for (int i = 0; i < lat - 64; i++) early = std::max(early, std::fabs(first[i]));
  for (int i = lat + 64; i < frames; i++) late = std::max(late, std::fabs(first[i]));
  EXPECT_LT(early, 1e-3f);
  EXPECT_GT(late, 0.45f);
  const std::vector<float> out = run_tone(d.get(), 1, rate, 1000, 0.5, frames, blocks);
  const std::vector<double> tail = channel(out, 1, 0, out.size() - 8192, 8192);
  const double amp = tone_amplitude(tail, rate, 1000);
  std::printf("mode 1 at 2x: 1 kHz amplitude %.5f of 0.5\n", amp);
  EXPECT_NEAR(0.5, amp, 0.005);
}

TEST(HqDacProcess, VxEightTimesDeliversEightTimesTheFrames) {
  const int rate = 44100, frames = 1024, blocks = 30;
  for (int tier : {2, 0}) {
    DacPtr d = make_dac(1, rate, 24, 24);
    HqDac_SetProcMode(d.get(), 1);
    HqDac_SetFilterPreset(d.get(), tier);
    HqDac_SetVX8xMode(d.get(), 1, 8);
    long total = 0;
    std::vector<double> hi;
    for (int b = 0; b < blocks; b++) {
      const std::vector<float> in = sine(frames, 1, rate, 1000, 0.5, 0.0, (long)b * frames);
      std::vector<float> x = in;
      HqDac_Process(d.get(), x.data(), frames);
      ASSERT_EQ(in, x);  // the caller's block is untouched
      float* out = nullptr;
      int n = -1;
      ASSERT_EQ(d->vx_out_frames, HqDac_GetOutput(d.get(), &out, &n));
      ASSERT_EQ(d->os_buffer, out);
      EXPECT_EQ(352800, d->ns_last_rate);
      if (tier == 2 && b > 0) {
        EXPECT_EQ(8 * frames, n) << b;  // the closed-form tier is exact
      }
      total += n;
      if (b >= blocks - 8) hi.insert(hi.end(), out, out + n);
    }
    std::printf("VX 8x tier %d: %ld frames out of %d in (%.4f x)\n", tier, total, blocks * frames,
                (double)total / (blocks * frames));
    EXPECT_LE(total, 8L * blocks * frames);
    EXPECT_GE(total, 8L * blocks * frames - 8L * 4096);  // only the latency is missing
    // Scaled by -3 dB before requantization.
    hi.resize(32768);
    EXPECT_NEAR(0.5 * 0.70710677, tone_amplitude(hi, 352800, 1000), 0.002) << tier;
  }
}

TEST(HqDacProcess, VxRatioLimitsAndRatioOne) {
  struct Case { int rate, ratio, out_frames, ns_rate; };
  // 48 kHz x8 is 384 kHz and allowed; 88.2 kHz x8 is refused.
  for (Case c : {Case{48000, 8, 8192, 384000}, {88200, 8, 0, 0}, {44100, 1, 1024, 44100}}) {
    DacPtr d = make_dac(1, c.rate, 24, 24);
    HqDac_SetProcMode(d.get(), 2);  // the exciter does not run in this path
    HqDac_SetFilterPreset(d.get(), 2);
    HqDac_SetVX8xMode(d.get(), 1, c.ratio);
    d->ns_last_rate = 0;
    std::vector<float> x(1024, 0.25f);
    for (int b = 0; b < 3; b++) HqDac_Process(d.get(), x.data(), 1024);
    for (float v : x) ASSERT_EQ(0.25f, v);
    EXPECT_EQ(c.out_frames, d->vx_out_frames) << c.rate;
    EXPECT_EQ(c.ns_rate, d->ns_last_rate) << c.rate;
    if (c.ratio == 1) {
      EXPECT_NEAR(0.25 * 0.70710677, d->os_buffer[100], 1e-6);
    }
  }
  // The caller handing the engine's own buffer back gets no new output.
  DacPtr d = make_dac(1, 44100, 24, 24);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetVX8xMode(d.get(), 1, 1);
  std::vector<float> x(64, 0.1f);
  HqDac_Process(d.get(), x.data(), 64);
  EXPECT_EQ(64, d->vx_out_frames);
  HqDac_Process(d.get(), d->os_buffer, 64);
  EXPECT_EQ(0, d->vx_out_frames);
}

TEST(HqDacProcess, ConvolutionStep) {
  for (int with_ir : {0, 1}) {
    auto [a, b] = twins(1, 44100, 24);
    for (HqDac* d : {a.get(), b.get()}) {
      HqDac_SetProcMode(d, 1);
      HqDac_SetUpsampleRatio(d, 1);
    }
    const float identity = 1.0f;
    if (with_ir) HqDac_SetConvolutionIR(a.get(), 1, &identity);
    HqDac_EnableConvolution(a.get(), 1);  // without a response nothing more happens
    std::vector<float> x = sine(2048, 1, 44100, 440, 0.5), y = x;
    HqDac_Process(a.get(), x.data(), 2048);
    HqDac_Process(b.get(), y.data(), 2048);
    for (int i = 0; i < 2048; i++) ASSERT_NEAR(y[i], x[i], 1e-6) << with_ir << " " << i;
  }
  // A halving response acts after the requantizer.
  DacPtr d = make_dac(1, 44100, 24, 24);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetUpsampleRatio(d.get(), 1);
  const float half = 0.5f;
  HqDac_SetConvolutionIR(d.get(), 1, &half);
  HqDac_EnableConvolution(d.get(), 1);
  std::vector<float> x(512, 0.5f);
  HqDac_Process(d.get(), x.data(), 512);
  EXPECT_NEAR(0.25f, x[511], 1e-5);
}

// With no down-sampler, 2x and 4x fall back to pairwise averages; 3x has no
// fallback, so the block is left as it came and requantized at the engine
// rate instead of being silenced.
TEST(HqDacProcess, MissingDownsamplerFallbacks) {
  FailDownsampler fail;
  {
    auto [a, b] = twins(1, 44100, 16);
    HqDac_SetProcMode(a.get(), 1);
    HqDac_SetUpsampleRatio(a.get(), 3);
    HqDac_SetProcMode(b.get(), 1);
    HqDac_SetUpsampleRatio(b.get(), 1);
    std::vector<float> x = sine(2048, 1, 44100, 1000, 0.5), y = x;
    HqDac_Process(a.get(), x.data(), 2048);
    HqDac_Process(b.get(), y.data(), 2048);
    EXPECT_EQ(y, x);
    EXPECT_EQ(44100, a->ns_last_rate);
    EXPECT_NEAR(0.5, tone_amplitude(channel(x, 1, 0), 44100, 1000), 0.001);
  }
  {
    // The same for the exciter: it saturates at the engine rate.
    auto [a, b] = twins(1, 44100, 24);
    HqDac_SetProcMode(a.get(), 2);
    HqDac_SetUpsampleRatio(a.get(), 3);
    HqDac_SetProcMode(b.get(), 2);
    HqDac_SetUpsampleRatio(b.get(), 1);
    std::vector<float> x = sine(2048, 1, 44100, 1000, 0.5), y = x;
    HqDac_Process(a.get(), x.data(), 2048);
    HqDac_Process(b.get(), y.data(), 2048);
    EXPECT_EQ(y, x);
    EXPECT_GT(tone_amplitude(channel(x, 1, 0), 44100, 1000), 0.4);
  }
  for (int r : {2, 4}) {
    DacPtr d = make_dac(1, 44100, 24, 24);
    HqDac_SetProcMode(d.get(), 1);
    HqDac_SetUpsampleRatio(d.get(), r);
    const std::vector<float> out = run_tone(d.get(), 1, 44100, 500, 0.5, 2048, 6);
    EXPECT_EQ(nullptr, d->poly_down);
    EXPECT_EQ(44100 * r, d->ns_last_rate);
    const double amp = tone_amplitude(channel(out, 1, 0, out.size() - 4096, 4096), 44100, 500);
    EXPECT_NEAR(0.5, amp, 0.01) << r;
  }
}

TEST(HqDacProcess, DownsampleTwoTimes) {
  const float in[] = {1, 10, 3, 20, 5, 30, 7, 40, 9, 50};  // 5 stereo frames
  float out[4] = {};
  EXPECT_EQ(2, downsample_2x(in, 5, 2, out));
  EXPECT_EQ(2.0f, out[0]);
  EXPECT_EQ(15.0f, out[1]);
  EXPECT_EQ(6.0f, out[2]);
  EXPECT_EQ(35.0f, out[3]);
  EXPECT_EQ(0, downsample_2x(in, 1, 2, out));
}

// ---------------------------------------------------------------------------
// Exciter

TEST(HqDacExciter, PresetZeroKnownAnswer) {
  DacPtr d(HqDac_Create(1));
  HqDac_SetUpsampleRatio(d.get(), 1);
  float x[3] = {0.5f, 0.5f, 0.5f};
  Exciter_DAC(d.get(), x, 3);
  const float s = 0.5f + 0.1f * (std::tanh(1.5f * 1.15f * 0.5f) - 0.5f);
  EXPECT_FLOAT_EQ(s, x[0]);  // the DC blocker passes the first sample
  EXPECT_FLOAT_EQ(0.999f * s, x[1]);
  EXPECT_FLOAT_EQ(0.999f * 0.999f * s, x[2]);
  DacPtr n(HqDac_Create(1));
  HqDac_SetUpsampleRatio(n.get(), 1);
  float y = -0.5f;
  Exciter_DAC(n.get(), &y, 1);
  EXPECT_FLOAT_EQ(-0.5f + 0.1f * (std::tanh(-1.5f * 0.85f * 0.5f) + 0.5f), y);
  // Presets 1..3 use their rows; a preset out of range is put back to 0.
  for (int p = 0; p < 4; p++) {
    DacPtr e(HqDac_Create(1));
    HqDac_SetUpsampleRatio(e.get(), 1);
    HqDac_SetPreset(e.get(), p);
    float v = 0.3f;
    Exciter_DAC(e.get(), &v, 1);
    const HqExciterPreset& row = g_hq_presets[p];
    EXPECT_FLOAT_EQ(0.3f + row.mix * (std::tanh(row.drive * (1 + row.asym) * 0.3f) - 0.3f), v) << p;
  }
  d->preset = 7;
  float z = 0.1f;
  Exciter_DAC(d.get(), &z, 1);
  EXPECT_EQ(0, d->preset);
}

TEST(HqDacExciter, BandPassSettersApplyTogetherAtTheNextBlock) {
  DacPtr d = make_dac(1, 44100);
  HqDac_SetUpsampleRatio(d.get(), 1);
  d->bpf_low_x1[0] = 0.5f;  // stale delay line
  HqDac_SetExciterBPFEnable(d.get(), 1);
  HqDac_SetExciterBPFLowCut(d.get(), 200.0f);
  HqDac_SetExciterBPFHighCut(d.get(), 8000.0f);
  EXPECT_EQ(0, d->exciter_bpf_enabled);  // only queued so far
  EXPECT_EQ(1, d->pending_exciter_bpf_enabled);
  EXPECT_EQ(200.0f, d->pending_exciter_bpf_low_freq);
  EXPECT_EQ(1, d->exciter_bpf_config_pending.load());
  float x = 0.0f;
  Exciter_DAC(d.get(), &x, 1);
  EXPECT_EQ(1, d->exciter_bpf_enabled);
  EXPECT_EQ(200.0f, d->exciter_bpf_low_freq);
  EXPECT_EQ(8000.0f, d->exciter_bpf_high_freq);
  EXPECT_EQ(0, d->exciter_bpf_config_pending.load());
  EXPECT_EQ(0.0f, d->bpf_low_x1[0]);  // cleared, then fed the silent sample
  float b0, b1, b2, a1, a2;
  init_hpf_coeff(200.0f, 0.7071f, 44100.0f, &b0, &b1, &b2, &a1, &a2);
  EXPECT_EQ(b0, d->bpf_low_b0);
  EXPECT_EQ(a2, d->bpf_low_a2);
  init_lpf_coeff(8000.0f, 0.7071f, 44100.0f, &b0, &b1, &b2, &a1, &a2);
  EXPECT_EQ(b1, d->bpf_high_b1);
  // SetExciterBPF: on with the given q; q <= 0 means 0.7071; off for freq <= 0.
  HqDac_SetExciterBPF(d.get(), 1000.0f, 2.0f);
  Exciter_DAC(d.get(), &x, 1);
  EXPECT_EQ(2.0f, d->exciter_bpf_q);
  EXPECT_EQ(200.0f, d->exciter_bpf_low_freq);
  HqDac_SetExciterBPF(d.get(), 0.0f, -1.0f);
  Exciter_DAC(d.get(), &x, 1);
  EXPECT_EQ(0, d->exciter_bpf_enabled);
  EXPECT_EQ(0.7071f, d->exciter_bpf_q);
  // A new rate redesigns the live biquads while the band-pass is on.
  HqDac_SetExciterBPFEnable(d.get(), 1);
  Exciter_DAC(d.get(), &x, 1);
  HqDac_SetExciterSampleRate(d.get(), 96000);
  EXPECT_EQ(96000, d->sample_rate);
  init_lpf_coeff(8000.0f, 0.7071f, 96000.0f, &b0, &b1, &b2, &a1, &a2);
  EXPECT_EQ(a1, d->bpf_high_a1);
  HqDac_SetExciterSampleRate(d.get(), 0);
  EXPECT_EQ(96000, d->sample_rate);
}

TEST(HqDacExciter, LowCutZeroPassesEverythingThroughTheHighPass) {
  float b0, b1, b2, a1, a2;
  init_hpf_coeff(0.0f, 0.7071f, 44100.0f, &b0, &b1, &b2, &a1, &a2);
  EXPECT_EQ(1.0f, b0);
  EXPECT_EQ(0.0f, b1);
  EXPECT_EQ(0.0f, a2);
  init_lpf_coeff(12000.0f, 0.0f, 44100.0f, &b0, &b1, &b2, &a1, &a2);
  EXPECT_EQ(1.0f, b0);
}

TEST(HqDacExciter, LargeBlockSkipsTheBandPassButIsSaturated) {
  for (int frames : {9000, 8192}) {
    auto [a, b] = twins(1, 44100, 24);
    for (HqDac* d : {a.get(), b.get()}) HqDac_SetUpsampleRatio(d, 1);
    HqDac_SetExciterBPFEnable(a.get(), 1);
    std::vector<float> x = sine(frames, 1, 44100, 50, 0.6), y = x, dry = x;
    Exciter_DAC(a.get(), x.data(), frames);
    Exciter_DAC(b.get(), y.data(), frames);
    EXPECT_EQ(1, a->exciter_bpf_enabled);
    if (frames > 8192) {
      EXPECT_EQ(y, x);  // saturated whole, as without the band-pass
    } else {
      EXPECT_NE(y, x);
    }
    EXPECT_NE(dry, x);
  }
}

// Dry, reference and saturated band must leave the resamplers aligned: the
// frequency response with oversampling then matches the one without it,
// with no comb ripple, and out-of-band tones pass at unity gain.
TEST(HqDacExciter, BandPassWithOversamplingIsAligned) {
  const int rate = 44100, frames = 2048, blocks = 16;
  const double freqs[] = {150, 700, 1500, 3000, 5000, 7000, 11000, 16000};
  double worst = 0;
  for (double f : freqs) {
    double gain_db[5] = {};
    for (int r : {1, 2, 4}) {
      DacPtr d = make_dac(1, rate);
      HqDac_SetUpsampleRatio(d.get(), r);
      HqDac_SetExciterBPFEnable(d.get(), 1);
      HqDac_SetExciterBPFLowCut(d.get(), 1000.0f);
      HqDac_SetExciterBPFHighCut(d.get(), 8000.0f);
      std::vector<float> out;
      for (int b = 0; b < blocks; b++) {
        std::vector<float> x = sine(frames, 1, rate, f, 0.05, 0.0, (long)b * frames);
        Exciter_DAC(d.get(), x.data(), frames);
        out.insert(out.end(), x.begin(), x.end());
      }
      const std::vector<double> tail = channel(out, 1, 0, out.size() - 16384, 16384);
      gain_db[r] = 20 * std::log10(tone_amplitude(tail, rate, f) / 0.05);
    }
    std::printf("exciter band 1-8 kHz, %5.0f Hz: gain 1x %+.3f dB, 2x %+.3f dB, 4x %+.3f dB\n", f, gain_db[1],
                gain_db[2], gain_db[4]);
    for (int r : {2, 4}) worst = std::max(worst, std::fabs(gain_db[r] - gain_db[1]));
    for (int r : {1, 2, 4}) {
      EXPECT_GT(gain_db[r], -0.15) << f << " x" << r;  // never a cancellation notch
      EXPECT_LT(gain_db[r], 0.6) << f << " x" << r;   // at most the added 5 % in band
    }
    if (f < 300 || f > 15000) {
      for (int r : {1, 2, 4}) EXPECT_NEAR(0.0, gain_db[r], 0.1) << f << " x" << r;
    }
  }
  std::printf("largest deviation of 2x / 4x from 1x: %.3f dB\n", worst);
  EXPECT_LT(worst, 0.05);
}

TEST(HqDacExciter, DcBlockerRemovesAnOffset) {
  DacPtr d = make_dac(1, 44100);
  HqDac_SetUpsampleRatio(d.get(), 1);
  std::vector<float> x(44100, 0.2f);
  Exciter_DAC(d.get(), x.data(), 44100);
  EXPECT_NEAR(0.999288f, d->dc_alpha, 1e-6);
  EXPECT_LT(std::fabs(x.back()), 0.01f);
  EXPECT_GT(x.front(), 0.2f);
}
