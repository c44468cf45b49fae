// The VX DAC Config pane's model: which rows exist and which setting each
// edits, every row's option list with the options that may be chosen, the
// rows that are greyed in the current state, the active option, and the value
// text and colour each row shows. The pane's drawing and drop-downs and the
// web console's Config rows both read it.
//
// Contract:
// - Pure and stateless: every answer is computed from a CfgModelInput, a
//   copy of the settings and of what the neighbours report (route ceiling,
//   endpoint list, ASIO drivers, network bridge). The core fills it on the
//   main thread (config_model_input) each time the pane is drawn or a row is
//   stepped, so nothing here reads another thread's state.
// - Rows are the visual rows 1..12 (row 0 stands for Exit and is not drawn);
//   actions are the CFG_ACT_* values, also the index of the value arrays.
// - Texts are UTF-8 and cut only at character boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The setting a row edits (also the action of config_apply).
enum CfgAction {
  CFG_ACT_NONE = 0,  // the Exit row
  CFG_ACT_UPSAMPLE = 1,
  CFG_ACT_NS_ORDER = 2,
  CFG_ACT_DITHER = 3,
  CFG_ACT_MODULATOR = 4,
  CFG_ACT_OUTPUT_MODE = 5,
  CFG_ACT_OUTPUT_DEV = 6,
  CFG_ACT_ASIO_DRIVER = 7,
  CFG_ACT_ULTRA_LPF = 8,
  CFG_ACT_EXCITER = 9,
  CFG_ACT_RESAMPLER = 10,
  CFG_ACT_WASAPI_DEV = 11,
  CFG_ACT_VX_DAC = 12,
};
inline constexpr int kCfgActCount = 13;
inline constexpr int kCfgRowCount = 12;  // visible rows 1..12
inline constexpr int kCfgOptMax = 16;
inline constexpr int kCfgValueMax = 31;  // bytes of a value text

// Visual row (0 = Exit) to action.
extern const int g_config_row_act[13];
// English labels by action, for log lines and the web status.
extern const char* const g_config_act_label[13];
extern const char* const g_cfg_dsd_names[2];
extern const char* const g_cfg_dither_names[6];
extern const char* const g_cfg_resampler_names[3];
// Output-device option index to the dac_output_device value.
extern const int kOutDevByIndex[4];

// One drop-down option.
struct CfgOpt {
  std::string label;
  int enabled = 1;  // 0: shown but refused
};

// One endpoint of the system's list with its probed maxima (0 or below: none).
struct CfgEndpoint {
  std::string name;
  int excl_max = 0, shared_max = 0;
};

// What the model reads: the settings and the neighbours' state.
struct CfgModelInput {
  // Settings (the AppContext fields of the same names).
  int dac_output_mode = 0;    // 0 PCM, 1 SDM(DSD)
  int dac_output_device = 0;  // 0 shared, 1 ASIO, 2 exclusive, 3 network bridge
  int dac_upsample_ratio = 1, dac_target_sample_rate = 44100;
  int dac_ns_order = 15, dac_dither_type = 0, dac_sdm_mod_type = 1, dac_resampler_filter = 0;
  int dac_asio_driver_idx = 0, dac_wasapi_device = -1, naa_device_sel = -1;
  int pcm_ultra_lpf_enabled = 0, vx_dac_exciter_enabled = 0, user_vx_dac_enabled = 0;
  int play_mode = 0;       // 0 local, 1 AirPlay, 2 DLNA
  int dsd_file_open = 0;   // a DSD file is open for mixer-path playback
  int language = 0;
  // Neighbours.
  int rate_cap = 0;  // ui_output_rate_cap: 0 no limit, -1 the bridge reports no PCM rate
  int wasapi_shared_fallback = 0;
  std::vector<std::string> asio_drivers;
  std::vector<CfgEndpoint> endpoints;  // at most 8 are offered
  int default_excl_max = 0, default_shared_max = 0;
  std::vector<std::string> bridge_devs;  // at most 16 are offered
  int bridge_dev_current = 0;
  int bridge_snapshot_valid = 0;
  uint32_t bridge_rate_mask = 0;
  int nb_caps_max_rate = 0;
  int nb_probe_state = 0;  // 0 not probed, 1 probing, 2 unreachable, 3 handshake done, 4 none found, 5 busy
  std::string nb_probe_info;
  int nb_switch_busy = 0;
};

// The value text and colour of every action (index 0 stays empty).
struct CfgValues {
  std::string text[kCfgActCount];
  int color[kCfgActCount][3] = {};
};

// Colours of the value texts.
inline constexpr int kCfgColorNormal[3] = {200, 200, 200};
inline constexpr int kCfgColorGrey[3] = {100, 100, 100};
inline constexpr int kCfgColorOn[3] = {120, 220, 120};
inline constexpr int kCfgColorWarn[3] = {255, 190, 70};
inline constexpr int kCfgColorWait[3] = {150, 150, 150};

// The action of a visual row; CFG_ACT_NONE outside 0..12.
int cfg_row_action(int row);
// The row's label in the input's language (the bridge names the endpoint
// row; CFG_ACT_NONE gives Exit). The Upsample row's SDM label is the pane's.
const char* cfg_act_label_i18n(int language, int action, bool bridge);
// The label the pane shows for a row, with the SDM name of the Upsample row.
const char* cfg_row_label(const CfgModelInput* in, int row);

// The row's options (at most `max`); 0 for a row without options.
int cfg_row_option_fill(const CfgModelInput* in, int row, CfgOpt* out, int max);
// The active option of the row, or -1.
int cfg_row_index(const CfgModelInput* in, int row);
// 1 when the row is disabled; rows outside 1..12 and a NULL input are not.
int is_config_item_greyed(const CfgModelInput* in, int row);
// Value text and colour of every action.
void config_render_values(const CfgModelInput* in, CfgValues* out);
// Output device value to option index (0->0, 2->1, 1->2, 3->3, else 0).
int cfg_out_dev_index(int device);
// "48K", "44.1K"; with_khz: "48 kHz", "44.1 kHz".
std::string cfg_rate_text(int rate, bool with_khz);

// The pane's open drop-down: its row (0: closed), option count and
// highlighted option. The pane's input handling and drawing share it; the
// core clears it when the pane closes.
extern int g_cfg_dd_row;
extern int g_cfg_dd_n;
extern int g_cfg_dd_hi;
