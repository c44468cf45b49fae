/*
 * Raises float PCM to the DSD bit clock and feeds it to a sigma-delta modulator. Each channel
 * passes through one to six half-band x2 stages and a final x4 FIR, each stage writing straight
 * into the next one's history. Process works in chunks of at most kP2dChunkBits values per
 * channel; in stereo, two workers may each filter a channel while the calling thread modulates
 * both. Upsample and Modulate run the two halves separately on the same state, so mixing them with
 * Process disturbs the stream. No lock guards that state, so calls on one object must not overlap.
 */
#include "dsd/pcm_to_dsd.h"

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsd/dsd_dot.h"
#include "dsd/pcm_to_dsd_internal.h"
#include "dsp/hq_sdm.h"

namespace {

constexpr float kPiF = 3.14159265358979323846f;
constexpr double kPi = 3.14159265358979323846;
// Indexed by stage: the longest filter runs at the lowest rate, where a sample costs least, and
// later stages get by with fewer taps because the signal fills an ever smaller part of their band.
constexpr int kHbTapList[8] = {255, 127, 63, 63, 31, 31, 15, 15};
// Both seeds must be non-zero, because xorshift never leaves the zero state. They differ so that
// left and right get different noise.
constexpr uint32_t kDitherSeedL = 0x12345678u;
constexpr uint32_t kDitherSeedR = 0x9ABCDEF0u;

float* alloc_floats(size_t n, bool zero) {
  void* m = zero ? std::calloc(n, sizeof(float)) : std::malloc(n * sizeof(float));
  return static_cast<float*>(m);
}

// Modified Bessel I0 as a power series of `terms` + 1 terms, single precision.
float bessel_i0_f(float z, int terms) {
  // t holds (z/2)^k / k!, and the series adds its square, so no factorial is ever formed on its
  // own.
  float sum = 1.0f, t = 1.0f;
  const float half = z * 0.5f;
  for (int k = 1; k <= terms; k++) {
    t *= half / (float)k;
    sum += t * t;
  }
  return sum;
}

// ---------------------------------------------------------------------------
// Half-band x2 stage.

void hb_generate_coeffs(HalfBandStage* st, int taps) {
  if (taps > 255) taps = 255;  // coeff[] holds the 64 odd taps of a 255-tap filter at most
  // At least 3 taps keep half at 1 or more, which the division by half in proto needs; the odd
  // count gives the filter a centre tap.
  if (taps < 3) taps = 3;
  if ((taps & 1) == 0) taps += 1;
  if (taps > 255) taps = 255;
  st->taps = taps;
  const int half = (taps - 1) / 2;
  // Number of odd distances up to half: 255 taps give half = 127 and w = 64 (1, 3, ..., 127), 15
  // taps give half = 7 and w = 4.
  const int w = ((half - 1) >> 1) + 1;
  const float i0b = bessel_i0_f(8.0f, 20);
  // Kaiser window (beta 8) times a sinc with its cutoff at a quarter of the output rate. At even
  // distances other than 0 the sinc is zero, so only the centre and the odd distances are stored.
  auto proto = [&](int n) -> float {
    const float r = (float)n / (float)half;
    const float win = bessel_i0_f(8.0f * std::sqrt(std::fmax(0.0f, 1.0f - r * r)), 20) / i0b;
    float s;
    if (std::fabs((float)n) < 1e-6f)
      s = 0.5f;
    else
      s = std::sin((float)n * (kPiF / 2.0f)) / (kPiF * (float)n);
    return win * s;
  };
  const float c = proto(0);
  float sum = 0.0f;
  for (int j = 0; j < w; j++) {
    st->coeff[j] = proto(2 * j + 1);
    sum += st->coeff[j];
  }
  st->half_count = w;
  // Each stored tap stands for two mirrored ones, hence the factor 2. Scaling the total to 2
  // rather than 1 makes up for the level lost when one input becomes two outputs; the centre tap
  // ends up close to 1.
  const float gain = c + 2.0f * sum;
  if (gain > 0.0f) {
    const float scale = 2.0f / gain;
    st->h0 = c * scale;
    for (int j = 0; j < w; j++) st->coeff[j] *= scale;
  } else {
    st->h0 = c;
  }
}

// A false return may leave one of the two buffers allocated; p2d_free releases it. The record is
// cleared first so that both pointers are valid to free.
bool hb_init(HalfBandStage* st, int taps) {
  std::memset(st, 0, sizeof *st);
  hb_generate_coeffs(st, taps);
  st->delay_cap = st->taps + kP2dHistoryRun;
  // Delay of the centre in input samples: 63 for 255 taps, whose centre lies 127 output samples
  // in, that is 2 * 63 + 1.
  st->group_delay = (st->taps - 1) / 4;
  for (int c = 0; c < 2; c++) {
    st->delay[c] = alloc_floats((size_t)st->delay_cap + 1, true);
    // pos is where the next input goes. Starting at taps - 1 puts a full history of zeros before
    // the first sample, so filters never read ahead of the buffer.
    st->pos[c] = st->taps - 1;
  }
  return st->delay[0] && st->delay[1];
}

// Makes room for n new values after the history: when the run is used up,
// the newest `keep` values move to the front. Returns where the n values go.
inline float* history_room(float* h, int* pos, int keep, int cap, int n) {
  // Needs *pos >= keep and n <= cap - keep; a larger n would overrun the buffer even after the
  // move. The spare run behind the history makes the move rare instead of once per call.
  if (*pos + n > cap) {
    std::memmove(h, h + *pos - keep, sizeof(float) * (size_t)keep);
    *pos = keep;
  }
  return h + *pos;
}

// The n values just written at h[*pos] through one stage: 2n outputs into
// `out` (the fold of the odd-distance taps, then the centre tap, for each
// input), and the position moves past them.
void hb_run(const HalfBandStage* st, const DsdDotKernel* dot, float* h, int* pos, int n, float* tmp, float* out) {
  // m is the sample group_delay before the first new one, so the later samples a symmetric filter
  // needs are already there. The fold pairs m with m - 1, giving the point halfway between them,
  // and the centre tap then gives m itself.
  const float* m = h + *pos - st->group_delay;
  dot->fold(st->coeff, st->half_count, m, m - 1, nullptr, 0.0f, tmp, n);
  DsdDot_InterleaveCentre(tmp, m, st->h0, out, n);
  *pos += n;
}

// ---------------------------------------------------------------------------
// Ext3 x4 stage.

void ext3_fft_cplx(double* re, double* im, int n, int sign) {
  // j tracks i with its bits reversed: for n = 8, i = 1 gives 4 and i = 3 gives 6. The test i < j
  // swaps each pair once; without it the second visit would undo the swap.
  for (int i = 1, j = 0; i < n; i++) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      double t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
  }
  for (int len = 2; len <= n; len <<= 1) {
    const double ang = sign * 2.0 * kPi / len;
    const double wr = std::cos(ang), wi = std::sin(ang);
    for (int i = 0; i < n; i += len) {
      double cr = 1.0, ci = 0.0;
      for (int k = 0; k < len / 2; k++) {
        const int a = i + k, b = i + k + len / 2;
        const double tr = cr * re[b] - ci * im[b];
        const double ti = cr * im[b] + ci * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        const double nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
  if (sign > 0) {
    for (int i = 0; i < n; i++) {
      re[i] /= n;
      im[i] /= n;
    }
  }
}

// Homomorphic minimum-phase version of a linear-phase prototype.
int ext3_min_phase(const float* proto, int taps, float* out) {
  // Padding far beyond the filter length keeps the cepstrum, which is longer than the filter, from
  // wrapping onto itself noticeably.
  constexpr int N = 8192;
  double* re = static_cast<double*>(std::calloc(N, sizeof(double)));
  double* im = static_cast<double*>(std::calloc(N, sizeof(double)));
  double* mag = static_cast<double*>(std::calloc(N / 2 + 1, sizeof(double)));
  int ok = 0;
  if (re && im && mag) {
    for (int n = 0; n < taps && n < N; n++) re[n] = proto[n];
    ext3_fft_cplx(re, im, N, -1);
    double peak = 0.0;
    for (int k = 0; k <= N / 2; k++) {
      mag[k] = std::hypot(re[k], im[k]);
      if (mag[k] > peak) peak = mag[k];
    }
    // The stopband may reach zero, whose logarithm is infinite; the floor sits 160 dB below the
    // peak.
    const double floor_v = peak * 1e-8;
    for (int k = 0; k <= N / 2; k++)
      if (mag[k] < floor_v) mag[k] = floor_v;
    for (int k = 0; k < N; k++) {
      // The upper half mirrors the lower (bin N - k equals bin k), which makes the log spectrum
      // even and its inverse transform, the cepstrum, real.
      re[k] = std::log(k <= N / 2 ? mag[k] : mag[N - k]);
      im[k] = 0.0;
    }
    ext3_fft_cplx(re, im, N, +1);
    // Folds the cepstrum onto positive time: entries 1 to N/2 - 1 double, the negative-time half
    // is cleared, and 0 and N/2 stay as they are. Transformed back, the imaginary part is the
    // minimum phase that belongs to this magnitude.
    for (int k = 1; k < N / 2; k++) re[k] *= 2.0;
    for (int k = N / 2 + 1; k < N; k++) re[k] = 0.0;
    for (int k = 0; k < N; k++) im[k] = 0.0;
    ext3_fft_cplx(re, im, N, -1);
    for (int k = 0; k < N; k++) {
      const double m = k <= N / 2 ? mag[k] : mag[N - k];
      const double ph = im[k];
      re[k] = m * std::cos(ph);
      im[k] = m * std::sin(ph);
    }
    ext3_fft_cplx(re, im, N, +1);
    double g = 0.0;
    // Only the first taps values are kept, since minimum phase gathers the energy at the front.
    // They are scaled to sum to 1; if the sum is not positive, out stays unwritten and 0 is
    // returned.
    for (int n = 0; n < taps; n++) g += re[n];
    if (g > 0.0) {
      for (int n = 0; n < taps; n++) out[n] = (float)(re[n] / g);
      ok = 1;
    }
  }
  std::free(re);
  std::free(im);
  std::free(mag);
  return ok;
}

void ext3_generate_coeffs(Ext3Filter* f, int taps, int phase) {
  float raw[kP2dExt3Taps];
  const float i0b = bessel_i0_f(9.0f, 25);
  for (int n = 0; n < taps; n++) {
    const float x = (float)(n - 512);
    const float r = x / 512.0f;
    const float w = bessel_i0_f(9.0f * std::sqrt(std::fmax(0.0f, 1.0f - r * r)), 25) / i0b;
    // At the centre the quotient is 0/0, so its limit is used: 1.4231416 / pi = 0.453.
    const float s = std::fabs(x) < 1e-6f ? 0.453f : std::sin(1.4231416f * x) / (kPiF * x);
    raw[n] = w * s;
  }
  // Phase 0 asks for minimum phase. When that fails, or for another phase value, the symmetric
  // prototype is used, normalised to the same unit sum.
  if (phase == 0 && ext3_min_phase(raw, taps, f->coeff)) return;
  float g = 0.0f;
  for (int n = 0; n < taps; n++) g += raw[n];
  for (int n = 0; n < taps; n++) f->coeff[n] = g > 0.0f ? raw[n] / g : raw[n];
}

bool ext3_init(Ext3Filter* f, int taps, int intermediate_rate, int target_rate, int phase) {
  std::memset(f, 0, sizeof *f);
  f->taps = taps;
  f->upsample_factor = target_rate / intermediate_rate;
  ext3_generate_coeffs(f, taps, phase);
  // The four phases share a unit sum, about 1/4 each, so multiplying by the factor of 4 brings
  // every phase back to about unity gain.
  for (int n = 0; n < taps; n++) f->coeff[n] *= (float)f->upsample_factor;
  int last = 0;
  for (int n = taps - 1; n >= 0; n--)
    if (f->coeff[n] != 0.0f) {
      last = n;
      break;
    }
  int* lens[4] = {&f->p0_len, &f->p1_len, &f->p2_len, &f->p3_len};
  float* tabs[4] = {f->coeff_rev_p0, f->coeff_rev_p1, f->coeff_rev_p2, f->coeff_rev_p3};
  for (int i = 0; i < 4; i++) {
    // Phase i takes taps i, i + 4, i + 8 and so on up to the last non-zero one. With last = 9,
    // phases 0 and 1 get 3 taps and phases 2 and 3 get 2. The tables run backwards (8, 4, 0 for
    // phase 0) to match history stored oldest first.
    const int len = last >= i ? (last - i) / 4 + 1 : 0;
    *lens[i] = len;
    for (int j = 0; j < len; j++) tabs[i][j] = f->coeff[4 * (len - 1 - j) + i];
  }
  for (int j = 0; j < taps; j++) f->coeff_rev[j] = f->coeff[taps - 1 - j];
  for (int i = 0; i < 4; i++) {
    // Shorter phases are padded with zeros at the front, not the end, so the last tap of each
    // phase meets the newest sample. The four phases are interleaved so one kernel call can
    // compute them over the same window.
    const int lead = kP2dExt3PhaseTaps - *lens[i];
    for (int j = 0; j < kP2dExt3PhaseTaps; j++) f->c4[4 * j + i] = j < lead ? 0.0f : tabs[i][j - lead];
  }
  f->delay_cap = taps + kP2dHistoryRun;
  for (int c = 0; c < 2; c++) {
    f->delay[c] = alloc_floats((size_t)f->delay_cap + 1, true);
    f->pos[c] = taps - 1;
  }
  return f->delay[0] && f->delay[1];
}

// The n values just written at h[*pos] through the four phases: 4n outputs
// in time order.
void ext3_run(const Ext3Filter* f, const DsdDotKernel* dot, float* h, int* pos, int n, float* out) {
  // The window for the first new value starts kP2dExt3PhaseTaps - 1 samples earlier and ends on
  // that value; the kernel slides it n times.
  dot->fir4(f->c4, kP2dExt3PhaseTaps, h + *pos - (kP2dExt3PhaseTaps - 1), out, n);
  *pos += n;
}

// ---------------------------------------------------------------------------
// Dither.

inline uint32_t p2d_xorshift32(uint32_t* s) {
  uint32_t x = *s;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *s = x;
  return x;
}

// The top 24 bits fit a float exactly, so the result lies in [0, 1): the largest is 16777215 /
// 16777216.
inline float p2d_rand_unit(uint32_t* s) {
  return (float)(p2d_xorshift32(s) >> 8) * (1.0f / 16777216.0f);
}

// ---------------------------------------------------------------------------
// One pass of one channel: `frames` input samples at stride `in_stride`
// through the half-band cascade and Ext3 into frames * dsd_mult values at
// the bit clock in `out`. Each stage writes straight into the next stage's
// history. frames <= chunk_frames.
void p2d_filter_pass(PcmToDsd* p, int c, const float* in, int in_stride, int frames, float* out) {
  const DsdDotKernel* dot = p->dot;
  Ext3Filter* f = &p->ext3;
  // Each channel touches only its own [c] entries: the two workers share
  // the stage records, never a field.
  auto room = [&](int s, int n) -> float* {
    // Index num_hb_stages means the x4 filter, so the last half-band stage writes into its history
    // without a special case.
    if (s == p->num_hb_stages) return history_room(f->delay[c], &f->pos[c], f->taps - 1, f->delay_cap, n);
    HalfBandStage* st = &p->hb[s];
    return history_room(st->delay[c], &st->pos[c], st->taps - 1, st->delay_cap, n);
  };
  float* dst = room(0, frames);
  for (int t = 0; t < frames; t++) dst[t] = in[(size_t)t * in_stride];
  int n = frames;
  for (int s = 0; s < p->num_hb_stages; s++) {
    HalfBandStage* st = &p->hb[s];
    // Room is made in the next history before the stage writes there, but that position advances
    // only when the next stage consumes the values. At a multiplier of 64, n grows to 16 * frames
    // over four stages and the final filter makes 64 * frames.
    float* next = room(s + 1, 2 * n);
    hb_run(st, dot, st->delay[c], &st->pos[c], n, p->fold_tmp[c], next);
    n *= 2;
  }
  ext3_run(f, dot, f->delay[c], &f->pos[c], n, out);
}

// The chain without the modulator over a whole call, into `out` (bit-clock
// values of channel c at stride out_stride).
void p2d_filter_channel(PcmToDsd* p, int c, const float* in, int in_stride, int frames, float* out,
                        int out_stride) {
  for (int done = 0; done < frames;) {
    const int n = frames - done < p->chunk_frames ? frames - done : p->chunk_frames;
    const int bits = n * p->dsd_mult;
    // Contiguous output is written in place; interleaved output goes through ext_out and is then
    // spread out, because the kernels write consecutive values.
    float* dst = out_stride == 1 ? out + (size_t)done * p->dsd_mult : p->ext_out[c];
    p2d_filter_pass(p, c, in + (size_t)done * in_stride, in_stride, n, dst);
    if (out_stride != 1) {
      float* o = out + (size_t)done * p->dsd_mult * out_stride;
      for (int k = 0; k < bits; k++) o[(size_t)k * out_stride] = dst[k];
    }
    done += n;
  }
}

// The stereo modulator over `bits` frames of the two channel streams, one
// modulator call per pass (the guard points count from each call's start).
void p2d_modulate_lr(PcmToDsd* p, const float* l, const float* r, int bits, float* dsd_out) {
  for (int done = 0; done < bits;) {
    const int n = bits - done < kP2dChunkBits ? bits - done : kP2dChunkBits;
    Sdm_ProcessStereo(p->sdm, l + done, r + done, dsd_out + (size_t)done * 2, n);
    done += n;
  }
}

// ---------------------------------------------------------------------------
// Two-worker mode.

void p2d_channel_worker(P2dWorkerArg* arg) {
  PcmToDsd* p = arg->p;
  const int ch = arg->ch;
  for (;;) {
    p->thr_ev_wake[ch]->acquire();
    if (p->thr_quit.load(std::memory_order_acquire)) return;
    float* slots = ch == 1 ? p->dsdR : p->dsdL;
    const int frames = p->job_frames;
    for (int done = 0, k = 0; done < frames; k++) {
      const int n = frames - done < p->chunk_frames ? frames - done : p->chunk_frames;
      // Two slots are used in turn, and Process reads them in the same order with the same chunk
      // sizes. For three chunks the order is 0, 1, 0, the third waiting until the modulator has
      // finished with slot 0. Process returns with both slots free, so every job can start at slot
      // 0 again.
      p->thr_free[ch]->acquire();
      p2d_filter_pass(p, ch, p->job_src + (size_t)done * 2 + ch, 2, n, slots + (size_t)(k & 1) * kP2dChunkBits);
      p->thr_filled[ch]->release();
      done += n;
    }
  }
}

// CPU of the wantIdx-th processor the process may run on (counting from 0),
// or -1 when there is none: channel 0 goes to the second, channel 1 to the
// third, away from the first where the system's own work tends to land.
int p2d_core_affinity(int want_idx) {
  // With processors 2, 3 and 5 allowed, index 1 gives 3 and index 3 gives -1, in which case the
  // worker is left unpinned.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  int seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (seen == want_idx) return cpu;
    seen++;
  }
  return -1;
}

// Also handles a half-started or never started pair. It must not run during Process: the quit flag
// is read only after a wake, so a worker waiting for a free slot would never see it and the join
// would hang.
void p2d_stop_workers(PcmToDsd* p) {
  p->thr_quit.store(1, std::memory_order_release);
  for (int ch = 0; ch < 2; ch++)
    if (p->thr_ev_wake[ch]) p->thr_ev_wake[ch]->release();
  // Joined without a time limit: a worker still inside a block would touch
  // the buffers freed right after this.
  for (int ch = 0; ch < 2; ch++)
    if (p->thr_handle[ch].joinable()) p->thr_handle[ch].join();
  for (int ch = 0; ch < 2; ch++) {
    delete p->thr_ev_wake[ch];
    delete p->thr_filled[ch];
    delete p->thr_free[ch];
    p->thr_ev_wake[ch] = nullptr;
    p->thr_filled[ch] = p->thr_free[ch] = nullptr;
  }
  std::free(p->dsdL);
  std::free(p->dsdR);
  p->dsdL = p->dsdR = nullptr;
  p->thr_active = 0;
}

// Failure is not an error: everything is released, thr_active stays 0 and Process filters on the
// calling thread.
void p2d_start_workers(PcmToDsd* p) {
  p->dsdL = alloc_floats(2 * (size_t)kP2dChunkBits, false);
  p->dsdR = alloc_floats(2 * (size_t)kP2dChunkBits, false);
  bool ok = p->dsdL && p->dsdR;
  for (int ch = 0; ch < 2; ch++) {
    p->thr_ev_wake[ch] = new (std::nothrow) std::binary_semaphore(0);
    p->thr_filled[ch] = new (std::nothrow) std::counting_semaphore<>(0);
    // Both slots begin free and none filled, which lets a worker run at most two chunks ahead of
    // the modulator.
    p->thr_free[ch] = new (std::nothrow) std::counting_semaphore<>(2);
    ok = ok && p->thr_ev_wake[ch] && p->thr_filled[ch] && p->thr_free[ch];
  }
  const int cpu[2] = {p2d_core_affinity(1), p2d_core_affinity(2)};
  for (int ch = 0; ok && ch < 2; ch++) {
    p->thr_arg[ch] = {p, ch};
    try {
      p->thr_handle[ch] = std::thread(p2d_channel_worker, &p->thr_arg[ch]);
    } catch (...) {
      ok = false;
      break;
    }
    if (cpu[ch] >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu[ch], &set);
      pthread_setaffinity_np(p->thr_handle[ch].native_handle(), sizeof set, &set);
    }
  }
  if (ok) {
    p->thr_active = 1;
  } else {
    p2d_stop_workers(p);
    // The stop left the flag set. No worker exists any more, so clearing it needs no ordering.
    p->thr_quit.store(0, std::memory_order_relaxed);
  }
}

// Also used by Create on a partly built object, so pointers not yet set must be null. The workers
// are joined first because they use the buffers freed below.
void p2d_free(PcmToDsd* p) {
  p2d_stop_workers(p);
  for (int c = 0; c < 2; c++) {
    for (int s = 0; s < 8; s++) std::free(p->hb[s].delay[c]);
    std::free(p->ext3.delay[c]);
  }
  Sdm_Destroy(p->sdm);
  for (int c = 0; c < 2; c++) {
    std::free(p->fold_tmp[c]);
    std::free(p->ext_out[c]);
  }
  std::free(p->tmp_buf);
  delete p;
}

bool valid_mult(int m) { return m == 8 || m == 16 || m == 32 || m == 64 || m == 128 || m == 256; }

}  // namespace

