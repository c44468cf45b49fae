// The DSD downsampler's back end: per channel a DC blocker and the 0.5
// scaling, then CLANS-8, the fixed 8th-order modulator that makes one bit
// per sample again (+1.0 / -1.0).
//
// Contract:
// - Pure functions on a caller-owned Clans8State; one thread at a time per
//   state. Nothing is allocated, nothing is logged.
// - Clans8_RunReference is the plain loop, frame by frame and channel by
//   channel; the kernel Clans8_Best picks (a stereo kernel with the two
//   channels in neighbouring lanes of double vectors, after a CPU check for
//   AVX2 and FMA) writes exactly the same bits and leaves exactly the same
//   state.
// - DC blocker, per sample x: y = fma(y1, 0.99999, -x1) + x; x1 = x; y1 = y;
//   the modulator's input is u = (double)(float)(0.5 * y).
// - CLANS-8 on u with states s0..s7 and the previous output p:
//     s0' = s0 + u - p - g1 s1   s1' = s1 + s0
//     s2' = s2 + s1 - g2 s3      s3' = s3 + s2
//     s4' = s4 + s3 - g3 s5      s5' = s5 + s4
//     s6' = s6 + s5 - g4 s7      s7' = s7 + s6
//     q = u + c0 s0' + c1 s1' + ... + c7 s7'   (summed left to right)
//     y = -1 when q < 0, else +1 (q = 0 and NaN give +1); p = y.
//   The states are never limited or reset by the modulator.
#pragma once

struct Clans8State {
  double dc_x1[2], dc_y1[2];
  double s[2][8];
  double prev_y[2];  // 0 after a reset
};

// Runs `count` frames of `ch` (1 or 2) channels: x[c][i] is the input of
// channel c, frame i; out[i * ch + c] receives the bit.
typedef void (*Clans8Run)(Clans8State* st, int ch, const float* const* x, int count, float* out);

void Clans8_RunReference(Clans8State* st, int ch, const float* const* x, int count, float* out);
// The fastest exact kernel this CPU runs, and its name ("avx2" or
// "scalar").
Clans8Run Clans8_Best();
const char* Clans8_BestName();
// The DC blocker alone on values whose bits are not wanted (frames of a
// batch beyond the caller's room still move the blocker on).
void Clans8_DcOnly(Clans8State* st, int c, const float* x, int count);
