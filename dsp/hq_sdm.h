// Sigma-delta modulators: PCM (or oversampled PCM) to a one-bit stream of
// +level / -level values, the raw material of every DSD output.
//
// Contract:
// - One record, SdmState, serves all six loop types. Sdm_Create* returns a
//   modulator owned by the caller, freed with Sdm_Destroy. Creation fixes the
//   channel count, type, order and coefficient sets; only the multiplier, the
//   output level and the dither amplitude change afterwards.
// - No lock inside. One thread runs a modulator at a time, with one exception:
//   for a stereo CIFF7/CIFF9 (Sdm_SupportsChannelSplit) Sdm_ProcessCh for
//   channel 0 and channel 1 may run on two threads at once. Each such call
//   touches only its own channel's loop state; a state-guard trip inside it
//   clears only that channel, and the trip counter is atomic.
// - Reset, destroy and the setters must not overlap processing: the caller
//   serialises them with its own processing.
// - Every loop type has a state guard: after frame 0, 32, 64, ... of a call,
//   a state beyond the type's limit (Sdm_GuardLimit) or not a number clears
//   the loop, counts guard_trips and logs "[SDM] state guard: ..." (first
//   three trips, then every thousandth). Sdm_Process clears every channel;
//   Sdm_ProcessCh only its own. Output goes on from the cleared state.
// - Every function accepts NULL and does nothing (getters return 0).
// - Pure computation: the only side effect is the guard's log line through
//   write_log/write_logf, which the linking program supplies (player or
//   receiver).
// - All loop state carries over from call to call, so consecutive calls
//   modulate one continuous stream.
#pragma once

#include <atomic>
#include <cstdint>

// Loop types (mod_type).
enum SdmModType {
  SDM_TYPE_CIFB = 0,    // error feedback, single precision
  SDM_TYPE_CRFB = 1,    // error feedback + resonators on the encoding error, single precision
  SDM_TYPE_EFM = 2,     // error feedback with pole/zero filter, double
  SDM_TYPE_CRFB7S = 3,  // fixed 7th-order resonator chain, double, states limited to +-4
  SDM_TYPE_CIFF7 = 4,   // 7th-order feed-forward chain, double
  SDM_TYPE_CIFF9 = 5,   // 9th-order feed-forward chain, double
};

// Loop implementations a modulator can be run by (SdmState::kernel).
enum SdmKernel {
  SDM_KERNEL_SCALAR = 0,  // portable reference, every type
  SDM_KERNEL_SSE2 = 1,    // stereo CIFF7/CIFF9 in two double lanes, CRFB in two float lanes (x86-64 baseline)
  SDM_KERNEL_AVX2 = 2,    // the same CIFF loops in the AVX2 encodings (the CRFB stays on SSE2)
};

struct SdmState {
  int channels;        // 1 or 2
  int src_rate;        // input rate given at creation (reported only)
  int dsd_rate;        // DSD multiple given at creation: 8..512; picks the CIFF sets
  int multiplier;      // output values per input sample and channel (> 0)
  int order;           // the type's order
  int max_order;       // length of each channel's err history (= order)
  int num_resonators;  // CRFB: 3 or 4, else 0
  int mod_type;        // SdmModType
  float dsd_level;     // output amplitude; 1.0 from creation and after Sdm_SetMultiplier

  float* err;           // channels * max_order: CIFB/CRFB error history, newest first
  float* err2;          // channels * num_resonators: CRFB resonator integrators
  const float* coeff;   // CIFB table (types 0, 5) or CRFB a table (type 1)
  const float* coeff_g; // CRFB resonator table
  double* err_double;   // double-precision twin of err (Sdm_ProcessDouble)
  double* err2_double;  // double-precision twin of err2

  float dither_amp;  // >= 0; triangular dither before the quantizer of types 0, 1, 2
  uint32_t rng[2];   // one xorshift32 state per channel

  int efm_order;  // 5 or 7
  double efm_FF[8];
  double efm_FB[7];
  double efm_qhist[2][8];  // past quantization errors, newest first
  double efm_phist[2][7];  // past filter outputs, newest first

  double crfb7s_s[2][7];
  double crfb7s_uprev[2];
  double crfb7s_v[2];

  const double* ciff7_a;
  const double* ciff7_g;
  double ciff7_s[2][7];
  double ciff7_prev[2];  // previous output bit (+1 / -1; 0 after reset)

  const double* ciff9_a;
  const double* ciff9_g;
  double ciff9_s[2][9];
  double ciff9_prev[2];

  std::atomic<uint64_t> guard_trips;  // state-guard resets since creation; never cleared

  int kernel;  // SdmKernel running stereo CIFF loops; the best available at creation
};

