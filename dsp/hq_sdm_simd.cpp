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

#include <immintrin.h>

#include <cstddef>

#include "dsp/hq_sdm.h"

namespace {

// Same limit and halving as the scalar loop (a NaN passes on to the guard).
inline double ciff_input(float x) { return x > 1.0f ? 0.5 : x < -1.0f ? -0.5 : 0.5 * (double)x; }

// The longest run between two guard points.
constexpr int kCiffRunMax = kSdmGuardEvery;

// ciff_input over the n frames of a run into u (two values a frame, channel
// 0 first), the channels read at l[j * step] and r[j * step] (interleaved
// input: l = in, r = in + 1, step 2; two planes: step 1). min(1, x) and
// max(-1, x) return x when it is not a number, so a NaN passes exactly as
// in ciff_input.
// Two floats into the low lanes (no alignment asked).
inline __m128 two(const float* p) {
  double d;
  __builtin_memcpy(&d, p, sizeof d);
  return _mm_castpd_ps(_mm_set_sd(d));
}

template <bool PLANAR>
inline void ciff_inputs(const float* l, const float* r, int n, double* u) {
  const __m128 one = _mm_set1_ps(1.0f), minus = _mm_set1_ps(-1.0f);
  const __m128d half = _mm_set1_pd(0.5);
  int i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128 v = PLANAR ? _mm_unpacklo_ps(two(l + i), two(r + i)) : _mm_loadu_ps(l + 2 * i);
    const __m128 x = _mm_max_ps(minus, _mm_min_ps(one, v));
    _mm_storeu_pd(u + 2 * i, _mm_mul_pd(half, _mm_cvtps_pd(x)));
    _mm_storeu_pd(u + 2 * i + 2, _mm_mul_pd(half, _mm_cvtps_pd(_mm_movehl_ps(x, x))));
  }
  for (; i < n; i++) {
    u[2 * i] = ciff_input(l[(PLANAR ? 1 : 2) * i]);
    u[2 * i + 1] = ciff_input(r[(PLANAR ? 1 : 2) * i]);
  }
}

// The same with 256-bit conversions, for the AVX2 build of the loop.
template <bool PLANAR>
__attribute__((target("avx2"))) inline void ciff_inputs_avx(const float* l, const float* r, int n,
                                                                           double* u) {
  const __m256 one = _mm256_set1_ps(1.0f), minus = _mm256_set1_ps(-1.0f);
  const __m256d half = _mm256_set1_pd(0.5);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256 v;
    if constexpr (PLANAR) {
      const __m128 a = _mm_loadu_ps(l + i), b = _mm_loadu_ps(r + i);
      v = _mm256_set_m128(_mm_unpackhi_ps(a, b), _mm_unpacklo_ps(a, b));
    } else {
      v = _mm256_loadu_ps(l + 2 * i);
    }
    const __m256 x = _mm256_max_ps(minus, _mm256_min_ps(one, v));
    _mm256_storeu_pd(u + 2 * i, _mm256_mul_pd(half, _mm256_cvtps_pd(_mm256_castps256_ps128(x))));
    _mm256_storeu_pd(u + 2 * i + 4, _mm256_mul_pd(half, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1))));
  }
  for (; i < n; i++) {
    u[2 * i] = ciff_input(l[(PLANAR ? 1 : 2) * i]);
    u[2 * i + 1] = ciff_input(r[(PLANAR ? 1 : 2) * i]);
  }
}

