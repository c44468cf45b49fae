/*
 * Checks events that are consumed by a successful wait (auto-reset) and events that stay signalled
 * until reset (manual-reset), alone, in arrays and across threads. A wait on an array returns the
 * index of the event that satisfied it. The last test raises and restores thread priority.
 */
#include "platform/platform_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(PlatformEvent, AutoResetIsConsumedByOneWait) {
  // The 0 selects auto-reset and the 1 starts the event signalled, so the first wait succeeds
  // without a Set.
  PlatformEvent* ev = PlatformEvent_Create(0, 1);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(PlatformEvent_Wait(ev, 0), 0);
  EXPECT_EQ(PlatformEvent_Wait(ev, 0), PLATFORM_WAIT_TIMEOUT);
  EXPECT_EQ(PlatformEvent_Wait(ev, 5), PLATFORM_WAIT_TIMEOUT);
  PlatformEvent_Destroy(ev);
}

TEST(PlatformEvent, ManualResetStaysUntilReset) {
  PlatformEvent* ev = PlatformEvent_Create(1, 0);
  PlatformEvent_Set(ev);
  EXPECT_EQ(PlatformEvent_Wait(ev, 0), 0);
  EXPECT_EQ(PlatformEvent_Wait(ev, 0), 0);
  PlatformEvent_Reset(ev);
  EXPECT_EQ(PlatformEvent_Wait(ev, 0), PLATFORM_WAIT_TIMEOUT);
  PlatformEvent_Destroy(ev);
}

TEST(PlatformEvent, WaitAnyPrefersTheFirstSignalled) {
  PlatformEvent* a = PlatformEvent_Create(0, 0);
  PlatformEvent* b = PlatformEvent_Create(0, 0);
  PlatformEvent* both[2] = {a, b};
  PlatformEvent_Set(b);
  PlatformEvent_Set(a);
  // b was set first, yet index 0 comes back: array position decides. Only a is consumed, which
  // leaves b for the next call.
  EXPECT_EQ(PlatformEvent_WaitAny(both, 2, 0), 0);
  EXPECT_EQ(PlatformEvent_WaitAny(both, 2, 0), 1);
  EXPECT_EQ(PlatformEvent_WaitAny(both, 2, 1), PLATFORM_WAIT_TIMEOUT);
  PlatformEvent* bad[2] = {a, nullptr};
  EXPECT_EQ(PlatformEvent_WaitAny(bad, 2, 0), PLATFORM_WAIT_FAILED);
  EXPECT_EQ(PlatformEvent_WaitAny(nullptr, 1, 0), PLATFORM_WAIT_FAILED);
  EXPECT_EQ(PlatformEvent_Wait(nullptr, 0), PLATFORM_WAIT_FAILED);
  PlatformEvent_Destroy(a);
  PlatformEvent_Destroy(b);
}

TEST(PlatformEvent, SetFromAnotherThreadWakesAnUnboundedWait) {
  PlatformEvent* a = PlatformEvent_Create(0, 0);
  PlatformEvent* b = PlatformEvent_Create(0, 0);
  PlatformEvent* both[2] = {a, b};
  // The Set may run before or after the wait begins; the signal is kept until consumed, so both
  // orders return 1.
  std::thread t([&] { PlatformEvent_Set(b); });
  EXPECT_EQ(PlatformEvent_WaitAny(both, 2, PLATFORM_WAIT_INFINITE), 1);
  t.join();
  PlatformEvent_Destroy(a);
  PlatformEvent_Destroy(b);
}

// Every Set of an auto-reset event is taken by exactly one of the waiters
// (none lost, none doubled) when the setter waits for each to be consumed.
TEST(PlatformEvent, AutoResetHandsEachSetToOneWaiter) {
  PlatformEvent* ev = PlatformEvent_Create(0, 0);
  PlatformEvent* ack = PlatformEvent_Create(0, 0);
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      while (!stop.load()) {
        // The 20 ms limit lets an idle waiter look at stop again; an unbounded wait would hang the
        // joins.
        if (PlatformEvent_Wait(ev, 20) == 0) {
          taken.fetch_add(1);
          PlatformEvent_Set(ack);
        }
      }
    });
  const int kSets = 500;
  for (int i = 0; i < kSets; ++i) {
    PlatformEvent_Set(ev);
    // Without this wait, a second Set could land on a still signalled event and merge with it,
    // leaving the count below 500.
    ASSERT_EQ(PlatformEvent_Wait(ack, 5000), 0);
  }
  stop.store(true);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken.load(), kSets);
  PlatformEvent_Destroy(ev);
  PlatformEvent_Destroy(ack);
}

TEST(PlatformThread, ProAudioIsBestEffortAndReversible) {
  int result = -1;
  // A thread of its own keeps the priority and name changes off the test runner's thread.
  std::thread t([&] {
    PlatformRtToken tok{};
    result = PlatformThread_EnterProAudio(&tok, "[TEST]");
    PlatformThread_LeaveProAudio(&tok);
    EXPECT_EQ(tok.changed, 0);
    PlatformThread_SetName("a-name-longer-than-fifteen-bytes");
  });
  t.join();
  // Whether priority is granted depends on the system, so both answers pass; the initial -1 does
  // not.
  EXPECT_TRUE(result == 0 || result == 1);
  std::printf("real-time priority granted: %d\n", result);
}
