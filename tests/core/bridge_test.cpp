// The player and the Tolvan receiver together, each test in a private network
// namespace (loopback only): the receiver plays to a virtual endpoint that
// records exactly what it was given. BridgeApp runs the real player program
// (driven through its web remote); BridgeCore runs the player's callbacks in
// this process, where the notice, the probe and the saved settings can be
// looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/nb_codec.h"
#include "core/app_paths.h"
#include "core/bridge_probe.h"
#include "core/config_file.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "output/net_bridge_client.h"
#include "platform/net_socket.h"
#include "receiver/netns_support.h"
#include "support/child_process.h"
#include "support/temp_files.h"

#ifndef TOLVAN_EXE
#error "TOLVAN_EXE must name the receiver program"
#endif
#ifndef SONAVEIL_EXE
#error "SONAVEIL_EXE must name the player program"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using core_fixtures::read_file;
using core_fixtures::write_file;

constexpr int kRate = 44100;
constexpr uint16_t kWebPort = 18080;  // free in a private namespace

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms, int step_ms = 20) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    sleep_ms(step_ms);
  }
  return pred();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// ---- the signal: a 1 kHz tone on the left, a frame counter on the right ----------
//
// Every frame of a file is told apart by its two samples (the counter runs
// over 16384 frames, the tone's phase then tells the rounds apart), so a
// capture shows which frames of the file arrived, in which order, and
// whether each arrived exactly.

int16_t tone(int f) { return (int16_t)std::lrint(23170.0 * std::sin(2.0 * M_PI * 1000.0 * f / kRate)); }
int16_t counter(int f) { return (int16_t)((f & 0x3FFF) + 1); }

// The 24-bit code the bridge carries for a 16-bit sample played at full
// volume: the sample's own code in the top 16 bits (bit-perfect).
int32_t code24(int16_t s) { return (int32_t)s * 256; }

void write_tone_counter_wav(const std::string& path, int frames) {
  core_fixtures::write_wav(path, kRate, frames, [](int f, int ch) { return (ch ? counter(f) : tone(f)) / 32767.0; });
}

// A mono 16-bit WAV of a 1 kHz tone that is never zero (odd samples).
void write_mono_tone_wav(const std::string& path, int frames) {
  std::string d;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) d.push_back((char)((v >> (8 * i)) & 0xFF)); };
  auto u16 = [&](uint16_t v) { d.push_back((char)(v & 0xFF)); d.push_back((char)(v >> 8)); };
  d += "RIFF";
  u32(36 + (uint32_t)frames * 2);
  d += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  d += "data";
  u32((uint32_t)frames * 2);
  for (int f = 0; f < frames; f++) u16((uint16_t)(int16_t)(2 * std::lrint(10000.0 * std::sin(2.0 * M_PI * 1000.0 * f / kRate)) + 1));
  write_file(path, d);
}
int16_t mono_tone(int f) { return (int16_t)(2 * std::lrint(10000.0 * std::sin(2.0 * M_PI * 1000.0 * f / kRate)) + 1); }

std::vector<uint32_t> capture_words(const std::string& path) {
  const std::string raw = read_file(path);
  std::vector<uint32_t> w(raw.size() / 4);
  if (!w.empty()) std::memcpy(w.data(), raw.data(), w.size() * 4);
  return w;
}

// A run of consecutive file frames in a capture.
struct FrameRun {
  int first, last;  // file frames
  size_t at;        // capture frame of `first`
};

// The runs of file frames a capture holds, silence between them. False (with
// why) when a frame is neither silence nor the exact next frame of the file.
bool decode_runs(const std::vector<uint32_t>& w, int file_frames, std::vector<FrameRun>* runs, std::string* why) {
  static const std::unordered_map<int32_t, int> by_counter = [] {
    std::unordered_map<int32_t, int> m;
    for (int k = 0; k < 0x4000; k++) m[code24(counter(k))] = k;
    return m;
  }();
  runs->clear();
  int expect = -1;
  for (size_t f = 0; f + 1 < w.size(); f += 2) {
    const size_t frame = f / 2;
    if ((w[f] | w[f + 1]) == 0) {
      expect = -1;
      continue;
    }
    const int32_t l = (int32_t)w[f] >> 8, r = (int32_t)w[f + 1] >> 8;
    if ((w[f] & 0xFF) || (w[f + 1] & 0xFF)) {
      *why = "capture frame " + std::to_string(frame) + ": low byte set";
      return false;
    }
    if (expect >= 0 && expect < file_frames && l == code24(tone(expect)) && r == code24(counter(expect))) {
      runs->back().last = expect++;
      continue;
    }
    // The start of a run: the counter, then the round the tone's phase says.
    auto it = by_counter.find(r);
    int found = -1;
    if (it != by_counter.end())
      for (int k = it->second; k < file_frames && found < 0; k += 0x4000)
        if (l == code24(tone(k))) found = k;
    if (found < 0) {
      char text[160];
      std::snprintf(text, sizeof text, "capture frame %zu (%d, %d) is no frame of the file (expected %d)", frame, l, r,
                    expect);
      *why = text;
      return false;
    }
    runs->push_back(FrameRun{found, found, frame});
    expect = found + 1;
  }
  return true;
}

std::string runs_text(const std::vector<FrameRun>& runs) {
  std::string s;
  for (const FrameRun& r : runs) s += "[" + std::to_string(r.first) + ".." + std::to_string(r.last) + " @" + std::to_string(r.at) + "] ";
  return s;
}

// ---- the receiver ------------------------------------------------------------------

struct Receiver {
  std::string dir, cap, out;
  std::string endpoints;  // the virtual endpoint declaration (the DAC first)
  std::vector<std::string> args{"--plain", "--ring-mb", "16"};
  testproc::ChildProcess proc;

