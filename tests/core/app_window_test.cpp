// The player window against the player's callbacks in this process (SDL's
// dummy video and audio drivers): presses at the rectangles the window stored
// as it drew and what they did to the engine, the record and the window; the
// covers' owners; a paused player drawing nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/viz_ring.h"
#include "core/app_paths.h"
#include "core/config_file.h"
#include "core/mixer_path.h"
#include "core/now_playing.h"
#include "core/player_window.h"
#include "core/pointer_input.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "library/music_library.h"
#include "tests/library/lib_fixture.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "platform/file_dialog.h"
#include "ui/config_pane_draw.h"
#include "ui/cover_art.h"
#include "ui/love_file.h"
#include "ui/mode_indicator.h"
#include "ui/now_playing.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_theme.h"
#include "ui/visualizer.h"
#include "ui/window_caption.h"

using namespace core_fixtures;

namespace {

std::vector<std::string> g_dialog_answer;
int g_dialog_calls = 0;
std::vector<std::string> dialog_hook(FileDialogKind, const std::string&) {
  g_dialog_calls++;
  return g_dialog_answer;
}

struct AppWindow : ::testing::Test {
  AppContext* c = nullptr;
  std::string dir;

  void SetUp() override {
    dir = make_temp_dir("pointer");
    if (!std::getenv("SONAVEIL_HOME")) {
      static const ProcessTempDir home("pointer_home");
      setenv("SONAVEIL_HOME", home.path.c_str(), 1);
    }
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SONAVEIL_SPLASH_MS", "0", 1);
    setenv("VIDOVOD_ODORIZ_LOG", "1", 1);
    unsetenv("VIDOVOD_ODORIZ_AUTOLOAD");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::remove((app_settings_folder() + "/Sonaveil.log").c_str());
    g_dialog_answer.clear();
    g_dialog_calls = 0;
    FileDialog_SetHook(dialog_hook);
    char arg0[] = "Sonaveil_x64";
    char* argv[] = {arg0, nullptr};
    void* state = nullptr;
    ASSERT_EQ(SDL_AppInit(&state, 1, argv), SDL_APP_CONTINUE);
    c = static_cast<AppContext*>(state);
    ASSERT_TRUE(c && c->ffmpeg_player && c->window && c->renderer);
  }
  void TearDown() override {
    if (c) SDL_AppQuit(c, SDL_APP_SUCCESS);
    delete c;
    FileDialog_SetHook(nullptr);
    unsetenv("VIDOVOD_ODORIZ_LOG");
    remove_tree(dir);
  }

  std::string log() const { return read_file(app_settings_folder() + "/Sonaveil.log"); }
  void frames(int n) {
    for (int i = 0; i < n; i++) app_frame(c);
  }
  bool run_until(const std::function<bool()>& done, int ms = 10000) { return app_run_until(c, done, ms); }

  // Events at content pixels (x, y) of the player column, or at window
  // pixels with `window_y`.
  void button(Uint32 type, float x, float y, int clicks, bool window_y) {
    SDL_Event e{};
    e.button.type = type;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.down = type == SDL_EVENT_MOUSE_BUTTON_DOWN;
    e.button.clicks = (Uint8)clicks;
    e.button.x = x;
    e.button.y = window_y ? y : y + (float)ui_caption_height();
    SDL_AppEvent(c, &e);
  }
  void press(float x, float y, int clicks = 1) { button(SDL_EVENT_MOUSE_BUTTON_DOWN, x, y, clicks, false); }
  void release(float x, float y, int clicks = 1) { button(SDL_EVENT_MOUSE_BUTTON_UP, x, y, clicks, false); }
  void click(float x, float y, int clicks = 1) {
    press(x, y, clicks);
    release(x, y, clicks);
  }
  void click_center(const SDL_FRect& r, int clicks = 1) { click(r.x + r.w / 2, r.y + r.h / 2, clicks); }
  void move(float x, float y) {
    SDL_Event e{};
    e.motion.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.x = x;
    e.motion.y = y + (float)ui_caption_height();
    SDL_AppEvent(c, &e);
  }
  void caption_click(int button_index) {
    int w = 0, h = 0;
    SDL_GetWindowSize(c->window, &w, &h);
    SDL_Rect b[3];
    titlebar_btn_rects(w, b);
    const float x = (float)(b[button_index].x + b[button_index].w / 2), y = (float)(b[button_index].y + 5);
    button(SDL_EVENT_MOUSE_BUTTON_DOWN, x, y, 1, true);
    button(SDL_EVENT_MOUSE_BUTTON_UP, x, y, 1, true);
    app_frame(c);
  }
  void window_size(int* w, int* h) { SDL_GetWindowSize(c->window, w, h); }

