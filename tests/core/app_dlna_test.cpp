// The running player as a DLNA renderer, against real peers in a private
// network namespace (tests/support/netns.h): the real Sonaveil_x64 starts
// headless with the exclusive route to a virtual endpoint in direct mode; a
// GUPnP remote (tests/core/dlna_remote.py) finds it, pushes a track that
// minidlna serves from a generated folder, and drives it. What the endpoint
// recorded is compared with the track sample by sample. Hostile streams (a
// 403, a radio station that never ends) come from a server in this test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/flac_fixture.h"
#include "renderers/dlna_renderer.h"
#include "support/http_test_server.h"
#include "support/netns.h"
#include "support/temp_files.h"

#ifndef SONAVEIL_EXE
#error "SONAVEIL_EXE must name the program under test"
#endif
#ifndef SONAVEIL_SOURCE_DIR
#error "the DLNA player test needs SONAVEIL_SOURCE_DIR"
#endif

namespace {

// Generous bounds: the machine is shared and the sanitizer builds are slow.
constexpr int kLongMs = 40000;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool wait_until(const std::function<bool()>& done, int ms) { return netns::poll_until(ms, done); }

// The test signal, 16-bit stereo: left a square wave (never zero), right the
// frame number + 1 (wrapping in 16 bits), so every recorded frame names the
// source frame it came from.
int16_t left_code(int64_t n) { return (n / 50) % 2 ? 12000 : -12000; }
int16_t right_code(int64_t n) { return (int16_t)(uint16_t)((n + 1) & 0xFFFF); }

std::vector<int32_t> track_codes(int64_t frames) {
  std::vector<int32_t> c;
  for (int64_t n = 0; n < frames; n++) {
    c.push_back(left_code(n));
    c.push_back(right_code(n));
  }
  return c;
}

// What the virtual endpoint recorded (float stereo), without silent frames.
struct Capture {
  std::vector<float> s;  // interleaved
  explicit Capture(const std::string& path) {
    std::string raw = read_file(path);
    std::vector<float> all(raw.size() / sizeof(float));
    if (!all.empty()) std::memcpy(all.data(), raw.data(), all.size() * sizeof(float));
    for (size_t i = 0; i + 1 < all.size(); i += 2)
      if (all[i] != 0.0f || all[i + 1] != 0.0f) s.push_back(all[i]), s.push_back(all[i + 1]);
  }
  size_t frames() const { return s.size() / 2; }
  bool exact(size_t at, int64_t n) const {
    return s[2 * at] == left_code(n) / 32768.0f && s[2 * at + 1] == right_code(n) / 32768.0f;
  }
  // The first recorded frame at or after `from` that is source frame `n`.
  size_t find(int64_t n, size_t from) const {
    for (size_t i = from; i < frames(); i++)
      if (exact(i, n)) return i;
    return std::string::npos;
  }
  // Recorded frames from `at` on that follow source frame `n` exactly.
  size_t run_from(size_t at, int64_t n) const {
    size_t k = 0;
    while (at + k < frames() && exact(at + k, n + (int64_t)k)) k++;
    return k;
  }
};

size_t heard_frames(const std::string& cap) { return (size_t)Capture(cap).frames(); }

// The heard frames once they stopped growing: the device has played what it
// held (however long a busy machine takes for it).
size_t settled_frames(const std::string& cap) {
  size_t n = heard_frames(cap);
  for (int waited = 0; waited < kLongMs; waited += 500) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t m = heard_frames(cap);
    if (m == n) return n;
    n = m;
  }
  return n;
}

std::vector<std::string> stream_files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "dlna_stream_", 12) == 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// The UDN the player gives itself in its folder on this machine.
std::string player_udn() {
  std::string folder = SONAVEIL_EXE;
  folder.resize(folder.rfind('/'));
  size_t slash = folder.rfind('/');
  if (slash != std::string::npos && slash > 0 && strcasecmp(folder.c_str() + slash + 1, "x64") == 0)
    folder.resize(slash);
  char udn[64] = {0};
  DLNA_MakeDeviceUdn(folder.c_str(), nullptr, udn, sizeof udn);
  return udn;
}

