// Noise-shaped requantizer: error feedback through a designed or a fixed
// filter, dither, transient filter blend, masking, idle-tone handling.
// Multiplies and adds stay apart (no contraction), also in the AVX2 build
// of the per-sample loop.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC optimize("fp-contract=off")
#endif
#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "dsp/hq_dac_internal.h"
#include "dsp/hq_ns_design.h"
#include "base/cpu_kernels.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

constexpr double kLipshitz[kHqLipshitzTaps] = {2.033, -2.165, 1.959, -1.59, 0.6149};
constexpr double kWannamaker[kHqWannamakerTaps] = {2.412, -3.37, 3.937, -4.174, 3.353,
                                                   -2.205, 1.281, -0.569, 0.0847};

int lookup_depth(const HqDac* dac) { return std::min(dac->target_bit_depth, dac->src_bit_depth); }

double clamp_pred(double p, double lim) { return p > lim ? lim : p < -lim ? -lim : p; }

[[gnu::noinline, gnu::cold]] double clamp_pred_out(double p, double lim) { return clamp_pred(p, lim); }

// clamp_pred on the error feedback's chain: a prediction within the limits
// (nearly every one) passes on a predicted branch instead of a min and max
// the next sample would wait for.
[[gnu::always_inline]] inline double clamp_pred_chain(double p, double lim) {
  if (__builtin_expect(p <= lim && p >= -lim, 1)) return p;
  return clamp_pred_out(p, lim);
}

// lsb * round(v / lsb) - v, the error of rounding onto the grid. The
// product with 1 / lsb is within two units in the last place of the
// quotient, so it rounds to the same integer wherever it is not close to a
// half step; only there (and for values far beyond full scale) is the
// division itself needed. Away from a half step rounding half away from
// zero and rounding to the nearest (the rounding mode the process runs in)
// give the same integer, so the quick road rounds to the nearest in one
// step.
inline double grid_error(double v, double lsb, double inv_lsb) {
  const double t = v * inv_lsb;
  const double a = __builtin_fabs(t);
  const double f = a - __builtin_floor(a);
  const double k = a < 4194304.0 && __builtin_fabs(f - 0.5) > 1e-6 ? __builtin_rint(t)
                                                                    : hq_round_half_away(v / lsb);
  return lsb * k - v;
}

// Pushes a new newest entry: e[k] = e[k - 1] for k = n-1 .. 1.
void shift_history(double* e, int n) {
  if (n >= 2) std::memmove(e + 1, e, sizeof(double) * (size_t)(n - 1));
}

// `unit` is this sample's dither in LSB (NULL: none).
float fixed_filter(double* e, const double* h, int taps, float x, double lsb, float gain, const double* unit) {
  double pred = 0.0;
  for (int k = 0; k < taps; k++) pred += h[k] * e[k];
  pred = clamp_pred(pred, 8.0 * lsb);
  const double d = unit ? *unit * lsb * gain : 0.0;
  const double v = (double)x - pred + d;
  const double err = grid_error(v, lsb, 1.0 / lsb);
  shift_history(e, taps);
  e[0] = err;
  return (float)v;
}

// The prediction sum c[0] e0 + c[1] e[1] + ... + c[n-1] e[n-1], added in
// that order; e0 is the newest error (e[0]), carried in a register from the
// sample before. The sum starts with its first term, not with 0 + it: the
// two differ only when the whole sum is a zero, which is then -0 here and
// +0 from 0 (adding 0 makes it +0 again; see shape_designed).
template <int N, class C>
[[gnu::always_inline]] inline double predict_fixed(const C* c, double e0, const double* e) {
  double p = (double)c[0] * e0;
  for (int k = 1; k < N; k++) p += (double)c[k] * e[k];
  return p;
}

template <class C>
[[gnu::always_inline]] inline double predict(const C* c, int order, double e0, const double* e) {
  if (order == 7) return predict_fixed<7>(c, e0, e);
  if (order == 9) return predict_fixed<9>(c, e0, e);
  if (order < 1) return 0.0;
  double p = (double)c[0] * e0;
  for (int k = 1; k < order; k++) p += (double)c[k] * e[k];
  return p;
}

