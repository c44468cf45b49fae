#include "dsd/dsd_rate_converter.h"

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

// Left/right count mismatches, a log throttle only.
int g_rc_mismatch_count = 0;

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
  float* buf_a[2];
  float* buf_b[2];
  int max_samples;
  float* fir_blk[2];
  float* fir_odd[2];
  float lpf_coef_rev[1024];
  float fir_coef_rev[kFirTaps];
  float fir_even_rev[256];
  float fir_odd_rev[256];  // the decimator's non-zero side taps: every second entry of fir_coef_rev
  float fir_center_x2;
  int lpf_sym, fir_sym, fir_even_sym;
  float* sdm_in_interleaved;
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
  }
  std::free(rc->sdm_in_interleaved);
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
    for (int i = 0; i < len; i++) {
      const float* win = w + i;
      float y;
      if (rc->lpf_sym)
        y = rc->dot->dot_folded(rc->lpf_coef_rev, win, win + taps - 1, half) +
            rc->lpf_coef_rev[half] * win[half];
      else
        y = rc->dot->dot(rc->lpf_coef_rev, win, taps);
      x[done + i] = y;
    }
    std::memcpy(hist, w + len, sizeof(float) * (size_t)keep);
    done += len;
  }
}

// x2 interpolation: in (n) -> out (2n).
void fir_upsample_x2(DsdRateConverter* rc, int c, int stage, const float* in, int n, float* out) {
  constexpr int keep = 255;
  float* w = rc->fir_blk[c];
  float* hist = rc->fir_hist[c][stage];
  for (int done = 0; done < n;) {
    const int len = n - done < kBlock ? n - done : kBlock;
    std::memcpy(w, hist, sizeof(float) * keep);
    std::memcpy(w + keep, in + done, sizeof(float) * (size_t)len);
    for (int i = 0; i < len; i++) {
      const float* win = w + i;  // win[255] is the newest input
      float y;
      if (rc->fir_even_sym)
        y = rc->dot->dot_folded(rc->fir_even_rev, win, win + 255, 128);
      else
        y = rc->dot->dot(rc->fir_even_rev, win, 256);
      out[2 * (size_t)(done + i)] = y;
      out[2 * (size_t)(done + i) + 1] = rc->fir_center_x2 * win[128];
    }
    std::memcpy(hist, w + len, sizeof(float) * keep);
    done += len;
  }
}

// x2 decimation: in (n, even) -> out (n / 2), outputs at the odd inputs.
// Only the centre and the odd-offset taps are non-zero; those meet the
// samples at odd positions of the window, which are gathered first so the
// dot product runs over contiguous memory.
void fir_downsample_x2(DsdRateConverter* rc, int c, int stage, const float* in, int n, float* out) {
  constexpr int keep = 510;
  float* w = rc->fir_blk[c];
  float* odd = rc->fir_odd[c];
  float* hist = rc->fir_hist[c][stage];
  const float centre = (float)rc->fir_coeffs[255];
  for (int done = 0; done < n;) {
    const int len = n - done < kBlock ? n - done : kBlock;
    std::memcpy(w, hist, sizeof(float) * keep);
    std::memcpy(w + keep, in + done, sizeof(float) * (size_t)len);
    const int total = keep + len;
    for (int q = 0; 2 * q + 1 < total; q++) odd[q] = w[2 * q + 1];
    // Output at block input i (odd) uses w[i .. i + 510]; i = 2r + 1.
    for (int r = 0; 2 * r + 1 < len; r++) {
      float y;
      if (rc->fir_sym)
        y = rc->dot->dot_folded(rc->fir_odd_rev, odd + r, odd + r + 255, 128);
      else
        y = rc->dot->dot(rc->fir_odd_rev, odd + r, 256);
      out[(done >> 1) + r] = y + centre * w[2 * r + 1 + 255];
    }
    std::memcpy(hist, w + len, sizeof(float) * keep);
    done += len;
  }
}

}  // namespace

float DsdRateConverter_Limit(float x, float gain) {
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
    rc->buf_a[c] = static_cast<float*>(std::malloc(sizeof(float) * (size_t)rc->max_samples));
    rc->buf_b[c] = static_cast<float*>(std::malloc(sizeof(float) * (size_t)rc->max_samples));
    for (int s = 0; s < 3; s++) rc->fir_hist[c][s] = static_cast<float*>(std::calloc(kFirTaps, sizeof(float)));
    rc->lpf_hist[c] = static_cast<float*>(std::calloc((size_t)rc->lpf_taps, sizeof(float)));
    rc->fir_blk[c] = static_cast<float*>(std::malloc(sizeof(float) * kBlkScratch));
    rc->fir_odd[c] = static_cast<float*>(std::malloc(sizeof(float) * kOddScratch));
    ok = rc->buf_a[c] && rc->buf_b[c] && rc->fir_hist[c][0] && rc->fir_hist[c][1] && rc->fir_hist[c][2] &&
         rc->lpf_hist[c] && rc->fir_blk[c] && rc->fir_odd[c];
  }
  if (ok) {
    const size_t n = (size_t)cfg->channels * (size_t)rc->max_samples;
    rc->sdm_in_interleaved = static_cast<float*>(std::malloc(sizeof(float) * n));
    rc->sdm_out_interleaved = static_cast<float*>(std::malloc(sizeof(float) * n));
    ok = rc->sdm_in_interleaved && rc->sdm_out_interleaved;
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

  int count[2] = {(int)n, (int)n};
  float* cur[2] = {rc->buf_a[0], rc->buf_a[1]};
  float* alt[2] = {rc->buf_b[0], rc->buf_b[1]};
  const int bytes_per_ch = (int)(n / 8);
  for (int c = 0; c < ch; c++) {
    float* x = cur[c];
    for (int j = 0; j < bytes_per_ch; j++) {
      const unsigned b = dsd_in[(size_t)j * ch + c];
      for (int k = 0; k < 8; k++) {
        const int bit = rc->cfg.is_msb_first ? (b >> (7 - k)) & 1 : (b >> k) & 1;
        x[j * 8 + k] = bit ? 1.0f : -1.0f;
      }
    }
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
      const int seen = g_rc_mismatch_count++;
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
  float* si = rc->sdm_in_interleaved;
  for (int c = 0; c < ch; c++)
    for (int i = 0; i < frames; i++) si[(size_t)i * ch + c] = DsdRateConverter_Limit(cur[c][i], gain);
  const int k = Sdm_Process(rc->sdm, si, rc->sdm_out_interleaved, frames);
  if (k > 0) {
    const float* so = rc->sdm_out_interleaved;
    for (int c = 0; c < ch; c++) {
      for (int i = 0; i < k; i++) {
        const size_t idx = (size_t)(i / 8) * ch + c;
        const int bit = i & 7;
        if (bit == 0) dsd_out[idx] = 0;
        if (!(so[(size_t)i * ch + c] < 0.0f)) dsd_out[idx] |= (uint8_t)(1u << bit);
      }
    }
  }
  *out_bytes = k > 0 ? ch * k / 8 : 0;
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
