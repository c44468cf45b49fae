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

#define CLANS_TARGET __attribute__((target("fma")))

CLANS_TARGET inline __m128d vabs(__m128d v) { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }

// Both channels in the two lanes (a mono call runs lane 1 on silence and
// drops it). The states are named values, not an array, so they stay in
// registers for the whole call.
template <int CH>
CLANS_TARGET inline void clans8_lanes(Clans8State* st, const float* const* x, int count, float* out) {
  auto pair = [](const double* a) __attribute__((always_inline)) { return _mm_set_pd(a[CH - 1], a[0]); };
  auto lane = [](const double (*s)[8], int k) __attribute__((always_inline)) {
    return _mm_set_pd(s[CH - 1][k], s[0][k]);
  };
  __m128d s0 = lane(st->s, 0), s1 = lane(st->s, 1), s2 = lane(st->s, 2), s3 = lane(st->s, 3);
  __m128d s4 = lane(st->s, 4), s5 = lane(st->s, 5), s6 = lane(st->s, 6), s7 = lane(st->s, 7);
  __m128d p = pair(st->prev_y), x1 = pair(st->dc_x1), y1 = pair(st->dc_y1);
  const __m128d sign = _mm_set1_pd(-0.0);
  const float* xa = x[0];
  const float* xb = x[CH - 1];
  for (int i = 0; i < count; i++) {
    const __m128d xin = _mm_set_pd(CH == 2 ? (double)xb[i] : 0.0, (double)xa[i]);
    const __m128d y = _mm_add_pd(_mm_fmadd_pd(y1, _mm_set1_pd(kDcPole), _mm_xor_pd(x1, sign)), xin);
    x1 = xin;
    y1 = y;
    const __m128d u = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_mul_pd(_mm_set1_pd(0.5), y)));
    const __m128d n0 = _mm_sub_pd(_mm_sub_pd(_mm_add_pd(s0, u), p), _mm_mul_pd(_mm_set1_pd(kG1), s1));
    const __m128d n1 = _mm_add_pd(s1, s0);
    const __m128d n2 = _mm_sub_pd(_mm_add_pd(s2, s1), _mm_mul_pd(_mm_set1_pd(kG2), s3));
    const __m128d n3 = _mm_add_pd(s3, s2);
    const __m128d n4 = _mm_sub_pd(_mm_add_pd(s4, s3), _mm_mul_pd(_mm_set1_pd(kG3), s5));
    const __m128d n5 = _mm_add_pd(s5, s4);
    const __m128d n6 = _mm_sub_pd(_mm_add_pd(s6, s5), _mm_mul_pd(_mm_set1_pd(kG4), s7));
    const __m128d n7 = _mm_add_pd(s7, s6);
    const __m128d t0 = _mm_mul_pd(_mm_set1_pd(kC[0]), n0), t1 = _mm_mul_pd(_mm_set1_pd(kC[1]), n1);
    const __m128d t2 = _mm_mul_pd(_mm_set1_pd(kC[2]), n2), t3 = _mm_mul_pd(_mm_set1_pd(kC[3]), n3);
    const __m128d t4 = _mm_mul_pd(_mm_set1_pd(kC[4]), n4), t5 = _mm_mul_pd(_mm_set1_pd(kC[5]), n5);
    const __m128d t6 = _mm_mul_pd(_mm_set1_pd(kC[6]), n6), t7 = _mm_mul_pd(_mm_set1_pd(kC[7]), n7);
    // Everything but c0 s0' (the one term that waits for p) first.
    const __m128d rest = _mm_add_pd(_mm_add_pd(u, t1), _mm_add_pd(_mm_add_pd(t2, t3),
                                                                  _mm_add_pd(_mm_add_pd(t4, t5), _mm_add_pd(t6, t7))));
    const __m128d mag_rest = _mm_add_pd(
        _mm_add_pd(vabs(u), vabs(t1)),
        _mm_add_pd(_mm_add_pd(vabs(t2), vabs(t3)), _mm_add_pd(_mm_add_pd(vabs(t4), vabs(t5)), _mm_add_pd(vabs(t6), vabs(t7)))));
    __m128d q = _mm_add_pd(t0, rest);
    const __m128d lim =
        _mm_add_pd(_mm_mul_pd(_mm_add_pd(mag_rest, vabs(t0)), _mm_set1_pd(kOrderBound)), _mm_set1_pd(kTiny));
    constexpr int kLanes = CH == 2 ? 3 : 1;
    if (__builtin_expect((_mm_movemask_pd(_mm_cmpgt_pd(vabs(q), lim)) & kLanes) != kLanes, 0)) {
      // Too close to zero to trust the order (or not a number): the
      // reference's left-to-right sum.
      q = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(u, t0), t1), t2), t3);
      q = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(q, t4), t5), t6), t7);
    }
    // -1.0 is +1.0 with the sign bit: set it where q < 0.
    p = _mm_or_pd(_mm_and_pd(_mm_cmplt_pd(q, _mm_setzero_pd()), sign), _mm_set1_pd(1.0));
    s0 = n0, s1 = n1, s2 = n2, s3 = n3, s4 = n4, s5 = n5, s6 = n6, s7 = n7;
    const __m128 f = _mm_cvtpd_ps(p);
    if (CH == 2)
      _mm_storel_pi((__m64*)(out + 2 * (size_t)i), f);
    else
      out[i] = _mm_cvtss_f32(f);
  }
  auto put = [](__m128d v, double* a) __attribute__((always_inline)) {
    double t[2];
    _mm_storeu_pd(t, v);
    a[0] = t[0];
    if (CH == 2) a[1] = t[1];
  };
  double lane0[8], lane1[8];
  const __m128d fin[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  for (int k = 0; k < 8; k++) {
    double t[2];
    _mm_storeu_pd(t, fin[k]);
    lane0[k] = t[0];
    lane1[k] = t[1];
  }
  std::memcpy(st->s[0], lane0, sizeof lane0);
  if (CH == 2) std::memcpy(st->s[1], lane1, sizeof lane1);
  put(p, st->prev_y);
  put(x1, st->dc_x1);
  put(y1, st->dc_y1);
}

CLANS_TARGET void clans8_fma_sse2(Clans8State* st, int ch, const float* const* x, int count, float* out) {
  if (ch == 2)
    clans8_lanes<2>(st, x, count, out);
  else
    clans8_lanes<1>(st, x, count, out);
}

}  // namespace

Clans8Run Clans8_Best() {
  static const Clans8Run best = [] {
    return CpuKernels_Allows(CPU_KERNELS_AVX2) ? clans8_fma_sse2 : Clans8_RunReference;
  }();
  return best;
}

const char* Clans8_BestName() { return Clans8_Best() == Clans8_RunReference ? "scalar" : "fma-sse2"; }