// The final filter supplies a factor of 4, so a multiplier of 8 needs 1 stage, 64 needs 4 and 256
// needs 6.
int dsd_mult_to_hb_stages(int dsd_mult) {
  int log2 = 0;
  while ((1 << (log2 + 1)) <= dsd_mult) log2++;
  return log2 - 2;
}

PcmToDsd* PcmToDsd_Create(const PcmToDsdConfig* cfg) {
  if (!cfg || (cfg->channels != 1 && cfg->channels != 2) || !valid_mult(cfg->dsd_rate) ||
      cfg->src_rate < 8000 || cfg->src_rate > 384000)
    return nullptr;
  PcmToDsd* p = new (std::nothrow) PcmToDsd();
  if (!p) return nullptr;
  p->cfg = *cfg;
  p->dsd_mult = cfg->dsd_rate;
  // The limits checked above keep this within int: at most 384000 * 256 = 98304000.
  p->target_bitclock = cfg->src_rate * cfg->dsd_rate;
  p->num_hb_stages = dsd_mult_to_hb_stages(cfg->dsd_rate);
  p->intermediate_rate = cfg->src_rate << p->num_hb_stages;
  p->dot = DsdDot_Best();
  bool ok = true;
  for (int s = 0; s < p->num_hb_stages && ok; s++) ok = hb_init(&p->hb[s], kHbTapList[s]);
  if (ok) ok = ext3_init(&p->ext3, kP2dExt3Taps, p->intermediate_rate, p->target_bitclock, cfg->phase_type);
  if (ok) {
    p->sdm = cfg->mod_type == 2 ? Sdm_CreateCiff9(cfg->channels, cfg->src_rate, cfg->dsd_rate)
                                : Sdm_CreateCiff7(cfg->channels, cfg->src_rate, cfg->dsd_rate);
    ok = p->sdm != nullptr;
    Sdm_SetMultiplier(p->sdm, 1);
  }
  p->tmp_capacity = kP2dTmpCapacity;
  // Sized so that one pass fills at most kP2dChunkBits values per channel, the size of ext_out and
  // of one worker slot.
  p->chunk_frames = kP2dChunkBits / p->dsd_mult;
  if (ok) {
    for (int c = 0; c < cfg->channels; c++) {
      p->fold_tmp[c] = alloc_floats((size_t)kP2dChunkBits / 4 + 1, false);
      p->ext_out[c] = alloc_floats((size_t)kP2dChunkBits + 1, false);
      ok = ok && p->fold_tmp[c] && p->ext_out[c];
    }
    // Holds the dithered copy of the largest block Process accepts, interleaved.
    p->tmp_buf = alloc_floats((size_t)(p->tmp_capacity / p->dsd_mult) * cfg->channels + 1, false);
    ok = ok && p->tmp_buf;
  }
  if (!ok) {
    p->thr_quit.store(1);
    p2d_free(p);
    return nullptr;
  }
  p->dither_scale = 0.0f;
  p->dither_state_l = kDitherSeedL;
  p->dither_state_r = kDitherSeedR;
  // The scale is 2^-16 for every depth up to 16 bits; at 0 Process skips the dither and reads the
  // caller's buffer directly.
  if (cfg->enable_tpdf_dither && cfg->src_bit_depth >= 1 && cfg->src_bit_depth <= 16)
    p->dither_scale = 1.52587890625e-05f;
  if (cfg->num_threads > 1 && cfg->channels == 2 && Sdm_SupportsChannelSplit(p->sdm)) p2d_start_workers(p);
  return p;
}

