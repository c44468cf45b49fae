#include "dsd/dsd_rate_converter.h"

#include <emmintrin.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/process_log.h"
#include "dsd/dsd_dot.h"
#include "dsp/hq_sdm.h"
#include "dsd/dsd_window.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kFirTaps = 511;
constexpr int kBlock = 8192;        // samples staged per filter pass
constexpr int kBlkScratch = 9216;   // history + block
constexpr int kOddScratch = 4608;   // odd-position samples of a decimator pass
// Input bits per channel taken through the whole chain at once, so every
// stage works in cache; a multiple of 8 (whole bytes) and of 2^3 (the most
// halvings), so each pass ends on whole output bytes and whole pairs.
constexpr int kPassBits = 4096;
constexpr int kMaxStages = 3;
constexpr int kPassMax = kPassBits << kMaxStages;  // values per channel at any stage of a pass

// Left/right count mismatches, a log throttle only; converters on several
// threads count into it.
std::atomic<int> g_rc_mismatch_count{0};

}  // namespace

struct DsdRateConverter {
  DsdRateConverterConfig cfg;
  int is_passthrough;
  float ratio;
  int num_stages;
  int is_upsample;
  float boxcar_hist[2][8];
  int boxcar_pos[2];
  float boxcar_sum[2];
  float* lpf_coeffs;
  int lpf_taps;
  float* lpf_hist[2];
  int lpf_post;
  double fir_coeffs[kFirTaps];
  float* fir_hist[2][3];
  float* buf_a[2];  // a pass's values per channel, kPassMax each
  float* buf_b[2];
  int max_samples;
  float* fir_blk[2];
  float* fir_odd[2];
  float* fir_even[2];
  float* fir_out[2];  // a filter block's outputs before they are interleaved
  float lpf_coef_rev[1024];
  float fir_coef_rev[kFirTaps];
  float fir_even_rev[256];
  float fir_odd_rev[256];  // the decimator's non-zero side taps: every second entry of fir_coef_rev
  float fir_center_x2;
  int lpf_sym, fir_sym, fir_even_sym;
  float* sdm_out_interleaved;
  SdmState* sdm;
  const DsdDotKernel* dot;
};

