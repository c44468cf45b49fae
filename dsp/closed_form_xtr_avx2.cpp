// AVX2 + FMA kernel of the closed-form resampler: four taps per vector.
// Only the functions here carry the target; the library itself is built for
// the baseline CPU, and this kernel is used only after a run-time CPU check.
#include <immintrin.h>

#define CFX_TARGET __attribute__((target("avx2,fma")))
#include "dsp/closed_form_xtr_simd.h"

namespace {

struct Avx2Lanes {
  CFX_LANES(__m256d, __m256i, 4, _mm256)
  // Eight independent sums keep both FMA ports busy and fit 16 registers.
  static constexpr unsigned batch_limit(int, cfx_simd::Share) { return 4; }
  CFX_TARGET static M all() { return _mm256_set1_epi64x(-1); }
  CFX_TARGET static M first(unsigned n) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  CFX_TARGET static R load_m(const double* p, M m) { return _mm256_maskload_pd(p, m); }
  // Grid blocks: 12 sums of one window times 6 rows or of three windows
  // times 2 rows, beside the two vectors they share, fit 16 registers and
  // cover the FMA latency; two windows take only 2 rows (3 would spill a sum).
  static constexpr unsigned grid_windows = 3;
  static constexpr unsigned lone_window_rows = ~0u;  // never
  static constexpr unsigned grid_rows(unsigned bw) { return bw == 1 ? 6 : 2; }
  CFX_TARGET static void pin(R& v) { __asm__("" : "+x"(v)); }
  CFX_TARGET static R load_a(const double* p) { return _mm256_load_pd(p); }
  CFX_TARGET static R bcast(const double* p) { return _mm256_broadcast_sd(p); }
  // Vertical blocks: three windows times a channel pair times two vectors
  // (six for a lone channel) are 12 sums beside the two row vectors and a
  // broadcast sample: 15 of the 16 registers.
  static constexpr unsigned vgrid_pair_windows = 3;
  static constexpr unsigned vgrid_lone_windows = 6;
  CFX_TARGET static void store_pair(R a, R b, float* o, size_t stride) {
    const __m128 fa = _mm256_cvtpd_ps(a), fb = _mm256_cvtpd_ps(b);
    const __m128 lo = _mm_unpacklo_ps(fa, fb), hi = _mm_unpackhi_ps(fa, fb);
    if (stride == 2) {
      _mm_storeu_ps(o, lo);
      _mm_storeu_ps(o + 4, hi);
      return;
    }
    _mm_storel_pi((__m64*)o, lo);
    _mm_storeh_pi((__m64*)(o + stride), lo);
    _mm_storel_pi((__m64*)(o + 2 * stride), hi);
    _mm_storeh_pi((__m64*)(o + 3 * stride), hi);
  }
  CFX_TARGET static void store_one(R a, float* o, size_t stride) {
    const __m128 f = _mm256_cvtpd_ps(a);
    if (stride == 1) {
      _mm_storeu_ps(o, f);
      return;
    }
    alignas(16) float t[4];
    _mm_store_ps(t, f);
    for (int i = 0; i < 4; i++) o[i * stride] = t[i];
  }
  CFX_TARGET static double reduce(R q) {
    __m128d v = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
    v = _mm_add_sd(v, _mm_unpackhi_pd(v, v));
    return _mm_cvtsd_f64(v);
  }
  // Four reductions in one: the halves' sums of a and b side by side, then
  // the horizontal adds give (a, c, b, d) in reduce's order.
  CFX_TARGET static void reduce_pairs(R a, R b, R c, R d, float* o1, float* o2) {
    const R ab = _mm256_add_pd(_mm256_permute2f128_pd(a, b, 0x20), _mm256_permute2f128_pd(a, b, 0x31));
    const R cd = _mm256_add_pd(_mm256_permute2f128_pd(c, d, 0x20), _mm256_permute2f128_pd(c, d, 0x31));
    const __m128 f = _mm256_cvtpd_ps(_mm256_hadd_pd(ab, cd));
    const __m128 v = _mm_shuffle_ps(f, f, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storel_pi((__m64*)o1, v);
    _mm_storeh_pi((__m64*)o2, v);
  }
};

}  // namespace

CfxVgrid cfx_vgrid_avx2() { return cfx_simd::vgrid<Avx2Lanes>; }
const CfxKernel* cfx_kernel_avx2_table() { return cfx_simd::table<Avx2Lanes>("avx2", cfx_vgrid_avx2()); }
