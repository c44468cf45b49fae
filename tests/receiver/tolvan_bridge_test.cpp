// The real thing: the Tolvan program and the player's bridge client in a
// private network namespace, the receiver playing to a virtual endpoint that
// records exactly what it was given.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "receiver/netns_support.h"
#include "receiver/program_bridge.h"
#include "support/pace.h"

#ifndef TOLVAN_EXE
#error "TOLVAN_EXE must name the program under test"
#endif

namespace {

using namespace tolvan_test;

// Sends interleaved stereo PCM in 20 ms blocks as fast as the socket takes them.
void send_pcm(NetBridgeClient* nb, const std::vector<float>& pcm, int rate) {
  const int block = rate / 50;
  const int frames = (int)(pcm.size() / 2);
  for (int f = 0; f < frames; f += block)
    ASSERT_EQ(NbClient_SendPCM24(nb, pcm.data() + 2 * (size_t)f, std::min(block, frames - f), 2), 0)
        << NbClient_GetError(nb);
}

// The capture holds `expect` (left, right) from frame `at` on, exactly.
::testing::AssertionResult pcm_matches(const std::vector<uint32_t>& words, size_t at, const std::vector<int32_t>& expect) {
  if (words.size() < 2 * at + expect.size())
    return ::testing::AssertionFailure() << "capture holds " << words.size() / 2 << " frames, need "
                                         << at + expect.size() / 2;
  for (size_t i = 0; i < expect.size(); ++i) {
    if ((words[2 * at + i] & 0xFF) != 0 || sample_of(words[2 * at + i]) != expect[i])
      return ::testing::AssertionFailure() << "sample " << i << ": word 0x" << std::hex << words[2 * at + i]
                                           << " expected 0x" << (uint32_t)expect[i];
  }
  return ::testing::AssertionSuccess();
}

TEST(TolvanBridge, PcmArrivesSampleExact) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("pcm");
  b.start();
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 0, 48000, 24, 2, 1), 0) << NbClient_GetError(b.nb);
  EXPECT_EQ(NbClient_GetContainer(b.nb), 0);
  std::vector<float> pcm = sine_1k(48000, 48000);
  std::vector<float> first(pcm.begin(), pcm.begin() + 2 * 24000), second(pcm.begin() + 2 * 24000, pcm.end());
  send_pcm(b.nb, first, 48000);
  // A payload that is not whole stereo frames (one mono frame, 3 bytes) is
  // dropped by the receiver: the channels after it do not shift.
  float mono = 0.25f;
  ASSERT_EQ(NbClient_SendPCM24(b.nb, &mono, 1, 1), 0);
  send_pcm(b.nb, second, 48000);
  ASSERT_EQ(NbClient_SendStop(b.nb), 0);
  ASSERT_TRUE(wait_until([&] { return b.captured_frames() >= 48000 + 2400; }, 15000)) << b.rx.log();
  EXPECT_TRUE(pcm_matches(capture_words(b.cap), 0, packed24(pcm)));
  // After the stream: silence, not a repeat.
  std::vector<uint32_t> w = capture_words(b.cap);
  for (size_t i = 2 * 48000; i < w.size(); ++i) ASSERT_EQ(w[i], 0u) << i;
  EXPECT_EQ(NbClient_PumpStatus(b.nb), 0);
  EXPECT_NE(b.rx.log().find("[AUDIO] dropped PCM frame of 3 bytes (not whole frames)"), std::string::npos);
  EXPECT_NE(b.rx.log().find("[CTRL] STOP (drain)"), std::string::npos);
  NbClient_Disconnect(b.nb);
  EXPECT_TRUE(wait_for_text(b.out, "[NET] control disconnected -> idle", 3000));
  EXPECT_EQ(b.rx.stop(SIGTERM), 0);
  EXPECT_NE(b.rx.log().find("tolvan: stopped"), std::string::npos);
}

