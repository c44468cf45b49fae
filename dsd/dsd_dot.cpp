// Scalar reference of the DSD FIR kernels and the run-time choice between
// kernels. The vector kernels (dsd_dot_avx2.cpp, dsd_dot_avx512.cpp) compute
// the same sums in the same order, with fused multiply-adds; this one keeps
// every multiply and add apart, whatever the compiler's target.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC optimize("fp-contract=off")
#endif

#include "dsd/dsd_dot.h"

#include <xmmintrin.h>

#include "base/cpu_kernels.h"

// Computes the DSD filters' sums one output at a time in plain C++ and offers them, next to the
// vector versions, as tables of function pointers. DsdDot_Best tries the AVX-512 table, then the
// AVX2 one, and falls back to kScalar. The scalar anfir also finishes the last few outputs of the
// vector anfir kernels, so its order of additions must stay the same as theirs. The remaining
// functions prepare data: nibble indices from packed bits, the rearranged lane table and the
// interleaved phases.
const DsdDotKernel* dsd_dot_avx2_table();
const DsdDotKernel* dsd_dot_avx512_table();

namespace {

void scalar_fir(const float* c, int taps, const float* x, float* out, int n) {
  for (int t = 0; t < n; t++) {
    float acc = 0.0f;
    for (int j = 0; j < taps; j++) acc += c[j] * x[t + j];
    out[t] = acc;
  }
}

void scalar_fir4(const float* c4, int taps, const float* x, float* out, int n) {
  for (int t = 0; t < n; t++)
    for (int p = 0; p < 4; p++) {
      float acc = 0.0f;
      for (int j = 0; j < taps; j++) acc += c4[4 * j + p] * x[t + j];
      out[4 * t + p] = acc;
    }
}

void scalar_fold(const float* c, int half, const float* lo, const float* hi, const float* mid, float cc,
                 float* out, int n) {
  for (int t = 0; t < n; t++) {
    float acc = 0.0f;
    // The hi side runs backwards: with half = 3, output 0 reads hi[0], hi[-1] and hi[-2], so half
    // - 1 samples must exist before hi.
    for (int j = 0; j < half; j++) acc += c[j] * (lo[t + j] + hi[t - j]);
    if (mid) acc += cc * mid[t];
    out[t] = acc;
  }
}

void scalar_halfband(const double* c, const double* odd, const double* cen, float* out, int n) {
  for (int t = 0; t < n; t++) {
    // Centres the mirror pairs: m = 0 reads odd[t + 31] and odd[t + 32], the last tap odd[t] and
    // odd[t + 63].
    const double* o = odd + t + 31;
    double y0 = 0.5 * cen[t], y1 = 0.0;
    for (int m = 0; m < 32; m += 2) {
      y0 += c[m] * (o[-m] + o[1 + m]);
      y1 += c[m + 1] * (o[-m - 1] + o[2 + m]);
    }
    out[t] = (float)(y0 + y1);
  }
}

void scalar_anfir(const double* tbl, const long long* idx, float* out, int n) {
  for (int t = 0; t < n; t++) {
    double acc = 0.0;
    for (int b = 0; b < 8; b++) {
      const int k0 = 8 * b;
      double s = tbl[16 * k0 + (idx[t + 2 * k0] & 15)];
      for (int k = k0 + 1; k < k0 + 8; k++) s += tbl[16 * k + (idx[t + 2 * k] & 15)];
      // The first group is assigned, not added to 0.0, because 0.0 + -0.0 would lose the sign of a
      // negative zero.
      acc = b == 0 ? s : acc + s;
    }
    out[t] = (float)acc;
  }
}

// The nibble of bits p .. p + 3.
inline int nibble_at(const unsigned char* bits, int p) {
  // Joins two bytes because a nibble can straddle them: p = 6 takes bits 6 and 7 of one byte and
  // bits 0 and 1 of the next. The second byte is read even when it contributes nothing.
  return ((bits[p >> 3] | bits[(p >> 3) + 1] << 8) >> (p & 7)) & 15;
}

void scalar_anfir_bits(const double* tbl, const double*, const unsigned char* bits, float* out, int n) {
  for (int t = 0; t < n; t++) {
    double acc = 0.0;
    for (int b = 0; b < 8; b++) {
      const int k0 = 8 * b;
      double s = tbl[16 * k0 + nibble_at(bits, 2 * t + 4 * k0)];
      for (int k = k0 + 1; k < k0 + 8; k++) s += tbl[16 * k + nibble_at(bits, 2 * t + 4 * k)];
      acc = b == 0 ? s : acc + s;
    }
    out[t] = (float)acc;
  }
}

// Filled by position, in DsdDotKernel's member order; fir and fir4 share a signature, so swapping
// them would still compile.
const DsdDotKernel kScalar = {"scalar",     scalar_fir,   scalar_fir4,      scalar_fold,
                              scalar_halfband, scalar_anfir, scalar_anfir_bits};

}  // namespace

