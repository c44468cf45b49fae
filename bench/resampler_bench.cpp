// Real-time factor of every resampler tier (and of libsoxr VHQ called
// directly, as the yardstick) for the two big upsampling ratios of the VX DAC
// path: seconds of stereo audio converted per second of one core.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "dsp/closed_form_xtr.h"
#include "dsp/closed_form_xtr_kernels.h"
#include "dsp/poly_sinc_xtr_mp.h"

namespace {

constexpr double kInRate = 44100.0;
constexpr unsigned kChannels = 2;
constexpr size_t kInFrames = 44100;  // one second per iteration
constexpr size_t kBlock = 4096;      // the engine's usual block

// The same second of music-like input for every run: a tone plus noise.
const std::vector<float>& bench_input() {
  static const std::vector<float> in = [] {
    std::vector<float> v(kInFrames * kChannels);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.1f, 0.1f);
    for (size_t n = 0; n < kInFrames; n++)
      for (unsigned c = 0; c < kChannels; c++)
        v[n * kChannels + c] =
            0.5f * (float)std::sin(2.0 * M_PI * 1000.0 * n / kInRate + c) + d(rng);
    return v;
  }();
  return in;
}

void set_rtf(benchmark::State& state) {
  state.counters["RTF"] = benchmark::Counter((double)kInFrames / kInRate,
                                             benchmark::Counter::kIsIterationInvariantRate);
}

// Feeds one second in engine-sized blocks, re-offering what was not consumed.
template <class F>
void feed_second(F process, size_t out_cap, std::vector<float>& out) {
  const std::vector<float>& in = bench_input();
  for (size_t pos = 0; pos < kInFrames;) {
    const size_t n = pos + kBlock <= kInFrames ? kBlock : kInFrames - pos;
    size_t used = 0, gen = 0;
    process(in.data() + pos * kChannels, n, out.data(), out_cap, &used, &gen);
    benchmark::DoNotOptimize(out.data());
    pos += used ? used : n;  // a stalled engine must not hang the benchmark
  }
}

void run_tier(benchmark::State& state, PolySincXtrMpQuality tier, double out_rate,
              const CfxKernel* kernel = nullptr) {
  PolySincXtrMpResampler* r = PolySincXtrMp_CreateEx(kInRate, out_rate, kChannels, tier);
  if (!r) {
    state.SkipWithError("resampler refused the ratio");
    return;
  }
  if (kernel && r->cfx) ClosedFormXtr_UseKernel(r->cfx, kernel);
  const size_t out_cap = (size_t)(kBlock * out_rate / kInRate) + 4096;
  std::vector<float> out(out_cap * kChannels);
  for (auto _ : state) {
    feed_second([&](const float* in, size_t n, float* o, size_t cap, size_t* u,
                    size_t* g) { PolySincXtrMp_Process(r, in, n, o, cap, u, g); },
                out_cap, out);
    state.PauseTiming();
    PolySincXtrMp_Reset(r);
    state.ResumeTiming();
  }
  set_rtf(state);
  state.SetLabel(r->cfx ? ClosedFormXtr_KernelName(r->cfx) : PolySincXtrMp_EngineName(r));
  PolySincXtrMp_Destroy(r);
}

void BM_Resampler_Tier(benchmark::State& state) {
  run_tier(state, (PolySincXtrMpQuality)state.range(0), (double)state.range(1));
}

// The closed-form tier with each kernel this CPU runs, to show what the
// vector code buys.
void BM_Resampler_CfxKernel(benchmark::State& state) {
  const CfxKernel* k = state.range(0) == 0   ? cfx_kernel_scalar()
                       : state.range(0) == 1 ? cfx_kernel_avx2()
                                             : cfx_kernel_avx512();
  if (!k) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  run_tier(state, POLY_SINC_XTR_MP_CFX, (double)state.range(1), k);
}

void BM_Resampler_SoxrVhqDirect(benchmark::State& state) {
  const double out_rate = (double)state.range(0);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(kInRate, out_rate, kChannels, &err, &io, &q, nullptr);
  if (err || !s) {
    state.SkipWithError("soxr_create failed");
    return;
  }
  const size_t out_cap = (size_t)(kBlock * out_rate / kInRate) + 4096;
  std::vector<float> out(out_cap * kChannels);
  for (auto _ : state) {
    feed_second([&](const float* in, size_t n, float* o, size_t cap, size_t* u,
                    size_t* g) { soxr_process(s, in, n, u, o, cap, g); },
                out_cap, out);
    state.PauseTiming();
    soxr_clear(s);
    state.ResumeTiming();
  }
  set_rtf(state);
  state.SetLabel(soxr_engine(s));
  soxr_delete(s);
}

void tier_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tier", "out"});
  for (int64_t out : {352800, 384000})
    for (int64_t tier = 0; tier <= 3; tier++) b->Args({tier, out});
}

void kernel_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kernel", "out"});
  for (int64_t out : {352800, 384000})
    for (int64_t k = 0; k <= 2; k++) b->Args({k, out});
}

}  // namespace

BENCHMARK(BM_Resampler_Tier)->Apply(tier_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resampler_CfxKernel)->Apply(kernel_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resampler_SoxrVhqDirect)
    ->ArgName("out")
    ->Arg(352800)
    ->Arg(384000)
    ->Unit(benchmark::kMillisecond);
