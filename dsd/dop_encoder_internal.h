// The DoP encoder's packing kernels, shared by the encoder and its tests.
// A kernel packs `groups` runs of 16 stereo frames (interleaved floats) into
// two 16-bit words per run, left then right, earliest bit in bit 15; a bit
// is 1 unless its value compares below zero (NaN and -0.0 are 1 bits). The
// kernels agree to the bit; the encoder picks the best one the CPU runs
// (base/cpu_kernels.h).
#pragma once

#include <cstdint>

struct DopPackKernel {
  const char* name;
  void (*pack_stereo)(const float* x, int groups, uint16_t* words);
};

const DopPackKernel* dop_pack_kernel_scalar();  // bit by bit: the reference
const DopPackKernel* dop_pack_kernel_sse2();    // NULL without SSE2
const DopPackKernel* dop_pack_kernel_avx2();    // NULL without AVX2 (or not allowed)
const DopPackKernel* dop_pack_kernel_avx2_table();
const DopPackKernel* dop_pack_kernel_best();
