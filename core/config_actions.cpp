// VX DAC settings actions, the Config pane's close with its rate gate, and
// the pane's drop-down operations.
#include "core/config_actions.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/process_log.h"
#include "core/bridge_probe.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/output_select.h"
#include "core/side_panes.h"
#include "core/window_question.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "output/net_bridge_client.h"
#include "ui/config_pane_model.h"
#include "ui/ui_strings.h"

namespace {

// Turns a step or a direct choice in the Config pane into a changed setting, a push to the file
// engine and, where needed, a rebuilt output. config_apply works out the neighbouring value,
// config_set_option maps a list index to one, and they share the small setters below. A new
// modulator or target rate leaves its rebuild in cfg_pending_reapply while the pane is open, and
// config_flush_pending_reapply makes it after the close. config_pane_close first holds the PCM
// target against the route's ceiling and may ask for a lower rate, then saves and re-arms the
// current file.
RateDialogFn s_rate_dialog = nullptr;
// The rate question's answer while window_question_ask runs (-3: none yet).
bool s_rate_asking = false;
int s_rate_answer_now = -3;

bool pane_open(const AppContext* c) { return c->dac_config_visible != 0; }

bool engine_loaded(const AppContext* c) { return c->ffmpeg_player && FFmpegPlayer_IsLoaded(c->ffmpeg_player); }

void toastf(AppContext* c, Uint64 ms, const char* fmt, const char* arg) {
  char msg[64];
  std::snprintf(msg, sizeof msg, fmt, arg);
  show_toast(c, msg, ms);
}

// ---- one setting to one value (the steps and the drop-down share these) ----------

void set_ns_order(AppContext* c, int order) {
  c->dac_ns_order = order;
  FFmpegPlayer_SetNSOrder(c->ffmpeg_player, order);
}

void set_dither(AppContext* c, int type) {
  c->dac_dither_type = type;
  FFmpegPlayer_SetDitherType(c->ffmpeg_player, type);
}

// The type reaches the engine at once, but the SetHqMode that rebuilds the converter waits while
// the pane is open, so several changes there end in one rebuild.
void set_modulator(AppContext* c, int type) {
  c->dac_sdm_mod_type = type;
  FFmpegPlayer_SetSDMModType(c->ffmpeg_player, type);
  if (pane_open(c)) {
    c->cfg_pending_reapply = 1;
    return;
  }
  // The converter is rebuilt only where it runs (SDM output).
  if (c->ffmpeg_player && c->dac_output_mode == CFG_OUTPUT_SDM) FFmpegPlayer_SetHqMode(c->ffmpeg_player, FFP_MODE_DSD);
}

// Forces PCM before anything is stored, so the shared route never gets SDM from here. Unlike
// set_modulator, it switches the engine at once even with the pane open.
void set_output_mode(AppContext* c, int mode) {
  if (c->dac_output_device == FFP_ROUTE_SHARED) mode = CFG_OUTPUT_PCM;  // SDM needs an exclusive route
  c->dac_output_mode = mode;
  vx_mode_sync(c, "Config output mode");
  FFmpegPlayer* p = c->ffmpeg_player;
  if (mode == CFG_OUTPUT_SDM) {
    FFmpegPlayer_SetDSDRate(p, c->dac_sdm_dsd_rate);
    FFmpegPlayer_SetSDMModType(p, c->dac_sdm_mod_type);
    FFmpegPlayer_SetHqMode(p, FFP_MODE_DSD);
  } else {
    // The VX DAC mode returns with the reload when the pane closes.
    FFmpegPlayer_SetHqMode(p, FFP_MODE_DIRECT);
  }
  airplay_output_config_changed(c);
}

void set_asio_driver(AppContext* c, int idx) {
  c->dac_asio_driver_idx = idx;
  FFmpegPlayer_SetASIODeviceIndex(c->ffmpeg_player, idx);
  // A DSD failure noted for the previous driver says nothing about the new one; left set, it would
  // count against a driver not yet tried.
  c->asio_dsd_known_failed = 0;
  write_log("[DSD-ASIO] Driver changed - reset asio_dsd_known_failed cache");
}

void set_ultra_lpf(AppContext* c, int on) {
  c->pcm_ultra_lpf_enabled = on ? 1 : 0;
  write_logf("[DSD-ASIO] Ultrasonic LPF %s by user", on ? "ENABLED" : "DISABLED");
  toastf(c, 1800, ui_str(UI_TOAST_LPF_FMT), ui_str(on ? UI_TOAST_LPF_ON : UI_TOAST_LPF_OFF));
}

void set_exciter(AppContext* c, int on) {
  c->vx_dac_exciter_enabled = on ? 1 : 0;
  write_logf("[Config] Exciter: %s", on ? "ON" : "OFF");
  toastf(c, 1800, ui_str(UI_TOAST_EXCITER_FMT), ui_str(on ? UI_TOAST_ON : UI_TOAST_OFF));
  // Only the plain HQ mode with a loaded file is re-applied here; otherwise the flag is just
  // stored. proc_mode itself is not changed.
  if (c->proc_mode.load() == FFP_MODE_HQ && engine_loaded(c)) {
    const int mode = on ? FFP_MODE_HQ_EXCITER : FFP_MODE_HQ;
    FFmpegPlayer_SetHqMode(c->ffmpeg_player, mode);
    write_logf("[Config] Re-applied VX DAC mode %d (exciter=%d)", mode, c->vx_dac_exciter_enabled);
  }
}

void set_resampler(AppContext* c, int filter) {
  c->dac_resampler_filter = filter;
  write_logf("[Config] Resampler Filter: %s", g_cfg_resampler_names[filter]);
  toastf(c, 1800, ui_str(UI_TOAST_RESAMPLER_FMT), g_cfg_resampler_names[filter]);
  FFmpegPlayer_SetResamplerFilter(c->ffmpeg_player, filter);
  airplay_apply_settings(c);
}

void set_vx_dac(AppContext* c, int on) {
  c->user_vx_dac_enabled = on ? 1 : 0;
  vx_mode_sync(c, "Config VX DAC row");
  write_logf("[Config] VX DAC %s (user_choice=%d proc_mode=%d, applies on pane close/reload)", on ? "ON" : "OFF",
             c->user_vx_dac_enabled, c->proc_mode.load());
}

void set_wasapi_endpoint(AppContext* c, int idx, const char* why) {
  ui_wasapi_device_apply(c, idx, why);
  // Read back after the apply, as the device in force may differ from `idx`; the toast names the
  // one taken.
  const int now = c->dac_wasapi_device;
  show_toast(c, now >= 0 && now < g_wasapi_dev_n ? g_wasapi_devs[now].name : ui_str(UI_CFG_WASAPI_DEFAULT), 1800);
}

void set_target_rate(AppContext* c, int rate) {
  c->dac_target_sample_rate = rate;
  config_apply_target_rate(c);
}

// Brings an index into 0..n-1; n must be above 0. The added n is for negative values: wrap(-1, 8)
// is (-1 + 8) % 8 = 7.
int wrap(int v, int n) { return ((v % n) + n) % n; }

// ---- the rate gate -------------------------------------------------------------

int rate_family_48k(int target) {
  if (target % 44100 == 0) return 0;
  if (target % 48000 == 0) return 1;
  if (target <= 44100) return 0;
  if (target <= 48000) return 48000 - target < target - 44100 ? 1 : 0;
  return target % 48000 < target % 44100 ? 1 : 0;
}

// Both callers get here with the pane still open, so config_apply_target_rate only marks a mode
// change as pending, and the close that follows lets config_flush_pending_reapply make it.
void rate_gate_accept(AppContext* c, int target, int rung) {
  c->dac_target_sample_rate = rung;
  config_apply_target_rate(c);
  save_config(c);
  write_logf("[RATE-GATE] accepted: %d -> %d Hz, saved to Config.cfg; playback resumes", target, rung);
}

// Offers Yes and No when there is a rung, or a warning with a single OK when rung is 0. Returns 1
// for Yes, 0 for No or OK, -1 without a window or an answer, 2 when the question stays open.
int default_rate_dialog(AppContext* c, int cur, int cap, int rung) {
  if (!c || !c->window) return -1;
  const int lang = c->language;
  char body[768];
  const std::string cur_t = cur > 0 ? ui_rate_khz_text(cur) : "none";
  if (rung > 0)
    std::snprintf(body, sizeof body, ui_text(lang, UI_DLG_RATE_BODY_FMT), cur_t.c_str(), ui_rate_khz_text(cap).c_str(),
                  ui_rate_khz_text(rung).c_str());
  else
    std::snprintf(body, sizeof body, ui_text(lang, UI_DLG_RATE_NORUNG), ui_rate_khz_text(cap).c_str());
  const SDL_MessageBoxButtonData yes_no[2] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
                                              {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"}};
  const SDL_MessageBoxButtonData ok[1] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT,
                                           0, "OK"}};
  SDL_MessageBoxData box{rung > 0 ? SDL_MESSAGEBOX_INFORMATION : SDL_MESSAGEBOX_WARNING, c->window,
                         ui_text(lang, UI_DLG_RATE_TITLE), body, rung > 0 ? 2 : 1, rung > 0 ? yes_no : ok};
  // Answered within the call (a hook, no desktop), or later in the window:
  // a Yes there takes the rung and closes the pane; anything else leaves it
  // open.
  const int target = c->dac_target_sample_rate;
  // Both must be set before the call: the callback uses s_rate_asking to tell an answer given
  // inside window_question_ask, which it only stores, from a later one, which it has to act on
  // itself.
  s_rate_answer_now = -3;
  s_rate_asking = true;
  // target and rung are captured by value, as a late answer comes after this function has
  // returned. A late Yes counts only while the pane is still open.
  const bool answered = window_question_ask(c, box, [target, rung](AppContext* ctx, int id) {
    if (s_rate_asking) {
      s_rate_answer_now = id;
    } else if (rung > 0 && id == 1 && ctx && ctx->dac_config_visible) {
      rate_gate_accept(ctx, target, rung);
      libview_set_mode(ctx, 0);
    }
  });
  s_rate_asking = false;
  if (!answered) return 2;
  if (s_rate_answer_now < 0) return -1;
  return rung > 0 && s_rate_answer_now == 1 ? 1 : 0;
}

}  // namespace

