// Text layer and drawing primitives on SDL's software renderer with the
// installed fonts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "tests/ui/ui_fixtures.h"
#include "ui/ui_draw.h"
#include "ui/ui_text.h"
#include "ui/ui_theme.h"

using ui_fixtures::Canvas;
using ui_fixtures::Rgba;

namespace {

const Rgba kBg{20, 20, 20, 255};

bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = (unsigned char)s[i];
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > s.size()) return false;
    for (int k = 1; k < n; k++)
      if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

int width_of(UiFont* f, const std::string& s) {
  int w = 0, h = 0;
  EXPECT_TRUE(UiText_Measure(f, s.data(), s.size(), &w, &h));
  return w;
}

}  // namespace

class UiDraw : public Canvas {
 protected:
  void SetUp() override {
    Canvas::SetUp();
    if (HasFatalFailure()) return;
    font = UiFont_Open("DejaVu Sans", 16.0f, false, "zh-cn");
    ASSERT_NE(font, nullptr) << "DejaVu Sans is installed by scripts/setup.sh";
    ui_set_tick_source(ui_fixtures::fake_ticks);
    clear(kBg.r, kBg.g, kBg.b);
  }
  void TearDown() override {
    UiDraw_Shutdown();
    ui_set_tick_source(nullptr);
    UiFont_Close(font);
    Canvas::TearDown();
  }
  UiFont* font = nullptr;
};

TEST_F(UiDraw, MixedScriptsSplitIntoRunsEachDrawnWhereItStands) {
  const std::string text = "Abc 中文 한국어 …♥♡←→↑↓✓×▶♪";
  UiTextRun runs[16];
  const int n = UiText_Runs(font, text.data(), text.size(), runs, 16);
  ASSERT_GE(n, 2);
  ASSERT_LE(n, 16);
  EXPECT_TRUE(UiFont_HasCjkFace(font)) << "a CJK face (Noto CJK or WQY) is installed by scripts/setup.sh";
  // Every character has a face that draws it: nothing falls back to a box.
  for (const char* cp_text : {"A", "中", "한", "…", "♥", "♡", "←", "→", "↑", "↓", "✓", "×", "▶", "♪"}) {
    uint32_t cp = 0;
    const unsigned char* p = (const unsigned char*)cp_text;
    const int len = (int)std::strlen(cp_text);
    cp = len == 1 ? p[0] : len == 2 ? (p[0] & 0x1F) << 6 | (p[1] & 0x3F)
                                    : (p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    EXPECT_TRUE(UiFont_Covers(font, cp)) << cp_text;
  }
  // The Latin run is the primary face's, the CJK run another face's; runs
  // tile the text and the line.
  EXPECT_EQ(runs[0].face, 0);
  EXPECT_EQ(runs[0].begin, 0);
  int sum = 0;
  bool cjk_face_used = false;
  for (int k = 0; k < n; k++) {
    if (k > 0) {
      EXPECT_EQ(runs[k].begin, runs[k - 1].end);
    }
    EXPECT_EQ(runs[k].x, sum);
    sum += runs[k].w;
    if (text.compare(runs[k].begin, 3, "中") == 0) {
      EXPECT_NE(runs[k].face, 0);
      cjk_face_used = true;
    }
  }
  EXPECT_TRUE(cjk_face_used);
  EXPECT_EQ(runs[n - 1].end, (int)text.size());
  EXPECT_EQ(width_of(font, text), sum);

  draw_text(renderer, font, text.c_str(), 10, 100, 250, 250, 250, false);
  const auto px = grab();
  int h = 0, w = 0;
  ASSERT_TRUE(UiText_Measure(font, text.data(), text.size(), &w, &h));
  for (int k = 0; k < n; k++) {
    const std::string run = text.substr(runs[k].begin, runs[k].end - runs[k].begin);
    if (run.find_first_not_of(' ') == std::string::npos) continue;
    EXPECT_GT(ink(px, 10 + runs[k].x, 100, 10 + runs[k].x + runs[k].w, 100 + h, kBg), 0) << "run " << run;
  }
  EXPECT_EQ(ink(px, 0, 0, 480, 100, kBg), 0);
  EXPECT_EQ(ink(px, 10 + w + 1, 0, 480, 640, kBg), 0);
}

TEST_F(UiDraw, MeasureAndRenderAgreeAndRefuseNothingToDraw) {
  int w = -1, h = -1;
  EXPECT_TRUE(UiText_Measure(font, "", 0, &w, &h));
  EXPECT_EQ(w, 0);
  EXPECT_GT(h, 0);
  EXPECT_EQ(UiText_Render(font, "", 0, 1, 2, 3), nullptr);
  EXPECT_FALSE(UiText_Measure(nullptr, "x", 1, &w, &h));
  EXPECT_EQ(UiText_Render(nullptr, "x", 1, 1, 2, 3), nullptr);
  // Broken UTF-8 still measures and draws (one byte at a time).
  const char bad[] = "ok\xC3(\xE2\x82";
  ASSERT_TRUE(UiText_Measure(font, bad, sizeof bad - 1, &w, &h));
  SDL_Surface* s = UiText_Render(font, bad, sizeof bad - 1, 255, 255, 255);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->w, w);
  EXPECT_EQ(s->h, h);
  SDL_DestroySurface(s);
  // Null fonts and texts draw nothing.
  draw_text(renderer, nullptr, "x", 10, 10, 255, 255, 255, false);
  draw_text(renderer, font, nullptr, 10, 10, 255, 255, 255, false);
  draw_text_center_marquee(renderer, font, "", 240, 10, 100, 255, 255, 255);
  EXPECT_EQ(ink(grab(), 0, 0, 480, 640, kBg), 0);
}

