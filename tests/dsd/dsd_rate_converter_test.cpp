// DSD rate converter: creation rules and defaults, byte counts, block limit,
// bit order of input and output (pass-through included), the limiter, the
// latency estimate, tone gain through 64->128, 64->256 and 256->64, and
// block continuity.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "dsd/dsd_rate_converter.h"
#include "dsd_test_util.h"

namespace {

// unique_ptr skips the deleter for a null pointer, so a refused Create needs no special handling.
// The converter is also released when an ASSERT leaves the test early.
struct RcDeleter {
  void operator()(DsdRateConverter* p) const { DsdRateConverter_Destroy(p); }
};
using RcPtr = std::unique_ptr<DsdRateConverter, RcDeleter>;

// Base settings that each test adjusts. A gain of 0 asks Create to fill in the modulator's
// default, and input bytes are LSB-first unless a test sets is_msb_first.
DsdRateConverterConfig rc_cfg(int in, int out, int ch = 2, int mod = DSD_RC_MOD_CIFF7) {
  DsdRateConverterConfig c{};
  c.input_dsd_rate = in;
  c.output_dsd_rate = out;
  c.channels = ch;
  c.mod_type = mod;
  c.gain = 0;
  c.enable_lpf = 1;
  c.enable_boxcar = 0;
  c.is_msb_first = 0;
  return c;
}

}  // namespace

TEST(DsdRateConverter, CreateRulesAndDefaults) {
  // The limits are not symmetric: 512->64 divides by 8 and is accepted, while 64->512 multiplies
  // by 8 and is refused. 1024 and 32 are refused as input rates even though their ratio is only 2,
  // and channels must be 1 or 2.
  struct Case {
    int in, out, ch;
    bool ok;
  } cases[] = {{64, 128, 2, true},   {512, 64, 2, true},   {256, 64, 1, true},   {64, 64, 2, true},
               {1024, 512, 2, false}, {64, 512, 2, false}, {32, 64, 2, false},  {64, 128, 3, false},
               {64, 128, 0, false}};
  for (const Case& c : cases) {
    DsdRateConverterConfig cfg = rc_cfg(c.in, c.out, c.ch);
    RcPtr rc(DsdRateConverter_Create(&cfg));
    EXPECT_EQ(rc != nullptr, c.ok) << c.in << "->" << c.out << " ch" << c.ch;
  }
  EXPECT_EQ(DsdRateConverter_Create(nullptr), nullptr);

  // The gain read back is the one Create settled on, not the 0 passed in, so the default has to
  // follow mod_type.
  DsdRateConverterConfig cfg = rc_cfg(64, 128, 2, DSD_RC_MOD_CIFF9);
  RcPtr a(DsdRateConverter_Create(&cfg));
  EXPECT_FLOAT_EQ(DsdRateConverter_GetConfig(a.get())->gain, 0.55f);
  // mod_type 0 gets the 0.75 default, and a cleared enable_lpf reads back as 1: the filter cannot
  // be switched off for a real rate change.
  cfg = rc_cfg(64, 128, 2, 0);
  cfg.enable_lpf = 0;
  RcPtr b(DsdRateConverter_Create(&cfg));
  EXPECT_FLOAT_EQ(DsdRateConverter_GetConfig(b.get())->gain, 0.75f);
  EXPECT_EQ(DsdRateConverter_GetConfig(b.get())->enable_lpf, 1);
  EXPECT_FLOAT_EQ(DsdRateConverter_GetRatio(b.get()), 2.0f);
  // Bit clocks are the DSD multiple times 44100: 64 * 44100 = 2822400 and 128 * 44100 = 5644800.
  EXPECT_EQ(DsdRateConverter_GetInputBitclock(b.get()), 2822400);
  EXPECT_EQ(DsdRateConverter_GetOutputBitclock(b.get()), 5644800);
  EXPECT_EQ(DsdRateConverter_IsPassthrough(b.get()), 0);

  // Without a converter the getters return neutral values; the ratio is 1 rather than 0, and Reset
  // and Destroy do nothing.
  EXPECT_EQ(DsdRateConverter_IsPassthrough(nullptr), 0);
  EXPECT_FLOAT_EQ(DsdRateConverter_GetRatio(nullptr), 1.0f);
  EXPECT_EQ(DsdRateConverter_GetInputBitclock(nullptr), 0);
  EXPECT_EQ(DsdRateConverter_GetConfig(nullptr), nullptr);
  EXPECT_EQ(DsdRateConverter_GetLatencyMs(nullptr), 0.0f);
  DsdRateConverter_Reset(nullptr);
  DsdRateConverter_Destroy(nullptr);
}

