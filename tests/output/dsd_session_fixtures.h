// Fixtures of the DSD session tests: random DSD files (dsd/dsd_fixture.h
// writes them), the virtual ASIO driver's capture split into per-channel bit
// streams, and the search for a file's bits inside a capture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dsd/dsd_fixture.h"
#include "output/asio_output.h"
#include "asio_fixtures.h"

namespace dsdsess {

using Bits = dsdfix::Bits;

// Deterministic bits without structure a player could get right by accident.
inline Bits random_bits(int channels, size_t nbits, uint32_t seed) {
  Bits b(static_cast<size_t>(channels), std::vector<uint8_t>(nbits));
  uint32_t x = seed;
  for (size_t i = 0; i < nbits; i++)
    for (int c = 0; c < channels; c++) {
      x = x * 1664525u + 1013904223u;
      b[static_cast<size_t>(c)][i] = static_cast<uint8_t>((x >> 27) & 1);
    }
  return b;
}

// The bits of a quiet 1 kHz sine (first-order modulation, channel c at
// phase c) at mult x 44100 bits per second.
inline Bits tone_bits(int mult, int channels, size_t n) {
  Bits b(static_cast<size_t>(channels), std::vector<uint8_t>(n));
  double acc[8] = {};
  for (size_t i = 0; i < n; i++)
    for (int c = 0; c < channels && c < 8; c++) {
      const double x = 0.3 * std::sin(2 * 3.14159265358979 * 1000.0 * static_cast<double>(i) / (mult * 44100.0) + c);
      const uint8_t bit = acc[c] + x >= 0 ? 1 : 0;
      acc[c] += x - (bit ? 1.0 : -1.0);
      b[static_cast<size_t>(c)][i] = bit;
    }
  return b;
}

// Interleaved float bits (+1 / -1) of per-channel bits.
inline std::vector<float> floats_of(const Bits& b) {
  const size_t ch = b.size(), n = b.empty() ? 0 : b[0].size();
  std::vector<float> v(n * ch);
  for (size_t i = 0; i < n; i++)
    for (size_t c = 0; c < ch; c++) v[i * ch + c] = b[c][i] ? 1.0f : -1.0f;
  return v;
}

// The virtual driver's capture of byte-per-8-bits DSD halves: per callback,
// `channels` halves of half_bytes each. Returns each channel's bit stream.
inline Bits capture_bits(const std::vector<uint8_t>& cap, int channels, size_t half_bytes, bool lsb_first) {
  Bits out(static_cast<size_t>(channels));
  const size_t per_cb = half_bytes * static_cast<size_t>(channels);
  for (size_t cb = 0; cb + per_cb <= cap.size(); cb += per_cb)
    for (int c = 0; c < channels; c++)
      for (size_t j = 0; j < half_bytes; j++) {
        const uint8_t v = cap[cb + static_cast<size_t>(c) * half_bytes + j];
        for (int k = 0; k < 8; k++)
          out[static_cast<size_t>(c)].push_back(static_cast<uint8_t>(lsb_first ? (v >> k) & 1 : (v >> (7 - k)) & 1));
      }
  return out;
}

// Where `want[from..from+64)` first appears in `got` at or after `start`;
// npos when nowhere.
inline size_t find_bits(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, size_t from,
                        size_t start = 0) {
  const size_t key = 64;
  if (want.size() < from + key) return std::string::npos;
  for (size_t p = start; p + key <= got.size(); p++) {
    size_t k = 0;
    while (k < key && got[p + k] == want[from + k]) k++;
    if (k == key) return p;
  }
  return std::string::npos;
}

// Bits of `want` from `from` to the end equal `got` from `at`: the count
// of equal bits before the first difference.
inline size_t equal_run(const std::vector<uint8_t>& got, size_t at, const std::vector<uint8_t>& want, size_t from) {
  size_t n = 0;
  while (at + n < got.size() && from + n < want.size() && got[at + n] == want[from + n]) n++;
  return n;
}

// DoP words (24 bits, the marker on top): those whose marker is not 0x05
// or 0xFA, or repeats the word before's.
inline size_t dop_marker_breaks(const std::vector<uint32_t>& words) {
  size_t bad = 0;
  for (size_t i = 0; i < words.size(); i++) {
    const uint32_t m = words[i] >> 16;
    if ((m != 0x05 && m != 0xFA) || (i > 0 && m == (words[i - 1] >> 16))) bad++;
  }
  return bad;
}

// The data bits of DoP words, the most significant first.
inline std::vector<uint8_t> dop_data_bits(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bits;
  for (uint32_t w : words)
    for (int k = 15; k >= 0; k--) bits.push_back(static_cast<uint8_t>((w >> k) & 1));
  return bits;
}

template <class F>
bool wait_for(F pred, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return true;
}

// A catalogue of the test's own, enumerated, so the driver list names it.
struct Drivers {
  asio_fx::Catalogue cat;
  explicit Drivers(const std::vector<asio_fx::Driver>& d) : cat(d) {
    AsioDriverInfo info[8];
    AsioOutput_EnumerateDrivers(info, 8);
  }
};

}  // namespace dsdsess
