#include "ui/ui_strings.h"

const char* const UI_LANG_NAME[UI_LANG_COUNT] = {
    "English", "中文", "繁體中文", "日本語", "한국어", "Français",
    "Deutsch", "Español", "Italiano", "Dansk", "Svenska",
};

namespace {

const char* const k_en[UI_STR_COUNT] = {
    "Sonaveil",
    "Sonaveil is already running.",
    "Exit",
    "Quit Sonaveil ?",
};

}  // namespace

const char* ui_text(int lang, int id) {
  (void)lang;  // only the English table exists so far
  if (id < 0 || id >= UI_STR_COUNT) return "";
  const char* s = k_en[id];
  return s ? s : "";
}
