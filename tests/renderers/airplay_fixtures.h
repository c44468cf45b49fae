// Shared fixtures of the AirPlay tests: a hand-driven clock, packets made
// here, a reader standing in for the mixer, the scripted receiver library's
// controls, and measures of a captured tone (frequency, level, clicks).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mixer_rate.h"
#include "renderers/airplay.h"
#include "renderers/airplay_internal.h"
#include "renderers/airplay_ring.h"
#include "support/pace.h"

#ifndef SONAVEIL_AIRPLAY_SCRIPTED_DIR
#error "the AirPlay tests need SONAVEIL_AIRPLAY_SCRIPTED_DIR"
#endif

namespace aptest {

// ThreadSanitizer runs the audio threads many times slower than real time:
// there the tests check the threads and the state, not what was heard.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kMeasureAudio = false;
#else
inline constexpr bool kMeasureAudio = true;
#endif

// ---- a clock the test moves ---------------------------------------------------------
inline std::atomic<uint64_t> g_now{1000000};
inline uint64_t fake_now() { return g_now.load(); }
inline void advance_ms(uint64_t ms) { g_now.fetch_add(ms); }

// ---- packets -------------------------------------------------------------------------
struct ToneSource {
  uint32_t rate = 44100;
  uint16_t channels = 2, bits = 16;
  double freq = 1000, amp = 0.5, phase = 0;
  std::vector<uint8_t> buf;

  SFgAudioFrame packet(int frames) {
    buf.clear();
    for (int i = 0; i < frames; i++) {
      double v = amp * std::sin(phase);
      phase += 2 * M_PI * freq / rate;
      if (phase > 2 * M_PI) phase -= 2 * M_PI;
      for (int c = 0; c < channels; c++) {
        if (bits == 16) {
          int16_t x = (int16_t)std::lround(v * 32767.0);
          buf.push_back((uint8_t)x);
          buf.push_back((uint8_t)(x >> 8));
        } else {
          int32_t x = (int32_t)std::lround(v * (bits == 24 ? 8388607.0 : 2147483647.0));
          for (int k = 0; k < bits / 8; k++) buf.push_back((uint8_t)(x >> (8 * k)));
        }
      }
    }
    SFgAudioFrame f{};
    f.sampleRate = rate;
    f.channels = channels;
    f.bitsPerSample = bits;
    f.dataLen = (uint32_t)buf.size();
    f.data = buf.data();
    return f;
  }
};

// A callback object driven by hand on the test's thread, with the clock
// under the test's control.
struct RingRig {
  AirPlayCallback* cb = nullptr;
  int out_rate = 44100;
  RingRig() {
    ap_set_clock_for_test(fake_now);
    AirPlay_InitVTable();
    cb = AirPlayCallback_Create(nullptr);
    VidovodOdoriz_SetMixerSampleRate(out_rate);
  }
  ~RingRig() {
    AirPlayCallback_Destroy(cb);
    AirPlay_SetDirectAsio(0);
    ap_set_clock_for_test(nullptr);
  }
  void rate(int r) {
    out_rate = r;
    VidovodOdoriz_SetMixerSampleRate(r);
  }
  void send(ToneSource& src, int frames) {
    SFgAudioFrame f = src.packet(frames);
    OnOutputAudio(cb, &f, "Tester", "id");
  }
  // One mixer block of `frames` stereo frames; the clock moves by its length.
  std::vector<float> mix(int frames, int channels = 2) {
    std::vector<float> b((size_t)frames * channels, 7.0f);
    AirPlayRing_MixIntoFloatPcmEx(b.data(), (int)b.size(), channels, out_rate);
    advance_ms((uint64_t)frames * 1000 / out_rate);
    return b;
  }
};

// ---- measures of a captured stereo (or mono) tone ---------------------------------
// Frequency from the rising zero crossings of channel `ch` in [from, to) frames.
inline double tone_frequency(const std::vector<float>& s, int channels, int rate, size_t from, size_t to,
                             int ch = 0) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = from + 1; i < to; i++) {
    float a = s[(i - 1) * channels + ch], b = s[i * channels + ch];
    if (a < 0 && b >= 0) {
      double t = (double)(i - 1) + (double)(-a) / (double)(b - a);
      if (first < 0) first = t;
      else crossings++;
      last = t;
    }
  }
  return crossings > 0 ? crossings * (double)rate / (last - first) : 0;
}

inline double rms(const std::vector<float>& s, int channels, size_t from, size_t to, int ch = 0) {
  double sum = 0;
  for (size_t i = from; i < to; i++) sum += (double)s[i * channels + ch] * s[i * channels + ch];
  return to > from ? std::sqrt(sum / (double)(to - from)) : 0;
}

