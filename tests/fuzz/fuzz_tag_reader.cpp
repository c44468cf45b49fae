// The tag and cover readers of local files: ID3v2 (title, artist, APIC and
// v2.2 PIC), WAV LIST/INFO and the FLAC PICTURE block. Any file gives
// terminated texts of at most 255 bytes and a picture that lies inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "renderers/artwork_search.h"
#include "renderers/tag_reader.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// One file and a link to it under each extension the readers choose by.
struct Files {
  std::string dir, data, flac, mp3, wav;
  Files() {
    dir = fuzz_folder();
    data = dir + "/data";
    flac = dir + "/t.flac";
    mp3 = dir + "/t.mp3";
    wav = dir + "/t.wav";
    for (const std::string* l : {&flac, &mp3, &wav}) FUZZ_CHECK(symlink(data.c_str(), l->c_str()) == 0 || errno == EEXIST);
  }
};

bool text_ok(const char* s) { return std::memchr(s, 0, kTagTextCap) != nullptr; }

bool inside(const unsigned char* pic, int n, const uint8_t* data, size_t size) {
  if (n <= 0 || (size_t)n > size) return false;
  for (size_t at = 0; at + (size_t)n <= size; at++)
    if (std::memcmp(data + at, pic, (size_t)n) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Files f;
  fuzz_write(f.data, data, size);
  char title[kTagTextCap], album[kTagTextCap], artist[kTagTextCap];
  const int mp3 = ReadMp3Metadata(f.mp3.c_str(), title, artist);
  FUZZ_CHECK(text_ok(title) && text_ok(artist));
  FUZZ_CHECK(mp3 == 0 || title[0] || artist[0]);
  const int wav = ReadWavMetadata(f.wav.c_str(), title, album, artist);
  FUZZ_CHECK(text_ok(title) && text_ok(album) && text_ok(artist));
  FUZZ_CHECK(wav == 0 || wav == 1);
  for (const std::string* path : {&f.flac, &f.mp3}) {
    int n = -1;
    unsigned char* pic = ExtractLocalCover(path->c_str(), &n);
    FUZZ_CHECK(pic ? inside(pic, n, data, size) : n == 0);
    Itunes_FreeArtwork(pic);
  }
  return 0;
}
