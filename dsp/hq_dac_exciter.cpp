// Harmonic exciter: asymmetric tanh saturation of the block (or of a
// band-passed part of it), at the engine's oversampling ratio, then a 5 Hz
// DC blocker.
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "dsp/hq_dac_internal.h"
#include "dsp/poly_sinc_xtr_mp.h"

// Indexed by d->preset. Exciter_DAC turns an index outside 0..3 into 0, so that check has to
// change together with the number of rows.
const HqExciterPreset g_hq_presets[4] = {
    {1.5f, 0.10f, 0.15f},
    {1.2f, 0.06f, 0.10f},
    {2.0f, 0.14f, 0.35f},
    {2.5f, 0.18f, 0.50f},
};

namespace {

constexpr float kPiF = 3.14159265358979323846f;

// Coefficients of y = x. The two designs below fall back to this for a non-positive frequency, q
// or rate, so one edge of the band can be off while the other still filters.
void pass_through(float* b0, float* b1, float* b2, float* a1, float* a2) {
  *b0 = 1.0f;
  *b1 = *b2 = *a1 = *a2 = 0.0f;
}

// Direct form I through the high-pass, then the low-pass, for one channel.
void bpf_channel(HqDac* d, const float* in, float* out, int frames, int ch, int c) {
  // The history is worked in locals and stored back after the loop, so the recursion runs on
  // across block borders without a click.
  float lx1 = d->bpf_low_x1[c], lx2 = d->bpf_low_x2[c], ly1 = d->bpf_low_y1[c], ly2 = d->bpf_low_y2[c];
  float hx1 = d->bpf_high_x1[c], hx2 = d->bpf_high_x2[c], hy1 = d->bpf_high_y1[c], hy2 = d->bpf_high_y2[c];
  for (int f = 0; f < frames; f++) {
    const float x = in[(size_t)f * ch + c];
    const float y = d->bpf_low_b0 * x + d->bpf_low_b1 * lx1 + d->bpf_low_b2 * lx2 - d->bpf_low_a1 * ly1 -
                    d->bpf_low_a2 * ly2;
    lx2 = lx1;
    lx1 = x;
    ly2 = ly1;
    ly1 = y;
    const float z = d->bpf_high_b0 * y + d->bpf_high_b1 * hx1 + d->bpf_high_b2 * hx2 -
                    d->bpf_high_a1 * hy1 - d->bpf_high_a2 * hy2;
    hx2 = hx1;
    // The second stage's input history is the first stage's output y, not x.
    hx1 = y;
    hy2 = hy1;
    hy1 = z;
    out[(size_t)f * ch + c] = z;
  }
  d->bpf_low_x1[c] = lx1;
  d->bpf_low_x2[c] = lx2;
  d->bpf_low_y1[c] = ly1;
  d->bpf_low_y2[c] = ly2;
  d->bpf_high_x1[c] = hx1;
  d->bpf_high_x2[c] = hx2;
  d->bpf_high_y1[c] = hy1;
  d->bpf_high_y2[c] = hy2;
}

// Saturates frames start..end-1: in place, or (with ref) adds to the dry
// sample what saturating the band-passed sample changed.
void saturate_range(const ParallelWorkerCtx* w) {
  // Frame bounds become sample bounds of the interleaved data: frames 256..512 of a stereo block
  // are samples 512..1025.
  const size_t from = (size_t)w->start * w->ch, to = (size_t)w->end * w->ch;
  if (w->ref) {
    for (size_t i = from; i < to; i++) {
      const float r = w->ref[i];
      const float s = r + w->mix * (asymmetric_tanh(r, w->drive, w->asym) - r);
      // Only the change is added, so the dry signal outside the band stays as it was. With mix
      // 0.15, r = 0.4 and a tanh result of 0.5, the sample rises by 0.015.
      w->data[i] = w->data[i] + (s - r);
    }
  } else {
    for (size_t i = from; i < to; i++) {
      const float x = w->data[i];
      w->data[i] = x + w->mix * (asymmetric_tanh(x, w->drive, w->asym) - x);
    }
  }
}

void saturate_block(float* data, const float* ref, int frames, int ch, const HqExciterPreset& p) {
  if (frames <= 0) return;
  ParallelWorkerCtx all{data, frames, 0, frames, ch, p.drive, p.asym, p.mix, ref};
  // Saturation keeps no state and the halves do not overlap, so the split cannot change the
  // result. 513 frames give 0..255 to the caller and 256..512 to the thread.
  if (frames > 512 && ch > 1) {
    ParallelWorkerCtx second = all;
    second.start = frames / 2;
    all.end = frames / 2;
    std::thread t;
    try {
      t = std::thread(parallel_tanh_worker, &second);
    } catch (const std::system_error&) {
    }
    saturate_range(&all);
    // The thread works on second, which lives on this stack, so it must be joined before
    // returning. If the thread could not be created, t is not joinable and the caller does that
    // half itself.
    if (t.joinable()) t.join();
    else saturate_range(&second);
    return;
  }
  saturate_range(&all);
}

void dc_blocker(HqDac* d, float* pcm, int frames) {
  const int ch = d->channels;
  const float a = d->dc_alpha;
  for (int c = 0; c < ch; c++) {
    float x1 = d->dc_x1[c], y1 = d->dc_y1[c];
    for (int f = 0; f < frames; f++) {
      float& s = pcm[(size_t)f * ch + c];
      const float y = s - x1 + a * y1;
      // s refers into the buffer: the input has to be saved as x1 before y overwrites it. For a
      // constant input s - x1 is 0, and the output decays by the factor a per sample.
      x1 = s;
      y1 = y;
      s = y;
    }
    d->dc_x1[c] = x1;
    d->dc_y1[c] = y1;
  }
}

}  // namespace

