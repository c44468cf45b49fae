// The real program on a real X server (Xvfb): started with a file, its
// window is captured from the server and the title, time and cover areas
// are checked. The screenshot is kept in the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core_fixtures.h"
#include "xvfb_fixture.h"

#ifndef SONAVEIL_EXE
#error "SONAVEIL_EXE must name the program under test"
#endif

using namespace core_fixtures;
using namespace xvfb_fixture;

TEST(AppWindowXvfb, StartedWithAFileTheWindowShowsTitleTimeAndCover) {
#ifndef SONAVEIL_HAVE_X11
  GTEST_SKIP() << "built without the X11 headers";
#else
  if (!have_program("Xvfb") || !have_program("xauth")) GTEST_SKIP() << "Xvfb and xauth come with scripts/setup.sh";
  const std::string home = make_temp_dir("xvfb");
  Xvfb x;
  ASSERT_TRUE(x.start(home)) << "no X server could be started";
  const std::string wav = home + "/Nightfall Sonata.wav";
  write_square_wav(wav, 0.2, 20.0);
  const std::string log = home + "/Sonaveil.log";

  const pid_t pid = start_player(x, SONAVEIL_EXE, home, {}, {"VIDOVOD_ODORIZ_AUTOLOAD=" + wav});
  ASSERT_GT(pid, 0);
  // Loaded, then about two seconds of play so that the time has moved.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(log).find("New file loaded: " + wav) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  Shot shot;
  const std::string png = std::string(SONAVEIL_SHOT_DIR) + "/player_window_xvfb.png";
  const bool captured = capture(x, "Sonaveil", png, &shot);
  const int status = stop_player(pid);
  x.stop();
  ASSERT_TRUE(captured) << read_file(log);
  std::printf("[   INFO   ] screenshot: %s (%dx%d)\n", png.c_str(), shot.w, shot.h);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);

  ASSERT_EQ(shot.w, 480);
  ASSERT_EQ(shot.h, 640 + kCaption);
  EXPECT_TRUE(shot.at(2, 2).near(Rgb{240, 240, 240}, 2)) << "the caption";
  const Rgb bg = shot.at(6, kCaption + 300);  // the column's background left of the visualiser
  EXPECT_GT(shot.ink(124, 46, 356, 277, bg), 8000) << "the cover (the first logo)";
  EXPECT_GT(shot.ink(28, 380, 452, 406, bg), 150) << "the title line";
  EXPECT_GT(shot.ink(28, 463, 90, 483, bg), 25) << "the elapsed time";
  EXPECT_GT(shot.ink(390, 463, 452, 483, bg), 25) << "the remaining time";
  EXPECT_GT(shot.ink(28, 451, 452, 460, bg), 300) << "the progress bar";
  remove_tree(home);
#endif
}

namespace {

// Pixels of the status notice's ink (30, 60, 120, blended over the light
// background) in the status line's rows.
int notice_ink(const Shot& s) {
  int n = 0;
  for (int y = 583 + kCaption; y < 603 + kCaption && y < s.h; y++)
    for (int x = 0; x < s.w; x++) {
      const Rgb& p = s.at(x, y);
      n += p.b - p.r > 60 && p.b < 200;
    }
  return n;
}

}  // namespace

// Idle with no track: the start-up notice (AirPlay switched off) is drawn on
// the status line, goes at its time although nothing else changes, and then
// the web address comes back in its place; nothing of the text reaches into
// the other's line while both are shown.
TEST(AppWindowXvfb, IdleTheStatusNoticeGoesAtItsTime) {
#ifndef SONAVEIL_HAVE_X11
  GTEST_SKIP() << "built without the X11 headers";
#else
  if (!have_program("Xvfb") || !have_program("xauth")) GTEST_SKIP() << "Xvfb and xauth come with scripts/setup.sh";
  const std::string home = make_temp_dir("xvfb_notice");
  Xvfb x;
  ASSERT_TRUE(x.start(home)) << "no X server could be started";
  const std::string log = home + "/Sonaveil.log";
  const pid_t pid = start_player(x, SONAVEIL_EXE, home, {});
  ASSERT_GT(pid, 0);
  const std::string shown_png = std::string(SONAVEIL_SHOT_DIR) + "/notice_shown_xvfb.png";
  const std::string gone_png = std::string(SONAVEIL_SHOT_DIR) + "/notice_gone_xvfb.png";
  Shot shot;
  bool seen = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen && std::chrono::steady_clock::now() < end) {
    seen = capture(x, "Sonaveil", shown_png, &shot) && notice_ink(shot) > 20;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Rgb bg = seen ? shot.at(6, kCaption + 300) : Rgb{};
  const int address_while_shown = seen ? shot.ink(0, 604, 480, 609, bg) : -1;
  // Gone within its 8 s (and some for a busy machine), with no event at all.
  bool gone = false;
  end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen && !gone && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    gone = capture(x, "Sonaveil", gone_png, &shot) && notice_ink(shot) == 0;
  }
  const int status = stop_player(pid);
  x.stop();
  const std::string l = read_file(log);
  ASSERT_TRUE(seen) << "the notice was never on screen\n" << l;
  EXPECT_EQ(address_while_shown, 0) << "the web address under the notice while it shows";
  ASSERT_TRUE(gone) << "the notice stayed on screen while idle\n" << l;
  std::printf("[   INFO   ] screenshots: %s, %s\n", shown_png.c_str(), gone_png.c_str());
  EXPECT_GT(shot.ink(0, 593, 480, 609, bg), 30) << "the web address is back";
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << l;
  remove_tree(home);
#endif
}
