// DSD file source: DSF and DSDIFF fixtures written here give back their exact
// bits through DsdFile_ReadDSD (any call split, seeks, the end of the file)
// and their modulated tone through DsdFile_Read; malformed or hostile inputs
// are refused with a clear error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dsd/hq_dsd.h"
#include "dsd_fixture.h"
#include "support/temp_files.h"
#include "dsd_test_util.h"

namespace fs = std::filesystem;

namespace {

// One folder per test process, removed when it ends (ctest runs a process
// per test).
std::string tmp_dir() {
  // Created on the first call and shared by the later ones; being static, it is removed when the
  // process exits normally, after the tests have closed their files.
  static const testfiles::TempDir dir("sonaveil_dsd");
  return dir.path;
}

std::string tmp_path(const std::string& name) { return tmp_dir() + "/" + name; }

// Deterministic bits with no structure a reader could get right by accident.
dsdfix::Bits pattern_bits(int channels, size_t nbits) {
  // One generator runs through all channels in turn, so left and right differ and a swap of
  // channels shows up as a mismatch. The bit is taken from position 27 because the low bits of
  // such a generator repeat quickly: with an odd multiplier and an odd increment, bit 0 simply
  // alternates.
  dsdfix::Bits b(channels, std::vector<uint8_t>(nbits));
  uint32_t x = 0x2468ACE1u;
  for (size_t i = 0; i < nbits; i++)
    for (int c = 0; c < channels; c++) {
      x = x * 1664525u + 1013904223u;
      b[c][i] = (uint8_t)((x >> 27) & 1);
    }
  return b;
}

// Turns interleaved samples of +1 and -1 into one bit list per channel, the form the fixture
// writers take; a trailing partial frame is dropped.
dsdfix::Bits bits_of(const std::vector<float>& v, int channels) {
  const size_t n = v.size() / channels;
  dsdfix::Bits b(channels, std::vector<uint8_t>(n));
  for (size_t i = 0; i < n; i++)
    for (int c = 0; c < channels; c++) b[c][i] = v[i * channels + c] > 0;
  return b;
}

struct FileCloser {
  void operator()(DsdFile* f) const { DsdFile_Close(f); }
};
using FilePtr = std::unique_ptr<DsdFile, FileCloser>;

// True when the interleaved samples in got are exactly the bits of b from first_bit on, a set bit
// being +1.0 and a clear one -1.0. The caller must keep first_bit + frames within the length of b.
bool matches(const dsdfix::Bits& b, const float* got, size_t first_bit, size_t frames) {
  const int ch = (int)b.size();
  for (size_t i = 0; i < frames; i++)
    for (int c = 0; c < ch; c++)
      if (got[i * ch + c] != (b[c][first_bit + i] ? 1.0f : -1.0f)) return false;
  return true;
}

struct Kind {
  const char* name;
  bool dff;
  int channels;
};
const Kind kKinds[] = {{"dsf-stereo", false, 2}, {"dsf-mono", false, 1}, {"dff-stereo", true, 2}, {"dff-mono", true, 1}};

// Writes b in the container of k and returns the path. Tests that share a kind pass a tag to keep
// their file names apart. The check is an EXPECT because ASSERT returns without a value, which a
// function returning a string does not allow.
std::string write_fixture(const Kind& k, const dsdfix::Bits& b, const std::string& tag = "") {
  const std::string p = tmp_path(std::string(k.name) + tag + (k.dff ? ".dff" : ".dsf"));
  EXPECT_TRUE(dsdfix::write_file(p, k.dff ? dsdfix::make_dff(b) : dsdfix::make_dsf(b)));
  return p;
}

}  // namespace

