// The side panes' play requests, start-up and teardown.
#include "core/side_panes.h"

#include "base/process_log.h"
#include "core/app_paths.h"
#include "core/bridge_probe.h"
#include "core/config_actions.h"
#include "core/config_dropdown.h"
#include "core/output_select.h"
#include "core/play_requests.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "output/net_bridge_client.h"
#include "ui/config_pane_draw.h"
#include "ui/library_browser.h"
#include "ui/library_manager.h"
#include "ui/library_search.h"
#include "ui/window_caption.h"
#include "ui/love_file.h"
#include "ui/online_cover.h"

namespace {

AppContext* ctx_of(void* p) { return static_cast<AppContext*>(p); }

LibPlayHost g_host;

}  // namespace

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

void leave_search(AppContext* c) {
  g_libsearch_focus = 0;
  g_libsearch_composing = 0;
  if (c->window && SDL_TextInputActive(c->window)) SDL_StopTextInput(c->window);
}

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
  int row = sel >= 1 && sel <= kCfgRowCount ? sel : 1;
  for (int i = 0; i < kCfgRowCount; i++) {
    row = dir > 0 ? (row % kCfgRowCount) + 1 : ((row + 10) % kCfgRowCount) + 1;
    if (!is_config_item_greyed(&in, row)) break;
  }
  return row;
}

bool row_greyed(AppContext* c, int row) {
  CfgModelInput in;
  config_model_input(c, &in);
  return is_config_item_greyed(&in, row) != 0;
}

void open_selected_row(AppContext* c) {
  if (!row_greyed(c, c->dac_config_sel)) cfg_dd_open(c, c->dac_config_sel);
}

bool inside(float x, float y, float x0, float y0, float w, float h) {
  return x >= x0 && x <= x0 + w && y >= y0 && y <= y0 + h;
}

}  // namespace

void libview_set_mode(AppContext* c, int mode) {
  if (!c) return;
  if (mode != 4) c->playlist_visible = 0;
  switch (mode) {
    case 1:
    case 2:
    case 4:
      if (!config_pane_close(c)) return;
      if (mode != 1) {
        g_libbrowser_visible = 0;
        leave_search(c);
      }
      if (mode != 2) {
        g_libmgr_visible = 0;
        g_libmgr_focus_exit = 0;
        g_libmgr_confirm = 0;
        g_libmgr_confirm_root = -1;
      }
      if (mode == 1) g_libbrowser_visible = 1;
      if (mode == 2) g_libmgr_visible = 1;
      if (mode == 4) {
        c->playlist_visible = 1;
        c->playlist_sel = c->playlist_current >= 0 ? c->playlist_current : 0;
      }
      break;
    case 3:
      g_libbrowser_visible = 0;
      leave_search(c);
      g_libmgr_visible = 0;
      g_libmgr_focus_exit = 0;
      c->dac_config_visible = 1;
      if (c->dac_output_device == 3 && g_nb_probe_state != NB_PROBE_PROBING) nb_probe_start(c);
      break;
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
  if (c->music_track && c->music_playing.load()) {
    MIX_StopTrack(c->music_track, 0);
    write_log("[Config] SDL_mixer stopped\n");
  }
  c->music_playing.store(0);
  c->dac_config_sel = 1;
  libview_set_mode(c, 3);
}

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

void side_panes_draw(SDL_Renderer* r, void* ctx) {
  AppContext* c = ctx_of(ctx);
  if (!c || !r) return;
  if (c->dac_config_visible) {
    CfgPaneView v;
    config_pane_view_fill(c, &v);
    draw_dac_config_overlay(r, &v);
  }
}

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
    case SDL_SCANCODE_RIGHT: return true;
    default: return false;
  }
}

bool config_pane_press(AppContext* c, float x, float y) {
  if (!c || !c->dac_config_visible) return false;
  if (g_cfg_dd_row > 0) {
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
    if (g_cfg_row_h[row] <= 0 || !inside(x, y, g_cfg_row_x[row], g_cfg_row_y[row], 480, g_cfg_row_h[row] - 0.01f))
      continue;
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
