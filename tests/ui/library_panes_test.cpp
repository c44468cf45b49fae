// The library panes' models over a generated library: the browser's tabs,
// artist index, folder counts, key and press navigation and play actions;
// the search with ASCII folding, CJK text and whole-character editing; the
// library manager's lists, checks, prompt and drops; Love.cfg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "library/music_library.h"
#include "renderers/artwork_search.h"
#include "tests/library/lib_fixture.h"
#include "tests/support/hostile_pictures.h"
#include "ui/cover_art.h"
#include "ui/library_browser.h"
#include "ui/library_manager.h"
#include "ui/library_search.h"
#include "ui/love_file.h"
#include "ui/online_cover.h"
#include "ui/ui_text.h"

namespace {

using libfx::write_audio;

// What the panes asked the core to play.
struct PlayLog {
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> rows;
};
PlayLog g_played;

LibPlayHost recording_host() {
  LibPlayHost h;
  h.play_album = [](void*, int album, int gen) {
    g_played.calls.push_back("album " + std::to_string(album) + " gen " + std::to_string(gen));
    return 1;
  };
  h.play_ids = [](void*, const int* ids, int n, int gen) {
    std::string s = "ids";
    for (int i = 0; i < n; i++) s += " " + std::to_string(ids[i]);
    g_played.calls.push_back(s + " gen " + std::to_string(gen));
    return 1;
  };
  h.play_folder = [](void*, int root, int gen) {
    g_played.calls.push_back("folder " + std::to_string(root) + " gen " + std::to_string(gen));
    return 1;
  };
  h.play_path = [](void*, const char* path) {
    g_played.calls.push_back(std::string("path ") + path);
    return 1;
  };
  h.play_rows = [](void*, std::vector<std::string>* rows) {
    g_played.rows.push_back(*rows);
    return (int)rows->size();
  };
  return h;
}

// SDL scancodes.
enum : SDL_Scancode {
  K_A = 4, K_L = 15, K_N = 17, K_R = 21, K_V = 25, K_Y = 28, K_Z = 29, K_RETURN = 40, K_ESC = 41, K_BACKSPACE = 42,
  K_TAB = 43, K_F1 = 58, K_F4 = 61, K_F5 = 62, K_DELETE = 76, K_DOWN = 81, K_UP = 82,
};

// Two roots: /music with tagged albums, untagged tracks and an artist called
// like the untagged group's label; /music2 with Japanese names.
struct LibraryPanes : ::testing::Test {
  libfx::Scratch tmp;
  std::string music, music2;
  std::unique_ptr<libfx::Log> log;
  std::unique_ptr<libfx::Library> lib;
  LibPlayHost host = recording_host();

  void SetUp() override {
    music = tmp.at("music");
    music2 = tmp.at("music2");
    write_audio(music + "/Rock/Abbey/01.flac", {{"title", "Come"}, {"artist", "Beatles"}, {"album", "Abbey Road"}});
    write_audio(music + "/Rock/Abbey/02.flac", {{"title", "Something"}, {"artist", "Beatles"}, {"album", "Abbey Road"}});
    write_audio(music + "/Rock/Dark/01.flac", {{"title", "Time"}, {"artist", "beatles"}, {"album", "Dark Side"}});
    write_audio(music + "/Jazz/a.flac", {{"title", "Untagged A"}});
    write_audio(music + "/Jazz/b.flac", {{"title", "Untagged B"}});
    write_audio(music + "/Odd/x.flac", {{"title", "Real"}, {"artist", "Local"}, {"album", "Caf\xC3\xA9"}});
    write_audio(music2 + "/\xE6\x97\xA5\xE6\x9C\xAC/01.flac",
                {{"title", "First Love"}, {"artist", "\xE5\xAE\x87\xE5\xA4\x9A\xE7\x94\xB0"}, {"album", "\xE5\x88\x9D\xE6\x81\x8B"}});
    log = std::make_unique<libfx::Log>(tmp.path);
    lib = std::make_unique<libfx::Library>(tmp, std::vector<std::string>{music, music2});
    ASSERT_TRUE(lib->ok);
    ASSERT_EQ(MusicLib_TrackCount(), 7);
    LibraryBrowser_Reset();
    LibraryManager_Reset();
    love_set_file(tmp.at("Love.cfg"));
    g_played = PlayLog{};
  }
  void TearDown() override {
    lib.reset();
    log.reset();
  }
  int track_id(const std::string& path) { return MusicLib_FindTrack(path.c_str()); }
  int artist_index(const std::string& name) {
    artists_build();
    for (size_t i = 0; i < g_artists.size(); i++)
      if (g_artists[i].name == name && !g_artists[i].unknown) return (int)i;
    return -1;
  }
  std::string hits() {
    std::string s;
    for (const LibSearchHit& h : g_libsearch_hits) s += "ARF"[h.type] + std::to_string(h.id) + " ";
    return s;
  }
  void type(const char* text) { libsearch_text_input(text); }
};

// A hidden window with a software renderer on SDL's dummy driver, and the
// font library; all closed again at the end of the scope.
struct SoftwareCanvas {
  SDL_Window* win = nullptr;
  SDL_Renderer* r = nullptr;
  SoftwareCanvas(int w, int h) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!SDL_Init(SDL_INIT_VIDEO) || !TTF_Init()) return;
    win = SDL_CreateWindow("libpanes", w, h, SDL_WINDOW_HIDDEN);
    r = win ? SDL_CreateRenderer(win, "software") : nullptr;
  }
  ~SoftwareCanvas() {
    if (r) SDL_DestroyRenderer(r);
    if (win) SDL_DestroyWindow(win);
    TTF_Quit();
    SDL_Quit();
  }
};

}  // namespace

