/*
 * Exercises the handshake in which one thread asks for an output reconfiguration and the audio
 * thread answers it. Each request gets a sequence number; the audio side takes the newest number
 * with its format, then completes that number, which releases the waiter with the result. The
 * tests play the audio side with a helper thread or by direct calls, so they can delay, merge or
 * withhold the answer. The last test covers the session view, which is published and read without
 * a ReceiverState.
 */
#include "receiver/receiver_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform_event.h"

namespace {

// Declare it before the audio thread and join that thread before it goes out of scope, because the
// thread waits on these events.
struct StateFixture {
  ReceiverState s;
  StateFixture() {
    s.wake_event = PlatformEvent_Create(0, 0);
    s.done_event = PlatformEvent_Create(0, 0);
    s.running.store(1);
  }
  ~StateFixture() {
    PlatformEvent_Destroy(s.wake_event);
    PlatformEvent_Destroy(s.done_event);
  }
};

ReceiverFormat pcm(int rate) {
  ReceiverFormat f;
  f.valid = 1;
  f.rate = rate;
  f.src_bits = 24;
  return f;
}

// A stand-in audio thread: takes requests after `delay_ms` and answers `result`.
void fake_audio(ReceiverState* s, std::atomic<bool>* stop, int delay_ms, int result, std::atomic<int>* rounds) {
  while (!stop->load()) {
    PlatformEvent_Wait(s->wake_event, 5);
    // Sleeping before the take, not after it, lets requests made meanwhile merge into one round.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    int seq = 0;
    ReceiverFormat f;
    if (receiver_take_reconfig(s, &seq, &f)) {
      rounds->fetch_add(1);
      receiver_complete_reconfig(s, seq, result);
    }
  }
}

TEST(ReceiverStateThread, FormatRequestGetsTheAudioThreadsResult) {
  StateFixture fx;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread audio(fake_audio, &fx.s, &stop, 0, RECONFIG_BUSY, &rounds);
  EXPECT_EQ(receiver_request_format(&fx.s, pcm(96000), 2000), RECONFIG_BUSY);
  ReceiverFormat f = receiver_format(&fx.s);
  EXPECT_EQ(f.valid, 1);
  EXPECT_EQ(f.rate, 96000);
  // pcm() leaves out_bits alone, so the 24 is filled in on the request's path.
  EXPECT_EQ(f.out_bits, 24);
  stop.store(true);
  audio.join();
}

TEST(ReceiverStateThread, RequestsBeforeTheAudioThreadLooksCompleteTogether) {
  StateFixture fx;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  // An endpoint switch asks first (no wait); the format request then waits
  // for the one completion that covers both.
  receiver_request_reconfig(&fx.s);
  std::thread audio(fake_audio, &fx.s, &stop, 30, RECONFIG_OK, &rounds);
  EXPECT_EQ(receiver_request_format(&fx.s, pcm(44100), 2000), RECONFIG_OK);
  // The switch is request 1 and the format request 2; completing 2 covers both, hence a single
  // round.
  EXPECT_EQ(fx.s.completed_seq.load(), 2);
  stop.store(true);
  audio.join();
  EXPECT_EQ(rounds.load(), 1);
}

TEST(ReceiverStateThread, NoCompletionInTimeIsAFailureAndTheLateOneIsStillRecorded) {
  StateFixture fx;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver_request_format(&fx.s, pcm(48000), 120), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(110));
  EXPECT_EQ(fx.s.reconfig_result.load(), RECONFIG_FAILED);
  int seq = 0;
  ReceiverFormat f;
  // The timed-out request stays pending, so it can still be taken, once.
  ASSERT_TRUE(receiver_take_reconfig(&fx.s, &seq, &f));
  EXPECT_EQ(f.rate, 48000);
  receiver_complete_reconfig(&fx.s, seq, RECONFIG_OK);
  EXPECT_EQ(fx.s.completed_seq.load(), 1);
  EXPECT_FALSE(receiver_take_reconfig(&fx.s, &seq, &f));

  // A stopping receiver does not wait out the time-out.
  fx.s.running.store(0);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver_request_format(&fx.s, pcm(48000), 5000), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

TEST(ReceiverState, SessionCopiesAreWhole) {
  ReceiverSessionView v;
  v.connected = 1;
  v.session_id = 77;
  std::snprintf(v.client_name, sizeof v.client_name, "%s", "ZORV");
  receiver_session_publish(v);
  ReceiverSessionView r;
  receiver_session_read(&r);
  EXPECT_EQ(r.session_id, 77);
  EXPECT_STREQ(r.client_name, "ZORV");
}

}  // namespace
