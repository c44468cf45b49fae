// Sample conversion, DoP silence and the buffer period: the pure helpers of
// the render stream.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/pcm_code.h"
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

// Codes at the scale 2^(N-1): -1.0 is the most negative code, +1.0 the top
// one; a sample between two codes rounds to the nearer (ties to even).
TEST(WasapiConvert, TablePerContainer) {
  const std::vector<float> in = {1.0f, -1.0f, 1.5f, -1.5f, 0.5f, 0.25f, 0.0f, -0.5f,
                                 std::numeric_limits<float>::quiet_NaN(), 1e-9f, 1.5f / 32768.0f};
  struct Row {
    WasapiSampleLayout l;
    std::vector<int32_t> want;
  } rows[] = {
      {{0, 16, 16, 1}, {32767, -32768, 32767, -32768, 16384, 8192, 0, -16384, 0, 0, 2}},
      {{0, 24, 24, 1}, {8388607, -8388608, 8388607, -8388608, 4194304, 2097152, 0, -4194304, 0, 0, 384}},
      {{0, 32, 24, 1},
       {2147483392, INT32_MIN, 2147483392, INT32_MIN, 1073741824, 536870912, 0, -1073741824, 0, 0, 384 << 8}},
      {{0, 32, 32, 1},
       {2147483647, INT32_MIN, 2147483647, INT32_MIN, 1073741824, 536870912, 0, -1073741824, 0, 2, 98304}},
  };
  for (const Row& r : rows) {
    auto got = convert(r.l, in);
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], r.want[i]) << r.l.container_bits << "/" << r.l.valid_bits << " sample " << in[i];
  }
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

// Every code of a 16-bit and of a 24-bit source leaves every integer
// container at least as wide as the same code, shifted to its width.
TEST(WasapiConvert, EverySourceCodeIsExact) {
  struct Row {
    int source_bits;
    WasapiSampleLayout l;
    int shift;
  } rows[] = {{16, {0, 16, 16, 1}, 0},  {16, {0, 24, 24, 1}, 8}, {16, {0, 32, 24, 1}, 16},
              {16, {0, 32, 32, 1}, 16}, {24, {0, 24, 24, 1}, 0}, {24, {0, 32, 24, 1}, 8},
              {24, {0, 32, 32, 1}, 8}};
  for (const Row& r : rows) {
    const int64_t lo = -(1ll << (r.source_bits - 1)), hi = (1ll << (r.source_bits - 1)) - 1;
    // Every 16-bit code; the 24-bit codes in a stride that meets both ends.
    const int64_t step = r.source_bits == 16 ? 1 : 127;
    std::vector<float> in;
    std::vector<int64_t> codes;
    for (int64_t c = lo; c <= hi; c += step) codes.push_back(c);
    codes.push_back(hi);
    for (int64_t c : codes) in.push_back(static_cast<float>(std::ldexp(static_cast<double>(c), 1 - r.source_bits)));
    const auto got = convert(r.l, in);
    size_t bad = 0;
    for (size_t i = 0; i < codes.size(); ++i) bad += got[i] != static_cast<int32_t>(codes[i] * (1ll << r.shift));
    EXPECT_EQ(bad, 0u) << r.source_bits << " bits into " << r.l.container_bits << "/" << r.l.valid_bits;
  }
}

