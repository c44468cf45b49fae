// Stereo CIFF7/CIFF9 loops with the two channels in the two lanes of a
// double vector, and the stereo CRFB loops in two lanes of a float vector. SSE2 is part of every x86-64 CPU, so this needs no CPU
// check. Same arithmetic, in the same order, as ciff_run in hq_sdm.cpp, so
// the output is bit-identical to the scalar loop.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__x86_64__)

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>

#include "dsp/hq_sdm.h"

namespace {

// Same limit and halving as the scalar loop (a NaN passes on to the guard).
inline double ciff_input(float x) { return x > 1.0f ? 0.5 : x < -1.0f ? -0.5 : 0.5 * (double)x; }

// The longest run between two guard points.
constexpr int kCiffRunMax = 32;

// ciff_input over n values. min(1, x) and max(-1, x) return x when it is
// not a number, so a NaN passes exactly as in ciff_input.
inline void ciff_inputs(const float* in, int n, double* u) {
  const __m128 one = _mm_set1_ps(1.0f), minus = _mm_set1_ps(-1.0f);
  const __m128d half = _mm_set1_pd(0.5);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_max_ps(minus, _mm_min_ps(one, _mm_loadu_ps(in + i)));
    _mm_storeu_pd(u + i, _mm_mul_pd(half, _mm_cvtps_pd(x)));
    _mm_storeu_pd(u + i + 2, _mm_mul_pd(half, _mm_cvtps_pd(_mm_movehl_ps(x, x))));
  }
  for (; i < n; i++) u[i] = ciff_input(in[i]);
}

