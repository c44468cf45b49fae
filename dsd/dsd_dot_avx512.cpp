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

// Eight outputs per vector, tables eight at a time: a table of 16 doubles
// sits in two registers and one two-source permute looks up all eight
// lanes, so a pass over the outputs keeps sixteen registers of tables and
// reads only the nibbles and its running sums.
DSD_TARGET void anfir(const double* tbl, const long long* idx, float* out, int n) {
  constexpr int kPass = 128;  // vectors
  alignas(64) double acc[kPass * 8];
  const int nv = n / 8;
  for (int v0 = 0; v0 < nv; v0 += kPass) {
    const int vn = nv - v0 < kPass ? nv - v0 : kPass;
    for (int b = 0; b < 8; b++) {
      __m512d lo[8], hi[8];
      for (int j = 0; j < 8; j++) {
        lo[j] = _mm512_loadu_pd(tbl + 16 * (8 * b + j));  // callers need not align the tables
        hi[j] = _mm512_loadu_pd(tbl + 16 * (8 * b + j) + 8);
      }
      const long long* ib = idx + 8 * v0 + 16 * b;
      for (int v = 0; v < vn; v++) {
        const long long* ix = ib + 8 * v;
        __m512d s = _mm512_permutex2var_pd(lo[0], _mm512_loadu_si512(ix), hi[0]);
#pragma GCC unroll 8
        for (int j = 1; j < 8; j++)
          s = _mm512_add_pd(s, _mm512_permutex2var_pd(lo[j], _mm512_loadu_si512(ix + 2 * j), hi[j]));
        double* pa = acc + 8 * v;
        _mm512_store_pd(pa, b == 0 ? s : _mm512_add_pd(_mm512_load_pd(pa), s));
      }
    }
    for (int v = 0; v < vn; v++) Avx512Doubles::to_float(_mm512_load_pd(acc + 8 * v), out + 8 * (v0 + v));
  }
  if (8 * nv < n) DsdDot_Scalar()->anfir(tbl, idx + 8 * nv, out + 8 * nv, n - 8 * nv);
}

void anfir_bits(const double* tbl, const double*, const unsigned char* bits, float* out, int n) {
  dsd_dot_anfir_via_idx(anfir, tbl, bits, out, n);
}

}  // namespace

const DsdDotKernel* dsd_dot_avx2_table();

// The fold is the AVX2 one: a 64-byte load at a sliding offset straddles
// two lines at 15 of 16 offsets, and the fold is bound by its loads. Same
// sums, so the bits do not change.
const DsdDotKernel* dsd_dot_avx512_table() {
  return dsd_simd::table<Avx512Lanes, Avx512Doubles>("avx512", anfir, anfir_bits, dsd_dot_avx2_table()->fold);
}
