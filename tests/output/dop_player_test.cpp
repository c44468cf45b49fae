// The DoP session player against a virtual exclusive endpoint on a manual
// clock: every word carries a valid alternating marker, the DSD inside is
// the file's bit for bit in pass-through (also after a seek), conversions
// run at the output gear without losing bits between blocks, and the gear
// choice follows the file, the setting and the endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/process_log.h"
#include "dsd_session_fixtures.h"
#include "output/dsd_dop_player.h"
#include "output/wasapi_exclusive.h"
#include "platform/audio_endpoint.h"

using dsdsess::Bits;

namespace {

struct Endpoint {
  asio_fx::TempDir dir;
  std::string cap = dir.file("dop.raw");
  explicit Endpoint(const std::string& extra = "") {
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
    EXPECT_EQ(AudioEndpoint_SetVirtualEndpoints(("DoP DAC,default,formats=s24,speed=manual,period=10,file=" + cap + extra).c_str()),
              1);
  }
  ~Endpoint() {
    DopPlayer_Close();
    AudioEndpoint_SetVirtualEndpoints("");
  }
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = dir.file(name);
    EXPECT_TRUE(dsdfix::write_file(p, bytes));
    return p;
  }
};

// Plays the session to its end: one device period whenever two buffers are
// queued, or once the whole file is in the ring. Each period waits until the
// stream's worker has answered it, as a real device's clock allows: ticks
// faster than a loaded machine runs the worker would be underruns of the
// test's own making.
void play_to_end(int max_ms = 20000) {
  WasapiExclusive* w = DopPlayer_Stream();
  ASSERT_NE(w, nullptr);
  const int bf = WasapiExclusive_GetBufferFrames(w);
  DopPlayer_Resume();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!DopPlayer_IsEOF()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the session did not end";
    if (WasapiExclusive_GetRingPending(w) >= 2 * bf || DopPlayer_FileWritten()) {
      // One period at a time: the next tick only once the stream has handed
      // this one's buffer over, so a slow pump never sees periods pile up.
      AudioEndpointVirtualStats before{}, now{};
      AudioEndpoint_GetVirtualStats("DoP DAC", &before);
      AudioEndpoint_VirtualTick("DoP DAC", 1);
      ASSERT_TRUE(dsdsess::wait_for([&] {
        return AudioEndpoint_GetVirtualStats("DoP DAC", &now) && (now.released_frames > before.released_frames || DopPlayer_IsEOF());
      }));
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }
}

// The captured 24-bit words of channel c (per frame: the channels in turn).
std::vector<uint32_t> words_of(const std::string& cap, int channels, int c) {
  const std::vector<uint8_t> raw = asio_fx::read_all(cap);
  std::vector<uint32_t> w;
  for (size_t i = static_cast<size_t>(3 * c); i + 3 <= raw.size(); i += static_cast<size_t>(3 * channels))
    w.push_back(raw[i] | raw[i + 1] << 8 | static_cast<uint32_t>(raw[i + 2]) << 16);
  return w;
}


// Words from the first to the last that is not the idle payload 0x6969.
size_t music_span(const std::vector<uint32_t>& w) {
  size_t first = w.size(), last = 0;
  for (size_t i = 0; i < w.size(); i++)
    if ((w[i] & 0xFFFF) != 0x6969) {
      if (first == w.size()) first = i;
      last = i;
    }
  return first == w.size() ? 0 : last - first + 1;
}


}  // namespace

TEST(DopPlayer, PassThroughIsBitExactWithValidMarkersOnEveryWord) {
  Endpoint ep;
  const Bits bits = dsdsess::random_bits(2, 2822400 / 4, 21);  // 250 ms of DSD64
  const std::string path = ep.file("a.dsf", dsdfix::make_dsf(bits));
  ASSERT_EQ(DopPlayer_Open(path.c_str(), 0, 64, 1), 1);
  EXPECT_EQ(DopPlayer_IsPaused(), 1);
  EXPECT_EQ(DopPlayer_WasPassthrough(), 1);
  EXPECT_EQ(DopPlayer_GetDeviceRate(), 176400);
  EXPECT_LE(std::llabs(DopPlayer_GetDurationMs() - 250), 1);
  play_to_end();
  EXPECT_EQ(DopPlayer_GetPositionMs(), 250);
  DopPlayer_Close();
  EXPECT_EQ(DopPlayer_IsPaused(), 1);
  EXPECT_EQ(DopPlayer_GetOutGear(), 0);
  for (int c = 0; c < 2; c++) {
    const std::vector<uint32_t> w = words_of(ep.cap, 2, c);
    ASSERT_GT(w.size(), bits[0].size() / 16);
    EXPECT_EQ(dsdsess::dop_marker_breaks(w), 0u) << "channel " << c;
    const std::vector<uint8_t> got = dsdsess::dop_data_bits(w);
    const size_t at = dsdsess::find_bits(got, bits[static_cast<size_t>(c)], 0);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(dsdsess::equal_run(got, at, bits[static_cast<size_t>(c)], 0), bits[0].size()) << "channel " << c;
  }
}