// States live in named locals, not arrays, so that they stay in registers
// across the whole loop: a store and reload per step would put store
// forwarding on the loop-carried dependency.
template <int N>
__attribute__((always_inline)) inline void ciff_stereo(SdmState* s, const float* in, float* out,
                                                       int j0, int j1) {
  double* st0 = N == 7 ? s->ciff7_s[0] : s->ciff9_s[0];
  double* st1 = N == 7 ? s->ciff7_s[1] : s->ciff9_s[1];
  double* prev = N == 7 ? s->ciff7_prev : s->ciff9_prev;
  const double* a = N == 7 ? s->ciff7_a : s->ciff9_a;
  const double* g = N == 7 ? s->ciff7_g : s->ciff9_g;
  const int m = s->multiplier;

  __m128d s0 = _mm_set_pd(st1[0], st0[0]), s1 = _mm_set_pd(st1[1], st0[1]);
  __m128d s2 = _mm_set_pd(st1[2], st0[2]), s3 = _mm_set_pd(st1[3], st0[3]);
  __m128d s4 = _mm_set_pd(st1[4], st0[4]), s5 = _mm_set_pd(st1[5], st0[5]);
  __m128d s6 = _mm_set_pd(st1[6], st0[6]), s7 = _mm_setzero_pd(), s8 = _mm_setzero_pd();
  const __m128d a0 = _mm_set1_pd(a[0]), a1 = _mm_set1_pd(a[1]), a2 = _mm_set1_pd(a[2]);
  const __m128d a3 = _mm_set1_pd(a[3]), a4 = _mm_set1_pd(a[4]), a5 = _mm_set1_pd(a[5]);
  const __m128d a6 = _mm_set1_pd(a[6]);
  const __m128d g0 = _mm_set1_pd(g[0]), g1 = _mm_set1_pd(g[1]), g2 = _mm_set1_pd(g[2]);
  __m128d a7 = _mm_setzero_pd(), a8 = _mm_setzero_pd(), g3 = _mm_setzero_pd();
  if constexpr (N == 9) {
    s7 = _mm_set_pd(st1[7], st0[7]);
    s8 = _mm_set_pd(st1[8], st0[8]);
    a7 = _mm_set1_pd(a[7]);
    a8 = _mm_set1_pd(a[8]);
    g3 = _mm_set1_pd(g[3]);
  }
  __m128d pv = _mm_set_pd(prev[1], prev[0]);
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d one = _mm_set1_pd(1.0);
  const __m128 level = _mm_set1_ps(s->dsd_level);

  auto step = [&](__m128d u) __attribute__((always_inline)) {
    const __m128d n0 = _mm_sub_pd(_mm_add_pd(s0, u), pv);
    const __m128d n1 = _mm_sub_pd(_mm_add_pd(s0, s1), _mm_mul_pd(g0, s2));
    const __m128d n2 = _mm_add_pd(s1, s2);
    const __m128d n3 = _mm_sub_pd(_mm_add_pd(s2, s3), _mm_mul_pd(g1, s4));
    const __m128d n4 = _mm_add_pd(s3, s4);
    const __m128d n5 = _mm_sub_pd(_mm_add_pd(s4, s5), _mm_mul_pd(g2, s6));
    const __m128d n6 = _mm_add_pd(s5, s6);
    __m128d q;
    if constexpr (N == 9) {
      const __m128d n7 = _mm_sub_pd(_mm_add_pd(s6, s7), _mm_mul_pd(g3, s8));
      const __m128d n8 = _mm_add_pd(s7, s8);
      q = _mm_add_pd(_mm_add_pd(u, _mm_mul_pd(a3, n3)),
                     _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(a4, n4), _mm_mul_pd(a5, n5)),
                                           _mm_add_pd(_mm_mul_pd(a6, n6), _mm_mul_pd(a7, n7))),
                                _mm_mul_pd(a8, n8)));
      s7 = n7;
      s8 = n8;
    } else {
      q = _mm_add_pd(_mm_add_pd(u, _mm_mul_pd(a3, n3)),
                     _mm_add_pd(_mm_add_pd(_mm_mul_pd(a4, n4), _mm_mul_pd(a5, n5)),
                                _mm_mul_pd(a6, n6)));
    }
    const __m128d y =
        _mm_add_pd(_mm_add_pd(_mm_add_pd(q, _mm_mul_pd(a2, n2)), _mm_mul_pd(a1, n1)),
                   _mm_mul_pd(a0, n0));
    // +1 or -1 with the sign bit of y (negative values and -0.0 give -1).
    pv = _mm_or_pd(_mm_and_pd(y, sign), one);
    s0 = n0;
    s1 = n1;
    s2 = n2;
    s3 = n3;
    s4 = n4;
    s5 = n5;
    s6 = n6;
    return _mm_mul_ps(_mm_cvtpd_ps(pv), level);  // {ch0, ch1, 0, 0}
  };

  auto input = [&](int j) __attribute__((always_inline)) { return _mm_set_pd(ciff_input(in[2 * j + 1]), ciff_input(in[2 * j])); };
  if (m == 1) {  // the converters' case: the two values of a frame sit side by side
    // The inputs of the run are converted first, four at a time, so the
    // loop itself only carries the recurrence.
    double u[2 * kCiffRunMax];
    for (int a = j0; a < j1; a += kCiffRunMax) {
      const int n = j1 - a < kCiffRunMax ? j1 - a : kCiffRunMax;
      ciff_inputs(in + 2 * (size_t)a, 2 * n, u);
      for (int j = 0; j < n; j++) _mm_storel_pi((__m64*)(out + 2 * (size_t)(a + j)), step(_mm_loadu_pd(u + 2 * j)));
    }
  } else {
    for (int j = j0; j < j1; j++) {
      const __m128d u = input(j);
      float* o0 = out + (size_t)j * 2 * m;
      float* o1 = o0 + m;
      for (int b = 0; b < m; b++) {
        const __m128 f = step(u);
        _mm_store_ss(o0 + b, f);
        _mm_store_ss(o1 + b, _mm_shuffle_ps(f, f, 1));
      }
    }
  }

  const __m128d fin[9] = {s0, s1, s2, s3, s4, s5, s6, s7, s8};
  for (int i = 0; i < N; i++) {
    _mm_storel_pd(st0 + i, fin[i]);
    _mm_storeh_pd(st1 + i, fin[i]);
  }
  _mm_storel_pd(prev, pv);
  _mm_storeh_pd(prev + 1, pv);
}

