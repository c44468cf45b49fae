// Render stream object: creation, the worker thread with its command mailbox
// and event loop, the ring and the DSD mode switch.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "base/process_log.h"
#include "output/wasapi_stream_internal.h"

namespace {

// The time Create gives the worker to open the stream before it gives up and tears the object
// down.
constexpr int kInitWaitMs = 10000;
// Limits the wait for a command's answer, and the first wait for the worker's end before
// end_worker logs and joins.
constexpr int kCmdWaitMs = 5000;
// A running stream that gets no event for this long is treated as lost and goes to
// wasapi_try_rebuild.
constexpr int kEventTimeoutMs = 2000;

// One buffer per thread, so callers do not overwrite each other's messages. The worker's own
// errors go to w->err_buf and have to be copied over.
thread_local char s_err_buf[256];

// Brings the worker's text to the calling thread. With no text stored, the caller's earlier
// message stays.
void copy_worker_error(WasapiExclusive* w) {
  std::lock_guard<std::mutex> lk(w->err_mu);
  if (w->err_buf[0]) std::snprintf(s_err_buf, sizeof s_err_buf, "%s", w->err_buf);
}

// An opening that succeeded through a fallback has still stored a text, which must not show up
// later as a failure.
void clear_worker_error(WasapiExclusive* w) {
  std::lock_guard<std::mutex> lk(w->err_mu);
  w->err_buf[0] = '\0';
}

// Posts a command without the posting lock; returns its number.
uint64_t post_cmd(WasapiExclusive* w, long code, int a, int b) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lk(w->mbox_mu);
    // Number and arguments change under one lock, so the worker takes a consistent command. There
    // is a single slot: a command not yet taken is overwritten by the next.
    seq = ++w->next_seq;
    w->cmd = code;
    w->cmd_a = a;
    w->cmd_b = b;
    w->cmd_seq = seq;
  }
  // Signalled after the slot is filled, so the worker that wakes finds the command in place.
  PlatformEvent_Set(w->h_cmd);
  return seq;
}

// Post and wait for this very command (by number): a late completion of an
// earlier, timed-out command does not wake us.
long send_cmd(WasapiExclusive* w, long code, int a, int b) {
  if (!w || !w->has_worker) return -1;
  // Held through the whole wait, so a second caller cannot overwrite the slot while this command
  // is pending. Other callers may therefore block for as long as this one waits.
  std::lock_guard<std::mutex> posting(w->cmd_cs);
  const uint64_t seq = post_cmd(w, code, a, b);
  long result;
  {
    std::unique_lock<std::mutex> lk(w->mbox_mu);
    bool done = w->mbox_cv.wait_for(lk, std::chrono::milliseconds(kCmdWaitMs),
                                    [&] { return w->done_seq >= seq || w->worker_exited; });
    if (!done || w->done_seq < seq) {
      // A worker that left on the quit flag has done what a quit asks.
      if (w->worker_exited && code == WASAPI_CMD_QUIT) return 0;
      lk.unlock();
      wasapi_set_error("worker command %ld timed out (%d ms)", code, kCmdWaitMs);
      return -1;
    }
    result = w->done_result;
  }
  // Copied whatever the result was, so the text is meaningful only after a failing result.
  copy_worker_error(w);
  return result;
}

// Waits up to ms for the worker to leave its loop; true when it has.
bool wait_worker_exit(WasapiExclusive* w, int ms) {
  // The worker sets worker_exited under the same mutex, so its notification cannot fall between
  // the test and the sleep.
  std::unique_lock<std::mutex> lk(w->mbox_mu);
  return w->mbox_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return w->worker_exited; });
}

// Ends the worker for good. The worker may be slow to answer (stuck in a
// device call), but the object and its events outlive it: we always join.
void end_worker(WasapiExclusive* w, bool via_mailbox) {
  if (!w->has_worker) return;
  // Set before the command is posted: if another command replaces the quit in the slot, the worker
  // still sees this flag after its next wake.
  w->quit_requested.store(1);
  // Create takes the other branch after a failed opening. It needs no answer, and send_cmd could
  // replace the error text Create has just set for the caller.
  if (via_mailbox) send_cmd(w, WASAPI_CMD_QUIT, 0, 0);
  else post_cmd(w, WASAPI_CMD_QUIT, 0, 0);
  if (!wait_worker_exit(w, kCmdWaitMs))
    write_logf("[WASAPI] worker did not end within %d ms; waiting for it\n", kCmdWaitMs);
  // The worker uses the object up to its last statement, so nothing may be freed before this
  // returns.
  w->worker.join();
  w->has_worker = false;
}

