/*
 * Builds JSON text in a growing heap buffer and picks single values out of a JSON body by text
 * search, without a parse tree. The j_ writers all end in append, which keeps the text
 * NUL-terminated and turns into a no-op once ovf is set, so a caller can write a whole reply and
 * test ovf once at the end. Braces, commas and colons are the caller's job. j_init comes first and
 * j_free last; json_str and json_int both start from json_find.
 */
#include "web/web_json.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void append(Json* j, const char* text, size_t n) {
  if (j->ovf || !j->buf) return;
  // The extra byte is the terminating NUL. With cap 64, len 60 and n 10, need is 71 and the
  // capacity doubles to 128.
  size_t need = j->len + n + 1;
  if (need > j->cap) {
    size_t cap = j->cap ? j->cap : 64;
    while (cap < need) cap *= 2;
    if (cap > kJsonMaxBytes) {
      j->ovf = 1;
      return;
    }
    char* nb = static_cast<char*>(std::realloc(j->buf, cap));
    // A failed realloc leaves the old block valid, so buf stays owned by j for j_free.
    if (!nb) {
      j->ovf = 1;
      return;
    }
    j->buf = nb;
    j->cap = cap;
  }
  std::memcpy(j->buf + j->len, text, n);
  j->len += n;
  j->buf[j->len] = '\0';
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stores `bytes` when they fit whole (the string's characters are dropped
// one by one past the limit while reading goes on).
void put(char* out, size_t cap, size_t* n, const char* bytes, size_t k) {
  // The 1 keeps room for the final NUL. Refusing a sequence whole means truncation never splits a
  // UTF-8 character.
  if (*n + k + 1 > cap) return;
  std::memcpy(out + *n, bytes, k);
  *n += k;
}

}  // namespace

int j_init(Json* j, size_t initial_cap) {
  if (initial_cap < 1) initial_cap = 1;
  if (initial_cap > kJsonMaxBytes) initial_cap = kJsonMaxBytes;
  j->buf = static_cast<char*>(std::malloc(initial_cap));
  j->len = 0;
  j->ovf = 0;
  if (!j->buf) {
    j->cap = 0;
    return 0;
  }
  j->cap = initial_cap;
  j->buf[0] = '\0';
  return 1;
}

void j_raw(Json* j, const char* text) {
  if (text) append(j, text, std::strlen(text));
}

void j_ch(Json* j, char c) { append(j, &c, 1); }

void j_fmt(Json* j, const char* fmt, ...) {
  char tmp[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // Longer output is cut to 255 bytes without setting ovf; strings of open length belong in j_str.
  append(j, tmp, (size_t)n < sizeof tmp ? (size_t)n : sizeof tmp - 1);
}

void j_str(Json* j, const char* text) {
  j_ch(j, '"');
  const char* run = text ? text : "";
  // Unsigned, so UTF-8 bytes from 0x80 up don't look like control characters and pass through
  // unchanged.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(run);
  for (; *p; p++) {
    const char* esc = nullptr;
    char u[8];
    switch (*p) {
      case 0x08: esc = "\\b"; break;
      case 0x09: esc = "\\t"; break;
      case 0x0A: esc = "\\n"; break;
      case 0x0C: esc = "\\f"; break;
      case 0x0D: esc = "\\r"; break;
      case 0x22: esc = "\\\""; break;
      case 0x5C: esc = "\\\\"; break;
      default:
        if (*p < 0x20) {
          std::snprintf(u, sizeof u, "\\u%04x", *p);
          esc = u;
        }
    }
    if (!esc) continue;
    // Flushes the plain stretch before the escape: a"b goes out as a, then \", then b.
    append(j, run, (size_t)(reinterpret_cast<const char*>(p) - run));
    j_raw(j, esc);
    run = reinterpret_cast<const char*>(p) + 1;
  }
  append(j, run, (size_t)(reinterpret_cast<const char*>(p) - run));
  j_ch(j, '"');
}

void j_free(Json* j) {
  std::free(j->buf);
  j->buf = nullptr;
  j->len = j->cap = 0;
}

// Finds the first quoted match at any depth and returns a pointer into body, at the value. Keys
// over 45 bytes don't fit the pattern and yield null.
const char* json_find(const char* body, const char* key) {
  if (!body || !key) return nullptr;
  char pat[48];
  int n = std::snprintf(pat, sizeof pat, "\"%s\"", key);
  if (n < 0 || (size_t)n >= sizeof pat) return nullptr;
  const char* p = std::strstr(body, pat);
  if (!p) return nullptr;
  p += n;
  while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ') p++;
  if (*p != ':') return nullptr;
  p++;
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

// Returns 1 even when the text was truncated; on 0, out is untouched.
int json_str(const char* body, const char* key, char* out, size_t cap) {
  const char* p = json_find(body, key);
  if (!p || *p != '"' || !out || cap == 0) return 0;
  p++;
  size_t n = 0;
  while (*p && *p != '"') {
    if (*p != '\\') {
      put(out, cap, &n, p, 1);
      p++;
      continue;
    }
    p++;
    if (!*p) {  // a backslash that ends the body stands for itself
      put(out, cap, &n, "\\", 1);
      break;
    }
    char c = *p;
    char one = c == 'b' ? '\b' : c == 'f' ? '\f' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    if (c != 'u') {
      put(out, cap, &n, &one, 1);
      p++;
      continue;
    }
    p++;
    unsigned v = 0;
    int k = 0;
    for (; k < 4 && p[k]; k++) {
      int h = hexval(p[k]);
      if (h < 0) break;
      v = v * 16 + (unsigned)h;
    }
    // Counts what is left before the NUL, so skipping four characters can't run past the body's
    // end.
    int avail = 0;
    while (avail < 4 && p[avail]) avail++;
    if (v == 0) break;  // a NUL ends the text
    char u[3];
    size_t ul;
    if (v < 0x80) {
      u[0] = (char)v;
      ul = 1;
    } else if (v < 0x800) {
      u[0] = (char)(0xC0 | (v >> 6));
      u[1] = (char)(0x80 | (v & 0x3F));
      ul = 2;
    } else {
      u[0] = (char)(0xE0 | (v >> 12));
      u[1] = (char)(0x80 | ((v >> 6) & 0x3F));
      u[2] = (char)(0x80 | (v & 0x3F));
      ul = 3;
    }
    put(out, cap, &n, u, ul);
    if (avail < 4) break;  // the body ended inside the escape
    p += 4;
  }
  out[n] = '\0';
  return 1;
}

int json_int(const char* body, const char* key, int def) {
  const char* p = json_find(body, key);
  if (!p) return def;
  const char* d = p;
  if (*d == '-' || *d == '+') d++;
  // strtol would turn a non-number into 0; this check returns def instead.
  if (*d < '0' || *d > '9') return def;
  long v = std::strtol(p, nullptr, 10);
  if (v < -2147483647L) v = -2147483647L;
  if (v > 2147483647L) v = 2147483647L;
  return (int)v;
}
