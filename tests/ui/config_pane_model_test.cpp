// The Config pane's model: option lists, active options, greyed rows and
// value texts for each route and output mode, from plain inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/config_pane_model.h"

namespace {

// Visual rows.
enum { R_OUTDEV = 1, R_WASAPI, R_OUTMODE, R_ASIO, R_MOD, R_DITHER, R_NS, R_LPF, R_EXCITER, R_RESAMPLER, R_UPSAMPLE, R_VX };

// Shared starting point of the tests: a 352.8K target, noise-shaping order 15, dither type 5 and
// two endpoints whose numbers are the exclusive maximum, then the shared one. USB DAC tops out at
// 96000 both ways, so the target is above every maximum here, and a test expecting no warning has
// to change the target or the cap.
CfgModelInput base(int device, int mode) {
  CfgModelInput in;
  in.dac_output_device = device;
  in.dac_output_mode = mode;
  in.dac_target_sample_rate = 352800;
  in.dac_upsample_ratio = 1;
  in.dac_ns_order = 15;
  in.dac_dither_type = 5;
  in.endpoints = {{"Speakers", 192000, 48000}, {"USB DAC", 96000, 96000}};
  in.default_excl_max = 192000;
  in.default_shared_max = 48000;
  in.asio_drivers = {"Virtual ASIO", "Second"};
  return in;
}

// Copies just the n entries the fill reports, so the size of the vector is the row's option count.
// A row without options gives an empty vector, which the tests rely on for rows 0 and 13.
std::vector<CfgOpt> options(const CfgModelInput& in, int row) {
  CfgOpt o[kCfgOptMax];
  int n = cfg_row_option_fill(&in, row, o, kCfgOptMax);
  return std::vector<CfgOpt>(o, o + n);
}

// Character r - 1 stands for row r, so one string compare checks the whole pane: "....G......."
// has its G at position 4, which is row 5, R_MOD.
std::string greyed_rows(const CfgModelInput& in) {
  std::string s;
  for (int r = 1; r <= 12; r++) s += is_config_item_greyed(&in, r) ? 'G' : '.';
  return s;
}

// Compares the three components; comparing the pointers themselves would only tell whether both
// name the same array.
bool same(const int* a, const int* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

}  // namespace

TEST(ConfigPaneModel, RowTableAndLabels) {
  // The index is the visual row, the value its action. The two numberings differ: row 2 (R_WASAPI)
  // is action 11 and row 11 (R_UPSAMPLE) is action 1. Options, greying and active index are asked
  // for by row, while CfgValues is indexed by action, so mixing them up reads another row's data.
  const int acts[13] = {0, 6, 11, 5, 7, 4, 3, 2, 8, 9, 10, 1, 12};
  for (int r = 0; r <= 12; r++) EXPECT_EQ(g_config_row_act[r], acts[r]);
  EXPECT_EQ(cfg_row_action(13), CFG_ACT_NONE);
  EXPECT_STREQ(g_config_act_label[CFG_ACT_RESAMPLER], "Resample (DSD):");
  CfgModelInput in = base(0, 0);
  EXPECT_STREQ(cfg_row_label(&in, R_WASAPI), "WASAPI Device:");
  EXPECT_STREQ(cfg_row_label(&in, R_UPSAMPLE), "Upsample:");
  EXPECT_STREQ(cfg_row_label(&in, 0), "Exit");
  in = base(3, 1);
  EXPECT_STREQ(cfg_row_label(&in, R_WASAPI), "NAA Endpoint:");
  EXPECT_STREQ(cfg_row_label(&in, R_UPSAMPLE), "OutputDsdRate:");
  // Values 1 and 2 trade places between device numbers and option positions, so 1 gives 2; a value
  // outside the table, such as 9, falls back to 0.
  EXPECT_EQ(cfg_out_dev_index(1), 2);
  EXPECT_EQ(cfg_out_dev_index(9), 0);
  EXPECT_EQ(cfg_rate_text(44100, false), "44.1K");
  EXPECT_EQ(cfg_rate_text(192000, true), "192 kHz");
}

// Greyed rows per route and mode (rows 1..12 left to right).
TEST(ConfigPaneModel, GreyedRulesPerRoute) {
  // The first four fields go into the model as they are; bridge_devs is only a count of endpoints
  // to create. For {1, 0, 0, 1, 0}, ASIO in PCM mode with a local DSD file, the string greys rows
  // 2, 5, 6, 7, 9 and 12, leaving the LPF (8) and the resampler (10) usable.
  struct Case {
    int device, mode, play_mode, dsd_file, bridge_devs;
    const char* rows;
  } cases[] = {
      {0, 0, 0, 0, 0, "....G......."},  // PCM: only the modulator
      {2, 0, 0, 0, 0, "....G......."},
      {1, 0, 0, 0, 0, ".G..G......."},  // ASIO: no WASAPI endpoint
      {2, 1, 0, 0, 0, ".....GGGGG.G"},  // SDM: NS, dither, LPF, exciter, resampler, VX DAC
      {1, 1, 0, 0, 0, ".G...GGGGG.G"},
      {1, 0, 0, 1, 0, ".G..GGG.G..G"},  // ASIO with a local DSD file
      {1, 0, 2, 1, 0, ".G..G......G"},  // the same during DLNA: only VX DAC for the file
      {3, 0, 0, 0, 0, ".G..G......."},  // bridge without endpoints
      {3, 0, 0, 0, 2, "....G......."},
  };
  for (const Case& k : cases) {
    CfgModelInput in = base(k.device, k.mode);
    in.play_mode = k.play_mode;
    in.dsd_file_open = k.dsd_file;
    // The two endpoints from base() stay in the model, so the bridge case with a count of 0 also
    // shows that WASAPI endpoints do not enable row 2 on that route.
    for (int i = 0; i < k.bridge_devs; i++) in.bridge_devs.push_back("EP" + std::to_string(i));
    EXPECT_EQ(greyed_rows(in), k.rows) << "device " << k.device << " mode " << k.mode << " dsd " << k.dsd_file;
  }
  // A null model and rows outside 1..12 answer "not greyed", so a caller may ask about the exit
  // row or one past the end.
  EXPECT_EQ(is_config_item_greyed(nullptr, 3), 0);
  CfgModelInput in = base(1, 0);
  EXPECT_EQ(is_config_item_greyed(&in, 0), 0);
  EXPECT_EQ(is_config_item_greyed(&in, 13), 0);
}

TEST(ConfigPaneModel, OptionListsAndActiveOptions) {
  CfgModelInput in = base(2, 1);
  // SDM on WASAPI exclusive: no DSD256.
  std::vector<CfgOpt> o = options(in, R_UPSAMPLE);
  // A refused rate stays in the list, disabled and relabelled, so the positions of the options do
  // not shift between routes.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[2].label, "DSD256 (N/A)");
  EXPECT_EQ(o[2].enabled, 0);
  in.dac_output_device = 1;
  EXPECT_EQ(options(in, R_UPSAMPLE)[2].label, "DSD256");
  // The ratio is mapped to a position, not used as one: 4 is the third DSD rate, index 2.
  in.dac_upsample_ratio = 4;
  EXPECT_EQ(cfg_row_index(&in, R_UPSAMPLE), 2);

  in = base(0, 0);
  o = options(in, R_OUTMODE);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].enabled + o[1].enabled, 0);  // shared: both refused, the row itself not greyed
  EXPECT_EQ(options(in, R_NS).size(), 10u);
  EXPECT_EQ(options(in, R_NS)[9].label, "25");
  // The active index is the place of the value in the list: order 15 is the fifth of ten, index 4.
  // Order 14 is not offered and gives -1, meaning no option is marked, rather than the nearest
  // one.
  EXPECT_EQ(cfg_row_index(&in, R_NS), 4);
  in.dac_ns_order = 14;
  EXPECT_EQ(cfg_row_index(&in, R_NS), -1);
  in.dac_dither_type = 9;
  EXPECT_EQ(cfg_row_index(&in, R_DITHER), -1);
  EXPECT_EQ(options(in, R_DITHER)[5].label, "Auto");
  // ASIO drivers are listed on every route but chosen only on ASIO.
  o = options(in, R_ASIO);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].enabled, 0);
  EXPECT_EQ(cfg_row_index(&in, R_ASIO), -1);
  in.dac_output_device = 1;
  in.dac_asio_driver_idx = 1;
  EXPECT_EQ(options(in, R_ASIO)[1].enabled, 1);
  EXPECT_EQ(cfg_row_index(&in, R_ASIO), 1);
  in.asio_drivers.clear();
  EXPECT_TRUE(options(in, R_ASIO).empty());
  // Output devices in option order, mapped to device values.
  o = options(in, R_OUTDEV);
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[1].label, "WASAPI (Dominate)");
  EXPECT_EQ(kOutDevByIndex[1], 2);
  // The device is still 1 (ASIO) from above, which the option order places third, after both
  // WASAPI entries.
  EXPECT_EQ(cfg_row_index(&in, R_OUTDEV), 2);
  EXPECT_TRUE(options(in, 0).empty());
  EXPECT_TRUE(options(in, 13).empty());
}

