// AVX2 kernel of the dither and the idle-tone detector: four generator pairs
// and four Gaussian values per vector, eight lag-product partial sums in one
// vector. The same
// operations in the same order as the scalar reference, multiplies and adds
// apart, so the results are equal to the bit. Only the functions here carry
// the target; they are used only after a run-time CPU check.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "dsp/hq_dac_internal.h"

#define HQ_AVX2 __attribute__((target("avx2")))

namespace {

// A function of its own, not a lambda: a lambda does not take its caller's
// target, and clang then refuses the AVX types in its signature.
HQ_AVX2 inline __m256i load_q(const int16_t* q, int at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + at));
}

struct Avx2Lane {
  using D = __m256d;
  using I = __m256i;
  HQ_AVX2 static D set(double x) { return _mm256_set1_pd(x); }
  HQ_AVX2 static D add(D a, D b) { return _mm256_add_pd(a, b); }
  HQ_AVX2 static D sub(D a, D b) { return _mm256_sub_pd(a, b); }
  HQ_AVX2 static D mul(D a, D b) { return _mm256_mul_pd(a, b); }
  HQ_AVX2 static D div(D a, D b) { return _mm256_div_pd(a, b); }
  HQ_AVX2 static D sqrt(D a) { return _mm256_sqrt_pd(a); }
  HQ_AVX2 static I bits(D a) { return _mm256_castpd_si256(a); }
  HQ_AVX2 static D real(I i) { return _mm256_castsi256_pd(i); }
  HQ_AVX2 static I shr(I i, int n) { return _mm256_srli_epi64(i, n); }
  HQ_AVX2 static I andi(I i, int64_t m) { return _mm256_and_si256(i, _mm256_set1_epi64x(m)); }
  HQ_AVX2 static I ori(I i, int64_t m) { return _mm256_or_si256(i, _mm256_set1_epi64x(m)); }
  HQ_AVX2 static I addi(I i, int64_t m) { return _mm256_add_epi64(i, _mm256_set1_epi64x(m)); }
  HQ_AVX2 static D lt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  HQ_AVX2 static D eqi(I i, int64_t m) { return real(_mm256_cmpeq_epi64(i, _mm256_set1_epi64x(m))); }
  HQ_AVX2 static D sel(D mask, D a, D b) { return _mm256_blendv_pd(b, a, mask); }
  HQ_AVX2 static D xorv(D a, D b) { return _mm256_xor_pd(a, b); }
};

}  // namespace

#define HQ_GAUSS_TARGET HQ_AVX2
#include "dsp/hq_dac_gauss.h"

namespace {

HQ_AVX2 void avx2_gauss_units(const float* u1, const float* u2, int n, double* out) {
  int i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(out + i, hq_gauss::unit<Avx2Lane>(_mm256_cvtps_pd(_mm_loadu_ps(u1 + i)),
                                                       _mm256_cvtps_pd(_mm_loadu_ps(u2 + i))));
  for (; i < n; i++) out[i] = hq_gauss_unit(u1[i], u2[i]);
}

// The sum of the eight lanes as the reference adds its partial sums.
HQ_AVX2 inline float lanes_sum(__m256 acc) {
  const __m128 h = _mm_hadd_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  // h = (s0 + s1, s2 + s3, s4 + s5, s6 + s7)
  const __m128 q = _mm_hadd_ps(h, h);
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
}

HQ_AVX2 inline float tail(const float* b, int lag, int k, int n) {
  float t = 0.0f;
  for (; k < n; k++) t += b[k + lag] * b[k];
  return t;
}

// One lag's sum from k on, continuing acc.
HQ_AVX2 inline float finish(const float* b, int lag, int k, __m256 acc) {
  const int n = kHqAutocorrLen - lag;
  for (; k + 8 <= n; k += 8) acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(b + k + lag), _mm256_loadu_ps(b + k)));
  return lanes_sum(acc) + tail(b, lag, k, n);
}