namespace {



int is_symmetric(const float* c, int n) {
  for (int j = 0; j < n / 2; j++) {
    const float a = c[j], b = c[n - 1 - j];
    const float m = std::fmax(std::fmax(std::fabs(a), std::fabs(b)), 1e-12f);
    if (std::fabs(a - b) > m * 1e-5f) return 0;
  }
  return 1;
}

int compute_lpf_cutoff_hz(int m) { return m <= 64 ? 40000 : m == 128 ? 80000 : 100000; }

void compute_lowpass_fir(float* taps, int n, double fc, double beta) {
  const double a = (n - 1) / 2.0;
  const double i0b = dsd_bessel_i0(beta);
  for (int i = 0; i < n; i++) {
    const double x = i - a;
    const double r = x / a;
    const double w = dsd_bessel_i0(beta * std::sqrt(std::fmax(0.0, 1.0 - r * r))) / i0b;
    double t;
    if (std::fabs(2 * fc * x) < 1e-10)
      t = 2 * fc * w;
    else
      t = std::sin(2 * kPi * fc * x) / (kPi * x) * w;
    taps[i] = (float)t;
  }
  float dc = 0.0f;
  for (int i = 0; i < n; i++) dc += taps[i];
  if (dc > 0.0f) {
    const float inv = 1.0f / dc;
    for (int i = 0; i < n; i++) taps[i] *= inv;
  }
}

void rc_free(DsdRateConverter* rc) {
  if (!rc) return;
  std::free(rc->lpf_coeffs);
  for (int c = 0; c < 2; c++) {
    std::free(rc->lpf_hist[c]);
    for (int s = 0; s < 3; s++) std::free(rc->fir_hist[c][s]);
    std::free(rc->buf_a[c]);
    std::free(rc->buf_b[c]);
    std::free(rc->fir_blk[c]);
    std::free(rc->fir_odd[c]);
    std::free(rc->fir_even[c]);
    std::free(rc->fir_out[c]);
  }
  std::free(rc->sdm_out_interleaved);
  Sdm_Destroy(rc->sdm);
  delete rc;
}

bool valid_in(int m) { return m == 64 || m == 128 || m == 256 || m == 512; }
bool valid_out(int m) { return m == 64 || m == 128 || m == 256; }

void boxcar_process(DsdRateConverter* rc, int c, float* x, int n) {
  float* hist = rc->boxcar_hist[c];
  int pos = rc->boxcar_pos[c];
  float sum = rc->boxcar_sum[c];
  for (int i = 0; i < n; i++) {
    const float old = hist[pos];
    hist[pos] = x[i];
    sum += x[i] - old;
    x[i] = sum * 0.125f;
    pos = (pos + 1) & 7;
  }
  rc->boxcar_pos[c] = pos;
  rc->boxcar_sum[c] = sum;
}

// Direct-form FIR in place, history = the last taps - 1 inputs.
void lowpass_process(DsdRateConverter* rc, int c, float* x, int n) {
  const int taps = rc->lpf_taps;
  const int keep = taps - 1;
  float* w = rc->fir_blk[c];
  float* hist = rc->lpf_hist[c];
  const int half = taps / 2;
  for (int done = 0; done < n;) {
    const int len = n - done < kBlock ? n - done : kBlock;
    std::memcpy(w, hist, sizeof(float) * (size_t)keep);
    std::memcpy(w + keep, x + done, sizeof(float) * (size_t)len);
    if (rc->lpf_sym)
      rc->dot->fold(rc->lpf_coef_rev, half, w, w + taps - 1, w + half, rc->lpf_coef_rev[half], x + done, len);
    else
      rc->dot->fir(rc->lpf_coef_rev, taps, w, x + done, len);
    std::memcpy(hist, w + len, sizeof(float) * (size_t)keep);
    done += len;
  }
}

// x2 interpolation: in (n) -> out (2n).
void fir_upsample_x2(DsdRateConverter* rc, int c, int stage, const float* in, int n, float* out) {
  constexpr int keep = 255;
  float* w = rc->fir_blk[c];
  float* y = rc->fir_out[c];
  float* hist = rc->fir_hist[c][stage];
  for (int done = 0; done < n;) {
    const int len = n - done < kBlock ? n - done : kBlock;
    std::memcpy(w, hist, sizeof(float) * keep);
    std::memcpy(w + keep, in + done, sizeof(float) * (size_t)len);
    // Output i: the even taps over w[i .. i + 255] (w[i + 255] the newest
    // input), then the centre tap alone.
    if (rc->fir_even_sym)
      rc->dot->fold(rc->fir_even_rev, 128, w, w + 255, nullptr, 0.0f, y, len);
    else
      rc->dot->fir(rc->fir_even_rev, 256, w, y, len);
    DsdDot_InterleaveCentre(y, w + 128, rc->fir_center_x2, out + 2 * (size_t)done, len);
    std::memcpy(hist, w + len, sizeof(float) * keep);
    done += len;
  }
}

// x2 decimation: in (n, even) -> out (n / 2), outputs at the odd inputs.
// Only the centre and the odd-offset taps are non-zero; those meet the
// samples at odd positions of the window, which are gathered first so the
// filter runs over contiguous memory.
void fir_downsample_x2(DsdRateConverter* rc, int c, int stage, const float* in, int n, float* out) {
  constexpr int keep = 510;
  float* w = rc->fir_blk[c];
  float* odd = rc->fir_odd[c];
  float* even = rc->fir_even[c];
  float* hist = rc->fir_hist[c][stage];
  const float centre = (float)rc->fir_coeffs[255];
  for (int done = 0; done < n;) {
    const int len = n - done < kBlock ? n - done : kBlock;
    std::memcpy(w, hist, sizeof(float) * keep);
    std::memcpy(w + keep, in + done, sizeof(float) * (size_t)len);
    const int total = keep + len;
    for (int q = 0; 2 * q + 1 < total; q++) {
      even[q] = w[2 * q];
      odd[q] = w[2 * q + 1];
    }
    // Output r (block input 2r + 1) uses w[2r + 1 .. 2r + 511]: the odd
    // window odd[r .. r + 255] and the centre w[2r + 256] = even[r + 128].
    float* o = out + (done >> 1);
    const int outs = len / 2;
    if (rc->fir_sym) {
      rc->dot->fold(rc->fir_odd_rev, 128, odd, odd + 255, even + 128, centre, o, outs);
    } else {
      rc->dot->fir(rc->fir_odd_rev, 256, odd, o, outs);
      for (int r = 0; r < outs; r++) o[r] += centre * even[r + 128];
    }
    std::memcpy(hist, w + len, sizeof(float) * keep);
    done += len;
  }
}

// The soft limiter: linear up to the knee at 0.7, then a tanh curve that
// levels off at 0.8.
inline float rc_limit(float x, float gain) {
  constexpr float kKnee = 0.7f;
  const float span = 0.8f - 0.7f;
  constexpr float kInvSpan = 9.999998f;
  float v = 2.0f * gain * x;
  if (v > kKnee)
    v = kKnee + span * std::tanh((v - kKnee) * kInvSpan);
  else if (v < -kKnee)
    v = -kKnee + span * std::tanh((v + kKnee) * kInvSpan);
  return v;
}

// rc_limit over n values (out may be x); the knee is crossed rarely, so four values at a
// time take the linear part and only a group with a value past the knee
// goes through rc_limit.
void limit_block(const float* x, int n, float gain, float* out) {
  const float k = 2.0f * gain;
  const __m128 kv = _mm_set1_ps(k), knee = _mm_set1_ps(0.7f), nknee = _mm_set1_ps(-0.7f);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_mul_ps(kv, _mm_loadu_ps(x + i));
    if (_mm_movemask_ps(_mm_or_ps(_mm_cmpgt_ps(v, knee), _mm_cmplt_ps(v, nknee))))
      for (int q = 0; q < 4; q++) out[i + q] = rc_limit(x[i + q], gain);
    else
      _mm_storeu_ps(out + i, v);
  }
  for (; i < n; i++) out[i] = rc_limit(x[i], gain);
}

