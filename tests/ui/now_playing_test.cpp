// The now-playing view, its meta line and the caption on SDL's software
// renderer with the installed fonts: what a frame draws where, the redraw
// rule, frames that redraw only what changed, the cover choice and its
// publication, the mode indicator's rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/ui/ui_fixtures.h"
#include "ui/icons_ui.h"
#include "ui/love_file.h"
#include "ui/mode_indicator.h"
#include "ui/now_playing.h"
#include "ui/track_labels.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"
#include "ui/ui_theme.h"
#include "ui/visualizer.h"
#include "ui/window_caption.h"

using ui_fixtures::Canvas;
using ui_fixtures::g_fake_now;
using ui_fixtures::Rgba;

namespace {

float g_px = -1e6f, g_py = -1e6f;  // the pointer (window pixels); far away: outside
bool fake_pointer(float* x, float* y) {
  *x = g_px;
  *y = g_py;
  return g_px > -1e5f;
}

struct Published {
  const void* identity;
  std::vector<unsigned char> bytes;
  std::string file;
};
std::vector<Published> g_published;
void record_publish(const void* identity, const unsigned char* b, int len, const char* file) {
  g_published.push_back({identity, b ? std::vector<unsigned char>(b, b + len) : std::vector<unsigned char>(),
                         file ? file : ""});
}

SDL_Texture* solid_texture(SDL_Renderer* r, Uint8 red, Uint8 green, Uint8 blue) {
  SDL_Surface* s = SDL_CreateSurface(16, 16, SDL_PIXELFORMAT_ARGB8888);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) SDL_WriteSurfacePixel(s, x, y, red, green, blue, 255);
  SDL_Texture* t = SDL_CreateTextureFromSurface(r, s);
  SDL_DestroySurface(s);
  return t;
}

// A disc of two colours and a notch, transparent around it: a turn shows.
void write_logo(const std::string& path) {
  const int n = 64;
  SDL_Surface* s = SDL_CreateSurface(n, n, SDL_PIXELFORMAT_ARGB8888);
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++) {
      const float dx = (float)x + 0.5f - n / 2.0f, dy = (float)y + 0.5f - n / 2.0f;
      if (dx * dx + dy * dy > (n / 2.0f - 1) * (n / 2.0f - 1)) continue;
      const bool notch = dy < -20 && std::fabs(dx) < 4;
      SDL_WriteSurfacePixel(s, x, y, notch ? 250 : dx < 0 ? 200 : 30, notch ? 250 : 60, dx < 0 ? 40 : 190, 255);
    }
  IMG_SavePNG(s, path.c_str());
  SDL_DestroySurface(s);
}

}  // namespace

class NowPlaying : public Canvas {
 protected:
  void SetUp() override {
    Canvas::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(UiFonts_Open(UI_LANG_EN)) << "fonts are installed by scripts/setup.sh";
    g_theme_mode = 1;
    refresh_ui_theme();
    ui_set_tick_source(ui_fixtures::fake_ticks);
    ui_set_pointer_source(fake_pointer);
    ui_set_reduce_motion_setting(0);
    g_px = g_py = -1e6f;
    g_fake_now = 100000;
    NowPlaying_Reset();
    Visualizer_Reset();
    g_mini_mode = g_cover_only = 0;
    g_published.clear();
    in.window = window;
    in.labels.current_file = "";
  }
  void TearDown() override {
    UiCaption_Remove(window);
    UiLogos_Shutdown();
    UiIcon_Shutdown();
    UiDraw_Shutdown();
    TrackLabels_Shutdown();
    UiFonts_Close();
    ui_set_tick_source(nullptr);
    ui_set_pointer_source(nullptr);
    ui_set_reduce_motion_setting(-1);
    g_mini_mode = g_cover_only = 0;
    Canvas::TearDown();
  }
  // One pass of the frame loop's drawing; true when it drew.
  bool frame() {
    if (!need_redraw(&in)) return false;
    draw_player_frame(renderer, &in);
    return true;
  }
  Rgba theme(const Uint8* c) const { return Rgba{c[0], c[1], c[2], 255}; }
  NowPlayingInput in;
};