  explicit Receiver(const std::string& folder)
      : dir(folder), cap(folder + "/dac.raw"), out(folder + "/tolvan.out"),
        endpoints("DAC,default,speed=1,file=" + folder + "/dac.raw") {}
  void start(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env{"SONAVEIL_VIRTUAL_ENDPOINTS=" + endpoints, "SONAVEIL_ALSA_ENDPOINTS=none",
                                 "SONAVEIL_NO_REALTIME=1", "SONAVEIL_HOME=" + dir, "SONAVEIL_NB_BEACON_MS=200"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    proc.start(TOLVAN_EXE, args, env, out);
    ASSERT_TRUE(wait_until([&] { return has(read_file(out), "listening:"); }, 5000)) << read_file(out);
  }
  std::string log() const { return read_file(out); }
  std::vector<uint32_t> words() const { return capture_words(cap); }
  size_t frames() const { return words().size() / 2; }
};

// ---- the player program --------------------------------------------------------------

// A POST to the player's web remote; the HTTP status, -1 when it did not answer.
int web_post(const std::string& body) {
  std::string err;
  NetSock s = Net_TcpConnect(NetAddr{0x7F000001, kWebPort}, 1000, &err);
  if (s == NET_INVALID) return -1;
  const std::string req = "POST /api/cmd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kWebPort) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
  std::string resp;
  if (Net_SendAll(s, req.data(), req.size(), 2000) == (int)req.size()) {
    char buf[1024];
    for (int n; (n = Net_Recv(s, buf, sizeof buf, 2000)) > 0;) resp.append(buf, (size_t)n);
  }
  Net_Close(s);
  int status = -1;
  if (std::sscanf(resp.c_str(), "HTTP/1.%*d %d", &status) != 1) return -1;
  return status;
}

struct PlayerApp {
  std::string home, log_path;
  testproc::ChildProcess proc;

