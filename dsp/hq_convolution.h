// FFT block convolver: filters interleaved float PCM of one or two channels
// with a fixed impulse response per channel (overlap-save, av_tx complex FFT).
//
// Contract:
// - ConvState_Create copies what it needs from ir_data; the caller keeps it.
//   The returned record belongs to the caller until ConvState_Destroy.
// - The output is the input convolved with each channel's response, with no
//   added delay, continuous across calls and passes of any size, and clamped
//   to -1.0 .. +1.0.
// - Responses are used up to their first kConvMaxIrTaps taps; the rest of a
//   longer one is cut off.
// - The FFT length is chosen so every response convolves linearly: the
//   taps used (L) need half a block of at least L - 1 samples, so a block
//   that is too short for them (requested or automatic) is raised, up to
//   kConvMaxFft.
// - No locks and no threads: one caller at a time per record (the HqDac
//   engine's owner serialises it). Processing allocates nothing.
#pragma once

inline constexpr int kConvMinBlock = 64;
inline constexpr int kConvMaxBlock = 8192;  // the largest block asked for or chosen
inline constexpr int kConvMaxIrTaps = 8192;  // taps of a response that are used
// The FFT that keeps the longest response linear: half a block of at least
// kConvMaxIrTaps - 1 samples.
inline constexpr int kConvMaxFft = 2 * kConvMaxBlock;

struct ConvState;

// ir_data holds ir_taps frames interleaved by ir_channels (1 or 2).
// block_size < 1 picks the smallest power of two of at least 4 * ir_taps;
// any value is then clamped to 64..8192 and raised as stated above.
// Returns NULL for ir_taps <= 0, NULL ir_data, a channel count other than
// 1 or 2, an FFT that cannot be set up or no memory.
ConvState* ConvState_Create(int ir_taps, int ir_channels, const float* ir_data, int block_size);
void ConvState_Destroy(ConvState* s);
// Forgets the input history (silence before the next sample).
void ConvState_Reset(ConvState* s);
// Filters `frames` interleaved frames in place. Does nothing for NULL s or
// data, frames <= 0, or a channel count other than the record's.
// Non-finite input samples enter the history as 0 so one bad sample cannot
// poison the following blocks.
void ConvState_Process(ConvState* s, float* data, int frames, int channels);

// Figures of a record (0 for NULL).
int ConvState_BlockSize(const ConvState* s);
int ConvState_HalfBlock(const ConvState* s);
int ConvState_IrTaps(const ConvState* s);  // the taps used: at most kConvMaxIrTaps
int ConvState_Channels(const ConvState* s);
