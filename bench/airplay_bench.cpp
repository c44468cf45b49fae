// AirPlay through the mixer and through the exclusive direct route: the CPU
// one second of AirPlay audio costs. Mixer route: both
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
#include "core/airplay_direct_internal.h"
#include "dsd/dop_encoder.h"
#include "dsd/pcm_to_dsd.h"
#include "dsp/hq_dac_upsample.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "renderers/airplay_internal.h"
#include "renderers/airplay_ring.h"

namespace {

uint64_t s_now = 1000000;
uint64_t bench_now() { return s_now; }

constexpr int kPacket = 352, kIn = 44100;

// 44.1 kHz stereo 16-bit packets of a 1 kHz tone, as the library sends them.
struct Packets {
  std::vector<int16_t> pcm = std::vector<int16_t>((size_t)kPacket * 2);
  double phase = 0;
  SFgAudioFrame f{};
  Packets() {
    f.sampleRate = kIn;
    f.channels = 2;
    f.bitsPerSample = 16;
    f.dataLen = (uint32_t)(pcm.size() * 2);
    f.data = reinterpret_cast<const uint8_t*>(pcm.data());
  }
  void send(AirPlayCallback* cb) {
    for (int i = 0; i < kPacket; i++) {
      int16_t v = (int16_t)std::lround(16000.0 * std::sin(phase));
      phase += 2 * M_PI * 1000.0 / kIn;
      pcm[2 * (size_t)i] = pcm[2 * (size_t)i + 1] = v;
    }
    OnOutputAudio(cb, &f, "bench", "bench");
  }
};

void BM_AirPlayMixerRoute(benchmark::State& state) {
  const int mixer = (int)state.range(0);
  VidovodOdoriz_SetMixerSampleRate(mixer);
  ap_set_clock_for_test(bench_now);
  AirPlayCallback* cb = AirPlayCallback_Create(nullptr);
  constexpr int kBlock = 1024;
  Packets in;
  std::vector<float> block((size_t)kBlock * 2);
  double out_due = 0;
  for (auto _ : state) {
    // One second: packets in, and the mixer blocks that cover them.
    for (int p = 0; p < kIn / kPacket; p++) {
      in.send(cb);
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

// The exclusive direct route: the same packets into the ring in direct mode
// (44.1 kHz kept), read in 4096-frame blocks by the feed's processing.
// Arg 0: PCM at 352.8 kHz with the VX DAC engine in mode 1 (noise shaping
// to 24 bits) after the resampler; arg 1: DSD128 packed as DoP.
void BM_AirPlayExclusiveDirect(benchmark::State& state) {
  const bool dop = state.range(0) == 1;
  ap_set_clock_for_test(bench_now);
  AirPlay_SetDirectAsio(1);
  AirPlayCallback* cb = AirPlayCallback_Create(nullptr);
  HqDac* hq = nullptr;
  PolySincXtrMpResampler* src = nullptr;
  PcmToDsd* p2d = nullptr;
  DoPEncoder* enc = nullptr;
  if (dop) {
    PcmToDsdConfig cfg{};
    cfg.dsd_rate = 128, cfg.channels = 2, cfg.src_rate = 44100, cfg.num_threads = 1, cfg.mod_type = 1;
    cfg.src_bit_depth = 16, cfg.enable_tpdf_dither = 1;
    p2d = PcmToDsd_Create(&cfg);
    enc = DoPEncoder_Create(2, 4194304);
  } else {
    src = PolySincXtrMp_CreateEx(44100, 352800, 2, POLY_SINC_XTR_MP_VHQ);
    hq = HqDac_Create(2);
    HqDac_SetSourceFormat(hq, 352800, 16, 24);
    HqDac_SetUpsampleRatio(hq, 1);
    HqDac_SetProcMode(hq, 1);
  }
  AirPlayFeedBench* feed = AirPlayFeedBench_Create(src, 352800, hq, p2d, enc);
  constexpr int kBlock = 4096;
  Packets in;
  std::vector<float> block((size_t)kBlock * 2);
  for (auto _ : state) {
    for (int p = 0; p < kIn / kPacket; p++) {
      in.send(cb);
      while (AirPlayRing_PendingFrames() >= kBlock) {
        const int n = AirPlayRing_ReadFloatPcm(block.data(), kBlock, 2);
        AirPlayFeedBench_Block(feed, block.data(), n);
      }
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["core_pct"] = benchmark::Counter((double)state.iterations() / 100.0,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  AirPlayFeedBench_Destroy(feed);
  DoPEncoder_Destroy(enc);
  PcmToDsd_Destroy(p2d);
  HqDac_Destroy(hq);
  PolySincXtrMp_Destroy(src);
  AirPlayCallback_Destroy(cb);
  AirPlay_SetDirectAsio(0);
  ap_set_clock_for_test(nullptr);
}
BENCHMARK(BM_AirPlayExclusiveDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
