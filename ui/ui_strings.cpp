/*
 * Turns a text id into a string by indexing the current language's table, and switches that
 * language at start-up or at run time; every language number is clamped before it is used as an
 * index.
 */
#include "ui/ui_strings.h"

#include "base/process_log.h"

const char* const UI_LANG_NAME[UI_LANG_COUNT] = {
    "English", "中文", "繁體中文", "日本語", "한국어", "Français",
    "Deutsch", "Español", "Italiano", "Dansk", "Svenska",
};

// Rows must follow the UI_LANG_* order; a row left out would leave a null last pointer, which
// ui_text dereferences unchecked.
const UiStrTable* const UI_STR[UI_LANG_COUNT] = {
    &UI_STR_EN, &UI_STR_ZH_CN, &UI_STR_ZH_TW, &UI_STR_JA, &UI_STR_KO, &UI_STR_FR,
    &UI_STR_DE, &UI_STR_ES,    &UI_STR_IT,    &UI_STR_DA, &UI_STR_SV,
};

int g_lang = UI_LANG_EN;

int ui_lang_clamp(int lang) { return lang >= 0 && lang < UI_LANG_COUNT ? lang : UI_LANG_EN; }

const char* ui_text(int lang, int id) {
  if (id < 0 || id >= UI_STR_COUNT) return "";
  const char* s = (*UI_STR[ui_lang_clamp(lang)])[id];
  // Only a null entry falls back to English; an empty string is returned as it is.
  if (!s) s = UI_STR_EN[id];
  return s ? s : "";
}

const char* ui_str(int id) { return ui_text(g_lang, id); }

int ui_lang_init(int config_value) {
  g_lang = ui_lang_clamp(config_value);
  return g_lang;
}

void ui_set_language(const UiLanguageHost* host, int lang) {
  // Clamping first keeps the stored value and the UI_LANG_NAME index in range: 11 becomes 0,
  // English.
  lang = ui_lang_clamp(lang);
  if (host && host->ctx && host->store_and_save) {
    host->store_and_save(host->ctx, lang);
    write_logf("[Lang] switch to %d (%s), Config.cfg saved", lang, UI_LANG_NAME[lang]);
  } else {
    write_logf("[Lang] switch to %d ignored: no context", lang);
  }
  g_lang = lang;
  if (host && host->force_redraw) *host->force_redraw = 1;
}
