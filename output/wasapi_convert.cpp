// The conversion of ring frames from float into the device sample format,
// and the silence (zeros, or DoP idle words). Pure: no state, no I/O.
//
// The integer scales are 2^15-1, 2^23-1 and 2^31-1, so +1.0 and -1.0 map to
// symmetric codes. DoP words (|w| < 2^22, carried as w * (2^-23 + 2^-46))
// come back exactly from the 24-bit scale, in 24/24 and 32/24 containers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsd/dop_encoder.h"
#include "output/wasapi_stream_internal.h"

namespace {

// NaN becomes silence rather than a full-scale click.
inline float clamp_f(float x) { return x == x ? std::min(1.0f, std::max(-1.0f, x)) : 0.0f; }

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

}  // namespace

void wasapi_convert_block(const WasapiSampleLayout& l, uint8_t* dst, const float* src, uint32_t frames) {
  const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(l.channels);
  if (l.is_float) {
    std::memcpy(dst, src, n * sizeof(float));  // no limiting: the device takes the floats as they are
    return;
  }
  switch (l.container_bits) {
    case 24:
      for (size_t i = 0; i < n; ++i) put24(dst + 3 * i, static_cast<int32_t>(std::lrintf(clamp_f(src[i]) * 8388607.0f)));
      return;
    case 32: {
      const bool v24 = l.valid_bits == 24;
      const double scale = v24 ? 8388607.0 : 2147483647.0;
      const int shift = v24 ? 8 : 0;
      for (size_t i = 0; i < n; ++i) {
        const int32_t v = static_cast<int32_t>(std::lrint(static_cast<double>(clamp_f(src[i])) * scale));
        put32(dst + 4 * i, static_cast<uint32_t>(v) << shift);
      }
      return;
    }
    case 16:
      for (size_t i = 0; i < n; ++i) put16(dst + 2 * i, static_cast<int32_t>(std::lrintf(clamp_f(src[i]) * 32767.0f)));
      return;
    default:
      std::memset(dst, 0, n * static_cast<size_t>(l.container_bits / 8));
      return;
  }
}

void wasapi_fill_silence(const WasapiSampleLayout& l, int dsd_mode, uint32_t dop_phase, uint8_t* dst,
                         uint32_t start_frame, uint32_t frames) {
  const int bytes = l.container_bits / 8;
  const size_t frame_size = static_cast<size_t>(l.channels) * static_cast<size_t>(bytes);
  if (dsd_mode != WASAPI_DSD_DOP || l.container_bits < 24) {
    std::memset(dst, 0, frames * frame_size);
    return;
  }
  // The marker follows the device frame number, not the encoder's count.
  for (uint32_t f = 0; f < frames; ++f) {
    const uint32_t p = dop_phase + start_frame + f;
    const uint8_t marker = (p & 1u) ? kDoPMarkerOdd : kDoPMarkerEven;
    uint8_t* q = dst + f * frame_size;
    for (int c = 0; c < l.channels; ++c, q += bytes) {
      if (bytes == 3) {
        q[0] = 0x69;
        q[1] = 0x69;
        q[2] = marker;
      } else {
        q[0] = 0x00;
        q[1] = 0x69;
        q[2] = 0x69;
        q[3] = marker;
      }
    }
  }
}