TEST(DsdRateConverter, LatencyAndLimiter) {
  DsdRateConverterConfig cfg = rc_cfg(64, 128);
  RcPtr up(DsdRateConverter_Create(&cfg));
  // Latency is in milliseconds. One DSD64 bit lasts about 0.00035 ms, so the tolerance is finer
  // than a single input bit here.
  EXPECT_NEAR(DsdRateConverter_GetLatencyMs(up.get()), 0.0916, 1e-4);
  cfg = rc_cfg(256, 64);
  RcPtr down(DsdRateConverter_Create(&cfg));
  EXPECT_NEAR(DsdRateConverter_GetLatencyMs(down.get()), 0.0680, 1e-4);
  cfg = rc_cfg(64, 64);
  RcPtr pass(DsdRateConverter_Create(&cfg));
  EXPECT_EQ(DsdRateConverter_GetLatencyMs(pass.get()), 0.0f);

  // The expected values fit v = 2 * x * gain, unchanged while small and then bent as 0.7 + 0.1 *
  // tanh((v - 0.7) / 0.1). For x = 0.5, v = 0.75 and the result is 0.7 + 0.1 * tanh(0.5) =
  // 0.74621. Large inputs level off at 0.8 with their sign kept, and x = 0.2 stays linear at 0.3.
  EXPECT_NEAR(DsdRateConverter_Limit(0.5f, 0.75f), 0.7462117f, 1e-6);
  EXPECT_NEAR(DsdRateConverter_Limit(1.0f / 1.5f, 0.75f), 0.79950547f, 1e-6);
  EXPECT_NEAR(DsdRateConverter_Limit(10.0f, 0.75f), 0.8f, 1e-6);
  EXPECT_NEAR(DsdRateConverter_Limit(-10.0f, 0.75f), -0.8f, 1e-6);
  EXPECT_FLOAT_EQ(DsdRateConverter_Limit(0.2f, 0.75f), 0.3f);
}

