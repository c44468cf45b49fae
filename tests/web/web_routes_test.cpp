// Every route with its answers and error codes: status, commands, library
// lists, search, covers, logos, artwork, folder browsing; and every way a
// remote path could try to leave the allowed folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "library/music_library_internal.h"
#include "tests/web/web_fixture.h"
#include "web/web_console_internal.h"

using namespace webfx;
using libfx::Scratch;
using libfx::write_audio;
using libfx::write_text;
namespace fs = std::filesystem;

namespace {

// The art source of the tests: what a test puts in `g_test_art`.
struct TestArt {
  // Takes precedence over file: while this is not empty, test_art_get returns a copy of it and
  // leaves the file name alone. A test must clear it to reach the file case.
  std::vector<uint8_t> bytes;
  std::string file;
  std::string logos[4];
} g_test_art;

// Offers artwork in one of two forms. With bytes set it returns a malloc'd copy and its length,
// and keeps no pointer to it, so the buffer belongs to the caller. Otherwise it returns null and
// names a file; if that name is empty too, there is no artwork. The version is set on both paths.
unsigned char* test_art_get(int* len, std::string* file, unsigned long* ver) {
  *ver = 9;
  *len = 0;
  if (!g_test_art.bytes.empty()) {
    auto* b = static_cast<unsigned char*>(std::malloc(g_test_art.bytes.size()));
    std::memcpy(b, g_test_art.bytes.data(), g_test_art.bytes.size());
    *len = (int)g_test_art.bytes.size();
    return b;
  }
  *file = g_test_art.file;
  return nullptr;
}
// Must agree with the version test_art_get reports. PicturesLogosAndArtwork looks for this 9 in
// the status.
unsigned long test_art_version() { return 9; }
std::string test_logo(int n) { return g_test_art.logos[n]; }
const WebArtSource kTestArt = {test_art_get, test_art_version, test_logo};

}  // namespace