  void play(const std::vector<std::string>& files) {
    playlist_clear(c);
    for (const std::string& f : files) playlist_append(c, f);
    local_playlist_begin(c, 0);
    FFmpegPlayer* p = c->ffmpeg_player;
    ASSERT_TRUE(run_until([&] { return FFmpegPlayer_IsPlaying(p) && FFmpegPlayer_GetPositionMs(p) > 100; }))
        << log();
    // A frame with the progress drawn stores the bar's rectangle.
    ASSERT_TRUE(run_until([] { return g_prog_bar_hit_rect.w > 0; }, 3000));
  }
};

}  // namespace

TEST_F(AppWindow, PlaySeekBarAndVolumeReachTheEngine) {
  const std::string f = dir + "/long.wav";
  write_square_wav(f, 0.3, 10.0);
  play({f});
  FFmpegPlayer* p = c->ffmpeg_player;

  // The centre button pauses and resumes.
  click(240, 522.2f);
  EXPECT_TRUE(FFmpegPlayer_IsPaused(p));
  EXPECT_EQ(c->music_playing.load(), 0);
  frames(2);
  click(240 + 30, 522.2f);  // still inside the 38-pixel circle
  EXPECT_FALSE(FFmpegPlayer_IsPaused(p));
  EXPECT_EQ(c->music_playing.load(), 1);

  // A press on the bar seeks to that fraction; a drag follows the pointer.
  const SDL_FRect bar = g_prog_bar_hit_rect;
  const int64_t dur = FFmpegPlayer_GetDurationMs(p);
  press(bar.x + bar.w * 0.75f, bar.y + 10);
  EXPECT_EQ(g_mouse_dragging_progress, 1);
  EXPECT_NEAR((double)FFmpegPlayer_GetPositionMs(p), dur * 0.75, dur * 0.03);
  move(bar.x + bar.w * 0.25f, bar.y + 300);  // off the bar, still dragging
  EXPECT_NEAR((double)FFmpegPlayer_GetPositionMs(p), dur * 0.25, dur * 0.03);
  move(bar.x - 100, bar.y);
  EXPECT_LT(FFmpegPlayer_GetPositionMs(p), dur * 0.03);
  release(bar.x, bar.y);
  EXPECT_EQ(g_mouse_dragging_progress, 0);

  // Volume: the slider, the two buttons (which win over it) and a drag.
  click(240, 574);
  EXPECT_EQ(c->volume.load(), 50);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).volume, 50);
  EXPECT_GT(g_vol_pct_show_until, SDL_GetTicks());
  click(60, 574);
  EXPECT_EQ(c->volume.load(), 45);
  click(430, 574);
  EXPECT_EQ(c->volume.load(), 50);
  press(300, 574);
  EXPECT_EQ(g_mouse_dragging_volume, 1);
  move(500, 0);
  EXPECT_EQ(c->volume.load(), 100);
  move(10, 0);
  EXPECT_EQ(c->volume.load(), 0);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).volume, 0);
  release(10, 574);
  EXPECT_EQ(g_mouse_dragging_volume, 0);
  move(400, 0);
  EXPECT_EQ(c->volume.load(), 0) << "the drag ended";
}

