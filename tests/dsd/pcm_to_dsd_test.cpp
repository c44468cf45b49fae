// PCM-to-DSD converter: configuration rules, filter tables, block limits,
// tone gain at every DSD rate of the 44.1 kHz family, block-split and reset
// reproducibility, dither, and the two-worker mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dsd/pcm_to_dsd.h"
#include "dsd/pcm_to_dsd_internal.h"
#include "dsd_test_util.h"

namespace {

// Baseline the tests start from: stereo, one thread, 24-bit source, dither off. A test overrides
// single fields before calling Create, so a new field needs a neutral value here.
PcmToDsdConfig make_cfg(int mult, int src_rate, int channels = 2) {
  PcmToDsdConfig c{};
  c.dsd_rate = mult;
  c.channels = channels;
  c.src_rate = src_rate;
  c.filter_type = PCM2DSD_FILTER_POLY_SINC_EXT3;
  c.phase_type = PCM2DSD_PHASE_MINIMUM;
  c.use_avx2 = 1;
  c.num_threads = 1;
  c.mod_type = 0;
  c.src_bit_depth = 24;
  c.enable_tpdf_dither = 0;
  return c;
}

// unique_ptr skips the deleter when it holds null, so a P2dPtr can take the result of a Create
// that is expected to fail.
struct P2dDeleter {
  void operator()(PcmToDsd* p) const { PcmToDsd_Destroy(p); }
};
using P2dPtr = std::unique_ptr<PcmToDsd, P2dDeleter>;

// Channel c is shifted by 0.7 * c radians, so the two channels of a stereo tone carry different
// samples and a bit comparison would notice them being swapped.
std::vector<float> pcm_tone(int rate, int channels, int frames, double amp, double f0 = 1000.0) {
  std::vector<float> v((size_t)frames * channels);
  for (int n = 0; n < frames; n++)
    for (int c = 0; c < channels; c++)
      v[(size_t)n * channels + c] = (float)(amp * std::sin(2 * dsdtest::kPi * f0 * n / rate + 0.7 * c));
  return v;
}

// Runs the whole input through Process in blocks of the given sizes (cycled).
std::vector<float> run_blocks(PcmToDsd* p, const std::vector<float>& in, int channels, const std::vector<int>& sizes) {
  // Sizes must be positive: Process refuses 0 frames, and with nothing but zeros in the list
  // `done` would never advance and the loop would not end.
  const int frames = (int)(in.size() / channels);
  const int mult = PcmToDsd_GetMultiplier(p);
  // Each input frame yields `mult` output frames of `channels` values. At x64 stereo, once 512
  // frames are done, the next block reads from in + 1024 and writes to out + 65536.
  std::vector<float> out((size_t)frames * mult * channels);
  int done = 0;
  for (size_t k = 0; done < frames; k++) {
    int n = sizes[k % sizes.size()];
    // The last block is cut to what is left, so the input length need not be a multiple of the
    // sizes: 4410 frames in blocks of 512 end with one of 314.
    if (n > frames - done) n = frames - done;
    int got = 0;
    // These are EXPECT and not ASSERT because a fatal assertion can't be used in a function that
    // returns a value; after a failure the loop carries on.
    EXPECT_EQ(PcmToDsd_Process(p, in.data() + (size_t)done * channels, n, out.data() + (size_t)done * mult * channels,
                               &got),
              0);
    EXPECT_EQ(got, n * mult);
    done += n;
  }
  return out;
}

}  // namespace