TEST(DsdFile, ProbeRates) {
  const dsdfix::Bits b = pattern_bits(2, 8 * 4096);
  dsdfix::DsfOptions so;
  dsdfix::write_file(tmp_path("p64.dsf"), dsdfix::make_dsf(b, so));
  // The probe reports the bit clock divided by 8, the byte rate of one channel: 2822400 / 8 =
  // 352800 here, and 11289600 / 8 = 1411200 for the DSDIFF file below. Whatever it cannot
  // recognise or open gives 0.
  EXPECT_EQ(DsdFile_ProbeRate(tmp_path("p64.dsf").c_str()), 352800);
  dsdfix::DffOptions d;
  d.bitclock = 11289600;
  dsdfix::write_file(tmp_path("p256.dff"), dsdfix::make_dff(b, d));
  EXPECT_EQ(DsdFile_ProbeRate(tmp_path("p256.dff").c_str()), 1411200);
  d.bitclock = 45158400;
  dsdfix::write_file(tmp_path("p1024.dff"), dsdfix::make_dff(b, d));
  EXPECT_EQ(DsdFile_ProbeRate(tmp_path("p1024.dff").c_str()), 5644800);
  dsdfix::write_file(tmp_path("other.bin"), std::vector<uint8_t>(100, 0x41));
  EXPECT_EQ(DsdFile_ProbeRate(tmp_path("other.bin").c_str()), 0);
  EXPECT_EQ(DsdFile_ProbeRate(tmp_path("missing.dsf").c_str()), 0);
  EXPECT_EQ(DsdFile_ProbeRate(nullptr), 0);
}

TEST(DsdFile, RawBitsExactWithSplitsSeekAndEnd) {
  // Six whole blocks of 4096 bytes per channel, so a DSF file needs no padding and must end on
  // exactly the same bit as the DSDIFF one.
  const size_t nbits = 8 * 4096 * 6;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const dsdfix::Bits b = pattern_bits(k.channels, nbits);
    const std::string path = write_fixture(k, b);
    FilePtr f(DsdFile_Open(path.c_str(), 88200));
    ASSERT_TRUE(f) << DsdFile_GetLastError();
    EXPECT_EQ(DsdFile_GetChannels(f.get()), k.channels);
    EXPECT_EQ(DsdFile_GetDsdRate(f.get()), 352800);
    EXPECT_EQ(DsdFile_GetBitDepth(), 1);
    const int ch = k.channels;
    std::vector<float> got(nbits * ch + 64);
    // 13 + 3 frames equal one call of 16; then odd sizes, byte steps and single bits.
    size_t done = 0;
    for (int n : {13, 3, 1, 7, 8, 9, 1000, 4093, 65536}) {
      const int r = DsdFile_ReadDSD(f.get(), got.data() + done * ch, n);
      ASSERT_EQ(r, n);
      done += (size_t)r;
    }
    // The position counts frames at the rate given to open, rounded down: the calls above add up
    // to 70670 bits, and at 32 bits per frame of 88200 Hz that is 2208 frames with 14 bits over.
    EXPECT_EQ(DsdFile_GetPosition(f.get()), (int64_t)(done * 88200 / 2822400));
    for (;;) {
      const int r = DsdFile_ReadDSD(f.get(), got.data() + done * ch, 50000);
      ASSERT_GE(r, 0);
      if (r == 0) break;
      done += (size_t)r;
      // The end is not flagged by a read that still delivers bits, not even by the last, short
      // one; it takes a further read that returns 0.
      EXPECT_EQ(DsdFile_IsEOF(f.get()), 0);
    }
    EXPECT_EQ(done, nbits);
    EXPECT_EQ(DsdFile_IsEOF(f.get()), 1);
    EXPECT_EQ(DsdFile_ReadDSD(f.get(), got.data(), 16), 0);
    EXPECT_TRUE(matches(b, got.data(), 0, nbits));

    // Seek to frame 3000 at 88200 (bit 96000): the bits continue exactly there.
    ASSERT_EQ(DsdFile_Seek(f.get(), 3000), 0);
    EXPECT_EQ(DsdFile_IsEOF(f.get()), 0);
    EXPECT_EQ(DsdFile_GetPosition(f.get()), 3000);
    ASSERT_EQ(DsdFile_ReadDSD(f.get(), got.data(), 65536), 65536);
    EXPECT_TRUE(matches(b, got.data(), 96000, 65536));
    // 65536 bits at 32 per frame are 2048 frames, counted on from the seek target.
    EXPECT_EQ(DsdFile_GetPosition(f.get()), 3000 + 2048);
    ASSERT_EQ(DsdFile_Seek(f.get(), 0), 0);
    ASSERT_EQ(DsdFile_ReadDSD(f.get(), got.data(), 100), 100);
    EXPECT_TRUE(matches(b, got.data(), 0, 100));
    EXPECT_EQ(DsdFile_Seek(f.get(), -1), -1);
  }
}

