#pragma once
// Which vector kernel set the DSP and DSD code runs: what the CPU has, capped by
// the SONAVEIL_KERNELS switch (scalar, sse2, avx2, avx512). Both are read once,
// on the first call, so every kernel picked in the process agrees; a forced set
// above what the CPU has falls back to the CPU's best. Any thread may call.
//
// The SSE2 code that every x86-64 CPU runs inline (the modulators' loops, the
// DoP packer) is not switched: "scalar" and "sse2" pick the same dispatched
// kernels, the reference loops, and differ only where a kernel needs FMA.

enum CpuKernelSet {
  CPU_KERNELS_SCALAR = 0,
  CPU_KERNELS_SSE2 = 1,
  CPU_KERNELS_AVX2 = 2,  // AVX2 with FMA
  CPU_KERNELS_AVX512 = 3,
};

// The set in force for this process.
CpuKernelSet CpuKernels_Level();
// True when kernels of `set` may run (the CPU has them and the switch allows).
bool CpuKernels_Allows(CpuKernelSet set);
// "scalar", "sse2", "avx2" or "avx512".
const char* CpuKernels_Name(CpuKernelSet set);
// The name of the set in force, for benches and logs.
const char* CpuKernels_LevelName();
// Parses a switch value; -1 for anything else (an empty or unknown value
// leaves the CPU's best in force).
int CpuKernels_Parse(const char* text);
