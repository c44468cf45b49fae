// The scan over a generated tree: formats, tags, albums and their order,
// covers, hidden, linked, unicode and case-only names, removals, rescans.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <set>

#include "library/music_library_internal.h"
#include "tests/library/lib_fixture.h"

using namespace libfx;

namespace {

struct TreeSpec {
  int bulk_albums = 30;
  int bulk_tracks = 8;
};

// The generated tree below <scratch>/music (and a few files beside it).
// Returns the number of audio files the library is expected to index.
int make_tree(const Scratch& s, const TreeSpec& spec = {}) {
  int n = 0;
  auto audio = [&](const std::string& rel, const Tags& t, const std::vector<uint8_t>* pic = nullptr) {
    EXPECT_TRUE(write_audio(s.at("music/" + rel), t, 60, pic)) << rel;
    n++;
  };
  const char* exts[] = {".flac", ".mp3", ".wav", ".m4a"};
  for (int a = 0; a < spec.bulk_albums; a++) {
    // Tracks are written in reverse so that file order is not album order.
    for (int t = spec.bulk_tracks; t >= 1; t--) {
      std::string dir = "Bulk/Artist " + std::to_string(a % 7) + "/Album " + std::to_string(a);
      audio(dir + "/t" + std::to_string(t) + exts[(a + t) % 4],
            {{"title", "Song " + std::to_string(t)},
             {"artist", "Artist " + std::to_string(a % 7)},
             {"album", "Album " + std::to_string(a)},
             {"track", std::to_string(t) + "/" + std::to_string(spec.bulk_tracks)}});
    }
  }
  for (int t = 1; t <= 5; t++)
    audio("Jazz/Kind of Blue/" + std::to_string(t) + ".flac",
          {{"title", "Take " + std::to_string(t)}, {"artist", "Miles Davis"}, {"album", "Kind of Blue"},
           {"track", "0" + std::to_string(t) + "/05"}, {"disc", "1"}});
  for (int t = 1; t <= 2; t++)
    audio("Jazz/Kind of Blue CD2/" + std::to_string(t) + ".flac",
          {{"title", "Bonus " + std::to_string(t)}, {"artist", "Miles Davis"}, {"album", "Kind of Blue"},
           {"track", std::to_string(t)}, {"disc", "2"}});
  audio("Jazz/lower/blue in green.mp3",
        {{"title", "blue in green"}, {"artist", "miles davis"}, {"album", "kind of blue"}, {"track", "9"}, {"disc", "1"}});
  audio("Jazzy/x.flac", {{"title", "Not jazz"}, {"artist", "Other"}, {"album", "Jazzy"}});
  audio("Hits/a.flac", {{"title", "Hit A"}, {"artist", "Band One"}, {"album", "Greatest Hits"}});
  audio("Hits/b.flac", {{"title", "Hit B"}, {"artist", "Band Two"}, {"album", "Greatest Hits"}});
  audio("Field Recordings/rain.wav", {});
  audio("Field Recordings/wind.wav", {});
  audio("Ünïcödé/Café del Mar – 夜.m4a", {{"title", "夜"}, {"artist", "Björk"}, {"album", "夜の音楽"}});
  audio("Case/Song.flac", {{"title", "Upper"}, {"artist", "Case"}, {"album", "Case"}, {"track", "1"}});
  audio("Case/song.flac", {{"title", "Lower"}, {"artist", "Case"}, {"album", "Case"}, {"track", "2"}});
  audio("Live/concert.wav", {{"title", "Concert"}, {"artist", "Live Band"}, {"album", "Live"}});
  write_text(s.at("music/Live/concert.cue"),
             "FILE \"concert.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n");
  write_text(s.at("music/Jazz/notes.txt"), "not music");
  write_text(s.at("music/bad/broken.mp3"), "this is not an mp3 file at all");
  // Hidden names are not indexed.
  EXPECT_TRUE(write_audio(s.at("music/.hidden/secret.flac"), {{"title", "secret"}}));
  EXPECT_TRUE(write_audio(s.at("music/Jazz/.dot.flac"), {{"title", "dot"}}));
  // A link to a file is indexed; a link to a folder (here a loop) is not.
  EXPECT_TRUE(write_audio(s.at("outside/real.flac"), {{"title", "Linked"}, {"artist", "L"}, {"album", "Links"}}));
  fs::create_directories(s.at("music/links"));
  fs::create_symlink(s.at("outside/real.flac"), s.at("music/links/linked.flac"));
  fs::create_directory_symlink(s.at("music"), s.at("music/links/loop"));
  n++;
  // Covers.
  write_text(s.at("music/Covers/A/folder.png"), "png");
  write_text(s.at("music/Covers/A/cover.jpg"), "jpg");
  audio("Covers/A/a.flac", {{"title", "A"}, {"album", "Cover A"}, {"artist", "C"}});
  write_text(s.at("music/Covers/Blue/Blue.webp"), "webp");
  audio("Covers/Blue/b.flac", {{"title", "B"}, {"album", "Cover Blue"}, {"artist", "C"}});
  write_text(s.at("music/Covers/Scan/scan01.jpg"), "jpg");
  write_text(s.at("music/Covers/Scan/Back.png"), "png");
  audio("Covers/Scan/s.flac", {{"title", "S"}, {"album", "Cover Scan"}, {"artist", "C"}});
  std::vector<uint8_t> png = fake_png(7);
  audio("Covers/Embedded/e.mp3", {{"title", "E"}, {"album", "Cover Embedded"}, {"artist", "C"}}, &png);
  return n;
}

const MusicAlbum* find_album(const std::vector<MusicAlbum>& v, const std::string& name, const std::string& artist) {
  for (const MusicAlbum& a : v)
    if (name == a.name && artist == a.artist) return &a;
  return nullptr;
}

std::vector<std::string> titles(const std::vector<MusicTrack>& v) {
  std::vector<std::string> out;
  for (const MusicTrack& t : v) out.push_back(t.title);
  return out;
}

}  // namespace