TEST(PcmToDsd, CreateValidatesConfig) {
  // The accepted rows sit on the limits (x8 and x256, 8000 and 384000 Hz, one and two channels)
  // and the refused ones just outside them. The multipliers 12 and 24 lie inside the range but are
  // not powers of two.
  struct Case {
    int mult, rate, ch;
    bool ok;
  } cases[] = {{8, 44100, 2, true},   {256, 44100, 2, true}, {64, 8000, 1, true},  {64, 384000, 2, true},
               {4, 44100, 2, false},  {12, 44100, 2, false}, {24, 44100, 2, false}, {512, 44100, 2, false},
               {64, 7999, 2, false},  {64, 384001, 2, false}, {64, 44100, 0, false}, {64, 44100, 3, false}};
  for (const Case& c : cases) {
    PcmToDsdConfig cfg = make_cfg(c.mult, c.rate, c.ch);
    P2dPtr p(PcmToDsd_Create(&cfg));
    EXPECT_EQ(p != nullptr, c.ok) << c.mult << " " << c.rate << " " << c.ch;
  }
  // A null config or handle has to give a neutral answer. Destroy and Reset return nothing, so for
  // them the check is that the calls come back.
  EXPECT_EQ(PcmToDsd_Create(nullptr), nullptr);
  EXPECT_EQ(PcmToDsd_GetMultiplier(nullptr), 0);
  EXPECT_EQ(PcmToDsd_GetBitclock(nullptr), 0);
  EXPECT_EQ(PcmToDsd_GetConfig(nullptr), nullptr);
  EXPECT_EQ(PcmToDsd_GetLatencyMs(nullptr), 0.0f);
  EXPECT_EQ(PcmToDsd_AVX2Available(), 1);
  PcmToDsd_Destroy(nullptr);
  PcmToDsd_Reset(nullptr);
}

TEST(PcmToDsd, StagePlanModulatorAndDither) {
  // Taps of each doubling stage, first stage first. The half-band stages supply mult / 4 and a
  // final x4 filter the rest: x64 uses the first four entries (2^4 * 4), x256 all six (2^6 * 4).
  const int taps[6] = {255, 127, 63, 63, 31, 31};
  for (int mult : {8, 16, 32, 64, 128, 256}) {
    PcmToDsdConfig cfg = make_cfg(mult, 44100);
    P2dPtr p(PcmToDsd_Create(&cfg));
    ASSERT_TRUE(p);
    const int stages = dsd_mult_to_hb_stages(mult);
    EXPECT_EQ(p->num_hb_stages, stages);
    // The rate between the doubling stages and the x4 filter. For 44100 Hz at x64 it is 2822400 /
    // 4 = 705600, which is 44100 * 16.
    EXPECT_EQ(p->intermediate_rate, p->target_bitclock / 4);
    for (int s = 0; s < stages; s++) EXPECT_EQ(p->hb[s].taps, taps[s]);
  }
  // Of these modulator types 2 alone selects CIFF9; 0, 1 and 3 all give CIFF7. The modulator runs
  // at multiplier 1 because its input already arrives at the bit clock.
  for (int mt : {0, 1, 2, 3}) {
    PcmToDsdConfig cfg = make_cfg(64, 44100);
    cfg.mod_type = mt;
    P2dPtr p(PcmToDsd_Create(&cfg));
    EXPECT_EQ(Sdm_GetModType(p->sdm), mt == 2 ? SDM_TYPE_CIFF9 : SDM_TYPE_CIFF7);
    EXPECT_EQ(Sdm_GetMultiplier(p->sdm), 1);
  }
  // The scale is 2^-16 when dither is on and the depth is 1 or 16, and zero for depth 0, depth 24
  // or dither off. Being a power of two it is exact in float, so EXPECT_EQ is usable.
  struct D {
    int on, depth;
    float scale;
  } ds[] = {{1, 0, 0.0f}, {1, 24, 0.0f}, {1, 16, 1.52587890625e-05f}, {1, 1, 1.52587890625e-05f}, {0, 16, 0.0f}};
  for (const D& d : ds) {
    PcmToDsdConfig cfg = make_cfg(64, 44100);
    cfg.enable_tpdf_dither = d.on;
    cfg.src_bit_depth = d.depth;
    P2dPtr p(PcmToDsd_Create(&cfg));
    EXPECT_EQ(p->dither_scale, d.scale) << d.on << " " << d.depth;
  }
  // The multiplier applies to the source rate, not to 44100: 88200 * 32 = 2822400, the same bit
  // clock as 44100 * 64.
  PcmToDsdConfig cfg = make_cfg(32, 88200);
  P2dPtr p(PcmToDsd_Create(&cfg));
  EXPECT_EQ(PcmToDsd_GetMultiplier(p.get()), 32);
  EXPECT_EQ(PcmToDsd_GetBitclock(p.get()), 2822400);
  cfg.dsd_rate = 7;  // the converter keeps its own copy
  EXPECT_EQ(PcmToDsd_GetConfig(p.get())->dsd_rate, 32);
  cfg = make_cfg(64, 88200);
  P2dPtr q(PcmToDsd_Create(&cfg));
  EXPECT_EQ(PcmToDsd_GetBitclock(q.get()), 5644800);
}

