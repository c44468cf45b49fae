// The Config pane's drop-down operations.
#include "core/config_dropdown.h"

#include <cstdio>
#include <string>

#include "base/process_log.h"
#include "core/config_actions.h"
#include "core/output_select.h"
#include "core/vidovod_odoriz.h"
#include "ui/config_pane_model.h"

namespace {

// Runs the option list that opens on a pane row, from opening through highlight moves to the
// choice. Each operation fills a fresh RowOptions from the present settings, so a list that
// changed since the last key press is judged as it is now. The row, option count and highlight
// live in globals between calls, and a row of 0 means closed. A commit hands the change to
// config_set_option, logs what came of it and closes the list, also when the option was refused.
struct RowOptions {
  CfgModelInput in;
  CfgOpt opts[kCfgOptMax];
  int n = 0;
};

void fill(AppContext* c, int row, RowOptions* r) {
  config_model_input(c, &r->in);
  r->n = cfg_row_option_fill(&r->in, row, r->opts, kCfgOptMax);
}

void dd_close() {
  g_cfg_dd_row = 0;
  g_force_redraw = 1;
}

// Only words the log line; the option's enabled flag has already decided. An empty text means none
// of the known causes applies.
std::string not_selectable_reason(const RowOptions& r, int row, int option) {
  const int act = cfg_row_action(row);
  const CfgModelInput& in = r.in;
  char buf[128];
  if (act == CFG_ACT_UPSAMPLE && in.dac_output_mode == CFG_OUTPUT_PCM) {
    if (in.rate_cap < 0) return " (bridge endpoint reports 0 supported PCM rates)";
    if (in.rate_cap > 0 && option < 8 && g_pcm_target_rates[option] > in.rate_cap) {
      std::snprintf(buf, sizeof buf, " (%d Hz exceeds the selected endpoint's %d Hz ceiling)",
                    g_pcm_target_rates[option], in.rate_cap);
      return buf;
    }
  }
  if (act == CFG_ACT_UPSAMPLE && in.dac_output_mode == CFG_OUTPUT_SDM && in.dac_output_device == 2 && option >= 2)
    return " (705600 Hz unsupported on this endpoint)";
  if (act == CFG_ACT_ASIO_DRIVER && in.dac_output_device != 1)
    return " (Output Device is not ASIO - switch Output Device to ASIO first)";
  return "";
}

}  // namespace

void cfg_dd_open(AppContext* c, int row) {
  if (!c || row < 1 || row > kCfgRowCount) return;
  RowOptions r;
  fill(c, row, &r);
  if (r.n <= 0) return;
  g_cfg_dd_row = row;
  g_cfg_dd_n = r.n;
  // The highlight starts on the active option, or on 0 if there is none in the list, and moves to
  // the first enabled option if that one is disabled.
  int hi = cfg_row_index(&r.in, row);
  if (hi < 0 || hi >= r.n) hi = 0;
  if (!r.opts[hi].enabled)
    for (int k = 0; k < r.n; k++)
      if (r.opts[k].enabled) {
        hi = k;
        break;
      }
  g_cfg_dd_hi = hi;
  c->dac_config_sel = row;
  g_force_redraw = 1;
  write_logf("[Config] dropdown open: %s (%d options, hi=%d)", g_config_act_label[cfg_row_action(row)], r.n, hi);
}

void cfg_dd_step(AppContext* c, int direction) {
  if (!c || g_cfg_dd_row <= 0 || g_cfg_dd_n <= 0) return;
  RowOptions r;
  fill(c, g_cfg_dd_row, &r);
  if (g_cfg_dd_row > kCfgRowCount || r.n <= 0) {
    dd_close();
    return;
  }
  g_cfg_dd_n = r.n;
  const int d = direction == 1 ? 1 : -1;
  int hi = g_cfg_dd_hi;
  // At most one full round: with a single enabled option the highlight comes back to it, and with
  // none it ends where it began. Adding r.n handles the step up from 0, which with three options
  // gives (-1 + 3) % 3 = 2.
  for (int steps = 0; steps < r.n; steps++) {
    hi = ((hi + d) % r.n + r.n) % r.n;
    if (r.opts[hi].enabled) break;
  }
  g_cfg_dd_hi = hi;
  g_force_redraw = 1;
}

void cfg_dd_commit(AppContext* c, int row, int option) {
  if (!c || row < 1 || row > kCfgRowCount || option < 0) return;
  RowOptions r;
  fill(c, row, &r);
  const int act = cfg_row_action(row);
  const char* name = g_config_act_label[act];
  if (option < r.n && r.opts[option].enabled) {
    const std::string label = r.opts[option].label;
    if (cfg_row_index(&r.in, row) == option) {
      write_logf("[Config] dropdown %s: option %d already active", name, option);
    } else if (act == CFG_ACT_WASAPI_DEV && r.in.dac_output_device == 3) {
      config_set_option(c, row, option);
      write_logf("[Config] dropdown %s -> %.48s (bridge endpoint %d)", name, label.c_str(), option);
    } else if (act == CFG_ACT_WASAPI_DEV) {
      config_set_option(c, row, option);
      // Option 0 is the default device, stored as -1, so option 2 should leave 1 in
      // dac_wasapi_device; another value means the apply chose differently.
      write_logf("[Config] dropdown %s -> \"%s\"%s", name, label.c_str(),
                 c->dac_wasapi_device != option - 1 ? " (index adjusted)" : "");
    } else if (act == CFG_ACT_OUTPUT_DEV) {
      config_set_option(c, row, option);
      write_logf("[Config] dropdown %s -> \"%s\" (dev=%d, direct)", name, label.c_str(), kOutDevByIndex[option]);
    } else if (act == CFG_ACT_UPSAMPLE && r.in.dac_output_mode == CFG_OUTPUT_SDM) {
      config_set_option(c, row, option);
      // The DSD rate that belongs to each gear: options 0, 1, 2 set ratios 1, 2, 4, that is 64
      // times the ratio.
      const int want = option == 2 ? 256 : option == 1 ? 128 : 64;
      write_logf("[Config] dropdown %s -> \"%s\" (%s)", name, label.c_str(),
                 c->dac_sdm_dsd_rate == want ? "ok" : "backend adjusted");
    } else {
      const int ok = config_set_option(c, row, option);
      write_logf("[Config] dropdown %s -> \"%s\" (%s)", name, label.c_str(), ok ? "ok" : "UNREACHABLE");
    }
  } else {
    write_logf("[Config] dropdown %s: option %d not selectable%s", name, option,
               not_selectable_reason(r, row, option).c_str());
  }
  dd_close();
}
