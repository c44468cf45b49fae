// The HqDac record and the engine's internal stages, shared by the engine's
// own source files and its tests. Nothing outside dsp/hq_dac_* and the
// tests includes this: callers see only dsp/hq_dac_upsample.h.
//
// Contract:
// - Every stage runs on the thread that calls HqDac_Process, except where
//   stated: the two-worker requantizer and the exciter's second saturation
//   thread work on disjoint channel state or disjoint halves of a block and
//   are joined inside the call; the SDM worker owns only the slots the
//   hand-off protocol gives it (hq_dac_dsd.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <thread>

#include "dsp/hq_dac_upsample.h"

struct ConvState;
struct PolySincXtrMpResampler;
struct SdmState;

inline constexpr int kHqNsHistory = 25;        // designed filter history per channel
inline constexpr int kHqTransientHistory = 7;  // transient filter history per channel
inline constexpr int kHqLipshitzTaps = 5;
inline constexpr int kHqWannamakerTaps = 9;
inline constexpr int kHqOsBufferFrames = 208896;  // VX 8x at 12,800 frames, 4x at 25,600
inline constexpr int kHqBypassFrames = 16384;     // exciter band-pass area: 8192 frames twice
inline constexpr int kHqSdmPcmFrames = 8192;
inline constexpr int kHqSdmDsdFrames = 4194304;  // a 4096-frame block at multiplier 1024
inline constexpr int kHqAutocorrLen = 256;
inline constexpr int kHqSdmSlots = 3;
inline constexpr int kHqFifoFrames = 16384;  // per stage, above any priming latency measured
inline constexpr int kHqFifoSlack = 2048;    // room past a block for a resampler's burst

struct Pcg32 {
  uint64_t state;
  uint64_t inc;  // always odd
};

struct DitherLevelState {
  double peak_hold;
  double rms_energy;
  double smoothed_level;
  double smooth_x1, smooth_y1;  // reserved, always 0
  int low_gain_counter;
  float prev_gain;
  int static_decay_cnt;  // reserved, always 0
};

struct MaskingState {
  double envelope;  // 1.0 = no masking
  double peak;
  int decay_cnt;
  double cfg_min_gain;
};

// Idle-tone detector, its level machine, the notch coefficients, the level-3
// order switch and the idle-tone noise generator: one set per engine, fed by
// both channels. In the two-worker requantizer each worker runs on its own
// copy and the copies are merged after the join, so no field is ever shared
// between two running threads.
struct HqDacIdleTone {
  float mod_autocorr_buf[kHqAutocorrLen];
  int mod_autocorr_idx;
  int mod_autocorr_update_cnt;
  float mod_autocorr_peak_val;
  int mod_autocorr_peak_lag;
  int mod_detected;
  int mod_detected_cnt;
  int mod_level_active;
  int mod_level_eval_cnt;
  uint64_t mod_noise_state;
  uint64_t mod_noise_inc;
  float notch_b0, notch_b1, notch_b2, notch_a1, notch_a2;
  int notch_coeff_valid;
  int l3_saved_order, l3_active, l3_eval_cnt;
};

// One buffer of the SDM hand-off (see hq_dac_dsd.cpp).
struct HqDacSdmSlot {
  float* buf;
  int capacity;   // floats
  int frames;     // PCM frames (input slots) or DSD frames (output slots)
  uint64_t seq;   // number of the block it carries (1 = first handed over)
};

// Output FIFO of one internal resampler stage. The resampler's frames per
// call wander (libsoxr works in internal blocks), so the stage is primed once
// with `latency` frames of silence and then hands out exactly the frames a
// block needs: the stream comes out whole, delayed by a constant. Interleaved
// ring of `capacity` frames; allocated at configuration, never on the audio
// path unless a rebuilt resampler needs a longer priming than it holds.
struct HqDacFifo {
  float* buf;
  int capacity;  // frames
  int read;      // oldest frame
  int count;     // frames held
  int latency;   // priming in output frames; -1 until measured for the resampler
  int lead;      // output frames the resampler's stream runs ahead of its input
                 // (the closed-form engine starts at its filter's centre)
  int primed;    // 0: restart the stage (reset and prime) at its next block
  long long underruns;  // frames the resampler still owed when a block left
  long long overflows;  // frames dropped because the ring was full
};

