// DlnaFeed: a lock-protected ring of interleaved 32-bit float PCM frames for
// the DLNA path, with a sink-mode setting the owner stores and reads back.
//
// Contract:
// - Writer and reader may be different threads; every operation except the
//   sink-mode and channel getters and setters runs under the feed's lock.
// - The ring holds at most capacityFrames - 1 unread frames. A write never
//   overwrites unread frames: what does not fit is dropped and counted in
//   `overrun`.
// - A channel count of 0 or less in a write or read means the feed's own;
//   any other count must equal it (the ring's frame stride), otherwise the
//   call does nothing and returns 0.
// - The feed starts no thread. An owner that runs a feed thread stores it in
//   `feed_thread` and polls `abort`; DlnaFeed_Stop sets `abort`, joins the
//   thread and clears it again.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

struct DlnaFeedRing {
  float* buf = nullptr;  // capacityFrames x channels samples
  int capacityFrames = 0;
  int channels = 0;
  int readPos = 0;   // [lock]
  int writePos = 0;  // [lock]
  int stopped = 0;   // [lock] 1 after DlnaFeed_Stop
  int underrun = 0;  // [lock] reads that found the ring empty
  int overrun = 0;   // [lock] frames a write had to drop
};

struct DlnaFeed {
  DlnaFeedRing ring;
  std::mutex cs;
  int cs_ready = 0;
  std::atomic<int> sink_mode{0};
  int streaming = 0;           // [lock]
  int frames_after_reset = 0;  // [lock]
  long long total_consumed_ms = 0;
  std::atomic<int> abort{0};
  std::thread feed_thread;  // owner's thread, when it runs one
};

// capacityFrames <= 0: 1048576; channels <= 0: 2. 1 with *out set; 0 for a
// null `out` or a failed allocation (nothing left allocated).
int DlnaFeed_Create(DlnaFeed** out, int capacityFrames, int channels);
void DlnaFeed_Destroy(DlnaFeed* f);
int DlnaFeed_Start(DlnaFeed* f);
void DlnaFeed_Stop(DlnaFeed* f);
void DlnaFeed_Reset(DlnaFeed* f);
int DlnaFeed_GetLevelFrames(DlnaFeed* f);
int DlnaFeed_GetChannels(DlnaFeed* f);
int DlnaFeed_GetOverrunFrames(DlnaFeed* f);
int DlnaFeed_GetUnderruns(DlnaFeed* f);
// Frames stored (at most the free room).
int DlnaFeed_WriteFloatPcm(DlnaFeed* f, const float* pcm, int frames, int channels);
// Frames copied out (at most maxFrames).
int DlnaFeed_ReadFloatPcm(DlnaFeed* f, float* pcm, int maxFrames, int channels);
int DlnaFeed_SetSinkMode(DlnaFeed* f, int mode);
int DlnaFeed_GetSinkMode(DlnaFeed* f);
// Writes and reads back 16 frames of (0.5, -0.5); 1 when all 16 came back.
int DlnaFeed_SelfCheck();
