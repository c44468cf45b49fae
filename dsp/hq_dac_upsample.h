// HqDac: the "VX DAC" PCM engine. Requantizes interleaved float PCM of one or
// two channels onto the grid of a target word length with designed
// noise-shaping filters and adaptive dither, optionally after integer
// oversampling or a harmonic exciter; oversamples into its own buffer (VX 8x);
// or turns PCM into DSD with a sigma-delta modulator on a worker thread.
//
// Contract:
// - HqDac_Create returns an engine owned by the caller until HqDac_Destroy.
//   Every function takes the engine first and ignores a NULL engine (getters
//   then return 0, or 7 / 5 / 2 for the three noise-shaping getters).
// - No general lock: the owner serialises every call on one engine,
//   HqDac_Process included. Exceptions: the four exciter band-pass setters
//   (SetExciterBPF, ...Enable, ...LowCut, ...HighCut) may run on any thread
//   beside processing; they queue a change that the next block picks up
//   without ever waiting for them.
// - Inside one call HqDac_Process may start and join short-lived threads (a
//   second channel of the requantizer or the exciter); none outlives the call.
// - Mode 3 runs one worker thread per engine ("SDM-Worker") from
//   HqDac_SetSDMConfig until the DSD mode is switched off or the engine is
//   destroyed; it has one block of latency.
// - Buffers returned by HqDac_GetOutput and HqDac_GetDSDOutput belong to the
//   engine; they stay valid until the next HqDac_Process, HqDac_Reset, DSD
//   setter or HqDac_Destroy on the engine.
// - Processing never fails toward the caller and never clips: values beyond
//   +-1.0 pass on (only the optional convolver clamps its own output).
// - Pure DSP: the only side effects are log lines through write_log.
#pragma once

// Dither level follower settings (defaults in brackets).
struct AdaptiveDitherConfig {
  int enable;               // 1: dither gain follows the level [1]; 0: gain 1
  float min_gain;           // gain floor in the fade region, 0..0.2 [0]
  float threshold_low_dB;   // dither fades below this, >= -90 [-80]
  float threshold_high_dB;  // full dither from here, <= -20 [-35]
  int stereo_link;          // 1: both channels follow the louder one [0]
  float attack_ms;          // 0.1..1.0 [0.5]
  float release_ms;         // 20..200 [80]
};

// Transient switching, masking and idle-tone handling settings.
struct AdaptiveNsConfig {
  float transient_threshold_dbfs;  // crest threshold, -30..-6 [-18]
  float hold_ms;                   // 0.5..5 [1]
  float release_ms;                // 2..20 [8]
  int transient_ns_order;          // 5..7; above 5 runs the order-7 filter [5]
  int enable;                      // 0 or 1 [1]
};

struct HqDac;

// Channels 1 or 2; NULL otherwise or when memory runs out.
HqDac* HqDac_Create(int channels);
// Stops the DSD worker, frees everything.
void HqDac_Destroy(HqDac* dac);
// Clears all signal state (histories, detectors, filters, resamplers,
// modulator; restarts a running DSD worker) and keeps every setting and the
// dither generators' sequences.
void HqDac_Reset(HqDac* dac);

// Rate of the PCM that reaches HqDac_Process (<= 0 keeps the rate), source
// word length (outside 1..32 means 24) and output word length (below 1 means
// 24, otherwise clamped to 2..32). Sizes the work buffers.
void HqDac_SetSourceFormat(HqDac* dac, int src_sample_rate, int src_bit_depth, int target_bit_depth);
// 0 passthrough, 1 requantize (with oversampling), 2 exciter + requantize,
// 3 DSD (needs HqDac_SetSDMConfig; without a modulator it requantizes).
// Other values are ignored. Mode 2 also resets the engine.
void HqDac_SetProcMode(HqDac* dac, int mode);
void HqDac_SetPreset(HqDac* dac, int preset);          // exciter preset 0..3
void HqDac_SetNSOrder(HqDac* dac, int order);          // odd 7..25
void HqDac_SetDitherType(HqDac* dac, int type);        // 0..5 (5 = Auto)
void HqDac_SetUpsampleRatio(HqDac* dac, int ratio);    // 1..4
void HqDac_SetTargetSampleRate(HqDac* dac, int rate);  // <= 0 means 352800
void HqDac_SetFilterPreset(HqDac* dac, int preset);    // resampler tier 0..2
// VX 8x: the requantized high-rate block goes to the engine's buffer
// (HqDac_GetOutput); ratio <= 0 means 8.
void HqDac_SetVX8xMode(HqDac* dac, int enable, int ratio);
int HqDac_IsVX8xMode(HqDac* dac);
// NULL restores the defaults; otherwise copied and clamped.
void HqDac_SetAdaptiveDitherConfig(HqDac* dac, const AdaptiveDitherConfig* cfg);
void HqDac_SetAdaptiveNSConfig(HqDac* dac, const AdaptiveNsConfig* cfg);

