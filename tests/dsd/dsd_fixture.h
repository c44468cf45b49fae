// Small DSF and DSDIFF files written by the tests themselves (FFmpeg has no
// DSD writer): the bits come from the caller, per channel, earliest first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dsdfix {

// bits[c][i]: bit i of channel c (0 or 1). Every channel has the same length.
using Bits = std::vector<std::vector<uint8_t>>;

inline void put_le(std::vector<uint8_t>& v, uint64_t x, int n) {
  for (int i = 0; i < n; i++) v.push_back((uint8_t)(x >> (8 * i)));
}
inline void put_be(std::vector<uint8_t>& v, uint64_t x, int n) {
  for (int i = n - 1; i >= 0; i--) v.push_back((uint8_t)(x >> (8 * i)));
}
inline void put_id(std::vector<uint8_t>& v, const char* id) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)id[i]);
}

struct DsfOptions {
  uint32_t bitclock = 2822400;
  uint32_t block_size = 4096;          // bytes per channel and block
  int64_t channels_field = -1;         // -1: the real count
  int64_t fmt_size = 52;
  int64_t data_size_delta = 0;         // added to the data chunk's size field
  int64_t sample_count_override = -1;  // -1: the real count
  int64_t block_field = -1;            // -1: block_size
};

// DSF: LSB-first bytes, channel blocks of block_size bytes, the last block
// padded with zero bytes.
inline std::vector<uint8_t> make_dsf(const Bits& bits, const DsfOptions& o = {}) {
  const size_t ch = bits.size();
  const size_t nbits = bits.empty() ? 0 : bits[0].size();
  const size_t bytes_per_ch = (nbits + 7) / 8;
  const size_t blocks = (bytes_per_ch + o.block_size - 1) / o.block_size;
  std::vector<uint8_t> data;
  for (size_t b = 0; b < blocks; b++)
    for (size_t c = 0; c < ch; c++)
      for (size_t j = 0; j < o.block_size; j++) {
        const size_t byte = b * o.block_size + j;
        uint8_t v = 0;
        for (int k = 0; k < 8; k++) {
          const size_t i = byte * 8 + k;
          if (i < nbits && bits[c][i]) v |= (uint8_t)(1u << k);
        }
        data.push_back(v);
      }
  std::vector<uint8_t> f;
  const uint64_t total = 28 + 52 + 12 + data.size();
  put_id(f, "DSD ");
  put_le(f, 28, 8);
  put_le(f, total, 8);
  put_le(f, 0, 8);
  put_id(f, "fmt ");
  put_le(f, (uint64_t)o.fmt_size, 8);
  put_le(f, 1, 4);
  put_le(f, 0, 4);
  put_le(f, ch == 1 ? 1 : 2, 4);
  put_le(f, (uint64_t)(o.channels_field >= 0 ? o.channels_field : (int64_t)ch), 4);
  put_le(f, o.bitclock, 4);
  put_le(f, 1, 4);
  put_le(f, (uint64_t)(o.sample_count_override >= 0 ? o.sample_count_override : (int64_t)nbits), 8);
  put_le(f, (uint64_t)(o.block_field >= 0 ? o.block_field : (int64_t)o.block_size), 4);
  put_le(f, 0, 4);
  put_id(f, "data");
  put_le(f, (uint64_t)((int64_t)(12 + data.size()) + o.data_size_delta), 8);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

struct DffOptions {
  uint32_t bitclock = 2822400;
  int64_t channels_field = -1;
  int64_t form_size_delta = 0;
  int64_t prop_size_delta = 0;
  int64_t sound_size_delta = 0;
  const char* compression = "DSD ";
  bool dst_chunk = false;  // write the sound data as a "DST " chunk
};

// DSDIFF: MSB-first bytes, interleaved by channel.
inline std::vector<uint8_t> make_dff(const Bits& bits, const DffOptions& o = {}) {
  const size_t ch = bits.size();
  const size_t nbits = bits.empty() ? 0 : bits[0].size();
  const size_t bytes_per_ch = (nbits + 7) / 8;
  std::vector<uint8_t> data;
  for (size_t j = 0; j < bytes_per_ch; j++)
    for (size_t c = 0; c < ch; c++) {
      uint8_t v = 0;
      for (int k = 0; k < 8; k++) {
        const size_t i = j * 8 + k;
        if (i < nbits && bits[c][i]) v |= (uint8_t)(0x80u >> k);
      }
      data.push_back(v);
    }
  const size_t nch = o.channels_field >= 0 ? (size_t)o.channels_field : ch;
  std::vector<uint8_t> prop;
  put_id(prop, "SND ");
  put_id(prop, "FS  ");
  put_be(prop, 4, 8);
  put_be(prop, o.bitclock, 4);
  put_id(prop, "CHNL");
  put_be(prop, 2 + 4 * nch, 8);
  put_be(prop, nch, 2);
  static const char* names[] = {"SLFT", "SRGT", "MLFT", "MRGT", "LS  ", "RS  ", "C   ", "LFE "};
  for (size_t c = 0; c < nch; c++) put_id(prop, names[c % 8]);
  put_id(prop, "CMPR");
  const char* cname = "not compressed";
  const size_t clen = 14;
  put_be(prop, 4 + 1 + clen + 1, 8);  // id, count, text, pad byte
  put_id(prop, o.compression);
  prop.push_back((uint8_t)clen);
  prop.insert(prop.end(), cname, cname + clen);
  prop.push_back(0);
  std::vector<uint8_t> body;
  put_id(body, "DSD ");
  put_id(body, "FVER");
  put_be(body, 4, 8);
  put_be(body, 0x01050000, 4);
  put_id(body, "PROP");
  put_be(body, (uint64_t)((int64_t)prop.size() + o.prop_size_delta), 8);
  body.insert(body.end(), prop.begin(), prop.end());
  if (o.dst_chunk) {
    // DST framing: a frame count, then one "DSTF" chunk per frame. The frame
    // payload is the raw data cut in pieces: not decodable, only shaped.
    std::vector<uint8_t> dst;
    const size_t frame_bytes = 4704;
    const size_t frames = (data.size() + frame_bytes - 1) / frame_bytes;
    put_id(dst, "FRTE");
    put_be(dst, 6, 8);
    put_be(dst, frames, 4);
    put_be(dst, 75, 2);
    for (size_t i = 0; i < frames; i++) {
      const size_t n = std::min(frame_bytes, data.size() - i * frame_bytes);
      put_id(dst, "DSTF");
      put_be(dst, n, 8);
      dst.insert(dst.end(), data.begin() + i * frame_bytes, data.begin() + i * frame_bytes + n);
      if (n & 1) dst.push_back(0);
    }
    put_id(body, "DST ");
    put_be(body, (uint64_t)((int64_t)dst.size() + o.sound_size_delta), 8);
    body.insert(body.end(), dst.begin(), dst.end());
  } else {
    put_id(body, "DSD ");
    put_be(body, (uint64_t)((int64_t)data.size() + o.sound_size_delta), 8);
    body.insert(body.end(), data.begin(), data.end());
  }
  std::vector<uint8_t> f;
  put_id(f, "FRM8");
  put_be(f, (uint64_t)((int64_t)body.size() + o.form_size_delta), 8);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// One file with the options `edit` sets (a row of a table of broken files).
template <class Edit>
std::vector<uint8_t> dsf_with(const Bits& bits, Edit edit) {
  DsfOptions o;
  edit(o);
  return make_dsf(bits, o);
}
template <class Edit>
std::vector<uint8_t> dff_with(const Bits& bits, Edit edit) {
  DffOptions o;
  edit(o);
  return make_dff(bits, o);
}

inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  return std::fclose(fp) == 0 && ok;
}

}  // namespace dsdfix
