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

// The low-pass on packed bits, eight group sums a step. Group g of output o
// (tables 8 g .. 8 g + 7) reads the nibbles from bit 2 o + 32 g on, so the
// group sums of outputs t - 16 g, g < 8, all read the eight nibbles from
// bit 2 t: step t looks each nibble up once, in a table whose entry holds
// the four groups' values side by side, and adds the tables in order into
// two vectors of four group sums. The group sums wait in a ring until an
// output has all eight, then are added in group order: every sum is the
// reference's.
namespace anfir_skew {

constexpr int kRing = 256;   // outputs; holds the 112 + kBlock in flight
constexpr int kBlock = 64;   // steps between two rounds of finished outputs
constexpr int kSkew = 112;   // step t finishes output t - 112
constexpr int kEntry = 512;  // bytes of one nibble's entry in the lane table

DSD_TARGET inline __m256d entry(const char* lanes, size_t off) { return _mm256_loadu_pd((const double*)(lanes + off)); }

// Steps I and I + 2 of a quad (I < 2; w the word from bit 2 t): the vectors
// of each step, lane j of half h = group j + 4 h of output t + I - 16 (j + 4 h)
// (a, b for step I; c, d for step I + 2). Table k of step I + 2 reads the
// nibble of table k + 1 of step I, so each nibble is taken from w once.
template <int I>
DSD_TARGET inline void step_pair(const char* lanes, unsigned long long w, __m256d* a, __m256d* b, __m256d* c,
                                 __m256d* d) {
  constexpr size_t kMask = 15u * kEntry;
  unsigned long long x = w << (9 - 2 * I);  // nibble m at bits 9 + 4 m
  size_t off = x & kMask;
  *a = entry(lanes, off);
  *b = entry(lanes, off + 256);
#pragma GCC unroll 8
  for (int m = 1; m < 8; m++) {
    x >>= 4;
    off = x & kMask;
    *a = _mm256_add_pd(*a, entry(lanes, off + 32 * m));
    *b = _mm256_add_pd(*b, entry(lanes, off + 32 * m + 256));
    if (m == 1) {
      *c = entry(lanes, off);
      *d = entry(lanes, off + 256);
    } else {
      *c = _mm256_add_pd(*c, entry(lanes, off + 32 * (m - 1)));
      *d = _mm256_add_pd(*d, entry(lanes, off + 32 * (m - 1) + 256));
    }
  }
  off = (x >> 4) & kMask;
  *c = _mm256_add_pd(*c, entry(lanes, off + 32 * 7));
  *d = _mm256_add_pd(*d, entry(lanes, off + 32 * 7 + 256));
}

// Rows j of a0 .. a3 (lane j of each, in order) to the ring of group g0 + j,
// at output o - 16 j.
DSD_TARGET inline void put_rows(double* ring, int g0, long o, __m256d a0, __m256d a1, __m256d a2, __m256d a3) {
  const __m256d u0 = _mm256_unpacklo_pd(a0, a1), u1 = _mm256_unpackhi_pd(a0, a1);
  const __m256d u2 = _mm256_unpacklo_pd(a2, a3), u3 = _mm256_unpackhi_pd(a2, a3);
  const __m256d r[4] = {_mm256_permute2f128_pd(u0, u2, 0x20), _mm256_permute2f128_pd(u1, u3, 0x20),
                        _mm256_permute2f128_pd(u0, u2, 0x31), _mm256_permute2f128_pd(u1, u3, 0x31)};
#pragma GCC unroll 4
  for (int j = 0; j < 4; j++)
    _mm256_store_pd(ring + kRing * (g0 + j) + ((o - 16 * (g0 + j)) & (kRing - 1)), r[j]);
}

DSD_TARGET inline void quad(const char* lanes, const unsigned char* bits, long t, double* ring) {
  const unsigned long long w = word_at(bits + t / 4);
  __m256d a[4], b[4];
  step_pair<0>(lanes, w, &a[0], &b[0], &a[2], &b[2]);
  step_pair<1>(lanes, w, &a[1], &b[1], &a[3], &b[3]);
  put_rows(ring, 0, t, a[0], a[1], a[2], a[3]);
  put_rows(ring, 4, t, b[0], b[1], b[2], b[3]);
}

// Outputs o .. o + 3: the eight group sums in order.
DSD_TARGET inline __m256d finish(const double* ring, long o) {
  const long i = o & (kRing - 1);
  __m256d acc = _mm256_load_pd(ring + i);
#pragma GCC unroll 8
  for (int g = 1; g < 8; g++) acc = _mm256_add_pd(acc, _mm256_load_pd(ring + kRing * g + i));
  return acc;
}

DSD_TARGET void run(const double* lanes, const unsigned char* bits, float* out, int n) {
  alignas(32) double ring[8 * kRing];
  const char* lp = reinterpret_cast<const char*>(lanes);
  const long steps = (long)n + kSkew;  // step n + 111 finishes the last output
  long done = 0;
  for (long t0 = 0; done < n; t0 += kBlock) {
    const long t1 = t0 + kBlock < steps ? t0 + kBlock : steps;
    for (long t = t0; t < t1; t += 4) quad(lp, bits, t, ring);
    const long ready = t1 - kSkew < n ? t1 - kSkew : n;
    for (; done + 4 <= ready; done += 4) Avx2Doubles::to_float(finish(ring, done), out + done);
    if (ready == n && done < n) {
      float tmp[4];
      Avx2Doubles::to_float(finish(ring, done), tmp);
      for (long i = done; i < n; i++) out[i] = tmp[i - done];
      done = n;
    }
  }
}

}  // namespace anfir_skew

