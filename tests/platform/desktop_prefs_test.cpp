// What the desktop's settings files say about the accent colour and
// animations, and fonts found through fontconfig.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/desktop_prefs.h"
#include "platform/font_lookup.h"

namespace {

// Points the XDG folders at a fresh scratch tree for one test.
struct DesktopHome {
  std::filesystem::path root;
  // mkdtemp replaces the XXXXXX in place, so it needs the writable string t. The animation
  // variable is cleared because it outranks the settings files and could be set on the machine
  // running the tests.
  DesktopHome() {
    std::string t = (std::filesystem::temp_directory_path() / "desk_XXXXXX").string();
    root = mkdtemp(t.data());
    std::filesystem::create_directories(root / "user");
    std::filesystem::create_directories(root / "sys");
    setenv("XDG_CONFIG_HOME", (root / "user").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "sys").c_str(), 1);
    unsetenv("GTK_ENABLE_ANIMATIONS");
  }
  ~DesktopHome() {
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_DIRS");
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Replaces the whole file on each call. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before the next query.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

}  // namespace

TEST(DesktopPrefs, AccentFromKdeglobalsInBothSpellings) {
  DesktopHome home;
  uint8_t rgb[3] = {1, 2, 3};
  EXPECT_FALSE(DesktopPrefs_AccentColor(rgb));
  home.write("sys/kdeglobals", "[General]\nAccentColor=#00ff80\n");
  ASSERT_TRUE(DesktopPrefs_AccentColor(rgb));
  EXPECT_EQ(rgb[0], 0x00);
  EXPECT_EQ(rgb[1], 0xff);
  EXPECT_EQ(rgb[2], 0x80);
  // The user's file comes first; other groups and bad values are ignored.
  home.write("user/kdeglobals", "[Colors:View]\nAccentColor=1,1,1\n[General]\nAccentColor = 61, 174, 233\n");
  ASSERT_TRUE(DesktopPrefs_AccentColor(rgb));
  EXPECT_EQ(rgb[0], 61);
  EXPECT_EQ(rgb[1], 174);
  EXPECT_EQ(rgb[2], 233);
  // 300 does not fit a colour byte. The system file still holds a good accent, yet the answer is
  // false: a bad value in the user's file does not fall back to it.
  home.write("user/kdeglobals", "[General]\nAccentColor=300,1,1\n");
  EXPECT_FALSE(DesktopPrefs_AccentColor(rgb));
}

// The answer is -1 when nothing is said, 1 for off and 0 for on. Sources are added from weakest to
// strongest and each flips the answer: KDE's factor, the system GTK 3 file, the user's GTK 4 file,
// then the environment.
TEST(DesktopPrefs, AnimationsFromTheEnvironmentGtkAndKde) {
  DesktopHome home;
  EXPECT_EQ(DesktopPrefs_AnimationsOff(), -1);
  home.write("user/kdeglobals", "[KDE]\nAnimationDurationFactor=0\n");
  EXPECT_EQ(DesktopPrefs_AnimationsOff(), 1);
  home.write("sys/gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=true\n");
  EXPECT_EQ(DesktopPrefs_AnimationsOff(), 0);
  home.write("user/gtk-4.0/settings.ini", "[Settings]\ngtk-enable-animations = false\n");
  EXPECT_EQ(DesktopPrefs_AnimationsOff(), 1);
  setenv("GTK_ENABLE_ANIMATIONS", "1", 1);
  EXPECT_EQ(DesktopPrefs_AnimationsOff(), 0);
  unsetenv("GTK_ENABLE_ANIMATIONS");
}

TEST(FontLookup, FindsTheLatinFaceAndAFaceForCjk) {
  FontFaceRef latin, cjk;
  ASSERT_TRUE(FontLookup_Match("DejaVu Sans", false, "en", 'A', &latin));
  EXPECT_NE(latin.path.find("DejaVuSans"), std::string::npos) << latin.path;
  // The Latin face has no glyph for this Chinese character, so the lookup must answer with another
  // font file instead of the family asked for.
  ASSERT_TRUE(FontLookup_Match("DejaVu Sans", false, "zh-cn", 0x4E2D, &cjk)) << "setup.sh installs a CJK font";
  EXPECT_NE(cjk.path, latin.path);
  EXPECT_GE(cjk.index, 0);
  FontFaceRef none;
  EXPECT_FALSE(FontLookup_Match("DejaVu Sans", false, nullptr, 0x10FFFD, &none));  // a private-use character
  FontLookup_Shutdown();
  // A lookup after shutdown has to load fontconfig again by itself, with no separate start call.
  ASSERT_TRUE(FontLookup_Match("sans-serif", true, nullptr, 'A', &latin));  // loaded again
  FontLookup_Shutdown();
}
