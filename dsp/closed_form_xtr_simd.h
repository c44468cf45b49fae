// The closed-form resampler's vector kernels' one body, shared by
// closed_form_xtr_avx2.cpp and closed_form_xtr_avx512.cpp. Each defines
// CFX_TARGET (the function target) and a lane type V before including it:
//   R (vector of doubles), M (lane mask), L (lanes), all() (every lane),
//   first(n) (lanes below n), zero(), load(p), load_m(p, m) (lanes outside
//   m read as 0 and touch no memory), fmadd(a, b, c) = a * b + c fused,
//   add(a, b), reduce(v) (the lanes' sum in the kernel's fixed order),
//   reduce_pairs(a, b, c, d, o1, o2) (o1[0..1] = reduce(a), reduce(b) and
//   o2[0..1] = reduce(c), reduce(d), rounded to float, bit for bit),
//   pin(v) (keeps a vector in a register), batch_limit(nch, share),
//   grid_windows, lone_window_rows and grid_rows(bw) (the blocks a grid is
//   tiled into); for the vertical groups load_a(p) (an aligned load),
//   bcast(p) (*p in every lane), store_pair(a, b, o, stride) (lane i of a
//   and of b, rounded to float, at o[i * stride] and o[i * stride + 1]),
//   store_one(a, o, stride) and vgrid_pair_windows / vgrid_lone_windows.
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

template <class V, bool MASKED>
CFX_TARGET inline typename V::R load_any(const double* p, typename V::M mask) {
  return MASKED ? V::load_m(p, mask) : V::load(p);
}

// A block of BW windows times BP phases of a grid, channel pairs: output
// (w, p) reads window xp[w] and row hp[p]. Each loaded vector feeds every
// sum of its row or window: the BP rows are held while the windows stream
// past, or the windows' vectors while the rows stream (whichever are
// fewer), so the sums and the held vectors fit the registers. The same
// sums, in the same order and with the same reduction, as dot<V, 2, ...>
// gives each output alone.
template <class V, int BW, int BP, bool MASKED>
CFX_TARGET inline void grid_chunk(typename V::R (&acc)[BW][BP][2], const double* const (&xp)[BW][2],
                                  const double* const (&hp)[BP], unsigned j, typename V::M mask) {
  if constexpr (BP <= 2 * BW) {
    typename V::R hv[BP];
#pragma GCC unroll 8
    for (int p = 0; p < BP; p++) {
      hv[p] = load_any<V, MASKED>(hp[p] + j, mask);
      V::pin(hv[p]);
    }
#pragma GCC unroll 8
    for (int w = 0; w < BW; w++)
#pragma GCC unroll 2
      for (int c = 0; c < 2; c++) {
        typename V::R xv = load_any<V, MASKED>(xp[w][c] + j, mask);
        V::pin(xv);
#pragma GCC unroll 8
        for (int p = 0; p < BP; p++) acc[w][p][c] = V::fmadd(xv, hv[p], acc[w][p][c]);
      }
  } else {
    typename V::R xv[BW][2];
#pragma GCC unroll 8
    for (int w = 0; w < BW; w++)
#pragma GCC unroll 2
      for (int c = 0; c < 2; c++) {
        xv[w][c] = load_any<V, MASKED>(xp[w][c] + j, mask);
        V::pin(xv[w][c]);
      }
#pragma GCC unroll 8
    for (int p = 0; p < BP; p++) {
      typename V::R hv = load_any<V, MASKED>(hp[p] + j, mask);
      V::pin(hv);
#pragma GCC unroll 8
      for (int w = 0; w < BW; w++)
#pragma GCC unroll 2
        for (int c = 0; c < 2; c++) acc[w][p][c] = V::fmadd(xv[w][c], hv, acc[w][p][c]);
    }
  }
}

// A grid of windows times rows given by strides: window w at x + w xstep,
// row p at h + p hstride, output (w, p) at out + w ostep + p nch.
struct StrideGrid {
  const double* x;
  ptrdiff_t xstep;
  const double* h;
  size_t hstride;
  float* o;
  size_t ostep;
  unsigned nch;
  const double* window(unsigned w) const { return x + (ptrdiff_t)w * xstep; }
  const double* row(unsigned p) const { return h + p * hstride; }
  float* out(unsigned w, unsigned p) const { return o + w * ostep + p * nch; }
};

