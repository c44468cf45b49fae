// The Config pane's model: rows, options, greyed rules and value texts.
#include "ui/config_pane_model.h"

#include <cstdarg>
#include <cstdio>

#include "base/rate_tables.h"
#include "base/utf8_text.h"
#include "ui/ui_strings.h"

// Turns a CfgModelInput into what the pane shows: labels, option lists, the current option, greyed
// rows, and value texts with colours. A row is a position on screen and an action is the setting
// shown there; cfg_row_action links them and the other row functions switch on the action. The
// order in which cfg_row_option_fill adds options must agree with the numbers from cfg_row_index,
// because the list marks its active entry by that index. config_render_values asks
// is_config_item_greyed for most rows, so the text follows the same rules as the greying. The
// functions work from their input and leave the drop-down globals defined here untouched.
const int g_config_row_act[13] = {CFG_ACT_NONE,       CFG_ACT_OUTPUT_DEV, CFG_ACT_WASAPI_DEV, CFG_ACT_OUTPUT_MODE,
                                  CFG_ACT_ASIO_DRIVER, CFG_ACT_MODULATOR,  CFG_ACT_DITHER,     CFG_ACT_NS_ORDER,
                                  CFG_ACT_ULTRA_LPF,   CFG_ACT_EXCITER,    CFG_ACT_RESAMPLER,  CFG_ACT_UPSAMPLE,
                                  CFG_ACT_VX_DAC};
// Indexed by action, unlike the table above, which is indexed by row.
const char* const g_config_act_label[13] = {"Exit",          "Upsample:",       "NS Order:",      "Dither:",
                                            "Modulator:",    "Output Mode:",    "Output Device:", "ASIO Driver:",
                                            "Ultrasonic LPF:", "Exciter:",      "Resample (DSD):", "WASAPI Device:",
                                            "VX DAC:"};
const char* const g_cfg_dsd_names[2] = {"DSD64", "DSD128"};
const char* const g_cfg_dither_names[6] = {"TPDF", "Gauss", "Shaped", "Lipshitz", "Wannamaker", "Auto"};
const char* const g_cfg_resampler_names[3] = {"Kaiser256", "poly-sinc-xtr", "closed-form-xtr"};
// Maps a position in the output list to a device code and is the inverse of cfg_out_dev_index:
// position 1 is device 2, and device 2 gives position 1.
const int kOutDevByIndex[4] = {0, 2, 1, 3};
// 0 means that no list is open; otherwise this is the row whose list is shown.
int g_cfg_dd_row = 0;
int g_cfg_dd_n = 0;
int g_cfg_dd_hi = 0;

