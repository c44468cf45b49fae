// PCM-to-DSD converter: interleaved float PCM at src_rate becomes the DSD
// float bit stream (+1.0 / -1.0 per bit period and channel, channels
// interleaved, earliest first) at src_rate * dsd_rate bits per second and
// channel. A cascade of x2 half-band interpolators and one 1025-tap x4
// polyphase stage (Ext3) raise the rate; a CIFF7 or CIFF9 modulator at one
// output per input makes the bits.
//
// Contract:
// - PcmToDsd_Create returns a converter owned by the caller until
//   PcmToDsd_Destroy. The config is copied; the caller keeps its buffers.
// - One thread at a time runs Process, Upsample, Modulate, Reset and Destroy
//   (the caller serialises them). The getters read fields fixed at creation
//   and may run on any thread meanwhile.
// - All memory is taken at creation; the single-threaded Process allocates
//   nothing and takes no lock. With num_threads > 1 (stereo CIFF) the two
//   channels' filter chains run on two worker threads owned by the
//   converter, a pass ahead of the caller, which runs the stereo modulator;
//   Destroy stops and joins them before anything is freed. The bits are the
//   single-threaded ones either way.
// - Histories, modulator and dither carry over from call to call: blocks of
//   any sizes form one stream; Reset starts a new one.
// - Functions accept NULL and do nothing (getters return 0 / NULL).
#pragma once

enum PcmToDsdFilterType {
  PCM2DSD_FILTER_POLY_SINC_EXT3 = 0,
  PCM2DSD_FILTER_SINC_L = 1,
};

enum PcmToDsdPhaseType {
  PCM2DSD_PHASE_MINIMUM = 0,
  PCM2DSD_PHASE_LINEAR = 1,
};

struct PcmToDsdConfig {
  int dsd_rate;             // DSD bits per PCM frame: 8, 16, 32, 64, 128 or 256
  int channels;             // 1 or 2
  int src_rate;             // 8000 .. 384000 Hz
  int filter_type;          // PcmToDsdFilterType, stored only
  int phase_type;           // 0: minimum-phase Ext3 table, else linear phase
  int use_avx2;             // stored only
  int num_threads;          // > 1: two workers (stereo only)
  int mod_type;             // 2: CIFF9, else CIFF7
  int src_bit_depth;        // dither only for 1..16
  int enable_tpdf_dither;   // non-zero asks for TPDF dither
};

struct PcmToDsd;

// NULL for an invalid config (NULL, channels not 1/2, dsd_rate outside the
// list, src_rate outside 8000..384000) or exhausted memory.
PcmToDsd* PcmToDsd_Create(const PcmToDsdConfig* cfg);
void PcmToDsd_Destroy(PcmToDsd* p);
// Clears every history, the modulator and the dither generators: the same
// input then gives the same output as a new converter.
void PcmToDsd_Reset(PcmToDsd* p);

// Converts `frames` interleaved frames. Returns 0 with *dsd_frames =
// frames * dsd_rate, dsd_out holding that many frames; -1 (nothing changes)
// for NULL pointers, frames <= 0 or frames > PcmToDsd_MaxBlockFrames.
int PcmToDsd_Process(PcmToDsd* p, const float* pcm_in, int frames, float* dsd_out, int* dsd_frames);
// The filter chain alone (no dither, no modulator): writes frames * dsd_rate
// interleaved frames at the bit clock and returns that count; 0 for NULL
// pointers or frames <= 0. Blocks above the Process limit are run in pieces.
int PcmToDsd_Upsample(PcmToDsd* p, const float* pcm_in, int frames, float* pcm_out);
// The modulator alone on PCM at the bit clock; returns the frames modulated,
// 0 for NULL pointers or frames <= 0.
int PcmToDsd_Modulate(PcmToDsd* p, const float* pcm_in, int frames, float* dsd_out);

// The largest block of PcmToDsd_Process: 2097152 / dsd_rate frames (0 for NULL).
int PcmToDsd_MaxBlockFrames(const PcmToDsd* p);
int PcmToDsd_GetMultiplier(const PcmToDsd* p);
int PcmToDsd_GetBitclock(const PcmToDsd* p);
const PcmToDsdConfig* PcmToDsd_GetConfig(const PcmToDsd* p);
// Delay estimate for the callers' latency bookkeeping (not used inside).
float PcmToDsd_GetLatencyMs(const PcmToDsd* p);
// 1 while the two-worker mode runs.
int PcmToDsd_IsThreaded(const PcmToDsd* p);
int PcmToDsd_AVX2Available(void);