  explicit PlayerApp(const std::string& folder) : home(folder), log_path(folder + "/Sonaveil.log") {}
  void start(const std::string& config) {
    write_file(home + "/Config.cfg", config);
    proc.start(SONAVEIL_EXE, {"--log"},
               {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "SONAVEIL_HOME=" + home, "SONAVEIL_SPLASH_MS=0",
                "SONAVEIL_WEB_PORT=" + std::to_string(kWebPort), "SONAVEIL_ALSA_ENDPOINTS=none", "DISPLAY=",
                "WAYLAND_DISPLAY="},
               home + "/player.out", home);
    ASSERT_TRUE(wait_until([&] { return web_post("{\"op\":\"volume\",\"v\":100}") == 200; }, 20000)) << log();
  }
  std::string log() const { return read_file(log_path); }
  bool wait_log(const std::string& what, int ms) const {
    return wait_until([&] { return has(log(), what); }, ms, 50);
  }
};

std::string app_config(const std::string& media, const std::string& extra = "") {
  return "output_device=3\nnaa_host=127.0.0.1\nweb_browse=1\nweb_browse_roots=" + media + "\n" + extra;
}

// ---- BridgeApp: the real programs ----------------------------------------------------

// A file streamed as PCM arrives sample-exact; a seek drops what the receiver
// still held of the old position and the new one starts at the exact frame
// and plays on without a dropout; the end of the file plays out to its last
// frame before the next round. The DAC with short buffers only holds 10 ms of
// the old position after the flush: the new one plays from what the player
// sends at once after it.
void pcm_seek_and_end(const std::string& dac_keys) {
  testfiles::TempDir tmp("bridge_pcm");
  const std::string media = tmp.file("media");
  std::system(("mkdir -p '" + media + "' '" + tmp.file("rx") + "' '" + tmp.file("home") + "'").c_str());
  const int frames = 3 * kRate;
  write_tone_counter_wav(media + "/tone.wav", frames);
  Receiver rx(tmp.file("rx"));
  rx.endpoints += dac_keys;
  rx.start();
  PlayerApp app(tmp.file("home"));
  app.start(app_config(media));
  ASSERT_EQ(web_post("{\"op\":\"play_path\",\"p\":\"" + media + "/tone.wav\"}"), 200);

  // About 0.7 s in, the seek to 1.5 s (exactly half of the file).
  ASSERT_TRUE(wait_until([&] { return rx.frames() > (size_t)kRate * 7 / 10; }, 10000)) << app.log() << rx.log();
  ASSERT_EQ(web_post("{\"op\":\"seek_ms\",\"v\":1500}"), 200);
  // To the end, then the next round from the start (the playlist repeats).
  std::vector<FrameRun> runs;
  std::string why;
  ASSERT_TRUE(wait_until(
      [&] {
        return decode_runs(rx.words(), frames, &runs, &why) && runs.size() >= 3 && runs.back().first == 0 &&
               runs.back().last > kRate / 5;
      },
      15000, 100))
      << why << "\n" << runs_text(runs) << "\n" << app.log() << rx.log();
  app.proc.stop(SIGTERM);
  rx.proc.stop(SIGTERM);

  ASSERT_TRUE(decode_runs(rx.words(), frames, &runs, &why)) << why;
  ASSERT_GE(runs.size(), 3u) << runs_text(runs);
  // The first frames in order from the first, exactly; cut off by the seek
  // before the old position played out (the receiver held it).
  EXPECT_EQ(runs[0].first, 0) << runs_text(runs);
  EXPECT_EQ(runs[0].at, 0u) << runs_text(runs);
  EXPECT_GT(runs[0].last, kRate / 2) << runs_text(runs);
  EXPECT_LT(runs[0].last, frames / 2) << runs_text(runs);
  // The new position follows the old one without a dropout: the receiver
  // plays what it holds of the old one until the new one is there.
  EXPECT_LE(runs[1].at - (runs[0].at + (size_t)(runs[0].last - runs[0].first) + 1), (size_t)kRate / 200)
      << runs_text(runs);
  // From the seek target to the last frame of the file, none missing.
  EXPECT_EQ(runs[1].first, frames / 2) << runs_text(runs);
  EXPECT_EQ(runs[1].last, frames - 1) << runs_text(runs);
  EXPECT_EQ(runs[2].first, 0) << runs_text(runs);
  EXPECT_TRUE(has(rx.log(), "[FLUSH] ring cleared")) << rx.log();
  EXPECT_TRUE(has(app.log(), "[NB-FEED] receiver played out the end of the file")) << app.log();
}

TEST(BridgeApp, PcmArrivesSampleExactSeekFlushesAndTheEndPlaysOut) {
  TOLVAN_IN_PRIVATE_NETNS();
  for (const char* keys : {"", ",maxbuffer=20"}) {
    SCOPED_TRACE(std::string("DAC") + keys);
    pcm_seek_and_end(keys);
  }
}

// The music of a capture of stereo DoP frames (32-bit words, the DoP word in
// the top 24 bits): the two 16-bit payloads of each frame after the
// receiver's 32 lead-in frames that is not the idle pattern, and where each
// is in the capture. False (with why) at the first frame with a wrong marker
// or a low byte set.
struct DopMusic {
  std::vector<uint32_t> bits;
  std::vector<size_t> at;  // capture frame
  size_t size() const { return bits.size(); }
};

bool dop_music(const std::vector<uint32_t>& w, DopMusic* music, std::string* why) {
  music->bits.clear();
  music->at.clear();
  for (size_t f = 0; f < w.size() / 2; ++f) {
    const uint32_t l = w[2 * f], r = w[2 * f + 1], marker = f % 2 ? 0xFA : 0x05;
    if (l >> 24 != marker || r >> 24 != marker || ((l | r) & 0xFF) != 0) {
      char text[96];
      std::snprintf(text, sizeof text, "frame %zu: words 0x%08X 0x%08X, marker 0x%02X", f, l, r, marker);
      *why = text;
      return false;
    }
    const uint32_t payload = ((l >> 8) & 0xFFFF) << 16 | ((r >> 8) & 0xFFFF);
    if (f >= 32 && payload != 0x69696969u) {
      music->bits.push_back(payload);
      music->at.push_back(f);
    }
  }
  return true;
}

// The music frames of one whole round of the file: how far on the next round
// shows the stretch of `music` at `kAt` again (the converter starts each
// round afresh, so the rounds carry the same bits). Told by the bits alone,
// as a loaded receiver's idle gaps say nothing about where a round ends. 0
// while the next round has not shown that far.
size_t dop_round_length(const std::vector<uint32_t>& music) {
  constexpr size_t kAt = 1000, kLen = 2000;
  if (music.size() < kAt + kLen) return 0;
  const auto probe = music.begin() + kAt;
  const auto again = std::search(probe + 1, music.end(), probe, probe + kLen);
  return again == music.end() ? 0 : (size_t)(again - probe);
}

// DSD from the player's converter reaches the receiver as DoP: the markers
// alternate over the whole capture and each round of the file carries exactly
// the bits the converter made for it (gear x 44100 per second, 16 per DoP
// frame). DSD512 is carried as what the converter runs, DSD256 (gear 3).
TEST(BridgeApp, DsdArrivesAsDopWithValidMarkersAndEveryBit) {
  TOLVAN_IN_PRIVATE_NETNS();
  struct Case {
    int gear;         // sdm_dsd_rate in Config.cfg
    int dop_per_pcm;  // DoP frames per 44.1 kHz source frame
    const char* carrier;
  };
  for (const Case& k : {Case{64, 4, "exclusive 176400Hz"}, Case{512, 16, "exclusive 705600Hz"}}) {
    SCOPED_TRACE("DSD" + std::to_string(k.gear));
    testfiles::TempDir tmp("bridge_dsd");
    const std::string media = tmp.file("media");
    std::system(("mkdir -p '" + media + "' '" + tmp.file("rx") + "' '" + tmp.file("home") + "'").c_str());
    const int frames = kRate / 2;
    write_tone_counter_wav(media + "/tone.wav", frames);
    Receiver rx(tmp.file("rx"));
    rx.args.push_back("--no-asio");
    rx.start();
    PlayerApp app(tmp.file("home"));
    app.start(app_config(media, "output_mode=1\nsdm_dsd_rate=" + std::to_string(k.gear) + "\n"));
    ASSERT_EQ(web_post("{\"op\":\"play_path\",\"p\":\"" + media + "/tone.wav\"}"), 200);
    ASSERT_TRUE(app.wait_log("[NB-FEED] receiver played out the end of the file", 15000)) << app.log() << rx.log();
    // The receiver's lead-in before a round and underruns on a loaded
    // machine add only idle frames, which are left out of the music; the
    // first round (from its 33rd frame) is compared with the same frames of
    // the second, taken whole (the capture runs into the third).
    DopMusic music;
    std::string why;
    size_t round = 0;
    wait_until(
        [&] {
          if (!dop_music(rx.words(), &music, &why)) return true;
          round = dop_round_length(music.bits);
          return round > 0 && music.size() >= 2 * round;
        },
        20000, 50);
    app.proc.stop(SIGTERM);
    rx.proc.stop(SIGTERM);

    ASSERT_TRUE(dop_music(rx.words(), &music, &why)) << why;
    round = dop_round_length(music.bits);
    ASSERT_GT(round, 0u) << music.size() << " music frames\n" << app.log() << rx.log();
    ASSERT_GE(music.size(), 2 * round) << app.log() << rx.log();
    // The first round ends, within the second round's first 32 frames of a
    // whole round on, at the widest gap there (the next round's start).
    size_t first = round - 32;
    for (size_t i = first; i <= round; i++)
      if (music.at[i] - music.at[i - 1] > music.at[first] - music.at[first - 1]) first = i;
    const auto bits = music.bits.begin();
    const size_t differ = (size_t)(std::mismatch(bits, bits + (ptrdiff_t)first, bits + (ptrdiff_t)round).first - bits);
    EXPECT_EQ(differ, first) << "the rounds differ at music frame " << differ << " of " << first << ", round " << round
                             << "\n" << app.log() << rx.log();
    // A modulator near silence makes the idle pattern now and then (a few in
    // 10^5 frames); a lost block would be thousands.
    const size_t expect = (size_t)frames * k.dop_per_pcm;
    EXPECT_LE(round, expect);
    EXPECT_GE(round + expect / 2000, expect);
    EXPECT_TRUE(has(rx.log(), k.carrier)) << rx.log();
    if (k.gear == 512) {
      EXPECT_TRUE(has(app.log(), "[NB] DSD512 runs as DSD256 on the bridge (gear code 3)")) << app.log();
      EXPECT_TRUE(has(app.log(), "SET_FORMAT ok: DSD 44100Hz/24bit ch=2 gear=3")) << app.log();
    }
  }
}

// While the player streams, a second player, a garbage client and a
// slowloris client try the receiver: the stream arrives whole and exact.
TEST(BridgeApp, IntrudersNeverDisturbThePlayersStream) {
  TOLVAN_IN_PRIVATE_NETNS();
  testfiles::TempDir tmp("bridge_intruders");
  const std::string media = tmp.file("media");
  std::system(("mkdir -p '" + media + "' '" + tmp.file("rx") + "' '" + tmp.file("home") + "'").c_str());
  const int frames = 2 * kRate;
  write_tone_counter_wav(media + "/tone.wav", frames);
  Receiver rx(tmp.file("rx"));
  rx.start({"SONAVEIL_NB_IDLE_MS=600"});
  PlayerApp app(tmp.file("home"));
  app.start(app_config(media));
  ASSERT_EQ(web_post("{\"op\":\"play_path\",\"p\":\"" + media + "/tone.wav\"}"), 200);
  ASSERT_TRUE(wait_until([&] { return rx.frames() > 0; }, 10000)) << app.log();

  std::atomic<bool> stop{false};
  std::atomic<int> second_rc{1}, second_kind{-1};
  std::thread second([&] {
    NetBridgeClient* c = NbClient_Create();
    second_rc = NbClient_ConnectCtrl(c, "127.0.0.1");
    second_kind = NbClient_GetErrorKind(c);
    NbClient_Destroy(c);
  });
  auto raw = [](uint16_t port) {
    std::string err;
    return Net_TcpConnect(NetAddr{0x7F000001, port}, 1000, &err);
  };
  std::thread garbage([&] {
    NetSock a = raw(NB_PORT_CTRL), b = raw(NB_PORT_AUDIO);
    std::vector<uint8_t> junk(4096);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = (uint8_t)(i * 131 + 7);
    while (!stop) {
      Net_SendAll(a, junk.data(), junk.size(), 100);
      Net_SendAll(b, junk.data(), junk.size(), 100);
      sleep_ms(50);
    }
    Net_Close(a);
    Net_Close(b);
  });
  std::thread slowloris([&] {
    NetSock a = raw(NB_PORT_CTRL), b = raw(NB_PORT_AUDIO);
    const char hello[] = "ZNB1\x01\x00\x34\x00\x00\x00";
    for (size_t i = 0; !stop; i = (i + 1) % 10) {
      Net_SendAll(a, hello + i, 1, 100);
      Net_SendAll(b, hello + i, 1, 100);
      sleep_ms(100);
    }
    Net_Close(a);
    Net_Close(b);
  });
  const bool ended = app.wait_log("[NB-FEED] receiver played out the end of the file", 15000);
  stop = true;
  second.join();
  garbage.join();
  slowloris.join();
  app.proc.stop(SIGTERM);
  rx.proc.stop(SIGTERM);
  ASSERT_TRUE(ended) << app.log() << rx.log();

  std::vector<FrameRun> runs;
  std::string why;
  ASSERT_TRUE(decode_runs(rx.words(), frames, &runs, &why)) << why;
  ASSERT_GE(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 0) << runs_text(runs);
  EXPECT_EQ(runs[0].last, frames - 1) << runs_text(runs);
  EXPECT_EQ(second_rc.load(), -1);
  EXPECT_EQ(second_kind.load(), NB_ERRK_BUSY);
}

// ---- BridgeCore: the player's callbacks in this process ---------------------------------

struct CorePlayer {
  AppContext* c = nullptr;
  ~CorePlayer() { core_fixtures::app_stop_headless(c); }
  void start(const std::string& config) {
    core_fixtures::app_test_home();  // before anything asks for the settings folder
    write_file(app_config_path(), config);
    c = core_fixtures::app_start_headless(core_fixtures::app_test_home() + "/mixer.raw");
    ASSERT_TRUE(c && c->ffmpeg_player);
    set_volume(c, 100);
  }
  bool run_until(const std::function<bool()>& done, int timeout_ms) {
    return core_fixtures::app_run_until(c, done, timeout_ms);
  }
  void play(const std::string& path) { core_fixtures::app_send_drop(c, {path}); }
  std::string log() const { return core_fixtures::app_test_log(); }
  bool notice_has(const std::string& what) const {
    return has(c->output_mode_msg, what) && c->output_mode_msg_until > SDL_GetTicks();
  }
  // Plays a tone-and-counter file of `frames` to `rx` until a second of it
  // is captured.
  void stream_tone(const Receiver& rx, const std::string& path, int frames) {
    write_tone_counter_wav(path, frames);
    play(path);
    ASSERT_TRUE(run_until([&] { return rx.frames() > (size_t)kRate; }, 10000)) << log() << rx.log();
  }
};

// A mono file plays on both channels of the bridge stream, sample-exact.
TEST(BridgeCore, MonoFileArrivesOnBothChannelsSampleExact) {
  TOLVAN_IN_PRIVATE_NETNS();
  testfiles::TempDir tmp("bridge_mono");
  Receiver rx(tmp.path);
  rx.start();
  CorePlayer pl;
  pl.start("output_device=3\nnaa_host=127.0.0.1\n");
  const int frames = kRate / 2;
  write_mono_tone_wav(tmp.file("mono.wav"), frames);
  pl.play(tmp.file("mono.wav"));
  ASSERT_TRUE(pl.run_until([&] { return has(pl.log(), "[NB-FEED] receiver played out the end of the file"); }, 15000))
      << pl.log() << rx.log();
  const std::vector<uint32_t> w = rx.words();
  ASSERT_GE(w.size(), (size_t)frames * 2);
  for (int f = 0; f < frames; f++) {
    const int32_t want = code24(mono_tone(f));
    ASSERT_EQ((int32_t)w[2 * (size_t)f] >> 8, want) << "frame " << f;
    ASSERT_EQ((int32_t)w[2 * (size_t)f + 1] >> 8, want) << "frame " << f;
  }
}

// Stop: the receiver drops what it still holds of the track (the session
// stays), so nothing of it plays after the stop.
TEST(BridgeCore, StopFlushesWhatTheReceiverHolds) {
  TOLVAN_IN_PRIVATE_NETNS();
  testfiles::TempDir tmp("bridge_stop");
  Receiver rx(tmp.path);
  rx.start();
  CorePlayer pl;
  pl.start("output_device=3\nnaa_host=127.0.0.1\n");
  const int frames = 3 * kRate;
  write_tone_counter_wav(tmp.file("tone.wav"), frames);
  pl.play(tmp.file("tone.wav"));
  ASSERT_TRUE(pl.run_until([&] { return rx.frames() > (size_t)kRate / 2; }, 10000)) << pl.log() << rx.log();
  FFmpegPlayer_Stop(pl.c->ffmpeg_player);
  EXPECT_TRUE(has(pl.log(), "[NB] stop: flush sent (bridge ring + endpoint cleared)")) << pl.log();
  EXPECT_TRUE(FFmpegPlayer_NaaConnected(pl.c->ffmpeg_player));
  const size_t at_stop = rx.frames();
  sleep_ms(1000);
  std::vector<FrameRun> runs;
  std::string why;
  const std::vector<uint32_t> w = rx.words();
  ASSERT_TRUE(decode_runs(w, frames, &runs, &why)) << why;
  ASSERT_EQ(runs.size(), 1u) << runs_text(runs);
  // The receiver held a few hundred ms: nothing of it reaches the endpoint
  // after the stop (what the endpoint was given before is all there is).
  EXPECT_LT(runs[0].at + runs[0].last + 1, at_stop + kRate / 20) << runs_text(runs);
  unsigned long dropped = 0;
  const std::string log = rx.log();
  const size_t flush = log.rfind("[FLUSH] ring cleared (");
  ASSERT_NE(flush, std::string::npos) << log;
  std::sscanf(log.c_str() + flush, "[FLUSH] ring cleared (%lu B)", &dropped);
  EXPECT_GT(dropped, 0u) << log;
}

// Every frame of the file from the first run's start, in order: a run
// after silence starts at the frame after the last one, none skipped, none
// played twice. Empty when it holds, else what broke.
std::string continuity(const std::vector<FrameRun>& runs) {
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[i].first != runs[i - 1].last + 1)
      return "run " + std::to_string(i) + " starts at " + std::to_string(runs[i].first) + " after " +
             std::to_string(runs[i - 1].last) + ": " + runs_text(runs);
  return "";
}