TEST(WebRoutes, StatusReply) {
  Console c;
  ASSERT_TRUE(c.ok);
  // Before the first Web_PublishStatus there is nothing to report, and the route says so with 503.
  EXPECT_EQ(get(c.port, "/api/state").code, 503);
  WebConsoleStatus st;
  // Deliberately not 0 or 1: the reply must reduce it to "playing":1. The 7 in config_greyed below
  // is likewise reported as 1.
  st.playing = 5;
  // The quotes and the tab must come back as JSON escapes, while the UTF-8 bytes of the artist
  // pass through unescaped.
  st.current_file = "/m/a \"quoted\"\tname.flac";
  st.current_title = "a \"quoted\"\tname.flac";
  st.current_artist = "Bj\xC3\xB6rk";
  st.current_album_id = -1;
  st.position_valid = 1;
  st.position_ms = 1234;
  st.duration_ms = 5678;
  std::snprintf(st.config_label[3], 64, "Rate:");
  st.config_greyed[2] = 7;
  Web_PublishStatus(&st);
  Reply r = get(c.port, "/api/state");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const std::string& b = r.body;
  EXPECT_EQ(b.rfind("{\"seq\":", 0), 0u);
  EXPECT_NE(b.find(",\"playing\":1,\"play_mode\":0,\"engine\":0,\"volume\":0,\"position_ms\":1234,\"duration_ms\":5678,"
                   "\"position_valid\":1,"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("\"current_file\":\"/m/a \\\"quoted\\\"\\tname.flac\""), std::string::npos);
  EXPECT_NE(b.find("\"current_title\":\"a \\\"quoted\\\"\\tname.flac\",\"current_artist\":\"Bj\xC3\xB6rk\","),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("\"port\":" + std::to_string(c.port) + ",\"mdns_host\":\"\",\"mdns_state\":0"), std::string::npos);
  // The request that reads the status is itself the one connection counted.
  EXPECT_NE(b.find("\"connections\":1,"), std::string::npos);
  // art_ver is 0 because no art source is installed here. That is why the artwork test removes its
  // source when it ends.
  EXPECT_NE(b.find("\"album_id\":-1,\"art_ver\":0,\"config_greyed\":[0,0,1,0,0,0,0,0,0,0,0,0,0]"), std::string::npos);
  EXPECT_NE(b.find("\"config_label\":[\"\",\"\",\"\",\"Rate:\","), std::string::npos);
  EXPECT_EQ(b.substr(b.size() - 2), "]}");
  // The search starts at config_value because the title and file name earlier in the reply contain
  // spaces of their own. From there to the end the JSON must have none.
  EXPECT_EQ(b.find(' ', b.find("\"config_value\"")), std::string::npos);
  // Skips the seven characters of {"seq": and lets atoi stop at the comma.
  auto seq_of = [](const std::string& body) { return std::atoi(body.c_str() + 7); };
  int seq = seq_of(b);
  // Reading the status leaves the number alone; publishing raises it by one, even when the same
  // content is published again.
  EXPECT_EQ(seq_of(get(c.port, "/api/state").body), seq);
  Web_PublishStatus(&st);
  EXPECT_EQ(seq_of(get(c.port, "/api/state").body), seq + 1);
}

TEST(WebRoutes, CommandTable) {
  Console c;
  ASSERT_TRUE(c.ok);
  struct Case {
    std::string body;
    int code;
    const char* reply;
    int op;  // queued op, 0 = nothing queued
    int a1, a2, gen;
  };
  // Op names compare exactly, so "Next" is unknown. An op that is absent or not a string counts as
  // missing and gives 404, while an empty string gives 400. A number sent as a string, such as
  // "v":"40", is accepted but read as 0. A body without gen queues -1.
  const std::vector<Case> cases = {
      {"{\"op\":\"next\"}", 200, "{\"ok\":true}", WEB_CMD_NEXT, 0, 0, -1},
      {"{\"op\":\"Next\"}", 400, "unknown op\n", 0, 0, 0, 0},
      {"{\"op\":\"\"}", 400, "unknown op\n", 0, 0, 0, 0},
      {"", 404, "missing op\n", 0, 0, 0, 0},
      {"{\"op\":3}", 404, "missing op\n", 0, 0, 0, 0},
      {"{\"op\":\"volume\",\"v\":\"40\"}", 200, "{\"ok\":true}", WEB_CMD_VOLUME, 0, 0, -1},
      {"{\"op\":\"config_step\",\"v\":4,\"d\":-1}", 200, "{\"ok\":true}", WEB_CMD_CONFIG_STEP, 4, -1, -1},
      {"{\"op\":\"lib_play_album\",\"v\":12,\"gen\":3}", 200, "{\"ok\":true}", WEB_CMD_LIB_PLAY_ALBUM, 12, 0, 3},
      {"{\"op\":\"seek_ms\",\"v\":90500}", 200, "{\"ok\":true}", WEB_CMD_SEEK_MS, 90500, 0, -1},
      {"{\"op\":\"play_path\"}", 400, "bad path\n", 0, 0, 0, 0},
      {"{\"op\":\"play_path\",\"p\":\"\"}", 400, "bad path\n", 0, 0, 0, 0},
      {"{\"op\":\"play_path\",\"p\":\"music/a.flac\"}", 400, "path must be absolute\n", 0, 0, 0, 0},
      {"{\"op\":\"play_path\",\"p\":\"/etc\"}", 403, "path is outside the allowed folders\n", 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    Reply r = cmd(c.port, k.body);
    EXPECT_EQ(r.code, k.code) << k.body;
    EXPECT_EQ(r.body, k.reply) << k.body;
    // Emptying the queue after each case lets the next one count just its own command, and keeps
    // the ring from filling up over the table.
    std::vector<WebConsoleCmd> got = drain();
    if (!k.op) {
      EXPECT_TRUE(got.empty()) << k.body;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << k.body;
    EXPECT_EQ(got[0].op, k.op);
    EXPECT_EQ(got[0].a1, k.a1);
    EXPECT_EQ(got[0].a2, k.a2);
    EXPECT_EQ(got[0].gen, k.gen);
  }
  // With the core not polling, the 64th command finds the ring full.
  for (int i = 0; i < 63; i++) ASSERT_EQ(cmd(c.port, "{\"op\":\"volume\",\"v\":" + std::to_string(i) + "}").code, 200);
  Reply r = cmd(c.port, "{\"op\":\"next\"}");
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body, "command queue full, try again\n");
  std::vector<WebConsoleCmd> got = drain();
  ASSERT_EQ(got.size(), 63u);
  EXPECT_EQ(got[62].a1, 62);
}

TEST(WebRoutes, RemotePathsStayInsideTheAllowedFolders) {
  Scratch s;
  // The tree holds one allowed browse root, music, a library root beside it, and a secret folder
  // that belongs to neither. The symlinks below lead from music into secret in three ways: a
  // folder, a track and a cover picture.
  ASSERT_TRUE(write_audio(s.at("music/Album/a.flac"), {{"title", "A"}}));
  write_text(s.at("secret/passwd.flac"), "secret");
  write_text(s.at("secret/cover.jpg"), "secret picture");
  write_text(s.at("music/Album2/x.flac"), "x");
  write_text(s.at("libroot/t.flac"), "x");
  fs::create_directory_symlink(s.at("secret"), s.at("music/escape"));
  fs::create_symlink(s.at("secret/passwd.flac"), s.at("music/Album/link.flac"));
  fs::create_symlink(s.at("secret/cover.jpg"), s.at("music/Album2/cover.jpg"));
  // libroot lies outside browse_roots, so a 200 for its track can come just from the library's own
  // list of folders.
  libfx::Library lib(s, {s.at("libroot")});
  ASSERT_TRUE(lib.ok);
  WebConsoleConfig cfg;
  cfg.browse_enabled = 1;
  cfg.browse_roots = {s.at("music")};
  Console c(cfg);
  ASSERT_TRUE(c.ok);
  const std::string m = s.at("music");
  struct Case {
    std::string p;
    int code;
    std::string queued;  // for 200
  };
  // 403 means the path lies outside the allowed folders, 404 that it is inside but does not exist.
  // The last case, musical/x.flac, does not exist either, yet gives 403: it shares the letters of
  // "music" but not the folder, so a plain prefix comparison would get it wrong.
  const std::vector<Case> cases = {
      {m + "/Album/", 200, m + "/Album"},
      {m + "//Album/./a.flac", 200, m + "/Album/a.flac"},
      {s.at("libroot/t.flac"), 200, s.at("libroot/t.flac")},  // a library root is allowed too
      {m + "/../secret/passwd.flac", 403, ""},
      {m + "/Album/../../secret", 403, ""},
      {m + "/escape/passwd.flac", 403, ""},  // a link out of the root
      {m + "/Album/link.flac", 403, ""},
      {s.at("secret"), 403, ""},
      {"/", 403, ""},
      {m + "/%2e%2e/secret", 404, ""},  // no decoding in a JSON value: a missing name inside
      {m + "/nothing.flac", 404, ""},
      {s.at("musical/x.flac"), 403, ""},
  };
  for (const Case& k : cases) {
    Json j;
    j_init(&j, 64);
    j_raw(&j, "{\"op\":\"play_path\",\"p\":");
    // j_str writes the path as a JSON string, so characters that need escaping in the scratch
    // folder's name cannot break the body.
    j_str(&j, k.p.c_str());
    j_ch(&j, '}');
    Reply r = cmd(c.port, j.buf);
    j_free(&j);
    EXPECT_EQ(r.code, k.code) << k.p << ": " << r.body;
    std::vector<WebConsoleCmd> got = drain();
    if (k.code == 200) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].op, WEB_CMD_PLAY_PATH);
      // The queued path is the cleaned one: doubled slashes, "." parts and the trailing slash are
      // gone, so m//Album/./a.flac arrives as m/Album/a.flac.
      EXPECT_EQ(got[0].s, k.queued);
    } else {
      EXPECT_TRUE(got.empty()) << k.p;
    }
  }
  // Listing and folder covers follow the same rule, percent-decoded once.
  struct Browse {
    std::string query;
    int code;
  };
  // Query values are percent-decoded before the check, so %2e%2e becomes ".." and leaves the root
  // with 403. The same text in the JSON table above is an ordinary missing name with 404.
  const std::vector<Browse> browse = {
      {"/api/browse?path=" + m, 200},
      {"/api/browse?path=" + m + "/%2e%2e/secret", 403},
      {"/api/browse?path=" + m + "/escape", 403},
      {"/api/browse?path=relative", 400},
      {"/api/browse?path=%2Fetc", 403},
      {"/api/browse?path=" + m + "/none", 404},
      {"/api/cover?path=" + m + "/escape", 403},
      {"/api/cover?path=%2Fetc", 403},
      {"/api/cover?path=" + m + "/Album2", 404},  // its cover.jpg leads outside
  };
  for (const Browse& b : browse) EXPECT_EQ(get(c.port, b.query).code, b.code) << b.query;
  Reply r = get(c.port, "/api/browse?path=" + m + "/Album");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("\"name\":\"a.flac\""), std::string::npos);
  EXPECT_EQ(r.body.find("link.flac"), std::string::npos);  // a link out is not even listed
  r = get(c.port, "/api/browse?path=" + m);
  EXPECT_EQ(r.body.find("escape"), std::string::npos);
  // Browsing off: everything refused.
  Web_Stop();
  cfg.browse_enabled = 0;
  Console off(cfg);
  r = get(off.port, "/api/browse?path=" + m);
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.body, "filesystem browsing is disabled on the PC (set web_browse=1 in Config.cfg to allow it)\n");
  EXPECT_EQ(get(off.port, "/api/cover").body, "cover lookup is disabled on the PC\n");
  // The same folder was accepted while browsing was on, so the refusal comes from the setting and
  // not from the path.
  EXPECT_EQ(cmd(off.port, "{\"op\":\"play_path\",\"p\":\"" + m + "/Album\"}").code, 403);
}