TEST(PcmToDsd, HalfBandTables) {
  // x256 is the one multiplier that builds all six stages, so the loop and the look at hb[4] below
  // cover real tables.
  PcmToDsdConfig cfg = make_cfg(256, 44100);
  P2dPtr p(PcmToDsd_Create(&cfg));
  for (int s = 0; s < p->num_hb_stages; s++) {
    const HalfBandStage& st = p->hb[s];
    // The table stores the centre tap and one side, so each coefficient counts twice. The sum is 2
    // rather than 1 because a doubling stage must make up for the level lost by inserting a zero
    // between samples.
    double sum = st.h0;
    for (int j = 0; j < st.half_count; j++) sum += 2.0 * st.coeff[j];
    EXPECT_NEAR(sum, 2.0, 2e-6) << "stage " << s;
  }
  // With 255 taps the centre is tap 127 and the nonzero taps lie at odd distances 1 to 127 from
  // it, 64 a side. With 31 taps the centre is 15, which gives 8 a side and a delay of 7.
  EXPECT_EQ(p->hb[0].half_count, 64);
  EXPECT_EQ(p->hb[0].group_delay, 63);
  // These lie close to the ideal half-band response 2 * sin(pi * n / 2) / (pi * n): 1 at the
  // centre, then 0.6366, -0.2122 and 0.1273 at distances 1, 3 and 5, slightly reduced by the
  // finite length.
  EXPECT_NEAR(p->hb[0].h0, 1.0, 1e-4);
  EXPECT_NEAR(p->hb[0].coeff[0], 0.6365, 1e-4);
  EXPECT_NEAR(p->hb[0].coeff[1], -0.2118, 1e-4);
  EXPECT_NEAR(p->hb[0].coeff[2], 0.1266, 1e-4);
  EXPECT_EQ(p->hb[4].taps, 31);
  EXPECT_EQ(p->hb[4].half_count, 8);
  EXPECT_EQ(p->hb[4].group_delay, 7);

  // A unit impulse yields the full filter's taps in time order, h0 on the
  // odd output of input group_delay.
  HalfBandStage& st = p->hb[0];
  std::vector<float> resp;
  // Each step returns two outputs, so 128 inputs give 256 values, enough for all 255 taps.
  for (int t = 0; t < 128; t++) {
    float o[2];
    p2d_hb_step(&st, 0, t == 0 ? 1.0f : 0.0f, o);
    resp.push_back(o[0]);
    resp.push_back(o[1]);
  }
  const int centre = 2 * st.group_delay + 1;  // = (taps - 1) / 2
  EXPECT_EQ(centre, 127);
  EXPECT_FLOAT_EQ(resp[centre], st.h0);
  // coeff[j] appears at distance 2j + 1 on both sides of the centre: j = 0 at outputs 126 and 128,
  // j = 63 at outputs 0 and 254.
  for (int j = 0; j < st.half_count; j++) {
    EXPECT_FLOAT_EQ(resp[centre + 2 * j + 1], st.coeff[j]);
    EXPECT_FLOAT_EQ(resp[centre - 2 * j - 1], st.coeff[j]);
  }
  // Taps at even distances from the centre must be exactly zero, not just small; this is what lets
  // the table leave them out.
  for (int d = 2; d <= 126; d += 2) EXPECT_EQ(resp[centre + d], 0.0f);
}

