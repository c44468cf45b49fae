// DSD downsampler: accepted multiples, coefficient tables, frame counts with
// the half-band look-ahead, call splitting, the 0.0-is-zero rule and the tone
// gain of 0.5 through 512->256 and 512->64 (stereo batches run channel 1 on
// a helper thread, so those tests live in the threaded suite).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/cpu_kernels.h"
#include "dsd/dsd_downsampler.h"
#include "dsd/dsd_downsampler_internal.h"
#include "dsd_test_util.h"

namespace {

// Lets DsPtr own what the create calls return, so a test that leaves early on a failed ASSERT
// still destroys its downsampler.
struct DsDeleter {
  void operator()(DsdDownsampler* p) const { DsdDownsampler_Destroy(p); }
};
using DsPtr = std::unique_ptr<DsdDownsampler, DsDeleter>;

// Feeds the whole input through ds in calls whose lengths cycle through sizes, the last one cut to
// what is left, and returns the outputs joined together. Lengths and counts are in frames while
// the buffers are interleaved, hence the factor ch in each offset. Room for frames / 2 + 16 is
// enough because the smallest accepted factor is 2. At least one entry of sizes must be positive,
// or the loop makes no progress.
std::vector<float> run_calls(DsdDownsampler* ds, const std::vector<float>& in, int ch, const std::vector<int>& sizes) {
  const int frames = (int)(in.size() / ch);
  std::vector<float> out((size_t)(frames / 2 + 16) * ch);
  int done = 0, written = 0;
  for (size_t k = 0; done < frames; k++) {
    int n = sizes[k % sizes.size()];
    if (n > frames - done) n = frames - done;
    written += DsdDownsampler_Process(ds, in.data() + (size_t)done * ch, n, out.data() + (size_t)written * ch,
                                      (int)(out.size() / ch) - written);
    done += n;
  }
  out.resize((size_t)written * ch);
  return out;
}

// Compares the 1 kHz amplitude in each output channel with the amplitude measured in the input
// bits, not with the nominal one, so the modulator's own level drops out of the result. A gain of
// 0.5 is 20 * log10(0.5) = -6.0206 dB. At a multiple of 512, 0.12 s is 2709504 frames, so the
// single call has to work through more than ten batches of 262144.
void check_tone(int in_mult, int out_mult, int ch) {
  const double fs_in = in_mult * 44100.0, fs_out = out_mult * 44100.0;
  const size_t frames = (size_t)(fs_in * 0.12);
  const std::vector<float> tone = dsdtest::dsd_tone(in_mult, ch, frames, 0.5);
  const double in_amp = dsdtest::tone_amplitude(tone.data(), (size_t)(0.01 * fs_in), (size_t)(0.1 * fs_in), ch, 0, fs_in, 1000);
  DsPtr ds(DsdDownsampler_CreateEx(in_mult, out_mult, ch, 262144));
  ASSERT_TRUE(ds);
  std::vector<float> out((frames + 1) / DsdDownsampler_Factor(ds.get()) * ch + 16 * ch);
  const int n = DsdDownsampler_Process(ds.get(), tone.data(), (int)frames, out.data(), (int)(out.size() / ch));
  // The amplitude window below starts at 0.005 s and reaches no further than 0.105 s, so 0.11 s of
  // output keeps it inside what was written.
  ASSERT_GT(n, (int)(0.11 * fs_out));
  for (int i = 0; i < n * ch; i++) ASSERT_TRUE(out[i] == 1.0f || out[i] == -1.0f);
  for (int c = 0; c < ch; c++) {
    const double a = dsdtest::tone_amplitude(out.data(), (size_t)(0.005 * fs_out), (size_t)(0.1 * fs_out), ch, c, fs_out, 1000);
    const double g = dsdtest::db(a / in_amp);
    std::printf("[DSD-DS] %d->%d ch%d: gain %.3f dB (stated -6.021)\n", in_mult, out_mult, c, g);
    EXPECT_NEAR(g, -6.0206, 0.5);
  }
}

}  // namespace