// Walks from the present rung and skips rates above max_rate. A rate not on the ladder starts at
// index 0. The eighth step lands on the starting rung again, so that one is returned when nothing
// fits, even if it exceeds max_rate.
int pcm_target_rate_cycle(int rate, int direction, int max_rate) {
  int i = 0;
  for (int k = 0; k < 8; k++)
    if (g_pcm_target_rates[k] == rate) i = k;
  const int d = direction < 0 ? -1 : 1;
  if (max_rate <= 0) return g_pcm_target_rates[wrap(i + d, 8)];
  for (int step = 1; step <= 8; step++) {
    const int r = g_pcm_target_rates[wrap(i + d * step, 8)];
    if (r <= max_rate || step == 8) return r;
  }
  return g_pcm_target_rates[i];
}

void config_apply_target_rate(AppContext* c) {
  if (!c) return;
  FFmpegPlayer* p = c->ffmpeg_player;
  FFmpegPlayer_SetTargetSampleRate(p, c->dac_target_sample_rate);
  write_logf("[Config] Target sample rate: %d Hz", c->dac_target_sample_rate);
  // With a file loaded in direct mode, choosing a rate also turns VX DAC on. user_vx_dac_enabled
  // is set first, so that vx_mode_sync and vx_dac_engine_mode work from the new choice.
  if (c->proc_mode.load() == FFP_MODE_DIRECT && engine_loaded(c)) {
    c->user_vx_dac_enabled = 1;
    vx_mode_sync(c, "auto-enter (target rate)");
    if (pane_open(c)) c->cfg_pending_reapply = 1;
    else FFmpegPlayer_SetHqMode(p, vx_dac_engine_mode(c));
    write_logf("[Config] Auto-enter VX DAC mode (target=%d)", c->dac_target_sample_rate);
  } else if (c->proc_mode.load() > 0 && engine_loaded(c)) {
    if (pane_open(c)) c->cfg_pending_reapply = 1;
    else FFmpegPlayer_SetHqMode(p, vx_dac_engine_mode(c));
    write_logf("[Config] VX DAC target changed to %d, re-applied SetHqMode(%d)", c->dac_target_sample_rate,
               c->proc_mode.load());
  }
}

