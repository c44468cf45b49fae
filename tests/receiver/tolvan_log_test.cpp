/*
 * Checks the receiver's log through stdout, a capped file, and in-memory lines read back as an
 * event ring or a drained queue. A test resets the log, sets a mode where it needs one, sends text
 * through nlog_raw and compares what comes out. The log's state is shared by the whole process, so
 * each test starts with a reset to keep earlier lines and modes out.
 */
#include "receiver/tolvan_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Runs fn with stdout going to a file; returns what was written.
template <typename Fn>
std::string capture_stdout(Fn fn) {
  // Text buffered earlier must reach the real stdout before the swap, or it would land in the
  // capture file. The flush after fn matters as much: without it, fn's output could leave stdio
  // only once the old descriptor is back.
  std::fflush(stdout);
  char path[] = "/tmp/tolvan_stdout_XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  unlink(path);
  return ss.str();
}

// "[hh:mm:ss] " then the message.
bool stamped(const std::string& line, const std::string& msg) {
  // The prefix is 11 bytes: brackets at 0 and 9 around eight time characters, then a space. The
  // time itself is not checked.
  return line.size() == 11 + msg.size() && line[0] == '[' && line[9] == ']' && line.compare(11, std::string::npos, msg) == 0;
}

TEST(TolvanLog, PlainModePrintsAsIsAndTheFileGetsTheLinesToo) {
  TolvanLog_ResetForTest();
  testfiles::TempDir tmp("tolvan_log");
  std::string path = tmp.file("Tolvan.log");
  ASSERT_TRUE(TolvanLog_OpenFile(path));
  std::string out = capture_stdout([] {
    nlog_raw("[NET] audio connected\n");
    nlog_raw("tolvan: stopped\n");
  });
  EXPECT_EQ(out, "[NET] audio connected\ntolvan: stopped\n");
  TolvanLog_CloseFile();
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("==== Tolvan session ", 0), 0u);
  EXPECT_TRUE(stamped(lines[1], "[NET] audio connected")) << lines[1];
  EXPECT_TRUE(stamped(lines[2], "tolvan: stopped")) << lines[2];
}

TEST(TolvanLog, LinesAreCutTrimmedAndKeptInTheEventRing) {
  TolvanLog_ResetForTest();
  TolvanLog_SetMode(TOLVAN_UI_CONSOLE);
  testfiles::TempDir tmp("tolvan_log");
  std::string path = tmp.file("Tolvan.log");
  ASSERT_TRUE(TolvanLog_OpenFile(path));
  std::string longmsg(300, 'x');
  nlog_raw("%s", longmsg.c_str());
  nlog_raw("[CTRL] STOP (drain)\r\n");
  nlog_raw("\n");  // nothing left: dropped
  // A cut never splits a UTF-8 character.
  std::string utf = std::string(99, 'a') + "\xe5\xae\xa2";
  // 99 + 3 bytes make 102; a cut at 100 would keep one byte of the three-byte character, so the
  // line ends at 99.
  nlog_raw("%s", utf.c_str());
  char ev[kTolvanEventLines][kTolvanLogLine + 4];
  EXPECT_EQ(TolvanLog_EventLines(ev), 3);
  // Three lines fill the bottom slots, 3 to 5, and the slots above them stay empty.
  EXPECT_STREQ(ev[0], "");
  EXPECT_TRUE(stamped(ev[3], std::string(100, 'x'))) << ev[3];
  EXPECT_TRUE(stamped(ev[4], "[CTRL] STOP (drain)")) << ev[4];
  EXPECT_TRUE(stamped(ev[5], std::string(99, 'a'))) << ev[5];
  TolvanLog_CloseFile();
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(stamped(lines[1], std::string(100, 'x')));
  for (int i = 0; i < 8; ++i) nlog_raw("line %d", i);
  EXPECT_EQ(TolvanLog_EventLines(ev), 6);
  EXPECT_TRUE(stamped(ev[0], "line 2"));
  EXPECT_TRUE(stamped(ev[5], "line 7"));
  TolvanLog_ResetForTest();
}

TEST(TolvanLog, FileKeepsTheNewest200LinesThroughARename) {
  TolvanLog_ResetForTest();
  TolvanLog_SetMode(TOLVAN_UI_CONSOLE);
  testfiles::TempDir tmp("tolvan_log");
  std::string path = tmp.file("Tolvan.log");
  ASSERT_TRUE(TolvanLog_OpenFile(path));
  for (int i = 1; i <= 249; ++i) nlog_raw("m%d\n", i);  // lines 2..250; the banner is line 1
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_TRUE(stamped(lines.front(), "m50")) << lines.front();
  EXPECT_TRUE(stamped(lines.back(), "m249")) << lines.back();
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
  TolvanLog_ResetForTest();
}

TEST(TolvanLog, WindowQueueDrainsOldestFirst) {
  TolvanLog_ResetForTest();
  TolvanLog_SetMode(TOLVAN_UI_WINDOW);
  for (int i = 0; i < 300; ++i) nlog_raw("q%d", i);
  char lines[64][kTolvanLogLine];
  int n = TolvanLog_DrainQueue(lines, 64);
  ASSERT_EQ(n, 64);
  EXPECT_TRUE(stamped(lines[0], "q45")) << lines[0];  // the queue keeps 255
  int total = n;
  while ((n = TolvanLog_DrainQueue(lines, 64)) > 0) total += n;
  EXPECT_EQ(total, 255);
  // The 255 lines come out as 64, 64, 64 and 63, so the newest is at index 62. The last call,
  // which returns 0, must leave the buffer untouched.
  EXPECT_TRUE(stamped(lines[62], "q299"));
  TolvanLog_ResetForTest();
}

}  // namespace