TEST(ConfigPaneModel, EndpointsAgainstTheRouteCeiling) {
  // An endpoint whose exclusive maximum is 96 kHz, target 352.8K.
  CfgModelInput in = base(2, 0);
  // This indexes endpoints, so 1 is USB DAC. The option list puts the Windows default first, which
  // moves the same endpoint to option 2 below. rate_cap is a separate input and is set here to
  // agree with that endpoint's 96000.
  in.dac_wasapi_device = 1;
  in.rate_cap = 96000;
  std::vector<CfgOpt> o = options(in, R_UPSAMPLE);
  ASSERT_EQ(o.size(), 8u);
  const char* want[8] = {"44.1K", "88.2K", "176.4K  (>96K max)", "352.8K  (>96K max)",
                         "48K",   "96K",   "192K  (>96K max)",   "384K  (>96K max)"};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(o[i].label, want[i]);
    // The expected flag is derived from the label: an entry carrying the "max" note must be
    // disabled, the others enabled.
    EXPECT_EQ(o[i].enabled, std::string(want[i]).find("max") == std::string::npos ? 1 : 0) << i;
  }
  // The list runs through the 44.1K family before the 48K one, so 352.8K is index 3. It remains
  // the active option although it is disabled; the value text then warns with a trailing "!".
  EXPECT_EQ(cfg_row_index(&in, R_UPSAMPLE), 3);
  CfgValues v;
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_UPSAMPLE], "352.8K!");
  EXPECT_TRUE(same(v.color[CFG_ACT_UPSAMPLE], kCfgColorWarn));
  EXPECT_EQ(v.text[CFG_ACT_WASAPI_DEV], "USB DAC!");
  EXPECT_TRUE(same(v.color[CFG_ACT_WASAPI_DEV], kCfgColorWarn));
  // The endpoint list: the default first, each with the route's maximum.
  o = options(in, R_WASAPI);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].label, "Windows default  [EX max 192 kHz]");
  EXPECT_EQ(o[2].label, "USB DAC  [EX max 96 kHz]");
  EXPECT_EQ(cfg_row_index(&in, R_WASAPI), 2);
  in.dac_output_device = 0;
  // Device 0 is the shared route, so the label now depends on shared_max, and a maximum of 0 reads
  // as no shared support. Speakers is option 1 because of the default in front.
  in.endpoints[0].shared_max = 0;
  EXPECT_EQ(options(in, R_WASAPI)[1].label, "Speakers  [no SH]");
  in.endpoints.clear();
  EXPECT_EQ(options(in, R_WASAPI).size(), 1u);  // an empty list still offers the default
  // dac_wasapi_device still holds 1 with no endpoint behind it; the text falls back to the
  // default's name instead of reading past the list.
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_WASAPI_DEV], "Windows default!");
}