float asymmetric_tanh(float x, float drive, float asym) {
  return x >= 0.0f ? std::tanh(drive * (1.0f + asym) * x) : std::tanh(drive * (1.0f - asym) * x);
}

unsigned parallel_tanh_worker(ParallelWorkerCtx* ctx) {
  saturate_range(ctx);
  return 0;
}

void init_hpf_coeff(float f, float q, float fs, float* b0, float* b1, float* b2, float* a1, float* a2) {
  if (f <= 0.0f || q <= 0.0f || fs <= 0.0f) return pass_through(b0, b1, b2, a1, a2);
  const float w0 = 2.0f * kPiF * f / fs, s = std::sin(w0), c = std::cos(w0);
  // n divides every coefficient by a0 = 1 + alpha, so the filter loop needs no a0. b0 + b1 + b2 is
  // 0, which blocks DC. At f = fs / 4 and q = 0.7071, n is 0.586, b0 0.293, b1 -0.586, a1 about 0
  // and a2 0.172.
  const float alpha = s / (2.0f * q), n = 1.0f / (1.0f + alpha);
  *b0 = (1.0f + c) / 2.0f * n;
  *b1 = -(1.0f + c) * n;
  *b2 = *b0;
  *a1 = -2.0f * c * n;
  *a2 = (1.0f - alpha) * n;
}

void init_lpf_coeff(float f, float q, float fs, float* b0, float* b1, float* b2, float* a1, float* a2) {
  if (f <= 0.0f || q <= 0.0f || fs <= 0.0f) return pass_through(b0, b1, b2, a1, a2);
  const float w0 = 2.0f * kPiF * f / fs, s = std::sin(w0), c = std::cos(w0);
  // Same normalisation and the same poles as the high-pass; here the b and a sums are both 2 (1 -
  // c) n, so DC passes at gain 1.
  const float alpha = s / (2.0f * q), n = 1.0f / (1.0f + alpha);
  *b0 = (1.0f - c) / 2.0f * n;
  *b1 = (1.0f - c) * n;
  *b2 = *b0;
  *a1 = -2.0f * c * n;
  *a2 = (1.0f - alpha) * n;
}

void hq_exciter_design_bpf(HqDac* d, int rate) {
  // The bpf_low set is the high-pass at the lower edge, and the bpf_high set the low-pass at the
  // upper edge.
  init_hpf_coeff(d->exciter_bpf_low_freq, d->exciter_bpf_q, (float)rate, &d->bpf_low_b0, &d->bpf_low_b1,
                 &d->bpf_low_b2, &d->bpf_low_a1, &d->bpf_low_a2);
  init_lpf_coeff(d->exciter_bpf_high_freq, d->exciter_bpf_q, (float)rate, &d->bpf_high_b0, &d->bpf_high_b1,
                 &d->bpf_high_b2, &d->bpf_high_a1, &d->bpf_high_a2);
  d->bpf_coeff_rate = rate;
}

