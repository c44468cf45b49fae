// HqDac engine: record, defaults, settings, the internal resamplers and the
// block processing of every mode.
#include "dsp/hq_dac_upsample.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/pcm_code.h"
#include "base/process_log.h"
#include "dsp/closed_form_xtr.h"
#include "dsp/hq_convolution.h"
#include "dsp/hq_dac_internal.h"
#include "dsp/hq_ns_design.h"
#include "dsp/hq_sdm.h"
#include "dsp/poly_sinc_xtr_mp.h"

// Runs blocks of interleaved PCM through the path that proc_mode selects and returns them at the
// same length, or leaves a high-rate block in os_buffer for HqDac_GetOutput. In the oversampled
// path, poly_up feeds os_buffer, ns_run_block requantizes there and poly_down leads back to the
// caller's block. A ring FIFO beside each resampler starts with its measured latency in silence,
// which turns uneven bursts into blocks of exact length. The ensure functions build resamplers on
// demand and cache them by ratio and rate; replacing one must also forget its FIFO.
// HqDac_SetSourceFormat has to come before processing, since it sets the rate and allocates the
// work buffers.
std::atomic<int> g_hq_dac_fail_downsampler{0};

namespace {

constexpr double kPi = 3.14159265358979323846;
// Stands in for a zero seed and separates the seeds of the two channel generators.
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
// Limit in Hz for an upsampler's output and for a downsampler's engine rate: 48000 * 8 = 384000
// still passes, 96000 * 8 is refused.
constexpr int kMaxOsRate = 384000;

// The output format is logged once per process, not per engine.
std::atomic<int> g_format_logged{0};

// Both default sets are positional, so reordering fields in the header's structs would silently
// give these values to other settings.
const AdaptiveDitherConfig kDitherDefaults = {1, 0.0f, -80.0f, -35.0f, 0, 0.5f, 80.0f};
const AdaptiveNsConfig kNsDefaults = {-18.0f, 1.0f, 8.0f, 5, 1};

float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

void default_masking(MaskingState* m) {
  m->envelope = 1.0;
  m->peak = 0.0;
  m->decay_cnt = 0;
  m->cfg_min_gain = 0.2;
}

// Clears the filter memory of both channels and leaves b0 = 1 with the other coefficients 0, which
// passes the signal through unchanged.
void clear_notch(HqDac* d) {
  for (int c = 0; c < 2; c++) d->notch_x1[c] = d->notch_x2[c] = d->notch_y1[c] = d->notch_y2[c] = 0.0f;
  d->idle.notch_b0 = 1.0f;
  d->idle.notch_b1 = d->idle.notch_b2 = d->idle.notch_a1 = d->idle.notch_a2 = 0.0f;
  d->idle.notch_coeff_valid = 0;
}

// Replaces *buf with a larger block; on failure the old one stays.
bool grow_floats(float** buf, int* capacity, size_t floats) {
  // The capacity counts floats, not frames. A block that is already large enough is kept with its
  // contents; a new one is uninitialised, because nothing is copied over.
  if (*buf && (size_t)*capacity >= floats) return true;
  float* p = static_cast<float*>(std::malloc(floats * sizeof(float)));
  if (!p) return false;
  std::free(*buf);
  *buf = p;
  *capacity = (int)floats;
  return true;
}

// ---- resampler output FIFOs ----

constexpr int kProbeStep = 16;          // input frames per call while measuring a start
constexpr int kProbeLimit = 1 << 17;    // input frames before a silent resampler is given up
constexpr int kLatencyMargin = 32;      // output frames above the measured start
constexpr int kSliceFrames = 32768;     // input frames per call (the closed-form engine takes 65,536)

// Replaces the ring with an empty one of `frames` frames; on failure the old
// one stays.
bool grow_fifo(HqDacFifo* f, int frames, int ch) {
  // Here the capacity counts frames, so the allocation multiplies by ch. A ring that is large
  // enough keeps its contents and its primed state.
  if (f->buf && f->capacity >= frames) return true;
  float* p = static_cast<float*>(std::malloc(sizeof(float) * (size_t)frames * ch));
  if (!p) return false;
  std::free(f->buf);
  f->buf = p;
  f->capacity = frames;
  // The new ring is empty and unprimed, so it must pass through fifo_start before use. The latency
  // stays, because it belongs to the resampler and not to the storage.
  f->read = f->count = 0;
  f->primed = 0;
  return true;
}

// For a resampler that has been replaced: latency -1 makes the next fifo_start measure again. A
// mere restart clears only primed and keeps the measured value.
void fifo_forget(HqDacFifo* f) {
  f->latency = -1;
  f->primed = 0;
  f->read = f->count = 0;
}

// The largest delay a resampler builds up is the one it starts with: it
// owes its whole first internal block until it produces anything, and
// later calls only dip below that. libsoxr's block is not published, so a
// fresh handle is fed silence until its first output, then reset. The
// closed-form engine owes exactly its taps (2M input frames).
int measure_latency(HqDac* d, HqDacFifo* f, PolySincXtrMpResampler* rs, int num, int den) {
  // Rounds up so that the priming covers the whole debt: 2000001 taps at 1:4 give (2000001 + 3) /
  // 4 = 500001 output frames.
  if (rs->cfx) return (int)(((long long)ClosedFormXtr_Taps(rs->cfx) * num + den - 1) / den);
  const size_t ch = (size_t)d->channels;
  // The ring serves as scratch space, silence in the first kProbeStep frames and output behind it.
  // That is possible because fifo_start overwrites the ring after the measurement, but it needs an
  // allocated ring longer than kProbeStep.
  float* zeros = f->buf;
  std::memset(zeros, 0, sizeof(float) * ch * kProbeStep);
  float* out = f->buf + ch * kProbeStep;
  const size_t room = (size_t)(f->capacity - kProbeStep);
  long long fed = 0;
  bool produced = false;
  while (fed < kProbeLimit) {
    size_t used = 0, made = 0;
    // A call that neither consumes nor produces would repeat forever, so it ends the probe just as
    // an error does.
    if (PolySincXtrMp_Process(rs, zeros, kProbeStep, out, room, &used, &made) != 0 || (!used && !made)) break;
    fed += (long long)used;
    if (made) {
      produced = true;
      break;
    }
  }
  // Drops the probe's silence from the resampler, so the real stream starts from the state that
  // was measured.
  PolySincXtrMp_Reset(rs);
  if (!produced) {
    write_log("[VX-DAC] Resampler gave no output while its latency was measured\n");
    // Without a measurement, half the ring becomes priming and the other half stays free for
    // bursts.
    return f->capacity / 2;
  }
  // Converts input frames to output frames, rounded up, plus the margin. Going up by 3 with 1008
  // frames fed gives 3024 + 32 = 3056, which the next step raises to 3057 so that
  // HqDac_GetLatencyFrames can divide by 3 without a remainder. Going down by 2 with 2000 fed
  // gives 1000 + 32 = 1032.
  long long lat = (fed * num + den - 1) / den + kLatencyMargin;
  if (num > 1) lat = (lat + num - 1) / num * num;  // whole frames at the engine rate
  return (int)lat;
}

// Restarts a stage: fresh resampler, ring holding `latency` frames of silence.
void fifo_start(HqDac* d, HqDacFifo* f, PolySincXtrMpResampler* rs, int num, int den) {
  // Resampler and ring must restart together: the silence in the ring stands in for exactly the
  // output that a freshly reset resampler still owes.
  PolySincXtrMp_Reset(rs);
  if (f->latency < 0) {
    f->latency = measure_latency(d, f, rs, num, den);
    // HqDac_GetLatencyFrames subtracts the lead from the latency; only the closed-form engine
    // supplies one.
    f->lead = rs->cfx ? (int)ClosedFormXtr_DelayOutFrames(rs->cfx) : 0;
  }
  const size_t ch = (size_t)d->channels;
  // Only a priming above what configuration allocated lands here, once per
  // resampler build.
  if (f->capacity < f->latency + kHqFifoSlack && !grow_fifo(f, f->latency + kHqFifoSlack, d->channels)) {
    write_logf("[VX-DAC] Resampler FIFO cannot hold %d frames\n", f->latency);
    // When the ring cannot grow, the priming shrinks to what fits, still leaving kHqFifoSlack
    // frames free for bursts. The reported latency follows the smaller value.
    f->latency = f->capacity > kHqFifoSlack ? f->capacity - kHqFifoSlack : 0;
  }
  std::memset(f->buf, 0, sizeof(float) * ch * (size_t)f->latency);
  f->read = 0;
  f->count = f->latency;
  f->primed = 1;
}

// Takes at most what the ring holds and copies in two parts when the data wraps. With capacity
// 100, read 90 and count 30, popping 20 copies 10 frames from the end and 10 from the start,
// leaving read 10 and count 10. The capacity must be above zero because of the modulo.
int fifo_pop(HqDacFifo* f, float* dst, int frames, int ch) {
  const int n = frames < f->count ? frames : f->count;
  const int first = n < f->capacity - f->read ? n : f->capacity - f->read;
  std::memcpy(dst, f->buf + (size_t)f->read * ch, sizeof(float) * (size_t)first * ch);
  std::memcpy(dst + (size_t)first * ch, f->buf, sizeof(float) * (size_t)(n - first) * ch);
  f->read = (f->read + n) % f->capacity;
  f->count -= n;
  return n;
}

// Appends at the back and sacrifices the oldest frames when room runs out. With capacity 100 and
// count 30, pushing 120 skips the first 20 of the source, then drops the 30 held ones, so
// overflows grows by 50.
void fifo_push(HqDacFifo* f, const float* src, int frames, int ch) {
  if (frames > f->capacity) {
    f->overflows += frames - f->capacity;
    src += (size_t)(frames - f->capacity) * ch;
    frames = f->capacity;
  }
  if (f->count + frames > f->capacity) {
    // Never expected (the ring holds the priming plus a burst): the oldest
    // frames go, so the delay stays bounded.
    const int drop = f->count + frames - f->capacity;
    // The running counter also limits logging: once it is nonzero, further drops are counted
    // without another line.
    if (!f->overflows) write_logf("[VX-DAC] Resampler FIFO full, %d frames dropped\n", drop);
    f->overflows += drop;
    f->read = (f->read + drop) % f->capacity;
    f->count -= drop;
  }
  // The write position follows from read and count, so no separate index can drift. As in
  // fifo_pop, the copy splits at the end of the ring.
  const int at = (f->read + f->count) % f->capacity;
  const int first = frames < f->capacity - at ? frames : f->capacity - at;
  std::memcpy(f->buf + (size_t)at * ch, src, sizeof(float) * (size_t)first * ch);
  std::memcpy(f->buf, src + (size_t)first * ch, sizeof(float) * (size_t)(frames - first) * ch);
  f->count += frames;
}

// Fills work[0, need) with the next `need` frames of the stage: first what
// the ring holds, then the resampler's output for this input, whose surplus
// goes back into the ring. work has room for work_cap frames (> need), so the
// resampler is never held back by the caller's block size.
int fifo_pull(HqDac* d, HqDacFifo* f, PolySincXtrMpResampler* rs, const float* in, int in_frames,
              float* work, int need, int work_cap) {
  const int ch = d->channels;
  // Ring frames are older than anything the resampler makes now, so they go first. With need 512
  // and 300 in the ring, a burst of 700 brings the total to 1000 and 488 go back. If the ring held
  // more than 512, the new output queues behind the rest, so the order holds either way.
  int total = fifo_pop(f, work, need, ch);
  int off = 0;
  while (off < in_frames) {
    const int slice = in_frames - off < kSliceFrames ? in_frames - off : kSliceFrames;
    size_t used = 0, made = 0;
    const int rc = PolySincXtrMp_Process(rs, in + (size_t)off * ch, (size_t)slice, work + (size_t)total * ch,
                                         (size_t)(work_cap - total), &used, &made);
    off += (int)used;
    total += (int)made;
    // Once the surplus is in the ring, the space behind need is free again and the next slice can
    // write over it.
    if (total > need) {
      fifo_push(f, work + (size_t)need * ch, total - need, ch);
      total = need;
    }
    // An error or a call without progress ends the loop; whatever input is left is not fed again.
    if (rc != 0 || (!used && !made)) break;
  }
  // The block length has to stay exact, so missing frames become silence at the end. The return
  // value counts the real frames only.
  if (total < need) {
    if (!f->underruns) write_logf("[VX-DAC] Resampler FIFO ran dry, %d frames short\n", need - total);
    f->underruns += need - total;
    std::memset(work + (size_t)total * ch, 0, sizeof(float) * (size_t)(need - total) * ch);
  }
  return total;
}

// Runs at creation only. HqDac_Reset leaves the generators alone, so their sequences continue
// across a reset.
void seed_generators(HqDac* d) {
  using namespace std::chrono;
  const uint64_t counter = (uint64_t)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  const uint64_t ms = (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // Mixing in the engine's address separates engines that are created at the same clock reading.
  uint64_t seed = (counter ^ ((uint64_t)(uintptr_t)d << 17)) ^ (ms << 33);
  if (!seed) seed = kGolden;
  // The offset gives the two channels different seeds, so they do not start from the same one.
  pcg32_seed(&d->ns_pcg[0], seed);
  pcg32_seed(&d->ns_pcg[1], seed + kGolden);
}

}  // namespace

// Takes a positive rate, which HqDac_SetSourceFormat checks. The coefficient is a one-pole value
// for 5 Hz: at 48000 it is 1 - 31.416 / 48000, about 0.99935. The upper limit of 0.9999 takes
// effect above roughly 314 kHz, for example at 352800.
void hq_set_rate(HqDac* d, int rate) {
  d->sample_rate = rate;
  double a = 1.0 - 2.0 * kPi * 5.0 / rate;
  a = a < 0.9 ? 0.9 : a > 0.9999 ? 0.9999 : a;
  d->dc_alpha = (float)a;
  // The band-pass coefficients depend on the rate, so an enabled filter has to be designed again.
  if (d->exciter_bpf_enabled) hq_exciter_design_bpf(d, rate);
}

namespace {

// Mode 1: requantize at r times the rate and come back. Returns 0 when the
// block must be requantized at the engine rate instead.
int oversampled_requant(HqDac* d, float* pcm, int frames) {
  // Up to 48 kHz the configured ratio applies, limited to 4; between 48 and 96 kHz it is fixed at
  // 2; from 96 kHz there is no oversampling. So 44100 with ratio 4 and 88200 with any ratio both
  // run at 176400.
  int r;
  if (d->sample_rate <= 48000) {
    r = d->upsample_ratio;
    if (r <= 1) return 0;
    if (r > 4) r = 4;
  } else if (d->sample_rate < 96000) {
    r = 2;
  } else {
    return 0;
  }
  // Twice the high-rate block plus slack: the second half is the work area in which the resamplers
  // may overshoot. Stereo with 512 frames and r = 4 needs 2 * 2 * (2048 + 2048) = 16384 floats.
  const size_t need = 2 * (size_t)d->channels * ((size_t)frames * r + 2048);
  // All conditions, the way back included, are tested before any sample moves. A return of 0
  // therefore leaves pcm untouched for requantizing at the engine rate.
  if (!hq_can_return(d, r) || !ensure_poly_resampler(d, r, d->sample_rate) || !d->os_buffer ||
      (size_t)d->os_buffer_capacity < need)
    return 0;
  const int n = hq_upsample_exact(d, pcm, frames, r);
  ns_run_block(d, d->os_buffer, n, d->channels, d->sample_rate * r);
  hq_downsample_into(d, d->os_buffer, n, r, pcm, frames);
  return 1;
}

void vx_8x_block(HqDac* d, const float* pcm, int frames) {
  // Cleared first so that each early return below reports an empty block instead of the previous
  // one.
  d->vx_out_frames = 0;
  if (pcm == d->os_buffer) return;  // the caller handed back our own output
  const int r = d->vx_8x_ratio;
  const int ch = d->channels;
  int n;
  if (r > 1) {
    if (!ensure_poly_resampler(d, r, d->sample_rate) || !d->os_buffer ||
        (size_t)d->os_buffer_capacity < 2 * (size_t)ch * ((size_t)frames * r + 2048))
      return;
    // This path bypasses the ring, so n follows the resampler's bursts and can be 0 while it fills
    // up. Callers must use the count from HqDac_GetOutput rather than frames * r.
    n = hq_upsample(d, pcm, frames, d->os_buffer, frames * r);
  } else {
    if (!d->os_buffer || (size_t)d->os_buffer_capacity < 2 * (size_t)ch * ((size_t)frames + 2048)) return;
    std::memcpy(d->os_buffer, pcm, sizeof(float) * (size_t)frames * ch);
    n = frames;
  }
  if (n <= 0) return;
  float* s = d->os_buffer;
  const size_t total = (size_t)n * ch;
  // Lowers the level by about 3 dB. This has to precede the requantizer, because scaling
  // afterwards would move the samples off the target grid.
  for (size_t i = 0; i < total; i++) s[i] *= 0.70710677f;
  ns_run_block(d, d->os_buffer, n, ch, d->sample_rate * (r > 1 ? r : 1));
  d->vx_out_frames = n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation, destruction, reset

HqDac* HqDac_Create(int channels) {
  // Much of the per-channel state is kept in arrays of two, so other channel counts are refused.
  if (channels != 1 && channels != 2) return nullptr;
  HqDac* d = new (std::nothrow) HqDac();
  if (!d) return nullptr;
  d->channels = channels;
  d->target_bit_depth = 24;
  d->src_bit_depth = 24;
  // Must agree with target_bit_depth; HqDac_SetSourceFormat likewise updates the two together.
  d->lsb_step = 1.0 / pcm_code_scale(24);
  d->ns_order = 9;
  d->dither_type = 5;
  d->upsample_ratio = 2;
  d->dither_cfg = kDitherDefaults;
  d->ns_adaptive_cfg = kNsDefaults;
  d->transient_window_len = 128;
  d->idle.mod_noise_state = 0x9e3779b9abcdef01ULL;
  d->idle.mod_noise_inc = 0xabcdef0123456789ULL;
  d->idle.notch_b0 = 1.0f;
  for (int c = 0; c < 2; c++) default_masking(&d->masking_state[c]);
  d->masking_decay_ms = 120;
  d->exciter_os_ratio = 2;
  // Active and pending values start out equal, so taking over the pending set before any setter
  // has run changes nothing.
  d->exciter_bpf_low_freq = d->pending_exciter_bpf_low_freq = 100.0f;
  d->exciter_bpf_high_freq = d->pending_exciter_bpf_high_freq = 12000.0f;
  d->exciter_bpf_q = d->pending_exciter_bpf_q = 0.7071f;
  d->bpf_low_b0 = d->bpf_high_b0 = 1.0f;
  d->dc_alpha = 0.999f;
  d->vx_8x_ratio = 8;
  d->target_sample_rate = 352800;
  // The PCM side and the DSD side each start with the distinct indices 0, 1 and 2, so no two
  // fields of one side name the same buffer.
  d->sdm_pcm_fill = 0;
  d->sdm_pcm_pending.store(1);
  d->sdm_pcm_take = 2;
  d->sdm_dsd_back = 0;
  d->sdm_output_ready.store(1);
  d->sdm_dsd_buf_active = 2;
  // Zero would count as a known latency, so the unmeasured state of -1 has to be set explicitly.
  fifo_forget(&d->up_fifo);
  fifo_forget(&d->down_fifo);

  d->ns_err = static_cast<double*>(std::calloc((size_t)channels * kHqNsHistory, sizeof(double)));
  d->lipshitz_err = static_cast<double*>(std::calloc((size_t)channels * kHqLipshitzTaps, sizeof(double)));
  d->wannamaker_err = static_cast<double*>(std::calloc((size_t)channels * kHqWannamakerTaps, sizeof(double)));
  d->ns_err_transient = static_cast<double*>(std::calloc((size_t)channels * kHqTransientHistory, sizeof(double)));
  // One check covers all four allocations: free accepts NULL, so those that succeeded are released
  // and the rest do no harm.
  if (!d->ns_err || !d->lipshitz_err || !d->wannamaker_err || !d->ns_err_transient) {
    std::free(d->ns_err);
    std::free(d->lipshitz_err);
    std::free(d->wannamaker_err);
    std::free(d->ns_err_transient);
    delete d;
    return nullptr;
  }
  seed_generators(d);
  if (!g_ns_cache_initialized.load(std::memory_order_acquire)) ns_init_cache();
  d->exciter_bpf_config_cs_ready = 1;
  return d;
}

void HqDac_Destroy(HqDac* d) {
  if (!d) return;
  // The worker uses the modulator, so it has to stop before Sdm_Destroy frees it.
  if (d->sdm_worker_started) sdm_worker_stop(d);
  Sdm_Destroy(d->sdm);
  PolySincXtrMp_Destroy(d->poly_up);
  PolySincXtrMp_Destroy(d->poly_down);
  std::free(d->up_fifo.buf);
  std::free(d->down_fifo.buf);
  ConvState_Destroy(d->conv_state);
  std::free(d->ns_err);
  std::free(d->lipshitz_err);
  std::free(d->wannamaker_err);
  std::free(d->ns_err_transient);
  std::free(d->os_buffer);
  std::free(d->bpf_bypass_buf);
  std::free(d->sdm_poly_buf);
  d->exciter_bpf_config_cs_ready = 0;
  delete d;
}

void HqDac_Reset(HqDac* d) {
  if (!d) return;
  const int ch = d->channels;
  // These histories are sized by the channel count, unlike the two-element arrays cleared in the
  // loop below.
  std::memset(d->ns_err, 0, sizeof(double) * (size_t)ch * kHqNsHistory);
  std::memset(d->lipshitz_err, 0, sizeof(double) * (size_t)ch * kHqLipshitzTaps);
  std::memset(d->wannamaker_err, 0, sizeof(double) * (size_t)ch * kHqWannamakerTaps);
  std::memset(d->ns_err_transient, 0, sizeof(double) * (size_t)ch * kHqTransientHistory);
  for (int c = 0; c < 2; c++) {
    d->ns_dc_x1[c] = d->ns_dc_y1[c] = 0.0;
    d->transient_peak[c] = d->transient_rms[c] = 0.0;
    d->transient_hf_energy[c] = 0.0f;
    d->transient_hold_cnt[c] = 0;
    d->transient_blend[c] = 0.0;
    d->transient_hpf_x1[c] = d->transient_hpf_y1[c] = 0.0f;
    d->ns_dc_x1_normal[c] = d->ns_dc_y1_normal[c] = 0.0;
    d->ns_dc_x1_transient[c] = d->ns_dc_y1_transient[c] = 0.0;
    default_masking(&d->masking_state[c]);
    d->dc_x1[c] = d->dc_y1[c] = 0.0f;
    d->dither_state[c] = DitherLevelState{};
  }
  clear_notch(d);
  d->idle.l3_saved_order = d->idle.l3_active = d->idle.l3_eval_cnt = 0;
  d->stereo_ctrl_level = 0.0;
  reset_bpf_delay_lines(d);
  if (d->sdm) {
    // The worker must not run the modulator while its state is cleared. It is started again only
    // if it was running before.
    const bool running = d->sdm_worker_started != 0;
    if (running) sdm_worker_stop(d);
    Sdm_Reset(d->sdm);
    if (running) sdm_worker_start(d);
  }
  PolySincXtrMp_Reset(d->poly_up);
  PolySincXtrMp_Reset(d->poly_down);
  // The resamplers are the same objects, so their measured latency still holds. Clearing primed is
  // enough to make the next block refill the rings with silence.
  d->up_fifo.primed = d->down_fifo.primed = 0;
  ConvState_Reset(d->conv_state);
}

// ---------------------------------------------------------------------------
// Settings

void HqDac_SetSourceFormat(HqDac* d, int src_sample_rate, int src_bit_depth, int target_bit_depth) {
  if (!d) return;
  d->src_bit_depth = (src_bit_depth >= 1 && src_bit_depth <= 32) ? src_bit_depth : 24;
  // A 1-bit grid would have an infinite step; past 32 bits the step
  // underflows any useful float grid.
  int t = target_bit_depth < 1 ? 24 : target_bit_depth;
  // The line above already turned 0 and negative depths into 24, so here 1 becomes 2 and 40
  // becomes 32.
  t = t < 2 ? 2 : t > 32 ? 32 : t;
  d->target_bit_depth = t;
  // The codes of a t-bit word, on the scale the decoder and the outputs
  // use (code / 2^(t-1)): the grid lands on the container's codes.
  d->lsb_step = 1.0 / pcm_code_scale(t);
  if (!g_format_logged.exchange(1))
    write_logf("[VX-DAC] Output format: %dbit (LSB=%.3e)\n", t, d->lsb_step);
  // Resamplers for the old rate are not rebuilt here; the ensure functions notice the different
  // rate when the next block asks for them.
  if (src_sample_rate > 0) hq_set_rate(d, src_sample_rate);
  const size_t ch = (size_t)d->channels;
  // Allocating here keeps these large blocks out of normal processing. Failures are not reported;
  // the oversampling paths check the buffer, its capacity and the ring before using them.
  grow_floats(&d->os_buffer, &d->os_buffer_capacity, ch * kHqOsBufferFrames);
  grow_floats(&d->bpf_bypass_buf, &d->bpf_bypass_capacity, ch * kHqBypassFrames);
  grow_fifo(&d->up_fifo, kHqFifoFrames, d->channels);
  grow_fifo(&d->down_fifo, kHqFifoFrames, d->channels);
  if (!g_ns_cache_initialized.load(std::memory_order_acquire)) ns_init_cache();
}

void HqDac_SetProcMode(HqDac* d, int mode) {
  if (!d || mode < 0 || mode > 3) return;
  d->proc_mode = mode;
  if (mode == 2) {
    HqDac_Reset(d);
    // The next HqDac_Process reads this flag and restarts the upsampler and its ring before the
    // exciter runs.
    d->poly_reset_pending.store(1, std::memory_order_relaxed);
  }
}

void HqDac_SetPreset(HqDac* d, int preset) {
  if (d && preset >= 0 && preset <= 3) d->preset = preset;
}

void HqDac_SetNSOrder(HqDac* d, int order) {
  if (!d) return;
  // Results are odd and lie in 7..25: 6 becomes 7, 8 becomes 9, 24 becomes 25 and 40 becomes 25.
  if (order <= 6) order = 7;
  else if (order > 25) order = 25;
  else if (order % 2 == 0) order++;
  d->ns_order = order;
}

void HqDac_SetDitherType(HqDac* d, int type) {
  if (d && type >= 0 && type <= 5) d->dither_type = type;
}

void HqDac_SetUpsampleRatio(HqDac* d, int ratio) {
  if (d) d->upsample_ratio = ratio <= 0 ? 1 : ratio > 4 ? 4 : ratio;
}

void HqDac_SetTargetSampleRate(HqDac* d, int rate) {
  if (d) d->target_sample_rate = rate <= 0 ? 352800 : rate;
}

void HqDac_SetFilterPreset(HqDac* d, int preset) {
  if (!d) return;
  preset = preset < 0 ? 0 : preset > 2 ? 2 : preset;
  // Setting the same tier again must not interrupt the stream, since everything below discards
  // resampler history.
  if (preset == d->filter_preset) return;
  d->filter_preset = preset;
  PolySincXtrMp_Destroy(d->poly_up);
  PolySincXtrMp_Destroy(d->poly_down);
  d->poly_up = d->poly_down = nullptr;
  // Zeroed keys cannot match a valid request, so the next block that needs a resampler builds it
  // with the new tier.
  d->poly_ratio = d->poly_src_rate = 0;
  d->poly_down_ratio = d->poly_down_src_rate = 0;
  fifo_forget(&d->up_fifo);
  fifo_forget(&d->down_fifo);
}

void HqDac_SetVX8xMode(HqDac* d, int enable, int ratio) {
  if (!d) return;
  d->vx_8x_mode = enable != 0;
  // The ratio has no upper limit here. ensure_poly_resampler refuses rates above kMaxOsRate, so
  // ratio 8 works at 48000 but yields empty blocks at 96000.
  d->vx_8x_ratio = ratio <= 0 ? 8 : ratio;
  d->vx_out_frames = 0;
}

int HqDac_IsVX8xMode(HqDac* d) { return d ? d->vx_8x_mode : 0; }

void HqDac_SetAdaptiveDitherConfig(HqDac* d, const AdaptiveDitherConfig* cfg) {
  if (!d) return;
  if (!cfg) {
    d->dither_cfg = kDitherDefaults;
    return;
  }
  // Clamping works on a copy, so the caller's struct stays unchanged and the engine receives the
  // finished set in one assignment.
  AdaptiveDitherConfig c = *cfg;
  c.min_gain = clampf(c.min_gain, 0.0f, 0.2f);
  if (c.threshold_low_dB < -90.0f) c.threshold_low_dB = -90.0f;
  if (c.threshold_high_dB > -20.0f) c.threshold_high_dB = -20.0f;
  c.attack_ms = clampf(c.attack_ms, 0.1f, 1.0f);
  c.release_ms = clampf(c.release_ms, 20.0f, 200.0f);
  d->dither_cfg = c;
}

void HqDac_SetAdaptiveNSConfig(HqDac* d, const AdaptiveNsConfig* cfg) {
  if (!d) return;
  if (!cfg) {
    d->ns_adaptive_cfg = kNsDefaults;
    return;
  }
  AdaptiveNsConfig c = *cfg;
  c.transient_threshold_dbfs = clampf(c.transient_threshold_dbfs, -30.0f, -6.0f);
  c.hold_ms = clampf(c.hold_ms, 0.5f, 5.0f);
  c.release_ms = clampf(c.release_ms, 2.0f, 20.0f);
  c.transient_ns_order = c.transient_ns_order < 5 ? 5 : c.transient_ns_order > 7 ? 7 : c.transient_ns_order;
  c.enable = c.enable != 0;
  d->ns_adaptive_cfg = c;
}

int HqDac_SetConvolutionIR(HqDac* d, int ir_taps, const float* ir_data) {
  if (!d) return 0;
  // The old convolver goes first, so a refused response leaves none in place, and zero taps serve
  // to remove it. The enable switch is separate, and HqDac_Process needs both.
  ConvState_Destroy(d->conv_state);
  d->conv_state = nullptr;
  if (ir_taps > 0 && ir_data) d->conv_state = ConvState_Create(ir_taps, d->channels, ir_data, 0);
  return d->conv_state != nullptr;
}

void HqDac_EnableConvolution(HqDac* d, int enabled) {
  if (d) d->conv_enabled = enabled != 0;
}

int HqDac_GetTargetBitDepth(HqDac* d) { return d ? d->target_bit_depth : 0; }
int HqDac_GetNSOrder(HqDac* d) { return d ? d->ns_order : 7; }
int HqDac_GetDitherType(HqDac* d) { return d ? d->dither_type : 5; }
int HqDac_GetUpsampleRatio(HqDac* d) { return d ? d->upsample_ratio : 2; }

// ---------------------------------------------------------------------------
// Internal resamplers

int ensure_poly_resampler(HqDac* d, int ratio, int src_rate) {
  // The 64-bit product keeps a huge ratio from overflowing before the comparison.
  if (src_rate <= 0 || ratio < 1 || (long long)ratio * src_rate > kMaxOsRate) return 0;
  // A matching resampler is kept with its history. The filter tier is not part of the key, which
  // is why HqDac_SetFilterPreset destroys both resamplers itself.
  if (d->poly_up && d->poly_ratio == ratio && d->poly_src_rate == src_rate) return 1;
  PolySincXtrMp_Destroy(d->poly_up);
  // The ring's contents and latency describe the resampler just destroyed and would misalign the
  // new one.
  fifo_forget(&d->up_fifo);
  d->poly_up = PolySincXtrMp_CreateEx(src_rate, (double)ratio * src_rate, (unsigned)d->channels,
                                      (PolySincXtrMpQuality)d->filter_preset);
  if (!d->poly_up) {
    d->poly_ratio = d->poly_src_rate = 0;
    return 0;
  }
  d->poly_ratio = ratio;
  d->poly_src_rate = src_rate;
  // A fresh resampler has no history, so a queued restart is already satisfied.
  d->poly_reset_pending.store(0, std::memory_order_relaxed);
  return 1;
}

// The rate is the low engine rate, so the input side runs at ratio * rate. Caching and failure
// work as in ensure_poly_resampler.
int ensure_poly_downsampler(HqDac* d, int ratio, int rate) {
  // Tested before the cache, so a nonzero value refuses even a downsampler that already exists and
  // sends callers to their fallbacks.
  if (g_hq_dac_fail_downsampler.load(std::memory_order_relaxed)) return 0;
  if (rate < 1 || rate > kMaxOsRate || ratio < 1) return 0;
  if (d->poly_down && d->poly_down_ratio == ratio && d->poly_down_src_rate == rate) return 1;
  PolySincXtrMp_Destroy(d->poly_down);
  fifo_forget(&d->down_fifo);
  d->poly_down = PolySincXtrMp_CreateEx((double)ratio * rate, rate, (unsigned)d->channels,
                                        (PolySincXtrMpQuality)d->filter_preset);
  if (!d->poly_down) {
    d->poly_down_ratio = d->poly_down_src_rate = 0;
    return 0;
  }
  d->poly_down_ratio = ratio;
  d->poly_down_src_rate = rate;
  return 1;
}

// Averages neighbouring frames, so 1, 3, 5, 7 become 2, 6; an odd last frame is dropped. Output
// may overwrite the input, because frame f is written only after frames 2f and 2f + 1 were read.
// The 4:1 fallback relies on this.
int downsample_2x(const float* in, int in_frames, int channels, float* out) {
  const int n = in_frames / 2;
  for (int f = 0; f < n; f++)
    for (int c = 0; c < channels; c++)
      out[(size_t)f * channels + c] =
          (in[(size_t)(2 * f) * channels + c] + in[(size_t)(2 * f + 1) * channels + c]) * 0.5f;
  return n;
}

// Returns what the resampler made in this call, which may be fewer than frames * ratio. poly_up
// must exist.
int hq_upsample(HqDac* d, const float* pcm, int frames, float* out, int max_out) {
  size_t used = 0, made = 0;
  PolySincXtrMp_Process(d->poly_up, pcm, (size_t)frames, out, (size_t)max_out, &used, &made);
  d->up_fifo.primed = 0;  // the FIFO no longer follows poly_up's stream
  return (int)made;
}

int hq_upsample_exact(HqDac* d, const float* pcm, int frames, int r) {
  const int need = frames * r;
  HqDacFifo* f = &d->up_fifo;
  // Without a ring the length is still exact, but a short burst leaves silence at the end of the
  // block.
  if (!f->buf) {
    const int n = hq_upsample(d, pcm, frames, d->os_buffer, need);
    std::memset(d->os_buffer + (size_t)n * d->channels, 0, sizeof(float) * (size_t)(need - n) * d->channels);
    return need;
  }
  if (!f->primed) fifo_start(d, f, d->poly_up, r, 1);
  // The caller checked room for 2 * (need + 2048) frames.
  fifo_pull(d, f, d->poly_up, pcm, frames, d->os_buffer, need, 2 * need + kHqFifoSlack);
  return need;
}

// The measured latency is kept, so the next fifo_start only refills the ring with silence.
void hq_restart_upsampler(HqDac* d) {
  PolySincXtrMp_Reset(d->poly_up);
  d->up_fifo.primed = 0;
}

// Ratios 2 and 4 can fall back to averaging pairs; any other ratio, such as 3, depends on a
// working downsampler.
int hq_can_return(HqDac* d, int r) {
  if (r == 2 || r == 4) return 1;
  return ensure_poly_downsampler(d, r, d->sample_rate);
}

int hq_downsample_into(HqDac* d, float* os, int n, int r, float* pcm, int frames) {
  const int ch = d->channels;
  int m = 0;
  if (d->sample_rate >= 1 && d->sample_rate <= kMaxOsRate && ensure_poly_downsampler(d, r, d->sample_rate)) {
    HqDacFifo* f = &d->down_fifo;
    // Work area behind the high-rate block; os_buffer holds 2 * (n + 2048)
    // frames for the paths that come here.
    const long long avail = (long long)d->os_buffer_capacity / ch - (os - d->os_buffer) / ch - n;
    // Caps the work area at what is really left behind the block in os_buffer, so a burst cannot
    // run past its end.
    const int work_cap = (int)(avail < (long long)n + kHqFifoSlack ? avail : (long long)n + kHqFifoSlack);
    if (f->buf && os >= d->os_buffer && work_cap > frames) {
      if (!f->primed) fifo_start(d, f, d->poly_down, 1, r);
      float* work = os + (size_t)n * ch;
      // The resampler may deliver more than one block, while pcm has room for exactly that many
      // frames. So it writes to the work area, the surplus goes to the ring and only the block is
      // copied out.
      m = fifo_pull(d, f, d->poly_down, os, n, work, frames, work_cap);
      std::memcpy(pcm, work, sizeof(float) * (size_t)frames * ch);
      return m;
    }
    if (n > 0) {
      size_t used = 0, made = 0;
      PolySincXtrMp_Process(d->poly_down, os, (size_t)n, pcm, (size_t)frames, &used, &made);
      m = (int)made;
    }
  } else if (r == 2) {
    // Limiting the input to 2 * frames keeps the output within pcm.
    m = downsample_2x(os, n < 2 * frames ? n : 2 * frames, ch, pcm);
  } else if (r == 4) {
    // The first halving writes over its own input in os, so the 4:1 step needs no extra buffer.
    const int h = downsample_2x(os, n < 4 * frames ? n : 4 * frames, ch, os);
    m = downsample_2x(os, h, ch, pcm);
  } else {
    // Nothing can bring this ratio down, so the block becomes silence below; oversampled_requant
    // avoids this case by asking hq_can_return first.
    m = 0;
  }
  if (m < frames) std::memset(pcm + (size_t)m * ch, 0, sizeof(float) * (size_t)(frames - m) * ch);
  return m;
}

// ---------------------------------------------------------------------------
// Block processing

int HqDac_Process(HqDac* d, float* pcm, int frames) {
  if (!d || !pcm || frames < 1) return frames;
  if (d->proc_mode == 0) return frames;
  // VX 8x leaves pcm as it was and skips the convolver; the result is available only through
  // HqDac_GetOutput.
  if (d->vx_8x_mode && (d->proc_mode == 1 || d->proc_mode == 2)) {
    vx_8x_block(d, pcm, frames);
    return frames;
  }
  // Withdraws the previous DSD block, so an old one is not reported when this call publishes
  // nothing.
  d->dsd_output = nullptr;
  d->dsd_output_frames = 0;
  d->dsd_output_seq = 0;
  if (d->poly_reset_pending.load(std::memory_order_relaxed) && d->poly_up) {
    hq_restart_upsampler(d);
    d->poly_reset_pending.store(0, std::memory_order_relaxed);
  }
  bool requantized = false;
  if (d->proc_mode == 3) {
    // Without a running modulator this falls through, and the block is requantized at the engine
    // rate instead.
    if (d->sdm_rate > 0 && d->sdm && d->sdm_worker_started) {
      hq_sdm_handoff(d, pcm, frames);
      return frames;
    }
  } else if (d->proc_mode == 2) {
    Exciter_DAC(d, pcm, frames);
  } else {
    requantized = oversampled_requant(d, pcm, frames) != 0;
  }
  // Covers the exciter's output, mode 3 without a modulator and mode 1 when it could not
  // oversample. A block already requantized at the high rate must not pass through twice.
  if (!requantized) ns_run_block(d, pcm, frames, d->channels, d->sample_rate);
  if (d->conv_enabled && d->conv_state) ConvState_Process(d->conv_state, pcm, frames, d->channels);
  return frames;
}

int HqDac_GetOutput(HqDac* d, float** out, int* out_frames) {
  if (!d || !out || !out_frames) return 0;
  *out = d->os_buffer;
  *out_frames = d->vx_out_frames;
  return d->vx_out_frames;
}

int HqDac_GetLatencyFrames(HqDac* d) {
  if (!d || (d->proc_mode != 1 && d->proc_mode != 2) || d->vx_8x_mode) return 0;
  // The up stage counts its latency in high-rate frames and is divided by its ratio; the down
  // stage already counts engine-rate frames. With ratio 4 and no lead, 2048 up and 300 down give
  // 512 + 300 = 812.
  int lat = 0;
  const HqDacFifo& up = d->up_fifo;
  const HqDacFifo& down = d->down_fifo;
  // Stages left over from an earlier rate are not in the path any more.
  if (d->poly_up && d->poly_ratio > 1 && d->poly_src_rate == d->sample_rate && up.latency > 0)
    lat += (up.latency - up.lead) / d->poly_ratio;
  if (d->poly_down && d->poly_down_ratio > 1 && d->poly_down_src_rate == d->sample_rate && down.latency > 0)
    lat += down.latency - down.lead;
  return lat;
}
