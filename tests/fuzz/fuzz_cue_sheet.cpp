// The CUE sheet reader: any bytes, read from a file as the player reads a
// sheet, give at most kCueTrackMax tracks with titles of at most 255 bytes.
#include <string>
#include <vector>

#include "core/cue_sheet.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFile f(data, size);
  std::string text;
  if (f.fd < 0 || !cue_sheet_read_file(f.path, &text)) return 0;
  FUZZ_CHECK(text.size() <= (1u << 20));
  std::vector<CueTrack> tracks;
  const int n = cue_sheet_read_tracks(text, &tracks);
  FUZZ_CHECK(n == (int)tracks.size() && n <= kCueTrackMax);
  for (const CueTrack& t : tracks) FUZZ_CHECK(t.title.size() <= 255 && t.artist.size() <= 255 && t.start_ms >= 0);
  return 0;
}