// The newest designed-filter error of a channel: e[0] of the open window,
// or of the history when none is open.
inline double newest_error(const HqDacChannel* st) { return st->win_n > 0 ? st->win[st->win_pos] : st->e[0]; }

// The designed filter with the idle-tone handling on `idle`. The
// coefficients are the table's floats or the plan's exact double copies
// (the same values, converted once per block instead of once per tap).
// Inlined into the per-sample loop, so the channel state stays in
// registers between samples.
// `newest` holds e[0] on entry and the new e[0] on return.
template <class C>
[[gnu::always_inline]] inline float shape_designed(HqDacChannel* st, HqDacIdleTone* idle, double lsb, double inv_lsb,
                                                   float x, int order, const C* coeff, int t_order, const C* t_coeff,
                                                   double blend, int dither_mode, float gain, const double* unit,
                                                   double* newest) {
  const double lim = 8.0 * lsb;
  // An order below 1 predicts nothing but still keeps the newest error.
  const int n = order >= 1 ? order : 1;
  hq_history_open(st, n);
  double* e = st->win + st->win_pos;
  double* et = st->et;

  double pred = predict(coeff, order, *newest, e);
  pred = order >= 1 ? clamp_pred_chain(pred, lim) : 0.0;
  // The sign of a zero prediction reaches the output only through an input
  // of -0 (x - pred); there the sum takes the +0 a sum from 0 would have.
  if (__builtin_expect(x == 0.0f && __builtin_signbit(x), 0)) pred += 0.0;

  const bool t_active = t_coeff && t_order >= 1 && blend > 0.0;
  double tpred = 0.0;
  if (t_active) {
    for (int k = 0; k < t_order; k++) tpred += (double)t_coeff[k] * et[k];
    tpred = clamp_pred(tpred, lim);
  }
  double wc = 1.0, wt = 0.0;
  if (blend != 0.0) {
    // A held transient keeps the blend at exactly 1.0 for long stretches.
    if (blend != st->blend_memo) {
      const double cw = std::cos(blend * kPi * 0.5), sw = std::sin(blend * kPi * 0.5);
      st->blend_memo = blend;
      st->wc_memo = cw * cw;
      st->wt_memo = sw * sw;
    }
    wc = st->wc_memo;
    wt = st->wt_memo;
  }
  // Modes 0 (triangular) and 1 (Gaussian) come with a drawn unit.
  const double d = unit && (dither_mode == 0 || dither_mode == 1) ? *unit * lsb * gain : 0.0;
  // Without a blend the weights are exactly 1 and 0 (and tpred is 0).
  const double v = blend == 0.0 ? (double)x - pred + d : (double)x - wc * pred + d - wt * tpred;
  const double err = grid_error(v, lsb, inv_lsb);

  // Push: the window moves down one entry; slid back up when it reaches
  // the bottom.
  if (st->win_pos == 0) {
    std::memcpy(st->win + kHqNsWindowRoom, st->win, sizeof(double) * (size_t)n);
    st->win_pos = kHqNsWindowRoom;
  }
  e = st->win + --st->win_pos;
  const double env = st->mask.envelope;
  const double err_m = env == 1.0 ? err : err * env;
  const double z = err_m - st->dc_x1_normal + 0.9999 * st->dc_y1_normal;
  st->dc_x1_normal = err_m;
  st->dc_y1_normal = z;
  double e0 = z;
  if (t_active) {
    shift_history(et, t_order);
    const double zt = err_m - st->dc_x1_transient + 0.9999 * st->dc_y1_transient;
    st->dc_x1_transient = err_m;
    st->dc_y1_transient = zt;
    et[0] = zt;
  }

  bool notch = false;
  const bool level1 = idle->mod_level_active == 1 && idle->mod_detected == 1;
  if (level1) {
    const float n = idle_tone_noise(idle, lsb);
    e0 += n;
    if (t_active) et[0] += n;
    if (idle->mod_level_eval_cnt + 1 > 256) {
      idle->mod_level_eval_cnt = 0;
      if (idle->mod_autocorr_peak_val > 0.5f) {
        idle->mod_level_active = 2;
        notch = true;
      }
    } else {
      idle->mod_level_eval_cnt++;
    }
  } else if (idle->mod_level_active >= 2 && idle->mod_detected == 1) {
    notch = true;
  }
  if (notch) {
    if (!idle->notch_coeff_valid && idle->mod_autocorr_peak_lag >= 4) {
      const float cw = std::cos(2.0f * (float)kPi / (float)idle->mod_autocorr_peak_lag);
      idle->notch_b0 = 1.0f;
      idle->notch_b1 = -2.0f * cw;
      idle->notch_b2 = 1.0f;
      idle->notch_a1 = -1.84f * cw;
      idle->notch_a2 = 0.8464f;
      idle->notch_coeff_valid = 1;
    }
    if (idle->notch_coeff_valid) {
      const float u = (float)e0;
      const float out = idle->notch_b0 * u + idle->notch_b1 * st->notch_x1 + idle->notch_b2 * st->notch_x2 -
                        idle->notch_a1 * st->notch_y1 - idle->notch_a2 * st->notch_y2;
      st->notch_x2 = st->notch_x1;
      st->notch_x1 = u;
      st->notch_y2 = st->notch_y1;
      st->notch_y1 = out;
      e0 = out;
    }
    if (idle->mod_level_eval_cnt + 1 > 512) {
      idle->mod_level_eval_cnt = 0;
      if (idle->mod_autocorr_peak_val > 0.5f) idle->mod_level_active = 3;
    } else {
      idle->mod_level_eval_cnt++;
    }
  } else if (!level1) {
    idle->notch_coeff_valid = 0;
  }
  e[0] = e0;
  *newest = e0;
  st->transient_blend = blend;
  return (float)v;
}