// DSD through DoP: the markers alternate over the whole capture, the first
// 32 frames are the idle lead-in a DAC locks onto (added before the stream),
// and every DSD bit comes out in order.
void check_dop_session(int gear) {
  Bridge b(gear == 1 ? "dop64" : "dop128");
  b.start("8", {"--no-asio"});
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 0, 24, 2, gear), 0) << NbClient_GetError(b.nb);
  EXPECT_EQ(NbClient_GetContainer(b.nb), 1);
  const int frames = 16 * 12000;  // shorter than the start prime: it plays once drained
  std::vector<float> bits = dsd_bits(frames, 12345u + (uint32_t)gear);
  const int block = 16 * 1024;
  for (int f = 0; f < frames; f += block)
    ASSERT_EQ(NbClient_SendDSD(b.nb, bits.data() + 2 * (size_t)f, std::min(block, frames - f), 2), 0);
  // STOP goes on the control connection and can overtake the audio still on
  // its way: it is sent once the receiver's ring holds the whole stream (its
  // level grows by whole frames of 2944 or 4096 bytes, so the last
  // millisecond below the total means every byte).
  const uint64_t whole_ms = (uint64_t)frames / 8 * 2 / nb_bytes_per_ms(1, 0, gear);
  ASSERT_TRUE(wait_until(
      [&] { return NbClient_PumpStatus(b.nb) == 0 && (uint64_t)NbClient_LastBufferMs(b.nb) >= whole_ms; }, 10000))
      << "buffered " << NbClient_LastBufferMs(b.nb) << " ms of " << whole_ms << "\n" << b.rx.log();
  ASSERT_EQ(NbClient_SendStop(b.nb), 0);
  const size_t dop_frames = (size_t)frames / 16;
  ASSERT_TRUE(wait_until([&] { return b.captured_frames() >= 32 + dop_frames + 100; }, 15000)) << b.rx.log();
  std::vector<uint8_t> bytes((size_t)frames / 8 * 2);
  nb_pack_dsd(bits.data(), (size_t)frames, 2, bytes.data());
  std::vector<uint32_t> w = capture_words(b.cap);
  size_t data_bits = 0;
  for (size_t f = 0; f < w.size() / 2; ++f) {
    const uint32_t l = w[2 * f] >> 8, r = w[2 * f + 1] >> 8;
    ASSERT_EQ(w[2 * f] & 0xFF, 0u);
    const uint32_t marker = f % 2 ? 0xFA : 0x05;
    ASSERT_EQ(l >> 16, marker) << "frame " << f;
    ASSERT_EQ(r >> 16, marker) << "frame " << f;
    const size_t k = f - 32;
    if (f < 32 || k >= dop_frames) {
      ASSERT_EQ(l & 0xFFFF, 0x6969u) << "frame " << f;
      ASSERT_EQ(r & 0xFFFF, 0x6969u) << "frame " << f;
      continue;
    }
    // Older byte in the high half: the first of each channel's two bytes.
    ASSERT_EQ(l & 0xFFFF, (uint32_t)(bytes[4 * k] << 8 | bytes[4 * k + 2])) << "frame " << f;
    ASSERT_EQ(r & 0xFFFF, (uint32_t)(bytes[4 * k + 1] << 8 | bytes[4 * k + 3])) << "frame " << f;
    data_bits += 16;
  }
  EXPECT_EQ(data_bits, (size_t)frames);
  EXPECT_EQ(b.rx.stop(SIGHUP), 0);
  EXPECT_NE(b.rx.log().find(gear == 1 ? "exclusive 176400Hz" : "exclusive 352800Hz"), std::string::npos)
      << b.rx.log();
}

TEST(TolvanBridge, DopSessionsArriveWithMarkersAndEveryBit) {
  TOLVAN_IN_PRIVATE_NETNS();
  check_dop_session(1);
  check_dop_session(2);
}