TEST_F(UiDraw, MarqueeStaysStillWhenItFitsAndScrollsFromTheLeftWhenNot) {
  const std::string title = "A title long enough to scroll past its box";
  const int w = width_of(font, title);
  ASSERT_GT(w, 100);
  int h = 0, tw = 0;
  UiText_Measure(font, title.data(), title.size(), &tw, &h);

  // Exactly as wide as the box: still and centred.
  draw_text_center_marquee(renderer, font, title.c_str(), 240, 50, (float)w, 250, 250, 250);
  auto px = grab();
  int left = 0, right = 0;
  ink_span(px, 50, 50 + h, kBg, &left, &right);
  EXPECT_NEAR(left, 240 - w / 2, 3);
  ui_fixtures::g_fake_now += 1000;
  clear(kBg.r, kBg.g, kBg.b);
  draw_text_center_marquee(renderer, font, title.c_str(), 240, 50, (float)w, 250, 250, 250);
  EXPECT_EQ(grab(), px);

  // One pixel narrower: it scrolls, starting left-aligned in the box, and is
  // clipped to the box.
  const std::string other = title + "!";
  const float max_w = (float)(width_of(font, other) - 1);
  const float box_left = 240 - max_w / 2, box_right = 240 + max_w / 2;
  clear(kBg.r, kBg.g, kBg.b);
  draw_text_center_marquee(renderer, font, other.c_str(), 240, 200, max_w, 250, 250, 250);
  const auto start = grab();
  ink_span(start, 200, 200 + h, kBg, &left, &right);
  EXPECT_NEAR(left, box_left, 2);
  EXPECT_LE(right, box_right);

  // A second later the same line sits 38 px further left.
  ui_fixtures::g_fake_now += 1000;
  clear(kBg.r, kBg.g, kBg.b);
  draw_text_center_marquee(renderer, font, other.c_str(), 240, 200, max_w, 250, 250, 250);
  const auto later = grab();
  int same = 0, total = 0;
  for (int y = 200; y < 200 + h; y++)
    for (int x = (int)box_left + 1; x < (int)box_right - 40; x++) {
      const bool a = !(later[y * 480 + x] == kBg), b = !(start[y * 480 + x + 38] == kBg);
      total += a || b;
      same += a == b && (a || b);
    }
  EXPECT_GT(same, total * 8 / 10);
  ink_span(later, 200, 200 + h, kBg, &left, &right);
  EXPECT_GE(left, (int)box_left);
  EXPECT_LE(right, (int)box_right + 1);

  // Another title starts again from the left edge; redrawing it keeps still.
  clear(kBg.r, kBg.g, kBg.b);
  draw_text_center_marquee(renderer, font, title.c_str(), 240, 200, max_w - 60, 250, 250, 250);
  clear(kBg.r, kBg.g, kBg.b);
  draw_text_center_marquee(renderer, font, other.c_str(), 240, 200, max_w, 250, 250, 250);
  EXPECT_EQ(grab(), start);
}

