// The file engine on its main road: a 44.1 kHz stereo FLAC file played to a
// virtual WASAPI endpoint whose clock runs at a fixed multiple of real time
// (kEngineBenchSpeed: a DAC that asks for its periods twice as fast), in
// direct mode, VX DAC mode 1 at 352.8 kHz and DoP at DSD64/128/256; and the
// same file through the ASIO route to the virtual driver running free (the
// next callback as soon as the last returned), in direct mode and DoP at
// DSD128, in the same run.
// Reported: whole-process CPU seconds per second of audio, the same without
// the output side (feed_cpu_s_per_audio_s: the decoder, the feed and what
// it calls), the real-time factor of the run (audio seconds per wall
// second), the CPU share of the output side (the stream's worker and the
// endpoint's clock, or the driver's callback thread) and the stream's
// underruns while the file still had audio to give.
// The exclusive rows do not run the endpoint free: a free clock asks for
// the next period as soon as the last was written, so whenever the feed is
// behind (always, on one core) the worker pads period after period of
// silence as fast as the core lets it, and that padding, not the audio,
// made half the figure. BM_EngineExclusiveFreePlay keeps that old road for
// comparison.
// BM_EngineExclusivePacedPlay plays the file at real time to an endpoint
// whose clock paces it, as a DAC would: the whole-player row, beside MPD in
// bench/engine_rows.sh.
// BM_EngineDopLongRun (registered only when SONAVEIL_DOP_LONG_S is set,
// bench/dop_long_run.sh): DoP at DSD256 from a file of that many seconds at
// real time, counting the underruns.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_memory.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "output/asio_output.h"
#include "output/wasapi_exclusive.h"
#include "platform/asio_catalogue.h"
#include "platform/audio_endpoint.h"
#include "tests/engine/flac_fixture.h"

namespace {

constexpr double kEngineBenchSeconds = 10.0;
// The exclusive rows' endpoint clock, in multiples of real time.
constexpr const char* kEngineBenchSpeed = "2";

double engine_bench_process_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec * 1e-6;
}

// Context switches of this process's threads so far (voluntary and not):
// each is a wake-up or a preemption.
double engine_bench_switches() {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream st(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(st, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atof(line.c_str() + line.find(':') + 1);
  }
  closedir(d);
  return total;
}

// CPU seconds of this process's threads whose name starts with one of
// `prefixes` (clock ticks of /proc); `main_only`: the calling process's
// main thread alone.
double engine_bench_thread_cpu(const std::vector<std::string>& prefixes, bool main_only = false) {
  double total = 0;
  const double tick = 1.0 / (double)sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    bool match = main_only && std::atoi(e->d_name) == (int)getpid();
    for (const std::string& p : prefixes) match = match || (!main_only && name.rfind(p, 0) == 0);
    if (!match) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < line.size()) {
      size_t sp = line.find(' ', at);
      f.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    if (f.size() > 12) total += (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) * tick;
  }
  closedir(d);
  return total;
}

// A 16-bit stereo FLAC file of a 1 kHz tone at -6 dBFS, `seconds` long, at
// `want` (written there first when it does not exist), or in a folder of
// its own when `want` is empty.
std::string engine_bench_write_file(const char* want, double seconds, const char* name) {
  av_log_set_level(AV_LOG_QUIET);
  std::string p;
  if (want && *want) {
    p = want;
    if (access(p.c_str(), R_OK) == 0) return p;
  } else {
    char tmpl[] = "/tmp/sonaveil_engine_bench_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    p = std::string(dir ? dir : "/tmp") + "/" + name;
  }
  const int64_t frames = (int64_t)(seconds * 44100);
  ffp_fixtures::write_flac(p, 2, 44100, 16, ffp_fixtures::tone_codes(frames, 44100, 2, 0.5));
  return p;
}

// SONAVEIL_ENGINE_BENCH_FILE names the file to play (bench/engine_rows.sh
// plays the same file with MPD).
const std::string& engine_bench_file() {
  static const std::string path =
      engine_bench_write_file(std::getenv("SONAVEIL_ENGINE_BENCH_FILE"), kEngineBenchSeconds, "tone.flac");
  return path;
}

