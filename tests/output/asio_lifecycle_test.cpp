// Creation and teardown when drivers misbehave: faults in guarded calls
// (forked children), a driver thread that misses its time-out, and teardown
// while callbacks run (ThreadSanitizer runs the AsioThread suite). The DSD
// session has its own tests (asio_dsd_session_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "output/asio_fixtures.h"
#include "output/asio_output.h"
#include "output/asio_output_internal.h"
#include "platform/asio_loader.h"

using asio_fx::Catalogue;
using asio_fx::faulty_driver;
using asio_fx::TempDir;
using asio_fx::virtual_driver;

// The child sends each result through the pipe as text, so a fault the guard fails to contain
// kills only the child and shows up as `signaled` in the parent.
TEST(AsioLifecycle, FaultsInGuardedDriverCallsFailCreationAndAreCounted) {
  asio_fx::ChildResult r = asio_fx::in_child([](int fd) {
    // The catalogue order is the driver index used below: 0 and 1 must fail in Create, 2 only in
    // Start, 3 not at all.
    Catalogue cat({faulty_driver("Bad init", "fault=init\n"), faulty_driver("Bad buffers", "fault=createBuffers\n"),
                   faulty_driver("Bad start", "fault=start\n"), virtual_driver("Good", "speed=manual\n")});
    // Only the difference is compared, so the expected 3 is one fault each from init,
    // createBuffers and start. The good driver and the Destroy calls must add nothing.
    const int before = g_asio_crash_count.load();
    for (int i = 0; i < 2; i++) {
      AsioOutput* a = AsioOutput_Create(i, 44100, 2, 512);
      asio_fx::put(fd, std::string(a ? "created" : AsioOutput_GetError()) + "\n");
    }
    AsioOutput* s = AsioOutput_Create(2, 44100, 2, 512);
    // If Create itself fails, the short-circuit leaves its error text to be written, and the
    // expected start() line is then missing.
    bool started = s && AsioOutput_Start(s);
    asio_fx::put(fd, std::string("start:") + (started ? "ok" : AsioOutput_GetError()) + "\n");
    AsioOutput_Destroy(s);
    AsioOutput* g = AsioOutput_Create(3, 44100, 2, 512);
    asio_fx::put(fd, std::string("good:") + (g && AsioOutput_Start(g) ? "ok" : AsioOutput_GetError()) + "\n");
    AsioOutput_Destroy(g);
    asio_fx::put(fd, "counted:" + std::to_string(g_asio_crash_count.load() - before) + "\n");
    return 0;
  });
  ASSERT_FALSE(r.signaled) << "signal " << r.signo << "\n" << r.out;
  asio_fx::expect_lines(r, {"ASIO driver 'Bad init' init() failed\n",
                           "createBuffers failed for 'Bad buffers': the driver faulted\n",
                           "start:ASIO start() failed: error=-1000\n", "good:ok\n", "counted:3\n"});
}

