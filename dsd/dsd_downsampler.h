// DSD downsampler: reduces a DSD float bit stream (one float per bit and
// channel, interleaved, earliest first) by 2, 4, 8 or 16 and stays in DSD.
// A 255-tap low-pass evaluated on the packed bits halves the rate, 127-tap
// half-band stages halve it further, a DC blocker and a gain of 0.5 follow,
// and the fixed 8th-order CLANS-8 modulator makes one bit per sample again
// (+1.0 / -1.0).
//
// Contract:
// - Create returns a downsampler owned by the caller until Destroy; every
//   buffer is taken at creation.
// - One caller thread per downsampler. A stereo batch of 32768 frames or
//   more runs channel 1 on a helper thread that the call starts and joins
//   itself (smaller ones are done sooner on the caller alone); the caller
//   never sees it.
// - State runs on from call to call (an odd frame at the end of a call waits
//   for the next), so consecutive calls behave like one long call, until
//   Reset.
// - The process-wide bit lookup tables are built once, under a once-guard.
// - Output bits do not depend on the CPU or on how the stream is cut into
//   calls: the low-pass sums its nibble tables in one fixed order in every
//   kernel (DsdDotKernel::anfir), the half-band likewise, and the CLANS-8
//   kernel is exact (dsd/dsd_clans8.h).
// - A value > 0 is a 1 bit; 0.0 counts as 0 (-1).
#pragma once

struct DsdDownsampler;

// NULL unless channels is 1 or 2, max_batch_frames >= 1024 and the pair is
// accepted: output 0 means 256; output 64, 128 or 256; input 128 or 256 only
// with factor 2 or 4; input 512 or 1024 to any lower output. NULL also when
// memory runs out.
DsdDownsampler* DsdDownsampler_CreateEx(int input_mult, int output_mult, int channels, int max_batch_frames);
// Output 256.
DsdDownsampler* DsdDownsampler_Create(int input_mult, int channels, int max_batch_frames);
void DsdDownsampler_Destroy(DsdDownsampler* ds);
void DsdDownsampler_Reset(DsdDownsampler* ds);
// Converts in_frames frames and writes up to out_cap frames to out_bits;
// returns the frames written (0 for NULL arguments or non-positive counts).
// Size out_cap for the whole input: (in_frames + 1) / factor + 1 frames.
int DsdDownsampler_Process(DsdDownsampler* ds, const float* in_bits, int in_frames, float* out_bits, int out_cap);
int DsdDownsampler_Factor(const DsdDownsampler* ds);      // 1 for NULL
int DsdDownsampler_InputRate(const DsdDownsampler* ds);   // 0 for NULL
int DsdDownsampler_OutputRate(const DsdDownsampler* ds);  // 0 for NULL

// The filter tables (for their tests): 255 low-pass taps and the 32
// half-band side taps.
const double* DsdDownsampler_AnfirCoeffs();
const double* DsdDownsampler_HalfBandCoeffs();