// +1.0 / -1.0 for the eight bits of each byte value, earliest bit first, in
// both input orders.
struct BitExpand {
  float lsb[256][8];
  float msb[256][8];
  BitExpand() {
    for (int b = 0; b < 256; b++)
      for (int k = 0; k < 8; k++) {
        lsb[b][k] = (b >> k) & 1 ? 1.0f : -1.0f;
        msb[b][k] = (b >> (7 - k)) & 1 ? 1.0f : -1.0f;
      }
  }
};

const BitExpand& bit_expand() {
  static const BitExpand table;
  return table;
}

// Bits 0, 2, 4, 6 of a byte value as bits 0..3.
struct EvenBits {
  uint8_t v[256];
  EvenBits() {
    for (int b = 0; b < 256; b++)
      v[b] = (uint8_t)((b & 1) | ((b >> 1) & 2) | ((b >> 2) & 4) | ((b >> 3) & 8));
  }
};

const EvenBits& even_bits() {
  static const EvenBits table;
  return table;
}

// The modulator's +-1 values of `frames` frames to raw bytes, the earliest
// bit in bit 0; a value that is not below 0 is a 1. A trailing part of a
// byte is written too.
void pack_bits(const float* so, int ch, int frames, uint8_t* dsd_out) {
  const __m128 zero = _mm_setzero_ps();
  const uint8_t* ev = even_bits().v;
  int i = 0;
  if (ch == 2) {
    for (; i + 8 <= frames; i += 8) {
      const float* s = so + (size_t)i * 2;
      unsigned w = 0;
      for (int q = 0; q < 4; q++) w |= (unsigned)_mm_movemask_ps(_mm_cmpnlt_ps(_mm_loadu_ps(s + 4 * q), zero)) << (4 * q);
      dsd_out[(size_t)i / 4] = (uint8_t)(ev[w & 0xFF] | ev[(w >> 8) & 0xFF] << 4);
      dsd_out[(size_t)i / 4 + 1] = (uint8_t)(ev[(w >> 1) & 0xFF] | ev[(w >> 9) & 0x7F] << 4);
    }
  } else if (ch == 1) {
    for (; i + 8 <= frames; i += 8) {
      const unsigned lo = (unsigned)_mm_movemask_ps(_mm_cmpnlt_ps(_mm_loadu_ps(so + i), zero));
      const unsigned hi = (unsigned)_mm_movemask_ps(_mm_cmpnlt_ps(_mm_loadu_ps(so + i + 4), zero));
      dsd_out[i / 8] = (uint8_t)(lo | hi << 4);
    }
  }
  for (; i < frames; i++)
    for (int c = 0; c < ch; c++) {
      const size_t idx = (size_t)(i / 8) * ch + c;
      const int bit = i & 7;
      if (bit == 0) dsd_out[idx] = 0;
      if (!(so[(size_t)i * ch + c] < 0.0f)) dsd_out[idx] |= (uint8_t)(1u << bit);
    }
}