TEST_F(NowPlaying, IdleDrawsOnceThenNothingUntilSomethingChanges) {
  in.volume = 40;
  EXPECT_TRUE(frame());  // the first frame is asked for
  // The hover caches start unset, so the first frames settle them.
  int settling = 0;
  while (settling < 3 && frame()) settling++;
  EXPECT_LT(settling, 3);
  for (int i = 0; i < 5; i++) {
    g_fake_now += 16;
    EXPECT_FALSE(frame()) << "idle frame " << i;
  }
  // A volume step: one frame with the toast, one more when it is due no more.
  in.volume = 45;
  g_vol_pct_show_until = g_fake_now + 1000;
  EXPECT_TRUE(frame());
  g_fake_now += 16;
  EXPECT_FALSE(frame());
  g_fake_now += 1000;
  EXPECT_TRUE(frame()) << "the toast's end is drawn";
  EXPECT_FALSE(frame());
  // A pane shown, then closed: at once, then a frame per frame interval while
  // open (none in between), one more to erase it.
  in.about_visible = 1;
  EXPECT_TRUE(frame());
  EXPECT_FALSE(frame()) << "no second frame within the interval";
  g_fake_now += kUiFrameMs;
  EXPECT_TRUE(frame());
  in.about_visible = 0;
  EXPECT_TRUE(frame());
  EXPECT_FALSE(frame());
  // Playing draws a frame per interval; a pause settles after the dot's
  // 260 ms fade.
  in.music_playing = 1;
  EXPECT_TRUE(frame());
  EXPECT_FALSE(frame());
  g_fake_now += kUiFrameMs - 1;
  EXPECT_FALSE(frame());
  g_fake_now += 1;
  EXPECT_TRUE(frame());
  in.music_playing = 0;
  int drawn = 0;
  for (int i = 0; i < 40; i++, g_fake_now += 16) drawn += frame();
  EXPECT_GE(drawn, 2);
  EXPECT_LE(drawn, 24) << "the fade ends";
  EXPECT_FALSE(frame());
  // Hovering the cover shows its tooltip once per entry, for 3 s.
  g_px = 240, g_py = 160;
  EXPECT_TRUE(frame());
  EXPECT_GT(g_cover_tip_until, g_fake_now);
  g_fake_now += 3001;
  EXPECT_TRUE(frame()) << "the tooltip's end";
  EXPECT_FALSE(frame());
  g_px = g_py = -1e6f;
  EXPECT_TRUE(frame());
  EXPECT_FALSE(frame());
  // The web console names its address after the last frame: it is drawn.
  in.web_host = "sonaveil.local";
  EXPECT_TRUE(frame());
  EXPECT_FALSE(frame());
}

TEST_F(NowPlaying, NormalFrameDrawsEveryBlockWhereTheLayoutSays) {
  in.music_playing = 1;
  in.volume = 60;
  in.labels.file_title = "A Title Line";
  in.labels.file_artist = "An Artist";
  in.labels.current_file = "/music/An Artist - A Title Line.flac";
  in.labels.sample_rate = 44100, in.labels.sample_bits = 16, in.labels.bitrate_kbps = 1411;
  in.progress_known = true;
  in.pos_ms = 83000, in.rem_ms = 165000, in.ratio = 83.0f / 248.0f;
  draw_player_frame(renderer, &in);
  const auto px = grab();
  const UITheme& t = g_theme;
  const Rgba bg = theme(t.bg);
  EXPECT_TRUE(px[5 * 480 + 5] == bg);
  // The placeholder disc (no logo loaded) in the accent at the cover's centre.
  EXPECT_TRUE(px[161 * 480 + 240] == theme(t.accent));
  EXPECT_TRUE(px[161 * 480 + 150] == bg) << "outside the disc";
  EXPECT_GT(Canvas::ink(px, 28, 380, 452, 405, bg), 100) << "title";
  EXPECT_GT(Canvas::ink(px, 28, 414, 452, 436, bg), 50) << "artist";
  EXPECT_GT(Canvas::ink(px, 28, 463, 90, 482, bg), 20) << "elapsed";
  EXPECT_GT(Canvas::ink(px, 390, 463, 452, 482, bg), 20) << "remaining";
  int right = -1;
  for (int x = 452; x > 380 && right < 0; x--)
    if (Canvas::ink(px, x, 463, x + 1, 482, bg)) right = x;
  EXPECT_GE(right, 448) << "the remaining time ends at x 452";
  EXPECT_TRUE(px[456 * 480 + 40] == theme(t.bar_fill)) << "progress fill";
  EXPECT_TRUE(px[456 * 480 + 400] == theme(t.bar_track)) << "progress track";
  EXPECT_GT(Canvas::ink(px, 216, 498, 264, 546, bg), 200) << "play/pause";
  EXPECT_GT(Canvas::ink(px, 136, 504, 172, 540, bg), 50) << "previous";
  EXPECT_TRUE(px[570 * 480 + 100] == theme(t.bar_fill)) << "volume fill";
  EXPECT_TRUE(px[570 * 480 + 400] == theme(t.bar_track)) << "volume track";
  EXPECT_GT(Canvas::ink(px, 100, 606, 380, 630, bg), 100) << "key hint";
  in.web_host = "sonaveil.local:8080";
  EXPECT_GT(Canvas::ink(px, 60, 358, 130, 378, bg), 30) << "source label";
  EXPECT_GT(g_vx_sw_hit.w, 0.0f);
  EXPECT_GT(g_src_act_hit[0].w, 0.0f);
  EXPECT_FLOAT_EQ(g_prog_bar_hit_rect.x, 28.0f);
  EXPECT_FLOAT_EQ(g_prog_bar_hit_rect.w, 424.0f);

  // The remote's address shows only while nothing plays and no toast is due.
  EXPECT_EQ(Canvas::ink(px, 120, 593, 360, 606, bg), 0);
  in.music_playing = 0;
  draw_player_frame(renderer, &in);
  EXPECT_GT(Canvas::ink(grab(), 120, 593, 360, 606, bg), 50) << "http://sonaveil.local:8080";
  g_vol_pct_show_until = g_fake_now + 500;
  draw_player_frame(renderer, &in);
  EXPECT_EQ(Canvas::ink(grab(), 120, 593, 360, 606, bg), 0);
  g_vol_pct_show_until = 0;
  in.music_playing = 1;

  // DLNA: the fill is read-only and the bar cannot be clicked.
  in.labels.play_mode = 2;
  draw_player_frame(renderer, &in);
  EXPECT_TRUE(grab()[456 * 480 + 40] == theme(t.bar_readonly));
  EXPECT_EQ(g_prog_bar_hit_rect.w, 0.0f);

  // CUE marks: passed marks light, marks ahead dark.
  in.labels.play_mode = 0;
  in.labels.cue_active = 1, in.labels.engine_loaded = true;
  const int64_t starts[3] = {0, 62000, 186000};  // r = 0.25 and 0.75 of 248 s
  in.cue_start_ms = starts, in.cue_track_count = 3, in.engine_duration_ms = 248000;
  draw_player_frame(renderer, &in);
  const auto cue = grab();
  const int passed = 27 + (int)(424 * 0.25), ahead = 27 + (int)(424 * 0.75);
  EXPECT_GT(cue[452 * 480 + passed].r, cue[452 * 480 + ahead].r) << "passed marks are lighter";
  EXPECT_TRUE(cue[452 * 480 + ahead - 6] == bg);
}