TEST_F(LibraryPanes, ArtistIndexAndPlays) {
  artists_build();
  // Byte order: the empty artist first (shown as "Local"), then Beatles, Local, beatles, the CJK name.
  ASSERT_EQ(g_artists.size(), 5u);
  EXPECT_EQ(g_artists[0].name, "Local");
  EXPECT_EQ(g_artists[0].unknown, 1);
  EXPECT_EQ(g_artists[0].track_count, 2);
  EXPECT_EQ(g_artists[1].name, "Beatles");
  EXPECT_EQ(g_artists[1].track_count, 2);
  EXPECT_GE(g_artists[1].sample_album, 0);
  EXPECT_EQ(g_artists[3].name, "beatles");
  EXPECT_EQ(libview_tab_item_count(LIB_TAB_ARTISTS), 5);
  EXPECT_EQ(log->count("[LibView] artist index: 5 artist(s) over 7 track(s)"), 1);
  artists_build();  // same generation: no rebuild
  EXPECT_EQ(log->count("[LibView] artist index:"), 1);

  // The untagged group plays only the untagged tracks, never the artist "Local".
  const int gen = MusicLib_GetGeneration();
  libview_play_artist(&host, 0);
  const int ja = track_id(music + "/Jazz/a.flac"), jb = track_id(music + "/Jazz/b.flac");
  const std::string untagged = "ids " + std::to_string(std::min(ja, jb)) + " " + std::to_string(std::max(ja, jb)) +
                               " gen " + std::to_string(gen);  // in track-id order
  ASSERT_EQ(g_played.calls.size(), 1u);
  EXPECT_EQ(g_played.calls[0], untagged);
  libview_play_item(&host, LIB_TAB_ARTISTS, artist_index("Local"));
  EXPECT_EQ(g_played.calls[1], "ids " + std::to_string(track_id(music + "/Odd/x.flac")) + " gen " + std::to_string(gen));
  libview_play_item(&host, LIB_TAB_ALBUMS, 1);
  EXPECT_EQ(g_played.calls[2], "album 1 gen " + std::to_string(gen));
  libview_play_item(&host, LIB_TAB_FOLDERS, 1);
  EXPECT_EQ(g_played.calls[3], "folder 1 gen " + std::to_string(gen));
  libview_play_artist(&host, 99);  // out of range: nothing
  EXPECT_EQ(g_played.calls.size(), 4u);
  EXPECT_EQ(libview_folder_caption("/srv/Music"), "Music");
  EXPECT_EQ(libview_folder_caption("/"), "/");
}

TEST_F(LibraryPanes, FolderCountsCachedPerGeneration) {
  EXPECT_EQ(libview_folder_count(0), 6);
  EXPECT_EQ(libview_folder_count(1), 1);
  write_audio(music + "/Jazz/c.flac", {{"title", "New"}});
  EXPECT_EQ(libview_folder_count(0), 6);  // no walk per drawn frame
  ASSERT_EQ(MusicLib_Rescan(), 1);
  ASSERT_TRUE(libfx::wait_scan());
  EXPECT_EQ(libview_folder_count(0), 7);
  EXPECT_EQ(libview_folder_count(5), 0);
}

