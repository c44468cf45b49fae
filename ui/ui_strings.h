// User interface texts: language ids, native language names and the string
// table lookup. Tables are constant; any thread may read them.
#pragma once

enum {
  UI_LANG_EN = 0,
  UI_LANG_ZH_CN,
  UI_LANG_ZH_TW,
  UI_LANG_JA,
  UI_LANG_KO,
  UI_LANG_FR,
  UI_LANG_DE,
  UI_LANG_ES,
  UI_LANG_IT,
  UI_LANG_DA,
  UI_LANG_SV,
  UI_LANG_COUNT
};

// Native name of each language, as the language menu and the log show it.
extern const char* const UI_LANG_NAME[UI_LANG_COUNT];

// String ids. Only the texts the program uses so far are listed; the
// English table is the fallback of every other language.
enum UiStrId {
  UI_DLG_ALREADY_TITLE = 0,
  UI_DLG_ALREADY_BODY,
  UI_DLG_EXIT_TITLE,
  UI_DLG_QUIT_BODY,
  UI_STR_COUNT
};

// Text `id` in language `lang`, falling back to English; "" for an id that
// has no text in either. `lang` outside the table means English.
const char* ui_text(int lang, int id);