TEST(PcmToDsd, Ext3Tables) {
  for (int phase : {PCM2DSD_PHASE_MINIMUM, PCM2DSD_PHASE_LINEAR}) {
    PcmToDsdConfig cfg = make_cfg(64, 44100);
    cfg.phase_type = phase;
    P2dPtr p(PcmToDsd_Create(&cfg));
    Ext3Filter& f = p->ext3;
    double sum = 0;
    int argmax = 0;
    for (int n = 0; n < 1025; n++) {
      sum += f.coeff[n];
      if (f.coeff[n] > f.coeff[argmax]) argmax = n;
    }
    // The taps sum to 4, the gain that makes up for the three zeros a x4 filter inserts per
    // sample.
    EXPECT_NEAR(sum, 4.0, 1e-4);
    // The 1025 taps are dealt out to four branches, one per output phase. Branch 0 takes taps 0,
    // 4, ... 1024 and so has one more than the others: 257 + 3 * 256 = 1025.
    EXPECT_EQ(f.p0_len, 257);
    EXPECT_EQ(f.p1_len, 256);
    EXPECT_EQ(f.p2_len, 256);
    EXPECT_EQ(f.p3_len, 256);
    // Linear phase is symmetric about tap 512. Minimum phase gathers its energy at the start and
    // peaks at tap 7, so an argmax check tells the two tables apart.
    if (phase == PCM2DSD_PHASE_LINEAR) {
      EXPECT_EQ(argmax, 512);
      EXPECT_NEAR(f.coeff[512], 1.812, 1e-3);
      for (int n = 0; n < 512; n++) EXPECT_NEAR(f.coeff[n], f.coeff[1024 - n], 1e-6);
    } else {
      EXPECT_EQ(argmax, 7);
    }
    // A unit impulse gives coeff[0..1024] on bit-clock outputs 0..1024.
    std::vector<float> resp;
    // The 257 steps match the longest branch and give 1028 outputs; the last three lie beyond the
    // table and are not compared.
    for (int t = 0; t < 257; t++) {
      float o[4];
      p2d_ext3_step(&f, 1, t == 0 ? 1.0f : 0.0f, o);
      resp.insert(resp.end(), o, o + 4);
    }
    for (int n = 0; n < 1025; n++) ASSERT_FLOAT_EQ(resp[n], f.coeff[n]) << n;
  }
}

TEST(PcmToDsd, LatencyEstimates) {
  // Going from x64 to x256 adds only 0.016 ms, as the extra stages run at high rates. The 352800
  // Hz row has a single doubling stage, already at a high rate, and is about ten times shorter.
  struct L {
    int mult, rate, phase;
    float ms;
  } ls[] = {{64, 44100, 0, 3.879f}, {256, 44100, 0, 3.895f}, {8, 352800, 0, 0.381f}, {64, 44100, 1, 4.583f}};
  for (const L& l : ls) {
    PcmToDsdConfig cfg = make_cfg(l.mult, l.rate);
    cfg.phase_type = l.phase;
    P2dPtr p(PcmToDsd_Create(&cfg));
    EXPECT_NEAR(PcmToDsd_GetLatencyMs(p.get()), l.ms, 1e-3) << l.mult << " " << l.rate;
  }
}

