// The PCM ring on its own: wrapping, generations, the exact position
// accumulator, the waits and their tickets, and one writer against one
// reader on two threads.
#include "engine/pcm_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Ring {
  PcmRing* r;
  explicit Ring(int frames) : r(PcmRing_Create(frames)) {}
  ~Ring() { PcmRing_Destroy(r); }
};

std::vector<float> ramp(int frames, int ch, float start) {
  std::vector<float> v((size_t)frames * ch);
  for (size_t i = 0; i < v.size(); i++) v[i] = start + (float)i;
  return v;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

TEST(PcmRing, WrapsAndKeepsFrameOrder) {
  Ring ring(10);
  const uint32_t gen = PcmRing_Reset(ring.r, 2, 0, 0);
  EXPECT_EQ(PcmRing_Channels(ring.r), 2);
  std::vector<float> a = ramp(7, 2, 0.0f), b = ramp(8, 2, 100.0f), out(20);
  EXPECT_EQ(PcmRing_Write(ring.r, a.data(), 7, gen), 7);
  PcmRingTake t = PcmRing_Read(ring.r, out.data(), 5, 0, 0);
  EXPECT_EQ(t.frames, 5);
  EXPECT_EQ(t.pending, 7);
  EXPECT_EQ(t.read_pos, 0);
  // 2 frames left, room for 8: the write wraps at the capacity.
  EXPECT_EQ(PcmRing_Write(ring.r, b.data(), 8, gen), 8);
  EXPECT_EQ(PcmRing_Space(ring.r), 0);
  EXPECT_EQ(PcmRing_Write(ring.r, b.data(), 1, gen), 0);  // full: nothing written
  t = PcmRing_Read(ring.r, out.data(), 10, 0, 0);
  ASSERT_EQ(t.frames, 10);
  EXPECT_EQ(t.read_pos, 5);
  for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], a[10 + i]) << i;
  for (int i = 0; i < 16; i++) EXPECT_EQ(out[4 + i], b[i]) << i;
  EXPECT_EQ(PcmRing_Pending(ring.r), 0);
  EXPECT_EQ(PcmRing_Read(ring.r, out.data(), 4, 0, 0).frames, 0);

  // A mono generation uses one float per frame.
  const uint32_t mono = PcmRing_Reset(ring.r, 1, 0, 0);
  std::vector<float> m = ramp(10, 1, 7.0f);
  EXPECT_EQ(PcmRing_Write(ring.r, m.data(), 10, mono), 10);
  t = PcmRing_Read(ring.r, out.data(), 10, 0, 0);
  EXPECT_EQ(t.channels, 1);
  for (int i = 0; i < 10; i++) EXPECT_EQ(out[i], m[i]);
}

TEST(PcmRing, OldGenerationIsNeverWritten) {
  Ring ring(64);
  const uint32_t old_gen = PcmRing_Reset(ring.r, 2, 0, 0);
  std::vector<float> a = ramp(16, 2, 0.0f);
  ASSERT_EQ(PcmRing_Write(ring.r, a.data(), 16, old_gen), 16);
  const uint32_t gen = PcmRing_Reset(ring.r, 2, 441, 10);
  EXPECT_NE(gen, old_gen);
  EXPECT_EQ(PcmRing_Generation(ring.r), gen);
  EXPECT_EQ(PcmRing_Pending(ring.r), 0);  // emptied
  EXPECT_EQ(PcmRing_Write(ring.r, a.data(), 16, old_gen), -1);
  EXPECT_EQ(PcmRing_Pending(ring.r), 0);
  EXPECT_EQ(PcmRing_ConsumedFrames(ring.r), 441);
  EXPECT_EQ(PcmRing_PositionMs(ring.r), 10);
}

