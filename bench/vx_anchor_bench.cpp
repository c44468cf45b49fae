// The anchor of the VX DAC engine row: what a plain chain costs for the same
// job, libsoxr VHQ from 44.1 kHz to 352.8 kHz stereo followed by a plain
// order-9 error-feedback requantizer to 24 bits with triangular dither,
// paced like the engine row (periods at twice real time) and measured the
// same way: CPU seconds of the whole process per second of audio. The input
// is the engine row's file content (a 1 kHz tone at -6 dBFS, 16-bit codes,
// 10 s), decoded once before the clock starts.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "dsp/hq_ns_design.h"
#include "tests/engine/flac_fixture.h"

namespace {

constexpr int kAnchorInRate = 44100;
constexpr int kAnchorOutRate = 352800;
constexpr int kAnchorChannels = 2;
constexpr double kAnchorSeconds = 10.0;
constexpr int kAnchorPeriod = 441;     // input frames per period (10 ms)
constexpr double kAnchorSpeed = 2.0;   // periods at twice real time, as the engine row's endpoint

double anchor_process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec * 1e-6;
}

// Order-9 error feedback, one channel: v = x - sum h[k] e[k] + d, the
// output v rounded onto the 24-bit grid, e the rounding error.
struct PlainEf9 {
  double e[9] = {};
  float step(float x, const float* h, double lsb, double inv_lsb, double dither) {
    double pred = 0.0;
    for (int k = 0; k < 9; k++) pred += (double)h[k] * e[k];
    const double v = (double)x - pred + dither;
    // Round to nearest with the 2^52 + 2^51 trick (no library call).
    constexpr double big = 6755399441055744.0;
    const double q = lsb * ((v * inv_lsb + big) - big);
    for (int k = 8; k > 0; k--) e[k] = e[k - 1];
    e[0] = q - v;
    const double c = q > 1.0 ? 1.0 : q < -1.0 ? -1.0 : q;
    return (float)c;
  }
};

// xorshift64*: two uniforms per triangular value.
struct AnchorRng {
  uint64_t s = 0x9e3779b97f4a7c15ULL;
  double uniform() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return (double)((s * 2685821657736338717ULL) >> 11) * (1.0 / 9007199254740992.0);
  }
};

void BM_VxAnchorSoxrEf9(benchmark::State& state) {
  const int64_t frames = (int64_t)(kAnchorSeconds * kAnchorInRate);
  const std::vector<int32_t> codes = ffp_fixtures::tone_codes(frames, kAnchorInRate, kAnchorChannels, 0.5);
  std::vector<float> in(codes.size());
  for (size_t i = 0; i < codes.size(); i++) in[i] = (float)codes[i] * (1.0f / 32768.0f);
  ns_init_cache();
  int order = 0;
  const float* h = ns_lookup_main(9, 24, kAnchorOutRate, &order);
  if (!h || order != 9) {
    state.SkipWithError("no order-9 filter for 352.8 kHz");
    return;
  }
  const double lsb = 1.0 / 8388608.0, inv_lsb = 8388608.0;
  const size_t out_cap = (size_t)kAnchorPeriod * 8 + 4096;
  std::vector<float> out(out_cap * kAnchorChannels);
  double cpu_total = 0, audio_total = 0;
  for (auto _ : state) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t err = nullptr;
    soxr_t s = soxr_create(kAnchorInRate, kAnchorOutRate, kAnchorChannels, &err, &io, &q, nullptr);
    if (!s || err) {
      state.SkipWithError("soxr_create failed");
      return;
    }
    PlainEf9 ef[kAnchorChannels];
    AnchorRng rng;
    const auto period = std::chrono::duration<double>(kAnchorPeriod / (kAnchorSpeed * kAnchorInRate));
    const double cpu0 = anchor_process_cpu();
    auto next = std::chrono::steady_clock::now();
    for (int64_t f = 0; f < frames; f += kAnchorPeriod) {
      const size_t n = (size_t)std::min<int64_t>(kAnchorPeriod, frames - f);
      size_t used = 0, got = 0;
      soxr_process(s, in.data() + f * kAnchorChannels, n, &used, out.data(), out_cap, &got);
      for (size_t i = 0; i < got; i++)
        for (int c = 0; c < kAnchorChannels; c++) {
          const double d = (rng.uniform() - rng.uniform()) * lsb;
          float& y = out[i * kAnchorChannels + c];
          y = ef[c].step(y, h, lsb, inv_lsb, d);
        }
      benchmark::DoNotOptimize(out.data());
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
    cpu_total += anchor_process_cpu() - cpu0;
    audio_total += (double)frames / kAnchorInRate;
    soxr_delete(s);
  }
  state.counters["cpu_s_per_audio_s"] = audio_total > 0 ? cpu_total / audio_total : 0;
  state.SetLabel("libsoxr VHQ + order-9 error feedback, TPDF");
}

}  // namespace

BENCHMARK(BM_VxAnchorSoxrEf9)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
