// Real-time factor of the CIFF7 and CIFF9 modulators at DSD64..DSD512:
// seconds of stereo audio modulated per second of one core. Input is
// 44.1 kHz stereo PCM, each sample expanded by the multiplier (the DSD
// multiple), as the HqDac DSD mode runs them; the scalar reference kernel
// runs beside the vector kernel this CPU picks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/hq_sdm.h"

namespace {

constexpr double kSdmInRate = 44100.0;
constexpr int kSdmBlock = 1024;  // input frames per call (23 ms)

const std::vector<float>& sdm_bench_input() {
  static const std::vector<float> in = [] {
    std::vector<float> v((size_t)kSdmBlock * 2);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    for (int n = 0; n < kSdmBlock; n++)
      for (int c = 0; c < 2; c++)
        v[(size_t)n * 2 + c] =
            0.5f * (float)std::sin(2.0 * M_PI * 1000.0 * n / kSdmInRate + c) + d(rng);
    return v;
  }();
  return in;
}

// args: DSD multiple, kernel (-1 = the best this CPU runs)
void run_sdm_bench(benchmark::State& state, int type) {
  const int dsd = (int)state.range(0);
  const int kernel = state.range(1) < 0 ? Sdm_BestKernel() : (int)state.range(1);
  SdmState* s = type == SDM_TYPE_CIFF7 ? Sdm_CreateCiff7(2, 44100, dsd) : Sdm_CreateCiff9(2, 44100, dsd);
  if (!s) {
    state.SkipWithError("modulator not created");
    return;
  }
  s->kernel = kernel;
  const auto& in = sdm_bench_input();
  std::vector<float> out((size_t)kSdmBlock * 2 * dsd);
  for (auto _ : state) {
    Sdm_Process(s, in.data(), out.data(), kSdmBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(Sdm_KernelName(kernel));
  state.counters["RTF"] = benchmark::Counter(kSdmBlock / kSdmInRate,
                                             benchmark::Counter::kIsIterationInvariantRate);
  // Output values per channel and second of one core.
  state.counters["bits/s/ch"] = benchmark::Counter((double)kSdmBlock * dsd,
                                                   benchmark::Counter::kIsIterationInvariantRate);
  Sdm_Destroy(s);
}

void BM_SdmCiff7(benchmark::State& state) { run_sdm_bench(state, SDM_TYPE_CIFF7); }
void BM_SdmCiff9(benchmark::State& state) { run_sdm_bench(state, SDM_TYPE_CIFF9); }

void sdm_bench_args(benchmark::internal::Benchmark* b) {
  for (int dsd : {64, 128, 256, 512}) b->Args({dsd, -1});
  for (int dsd : {64, 512}) b->Args({dsd, SDM_KERNEL_SCALAR});
  b->ArgNames({"dsd", "kernel"});
}

BENCHMARK(BM_SdmCiff7)->Apply(sdm_bench_args);
BENCHMARK(BM_SdmCiff9)->Apply(sdm_bench_args);

// The converters' case: one output per input (multiplier 1), stereo, at the
// bit rate of a DSD multiple, with the scalar reference loop or the kernel
// this CPU picks. RTF: seconds of DSD at that rate per second of one core,
// the anchor of the converter rows (their modulator part alone).
void BM_SdmConverterRate(benchmark::State& state) {
  const int dsd = (int)state.range(0);
  const int kernel = state.range(1) < 0 ? Sdm_BestKernel() : (int)state.range(1);
  constexpr int kFrames = 32768;
  std::vector<float> in((size_t)kFrames * 2), out((size_t)kFrames * 2);
  for (int n = 0; n < kFrames; n++)
    for (int c = 0; c < 2; c++)
      in[(size_t)n * 2 + c] = 0.5f * (float)std::sin(2.0 * M_PI * 1000.0 * n / (dsd * kSdmInRate) + c);
  SdmState* s = Sdm_CreateCiff7(2, 44100, dsd);
  Sdm_SetMultiplier(s, 1);
  s->kernel = kernel;
  for (auto _ : state) {
    Sdm_Process(s, in.data(), out.data(), kFrames);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(Sdm_KernelName(kernel));
  state.counters["RTF"] =
      benchmark::Counter(kFrames / (dsd * kSdmInRate), benchmark::Counter::kIsIterationInvariantRate);
  Sdm_Destroy(s);
}

BENCHMARK(BM_SdmConverterRate)
    ->ArgNames({"dsd", "kernel"})
    ->ArgsProduct({{128, 256}, {SDM_KERNEL_SCALAR, -1}});

}  // namespace