// A session that waits paused for Play lets the device run dry: that is no
// underrun, so Play starts the stream as it is, without a rebuild.
TEST(DopPlayer, WaitingPausedIsNoUnderrun) {
  Endpoint ep;
  const std::string log = ep.dir.file("log.txt");
  ASSERT_TRUE(ProcessLog_Open(true, log));
  const Bits bits = dsdsess::random_bits(2, 2822400 / 4, 5);
  const std::string path = ep.file("p.dsf", dsdfix::make_dsf(bits));
  ASSERT_EQ(DopPlayer_Open(path.c_str(), 0, 64, 1), 1);
  WasapiExclusive* w = DopPlayer_Stream();
  ASSERT_NE(w, nullptr);
  // Device periods while paused: the ring runs dry and the endpoint counts it.
  for (int i = 0; i < 20; i++) AudioEndpoint_VirtualTick("DoP DAC", 1);
  ASSERT_TRUE(dsdsess::wait_for([&] { return WasapiExclusive_GetUnderruns(w) > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a listener's wait before Play
  play_to_end();
  DopPlayer_Close();
  ProcessLog_Close();
  const std::vector<uint8_t> raw = asio_fx::read_all(log);
  const std::string text(raw.begin(), raw.end());
  EXPECT_EQ(text.find("rebuilding stream"), std::string::npos) << text;
  for (int c = 0; c < 2; c++) EXPECT_EQ(dsdsess::dop_marker_breaks(words_of(ep.cap, 2, c)), 0u) << "channel " << c;
}

TEST(DopPlayer, SeekRelocksAndPlaysOnFromTheSoughtBit) {
  Endpoint ep;
  const Bits bits = dsdsess::random_bits(2, 2822400 / 2, 8);  // 500 ms of DSD64
  const std::string path = ep.file("a.dff", dsdfix::make_dff(bits));
  ASSERT_EQ(DopPlayer_Open(path.c_str(), 0, 64, 2), 1);
  DopPlayer_Resume();
  WasapiExclusive* w = DopPlayer_Stream();
  ASSERT_TRUE(dsdsess::wait_for([&] { return WasapiExclusive_GetRingPending(w) >= WasapiExclusive_GetBufferFrames(w); }));
  AudioEndpoint_VirtualTick("DoP DAC", 2);
  DopPlayer_SeekToMs(300);
  ASSERT_TRUE(dsdsess::wait_for([] { return DopPlayer_GetPositionMs() >= 300; }));
  play_to_end();
  const std::vector<uint32_t> words = words_of(ep.cap, 2, 0);
  const std::vector<uint8_t> got = dsdsess::dop_data_bits(words);
  const size_t from = 300 * 2822400 / 1000;
  const size_t at = dsdsess::find_bits(got, bits[0], from);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(dsdsess::equal_run(got, at, bits[0], from), bits[0].size() - from);
  DopPlayer_SeekMs(-100000);  // before the start: the start
  ASSERT_TRUE(dsdsess::wait_for([] { return !DopPlayer_IsEOF() && DopPlayer_GetPositionMs() < 300; }));
}

// Converting down by k: blocks are whole multiples of 16 x k file bits, so
// the output has exactly the file's length at the output gear.
TEST(DopPlayer, ConversionRunsAtTheOutputGearAndLosesNoBitsBetweenBlocks) {
  struct Row {
    int file_gear, prefer;
  } rows[] = {{128, 64}, {256, 64}, {64, 128}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.file_gear) + " -> " + std::to_string(r.prefer));
    Endpoint ep;
    const size_t nbits = static_cast<size_t>(r.file_gear) * 44100 / 5;  // 200 ms
    dsdfix::DsfOptions o;
    o.bitclock = static_cast<uint32_t>(r.file_gear) * 44100;
    const std::string path = ep.file("t.dsf", dsdfix::make_dsf(dsdsess::tone_bits(r.file_gear, 2, nbits), o));
    ASSERT_EQ(DopPlayer_Open(path.c_str(), 0, r.prefer, 1), 1);
    EXPECT_EQ(DopPlayer_WasPassthrough(), 0);
    EXPECT_EQ(DopPlayer_GetOutGear(), r.prefer);
    EXPECT_EQ(DopPlayer_GetFileGear(), r.file_gear);
    EXPECT_EQ(DopPlayer_GetDeviceRate(), r.prefer * 44100 / 16);
    EXPECT_LE(std::llabs(DopPlayer_GetDurationMs() - 200), 1);
    play_to_end();
    DopPlayer_Close();
    const std::vector<uint32_t> w = words_of(ep.cap, 2, 0);
    EXPECT_EQ(dsdsess::dop_marker_breaks(w), 0u);
    const long want = static_cast<long>(nbits) * r.prefer / r.file_gear / 16;
    EXPECT_LE(std::labs(static_cast<long>(music_span(w)) - want), 2) << "words of music " << music_span(w);
  }
}

TEST(DopPlayer, GearChoiceFollowsFileSettingAndEndpoint) {
  const Bits b = dsdsess::random_bits(2, 8 * 8192, 1);
  {
    Endpoint ep(",rates=44100-384000");
    const std::string p = ep.file("a.dsf", dsdfix::make_dsf(b));
    ASSERT_EQ(DopPlayer_Open(p.c_str(), 0, 256, 1), 1);  // DSD256 needs 705600 Hz: the file's gear plays
    EXPECT_EQ(DopPlayer_GetOutGear(), 64);
    EXPECT_EQ(DopPlayer_WasPassthrough(), 1);
  }
  Endpoint ep;
  dsdfix::DsfOptions o512;
  o512.bitclock = 512 * 44100;
  const std::string p512 = ep.file("b.dsf", dsdfix::make_dsf(b, o512));
  EXPECT_EQ(DopPlayer_Open(p512.c_str(), 0, 512, 1), 0);  // no gear 64..256 on either side
  EXPECT_EQ(DopPlayer_IsActive(), 0);
  ASSERT_EQ(DopPlayer_Open(p512.c_str(), 0, 128, 1), 1);
  EXPECT_EQ(DopPlayer_GetOutGear(), 128);
  DopPlayer_Close();
  const std::string three = ep.file("c.dff", dsdfix::make_dff(dsdsess::random_bits(3, 8 * 4096, 2)));
  EXPECT_EQ(DopPlayer_Open(three.c_str(), 0, 64, 1), 0);
  // Headers the DSD source refuses: no session, nothing sent.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> broken = {
      {"nine.dsf", dsdfix::dsf_with(b, [](dsdfix::DsfOptions& o) { o.channels_field = 9; })},
      {"block0.dsf", dsdfix::dsf_with(b, [](dsdfix::DsfOptions& o) { o.block_field = 0; })},
      {"rate0.dff", dsdfix::dff_with(b, [](dsdfix::DffOptions& o) { o.bitclock = 0; })},
      {"past.dff", dsdfix::dff_with(b, [](dsdfix::DffOptions& o) { o.sound_size_delta = 1 << 24; })},
  };
  const size_t sent = asio_fx::read_all(ep.cap).size();
  for (const auto& [name, bytes] : broken) {
    EXPECT_EQ(DopPlayer_Open(ep.file(name, bytes).c_str(), 0, 64, 1), 0) << name;
    EXPECT_EQ(DopPlayer_IsActive(), 0) << name;
  }
  EXPECT_EQ(asio_fx::read_all(ep.cap).size(), sent);
  EXPECT_EQ(DopPlayer_Open(ep.dir.file("missing.dsf").c_str(), 0, 64, 1), 0);
  EXPECT_EQ(DopPlayer_Open(nullptr, 0, 64, 1), 0);
  EXPECT_EQ(DopPlayer_GetDurationMs(), 0);
}
