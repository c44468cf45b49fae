// Closed-form polyphase resampler: converts interleaved float PCM between two
// integer sample rates with an exact rational ratio P/Q (output/input, both
// reduced by their gcd). The filter is a windowed sinc computed at creation
// and stored as P phases of T = 2 * M taps; products are summed in double.
// The window's far tails are skipped: the edge taps whose weight together
// stays below 2^-32 of a phase's unit gain (about 24 of 256 at each end for
// the default window), so each output moves by less than a 256th of a
// float's resolution at full scale.
//
// Contract:
// - The record belongs to its creator until ClosedFormXtr_Destroy. No locks,
//   no threads: one thread uses a record at a time. Processing allocates
//   nothing.
// - Output frame m is the filtered input at position m * Q / P + M (input
//   frames counted from 0 at creation or reset), so the output lags the input
//   by M input frames; ClosedFormXtr_DelayOutFrames gives that in output frames.
// - Input is kept in a ring of kClosedFormXtrRingFrames frames per channel, so
//   input pushes and output pulls may differ in size. A caller that leaves
//   outputs unread for longer than the ring holds loses the oldest of them; no
//   output is ever computed from overwritten input.
// - The result depends only on the input stream, never on how it was cut into
//   calls or how much output room each call had.
#pragma once

#include <cstddef>

inline constexpr long kClosedFormXtrRingFrames = 131072;
inline constexpr size_t kClosedFormXtrMaxInFrames = 65536;
inline constexpr unsigned kClosedFormXtrMaxChannels = 8;
inline constexpr unsigned kClosedFormXtrMaxPhases = 4096;

struct ClosedFormXtr;

// Rates are rounded to the nearest integer. Returns NULL when a rate is <= 0,
// not finite or above 2^31, rounds to 0, channels is outside 1..8, half_taps
// outside 4..16384, win_pow outside 4..64, the reduced output rate P is above
// 4096, T * P is above 4,000,000, or memory runs out.
ClosedFormXtr* ClosedFormXtr_CreateEx(double in_rate, double out_rate, unsigned channels,
                                      unsigned half_taps, unsigned win_pow);
// Picks M = 128 for upsampling or equal rates, M = floor(Q * 256 / P) clamped
// to 96..16384 for downsampling, and window power 16.
ClosedFormXtr* ClosedFormXtr_Create(double in_rate, double out_rate, unsigned channels);
void ClosedFormXtr_Destroy(ClosedFormXtr* cx);
// Starts a new stream: history zeroed, input and output counters back to 0.
void ClosedFormXtr_Reset(ClosedFormXtr* cx);

// Takes all in_frames input frames and writes up to out_max output frames.
// Returns 0 with *idone = in_frames and *odone = frames written; -1 for a NULL
// argument (nothing written), or -1 with both counts 0 and nothing taken when
// in_frames exceeds kClosedFormXtrMaxInFrames.
int ClosedFormXtr_Process(ClosedFormXtr* cx, const float* in, size_t in_frames, float* out,
                          size_t out_max, size_t* idone, size_t* odone);
// End of stream: writes, up to out_max, the outputs the received input still
// supports when input past the end counts as silence. Call again while it
// fills out_max; a flush that has nothing left writes 0 frames. Returns 0, or
// -1 for a NULL argument. *odone is set to 0 first.
int ClosedFormXtr_Flush(ClosedFormXtr* cx, float* out, size_t out_max, size_t* odone);

// ceil(M * P / Q): the filter's half length in output frames (0 for NULL).
size_t ClosedFormXtr_DelayOutFrames(const ClosedFormXtr* cx);
// T, window power, P (0 for NULL).
unsigned ClosedFormXtr_Taps(const ClosedFormXtr* cx);
unsigned ClosedFormXtr_WinPow(const ClosedFormXtr* cx);
unsigned ClosedFormXtr_Phases(const ClosedFormXtr* cx);
// Name of the dot-product kernel this record runs ("scalar", "avx2",
// "avx512"); "" for NULL.
const char* ClosedFormXtr_KernelName(const ClosedFormXtr* cx);