// One pass: `bytes` input bytes per channel (bytes of channel c at
// in[j * ch + c]) through the chain and the modulator into out, which
// receives the pass's output bytes (the same layout). Returns the output
// frames of the pass.
int rc_pass(DsdRateConverter* rc, const uint8_t* in, int bytes, uint8_t* out) {
  const int ch = rc->cfg.channels;
  const int n = bytes * 8;
  int count[2] = {n, n};
  float* cur[2] = {rc->buf_a[0], rc->buf_a[1]};
  float* alt[2] = {rc->buf_b[0], rc->buf_b[1]};
  const BitExpand& ex = bit_expand();
  const float(*tab)[8] = rc->cfg.is_msb_first ? ex.msb : ex.lsb;
  for (int c = 0; c < ch; c++) {
    float* x = cur[c];
    for (int j = 0; j < bytes; j++) std::memcpy(x + 8 * j, tab[in[(size_t)j * ch + c]], 8 * sizeof(float));
  }
  for (int c = 0; c < ch; c++) {
    if (rc->is_upsample) {
      if (rc->cfg.enable_lpf)
        lowpass_process(rc, c, cur[c], count[c]);
      else if (rc->cfg.enable_boxcar)
        boxcar_process(rc, c, cur[c], count[c]);
    } else if (rc->cfg.enable_boxcar) {
      boxcar_process(rc, c, cur[c], count[c]);
    }
  }
  for (int s = 0; s < rc->num_stages; s++) {
    for (int c = 0; c < ch; c++) {
      if (rc->is_upsample) {
        fir_upsample_x2(rc, c, s, cur[c], count[c], alt[c]);
        count[c] *= 2;
      } else {
        fir_downsample_x2(rc, c, s, cur[c], count[c], alt[c]);
        count[c] /= 2;
      }
      float* t = cur[c];
      cur[c] = alt[c];
      alt[c] = t;
    }
    if (!rc->is_upsample && ch == 2 && count[0] != count[1]) {
      const int seen = g_rc_mismatch_count.fetch_add(1, std::memory_order_relaxed);
      if (seen % 100 == 0)
        write_logf("[RC] L/R frame mismatch: L=%d R=%d (stage %d)\n", count[0], count[1], s);
      const int m = count[0] < count[1] ? count[0] : count[1];
      count[0] = count[1] = m;
    }
  }
  if (!rc->is_upsample && rc->cfg.enable_lpf)
    for (int c = 0; c < ch; c++) lowpass_process(rc, c, cur[c], count[c]);
  const int frames = count[0];
  const float gain = rc->cfg.gain;
  int k;
  // Limited in place; the modulator reads the planes (a lone one is its
  // own interleaved input).
  for (int c = 0; c < ch; c++) limit_block(cur[c], frames, gain, cur[c]);
  if (ch == 2)
    k = Sdm_ProcessStereo(rc->sdm, cur[0], cur[1], rc->sdm_out_interleaved, frames);
  else
    k = Sdm_Process(rc->sdm, cur[0], rc->sdm_out_interleaved, frames);
  if (k > 0) pack_bits(rc->sdm_out_interleaved, ch, k, out);
  return k > 0 ? k : 0;
}

}  // namespace

float DsdRateConverter_Limit(float x, float gain) { return rc_limit(x, gain); }