// anfir_bits through a kernel's anfir: the nibbles of a pass of outputs are
// spread into a small index array first.
void dsd_dot_anfir_via_idx(void (*anfir)(const double*, const long long*, float*, int), const double* tbl,
                           const unsigned char* bits, float* out, int n) {
  constexpr int kPass = 1024;  // a multiple of 4: every pass starts on a byte
  // Output t reads up to idx[t + 126], hence the 128 extra entries.
  alignas(64) long long idx[kPass + 128];
  for (int o0 = 0; o0 < n; o0 += kPass) {
    const int cnt = n - o0 < kPass ? n - o0 : kPass;
    const unsigned char* b = bits + o0 / 4;
    for (int q = 0; q < cnt + 128; q += 4) {
      const unsigned w = (unsigned)b[q >> 2] | (unsigned)b[(q >> 2) + 1] << 8;
      idx[q] = w & 15;
      idx[q + 1] = (w >> 2) & 15;
      idx[q + 2] = (w >> 4) & 15;
      idx[q + 3] = (w >> 6) & 15;
    }
    anfir(tbl, idx, out + o0, cnt);
  }
}

void DsdDot_AnfirLanes(const double* tbl, double* lanes) {
  for (int v = 0; v < 16; v++)
    for (int h = 0; h < 2; h++)
      for (int k = 0; k < 8; k++)
        for (int j = 0; j < 4; j++) lanes[((2 * v + h) * 8 + k) * 4 + j] = tbl[16 * (8 * (j + 4 * h) + k) + v];
}

void DsdDot_InterleaveCentre(const float* even, const float* centre, float k, float* out, int n) {
  int t = 0;
  // Each round turns e0..e3 and c0..c3 into e0, k c0, e1, k c1, then e2, k c2, e3, k c3; the
  // scalar loop takes the last n % 4.
  for (const __m128 kv = _mm_set1_ps(k); t + 4 <= n; t += 4) {
    const __m128 a = _mm_loadu_ps(even + t), b = _mm_mul_ps(kv, _mm_loadu_ps(centre + t));
    _mm_storeu_ps(out + 2 * t, _mm_unpacklo_ps(a, b));
    _mm_storeu_ps(out + 2 * t + 4, _mm_unpackhi_ps(a, b));
  }
  for (; t < n; t++) {
    out[2 * t] = even[t];
    out[2 * t + 1] = k * centre[t];
  }
}

const DsdDotKernel* DsdDot_Scalar() { return &kScalar; }

const DsdDotKernel* DsdDot_Avx2() {
  return CpuKernels_Allows(CPU_KERNELS_AVX2) ? dsd_dot_avx2_table() : nullptr;
}

const DsdDotKernel* DsdDot_Avx512() {
  return CpuKernels_Allows(CPU_KERNELS_AVX512) ? dsd_dot_avx512_table() : nullptr;
}

const DsdDotKernel* DsdDot_Best() {
  // The static is initialised once, on the first call, and later calls return the same pointer.
  static const DsdDotKernel* best = [] {
    if (const DsdDotKernel* k = DsdDot_Avx512()) return k;
    if (const DsdDotKernel* k = DsdDot_Avx2()) return k;
    return &kScalar;
  }();
  return best;
}
