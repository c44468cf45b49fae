/*
 * Turns metadata that arrives in arbitrary pieces into whole items, and writes single items in the
 * same form. feed() gathers bytes in `pending`, cuts out the text between an item's start and end
 * tags, parses its type, code and length, and decodes its data. An item reaches the caller only
 * when these fields parse and the decoded size equals the stated length. An unfinished item waits
 * in `pending`, the only state kept between calls.
 */
#include "renderers/airplay_sps_metadata.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text between `open` and `close` at or after `from`, before `limit`.
bool tag_text(const std::string& s, size_t from, size_t limit, const char* open, const char* close, size_t* a,
              size_t* b) {
  size_t o = s.find(open, from);
  if (o == std::string::npos || o >= limit) return false;
  o += std::strlen(open);
  size_t c = s.find(close, o);
  if (c == std::string::npos || c > limit) return false;
  *a = o;
  *b = c;
  return true;
}

// Takes exactly eight digits of either case and writes *out only on success: "636f7265" gives
// 0x636f7265, which is sps_fourcc("core").
bool parse_hex32(const std::string& s, size_t a, size_t b, uint32_t* out) {
  if (b - a != 8) return false;
  uint32_t v = 0;
  for (size_t i = a; i < b; i++) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1));
    if (d < 0) return false;
    v = v << 4 | (uint32_t)d;
  }
  *out = v;
  return true;
}

}  // namespace

// Each character adds six bits to `acc`, and a byte leaves as soon as eight are held. For "TWFu",
// 'T' (19) and 'W' (22) make 12 bits: the upper eight are 0x4D ('M') and four wait for the next
// character. On false, *out keeps what was decoded so far.
bool sps_base64_decode(const char* s, size_t n, std::string* out) {
  out->clear();
  out->reserve(n / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    // Padding ends the decoding: what follows is not looked at, and leftover bits that fill no
    // byte are dropped.
    if (c == '=') break;
    int v = b64_value(c);
    if (v < 0) return false;
    acc = acc << 6 | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back((char)((acc >> bits) & 0xFF));
    }
  }
  return true;
}

std::string sps_format_item(uint32_t type, uint32_t code, const std::string& value) {
  char head[128];
  std::snprintf(head, sizeof head, "<item><type>%08x</type><code>%08x</code><length>%u</length>", type, code,
                (unsigned)value.size());
  std::string s = head;
  if (!value.empty()) {
    s += "\n<data encoding=\"base64\">\n";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    size_t n = value.size();
    for (size_t i = 0; i < n; i += 3) {
      // Missing bytes of the last group count as zero and their characters become '='. The single
      // byte 0x4D gives 19 and 16, so "TQ==".
      uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
      s += kB64[(v >> 18) & 63];
      s += kB64[(v >> 12) & 63];
      s += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
      s += i + 2 < n ? kB64[v & 63] : '=';
    }
    s += "</data>";
  }
  s += "</item>\n";
  return s;
}

void SpsMetadataReader::feed(const char* data, size_t n, std::vector<SpsItem>* out) {
  pending.append(data, n);
  size_t pos = 0;
  for (;;) {
    size_t start = pending.find("<item>", pos);
    if (start == std::string::npos) {
      // Keep a tail that may be the beginning of "<item>".
      size_t keep = pending.size() - pos < 5 ? pending.size() - pos : 5;
      // "<item>" has six characters, so a cut one leaves at most five. The erase also removes the
      // items already handled before `pos`.
      pending.erase(0, pending.size() - keep);
      return;
    }
    size_t end = pending.find("</item>", start);
    if (end == std::string::npos) {
      // The unfinished item moves to the front for the next call. When it has grown past the
      // limit, losing its six-character opening tag makes the next call look for a later start.
      pending.erase(0, start);
      // An item of at most kSpsMaxValue bytes takes 4/3 of that in base64.
      if (pending.size() > kSpsMaxValue / 3 * 4 + 4096) pending.erase(0, 6);
      return;
    }
    SpsItem item;
    size_t a, b;
    // Each search begins at the item's start, so the order of the three tags does not matter, and
    // `end` keeps it out of the next item. Afterwards `a` and `b` enclose the length digits.
    bool ok = tag_text(pending, start, end, "<type>", "</type>", &a, &b) && parse_hex32(pending, a, b, &item.type) &&
              tag_text(pending, start, end, "<code>", "</code>", &a, &b) && parse_hex32(pending, a, b, &item.code) &&
              tag_text(pending, start, end, "<length>", "</length>", &a, &b);
    unsigned long len = 0;
    if (ok) {
      std::string digits = pending.substr(a, b - a);
      char* stop = nullptr;
      len = std::strtoul(digits.c_str(), &stop, 10);
      ok = !digits.empty() && stop && *stop == 0 && len <= kSpsMaxValue;
    }
    if (ok && len > 0) {
      size_t d = pending.find("<data", b);
      size_t gt = d == std::string::npos ? d : pending.find('>', d);
      size_t close = gt == std::string::npos ? gt : pending.find("</data>", gt);
      // Data must close before this item's end, or the next item's data could be taken for it. A
      // search that failed has carried npos through to `close`.
      ok = close != std::string::npos && close < end &&
           sps_base64_decode(pending.data() + gt + 1, close - gt - 1, &item.value) && item.value.size() == len;
    }
    if (ok) out->push_back(std::move(item));
    pos = end + 7;
  }
}