TEST_F(LibraryPanes, KeysAndPressesOfTheBrowser) {
  g_libtab_page[LIB_TAB_ALBUMS] = 3;
  libview_browser_opened();
  EXPECT_EQ(g_libtab, LIB_TAB_ALBUMS);
  EXPECT_EQ(g_libtab_page[LIB_TAB_ALBUMS], 0);
  struct KeyCase {
    SDL_Scancode sc;
    LibInput want;
    int tab, focus;
  } keys[] = {
      {K_F1 + 1, LIB_INPUT_HANDLED, 1, 0}, {K_F5, LIB_INPUT_HANDLED, 4, 0}, {K_A, LIB_INPUT_PLAYER, 4, 0},
      {K_RETURN, LIB_INPUT_PLAYER, 4, 0},  {K_Z, LIB_INPUT_IGNORED, 4, 0},  {K_F4, LIB_INPUT_HANDLED, 3, 1},
      {K_Z, LIB_INPUT_HANDLED, 3, 1},      {K_ESC, LIB_INPUT_HANDLED, 3, 0},  // Esc in the box: only the focus
      {K_ESC, LIB_INPUT_CLOSE, 3, 0},
  };
  for (const KeyCase& k : keys) {
    EXPECT_EQ(libview_key(&host, k.sc, 0, 0), k.want) << "scancode " << k.sc;
    EXPECT_EQ(g_libtab, k.tab) << "scancode " << k.sc;
    EXPECT_EQ(g_libsearch_focus, k.focus) << "scancode " << k.sc;
  }
  // A composition in progress swallows the key.
  libview_select_tab(LIB_TAB_SEARCH);
  libsearch_text_editing("\xE3\x81\x8B");
  EXPECT_EQ(libview_key(&host, K_BACKSPACE, 0, 0), LIB_INPUT_HANDLED);
  libsearch_text_editing("");

  // Presses against the stored geometry.
  for (int t = 0; t < 5; t++) g_lib_tab_x[t] = 488.0f + 80.0f * (float)t, g_lib_tab_w[t] = 70.0f;
  g_lib_cell_w = 149.0f;
  g_lib_cell_h = 170.0f;
  for (int k = 0; k < 9; k++) g_lib_cell_x[k] = 488.0f + 157.0f * (float)(k % 3), g_lib_cell_y[k] = 66.0f + 178.0f * (float)(k / 3);
  EXPECT_EQ(libview_mouse_press(&host, 940.0f, 10.0f, 1), LIB_INPUT_CLOSE);
  EXPECT_EQ(libview_mouse_press(&host, 500.0f, 40.0f, 1), LIB_INPUT_HANDLED);
  EXPECT_EQ(g_libtab, LIB_TAB_ALBUMS);
  EXPECT_EQ(libview_mouse_press(&host, 500.0f + 157.0f, 80.0f, 1), LIB_INPUT_HANDLED);
  EXPECT_EQ(g_libtab_sel[LIB_TAB_ALBUMS], 1);
  EXPECT_TRUE(g_played.calls.empty());  // a single press only selects
  libview_mouse_press(&host, 500.0f + 157.0f, 80.0f, 2);
  ASSERT_EQ(g_played.calls.size(), 1u);
  EXPECT_EQ(g_played.calls[0].rfind("album 1 ", 0), 0u);
  EXPECT_EQ(libview_mouse_press(&host, 500.0f, 66.0f + 178.0f * 2 + 5.0f, 1), LIB_INPUT_HANDLED);  // cell 6: no album
  EXPECT_EQ(g_libtab_sel[LIB_TAB_ALBUMS], 1);
  // The Folders tab: a double click plays the root.
  libview_mouse_press(&host, 488.0f + 160.0f + 5.0f, 40.0f, 1);
  EXPECT_EQ(g_libtab, LIB_TAB_FOLDERS);
  libview_mouse_press(&host, 500.0f + 157.0f, 80.0f, 2);
  EXPECT_EQ(g_played.calls.back().rfind("folder 1 ", 0), 0u);
  // Paging stays within the pages; the search box takes the keyboard.
  libview_mouse_press(&host, g_lib_pgnext_x + 5.0f, g_lib_pg_y + 5.0f, 1);
  EXPECT_EQ(g_libtab_page[LIB_TAB_FOLDERS], 0);
  libview_select_tab(LIB_TAB_SEARCH);
  g_libsearch_focus = 0;
  libview_mouse_press(&host, 600.0f, 70.0f, 1);
  EXPECT_EQ(g_libsearch_focus, 1);
}

