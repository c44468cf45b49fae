// Small fixtures the core tests make for themselves: folders, WAV files, the
// disk driver's output, and an in-process run of the player's callbacks.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/vidovod_odoriz.h"

namespace core_fixtures {

// Local tracks without a cover make the player search online: every player
// these tests start (in process or as a child) asks a closed loopback port
// unless a test names its own catalogue.
inline constexpr const char* kArtworkOffline = "http://127.0.0.1:9";
inline const bool g_artwork_offline = setenv("SONAVEIL_ARTWORK_BASE", kArtworkOffline, 0) == 0;

inline std::string make_temp_dir(const char* tag) {
  std::string tmpl = std::string("/tmp/sonaveil_") + tag + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* d = mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

inline void remove_tree(const std::string& dir) {
  if (dir.rfind("/tmp/sonaveil_", 0) == 0) std::system(("rm -rf '" + dir + "'").c_str());
}

// A folder that lives as long as the test process (the player fixes its
// settings folder once per process); removed at exit, or ctest's one process
// per test leaves one behind for every test.
struct ProcessTempDir {
  std::string path;
  explicit ProcessTempDir(const char* tag) : path(make_temp_dir(tag)) {}
  ~ProcessTempDir() {
    std::error_code ec;
    if (path.rfind("/tmp/sonaveil_", 0) == 0) std::filesystem::remove_all(path, ec);
  }
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// 16-bit stereo PCM WAV; sample(frame, channel) gives values in [-1, 1].
inline void write_wav(const std::string& path, int rate, int frames,
                      const std::function<double(int, int)>& sample) {
  std::string d;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) d.push_back((char)((v >> (8 * i)) & 0xFF)); };
  auto u16 = [&](uint16_t v) { d.push_back((char)(v & 0xFF)); d.push_back((char)(v >> 8)); };
  const uint32_t data_bytes = (uint32_t)frames * 4;
  d += "RIFF";
  u32(36 + data_bytes);
  d += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32((uint32_t)rate);
  u32((uint32_t)rate * 4);
  u16(4);
  u16(16);
  d += "data";
  u32(data_bytes);
  for (int f = 0; f < frames; f++)
    for (int ch = 0; ch < 2; ch++) {
      double v = std::max(-1.0, std::min(1.0, sample(f, ch)));
      u16((uint16_t)(int16_t)std::lrint(v * 32767.0));
    }
  write_file(path, d);
}

// Square wave of the given level: a plateau that survives resampling.
inline void write_square_wav(const std::string& path, double level, double seconds, int rate = 44100) {
  write_wav(path, rate, (int)(seconds * rate), [=](int f, int) { return (f / 50) % 2 ? level : -level; });
}

inline std::vector<float> read_floats(const std::string& path) {
  std::string s = read_file(path);
  std::vector<float> out(s.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), s.data(), out.size() * sizeof(float));
  return out;
}

// Samples whose magnitude lies within `tol` of `level`.
inline size_t count_near(const std::vector<float>& s, float level, float tol) {
  size_t n = 0;
  for (float v : s) n += std::fabs(std::fabs(v) - level) <= tol;
  return n;
}

inline size_t count_audible(const std::vector<float>& s) {
  size_t n = 0;
  for (float v : s) n += std::fabs(v) > 1e-4f;
  return n;
}

// The settings folder of this test process, fixed once as
// app_settings_folder is: $SONAVEIL_HOME when set, else a new folder it is
// set to.
inline const std::string& app_test_home() {
  static const std::string home = [] {
    if (const char* h = std::getenv("SONAVEIL_HOME"); h && *h) return std::string(h);
    static const ProcessTempDir dir("app");
    setenv("SONAVEIL_HOME", dir.path.c_str(), 1);
    return dir.path;
  }();
  return home;
}

inline std::string app_test_log() { return read_file(app_test_home() + "/Sonaveil.log"); }

// The processes whose parent is `pid` (zombies included).
inline std::vector<int> children_of(pid_t pid) {
  std::vector<int> kids;
  DIR* d = opendir("/proc");
  if (!d) return kids;
  while (dirent* e = readdir(d)) {
    const int id = std::atoi(e->d_name);
    if (id <= 0) continue;
    const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == pid)
      kids.push_back(id);
  }
  closedir(d);
  return kids;
}

// The mixer's device on the disk driver: the first rate of the mixer's
// ladder, blocks of 4096 frames.
inline constexpr int kDiskMixerRate = 352800;
inline constexpr int kDiskBlockFrames = 4096;