DsdRateConverter* DsdRateConverter_Create(const DsdRateConverterConfig* cfg) {
  if (!cfg || !valid_in(cfg->input_dsd_rate) || !valid_out(cfg->output_dsd_rate) ||
      (cfg->channels != 1 && cfg->channels != 2))
    return nullptr;
  DsdRateConverter* rc = new (std::nothrow) DsdRateConverter();
  if (!rc) return nullptr;
  rc->cfg = *cfg;
  const int in = cfg->input_dsd_rate, outm = cfg->output_dsd_rate;
  const int big = in > outm ? in : outm, small = in > outm ? outm : in;
  int stages = 0;
  while ((small << stages) < big) stages++;
  rc->num_stages = stages;
  if (rc->cfg.gain <= 0.0f) rc->cfg.gain = rc->cfg.mod_type == DSD_RC_MOD_CIFF9 ? 0.55f : 0.75f;
  if (!rc->cfg.enable_lpf && !rc->cfg.enable_boxcar) rc->cfg.enable_lpf = 1;
  rc->ratio = (float)outm / (float)in;
  rc->is_upsample = in < outm;
  rc->is_passthrough = in == outm;
  rc->dot = DsdDot_Best();

  // Half-band taps: Kaiser (beta 15) windowed sinc, even offsets zero.
  const double i015 = dsd_bessel_i0(15.0);
  float side_sum = 0.0f;
  for (int j = 0; j < kFirTaps; j++) {
    const int k = j - 255;
    const double r = k / 255.0;
    const double t = dsd_sinc(k / 2.0) * dsd_bessel_i0(15.0 * std::sqrt(std::fmax(0.0, 1.0 - r * r))) / i015;
    rc->fir_coeffs[j] = (double)(float)t;
    if (k == 0)
      rc->fir_coeffs[j] = 0.5;
    else if (k % 2 == 0)
      rc->fir_coeffs[j] = 0.0;
    else
      side_sum += (float)rc->fir_coeffs[j];
  }
  if (side_sum > 0.0f) {
    const float scale = 0.5f / side_sum;
    for (int j = 0; j < kFirTaps; j++) {
      const int k = j - 255;
      if (k % 2 != 0) rc->fir_coeffs[j] *= (double)scale;
    }
  }

  rc->lpf_post = outm < in;
  rc->lpf_taps = small <= 64 ? 255 : small == 128 ? 511 : 1023;
  rc->lpf_coeffs = static_cast<float*>(std::calloc((size_t)rc->lpf_taps, sizeof(float)));
  rc->max_samples = kDsdRcMaxSamples;
  bool ok = rc->lpf_coeffs != nullptr;
  for (int c = 0; ok && c < cfg->channels; c++) {
    rc->buf_a[c] = static_cast<float*>(std::malloc(sizeof(float) * kPassMax));
    rc->buf_b[c] = static_cast<float*>(std::malloc(sizeof(float) * kPassMax));
    for (int s = 0; s < 3; s++) rc->fir_hist[c][s] = static_cast<float*>(std::calloc(kFirTaps, sizeof(float)));
    rc->lpf_hist[c] = static_cast<float*>(std::calloc((size_t)rc->lpf_taps, sizeof(float)));
    rc->fir_blk[c] = static_cast<float*>(std::malloc(sizeof(float) * kBlkScratch));
    rc->fir_odd[c] = static_cast<float*>(std::malloc(sizeof(float) * kOddScratch));
    rc->fir_even[c] = static_cast<float*>(std::malloc(sizeof(float) * kOddScratch));
    rc->fir_out[c] = static_cast<float*>(std::malloc(sizeof(float) * kBlock));
    ok = rc->buf_a[c] && rc->buf_b[c] && rc->fir_hist[c][0] && rc->fir_hist[c][1] && rc->fir_hist[c][2] &&
         rc->lpf_hist[c] && rc->fir_blk[c] && rc->fir_odd[c] && rc->fir_even[c] && rc->fir_out[c];
  }
  if (ok) {
    const size_t n = (size_t)cfg->channels * kPassMax;
    rc->sdm_out_interleaved = static_cast<float*>(std::malloc(sizeof(float) * n));
    ok = rc->sdm_out_interleaved != nullptr;
  }
  if (!ok) {
    rc_free(rc);
    return nullptr;
  }
  if (rc->is_passthrough) {
    DsdRateConverter_Reset(rc);
    return rc;
  }

  const double fc = std::fmin((double)compute_lpf_cutoff_hz(small) / (small * 44100.0), 0.45);
  compute_lowpass_fir(rc->lpf_coeffs, rc->lpf_taps, fc, 15.0);
  for (int i = 0; i < rc->lpf_taps; i++) rc->lpf_coef_rev[i] = rc->lpf_coeffs[rc->lpf_taps - 1 - i];
  for (int i = 0; i < kFirTaps; i++) rc->fir_coef_rev[i] = (float)rc->fir_coeffs[510 - i];
  for (int i = 0; i < 256; i++) rc->fir_even_rev[i] = (float)(2.0 * rc->fir_coeffs[510 - 2 * i]);
  for (int i = 0; i < 256; i++) rc->fir_odd_rev[i] = rc->fir_coef_rev[2 * i];
  rc->fir_center_x2 = 1.0f;
  rc->lpf_sym = is_symmetric(rc->lpf_coeffs, rc->lpf_taps);
  rc->fir_sym = is_symmetric(rc->fir_coef_rev, kFirTaps);
  rc->fir_even_sym = is_symmetric(rc->fir_even_rev, 256);
  write_logf("[DSD-RC] symmetry: lpf=%d fir=%d fir_even=%d (taps lpf=%d)\n", rc->lpf_sym, rc->fir_sym,
             rc->fir_even_sym, rc->lpf_taps);

  rc->sdm = rc->cfg.mod_type == DSD_RC_MOD_CIFF9 ? Sdm_CreateCiff9(cfg->channels, outm * 44100 / 8, outm)
                                                 : Sdm_CreateCiff7(cfg->channels, outm * 44100 / 8, outm);
  if (!rc->sdm) {
    rc_free(rc);
    return nullptr;
  }
  Sdm_SetMultiplier(rc->sdm, 1);
  DsdRateConverter_Reset(rc);
  return rc;
}

