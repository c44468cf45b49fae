// The JSON writer and the key lookup of the command body.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "web/web_json.h"

namespace {

// Starts at 16 bytes, so longer texts also need the buffer to grow. The text is copied out before
// j_free releases it.
std::string written(const std::string& text) {
  Json j;
  j_init(&j, 16);
  j_str(&j, text.c_str());
  std::string out = j.buf;
  j_free(&j);
  return out;
}

// "<absent>" keeps a missing key apart from an empty value. `cap` includes the terminating NUL.
std::string read_back(const std::string& body, const char* key, size_t cap = 512) {
  std::vector<char> out(cap);
  if (!json_str(body.c_str(), key, out.data(), cap)) return "<absent>";
  return out.data();
}

}  // namespace

TEST(WebJson, StringEscapes) {
  EXPECT_EQ(written("a\tb\"c\x01"), "\"a\\tb\\\"c\\u0001\"");
  EXPECT_EQ(written("\b\f\n\r\\"), "\"\\b\\f\\n\\r\\\\\"");
  // DEL, multi-byte UTF-8 and the slash pass through unescaped.
  EXPECT_EQ(written("\x7f é 夜 /"), "\"\x7f é 夜 /\"");
  EXPECT_EQ(written(""), "\"\"");
  Json j;
  j_init(&j, 4);
  j_str(&j, nullptr);
  EXPECT_STREQ(j.buf, "\"\"");
  j_free(&j);
}

TEST(WebJson, HostileStringsRoundTrip) {
  // Values that look like JSON themselves. The second holds a fake "op" key, and 400 quotes double
  // to 800 bytes when escaped, far beyond the initial 64.
  const std::vector<std::string> hostile = {
      "plain",
      "\"op\":\"next\"",
      "\\\"\\\\\"",
      "<img src=x onerror=alert(1)>",
      "\x01\x02\x1f\t\n\r\b\f",
      "夜の音楽 Björk é",
      std::string(400, '"'),
      "}{][,:",
      "trailing backslash \\",
  };
  for (const std::string& h : hostile) {
    Json j;
    ASSERT_EQ(j_init(&j, 64), 1);
    j_raw(&j, "{\"p\":");
    j_str(&j, h.c_str());
    j_raw(&j, ",\"op\":\"play_path\",\"v\":7}");
    EXPECT_EQ(read_back(j.buf, "p", 4096), h) << h;
    // "v" comes after the hostile text, so finding 7 shows that the text did not end its string
    // early or hide the keys behind it.
    EXPECT_EQ(json_int(j.buf, "v", -1), 7) << h;
    j_free(&j);
  }
}

TEST(WebJson, KeyLookupRules) {
  struct Case {
    std::string body;
    const char* key;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{\"op\" : \"next\"}", "op", "next"},
      {"{\"op\"\n: \"next\"}", "op", "next"},
      {"{\"x\":\"op\",\"op\":\"next\"}", "op", "<absent>"},  // the first occurrence decides
      {"{}", "op", "<absent>"},
      {"{\"op\":5}", "op", "<absent>"},
      {"{\"op\":\"\"}", "op", ""},
      {"{\"op\":\"unterminated", "op", "unterminated"},
      {"{\"p\":\"\\u00e9x\"}", "p", "\xC3\xA9x"},
      {"{\"p\":\"\\u4e2d\"}", "p", "\xE4\xB8\xAD"},
      {"{\"p\":\"a\\u0000b\"}", "p", "a"},
      {"{\"p\":\"\\/\\\"\\\\\"}", "p", "/\"\\"},
      {"{\"p\":\"\\n\\t\"}", "p", "\n\t"},
      {"{\"p\":\"\\u00", "p", ""},
      {"{\"p\":\"ab\\", "p", "ab\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_back(c.body, c.key), c.want) << c.body;
  // 60 characters read into 48 bytes: the first 47.
  std::string long60(60, 'x');
  EXPECT_EQ(read_back("{\"op\":\"" + long60 + "\"}", "op", 48), std::string(47, 'x'));
  // A character that does not fit whole is dropped.
  EXPECT_EQ(read_back("{\"p\":\"abc\\u00e9\"}", "p", 5), "abc");
}

TEST(WebJson, Integers) {
  struct Case {
    const char* body;
    int want;
  };
  // Numbers out of range are clamped to 2147483647 on both sides, so the lowest result is
  // -2147483647. A quoted number is not converted and gives the default, here 0.
  const Case cases[] = {
      {"{\"v\":42}", 42},      {"{\"v\": -7}", -7},          {"{\"v\":\"42\"}", 0},
      {"{}", 0},               {"{\"v\":-99999999999}", -2147483647}, {"{\"v\":99999999999}", 2147483647},
      {"{\"v\":+3}", 3},       {"{\"v\":x}", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(json_int(c.body, "v", 0), c.want) << c.body;
  EXPECT_EQ(json_int("{}", "gen", -1), -1);
}

TEST(WebJson, GrowthStopsAtTheLimitAndMarksOverflow) {
  Json j;
  ASSERT_EQ(j_init(&j, 64), 1);
  std::string chunk(1000, 'a');
  // Offers up to 600,000 characters but stops as soon as the overflow mark is set.
  for (int i = 0; i < 600 && !j.ovf; i++) j_raw(&j, chunk.c_str());
  EXPECT_EQ(j.ovf, 1);
  // The text stays at least one byte below the limit, which leaves room for the terminator.
  EXPECT_LE(j.len, kJsonMaxBytes - 1);
  size_t len = j.len;
  // Once the mark is set, later writes are dropped whole, even ones that are small enough to fit.
  j_raw(&j, "x");
  j_fmt(&j, "%d", 5);
  EXPECT_EQ(j.len, len);
  j_free(&j);
  // A formatted item is cut to 255 characters.
  ASSERT_EQ(j_init(&j, 8), 1);
  j_fmt(&j, "%s", std::string(300, 'b').c_str());
  EXPECT_EQ(j.len, 255u);
  j_free(&j);
}

TEST(WebJson, RandomBodiesNeverBreakTheReaders) {
  std::mt19937 rng(7);
  const char alphabet[] = "\"\\:{}u0123456789abcdefopvgn ,\t\n";
  for (int i = 0; i < 3000; i++) {
    std::string body;
    size_t n = rng() % 80;
    for (size_t k = 0; k < n; k++) body.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    // Starts as an empty string so that strlen is defined even when the key is not found and
    // nothing is written.
    char out[48] = "";
    json_str(body.c_str(), "op", out, sizeof out);
    EXPECT_LT(std::strlen(out), sizeof out);
    json_int(body.c_str(), "v", 0);
  }
}
