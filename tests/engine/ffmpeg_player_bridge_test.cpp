// The bridge route of the engine against the Tolvan receiver, in a private
// network namespace: the main thread changes modes, pauses, seeks, fades,
// switches the endpoint and the volume while the feed thread streams, and the
// receiver goes away and comes back. Named for the threads, so it also runs
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/ffmpeg_player.h"
#include "ffp_fixtures.h"
#include "receiver/netns_support.h"
#include "support/child_process.h"

#ifndef TOLVAN_EXE
#error "TOLVAN_EXE must name the receiver program"
#endif

using namespace ffp_fixtures;

namespace {

using Clock = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

struct Receiver {
  std::string dir, cap, cap2, out;  // the two endpoints' captures
  testproc::ChildProcess proc;
  explicit Receiver(const std::string& d) : dir(d), cap(d + "/dac.raw"), cap2(d + "/dac2.raw"), out(d + "/tolvan.out") {}
  void start(size_t from = 0) {
    proc.start(TOLVAN_EXE, {"--plain", "--ring-mb", "16", "--no-asio"},
               {"SONAVEIL_VIRTUAL_ENDPOINTS=DAC,default,speed=" + testpace::speed() + ",file=" + cap +
                    ";DAC2,speed=" + testpace::speed() + ",file=" + cap2,
                "SONAVEIL_ALSA_ENDPOINTS=none", "SONAVEIL_NO_REALTIME=1", "SONAVEIL_HOME=" + dir},
               out);
    ASSERT_TRUE(wait_until([&] { return read_text(out).find("listening:", from) != std::string::npos; }, 5000));
  }
  std::string log() const { return read_text(out); }
  size_t bytes() const { return read_text(cap).size() + read_text(cap2).size(); }
  // Both wait on the endpoints' paced clock (a sanitized feed converts a
  // new format's start slowly).
  bool grows(int timeout_ms) const {
    const size_t from = bytes();
    return wait_until([&] { return bytes() > from + 8 * 4410; }, testpace::wall_ms(timeout_ms));
  }
  // `what` in the log past `from` (both receivers write one log).
  bool said(const std::string& what, int timeout_ms, size_t from = 0) const {
    return wait_until([&] { return log().find(what, from) != std::string::npos; }, testpace::wall_ms(timeout_ms));
  }
};

TEST(FFmpegPlayerBridgeThread, MainThreadChangesWhileTheFeedStreamsAndTheReceiverComesBack) {
  TOLVAN_IN_PRIVATE_NETNS();
  TempDir tmp;
  testfiles::LogCapture log;
  Receiver rx(tmp.path);
  rx.start();
  const std::string wav = tmp.file("tone.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, 44100, sine_counter_codes(8 * 44100, 44100)));

  FFmpegPlayer* p = FFmpegPlayer_Create();
  ASSERT_NE(p, nullptr);
  FFmpegPlayer_SetOutputDevice(p, FFP_ROUTE_BRIDGE);
  FFmpegPlayer_SetNaaHost(p, "127.0.0.1");
  FFmpegPlayer_SetVolume(p, 100);
  FFmpegPlayer_SetDSDRate(p, 64);
  FFmpegPlayer_SetTargetSampleRate(p, 88200);
  ASSERT_TRUE(FFmpegPlayer_Load(p, wav.c_str()));
  ASSERT_TRUE(FFmpegPlayer_Play(p)) << log.text();
  // The handshake runs on the feed thread, after Play returned.
  EXPECT_TRUE(wait_until([&] { return FFmpegPlayer_NaaConnected(p); }, 5000)) << log.text();
  EXPECT_TRUE(rx.grows(5000)) << rx.log();

  // PCM to DSD and back, then the VX DAC at 88.2 kHz: each a new stream.
  FFmpegPlayer_SetHqMode(p, FFP_MODE_DSD);
  EXPECT_TRUE(rx.said("[CTRL] SET_FORMAT ok: DSD", 5000)) << rx.log();
  EXPECT_TRUE(rx.grows(5000));
  int gear = 0, clock = 0;
  FFmpegPlayer_GetP2DInfo(p, &gear, &clock);
  EXPECT_EQ(gear, 64);
  FFmpegPlayer_SetHqMode(p, FFP_MODE_DIRECT);
  FFmpegPlayer_SetHqMode(p, FFP_MODE_HQ);
  EXPECT_TRUE(rx.said("SET_FORMAT ok: PCM 88200Hz", 5000)) << rx.log();
  EXPECT_EQ(FFmpegPlayer_GetOutputRate(p), 88200);
  EXPECT_TRUE(rx.grows(5000));

  // The main thread's other calls while the feed runs.
  FFmpegPlayer_Pause(p, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  FFmpegPlayer_NaaFadeOutSync(p, 60);  // paused: silent at once
  FFmpegPlayer_Pause(p, false);        // and a fade-in from there
  EXPECT_TRUE(FFmpegPlayer_Seek(p, 1000));
  FFmpegPlayer_NaaFadeOutSync(p, 60);
  FFmpegPlayer_NaaFadeIn(p);
  FFmpegPlayer_SetNaaDevice(p, 2);
  EXPECT_TRUE(rx.said("[CTRL] SET_DEVICE -> 2 ok", 5000)) << rx.log();
  FFmpegPlayer_SetVolume(p, 50);
  EXPECT_TRUE(rx.grows(5000)) << rx.log();
  EXPECT_TRUE(FFmpegPlayer_IsPlaying(p));

  // The receiver goes; the engine reports it and streams again once it is back.
  char text[160];
  const int before = FFmpegPlayer_NaaFailure(nullptr, 0);
  EXPECT_EQ(rx.proc.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(wait_until([&] { return FFmpegPlayer_NaaFailure(text, sizeof text) != before; }, 5000));
  EXPECT_NE(std::string(text).find("receiver lost"), std::string::npos) << text;
  EXPECT_FALSE(FFmpegPlayer_NaaConnected(p));
  std::remove(rx.cap.c_str());
  std::remove(rx.cap2.c_str());
  const size_t second = rx.log().size();
  rx.start(second);
  EXPECT_TRUE(wait_until([&] { return FFmpegPlayer_NaaConnected(p); }, 8000)) << log.text();
  EXPECT_TRUE(rx.grows(5000)) << rx.log();
  // The endpoint chosen before is chosen again on the new session.
  EXPECT_TRUE(rx.said("[CTRL] SET_DEVICE -> 2 ok", 1000, second)) << rx.log();

  const size_t stopped = rx.log().size();
  FFmpegPlayer_Stop(p);
  EXPECT_TRUE(rx.said("[FLUSH] ring cleared", 3000, stopped)) << rx.log() << log.text();
  FFmpegPlayer_Destroy(p);
  EXPECT_TRUE(rx.said("[CTRL] STOP", 3000, stopped)) << rx.log() << log.text();
  EXPECT_NE(log.text().find("[NB-FEED] thread stopped"), std::string::npos);
}

}  // namespace