TEST(LibraryScan, EmptyBeforeTheFirstScanAndWithoutRoots) {
  EXPECT_EQ(MusicLib_TrackCount(), 0);
  EXPECT_EQ(MusicLib_AlbumCount(), 0);
  MusicTrack t;
  EXPECT_EQ(MusicLib_GetTrack(0, &t), 0);
  EXPECT_EQ(MusicLib_FindTrack("/x.flac"), -1);
  Scratch s;
  int gen = MusicLib_GetGeneration();
  Library lib(s, {});
  ASSERT_TRUE(lib.ok);
  EXPECT_EQ(MusicLib_TrackCount(), 0);
  EXPECT_GT(MusicLib_GetGeneration(), gen);
}

TEST(LibraryScan, GeneratedTreeIndexesTagsAlbumsAndCovers) {
  Scratch s;
  Log log(s.path);
  int expected = make_tree(s);
  Library lib(s, {s.at("music")});
  ASSERT_TRUE(lib.ok);
  std::vector<MusicTrack> tracks = all_tracks();
  ASSERT_EQ((int)tracks.size(), expected);
  EXPECT_NE(log.text().find("[Lib] cannot read tags, skipped: " + s.at("music/bad/broken.mp3")), std::string::npos);

  std::set<std::string> paths;
  for (const MusicTrack& t : tracks) {
    paths.insert(t.path);
    EXPECT_EQ(t.path[0], '/');
    EXPECT_EQ(std::string(t.path).find("/."), std::string::npos) << t.path;  // hidden names skipped
    EXPECT_EQ(std::string(t.path).find("/loop/"), std::string::npos) << t.path;
  }
  EXPECT_EQ(paths.size(), tracks.size());
  EXPECT_TRUE(paths.count(s.at("music/Case/Song.flac")));
  EXPECT_TRUE(paths.count(s.at("music/Case/song.flac")));
  EXPECT_TRUE(paths.count(s.at("music/links/linked.flac")));
  EXPECT_TRUE(paths.count(s.at("music/Ünïcödé/Café del Mar – 夜.m4a")));
  EXPECT_FALSE(paths.count(s.at("music/Live/concert.cue")));

  std::vector<MusicAlbum> albums = all_albums();
  // Two folders with the same tags form one album; tags differing only in
  // ASCII letter case join it; disc 2 sorts after disc 1.
  const MusicAlbum* kob = find_album(albums, "Kind of Blue", "Miles Davis");
  ASSERT_NE(kob, nullptr);
  EXPECT_EQ(kob->track_count, 8);
  EXPECT_EQ(find_album(albums, "kind of blue", "miles davis"), nullptr);
  EXPECT_EQ(titles(album_tracks(kob->id)), (std::vector<std::string>{"Take 1", "Take 2", "Take 3", "Take 4",
                                                                      "Take 5", "blue in green", "Bonus 1",
                                                                      "Bonus 2"}));
  // "05/05" counts as 5.
  EXPECT_EQ(album_tracks(kob->id)[4].track_no, 5);
  // The same album text with two artists is two albums.
  EXPECT_NE(find_album(albums, "Greatest Hits", "Band One"), nullptr);
  EXPECT_NE(find_album(albums, "Greatest Hits", "Band Two"), nullptr);
  // Untagged files: one album per folder, named after it, titles from names.
  const MusicAlbum* field = find_album(albums, "Field Recordings", "");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(titles(album_tracks(field->id)), (std::vector<std::string>{"rain", "wind"}));
  EXPECT_NE(find_album(albums, "夜の音楽", "Björk"), nullptr);
  // Bulk albums hold their tracks in track order whatever the file order.
  const MusicAlbum* bulk = find_album(albums, "Album 3", "Artist 3");
  ASSERT_NE(bulk, nullptr);
  std::vector<MusicTrack> bt = album_tracks(bulk->id);
  ASSERT_EQ(bt.size(), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(bt[(size_t)i].track_no, i + 1);
  // Album ids follow the album key order, and every track is in one slice.
  int in_slices = 0;
  for (const MusicAlbum& a : albums) in_slices += a.track_count;
  EXPECT_EQ(in_slices, expected);
  for (const MusicTrack& t : tracks) EXPECT_EQ(MusicLib_GetTrackAlbum(t.id), t.album_id);

  // Covers: the named file wins in list order, then the folder's own name,
  // then the first picture by name (upper case first), then a saved
  // embedded picture named by the path's FNV-1a hash.
  EXPECT_EQ(std::string(find_album(albums, "Cover A", "C")->cover_path), s.at("music/Covers/A/cover.jpg"));
  EXPECT_EQ(std::string(find_album(albums, "Cover Blue", "C")->cover_path), s.at("music/Covers/Blue/Blue.webp"));
  EXPECT_EQ(std::string(find_album(albums, "Cover Scan", "C")->cover_path), s.at("music/Covers/Scan/Back.png"));
  char name[32];
  std::snprintf(name, sizeof name, "%08X.png", cover_name_hash(s.at("music/Covers/Embedded/e.mp3")));
  std::string saved = lib.cache + "/covers/" + name;
  EXPECT_EQ(std::string(find_album(albums, "Cover Embedded", "C")->cover_path), saved);
  EXPECT_EQ(read_text(saved).size(), fake_png(7).size());
  EXPECT_STREQ(find_album(albums, "Kind of Blue", "Miles Davis")->cover_path, "");

  // Path lookups: exact bytes, made absolute, folders resolved.
  int id = MusicLib_FindTrack(s.at("music/Case/song.flac").c_str());
  ASSERT_GE(id, 0);
  EXPECT_STREQ(tracks[(size_t)id].title, "Lower");
  EXPECT_EQ(MusicLib_FindTrack(s.at("music/Case/SONG.flac").c_str()), -1);
  EXPECT_EQ(MusicLib_FindTrack((s.at("music") + "//Jazz/./x/../Kind of Blue/1.flac").c_str()),
            MusicLib_FindTrack(s.at("music/Jazz/Kind of Blue/1.flac").c_str()));
  fs::create_directory_symlink(s.at("music"), s.at("alias"));
  EXPECT_EQ(MusicLib_FindTrack(s.at("alias/Case/Song.flac").c_str()),
            MusicLib_FindTrack(s.at("music/Case/Song.flac").c_str()));
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(s.path.c_str()), 0);
  EXPECT_EQ(MusicLib_FindTrack("music/Case/Song.flac"), MusicLib_FindTrack(s.at("music/Case/Song.flac").c_str()));
  ASSERT_EQ(chdir(cwd), 0);

  int32_t ids[1000];
  EXPECT_EQ(MusicLib_ListTracksUnder(s.at("music/Jazz").c_str(), ids, 1000), 8);  // not Jazzy
  EXPECT_EQ(MusicLib_ListTracksUnder((s.at("music/Jazz") + "/").c_str(), ids, 1000), 8);
  EXPECT_EQ(MusicLib_ListTracksUnder(s.at("music").c_str(), ids, 1000), expected);
  EXPECT_EQ(MusicLib_ListTracksUnder(s.at("music").c_str(), ids, 3), 3);
  int32_t few[3];
  EXPECT_EQ(MusicLib_GetAlbumTracks(kob->id, few, 3), 3);

  // Search: albums by name else artist, tracks by title else artist else album.
  std::vector<int32_t> al, tr;
  MusicLib_Search("BLUE", 400, &al, &tr);
  std::set<std::string> found;
  for (int32_t a : al) found.insert(albums[(size_t)a].name);
  EXPECT_TRUE(found.count("Kind of Blue"));
  EXPECT_TRUE(found.count("Cover Blue"));
  EXPECT_EQ((int)tr.size(), 9);  // the 8 of the album and the Blue cover track
  MusicLib_Search("夜", 400, &al, &tr);
  EXPECT_EQ(al.size(), 1u);
  MusicLib_Search("BJÖRK", 400, &al, &tr);  // non-ASCII letters compare exactly
  EXPECT_EQ(al.size(), 0u);
  MusicLib_Search("BJö", 400, &al, &tr);
  EXPECT_EQ(al.size(), 1u);
  MusicLib_Search("Song", 5, &al, &tr);
  EXPECT_EQ(tr.size(), 5u);
}