void PcmToDsd_Destroy(PcmToDsd* p) {
  if (!p) return;
  p2d_free(p);
}

// Restores the filter histories, positions and dither seeds to their values after Create. The
// workers stay alive, so this may only run between Process calls.
void PcmToDsd_Reset(PcmToDsd* p) {
  if (!p) return;
  for (int c = 0; c < 2; c++) {
    for (int s = 0; s < p->num_hb_stages; s++) {
      HalfBandStage* st = &p->hb[s];
      std::memset(st->delay[c], 0, sizeof(float) * (size_t)st->delay_cap);
      st->pos[c] = st->taps - 1;
    }
    std::memset(p->ext3.delay[c], 0, sizeof(float) * (size_t)p->ext3.delay_cap);
    p->ext3.pos[c] = p->ext3.taps - 1;
  }
  Sdm_Reset(p->sdm);
  p->dither_state_l = kDitherSeedL;
  p->dither_state_r = kDitherSeedR;
}

// Returns -1 without touching any state when the block is empty or larger than
// PcmToDsd_MaxBlockFrames. dsd_out needs frames * dsd_mult * channels floats: 100 stereo frames at
// 64 give 6400 DSD frames, or 12800 floats.
int PcmToDsd_Process(PcmToDsd* p, const float* pcm_in, int frames, float* dsd_out, int* dsd_frames) {
  if (!p || !pcm_in || !dsd_out || !dsd_frames || frames <= 0 || frames > p->tmp_capacity / p->dsd_mult)
    return -1;
  const int ch = p->cfg.channels;
  const float* src = pcm_in;
  if (p->dither_scale > 0.0f) {
    float* t = p->tmp_buf;
    for (int f = 0; f < frames; f++)
      for (int c = 0; c < ch; c++) {
        uint32_t* st = c == 0 ? &p->dither_state_l : &p->dither_state_r;
        const float r1 = p2d_rand_unit(st);
        const float r2 = p2d_rand_unit(st);
        // The difference of two uniform values has a triangular distribution around zero, so the
        // noise adds no offset and stays below 2^-16 in size.
        t[(size_t)f * ch + c] = pcm_in[(size_t)f * ch + c] + p->dither_scale * (r1 - r2);
      }
    src = t;
  }
  const int up = frames * p->dsd_mult;
  if (p->thr_active && ch == 2) {
    p->job_src = src;
    p->job_frames = frames;
    p->thr_ev_wake[0]->release();
    p->thr_ev_wake[1]->release();
    for (int done = 0, k = 0; done < frames; k++) {
      const int n = frames - done < p->chunk_frames ? frames - done : p->chunk_frames;
      // The modulator takes both channels together, so the chunk must be ready from both workers.
      p->thr_filled[0]->acquire();
      p->thr_filled[1]->acquire();
      const size_t slot = (size_t)(k & 1) * kP2dChunkBits;
      p2d_modulate_lr(p, p->dsdL + slot, p->dsdR + slot, n * p->dsd_mult,
                      dsd_out + (size_t)done * p->dsd_mult * 2);
      // Released only after the modulator has read the slot; any earlier and the worker could
      // overwrite it.
      p->thr_free[0]->release();
      p->thr_free[1]->release();
      done += n;
    }
  } else if (ch == 2) {
    for (int done = 0; done < frames;) {
      const int n = frames - done < p->chunk_frames ? frames - done : p->chunk_frames;
      const float* in = src + (size_t)done * 2;
      p2d_filter_pass(p, 0, in, 2, n, p->ext_out[0]);
      p2d_filter_pass(p, 1, in + 1, 2, n, p->ext_out[1]);
      p2d_modulate_lr(p, p->ext_out[0], p->ext_out[1], n * p->dsd_mult, dsd_out + (size_t)done * p->dsd_mult * 2);
      done += n;
    }
  } else {
    for (int done = 0; done < frames;) {
      const int n = frames - done < p->chunk_frames ? frames - done : p->chunk_frames;
      p2d_filter_pass(p, 0, src + done, 1, n, p->ext_out[0]);
      Sdm_Process(p->sdm, p->ext_out[0], dsd_out + (size_t)done * p->dsd_mult, n * p->dsd_mult);
      done += n;
    }
  }
  *dsd_frames = up;
  return 0;
}