// Four lags at a time: four independent sums in flight, in named values
// so they stay in registers.
HQ_AVX2 void avx2_lag_products(const float* b, int lag0, int lag1, float* out) {
  int lag = lag0;
  for (; lag + 3 <= lag1; lag += 4) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    const int common = (kHqAutocorrLen - (lag + 3)) / 8 * 8;
    const float* x = b + lag;
    int k = 0;
    for (; k < common; k += 8) {
      const __m256 base = _mm256_loadu_ps(b + k);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(x + k), base));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(x + k + 1), base));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(x + k + 2), base));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(x + k + 3), base));
    }
    out[lag - lag0] = finish(b, lag, k, a0);
    out[lag + 1 - lag0] = finish(b, lag + 1, k, a1);
    out[lag + 2 - lag0] = finish(b, lag + 2, k, a2);
    out[lag + 3 - lag0] = finish(b, lag + 3, k, a3);
  }
  for (; lag <= lag1; lag++) out[lag - lag0] = finish(b, lag, 0, _mm256_setzero_ps());
}

// Any lags, four at a time: each lag's sums run in its own accumulator
// over its own range, as in avx2_lag_products.
HQ_AVX2 void avx2_lag_list(const float* b, const int* lags, int n, float* out) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const int l0 = lags[i], l1 = lags[i + 1], l2 = lags[i + 2], l3 = lags[i + 3];
    const int hi = l0 > l1 ? (l0 > l2 ? (l0 > l3 ? l0 : l3) : (l2 > l3 ? l2 : l3))
                           : (l1 > l2 ? (l1 > l3 ? l1 : l3) : (l2 > l3 ? l2 : l3));
    const int common = (kHqAutocorrLen - hi) / 8 * 8;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < common; k += 8) {
      const __m256 base = _mm256_loadu_ps(b + k);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(b + k + l0), base));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(b + k + l1), base));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(b + k + l2), base));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(b + k + l3), base));
    }
    out[i] = finish(b, l0, common, a0);
    out[i + 1] = finish(b, l1, common, a1);
    out[i + 2] = finish(b, l2, common, a2);
    out[i + 3] = finish(b, l3, common, a3);
  }
  for (; i < n; i++) out[i] = finish(b, lags[i], 0, _mm256_setzero_ps());
}

// The ring's sum. Every value is a multiple of 2^t for its own t (the
// weight of its lowest set bit); when the sum of magnitudes stays below
// 2^(24 + t_min), every partial sum of any order is a multiple of 2^t_min
// below 2^24 of it, so float and double add it exactly and the order does
// not matter. Otherwise (or with a value not finite) the values are added
// in order.
HQ_AVX2 float avx2_ring_sum(const float* b) {
  const __m256i exp_mask = _mm256_set1_epi32(0xFF), mant = _mm256_set1_epi32(0x7FFFFF);
  const __m256i implicit = _mm256_set1_epi32(0x800000), one = _mm256_set1_epi32(1);
  const __m256i none = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256i tmin = none, bad = _mm256_setzero_si256();
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, m0 = s0, m1 = s0;
  for (int k = 0; k < kHqAutocorrLen; k += 8) {
    const __m256 v = _mm256_loadu_ps(b + k);
    const __m256i u = _mm256_castps_si256(v);
    const __m256i e = _mm256_and_si256(_mm256_srli_epi32(u, 23), exp_mask);
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(e, exp_mask));
    const __m256i normal = _mm256_cmpgt_epi32(e, _mm256_setzero_si256());
    const __m256i m = _mm256_or_si256(_mm256_and_si256(u, mant), _mm256_and_si256(normal, implicit));
    // The lowest set bit of the significand, as a float: its exponent is
    // the bit's position (exact: a power of two below 2^24).
    const __m256i low = _mm256_and_si256(m, _mm256_sub_epi32(_mm256_setzero_si256(), m));
    const __m256i pos = _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(low)), 23),
                                         _mm256_set1_epi32(127));
    // Weight of the significand's unit: 2^(e - 150), 2^-149 for subnormals.
    const __m256i t = _mm256_add_epi32(_mm256_sub_epi32(_mm256_max_epi32(e, one), _mm256_set1_epi32(150)), pos);
    const __m256i zero_v = _mm256_cmpeq_epi32(m, _mm256_setzero_si256());
    tmin = _mm256_min_epi32(tmin, _mm256_blendv_epi8(t, none, zero_v));
    const __m256 a = _mm256_andnot_ps(sign, v);
    m0 = _mm256_add_pd(m0, _mm256_cvtps_pd(_mm256_castps256_ps128(a)));
    m1 = _mm256_add_pd(m1, _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
    s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  }
  alignas(32) int tl[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tl), tmin);
  int t = tl[0];
  for (int i = 1; i < 8; i++) t = tl[i] < t ? tl[i] : t;
  alignas(32) double ml[4], sl[4];
  _mm256_store_pd(ml, _mm256_add_pd(m0, m1));
  _mm256_store_pd(sl, _mm256_add_pd(s0, s1));
  const double mag = (ml[0] + ml[1]) + (ml[2] + ml[3]);
  if (_mm256_testz_si256(bad, bad)) {
    if (t == 0x7FFFFFFF) return 0.0f;  // every value +-0: the ordered sum is +0
    // 2^(24 + t) with a margin for the rounding of mag itself (exact when
    // the condition holds, within 2^-45 of the true sum otherwise).
    uint64_t bits = (uint64_t)(1023 + 24 + t) << 52;
    double limit;
    std::memcpy(&limit, &bits, sizeof limit);
    if (mag < limit * (1.0 - 1.0 / 1073741824.0)) return (float)((sl[0] + sl[1]) + (sl[2] + sl[3]));
  }
  float s = 0.0f;
  for (int k = 0; k < kHqAutocorrLen; k++) s += b[k];
  return s;
}

