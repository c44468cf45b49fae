/*
 * Turns 1-bit DSD bytes into float PCM by adding up precomputed partial filter sums. A
 * once-guarded step derives half of the symmetric filter and, from it, one table per 8 taps;
 * creating a context or asking for the coefficients triggers it. Each context keeps a ring of
 * recent bytes between calls, so a stream may be converted in pieces. Conversion itself does not
 * build the tables, so the context has to come from dsd2pcm_init.
 */
#include "dsd/dsd2pcm.h"
#include "dsd/dsd_window.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kHalfTaps = 48;
constexpr int kTables = 6;

// The centre part of the filter as published with this converter's
// interface; h[16..47] follow from the same design (see the header).
constexpr double kHead[16] = {
    0.09950731974056658,  0.09562845727714668,  0.08819647126516944,  0.07782552527068175,
    0.06534876523171299,  0.05172629311427257,  0.0379429484910187,   0.02490921351762261,
    0.0133774746265897,   0.003883043418804416, -0.003284703416210726, -0.008080250212687497,
    -0.01067241812471033, -0.01139427235000863, -0.0106813877974587,  -0.00900790507876605};

double g_h[kHalfTaps];
float ctables_msbf[kTables][256];
float ctables_lsbf[kTables][256];
std::once_flag precalculated;


// Swaps nibbles, then pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and at last 0x80.
uint8_t bit_reverse(uint8_t b) {
  b = (uint8_t)(((b & 0xF0) >> 4) | ((b & 0x0F) << 4));
  b = (uint8_t)(((b & 0xCC) >> 2) | ((b & 0x33) << 2));
  return (uint8_t)(((b & 0xAA) >> 1) | ((b & 0x55) << 1));
}

void precalc() {
  constexpr double kPi = 3.14159265358979323846;
  const double i0b = dsd_bessel_i0(16.0);
  for (int n = 0; n < kHalfTaps; n++) {
    if (n < 16) {
      g_h[n] = kHead[n];
      continue;
    }
    const double t = n + 0.5;  // distance from the centre, which lies between two taps
    const double x = kPi * t / 10.0;
    // t ends at 47.5, so r stays below 1 and the square root below is real.
    const double r = t / 48.5;
    g_h[n] = 0.1 * std::sin(x) / x * dsd_bessel_i0(16.0 * std::sqrt(1.0 - r * r)) / i0b;
  }
  for (int t = 0; t < kTables; t++)
    for (int e = 0; e < 256; e++) {
      double acc = 0.0;
      for (int m = 0; m < 8; m++) acc += ((e >> (7 - m)) & 1) ? g_h[8 * t + m] : -g_h[8 * t + m];
      // Tables run from the outer taps inwards: table 0 holds h[40..47] for the newest byte, table
      // 5 holds h[0..7] next to the centre.
      ctables_msbf[kTables - 1 - t][e] = (float)acc;
      ctables_lsbf[kTables - 1 - t][bit_reverse((uint8_t)e)] = (float)acc;
    }
}

}  // namespace

const double* dsd2pcm_coeffs() {
  std::call_once(precalculated, precalc);
  return g_h;
}

dsd2pcm_ctx_s* dsd2pcm_init() {
  std::call_once(precalculated, precalc);
  dsd2pcm_ctx_s* ctx = static_cast<dsd2pcm_ctx_s*>(std::malloc(sizeof(dsd2pcm_ctx_s)));
  if (ctx) dsd2pcm_reset(ctx);
  return ctx;
}

void dsd2pcm_destroy(dsd2pcm_ctx_s* ctx) { std::free(ctx); }

void dsd2pcm_reset(dsd2pcm_ctx_s* ctx) {
  if (!ctx) return;
  std::memset(ctx->fifo, 0x69, sizeof ctx->fifo);
  ctx->fifopos = 0;
}

void dsd2pcm_translate(dsd2pcm_ctx_s* ctx, size_t samples, const uint8_t* src, ptrdiff_t src_stride, int lsbf,
                       float* dst, ptrdiff_t dst_stride) {
  if (!ctx || !src || !dst) return;
  unsigned pos = ctx->fifopos;
  unsigned char* fifo = ctx->fifo;
  for (size_t i = 0; i < samples; i++) {
    const uint8_t b = *src;
    src += src_stride;
    // Stored MSB first whatever the source order, so the same tables serve both.
    fifo[pos] = lsbf ? bit_reverse(b) : b;
    // The older half holds mirrored bytes so one table set serves both
    // halves of the symmetric filter.
    unsigned char* mirror = &fifo[(pos - 6) & 15];
    *mirror = bit_reverse(*mirror);
    // Table t serves the bytes t places from the newest and from the oldest of the last 12; the
    // mask wraps the slots, so 2 - 5 becomes 13.
    float acc = 0.0f;
    for (int t = 0; t < kTables; t++)
      acc += ctables_msbf[t][fifo[(pos - t) & 15]] + ctables_msbf[t][fifo[(pos - 11 + t) & 15]];
    *dst = acc;
    dst += dst_stride;
    pos = (pos + 1) & 15;
  }
  ctx->fifopos = pos;
}