TEST(DsdDownsampler, AcceptedPairs) {
  // A factor of 0 marks a combination that must be refused. An out of 0 asks for the default of
  // 256: from 512 that is a factor of 2, while 128 and 64 already lie below it and are refused.
  // The other refusals are equal rates, an input of 2048, an output of 32, three channels and a
  // batch of 1000.
  struct Case {
    int in, out, ch, batch, factor;
  } cases[] = {{512, 0, 2, 262144, 2},   {1024, 64, 2, 262144, 16}, {256, 128, 1, 1024, 2}, {256, 64, 2, 1024, 4},
               {128, 64, 1, 1024, 2},    {512, 64, 1, 1024, 8},     {128, 128, 2, 1024, 0}, {128, 0, 2, 1024, 0},
               {512, 512, 2, 1024, 0},   {2048, 256, 2, 1024, 0},   {512, 256, 3, 1024, 0}, {512, 256, 2, 1000, 0},
               {256, 32, 2, 1024, 0},    {64, 0, 2, 1024, 0}};
  for (const Case& c : cases) {
    DsPtr ds(DsdDownsampler_CreateEx(c.in, c.out, c.ch, c.batch));
    EXPECT_EQ(ds != nullptr, c.factor != 0) << c.in << "->" << c.out;
    if (ds) {
      EXPECT_EQ(DsdDownsampler_Factor(ds.get()), c.factor);
      EXPECT_EQ(DsdDownsampler_InputRate(ds.get()), c.in);
      EXPECT_EQ(DsdDownsampler_OutputRate(ds.get()), c.out ? c.out : 256);
    }
  }
  DsPtr d(DsdDownsampler_Create(1024, 2, 262144));
  EXPECT_EQ(DsdDownsampler_OutputRate(d.get()), 256);
  EXPECT_EQ(DsdDownsampler_Factor(d.get()), 4);
  // A null handle answers with neutral values: a factor of 1, so that dividing by it stays valid,
  // and rates of 0. Processing without a handle, without input or without output room gives 0
  // frames.
  EXPECT_EQ(DsdDownsampler_Factor(nullptr), 1);
  EXPECT_EQ(DsdDownsampler_InputRate(nullptr), 0);
  EXPECT_EQ(DsdDownsampler_OutputRate(nullptr), 0);
  float x[4] = {1, 1, 1, 1}, y[4];
  EXPECT_EQ(DsdDownsampler_Process(nullptr, x, 4, y, 4), 0);
  EXPECT_EQ(DsdDownsampler_Process(d.get(), x, 0, y, 4), 0);
  EXPECT_EQ(DsdDownsampler_Process(d.get(), x, 2, y, 0), 0);
  DsdDownsampler_Reset(nullptr);
  DsdDownsampler_Destroy(nullptr);
}

TEST(DsdDownsampler, CoefficientTables) {
  const double* a = DsdDownsampler_AnfirCoeffs();
  EXPECT_NEAR(a[127], 0.0163346704209, 1e-13);
  EXPECT_NEAR(a[0], 1.8328855196e-7, 1e-17);
  double sum = 0;
  // The table must mirror exactly around its centre tap 127, not just closely, and its sum of 1
  // means a constant input passes at unit gain.
  for (int n = 0; n < 255; n++) {
    EXPECT_EQ(a[n], a[254 - n]);
    sum += a[n];
  }
  EXPECT_NEAR(sum, 1.0, 1e-10);
  const double* h = DsdDownsampler_HalfBandCoeffs();
  EXPECT_DOUBLE_EQ(h[0], 0.3179703585);
  EXPECT_DOUBLE_EQ(h[1], -0.1050871861);
  EXPECT_DOUBLE_EQ(h[2], 0.0619810903);
  EXPECT_DOUBLE_EQ(h[3], -0.0431461358);
  EXPECT_DOUBLE_EQ(h[31], -0.0000046202);
  // The half-band table holds one side only: the centre tap is 0.5 and each of the 32 values
  // counts twice, once on either side.
  double dc = 0.5;
  for (int m = 0; m < 32; m++) dc += 2 * h[m];
  EXPECT_NEAR(dc, 0.99999918, 1e-8);
}

