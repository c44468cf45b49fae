// The self-test modes as end-to-end tests: the real program on an X server
// of its own (Xvfb), armed from its command line, read back from its log,
// its files and its window. Screenshots of each pane are kept in the build
// folder (selftest_*.png).
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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

namespace {

#ifdef SONAVEIL_HAVE_X11

// The menu test's step period here: long enough to capture each pane from
// outside the process between two steps.
constexpr int kStepMs = 600;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Pixels of the box [x0, x1) x [y0, y1) (window pixels) unlike its most
// common colour: what is drawn on a pane's background.
int drawn(const Shot& s, int x0, int y0, int x1, int y1) {
  std::map<int, int> hist;
  for (int y = y0; y < y1 && y < s.h; y++)
    for (int x = x0; x < x1 && x < s.w; x++) {
      const Rgb& p = s.at(x, y);
      hist[(p.r << 16) | (p.g << 8) | p.b]++;
    }
  int total = 0, top = 0;
  for (const auto& [rgb, n] : hist) total += n, top = std::max(top, n);
  return total - top;
}

struct PlayerRun {
  Xvfb x;
  std::string home, log_path;
  pid_t pid = -1;
  bool ok = false;

  explicit PlayerRun(const char* tag) {
    home = make_temp_dir(tag);
    log_path = home + "/Sonaveil.log";
    ok = x.start(home);
    // An empty library unless the test names its folders.
    write_file(home + "/Library.cfg", "# no folders\n");
  }
  ~PlayerRun() {
    stop();
    x.stop();
    remove_tree(home);
  }
  void start(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("SONAVEIL_SELFTEST_DIR=" + home);
    env.push_back("SONAVEIL_SELFTEST_STEP_MS=" + std::to_string(kStepMs));
    pid = start_player(x, SONAVEIL_EXE, home, args, env);
  }
  int stop() {
    const int status = stop_player(pid);
    pid = -1;
    return status;
  }
  std::string log() const { return read_file(log_path); }
  // Polls the log (and `each` on every pass) until `done` holds; bounded.
  bool wait_log(const std::function<bool(const std::string&)>& done, int ms,
                const std::function<void(const std::string&)>& each = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string l = log();
      if (each) each(l);
      if (done(l)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool shoot(const std::string& name, Shot* out) {
    const std::string png = std::string(SONAVEIL_SHOT_DIR) + "/selftest_" + name + ".png";
    const bool ok_shot = capture(x, "Sonaveil", png, out);
    if (ok_shot) std::printf("[   INFO   ] screenshot: %s (%dx%d)\n", png.c_str(), out->w, out->h);
    return ok_shot;
  }
};

#endif

}  // namespace

// Each test: the program on an X server of its own, in a home of its own.
class AppSelfTestXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef SONAVEIL_HAVE_X11
    GTEST_SKIP() << "built without the X11 headers";
#else
    if (!have_program("Xvfb") || !have_program("xauth")) GTEST_SKIP() << "Xvfb and xauth come with scripts/setup.sh";
    player = std::make_unique<PlayerRun>("selftest");
    ASSERT_TRUE(player->ok) << "no X server could be started";
#endif
  }
#ifdef SONAVEIL_HAVE_X11
  std::unique_ptr<PlayerRun> player;
#endif
};

