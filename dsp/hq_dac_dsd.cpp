// HqDac mode 3: PCM to DSD through a sigma-delta modulator on the
// "SDM-Worker" thread, one block of latency.
//
// Hand-off: two triple buffers, one per direction. Each side owns one slot
// outright and swaps it with the shared middle slot by one atomic exchange;
// the middle slot's index carries a "fresh" bit. So the audio thread never
// waits, the worker never reads a block that is being written, a block not
// yet taken is replaced by a newer one, every block is modulated at most
// once, and the worker never writes the published result or the one
// waiting to be published.
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "base/process_log.h"
#include "dsp/hq_dac_internal.h"
#include "dsp/hq_sdm.h"

namespace {

bool grow_slot(HqDacSdmSlot* s, size_t floats) {
  if (s->buf && (size_t)s->capacity >= floats) return true;
  if (floats > (size_t)0x7fffffff) return false;
  float* p = static_cast<float*>(std::malloc(floats * sizeof(float)));
  if (!p) return false;
  std::free(s->buf);
  s->buf = p;
  s->capacity = (int)floats;
  return true;
}

void free_slots(HqDac* d) {
  for (int i = 0; i < kHqSdmSlots; i++) {
    std::free(d->sdm_pcm[i].buf);
    std::free(d->sdm_dsd[i].buf);
    d->sdm_pcm[i] = HqDacSdmSlot{};
    d->sdm_dsd[i] = HqDacSdmSlot{};
  }
  std::free(d->sdm_scratch);
  d->sdm_scratch = nullptr;
  d->sdm_scratch_capacity = 0;
  d->dsd_output = nullptr;
  d->dsd_output_frames = 0;
  d->dsd_output_seq = 0;
}

void raise_priority() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "SDM-Worker");
  // Closest to a time-critical thread without real-time scheduling; refused
  // without the privilege, which only costs headroom.
  setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), -10);
#endif
}

// One block: modulate the taken input slot into the back slot.
void modulate_block(HqDac* d, const HqDacSdmSlot& in) {
  const int ch = d->channels;
  const int f = in.frames;
  if (f <= 0 || !d->sdm) return;
  const int m = Sdm_GetMultiplier(d->sdm);
  int e = m;
  if (d->sdm_poly_ratio > 1) {
    e = m / d->sdm_poly_ratio;
    if (e < 1) e = 1;
    if (e != m) Sdm_SetMultiplier(d->sdm, e);
  }
  const size_t need = (size_t)f * e * ch;
  HqDacSdmSlot& out = d->sdm_dsd[d->sdm_dsd_back];
  if (!grow_slot(&out, need)) {
    write_logf("[SDM-Worker] ping realloc(%d) failed\n", (int)need);
    if (e != m) Sdm_SetMultiplier(d->sdm, m);
    return;
  }
  float* bits = out.buf;
  if (ch > 1) {
    HqDacSdmSlot scratch{d->sdm_scratch, d->sdm_scratch_capacity, 0, 0};
    if (!grow_slot(&scratch, need)) {
      write_logf("[SDM-Worker] pong realloc(%d) failed\n", (int)need);
      if (e != m) Sdm_SetMultiplier(d->sdm, m);
      return;
    }
    d->sdm_scratch = scratch.buf;
    d->sdm_scratch_capacity = scratch.capacity;
    bits = d->sdm_scratch;
  }
  Sdm_Process(d->sdm, in.buf, bits, f);
  if (e != m) Sdm_SetMultiplier(d->sdm, m);
  if (ch > 1) {
    // Bit block layout (frame, channel, step) to the DSD stream (frame, step, channel).
    float* o = out.buf;
    for (int i = 0; i < f; i++) {
      const float* src = bits + (size_t)i * ch * e;
      float* dst = o + (size_t)i * e * ch;
      for (int k = 0; k < e; k++)
        for (int c = 0; c < ch; c++) dst[(size_t)k * ch + c] = src[(size_t)c * e + k];
    }
  }
  out.frames = f * e;
  out.seq = in.seq;
  const int old = d->sdm_output_ready.exchange(d->sdm_dsd_back | kHqSdmFresh, std::memory_order_acq_rel);
  d->sdm_dsd_back = old & 3;
  d->sdm_blocks_done.fetch_add(1, std::memory_order_release);
}