// Every DoP word (both markers, every payload) leaves every container that
// carries DoP as the same 24 bits: three bytes, or the top three bytes of a
// 32-bit word with a zero low byte (32/24 and 32/32 alike), or the word's
// float. The marker is the device frame's.
TEST(WasapiConvert, AllDoPWordsAreBitExactInEveryContainer) {
  std::vector<float> in(131072);
  std::vector<uint32_t> words(131072);
  for (uint32_t i = 0; i < 131072; ++i) {
    words[i] = (((i >> 1) & 1) ? 0xFAu : 0x05u) << 16 | (i >> 1);
    in[i] = DoPEncoder_WordToFloat(words[i]);
  }
  struct Row {
    WasapiSampleLayout l;
    const char* name;
  } rows[] = {{{0, 24, 24, 2}, "24/24"}, {{0, 32, 24, 2}, "32/24"}, {{0, 32, 32, 2}, "32/32"}, {{1, 32, 32, 2}, "f32"}};
  for (const Row& r : rows) {
    std::vector<uint8_t> out(in.size() * 4, 0xEE);
    wasapi_convert_dop(r.l, 0, out.data(), in.data(), 65536);
    int bad = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      if (r.l.is_float) {
        bad += std::memcmp(&out[4 * i], &in[i], 4) != 0;
      } else if (r.l.container_bits == 24) {
        bad += (uint32_t)(out[3 * i] | out[3 * i + 1] << 8 | out[3 * i + 2] << 16) != words[i];
      } else {
        const uint32_t w = out[4 * i] | out[4 * i + 1] << 8 | out[4 * i + 2] << 16 | (uint32_t)out[4 * i + 3] << 24;
        bad += w != words[i] << 8;
      }
    }
    EXPECT_EQ(bad, 0) << r.name;
  }
  // Started at an odd device frame, the same words come out with the other
  // marker: the stream's frame count decides, the encoder's does not.
  std::vector<uint8_t> out(12);
  const float two[2] = {in[0], in[1]};
  wasapi_convert_dop({0, 24, 24, 2}, 7, out.data(), two, 1);
  EXPECT_EQ(out[2], 0xFA);
  EXPECT_EQ(out[5], 0xFA);
  EXPECT_EQ(out[0] | out[1] << 8, (int)(words[0] & 0xFFFF));
  // A 16-bit container cannot carry DoP: zeros.
  std::vector<uint8_t> z(8, 0xEE);
  wasapi_convert_dop({0, 16, 16, 2}, 0, z.data(), two, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(z[i], 0);
}

// Whatever float reaches a DoP stream, its 16 data bits are those of its
// 24-bit PCM code (the same rounding, limits and NaN rule as PCM), and the
// marker is the device frame's: odd values, ties and random bit patterns.
TEST(WasapiConvert, DoPDataOfAnyFloatIsItsPcmCode) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> in = {nan, -nan, inf, -inf, 1.0f, -1.0f, 1.5f, -2.0f, 0.0f, -0.0f, 1e-30f, -1e-30f,
                           0.5f / 8388608.0f, 1.5f / 8388608.0f, -2.5f / 8388608.0f, 8388607.5f / 8388608.0f,
                           std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f)};
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    uint32_t bits = rng();
    if (i & 1) bits = (bits & 0x807FFFFFu) | (static_cast<uint32_t>(100 + rng() % 30) << 23);  // |v| near 2^-27..2^2
    float v;
    std::memcpy(&v, &bits, sizeof v);
    in.push_back(v);
  }
  if (in.size() & 1) in.push_back(0.25f);
  std::vector<uint8_t> out(in.size() * 3);
  wasapi_convert_dop({0, 24, 24, 2}, 1, out.data(), in.data(), static_cast<uint32_t>(in.size() / 2));
  int bad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint32_t want = (((i / 2 + 1) & 1) ? 0xFAu : 0x05u) << 16 | (static_cast<uint32_t>(pcm_code(in[i], 24)) & 0xFFFFu);
    const uint32_t got = out[3 * i] | out[3 * i + 1] << 8 | static_cast<uint32_t>(out[3 * i + 2]) << 16;
    if (got != want && bad++ < 5) ADD_FAILURE() << "value " << i << " (" << in[i] << "): " << std::hex << got << " vs " << want;
  }
  EXPECT_EQ(bad, 0);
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
  // A float container carries the idle word's float.
  float fl[4];
  wasapi_fill_silence({1, 32, 32, 2}, WASAPI_DSD_DOP, 0, reinterpret_cast<uint8_t*>(fl), 0, 2);
  EXPECT_EQ(fl[0], DoPEncoder_WordToFloat(0x056969));
  EXPECT_EQ(fl[3], DoPEncoder_WordToFloat(0xFA6969));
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
