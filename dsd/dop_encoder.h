// DoP encoder: packs the DSD float bit stream into DoP words carried as float
// PCM samples.
//
// Contract:
// - One encoder per stream, used by one thread at a time (its owner's feed
//   thread, or the main thread while the feed is stopped); no lock inside.
// - The encoder owns its output buffer. DoPEncoder_Process returns a pointer
//   into it, valid until the next call on the same encoder.
// - A DoP word is marker << 16 | 16 DSD bits (earliest bit in bit 15); the
//   marker alternates 0x05 (even DoP frame index), 0xFA (odd), both channels of
//   a frame alike. The float is the signed 24-bit word times kDoPFloatScale,
//   chosen so that every word comes back exactly when a 24-bit output scales
//   by 8388607 or 8388608 and rounds or truncates.
// - Create and Reset start a stream: marker 0x05 first, 32 warm-up DoP frames
//   whose data is the idle pattern 0x6969, empty registers. Bits that do not
//   complete a DoP frame stay for the next call, so pieces may be any size.
// - No allocation after creation.
#pragma once

#include <cstdint>

struct DoPEncoder {
  int channels;          // 1 or 2
  int max_dsd_frames;    // the most DSD frames one call may pass
  uint16_t shift_reg[2]; // bits of the current DoP frame, latest in bit 0
  int bit_count[2];      // bits held per channel (0..16)
  uint32_t frame_index;  // DoP frames emitted since creation or reset
  int warmup_frames;     // warm-up length restored by a reset
  int warmup_remaining;
  float* output_buf;     // owned
  int output_capacity;   // floats = max_words * channels
  int max_words;         // DoP frames the buffer holds
};

// Float scale of a DoP word: bit pattern 0x34000001, 2^-23 * (1 + 2^-23).
extern const float kDoPFloatScale;
inline constexpr uint8_t kDoPMarkerEven = 0x05;
inline constexpr uint8_t kDoPMarkerOdd = 0xFA;
// The DSD idle pattern 0x69 0x69 as the data of a DoP word.
inline constexpr uint16_t kDoPIdleData = 0x6969;

// NULL when channels is not 1 or 2, max_dsd_frames <= 0 or memory runs out.
DoPEncoder* DoPEncoder_Create(int channels, int max_dsd_frames);
void DoPEncoder_Destroy(DoPEncoder* enc);
void DoPEncoder_Reset(DoPEncoder* enc);
// Packs dsd_frames frames (value >= 0 is a 1 bit, NaN included). Returns the
// output buffer with *out_frames complete DoP frames, or NULL with
// *out_frames = 0 when none completed or the arguments are bad.
const float* DoPEncoder_Process(DoPEncoder* enc, const float* dsd_bits, int dsd_frames, int* out_frames);
void DoPEncoder_SetFrameIndex(DoPEncoder* enc, uint32_t index);
uint32_t DoPEncoder_GetFrameIndex(const DoPEncoder* enc);
// Warm-up length: <= 0 gives 0, 1..31 give 32, above 4096 gives 4096.
void DoPEncoder_SetWarmupFrames(DoPEncoder* enc, int frames);
// The float that carries one 24-bit DoP word (marker << 16 | data).
float DoPEncoder_WordToFloat(uint32_t word);
