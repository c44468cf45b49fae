/*
 * Takes float DSD bits through a 4-bit average, a windowed-sinc FIR and a DC blocker.
 * DsdRefConv_Create checks the rates and designs the filter once; DsdRefConv_Process then works
 * frame by frame on the state kept in DsdRefConv, so the input may be cut into calls at any frame.
 * DsdRefConv_Reset clears that state and the counters but keeps the filter.
 */
#include "dsd/dsd_ref_convert.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Modified Bessel I0, polynomial approximation (Abramowitz and Stegun 9.8.1/2).
double bessel_i0_as(double x) {
  if (x < 3.75) {
    const double t = x / 3.75, t2 = t * t;
    return 1.0 + t2 * (3.5156229 + t2 * (3.0899424 + t2 * (1.2067492 + t2 * (0.2659732 +
                 t2 * (0.0360768 + t2 * 0.0045813)))));
  }
  const double u = 3.75 / x;
  return std::exp(x) / std::sqrt(x) *
         (0.39894228 + u * (0.01328592 + u * (0.00225319 + u * (-0.00157565 + u * (0.00916281 +
          u * (-0.02057706 + u * (0.02635537 + u * (-0.01647633 + u * 0.00392377))))))));
}

}  // namespace

DsdRefConv* DsdRefConv_Create(double dsd_bitclock_hz, int out_rate, int channels) {
  if (!(dsd_bitclock_hz > 0) || out_rate <= 0 || (channels != 1 && channels != 2)) return nullptr;
  const double md = dsd_bitclock_hz / 4.0 / out_rate;
  const int m = (int)(md + 0.5);
  // The ratio must be close to a whole number: 2822400 Hz to 44100 Hz gives 16, while 48000 Hz
  // gives 14.7 and is refused.
  if (md < 1.0 || std::fabs(md - m) > 0.01 || m < 1) return nullptr;
  DsdRefConv* c = static_cast<DsdRefConv*>(std::calloc(1, sizeof(DsdRefConv)));
  if (!c) return nullptr;
  c->channels = channels;
  c->bitclock = dsd_bitclock_hz;
  c->out_rate = out_rate;
  c->M = m;
  c->taps = m < 9 ? 64 : 96;
  const int taps = c->taps;
  double sum = 0.0;
  for (int n = 0; n < taps; n++) {
    const int k = n - (taps / 2 - 1);
    // The sinc cuts off at half the output rate; k == 0 takes the limit 1 / m, as the formula
    // would divide zero by zero.
    const double s = k == 0 ? 1.0 / m : std::sin(kPi * k / m) / (kPi * k);
    const double r = 2.0 * n / (taps - 1) - 1.0;
    const double w = bessel_i0_as(8.5 * std::sqrt(std::fmax(0.0, 1.0 - r * r)));
    c->lpf[n] = s * w;
    sum += c->lpf[n];
  }
  // Scales the taps to a sum of 1, so a constant input keeps its level.
  for (int n = 0; n < taps; n++) c->lpf[n] /= sum;
  DsdRefConv_Reset(c);
  return c;
}

void DsdRefConv_Destroy(DsdRefConv* c) { std::free(c); }

void DsdRefConv_Reset(DsdRefConv* c) {
  if (!c) return;
  std::memset(c->acc, 0, sizeof c->acc);
  c->n_acc = 0;
  std::memset(c->hist, 0, sizeof c->hist);
  c->hist_pos = 0;
  c->hi_since_out = 0;
  std::memset(c->dc_x1, 0, sizeof c->dc_x1);
  std::memset(c->dc_y1, 0, sizeof c->dc_y1);
  c->frames_in = c->frames_out = 0;
}

int DsdRefConv_Process(DsdRefConv* c, const float* bits, int n_frames, float* pcm_out, int max_out_frames) {
  if (!c || !bits || !pcm_out || n_frames <= 0 || max_out_frames <= 0) return 0;
  const int ch = c->channels;
  const int taps = c->taps;
  int written = 0;
  for (int f = 0; f < n_frames; f++) {
    for (int k = 0; k < ch; k++) c->acc[k] += bits[(size_t)f * ch + k];
    c->n_acc++;
    c->frames_in++;
    if (c->n_acc < 4) continue;
    for (int k = 0; k < ch; k++) {
      c->hist[k][c->hist_pos] = c->acc[k] * 0.25f;
      c->acc[k] = 0.0f;
    }
    c->n_acc = 0;
    // After this step hist_pos names the oldest value, which is where the FIR sum starts.
    c->hist_pos = (c->hist_pos + 1) % taps;
    if (++c->hi_since_out < c->M) continue;
    c->hi_since_out = 0;
    // Averaging and output phase have already advanced, so a dropped output does not shift the
    // later ones.
    if (written >= max_out_frames) continue;
    for (int k = 0; k < ch; k++) {
      double y = 0.0;
      for (int i = 0; i < taps; i++) y += c->lpf[i] * c->hist[k][(c->hist_pos + i) % taps];
      const float yf = (float)y;
      const float z = std::fma(0.9995f, c->dc_y1[k], -c->dc_x1[k]) + yf;
      c->dc_x1[k] = yf;
      // The blocker feeds back the unclamped value; the clamp touches the written sample alone.
      c->dc_y1[k] = z;
      pcm_out[(size_t)written * ch + k] = z > 1.0f ? 1.0f : z < -1.0f ? -1.0f : z;
    }
    c->frames_out++;
    written++;
  }
  return written;
}
