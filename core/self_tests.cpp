// The self-test modes of the player window.
#include "core/self_tests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "core/app_paths.h"
#include "core/player_window.h"
#include "core/config_dropdown.h"
#include "core/vidovod_odoriz.h"
#include "library/music_library.h"
#include "ui/config_pane_draw.h"
#include "ui/library_browser.h"
#include "ui/library_manager.h"
#include "ui/library_search.h"
#include "ui/love_file.h"
#include "ui/main_menu.h"
#include "ui/mode_indicator.h"
#include "ui/now_playing.h"
#include "ui/ui_strings.h"
#include "ui/window_caption.h"

namespace {

// s_cfgdd_hold walks one way: -1 off, 0 waiting to press C, 1 waiting for the config pane to show,
// 2 parked with the list open. s_cfgdd_shot is 0 until the list is open, 1 while a screenshot is
// due and 2 once it has been tried.
int s_cfgdd_hold = -1, s_cfgdd_row_want = 1, s_cfgdd_shot = 0;
// Zero means the clock has not started, so a tick value of 0 is never stored here.
Uint64 s_cfgdd_t0 = 0;
// A negative step means the script is not running. The counter already names the following step
// while a step runs, so a step ends the script by overwriting it.
int s_menutest_step = -1, s_menutest_hold = 0, s_menutest_ns_before = 0, s_menutest_loved_before = -1;
Uint64 s_menutest_last = 0;
// The queued drop events point into these strings, so the list must not change until the events
// have been handled.
std::vector<std::string> s_drop_paths;
int s_drop_pushed = 0;
std::string s_libmgr_dir;
int s_libmgr_step = -1;
Uint64 s_libmgr_last = 0;
// Step periods; SONAVEIL_SELFTEST_STEP_MS sets both (a test that watches
// each step from outside the process needs the time).
Uint64 s_menutest_period = 350, s_libmgr_period = 150;
// Frames since each test's last step. A step waits for two: the events it
// pushed are handled before the next frame, which then draws their result
// and lays out what the following step clicks; on a slow or busy machine a
// frame can outlast a period.
int s_menutest_frames = 0, s_libmgr_frames = 0;
constexpr int kStepFrames = 2;

// Without a window the events carry window ID 0.
Uint32 window_id(AppContext* c) { return c && c->window ? SDL_GetWindowID(c->window) : 0; }

// Sends a key press with no matching release. Only Return gets a key code (13); every other key
// has key code 0, so its handler can recognise it by scancode alone.
void push_key(AppContext* c, SDL_Scancode sc) {
  SDL_Event e{};
  e.key.type = SDL_EVENT_KEY_DOWN;
  e.key.timestamp = SDL_GetTicks();
  e.key.windowID = window_id(c);
  e.key.scancode = sc;
  e.key.key = sc == SDL_SCANCODE_RETURN ? 13 : 0;
  e.key.down = true;
  SDL_PushEvent(&e);
}

// A click at content (x, y).
void push_click(AppContext* c, float x, float y, int clicks = 1) {
  SDL_Event e{};
  e.button.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
  e.button.windowID = window_id(c);
  e.button.button = SDL_BUTTON_LEFT;
  e.button.down = true;
  // A double click is a single press event with a count of 2; no press with a count of 1 goes
  // before it.
  e.button.clicks = (Uint8)clicks;
  e.button.x = x;
  // Callers give content coordinates, while the event counts from the top of the window, so the
  // drawn caption's height is added.
  e.button.y = y + (float)ui_caption_height();
  SDL_PushEvent(&e);
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

// The menu test changes the language, the noise-shaper order and loved
// tracks as a user would: what the settings folder held before it is put
// back when it ends, in memory and on disk.
struct SavedFile {
  // Tells a missing file from an empty one: the first is deleted on restore, the second is written
  // back with no bytes.
  bool had = false;
  std::string bytes;
};
SavedFile s_menutest_config, s_menutest_love;
// The saved language doubles as the flag that a snapshot exists: -1 means there is nothing to put
// back.
int s_menutest_lang = -1, s_menutest_ns = -1;

// Reads the whole file in binary mode so that it goes back byte for byte. A file that does not
// open comes back with had=false.
SavedFile save_file(const std::string& path) {
  SavedFile f;
  std::ifstream in(path, std::ios::binary);
  if (!in) return f;
  std::ostringstream all;
  all << in.rdbuf();
  f.had = true;
  f.bytes = all.str();
  return f;
}

// Undoes what the test wrote. With no file before the test, the one it created is removed;
// otherwise truncation keeps a longer new file from leaving its tail behind the old bytes.
void restore_file(const std::string& path, const SavedFile& f) {
  if (!f.had) {
    std::remove(path.c_str());
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << f.bytes;
}

// Must run before the script's first click, as anything changed earlier would be saved as the
// user's own setting.
void menutest_save_settings(AppContext* c) {
  s_menutest_config = save_file(app_config_path());
  s_menutest_love = save_file(love_file());
  s_menutest_lang = c->language;
  s_menutest_ns = c->dac_ns_order;
}

void menutest_restore_settings(AppContext* c) {
  // Makes a second call harmless: step 26 restores and resets the flag, so the default branch that
  // follows finds nothing to do.
  if (s_menutest_lang < 0) return;
  c->dac_ns_order = s_menutest_ns;
  if (c->language != s_menutest_lang) player_set_language(c, s_menutest_lang);
  // The files go back after the values in memory, so anything written while the language is
  // switched back is overwritten by the saved bytes.
  restore_file(app_config_path(), s_menutest_config);
  const std::string love = love_file();
  restore_file(love, s_menutest_love);
  love_set_file(love);  // forgets the list in memory: read again from the file
  love_load();
  s_menutest_lang = -1;
  write_log("[MENUTEST] settings folder restored (Config.cfg, Love.cfg)\n");
}

// The centre of menu row `row` as drawn (the Language row 13, About 15).
void menu_row_click(AppContext* c, int row) {
  // Rows are 26 high below a 13 margin, and the last 13 aims at the middle of the row. Row 13
  // gives 13 + 338 + 13 = 364 below the panel's top.
  push_click(c, g_menu_panel.x + 52, g_menu_panel.y + 13 + 26.0f * row + 13);
}

void tab_click(AppContext* c, int tab) { push_click(c, g_lib_tab_x[tab] + g_lib_tab_w[tab] / 2, g_lib_tab_y + 12); }

void menu_center(AppContext* c) { push_click(c, g_menu_btn.x + g_menu_btn.w / 2, g_menu_btn.y + g_menu_btn.h / 2); }

// Each step checks what the previous step's input did, then pushes the input for the next one. A
// failed check is only logged and the script goes on, so one early miss can make later steps fail
// as well.
void menutest_step(AppContext* c, int step) {
  switch (step) {
    case 0:
      menutest_save_settings(c);
      write_logf("[MENUTEST] start: lang=%d menu_open=%d\n", g_lang, g_menu_open);
      menu_center(c);
      break;
    case 1:
      write_logf("[MENUTEST] step1 %s: menu_open=%d (want 1)\n", verdict(g_menu_open == 1), g_menu_open);
      menu_row_click(c, 13);
      break;
    case 2:
      // Hold mode stops here, before any setting has been changed, so no restore is needed. The -2
      // replaces the 3 that selftest_frame has already stored, and no further step runs.
      if (s_menutest_hold) {
        s_menutest_step = -2;
        write_log("[MENUTEST] HOLD: menu + flyout left open\n");
        return;
      }
      write_logf("[MENUTEST] step2 %s: lang_open=%d (want 1)\n", verdict(g_menu_lang_open == 1), g_menu_lang_open);
      // The point 112 below the panel's top is where language 4 is expected; step 3 checks for
      // that number.
      push_click(c, g_menu_lang_panel.x + g_menu_lang_panel.w / 2, g_menu_lang_panel.y + 112);
      break;
    case 3:
      write_logf("[MENUTEST] step3 %s: g_lang=%d ctx_lang=%d (want 4/4) menu_open=%d lang_open=%d (want 0/0)\n",
                 verdict(g_lang == 4 && c->language == 4 && !g_menu_open && !g_menu_lang_open), g_lang, c->language,
                 g_menu_open, g_menu_lang_open);
      push_key(c, SDL_SCANCODE_C);
      break;
    case 4:
      write_logf("[MENUTEST] step4 %s: cfg_visible=%d (want 1)\n", verdict(c->dac_config_visible == 1),
                 c->dac_config_visible);
      // Kept so that step 5 can tell opening the list from choosing in it: the click on row 7 must
      // leave the order as it was.
      s_menutest_ns_before = c->dac_ns_order;
      push_click(c, g_cfg_row_x[7] + 60, g_cfg_row_y[7] + g_cfg_row_h[7] / 2);
      break;
    case 5:
      write_logf("[MENUTEST] step5 %s: dd_row=%d sel=%d ns_unchanged=%d (want %d/%d/1)\n",
                 verdict(g_cfg_dd_row == 7 && c->dac_config_sel == 7 && c->dac_ns_order == s_menutest_ns_before),
                 g_cfg_dd_row, c->dac_config_sel, c->dac_ns_order == s_menutest_ns_before ? 1 : 0, 7, 7);
      // Aims at the entry that sets order 9. Step 6 tests only the final value, so it also passes
      // when the order was 9 from the start.
      push_click(c, g_cfg_dd_x + 30, g_cfg_dd_y + 43);
      break;
    case 6:
      write_logf("[MENUTEST] step6 %s: ns %d->%d (want 9) dd_row=%d (want 0) visible=%d\n",
                 verdict(c->dac_ns_order == 9 && g_cfg_dd_row == 0), s_menutest_ns_before, c->dac_ns_order,
                 g_cfg_dd_row, c->dac_config_visible);
      push_click(c, g_lib_close_x + 15, g_lib_close_y + 15);
      break;
    case 7:
      write_logf("[MENUTEST] step7 %s: cfg_visible=%d libview_open=%d (want 0/0, pane X)\n",
                 verdict(!c->dac_config_visible && !g_libview_open), c->dac_config_visible, g_libview_open);
      menu_center(c);
      break;
    // Has no check of its own: if the menu did not open in step 7, it shows up as a failure in
    // step 9.
    case 8: menu_row_click(c, 15); break;
    case 9:
      write_logf("[MENUTEST] step9 %s: about_visible=%d (want 1)\n", verdict(c->about_visible == 1), c->about_visible);
      push_key(c, SDL_SCANCODE_A);
      break;
    case 10:
      write_logf("[MENUTEST] step10 %s: about_visible=%d (want 0)\n", verdict(c->about_visible == 0),
                 c->about_visible);
      push_key(c, SDL_SCANCODE_L);
      break;
    case 11: {
      int w = 0, h = 0;
      // Without a window the width stays 0 and the check fails.
      if (c->window) SDL_GetWindowSize(c->window, &w, &h);
      write_logf("[MENUTEST] step11 %s: browser=%d manager=%d win_w=%d (want 1/0/960)\n",
                 verdict(g_libbrowser_visible && !g_libmgr_visible && w >= 960), g_libbrowser_visible,
                 g_libmgr_visible, w);
      tab_click(c, 4);
      break;
    }
    case 12:
      write_logf("[MENUTEST] step12 %s: libtab=%d (want 4 = Love)\n", verdict(g_libtab == 4), g_libtab);
      tab_click(c, 3);
      break;
    case 13:
      write_logf("[MENUTEST] step13 %s: libtab=%d (want 3 = Search)\n", verdict(g_libtab == 3), g_libtab);
      push_click(c, g_lib_searchbox_x + 30, g_lib_searchbox_y + 14);
      break;
    case 14: {
      write_logf("[MENUTEST] step14 %s: search_focus=%d (want 1)\n", verdict(g_libsearch_focus == 1),
                 g_libsearch_focus);
      SDL_Event e{};
      e.text.type = SDL_EVENT_TEXT_INPUT;
      e.text.windowID = window_id(c);
      // The event holds only a pointer, and a string literal outlives the queue.
      e.text.text = "A";
      SDL_PushEvent(&e);
      break;
    }
    case 15:
      write_logf("[MENUTEST] step15 %s: search text=\"%s\" (want non-empty)\n", verdict(!g_libsearch_text.empty()),
                 g_libsearch_text.c_str());
      push_key(c, SDL_SCANCODE_RETURN);
      break;
    case 16:
      // Needs a library in which "A" matches something; with no hits the step reports FAIL, not
      // SKIP.
      write_logf("[MENUTEST] step16 %s: hits=%d (want >=1, albums/artists/folders)\n",
                 verdict(!g_libsearch_hits.empty()), (int)g_libsearch_hits.size());
      tab_click(c, 4);
      break;
    case 17:
      write_logf("[MENUTEST] step17 %s: libtab=%d (want 4 = Love)\n", verdict(g_libtab == 4), g_libtab);
      love_resolve();
      // Clicks the first row's heart only when the list has a row and some track is loved;
      // otherwise there is no heart to hit.
      if (libview_item_count() > 0 && !love_ids().empty()) push_click(c, g_lib_heart_x0 + 13, g_lib_list_y0 + 13);
      break;
    case 18: {
      love_load();
      const int loved = (int)love_paths().size();
      // This step cannot fail: an empty love list is reported as SKIP.
      write_logf("[MENUTEST] step18 %s: loved=%d (want >=1 or empty list skipped)\n", loved > 0 ? "PASS" : "SKIP",
                 loved);
      push_key(c, SDL_SCANCODE_M);
      break;
    }
    case 19: {
      int w = 0, h = 0;
      if (c->window) SDL_GetWindowSize(c->window, &w, &h);
      write_logf("[MENUTEST] step19 %s: browser=%d manager=%d win_w=%d (want 0/1/>=960: M switches)\n",
                 verdict(!g_libbrowser_visible && g_libmgr_visible && w >= 960), g_libbrowser_visible,
                 g_libmgr_visible, w);
      // Focus is put on the manager's exit directly, so that the Return pushed next closes the
      // view; step 20 checks that nothing is left open.
      g_libmgr_focus_exit = 1;
      push_key(c, SDL_SCANCODE_RETURN);
      break;
    }
    case 20: {
      write_logf("[MENUTEST] step20 %s: libview_open=%d browser=%d manager=%d (want 0/0/0)\n",
                 verdict(!g_libview_open && !g_libbrowser_visible && !g_libmgr_visible), g_libview_open,
                 g_libbrowser_visible, g_libmgr_visible);
      const SDL_FRect& h = g_main_heart_rect;
      write_logf("[MENUTEST] step20b: current_file=\"%s\" heart_rect=%.0fx%.0f@%.0f,%.0f\n", c->current_file.c_str(),
                 h.w, h.h, h.x, h.y);
      love_load();
      // Taken just before the click so that step 21 can look for a change in either direction: 0
      // to 1 and 1 to 0 both pass. With no file loaded it is -1.
      s_menutest_loved_before = c->current_file.empty() ? -1 : love_is(c->current_file.c_str());
      push_click(c, h.x + h.w / 2, h.y + h.h / 2);
      break;
    }
    case 21: {
      const int now = c->current_file.empty() ? -1 : love_is(c->current_file.c_str());
      // With no file loaded the heart has nothing to love: nothing to check.
      const char* v = c->current_file.empty()
                          ? "SKIP"
                          : verdict(now >= 0 && s_menutest_loved_before >= 0 && now != s_menutest_loved_before);
      write_logf("[MENUTEST] step21 %s: loved(current) %d -> %d (want flip, or no file skipped)\n", v,
                 s_menutest_loved_before, now);
      push_key(c, SDL_SCANCODE_L);
      break;
    }
    case 22:
      write_logf("[MENUTEST] step22 %s: browser=%d (want 1, reopened)\n", verdict(g_libbrowser_visible == 1),
                 g_libbrowser_visible);
      push_click(c, g_lib_close_x + 15, g_lib_close_y + 15);
      break;
    case 23:
      write_logf("[MENUTEST] step23 %s: browser=%d libview_open=%d (want 0/0, X clicked)\n",
                 verdict(!g_libbrowser_visible && !g_libview_open), g_libbrowser_visible, g_libview_open);
      menu_center(c);
      break;
    case 24:
      write_logf("[MENUTEST] step24 %s: menu_open=%d (want 1)\n", verdict(g_menu_open == 1), g_menu_open);
      // 260 is the middle of row 9: 13 + 26 * 9 + 13. That row turns on the cover-only view which
      // step 25 expects.
      push_click(c, g_menu_panel.x + 52, g_menu_panel.y + 260);
      break;
    case 25: {
      // The drawn caption's cover-only button is this window's maximize box.
      const int maxbox = ui_caption_height() > 0 ? 1 : -1;
      write_logf("[MENUTEST] step25 %s: cover_only=%d maxbox=%d (want 1/1)\n", verdict(g_cover_only && maxbox == 1),
                 g_cover_only, maxbox);
      // The flag is raised directly instead of through a pushed click. Without a drawn caption it
      // is left alone, and step 25 has already failed.
      if (maxbox == 1) g_cover_toggle_pending = 1;  // what a press on that box raises
      break;
    }
    case 26:
      write_logf("[MENUTEST] step26 %s: cover_only=%d (want 0: restored via max button)\n", verdict(!g_cover_only),
                 g_cover_only);
      // Restoring comes before the DONE line, so whoever waits for that line finds the settings
      // folder already put back.
      menutest_restore_settings(c);
      write_log("[MENUTEST] DONE\n");
      break;
    // Reached one step after the last, at 27. The counter has moved on to 28 by then, so it must
    // be set to -1 here to end the script.
    default:
      menutest_restore_settings(c);
      s_menutest_step = -1;
      break;
  }
}

// In SDL's scancodes 17 is the N key, the answer No to the removal prompt, and 0 is no known key.
constexpr SDL_Scancode kScanN = 17, kScanNone = 0;

// Sets the manager's state directly rather than by events, so it is in place before the input
// pushed after it is handled. The refresh comes last because it has to see the new tab, selection
// and page.
void libmgr_reset_list(int sel) {
  g_libmgr_tab = LIBMGR_FOLDERS;
  g_libmgr_sel = sel;
  g_libmgr_page = 0;
  libmgr_refresh();
}

// The library manager's script: open it, drop the test folder on it, and
// check that presses on the player column, a single press on the tab row and
// an unanswered removal prompt leave the roots alone.
void libmgr_test_step(AppContext* c, int step) {
  // Ten below the list's top, inside its first row.
  const float row_y = g_libmgr_list_y + 10;
  switch (step) {
    case 0: push_key(c, SDL_SCANCODE_M); break;
    case 1: {
      SDL_Event e{};
      e.drop.type = SDL_EVENT_DROP_FILE;
      e.drop.windowID = window_id(c);
      // The event borrows this string, so s_libmgr_dir must stay as it is until the drop has been
      // handled.
      e.drop.data = s_libmgr_dir.c_str();
      SDL_PushEvent(&e);
      break;
    }
    case 2: push_key(c, SDL_SCANCODE_LEFT); break;
    case 3:
      // Root counts are logged without a verdict: whoever reads the log compares this number with
      // those of steps 4, 6 and 7.
      write_logf("[LibMgr] test: roots before row click = %d\n", (int)MusicLib_RootCount());
      push_click(c, 250, row_y);
      break;
    case 4:
      write_logf("[LibMgr] test: roots after row click = %d (must be unchanged)\n", (int)MusicLib_RootCount());
      push_click(c, g_libmgr_tab_x[1] + 5, g_libmgr_tab_y + g_libmgr_tab_h / 2);
      break;
    case 5:
      libmgr_reset_list(0);
      // A double click on the first folder brings up the removal prompt. Step 6 counts the roots
      // while it is unanswered, then answers No.
      push_click(c, g_libmgr_panel_x + 18, row_y, 2);
      break;
    case 6:
      write_logf("[LibMgr] test: roots with prompt up = %d (must still be unchanged)\n", (int)MusicLib_RootCount());
      push_key(c, kScanN);
      break;
    case 7:
      write_logf("[LibMgr] test: roots after answering No = %d (must be unchanged)\n", (int)MusicLib_RootCount());
      push_key(c, kScanNone);
      break;
    case 8:
      libmgr_reset_list(0);
      push_click(c, 250, row_y, 2);
      break;
    case 9:
      write_logf("[LibMgr] test: after dbl-click tab=%d playing=%d playlist=%d shown=%d\n", g_libmgr_tab,
                 (int)c->music_playing.load(), c->playlist_count(), g_libmgr_item_n);
      // Parks the selection on row 3 so that two Tab presses, here and in step 10, can show that
      // leaving the folder list and coming back keeps it; step 11 logs the result.
      libmgr_reset_list(3);
      write_logf("[LibMgr] test: folders parked at sel=%d page=%d\n", g_libmgr_sel, g_libmgr_page);
      push_key(c, SDL_SCANCODE_TAB);
      break;
    case 10:
      write_logf("[LibMgr] test: after TAB tab=%d filter_root=%d shown=%d of %d\n", g_libmgr_tab,
                 g_libmgr_filter_root, g_libmgr_item_n, (int)MusicLib_TrackCount());
      push_key(c, SDL_SCANCODE_TAB);
      break;
    case 11:
      write_logf("[LibMgr] test: back in FOLDERS tab=%d sel=%d page=%d (must equal 3 / 0)\n", g_libmgr_tab,
                 g_libmgr_sel, g_libmgr_page);
      push_key(c, SDL_SCANCODE_SPACE);
      break;
    case 12: push_key(c, SDL_SCANCODE_L); break;
    default:
      // Ends the script and returns early, so the closing summary is not followed by a "pushed"
      // line for a step that pushed nothing.
      s_libmgr_step = -1;
      write_logf("[LibMgr] test complete: %d root(s), %d exclude(s), %d track(s)\n", (int)MusicLib_RootCount(),
                 (int)MusicLib_ExcludeCount(), (int)MusicLib_TrackCount());
      return;
  }
  write_logf("[LibMgr] test step %d pushed\n", step);
}

// With the variable unset or empty the bare name is returned, which puts the file in the current
// directory. A value of "/tmp/t" gives "/tmp/t/cfg-dd-hold.png".
std::string shot_path(const char* name) {
  const char* dir = std::getenv("SONAVEIL_SELFTEST_DIR");
  return dir && *dir ? std::string(dir) + "/" + name : std::string(name);
}

}  // namespace

// Puts every test back to off, so arguments parsed a second time do not add to the first set.
void selftest_reset() {
  s_cfgdd_hold = -1, s_cfgdd_row_want = 1, s_cfgdd_shot = 0, s_cfgdd_t0 = 0;
  s_menutest_step = -1, s_menutest_hold = 0, s_menutest_last = 0;
  s_menutest_frames = s_libmgr_frames = 0;
  s_drop_paths.clear();
  s_drop_pushed = 0;
  s_libmgr_dir.clear();
  s_libmgr_step = -1, s_libmgr_last = 0;
  s_menutest_period = 350, s_libmgr_period = 150;
  // Only a positive number counts: "500" sets both periods to 500 ms, while "0", "-5" or plain
  // text leaves 350 and 150.
  if (const char* ms = std::getenv("SONAVEIL_SELFTEST_STEP_MS"); ms && std::atoi(ms) > 0)
    s_menutest_period = s_libmgr_period = (Uint64)std::atoi(ms);
}

// Only arms the tests; selftest_frame runs them later. Arguments it does not know are skipped
// without a message.
void selftest_parse_args(int argc, char** argv) {
  selftest_reset();
  bool drop = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!a) continue;
    if (!std::strcmp(a, "--menutest")) {
      s_menutest_step = 0;
    } else if (!std::strcmp(a, "--menutest-hold")) {
      s_menutest_step = 0;
      s_menutest_hold = 1;
    } else if (!std::strcmp(a, "--cfgdd-hold")) {
      s_cfgdd_hold = 0;
    } else if (!std::strncmp(a, "--cfgdd-row=", 12)) {
      // 12 is the length of the prefix, so "--cfgdd-row=7" gives 7. The option only picks the row;
      // --cfgdd-hold is still needed to start the test.
      s_cfgdd_row_want = std::atoi(a + 12);
    } else if (!std::strcmp(a, "--libmgr-test")) {
      // The test is armed only when a folder follows. An argument starting with a dash is taken as
      // the next option and left for the loop.
      if (i + 1 < argc && argv[i + 1] && argv[i + 1][0] && argv[i + 1][0] != '-') {
        s_libmgr_dir = std::string(argv[++i]).substr(0, 511);
        s_libmgr_step = 0;
      }
      // Ends the collecting of drop paths. The other options do not: in "--drop-test a --menutest
      // b" both a and b are dropped.
      drop = false;
    } else if (!std::strcmp(a, "--drop-test")) {
      drop = true;
    } else if (drop && a[0] != '-' && s_drop_paths.size() < 8) {
      // Takes at most eight paths; further ones are ignored.
      s_drop_paths.push_back(a);
    }
  }
}

