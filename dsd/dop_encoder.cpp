#include "dsd/dop_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>

#include "base/cpu_kernels.h"
#include "dsd/dop_encoder_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Not 2^-23: the extra ulp keeps w * K * 8388607 above w - 0.5 for every word,
// so both scalings and both roundings of a 24-bit output give w back.
const float kDoPFloatScale = std::bit_cast<float>(0x34000001u);

static constexpr int kDefaultWarmup = 32;
static constexpr int kMaxWarmup = 4096;

namespace {
inline float dop_word_float(uint32_t word) {
  int32_t v = static_cast<int32_t>(word & 0xFFFFFFu);
  if (v & 0x800000) v -= 0x1000000;
  return static_cast<float>(v) * kDoPFloatScale;
}
}  // namespace

float DoPEncoder_WordToFloat(uint32_t word) { return dop_word_float(word); }

DoPEncoder* DoPEncoder_Create(int channels, int max_dsd_frames) {
  if ((channels != 1 && channels != 2) || max_dsd_frames <= 0) return nullptr;
  DoPEncoder* enc = new (std::nothrow) DoPEncoder{};
  if (!enc) return nullptr;
  enc->channels = channels;
  enc->max_dsd_frames = max_dsd_frames;
  enc->max_words = static_cast<int>((static_cast<int64_t>(max_dsd_frames) + 15) / 16);
  enc->output_capacity = enc->max_words * channels;
  enc->output_buf = new (std::nothrow) float[static_cast<size_t>(enc->output_capacity)]();
  if (!enc->output_buf) {
    delete enc;
    return nullptr;
  }
  enc->warmup_frames = enc->warmup_remaining = kDefaultWarmup;
  return enc;
}

void DoPEncoder_Destroy(DoPEncoder* enc) {
  if (!enc) return;
  delete[] enc->output_buf;
  delete enc;
}

void DoPEncoder_Reset(DoPEncoder* enc) {
  if (!enc) return;
  enc->shift_reg[0] = enc->shift_reg[1] = 0;
  enc->bit_count[0] = enc->bit_count[1] = 0;
  enc->frame_index = 0;
  enc->warmup_remaining = enc->warmup_frames;
}

namespace {

// One DoP frame of the words' data (or the idle pattern while warming up)
// at output frame n.
inline void dop_emit(DoPEncoder* enc, int n, const uint16_t* data) {
  const uint32_t marker = (enc->frame_index & 1u) ? kDoPMarkerOdd : kDoPMarkerEven;
  const bool idle = enc->warmup_remaining > 0;
  for (int c = 0; c < enc->channels; ++c)
    enc->output_buf[n * enc->channels + c] = dop_word_float(marker << 16 | (idle ? kDoPIdleData : data[c]));
  if (idle) enc->warmup_remaining -= 1;
  enc->frame_index += 1;
}

// The bit-by-bit reference.
void scalar_pack_stereo(const float* x, int groups, uint16_t* words) {
  for (int g = 0; g < groups; ++g, x += 32)
    for (int c = 0; c < 2; ++c) {
      unsigned w = 0;
      for (int k = 0; k < 16; ++k) w = w << 1 | (x[2 * k + c] < 0.0f ? 0u : 1u);
      words[2 * g + c] = static_cast<uint16_t>(w);
    }
}

const DopPackKernel kScalarPack = {"scalar", scalar_pack_stereo};

#if defined(__SSE2__)
// The 4-bit value with its bits in the other order.
constexpr uint8_t kNibbleReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// 16 stereo frames of bits into the two channels' words, earliest bit in
// bit 15: a bit is 1 unless its value compares below zero (NaN and -0.0
// are 1 bits, as in the bit-by-bit loop).
void sse2_pack_stereo(const float* x, int groups, uint16_t* words) {
  const __m128 zero = _mm_setzero_ps();
  for (int g = 0; g < groups; ++g, x += 32) {
    unsigned l = 0, r = 0;
    for (int q = 0; q < 4; ++q) {
      const __m128 a = _mm_loadu_ps(x + 8 * q), b = _mm_loadu_ps(x + 8 * q + 4);
      const int ml = ~_mm_movemask_ps(_mm_cmplt_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), zero)) & 15;
      const int mr = ~_mm_movemask_ps(_mm_cmplt_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), zero)) & 15;
      l = l << 4 | kNibbleReversed[ml];
      r = r << 4 | kNibbleReversed[mr];
    }
    words[2 * g] = static_cast<uint16_t>(l);
    words[2 * g + 1] = static_cast<uint16_t>(r);
  }
}

