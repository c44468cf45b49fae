/*
 * Finds character boundaries from the bit patterns of lead and continuation bytes. Cutting and
 * popping step back over continuation bytes, while appending steps forward one character at a
 * time.
 */
#include "base/utf8_text.h"

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t utf8_sequence_length(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string utf8_cut(const std::string& s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[n] is the first byte dropped; if it continues a character, the cut moves back to that
  // character's lead. A two-byte character after "a", cut at 2, leaves "a".
  size_t n = max_bytes;
  while (n > 0 && is_continuation(static_cast<unsigned char>(s[n]))) n--;
  return s.substr(0, n);
}

size_t utf8_append_limited(std::string* dst, const char* src, size_t max_bytes) {
  if (!dst || !src) return 0;
  const size_t start = dst->size();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
  while (*p) {
    size_t len = utf8_sequence_length(*p);
    // Counts the bytes really present, so a truncated sequence never reads past the terminator.
    size_t have = 1;
    while (have < len && p[have] && is_continuation(p[have])) have++;
    if (*p < 32) {  // control bytes are not text
      p += have;
      continue;
    }
    if (dst->size() + have > max_bytes) break;
    dst->append(reinterpret_cast<const char*>(p), have);
    p += have;
  }
  return dst->size() - start;
}

void utf8_pop_last(std::string* s) {
  if (!s || s->empty()) return;
  size_t n = s->size() - 1;
  while (n > 0 && is_continuation(static_cast<unsigned char>((*s)[n]))) n--;
  s->resize(n);
}
