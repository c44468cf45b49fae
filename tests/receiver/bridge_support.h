// Test support for the bridge: a raw protocol peer built on the codec, the
// Tolvan program as a child process, the receiver's threads in this process,
// the capture file of a virtual endpoint, and test signals.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/nb_codec.h"
#include "platform/net_socket.h"
#include "platform/platform_event.h"
#include "receiver/receiver_state.h"
#include "receiver/tolvan_audio.h"
#include "receiver/tolvan_endpoints.h"
#include "receiver/tolvan_net.h"
#include "support/child_process.h"
#include "support/temp_files.h"

namespace tolvan_test {

using Clock = std::chrono::steady_clock;
inline constexpr uint32_t kLoopback = 0x7F000001;

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Private folders: testfiles::TempDir (support/temp_files.h).
using testfiles::TempDir;

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits until `pred` holds, at most timeout_ms.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    sleep_ms(10);
  }
  return pred();
}

inline bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms) {
  return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, timeout_ms);
}

// ---- signals -------------------------------------------------------------------

// Interleaved stereo float PCM: a 1 kHz sine (L) and its cosine (R) at -3 dBFS.
inline std::vector<float> sine_1k(int rate, int frames) {
  std::vector<float> v((size_t)frames * 2);
  const double a = std::pow(10.0, -3.0 / 20.0);
  for (int i = 0; i < frames; ++i) {
    double ph = 2.0 * M_PI * 1000.0 * i / rate;
    v[2 * (size_t)i] = (float)(a * std::sin(ph));
    v[2 * (size_t)i + 1] = (float)(a * std::cos(ph));
  }
  return v;
}

// The same samples as the client packs them, one 24-bit value per sample.
inline std::vector<int32_t> packed24(const std::vector<float>& pcm) {
  std::vector<uint8_t> b(pcm.size() * 3);
  nb_pack_pcm24(pcm.data(), pcm.size(), b.data());
  std::vector<int32_t> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) {
    int32_t v = b[3 * i] | b[3 * i + 1] << 8 | b[3 * i + 2] << 16;
    out[i] = v & 0x800000 ? v - 0x1000000 : v;
  }
  return out;
}

// A float per DSD bit, two channels, from a fixed pseudo-random sequence.
inline std::vector<float> dsd_bits(int frames, uint32_t seed) {
  std::vector<float> v((size_t)frames * 2);
  uint32_t x = seed;
  for (float& f : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    f = (x & 1) ? 1.0f : -1.0f;
  }
  return v;
}

// ---- capture of a virtual endpoint -------------------------------------------------

// The 32-bit device words of a capture file.
inline std::vector<uint32_t> capture_words(const std::string& path) {
  std::string raw = read_file(path);
  std::vector<uint32_t> w(raw.size() / 4);
  if (!w.empty()) std::memcpy(w.data(), raw.data(), w.size() * 4);
  return w;
}

// 24in32 words with the sample in the upper 24 bits back to samples.
inline int32_t sample_of(uint32_t word) { return (int32_t)word >> 8; }

// ---- raw protocol peer ---------------------------------------------------------------

struct RawPeer {
  NetSock s = NET_INVALID;
  std::vector<uint8_t> rx;

  ~RawPeer() { Net_Close(s); }
  bool connect(uint16_t port, uint32_t from_ip = 0, int timeout_ms = 2000) {
    if (!from_ip) {
      std::string err;
      s = Net_TcpConnect(NetAddr{kLoopback, port}, timeout_ms, &err);
      return s != NET_INVALID;
    }
    // A peer from another loopback address (127.0.0.0/8 is all local).
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from_ip);
    if (bind(s, (sockaddr*)&a, sizeof a) != 0) return false;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    return ::connect(s, (sockaddr*)&a, sizeof a) == 0;
  }
  bool send_raw(const void* p, size_t n) { return Net_SendAll(s, p, n, 2000) == (int)n; }
  bool send(uint16_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(payload.size() + NB_HEADER_SIZE);
    nb_frame_encode(f.data(), f.size(), type, payload.data(), (uint32_t)payload.size());
    return send_raw(f.data(), f.size());
  }
  bool hello(uint16_t version, uint16_t session, const char* name, const char* ver = "1.0") {
    NbHello h{};
    h.version = version;
    h.session = session;
    std::snprintf(h.name, sizeof h.name, "%s", name);
    std::snprintf(h.version_text, sizeof h.version_text, "%s", ver);
    std::vector<uint8_t> p(NB_HELLO_SIZE);
    nb_hello_pack(&h, p.data(), p.size());
    return send(NB_MSG_HELLO, p);
  }
  // Next frame of type `want` (others, STATUS included, are skipped); false on
  // a time-out or a closed connection.
  bool expect(uint16_t want, std::vector<uint8_t>* payload, int timeout_ms = 2000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      long size = nb_frame_peek(rx.data(), rx.size());
      if (size < 0) return false;
      if (size > 0) {
        uint16_t type;
        const uint8_t* p;
        uint32_t len;
        nb_frame_decode(rx.data(), &type, &p, &len);
        std::vector<uint8_t> body(p, p + len);
        rx.erase(rx.begin(), rx.begin() + size);
        if (type == want) {
          if (payload) *payload = body;
          return true;
        }
        continue;
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      uint8_t buf[4096];
      int n = Net_Recv(s, buf, sizeof buf, left);
      if (n <= 0) return false;
      rx.insert(rx.end(), buf, buf + n);
    }
  }
  // True when the receiver closed this connection within timeout_ms.
  bool closed_by_peer(int timeout_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      uint8_t buf[4096];
      int n = Net_Recv(s, buf, sizeof buf, 50);
      if (n == NET_CLOSED || n == NET_ERROR) return true;
    }
    return false;
  }
};

// ---- the receiver's threads in this process ----------------------------------------

struct InProcessReceiver {
  ReceiverState s;
  ReceiverEndpoints dev;
  ReceiverCaps caps;
  std::thread audio, net;

  explicit InProcessReceiver(size_t ring_bytes = 16u << 20, int endpoint_index = -1) {
    nb_ring_init(&s.ring, ring_bytes);
    s.wake_event = PlatformEvent_Create(0, 0);
    s.done_event = PlatformEvent_Create(0, 0);
    s.endpoint_index.store(endpoint_index);
    s.start_ms = receiver_now_ms();
  }
  void start() {
    s.running.store(1);
    endpoints_build(&s, &dev);
    build_caps(&s, &caps);
    receiver_set_endpoint_label(&s, caps.caps.device_name);
    TolvanNetOptions opt;
    opt.beacon_to = {kLoopback};
    audio = std::thread(tolvan_audio_thread, &s);
    net = std::thread(tolvan_net_thread, &s, &dev, &caps, opt);
  }
  void stop() {
    s.running.store(0);
    PlatformEvent_Set(s.wake_event);
    if (net.joinable()) net.join();
    if (audio.joinable()) audio.join();
  }
  ~InProcessReceiver() {
    stop();
    nb_ring_destroy(&s.ring);
    PlatformEvent_Destroy(s.wake_event);
    PlatformEvent_Destroy(s.done_event);
  }
};

// ---- the Tolvan program -----------------------------------------------------------

// Killed and reaped at the end of its scope, dead with the test process, and
// its files bounded (tests/support/child_process.h).
struct TolvanProcess : testproc::ChildProcess {
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out_path) {
    ChildProcess::start(TOLVAN_EXE, args, env, out_path);
  }
};

}  // namespace tolvan_test
