// A library of 50,000 tracks through the web API: 50,000 small files made
// here with a tag cache that names their tags (so the scan reads the folder
// and the cache, not 50,000 decoders), then the lists, pages and searches
// a phone asks for, several phones at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "library/music_library_internal.h"
#include "tests/web/web_fixture.h"

using namespace webfx;
using libfx::Scratch;
namespace fs = std::filesystem;

namespace {

int json_int(const std::string& body, const std::string& key) {
  size_t p = body.find("\"" + key + "\":");
  return p == std::string::npos ? -1 : std::atoi(body.c_str() + p + key.size() + 3);
}

}  // namespace

TEST(WebLibraryScale, FiftyThousandTracksListedAndSearched) {
  constexpr int kArtists = 700, kAlbums = 5000, kPerAlbum = 10;
  Scratch s;
  const std::string music = s.at("Music");
  CacheTable cache;
  for (int a = 0; a < kAlbums; a++) {
    const std::string dir = music + "/" + std::to_string(a / 100) + "/album" + std::to_string(a);
    fs::create_directories(dir);
    for (int t = 0; t < kPerAlbum; t++) {
      const std::string path = dir + "/" + std::to_string(t + 1) + ".flac";
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputc('x', f);
      std::fclose(f);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      CacheEntry* e = cache.put(path);
      ASSERT_NE(e, nullptr);
      e->size = st.st_size;
      e->mtime = filetime_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      e->title = "Song " + std::to_string(a) + "-" + std::to_string(t);
      e->artist = "Artist " + std::to_string(a % kArtists);
      e->album = "Album " + std::to_string(a);
      e->track_no = t + 1;
      e->duration_ms = 180000;
    }
  }
  fs::create_directories(s.at("library_cache"));
  ASSERT_EQ(cache_write_file(s.at("library_cache/index.bin"), cache), 1);
  cache.clear();
  libfx::Library lib(s, {music});

  ASSERT_TRUE(lib.ok);
  ASSERT_EQ(MusicLib_TrackCount(), kAlbums * kPerAlbum);
  ASSERT_EQ(MusicLib_AlbumCount(), kAlbums);
  Console c;
  ASSERT_TRUE(c.ok);

  // Every album once, page after page.
  int seen = 0;
  for (int from = 0; from < kAlbums; from += 400) {
    Reply r = get(c.port, "/api/lib/albums?from=" + std::to_string(from) + "&count=400");
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(json_int(r.body, "total"), kAlbums);
    seen += count_of(r.body, "\"cover\":");
  }
  EXPECT_EQ(seen, kAlbums);
  // Artists: one entry per name, each with its albums and tracks.
  Reply r = get(c.port, "/api/lib/artists?from=690&count=400");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(json_int(r.body, "total"), kArtists);
  EXPECT_EQ(count_of(r.body, "\"albums\":"), 10);
  EXPECT_EQ(count_of(r.body, "\"albums\":7,") + count_of(r.body, "\"albums\":8,"), 10);  // 5000 over 700
  // Searches: a match deep in the library, a common word, and no match.
  r = get(c.port, "/api/lib/search?q=song+4999-9");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(count_of(r.body, "\"album_id\":"), 1);
  EXPECT_NE(r.body.find("\"title\":\"Song 4999-9\""), std::string::npos);
  r = get(c.port, "/api/lib/search?q=ALBUM+49&limit=400");
  EXPECT_EQ(count_of(r.body, "\"cover\":"), 111);  // albums "Album 49", "Album 490".."4999"
  EXPECT_EQ(count_of(r.body, "\"album_id\":"), 400);
  r = get(c.port, "/api/lib/search?q=nothing+like+it");
  EXPECT_NE(r.body.find("\"albums\":[],\"tracks\":[]"), std::string::npos);
  // The root folder: its row and its view agree.
  r = get(c.port, "/api/lib/folders");
  EXPECT_NE(r.body.find("\"tracks\":400}"), std::string::npos);
  r = get(c.port, "/api/lib/folder?id=0");
  EXPECT_EQ(count_of(r.body, "\"dur_ms\":"), 400);

  // Twelve phones at once, each with its own mix of questions.
  std::atomic<int> ok{0}, bad{0};
  std::vector<std::thread> phones;
  for (int k = 0; k < 12; k++) {
    phones.emplace_back([&, k] {
      const std::string targets[] = {"/api/lib/albums?from=" + std::to_string(k * 400), "/api/lib/artists",
                                     "/api/lib/search?q=zz" + std::to_string(k), "/api/lib/search?q=artist+" +
                                     std::to_string(k), "/api/lib/folders"};
      for (int i = 0; i < 10; i++) (get(c.port, targets[(i + k) % 5]).code == 200 ? ok : bad)++;
    });
  }
  for (std::thread& t : phones) t.join();
  EXPECT_EQ(ok.load(), 120);
  EXPECT_EQ(bad.load(), 0);
}