TEST(WebRoutes, BrowseListing) {
  Scratch s;
  const std::string m = s.at("music");
  // The names cover the listing rules: extensions match in any letter case, hidden files and .cda
  // entries are left out, and a folder without audio, such as Pictures, is not offered.
  write_text(m + "/Track.FLAC", "x");
  write_text(m + "/track.cda", "x");
  write_text(m + "/b.mp3", "x");
  write_text(m + "/.hidden.flac", "x");
  write_text(m + "/Pictures/p.jpg", "x");
  // Here the track lies three folders below Deep4, and Deep4 is listed. In Deep6 it lies five
  // below and the folder is left out, so the search for audio under a folder has a limited depth.
  write_text(m + "/Deep4/a/b/c/d.flac", "x");
  write_text(m + "/Deep6/a/b/c/d/e/f.flac", "x");
  // Starting at 10000 gives all names the same width, so each is nine characters with ".wav" and
  // text order equals number order. The name extraction below relies on that width.
  for (int i = 0; i < 1500; i++) write_text(m + "/Many/" + std::to_string(10000 + i) + ".wav", "");
  WebConsoleConfig cfg;
  cfg.browse_enabled = 1;
  cfg.browse_roots = {m};
  Console c(cfg);
  ASSERT_TRUE(c.ok);
  // Without a path the listing opens at the configured root, which the reply shows as both path
  // and root.
  Reply r = get(c.port, "/api/browse");
  ASSERT_EQ(r.code, 200);
  const std::string& b = r.body;
  EXPECT_EQ(b.rfind("{\"path\":\"" + m + "\",\"root\":\"" + m + "\",\"truncated\":0,\"dirs\":[", 0), 0u) << b;
  EXPECT_NE(b.find("{\"name\":\"Deep4\",\"path\":\"" + m + "/Deep4\"}"), std::string::npos);
  EXPECT_EQ(b.find("Deep6"), std::string::npos);
  EXPECT_EQ(b.find("Pictures"), std::string::npos);
  // b.mp3 comes before Track.FLAC, so sorting ignores letter case; by byte value the capital T
  // would come first. The size is 1 because each file holds a single "x".
  EXPECT_NE(b.find("\"files\":[{\"name\":\"b.mp3\",\"path\":\"" + m + "/b.mp3\",\"size\":1},{\"name\":\"Track.FLAC\""),
            std::string::npos);
  EXPECT_EQ(b.find("cda"), std::string::npos);
  EXPECT_EQ(b.find("hidden"), std::string::npos);
  r = get(c.port, "/api/browse?path=" + m + "/Many/");
  EXPECT_NE(r.body.find("\"truncated\":1"), std::string::npos);
  // Of 1500 files, 1200 are listed, and truncated tells the client that the list is incomplete.
  EXPECT_EQ(count_of(r.body, "\"size\":"), 1200);
  std::vector<std::string> names;
  // The 8 is the length of "name":" with its quotes. The Many folder has no subfolders, so the
  // names found are all files.
  for (size_t p = r.body.find("\"name\":\""); p != std::string::npos; p = r.body.find("\"name\":\"", p + 1))
    names.push_back(r.body.substr(p + 8, 9));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(WebRoutes, LibraryLists) {
  Scratch s;
  // Makes three albums by one artist, with the last spelled in capitals so that the artist list
  // has something to merge.
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(write_audio(s.at("Music/A" + std::to_string(i) + "/t.flac"),
                            {{"title", "T" + std::to_string(i)}, {"artist", i == 2 ? "BAND" : "band"},
                             {"album", "Kind of Blue " + std::to_string(i)}, {"track", "2"}, {"disc", "1"}}));
  // This track has no album tag and still counts as an album of its own, which makes the total 4
  // and not 3.
  ASSERT_TRUE(write_audio(s.at("Music/blue in green.flac"), {{"title", "blue in green"}, {"artist", "Other"}}));
  write_text(s.at("Music/A0/cover.png"), "\x89PNG pretend");
  // A library folder that exists but holds no tracks, for the lists and for the play command that
  // must be refused.
  fs::create_directories(s.at("Empty"));
  libfx::Library lib(s, {s.at("Music"), s.at("Empty")});
  ASSERT_TRUE(lib.ok);
  Console c;
  ASSERT_TRUE(c.ok);
  // The shared beginning of the list replies, with the opening brace. It is read after the scan,
  // so it matches what the console reports.
  std::string gen = "{\"gen\":" + std::to_string(MusicLib_GetGeneration());
  struct Case {
    std::string target;
    int code;
    std::vector<std::string> has;
  };
  // Each target must contain the given pieces, not equal them. Odd paging values do not cause
  // errors: a negative from becomes 0, an unreadable count still gives a reply, and a from past
  // the end gives an empty list. A missing id is treated like an unknown one for album, folder and
  // cover.
  const std::vector<Case> cases = {
      {"/api/lib/albums", 200, {gen + ",\"scanning\":0,\"total\":4,\"from\":0,\"albums\":[{\"id\":0,"}},
      {"/api/lib/albums?count=0", 200, {"\"total\":4"}},
      {"/api/lib/albums?count=401&from=-5", 200, {"\"from\":0"}},
      {"/api/lib/albums?count=abc&from=9", 200, {"\"from\":9,\"albums\":[]}"}},
      {"/api/lib/albums?count=1&from=1", 200, {"\"albums\":[{\"id\":1,"}},
      {"/api/lib/album", 404, {"no such album\n"}},
      {"/api/lib/album?id=-1", 404, {"no such album\n"}},
      {"/api/lib/album?id=4", 404, {"no such album\n"}},
      {"/api/lib/album?id=0", 200, {gen + ",\"id\":0,\"name\":\"Kind of Blue 0\",\"artist\":\"band\",\"cover\":1,"
                                          "\"tracks\":[{\"id\":",
                                    "\"title\":\"T0\",\"artist\":\"band\",\"track\":2,\"disc\":1,\"dur_ms\":"}},
      // Names that differ only in letter case are one artist, written as
      // the first album met writes it.
      {"/api/lib/artists", 200, {gen + ",\"total\":1,\"from\":0,\"artists\":[{\"name\":\"band\",\"albums\":3,"
                                       "\"tracks\":3}]}"}},
      {"/api/lib/folders", 200, {gen + ",\"scanning\":0,\"total\":2,\"from\":0,\"capped\":400,\"folders\":[{\"id\":0,"
                                       "\"name\":\"Music\",\"path\":\"" + s.at("Music") + "\",\"tracks\":4},{\"id\":1,"
                                       "\"name\":\"Empty\""}},
      {"/api/lib/folder?id=2", 404, {"no such folder\n"}},
      {"/api/lib/folder", 404, {"no such folder\n"}},
      {"/api/lib/folder?id=0", 200, {"\"name\":\"Music\"", "\"track\":2,\"dur_ms\":"}},
      {"/api/lib/search", 400, {"missing q\n"}},
      {"/api/lib/search?q=", 400, {"missing q\n"}},
      {"/api/lib/search?q=BLUE", 200, {gen + ",\"q\":\"BLUE\",\"albums\":[{\"id\":", "\"title\":\"blue in green\""}},
      {"/api/lib/search?q=nothing+at+all", 200, {gen + ",\"q\":\"nothing at all\",\"albums\":[],\"tracks\":[]}"}},
      {"/api/lib/cover", 404, {"no cover\n"}},
      {"/api/lib/cover?id=1", 404, {"no cover\n"}},
      {"/api/lib/cover?id=0", 200, {"\x89PNG pretend"}},
  };
  for (const Case& k : cases) {
    Reply r = get(c.port, k.target);
    EXPECT_EQ(r.code, k.code) << k.target;
    for (const std::string& h : k.has) EXPECT_NE(r.body.find(h), std::string::npos) << k.target << "\n" << r.body;
  }
  EXPECT_EQ(get(c.port, "/api/lib/cover?id=0").header("Content-Type"), "image/png");
  Reply r = get(c.port, "/api/lib/search?q=blue");
  // Track rows carry album_id, so this counts tracks: three match through their album "Kind of
  // Blue" and one through its title.
  EXPECT_EQ(count_of(r.body, "\"album_id\":"), 4);
  r = get(c.port, "/api/lib/search?q=blue&limit=1");
  EXPECT_EQ(count_of(r.body, "\"album_id\":"), 1);
  // Limits out of range do not empty the list or fail; all four matches still come back.
  for (const char* lim : {"0", "1000", "-3"}) {
    r = get(c.port, std::string("/api/lib/search?q=blue&limit=") + lim);
    EXPECT_EQ(count_of(r.body, "\"album_id\":"), 4) << lim;
  }
  // Playing a folder: refused with a reason when it would play nothing.
  const int g = MusicLib_GetGeneration();
  drain();
  struct Play {
    int id, gen, code;
    const char* reply;
  };
  // Folder 1 is the empty one: its id is valid, but it has nothing to queue. Id 2 is just past the
  // end of the two folders and gets a different message.
  const Play plays[] = {
      {0, g, 200, "{\"ok\":true}"},
      {0, g - 1, 409, "the library changed, reload the list\n"},
      {2, g, 404, "no such folder\n"},
      {-1, g, 404, "no such folder\n"},
      {1, g, 404, "nothing to play in that folder\n"},
  };
  for (const Play& p : plays) {
    r = cmd(c.port, "{\"op\":\"lib_play_folder\",\"v\":" + std::to_string(p.id) + ",\"gen\":" +
                        std::to_string(p.gen) + "}");
    EXPECT_EQ(r.code, p.code) << p.id << " " << p.gen;
    EXPECT_EQ(r.body, p.reply) << p.id << " " << p.gen;
    // A refused command must leave the queue empty, so the error reply is the whole effect.
    EXPECT_EQ(drain().size(), p.code == 200 ? 1u : 0u) << p.id;
  }
}

TEST(WebRoutes, PagingAndCapsOfLargeLists) {
  Scratch s;
  fs::create_directories(s.at("Music"));
  libfx::Library lib(s, {s.at("Music")});
  ASSERT_TRUE(lib.ok);
  // The index is filled in by hand and installed in place of a scanned one, so the list sizes can
  // be large without 1500 audio files on disk.
  LibIndex ix;
  for (int i = 0; i < 1500; i++) {
    TrackRec t;
    t.path = s.at("Music/" + std::to_string(i) + ".flac");
    t.title = "Song " + std::to_string(i);
    t.album = "Album " + std::to_string(i / 3);
    t.artist = "Artist " + std::to_string(i % 450);
    t.album_id = i / 3;
    // The map must give the track's position in ix.tracks. That holds because i equals the
    // vector's size at this point, just before the push.
    ix.by_path.emplace(t.path, i);
    ix.tracks.push_back(t);
  }
  for (int a = 0; a < 500; a++) {
    AlbumRec r;
    r.name = "Album " + std::to_string(a);
    r.artist = "Artist " + std::to_string(a % 450);
    r.track_count = 3;
    ix.albums.push_back(r);
    // Album a owns the stretch of order from starts[a] up to starts[a + 1]. With three tracks
    // each, album 2 has positions 6 to 8, which hold tracks 6 to 8, the ones given album_id 2
    // above.
    ix.starts.push_back(a * 3);
    for (int k = 0; k < 3; k++) ix.order.push_back(a * 3 + k);
  }
  // One more entry than there are albums, so the last album's stretch has an end as well.
  ix.starts.push_back(1500);
  lib_install_index(std::move(ix));
  Console c;
  ASSERT_TRUE(c.ok);
  // The folder row counts what its view lists (and playing it plays).
  Reply r = get(c.port, "/api/lib/folders");
  EXPECT_NE(r.body.find("\"capped\":400,"), std::string::npos);
  // The folder has 1500 tracks, but its row says 400, the same number the folder view returns
  // further down.
  EXPECT_NE(r.body.find("\"tracks\":400}"), std::string::npos);
  r = get(c.port, "/api/lib/albums");
  EXPECT_EQ(count_of(r.body, "\"cover\":"), 400);
  r = get(c.port, "/api/lib/artists?from=440");
  EXPECT_NE(r.body.find("\"total\":450,\"from\":440"), std::string::npos);
  // 450 artists from position 440 leave 10 rows, and each artist row has one "albums" field.
  EXPECT_EQ(count_of(r.body, "\"albums\":"), 10);
  r = get(c.port, "/api/lib/folder?id=0");
  EXPECT_EQ(count_of(r.body, "\"dur_ms\":"), 400);
}

namespace {

// The first bytes of a PNG or a JPEG that says it is w x h, then filler.
std::string picture_head(bool png, uint32_t w, uint32_t h) {
  std::string b;
  // Appends the low n bytes of v with the highest first, as both formats store their numbers. For
  // example be(17, 2) gives 0x00 0x11.
  auto be = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back((char)((v >> (8 * i)) & 0xFF));
  };
  if (png) {
    b = std::string("\x89PNG\r\n\x1a\n", 8);
    // A PNG chunk starts with the length of its data, and an IHDR chunk has 13 bytes. Width and
    // height are the first eight of them.
    be(13, 4);
    b += "IHDR";
    be(w, 4);
    be(h, 4);
  } else {
    b = "\xFF\xD8\xFF\xC0";
    // The length of a JPEG frame header with three components, counting its own two bytes: 2 + 1 +
    // 2 + 2 + 1 + 9. The 8 after it is the number of bits per sample.
    be(17, 2);
    b.push_back(8);
    // JPEG stores the height before the width, the reverse of PNG. Swapping these two would turn
    // the 65535 x 2 case into another picture.
    be(h, 2);
    be(w, 2);
  }
  return b + std::string(64, '\0');
}

}  // namespace

