#include "dsd/dop_encoder.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>

// Not 2^-23: the extra ulp keeps w * K * 8388607 above w - 0.5 for every word,
// so both scalings and both roundings of a 24-bit output give w back.
const float kDoPFloatScale = std::bit_cast<float>(0x34000001u);

static constexpr int kDefaultWarmup = 32;
static constexpr int kMaxWarmup = 4096;

float DoPEncoder_WordToFloat(uint32_t word) {
  int32_t v = static_cast<int32_t>(word & 0xFFFFFFu);
  if (v & 0x800000) v -= 0x1000000;
  return static_cast<float>(v) * kDoPFloatScale;
}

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

const float* DoPEncoder_Process(DoPEncoder* enc, const float* dsd_bits, int dsd_frames, int* out_frames) {
  if (!out_frames) return nullptr;
  *out_frames = 0;
  if (!enc || !dsd_bits || dsd_frames <= 0) return nullptr;
  const int ch = enc->channels;
  int n = 0;
  for (int i = 0; i < dsd_frames; ++i) {
    for (int c = 0; c < ch; ++c) {
      // NaN compares false, so it is a 1 bit like 0.0 and -0.0.
      const uint16_t bit = (dsd_bits[i * ch + c] < 0.0f) ? 0 : 1;
      enc->shift_reg[c] = static_cast<uint16_t>((enc->shift_reg[c] << 1) | bit);
      enc->bit_count[c] += 1;
    }
    if (enc->bit_count[0] < 16) continue;
    if (n == enc->max_words) {
      // Buffer full: the bit just added would start a frame we cannot store.
      for (int c = 0; c < ch; ++c) {
        enc->bit_count[c] -= 1;
        enc->shift_reg[c] = static_cast<uint16_t>(enc->shift_reg[c] >> 1);
      }
      break;
    }
    const uint32_t marker = (enc->frame_index & 1u) ? kDoPMarkerOdd : kDoPMarkerEven;
    for (int c = 0; c < ch; ++c) {
      const uint32_t data = enc->warmup_remaining > 0 ? kDoPIdleData : enc->shift_reg[c];
      enc->output_buf[n * ch + c] = DoPEncoder_WordToFloat(marker << 16 | data);
      enc->shift_reg[c] = 0;
      enc->bit_count[c] = 0;
    }
    if (enc->warmup_remaining > 0) enc->warmup_remaining -= 1;
    enc->frame_index += 1;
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