TEST(LibraryScan, RemovalsRootsAndRescansFollowTheLists) {
  Scratch s;
  Log log(s.path);
  int expected = make_tree(s, {4, 3});
  EXPECT_TRUE(write_audio(s.at("second/x.flac"), {{"title", "Second"}}));
  Library lib(s, {s.at("music")});
  ASSERT_TRUE(lib.ok);
  ASSERT_EQ(MusicLib_TrackCount(), expected);
  int32_t total, done, reused;

  // A rescan of unchanged files reads nothing again (the unreadable file
  // is not cached and is tried again); the generation moves by one.
  int gen = MusicLib_GetGeneration();
  ASSERT_EQ(MusicLib_Rescan(), 1);
  ASSERT_TRUE(wait_scan());
  EXPECT_EQ(MusicLib_GetGeneration(), gen + 1);
  MusicLib_GetProgress(&total, &done, &reused);
  EXPECT_EQ(total, expected + 1);
  EXPECT_EQ(done, expected);
  EXPECT_EQ(reused, expected);
  // A touched file is read again and keeps its place.
  std::string touched = s.at("music/Hits/a.flac");
  struct utimbuf tb{1000000000, 1000000000};
  ASSERT_EQ(utime(touched.c_str(), &tb), 0);
  ASSERT_EQ(MusicLib_Rescan(), 1);
  ASSERT_TRUE(wait_scan());
  MusicLib_GetProgress(&total, &done, &reused);
  EXPECT_EQ(reused, expected - 1);

  struct Step {
    const char* what;
    std::function<int()> op;
    int tracks;  // expected afterwards, relative to `expected`
  };
  std::string jazz = s.at("music/Jazz"), hit = s.at("music/Hits/b.flac");
  std::vector<Step> steps = {
      {"exclude a folder", [&] { return MusicLib_AddExclude(jazz.c_str()); }, -8},
      {"exclude a file", [&] { return MusicLib_AddExclude(hit.c_str()); }, -9},
      {"take the folder back", [&] { return MusicLib_RemoveExclude(jazz.c_str()); }, -1},
      {"add a second root", [&] { return MusicLib_AddRoot(s.at("second").c_str()); }, 0},
      {"remove the first root", [&] { return MusicLib_RemoveRoot(s.at("music").c_str()); }, 1 - expected},
      {"add it back", [&] { return MusicLib_AddRoot((s.at("music") + "/").c_str()); }, 0},
      {"a root given as a removal leaves", [&] { return MusicLib_AddExclude(s.at("second").c_str()); }, -1},
  };
  for (const Step& st : steps) {
    int g = MusicLib_GetGeneration();
    ASSERT_EQ(st.op(), 1) << st.what << ": " << MusicLib_LastError();
    ASSERT_TRUE(wait_scan());
    EXPECT_EQ(MusicLib_TrackCount(), expected + st.tracks) << st.what;
    EXPECT_GT(MusicLib_GetGeneration(), g) << st.what;
  }
  EXPECT_EQ(MusicLib_RootCount(), 1);
  EXPECT_EQ(MusicLib_ExcludeCount(), 1);
  EXPECT_EQ(MusicLib_ExcludeAt(0), hit);
  EXPECT_EQ(MusicLib_IsExcluded(hit.c_str()), 1);
  EXPECT_EQ(MusicLib_IsExcluded(s.at("music/Hits/a.flac").c_str()), 0);
  std::string cfg = read_text(lib.cfg);
  EXPECT_NE(cfg.find("# test library\n"), std::string::npos);
  EXPECT_NE(cfg.find("root=" + s.at("music") + "\nexclude=" + hit + "\n"), std::string::npos);
}