// A receiver killed mid-stream: a clean "receiver lost" notice, playback
// holds its place, and once the receiver is back the stream goes on from
// the last frame it reported played: nothing its DAC had not played is
// skipped (it may hear again what it played after its last report).
TEST(BridgeCore, ReceiverKilledMidStreamIsLostThenBack) {
  TOLVAN_IN_PRIVATE_NETNS();
  testfiles::TempDir tmp("bridge_lost");
  Receiver rx(tmp.path);
  const std::string heard = tmp.file("heard.raw");  // what the DAC played, not just what it was given
  rx.endpoints += ",heard=" + heard;
  rx.start();
  CorePlayer pl;
  pl.start("output_device=3\nnaa_host=127.0.0.1\n");
  const int frames = 8 * kRate;
  ASSERT_NO_FATAL_FAILURE(pl.stream_tone(rx, tmp.file("tone.wav"), frames));
  EXPECT_EQ(rx.proc.stop(SIGKILL), 128 + SIGKILL);
  const std::vector<uint32_t> before = rx.words(), heard_before = capture_words(heard);
  ASSERT_TRUE(pl.run_until([&] { return pl.notice_has("NAA: receiver lost"); }, 5000)) << pl.c->output_mode_msg;
  FFmpegPlayer* p = pl.c->ffmpeg_player;
  EXPECT_TRUE(FFmpegPlayer_IsPlaying(p));
  // The position holds while nothing is sent.
  const int64_t held = FFmpegPlayer_GetPositionMs(p);
  pl.run_until([] { return false; }, 600);
  EXPECT_EQ(FFmpegPlayer_GetPositionMs(p), held);

  std::remove(rx.cap.c_str());
  rx.start();
  ASSERT_TRUE(pl.run_until([&] { return has(pl.log(), "stream re-armed, playback resumes"); }, 8000)) << pl.log();
  ASSERT_TRUE(pl.run_until([&] { return rx.frames() > (size_t)kRate; }, 8000)) << pl.log() << rx.log();
  std::vector<FrameRun> runs;
  std::string why;
  ASSERT_TRUE(decode_runs(rx.words(), frames, &runs, &why)) << why;
  ASSERT_EQ(runs.size(), 1u) << runs_text(runs);
  // On from where the old stream stopped (the position held), not from the start.
  EXPECT_GT(runs[0].first, kRate / 2) << runs_text(runs);
  EXPECT_NEAR(runs[0].first, (double)held * kRate / 1000, kRate / 1000 + 1) << runs_text(runs);
  EXPECT_GT(runs[0].last - runs[0].first, kRate / 2) << runs_text(runs);
  // The new receiver begins no later than where the killed one stopped
  // playing, and not much earlier: it gets again what the old one held
  // (about 150 ms) and what was sent after the pump two before its last
  // report (its reports come every 50 ms).
  std::vector<FrameRun> played;
  ASSERT_TRUE(decode_runs(before, frames, &played, &why)) << why;
  ASSERT_EQ(played.size(), 1u) << runs_text(played);
  EXPECT_LE(runs[0].first, played[0].last + 1) << runs_text(played) << " then " << runs_text(runs);
  EXPECT_GT(runs[0].first, played[0].last - kRate * 6 / 10) << runs_text(played) << " then " << runs_text(runs);
  std::vector<FrameRun> was_heard;
  ASSERT_TRUE(decode_runs(heard_before, frames, &was_heard, &why)) << why;
  ASSERT_FALSE(was_heard.empty());
  // On a loaded machine the DAC may have played silence where its queue ran
  // short, but every frame in order: none skipped, none twice.
  EXPECT_EQ(continuity(was_heard), "");
  // Against what the DAC played (what it still queued died with the
  // receiver): nothing of that is skipped, and what plays twice
  // is at most what it played after its last report (a report period, and
  // this DAC plays its 200 ms buffer a period at a time).
  const int heard_last = was_heard.back().last;
  EXPECT_LE(runs[0].first, heard_last + 1) << runs_text(was_heard) << " then " << runs_text(runs);
  EXPECT_LE(heard_last + 1 - runs[0].first, kRate / 5 + kRate / 10) << runs_text(was_heard) << " then " << runs_text(runs);
}

