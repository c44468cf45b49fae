// Real-time factor of the block convolver: seconds of stereo audio filtered
// per second of one core, for typical response lengths and host block sizes.
#include "dsp/hq_convolution.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void BM_ConvStateStereo(benchmark::State& state) {
    const int taps = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    const int rate = static_cast<int>(state.range(2));
    std::vector<float> ir(static_cast<size_t>(taps) * 2);
    for (int k = 0; k < taps; ++k) {
        const float v = static_cast<float>(std::exp(-4.0 * k / taps) * std::cos(0.37 * k)) / taps;
        ir[2 * k] = v;
        ir[2 * k + 1] = -v;
    }
    ConvState* s = ConvState_Create(taps, 2, ir.data(), 0);
    if (!s) {
        state.SkipWithError("ConvState_Create failed");
        return;
    }
    std::vector<float> block(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * static_cast<float>(std::sin(0.01 * i));
    std::vector<float> work = block;
    for (auto _ : state) {
        work = block;
        ConvState_Process(s, work.data(), frames, 2);
        benchmark::DoNotOptimize(work.data());
    }
    state.counters["block"] = ConvState_BlockSize(s);
    // Audio seconds per wall second: frames / rate per iteration.
    state.counters["RTF"] = benchmark::Counter(static_cast<double>(frames) / rate,
                                               benchmark::Counter::kIsIterationInvariantRate);
    ConvState_Destroy(s);
}

}  // namespace

BENCHMARK(BM_ConvStateStereo)
    ->ArgNames({"taps", "frames", "rate"})
    ->Args({256, 4096, 44100})
    ->Args({1024, 4096, 44100})
    ->Args({4097, 4096, 44100})
    ->Args({1024, 4096, 352800})
    ->Args({4097, 32768, 352800})
    ->Args({1024, 512, 48000})
    ->UseRealTime();
