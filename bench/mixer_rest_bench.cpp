// The mixer device's rest and wake at 352.8 kHz on SDL's dummy driver: how
// long laying it to rest takes (the close waits out SDL's audio thread), and
// from the wake (a stream of the default device resumed on the thread that
// laid it to rest, as the frame loop does) to the reopened device's first
// post-mix block. A real backend adds its own open time to the wake.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/sdl3.h"

namespace {

std::atomic<int> g_blocks{0};

void count_block(void*, MIX_Mixer*, const SDL_AudioSpec*, float*, int) { g_blocks++; }

double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_MixerRestAndWake(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (!SDL_Init(SDL_INIT_AUDIO) || !MIX_Init()) {
    state.SkipWithError("SDL audio did not start");
    return;
  }
  const SDL_AudioSpec spec{SDL_AUDIO_F32, 2, 352800};
  MIX_Mixer* m = MIX_CreateMixerDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec);
  SDL_AudioStream* st = m ? SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr)
                          : nullptr;
  if (!st || !MIX_SetPostMixCallback(m, count_block, nullptr)) {
    state.SkipWithError(SDL_GetError());
    if (m) MIX_DestroyMixer(m);
    SDL_Quit();
    return;
  }
  std::vector<double> rest_ms, wake_ms;
  bool ok = true;
  for (auto _ : state) {
    SDL_PauseAudioStreamDevice(st);
    const auto t0 = clock::now();
    ok = MIX_SetDeviceResting(m, true);
    const auto t1 = clock::now();
    const int before = g_blocks.load();
    const auto t2 = clock::now();
    ok = ok && SDL_ResumeAudioStreamDevice(st);
    const auto deadline = t2 + std::chrono::seconds(5);
    while (ok && g_blocks.load() == before && clock::now() < deadline) std::this_thread::yield();
    const auto t3 = clock::now();
    if (!ok || g_blocks.load() == before) {
      state.SkipWithError(ok ? "no block after the wake" : SDL_GetError());
      ok = false;
      break;
    }
    rest_ms.push_back(ms(t1 - t0));
    wake_ms.push_back(ms(t3 - t2));
  }
  SDL_DestroyAudioStream(st);
  MIX_DestroyMixer(m);
  MIX_Quit();
  SDL_Quit();
  if (!ok) return;
  state.counters["rest_ms"] = median_of(rest_ms);
  state.counters["wake_to_first_block_ms"] = median_of(wake_ms);
  state.counters["wake_max_ms"] = *std::max_element(wake_ms.begin(), wake_ms.end());
}

}  // namespace

BENCHMARK(BM_MixerRestAndWake)->Iterations(40)->Unit(benchmark::kMillisecond);