const DopPackKernel kSse2Pack = {"sse2", sse2_pack_stereo};
#endif

// Whole DoP frames packed at a time (a stack buffer of words).
constexpr int kPackRun = 64;

}  // namespace

const float* DoPEncoder_Process(DoPEncoder* enc, const float* dsd_bits, int dsd_frames, int* out_frames) {
  if (!out_frames) return nullptr;
  *out_frames = 0;
  if (!enc || !dsd_bits || dsd_frames <= 0) return nullptr;
  const int ch = enc->channels;
  int n = 0;
  int i = 0;
  while (i < dsd_frames) {
    // Whole DoP frames of a stereo stream 16 bits at a time, while the
    // registers are empty and the buffer has room; the loop below takes the
    // rest bit by bit.
    if (ch == 2 && enc->bit_count[0] == 0) {
      const DopPackKernel* k = dop_pack_kernel_best();
      uint16_t words[2 * kPackRun];
      for (;;) {
        int groups = std::min((dsd_frames - i) / 16, enc->max_words - n);
        if (groups <= 0) break;
        groups = std::min(groups, kPackRun);
        k->pack_stereo(dsd_bits + 2 * static_cast<size_t>(i), groups, words);
        for (int g = 0; g < groups; ++g) dop_emit(enc, n + g, words + 2 * g);
        i += 16 * groups;
        n += groups;
      }
      if (i >= dsd_frames) break;
    }
    for (int c = 0; c < ch; ++c) {
      // NaN compares false, so it is a 1 bit like 0.0 and -0.0.
      const uint16_t bit = (dsd_bits[static_cast<size_t>(i) * ch + c] < 0.0f) ? 0 : 1;
      enc->shift_reg[c] = static_cast<uint16_t>((enc->shift_reg[c] << 1) | bit);
      enc->bit_count[c] += 1;
    }
    ++i;
    if (enc->bit_count[0] < 16) continue;
    if (n == enc->max_words) {
      // Buffer full: the bit just added would start a frame we cannot store.
      for (int c = 0; c < ch; ++c) {
        enc->bit_count[c] -= 1;
        enc->shift_reg[c] = static_cast<uint16_t>(enc->shift_reg[c] >> 1);
      }
      break;
    }
    dop_emit(enc, n, enc->shift_reg);
    for (int c = 0; c < ch; ++c) {
      enc->shift_reg[c] = 0;
      enc->bit_count[c] = 0;
    }
    n += 1;
  }
  *out_frames = n;
  return n > 0 ? enc->output_buf : nullptr;
}

const DopPackKernel* dop_pack_kernel_scalar() { return &kScalarPack; }

const DopPackKernel* dop_pack_kernel_sse2() {
#if defined(__SSE2__)
  return &kSse2Pack;
#else
  return nullptr;
#endif
}

const DopPackKernel* dop_pack_kernel_avx2() {
  return CpuKernels_Allows(CPU_KERNELS_AVX2) ? dop_pack_kernel_avx2_table() : nullptr;
}

const DopPackKernel* dop_pack_kernel_best() {
  static const DopPackKernel* best = [] {
    if (const DopPackKernel* k = dop_pack_kernel_avx2()) return k;
    if (const DopPackKernel* k = dop_pack_kernel_sse2()) return k;
    return &kScalarPack;
  }();
  return best;
}

void DoPEncoder_SetFrameIndex(DoPEncoder* enc, uint32_t index) {
  if (enc) enc->frame_index = index;
}

uint32_t DoPEncoder_GetFrameIndex(const DoPEncoder* enc) { return enc ? enc->frame_index : 0; }

void DoPEncoder_SetWarmupFrames(DoPEncoder* enc, int frames) {
  if (!enc) return;
  int w = frames <= 0 ? 0 : frames < kDefaultWarmup ? kDefaultWarmup : frames > kMaxWarmup ? kMaxWarmup : frames;
  enc->warmup_frames = enc->warmup_remaining = w;
}