TEST_F(AppWindow, SkipButtonsStepThePlaylistOrSeek) {
  const std::string a = dir + "/a.wav", b = dir + "/b.wav";
  write_square_wav(a, 0.3, 10.0);
  write_square_wav(b, 0.3, 10.0);
  play({a, b});
  // The first load of this configuration shows the card; the next does not.
  EXPECT_EQ(g_ui_reload_last_stage, UI_RELOAD_OPEN_AUDIO);
  const Uint64 cards = g_ui_reload_cards_drawn;
  EXPECT_GE(cards, 2u);
  press(326, 522.2f);
  EXPECT_EQ(g_skip_forward_pressed, 1);
  release(326, 522.2f);
  EXPECT_EQ(g_skip_forward_pressed, 0);
  EXPECT_EQ(c->playlist_current, 1);
  ASSERT_TRUE(run_until([&] { return !c->file_selected && c->current_file == b; }));
  EXPECT_EQ(g_ui_reload_cards_drawn, cards);
  click(154, 522.2f);
  EXPECT_EQ(c->playlist_current, 0);
  EXPECT_NE(log().find("[Mouse] Skip backward, play_mode=0"), std::string::npos);

  // Without rows a skip seeks 5 s.
  ASSERT_TRUE(run_until([&] { return !c->file_selected && FFmpegPlayer_IsPlaying(c->ffmpeg_player); }));
  playlist_clear(c);
  FFmpegPlayer* p = c->ffmpeg_player;
  const int64_t before = FFmpegPlayer_GetPositionMs(p);
  click(326, 522.2f);
  EXPECT_GE(FFmpegPlayer_GetPositionMs(p), before + 4500);
}

TEST_F(AppWindow, MetaLineButtonsAndTheCover) {
  const std::string a = dir + "/a.wav", b = dir + "/b.wav";
  write_square_wav(a, 0.3, 10.0);
  write_square_wav(b, 0.3, 10.0);
  play({a});

  // Add files: the O key's dialog; the chosen file becomes the playlist.
  ASSERT_GT(g_src_act_hit[0].w, 0.0f);
  g_dialog_answer = {b};
  click_center(g_src_act_hit[0]);
  ASSERT_TRUE(run_until([&] { return g_dialog_calls == 1 && !c->file_selected && c->current_file == b; })) << log();
  EXPECT_EQ(c->playlist_count(), 1);
  click_center(g_src_act_hit[0], 2);  // the second press of a double press
  frames(2);
  EXPECT_EQ(g_dialog_calls, 1);

  // The VX DAC switch: its press is the H key; the tooltip takes focus.
  ASSERT_GT(g_vx_sw_hit.w, 0.0f);
  click_center(g_vx_sw_hit);
  EXPECT_EQ(g_vx_tip_focus, 1);
  EXPECT_GT(g_vx_tip_until, SDL_GetTicks());
  click_center(g_vx_sw_hit, 2);
  frames(1);
  const std::string l = log();
  EXPECT_NE(l.find("[VX-Switch] click -> synthetic H (WASAPI - Direct PCM); clicks=1"), std::string::npos) << l;
  EXPECT_NE(l.find("[VX-Switch] click ignored (WASAPI - Direct PCM); clicks=2, first down already toggled"),
            std::string::npos);

  // Two presses on the visualiser change its colours; two on the cover open music.
  const int theme = g_viz_color_theme;
  click(240, 320);
  click(240, 320);
  EXPECT_EQ(g_viz_color_theme, (theme + 1) % 5);
  g_dialog_answer = {a, b};
  click(240, 160);
  EXPECT_EQ(g_dialog_calls, 1) << "one press only records";
  click(240, 160);
  EXPECT_EQ(g_dialog_calls, 2);
  EXPECT_EQ(c->playlist_count(), 2);
  EXPECT_EQ(c->current_file, a);
  EXPECT_NE(log().find("[Mouse] Album art double-click"), std::string::npos);
  click(240, 160);  // a third press starts a new pair
  EXPECT_EQ(g_dialog_calls, 2);
}

