// The side panes' play requests, start-up and teardown.
#include "core/side_panes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "core/app_paths.h"
#include "core/bridge_probe.h"
#include "core/config_actions.h"
#include "core/config_dropdown.h"
#include "core/config_file.h"
#include "core/crash_report.h"
#include "core/key_commands.h"
#include "core/mixer_path.h"
#include "core/output_select.h"
#include "core/play_requests.h"
#include "core/playlist.h"
#include "core/vidovod_odoriz.h"
#include "core/window_question.h"
#include "engine/ffmpeg_player.h"
#include "output/net_bridge_client.h"
#include "ui/config_pane_draw.h"
#include "ui/library_browser.h"
#include "ui/library_manager.h"
#include "ui/library_search.h"
#include "ui/main_menu.h"
#include "ui/playlist_pane.h"
#include "ui/now_playing.h"
#include "ui/ui_strings.h"
#include "ui/window_caption.h"
#include "ui/love_file.h"
#include "ui/online_cover.h"

namespace {

// Hooks and host callbacks carry the context as an untyped pointer. The cast back has no runtime
// check, so whatever registers one of them must pass an AppContext and nothing else.
AppContext* ctx_of(void* p) { return static_cast<AppContext*>(p); }

// One host serves the browser and the manager. It lives as long as the program, so the pointer
// handed out by side_panes_play_host stays valid, but each call rebinds it to the context given
// last.
LibPlayHost g_host;
std::vector<TrackNameCache> s_track_names;  // the playlist pane's names, one per row when built

}  // namespace

// Fills the shared host again on each call and returns its address. The lambdas capture nothing:
// the context reaches them as their first argument, through g_host.ctx, and ctx_of turns it back
// into its type.
const LibPlayHost* side_panes_play_host(AppContext* c) {
  g_host.ctx = c;
  g_host.play_album = [](void* p, int album, int gen) { return library_play_album(ctx_of(p), album, gen); };
  g_host.play_ids = [](void* p, const int* ids, int n, int gen) { return library_play_ids(ctx_of(p), ids, n, gen); };
  g_host.play_folder = [](void* p, int root, int gen) { return library_play_folder(ctx_of(p), root, gen); };
  g_host.play_path = [](void* p, const char* path) { return remote_play_path(ctx_of(p), path); };
  g_host.play_rows = [](void* p, std::vector<std::string>* rows) { return play_request_rows(ctx_of(p), rows); };
  return &g_host;
}

void side_panes_startup() {
  love_set_file(app_settings_folder() + "/Love.cfg");
  OnlineCover_SetCacheDir(app_settings_folder() + "/library_cache");
}

void side_panes_shutdown() { OnlineCover_Shutdown(); }

// ---- pane switch and the Config pane ------------------------------------------------

namespace {

// Takes the keyboard away from the search box. With the focus flag at 0, library_browser_text
// drops later text events and library_browser_key stops treating L and M as typed letters. SDL
// text input is stopped only where it is running.
void leave_search(AppContext* c) {
  g_libsearch_focus = 0;
  g_libsearch_composing = 0;
  if (c->window && SDL_TextInputActive(c->window)) SDL_StopTextInput(c->window);
}

// Reads the visibility flags, so libview_set_mode must have set them before it asks. "config" is
// what remains when neither the browser nor the manager is shown; the playlist pane has no name
// here.
const char* mode_name() {
  if (g_libbrowser_visible) return "browser";
  if (g_libmgr_visible) return "manager";
  return "config";
}

// The Config rows from `sel` in direction dir (+1 down, -1 up), skipping
// greyed rows, at most 12 steps.
int next_config_row(AppContext* c, int sel, int dir) {
  CfgModelInput in;
  config_model_input(c, &in);
  // A selection outside the rows counts as row 1. The loop steps before it tests, so going down
  // from such a selection tries row 2 first.
  int row = sel >= 1 && sel <= kCfgRowCount ? sel : 1;
  for (int i = 0; i < kCfgRowCount; i++) {
    // Rows count from 1 and wrap at both ends. With 12 rows, down from 12 gives 12 % 12 + 1 = 1,
    // and up from 1 gives (1 + 10) % 12 + 1 = 12. The 10 is the row count less 2, so it has to
    // change with kCfgRowCount. If all rows are greyed, the loop goes full circle and ends on the
    // row it started from.
    row = dir > 0 ? (row % kCfgRowCount) + 1 : ((row + 10) % kCfgRowCount) + 1;
    if (!is_config_item_greyed(&in, row)) break;
  }
  return row;
}

// Builds the model afresh from the context for each question, so the answer follows a setting that
// was changed a moment ago.
bool row_greyed(AppContext* c, int row) {
  CfgModelInput in;
  config_model_input(c, &in);
  return is_config_item_greyed(&in, row) != 0;
}

void open_selected_row(AppContext* c) {
  if (!row_greyed(c, c->dac_config_sel)) cfg_dd_open(c, c->dac_config_sel);
}

// All four edges count as inside. Two boxes that touch therefore both claim the shared edge, and a
// caller with stacked rows has to trim their height, as config_pane_press does.
bool inside(float x, float y, float x0, float y0, float w, float h) {
  return x >= x0 && x <= x0 + w && y >= y0 && y <= y0 + h;
}

}  // namespace

