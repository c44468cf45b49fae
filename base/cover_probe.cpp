// Picture headers read for their size, before anything decodes them.
#include "base/cover_probe.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

uint32_t be16(const unsigned char* p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t be32(const unsigned char* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | be16(p + 2); }
uint32_t le16(const unsigned char* p) { return (uint32_t)p[1] << 8 | p[0]; }
uint32_t le24(const unsigned char* p) { return (uint32_t)p[2] << 16 | le16(p); }
uint32_t le32(const unsigned char* p) { return (uint32_t)p[3] << 24 | le24(p); }

bool probe_png(const unsigned char* p, size_t n, int64_t* w, int64_t* h) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The 24 bytes cover the signature, the first chunk's length and type, and the two big-endian
  // sizes at 16 and 20.
  if (n < 24 || std::memcmp(p, sig, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
  *w = be32(p + 16);
  *h = be32(p + 20);
  return true;
}

bool probe_jpeg(const unsigned char* p, size_t n, int64_t* w, int64_t* h) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  size_t i = 2;
  // Walks the segments until a frame header gives the size. Four readable bytes cover a marker and
  // its length field.
  while (i + 4 <= n) {
    if (p[i] != 0xFF) return false;
    const unsigned char m = p[i + 1];
    if (m == 0xFF) {  // fill byte
      i++;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      i += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return false;  // end or scan data before any frame header
    const size_t len = be16(p + i + 2);
    // The length counts its own two bytes, so a smaller value is malformed. With len 16 at i = 2,
    // the next marker is at 20.
    if (len < 2) return false;
    // C4, C8 and CC lie inside the range but do not start a frame, so they are skipped by length
    // like other segments.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      // Marker, length and one precision byte come before the height and width, which end at i +
      // 8.
      if (i + 9 > n) return false;
      *h = be16(p + i + 5);
      *w = be16(p + i + 7);
      return true;
    }
    i += 2 + len;
  }
  return false;
}

// The logical screen and the first frame; SDL_image decodes that frame.
bool probe_gif(const unsigned char* p, size_t n, int64_t* w, int64_t* h) {
  if (n < 13 || (std::memcmp(p, "GIF87a", 6) != 0 && std::memcmp(p, "GIF89a", 6) != 0)) return false;
  *w = le16(p + 6);
  *h = le16(p + 8);
  size_t i = 13;
  // Skips the global colour table: low bits k mean 2^(k+1) entries of three bytes, so k = 7 skips
  // 768.
  if (p[10] & 0x80) i += 3u * (2u << (p[10] & 7));
  while (i < n) {
    if (p[i] == 0x2C) {
      if (i + 9 > n) return false;
      *w = std::max<int64_t>(*w, le16(p + i + 1) + le16(p + i + 5));
      *h = std::max<int64_t>(*h, le16(p + i + 3) + le16(p + i + 7));
      return true;
    }
    if (p[i] != 0x21 || i + 2 > n) return false;
    i += 2;  // extension introducer and label, then sub-blocks
    while (i < n && p[i] != 0) i += 1 + p[i];
    // Steps over the zero that ends the sub-blocks. In a truncated file i is already at or past n,
    // so the outer loop ends and the probe fails.
    i++;
  }
  return false;
}

bool probe_bmp(const unsigned char* p, size_t n, int64_t* w, int64_t* h) {
  if (n < 26 || p[0] != 'B' || p[1] != 'M') return false;
  // A 12-byte info header stores 16-bit sizes; the others are read as signed 32-bit values.
  if (le32(p + 14) == 12) {
    *w = le16(p + 18);
    *h = le16(p + 20);
  } else {
    *w = (int32_t)le32(p + 18);
    *h = (int32_t)le32(p + 22);
    // Negating in 64 bits keeps even the lowest 32-bit height from overflowing.
    if (*h < 0) *h = -*h;  // top-down rows
  }
  return true;
}

bool probe_webp(const unsigned char* p, size_t n, int64_t* w, int64_t* h) {
  // 30 bytes reach the end of the furthest field read below, so the branches need no length checks
  // of their own.
  if (n < 30 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WEBP", 4) != 0) return false;
  const unsigned char* c = p + 12;
  if (std::memcmp(c, "VP8X", 4) == 0) {
    *w = (int64_t)le24(p + 24) + 1;
    *h = (int64_t)le24(p + 27) + 1;
    return true;
  }
  // Both sizes are packed as 14-bit values, each stored minus one.
  if (std::memcmp(c, "VP8L", 4) == 0 && p[20] == 0x2F) {
    const uint32_t b = le32(p + 21);
    *w = (int64_t)(b & 0x3FFF) + 1;
    *h = (int64_t)((b >> 14) & 0x3FFF) + 1;
    return true;
  }
  // The top two bits of each 16-bit field are scaling hints, so the masks drop them.
  if (std::memcmp(c, "VP8 ", 4) == 0 && p[23] == 0x9D && p[24] == 0x01 && p[25] == 0x2A) {
    *w = le16(p + 26) & 0x3FFF;
    *h = le16(p + 28) & 0x3FFF;
    return true;
  }
  return false;
}

}  // namespace

bool cover_image_within_limits(int64_t w, int64_t h) {
  // The side checks come first, which keeps the product small. 8192 x 4096 just passes; 8192 x
  // 8192 fails on pixels.
  return w > 0 && h > 0 && w <= kCoverMaxSide && h <= kCoverMaxSide && w * h <= kCoverMaxPixels;
}

bool cover_image_probe(const void* bytes, size_t len, int* w, int* h) {
  if (!bytes) return false;
  const auto* p = static_cast<const unsigned char*>(bytes);
  int64_t pw = 0, ph = 0;
  const bool ok = probe_png(p, len, &pw, &ph) || probe_jpeg(p, len, &pw, &ph) || probe_gif(p, len, &pw, &ph) ||
                  probe_bmp(p, len, &pw, &ph) || probe_webp(p, len, &pw, &ph);
  if (!ok) return false;
  // A PNG side can exceed int; clamping keeps it positive and still over the limit.
  if (w) *w = (int)std::min<int64_t>(pw, INT32_MAX);
  if (h) *h = (int)std::min<int64_t>(ph, INT32_MAX);
  return true;
}

bool cover_image_fits(const void* bytes, size_t len) {
  int w = 0, h = 0;
  return bytes && len > 0 && len <= kCoverMaxBytes && cover_image_probe(bytes, len, &w, &h) && cover_image_within_limits(w, h);
}
