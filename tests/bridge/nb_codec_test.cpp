/*
 * Pins down the bridge codec's wire format and its refusals with fixed byte vectors. The records
 * go through a table that packs, checks chosen bytes, unpacks and probes the size limits; frames,
 * sample packing, beacon texts, text cleaning, rate arithmetic and the port settings have tests of
 * their own. Expected offsets and bytes are written out as literals, so a layout change made alike
 * in the packer and the unpacker still fails here. Multi-byte numbers are little-endian
 * throughout.
 */
#include "bridge/nb_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Packs the samples into three bytes each, so a test can compare whole byte vectors.
Bytes pcm24(std::initializer_list<float> in) {
  std::vector<float> v(in);
  Bytes out(v.size() * 3);
  nb_pack_pcm24(v.data(), v.size(), out.data());
  return out;
}

// One record of the round-trip table: packs a filled record, checks size and
// chosen wire bytes, unpacks and compares, and checks the size limits.
struct RecordCase {
  const char* name;
  size_t size;
  // Both functions are lambdas that capture the sample records of the test by reference, so a case
  // must not outlive the test body that owns those records.
  std::function<size_t(uint8_t*, size_t)> pack;
  std::function<int(const uint8_t*, size_t)> unpack_and_compare;  // -1 refused, 0 equal, 1 differs
  std::vector<std::pair<size_t, uint8_t>> bytes;                  // offset, expected byte
};