namespace {

// In list order, not device code order, so a device code has to go through cfg_out_dev_index
// first.
const char* const kOutDevNames[4] = {"WASAPI (Shared)", "WASAPI (Dominate)", "ASIO", "NetworkAudioAdapter (NAA)"};
constexpr int kEndpointsOffered = 8;
constexpr int kBridgeDevsOffered = 16;

// These codes are the values of dac_output_device and differ from the positions in the output
// list.
enum Device { DEV_SHARED = 0, DEV_ASIO = 1, DEV_EXCLUSIVE = 2, DEV_BRIDGE = 3 };

// The attribute lets the compiler check the arguments against the format string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Results longer than 511 bytes are cut, possibly inside a UTF-8 character.
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

bool sdm(const CfgModelInput* in) { return in->dac_output_mode == 1; }

// A ratio other than 2 or 4 counts as DSD64, as it does in the value text.
int dsd_ratio_index(int ratio) { return ratio == 4 ? 2 : ratio == 2 ? 1 : 0; }

int target_rate_index(int rate) {
  for (int i = 0; i < 8; i++)
    if (g_pcm_target_rates[i] == rate) return i;
  // A rate outside the table gives -1, so the open list marks no entry as active.
  return -1;
}

void set_color(CfgValues* v, int act, const int* rgb) {
  for (int i = 0; i < 3; i++) v->color[act][i] = rgb[i];
}

void set_value(CfgValues* v, int act, const std::string& text, const int* rgb) {
  // The length limit is applied here, in the one place where value texts are stored, so callers
  // may pass names of any length.
  v->text[act] = utf8_cut(text, kCfgValueMax);
  set_color(v, act, rgb);
}

// Name of bridge endpoint i, "" outside the list.
std::string bridge_dev(const CfgModelInput* in, int i) {
  return i >= 0 && i < (int)in->bridge_devs.size() ? in->bridge_devs[(size_t)i] : std::string();
}

// The highest rate of a bridge rate mask; 0 for an empty mask.
int mask_ceiling(uint32_t mask) {
  // Searches from the top bit down, so the first hit is the highest: mask 0x0B gives entry 3 of
  // the rate table.
  for (int b = 7; b >= 0; b--)
    if (mask & (1u << b)) return g_nb_rate_tab[b];
  return 0;
}

// Builds the text in two steps, first the endpoint name or the probe message, then any rate
// warning after it. The colour is settled last, because a warning has to override what the name
// alone would get.
void bridge_endpoint_value(const CfgModelInput* in, CfgValues* v) {
  const int act = CFG_ACT_WASAPI_DEV;
  const int n = (int)in->bridge_devs.size();
  const bool listed = n > 0;
  const bool busy = in->nb_switch_busy != 0;
  std::string text;
  const int* color = kCfgColorOn;
  if (listed) {
    // An invalid choice falls back to the bridge's current endpoint. That index may be outside the
    // list too; bridge_dev then returns an empty name and the row shows "?".
    const int sel = in->naa_device_sel >= 0 && in->naa_device_sel < n ? in->naa_device_sel : in->bridge_dev_current;
    std::string name = bridge_dev(in, sel);
    text = name.empty() ? "?" : utf8_cut(name, 52);
    // While a switch is under way and the chosen endpoint is not yet the current one, the row says
    // so. The name is cut to 40 instead of 52 to make room for the suffix.
    if (busy && sel != in->bridge_dev_current) {
      text = utf8_cut(name, 40) + " (applying)";
      color = kCfgColorWarn;
    }
  } else {
    text = in->nb_probe_info.empty() ? "[NOT PROBED]" : in->nb_probe_info;
  }
  bool warned = false;
  // An empty mask means no PCM rates only if the bridge has reported; without a valid snapshot it
  // means nothing is known.
  if (in->bridge_snapshot_valid && in->bridge_rate_mask == 0) {
    text += "  BRIDGE: 0 PCM rates!";
    warned = true;
  } else {
    // The limit comes from the reported mask, or from the probe's highest rate if there is no
    // snapshot. A target of 384000 with a ceiling of 192000 adds "TARGET 384k > cap 192k!". Whole
    // thousands are shown, so 352800 reads 352k.
    const int ceiling = in->bridge_snapshot_valid ? mask_ceiling(in->bridge_rate_mask) : in->nb_caps_max_rate;
    if (in->nb_probe_state == 3 && ceiling > 0 && in->dac_target_sample_rate > ceiling) {
      text += fmt("  TARGET %dk > cap %dk!", in->dac_target_sample_rate / 1000, ceiling / 1000);
      warned = true;
    }
  }
  // The first match wins: a rate warning, then a running switch, then a listed or successfully
  // probed bridge, then a running probe. What is left has no endpoints and no good probe, and gets
  // the warning colour.
  if (warned) color = kCfgColorWarn;
  else if (busy) color = kCfgColorWarn;
  else if (listed || in->nb_probe_state == 3) color = kCfgColorOn;
  else if (in->nb_probe_state == 1) color = kCfgColorWait;
  else color = kCfgColorWarn;
  set_value(v, act, text, color);
}

std::string endpoint_label(const std::string& name, bool exclusive, int max_rate) {
  const char* mode = exclusive ? "EX" : "SH";
  // A name "Speakers" with a shared maximum of 48000 reads "Speakers  [SH max 48 kHz]". A maximum
  // of 0 or less means the mode is not available and reads "[no SH]".
  if (max_rate > 0) return fmt("%s  [%s max %s]", name.c_str(), mode, cfg_rate_text(max_rate, true).c_str());
  return fmt("%s  [no %s]", name.c_str(), mode);
}

}  // namespace

// Whole thousands are written without a decimal: 48000 gives "48 kHz" or "48K", and 44100 gives
// "44.1 kHz" or "44.1K".
std::string cfg_rate_text(int rate, bool with_khz) {
  if (rate % 1000 == 0) return fmt(with_khz ? "%d kHz" : "%dK", rate / 1000);
  return fmt(with_khz ? "%.1f kHz" : "%.1fK", rate / 1000.0);
}

