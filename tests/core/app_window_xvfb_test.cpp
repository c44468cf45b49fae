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
