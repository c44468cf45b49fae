// The whole program with its window, as a listener runs it: a 44.1 kHz FLAC
// played at real time on the exclusive route (a virtual endpoint clocked in
// real time), on SDL's offscreen video and on an X server of its own (Xvfb),
// and the same program idle with no track. Counters: CPU seconds of the
// whole process per audio second, the idle share of one core in percent,
// and the resident memory while playing. bench/window_rows.sh runs these
// beside MPD in the same run.
//
// The player is a DLNA renderer that announces itself: these benchmarks run
// only inside a private network namespace (bench/window_rows.sh starts one
// with `unshare -rn`); elsewhere they skip.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/tolvan_bench.h"
#include "tests/core/xvfb_fixture.h"
#include "tests/engine/flac_fixture.h"

#ifndef SONAVEIL_EXE
#error "SONAVEIL_EXE must name the program"
#endif

namespace {

// Seconds measured; the track is longer, so it plays through all of them.
constexpr int kMeasureSeconds = 20;
constexpr int kTrackSeconds = kMeasureSeconds + 10;
constexpr int kSettleMs = 3000;  // start-up and the first frames left out

std::string program() {
  const char* v = std::getenv("SONAVEIL_WINDOW_BENCH_EXE");
  return v && *v ? v : SONAVEIL_EXE;
}

// True when this process's network namespace has no interface but loopback.
bool private_network() {
  std::ifstream f("/proc/self/net/dev");
  std::string line;
  int seen = 0;
  for (int n = 0; std::getline(f, line); n++) {
    if (n < 2) continue;  // the two header lines
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t b = line.find_first_not_of(' ');
    if (line.substr(b, colon - b) != "lo") return false;
    seen++;
  }
  return seen == 1;
}

// SONAVEIL_WINDOW_BENCH_FILE: the track (written there first when missing;
// bench/window_rows.sh plays the same file with MPD).
const std::string& track() {
  static const std::string path = [] {
    const char* v = std::getenv("SONAVEIL_WINDOW_BENCH_FILE");
    std::string p = v && *v ? v : "/tmp/sonaveil_window_bench.flac";
    if (access(p.c_str(), R_OK) != 0)
      ffp_fixtures::write_flac(p, 2, 44100, 16, ffp_fixtures::tone_codes((int64_t)kTrackSeconds * 44100, 44100, 2, 0.5));
    return p;
  }();
  return path;
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
double status_kb(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, std::strlen(key), key) == 0 && line[std::strlen(key)] == ':')
      return std::atof(line.c_str() + std::strlen(key) + 1);
  return 0;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Player {
  pid_t pid = -1;
  std::string home;
  ~Player() { stop(); }
  bool start(bool x11, const xvfb_fixture::Xvfb* x, const std::string& file) {
    char tmpl[] = "/tmp/sonaveil_window_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    home = tmpl;
    std::ofstream(home + "/Config.cfg") << "output_device=2\nwasapi_device=Bench DAC\n";
    pid = fork();
    if (pid != 0) return pid > 0;
    if (x11) {
      setenv("DISPLAY", x->display.c_str(), 1);
      setenv("XAUTHORITY", x->auth.c_str(), 1);
      setenv("SDL_VIDEODRIVER", "x11", 1);
    } else {
      setenv("SDL_VIDEODRIVER", "offscreen", 1);
    }
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SONAVEIL_HOME", home.c_str(), 1);
    setenv("SONAVEIL_SPLASH_MS", "0", 1);
    setenv("SONAVEIL_ALSA_ENDPOINTS", "none", 1);
    setenv("SONAVEIL_VIRTUAL_ENDPOINTS", "Bench DAC,default,speed=1", 1);
    setenv("VIDOVOD_ODORIZ_NO_AIRPLAY", "1", 1);
    if (file.empty()) unsetenv("VIDOVOD_ODORIZ_AUTOLOAD");
    else setenv("VIDOVOD_ODORIZ_AUTOLOAD", file.c_str(), 1);
    if (chdir(home.c_str()) != 0) _exit(99);
    const std::string exe = program();
    execl(exe.c_str(), exe.c_str(), "--log", (char*)nullptr);
    _exit(98);
  }
  bool alive() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  std::string log() const { return slurp(home + "/Sonaveil.log"); }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 500 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    pid = -1;
    if (!home.empty()) std::system(("rm -rf '" + home + "'").c_str());
    home.clear();
  }
};

// One run: the program on `video` ("offscreen" or "xvfb"), playing `file`
// (idle when empty); CPU over kMeasureSeconds after the settle time.
void run_window(benchmark::State& state, bool x11, bool play) {
  if (!private_network()) {
    state.SkipWithError("run inside a private network namespace (bench/window_rows.sh)");
    return;
  }
  xvfb_fixture::Xvfb x;
  std::string xdir;
  if (x11) {
    if (!xvfb_fixture::have_program("Xvfb") || !xvfb_fixture::have_program("xauth")) {
      state.SkipWithError("Xvfb and xauth come with scripts/setup.sh");
      return;
    }
    char tmpl[] = "/tmp/sonaveil_window_xvfb_XXXXXX";
    xdir = mkdtemp(tmpl) ? tmpl : "/tmp";
    if (!x.start(xdir)) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
  }
  const std::string file = play ? track() : std::string();
  double cpu_s = 0, wall_s = 0, rss_mb = 0, hwm_mb = 0;
  bool ok = true;
  for (auto _ : state) {
    Player p;
    if (!p.start(x11, &x, file)) {
      ok = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const uint64_t c0 = tolvan_bench::cpu_ns(p.pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kMeasureSeconds));
    const uint64_t c1 = tolvan_bench::cpu_ns(p.pid);
    wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_s = (double)(c1 - c0) / 1e9;
    rss_mb = status_kb(p.pid, "VmRSS") / 1024.0;
    hwm_mb = status_kb(p.pid, "VmHWM") / 1024.0;
    const std::string log = p.log();
    if (!p.alive() || (play && log.find("[FFmpeg]") == std::string::npos && log.find("Load") == std::string::npos)) {
      ok = false;
      state.SkipWithError(("the player did not run as asked; log tail: " + log.substr(log.size() > 600 ? log.size() - 600 : 0)).c_str());
    }
    p.stop();
  }
  x.stop();
  if (!xdir.empty()) std::system(("rm -rf '" + xdir + "'").c_str());
  if (!ok) return;
  if (play) state.counters["cpu_s_per_audio_s"] = cpu_s / wall_s;
  else state.counters["idle_core_pct"] = 100.0 * cpu_s / wall_s;
  state.counters["rss_mb"] = rss_mb;
  state.counters["hwm_mb"] = hwm_mb;
}

void BM_WindowPlay_Offscreen(benchmark::State& s) { run_window(s, false, true); }
void BM_WindowPlay_Xvfb(benchmark::State& s) { run_window(s, true, true); }
void BM_WindowIdle_Offscreen(benchmark::State& s) { run_window(s, false, false); }
void BM_WindowIdle_Xvfb(benchmark::State& s) { run_window(s, true, false); }

}  // namespace

BENCHMARK(BM_WindowPlay_Offscreen)->Name("BM_WindowPlay/offscreen")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WindowPlay_Xvfb)->Name("BM_WindowPlay/xvfb")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WindowIdle_Offscreen)->Name("BM_WindowIdle/offscreen")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WindowIdle_Xvfb)->Name("BM_WindowIdle/xvfb")->Iterations(1)->Unit(benchmark::kSecond);
