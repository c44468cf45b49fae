// JSON of the web console: an append-only text builder for the replies and
// a key lookup for the one request body it reads (the command).
//
// Contract: a Json belongs to one request on the HTTP thread. Appends never
// fail loudly: once one could not be made (the 512 KiB limit or no memory)
// `ovf` is set and the reply is abandoned whole, so no cut JSON is ever
// sent. The readers look a key up anywhere in the body (first occurrence of
// the quoted key, which must be followed by ':'); a malformed body reads as
// absent fields, never as an error.
#pragma once

#include <cstddef>

inline constexpr size_t kJsonMaxBytes = 524288;

struct Json {
  char* buf = nullptr;  // heap text, always NUL-terminated
  size_t len = 0;
  size_t cap = 0;
  int ovf = 0;
};

int j_init(Json* j, size_t initial_cap);  // 0 when the buffer cannot be had
void j_raw(Json* j, const char* text);
void j_ch(Json* j, char c);
void j_fmt(Json* j, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void j_str(Json* j, const char* text);  // a quoted, escaped string literal
void j_free(Json* j);

// Position of the value of `key`, or NULL.
const char* json_find(const char* body, const char* key);
// String value into out (at most cap - 1 bytes and a NUL; a character that
// does not fit whole is dropped). 1 when the value is a string.
int json_str(const char* body, const char* key, char* out, size_t cap);
// Decimal value; `def` when absent or not a number (a quoted number too).
int json_int(const char* body, const char* key, int def);
