// The scripted AirPlay receiver library: plays the part of a sender from
// threads of its own, so that every path of the front end runs headless.
// Tests load it with the front end (same path, same handle) and drive it
// through the ApScripted_* entry points.
//
// Script lines (one command each, run in order on a thread of their own;
// several scripts may run at once):
//   connect <name> <deviceId>        disconnect
//   sender <name> <deviceId>         the lines after it speak for that sender
//                                    (connected by another script)
//   format <rate> <channels> <bits>  the PCM of the next tones
//   tone <freq> <amp> <ms> [burst]   a sine in 352-frame packets, paced in
//                                    real time unless "burst"
//   sleep <ms>                       volume <dB>
//   speed <x>                        the next tones and sleeps run at x times
//                                    real time (a test's device paced slower)
//   meta <title>|<artist>|<album>    (an empty field is NULL)
//   cover <bytes> <seed>             bytes (seed + 7 i) & 255
//   coverfile <path>                 the file's bytes
//   video <width> <height> <bytes> [null]   a picture frame (NULL data)
//   remote <dacp_id> <header>        pin <addr>
//   log <level> <text>               flush    teardown
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "renderers/airplay_abi.h"

#define AP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Server {
  void* cb = nullptr;
  std::string name;
  unsigned raop = 0, airplay = 0;
  std::atomic<int> stop{0};
  std::atomic<int> stop_returned{0};  // fgServerStop has returned
  std::mutex mu;
  std::vector<std::thread> threads;  // [mu]
};

std::mutex g_mu;
Server* g_server = nullptr;                // [g_mu] the last started server
std::string g_fail_reason;                 // [g_mu] the next start fails with it
std::vector<std::thread> g_lingering;      // [g_mu] threads of stopped servers, still running
std::atomic<int> g_linger{0};              // stop returns before the threads end
std::atomic<long> g_calls{0};              // callbacks made
std::atomic<long> g_calls_after_stop{0};   // callbacks made after stop returned
std::atomic<int> g_last_pin{-1};           // the last pairing answer
std::atomic<int> g_running_scripts{0};
std::atomic<int> g_starts{0};               // servers started

const ApCallbackTable* table(void* cb) { return static_cast<ApCallbackHeader*>(cb)->vtable; }

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

void sleep_ms(Server* s, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!s->stop.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
}

struct Sender {
  Server* s;
  std::string name = "Scripted Sender", id = "00:11:22:33:44:55";
  uint32_t rate = 44100;
  uint16_t channels = 2, bits = 16;
  double phase = 0;
  uint64_t pts = 0;
  double speed = 1.0;  // the script's clock against real time

  void count() {
    g_calls.fetch_add(1);
    if (s->stop_returned.load()) g_calls_after_stop.fetch_add(1);
  }

  void put_sample(std::vector<uint8_t>* b, double v) {
    int32_t x;
    if (bits == 16) {
      x = (int32_t)std::lround(std::clamp(v, -1.0, 32767.0 / 32768.0) * 32768.0);
      b->push_back((uint8_t)x);
      b->push_back((uint8_t)(x >> 8));
    } else if (bits == 24) {
      x = (int32_t)std::lround(std::clamp(v, -1.0, 8388607.0 / 8388608.0) * 8388608.0);
      for (int k = 0; k < 3; k++) b->push_back((uint8_t)(x >> (8 * k)));
    } else {
      double y = std::clamp(v, -1.0, 2147483647.0 / 2147483648.0) * 2147483648.0;
      x = (int32_t)std::llround(y);
      for (int k = 0; k < 4; k++) b->push_back((uint8_t)(x >> (8 * k)));
    }
  }

  void tone(double freq, double amp, int ms, bool burst) {
    const int per_packet = 352;
    long total = (long)rate * ms / 1000;
    auto t0 = std::chrono::steady_clock::now();
    long sent = 0;
    std::vector<uint8_t> buf;
    while (sent < total && !s->stop.load()) {
      int n = (int)std::min<long>(per_packet, total - sent);
      buf.clear();
      for (int i = 0; i < n; i++) {
        double v = amp * std::sin(phase);
        phase += 2 * M_PI * freq / rate;
        if (phase > 2 * M_PI) phase -= 2 * M_PI;
        for (int c = 0; c < channels; c++) put_sample(&buf, v);
      }
      SFgAudioFrame f{};
      f.pts = pts;
      f.sampleRate = rate;
      f.channels = channels;
      f.bitsPerSample = bits;
      f.dataLen = (uint32_t)buf.size();
      f.data = buf.data();
      table(s->cb)->outputAudio(s->cb, &f, name.c_str(), id.c_str());
      count();
      pts += (uint64_t)n;
      sent += n;
      if (!burst) std::this_thread::sleep_until(t0 + std::chrono::microseconds((long long)(sent * 1e6 / rate / speed)));
    }
  }

