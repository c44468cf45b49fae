// Dot-product kernels of the DSD filters (PCM-to-DSD chain, rate converter).
//
// Contract:
// - Pure functions, any thread. The kernel is picked once per process: AVX2
//   with FMA when the CPU has both, else the portable loop, which is the
//   reference the vector kernel is tested against (equal within rounding).
// - Plain forward form: sum of a[k] * x[k], k < n.
// - Folded form, for symmetric tables: sum of c[k] * (lo[k] + hi[-k]), k < n;
//   `hi` points at the newest sample of the pair's mirror half and is read
//   backwards, so each pair is added before it is multiplied.
#pragma once

struct DsdDotKernel {
  const char* name;
  float (*dot)(const float* a, const float* x, int n);
  float (*dot_folded)(const float* c, const float* lo, const float* hi, int n);
};

// The kernel this CPU runs ("avx2" or "scalar").
const DsdDotKernel* DsdDot_Best();
// The portable reference.
const DsdDotKernel* DsdDot_Scalar();