// Windows w0 .. w0 + BW - 1 times rows p0 .. p0 + BP - 1 of a grid,
// channels c0 and c0 + 1.
// Kept out of line: inlined into the tiling loops it loses registers to them.
template <class V, int BW, int BP>
CFX_TARGET __attribute__((noinline)) void dot_grid(const StrideGrid& gr, size_t xs, unsigned taps, unsigned w0, unsigned p0, unsigned c0) {
  static_assert(accumulators(2) == 1, "a channel pair sums into one accumulator");
  constexpr unsigned L = V::L;
  const double* xp[BW][2];
  const double* hp[BP];
#pragma GCC unroll 8
  for (int w = 0; w < BW; w++)
    for (int c = 0; c < 2; c++) xp[w][c] = gr.window(w0 + w) + (c0 + c) * xs;
#pragma GCC unroll 8
  for (int p = 0; p < BP; p++) hp[p] = gr.row(p0 + p);
  typename V::R acc[BW][BP][2];
#pragma GCC unroll 8
  for (int w = 0; w < BW; w++)
#pragma GCC unroll 8
    for (int p = 0; p < BP; p++)
      for (int c = 0; c < 2; c++) acc[w][p][c] = V::zero();
  unsigned j = 0;
  for (; j + L <= taps; j += L) grid_chunk<V, BW, BP, false>(acc, xp, hp, j, V::all());
  if (j < taps) grid_chunk<V, BW, BP, true>(acc, xp, hp, j, V::first(taps - j));
  // Two outputs' channel pairs at a time, each sum reduced as V::reduce does.
  constexpr int G = BW * BP;
  typename V::R* a = &acc[0][0][0];
#pragma GCC unroll 8
  for (int g = 0; g + 1 < G; g += 2)
    V::reduce_pairs(a[2 * g], a[2 * g + 1], a[2 * g + 2], a[2 * g + 3], gr.out(w0 + g / BP, p0 + g % BP) + c0,
                    gr.out(w0 + (g + 1) / BP, p0 + (g + 1) % BP) + c0);
  if constexpr (G % 2 == 1)
    for (int c = 0; c < 2; c++) gr.out(w0 + BW - 1, p0 + BP - 1)[c0 + c] = (float)V::reduce(a[2 * (G - 1) + c]);
}

// The outputs of one window's rows p0 .. p0 + n - 1 (n up to the batch
// limit) as a window-shared batch, channel pair c (NCH 2) or lone channel c.
template <class V, int NCH>
CFX_TARGET inline void window_batch(const StrideGrid& gr, size_t xs, unsigned taps, unsigned w, unsigned p0, unsigned n,
                                    unsigned c) {
  const double* x[kCfxMaxGroup];
  const double* h[kCfxMaxGroup];
  float* o[kCfxMaxGroup];
  for (unsigned p = 0; p < n; p++) {
    x[p] = gr.window(w);
    h[p] = gr.row(p0 + p);
    o[p] = gr.out(w, p0 + p);
  }
  batch<V, NCH, kShareWindow, float>(n, x, xs, h, taps, o, c);
}

// One block of 1..3 windows times 1..8 rows.
template <class V, int BW>
CFX_TARGET inline void grid_rows(unsigned bp, const StrideGrid& gr, size_t xs, unsigned taps, unsigned w0, unsigned p0,
                                 unsigned c0) {
  constexpr unsigned fit = V::grid_rows(BW);
  if (BW == 1 && bp <= V::batch_limit(2, kShareWindow)) {
    // One window: the window-shared batch, which holds all its loads.
    window_batch<V, 2>(gr, xs, taps, w0, p0, bp, c0);
    return;
  }
  switch (bp) {
    case 1: dot_grid<V, BW, 1>(gr, xs, taps, w0, p0, c0); break;
    case 2: if constexpr (fit >= 2) dot_grid<V, BW, 2>(gr, xs, taps, w0, p0, c0); break;
    case 3: if constexpr (fit >= 3) dot_grid<V, BW, 3>(gr, xs, taps, w0, p0, c0); break;
    case 4: if constexpr (fit >= 4) dot_grid<V, BW, 4>(gr, xs, taps, w0, p0, c0); break;
    case 5: if constexpr (fit >= 5) dot_grid<V, BW, 5>(gr, xs, taps, w0, p0, c0); break;
    case 6: if constexpr (fit >= 6) dot_grid<V, BW, 6>(gr, xs, taps, w0, p0, c0); break;
    case 7: if constexpr (fit >= 7) dot_grid<V, BW, 7>(gr, xs, taps, w0, p0, c0); break;
    default: if constexpr (fit >= 8) dot_grid<V, BW, 8>(gr, xs, taps, w0, p0, c0); break;
  }
}

