// The Config pane in the player's window (SDL's dummy video driver): the C
// key and the gear widen the window and open it, rows and drop-downs by key
// and by pointer at the geometry the pane stored as it drew, the pane's
// pixels and a screenshot of it, and closing it (title-bar X, button, Esc).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/crash_report.h"
#include "core/output_select.h"
#include "core/playlist.h"
#include "core/self_tests.h"
#include "core/side_panes.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "ui/config_pane_draw.h"
#include "ui/config_pane_model.h"
#include "library/music_library.h"
#include "ui/library_browser.h"
#include "ui/library_manager.h"
#include "ui/library_search.h"
#include "ui/love_file.h"
#include "ui/main_menu.h"
#include "ui/playlist_pane.h"
#include "ui/now_playing.h"
#include "ui/ui_theme.h"
#include "ui/window_caption.h"

using namespace core_fixtures;

namespace {

struct Px {
  Uint8 r = 0, g = 0, b = 0, a = 0;
};

struct AppConfigPane : ::testing::Test {
  AppContext* c = nullptr;
  std::string dir;

  void SetUp() override {
    dir = make_temp_dir("cfgpane");
    c = app_start_headless(dir + "/out.raw");
    ASSERT_TRUE(c && c->window && c->renderer);
    // Shared output in PCM: the rate row offers all eight rates.
    c->dac_output_device = 0;
    c->dac_output_mode = 0;
  }
  void TearDown() override {
    app_stop_headless(c);
    remove_tree(dir);
  }
  std::string log() const { return read_file(app_settings_folder() + "/Sonaveil.log"); }
  size_t count(const std::string& s) const {
    const std::string t = log();
    size_t n = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) n++;
    return n;
  }
  void key(SDL_Scancode sc) {
    SDL_Event e{};
    e.key.type = SDL_EVENT_KEY_DOWN;
    e.key.scancode = sc;
    e.key.down = true;
    e.key.key = 1;  // a real key, not a synthetic one
    SDL_AppEvent(c, &e);
    app_frame(c);
  }
  void click(float x, float y, int clicks = 1) {
    SDL_Event e{};
    e.button.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.down = true;
    e.button.clicks = (Uint8)clicks;
    e.button.x = x;
    e.button.y = y + (float)ui_caption_height();
    SDL_AppEvent(c, &e);
    e.button.type = SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.down = false;
    SDL_AppEvent(c, &e);
    app_frame(c);
  }
  int width() {
    int w = 0, h = 0;
    SDL_GetWindowSize(c->window, &w, &h);
    return w;
  }
  // The pane drawn on its own over a black frame, read back before it is
  // presented.
  SDL_Surface* draw_pane() {
    SDL_SetRenderViewport(c->renderer, nullptr);
    SDL_SetRenderDrawColor(c->renderer, 0, 0, 0, 255);
    SDL_RenderClear(c->renderer);
    const SDL_Rect content{0, ui_caption_height(), width(), 640};
    SDL_SetRenderViewport(c->renderer, &content);
    side_panes_draw(c->renderer, c);
    SDL_SetRenderViewport(c->renderer, nullptr);
    return SDL_RenderReadPixels(c->renderer, nullptr);
  }
  // The pane drawn and kept as `file` in the build folder; the pixel at
  // content (x, y).
  Px shot(const char* file, int x, int y) {
    SDL_Surface* s = draw_pane();
    if (!s) return Px{};
    const Px p = at(s, x, y + ui_caption_height());
#ifdef SONAVEIL_SHOT_DIR
    EXPECT_TRUE(IMG_SavePNG(s, (std::string(SONAVEIL_SHOT_DIR) + "/" + file).c_str())) << SDL_GetError();
#endif
    SDL_DestroySurface(s);
    return p;
  }
  static Px at(SDL_Surface* s, int x, int y) {
    Px p;
    SDL_ReadSurfacePixel(s, x, y, &p.r, &p.g, &p.b, &p.a);
    return p;
  }
};

}  // namespace