// Exciter band-pass (any thread). HqDac_SetExciterBPF: on when freq_hz > 0,
// with quality q (<= 0 means 0.7071); the corners stay.
void HqDac_SetExciterBPF(HqDac* dac, float freq_hz, float q);
void HqDac_SetExciterBPFEnable(HqDac* dac, int enabled);
void HqDac_SetExciterBPFLowCut(HqDac* dac, float freq_hz);
void HqDac_SetExciterBPFHighCut(HqDac* dac, float freq_hz);
// Serialised with processing like every other setter.
void HqDac_SetExciterSampleRate(HqDac* dac, int sample_rate);
void HqDac_SetExciterAsymmetry(HqDac* dac, float asymmetry);  // 0..0.8
void HqDac_SetExciterOversampling(HqDac* dac, int ratio);      // 1..4

// DSD mode. Gear 64, 128, 256 or 512 (<= 0: off, other values: 64);
// modulator 0 CRFB7 after PCM upsampling, 1 CIFF7, 2 CIFF9 (other: 1).
// Switching on sets processing mode 3 and starts the worker.
void HqDac_SetSDMConfig(HqDac* dac, int dsd_rate, int mod_type);
void HqDac_SetSDMMode(HqDac* dac, int dsd_rate);
int HqDac_GetSDMMode(HqDac* dac);
int HqDac_GetSDMModType(HqDac* dac);
// The DSD block published by the last HqDac_Process: DSD float bits (+-1.0),
// channels interleaved, earliest first. Returns its frames (DSD samples per
// channel), 0 when none was published; writes *out only when dac and out
// are non-NULL.
int HqDac_GetDSDOutput(HqDac* dac, float** out);

// Processes `frames` interleaved frames in place (VX 8x: into the engine's
// buffer; mode 3: hands them to the worker). Returns frames.
int HqDac_Process(HqDac* dac, float* pcm, int frames);
// VX 8x result of the last block: *out = the buffer, *out_frames = its
// frames at the high rate; returns the frames (0 when the block produced
// none). Returns 0 without writing when an argument is NULL.
int HqDac_GetOutput(HqDac* dac, float** out, int* out_frames);

// Replaces the convolver: ir_data holds ir_taps frames interleaved by the
// engine's channels. Returns 1 when a convolver was built, 0 otherwise
// (no taps, no data, or a response the convolver refuses).
int HqDac_SetConvolutionIR(HqDac* dac, int ir_taps, const float* ir_data);
void HqDac_EnableConvolution(HqDac* dac, int enabled);

int HqDac_GetTargetBitDepth(HqDac* dac);
int HqDac_GetNSOrder(HqDac* dac);
int HqDac_GetDitherType(HqDac* dac);
int HqDac_GetUpsampleRatio(HqDac* dac);
// Frames at the engine rate by which mode 1 and the exciter delay the signal
// when they oversample. The delay is constant: each resampler stage starts
// with silence after creation, HqDac_Reset or a change of rate, ratio or
// tier, and from then on returns exactly the frames of every block. Known
// from the first oversampled block on; 0 before it, when nothing is
// oversampled (modes 0 and 3, VX 8x, mode 1 from 96 kHz), or for NULL.
int HqDac_GetLatencyFrames(HqDac* dac);
