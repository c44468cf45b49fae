/*
 * Picks the process's kernel level once, as the lower of what the CPU offers and what the
 * environment switch names. The other queries compare against or name that cached level, which
 * relies on the enum values rising with capability.
 */
#include "base/cpu_kernels.h"

#include <cstdlib>
#include <cstring>

namespace {

CpuKernelSet cpu_best() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return CPU_KERNELS_AVX512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return CPU_KERNELS_AVX2;
  return CPU_KERNELS_SSE2;
#else
  return CPU_KERNELS_SCALAR;
#endif
}

}  // namespace

int CpuKernels_Parse(const char* text) {
  if (!text) return -1;
  static const char* const kNames[] = {"scalar", "sse2", "avx2", "avx512"};
  // The index doubles as the enum value, so the names must stay in enum order. Matching is exact
  // and case-sensitive.
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(text, kNames[i]) == 0) return i;
  return -1;
}

CpuKernelSet CpuKernels_Level() {
  static const CpuKernelSet level = [] {
    const CpuKernelSet best = cpu_best();
    const int forced = CpuKernels_Parse(std::getenv("SONAVEIL_KERNELS"));
    // The switch can only lower the level: "avx2" on an AVX-512 CPU gives 2.
    return forced >= 0 && forced < best ? (CpuKernelSet)forced : best;
  }();
  return level;
}

bool CpuKernels_Allows(CpuKernelSet set) { return set <= CpuKernels_Level(); }

const char* CpuKernels_Name(CpuKernelSet set) {
  switch (set) {
    case CPU_KERNELS_SCALAR: return "scalar";
    case CPU_KERNELS_SSE2: return "sse2";
    case CPU_KERNELS_AVX2: return "avx2";
    case CPU_KERNELS_AVX512: return "avx512";
  }
  return "scalar";
}

const char* CpuKernels_LevelName() { return CpuKernels_Name(CpuKernels_Level()); }
