// The receiver under load: Tolvan as its own process on free loopback ports,
// playing to a real-time virtual endpoint, fed by the player's bridge client
// at real time. Reports the receiver's CPU (all its threads, the endpoint's
// clock included) per second of audio, and the latency from the client's
// write to the endpoint's capture.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "output/net_bridge_client.h"
#include "bench/tolvan_bench.h"
#include "platform/net_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// The receiver with a connected client.
struct Receiver : tolvan_bench::TolvanProcess {
  NetBridgeClient* nb = nullptr;

  bool start(bool capture) {
    if (!TolvanProcess::start(capture)) return false;
    nb = NbClient_Create();
    auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      if (NbClient_Connect(nb, "127.0.0.1") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Receiver() {
    if (nb) NbClient_Destroy(nb);
  }
};

// Streams `seconds` of audio in 20 ms blocks on a real-time schedule, 150 ms
// ahead; `block` sends one block of `frames`.
template <typename Send>
void stream(double seconds, int frames_per_block, Send block) {
  const auto t0 = Clock::now();
  const int blocks = (int)std::lround(seconds * 50);
  for (int n = 0; n < blocks; ++n) {
    block(n, frames_per_block);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20 * n) - std::chrono::milliseconds(150));
  }
}

// Streams 1 s to get past the prime, then measures the receiver over 8 s.
// `block` sends one block of `frames`.
template <typename Block>
void MeasureCpu(benchmark::State& state, int stream_type, int rate, int gear, int frames, Block block) {
  for (auto _ : state) {
    Receiver rx;
    if (!rx.start(false) || NbClient_SetFormat(rx.nb, stream_type, rate, 24, 2, gear) != 0) {
      state.SkipWithError("receiver did not start");
      return;
    }
    auto send = [&](int, int n) {
      block(rx.nb, n);
      NbClient_PumpStatus(rx.nb);
    };
    stream(1.0, frames, send);
    const double seconds = 8.0;
    const uint64_t ns0 = tolvan_bench::cpu_ns(rx.pid);
    const auto w0 = Clock::now();
    stream(seconds, frames, send);
    const uint64_t ns = tolvan_bench::cpu_ns(rx.pid) - ns0;
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    state.counters["receiver_cpu_pct_of_core"] = 100.0 * (double)ns / 1e9 / wall;
    state.counters["cpu_s_per_audio_s"] = (double)ns / 1e9 / seconds;
    state.counters["xruns"] = NbClient_Xruns(rx.nb);
  }
}

void BM_ReceiverCpuPcm192k(benchmark::State& state) {
  std::vector<float> pcm(2 * 3840);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = (float)(0.5 * std::sin(2.0 * M_PI * 1000.0 * (double)(i / 2) / 192000.0));
  MeasureCpu(state, 0, 192000, 1, 3840, [&](NetBridgeClient* nb, int n) { NbClient_SendPCM24(nb, pcm.data(), n, 2); });
}

void BM_ReceiverCpuDsd256(benchmark::State& state) {
  const int frames = 256 * 44100 / 50;  // 20 ms of DSD256 bits per channel
  std::vector<float> bits(2 * (size_t)frames);
  uint32_t x = 1;
  for (float& b : bits) {
    x = x * 1664525u + 1013904223u;
    b = (x >> 31) ? 1.0f : -1.0f;
  }
  MeasureCpu(state, 1, 0, 3, frames, [&](NetBridgeClient* nb, int n) { NbClient_SendDSD(nb, bits.data(), n, 2); });
}

// Time from sending a marked frame to its appearance in the capture file, in
// steady streaming at 48 kHz; the median of 15 markers.
void BM_ReceiverLatencyWriteToCapture(benchmark::State& state) {
  for (auto _ : state) {
    Receiver rx;
    if (!rx.start(true) || NbClient_SetFormat(rx.nb, 0, 48000, 24, 2, 1) != 0) {
      state.SkipWithError("receiver did not start");
      return;
    }
    std::vector<float> quiet(2 * 960, 0.0f), marked(2 * 960, 0.0f);
    const float mark = (float)(0x123456 / 8388607.0);
    marked[0] = marked[1] = mark;
    std::vector<double> lat_ms;
    int fd = -1;
    off_t seen = 0;
    auto t_mark = Clock::now();
    bool waiting = false;
    auto t0 = Clock::now();
    for (int n = 0; n < 50 * 20 && lat_ms.size() < 15; ++n) {
      bool send_mark = !waiting && n >= 100 && n % 25 == 0;
      NbClient_SendPCM24(rx.nb, send_mark ? marked.data() : quiet.data(), 960, 2);
      NbClient_PumpStatus(rx.nb);
      if (send_mark) {
        t_mark = Clock::now();
        waiting = true;
      }
      // Watch the capture until the next block is due.
      auto due = t0 + std::chrono::milliseconds(20 * (n + 1));
      do {
        if (fd < 0) fd = open(rx.cap.c_str(), O_RDONLY);
        if (fd >= 0) {
          uint32_t w[2048];
          ssize_t got;
          while ((got = pread(fd, w, sizeof w, seen)) > 0) {
            seen += got - got % 4;
            for (ssize_t i = 0; i < got / 4; ++i)
              if (waiting && (w[i] >> 8) == 0x123456u) {
                lat_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t_mark).count());
                waiting = false;
              }
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      } while (Clock::now() < due);
    }
    if (fd >= 0) close(fd);
    if (lat_ms.empty()) {
      state.SkipWithError("no marker reached the capture");
      return;
    }
    std::sort(lat_ms.begin(), lat_ms.end());
    state.counters["latency_median_ms"] = lat_ms[lat_ms.size() / 2];
    state.counters["latency_min_ms"] = lat_ms.front();
    state.counters["latency_max_ms"] = lat_ms.back();
    state.counters["buffered_ms_reported"] = NbClient_LastBufferMs(rx.nb);
  }
}

}  // namespace

BENCHMARK(BM_ReceiverCpuPcm192k)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReceiverCpuDsd256)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReceiverLatencyWriteToCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
