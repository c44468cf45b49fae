// Every run says which kernel set ran (SONAVEIL_KERNELS can force one), so a
// machine with AVX-512 can measure what an AVX2 machine runs.
#include <benchmark/benchmark.h>

#include "base/cpu_kernels.h"

namespace {
const int kRegistered = (benchmark::AddCustomContext("kernels", CpuKernels_LevelName()), 0);
}  // namespace