// What a requantizer block draws per sample: nothing, the triangular value
// (u1 - u2) or the Gaussian one, two draws each.
enum HqDitherKind { HQ_DITHER_NONE = 0, HQ_DITHER_TPDF = 1, HQ_DITHER_GAUSS = 2 };
inline constexpr int kHqDitherRun = 512;  // samples whose dither is drawn at once

// Per-block constants of the detectors (exponentials of the settings).
struct HqDetectorCoeffs {
  double level_attack, level_release, level_smooth;
  double transient_release, transient_hold;
  double blend_decay;
  float transient_threshold;
  int transient_hold_samples;
  int deadlock_limit;
  int masking_decay_samples;
};

// Everything a block of one rate needs, resolved once and kept while
// nothing it depends on changes.
struct HqNsPlan {
  double lsb;
  double inv_lsb;
  int fs;
  int dither_type;
  int adaptive;
  int dither_enable;
  int link;  // stereo-linked level, serial mode only
  int ns_order;
  const AdaptiveDitherConfig* dither_cfg;
  // Levels beyond which the target gain is certainly 1 or 0, so the
  // logarithm is only taken in the fade region.
  double gain_one_level, gain_zero_level;
  const float* main_coeff;
  int main_order;
  const float* t_coeff;  // transient filter for this block
  int t_order;
  double main_dcoeff[kHqNsHistory];  // main_coeff and t_coeff as doubles
  double t_dcoeff[kHqNsHistory];
  HqDetectorCoeffs k;
  HqDitherKind kind;  // what each sample draws
};

// What a plan depends on; compared as bytes (built zeroed).
struct HqNsPlanKey {
  int fs, sample_rate, dither_type, ns_order, depth, masking_decay_ms;
  double lsb;
  AdaptiveDitherConfig dither_cfg;
  AdaptiveNsConfig ns_cfg;
};

struct HqNsPlanCache {
  int valid;
  long long builds;  // plans made since creation (tests)
  HqNsPlanKey key;
  HqNsPlan plan;
};

struct HqDac {
  // format
  int channels;
  int preset;
  int proc_mode;
  int target_bit_depth;
  int src_bit_depth;
  double lsb_step;

  // noise shaping
  double* ns_err;  // channels * 25, newest first
  int ns_order;
  int dither_type;
  int upsample_ratio;
  double* lipshitz_err;    // channels * 5
  double* wannamaker_err;  // channels * 9
  double ns_dc_x1[2], ns_dc_y1[2];  // declared beside the others, stay 0

  // adaptive dither
  DitherLevelState dither_state[2];
  AdaptiveDitherConfig dither_cfg;
  double stereo_ctrl_level;

  // dither generators, one per channel position
  Pcg32 ns_pcg[2];

  // adaptive noise shaping
  AdaptiveNsConfig ns_adaptive_cfg;
  double transient_peak[2], transient_rms[2];
  float transient_hf_energy[2];
  int transient_hold_cnt[2];
  double transient_blend[2];
  int transient_window_len;
  float transient_hpf_x1[2], transient_hpf_y1[2];
  double* ns_err_transient;  // channels * 7
  double ns_dc_x1_normal[2], ns_dc_y1_normal[2];
  double ns_dc_x1_transient[2], ns_dc_y1_transient[2];

  // idle-tone detector with notch coefficients and level-3 fields
  HqDacIdleTone idle;
  float notch_x1[2], notch_x2[2], notch_y1[2], notch_y2[2];

  // masking
  MaskingState masking_state[2];
  int masking_decay_ms;

  // rate
  int sample_rate;

  // exciter
  int exciter_os_ratio;
  float exciter_asymmetry;
  int exciter_bpf_enabled;
  float exciter_bpf_low_freq, exciter_bpf_high_freq, exciter_bpf_q;
  std::atomic<int> exciter_bpf_config_pending;
  std::mutex exciter_bpf_config_cs;
  int exciter_bpf_config_cs_ready;
  int pending_exciter_bpf_enabled;
  float pending_exciter_bpf_low_freq, pending_exciter_bpf_high_freq, pending_exciter_bpf_q;
  float bpf_low_b0, bpf_low_b1, bpf_low_b2, bpf_low_a1, bpf_low_a2;
  float bpf_low_x1[2], bpf_low_x2[2], bpf_low_y1[2], bpf_low_y2[2];
  float bpf_high_b0, bpf_high_b1, bpf_high_b2, bpf_high_a1, bpf_high_a2;
  float bpf_high_x1[2], bpf_high_x2[2], bpf_high_y1[2], bpf_high_y2[2];
  int bpf_coeff_rate;  // rate the live biquads were designed for (0: pass-through)
  float dc_x1[2], dc_y1[2];
  float dc_alpha;