TEST_F(LibraryPanes, SearchFoldsAsciiAndKeepsWholeCharacters) {
  type("BEA");
  const std::string upper = hits();
  g_libsearch_text.clear();
  type("bea");
  EXPECT_EQ(hits(), upper);
  EXPECT_EQ(g_libsearch_hits.size(), 2u);  // Beatles and beatles
  for (const LibSearchHit& h : g_libsearch_hits) EXPECT_EQ(h.type, LIB_HIT_ARTIST);
  // The middle of an album name; a parent folder's name finds its root.
  g_libsearch_text = "ark";
  libsearch_run();
  ASSERT_EQ(g_libsearch_hits.size(), 1u);
  EXPECT_EQ(g_libsearch_hits[0].type, LIB_HIT_ALBUM);
  g_libsearch_text = "sonaveil_lib";
  libsearch_run();
  EXPECT_EQ(g_libsearch_hits.size(), 2u);
  EXPECT_EQ(g_libsearch_hits[0].type, LIB_HIT_FOLDER);
  EXPECT_EQ(g_libsearch_hits[0].count, 6);
  // Non-ASCII matches exactly: "é" finds only the album holding it.
  g_libsearch_text.clear();
  type("\xC3\xA9");
  ASSERT_EQ(g_libsearch_hits.size(), 1u);
  g_libsearch_text.clear();
  type("\xC3\x89");
  EXPECT_TRUE(g_libsearch_hits.empty());
  // CJK: the artist, the album and the folder of the Japanese root.
  g_libsearch_text.clear();
  type("\xE5\xAE\x87\xE5\xA4\x9A");
  ASSERT_EQ(g_libsearch_hits.size(), 1u);
  EXPECT_EQ(g_libsearch_hits[0].type, LIB_HIT_ARTIST);
  g_libsearch_text.clear();
  type("\xE5\x88\x9D\xE6\x81\x8B");
  ASSERT_EQ(g_libsearch_hits.size(), 1u);
  EXPECT_EQ(g_libsearch_hits[0].type, LIB_HIT_ALBUM);
  // Backspace takes a whole character.
  g_libsearch_text = "Caf\xC3\xA9";
  libsearch_consume_key(K_BACKSPACE, 0, 0);
  EXPECT_EQ(g_libsearch_text, "Caf");
  g_libsearch_text = "\xE6\x97\xA5";
  libsearch_consume_key(K_DELETE, 0, 0);
  EXPECT_EQ(g_libsearch_text, "");
  libsearch_consume_key(K_BACKSPACE, 0, 0);
  EXPECT_EQ(g_libsearch_text, "");
  // Typing stops before the character that would pass 95 bytes.
  for (int i = 0; i < 40; i++) type("\xE6\x97\xA5");
  EXPECT_EQ(g_libsearch_text.size(), 93u);
  type("ab");
  EXPECT_EQ(g_libsearch_text.size(), 95u);
  // Pasting 200 characters into an empty box keeps 95 bytes; control bytes are skipped.
  libsearch_set_clipboard_source([] { return std::string("\x01\t") + std::string(200, 'x'); });
  g_libsearch_text.clear();
  libsearch_consume_key(K_V, 0, SDL_KMOD_LCTRL);
  EXPECT_EQ(g_libsearch_text, std::string(95, 'x'));
  libsearch_consume_key(K_V, 0, 0);  // V without Ctrl: nothing (letters come as text)
  EXPECT_EQ(g_libsearch_text.size(), 95u);
  libsearch_set_clipboard_source(nullptr);
  // An empty text: no hits, and the log line with the empty query.
  g_libsearch_text.clear();
  libsearch_run();
  EXPECT_TRUE(g_libsearch_hits.empty());
  EXPECT_GE(log->count("[LibView] search \"\": 0 hit(s) (albums/artists/folders)"), 1);
  // A hit plays through the tab's own action.
  g_libsearch_text = "abbey";
  libsearch_run();
  libview_play_item(&host, LIB_TAB_SEARCH, 0);
  EXPECT_EQ(g_played.calls.back().rfind("album ", 0), 0u);
  libview_play_item(&host, LIB_TAB_SEARCH, 5);  // beyond the hits: nothing
  EXPECT_EQ(g_played.calls.size(), 1u);
}