// The designed-filter path of one sample, with the level-3 order switch.
[[gnu::always_inline]] inline float designed_path(const HqNsPlan& p, HqDacChannel* st, HqDacIdleTone* idle, float x,
                                                  double blend, int t_order, const double* t_coeff, int dither_mode,
                                                  float gain, const double* unit, double* newest) {
  int n = p.main_order;
  if (idle->mod_level_active > 2 && idle->mod_detected == 1) {
    n = std::min(std::max(n - 4, 7), p.main_order);
    if (!idle->l3_active) {
      idle->l3_saved_order = p.ns_order;
      idle->l3_active = 1;
      idle->l3_eval_cnt = 1;
    } else if (idle->l3_eval_cnt + 1 > 512) {
      idle->l3_eval_cnt = 0;
      if (idle->mod_autocorr_peak_val < 0.4f) {
        idle->mod_level_active = 0;
        idle->l3_active = 0;
      }
    } else {
      idle->l3_eval_cnt++;
    }
  } else {
    idle->l3_active = 0;
  }
  return shape_designed(st, idle, p.lsb, p.inv_lsb, x, n, p.main_dcoeff, t_order, t_coeff, blend, dither_mode, gain,
                        unit, newest);
}

// Steps 1 to 9 for one sample of one channel; returns the output value.
// `unit`: this sample's dither draw (NULL when the block draws none);
// `newest`: the channel's newest designed-filter error (newest_error);
// `sums`: the idle-tone windows' sums, kept by a channel worker (NULL: none).
[[gnu::always_inline]] inline float ns_sample(const HqNsPlan& p, HqDacChannel* st, HqDacIdleTone* idle, float x,
                                              const double* unit, double linked, double* newest, HqIdleSums* sums) {
  float gain = 1.0f;
  if (p.dither_enable) {
    DitherLevelState* ds = &st->level;
    if (!p.link) dither_level_detect_k(ds, x, &p.k);
    const double level = p.link ? linked : ds->smoothed_level;
    const double l = level + 1e-20;
    const float target = l >= p.gain_one_level ? 1.0f
                         : l < p.gain_zero_level ? 0.0f
                                                 : compute_dither_gain(level, p.dither_cfg);
    gain = limit_gain_change(ds->prev_gain, target);
    gain = check_deadlock_k(ds, gain, p.k.deadlock_limit);
    ds->prev_gain = gain;
  }
  const int t = p.dither_type;
  float y;
  if (p.adaptive && t >= 0 && t <= 2) {
    transient_detect_k(st, x, &p.k);
    double blend;
    if (st->transient_hold_cnt > 0) blend = st->transient_blend + (1.0 - st->transient_blend) * 0.5;
    else blend = st->transient_blend * p.k.blend_decay;
    const bool use_t = blend > 0.001;
    update_masking_k(st, p.k.masking_decay_samples);
    y = designed_path(p, st, idle, x, blend, use_t ? p.t_order : 0, use_t ? p.t_dcoeff : nullptr, t, gain, unit,
                      newest);
  } else {
    if (p.adaptive) update_masking_k(st, p.k.masking_decay_samples);
    int path = t;  // 3 Lipshitz, 4 Wannamaker, else designed with dither mode t
    int mode = t;
    if (t == 5) {
      if (p.fs >= 192000) path = mode = 1;
      else if (p.fs >= 96000) path = mode = 0;
      else if (p.fs >= 48000) path = 4;
      else path = 3;
    }
    if (path == 3) y = fixed_filter(st->lip, kLipshitz, kHqLipshitzTaps, x, p.lsb, gain, unit);
    else if (path == 4) y = fixed_filter(st->wan, kWannamaker, kHqWannamakerTaps, x, p.lsb, gain, unit);
    else y = designed_path(p, st, idle, x, 0.0, 0, nullptr, mode, gain, unit, newest);
  }
  const double yv = (double)y * p.inv_lsb;
  const double q = p.lsb * hq_round_half_away(yv);
  if (p.adaptive) {
    if (st->transient_blend <= 0.5) {
      const float err = (float)((double)y - q);
      if (sums) idle_tone_feed_summed(idle, sums, err, p.fs);
      else idle_tone_feed(idle, err, p.fs);
    } else {
      idle->mod_detected = 0;
      idle->mod_detected_cnt = 0;
    }
  }
  float out = (float)q;
  if (out > 1.0f) out = 1.0f;
  if (out < -1.0f) out = -1.0f;
  return out;
}