// Coefficient tables (constant data shared by all modulators).
extern const float g_sdm_coeff_cifb5[5];
extern const float g_sdm_coeff_cifb7[7];
extern const float g_sdm_coeff_cifb9[9];
extern const float g_sdm_coeff_crfb7_a[7];
extern const float g_sdm_coeff_crfb7_g[3];
extern const float g_sdm_coeff_crfb9_a[9];
extern const float g_sdm_coeff_crfb9_g[4];
extern const double g_ciff7_a64[7];
extern const double g_ciff7_g64[3];
extern const double g_ciff7_g128[3];
extern const double g_ciff7_g256[3];
extern const double g_ciff7_g512[3];
extern const double g_ciff9_a64[9];
extern const double g_ciff9_a128[9];
extern const double g_ciff9_a256[9];
extern const double g_ciff9_g64[4];
extern const double g_ciff9_g128[4];
extern const double g_ciff9_g256[4];
extern const double g_ciff9_g512[4];

// Creation. NULL when channels is not 1 or 2, src_rate <= 0, dsd_rate is not
// one of 8, 16, 32, 64, 128, 256, 512, mod_type is outside 0..5, or memory runs
// out. The multiplier starts at dsd_rate.
SdmState* Sdm_CreateEx(int channels, int src_rate, int dsd_rate, int order, int mod_type);
SdmState* Sdm_Create(int channels, int src_rate, int dsd_rate, int order);  // CRFB
SdmState* Sdm_CreateCiff7(int channels, int src_rate, int dsd_rate);
SdmState* Sdm_CreateCiff9(int channels, int src_rate, int dsd_rate);
void Sdm_Destroy(SdmState* s);

// Clears the loop state of every channel. Settings, coefficient choices,
// multiplier, level, dither amplitude, generators and guard_trips stay.
void Sdm_Reset(SdmState* s);

// multiplier > 0: sets it and puts the level back to 1.0; otherwise nothing.
void Sdm_SetMultiplier(SdmState* s, int multiplier);
// Amplitudes <= 0 switch the dither off.
void Sdm_SetDither(SdmState* s, float amplitude);

int Sdm_GetMultiplier(SdmState* s);
int Sdm_GetSrcRate(SdmState* s);
int Sdm_GetDSDRate(SdmState* s);
int Sdm_GetOrder(SdmState* s);
int Sdm_GetModType(SdmState* s);
// 1 for a stereo CIFF7/CIFF9: its channels may run separately (Sdm_ProcessCh).
int Sdm_SupportsChannelSplit(const SdmState* s);

// Modulates `frames` interleaved frames into dsd_out, which must hold
// frames * channels * multiplier floats, in the bit block layout: the value
// for frame j, channel c, step b is at (j * channels + c) * multiplier + b.
// Returns frames * multiplier, or 0 (nothing written) for NULL pointers or
// frames <= 0.
int Sdm_Process(SdmState* s, const float* pcm_in, float* dsd_out, int frames);

// A stereo modulator over two planes: the same as Sdm_Process on the
// interleaved frames (left[j], right[j]), without the interleaved copy.
// Returns frames * multiplier, or 0 (nothing written) for NULL pointers,
// frames <= 0 or a modulator that is not stereo.
int Sdm_ProcessStereo(SdmState* s, const float* left, const float* right, float* dsd_out, int frames);

// One channel of a CIFF7/CIFF9: input i is read at pcm_in[i * in_stride], its
// b-th value goes to dsd_out[out_idx0 + (i * multiplier + b) * out_stride].
// Returns frames * multiplier, or -1 (nothing written) for NULL pointers,
// frames <= 0, a bad channel, strides <= 0 or another type.
int Sdm_ProcessCh(SdmState* s, const float* pcm_in, int in_stride, float* dsd_out, int out_stride,
                  int out_idx0, int frames, int ch_idx);

// As Sdm_Process; types 0, 1 and 2 run in double precision, types 3, 4 and 5
// exactly as in Sdm_Process. Also 0 when the double history is missing.
int Sdm_ProcessDouble(SdmState* s, const float* pcm_in, float* dsd_out, int frames);

// The best kernel this CPU runs (within the kernel-set switch of
// base/cpu_kernels.h), and a short name for it ("scalar", "sse2", "avx2").
int Sdm_BestKernel(void);
const char* Sdm_KernelName(int kernel);

// Guard limit of a loop type: a state beyond it (or not a number) resets the loop.
double Sdm_GuardLimit(int mod_type);
// Frames between two guard checks: every loop, scalar or vector, checks at
// the same frames, so the kernels' outputs stay equal.
inline constexpr int kSdmGuardEvery = 32;