// The output of a run: the free-running virtual endpoint, or a catalogue
// of its own with the free-running virtual driver.
struct EngineBenchOutput {
  int route;
  std::string dir;
  std::vector<std::string> threads;  // the output side's threads
  // speed: the endpoint's clock ("free", or a multiple of real time;
  // exclusive route only).
  EngineBenchOutput(int r, const std::string& speed) : route(r) {
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
    if (route == FFP_ROUTE_EXCLUSIVE) {
      AudioEndpoint_SetVirtualEndpoints(("Bench DAC,default,formats=f32:s24,speed=" + speed).c_str());
      threads = {"wasapi-worker", "vep-clock"};
      return;
    }
    char t[] = "/tmp/sonaveil_engine_bench_asio_XXXXXX";
    dir = mkdtemp(t) ? t : "/tmp";
    FILE* f = std::fopen((dir + "/" + kAsioCatalogueFileName).c_str(), "w");
    if (f) {
      std::fprintf(f, "[Bench ASIO]\nclsid={5B1E2C3D-0A4F-4E21-9C55-0000000000B2}\nlibrary=%s\nspeed=free\ntype=int32\n",
                   SONAVEIL_ASIO_VIRTUAL);
      std::fclose(f);
    }
    AsioCatalogue_SetFolders(dir.c_str(), dir.c_str());
    AsioDriverInfo list[1];
    AsioOutput_EnumerateDrivers(list, 1);
    threads = {"vasio-clock"};
  }
  ~EngineBenchOutput() {
    if (route == FFP_ROUTE_EXCLUSIVE) {
      AudioEndpoint_SetVirtualEndpoints("");
      return;
    }
    AsioCatalogue_SetFolders(nullptr, nullptr);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// route, mode, target rate, gear, the exclusive endpoint's clock, the file
void engine_bench_play(benchmark::State& state, int route, int mode, int target, int gear,
                       const std::string& speed = kEngineBenchSpeed, const std::string& file = engine_bench_file()) {
  setenv("SONAVEIL_NO_REALTIME", "1", 1);
  EngineBenchOutput output(route, speed);
  double cpu = 0, wall = 0, endpoint_cpu = 0, audio = 0, main_cpu = 0, switches = 0;
  long underruns = 0, tail_underruns = 0;
  int stream_rate = 0;
  for (auto _ : state) {
    FFmpegPlayer* p = FFmpegPlayer_Create();
    FFmpegPlayer_SetOutputDevice(p, route);
    FFmpegPlayer_SetTargetSampleRate(p, target);
    FFmpegPlayer_SetDSDRate(p, gear);
    if (!FFmpegPlayer_Load(p, file.c_str())) {
      state.SkipWithError("load failed");
      FFmpegPlayer_Destroy(p);
      break;
    }
    FFmpegPlayer_SetHqMode(p, mode);
    bench_reset_peak_rss();
    const double cpu0 = engine_bench_process_cpu();
    const double ep0 = engine_bench_thread_cpu(output.threads);
    const double main0 = engine_bench_thread_cpu({}, true);
    const double sw0 = engine_bench_switches();
    const auto t0 = std::chrono::steady_clock::now();
    if (!FFmpegPlayer_Play(p)) {
      state.SkipWithError("play failed");
      FFmpegPlayer_Destroy(p);
      break;
    }
    // Underruns while the file still had audio for the stream count; those
    // after its last frame left the ring are the end of the file. At real
    // time the end is looked for once a frame, as the player's frame loop
    // does (a 2 ms poll here cost more than the engine's own threads).
    const auto poll = std::chrono::milliseconds(speed == "1" ? 16 : 10);
    WasapiExclusive* w = FFmpegPlayer_TestProbe(p).wasapi_out;
    long u_audio = 0, u_end = 0;
    while (!FFmpegPlayer_IsEof(p)) {
      std::this_thread::sleep_for(poll);
      if (!w) continue;
      const FFmpegPlayerProbe pr = FFmpegPlayer_TestProbe(p);
      u_end = WasapiExclusive_GetUnderruns(w);
      if (!pr.eof_reached || pr.ring_pending > 0) u_audio = u_end;
    }
    if (w) u_end = WasapiExclusive_GetUnderruns(w);
    underruns += u_audio;
    tail_underruns += u_end - u_audio;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    endpoint_cpu += engine_bench_thread_cpu(output.threads) - ep0;
    main_cpu += engine_bench_thread_cpu({}, true) - main0;
    switches += engine_bench_switches() - sw0;
    cpu += engine_bench_process_cpu() - cpu0;
    audio += FFmpegPlayer_GetDurationMs(p) / 1000.0;
    stream_rate = FFmpegPlayer_TestProbe(p).stream_freq;
    FFmpegPlayer_Stop(p);
    FFmpegPlayer_Destroy(p);
  }
  if (audio > 0) {
    state.counters["cpu_s_per_audio_s"] = cpu / audio;
    state.counters["feed_cpu_s_per_audio_s"] = (cpu - endpoint_cpu) / audio;
    state.counters["endpoint_cpu_share"] = cpu > 0 ? endpoint_cpu / cpu : 0;
    state.counters["rtf"] = wall > 0 ? audio / wall : 0;
    // The thread that waits for the end here (the frame loop's stand-in).
    state.counters["main_cpu_s_per_audio_s"] = main_cpu / audio;
    state.counters["switches_per_audio_s"] = switches / audio;
    state.counters["stream_hz"] = stream_rate;
    state.counters["peak_rss_mb"] = bench_peak_rss_mb();
    if (route == FFP_ROUTE_EXCLUSIVE) {
      state.counters["underruns"] = (double)underruns;
      state.counters["tail_underruns"] = (double)tail_underruns;
    }
  }
}

void BM_EngineExclusivePlay(benchmark::State& state, int mode, int target, int gear) {
  engine_bench_play(state, FFP_ROUTE_EXCLUSIVE, mode, target, gear);
}
void BM_EngineExclusiveFreePlay(benchmark::State& state, int mode, int target, int gear) {
  engine_bench_play(state, FFP_ROUTE_EXCLUSIVE, mode, target, gear, "free");
}
void BM_EngineAsioPlay(benchmark::State& state, int mode, int target, int gear) {
  engine_bench_play(state, FFP_ROUTE_ASIO, mode, target, gear);
}
// Whole player at real time: the endpoint's clock paces the feed, as a DAC
// would (the MPD anchor of bench/engine_rows.sh plays the same file).
void BM_EngineExclusivePacedPlay(benchmark::State& state, int mode, int target, int gear) {
  engine_bench_play(state, FFP_ROUTE_EXCLUSIVE, mode, target, gear, "1");
}

// DoP at DSD256 from 44.1 kHz at real time for SONAVEIL_DOP_LONG_S seconds.
void BM_EngineDopLongRun(benchmark::State& state, double seconds) {
  const std::string file = engine_bench_write_file(std::getenv("SONAVEIL_DOP_LONG_FILE"), seconds, "long.flac");
  engine_bench_play(state, FFP_ROUTE_EXCLUSIVE, 3, 352800, 256, "1", file);
}

const int kDopLongRun = [] {
  const char* s = std::getenv("SONAVEIL_DOP_LONG_S");
  const double seconds = s ? std::atof(s) : 0.0;
  if (seconds > 0)
    benchmark::RegisterBenchmark("BM_EngineDopLongRun/dop_dsd256", BM_EngineDopLongRun, seconds)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace

BENCHMARK_CAPTURE(BM_EngineExclusivePlay, direct_44k, 0, 352800, 64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineExclusivePlay, vxdac_mode1_352k, 1, 352800, 64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineExclusivePlay, dop_dsd64, 3, 352800, 64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineExclusivePlay, dop_dsd128, 3, 352800, 128)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineExclusivePlay, dop_dsd256, 3, 352800, 256)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineExclusiveFreePlay, dop_dsd256, 3, 352800, 256)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineAsioPlay, direct_44k, 0, 352800, 64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineExclusivePacedPlay, direct_44k, 0, 44100, 64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EngineAsioPlay, dop_dsd128, 3, 352800, 128)->Iterations(1)->Unit(benchmark::kMillisecond);