// Changes the visibility flags first and the window last, because the name passed to
// libview_open_window is worked out from the flags. Modes 1, 2 and 4 share one path that hides the
// other panes; closing leaves through its own return, so the window is not opened again below.
void libview_set_mode(AppContext* c, int mode) {
  if (!c) return;
  if (mode != 4) c->playlist_visible = 0;
  switch (mode) {
    case 1:
    case 2:
    case 4:
      // Asked before the browser and manager flags are touched: when the Config pane refuses to
      // close, the switch stops here and the window keeps its size.
      if (!config_pane_close(c)) return;
      if (mode != 1) {
        g_libbrowser_visible = 0;
        leave_search(c);
      }
      // Leaving the manager also drops a removal prompt that was still waiting and sets its root
      // to -1, so a later visit does not start with a question about an old root.
      if (mode != 2) {
        g_libmgr_visible = 0;
        g_libmgr_focus_exit = 0;
        g_libmgr_confirm = 0;
        g_libmgr_confirm_root = -1;
      }
      if (mode == 1) g_libbrowser_visible = 1;
      if (mode == 2) g_libmgr_visible = 1;
      if (mode == 4) {
        // The names are built before the pane is shown, so its first drawn frame has them. The
        // selection starts at the playing row, or at row 0 when the current index is negative, and
        // the scroll starts at that same row.
        if (c->playlist_count() > 0) build_track_names(c);
        c->playlist_visible = 1;
        c->playlist_sel = c->playlist_current >= 0 ? c->playlist_current : 0;
        c->playlist_scroll = c->playlist_sel;
      }
      break;
    case 3:
      g_libbrowser_visible = 0;
      leave_search(c);
      g_libmgr_visible = 0;
      g_libmgr_focus_exit = 0;
      c->dac_config_visible = 1;
      // A bridge probe that is already running is left to finish instead of being started a second
      // time.
      if (c->dac_output_device == 3 && g_nb_probe_state != NB_PROBE_PROBING) nb_probe_start(c);
      break;
    // Takes 0 and any other value that is not a known mode, and closes everything unless the
    // Config pane refuses.
    default:
      if (!config_pane_close(c)) return;
      g_libbrowser_visible = 0;
      g_libmgr_visible = 0;
      g_libmgr_focus_exit = 0;
      leave_search(c);
      g_libview_open = 0;
      libview_close_window(c->window);
      g_force_redraw = 1;
      return;
  }
  // Mode 4 passes "manager" itself, because mode_name would answer "config" for the playlist pane.
  libview_open_window(c->window, mode == 4 ? "manager" : mode_name());
  g_force_redraw = 1;
}

