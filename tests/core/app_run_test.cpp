// Starts the real program headless (SDL's dummy video and audio drivers) and
// checks what it leaves behind: its log, its settings, its exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef SONAVEIL_EXE
#error "SONAVEIL_EXE must name the program under test"
#endif

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Instance {
  pid_t pid = -1;
};

// Starts the program with a private settings folder and working folder.
Instance start(const std::string& home, const std::vector<std::string>& args,
               const std::vector<std::string>& env_extra = {}) {
  Instance in;
  in.pid = fork();
  if (in.pid == 0) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SONAVEIL_HOME", home.c_str(), 1);
    setenv("SONAVEIL_SPLASH_MS", "150", 1);
    setenv("SONAVEIL_WEB_PORT", "0", 1);  // the remote on a free port, not 80 or 8080
    unsetenv("VIDOVOD_ODORIZ_LOG");
    unsetenv("VIDOVOD_ODORIZ_AUTOLOAD");
    unsetenv("VX_WASAPI_EXCLUSIVE");
    // No desktop: message boxes fail at once instead of waiting for a click.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (const std::string& kv : env_extra) putenv(strdup(kv.c_str()));
    if (chdir(home.c_str()) != 0) _exit(99);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SONAVEIL_EXE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SONAVEIL_EXE, argv.data());
    _exit(98);
  }
  return in;
}

// Waits for the child; returns its exit code, 128+signal, or -1 on timeout.
int wait_exit(pid_t pid, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Each line must appear after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  size_t pos = 0;
  for (const std::string& l : lines) {
    size_t at = text.find(l, pos);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n--- log ---\n" << text;
    if (at == std::string::npos) return;
    pos = at + l.size();
  }
}

struct AppRun : ::testing::Test {
  std::string home;
  void SetUp() override {
    char tmpl[] = "/tmp/sonaveil_run_XXXXXX";
    home = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + home + "'").c_str()); }
  std::string log() const { return read_file(home + "/Sonaveil.log"); }
};

}  // namespace

TEST_F(AppRun, StartsLogsSavesAndQuitsCleanly) {
  Instance a = start(home, {"--log"}, {"VIDOVOD_ODORIZ_AUTOLOAD=/music/a;b.flac"});
  ASSERT_TRUE(wait_for_text(home + "/Sonaveil.log", "Auto-loading file from env", 20000)) << log();

  // A second start is refused and the running one is asked to show itself.
  Instance b = start(home, {"--log"});
  EXPECT_EQ(wait_exit(b.pid, 10000), 1);
  EXPECT_TRUE(wait_for_text(home + "/Sonaveil.log", "[UI] restore requested by a second instance", 5000));

  kill(a.pid, SIGTERM);
  EXPECT_EQ(wait_exit(a.pid, 15000), 0);

  expect_in_order(log(), {
                             "=== Sonaveil started ===",
                             "[BUILD] exe=Sonaveil_x64 size=",
                             "[DBG] Custom exception filter installed",
                             "[SPLASH] icon from embedded RCDATA IDR_APP_ICON",
                             "Vidovod Odoriz starting...",
                             "[HiFi] Mixer created at 352800Hz",
                             "[Config] Config.cfg not found, created with defaults",
                             "[Lang] startup: Config.cfg language=0 -> English",
                             "Ready - Vidovod Odoriz Initialized",
                             "[SPLASH] closed, continuing startup",
                             "Creating window...",
                             "Window created",
                             "Renderer created",
                             "Default logo textures loaded",
                             "[DEBUG] Auto-loading file from env (UTF-8): /music/a;b.flac",
                             "Loading new file: /music/a;b.flac",
                             "Failed to load: /music/a;b.flac",
                             "[Exit] Starting playback cleanup before exit...",
                             "[QUIT] step=cleanup_begin",
                             "[QUIT] step=cleanup_end",
                             "[QUIT] step=done",
                             "Goodbye",
                         });
  std::string cfg = read_file(home + "/Config.cfg");
  EXPECT_EQ(cfg.rfind("upsample_ratio=2\ntarget_sample_rate=352800\nns_order=15\ndither_type=5\n", 0), 0u) << cfg;
  EXPECT_NE(cfg.find("\nlanguage=0\n"), std::string::npos);
}