// Album covers whose header names more pixels than the window decodes are
// not served; ones within its limits are.
TEST(WebRoutes, AlbumCoversOverTheWindowsLimitsAreRefused) {
  Scratch s;
  fs::create_directories(s.at("Music"));
  libfx::Library lib(s, {s.at("Music")});
  ASSERT_TRUE(lib.ok);
  struct Case {
    bool png;
    uint32_t w, h;
    int code;
  };
  // Both the sides and the pixel total are limited. 8192 x 4096 is 33554432 pixels and passes;
  // 6000 x 6000 is 36000000 and is refused though each side is shorter than 8192. 8193 x 16 has
  // few pixels but too long a side, and a width of 0 is refused as well.
  const Case cases[] = {
      {true, 8192, 4096, 200}, {true, 8193, 16, 404},   {true, 6000, 6000, 404},
      {false, 1200, 1200, 200}, {false, 65535, 2, 404}, {true, 0, 10, 404},
  };
  LibIndex ix;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    AlbumRec a;
    a.name = "A" + std::to_string(i);
    a.cover_path = s.at("Music/c" + std::to_string(i) + (cases[i].png ? ".png" : ".jpg"));
    write_text(a.cover_path, picture_head(cases[i].png, cases[i].w, cases[i].h));
    ix.albums.push_back(a);
    // The albums have no tracks, so each stretch is empty and all the starts are 0. The closing
    // entry after the loop is still needed.
    ix.starts.push_back(0);
  }
  ix.starts.push_back(0);
  lib_install_index(std::move(ix));
  Console c;
  ASSERT_TRUE(c.ok);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    Reply r = get(c.port, "/api/lib/cover?id=" + std::to_string(i));
    EXPECT_EQ(r.code, cases[i].code) << i;
    if (cases[i].code == 404) {
      EXPECT_EQ(r.body, "no cover\n") << i;
    } else {
      // An accepted cover is sent byte for byte as it is on disk, not decoded and written anew.
      EXPECT_EQ(r.body, picture_head(cases[i].png, cases[i].w, cases[i].h)) << i;
    }
  }
}