  // oversampling
  float* os_buffer;
  int os_buffer_capacity;  // floats
  int vx_8x_mode;
  int vx_8x_ratio;
  int target_sample_rate;
  int vx_out_frames;
  float* bpf_bypass_buf;
  int bpf_bypass_capacity;  // floats
  PolySincXtrMpResampler* poly_up;
  int poly_ratio, poly_src_rate;
  std::atomic<int> poly_reset_pending;
  PolySincXtrMpResampler* poly_down;
  int poly_down_ratio, poly_down_src_rate;
  int filter_preset;
  HqDacFifo up_fifo;    // behind poly_up, for mode 1 and the exciter
  HqDacFifo down_fifo;  // behind poly_down

  // DSD mode
  SdmState* sdm;
  int sdm_rate;
  int sdm_mod_type;
  float* dsd_output;
  int dsd_output_frames;
  uint64_t dsd_output_seq;  // block number of the published result (0: none)
  std::thread sdm_worker;
  std::counting_semaphore<>* sdm_sem_trigger;
  std::atomic<int> sdm_worker_running;
  int sdm_worker_started;  // 1 while a worker thread exists (audio-side view)
  int sdm_worker_starts;   // workers started since creation
  int sdm_poly_ratio;
  float* sdm_poly_buf;
  int sdm_poly_capacity;  // floats
  // Input hand-off: the audio thread fills sdm_pcm[sdm_pcm_fill], the worker
  // reads sdm_pcm[sdm_pcm_take]; sdm_pcm_pending holds the third slot's
  // index, with kHqSdmFresh set while it carries a block not yet taken.
  HqDacSdmSlot sdm_pcm[kHqSdmSlots];
  int sdm_pcm_fill;
  int sdm_pcm_take;
  std::atomic<int> sdm_pcm_pending;
  uint64_t sdm_pcm_seq;  // blocks handed over since the worker started
  // Output hand-off: the worker writes sdm_dsd[sdm_dsd_back], the caller owns
  // the published sdm_dsd[sdm_dsd_buf_active]; sdm_output_ready holds the
  // third slot, with kHqSdmFresh set while it carries an unpublished result.
  HqDacSdmSlot sdm_dsd[kHqSdmSlots];
  int sdm_dsd_back;
  int sdm_dsd_buf_active;
  std::atomic<int> sdm_output_ready;
  float* sdm_scratch;  // worker only: bit block layout before interleaving
  int sdm_scratch_capacity;
  std::atomic<uint64_t> sdm_blocks_done;  // results finished by the worker

  // convolver
  ConvState* conv_state;
  int conv_enabled;

  // the requantizer's plan of the last block (caller's thread only)
  HqNsPlanCache plan_cache;

  // diagnostics of the last requantized block
  int ns_last_rate;   // rate the requantizer ran at
  int ns_last_split;  // 0 serial, 1 two contexts on one thread, 2 two threads
};

inline constexpr int kHqSdmFresh = 4;

// Test hook: while non-zero the engine behaves as if no down-sampler could
// be built (the fallbacks of the oversampled paths).
extern std::atomic<int> g_hq_dac_fail_downsampler;

// ---- dither generators and detectors (hq_dac_dither.cpp) ----
uint32_t pcg32_next(Pcg32* rng);
float pcg32_nextf(Pcg32* rng);
// state = start, inc = 2 * start + 1, then four state steps.
void pcg32_seed(Pcg32* rng, uint64_t start);
double tpdf_dither_pcg(Pcg32* rng, double lsb_step);
double gauss_dither_pcg(Pcg32* rng, double lsb_step);
// The Gaussian value in LSB for two draws: 0.5 * radius * cos(2 pi u2) with
// radius sqrt(-2 ln u1), 4.291932058464651 for u1 below 0.0001. Polynomial
// logarithm and cosine, no libm (hq_dac_gauss.h).
double hq_gauss_unit(float u1, float u2);

