// The console dashboard under tmux and the plain mode: a client name full of
// terminal escapes is shown with its control bytes replaced.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

TEST(TolvanConsole, DashboardUnderTmuxShowsTheClientNameDefanged) {
  TOLVAN_IN_PRIVATE_NETNS();
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
  TempDir tmp("tolvan_tmux");
  const std::string& dir = tmp.path;
  std::string sock = dir + "/tmux.sock", conf = "/dev/null";
  std::string envs;
  for (const std::string& kv : env_for(dir)) envs += "'" + kv + "' ";
  std::string tmux = "tmux -S " + sock + " -f " + conf + " ";
  // The tmux server goes before its folder does, whatever the test's outcome.
  struct KillServer {
    std::string cmd;
    ~KillServer() { run(cmd); }
  } kill_server{tmux + "kill-server"};
  // A shell keeps the pane open after Tolvan ends and reports its exit code
  // (it ignores Ctrl+C itself; Tolvan installs its own handler).
  std::string cmd = tmux + "new-session -d -x 110 -y 50 \"trap '' INT; env " + envs + TOLVAN_EXE +
                    " --console --silent --ring-mb 8 --name 'Living Room'; echo tolvan-exit=\\$?; sleep 60\"";
  ASSERT_EQ(run(cmd), "");
  auto pane = [&] { return run(tmux + "capture-pane -p"); };
  ASSERT_TRUE(wait_until([&] { return pane().find("ZORV tolvan") != std::string::npos; }, 5000)) << pane();
  RawPeer p;
  say_hello(p);
  ASSERT_TRUE(wait_until([&] { return pane().find(kShownName) != std::string::npos; }, 5000)) << pane();
  std::string screen = pane();
  EXPECT_NE(screen.find(std::string(" Client   : \"") + kShownName + "\" v6.6?[5m"), std::string::npos) << screen;
  EXPECT_NE(screen.find("SILENT (protocol test)"), std::string::npos);
  EXPECT_NE(screen.find(" > 0: Windows Default"), std::string::npos);
  // D steps to the next endpoint entry, at once.
  run(tmux + "send-keys d");
  EXPECT_TRUE(wait_until([&] { return pane().find(" > 1: (silent mode)") != std::string::npos; }, 3000)) << pane();
  run(tmux + "send-keys Left");
  EXPECT_TRUE(wait_until([&] { return pane().find(" > 0: Windows Default") != std::string::npos; }, 3000)) << pane();
  // Ctrl+C ends it the orderly way.
  run(tmux + "send-keys C-c");
  EXPECT_TRUE(wait_until([&] { return pane().find("tolvan-exit=") != std::string::npos; }, 5000)) << pane();
  screen = pane();
  EXPECT_NE(screen.find("tolvan: stopped."), std::string::npos) << screen;
  EXPECT_NE(screen.find("tolvan-exit=0"), std::string::npos) << screen;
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