// Stereo CRFB (float, N error taps, R resonators) in lanes 0 and 1 of a
// float vector: the same expressions in the same order as CrfbLoop, the
// dither drawn from each channel's xorshift32 in an integer lane.
template <int N, int R>
__attribute__((always_inline)) inline void crfb_stereo(SdmState* s, const float* in, float* out, int j0, int j1) {
  float* hp = s->err;
  float* rp = s->err2;
  const int m = s->multiplier;
  __m128 h[N], a[N], res[R], g[R];
  for (int k = 0; k < N; k++) {
    h[k] = _mm_setr_ps(hp[k], hp[N + k], 0.0f, 0.0f);
    a[k] = _mm_set1_ps(s->coeff[k]);
  }
  for (int k = 0; k < R; k++) {
    res[k] = _mm_setr_ps(rp[k], rp[R + k], 0.0f, 0.0f);
    g[k] = _mm_set1_ps(s->coeff_g[k]);
  }
  const float amp = s->dither_amp;
  const __m128 ampv = _mm_set1_ps(amp), level = _mm_set1_ps(s->dsd_level), neg = _mm_set1_ps(-s->dsd_level);
  const __m128 k32 = _mm_set1_ps(2.3283064365386963e-10f), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  __m128i rng = _mm_setr_epi32((int)s->rng[0], (int)s->rng[1], 0, 0);
  auto xor32 = [](__m128i& r) __attribute__((always_inline)) {
    r = _mm_xor_si128(r, _mm_slli_epi32(r, 13));
    r = _mm_xor_si128(r, _mm_srli_epi32(r, 17));
    r = _mm_xor_si128(r, _mm_slli_epi32(r, 5));
    // (float) of the unsigned value: both 16-bit halves convert exactly and
    // their sum is rounded once, as the scalar conversion rounds.
    const __m128 hi = _mm_cvtepi32_ps(_mm_srli_epi32(r, 16));
    const __m128 lo = _mm_cvtepi32_ps(_mm_and_si128(r, _mm_set1_epi32(0xFFFF)));
    return _mm_add_ps(_mm_mul_ps(hi, _mm_set1_ps(65536.0f)), lo);
  };
  for (int j = j0; j < j1; j++) {
    // limit_unit: min(1, x) and max(-1, x) keep a NaN, as the scalar form does.
    const __m128 x = _mm_max_ps(_mm_set1_ps(-1.0f),
                                _mm_min_ps(one, _mm_setr_ps(in[2 * j], in[2 * j + 1], 0.0f, 0.0f)));
    float* o0 = out + (size_t)j * 2 * m;
    float* o1 = o0 + m;
    for (int b = 0; b < m; b++) {
      __m128 acc = zero;
      for (int k = N - 1; k >= 0; k--) acc = _mm_add_ps(acc, _mm_mul_ps(a[k], h[k]));
      __m128 accg = zero;
      for (int k = 0; k < R; k++) accg = _mm_add_ps(accg, _mm_mul_ps(g[k], res[k]));
      __m128 v = _mm_add_ps(_mm_sub_ps(x, acc), accg);
      if (amp > 0.0f) {
        const __m128 r1 = xor32(rng);
        const __m128 r2 = xor32(rng);
        v = _mm_add_ps(v, _mm_mul_ps(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(r1, k32), _mm_mul_ps(r2, k32)), one), ampv));
      }
      // v >= 0 gives +level; below zero and NaN give -level.
      const __m128 ge = _mm_cmpge_ps(v, zero);
      const __m128 q = _mm_or_ps(_mm_and_ps(ge, level), _mm_andnot_ps(ge, neg));
      const __m128 d = _mm_sub_ps(x, q);
      for (int k = 0; k < R; k++) res[k] = _mm_add_ps(res[k], d);
      for (int k = N - 1; k > 0; k--) h[k] = h[k - 1];
      h[0] = _mm_sub_ps(q, v);
      _mm_store_ss(o0 + b, q);
      _mm_store_ss(o1 + b, _mm_shuffle_ps(q, q, 1));
    }
  }
  for (int k = 0; k < N; k++) {
    hp[k] = _mm_cvtss_f32(h[k]);
    hp[N + k] = _mm_cvtss_f32(_mm_shuffle_ps(h[k], h[k], 1));
  }
  for (int k = 0; k < R; k++) {
    rp[k] = _mm_cvtss_f32(res[k]);
    rp[R + k] = _mm_cvtss_f32(_mm_shuffle_ps(res[k], res[k], 1));
  }
  s->rng[0] = (uint32_t)_mm_cvtsi128_si32(rng);
  s->rng[1] = (uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(rng, 1));
}

}  // namespace

void sdm_crfb7_stereo_sse2(SdmState* s, const float* in, float* out, int j0, int j1) {
  crfb_stereo<7, 3>(s, in, out, j0, j1);
}

void sdm_crfb9_stereo_sse2(SdmState* s, const float* in, float* out, int j0, int j1) {
  crfb_stereo<9, 4>(s, in, out, j0, j1);
}

void sdm_ciff7_stereo_sse2(SdmState* s, const float* in, float* out, int j0, int j1) {
  ciff_stereo<7>(s, in, out, j0, j1);
}

void sdm_ciff9_stereo_sse2(SdmState* s, const float* in, float* out, int j0, int j1) {
  ciff_stereo<9>(s, in, out, j0, j1);
}

#endif
