// The vector kernels' one body, shared by dsd_dot_avx2.cpp and
// dsd_dot_avx512.cpp. Each defines DSD_TARGET (the function target) and a
// lane type V before including it:
//   R (vector), M (lane mask), L (lanes), mask(n) (lanes below n),
//   load_m(p, m) (lanes outside m read as 0 and touch no memory),
//   store_m(p, v, m), store4(p, a0, a1, a2, a3): p[4 t + k] = ak[t], t < L,
// and the plain wrappers that DSD_LANE_OPS writes for an intrinsic prefix.
// Nothing here may call a library function (only the scalar reference):
// everything in this file is compiled for the including file's instruction
// set only.
//
// One output per lane, each summed in tap order in its own accumulator: the
// result does not depend on which lane or which pass computed it. Passes of
// K vectors keep K (or 4 K) independent sums in flight to cover the latency
// of the fused multiply-add.
#pragma once

// anfir_bits through an anfir kernel (dsd_dot.cpp): the nibbles of each pass
// are spread into a small index array first. Built for the baseline CPU.
void dsd_dot_anfir_via_idx(void (*anfir)(const double*, const long long*, float*, int), const double* tbl,
                           const unsigned char* bits, float* out, int n);

// zero, set1, load, store, fmadd (a * b + c, fused), add and mul for the
// intrinsics of prefix P (_mm256, _mm512) and element suffix S (ps, pd) on
// vector type R of element type E.
#define DSD_LANE_OPS(P, S, E)                                                       \
  DSD_TARGET static R zero() { return P##_setzero_##S(); }                          \
  DSD_TARGET static R set1(E f) { return P##_set1_##S(f); }                         \
  DSD_TARGET static R load(const E* p) { return P##_loadu_##S(p); }                 \
  DSD_TARGET static void store(E* p, R v) { P##_storeu_##S(p, v); }                 \
  DSD_TARGET static R fmadd(R a, R b, R c) { return P##_fmadd_##S(a, b, c); }       \
  DSD_TARGET static R add(R a, R b) { return P##_add_##S(a, b); }                   \
  DSD_TARGET static R mul(R a, R b) { return P##_mul_##S(a, b); }

// Each including file gets its own copy (its own target).
// The head of a lane type: vector R, mask M, L lanes, the plain wrappers.
#define DSD_LANES(R_, M_, L_, P) \
  using R = R_;                  \
  using M = M_;                  \
  static constexpr int L = L_;   \
  DSD_LANE_OPS(P, ps, float)

// A double lane type NAME of vector R_ with L_ lanes (prefix P) whose
// to_float stores the L_ floats through STORE.
#define DSD_DOUBLES(NAME, R_, L_, P, STORE)                                             \
  struct NAME {                                                                         \
    using R = R_;                                                                       \
    static constexpr int L = L_;                                                        \
    DSD_LANE_OPS(P, pd, double)                                                         \
    DSD_TARGET static void to_float(R v, float* p) { STORE(p, P##_cvtpd_ps(v)); }       \
  };

namespace {
namespace dsd_simd {

// Vector k of a pass: whole, or (the last one of a tail pass) masked.
template <class V, bool TAIL>
DSD_TARGET inline typename V::R load_k(const float* p, bool last, typename V::M m) {
  if (TAIL && last) return V::load_m(p, m);
  return V::load(p);
}

template <class V, bool TAIL>
DSD_TARGET inline void store_k(float* p, typename V::R v, bool last, typename V::M m) {
  if (TAIL && last)
    V::store_m(p, v, m);
  else
    V::store(p, v);
}

// The value tap j meets in the outputs of vector k (lane offset o = k * L):
// the input x[t + j], or the pair lo[t + j] + hi[t - j].
template <class V>
struct FirTap {
  const float* x;
  template <bool TAIL>
  DSD_TARGET typename V::R at(int j, int o, bool last, typename V::M m) const {
    return load_k<V, TAIL>(x + j + o, last, m);
  }
  DSD_TARGET FirTap at_output(int t) const { return {x + t}; }
};

template <class V>
struct FoldTap {
  const float* lo;
  const float* hi;
  template <bool TAIL>
  DSD_TARGET typename V::R at(int j, int o, bool last, typename V::M m) const {
    return V::add(load_k<V, TAIL>(lo + j + o, last, m), load_k<V, TAIL>(hi - j + o, last, m));
  }
  DSD_TARGET FoldTap at_output(int t) const { return {lo + t, hi + t}; }
};

// K vectors of outputs: sum over the taps, then cc * mid when mid is set.
template <class V, int K, bool TAIL, class Tap>
DSD_TARGET inline void sum_pass(const float* c, int taps, Tap tap, const float* mid, float cc, float* out,
                                typename V::M m) {
  typename V::R acc[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) acc[k] = V::zero();
  for (int j = 0; j < taps; j++) {
    const typename V::R cj = V::set1(c[j]);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++)
      acc[k] = V::fmadd(cj, tap.template at<TAIL>(j, k * V::L, k == K - 1, m), acc[k]);
  }
  if (mid) {
    const typename V::R cv = V::set1(cc);
#pragma GCC unroll 8
    for (int k = 0; k < K; k++)
      acc[k] = V::fmadd(cv, load_k<V, TAIL>(mid + k * V::L, k == K - 1, m), acc[k]);
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) store_k<V, TAIL>(out + k * V::L, acc[k], k == K - 1, m);
}

template <class V, class Tap>
DSD_TARGET void sum_run(const float* c, int taps, Tap tap, const float* mid, float cc, float* out, int n) {
  constexpr int L = V::L;
  const typename V::M all = V::mask(L);
  int t = 0;
  for (; t + 8 * L <= n; t += 8 * L)
    sum_pass<V, 8, false>(c, taps, tap.at_output(t), mid ? mid + t : nullptr, cc, out + t, all);
  for (; t + 2 * L <= n; t += 2 * L)
    sum_pass<V, 2, false>(c, taps, tap.at_output(t), mid ? mid + t : nullptr, cc, out + t, all);
  for (; t + L <= n; t += L)
    sum_pass<V, 1, false>(c, taps, tap.at_output(t), mid ? mid + t : nullptr, cc, out + t, all);
  if (t < n) sum_pass<V, 1, true>(c, taps, tap.at_output(t), mid ? mid + t : nullptr, cc, out + t, V::mask(n - t));
}

template <class V>
DSD_TARGET void fir(const float* c, int taps, const float* x, float* out, int n) {
  sum_run<V>(c, taps, FirTap<V>{x}, nullptr, 0.0f, out, n);
}

template <class V>
DSD_TARGET void fold(const float* c, int half, const float* lo, const float* hi, const float* mid, float cc,
                     float* out, int n) {
  sum_run<V>(c, half, FoldTap<V>{lo, hi}, mid, cc, out, n);
}

// Four phases over one input: each loaded input vector feeds four sums.
template <class V, int K, bool TAIL>
DSD_TARGET inline void fir4_pass(const float* c4, int taps, const float* x, float* out, typename V::M m,
                                 int n_last) {
  typename V::R acc[K][4];
#pragma GCC unroll 8
  for (int k = 0; k < K; k++)
#pragma GCC unroll 4
    for (int p = 0; p < 4; p++) acc[k][p] = V::zero();
  // The K input vectors stay in registers while each phase's tap is
  // broadcast in turn: 4 K sums, K + 1 more registers.
  for (int j = 0; j < taps; j++) {
    typename V::R xv[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; k++) xv[k] = load_k<V, TAIL>(x + j + k * V::L, k == K - 1, m);
#pragma GCC unroll 4
    for (int p = 0; p < 4; p++) {
      const typename V::R cj = V::set1(c4[4 * j + p]);
#pragma GCC unroll 8
      for (int k = 0; k < K; k++) acc[k][p] = V::fmadd(cj, xv[k], acc[k][p]);
    }
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; k++) {
    float* o = out + 4 * k * V::L;
    if (TAIL && k == K - 1) {
      float tmp[4 * V::L];
      V::store4(tmp, acc[k][0], acc[k][1], acc[k][2], acc[k][3]);
      for (int i = 0; i < 4 * n_last; i++) o[i] = tmp[i];
    } else {
      V::store4(o, acc[k][0], acc[k][1], acc[k][2], acc[k][3]);
    }
  }
}

template <class V>
DSD_TARGET void fir4(const float* c4, int taps, const float* x, float* out, int n) {
  constexpr int L = V::L;
  const typename V::M all = V::mask(L);
  int t = 0;
  for (; t + 3 * L <= n; t += 3 * L) fir4_pass<V, 3, false>(c4, taps, x + t, out + 4 * t, all, L);
  for (; t + 2 * L <= n; t += 2 * L) fir4_pass<V, 2, false>(c4, taps, x + t, out + 4 * t, all, L);
  for (; t + L <= n; t += L) fir4_pass<V, 1, false>(c4, taps, x + t, out + 4 * t, all, L);
  if (t < n) fir4_pass<V, 1, true>(c4, taps, x + t, out + 4 * t, V::mask(n - t), n - t);
}

// The half-band in double lanes (type D, with to_float(v, p): p[i] = (float)
// v[i]); the tail goes to the scalar reference, whose sums are the same.
// K vectors at once: each keeps its two chains of adds, and the K vectors'
// chains run side by side.
template <class D, int K>
DSD_TARGET inline void halfband_pass(const double* c, const double* odd, const double* cen, float* out) {
  typename D::R y0[K], y1[K];
#pragma GCC unroll 4
  for (int k = 0; k < K; k++) {
    y0[k] = D::mul(D::set1(0.5), D::load(cen + k * D::L));
    y1[k] = D::zero();
  }
  const double* o = odd + 31;
#pragma GCC unroll 16
  for (int m = 0; m < 32; m += 2) {
    const typename D::R ce = D::set1(c[m]), co = D::set1(c[m + 1]);
#pragma GCC unroll 4
    for (int k = 0; k < K; k++) {
      const double* ok = o + k * D::L;
      y0[k] = D::add(y0[k], D::mul(ce, D::add(D::load(ok - m), D::load(ok + 1 + m))));
      y1[k] = D::add(y1[k], D::mul(co, D::add(D::load(ok - m - 1), D::load(ok + 2 + m))));
    }
  }
#pragma GCC unroll 4
  for (int k = 0; k < K; k++) D::to_float(D::add(y0[k], y1[k]), out + k * D::L);
}

template <class D>
DSD_TARGET void halfband(const double* c, const double* odd, const double* cen, float* out, int n) {
  int t = 0;
  for (; t + 3 * D::L <= n; t += 3 * D::L) halfband_pass<D, 3>(c, odd + t, cen + t, out + t);
  for (; t + D::L <= n; t += D::L) halfband_pass<D, 1>(c, odd + t, cen + t, out + t);
  if (t < n) DsdDot_Scalar()->halfband(c, odd + t, cen + t, out + t, n - t);
}

// The kernel table of one instruction set.
// The low-pass kernels are the instruction set's own (table lookups).
// `fold_k` replaces the shared fold when the instruction set has its own.
template <class V, class D>
const DsdDotKernel* table(const char* name, void (*anfir)(const double*, const long long*, float*, int),
                          void (*anfir_bits)(const double*, const double*, const unsigned char*, float*, int),
                          decltype(DsdDotKernel::fold) fold_k = nullptr) {
  static const DsdDotKernel k = {name, fir<V>, fir4<V>, fold_k ? fold_k : fold<V>, halfband<D>, anfir, anfir_bits};
  return &k;
}

}  // namespace dsd_simd
}  // namespace