// A flush restarts the DoP lead-in but never the marker sequence: the DAC
// keeps seeing 0x05 and 0xFA alternate, frame after frame.
TEST(TolvanBridge, DopMarkersRunOnAcrossAFlush) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("dopflush");
  // An odd device buffer (the device's own grid), so writes of what is free
  // leave an odd number of frames behind a flush now and then.
  b.extra = ",align=7057";
  b.start("8", {"--no-asio"});
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 0, 24, 2, 1), 0) << NbClient_GetError(b.nb);
  std::vector<float> bits = dsd_bits(2822400 / 2, 777u);  // 0.5 s of DSD64, above the start prime
  for (int round = 0; round < 6; ++round) {
    for (size_t f = 0; f < bits.size() / 2; f += 16384)
      ASSERT_EQ(NbClient_SendDSD(b.nb, bits.data() + 2 * f, (int)std::min<size_t>(16384, bits.size() / 2 - f), 2), 0);
    if (round < 5) {
      ASSERT_TRUE(wait_until([&] { return b.captured_frames() > 0; }, 5000));
      sleep_ms(7 * round);
      ASSERT_EQ(NbClient_SendFlush(b.nb), 0);
    }
  }
  ASSERT_EQ(NbClient_SendStop(b.nb), 0);
  ASSERT_TRUE(wait_until([&] { return read_file(b.out).find("[FLUSH] ring cleared") != std::string::npos; }, 5000));
  ASSERT_TRUE(wait_until([&] { return b.captured_frames() >= 100000; }, 15000)) << b.rx.log();
  std::vector<uint32_t> w = capture_words(b.cap);
  for (size_t f = 0; f < w.size() / 2; ++f) {
    const uint32_t marker = f % 2 ? 0xFA : 0x05;
    ASSERT_EQ(w[2 * f] >> 24, marker) << "frame " << f;
    ASSERT_EQ(w[2 * f + 1] >> 24, marker) << "frame " << f;
  }
  EXPECT_EQ(b.rx.stop(), 0);
}

TEST(TolvanBridge, DsdWithoutAnyAsioDriverFallsBackToDop) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("dsdnative");
  b.start();
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 1, 2822400, 24, 2, 3), 0) << NbClient_GetError(b.nb);
  EXPECT_EQ(NbClient_GetContainer(b.nb), 1);
  std::string log = b.rx.log();
  EXPECT_NE(log.find("[ASIO] no driver catalogue ("), std::string::npos) << log;
  EXPECT_NE(log.find("[ASIO] backend unavailable - falling back to WASAPI DoP for this run"), std::string::npos);
  EXPECT_NE(log.find("exclusive 705600Hz"), std::string::npos);
  EXPECT_EQ(b.rx.stop(), 0);
}

TEST(TolvanBridge, FlushDiscardsWhatWasBufferedAndKeepsWhatFollows) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("flush");
  b.start("2");
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 0, 48000, 24, 2, 1), 0);
  // A: a ramp that is never zero; B: another ramp.
  std::vector<float> a(2 * 96000), bb(2 * 24000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = (float)(0.001 + 0.5 * (double)i / (double)a.size());
  for (size_t i = 0; i < bb.size(); ++i) bb[i] = (float)(-0.9 + 0.5 * (double)i / (double)bb.size());
  send_pcm(b.nb, a, 48000);
  ASSERT_EQ(NbClient_SendFlush(b.nb), 0);
  send_pcm(b.nb, bb, 48000);
  ASSERT_EQ(NbClient_SendStop(b.nb), 0);
  ASSERT_TRUE(wait_for_text(b.out, "[FLUSH] ring cleared", 5000)) << b.rx.log();
  std::vector<int32_t> pa = packed24(a), pb = packed24(bb);
  size_t start_b = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<uint32_t> w = capture_words(b.cap);
        for (size_t f = 0; f < w.size() / 2; ++f)
          if (sample_of(w[2 * f]) == pb[0] && sample_of(w[2 * f + 1]) == pb[1]) {
            start_b = f;
            return w.size() / 2 >= f + 24000;
          }
        return false;
      },
      20000))
      << b.rx.log();
  std::vector<uint32_t> w = capture_words(b.cap);
  // Before B: a prefix of A, then silence while the scrub runs; never the rest of A.
  size_t f = 0;
  while (f < start_b && sample_of(w[2 * f]) == pa[2 * f] && sample_of(w[2 * f + 1]) == pa[2 * f + 1]) ++f;
  EXPECT_LT(f, 96000u) << "all of A played: the flush discarded nothing";
  for (; f < start_b; ++f) ASSERT_EQ(w[2 * f] | w[2 * f + 1], 0u) << "frame " << f << " is neither A nor silence";
  EXPECT_TRUE(pcm_matches(w, start_b, pb));
  EXPECT_EQ(b.rx.stop(), 0);
}

