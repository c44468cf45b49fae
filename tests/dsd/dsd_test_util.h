// Shared helpers of the DSD tests: tone generation as a DSD float bit stream
// and single-bin tone measurement.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "dsp/hq_sdm.h"

namespace dsdtest {

constexpr double kPi = 3.14159265358979323846;

// Amplitude of the tone at f0 in channel c of an interleaved stream (stride
// ch), Hann-windowed over `len` samples from `start`. len should span whole
// periods of f0.
inline double tone_amplitude(const float* x, size_t start, size_t len, int ch, int c, double fs, double f0) {
  std::complex<double> acc = 0;
  for (size_t n = 0; n < len; n++) {
    const double w = 0.5 - 0.5 * std::cos(2 * kPi * (double)n / (double)len);
    const double ph = 2 * kPi * f0 * (double)(start + n) / fs;
    acc += w * (double)x[(start + n) * ch + c] * std::complex<double>(std::cos(ph), -std::sin(ph));
  }
  return 2.0 * std::abs(acc) / (0.5 * (double)len);
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

// A 1 kHz (or f0) tone of `amp` in the DSD float bit stream at mult * 44100
// bits per second: a CIFF7 modulator at one output per input, which halves
// its input, so the bits carry a tone of amp / 2. Channel c gets phase c.
inline std::vector<float> dsd_tone(int mult, int channels, size_t frames, double amp, double f0 = 1000.0) {
  const double fs = mult * 44100.0;
  std::vector<float> in(frames * channels), out(frames * channels);
  for (size_t n = 0; n < frames; n++)
    for (int c = 0; c < channels; c++) in[n * channels + c] = (float)(amp * std::sin(2 * kPi * f0 * n / fs + c));
  SdmState* s = Sdm_CreateCiff7(channels, 44100, mult > 512 ? 512 : mult);
  Sdm_SetMultiplier(s, 1);
  Sdm_Process(s, in.data(), out.data(), (int)frames);
  Sdm_Destroy(s);
  return out;
}

// Raw DSD bytes (earliest bit in the most or least significant bit) of an
// interleaved float bit stream.
inline std::vector<uint8_t> pack_bytes(const std::vector<float>& bits, int channels, bool msb_first) {
  const size_t frames = bits.size() / channels;
  std::vector<uint8_t> out(frames / 8 * channels, 0);
  for (size_t i = 0; i < frames / 8 * 8; i++)
    for (int c = 0; c < channels; c++)
      if (bits[i * channels + c] > 0) out[(i / 8) * channels + c] |= (uint8_t)(msb_first ? 0x80 >> (i % 8) : 1 << (i % 8));
  return out;
}

// Interleaved float bits of raw bytes.
inline std::vector<float> unpack_bytes(const uint8_t* bytes, size_t n, int channels, bool msb_first) {
  const size_t per_ch = n / channels;
  std::vector<float> out(per_ch * 8 * channels);
  for (size_t j = 0; j < per_ch; j++)
    for (int c = 0; c < channels; c++)
      for (int k = 0; k < 8; k++) {
        const int bit = msb_first ? (bytes[j * channels + c] >> (7 - k)) & 1 : (bytes[j * channels + c] >> k) & 1;
        out[(j * 8 + k) * channels + c] = bit ? 1.0f : -1.0f;
      }
  return out;
}

}  // namespace dsdtest