TEST(PcmRing, PositionAccumulatesExactly) {
  struct Row {
    int ring_rate, src_rate, block;
  } rows[] = {{96000, 44100, 1000}, {352800, 44100, 777}, {44100, 48000, 333}, {44100, 44100, 4096}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.src_rate << " Hz source in a " << row.ring_rate << " Hz ring");
    Ring ring(8192);
    const uint32_t gen = PcmRing_Reset(ring.r, 2, 0, 0);
    std::vector<float> buf((size_t)row.block * 2, 0.5f), out((size_t)row.block * 2);
    int64_t taken = 0;
    for (int i = 0; i < 200; i++) {
      ASSERT_EQ(PcmRing_Write(ring.r, buf.data(), row.block, gen), row.block);
      taken += PcmRing_Read(ring.r, out.data(), row.block, row.ring_rate, row.src_rate).frames;
    }
    // Whole source frames of what was taken, with nothing lost to rounding
    // block by block.
    const int64_t want = taken * row.src_rate / row.ring_rate;
    EXPECT_EQ(PcmRing_ConsumedFrames(ring.r), want);
    EXPECT_EQ(PcmRing_PositionMs(ring.r), want * 1000 / row.src_rate);
  }
  // No count without rates.
  Ring ring(16);
  const uint32_t gen = PcmRing_Reset(ring.r, 2, 5, 0);
  std::vector<float> buf(32, 0.0f);
  PcmRing_Write(ring.r, buf.data(), 16, gen);
  PcmRing_Read(ring.r, buf.data(), 16, 0, 44100);
  EXPECT_EQ(PcmRing_ConsumedFrames(ring.r), 5);
}

TEST(PcmRing, WaitsEndOnTheirConditionOnAWakeOrAtTheirTimeOut) {
  Ring ring(100);
  const uint32_t gen = PcmRing_Reset(ring.r, 2, 0, 0);
  std::vector<float> buf(200, 0.0f);
  // Already true: no wait at all.
  auto t = Clock::now();
  EXPECT_TRUE(PcmRing_WaitSpace(ring.r, 100, PcmRing_Ticket(ring.r), 1000));
  EXPECT_LT(ms_since(t), 500.0);
  // Never true: the time-out.
  t = Clock::now();
  EXPECT_FALSE(PcmRing_WaitPending(ring.r, 1, PcmRing_Ticket(ring.r), 30));
  EXPECT_GE(ms_since(t), 25.0);
  // A wake after the ticket was taken ends the wait at once, even one that
  // came before the wait began (the flag change is never missed).
  const uint64_t ticket = PcmRing_Ticket(ring.r);
  PcmRing_Wake(ring.r);
  t = Clock::now();
  EXPECT_FALSE(PcmRing_WaitPending(ring.r, 1, ticket, 5000));
  PcmRing_WaitWake(ring.r, ticket, 5000);
  EXPECT_LT(ms_since(t), 1000.0);
  // A count above the capacity waits for a wake only.
  EXPECT_EQ(PcmRing_Write(ring.r, buf.data(), 100, gen), 100);
  t = Clock::now();
  EXPECT_FALSE(PcmRing_WaitPending(ring.r, 101, PcmRing_Ticket(ring.r), 30));
  EXPECT_GE(ms_since(t), 25.0);
}

// One writer and one reader, each waiting on the other through the ring:
// every frame arrives once and in order, and neither side polls.
TEST(PcmRingThread, WriterAndReaderWaitOnEachOther) {
  Ring ring(1000);
  const uint32_t gen = PcmRing_Reset(ring.r, 2, 0, 0);
  const int total = 200000;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<float> blk(2 * 777);
    int next = 0;
    while (next < total && !stop) {
      const int n = std::min(777, total - next);
      for (int i = 0; i < n; i++) blk[2 * i] = blk[2 * i + 1] = (float)(next + i);
      int done = 0;
      while (done < n && !stop) {
        const uint64_t ticket = PcmRing_Ticket(ring.r);
        const int w = PcmRing_Write(ring.r, blk.data() + 2 * done, n - done, gen);
        ASSERT_GE(w, 0);
        done += w;
        if (done < n) PcmRing_WaitSpace(ring.r, 1, ticket, 1000);
      }
      next += n;
    }
  });
  std::vector<float> out(2 * 500);
  int got = 0, bad = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (got < total && Clock::now() < deadline) {
    const uint64_t ticket = PcmRing_Ticket(ring.r);
    const PcmRingTake t = PcmRing_Read(ring.r, out.data(), 500, 44100, 44100);
    for (int i = 0; i < t.frames; i++) bad += out[2 * i] != (float)(got + i) || out[2 * i + 1] != (float)(got + i);
    got += t.frames;
    if (t.frames == 0) PcmRing_WaitPending(ring.r, 1, ticket, 1000);
  }
  stop = true;
  PcmRing_Wake(ring.r);
  writer.join();
  EXPECT_EQ(got, total);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(PcmRing_ConsumedFrames(ring.r), total);
}
