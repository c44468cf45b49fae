// UTF-8 texts cut, grown and shortened only at character boundaries, so a
// name or a typed text never ends in half a character. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>

// Bytes of the sequence a lead byte starts: 2, 3 or 4 for the lead-byte
// patterns, 1 for ASCII and for any other byte.
size_t utf8_sequence_length(unsigned char lead);
// `s` cut to at most `max_bytes` without splitting a character.
std::string utf8_cut(const std::string& s, size_t max_bytes);
// Appends the characters of `src` whose first byte is 32 or above, whole,
// while `dst` stays within `max_bytes`; stops at the first character that
// does not fit. Returns the bytes appended.
size_t utf8_append_limited(std::string* dst, const char* src, size_t max_bytes);
// Removes the last character (a lead byte with its continuation bytes).
void utf8_pop_last(std::string* s);
