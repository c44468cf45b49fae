// The picture header probe and the decoder behind it: any bytes are refused
// or decode to a picture within the limits, and what the probe accepts is
// exactly what the check lets through.
#include "platform/sdl_picture.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int w = 0, h = 0, kind = 0;
  const int probed = picture_probe(data, size, &w, &h);
  const int verdict = picture_check(data, size, &kind, nullptr, nullptr);
  FUZZ_CHECK(kind == probed);
  FUZZ_CHECK(size == 0 || probed != PICTURE_UNKNOWN || verdict == PICTURE_UNKNOWN_KIND);
  FUZZ_CHECK((verdict == PICTURE_FITS) == (size > 0 && probed != PICTURE_UNKNOWN && picture_size_fits(w, h)));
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
