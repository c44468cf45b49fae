// FIR kernels of the DSD filters (PCM-to-DSD chain, rate converter): each
// call computes a run of consecutive outputs, one output per vector lane, so
// a tap is loaded once for a whole vector of outputs.
//
// Contract:
// - Pure functions, any thread. The scalar kernel is the reference; the
//   AVX2+FMA and AVX-512 kernels are picked at run time after a CPU check
//   (never assumed) and are tested against it.
// - Every output is one sum in tap order, j = 0 first: the vector kernels
//   fuse each multiply-add and round alike (AVX2 and AVX-512 agree bit for
//   bit); the scalar kernel multiplies and adds apart, so it agrees with them
//   to rounding. Neither the lane an output lands in nor the run it belongs
//   to changes its value: cutting a stream into calls never changes a bit.
// - Forms (t < n):
//     fir:  out[t]         = sum_{j < taps} c[j] * x[t + j]
//     fir4: out[4 t + p]   = sum_{j < taps} c[4 j + p] * x[t + j], p < 4
//           (four phases of an interpolator over one input; the phases'
//           outputs come out in time order)
//     fold: out[t]         = sum_{j < half} c[j] * (lo[t + j] + hi[t - j])
//                            (+ cc * mid[t] last, when mid is not NULL)
//           for symmetric tables: each pair is added before it is
//           multiplied; `hi` is the newest sample of the mirror half.
//     halfband: out[t]     = (float)(y0 + y1), y0 = 0.5 * cen[t] + the even
//           m of sum_{m < 32} c[m] * (odd[t + 31 - m] + odd[t + 32 + m]),
//           y1 the odd m, each in order; in double, every multiply and add
//           apart, so here all kernels give the same bits.
//           (The DSD downsampler's 63-tap half-band: `odd` holds the
//           samples of the taps' parity, `cen` the centres.)
//     anfir: out[t]        = (float)(s0 + s1 + ... + s7), s_b the sum in
//           order of tbl[16 k + (idx[t + 2 k] & 15)] over k = 8 b .. 8 b + 7;
//           adds only, so here too all kernels give the same bits.
//           (The downsampler's 255-tap low-pass on packed bits: table k
//           holds the signed sums of taps 4 k .. 4 k + 3 for each nibble,
//           idx[q] the nibble of input bits from 2 q.)
//     anfir_bits: the anfir sums with the nibbles read from packed bits:
//           idx[q] = bits 2 q .. 2 q + 3 of `bits` (bit p in byte p / 8, at
//           p % 8), so every kernel gives anfir's bits. `lanes` holds
//           DsdDot_AnfirLanes of tbl (the AVX2 kernel's layout of the
//           tables). Reads at most 8 bytes past the last bit it needs.
// - n <= 0 writes nothing. Inputs are read only where the forms say.
#pragma once

struct DsdDotKernel {
  const char* name;
  void (*fir)(const float* c, int taps, const float* x, float* out, int n);
  void (*fir4)(const float* c4, int taps, const float* x, float* out, int n);
  void (*fold)(const float* c, int half, const float* lo, const float* hi, const float* mid, float cc,
               float* out, int n);
  void (*halfband)(const double* c, const double* odd, const double* cen, float* out, int n);
  void (*anfir)(const double* tbl, const long long* idx, float* out, int n);
  void (*anfir_bits)(const double* tbl, const double* lanes, const unsigned char* bits, float* out, int n);
};

// The lane table of anfir_bits (kAnfirLaneDoubles doubles): for nibble v,
// half h, table k of a group and group j of a half,
// lanes[((2 v + h) 8 + k) 4 + j] = tbl[16 (8 (j + 4 h) + k) + v], so the
// entries of one nibble for four groups sit side by side.
constexpr int kAnfirLaneDoubles = 16 * 2 * 8 * 4;
void DsdDot_AnfirLanes(const double* tbl, double* lanes);

// The two phases of a x2 interpolator in time order: out[2 t] = even[t],
// out[2 t + 1] = k * centre[t] (the centre-tap phase), t < n.
void DsdDot_InterleaveCentre(const float* even, const float* centre, float k, float* out, int n);

// The kernel this CPU runs ("avx512", "avx2" or "scalar").
const DsdDotKernel* DsdDot_Best();
// The portable reference.
const DsdDotKernel* DsdDot_Scalar();
// NULL when this CPU lacks the instruction set.
const DsdDotKernel* DsdDot_Avx2();
const DsdDotKernel* DsdDot_Avx512();