TEST(PcmToDsd, BlockLimitLeavesStateAlone) {
  PcmToDsdConfig cfg = make_cfg(256, 44100);
  // Depth 16 with dither on gives a nonzero dither scale, without which the generator checks below
  // would show nothing.
  cfg.src_bit_depth = 16;
  cfg.enable_tpdf_dither = 1;
  P2dPtr p(PcmToDsd_Create(&cfg));
  ASSERT_EQ(PcmToDsd_MaxBlockFrames(p.get()), 8192);
  std::vector<float> in(2 * 8193, 0.1f), out((size_t)8193 * 256 * 2);
  // A marker value: a refused call must leave the frame count unwritten as well as the dither
  // generators.
  int got = -7;
  EXPECT_EQ(PcmToDsd_Process(p.get(), in.data(), 8193, out.data(), &got), -1);
  EXPECT_EQ(got, -7);
  EXPECT_EQ(p->dither_state_l, 0x12345678u);
  EXPECT_EQ(p->dither_state_r, 0x9ABCDEF0u);
  EXPECT_EQ(PcmToDsd_Process(p.get(), in.data(), 0, out.data(), &got), -1);
  EXPECT_EQ(PcmToDsd_Process(p.get(), nullptr, 1, out.data(), &got), -1);
  EXPECT_EQ(PcmToDsd_Process(p.get(), in.data(), 1, out.data(), nullptr), -1);
  EXPECT_EQ(PcmToDsd_Process(p.get(), in.data(), 8192, out.data(), &got), 0);
  // The count is in frames per channel, 8192 * 256 = 2097152; the stereo buffer holds twice as
  // many values.
  EXPECT_EQ(got, 8192 * 256);
  EXPECT_NE(p->dither_state_l, 0x12345678u);
  // The dithered copy stays strictly within +-2^-16 of the input; the
  // channels draw from separate generators.
  int differ = 0;
  for (int f = 0; f < 8192; f++) {
    // tmp_buf still holds the interleaved dithered input of the last accepted call, 8192 frames.
    const float dl = p->tmp_buf[2 * f] - 0.1f, dr = p->tmp_buf[2 * f + 1] - 0.1f;
    EXPECT_LT(std::fabs(dl), 1.52587890625e-05f);
    EXPECT_LT(std::fabs(dr), 1.52587890625e-05f);
    differ += dl != dr;
  }
  // Two separate generators can give the same rounded value now and then, so a few equal frames
  // out of 8192 are allowed.
  EXPECT_GT(differ, 8000);
  for (int i = 0; i < 2 * got; i++) ASSERT_TRUE(out[i] == 1.0f || out[i] == -1.0f) << i;
  // Upsample and Modulate return a frame count, so they report bad arguments as 0 where Process
  // returns -1.
  EXPECT_EQ(PcmToDsd_Upsample(p.get(), nullptr, 1, out.data()), 0);
  EXPECT_EQ(PcmToDsd_Modulate(p.get(), in.data(), 0, out.data()), 0);
}

// The decoded tone sits at half the PCM level (the modulator halves its input)
// at every rate of the 44.1 kHz family; random block splits give exactly the
// bits of one block.
TEST(PcmToDsd, ToneGainAndBlockSplits) {
  struct R {
    int src, mult;
  } rs[] = {{44100, 64}, {44100, 128}, {44100, 256}, {88200, 64}, {176400, 64}};
  for (const R& r : rs) {
    PcmToDsdConfig cfg = make_cfg(r.mult, r.src);
    cfg.src_bit_depth = 16;
    cfg.enable_tpdf_dither = 1;
    const int frames = r.src / 5;  // 200 ms
    const std::vector<float> in = pcm_tone(r.src, 2, frames, 0.5);
    P2dPtr one(PcmToDsd_Create(&cfg));
    // At x256 the 8820 frames exceed the 8192 limit, so even this run takes two calls, 8192 and
    // 628 frames.
    const std::vector<float> whole = run_blocks(one.get(), in, 2, {PcmToDsd_MaxBlockFrames(one.get())});
    const double fs = (double)r.src * r.mult;
    // Skips the first 20 ms, where the filters and the modulator are still settling. The window
    // then ends at 170 ms, inside the 200 ms of output.
    const size_t skip = (size_t)(0.02 * fs);
    const size_t len = (size_t)(0.15 * fs);  // 150 periods
    for (int c = 0; c < 2; c++) {
      const double a = dsdtest::tone_amplitude(whole.data(), skip, len, 2, c, fs, 1000.0);
      const double gain_db = dsdtest::db(a / 0.5);
      std::printf("[PcmToDsd] %d Hz x%d ch%d: tone gain %.3f dB (stated -6.021)\n", r.src, r.mult, c, gain_db);
      EXPECT_NEAR(gain_db, -6.0206, 0.2);
    }
    std::mt19937 rng(r.mult + r.src);
    std::uniform_int_distribution<int> d(1, 2000);
    std::vector<int> sizes;
    for (int i = 0; i < 64; i++) sizes.push_back(d(rng));
    P2dPtr split(PcmToDsd_Create(&cfg));
    const std::vector<float> parts = run_blocks(split.get(), in, 2, sizes);
    // Fatal, because the memcmp below reads parts.size() values from both buffers.
    ASSERT_EQ(parts.size(), whole.size());
    EXPECT_EQ(std::memcmp(parts.data(), whole.data(), parts.size() * sizeof(float)), 0);
    // After a reset the same input reproduces the same bits, dither included.
    PcmToDsd_Reset(split.get());
    const std::vector<float> again = run_blocks(split.get(), in, 2, {4096});
    EXPECT_EQ(std::memcmp(again.data(), whole.data(), again.size() * sizeof(float)), 0);
  }
}