TEST_F(LibraryPanes, LoveFileRulesAndTheLoveTab) {
  const std::string a = music + "/Rock/Abbey/01.flac", b = music + "/Jazz/a.flac";
  // A line holding a NUL is no entry either (it could never be written back).
  libfx::write_text(love_file(), "love=" + a + "\r\nLOVE=/x.flac\nlove =/y.flac\nlove=\nlove=" + std::string(600, 'z') +
                                     "\n" + std::string("love=/with\0nul.flac\n", 20) +
                                     "junk\nlove=/not/in/library.flac\n");
  EXPECT_EQ(love_paths(), (std::vector<std::string>{a, "/not/in/library.flac"}));
  EXPECT_EQ(log->count("[Love] loaded 2 loved track(s)"), 1);
  EXPECT_EQ(love_is(a.c_str()), 1);
  EXPECT_EQ(love_is(""), 0);
  // Toggling twice: the path moves to the end, the file is rewritten whole.
  EXPECT_EQ(love_toggle(a.c_str()), 0);
  EXPECT_EQ(love_toggle(a.c_str()), 1);
  EXPECT_EQ(libfx::read_text(love_file()), "love=/not/in/library.flac\nlove=" + a + "\n");
  EXPECT_EQ(love_toggle(std::string(512, 'p').c_str()), 0);  // too long
  // The Love tab shows only what the library knows; the file keeps the rest.
  EXPECT_EQ(libview_tab_item_count(LIB_TAB_LOVE), 1);
  EXPECT_EQ(love_ids()[0], track_id(a));
  love_toggle(b.c_str());
  EXPECT_EQ(libview_tab_item_count(LIB_TAB_LOVE), 2);
  libview_play_item(&host, LIB_TAB_LOVE, 1);
  EXPECT_EQ(g_played.calls.back().rfind("ids " + std::to_string(track_id(b)) + " ", 0), 0u);
  // A second run reads the same list.
  love_set_file(love_file());
  EXPECT_EQ(love_paths().size(), 3u);
  // The heart column of the Love tab toggles without selecting.
  libview_select_tab(LIB_TAB_LOVE);
  g_lib_list_y0 = 66.0f;
  g_libtab_sel[LIB_TAB_LOVE] = 0;
  libview_mouse_press(&host, 495.0f, 66.0f + 26.0f + 3.0f, 1);
  EXPECT_EQ(love_is(b.c_str()), 0);
  EXPECT_EQ(g_libtab_sel[LIB_TAB_LOVE], 0);
  EXPECT_EQ(log->count("[Love] remove \"Untagged A\""), 1);
  // An unwritable file: the change stands in memory, the log says so.
  love_set_file(tmp.at("no/such/folder/Love.cfg"));
  EXPECT_EQ(love_toggle(a.c_str()), 1);
  EXPECT_EQ(love_is(a.c_str()), 1);
  EXPECT_GE(log->count("[Love] cannot write "), 1);
  EXPECT_GE(log->count(": cannot create " + tmp.at("no/such/folder/Love.cfg") + ".tmp: No such file or directory"), 1);
}

// A line with a NUL byte is no entry: neither loaded nor saved back cut at
// the NUL (which would love /m/a.flac, a file nobody chose).
TEST(LoveFile, ALineWithANulIsNoEntry) {
  libfx::Scratch tmp;
  love_set_file(tmp.at("Love.cfg"));
  libfx::write_text(love_file(), std::string("love=/m/a.flac\0/x.flac\nlove=\0\nlove=/m/b.flac\nlove=/m/\0", 54));
  EXPECT_EQ(love_paths(), std::vector<std::string>{"/m/b.flac"});
  EXPECT_EQ(love_is("/m/a.flac"), 0);
  EXPECT_EQ(love_toggle("/m/c.flac"), 1);
  EXPECT_EQ(libfx::read_text(love_file()), "love=/m/b.flac\nlove=/m/c.flac\n");
}

// No library and no log here: the child that is killed runs on a single
// thread of its own.
TEST(LoveFile, SurvivesAKillDuringSave) {
  libfx::Scratch tmp;
  love_set_file(tmp.at("Love.cfg"));
  std::vector<std::string> base;
  for (int i = 0; i < 3000; i++) base.push_back("/music/some/rather/long/folder/name/track" + std::to_string(i) + ".flac");
  std::string text;
  for (const std::string& p : base) text += "love=" + p + "\n";
  libfx::write_text(love_file(), text);
  for (int round = 0; round < 12; round++) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      love_set_file(love_file());
      for (;;) love_toggle("/music/toggled.flac");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 4));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Whatever moment the kill hit, the file is one whole list.
    const std::string now = libfx::read_text(love_file());
    ASSERT_FALSE(now.empty());
    ASSERT_EQ(now.back(), '\n');
    love_set_file(love_file());
    const std::vector<std::string> got = love_paths();
    ASSERT_TRUE(got.size() == base.size() || got.size() == base.size() + 1) << got.size();
    for (size_t i = 0; i < base.size(); i++) ASSERT_EQ(got[i], base[i]);
  }
}

