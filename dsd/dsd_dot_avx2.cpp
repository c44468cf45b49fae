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

// Table k at the nibbles of outputs t .. t + 3.
DSD_TARGET inline __m256d look4(const double* tbl, const long long* idx, int t, int k) {
  const __m256i ix = _mm256_and_si256(_mm256_loadu_si256((const __m256i*)(idx + t + 2 * k)), _mm256_set1_epi64x(15));
  return _mm256_i64gather_pd(tbl + 16 * k, ix, 8);
}

// Four outputs per vector, each table looked up with a gather.
DSD_TARGET void anfir(const double* tbl, const long long* idx, float* out, int n) {
  int t = 0;
  for (; t + 4 <= n; t += 4) {
    __m256d acc = _mm256_setzero_pd();
    for (int b = 0; b < 8; b++) {
      __m256d s = look4(tbl, idx, t, 8 * b);
#pragma GCC unroll 8
      for (int k = 8 * b + 1; k < 8 * b + 8; k++) s = _mm256_add_pd(s, look4(tbl, idx, t, k));
      acc = b == 0 ? s : _mm256_add_pd(acc, s);
    }
    Avx2Doubles::to_float(acc, out + t);
  }
  if (t < n) DsdDot_Scalar()->anfir(tbl, idx + t, out + t, n - t);
}

DSD_TARGET inline unsigned long long word_at(const unsigned char* p) {
  unsigned long long w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}

// The 6 bits at bit 4 j of word w, as the byte offset of their entry in a
// pair table (16 bytes an entry); j < 8.
DSD_TARGET inline size_t pair_at(unsigned long long w, int j) {
  return (size_t)(j == 0 ? w << 4 : w >> (4 * j - 4)) & 0x3F0;
}

// G vectors of four outputs from bit 0 of b. Outputs 4 i and 4 i + 1 meet
// table k at bit 4 (k + 2 i), outputs 4 i + 2 and 4 i + 3 at the next
// nibble: one 16-byte pair entry fills each half of a vector. The 6-bit
// windows are taken in bit order, each once, and every vector whose two
// windows are then at hand takes its next table (so each vector's tables
// still come in order).
template <int G>
DSD_TARGET inline void anfir_pairs(const char* pairs, const unsigned char* b, float* out) {
  static_assert(G <= 4, "a block's windows come from two words");
  __m256d acc[G];
#pragma GCC unroll 1
  for (int blk = 0; blk < 8; blk++) {
    const unsigned long long w0 = word_at(b + 4 * blk), w1 = word_at(b + 4 * blk + 4);
    const char* pb = pairs + 8192 * blk;
    __m256d s[G];
    size_t prev = pair_at(w0, 0);
#pragma GCC unroll 16
    for (int j = 1; j < 8 + 2 * G; j++) {
      const size_t cur = pair_at(j < 8 ? w0 : w1, j & 7);
#pragma GCC unroll 4
      for (int i = 0; i < G; i++) {
        const int k = j - 1 - 2 * i;
        if (k < 0 || k > 7) continue;
        const __m128d lo = _mm_loadu_pd((const double*)(pb + (prev + 1024 * k)));
        const __m128d hi = _mm_loadu_pd((const double*)(pb + (cur + 1024 * k)));
        const __m256d v = _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
        s[i] = k == 0 ? v : _mm256_add_pd(s[i], v);
      }
      prev = cur;
    }
#pragma GCC unroll 4
    for (int i = 0; i < G; i++) acc[i] = blk == 0 ? s[i] : _mm256_add_pd(acc[i], s[i]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < G; i++) Avx2Doubles::to_float(acc[i], out + 4 * i);
}

DSD_TARGET void anfir_bits(const double* tbl, const double* pairs, const unsigned char* bits, float* out, int n) {
  const char* pp = reinterpret_cast<const char*>(pairs);
  int t = 0;
  for (; t + 8 <= n; t += 8) anfir_pairs<2>(pp, bits + t / 4, out + t);
  for (; t + 4 <= n; t += 4) anfir_pairs<1>(pp, bits + t / 4, out + t);
  if (t < n) DsdDot_Scalar()->anfir_bits(tbl, pairs, bits + t / 4, out + t, n - t);
}

}  // namespace

const DsdDotKernel* dsd_dot_avx2_table() { return dsd_simd::table<Avx2Lanes, Avx2Doubles>("avx2", anfir, anfir_bits); }
