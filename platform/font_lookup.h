// Font files through fontconfig: which installed file (and which face of a
// .ttc collection) to open for a family, a weight, a language or a character.
//
// Contract:
// - Main thread. The fontconfig configuration is loaded on the first call and
//   kept until FontLookup_Shutdown releases it; a later call loads it again.
// - Only scalable faces that fontconfig lists are returned; nothing is opened
//   here, the caller opens the file itself.
#pragma once

#include <cstdint>
#include <string>

struct FontFaceRef {
  std::string path;  // the font file
  int index = 0;     // face within the file (0 for a plain .ttf)
};

// The face fontconfig prefers for `family` (e.g. "DejaVu Sans", "sans-serif")
// in bold or regular weight; `lang` (an RFC 3066 tag such as "zh-cn", or
// nullptr) steers the choice between faces. `must_cover` (0: no condition)
// is a character the face has to carry; the sorted list is walked until one
// does. False when no installed face qualifies.
bool FontLookup_Match(const char* family, bool bold, const char* lang, uint32_t must_cover, FontFaceRef* out);

void FontLookup_Shutdown();