void sdm_worker_func(HqDac* d) {
  raise_priority();
  write_log("[SDM-Worker] Thread started\n");
  for (;;) {
    d->sdm_sem_trigger->acquire();
    if (!d->sdm_worker_running.load(std::memory_order_acquire)) break;
    const int got = d->sdm_pcm_pending.exchange(d->sdm_pcm_take, std::memory_order_acq_rel);
    d->sdm_pcm_take = got & 3;
    if (got & kHqSdmFresh) modulate_block(d, d->sdm_pcm[d->sdm_pcm_take]);
  }
  write_log("[SDM-Worker] Thread exited\n");
}

}  // namespace

int hq_sdm_poly_ratio(int sample_rate, int gear) {
  if (sample_rate <= 0) return 0;
  const int base = sample_rate % 44100 == 0 ? 352800 : 384000;
  const int r = base / sample_rate;
  if (r < 2) return 0;
  return gear / r < 4 ? gear / 4 : r;
}

int sdm_worker_start(HqDac* d) {
  write_log("[SDM-Worker] Starting thread\n");
  const size_t ch = (size_t)d->channels;
  for (int i = 0; i < kHqSdmSlots; i++) {
    if (!grow_slot(&d->sdm_pcm[i], ch * kHqSdmPcmFrames)) {
      write_log("[SDM-Worker] Failed to allocate PCM buffer\n");
      free_slots(d);
      return 0;
    }
  }
  for (int i = 0; i < kHqSdmSlots; i++) {
    if (!grow_slot(&d->sdm_dsd[i], ch * kHqSdmDsdFrames)) {
      write_log("[SDM-Worker] Failed to allocate DSD buffers\n");
      free_slots(d);
      return 0;
    }
  }
  d->sdm_pcm_fill = 0;
  d->sdm_pcm_pending.store(1, std::memory_order_relaxed);
  d->sdm_pcm_take = 2;
  d->sdm_pcm_seq = 0;
  d->sdm_dsd_back = 0;
  d->sdm_output_ready.store(1, std::memory_order_relaxed);
  d->sdm_dsd_buf_active = 2;
  d->sdm_blocks_done.store(0, std::memory_order_relaxed);
  d->sdm_sem_trigger = new (std::nothrow) std::counting_semaphore<>(0);
  if (!d->sdm_sem_trigger) {
    write_log("[SDM-Worker] Failed to create semaphore\n");
    free_slots(d);
    return 0;
  }
  d->sdm_worker_running.store(1, std::memory_order_release);
  try {
    d->sdm_worker = std::thread(sdm_worker_func, d);
  } catch (const std::system_error&) {
    write_log("[SDM-Worker] Failed to create thread!\n");
    d->sdm_worker_running.store(0, std::memory_order_relaxed);
    delete d->sdm_sem_trigger;
    d->sdm_sem_trigger = nullptr;
    free_slots(d);
    return 0;
  }
  d->sdm_worker_started = 1;
  d->sdm_worker_starts++;
  write_log("[SDM-Worker] Thread started successfully\n");
  return 1;
}

void sdm_worker_stop(HqDac* d) {
  if (!d->sdm_worker_started) return;
  write_log("[SDM-Worker] Stopping thread\n");
  d->sdm_worker_running.store(0, std::memory_order_release);
  d->sdm_sem_trigger->release();
  d->sdm_worker.join();
  delete d->sdm_sem_trigger;
  d->sdm_sem_trigger = nullptr;
  d->sdm_worker_started = 0;
  // The published block goes with the buffers: never leave the caller a
  // pointer into freed memory.
  free_slots(d);
  write_log("[SDM-Worker] Thread stopped\n");
}