DSD_TARGET void anfir_bits(const double*, const double* lanes, const unsigned char* bits, float* out, int n) {
  if (n > 0) anfir_skew::run(lanes, bits, out, n);
}

// The fold with every load inside one cache line. It loads two vectors per
// multiply-add, so its loads bound it, and a 32-byte load at a sliding
// offset straddles two lines at 7 of the 16 float offsets, where it costs
// two. So a chunk of outputs is staged twice per side, once from a line
// start and once from the middle of a line: which copy holds a vector
// inside one line depends only on its offset modulo 16, so with the taps
// unrolled by 16 every choice is fixed at compile time. The sums are the
// shared kernel's, term for term.
namespace fold_lines {

constexpr int kChunk = 512;    // outputs staged at once, a multiple of 64
constexpr int kMaxHalf = 512;  // longer tables take the shared kernel
constexpr int kStage = kChunk + kMaxHalf + 16;

// A vector that starts o floats after a line start stays in the line.
constexpr bool in_line(int o) { return (o & 15) <= 8; }

// Vector K of a pass at tap R of a block of 16: la, lb (lo) and ha, hb
// (hi) point at the block's first tap in the line-start and mid-line
// copies, each at a line start or the middle of a line.
template <int R, int K>
DSD_TARGET __attribute__((always_inline)) inline __m256 tap(__m256 cj, const float* la, const float* lb,
                                                             const float* ha, const float* hb, __m256 acc) {
  constexpr int o = 8 * K;
  const float* lo = (in_line(R + o) ? la : lb) + R + o;
  const float* hi = (in_line(o - R) ? ha : hb) - R + o;
  return _mm256_fmadd_ps(cj, _mm256_add_ps(_mm256_loadu_ps(lo), _mm256_loadu_ps(hi)), acc);
}

// Tap R of a block of 16 into the eight accumulators a0 .. a7 (named
// locals, so that they stay in registers).
// A vector is read again 8 taps later; the empty asm keeps the compiler
// from holding it that long in a register it does not have.
#define DSD_FOLD_TAP(R)                                  \
  {                                                      \
    asm("" : "+r"(la), "+r"(lb), "+r"(ha), "+r"(hb));    \
    const __m256 cj = _mm256_set1_ps(cb[R]);             \
    a0 = tap<R, 0>(cj, la, lb, ha, hb, a0);              \
    a1 = tap<R, 1>(cj, la, lb, ha, hb, a1);              \
    a2 = tap<R, 2>(cj, la, lb, ha, hb, a2);              \
    a3 = tap<R, 3>(cj, la, lb, ha, hb, a3);              \
    a4 = tap<R, 4>(cj, la, lb, ha, hb, a4);              \
    a5 = tap<R, 5>(cj, la, lb, ha, hb, a5);              \
    a6 = tap<R, 6>(cj, la, lb, ha, hb, a6);              \
    a7 = tap<R, 7>(cj, la, lb, ha, hb, a7);              \
  }

// Passes of 64 outputs over staged copies: t = 0, 64, .. T8 - 64, each
// copy pointer at output 0 of the chunk (line start, or the middle of a
// line for lb and hb).
DSD_TARGET __attribute__((noinline)) void staged(const float* c, int half, const float* LA, const float* LB,
                                                 const float* HA, const float* HB, const float* mid, float cc,
                                                 float* out, int T8) {
  const __m256 cv = _mm256_set1_ps(cc);
  for (int tt = 0; tt < T8; tt += 64) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    const float *la = LA + tt, *lb = LB + tt, *ha = HA + tt, *hb = HB + tt;
    const float* cb = c;
    int j = 0;
    for (; j + 16 <= half; j += 16, cb += 16, la += 16, lb += 16, ha -= 16, hb -= 16) {
      DSD_FOLD_TAP(0) DSD_FOLD_TAP(1) DSD_FOLD_TAP(2) DSD_FOLD_TAP(3)
      DSD_FOLD_TAP(4) DSD_FOLD_TAP(5) DSD_FOLD_TAP(6) DSD_FOLD_TAP(7)
      DSD_FOLD_TAP(8) DSD_FOLD_TAP(9) DSD_FOLD_TAP(10) DSD_FOLD_TAP(11)
      DSD_FOLD_TAP(12) DSD_FOLD_TAP(13) DSD_FOLD_TAP(14) DSD_FOLD_TAP(15)
    }
    // The last taps read the line-start copies: a few straddling loads.
    for (lb = la, hb = ha; j < half; j++, cb++, la++, lb++, ha--, hb--) DSD_FOLD_TAP(0)
    if (mid) {
      const float* m = mid + tt;
      a0 = _mm256_fmadd_ps(cv, _mm256_loadu_ps(m), a0);
      a1 = _mm256_fmadd_ps(cv, _mm256_loadu_ps(m + 8), a1);
      a2 = _mm256_fmadd_ps(cv, _mm256_loadu_ps(m + 16), a2);
      a3 = _mm256_fmadd_ps(cv, _mm256_loadu_ps(m + 24), a3);
      a4 = _mm256_fmadd_ps(cv, _mm256_loadu_ps(m + 32), a4);
      a5 = _mm256_fmadd_ps(cv, _mm256_loadu_ps(m + 40), a5);
      a6 = _mm256_fmadd_ps(cv, _mm256_loadu_ps(m + 48), a6);
      a7 = _mm256_fmadd_ps(cv, _mm256_loadu_ps(m + 56), a7);
    }
    float* o = out + tt;
    _mm256_storeu_ps(o, a0);
    _mm256_storeu_ps(o + 8, a1);
    _mm256_storeu_ps(o + 16, a2);
    _mm256_storeu_ps(o + 24, a3);
    _mm256_storeu_ps(o + 32, a4);
    _mm256_storeu_ps(o + 40, a5);
    _mm256_storeu_ps(o + 48, a6);
    _mm256_storeu_ps(o + 56, a7);
  }
}