// Plays the file on to its end; the runs of the capture, from its first
// frame to its last.
void played_to_the_end(CorePlayer& pl, const Receiver& rx, int frames, std::vector<FrameRun>* runs) {
  ASSERT_TRUE(pl.run_until([&] { return has(pl.log(), "[NB-FEED] receiver played out the end of the file"); }, 30000))
      << pl.log() << rx.log();
  // The end is reported once the receiver holds under a millisecond: its
  // last frames may still be on their way to the device. Wait for the file's
  // last frame to reach the capture (no frames run meanwhile, so the
  // playlist does not start the file again).
  std::string why;
  bool decoded = true;
  wait_until(
      [&] {
        decoded = decode_runs(rx.words(), frames, runs, &why);
        return !decoded || (!runs->empty() && runs->back().last == frames - 1);
      },
      10000);
  ASSERT_TRUE(decoded) << why;
  ASSERT_FALSE(runs->empty());
  EXPECT_EQ(runs->front().first, 0) << runs_text(*runs);
  EXPECT_EQ(runs->back().last, frames - 1) << runs_text(*runs);
}

// Where each run after the first starts at or before the frame after the
// last one (none skipped; frames played twice are allowed). Empty when it
// holds, else what broke.
std::string nothing_skipped(const std::vector<FrameRun>& runs) {
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[i].first > runs[i - 1].last + 1)
      return "run " + std::to_string(i) + " skips from " + std::to_string(runs[i - 1].last) + " to " +
             std::to_string(runs[i].first) + ": " + runs_text(runs);
  return "";
}

