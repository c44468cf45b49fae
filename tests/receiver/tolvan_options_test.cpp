/*
 * Feeds argument lists built in memory to the receiver's option parser and checks the resulting
 * fields, defaults, limits and error returns. Each case parses into its own TolvanOptions, so no
 * value carries over from one accepted list to the next.
 */
#include "receiver/tolvan_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int parse(std::vector<std::string> args, TolvanOptions* o) {
  std::vector<char*> argv{const_cast<char*>("Tolvan")};
  // The pointers refer to the strings in args, which is taken by value so that they are writable
  // and last through the call. They do not outlive it, so text checked afterwards must be held by
  // the options themselves.
  for (auto& a : args) argv.push_back(a.data());
  return tolvan_parse_options((int)argv.size(), argv.data(), o);
}

TEST(TolvanOptions, LaterOptionsWinAndValuesReadLikeAtoi) {
  TolvanOptions o;
  ASSERT_EQ(parse({"--plain", "--console"}, &o), 0);
  EXPECT_EQ(o.ui_mode, TOLVAN_UI_CONSOLE);
  TolvanOptions p;
  ASSERT_EQ(parse({"--console", "--plain"}, &p), 0);
  EXPECT_EQ(p.ui_mode, TOLVAN_UI_PLAIN);
  TolvanOptions d;
  EXPECT_EQ(d.ui_mode, TOLVAN_UI_WINDOW);
  EXPECT_EQ(d.ring_mb, 500);
  EXPECT_EQ(d.endpoint_index, -1);
  EXPECT_EQ(d.pad32_msb, 1);

  // Sizes are clamped to 4..4096: "abc" reads as 0 and is raised to 4, while 99999 comes down to
  // 4096.
  struct Ring {
    const char* v;
    int mb;
  } rings[] = {{"2", 4}, {"99999", 4096}, {"abc", 4}, {"64", 64}};
  for (auto r : rings) {
    TolvanOptions x;
    ASSERT_EQ(parse({"--ring-mb", r.v}, &x), 0);
    EXPECT_EQ(x.ring_mb, r.mb) << r.v;
  }
  struct Pad {
    const char* v;
    int msb;
  } pads[] = {{"MSB", 1}, {"msb", 1}, {"lsb", 0}, {"other", 0}};
  for (auto pd : pads) {
    TolvanOptions x;
    ASSERT_EQ(parse({"--pad32", pd.v}, &x), 0);
    EXPECT_EQ(x.pad32_msb, pd.msb) << pd.v;
  }
  TolvanOptions n;
  ASSERT_EQ(parse({"--name", std::string(80, 'n'), "--device", "3", "--silent", "--no-asio", "--log",
                   "--asio-driver", "Acme USB ASIO", "--double-open", "--expect-dc"},
                  &n),
            0);
  EXPECT_EQ(std::string(n.name), std::string(63, 'n'));
  EXPECT_EQ(n.endpoint_index, 3);
  // One flag left at 0 would make the sum 4.
  EXPECT_EQ(n.silent + n.no_asio + n.log + n.double_open + n.expect_dc, 5);
  EXPECT_STREQ(n.asio_driver, "Acme USB ASIO");
}

TEST(TolvanOptions, UnknownArgumentsAndMissingValuesAreUsageErrors) {
  TolvanOptions o;
  EXPECT_EQ(parse({"--bogus"}, &o), -1);
  EXPECT_EQ(parse({"--device"}, &o), -1);
  EXPECT_EQ(parse({"--plain", "--name"}, &o), -1);
  std::vector<std::string> a{"--plain"};
  std::vector<char*> argv{const_cast<char*>("Tolvan"), a[0].data()};
  EXPECT_TRUE(tolvan_console_requested(2, argv.data()));
  // With a count of 1 only the program name is looked at, although --plain still sits in argv[1].
  EXPECT_FALSE(tolvan_console_requested(1, argv.data()));
}

}  // namespace