TEST_F(LibraryPanes, ManagerListsTabsAndPrompt) {
  libmgr_opened();
  EXPECT_EQ(g_libmgr_tab, LIBMGR_FOLDERS);
  EXPECT_EQ(g_libmgr_item_n, 2);
  EXPECT_EQ(log->count("[LibMgr] opened: 7 track(s), 2 folder(s),"), 1);
  // The second root, Tab: its tracks; Tab: back with the root selected; Tab: the tracks' position again.
  libmgr_key(&host, K_DOWN, 0, 0);
  EXPECT_EQ(g_libmgr_sel, 1);
  libmgr_key(&host, K_TAB, 0, 0);
  EXPECT_EQ(g_libmgr_tab, LIBMGR_TRACKS);
  EXPECT_EQ(g_libmgr_item_n, 1);
  libmgr_key(&host, K_TAB, 0, 0);
  EXPECT_EQ(g_libmgr_tab, LIBMGR_FOLDERS);
  EXPECT_EQ(g_libmgr_sel, 1);
  libmgr_key(&host, K_TAB, 0, 0);
  EXPECT_EQ(g_libmgr_filter_root, 1);
  libmgr_key(&host, K_TAB, 0, 0);

  // Single press on the "[-]" tag selects; a double press asks; N cancels.
  g_libmgr_tag_w = 24.0f;
  const float row0 = g_libmgr_list_y + 5.0f;
  EXPECT_EQ(libmgr_mouse_press(&host, 495.0f, row0, 1), LIB_INPUT_HANDLED);
  EXPECT_EQ(g_libmgr_sel, 0);
  EXPECT_EQ(g_libmgr_confirm, 0);
  libmgr_mouse_press(&host, 495.0f, row0, 2);
  EXPECT_EQ(g_libmgr_confirm, 1);
  EXPECT_EQ(g_libmgr_confirm_root, 0);
  // Only Yes or the keys answer: a double click elsewhere does nothing.
  g_libmgr_yes_x = 560, g_libmgr_yes_y = 343, g_libmgr_yes_w = 110, g_libmgr_yes_h = 34;
  g_libmgr_no_x = 680, g_libmgr_no_y = 343, g_libmgr_no_w = 110, g_libmgr_no_h = 34;
  EXPECT_EQ(libmgr_mouse_press(&host, 100.0f, 100.0f, 2), LIB_INPUT_IGNORED);
  EXPECT_EQ(g_libmgr_confirm, 1);
  EXPECT_EQ(libmgr_key(&host, K_Z, 0, 0), LIB_INPUT_IGNORED);
  libmgr_key(&host, K_N, 0, 0);
  EXPECT_EQ(g_libmgr_confirm, 0);
  EXPECT_EQ(g_libmgr_msg, "Cancelled");
  EXPECT_EQ(MusicLib_RootCount(), 2);
  // A double press on the row's text plays the folder.
  libmgr_mouse_press(&host, 700.0f, row0, 2);
  EXPECT_EQ(g_played.calls.back(), "path " + music);
  // The prompt's Yes removes the root.
  libmgr_mouse_press(&host, 495.0f, row0 + 20.0f, 2);
  EXPECT_EQ(g_libmgr_confirm_root, 1);
  libmgr_mouse_press(&host, 600.0f, 350.0f, 1);
  EXPECT_EQ(MusicLib_RootCount(), 1);
  EXPECT_EQ(log->count("[LibMgr] confirmed removal of root 1"), 1);
  EXPECT_EQ(g_libmgr_msg, "Folder removed: " + music2);
  // Delete on a root removes it at once; the removal list can restore.
  ASSERT_EQ(MusicLib_AddExclude((music + "/Odd").c_str()), 1);
  libmgr_refresh();
  EXPECT_EQ(g_libmgr_item_n, 2);  // one root, one removal
  g_libmgr_sel = 1;
  libmgr_key(&host, K_TAB, 0, 0);  // from a removal row: every track
  EXPECT_EQ(g_libmgr_filter_root, -1);
  libmgr_key(&host, K_TAB, 0, 0);
  libmgr_key(&host, K_DELETE, 0, 0);
  EXPECT_EQ(g_libmgr_msg, "Restored: " + music + "/Odd");
  EXPECT_EQ(MusicLib_ExcludeCount(), 0);
  // Down on the last row moves to the close button; Return closes.
  g_libmgr_sel = g_libmgr_item_n - 1;
  libmgr_key(&host, K_DOWN, 0, 0);
  EXPECT_EQ(g_libmgr_focus_exit, 1);
  EXPECT_EQ(libmgr_key(&host, K_RETURN, 0, 0), LIB_INPUT_CLOSE);
  // A dropped file adds its folder and selects it.
  libmgr_drop((music2 + "/\xE6\x97\xA5\xE6\x9C\xAC/01.flac").c_str());
  EXPECT_EQ(MusicLib_RootAt(MusicLib_RootCount() - 1), music2 + "/\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(g_libmgr_sel, MusicLib_RootCount() - 1);
  libmgr_drop(tmp.at("missing").c_str());
  EXPECT_EQ(g_libmgr_msg.rfind("Refused " + tmp.at("missing") + ": ", 0), 0u);
}

TEST_F(LibraryPanes, CheckedTracksSurviveARescan) {
  libmgr_opened();
  libmgr_key(&host, K_TAB, 0, 0);  // the first root's tracks
  ASSERT_EQ(g_libmgr_item_n, 6);
  // Check rows 3 and 1, in that order.
  libmgr_mouse_press(&host, 600.0f, g_libmgr_list_y + 3 * 20.0f + 5.0f, 1);
  libmgr_mouse_press(&host, 600.0f, g_libmgr_list_y + 1 * 20.0f + 5.0f, 1);
  ASSERT_EQ(libmgr_checked_count(), 2);
  MusicTrack t3, t1;
  ASSERT_TRUE(MusicLib_GetTrack(g_libmgr_track_ids[3], &t3));
  ASSERT_TRUE(MusicLib_GetTrack(g_libmgr_track_ids[1], &t1));
  EXPECT_TRUE(libmgr_is_checked(g_libmgr_track_ids[3]));
  // A new file renumbers the tracks; the checks stay with their files.
  write_audio(music + "/Aaa/first.flac", {{"title", "Sorts first"}});
  ASSERT_EQ(MusicLib_Rescan(), 1);
  ASSERT_TRUE(libfx::wait_scan());
  libmgr_refresh();
  EXPECT_EQ(libmgr_key(&host, K_RETURN, 0, 0), LIB_INPUT_HANDLED);
  ASSERT_EQ(g_played.rows.size(), 1u);
  EXPECT_EQ(g_played.rows[0], (std::vector<std::string>{t3.path, t1.path}));
  EXPECT_EQ(log->count("[LibMgr] playing 2 checked track(s)"), 1);
  // Clearing the checks: Return plays the selected row alone.
  libmgr_clear_checks();
  g_libmgr_sel = 0;
  libmgr_key(&host, K_RETURN, 0, 0);
  EXPECT_EQ(g_played.calls.back().rfind("path ", 0), 0u);
}

// The manager drawn on a 1200-wide software canvas: the stored geometry, the
// paging of 45 rows, and the status line's lifetime.
TEST_F(LibraryPanes, ManagerDrawsPanelPagesAndMessage) {
  SoftwareCanvas canvas(1200, 640);
  ASSERT_TRUE(canvas.r);
  SDL_Renderer* r = canvas.r;
  g_font_small = UiFont_Open("DejaVu Sans", 13.0f, false, nullptr);
  g_font_meta = UiFont_Open("DejaVu Sans", 16.0f, false, nullptr);
  SDL_Surface* px = nullptr;
  auto draw = [&] {
    if (px) SDL_DestroySurface(px);
    SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
    SDL_RenderClear(r);
    draw_library_manager_overlay(r, 1200);
    px = SDL_RenderReadPixels(r, nullptr);
    ASSERT_NE(px, nullptr);
  };
  auto colour = [&](int x, int y) {
    Uint8 cr = 0, cg = 0, cb = 0, ca = 0;
    SDL_ReadSurfacePixel(px, x, y, &cr, &cg, &cb, &ca);
    return (Uint32)cr << 16 | (Uint32)cg << 8 | cb;
  };
  auto distinct = [&](int x0, int y0, int x1, int y1) {
    std::vector<Uint32> seen;
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++)
        if (std::find(seen.begin(), seen.end(), colour(x, y)) == seen.end()) seen.push_back(colour(x, y));
    return seen.size();
  };
  g_libmgr_visible = 0;
  draw();
  EXPECT_EQ(distinct(480, 0, 1200, 640), 1u);  // hidden: nothing drawn
  libmgr_opened();
  g_libmgr_visible = 1;
  draw();
  EXPECT_FLOAT_EQ(g_libmgr_panel_w, 700.0f);
  EXPECT_FLOAT_EQ(g_libmgr_exit_x, 1160.0f);
  EXPECT_FLOAT_EQ(g_libmgr_pgnum_x[0], 490.0f + (704 - 38) / 2);  // one number button, centred
  EXPECT_EQ(g_libmgr_pgnum_x[1], 0.0f);
  EXPECT_GT(g_libmgr_tag_w, 0.0f);
  EXPECT_GT(distinct(500, 120, 1100, 136), 2u);  // both roots
  EXPECT_GT(distinct(500, 140, 1100, 156), 2u);
  EXPECT_EQ(distinct(500, 160, 1100, 176), 1u);
  EXPECT_EQ(g_libmgr_playck_w, 0.0f);  // FOLDERS has no check buttons

  // 45 rows on TRACKS, third page: 5 rows, three number buttons, Next disabled.
  g_libmgr_tab = LIBMGR_TRACKS;
  g_libmgr_track_ids.clear();
  for (int i = 0; i < 45; i++) g_libmgr_track_ids.push_back(i % 7);
  g_libmgr_item_n = 45;
  g_libmgr_page = 2;
  g_libmgr_sel = 40;
  draw();
  EXPECT_EQ(g_libmgr_pgnum_val[0], 0);
  EXPECT_EQ(g_libmgr_pgnum_val[2], 2);
  EXPECT_EQ(g_libmgr_pgnum_x[3], 0.0f);
  EXPECT_GT(distinct(530, 118 + 80 + 2, 1100, 118 + 80 + 18), 2u);
  EXPECT_EQ(distinct(530, 118 + 100 + 2, 1100, 118 + 100 + 18), 1u);
  EXPECT_EQ(colour(1190 - 94 + 2, 526), 0x2C2E34u);  // Next Page disabled
  EXPECT_EQ(colour(490 + 8 + 2, 526), 0x464A54u);    // Pre Page enabled
  EXPECT_FLOAT_EQ(g_libmgr_playck_w, 170.0f);

  // The status line: drawn at once, gone when its time is up.
  libmgr_msg("hello");
  draw();
  EXPECT_GT(distinct(500, 588, 800, 604), 1u);
  g_libmgr_msg_until = SDL_GetTicks();
  draw();
  EXPECT_EQ(distinct(500, 588, 800, 604), 1u);

  // The prompt dims the player column and stores its buttons.
  g_libmgr_tab = LIBMGR_FOLDERS;
  libmgr_refresh();
  g_libmgr_confirm = 1;
  g_libmgr_confirm_root = 1;
  SDL_SetRenderDrawColor(r, 200, 200, 200, 255);
  SDL_RenderClear(r);
  draw_library_manager_overlay(r, 1200);
  SDL_DestroySurface(px);
  px = SDL_RenderReadPixels(r, nullptr);
  ASSERT_NE(px, nullptr);
  EXPECT_LT((colour(100, 100) >> 16) & 0xFF, 200u);
  EXPECT_FLOAT_EQ(g_libmgr_yes_x, 1200.0f - 382);
  EXPECT_FLOAT_EQ(g_libmgr_no_x, 1200.0f - 260);
  EXPECT_GT(distinct(818, 291, 1180, 307), 2u);  // the root's path

  SDL_DestroySurface(px);
  UiFont_Close(g_font_small);
  UiFont_Close(g_font_meta);
  g_font_small = g_font_meta = nullptr;
}

