// Starts the real program headless (SDL's dummy video and audio drivers) and
// checks what it leaves behind: its log, its settings, its exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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

// A file that is missing or cannot be opened gives an empty string, the same as an empty file, so
// callers can poll for files the program has yet to create.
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
  // The environment and working folder are changed in the child alone, after the fork, so the test
  // process and later starts keep their own.
  if (in.pid == 0) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SONAVEIL_HOME", home.c_str(), 1);
    setenv("SONAVEIL_SPLASH_MS", "150", 1);
    setenv("SONAVEIL_WEB_PORT", "0", 1);  // the remote on a free port, not 80 or 8080
    // Values inherited from the shell that runs the tests would otherwise switch on logging,
    // auto-loading or the exclusive route in tests that do not ask for them.
    unsetenv("VIDOVOD_ODORIZ_LOG");
    unsetenv("VIDOVOD_ODORIZ_AUTOLOAD");
    unsetenv("VX_WASAPI_EXCLUSIVE");
    // No desktop: message boxes fail at once instead of waiting for a click.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Applied last so that a test can replace a default above: SDL_AUDIODRIVER=disk wins over
    // dummy. putenv keeps the pointer it is given, hence the copy made by strdup.
    for (const std::string& kv : env_extra) putenv(strdup(kv.c_str()));
    // _exit skips the exit handlers and stdio buffers copied from the test process. 99 marks a
    // failed chdir and 98 a failed exec, and wait_exit hands either one to the test.
    if (chdir(home.c_str()) != 0) _exit(99);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SONAVEIL_EXE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SONAVEIL_EXE, argv.data());
    _exit(98);
  }
  // The parent returns at once, when the child may not even have reached execv. Tests therefore
  // wait for a log line, a settings file or the signal mask before they send SIGTERM.
  return in;
}

// Waits for the child; returns its exit code, 128+signal, or -1 on timeout.
int wait_exit(pid_t pid, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A successful waitpid reaps the child, so call this once per Instance. A child ended by an
    // unhandled SIGTERM gives 128 + 15 = 143, which is how the tests tell it from an orderly exit
    // with 0.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > end) {
      // The late child is killed and then reaped with a blocking wait, so it is gone before the
      // fixture removes its folder.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads the whole file again on each pass, and a file that does not exist yet just counts as no
// match. Text already in the file matches at once, so wait for a line that only the awaited event
// writes.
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
  // The search resumes after the end of the last match, so a text listed twice must occur twice.
  // Entries match as substrings, and other log lines may lie between them. The first miss ends the
  // check, since there is no position left to search from.
  size_t pos = 0;
  for (const std::string& l : lines) {
    size_t at = text.find(l, pos);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n--- log ---\n" << text;
    if (at == std::string::npos) return;
    pos = at + l.size();
  }
}

// Each test gets a new empty folder that serves as settings folder and working folder, so no
// settings or logs carry over between tests. Starts within one test share it.
struct AppRun : ::testing::Test {
  std::string home;
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sonaveil_run_XXXXXX";
    home = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + home + "'").c_str()); }
  std::string log() const { return read_file(home + "/Sonaveil.log"); }
};

}  // namespace

TEST_F(AppRun, StartsLogsSavesAndQuitsCleanly) {
  // The named file does not exist, so the run also covers a failed load. The semicolon in the name
  // must come through unsplit, as the log lines below check.
  Instance a = start(home, {"--log"}, {"VIDOVOD_ODORIZ_AUTOLOAD=/music/a;b.flac"});
  ASSERT_TRUE(wait_for_text(home + "/Sonaveil.log", "Auto-loading file from env", 20000)) << log();

  // A second start is refused and the running one is asked to show itself.
  Instance b = start(home, {"--log"});
  // The second start uses the same home while the first still runs, and must give up by itself
  // with code 1.
  EXPECT_EQ(wait_exit(b.pid, 10000), 1);
  EXPECT_TRUE(wait_for_text(home + "/Sonaveil.log", "[UI] restore requested by a second instance", 5000));

  kill(a.pid, SIGTERM);
  EXPECT_EQ(wait_exit(a.pid, 15000), 0);

  // Read only after the exit has been seen, so that the closing lines are in the log too.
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
  // rfind with position 0 matches only at the very start, so this pins the first four keys and
  // their order. The file was written by the program itself, as the folder began without one.
  EXPECT_EQ(cfg.rfind("upsample_ratio=2\ntarget_sample_rate=352800\nns_order=15\ndither_type=5\n", 0), 0u) << cfg;
  // The leading newline keeps a longer key that ends in "language" from matching.
  EXPECT_NE(cfg.find("\nlanguage=0\n"), std::string::npos);
}

