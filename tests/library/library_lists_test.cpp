// Roots, removals and Library.cfg: reading, rewriting, refusals, and saves
// that leave the old file whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "library/music_library_internal.h"
#include "platform/file_replace.h"
#include "tests/library/lib_fixture.h"

using namespace libfx;

TEST(LibraryLists, ReadingLibraryCfg) {
  Scratch s;
  Log log(s.path);
  EXPECT_TRUE(write_audio(s.at("Music/a.flac"), {}));
  fs::create_directories(s.at("Other"));
  std::string text = "  ROOT=  " + s.at("Music") + " \r\n" +       // blanks, key case, CR LF
                     "# root=" + s.at("Other") + "\n" +             // a comment
                     "root=relative/path\n" +                       // refused: not absolute
                     "root=" + s.at("missing") + "\n" +              // refused: does not exist
                     "root=" + s.at("Music") + "/\n" +               // the same root again
                     "\troot=" + s.at("Other") + "\n" +
                     "exclude=" + s.at("Music/x") + "\n" +
                     "EXCLUDE=" + s.at("Music/./x") + "\n" +        // the same removal
                     "exclude=\n" +                                 // empty: ignored
                     "something else=1\n";
  write_text(s.at("Library.cfg"), text);
  ASSERT_EQ(MusicLib_Start(s.at("Library.cfg").c_str(), s.at("cache").c_str(), nullptr), 1);
  ASSERT_TRUE(wait_scan());
  EXPECT_EQ(MusicLib_RootCount(), 2);
  EXPECT_EQ(MusicLib_RootAt(0), s.at("Music"));
  EXPECT_EQ(MusicLib_RootAt(1), s.at("Other"));
  EXPECT_EQ(MusicLib_RootAt(2), "");
  EXPECT_EQ(MusicLib_ExcludeCount(), 1);
  EXPECT_EQ(MusicLib_ExcludeAt(0), s.at("Music/x"));
  std::string l = log.text();
  EXPECT_NE(l.find("[Lib] root must be absolute, ignored: relative/path"), std::string::npos);
  EXPECT_NE(l.find("[Lib] root does not exist, ignored: " + s.at("missing")), std::string::npos);
  EXPECT_NE(l.find("[Lib] root listed twice, indexed once:"), std::string::npos);
  EXPECT_NE(l.find("[Lib] 2 root(s), 1 exclude(s) loaded"), std::string::npos);
  EXPECT_EQ(MusicLib_TrackCount(), 1);

  // A change rewrites the file: other lines in place, then the entries.
  ASSERT_EQ(MusicLib_RemoveRoot(s.at("Other").c_str()), 1);
  EXPECT_EQ(read_text(s.at("Library.cfg")), "# root=" + s.at("Other") + "\n" + "something else=1\n" +
                                                 "root=" + s.at("Music") + "\n" + "exclude=" + s.at("Music/x") +
                                                 "\n");
  MusicLib_Stop();
}

TEST(LibraryLists, MissingFileGetsTheTemplate) {
  Scratch s;
  Log log(s.path);
  fs::create_directories(s.at("Music"));
  ASSERT_EQ(MusicLib_Start(s.at("Library.cfg").c_str(), s.at("cache").c_str(), s.at("Music").c_str()), 1);
  ASSERT_TRUE(wait_scan());
  std::string cfg = read_text(s.at("Library.cfg"));
  EXPECT_EQ(cfg.rfind("# Sonaveil -- local music library (Phase 1)\n#\n", 0), 0u);
  EXPECT_NE(cfg.find("\nroot=" + s.at("Music") + "\n# root=/media/albums\n"), std::string::npos);
  EXPECT_EQ(cfg.find('\r'), std::string::npos);
  EXPECT_EQ(MusicLib_RootCount(), 1);
  EXPECT_NE(log.text().find("[Lib] wrote Library.cfg (editable) - it currently indexes " + s.at("Music")),
            std::string::npos);
  MusicLib_Stop();
}

