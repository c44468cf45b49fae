// CLANS-8: the plain reference loop and the stereo kernel. The output bit
// only depends on the sign of q, and q's long left-to-right sum is what
// makes the reference slow: each step waits for a chain of eight additions.
// The kernel sums the same products in a shallow tree, with a bound on how
// far any two summation orders of them can differ; when |q| clears the
// bound both orders have the same sign, and only when it does not is the
// left-to-right sum taken. The states are the reference's expressions, so
// bits and states are the reference's to the last bit.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC optimize("fp-contract=off")
#endif

#include "dsd/dsd_clans8.h"
#include "base/cpu_kernels.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace {

constexpr double kG1 = 8.10778762576884e-5, kG2 = 0.000665340842513387, kG3 = 0.00152852264942192,
                 kG4 = 0.00222035724073886;
constexpr double kC[8] = {1.18730059129261,     0.566733317291325,    0.140117339676942,
                          0.0187599862200771,   0.00127685506908071,  8.76397405988154e-6,
                          -1.90294986721073e-6, -7.39020160622772e-8};
constexpr double kDcPole = 0.99999;

// Two sums of the same nine values in different orders differ by at most
// 2 * 8 * 2^-53 times the sum of their magnitudes; 2^-48 leaves room for
// the rounding of that sum itself, and the absolute term covers values
// small enough to lose bits to underflow.
constexpr double kOrderBound = 3.552713678800501e-15;  // 2^-48
constexpr double kTiny = 1e-300;

inline double dc_step(double* x1, double* y1, double x) {
  const double y = std::fma(*y1, kDcPole, -*x1) + x;
  *x1 = x;
  *y1 = y;
  return y;
}

}  // namespace

void Clans8_DcOnly(Clans8State* st, int c, const float* x, int count) {
  for (int i = 0; i < count; i++) dc_step(&st->dc_x1[c], &st->dc_y1[c], x[i]);
}

void Clans8_RunReference(Clans8State* st, int ch, const float* const* x, int count, float* out) {
  for (int i = 0; i < count; i++)
    for (int c = 0; c < ch; c++) {
      const double u = (float)(0.5 * dc_step(&st->dc_x1[c], &st->dc_y1[c], x[c][i]));
      double* s = st->s[c];
      const double p = st->prev_y[c];
      const double s0 = s[0] + u - p - kG1 * s[1], s1 = s[1] + s[0];
      const double s2 = s[2] + s[1] - kG2 * s[3], s3 = s[3] + s[2];
      const double s4 = s[4] + s[3] - kG3 * s[5], s5 = s[5] + s[4];
      const double s6 = s[6] + s[5] - kG4 * s[7], s7 = s[7] + s[6];
      const double q = u + kC[0] * s0 + kC[1] * s1 + kC[2] * s2 + kC[3] * s3 + kC[4] * s4 + kC[5] * s5 +
                       kC[6] * s6 + kC[7] * s7;
      const double y = q < 0.0 ? -1.0 : 1.0;
      s[0] = s0; s[1] = s1; s[2] = s2; s[3] = s3;
      s[4] = s4; s[5] = s5; s[6] = s6; s[7] = s7;
      st->prev_y[c] = y;
      out[(size_t)i * ch + c] = (float)y;
    }
}