// No drift: many calls whose bit counts are not a whole number of frames at
// the counting rate add up exactly.
TEST(DsdFile, PositionDoesNotDrift) {
  const Kind k = kKinds[0];
  const dsdfix::Bits b = pattern_bits(2, 8 * 4096 * 8);
  FilePtr f(DsdFile_Open(write_fixture(k, b, "drift").c_str(), 44100));
  ASSERT_TRUE(f);
  std::vector<float> buf(2 * 100);
  size_t done = 0;
  // Each call moves on by 100 / 64 = 1.5625 frames. Rounding down per call would end at 2500,
  // while the 250000 bits together make 3906 frames.
  for (int i = 0; i < 2500; i++) done += (size_t)DsdFile_ReadDSD(f.get(), buf.data(), 100);
  EXPECT_EQ(DsdFile_GetPosition(f.get()), (int64_t)(done / 64));
  DsdFile_SetOutputRate(f.get(), 88200);  // the position keeps its time
  EXPECT_EQ(DsdFile_GetSampleRate(f.get()), 88200);
  // Doubling the rate doubles the count: 3906 frames at 44100 Hz become 7812 at 88200 Hz, the same
  // moment in the file.
  EXPECT_EQ(DsdFile_GetPosition(f.get()), (int64_t)(done / 64) * 2);
}

TEST(DsdFile, PcmToneSeekEndAndRates) {
  const size_t frames = 2822400 * 2;  // two seconds of DSD64
  for (bool dff : {false, true}) {
    SCOPED_TRACE(dff ? "dff" : "dsf");
    const dsdfix::Bits b = bits_of(dsdtest::dsd_tone(64, 2, frames, 0.5), 2);  // tone 0.25 in the bits
    const Kind k = {dff ? "tone-dff" : "tone-dsf", dff, 2};
    const std::string path = write_fixture(k, b);
    for (int tier : {0, 2}) {
      // A fresh handle for each tier, since the loop below reads the file to its end. An output
      // rate of 0 selects the default of 96000.
      FilePtr f(DsdFile_Open(path.c_str(), 0));
      ASSERT_TRUE(f);
      EXPECT_EQ(DsdFile_GetSampleRate(f.get()), 96000);
      // Two seconds are 192000 frames. The 5644800 bits fill 172.3 blocks of 32768 bits, so DSF
      // rounds up to 173, which adds about 819 frames of padding; even a whole extra block would
      // be 1115, still within the tolerance.
      EXPECT_NEAR((double)DsdFile_GetTotalFrames(f.get()), 192000, 1200);  // DSF counts its padded last block
      EXPECT_EQ(DsdFile_SetResamplerQuality(f.get(), tier), 0);
      std::vector<float> pcm(2 * 200000);
      size_t got = 0;
      for (;;) {
        const int r = DsdFile_Read(f.get(), pcm.data() + got * 2, 4000);
        if (r == 0) break;
        got += (size_t)r;
        ASSERT_LE(got, 200000u);
      }
      EXPECT_EQ(DsdFile_IsEOF(f.get()), 1);
      EXPECT_EQ(DsdFile_Read(f.get(), pcm.data(), 10), 0);
      EXPECT_NEAR((double)got, 192000, 1200);
      for (int c = 0; c < 2; c++) {
        const double a = dsdtest::tone_amplitude(pcm.data(), 9600, 96000, 2, c, 96000, 1000);
        // The PCM path raises the level by 4 dB, a factor of 1.585, so the tone of 0.25 in the
        // bits should come out near 0.396. At that size it stays below the range where the lift
        // starts to bend.
        const double g = dsdtest::db(a / 0.25);
        std::printf("[DSD] %s tier %d ch%d: PCM tone %.3f dB re the bits (stated +4.000)\n", dff ? "dff" : "dsf",
                    tier, c, g);
        EXPECT_NEAR(g, 4.0, 0.2);
      }
      // Seek to 1 s: the position says so and the tone goes on.
      ASSERT_EQ(DsdFile_Seek(f.get(), 96000), 0);
      EXPECT_EQ(DsdFile_GetPosition(f.get()), 96000);
      EXPECT_EQ(DsdFile_IsEOF(f.get()), 0);
      // Half a second from the 1 s mark leaves enough of the file for the quarter second that is
      // read after the rate change.
      ASSERT_EQ(DsdFile_Read(f.get(), pcm.data(), 48000), 48000);
      EXPECT_NEAR(dsdtest::db(dsdtest::tone_amplitude(pcm.data(), 4800, 38400, 2, 0, 96000, 1000) / 0.25), 4.0, 0.2);
      // A new mixer rate: the tone stays at 1 kHz there.
      ASSERT_EQ(DsdFile_UpdateMixerRate(f.get(), 48000), 0);
      EXPECT_EQ(DsdFile_GetSampleRate(f.get()), 48000);
      // Half the rate gives half the frames for the same two seconds, and the tolerance is halved
      // with it.
      EXPECT_NEAR((double)DsdFile_GetTotalFrames(f.get()), 96000, 600);
      ASSERT_EQ(DsdFile_Read(f.get(), pcm.data(), 12000), 12000);
      // The window starts 2400 frames in, 50 ms after the switch. Had the output stayed at the old
      // rate, the tone would not be at 1 kHz when measured at 48000 Hz.
      EXPECT_NEAR(dsdtest::db(dsdtest::tone_amplitude(pcm.data(), 2400, 9600, 2, 1, 48000, 1000) / 0.25), 4.0, 0.2);
    }
  }
}