// After the step, the six session settings are compared with their values from before, and a
// difference reopens the DSD session. An unknown action returns before that and asks for no
// redraw.
void config_apply(AppContext* c, int action, int dir) {
  if (!c) return;
  const int d = dir < 0 ? -1 : 1;
  // What an open DSD session was built with.
  const int session_before[6] = {c->dac_output_device, c->dac_wasapi_device,    c->dac_output_mode,
                                 c->dac_asio_driver_idx, c->pcm_ultra_lpf_enabled, c->dac_resampler_filter};
  switch (action) {
    case CFG_ACT_UPSAMPLE:
      if (c->dac_output_mode == CFG_OUTPUT_SDM) {
        const int r = c->dac_upsample_ratio;
        // The exclusive route switches between ratios 1 and 2 only. The others go round 1, 2, 4:
        // up from 4 gives 1, down from 1 gives 4.
        int next;
        if (c->dac_output_device == FFP_ROUTE_EXCLUSIVE) next = r == 1 ? 2 : 1;
        else if (d > 0) next = r * 2 > 4 ? 1 : r * 2;
        else next = r == 4 ? 2 : r == 2 ? 1 : 4;
        config_set_dsd_gear(c, next, "config_apply");
      } else {
        set_target_rate(c, pcm_target_rate_cycle(c->dac_target_sample_rate, d, ui_output_rate_cap(c)));
      }
      break;
    case CFG_ACT_NS_ORDER: {
      // Goes round the odd orders 7 to 25: up from 25 gives 7, down from 7 gives 25. A value
      // outside that range becomes 7 going up and 23 going down.
      const int o = c->dac_ns_order;
      int next;
      if (d > 0) next = o >= 7 && o <= 23 ? o + 2 : 7;
      else next = o == 7 ? 25 : o >= 9 && o <= 23 ? o - 2 : 23;
      set_ns_order(c, next);
      break;
    }
    case CFG_ACT_DITHER:
      set_dither(c, wrap(c->dac_dither_type + d, 6));
      break;
    case CFG_ACT_MODULATOR:
      set_modulator(c, c->dac_sdm_mod_type == 1 ? 2 : 1);
      break;
    case CFG_ACT_OUTPUT_MODE:
      set_output_mode(c, c->dac_output_mode == CFG_OUTPUT_SDM ? CFG_OUTPUT_PCM : CFG_OUTPUT_SDM);
      break;
    case CFG_ACT_OUTPUT_DEV: {
      const int dev = c->dac_output_device >= 0 && c->dac_output_device <= 3 ? c->dac_output_device : 0;
      config_set_output_device(c, kOutDevByIndex[wrap(cfg_out_dev_index(dev) + d, 4)]);
      break;
    }
    case CFG_ACT_ASIO_DRIVER:
      if (c->dac_output_device == FFP_ROUTE_ASIO && c->asio_num_drivers > 0)
        set_asio_driver(c, wrap(c->dac_asio_driver_idx + d, c->asio_num_drivers));
      break;
    case CFG_ACT_ULTRA_LPF:
      if (c->dac_output_mode == CFG_OUTPUT_PCM) set_ultra_lpf(c, !c->pcm_ultra_lpf_enabled);
      break;
    case CFG_ACT_EXCITER:
      set_exciter(c, !c->vx_dac_exciter_enabled);
      break;
    case CFG_ACT_RESAMPLER:
      set_resampler(c, wrap(c->dac_resampler_filter + d, 3));
      break;
    case CFG_ACT_WASAPI_DEV:
      if (c->dac_output_device == FFP_ROUTE_BRIDGE) {
        const int n = NbClient_SharedDevCount();
        if (n <= 0) break;
        // A stored choice that the receiver's present list does not hold gives way to the
        // receiver's current device as the starting point.
        const int s = c->naa_device_sel >= 0 && c->naa_device_sel < n ? c->naa_device_sel : NbClient_SharedDevCurrent();
        nb_apply_bridge_device(c, wrap(s + d, n), "key");
        break;
      }
      if (!g_wasapi_dev_scanned) ui_wasapi_devices_refresh();
      {
        // The cycle -1 (default), 0 .. n-1.
        const int n = g_wasapi_dev_n;
        const int cur = c->dac_wasapi_device >= -1 && c->dac_wasapi_device < n ? c->dac_wasapi_device : -1;
        // The shift by one turns the default's -1 into 0, giving n + 1 places. With n = 3, a step
        // up from 2 is wrap(4, 4) - 1 = -1, the default again.
        set_wasapi_endpoint(c, wrap(cur + 1 + d, n + 1) - 1, "key");
      }
      break;
    case CFG_ACT_VX_DAC:
      set_vx_dac(c, !c->user_vx_dac_enabled);
      break;
    default:
      return;
  }
  const int session_after[6] = {c->dac_output_device, c->dac_wasapi_device,    c->dac_output_mode,
                                c->dac_asio_driver_idx, c->pcm_ultra_lpf_enabled, c->dac_resampler_filter};
  if (!std::equal(session_before, session_before + 6, session_after)) dsd_session_reopen(c, g_config_act_label[action]);
  g_force_redraw = 1;
}

