// Shared fixtures of the HqDac tests: engine handles, test signals, a small
// FFT for band powers and a sine fit for gains.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dsp/hq_dac_internal.h"
#include "dsp/hq_dac_upsample.h"

namespace hqt {

constexpr double kPi = 3.14159265358979323846;

struct DacDeleter {
  void operator()(HqDac* d) const { HqDac_Destroy(d); }
};
using DacPtr = std::unique_ptr<HqDac, DacDeleter>;

inline DacPtr make_dac(int channels, int rate = 44100, int src_bits = 24, int target_bits = 24) {
  DacPtr d(HqDac_Create(channels));
  if (d) HqDac_SetSourceFormat(d.get(), rate, src_bits, target_bits);
  return d;
}

// Two engines that draw the same dither.
inline std::pair<DacPtr, DacPtr> twins(int ch, int rate, int bits) {
  DacPtr a = make_dac(ch, rate, 24, bits), b = make_dac(ch, rate, 24, bits);
  b->ns_pcg[0] = a->ns_pcg[0];
  b->ns_pcg[1] = a->ns_pcg[1];
  return {std::move(a), std::move(b)};
}

// Holds a detected idle tone at `level` for the requantizer's level machine:
// the adaptive detector is off (so the preset stays reported) and no dither
// is drawn.
inline void hold_idle_tone(HqDac* d, int level, int eval_cnt, float peak, int lag) {
  AdaptiveNsConfig off = {-18, 1, 8, 5, 0};
  HqDac_SetAdaptiveNSConfig(d, &off);
  HqDac_SetDitherType(d, 2);
  d->idle.mod_detected = level > 0;
  d->idle.mod_level_active = level;
  d->idle.mod_level_eval_cnt = eval_cnt;
  d->idle.mod_autocorr_peak_val = peak;
  d->idle.mod_autocorr_peak_lag = lag;
}

// Interleaved sine, the same on every channel unless `spread` shifts the
// phase of channel c by c * spread.
inline std::vector<float> sine(int frames, int ch, double fs, double f, double amp, double spread = 0.0,
                               long start = 0) {
  std::vector<float> v((size_t)frames * ch);
  for (int i = 0; i < frames; i++)
    for (int c = 0; c < ch; c++)
      v[(size_t)i * ch + c] = (float)(amp * std::sin(2 * kPi * f * (double)(i + start) / fs + c * spread));
  return v;
}

inline std::vector<double> channel(const std::vector<float>& x, int ch, int c, size_t from = 0,
                                   size_t count = (size_t)-1) {
  const size_t frames = x.size() / ch;
  std::vector<double> out;
  for (size_t i = from; i < frames && out.size() < count; i++) out.push_back(x[i * ch + c]);
  return out;
}

inline void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * kPi / (double)len;
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; k++) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// Mean-square power of x between f_lo and f_hi (Hz), through a 4-term
// Blackman-Harris window; x.size() must be a power of two.
inline double band_power(const std::vector<double>& x, double fs, double f_lo, double f_hi) {
  const size_t n = x.size();
  std::vector<std::complex<double>> a(n);
  double wsum = 0;
  for (size_t i = 0; i < n; i++) {
    const double t = 2 * kPi * (double)i / (double)n;
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    a[i] = x[i] * w;
    wsum += w * w;
  }
  fft(a);
  double p = 0;
  for (size_t k = 1; k < n / 2; k++) {
    const double f = (double)k * fs / (double)n;
    if (f >= f_lo && f <= f_hi) p += 2 * std::norm(a[k]);
  }
  return p / ((double)n * wsum);
}

// Amplitude of the f-Hz component of x by least squares (sine and cosine).
inline double tone_amplitude(const std::vector<double>& x, double fs, double f) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < x.size(); i++) {
    const double s = std::sin(2 * kPi * f * (double)i / fs), c = std::cos(2 * kPi * f * (double)i / fs);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x[i] * s;
    xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  return std::sqrt(a * a + b * b);
}

inline double db(double p) { return 10 * std::log10(p + 1e-300); }

}  // namespace hqt
