#include "dsd/dsd_dot.h"

#include <immintrin.h>

namespace {

float scalar_dot(const float* a, const float* x, int n) {
  // Eight partial sums, as the vector kernel keeps them, so both round alike.
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int k = 0;
  for (; k + 8 <= n; k += 8)
    for (int l = 0; l < 8; l++) s[l] += a[k + l] * x[k + l];
  float t = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  for (; k < n; k++) t += a[k] * x[k];
  return t;
}

float scalar_dot_folded(const float* c, const float* lo, const float* hi, int n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int k = 0;
  for (; k + 8 <= n; k += 8)
    for (int l = 0; l < 8; l++) s[l] += c[k + l] * (lo[k + l] + hi[-(k + l)]);
  float t = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  for (; k < n; k++) t += c[k] * (lo[k] + hi[-k]);
  return t;
}

#define DSD_AVX2 __attribute__((target("avx2,fma")))

DSD_AVX2 inline float hsum8(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

DSD_AVX2 float avx2_dot(const float* a, const float* x, int n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(x + k), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(x + k + 8), acc1);
  }
  for (; k + 8 <= n; k += 8)
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(x + k), acc0);
  float t = hsum8(_mm256_add_ps(acc0, acc1));
  for (; k < n; k++) t += a[k] * x[k];
  return t;
}

DSD_AVX2 float avx2_dot_folded(const float* c, const float* lo, const float* hi, int n) {
  const __m256i rev = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256 h0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(hi - k - 7), rev);
    const __m256 h1 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(hi - k - 15), rev);
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(c + k), _mm256_add_ps(_mm256_loadu_ps(lo + k), h0), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(c + k + 8), _mm256_add_ps(_mm256_loadu_ps(lo + k + 8), h1),
                           acc1);
  }
  for (; k + 8 <= n; k += 8) {
    const __m256 h0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(hi - k - 7), rev);
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(c + k), _mm256_add_ps(_mm256_loadu_ps(lo + k), h0), acc0);
  }
  float t = hsum8(_mm256_add_ps(acc0, acc1));
  for (; k < n; k++) t += c[k] * (lo[k] + hi[-k]);
  return t;
}

const DsdDotKernel kScalar = {"scalar", scalar_dot, scalar_dot_folded};
const DsdDotKernel kAvx2 = {"avx2", avx2_dot, avx2_dot_folded};

}  // namespace

const DsdDotKernel* DsdDot_Scalar() { return &kScalar; }

const DsdDotKernel* DsdDot_Best() {
  static const DsdDotKernel* best = [] {
    __builtin_cpu_init();
    return (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) ? &kAvx2 : &kScalar;
  }();
  return best;
}
