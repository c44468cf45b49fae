// The DLNA PCM feed buffer: levels, bounds, strides and the self-check.
#include "renderers/dlna_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Creation is checked with EXPECT because an ASSERT returns from the function, which GoogleTest
// does not support in a constructor.
struct Feed {
  DlnaFeed* f = nullptr;
  Feed(int frames, int ch) { EXPECT_EQ(DlnaFeed_Create(&f, frames, ch), 1); }
  ~Feed() { DlnaFeed_Destroy(f); }
};

// Samples count up by one, so a lost, repeated or swapped one shows up in a comparison. With two
// channels from 0, frame n holds 2n and 2n+1.
std::vector<float> ramp(int frames, int ch, float from = 0.f) {
  std::vector<float> v((size_t)frames * ch);
  for (size_t i = 0; i < v.size(); i++) v[i] = from + (float)i;
  return v;
}

TEST(DlnaFeed, DefaultsAndLevels) {
  Feed d(0, 0);
  EXPECT_EQ(d.f->ring.capacityFrames, 1048576);
  EXPECT_EQ(DlnaFeed_GetChannels(d.f), 2);
  EXPECT_EQ(DlnaFeed_Create(nullptr, 16, 2), 0);

  Feed s(16, 2);
  std::vector<float> in = ramp(10, 2);
  EXPECT_EQ(DlnaFeed_WriteFloatPcm(s.f, in.data(), 10, 2), 10);
  EXPECT_EQ(DlnaFeed_GetLevelFrames(s.f), 10);
  std::vector<float> out(8);
  // A channel count of 0 stands for the feed's own, so four frames fill all eight floats.
  EXPECT_EQ(DlnaFeed_ReadFloatPcm(s.f, out.data(), 4, 0), 4);
  EXPECT_EQ(std::vector<float>(in.begin(), in.begin() + 8), out);
  EXPECT_EQ(DlnaFeed_GetLevelFrames(s.f), 6);
  EXPECT_EQ(s.f->frames_after_reset, 4);
  DlnaFeed_Reset(s.f);
  EXPECT_EQ(DlnaFeed_GetLevelFrames(s.f), 0);
  EXPECT_EQ(DlnaFeed_ReadFloatPcm(s.f, out.data(), 4, 2), 0);
  EXPECT_EQ(DlnaFeed_GetUnderruns(s.f), 1);
  EXPECT_EQ(DlnaFeed_SetSinkMode(s.f, 3), 1);
  EXPECT_EQ(DlnaFeed_GetSinkMode(s.f), 3);
  EXPECT_EQ(DlnaFeed_SetSinkMode(nullptr, 3), 0);
}

TEST(DlnaFeed, WritesNeverOverwriteUnreadFrames) {
  Feed s(16, 2);
  std::vector<float> in = ramp(20, 2);
  EXPECT_EQ(DlnaFeed_WriteFloatPcm(s.f, in.data(), 16, 2), 15);
  EXPECT_EQ(DlnaFeed_GetLevelFrames(s.f), 15) << "a full ring holds capacity - 1 frames";
  // Of 16 frames offered 15 fit and one counts as overrun; the next four are all refused, which
  // makes five.
  EXPECT_EQ(DlnaFeed_GetOverrunFrames(s.f), 1);
  EXPECT_EQ(DlnaFeed_WriteFloatPcm(s.f, in.data(), 4, 2), 0);
  EXPECT_EQ(DlnaFeed_GetOverrunFrames(s.f), 5);
  std::vector<float> out(30);
  ASSERT_EQ(DlnaFeed_ReadFloatPcm(s.f, out.data(), 15, 2), 15);
  EXPECT_EQ(out, std::vector<float>(in.begin(), in.begin() + 30)) << "the oldest frames survived";
  // Across the wrap.
  EXPECT_EQ(DlnaFeed_WriteFloatPcm(s.f, in.data(), 12, 2), 12);
  // 15 and 12 frames have now gone through 16 slots, so this block cannot lie in one piece.
  ASSERT_EQ(DlnaFeed_ReadFloatPcm(s.f, out.data(), 12, 2), 12);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 24), std::vector<float>(in.begin(), in.begin() + 24));
}

TEST(DlnaFeed, ChannelCountMustMatch) {
  Feed s(64, 2);
  std::vector<float> in = ramp(8, 6);
  // A wrong channel count is refused outright: nothing is stored here, and the mono read below
  // takes nothing out.
  EXPECT_EQ(DlnaFeed_WriteFloatPcm(s.f, in.data(), 8, 6), 0);
  EXPECT_EQ(DlnaFeed_GetLevelFrames(s.f), 0);
  EXPECT_EQ(DlnaFeed_WriteFloatPcm(s.f, in.data(), 8, 2), 8);
  std::vector<float> out(64);
  EXPECT_EQ(DlnaFeed_ReadFloatPcm(s.f, out.data(), 8, 1), 0);
  EXPECT_EQ(DlnaFeed_GetLevelFrames(s.f), 8);
  EXPECT_EQ(DlnaFeed_WriteFloatPcm(s.f, nullptr, 8, 2), 0);
  EXPECT_EQ(DlnaFeed_WriteFloatPcm(s.f, in.data(), 0, 2), 0);
}

TEST(DlnaFeed, SelfCheckPasses) { EXPECT_EQ(DlnaFeed_SelfCheck(), 1); }

TEST(DlnaFeedThread, WriterAndReaderThreadsKeepEveryFrameInOrder) {
  // 257 frames is no multiple of the 100-frame writes or the 64-frame reads, so the wrap falls at
  // changing places within a block.
  Feed s(257, 2);
  const int total = 200000;
  std::thread writer([&] {
    std::vector<float> block(2 * 100);
    int next = 0;
    while (next < total) {
      int n = std::min(100, total - next);
      // Both channels carry the frame number. A float holds whole numbers exactly up to 2^24, well
      // above 200000.
      for (int i = 0; i < n; i++) block[2 * i] = block[2 * i + 1] = (float)(next + i);
      int w = DlnaFeed_WriteFloatPcm(s.f, block.data(), n, 2);
      next += w;  // what did not fit is written again
      if (w < n) std::this_thread::yield();
    }
  });
  std::vector<float> out(2 * 64);
  int seen = 0;
  bool in_order = true;
  while (seen < total) {
    int n = DlnaFeed_ReadFloatPcm(s.f, out.data(), 64, 2);
    // A mismatch is only recorded, because leaving the test before the join would destroy a
    // joinable thread and end the program through std::terminate.
    for (int i = 0; i < n; i++) in_order &= out[2 * i] == (float)(seen + i);
    seen += n;
    if (!n) std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(DlnaFeed_GetLevelFrames(s.f), 0);
}

TEST(DlnaFeedThread, StopJoinsTheOwnersThread) {
  Feed s(16, 2);
  DlnaFeed_Start(s.f);
  std::atomic<int> loops{0};
  // The owner supplies the thread, and its loop has to watch abort; otherwise the join in
  // DlnaFeed_Stop would not return.
  s.f->feed_thread = std::thread([&] {
    while (!s.f->abort.load()) {
      loops++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  DlnaFeed_Stop(s.f);
  EXPECT_FALSE(s.f->feed_thread.joinable());
  // Were abort still set after the join, a thread started later with the same loop would end at
  // once.
  EXPECT_EQ(s.f->abort.load(), 0);
  EXPECT_EQ(s.f->ring.stopped, 1);
  EXPECT_GT(loops.load(), 0);
}

}  // namespace
