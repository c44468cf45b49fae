// Reference DSD-to-PCM converter: averages the DSD float bit stream in groups
// of 4 bits, then decimates by an integer M with a Kaiser-windowed FIR (64 or
// 96 taps) and removes DC with a one-pole blocker.
//
// Contract:
// - DsdRefConv_Create returns a converter owned by the caller until
//   DsdRefConv_Destroy; one thread at a time; no allocation, I/O or logging
//   while processing.
// - The partial 4-bit group, the averaged history, the output phase and the
//   DC blocker carry over between calls until DsdRefConv_Reset.
#pragma once

#include <cstdint>

struct DsdRefConv {
  int channels;      // 1 or 2
  double bitclock;   // Hz
  int out_rate;      // Hz
  int taps;          // 64 or 96
  int M;             // decimation after the 4-bit averaging
  double lpf[96];
  float acc[2];      // running sums of the current group
  int n_acc;         // bits in the group so far
  float hist[2][96]; // averaged values, a ring per channel
  int hist_pos;      // ring slot of the next value
  int hi_since_out;  // averaged values since the last output
  float dc_x1[2], dc_y1[2];
  uint64_t frames_in, frames_out;
};

// NULL unless the bit clock and out_rate are > 0, channels is 1 or 2 and
// bit clock / 4 / out_rate is >= 1 and within 0.01 of an integer; NULL also
// when memory runs out.
DsdRefConv* DsdRefConv_Create(double dsd_bitclock_hz, int out_rate, int channels);
void DsdRefConv_Destroy(DsdRefConv* c);
void DsdRefConv_Reset(DsdRefConv* c);
// Consumes n_frames frames of bits and writes up to max_out_frames
// interleaved PCM frames (clamped to [-1, 1]); returns the frames written.
// Outputs beyond max_out_frames are dropped. 0 for NULL or counts <= 0.
int DsdRefConv_Process(DsdRefConv* c, const float* bits, int n_frames, float* pcm_out, int max_out_frames);