// Needs the worker to be joined or never started, because it destroys the events the worker waits
// on. After a normal end the stream and device are already released, and those steps do nothing.
void free_object(WasapiExclusive* w) {
  wasapi_release_stream(w);
  if (w->device) {
    AudioEndpoint_Release(w->device);
    w->device = nullptr;
  }
  PlatformEvent_Destroy(w->h_cmd);
  PlatformEvent_Destroy(w->h_init_done);
  delete w;
}

void release_all(WasapiExclusive* w) {
  wasapi_release_stream(w);
  if (w->device) {
    AudioEndpoint_Release(w->device);
    w->device = nullptr;
  }
}

// Returns the result of the command.
long process_cmd(WasapiExclusive* w, long code, int a, int b) {
  // Runs on the worker, which keeps opening, starting, stopping and releasing a stream on one
  // thread.
  switch (code) {
    case WASAPI_CMD_START: return wasapi_stream_start(w);
    case WASAPI_CMD_STOP: wasapi_stream_stop(w, a != 0); return 0;
    // Here a is the rate and b the bit depth. A successful reinit also starts the stream, even if
    // it was stopped before.
    case WASAPI_CMD_REINIT: return wasapi_stream_reinit(w, a, b) ? wasapi_stream_start(w) : -1;
    case WASAPI_CMD_QUIT:
      wasapi_stream_stop(w);
      release_all(w);
      return 0;
    default: return 0;
  }
}

// Opens the stream, reports the outcome to Create, then serves commands and buffer events until a
// quit. After a failed opening it still enters the loop, idle, and waits there for the quit that
// Create sends.
void worker_main(WasapiExclusive* w) {
  PlatformThread_SetName("wasapi-worker");
  PlatformThread_EnterProAudio(&w->rt, "[WASAPI]");
  if (wasapi_init_stream(w)) {
    w->init_result.store(0);
    clear_worker_error(w);
  } else {
    w->init_result.store(-1);
  }
  // Signalled on success and failure alike. init_result is stored first, because Create reads it
  // as soon as this wakes it.
  PlatformEvent_Set(w->h_init_done);

  static std::atomic<unsigned> timeout_site{0}, wait_site{0};
  bool quit = false;
  while (!quit) {
    int r;
    if (w->running.load() && w->h_buffer_event) {
      // The order fixes the meaning of r below: 0 is a command, 1 is the buffer event.
      PlatformEvent* evs[2] = {w->h_cmd, w->h_buffer_event};
      r = PlatformEvent_WaitAny(evs, 2, kEventTimeoutMs);
    } else if (w->running.load()) {
      // Running without a buffer event means there is no open stream. The timeout brings the loop
      // to wasapi_try_rebuild every 2 s, while commands are still served.
      r = PlatformEvent_Wait(w->h_cmd, kEventTimeoutMs);
    } else {
      r = PlatformEvent_Wait(w->h_cmd, PLATFORM_WAIT_INFINITE);
    }
    if (r == 0) {
      long code;
      int a, b;
      uint64_t seq;
      {
        std::lock_guard<std::mutex> lk(w->mbox_mu);
        code = w->cmd;
        a = w->cmd_a;
        b = w->cmd_b;
        seq = w->cmd_seq;
        // Marks the slot as taken, so a further wake without a new command finds 0 and does
        // nothing.
        w->cmd = 0;
      }
      if (code != 0) {
        long result = process_cmd(w, code, a, b);
        std::lock_guard<std::mutex> lk(w->mbox_mu);
        // Number and result are published together under the lock; send_cmd compares the number
        // before it trusts the result.
        w->done_seq = seq;
        w->done_result = result;
        w->mbox_cv.notify_all();
      }
      if (code == WASAPI_CMD_QUIT) quit = true;
    } else if (r == 1) {
      wasapi_pump(w);
    } else if (r == PLATFORM_WAIT_TIMEOUT) {
      if (wasapi_log_due(timeout_site))
        write_logf("[WASAPI] buffer event timeout (%d ms); device preempted or stream dead\n", kEventTimeoutMs);
      wasapi_try_rebuild(w);
    } else {
      if (wasapi_log_due(wait_site))
        write_logf("[WASAPI] WaitForMultipleObjects ret=0x%08lX, err=%lu\n", static_cast<unsigned long>(static_cast<uint32_t>(r)),
                   static_cast<unsigned long>(errno));
      // Keeps a wait that fails at once from turning the loop into a busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A quit whose mailbox slot was overwritten still ends the worker.
    if (!quit && w->quit_requested.load()) {
      wasapi_stream_stop(w);
      release_all(w);
      quit = true;
    }
  }
  // Both ways out of the loop have released everything already, so this finds null pointers.
  release_all(w);
  PlatformThread_LeaveProAudio(&w->rt);
  // Set last, after the device is closed, since waiters take worker_exited to mean that the work
  // of a quit is done.
  std::lock_guard<std::mutex> lk(w->mbox_mu);
  w->worker_exited = true;
  w->mbox_cv.notify_all();
}

}  // namespace

