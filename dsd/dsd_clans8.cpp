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

// The loop's values, both channels in neighbouring lanes. The states that
// update alike sit in pairs (s2 | s6, s1 | s5, s3 | s7), each line of the
// update one vector operation for two states; s0, the one that waits for
// the last output, and s4 stand alone.
struct Lanes {
  __m256d a, b, c;  // (s2, s6), (s1, s5), (s3, s7)
  __m128d s0, s4;
  __m128d p;    // the previous output
  __m128d sel;  // its sign bit set where it is -1
  __m128d x1, y1;
};

// One frame. The output waits on q, q on the previous output through s0'
// (and, a frame later, through s1'). After the first frame p is +1 or -1
// (SPEC): both candidates for s0' are formed before p is known and the sign
// of the last q picks one; the terms that do not wait on it are summed
// first, c1 s1' and c5 s5' next, c0 s0' last. Every value is the
// reference's expression.
template <int CH, bool SPEC>
CLANS_TARGET __attribute__((always_inline)) inline void clans8_step(Lanes& v, __m128d xin, float* out) {
  const __m128d sign = _mm_set1_pd(-0.0), one = _mm_set1_pd(1.0);
  const __m128d y = _mm_add_pd(_mm_fmadd_pd(v.y1, _mm_set1_pd(kDcPole), _mm_xor_pd(v.x1, sign)), xin);
  v.x1 = xin;
  v.y1 = y;
  const __m128d u = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(_mm_set1_pd(0.5), y)));
  const __m128d s1 = lo(v.b), s3 = lo(v.c), s5 = hi(v.b);
  const __m128d a0 = _mm_add_pd(v.s0, u), g1s1 = _mm_mul_pd(_mm_set1_pd(kG1), s1);
  __m128d n0;
  if (SPEC)  // a0 - (-1) is a0 + 1 to the bit
    n0 = _mm_blendv_pd(_mm_sub_pd(_mm_sub_pd(a0, one), g1s1), _mm_sub_pd(_mm_sub_pd(a0, _mm_set1_pd(-1.0)), g1s1),
                       v.sel);
  else
    n0 = _mm_sub_pd(_mm_sub_pd(a0, v.p), g1s1);
  const __m128d n4 = _mm_sub_pd(_mm_add_pd(v.s4, s3), _mm_mul_pd(_mm_set1_pd(kG3), s5));
  // (s2 + s1 - g2 s3, s6 + s5 - g4 s7), (s1 + s0, s5 + s4), (s3 + s2, s7 + s6)
  const __m256d na = _mm256_sub_pd(_mm256_add_pd(v.a, v.b), _mm256_mul_pd(halves(_mm_set1_pd(kG2), _mm_set1_pd(kG4)), v.c));
  const __m256d nb = _mm256_add_pd(v.b, halves(v.s0, v.s4));
  const __m256d nc = _mm256_add_pd(v.c, v.a);
  const __m256d ta = _mm256_mul_pd(halves(_mm_set1_pd(kC[2]), _mm_set1_pd(kC[6])), na);
  const __m256d tb = _mm256_mul_pd(halves(_mm_set1_pd(kC[1]), _mm_set1_pd(kC[5])), nb);
  const __m256d tc = _mm256_mul_pd(halves(_mm_set1_pd(kC[3]), _mm_set1_pd(kC[7])), nc);
  const __m128d t4 = _mm_mul_pd(_mm_set1_pd(kC[4]), n4), t0 = _mm_mul_pd(_mm_set1_pd(kC[0]), n0);
  const __m256d tac = _mm256_add_pd(ta, tc);
  const __m128d early = _mm_add_pd(_mm_add_pd(lo(tac), hi(tac)), _mm_add_pd(u, t4));
  __m128d q = _mm_add_pd(t0, _mm_add_pd(early, _mm_add_pd(lo(tb), hi(tb))));
  const __m256d m8 = _mm256_add_pd(_mm256_add_pd(vabs(ta), vabs(tc)), vabs(tb));
  const __m128d mag = _mm_add_pd(_mm_add_pd(lo(m8), hi(m8)), _mm_add_pd(_mm_add_pd(vabs(u), vabs(t4)), vabs(t0)));
  const __m128d lim = _mm_add_pd(_mm_mul_pd(mag, _mm_set1_pd(kOrderBound)), _mm_set1_pd(kTiny));
  constexpr int kLanes = CH == 2 ? 3 : 1;
  // Clear of the bound, q is neither 0 nor a NaN, so its sign bit is q < 0.
  v.sel = q;
  if (__builtin_expect((_mm_movemask_pd(_mm_cmpgt_pd(vabs(q), lim)) & kLanes) != kLanes, 0)) {
    // Too close to zero to trust the order (or not a number): the
    // reference's left-to-right sum.
    q = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(u, t0), lo(tb)), lo(ta)), lo(tc));
    q = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(q, t4), hi(tb)), hi(ta)), hi(tc));
    v.sel = _mm_cmplt_pd(q, _mm_setzero_pd());
  }
  // -1.0 is +1.0 with the sign bit.
  v.p = _mm_or_pd(_mm_and_pd(v.sel, sign), one);
  v.a = na, v.b = nb, v.c = nc, v.s0 = n0, v.s4 = n4;
  const __m128 f = _mm_cvtpd_ps(v.p);
  if (CH == 2)
    _mm_storel_pi((__m64*)out, f);
  else
    *out = _mm_cvtss_f32(f);
}

// Both channels in the two lanes of each half (a mono call runs lane 1 on
// silence and drops it). The states are named values, not an array, so
// they stay in registers for the whole call.
// States i and j of both channels as one vector (a function, not a lambda:
// clang gives a lambda no target, and a 256-bit return needs one).
template <int CH>
CLANS_TARGET inline __m256d clans8_states(const Clans8State* st, int i, int j) {
  return halves(_mm_set_pd(st->s[CH - 1][i], st->s[0][i]), _mm_set_pd(st->s[CH - 1][j], st->s[0][j]));
}

template <int CH>
CLANS_TARGET inline void clans8_lanes(Clans8State* st, const float* const* x, int count, float* out) {
  auto pair = [](const double* a) __attribute__((always_inline)) { return _mm_set_pd(a[CH - 1], a[0]); };
  Lanes v;
  v.a = clans8_states<CH>(st, 2, 6), v.b = clans8_states<CH>(st, 1, 5), v.c = clans8_states<CH>(st, 3, 7);
  v.s0 = _mm_set_pd(st->s[CH - 1][0], st->s[0][0]), v.s4 = _mm_set_pd(st->s[CH - 1][4], st->s[0][4]);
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
  auto put_state = [st, &put](__m128d r, int k) __attribute__((always_inline)) {
    double t[2];
    put(r, t);
    st->s[0][k] = t[0];
    if (CH == 2) st->s[1][k] = t[1];
  };
  put_state(v.s0, 0), put_state(lo(v.b), 1), put_state(lo(v.a), 2), put_state(lo(v.c), 3);
  put_state(v.s4, 4), put_state(hi(v.b), 5), put_state(hi(v.a), 6), put_state(hi(v.c), 7);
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