// The real program, headless, with its own settings folder; the exclusive
// route plays to a virtual endpoint that records every sample.
struct Player {
  testfiles::TempDir home{"dlna_player"};
  std::string cap = home.file("dac.raw");
  std::unique_ptr<netns::Child> proc;

  bool start() {
    std::ofstream(home.file("Config.cfg")) << "output_device=2\noutput_mode=0\nwasapi_device=Capture DAC\n";
    proc = std::make_unique<netns::Child>(
        std::vector<std::string>{SONAVEIL_EXE, "--log"},
        std::vector<std::string>{"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "SONAVEIL_HOME=" + home.path,
                                 "SONAVEIL_SPLASH_MS=0", "SONAVEIL_ALSA_ENDPOINTS=none",
                                 "SONAVEIL_VIRTUAL_ENDPOINTS=Capture DAC,default,formats=f32,speed=1,file=" + cap,
                                 "SONAVEIL_DLNA_HTTP_PORT=8989", "SONAVEIL_DLNA_SSDP_PORT=1900",
                                 "SONAVEIL_ARTWORK_BASE=http://127.0.0.1:9", "SONAVEIL_NO_REALTIME=1",
                                 "VIDOVOD_ODORIZ_AUTOLOAD", "VX_WASAPI_EXCLUSIVE", "DISPLAY", "WAYLAND_DISPLAY"},
        false, home.file("stderr.txt"));
    return wait_until([&] { return has("[DLNA] renderer started: uuid:"); }, kLongMs);
  }
  std::string log() const { return read_file(home.file("Sonaveil.log")); }
  bool has(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::string cache() const { return home.file("cache"); }
};

// The phone: dlna_remote.py, one command at a time.
struct Remote {
  netns::Child py;
  std::string seen;
  explicit Remote(const std::string& udn)
      : py({"/usr/bin/python3", SONAVEIL_SOURCE_DIR "/tests/core/dlna_remote.py", "--udn", udn, "--timeout", "30"},
           {}, true) {}
  bool ready() { return !py.line_starting("READY", kLongMs, &seen).empty(); }
  // The answer line of one command ("STEP <cmd> ok ..." or "... FAIL ...").
  std::string step(const std::string& cmd) {
    py.send(cmd);
    std::string line = py.line_starting("STEP " + cmd.substr(0, cmd.find(' ')) + " ", 2 * kLongMs, &seen);
    seen += line + "\n";
    return line;
  }
  bool ok(const std::string& cmd) { return step(cmd).find(" ok") != std::string::npos; }
};

struct DlnaPlayerThread : ::testing::Test {
  testfiles::TempDir work{"dlna_work"};
};

}  // namespace