TEST(PcmToDsd, UpsampleThenModulateEqualsProcess) {
  PcmToDsdConfig cfg = make_cfg(64, 44100, 1);
  const std::vector<float> in = pcm_tone(44100, 1, 2000, 0.4);
  P2dPtr a(PcmToDsd_Create(&cfg)), b(PcmToDsd_Create(&cfg));
  // One call of Process on converter a is the reference; b runs the two halves by hand, so each
  // converter goes through the input once from a fresh state.
  const std::vector<float> ref = run_blocks(a.get(), in, 1, {2000});
  std::vector<float> up(2000 * 64), bits(2000 * 64);
  EXPECT_EQ(PcmToDsd_Upsample(b.get(), in.data(), 2000, up.data()), 2000 * 64);
  // Mono writes one value per output frame.
  EXPECT_EQ(PcmToDsd_Modulate(b.get(), up.data(), 2000 * 64, bits.data()), 2000 * 64);
  EXPECT_EQ(std::memcmp(bits.data(), ref.data(), bits.size() * sizeof(float)), 0);

  // Silence after a reset, dither off: the filter chain gives exact zeros.
  PcmToDsd_Reset(b.get());
  std::vector<float> zeros(1000, 0.0f);
  EXPECT_EQ(PcmToDsd_Upsample(b.get(), zeros.data(), 1000, up.data()), 64000);
  for (int i = 0; i < 64000; i++) ASSERT_EQ(up[i], 0.0f);
}

// Two workers give exactly the single-threaded bits, one pass or several
// per call (the workers run a pass ahead of the modulator); Destroy stops
// and joins them (it returns, and nothing is freed under a running worker).
TEST(PcmToDsdThreaded, TwoWorkersMatchOneThread) {
  struct Case {
    int mult, block;
  } cases[] = {{64, 512}, {256, 1000}};
  // Declared outside the loop on purpose: the Create/Destroy loop and the mono case below reuse
  // what the last case leaves in it, x256 with two threads.
  PcmToDsdConfig cfg{};
  for (const Case& c : cases) {
    cfg = make_cfg(c.mult, 44100);
    const std::vector<float> in = pcm_tone(44100, 2, 4410, 0.5);
    P2dPtr one(PcmToDsd_Create(&cfg));
    const std::vector<float> ref = run_blocks(one.get(), in, 2, {c.block});
    // Changing cfg here does not affect `one`, which works from its own copy.
    cfg.num_threads = 2;
    P2dPtr two(PcmToDsd_Create(&cfg));
    ASSERT_EQ(PcmToDsd_IsThreaded(two.get()), 1);
    const std::vector<float> got = run_blocks(two.get(), in, 2, {c.block});
    EXPECT_EQ(std::memcmp(got.data(), ref.data(), got.size() * sizeof(float)), 0) << "x" << c.mult;
  }
  for (int i = 0; i < 3; i++) {
    PcmToDsd* p = PcmToDsd_Create(&cfg);
    ASSERT_TRUE(p);
    PcmToDsd_Destroy(p);  // workers idle, never fed
  }
  cfg.channels = 1;  // mono stays single-threaded
  P2dPtr mono(PcmToDsd_Create(&cfg));
  EXPECT_EQ(PcmToDsd_IsThreaded(mono.get()), 0);
}