void DsdRateConverter_Destroy(DsdRateConverter* rc) { rc_free(rc); }

void DsdRateConverter_Reset(DsdRateConverter* rc) {
  if (!rc) return;
  std::memset(rc->boxcar_hist, 0, sizeof rc->boxcar_hist);
  std::memset(rc->boxcar_pos, 0, sizeof rc->boxcar_pos);
  std::memset(rc->boxcar_sum, 0, sizeof rc->boxcar_sum);
  for (int c = 0; c < rc->cfg.channels; c++) {
    if (rc->lpf_hist[c]) std::memset(rc->lpf_hist[c], 0, sizeof(float) * (size_t)rc->lpf_taps);
    for (int s = 0; s < 3; s++)
      if (rc->fir_hist[c][s]) std::memset(rc->fir_hist[c][s], 0, sizeof(float) * kFirTaps);
  }
  Sdm_Reset(rc->sdm);
}

int DsdRateConverter_Process(DsdRateConverter* rc, const uint8_t* dsd_in, int in_bytes, uint8_t* dsd_out,
                             int* out_bytes) {
  if (!rc || !dsd_in || !dsd_out || !out_bytes) return -1;
  if (in_bytes < 1) {
    *out_bytes = 0;
    return 0;
  }
  const int ch = rc->cfg.channels;
  if (rc->is_passthrough) {
    // The bytes as they came, in their own bit order: the callers pass the
    // same rate by without a converter, so none relies on a reordered copy.
    std::memmove(dsd_out, dsd_in, (size_t)in_bytes);
    *out_bytes = in_bytes;
    return 0;
  }
  const long long n = (long long)in_bytes * 8 / ch;
  const long long expanded = rc->is_upsample ? n << rc->num_stages : n;
  if (expanded > rc->max_samples) return -1;
  const int bytes_per_ch = (int)(n / 8);
  int frames = 0;
  for (int done = 0; done < bytes_per_ch;) {
    const int b = bytes_per_ch - done < kPassBits / 8 ? bytes_per_ch - done : kPassBits / 8;
    // Every pass but the last ends on a whole output byte.
    uint8_t* out = dsd_out + (size_t)frames / 8 * ch;
    frames += rc_pass(rc, dsd_in + (size_t)done * ch, b, out);
    done += b;
  }
  *out_bytes = ch * frames / 8;
  return 0;
}

int DsdRateConverter_IsPassthrough(const DsdRateConverter* rc) { return rc ? rc->is_passthrough : 0; }
float DsdRateConverter_GetRatio(const DsdRateConverter* rc) { return rc ? rc->ratio : 1.0f; }
int DsdRateConverter_GetInputBitclock(const DsdRateConverter* rc) {
  return rc ? rc->cfg.input_dsd_rate * 44100 : 0;
}
int DsdRateConverter_GetOutputBitclock(const DsdRateConverter* rc) {
  return rc ? rc->cfg.output_dsd_rate * 44100 : 0;
}
const DsdRateConverterConfig* DsdRateConverter_GetConfig(const DsdRateConverter* rc) {
  return rc ? &rc->cfg : nullptr;
}

float DsdRateConverter_GetLatencyMs(const DsdRateConverter* rc) {
  if (!rc || rc->is_passthrough) return 0.0f;
  float fir_lat = 0.0f;
  for (int s = 1; s <= rc->num_stages; s++)
    fir_lat += rc->is_upsample ? 255.0f * (float)(1 << s) : 255.0f / (float)(1 << s);
  const float total = 3.5f * rc->ratio + fir_lat;
  return total * 2.2675737e-5f / (float)rc->cfg.output_dsd_rate * 1000.0f;
}
