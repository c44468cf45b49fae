// The DSD-file session players to free-running virtual outputs: the native
// DSD player passing DSD64 through to the virtual ASIO driver, the same
// player converting DSD256 to DSD64, and the DoP session player sending
// DSD128 to a virtual exclusive endpoint. Reported: whole-process CPU
// seconds per second of audio (the outputs' own threads included) and the
// real-time factor of the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_memory.h"
#include "output/asio_output.h"
#include "output/dsd_dop_player.h"
#include "output/native_dsd_player.h"
#include "platform/asio_catalogue.h"
#include "platform/audio_endpoint.h"
#include "tests/dsd/dsd_fixture.h"

namespace {

// User plus system time of all threads since the process started; callers take the difference of
// two readings.
double session_bench_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec * 1e-6 + static_cast<double>(ru.ru_stime.tv_sec) +
         ru.ru_stime.tv_usec * 1e-6;
}

// A temporary folder, deleted with its contents on destruction. Both runs declare it first, so it
// goes last, after the loop and the resetting of the global settings.
struct BenchFolder {
  std::string dir;
  BenchFolder() {
    char t[] = "/tmp/dsd_session_bench_XXXXXX";
    dir = mkdtemp(t);
  }
  ~BenchFolder() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

// A stereo DSF file of `seconds` of pseudo-random bits at mult x 44100.
std::string write_dsf(const BenchFolder& f, int mult, double seconds) {
  // The count is in bits, rounded down to whole bytes of 8. The buffer spends one byte on each
  // bit, so 20 s of DSD64 takes 56448000 bytes per channel.
  const size_t n = static_cast<size_t>(mult * 44100.0 * seconds) / 8 * 8;
  dsdfix::Bits b(2, std::vector<uint8_t>(n));
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++)
    for (int c = 0; c < 2; c++) {
      // The fixed seed gives the same file on each run, and the generator steps once per channel,
      // so left and right differ. Only the top bit is used, because the low bits of such a
      // generator repeat in short cycles.
      x = x * 1664525u + 1013904223u;
      b[static_cast<size_t>(c)][i] = static_cast<uint8_t>(x >> 31);
    }
  dsdfix::DsfOptions o;
  o.bitclock = static_cast<uint32_t>(mult) * 44100;
  const std::string path = f.dir + "/bench.dsf";
  dsdfix::write_file(path, dsdfix::make_dsf(b, o));
  return path;
}

// The arguments are sums over the iterations, so the ratios are averages weighted by audio length.
// The guards cover a run in which no session opened and the sums stayed 0.
void report(benchmark::State& state, double cpu, double wall, double audio) {
  state.counters["cpu_s_per_audio_s"] = audio > 0 ? cpu / audio : 0;
  state.counters["rtf"] = wall > 0 ? audio / wall : 0;
  state.counters["peak_rss_mb"] = bench_peak_rss_mb();
}

void run_native(benchmark::State& state, int file_mult, int out_mult, double seconds) {
  BenchFolder f;
  FILE* cfg = std::fopen((f.dir + "/" + kAsioCatalogueFileName).c_str(), "w");
  std::fprintf(cfg, "[Bench]\nclsid={5B1E2C3D-0A4F-4E21-9C55-0000000000B2}\nlibrary=%s\ndsd=64:128:256\nspeed=free\n"
                    "dsdbuffer=1024:65536:8192:8\n",
               SONAVEIL_ASIO_VIRTUAL);
  // Closing flushes the catalogue to disk, which has to happen before the folders are set and the
  // drivers enumerated.
  std::fclose(cfg);
  AsioCatalogue_SetFolders(f.dir.c_str(), f.dir.c_str());
  AsioDriverInfo list[1];
  AsioOutput_EnumerateDrivers(list, 1);
  const std::string path = write_dsf(f, file_mult, seconds);
  // 0 stands for no conversion, used when file and output rates match. This and the timeouts are
  // settings outside the session, so they are set before Ziv_Open and set again after the loop for
  // whatever runs next.
  Ziv_SetOutputDsdRate(out_mult == file_mult ? 0 : out_mult);
  Ziv_SetTimeouts(8000, 0);
  double cpu = 0, wall = 0, audio = 0;
  bench_reset_peak_rss();
  for (auto _ : state) {
    // The CPU reading spans opening to closing, so it includes the session's shutdown, while the
    // wall time stops at the end of the file, before Ziv_Close.
    const double c0 = session_bench_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    if (Ziv_Open(path.c_str(), 0) != 1) {
      state.SkipWithError("no session");
      break;
    }
    while (!Ziv_IsEOF() && !Ziv_OpenFailed()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    audio += Ziv_GetDurationMs() / 1000.0;
    Ziv_Close();
    cpu += session_bench_cpu() - c0;
  }
  Ziv_SetOutputDsdRate(0);
  Ziv_SetTimeouts(8000, 80);
  AsioCatalogue_SetFolders(nullptr, nullptr);
  report(state, cpu, wall, audio);
}

void BM_NativeDsd64PassThrough(benchmark::State& state) { run_native(state, 64, 64, 20.0); }
void BM_NativeDsd256To64(benchmark::State& state) { run_native(state, 256, 64, 2.0); }
void BM_NativeDsd256PassThrough(benchmark::State& state) { run_native(state, 256, 256, 4.0); }

void BM_DopSessionDsd128(benchmark::State& state) {
  BenchFolder f;
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  // DoP carries 16 DSD bits and an 8-bit marker in each 24-bit sample, hence s24; DSD128 at
  // 5644800 bits per second becomes 352800 frames per second.
  AudioEndpoint_SetVirtualEndpoints("Bench DoP,default,formats=s24,speed=free");
  const std::string path = write_dsf(f, 128, 4.0);
  double cpu = 0, wall = 0, audio = 0;
  bench_reset_peak_rss();
  for (auto _ : state) {
    const double c0 = session_bench_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    if (DopPlayer_Open(path.c_str(), 0, 128, 1) != 1) {
      state.SkipWithError("no session");
      break;
    }
    DopPlayer_Resume();
    while (!DopPlayer_IsEOF()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    audio += DopPlayer_GetDurationMs() / 1000.0;
    DopPlayer_Close();
    cpu += session_bench_cpu() - c0;
  }
  AudioEndpoint_SetVirtualEndpoints("");
  report(state, cpu, wall, audio);
}

}  // namespace

// Each iteration plays the whole file. The fixed count avoids the library's trial calls, each of
// which would write the file again. Wall time is reported because the calling thread mostly sleeps
// while other threads do the work.
BENCHMARK(BM_NativeDsd64PassThrough)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_NativeDsd256To64)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_NativeDsd256PassThrough)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DopSessionDsd128)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