void wasapi_set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(s_err_buf, sizeof s_err_buf, fmt, ap);
  va_end(ap);
}

// Stores the text in the object, because the worker's thread-local buffer cannot be read by the
// caller that needs it.
void wasapi_worker_error(WasapiExclusive* w, const char* fmt, ...) {
  std::lock_guard<std::mutex> lk(w->err_mu);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(w->err_buf, sizeof w->err_buf, fmt, ap);
  va_end(ap);
}

// True for calls 1, 1001, 2001 and so on at each site, so the first occurrence is logged and a
// steady fault stays quiet. Relaxed order is enough, as nothing but the count matters.
bool wasapi_log_due(std::atomic<unsigned>& site) {
  return site.fetch_add(1, std::memory_order_relaxed) % 1000 == 0;
}

const char* wasapi_mode_text(const WasapiExclusive* w) { return w->is_exclusive ? "EXCLUSIVE" : "SHARED"; }

// Checks the request, starts the worker and blocks until the stream is open or has failed. The
// stream returned is open but not started. On failure the result is null and the reason is in this
// thread's error text.
WasapiExclusive* WasapiExclusive_Create(int device_index, int sample_rate, int channels, int bits_per_sample,
                                        int mode, int buffer_ms) {
  if ((channels != 1 && channels != 2) || sample_rate < 1 ||
      (bits_per_sample != 16 && bits_per_sample != 24 && bits_per_sample != 32) || (mode != 0 && mode != 1)) {
    wasapi_set_error("Create: invalid parameters (rate=%d ch=%d bps=%d mode=%d)", sample_rate, channels,
                     bits_per_sample, mode);
    return nullptr;
  }
  WasapiExclusive* w = new (std::nothrow) WasapiExclusive;
  if (!w) {
    wasapi_set_error("out of memory");
    return nullptr;
  }
  // A missing or negative length becomes 50 ms, and longer ones are cut to the 2 s that
  // wasapi_compute_period works with.
  if (buffer_ms < 1) buffer_ms = 50;
  if (buffer_ms > 2000) buffer_ms = 2000;
  w->req_device_index = device_index;
  w->req_sample_rate.store(sample_rate);
  w->req_channels = channels;
  w->req_bits.store(bits_per_sample);
  w->req_mode = mode;
  w->req_buffer_ms = buffer_ms;
  w->is_exclusive = mode;
  // Provisional values from the request; describe_format replaces them with what the device
  // accepted.
  w->actual_rate.store(sample_rate);
  w->actual_channels.store(channels);
  w->actual_bits.store(bits_per_sample);
  w->frame_size = channels * bits_per_sample / 8;

  w->h_cmd = PlatformEvent_Create(0, 0);
  w->h_init_done = PlatformEvent_Create(1, 0);
  if (!w->h_cmd || !w->h_init_done) {
    wasapi_set_error("CreateEvent failed: %lu", static_cast<unsigned long>(ENOMEM));
    free_object(w);
    return nullptr;
  }
  try {
    w->worker = std::thread(worker_main, w);
    // Reached only if the thread was created. After an exception it stays false, and the object
    // can be freed without a join.
    w->has_worker = true;
  } catch (const std::system_error& e) {
    wasapi_set_error("CreateThread failed: %lu", static_cast<unsigned long>(e.code().value()));
    free_object(w);
    return nullptr;
  }

  const int wr = PlatformEvent_Wait(w->h_init_done, kInitWaitMs);
  if (wr == 0 && w->init_result.load() == 0) {
    write_logf("[WASAPI] Create OK: %s backend on MTA worker, requested %d Hz/%d ch/%d bit\n", wasapi_mode_text(w),
               sample_rate, channels, bits_per_sample);
    return w;
  }
  if (wr != 0) {
    wasapi_set_error("worker init timed out (%d ms)", kInitWaitMs);
  } else {
    {
      std::lock_guard<std::mutex> lk(w->err_mu);
      if (w->err_buf[0]) wasapi_set_error("%s", w->err_buf);
      else wasapi_set_error("worker stream init failed");
    }
    write_logf("[WASAPI] Create failed (%s): %s\n", wasapi_mode_text(w), s_err_buf);
  }
  // The worker has to be gone before the object is freed, even when the opening merely timed out
  // and is still in progress.
  end_worker(w, false);
  free_object(w);
  return nullptr;
}