TEST(LibraryScan, RescanRequestsDuringAScanRunOneMoreScan) {
  Scratch s;
  Log log(s.path);
  EXPECT_TRUE(write_audio(s.at("music/a.flac"), {{"title", "A"}}));
  g_scan_hold = 1;
  std::string cfg = s.at("Library.cfg");
  write_text(cfg, "root=" + s.at("music") + "\n");
  ASSERT_EQ(MusicLib_Start(cfg.c_str(), s.at("cache").c_str(), nullptr), 1);
  EXPECT_EQ(MusicLib_IsScanning(), 1);
  EXPECT_EQ(MusicLib_Rescan(), 1);
  EXPECT_EQ(MusicLib_Rescan(), 1);
  EXPECT_EQ(MusicLib_Rescan(), 1);
  g_scan_hold = 0;
  ASSERT_TRUE(wait_scan());
  EXPECT_EQ(log.count("[Lib] scan done: 1 tracks"), 2);
  EXPECT_EQ(log.count("[Lib] rescan requested during the last scan - running again"), 1);
  // A stop during a scan cancels it without touching the index or the cache.
  g_scan_hold = 1;
  ASSERT_EQ(MusicLib_Rescan(), 1);
  MusicLib_Stop();
  g_scan_hold = 0;
  EXPECT_EQ(log.count("[Lib] scan cancelled"), 1);
  EXPECT_EQ(MusicLib_IsScanning(), 0);
  EXPECT_EQ(MusicLib_Rescan(), 0);  // not started
}