TEST(WebRoutes, PicturesLogosAndArtwork) {
  Scratch s;
  // The plus sign is there because in a query it stands for a space; the requests below send it as
  // %2B.
  std::string folder = s.at("music/a+b");
  write_text(folder + "/x.flac", "x");
  write_text(folder + "/cover.PNG", "not really a png");
  // Exactly 8 MiB (8 * 1024 * 1024 = 8388608 bytes) is still served, and the next file, one byte
  // larger, is treated as no cover.
  write_text(s.at("music/big/cover.jpg"), std::string(8388608, 'j'));
  write_text(s.at("music/huge/cover.jpg"), std::string(8388609, 'j'));
  write_text(s.at("logo0.png"), "logo zero");
  Web_SetArtSource(&kTestArt);
  WebConsoleConfig cfg;
  cfg.browse_enabled = 1;
  cfg.browse_roots = {s.at("music")};
  Console c(cfg);
  ASSERT_TRUE(c.ok);
  // A percent-encoded plus sign reaches the folder name unchanged.
  Reply r = get(c.port, "/api/cover?path=" + s.at("music/a%2Bb"));
  EXPECT_EQ(r.code, 404);  // cover.PNG is not one of the names (they compare exactly)
  write_text(folder + "/cover.png", "png bytes");
  r = get(c.port, "/api/cover?path=" + s.at("music/a%2Bb"));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "png bytes");
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  fs::remove(folder + "/cover.png");
  // folder.png is another accepted cover name. The content is still "not really a png", so the
  // image/png type of a folder cover follows from the name and not from the bytes.
  fs::rename(folder + "/cover.PNG", folder + "/folder.png");
  EXPECT_EQ(get(c.port, "/api/cover?path=" + s.at("music/a%2Bb")).header("Content-Type"), "image/png");
  r = get(c.port, "/api/cover?path=" + s.at("music/big"));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body.size(), 8388608u);
  EXPECT_EQ(get(c.port, "/api/cover?path=" + s.at("music/huge")).body, "no cover\n");
  // Logos: n outside 0..3 is logo 0; an unset logo answers 404.
  g_test_art.logos[0] = s.at("logo0.png");
  EXPECT_EQ(get(c.port, "/api/lib/logo?n=7").body, "logo zero");
  EXPECT_EQ(get(c.port, "/api/lib/logo?n=2").body, "no logo\n");
  // Artwork: type from the first bytes, or a published file, or nothing.
  EXPECT_EQ(get(c.port, "/api/art").body, "no artwork\n");
  // Nine bytes that merely begin like a PNG are enough, since the type comes from the leading
  // bytes. The BMP case needs just the letters BM.
  g_test_art.bytes = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5};
  EXPECT_EQ(get(c.port, "/api/art?v=3").header("Content-Type"), "image/png");
  g_test_art.bytes = {'B', 'M', 1, 2, 3};
  EXPECT_EQ(get(c.port, "/api/art").header("Content-Type"), "image/bmp");
  // The bytes must go first, because test_art_get would return them and not look at the file.
  g_test_art.bytes.clear();
  g_test_art.file = s.at("logo0.png");
  EXPECT_EQ(get(c.port, "/api/art").body, "logo zero");
  // The status carries the artwork version.
  publish();
  EXPECT_NE(get(c.port, "/api/state").body.find("\"art_ver\":9,"), std::string::npos);
  // The source is set for the whole process, not for one Console, so leaving it installed would
  // change art_ver in other tests.
  Web_SetArtSource(nullptr);
}