TEST_F(NowPlaying, MiniAndCoverOnlyLayouts) {
  const UITheme& t = g_theme;
  const Rgba bg = theme(t.bg);
  in.labels.file_title = "Mini Title";
  in.progress_known = true, in.ratio = 0.5f;
  g_mini_mode = 1;
  draw_player_frame(renderer, &in);
  auto px = grab();
  EXPECT_GT(Canvas::ink(px, 28, 126, 452, 150, bg), 50) << "title at the mini layout's line";
  EXPECT_EQ(Canvas::ink(px, 0, 190, 480, 640, bg), 0) << "nothing below the mini window";
  EXPECT_EQ(g_vx_sw_hit.w, 0.0f) << "no switch in mini mode";

  // Cover-only 260 x 260: a 240 square centred; the add buttons cannot be hit.
  g_cover_only = 1;
  SDL_SetWindowSize(window, 260, 260);
  in.publish_art = record_publish;
  SDL_Texture* cover = solid_texture(renderer, 200, 10, 10);
  in.album_art = cover;
  draw_player_frame(renderer, &in);
  px = grab();
  EXPECT_TRUE((px[130 * 480 + 130] == Rgba{200, 10, 10, 255}));
  EXPECT_TRUE((px[11 * 480 + 11] == Rgba{200, 10, 10, 255}));
  EXPECT_TRUE(px[8 * 480 + 8] == bg);
  EXPECT_EQ(g_src_act_hit[0].w, 0.0f);
  EXPECT_TRUE(g_published.empty()) << "cover-only mode publishes nothing";

  // A 50 x 50 window shows a 40-pixel cover.
  SDL_SetWindowSize(window, 50, 50);
  draw_player_frame(renderer, &in);
  px = grab();
  EXPECT_TRUE((px[25 * 480 + 25] == Rgba{200, 10, 10, 255}));
  EXPECT_TRUE((px[6 * 480 + 6] == Rgba{200, 10, 10, 255}));
  EXPECT_TRUE(px[4 * 480 + 4] == bg);
  SDL_SetWindowSize(window, 480, 640);
  SDL_DestroyTexture(cover);
}