TEST(LibraryLists, RefusalsLeaveTheirText) {
  Scratch s;
  EXPECT_EQ(MusicLib_AddRoot("/tmp"), 0);
  EXPECT_STREQ(MusicLib_LastError(), "library not started");
  EXPECT_TRUE(write_audio(s.at("Music/a.flac"), {}));
  EXPECT_TRUE(write_audio(s.at("Removed/b.flac"), {}));
  write_text(s.at("Pictures/p.jpg"), "x");
  Library lib(s, {s.at("Music")}, "exclude=" + s.at("Removed") + "\n");
  ASSERT_TRUE(lib.ok);
  struct Case {
    const char* what;
    std::function<int()> op;
    const char* error;
  };
  std::string music = s.at("Music"), pics = s.at("Pictures"), removed = s.at("Removed");
  const std::vector<Case> cases = {
      {"no folder", [] { return MusicLib_AddRoot(""); }, "no folder given"},
      {"null folder", [] { return MusicLib_AddRoot(nullptr); }, "no folder given"},
      {"too long", [] { return MusicLib_AddRoot(("/" + std::string(700, 'x')).c_str()); }, "bad path"},
      {"missing", [&] { return MusicLib_AddRoot(s.at("nowhere").c_str()); }, "folder does not exist"},
      {"twice", [&] { return MusicLib_AddRoot(music.c_str()); }, "already in the library"},
      {"no music", [&] { return MusicLib_AddRoot(pics.c_str()); }, "no music in that folder"},
      {"removed", [&] { return MusicLib_AddRoot(removed.c_str()); }, "that folder is in the removal list"},
      {"not a root", [&] { return MusicLib_RemoveRoot(pics.c_str()); }, "not a library folder"},
      {"no path", [] { return MusicLib_AddExclude(""); }, "no path given"},
      {"removed twice", [&] { return MusicLib_AddExclude(removed.c_str()); }, "already removed"},
      {"not removed", [&] { return MusicLib_RemoveExclude(pics.c_str()); }, "not in the removal list"},
      {"bad removal", [] { return MusicLib_RemoveExclude(nullptr); }, "bad path"},
  };
  int gen = MusicLib_GetGeneration();
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(), 0) << c.what;
    EXPECT_STREQ(MusicLib_LastError(), c.error) << c.what;
  }
  EXPECT_EQ(MusicLib_GetGeneration(), gen);  // no refusal changed a list
  EXPECT_EQ(MusicLib_RootCount(), 1);
}

TEST(LibraryLists, RootIdsCarryTheGeneration) {
  Scratch s;
  for (const char* d : {"A", "B", "C"}) EXPECT_TRUE(write_audio(s.at(std::string(d) + "/x.flac"), {}));
  Library lib(s, {s.at("A"), s.at("B"), s.at("C")});
  ASSERT_TRUE(lib.ok);
  int gen = MusicLib_GetGeneration();
  std::string out;
  ASSERT_EQ(MusicLib_RootAtGen(1, gen, &out), 1);
  EXPECT_EQ(out, s.at("B"));
  EXPECT_EQ(MusicLib_RootAtGen(3, gen, &out), 0);
  ASSERT_EQ(MusicLib_RemoveRoot(s.at("A").c_str()), 1);
  // Index 1 now names C: an id from the older listing is refused.
  EXPECT_EQ(MusicLib_RootAt(0), s.at("B"));
  EXPECT_EQ(MusicLib_RootAtGen(1, gen, &out), 0);
  EXPECT_EQ(out, "");
  ASSERT_TRUE(wait_scan());
  ASSERT_EQ(MusicLib_RootAtGen(1, MusicLib_GetGeneration(), &out), 1);
  EXPECT_EQ(out, s.at("C"));
}

TEST(LibraryLists, FailedRewriteKeepsTheOldFile) {
  Scratch s;
  EXPECT_TRUE(write_audio(s.at("A/x.flac"), {}));
  EXPECT_TRUE(write_audio(s.at("B/x.flac"), {}));
  Library lib(s, {s.at("A")});
  ASSERT_TRUE(lib.ok);
  std::string before = read_text(lib.cfg);
  // The temporary file cannot be made.
  fs::create_directories(lib.cfg + ".tmp/blocker");
  EXPECT_EQ(MusicLib_AddRoot(s.at("B").c_str()), 0);
  EXPECT_STREQ(MusicLib_LastError(), "cannot write Library.cfg");
  EXPECT_EQ(read_text(lib.cfg), before);
  fs::remove_all(lib.cfg + ".tmp");
  // The file cannot be replaced (a folder stands in its way).
  fs::remove(lib.cfg);
  fs::create_directories(lib.cfg + "/blocker");
  EXPECT_EQ(MusicLib_RemoveRoot(s.at("B").c_str()), 0);
  EXPECT_STREQ(MusicLib_LastError(), "cannot replace Library.cfg");
  EXPECT_FALSE(fs::exists(lib.cfg + ".tmp"));
  ASSERT_TRUE(wait_scan());
}