// A stream's tail of less than a millisecond is reported as held, never as
// an empty buffer: a player at the end of its track takes 0 for played out
// and flushes, which would lose that tail.
TEST(TolvanBridge, ATailUnderAMillisecondIsReportedHeld) {
  TOLVAN_IN_PRIVATE_NETNS();
  struct Case {
    const char* what;
    int type, rate, frames;  // what is sent stays below the start prime
  } cases[] = {
      {"PCM 44.1 kHz, 120 of 264 bytes a ms", 0, 44100, 20},
      {"DSD64 by DoP, 100 of 705 bytes a ms", 1, 0, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bridge b("tail");
    b.start("8", {"--no-asio"});
    b.connect();
    ASSERT_EQ(NbClient_SetFormat(b.nb, c.type, c.rate, 24, 2, 1), 0) << NbClient_GetError(b.nb);
    const std::vector<float> v = c.type ? dsd_bits(c.frames, 7u) : sine_1k(44100, c.frames);
    ASSERT_EQ(c.type ? NbClient_SendDSD(b.nb, v.data(), c.frames, 2) : NbClient_SendPCM24(b.nb, v.data(), c.frames, 2),
              0)
        << NbClient_GetError(b.nb);
    EXPECT_TRUE(wait_until([&] { return NbClient_PumpStatus(b.nb) == 0 && NbClient_LastBufferMs(b.nb) > 0; }, 5000))
        << "buffered " << NbClient_LastBufferMs(b.nb) << " ms\n" << b.rx.log();
    EXPECT_EQ(b.rx.stop(SIGTERM), 0);
  }
}

TEST(TolvanBridge, KilledReceiverIsADeadConnectionThenItRecovers) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("killed");
  b.start("1");
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 0, 44100, 24, 2, 1), 0);
  std::vector<float> pcm = sine_1k(44100, 882);  // 20 ms
  for (int i = 0; i < 25; ++i) ASSERT_EQ(NbClient_SendPCM24(b.nb, pcm.data(), 882, 2), 0);
  ASSERT_TRUE(wait_until([&] { return NbClient_PumpStatus(b.nb) == 0 && NbClient_LastBufferMs(b.nb) > 0; }, 3000));
  ASSERT_EQ(b.rx.stop(SIGKILL), 128 + SIGKILL);
  // The pump reports the dead connection; sends fail and mark the audio broken.
  EXPECT_TRUE(wait_until([&] { return NbClient_PumpStatus(b.nb) == -1; }, 3000));
  bool send_failed = wait_until([&] { return NbClient_SendPCM24(b.nb, pcm.data(), 882, 2) == -1; }, 3000);
  EXPECT_TRUE(send_failed);
  EXPECT_EQ(NbClient_AudioBroken(b.nb), 1);
  EXPECT_NE(std::string(NbClient_GetError(b.nb)).find("audio send failed"), std::string::npos);
  EXPECT_EQ(NbClient_ReconnectAudio(b.nb), -1);

  // The receiver comes back: a new connect streams again.
  std::remove(b.cap.c_str());
  b.rx.start({"--plain", "--ring-mb", "16"}, b.env("8"), b.out);
  NbClient_Disconnect(b.nb);
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 0, 44100, 24, 2, 1), 0);
  std::vector<float> again = sine_1k(44100, 22050);
  send_pcm(b.nb, again, 44100);
  ASSERT_EQ(NbClient_SendStop(b.nb), 0);
  ASSERT_TRUE(wait_until([&] { return b.captured_frames() >= 22050; }, 15000)) << b.rx.log();
  EXPECT_TRUE(pcm_matches(capture_words(b.cap), 0, packed24(again)));
  EXPECT_EQ(b.rx.stop(), 0);
}