TEST_F(NowPlaying, CoverChoiceAndWhatIsPublished) {
  ui_fixtures::Scratch dir;
  std::filesystem::create_directories(dir.dir / "assets/photo");
  for (int i = 1; i <= 4; i++) {
    SDL_Surface* s = SDL_CreateSurface(8, 8, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_TRUE(IMG_SavePNG(s, dir.at("assets/photo/music_logo" + std::to_string(i) + ".png").c_str()));
    SDL_DestroySurface(s);
  }
  UiLogos_Init(dir.dir.string(), renderer);
  SDL_Texture* logo1 = ui_logo_texture(0);
  ASSERT_NE(logo1, nullptr);
  SDL_Texture* local = solid_texture(renderer, 1, 2, 3);
  SDL_Texture* airplay = solid_texture(renderer, 4, 5, 6);
  g_album_rotation_deg = 33.0;

  struct Case {
    const char* what;
    SDL_Texture* art;
    bool dlna, airplay_on;
    SDL_Texture* want;
    double angle;
  } cases[] = {
      {"no cover: the current logo turns", nullptr, false, false, logo1, 33.0},
      {"a logo as the cover turns", logo1, false, false, logo1, 33.0},
      {"a real cover stands still", local, false, false, local, 0.0},
      {"the AirPlay cover wins over a local one", local, false, true, airplay, 0.0},
      {"a DLNA cover wins over the AirPlay one", local, true, true, local, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NowPlayingInput k;
    k.album_art = c.art;
    k.labels.dlna_streaming = c.dlna;
    k.labels.airplay_connected = c.airplay_on;
    k.airplay_cover = airplay;
    SDL_Texture* got = nullptr;
    double angle = -1;
    ui_cover_choice(&k, &got, &angle);
    EXPECT_EQ(got, c.want);
    EXPECT_DOUBLE_EQ(angle, c.angle);
  }

  // Publication: bytes go only with the picture they were made from.
  const unsigned char ap_bytes[4] = {0xFF, 0xD8, 0xFF, 0xE0}, own[3] = {0x89, 'P', 'N'};
  NowPlayingInput k;
  k.publish_art = record_publish;
  k.airplay_cover = airplay;
  k.airplay_art = ap_bytes, k.airplay_art_len = 4;
  ui_publish_cover(&k, logo1);
  ui_publish_cover(&k, airplay);
  ui_publish_cover(&k, local);  // AirPlay bytes are held, but a local cover shows
  k.album_art = local, k.album_art_bytes = own, k.album_art_len = 3;
  ui_publish_cover(&k, local);
  ASSERT_EQ(g_published.size(), 4u);
  EXPECT_EQ(g_published[0].identity, logo1);
  EXPECT_EQ(g_published[0].file, ui_logo_file(0));
  EXPECT_TRUE(g_published[0].bytes.empty());
  EXPECT_EQ(g_published[1].bytes.size(), 4u);
  EXPECT_EQ(g_published[2].identity, local);
  EXPECT_TRUE(g_published[2].bytes.empty()) << "no AirPlay bytes under a local cover";
  EXPECT_TRUE(g_published[2].file.empty());
  EXPECT_EQ(g_published[3].bytes, std::vector<unsigned char>(own, own + 3));

  // The normal layout publishes what it draws; next_logo moves on and loads.
  in.publish_art = record_publish;
  g_published.clear();
  draw_player_frame(renderer, &in);
  ASSERT_EQ(g_published.size(), 1u);
  EXPECT_EQ(g_published[0].identity, logo1);
  SDL_Texture* logo2 = next_logo();
  EXPECT_EQ(ui_logo_index(), 1);
  EXPECT_NE(logo2, nullptr);
  EXPECT_NE(logo2, logo1);
  EXPECT_TRUE(ui_is_logo(logo2));
  UiLogos_Shutdown();
  EXPECT_FALSE(SDL_TextureIsLive(logo1));
  SDL_DestroyTexture(local);
  SDL_DestroyTexture(airplay);
  EXPECT_FALSE(SDL_TextureIsLive(local));
  SDL_DestroyTexture(local);  // a second destroy is refused, not a crash
  EXPECT_FALSE(SDL_RenderTexture(renderer, local, nullptr, nullptr)) << "a destroyed texture is never drawn";
}

TEST(NowPlayingRules, VolumeWavesKeepTheirLevelWithHysteresis) {
  struct Step {
    int v, icon;
  } steps[] = {{50, 2}, {36, 2}, {30, 2}, {29, 1}, {37, 2}, {70, 3}, {63, 3}, {62, 2}, {69, 2},
               {70, 3}, {29, 1}, {100, 3}, {0, 0}, {50, 2}, {80, 3}, {20, 1}};
  g_vol_wave_level = 1;
  for (const Step& s : steps) EXPECT_EQ(volume_wave_icon(s.v), s.icon) << "v " << s.v;
  char buf[16];
  format_time_mmss(-5, buf, sizeof buf);
  EXPECT_STREQ(buf, "0:00");
  format_time_mmss(3723999, buf, sizeof buf);
  EXPECT_STREQ(buf, "62:03");
}

TEST(WindowCaption, ButtonsSpreadEvenlyAndTheStripDrags) {
  SDL_Rect b[3];
  titlebar_btn_rects(480, b);
  EXPECT_EQ(b[0].x, 93);
  EXPECT_EQ(b[1].x, 222);
  EXPECT_EQ(b[2].x, 351);
  EXPECT_EQ(b[0].w, kCaptionBtnW);
  EXPECT_EQ(b[0].y, (kCaptionH - kCaptionBtnH) / 2);
  struct Hit {
    int w, x, y, want;
  } hits[] = {{480, 93, 4, 0},   {480, 128, 25, 0}, {480, 129, 10, -1}, {480, 240, 10, 1}, {480, 386, 10, 2},
              {480, 5, 10, -1},  {480, 93, 26, -1}, {480, 93, 30, -2},  {480, -1, 10, -2}, {480, 480, 10, -2},
              {260, 38, 10, 0},  {260, 112, 10, 1}, {260, 221, 10, 2},  {100, 4, 10, 0}};
  for (const Hit& h : hits) EXPECT_EQ(titlebar_hit_test(h.w, h.x, h.y), h.want) << h.w << " " << h.x << "," << h.y;
}

TEST_F(NowPlaying, CaptionStripAndMaximizeTooltip) {
  UiCaption_Install(window);  // the dummy driver cannot drag; the strip is drawn
  ASSERT_EQ(ui_caption_height(), kCaptionH);
  SDL_SetWindowSize(window, 480, 640);
  in.labels.file_title = "Title";
  // Pointer over the cover-only button (the window's maximize box).
  SDL_Rect b[3];
  titlebar_btn_rects(480, b);
  g_px = (float)(b[1].x + 18), g_py = 12;
  EXPECT_EQ(ui_maximize_hover(window), 1);
  EXPECT_TRUE(frame());
  EXPECT_GT(g_max_tip_until, g_fake_now);
  draw_player_frame(renderer, &in);
  const auto px = grab();
  EXPECT_TRUE((px[2 * 480 + 2] == Rgba{240, 240, 240, 255})) << "caption face";
  EXPECT_TRUE((px[(b[0].y + b[0].h / 2) * 480 + b[0].x + 18] == Rgba{0, 0, 0, 255})) << "mini glyph";
  EXPECT_TRUE((px[(b[1].y + 7) * 480 + b[1].x + 10] == Rgba{0, 0, 0, 255})) << "cover glyph outline";
  EXPECT_GT(Canvas::ink(px, b[2].x, b[2].y, b[2].x + b[2].w, b[2].y + b[2].h, Rgba{240, 240, 240, 255}), 20);
  // The column starts below the strip: the tooltip bubble sits at content y 11.
  EXPECT_GT(Canvas::ink(px, b[1].x, kCaptionH + 12, b[1].x + 36, kCaptionH + 30, theme(g_theme.bg)), 20);
  g_fake_now += 3001;
  EXPECT_TRUE(frame()) << "the tooltip's end";
  g_cover_only = 1;
  draw_caption(renderer, 260);
  EXPECT_TRUE((grab()[15 * 480 + 38 + 18] == Rgba{160, 160, 160, 255})) << "mini glyph greyed in cover-only mode";
}

TEST_F(NowPlaying, MetaLineDotSwitchAndTooltips) {
  ui_set_reduce_motion_setting(0);
  in.music_playing = 1;
  draw_player_frame(renderer, &in);
  EXPECT_FLOAT_EQ(g_dot_amp_to, 1.0f);
  EXPECT_NEAR(ui_dot_amp_now(g_fake_now), 0.0f, 1e-6);
  g_fake_now += 130;
  EXPECT_NEAR(ui_dot_amp_now(g_fake_now), 0.75f, 1e-3) << "ease-out over 260 ms";
  g_fake_now += 200;
  EXPECT_FLOAT_EQ(ui_dot_amp_now(g_fake_now), 1.0f);

  // The switch slides on over 180 ms when the processing goes on.
  in.labels.proc_mode = 1;
  draw_player_frame(renderer, &in);
  EXPECT_EQ(g_vx_sw_target, 1);
  EXPECT_TRUE(ui_vx_switch_moving(g_fake_now));
  g_fake_now += 90;
  draw_player_frame(renderer, &in);
  EXPECT_GT(g_vx_sw_pos, 0.5f);
  EXPECT_LT(g_vx_sw_pos, 1.0f);
  g_fake_now += 200;
  draw_player_frame(renderer, &in);
  EXPECT_FLOAT_EQ(g_vx_sw_pos, 1.0f);
  // A relight blink runs the knob off and back on.
  ui_vx_sw_relight_blink();
  g_fake_now += 150;
  draw_player_frame(renderer, &in);
  EXPECT_EQ(g_vx_sw_blink_until, 0u);
  EXPECT_FLOAT_EQ(g_vx_sw_pos, 0.0f);
  g_fake_now += 200;
  draw_player_frame(renderer, &in);
  EXPECT_FLOAT_EQ(g_vx_sw_pos, 1.0f);

  // Hovering the switch opens its tooltip; leaving closes it unless focused.
  g_px = g_vx_sw_hit.x + 22, g_py = g_vx_sw_hit.y + 22;
  draw_player_frame(renderer, &in);
  EXPECT_EQ(g_vx_tip_until, g_fake_now + 3000);
  draw_player_frame(renderer, &in);
  const auto px = grab();
  EXPECT_GT(Canvas::ink(px, 300, (int)(g_vx_sw_hit.y + 40), 470, (int)(g_vx_sw_hit.y + 80), theme(g_theme.bg)), 100)
      << "the route text bubble";
  g_px = g_py = -1e6f;
  draw_player_frame(renderer, &in);
  EXPECT_EQ(g_vx_tip_until, 0u);
  g_px = g_vx_sw_hit.x + 2, g_py = g_vx_sw_hit.y + 2;
  draw_player_frame(renderer, &in);
  g_vx_tip_focus = 1;  // opened by a press
  g_px = g_py = -1e6f;
  draw_player_frame(renderer, &in);
  EXPECT_NE(g_vx_tip_until, 0u);
  g_fake_now += 3000;
  draw_player_frame(renderer, &in);
  EXPECT_EQ(g_vx_tip_until, 0u);
  EXPECT_EQ(g_vx_tip_focus, 0);

  // A source label that runs past x 186 becomes "...".
  in.labels.dac_output_device = 3, in.nb_probe_state = 3;
  draw_player_frame(renderer, &in);
  EXPECT_GT(Canvas::ink(grab(), 60, 358, 110, 378, theme(g_theme.bg)), 10) << "NAA";
}

// The heart of the playing local file: hollow, full once loved (at once),
// absent for remote sources and without a file.
TEST_F(NowPlaying, MetaLineHeartShowsWhetherThePlayingFileIsLoved) {
  std::string home = "/tmp/heartXXXXXX";
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  love_set_file(home + "/Love.cfg");
  const std::string file = home + "/a.wav";
  in.labels.current_file = file.c_str();
  ui_set_reduce_motion_setting(1);
  auto heart_ink = [&] {
    draw_player_frame(renderer, &in);
    const SDL_FRect h = g_main_heart_rect;
    return Canvas::ink(grab(), (int)h.x, (int)h.y, (int)(h.x + h.w), (int)(h.y + h.h), theme(g_theme.bg));
  };
  const int hollow = heart_ink();
  const SDL_FRect h = g_main_heart_rect;
  ASSERT_GT(h.w, 20.0f);
  EXPECT_FLOAT_EQ(h.x + h.w, 439.0f) << "455 - (w + 36) + w + 20";
  EXPECT_FLOAT_EQ(h.y, kLayoutNormal.meta_y - 8.0f);
  EXPECT_GT(h.x, g_vx_sw_hit.x + g_vx_sw_hit.w) << "not over the switch";
  EXPECT_GT(hollow, 20);
  ASSERT_EQ(love_toggle(file.c_str()), 1);
  const int full = heart_ink();
  EXPECT_GT(full, hollow + hollow / 3) << "the filled heart";
  ASSERT_EQ(love_toggle(file.c_str()), 0);
  EXPECT_EQ(heart_ink(), hollow);
  // AirPlay, DLNA and no file: nothing to press.
  for (int mode : {1, 2}) {
    in.labels.play_mode = mode;
    draw_player_frame(renderer, &in);
    EXPECT_EQ(g_main_heart_rect.w, 0.0f) << mode;
  }
  in.labels.play_mode = 0;
  in.labels.current_file = "";
  draw_player_frame(renderer, &in);
  EXPECT_EQ(g_main_heart_rect.w, 0.0f);
  std::remove((home + "/Love.cfg").c_str());
  rmdir(home.c_str());
  love_set_file("");
}

TEST(ModeIndicatorRules, SwitchStateDisplayRuleAndRouteText) {
  struct Sw {
    const char* what;
    void (*set)(TrackLabelInput&);
    int lit;
    bool disabled;
  } sw[] = {
      {"local, VX off", [](TrackLabelInput&) {}, 0, false},
      {"local, VX on", [](TrackLabelInput& in) { in.proc_mode = 1; }, 1, false},
      {"a DSD file on the mixer path", [](TrackLabelInput& in) { in.proc_mode = 1, in.dsd_file = true; }, 0, true},
      {"exclusive in DSD mode", [](TrackLabelInput& in) { in.dac_output_device = 2, in.dac_output_mode = 1; }, 1, false},
      {"ASIO DSD at ratio 1", [](TrackLabelInput& in) { in.dac_output_device = 1, in.dac_output_mode = 1, in.dac_upsample_ratio = 1; }, 0, false},
      {"ASIO DSD at ratio 2", [](TrackLabelInput& in) { in.dac_output_device = 1, in.dac_output_mode = 1, in.dac_upsample_ratio = 2; }, 1, false},
      {"DLNA on ASIO PCM at another rate",
       [](TrackLabelInput& in) {
         in.play_mode = 2, in.dac_output_device = 1, in.engine_loaded = true, in.engine_source_rate = 44100;
         in.dac_target_sample_rate = 352800;
       },
       1, false},
      {"AirPlay on WASAPI without its own output",
       [](TrackLabelInput& in) { in.play_mode = 1, in.airplay_upsample_enabled = 1; }, 1, false},
      {"AirPlay exclusive at the stream's rate",
       [](TrackLabelInput& in) {
         in.play_mode = 1, in.dac_output_device = 2, in.airplay_wasapi_out = true;
         in.airplay_stream_rate = in.airplay_wasapi_rate = 44100;
       },
       0, false},
  };
  for (const Sw& c : sw) {
    SCOPED_TRACE(c.what);
    TrackLabelInput in;
    c.set(in);
    bool disabled = !c.disabled;
    EXPECT_EQ(vx_switch_lit(&in, &disabled), c.lit);
    EXPECT_EQ(disabled, c.disabled);
  }
  EXPECT_EQ(vx_switch_lit(nullptr, nullptr), 0);
  EXPECT_EQ(vx_dac_display_on(nullptr), 0);
  TrackLabelInput ap;
  ap.play_mode = 1, ap.dac_output_device = 2, ap.airplay_wasapi_out = true;
  ap.airplay_stream_rate = 44100, ap.airplay_wasapi_rate = 96000;
  EXPECT_EQ(vx_dac_display_on(&ap), 1);
  ap.airplay_wasapi_rate = 0, ap.airplay_apx_vx_enabled = 0;
  EXPECT_EQ(vx_dac_display_on(&ap), 0);

  struct Route {
    void (*set)(TrackLabelInput&);
    const char* want;
  } routes[] = {
      {[](TrackLabelInput&) {}, "WASAPI - Direct PCM"},
      {[](TrackLabelInput& in) { in.proc_mode = 1; }, "WASAPI - PCM NS"},
      {[](TrackLabelInput& in) { in.dac_output_mode = 1, in.proc_mode = 1, in.dac_sdm_dsd_rate = 128; },
       "WASAPI - PCM NS - 352.8 kHz"},
      {[](TrackLabelInput& in) { in.dac_output_device = 3, in.dac_output_mode = 1, in.dac_sdm_dsd_rate = 64; },
       "WASAPI - DSD64 / DoP - 176.4 kHz"},
      {[](TrackLabelInput& in) { in.dac_output_device = 1, in.proc_mode = 1; }, "ASIO - PCM NS"},
      {[](TrackLabelInput& in) { in.dac_output_device = 1, in.dac_output_mode = 1, in.dac_sdm_dsd_rate = 0; },
       "ASIO - DSD64 / DoP - 176.4 kHz"},
      {[](TrackLabelInput& in) { in.dac_output_device = 2, in.proc_mode = 1, in.dac_target_sample_rate = 352800; },
       "WASAPI EX - PCM NS - 352.8 kHz"},
      {[](TrackLabelInput& in) { in.dac_output_device = 2, in.proc_mode = 1; }, "WASAPI EX - PCM NS"},
      {[](TrackLabelInput& in) {
         in.dac_output_device = 2, in.dac_output_mode = 1, in.dac_sdm_dsd_rate = 128;
         in.engine_p2d.bitclock = 5644800;
       },
       "WASAPI EX - DSD128 / DoP - 352.8 kHz"},
      {[](TrackLabelInput& in) {
         in.dac_output_device = 2, in.dop_active = 1, in.dop_out_gear = 64, in.dop_device_rate = 176400;
       },
       "WASAPI EX - DSD64 / DoP - 176.4 kHz"},
  };
  for (const Route& r : routes) {
    TrackLabelInput in;
    in.mixer_rate = 48000;
    r.set(in);
    char buf[96];
    ui_vx_status_label(&in, buf);
    EXPECT_STREQ(buf, r.want);
  }
}

// Frames that redraw only what changed: while something plays, the frame
// loop's frames redraw the moving parts inside the kept framebuffer; each
// must leave exactly the pixels a frame drawn from scratch leaves, whatever
// else shows (a notice, a tooltip, a hover).
class PartialFrames : public NowPlaying {
 protected:
  void SetUp() override {
    NowPlaying::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir.dir / "assets/photo");
    for (int i = 1; i <= 4; i++) write_logo(dir.at("assets/photo/music_logo" + std::to_string(i) + ".png"));
    UiLogos_Init(dir.dir.string(), renderer);
    ASSERT_NE(ui_logo_texture(0), nullptr);

    // A local track playing: the logo turns, the bars move, the long title
    // scrolls, the dot breathes and the time runs.
    in.album_art = ui_logo_texture(0);
    in.music_playing = 1;
    in.volume = 70;
    in.labels.current_file = "/music/Someone - A title far too long to fit the line of the window.flac";
    in.labels.file_title = "A title far too long to fit the line of the window, so it scrolls";
    in.labels.file_artist = "Someone";
    in.labels.engine = in.labels.engine_loaded = true;
    in.labels.sample_rate = 44100, in.labels.sample_bits = 16, in.labels.bitrate_kbps = 900;
    in.progress_known = true;
    in.pos_ms = 61500, in.rem_ms = 120000;
    in.gear = in.menu = true;
    in.web_host = "sonaveil.local";
  }
  void TearDown() override {
    ui_partial_frame_fault(UiPartialFault{});
    NowPlaying::TearDown();
  }

  // One frame interval of playing: time, the logo's angle, the bars.
  void advance(int step) {
    g_fake_now += kUiFrameMs;
    g_album_rotation_deg = std::fmod(g_album_rotation_deg + 0.48, 360.0);
    in.pos_ms += kUiFrameMs * 7;  // the time text changes every few frames
    in.rem_ms -= kUiFrameMs * 7;
    in.ratio = (float)in.pos_ms / (float)(in.pos_ms + in.rem_ms);
    for (int b = 0; b < kVizBands; b++) {
      g_frequency_bands[b] = 0.5f + 0.45f * std::sin(0.7f * (float)(b + step));
      g_peak_hold[b] = std::min(1.0f, g_frequency_bands[b] + 0.1f);
    }
  }

  // The frame loop's frame (whole or in parts), then the same state drawn
  // whole: the pixels that differ.
  int loop_frame_against_whole() {
    if (need_redraw(&in)) draw_player_frame(renderer, &in);
    return drawn_against_whole();
  }

  // What the window holds now against the same state drawn whole: the
  // pixels that differ.
  int drawn_against_whole() {
    const std::vector<Rgba> drawn = grab();
    ui_frame_full_next();
    draw_player_frame(renderer, &in);
    const std::vector<Rgba> whole = grab();
    int differ = 0;
    for (size_t i = 0; i < drawn.size(); i++) differ += !(drawn[i] == whole[i]);
    return differ;
  }

  // `frames` frame intervals of playing, each checked; the partial frames
  // among them.
  Uint64 play_checked(int frames, const char* what) {
    const Uint64 before = g_ui_partial_frames;
    for (int i = 0; i < frames; i++) {
      advance(i);
      EXPECT_EQ(loop_frame_against_whole(), 0) << what << ", frame " << i;
    }
    return g_ui_partial_frames - before;
  }

  ui_fixtures::Scratch dir;
  SDL_Texture* cover = nullptr;
};

TEST_F(PartialFrames, EveryFrameWhilePlayingEqualsAWholeOneInEveryState) {
  draw_player_frame(renderer, &in);  // the first frame is whole
  struct State {
    const char* what;
    void (*enter)(NowPlayingInput& in, SDL_Renderer* r, SDL_Texture** cover);
    Uint64 wait_ms;  // time passing before the frames
  } states[] = {
      {"playing, the logo turning", [](NowPlayingInput&, SDL_Renderer*, SDL_Texture**) {}, 0},
      {"a notice showing",
       [](NowPlayingInput& in, SDL_Renderer*, SDL_Texture**) {
         in.output_mode_msg = "Output reopened at 96 kHz";
         in.output_mode_msg_until = g_fake_now + 8 * kUiFrameMs;
         g_force_redraw = 1;
       },
       0},
      {"the notice gone at its time", [](NowPlayingInput&, SDL_Renderer*, SDL_Texture**) {}, 0},
      {"the pointer on the gear", [](NowPlayingInput&, SDL_Renderer*, SDL_Texture**) { g_px = 455, g_py = 18; }, 0},
      {"the cover's tooltip over the turning logo", [](NowPlayingInput&, SDL_Renderer*, SDL_Texture**) { g_px = 240, g_py = 120; }, 0},
      {"the tooltip's time over, the pointer still on the cover", [](NowPlayingInput&, SDL_Renderer*, SDL_Texture**) {}, 3000},
      {"the pointer on the volume's ring", [](NowPlayingInput&, SDL_Renderer*, SDL_Texture**) { g_px = 40, g_py = 560; }, 0},
      {"the caption strip above the column",
       [](NowPlayingInput& in, SDL_Renderer*, SDL_Texture**) {
         g_px = g_py = -1e6f;
         UiCaption_Install(in.window);
       },
       0},
      {"a real cover standing still", [](NowPlayingInput& in, SDL_Renderer* r, SDL_Texture** cover) {
         g_px = g_py = -1e6f;
         SDL_Surface* s = SDL_CreateSurface(40, 40, SDL_PIXELFORMAT_ARGB8888);
         for (int y = 0; y < 40; y++)
           for (int x = 0; x < 40; x++) SDL_WriteSurfacePixel(s, x, y, (Uint8)(x * 6), (Uint8)(y * 6), 90, 255);
         *cover = SDL_CreateTextureFromSurface(r, s);
         SDL_DestroySurface(s);
         in.album_art = *cover;
       },
       0},
  };
  int frames = 12;
  for (const State& s : states) {
    SCOPED_TRACE(s.what);
    s.enter(in, renderer, &cover);
    g_fake_now += s.wait_ms;
    EXPECT_GT(play_checked(frames, s.what), 0u) << "some frames redraw only what moved";
  }
  SDL_DestroyTexture(cover);
}

TEST_F(PartialFrames, TheCheckSeesAMovingPartLeftOutOrAClipTooSmall) {
  // The check above would see a layer whose changes went unseen (the logo
  // turning under a frame that does not redraw it) and rectangles drawn
  // short of what changed.
  struct Fault {
    const char* what;
    UiPartialFault fault;
  } faults[] = {
      {"the cover's layer unseen", UiPartialFault{0, 0}},
      {"the bars' layer unseen", UiPartialFault{0, 1}},
      {"rectangles a pixel short", UiPartialFault{1, -1}},
  };
  draw_player_frame(renderer, &in);
  play_checked(4, "settling");  // the hover caches take their values
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    ui_frame_full_next();
    draw_player_frame(renderer, &in);
    ui_partial_frame_fault(f.fault);
    int differ = 0;
    for (int i = 0; i < 8; i++) {
      advance(i);
      differ += loop_frame_against_whole();
    }
    ui_partial_frame_fault(UiPartialFault{});
    EXPECT_GT(differ, 0);
  }
}

