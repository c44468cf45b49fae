// index.bin: round trip, truncated and hostile files, kill during a save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "library/music_library_internal.h"
#include "tests/library/lib_fixture.h"

using namespace libfx;

namespace {

// Record i depends only on i and the tag, not on n, so a smaller table is an exact prefix of a
// larger one. The truncation test relies on this.
CacheTable sample_table(int n, const std::string& tag = "") {
  CacheTable t;
  for (int i = 0; i < n; i++) {
    CacheEntry* e = t.put("/music/Ünï/" + std::to_string(i) + tag + ".flac");
    // From i = 5 the size, 5000000035, no longer fits in 32 bits, so a narrowed field would show
    // up in the round trip.
    e->size = 1000000007LL * i;
    e->mtime = filetime_from_unix(1700000000 + i, 123456789);
    // Every seventh title is long: for i = 0, 11 characters and 240 x make 251 bytes, below the
    // length of 256 that the hostile records show to be refused.
    e->title = "Title \"" + std::to_string(i) + "\"\n\t" + std::string(i % 7 == 0 ? 240 : 3, 'x');
    e->artist = i % 3 ? "夜の音楽" : "";
    e->album = "Album " + tag;
    e->track_no = -i;
    e->disc_no = i * 3;
    // Thirty days are 2592000000 ms, more than a signed 32-bit value can hold.
    e->duration_ms = 86400000LL * 30 + i;
    e->has_cover = i & 1;
  }
  return t;
}

// These are EXPECT checks, so one run reports all differing fields. A field added to CacheEntry
// needs a line here, or its loss goes unnoticed.
void expect_same(const CacheEntry& a, const CacheEntry& b) {
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.artist, b.artist);
  EXPECT_EQ(a.album, b.album);
  EXPECT_EQ(a.track_no, b.track_no);
  EXPECT_EQ(a.disc_no, b.disc_no);
  EXPECT_EQ(a.duration_ms, b.duration_ms);
  EXPECT_EQ(a.has_cover, b.has_cover);
}

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::string t = read_text(path);
  return std::vector<uint8_t>(t.begin(), t.end());
}

void put_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  // Built from a range, the string keeps NUL bytes that a C string would end at.
  write_text(path, std::string(b.begin(), b.end()));
}

}  // namespace

TEST(LibraryCache, RoundTripKeepsEveryFieldAndTheOrder) {
  Scratch s;
  CacheTable t = sample_table(50);
  ASSERT_EQ(cache_write_file(s.at("index.bin"), t), 1);
  std::vector<uint8_t> b = bytes_of(s.at("index.bin"));
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "ZORLIB01");
  // The first record: u16 length then the path bytes, little-endian.
  size_t plen = t.v[0].path.size();
  // Lengths count bytes, not characters: "/music/Ünï/0.flac" has 17 characters but 19 bytes, so
  // the two length bytes are 19 and 0.
  EXPECT_EQ(b[8], plen & 0xFF);
  EXPECT_EQ(b[9], plen >> 8);
  CacheTable back;
  ASSERT_EQ(cache_read_file(s.at("index.bin"), &back), 50);
  ASSERT_EQ(back.v.size(), 50u);
  for (size_t i = 0; i < 50; i++) expect_same(back.v[i], t.v[i]);
  // Reading also has to fill the lookup by path, and find must return the entry inside v, not a
  // copy.
  EXPECT_EQ(back.find(t.v[7].path), &back.v[7]);
  // The FNV-1a cover name hash of a known text.
  EXPECT_EQ(cover_name_hash(""), 0x811C9DC5u);
  // One FNV-1a round: the start value xor 0x61, times 0x01000193, cut to 32 bits.
  EXPECT_EQ(cover_name_hash("a"), 0xE40C292Cu);
}

