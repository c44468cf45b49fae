// The picture header probe and the decoder behind it: any bytes are refused
// or decode to a picture within the limits, and what the probe accepts is
// exactly what the check lets through.
#include <vector>

#include "platform/sdl_picture.h"
#include "tests/fuzz/fuzz_input.h"

// SDL_image leaks 16 bytes of SDL memory on some failed WebP decodes (the
// system library's fault, not ours): leaks of SDL's own allocations are not
// findings here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2-2.0.so\n"; }

// SDL and SDL_image keep, once per process, the table behind the per-thread
// error text and what each decoder loads on first use: made here, with one
// cut picture of each kind, so that it is not taken for a leak of the first
// input that reaches them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const std::vector<std::vector<unsigned char>> cut = {
      {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1},
      {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00},
      {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2},
      {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
      {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
       0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const std::vector<unsigned char>& c : cut) SDL_DestroySurface(picture_decode(c.data(), c.size()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int w = 0, h = 0, kind = 0;
  const int probed = picture_probe(data, size, &w, &h);
  const int verdict = picture_check(data, size, &kind, nullptr, nullptr);
  FUZZ_CHECK(kind == probed);
  FUZZ_CHECK(size == 0 || probed != PICTURE_UNKNOWN || verdict == PICTURE_UNKNOWN_KIND);
  FUZZ_CHECK((verdict == PICTURE_FITS) ==
             (size > 0 && probed != PICTURE_UNKNOWN && probed != PICTURE_GIF && picture_size_fits(w, h)));
  std::string why;
  bool refused = false;
  SDL_Surface* s = picture_decode(data, size, &why, &refused);
  FUZZ_CHECK(!s || (verdict == PICTURE_FITS && picture_size_fits(s->w, s->h)));
  FUZZ_CHECK(s || !why.empty());
  FUZZ_CHECK(verdict == PICTURE_FITS ? (!refused || !s) : (refused && !s));
  SDL_DestroySurface(s);
  SDL_CleanupTLS();  // SDL's error text of this thread
  return 0;
}
