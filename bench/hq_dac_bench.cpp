// Real-time factor of HqDac_Process at 44.1 kHz stereo (one row at 352.8 kHz),
// 4096-frame blocks:
// seconds of audio per second of wall time (the engine starts its own
// second-channel threads, so wall time is the honest clock).
// Mode 1 runs the designed filter with triangular dither (dither type 0) so
// the noise-shaping order takes effect at every oversampled rate.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "dsp/hq_dac_upsample.h"

namespace {

constexpr int kHqBenchRate = 44100;
constexpr int kHqBenchBlock = 4096;
// The exclusive route's rate: its decoder upsamples, the requantizer runs here.
constexpr int kHqEngineRate = 352800;

// One block of a 997 Hz tone with noise at the given rate.
std::vector<float> hq_bench_make_input(int rate) {
  std::vector<float> v((size_t)kHqBenchBlock * 2);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-0.01f, 0.01f);
  for (int n = 0; n < kHqBenchBlock; n++)
    for (int c = 0; c < 2; c++)
      v[(size_t)n * 2 + c] = 0.4f * (float)std::sin(2.0 * M_PI * 997.0 * n / rate + c) + d(rng);
  return v;
}

const std::vector<float>& hq_bench_input(int rate) {
  static const std::vector<float> base = hq_bench_make_input(kHqBenchRate);
  static const std::vector<float> high = hq_bench_make_input(kHqEngineRate);
  return rate == kHqEngineRate ? high : base;
}

double hq_bench_process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec * 1e-6;
}

// pace: blocks handed at this multiple of real time, the thread sleeping
// between them as the engine's feed does (0: back to back).
void run_hq_bench(benchmark::State& state, HqDac* dac, int rate = kHqBenchRate, double pace = 0) {
  const std::vector<float>& in = hq_bench_input(rate);
  std::vector<float> buf(in.size());
  // Warm-up: resamplers built and their latency filled.
  for (int i = 0; i < 4; i++) {
    buf = in;
    HqDac_Process(dac, buf.data(), kHqBenchBlock);
  }
  const double cpu0 = hq_bench_process_cpu();
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(pace > 0 ? kHqBenchBlock / (rate * pace) : 0.0));
  auto due = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::copy(in.begin(), in.end(), buf.begin());
    HqDac_Process(dac, buf.data(), kHqBenchBlock);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    if (pace > 0) std::this_thread::sleep_until(due += period);
  }
  const double audio = (double)state.iterations() * kHqBenchBlock / rate;
  state.counters["RTF"] = benchmark::Counter((double)kHqBenchBlock / rate,
                                             benchmark::Counter::kIsIterationInvariantRate);
  // Every thread of the process, the second-channel workers included.
  state.counters["cpu_s_per_audio_s"] = audio > 0 ? (hq_bench_process_cpu() - cpu0) / audio : 0;
  HqDac_Destroy(dac);
}

// args: target bits, NS order, oversampling ratio
void BM_HqDacMode1(benchmark::State& state) {
  HqDac* d = HqDac_Create(2);
  HqDac_SetSourceFormat(d, kHqBenchRate, 24, (int)state.range(0));
  HqDac_SetProcMode(d, 1);
  HqDac_SetDitherType(d, 0);
  HqDac_SetNSOrder(d, (int)state.range(1));
  HqDac_SetUpsampleRatio(d, (int)state.range(2));
  run_hq_bench(state, d);
}

// Exciter (preset 0, 2x) and requantization to 24 bits, band-pass off / on.
void BM_HqDacMode2(benchmark::State& state) {
  HqDac* d = HqDac_Create(2);
  HqDac_SetSourceFormat(d, kHqBenchRate, 24, 24);
  HqDac_SetProcMode(d, 2);
  if (state.range(0)) HqDac_SetExciterBPFEnable(d, 1);
  run_hq_bench(state, d);
}

// VX 8x: 352.8 kHz requantized into the engine's buffer (default settings).
void BM_HqDacVx8x(benchmark::State& state) {
  HqDac* d = HqDac_Create(2);
  HqDac_SetSourceFormat(d, kHqBenchRate, 24, 24);
  HqDac_SetProcMode(d, 1);
  HqDac_SetVX8xMode(d, 1, 8);
  run_hq_bench(state, d);
}

// Mode 1 at 352.8 kHz as the player sets it up (order 7, automatic dither,
// a 16-bit source): the requantizer alone as the exclusive route runs it,
// the decoder having upsampled the blocks before. arg: the pace, in
// multiples of real time (0: back to back; 2: the engine rows' endpoint).
void BM_HqDacMode1At352k(benchmark::State& state) {
  HqDac* d = HqDac_Create(2);
  HqDac_SetSourceFormat(d, kHqEngineRate, 16, 24);
  HqDac_SetProcMode(d, 1);
  HqDac_SetNSOrder(d, 7);
  run_hq_bench(state, d, kHqEngineRate, (double)state.range(0));
}

}  // namespace

BENCHMARK(BM_HqDacMode1)
    ->ArgNames({"bits", "order", "os"})
    ->ArgsProduct({{16, 24}, {7, 9, 25}, {2, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HqDacMode2)->ArgName("bpf")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HqDacVx8x)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HqDacMode1At352k)
    ->ArgName("pace")
    ->Arg(0)
    ->Arg(2)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
