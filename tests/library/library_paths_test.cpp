// Path rules shared by the library and the web console, and folder covers.
#include <gtest/gtest.h>

#include "library/music_library_internal.h"
#include "tests/library/lib_fixture.h"

using namespace libfx;

// Checks path containment, canonical paths and the choice of a folder's cover, with tables that
// pair each input with its expected result. Containment runs through FsPath_Under and
// MusicLib_PathUnder, which must agree on every row. The other two tests build real folders, links
// and files below a Scratch directory, because their answers depend on what is on disk.
TEST(LibraryPaths, FolderPrefixRule) {
  struct Case {
    const char* cand;
    const char* parent;
    bool under;
  };
  const Case cases[] = {
      {"/music/a.flac", "/music", true},
      {"/music", "/music", true},
      {"/music/sub/b.flac", "/music", true},
      {"/musical/c.flac", "/music", false},
      {"/Music/a.flac", "/music", false},  // paths compare exactly
      {"/music/a.flac", "/music/", true},  // a trailing '/' is its own boundary
      {"/music", "/music/", true},
      {"/musical", "/music/", false},
      {"/anything/at/all", "/", true},
      {"/", "/", true},
      {"/music/a.flac", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FsPath_Under(c.cand, c.parent), c.under) << c.cand << " under " << c.parent;
    EXPECT_EQ(MusicLib_PathUnder(c.cand, c.parent), c.under ? 1 : 0) << c.cand << " under " << c.parent;
  }
  // A null candidate gives 0 even under "/", the parent that covers "/anything/at/all" above.
  EXPECT_EQ(MusicLib_PathUnder(nullptr, "/"), 0);
}

TEST(LibraryPaths, CanonicalFormIsAbsoluteNormalisedAndResolvesFolders) {
  Scratch s;
  fs::create_directories(s.at("real/sub"));
  fs::create_directory_symlink(s.at("real"), s.at("link"));
  write_text(s.at("real/sub/f.flac"), "x");
  fs::create_symlink(s.at("real/sub/f.flac"), s.at("real/sub/alias.flac"));
  struct Case {
    std::string in;
    bool leaf;
    std::string out;
  };
  const std::vector<Case> cases = {
      {s.at("real//sub/./f.flac"), false, s.at("real/sub/f.flac")},
      {s.at("real/sub/../sub/f.flac"), false, s.at("real/sub/f.flac")},
      {s.at("link/sub/f.flac"), false, s.at("real/sub/f.flac")},
      // The last name stays as written unless asked to resolve it.
      {s.at("real/sub/alias.flac"), false, s.at("real/sub/alias.flac")},
      {s.at("real/sub/alias.flac"), true, s.at("real/sub/f.flac")},
      {s.at("link"), true, s.at("real")},
      {s.at("link"), false, s.at("link")},
      {s.at("gone/x.flac"), false, s.at("gone/x.flac")},  // need not exist
      {"/../..//", false, "/"},
  };
  for (const Case& c : cases) {
    std::string out;
    // A failed conversion ends the test here, since out would hold nothing worth comparing.
    ASSERT_TRUE(canon8(c.in.c_str(), c.leaf, &out)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out;
  EXPECT_FALSE(canon8(nullptr, false, &out));
  EXPECT_FALSE(canon8("", false, &out));
  // The path is 601 bytes with its slash. Not existing is no reason to refuse it, as the
  // gone/x.flac row shows, so this refusal comes from the length.
  EXPECT_FALSE(canon8(("/" + std::string(600, 'a')).c_str(), false, &out));
}

TEST(LibraryPaths, FolderCoverOrder) {
  Scratch s;
  struct Case {
    std::vector<std::string> files;  // in the folder "Blue"
    std::string want;                // "" = none
  };
  const std::vector<Case> cases = {
      {{"folder.png", "cover.jpg"}, "cover.jpg"},
      {{"Folder.jpg", "front.bmp"}, "front.bmp"},  // lower-case names come first
      {{"Blue.webp"}, "Blue.webp"},
      {{"AlbumArtSmall.jpeg", "Blue.png"}, "AlbumArtSmall.jpeg"},
      {{"scan01.jpg"}, ""},
      {{}, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The counter gives each row its own parent (c0/Blue, c1/Blue), so files of one row cannot
    // affect the next while the folder keeps the name that Blue.webp has to match.
    std::string dir = s.at("c" + std::to_string(i++) + "/Blue");
    fs::create_directories(dir);
    for (const std::string& f : c.files) write_text(dir + "/" + f, "x");
    // The old content shows that a call finding no cover clears the buffer: the scan01.jpg row
    // must end with "", not "junk".
    char out[512] = "junk";
    int r = MusicLib_FolderCover(dir.c_str(), out, sizeof out);
    EXPECT_EQ(r, c.want.empty() ? 0 : 1) << dir;
    EXPECT_EQ(std::string(out), c.want.empty() ? "" : dir + "/" + c.want);
  }
  // A folder named like a cover file is not a cover.
  fs::create_directories(s.at("d/cover.jpg"));
  char out[512];
  EXPECT_EQ(MusicLib_FolderCover(s.at("d").c_str(), out, sizeof out), 0);
  // A result that does not fit leaves the output empty.
  write_text(s.at("e/cover.jpg"), "x");
  // Even "/cover.jpg" alone needs 10 characters, so no path to this cover can fit in 8 bytes.
  char small[8];
  EXPECT_EQ(MusicLib_FolderCover(s.at("e").c_str(), small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}