HQ_AVX2 inline float max_lane(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, 1)));
}


// The screen: the ring scaled to 12-bit integers (q = b * s rounded, s =
// 2047 / max |b|, so a lag's sum of products stays below 2^31) and sixteen
// products per instruction, eight lags per pass sharing the load of q[k].
// Each q is b * s within 0.51, so every estimate is within
// 1.02 * sum |b| / s + 67 / s^2 of the lag's true sum, plus the rounding of
// the final scaling; that bound is returned. Needs lag1 - lag0 >= 7.
// energy (may be NULL): the sum of b[k] * b[k] in float, k rising from 0,
// worked in between the passes so its chain of adds overlaps them.
HQ_AVX2 float int_lag_screen_energy(const float* b, int lag0, int lag1, float* out, float* energy) {
  float en = 0.0f;
  int ek = 0;
  auto energy_rest = [&] {
    if (!energy) return;
    for (; ek < kHqAutocorrLen; ek++) en += b[ek] * b[ek];
    *energy = en;
  };
  constexpr int kQ = kHqAutocorrLen + 48;
  alignas(32) int16_t q[kQ];
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 mx = _mm256_setzero_ps(), ab = _mm256_setzero_ps();
  for (int k = 0; k < kHqAutocorrLen; k += 8) {
    const __m256 a = _mm256_andnot_ps(sign, _mm256_loadu_ps(b + k));
    mx = _mm256_max_ps(mx, a);
    ab = _mm256_add_ps(ab, a);
  }
  const float top = max_lane(mx);
  alignas(32) float abl[8];
  _mm256_store_ps(abl, ab);
  const double abs_sum = (double)abl[0] + abl[1] + abl[2] + abl[3] + abl[4] + abl[5] + abl[6] + abl[7];
  if (!(top > 0.0f) || !(top < 1e30f) || lag1 - lag0 < 7) {
    for (int lag = lag0; lag <= lag1; lag++) out[lag - lag0] = 0.0f;
    energy_rest();
    return 1e30f;  // nothing screened out
  }
  const float sc = 2047.0f / top;
  const __m256 vs = _mm256_set1_ps(sc);
  for (int k = 0; k < kHqAutocorrLen; k += 16) {
    const __m256i lo = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(b + k), vs));
    const __m256i hi = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(b + k + 8), vs));
    _mm256_store_si256(reinterpret_cast<__m256i*>(q + k),
                       _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8));
  }
  for (int k = kHqAutocorrLen; k < kQ; k++) q[k] = 0;
  const double inv = 1.0 / ((double)sc * sc);
  const __m256 vinv = _mm256_set1_ps((float)inv);
  for (int lag = lag0; lag <= lag1; lag += 8) {
    if (lag + 7 > lag1) lag = lag1 - 7 >= lag0 ? lag1 - 7 : lag0;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const int end = kHqAutocorrLen - lag;
    for (int k = 0; k < end; k += 16) {
      const __m256i base = load_q(q, k);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(load_q(q, k + lag), base));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(load_q(q, k + lag + 1), base));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(load_q(q, k + lag + 2), base));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(load_q(q, k + lag + 3), base));
      a4 = _mm256_add_epi32(a4, _mm256_madd_epi16(load_q(q, k + lag + 4), base));
      a5 = _mm256_add_epi32(a5, _mm256_madd_epi16(load_q(q, k + lag + 5), base));
      a6 = _mm256_add_epi32(a6, _mm256_madd_epi16(load_q(q, k + lag + 6), base));
      a7 = _mm256_add_epi32(a7, _mm256_madd_epi16(load_q(q, k + lag + 7), base));
    }
    // The eight sums at once: lane j of r is the sum of a_j's lanes.
    const __m256i u0 = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
    const __m256i u1 = _mm256_hadd_epi32(_mm256_hadd_epi32(a4, a5), _mm256_hadd_epi32(a6, a7));
    const __m256i r = _mm256_add_epi32(_mm256_permute2x128_si256(u0, u1, 0x20), _mm256_permute2x128_si256(u0, u1, 0x31));
    _mm256_storeu_ps(out + lag - lag0, _mm256_mul_ps(_mm256_cvtepi32_ps(r), vinv));
    if (energy)
      for (int j = 0; j < 16 && ek < kHqAutocorrLen; j++, ek++) en += b[ek] * b[ek];
  }
  energy_rest();
  // The last term: the estimates' own rounding to float, below 1e-6 of
  // the largest sum there can be (sum b^2 <= 256 top^2).
  return (float)(1.02 * abs_sum / sc + 67.0 * inv + 1e-6 * 256.0 * (double)top * top);
}

