// AVX2 + FMA FIR kernels of the DSD filters: eight outputs per vector. Only
// the functions here carry the target; the library is built for the
// baseline CPU and this table is used only after a run-time CPU check.
#include <immintrin.h>

#include "dsd/dsd_dot.h"

#define DSD_TARGET __attribute__((target("avx2,fma")))
#include "dsd/dsd_dot_simd.h"

namespace {

struct Avx2Lanes {
  DSD_LANES(__m256, __m256i, 8, _mm256)
  DSD_TARGET static M mask(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  DSD_TARGET static R load_m(const float* p, M m) { return _mm256_maskload_ps(p, m); }
  DSD_TARGET static void store_m(float* p, R v, M m) { _mm256_maskstore_ps(p, m, v); }
  // Four phase vectors to time order: t = 0 .. 7, four values each.
  DSD_TARGET static void store4(float* p, R a0, R a1, R a2, R a3) {
    const R b0 = _mm256_unpacklo_ps(a0, a1), b1 = _mm256_unpackhi_ps(a0, a1);
    const R b2 = _mm256_unpacklo_ps(a2, a3), b3 = _mm256_unpackhi_ps(a2, a3);
    const R d0 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(b0), _mm256_castps_pd(b2)));
    const R d1 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(b0), _mm256_castps_pd(b2)));
    const R d2 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(b1), _mm256_castps_pd(b3)));
    const R d3 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(b1), _mm256_castps_pd(b3)));
    // di holds t = 4 q + i in 128-bit lane q.
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(d0, d1, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(d2, d3, 0x20));
    _mm256_storeu_ps(p + 16, _mm256_permute2f128_ps(d0, d1, 0x31));
    _mm256_storeu_ps(p + 24, _mm256_permute2f128_ps(d2, d3, 0x31));
  }
};

DSD_DOUBLES(Avx2Doubles, __m256d, 4, _mm256, _mm_storeu_ps)

}  // namespace

// No two-source table permute in AVX2: the nibble low-pass stays scalar.
const DsdDotKernel* dsd_dot_avx2_table() {
  return dsd_simd::table<Avx2Lanes, Avx2Doubles>("avx2", DsdDot_Scalar()->anfir);
}
