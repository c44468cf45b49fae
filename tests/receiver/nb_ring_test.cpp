#include "receiver/nb_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> seq(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(first + i);
  return v;
}

TEST(NbRing, CapacityIsAMultipleOfTwelve) {
  NbRing r;
  ASSERT_EQ(nb_ring_init(&r, 8u << 20), 0);
  EXPECT_EQ(r.capacity % 12, 0u);
  EXPECT_EQ(nb_ring_mib(&r), 8u);
  nb_ring_destroy(&r);
  ASSERT_EQ(nb_ring_init(&r, 13), 0);
  EXPECT_EQ(r.capacity, 12u);
  nb_ring_destroy(&r);
  EXPECT_EQ(nb_ring_init(&r, 11), -1);
  EXPECT_EQ(nb_ring_init(nullptr, 64), -1);
}

TEST(NbRing, OverrunKeepsTheNewestAndCounts) {
  NbRing r;
  ASSERT_EQ(nb_ring_init(&r, 12), 0);
  auto in = seq(0, 30);
  EXPECT_EQ(nb_ring_push(&r, in.data(), in.size()), 30u);
  EXPECT_EQ(r.write_total.load(), 30u);
  EXPECT_EQ(nb_ring_used(&r), 12u);  // never above the capacity
  uint8_t out[32];
  EXPECT_EQ(nb_ring_pop(&r, out, sizeof out), 12u);
  EXPECT_EQ(std::memcmp(out, in.data() + 18, 12), 0);
  EXPECT_EQ(nb_ring_dropped_bytes(&r), 18u);
  EXPECT_EQ(nb_ring_overruns(&r), 1u);

  // Overrun by pieces, then a pop: one capacity behind the writer.
  for (int i = 0; i < 5; ++i) nb_ring_push(&r, in.data() + 6 * i, 6);
  EXPECT_EQ(nb_ring_pop(&r, out, 6), 6u);
  EXPECT_EQ(std::memcmp(out, in.data() + 18, 6), 0);  // frames stay whole
  EXPECT_EQ(nb_ring_dropped_bytes(&r), 36u);
  EXPECT_EQ(nb_ring_overruns(&r), 2u);

  EXPECT_EQ(nb_ring_pop(&r, out, 0), 0u);
  EXPECT_EQ(nb_ring_pop(&r, out, 6), 6u);
  EXPECT_EQ(nb_ring_pop(&r, out, 6), 0u);  // empty
  EXPECT_EQ(nb_ring_push(&r, nullptr, 4), 0u);
  EXPECT_EQ(nb_ring_push(&r, in.data(), 0), 0u);
  nb_ring_destroy(&r);
  EXPECT_EQ(nb_ring_push(&r, in.data(), 4), 0u);
  EXPECT_EQ(nb_ring_used(&r), 0u);
}

TEST(NbRing, WrapsAtTheEnd) {
  NbRing r;
  ASSERT_EQ(nb_ring_init(&r, 12), 0);
  auto a = seq(1, 12), b = seq(100, 8);
  uint8_t out[12];
  nb_ring_push(&r, a.data(), 12);  // ends exactly at the end of the storage
  EXPECT_EQ(nb_ring_pop(&r, out, 12), 12u);
  nb_ring_push(&r, b.data(), 8);  // starts at position 0
  EXPECT_EQ(r.buffer[0], 100);
  EXPECT_EQ(nb_ring_skip(&r, 3), 3u);
  nb_ring_push(&r, a.data(), 6);  // wraps
  EXPECT_EQ(nb_ring_pop(&r, out, 12), 11u);
  EXPECT_EQ(out[0], 103);
  EXPECT_EQ(out[5], 1);
  EXPECT_EQ(out[10], 6);
  nb_ring_destroy(&r);
}

TEST(NbRing, DiscardMarkDropsOnlyWhatCameBefore) {
  NbRing r;
  ASSERT_EQ(nb_ring_init(&r, 24), 0);
  auto in = seq(0, 30);
  nb_ring_push(&r, in.data(), 30);  // in overrun
  EXPECT_EQ(nb_ring_mark_discard(&r), 24u);
  EXPECT_EQ(nb_ring_used(&r), 0u);
  // The marked bytes are not yet free: a pop begun before the mark may still
  // be copying them. The consumer's next access lets them go.
  EXPECT_EQ(nb_ring_free(&r), 0u);
  uint8_t none[6];
  EXPECT_EQ(nb_ring_pop(&r, none, sizeof none), 0u);
  EXPECT_EQ(nb_ring_free(&r), 24u);
  EXPECT_EQ(nb_ring_dropped_bytes(&r), 0u);  // a clear is not a loss
  auto after = seq(200, 6);
  nb_ring_push(&r, after.data(), 6);
  EXPECT_EQ(nb_ring_used(&r), 6u);
  uint8_t out[24];
  EXPECT_EQ(nb_ring_pop(&r, out, 24), 6u);
  EXPECT_EQ(out[0], 200);
  EXPECT_EQ(nb_ring_dropped_bytes(&r), 0u);
  EXPECT_EQ(nb_ring_overruns(&r), 0u);
  nb_ring_destroy(&r);
}

// Producer and consumer threads: the consumer sees an unbroken sequence of
// whole 6-byte frames, and after each discard mark nothing older than it.
TEST(NbRingThread, ProducerConsumerAndDiscardNeverRace) {
  NbRing r;
  ASSERT_EQ(nb_ring_init(&r, 6 * 4096), 0);
  constexpr uint32_t kFrames = 200000;
  std::atomic<uint32_t> mark_frame{0};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    uint8_t f[6 * 64];
    for (uint32_t i = 0; i < kFrames;) {
      if (nb_ring_free(&r) < sizeof f) {
        std::this_thread::yield();
        continue;
      }
      for (int k = 0; k < 64; ++k, ++i) {
        std::memcpy(f + 6 * k, &i, 4);
        f[6 * k + 4] = 0xA5;
        f[6 * k + 5] = 0x5A;
      }
      nb_ring_push(&r, f, sizeof f);
      // Marks often: a mark while the consumer is inside a pop is the case
      // that could let the producer lap it.
      if (i % 2048 == 0) {
        // Mark first: a consumer that sees the new floor also sees the mark.
        nb_ring_mark_discard(&r);
        mark_frame.store(i);
      }
    }
    done.store(true);
  });
  uint32_t expect = 0, got_frames = 0;
  uint8_t buf[6 * 100];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    uint32_t floor = mark_frame.load();
    size_t n = nb_ring_pop(&r, buf, sizeof buf);
    if (n == 0) {
      if (done.load() && nb_ring_used(&r) == 0) break;
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(n % 6, 0u);
    for (size_t k = 0; k < n; k += 6) {
      uint32_t v;
      std::memcpy(&v, buf + k, 4);
      ASSERT_EQ(buf[k + 4], 0xA5);
      ASSERT_GE(v, floor) << "audio from before a discard mark survived";
      ASSERT_GE(v, expect);  // a discard may skip ahead, never back
      expect = v + 1;
      ++got_frames;
    }
  }
  producer.join();
  EXPECT_GT(got_frames, 0u);
  EXPECT_EQ(nb_ring_overruns(&r), 0u);
  nb_ring_destroy(&r);
}

}  // namespace