// One channel's run of samples through the per-sample steps, compiled twice:
// for the baseline and with AVX2 enabled. The steps are inlined into each,
// so the AVX2 copy runs the same double and float operations in the same
// order, only with the newer instructions (one rounding instruction in place
// of a pair of conversions, three-operand forms); no fused multiply-add is
// enabled, so every result is the same to the bit.
[[gnu::always_inline]] inline void channel_run(const HqNsPlan* p, HqDacChannel* st, HqDacIdleTone* idle,
                                               HqIdleSums* sums, float* run, const double* units, int n) {
  // Kept in a register from sample to sample: the next prediction starts
  // with it, so it does not wait for a store to reach the load.
  double newest = newest_error(st);
  for (int i = 0; i < n; i++)
    run[i] = ns_sample(*p, st, idle, run[i], p->kind ? units + i : nullptr, 0.0, &newest, sums);
}

void channel_run_baseline(const HqNsPlan* p, HqDacChannel* st, HqDacIdleTone* idle, HqIdleSums* sums, float* run,
                          const double* units, int n) {
  channel_run(p, st, idle, sums, run, units, n);
}

__attribute__((target("avx2"))) void channel_run_avx2(const HqNsPlan* p, HqDacChannel* st, HqDacIdleTone* idle,
                                                      HqIdleSums* sums, float* run, const double* units, int n) {
  channel_run(p, st, idle, sums, run, units, n);
}

HqChannelRun pick_channel_run() {
  if (g_hq_requant_baseline.load(std::memory_order_relaxed)) return channel_run_baseline;
  static const HqChannelRun best = CpuKernels_Allows(CPU_KERNELS_AVX2) ? channel_run_avx2 : channel_run_baseline;
  return best;
}

// What the block draws per sample: the dither mode ns_sample ends up with.
HqDitherKind plan_dither_kind(const HqNsPlan& p) {
  int mode = p.dither_type;
  if (!(p.adaptive && mode >= 0 && mode <= 2)) {
    if (mode == 3 || mode == 4) return HQ_DITHER_TPDF;  // the fixed filters
    if (mode == 5) mode = p.fs >= 192000 ? 1 : 0;      // auto: Gaussian, else triangular paths
  }
  return mode == 0 ? HQ_DITHER_TPDF : mode == 1 ? HQ_DITHER_GAUSS : HQ_DITHER_NONE;
}