void reset_bpf_delay_lines(HqDac* d) {
  for (int c = 0; c < 2; c++) {
    d->bpf_low_x1[c] = d->bpf_low_x2[c] = d->bpf_low_y1[c] = d->bpf_low_y2[c] = 0.0f;
    d->bpf_high_x1[c] = d->bpf_high_x2[c] = d->bpf_high_y1[c] = d->bpf_high_y2[c] = 0.0f;
  }
}

void apply_pending_exciter_bpf_config(HqDac* d) {
  // The usual case, nothing queued, costs one atomic load and no lock.
  if (!d->exciter_bpf_config_pending.load(std::memory_order_acquire) || !d->exciter_bpf_config_cs_ready)
    return;
  // The audio path must not wait for a setter, hence try_to_lock; the flag stays set when the lock
  // is missed.
  std::unique_lock<std::mutex> lock(d->exciter_bpf_config_cs, std::try_to_lock);
  if (!lock.owns_lock()) return;  // a control thread is queuing: a later block takes it
  if (!d->exciter_bpf_config_pending.load(std::memory_order_relaxed)) return;
  d->exciter_bpf_config_pending.store(0, std::memory_order_relaxed);
  reset_bpf_delay_lines(d);
  d->exciter_bpf_enabled = d->pending_exciter_bpf_enabled ? 1 : 0;
  d->exciter_bpf_low_freq = d->pending_exciter_bpf_low_freq;
  d->exciter_bpf_high_freq = d->pending_exciter_bpf_high_freq;
  d->exciter_bpf_q = d->pending_exciter_bpf_q > 0.0f ? d->pending_exciter_bpf_q : 0.7071f;
  // Designed for the base rate. With 4x oversampling at 48000 Hz, Exciter_DAC then finds 48000 !=
  // 192000 and designs again.
  if (d->exciter_bpf_enabled && d->sample_rate > 0) hq_exciter_design_bpf(d, d->sample_rate);
}

void Exciter_DAC(HqDac* d, float* pcm, int frames) {
  if (!d || !pcm || frames < 1) return;
  const int ch = d->channels;
  const size_t total = (size_t)frames * ch;
  if (d->preset < 0 || d->preset > 3) d->preset = 0;
  const HqExciterPreset& p = g_hq_presets[d->preset];
  int r = d->upsample_ratio < 1 ? 1 : d->upsample_ratio > 4 ? 4 : d->upsample_ratio;

  // Has to come before bp is worked out, since it may switch the band-pass on or off.
  apply_pending_exciter_bpf_config(d);
  if (d->poly_reset_pending.load(std::memory_order_relaxed) && d->poly_up) {
    hq_restart_upsampler(d);
    d->poly_reset_pending.store(0, std::memory_order_relaxed);
  }

  // The factor 2 is there because the base-rate reference starts at offset total. If a buffer is
  // missing or too small, the whole block is saturated instead of the band.
  const bool bp = d->exciter_bpf_enabled && d->sample_rate >= 1 && d->bpf_bypass_buf &&
                  (size_t)d->bpf_bypass_capacity >= 2 * total && d->os_buffer;

  // Work block: the caller's block, or its oversampled copy.
  float* work = pcm;
  int n = frames;
  int wr = 1;
  if (r > 1) {
    const size_t fr = (size_t)frames * r;
    // 512 stereo frames at ratio 4 need 2 * 2 * (2048 + 2048) = 16384 floats, and 2 * (512 + 2048)
    // = 5120 more for the band-pass reference.
    size_t need = 2 * (size_t)ch * (fr + 2048);
    if (bp) need += (size_t)ch * (frames + fr);
    // If one of these conditions fails, work, n and wr keep their base-rate values and the block
    // is processed without oversampling.
    if (hq_can_return(d, r) && ensure_poly_resampler(d, r, d->sample_rate) && d->os_buffer &&
        (size_t)d->os_buffer_capacity >= need) {
      n = hq_upsample_exact(d, pcm, frames, r);
      work = d->os_buffer;
      wr = r;
    }
  }

  if (bp) {
    // Dry, band-passed reference and saturated band all live at the work
    // rate and leave through the one down-sampling path together, so the
    // band cancels exactly whatever delay the resamplers have.
    const int rate = d->sample_rate * wr;
    // Coefficients and history belong to one rate, so a change of the work rate renews both.
    if (d->bpf_coeff_rate != rate) {
      hq_exciter_design_bpf(d, rate);
      reset_bpf_delay_lines(d);
    }
    float* ref = wr > 1 ? d->os_buffer + (size_t)frames * wr * ch : d->bpf_bypass_buf + total;
    // The filters are recursive and run here in one thread; only the saturation after them can be
    // split.
    for (int c = 0; c < ch; c++) bpf_channel(d, work, ref, n, ch, c);
    saturate_block(work, ref, n, ch, p);
  } else {
    saturate_block(work, nullptr, n, ch, p);
  }

  if (wr > 1) hq_downsample_into(d, d->os_buffer, n, wr, pcm, frames);
  // Runs on the caller's block at its own rate in both cases, so dc_alpha and the stored state do
  // not depend on the oversampling ratio.
  dc_blocker(d, pcm, frames);
}