HQ_AVX2 float int_lag_screen(const float* b, int lag0, int lag1, float* out) {
  return int_lag_screen_energy(b, lag0, lag1, out, nullptr);
}

// pcg32_nextf of four generator states at once: the output permutation on
// 64-bit lanes, the rotation on their low 32 bits, and the exact scaling.
HQ_AVX2 inline __m128 pcg_units(__m256i old) {
  const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i x = _mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(old, 18), old), 27);
  const __m128i x32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(x, low));
  const __m128i r = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_srli_epi64(old, 59), low));
  const __m128i left = _mm_and_si128(_mm_sub_epi32(_mm_set1_epi32(32), r), _mm_set1_epi32(31));
  const __m128i rot = _mm_or_si128(_mm_srlv_epi32(x32, r), _mm_sllv_epi32(x32, left));
  return _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(rot, 8)), _mm_set1_ps(1.0f / 16777216.0f));
}

// Four pairs a pass: the eight states are formed from the pass's first one
// with the step constants (state after k steps = a[k] s + c[k], mod 2^64),
// so only one multiply a pass waits on the one before.
HQ_AVX2 void avx2_draw_pairs(Pcg32* rng, int m, float* u1, float* u2) {
  constexpr uint64_t kMult = 0x5851f42d4c957f2dULL;
  const uint64_t inc = rng->inc;
  uint64_t a[9], c[9];
  a[0] = 1;
  c[0] = 0;
  for (int k = 1; k <= 8; k++) {
    a[k] = a[k - 1] * kMult;
    c[k] = c[k - 1] * kMult + inc;
  }
  uint64_t s = rng->state;
  int i = 0;
  alignas(32) uint64_t even[4], odd[4];
  for (; i + 4 <= m; i += 4) {
    for (int j = 0; j < 4; j++) {
      even[j] = a[2 * j] * s + c[2 * j];
      odd[j] = a[2 * j + 1] * s + c[2 * j + 1];
    }
    s = a[8] * s + c[8];
    _mm_storeu_ps(u1 + i, pcg_units(_mm256_load_si256(reinterpret_cast<const __m256i*>(even))));
    _mm_storeu_ps(u2 + i, pcg_units(_mm256_load_si256(reinterpret_cast<const __m256i*>(odd))));
  }
  rng->state = s;
  if (i < m) hq_dither_kernel_scalar()->draw_pairs(rng, m - i, u1 + i, u2 + i);
}

const HqDitherKernel kAvx2Dither = {"avx2", avx2_gauss_units, avx2_lag_products, int_lag_screen,
                                    avx2_lag_list, avx2_ring_sum, int_lag_screen_energy, avx2_draw_pairs};

}  // namespace

const HqDitherKernel* hq_dither_kernel_avx2_table() { return &kAvx2Dither; }