// The front end's forms (the AVX2 ones where the CPU has them) against a
// plain loop, bit for bit: signs of zeros, NaN and tiny values, both
// channel counts, lengths around the forms' passes, both bit offsets a
// batch starts at, and the widening read up to its last even sample only
// (the buffers end there, so a sanitized build catches a read past).
TEST(DsdDownsampler, FrontEndFormsAgree) {
  std::vector<bool> forms = {false};
  if (CpuKernels_Allows(CPU_KERNELS_AVX2)) forms.push_back(true);
  std::mt19937 rng(8);
  // Values on which sign tests tend to differ: both zeros must give a clear bit, the subnormal
  // 1e-40 a set one although it is nearly zero, and NaN a set one.
  const float specials[] = {0.0f, -0.0f, NAN, 1e-40f, -1e-40f, 1.0f, -1.0f};
  for (int ch : {1, 2})
    for (int frames : {0, 1, 7, 8, 9, 63, 64, 65, 130, 1000})
      for (int base : {254, 255}) {
        std::vector<float> src((size_t)frames * ch);
        for (float& v : src) v = rng() % 3 ? specials[rng() % 7] : (float)((int)(rng() % 2001) - 1000) / 1000.0f;
        const size_t bytes = (size_t)(base + frames) / 8 + 9;
        std::vector<std::vector<uint8_t>> want(ch, std::vector<uint8_t>(bytes, 0));
        // Written as "not <= 0" because NaN fails every ordered comparison: this form sets its
        // bit, where "> 0" would leave it clear. Bits fill each byte from the lowest up, so base
        // 254 starts at bit 6 of byte 31 and base 255 at bit 7.
        for (int f = 0; f < frames; f++)
          for (int c = 0; c < ch; c++)
            if (!(src[(size_t)f * ch + c] <= 0.0f)) want[c][(base + f) / 8] |= (uint8_t)(1u << ((base + f) % 8));
        for (bool avx2 : forms) {
          std::vector<std::vector<uint8_t>> got(ch, std::vector<uint8_t>(bytes, 0));
          // With one channel both pointers lead to the same buffer, so the second entry is valid
          // for mono too.
          uint8_t* const bits[2] = {got[0].data(), got[ch - 1].data()};
          DsdDownsampler_PackSigns(src.data(), ch, frames, base, bits, avx2);
          for (int c = 0; c < ch; c++)
            EXPECT_EQ(want[c], got[c]) << "avx2 " << avx2 << " ch " << ch << " frames " << frames << " base " << base;
        }
      }
  for (int n : {1, 2, 3, 4, 5, 6, 9, 100}) {
    // The last even sample for n outputs has index 2n - 2, so 2n - 1 floats are exactly enough; n
    // = 1 leaves a single float.
    std::vector<float> x(2 * n - 1);
    for (float& v : x) v = (float)rng() / 4e9f - 0.5f;
    for (bool avx2 : forms) {
      std::vector<double> out(n + 1, 7.0);
      DsdDownsampler_WidenEven(x.data(), n, out.data(), avx2);
      for (int i = 0; i < n; i++) ASSERT_EQ((double)x[2 * i], out[i]) << "avx2 " << avx2 << " n " << n << " i " << i;
      EXPECT_EQ(7.0, out[n]);
    }
  }
}