// While a player streams, a second player, a garbage client and a slowloris
// client try both ports: the stream stays sample-exact and xrun-free, and once
// the player leaves, the receiver serves a new one.
TEST(TolvanBridge, IntrudersNeverDisturbARunningStream) {
  TOLVAN_IN_PRIVATE_NETNS();
  setenv("SONAVEIL_NB_REPLY_MS", "700", 1);
  Bridge b("intruders");
  b.start(testpace::speed());
  b.connect();
  ASSERT_EQ(NbClient_SetFormat(b.nb, 0, 48000, 24, 2, 1), 0);
  const int seconds = 2;
  std::vector<float> pcm = sine_1k(48000, 48000 * seconds);

  std::atomic<bool> stop{false};
  std::atomic<int> second_result{1};
  std::atomic<int> second_kind{-1};
  std::thread second([&] {
    sleep_ms(300);
    NetBridgeClient* c = NbClient_Create();
    second_result.store(NbClient_ConnectCtrl(c, "127.0.0.1"));
    second_kind.store(NbClient_GetErrorKind(c));
    NbClient_Destroy(c);
  });
  std::thread garbage([&] {
    sleep_ms(200);
    RawPeer g1, g2;
    g1.connect(NB_PORT_CTRL);
    g2.connect(NB_PORT_AUDIO);
    std::vector<uint8_t> junk(4096);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = (uint8_t)(i * 131 + 7);
    g1.send_raw(junk.data(), junk.size());
    g2.send_raw(junk.data(), junk.size());
    while (!stop.load()) sleep_ms(20);
  });
  std::thread slowloris([&] {
    sleep_ms(100);
    RawPeer s1, s2;
    s1.connect(NB_PORT_CTRL);
    s2.connect(NB_PORT_AUDIO);
    const char hello[] = "ZNB1\x01\x00\x34\x00\x00\x00";
    for (size_t i = 0; !stop.load(); i = (i + 1) % 10) {
      Net_SendAll(s1.s, hello + i, 1, 100);
      Net_SendAll(s2.s, hello + i, 1, 100);
      sleep_ms(100);
    }
  });

  // The player: 20 ms blocks on the endpoint's (paced) clock, 400 ms ahead.
  auto t0 = Clock::now();
  const int block = 960;
  for (int f = 0, n = 0; f < 48000 * seconds; f += block, ++n) {
    ASSERT_EQ(NbClient_SendPCM24(b.nb, pcm.data() + 2 * (size_t)f, block, 2), 0) << NbClient_GetError(b.nb);
    ASSERT_GE(NbClient_PumpStatus(b.nb), 0);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(testpace::wall_ms(20 * n) - testpace::wall_ms(400)));
  }
  ASSERT_EQ(NbClient_SendStop(b.nb), 0);
  ASSERT_TRUE(wait_until([&] { return b.captured_frames() >= (size_t)48000 * seconds; }, testpace::wall_ms(10000)))
      << b.rx.log();
  EXPECT_TRUE(pcm_matches(capture_words(b.cap), 0, packed24(pcm)));
  EXPECT_EQ(NbClient_PumpStatus(b.nb), 0);
  EXPECT_EQ(NbClient_Xruns(b.nb), 0u);
  second.join();
  EXPECT_EQ(second_result.load(), -1);
  EXPECT_EQ(second_kind.load(), NB_ERRK_BUSY);

  // The player leaves; the intruders get their turn and lose it.
  NbClient_Disconnect(b.nb);
  stop.store(true);
  garbage.join();
  slowloris.join();
  NetBridgeClient* next = NbClient_Create();
  EXPECT_TRUE(wait_until([&] { return NbClient_ConnectCtrl(next, "127.0.0.1") == 0; }, 8000))
      << NbClient_GetError(next) << "\n" << b.rx.log();
  NbClient_Destroy(next);
  EXPECT_EQ(b.rx.stop(), 0);
  unsetenv("SONAVEIL_NB_REPLY_MS");
}

// Second start, SIGTERM in window mode, and the process's orderly end.
TEST(TolvanBridge, SingleInstanceAndOrderlyEndInEveryMode) {
  TOLVAN_IN_PRIVATE_NETNS();
  Bridge b("instance");
  b.start();
  TolvanProcess second;
  second.start({"--plain", "--bogus-option"}, b.env("1"), b.dir + "/second.out");
  EXPECT_EQ(second.wait(5000), 0);
  EXPECT_NE(second.log().find("Tolvan already running - exiting"), std::string::npos) << second.log();
  EXPECT_EQ(b.rx.stop(SIGINT), 0);

  TolvanProcess win;
  std::vector<std::string> env = b.env("1");
  env.push_back("SDL_VIDEODRIVER=dummy");
  win.start({"--silent", "--ring-mb", "8", "--log"}, env, b.dir + "/window.out");
  ASSERT_TRUE(wait_for_text(b.dir + "/Tolvan.log", "listening:", 5000)) << win.log();
  sleep_ms(300);
  EXPECT_EQ(win.stop(SIGTERM), 0) << win.log();

  TolvanProcess bad;
  bad.start({"--ring-mb"}, b.env("1"), b.dir + "/usage.out");
  EXPECT_EQ(bad.wait(5000), 1);
  EXPECT_NE(bad.log().find("usage: "), std::string::npos);
}

}  // namespace