void make_plan(HqDac* dac, int fs, int dither_type, const float* t_coeff, int t_order, HqNsPlan* p) {
  p->lsb = dac->lsb_step;
  p->inv_lsb = 1.0 / dac->lsb_step;
  p->fs = fs;
  p->dither_type = dither_type;
  p->ns_order = dac->ns_order;
  p->adaptive = dac->ns_adaptive_cfg.enable == 1;
  p->dither_enable = dac->dither_cfg.enable == 1;
  p->link = 0;
  p->dither_cfg = &dac->dither_cfg;
  const AdaptiveDitherConfig& dc = dac->dither_cfg;
  const double full_db = std::max(dc.threshold_high_dB, dc.threshold_low_dB);
  p->gain_one_level = std::pow(10.0, full_db / 20.0) * (1.0 + 1e-9);
  p->gain_zero_level = std::pow(10.0, (dc.threshold_low_dB - 10.0) / 20.0) * (1.0 - 1e-9);
  p->main_coeff = get_ns_coeffs_for_rate(dac, fs, &p->main_order);
  p->t_coeff = t_coeff;
  p->t_order = t_order;
  // Float to double is exact: the copies hold the tables' values.
  std::fill(p->main_dcoeff, p->main_dcoeff + kHqNsHistory, 0.0);
  std::fill(p->t_dcoeff, p->t_dcoeff + kHqNsHistory, 0.0);
  for (int k = 0; p->main_coeff && k < p->main_order && k < kHqNsHistory; k++) p->main_dcoeff[k] = (double)p->main_coeff[k];
  for (int k = 0; k < t_order && t_coeff && k < kHqNsHistory; k++) p->t_dcoeff[k] = (double)t_coeff[k];
  hq_detector_coeffs(dac, fs, &p->k);
  p->kind = plan_dither_kind(*p);
}

// The plan of a block at rate fs, from the engine's cache when nothing it
// depends on has changed since it was made.
const HqNsPlan& block_plan(HqDac* dac, int fs) {
  HqNsPlanKey key;
  std::memset(&key, 0, sizeof key);  // padding included: keys compare as bytes
  key.fs = fs;
  key.sample_rate = dac->sample_rate;
  key.dither_type = dac->dither_type;
  key.ns_order = dac->ns_order;
  key.depth = lookup_depth(dac);
  key.lsb = dac->lsb_step;
  key.masking_decay_ms = dac->masking_decay_ms;
  key.dither_cfg = dac->dither_cfg;
  key.ns_cfg = dac->ns_adaptive_cfg;
  HqNsPlanCache& c = dac->plan_cache;
  if (!c.valid || std::memcmp(&c.key, &key, sizeof key) != 0) {
    int t_order = 0;
    const float* t_coeff = get_ns_transient_coeffs(dac, &t_order, nullptr);
    make_plan(dac, fs, dac->dither_type, t_coeff, t_order, &c.plan);
    c.key = key;
    c.valid = 1;
    c.builds++;
  }
  return c.plan;
}

// After a split block the engine keeps the copy that went furthest in the
// idle-tone handling, so a tone found in either channel is not forgotten.
bool further(const HqDacIdleTone& a, const HqDacIdleTone& b) {
  if (a.mod_level_active != b.mod_level_active) return a.mod_level_active > b.mod_level_active;
  if (a.mod_detected != b.mod_detected) return a.mod_detected > b.mod_detected;
  return a.mod_detected_cnt > b.mod_detected_cnt;
}

}  // namespace

std::atomic<int> g_hq_requant_baseline{0};

const float* get_ns_coeffs_for_rate(HqDac* dac, int ns_rate, int* out_order) {
  const int rate = ns_rate > 0 ? ns_rate : dac->sample_rate;
  return ns_lookup_main(dac->ns_order, lookup_depth(dac), rate, out_order);
}

