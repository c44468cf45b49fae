// The downsampler's front end, for its tests: the forms of each step that
// the CPU may run, picked by the caller (the AVX2 forms only after
// CpuKernels_Allows(CPU_KERNELS_AVX2)); every form gives the same bits.
#pragma once

#include <cstdint>

// Bit base + f of bits[c] is set for every frame f < frames whose sample of
// channel c in the interleaved `src` (ch channels, 1 or 2) is not <= 0 (so
// NaN gives 1). The other bits are left as they are: zero them first.
// Writes up to 8 bytes past the last bit, never further.
void DsdDownsampler_PackSigns(const float* src, int ch, int frames, int base, uint8_t* const* bits, bool avx2);

// out[i] = x[2 i] for i < n, widened; reads nothing past x[2 n - 2].
void DsdDownsampler_WidenEven(const float* x, int n, double* out, bool avx2);