TEST(LibraryCache, TruncatedFilesKeepTheCompleteRecords) {
  Scratch s;
  CacheTable t = sample_table(6);
  ASSERT_EQ(cache_write_file(s.at("full.bin"), t), 1);
  std::vector<uint8_t> b = bytes_of(s.at("full.bin"));
  // Record ends, found by writing growing tables.
  std::vector<size_t> ends = {8};
  for (int n = 1; n <= 6; n++) {
    ASSERT_EQ(cache_write_file(s.at("n.bin"), sample_table(n)), 1);
    // ends[k] is the file size with k records, so ends[0] is the bare 8-byte magic.
    ends.push_back(bytes_of(s.at("n.bin")).size());
  }
  // Both ends are included: 0 gives an empty file and b.size() the uncut one.
  for (size_t cut = 0; cut <= b.size(); cut++) {
    put_bytes(s.at("cut.bin"), std::vector<uint8_t>(b.begin(), b.begin() + (long)cut));
    CacheTable back;
    int n = cache_read_file(s.at("cut.bin"), &back);
    // Without a full magic the file is refused with -2; at exactly 8 bytes it is a valid cache of
    // 0 records.
    if (cut < 8) {
      EXPECT_EQ(n, -2) << cut;
      continue;
    }
    // Counts the records that end at or before the cut. A cut at ends[1] leaves one complete
    // record, one byte less leaves none.
    int complete = 0;
    while (complete < 6 && ends[(size_t)complete + 1] <= cut) complete++;
    // This must be an ASSERT, because the loop below uses n to index both tables.
    ASSERT_EQ(n, complete) << cut;
    for (int i = 0; i < n; i++) expect_same(back.v[(size_t)i], t.v[(size_t)i]);
  }
}

