// The conversion of ring frames from float into the device sample format,
// and the silence (zeros, or DoP idle words). Pure: no state, no I/O.
//
// Integer containers take the one sample scale of base/pcm_code.h (code /
// 2^(N-1)), so every code of a source no wider than the container arrives
// unchanged. In DoP mode every device frame is a DoP word: its 16 data bits
// come from the ring (w * (2^-23 + 2^-46), |w| < 2^22, exact at the 24-bit
// scale) and its marker from the device frame number, the same rule as the
// idle words, so the 0x05/0xFA alternation runs unbroken across music,
// padding and idle periods. The word sits in the top 24 bits of a 32-bit
// container with a zero low byte, whatever valid bits the format states.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/pcm_code.h"
#include "dsd/dop_encoder.h"
#include "output/wasapi_stream_internal.h"

namespace {

inline void put16(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put24(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint8_t dop_marker(uint32_t device_frame) { return (device_frame & 1u) ? kDoPMarkerOdd : kDoPMarkerEven; }

// The 16 data bits of a DoP word from its ring float: the low 16 bits of
// pcm_code(v, 24), without its trip through double (v * 2^23 is exact in
// float, and the rounding is the same: to nearest, ties to even).
inline uint32_t dop_data_of(float v) {
  if (!(v == v)) return 0;
  const float x = (v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v) * 8388608.0f;
#if defined(__SSE2__)
  const int32_t code = _mm_cvtss_si32(_mm_set_ss(x));
#else
  const int32_t code = static_cast<int32_t>(std::lrintf(x));
#endif
  return static_cast<uint32_t>(code > 8388607 ? 8388607 : code) & 0xFFFFu;
}

// One 24-bit DoP word into one container sample.
inline void put_dop_word(const WasapiSampleLayout& l, uint8_t* q, uint32_t word) {
  if (l.is_float) {
    int32_t v = static_cast<int32_t>(word & 0xFFFFFFu);
    if (v & 0x800000) v -= 0x1000000;
    const float f = static_cast<float>(v) * kDoPFloatScale;  // DoPEncoder_WordToFloat
    std::memcpy(q, &f, sizeof f);
  } else if (l.container_bits == 24) {
    put24(q, static_cast<int32_t>(word));
  } else {
    put32(q, word << 8);
  }
}

// DoP needs 24 bits a word: a float container or an integer one of 24 or 32.
inline bool carries_dop(const WasapiSampleLayout& l) {
  return l.is_float ? l.container_bits == 32 : (l.container_bits == 24 || l.container_bits == 32);
}

}  // namespace

void wasapi_convert_block(const WasapiSampleLayout& l, uint8_t* dst, const float* src, uint32_t frames) {
  const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(l.channels);
  if (l.is_float) {
    std::memcpy(dst, src, n * sizeof(float));  // no limiting: the device takes the floats as they are
    return;
  }
  switch (l.container_bits) {
    case 24:
      for (size_t i = 0; i < n; ++i) put24(dst + 3 * i, pcm_code(src[i], 24));
      return;
    case 32: {
      // 24 valid bits: the 24-bit code in the upper three bytes.
      const bool v24 = l.valid_bits == 24;
      for (size_t i = 0; i < n; ++i) {
        const uint32_t v = v24 ? static_cast<uint32_t>(pcm_code(src[i], 24)) << 8
                               : static_cast<uint32_t>(pcm_code(src[i], 32));
        put32(dst + 4 * i, v);
      }
      return;
    }
    case 16:
      for (size_t i = 0; i < n; ++i) put16(dst + 2 * i, pcm_code(src[i], 16));
      return;
    default:
      std::memset(dst, 0, n * static_cast<size_t>(l.container_bits / 8));
      return;
  }
}

void wasapi_convert_dop(const WasapiSampleLayout& l, uint32_t dop_phase, uint8_t* dst, const float* src,
                        uint32_t frames) {
  const int bytes = l.container_bits / 8;
  const size_t frame_size = static_cast<size_t>(l.channels) * static_cast<size_t>(bytes);
  if (!carries_dop(l)) {
    std::memset(dst, 0, frames * frame_size);
    return;
  }
  for (uint32_t f = 0; f < frames; ++f) {
    const uint32_t marker = dop_marker(dop_phase + f);
    uint8_t* q = dst + f * frame_size;
    for (int c = 0; c < l.channels; ++c, q += bytes) {
      put_dop_word(l, q, marker << 16 | dop_data_of(src[static_cast<size_t>(f) * l.channels + c]));
    }
  }
}

void wasapi_fill_silence(const WasapiSampleLayout& l, int dsd_mode, uint32_t dop_phase, uint8_t* dst,
                         uint32_t start_frame, uint32_t frames) {
  const int bytes = l.container_bits / 8;
  const size_t frame_size = static_cast<size_t>(l.channels) * static_cast<size_t>(bytes);
  if (dsd_mode != WASAPI_DSD_DOP || !carries_dop(l)) {
    std::memset(dst, 0, frames * frame_size);
    return;
  }
  // The marker follows the device frame number, not the encoder's count.
  for (uint32_t f = 0; f < frames; ++f) {
    const uint32_t marker = dop_marker(dop_phase + start_frame + f);
    uint8_t* q = dst + f * frame_size;
    for (int c = 0; c < l.channels; ++c, q += bytes) put_dop_word(l, q, marker << 16 | kDoPIdleData);
  }
}
