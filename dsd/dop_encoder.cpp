#include "dsd/dop_encoder.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>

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

#if defined(__SSE2__)
// The 4-bit value with its bits in the other order.
constexpr uint8_t kNibbleReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// 16 stereo frames of bits into the two channels' words, earliest bit in
// bit 15: a bit is 1 unless its value compares below zero (NaN and -0.0
// are 1 bits, as in the bit-by-bit loop).
inline void dop_pack16_stereo(const float* x, uint16_t* words) {
  const __m128 zero = _mm_setzero_ps();
  unsigned l = 0, r = 0;
  for (int q = 0; q < 4; ++q) {
    const __m128 a = _mm_loadu_ps(x + 8 * q), b = _mm_loadu_ps(x + 8 * q + 4);
    const int ml = ~_mm_movemask_ps(_mm_cmplt_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), zero)) & 15;
    const int mr = ~_mm_movemask_ps(_mm_cmplt_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), zero)) & 15;
    l = l << 4 | kNibbleReversed[ml];
    r = r << 4 | kNibbleReversed[mr];
  }
  words[0] = static_cast<uint16_t>(l);
  words[1] = static_cast<uint16_t>(r);
}
#endif

}  // namespace

const float* DoPEncoder_Process(DoPEncoder* enc, const float* dsd_bits, int dsd_frames, int* out_frames) {
  if (!out_frames) return nullptr;
  *out_frames = 0;
  if (!enc || !dsd_bits || dsd_frames <= 0) return nullptr;
  const int ch = enc->channels;
  int n = 0;
  int i = 0;
  while (i < dsd_frames) {
#if defined(__SSE2__)
    // Whole DoP frames of a stereo stream 16 bits at a time, while the
    // registers are empty and the buffer has room; the loop below takes the
    // rest bit by bit.
    if (ch == 2 && enc->bit_count[0] == 0) {
      uint16_t words[2];
      for (; dsd_frames - i >= 16 && n < enc->max_words; i += 16, ++n) {
        dop_pack16_stereo(dsd_bits + 2 * static_cast<size_t>(i), words);
        dop_emit(enc, n, words);
      }
      if (i >= dsd_frames) break;
    }
#endif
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

void DoPEncoder_SetFrameIndex(DoPEncoder* enc, uint32_t index) {
  if (enc) enc->frame_index = index;
}

uint32_t DoPEncoder_GetFrameIndex(const DoPEncoder* enc) { return enc ? enc->frame_index : 0; }

void DoPEncoder_SetWarmupFrames(DoPEncoder* enc, int frames) {
  if (!enc) return;
  int w = frames <= 0 ? 0 : frames < kDefaultWarmup ? kDefaultWarmup : frames > kMaxWarmup ? kMaxWarmup : frames;
  enc->warmup_frames = enc->warmup_remaining = w;
}