TEST(LibraryScan, TheWalkStopsAtTheTrackCap) {
  Scratch s;
  for (int d = 0; d < 51; d++) {
    std::string dir = s.at("music/" + std::to_string(d));
    fs::create_directories(dir);
    for (int i = 0; i < 1000; i++) std::fclose(std::fopen((dir + "/" + std::to_string(i) + ".flac").c_str(), "w"));
  }
  std::vector<FoundFile> found;
  EXPECT_TRUE(walk_roots({s.at("music")}, {}, &found));
  EXPECT_EQ((int)found.size(), kLibMaxTracks);
  found.clear();
  EXPECT_FALSE(walk_roots({s.at("music/0"), s.at("music/1")}, {s.at("music/1")}, &found));
  EXPECT_EQ(found.size(), 1000u);
}

namespace {

// ffprobe's view of one file: the JSON it prints for the format and the
// streams with their tags.
std::string ffprobe_json(const std::string& path) {
  std::string cmd = "ffprobe -v error -show_entries format=duration:format_tags:stream_tags -of json '" + path + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The value of the first "key": "value" in the JSON, the key compared
// without ASCII case ("" when absent).
std::string json_value(const std::string& json, const std::string& key) {
  std::string low = json, k = "\"" + key + "\": \"";
  for (char& c : low) c = (char)std::tolower((unsigned char)c);
  size_t p = low.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  return json.substr(p, json.find('"', p) - p);
}

}  // namespace

// The index holds what ffprobe finds in a generated library of the formats
// a library meets: the same tracks, tags, lengths (to the millisecond) and
// albums, read without a stream-info pass wherever the header says enough.
TEST(LibraryScan, IndexAgreesWithFfprobe) {
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe missing (scripts/setup.sh)";
  Scratch s;
  const char* exts[] = {".flac", ".mp3", ".ogg", ".wav", ".m4a", ".wv", ".aiff", ".opus"};
  std::vector<std::string> made;
  int k = 0;
  for (const char* ext : exts) {
    for (int t = 1; t <= 2; t++, k++) {
      std::string p = s.at(std::string("music/") + (ext + 1) + "/" + std::to_string(t) + ext);
      Tags tags = {{"title", "Title " + std::to_string(k)}, {"artist", "Art \xC3\xB6 " + std::to_string(k % 3)},
                   {"album", std::string("Album ") + (ext + 1)}, {"track", std::to_string(t)}};
      if (write_audio(p, tags, 700 + 130 * k)) made.push_back(p);
    }
  }
  ASSERT_GE(made.size(), 12u) << "the encoders of most formats are there";
  // A file whose extension names another format is still read (probed).
  fs::copy_file(s.at("music/mp3/1.mp3"), s.at("music/mp3/named wrongly.flac"));
  made.push_back(s.at("music/mp3/named wrongly.flac"));
  Library lib(s, {s.at("music")});
  ASSERT_TRUE(lib.ok);
  ASSERT_EQ(MusicLib_TrackCount(), (int)made.size());
  std::set<std::string> albums;
  for (const std::string& p : made) {
    SCOPED_TRACE(p);
    const std::string j = ffprobe_json(p);
    ASSERT_FALSE(j.empty());
    MusicTrack t;
    ASSERT_TRUE(MusicLib_GetTrack(MusicLib_FindTrack(p.c_str()), &t));
    EXPECT_EQ(t.title, json_value(j, "title"));
    EXPECT_EQ(t.artist, json_value(j, "artist"));
    EXPECT_EQ(t.album, json_value(j, "album"));
    EXPECT_EQ(t.track_no, std::atoi(json_value(j, "track").c_str()));
    const double probe_ms = std::atof(json_value(j, "duration").c_str()) * 1000.0;
    EXPECT_NEAR((double)t.duration_ms, probe_ms, 1.0);
    albums.insert(json_value(j, "artist") + "|" + json_value(j, "album"));  // an album is its artist and name
  }
  EXPECT_EQ(MusicLib_AlbumCount(), (int)albums.size());
}

namespace {

// A FLAC file made of its metadata blocks only: STREAMINFO (44.1 kHz,
// `samples` long) and a Vorbis comment with `comments`.
std::string flac_with(const std::vector<std::string>& comments, uint64_t samples, bool id3_first = false) {
  auto le = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back((char)((v >> (8 * i)) & 0xFF));
  };
  std::string info(34, '\0');
  info[0] = 0x10, info[2] = 0x10;  // block sizes 4096
  const uint32_t rate = 44100;
  info[10] = (char)(rate >> 12);
  info[11] = (char)(rate >> 4);
  info[12] = (char)(((rate & 0x0F) << 4) | (1 << 1));  // 2 channels
  info[13] = (char)(0xF0 | ((samples >> 32) & 0x0F));  // 16 bits
  for (int i = 0; i < 4; i++) info[(size_t)(14 + i)] = (char)((samples >> (24 - 8 * i)) & 0xFF);
  std::string vc;
  le(vc, 4);
  vc += "test";
  le(vc, (uint32_t)comments.size());
  for (const std::string& c : comments) {
    le(vc, (uint32_t)c.size());
    vc += c;
  }
  auto block = [](int kind, bool last, const std::string& body) {
    std::string b(1, (char)((last ? 0x80 : 0) | kind));
    b.push_back((char)(body.size() >> 16));
    b.push_back((char)(body.size() >> 8));
    b.push_back((char)body.size());
    return b + body;
  };
  std::string f = std::string(id3_first ? std::string("ID3\x03\0\0\0\0\0\x0A", 10) + std::string(10, '\0') : "") +
                  "fLaC" + block(0, false, info) + block(4, true, vc);
  return f;
}

}  // namespace