TEST(ConfigPaneModel, ValueTextsPerRoute) {
  // The same CfgValues is rendered into for one route after another, so text or colour left over
  // from an earlier render would show up as a mismatch.
  CfgValues v;
  CfgModelInput in = base(0, 0);
  in.pcm_ultra_lpf_enabled = 1;
  in.dac_resampler_filter = 7;
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_OUTPUT_MODE], "PCM (locked)");
  EXPECT_TRUE(same(v.color[CFG_ACT_OUTPUT_MODE], kCfgColorGrey));
  EXPECT_EQ(v.text[CFG_ACT_OUTPUT_DEV], "WASAPI (Shared)");
  EXPECT_EQ(v.text[CFG_ACT_MODULATOR], "N/A (PCM)");
  EXPECT_EQ(v.text[CFG_ACT_NS_ORDER], "15");
  EXPECT_EQ(v.text[CFG_ACT_DITHER], "Auto");
  EXPECT_EQ(v.text[CFG_ACT_ULTRA_LPF], "ON 45kHz");
  EXPECT_TRUE(same(v.color[CFG_ACT_ULTRA_LPF], kCfgColorOn));
  EXPECT_EQ(v.text[CFG_ACT_RESAMPLER], "Kaiser256");  // out of range
  EXPECT_EQ(v.text[CFG_ACT_ASIO_DRIVER], "N/A");
  EXPECT_EQ(v.text[CFG_ACT_VX_DAC], "OFF");
  EXPECT_EQ(v.text[CFG_ACT_UPSAMPLE], "352.8K");
  EXPECT_TRUE(v.text[CFG_ACT_NONE].empty());

  in = base(2, 1);
  in.dac_upsample_ratio = 2;
  in.dac_sdm_mod_type = 2;
  in.wasapi_shared_fallback = 1;
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_UPSAMPLE], "DSD128");
  EXPECT_EQ(v.text[CFG_ACT_MODULATOR], "CIFF9");
  EXPECT_EQ(v.text[CFG_ACT_NS_ORDER], "N/A (SDM)");
  EXPECT_EQ(v.text[CFG_ACT_EXCITER], "N/A (SDM)");
  EXPECT_EQ(v.text[CFG_ACT_RESAMPLER], "N/A");
  EXPECT_EQ(v.text[CFG_ACT_VX_DAC], "N/A");
  EXPECT_EQ(v.text[CFG_ACT_OUTPUT_DEV], "WASAPI [SHARED FALLBACK]");
  EXPECT_TRUE(same(v.color[CFG_ACT_OUTPUT_DEV], kCfgColorWarn));

  in = base(1, 0);
  // Only two drivers exist, so index 5 shows "?". Dither type -1 does the same below, unlike the
  // resampler, whose out-of-range filter 7 was shown under the name Kaiser256.
  in.dac_asio_driver_idx = 5;
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_ASIO_DRIVER], "?");
  EXPECT_EQ(v.text[CFG_ACT_WASAPI_DEV], "N/A (ASIO)");
  in.dac_asio_driver_idx = 0;
  in.dac_dither_type = -1;
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_ASIO_DRIVER], "Virtual ASIO");
  EXPECT_EQ(v.text[CFG_ACT_DITHER], "?");

  // Names are cut to 31 bytes, never inside a character.
  in = base(2, 0);
  in.rate_cap = 0;
  // Two ASCII bytes and nine 3-byte characters make 29 bytes. The tenth character would end at
  // byte 32, over the 31-byte limit, so it is dropped whole instead of leaving two of its bytes.
  std::string name = "AB";
  for (int i = 0; i < 10; i++) name += "\xE9\x9F\xB3";  // a 3-byte character spans bytes 29..31
  in.endpoints = {{name, 0, 0}};
  in.dac_wasapi_device = 0;
  config_render_values(&in, &v);
  const std::string& t = v.text[CFG_ACT_WASAPI_DEV];
  EXPECT_EQ(t, name.substr(0, 29));
}

