// Pictures a hostile peer sends, made at test time: a decompression bomb (a
// real 30000 x 30000 PNG, about 110 kB), a PNG whose header claims a size its
// data does not hold, a zero-sized PNG, a JPEG cut before its image data, a
// JPEG whose second frame header is huge, GIFs whose decoder would skip to a
// huge second frame and a GIF whose LZW data crashes the decoder. Each is at least 1 kB (a DLNA
// cover below that is turned away before decoding) and none may ever become
// a cover; `refused` says whether the header check turns it away (else the
// decoder fails on it). Also a small good PNG, and the peak resident memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace hostile {

using Bytes = std::vector<unsigned char>;

inline void put_be(Bytes& b, uint64_t v, int n) {
  for (int k = n - 1; k >= 0; k--) b.push_back((unsigned char)(v >> (8 * k)));
}

inline void png_chunk(Bytes& b, const char* type, const Bytes& data) {
  put_be(b, data.size(), 4);
  const size_t at = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  put_be(b, crc32(0, b.data() + at, (uInt)(b.size() - at)), 4);
}

// The zlib stream of `rows` rows of `row_bytes` zero bytes (filter byte 0 each).
inline Bytes zero_rows(uint32_t rows, uint32_t row_bytes) {
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<unsigned char> row(row_bytes + 1, 0);
  Bytes out;
  unsigned char buf[65536];
  for (uint32_t y = 0; y <= rows; y++) {
    const bool last = y == rows;
    z.next_in = row.data();
    z.avail_in = last ? 0 : (uInt)row.size();
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// A grey PNG of w x h at `bits` per pixel whose data holds data_h rows of
// data_w pixels; padded with a text chunk to at least 1 kB.
inline Bytes gray_png(uint32_t w, uint32_t h, int bits, uint32_t data_w, uint32_t data_h) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be(ihdr, w, 4);
  put_be(ihdr, h, 4);
  ihdr.insert(ihdr.end(), {(unsigned char)bits, 0, 0, 0, 0});
  png_chunk(b, "IHDR", ihdr);
  Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  text.insert(text.end(), 1100, 'x');
  png_chunk(b, "tEXt", text);
  png_chunk(b, "IDAT", zero_rows(data_h, (data_w * (uint32_t)bits + 7) / 8));
  png_chunk(b, "IEND", {});
  return b;
}

// A baseline JPEG of 64 x 64 grey pixels, by hand: one component, one
// quantisation table, DC and AC tables that code only zeros, every block
// zero. When `cut` is set it ends after the frame header; when `second_frame`
// is given a second frame header of that size follows the first.
inline Bytes gray_jpeg(bool cut, uint16_t second_frame = 0) {
  Bytes b = {0xFF, 0xD8};
  // A comment to reach 1 kB.
  b.insert(b.end(), {0xFF, 0xFE});
  put_be(b, 2 + 1100, 2);
  b.insert(b.end(), 1100, 'c');
  b.insert(b.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
  b.insert(b.end(), 64, 1);
  auto sof = [&](uint16_t side) {
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08});
    put_be(b, side, 2);
    put_be(b, side, 2);
    b.insert(b.end(), {0x01, 0x01, 0x11, 0x00});
  };
  sof(64);
  if (second_frame) sof(second_frame);
  if (cut) return b;
  // DC table 0 and AC table 0: one code of length 1 each, for symbol 0
  // (DC: no difference; AC: end of block).
  for (unsigned char cls : {0x00, 0x10}) {
    b.insert(b.end(), {0xFF, 0xC4, 0x00, 0x14, cls, 0x01});
    b.insert(b.end(), 15, 0);
    b.push_back(0x00);
  }
  b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  // 64 blocks of two 1-bit codes (0 and 0): 128 zero bits.
  b.insert(b.end(), 16, 0x00);
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// A GIF whose first frame cannot start (an LZW code size of 26, or no
// pixels), followed by a frame header of 65535 x 65535: the decoder skips to
// that one.
inline Bytes gif_with_unreadable_first_frame(bool empty_frame = false) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0, 0, 0};
  b.insert(b.end(), {0x21, 0xFE});  // a comment to reach 1 kB
  for (int k = 0; k < 5; k++) {
    b.push_back(255);
    b.insert(b.end(), 255, 'c');
  }
  b.push_back(0);
  if (empty_frame)
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x01, 0x00, 0x00});
  else
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 26, 0x01, 0x00, 0x00});
  b.insert(b.end(), {0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 0x02, 0x4C, 0x01, 0x00, 0x3B});
  return b;
}

// A well-formed GIF of 64 x 64 whose LZW data ("d3 ff" over and over)
// makes SDL_image's GIF decoder write out of bounds.
inline Bytes gif_with_crafted_lzw() {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', 64, 0, 64, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 64, 0, 64, 0, 0, 2};
  for (int k = 0; k < 4; k++) {
    b.push_back(255);
    for (int i = 0; i < 127; i++) b.insert(b.end(), {0xD3, 0xFF});
    b.push_back(0xD3);
  }
  b.insert(b.end(), {0x00, 0x3B});
  return b;
}

struct Picture {
  const char* name;
  Bytes bytes;
  bool refused;  // by the header check; otherwise the decoder fails
};

inline const std::vector<Picture>& pictures() {
  static const std::vector<Picture> all = {
      {"bomb_30000x30000", gray_png(30000, 30000, 1, 30000, 30000), true},
      {"png_header_claims_30000x30000", gray_png(30000, 30000, 8, 64, 64), true},
      {"png_zero_sized", gray_png(0, 0, 8, 0, 0), true},
      {"jpeg_cut_after_its_frame_header", gray_jpeg(true), false},
      {"jpeg_second_frame_30000x30000", gray_jpeg(false, 30000), false},
      {"gif_unreadable_first_frame_then_65535x65535", gif_with_unreadable_first_frame(), true},
      {"gif_empty_first_frame_then_65535x65535", gif_with_unreadable_first_frame(true), true},
      {"gif_64x64_with_crafted_lzw_data", gif_with_crafted_lzw(), true},
  };
  return all;
}

// A well-formed 64 x 64 grey PNG (at least 1 kB), which decodes.
inline Bytes good_png() { return gray_png(64, 64, 8, 64, 64); }

inline void write(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

// Peak resident memory of the process in kB, reset by reset_peak_rss.
inline long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
  return -1;
}
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace hostile