// --menutest over a library with two loved tracks and a dropped file
// playing: every step passes (none skipped), and each pane it opens is
// captured as the server shows it.
TEST_F(AppSelfTestXvfb, MenuTestRunsToDoneAndShowsEachPane) {
#ifdef SONAVEIL_HAVE_X11
  PlayerRun& run = *player;
  const std::string music = run.home + "/music";
  std::filesystem::create_directories(music + "/Album A");
  std::filesystem::create_directories(music + "/Album B");
  write_square_wav(music + "/Album A/one.wav", 0.1, 0.5);
  write_square_wav(music + "/Album B/two.wav", 0.1, 0.5);
  write_file(run.home + "/Library.cfg", "root=" + music + "\n");
  write_file(run.home + "/Love.cfg", "love=" + music + "/Album A/one.wav\nlove=" + music + "/Album B/two.wav\n");
  const std::string song = run.home + "/playing.wav";
  write_square_wav(song, 0.1, 60.0);
  run.start({"--menutest", "--drop-test", song});

  // Each pane while it shows: after the step line that opened it, half a
  // step later (the About box opens on step 8, which logs nothing).
  struct Want {
    const char* after;
    int delay_ms;
    const char* name;
  } const wants[] = {
      {"[MENUTEST] start:", kStepMs / 2, "menu"},
      {"[MENUTEST] step1 ", kStepMs / 2, "menu_language"},
      {"[MENUTEST] step3 ", kStepMs / 2, "config_pane"},
      {"[MENUTEST] step4 ", kStepMs / 2, "config_dropdown"},
      {"[MENUTEST] step7 ", kStepMs * 3 / 2, "about_box"},
      {"[MENUTEST] step10 ", kStepMs / 2, "library_albums"},
      {"[MENUTEST] step11 ", kStepMs / 2, "library_love"},
      {"[MENUTEST] step15 ", kStepMs / 2, "library_search"},
      {"[MENUTEST] step18 ", kStepMs / 2, "library_manager"},
      {"[MENUTEST] step20 ", kStepMs / 2, "player_loved"},
      {"[MENUTEST] step24 ", kStepMs / 2, "cover_only"},
  };
  std::map<std::string, Shot> shots;
  std::map<std::string, std::chrono::steady_clock::time_point> due;
  auto each = [&](const std::string& l) {
    const auto now = std::chrono::steady_clock::now();
    for (const Want& w : wants) {
      if (!due.count(w.name) && l.find(w.after) != std::string::npos)
        due[w.name] = now + std::chrono::milliseconds(w.delay_ms);
      if (due.count(w.name) && !shots.count(w.name) && now >= due[w.name]) {
        Shot s;
        if (run.shoot(w.name, &s)) shots[w.name] = s;
      }
    }
  };
  const bool done = run.wait_log([](const std::string& l) { return l.find("[MENUTEST] DONE") != std::string::npos; },
                                 27 * kStepMs + 30000, each);
  const std::string l = run.log();
  ASSERT_TRUE(done) << l;
  EXPECT_EQ(count_of(l, "[DROP] test mode: queued 1 synthetic item(s)"), 1u);
  EXPECT_EQ(count_of(l, "[MENUTEST] step"), 26u) << "every step but the eighth (a click) logs once";
  EXPECT_EQ(count_of(l, " PASS"), 25u) << l;
  EXPECT_EQ(count_of(l, " FAIL"), 0u) << l;
  EXPECT_EQ(count_of(l, " SKIP"), 0u) << l;
  EXPECT_EQ(count_of(l, "[Love] main heart add \"" + song + "\""), 1u) << l;
  const int status = run.stop();
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << l;
  // The heart and the Love tab changed Love.cfg while the test ran; it ends
  // as the test found it, and the language it switched to is not saved.
  const std::string love = read_file(run.home + "/Love.cfg");
  EXPECT_EQ(love, "love=" + music + "/Album A/one.wav\nlove=" + music + "/Album B/two.wav\n") << love;
  EXPECT_EQ(read_file(run.home + "/Config.cfg").find("language=4"), std::string::npos);

  for (const Want& w : wants) EXPECT_TRUE(shots.count(w.name)) << w.name << " was not captured";
  // The side panes widen the window and draw its right half.
  for (const char* pane : {"config_pane", "config_dropdown", "library_albums", "library_love", "library_search",
                           "library_manager"}) {
    if (!shots.count(pane)) continue;
    const Shot& s = shots[pane];
    EXPECT_GE(s.w, 960) << pane;
    EXPECT_GT(drawn(s, 480, kCaption, std::min(s.w, 960), s.h), 3000) << pane;
  }
  // The albums have no cover: their cells show a placeholder logo (a
  // coloured disc filling the art square), not a note on the dark square.
  if (shots.count("library_albums")) {
    const Shot& s = shots["library_albums"];
    for (int cell = 0; cell < 2; cell++) {
      int coloured = 0;
      for (int y = 110; y < 210 && y < s.h; y++)
        for (int x = 510 + 157 * cell; x < 615 + 157 * cell && x < s.w; x++) {
          const Rgb& p = s.at(x, y);
          coloured += std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 50;
        }
      EXPECT_GT(coloured, 3000) << "album cell " << cell << ": its placeholder logo";
    }
  }
  if (shots.count("player_loved")) {
    const Shot& s = shots["player_loved"];
    EXPECT_EQ(s.w, 480);
    EXPECT_GT(drawn(s, 405, kCaption + 350, 439, kCaption + 385), 40) << "the full heart";
  }
  if (shots.count("cover_only")) {
    EXPECT_LT(shots["cover_only"].w, 480) << "the cover alone";
  }
#endif
}