// Devices 1 and 2 swap places in the list. An unknown code is shown as shared WASAPI, position 0.
int cfg_out_dev_index(int device) {
  switch (device) {
    case 2: return 1;
    case 1: return 2;
    case 3: return 3;
    default: return 0;
  }
}

int cfg_row_action(int row) { return row >= 0 && row <= kCfgRowCount ? g_config_row_act[row] : CFG_ACT_NONE; }

const char* cfg_act_label_i18n(int language, int action, bool bridge) {
  static const int kIds[13] = {UI_CFG_EXIT,    UI_CFG_UPSAMPLE, UI_CFG_NS,      UI_CFG_DITHER,   UI_CFG_MOD,
                               UI_CFG_OUTMODE, UI_CFG_OUTDEV,   UI_CFG_ASIODRV, UI_CFG_LPF,      UI_CFG_EXCITER,
                               UI_CFG_RESAMPLE, UI_CFG_WASAPI_DEV, UI_CFG_VX_DAC};
  // An action outside the range becomes the Exit entry, so the table is not read past its ends.
  if (action < 0 || action >= kCfgActCount) action = CFG_ACT_NONE;
  if (action == CFG_ACT_WASAPI_DEV && bridge) return ui_text(language, UI_CFG_NAA_DEV);
  return ui_text(language, kIds[action]);
}

const char* cfg_row_label(const CfgModelInput* in, int row) {
  const int act = cfg_row_action(row);
  const int lang = in ? in->language : 0;
  // In SDM mode the same row sets the DSD rate instead of the PCM target rate, so its label
  // changes with it.
  if (act == CFG_ACT_UPSAMPLE && in && sdm(in)) return ui_text(lang, UI_CFG_OUTDSDRATE);
  return cfg_act_label_i18n(lang, act, in && in->dac_output_device == DEV_BRIDGE);
}

// Fills out in display order and returns the number of entries; out must have room for max. An
// option that cannot be used now is added as disabled instead of being left out, so the positions
// still match cfg_row_index.
int cfg_row_option_fill(const CfgModelInput* in, int row, CfgOpt* out, int max) {
  if (!in || !out || max <= 0 || row < 1 || row > kCfgRowCount) return 0;
  int n = 0;
  auto add = [&](const std::string& label, int enabled) {
    // Entries beyond the caller's room or kCfgOptMax are dropped silently, so n is a valid count
    // at the end.
    if (n < max && n < kCfgOptMax) out[n++] = CfgOpt{label, enabled ? 1 : 0};
  };
  const int dev = in->dac_output_device;
  switch (cfg_row_action(row)) {
    case CFG_ACT_UPSAMPLE:
      if (sdm(in)) {
        add("DSD64", 1);
        add("DSD128", 1);
        // Exclusive WASAPI keeps the DSD256 entry but disables it, so index 2 means the same on
        // all devices.
        if (dev == DEV_EXCLUSIVE) add("DSD256 (N/A)", 0);
        else add("DSD256", 1);
      } else {
        // A negative cap means the bridge takes no rate at all, 0 means no known limit, and a
        // positive cap is the highest rate allowed. With a cap of 192000 the entry for 352800
        // reads "352.8K  (>192K max)" and is disabled, while 192000 itself stays enabled.
        const int cap = in->rate_cap;
        for (int rate : g_pcm_target_rates) {
          const std::string text = cfg_rate_text(rate, false);
          if (cap < 0) add(text + "  (bridge: 0 rates)", 0);
          else if (cap > 0 && rate > cap) add(text + "  (>" + cfg_rate_text(cap, false) + " max)", 0);
          else add(text, 1);
        }
      }
      break;
    case CFG_ACT_NS_ORDER:
      // The ten odd orders from 7 to 25; order 9 is entry 1, which cfg_row_index computes as (9 -
      // 7) / 2.
      for (int order = 7; order <= 25; order += 2) add(std::to_string(order), 1);
      break;
    case CFG_ACT_DITHER:
      for (const char* name : g_cfg_dither_names) add(name, 1);
      break;
    case CFG_ACT_MODULATOR:
      add("CIFF7", 1);
      add("CIFF9", 1);
      break;
    case CFG_ACT_OUTPUT_MODE:
      // Shared WASAPI is locked to PCM, so both modes are listed but neither can be chosen.
      add("PCM", dev != DEV_SHARED);
      add("SDM(DSD)", dev != DEV_SHARED);
      break;
    case CFG_ACT_OUTPUT_DEV:
      for (const char* name : kOutDevNames) add(name, 1);
      break;
    case CFG_ACT_ASIO_DRIVER:
      for (size_t i = 0; i < in->asio_drivers.size() && i < 16; i++) add(in->asio_drivers[i], dev == DEV_ASIO);
      break;
    case CFG_ACT_ULTRA_LPF:
      add("OFF", 1);
      add("ON 45kHz", 1);
      break;
    case CFG_ACT_EXCITER:
    case CFG_ACT_VX_DAC:
      add("OFF", 1);
      add("ON", 1);
      break;
    case CFG_ACT_RESAMPLER:
      for (const char* name : g_cfg_resampler_names) add(name, 1);
      break;
    case CFG_ACT_WASAPI_DEV:
      // This row lists the bridge's endpoints when the bridge is the output, and the WASAPI
      // endpoints otherwise.
      if (dev == DEV_BRIDGE) {
        for (int i = 0; i < (int)in->bridge_devs.size() && i < kBridgeDevsOffered; i++) add(in->bridge_devs[(size_t)i], 1);
      } else {
        const bool ex = dev == DEV_EXCLUSIVE;
        // The default endpoint comes first, so entry i of the endpoint list is option i + 1.
        // cfg_row_index adds the same 1, which makes a dac_wasapi_device of -1 the default.
        add(endpoint_label(ui_text(in->language, UI_CFG_WASAPI_DEFAULT), ex,
                           ex ? in->default_excl_max : in->default_shared_max),
            1);
        for (int i = 0; i < (int)in->endpoints.size() && i < kEndpointsOffered; i++) {
          const CfgEndpoint& e = in->endpoints[(size_t)i];
          add(endpoint_label(e.name, ex, ex ? e.excl_max : e.shared_max), 1);
        }
      }
      break;
    default:
      break;
  }
  return n;
}