// A receiver that stays silent past the time the player gives the
// connection up (a long outage): the player reconnects once it answers and
// sends again what it had not reported played, so nothing is skipped.
TEST(BridgeCore, ReceiverSilentPastGivingUpIsReconnectedAndSkipsNothing) {
  TOLVAN_IN_PRIVATE_NETNS();
  testfiles::TempDir tmp("bridge_outage");
  setenv("SONAVEIL_NB_SILENT_MS", "300", 1);  // given up after 3 s
  setenv("SONAVEIL_NB_REPLY_MS", "1000", 1);
  Receiver rx(tmp.path);
  rx.start();
  CorePlayer pl;
  pl.start("output_device=3\nnaa_host=127.0.0.1\n");
  const int frames = 10 * kRate;
  ASSERT_NO_FATAL_FAILURE(pl.stream_tone(rx, tmp.file("tone.wav"), frames));
  ASSERT_EQ(kill(rx.proc.pid, SIGSTOP), 0);
  ASSERT_TRUE(pl.run_until([&] { return has(pl.log(), "receiver lost (no reports)"); }, 10000)) << pl.log();
  EXPECT_TRUE(pl.notice_has("NAA: receiver lost")) << pl.c->output_mode_msg;
  pl.run_until([] { return false; }, 1500);  // a reconnect or two that find no answer
  ASSERT_EQ(kill(rx.proc.pid, SIGCONT), 0);
  ASSERT_TRUE(pl.run_until([&] { return has(pl.log(), "stream re-armed, playback resumes"); }, 15000)) << pl.log();
  std::vector<FrameRun> runs;
  ASSERT_NO_FATAL_FAILURE(played_to_the_end(pl, rx, frames, &runs));
  EXPECT_EQ(nothing_skipped(runs), "");
  unsetenv("SONAVEIL_NB_SILENT_MS");
  unsetenv("SONAVEIL_NB_REPLY_MS");
}

// A receiver that stops reporting (stopped here; a link down looks the
// same): the window says so for as long as it lasts, nothing is sent into
// the silence, and when it reports again the stream goes on with not a
// frame lost or repeated, also past the time a blocked send gives up.
TEST(BridgeCore, ReceiverThatStopsReportingLosesNothing) {
  TOLVAN_IN_PRIVATE_NETNS();
  testfiles::TempDir tmp("bridge_silent");
  setenv("SONAVEIL_NB_IO_MS", "1000", 1);  // a send that blocks gives up soon
  Receiver rx(tmp.path);
  rx.start();
  CorePlayer pl;
  pl.start("output_device=3\nnaa_host=127.0.0.1\n");
  const int frames = 12 * kRate;
  ASSERT_NO_FATAL_FAILURE(pl.stream_tone(rx, tmp.file("tone.wav"), frames));
  ASSERT_EQ(kill(rx.proc.pid, SIGSTOP), 0);
  ASSERT_TRUE(pl.run_until([&] { return pl.notice_has("NAA: receiver lost, reconnecting"); }, 5000))
      << pl.c->output_mode_msg << pl.log();
  // Still shown seconds later, past the life of one notice.
  pl.run_until([] { return false; }, 4000);
  EXPECT_TRUE(pl.notice_has("NAA: receiver lost, reconnecting")) << pl.c->output_mode_msg;
  EXPECT_TRUE(FFmpegPlayer_IsPlaying(pl.c->ffmpeg_player));
  ASSERT_EQ(kill(rx.proc.pid, SIGCONT), 0);
  ASSERT_TRUE(pl.run_until([&] { return has(pl.log(), "[NB-FEED] the receiver reports again"); }, 8000)) << pl.log();
  std::vector<FrameRun> runs;
  ASSERT_NO_FATAL_FAILURE(played_to_the_end(pl, rx, frames, &runs));
  EXPECT_EQ(continuity(runs), "");
  EXPECT_FALSE(has(pl.log(), "send failed")) << pl.log();
  unsetenv("SONAVEIL_NB_IO_MS");
}