// The next n values of the generator's sequence in LSB (times lsb and gain
// they are the dither): exactly tpdf_dither_pcg / gauss_dither_pcg with lsb
// 1, drawn in the same order.
void hq_dither_units(Pcg32* rng, HqDitherKind kind, int n, double* out);

// Kernels of the dither and the idle-tone detector: the scalar reference and
// an AVX2 version (picked after a CPU check), equal to the bit.
// gauss_units: out[i] = hq_gauss_unit(u1[i], u2[i]).
// lag_products: out[lag - lag0] = sum of b[k + lag] * b[k] over the 256-value
// ring, for lag0 <= lag <= lag1, in eight partial sums (k mod 8, k rising)
// added as ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)), then the
// leftover terms summed from 0 in order.
// lag_screen (NULL in the scalar reference): an estimate of the same sums
// for lag1 - lag0 >= 7; returns a bound on how far any estimate lies from
// its lag's true sum. The analysis computes exactly only the lags the
// estimates leave in the race.
// lag_list: out[i] = the lag product of lags[i] (each 0..255), as
// lag_products gives it; several lags at once.
// ring_sum: b[0] + b[1] + ... + b[255] added in that order in float, from
// 0. The vector kernel adds in any order when every partial sum is
// provably exact (all values multiples of their smallest power of two and
// the sum of magnitudes below 2^24 of it), else in that order.
struct HqDitherKernel {
  const char* name;
  void (*gauss_units)(const float* u1, const float* u2, int n, double* out);
  void (*lag_products)(const float* b, int lag0, int lag1, float* out);
  float (*lag_screen)(const float* b, int lag0, int lag1, float* out);
  void (*lag_list)(const float* b, const int* lags, int n, float* out);
  float (*ring_sum)(const float* b);
  // lag_screen that also gives the sum of b[k] * b[k] in float, k rising
  // from 0 (NULL where lag_screen is).
  float (*lag_screen_energy)(const float* b, int lag0, int lag1, float* out, float* energy);
  // The generator's next 2m draws as m pairs: u1[i], u2[i] are draws 2i and
  // 2i + 1 (pcg32_nextf's values in its order); the state advances by 2m.
  void (*draw_pairs)(Pcg32* rng, int m, float* u1, float* u2);
};
const HqDitherKernel* hq_dither_kernel_scalar();
const HqDitherKernel* hq_dither_kernel_avx2();  // NULL without AVX2
const HqDitherKernel* hq_dither_kernel_best();
const HqDitherKernel* hq_dither_kernel_avx2_table();
double ema_coeff_from_ms(float time_ms, int sample_rate);
void dither_level_detect(DitherLevelState* st, float x, float attack_ms, float release_ms, int fs);
float compute_dither_gain(double level, const AdaptiveDitherConfig* cfg);
float check_deadlock(DitherLevelState* st, float gain, int fs);
void transient_detect(HqDac* dac, int ch, float x, int fs);
double update_transient_blend(double current_blend, int hold_active, int fs);
void update_masking(HqDac* dac, int ch, int sample_rate);
void detect_modulation(HqDac* dac, int ch, float error_sample, int fs);
void arbitrate_ns_modes(HqDac* dac);
// The same two on an explicit idle-tone state (the workers' copies).
// The analysis idle_tone_feed runs on every 64th sample fed; ring_sum (may
// be NULL) is the ring's sum in time order as the analysis adds it, when
// the caller kept it.
void idle_tone_analyse(HqDacIdleTone* st, int fs, const float* ring_sum);
inline void idle_tone_feed(HqDacIdleTone* st, float error_sample, int fs) {
  st->mod_autocorr_buf[st->mod_autocorr_idx] = error_sample;
  st->mod_autocorr_idx = (st->mod_autocorr_idx + 1) & (kHqAutocorrLen - 1);
  if (++st->mod_autocorr_update_cnt <= 63) return;
  st->mod_autocorr_update_cnt = 0;
  idle_tone_analyse(st, fs, nullptr);
}

