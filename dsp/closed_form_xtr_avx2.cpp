// AVX2 + FMA kernel of the closed-form resampler. Only the functions below
// carry the target; the library itself is built for the baseline CPU, and
// this kernel is used only after a run-time CPU check.
//
// Each output channel sums into A accumulators (A = 1 for a channel pair,
// 2 for a lone channel: taps 8k..8k+3 and 8k+4..8k+7), a short tail masked
// into them in turn, then one fixed reduction. Batches only run several such
// sums side by side, so batching never changes a result.
#include <immintrin.h>

#include "dsp/closed_form_xtr_kernels.h"

namespace {

#define CFX_TARGET __attribute__((target("avx2,fma")))

// A vector read once for several FMAs is pinned to a register, so the
// compiler does not fold it into each of them as one more load.
#define CFX_PIN(v) __asm__("" : "+x"(v))

enum Share { kShareNone, kShareWindow, kSharePhase };

constexpr int accumulators(int nch) { return nch == 2 ? 1 : 2; }
// Outputs per pass: eight independent sums keep both FMA ports busy and fit
// the 16 registers.
constexpr unsigned batch_limit(int, Share) { return 4; }

CFX_TARGET inline float reduce(__m256d q) {
  __m128d v = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
  v = _mm_add_sd(v, _mm_unpackhi_pd(v, v));
  return (float)_mm_cvtsd_f64(v);
}

// Lanes 0..n-1 set; a masked load reads nothing past them.
CFX_TARGET inline __m256i lanes(unsigned n) {
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
}

template <bool MASKED>
CFX_TARGET inline __m256d load(const double* p, __m256i mask) {
  if constexpr (MASKED)
    return _mm256_maskload_pd(p, mask);
  else
    return _mm256_loadu_pd(p);
}

template <int NCH, int G, Share S, bool MASKED>
CFX_TARGET inline void step(__m256d (&acc)[G][NCH], const double* const (&xp)[G][NCH],
                            const double* const (&hp)[G], unsigned j, __m256i mask) {
  constexpr bool pin_h = NCH * (S == kSharePhase ? G : 1) > 1;
  constexpr bool pin_x = S == kShareWindow && G > 1;
  __m256d hv[G];
  __m256d xv[G][NCH];
#pragma GCC unroll 8
  for (int g = 0; g < G; g++) {
    if (S == kSharePhase && g > 0) {
      hv[g] = hv[0];
    } else {
      hv[g] = load<MASKED>(hp[g] + j, mask);
      if (pin_h) CFX_PIN(hv[g]);
    }
#pragma GCC unroll 8
    for (int c = 0; c < NCH; c++) {
      if (S == kShareWindow && g > 0) {
        xv[g][c] = xv[0][c];
      } else {
        xv[g][c] = load<MASKED>(xp[g][c] + j, mask);
        if (pin_x) CFX_PIN(xv[g][c]);
      }
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; g++)
#pragma GCC unroll 8
    for (int c = 0; c < NCH; c++) acc[g][c] = _mm256_fmadd_pd(xv[g][c], hv[g], acc[g][c]);
}

template <int NCH, int G, Share S>
CFX_TARGET inline void dot(const double* const* x, size_t xs, const double* const* h, unsigned taps,
                           float* const* out, unsigned c0) {
  constexpr int A = accumulators(NCH);
  const double* xp[G][NCH];
  const double* hp[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; g++) {
    hp[g] = h[g];
#pragma GCC unroll 8
    for (int c = 0; c < NCH; c++) xp[g][c] = x[g] + (c0 + c) * xs;
  }
  __m256d acc[A][G][NCH];
#pragma GCC unroll 8
  for (int a = 0; a < A; a++)
#pragma GCC unroll 8
    for (int g = 0; g < G; g++)
#pragma GCC unroll 8
      for (int c = 0; c < NCH; c++) acc[a][g][c] = _mm256_setzero_pd();

  unsigned j = 0;
  const __m256i all = _mm256_set1_epi64x(-1);
  for (; j + 4 * A <= taps; j += 4 * A) {
#pragma GCC unroll 8
    for (int a = 0; a < A; a++) step<NCH, G, S, false>(acc[a], xp, hp, j + 4 * a, all);
  }
  // Fewer than 4 * A taps left: 4 per accumulator in turn, the last masked.
#pragma GCC unroll 8
  for (int a = 0; a < A; a++) {
    if (j >= taps) break;
    step<NCH, G, S, true>(acc[a], xp, hp, j, lanes(taps - j));
    j += 4;
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; g++)
#pragma GCC unroll 8
    for (int c = 0; c < NCH; c++) {
      __m256d s = acc[0][g][c];
#pragma GCC unroll 8
      for (int a = 1; a < A; a++) s = _mm256_add_pd(s, acc[a][g][c]);
      out[g][c0 + c] = reduce(s);
    }
}

template <int NCH, Share S>
CFX_TARGET inline void batch(unsigned n, const double* const* x, size_t xs, const double* const* h,
                             unsigned taps, float* const* out, unsigned c0) {
  switch (n) {
    case 1:
      dot<NCH, 1, S>(x, xs, h, taps, out, c0);
      break;
    case 2:
      dot<NCH, 2, S>(x, xs, h, taps, out, c0);
      break;
    case 3:
      dot<NCH, 3, S>(x, xs, h, taps, out, c0);
      break;
    case 4:
      dot<NCH, 4, S>(x, xs, h, taps, out, c0);
      break;
    case 5:
      if constexpr (batch_limit(NCH, S) >= 5) dot<NCH, 5, S>(x, xs, h, taps, out, c0);
      break;
    case 6:
      if constexpr (batch_limit(NCH, S) >= 6) dot<NCH, 6, S>(x, xs, h, taps, out, c0);
      break;
    case 7:
      if constexpr (batch_limit(NCH, S) >= 7) dot<NCH, 7, S>(x, xs, h, taps, out, c0);
      break;
    default:
      if constexpr (batch_limit(NCH, S) >= 8) dot<NCH, 8, S>(x, xs, h, taps, out, c0);
      break;
  }
}

template <int NCH, Share S>
CFX_TARGET inline void passes(const double* const* x, size_t xs, const double* const* h,
                              unsigned outs, unsigned taps, float* const* out, unsigned c0) {
  constexpr unsigned lim = batch_limit(NCH, S);
  for (unsigned g0 = 0; g0 < outs; g0 += lim)
    batch<NCH, S>(outs - g0 < lim ? outs - g0 : lim, x + g0, xs, h + g0, taps, out + g0, c0);
}

template <Share S>
CFX_TARGET void frames_shared(const double* const* x, size_t xs, unsigned nch,
                              const double* const* h, unsigned outs, unsigned taps,
                              float* const* out) {
  unsigned c = 0;
  for (; c + 2 <= nch; c += 2) passes<2, S>(x, xs, h, outs, taps, out, c);
  if (c < nch) passes<1, S>(x, xs, h, outs, taps, out, c);
}

CFX_TARGET void avx2_frames(const double* const* x, size_t xs, unsigned nch, const double* const* h,
                            unsigned outs, unsigned taps, float* const* out) {
  bool same_x = true, same_h = true;
  for (unsigned g = 1; g < outs; g++) {
    same_x = same_x && x[g] == x[0];
    same_h = same_h && h[g] == h[0];
  }
  if (same_x)
    frames_shared<kShareWindow>(x, xs, nch, h, outs, taps, out);
  else if (same_h)
    frames_shared<kSharePhase>(x, xs, nch, h, outs, taps, out);
  else
    frames_shared<kShareNone>(x, xs, nch, h, outs, taps, out);
}

const CfxKernel kAvx2 = {"avx2", avx2_frames};

}  // namespace

const CfxKernel* cfx_kernel_avx2_table() { return &kAvx2; }
