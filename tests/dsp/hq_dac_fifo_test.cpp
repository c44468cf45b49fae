// Oversampled paths (mode 1 and the exciter) over long streams of random
// block sizes: libsoxr returns a varying number of frames per call, so each
// resampler stage must hand back exactly the frames of every block, never a
// run of zeros after the start, with one constant delay.
// Mono engines only: every block stays on the calling thread; the stereo
// case is in the Thread suite at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>

#include "dsp/poly_sinc_xtr_mp.h"
#include "tests/dsp/hq_dac_test_support.h"

using namespace hqt;

namespace {

constexpr int kRate = 44100;
constexpr double kAmp = 0.5;
// 1 kHz at 44.1 kHz repeats every 441 frames: the tone comes from a table.
constexpr int kPeriod = 441;
constexpr int kCycles = 10;
// Far beyond any start-up delay: the stream checks begin here.
constexpr long kSettle = 16384;

const std::vector<double>& tone_table(double phase) {
  static std::vector<double> t[2];
  const int k = phase == 0.0 ? 0 : 1;
  if (t[k].empty())
    for (int i = 0; i < kPeriod; i++) t[k].push_back(std::sin(2 * kPi * kCycles * i / kPeriod + phase));
  return t[k];
}

struct StreamReport {
  long frames = 0;
  int zero_runs = 0;          // runs of >= 2 near-zero samples after kSettle
  long zero_samples = 0;      // samples in those runs
  long last_run_at = -1;      // frame where the last run started
  double worst_residual = 0;  // largest per-4096 RMS deviation from one sine fit, relative to kAmp
  double amp = 0;
};

using BlockFn = std::function<void(float*, int)>;

// Feeds `blocks` blocks of random size lo..hi through `process`; channel c
// of `ch` carries the tone shifted by c * 1.3 rad. Returns each channel.
std::vector<std::vector<float>> run_stream(const BlockFn& process, int ch, int blocks, int lo, int hi,
                                           unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(lo, hi);
  std::vector<std::vector<float>> out(ch);
  for (auto& o : out) o.reserve((size_t)blocks * (lo + hi) / 2 + hi);
  long pos = 0;
  std::vector<float> x;
  for (int b = 0; b < blocks; b++) {
    const int n = size(rng);
    x.resize((size_t)n * ch);
    for (int c = 0; c < ch; c++) {
      const std::vector<double>& t = tone_table(c * 1.3);
      for (int i = 0; i < n; i++) x[(size_t)i * ch + c] = (float)(kAmp * t[(pos + i) % kPeriod]);
    }
    process(x.data(), n);
    for (int i = 0; i < n; i++)
      for (int c = 0; c < ch; c++) out[c].push_back(x[(size_t)i * ch + c]);
    pos += n;
  }
  return out;
}

StreamReport analyse(const std::vector<float>& out) {
  StreamReport rep;
  const long n = (long)out.size();
  rep.frames = n;
  // A clean 1 kHz tone of 0.5 at 44.1 kHz moves by >= 0.07 per sample
  // through its zero crossing: two neighbours below 0.01 can only be a gap.
  for (long i = kSettle; i < n; i++) {
    if (std::fabs(out[i]) >= 0.01f) continue;
    long j = i;
    while (j < n && std::fabs(out[j]) < 0.01f) j++;
    if (j - i >= 2) {
      rep.zero_runs++;
      rep.zero_samples += j - i;
      rep.last_run_at = i;
    }
    i = j;
  }
  // One least-squares sine fit over a second after settling, then every
  // 4096-frame window must follow it: a gap or a lost frame shifts the
  // phase of everything after it.
  const std::vector<double>& s = tone_table(0.0);
  std::vector<double> c(kPeriod);
  for (int i = 0; i < kPeriod; i++) c[i] = std::cos(2 * kPi * kCycles * i / kPeriod);
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (long i = kSettle; i < kSettle + kRate && i < n; i++) {
    const double si = s[i % kPeriod], ci = c[i % kPeriod];
    ss += si * si, cc += ci * ci, sc += si * ci, xs += out[i] * si, xc += out[i] * ci;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  rep.amp = std::sqrt(a * a + b * b);
  for (long s0 = kSettle; s0 + 4096 <= n; s0 += 4096) {
    double e = 0;
    for (long i = s0; i < s0 + 4096; i++) {
      const double r = out[i] - (a * s[i % kPeriod] + b * c[i % kPeriod]);
      e += r * r;
    }
    rep.worst_residual = std::max(rep.worst_residual, std::sqrt(e / 4096) / kAmp);
  }
  return rep;
}

void print_report(const char* what, const StreamReport& r) {
  std::printf("%s: %.0f s, amplitude %.5f, zero runs %d (%ld samples, last at %.1f s), worst residual %.1f dB\n",
              what, (double)r.frames / kRate, r.amp, r.zero_runs, r.zero_samples,
              r.last_run_at < 0 ? 0.0 : (double)r.last_run_at / kRate, 20 * std::log10(r.worst_residual + 1e-300));
}

void expect_continuous(const char* what, const StreamReport& r, double max_residual) {
  print_report(what, r);
  EXPECT_EQ(0, r.zero_runs) << what;
  EXPECT_LT(r.worst_residual, max_residual) << what;  // one delay, no phase jump
}

// `cheap`: the fixed 5-tap shaper without the adaptive detectors, so long
// streams spend their time in the resamplers under test.
DacPtr engine(int mode, int tier, int ratio, int ch = 1, bool cheap = true) {
  DacPtr d = make_dac(ch, kRate, 24, 24);
  HqDac_SetProcMode(d.get(), mode);
  if (cheap) {
    HqDac_SetDitherType(d.get(), 3);
    AdaptiveNsConfig ns = {-18.0f, 1.0f, 8.0f, 5, 0};
    HqDac_SetAdaptiveNSConfig(d.get(), &ns);
  }
  HqDac_SetUpsampleRatio(d.get(), ratio);
  HqDac_SetFilterPreset(d.get(), tier);
  // The setter stops at tier 2; the libsoxr high-quality tier is reachable
  // through the record (the resamplers are built at the first block).
  d->filter_preset = tier;
  return d;
}

BlockFn process_with(HqDac* d) {
  return [d](float* x, int n) { HqDac_Process(d, x, n); };
}

// Only the two resampler stages, straight through (no requantizer): cheap
// enough for thousands of blocks.
BlockFn stages_of(HqDac* d, int r) {
  return [d, r](float* x, int n) {
    ASSERT_TRUE(ensure_poly_resampler(d, r, kRate));
    ASSERT_EQ(n * r, hq_upsample_exact(d, x, n, r));
    hq_downsample_into(d, d->os_buffer, n * r, r, x, n);
  };
}

struct Case {
  int tier, ratio;
};

const char* tier_name(int tier) {
  static const char* names[] = {"soxr-vhq", "soxr-vhq-minphase", "cfx", "soxr-hq"};
  return names[tier];
}

// Impulse at `at` in silence through `process` (blocks of `block` frames):
// returns the frame of the largest output.
long impulse_peak(const BlockFn& process, long at, long frames, int block) {
  std::vector<float> x;
  long best = -1;
  float peak = 0;
  for (long pos = 0; pos < frames; pos += block) {
    x.assign((size_t)block, 0.0f);
    if (at >= pos && at < pos + block) x[(size_t)(at - pos)] = 0.5f;
    process(x.data(), block);
    for (int i = 0; i < block; i++)
      if (std::fabs(x[(size_t)i]) > peak) peak = std::fabs(x[(size_t)i]), best = pos + i;
  }
  return best;
}

void expect_whole_stages(const Case& c, int blocks) {
  DacPtr d = engine(1, c.tier, c.ratio);
  const float* up_buf = d->up_fifo.buf;
  const float* down_buf = d->down_fifo.buf;
  const float* os = d->os_buffer;
  ASSERT_NE(nullptr, up_buf);  // allocated by the configuration
  ASSERT_NE(nullptr, down_buf);
  const StreamReport r = analyse(run_stream(stages_of(d.get(), c.ratio), 1, blocks, 512, 4096, 11u + c.ratio)[0]);
  char what[96];
  std::snprintf(what, sizeof what, "stages %s %dx (up primed %d, down primed %d)", tier_name(c.tier), c.ratio,
                d->up_fifo.latency, d->down_fifo.latency);
  expect_continuous(what, r, 1e-6);
  EXPECT_NEAR(kAmp, r.amp, 0.002) << what;
  EXPECT_EQ(0, d->up_fifo.underruns) << what;
  EXPECT_EQ(0, d->down_fifo.underruns) << what;
  EXPECT_EQ(0, d->up_fifo.overflows) << what;
  EXPECT_EQ(0, d->down_fifo.overflows) << what;
  // Nothing was allocated on the way.
  EXPECT_EQ(up_buf, d->up_fifo.buf) << what;
  EXPECT_EQ(down_buf, d->down_fifo.buf) << what;
  EXPECT_EQ(os, d->os_buffer) << what;
}

}  // namespace

// libsoxr's frames per call wander with its internal blocks, and its pending
// delay reaches new maxima thousands of blocks into a stream.
TEST(HqDacFifo, StagesDeliverWholeBlocksOverLongStreams) {
  for (int ratio : {2, 3, 4}) expect_whole_stages({0, ratio}, 3000);
}

// The closed-form tier is exact by construction (and costly per frame); it
// runs through the shorter mode 1 streams below.
TEST(HqDacFifo, StagesOfTheOtherTiersDeliverWholeBlocks) {
  for (const Case& c : {Case{1, 2}, Case{1, 4}, Case{3, 2}, Case{3, 4}}) expect_whole_stages(c, 1200);
}

TEST(HqDacFifo, ModeOneIsAContinuousSineOnEveryTier) {
  for (int tier : {0, 1, 2, 3}) {
    for (int ratio : {2, 4}) {
      DacPtr d = engine(1, tier, ratio);
      const StreamReport r =
          analyse(run_stream(process_with(d.get()), 1, 200, 512, 4096, 3u + tier * 10 + ratio)[0]);
      char what[64];
      std::snprintf(what, sizeof what, "mode 1 %s %dx", tier_name(tier), ratio);
      expect_continuous(what, r, 1e-5);
      EXPECT_NEAR(kAmp, r.amp, 0.001) << what;
      EXPECT_EQ(ratio * kRate, d->ns_last_rate) << what;
    }
  }
}

// The exciter's harmonics stay in the residual of a fundamental-only fit
// (about -40 dB); a gap or a phase jump would put it near 0 dB.
TEST(HqDacFifo, ExciterIsAContinuousSine) {
  for (const Case& c : {Case{0, 2}, Case{0, 4}, Case{2, 2}}) {
    for (int bpf : {0, 1}) {
      DacPtr d = engine(2, c.tier, c.ratio);
      if (bpf) HqDac_SetExciterBPFEnable(d.get(), 1);
      const StreamReport r =
          analyse(run_stream(process_with(d.get()), 1, 150, 512, 4096, 5u + c.tier + c.ratio + bpf)[0]);
      char what[64];
      std::snprintf(what, sizeof what, "exciter %s %dx band-pass %s", tier_name(c.tier), c.ratio,
                    bpf ? "on" : "off");
      expect_continuous(what, r, 0.05);
      EXPECT_EQ(0, d->up_fifo.underruns + d->down_fifo.underruns) << what;
    }
  }
}

// Small callback-sized blocks, and blocks so large that the 4x down-sampler
// input exceeds what the closed-form engine takes in one call.
TEST(HqDacFifo, SmallAndLargestBlocks) {
  {
    DacPtr d = engine(1, 0, 2);
    const StreamReport r = analyse(run_stream(stages_of(d.get(), 2), 1, 6000, 1, 300, 17u)[0]);
    expect_continuous("stages soxr-vhq 2x, blocks of 1..300", r, 1e-6);
  }
  for (int tier : {2, 0}) {
    DacPtr d = engine(1, tier, 4);
    char what[64];
    std::snprintf(what, sizeof what, "mode 1 %s 4x, blocks of 20000..25600", tier_name(tier));
    const StreamReport r = analyse(run_stream(process_with(d.get()), 1, 12, 20000, 25600, 19u)[0]);
    expect_continuous(what, r, 1e-5);
    EXPECT_EQ(4 * kRate, d->ns_last_rate) << what;
  }
}

// The delay is what the getter says, the stream starts with silence, and
// Reset or a new ratio starts it again with the same rule.
TEST(HqDacFifo, LatencyIsConstantReportedAndRestarted) {
  EXPECT_EQ(0, HqDac_GetLatencyFrames(nullptr));
  for (int tier : {0, 1, 2, 3}) {
    for (int ratio : {2, 4}) {
      DacPtr d = engine(1, tier, ratio);
      EXPECT_EQ(0, HqDac_GetLatencyFrames(d.get()));  // nothing oversampled yet
      const BlockFn stages = stages_of(d.get(), ratio);
      // The start is silent up to the delay, then the tone is whole.
      std::vector<float> x = sine(8192, 1, kRate, 1000, kAmp);
      stages(x.data(), 8192);
      const int lat = HqDac_GetLatencyFrames(d.get());
      const int primed = d->up_fifo.latency / ratio + d->down_fifo.latency;
      float early = 0;
      for (int i = 0; i < lat - 64; i++) early = std::max(early, std::fabs(x[(size_t)i]));
      EXPECT_LT(early, 1e-3) << tier << " x" << ratio;
      HqDac_Reset(d.get());
      const long peak1 = impulse_peak(stages, 30000, 65536, 1000);
      HqDac_Reset(d.get());
      const long peak2 = impulse_peak(stages, 30000, 65536, 3001);
      std::printf("%s %dx: delay %d frames (%.1f ms), primed with %d, impulse at +%ld, after reset +%ld\n",
                  tier_name(tier), ratio, lat, 1000.0 * lat / kRate, primed, peak1 - 30000, peak2 - 30000);
      EXPECT_EQ(peak1, peak2) << tier << " x" << ratio;
      // Linear phase puts the peak on the delay; minimum phase has no single
      // delay, its peak lands close to it.
      EXPECT_NEAR(lat, peak1 - 30000, tier == 1 ? 16 : 0) << tier << " x" << ratio;
      EXPECT_GT(lat, 0);
      EXPECT_LT(lat, 2600) << tier << " x" << ratio;  // under 60 ms at 44.1 kHz
    }
  }
  // A new ratio rebuilds the resamplers and measures again.
  DacPtr d = engine(1, 2, 2);
  std::vector<float> x(4096, 0.0f);
  HqDac_Process(d.get(), x.data(), 4096);
  // Closed form: each stage delays by its filter's half length (128 input
  // frames up, 256 output frames down), at any ratio.
  EXPECT_EQ(128 + 256, HqDac_GetLatencyFrames(d.get()));
  EXPECT_EQ(2 * 256, d->up_fifo.latency);  // primed with its taps
  HqDac_SetUpsampleRatio(d.get(), 4);
  HqDac_Process(d.get(), x.data(), 4096);
  EXPECT_EQ(128 + 256, HqDac_GetLatencyFrames(d.get()));
  EXPECT_EQ(4 * 256, d->up_fifo.latency);
  // Without oversampling there is no delay to report: a rate that is not
  // oversampled, the VX 8x path, or resamplers dropped by a tier change.
  HqDac_SetSourceFormat(d.get(), 96000, 24, 24);
  HqDac_Process(d.get(), x.data(), 4096);
  EXPECT_EQ(0, HqDac_GetLatencyFrames(d.get()));
  HqDac_SetSourceFormat(d.get(), kRate, 24, 24);
  HqDac_Process(d.get(), x.data(), 4096);
  EXPECT_EQ(128 + 256, HqDac_GetLatencyFrames(d.get()));
  HqDac_SetVX8xMode(d.get(), 1, 8);
  EXPECT_EQ(0, HqDac_GetLatencyFrames(d.get()));
  HqDac_SetVX8xMode(d.get(), 0, 8);
  HqDac_SetFilterPreset(d.get(), 0);
  EXPECT_EQ(0, HqDac_GetLatencyFrames(d.get()));
}

// The VX 8x output takes whatever the up-sampler returns; running it between
// mode 1 blocks must not leave stale frames in the mode 1 stage.
TEST(HqDacFifo, VxEightTimesBetweenModeOneBlocksRestartsTheStage) {
  DacPtr d = engine(1, 0, 2);
  std::vector<float> x = sine(4096, 1, kRate, 1000, kAmp);
  HqDac_Process(d.get(), x.data(), 4096);
  HqDac_SetVX8xMode(d.get(), 1, 2);  // same ratio: the same up-sampler
  x = sine(4096, 1, kRate, 1000, kAmp);
  HqDac_Process(d.get(), x.data(), 4096);
  EXPECT_GT(d->vx_out_frames, 0);
  EXPECT_EQ(0, d->up_fifo.primed);
  HqDac_SetVX8xMode(d.get(), 0, 2);
  const StreamReport r = analyse(run_stream(process_with(d.get()), 1, 60, 512, 4096, 23u)[0]);
  expect_continuous("mode 1 after VX 8x", r, 1e-5);
}

// Two channels through the interleaved rings, with the engine's default
// requantizer (two workers above 512 frames).
TEST(HqDacFifoThreaded, StereoModeOneKeepsBothChannelsWhole) {
  DacPtr d = engine(1, 0, 2, 2, false);
  const std::vector<std::vector<float>> out = run_stream(process_with(d.get()), 2, 50, 512, 4096, 29u);
  // The right channel carries the tone 1.3 rad later; each has its own fit.
  const StreamReport left = analyse(out[0]), right = analyse(out[1]);
  expect_continuous("stereo soxr-vhq 2x, left", left, 1e-5);
  expect_continuous("stereo soxr-vhq 2x, right", right, 1e-5);
  EXPECT_NEAR(kAmp, left.amp, 0.001);
  EXPECT_NEAR(kAmp, right.amp, 0.001);
  EXPECT_EQ(2, d->ns_last_split);  // the two-worker requantizer ran
}
