// The real program on a real X server (Xvfb): started with a file, its
// window is captured from the server and the title, time and cover areas
// are checked. The screenshot is kept in the build folder.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// A file that does not load: the notice shows in the window, no copy of the
// player is forked to show a box, the window goes on drawing and SIGTERM
// ends the player the orderly way.
TEST(AppWindowXvfb, ANoticeNeitherForksNorStopsTheWindow) {
#ifndef SONAVEIL_HAVE_X11
  GTEST_SKIP() << "built without the X11 headers";
#else
  if (!have_program("Xvfb") || !have_program("xauth")) GTEST_SKIP() << "Xvfb and xauth come with scripts/setup.sh";
  const std::string home = make_temp_dir("xvfb_notice");
  Xvfb x;
  ASSERT_TRUE(x.start(home)) << "no X server could be started";
  const std::string bad = home + "/broken.wav";
  write_file(bad, "RIFF\x04\x00\x00\x00WAVEjunk");
  const std::string log = home + "/Sonaveil.log";
  const pid_t pid = start_player(x, SONAVEIL_EXE, home, {}, {"VIDOVOD_ODORIZ_AUTOLOAD=" + bad});
  ASSERT_GT(pid, 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(log).find("Failed to load: " + bad) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(read_file(log).find("Failed to load: " + bad), std::string::npos) << read_file(log);
  EXPECT_NE(read_file(log).find("[UI] notice (error) (Error): FFmpegPlayer failed to load the audio file!"),
            std::string::npos);
  // The window is drawn after the notice: its column shows the notice line.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot shot;
  const bool captured = capture(x, "Sonaveil", std::string(SONAVEIL_SHOT_DIR) + "/notice_xvfb.png", &shot);
  const std::vector<int> kids = children_of(pid);
  const auto t0 = std::chrono::steady_clock::now();
  const int status = stop_player(pid);
  const auto quit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  x.stop();
  EXPECT_TRUE(captured);
  EXPECT_TRUE(kids.empty()) << "the player has " << kids.size() << " child process(es)";
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " after " << quit_ms << " ms\n" << read_file(log);
  remove_tree(home);
#endif
}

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
  // A busy machine may start the web console after the notice went: its
  // address is drawn once it is named, with no event either.
  int address = gone ? shot.ink(0, 593, 480, 609, bg) : 0;
  end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (gone && address <= 30 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (capture(x, "Sonaveil", gone_png, &shot) && notice_ink(shot) == 0) address = shot.ink(0, 593, 480, 609, bg);
  }
  const int status = stop_player(pid);
  x.stop();
  const std::string l = read_file(log);
  ASSERT_TRUE(seen) << "the notice was never on screen\n" << l;
  EXPECT_EQ(address_while_shown, 0) << "the web address under the notice while it shows";
  ASSERT_TRUE(gone) << "the notice stayed on screen while idle\n" << l;
  std::printf("[   INFO   ] screenshots: %s, %s\n", shown_png.c_str(), gone_png.c_str());
  EXPECT_GT(address, 30) << "the web address is back";
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << l;
  remove_tree(home);
#endif
}

#ifdef SONAVEIL_HAVE_X11
namespace {

// A key press and release sent to the named window (no XTest on the test
// machine: SDL takes sent key events as typed ones).
bool send_key(const Xvfb& x, const char* name, KeySym sym) {
  setenv("XAUTHORITY", x.auth.c_str(), 1);
  Display* d = XOpenDisplay(x.display.c_str());
  if (!d) return false;
  const Window w = find_named(d, DefaultRootWindow(d), name);
  if (w) {
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XKeyEvent k{};
    k.display = d;
    k.window = w;
    k.root = DefaultRootWindow(d);
    k.subwindow = None;
    k.time = CurrentTime;
    k.same_screen = True;
    k.keycode = XKeysymToKeycode(d, sym);
    k.type = KeyPress;
    XSendEvent(d, w, True, KeyPressMask, reinterpret_cast<XEvent*>(&k));
    k.type = KeyRelease;
    XSendEvent(d, w, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&k));
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

}  // namespace
#endif

// Esc asks whether to leave in the window, not in a forked box: the window
// draws the question while the file plays on, Escape answers No, Return
// (Yes, the default) ends the run the orderly way, with no child left.
TEST(AppWindowXvfb, TheExitQuestionIsAskedInTheWindow) {
#ifndef SONAVEIL_HAVE_X11
  GTEST_SKIP() << "built without the X11 headers";
#else
  if (!have_program("Xvfb") || !have_program("xauth")) GTEST_SKIP() << "Xvfb and xauth come with scripts/setup.sh";
  const std::string home = make_temp_dir("xvfb_question");
  Xvfb x;
  ASSERT_TRUE(x.start(home)) << "no X server could be started";
  const std::string wav = home + "/tone.wav";
  write_square_wav(wav, 0.2, 30.0);
  const std::string log = home + "/Sonaveil.log";
  const pid_t pid = start_player(x, SONAVEIL_EXE, home, {}, {"VIDOVOD_ODORIZ_AUTOLOAD=" + wav});
  ASSERT_GT(pid, 0);
  auto wait_log = [&](const std::string& what, size_t count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto seen = [&] {
      const std::string t = read_file(log);
      size_t n = 0;
      for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) n++;
      return n >= count;
    };
    while (!seen() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return seen();
  };
  ASSERT_TRUE(wait_log("New file loaded: " + wav, 1)) << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(send_key(x, "Sonaveil", XK_Escape));
  ASSERT_TRUE(wait_log("asked in the window", 1)) << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Shot shot;
  const bool captured = capture(x, "Sonaveil", std::string(SONAVEIL_SHOT_DIR) + "/exit_question_xvfb.png", &shot);
  EXPECT_TRUE(children_of(pid).empty());
  // No: the player goes on.
  ASSERT_TRUE(send_key(x, "Sonaveil", XK_Escape));
  ASSERT_TRUE(wait_log("answered 0 in the window", 1)) << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "No ended the run";
  // Asked again, Return: Yes.
  ASSERT_TRUE(send_key(x, "Sonaveil", XK_Escape));
  ASSERT_TRUE(wait_log("asked in the window", 2)) << read_file(log);
  ASSERT_TRUE(send_key(x, "Sonaveil", XK_Return));
  int status = -1;
  for (int i = 0; i < 750 && waitpid(pid, &status, WNOHANG) != pid; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!WIFEXITED(status)) stop_player(pid);
  x.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << read_file(log);
  ASSERT_TRUE(captured);
  // The box over the column: its dark frame where the cover was light.
  const Rgb box = shot.at(240, kCaption + 320);
  EXPECT_LT(box.r + box.g + box.b, 200) << "no question box drawn";
  EXPECT_NE(read_file(log).find("[Exit] Starting playback cleanup before exit"), std::string::npos);
  remove_tree(home);
#endif
}