// Accepts any length by splitting it, adds no dither and runs on the calling thread even when
// workers exist. Bad arguments return 0, not -1 as in Process.
int PcmToDsd_Upsample(PcmToDsd* p, const float* pcm_in, int frames, float* pcm_out) {
  if (!p || !pcm_in || !pcm_out || frames <= 0) return 0;
  const int ch = p->cfg.channels;
  const int limit = p->tmp_capacity / p->dsd_mult;
  for (int done = 0; done < frames;) {
    const int n = frames - done < limit ? frames - done : limit;
    const float* in = pcm_in + (size_t)done * ch;
    float* out = pcm_out + (size_t)done * p->dsd_mult * ch;
    for (int c = 0; c < ch; c++) p2d_filter_channel(p, c, in + c, ch, n, out + c, ch);
    done += n;
  }
  return frames * p->dsd_mult;
}

// Here frames counts samples already at the bit clock, since no filter runs before the modulator.
int PcmToDsd_Modulate(PcmToDsd* p, const float* pcm_in, int frames, float* dsd_out) {
  if (!p || !pcm_in || !dsd_out || frames <= 0) return 0;
  return Sdm_Process(p->sdm, pcm_in, dsd_out, frames);
}

int PcmToDsd_MaxBlockFrames(const PcmToDsd* p) { return p ? p->tmp_capacity / p->dsd_mult : 0; }
int PcmToDsd_GetMultiplier(const PcmToDsd* p) { return p ? p->dsd_mult : 0; }
int PcmToDsd_GetBitclock(const PcmToDsd* p) { return p ? p->target_bitclock : 0; }
const PcmToDsdConfig* PcmToDsd_GetConfig(const PcmToDsd* p) { return p ? &p->cfg : nullptr; }
int PcmToDsd_IsThreaded(const PcmToDsd* p) { return p ? p->thr_active : 0; }
int PcmToDsd_AVX2Available(void) { return 1; }