void config_pane_toggle(AppContext* c) {
  if (!c) return;
  if (c->dac_config_visible) {
    write_log("[Config] Closing config via C\n");
    libview_set_mode(c, 0);
    return;
  }
  write_log("[Config] Opening VX DAC Config \xE2\x80\x94 stopping all playback\n");
  // The mode is read once, so the test and the choice of message below work on the same value. The
  // test comes before any stop, which leaves the local players untouched when the pane is refused.
  const int mode = c->play_mode.load();
  if (mode == APP_PLAY_AIRPLAY || mode == APP_PLAY_DLNA) {
    write_log(mode == APP_PLAY_AIRPLAY ? "[Config] AirPlay active \xE2\x80\x94 cannot stop remote stream, closing config\n"
                                       : "[Config] DLNA active \xE2\x80\x94 cannot stop remote stream, closing config\n");
    c->dac_config_visible = 0;
    return;
  }
  if (c->ffmpeg_player) {
    FFmpegPlayer_Stop(c->ffmpeg_player);
    write_log("[Config] FFmpegPlayer stopped\n");
  }
  // The playing flag is tested here and cleared only after the last stop; clearing it earlier
  // would skip the mixer's stop. The 0 asks for no fade-out.
  if (c->music_track && c->music_playing.load()) {
    MIX_StopTrack(c->music_track, 0);
    write_log("[Config] SDL_mixer stopped\n");
  }
  dsd_transport_halt(c);
  c->music_playing.store(0);
  c->dac_config_sel = 1;
  libview_set_mode(c, 3);
}

// Starts from an empty view, so the bridge fields keep their defaults unless a snapshot could be
// read and is marked valid. The pane can then tell "no bridge known" by bridge_valid.
void config_pane_view_fill(AppContext* c, CfgPaneView* v) {
  *v = CfgPaneView{};
  config_model_input(c, &v->in);
  v->sel = c->dac_config_sel;
  v->win_w = g_libview_win_w;
  NbCapsSnapshot snap;
  if (NbClient_GetSnapshot(&snap, (int)sizeof snap) && snap.valid) {
    v->bridge_valid = 1;
    v->bridge_device = snap.device_name;
    v->bridge_host = snap.host;
    v->bridge_rate_mask = snap.rate_mask;
    v->bridge_bits_mask = snap.bits_mask;
    v->bridge_dop_gear = snap.dop_max_gear;
  }
}

// Draws from bottom to top: what comes later covers what came before, so the About box lies over
// the panes and the window's question lies over everything else. The state is read again for each
// frame, which is why the handlers only change fields and set g_force_redraw.
void side_panes_draw(SDL_Renderer* r, void* ctx) {
  AppContext* c = ctx_of(ctx);
  if (!c || !r) return;
  if (c->dac_config_visible) {
    CfgPaneView v;
    config_pane_view_fill(c, &v);
    draw_dac_config_overlay(r, &v);
  }
  if (c->playlist_visible) {
    PlaylistPaneView v;
    v.paths = c->playlist_files;
    // Names are passed only when there is one for each row; 9 names for 10 files give null. The
    // test compares counts, not contents, so code that reorders the playlist must call
    // build_track_names itself.
    v.names = s_track_names.size() == c->playlist_files.size() ? &s_track_names : nullptr;
    for (const std::string& p : v.paths) v.checked.push_back(playlist_check_is_on(p.c_str()) ? 1 : 0);
    v.check_n = (int)g_pl_check_paths.size();
    v.current = c->playlist_current;
    v.sel = c->playlist_sel;
    v.scroll = c->playlist_scroll;
    v.win_w = g_libview_win_w;
    draw_playlist_pane(r, &v);
    // The drawing code may correct the scroll position in the view, and the result is kept for the
    // next frame and for the hit test in playlist_pane_press.
    c->playlist_scroll = v.scroll;
  }
  if (g_libmgr_visible) draw_library_manager_overlay(r, g_libview_win_w);
  if (g_libbrowser_visible) {
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
    // Darkens the area right of the 480-pixel player column: 190 of 255 is about three quarters
    // black. This needs blending, which is switched off again after the browser so that the About
    // box and the question do not inherit it.
    SDL_SetRenderDrawColor(r, 0, 0, 0, 190);
    const SDL_FRect dim{480, 0, (float)(g_libview_win_w - 480), 640};
    SDL_RenderFillRect(r, &dim);
    libview_draw_browser(r, c->window);
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  } else if (c->window && SDL_TextInputActive(c->window)) {
    SDL_StopTextInput(c->window);  // typed letters stay hot keys
  }
  if (c->about_visible) {
    AboutView v;
    v.visible = 1;
    v.build = about_build_line();
    draw_about_overlay(r, &v);
  }
  window_question_draw(r);
}