// Frames [j0, j1) of a stereo CIFF call; j0 is 0 or just after a guard
// point (frame 0, 32, 64, ... of the call). After each guard point the
// states are checked as the guard checks them; at the first that fails,
// the state is stored and the frame after the guard point returned, so the
// caller's guard clears it. Otherwise returns j1.
// States live in named locals, not arrays, so that they stay in registers
// across the whole loop: a store and reload per step would put store
// forwarding on the loop-carried dependency.
template <int N, bool PLANAR, bool AVX>
__attribute__((always_inline)) inline int ciff_stereo(SdmState* s, const float* l, const float* r, float* out,
                                                      int j0, int j1) {
  double* st0 = N == 7 ? s->ciff7_s[0] : s->ciff9_s[0];
  double* st1 = N == 7 ? s->ciff7_s[1] : s->ciff9_s[1];
  double* prev = N == 7 ? s->ciff7_prev : s->ciff9_prev;
  const double* a = N == 7 ? s->ciff7_a : s->ciff9_a;
  const double* g = N == 7 ? s->ciff7_g : s->ciff9_g;
  const int m = s->multiplier;
  constexpr int step_in = PLANAR ? 1 : 2;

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
  // The output bit * level, without a conversion or a multiply: +1 * level
  // or -1 * level, told apart by y's sign bit (their bits differ only in
  // the sign, or not at all).
  const float level = s->dsd_level;
  const __m128 pos = _mm_set1_ps(1.0f * level);
  const __m128 flip = _mm_xor_ps(pos, _mm_set1_ps(-1.0f * level));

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
    const __m128 hi = _mm_castpd_ps(y);  // the high halves hold the signs
    return _mm_xor_ps(pos, _mm_and_ps(_mm_shuffle_ps(hi, hi, _MM_SHUFFLE(3, 1, 3, 1)), flip));  // {ch0, ch1, ..}
  };

  // The guard's test on the states in registers: |s| <= limit fails for a
  // value beyond it and for a non-number.
  const __m128d limit = _mm_set1_pd(Sdm_GuardLimit(s->mod_type));
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  auto bad = [&]() __attribute__((always_inline)) {
    auto over = [&](__m128d v) __attribute__((always_inline)) { return _mm_cmpnle_pd(_mm_and_pd(v, magnitude), limit); };
    __m128d b = _mm_or_pd(_mm_or_pd(over(s0), over(s1)), _mm_or_pd(over(s2), over(s3)));
    b = _mm_or_pd(b, _mm_or_pd(_mm_or_pd(over(s4), over(s5)), over(s6)));
    if constexpr (N == 9) b = _mm_or_pd(b, _mm_or_pd(over(s7), over(s8)));
    return _mm_movemask_pd(b) != 0;
  };

  int j = j0;
  double u[2 * kCiffRunMax];
  while (j < j1) {
    const int e = j == 0 ? 1 : (j1 - j < kCiffRunMax ? j1 : j + kCiffRunMax);
    const int n = e - j;
    const float* lj = l + (size_t)j * step_in;
    const float* rj = r + (size_t)j * step_in;
    if constexpr (AVX)
      ciff_inputs_avx<PLANAR>(lj, rj, n, u);
    else
      ciff_inputs<PLANAR>(lj, rj, n, u);
    if (m == 1) {  // the converters' case: the two values of a frame sit side by side
      float* o = out + 2 * (size_t)j;
      for (int i = 0; i < n; i++) _mm_storel_pi((__m64*)(o + 2 * i), step(_mm_loadu_pd(u + 2 * i)));
    } else {
      for (int i = 0; i < n; i++) {
        const __m128d ui = _mm_loadu_pd(u + 2 * i);
        float* o0 = out + (size_t)(j + i) * 2 * m;
        float* o1 = o0 + m;
        for (int b = 0; b < m; b++) {
          const __m128 f = step(ui);
          _mm_store_ss(o0 + b, f);
          _mm_store_ss(o1 + b, _mm_shuffle_ps(f, f, 1));
        }
      }
    }
    j = e;
    if ((e - 1) % kSdmGuardEvery == 0 && bad()) break;
  }

  const __m128d fin[9] = {s0, s1, s2, s3, s4, s5, s6, s7, s8};
  for (int i = 0; i < N; i++) {
    _mm_storel_pd(st0 + i, fin[i]);
    _mm_storeh_pd(st1 + i, fin[i]);
  }
  _mm_storel_pd(prev, pv);
  _mm_storeh_pd(prev + 1, pv);
  return j;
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

// The CIFF loops, built twice: for the baseline CPU and with the AVX2
// encodings (three-operand forms, 256-bit input conversion). The same
// operations in the same order either way, no fused multiply-add.
#define SDM_CIFF_KERNELS(NAME, ATTR, AVX)                                                               \
  ATTR int sdm_ciff7_stereo_##NAME(SdmState* s, const float* in, float* out, int j0, int j1) {           \
    return ciff_stereo<7, false, AVX>(s, in, in + 1, out, j0, j1);                                       \
  }                                                                                                      \
  ATTR int sdm_ciff9_stereo_##NAME(SdmState* s, const float* in, float* out, int j0, int j1) {           \
    return ciff_stereo<9, false, AVX>(s, in, in + 1, out, j0, j1);                                       \
  }                                                                                                      \
  ATTR int sdm_ciff7_planar_##NAME(SdmState* s, const float* l, const float* r, float* out, int j0,      \
                                   int j1) {                                                             \
    return ciff_stereo<7, true, AVX>(s, l, r, out, j0, j1);                                              \
  }                                                                                                      \
  ATTR int sdm_ciff9_planar_##NAME(SdmState* s, const float* l, const float* r, float* out, int j0,      \
                                   int j1) {                                                             \
    return ciff_stereo<9, true, AVX>(s, l, r, out, j0, j1);                                              \
  }

SDM_CIFF_KERNELS(sse2, , false)
SDM_CIFF_KERNELS(avx2, __attribute__((target("avx2"))), true)

#undef SDM_CIFF_KERNELS

#endif