TEST(LibraryCache, HostileRecordsEndTheLoadingSafely) {
  Scratch s;
  // Writes a raw record without cache_write_file. The stated lengths are separate from the bytes
  // that follow, so a case can claim 65535 bytes of path and supply two.
  auto rec = [](std::vector<uint8_t>& v, uint32_t plen, const std::string& path, uint32_t tlen) {
    v.push_back(plen & 0xFF);
    v.push_back(plen >> 8);
    v.insert(v.end(), path.begin(), path.end());
    v.insert(v.end(), 16, 0);  // size, mtime
    v.push_back(tlen & 0xFF);
    v.push_back(tlen >> 8);
    // The cap of 300 still supplies all 256 bytes of the overlong title, so that case fails on its
    // length and not on missing data.
    v.insert(v.end(), std::min<uint32_t>(tlen, 300), 'T');
    v.insert(v.end(), 4, 0);   // artist, album lengths 0
    v.insert(v.end(), 16, 0);  // track, disc, duration
    v.insert(v.end(), {9, 0, 0, 0});  // has_cover: not 0 or 1
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> body;
    // The expected return value, which counts records read rather than entries kept: the repeated
    // path gives 2 here but leaves one entry.
    int loaded;
  };
  // A bad record ends the reading but keeps those before it, so "/b" after the zero length is not
  // loaded and that case expects 1.
  const std::vector<Case> cases = {
      {"a good record, a hostile cover flag", [&](auto& v) { rec(v, 2, "/a", 1); }, 1},
      {"path length 0 ends it", [&](auto& v) { rec(v, 2, "/a", 1); rec(v, 0, "", 1); rec(v, 2, "/b", 1); }, 1},
      {"path length 512", [&](auto& v) { rec(v, 512, std::string(512, 'p'), 1); }, 0},
      {"path length 65535", [&](auto& v) { rec(v, 65535, "/x", 1); }, 0},
      {"title length 256", [&](auto& v) { rec(v, 2, "/a", 256); }, 0},
      {"a NUL inside the path", [&](auto& v) { rec(v, 3, std::string("/a\0", 3), 1); }, 0},
      {"same path twice: the later wins", [&](auto& v) { rec(v, 2, "/a", 1); rec(v, 2, "/a", 5); }, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> v = {'Z', 'O', 'R', 'L', 'I', 'B', '0', '1'};
    c.body(v);
    put_bytes(s.at("h.bin"), v);
    CacheTable back;
    EXPECT_EQ(cache_read_file(s.at("h.bin"), &back), c.loaded) << c.what;
    // The records carry 9 as cover flag; loading must have reduced it to 0 or 1.
    for (const CacheEntry& e : back.v) EXPECT_TRUE(e.has_cover == 0 || e.has_cover == 1);
  }
  CacheTable twice;
  std::vector<uint8_t> v = {'Z', 'O', 'R', 'L', 'I', 'B', '0', '1'};
  rec(v, 2, "/a", 1);
  rec(v, 2, "/a", 5);
  put_bytes(s.at("h.bin"), v);
  cache_read_file(s.at("h.bin"), &twice);
  ASSERT_EQ(twice.v.size(), 1u);
  // Five T come from the second record's title length, which shows that it replaced the first.
  EXPECT_EQ(twice.v[0].title, "TTTTT");
  // Another magic, and random bytes behind the right one.
  put_bytes(s.at("h.bin"), {'Z', 'O', 'R', 'L', 'I', 'B', '0', '2', 1, 0, '/'});
  CacheTable none;
  EXPECT_EQ(cache_read_file(s.at("h.bin"), &none), -2);
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(42);
  for (int i = 0; i < 300; i++) {
    std::vector<uint8_t> r = {'Z', 'O', 'R', 'L', 'I', 'B', '0', '1'};
    size_t n = rng() % 400;
    // About a quarter of the bytes are forced into 0 to 3. As high bytes of a length they keep it
    // small often enough for the reader to get past the first field.
    for (size_t k = 0; k < n; k++) r.push_back((uint8_t)(rng() % 4 == 0 ? rng() % 4 : rng()));
    put_bytes(s.at("r.bin"), r);
    CacheTable t;
    // With the right magic, any content behind it counts as zero or more records and not as a
    // foreign file.
    EXPECT_GE(cache_read_file(s.at("r.bin"), &t), 0);
  }
}

TEST(LibraryCache, StartLoadsTheCacheAndAForeignFileIsRebuilt) {
  Scratch s;
  Log log(s.path);
  EXPECT_TRUE(write_audio(s.at("Music/a.flac"), {{"title", "Real"}}));
  fs::create_directories(s.at("library_cache"));
  // Eight bytes, as long as the real magic, so the file is refused for its content and not for
  // being short.
  write_text(s.at("library_cache/index.bin"), "NOTOURS!");
  {
    // The inner block ends with the stop, which must finish its save before the test reads and
    // edits index.bin.
    Library lib(s, {s.at("Music")});
    ASSERT_TRUE(lib.ok);
    int32_t total, done, reused;
    MusicLib_GetProgress(&total, &done, &reused);
    EXPECT_EQ(reused, 0);
  }
  EXPECT_EQ(log.count("[Lib] cache is from another version - rebuilding"), 1);
  // The stop saved a complete cache; the next start reuses it. A cache entry
  // with the file's size and time is trusted over the file itself.
  CacheTable t;
  ASSERT_EQ(cache_read_file(s.at("library_cache/index.bin"), &t), 1);
  // Only the title changes. Size and time still match the audio file, so a scan that read the file
  // again would bring back "Real".
  t.v[0].title = "From the cache";
  ASSERT_EQ(cache_write_file(s.at("library_cache/index.bin"), t), 1);
  Library lib(s, {s.at("Music")});
  ASSERT_TRUE(lib.ok);
  EXPECT_EQ(log.count("[Lib] cache loaded: 1 entries"), 1);
  MusicTrack tr;
  ASSERT_EQ(MusicLib_GetTrack(0, &tr), 1);
  EXPECT_STREQ(tr.title, "From the cache");
}

TEST(LibraryCache, KillDuringASaveLeavesAWholeFile) {
  Scratch s;
  std::string path = s.at("index.bin");
  // The tables differ in record count and file size, so either value tells which save is on disk.
  CacheTable a = sample_table(300, "a"), b = sample_table(900, "b");
  // A whole file is in place before the first fork, so a kill before the child's first save still
  // finds valid content.
  ASSERT_EQ(cache_write_file(path, a), 1);
  size_t size_a = bytes_of(path).size();
  ASSERT_EQ(cache_write_file(s.at("b.bin"), b), 1);
  size_t size_b = bytes_of(s.at("b.bin")).size();
  for (int round = 0; round < 6; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no exit, so the child cannot run on into the parent's checks; only the kill
      // ends it.
      for (int i = 0;; i++) cache_write_file(path, (i & 1) ? a : b);
    }
    // The delay grows from 3 ms to 48 ms over the six rounds, to hit different moments of a save.
    usleep(3000 + 9000 * (useconds_t)round);
    kill(pid, SIGKILL);
    // Waiting makes sure that the writer is gone before the file is examined, and reaps the child.
    waitpid(pid, nullptr, 0);
    size_t now = bytes_of(path).size();
    EXPECT_TRUE(now == size_a || now == size_b) << "round " << round << ": " << now;
    CacheTable back;
    int n = cache_read_file(path, &back);
    EXPECT_TRUE(n == 300 || n == 900) << n;
  }
}