// An open drop-down gets the keys first. Its switch handles each key that the pane's own switch
// knows, so with a list open any other key drops through to the last default and is reported as
// not taken.
bool config_pane_key(AppContext* c, SDL_Scancode sc) {
  if (!c || !c->dac_config_visible) return false;
  if (g_cfg_dd_row > 0) {
    switch (sc) {
      case SDL_SCANCODE_UP:
      case SDL_SCANCODE_LEFT: cfg_dd_step(c, -1); return true;
      case SDL_SCANCODE_DOWN:
      case SDL_SCANCODE_RIGHT: cfg_dd_step(c, 1); return true;
      case SDL_SCANCODE_RETURN:
      case SDL_SCANCODE_SPACE:
      case SDL_SCANCODE_KP_ENTER:
        cfg_dd_commit(c, g_cfg_dd_row, g_cfg_dd_hi);
        g_force_redraw = 1;
        return true;
      case SDL_SCANCODE_ESCAPE:
        write_log("[Config] dropdown dismissed (ESC), value kept\n");
        // Row 0 means that no list is open. Esc therefore works in two stages: the first press
        // closes the list, the next one asks the pane to close.
        g_cfg_dd_row = 0;
        g_force_redraw = 1;
        return true;
      default: break;
    }
  }
  switch (sc) {
    case SDL_SCANCODE_ESCAPE:
      libview_set_mode(c, 0);
      return true;
    case SDL_SCANCODE_SPACE:
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER:
      open_selected_row(c);
      g_force_redraw = 1;
      return true;
    case SDL_SCANCODE_UP:
    case SDL_SCANCODE_DOWN:
      c->dac_config_sel = next_config_row(c, c->dac_config_sel, sc == SDL_SCANCODE_DOWN ? 1 : -1);
      g_force_redraw = 1;
      return true;
    case SDL_SCANCODE_LEFT:
    // Taken without effect, so that these keys do not go on to the player while the pane is shown.
    case SDL_SCANCODE_RIGHT: return true;
    default: return false;
  }
}

bool config_pane_press(AppContext* c, float x, float y) {
  if (!c || !c->dac_config_visible) return false;
  if (g_cfg_dd_row > 0) {
    // The list is asked before the column test below, so an option is hit wherever it was drawn. A
    // negative answer means the press missed the options.
    const int k = cfg_dd_option_at(x, y);
    if (k >= 0) {
      cfg_dd_commit(c, g_cfg_dd_row, k);
      return true;
    }
    g_cfg_dd_row = 0;  // a press elsewhere closes the list, then acts as usual
    g_force_redraw = 1;
  }
  if (x < 480.0f) return false;
  if (inside(x, y, g_lib_close_x, g_lib_close_y, 30, 30)) {
    write_log("[Config] Closed via pane title-bar X\n");
    libview_set_mode(c, 0);
    return true;
  }
  if (inside(x, y, g_cfg_close_btn_x, g_cfg_close_btn_y, g_cfg_close_btn_w, g_cfg_close_btn_h)) {
    write_log("[Config] Closed via Close Config button\n");
    libview_set_mode(c, 0);
    return true;
  }
  for (int row = 1; row <= kCfgRowCount; row++) {
    // A height of 0 or less marks a row that cannot be hit. The 0.01 keeps touching rows apart:
    // with rows of height 30 at y 100 and 130, a press at 130 would match both, but the first now
    // ends at 129.99.
    if (g_cfg_row_h[row] <= 0 || !inside(x, y, g_cfg_row_x[row], g_cfg_row_y[row], 480, g_cfg_row_h[row] - 0.01f))
      continue;
    // The mouse can select a greyed row, which the arrow keys skip; the row is marked but its list
    // stays shut.
    c->dac_config_sel = row;
    if (!row_greyed(c, row)) {
      write_logf("[Config] Mouse row %d opened dropdown (act %d)\n", row, cfg_row_action(row));
      cfg_dd_open(c, row);
    }
    g_force_redraw = 1;
    return true;
  }
  return true;  // the pane's background
}

// ---- main menu and About ---------------------------------------------------------------

