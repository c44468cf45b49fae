// The library's own files as a user or another program may leave them: the
// tag cache (index.bin) loads only well-formed records and what is saved
// from them loads back the same; Library.cfg gives roots and removals that
// are absolute, valid and bounded. The first input byte picks the file.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "library/music_library.h"
#include "library/music_library_internal.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

bool same(const CacheEntry& a, const CacheEntry& b) {
  return a.path == b.path && a.size == b.size && a.mtime == b.mtime && a.title == b.title && a.artist == b.artist &&
         a.album == b.album && a.track_no == b.track_no && a.disc_no == b.disc_no && a.duration_ms == b.duration_ms &&
         a.has_cover == b.has_cover;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool cfg = data[0] & 1;
  data++;
  size--;
  if (cfg) {
    const std::string path = fuzz_folder() + "/Library.cfg";
    fuzz_write(path, data, size);
    load_roots(path.c_str(), nullptr);
    FUZZ_CHECK(MusicLib_RootCount() <= kLibMaxListEntries && MusicLib_ExcludeCount() <= kLibMaxListEntries);
    for (int i = 0; i < MusicLib_RootCount(); i++) {
      const std::string r = MusicLib_RootAt(i);
      FUZZ_CHECK(!r.empty() && r[0] == '/' && r.find('\0') == std::string::npos);
    }
    for (int i = 0; i < MusicLib_ExcludeCount(); i++) FUZZ_CHECK(MusicLib_ExcludeAt(i).find('\0') == std::string::npos);
    return 0;
  }
  const std::string in = fuzz_folder() + "/index.bin", out = fuzz_folder() + "/again.bin";
  fuzz_write(in, data, size);
  CacheTable a;
  const int n = cache_read_file(in, &a);
  FUZZ_CHECK(n >= -2);
  if (n < 0) return 0;
  FUZZ_CHECK((size_t)n >= a.v.size());
  for (const CacheEntry& e : a.v) FUZZ_CHECK(!e.path.empty() && e.path.size() <= kLibPathMax);
  FUZZ_CHECK(cache_write_file(out, a) == 1);
  CacheTable b;
  FUZZ_CHECK(cache_read_file(out, &b) == (int)a.v.size());
  FUZZ_CHECK(b.v.size() == a.v.size());
  for (size_t i = 0; i < a.v.size(); i++) FUZZ_CHECK(same(a.v[i], b.v[i]));
  return 0;
}