// Same rate: the bytes pass as they came, in either input order.
TEST(DsdRateConverter, PassThroughCopiesTheBytes) {
  // Nearly all of these bytes change when their bits are mirrored (0x80 becomes 0x01, 0x12 becomes
  // 0x48), so an unwanted reversal would show.
  const uint8_t in[6] = {0x80, 0x01, 0x69, 0xF0, 0x12, 0xFF};
  uint8_t out[6];
  int n = 0;
  DsdRateConverterConfig cfg = rc_cfg(128, 128);
  RcPtr lsb(DsdRateConverter_Create(&cfg));
  ASSERT_EQ(DsdRateConverter_Process(lsb.get(), in, 6, out, &n), 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(std::memcmp(in, out, 6), 0);
  cfg.is_msb_first = 1;
  RcPtr msb(DsdRateConverter_Create(&cfg));
  ASSERT_EQ(DsdRateConverter_Process(msb.get(), in, 6, out, &n), 0);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(std::memcmp(in, out, 6), 0);
}

TEST(DsdRateConverter, ByteCountsAndLimits) {
  // The input is two bytes, one per channel, beyond the largest block accepted at 64->256; the
  // output has room for that ratio of 4.
  std::vector<uint8_t> in(262146, 0x69), out(262146 * 4 + 16);
  int n = -1;
  struct Case {
    int from, to, bytes, expect;
  } cases[] = {{64, 128, 1024, 2048}, {256, 64, 1024, 256}, {512, 64, 4, 0}, {64, 256, 1024, 4096}};
  for (const Case& c : cases) {
    DsdRateConverterConfig cfg = rc_cfg(c.from, c.to);
    RcPtr rc(DsdRateConverter_Create(&cfg));
    ASSERT_EQ(DsdRateConverter_Process(rc.get(), in.data(), c.bytes, out.data(), &n), 0);
    EXPECT_EQ(n, c.expect) << c.from << "->" << c.to;
  }
  DsdRateConverterConfig cfg = rc_cfg(64, 256);
  RcPtr rc(DsdRateConverter_Create(&cfg));
  EXPECT_EQ(DsdRateConverter_Process(rc.get(), in.data(), 262144, out.data(), &n), 0);
  EXPECT_EQ(n, 262144 * 4);
  // The marker value shows that a refused block leaves the count untouched, whereas an empty block
  // succeeds and sets it to 0.
  n = -5;
  EXPECT_EQ(DsdRateConverter_Process(rc.get(), in.data(), 262146, out.data(), &n), -1);
  EXPECT_EQ(n, -5);
  EXPECT_EQ(DsdRateConverter_Process(rc.get(), in.data(), 0, out.data(), &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(DsdRateConverter_Process(rc.get(), nullptr, 4, out.data(), &n), -1);
  EXPECT_EQ(DsdRateConverter_Process(rc.get(), in.data(), 4, out.data(), nullptr), -1);
}

// 0x80 read MSB-first and 0x01 read LSB-first are the same bits; both
// conversions write the earliest bit in bit 0.
TEST(DsdRateConverter, InputBitOrder) {
  const std::vector<float> tone = dsdtest::dsd_tone(64, 2, 8 * 4096, 0.5);
  const std::vector<uint8_t> msb = dsdtest::pack_bytes(tone, 2, true);
  const std::vector<uint8_t> lsb = dsdtest::pack_bytes(tone, 2, false);
  std::vector<uint8_t> o1(msb.size() * 2), o2(msb.size() * 2);
  int n1 = 0, n2 = 0;
  DsdRateConverterConfig cfg = rc_cfg(64, 128);
  cfg.is_msb_first = 1;
  // Two converters are needed because state carries over between Process calls; both must start
  // fresh for their outputs to match.
  RcPtr a(DsdRateConverter_Create(&cfg));
  cfg.is_msb_first = 0;
  RcPtr b(DsdRateConverter_Create(&cfg));
  ASSERT_EQ(DsdRateConverter_Process(a.get(), msb.data(), (int)msb.size(), o1.data(), &n1), 0);
  ASSERT_EQ(DsdRateConverter_Process(b.get(), lsb.data(), (int)lsb.size(), o2.data(), &n2), 0);
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(o1, o2);
}

// The tone keeps the stated gain (the `gain` setting: 0.75 for CIFF7, 0.55
// for CIFF9), consecutive blocks join without a seam and Reset restarts.
TEST(DsdRateConverter, ToneGainThroughRateChanges) {
  struct Case {
    int from, to, mod;
    double gain;
  } cases[] = {{64, 128, DSD_RC_MOD_CIFF7, 0.75}, {64, 256, DSD_RC_MOD_CIFF7, 0.75},
               {256, 64, DSD_RC_MOD_CIFF7, 0.75}, {64, 128, DSD_RC_MOD_CIFF9, 0.55}};
  for (const Case& c : cases) {
    // 0.12 s of signal, cut to a multiple of 64 bits per channel. That is 8 whole input bytes, and
    // still 2 whole output bytes at 256->64, so the exact size check below holds.
    const size_t frames = (size_t)(c.from * 44100 * 0.12) / 64 * 64;
    const std::vector<float> tone = dsdtest::dsd_tone(c.from, 2, frames, 0.5);  // tone 0.25 in the bits
    // Measuring starts after 10 ms to skip the settling at the start, and spans 100 ms, which is
    // 100 full periods of 1 kHz.
    const double in_amp = dsdtest::tone_amplitude(tone.data(), (size_t)(0.01 * c.from * 44100),
                                                  (size_t)(0.1 * c.from * 44100), 2, 0, c.from * 44100.0, 1000.0);
    const std::vector<uint8_t> bytes = dsdtest::pack_bytes(tone, 2, false);
    DsdRateConverterConfig cfg = rc_cfg(c.from, c.to, 2, c.mod);
    RcPtr rc(DsdRateConverter_Create(&cfg));
    std::vector<uint8_t> out(bytes.size() * 4 + 16);
    int n = 0;
    ASSERT_EQ(DsdRateConverter_Process(rc.get(), bytes.data(), (int)bytes.size(), out.data(), &n), 0);
    ASSERT_EQ((size_t)n, bytes.size() * c.to / c.from);
    const std::vector<float> bits = dsdtest::unpack_bytes(out.data(), (size_t)n, 2, false);
    const double fs = c.to * 44100.0;
    for (int ch = 0; ch < 2; ch++) {
      const double a = dsdtest::tone_amplitude(bits.data(), (size_t)(0.01 * fs), (size_t)(0.1 * fs), 2, ch, fs, 1000.0);
      // The reference is the amplitude measured in the input bits, not the nominal 0.25, so an
      // error in the generated tone does not count as converter gain. A gain of 0.75 is about -2.5
      // dB, and 0.55 about -5.2 dB.
      const double g = dsdtest::db(a / in_amp);
      std::printf("[DSD-RC] %d->%d mod %d ch%d: gain %.3f dB (stated %.3f)\n", c.from, c.to, c.mod, ch, g,
                  dsdtest::db(c.gain));
      EXPECT_NEAR(g, dsdtest::db(c.gain), 0.5);
    }
    // Two halves in a row equal one block; after Reset the block repeats.
    RcPtr split(DsdRateConverter_Create(&cfg));
    // Multiples of 16 bytes keep the channel pairs together and give whole output bytes in each
    // half: at 256->64, 16 bytes become 4.
    const int half = (int)(bytes.size() / 2) / 16 * 16;
    std::vector<uint8_t> o2(out.size());
    int n1 = 0, n2 = 0;
    ASSERT_EQ(DsdRateConverter_Process(split.get(), bytes.data(), half, o2.data(), &n1), 0);
    ASSERT_EQ(DsdRateConverter_Process(split.get(), bytes.data() + half, (int)bytes.size() - half, o2.data() + n1, &n2), 0);
    ASSERT_EQ(n1 + n2, n);
    EXPECT_EQ(std::memcmp(o2.data(), out.data(), (size_t)n), 0);
    // The converter still holds the state from the end of the stream. Only a complete reset makes
    // the next run match the first one byte for byte.
    DsdRateConverter_Reset(split.get());
    ASSERT_EQ(DsdRateConverter_Process(split.get(), bytes.data(), (int)bytes.size(), o2.data(), &n1), 0);
    EXPECT_EQ(std::memcmp(o2.data(), out.data(), (size_t)n), 0);
  }
}
