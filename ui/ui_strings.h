// User interface texts: language ids, native language names, one constant
// table of texts per language, the lookup with its English fallback and the
// language switch.
//
// Contract:
// - The tables are constant data; any thread may read them. g_lang is
//   written and read on the main thread only.
// - Lookups never return NULL: a language outside 0..10 reads English, an
//   entry a language leaves empty reads English, an id outside the list or
//   one that holds no text reads "".
// - Every language's text of an id takes the printf conversions of the
//   English text, in the same order, so callers pass the arguments the
//   English text names.
#pragma once

#include <array>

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

// String ids; the prefix names the area. UI_UNUSED_* ids hold no text.
enum UiStrId {
  UI_MODE_LOCAL = 0,
  UI_PL_HEADER,
  UI_PL_SHUFFLE,
  UI_PL_HINT,
  UI_CFG_TITLE,
  UI_CFG_EXIT,
  UI_CFG_UPSAMPLE,
  UI_CFG_NS,
  UI_CFG_DITHER,
  UI_CFG_MOD,
  UI_CFG_OUTMODE,
  UI_CFG_OUTDEV,
  UI_CFG_ASIODRV,
  UI_CFG_LPF,
  UI_CFG_EXCITER,
  UI_CFG_RESAMPLE,
  UI_CFG_OUTDSDRATE,
  UI_CFG_NOTE1,
  UI_CFG_NOTE2,
  UI_CFG_NOTE_EXCL,
  UI_CFG_HINT,
  UI_ABOUT_TITLE,
  UI_UNUSED_22,
  UI_UNUSED_23,
  UI_UNUSED_24,
  UI_UNUSED_25,
  UI_CRED_HEAD,
  UI_CRED_SDL3,
  UI_CRED_TTF,
  UI_CRED_IMG,
  UI_CRED_MIXER,
  UI_CRED_FFMPEG,
  UI_CRED_SOXR,
  UI_CRED_AIRPLAY,
  UI_ABOUT_CLOSE,
  UI_UNUSED_35,
  UI_UNUSED_36,
  UI_UNUSED_37,
  UI_UNUSED_38,
  UI_UNUSED_39,
  UI_UNUSED_40,
  UI_UNUSED_41,
  UI_UNUSED_42,
  UI_UNUSED_43,
  UI_UNUSED_44,
  UI_RELOAD_TITLE,
  UI_RELOAD_OPEN_DRIVER,
  UI_RELOAD_PROBE_RATES,
  UI_RELOAD_CLOSE_SESSION,
  UI_RELOAD_OPEN_DSD,
  UI_RELOAD_CFG_ASIO_PCM,
  UI_RELOAD_CFG_ZIV,
  UI_RELOAD_OPEN_AUDIO,
  UI_LM_TITLE_SCAN_FMT,
  UI_LM_TITLE_FMT,
  UI_LM_TAB_FOLDERS,
  UI_LM_TAB_TRACKS,
  UI_LM_SUB_FOLDERS_FMT,
  UI_LM_SUB_TRACKS_FOLDER_FMT,
  UI_LM_SUB_TRACKS_ALL_FMT,
  UI_LM_NOTHING,
  UI_LM_PREV,
  UI_LM_NEXT,
  UI_LM_HINT,
  UI_LM_CONFIRM_TITLE,
  UI_LM_CONFIRM_BODY,
  UI_LM_YES,
  UI_LM_NO,
  UI_LM_TAG_REMOVED,
  UI_LM_MSG_NO_PLAY,
  UI_LM_MSG_PLAY_FOLDER_FMT,
  UI_LM_MSG_CANNOT_PLAY_FMT,
  UI_LM_MSG_PLAY_FMT,
  UI_LM_MSG_FOLDER_REMOVED_FMT,
  UI_LM_MSG_CANNOT_REMOVE_FMT,
  UI_LM_MSG_RESTORED_FMT,
  UI_LM_MSG_CANNOT_RESTORE_FMT,
  UI_LM_MSG_TRACK_REMOVED_FMT,
  UI_LM_MSG_ADDED_FMT,
  UI_LM_MSG_REFUSED_FMT,
  UI_LM_MSG_CANCELLED,
  UI_LM_MSG_RESCANNING,
  UI_LM_MSG_SCAN_RUNNING,
  UI_LM_BTN_PLAYCK,
  UI_LM_BTN_CLRCK,
  UI_LM_CHECKED_FMT,
  UI_TOAST_VX_ON_AP,
  UI_TOAST_VX_OFF_AP,
  UI_TOAST_VX_ON_DLNA,
  UI_TOAST_VX_OFF_DLNA,
  UI_TOAST_NAA_P2D_LOCK,
  UI_TOAST_LPF_FMT,
  UI_TOAST_LPF_ON,
  UI_TOAST_LPF_OFF,
  UI_TOAST_EXCITER_FMT,
  UI_TOAST_ON,
  UI_TOAST_OFF,
  UI_TOAST_RESAMPLER_FMT,
  UI_TOAST_AP_MUTED,
  UI_TOAST_AP_VOL_FMT,
  UI_TOAST_AP_DACP,
  UI_TOAST_DLNA_MUTED,
  UI_TOAST_DLNA_VOL_FMT,
  UI_TOAST_VOL_FMT,
  UI_TOAST_CLOSE_CFG_FIRST,
  UI_DEC_PASSTHROUGH_FMT,
  UI_DEC_PASSTHROUGH_PCM_FMT,
  UI_DEC_NS_EXC_FMT,
  UI_DEC_HQDAC_EXC_FMT,
  UI_DLG_ALREADY_BODY,
  UI_DLG_ALREADY_TITLE,
  UI_UNUSED_111,
  UI_UNUSED_112,
  UI_UNUSED_113,
  UI_DLG_FFMPEG_BODY,
  UI_DLG_ERR_TITLE,
  UI_DLG_ASIO_TITLE,
  UI_DLG_ASIO_SWITCH,
  UI_DLG_QUIT_BODY,
  UI_DLG_EXIT_TITLE,
  UI_DLG_DISCONNECT,
  UI_DLG_NOTICE,
  UI_DLG_NOMUSIC_BODY,
  UI_DLG_NOMUSIC_TITLE,
  UI_DLG_AUDIO_FILTER,
  UI_DLG_ALL_FILTER,
  UI_DLG_FOLDER_TITLE,
  UI_MENU_OPEN_MUSIC,
  UI_MENU_OPEN_FOLDER,
  UI_MENU_LIBRARY,
  UI_MENU_LIBMGR,
  UI_MENU_EXIT,
  UI_MENU_PLAYPAUSE,
  UI_MENU_PREV,
  UI_MENU_NEXT,
  UI_MENU_VOLUP,
  UI_MENU_VOLDN,
  UI_MENU_PLAYLIST,
  UI_MENU_THEME,
  UI_MENU_MINI,
  UI_MENU_COVER,
  UI_MENU_CONFIG,
  UI_UNUSED_142,
  UI_MENU_LANGUAGE,
  UI_MENU_ABOUT,
  UI_LIB_TAB_ALBUMS,
  UI_LIB_TAB_ARTISTS,
  UI_LIB_TAB_FOLDERS,
  UI_LIB_TAB_SEARCH,
  UI_LIB_TAB_LOVE,
  UI_LIB_SEARCH_HINT,
  UI_LIB_NO_RESULTS,
  UI_LIB_TRACKS_FMT,
  UI_LIB_LOVE_EMPTY,
  UI_CFG_CLOSE_BTN,
  UI_CFG_WASAPI_DEV,
  UI_CFG_WASAPI_DEFAULT,
  UI_CFG_VX_DAC,
  UI_TIP_ADD_FILES,
  UI_TIP_ADD_FOLDER,
  UI_DLG_RATE_TITLE,
  UI_DLG_RATE_BODY_FMT,
  UI_DLG_RATE_NORUNG,
  UI_NAA_OK,
  UI_NAA_PROBING,
  UI_NAA_FAIL,
  UI_NAA_NOBRIDGE,
  UI_NAA_UNTESTED,
  UI_NAA_PCM,
  UI_NAA_DSD,
  UI_NAA_BITS,
  UI_NAA_ENDPOINT,
  UI_NAA_SET_HOST,
  UI_NAA_BUSY,
  UI_NAA_PROBE_ZERO,
  UI_CFG_NAA_DEV,
  UI_TIP_MAXIMIZE,
  UI_TIP_COVER,
  UI_STR_COUNT
};
static_assert(UI_TIP_COVER == 177 && UI_STR_COUNT == 178);