DSD_TARGET void fold(const float* c, int half, const float* lo, const float* hi, const float* mid, float cc,
                     float* out, int n) {
  if (half < 16 || half > kMaxHalf || n < 64) {
    dsd_simd::fold<Avx2Lanes>(c, half, lo, hi, mid, cc, out, n);
    return;
  }
  alignas(64) float la[kStage], lb[kStage + 8], ha[kStage], hb[kStage + 8];
  const int lead = (half + 15) & ~15;  // room before hi[t0] for the taps that reach back
  for (int t0 = 0; t0 < n; t0 += kChunk) {
    const int T = n - t0 < kChunk ? n - t0 : kChunk;
    const int T8 = T & ~63;
    if (T8 > 0) {
      // lo[t0 .. t0 + T8 + half - 1) and hi[t0 - half + 1 .. t0 + T8): what the passes read.
      const size_t bytes = sizeof(float) * (size_t)(T8 + half - 1);
      __builtin_memcpy(la, lo + t0, bytes);
      __builtin_memcpy(lb + 8, lo + t0, bytes);
      __builtin_memcpy(ha + lead - (half - 1), hi + t0 - (half - 1), bytes);
      __builtin_memcpy(hb + 8 + lead - (half - 1), hi + t0 - (half - 1), bytes);
      staged(c, half, la, lb + 8, ha + lead, hb + 8 + lead, mid ? mid + t0 : nullptr, cc, out + t0, T8);
    }
    if (T8 < T)
      dsd_simd::fold<Avx2Lanes>(c, half, lo + t0 + T8, hi + t0 + T8, mid ? mid + t0 + T8 : nullptr, cc,
                                out + t0 + T8, T - T8);
  }
}

#undef DSD_FOLD_TAP

}  // namespace fold_lines

}  // namespace

const DsdDotKernel* dsd_dot_avx2_table() {
  return dsd_simd::table<Avx2Lanes, Avx2Doubles>("avx2", anfir, anfir_bits, fold_lines::fold);
}