namespace {

// Called back by ui_set_language through the host built in menu_about_press. It saves at once, so
// the choice does not depend on a later save.
void store_language(void* ctx, int lang) {
  AppContext* c = ctx_of(ctx);
  c->language = lang;
  save_config(c);
}

}  // namespace

void menu_exec(AppContext* c, int item) {
  if (!c) return;
  // The posted keys are toggles. Hiding the About box, the playlist pane and the Config pane first
  // lets the key find its target hidden and open it, rather than close what was already shown.
  menu_close_all();
  c->about_visible = 0;
  if (c->playlist_visible) playlist_pane_close(c);
  if (c->dac_config_visible) libview_set_mode(c, 0);
  switch (item) {
    case MM_OPEN_MUSIC: menu_push_key(c, SDL_SCANCODE_O); break;
    case MM_OPEN_FOLDER: menu_push_key(c, SDL_SCANCODE_D); break;
    case MM_LIBRARY:
      // The browser is not hidden above on its own account, so its toggle key is posted only while
      // it is hidden; otherwise choosing the item would close it. The manager's item follows the
      // same rule.
      if (!g_libbrowser_visible) menu_push_key(c, SDL_SCANCODE_L);
      break;
    case MM_LIBMGR:
      if (!g_libmgr_visible) menu_push_key(c, SDL_SCANCODE_M);
      break;
    case MM_EXIT: menu_push_key(c, SDL_SCANCODE_ESCAPE); break;
    case MM_PLAYLIST: menu_push_key(c, SDL_SCANCODE_P); break;
    case MM_THEME: menu_push_key(c, SDL_SCANCODE_TAB); break;
    case MM_MINI: g_mini_toggle_pending = 1; break;
    case MM_COVER: g_cover_toggle_pending = 1; break;
    case MM_CONFIG: menu_push_key(c, SDL_SCANCODE_C); break;
    case MM_ABOUT: menu_push_key(c, SDL_SCANCODE_A); break;
    default: break;
  }
}

std::string about_build_line() {
  build_fingerprint();
  const std::string fp = build_fingerprint_text();
  const size_t at = fp.find("buildid=");
  if (at == std::string::npos) return "";
  // The id starts after the 8 characters of "buildid=" and ends at the next space. In "x
  // buildid=abcd y" the key is at 2 and the space at 14, so the length is 14 - 2 - 8 = 4. Without
  // a space the length becomes huge and substr stops at the end of the text. An id of "-" counts
  // as none.
  const std::string id = fp.substr(at + 8, fp.find(' ', at) - at - 8);
  return id.empty() || id == "-" ? "" : "Build " + id.substr(0, 20);
}

void about_toggle(AppContext* c) {
  if (!c) return;
  c->about_visible = !c->about_visible;
  if (c->about_visible) g_about_scroll_y = 0.0f;
  g_force_redraw = 1;
}

bool menu_about_key(AppContext* c, SDL_Scancode sc) {
  if (!c) return false;
  if (sc == SDL_SCANCODE_A) {
    about_toggle(c);
    return true;
  }
  if (!c->about_visible) return false;
  if (sc == SDL_SCANCODE_ESCAPE) about_toggle(c);
  return true;  // nothing else acts under the About box
}

// Tests the targets in a fixed order: menu button, language list, menu panel, then the About box.
// A press outside an open menu closes it and carries on, so the same press can also close the
// About box or, on false, reach what lies beneath.
bool menu_about_press(AppContext* c, float x, float y) {
  if (!c) return false;
  const SDL_FRect& b = g_menu_btn;
  if (x >= b.x && x <= b.x + b.w && y >= b.y && y <= b.y + b.h && !g_mini_mode && !g_cover_only) {
    if (g_menu_open) {
      menu_close_all();
    } else {
      g_menu_open = 1;
      g_menu_lang_open = 0;
      g_force_redraw = 1;
    }
    return true;
  }
  if (g_menu_open) {
    // Asked before the panel, so a point that belongs to both goes to the language list.
    const int lang = menu_lang_at(x, y);
    if (lang >= 0) {
      const UiLanguageHost host{c, store_language, &g_force_redraw};
      ui_set_language(&host, lang);
      menu_close_all();
      return true;
    }
    const SDL_FRect& m = g_menu_panel;
    if (x >= m.x && x <= m.x + m.w && y >= m.y && y <= m.y + m.h) {
      const int row = menu_row_at(x, y);
      if (row >= 0 && g_menu_row_item[row] == MM_LANGUAGE) {
        g_menu_lang_open = !g_menu_lang_open;
        g_force_redraw = 1;
      } else if (row >= 0) {
        menu_exec(c, g_menu_row_item[row]);
      }
      return true;  // separators ignore the press
    }
    menu_close_all();  // a press elsewhere closes the menu and acts as usual
  }
  if (c->about_visible) {
    about_toggle(c);
    return true;
  }
  return false;
}