  void run_line(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    const ApCallbackTable* t = table(s->cb);
    void* cb = s->cb;
    std::string rest;
    std::getline(in >> std::ws, rest);
    std::istringstream args(rest);
    if (cmd == "connect") {
      args >> name >> id;
      t->connected(cb, name.c_str(), id.c_str());
    } else if (cmd == "sender") {
      args >> name >> id;
      return;
    } else if (cmd == "disconnect") {
      t->disconnected(cb, name.c_str(), id.c_str());
    } else if (cmd == "format") {
      args >> rate >> channels >> bits;
      return;
    } else if (cmd == "tone") {
      double freq = 1000, amp = 0.5;
      int ms = 100;
      std::string mode;
      args >> freq >> amp >> ms >> mode;
      tone(freq, amp, ms, mode == "burst");
      return;
    } else if (cmd == "sleep") {
      int ms = 0;
      args >> ms;
      sleep_ms(s, (int)(ms / speed));
      return;
    } else if (cmd == "speed") {
      double x = 0;
      args >> x;
      if (x > 0) speed = x;
      return;
    } else if (cmd == "volume") {
      float db = 0;
      args >> db;
      t->setVolume(cb, db, name.c_str(), id.c_str());
    } else if (cmd == "meta") {
      std::string f[3];
      std::istringstream fs(rest);
      for (auto& x : f) std::getline(fs, x, '|');
      t->setMetadata(cb, or_null(f[0]), or_null(f[1]), or_null(f[2]), name.c_str(), id.c_str());
    } else if (cmd == "cover") {
      long n = 0;
      int seed = 0;
      args >> n >> seed;
      std::vector<unsigned char> b((size_t)std::max(n, 0L));
      for (size_t i = 0; i < b.size(); i++) b[i] = (unsigned char)((seed + 7 * i) & 255);
      t->setCoverart(cb, b.data(), (int)n, name.c_str(), id.c_str());
    } else if (cmd == "coverfile") {
      std::string path;
      args >> path;
      std::vector<unsigned char> b;
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[4096];
        size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + k);
        std::fclose(f);
      }
      if (!b.empty()) t->setCoverart(cb, b.data(), (int)b.size(), name.c_str(), id.c_str());
    } else if (cmd == "video") {
      SFgVideoFrame v{};
      std::string null_data;
      args >> v.width >> v.height >> v.dataTotalLen >> null_data;
      std::vector<uint8_t> b(v.dataTotalLen, 0x5A);
      v.data = null_data == "null" ? nullptr : b.data();
      t->outputVideo(cb, &v, name.c_str(), id.c_str());
    } else if (cmd == "remote") {
      std::string dacp, header;
      args >> dacp >> header;
      t->remoteControlInfo(cb, dacp.c_str(), header.c_str(), name.c_str(), id.c_str());
    } else if (cmd == "pin") {
      std::string addr;
      args >> addr;
      g_last_pin.store(t->requestPinApproval(cb, addr.c_str(), "1234") ? 1 : 0);
    } else if (cmd == "log") {
      int level = 6;
      args >> level;
      std::string text;
      std::getline(args >> std::ws, text);
      t->log(cb, level, text.c_str());
    } else if (cmd == "flush") {
      t->log(cb, kAirPlayLogDebug, "RAOP: <<< FLUSH");
    } else if (cmd == "teardown") {
      t->log(cb, kAirPlayLogDebug, "RAOP: <<< TEARDOWN");
    } else {
      t->log(cb, kAirPlayLogErr, ("scripted sender: unknown line: " + line).c_str());
    }
    count();
  }

  void run(const std::string& script) {
    std::istringstream lines(script);
    std::string line;
    while (!s->stop.load() && std::getline(lines, line))
      if (!line.empty()) run_line(line);
  }
};

// Every callback in turn, as fast as it goes, until the server stops.
void storm(Server* s, int seed) {
  Sender snd{s};
  const ApCallbackTable* t = table(s->cb);
  void* cb = s->cb;
  std::vector<uint8_t> pcm(352 * 4, 0);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (uint8_t)(i * 13 + seed);
  unsigned char cover[64];
  for (int i = 0; i < 64; i++) cover[i] = (unsigned char)(i + seed);
  for (long i = 0; !s->stop.load(); i++) {
    SFgAudioFrame f{0, 44100, 2, 16, (uint32_t)pcm.size(), 0, pcm.data()};
    SFgVideoFrame v{};
    v.width = v.height = 8;
    v.dataTotalLen = 64;
    v.data = cover;
    double d, p, r;
    switch ((i + seed) % 12) {
      case 0: t->connected(cb, "Storm", "AA:BB"); break;
      case 1: t->outputAudio(cb, &f, "Storm", "AA:BB"); break;
      case 2: t->setMetadata(cb, "Title", "Artist", "Album", "Storm", "AA:BB"); break;
      case 3: t->setCoverart(cb, cover, 64, "Storm", "AA:BB"); break;
      case 4: t->setVolume(cb, -12.5f, "Storm", "AA:BB"); break;
      case 5: t->log(cb, kAirPlayLogDebug, i % 24 == 5 ? "RAOP: <<< FLUSH" : "storm line"); break;
      case 6: t->outputVideo(cb, &v, "Storm", "AA:BB"); break;
      case 7: t->remoteControlInfo(cb, "ABCDEF", "1234@192.168.1.20:3689", "Storm", "AA:BB"); break;
      case 8: t->requestPinApproval(cb, "192.168.1.20", "0000"); break;
      case 9: t->videoPlay(cb, "http://example.invalid/", 0.5, 1.0); break;
      case 10: t->videoGetPlayInfo(cb, &d, &p, &r); break;
      case 11: t->outputAudio(cb, &f, "Storm", "AA:BB"); break;
    }
    snd.count();
    if (i % 97 == 96) t->disconnected(cb, "Storm", "AA:BB");
  }
}

