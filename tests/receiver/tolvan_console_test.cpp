// The console dashboard under tmux and the plain mode: a client name full of
// terminal escapes is shown with its control bytes replaced.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "receiver/bridge_support.h"
#include "receiver/netns_support.h"

namespace {

using namespace tolvan_test;

const char kEvilName[] = "\x1b[2J\x1b]0;pwn\x07" "EVIL";
const char kShownName[] = "?[2J?]0;pwn?EVIL";

// Runs a command, returning its output (stdout and stderr).
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> env_for(const std::string& dir) {
  return {"SONAVEIL_VIRTUAL_ENDPOINTS=DAC,default,speed=4,file=" + dir + "/cap.raw", "SONAVEIL_ALSA_ENDPOINTS=none",
          "SONAVEIL_NO_REALTIME=1", "SONAVEIL_HOME=" + dir};
}

void say_hello(RawPeer& p) {
  ASSERT_TRUE(wait_until([&] { return p.connect(NB_PORT_CTRL, 0, 500); }, 5000));
  ASSERT_TRUE(p.hello(1, 0, kEvilName, "6.6\x1b[5m"));
  ASSERT_TRUE(p.expect(NB_MSG_HELLO_ACK, nullptr));
}

// Tolvan --console in a tmux pane of its own size (a private tmux server in
// `dir`, gone with the object).
struct TmuxTolvan {
  std::string tmux;
  explicit TmuxTolvan(const std::string& dir) : tmux("tmux -S " + dir + "/tmux.sock -f /dev/null ") {}
  // Tolvan ends first (its single-instance guard goes with it), then the server.
  ~TmuxTolvan() {
    keys("C-c");
    wait_until([&] { return pane().find("tolvan-exit=") != std::string::npos; }, 5000);
    run(tmux + "kill-server");
  }
  // A shell keeps the pane open after Tolvan ends and reports its exit code
  // (it ignores Ctrl+C itself; Tolvan installs its own handler). True once
  // the dashboard is drawn.
  bool start(const std::string& dir, int cols, int rows) {
    std::string envs;
    for (const std::string& kv : env_for(dir)) envs += "'" + kv + "' ";
    std::string cmd = tmux + "new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
                      " \"trap '' INT; env " + envs + TOLVAN_EXE +
                      " --console --silent --ring-mb 8 --name 'Living Room'; echo tolvan-exit=\\$?; sleep 60\"";
    if (!run(cmd).empty()) return false;
    return wait_until([&] { return pane().find("ZORV tolvan") != std::string::npos; }, 5000);
  }
  // The screen; `joined`: a line the terminal wrapped comes back as one.
  std::string pane(bool joined = false) { return run(tmux + "capture-pane -p" + (joined ? " -J" : "")); }
  void keys(const std::string& k) { run(tmux + "send-keys " + k); }
};

bool tmux_missing() { return run("command -v tmux").empty(); }

TEST(TolvanConsole, DashboardUnderTmuxShowsTheClientNameDefanged) {
  TOLVAN_IN_PRIVATE_NETNS();
  if (tmux_missing()) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
  TempDir tmp("tolvan_tmux");
  TmuxTolvan term(tmp.path);
  ASSERT_TRUE(term.start(tmp.path, 110, 50)) << term.pane();
  auto pane = [&] { return term.pane(); };
  RawPeer p;
  say_hello(p);
  ASSERT_TRUE(wait_until([&] { return pane().find(kShownName) != std::string::npos; }, 5000)) << pane();
  std::string screen = pane();
  EXPECT_NE(screen.find(std::string(" Client   : \"") + kShownName + "\" v6.6?[5m"), std::string::npos) << screen;
  EXPECT_NE(screen.find("SILENT (protocol test)"), std::string::npos);
  EXPECT_NE(screen.find(" > 0: Windows Default"), std::string::npos);
  // D steps to the next endpoint entry, at once.
  term.keys("d");
  EXPECT_TRUE(wait_until([&] { return pane().find(" > 1: (silent mode)") != std::string::npos; }, 3000)) << pane();
  term.keys("Left");
  EXPECT_TRUE(wait_until([&] { return pane().find(" > 0: Windows Default") != std::string::npos; }, 3000)) << pane();
  // Ctrl+C ends it the orderly way.
  term.keys("C-c");
  EXPECT_TRUE(wait_until([&] { return pane().find("tolvan-exit=") != std::string::npos; }, 5000)) << pane();
  screen = pane();
  EXPECT_NE(screen.find("tolvan: stopped."), std::string::npos) << screen;
  EXPECT_NE(screen.find("tolvan-exit=0"), std::string::npos) << screen;
}

std::vector<std::string> lines_of(const std::string& screen) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = screen.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(screen.substr(at, nl - at));
  if (at < screen.size()) out.push_back(screen.substr(at));
  return out;
}