// Even shares of n in blocks of at most lim: the block size.
constexpr unsigned even_block(unsigned n, unsigned lim) {
  const unsigned blocks = (n + lim - 1) / lim;
  return (n + blocks - 1) / blocks;
}

// A grid of W windows times ph rows, tiled into blocks of windows times rows
// whose sums and held vectors fit the registers (V::grid_rows: the rows a
// block of 1, 2 or 3 windows takes, V::grid_windows at most, one from
// V::lone_window_rows rows on); a lone last channel goes window by window.
template <class V>
CFX_TARGET inline void grid(const StrideGrid& gr, unsigned W, unsigned ph, size_t xs, unsigned nch, unsigned taps) {
  for (unsigned w0 = 0; w0 < W;) {
    const unsigned left = W - w0;
    // Blocks of up to V::grid_windows windows; two take a block of their own
    // only where it holds at least the sums of two one-window blocks.
    const unsigned limit = ph >= V::lone_window_rows ? 1 : V::grid_windows;
    const unsigned most = left < limit ? left : limit;
    const unsigned nw = most == 2 && 2 * V::grid_rows(2) < V::grid_rows(1) ? 1 : most;
    const unsigned bp = even_block(ph, V::grid_rows(nw));
    for (unsigned p0 = 0; p0 < ph; p0 += bp) {
      const unsigned np = ph - p0 < bp ? ph - p0 : bp;
      for (unsigned c = 0; c + 2 <= nch; c += 2) switch (nw) {
          case 1: grid_rows<V, 1>(np, gr, xs, taps, w0, p0, c); break;
          case 2: grid_rows<V, 2>(np, gr, xs, taps, w0, p0, c); break;
          default: grid_rows<V, 3>(np, gr, xs, taps, w0, p0, c); break;
        }
    }
    w0 += nw;
  }
  if (nch % 2) {
    constexpr unsigned lim = V::batch_limit(1, kShareWindow);
    for (unsigned w = 0; w < W; w++)
      for (unsigned p0 = 0; p0 < ph; p0 += lim) window_batch<V, 1>(gr, xs, taps, w, p0, ph - p0 < lim ? ph - p0 : lim, nch - 1);
  }
}

template <class V>
CFX_TARGET void grid_strided(const double* x, ptrdiff_t xstep, size_t xs, unsigned nch, const double* h,
                             size_t hstride, unsigned windows, unsigned rows, unsigned taps, float* out,
                             size_t ostep) {
  grid<V>(StrideGrid{x, xstep, h, hstride, out, ostep, nch}, windows, rows, xs, nch, taps);
}

// Vertical groups: each lane is one output, summed tap by tap with one
// fused multiply-add per tap, so an output's bits depend only on its group's
// window and its column of the group table, never on the block it ran in.
// A group is 8 outputs (8 / L vectors); its table holds vtaps rows of 8
// columns, 64-byte aligned. A block: NW windows (xstep apart) times NCH
// channels times the group's vectors, the sums and the row vectors in
// registers, one broadcast window sample per window and channel and tap.
template <class V, int NW, int NCH>
CFX_TARGET __attribute__((noinline)) void vblock(const double* x, ptrdiff_t xstep, size_t xs, const double* hg,
                                                 unsigned vtaps, float* out, size_t ostep, unsigned nch, unsigned c0) {
  constexpr unsigned L = V::L;
  constexpr int NV = 8 / L;
  typename V::R acc[NW][NCH][NV];
  const double* p[NW][NCH];
#pragma GCC unroll 8
  for (int w = 0; w < NW; w++)
#pragma GCC unroll 2
    for (int c = 0; c < NCH; c++) {
      p[w][c] = x + w * xstep + (c0 + c) * xs + vtaps;
#pragma GCC unroll 2
      for (int v = 0; v < NV; v++) acc[w][c][v] = V::zero();
    }
  const double* hend = hg + 8 * (size_t)vtaps;
  for (ptrdiff_t k = -(ptrdiff_t)vtaps; k < 0; k++) {
    // Opaque to g++ each round, so it does not carry a window sample over
    // to the next tap in a register (it would spill a sum); clang does not
    // carry them, and with the barrier recomputes each pointer instead.
#ifndef __clang__
#pragma GCC unroll 8
    for (int w = 0; w < NW; w++)
#pragma GCC unroll 2
      for (int c = 0; c < NCH; c++) __asm__("" : "+r"(p[w][c]));
#endif
    typename V::R hv[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; v++) {
      hv[v] = V::load_a(hend + 8 * k + L * v);
      V::pin(hv[v]);
    }
#pragma GCC unroll 8
    for (int w = 0; w < NW; w++)
#pragma GCC unroll 2
      for (int c = 0; c < NCH; c++) {
        typename V::R b = V::bcast(p[w][c] + k);
        V::pin(b);
#pragma GCC unroll 2
        for (int v = 0; v < NV; v++) acc[w][c][v] = V::fmadd(b, hv[v], acc[w][c][v]);
      }
  }
#pragma GCC unroll 8
  for (int w = 0; w < NW; w++)
#pragma GCC unroll 2
    for (int v = 0; v < NV; v++) {
      float* o = out + w * ostep + (size_t)(L * v) * nch + c0;
      if constexpr (NCH == 2)
        V::store_pair(acc[w][0][v], acc[w][1][v], o, nch);
      else
        V::store_one(acc[w][0][v], o, nch);
    }
}