// ---------------------------------------------------------------------------
// Settings. The band-pass setters may run on any thread: they only write the
// pending set under the configuration lock.

namespace {

template <class Write>
void queue_bpf_change(HqDac* d, Write write) {
  if (!d || !d->exciter_bpf_config_cs_ready) return;
  std::lock_guard<std::mutex> lock(d->exciter_bpf_config_cs);
  // The first change since the last take-over starts from the active values, later ones add to the
  // pending set. A low cut and a high cut set between two blocks thus take effect together, and
  // fields not set keep their values.
  if (!d->exciter_bpf_config_pending.load(std::memory_order_relaxed)) {
    d->pending_exciter_bpf_enabled = d->exciter_bpf_enabled;
    d->pending_exciter_bpf_low_freq = d->exciter_bpf_low_freq;
    d->pending_exciter_bpf_high_freq = d->exciter_bpf_high_freq;
    d->pending_exciter_bpf_q = d->exciter_bpf_q;
  }
  write(d);
  d->exciter_bpf_config_pending.store(1, std::memory_order_release);
}

}  // namespace

void HqDac_SetExciterBPF(HqDac* d, float freq_hz, float q) {
  queue_bpf_change(d, [&](HqDac* e) {
    // freq_hz only switches the band-pass on or off here; the edges come from the low-cut and
    // high-cut setters.
    e->pending_exciter_bpf_enabled = freq_hz > 0.0f;
    e->pending_exciter_bpf_q = q > 0.0f ? q : 0.7071f;
  });
}

void HqDac_SetExciterBPFEnable(HqDac* d, int enabled) {
  queue_bpf_change(d, [&](HqDac* e) { e->pending_exciter_bpf_enabled = enabled != 0; });
}

void HqDac_SetExciterBPFLowCut(HqDac* d, float freq_hz) {
  // Stored unchecked: 0 or less makes the high-pass a pass-through when the filter is designed.
  queue_bpf_change(d, [&](HqDac* e) { e->pending_exciter_bpf_low_freq = freq_hz; });
}

void HqDac_SetExciterBPFHighCut(HqDac* d, float freq_hz) {
  // Likewise, 0 or less takes the low-pass out of the band.
  queue_bpf_change(d, [&](HqDac* e) { e->pending_exciter_bpf_high_freq = freq_hz; });
}

void HqDac_SetExciterSampleRate(HqDac* d, int sample_rate) {
  if (d && sample_rate > 0) hq_set_rate(d, sample_rate);
}

void HqDac_SetExciterAsymmetry(HqDac* d, float a) {
  if (d) d->exciter_asymmetry = a < 0.0f ? 0.0f : a > 0.8f ? 0.8f : a;
}

void HqDac_SetExciterOversampling(HqDac* d, int r) {
  if (d) d->exciter_os_ratio = r < 1 ? 1 : r > 4 ? 4 : r;
}
