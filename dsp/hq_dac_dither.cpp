// Dither generators and the requantizer's signal detectors: dither level
// follower, transient detector, masking envelope, idle-tone detector. The
// generator's draws, the Gaussian step and the idle-tone lag products also
// have a vector kernel (hq_dac_dither_avx2.cpp); the scalar forms here are
// its reference.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC optimize("fp-contract=off")
#endif

#include <cmath>
#include <cstring>

#include "dsp/hq_dac_internal.h"
#include "base/cpu_kernels.h"
#define HQ_GAUSS_TARGET
#include "dsp/hq_dac_gauss.h"

namespace {

constexpr uint64_t kPcgMult = 0x5851f42d4c957f2dULL;
constexpr double kPi = 3.14159265358979323846;

// One lane: the scalar instance of the Gaussian step.
struct ScalarLane {
  using D = double;
  using I = int64_t;
  static D set(double x) { return x; }
  static D add(D a, D b) { return a + b; }
  static D sub(D a, D b) { return a - b; }
  static D mul(D a, D b) { return a * b; }
  static D div(D a, D b) { return a / b; }
  static D sqrt(D a) { return __builtin_sqrt(a); }
  // Copying the bytes reads the bit pattern without breaking the aliasing rules.
  static I bits(D a) {
    I i;
    std::memcpy(&i, &a, sizeof i);
    return i;
  }
  static D real(I i) {
    D a;
    std::memcpy(&a, &i, sizeof a);
    return a;
  }
  // The unsigned cast shifts in zeros; a signed shift would copy the sign bit down.
  static I shr(I i, int n) { return (I)((uint64_t)i >> n); }
  static I andi(I i, int64_t m) { return i & m; }
  static I ori(I i, int64_t m) { return i | m; }
  static I addi(I i, int64_t m) { return i + m; }
  // Masks are whole doubles: all bits set, or zero.
  static D lt(D a, D b) { return real(a < b ? -1 : 0); }
  static D eqi(I i, int64_t m) { return real(i == m ? -1 : 0); }
  // Tests the mask's bits, not its value, because a double with all bits set is a NaN.
  static D sel(D mask, D a, D b) { return bits(mask) ? a : b; }
  static D xorv(D a, D b) { return real(bits(a) ^ bits(b)); }
};

// Eases from 0 to 1 as t goes from 0 to 1, flat at both ends; t = 0.5 gives 0.5.
float cosine_interp(float t) { return 0.5f * (1.0f - std::cos((float)kPi * t)); }

void tone_lost(HqDacIdleTone* st) {
  st->mod_detected = 0;
  st->mod_detected_cnt = 0;
  if (st->mod_level_active > 0) {
    st->mod_level_active = 0;
    st->mod_level_eval_cnt = 0;
  }
}

// The ring in time order, oldest first, minus its mean.
// sum: the ring's ordered sum when the caller has it (else summed here).
void centred_values(const HqDacIdleTone* st, float* b, const HqDitherKernel* kern, const float* sum = nullptr) {
  // The index marks the oldest sample, so the part from there to the end is copied first and the
  // wrapped part after it. Masking works as a modulo only while the length is a power of two.
  const int at = st->mod_autocorr_idx & (kHqAutocorrLen - 1);
  std::memcpy(b, st->mod_autocorr_buf + at, sizeof(float) * (size_t)(kHqAutocorrLen - at));
  std::memcpy(b + (kHqAutocorrLen - at), st->mod_autocorr_buf, sizeof(float) * (size_t)at);
  float mean = sum ? *sum : kern->ring_sum(b);
  mean /= (float)kHqAutocorrLen;
  for (int k = 0; k < kHqAutocorrLen; k++) b[k] -= mean;
}

// The sum of b[k] * b[k] in order: the ring's energy.
float ring_energy(const float* b) {
  float energy = 0.0f;
  for (int k = 0; k < kHqAutocorrLen; k++) energy += b[k] * b[k];
  return energy;
}

// The analysis's energy, or a negative value for a ring too quiet to analyse.
float analysis_energy(float energy) { return energy < 1e-15f ? -1.0f : energy + 1e-15f; }

// The centred ring and its analysis energy.
float centred_ring(const HqDacIdleTone* st, float* b, const HqDitherKernel* kern) {
  centred_values(st, b, kern);
  return analysis_energy(ring_energy(b));
}

// Eight partial sums, as an eight-lane vector keeps them.
float lag_product(const float* b, int lag) {
  const int n = kHqAutocorrLen - lag;
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int k = 0;
  for (; k + 8 <= n; k += 8)
    for (int j = 0; j < 8; j++) acc[j] += b[k + j + lag] * b[k + j];
  // Products left over when n is not a multiple of 8 are summed apart and added last.
  float tail = 0.0f;
  for (; k < n; k++) tail += b[k + lag] * b[k];
  // Float addition depends on order, so this pairing of the partial sums is part of the result;
  // changing it alters the last bits.
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

}  // namespace

uint32_t pcg32_next(Pcg32* rng) {
  // The output comes from the state before the step; scalar_draw_pairs depends on that.
  const uint64_t old = rng->state;
  rng->state = old * kPcgMult + rng->inc;
  const uint32_t x = (uint32_t)(((old >> 18) ^ old) >> 27);
  const uint32_t r = (uint32_t)(old >> 59);
  // Rotates right by r. The mask turns the left shift of 32 that r = 0 would ask for, which is
  // undefined, into 0, and x | x is still x.
  return (x >> r) | (x << ((32u - r) & 31u));
}

// Keeps the top 24 bits, which a float holds exactly, so the result lies in 0 to 16777215/16777216
// and never rounds up to 1.
float pcg32_nextf(Pcg32* rng) { return (float)(pcg32_next(rng) >> 8) * (1.0f / 16777216.0f); }

void pcg32_seed(Pcg32* rng, uint64_t start) {
  rng->state = start;
  // The increment is always odd, which the generator needs to run through its full period.
  // Overflow in the unsigned arithmetic simply wraps.
  rng->inc = 2 * start + 1;
  for (int i = 0; i < 4; i++) rng->state = rng->state * 6364136223846793005ULL + rng->inc;
}

double tpdf_dither_pcg(Pcg32* rng, double lsb_step) {
  // The two draws are separate statements because C++ does not fix the order of evaluation inside
  // one expression. Their difference has a triangular distribution between -1 and 1, in units of
  // lsb_step.
  const float u1 = pcg32_nextf(rng);
  const float u2 = pcg32_nextf(rng);
  return (double)(u1 - u2) * lsb_step;
}

double hq_gauss_unit(float u1, float u2) { return hq_gauss::unit<ScalarLane>(u1, u2); }

double gauss_dither_pcg(Pcg32* rng, double lsb_step) {
  const float u1 = pcg32_nextf(rng);
  const float u2 = pcg32_nextf(rng);
  return hq_gauss_unit(u1, u2) * lsb_step;
}

namespace {

void scalar_gauss_units(const float* u1, const float* u2, int n, double* out) {
  for (int i = 0; i < n; i++) out[i] = hq_gauss_unit(u1[i], u2[i]);
}

void scalar_lag_products(const float* b, int lag0, int lag1, float* out) {
  for (int lag = lag0; lag <= lag1; lag++) out[lag - lag0] = lag_product(b, lag);
}

void scalar_lag_list(const float* b, const int* lags, int n, float* out) {
  for (int i = 0; i < n; i++) out[i] = lag_product(b, lags[i]);
}

float scalar_ring_sum(const float* b) {
  float s = 0.0f;
  for (int k = 0; k < kHqAutocorrLen; k++) s += b[k];
  return s;
}

// The output function of pcg32_next and the scaling of pcg32_nextf, applied to a state passed by
// value. It has to stay identical to those two.
inline float pcg_unit(uint64_t old) {
  const uint32_t x = (uint32_t)(((old >> 18) ^ old) >> 27);
  const uint32_t r = (uint32_t)(old >> 59);
  return (float)(((x >> r) | (x << ((32u - r) & 31u))) >> 8) * (1.0f / 16777216.0f);
}

// The generator's next 2m draws as m pairs (u1, u2), exactly pcg32_nextf's
// sequence: each pair steps the state by two at once (M^2 and its
// increment), so the state's chain of multiplies is half as long.
void scalar_draw_pairs(Pcg32* rng, int m, float* u1, float* u2) {
  const uint64_t inc = rng->inc;
  // Two steps give M(Ms + c) + c = M^2 s + (cM + c). With M = 3, c = 1 and s = 2, single steps go
  // 2, 7, 22, and the double step gives 9 * 2 + 4 = 22.
  const uint64_t m2 = kPcgMult * kPcgMult, c2 = inc * kPcgMult + inc;
  uint64_t s = rng->state;
  for (int i = 0; i < m; i++) {
    const uint64_t second = s * kPcgMult + inc;
    u1[i] = pcg_unit(s);
    u2[i] = pcg_unit(second);
    s = s * m2 + c2;
  }
  rng->state = s;
}

// The two null entries are the lag screens. The idle-tone analysis tests for them and then
// computes every lag exactly.
const HqDitherKernel kScalarDither = {"scalar", scalar_gauss_units, scalar_lag_products, nullptr,
                                      scalar_lag_list, scalar_ring_sum, nullptr, scalar_draw_pairs};

}  // namespace

const HqDitherKernel* hq_dither_kernel_scalar() { return &kScalarDither; }

const HqDitherKernel* hq_dither_kernel_avx2() {
  return CpuKernels_Allows(CPU_KERNELS_AVX2) ? hq_dither_kernel_avx2_table() : nullptr;
}

const HqDitherKernel* hq_dither_kernel_best() {
  // Chosen on the first call and kept for the life of the process; initialisation of a local
  // static is thread-safe.
  static const HqDitherKernel* best = [] {
    const HqDitherKernel* k = hq_dither_kernel_avx2();
    return k ? k : &kScalarDither;
  }();
  return best;
}

void hq_dither_units(Pcg32* rng, HqDitherKind kind, int n, double* out) {
  // Any other kind leaves both out and the generator's state untouched.
  if (kind != HQ_DITHER_TPDF && kind != HQ_DITHER_GAUSS) return;
  float u1[kHqDitherRun], u2[kHqDitherRun];
  // Works in runs that fit the stack buffers. Each output uses two draws, u1 before u2, as in the
  // single-sample functions, but without the scaling by lsb_step.
  for (int done = 0; done < n; done += kHqDitherRun) {
    const int m = n - done < kHqDitherRun ? n - done : kHqDitherRun;
    hq_dither_kernel_best()->draw_pairs(rng, m, u1, u2);
    if (kind == HQ_DITHER_TPDF) {
      for (int i = 0; i < m; i++) out[done + i] = (double)(u1[i] - u2[i]);
    } else {
      hq_dither_kernel_best()->gauss_units(u1, u2, m, out + done);
    }
  }
}

double ema_coeff_from_ms(float time_ms, int sample_rate) {
  const double d = (double)time_ms * (double)sample_rate;
  // Written as a negated comparison so that NaN, as well as zero and negative times, gives 0.
  if (!(d > 0.0)) return 0.0;
  // The factor per sample for a time constant in milliseconds: 10 ms at 48000 Hz gives
  // exp(-1/480), about 0.9979.
  return std::exp(-1000.0 / d);
}

void hq_detector_coeffs(const HqDac* dac, int fs, HqDetectorCoeffs* k) {
  const AdaptiveDitherConfig& dc = dac->dither_cfg;
  const AdaptiveNsConfig& nc = dac->ns_adaptive_cfg;
  k->level_attack = ema_coeff_from_ms(dc.attack_ms, fs);
  k->level_release = ema_coeff_from_ms(dc.release_ms, fs);
  k->level_smooth = ema_coeff_from_ms(16.0f, fs);
  // Times become sample counts here: 100 ms at 48000 Hz is 4800 samples, and zero or less turns
  // the matching coefficient into 0.
  const double rel = (double)nc.release_ms * fs * 0.001;
  const double hold = (double)nc.hold_ms * fs * 0.001;
  k->transient_release = rel > 0.0 ? std::exp(-1.0 / rel) : 0.0;
  k->transient_hold = hold > 0.0 ? std::exp(-1.0 / hold) : 0.0;
  // A time constant of 2 ms, or 96 samples at 48000 Hz. update_transient_blend uses the same
  // formula and should change together with this one.
  k->blend_decay = fs > 0 ? std::exp(-500.0 / fs) : 0.0;
  // Converts decibels to linear amplitude: -20 dBFS becomes 0.1.
  k->transient_threshold = std::pow(10.0f, nc.transient_threshold_dbfs / 20.0f);
  k->transient_hold_samples = (int)(hold + 0.5);
  k->deadlock_limit = fs / 5;
  // The product is formed in 64 bits because a high rate times a long decay can exceed an int
  // before the division.
  k->masking_decay_samples = (int)(((long long)fs * dac->masking_decay_ms) / 1000);
}

// Fills only the three level coefficients and leaves the rest zero. The 16 ms smoothing time
// repeats the one in hq_detector_coeffs, so both must agree.
void dither_level_detect(DitherLevelState* st, float x, float attack_ms, float release_ms, int fs) {
  HqDetectorCoeffs k{};
  k.level_attack = ema_coeff_from_ms(attack_ms, fs);
  k.level_release = ema_coeff_from_ms(release_ms, fs);
  k.level_smooth = ema_coeff_from_ms(16.0f, fs);
  dither_level_detect_k(st, x, &k);
}

// Two eased ramps joined at the low threshold. With thresholds of -60 and -40 dB, the gain is 0
// below -70 dB, climbs to min_gain at -60 and to 1 at -40; -65 dB gives half of min_gain.
float compute_dither_gain(double level, const AdaptiveDitherConfig* cfg) {
  // The small offset keeps the logarithm finite for a level of 0, which reads as -400 dB.
  const double L = 20.0 * std::log10(level + 1e-20);
  const double lo = cfg->threshold_low_dB, hi = cfg->threshold_high_dB;
  const float mg = cfg->min_gain;
  if (L < lo - 10.0) return 0.0f;
  if (L < lo) {
    const float t = (float)((L - lo + 10.0) * 0.1);
    if (t <= 0.0f) return 0.0f;
    if (t >= 1.0f) return mg;
    return mg * cosine_interp(t);
  }
  if (L < hi) {
    // Reached only when lo <= L < hi, so the divisor is positive even if the configured thresholds
    // are equal or swapped.
    const float t = (float)((L - lo) / (hi - lo));
    if (t <= 0.0f) return mg;
    if (t >= 1.0f) return 1.0f;
    return mg + (1.0f - mg) * cosine_interp(t);
  }
  return 1.0f;
}

float check_deadlock(DitherLevelState* st, float gain, int fs) { return check_deadlock_k(st, gain, fs / 5); }

// The error history lives either in e or, while win_n is above 0, in a window inside win that
// holds the current first win_n values. Closing copies them back and makes e current again;
// entries of e beyond win_n keep their values.
void hq_history_close(HqDacChannel* st) {
  if (st->win_n > 0) std::memcpy(st->e, st->win + st->win_pos, sizeof(double) * (size_t)st->win_n);
  st->win_n = 0;
}

// An already open window is closed first, otherwise its newer values would be lost when e is
// copied. The new window starts kHqNsWindowRoom entries in, leaving that much space free before
// it. n must not exceed the length of e.
void hq_history_reopen(HqDacChannel* st, int n) {
  hq_history_close(st);
  st->win_n = n;
  st->win_pos = kHqNsWindowRoom;
  std::memcpy(st->win + kHqNsWindowRoom, st->e, sizeof(double) * (size_t)n);
}

// Copies one channel out of the record's arrays, where each channel's histories lie end to end,
// into a single working struct. Changes reach the record only through hq_channel_store, so a field
// added here must be added there too.
void hq_channel_load(const HqDac* d, int c, HqDacChannel* st) {
  std::memcpy(st->e, d->ns_err + c * kHqNsHistory, sizeof(st->e));
  // The record keeps the plain history, so a loaded channel starts with no window open.
  st->win_n = 0;
  st->win_pos = 0;
  std::memcpy(st->et, d->ns_err_transient + c * kHqTransientHistory, sizeof(st->et));
  std::memcpy(st->lip, d->lipshitz_err + c * kHqLipshitzTaps, sizeof(st->lip));
  std::memcpy(st->wan, d->wannamaker_err + c * kHqWannamakerTaps, sizeof(st->wan));
  st->dc_x1_normal = d->ns_dc_x1_normal[c];
  st->dc_y1_normal = d->ns_dc_y1_normal[c];
  st->dc_x1_transient = d->ns_dc_x1_transient[c];
  st->dc_y1_transient = d->ns_dc_y1_transient[c];
  st->notch_x1 = d->notch_x1[c];
  st->notch_x2 = d->notch_x2[c];
  st->notch_y1 = d->notch_y1[c];
  st->notch_y2 = d->notch_y2[c];
  st->mask = d->masking_state[c];
  st->level = d->dither_state[c];
  st->transient_peak = d->transient_peak[c];
  st->transient_rms = d->transient_rms[c];
  st->transient_hf_energy = d->transient_hf_energy[c];
  st->transient_hold_cnt = d->transient_hold_cnt[c];
  st->transient_blend = d->transient_blend[c];
  st->transient_hpf_x1 = d->transient_hpf_x1[c];
  st->transient_hpf_y1 = d->transient_hpf_y1[c];
  // The memo values are not written back by hq_channel_store; each load starts them afresh.
  st->blend_memo = 0.0;
  st->wc_memo = 1.0;
  st->wt_memo = 0.0;
}

void hq_channel_store(HqDac* d, int c, const HqDacChannel* st) {
  std::memcpy(d->ns_err + c * kHqNsHistory, st->e, sizeof(st->e));
  // The channel is const, so an open window cannot be closed here. Its values are laid over the
  // first win_n entries instead, which must happen after e is copied.
  if (st->win_n > 0) std::memcpy(d->ns_err + c * kHqNsHistory, st->win + st->win_pos, sizeof(double) * (size_t)st->win_n);
  std::memcpy(d->ns_err_transient + c * kHqTransientHistory, st->et, sizeof(st->et));
  std::memcpy(d->lipshitz_err + c * kHqLipshitzTaps, st->lip, sizeof(st->lip));
  std::memcpy(d->wannamaker_err + c * kHqWannamakerTaps, st->wan, sizeof(st->wan));
  d->ns_dc_x1_normal[c] = st->dc_x1_normal;
  d->ns_dc_y1_normal[c] = st->dc_y1_normal;
  d->ns_dc_x1_transient[c] = st->dc_x1_transient;
  d->ns_dc_y1_transient[c] = st->dc_y1_transient;
  d->notch_x1[c] = st->notch_x1;
  d->notch_x2[c] = st->notch_x2;
  d->notch_y1[c] = st->notch_y1;
  d->notch_y2[c] = st->notch_y2;
  d->masking_state[c] = st->mask;
  d->dither_state[c] = st->level;
  d->transient_peak[c] = st->transient_peak;
  d->transient_rms[c] = st->transient_rms;
  d->transient_hf_energy[c] = st->transient_hf_energy;
  d->transient_hold_cnt[c] = st->transient_hold_cnt;
  d->transient_blend[c] = st->transient_blend;
  d->transient_hpf_x1[c] = st->transient_hpf_x1;
  d->transient_hpf_y1[c] = st->transient_hpf_y1;
}

// A one-sample wrapper that recomputes the coefficients and copies the whole channel in and out on
// each call, so the detector's state persists between calls.
void transient_detect(HqDac* dac, int ch, float x, int fs) {
  HqDetectorCoeffs k{};
  hq_detector_coeffs(dac, fs, &k);
  HqDacChannel st;
  hq_channel_load(dac, ch, &st);
  transient_detect_k(&st, x, &k);
  hq_channel_store(dac, ch, &st);
}

double update_transient_blend(double current_blend, int hold_active, int fs) {
  // Each held sample halves the distance to 1: 0, 0.5, 0.75 and so on.
  if (hold_active) return current_blend + (1.0 - current_blend) * 0.5;
  return current_blend * (fs > 0 ? std::exp(-500.0 / fs) : 0.0);
}

// Restarts the masking envelope from the current transient peak; a louder peak pulls it further
// from 1 towards cfg_min_gain.
void hq_masking_event(HqDacChannel* st, int decay_samples) {
  MaskingState* m = &st->mask;
  const double p = st->transient_peak;
  double depth = 0.0;
  if (p > 1e-10) {
    const double lp = std::log10(p);
    // Depth rises linearly in decibels from 0 at -30 dB to 1 at -6 dB, where it meets the fixed
    // value. A peak of 0.1 is -20 dB and gives 10/24, about 0.42; with cfg_min_gain at 0.5 the
    // envelope is then about 0.79.
    depth = lp > -0.3 ? 1.0 : (20.0 * lp + 30.0) / 24.0;
    if (depth < 0.0) depth = 0.0;
  }
  m->decay_cnt = decay_samples;
  m->envelope = 1.0 + (m->cfg_min_gain - 1.0) * depth;
  m->peak = p;
}

void update_masking(HqDac* dac, int ch, int sample_rate) {
  // When adaptive shaping is off, the masking state stays frozen rather than decaying.
  if (!dac->ns_adaptive_cfg.enable) return;
  HqDacChannel st;
  hq_channel_load(dac, ch, &st);
  update_masking_k(&st, (int)(((long long)sample_rate * dac->masking_decay_ms) / 1000));
  hq_channel_store(dac, ch, &st);
}

float idle_tone_autocorr(const HqDacIdleTone* st, int lag) {
  float b[kHqAutocorrLen];
  const float e = centred_ring(st, b, hq_dither_kernel_best());
  // A ring too quiet to analyse and a lag outside the ring both read as no correlation.
  if (e < 0.0f || lag < 0 || lag >= kHqAutocorrLen) return 0.0f;
  float r;
  hq_dither_kernel_best()->lag_products(b, lag, lag, &r);
  return r / e;
}

namespace {

// The analysis after the screen: approx holds the estimates of lags
// 3..127, bound what the screen returned.
HqIdlePeak peak_after_screen(const float* b, float e, const HqDitherKernel* kern, const float* approx,
                             float bound) {
  // Starting from 0 with a strict comparison means only a positive correlation can win and the
  // shortest lag wins a tie. Lag 0 in the result means none was found.
  float best = 0.0f;
  int best_lag = 0;
  // Indexed by lag - 3. After a successful screen only the surviving lags, and the half lag if
  // needed, are filled in.
  float prod[125];
  bool screened = false;
  if (approx) {
    // M bounds the distance between a lag's estimate and its exact sum
    // (the estimate's bound plus the exact float sum's own error, which is
    // below 40 units in the last place of the ring's energy). Every lag
    // whose estimate is more than 3 M below the highest estimate is exactly
    // below the lag of that estimate by more than M, so it can be neither
    // the first largest nor tie with it: only the lags left are computed
    // exactly (all of them when the screen leaves too many).
    const float m = bound + 1e-5f * e;
    // The estimates are finite (or all 0 with an infinite bound), so the
    // largest is the same in any order: four running maxima.
    float t4[4] = {approx[0], approx[1], approx[2], approx[3]};
    // Covers indices 4 to 123; 125 is one more than a multiple of four, so the last estimate seeds
    // top below.
    for (int i = 4; i + 4 <= 124; i += 4)
      for (int j = 0; j < 4; j++) t4[j] = approx[i + j] > t4[j] ? approx[i + j] : t4[j];
    float top = approx[124];
    for (int j = 0; j < 4; j++) top = t4[j] > top ? t4[j] : top;
    // With m = 0.01 and a top estimate of 0.80, an estimate of 0.76 stands for at most 0.77, while
    // the top lag's exact value is at least 0.79.
    const float cut = top - 3.0f * m;
    // The lags left, in rising order.
    int lags[125];
    int left = 0;
    for (int i = 0; i < 125; i++) {
      // Writes every lag but advances only past those kept, so the next one overwrites a rejected
      // lag without a branch.
      lags[left] = i + 3;
      left += approx[i] >= cut;
    }
    // Requiring m < e also rejects an infinite bound, which says the estimates are useless.
    screened = left <= 24 && m < e;
    if (screened) {
      // Computed together; scanned in rising order as the full analysis.
      float exact[125];
      kern->lag_list(b, lags, left, exact);
      for (int i = 0; i < left; i++) {
        prod[lags[i] - 3] = exact[i];
        const float r = exact[i] / e;
        if (r > best) {
          best = r;
          best_lag = lags[i];
        }
      }
      // The half lag may have been screened out, so its product is computed here. From a best lag
      // of 6 upwards the half is at least 3, which keeps the index in range.
      if (best_lag >= 6) kern->lag_products(b, best_lag / 2, best_lag / 2, &prod[best_lag / 2 - 3]);
    }
  }
  if (!screened) {
    kern->lag_products(b, 3, 127, prod);
    for (int lag = 3; lag <= 127; lag++) {
      const float r = prod[lag - 3] / e;
      if (r > best) {
        best = r;
        best_lag = lag;
      }
    }
  }
  HqIdlePeak pk{best_lag, best, 0.0f};
  if (best_lag >= 6) pk.half = prod[best_lag / 2 - 3] / e;
  return pk;
}

}  // namespace

HqIdlePeak idle_tone_peak(const float* b, float e, const HqDitherKernel* kern) {
  if (!kern->lag_screen) return peak_after_screen(b, e, kern, nullptr, 0.0f);
  float approx[125];
  const float bound = kern->lag_screen(b, 3, 127, approx);
  return peak_after_screen(b, e, kern, approx, bound);
}

void idle_tone_analyse(HqDacIdleTone* st, int fs, const float* ring_sum) {
  float b[kHqAutocorrLen];
  const HqDitherKernel* kern = hq_dither_kernel_best();
  centred_values(st, b, kern, ring_sum);
  HqIdlePeak pk;
  if (kern->lag_screen_energy) {
    // The energy's chain of adds runs beside the screen's passes.
    float approx[125], energy;
    // Screen and energy come from one call, so for a quiet ring the estimates are computed and
    // then discarded.
    const float bound = kern->lag_screen_energy(b, 3, 127, approx, &energy);
    const float e = analysis_energy(energy);
    if (e < 0.0f) return;  // silence: keep the last results
    pk = peak_after_screen(b, e, kern, approx, bound);
  } else {
    const float e = analysis_energy(ring_energy(b));
    if (e < 0.0f) return;
    pk = idle_tone_peak(b, e, kern);
  }
  const float best = pk.val;
  const int best_lag = pk.lag;
  st->mod_autocorr_peak_lag = best_lag;
  st->mod_autocorr_peak_val = best;

  // A peak at lag 3, the shortest one searched, does not count as a tone.
  if (best > 0.6f && best_lag > 3) {
    if (best_lag >= 6) {
      const float rh = pk.half;
      if (!(best > 0.9f * rh)) {
        tone_lost(st);
        return;
      }
    }
    st->mod_detected_cnt++;
    // The counter advances once per qualifying analysis, not per sample; at 48000 Hz it has to
    // reach 480. A quiet ring returns earlier and leaves it unchanged.
    if (st->mod_detected_cnt >= (int)((float)fs * 0.01f + 0.5f)) {
      st->mod_detected = 1;
      // Only level 0 is raised, so a higher level already in place is kept.
      if (st->mod_level_active == 0) {
        st->mod_level_active = 1;
        st->mod_level_eval_cnt = 0;
      }
      return;
    }
    // Reached while the count is still building. After idle_tone_arbitrate has cleared the
    // detection but left the level standing, the next qualifying analysis drops the level here.
    if (!st->mod_detected && st->mod_level_active > 0) {
      st->mod_level_active = 0;
      st->mod_level_eval_cnt = 0;
    }
    return;
  }
  tone_lost(st);
}

void detect_modulation(HqDac* dac, int ch, float error_sample, int fs) {
  // The record has one detector for all channels, so ch has no effect.
  idle_tone_feed(&dac->idle, error_sample, fs);
}

void idle_tone_arbitrate(HqDacIdleTone* st, const double* blend, int channels) {
  for (int c = 0; c < channels; c++) {
    // One channel more than halfway into transient mode is enough to restart detection, since the
    // detector is shared. The active level is not touched here.
    if (blend[c] > 0.5) {
      st->mod_detected = 0;
      st->mod_detected_cnt = 0;
      st->mod_autocorr_update_cnt = 0;
      return;
    }
  }
}

void arbitrate_ns_modes(HqDac* dac) { idle_tone_arbitrate(&dac->idle, dac->transient_blend, dac->channels); }

float idle_tone_noise(HqDacIdleTone* st, double lsb) {
  // The state must not be zero: shifts and exclusive-ors would keep it there and every call would
  // return the same value.
  uint64_t s = st->mod_noise_state;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  st->mod_noise_state = s;
  const float l = (float)lsb;
  // The low 15 bits become a fraction from 0 to just under 1, which is centred and scaled to
  // within 0.01 lsb either side of zero.
  return l * 0.02f * ((float)(s & 0x7FFF) * (1.0f / 32768.0f) - 0.5f);
}