// --cfgdd-hold parks with the output-device row's list open and writes the
// frame it drew: the list's fill and its highlighted option are in it, and
// it is what the server shows.
TEST_F(AppSelfTestXvfb, ConfigDropDownHoldWritesTheDrawnList) {
#ifdef SONAVEIL_HAVE_X11
  PlayerRun& run = *player;
  run.start({"--cfgdd-hold"});
  ASSERT_TRUE(run.wait_log([](const std::string& l) { return l.find("[CFGDD] screenshot") != std::string::npos; },
                           30000))
      << run.log();
  const std::string l = run.log();
  EXPECT_EQ(count_of(l, "[CFGDD] parked with row 1 open"), 1u) << l;
  EXPECT_EQ(count_of(l, "cfg-dd-hold.png saved, "), 1u) << l;
  Shot shown;
  ASSERT_TRUE(run.shoot("config_dropdown_hold", &shown));
  run.stop();
  ASSERT_TRUE(std::filesystem::exists(run.home + "/cfg-dd-hold.bmp"));
  SDL_Surface* png = IMG_Load((run.home + "/cfg-dd-hold.png").c_str());
  ASSERT_NE(png, nullptr) << SDL_GetError();
  ASSERT_EQ(png->w, shown.w);
  ASSERT_EQ(png->h, shown.h);
  // The list: its fill and the highlighted option, in the pane's half.
  int fill = 0, highlight = 0, same = 0;
  for (int y = 0; y < png->h; y++)
    for (int x = 0; x < png->w; x++) {
      Uint8 r = 0, g = 0, b = 0, a = 0;
      SDL_ReadSurfacePixel(png, x, y, &r, &g, &b, &a);
      if (x >= 480) {
        fill += r == 34 && g == 37 && b == 44;
        highlight += r == 200 && g == 170 && b == 90;
      }
      same += shown.at(x, y).near(Rgb{r, g, b}, 2);
    }
  SDL_DestroySurface(png);
  EXPECT_GT(fill, 4000) << "the list's fill";
  EXPECT_GT(highlight, 2000) << "the highlighted option";
  EXPECT_GT(same, shown.w * shown.h * 98 / 100) << "the file is the frame the window shows";
#endif
}

// --drop-test queues its paths once, at most eight: files and a folder,
// resolved into the playlist as a real drop would be.
TEST_F(AppSelfTestXvfb, DropTestQueuesAtMostEightPaths) {
#ifdef SONAVEIL_HAVE_X11
  PlayerRun& run = *player;
  std::vector<std::string> args = {"--drop-test"};
  for (int i = 0; i < 7; i++) {
    args.push_back(run.home + "/t" + std::to_string(i) + ".wav");
    write_square_wav(args.back(), 0.1, 5.0);
  }
  const std::string folder = run.home + "/folder";
  std::filesystem::create_directories(folder);
  write_square_wav(folder + "/x.wav", 0.1, 1.0);
  write_square_wav(folder + "/y.wav", 0.1, 1.0);
  args.push_back(folder);
  args.push_back(run.home + "/ninth.wav");  // one too many
  write_square_wav(args.back(), 0.1, 1.0);
  run.start(args);
  ASSERT_TRUE(run.wait_log(
      [&](const std::string& l) { return l.find("New file loaded: " + args[1]) != std::string::npos; }, 30000))
      << run.log();
  const std::string l = run.log();
  EXPECT_EQ(count_of(l, "[DROP] test mode: queued 8 synthetic item(s)"), 1u) << l;
  EXPECT_EQ(count_of(l, "[DROP] resolved playlist: 9 track(s) from 8 item(s)"), 1u) << l;
  EXPECT_EQ(l.find("ninth.wav"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_of(run.log(), "[DROP] test mode:"), 1u) << "once";
  const int status = run.stop();
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

// --libmgr-test against a generated library: every step, no press removes a
// root, and the dropped folder is a root in Library.cfg after the run.
TEST_F(AppSelfTestXvfb, LibraryManagerTestRunsItsStepsOnAGeneratedLibrary) {
#ifdef SONAVEIL_HAVE_X11
  PlayerRun& run = *player;
  const std::string music = run.home + "/dropped";
  for (const char* album : {"First", "Second"}) {
    std::filesystem::create_directories(music + "/" + album);
    for (int t = 1; t <= 2; t++) write_square_wav(music + "/" + album + "/t" + std::to_string(t) + ".wav", 0.1, 0.3);
  }
  run.start({"--libmgr-test", music});
  Shot manager;
  bool shot = false;
  const bool done = run.wait_log(
      [](const std::string& l) { return l.find("[LibMgr] test complete: ") != std::string::npos; }, 30000,
      [&](const std::string& l) {
        if (!shot && l.find("[LibMgr] test: roots before row click") != std::string::npos) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs / 4));
          shot = run.shoot("library_manager_folders", &manager);
        }
      });
  const std::string l = run.log();
  ASSERT_TRUE(done) << l;
  for (int step = 0; step <= 12; step++)
    EXPECT_EQ(count_of(l, "[LibMgr] test step " + std::to_string(step) + " pushed"), 1u) << step;
  for (const char* line : {"roots before row click = 1\n", "roots after row click = 1 (must",
                           "roots with prompt up = 1 (must", "roots after answering No = 1 (must",
                           "[LibMgr] test complete: 1 root(s), 0 exclude(s), 4 track(s)"})
    EXPECT_EQ(count_of(l, line), 1u) << line << "\n" << l;
  run.stop();
  EXPECT_NE(read_file(run.home + "/Library.cfg").find("root=" + music + "\n"), std::string::npos);
  ASSERT_TRUE(shot);
  EXPECT_GE(manager.w, 960);
  EXPECT_GT(drawn(manager, 480, kCaption, 960, manager.h), 3000);
#endif
}