// An option that is already active returns 1 without touching the engine. After a setter ran, the
// model is read again, because the setter may settle on another value, as set_output_mode does on
// the shared route.
int config_set_option(AppContext* c, int row, int option) {
  if (!c || row < 1 || row > kCfgRowCount || option < 0) return 0;
  CfgModelInput in;
  config_model_input(c, &in);
  CfgOpt opts[kCfgOptMax];
  const int n = cfg_row_option_fill(&in, row, opts, kCfgOptMax);
  if (option >= n || !opts[option].enabled) return 0;
  if (cfg_row_index(&in, row) == option) return 1;
  switch (cfg_row_action(row)) {
    case CFG_ACT_UPSAMPLE:
      if (c->dac_output_mode == CFG_OUTPUT_SDM) config_set_dsd_gear(c, option == 2 ? 4 : option == 1 ? 2 : 1, "dropdown");
      else set_target_rate(c, g_pcm_target_rates[option]);
      break;
    // Option 0 is order 7 and each further option adds 2, so option 3 gives 13.
    case CFG_ACT_NS_ORDER: set_ns_order(c, 7 + 2 * option); break;
    case CFG_ACT_DITHER: set_dither(c, option); break;
    case CFG_ACT_MODULATOR: set_modulator(c, option == 1 ? 2 : 1); break;
    case CFG_ACT_OUTPUT_MODE: set_output_mode(c, option); break;
    case CFG_ACT_OUTPUT_DEV: config_set_output_device(c, kOutDevByIndex[option]); break;
    case CFG_ACT_ASIO_DRIVER: set_asio_driver(c, option); break;
    case CFG_ACT_ULTRA_LPF: set_ultra_lpf(c, option); break;
    case CFG_ACT_EXCITER: set_exciter(c, option); break;
    case CFG_ACT_RESAMPLER: set_resampler(c, option); break;
    case CFG_ACT_WASAPI_DEV:
      if (c->dac_output_device == FFP_ROUTE_BRIDGE) nb_apply_bridge_device(c, option, "dropdown");
      else set_wasapi_endpoint(c, option - 1, "dropdown");
      break;
    case CFG_ACT_VX_DAC: set_vx_dac(c, option); break;
    default: return 0;
  }
  g_force_redraw = 1;
  config_model_input(c, &in);
  return cfg_row_index(&in, row) == option ? 1 : 0;
}