// At most one of the two hovers is set, with -1 for none, and the language list wins. A redraw is
// requested only when a hover changes, so plain mouse movement costs no frames.
void menu_motion(float x, float y) {
  if (!g_menu_open) return;
  int hover = -1, lang = menu_lang_at(x, y);
  if (lang < 0) hover = menu_row_at(x, y);
  if (hover != g_menu_hover || lang != g_menu_lang_hover) g_force_redraw = 1;
  g_menu_hover = hover;
  g_menu_lang_hover = lang;
}

// ---- playlist pane -----------------------------------------------------------------------

namespace {

// Checks are stored as paths, not row numbers, so they survive a reordering, and rows with the
// same path share one check. New paths go to the end, which makes the order of checking the order
// of playing.
void toggle_check(AppContext* c, int index) {
  const std::string& path = c->playlist_files[index];
  auto it = std::find(g_pl_check_paths.begin(), g_pl_check_paths.end(), path);
  const bool now_on = it == g_pl_check_paths.end();
  if (!now_on) g_pl_check_paths.erase(it);
  else if (g_pl_check_paths.size() < (size_t)kPlaylistMax) g_pl_check_paths.push_back(path);
  write_logf("[Playlist] %scheck row %d - %d checked\n", now_on ? "" : "un", index, (int)g_pl_check_paths.size());
}

// The checked rows first, in check order, then the others in their order.
void play_checked(AppContext* c) {
  local_playback_reset(c);
  const std::vector<std::string> old = c->playlist_files;
  std::vector<std::string> rows;
  // Marks rows by index, so no row is used twice. With rows A, B, C, D and checks made on D and
  // then B, the result is D, B, A, C. A checked path that is not in the playlist matches no row
  // and adds nothing.
  std::vector<char> taken(old.size(), 0);
  for (const std::string& p : g_pl_check_paths)
    for (size_t i = 0; i < old.size(); i++)
      if (!taken[i] && old[i] == p) {
        taken[i] = 1;
        rows.push_back(old[i]);
        break;
      }
  // Counted before the unchecked rows are added, so the log can split the total: for D, B, A, C it
  // reports 2 checked and 2 kept.
  const int checked = (int)rows.size();
  for (size_t i = 0; i < old.size() && rows.size() < (size_t)kPlaylistMax; i++)
    if (!taken[i] && !playlist_check_is_on(old[i].c_str())) rows.push_back(old[i]);
  if (rows.empty()) return;
  write_logf("[Playlist] reordered: %d checked row(s) first + %d kept\n", checked, (int)rows.size() - checked);
  // The new order is complete before the old list is cleared, and an empty result has already
  // returned above.
  playlist_clear(c);
  for (const std::string& r : rows) playlist_append(c, r);
  local_playlist_begin(c, 1);
  // Needed although the row count may be unchanged: side_panes_draw compares counts alone and
  // would show the old names on the new rows.
  if (c->playlist_visible) build_track_names(c);
}

}  // namespace

void build_track_names(AppContext* c) {
  s_track_names.clear();
  if (!c) return;
  const int n = c->playlist_count();
  s_track_names.reserve((size_t)n);
  for (int i = 0; i < n; i++) {
    // The cue lists may be shorter than the playlist; rows beyond their end get empty texts. The
    // conditional yields a temporary string, which the reference keeps alive until the end of the
    // loop pass.
    const std::string& title = i < (int)c->cue_track_title.size() ? c->cue_track_title[i] : std::string();
    const std::string& artist = i < (int)c->cue_track_artist.size() ? c->cue_track_artist[i] : std::string();
    s_track_names.push_back(playlist_row_names(c->playlist_files[i], title, artist, c->cue_active != 0));
  }
}

