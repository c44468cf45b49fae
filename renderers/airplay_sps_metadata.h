// Reader of shairport-sync's metadata pipe: a stream of items
//   <item><type>HHHHHHHH</type><code>HHHHHHHH</code><length>N</length>
//   <data encoding="base64">...</data></item>
// with the four-character type and code in hexadecimal ("core" for the
// sender's DMAP fields, "ssnc" for shairport-sync's own) and the value in
// base64 (absent when N is 0).
//
// Contract: pure; one reader per pipe. Bytes may arrive cut anywhere; items
// come out whole, in order. Malformed items are skipped; an item whose value
// would exceed kSpsMaxValue is skipped, and so is pending text that holds no
// item start, so a bad writer cannot make the reader grow without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kSpsMaxValue = 16u << 20;

struct SpsItem {
  uint32_t type = 0;  // four characters, the first in the high byte
  uint32_t code = 0;
  std::string value;  // decoded bytes
};

constexpr uint32_t sps_fourcc(const char (&s)[5]) {
  return (uint32_t)(unsigned char)s[0] << 24 | (uint32_t)(unsigned char)s[1] << 16 |
         (uint32_t)(unsigned char)s[2] << 8 | (uint32_t)(unsigned char)s[3];
}

struct SpsMetadataReader {
  std::string pending;
  // Appends `n` bytes and moves every complete item to *out.
  void feed(const char* data, size_t n, std::vector<SpsItem>* out);
};

// Standard base64 (whitespace skipped); false on other characters.
bool sps_base64_decode(const char* s, size_t n, std::string* out);
// The text of one item as shairport-sync writes it (tests, the fake).
std::string sps_format_item(uint32_t type, uint32_t code, const std::string& value);
