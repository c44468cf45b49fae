// The eleven string tables against the English reference, the lookup rule
// and the language switch.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "tests/ui/ui_fixtures.h"
#include "ui/ui_strings.h"

namespace {

// The printf conversions of a text, in order ("%%" included).
std::vector<std::string> conversions(const char* s) {
  // Scans for '%', then skips flags, width, precision and length letters up to the conversion
  // letter, so "%dK %dbit [NS%d+%s]" gives %d, %d, %d, %s.
  std::vector<std::string> out;
  for (const char* p = s; *p; p++) {
    if (*p != '%') continue;
    const char* q = p + 1;
    while (*q && std::strchr("-+ #0123456789.", *q)) q++;
    while (*q && std::strchr("hlLqjzt", *q)) q++;
    // A '%' with no conversion letter before the terminator is left out; stopping here also keeps
    // q + 1 within the string.
    if (!*q) break;
    out.emplace_back(p, q + 1);
    // Resuming at the conversion letter makes "%%" one entry, since its second '%' is not taken as
    // a new start.
    p = q;
  }
  return out;
}

// The ranges are inclusive: 3 ids and 19 ids, the 22 that may be left to English.
bool is_gap(int id) { return (id >= 83 && id <= 85) || (id >= 157 && id <= 175); }
// These ids are null in every table, English included.
bool is_unused(int id) { return (id >= 22 && id <= 25) || (id >= 35 && id <= 44) || (id >= 111 && id <= 113) || id == 142; }

bool valid_utf8(const char* s) {
  for (const unsigned char* p = (const unsigned char*)s; *p;) {
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or a value from
    // 0xF8 up.
    int n = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : (*p >> 3) == 30 ? 4 : 0;
    if (!n) return false;
    // A sequence cut short fails at the terminator, which is no continuation byte, so nothing
    // beyond the string is read.
    for (int k = 1; k < n; k++)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

}  // namespace

TEST(UiStrings, EveryLanguageHasEveryTextWithTheEnglishConversions) {
  for (int lang = 0; lang < UI_LANG_COUNT; lang++) {
    const UiStrTable& t = *UI_STR[lang];
    for (int id = 0; id < UI_STR_COUNT; id++) {
      SCOPED_TRACE("lang " + std::to_string(lang) + " id " + std::to_string(id));
      const char* en = UI_STR_EN[id];
      // This has to come before the null check on the English text, which is null for these ids as
      // well.
      if (is_unused(id)) {
        EXPECT_EQ(t[id], nullptr);
        continue;
      }
      ASSERT_NE(en, nullptr);
      // English and Simplified Chinese carry every text; the others leave the
      // same 22 to English.
      if (is_gap(id) && lang != UI_LANG_EN && lang != UI_LANG_ZH_CN) {
        // A gap must really be null, so translating one of these texts also means changing is_gap.
        EXPECT_EQ(t[id], nullptr);
        continue;
      }
      // The checks below dereference the text, so a null has to end the test here.
      ASSERT_NE(t[id], nullptr);
      EXPECT_TRUE(valid_utf8(t[id]));
      // Order counts as well as content, because printf arguments are matched by position.
      EXPECT_EQ(conversions(t[id]), conversions(en)) << t[id];
      if (std::strncmp(en, "  ", 2) == 0) {
        EXPECT_EQ(std::strncmp(t[id], "  ", 2), 0) << t[id];
      }
      if (std::strstr(en, "VX DAC")) {
        EXPECT_NE(std::strstr(t[id], "VX DAC"), nullptr) << t[id];
      }
      if (std::strstr(en, "Sonaveil")) {
        EXPECT_NE(std::strstr(t[id], "Sonaveil"), nullptr) << t[id];
      }
    }
  }
}

TEST(UiStrings, TheReferenceTextsStandAsWritten) {
  EXPECT_STREQ(UI_STR_EN[UI_MODE_LOCAL], "Local");
  EXPECT_STREQ(UI_STR_EN[UI_PL_HEADER], "Playlist  (%d tracks)%s");
  EXPECT_STREQ(UI_STR_EN[UI_DEC_NS_EXC_FMT], "%dK %dbit [NS%d+%s] Exciter%s%s");
  EXPECT_STREQ(UI_STR_EN[UI_DLG_ALREADY_TITLE], "Sonaveil");
  EXPECT_STREQ(UI_STR_EN[UI_DLG_QUIT_BODY], "Quit Sonaveil ?");
  EXPECT_STREQ(UI_STR_EN[UI_TIP_COVER], "Double-click to open local music");
  EXPECT_NE(std::strstr(UI_STR_EN[UI_DLG_ASIO_SWITCH], "playback\nNO  = keep DSD"), nullptr);
  const char* names[] = {"English", "中文", "繁體中文", "日本語", "한국어", "Français",
                         "Deutsch", "Español", "Italiano", "Dansk", "Svenska"};
  for (int i = 0; i < UI_LANG_COUNT; i++) EXPECT_STREQ(UI_LANG_NAME[i], names[i]);
}

TEST(UiStrings, LookupFallsBackToEnglishAndNeverGivesNull) {
  // German leaves the VX DAC row and the bridge texts to English.
  EXPECT_STREQ(ui_text(UI_LANG_DE, UI_CFG_VX_DAC), "VX DAC:");
  EXPECT_STREQ(ui_text(UI_LANG_DE, UI_NAA_OK), "Handshake OK");
  EXPECT_STRNE(ui_text(UI_LANG_DE, UI_CFG_EXIT), UI_STR_EN[UI_CFG_EXIT]);
  EXPECT_STRNE(ui_text(UI_LANG_ZH_CN, UI_NAA_OK), "Handshake OK");
  // Valid numbers run from 0 to 10, so 11 is the first one past the end.
  for (int lang : {-1, 11, 1000, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(ui_text(lang, UI_CFG_EXIT), "Exit") << lang;
    EXPECT_EQ(ui_lang_clamp(lang), UI_LANG_EN);
  }
  // 22 and 142 lie inside the table but are unused, so even the English fallback has no text to
  // give.
  for (int id : {-1, (int)UI_STR_COUNT, 100000, 22, 142}) EXPECT_STREQ(ui_text(UI_LANG_JA, id), "") << id;
  g_lang = UI_LANG_KO;
  EXPECT_STREQ(ui_str(UI_MENU_LANGUAGE), UI_STR_KO[UI_MENU_LANGUAGE]);
  // g_lang is shared by the whole process, so it is put back for the tests that follow.
  g_lang = UI_LANG_EN;
}

TEST(UiStrings, StartUpClampsTheConfiguredLanguage) {
  EXPECT_EQ(ui_lang_init(3), UI_LANG_JA);
  EXPECT_EQ(g_lang, UI_LANG_JA);
  EXPECT_EQ(ui_lang_init(-4), UI_LANG_EN);
  EXPECT_EQ(ui_lang_init(11), UI_LANG_EN);
  EXPECT_EQ(g_lang, UI_LANG_EN);
}

namespace {
struct FakeApp {
  int language = 0;
  int saves = 0;
};
// The ctx is the FakeApp pointer placed first in the host; counting saves shows whether a switch
// reached this callback.
void store_and_save(void* ctx, int lang) {
  auto* app = static_cast<FakeApp*>(ctx);
  app->language = lang;
  app->saves++;
}
std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

TEST(UiStrings, SwitchStoresSavesLogsAndAsksForAFrame) {
  ui_fixtures::Scratch dir;
  const std::string log = dir.at("ui.log");
  ASSERT_TRUE(ProcessLog_Open(true, log));
  FakeApp app;
  int redraw = 0;
  UiLanguageHost host{&app, store_and_save, &redraw};
  ui_set_language(&host, UI_LANG_SV);
  EXPECT_EQ(g_lang, UI_LANG_SV);
  EXPECT_EQ(app.language, UI_LANG_SV);
  EXPECT_EQ(app.saves, 1);
  EXPECT_EQ(redraw, 1);

  // Out of range never indexes outside the tables.
  redraw = 0;
  // 57 is clamped to English before it is stored, and still counts as a switch that saves.
  ui_set_language(&host, 57);
  EXPECT_EQ(g_lang, UI_LANG_EN);
  EXPECT_EQ(app.language, UI_LANG_EN);
  EXPECT_STREQ(ui_str(UI_CFG_EXIT), "Exit");

  UiLanguageHost none{nullptr, nullptr, &redraw};
  redraw = 0;
  ui_set_language(&none, UI_LANG_IT);
  EXPECT_EQ(g_lang, UI_LANG_IT);
  EXPECT_EQ(redraw, 1);
  // Still 2, from the Swedish and the clamped switch: without a context the language changes and a
  // frame is requested, but nothing is saved.
  EXPECT_EQ(app.saves, 2);
  ui_set_language(nullptr, UI_LANG_EN);
  // The log is closed before it is read back.
  ProcessLog_Close();

  const std::string text = read_text(log);
  EXPECT_NE(text.find("[Lang] switch to 10 (Svenska), Config.cfg saved"), std::string::npos) << text;
  // The clamped number is logged, so the request for 57 appears as 0.
  EXPECT_NE(text.find("[Lang] switch to 0 (English), Config.cfg saved"), std::string::npos) << text;
  EXPECT_NE(text.find("[Lang] switch to 8 ignored: no context"), std::string::npos) << text;
}