void playlist_pane_toggle(AppContext* c) {
  if (!c) return;
  if (c->playlist_visible) playlist_pane_close(c);
  else if (!g_libview_open && c->playlist_count() > 0) libview_set_mode(c, 4);
  g_force_redraw = 1;
}

bool playlist_pane_key(AppContext* c, SDL_Scancode sc) {
  if (!c || !c->playlist_visible) return false;
  switch (sc) {
    case SDL_SCANCODE_ESCAPE: playlist_pane_close(c); return true;
    case SDL_SCANCODE_UP:
      // Moves the selection alone and stops at the ends without wrapping. The scroll is left as it
      // is; side_panes_draw stores whatever the drawing code makes of it.
      if (c->playlist_sel > 0) c->playlist_sel--;
      g_force_redraw = 1;
      return true;
    case SDL_SCANCODE_DOWN:
      if (c->playlist_sel < c->playlist_count() - 1) c->playlist_sel++;
      g_force_redraw = 1;
      return true;
    case SDL_SCANCODE_RETURN:
      // The range is tested again because the selection is a stored index, and an empty playlist
      // has no valid one.
      if (c->playlist_sel >= 0 && c->playlist_sel < c->playlist_count()) playlist_play_row(c, c->playlist_sel);
      return true;
    default: return false;
  }
}

bool playlist_pane_press(AppContext* c, float x, float y, int clicks) {
  if (!c || !c->playlist_visible || x < 480.0f) return false;
  if (inside(x, y, g_pl_exit_x, g_pl_exit_y, 30, 26)) {
    playlist_pane_close(c);
    return true;
  }
  // The whole strip at the buttons' height is handled here, so a press between the two buttons
  // does nothing but is still taken.
  if (y >= g_pl_playck_y && y <= g_pl_playck_y + 24) {
    if (x >= g_pl_playck_x && x <= g_pl_playck_x + g_pl_playck_w && c->playlist_count() > 0) {
      // With nothing checked the button plays the selected row, and a negative selection counts as
      // row 0. Otherwise the checked rows move to the front of the playlist.
      if (g_pl_check_paths.empty()) playlist_play_row(c, std::max(c->playlist_sel, 0));
      else play_checked(c);
    } else if (x >= g_pl_clrck_x && x <= g_pl_clrck_x + g_pl_clrck_w) {
      g_pl_check_paths.clear();
      write_log("[Playlist] check set cleared\n");
    }
    g_force_redraw = 1;
    return true;
  }
  if (y >= g_pl_list_y && x >= g_pl_panel_x && x <= g_pl_panel_x + g_pl_panel_w) {
    // Rows are 28 pixels high. A press 60 pixels below the list's top is row 2, and with a scroll
    // of 5 it means index 7. The test above rules out a negative offset, which the cast would
    // round towards 0.
    const int row = (int)((y - g_pl_list_y) / 28);
    const int index = row + c->playlist_scroll;
    if (row >= 0 && row < kPlVisibleRows && index < c->playlist_count()) {
      c->playlist_sel = index;
      if (clicks >= 2) playlist_play_row(c, index);
      else toggle_check(c, index);
      g_force_redraw = 1;
    }
  }
  return true;
}

// ---- library browser ---------------------------------------------------------------------

namespace {

// Letters that the pane key handlers pass on to the core when they come from the menu. The same
// letters typed by the user carry a key code and go to the pane instead, for instance as search
// text.
bool manager_safe(SDL_Scancode sc) {
  return sc == SDL_SCANCODE_A || sc == SDL_SCANCODE_C || sc == SDL_SCANCODE_D || sc == SDL_SCANCODE_H ||
         sc == SDL_SCANCODE_O || sc == SDL_SCANCODE_P;
}

}  // namespace

void library_browser_toggle(AppContext* c) {
  if (!c) return;
  if (g_libbrowser_visible) {
    libview_set_mode(c, 0);
    return;
  }
  libview_set_mode(c, 1);
  // The switch can be refused by the Config pane, so the flag is checked again before the browser
  // is told that it was opened.
  if (g_libbrowser_visible) libview_browser_opened();
  g_force_redraw = 1;
}