// The sums an analysis starts with, kept while the values are fed: one lane
// per window still filling (an analysis reads the last 256 values; a new
// window starts after each analysis, so four are open at a time). Each
// value fed is added to every lane, so the lane of the window an analysis
// reads holds the ring's sum in time order from 0, the analysis's own sum,
// without a pass over the ring. A lane is used only once it has seen its
// whole window: analyses 64 values apart, nothing resetting the count.
struct HqIdleSums {
  float lane[4];
  int whole[4];  // the lane started at its window's first value
  int next;      // the lane of the next analysis
};
inline void idle_sums_begin(HqIdleSums* r) {
  for (int j = 0; j < 4; j++) r->lane[j] = 0.0f, r->whole[j] = 0;
  r->next = 0;
}
// idle_tone_feed with the sums kept.
inline void idle_tone_feed_summed(HqDacIdleTone* st, HqIdleSums* r, float error_sample, int fs) {
  st->mod_autocorr_buf[st->mod_autocorr_idx] = error_sample;
  st->mod_autocorr_idx = (st->mod_autocorr_idx + 1) & (kHqAutocorrLen - 1);
  for (int j = 0; j < 4; j++) r->lane[j] += error_sample;
  if (++st->mod_autocorr_update_cnt <= 63) return;
  st->mod_autocorr_update_cnt = 0;
  const int j = r->next;
  r->next = (j + 1) & 3;
  const float sum = r->lane[j];
  const bool whole = r->whole[j];
  r->lane[j] = 0.0f;
  r->whole[j] = 1;
  idle_tone_analyse(st, fs, whole ? &sum : nullptr);
}
void idle_tone_arbitrate(HqDacIdleTone* st, const double* blend, int channels);
// The analysis's result on a centred ring b of energy e: the first lag of
// 3..127 with the largest correlation above 0 (lag 0, value 0 when none),
// and the correlation at half that lag (lags of 6 and more). The same with
// every kernel.
struct HqIdlePeak {
  int lag;
  float val;
  float half;
};
HqIdlePeak idle_tone_peak(const float* b, float e, const HqDitherKernel* kern);
// One value of the idle-tone noise generator, in [-0.01, +0.01) LSB.
float idle_tone_noise(HqDacIdleTone* st, double lsb);
// Autocorrelation of the ring at one lag, as the analysis computes it
// (0 for an all-silent ring).
float idle_tone_autocorr(const HqDacIdleTone* st, int lag);

void hq_detector_coeffs(const HqDac* dac, int fs, HqDetectorCoeffs* k);

// One channel's requantizer state, copied out of the engine for a block and
// back after it: each channel then works in memory of its own, which keeps
// the two workers of a stereo block off each other's cache lines.
// The designed filter's history runs in a sliding window while a block is
// requantized: the newest entry is written one place further down, so no
// sample shifts the history; the window's first `win_n` entries (the order
// in use) stand for e[0..win_n), the entries of e[] beyond stay as they were.
inline constexpr int kHqNsWindowRoom = 512;  // pushes between two slides
inline constexpr int kHqNsWindow = kHqNsWindowRoom + kHqNsHistory;
struct HqDacChannel {
  double e[kHqNsHistory];  // the history itself while win_n is 0
  int win_n;               // 0: no window open
  int win_pos;             // window entry of e[0]
  double win[kHqNsWindow];
  double et[kHqTransientHistory];
  double lip[kHqLipshitzTaps];
  double wan[kHqWannamakerTaps];
  double dc_x1_normal, dc_y1_normal, dc_x1_transient, dc_y1_transient;
  float notch_x1, notch_x2, notch_y1, notch_y2;
  MaskingState mask;
  DitherLevelState level;
  double transient_peak, transient_rms;
  float transient_hf_energy;
  int transient_hold_cnt;
  double transient_blend;
  float transient_hpf_x1, transient_hpf_y1;
  double blend_memo, wc_memo, wt_memo;  // blend weights of the last blend seen
};
void hq_channel_load(const HqDac* dac, int ch, HqDacChannel* st);
// Opens the window on e[0..n) (closing one of another size first), and
// folds an open window back into e[].
void hq_history_reopen(HqDacChannel* st, int n);
inline void hq_history_open(HqDacChannel* st, int n) {
  if (st->win_n != n) hq_history_reopen(st, n);
}
void hq_history_close(HqDacChannel* st);
void hq_channel_store(HqDac* dac, int ch, const HqDacChannel* st);