void add_thread(Server* s, std::thread t) {
  std::lock_guard<std::mutex> lk(s->mu);
  s->threads.push_back(std::move(t));
}

Server* current() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_server;
}

}  // namespace

AP_EXPORT void* fgServerStart(const char* serverName, unsigned raopPort, unsigned airplayPort, void* callback,
                              const char* reserved) {
  if (!callback) return nullptr;
  std::string fail;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    fail.swap(g_fail_reason);
  }
  if (!fail.empty()) {
    table(callback)->log(callback, kAirPlayLogErr, fail.c_str());
    return nullptr;
  }
  g_starts.fetch_add(1);
  Server* s = new Server;
  s->cb = callback;
  s->name = serverName ? serverName : "";
  s->raop = raopPort;
  s->airplay = airplayPort;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_server = s;
  }
  table(callback)->log(callback, kAirPlayLogInfo, ("scripted receiver '" + s->name + "' ready").c_str());
  return s;
}

AP_EXPORT void fgServerStop(void* handle) {
  Server* s = static_cast<Server*>(handle);
  if (!s) return;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_server == s) g_server = nullptr;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    threads.swap(s->threads);
  }
  if (g_linger.load()) {
    // A misbehaving library: the threads see the stop a little later and may
    // still be inside a callback when this returns. The server record stays
    // alive for them (freed by ApScripted_JoinLingering).
    s->stop_returned.store(1);
    std::thread stopper([s, ts = std::move(threads)]() mutable {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      s->stop.store(1);
      for (auto& t : ts) t.join();
      delete s;
    });
    std::lock_guard<std::mutex> lk(g_mu);
    g_lingering.push_back(std::move(stopper));
    return;
  }
  s->stop.store(1);
  for (auto& t : threads) t.join();
  delete s;
}

AP_EXPORT void fgServerScale(void* handle, float scale) {}

// ---- test controls ----------------------------------------------------------------
// Runs a script on a new thread of the current server; 0 when none runs.
AP_EXPORT int ApScripted_Run(const char* script) {
  Server* s = current();
  if (!s || !script) return 0;
  g_running_scripts.fetch_add(1);
  add_thread(s, std::thread([s, text = std::string(script)] {
    Sender snd{s};
    snd.run(text);
    g_running_scripts.fetch_sub(1);
  }));
  return 1;
}

// 1 when every script has ended within timeout_ms.
AP_EXPORT int ApScripted_Wait(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (g_running_scripts.load() > 0) {
    if (std::chrono::steady_clock::now() > end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 1;
}

// `threads` threads that call every callback until the server stops.
AP_EXPORT int ApScripted_Storm(int threads) {
  Server* s = current();
  if (!s) return 0;
  for (int i = 0; i < threads; i++) add_thread(s, std::thread(storm, s, i * 5));
  return 1;
}

AP_EXPORT void ApScripted_FailNextStart(const char* reason) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_fail_reason = reason ? reason : "";
}

AP_EXPORT void ApScripted_SetLinger(int on) { g_linger.store(on); }

AP_EXPORT void ApScripted_JoinLingering() {
  std::vector<std::thread> ts;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    ts.swap(g_lingering);
  }
  for (auto& t : ts) t.join();
}

AP_EXPORT long ApScripted_Calls() { return g_calls.load(); }
AP_EXPORT long ApScripted_CallsAfterStop() { return g_calls_after_stop.load(); }
AP_EXPORT int ApScripted_LastPin() { return g_last_pin.load(); }
AP_EXPORT int ApScripted_Starts() { return g_starts.load(); }

// The name and ports the current server was started with ("" when none).
AP_EXPORT int ApScripted_ServerInfo(char* name, int size, unsigned* raop, unsigned* airplay) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_server) return 0;
  std::snprintf(name, (size_t)size, "%s", g_server->name.c_str());
  *raop = g_server->raop;
  *airplay = g_server->airplay;
  return 1;
}
