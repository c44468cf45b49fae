// Sample conversion, DoP silence and the buffer period: the pure helpers of
// the render stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsd/dop_encoder.h"
#include "output/wasapi_stream_internal.h"

namespace {

int32_t read_le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  if (bytes < 4 && (v & (1u << (8 * bytes - 1)))) v |= ~0u << (8 * bytes);  // sign-extend
  return static_cast<int32_t>(v);
}

std::vector<int32_t> convert(const WasapiSampleLayout& l, const std::vector<float>& in) {
  const int bytes = l.container_bits / 8;
  std::vector<uint8_t> out(in.size() * bytes, 0xEE);
  wasapi_convert_block(l, out.data(), in.data(), static_cast<uint32_t>(in.size() / l.channels));
  std::vector<int32_t> v;
  for (size_t i = 0; i < in.size(); ++i) v.push_back(read_le(out.data() + i * bytes, bytes));
  return v;
}

}  // namespace

TEST(WasapiConvert, TablePerContainer) {
  const std::vector<float> in = {1.0f, -1.0f, 1.5f, -1.5f, 0.5f, 0.25f, 0.0f, -0.5f,
                                 std::numeric_limits<float>::quiet_NaN(), 1e-9f};
  struct Row {
    WasapiSampleLayout l;
    std::vector<int32_t> want;
  } rows[] = {
      {{0, 16, 16, 1}, {32767, -32767, 32767, -32767, 16384, 8192, 0, -16384, 0, 0}},
      {{0, 24, 24, 1}, {8388607, -8388607, 8388607, -8388607, 4194304, 2097152, 0, -4194304, 0, 0}},
      {{0, 32, 24, 1},
       {2147483392, -2147483392, 2147483392, -2147483392, 1073741824, 536870912, 0, -1073741824, 0, 0}},
      {{0, 32, 32, 1},
       {2147483647, -2147483647, 2147483647, -2147483647, 1073741824, 536870912, 0, -1073741824, 0, 2}},
  };
  for (const Row& r : rows) {
    auto got = convert(r.l, in);
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], r.want[i]) << r.l.container_bits << "/" << r.l.valid_bits << " sample " << in[i];
  }
  // 0.5 * 32767 = 16383.5 rounds to even 16384; 0.25 * 32767 = 8191.75 -> 8192 (above).
  // A float stream passes samples through untouched, 1.5 included.
  std::vector<float> f = {1.5f, -2.0f, 0.123f};
  std::vector<uint8_t> out(12);
  wasapi_convert_block({1, 32, 32, 1}, out.data(), f.data(), 3);
  EXPECT_EQ(std::memcmp(out.data(), f.data(), 12), 0);
  // An unknown container writes zeros.
  std::vector<uint8_t> z(8, 0xEE);
  wasapi_convert_block({0, 8, 8, 2}, z.data(), f.data(), 1);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(z[1], 0);
  EXPECT_EQ(z[2], 0xEE);
}

// Every DoP word (both markers, every payload) leaves a 24/24 stream as the
// same 24 bits, and a 32/24 stream as those bits shifted up by 8.
TEST(WasapiConvert, AllDoPWordsAreBitExactIn24And32) {
  std::vector<float> in(131072);
  std::vector<uint32_t> words(131072);
  for (uint32_t i = 0; i < 131072; ++i) {
    words[i] = ((i & 1) ? 0xFAu : 0x05u) << 16 | (i >> 1);
    in[i] = DoPEncoder_WordToFloat(words[i]);
  }
  std::vector<uint8_t> out24(in.size() * 3), out32(in.size() * 4);
  wasapi_convert_block({0, 24, 24, 2}, out24.data(), in.data(), 65536);
  wasapi_convert_block({0, 32, 24, 2}, out32.data(), in.data(), 65536);
  int bad24 = 0, bad32 = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t w24 = out24[3 * i] | out24[3 * i + 1] << 8 | out24[3 * i + 2] << 16;
    const uint32_t w32 = out32[4 * i] | out32[4 * i + 1] << 8 | out32[4 * i + 2] << 16 | static_cast<uint32_t>(out32[4 * i + 3]) << 24;
    bad24 += w24 != words[i];
    bad32 += w32 != words[i] << 8;
  }
  EXPECT_EQ(bad24, 0);
  EXPECT_EQ(bad32, 0);
}

TEST(WasapiConvert, DoPSilenceFollowsTheDeviceFrameNumber) {
  // 24-bit: 0x69 0x69 marker; 32-bit: 0x00 0x69 0x69 marker; phase 5 + start 2
  // makes the first silent frame number 7 (odd: 0xFA).
  std::vector<uint8_t> b24(4 * 6), b32(4 * 8);
  wasapi_fill_silence({0, 24, 24, 2}, WASAPI_DSD_DOP, 5, b24.data(), 2, 4);
  wasapi_fill_silence({0, 32, 24, 2}, WASAPI_DSD_DOP, 5, b32.data(), 2, 4);
  for (int f = 0; f < 4; ++f) {
    const uint8_t marker = ((7 + f) & 1) ? 0xFA : 0x05;
    for (int c = 0; c < 2; ++c) {
      const uint8_t* p = &b24[(f * 2 + c) * 3];
      EXPECT_EQ(p[0], 0x69);
      EXPECT_EQ(p[1], 0x69);
      EXPECT_EQ(p[2], marker);
      const uint8_t* q = &b32[(f * 2 + c) * 4];
      EXPECT_EQ(q[0], 0x00);
      EXPECT_EQ(q[1], 0x69);
      EXPECT_EQ(q[2], 0x69);
      EXPECT_EQ(q[3], marker);
    }
  }
  // PCM silence, and DoP on a 16-bit container, are zeros.
  std::vector<uint8_t> z(16, 0xEE);
  wasapi_fill_silence({0, 16, 16, 2}, WASAPI_DSD_DOP, 0, z.data(), 0, 4);
  for (uint8_t v : z) EXPECT_EQ(v, 0);
  std::vector<uint8_t> p(24, 0xEE);
  wasapi_fill_silence({0, 24, 24, 2}, WASAPI_DSD_OFF, 0, p.data(), 0, 4);
  for (uint8_t v : p) EXPECT_EQ(v, 0);
}

TEST(WasapiConvert, ComputePeriodTable) {
  struct Row {
    int64_t def, mn;
    int ms;
    int64_t want;
  } rows[] = {
      {100000, 30000, 50, 480000},           // 16 periods of 3 ms
      {100000, 100000, 2000, 20000000},      // 200 periods of 10 ms, exactly 2 s
      {100000, 0, 50, 500000},               // no minimum: the default period
      {0, 0, 50, 500000},                    // no period at all: 10 ms steps
      {0, 0, 1, 200000},                     // at least two periods
      {0, 0, 2000, 20000000},
      {100000, 30000, 1, 60000},             // at least two periods
      {100000, 30000000, 2000, 60000000},    // a period above 2 s gives two periods
      {100000, 70000, 2000, 19950000},       // the largest multiple within 2 s
      {100000, 26667, 50, 480006},
  };
  for (const Row& r : rows) EXPECT_EQ(wasapi_compute_period(r.def, r.mn, r.ms), r.want) << r.mn << " " << r.ms;
}