// The per-sample detector steps, inline so that the requantizer's loop
// keeps their state in registers (the plain-argument forms above wrap them).
// std::fmax without the library call: the larger value, the other one
// when one is NaN.
template <class T>
inline T hq_max_num(T a, T b) {
  return a >= b || b != b ? a : b;
}

inline void dither_level_detect_k(DitherLevelState* st, float x, const HqDetectorCoeffs* k) {
  const double a = __builtin_fabs((double)x);
  const double c = a > st->peak_hold ? k->level_attack : k->level_release;
  st->peak_hold = c * st->peak_hold + (1.0 - c) * a;
  st->rms_energy = 0.9999 * st->rms_energy + 0.0001 * a * a;
  const double r = k->level_smooth;
  // The root is only taken when it may exceed the peak (well below the
  // peak's square it cannot, rounding included).
  const double pk = st->peak_hold;
  const double lvl = st->rms_energy < pk * pk * (1.0 - 1e-12) ? pk : hq_max_num(pk, __builtin_sqrt(st->rms_energy));
  st->smoothed_level = r * st->smoothed_level + (1.0 - r) * lvl;
}

inline float limit_gain_change(float prev, float target) {
  float step = target - prev;
  if (step > 0.001f) step = 0.001f;
  if (step < -0.001f) step = -0.001f;
  return prev + step;
}

inline float check_deadlock_k(DitherLevelState* st, float gain, int limit) {
  if (gain < 0.01f) {
    st->low_gain_counter++;
    if (st->low_gain_counter > limit) gain = 0.05f;
  } else {
    st->low_gain_counter = 0;
  }
  return gain;
}

inline void transient_detect_k(HqDacChannel* st, float x, const HqDetectorCoeffs* k) {
  const double ax = __builtin_fabs((double)x);
  st->transient_peak = hq_max_num(k->transient_release * st->transient_peak, ax);
  st->transient_rms = k->transient_hold * st->transient_rms + (1.0 - k->transient_hold) * x * x;
  const float y = 0.977f * (x + st->transient_hpf_y1 - st->transient_hpf_x1);
  st->transient_hpf_x1 = x;
  st->transient_hpf_y1 = y;
  st->transient_hf_energy = hq_max_num(0.99f * st->transient_hf_energy, __builtin_fabsf(y));
  const double peak = st->transient_peak;
  if (st->transient_hf_energy / (peak + 1e-30) > 0.15 &&
      peak / __builtin_sqrt(st->transient_rms + 1e-30) > 3.0 * k->transient_threshold)
    st->transient_hold_cnt = k->transient_hold_samples;
  if (st->transient_hold_cnt > 0) st->transient_hold_cnt--;
}

// A masking event's start (the envelope drops by the transient's depth).
void hq_masking_event(HqDacChannel* st, int decay_samples);
inline void update_masking_k(HqDacChannel* st, int decay_samples) {
  MaskingState* m = &st->mask;
  if (st->transient_hold_cnt >= 1 && m->envelope >= 0.99) hq_masking_event(st, decay_samples);
  const int n = m->decay_cnt;
  if (n < 1) {
    m->envelope = 1.0;
    return;
  }
  m->decay_cnt = n - 1;
  m->envelope += (4.0 / n) * (1.0 - m->envelope);
  if (m->envelope > 0.999) m->envelope = 1.0;
  if (m->envelope < m->cfg_min_gain) m->envelope = m->cfg_min_gain;
}

// ---- requantizer (hq_dac_requant.cpp) ----

struct NSWorkerCtx {
  float* ns_data;
  int frames;
  int channel;
  int ch;
  double lsb;
  int ns_order, sample_rate, ns_rate, dither_type;
  HqDac* dac;
  Pcg32* pcg;
  int transient_ns_order;
  const float* transient_coeff;
  HqDacIdleTone* idle;  // the idle-tone state this worker feeds
  const HqNsPlan* plan;  // the block's plan, or NULL: made by the worker
};

// One channel's run of samples through the per-sample steps (the two-worker
// requantizer's loop); the AVX2 build of it gives the baseline's bits.
using HqChannelRun = void (*)(const HqNsPlan* p, HqDacChannel* st, HqDacIdleTone* idle, HqIdleSums* sums,
                              float* run, const double* units, int n);
// Test hook: while non-zero the requantizer runs its baseline loop.
extern std::atomic<int> g_hq_requant_baseline;

