// Attached pictures and tags as FFmpeg's demuxers find them (FLAC PICTURE,
// MP4 covr, ID3 APIC, Matroska attachments...): the cover reader and the
// library's tag reader take any file, and what they hand on is bounded and
// of the file.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "library/music_library_internal.h"
#include "tests/fuzz/fuzz_input.h"
#include "ui/cover_art.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFile f(data, size);
  if (f.fd < 0) return 0;
  std::vector<unsigned char> pic;
  if (cover_read_embedded(f.path.c_str(), &pic)) {
    FUZZ_CHECK(!pic.empty() && pic.size() <= kCoverMaxBytes && pic.size() <= size);
  } else {
    FUZZ_CHECK(pic.empty());
  }
  TagRead t;
  if (tags_read(f.path, true, &t)) {
    FUZZ_CHECK(t.title.size() <= kLibTextMax && t.artist.size() <= kLibTextMax && t.album.size() <= kLibTextMax);
    FUZZ_CHECK(t.picture.size() <= size && t.picture_ext != nullptr);
  }
  return 0;
}