// The meta line's heart and the K key love and unlove the playing file in
// Love.cfg; neither does anything while a remote source plays.
TEST_F(AppWindow, TheHeartAndKLoveAndUnloveThePlayingFile) {
  const std::string a = dir + "/loved.wav";
  write_square_wav(a, 0.3, 10.0);
  play({a});
  ASSERT_TRUE(run_until([] { return g_main_heart_rect.w > 0; }, 3000));
  const std::string love_cfg = app_settings_folder() + "/Love.cfg";
  EXPECT_EQ(love_file(), love_cfg);
  click_center(g_main_heart_rect);
  EXPECT_EQ(love_is(a.c_str()), 1);
  EXPECT_NE(read_file(love_cfg).find("love=" + a + "\n"), std::string::npos);
  EXPECT_NE(log().find("[Love] main heart add \"" + a + "\""), std::string::npos) << log();
  auto key_k = [&] { app_key_down(c, SDL_SCANCODE_K, 'k'); };
  key_k();
  EXPECT_EQ(love_is(a.c_str()), 0);
  EXPECT_EQ(read_file(love_cfg).find(a), std::string::npos);
  EXPECT_NE(log().find("[Love] main heart remove \"" + a + "\""), std::string::npos);
  // A DLNA stream owns the window: no heart, and K changes nothing.
  c->play_mode.store(APP_PLAY_DLNA);
  g_force_redraw = 1;
  frames(2);
  EXPECT_EQ(g_main_heart_rect.w, 0.0f);
  key_k();
  EXPECT_EQ(love_is(a.c_str()), 0);
  c->play_mode.store(APP_PLAY_LOCAL);
  // A path the list cannot hold changes nothing and logs no removal.
  const std::string kept = c->current_file;
  c->current_file = "/" + std::string(kLovePathMax + 1, 'x') + ".wav";
  EXPECT_EQ(now_playing_love_toggle(c), -1);
  EXPECT_EQ(log().find("[Love] main heart remove \"/xxx"), std::string::npos);
  c->current_file = kept;
}

TEST_F(AppWindow, CaptionButtonsSwitchModesAndClose) {
  int w = 0, h = 0;
  window_size(&w, &h);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 640 + kCaptionH);

  caption_click(0);
  window_size(&w, &h);
  EXPECT_EQ(g_mini_mode, 1);
  EXPECT_EQ(h, 185 + kCaptionH);
  // A double press low in the mini window does nothing; in its top band it restores.
  click(240, 120, 2);
  frames(1);
  EXPECT_EQ(g_mini_mode, 1);
  click(240, 40, 2);
  frames(1);
  EXPECT_EQ(g_mini_mode, 0);
  window_size(&w, &h);
  EXPECT_EQ(h, 640 + kCaptionH);

  caption_click(1);
  window_size(&w, &h);
  EXPECT_EQ(g_cover_only, 1);
  EXPECT_EQ(w, 260);
  EXPECT_EQ(h, 260 + kCaptionH);
  caption_click(0);  // the mini button does nothing here
  EXPECT_EQ(g_mini_mode, 0);
  caption_click(1);
  window_size(&w, &h);
  EXPECT_EQ(g_cover_only, 0);
  EXPECT_EQ(w, 480);
  EXPECT_EQ(h, 640 + kCaptionH);

  // A side pane open: both requests only log.
  g_libview_open = 1;
  caption_click(0);
  caption_click(1);
  g_libview_open = 0;
  EXPECT_EQ(g_mini_mode, 0);
  EXPECT_EQ(g_cover_only, 0);

  // Close: the quit request (no desktop here, so the question cannot be asked).
  caption_click(2);
  frames(1);
  const std::string l = log();
  size_t at = 0;
  for (const char* line : {"[UI] Switched to mini mode", "[UI] Restored from mini mode", "[UI] Cover-only ON (260x260)",
                           "[UI] Cover-only OFF, size restored", "[UI] Mini-mode request ignored while a library pane is open",
                           "[UI] Cover-only request ignored while a library pane is open",
                           "[DLNA] Quit requested, stopping DLNA streaming if active"}) {
    at = l.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << l;
  }
}