TEST_F(AppRun, StartupOverridesAndExclusiveDsdLimit) {
  {
    std::ofstream f(home + "/Config.cfg");
    f << "output_device=2\noutput_mode=1\nsdm_dsd_rate=256\nupsample_ratio=4\ntarget_sample_rate=100000\n";
  }
  Instance a = start(home, {}, {"VIDOVOD_ODORIZ_LOG=yes"});
  ASSERT_TRUE(wait_for_text(home + "/Sonaveil.log", "Default logo textures loaded", 20000)) << log();
  kill(a.pid, SIGTERM);
  EXPECT_EQ(wait_exit(a.pid, 15000), 0);
  EXPECT_NE(log().find("[Config] Exclusive: DSD256 -> DSD128 (705600 Hz unsupported)"), std::string::npos);
  std::string cfg = read_file(home + "/Config.cfg");
  EXPECT_NE(cfg.find("upsample_ratio=2\ntarget_sample_rate=96000\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("sdm_dsd_rate=128\n"), std::string::npos) << cfg;

  // The command-line option forces the exclusive route for one run.
  {
    std::ofstream f(home + "/Config.cfg");
    f << "output_device=0\n";
  }
  Instance b = start(home, {"--wasapi-exclusive", "--log"});
  ASSERT_TRUE(wait_for_text(home + "/Sonaveil.log", "startup output device override -> 2", 20000)) << log();
  kill(b.pid, SIGTERM);
  EXPECT_EQ(wait_exit(b.pid, 15000), 0);
}

TEST_F(AppRun, NoLogFileWithoutTheSwitch) {
  Instance a = start(home, {});
  // Without a log there is nothing to watch; the settings file shows start-up ran.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(home + "/Config.cfg").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  kill(a.pid, SIGTERM);
  EXPECT_EQ(wait_exit(a.pid, 15000), 0);
  EXPECT_EQ(access((home + "/Sonaveil.log").c_str(), F_OK), -1);
  EXPECT_FALSE(read_file(home + "/Config.cfg").empty());
}

TEST_F(AppRun, CrashSelfTestWritesTheReport) {
  Instance a = start(home, {"--log", "--selftest-crash"});
  int code = wait_exit(a.pid, 20000);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  std::string report = read_file(home + "/Sonaveil_crash.log");
  expect_in_order(report, {"[CRASH] ExeBuild: exe=Sonaveil_x64", "[CRASH] Exception code=",
                           "[CRASH] Access violation: write at address 0x", "[CRASH] Stack trace:", "  [0] "});
  expect_in_order(log(), {"[SELFTEST] raising AV on purpose; build=exe=Sonaveil_x64", "[CRASH] Stack trace:"});
}

TEST_F(AppRun, AutoloadPlaysTheFileOnTheDiskDriver) {
  // One second of a 1 kHz sine, 16-bit stereo.
  const int rate = 44100, frames = rate;
  std::string wav;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) wav.push_back((char)(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { wav.push_back((char)v); wav.push_back((char)(v >> 8)); };
  wav += "RIFF";
  u32(36 + frames * 4);
  wav += "WAVEfmt ";
  u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
  wav += "data";
  u32(frames * 4);
  for (int f = 0; f < frames; f++) {
    int16_t v = (int16_t)(16000.0 * std::sin(2.0 * M_PI * 1000.0 * f / rate));
    u16((uint16_t)v), u16((uint16_t)v);
  }
  const std::string path = home + "/tone 1k.wav";
  std::ofstream(path, std::ios::binary) << wav;
  const std::string disk = home + "/device.raw";
  Instance a = start(home, {"--log"},
                     {"VIDOVOD_ODORIZ_AUTOLOAD=" + path, "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + disk});
  ASSERT_TRUE(wait_for_text(home + "/Sonaveil.log", "New file loaded: " + path, 20000)) << log();
  // Sound reaches the device.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t audible = 0;
  while (audible < 44100 && std::chrono::steady_clock::now() < end) {
    std::string raw = read_file(disk);
    audible = 0;
    for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
      float v;
      std::memcpy(&v, raw.data() + i, 4);
      audible += std::fabs(v) > 0.01f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(audible, 44100u);
  kill(a.pid, SIGTERM);
  EXPECT_EQ(wait_exit(a.pid, 15000), 0);
  expect_in_order(log(), {"[Local] Playlist start: 1 track(s), first=" + path + " (cue=0)",
                          "[FFmpeg] Calling FFmpegPlayer_Load for: " + path, "[FFmpeg] FFmpegPlayer_Play SUCCEEDED",
                          "New file loaded: " + path, "Local track: ", "[Exit] FFmpegPlayer stopped", "[QUIT] step=done",
                          "Goodbye"});
}
