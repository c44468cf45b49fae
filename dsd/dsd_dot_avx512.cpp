// AVX-512 FIR kernels of the DSD filters: sixteen outputs per vector. Only
// the functions here carry the target; the library is built for the
// baseline CPU and this table is used only after a run-time CPU check.
#include <immintrin.h>

#include "dsd/dsd_dot.h"

#define DSD_TARGET __attribute__((target("avx512f")))
#include "dsd/dsd_dot_simd.h"

namespace {

// The masked forms of the shuffles: the plain ones trip a false warning in
// g++ 12.
DSD_TARGET inline __m512 lo_ps(__m512 a, __m512 b) { return _mm512_maskz_unpacklo_ps(0xFFFF, a, b); }
DSD_TARGET inline __m512 hi_ps(__m512 a, __m512 b) { return _mm512_maskz_unpackhi_ps(0xFFFF, a, b); }
DSD_TARGET inline __m512 lo_pd(__m512 a, __m512 b) {
  return _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xFF, _mm512_castps_pd(a), _mm512_castps_pd(b)));
}
DSD_TARGET inline __m512 hi_pd(__m512 a, __m512 b) {
  return _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xFF, _mm512_castps_pd(a), _mm512_castps_pd(b)));
}
template <int IMM>
DSD_TARGET inline __m512 lanes(__m512 a, __m512 b) {
  return _mm512_maskz_shuffle_f32x4(0xFFFF, a, b, IMM);
}

struct Avx512Lanes {
  DSD_LANES(__m512, __mmask16, 16, _mm512)
  DSD_TARGET static M mask(int n) { return (M)(n >= 16 ? 0xFFFFu : (1u << n) - 1u); }
  DSD_TARGET static R load_m(const float* p, M m) { return _mm512_maskz_loadu_ps(m, p); }
  DSD_TARGET static void store_m(float* p, R v, M m) { _mm512_mask_storeu_ps(p, m, v); }
  // Four phase vectors to time order: t = 0 .. 15, four values each.
  DSD_TARGET static void store4(float* p, R a0, R a1, R a2, R a3) {
    const R b0 = lo_ps(a0, a1), b1 = hi_ps(a0, a1), b2 = lo_ps(a2, a3), b3 = hi_ps(a2, a3);
    const R d0 = lo_pd(b0, b2), d1 = hi_pd(b0, b2), d2 = lo_pd(b1, b3), d3 = hi_pd(b1, b3);
    // di holds t = 4 q + i in 128-bit lane q; gather the lanes by q.
    const R e0 = lanes<0x44>(d0, d1), e1 = lanes<0x44>(d2, d3);
    const R e2 = lanes<0xEE>(d0, d1), e3 = lanes<0xEE>(d2, d3);
    _mm512_storeu_ps(p, lanes<0x88>(e0, e1));
    _mm512_storeu_ps(p + 16, lanes<0xDD>(e0, e1));
    _mm512_storeu_ps(p + 32, lanes<0x88>(e2, e3));
    _mm512_storeu_ps(p + 48, lanes<0xDD>(e2, e3));
  }
};

DSD_DOUBLES(Avx512Doubles, __m512d, 8, _mm512, _mm256_storeu_ps)

}  // namespace

const DsdDotKernel* dsd_dot_avx512_table() { return dsd_simd::table<Avx512Lanes, Avx512Doubles>("avx512"); }