using UiStrTable = std::array<const char*, UI_STR_COUNT>;

// One table per language, indexed by id; an entry is UTF-8 text or NULL.
extern const UiStrTable UI_STR_EN, UI_STR_ZH_CN, UI_STR_ZH_TW, UI_STR_JA, UI_STR_KO, UI_STR_FR, UI_STR_DE,
    UI_STR_ES, UI_STR_IT, UI_STR_DA, UI_STR_SV;
// The tables in UI_LANG_* order.
extern const UiStrTable* const UI_STR[UI_LANG_COUNT];

// The current language. Set at start-up by ui_lang_init, afterwards only by
// ui_set_language.
extern int g_lang;

// `lang` when it names a language, else UI_LANG_EN.
int ui_lang_clamp(int lang);

// Text `id` in language `lang` (clamped), falling back to English.
const char* ui_text(int lang, int id);
// Text `id` in the current language.
const char* ui_str(int id);

// Start-up: the `language` value read from Config.cfg becomes g_lang,
// clamped. Returns the language set.
int ui_lang_init(int config_value);

// What the language switch needs of the application: a way to store and
// persist the choice, and the flag that asks for the next frame.
struct UiLanguageHost {
  void* ctx;                               // null: no application record
  void (*store_and_save)(void* ctx, int);  // stores the language and writes Config.cfg
  int* force_redraw;                       // set to 1 after the switch; may be null
};

// Switches to `lang` (clamped): with a context, stores and saves it and logs
// "[Lang] switch to %d (%s), Config.cfg saved"; without one logs
// "[Lang] switch to %d ignored: no context". Either way g_lang becomes the
// language and the redraw flag is raised. Main thread.
void ui_set_language(const UiLanguageHost* host, int lang);