namespace {

#define CLANS_TARGET __attribute__((target("avx2,fma")))

CLANS_TARGET inline __m128d vabs(__m128d v) { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }
CLANS_TARGET inline __m256d vabs(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
CLANS_TARGET inline __m128d lo(__m256d v) { return _mm256_castpd256_pd128(v); }
CLANS_TARGET inline __m128d hi(__m256d v) { return _mm256_extractf128_pd(v, 1); }
// (a of both channels, b of both channels).
CLANS_TARGET inline __m256d halves(__m128d a, __m128d b) { return _mm256_set_m128d(b, a); }

// The loop's values, both channels in neighbouring lanes: the states in
// pairs (s0 | s2, s1 | s3, s4 | s6, s5 | s7), so each line of the update is
// one vector operation for two states.
struct Lanes {
  __m256d s02, s13, s46, s57;
  __m128d p;    // the previous output
  __m128d sel;  // its sign bit set where it is -1
  __m128d x1, y1;
};

// One frame. After the first frame p is +1 or -1 (SPEC): both candidates
// for s0' are formed before p is known and the sign of the last q picks
// one, so the loop waits on q, not on q's compare and the subtractions
// after it. The lanes of s2' take "- 0", which changes no value. Every
// value is the reference's expression.
template <int CH, bool SPEC>
CLANS_TARGET __attribute__((always_inline)) inline void clans8_step(Lanes& v, __m128d xin, float* out) {
  const __m128d sign = _mm_set1_pd(-0.0), one = _mm_set1_pd(1.0);
  const __m128d y = _mm_add_pd(_mm_fmadd_pd(v.y1, _mm_set1_pd(kDcPole), _mm_xor_pd(v.x1, sign)), xin);
  v.x1 = xin;
  v.y1 = y;
  const __m128d u = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(_mm_set1_pd(0.5), y)));
  const __m256d uu = _mm256_castpd128_pd256(u);
  // (s0 + u, s2 + s1), then - (p, 0), then - (g1 s1, g2 s3).
  const __m256d a02 = _mm256_add_pd(v.s02, _mm256_permute2f128_pd(uu, v.s13, 0x20));
  const __m256d g02 = _mm256_mul_pd(halves(_mm_set1_pd(kG1), _mm_set1_pd(kG2)), v.s13);
  __m256d n02;
  if (SPEC) {
    const __m256d plus = _mm256_sub_pd(_mm256_sub_pd(a02, _mm256_setr_pd(1.0, 1.0, 0.0, 0.0)), g02);
    const __m256d minus = _mm256_sub_pd(_mm256_sub_pd(a02, _mm256_setr_pd(-1.0, -1.0, 0.0, 0.0)), g02);
    n02 = _mm256_blendv_pd(plus, minus, _mm256_castpd128_pd256(v.sel));  // the upper lanes agree
  } else {
    n02 = _mm256_sub_pd(_mm256_sub_pd(a02, halves(v.p, _mm_setzero_pd())), g02);
  }
  const __m256d n13 = _mm256_add_pd(v.s13, v.s02);
  // (s4 + s3 - g3 s5, s6 + s5 - g4 s7)
  const __m256d n46 = _mm256_sub_pd(_mm256_add_pd(v.s46, _mm256_permute2f128_pd(v.s13, v.s57, 0x21)),
                                    _mm256_mul_pd(halves(_mm_set1_pd(kG3), _mm_set1_pd(kG4)), v.s57));
  const __m256d n57 = _mm256_add_pd(v.s57, v.s46);
  const __m256d t02 = _mm256_mul_pd(halves(_mm_set1_pd(kC[0]), _mm_set1_pd(kC[2])), n02);
  const __m256d t13 = _mm256_mul_pd(halves(_mm_set1_pd(kC[1]), _mm_set1_pd(kC[3])), n13);
  const __m256d t46 = _mm256_mul_pd(halves(_mm_set1_pd(kC[4]), _mm_set1_pd(kC[6])), n46);
  const __m256d t57 = _mm256_mul_pd(halves(_mm_set1_pd(kC[5]), _mm_set1_pd(kC[7])), n57);
  // Everything but c0 s0' (the one term that waits for p) first: (u, t2)
  // takes the place of (t0, t2).
  const __m256d ut2 = _mm256_blend_pd(t02, uu, 0x3);
  const __m256d r4 = _mm256_add_pd(_mm256_add_pd(t13, t57), _mm256_add_pd(t46, ut2));
  const __m256d m4 = _mm256_add_pd(_mm256_add_pd(vabs(t13), vabs(t57)), _mm256_add_pd(vabs(t46), vabs(ut2)));
  const __m128d t0 = lo(t02);
  __m128d q = _mm_add_pd(t0, _mm_add_pd(lo(r4), hi(r4)));
  const __m128d lim = _mm_add_pd(_mm_mul_pd(_mm_add_pd(_mm_add_pd(lo(m4), hi(m4)), vabs(t0)), _mm_set1_pd(kOrderBound)),
                                 _mm_set1_pd(kTiny));
  constexpr int kLanes = CH == 2 ? 3 : 1;
  // Clear of the bound, q is neither 0 nor a NaN, so its sign bit is q < 0.
  v.sel = q;
  if (__builtin_expect((_mm_movemask_pd(_mm_cmpgt_pd(vabs(q), lim)) & kLanes) != kLanes, 0)) {
    // Too close to zero to trust the order (or not a number): the
    // reference's left-to-right sum.
    q = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(u, t0), lo(t13)), hi(t02)), hi(t13));
    q = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(q, lo(t46)), lo(t57)), hi(t46)), hi(t57));
    v.sel = _mm_cmplt_pd(q, _mm_setzero_pd());
  }
  // -1.0 is +1.0 with the sign bit.
  v.p = _mm_or_pd(_mm_and_pd(v.sel, sign), one);
  v.s02 = n02, v.s13 = n13, v.s46 = n46, v.s57 = n57;
  const __m128 f = _mm_cvtpd_ps(v.p);
  if (CH == 2)
    _mm_storel_pi((__m64*)out, f);
  else
    *out = _mm_cvtss_f32(f);
}

