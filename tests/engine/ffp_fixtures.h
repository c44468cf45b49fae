// Fixtures of the engine tests: WAV bytes written here, FLAC written through
// FFmpeg's own encoder, SDL's disk driver as the shared device, and small
// polling helpers. Each test makes its files in its own mkdtemp folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "base/process_log.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "engine/flac_fixture.h"
#include "platform/audio_endpoint.h"
#include "platform/sdl3.h"
#include "support/pace.h"
#include "support/temp_files.h"

namespace ffp_fixtures {

// ThreadSanitizer runs the DSD stage some twenty times slower: the threaded
// tests play shorter stretches there.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kFfpTestScale = 0.25;
#else
inline constexpr double kFfpTestScale = 1.0;
#endif

struct TempDir : testfiles::TempDir {
  TempDir() : testfiles::TempDir("ffp_test") {}
};

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& b, const char* mode = "wb") {
  FILE* f = std::fopen(path.c_str(), mode);
  if (!f) return;
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

inline void put16(std::vector<uint8_t>& v, unsigned x) {
  v.push_back(x & 255);
  v.push_back((x >> 8) & 255);
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((x >> (8 * i)) & 255);
}

// WAV sample encodings.
enum class WavFmt { U8, S16, S24, S32, F32, F64 };

inline int wav_bits(WavFmt f) {
  switch (f) {
    case WavFmt::U8: return 8;
    case WavFmt::S16: return 16;
    case WavFmt::S24: return 24;
    case WavFmt::S32: case WavFmt::F32: return 32;
    default: return 64;
  }
}

// Integer formats take the value as a code (already on the format's grid);
// float formats take it as is.
inline void put_sample(std::vector<uint8_t>& v, WavFmt f, double x) {
  switch (f) {
    case WavFmt::U8: v.push_back((uint8_t)((int)x + 128)); break;
    case WavFmt::S16: put16(v, (unsigned)(int16_t)(int)x); break;
    case WavFmt::S24: {
      int32_t c = (int32_t)x;
      v.push_back(c & 255);
      v.push_back((c >> 8) & 255);
      v.push_back((c >> 16) & 255);
      break;
    }
    case WavFmt::S32: put32(v, (uint32_t)(int32_t)(int64_t)x); break;
    case WavFmt::F32: {
      float y = (float)x;
      uint32_t u;
      std::memcpy(&u, &y, 4);
      put32(v, u);
      break;
    }
    case WavFmt::F64: {
      uint64_t u;
      std::memcpy(&u, &x, 8);
      put32(v, (uint32_t)u);
      put32(v, (uint32_t)(u >> 32));
      break;
    }
  }
}

// A whole WAV file: `codes` interleaved. `declared_frames` (when > 0) is
// what the header announces, for files that are still being written.
inline std::vector<uint8_t> wav_file(WavFmt f, int channels, int rate, const std::vector<double>& codes,
                                     int64_t declared_frames = 0) {
  std::vector<uint8_t> data;
  for (double c : codes) put_sample(data, f, c);
  const int bits = wav_bits(f);
  const int ba = channels * bits / 8;
  uint32_t data_size = declared_frames > 0 ? (uint32_t)(declared_frames * ba) : (uint32_t)data.size();
  const bool ext = channels > 2;
  const int tag = (f == WavFmt::F32 || f == WavFmt::F64) ? 3 : 1;
  std::vector<uint8_t> w;
  auto tag4 = [&](const char* s) {
    for (int i = 0; i < 4; i++) w.push_back((uint8_t)s[i]);
  };
  tag4("RIFF");
  put32(w, (ext ? 60 : 36) + data_size);
  tag4("WAVE");
  tag4("fmt ");
  put32(w, ext ? 40 : 16);
  put16(w, ext ? 0xFFFE : tag);
  put16(w, channels);
  put32(w, rate);
  put32(w, rate * ba);
  put16(w, ba);
  put16(w, bits);
  if (ext) {
    put16(w, 22);
    put16(w, bits);
    // FL FR FC LFE BL BR, then SL SR for 8 channels.
    put32(w, channels == 6 ? 0x3F : channels == 8 ? 0x63F : (1u << channels) - 1);
    // Sub-format GUID: the format tag, then the fixed tail.
    static const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    put16(w, tag);
    w.insert(w.end(), tail, tail + 14);
  }
  tag4("data");
  put32(w, data_size);
  w.insert(w.end(), data.begin(), data.end());
  return w;
}

// The test signal of the playback tests: left a 1 kHz sine on the 16-bit
// grid, right a frame counter (frame n carries n + 1, wrapping in 16 bits),
// so every output frame tells which source frame it is.
inline int16_t sine_code(int64_t n, int rate) {
  return (int16_t)std::lround(16383.0 * std::sin(2.0 * M_PI * 1000.0 * (double)n / rate));
}
inline int16_t counter_code(int64_t n) { return (int16_t)(uint16_t)((n + 1) & 0xFFFF); }

inline std::vector<double> sine_counter_codes(int64_t frames, int rate) {
  std::vector<double> c;
  c.reserve((size_t)frames * 2);
  for (int64_t n = 0; n < frames; n++) {
    c.push_back(sine_code(n, rate));
    c.push_back(counter_code(n));
  }
  return c;
}

// Frame index (mod 65536) that a right-channel value names, or -1 for none.
inline int counter_of(float right) {
  int code = (int)std::lround(right * 32768.0f);
  uint16_t u = (uint16_t)(int16_t)code;
  return (int)((u + 65535u) & 0xFFFFu);
}

// SDL on its disk driver for one test: every device block lands in a file.
// The driver waits delay_ms between blocks (a block of 4096 frames every
// 1 ms is far faster than real time); kRealTime leaves the wait to SDL,
// one block's duration, as a DAC would take it.
struct DiskAudio {
  static constexpr int kRealTime = -1;
  TempDir dir;
  std::string out;
  bool ok = false;
  explicit DiskAudio(int delay_ms = 1) {
    out = dir.file("out.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    if (delay_ms == kRealTime)
      unsetenv("SDL_DISKAUDIODELAY");
    else
      setenv("SDL_DISKAUDIODELAY", std::to_string(delay_ms).c_str(), 1);
    ok = SDL_Init(SDL_INIT_AUDIO);
  }
  ~DiskAudio() { close(); }
  void close() {
    if (!ok) return;
    SDL_Quit();
    ok = false;
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  // What the device played so far (complete once closed).
  std::vector<float> samples() const {
    std::ifstream f(out, std::ios::binary);
    std::vector<float> v;
    float x;
    while (f.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
    return v;
  }
  long bytes() const {
    std::ifstream f(out, std::ios::binary | std::ios::ate);
    return f ? (long)f.tellg() : 0;
  }
};

// Polls `pred` every 2 ms for up to `ms`.
template <typename F>
bool wait_for(F pred, int ms) {
  for (int i = 0; i < ms / 2; i++) {
    if (pred()) return true;
    SDL_Delay(2);
  }
  return pred();
}

// The position once it stops moving (paused: the output plays out what it
// still held), read in 60 ms steps for at most `ms`.
inline int64_t settled_position(FFmpegPlayer* p, int ms = 3000) {
  int64_t last = FFmpegPlayer_GetPositionMs(p);
  for (int waited = 0; waited < ms; waited += 60) {
    SDL_Delay(60);
    const int64_t now = FFmpegPlayer_GetPositionMs(p);
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Plays a loaded engine to its end (or the time-out), then lets the stream
// play what it still holds.
inline bool play_to_end(FFmpegPlayer* p, int timeout_ms = 20000) {
  if (!FFmpegPlayer_Play(p)) return false;
  bool end = wait_for([&] { return FFmpegPlayer_IsEof(p); }, timeout_ms);
  SDL_Delay(60);
  return end;
}

// Index of the first frame of `s` (channels ch) with any non-zero sample.
inline size_t first_sound(const std::vector<float>& s, int ch) {
  for (size_t i = 0; i + ch <= s.size(); i += ch)
    for (int c = 0; c < ch; c++)
      if (s[i + c] != 0.0f) return i / ch;
  return s.size() / ch;
}

// The engine's inside as the test hook shows it.
inline FFmpegPlayerProbe probe(FFmpegPlayer* p) { return FFmpegPlayer_TestProbe(p); }

// A player loaded with `path`, destroyed at the end of the scope.
struct Engine {
  FFmpegPlayer* p = FFmpegPlayer_Create();
  ~Engine() { FFmpegPlayer_Destroy(p); }
};

// ---- virtual endpoints and what they captured ---------------------------------

// The endpoint list of one test: the declared virtual endpoints only.
struct VirtualEndpoints {
  explicit VirtualEndpoints(const std::string& decl) {
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
    count = AudioEndpoint_SetVirtualEndpoints(decl.c_str());
  }
  ~VirtualEndpoints() { AudioEndpoint_SetVirtualEndpoints(""); }
  int count = 0;
};

inline AudioEndpointVirtualStats vstats(const char* name) {
  AudioEndpointVirtualStats s{};
  AudioEndpoint_GetVirtualStats(name, &s);
  return s;
}

inline std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The process log of one test (each test runs as its own process).
struct LogCapture : testfiles::LogCapture {
  LogCapture() : testfiles::LogCapture("engine.log") {}
};

// An engine on `route` with a file loaded in `mode`.
inline bool load_on_route(FFmpegPlayer* p, int route, const std::string& path, int mode, int gear = 64) {
  FFmpegPlayer_SetOutputDevice(p, route);
  FFmpegPlayer_SetDSDRate(p, gear);
  if (!FFmpegPlayer_Load(p, path.c_str())) return false;
  FFmpegPlayer_SetHqMode(p, mode);
  return true;
}

// An engine on route 2 (endpoint 0) with a file loaded in `mode`.
inline bool load_exclusive(FFmpegPlayer* p, const std::string& path, int mode, int gear = 64) {
  FFmpegPlayer_SetWasapiDevice(p, 0);
  return load_on_route(p, FFP_ROUTE_EXCLUSIVE, path, mode, gear);
}

// Stereo DoP capture of 3-byte words: frame f, channel c.
struct DopCapture {
  std::vector<uint32_t> words;  // 24-bit words, interleaved
  explicit DopCapture(const std::vector<uint8_t>& raw) {
    for (size_t i = 0; i + 3 <= raw.size(); i += 3)
      words.push_back((uint32_t)raw[i] | ((uint32_t)raw[i + 1] << 8) | ((uint32_t)raw[i + 2] << 16));
    words.resize(words.size() & ~(size_t)1);
  }
  size_t frames() const { return words.size() / 2; }
  uint8_t marker(size_t f, int c) const { return (uint8_t)(words[2 * f + c] >> 16); }
  uint16_t data(size_t f, int c) const { return (uint16_t)(words[2 * f + c] & 0xFFFF); }
  // Idle frames (the stream's padding and the encoder's warm-up).
  bool idle(size_t f) const { return data(f, 0) == 0x6969 && data(f, 1) == 0x6969; }
  // Index of the first frame that breaks the 0x05/0xFA alternation (both
  // channels alike), or frames() when none does.
  size_t first_bad_marker() const {
    for (size_t f = 0; f < frames(); f++) {
      uint8_t m = marker(f, 0);
      if ((m != 0x05 && m != 0xFA) || marker(f, 1) != m) return f;
      if (f > 0 && m == marker(f - 1, 0)) return f;
    }
    return frames();
  }
  size_t audio_frames() const {
    size_t n = 0;
    for (size_t f = 0; f < frames(); f++) n += !idle(f);
    return n;
  }
  // The DSD bits of the audio frames of channel c as +-1, earliest first.
  std::vector<float> bits(int c) const {
    std::vector<float> b;
    for (size_t f = 0; f < frames(); f++) {
      if (idle(f)) continue;
      uint16_t d = data(f, c);
      for (int k = 15; k >= 0; k--) b.push_back((d >> k) & 1 ? 1.0f : -1.0f);
    }
    return b;
  }
};

// DSD bits back to PCM: a third-order boxcar cascade over `factor` bits,
// decimated by `factor`.
inline std::vector<double> dsd_to_pcm(const std::vector<float>& bits, int factor) {
  std::vector<double> a(bits.size()), b(bits.size()), c(bits.size());
  auto box = [&](const std::vector<double>& in, std::vector<double>& out) {
    double s = 0;
    for (size_t i = 0; i < in.size(); i++) {
      s += in[i];
      if (i >= (size_t)factor) s -= in[i - factor];
      out[i] = s / factor;
    }
  };
  for (size_t i = 0; i < bits.size(); i++) a[i] = bits[i];
  box(a, b);
  box(b, c);
  box(c, a);
  std::vector<double> out;
  for (size_t i = (size_t)3 * factor; i < a.size(); i += (size_t)factor) out.push_back(a[i]);
  return out;
}

// Least-squares fit of a sine at `hz` (plus offset) over x at `rate`:
// amplitude and the ratio of the sine to what is left, in dB.
inline void fit_tone(const std::vector<double>& x, double rate, double hz, double* amp, double* snr_db) {
  double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
  const size_t n = x.size();
  for (size_t i = 0; i < n; i++) {
    double w = 2.0 * M_PI * hz * (double)i / rate, s = std::sin(w), c = std::cos(w);
    ss += s * s, sc += s * c, cc += c * c, s1 += s, c1 += c;
    xs += x[i] * s, xc += x[i] * c, x1 += x[i];
  }
  // 3x3 normal equations by Cramer's rule.
  double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, (double)n}}, r[3] = {xs, xc, x1};
  auto det = [](double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  double d = det(m), k[3];
  for (int j = 0; j < 3; j++) {
    double t[3][3];
    for (int a = 0; a < 3; a++)
      for (int b = 0; b < 3; b++) t[a][b] = b == j ? r[a] : m[a][b];
    k[j] = det(t) / d;
  }
  double res = 0, sig = 0;
  for (size_t i = 0; i < n; i++) {
    double w = 2.0 * M_PI * hz * (double)i / rate;
    double f = k[0] * std::sin(w) + k[1] * std::cos(w) + k[2];
    res += (x[i] - f) * (x[i] - f);
    sig += (f - k[2]) * (f - k[2]);
  }
  *amp = std::sqrt(k[0] * k[0] + k[1] * k[1]);
  *snr_db = 10.0 * std::log10(sig / std::max(res, 1e-30));
}

}  // namespace ffp_fixtures