// A receiver on the protocol's ports that plays a script: it never answers
// HELLO (`answer` false), or answers the handshake and every SET_FORMAT
// with `ack`. The audio connection is taken and drained.
struct ScriptedReceiver {
  NetSock ctrl_l = NET_INVALID, audio_l = NET_INVALID;
  std::atomic<bool> answer{false}, stop{false};
  NbSetFormatAck ack{};
  std::thread th;
  ScriptedReceiver() {
    std::string err;
    const NbNetConfig cfg = nb_net_config();
    ctrl_l = Net_TcpListen(0x7F000001, cfg.ctrl_port, 2, &err);
    audio_l = Net_TcpListen(0x7F000001, cfg.audio_port, 2, &err);
    th = std::thread([this] { serve(); });
  }
  ~ScriptedReceiver() {
    stop = true;
    th.join();
    Net_Close(ctrl_l);
    Net_Close(audio_l);
  }
  static void send(NetSock s, uint16_t type, const uint8_t* p, size_t n) {
    std::vector<uint8_t> f(NB_HEADER_SIZE + n);
    nb_frame_encode(f.data(), f.size(), type, p, (uint32_t)n);
    Net_SendAll(s, f.data(), f.size(), 1000);
  }
  void serve() {
    NetSock ctrl = NET_INVALID, audio = NET_INVALID;
    std::vector<uint8_t> in;
    while (!stop) {
      if (ctrl == NET_INVALID && answer) ctrl = Net_Accept(ctrl_l, 20, nullptr, nullptr);
      if (audio == NET_INVALID) audio = Net_Accept(audio_l, 5, nullptr, nullptr);
      uint8_t buf[65536];
      if (audio != NET_INVALID && Net_Recv(audio, buf, sizeof buf, 0) == NET_CLOSED) {
        Net_Close(audio);
        audio = NET_INVALID;
      }
      if (ctrl == NET_INVALID) {
        if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the backlog holds them
        continue;
      }
      const int n = Net_Recv(ctrl, buf, sizeof buf, 10);
      if (n == NET_CLOSED || (n < 0 && n != NET_TIMEOUT)) {
        Net_Close(ctrl);
        ctrl = NET_INVALID;
        in.clear();
        continue;
      }
      if (n > 0) in.insert(in.end(), buf, buf + n);
      while (in.size() >= NB_HEADER_SIZE && in.size() >= NB_HEADER_SIZE + nb_frame_length(in.data())) {
        uint16_t type = 0;
        const uint8_t* payload = nullptr;
        uint32_t len = 0;
        nb_frame_decode(in.data(), &type, &payload, &len);
        uint8_t out[256];
        if (type == NB_MSG_HELLO) {
          NbHelloAck a{1, 0, 77};
          send(ctrl, NB_MSG_HELLO_ACK, out, nb_hello_ack_pack(&a, out, sizeof out));
          NbCaps c{1, 2, 0xFF, 0x7, 3, 0, 0, "Scripted", "WASAPI", 50, 500};
          send(ctrl, NB_MSG_CAPS, out, nb_caps_pack(&c, out, sizeof out));
          NbDevices d{};
          d.count = 1;
          std::snprintf(d.names[0], sizeof d.names[0], "Windows Default");
          std::vector<uint8_t> dev(nb_devices_size(1));
          nb_devices_pack(&d, dev.data(), dev.size());
          send(ctrl, NB_MSG_DEVICES, dev.data(), dev.size());
        } else if (type == NB_MSG_SET_FORMAT) {
          send(ctrl, NB_MSG_SET_FORMAT_ACK, out, nb_set_format_ack_pack(&ack, out, sizeof out));
        }
        in.erase(in.begin(), in.begin() + NB_HEADER_SIZE + len);
      }
    }
    Net_Close(ctrl);
    Net_Close(audio);
  }
};

// Play's handshake waits off the frame loop: against a receiver that never
// answers HELLO the window keeps turning and says what it waits for, a
// stop ends the wait; a receiver whose SET_FORMAT_ACK confirms another
// stream than asked is refused with the reason, and nothing plays.
TEST(BridgeCore, HandshakeWaitsOffTheFrameLoopAndChecksWhatTheReceiverConfirms) {
  TOLVAN_IN_PRIVATE_NETNS();
  testfiles::TempDir tmp("bridge_handshake");
  setenv("SONAVEIL_NB_REPLY_MS", "60000", 1);  // a wait no window may sit through
  ScriptedReceiver rx;
  CorePlayer pl;
  pl.start("output_device=3\nnaa_host=127.0.0.1\n");
  write_tone_counter_wav(tmp.file("tone.wav"), kRate);
  pl.play(tmp.file("tone.wav"));
  EXPECT_TRUE(pl.run_until([&] { return pl.notice_has("NAA: connecting to receiver 127.0.0.1..."); }, 10000))
      << pl.c->output_mode_msg << "\n" << pl.log();
  // Still waiting, still shown, frames still turning.
  int frames = 0;
  pl.run_until([&] { return ++frames > 60; }, 30000);
  EXPECT_TRUE(pl.notice_has("NAA: connecting to receiver 127.0.0.1...")) << pl.c->output_mode_msg;
  EXPECT_FALSE(has(pl.log(), "[NB] streaming"));
  FFmpegPlayer_Stop(pl.c->ffmpeg_player);
  EXPECT_TRUE(has(pl.log(), "[NB] handshake ended by a stop")) << pl.log();
  char waiting[96];
  EXPECT_FALSE(FFmpegPlayer_NaaWaiting(pl.c->ffmpeg_player, waiting, sizeof waiting)) << waiting;

  // A receiver that answers, but confirms nonsense for the PCM asked for.
  rx.ack = NbSetFormatAck{0, 9, 24, 1};
  rx.answer = true;
  const int fails = FFmpegPlayer_NaaFailure(nullptr, 0);
  pl.play(tmp.file("tone.wav"));
  ASSERT_TRUE(pl.run_until([&] { return FFmpegPlayer_NaaFailure(nullptr, 0) != fails; }, 20000)) << pl.log();
  pl.run_until([] { return false; }, 100);
  EXPECT_TRUE(pl.notice_has("NAA: SET_FORMAT failed: bridge confirmed another format"))
      << pl.c->output_mode_msg << "\n" << pl.log();
  char why[160];
  FFmpegPlayer_NaaFailure(why, sizeof why);
  EXPECT_STREQ(why, "SET_FORMAT failed: bridge confirmed another format (container 9, 1 Hz, 24 bits)");
  EXPECT_FALSE(FFmpegPlayer_IsPlaying(pl.c->ffmpeg_player));
  EXPECT_EQ(pl.c->music_playing.load(), 0);
  EXPECT_FALSE(has(pl.log(), "[NB] streaming")) << pl.log();

  // Once it confirms what was asked, the same session plays.
  rx.ack = NbSetFormatAck{0, NB_CONTAINER_PCM, 24, (uint32_t)kRate};
  pl.play(tmp.file("tone.wav"));
  EXPECT_TRUE(pl.run_until([&] { return has(pl.log(), "[NB] streaming PCM (rate=44100"); }, 20000)) << pl.log();
  unsetenv("SONAVEIL_NB_REPLY_MS");
}