float PcmToDsd_GetLatencyMs(const PcmToDsd* p) {
  if (!p) return 0.0f;
  float ms = 0.0f;
  for (int s = 0; s < p->num_hb_stages; s++)
    ms += 1000.0f * (float)(p->hb[s].taps / 2) / ((float)p->cfg.src_rate * (float)(1 << s));
  if (p->cfg.phase_type == 1)
    ms += 1000.0f * (float)(kP2dExt3Taps / 2) / (float)p->intermediate_rate;
  else
    ms += 15000.0f / (float)p->intermediate_rate;
  return ms;
}

// Feeds one sample through a stage using the same history and positions as a full pass. With n = 1
// the fold yields a single value, so one float is enough scratch.
void p2d_hb_step(HalfBandStage* st, int ch, float x, float out[2]) {
  float* h = st->delay[ch];
  int* pos = &st->pos[ch];
  *history_room(h, pos, st->taps - 1, st->delay_cap, 1) = x;
  float tmp;
  hb_run(st, DsdDot_Best(), h, pos, 1, &tmp, out);
}

void p2d_ext3_step(Ext3Filter* f, int ch, float x, float out[4]) {
  float* h = f->delay[ch];
  int* pos = &f->pos[ch];
  *history_room(h, pos, f->taps - 1, f->delay_cap, 1) = x;
  ext3_run(f, DsdDot_Best(), h, pos, 1, out);
}