// Both channels in the two lanes of each half (a mono call runs lane 1 on
// silence and drops it). The states are named values, not an array, so
// they stay in registers for the whole call.
template <int CH>
CLANS_TARGET inline void clans8_lanes(Clans8State* st, const float* const* x, int count, float* out) {
  auto pair = [](const double* a) __attribute__((always_inline)) { return _mm_set_pd(a[CH - 1], a[0]); };
  auto states = [st](int a, int b) __attribute__((always_inline)) {
    return _mm256_set_pd(st->s[CH - 1][b], st->s[0][b], st->s[CH - 1][a], st->s[0][a]);
  };
  Lanes v;
  v.s02 = states(0, 2), v.s13 = states(1, 3), v.s46 = states(4, 6), v.s57 = states(5, 7);
  v.p = pair(st->prev_y), v.x1 = pair(st->dc_x1), v.y1 = pair(st->dc_y1);
  v.sel = v.p;
  const float* xa = x[0];
  const float* xb = x[CH - 1];
  auto in = [&](int i) __attribute__((always_inline)) {
    return _mm_set_pd(CH == 2 ? (double)xb[i] : 0.0, (double)xa[i]);
  };
  auto unsure = [](double p) { return p != 1.0 && p != -1.0; };
  int i = 0;
  // After a reset p is 0, not +1 or -1: that frame takes the plain form.
  if (count > 0 && (unsure(st->prev_y[0]) || (CH == 2 && unsure(st->prev_y[1])))) {
    clans8_step<CH, false>(v, in(0), out);
    i = 1;
  }
  for (; i < count; i++) clans8_step<CH, true>(v, in(i), out + (size_t)i * CH);
  auto put = [](__m128d r, double* a) __attribute__((always_inline)) {
    double t[2];
    _mm_storeu_pd(t, r);
    a[0] = t[0];
    if (CH == 2) a[1] = t[1];
  };
  auto put_states = [st, &put](__m256d r, int a, int b) __attribute__((always_inline)) {
    double l[2], h[2];
    put(lo(r), l);
    put(hi(r), h);
    st->s[0][a] = l[0], st->s[0][b] = h[0];
    if (CH == 2) st->s[1][a] = l[1], st->s[1][b] = h[1];
  };
  put_states(v.s02, 0, 2);
  put_states(v.s13, 1, 3);
  put_states(v.s46, 4, 6);
  put_states(v.s57, 5, 7);
  put(v.p, st->prev_y);
  put(v.x1, st->dc_x1);
  put(v.y1, st->dc_y1);
}

CLANS_TARGET void clans8_avx2(Clans8State* st, int ch, const float* const* x, int count, float* out) {
  if (ch == 2)
    clans8_lanes<2>(st, x, count, out);
  else
    clans8_lanes<1>(st, x, count, out);
}

}  // namespace

Clans8Run Clans8_Best() {
  static const Clans8Run best = [] {
    return CpuKernels_Allows(CPU_KERNELS_AVX2) ? clans8_avx2 : Clans8_RunReference;
  }();
  return best;
}

const char* Clans8_BestName() { return Clans8_Best() == Clans8_RunReference ? "scalar" : "avx2"; }
