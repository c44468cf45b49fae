// AirPlay through the mixer: the CPU one second of AirPlay audio costs, both
// sides of the ring together: 44.1 kHz stereo 16-bit packets of 352 frames
// in (converted and resampled to the mixer rate, as the library's thread
// does) and 1024-frame mixer blocks out (prefill, fades, concealment). The
// counter core_pct is the share of one core in percent (shown with an "s",
// being an inverted rate; target under 2). Run pinned:
//   taskset -c 3 build/bench/sonaveil_bench --benchmark_filter=AirPlay
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/mixer_rate.h"
#include "renderers/airplay_internal.h"
#include "renderers/airplay_ring.h"

namespace {

uint64_t s_now = 1000000;
uint64_t bench_now() { return s_now; }

void BM_AirPlayMixerRoute(benchmark::State& state) {
  const int mixer = (int)state.range(0);
  VidovodOdoriz_SetMixerSampleRate(mixer);
  ap_set_clock_for_test(bench_now);
  AirPlayCallback* cb = AirPlayCallback_Create(nullptr);
  constexpr int kPacket = 352, kIn = 44100, kBlock = 1024;
  std::vector<int16_t> pcm((size_t)kPacket * 2);
  double phase = 0;
  std::vector<float> block((size_t)kBlock * 2);
  SFgAudioFrame f{};
  f.sampleRate = kIn;
  f.channels = 2;
  f.bitsPerSample = 16;
  f.dataLen = (uint32_t)(pcm.size() * 2);
  f.data = reinterpret_cast<const uint8_t*>(pcm.data());
  double out_due = 0;
  for (auto _ : state) {
    // One second: packets in, and the mixer blocks that cover them.
    for (int p = 0; p < kIn / kPacket; p++) {
      for (int i = 0; i < kPacket; i++) {
        int16_t v = (int16_t)std::lround(16000.0 * std::sin(phase));
        phase += 2 * M_PI * 1000.0 / kIn;
        pcm[2 * (size_t)i] = pcm[2 * (size_t)i + 1] = v;
      }
      OnOutputAudio(cb, &f, "bench", "bench");
      out_due += (double)kPacket * mixer / kIn;
      while (out_due >= kBlock) {
        AirPlayRing_MixIntoFloatPcmEx(block.data(), kBlock * 2, 2, mixer);
        out_due -= kBlock;
        s_now += (uint64_t)kBlock * 1000 / mixer;
      }
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["core_pct"] = benchmark::Counter((double)state.iterations() / 100.0,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  AirPlayCallback_Destroy(cb);
  ap_set_clock_for_test(nullptr);
}
BENCHMARK(BM_AirPlayMixerRoute)->Arg(48000)->Arg(352800)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