void hq_sdm_handoff(HqDac* d, const float* pcm, int frames) {
  // Publish first, so a block is never published by the call that handed
  // it over: the latency is one block whatever the worker's speed.
  if (d->sdm_output_ready.load(std::memory_order_acquire) & kHqSdmFresh) {
    const int got = d->sdm_output_ready.exchange(d->sdm_dsd_buf_active, std::memory_order_acq_rel);
    d->sdm_dsd_buf_active = got & 3;
    const HqDacSdmSlot& o = d->sdm_dsd[d->sdm_dsd_buf_active];
    d->dsd_output = o.buf;
    d->dsd_output_frames = o.frames;
    d->dsd_output_seq = o.seq;
  }

  const size_t ch = (size_t)d->channels;
  const float* src = pcm;
  int n = frames;
  if (d->sdm_poly_ratio > 1) {
    const int r = d->sdm_poly_ratio;
    const size_t room = (size_t)frames * r + 64;
    if (!ensure_poly_resampler(d, r, d->sample_rate)) return;
    if (!d->sdm_poly_buf || (size_t)d->sdm_poly_capacity < ch * room) {
      float* p = static_cast<float*>(std::malloc(ch * room * sizeof(float)));
      if (!p) return;
      std::free(d->sdm_poly_buf);
      d->sdm_poly_buf = p;
      d->sdm_poly_capacity = (int)(ch * room);
    }
    n = hq_upsample(d, pcm, frames, d->sdm_poly_buf, (int)room);
    src = d->sdm_poly_buf;
  }
  HqDacSdmSlot& s = d->sdm_pcm[d->sdm_pcm_fill];
  if (!s.buf) return;
  if (!grow_slot(&s, ch * (size_t)n)) return;
  std::memcpy(s.buf, src, sizeof(float) * ch * (size_t)n);
  s.frames = n;
  s.seq = ++d->sdm_pcm_seq;
  const int old = d->sdm_pcm_pending.exchange(d->sdm_pcm_fill | kHqSdmFresh, std::memory_order_acq_rel);
  d->sdm_pcm_fill = old & 3;
  d->sdm_sem_trigger->release();
}

// ---------------------------------------------------------------------------
// Settings

void HqDac_SetSDMConfig(HqDac* d, int dsd_rate, int mod_type) {
  if (!d) return;
  int gear = dsd_rate;
  if (gear != 64 && gear != 128 && gear != 256 && gear != 512) gear = gear <= 0 ? 0 : 64;
  const int type = (mod_type >= 0 && mod_type <= 2) ? mod_type : 1;
  if (gear == d->sdm_rate && type == d->sdm_mod_type) return;
  d->sdm_rate = gear;
  d->sdm_mod_type = type;
  if (gear == 0) {
    sdm_worker_stop(d);
    Sdm_Destroy(d->sdm);
    d->sdm = nullptr;
    d->sdm_poly_ratio = 0;
    return;
  }
  // The worker reads the ratio and the modulator: it is stopped and joined
  // before either changes.
  sdm_worker_stop(d);
  d->sdm_poly_ratio = type == 0 ? hq_sdm_poly_ratio(d->sample_rate, gear) : 0;
  d->proc_mode = 3;
  Sdm_Destroy(d->sdm);
  static const int kType[3] = {SDM_TYPE_CRFB, SDM_TYPE_CIFF7, SDM_TYPE_CIFF9};
  static const int kOrder[3] = {7, 7, 9};
  d->sdm = Sdm_CreateEx(d->channels, d->sample_rate, gear, kOrder[type], kType[type]);
  if (!d->sdm) {
    write_log("[SDM] Failed to create SDM modulator\n");
    d->sdm_rate = 0;
    return;
  }
  sdm_worker_start(d);
}

void HqDac_SetSDMMode(HqDac* d, int dsd_rate) {
  if (!d) return;
  const int type = (d->sdm_mod_type >= 0 && d->sdm_mod_type <= 2) ? d->sdm_mod_type : 1;
  HqDac_SetSDMConfig(d, dsd_rate, type);
}

int HqDac_GetSDMMode(HqDac* d) { return d ? d->sdm_rate : 0; }
int HqDac_GetSDMModType(HqDac* d) { return d ? d->sdm_mod_type : 0; }

int HqDac_GetDSDOutput(HqDac* d, float** out) {
  if (!d || !out) return 0;
  *out = d->dsd_output;
  return d->dsd_output_frames;
}
