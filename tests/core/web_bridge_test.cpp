// The core's side of the web remote: remote commands against a real library
// and console (paths checked again before they play, stale library ids
// refused, a refusal leaving the playlist alone), the status snapshot, the
// published picture and the console's Config.cfg keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/app_paths.h"
#include "core/config_file.h"
#include "core/play_requests.h"
#include "core/vidovod_odoriz.h"
#include "core/web_bridge.h"
#include "library/music_library.h"
#include "platform/fs_path.h"
#include "tests/web/web_fixture.h"

namespace {

using libfx::write_audio;
using libfx::write_text;

// A library of two folders plus a tree of escape attempts beside it, a
// console with browsing confined to the music folder, and a player record
// with a playlist that a refused request must leave as it is.
struct WebBridge : ::testing::Test {
  libfx::Scratch tmp;
  std::string music, outside;
  std::unique_ptr<libfx::Log> log;
  std::unique_ptr<libfx::Library> lib;
  AppContext* c = nullptr;

  void SetUp() override {
    music = tmp.at("music");
    outside = tmp.at("outside");
    write_audio(music + "/Album/01 a.flac", {{"title", "A"}, {"album", "Alb"}, {"track", "1"}});
    write_audio(music + "/Album/02 b.flac", {{"title", "B"}, {"album", "Alb"}, {"track", "2"}});
    write_text(music + "/Album/X.DTS", "not decoded here");
    write_audio(music + "/Subs/Inner/x.flac", {});
    write_text(music + "/notes.txt", "text");
    write_text(music + "/a.", "no extension");
    write_audio(outside + "/secret.flac", {});
    write_audio(music + "/Links/in.flac", {});
    ASSERT_EQ(symlink((outside + "/secret.flac").c_str(), (music + "/Links/out.flac").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (music + "/escape").c_str()), 0);
    log = std::make_unique<libfx::Log>(tmp.path);
    lib = std::make_unique<libfx::Library>(tmp, std::vector<std::string>{music});
    ASSERT_TRUE(lib->ok);
    start_console(true);
    c = new AppContext();
    keep_rows();
  }
  void TearDown() override {
    Web_Stop();
    delete c;
    lib.reset();
    log.reset();
  }
  void start_console(bool browse) {
    Web_Stop();
    WebConsoleConfig cfg;
    cfg.port = webfx::free_tcp_port();
    cfg.mdns_enabled = 0;
    cfg.browse_enabled = browse ? 1 : 0;
    cfg.browse_roots = {music};
    ASSERT_EQ(Web_Start(&cfg), 1);
  }
  void keep_rows() {
    playlist_clear(c);
    playlist_append(c, "/keep/one.flac");
    playlist_append(c, "/keep/two.flac");
    c->playlist_current = 1;
    c->current_file = "/keep/two.flac";
    c->file_selected = 0;
  }
  bool untouched() const {
    return c->playlist_count() == 2 && c->playlist_files[0] == "/keep/one.flac" && c->playlist_current == 1 &&
           c->current_file == "/keep/two.flac" && c->file_selected == 0;
  }
  void exec(int op, int a1 = 0, int gen = -1, const std::string& s = "", int a2 = 0) {
    WebConsoleCmd cmd;
    cmd.op = op;
    cmd.a1 = a1;
    cmd.a2 = a2;
    cmd.gen = gen;
    cmd.s = s;
    web_exec_cmd(c, &cmd);
  }
  int track_id(const std::string& path) const { return MusicLib_FindTrack(path.c_str()); }
};

TEST_F(WebBridge, RemotePathsPlayOnlyInsideTheAllowedFolders) {
  struct Case {
    std::string path;
    int rows;  // 0: refused, the playlist untouched
    std::string first;
  };
  const std::string album = music + "/Album";
  const std::vector<Case> cases = {
      {album + "/01 a.flac", 1, album + "/01 a.flac"},
      {album + "/X.DTS", 1, album + "/X.DTS"},
      {album + "/", 2, ""},  // a folder: its two FLAC files (".dts" is not scanned)
      {music + "/Links", 1, music + "/Links/in.flac"},  // the link out of the folder is left out
      {music + "/Links/out.flac", 0, ""},
      {music + "/escape/secret.flac", 0, ""},
      {music + "/../outside/secret.flac", 0, ""},
      {music + "/Album/../../outside", 0, ""},
      {music + "/%2e%2e/outside/secret.flac", 0, ""},
      {outside + "/secret.flac", 0, ""},
      {"/etc/passwd", 0, ""},
      {"music/Album/01 a.flac", 0, ""},
      {music + "/missing.flac", 0, ""},
      {music + "/Subs", 0, ""},  // only subfolders: nothing to play at its level
      {music + "/notes.txt", 0, ""},
      {music + "/a.", 0, ""},
      {"", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    keep_rows();
    exec(WEB_CMD_PLAY_PATH, 0, -1, k.path);
    if (k.rows == 0) {
      EXPECT_TRUE(untouched());
      continue;
    }
    EXPECT_EQ(c->playlist_count(), k.rows);
    EXPECT_EQ(c->file_selected, 1);
    EXPECT_EQ(c->current_file, c->playlist_files[0]);
    if (!k.first.empty()) {
      EXPECT_EQ(c->current_file, k.first);
    }
    for (const std::string& row : c->playlist_files) EXPECT_EQ(row.rfind(music + "/", 0), 0u) << row;
  }
  EXPECT_GE(log->count("[Web] play_path refused: missing or outside the allowed folders: "), 6);
  EXPECT_EQ(log->count("[Web] play_path: left out, outside the allowed folders: " + music + "/Links/out.flac"), 1);
  EXPECT_EQ(log->count("[Web] play_path: no playable music under " + music + "/Subs"), 1);
  EXPECT_EQ(log->count("[Web] play_path refused: neither a folder nor a media file: " + music + "/notes.txt"), 1);

  // With browsing off nothing is played by path, not even inside the roots.
  start_console(false);
  keep_rows();
  exec(WEB_CMD_PLAY_PATH, 0, -1, album + "/01 a.flac");
  EXPECT_TRUE(untouched());
}

TEST_F(WebBridge, LibraryPlaysCarryTheirGeneration) {
  const int gen = MusicLib_GetGeneration();
  const int a = track_id(music + "/Album/01 a.flac"), b = track_id(music + "/Album/02 b.flac");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);

  exec(WEB_CMD_LIB_PLAY_TRACK, a, gen - 1);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(log->count("[Lib] play refused: index generation moved (" + std::to_string(gen - 1) + " != " +
                       std::to_string(gen) + ")"),
            1);
  exec(WEB_CMD_LIB_PLAY_TRACK, 100000, gen);  // no such id
  EXPECT_TRUE(untouched());
  exec(WEB_CMD_LIB_PLAY_TRACK, b, gen);
  EXPECT_EQ(c->playlist_count(), 1);
  EXPECT_EQ(c->current_file, music + "/Album/02 b.flac");

  const int album = MusicLib_GetTrackAlbum(a);
  keep_rows();
  exec(WEB_CMD_LIB_PLAY_ALBUM, album, gen + 1);
  EXPECT_TRUE(untouched());
  exec(WEB_CMD_LIB_PLAY_ALBUM, album, gen);
  ASSERT_EQ(c->playlist_count(), 2);
  EXPECT_EQ(c->playlist_files[0], music + "/Album/01 a.flac");
  EXPECT_EQ(c->playlist_files[1], music + "/Album/02 b.flac");

  // Folder plays: the root by index, only under the generation it was listed in.
  keep_rows();
  exec(WEB_CMD_LIB_PLAY_FOLDER, 0, gen - 1);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(log->count("[Lib] folder play refused: index generation moved"), 1);
  exec(WEB_CMD_LIB_PLAY_FOLDER, 3, gen);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(log->count("[Lib] folder play refused: no folder 3"), 1);
  // The root holds folders only: it plays the tracks its view lists, the
  // ones in its subfolders.
  exec(WEB_CMD_LIB_PLAY_FOLDER, 0, gen);
  int32_t listed[16];
  const int n = MusicLib_ListTracksUnder(music.c_str(), listed, 16);
  ASSERT_GE(n, 3);
  ASSERT_EQ(c->playlist_count(), n);
  for (int i = 0; i < n; i++) {
    MusicTrack t;
    ASSERT_TRUE(MusicLib_GetTrack(listed[i], &t));
    EXPECT_EQ(c->playlist_files[(size_t)i], t.path);
  }
  EXPECT_NE(std::find(c->playlist_files.begin(), c->playlist_files.end(), music + "/Subs/Inner/x.flac"),
            c->playlist_files.end());

  // A long list is cut at the playlist's size; vanished files are skipped.
  std::vector<int> many(600, a);
  EXPECT_EQ(library_play_ids(c, many.data(), 600, gen), 1);
  EXPECT_EQ(c->playlist_count(), kPlaylistMax);
  std::remove((music + "/Album/01 a.flac").c_str());
  int ids[3] = {a, b, a};
  EXPECT_EQ(library_play_ids(c, ids, 3, gen), 1);
  ASSERT_EQ(c->playlist_count(), 1);
  EXPECT_EQ(c->current_file, music + "/Album/02 b.flac");
  EXPECT_EQ(log->count("[Lib] play: file is gone, skipped: " + music + "/Album/01 a.flac"), 2);
  keep_rows();
  EXPECT_EQ(library_play_ids(c, ids, 1, gen), 0);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(log->count("[Lib] play: nothing playable in the request"), 2);  // with the unknown id above
}

TEST_F(WebBridge, CommandsActOnTheRecord) {
  c->volume = 50;
  exec(WEB_CMD_VOLUME, 130);
  EXPECT_EQ(c->volume.load(), 100);
  exec(WEB_CMD_VOLUME_STEP, -30);
  EXPECT_EQ(c->volume.load(), 70);

  // Config rows: outside 0..12 nothing, Exit only selects, a greyed row
  // selects and is refused, the others step.
  c->dac_config_sel = 5;
  exec(WEB_CMD_CONFIG_STEP, 13, -1, "", 1);
  exec(WEB_CMD_CONFIG_STEP, -1, -1, "", 1);
  EXPECT_EQ(c->dac_config_sel, 5);
  exec(WEB_CMD_CONFIG_STEP, 0, -1, "", 1);
  EXPECT_EQ(c->dac_config_sel, 0);
  exec(WEB_CMD_CONFIG_STEP, 5, 1, "", 1);
  EXPECT_EQ(c->dac_config_sel, 5);
  EXPECT_EQ(log->count("[Web] config_step(5) refused - Modulator: is greyed out"), 1);
  c->dac_dither_type = 0;
  exec(WEB_CMD_CONFIG_STEP, 6, -1, "", -1);  // a negative a2 steps back
  EXPECT_EQ(c->dac_dither_type, 5);
  exec(WEB_CMD_CONFIG_SELECT, 12);  // the VX DAC row
  EXPECT_EQ(c->dac_config_sel, 12);
  exec(WEB_CMD_CONFIG_SELECT, 13);
  EXPECT_EQ(c->dac_config_sel, 12);

  // Playlist rows.
  exec(WEB_CMD_PLAYLIST_JUMP, 2);
  EXPECT_TRUE(untouched());
  exec(WEB_CMD_PLAYLIST_JUMP, 0);
  EXPECT_EQ(c->current_file, "/keep/one.flac");
  EXPECT_EQ(c->file_selected, 1);
  c->file_selected = 0;
  exec(WEB_CMD_NEXT);
  EXPECT_EQ(c->current_file, "/keep/two.flac");

  // The VX DAC switch: refused on the exclusive route in DSD output mode.
  c->dac_output_device = 2;
  c->dac_output_mode = CFG_OUTPUT_SDM;
  exec(WEB_CMD_SET_VX_DAC, 1);
  EXPECT_EQ(c->user_vx_dac_enabled, 0);
  EXPECT_EQ(
      log->count("[Web] set_vx_dac(1) refused - WASAPI exclusive SDM(DSD): use Output mode / gear in VX DAC Config"),
      1);
  c->dac_output_mode = CFG_OUTPUT_PCM;
  exec(WEB_CMD_SET_VX_DAC, 7);
  EXPECT_EQ(c->user_vx_dac_enabled, 1);
  EXPECT_EQ(c->proc_mode.load(), 1);
  exec(WEB_CMD_SET_VX_DAC, 0);
  EXPECT_EQ(c->proc_mode.load(), 0);

  exec(42);
  EXPECT_EQ(log->count("[Web] unknown cmd op=42"), 1);
}

TEST_F(WebBridge, AFrameRunsSixteenCommands) {
  c->volume = 10;
  for (int i = 0; i < 20; i++) {
    WebConsoleCmd cmd;
    cmd.op = WEB_CMD_VOLUME_STEP;
    cmd.a1 = 1;
    ASSERT_EQ(Web_PushCmd(&cmd), 1);
  }
  web_service_frame(c);
  EXPECT_EQ(c->volume.load(), 26);
  web_service_frame(c);
  EXPECT_EQ(c->volume.load(), 30);
}

TEST_F(WebBridge, StatusShowsTheRecord) {
  c->volume = 140;
  c->music_playing = 1;
  c->current_file = music + "/Album/02 b.flac";
  WebConsoleStatus st;
  web_build_status(c, &st);
  EXPECT_EQ(st.volume, 100);
  EXPECT_EQ(st.playing, 1);
  EXPECT_EQ(st.engine, 0);  // no file engine in this record
  EXPECT_EQ(st.position_valid, 0);
  EXPECT_EQ(st.playlist_count, 2);
  EXPECT_EQ(st.current_title, "02 b.flac");
  EXPECT_EQ(st.current_album_id, MusicLib_GetTrackAlbum(track_id(c->current_file)));
  EXPECT_GE(st.current_album_id, 0);
  EXPECT_STREQ(st.config_label[0], "Exit");
  EXPECT_STREQ(st.config_label[11], "Upsample:");
  EXPECT_STREQ(st.config_value[11], "352.8K");
  for (int i = 0; i < 12; i++) EXPECT_EQ(st.config_greyed[i], i == 5 ? 1 : 0) << i;  // the modulator in PCM
  c->current_file = "/not/in/library.flac";
  web_build_status(c, &st);
  EXPECT_EQ(st.current_album_id, -1);
  c->current_file.clear();
  web_build_status(c, &st);
  EXPECT_EQ(st.current_title, "");
  EXPECT_EQ(web_publish(c), 1);
  WebConsoleStatus seen;
  ASSERT_EQ(Web_ReadStatus(&seen), 1);
  EXPECT_EQ(seen.volume, 100);
  EXPECT_EQ(web_publish(nullptr), 0);
}

TEST(WebBridgeArt, PublishedPicture) {
  int id1 = 0, id2 = 0, id3 = 0, id4 = 0;
  int len = -1;
  std::string file = "x";
  unsigned long ver = 99;
  const unsigned long v0 = WebArt_Version();
  const unsigned char bytes[4] = {1, 2, 3, 4};
  pub_art_publish(&id1, bytes, 4, nullptr);
  EXPECT_EQ(WebArt_Version(), v0 + 1);
  pub_art_publish(&id1, bytes, 2, "/ignored");  // the same picture: nothing moves
  EXPECT_EQ(WebArt_Version(), v0 + 1);
  unsigned char* got = WebArt_Get(&len, &file, &ver);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(got[3], 4);
  EXPECT_EQ(file, "");
  EXPECT_EQ(ver, v0 + 1);
  std::free(got);

  pub_art_publish(&id2, nullptr, 0, "/pics/logo.png");
  EXPECT_EQ(WebArt_Get(&len, &file, &ver), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(file, "/pics/logo.png");
  // Too large to keep: nothing is published, but the version still moves.
  std::vector<unsigned char> big(8388609, 7);
  pub_art_publish(&id3, big.data(), (int)big.size(), nullptr);
  EXPECT_EQ(WebArt_Get(&len, &file, &ver), nullptr);
  EXPECT_EQ(file, "");
  EXPECT_EQ(ver, v0 + 3);
  pub_art_publish(&id4, big.data(), 8388608, nullptr);
  got = WebArt_Get(&len, &file, &ver);
  EXPECT_EQ(len, 8388608);
  std::free(got);

  EXPECT_EQ(WebArt_LogoFile(7), WebArt_LogoFile(0));
  EXPECT_EQ(WebArt_LogoFile(0), app_exe_folder() + "/assets/photo/music_logo1.png");
  EXPECT_EQ(WebArt_LogoFile(3), app_exe_folder() + "/assets/photo/music_logo4.png");
}

// The HTTP thread asks for the picture while the main thread replaces it.
TEST(WebBridgeThread, PictureReadWhilePublished) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread http([&] {
    while (!stop.load()) {
      int len = 0;
      std::string file;
      unsigned long ver = 0;
      unsigned char* b = WebArt_Get(&len, &file, &ver);
      if (b) {
        EXPECT_TRUE(len == 3 && b[0] == 9) << len;
        std::free(b);
      } else {
        EXPECT_TRUE(file.empty() || file == "/a.png") << file;
      }
      (void)WebArt_Version();
      reads++;
    }
  });
  const unsigned char bytes[3] = {9, 9, 9};
  std::vector<int> ids(2000);
  for (int i = 0; i < 2000; i++) pub_art_publish(&ids[i], i % 2 ? bytes : nullptr, i % 2 ? 3 : 0, "/a.png");
  libfx::wait_until([&] { return reads.load() > 100; }, 5000);
  stop = true;
  http.join();
  EXPECT_GT(reads.load(), 0);
}

TEST(WebBridgeSettings, KeysReadAndSavedWithConfigCfg) {
  libfx::Scratch tmp;
  const std::string path = tmp.at("Config.cfg");
  write_text(path,
             "language=2\nweb_enabled=5\nweb_port=70000\nweb_mdns=0\nweb_mdns_name=\nweb_browse=1\n"
             "web_browse_roots=/a ;/b;;/c\nfuture_key=kept\n");
  web_console_settings_register();
  PlayerSettings s;
  ASSERT_EQ(config_load(&s, path, 0), 1);
  WebConsoleConfig cfg = web_console_settings();
  EXPECT_EQ(cfg.enabled, 1);
  EXPECT_EQ(cfg.port, 80);
  EXPECT_EQ(cfg.mdns_enabled, 0);
  EXPECT_STREQ(cfg.mdns_host, "sonaveil");
  EXPECT_EQ(cfg.browse_enabled, 1);
  EXPECT_EQ(cfg.browse_roots, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(cfg.browse_default_root, player_folder());
  ASSERT_EQ(save_config_to(&s, path), 1);
  const std::string saved = libfx::read_text(path);
  EXPECT_NE(saved.find("\nlanguage=2\nweb_enabled=1\nweb_port=80\nweb_mdns=0\nweb_mdns_name=sonaveil\nweb_browse=1\n"
                       "web_browse_roots=/a;/b;/c\nfuture_key=kept\n"),
            std::string::npos)
      << saved;

  // A fresh start forgets the previous run's values before reading.
  write_text(path, "web_port=8123\nweb_mdns_name=box\n");
  web_console_settings_register();
  PlayerSettings s2;
  ASSERT_EQ(config_load(&s2, path, 0), 1);
  cfg = web_console_settings();
  EXPECT_EQ(cfg.port, 8123);
  EXPECT_STREQ(cfg.mdns_host, "box");
  EXPECT_EQ(cfg.browse_enabled, 0);
  EXPECT_TRUE(cfg.browse_roots.empty());
}

}  // namespace

// The first start indexes the user's music folder (XDG_MUSIC_DIR, else
// ~/Music, else the program folder); an existing Library.cfg is read as it
// stands and not rewritten.
TEST(WebBridgeLibrary, FirstStartIndexesTheUsersMusicFolder) {
  libfx::Scratch tmp;
  const std::string home = tmp.at("home"), conf = tmp.at("conf");
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
  const std::string cfg = app_settings_folder() + "/Library.cfg";
  struct Case {
    const char* user_dirs;  // nullptr: no user-dirs.dirs
    const char* folder;     // made under home, nullptr: none
    std::string root;       // expected root
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n", "Tunes", home + "/Tunes"},
      {"XDG_MUSIC_DIR=\"$HOME/Gone\"\n", "Music", home + "/Music"},  // named folder missing: ~/Music
      {nullptr, "Music", home + "/Music"},
      {nullptr, nullptr, player_folder()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.root);
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(conf);
    std::filesystem::create_directories(home);
    if (k.user_dirs) write_text(conf + "/user-dirs.dirs", k.user_dirs);
    if (k.folder) std::filesystem::create_directories(home + "/" + k.folder);
    EXPECT_EQ(FsPath_UserMusicDir(), k.folder ? k.root : "");
    std::remove(cfg.c_str());
    music_library_startup();
    EXPECT_NE(libfx::read_text(cfg).find("\nroot=" + k.root + "\n"), std::string::npos) << libfx::read_text(cfg);
    MusicLib_Stop();
  }
  // A Library.cfg of the user's is kept byte for byte, its roots used.
  std::filesystem::create_directories(home + "/Tunes");
  const std::string mine = "# mine\nroot=" + tmp.at("home") + "\n";
  write_text(cfg, mine);
  music_library_startup();
  EXPECT_EQ(libfx::read_text(cfg), mine);
  EXPECT_EQ(MusicLib_RootAt(0), home);
  MusicLib_Stop();
  std::remove(cfg.c_str());
  unsetenv("XDG_CONFIG_HOME");
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}