TEST(ConfigPaneModel, BridgeEndpointRow) {
  CfgValues v;
  CfgModelInput in = base(3, 0);
  in.dac_target_sample_rate = 192000;
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_WASAPI_DEV], "[NOT PROBED]");
  EXPECT_TRUE(same(v.color[CFG_ACT_WASAPI_DEV], kCfgColorWarn));
  in.nb_probe_state = 1;
  in.nb_probe_info = "[PROBING...]";
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_WASAPI_DEV], "[PROBING...]");
  EXPECT_TRUE(same(v.color[CFG_ACT_WASAPI_DEV], kCfgColorWait));

  in.nb_probe_state = 3;
  in.bridge_devs = {"Default", "USB DAC", "HDMI"};
  // The bridge list has no default entry added in front, so the current device's index is also its
  // option index: 1 is USB DAC in both.
  in.bridge_dev_current = 1;
  in.bridge_snapshot_valid = 1;
  in.bridge_rate_mask = 0x3F;  // up to 192 kHz
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_WASAPI_DEV], "USB DAC");
  EXPECT_TRUE(same(v.color[CFG_ACT_WASAPI_DEV], kCfgColorOn));
  std::vector<CfgOpt> o = options(in, R_WASAPI);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[2].label, "HDMI");
  EXPECT_EQ(cfg_row_index(&in, R_WASAPI), 1);
  // Only the target changes, from 192000, which equals the cap and passes, to 352800, which
  // exceeds it. The text shows whole thousands, 352k, and fills the 31 bytes exactly.
  in.dac_target_sample_rate = 352800;
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_WASAPI_DEV], "USB DAC  TARGET 352k > cap 192k");  // cut at 31 bytes
  EXPECT_TRUE(same(v.color[CFG_ACT_WASAPI_DEV], kCfgColorWarn));

  // A selection being pushed.
  in.dac_target_sample_rate = 96000;
  // The bridge still reports device 1 as current; while the switch is busy the row names the
  // selected one, index 2, HDMI. The target was lowered to 96000 first so that the cap warning
  // does not apply.
  in.naa_device_sel = 2;
  in.nb_switch_busy = 1;
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_WASAPI_DEV], "HDMI (applying)");
  EXPECT_TRUE(same(v.color[CFG_ACT_WASAPI_DEV], kCfgColorWarn));

  // A bridge that reports no PCM rate.
  in = base(3, 0);
  in.rate_cap = -1;
  // With a valid snapshot, an empty mask means that the bridge offers no PCM rate, so each listed
  // rate is disabled with that reason.
  in.bridge_snapshot_valid = 1;
  in.bridge_rate_mask = 0;
  // A one-letter probe text keeps the whole message within the 31 bytes, so the warning after it
  // can be compared in full.
  in.nb_probe_info = "r";
  o = options(in, R_UPSAMPLE);
  for (const CfgOpt& x : o) {
    EXPECT_EQ(x.enabled, 0);
    EXPECT_NE(x.label.find("  (bridge: 0 rates)"), std::string::npos);
  }
  config_render_values(&in, &v);
  EXPECT_EQ(v.text[CFG_ACT_WASAPI_DEV], "r  BRIDGE: 0 PCM rates!");
  EXPECT_EQ(v.text[CFG_ACT_UPSAMPLE], "352.8K!");
}
