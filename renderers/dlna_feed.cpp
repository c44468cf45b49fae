/*
 * Passes PCM frames from a writer to a reader through a circular buffer, copying them in and out
 * under one mutex. Equal read and write positions mean empty, so one slot stays unused to tell a
 * full ring from an empty one. Start and Stop set flags that reads and writes do not consult.
 * Destroy goes through Stop first, so an owner's thread is joined before the buffer goes.
 */
#include "renderers/dlna_feed.h"

#include <atomic>
#include <cstring>
#include <new>

#include "renderers/dlna_text.h"

namespace {

// Empty reads in a row, over all feeds: the log shows the first and then
// every 1000th, so a starving reader does not flood it.
std::atomic<int> g_empty_reads{0};

// Adding the capacity keeps the difference from going negative after the writer has wrapped: with
// capacity 17, readPos 15 and writePos 3 it is (3 + 17 - 15) % 17 = 5.
int level_locked(const DlnaFeedRing& r) { return (r.writePos + r.capacityFrames - r.readPos) % r.capacityFrames; }

bool stride_ok(DlnaFeed* f, int channels, const char* what) {
  if (channels <= 0 || channels == f->ring.channels) return true;
  dlna::dlna_logf("[DLNA-feed] %s refused: %d channels on a %d-channel feed", what, channels, f->ring.channels);
  return false;
}

}  // namespace

int DlnaFeed_Create(DlnaFeed** out, int capacityFrames, int channels) {
  if (!out) return 0;
  *out = nullptr;
  if (capacityFrames <= 0) capacityFrames = 1048576;
  if (channels <= 0) channels = 2;
  DlnaFeed* f = new (std::nothrow) DlnaFeed();
  if (!f) return 0;
  // The casts make the product a size_t instead of an int, and the trailing () zeroes the samples.
  f->ring.buf = new (std::nothrow) float[(size_t)capacityFrames * (size_t)channels]();
  if (!f->ring.buf) {
    delete f;
    return 0;
  }
  f->ring.capacityFrames = capacityFrames;
  f->ring.channels = channels;
  f->cs_ready = 1;
  *out = f;
  return 1;
}

void DlnaFeed_Destroy(DlnaFeed* f) {
  if (!f) return;
  DlnaFeed_Stop(f);
  delete[] f->ring.buf;
  delete f;
}

int DlnaFeed_Start(DlnaFeed* f) {
  if (!f) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  f->streaming = 1;
  f->ring.stopped = 0;
  return 1;
}

void DlnaFeed_Stop(DlnaFeed* f) {
  if (!f) return;
  // The join comes before the lock is taken: the thread may be waiting for that lock inside a read
  // or write, and holding it here would deadlock. For the same reason the feed thread must not
  // call this itself.
  if (f->feed_thread.joinable()) {
    f->abort.store(1);
    f->feed_thread.join();
    f->abort.store(0);
  }
  std::lock_guard<std::mutex> lock(f->cs);
  f->streaming = 0;
  f->ring.stopped = 1;
}

void DlnaFeed_Reset(DlnaFeed* f) {
  if (!f) return;
  std::lock_guard<std::mutex> lock(f->cs);
  f->ring.readPos = f->ring.writePos = 0;
  f->frames_after_reset = 0;
  f->total_consumed_ms = 0;
}

int DlnaFeed_GetLevelFrames(DlnaFeed* f) {
  if (!f) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  return level_locked(f->ring);
}

int DlnaFeed_GetChannels(DlnaFeed* f) { return f ? f->ring.channels : 0; }

int DlnaFeed_GetOverrunFrames(DlnaFeed* f) {
  if (!f) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  return f->ring.overrun;
}

int DlnaFeed_GetUnderruns(DlnaFeed* f) {
  if (!f) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  return f->ring.underrun;
}

int DlnaFeed_WriteFloatPcm(DlnaFeed* f, const float* pcm, int frames, int channels) {
  if (!f || !pcm || frames <= 0 || !stride_ok(f, channels, "write")) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  DlnaFeedRing& r = f->ring;
  // With capacity 17 and 10 unread frames the room is 6, so a write of 9 stores 6 and adds 3 to
  // overrun.
  int room = r.capacityFrames - 1 - level_locked(r);
  int n = frames < room ? frames : room;
  if (n < frames) r.overrun += frames - n;
  const int ch = r.channels;
  // Two passes at most: up to the end of the buffer, then on from its start. With capacity 17,
  // writePos 14 and n 6, it copies 3 and 3.
  for (int done = 0; done < n;) {
    int run = r.capacityFrames - r.writePos;
    if (run > n - done) run = n - done;
    std::memcpy(r.buf + (size_t)r.writePos * ch, pcm + (size_t)done * ch, sizeof(float) * (size_t)run * ch);
    r.writePos = (r.writePos + run) % r.capacityFrames;
    done += run;
  }
  return n;
}

int DlnaFeed_ReadFloatPcm(DlnaFeed* f, float* pcm, int maxFrames, int channels) {
  if (!f || !pcm || maxFrames <= 0 || !stride_ok(f, channels, "read")) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  DlnaFeedRing& r = f->ring;
  int level = level_locked(r);
  if (level == 0) {
    r.underrun++;
    int run = g_empty_reads.fetch_add(1);
    if (run % 1000 == 0) dlna::dlna_logf("[DLNA-feed] read underrun: level=%d", level);
    return 0;
  }
  // Any feed's successful read restarts the count, so the next empty read is logged again.
  g_empty_reads.store(0);
  int n = maxFrames < level ? maxFrames : level;
  const int ch = r.channels;
  for (int done = 0; done < n;) {
    int run = r.capacityFrames - r.readPos;
    if (run > n - done) run = n - done;
    std::memcpy(pcm + (size_t)done * ch, r.buf + (size_t)r.readPos * ch, sizeof(float) * (size_t)run * ch);
    r.readPos = (r.readPos + run) % r.capacityFrames;
    done += run;
  }
  f->frames_after_reset += n;
  return n;
}

int DlnaFeed_SetSinkMode(DlnaFeed* f, int mode) {
  if (!f) return 0;
  f->sink_mode.store(mode);
  return 1;
}

int DlnaFeed_GetSinkMode(DlnaFeed* f) { return f ? f->sink_mode.load() : 0; }

int DlnaFeed_SelfCheck() {
  // One frame more than is written: a full ring holds capacity - 1 frames.
  DlnaFeed* f = nullptr;
  if (!DlnaFeed_Create(&f, 17, 2)) return 0;
  DlnaFeed_Start(f);
  float in[32];
  for (int i = 0; i < 16; i++) {
    in[2 * i] = 0.5f;
    in[2 * i + 1] = -0.5f;
  }
  DlnaFeed_WriteFloatPcm(f, in, 16, 2);
  float out[32] = {0};
  int got = DlnaFeed_ReadFloatPcm(f, out, 16, 2);
  bool same = got == 16 && std::memcmp(in, out, sizeof in) == 0;
  DlnaFeed_Stop(f);
  DlnaFeed_Destroy(f);
  return same ? 1 : 0;
}