TEST(DsdFile, LiftAndSettings) {
  // The lift is a plain factor of 1.5848932 (+4 dB) up to an output of 1.0, which an input of
  // 0.6309573 reaches; 0.5 gives 0.7924466. Above that it bends towards a ceiling of 1.05: 0.7
  // would be 1.109 with the plain factor but comes out as 1.04876. Negative input mirrors
  // positive.
  EXPECT_NEAR(DsdFile_Lift(0.5f), 0.7924466f, 1e-6);
  EXPECT_NEAR(DsdFile_Lift(0.7f), 1.04876f, 1e-5);
  EXPECT_NEAR(DsdFile_Lift(1.0f), 1.05f, 1e-6);
  EXPECT_NEAR(DsdFile_Lift(-0.7f), -1.04876f, 1e-5);
  EXPECT_NEAR(DsdFile_Lift(0.6309573f), 1.0f, 1e-5);
  const dsdfix::Bits b = pattern_bits(2, 8 * 4096 * 2);
  FilePtr f(DsdFile_Open(write_fixture(kKinds[0], b, "set").c_str(), 44100));
  ASSERT_TRUE(f);
  EXPECT_EQ(DsdFile_SetResamplerQuality(f.get(), 7), 0);  // becomes tier 0
  EXPECT_EQ(DsdFile_SetResamplerQuality(f.get(), 0), 0);
  // A missing tag, like a null handle, reads as an empty string and not as a null pointer, so
  // callers can print it directly.
  EXPECT_STREQ(DsdFile_GetTitle(f.get()), "");
  EXPECT_STREQ(DsdFile_GetTitle(nullptr), "");
  EXPECT_STREQ(DsdFile_GetArtist(nullptr), "");
  // Without a handle the end counts as reached, which stops a loop that reads until the end.
  // Counts and reads give 0, and a seek reports -1.
  EXPECT_EQ(DsdFile_IsEOF(nullptr), 1);
  EXPECT_EQ(DsdFile_GetPosition(nullptr), 0);
  EXPECT_EQ(DsdFile_GetTotalFrames(nullptr), 0);
  EXPECT_EQ(DsdFile_Read(nullptr, nullptr, 1), 0);
  EXPECT_EQ(DsdFile_ReadDSD(f.get(), nullptr, 1), 0);
  EXPECT_EQ(DsdFile_Seek(nullptr, 0), -1);
  EXPECT_EQ(DsdFile_Open(nullptr, 44100), nullptr);
  DsdFile_SetOutputRate(nullptr, 1);
  DsdFile_Close(nullptr);
}

// Names that FFmpeg would take as URLs stay file names.
TEST(DsdFile, OpensLocalFilesOnly) {
  const dsdfix::Bits b = pattern_bits(2, 8 * 4096);
  const std::string path = write_fixture(kKinds[0], b, "local");
  EXPECT_EQ(DsdFile_Open(("concat:" + path + "|" + path).c_str(), 44100), nullptr);
  EXPECT_EQ(DsdFile_Open("http://127.0.0.1:9/x.dsf", 44100), nullptr);
  EXPECT_NE(std::string(DsdFile_GetLastError()), "");
  // A local file whose name starts like a protocol opens as a file.
  const fs::path old = fs::current_path();
  // The name has to be passed without a folder in front, or it would no longer begin like a
  // protocol, so the test moves into the folder for the open.
  fs::current_path(tmp_dir());
  ASSERT_TRUE(dsdfix::write_file("http:track.dsf", dsdfix::make_dsf(b)));
  DsdFile* f = DsdFile_Open("http:track.dsf", 44100);
  // The folder is restored as soon as the open returns; the read below then works on the handle
  // alone, although the relative name no longer leads to the file.
  fs::current_path(old);
  ASSERT_TRUE(f);
  std::vector<float> got(2 * 64);
  EXPECT_EQ(DsdFile_ReadDSD(f, got.data(), 64), 64);
  EXPECT_TRUE(matches(b, got.data(), 0, 64));
  DsdFile_Close(f);
}