// Gives the position of the current setting in the list from cfg_row_option_fill, or -1 if no
// option matches.
int cfg_row_index(const CfgModelInput* in, int row) {
  if (!in || row < 1 || row > kCfgRowCount) return -1;
  switch (cfg_row_action(row)) {
    case CFG_ACT_UPSAMPLE:
      return sdm(in) ? dsd_ratio_index(in->dac_upsample_ratio) : target_rate_index(in->dac_target_sample_rate);
    case CFG_ACT_NS_ORDER: {
      const int o = in->dac_ns_order;
      // An order that is even or outside 7 to 25 is not on offer, so nothing is marked.
      return o >= 7 && o <= 25 && o % 2 == 1 ? (o - 7) / 2 : -1;
    }
    case CFG_ACT_DITHER: return in->dac_dither_type >= 0 && in->dac_dither_type <= 5 ? in->dac_dither_type : -1;
    case CFG_ACT_RESAMPLER:
      return in->dac_resampler_filter >= 0 && in->dac_resampler_filter <= 2 ? in->dac_resampler_filter : -1;
    case CFG_ACT_MODULATOR: return in->dac_sdm_mod_type == 2 ? 1 : 0;
    case CFG_ACT_OUTPUT_MODE: return sdm(in) ? 1 : 0;
    case CFG_ACT_OUTPUT_DEV: return cfg_out_dev_index(in->dac_output_device);
    case CFG_ACT_ASIO_DRIVER:
      // The stored index is passed on without a range check; one beyond the list simply matches no
      // option when the list is drawn.
      return in->dac_output_device == DEV_ASIO && !in->asio_drivers.empty() ? in->dac_asio_driver_idx : -1;
    case CFG_ACT_ULTRA_LPF: return in->pcm_ultra_lpf_enabled ? 1 : 0;
    case CFG_ACT_EXCITER: return in->vx_dac_exciter_enabled ? 1 : 0;
    case CFG_ACT_VX_DAC: return in->user_vx_dac_enabled ? 1 : 0;
    case CFG_ACT_WASAPI_DEV:
      if (in->dac_output_device == DEV_BRIDGE) return in->bridge_devs.empty() ? -1 : in->bridge_dev_current;
      return in->dac_wasapi_device + 1;
    default: return -1;
  }
}