TEST_F(DlnaPlayerThread, PushedTrackIsHeardBitExactAndFollowsTheRemote) {
  IN_PRIVATE_NETWORK();
  const int64_t frames = 6 * 44100;
  const std::string media = work.file("media");
  mkdir(media.c_str(), 0755);
  ASSERT_TRUE(ffp_fixtures::write_flac(media + "/track.flac", 2, 44100, 16, track_codes(frames)));
  netns::MediaServer server(media, work.path);
  Player player;
  ASSERT_TRUE(player.start()) << player.log();
  Remote phone(player_udn());
  ASSERT_TRUE(phone.ready()) << phone.seen;

  // Pushed, downloaded, played to its end at full volume: every sample
  // reaches the DAC as it is in the file.
  ASSERT_TRUE(phone.ok("volume 100")) << phone.seen;
  std::string pushed = phone.step("push");
  ASSERT_NE(pushed.find(" ok http://127.0.0.1:8200/"), std::string::npos) << pushed << phone.seen;
  ASSERT_TRUE(phone.ok("play")) << phone.seen;
  ASSERT_TRUE(phone.ok("wait STOPPED 40")) << phone.seen << player.log();
  {
    Capture c(player.cap);
    ASSERT_EQ(c.frames(), (size_t)frames) << player.log();
    EXPECT_EQ(c.run_from(0, 0), (size_t)frames);
  }
  EXPECT_TRUE(player.has("[DLNA] FFmpegPlayer started: 44100Hz 2ch dur=6000 ms out=WASAPI Exclusive"));
  EXPECT_TRUE(player.has("[DLNA] EOF: transport STOPPED"));

  // Again, now driven: pause holds, a seek moves to the second, the volume
  // reaches the engine, stop ends it.
  const size_t first_run = heard_frames(player.cap);
  ASSERT_TRUE(phone.ok("push")) << phone.seen;
  ASSERT_TRUE(phone.ok("play")) << phone.seen;
  ASSERT_TRUE(wait_until([&] { return heard_frames(player.cap) > first_run + 11025; }, kLongMs)) << player.log();
  ASSERT_TRUE(phone.ok("pause")) << phone.seen;
  const size_t paused_at = settled_frames(player.cap);  // the device plays what it holds
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(heard_frames(player.cap), paused_at);
  EXPECT_NE(phone.step("info").find("state=PAUSED_PLAYBACK"), std::string::npos) << phone.seen;
  ASSERT_TRUE(phone.ok("seek 00:00:01")) << phone.seen;
  ASSERT_TRUE(phone.ok("play")) << phone.seen;
  ASSERT_TRUE(wait_until([&] { return heard_frames(player.cap) > paused_at + 8820; }, kLongMs)) << player.log();
  {
    Capture c(player.cap);
    size_t at = c.find(44100, paused_at);
    ASSERT_NE(at, std::string::npos) << "the seek did not land on 00:00:01";
    EXPECT_GE(c.run_from(at, 44100), 8820u);
  }
  ASSERT_TRUE(phone.ok("volume 37")) << phone.seen;
  EXPECT_TRUE(wait_until([&] { return player.has("[FFmpeg] SetVolume: 37"); }, kLongMs));
  {
    // What plays once the device played what it held is the square wave
    // at 0.37^2.
    const size_t changed_at = heard_frames(player.cap);
    ASSERT_TRUE(wait_until([&] { return heard_frames(player.cap) > changed_at + 30000; }, kLongMs));
    Capture c(player.cap);
    const float want = 12000.0f / 32768.0f * 0.37f * 0.37f;
    EXPECT_NEAR(std::fabs(c.s[c.s.size() - 2]), want, 2e-4f);
  }
  ASSERT_TRUE(phone.ok("stop")) << phone.seen;
  EXPECT_TRUE(wait_until([&] { return player.has("[DLNA] stream stopped (controller)"); }, kLongMs));
  const size_t stopped_at = settled_frames(player.cap);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(heard_frames(player.cap), stopped_at);
  phone.py.send("quit");
  kill(player.proc->pid, SIGTERM);
  EXPECT_EQ(player.proc->wait_exit(kLongMs), 0) << player.log();
}

