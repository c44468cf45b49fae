// AVX-512 kernel of the closed-form resampler: eight taps per vector. Only
// the functions here carry the target; the library itself is built for the
// baseline CPU, and this kernel is used only after a run-time CPU check.
#include <immintrin.h>

#define CFX_TARGET __attribute__((target("avx512f")))
#include "dsp/closed_form_xtr_simd.h"

CfxVgrid cfx_vgrid_avx2();

namespace {

struct Avx512Lanes {
  CFX_LANES(__m512d, __mmask8, 8, _mm512)
  // Enough independent sums to keep both FMA ports busy, few enough for 32
  // registers.
  static constexpr unsigned batch_limit(int nch, cfx_simd::Share s) {
    return s == cfx_simd::kShareWindow || nch == 1 ? 8 : 4;
  }
  CFX_TARGET static M all() { return 0xFF; }
  CFX_TARGET static M first(unsigned n) { return n >= 8 ? (M)0xFF : (M)((1u << n) - 1u); }
  CFX_TARGET static R load_m(const double* p, M m) { return _mm512_maskz_loadu_pd(m, p); }
  // Grid blocks: one window times up to 8 rows where a window has four or
  // more; a 64-byte window load nearly always spans two cache lines, so
  // blocks of several windows, which load more window vectors per sum, run
  // slower there. Runs of fewer rows take up to three windows a block.
  static constexpr unsigned grid_windows = 3;
  static constexpr unsigned lone_window_rows = 4;
  static constexpr unsigned grid_rows(unsigned bw) { return bw == 1 ? 8 : bw == 2 ? 6 : 4; }
  CFX_TARGET static void pin(R& v) { __asm__("" : "+v"(v)); }
  CFX_TARGET static double reduce(R s) {
    // Halves by masked extracts: the unmasked forms trip a false warning in g++ 12.
    const __m256d q = _mm256_add_pd(_mm512_maskz_extractf64x4_pd((__mmask8)0xF, s, 0),
                                    _mm512_maskz_extractf64x4_pd((__mmask8)0xF, s, 1));
    __m128d v = _mm_add_pd(_mm256_castpd256_pd128(q), _mm256_extractf128_pd(q, 1));
    v = _mm_add_sd(v, _mm_unpackhi_pd(v, v));
    return _mm_cvtsd_f64(v);
  }
  CFX_TARGET static void reduce_pairs(R a, R b, R c, R d, float* o1, float* o2) {
    o1[0] = (float)reduce(a);
    o1[1] = (float)reduce(b);
    o2[0] = (float)reduce(c);
    o2[1] = (float)reduce(d);
  }
};

}  // namespace

// The vertical groups run the AVX2 blocks: a 64-byte lane group of 8
// outputs leaves one row vector per block, and the loads then bound it.
const CfxKernel* cfx_kernel_avx512_table() { return cfx_simd::table<Avx512Lanes>("avx512", cfx_vgrid_avx2()); }