// FLAC read from its blocks gives what FFmpeg's demuxer (ffprobe) gives:
// key letter case, "3/12" numbers, repeated keys, an ID3 tag in front.
TEST(LibraryScan, FlacBlocksReadAsFfmpegReadsThem) {
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe missing (scripts/setup.sh)";
  Scratch s;
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"plain", flac_with({"TITLE=One", "ARTIST=Band", "ALBUM=Rec", "TRACKNUMBER=4", "DISCNUMBER=2"}, 44100 * 3)},
      {"key case", flac_with({"title=Two", "Artist=b\xC3\xB6rk", "album=", "tracknumber=3/12"}, 123457)},
      {"repeated", flac_with({"ARTIST=A", "ARTIST=B", "TITLE=T"}, 44100)},
      {"no comment value", flac_with({"TITLE", "=x", "TITLE=Real"}, 5000)},
      {"id3 first", flac_with({"TITLE=Behind"}, 44100, true)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string p = s.at(std::string(k.what) + ".flac");
    write_text(p, k.bytes);
    const std::string j = ffprobe_json(p);
    TagRead t;
    ASSERT_TRUE(tags_read(p, false, &t));
    EXPECT_EQ(t.title, json_value(j, "title"));
    EXPECT_EQ(t.artist, json_value(j, "artist"));
    EXPECT_EQ(t.album, json_value(j, "album"));
    EXPECT_EQ(t.track_no, std::atoi(json_value(j, "track").c_str()));
    EXPECT_EQ(t.disc_no, std::atoi(json_value(j, "disc").c_str()));
    EXPECT_NEAR((double)t.duration_ms, std::atof(json_value(j, "duration").c_str()) * 1000.0, 1.0);
  }
  // Cut short anywhere: read or refused, never read wrongly or past the end.
  const std::string whole = cases[0].bytes;
  for (size_t cut = 0; cut < whole.size(); cut += 7) {
    const std::string p = s.at("cut.flac");
    write_text(p, whole.substr(0, cut));
    TagRead t;
    if (tags_read(p, false, &t) && !t.title.empty()) {
      EXPECT_EQ(t.title, "One") << cut;
    }
  }
}