const float* get_ns_coeffs_for_rate(HqDac* dac, int ns_rate, int* out_order);
const float* get_ns_transient_coeffs(HqDac* dac, int* out_order, int* out_transient_order);
void ns_run_block(HqDac* dac, float* data, int frames, int ch, int ns_rate);
void ns_process_channel(NSWorkerCtx* ctx);
unsigned parallel_ns_worker(void* arg);
float noise_shape_ext(HqDac* dac, int ch, float x, int order, const float* coeff, int t_order,
                      const float* t_coeff, double blend, int dither_mode, float dither_gain,
                      Pcg32* rng);
float ns_filter_lipshitz(HqDac* dac, int ch, float x, double lsb, float dither_gain, Pcg32* rng);
float ns_filter_wannamaker(HqDac* dac, int ch, float x, double lsb, float dither_gain, Pcg32* rng);
// Rounds half away from zero onto the integer grid (the constant is the
// largest double below 0.5, so 0.49999999999999994 still rounds to 0).
inline double hq_round_half_away(double v) {
  return __builtin_trunc(v + __builtin_copysign(0.49999999999999994, v));
}

// ---- engine (hq_dac_upsample.cpp) ----
// Rate, DC-blocker coefficient and (band-pass on) the biquads for rate > 0.
void hq_set_rate(HqDac* dac, int rate);
int ensure_poly_resampler(HqDac* dac, int ratio, int src_rate);
int ensure_poly_downsampler(HqDac* dac, int ratio, int rate);
// out_frames = in_frames / 2; out may equal in.
int downsample_2x(const float* in, int in_frames, int channels, float* out);
// Upsamples at most max_out frames of the block into out with poly_up, as
// many as the resampler returns (VX 8x and the DSD path take any count).
// The up FIFO is bypassed, so its stage restarts at its next block.
int hq_upsample(HqDac* dac, const float* pcm, int frames, float* out, int max_out);
// Upsamples the block through poly_up (built for ratio r) and the up FIFO
// into the start of os_buffer: exactly frames * r frames, silence only while
// the FIFO's priming drains. The caller checked os_buffer for
// 2 * channels * (frames * r + 2048) floats. Returns frames * r.
int hq_upsample_exact(HqDac* dac, const float* pcm, int frames, int r);
// Brings n = frames * r high-rate frames at the start of os_buffer back into
// the caller's block (the down-sampler through the down FIFO, or pairwise
// averages); zero-fills what is missing. Returns the frames obtained.
int hq_downsample_into(HqDac* dac, float* os, int n, int r, float* pcm, int frames);
// Resets poly_up and lets the up FIFO prime again at its next block.
void hq_restart_upsampler(HqDac* dac);
// r = 3 needs the down-sampler; the other ratios have a fallback.
int hq_can_return(HqDac* dac, int r);

// ---- exciter (hq_dac_exciter.cpp) ----
struct ParallelWorkerCtx {
  float* data;
  int frames;
  int start, end;
  int ch;
  float drive, asym, mix;
  const float* ref;  // band-passed copy to saturate, or NULL for in place
};
void Exciter_DAC(HqDac* dac, float* pcm, int frames);
unsigned parallel_tanh_worker(ParallelWorkerCtx* ctx);
void init_hpf_coeff(float f, float q, float fs, float* b0, float* b1, float* b2, float* a1, float* a2);
void init_lpf_coeff(float f, float q, float fs, float* b0, float* b1, float* b2, float* a1, float* a2);
// Designs both biquads for a rate from the live corner set.
void hq_exciter_design_bpf(HqDac* dac, int rate);
void reset_bpf_delay_lines(HqDac* dac);
void apply_pending_exciter_bpf_config(HqDac* dac);
float asymmetric_tanh(float x, float drive, float asym);

struct HqExciterPreset {
  float drive, mix, asym;
};
extern const HqExciterPreset g_hq_presets[4];

// ---- DSD mode (hq_dac_dsd.cpp) ----
int sdm_worker_start(HqDac* dac);
void sdm_worker_stop(HqDac* dac);
// Hands one block to the worker and publishes a finished result.
void hq_sdm_handoff(HqDac* dac, const float* pcm, int frames);
int hq_sdm_poly_ratio(int sample_rate, int gear);