// The largest step between neighbouring values of channel `ch`.
inline double max_step(const std::vector<float>& s, int channels, size_t from, size_t to, int ch = 0) {
  double m = 0;
  for (size_t i = from + 1; i < to; i++) m = std::max(m, (double)std::fabs(s[i * channels + ch] - s[(i - 1) * channels + ch]));
  return m;
}

// First frame whose channel `ch` magnitude exceeds `level`, or s.size().
inline size_t first_above(const std::vector<float>& s, int channels, float level, size_t from = 0, int ch = 0) {
  for (size_t i = from; i * channels < s.size(); i++)
    if (std::fabs(s[i * channels + ch]) > level) return i;
  return s.size() / channels;
}

// ---- the scripted receiver library --------------------------------------------------
struct Scripted {
  void* lib = nullptr;
  int (*run)(const char*) = nullptr;
  int (*wait)(int) = nullptr;
  int (*storm)(int) = nullptr;
  void (*fail_next_start)(const char*) = nullptr;
  void (*set_linger)(int) = nullptr;
  void (*join_lingering)() = nullptr;
  long (*calls)() = nullptr;
  long (*calls_after_stop)() = nullptr;
  int (*last_pin)() = nullptr;
  int (*server_info)(char*, int, unsigned*, unsigned*) = nullptr;
  int (*starts)() = nullptr;

  static std::string folder() { return SONAVEIL_AIRPLAY_SCRIPTED_DIR; }
  Scripted() {
    lib = dlopen((folder() + "/airplay2dll.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (!lib) return;
    run = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "ApScripted_Run"));
    wait = reinterpret_cast<int (*)(int)>(dlsym(lib, "ApScripted_Wait"));
    storm = reinterpret_cast<int (*)(int)>(dlsym(lib, "ApScripted_Storm"));
    fail_next_start = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "ApScripted_FailNextStart"));
    set_linger = reinterpret_cast<void (*)(int)>(dlsym(lib, "ApScripted_SetLinger"));
    join_lingering = reinterpret_cast<void (*)()>(dlsym(lib, "ApScripted_JoinLingering"));
    calls = reinterpret_cast<long (*)()>(dlsym(lib, "ApScripted_Calls"));
    calls_after_stop = reinterpret_cast<long (*)()>(dlsym(lib, "ApScripted_CallsAfterStop"));
    last_pin = reinterpret_cast<int (*)()>(dlsym(lib, "ApScripted_LastPin"));
    server_info = reinterpret_cast<int (*)(char*, int, unsigned*, unsigned*)>(dlsym(lib, "ApScripted_ServerInfo"));
    starts = reinterpret_cast<int (*)()>(dlsym(lib, "ApScripted_Starts"));
    AirPlay_SetLibraryFolder(folder().c_str());
  }
  ~Scripted() {
    AirPlay_SetLibraryFolder(nullptr);
    if (lib) dlclose(lib);
  }
  // A script on the clock of the paced virtual devices (testpace), so the
  // sender's packets come as fast as the device plays them.
  // `fast` as in testpace::speed (below 1: slower still).
  bool paced(const std::string& script, double fast = 1.0) const {
    return run(("speed " + testpace::speed(fast) + "\n" + script).c_str()) != 0;
  }
};

// ---- a reader standing in for the mixer ---------------------------------------------
// Pulls 10 ms blocks in real time and keeps them.
struct MixerReader {
  int rate, channels;
  std::atomic<int> stop{0};
  std::mutex mu;
  std::vector<float> out;
  std::thread t;
  MixerReader(int r = 44100, int ch = 2) : rate(r), channels(ch) {
    VidovodOdoriz_SetMixerSampleRate(rate);
    t = std::thread([this] {
      const int frames = rate / 100;
      std::vector<float> b((size_t)frames * channels);
      auto next = std::chrono::steady_clock::now();
      while (!stop.load()) {
        AirPlayRing_MixIntoFloatPcmEx(b.data(), (int)b.size(), channels, rate);
        {
          std::lock_guard<std::mutex> lk(mu);
          out.insert(out.end(), b.begin(), b.end());
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~MixerReader() { finish(); }
  void finish() {
    stop.store(1);
    if (t.joinable()) t.join();
  }
  size_t frames() {
    std::lock_guard<std::mutex> lk(mu);
    return out.size() / channels;
  }
};

inline bool wait_until(const std::function<bool()>& f, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace aptest