const float* get_ns_transient_coeffs(HqDac* dac, int* out_order, int* out_transient_order) {
  int order = 0;
  const float* c;
  if (dac->ns_adaptive_cfg.enable) {
    c = ns_lookup_transient(dac->ns_adaptive_cfg.transient_ns_order, lookup_depth(dac), dac->sample_rate,
                            &order);
    if (out_transient_order) *out_transient_order = order;
  } else {
    c = ns_lookup_main(dac->ns_order, lookup_depth(dac), dac->sample_rate, &order);
    if (out_transient_order) *out_transient_order = 0;
  }
  if (out_order) *out_order = order;
  return c;
}

float noise_shape_ext(HqDac* dac, int ch, float x, int order, const float* coeff, int t_order,
                      const float* t_coeff, double blend, int dither_mode, float dither_gain, Pcg32* rng) {
  HqDacChannel st;
  hq_channel_load(dac, ch, &st);
  double u = 0.0;
  const bool draw = rng && (dither_mode == 0 || dither_mode == 1);
  if (draw) u = dither_mode == 0 ? tpdf_dither_pcg(rng, 1.0) : gauss_dither_pcg(rng, 1.0);
  double newest = newest_error(&st);
  const float v = shape_designed(&st, &dac->idle, dac->lsb_step, 1.0 / dac->lsb_step, x, order, coeff, t_order,
                                 t_coeff, blend, dither_mode, dither_gain, draw ? &u : nullptr, &newest);
  hq_channel_store(dac, ch, &st);
  return v;
}

float ns_filter_lipshitz(HqDac* dac, int ch, float x, double lsb, float dither_gain, Pcg32* rng) {
  const double u = rng ? tpdf_dither_pcg(rng, 1.0) : 0.0;
  return fixed_filter(dac->lipshitz_err + ch * kHqLipshitzTaps, kLipshitz, kHqLipshitzTaps, x, lsb, dither_gain,
                      rng ? &u : nullptr);
}

float ns_filter_wannamaker(HqDac* dac, int ch, float x, double lsb, float dither_gain, Pcg32* rng) {
  const double u = rng ? tpdf_dither_pcg(rng, 1.0) : 0.0;
  return fixed_filter(dac->wannamaker_err + ch * kHqWannamakerTaps, kWannamaker, kHqWannamakerTaps, x, lsb,
                      dither_gain, rng ? &u : nullptr);
}

void ns_process_channel(NSWorkerCtx* ctx) {
  HqDac* dac = ctx->dac;
  const int fs = ctx->ns_rate > 0 ? ctx->ns_rate : ctx->sample_rate;
  HqNsPlan p = ctx->plan ? *ctx->plan : block_plan(dac, fs);
  p.link = 0;
  p.lsb = ctx->lsb;
  p.inv_lsb = 1.0 / ctx->lsb;
  HqDacIdleTone* idle = ctx->idle ? ctx->idle : &dac->idle;
  // Private working copies: the channel state and the generator live on
  // this thread's stack until the block is done.
  HqDacChannel st;
  hq_channel_load(dac, ctx->channel, &st);
  Pcg32 rng = *ctx->pcg;
  // The other worker writes the neighbouring samples of the same cache
  // lines, so this one works on a gathered run and writes it back at once;
  // the run's dither is drawn before it.
  float run[kHqDitherRun];
  double units[kHqDitherRun];
  float* s = ctx->ns_data + ctx->channel;
  const HqChannelRun loop = pick_channel_run();
  HqIdleSums sums;
  idle_sums_begin(&sums);
  for (int f0 = 0; f0 < ctx->frames; f0 += kHqDitherRun) {
    const int n = std::min(kHqDitherRun, ctx->frames - f0);
    float* base = s + (size_t)f0 * ctx->ch;
    for (int i = 0; i < n; i++) run[i] = base[(size_t)i * ctx->ch];
    hq_dither_units(&rng, p.kind, n, units);
    loop(&p, &st, idle, &sums, run, units, n);
    for (int i = 0; i < n; i++) base[(size_t)i * ctx->ch] = run[i];
  }
  *ctx->pcg = rng;
  hq_channel_store(dac, ctx->channel, &st);
}