// The probe: a receiver found by its beacon is used for this session only
// (Config.cfg keeps naa_host), a probe during this player's own stream keeps
// its verdict, the texts of the other outcomes, the endpoint push, and the
// notice of a failed open.
TEST(BridgeCore, ProbeUsesADiscoveredReceiverForTheSessionOnly) {
  TOLVAN_IN_PRIVATE_NETNS();
  testfiles::TempDir tmp("bridge_probe");
  setenv("SONAVEIL_NB_REPLY_MS", "1000", 1);  // a busy receiver answers nothing: give up soon
  Receiver rx(tmp.path);
  rx.endpoints += ";DAC2,speed=1";
  rx.start();
  CorePlayer pl;
  pl.start("output_device=3\nnaa_host=\n");
  auto probe = [&] {
    EXPECT_TRUE(nb_probe_start(pl.c));
    EXPECT_EQ(g_nb_probe_state, NB_PROBE_PROBING);
    EXPECT_STREQ(g_nb_probe_info, "[PROBING...]");
    pl.run_until([] { return g_nb_probe_state != NB_PROBE_PROBING; }, 15000);
    return g_nb_probe_state;
  };
  auto saved_host = [&] {
    save_config(pl.c);
    const std::string cfg = read_file(app_config_path());
    const size_t at = cfg.find("naa_host=");
    return at == std::string::npos ? std::string("?") : cfg.substr(at + 9, cfg.find('\n', at) - at - 9);
  };

  // No naa_host: the beacon names the receiver.
  ASSERT_EQ(probe(), NB_PROBE_OK);
  EXPECT_STREQ(g_nb_probe_info, "DAC @ 127.0.0.1 [384kHz/DoP256]");
  EXPECT_EQ(FFmpegPlayer_NaaCapsMaxRate(), 384000);
  EXPECT_TRUE(has(pl.log(), "[NB-PROBE] discovered bridge 127.0.0.1 used for this session")) << pl.log();
  EXPECT_EQ(saved_host(), "");

  // The engine plays to it for this session; a probe meanwhile is refused
  // by the receiver, and the verdict stands.
  write_tone_counter_wav(tmp.file("tone.wav"), 4 * kRate);
  pl.play(tmp.file("tone.wav"));
  ASSERT_TRUE(pl.run_until([&] { return rx.frames() > 0; }, 10000)) << pl.log();
  EXPECT_TRUE(has(pl.log(), "[NB] using the bridge found before: 127.0.0.1")) << pl.log();
  EXPECT_EQ(probe(), NB_PROBE_OK);
  EXPECT_STREQ(g_nb_probe_info, "DAC @ 127.0.0.1 [384kHz/DoP256]");
  EXPECT_TRUE(has(pl.log(), "[NB-PROBE] probe refused while NAA session live - verdict kept (kind=2")) << pl.log();
  FFmpegPlayer_Stop(pl.c->ffmpeg_player);
  FFmpegPlayer_SetOutputDevice(pl.c->ffmpeg_player, FFP_ROUTE_SHARED);  // the session goes
  FFmpegPlayer_SetOutputDevice(pl.c->ffmpeg_player, FFP_ROUTE_BRIDGE);

  // A configured host that does not answer: the receiver the beacon names is
  // used, and naa_host stays what the user set.
  pl.c->naa_host = "192.0.2.1";
  ASSERT_EQ(probe(), NB_PROBE_OK);
  EXPECT_TRUE(has(pl.log(), "[NB-PROBE] configured host 192.0.2.1 unreachable - LAN discovery fallback"));
  EXPECT_EQ(saved_host(), "192.0.2.1");

  // Three quick endpoint choices: the receiver ends on the newest. A choice
  // in between goes out only when the sender took it before the next was
  // made (a busy machine may pause this thread between the calls), and then
  // before the newest.
  nb_apply_bridge_device(pl.c, 1, "key");
  nb_apply_bridge_device(pl.c, 2, "key");
  nb_apply_bridge_device(pl.c, 0, "key");
  EXPECT_EQ(pl.c->naa_device_sel, 0);
  EXPECT_TRUE(pl.notice_has("NAA dev: Windows Default (applying)")) << pl.c->output_mode_msg;
  EXPECT_TRUE(pl.run_until([&] { return has(rx.log(), "[CTRL] SET_DEVICE -> 0 ok"); }, 8000)) << rx.log();
  {
    const std::string log = rx.log();
    const size_t newest = log.rfind("[CTRL] SET_DEVICE -> 0 ok");
    ASSERT_NE(newest, std::string::npos) << log;
    EXPECT_EQ(log.find("[CTRL] SET_DEVICE ->", newest + 1), std::string::npos) << "a choice after the newest:\n" << log;
    const size_t between = log.rfind("[CTRL] SET_DEVICE -> 2 ok");
    if (between != std::string::npos) EXPECT_LT(between, newest) << log;
  }
  EXPECT_TRUE(has(pl.log(), "[Config] NAA bridge endpoint -> 0 (Windows Default) via key [push]")) << pl.log();

  // No receiver at all.
  rx.proc.stop(SIGKILL);
  ASSERT_EQ(probe(), NB_PROBE_UNREACHABLE);
  EXPECT_STREQ(g_nb_probe_info, "192.0.2.1 [UNREACHABLE]");
  pl.c->naa_host.clear();
  ASSERT_EQ(probe(), NB_PROBE_NO_BRIDGE);
  EXPECT_STREQ(g_nb_probe_info, "[NO BRIDGE FOUND]");

  // Play without a receiver: it fails, the notice says why, the route stays.
  FFmpegPlayer_SetNaaHost(pl.c->ffmpeg_player, "192.0.2.1");
  pl.play(tmp.file("tone.wav"));
  EXPECT_TRUE(pl.run_until([&] { return pl.notice_has("NAA: connect 192.0.2.1 failed"); }, 10000))
      << pl.c->output_mode_msg << "\n" << pl.log();
  EXPECT_FALSE(FFmpegPlayer_IsPlaying(pl.c->ffmpeg_player));
  EXPECT_EQ(pl.c->dac_output_device, FFP_ROUTE_BRIDGE);
}

}  // namespace