TEST_F(UiDraw, FittedTextKeepsWholeCharactersAndItsLimits) {
  std::string out;
  // Short texts are never shortened.
  ASSERT_TRUE(ui_fit_text(font, "WWWW", 30, &out));
  EXPECT_EQ(out, "WWWW");
  ASSERT_TRUE(ui_fit_text(font, "fits", 400, &out));
  EXPECT_EQ(out, "fits");
  // Long CJK and accented texts end on a whole character and fit.
  for (const std::string& s : {std::string("東京特許許可局許可局長の今日の急な休暇届 ‐ 長い題名"),
                              std::string("Ångström éléphant à côté de la forêt déserte")}) {
    ASSERT_TRUE(ui_fit_text(font, s.c_str(), 120, &out));
    EXPECT_TRUE(valid_utf8(out)) << out;
    ASSERT_GT(out.size(), 3u);
    EXPECT_EQ(out.substr(out.size() - 3), "...");
    EXPECT_EQ(s.compare(0, out.size() - 3, out, 0, out.size() - 3), 0);
    EXPECT_LE(width_of(font, out), 120);
  }
  // Nothing fits: the shortest try is drawn anyway; below 30 px nothing.
  ASSERT_TRUE(ui_fit_text(font, "WWWWWWWWWW", 30, &out));
  EXPECT_EQ(out.substr(out.size() - 3), "...");
  draw_text_fitted(renderer, font, "A text that would need room", 10, 10, 250, 250, 250, 29.9f, false);
  EXPECT_EQ(ink(grab(), 0, 0, 480, 640, kBg), 0);
  draw_text_fitted(renderer, font, "A text that would need room", 10, 10, 250, 250, 250, 80, false);
  int left = 0, right = 0;
  ink_span(grab(), 10, 40, kBg, &left, &right);
  EXPECT_LE(right - left, 80);
}

TEST_F(UiDraw, EllipsisCutsWithinBudgetAndAtMost504Bytes) {
  std::string out;
  const std::string ell = "…";
  ASSERT_TRUE(ui_ellipsis_cut(font, "An artist name far too long for the line", 120, &out));
  EXPECT_EQ(out.substr(out.size() - ell.size()), ell);
  EXPECT_LE(width_of(font, out), 120 + 1);
  // A 600-byte text whose every prefix fits is still cut at 504 bytes; with
  // characters straddling byte 504 the cut stays on a whole character.
  std::string narrow(600, 'i');
  ASSERT_TRUE(ui_ellipsis_cut(font, narrow.c_str(), 1e7f, &out));
  EXPECT_EQ(out.size(), 504 + ell.size());
  std::string mixed = "a";
  while (mixed.size() < 600) mixed += "中";
  ASSERT_TRUE(ui_ellipsis_cut(font, mixed.c_str(), 1e7f, &out));
  EXPECT_TRUE(valid_utf8(out));
  EXPECT_EQ(out.size(), 502 + ell.size());
  // The centred form draws a text that fits unchanged, and the cut otherwise.
  draw_text_center_ellipsis(renderer, font, "Short", 240, 300, 424, 250, 250, 250);
  int left = 0, right = 0;
  ink_span(grab(), 300, 330, kBg, &left, &right);
  EXPECT_NEAR((left + right) / 2, 240, 2);
  clear(kBg.r, kBg.g, kBg.b);
  draw_text_center_ellipsis(renderer, font, narrow.c_str(), 240, 300, 200, 250, 250, 250);
  ink_span(grab(), 300, 330, kBg, &left, &right);
  EXPECT_LE(right - left, 201);
}

