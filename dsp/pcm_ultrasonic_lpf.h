// Ultrasonic low-pass for PCM at 352.8 kHz: a fixed 255-tap linear-phase FIR
// (Kaiser-windowed sinc, -6 dB at 45 kHz, unity gain at DC) that removes the
// shaped noise DSD-to-PCM conversion leaves above the audio band.
//
// Contract:
// - The creator owns the record until PcmUltraLpf_Destroy.
// - One thread at a time per record (the audio thread of the DSD-to-PCM path);
//   no locks, no allocation after creation.
// - Output is delayed by PcmUltraLpf_LatencyFrames() frames; the first frames
//   of a stream carry the run-in from zero history. Filtering in blocks of any
//   size gives the same output as one block.
#pragma once

inline constexpr int kUltraLpfTaps = 255;
inline constexpr int kUltraLpfRate = 352800;

struct PcmUltraLpf;

// channels must be 1 or 2; NULL otherwise or when memory runs out.
PcmUltraLpf* PcmUltraLpf_Create(int channels);
void PcmUltraLpf_Destroy(PcmUltraLpf* f);
// Zeroes the history (after seeks, new files, toggling the setting).
void PcmUltraLpf_Reset(PcmUltraLpf* f);
// 1 when |rate - 352800| <= 16 Hz, else 0.
int PcmUltraLpf_SupportsRate(int rate);
// The filter's delay: 127 frames.
int PcmUltraLpf_LatencyFrames();
// Filters `frames` interleaved frames in place; does nothing for NULL f or pcm
// or frames <= 0. The rate is not checked here.
void PcmUltraLpf_Process(PcmUltraLpf* f, float* pcm, int frames);
// The routing's gate: filters the block and returns 1 when
// PcmUltraLpf_SupportsRate accepts sample_rate; otherwise (or for NULL f or
// pcm, or frames <= 0) leaves the block and the history untouched and
// returns 0.
int PcmUltraLpf_ProcessAtRate(PcmUltraLpf* f, float* pcm, int frames, int sample_rate);
// The first half and the centre of the symmetric response: h[0..127], with
// h[k] = h[254 - k]. Points to a constant table.
const double* PcmUltraLpf_Coeffs();
