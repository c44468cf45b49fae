// The playlist rows, CUE sheets, stepping and the file helpers, on a bare
// AppContext (no SDL, no engine).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/load_pipeline.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"

using namespace core_fixtures;

namespace {

// Each test gets its own fixture, so the context starts fresh and the files live in a temporary
// folder that TearDown removes. Loops inside one test share the context and have to reset it
// themselves.
struct Playlist : ::testing::Test {
  std::string dir;
  AppContext c;
  void SetUp() override {
    dir = make_temp_dir("pl");
    // The charset variable belongs to the whole process, so a value left in the environment would
    // change how the sheets are decoded. It is cleared before and after each test.
    unsetenv("SONAVEIL_CUE_CHARSET");
  }
  void TearDown() override {
    unsetenv("SONAVEIL_CUE_CHARSET");
    remove_tree(dir);
  }
  // Writes a sheet beside a WAV of the same base name and returns the WAV's path, which is what
  // parse_cue_for_file takes. The WAV holds plain text because these tests read only the sheet and
  // never decode audio. A second call with the same name replaces both files.
  std::string wav_with_sheet(const std::string& name, const std::string& sheet) {
    std::string wav = dir + "/" + name + ".wav";
    write_file(wav, "not audio");
    write_file(dir + "/" + name + ".cue", sheet);
    return wav;
  }
  // Replaces the rows only. Tests that parse several sheets on one context also call
  // reset_cue_state, so that no case starts with the tracks of the one before.
  void rows(const std::vector<std::string>& paths) {
    playlist_clear(&c);
    for (const std::string& p : paths) playlist_append(&c, p);
  }
};

// The title and performer above the first TRACK belong to the sheet, those below a TRACK to that
// track. Track 1 has both INDEX 00 and INDEX 01. INDEX times are minutes:seconds:frames with 75
// frames to the second.
const char* const kTwoTrackSheet =
    "REM GENRE Rock\r\n"
    "PERFORMER \"Sheet Artist\"\r\n"
    "TITLE \"Sheet Title\"\r\n"
    "FILE \"album.wav\" WAVE\r\n"
    "  TRACK 01 AUDIO\r\n"
    "    TITLE \"First\"\r\n"
    "    PERFORMER \"Ann\"\r\n"
    "    INDEX 00 00:00:00\r\n"
    "    INDEX 01 00:00:00\r\n"
    "  TRACK 02 AUDIO\r\n"
    "    TITLE \"Second\"\r\n"
    "    PERFORMER \"Bob\"\r\n"
    "    INDEX 01 03:25:37\r\n";

}  // namespace

TEST_F(Playlist, CueSheetExpandsItsRowWithOffsetsTitlesAndPerformers) {
  std::string wav = wav_with_sheet("album", kTwoTrackSheet);
  rows({"/x/before.flac", wav, "/x/after.mp3"});
  // The sheet's single row becomes two, so the rows behind it move down by one and the playing
  // index has to go from 2 to 3 to stay on the same file.
  c.playlist_current = 2;  // the row behind the sheet is playing
  parse_cue_for_file(&c, wav.c_str());
  ASSERT_EQ(c.playlist_count(), 4);
  EXPECT_EQ(c.cue_active, 1);
  EXPECT_EQ(c.cue_track_count, 2);
  EXPECT_EQ(c.playlist_files[0], "/x/before.flac");
  EXPECT_EQ(c.playlist_files[1], wav);
  EXPECT_EQ(c.playlist_files[2], wav);
  EXPECT_EQ(c.playlist_files[3], "/x/after.mp3");
  EXPECT_EQ(c.playlist_seek_ms[1], 0);
  // 3:25 is 205000 ms, and 37 frames add 37000 / 75 = 493 ms in whole numbers.
  EXPECT_EQ(c.playlist_seek_ms[2], (3 * 60 + 25) * 1000 + 37 * 1000 / 75);  // 205493
  // Titles and performers are indexed by playlist row, not by track number: the sheet starts at
  // row 1, so its first track is found at index 1.
  EXPECT_EQ(c.cue_track_title[1], "First");
  EXPECT_EQ(c.cue_track_artist[1], "Ann");
  EXPECT_EQ(c.cue_track_title[2], "Second");
  EXPECT_EQ(c.cue_track_artist[2], "Bob");
  EXPECT_EQ(c.playlist_cue_row[3], 0);
  EXPECT_EQ(c.playlist_current, 3) << "the playing row moved down with its neighbours";
}