// A full disk and a blocked temporary file, for Library.cfg and index.bin:
// the old file stays and the log says which step failed and why.
TEST(LibraryLists, FailedSavesSayWhy) {
  struct Block {
    const char* what;
    const char* reason;  // in the log line
  };
  const Block blocks[] = {{"full", "No space left on device"}, {"dir", "Is a directory"}};
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.what);
    Scratch s;
    Log log(s.path);
    EXPECT_TRUE(write_audio(s.at("A/x.flac"), {}));
    EXPECT_TRUE(write_audio(s.at("B/x.flac"), {}));
    auto block = [&](const std::string& file) {
      if (std::string(b.what) == "full")
        ASSERT_EQ(symlink("/dev/full", (file + ".tmp").c_str()), 0);
      else
        fs::create_directories(file + ".tmp/blocker");
    };
    {
      Library lib(s, {s.at("A")});
      ASSERT_TRUE(lib.ok);
      const std::string cfg_before = read_text(lib.cfg);
      block(lib.cfg);
      EXPECT_EQ(MusicLib_AddRoot(s.at("B").c_str()), 0);
      EXPECT_STREQ(MusicLib_LastError(), "cannot write Library.cfg");
      EXPECT_EQ(read_text(lib.cfg), cfg_before);
      EXPECT_EQ(log.count(std::string("[Lib] cannot write Library.cfg (the old file stays): cannot ")), 1);
      EXPECT_NE(log.text().find(lib.cfg + ".tmp: " + b.reason), std::string::npos) << log.text();
      ASSERT_TRUE(wait_scan());
    }
    // The cache was saved by the scan above; the next one has a new file
    // to keep, and cannot write.
    const std::string index = s.at("library_cache/index.bin");
    const std::string index_before = read_text(index);
    ASSERT_FALSE(index_before.empty());
    EXPECT_TRUE(write_audio(s.at("A/y.flac"), {}));
    block(index);
    {
      Library lib(s, {s.at("A")});
      ASSERT_TRUE(lib.ok);
      EXPECT_EQ(read_text(index), index_before);
      EXPECT_EQ(log.count("[Lib] cannot write the library cache (the old file stays): cannot "), 1);
      EXPECT_NE(log.text().find(index + ".tmp: " + b.reason), std::string::npos) << log.text();
    }
  }
}

// A child process saves one of two contents over and over; it is killed at
// a moment the test does not choose. The file must be one whole content.
TEST(LibraryLists, KillDuringASaveLeavesAWholeFile) {
  Scratch s;
  std::string path = s.at("Library.cfg");
  std::string a(20000, 'a'), b(60000, 'b');
  write_text(path, a);
  for (int round = 0; round < 6; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; i++)
        File_ReplaceWith(path, [&](FILE* f) {
          const std::string& t = (i & 1) ? a : b;
          for (size_t k = 0; k < t.size(); k += 1000) std::fwrite(t.data() + k, 1, 1000, f);
          return true;
        });
    }
    usleep(2000 + 7000 * (useconds_t)round);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    std::string now = read_text(path);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