// Album covers in the grid are decoded on the worker, never while drawing; a
// bomb among them is logged once and never becomes a texture.
TEST_F(LibraryPanes, GridCoversAreDecodedAsideAndABombIsNeverShown) {
  const std::string good = music + "/Rock/Abbey/cover.png", bomb = music + "/Rock/Dark/cover.png";
  hostile::write(good, hostile::good_png());
  hostile::write(bomb, hostile::pictures()[0].bytes);
  lib.reset();
  lib = std::make_unique<libfx::Library>(tmp, std::vector<std::string>{music, music2});
  ASSERT_TRUE(lib->ok);
  SoftwareCanvas canvas(960, 640);
  ASSERT_TRUE(canvas.r);
  SDL_Renderer* r = canvas.r;
  TexCache_Init(nullptr, nullptr);
  // Albums without a cover ask the online search: a closed loopback port.
  ArtworkSearch_SetBaseAddress("http://127.0.0.1:1");
  OnlineCover_SetCacheDir(tmp.at("library_cache"));
  g_libbrowser_visible = 1;
  g_libtab = LIB_TAB_ALBUMS;
  auto key = [](const std::string& p) { return "alb:" + p; };

  libview_draw_browser(r, nullptr);
  EXPECT_EQ(tex_cache_get(key(good).c_str()), nullptr) << "decoded while drawing";
  const std::string refused = "[LibView] cover not shown: " + bomb + " (PNG of 30000x30000 px: over the limits)";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int made = 0;
  while ((!tex_cache_get(key(good).c_str()) || log->count(refused) == 0) && std::chrono::steady_clock::now() < end) {
    made += libview_take_covers(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(made, 1);
  EXPECT_NE(tex_cache_get(key(good).c_str()), nullptr);
  EXPECT_EQ(log->count(refused), 1) << log->text();
  // Drawn again: the good one from the cache, the bomb not asked again.
  libview_draw_browser(r, nullptr);
  EXPECT_EQ(libview_take_covers(r), 0);
  EXPECT_EQ(tex_cache_get(key(bomb).c_str()), nullptr);

  libview_covers_shutdown();
  OnlineCover_Shutdown();
  ArtworkSearch_SetBaseAddress("");
  TexCache_Shutdown();
  g_libbrowser_visible = 0;
}