// DST frames are not DSD bits: the raw reader refuses them.
TEST(DsdFile, RawReaderRefusesDst) {
  const dsdfix::Bits b = pattern_bits(2, 8 * 4096 * 2);
  dsdfix::DffOptions o;
  o.compression = "DST ";
  o.dst_chunk = true;
  const std::string path = tmp_path("dst.dff");
  ASSERT_TRUE(dsdfix::write_file(path, dsdfix::make_dff(b, o)));
  FilePtr f(DsdFile_Open(path.c_str(), 44100));
  // Opening succeeds, since only the raw bits are unavailable for DST; the refusal comes from the
  // first raw read, as -1 and not as the 0 that means the end.
  ASSERT_TRUE(f) << DsdFile_GetLastError();
  std::vector<float> got(2 * 4096, 0.0f);
  EXPECT_EQ(DsdFile_ReadDSD(f.get(), got.data(), 4096), -1);
  EXPECT_NE(std::string(DsdFile_GetLastError()).find("dst"), std::string::npos) << DsdFile_GetLastError();
  // Real bits are written as +1 or -1, so a remaining 0.0 everywhere shows that the refused read
  // left the buffer untouched.
  for (float v : got) ASSERT_EQ(v, 0.0f);
}

TEST(DsdFile, TagsAreCutAtCharacterBoundaries) {
  const dsdfix::Bits b = pattern_bits(2, 8 * 4096);
  std::vector<uint8_t> v = dsdfix::make_dsf(b);
  std::string title;
  for (int i = 0; i < 150; i++) title += "\xC3\xA9";  // 300 bytes of two-byte characters
  // ID3 sizes carry 7 bits per byte, highest first, leaving each top bit clear. The frame body of
  // 301 bytes (one encoding byte and 300 of text) becomes 0, 0, 2, 45, as 2 * 128 + 45 = 301.
  auto syncsafe = [](std::vector<uint8_t>& o, uint32_t x) {
    for (int s = 21; s >= 0; s -= 7) o.push_back((uint8_t)((x >> s) & 127));
  };
  std::vector<uint8_t> frame = {'T', 'I', 'T', '2'};
  syncsafe(frame, (uint32_t)title.size() + 1);
  frame.insert(frame.end(), {0, 0, 3});  // flags, UTF-8
  frame.insert(frame.end(), title.begin(), title.end());
  // Version 2.4, because it is the one that has both the UTF-8 encoding byte 3 and frame sizes in
  // the 7-bit form.
  std::vector<uint8_t> id3 = {'I', 'D', '3', 4, 0, 0};
  syncsafe(id3, (uint32_t)frame.size());
  id3.insert(id3.end(), frame.begin(), frame.end());
  const uint64_t off = v.size();
  // The DSF header holds the position of the tag at byte 20 and the total file size at byte 12,
  // both as 64-bit little-endian numbers. The position is the length before the tag is appended
  // and the size is the length after it, so the order of these steps matters.
  for (int i = 0; i < 8; i++) v[20 + i] = (uint8_t)(off >> (8 * i));
  v.insert(v.end(), id3.begin(), id3.end());
  for (int i = 0; i < 8; i++) v[12 + i] = (uint8_t)((uint64_t)v.size() >> (8 * i));
  const std::string path = tmp_path("tagged.dsf");
  ASSERT_TRUE(dsdfix::write_file(path, v));
  FilePtr f(DsdFile_Open(path.c_str(), 44100));
  ASSERT_TRUE(f);
  const std::string t = DsdFile_GetTitle(f.get());
  // Each character takes two bytes, so 254 bytes are 127 whole characters, while a cut at 255
  // would leave half of the 128th.
  EXPECT_EQ(t.size(), 254u);
  EXPECT_EQ(t, title.substr(0, 254));
}

