// The render stream's transfer and its life on the worker thread: the ring
// take, the per-event pump, the first fill and the start, the stop, the
// re-initialisation and the rebuild after a device failure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/process_log.h"
#include "output/wasapi_stream_internal.h"

namespace {

constexpr int kMaxRebuilds = 8;

WasapiSampleLayout layout_of(const WasapiExclusive* w) {
  return WasapiSampleLayout{w->is_float, w->container_bits, w->valid_bits, w->actual_channels.load()};
}

// Log counters at namespace scope, so their rate limits are shared by all streams in the process,
// not kept per stream.
std::atomic<unsigned> getbuffer_site{0}, underrun_site{0}, release_site{0};

// Monotonic time, so a change of the wall clock cannot stretch or cut the wait in
// wasapi_stream_stop.
int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Copies up to `want` frames into floatbuf, which holds one period, so `want` must not exceed
// that. Returns fewer when the ring runs short and 0 when there is no ring.
uint32_t wasapi_ring_take(WasapiExclusive* w, uint32_t want) {
  std::lock_guard<std::mutex> lk(w->ring_cs);
  const uint32_t cap = w->ring_capacity.load(std::memory_order_relaxed);
  if (!w->ring || cap == 0) return 0;
  const uint32_t ch = static_cast<uint32_t>(w->actual_channels.load());
  const uint32_t rd = w->ring_read.load(std::memory_order_relaxed);
  // Unsigned subtraction stays right when the counters wrap: write 5 minus read 0xFFFFFFFE gives 7
  // queued frames.
  const uint32_t n = std::min(want, w->ring_write.load(std::memory_order_relaxed) - rd);
  const uint32_t pos = w->ring_rpos;
  // The take may straddle the end of the ring. With cap 4800, pos 4700 and n 480, the first copy
  // moves 100 frames, the second 380 from index 0, and ring_rpos becomes 380.
  const uint32_t first = std::min(n, cap - pos);
  std::memcpy(w->floatbuf, w->ring + static_cast<size_t>(pos) * ch, static_cast<size_t>(first) * ch * sizeof(float));
  if (n > first)
    std::memcpy(w->floatbuf + static_cast<size_t>(first) * ch, w->ring,
                static_cast<size_t>(n - first) * ch * sizeof(float));
  w->ring_rpos = static_cast<uint32_t>((static_cast<uint64_t>(pos) + n) % cap);
  w->ring_read.store(rd + n, std::memory_order_relaxed);
  if (n > 0) w->ring_space_cv.notify_all();
  return n;
}

// Fills `dst` (the endpoint's buffer) with n device frames: ring frames
// first, then silence. Returns the frames that came from the ring.
static uint32_t fill_device(WasapiExclusive* w, uint8_t* dst, uint32_t n) {
  // One phase value serves both conversion and padding, so DoP markers run on across the join:
  // with 300 of 480 frames from the ring, silence starts at phase + 300. The caller advances
  // dop_phase, not this function.
  const WasapiSampleLayout l = layout_of(w);
  const int dsd = w->dsd_mode.load();
  const uint32_t phase = w->dop_phase.load();
  const uint32_t got = wasapi_ring_take(w, n);
  if (dsd == WASAPI_DSD_DOP) wasapi_convert_dop(l, phase, dst, w->floatbuf, got);
  else wasapi_convert_block(l, dst, w->floatbuf, got);
  if (got < n) wasapi_fill_silence(l, dsd, phase, dst + static_cast<size_t>(got) * w->frame_size, got, n - got);
  return got;
}

// An exclusive stream refills the whole buffer on each event; a shared one fills only what the
// engine has consumed, e.g. 1056 - 576 = 480 frames. Each failure path returns right after
// wasapi_try_rebuild, because the buffer pointer and size held here belong to the old stream.
void wasapi_pump(WasapiExclusive* w) {
  const uint32_t bf = w->buffer_frames.load();
  uint32_t n = bf;
  if (!w->is_exclusive) {
    uint32_t padding = 0;
    if (AEP_FAILED(AudioClient_GetCurrentPadding(w->audio_client, &padding))) {
      wasapi_try_rebuild(w);
      return;
    }
    if (padding >= bf) return;
    n = bf - padding;
  }
  uint8_t* data = nullptr;
  AepResult r = AudioClient_GetBuffer(w->audio_client, n, &data);
  if (AEP_FAILED(r) || !data) {
    if (wasapi_log_due(getbuffer_site))
      write_logf("[WASAPI] GetBuffer(%u) failed: 0x%08lX\n", n, static_cast<unsigned long>(r));
    wasapi_try_rebuild(w);
    return;
  }
  const uint32_t got = fill_device(w, data, n);
  // Silence leaves the time stamp alone, so a later stop does not wait for it.
  if (got > 0) w->last_data_ns = steady_ns();
  if (got < n) {
    long total = w->underruns.fetch_add(1) + 1;
    if (wasapi_log_due(underrun_site))
      write_logf("[WASAPI] underrun: got=%u of %u frames (total %ld); DoP marker phase may break\n", got, n, total);
  }
  r = AudioClient_ReleaseBuffer(w->audio_client, n, 0);
  if (AEP_FAILED(r)) {
    if (wasapi_log_due(release_site))
      write_logf("[WASAPI] ReleaseBuffer failed: 0x%08lX\n", static_cast<unsigned long>(r));
    wasapi_try_rebuild(w);
    return;
  }
  // Advances by the full n, silence included, and only once the endpoint has accepted the buffer.
  w->dop_phase.fetch_add(n);
}

// Asks for the whole buffer in either mode, so the endpoint must hold nothing; the Reset in
// wasapi_stream_stop sees to that between runs. Failures are reported, not rebuilt, which keeps
// wasapi_try_rebuild from recursing through wasapi_stream_start.
static int prefill(WasapiExclusive* w) {
  const uint32_t bf = w->buffer_frames.load();
  uint8_t* data = nullptr;
  AepResult r = AudioClient_GetBuffer(w->audio_client, bf, &data);
  if (AEP_FAILED(r) || !data) {
    wasapi_worker_error(w, "prefill GetBuffer failed: 0x%08lX", static_cast<unsigned long>(r));
    return -1;
  }
  // A short ring here is no underrun: nothing has played yet.
  w->last_data_ns = fill_device(w, data, bf) > 0 ? steady_ns() : 0;
  r = AudioClient_ReleaseBuffer(w->audio_client, bf, 0);
  if (AEP_FAILED(r)) {
    wasapi_worker_error(w, "prefill ReleaseBuffer failed: 0x%08lX", static_cast<unsigned long>(r));
    return -1;
  }
  return 0;
}

int wasapi_stream_start(WasapiExclusive* w) {
  if (!w->audio_client || !w->floatbuf) {
    wasapi_worker_error(w, "Start: stream not initialized");
    return -1;
  }
  if (w->running.load()) return 0;
  if (prefill(w) != 0) return -1;
  w->dop_phase.fetch_add(w->buffer_frames.load());
  AepResult r = AudioClient_Start(w->audio_client);
  if (AEP_FAILED(r)) {
    wasapi_worker_error(w, "Start failed: 0x%08lX", static_cast<unsigned long>(r));
    return -1;
  }
  w->running.store(1);
  write_logf("[WASAPI] Playback started (%s, %d Hz)\n", wasapi_mode_text(w), w->actual_rate.load());
  return 0;
}

void wasapi_stream_stop(WasapiExclusive* w, bool discard) {
  if (w->audio_client && w->running.load()) {
    // Let the last buffer that carried sound play out before the clock
    // stops: one period after it was handed over.
    if (!discard && w->hns_period > 0 && w->last_data_ns > 0) {
      // hns_period is in 100-ns units, hence the factor 100. A 10 ms period is 100000 units or
      // 10000000 ns; if 4 ms have passed since the hand-over, the sleep is 6 ms.
      const int64_t left = w->last_data_ns + w->hns_period * 100 - steady_ns();
      if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }
    w->last_data_ns = 0;
    AudioClient_Stop(w->audio_client);
    // Reset drops what is still queued and works only on a stopped client, so it must follow Stop.
    AudioClient_Reset(w->audio_client);
  }
  w->running.store(0);
}

bool wasapi_valid_rate_bits(int rate, int bits) { return rate > 0 && (bits == 16 || bits == 24 || bits == 32); }

// Returns 1 or 0, unlike wasapi_stream_start's 0 or -1, and leaves the new stream stopped. Invalid
// values are turned down before anything is touched, so a playing stream carries on.
int wasapi_stream_reinit(WasapiExclusive* w, int rate, int bits) {
  if (!wasapi_valid_rate_bits(rate, bits)) {
    wasapi_worker_error(w, "Reinit: invalid rate=%d or bps=%d", rate, bits);
    return 0;
  }
  // Stored before opening, since wasapi_init_stream receives only the stream object; later
  // rebuilds reuse these values too.
  w->req_sample_rate.store(rate);
  w->req_bits.store(bits);
  wasapi_stream_stop(w);
  wasapi_release_stream(w);
  return wasapi_init_stream(w);
}

void wasapi_try_rebuild(WasapiExclusive* w) {
  static std::atomic<unsigned> giveup_site{0};
  if (w->rebuilds.load() >= kMaxRebuilds) {
    if (wasapi_log_due(giveup_site))
      write_logf("[WASAPI] giving up after %d stream rebuilds; stopping (device lost)\n", w->rebuilds.load());
    wasapi_stream_stop(w);
    return;
  }
  // Counts attempts, failed ones included: the eighth still runs, the next call finds 8 and stops
  // the stream.
  int n = w->rebuilds.fetch_add(1) + 1;
  write_logf("[WASAPI] rebuilding stream after device event (attempt %d)\n", n);
  if (wasapi_stream_reinit(w, w->req_sample_rate.load(), w->req_bits.load()) && wasapi_stream_start(w) == 0) return;
  char text[256];
  {
    // Copies the text under err_mu so that the log write happens with the lock released.
    std::lock_guard<std::mutex> lk(w->err_mu);
    std::snprintf(text, sizeof text, "%s", w->err_buf);
  }
  write_logf("[WASAPI] rebuild failed: %s\n", text);
  w->running.store(0);
}