bool library_browser_key(AppContext* c, const SDL_KeyboardEvent* k) {
  if (!c || !k || !g_libbrowser_visible) return false;
  const bool synthetic = k->key == 0;  // the menu's keys carry a scancode only
  if (synthetic && manager_safe(k->scancode)) return false;
  // While the search box has the focus, L and M are letters to type; otherwise they must get
  // through to the core, where they switch the panes.
  const bool typing = g_libtab == LIB_TAB_SEARCH && g_libsearch_focus;
  if (!typing && (k->scancode == SDL_SCANCODE_L || k->scancode == SDL_SCANCODE_M)) return false;  // the core's toggles
  const LibInput r = libview_key(side_panes_play_host(c), k->scancode, k->key, k->mod);
  g_force_redraw = 1;
  if (r == LIB_INPUT_CLOSE) libview_set_mode(c, 0);
  // Only LIB_INPUT_PLAYER hands the key on. A key that closes the browser counts as taken, so it
  // does not act a second time in the core.
  return r != LIB_INPUT_PLAYER;
}

bool library_browser_press(AppContext* c, float x, float y, int clicks) {
  if (!c || !g_libbrowser_visible || x < 480.0f) return false;
  // The result decides only whether to close. A press right of the player column is taken in any
  // case, so it cannot reach anything behind the browser.
  const LibInput r = libview_mouse_press(side_panes_play_host(c), x, y, clicks);
  if (r == LIB_INPUT_CLOSE) libview_set_mode(c, 0);
  g_force_redraw = 1;
  return true;
}

void library_browser_text(AppContext* c, const SDL_Event* e) {
  if (!c || !e || !g_libbrowser_visible || g_libtab != LIB_TAB_SEARCH || !g_libsearch_focus) return;
  // Any type other than text input is read as an editing event, so the caller must pass only these
  // two kinds.
  if (e->type == SDL_EVENT_TEXT_INPUT) libsearch_text_input(e->text.text);
  else libsearch_text_editing(e->edit.text);
  g_force_redraw = 1;
}

// ---- library manager ---------------------------------------------------------------------

void library_manager_toggle(AppContext* c) {
  if (!c) return;
  if (g_libmgr_visible) {
    libview_set_mode(c, 0);
    return;
  }
  libview_set_mode(c, 2);
  // As with the browser, the manager is set up only if the switch really happened.
  if (g_libmgr_visible) libmgr_opened();
  g_force_redraw = 1;
}

bool library_manager_key(AppContext* c, const SDL_KeyboardEvent* k) {
  if (!c || !k || !g_libmgr_visible) return false;
  if (k->scancode == SDL_SCANCODE_L || k->scancode == SDL_SCANCODE_M) return false;  // the core's toggles
  if (k->key == 0 && manager_safe(k->scancode)) return false;  // the menu's keys carry a scancode only
  const LibInput r = libmgr_key(side_panes_play_host(c), k->scancode, k->key, k->mod);
  // Leaves before the redraw request: a key that goes on to the player has changed nothing in this
  // pane.
  if (r == LIB_INPUT_PLAYER) return false;
  g_force_redraw = 1;
  if (r == LIB_INPUT_CLOSE) libview_set_mode(c, 0);
  return true;  // unlisted keys are ignored while the pane is shown
}

bool library_manager_press(AppContext* c, float x, float y, int clicks) {
  // The player column normally keeps its own presses. While the removal prompt is up they come
  // here too, so that a press there is handled by the manager and not by the player.
  if (!c || !g_libmgr_visible || (x < 480.0f && !g_libmgr_confirm)) return false;
  const LibInput r = libmgr_mouse_press(side_panes_play_host(c), x, y, clicks);
  if (r == LIB_INPUT_CLOSE) libview_set_mode(c, 0);
  g_force_redraw = 1;
  return true;
}

bool library_manager_drop(AppContext* c, const char* path) {
  if (!c || !g_libmgr_visible) return false;
  libmgr_drop(path);
  g_force_redraw = 1;
  return true;
}
