// The ASIO host's pure rules: buffer sizes, rate fallback, ring sizes, the
// sample conversion table, native DSD packing, DoP words and the half-band
// decimator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dsd/dsd_downsampler.h"
#include "output/asio_output_internal.h"

namespace {

// The eight slots are exactly filled by the longest list checked below, the one for limits 20000
// to 100000. The returned count n, not the array size, decides how much is copied.
std::vector<int> dsd_candidates(bool ok, int mn, int mx, int pref, int bs) {
  int out[8];
  int n = asio_dsd_size_candidates(ok, mn, mx, pref, bs, out);
  return std::vector<int>(out, out + n);
}

// Three slots cover the longest list below: the chosen size, the latency-based size and the
// preferred size.
std::vector<int> pcm_candidates(int chosen, AsioBufferLimits l, int rate) {
  int out[3];
  int n = asio_pcm_size_candidates(chosen, l, rate, out);
  return std::vector<int>(out, out + n);
}

template <class T>
T read_le(const uint8_t* p) {
  // The bytes are copied because p often points to an odd or unaligned offset inside a byte
  // buffer. They are taken in host order, so the result is little-endian only on a little-endian
  // host.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Assembles three low-first bytes, then moves bit 23 up to bit 31 and back so the sign fills the
// top byte. Bytes 00 00 80 give 0x00800000, then 0x80000000, then -8388608.
int32_t read24(const uint8_t* p) {
  int32_t v = p[0] | p[1] << 8 | p[2] << 16;
  return (v << 8) >> 8;
}

// Converts one sample through the table row of `type`.
std::vector<uint8_t> convert_one(AsioLong type, float v) {
  // The row supplies both the container size for the buffer and the convert function, which takes
  // source, stride in floats, sample count and destination. Here that is one sample at stride 1.
  const AsioSampleConverter& c = asio_converter_for(type);
  std::vector<uint8_t> out(static_cast<size_t>(c.bytes));
  c.convert(&v, 1, 1, out.data());
  return out;
}

}  // namespace

TEST(AsioTables, PcmBufferSize) {
  // The limits are minimum, maximum, preferred size and granularity. With a step of 32, a request
  // for 500 goes up to 16 x 32 = 512, while 512 already fits.
  const AsioBufferLimits l{64, 2048, 256, 32};
  EXPECT_EQ(asio_choose_buffer_size(512, l, 48000), 512);
  EXPECT_EQ(asio_choose_buffer_size(500, l, 48000), 512);   // up to the granularity
  EXPECT_EQ(asio_choose_buffer_size(4096, l, 48000), 256);  // outside the limits: preferred
  // Granularity -1 leaves an in-range request alone: 500 is not moved to a power of two.
  EXPECT_EQ(asio_choose_buffer_size(500, AsioBufferLimits{64, 2048, 256, -1}, 48000), 500);
  EXPECT_EQ(asio_choose_buffer_size(300, AsioBufferLimits{0, 0, 0, 0}, 48000), 512);
  // 20 is under the minimum, so the preferred 256 would apply, but at 384 kHz the result is raised
  // to 512. In the next check the preferred 8192 is held down to 4096 although the limits allow
  // 16384.
  EXPECT_EQ(asio_choose_buffer_size(20, AsioBufferLimits{64, 2048, 256, 1}, 384000), 512);  // high rate
  EXPECT_EQ(asio_choose_buffer_size(20, AsioBufferLimits{64, 16384, 8192, 1}, 48000), 4096);
  EXPECT_EQ(asio_choose_buffer_size(20, AsioBufferLimits{128, 2048, 0, 1}, 48000), 128);  // no preferred: min

  EXPECT_EQ(pcm_candidates(512, AsioBufferLimits{64, 8192, 1024, 1}, 48000), (std::vector<int>{512, 1024}));
  // 12 ms at 192 kHz is 2304 frames, above the first size.
  EXPECT_EQ(pcm_candidates(512, AsioBufferLimits{64, 8192, 1024, 256}, 192000), (std::vector<int>{512, 2304, 1024}));
  // When the chosen size equals the preferred one it is listed once, so the same size is not tried
  // twice.
  EXPECT_EQ(pcm_candidates(1024, AsioBufferLimits{64, 8192, 1024, 1}, 44100), (std::vector<int>{1024}));

  // 16 buffers of 512 frames make 8192. For 128 frames the same product is only 2048, and the ring
  // stays at 4096.
  EXPECT_EQ(asio_pcm_ring_frames(128), 4096);
  EXPECT_EQ(asio_pcm_ring_frames(512), 8192);
}

TEST(AsioTables, RateFallback) {
  struct Row {
    int requested;
    std::vector<int> accepted;
    int want;
  } rows[] = {
      {96000, {88200, 48000}, 48000},    // the same family beats the nearer rate
      {352800, {176400, 192000}, 176400},
      {44100, {48000}, 48000},           // another family when nothing else
      {96000, {}, 0},                    // nothing accepted: no rate at all
      {50000, {44100, 48000}, 48000},    // no family: nearest
      {192000, {384000, 96000}, 96000},  // nearer of the same family, ties keep the earlier candidate
  };
  // The callback plays the driver: it logs each rate it is asked about and accepts only those in
  // the row. For 96000 the nearer 88200 is accepted too, yet 48000 must win because it divides
  // evenly into the request.
  for (const Row& r : rows) {
    std::vector<int> asked;
    int got = asio_pick_fallback_rate(r.requested, [&](int rate) {
      asked.push_back(rate);
      for (int a : r.accepted)
        if (a == rate) return true;
      return false;
    });
    EXPECT_EQ(got, r.want) << r.requested;
    // The requested rate must not be offered to the callback again, even when no fallback exists.
    for (int a : asked) EXPECT_NE(a, r.requested);
  }
  // Family 1 is the 44100 line (88200 = 2 x 44100), family 2 the 48000 line (192000 = 4 x 48000),
  // and 0 means neither, which includes a zero rate.
  EXPECT_EQ(asio_pcm_rate_family(88200), 1);
  EXPECT_EQ(asio_pcm_rate_family(192000), 2);
  EXPECT_EQ(asio_pcm_rate_family(50000), 0);
  EXPECT_EQ(asio_pcm_rate_family(0), 0);
}

TEST(AsioTables, DsdBufferCandidatesAndRing) {
  // The preferred size leads, the minimum follows, and a size that turns up twice keeps only its
  // first place. The order matters to a caller that tries the sizes in turn.
  EXPECT_EQ(dsd_candidates(true, 512, 8192, 2048, 0), (std::vector<int>{2048, 512, 8192, 4096, 1024}));
  EXPECT_EQ(dsd_candidates(true, 1024, 65536, 8192, 0), (std::vector<int>{8192, 1024, 16384, 65536, 4096, 2048}));
  // The standard sizes 8192, 4096 and 2048 stay at the end of the list although they lie under the
  // reported minimum of 20000.
  EXPECT_EQ(dsd_candidates(true, 20000, 100000, 30000, 0),
            (std::vector<int>{30000, 20000, 32768, 65536, 100000, 8192, 4096, 2048}));
  EXPECT_EQ(dsd_candidates(false, 0, 0, 0, 0), (std::vector<int>{8192, 16384, 32768, 4096, 2048, 1024}));
  // A nonzero last argument goes first when the limits are not available, and is then left out of
  // the fixed sizes after it.
  EXPECT_EQ(dsd_candidates(false, 0, 0, 0, 4096), (std::vector<int>{4096, 8192, 16384, 2048, 1024}));
  EXPECT_EQ(dsd_candidates(true, 0, 0, 0, 0), (std::vector<int>{1, 4, 8192, 4096, 2048, 1024}));

  // 64 x 44100 is 2822400 bits per second and channel, times five is 14112000.
  EXPECT_EQ(asio_dsd_ring_frames(64 * 44100, 2, 4096, 1), 14112000);      // five seconds of DSD64 bits
  // Five seconds would be 112896000 frames. The cap counts four bytes per sample: 16777216 frames
  // x 8 channels x 4 bytes = 512 MiB.
  EXPECT_EQ(asio_dsd_ring_frames(512 * 44100, 8, 4096, 1), 16777216);     // capped at 512 MiB
  EXPECT_EQ(asio_dsd_ring_frames(1000, 2, 8192, 1), 131072);              // 16 buffers
  // Both five seconds (5000) and 16 buffers (256) are tiny here, so the floor of 65536 frames
  // applies.
  EXPECT_EQ(asio_dsd_ring_frames(1000, 2, 16, 1), 65536);
  // DoP: a buffer sample carries 16 bits, so 16 buffers hold 16 x 16 bits each.
  EXPECT_EQ(asio_dsd_ring_frames(1000, 2, 8192, 16), 2097152);
}

TEST(AsioConversion, IntegerContainersGetEverySourceCodeExactly) {
  // Every 16-bit code on Int16; 16- and 24-bit codes on Int24 and Int32.
  std::vector<float> codes16;
  // Division by a power of two is exact in a float, so each code must come back unchanged with no
  // rounding tolerance.
  for (int k = -32768; k < 32768; k++) codes16.push_back(static_cast<float>(k) / 32768.0f);
  // Four bytes per code is room enough for both the 2-byte and the 3-byte output written into this
  // one buffer.
  std::vector<uint8_t> out(codes16.size() * 4);
  asio_converter_for(ASIOSTInt16LSB).convert(codes16.data(), 1, static_cast<int>(codes16.size()), out.data());
  for (size_t i = 0; i < codes16.size(); i++)
    ASSERT_EQ(read_le<int16_t>(&out[2 * i]), static_cast<int>(i) - 32768) << i;
  // A 16-bit code sits in the upper bits of the 24-bit container, hence the factor 256.
  asio_converter_for(ASIOSTInt24LSB).convert(codes16.data(), 1, static_cast<int>(codes16.size()), out.data());
  for (size_t i = 0; i < codes16.size(); i++) ASSERT_EQ(read24(&out[3 * i]), (static_cast<int>(i) - 32768) * 256) << i;

  // A step of 97 samples the 24-bit range at about 173000 codes instead of all 16.7 million, and
  // being odd it varies the low bits.
  for (int k = -(1 << 23); k < (1 << 23); k += 97) {
    const float v = static_cast<float>(k) / 8388608.0f;
    ASSERT_EQ(read24(convert_one(ASIOSTInt24LSB, v).data()), k);
    ASSERT_EQ(read_le<int32_t>(convert_one(ASIOSTInt32LSB, v).data()), k * 256);
  }
  // The stepping loop begins at the lowest code but jumps over the highest, 8388607, so both ends
  // are checked here. In Int32 the highest gives 8388607 x 256 = 2147483392, below the container's
  // own maximum.
  for (int k : {-(1 << 23), (1 << 23) - 1}) {
    const float v = static_cast<float>(k) / 8388608.0f;
    EXPECT_EQ(read24(convert_one(ASIOSTInt24LSB, v).data()), k);
    EXPECT_EQ(read_le<int32_t>(convert_one(ASIOSTInt32LSB, v).data()), k * 256);
  }
}

TEST(AsioConversion, TableRowsClampAndCarryFloats) {
  // A double holds each 32-bit integer and each float exactly, so one field can serve all the
  // containers and be compared for equality. Full scale 1.0 would be 32768 in 16 bits, one too
  // many, so it clamps to 32767, while -1.0 fits. NaN becomes silence.
  struct Row {
    AsioLong type;
    int bytes;
    float in;
    double want;  // integer code, or the float value
  } rows[] = {
      {ASIOSTInt16LSB, 2, 1.0f, 32767},        {ASIOSTInt16LSB, 2, -1.0f, -32768},
      {ASIOSTInt16LSB, 2, 1.5f, 32767},        {ASIOSTInt16LSB, 2, -7.0f, -32768},
      {ASIOSTInt16LSB, 2, NAN, 0},             {ASIOSTInt24LSB, 3, 1.0f, 8388607},
      {ASIOSTInt24LSB, 3, -1.0f, -8388608},    {ASIOSTInt32LSB, 4, 1.0f, 2147483647.0},
      {ASIOSTInt32LSB, 4, -1.0f, -2147483648.0}, {ASIOSTInt32LSB, 4, 0.25f, 536870912},
      {ASIOSTFloat32LSB, 4, 0.123456789f, 0.123456789f}, {ASIOSTFloat32LSB, 4, 1.5f, 1.0},
      {ASIOSTFloat32LSB, 4, NAN, 0},           {ASIOSTFloat64LSB, 8, -0.7071067f, -0.7071067f},
      {ASIOSTFloat64LSB, 8, -3.0f, -1.0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(asio_converter_for(r.type).bytes, r.bytes);
    // The table's size and Asio_BytesPerSample must agree, or a buffer sized by one would not
    // match the writes of the other.
    EXPECT_EQ(asio_converter_for(r.type).bytes, Asio_BytesPerSample(r.type));
    std::vector<uint8_t> b = convert_one(r.type, r.in);
    double got = 0;
    switch (r.type) {
      case ASIOSTInt16LSB: got = read_le<int16_t>(b.data()); break;
      case ASIOSTInt24LSB: got = read24(b.data()); break;
      case ASIOSTInt32LSB: got = read_le<int32_t>(b.data()); break;
      case ASIOSTFloat32LSB: got = read_le<float>(b.data()); break;
      default: got = read_le<double>(b.data()); break;
    }
    EXPECT_EQ(got, r.want) << "type " << r.type << " in " << r.in;
  }
  // A type without its own row gets floats; strides pick one channel.
  EXPECT_EQ(asio_converter_for(24).type, ASIOSTFloat32LSB);
  // Starting at inter + 1 with stride 2 reads -0.5, -0.25 and -1.0, the second channel of three
  // interleaved frames. A wrong stride would bring in positive values.
  const float inter[6] = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
  uint8_t dst[6];
  asio_converter_for(ASIOSTInt16LSB).convert(inter + 1, 2, 3, dst);
  EXPECT_EQ(read_le<int16_t>(dst), -16384);
  EXPECT_EQ(read_le<int16_t>(dst + 2), -8192);
  EXPECT_EQ(read_le<int16_t>(dst + 4), -32768);
}

TEST(AsioDsdPacking, LayoutsTable) {
  // Bits as floats: first bit first; > 0 is 1 (0.0 counts as 0).
  auto bits_of = [](std::initializer_list<int> b) {
    std::vector<float> v;
    // Zero bits alternate between -1.0 at even positions and 0.0 at odd ones, so both spellings of
    // a 0 bit are tested.
    for (int x : b) v.push_back(x ? 1.0f : (v.size() % 2 ? 0.0f : -1.0f));
    return v;
  };
  // words may exceed what the bits fill; whole words past the data must become the idle pattern
  // 0x69. For Int16 the 16 bits form 0xC001, stored low byte first as 01 C0.
  struct Row {
    AsioLong type;
    int bytes;
    std::vector<float> bits;
    int words;
    std::vector<uint8_t> want;
  } rows[] = {
      {ASIOSTDSDInt8LSB1, 1, bits_of({1, 0, 0, 0, 0, 0, 0, 0}), 1, {0x01}},
      {ASIOSTDSDInt8MSB1, 1, bits_of({1, 0, 0, 0, 0, 0, 0, 0}), 1, {0x80}},
      {ASIOSTDSDInt8NER8, 1, bits_of({1, 0, 0, 0, 0, 0, 0, 0}), 1, {0x80}},
      {ASIOSTDSDInt8MSB1, 1, bits_of({0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0}), 2, {0x12, 0xF0}},
      {ASIOSTDSDInt8LSB1, 1, bits_of({0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0}), 2, {0x48, 0x0F}},
      // 32-bit container: the first bit in the word's top bit, low byte first.
      {ASIOSTInt32LSB, 4, bits_of({1}), 1, {0x00, 0x00, 0x00, 0x80}},
      {ASIOSTInt32LSB, 4, bits_of({0, 0, 0, 0, 0, 0, 0, 0, 1}), 1, {0x00, 0x00, 0x80, 0x00}},
      {ASIOSTInt32LSB, 4, bits_of({}), 2, {0x69, 0x69, 0x69, 0x69, 0x69, 0x69, 0x69, 0x69}},
      {ASIOSTInt16LSB, 2, bits_of({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 2, {0x01, 0xC0, 0x69, 0x69}},
      // A short tail: the data word's missing bits are 0, the rest idle.
      {ASIOSTDSDInt8MSB1, 1, bits_of({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 4, {0xFF, 0xF0, 0x69, 0x69}},
  };
  for (const Row& r : rows) {
    // The 0xEE fill makes any byte the packer fails to write show up in the comparison.
    std::vector<uint8_t> out(r.want.size(), 0xEE);
    asio_pack_dsd(r.type, r.bytes, asio_bits(r.bits.data()), static_cast<int>(r.bits.size()), out.data(), r.words);
    EXPECT_EQ(out, r.want) << "type " << r.type << " bits " << r.bits.size();
  }
  // A ring channel across the wrap: stride 2, start 6 of a 8-frame ring.
  float ring[16];
  // Channel 1 is high in frames 0, 3 and 6, and channel 0 is all low, so reading the wrong channel
  // would give a zero byte.
  for (int i = 0; i < 16; i++) ring[i] = (i % 2 == 1) ? ((i / 2) % 3 == 0 ? 1.0f : -1.0f) : -1.0f;
  uint8_t b = 0;
  asio_pack_dsd(ASIOSTDSDInt8MSB1, 1, AsioBitSource{ring + 1, 2, 6, 8}, 8, &b, 1);
  // Frames 6,7,0,1,2,3,4,5 -> bits 1,0,1,0,0,1,0,0.
  EXPECT_EQ(b, 0xA4);
  // The same ring packed (bit f * 2 + c): the same byte.
  uint8_t packed[2] = {};
  // Frames 0, 3 and 6 of channel 1 are bits 1, 7 and 13, which makes the bytes 0x82 and 0x20.
  for (int i = 0; i < 16; i++)
    if (ring[i] > 0) packed[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  b = 0;
  // The float pointer is null here, so the bits have to come from the packed bytes; the final 1
  // selects the channel, which the float form did by offsetting its pointer.
  asio_pack_dsd(ASIOSTDSDInt8MSB1, 1, AsioBitSource{nullptr, 2, 6, 8, packed, 1}, 8, &b, 1);
  EXPECT_EQ(b, 0xA4);
}

TEST(AsioDop, WordsMarkersAndContainers) {
  uint8_t buf[64];
  // The arguments after the bit source are the frames of data, the frames to write and the marker
  // counter. With no data the source is null and each frame is idle: marker, 0x6969, then a zero
  // low byte in the 32-bit container.
  asio_write_dop(ASIOSTInt32LSB, asio_bits(nullptr), 0, 4, 0, buf);
  EXPECT_EQ(read_le<uint32_t>(buf), 0x05696900u);
  EXPECT_EQ(read_le<uint32_t>(buf + 4), 0xFA696900u);
  EXPECT_EQ(read_le<uint32_t>(buf + 8), 0x05696900u);
  // Marker parity follows the counter, so a caller must carry it from buffer to buffer to keep
  // 0x05 and 0xFA alternating.
  asio_write_dop(ASIOSTInt32LSB, asio_bits(nullptr), 0, 2, 7, buf);  // odd counter: 0xFA first
  EXPECT_EQ(read_le<uint32_t>(buf), 0xFA696900u);
  asio_write_dop(ASIOSTInt24LSB, asio_bits(nullptr), 0, 2, 0, buf);
  const uint8_t want24[6] = {0x69, 0x69, 0x05, 0x69, 0x69, 0xFA};
  EXPECT_EQ(std::memcmp(buf, want24, 6), 0);

  // Data: 16 bits per frame, the first in bit 15.
  std::vector<float> bits(32, -1.0f);
  bits[0] = 1.0f;                           // frame 0: 0x8000
  for (int j = 8; j < 16; j++) bits[j] = 1;  // frame 0: 0x80FF
  bits[31] = 1.0f;                          // frame 1: 0x0001
  // Two frames of data but three written: the marker goes on alternating into the idle frame.
  asio_write_dop(ASIOSTInt32LSB, asio_bits(bits.data()), 2, 3, 0, buf);
  EXPECT_EQ(read_le<uint32_t>(buf), 0x0580FF00u);
  EXPECT_EQ(read_le<uint32_t>(buf + 4), 0xFA000100u);
  EXPECT_EQ(read_le<uint32_t>(buf + 8), 0x05696900u);  // past the data: idle

  // Float containers carry the signed 24-bit word over 2^23, exactly.
  asio_write_dop(ASIOSTFloat32LSB, asio_bits(bits.data()), 2, 2, 0, buf);
  EXPECT_EQ(static_cast<int32_t>(read_le<float>(buf) * 8388608.0f), 0x0580FF);
  // Marker 0xFA sets the top bit of the 24-bit word, so the value is negative: 0xFA0001
  // sign-extends to 0xFFFA0001. A float's 24-bit significand holds it without loss.
  EXPECT_EQ(static_cast<int32_t>(read_le<float>(buf + 4) * 8388608.0f), static_cast<int32_t>(0xFFFA0001u));
  asio_write_dop(ASIOSTFloat64LSB, asio_bits(nullptr), 0, 1, 1, buf);
  EXPECT_EQ(static_cast<int32_t>(read_le<double>(buf) * 8388608.0), static_cast<int32_t>(0xFFFA6969u));
  // 16 bits cannot carry DoP.
  std::memset(buf, 0xEE, sizeof buf);
  asio_write_dop(ASIOSTInt16LSB, asio_bits(nullptr), 0, 4, 0, buf);
  // Four frames of two bytes must be overwritten with silence; the 0xEE fill shows that they
  // really were.
  for (int i = 0; i < 8; i++) EXPECT_EQ(buf[i], 0);
}

namespace {

// Holds what dsd_hb_decimate2 must remember between calls. The function updates all of it through
// pointers, so each stream needs its own Stage, and a fresh one starts with empty history.
struct Stage {
  float hist[kAsioHbHistory] = {};
  int len = 0;
  long long g = 0, cemit = -2;
  int run(const float* in, int n, float* out) { return dsd_hb_decimate2(in, n, out, hist, &len, &g, &cemit); }
};

}  // namespace

TEST(AsioHalfBand, ImpulseResponseIsTheTable) {
  const double* hb = DsdDownsampler_HalfBandCoeffs();
  EXPECT_NEAR(hb[0], 0.3179703585, 1e-10);
  std::vector<float> in(256, 0.0f), out(1024);
  // The impulse is at an odd index because outputs are centred on even ones, so it meets the side
  // taps in turn.
  in[1] = 1.0f;
  Stage s;
  const int n = s.run(in.data(), 256, out.data());
  // A centre needs 63 samples after it, so with 256 inputs the last usable one is 192, giving 192
  // / 2 + 1 = 97 outputs.
  ASSERT_EQ(n, 97);  // centres 0, 2, ... 192
  EXPECT_FLOAT_EQ(out[0], static_cast<float>(hb[0]));
  // Output k is centred on 2k, at distance 2k - 1 from the impulse, which is table entry k - 1.
  // Output 32 is 63 away and uses the last entry, 31; from output 33 on the impulse is out of
  // reach.
  for (int k = 1; k <= 32; k++) EXPECT_FLOAT_EQ(out[static_cast<size_t>(k)], static_cast<float>(hb[k - 1])) << k;
  for (int k = 33; k < n; k++) EXPECT_EQ(out[static_cast<size_t>(k)], 0.0f) << k;
  // DC passes at unity.
  std::vector<float> ones(1024, 1.0f);
  Stage dc;
  dc.run(ones.data(), 1024, out.data());
  // Output 100 is centred on sample 200, far enough in that its whole window holds ones and no
  // startup zeros.
  EXPECT_NEAR(out[100], 1.0f, 1e-6);
}

TEST(AsioHalfBand, ChunkedCallsEqualOneCall) {
  // The fixed seed keeps the signal and the chunk lengths the same on each run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> in(20000);
  for (float& x : in) x = u(rng);
  std::vector<float> whole(in.size()), parts(in.size());
  Stage a, b;
  const int n_whole = a.run(in.data(), static_cast<int>(in.size()), whole.data());
  int n_parts = 0;
  size_t pos = 0;
  std::uniform_int_distribution<int> len(1, 300);
  while (pos < in.size()) {
    int k = std::min<int>(len(rng), static_cast<int>(in.size() - pos));
    // The prediction must be taken before run, which advances the g and cemit it depends on.
    const int expect = dsd_hb_outputs_for(k, b.g, b.cemit);
    const int got = b.run(in.data() + pos, k, parts.data() + n_parts);
    ASSERT_EQ(got, expect);
    n_parts += got;
    pos += static_cast<size_t>(k);
  }
  ASSERT_EQ(n_parts, n_whole);
  // Equality is exact on purpose: a chunk border must not alter the arithmetic, not even in the
  // last bit. Chunks of 1 to 300 samples fall on both sides of the filter's 127-sample span.
  for (int i = 0; i < n_whole; i++) ASSERT_EQ(parts[static_cast<size_t>(i)], whole[static_cast<size_t>(i)]) << i;
}

TEST(AsioHalfBand, OutputNeedsEnoughInputAndKeepsHistory) {
  std::vector<float> in(256), out(256);
  // Each sample equals its index, so a history slot shows directly which input it holds.
  for (int i = 0; i < 256; i++) in[static_cast<size_t>(i)] = static_cast<float>(i);
  Stage s;
  EXPECT_EQ(s.run(in.data(), 63, out.data()), 0);  // count below cemit - g + 66 = 64
  // Input that yields no output must still be kept, since the next single sample completes the
  // first window.
  EXPECT_EQ(s.len, 63);
  EXPECT_EQ(s.run(in.data() + 63, 1, out.data()), 1);
  Stage h;
  h.run(in.data(), 128, out.data());
  h.run(in.data() + 128, 64, out.data());
  // 64 old samples (64..127) and 64 new ones (128..191).
  ASSERT_EQ(h.len, 128);
  // Of 192 samples in total only the latest 128 remain, oldest first, so slot i holds sample 64 +
  // i.
  for (int i = 0; i < 128; i++) EXPECT_EQ(h.hist[i], static_cast<float>(64 + i)) << i;
}
