// The closed-form resampler's vector kernels' one body, shared by
// closed_form_xtr_avx2.cpp and closed_form_xtr_avx512.cpp. Each defines
// CFX_TARGET (the function target) and a lane type V before including it:
//   R (vector of doubles), M (lane mask), L (lanes), all() (every lane),
//   first(n) (lanes below n), zero(), load(p), load_m(p, m) (lanes outside
//   m read as 0 and touch no memory), fmadd(a, b, c) = a * b + c fused,
//   add(a, b), reduce(v) (the lanes' sum in the kernel's fixed order),
//   pin(v) (keeps a vector in a register), batch_limit(nch, share).
// Nothing here may call a library function: it is compiled for the
// including file's instruction set only. Each including file gets its own
// copy.
//
// Each output channel sums into A accumulators (A = 1 for a channel pair,
// 2 for a lone channel: taps 2 L k .. 2 L k + L - 1 and the next L), a short
// tail masked into them in turn, then one fixed reduction. Batches only run
// several such sums side by side, so batching never changes a result.
#pragma once

#include "dsp/closed_form_xtr_kernels.h"

// zero, load, fmadd (a * b + c, fused) and add for the intrinsics of
// prefix P (_mm256, _mm512).
#define CFX_LANE_OPS(P)                                                         \
  CFX_TARGET static R zero() { return P##_setzero_pd(); }                       \
  CFX_TARGET static R load(const double* p) { return P##_loadu_pd(p); }         \
  CFX_TARGET static R fmadd(R a, R b, R c) { return P##_fmadd_pd(a, b, c); }    \
  CFX_TARGET static R add(R a, R b) { return P##_add_pd(a, b); }

// The head of a lane type: vector R, mask M, L lanes, the plain wrappers.
#define CFX_LANES(R_, M_, L_, P)          \
  using R = R_;                           \
  using M = M_;                           \
  static constexpr unsigned L = L_;       \
  CFX_LANE_OPS(P)

namespace {
namespace cfx_simd {

enum Share { kShareNone, kShareWindow, kSharePhase };

constexpr int accumulators(int nch) { return nch == 2 ? 1 : 2; }

template <class V, int NCH, int G, Share S, bool MASKED>
CFX_TARGET inline void step(typename V::R (&acc)[G][NCH], const double* const (&xp)[G][NCH],
                            const double* const (&hp)[G], unsigned j, typename V::M mask) {
  // A vector read once for several FMAs is pinned to a register, so the
  // compiler does not fold it into each of them as one more load.
  constexpr bool pin_h = NCH * (S == kSharePhase ? G : 1) > 1;
  constexpr bool pin_x = S == kShareWindow && G > 1;
  typename V::R hv[G];
  typename V::R xv[G][NCH];
#pragma GCC unroll 8
  for (int g = 0; g < G; g++) {
    if (S == kSharePhase && g > 0) {
      hv[g] = hv[0];
    } else {
      hv[g] = MASKED ? V::load_m(hp[g] + j, mask) : V::load(hp[g] + j);
      if (pin_h) V::pin(hv[g]);
    }
#pragma GCC unroll 8
    for (int c = 0; c < NCH; c++) {
      if (S == kShareWindow && g > 0) {
        xv[g][c] = xv[0][c];
      } else {
        xv[g][c] = MASKED ? V::load_m(xp[g][c] + j, mask) : V::load(xp[g][c] + j);
        if (pin_x) V::pin(xv[g][c]);
      }
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; g++)
#pragma GCC unroll 8
    for (int c = 0; c < NCH; c++) acc[g][c] = V::fmadd(xv[g][c], hv[g], acc[g][c]);
}

template <class V, int NCH, int G, Share S, class O>
CFX_TARGET inline void dot(const double* const* x, size_t xs, const double* const* h, unsigned taps,
                           O* const* out, unsigned c0) {
  constexpr int A = accumulators(NCH);
  constexpr unsigned L = V::L;
  const double* xp[G][NCH];
  const double* hp[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; g++) {
    hp[g] = h[g];
#pragma GCC unroll 8
    for (int c = 0; c < NCH; c++) xp[g][c] = x[g] + (c0 + c) * xs;
  }
  typename V::R acc[A][G][NCH];
#pragma GCC unroll 8
  for (int a = 0; a < A; a++)
#pragma GCC unroll 8
    for (int g = 0; g < G; g++)
#pragma GCC unroll 8
      for (int c = 0; c < NCH; c++) acc[a][g][c] = V::zero();

  unsigned j = 0;
  for (; j + L * A <= taps; j += L * A) {
#pragma GCC unroll 8
    for (int a = 0; a < A; a++) step<V, NCH, G, S, false>(acc[a], xp, hp, j + L * a, V::all());
  }
  // Fewer than L * A taps left: L per accumulator in turn, the last masked.
#pragma GCC unroll 8
  for (int a = 0; a < A; a++) {
    if (j >= taps) break;
    step<V, NCH, G, S, true>(acc[a], xp, hp, j, V::first(taps - j));
    j += L;
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; g++)
#pragma GCC unroll 8
    for (int c = 0; c < NCH; c++) {
      typename V::R s = acc[0][g][c];
#pragma GCC unroll 8
      for (int a = 1; a < A; a++) s = V::add(s, acc[a][g][c]);
      out[g][c0 + c] = (O)V::reduce(s);
    }
}

template <class V, int NCH, Share S, class O>
CFX_TARGET inline void batch(unsigned n, const double* const* x, size_t xs, const double* const* h,
                             unsigned taps, O* const* out, unsigned c0) {
  constexpr unsigned lim = V::batch_limit(NCH, S);
  switch (n) {
    case 1: dot<V, NCH, 1, S, O>(x, xs, h, taps, out, c0); break;
    case 2: dot<V, NCH, 2, S, O>(x, xs, h, taps, out, c0); break;
    case 3: dot<V, NCH, 3, S, O>(x, xs, h, taps, out, c0); break;
    case 4: dot<V, NCH, 4, S, O>(x, xs, h, taps, out, c0); break;
    case 5: if constexpr (lim >= 5) dot<V, NCH, 5, S, O>(x, xs, h, taps, out, c0); break;
    case 6: if constexpr (lim >= 6) dot<V, NCH, 6, S, O>(x, xs, h, taps, out, c0); break;
    case 7: if constexpr (lim >= 7) dot<V, NCH, 7, S, O>(x, xs, h, taps, out, c0); break;
    default: if constexpr (lim >= 8) dot<V, NCH, 8, S, O>(x, xs, h, taps, out, c0); break;
  }
}

template <class V, Share S, class O>
CFX_TARGET void frames_shared(const double* const* x, size_t xs, unsigned nch, const double* const* h,
                              unsigned outs, unsigned taps, O* const* out) {
  unsigned c = 0;
  for (; c + 2 <= nch; c += 2)
    for (unsigned g0 = 0; g0 < outs; g0 += V::batch_limit(2, S)) {
      const unsigned n = outs - g0 < V::batch_limit(2, S) ? outs - g0 : V::batch_limit(2, S);
      batch<V, 2, S, O>(n, x + g0, xs, h + g0, taps, out + g0, c);
    }
  if (c < nch)
    for (unsigned g0 = 0; g0 < outs; g0 += V::batch_limit(1, S)) {
      const unsigned n = outs - g0 < V::batch_limit(1, S) ? outs - g0 : V::batch_limit(1, S);
      batch<V, 1, S, O>(n, x + g0, xs, h + g0, taps, out + g0, c);
    }
}

// W windows times PH phases (output PH w + p reads window w and phase
// h[p]), channel pairs: each window vector feeds PH sums and each row
// vector 2 W. The same sums, in the same order and with the same
// reduction, as dot<V, 2, ...> gives each output alone.
template <class V, int W, int PH, bool MASKED>
CFX_TARGET inline void grid_chunk(typename V::R (&acc)[W][PH][2], const double* const (&xp)[W][2],
                                  const double* const* h, unsigned j, typename V::M mask) {
  typename V::R hv[PH];
#pragma GCC unroll 4
  for (int p = 0; p < PH; p++) {
    hv[p] = MASKED ? V::load_m(h[p] + j, mask) : V::load(h[p] + j);
    V::pin(hv[p]);
  }
#pragma GCC unroll 4
  for (int w = 0; w < W; w++)
#pragma GCC unroll 2
    for (int c = 0; c < 2; c++) {
      typename V::R xv = MASKED ? V::load_m(xp[w][c] + j, mask) : V::load(xp[w][c] + j);
      V::pin(xv);
#pragma GCC unroll 4
      for (int p = 0; p < PH; p++) acc[w][p][c] = V::fmadd(xv, hv[p], acc[w][p][c]);
    }
}

template <class V, int W, int PH, class O>
CFX_TARGET inline void dot_grid(const double* const* x, size_t xs, const double* const* h, unsigned taps,
                                O* const* out, unsigned c0) {
  static_assert(accumulators(2) == 1, "a channel pair sums into one accumulator");
  constexpr unsigned L = V::L;
  const double* xp[W][2];
#pragma GCC unroll 4
  for (int w = 0; w < W; w++)
    for (int c = 0; c < 2; c++) xp[w][c] = x[PH * w] + (c0 + c) * xs;
  typename V::R acc[W][PH][2];
#pragma GCC unroll 4
  for (int w = 0; w < W; w++)
#pragma GCC unroll 4
    for (int p = 0; p < PH; p++)
      for (int c = 0; c < 2; c++) acc[w][p][c] = V::zero();
  unsigned j = 0;
  for (; j + L <= taps; j += L) grid_chunk<V, W, PH, false>(acc, xp, h, j, V::all());
  if (j < taps) grid_chunk<V, W, PH, true>(acc, xp, h, j, V::first(taps - j));
#pragma GCC unroll 4
  for (int w = 0; w < W; w++)
#pragma GCC unroll 4
    for (int p = 0; p < PH; p++)
      for (int c = 0; c < 2; c++) out[PH * w + p][c0 + c] = (O)V::reduce(acc[w][p][c]);
}

// A batch of whole windows times PH phases, as many windows at a time as
// the registers hold (the rows stay in cache from one group to the next).
template <class V, int PH, class O>
CFX_TARGET inline bool grid_phases(unsigned outs, const double* const* x, size_t xs, unsigned nch,
                                   const double* const* h, unsigned taps, O* const* out) {
  const unsigned W = outs / PH;
  constexpr unsigned kFit = V::grid_sums / (PH * 2);  // windows per group
  if (kFit == 0 || outs % PH != 0) return false;
  for (unsigned w = 0; w < W; w++)
    for (unsigned p = 0; p < (unsigned)PH; p++)
      if (x[PH * w + p] != x[PH * w] || h[PH * w + p] != h[p]) return false;
  for (unsigned w0 = 0; w0 < W; w0 += kFit) {
    const unsigned n = W - w0 < kFit ? W - w0 : kFit;
    const double* const* xg = x + PH * w0;
    O* const* og = out + PH * w0;
    for (unsigned c = 0; c < nch; c += 2) switch (n) {
        case 1: dot_grid<V, 1, PH, O>(xg, xs, h, taps, og, c); break;
        case 2: if constexpr (kFit >= 2) dot_grid<V, 2, PH, O>(xg, xs, h, taps, og, c); break;
        case 3: if constexpr (kFit >= 3) dot_grid<V, 3, PH, O>(xg, xs, h, taps, og, c); break;
        default: if constexpr (kFit >= 4) dot_grid<V, 4, PH, O>(xg, xs, h, taps, og, c); break;
      }
  }
  return true;
}

template <class V, class O>
CFX_TARGET void frames(const double* const* x, size_t xs, unsigned nch, const double* const* h, unsigned outs,
                       unsigned taps, O* const* out) {
  bool same_x = true, same_h = true;
  for (unsigned g = 1; g < outs; g++) {
    same_x = same_x && x[g] == x[0];
    same_h = same_h && h[g] == h[0];
  }
  // Several windows and several phases (the resampler's two- to
  // four-phase runs of a big table): only channel pairs, and the first
  // window's phases must differ.
  if (!same_x && !same_h && nch % 2 == 0 && outs >= 2 && x[1] == x[0] && h[1] != h[0]) {
    unsigned ph = 1;
    while (ph < outs && x[ph] == x[0]) ph++;
    if ((ph == 2 && grid_phases<V, 2, O>(outs, x, xs, nch, h, taps, out)) ||
        (ph == 3 && grid_phases<V, 3, O>(outs, x, xs, nch, h, taps, out)) ||
        (ph == 4 && grid_phases<V, 4, O>(outs, x, xs, nch, h, taps, out)))
      return;
  }
  if (same_x)
    frames_shared<V, kShareWindow, O>(x, xs, nch, h, outs, taps, out);
  else if (same_h)
    frames_shared<V, kSharePhase, O>(x, xs, nch, h, outs, taps, out);
  else
    frames_shared<V, kShareNone, O>(x, xs, nch, h, outs, taps, out);
}

// The kernel table of one instruction set.
template <class V>
const CfxKernel* table(const char* name) {
  static const CfxKernel k = {name, frames<V, float>};
  return &k;
}

}  // namespace cfx_simd
}  // namespace