// The rows handled in the switch follow rules of their own. The remaining ones depend on the
// signal path, tested in this order: SDM output, then a DSD file played over ASIO in play mode 0,
// then ordinary PCM.
int is_config_item_greyed(const CfgModelInput* in, int row) {
  if (!in || row < 1 || row > kCfgRowCount) return 0;
  const int act = cfg_row_action(row);
  const int dev = in->dac_output_device;
  switch (act) {
    case CFG_ACT_OUTPUT_DEV:
    case CFG_ACT_OUTPUT_MODE:
    case CFG_ACT_ASIO_DRIVER:
    case CFG_ACT_UPSAMPLE:
      return 0;
    case CFG_ACT_WASAPI_DEV:
      if (dev == DEV_ASIO) return 1;
      // A bridge without endpoints offers nothing to choose, so the row is greyed until some are
      // listed.
      return dev == DEV_BRIDGE && in->bridge_devs.empty() ? 1 : 0;
    case CFG_ACT_VX_DAC:
      return in->dsd_file_open || sdm(in) ? 1 : 0;
    default:
      break;
  }
  // With SDM output the modulator is in use and stays available, while the settings that act on
  // PCM output are greyed.
  if (sdm(in))
    return act == CFG_ACT_NS_ORDER || act == CFG_ACT_DITHER || act == CFG_ACT_ULTRA_LPF || act == CFG_ACT_EXCITER ||
                   act == CFG_ACT_RESAMPLER
               ? 1
               : 0;
  // In this case the modulator is greyed along with noise shaping, dither and the exciter, but the
  // low-pass filter and the resampler stay available.
  if (dev == DEV_ASIO && in->play_mode == 0 && in->dsd_file_open)
    return act == CFG_ACT_NS_ORDER || act == CFG_ACT_DITHER || act == CFG_ACT_MODULATOR || act == CFG_ACT_EXCITER
               ? 1
               : 0;
  return act == CFG_ACT_MODULATOR ? 1 : 0;
}