TEST(AsioLifecycle, DriverThreadThatMissesItsTimeoutIsKeptAndItsDriverNotLoadedAgain) {
  asio_fx::LogCapture log;
  // The hang of 600 outlasts both 100 ms waits together, so Create returns after about 200 ms
  // while the driver thread is still inside init. The 500 ms bound below shows that it did not sit
  // out the hang.
  Catalogue cat({faulty_driver("Slow", "hang=init:600\nspeed=manual\n")});
  AsioOutput_SetTimeouts(100, 100, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(AsioOutput_Create(0, 44100, 2, 512), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "ASIO driver 'Slow' did not initialise within 100 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(log.has("did not stop within 100 ms: driver marked failed, kept loaded"));
  // No second instance beside the live one.
  EXPECT_EQ(AsioOutput_Create(0, 44100, 2, 512), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "ASIO driver 'Slow' is marked failed: a thread of it did not stop");
  // Once that thread has ended it is joined, and the driver may load again.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // The driver still hangs in init on every load, so the third Create needs a time-out well above
  // 600 ms or it would fail like the first.
  AsioOutput_SetTimeouts(5000, 5000, 0);
  AsioOutput* a = AsioOutput_Create(0, 44100, 2, 512);
  ASSERT_NE(a, nullptr) << AsioOutput_GetError();
  EXPECT_TRUE(log.has("a late driver thread ended and was joined"));
  AsioOutput_Destroy(a);
}

TEST(AsioLifecycle, GuardedResetAndRateCleanUpSurviveAFaultingDriver) {
  asio_fx::ChildResult r = asio_fx::in_child([](int fd) {
    asio_fx::LogCapture log;
    void* module = nullptr;
    // Loaded directly, without a catalogue or an AsioOutput, so that the two guarded helpers can
    // be called on the bare driver.
    IASIO* d = AsioLoader_Load("stops badly", asio_fx::clsid(1).c_str(), SONAVEIL_ASIO_FAULTY, "fault=stop\n", &module);
    // Leaving here writes nothing to the pipe, so the parent's line check fails.
    if (!d || d->lpVtbl->init(d, nullptr) != 1) return 90;
    const int before = g_asio_crash_count.load();
    asio_safe_reset(d, true);
    asio_prepare_rate_change(d);
    // A null driver must be accepted and leave the count alone: the total of 2 is one fault from
    // the reset and one from the rate clean-up.
    asio_safe_reset(nullptr, true);
    asio_fx::put(fd, "counted:" + std::to_string(g_asio_crash_count.load() - before) + "\n");
    asio_fx::put(fd, log.has("[ASIO] reset to PCM crashed - continuing") ? "reset logged\n" : "");
    asio_fx::put(fd, log.has("[ASIO] pre-rate clean-up crashed - continuing") ? "clean-up logged\n" : "");
    return 0;
  });
  ASSERT_FALSE(r.signaled) << r.out;
  // This is one string, not three, so the lines must follow each other directly and in this order;
  // a missing log entry writes nothing and breaks the match.
  asio_fx::expect_lines(r, {"counted:2\nreset logged\nclean-up logged\n"});
}

TEST(AsioLifecycle, DriverMessagesAndTheDopReset) {
  TempDir dir;
  Catalogue cat({virtual_driver("DoP", "speed=manual\nbuffer=64:4096:256:-1\n")});
  EXPECT_EQ(asio_message_callback(kAsioResetRequest, 0, nullptr, nullptr), 1);  // no active instance
  AsioOutput* a = AsioOutput_Create(0, 176400, 2, 256);
  ASSERT_NE(a, nullptr) << AsioOutput_GetError();
  EXPECT_EQ(asio_message_callback(kAsioSelectorSupported, 77, nullptr, nullptr), 1);
  EXPECT_EQ(asio_message_callback(kAsioBufferSizeChange, 1024, nullptr, nullptr), 0);
  EXPECT_EQ(asio_message_callback(99, 0, nullptr, nullptr), 0);
  EXPECT_EQ(asio_message_callback(kAsioResetRequest, 0, nullptr, nullptr), 1);
  EXPECT_EQ(a->reset_requested.load(), 1);  // PCM: noted, playback goes on

  // DoP mode is set by hand. The output was never started and its clock is manual, so no callback
  // touches these fields meanwhile.
  a->dsd_enabled = 2;
  // An odd counter makes the next DoP marker 0xFA instead of 0x05, which shows that priming goes
  // on from the counter and does not restart the alternation.
  a->dop_frame_counter = 1;
  uint8_t* halves[2] = {static_cast<uint8_t*>(a->buffer_infos[0].buffers[0]),
                        static_cast<uint8_t*>(a->buffer_infos[0].buffers[1])};
  // The 0xEE fill covers 256 frames of 4 bytes and tells untouched memory from primed words.
  for (uint8_t* h : halves) std::memset(h, 0xEE, 256 * 4);
  const int size = a->buffer_size.load();
  a->buffer_size = 0;  // nothing to prime
  EXPECT_EQ(asio_message_callback(kAsioResetRequest, 0, nullptr, nullptr), 1);
  EXPECT_EQ(halves[0][0], 0xEE);
  // The real size must be back before the next reset, or that one would prime nothing either.
  a->buffer_size = size;
  EXPECT_EQ(asio_message_callback(kAsioResetRequest, 0, nullptr, nullptr), 1);
  for (uint8_t* h : halves) {
    uint32_t w0, w1;
    std::memcpy(&w0, h, 4);
    std::memcpy(&w1, h + 4, 4);
    // From the top byte down: marker 0xFA, two idle DSD bytes 0x69, and an unused zero byte. The
    // next word has the other marker, 0x05. A half holds an even 256 frames, so both halves start
    // on the same marker and the alternation holds across their border.
    EXPECT_EQ(w0, 0xFA696900u);
    EXPECT_EQ(w1, 0x05696900u);
  }
  AsioOutput_Destroy(a);
}

namespace {

// Interleaved stereo with the same sample in both channels; `phase` shifts the start of the sine
// by that many frames.
std::vector<float> tone_block(int frames, int phase) {
  std::vector<float> v(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; i++)
    v[2 * static_cast<size_t>(i)] = v[2 * static_cast<size_t>(i) + 1] =
        static_cast<float>(0.3 * std::sin(0.05 * (phase + i)));
  return v;
}

}  // namespace

// The writer, the owner and the driver's callback thread at once, on a
// driver that runs as fast as it can.
TEST(AsioThread, WriterOwnerAndCallbacksTogether) {
  Catalogue cat({virtual_driver("Free", "speed=free\nbuffer=64:4096:128:-1\n")});
  for (int round = 0; round < 5; round++) {
    AsioOutput* a = AsioOutput_Create(0, 44100, 2, 128);
    ASSERT_NE(a, nullptr) << AsioOutput_GetError();
    ASSERT_TRUE(AsioOutput_Start(a));
    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    // From here to the join only EXPECT is used: a fatal assertion would return and destroy a
    // joinable thread, which ends the process.
    std::thread writer([&] {
      std::vector<float> block = tone_block(512, round);
      while (!stop.load()) {
        // A short write drops the rest of the block, as this test checks the threads' interplay
        // and not the samples.
        int n = AsioOutput_Write(a, block.data(), 512);
        if (n < 0) break;
        written += n;
        // Zero means the ring is full. The short wait lets the callbacks drain it and still
        // notices `stop` soon.
        if (n == 0) AsioOutput_WaitForBufferSwitch(a, 5);
      }
    });
    for (int i = 0; i < 200; i++) {
      // Flushes at passes 0, 50, 100 and 150, while the writer and the callbacks are moving the
      // same ring.
      if (i % 50 == 0) AsioOutput_RingFlush(a);
      // Strictly less, because one frame of the ring stays free even when it is full.
      EXPECT_LT(AsioOutput_RingAvailable(a), AsioOutput_RingCapacity(a));
      int enabled = -1;
      AsioOutput_GetDSDStatus(a, &enabled, nullptr, nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    // The writer uses `a` and the locals by reference, so it must have ended before the output is
    // stopped and destroyed.
    writer.join();
    EXPECT_GT(written.load(), 0);
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
  }
}

// A driver still calling back reaches whichever instance is active; the
// instance destroyed under it waits for the callback in flight.
TEST(AsioThread, DestroyWaitsForCallbacksInFlight) {
  // Nothing steps the manual "Idle" driver, so the switches that reach its instance come from the
  // free-running driver's thread.
  Catalogue cat({virtual_driver("Running", "speed=free\nbuffer=64:4096:64:-1\n"),
                 virtual_driver("Idle", "speed=manual\nbuffer=64:4096:64:-1\n")});
  AsioOutput* running = AsioOutput_Create(0, 44100, 2, 64);
  ASSERT_NE(running, nullptr) << AsioOutput_GetError();
  ASSERT_TRUE(AsioOutput_Start(running));
  for (int round = 0; round < 20; round++) {
    AsioOutput* idle = AsioOutput_Create(1, 44100, 2, 64);  // active now: the running driver's switches reach it
    ASSERT_NE(idle, nullptr) << AsioOutput_GetError();
    ASSERT_TRUE(AsioOutput_Start(idle));
    std::vector<float> block = tone_block(64, round);
    AsioOutput_Write(idle, block.data(), 64);
    // The result is ignored: the wait only gives the running driver time to be calling into this
    // instance when it is destroyed.
    AsioOutput_WaitForBufferSwitch(idle, 100);
    AsioOutput_Destroy(idle);
  }
  // Destroyed last, as its callbacks are what each round's Destroy has to wait for.
  AsioOutput_Destroy(running);
}