TEST(NbCodec, EveryRecordRoundTripsAtItsWireSize) {
  NbHello hello{1, 0x1234, "ZORV", "1.2.3"};
  NbHelloAck hack{1, 2, 0xA1B2C3D4};
  // The wire offsets follow from the field widths: the device name starts at 10 and takes 64
  // bytes, the backend starts at 74 and takes 32, and the two values sit at 106 and 110, which
  // gives 114 bytes. 500 is 0x1F4, hence F4 01 at offset 110.
  NbCaps caps{1, 2, 0x28, 7, 3, 0, 0, "Acme DAC", "WASAPI", 50, 500};
  // 192000 is 0x02EE00, so the bytes from offset 2 are 00 EE 02.
  NbSetFormat fmt{1, 2, 192000, 24, 3, 0};
  // 705600 is 0x0AC440, sent as 40 C4 0A 00 from offset 4.
  NbSetFormatAck fack{6, 1, 24, 705600};
  NbStatus st{150, 999999, 3, 7, 0x01020304};
  NbSetDevice sdev{16};
  NbSetDeviceAck sack{1, 4, 0};
  NbError err{5};
  // Zeroed first, so the name slots not filled below are empty strings.
  NbDevices dev{};
  dev.count = 3;
  dev.current = 2;
  std::strcpy(dev.names[0], "Windows Default");
  std::strcpy(dev.names[1], "USB DAC");
  std::strcpy(dev.names[2], "Küche");

  std::vector<RecordCase> cases = {
      {"hello", 52, [&](uint8_t* b, size_t c) { return nb_hello_pack(&hello, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbHello o;
         if (nb_hello_unpack(p, n, &o)) return -1;
         return o.version == 1 && o.session == 0x1234 && !std::strcmp(o.name, "ZORV") &&
                        !std::strcmp(o.version_text, "1.2.3")
                    ? 0
                    : 1;
       },
       {{0, 1}, {2, 0x34}, {3, 0x12}, {4, 'Z'}, {8, 0}, {36, '1'}, {51, 0}}},
      {"hello_ack", 8, [&](uint8_t* b, size_t c) { return nb_hello_ack_pack(&hack, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbHelloAck o;
         if (nb_hello_ack_unpack(p, n, &o)) return -1;
         return o.version == 1 && o.status == 2 && o.session_id == 0xA1B2C3D4 ? 0 : 1;
       },
       {{2, 2}, {4, 0xD4}, {7, 0xA1}}},
      {"caps", 114, [&](uint8_t* b, size_t c) { return nb_caps_pack(&caps, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbCaps o;
         if (nb_caps_unpack(p, n, &o)) return -1;
         return o.fixed1 == 1 && o.fixed2 == 2 && o.rate_mask == 0x28 && o.bits_mask == 7 && o.dop_max_gear == 3 &&
                        !std::strcmp(o.device_name, "Acme DAC") && !std::strcmp(o.backend, "WASAPI") &&
                        o.value1 == 50 && o.value2 == 500
                    ? 0
                    : 1;
       },
       {{0, 1}, {1, 2}, {2, 0x28}, {6, 7}, {7, 3}, {10, 'A'}, {74, 'W'}, {106, 50}, {110, 0xF4}, {111, 1}}},
      {"set_format", 9, [&](uint8_t* b, size_t c) { return nb_set_format_pack(&fmt, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbSetFormat o;
         if (nb_set_format_unpack(p, n, &o)) return -1;
         return o.stream_type == 1 && o.channels == 2 && o.rate == 192000 && o.source_bits == 24 && o.gear == 3 ? 0 : 1;
       },
       {{0, 1}, {1, 2}, {2, 0x00}, {3, 0xEE}, {4, 0x02}, {6, 24}, {7, 3}}},
      {"set_format_ack", 8, [&](uint8_t* b, size_t c) { return nb_set_format_ack_pack(&fack, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbSetFormatAck o;
         if (nb_set_format_ack_unpack(p, n, &o)) return -1;
         return o.error == 6 && o.container == 1 && o.bits == 24 && o.rate == 705600 ? 0 : 1;
       },
       {{0, 6}, {2, 1}, {3, 24}, {4, 0x40}, {5, 0xC4}, {6, 0x0A}, {7, 0}}},
      {"status", 20, [&](uint8_t* b, size_t c) { return nb_status_pack(&st, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbStatus o;
         if (nb_status_unpack(p, n, &o)) return -1;
         return o.buffered_ms == 150 && o.capacity_ms == 999999 && o.state == 3 && o.xruns == 7 &&
                        o.dropped == 0x01020304
                    ? 0
                    : 1;
       },
       {{0, 150}, {8, 3}, {12, 7}, {16, 4}, {19, 1}}},
      // Above 32 bits: a session of many hours at the highest rates.
      {"played", 8, [&](uint8_t* b, size_t c) { return nb_played_pack(0x0102030405060708ull, b, c); },
       [&](const uint8_t* p, size_t n) {
         uint64_t o = 0;
         if (nb_played_unpack(p, n, &o)) return -1;
         return o == 0x0102030405060708ull ? 0 : 1;
       },
       {{0, 8}, {3, 5}, {4, 4}, {7, 1}}},
      {"devices", 4 + 64 * 3, [&](uint8_t* b, size_t c) { return nb_devices_pack(&dev, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbDevices o;
         if (nb_devices_unpack(p, n, &o)) return -1;
         // Only three names travel, yet slot 3 must read back as empty. Name i starts at 4 + 64 *
         // i, so the third one begins at offset 132.
         return o.count == 3 && o.current == 2 && !std::strcmp(o.names[1], "USB DAC") &&
                        !std::strcmp(o.names[2], "Küche") && o.names[3][0] == 0
                    ? 0
                    : 1;
       },
       {{0, 3}, {1, 2}, {2, 0}, {3, 0}, {4, 'W'}, {68, 'U'}, {132, 'K'}}},
      {"set_device", 1, [&](uint8_t* b, size_t c) { return nb_set_device_pack(&sdev, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbSetDevice o;
         if (nb_set_device_unpack(p, n, &o)) return -1;
         return o.selection == 16 ? 0 : 1;
       },
       {{0, 16}}},
      {"set_device_ack", 4, [&](uint8_t* b, size_t c) { return nb_set_device_ack_pack(&sack, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbSetDeviceAck o;
         if (nb_set_device_ack_unpack(p, n, &o)) return -1;
         return o.error == 1 && o.current == 4 ? 0 : 1;
       },
       {{0, 1}, {1, 0}, {2, 4}, {3, 0}}},
      {"error", 66, [&](uint8_t* b, size_t c) { return nb_error_pack(&err, b, c); },
       [&](const uint8_t* p, size_t n) {
         NbError o;
         if (nb_error_unpack(p, n, &o)) return -1;
         return o.code == 5 ? 0 : 1;
       },
       {{0, 5}, {1, 0}, {2, 0}, {65, 0}}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The eight spare bytes hold 0xEE, so a write just past the record shows, and the packer must
    // return the record's size and not the capacity it was given.
    Bytes buf(c.size + 8, 0xEE);
    // Fatal on failure, since the byte checks below mean nothing without a packed record.
    ASSERT_EQ(c.pack(buf.data(), buf.size()), c.size);
    EXPECT_EQ(buf[c.size], 0xEE) << "wrote past its size";
    for (auto [off, val] : c.bytes) EXPECT_EQ(buf[off], val) << "offset " << off;
    EXPECT_EQ(c.unpack_and_compare(buf.data(), c.size), 0);
    // Size limits: a buffer one byte short is refused; only the exact length unpacks.
    Bytes small(c.size - 1);
    EXPECT_EQ(c.pack(small.data(), small.size()), 0u);
    EXPECT_EQ(c.unpack_and_compare(buf.data(), c.size - 1), -1);
    // The spare bytes keep this longer length inside the buffer.
    EXPECT_EQ(c.unpack_and_compare(buf.data(), c.size + 1), -1);
  }
}

TEST(NbCodec, StringFieldsAreCutAndTerminated) {
  NbCaps caps{};
  std::string long_name(70, 'x');
  // Longer than the field on purpose: 70 characters are cut to what device_name holds with its
  // terminator.
  std::snprintf(caps.device_name, sizeof caps.device_name, "%s", long_name.c_str());
  Bytes b(NB_CAPS_SIZE);
  ASSERT_EQ(nb_caps_pack(&caps, b.data(), b.size()), NB_CAPS_SIZE);
  // The name field covers offsets 10 to 73, so its last character is at 72 and the NUL at 73.
  EXPECT_EQ(b[10 + 62], 'x');
  EXPECT_EQ(b[10 + 63], 0);

  // A field filled to its last byte loses that byte when read.
  Bytes hello(NB_HELLO_SIZE, 0);
  // Offset 4 is the name field; its 32 bytes are filled up to the version text at 36, so no NUL is
  // left in it.
  std::memset(hello.data() + 4, 'n', 32);
  NbHello h;
  ASSERT_EQ(nb_hello_unpack(hello.data(), hello.size(), &h), 0);
  EXPECT_EQ(std::string(h.name), std::string(31, 'n'));

  NbHello w{1, 0, "", ""};
  std::memset(w.name, 'a', sizeof w.name);  // not terminated: the writer stops at 31
  Bytes out(NB_HELLO_SIZE);
  nb_hello_pack(&w, out.data(), out.size());
  // Index 30 is the last of the 31 characters kept, and index 31 is the terminator.
  EXPECT_EQ(out[4 + 30], 'a');
  EXPECT_EQ(out[4 + 31], 0);
}

// A device list holds 1 to 17 names, and its length must be exactly 4 + 64 * count.
TEST(NbCodec, DevicesLimits) {
  NbDevices d{};
  d.count = 18;
  // Room for more than 18 names, so the refusal of 18 comes from the count and not from a lack of
  // space.
  Bytes b(nb_devices_size(18) + 64);
  EXPECT_EQ(nb_devices_pack(&d, b.data(), b.size()), 0u);
  d.count = 0;
  EXPECT_EQ(nb_devices_pack(&d, b.data(), b.size()), 0u);
  d.count = 17;
  // 17 is accepted as a count; here the buffer is one byte too small.
  EXPECT_EQ(nb_devices_pack(&d, b.data(), nb_devices_size(17) - 1), 0u);
  EXPECT_EQ(nb_devices_pack(&d, b.data(), b.size()), nb_devices_size(17));
  EXPECT_EQ(nb_devices_pack(nullptr, b.data(), b.size()), 0u);

  NbDevices o;
  // 68 is 4 + 64: the header and one name.
  Bytes one(68, 0);
  one[0] = 1;
  EXPECT_EQ(nb_devices_unpack(one.data(), 68, &o), 0);
  one.push_back(0);
  EXPECT_EQ(nb_devices_unpack(one.data(), 69, &o), -1);
  Bytes two(4 + 64 * 2, 0);
  two[0] = 1;  // count disagrees with the length
  EXPECT_EQ(nb_devices_unpack(two.data(), two.size(), &o), -1);
  Bytes many(nb_devices_size(18), 0);
  // The length agrees with the count here, so the count alone is what gets refused.
  many[0] = 18;
  EXPECT_EQ(nb_devices_unpack(many.data(), many.size(), &o), -1);
  // Shorter than the 4-byte header that holds the count.
  EXPECT_EQ(nb_devices_unpack(one.data(), 3, &o), -1);
  EXPECT_EQ(nb_devices_unpack(one.data(), 68, nullptr), -1);
}

// A frame is a 10-byte header (4 of magic, 2 of type, 4 of payload length) and then the payload.
// The peek gives the whole frame's size once all of it is there, 0 while more bytes are needed and
// -1 when the header can never become a valid frame.
TEST(NbCodec, FramePeekEncodeAndDecode) {
  Bytes f(110, 0);
  // A null payload with a length is allowed: 10 + 100 bytes are still reported.
  ASSERT_EQ(nb_frame_encode(f.data(), f.size(), NB_MSG_PCM_DATA, nullptr, 100), 110u);
  // Nine bytes are not yet a header; fifty are a header with an unfinished payload. Both mean
  // wait.
  EXPECT_EQ(nb_frame_peek(f.data(), 9), 0);
  EXPECT_EQ(nb_frame_peek(f.data(), 50), 0);
  EXPECT_EQ(nb_frame_peek(f.data(), 110), 110);
  EXPECT_EQ(nb_frame_peek(nullptr, 110), 0);
  uint16_t type = 0;
  const uint8_t* payload = nullptr;
  uint32_t len = 0;
  nb_frame_decode(f.data(), &type, &payload, &len);
  EXPECT_EQ(type, NB_MSG_PCM_DATA);
  EXPECT_EQ(len, 100u);
  // The payload points into the frame buffer and is not a copy, so it is valid only as long as
  // that buffer.
  EXPECT_EQ(payload, f.data() + 10);
  // Each output may be left out.
  nb_frame_decode(f.data(), nullptr, nullptr, nullptr);

  Bytes bad = f;
  // Spoils the last byte of the magic; ten bytes are enough to refuse the frame without waiting
  // for its payload.
  bad[3] = '2';
  EXPECT_EQ(nb_frame_peek(bad.data(), 10), -1);
  // Magic first, then the 16 MiB limit.
  Bytes big(10);
  // The header writer does not apply the limit itself, which lets the test build a header that the
  // peek has to refuse.
  nb_frame_header_put(big.data(), NB_MSG_PCM_DATA, NB_MAX_PAYLOAD + 1);
  EXPECT_EQ(nb_frame_peek(big.data(), 10), -1);
  nb_frame_header_put(big.data(), NB_MSG_PCM_DATA, NB_MAX_PAYLOAD);
  // Exactly at the limit the header is valid, so the answer is to wait for the payload.
  EXPECT_EQ(nb_frame_peek(big.data(), 10), 0);

  // An empty frame is exactly the header.
  Bytes empty(10);
  EXPECT_EQ(nb_frame_encode(empty.data(), empty.size(), NB_MSG_FLUSH, nullptr, 0), 10u);
  EXPECT_EQ(nb_frame_peek(empty.data(), 10), 10);
  // Compared by length because the header contains NUL bytes. The type comes out as 08 00 and the
  // payload length as four zeros.
  EXPECT_EQ(std::memcmp(empty.data(), "ZNB1\x08\x00\x00\x00\x00\x00", 10), 0);

  // One byte less than the 110 needed.
  EXPECT_EQ(nb_frame_encode(f.data(), 109, NB_MSG_PCM_DATA, nullptr, 100), 0u);
  EXPECT_EQ(nb_frame_encode(nullptr, 110, NB_MSG_PCM_DATA, nullptr, 100), 0u);
  EXPECT_EQ(nb_frame_encode(f.data(), f.size(), NB_MSG_PCM_DATA, nullptr, NB_MAX_PAYLOAD + 1), 0u);
  // The largest frame allowed: 16 MiB of payload and the header.
  Bytes max(NB_MAX_PAYLOAD + 10);
  EXPECT_EQ(nb_frame_encode(max.data(), max.size(), NB_MSG_PCM_DATA, nullptr, NB_MAX_PAYLOAD), max.size());
  EXPECT_EQ(nb_frame_peek(max.data(), max.size()), (long)max.size());
}

TEST(NbCodec, Pcm24PackingVectors) {
  // Samples are scaled by 2^23, rounded and clamped to the 24-bit range, low byte first. 0.5 gives
  // 4194304, or 0x400000, sent as 00 00 40. 1.0 would give 0x800000, one above the top code, and
  // is held at 0x7FFFFF. NaN of either sign becomes silence.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    uint8_t b0, b1, b2;
  } cases[] = {
      {1.0f, 0xFF, 0xFF, 0x7F},   {-1.0f, 0x00, 0x00, 0x80},  {0.5f, 0x00, 0x00, 0x40},
      {-0.5f, 0x00, 0x00, 0xC0},  {0.0f, 0, 0, 0},             {2.0f, 0xFF, 0xFF, 0x7F},
      {-3.0f, 0x00, 0x00, 0x80},  {inf, 0xFF, 0xFF, 0x7F},     {-inf, 0x00, 0x00, 0x80},
      {nan, 0, 0, 0},             {-nan, 0, 0, 0},              {1.0f / 8388608.0f, 1, 0, 0},
      {-1.0f / 8388608.0f, 0xFF, 0xFF, 0xFF},                  {1.5f / 8388608.0f, 2, 0, 0},  // ties to even
  };
  for (const Case& c : cases) {
    // Each case goes in alone, so one wrong vector does not hide the next.
    Bytes b = pcm24({c.in});
    EXPECT_EQ(b, (Bytes{c.b0, c.b1, c.b2})) << c.in;
  }
  // Interleaved order is kept.
  EXPECT_EQ(pcm24({1.0f, -1.0f}), (Bytes{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}));
}

// The player holds a 24-bit code c as c / 2^23; every one must reach the
// receiver as c (a scale of 8388607 moved half of them one code toward zero).
TEST(NbCodec, Pcm24CarriesEvery24BitCode) {
  std::vector<float> in;
  std::vector<int32_t> codes;
  // Sampling every 1021st code gives 16433 of them across the range. The step is odd, so the low
  // byte goes through all its values.
  for (int32_t c = -8388608; c <= 8388607; c += 1021) codes.push_back(c);
  // The ends of the range and the neighbourhood of half scale, where clamping and rounding errors
  // would show first.
  for (int32_t c : {-8388608, -8388607, -4194305, 4194304, 4194305, 8388606, 8388607}) codes.push_back(c);
  // Exact: a float has 24 significant bits and the divisor is a power of two, so any difference
  // found below comes from the packer.
  for (int32_t c : codes) in.push_back((float)c / 8388608.0f);
  Bytes out(in.size() * 3);
  nb_pack_pcm24(in.data(), in.size(), out.data());
  // Counted instead of checked one by one, so a wrong scale gives one failure and not thousands.
  size_t wrong = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    // The three bytes go into the top of a 32-bit word, and the shift back down by 8 extends the
    // sign: 00 00 80 becomes 0x80000000 and then -8388608.
    const int32_t got = (int32_t)((uint32_t)out[3 * i] << 8 | (uint32_t)out[3 * i + 1] << 16 | (uint32_t)out[3 * i + 2] << 24) >> 8;
    if (got != codes[i]) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "of " << codes.size();
}

TEST(NbCodec, DsdPackingVectors) {
  // The first sample becomes the highest bit, and a positive sample is a 1: this row reads 1000
  // 0001, or 0x81.
  float mono[8] = {1, -1, -1, -1, -1, -1, -1, 1};
  uint8_t out[4] = {};
  EXPECT_EQ(nb_pack_dsd(mono, 8, 1, out), 1u);
  EXPECT_EQ(out[0], 0x81);

  // 15 stereo frames: one byte per channel, the last 7 frames are not packed.
  std::vector<float> st(30);
  for (int f = 0; f < 15; ++f) {
    st[2 * f] = f == 0 ? 1.0f : -1.0f;    // L: 1000 0000
    st[2 * f + 1] = f % 2 ? 1.0f : -0.0f; // R: -0.0 counts as a 1 (>= 0)
  }
  // The result counts bytes over all channels: 15 / 8 gives one whole byte for each of the two
  // channels. They are interleaved, left first.
  EXPECT_EQ(nb_pack_dsd(st.data(), 15, 2, out), 2u);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0xFF);
  // Fewer than eight frames make no byte.
  EXPECT_EQ(nb_pack_dsd(st.data(), 7, 2, out), 0u);
  float nan_bits[8];
  for (float& v : nan_bits) v = std::numeric_limits<float>::quiet_NaN();
  nb_pack_dsd(nan_bits, 8, 1, out);
  // A comparison with NaN is false, so each such sample packs as a 0 bit.
  EXPECT_EQ(out[0], 0x00);
}

TEST(NbCodec, BeaconAddressToken) {
  char addr[64];
  // The name contains a blank, so the address cannot be found by counting words from the front; it
  // is the third word from the end, before the two ports.
  const char* ok = "ZEREROR1 Living Room 192.168.1.20 17272 17273";
  ASSERT_TRUE(nb_beacon_address(ok, std::strlen(ok), addr, sizeof addr));
  EXPECT_STREQ(addr, "192.168.1.20");
  const char* plain = "ZEREROR1 tolvan 10.0.0.5 17272 17273";
  ASSERT_TRUE(nb_beacon_address(plain, std::strlen(plain), addr, sizeof addr));
  EXPECT_STREQ(addr, "10.0.0.5");
  // Not NUL-terminated: the length decides.
  std::string padded = std::string(plain) + "garbage";
  ASSERT_TRUE(nb_beacon_address(padded.data(), std::strlen(plain), addr, sizeof addr));
  EXPECT_STREQ(addr, "10.0.0.5");
  // In order: no name, another digit in the magic, a magic not followed by a blank, the magic
  // alone, an empty text and a foreign text.
  for (const char* bad : {"ZEREROR1 1.2.3.4 17272", "ZEREROR2 x 1.2.3.4 1 2", "ZEREROR1x 1.2.3.4 1 2", "ZEREROR1",
                          "", "hello world 1.2.3.4 1 2"}) {
    EXPECT_FALSE(nb_beacon_address(bad, std::strlen(bad), addr, sizeof addr)) << bad;
  }
  char text[128];
  // Formatting is the reverse of the parse above and must give the same text; the length returned
  // leaves out the NUL.
  size_t n = nb_beacon_format(text, sizeof text, "Living Room", "192.168.1.20", 17272, 17273);
  EXPECT_STREQ(text, ok);
  EXPECT_EQ(n, std::strlen(ok));
  // An address too long for the buffer is cut and still counts as found: 8 bytes hold seven
  // characters and the NUL.
  ASSERT_TRUE(nb_beacon_address(text, n, addr, 8));
  EXPECT_STREQ(addr, "192.168");
}

TEST(NbCodec, PeerTextsLoseControlBytes) {
  // Each refused byte turns into one '?', so the length of a text never changes: the two-byte C1
  // control gives two marks and the three-byte surrogate three. Some literals are split because a
  // hex escape would otherwise take in the letters that follow it, such as the E after \x07.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\x1b[2J\x1b]0;pwn\x07" "EVIL", "?[2J?]0;pwn?EVIL"},
      {"tab\there\r\n", "tab?here??"},
      {"del\x7f", "del?"},
      {"K\xc3\xbc" "che \xe5\xae\xa2\xe5\x8e\x85", "K\xc3\xbc" "che \xe5\xae\xa2\xe5\x8e\x85"},  // valid UTF-8 stays
      {"csi\xc2\x9b" "31m", "csi??31m"},                      // C1 control as UTF-8
      {"raw\x9b" "31m", "raw?31m"},                           // bare C1 byte
      {"\xff\xfe", "??"},
      {"\xc0\xaf", "??"},                                     // overlong '/'
      {"cut\xe4\xb8", "cut??"},                               // truncated sequence at the end
      {"\xed\xa0\x80", "???"},                                // surrogate
  };
  for (const Case& c : cases) {
    char buf[64];
    // The cleaning works in place, so the literal is copied to a writable buffer first.
    std::snprintf(buf, sizeof buf, "%s", c.in);
    nb_text_sanitize(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  char field[8] = {'a', 'b', '\x1b', 'c', 'd', 'e', 'f', 'g'};  // not terminated
  char dst[6];
  // The source is bounded by its own size, as it has no NUL. Six bytes of room take five
  // characters and the terminator, and the escape byte is replaced on the way.
  nb_text_copy_safe(dst, sizeof dst, field, sizeof field);
  EXPECT_STREQ(dst, "ab?cd");
}

TEST(NbCodec, RatesGearsAndBytesPerMs) {
  EXPECT_EQ(nb_rate_index(44100), 0);
  EXPECT_EQ(nb_rate_index(384000), 7);
  EXPECT_EQ(nb_rate_index(22050), -1);
  // The carrier takes 16 DSD bits per sample: DSD64 runs at 2822400 bits a second, which gives
  // 176400, and each further gear doubles it. Gear 4 does not exist and gives 0.
  EXPECT_EQ(nb_dop_carrier_rate(1), 176400);
  EXPECT_EQ(nb_dop_carrier_rate(2), 352800);
  EXPECT_EQ(nb_dop_carrier_rate(3), 705600);
  EXPECT_EQ(nb_dop_carrier_rate(4), 0);
  // A DSD512 converter crosses the bridge at DSD256 and says so (gear 3).
  EXPECT_EQ(nb_bridge_multiple(512), 256);
  EXPECT_EQ(nb_bridge_multiple(1024), 256);
  EXPECT_EQ(nb_gear_of_multiple(nb_bridge_multiple(512)), 3);
  EXPECT_EQ(nb_gear_of_multiple(nb_bridge_multiple(64)), 1);
  // 512 has no gear of its own, so a multiple has to go through nb_bridge_multiple first.
  EXPECT_EQ(nb_gear_of_multiple(512), 0);
  // Neither 96 nor 32 is a multiple the bridge can carry, and 0 says so.
  EXPECT_EQ(nb_bridge_multiple(96), 0);
  EXPECT_EQ(nb_bridge_multiple(32), 0);
  // For stream type 0 this is rate * 2 channels * 3 bytes / 1000, rounded down: 44100 gives 264.6
  // and so 264.
  EXPECT_EQ(nb_bytes_per_ms(0, 44100, 1), 264u);
  EXPECT_EQ(nb_bytes_per_ms(0, 48000, 1), 288u);
  EXPECT_EQ(nb_bytes_per_ms(0, 96000, 1), 576u);
  EXPECT_EQ(nb_bytes_per_ms(0, 192000, 1), 1152u);
  // For stream type 1 the gear decides and the rate may be 0: 2822400 / 8 bits * 2 channels / 1000
  // is 705.6, cut to 705. The higher gears double the unrounded value, hence 1411 and not 1410.
  EXPECT_EQ(nb_bytes_per_ms(1, 0, 1), 705u);
  EXPECT_EQ(nb_bytes_per_ms(1, 0, 2), 1411u);
  EXPECT_EQ(nb_bytes_per_ms(1, 0, 3), 2822u);
  EXPECT_EQ(nb_bytes_per_ms(1, 0, 4), 0u);
}

TEST(NbCodec, NetConfigDefaultsAndOverrides) {
  // Cleared first, so values set in the shell that runs the tests cannot change the defaults
  // expected here.
  unsetenv("SONAVEIL_NB_CTRL_PORT");
  unsetenv("SONAVEIL_NB_REPLY_MS");
  NbNetConfig d = nb_net_config();
  EXPECT_EQ(d.ctrl_port, 17272);
  EXPECT_EQ(d.audio_port, 17273);
  EXPECT_EQ(d.beacon_port, 50000);
  EXPECT_EQ(d.reply_ms, 4000);
  EXPECT_EQ(d.connect_ms, 2000);
  setenv("SONAVEIL_NB_CTRL_PORT", "27272", 1);
  setenv("SONAVEIL_NB_REPLY_MS", "250", 1);
  // The settings are read from the environment at each call, so the new values show up within the
  // same process.
  NbNetConfig o = nb_net_config();
  EXPECT_EQ(o.ctrl_port, 27272);
  EXPECT_EQ(o.reply_ms, 250);
  // 70000 is above 65535, the highest port number.
  setenv("SONAVEIL_NB_CTRL_PORT", "70000", 1);  // out of range keeps the default
  EXPECT_EQ(nb_net_config().ctrl_port, 17272);
  // The environment is shared by the whole process, so the overrides are removed before other
  // tests run.
  unsetenv("SONAVEIL_NB_CTRL_PORT");
  unsetenv("SONAVEIL_NB_REPLY_MS");
}

}  // namespace