TEST_F(AppRun, StartupOverridesAndExclusiveDsdLimit) {
  {
    std::ofstream f(home + "/Config.cfg");
    // The inner block closes the stream, which flushes the file before the program starts. The
    // values are ones the program must correct: ratio 4 is saved back as 2, rate 100000 as 96000
    // and DSD256 as DSD128.
    f << "output_device=2\noutput_mode=1\nsdm_dsd_rate=256\nupsample_ratio=4\ntarget_sample_rate=100000\n";
  }
  // No --log switch here: the environment variable alone has to turn the log on, or the wait below
  // times out.
  Instance a = start(home, {}, {"VIDOVOD_ODORIZ_LOG=yes"});
  ASSERT_TRUE(wait_for_text(home + "/Sonaveil.log", "Default logo textures loaded", 20000)) << log();
  kill(a.pid, SIGTERM);
  EXPECT_EQ(wait_exit(a.pid, 15000), 0);
  // DoP carries 16 DSD bits per channel in each frame, so DSD256 needs 256 * 44100 / 16 = 705600
  // Hz, while DSD128 needs 352800 Hz.
  EXPECT_NE(log().find("[Config] Exclusive: DSD256 -> DSD128 (705600 Hz unsupported)"), std::string::npos);
  std::string cfg = read_file(home + "/Config.cfg");
  EXPECT_NE(cfg.find("upsample_ratio=2\ntarget_sample_rate=96000\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("sdm_dsd_rate=128\n"), std::string::npos) << cfg;

  // The command-line option forces the exclusive route for one run.
  {
    std::ofstream f(home + "/Config.cfg");
    f << "output_device=0\n";
  }
  // The settings file just written says device 0, so the move to 2 has to come from the switch.
  Instance b = start(home, {"--wasapi-exclusive", "--log"});
  ASSERT_TRUE(wait_for_text(home + "/Sonaveil.log", "startup output device override -> 2", 20000)) << log();
  kill(b.pid, SIGTERM);
  EXPECT_EQ(wait_exit(b.pid, 15000), 0);
}

// Whether the program (past its exec) catches SIGTERM yet, from /proc.
bool catches_term(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Between fork and exec the child is still a copy of the test process, whose signal mask says
  // nothing about the program. Name comes before SigCgt in the status file, so the flag is settled
  // by the time the mask is read.
  bool ours = false;
  while (std::getline(in, line)) {
    if (line.rfind("Name:", 0) == 0) ours = line.find("Sonaveil_x64") != std::string::npos;
    if (line.rfind("SigCgt:", 0) == 0 && ours) {
      // The offset 7 skips "SigCgt:"; strtoull passes over the tab and reads the hexadecimal mask.
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      // Signal n sits at bit n - 1, so SIGTERM, number 15, is bit 14, or 0x4000.
      return (mask >> (SIGTERM - 1)) & 1u;
    }
  }
  // Also the result when the process has gone and its status file cannot be opened.
  return false;
}

// A SIGTERM at any moment of start-up, from the first instant the program
// catches it (before its libraries' constructors, while settings load, SDL
// starts and the window opens), ends it the orderly way, never with 143.
TEST_F(AppRun, TermDuringStartUpEndsTheOrderlyWay) {
  for (int delay_ms : {0, 15, 40, 120}) {
    SCOPED_TRACE(delay_ms);
    Instance a = start(home, {"--log"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The short poll lets the zero-delay case send its signal very soon after the handler appears;
    // the other cases add their delay on top to land later in start-up.
    while (!catches_term(a.pid) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Asked again because the loop also ends at its deadline.
    ASSERT_TRUE(catches_term(a.pid)) << "the program never caught SIGTERM";
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(a.pid, SIGTERM);
    EXPECT_EQ(wait_exit(a.pid, 15000), 0) << log();
  }
}

TEST_F(AppRun, NoLogFileWithoutTheSwitch) {
  Instance a = start(home, {});
  // Without a log there is nothing to watch; the settings file shows start-up ran.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(home + "/Config.cfg").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Leaves time for a log file to turn up late, so that its absence below means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  kill(a.pid, SIGTERM);
  EXPECT_EQ(wait_exit(a.pid, 15000), 0);
  EXPECT_EQ(access((home + "/Sonaveil.log").c_str(), F_OK), -1);
  EXPECT_FALSE(read_file(home + "/Config.cfg").empty());
}

TEST_F(AppRun, CrashSelfTestWritesTheReport) {
  Instance a = start(home, {"--log", "--selftest-crash"});
  // No signal is sent: the program has to end through its own crash.
  int code = wait_exit(a.pid, 20000);
  EXPECT_NE(code, 0);
  // -1 is the timeout result of wait_exit, so this tells a crash that ended the process from one
  // that left it hanging.
  EXPECT_NE(code, -1);
  std::string report = read_file(home + "/Sonaveil_crash.log");
  expect_in_order(report, {"[CRASH] ExeBuild: exe=Sonaveil_x64", "[CRASH] Exception code=",
                           "[CRASH] Access violation: write at address 0x", "[CRASH] Stack trace:", "  [0] "});
  // The stack trace must reach the ordinary log as well as the separate crash report.
  expect_in_order(log(), {"[SELFTEST] raising AV on purpose; build=exe=Sonaveil_x64", "[CRASH] Stack trace:"});
}

TEST_F(AppRun, AutoloadPlaysTheFileOnTheDiskDriver) {
  // One second of a 1 kHz sine, 16-bit stereo.
  const int rate = 44100, frames = rate;
  std::string wav;
  // Shifting the bytes out one by one writes little-endian order, as WAV needs, whatever the
  // host's order is.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) wav.push_back((char)(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { wav.push_back((char)v); wav.push_back((char)(v >> 8)); };
  wav += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36, plus 176400 bytes of samples.
  u32(36 + frames * 4);
  wav += "WAVEfmt ";
  // In order: chunk size 16, PCM, two channels, sample rate, 176400 bytes per second, 4 bytes per
  // frame, 16 bits per sample.
  u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16);
  wav += "data";
  u32(frames * 4);
  for (int f = 0; f < frames; f++) {
    int16_t v = (int16_t)(16000.0 * std::sin(2.0 * M_PI * 1000.0 * f / rate));
    u16((uint16_t)v), u16((uint16_t)v);
  }
  const std::string path = home + "/tone 1k.wav";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts.
  std::ofstream(path, std::ios::binary) << wav;
  const std::string disk = home + "/device.raw";
  Instance a = start(home, {"--log"},
                     {"VIDOVOD_ODORIZ_AUTOLOAD=" + path, "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + disk});
  ASSERT_TRUE(wait_for_text(home + "/Sonaveil.log", "New file loaded: " + path, 20000)) << log();
  // Sound reaches the device.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t audible = 0;
  // The disk driver writes the device's output to a file, which is read here as 32-bit floats.
  // Waiting for 44100 samples above 0.01 rules out a device that was opened but fed only silence;
  // the tone peaks near 16000 / 32768 = 0.49.
  while (audible < 44100 && std::chrono::steady_clock::now() < end) {
    std::string raw = read_file(disk);
    // The whole file is read again on each pass, so the count must restart or earlier samples
    // would count twice.
    audible = 0;
    // The bound drops an incomplete last sample, which can occur because the program is still
    // writing.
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

// ---- files that must never stall the player ------------------------------------------

namespace {

// Appends the low n bytes of v, lowest first, and drops the rest: 0x1234 with n = 2 gives 34 12.
// Used for WAV and DSF fields.
void put_le(std::string& s, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s.push_back((char)((v >> (8 * i)) & 0xFF));
}
// Highest byte first, as DSDIFF needs: 0x1234 with n = 2 gives 12 34.
void put_be(std::string& s, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--) s.push_back((char)((v >> (8 * i)) & 0xFF));
}
void write_bytes(const std::string& path, const std::string& b) {
  std::ofstream f(path, std::ios::binary);
  f << b;
}

// A 16-bit stereo WAV: a 1 kHz tone of `frames` frames at `rate`, its data
// chunk declaring `declared` frames (a header that lies when they differ).
std::string wav(int rate, int64_t frames, int64_t declared) {
  std::string s = "RIFF";
  // Both size fields follow `declared`, not the samples written. With 22050 frames declared as
  // 26460000, the header promises 105840000 data bytes and the file holds 88200.
  put_le(s, 36 + declared * 4, 4);
  s += "WAVEfmt ";
  put_le(s, 16, 4);
  put_le(s, 1, 2);
  put_le(s, 2, 2);
  put_le(s, (uint64_t)rate, 4);
  put_le(s, (uint64_t)rate * 4, 4);
  put_le(s, 4, 2);
  put_le(s, 16, 2);
  s += "data";
  put_le(s, (uint64_t)(declared * 4), 4);
  for (int64_t n = 0; n < frames; n++) {
    // The phase uses 44100 whatever `rate` is. Dividing by a rate of 1 would make every step a
    // whole number of turns, and the samples would be silent.
    const int16_t v = (int16_t)std::lround(12000.0 * std::sin(2.0 * M_PI * 1000.0 * (double)n / 44100.0));
    put_le(s, (uint16_t)v, 2);
    put_le(s, (uint16_t)v, 2);
  }
  return s;
}

// A DSF file of 0x69 bytes with the given bit clock and block size.
std::string dsf(uint32_t bitclock, uint32_t block) {
  // A DSF chunk size includes its own 12-byte header, so data is 12 + 16384 = 16396, and the file
  // size written below is 28 + 52 + 16396 = 16476.
  const uint64_t bytes_per_ch = 8192, data = 12 + 2 * bytes_per_ch;
  std::string s = "DSD ";
  put_le(s, 28, 8);
  put_le(s, 28 + 52 + data, 8);
  put_le(s, 0, 8);
  s += "fmt ";
  put_le(s, 52, 8);
  put_le(s, 1, 4);         // version
  put_le(s, 0, 4);         // DSD raw
  put_le(s, 2, 4);         // stereo
  put_le(s, 2, 4);         // channels
  put_le(s, bitclock, 4);
  put_le(s, 1, 4);         // bits per sample
  // The sample count is per channel and in bits: 8192 * 8 = 65536.
  put_le(s, bytes_per_ch * 8, 8);
  put_le(s, block, 4);
  put_le(s, 0, 4);
  s += "data";
  put_le(s, data, 8);
  // 0x69 has four ones among its eight bits, so the stream averages to zero level.
  s.append(2 * bytes_per_ch, '\x69');
  return s;
}

// A DSDIFF file of 0x69 bytes claiming `fs` Hz.
std::string dff(uint32_t fs) {
  const uint64_t sound = 2 * 4096;
  // The property chunk is built first because its size has to be written ahead of it; the body is
  // put together before the FRM8 header for the same reason.
  std::string prop = "SND ";
  prop += "FS  ";
  put_be(prop, 4, 8);
  put_be(prop, fs, 4);
  prop += "CHNL";
  // Ten bytes: a 2-byte channel count and two 4-byte channel names. DSDIFF sizes leave out the
  // chunk's own 12-byte header, unlike the DSF sizes above.
  put_be(prop, 10, 8);
  put_be(prop, 2, 2);
  prop += "SLFTSRGT";
  std::string body = "DSD ";
  body += "FVER";
  put_be(body, 4, 8);
  put_be(body, 0x01050000, 4);
  body += "PROP";
  put_be(body, prop.size(), 8);
  body += prop;
  body += "DSD ";
  put_be(body, sound, 8);
  body.append(sound, '\x69');
  std::string s = "FRM8";
  put_be(s, body.size(), 8);
  return s + body;
}

// One case of the parameterized test below. `make` is a plain function pointer, so the file is
// created only when the case runs, inside that test's own folder.
struct Hostile {
  const char* name;
  // Makes the file in `dir`; returns the path the player is given.
  std::string (*make)(const std::string& dir);
  // One of these lines ends the case in the log.
  std::vector<std::string> lines;
};

// The name looks like a FLAC file, but the link leads to a device that never reaches an end. An
// empty return means the link could not be made, and the test stops on it.
std::string make_urandom(const std::string& d) {
  const std::string p = d + "/noise.flac";
  return symlink("/dev/urandom", p.c_str()) == 0 ? p : "";
}
// Nothing ever opens the writing end, so a plain blocking open for reading would wait forever.
std::string make_fifo(const std::string& d) {
  const std::string p = d + "/pipe.wav";
  return mkfifo(p.c_str(), 0644) == 0 ? p : "";
}
std::string make_empty(const std::string& d) {
  write_bytes(d + "/empty.flac", "");
  return d + "/empty.flac";
}
std::string make_random(const std::string& d) {
  std::string b(6 << 20, '\0');
  // The fixed seed makes the same 6 MiB on every run, so a failure can be repeated.
  uint32_t x = 12345;
  for (char& c : b) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short cycles.
    c = (char)(x >> 24);
  }
  write_bytes(d + "/random.flac", b);
  return d + "/random.flac";
}
std::string make_lying_length(const std::string& d) {
  write_bytes(d + "/long.wav", wav(44100, 22050, 44100ll * 600));  // half a second, claims ten minutes
  return d + "/long.wav";
}
std::string make_one_hertz(const std::string& d) {
  // The size fields are true and the samples are there; only the rate of 1 Hz is out of place, and
  // it would stretch 22050 frames to over six hours.
  write_bytes(d + "/slow.wav", wav(1, 22050, 22050));
  return d + "/slow.wav";
}
std::string make_no_audio(const std::string& d) {
  write_bytes(d + "/silent.wav", wav(44100, 0, 0));
  return d + "/silent.wav";
}
std::string make_dsf_block(const std::string& d) {
  // The bit clock is the ordinary DSD64 rate, 64 * 44100 = 2822400, which leaves the block size of
  // 1 as the odd value.
  write_bytes(d + "/tiny.dsf", dsf(2822400, 1));
  return d + "/tiny.dsf";
}
std::string make_dff_rate(const std::string& d) {
  write_bytes(d + "/odd.dff", dff(11025));
  return d + "/odd.dff";
}
std::string make_cue_past_end(const std::string& d) {
  // The audio lasts one second, while track 2 starts at 05:00:00 in minutes, seconds and frames,
  // which is the 300000 ms in the expected line.
  write_bytes(d + "/album.wav", wav(44100, 44100, 44100));
  write_bytes(d + "/album.cue",
              "FILE \"album.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
              "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 05:00:00\n");
  return d + "/album.wav";
}
std::string make_big_cue(const std::string& d) {
  write_bytes(d + "/big.wav", wav(44100, 44100, 44100));
  // The track entries come first, so they lie within the first 1024 KiB. The REM lines after them
  // only pad the sheet to at least 3 * 2^19 = 1572864 bytes, past that limit.
  std::string cue = "FILE \"big.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n";
  while (cue.size() < (3u << 19)) cue += "REM " + std::string(120, 'x') + "\n";
  write_bytes(d + "/big.cue", cue);
  return d + "/big.wav";
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The random file lists two lines because either a refused load or a track that
// ends is a valid finish.
const Hostile kHostile[] = {
    {"urandom", make_urandom, {"is not a regular file that can be read"}},
    {"fifo", make_fifo, {"is not a regular file that can be read"}},
    {"empty", make_empty, {"is empty"}},
    {"random", make_random, {"Failed to load:", "[AutoNext] Track ended"}},
    {"lying_length", make_lying_length, {"[AutoNext] Track ended"}},
    {"one_hertz", make_one_hertz, {"sample rate 1 Hz is not audio"}},
    {"no_audio", make_no_audio, {"No audio data found"}},
    {"dsf_block_1", make_dsf_block, {"DSF block size 1 outside"}},
    {"dff_11025_hz", make_dff_rate, {"DSDIFF sample rate 11025 Hz is not a DSD rate"}},
    {"cue_index_past_end", make_cue_past_end, {"starts at 300000 ms, past the end of"}},
    {"cue_too_large", make_big_cue, {"is larger than 1024 KiB: only its first 1024 KiB are read"}},
};

}  // namespace

// Keeps the folder and log access of AppRun and adds the case as a parameter.
struct AppHostile : AppRun, testing::WithParamInterface<Hostile> {};

// Each file ends in its log line, and the player still quits on SIGTERM
// within 2 s, the orderly way.
TEST_P(AppHostile, EndsInALogLineAndQuitsOnTerm) {
  const Hostile& h = GetParam();
  const std::string path = h.make(home);
  ASSERT_FALSE(path.empty());
  Instance a = start(home, {"--log"}, {"VIDOVOD_ODORIZ_AUTOLOAD=" + path, "SONAVEIL_SPLASH_MS=0"});
  std::string found;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (found.empty() && std::chrono::steady_clock::now() < end) {
    const std::string text = log();
    for (const std::string& l : h.lines)
      if (text.find(l) != std::string::npos) found = l;
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A non-fatal check, so that a miss still goes on to stop and reap the program below.
  EXPECT_FALSE(found.empty()) << "none of the expected lines\n--- log ---\n" << log();
  const auto t0 = std::chrono::steady_clock::now();
  kill(a.pid, SIGTERM);
  // The wait is longer than the 2000 ms limit checked below, so a slow but orderly exit shows its
  // real code and time. The 20 ms polling in wait_exit is part of the measured time.
  const int code = wait_exit(a.pid, 10000);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[ file ] %-18s -> \"%s\"; quit %d after %.0f ms\n", h.name, found.c_str(), code, ms);
  EXPECT_EQ(code, 0);
  EXPECT_LT(ms, 2000.0);
  EXPECT_NE(log().find("Goodbye"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, AppHostile, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile>& i) { return std::string(i.param.name); });