// A frame that draws the texts of the last one rasterises none: plain,
// fitted, shortened and scrolling lines come from the kept textures, the
// scrolling one at every position; a new colour or text is one line more;
// however many lines are drawn, the textures kept stay bounded.
TEST_F(UiDraw, TextIsRenderedOnceAndKeptWithinItsBounds) {
  const std::string title = "A title long enough to scroll past its box, and some more";
  const std::string artist = "An artist whose name will not fit the width it is given here";
  auto frame = [&](Uint8 shade) {
    draw_text(renderer, font, "0:42", 28, 10, 200, 200, 200, false);
    draw_text(renderer, font, "-3:17", 452, 10, 200, 200, 200, true);
    draw_text_fitted(renderer, font, artist.c_str(), 28, 40, 200, 200, 200, 120, false);
    draw_text_center_ellipsis(renderer, font, artist.c_str(), 240, 70, 150, 200, 200, 200);
    draw_text_center_marquee(renderer, font, title.c_str(), 240, 100, 200, shade, shade, shade);
  };
  frame(250);
  const Uint64 first = ui_text_lines_rendered();
  EXPECT_GE(first, 5u);
  for (int i = 0; i < 20; i++) {
    ui_fixtures::g_fake_now += 40;  // the marquee moves on
    clear(kBg.r, kBg.g, kBg.b);
    frame(250);
  }
  EXPECT_EQ(ui_text_lines_rendered(), first) << "the same texts again rasterise nothing";
  frame(251);
  EXPECT_EQ(ui_text_lines_rendered(), first + 1) << "another colour is another line";

  const int live_before = SDL_AdapterLiveTextureCount();
  for (int i = 0; i < 2000; i++) {
    const std::string line = "line number " + std::to_string(i);
    draw_text(renderer, font, line.c_str(), 10, 200, 200, 200, 200, false);
  }
  EXPECT_LE(SDL_AdapterLiveTextureCount() - live_before, 384) << "at most 384 lines are kept";
  // Eviction keeps what is still in use working: the first frame's lines
  // render again when they were pushed out, and draw as before.
  clear(kBg.r, kBg.g, kBg.b);
  frame(250);
  auto px = grab();
  clear(kBg.r, kBg.g, kBg.b);
  frame(250);
  EXPECT_EQ(grab(), px);
}

TEST_F(UiDraw, RoundedShapesAreScanLines) {
  // Radius 0 is a plain rectangle, every pixel filled.
  draw_round_rect(renderer, 10, 10, 40, 20, 0, 200, 0, 0);
  auto px = grab();
  EXPECT_EQ(ink(px, 10, 10, 50, 30, kBg), 40 * 20);
  // A radius above half the height is a pill: corners stay empty.
  draw_round_rect(renderer, 100, 10, 60, 20, 50, 0, 200, 0);
  px = grab();
  EXPECT_EQ(ink(px, 100, 10, 102, 12, kBg), 0);
  EXPECT_EQ(ink(px, 158, 28, 160, 30, kBg), 0);
  EXPECT_EQ(ink(px, 110, 10, 150, 30, kBg), 40 * 20);
  // Nothing for an empty box.
  draw_round_rect(renderer, 300, 10, 0, 20, 4, 0, 0, 200);
  draw_round_rect(renderer, 300, 10, 20, -1, 4, 0, 0, 200);
  EXPECT_EQ(ink(grab(), 290, 0, 480, 40, kBg), 0);
  // A capsule narrower than high is a circle of its width, centred.
  const Uint8 white[3] = {255, 255, 255};
  draw_capsule_alpha(renderer, 200, 100, 20, 60, white, 255);
  px = grab();
  EXPECT_GT(ink(px, 208, 128, 212, 132, kBg), 0);
  EXPECT_EQ(ink(px, 200, 100, 220, 119, kBg), 0);
  EXPECT_EQ(ink(px, 200, 141, 220, 160, kBg), 0);
  draw_capsule_alpha(renderer, 250, 100, 20, 20, white, 0);
  EXPECT_EQ(ink(grab(), 250, 100, 270, 120, kBg), 0);
}