// Partial frames in a row, as the loop runs them: each takes the records of
// the one before (not of a whole frame) and draws into what it left; the
// framebuffer at the end of each stretch is a whole frame's, pixel for pixel.
TEST_F(PartialFrames, PartialFramesInARowEndOnAWholeFramesPixels) {
  draw_player_frame(renderer, &in);
  play_checked(4, "settling");  // the hover caches take their values
  int step = 4;
  for (int stretch : {3, 11, 40}) {
    SCOPED_TRACE(stretch);
    const Uint64 before = g_ui_partial_frames;
    for (int i = 0; i < stretch; i++) {
      advance(step++);
      if (i == stretch / 2) g_px = 455, g_py = 18;  // the pointer comes onto the gear midway
      if (need_redraw(&in)) draw_player_frame(renderer, &in);
    }
    EXPECT_GT(g_ui_partial_frames - before, (Uint64)stretch / 3) << "the stretch runs partial frames";
    EXPECT_EQ(drawn_against_whole(), 0);
    g_px = g_py = -1e6f;
  }
}

TEST_F(PartialFrames, StillPartsDrawNothingAndAnEventDrawsAWholeFrame) {
  // A real cover, still bars, a title that fits, no motion: playing asks for
  // frames, but none draws a pixel.
  SDL_Surface* s = SDL_CreateSurface(8, 8, SDL_PIXELFORMAT_ARGB8888);
  cover = SDL_CreateTextureFromSurface(renderer, s);
  SDL_DestroySurface(s);
  in.album_art = cover;
  in.labels.file_title = "Short";
  ui_set_reduce_motion_setting(1);
  draw_player_frame(renderer, &in);
  for (int i = 0; i < 3; i++) {  // the hover caches settle
    g_fake_now += kUiFrameMs;
    if (need_redraw(&in)) draw_player_frame(renderer, &in);
  }
  const Uint64 drawn = g_ui_frames_drawn;
  for (int i = 0; i < 5; i++) {
    g_fake_now += kUiFrameMs;
    ASSERT_TRUE(need_redraw(&in)) << "something plays";
    draw_player_frame(renderer, &in);
  }
  EXPECT_EQ(g_ui_frames_drawn, drawn) << "nothing moved, nothing drawn";
  // The time moves: only its rectangles are drawn.
  const Uint64 partial = g_ui_partial_frames;
  in.pos_ms += 1000, in.rem_ms -= 1000;
  g_fake_now += kUiFrameMs;
  ASSERT_TRUE(need_redraw(&in));
  draw_player_frame(renderer, &in);
  EXPECT_EQ(g_ui_partial_frames, partial + 1);
  // After an event the frame is whole.
  ui_frame_full_next();
  g_fake_now += kUiFrameMs;
  ASSERT_TRUE(need_redraw(&in));
  draw_player_frame(renderer, &in);
  EXPECT_EQ(g_ui_partial_frames, partial + 1);
  EXPECT_EQ(g_ui_frames_drawn, drawn + 2);
  SDL_DestroyTexture(cover);
}