// Each case gives a sheet with the titles and the start offsets in milliseconds expected of its
// rows. The number of titles is also the expected row count, so a dropped track shows up as a
// missing row. One frame is 13.33 ms and is expected as 13.
TEST_F(Playlist, CueLineRulesTable) {
  struct Case {
    const char* name;
    std::string sheet;
    std::vector<std::string> titles;
    std::vector<int64_t> starts;
  };
  const std::vector<Case> cases = {
      {"no index but title: offset 0",
       "TRACK 01 AUDIO\nTITLE \"A\"\nTRACK 02 AUDIO\nTITLE \"B\"\nINDEX 01 00:10:00\n",
       {"A", "B"},
       {0, 10000}},
      {"neither title nor index: dropped", "TRACK 01 AUDIO\nTRACK 02 AUDIO\nTITLE \"B\"\nINDEX 01 01:00:00\n", {"B"}, {60000}},
      {"index without title: empty title", "TRACK 01 AUDIO\nINDEX 01 00:02:00\n", {""}, {2000}},
      {"lower-case index gives no offset", "track 01 audio\ntitle \"A\"\nindex 01 00:05:00\n", {"A"}, {0}},
      {"index 00 only is not a start", "TRACK 01 AUDIO\nTITLE \"A\"\nINDEX 00 00:05:00\n", {"A"}, {0}},
      {"frames truncate to ms", "TRACK 01 AUDIO\nTITLE \"A\"\nINDEX 01 00:00:01\n", {"A"}, {13}},
      {"an index too long for a number is no start", "TRACK 01 AUDIO\nTITLE \"A\"\nINDEX 01 0744444444444444444444:01:74\n", {"A"}, {0}},
      {"a negative index is no start", "TRACK 01 AUDIO\nTITLE \"A\"\nINDEX 01 -5:00:00\n", {"A"}, {0}},
      {"sheet title is not inherited", "TITLE \"Album\"\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", {""}, {0}},
      {"title without two quotes keeps the old one", "TRACK 01 AUDIO\nTITLE \"A\"\nTITLE broken\"\nINDEX 01 00:00:00\n",
       {"A"}, {0}},
      {"tabs and CRLF", "\tTRACK 01 AUDIO\r\n\t\tTITLE \"Tab\"\r\n\t\tINDEX 01 00:01:00\r\n", {"Tab"}, {1000}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string wav = wav_with_sheet("t", k.sheet);
    rows({wav});
    reset_cue_state(&c);
    parse_cue_for_file(&c, wav.c_str());
    // The count has to match before the loop below indexes the rows, hence the assertion that ends
    // the test.
    ASSERT_EQ(c.playlist_count(), (int)k.titles.size());
    for (size_t i = 0; i < k.titles.size(); i++) {
      EXPECT_EQ(c.cue_track_title[i], k.titles[i]) << i;
      EXPECT_EQ(c.playlist_seek_ms[i], k.starts[i]) << i;
    }
  }
}

TEST_F(Playlist, CueTextEncodings) {
  struct Case {
    const char* name;
    const char* charset_env;  // nullptr: the default legacy charset
    std::string title_bytes;
    std::string want_utf8;
  };
  // The Windows-1252 case uses bytes 0x93 and 0x94 because they are curly quotes there but control
  // characters in Latin-1, so it tells the default charset from the Latin-1 fallback. Its 0xE9
  // followed by a space is not valid UTF-8, which rules out reading the text as that.
  const std::vector<Case> cases = {
      {"UTF-8 stays UTF-8", nullptr, "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC", "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC"},
      {"UTF-8 with BOM", nullptr, "\xC3\x85land", "\xC3\x85land"},
      {"Windows-1252 bytes", nullptr, "Caf\xE9 \x93quoted\x94", "Caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"GB18030 when chosen", "GB18030", "\xB6\xAB\xBE\xA9", "\xE4\xB8\x9C\xE4\xBA\xAC"},
      {"an unknown charset falls back to Latin-1", "NO-SUCH-CHARSET", "Caf\xE9", "Caf\xC3\xA9"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Set or cleared on every round, since a charset chosen by one case would otherwise stay in
    // force for the next.
    if (k.charset_env) setenv("SONAVEIL_CUE_CHARSET", k.charset_env, 1);
    else unsetenv("SONAVEIL_CUE_CHARSET");
    // The byte order mark is switched on by the word BOM in the case's name. Keep that word when
    // renaming the case, or it turns into a plain UTF-8 case that passes without testing the mark.
    std::string bom = std::string(k.name).find("BOM") != std::string::npos ? "\xEF\xBB\xBF" : "";
    std::string wav = wav_with_sheet("enc", bom + "TRACK 01 AUDIO\nTITLE \"" + k.title_bytes + "\"\nPERFORMER \"" +
                                                k.title_bytes + "\"\nINDEX 01 00:00:00\n");
    rows({wav});
    reset_cue_state(&c);
    parse_cue_for_file(&c, wav.c_str());
    ASSERT_EQ(c.playlist_count(), 1);
    EXPECT_EQ(c.cue_track_title[0], k.want_utf8);
    EXPECT_EQ(c.cue_track_artist[0], k.want_utf8);
  }
}

TEST_F(Playlist, CueLimits) {
  std::string big;
  // 300 tracks exceed the 256 a sheet may have; the rest are dropped without failing the parse.
  for (int t = 1; t <= 300; t++) big += "TRACK " + std::to_string(t) + " AUDIO\nTITLE \"T" + std::to_string(t) + "\"\nINDEX 01 00:" + std::to_string(t % 60) + ":00\n";
  std::string wav = wav_with_sheet("big", big);
  rows({wav});
  parse_cue_for_file(&c, wav.c_str());
  EXPECT_EQ(c.cue_track_count, 256);
  EXPECT_EQ(c.playlist_count(), 256);

  // A 20-track sheet whose row stands in a playlist of 500 rows places 13.
  std::string twenty;
  // Every track here carries the number 1 and still counts as a track of its own: a TRACK line
  // starts a new one whatever its number.
  for (int t = 1; t <= 20; t++) twenty += "TRACK 1 AUDIO\nTITLE \"x\"\nINDEX 01 00:" + std::to_string(t) + ":00\n";
  std::string wav20 = wav_with_sheet("twenty", twenty);
  playlist_clear(&c);
  reset_cue_state(&c);
  // The sheet's row has 250 files before it and 249 behind it. Those 499 files and 13 tracks make
  // 512 rows; the tracks take rows 250 to 262, which puts 251.mp3 at row 263.
  for (int i = 0; i < 500; i++) playlist_append(&c, i == 250 ? wav20 : "/x/" + std::to_string(i) + ".mp3");
  parse_cue_for_file(&c, wav20.c_str());
  EXPECT_EQ(c.playlist_count(), kPlaylistMax);
  int sheet_rows = 0;
  for (int i = 0; i < c.playlist_count(); i++) sheet_rows += c.playlist_files[i] == wav20;
  EXPECT_EQ(sheet_rows, 13);
  EXPECT_EQ(c.playlist_files[263], "/x/251.mp3");
}

TEST_F(Playlist, ReturningToAnExpandedSheetDoesNotDuplicateItsRows) {
  std::string wav = wav_with_sheet("album", kTwoTrackSheet);
  rows({wav, "/x/other.flac"});
  // Starting playback at the WAV's row already reads its sheet, so the two rows become three
  // before any load takes place.
  local_playlist_begin(&c, 0);
  ASSERT_EQ(c.playlist_count(), 3);
  EXPECT_EQ(c.current_file, wav);
  // What the load pipeline does when it loads the WAV: read the sheet again.
  parse_cue_for_file(&c, wav.c_str());
  EXPECT_EQ(c.playlist_count(), 3);

  // Leave the sheet for the other file: its CUE data are reset...
  playlist_play_row(&c, 2);
  EXPECT_EQ(c.current_file, "/x/other.flac");
  EXPECT_EQ(c.cue_active, 0);
  reset_cue_state(&c);  // the pipeline's reset for a file that is not a WAV
  // Cleared by hand, as no pipeline runs here to take the load request. The flag being 1 after the
  // next call then proves that this call asked for a load.
  c.file_selected = 0;
  // ...and come back to the first track (offset 0): the reload reads the
  // sheet and gives the rows their tracks back.
  playlist_play_row(&c, 0);
  // Row 0 starts at offset 0 like an ordinary file. With the CUE data gone it must be loaded
  // again, and the parse that follows has to recognise the two rows already there instead of
  // expanding them once more.
  EXPECT_EQ(c.current_file, wav);
  EXPECT_EQ(c.file_selected, 1);
  parse_cue_for_file(&c, wav.c_str());
  ASSERT_EQ(c.playlist_count(), 3);
  EXPECT_EQ(c.cue_active, 1);
  EXPECT_EQ(c.cue_track_title[0], "First");
  EXPECT_EQ(c.cue_track_title[1], "Second");
  EXPECT_EQ(c.playlist_seek_ms[1], 205493);
  EXPECT_EQ(c.playlist_files[2], "/x/other.flac");

  // Within the loaded sheet the first track is a seek, not a reload.
  c.file_selected = 0;
  c.playlist_current = 1;
  playlist_step(&c, -1);
  EXPECT_EQ(c.playlist_current, 0);
  EXPECT_EQ(c.file_selected, 0);
  EXPECT_EQ(c.local_track_title, "First");
  EXPECT_EQ(c.playlist_count(), 3);
}

TEST_F(Playlist, StepWrapsAndSeeksInsideTheSheet) {
  std::string wav = wav_with_sheet("album", kTwoTrackSheet);
  rows({"/x/a.flac", wav, "/x/c.flac"});
  // Filling the rows starts nothing, so the playing row and its file are set by hand to give the
  // step a position to start from.
  c.playlist_current = 0;
  c.current_file = "/x/a.flac";
  playlist_step(&c, -1);
  EXPECT_EQ(c.playlist_current, 2) << "back from row 0 goes to the last row";
  EXPECT_EQ(c.current_file, "/x/c.flac");
  playlist_step(&c, +1);
  EXPECT_EQ(c.playlist_current, 0) << "forward from the last row goes to row 0";

  // Load the sheet's file (what the pipeline does), then step inside it.
  playlist_step(&c, +1);
  ASSERT_EQ(c.current_file, wav);
  // The rows are now a.flac, the WAV twice and c.flac. The step from row 1 to row 2 stays in the
  // WAV, the one from row 2 to row 3 leaves it and needs a load.
  parse_cue_for_file(&c, wav.c_str());
  ASSERT_EQ(c.playlist_count(), 4);
  c.file_selected = 0;
  playlist_step(&c, +1);
  EXPECT_EQ(c.playlist_current, 2);
  EXPECT_EQ(c.file_selected, 0) << "a row of the loaded sheet is a seek";
  EXPECT_EQ(c.local_track_title, "Second");
  EXPECT_EQ(c.local_track_artist, "Bob");
  playlist_step(&c, +1);
  EXPECT_EQ(c.current_file, "/x/c.flac");
  EXPECT_EQ(c.file_selected, 1);
  EXPECT_EQ(c.cue_active, 0);

  // Remote sources own the transport: stepping does nothing.
  for (int mode : {1, 2}) {
    c.play_mode.store(mode);
    // This is the last row, so a step that did take effect would wrap to row 0 and be noticed.
    int before = c.playlist_current;
    playlist_step(&c, +1);
    EXPECT_EQ(c.playlist_current, before);
  }
  c.play_mode.store(0);
}

TEST_F(Playlist, SemicolonsAndLongPathsStayWhole) {
  std::string longname(300, 'n');
  rows({"/music/a;b.flac", "/music/" + longname + ".mp3"});
  EXPECT_EQ(c.playlist_files[0], "/music/a;b.flac");
  EXPECT_EQ(c.playlist_files[1].size(), 7u + 300u + 4u);
  // With the two rows above this makes 602 appends, more than the list holds. The offsets and CUE
  // marks are kept in vectors parallel to the files, so their sizes must stop at the same limit or
  // row indexes would no longer agree.
  for (int i = 0; i < 600; i++) playlist_append(&c, "/x/" + std::to_string(i) + ".wav");
  EXPECT_EQ(c.playlist_count(), kPlaylistMax);
  EXPECT_EQ(c.playlist_seek_ms.size(), (size_t)kPlaylistMax);
  EXPECT_EQ(c.playlist_cue_row.size(), (size_t)kPlaylistMax);
}

TEST_F(Playlist, FolderScanTakesPlayableFilesOneLevel) {
  write_file(dir + "/A.FLAC", "x");
  write_file(dir + "/b.dts", "x");
  write_file(dir + "/noext", "x");
  write_file(dir + "/c.txt", "x");
  // A folder with a playable extension: it must be neither added as a file nor entered, so
  // inner.mp3 stays out too. The scan also leaves out the .dts file, which path_has_playable_ext
  // accepts only when asked to.
  mkdir((dir + "/sub.wav").c_str(), 0755);
  write_file(dir + "/sub.wav/inner.mp3", "x");
  playlist_clear(&c);
  EXPECT_EQ(scan_directory_for_music(dir.c_str(), &c), 1);
  ASSERT_EQ(c.playlist_count(), 1);
  EXPECT_EQ(c.playlist_files[0], dir + "/A.FLAC");
}

// Only the text after the last dot of the last path component counts, in either case. A dot in a
// folder name, as in /a.wav/x, gives no extension, while a name that is nothing but an extension
// does.
TEST(PlaylistRules, PlayableExtensions) {
  struct Case {
    const char* path;
    int with_dts, without_dts;
  } cases[] = {{"/a/x.flac", 1, 1}, {"/a/X.FLAC", 1, 1}, {"/a/a.", 0, 0},     {"/a/a.txt", 0, 0},
               {"/a/A.DTS", 1, 0},  {"/a.wav/x", 0, 0},  {"/a/b.tar.xm", 1, 1}, {"/a/.wav", 1, 1}};
  for (const Case& k : cases) {
    EXPECT_EQ(path_has_playable_ext(k.path, true), k.with_dts) << k.path;
    EXPECT_EQ(path_has_playable_ext(k.path, false), k.without_dts) << k.path;
  }
}

TEST(PlaylistRules, TrackNamesFromFileNames) {
  // With " - " in the name the artist comes from the file name, otherwise from the parent folder,
  // unless that is "..". A short leading track number is dropped but a ten-digit one stays, and a
  // bracketed suffix is cut only when a space stands before it. An empty path gives the program's
  // name as title.
  struct Case {
    const char* path;
    const char* artist;
    const char* title;
  } cases[] = {
      {"D:\\Music\\Band\\03 - Singer - Song (Live).flac", "Singer", "Song"},
      {"D:\\Music\\Band\\Song.flac", "Band", "Song"},
      {"/music/Band/Song.flac", "Band", "Song"},
      {"/music/Band/01. Artist - Title.wav", "Artist", "Title"},
      {"Title.wav", "", "Title"},
      {"", "", "SONAVEIL"},
      {"/music/../Song.flac", "", "Song"},
      {"/music/Band/1234567890 Song.flac", "Band", "1234567890 Song"},
      {"/music/Band/Art - Tune(remix).mp3", "Art", "Tune(remix)"},
      {"/music/Band/.hidden", "Band", "hidden"},
  };
  for (const Case& k : cases) {
    std::string t, a;
    parse_local_track_names(k.path, &t, &a);
    EXPECT_EQ(a, k.artist) << k.path;
    EXPECT_EQ(t, k.title) << k.path;
  }
  // An artist part over 127 bytes leaves both empty.
  std::string t, a;
  // The 130-byte artist is neither shortened nor replaced by the folder name "m", and the valid
  // title is given up with it.
  parse_local_track_names(("/m/" + std::string(130, 'a') + " - T.mp3").c_str(), &t, &a);
  EXPECT_EQ(a, "");
  EXPECT_EQ(t, "");
}

TEST_F(Playlist, SourceBitDepthFromHeaders) {
  write_wav(dir + "/s16.wav", 44100, 100, [](int, int) { return 0.0; });
  EXPECT_EQ(get_source_bit_depth((dir + "/s16.wav").c_str()), 16);
  EXPECT_EQ(get_source_bit_depth((dir + "/missing.wav").c_str()), 0);
  write_file(dir + "/short.wav", "RIFF");
  EXPECT_EQ(get_source_bit_depth((dir + "/short.wav").c_str()), 0);

  // FLAC: marker, STREAMINFO header, then bits-1 across bytes 20 and 21.
  auto flac = [](int bits) {
    std::string h = "fLaC";
    // The length is given because the literal contains zero bytes; without it the string would end
    // at the first one and every later offset would shift.
    h += std::string("\x00\x00\x00\x22", 4);
    h += std::string(12, '\0');
    int b = bits - 1;
    h.push_back((char)(b >> 4 & 1));
    h.push_back((char)((b & 0x0F) << 4));
    h += std::string(64, '\0');
    return h;
  };
  for (int bits : {16, 24, 32, 20}) {
    write_file(dir + "/f.flac", flac(bits));
    // A depth of 20 is written correctly in the header but reported as 0, the same result as for a
    // missing or too short file.
    EXPECT_EQ(get_source_bit_depth((dir + "/f.flac").c_str()), bits == 20 ? 0 : bits) << bits;
  }
  write_file(dir + "/f8.flac", flac(8));
  EXPECT_EQ(get_source_bit_depth((dir + "/f8.flac").c_str()), 8);
  // Extends the file to one byte over 10 * 1024 * 1024 = 10485760 and leaves the header as it was,
  // so size alone turns the result from 8 to 0.
  ASSERT_EQ(truncate((dir + "/f8.flac").c_str(), 10485761), 0);
  EXPECT_EQ(get_source_bit_depth((dir + "/f8.flac").c_str()), 0) << "8-bit FLAC larger than 10 MiB";
  EXPECT_EQ(get_file_size_utf8((dir + "/f8.flac").c_str()), 10485761);
  EXPECT_EQ(get_file_size_utf8((dir + "/none").c_str()), -1);
  EXPECT_EQ(utf8_path_is_dir(dir.c_str()), 1);
  EXPECT_EQ(utf8_path_is_dir((dir + "/f8.flac").c_str()), 0);
}

// The signature depends on the kind of file and the settings, not on the name: FLAC and MP3 share
// one, DSF and DFF share another, and the extension's case does not matter. Changing the target
// rate must change it even for the same path.
TEST(LoadRules, SignatureAndMixerGain) {
  AppContext c;
  uint64_t flac = reload_config_signature(&c, "/a/x.flac");
  EXPECT_EQ(flac, reload_config_signature(&c, "/a/y.mp3")) << "same class, same settings";
  EXPECT_NE(flac, reload_config_signature(&c, "/a/y.DSF"));
  EXPECT_EQ(reload_config_signature(&c, "/a/y.dsf"), reload_config_signature(&c, "/a/z.dff"));
  c.dac_target_sample_rate = 192000;
  EXPECT_NE(flac, reload_config_signature(&c, "/a/x.flac"));
  EXPECT_NE(flac, 0u);
  EXPECT_FLOAT_EQ(mixer_track_gain(100), 1.5f);
  // The gain is 1.5 times the square of the volume fraction: 0.5 squared is 0.25, times 1.5 is
  // 0.375. A negative volume is held at 0, since squaring -0.03 would otherwise give a small
  // positive gain.
  EXPECT_FLOAT_EQ(mixer_track_gain(50), 0.375f);
  EXPECT_FLOAT_EQ(mixer_track_gain(-3), 0.0f);
}
