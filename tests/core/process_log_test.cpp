/*
 * Exercises the process log through its real file: each fixture test gets a fresh temporary
 * directory, opens the log there, writes through the three entry points, closes it and compares
 * the whole file byte for byte. The log functions take no handle, so their state is shared by the
 * process and teardown has to reset it between tests. The last test needs no file and checks only
 * how the environment and the command line switch logging on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process_log.h"

namespace {

// A file that cannot be opened reads as an empty string, so absence has to be tested with access()
// instead.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct LogFixture : ::testing::Test {
  std::string dir;
  std::string path;
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/sonaveil_log_XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/Sonaveil.log";
  }
  void TearDown() override {
    // Closed here too, since a failed ASSERT leaves a test before its own close.
    ProcessLog_Close();
    UnifiedSetLogEnabled(0);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

}  // namespace

TEST_F(LogFixture, OffWritesNothing) {
  EXPECT_FALSE(ProcessLog_Open(false, path));
  write_log("x");
  EXPECT_EQ(write_logf("%s", "abc"), 0);
  UnifiedAppendLogLine("y");
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST_F(LogFixture, LineEndsAndCut) {
  ASSERT_TRUE(ProcessLog_Open(true, path));
  // An empty string still makes a line, a trailing break is not doubled, and nullptr adds nothing.
  write_log("");
  write_log("one\n");
  write_log("two");
  write_log(nullptr);
  std::string longtext(300, 'z');
  EXPECT_EQ(write_logf("%s", longtext.c_str()), 255);
  UnifiedAppendLogLine(longtext.c_str());  // not cut
  ProcessLog_Close();
  EXPECT_EQ(read_file(path), "\none\ntwo\n" + std::string(255, 'z') + "\n" + longtext + "\n");
}

// Titles from senders reach the log: what they carry can neither drive the
// terminal showing it nor start a line of its own.
TEST_F(LogFixture, ControlCharactersNeverReachTheFile) {
  ASSERT_TRUE(ProcessLog_Open(true, path));
  struct Case {
    const char* in;
    // Breaks and tabs become spaces, other controls one '?' each, even the two-byte C1 ones; a
    // final "\r\n" leaves one space, as its '\n' ends the line.
    const char* out;
  } const cases[] = {
      {"AirPlay: title \x1b]0;pwned\x07\x1b[2J", "AirPlay: title ?]0;pwned??[2J"},
      {"[DLNA] Song\n[Exit] forged\r\n", "[DLNA] Song [Exit] forged "},
      {"tab\there\x7f, C1 \xc2\x9b""31m and \xc2\x85", "tab here?, C1 ?31m and ?"},
      {"Caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 stays", "Caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 stays"},
  };
  std::string want;
  for (const Case& c : cases) {
    write_log(c.in);
    want += std::string(c.out) + "\n";
  }
  write_logf("%s from %s", "Title\x1b[31m", "Phone\n");
  want += "Title?[31m from Phone\n";  // the last break is the line's own
  ProcessLog_Close();
  EXPECT_EQ(read_file(path), want);
}

TEST_F(LogFixture, TruncationBoundary) {
  for (long size : {262143L, 262144L}) {
    {
      // The inner scope closes the stream, so all bytes are on disk before the log opens.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << std::string((size_t)size, 'a');
    }
    ASSERT_TRUE(ProcessLog_Open(true, path));
    write_log("next");
    ProcessLog_Close();
    std::string text = read_file(path);
    // One byte under 256 KiB is kept and grows by the 5 bytes of "next\n"; exactly 256 KiB is
    // emptied on opening.
    if (size == 262143L)
      EXPECT_EQ(text.size(), (size_t)size + 5) << "appended";
    else
      EXPECT_EQ(text, "next\n") << "emptied first";
  }
}

TEST(LogSwitch, EnvironmentAndOption) {
  struct Case {
    const char* env;
    bool want;
  } cases[] = {{"1", true},  {"yes", true}, {"True", true}, {"y", true},     {"T", true},
               {"0", false}, {"no", false}, {"", false},    {"yesyesye", false}, {nullptr, false}};
  char prog[] = "Sonaveil_x64";
  char opt[] = "--log";
  char* argv_plain[] = {prog, nullptr};
  char* argv_log[] = {prog, opt, nullptr};
  for (const Case& c : cases) {
    if (c.env) setenv("VIDOVOD_ODORIZ_LOG", c.env, 1);
    else unsetenv("VIDOVOD_ODORIZ_LOG");
    EXPECT_EQ(ProcessLog_WantEnabled(1, argv_plain), c.want) << (c.env ? c.env : "(unset)");
    // The option wins even where the variable says "0" or "no".
    EXPECT_TRUE(ProcessLog_WantEnabled(2, argv_log));
  }
  unsetenv("VIDOVOD_ODORIZ_LOG");
}