unsigned parallel_ns_worker(void* arg) {
  ns_process_channel(static_cast<NSWorkerCtx*>(arg));
  return 0;
}

void ns_run_block(HqDac* dac, float* data, int frames, int ch, int ns_rate) {
  if (!dac || !data || frames < 1 || ch < 1 || ch > dac->channels) return;
  const int fs = ns_rate > 0 ? ns_rate : dac->sample_rate;
  dac->ns_last_rate = fs;
  if (!g_ns_cache_initialized.load(std::memory_order_acquire)) ns_init_cache();
  // Made (or found) before any worker starts; the workers only read it.
  HqNsPlan p = block_plan(dac, fs);

  if (frames > 512 && ch >= 2 && !dac->dither_cfg.stereo_link) {
    // The arbitration reads both channels' blends, so it runs here, before
    // the workers start.
    arbitrate_ns_modes(dac);
    HqDacIdleTone idle[2] = {dac->idle, dac->idle};
    // Distinct noise streams, so the two channels never inject the same values.
    idle[1].mod_noise_state ^= 0x9e3779b97f4a7c15ULL;
    if (!idle[1].mod_noise_state) idle[1].mod_noise_state = 0x9e3779b9abcdef01ULL;
    NSWorkerCtx ctx[2];
    for (int c = 0; c < 2; c++) {
      NSWorkerCtx& w = ctx[c];
      w.ns_data = data;
      w.frames = frames;
      w.channel = c;
      w.ch = ch;
      w.lsb = dac->lsb_step;
      w.ns_order = dac->ns_order;
      w.sample_rate = dac->sample_rate;
      w.ns_rate = fs;
      w.dither_type = dac->dither_type;
      w.dac = dac;
      w.pcg = &dac->ns_pcg[c];
      w.transient_coeff = p.t_coeff;
      w.transient_ns_order = p.t_order;
      w.idle = &idle[c];
      w.plan = &p;
    }
    std::thread second;
    try {
      second = std::thread(parallel_ns_worker, &ctx[1]);
    } catch (const std::system_error&) {
    }
    ns_process_channel(&ctx[0]);
    if (second.joinable()) {
      second.join();
      dac->ns_last_split = 2;
    } else {
      ns_process_channel(&ctx[1]);
      dac->ns_last_split = 1;
    }
    dac->idle = further(idle[1], idle[0]) ? idle[1] : idle[0];
    return;
  }

  dac->ns_last_split = 0;
  const bool link = dac->dither_cfg.stereo_link == 1 && ch > 1;
  p.link = link;
  HqDacChannel st[2];
  Pcg32 rng[2];
  double newest[2];
  for (int c = 0; c < ch; c++) {
    hq_channel_load(dac, c, &st[c]);
    rng[c] = dac->ns_pcg[c];
    newest[c] = newest_error(&st[c]);
  }
  HqDacIdleTone* idle = &dac->idle;
  double units[2][kHqDitherRun];
  for (int f0 = 0; f0 < frames; f0 += kHqDitherRun) {
    const int n = std::min(kHqDitherRun, frames - f0);
    for (int c = 0; c < ch; c++) hq_dither_units(&rng[c], p.kind, n, units[c]);
    for (int i = 0; i < n; i++) {
      float* s = data + (size_t)(f0 + i) * ch;
      for (int c = 0; c < ch; c++) {
        if (st[c].transient_blend > 0.5) {
          idle->mod_detected = 0;
          idle->mod_detected_cnt = 0;
          idle->mod_autocorr_update_cnt = 0;
          break;
        }
      }
      double linked = 0.0;
      if (link) {
        for (int c = 0; c < ch; c++) {
          dither_level_detect_k(&st[c].level, s[c], &p.k);
          linked = std::max(linked, st[c].level.smoothed_level);
        }
        dac->stereo_ctrl_level = linked;
      }
      for (int c = 0; c < ch; c++)
        s[c] = ns_sample(p, &st[c], idle, s[c], p.kind ? units[c] + i : nullptr, linked, &newest[c], nullptr);
    }
  }
  for (int c = 0; c < ch; c++) {
    hq_channel_store(dac, c, &st[c]);
    dac->ns_pcg[c] = rng[c];
  }
}
