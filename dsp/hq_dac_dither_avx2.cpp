// AVX2 kernel of the dither and the idle-tone detector: four Gaussian values
// per vector, eight lag-product partial sums in one vector. The same
// operations in the same order as the scalar reference, multiplies and adds
// apart, so the results are equal to the bit. Only the functions here carry
// the target; they are used only after a run-time CPU check.
#pragma GCC optimize("fp-contract=off")

#include <immintrin.h>

#include <cstdint>

#include "dsp/hq_dac_internal.h"

#define HQ_AVX2 __attribute__((target("avx2")))

namespace {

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

#define HQ_FMA __attribute__((target("avx2,fma")))

HQ_FMA inline float fma_sum(__m256 acc) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// Eight lags per pass over the ring, one load of b[k] shared by eight fused
// multiply-adds: an estimate of each lag's sum (the screen of the idle-tone
// analysis), not its exact value. The zeros past the ring stand in for the
// terms beyond its end, so no lag has a scalar tail.
HQ_FMA void fma_lag_screen(const float* b, int lag0, int lag1, float* out) {
  for (int lag = lag0; lag <= lag1; lag += 8) {
    // The last group ends at lag1 (it may redo a few lags of the one before).
    if (lag + 7 > lag1) lag = lag1 - 7 >= lag0 ? lag1 - 7 : lag0;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const int end = kHqAutocorrLen - lag;
    const float* x = b + lag;
    for (int k = 0; k < end; k += 8) {
      const __m256 base = _mm256_loadu_ps(b + k);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), base, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 1), base, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 2), base, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 3), base, a3);
      a4 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 4), base, a4);
      a5 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 5), base, a5);
      a6 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 6), base, a6);
      a7 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 7), base, a7);
    }
    const __m256 acc[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
    for (int j = 0; j < 8 && lag + j <= lag1; j++) out[lag + j - lag0] = fma_sum(acc[j]);
  }
}

const HqDitherKernel kAvx2Dither = {"avx2", avx2_gauss_units, avx2_lag_products, nullptr};
const HqDitherKernel kAvx2FmaDither = {"avx2+fma", avx2_gauss_units, avx2_lag_products, fma_lag_screen};

}  // namespace

const HqDitherKernel* hq_dither_kernel_avx2_table() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma") ? &kAvx2FmaDither : &kAvx2Dither;
}
