// The player's side of the bridge: the file engine on the bridge route,
// streaming to Tolvan on free loopback ports (its endpoint real-time). Reports
// the feed thread's CPU per second of audio (PCM 192 kHz / 24, and DSD256
// from the converter, which runs on the feed), with the receiver's CPU for the
// same stream as the anchor, and the latency from the feed taking a frame
// (and sending it) to the endpoint being given it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/tolvan_bench.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"

namespace {

using Clock = std::chrono::steady_clock;

// A stereo PCM WAV of `bits` (16 or 24) whose sample is code(frame, channel).
template <typename Code>
bool write_wav(const std::string& path, int rate, int bits, int frames, Code code) {
  const int bytes = bits / 8;
  std::vector<uint8_t> d;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; i++) d.push_back((uint8_t)(v >> (8 * i)));
  };
  const uint32_t data = (uint32_t)frames * 2 * (uint32_t)bytes;
  d.insert(d.end(), {'R', 'I', 'F', 'F'});
  put(36 + data, 4);
  d.insert(d.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put((uint32_t)rate, 4);
  put((uint32_t)(rate * 2 * bytes), 4);
  put((uint32_t)(2 * bytes), 2);
  put((uint32_t)bits, 2);
  d.insert(d.end(), {'d', 'a', 't', 'a'});
  put(data, 4);
  d.reserve(d.size() + data);
  for (int f = 0; f < frames; f++)
    for (int c = 0; c < 2; c++) put((uint32_t)code(f, c), bytes);
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  const bool ok = std::fwrite(d.data(), 1, d.size(), fp) == d.size();
  std::fclose(fp);
  return ok;
}

// The engine streaming `wav` to the receiver: route 3, full volume, `mode`.
struct BridgePlayer {
  FFmpegPlayer* p = nullptr;
  bool start(const std::string& wav, int mode, int gear) {
    p = FFmpegPlayer_Create();
    if (!p) return false;
    FFmpegPlayer_SetOutputDevice(p, FFP_ROUTE_BRIDGE);
    FFmpegPlayer_SetNaaHost(p, "127.0.0.1");
    FFmpegPlayer_SetVolume(p, 100);
    FFmpegPlayer_SetDSDRate(p, gear);
    if (!FFmpegPlayer_Load(p, wav.c_str())) return false;
    FFmpegPlayer_SetHqMode(p, mode);
    // The receiver may still be starting.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!FFmpegPlayer_Play(p)) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  ~BridgePlayer() { FFmpegPlayer_Destroy(p); }
};

// Streams 1.5 s past the receiver's prime, then measures 8 s.
void MeasureFeed(benchmark::State& state, int rate, int bits, int mode, int gear) {
  for (auto _ : state) {
    tolvan_bench::TolvanProcess rx;
    if (!rx.start(false)) {
      state.SkipWithError("receiver did not start");
      return;
    }
    const std::string wav = rx.dir + "/tone.wav";
    const double amp = bits == 24 ? 4194303.0 : 16383.0;
    write_wav(wav, rate, bits, 12 * rate,
              [&](int f, int) { return (int32_t)std::lrint(amp * std::sin(2.0 * M_PI * 1000.0 * f / rate)); });
    BridgePlayer pl;
    if (!pl.start(wav, mode, gear)) {
      state.SkipWithError("the engine did not stream to the receiver");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double seconds = 8.0;
    const uint64_t feed0 = tolvan_bench::cpu_ns(getpid(), "nb-feed");
    const uint64_t rx0 = tolvan_bench::cpu_ns(rx.pid);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double feed = (double)(tolvan_bench::cpu_ns(getpid(), "nb-feed") - feed0) / 1e9;
    const double recv = (double)(tolvan_bench::cpu_ns(rx.pid) - rx0) / 1e9;
    state.counters["feed_cpu_pct_of_core"] = 100.0 * feed / wall;
    state.counters["feed_cpu_s_per_audio_s"] = feed / wall;
    state.counters["receiver_cpu_pct_of_core"] = 100.0 * recv / wall;
  }
}

void BM_BridgeFeedCpuPcm192k24(benchmark::State& state) { MeasureFeed(state, 192000, 24, FFP_MODE_DIRECT, 64); }
void BM_BridgeFeedCpuDsd256(benchmark::State& state) { MeasureFeed(state, 44100, 16, FFP_MODE_DSD, 256); }

// A frame marked every second (from the 3rd on) of a silent 48 kHz file: the
// time from the feed taking it from the ring (and sending it at once) to the
// endpoint being given it. The median of the marks.
void BM_BridgeLatencyFeedWriteToCapture(benchmark::State& state) {
  constexpr int kRate = 48000, kMark = 0x123456;
  for (auto _ : state) {
    tolvan_bench::TolvanProcess rx;
    if (!rx.start(true)) {
      state.SkipWithError("receiver did not start");
      return;
    }
    const std::string wav = rx.dir + "/marks.wav";
    write_wav(wav, kRate, 24, 12 * kRate, [&](int f, int) { return f >= 3 * kRate && f % kRate == 0 ? kMark : 0; });
    BridgePlayer pl;
    if (!pl.start(wav, FFP_MODE_DIRECT, 64)) {
      state.SkipWithError("the engine did not stream to the receiver");
      return;
    }
    std::vector<double> lat_ms;
    int fd = -1;
    off_t seen = 0;
    int next_mark = 3;
    Clock::time_point taken{};
    bool waiting = false;
    const auto end = Clock::now() + std::chrono::seconds(12);
    while (Clock::now() < end && next_mark < 11) {
      const int64_t consumed = FFmpegPlayer_TestProbe(pl.p).ring_consumed;
      if (!waiting && consumed > (int64_t)next_mark * kRate) {
        taken = Clock::now();
        waiting = true;
      }
      if (fd < 0) fd = open(rx.cap.c_str(), O_RDONLY);
      if (fd >= 0) {
        uint32_t w[4096];
        ssize_t got;
        while ((got = pread(fd, w, sizeof w, seen)) >= 4) {
          seen += got - got % 4;
          for (ssize_t i = 0; i < got / 4; ++i)
            if ((w[i] >> 8) == (uint32_t)kMark && (i % 2) == 0) {
              if (waiting) lat_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - taken).count());
              waiting = false;
              next_mark++;
            }
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (fd >= 0) close(fd);
    if (lat_ms.empty()) {
      state.SkipWithError("no mark reached the capture");
      return;
    }
    std::sort(lat_ms.begin(), lat_ms.end());
    state.counters["latency_median_ms"] = lat_ms[lat_ms.size() / 2];
    state.counters["latency_min_ms"] = lat_ms.front();
    state.counters["latency_max_ms"] = lat_ms.back();
    state.counters["marks"] = (double)lat_ms.size();
  }
}

}  // namespace

BENCHMARK(BM_BridgeFeedCpuPcm192k24)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BridgeFeedCpuDsd256)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BridgeLatencyFeedWriteToCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
