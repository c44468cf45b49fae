// The file engine's PCM ring: storage, generations, the position
// accumulator and the waits.
#include "engine/pcm_ring.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

struct PcmRing {
  float* buf = nullptr;  // capacity x 2 floats, allocated once
  int capacity = 0;
  std::mutex mu;
  // One condition per kind of waiter, so a read wakes only a writer that
  // waits for space and a write only a reader that waits for frames (a
  // parked decoder is not woken by every block the consumer takes).
  std::condition_variable space_cv, data_cv, wake_cv;
  // [mu] contents, counts and the waiters of each condition
  int read_pos = 0, write_pos = 0, count = 0;
  int space_waiters = 0, data_waiters = 0;
  int64_t pos_rem = 0;  // remainder of the position accumulator, in src_rate x ring frames
  // Written under mu, read anywhere.
  std::atomic<int> channels{2};
  std::atomic<uint32_t> gen{0};
  std::atomic<uint64_t> wakes{0};
  std::atomic<int64_t> consumed{0};
  std::atomic<int64_t> position_ms{0};
};

namespace {

// Copies `frames` frames between the ring at frame index `pos` and a flat
// block, wrapping at the capacity.
void copy_in(PcmRing* r, int pos, const float* src, int frames) {
  const int ch = r->channels;
  const int first = std::min(frames, r->capacity - pos);
  std::memcpy(r->buf + (size_t)pos * ch, src, (size_t)first * ch * sizeof(float));
  if (frames > first) std::memcpy(r->buf, src + (size_t)first * ch, (size_t)(frames - first) * ch * sizeof(float));
}

void copy_out(const PcmRing* r, int pos, float* dst, int frames) {
  const int ch = r->channels;
  const int first = std::min(frames, r->capacity - pos);
  std::memcpy(dst, r->buf + (size_t)pos * ch, (size_t)first * ch * sizeof(float));
  if (frames > first) std::memcpy(dst + (size_t)first * ch, r->buf, (size_t)(frames - first) * ch * sizeof(float));
}

template <typename Pred>
bool wait_on(PcmRing* r, std::condition_variable& cv, int* waiters, uint64_t ticket, int timeout_ms, Pred holds) {
  std::unique_lock<std::mutex> lk(r->mu);
  if (waiters) ++*waiters;
  cv.wait_for(lk, std::chrono::milliseconds(std::max(timeout_ms, 0)),
              [&] { return holds() || r->wakes.load() != ticket; });
  if (waiters) --*waiters;
  return holds();
}

void wake_all(PcmRing* r) {
  r->space_cv.notify_all();
  r->data_cv.notify_all();
  r->wake_cv.notify_all();
}

}  // namespace

PcmRing* PcmRing_Create(int capacity_frames) {
  if (capacity_frames < 1) return nullptr;
  PcmRing* r = new (std::nothrow) PcmRing();
  if (!r) return nullptr;
  r->buf = static_cast<float*>(std::calloc((size_t)capacity_frames * 2, sizeof(float)));
  if (!r->buf) {
    delete r;
    return nullptr;
  }
  r->capacity = capacity_frames;
  return r;
}

void PcmRing_Destroy(PcmRing* r) {
  if (!r) return;
  std::free(r->buf);
  delete r;
}

int PcmRing_Capacity(const PcmRing* r) { return r ? r->capacity : 0; }

uint32_t PcmRing_Reset(PcmRing* r, int channels, int64_t consumed_frames, int64_t position_ms) {
  if (!r) return 0;
  uint32_t g;
  {
    std::lock_guard<std::mutex> lk(r->mu);
    r->channels = channels == 1 ? 1 : 2;
    r->read_pos = r->write_pos = r->count = 0;
    r->pos_rem = 0;
    r->consumed = consumed_frames;
    r->position_ms = position_ms;
    g = r->gen.fetch_add(1) + 1;
    r->wakes.fetch_add(1);
  }
  wake_all(r);
  return g;
}

uint32_t PcmRing_Generation(const PcmRing* r) { return r ? r->gen.load() : 0; }

int PcmRing_Channels(const PcmRing* r) { return r ? r->channels.load() : 2; }

int PcmRing_Write(PcmRing* r, const float* src, int frames, uint32_t gen) {
  if (!r || !src || frames <= 0) return 0;
  int n;
  bool waiting;
  {
    std::lock_guard<std::mutex> lk(r->mu);
    if (r->gen.load() != gen) return -1;
    n = std::min(frames, r->capacity - r->count);
    if (n <= 0) return 0;
    copy_in(r, r->write_pos, src, n);
    r->write_pos = (r->write_pos + n) % r->capacity;
    r->count += n;
    waiting = r->data_waiters > 0;
  }
  if (waiting) r->data_cv.notify_all();
  return n;
}

PcmRingTake PcmRing_Read(PcmRing* r, float* dst, int max_frames, int ring_rate, int src_rate) {
  PcmRingTake t{0, 2, 0, 0};
  if (!r || !dst || max_frames <= 0) return t;
  bool waiting;
  {
    std::lock_guard<std::mutex> lk(r->mu);
    t.channels = r->channels;
    t.pending = r->count;
    t.read_pos = r->read_pos;
    const int n = std::min(max_frames, r->count);
    if (n <= 0) return t;
    copy_out(r, r->read_pos, dst, n);
    r->read_pos = (r->read_pos + n) % r->capacity;
    r->count -= n;
    t.frames = n;
    // Counted in the same step as the read, so a Reset can never be followed
    // by a count for frames of the old position.
    if (ring_rate > 0 && src_rate > 0) {
      const int64_t num = r->pos_rem + (int64_t)n * src_rate;
      const int64_t c = r->consumed.load() + num / ring_rate;
      r->pos_rem = num % ring_rate;
      r->consumed = c;
      r->position_ms = c * 1000 / src_rate;
    }
    waiting = r->space_waiters > 0;
  }
  if (waiting) r->space_cv.notify_all();
  return t;
}

int PcmRing_Pending(PcmRing* r) {
  if (!r) return 0;
  std::lock_guard<std::mutex> lk(r->mu);
  return r->count;
}

int PcmRing_Space(PcmRing* r) {
  if (!r) return 0;
  std::lock_guard<std::mutex> lk(r->mu);
  return r->capacity - r->count;
}

int64_t PcmRing_ConsumedFrames(const PcmRing* r) { return r ? r->consumed.load() : 0; }
int64_t PcmRing_PositionMs(const PcmRing* r) { return r ? r->position_ms.load() : 0; }

uint64_t PcmRing_Ticket(const PcmRing* r) { return r ? r->wakes.load() : 0; }

bool PcmRing_WaitSpace(PcmRing* r, int frames, uint64_t ticket, int timeout_ms) {
  if (!r) return false;
  return wait_on(r, r->space_cv, &r->space_waiters, ticket, timeout_ms,
                 [&] { return r->capacity - r->count >= frames; });
}

bool PcmRing_WaitPending(PcmRing* r, int frames, uint64_t ticket, int timeout_ms) {
  if (!r) return false;
  return wait_on(r, r->data_cv, &r->data_waiters, ticket, timeout_ms, [&] { return r->count >= frames; });
}

void PcmRing_WaitWake(PcmRing* r, uint64_t ticket, int timeout_ms) {
  if (r) wait_on(r, r->wake_cv, nullptr, ticket, timeout_ms, [] { return false; });
}

void PcmRing_Wake(PcmRing* r) {
  if (!r) return;
  {
    std::lock_guard<std::mutex> lk(r->mu);
    r->wakes.fetch_add(1);
  }
  wake_all(r);
}