// Sets dead first so that new writes are refused, wakes the ring waiters, lets the writes in
// progress finish, and then ends the worker and frees the object.
void WasapiExclusive_Destroy(WasapiExclusive* w) {
  if (!w) return;
  if (w->dead.exchange(1) == 1) return;
  {
    // dead is set outside this lock. Taking it before the notification ensures that a waiter which
    // tested dead too early is already asleep and gets woken.
    std::lock_guard<std::mutex> lk(w->ring_cs);
    w->ring_space_cv.notify_all();
    w->ring_fill_cv.notify_all();
  }
  while (w->write_ref.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  end_worker(w, true);
  free_object(w);
}

int WasapiExclusive_Start(WasapiExclusive* w) {
  if (!w) return -1;
  if (w->running.load()) return 0;
  return static_cast<int>(send_cmd(w, WASAPI_CMD_START, 0, 0));
}

void WasapiExclusive_Stop(WasapiExclusive* w) {
  if (!w) return;
  if (w->has_worker) send_cmd(w, WASAPI_CMD_STOP, 0, 0);
  write_log("[WASAPI] Playback stopped\n");
}

// Sends the same command as Stop, but with a = 1, which process_cmd passes on as the wish to stop
// without playing out.
void WasapiExclusive_StopNow(WasapiExclusive* w) {
  if (!w) return;
  if (w->has_worker) send_cmd(w, WASAPI_CMD_STOP, 1, 0);
  write_log("[WASAPI] Playback stopped (queued buffer given up)\n");
}

// Blocks until the worker has reopened and started the stream or the command times out. Invalid
// values are refused here, before the running stream is touched.
int WasapiExclusive_Reinit(WasapiExclusive* w, int sample_rate, int bits_per_sample) {
  if (!w) return -1;
  if (!wasapi_valid_rate_bits(sample_rate, bits_per_sample)) {
    wasapi_set_error("Reinit: invalid rate=%d or bps=%d", sample_rate, bits_per_sample);
    return -1;
  }
  if (!w->has_worker) return -1;
  return static_cast<int>(send_cmd(w, WASAPI_CMD_REINIT, sample_rate, bits_per_sample));
}

// Does not wait for space: when the ring is full, the oldest frames give way to the new ones. It
// returns frames even if some were dropped; -1 means that nothing was stored.
int WasapiExclusive_Write(WasapiExclusive* w, const float* pcm, int frames) {
  if (!w || !pcm || frames <= 0 || w->dead.load()) return -1;
  w->write_ref.fetch_add(1);
  // Tested again after the count went up. Destroy sets dead and then waits for the count, so a
  // writer either sees dead here or is waited for.
  if (w->dead.load()) {
    w->write_ref.fetch_sub(1);
    return -1;
  }
  static std::atomic<unsigned> overrun_site{0};
  {
    std::lock_guard<std::mutex> lk(w->ring_cs);
    const uint32_t cap = w->ring_capacity.load(std::memory_order_relaxed);
    if (!w->ring || cap == 0) {
      w->write_ref.fetch_sub(1);
      return -1;
    }
    const uint32_t ch = static_cast<uint32_t>(w->actual_channels.load());
    uint32_t n = static_cast<uint32_t>(frames);
    const float* src = pcm;
    const uint32_t wr = w->ring_write.load(std::memory_order_relaxed);
    uint32_t rd = w->ring_read.load(std::memory_order_relaxed);
    // The counters run freely and wrap; the unsigned difference stays right: a write count of 5
    // and a read count of 4294967290 give 11 queued frames.
    const uint32_t queued = wr - rd;
    uint64_t drop = 0;
    if (n > cap) {
      // Only the newest `cap` frames can be kept: skip the head of the input
      // and give up everything queued.
      drop = static_cast<uint64_t>(n - cap) + queued;
      // With cap 512, 600 new frames and 100 queued, the first 88 new ones are skipped and 188
      // count as dropped.
      src += static_cast<size_t>(n - cap) * ch;
      n = cap;
      rd = wr;
      w->ring_rpos = w->ring_wpos;
    } else if (cap - queued < n) {
      // Just enough old frames are given up: with cap 512, 500 queued and 20 new, 12 fit and 8 are
      // dropped.
      const uint32_t d = n - (cap - queued);
      drop = d;
      rd += d;
      // The ring position moves by the same amount as the read counter; the two must stay in step.
      w->ring_rpos = static_cast<uint32_t>((static_cast<uint64_t>(w->ring_rpos) + d) % cap);
    }
    if (drop) {
      w->overruns.fetch_add(1);
      w->dropped_frames.fetch_add(drop);
      if (wasapi_log_due(overrun_site))
        write_logf("[WASAPI] ring overrun: dropped %u frames, cap=%u (producer faster than device clock)\n",
                   static_cast<unsigned>(drop), cap);
    }
    const uint32_t pos = w->ring_wpos;
    // The copy splits at the end of the ring: 20 frames at position 500 of 512 go as 12 there and
    // 8 at the start.
    const uint32_t first = std::min(n, cap - pos);
    std::memcpy(w->ring + static_cast<size_t>(pos) * ch, src, static_cast<size_t>(first) * ch * sizeof(float));
    if (n > first)
      std::memcpy(w->ring, src + static_cast<size_t>(first) * ch, static_cast<size_t>(n - first) * ch * sizeof(float));
    w->ring_wpos = static_cast<uint32_t>((static_cast<uint64_t>(pos) + n) % cap);
    w->ring_read.store(rd, std::memory_order_relaxed);
    w->ring_write.store(wr + n, std::memory_order_relaxed);
    // fill_waiters changes under this same lock, so a waiter cannot be missed, and the call is
    // saved when nobody waits.
    if (w->fill_waiters > 0) w->ring_fill_cv.notify_all();
  }
  w->write_ref.fetch_sub(1);
  return frames;
}

// Stores the mode without reopening the stream. The device keeps its format until a Reinit
// negotiates again.
void WasapiExclusive_SetDSDMode(WasapiExclusive* w, int dsd_mode, int dsd_rate) {
  if (!w || static_cast<unsigned>(dsd_mode) > 2u) return;
  if (dsd_mode == WASAPI_DSD_NATIVE) {
    write_log("[WASAPI] WASAPI_DSD_NATIVE unsupported on standard WASAPI; use ASIO for native DSD (ignored)\n");
    // An unsupported request also ends a DoP mode set earlier.
    w->dsd_mode.store(WASAPI_DSD_OFF);
    return;
  }
  w->dsd_mode.store(dsd_mode);
  // For a dsd_rate of 64 the line below gives 64 * 44100 / 16 = 176400 Hz.
  write_logf("[WASAPI] DSD mode set to %d (rate=%d)\n", dsd_mode, dsd_rate);
  if (dsd_rate > 0 && dsd_mode == WASAPI_DSD_DOP)
    write_logf("[WASAPI] DoP expected output rate %d Hz (caller must Reinit to 24-bit)\n", dsd_rate * 44100 / 16);
}

int WasapiExclusive_GetDSDMode(const WasapiExclusive* w) { return w ? w->dsd_mode.load() : 0; }
int WasapiExclusive_GetSampleRate(const WasapiExclusive* w) { return w ? w->actual_rate.load() : 0; }
int WasapiExclusive_GetMode(const WasapiExclusive* w) { return (w && w->is_exclusive) ? 1 : 0; }
int WasapiExclusive_GetChannels(const WasapiExclusive* w) { return w ? w->actual_channels.load() : 0; }
int WasapiExclusive_GetBitsPerSample(const WasapiExclusive* w) { return w ? w->actual_bits.load() : 0; }
int WasapiExclusive_IsFloat(const WasapiExclusive* w) { return w ? w->actual_float.load() : 0; }

// Reads without the lock, so the two counters may come from different moments; a difference beyond
// the capacity counts as no space. No ring also gives 0.
int WasapiExclusive_GetRingSpace(const WasapiExclusive* w) {
  if (!w) return 0;
  const uint32_t cap = w->ring_capacity.load(std::memory_order_relaxed);
  if (cap == 0) return 0;
  const uint32_t queued = w->ring_write.load(std::memory_order_relaxed) - w->ring_read.load(std::memory_order_relaxed);
  return queued < cap ? static_cast<int>(cap - queued) : 0;
}

// Returns the space found at the end, not a success flag, so the caller compares it with frames
// itself. A negative timeout is taken as 0, and a count above the capacity waits the full time.
int WasapiExclusive_WaitRingSpace(WasapiExclusive* w, int frames, int timeout_ms) {
  if (!w) return 0;
  std::unique_lock<std::mutex> lk(w->ring_cs);
  w->ring_space_cv.wait_for(lk, std::chrono::milliseconds(std::max(timeout_ms, 0)), [&] {
    return w->dead.load() || WasapiExclusive_GetRingSpace(w) >= frames;
  });
  return WasapiExclusive_GetRingSpace(w);
}

int WasapiExclusive_WaitRingPending(WasapiExclusive* w, int frames, int timeout_ms) {
  if (!w) return 0;
  std::unique_lock<std::mutex> lk(w->ring_cs);
  // Raised under the lock before the wait, so that Write knows it has to notify.
  w->fill_waiters++;
  w->ring_fill_cv.wait_for(lk, std::chrono::milliseconds(std::max(timeout_ms, 0)), [&] {
    return w->dead.load() || WasapiExclusive_GetRingPending(w) >= frames;
  });
  w->fill_waiters--;
  return WasapiExclusive_GetRingPending(w);
}

int WasapiExclusive_GetRingPending(const WasapiExclusive* w) {
  if (!w) return 0;
  const uint32_t cap = w->ring_capacity.load(std::memory_order_relaxed);
  if (cap == 0) return 0;
  const uint32_t queued = w->ring_write.load(std::memory_order_relaxed) - w->ring_read.load(std::memory_order_relaxed);
  return static_cast<int>(std::min(queued, cap));
}

// Empties the ring by moving the read side up to the write side. The discarded frames are not
// added to dropped_frames.
void WasapiExclusive_RingFlush(WasapiExclusive* w) {
  if (!w) return;
  std::lock_guard<std::mutex> lk(w->ring_cs);
  if (!w->ring) return;
  w->ring_read.store(w->ring_write.load(std::memory_order_relaxed), std::memory_order_relaxed);
  w->ring_rpos = w->ring_wpos;
  w->ring_space_cv.notify_all();
}

int WasapiExclusive_GetBufferFrames(const WasapiExclusive* w) {
  return w ? static_cast<int>(w->buffer_frames.load()) : 0;
}
uint32_t WasapiExclusive_GetDopPhase(const WasapiExclusive* w) { return w ? w->dop_phase.load() : 0; }
long WasapiExclusive_GetUnderruns(const WasapiExclusive* w) { return w ? w->underruns.load() : 0; }
// Counts the writes that dropped something; GetDroppedFrames gives the number of frames they lost.
long WasapiExclusive_GetOverruns(const WasapiExclusive* w) { return w ? w->overruns.load() : 0; }
uint64_t WasapiExclusive_GetDroppedFrames(const WasapiExclusive* w) { return w ? w->dropped_frames.load() : 0; }
int WasapiExclusive_GetRebuilds(const WasapiExclusive* w) { return w ? w->rebuilds.load() : 0; }
bool WasapiExclusive_IsRunning(const WasapiExclusive* w) { return w && w->running.load() != 0; }

// Gives the text of the calling thread, so ask on the thread whose call failed. The next error on
// that thread overwrites the buffer.
const char* WasapiExclusive_GetError(void) { return s_err_buf[0] ? s_err_buf : "no error"; }