// Texts and colours are stored by action, not by row. The result is cleared first, so a null input
// leaves default values instead of those of an earlier frame.
void config_render_values(const CfgModelInput* in, CfgValues* v) {
  if (!v) return;
  *v = CfgValues{};
  if (!in) return;
  // The greyed state of an action, through the row that shows it.
  auto greyed = [&](int act) {
    // An action that no row shows counts as not greyed.
    for (int row = 1; row <= kCfgRowCount; row++)
      if (g_config_row_act[row] == act) return is_config_item_greyed(in, row) != 0;
    return false;
  };
  const int dev = in->dac_output_device;
  const int cap = in->rate_cap;
  const int target = in->dac_target_sample_rate;

  if (sdm(in)) {
    const int r = in->dac_upsample_ratio;
    set_value(v, CFG_ACT_UPSAMPLE, r == 4 ? "DSD256" : r == 2 ? "DSD128" : "DSD64", kCfgColorNormal);
  } else if (cap < 0 || (cap > 0 && target > cap)) {
    // The mark warns that the chosen rate is beyond what the output takes: a target of 384000 with
    // a cap of 192000 reads "384K!". A negative cap marks every target.
    set_value(v, CFG_ACT_UPSAMPLE, utf8_cut(cfg_rate_text(target, false), 20) + "!", kCfgColorWarn);
  } else {
    set_value(v, CFG_ACT_UPSAMPLE, cfg_rate_text(target, false), kCfgColorNormal);
  }

  if (greyed(CFG_ACT_NS_ORDER)) set_value(v, CFG_ACT_NS_ORDER, "N/A (SDM)", kCfgColorGrey);
  else set_value(v, CFG_ACT_NS_ORDER, std::to_string(in->dac_ns_order), kCfgColorNormal);

  if (greyed(CFG_ACT_DITHER)) set_value(v, CFG_ACT_DITHER, "N/A (SDM)", kCfgColorGrey);
  else {
    const int d = in->dac_dither_type;
    set_value(v, CFG_ACT_DITHER, d >= 0 && d <= 5 ? g_cfg_dither_names[d] : "?", kCfgColorNormal);
  }

  if (greyed(CFG_ACT_MODULATOR)) set_value(v, CFG_ACT_MODULATOR, "N/A (PCM)", kCfgColorGrey);
  else set_value(v, CFG_ACT_MODULATOR, in->dac_sdm_mod_type == 2 ? "CIFF9" : "CIFF7", kCfgColorNormal);

  // The mode row is not greyed by the rules above, so the lock is shown by its text and colour
  // here.
  if (dev == DEV_SHARED) set_value(v, CFG_ACT_OUTPUT_MODE, "PCM (locked)", kCfgColorGrey);
  else set_value(v, CFG_ACT_OUTPUT_MODE, sdm(in) ? "SDM(DSD)" : "PCM", kCfgColorNormal);

  // The fallback flag counts just for exclusive WASAPI; on another device a leftover flag has no
  // effect.
  if (dev == DEV_EXCLUSIVE && in->wasapi_shared_fallback)
    set_value(v, CFG_ACT_OUTPUT_DEV, "WASAPI [SHARED FALLBACK]", kCfgColorWarn);
  else
    set_value(v, CFG_ACT_OUTPUT_DEV, kOutDevNames[cfg_out_dev_index(dev)], kCfgColorNormal);

  // The driver row is not greyed on other devices either, so its "N/A" is decided here from the
  // device and the driver list. An index outside the list shows "?".
  if (dev == DEV_ASIO && !in->asio_drivers.empty()) {
    const int i = in->dac_asio_driver_idx;
    set_value(v, CFG_ACT_ASIO_DRIVER, i >= 0 && i < (int)in->asio_drivers.size() ? in->asio_drivers[(size_t)i] : "?",
              kCfgColorNormal);
  } else {
    set_value(v, CFG_ACT_ASIO_DRIVER, "N/A", kCfgColorGrey);
  }

  if (greyed(CFG_ACT_ULTRA_LPF)) set_value(v, CFG_ACT_ULTRA_LPF, "N/A", kCfgColorGrey);
  else if (in->pcm_ultra_lpf_enabled) set_value(v, CFG_ACT_ULTRA_LPF, "ON 45kHz", kCfgColorOn);
  else set_value(v, CFG_ACT_ULTRA_LPF, "OFF", kCfgColorNormal);

  if (greyed(CFG_ACT_EXCITER)) set_value(v, CFG_ACT_EXCITER, "N/A (SDM)", kCfgColorGrey);
  else if (in->vx_dac_exciter_enabled) set_value(v, CFG_ACT_EXCITER, "ON", kCfgColorOn);
  else set_value(v, CFG_ACT_EXCITER, "OFF", kCfgColorNormal);

  if (greyed(CFG_ACT_RESAMPLER)) set_value(v, CFG_ACT_RESAMPLER, "N/A", kCfgColorGrey);
  else {
    const int f = in->dac_resampler_filter;
    set_value(v, CFG_ACT_RESAMPLER, g_cfg_resampler_names[f >= 0 && f <= 2 ? f : 0], kCfgColorNormal);
  }

  if (greyed(CFG_ACT_VX_DAC)) set_value(v, CFG_ACT_VX_DAC, "N/A", kCfgColorGrey);
  else set_value(v, CFG_ACT_VX_DAC, in->user_vx_dac_enabled ? "ON" : "OFF", kCfgColorNormal);

  // Tested before the greyed state: a bridge without endpoints has a greyed row, yet it still has
  // to show the probe's message.
  if (dev == DEV_BRIDGE) {
    bridge_endpoint_value(in, v);
  } else if (greyed(CFG_ACT_WASAPI_DEV)) {
    set_value(v, CFG_ACT_WASAPI_DEV, "N/A (ASIO)", kCfgColorGrey);
  } else {
    const int i = in->dac_wasapi_device;
    // An index outside the endpoint list, such as -1, stands for the default device and shows its
    // translated name.
    const std::string name = i >= 0 && i < (int)in->endpoints.size()
                                 ? in->endpoints[(size_t)i].name
                                 : std::string(ui_text(in->language, UI_CFG_WASAPI_DEFAULT));
    // The name is shortened to 30 so that the mark stays visible after it.
    if (cap > 0 && cap < target) set_value(v, CFG_ACT_WASAPI_DEV, utf8_cut(name, 30) + "!", kCfgColorWarn);
    else set_value(v, CFG_ACT_WASAPI_DEV, name, kCfgColorNormal);
  }
}