// Called once a frame. The tests keep separate state and can run side by side, but each script
// advances by at most one step per call.
void selftest_frame(AppContext* c) {
  if (!c) return;
  const Uint64 now = SDL_GetTicks();
  s_libmgr_frames++;
  s_menutest_frames++;
  if (s_libmgr_step >= 0 && now - s_libmgr_last > s_libmgr_period && s_libmgr_frames >= kStepFrames) {
    // The counter moves on before the step runs, so that a step which ends or holds the script has
    // the last word on its value.
    const int step = s_libmgr_step++;
    s_libmgr_last = now;
    s_libmgr_frames = 0;
    libmgr_test_step(c, step);
  }
  if (s_cfgdd_hold >= 0) {
    if (s_cfgdd_t0 == 0) {
      s_cfgdd_t0 = now ? now : 1;
    } else if (now - s_cfgdd_t0 > 900 && s_cfgdd_hold == 0) {
      // The press waits until more than 900 ms after the first frame. The next stage then waits
      // for the pane itself, with no time limit.
      push_key(c, SDL_SCANCODE_C);
      s_cfgdd_hold = 1;
      s_cfgdd_t0 = now;
    } else if (s_cfgdd_hold == 1 && c->dac_config_visible) {
      cfg_dd_open(c, s_cfgdd_row_want);
      s_cfgdd_hold = 2;
      s_cfgdd_shot = 1;
      // Asks for a new frame, so that the screenshot taken before presenting has the open list in
      // it.
      g_force_redraw = 1;
      write_logf("[CFGDD] parked with row %d open\n", s_cfgdd_row_want);
    }
  }
  if (s_menutest_step >= 0 && now - s_menutest_last > s_menutest_period && s_menutest_frames >= kStepFrames) {
    const int step = s_menutest_step++;
    s_menutest_last = now;
    s_menutest_frames = 0;
    menutest_step(c, step);
  }
  if (!s_drop_pushed && !s_drop_paths.empty()) {
    // Set before anything is queued, so the drop happens once per run.
    s_drop_pushed = 1;
    SDL_Event e{};
    e.type = SDL_EVENT_DROP_BEGIN;
    e.drop.windowID = window_id(c);
    SDL_PushEvent(&e);
    for (const std::string& p : s_drop_paths) {
      // Cleared for each file so that no field of the previous event is carried over. The begin
      // and complete events around the loop frame the files as one drop, the way SDL reports a
      // real one.
      e = SDL_Event{};
      e.drop.type = SDL_EVENT_DROP_FILE;
      e.drop.windowID = window_id(c);
      e.drop.data = p.c_str();
      SDL_PushEvent(&e);
    }
    e = SDL_Event{};
    e.type = SDL_EVENT_DROP_COMPLETE;
    e.drop.windowID = window_id(c);
    SDL_PushEvent(&e);
    write_logf("[DROP] test mode: queued %d synthetic item(s)\n", (int)s_drop_paths.size());
  }
}