// A track of a library album whose own folder has no picture shows the
// album's cover from the library (here the picture of its first disc's
// folder); a track the library does not know gets the next logo.
TEST_F(AppWindow, ATrackWithoutACoverShowsItsLibraryAlbumsCover) {
  const std::string root = dir + "/library", cd1 = root + "/CD1", cd2 = root + "/CD2";
  const libfx::Tags tags1 = {{"album", "Two Discs"}, {"artist", "Band"}, {"disc", "1"}, {"track", "1"}};
  libfx::Tags tags2 = tags1;
  tags2["disc"] = "2";
  ASSERT_TRUE(libfx::write_audio(cd1 + "/01.flac", tags1, 400));
  ASSERT_TRUE(libfx::write_audio(cd2 + "/01.flac", tags2, 400));
  {
    SDL_Surface* s = SDL_CreateSurface(24, 24, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_TRUE(IMG_SavePNG(s, (cd1 + "/folder.png").c_str()));
    SDL_DestroySurface(s);
  }
  const std::string loose = dir + "/loose.wav";
  write_square_wav(loose, 0.3, 2.0);
  UiLogos_Init(std::filesystem::path(SONAVEIL_EXE).parent_path().string(), c->renderer);
  ASSERT_EQ(MusicLib_AddRoot(root.c_str()), 1) << MusicLib_LastError();
  ASSERT_TRUE(libfx::wait_until([&] { return !MusicLib_IsScanning() && MusicLib_FindTrack((cd2 + "/01.flac").c_str()) >= 0; },
                                30000));
  playlist_clear(c);
  playlist_append(c, cd2 + "/01.flac");
  local_playlist_begin(c, 0);
  ASSERT_TRUE(run_until([&] { return !c->file_selected; })) << log();
  // Decoded aside: the cover comes in a later frame.
  ASSERT_TRUE(run_until([&] { return c->album_art && !ui_is_logo(c->album_art); })) << log();
  EXPECT_EQ(c->album_art, tex_cache_get((cd1 + "/folder.png").c_str())) << log();
  EXPECT_FALSE(c->album_art_owned) << "the cache's cover, borrowed";
  EXPECT_NE(log().find("Cover loaded from the library album: " + cd1 + "/folder.png"), std::string::npos);

  play({loose});
  ASSERT_TRUE(run_until([&] { return !c->file_selected && c->current_file == loose; }));
  ASSERT_TRUE(run_until([&] { return c->album_art != nullptr; })) << log();
  EXPECT_TRUE(ui_is_logo(c->album_art));
  MusicLib_RemoveRoot(root.c_str());
}

TEST_F(AppWindow, TabStepsTheThemesAndTheVolumeKeysShowTheirPercentage) {
  auto key = [&](SDL_Scancode sc) {
    SDL_Event e{};
    e.key.type = SDL_EVENT_KEY_DOWN;
    e.key.scancode = sc;
    e.key.down = true;
    SDL_AppEvent(c, &e);
  };
  frames(2);
  std::vector<int> modes;
  std::vector<Uint8> bg;
  for (int i = 0; i < 5; i++) {
    const Uint64 drawn = g_ui_frames_drawn;
    key((SDL_Scancode)43);  // Tab
    frames(1);
    EXPECT_GT(g_ui_frames_drawn, drawn) << "a new theme is drawn at once";
    modes.push_back(g_theme_mode);
    bg.push_back(g_theme.bg[0]);
  }
  EXPECT_EQ(modes, (std::vector<int>{3, 4, 5, 2, 1})) << "White, Green, Orange, Pink, Black and round";
  EXPECT_NE(bg[3], bg[4]) << "Black and White differ";
  EXPECT_NE(log().find("Theme mode changed to: "), std::string::npos);

  const int v = c->volume.load();
  g_vol_pct_show_until = 0;
  key((SDL_Scancode)82);  // Up
  EXPECT_EQ(c->volume.load(), v + 1);
  EXPECT_GT(g_vol_pct_show_until, SDL_GetTicks() + 1000);
  g_vol_pct_show_until = 0;
  key((SDL_Scancode)81);  // Down
  EXPECT_EQ(c->volume.load(), v);
  EXPECT_GT(g_vol_pct_show_until, SDL_GetTicks() + 1000);
}

TEST_F(AppWindow, TheLanguageSwitchIsSavedAtOnceAndRedrawn) {
  frames(2);
  for (int lang : std::vector<int>{UI_LANG_DE, -3, 99, UI_LANG_JA}) {
    SCOPED_TRACE(lang);
    const Uint64 drawn = g_ui_frames_drawn;
    player_set_language(c, lang);
    const int want = lang >= 0 && lang < UI_LANG_COUNT ? lang : UI_LANG_EN;
    EXPECT_EQ(g_lang, want);
    EXPECT_EQ(c->language, want);
    EXPECT_NE(read_file(app_config_path()).find("language=" + std::to_string(want) + "\n"), std::string::npos);
    frames(1);
    EXPECT_GT(g_ui_frames_drawn, drawn);
  }
  EXPECT_NE(log().find("[Lang] switch to 6 (Deutsch), Config.cfg saved"), std::string::npos) << log();
}

TEST_F(AppWindow, ADrawnFrameStopsTextInputSoKeysStayCommands) {
  frames(1);
  SDL_StartTextInput(c->window);
  ASSERT_TRUE(SDL_TextInputActive(c->window));
  g_force_redraw = 1;
  frames(1);
  EXPECT_FALSE(SDL_TextInputActive(c->window));
}

TEST_F(AppWindow, APausedTrackDrawsNoFrames) {
  const std::string f = dir + "/long.wav";
  write_square_wav(f, 0.3, 10.0);
  play({f});
  click(240, 522.2f);
  ASSERT_TRUE(FFmpegPlayer_IsPaused(c->ffmpeg_player));
  // The dot and the bars fade out over 260 ms, a status notice of the start
  // goes at its time; then the window rests.
  run_until([] { return false; }, 600);
  run_until([&] { return SDL_GetTicks() > c->output_mode_msg_until; }, 10000);
  frames(1);
  const Uint64 drawn = g_ui_frames_drawn;
  frames(30);
  EXPECT_EQ(g_ui_frames_drawn, drawn) << "nothing changes, nothing is drawn";
  click(60, 574);  // a volume step draws again
  frames(1);
  EXPECT_GT(g_ui_frames_drawn, drawn);
}

// The file engine feeds the visualiser ring itself; the mixer's hook must not
// add its own (silent) blocks in between.
TEST_F(AppWindow, WhileTheEngineFeedsTheVisualiserTheMixerLeavesTheRingAlone) {
  const std::string f = dir + "/long.wav";
  write_square_wav(f, 0.3, 10.0);
  play({f});
  EXPECT_EQ(g_ffmpeg_viz_active.load(), 1);
  run_until([] { return false; }, 400);
  std::vector<float> recent(8192);
  {
    std::lock_guard<std::mutex> lock(g_audio_ring_cs);
    const int pos = g_audio_buffer_pos.load();
    for (int i = 0; i < (int)recent.size(); i++)
      recent[i] = g_audio_buffer[(pos - 1 - i + kVizRingSize) % kVizRingSize];
  }
  int silent = 0;
  for (float v : recent) silent += v == 0.0f;
  EXPECT_EQ(silent, 0) << "the square wave never rests at 0";
  click(240, 522.2f);
  ASSERT_TRUE(FFmpegPlayer_IsPaused(c->ffmpeg_player));
  frames(1);
  EXPECT_EQ(g_ffmpeg_viz_active.load(), 0) << "paused: the mixer's path may feed the ring again";
}

TEST_F(AppWindow, CoversChangeOwnerWithoutDanglingTextures) {
  SDL_Renderer* r = c->renderer;
  auto texture = [&] { return SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 2, 2); };
  // The logos beside the program (this test runs from another folder).
  UiLogos_Init(std::filesystem::path(SONAVEIL_EXE).parent_path().string(), r);
  SDL_Texture* logo = ui_logo_texture(0);
  ASSERT_NE(logo, nullptr);
  player_cover_set(c, logo, false);
  // An owned cover (made from picture bytes) is destroyed when replaced, after
  // album_art has moved on; borrowed ones (logos, cache covers) never are.
  SDL_Texture* embedded = texture();
  player_cover_set(c, embedded, true, {1, 2, 3});
  EXPECT_TRUE(SDL_TextureIsLive(logo));
  SDL_Texture* cached = texture();
  ASSERT_GE(tex_cache_put("/music/folder.jpg", cached), 0);
  player_cover_set(c, cached, false);
  EXPECT_FALSE(SDL_TextureIsLive(embedded));
  EXPECT_TRUE(c->album_art_bytes.empty());
  player_cover_set(c, logo, false);
  EXPECT_TRUE(SDL_TextureIsLive(cached)) << "the cache keeps its cover";
  // A track with a folder cover borrows the cache's; the next one without
  // any cover shows the next logo; the window draws each.
  const std::string a = dir + "/with cover/a.wav", b = dir + "/b.wav";
  std::filesystem::create_directories(dir + "/with cover");
  {
    SDL_Surface* s = SDL_CreateSurface(32, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_TRUE(IMG_SavePNG(s, (dir + "/with cover/folder.png").c_str()));
    SDL_DestroySurface(s);
  }
  write_square_wav(a, 0.3, 2.0);
  write_square_wav(b, 0.3, 2.0);
  play({a});
  ASSERT_TRUE(run_until([&] { return c->album_art != nullptr; })) << log();
  EXPECT_TRUE(tex_cache_holds(c->album_art));
  EXPECT_FALSE(c->album_art_owned);
  play({b});
  ASSERT_TRUE(run_until([&] { return c->album_art != nullptr; })) << log();
  EXPECT_TRUE(ui_is_logo(c->album_art));
  EXPECT_EQ(ui_logo_index(), 1);
  frames(2);
  // Every texture of the window is gone before the renderer goes.
  player_cover_set(c, texture(), true);
  player_window_close(c);
  EXPECT_EQ(SDL_AdapterLiveTextureCount(), 0);
  EXPECT_EQ(c->album_art, nullptr);
}

// Reduced motion: Config.cfg's reduce_motion (1 on, 0 off) wins over the
// desktop; -1, the default, and any other value follow the desktop.
TEST(AppWindowSettings, ReducedMotionComesFromTheSettingElseTheDesktop) {
  app_test_home();
  const std::string dir = make_temp_dir("motion");
  struct Case {
    const char* line;
    int want;  // -1: the desktop's answer
    const char* written;
  } cases[] = {{"reduce_motion=1\n", 1, "reduce_motion=1\n"},
               {"reduce_motion=0\n", 0, "reduce_motion=0\n"},
               {"reduce_motion=7\n", -1, "reduce_motion=-1\n"},
               {"", -1, "reduce_motion=-1\n"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    std::remove(app_config_path().c_str());
    if (*k.line) write_file(app_config_path(), k.line);
    AppContext* c = app_start_headless(dir + "/mixer.raw");
    ASSERT_NE(c, nullptr);
    const int got = ui_reduce_motion();
    save_config(c);
    app_stop_headless(c);
    ui_set_reduce_motion_setting(-1);
    EXPECT_EQ(got, k.want < 0 ? ui_reduce_motion() : k.want);
    EXPECT_NE(read_file(app_config_path()).find(k.written), std::string::npos) << read_file(app_config_path());
  }
  std::remove(app_config_path().c_str());
  remove_tree(dir);
}

// Every text the window draws stays inside the window and inside the box it
// was given, and no two texts overlap, in each of the eleven languages, in
// the player column and in each side pane. The boxes are what draw_text
// itself recorded, not guessed from pixels.
TEST_F(AppWindow, EveryTextFitsItsBoxInEveryLanguage) {
  const std::string f = dir + "/long.wav";
  write_square_wav(f, 0.3, 30.0);
  play({f});
  struct Pane {
    const char* name;
    SDL_Scancode key;  // opens it and closes it again; 0: the column alone
  } panes[] = {{"column", (SDL_Scancode)0},
               {"config", SDL_SCANCODE_C},
               {"playlist", SDL_SCANCODE_P},
               {"library", SDL_SCANCODE_L},
               {"manager", SDL_SCANCODE_M}};
  std::vector<std::string> faults;
  g_cfg_dd_row = 0;  // no drop-down list left open over the pane's rows
  auto inside = [](const SDL_FRect& a, float x0, float x1) { return a.x >= x0 - 0.5f && a.x + a.w <= x1 + 0.5f; };
  for (int lang = 0; lang < UI_LANG_COUNT; lang++) {
    player_set_language(c, lang);
    for (const Pane& p : panes) {
      if (p.key) app_key_down(c, p.key, 0);
      frames(2);
      g_force_redraw = 1;
      ui_text_record(true);
      frames(1);
      const std::vector<UiTextBox> boxes = ui_text_recorded();
      ui_text_record(false);
      int win_w = 0, win_h = 0;
      SDL_GetWindowSize(c->window, &win_w, &win_h);
      const std::string where = "language " + std::to_string(lang) + ", " + p.name + ": ";
      EXPECT_FALSE(boxes.empty()) << where << "nothing was recorded";
      auto at = [](const SDL_FRect& a) {
        return " [" + std::to_string((int)a.x) + ".." + std::to_string((int)(a.x + a.w)) + " x " +
               std::to_string((int)a.y) + ".." + std::to_string((int)(a.y + a.h)) + "]";
      };
      for (size_t i = 0; i < boxes.size(); i++) {
        const UiTextBox& b = boxes[i];
        if (!inside(b.box, 0, (float)win_w) || b.box.y < -0.5f || b.box.y + b.box.h > 640.5f)
          faults.push_back(where + "\"" + b.text + "\"" + at(b.box) + " leaves the window " + std::to_string(win_w));
        if (b.has_parent && !inside(b.box, b.parent.x, b.parent.x + b.parent.w))
          faults.push_back(where + "\"" + b.text + "\"" + at(b.box) + " leaves its box" + at(b.parent));
        for (size_t j = 0; j < i; j++) {
          const SDL_FRect& a = boxes[j].box;
          const float ox = std::min(a.x + a.w, b.box.x + b.box.w) - std::max(a.x, b.box.x);
          const float oy = std::min(a.y + a.h, b.box.y + b.box.h) - std::max(a.y, b.box.y);
          if (ox > -1.0f && oy > 2.0f)  // touching side by side counts; lines may share a row of spacing
            faults.push_back(where + "\"" + b.text + "\"" + at(b.box) + " meets \"" + boxes[j].text + "\"" + at(a));
        }
      }
      if (p.key) {
        app_key_down(c, p.key, 0);
        frames(2);
      }
    }
  }
  player_set_language(c, 0);
  std::string all;
  for (const std::string& s : faults) all += s + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " texts out of place:\n" << all;
}