// The player's callbacks started in this process, headless: SDL's dummy
// video, the disk audio driver writing `disk_file` in real time (or at
// `disk_speed` times it, a test clock such as testpace's: the driver waits
// a block's time at that speed, rounded up, between blocks), no splash, the
// log on (emptied first), no desktop (message boxes fail at once). Null
// when start-up failed. The driver starts the file afresh each time the
// mixer's device reopens after a rest.
inline AppContext* app_start_headless(const std::string& disk_file, double disk_speed = 0.0) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", disk_file.c_str(), 1);
  if (disk_speed > 0.0) {
    const double block_ms = 1000.0 * kDiskBlockFrames / kDiskMixerRate / disk_speed;
    setenv("SDL_DISKAUDIODELAY", std::to_string((int)std::ceil(block_ms)).c_str(), 1);
  } else {
    unsetenv("SDL_DISKAUDIODELAY");
  }
  setenv("SONAVEIL_SPLASH_MS", "0", 1);
  setenv("SONAVEIL_WEB_PORT", "0", 1);  // the remote on a free port, not 80 or 8080
  setenv("VIDOVOD_ODORIZ_LOG", "1", 1);
  unsetenv("VIDOVOD_ODORIZ_AUTOLOAD");
  unsetenv("VX_WASAPI_EXCLUSIVE");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Nothing announces on the machine's network: the web remote's mDNS, SSDP
  // and the AirPlay registration stay off unless this run is inside a
  // private network namespace (netns.h), where a test may want them.
  if (const char* ns = std::getenv("SONAVEIL_NETNS"); !ns || std::strcmp(ns, "1") != 0) {
    setenv("SONAVEIL_WEB_MDNS", "0", 1);
    setenv("SONAVEIL_DLNA_SSDP_PORT", "0", 1);
    setenv("AIRPLAY_NO_MDNS", "1", 1);
  }
  std::remove((app_test_home() + "/Sonaveil.log").c_str());
  char arg0[] = "Sonaveil_x64";
  char* argv[] = {arg0, nullptr};
  void* state = nullptr;
  if (SDL_AppInit(&state, 1, argv) != SDL_APP_CONTINUE) return nullptr;
  return static_cast<AppContext*>(state);
}

// The teardown of a started player. The player never frees its record (it
// lives as long as the process); a test frees it after the teardown.
inline void app_stop_headless(AppContext*& c) {
  if (c) SDL_AppQuit(c, SDL_APP_SUCCESS);
  delete c;
  c = nullptr;
  unsetenv("SDL_DISKAUDIOFILE");
  unsetenv("SDL_DISKAUDIODELAY");
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  unsetenv("VIDOVOD_ODORIZ_LOG");
}

// One pass of the program's entry: pending events, then one frame.
inline void app_frame(AppContext* c) {
  SDL_Event e;
  while (SDL_PollEvent(&e)) SDL_AppEvent(c, &e);
  SDL_AppIterate(c);
}

// A real key press (a key code, so not a synthetic one) through the event handler.
inline void app_key_down(AppContext* c, SDL_Scancode sc, SDL_Keycode key) {
  SDL_Event e{};
  e.key.type = SDL_EVENT_KEY_DOWN;
  e.key.scancode = sc;
  e.key.key = key;
  e.key.down = true;
  SDL_AppEvent(c, &e);
}

// Runs frames until `done` holds or `timeout_ms` passed; returns `done`'s last answer.
inline bool app_run_until(AppContext* c, const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    app_frame(c);
    if (done()) return true;
  }
  return false;
}

// Waits for `done` without running frames: the engine plays on its own
// threads, and the frame loop would move a finished track on to the next row.
inline bool app_wait_until(const std::function<bool()>& done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// A drop of `paths` on the window, as SDL delivers it.
inline void app_send_drop(AppContext* c, const std::vector<std::string>& paths) {
  SDL_Event e{};
  e.type = SDL_EVENT_DROP_BEGIN;
  SDL_AppEvent(c, &e);
  for (const std::string& path : paths) {
    e = SDL_Event{};
    e.drop.type = SDL_EVENT_DROP_FILE;
    e.drop.data = path.c_str();
    SDL_AppEvent(c, &e);
  }
  e = SDL_Event{};
  e.type = SDL_EVENT_DROP_COMPLETE;
  SDL_AppEvent(c, &e);
}

}  // namespace core_fixtures