// Each family ascends, so the last rate that fits is the highest. Target 176400 with cap 96000
// gives 88200, as the family is kept; target 96000 with cap 44100 gives 0.
int rate_gate_rung(int target, int cap) {
  static const int kFamilies[2][4] = {{44100, 88200, 176400, 352800}, {48000, 96000, 192000, 384000}};
  int best = 0;
  for (int r : kFamilies[rate_family_48k(target)])
    if (r <= cap) best = r;
  return best;
}

void config_set_rate_dialog(RateDialogFn fn) { s_rate_dialog = fn; }

int confirm_rate_downgrade_dialog(AppContext* c, int cur_rate, int cap, int down_rate) {
  return (s_rate_dialog ? s_rate_dialog : default_rate_dialog)(c, cur_rate, cap, down_rate);
}

int config_pane_close(AppContext* c) {
  if (!c || !c->dac_config_visible) return 1;
  if (c->dac_output_mode == CFG_OUTPUT_PCM) {
    // Above 0 this is a ceiling in Hz and 0 skips the check. Below 0 the bridge reported no PCM
    // rates: that is logged, and the pane closes without a question.
    const int cap = ui_output_rate_cap(c);
    const int target = c->dac_target_sample_rate;
    if (cap < 0) {
      write_logf("[RATE-GATE] bridge reports 0 supported PCM rates (probe failed) - target %d Hz will be rejected by "
                 "the bridge",
                 target);
    } else if (cap > 0 && target > cap) {
      const int rung = rate_gate_rung(target, cap);
      write_logf("[RATE-GATE] target %d Hz > endpoint ceiling %d Hz (%s) - prompting (best same-family rung %s)",
                 target, cap, ui_rate_khz_text(cap).c_str(), ui_rate_khz_text(rung).c_str());
      const int answer = confirm_rate_downgrade_dialog(c, target, cap, rung);
      if (answer == 1) {
        rate_gate_accept(c, target, rung);
      } else if (answer == 2) {
        write_log("[RATE-GATE] asked in the window - Config stays open until the answer");
        // The pane has to stay visible for the late Yes, whose callback does nothing once
        // dac_config_visible is 0.
        return 0;
      } else if (answer < 0) {
        write_log("[RATE-GATE] native dialog unavailable - closing unchanged");
      } else {
        write_logf("[RATE-GATE] %s -> Config stays open for a new choice",
                   rung > 0 ? "user declined downgrade" : "no viable rung at or below the ceiling");
        return 0;
      }
    }
  }
  c->dac_config_visible = 0;
  g_cfg_dd_row = 0;
  g_cfg_dd_n = 0;
  // What was chosen in the pane survives a crash from here on.
  save_config(c);
  if (c->play_mode.load() == APP_PLAY_LOCAL && !c->current_file.empty()) {
    // The two flags belong together: the first arms the reload, the second keeps it from starting
    // playback.
    c->file_selected = 1;
    c->reload_no_autoplay = 1;
    write_log("[Config] pane closed - playback stays stopped (reload armed, auto-play suppressed)");
  }
  g_force_redraw = 1;
  return 1;
}

// Acts on the change from open to closed between two calls, so it must also run on frames where
// the pane is open; otherwise the held-back changes stay pending.
void config_flush_pending_reapply(AppContext* c) {
  static int s_cfg_was_visible = 0;
  if (!c) return;
  if (s_cfg_was_visible && !c->dac_config_visible && c->cfg_pending_reapply) {
    c->cfg_pending_reapply = 0;
    write_log("[Config] Applying deferred reconfiguration (panel closed)\n");
    FFmpegPlayer* p = c->ffmpeg_player;
    if (c->dac_output_mode == CFG_OUTPUT_SDM) {
      if (p) {
        FFmpegPlayer_SetSDMModType(p, c->dac_sdm_mod_type);
        FFmpegPlayer_SetDSDRate(p, c->dac_sdm_dsd_rate);
        FFmpegPlayer_SetHqMode(p, FFP_MODE_DSD);
      }
    } else if (engine_loaded(c) && c->proc_mode.load() > 0) {
      FFmpegPlayer_SetHqMode(p, vx_dac_engine_mode(c));
    }
  }
  s_cfg_was_visible = c->dac_config_visible;
}