TEST_F(DlnaPlayerThread, HostileStreamsEndCleanlyAndQuitDuringAStream) {
  IN_PRIVATE_NETWORK();
  // A radio station: a WAV head that announces no length, then the test
  // signal at its real pace for as long as anyone listens.
  std::atomic<int> radio_listeners{0}, radio_open{0};
  testsrv::Server web([&](const testsrv::Request& r, testsrv::Conn& c) {
    if (r.path == "/forbidden.flac") {
      c.reply(403, "no");
      return;
    }
    radio_listeners++;
    radio_open++;
    auto put = [](std::string& out, uint32_t v, int n) {
      for (int i = 0; i < n; i++) out += (char)(v >> (8 * i));
    };
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nConnection: close\r\n\r\nRIFF";
    put(head, 0xFFFFFFFF, 4);
    head += "WAVEfmt ";
    for (auto [v, n] : {std::pair<uint32_t, int>{16, 4}, {1, 2}, {2, 2}, {44100, 4}, {44100 * 4, 4}, {4, 2}, {16, 2}})
      put(head, v, n);
    head += "data";
    put(head, 0xFFFFFFFF, 4);
    bool open = c.send(head);
    const auto t0 = std::chrono::steady_clock::now();
    std::string pcm;
    for (int64_t n = 0; open && !c.stopping();) {
      // The audio due by now and 100 ms more, all but its last byte: what
      // has arrived always ends inside a frame.
      const int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      for (const int64_t due = ms * 441 / 10 + 4410; n < due; n++) {
        put(pcm, (uint16_t)left_code(n), 2);
        put(pcm, (uint16_t)right_code(n), 2);
      }
      if (pcm.size() > 1) {
        open = c.send(pcm.substr(0, pcm.size() - 1));
        pcm.erase(0, pcm.size() - 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    radio_open--;
  });
  Player player;
  ASSERT_TRUE(player.start()) << player.log();
  Remote phone(player_udn());
  ASSERT_TRUE(phone.ready()) << phone.seen;

  // A stream the server refuses ends STOPPED; nothing is left on disk.
  ASSERT_TRUE(phone.ok("volume 100")) << phone.seen;
  ASSERT_TRUE(phone.ok("push " + web.base() + "/forbidden.flac")) << phone.seen;
  ASSERT_TRUE(phone.ok("wait STOPPED 40")) << phone.seen << player.log();
  EXPECT_TRUE(wait_until([&] { return player.has("[DLNA] Stream answered HTTP 403 - not played"); }, kLongMs));
  EXPECT_TRUE(stream_files(player.cache()).empty());

  // The radio plays, sample for sample, and Stop ends it and its transfer.
  ASSERT_TRUE(phone.ok("push " + web.base() + "/radio.wav")) << phone.seen;
  ASSERT_TRUE(phone.ok("play")) << phone.seen;
  ASSERT_TRUE(wait_until([&] { return heard_frames(player.cap) > 44100; }, kLongMs)) << player.log();
  {
    Capture c(player.cap);
    EXPECT_GE(c.run_from(0, 0), (size_t)44100);
    EXPECT_EQ(c.run_from(0, 0), c.frames());
  }
  ASSERT_TRUE(phone.ok("stop")) << phone.seen;
  EXPECT_TRUE(wait_until([&] { return radio_open.load() == 0; }, kLongMs));
  EXPECT_TRUE(player.has("[DLNA] Transfer cancelled (new push/stop)"));
  const size_t stopped_at = settled_frames(player.cap);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(heard_frames(player.cap), stopped_at);
  EXPECT_TRUE(stream_files(player.cache()).empty());

  // Quitting with the radio playing: an orderly exit, the transfer ended,
  // its file gone.
  ASSERT_TRUE(phone.ok("push " + web.base() + "/radio.wav")) << phone.seen;
  ASSERT_TRUE(phone.ok("play")) << phone.seen;
  ASSERT_TRUE(wait_until([&] { return heard_frames(player.cap) > stopped_at + 22050; }, kLongMs)) << player.log();
  phone.py.send("quit");
  kill(player.proc->pid, SIGTERM);
  EXPECT_EQ(player.proc->wait_exit(kLongMs), 0) << player.log();
  const std::string log = player.log();
  EXPECT_NE(log.find("[Exit] DLNA streaming stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("Goodbye"), std::string::npos);
  EXPECT_TRUE(stream_files(player.cache()).empty());
  EXPECT_TRUE(wait_until([&] { return radio_open.load() == 0; }, kLongMs));
  EXPECT_EQ(radio_listeners.load(), 2);
  web.Stop();

}
