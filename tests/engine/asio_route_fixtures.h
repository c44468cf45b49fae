// Fixtures of the ASIO route tests (the engine's and the player's): the
// virtual driver's capture read back as driver samples, and its manual clock
// run against the engine, so that what the driver plays never depends on how
// loaded the machine is.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "output/asio_fixtures.h"
#include "output/asio_output.h"

namespace asio_route_fx {

// The capture's driver samples, interleaved by channel. The virtual driver
// writes, per callback, each channel's half-buffer of `bs` samples in turn.
// Integer containers of `bytes` bytes (3: sign-extended 24-bit).
inline std::vector<int32_t> capture_ints(const std::string& path, int channels, int bs, int bytes) {
  const std::vector<uint8_t> raw = asio_fx::read_all(path);
  const size_t half = (size_t)bs * bytes, block = half * channels;
  std::vector<int32_t> out;
  for (size_t pos = 0; pos + block <= raw.size(); pos += block)
    for (int i = 0; i < bs; i++)
      for (int c = 0; c < channels; c++) {
        const uint8_t* s = raw.data() + pos + half * c + (size_t)i * bytes;
        int32_t v;
        if (bytes == 3) v = (int32_t)((uint32_t)(s[0] | s[1] << 8 | s[2] << 16) << 8) >> 8;
        else std::memcpy(&v, s, 4);
        out.push_back(v);
      }
  return out;
}

inline std::vector<float> capture_floats(const std::string& path, int channels, int bs) {
  std::vector<int32_t> bits = capture_ints(path, channels, bs, 4);
  std::vector<float> out(bits.size());
  if (!bits.empty()) std::memcpy(out.data(), bits.data(), bits.size() * 4);
  return out;
}

// The 24-bit DoP words of an Int24 or Int32 capture as 3-byte words,
// interleaved (what ffp_fixtures::DopCapture reads). *low_bits counts Int32
// samples whose low byte is not 0.
inline std::vector<uint8_t> dop_words(const std::vector<int32_t>& samples, int bytes, size_t* low_bits = nullptr) {
  std::vector<uint8_t> w;
  size_t low = 0;
  for (int32_t v : samples) {
    uint32_t word = (uint32_t)v;
    if (bytes == 4) {
      low += (word & 0xFF) != 0;
      word >>= 8;
    }
    w.push_back((uint8_t)word);
    w.push_back((uint8_t)(word >> 8));
    w.push_back((uint8_t)(word >> 16));
  }
  if (low_bits) *low_bits = low;
  return w;
}

// Runs the manual-clock virtual driver for an engine until `done`: one
// callback whenever the output holds a whole driver buffer, and, once
// `all_taken` says the engine has nothing more to write (and the output has
// stopped growing for 30 ms), the callbacks that play out the tail. `tick`
// runs on every pass (the player's frame). False on the time-out.
inline bool drive_manual(const std::function<AsioOutput*()>& out, const std::function<bool()>& done,
                         const std::function<bool()>& all_taken, int timeout_ms,
                         const std::function<void()>& tick = nullptr) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
  int last = -1;
  auto since = clock::now();
  while (clock::now() < end) {
    if (tick) tick();
    if (done()) return true;
    AsioOutput* a = out();
    const int avail = a ? AsioOutput_RingAvailable(a) : 0, bs = a ? AsioOutput_GetBufferSize(a) : 0;
    if (a && bs > 0 && avail >= bs) {
      asio_fx::virtual_step(1);
      last = -1;
      continue;
    }
    if (avail != last) {
      last = avail;
      since = clock::now();
    }
    if (a && all_taken() && clock::now() - since >= std::chrono::milliseconds(30)) {
      asio_fx::virtual_step(1);
      last = -1;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Runs `n` callbacks as the output fills (at most timeout_ms).
inline int step_when_full(const std::function<AsioOutput*()>& out, int n, int timeout_ms = 10000) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
  int done = 0;
  while (done < n && clock::now() < end) {
    AsioOutput* a = out();
    if (a && AsioOutput_GetBufferSize(a) > 0 && AsioOutput_RingAvailable(a) >= AsioOutput_GetBufferSize(a))
      done += std::max(asio_fx::virtual_step(1), 0);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done;
}

}  // namespace asio_route_fx