// True while some test still has input to push. A parked config list (2) and a held menu (-2) no
// longer count, although what they opened stays on screen.
bool selftest_armed() {
  return s_libmgr_step >= 0 || (s_cfgdd_hold >= 0 && s_cfgdd_hold < 2) || s_menutest_step >= 0 ||
         (!s_drop_pushed && !s_drop_paths.empty());
}

// Has to run after drawing and before presenting, since SDL does not promise the back buffer's
// contents once it has been presented.
void selftest_before_present(SDL_Renderer* r, void* ctx) {
  (void)ctx;
  if (s_cfgdd_shot != 1 || !r) return;
  // Marked as done before reading, so a failed screenshot is logged once and not tried again on
  // every frame.
  s_cfgdd_shot = 2;
  SDL_Surface* s = SDL_RenderReadPixels(r, nullptr);
  if (!s) {
    write_logf("[CFGDD] screenshot failed: %s\n", SDL_GetError());
    return;
  }
  const std::string png = shot_path("cfg-dd-hold.png"), bmp = shot_path("cfg-dd-hold.bmp");
  // Both formats are tried whatever the other's result, so one failed save still leaves the other
  // picture.
  const bool ok_png = IMG_SavePNG(s, png.c_str()), ok_bmp = SDL_SaveBMP(s, bmp.c_str());
  write_logf("[CFGDD] screenshot %dx%d: %s %s, %s %s\n", s->w, s->h, png.c_str(), ok_png ? "saved" : "FAILED",
             bmp.c_str(), ok_bmp ? "saved" : "FAILED");
  SDL_DestroySurface(s);
}