// Malformed headers are refused with a text that says what is wrong.
TEST(DsdFile, MalformedHeadersAreRefused) {
  const dsdfix::Bits b = pattern_bits(2, 8 * 4096 * 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Each case starts from the same valid bits and changes one header field, so a refusal can be
  // put down to that field. The lambdas are generic because the two formats have different option
  // types.
  auto dsf = [&](auto edit) { return dsdfix::dsf_with(b, edit); };
  auto dff = [&](auto edit) { return dsdfix::dff_with(b, edit); };
  cases.push_back({"dsf zero channels", dsf([](auto& o) { o.channels_field = 0; })});
  cases.push_back({"dsf 9 channels", dsf([](auto& o) { o.channels_field = 9; })});
  cases.push_back({"dsf huge data size", dsf([](auto& o) { o.data_size_delta = (int64_t)1 << 40; })});
  cases.push_back({"dsf negative data size", dsf([](auto& o) { o.data_size_delta = -(int64_t)1 << 62; })});
  cases.push_back({"dsf huge fmt size", dsf([](auto& o) { o.fmt_size = (int64_t)1 << 50; })});
  cases.push_back({"dsf negative fmt size", dsf([](auto& o) { o.fmt_size = -52; })});
  cases.push_back({"dsf zero block", dsf([](auto& o) { o.block_field = 0; })});
  cases.push_back({"dsf block of 1 byte", dsf([](auto& o) { o.block_field = 1; })});
  cases.push_back({"dsf block of 2 MiB", dsf([](auto& o) { o.block_field = 2 << 20; })});
  cases.push_back({"dsf 11025 Hz", dsf([](auto& o) { o.bitclock = 11025; })});
  cases.push_back({"dsf 2822401 Hz", dsf([](auto& o) { o.bitclock = 2822401; })});
  cases.push_back({"dsf DSD2048", dsf([](auto& o) { o.bitclock = 2822400u * 32; })});
  cases.push_back({"dff 11025 Hz", dff([](auto& o) { o.bitclock = 11025; })});
  cases.push_back({"dff 44100 Hz", dff([](auto& o) { o.bitclock = 44100; })});
  cases.push_back({"dff zero channels", dff([](auto& o) { o.channels_field = 0; })});
  cases.push_back({"dff 10 channels", dff([](auto& o) { o.channels_field = 10; })});
  cases.push_back({"dff huge form", dff([](auto& o) { o.form_size_delta = (int64_t)1 << 40; })});
  cases.push_back({"dff negative prop", dff([](auto& o) { o.prop_size_delta = -(int64_t)1 << 62; })});
  cases.push_back({"dff huge sound", dff([](auto& o) { o.sound_size_delta = (int64_t)1 << 33; })});
  std::vector<uint8_t> good_dsf = dsdfix::make_dsf(b), good_dff = dsdfix::make_dff(b);
  // A DSF header takes 28 + 52 + 12 = 92 bytes, so these lengths cut it inside the first four
  // letters, one byte before the first chunk ends, inside the format chunk, one byte before the
  // audio starts and inside the audio.
  for (size_t cut : {3, 27, 50, 91, 3000}) {
    cases.push_back({"dsf truncated", std::vector<uint8_t>(good_dsf.begin(), good_dsf.begin() + cut)});
    cases.push_back({"dff truncated", std::vector<uint8_t>(good_dff.begin(), good_dff.begin() + cut)});
  }
  cases.push_back({"empty", {}});
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = tmp_path("bad" + std::to_string(i++) + ".bin");
    ASSERT_TRUE(dsdfix::write_file(path, c.bytes));
    DsdFile* f = DsdFile_Open(path.c_str(), 44100);
    EXPECT_EQ(f, nullptr) << c.name;
    EXPECT_STRNE(DsdFile_GetLastError(), "") << c.name;
    std::printf("[DSD] %-22s -> %s\n", c.name, DsdFile_GetLastError());
    // The check above does not stop the test, so a file that did open is closed here; for null the
    // call does nothing.
    DsdFile_Close(f);
    const int rate = DsdFile_ProbeRate(path.c_str());
    // The probe may accept a file that open refuses, when the fault lies outside the rate, but
    // then it must report the true 2822400 / 8 = 352800. A wrong clock has to give 0 and not a
    // rate derived from it.
    EXPECT_TRUE(rate == 0 || rate == 352800) << c.name;
  }
}