TEST(DsdDownsampler, FrameCountsAndLookAhead) {
  std::vector<float> in(262144);
  std::mt19937 rng(5);
  for (float& v : in) v = (rng() & 1) ? 1.0f : -1.0f;
  std::vector<float> out(131080);
  DsPtr f2(DsdDownsampler_CreateEx(512, 256, 1, 262144));
  EXPECT_EQ(DsdDownsampler_Process(f2.get(), in.data(), 262144, out.data(), 131080), 131072);
  DsPtr f4(DsdDownsampler_CreateEx(1024, 256, 1, 262144));
  // The half-band has 32 taps at odd distances up to 63 on each side, so output k needs its input
  // sample 2k + 63. The first stage turns 262144 frames into 131072, which makes k = 65504 the
  // last one possible: 65505 outputs, 31 short of 65536. The next call starts with those 31 and so
  // returns a full count; after a reset the shortfall is back.
  EXPECT_EQ(DsdDownsampler_Process(f4.get(), in.data(), 262144, out.data(), 131080), 65536 - 31);
  EXPECT_EQ(DsdDownsampler_Process(f4.get(), in.data(), 262144, out.data(), 131080), 65536);
  DsdDownsampler_Reset(f4.get());
  EXPECT_EQ(DsdDownsampler_Process(f4.get(), in.data(), 262144, out.data(), 131080), 65536 - 31);
  // out_cap is a hard limit.
  EXPECT_EQ(DsdDownsampler_Process(f4.get(), in.data(), 262144, out.data(), 100), 100);
}

// Odd frames wait for the next call: any split gives the bits of one call.
TEST(DsdDownsampler, CallSplitsAreSeamless) {
  const std::vector<float> tone = dsdtest::dsd_tone(512, 1, 200000, 0.5);
  DsPtr one(DsdDownsampler_CreateEx(512, 64, 1, 4096));
  const std::vector<float> ref = run_calls(one.get(), tone, 1, {200000});
  DsPtr small(DsdDownsampler_CreateEx(512, 64, 1, 4096));
  // The first four lengths are below the factor of 8, so such calls can end without an output, and
  // 5000 and 12345 exceed the batch of 4096. Leftover frames and filter history both have to
  // survive from call to call.
  const std::vector<float> a = run_calls(small.get(), tone, 1, {3, 1, 4, 7, 5000, 9, 1, 12345});
  ASSERT_EQ(a.size(), ref.size());
  EXPECT_EQ(std::memcmp(a.data(), ref.data(), a.size() * sizeof(float)), 0);
  // 0.0 is a zero bit, exactly like -1.0.
  std::vector<float> zeros(8192, 0.0f), minus(8192, -1.0f), o1(8192), o2(8192);
  DsPtr z1(DsdDownsampler_CreateEx(256, 128, 1, 8192)), z2(DsdDownsampler_CreateEx(256, 128, 1, 8192));
  const int n1 = DsdDownsampler_Process(z1.get(), zeros.data(), 8192, o1.data(), 8192);
  const int n2 = DsdDownsampler_Process(z2.get(), minus.data(), 8192, o2.data(), 8192);
  ASSERT_EQ(n1, n2);
  EXPECT_EQ(std::memcmp(o1.data(), o2.data(), (size_t)n1 * sizeof(float)), 0);
}

TEST(DsdDownsampler, ToneGainMono) {
  check_tone(512, 256, 1);
  check_tone(512, 64, 1);
}

TEST(DsdDownThreaded, ToneGainStereo) {
  check_tone(512, 256, 2);
  check_tone(512, 64, 2);
}

TEST(DsdDownThreaded, StereoSplitsAreSeamless) {
  const std::vector<float> tone = dsdtest::dsd_tone(256, 2, 60000, 0.5);
  DsPtr one(DsdDownsampler_CreateEx(256, 64, 2, 8192));
  const std::vector<float> ref = run_calls(one.get(), tone, 2, {60000});
  DsPtr parts(DsdDownsampler_CreateEx(256, 64, 2, 8192));
  // An odd first call leaves both channels in the middle of a group of four, and 9999 frames take
  // more than one batch of 8192, so the two channels must stay in step across calls and batches.
  const std::vector<float> got = run_calls(parts.get(), tone, 2, {3, 1, 9999, 17});
  ASSERT_EQ(got.size(), ref.size());
  EXPECT_EQ(std::memcmp(got.data(), ref.data(), got.size() * sizeof(float)), 0);
}
