// Moving ring frames into the endpoint: the per-event transfer, the first
// fill before the endpoint starts, the conversion from float into the device
// sample format and the silence (zeros, or DoP idle words).
//
// The integer scales are 2^15-1, 2^23-1 and 2^31-1, so +1.0 and -1.0 map to
// symmetric codes. DoP words (|w| < 2^22, carried as w * (2^-23 + 2^-46))
// come back exactly from the 24-bit scale, in 24/24 and 32/24 containers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/process_log.h"
#include "dsd/dop_encoder.h"
#include "output/wasapi_stream_internal.h"

namespace {

// NaN becomes silence rather than a full-scale click.
inline float clamp_f(float x) { return x == x ? std::min(1.0f, std::max(-1.0f, x)) : 0.0f; }

inline void put16(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put24(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

WasapiSampleLayout layout_of(const WasapiExclusive* w) {
  return WasapiSampleLayout{w->is_float, w->container_bits, w->valid_bits, w->actual_channels.load()};
}

std::atomic<unsigned> getbuffer_site{0}, underrun_site{0}, release_site{0};

}  // namespace

void wasapi_convert_block(const WasapiSampleLayout& l, uint8_t* dst, const float* src, uint32_t frames) {
  const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(l.channels);
  if (l.is_float) {
    std::memcpy(dst, src, n * sizeof(float));  // no limiting: the device takes the floats as they are
    return;
  }
  switch (l.container_bits) {
    case 24:
      for (size_t i = 0; i < n; ++i) put24(dst + 3 * i, static_cast<int32_t>(std::lrintf(clamp_f(src[i]) * 8388607.0f)));
      return;
    case 32: {
      const bool v24 = l.valid_bits == 24;
      const double scale = v24 ? 8388607.0 : 2147483647.0;
      const int shift = v24 ? 8 : 0;
      for (size_t i = 0; i < n; ++i) {
        const int32_t v = static_cast<int32_t>(std::lrint(static_cast<double>(clamp_f(src[i])) * scale));
        put32(dst + 4 * i, static_cast<uint32_t>(v) << shift);
      }
      return;
    }
    case 16:
      for (size_t i = 0; i < n; ++i) put16(dst + 2 * i, static_cast<int32_t>(std::lrintf(clamp_f(src[i]) * 32767.0f)));
      return;
    default:
      std::memset(dst, 0, n * static_cast<size_t>(l.container_bits / 8));
      return;
  }
}

void wasapi_fill_silence(const WasapiSampleLayout& l, int dsd_mode, uint32_t dop_phase, uint8_t* dst,
                         uint32_t start_frame, uint32_t frames) {
  const int bytes = l.container_bits / 8;
  const size_t frame_size = static_cast<size_t>(l.channels) * static_cast<size_t>(bytes);
  if (dsd_mode != WASAPI_DSD_DOP || l.container_bits < 24) {
    std::memset(dst, 0, frames * frame_size);
    return;
  }
  // The marker follows the device frame number, not the encoder's count.
  for (uint32_t f = 0; f < frames; ++f) {
    const uint32_t p = dop_phase + start_frame + f;
    const uint8_t marker = (p & 1u) ? kDoPMarkerOdd : kDoPMarkerEven;
    uint8_t* q = dst + f * frame_size;
    for (int c = 0; c < l.channels; ++c, q += bytes) {
      if (bytes == 3) {
        q[0] = 0x69;
        q[1] = 0x69;
        q[2] = marker;
      } else {
        q[0] = 0x00;
        q[1] = 0x69;
        q[2] = 0x69;
        q[3] = marker;
      }
    }
  }
}

uint32_t wasapi_ring_take(WasapiExclusive* w, uint32_t want) {
  std::lock_guard<std::mutex> lk(w->ring_cs);
  const uint32_t cap = w->ring_capacity.load(std::memory_order_relaxed);
  if (!w->ring || cap == 0) return 0;
  const uint32_t ch = static_cast<uint32_t>(w->actual_channels.load());
  const uint32_t rd = w->ring_read.load(std::memory_order_relaxed);
  const uint32_t n = std::min(want, w->ring_write.load(std::memory_order_relaxed) - rd);
  const uint32_t pos = w->ring_rpos;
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

// Fills devbuf with n device frames: ring frames first, then silence.
// Returns the frames that came from the ring.
static uint32_t fill_devbuf(WasapiExclusive* w, uint32_t n) {
  const WasapiSampleLayout l = layout_of(w);
  const uint32_t got = wasapi_ring_take(w, n);
  wasapi_convert_block(l, w->devbuf, w->floatbuf, got);
  if (got < n)
    wasapi_fill_silence(l, w->dsd_mode.load(), w->dop_phase.load(), w->devbuf + static_cast<size_t>(got) * w->frame_size,
                        got, n - got);
  return got;
}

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
  const uint32_t got = fill_devbuf(w, n);
  if (got < n) {
    long total = w->underruns.fetch_add(1) + 1;
    if (wasapi_log_due(underrun_site))
      write_logf("[WASAPI] underrun: got=%u of %u frames (total %ld); DoP marker phase may break\n", got, n, total);
  }
  std::memcpy(data, w->devbuf, static_cast<size_t>(n) * w->frame_size);
  r = AudioClient_ReleaseBuffer(w->audio_client, n, 0);
  if (AEP_FAILED(r)) {
    if (wasapi_log_due(release_site))
      write_logf("[WASAPI] ReleaseBuffer failed: 0x%08lX\n", static_cast<unsigned long>(r));
    wasapi_try_rebuild(w);
    return;
  }
  w->dop_phase.fetch_add(n);
}

static int prefill(WasapiExclusive* w) {
  const uint32_t bf = w->buffer_frames.load();
  uint8_t* data = nullptr;
  AepResult r = AudioClient_GetBuffer(w->audio_client, bf, &data);
  if (AEP_FAILED(r) || !data) {
    wasapi_worker_error(w, "prefill GetBuffer failed: 0x%08lX", static_cast<unsigned long>(r));
    return -1;
  }
  fill_devbuf(w, bf);  // a short ring here is no underrun: nothing has played yet
  std::memcpy(data, w->devbuf, static_cast<size_t>(bf) * w->frame_size);
  r = AudioClient_ReleaseBuffer(w->audio_client, bf, 0);
  if (AEP_FAILED(r)) {
    wasapi_worker_error(w, "prefill ReleaseBuffer failed: 0x%08lX", static_cast<unsigned long>(r));
    return -1;
  }
  return 0;
}

int wasapi_stream_start(WasapiExclusive* w) {
  if (!w->audio_client || !w->devbuf) {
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
