// AVX2 packing kernel of the DoP encoder: eight frames of a channel per
// compare. Only the function here carries the target; it is used only after
// a run-time CPU check.
#include <immintrin.h>

#include <array>

#include "dsd/dop_encoder_internal.h"

namespace {

constexpr std::array<uint8_t, 256> kByteReversed = [] {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    int r = 0;
    for (int b = 0; b < 8; ++b) r |= ((v >> b) & 1) << (7 - b);
    t[v] = static_cast<uint8_t>(r);
  }
  return t;
}();

__attribute__((target("avx2"))) void avx2_pack_stereo(const float* x, int groups, uint16_t* words) {
  const __m256 zero = _mm256_setzero_ps();
  for (int g = 0; g < groups; ++g, x += 32) {
    unsigned l = 0, r = 0;
    for (int q = 0; q < 2; ++q) {
      // a = L0 R0 L1 R1 | L2 R2 L3 R3, b = L4 R4 ... L7 R7: the shuffles give
      // L0 L1 L4 L5 | L2 L3 L6 L7, the permute puts the pairs in order.
      const __m256 a = _mm256_loadu_ps(x + 16 * q), b = _mm256_loadu_ps(x + 16 * q + 8);
      const __m256 lv = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
      const __m256 rv = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
      // Ordered compare: NaN is not below zero, so it is a 1 bit.
      const int ml = ~_mm256_movemask_ps(_mm256_cmp_ps(lv, zero, _CMP_LT_OQ)) & 0xFF;
      const int mr = ~_mm256_movemask_ps(_mm256_cmp_ps(rv, zero, _CMP_LT_OQ)) & 0xFF;
      l = l << 8 | kByteReversed[ml];
      r = r << 8 | kByteReversed[mr];
    }
    words[2 * g] = static_cast<uint16_t>(l);
    words[2 * g + 1] = static_cast<uint16_t>(r);
  }
}

const DopPackKernel kAvx2 = {"avx2", avx2_pack_stereo};

}  // namespace

const DopPackKernel* dop_pack_kernel_avx2_table() { return &kAvx2; }