// The dashboard at the widths terminals come in: the page stays in place
// (its first line on the top row), no line wraps, none keeps the tail of a
// longer one drawn before it (the waiting line before the client came), and
// a log line longer than the width stays on its own row. A pane shorter
// than the page shows its top without scrolling.
TEST(TolvanConsole, DashboardFitsEveryWidthAndLeavesNoTails) {
  TOLVAN_IN_PRIVATE_NETNS();
  if (tmux_missing()) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
  const struct {
    int cols, rows;
  } sizes[] = {{80, 50}, {100, 50}, {200, 50}, {80, 24}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.cols) + "x" + std::to_string(size.rows));
    TempDir tmp("tolvan_tmux_fit");
    TmuxTolvan term(tmp.path);
    ASSERT_TRUE(term.start(tmp.path, size.cols, size.rows)) << term.pane();
    ASSERT_NE(term.pane().find(" CLIENT   : <none - waiting for a bridge connection...>"), std::string::npos)
        << term.pane();
    RawPeer p;
    ASSERT_TRUE(wait_until([&] { return p.connect(NB_PORT_CTRL, 0, 500); }, 5000));
    // A name that makes the HELLO log line longer than 100 columns.
    ASSERT_TRUE(p.hello(1, 0, "A Player Named At Length, 31 ch", "0.1.0"));
    ASSERT_TRUE(p.expect(NB_MSG_HELLO_ACK, nullptr));
    ASSERT_TRUE(wait_until([&] { return term.pane().find(" Client   : ") != std::string::npos; }, 5000))
        << term.pane();
    // Two redraws later.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string screen = term.pane(true);
    const std::vector<std::string> rows = lines_of(screen);
    ASSERT_GE(rows.size(), 3u) << screen;
    EXPECT_EQ(rows[0], std::string(64, '=')) << screen;
    EXPECT_NE(rows[1].find("ZORV tolvan"), std::string::npos) << screen;
    size_t headers = 0, clients = 0;
    for (const std::string& r : rows) {
      EXPECT_LT(r.size(), (size_t)size.cols) << "wrapped: " << r;
      EXPECT_EQ(r.find("waiting for a bridge"), std::string::npos) << screen;
      headers += r.find("ZORV tolvan") != std::string::npos;
      if (r.rfind(" Client   : ", 0) == 0) {
        ++clients;
        EXPECT_EQ(r, " Client   : \"A Player Named At Length, 31 ch\" v0.1.0");
      }
      if (r.rfind(" Session  : ", 0) == 0) {
        EXPECT_EQ(r.substr(r.size() - 8), " [hello]") << r;
      }
    }
    EXPECT_EQ(headers, 1u) << screen;
    EXPECT_EQ(clients, 1u) << screen;
    if (size.rows >= 40) {
      EXPECT_NE(screen.find("[CTRL] HELLO from 'A Player Named At Length, 31 ch'"), std::string::npos) << screen;
      EXPECT_NE(screen.find(" Ctrl+C quit | D/-> device"), std::string::npos) << screen;
    } else {
      // The top of the page, a row short of the pane: nothing scrolled.
      EXPECT_EQ(screen.find(" Ctrl+C quit"), std::string::npos) << screen;
      EXPECT_TRUE(rows.size() < (size_t)size.rows || rows[(size_t)size.rows - 1].empty()) << screen;
    }
  }
}

TEST(TolvanConsole, PlainModeLinesCarryNoEscapes) {
  TOLVAN_IN_PRIVATE_NETNS();
  TempDir tmp("tolvan_plain");
  const std::string& dir = tmp.path;
  TolvanProcess rx;
  rx.start({"--plain", "--silent", "--ring-mb", "8", "--log"}, env_for(dir), dir + "/out.txt");
  ASSERT_TRUE(wait_for_text(dir + "/out.txt", "listening:", 5000)) << rx.log();
  {
    RawPeer p;
    say_hello(p);
    ASSERT_TRUE(wait_for_text(dir + "/out.txt", "[CTRL] HELLO from", 3000));
  }
  EXPECT_EQ(rx.stop(SIGHUP), 0);
  std::string out = rx.log();
  EXPECT_NE(out.find(std::string("[CTRL] HELLO from '") + kShownName + "'"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_NE(out.find("tolvan: stopped\n"), std::string::npos);
  // --log with --plain records the lines too.
  std::string file = read_file(dir + "/Tolvan.log");
  EXPECT_NE(file.find(std::string("[CTRL] HELLO from '") + kShownName + "'"), std::string::npos) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

}  // namespace