TEST_F(AppConfigPane, KeysOpenSelectAndCloseThePane) {
  ASSERT_EQ(width(), 480);
  key(SDL_SCANCODE_C);
  ASSERT_EQ(c->dac_config_visible, 1);
  EXPECT_EQ(c->dac_config_sel, 1);
  EXPECT_EQ(g_libview_open, 1);
  EXPECT_EQ(width(), 960);
  EXPECT_EQ(count("[LibView] pane open (mode config): window 960x640 (right border draggable)"), 1u);
  EXPECT_EQ(count("[Config] Opening VX DAC Config"), 1u);
  // Rows as drawn.
  EXPECT_FLOAT_EQ(g_cfg_row_y[1], 44.0f);
  EXPECT_FLOAT_EQ(g_cfg_row_y[12], 396.0f);
  CfgModelInput in;
  config_model_input(c, &in);
  for (int row = 1; row <= 12; row++) {
    if (is_config_item_greyed(&in, row)) EXPECT_EQ(g_cfg_sel_w[row], 0.0f) << row;
    else EXPECT_GE(g_cfg_sel_w[row], 104.0f) << row;
  }
  // Up from row 1 wraps to the last row that is not greyed; Down comes back.
  key(SDL_SCANCODE_UP);
  int expect = 12;
  while (is_config_item_greyed(&in, expect)) expect--;
  EXPECT_EQ(c->dac_config_sel, expect);
  key(SDL_SCANCODE_DOWN);
  EXPECT_EQ(c->dac_config_sel, 1);
  // Return opens the drop-down; Down moves its highlight; Esc only dismisses.
  key(SDL_SCANCODE_RETURN);
  ASSERT_EQ(g_cfg_dd_row, 1);
  const int hi = g_cfg_dd_hi;
  key(SDL_SCANCODE_DOWN);
  EXPECT_NE(g_cfg_dd_hi, hi);
  key(SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(g_cfg_dd_row, 0);
  EXPECT_EQ(c->dac_config_visible, 1);
  EXPECT_EQ(count("[Config] dropdown dismissed (ESC), value kept"), 1u);
  // Left and Right do nothing in the pane (no seek, no volume).
  const int vol = c->volume.load();
  key(SDL_SCANCODE_LEFT);
  EXPECT_EQ(c->volume.load(), vol);
  // Esc closes the pane and narrows the window; the settings are saved.
  key(SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(c->dac_config_visible, 0);
  EXPECT_EQ(g_libview_open, 0);
  EXPECT_EQ(width(), 480);
  EXPECT_EQ(count("[LibView] closed: window back to 480x640"), 1u);
  // C again opens, C closes.
  key(SDL_SCANCODE_C);
  EXPECT_EQ(c->dac_config_visible, 1);
  key(SDL_SCANCODE_C);
  EXPECT_EQ(c->dac_config_visible, 0);
  EXPECT_EQ(count("[Config] Closing config via C"), 1u);
}

TEST_F(AppConfigPane, PointerRowsDropDownsAndClose) {
  key(SDL_SCANCODE_C);
  ASSERT_EQ(c->dac_config_visible, 1);
  // The rate row (11): eight PCM rates, a list 216 high that would end at
  // 611 below its capsule, so it opens upwards with its top at 149.
  ASSERT_FLOAT_EQ(g_cfg_sel_y[11], 368.0f);
  click(700, g_cfg_row_y[11] + 10);
  ASSERT_EQ(g_cfg_dd_row, 11);
  EXPECT_EQ(c->dac_config_sel, 11);
  EXPECT_EQ(g_cfg_dd_n, 8);
  EXPECT_FLOAT_EQ(g_cfg_dd_y, 149.0f);
  EXPECT_EQ(count("[Config] Mouse row 11 opened dropdown (act 1)"), 1u);
  // A press on option 6 (192 kHz) sets it directly.
  click(g_cfg_dd_x + 20, g_cfg_dd_y + 4 + 26 * 6 + 10);
  EXPECT_EQ(g_cfg_dd_row, 0);
  EXPECT_EQ(c->dac_target_sample_rate, 192000);
  // A press outside the list closes it and then acts: here on row 6.
  click(700, g_cfg_row_y[11] + 10);
  ASSERT_EQ(g_cfg_dd_row, 11);
  click(700, g_cfg_row_y[6] + 10);
  EXPECT_EQ(c->dac_config_sel, 6);
  EXPECT_EQ(g_cfg_dd_row, 6);
  key(SDL_SCANCODE_ESCAPE);
  // The title-bar X closes the pane; so does the Close Config button.
  click(945, 15);
  EXPECT_EQ(c->dac_config_visible, 0);
  EXPECT_EQ(count("[Config] Closed via pane title-bar X"), 1u);
  EXPECT_EQ(width(), 480);
  key(SDL_SCANCODE_C);
  click(720, 555);
  EXPECT_EQ(c->dac_config_visible, 0);
  EXPECT_EQ(count("[Config] Closed via Close Config button"), 1u);
}

TEST_F(AppConfigPane, DrawsThePaneAndKeepsAScreenshot) {
  key(SDL_SCANCODE_C);
  ASSERT_EQ(c->dac_config_visible, 1);
  key(SDL_SCANCODE_DOWN);
  key(SDL_SCANCODE_RETURN);  // a drop-down open on the selected row
  ASSERT_GT(g_cfg_dd_row, 0);
  SDL_Surface* s = draw_pane();
  ASSERT_NE(s, nullptr);
  ASSERT_GE(s->w, 960);
  const int cap = ui_caption_height();
  auto is = [&](int x, int y, int r, int g, int b) {
    const Px p = at(s, x, y + cap);
    return p.r == r && p.g == g && p.b == b;
  };
  EXPECT_TRUE(is(100, 300, 0, 0, 0));       // the player column is left alone
  EXPECT_TRUE(is(500, 500, 38, 38, 38));    // pane background
  EXPECT_TRUE(is(800, 10, 52, 56, 64));     // title bar
  EXPECT_TRUE(is(955, 2, 72, 76, 86));      // close box
  EXPECT_TRUE(is(630, 555, 34, 37, 44));    // Close Config fill
  EXPECT_TRUE(is(720, 538, 104, 109, 120));  // its border
  // The highlight bar of the selected row (blended on the pane).
  const Px bar = at(s, 490, (int)g_cfg_row_y[c->dac_config_sel] + 1 + cap);
  EXPECT_GT(bar.r, 120);
  EXPECT_GT(bar.r, bar.b + 60);
  // The drop-down's fill where no option text lies.
  EXPECT_TRUE(is((int)(g_cfg_dd_x + g_cfg_dd_w - 3), (int)g_cfg_dd_y + 12, 34, 37, 44) ||
              is((int)(g_cfg_dd_x + g_cfg_dd_w - 5), (int)g_cfg_dd_y + 12, 200, 170, 90));
#ifdef SONAVEIL_SHOT_DIR
  EXPECT_TRUE(IMG_SavePNG(s, SONAVEIL_SHOT_DIR "/config_pane.png")) << SDL_GetError();
#endif
  SDL_DestroySurface(s);
}

TEST_F(AppConfigPane, MainMenuRunsCommandsThroughTheirKeys) {
  app_frame(c);
  click(8 + 17, 6 + 12);  // the menu button
  ASSERT_EQ(g_menu_open, 1);
  app_frame(c);
  EXPECT_FLOAT_EQ(g_menu_panel.x, 8.0f);
  EXPECT_FLOAT_EQ(g_menu_panel.y, 32.0f);
  EXPECT_FLOAT_EQ(g_menu_panel.h, 442.0f);
  auto row_y = [](int row) { return g_menu_panel.y + 13 + 26.0f * row + 12; };
  // A separator ignores the press and the menu stays open.
  click(60, row_y(5));
  EXPECT_EQ(g_menu_open, 1);
  // Hovering a row marks it; Esc closes the menu.
  SDL_Event m{};
  m.motion.type = SDL_EVENT_MOUSE_MOTION;
  m.motion.x = 60;
  m.motion.y = row_y(2) + (float)ui_caption_height();
  SDL_AppEvent(c, &m);
  EXPECT_EQ(g_menu_hover, 2);
  key(SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(g_menu_open, 0);
  EXPECT_EQ(c->dac_config_visible, 0);  // Esc went to the menu only
  // The Config item posts C: the pane opens on the next pass.
  click(25, 18);
  app_frame(c);
  click(60, row_y(11));
  EXPECT_EQ(g_menu_open, 0);
  app_frame(c);
  EXPECT_EQ(c->dac_config_visible, 1);
  // The Language row opens the submenu; a language is switched and saved.
  click(25, 18);
  app_frame(c);
  click(60, row_y(13));
  ASSERT_EQ(g_menu_lang_open, 1);
  app_frame(c);
  ASSERT_GT(g_menu_lang_panel.w, 0.0f);
  click(g_menu_lang_panel.x + 30, g_menu_lang_panel.y + 4 + 24 * 5 + 10);  // French
  EXPECT_EQ(g_menu_open, 0);
  EXPECT_EQ(c->language, 5);
  EXPECT_NE(read_file(app_settings_folder() + "/Config.cfg").find("language=5"), std::string::npos);
  click(25, 18);
  app_frame(c);
  click(g_menu_panel.x + 60, row_y(13));
  app_frame(c);
  click(g_menu_lang_panel.x + 30, g_menu_lang_panel.y + 4 + 10);  // English again
  EXPECT_EQ(c->language, 0);
  // The theme item posts Tab.
  click(25, 18);
  app_frame(c);
  click(60, row_y(7));
  app_frame(c);
  EXPECT_EQ(count("Theme mode changed to: "), 1u);
}

TEST_F(AppConfigPane, AboutBoxShowsTheBuildAndTakesTheKeys) {
  // The build id of the program's ELF file, as the fingerprint has it.
  const std::string build = about_build_line();
  ASSERT_EQ(build.rfind("Build ", 0), 0u);
  EXPECT_EQ(build.size(), 6u + 20u);
  EXPECT_EQ(build.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_NE(std::string(build_fingerprint_text()).find("buildid=" + build.substr(6)), std::string::npos);
  key(SDL_SCANCODE_A);
  ASSERT_EQ(c->about_visible, 1);
  EXPECT_FLOAT_EQ(g_about_scroll_y, 0.5f);  // one frame drawn: the credits moved
  // Keys under the box do nothing; Esc hides it.
  key(SDL_SCANCODE_C);
  EXPECT_EQ(c->dac_config_visible, 0);
  const Px title = shot("about_box.png", 400, 125);
  EXPECT_EQ(title.r, 60);
  EXPECT_EQ(title.g, 60);
  key(SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(c->about_visible, 0);
  // A click anywhere closes it.
  key(SDL_SCANCODE_A);
  click(300, 600);
  EXPECT_EQ(c->about_visible, 0);
}

TEST_F(AppConfigPane, PlaylistPaneChecksPlaysAndCloses) {
  // P without rows does nothing.
  key(SDL_SCANCODE_P);
  EXPECT_EQ(c->playlist_visible, 0);
  playlist_clear(c);
  for (int i = 0; i < 20; i++) {
    const std::string f = dir + "/t" + std::to_string(i) + ".wav";
    write_square_wav(f, 0.1, 0.2);
    playlist_append(c, f);
  }
  key(SDL_SCANCODE_P);
  ASSERT_EQ(c->playlist_visible, 1);
  EXPECT_EQ(width(), 960);
  EXPECT_EQ(c->playlist_sel, 0);
  // Down to row 17: the list scrolls so that it is the last visible row.
  for (int i = 0; i < 17; i++) key(SDL_SCANCODE_DOWN);
  EXPECT_EQ(c->playlist_sel, 17);
  EXPECT_EQ(c->playlist_scroll, 2);
  // A press on a row checks it; a second press unchecks it.
  auto row_y = [](int visible_row) { return g_pl_list_y + 28.0f * visible_row + 14; };
  click(700, row_y(3));  // row 5
  EXPECT_EQ(c->playlist_sel, 5);
  ASSERT_EQ(g_pl_check_paths.size(), 1u);
  click(700, row_y(3));
  EXPECT_TRUE(g_pl_check_paths.empty());
  click(700, row_y(8));  // rows 10, then 4
  click(700, row_y(2));
  ASSERT_EQ(g_pl_check_paths.size(), 2u);
  EXPECT_EQ(count("[Playlist] check row 10 - 1 checked"), 1u);
  const Px green = shot("playlist_pane.png", (int)g_pl_playck_x + 3, (int)g_pl_playck_y + 3);
  EXPECT_EQ(green.r, 46);
  EXPECT_EQ(green.g, 128);
  // Play checked: rows 10 and 4 first, in check order, then the rest.
  const std::string r10 = c->playlist_files[10], r4 = c->playlist_files[4], r0 = c->playlist_files[0];
  click(g_pl_playck_x + 20, g_pl_playck_y + 10);
  ASSERT_EQ(c->playlist_count(), 20);
  EXPECT_EQ(c->playlist_files[0], r10);
  EXPECT_EQ(c->playlist_files[1], r4);
  EXPECT_EQ(c->playlist_files[2], r0);
  EXPECT_EQ(count("[Playlist] reordered: 2 checked row(s) first + 18 kept"), 1u);
  EXPECT_EQ(c->current_file, r10);
  // Clear checks; the close box closes the pane and narrows the window.
  click(g_pl_clrck_x + 20, g_pl_clrck_y + 10);
  EXPECT_TRUE(g_pl_check_paths.empty());
  click(g_pl_exit_x + 15, g_pl_exit_y + 13);
  EXPECT_EQ(c->playlist_visible, 0);
  EXPECT_EQ(width(), 480);
  EXPECT_EQ(count("[Playlist] pane closed"), 1u);
  // P opens it again, Esc closes it; a double press plays a row.
  key(SDL_SCANCODE_P);
  ASSERT_EQ(c->playlist_visible, 1);
  const int scroll = c->playlist_scroll;
  click(700, row_y(1), 2);
  EXPECT_EQ(c->current_file, c->playlist_files[scroll + 1]);
  key(SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(c->playlist_visible, 0);
}

// The self-test modes, armed as the command line would arm them.
TEST_F(AppConfigPane, SelfTestsDriveTheWindow) {
  setenv("SONAVEIL_SELFTEST_DIR", dir.c_str(), 1);
  // A library with one album for the search step ("A").
  const std::string music = dir + "/music/Album A";
  std::filesystem::create_directories(music);
  write_square_wav(music + "/song.wav", 0.1, 0.1);
  ASSERT_EQ(MusicLib_AddRoot((dir + "/music").c_str()), 1) << MusicLib_LastError();
  ASSERT_TRUE(app_run_until(c, [] { return !MusicLib_IsScanning() && MusicLib_AlbumCount() >= 1; }, 15000));
  const std::string a = dir + "/a.wav", b = dir + "/b.wav";
  write_square_wav(a, 0.1, 0.3);
  write_square_wav(b, 0.1, 0.3);
  std::vector<std::string> args = {"Sonaveil_x64", "--menutest", "--drop-test", a, b, "--cfgdd-hold",
                                   "--cfgdd-row=11"};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  const int lang_before = c->language;
  const std::string config_before = read_file(app_config_path()), love_before = read_file(love_file());
  selftest_parse_args(5, argv.data());
  // The drop queues both files on the first frame.
  ASSERT_TRUE(app_run_until(c, [&] { return count("[DROP] test mode: queued 2 synthetic item(s)") == 1; }, 3000));
  ASSERT_TRUE(app_run_until(c, [&] { return c->playlist_count() == 2; }, 3000));
  EXPECT_EQ(c->playlist_files[0], a);
  // The menu test runs all its steps.
  ASSERT_TRUE(app_run_until(c, [&] { return count("[MENUTEST] DONE") == 1; }, 30000)) << log();
  for (int step = 1; step <= 26; step++) {
    if (step == 8) continue;  // a click, no check
    if (step == 18) {  // nothing is loved here
      EXPECT_EQ(count("[MENUTEST] step18 SKIP: loved=0"), 1u) << log();
      continue;
    }
    if (step == 21) {  // the meta line's heart loved the dropped file
      EXPECT_EQ(count("[MENUTEST] step21 PASS: loved(current) 0 -> 1"), 1u) << log();
      EXPECT_EQ(count("[Love] main heart add \"" + dir + "/"), 1u) << log();  // a or b, whichever plays
      continue;
    }
    EXPECT_EQ(count("[MENUTEST] step" + std::to_string(step) + " PASS"), 1u) << step << "\n" << log();
  }
  // A self-test leaves the settings folder as it found it: the language it
  // switched to and the track it loved are taken back, in memory and on disk.
  EXPECT_EQ(c->language, lang_before);
  EXPECT_EQ(read_file(app_config_path()), config_before);
  EXPECT_TRUE(love_paths().empty());
  EXPECT_EQ(read_file(love_file()), love_before);
  EXPECT_EQ(count("[MENUTEST] settings folder restored (Config.cfg, Love.cfg)"), 1u);
  LibraryBrowser_Reset();  // the search box keeps the test's "A"
  // The Config hold parks with the rate row's list open and keeps a shot.
  argv.erase(argv.begin() + 1, argv.begin() + 5);
  selftest_parse_args(3, argv.data());
  ASSERT_TRUE(app_run_until(c, [&] { return count("[CFGDD] screenshot") == 1; }, 8000)) << log();
  EXPECT_EQ(count("[CFGDD] parked with row 11 open"), 1u);
  EXPECT_EQ(g_cfg_dd_row, 11);
  EXPECT_EQ(count("cfg-dd-hold.png saved, "), 1u) << log();
  SDL_Surface* shot = IMG_Load((dir + "/cfg-dd-hold.png").c_str());
  ASSERT_NE(shot, nullptr);
  // The list's fill, right of the option texts, near its top.
  const Px p = at(shot, (int)(g_cfg_dd_x + g_cfg_dd_w) - 4, (int)g_cfg_dd_y + 14 + ui_caption_height());
  EXPECT_TRUE((p.r == 34 && p.g == 37 && p.b == 44) || (p.r == 200 && p.g == 170 && p.b == 90))
      << (int)p.r << "," << (int)p.g << "," << (int)p.b;
  SDL_DestroySurface(shot);
  EXPECT_TRUE(std::filesystem::exists(dir + "/cfg-dd-hold.bmp"));
  selftest_reset();
  unsetenv("SONAVEIL_SELFTEST_DIR");
  MusicLib_RemoveRoot((dir + "/music").c_str());
}

// With no file loaded the menu test has no heart to check on the meta line:
// that step is skipped, not failed, and the settings folder still ends as it
// was (here: a Config.cfg of the user's own and no Love.cfg at all).
TEST_F(AppConfigPane, MenuTestWithNoFileSkipsTheHeartAndLeavesTheSettings) {
  const std::string config = "language=0\nns_order=11\n";
  write_file(app_config_path(), config);
  std::remove(love_file().c_str());
  std::vector<std::string> args = {"Sonaveil_x64", "--menutest"};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  selftest_parse_args(2, argv.data());
  ASSERT_TRUE(app_run_until(c, [&] { return count("[MENUTEST] DONE") == 1; }, 30000)) << log();
  EXPECT_EQ(count("[MENUTEST] step21 SKIP"), 1u) << log();
  EXPECT_EQ(count("[MENUTEST] step21 FAIL"), 0u) << log();
  EXPECT_EQ(read_file(app_config_path()), config);
  EXPECT_FALSE(std::filesystem::exists(love_file())) << read_file(love_file());
  EXPECT_EQ(c->language, 0);
  selftest_reset();
  LibraryBrowser_Reset();  // the search box keeps the test's "A"
}

TEST_F(AppConfigPane, LibraryBrowserPagesTabsAndSearch) {
  const std::string music = dir + "/music";
  for (int i = 0; i < 10; i++) {
    const std::string album = music + "/Album " + std::to_string(i);
    std::filesystem::create_directories(album);
    write_square_wav(album + "/song.wav", 0.1, 0.1);
  }
  ASSERT_EQ(MusicLib_AddRoot(music.c_str()), 1) << MusicLib_LastError();
  ASSERT_TRUE(app_run_until(c, [] { return !MusicLib_IsScanning() && MusicLib_AlbumCount() == 10; }, 15000));
  key(SDL_SCANCODE_L);
  ASSERT_EQ(g_libbrowser_visible, 1);
  EXPECT_EQ(width(), 960);
  EXPECT_EQ(g_libtab, LIB_TAB_ALBUMS);
  // Ten albums: two pages; "1" and "2" are the page buttons.
  EXPECT_FLOAT_EQ(g_lib_cell_w, 448.0f / 3);
  EXPECT_FLOAT_EQ(g_lib_cell_h, 170.0f);
  EXPECT_EQ(g_lib_pgnum_val[0], 0);
  EXPECT_EQ(g_lib_pgnum_val[1], 1);
  EXPECT_EQ(g_lib_pgnum_x[2], 0.0f);
  const Px cell = shot("library_browser.png", (int)(g_lib_cell_x[4] + g_lib_cell_w / 2), (int)g_lib_cell_y[4] + 10);
  EXPECT_NE(cell.r + cell.g + cell.b, 0);  // the art square of a cell is drawn
  click(g_lib_pgnext_x + 20, g_lib_pg_y + 10);
  EXPECT_EQ(g_libtab_page[LIB_TAB_ALBUMS], 1);
  // Letters the browser does not use do nothing; C still opens Config...
  key(SDL_SCANCODE_TAB);  // a player key: the theme steps
  EXPECT_EQ(count("Theme mode changed to: "), 1u);
  // The Search tab takes typed text; Return searches.
  click(g_lib_tab_x[LIB_TAB_SEARCH] + 5, g_lib_tab_y + 10);
  EXPECT_EQ(g_libtab, LIB_TAB_SEARCH);
  EXPECT_EQ(g_libsearch_focus, 1);
  SDL_Event t{};
  t.text.type = SDL_EVENT_TEXT_INPUT;
  t.text.text = "Album";
  SDL_AppEvent(c, &t);
  EXPECT_EQ(g_libsearch_text, "Album");
  key(SDL_SCANCODE_RETURN);
  EXPECT_GE(g_libsearch_hits.size(), 1u);
  shot("library_search.png", 0, 0);
  // While the box has the keyboard, C is typed, not the Config key.
  key(SDL_SCANCODE_C);
  EXPECT_EQ(c->dac_config_visible, 0);
  // The close box closes the browser and narrows the window.
  click(945, 15);
  EXPECT_EQ(g_libbrowser_visible, 0);
  EXPECT_EQ(width(), 480);
  MusicLib_RemoveRoot(music.c_str());
}

TEST_F(AppConfigPane, LibraryManagerOpensDrawsAndCloses) {
  const std::string music = dir + "/music";
  for (int i = 0; i < 3; i++) {
    std::filesystem::create_directories(music + "/Album " + std::to_string(i));
    write_square_wav(music + "/Album " + std::to_string(i) + "/song.wav", 0.1, 0.1);
  }
  while (MusicLib_RootCount() > 0) MusicLib_RemoveRoot(MusicLib_RootAt(0).c_str());  // the start-up default
  ASSERT_EQ(MusicLib_AddRoot(music.c_str()), 1) << MusicLib_LastError();
  ASSERT_TRUE(app_run_until(c, [] { return !MusicLib_IsScanning() && MusicLib_TrackCount() == 3; }, 15000));
  key(SDL_SCANCODE_M);
  ASSERT_EQ(g_libmgr_visible, 1);
  EXPECT_EQ(width(), 960);
  EXPECT_EQ(count("[LibMgr] opened: 3 track(s), 1 folder(s), "), 1u) << log();
  // The geometry of a 960-wide window; the root row inked, the one below not.
  EXPECT_FLOAT_EQ(g_libmgr_panel_x, 490.0f);
  EXPECT_FLOAT_EQ(g_libmgr_panel_w, 460.0f);
  EXPECT_FLOAT_EQ(g_libmgr_exit_x, 920.0f);
  EXPECT_FLOAT_EQ(g_libmgr_pgnum_x[0], 490.0f + (464 - 38) / 2);
  EXPECT_EQ(g_libmgr_pgnum_x[1], 0.0f);
  SDL_Surface* s = draw_pane();
  ASSERT_NE(s, nullptr);
  auto distinct = [&](int y0) {
    std::vector<Uint32> seen;
    for (int y = y0 + 2; y < y0 + 18; y++)
      for (int x = 520; x < 900; x++) {
        const Px p = at(s, x, y + ui_caption_height());
        const Uint32 v = (Uint32)p.r << 16 | (Uint32)p.g << 8 | p.b;
        if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
      }
    return seen.size();
  };
  EXPECT_GT(distinct(118), 2u);       // "[-] <root>" over the selection bar
  EXPECT_EQ(distinct(118 + 20), 1u);  // no second row
  SDL_DestroySurface(s);
  // TRACKS: three rows with check boxes; a press checks the first.
  key(SDL_SCANCODE_TAB);
  ASSERT_EQ(g_libmgr_tab, LIBMGR_TRACKS);
  EXPECT_EQ(g_libmgr_item_n, 3);
  click(g_libmgr_chk_x + 100, g_libmgr_list_y + 5);
  EXPECT_EQ(libmgr_checked_count(), 1);
  EXPECT_GT(g_libmgr_playck_w, 0.0f);
  const Px box = shot("library_manager.png", (int)g_libmgr_chk_x + 2, (int)g_libmgr_list_y + 5);
  EXPECT_EQ(box.g, 190);  // the checked box's fill
  // Player keys still work; M closes the pane and narrows the window.
  key(SDL_SCANCODE_M);
  EXPECT_EQ(g_libmgr_visible, 0);
  EXPECT_EQ(width(), 480);
  // Open again: FOLDERS at the top, the check kept; the close box closes.
  key(SDL_SCANCODE_M);
  ASSERT_EQ(g_libmgr_visible, 1);
  EXPECT_EQ(g_libmgr_tab, LIBMGR_FOLDERS);
  EXPECT_EQ(libmgr_checked_count(), 1);
  // A dropped folder becomes a root while the manager is shown.
  const std::string more = dir + "/more";
  std::filesystem::create_directories(more);
  write_square_wav(more + "/one.wav", 0.1, 0.1);
  const std::string dropped = more + "/one.wav";  // a file: its folder is added
  SDL_Event d{};
  d.drop.type = SDL_EVENT_DROP_FILE;
  d.drop.data = dropped.c_str();
  SDL_AppEvent(c, &d);
  EXPECT_EQ(MusicLib_RootCount(), 2) << g_libmgr_msg;
  EXPECT_EQ(MusicLib_RootAt(1), more);
  EXPECT_EQ(g_libmgr_sel, 1);
  EXPECT_EQ(c->playlist_count(), 0);
  // A double press on the new root's tag asks; No keeps it.
  click(g_libmgr_panel_x + 2, g_libmgr_list_y + 25, 2);
  ASSERT_EQ(g_libmgr_confirm, 1);
  EXPECT_FLOAT_EQ(g_libmgr_yes_x, 960.0f - 382);
  click(g_libmgr_no_x + 5, g_libmgr_no_y + 5);
  EXPECT_EQ(g_libmgr_confirm, 0);
  EXPECT_EQ(MusicLib_RootCount(), 2);
  click(g_libmgr_exit_x + 5, g_libmgr_exit_y + 5);
  EXPECT_EQ(g_libmgr_visible, 0);
  EXPECT_EQ(count("[LibMgr] closed via title-bar X"), 1u);
  EXPECT_EQ(width(), 480);
  MusicLib_RemoveRoot(more.c_str());
  MusicLib_RemoveRoot(music.c_str());
}

TEST_F(AppConfigPane, LibraryManagerSelfTestRunsToItsEnd) {
  const std::string music = dir + "/dropped";
  std::filesystem::create_directories(music + "/Album");
  write_square_wav(music + "/Album/song.wav", 0.1, 0.1);
  const int roots = MusicLib_RootCount();
  std::vector<std::string> args = {"Sonaveil_x64", "--libmgr-test", music};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  selftest_parse_args(3, argv.data());
  ASSERT_TRUE(app_run_until(c, [&] { return count("[LibMgr] test complete: ") == 1; }, 15000)) << log();
  for (int step = 0; step <= 12; step++)
    EXPECT_EQ(count("[LibMgr] test step " + std::to_string(step) + " pushed"), 1u) << step;
  // The drop added the folder; no press removed a root.
  const std::string n = std::to_string(roots + 1);
  EXPECT_EQ(count(": " + music + "\n"), 1u) << log();  // "Added: ..." in the language of the run
  EXPECT_EQ(count("roots before row click = " + n), 1u);
  EXPECT_EQ(count("roots after row click = " + n + " (must"), 1u);
  EXPECT_EQ(count("roots with prompt up = " + n + " (must"), 1u);
  EXPECT_EQ(count("roots after answering No = " + n + " (must"), 1u);
  EXPECT_EQ(count("[LibMgr] confirm requested for root 0"), 1u);
  EXPECT_EQ(count("after TAB tab=1 "), 1u);
  EXPECT_EQ(count("back in FOLDERS tab=0 "), 1u);
  EXPECT_EQ(count("[LibMgr] test complete: " + n + " root(s)"), 1u);
  // L at the end hands the pane to the library browser.
  EXPECT_EQ(g_libmgr_visible, 0);
  EXPECT_EQ(g_libbrowser_visible, 1);
  // Without a folder after it the option arms nothing.
  selftest_reset();
  args = {"Sonaveil_x64", "--libmgr-test"};
  argv.clear();
  for (std::string& s : args) argv.push_back(s.data());
  selftest_parse_args(2, argv.data());
  for (int i = 0; i < 5; i++) app_frame(c);
  EXPECT_EQ(count("[LibMgr] test step 0 pushed"), 1u);
  MusicLib_RemoveRoot(music.c_str());
}

// What a newcomer changes from the window survives a restart: the output
// device, the output mode and the DSD gear (Config drop-downs, saved when
// the pane closes), the noise-shaping order and the language (the menu,
// saved at once). The colour theme lives for the run only and starts White.
TEST_F(AppConfigPane, SettingsChangedInTheWindowSurviveARestart) {
  auto choose = [&](int row, int option) {
    click(700, g_cfg_row_y[row] + 10);
    ASSERT_EQ(g_cfg_dd_row, row);
    click(g_cfg_dd_x + 20, g_cfg_dd_y + 4 + 26 * option + 10);
    ASSERT_EQ(g_cfg_dd_row, 0);
  };
  key(SDL_SCANCODE_C);
  ASSERT_EQ(c->dac_config_visible, 1);
  choose(7, 3);   // NS order 13 (a PCM row)
  choose(1, 1);   // WASAPI exclusive
  choose(3, 1);   // SDM (DSD)
  choose(11, 1);  // DSD128
  key(SDL_SCANCODE_ESCAPE);
  ASSERT_EQ(c->dac_config_visible, 0);
  EXPECT_EQ(c->dac_output_device, 2);
  EXPECT_EQ(c->dac_output_mode, 1);
  EXPECT_EQ(c->dac_upsample_ratio, 2);
  EXPECT_EQ(c->dac_ns_order, 13);
  // The language from the menu's submenu; a theme step with Tab.
  auto menu_row_y = [](int row) { return g_menu_panel.y + 13 + 26.0f * row + 12; };
  click(25, 18);
  app_frame(c);
  click(60, menu_row_y(13));
  app_frame(c);
  ASSERT_GT(g_menu_lang_panel.w, 0.0f);
  click(g_menu_lang_panel.x + 30, g_menu_lang_panel.y + 4 + 24 * 5 + 10);  // French
  ASSERT_EQ(c->language, 5);
  key(SDL_SCANCODE_TAB);
  EXPECT_NE(g_theme_mode, 1);

  app_stop_headless(c);
  c = app_start_headless(dir + "/again.raw");
  ASSERT_TRUE(c && c->window);
  EXPECT_EQ(c->dac_output_device, 2);
  EXPECT_EQ(c->dac_output_mode, 1);
  EXPECT_EQ(c->dac_upsample_ratio, 2);
  EXPECT_EQ(c->dac_ns_order, 13);
  EXPECT_EQ(c->language, 5);
  EXPECT_EQ(g_theme_mode, 1);
  // The pane shows what was kept.
  key(SDL_SCANCODE_C);
  CfgModelInput in;
  config_model_input(c, &in);
  EXPECT_EQ(cfg_row_index(&in, 1), 1);
  EXPECT_EQ(cfg_row_index(&in, 3), 1);
  EXPECT_EQ(cfg_row_index(&in, 11), 1);
  key(SDL_SCANCODE_ESCAPE);
  // The tests after this one start from the defaults again.
  app_stop_headless(c);
  write_file(app_settings_folder() + "/Config.cfg", "");
  c = app_start_headless(dir + "/out.raw");
  ASSERT_TRUE(c && c->window);
  EXPECT_EQ(c->language, 0);
}