// Windows w < windows at x + w * xstep times the 8 outputs of one group
// table; output (w, r), channel c at out[w * ostep + r * nch + c]. Channel
// pairs in blocks of V::vgrid_pair_windows windows, a lone last channel in
// blocks of V::vgrid_lone_windows.
template <class V>
CFX_TARGET void vgrid(const double* x, ptrdiff_t xstep, size_t xs, unsigned nch, const double* hg, unsigned windows,
                      unsigned vtaps, float* out, size_t ostep) {
  constexpr unsigned PW = V::vgrid_pair_windows, LW = V::vgrid_lone_windows;
  static_assert(PW >= 1 && PW <= 4 && LW >= 1 && LW <= 8, "the blocks below");
  for (unsigned c = 0; c + 2 <= nch; c += 2)
    for (unsigned w0 = 0; w0 < windows; w0 += PW) {
      const unsigned n = windows - w0 < PW ? windows - w0 : PW;
      const double* xw = x + (ptrdiff_t)w0 * xstep;
      float* o = out + w0 * ostep;
      switch (n) {
        case 1: vblock<V, 1, 2>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        case 2: if constexpr (PW >= 2) vblock<V, 2, 2>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        case 3: if constexpr (PW >= 3) vblock<V, 3, 2>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        default: if constexpr (PW >= 4) vblock<V, 4, 2>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
      }
    }
  if (nch % 2)
    for (unsigned w0 = 0; w0 < windows; w0 += LW) {
      const unsigned n = windows - w0 < LW ? windows - w0 : LW;
      const double* xw = x + (ptrdiff_t)w0 * xstep;
      float* o = out + w0 * ostep;
      const unsigned c = nch - 1;
      switch (n) {
        case 1: vblock<V, 1, 1>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        case 2: if constexpr (LW >= 2) vblock<V, 2, 1>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        case 3: if constexpr (LW >= 3) vblock<V, 3, 1>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        case 4: if constexpr (LW >= 4) vblock<V, 4, 1>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        case 5: if constexpr (LW >= 5) vblock<V, 5, 1>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        case 6: if constexpr (LW >= 6) vblock<V, 6, 1>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        case 7: if constexpr (LW >= 7) vblock<V, 7, 1>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
        default: if constexpr (LW >= 8) vblock<V, 8, 1>(xw, xstep, xs, hg, vtaps, o, ostep, nch, c); break;
      }
    }
}

template <class V, class O>
CFX_TARGET void frames(const double* const* x, size_t xs, unsigned nch, const double* const* h, unsigned outs,
                       unsigned taps, O* const* out) {
  // One window: window-shared batches; one phase: phase-shared ones.
  bool same_x = true;
  for (unsigned g = 1; g < outs; g++) same_x = same_x && x[g] == x[0];
  if (same_x) {
    frames_shared<V, kShareWindow, O>(x, xs, nch, h, outs, taps, out);
    return;
  }
  bool same_h = true;
  for (unsigned g = 1; g < outs; g++) same_h = same_h && h[g] == h[0];
  if (same_h)
    frames_shared<V, kSharePhase, O>(x, xs, nch, h, outs, taps, out);
  else
    frames_shared<V, kShareNone, O>(x, xs, nch, h, outs, taps, out);
}

// The kernel table of one instruction set.
template <class V>
const CfxKernel* table(const char* name, CfxVgrid vg) {
  static const CfxKernel k = {name, frames<V, float>, grid_strided<V>, vg};
  return &k;
}

}  // namespace cfx_simd
}  // namespace