TEST_F(UiDraw, EveryThemeDrawsItsOwnColours) {
  ui_fixtures::Scratch home;
  setenv("XDG_CONFIG_HOME", home.dir.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", home.at("none").c_str(), 1);
  for (int mode = 1; mode <= 5; mode++) {
    SCOPED_TRACE(mode);
    g_theme_mode = mode;
    refresh_ui_theme();
    const UITheme& t = g_theme;
    EXPECT_EQ(t.accent[0], 0);
    EXPECT_EQ(t.accent[1], 120);
    EXPECT_EQ(t.accent[2], 215);
    clear(t.bg[0], t.bg[1], t.bg[2]);
    draw_text(renderer, font, "Title", 240, 100, t.text_pri[0], t.text_pri[1], t.text_pri[2], true);
    draw_focus_ring(renderer, 20, 20, 44, 44);
    const auto px = grab();
    const Rgba bg{t.bg[0], t.bg[1], t.bg[2], 255};
    const Rgba pri{t.text_pri[0], t.text_pri[1], t.text_pri[2], 255};
    EXPECT_TRUE(px[5 * 480 + 5] == bg);
    int exact = 0;
    for (int y = 100; y < 125; y++)
      for (int x = 200; x < 280; x++) exact += px[y * 480 + x] == pri;
    EXPECT_GT(exact, 10) << "text in the theme's primary colour";
    EXPECT_TRUE((px[40 * 480 + 20] == Rgba{t.accent[0], t.accent[1], t.accent[2], 255}));  // outer ring
    EXPECT_TRUE(px[40 * 480 + 23] == bg);                                                 // inside
  }
  // Black lightens the accent by 8 % for the visualiser; White uses it.
  g_theme_mode = 2;
  refresh_ui_theme();
  EXPECT_EQ(g_theme.viz_ink[0], 20);
  EXPECT_EQ(g_theme.viz_ink[1], 130);
  EXPECT_EQ(g_theme.viz_ink[2], 218);
  g_theme_mode = 7;  // unknown: White
  refresh_ui_theme();
  EXPECT_EQ(g_theme.bg[0], 250);
  EXPECT_EQ(g_theme.bar_fill[2], 255);

  // The desktop's accent, when it says one.
  std::ofstream(home.at("kdeglobals")) << "[General]\nAccentColor=0,90,158\n";
  refresh_ui_theme();
  EXPECT_EQ(g_theme.accent[0], 0);
  EXPECT_EQ(g_theme.accent[1], 90);
  EXPECT_EQ(g_theme.accent[2], 158);
  EXPECT_EQ(g_theme.viz_ink[1], 90);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CONFIG_DIRS");
}

TEST(UiTheme, TabVisitsTheCycleAndTheFrameTickRefreshesEvery64) {
  g_theme_mode = 1;
  const int want[5] = {3, 4, 5, 2, 1};
  for (int k = 0; k < 5; k++) EXPECT_EQ(ui_theme_step(), want[k]);
  g_theme_mode = 9;  // not in the cycle: counts as the first entry
  EXPECT_EQ(ui_theme_step(), 3);
  g_ui_theme_counter = 0;
  int refreshes = 0;
  for (int f = 0; f < 200; f++) refreshes += ui_theme_frame_tick();
  EXPECT_EQ(refreshes, 1 + 3);  // frame 1, 64, 128, 192
}

TEST(UiReduceMotion, TheDesktopAnswerIsKeptForTheRunAndASettingWins) {
  ui_fixtures::Scratch home;
  setenv("XDG_CONFIG_HOME", home.dir.c_str(), 1);
  setenv("XDG_CONFIG_DIRS", home.at("none").c_str(), 1);
  setenv("GTK_ENABLE_ANIMATIONS", "0", 1);
  EXPECT_EQ(ui_reduce_motion(), 1);
  setenv("GTK_ENABLE_ANIMATIONS", "1", 1);
  EXPECT_EQ(ui_reduce_motion(), 1);  // seen again only at the next start
  ui_set_reduce_motion_setting(0);
  EXPECT_EQ(ui_reduce_motion(), 0);
  ui_set_reduce_motion_setting(-1);
  EXPECT_EQ(ui_reduce_motion(), 1);
  unsetenv("GTK_ENABLE_ANIMATIONS");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CONFIG_DIRS");
}
