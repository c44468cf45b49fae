// Readers on other threads while scans swap the index and the main thread
// changes the lists (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/library/lib_fixture.h"

using namespace libfx;

// Two reader threads call the library's query functions in a loop while the main thread adds and
// removes roots and excludes and asks for rescans. The readers mostly discard what they get,
// because the index may change between two calls. The exact track count is checked at the end,
// once scanning has finished and both readers have joined.
TEST(LibraryThread, QueriesRunAlongsideScansAndListChanges) {
  Scratch s;
  for (int a = 0; a < 4; a++)
    for (int t = 0; t < 5; t++)
      ASSERT_TRUE(write_audio(s.at("R" + std::to_string(a) + "/" + std::to_string(t) + ".wav"),
                              {{"title", "T" + std::to_string(t)}, {"album", "A" + std::to_string(a)}}));
  Library lib(s, {s.at("R0"), s.at("R1")});
  ASSERT_TRUE(lib.ok);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  auto reader = [&] {
    MusicTrack t;
    MusicAlbum a;
    int32_t ids[64];
    std::vector<int32_t> al, tr;
    while (!stop) {
      int n = MusicLib_TrackCount();
      // Goes two ids past the count, and a scan may also shrink the index after the count was
      // taken, so out-of-range ids must be tolerated.
      for (int i = 0; i < n + 2; i++) MusicLib_GetTrack(i, &t);
      for (int i = 0; i < MusicLib_AlbumCount(); i++) {
        if (MusicLib_GetAlbum(i, &a)) {
          EXPECT_GE(a.track_count, 0);
        }
        MusicLib_GetAlbumTracks(i, ids, 64);
      }
      MusicLib_FindTrack(s.at("R1/3.wav").c_str());
      MusicLib_ListTracksUnder(s.at("R2").c_str(), ids, 64);
      MusicLib_Search("T", 10, &al, &tr);
      for (int i = 0; i < MusicLib_RootCount() + 1; i++) {
        std::string r = MusicLib_RootAt(i), g;
        MusicLib_RootAtGen(i, MusicLib_GetGeneration(), &g);
      }
      int32_t total, done, reused;
      MusicLib_GetProgress(&total, &done, &reused);
      MusicLib_IsScanning();
      reads++;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int round = 0; round < 6; round++) {
    std::string d = s.at("R" + std::to_string(2 + round % 2));
    EXPECT_EQ(MusicLib_AddRoot(d.c_str()), 1) << MusicLib_LastError();
    EXPECT_EQ(MusicLib_AddExclude(s.at("R0/1.wav").c_str()), 1);
    EXPECT_EQ(MusicLib_Rescan(), 1);
    EXPECT_EQ(MusicLib_RemoveExclude(s.at("R0/1.wav").c_str()), 1);
    EXPECT_EQ(MusicLib_RemoveRoot(d.c_str()), 1);
  }
  ASSERT_TRUE(wait_scan());
  stop = true;
  r1.join();
  r2.join();
  EXPECT_GT(reads.load(), 0);
  // Each round takes back the root and exclude it added, leaving R0 and R1 with 5 files each.
  EXPECT_EQ(MusicLib_TrackCount(), 10);
}
