// The one scale between float PCM and integer sample codes, for every path
// that decodes, requantizes or converts: an N-bit code c is the float
// c / 2^(N-1). Every code of an M-bit source therefore comes back exactly in
// an N-bit container for any N >= M, the most negative code included; +1.0
// has no code and becomes the top one (2^(N-1) - 1).
//
// Pure inline functions, any thread.
#pragma once

#include <cmath>
#include <cstdint>

// 2^(bits-1): full scale of a `bits`-bit code (bits 2..32).
inline double pcm_code_scale(int bits) { return static_cast<double>(1ull << (bits - 1)); }

// The `bits`-bit code of v: round(v * 2^(bits-1)), ties to even, with v
// limited to [-1, 1] and the top code clamped; NaN is 0 (silence rather than
// a full-scale click).
inline int32_t pcm_code(float v, int bits) {
  if (!(v == v)) return 0;
  const double scale = pcm_code_scale(bits);
  const double x = (v > 1.0f ? 1.0 : v < -1.0f ? -1.0 : static_cast<double>(v)) * scale;
  const long long code = std::llrint(x);
  const long long top = static_cast<long long>(scale) - 1;
  return static_cast<int32_t>(code > top ? top : code);
}