// The search answered from the index's folded texts finds what reading each
// field does: a generated library of mixed-case, non-ASCII and empty
// fields, and needles that would match across two fields if the texts ran
// together.
TEST(LibraryLists, SearchAgreesWithReadingEachField) {
  std::mt19937 rng(7);
  const char* bits[] = {"Blue", "bLUE", "in", " ", "Ö", "ö", "Kind of", "", "a", "Z", "\xC3", "green"};
  auto text = [&] {
    std::string t;
    for (int k = (int)(rng() % 4); k > 0; k--) t += bits[rng() % 12];
    return t;
  };
  LibIndex ix;
  for (int i = 0; i < 3000; i++) {
    TrackRec t;
    t.path = "/m/" + std::to_string(i) + ".flac";
    t.title = text();
    t.artist = text();
    t.album = text();
    ix.tracks.push_back(t);
  }
  for (int a = 0; a < 700; a++) {
    AlbumRec r;
    r.name = text();
    r.artist = text();
    ix.albums.push_back(r);
    ix.starts.push_back(0);
  }
  ix.starts.push_back(0);
  const LibIndex copy = [&] {
    LibIndex c;
    c.tracks = ix.tracks;
    c.albums = ix.albums;
    return c;
  }();
  lib_install_index(std::move(ix));
  const char* needles[] = {"blue", "BLUE", "e", "ö", "Ö", "ngr", "eb", "in k", "\xC3", "zz", "a", "green"};
  for (const char* n : needles) {
    for (int limit : {1, 60, 400, 5000}) {
      std::vector<int32_t> want_a, want_t, got_a, got_t;
      for (size_t a = 0; a < copy.albums.size() && (int)want_a.size() < limit; a++)
        if (fold_contains(copy.albums[a].name, n) || fold_contains(copy.albums[a].artist, n))
          want_a.push_back((int32_t)a);
      for (size_t t = 0; t < copy.tracks.size() && (int)want_t.size() < limit; t++) {
        const TrackRec& r = copy.tracks[t];
        if (fold_contains(r.title, n) || fold_contains(r.artist, n) || fold_contains(r.album, n))
          want_t.push_back((int32_t)t);
      }
      MusicLib_Search(n, limit, &got_a, &got_t);
      EXPECT_EQ(got_a, want_a) << n << " " << limit;
      EXPECT_EQ(got_t, want_t) << n << " " << limit;
    }
  }
  lib_clear_index();
}

// The artist list of an index: case-folded names once, spelt by the first
// album, sorted, counted; the cap leaves further names out.
TEST(LibraryLists, ArtistListIsMadeWithTheIndex) {
  LibIndex ix;
  const std::pair<const char*, int> albums[] = {{"beta", 2}, {"Alpha", 1}, {"", 5}, {"ALPHA", 3}, {"gamma", 1}};
  for (const auto& a : albums) {
    AlbumRec r;
    r.name = "x";
    r.artist = a.first;
    r.track_count = a.second;
    ix.albums.push_back(r);
    ix.starts.push_back(0);
  }
  for (int i = 0; i < 5000; i++) {
    AlbumRec r;
    r.artist = "many " + std::to_string(10000 + i);
    r.track_count = 1;
    ix.albums.push_back(r);
    ix.starts.push_back(0);
  }
  ix.starts.push_back(0);
  lib_install_index(std::move(ix));
  std::vector<MusicArtist> page;
  ASSERT_EQ(MusicLib_GetArtists(0, 3, &page), 4096);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_STREQ(page[0].name, "Alpha");
  EXPECT_EQ(page[0].albums, 2);
  EXPECT_EQ(page[0].tracks, 4);
  EXPECT_STREQ(page[1].name, "beta");
  EXPECT_STREQ(page[2].name, "gamma");
  EXPECT_EQ(MusicLib_GetArtists(4095, 400, &page), 4096);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_STREQ(page[0].name, "many 14092");  // the 4093rd many: the cap took the rest
  EXPECT_EQ(MusicLib_GetArtists(5000, 10, &page), 4096);
  EXPECT_TRUE(page.empty());
  lib_clear_index();
}

// A scan that took every file from the cache leaves index.bin as it is (no
// rewrite, no sync); one that read a new file replaces it.
TEST(LibraryLists, UnchangedCacheIsNotWrittenAgain) {
  Scratch s;
  EXPECT_TRUE(write_audio(s.at("A/x.flac"), {}));
  const std::string index = s.at("library_cache/index.bin");
  auto inode = [&] {
    struct stat st;
    return stat(index.c_str(), &st) == 0 ? st.st_ino : (ino_t)0;
  };
  { Library lib(s, {s.at("A")}); }
  const ino_t first = inode();
  ASSERT_NE(first, (ino_t)0);
  {
    Library lib(s, {s.at("A")});
    ASSERT_TRUE(lib.ok);
    EXPECT_EQ(MusicLib_Rescan(), 1);
    ASSERT_TRUE(wait_scan());
  }
  EXPECT_EQ(inode(), first);
  EXPECT_TRUE(write_audio(s.at("A/y.flac"), {}));
  { Library lib(s, {s.at("A")}); }
  EXPECT_NE(inode(), first);
  CacheTable t;
  EXPECT_EQ(cache_read_file(index, &t), 2);
}
