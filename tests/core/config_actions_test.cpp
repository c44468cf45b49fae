// The VX DAC settings actions on a player record: the rate ladder, every
// row's step in both directions, the drop-down's direct choice, the route
// and endpoint choice against virtual endpoints, the rate gate and the save
// when the Config pane closes, the H key per source, mode and route, and the
// web console's Config rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/process_log.h"
#include "core/app_paths.h"
#include "core/bridge_probe.h"
#include "core/config_actions.h"
#include "core/config_dropdown.h"
#include "core/output_select.h"
#include "core/vidovod_odoriz.h"
#include "core/mixer_path.h"
#include "core/vx_hotkey.h"
#include "core/web_bridge.h"
#include "core_fixtures.h"
#include "dsp/hq_dac_upsample.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "platform/audio_endpoint.h"
#include "ui/config_pane_model.h"

using namespace core_fixtures;

namespace {

// Two endpoints: the default takes up to 192 kHz exclusive, the USB DAC
// up to 96 kHz.
struct ConfigActions : ::testing::Test {
  AppContext c;
  std::string media;

  void SetUp() override {
    app_test_home();
    media = make_temp_dir("cfgact");
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
    AudioEndpoint_SetVirtualEndpoints("Speakers,default,rates=44100-192000;USB DAC,rates=44100-96000");
    ui_wasapi_devices_refresh();
    ProcessLog_Open(true, media + "/test.log");
    config_set_rate_dialog(nullptr);
    g_nb_probe_state = NB_PROBE_NOT_TESTED;
    g_nb_probe_info[0] = '\0';
  }
  void TearDown() override {
    bridge_stop();
    config_set_rate_dialog(nullptr);
    if (c.ffmpeg_player) FFmpegPlayer_Destroy(c.ffmpeg_player);
    c.ffmpeg_player = nullptr;
    ProcessLog_Close();
    AudioEndpoint_SetVirtualEndpoints("");
    remove_tree(media);
  }
  std::string log() const { return read_file(media + "/test.log"); }
  size_t count(const std::string& line) const {
    const std::string t = log();
    size_t n = 0;
    for (size_t p = t.find(line); p != std::string::npos; p = t.find(line, p + 1)) n++;
    return n;
  }
  // A loaded (not playing) engine on the record.
  void load_engine(int rate = 44100) {
    c.ffmpeg_player = FFmpegPlayer_Create();
    const std::string wav = media + "/a.wav";
    write_square_wav(wav, 0.2, 0.3, rate);
    ASSERT_TRUE(FFmpegPlayer_Load(c.ffmpeg_player, wav.c_str()));
  }
  CfgModelInput model() {
    CfgModelInput in;
    config_model_input(&c, &in);
    return in;
  }
};

int g_dialog_answer = 0;
int g_dialog_calls = 0;
int g_dialog_rung = 0;
int answer_dialog(AppContext*, int, int, int rung) {
  g_dialog_calls++;
  g_dialog_rung = rung;
  return g_dialog_answer;
}

}  // namespace

TEST(ConfigRateRules, LadderFamiliesAndRungs) {
  EXPECT_EQ(pcm_target_rate_cycle(192000, 1, 96000), 44100);  // 384000 above the ceiling, wraps
  EXPECT_EQ(pcm_target_rate_cycle(44100, -1, 192000), 192000);
  EXPECT_EQ(pcm_target_rate_cycle(176400, 1, 192000), 48000);
  EXPECT_EQ(pcm_target_rate_cycle(384000, 1, 0), 44100);
  EXPECT_EQ(pcm_target_rate_cycle(44100, -1, 0), 384000);
  EXPECT_EQ(pcm_target_rate_cycle(96000, 1, 22050), 96000);  // nothing fits: the current rate stays
  EXPECT_EQ(pcm_target_rate_cycle(12345, 1, 22050), 44100);  // off the ladder: index 0
  EXPECT_EQ(rate_gate_rung(176400, 96000), 88200);
  EXPECT_EQ(rate_gate_rung(384000, 96000), 96000);
  EXPECT_EQ(rate_gate_rung(47000, 96000), 96000);  // 48k family: 48000 - 47000 < 47000 - 44100
  EXPECT_EQ(rate_gate_rung(46000, 96000), 88200);
  EXPECT_EQ(rate_gate_rung(176400, 40000), 0);
  EXPECT_EQ(pcm_rate_family(47000), 1);
  EXPECT_EQ(pcm_rate_family(46000), 0);
  EXPECT_EQ(pcm_rate_family(96000), 1);
  EXPECT_EQ(ui_rate_khz_text(352800), "352.8 kHz");
  EXPECT_EQ(ui_rate_khz_text(0), "none");
}

TEST_F(ConfigActions, EveryRowStepsBothWays) {
  struct Step {
    int act, dir;
    int* field;
    int from, to;
  } steps[] = {
      {CFG_ACT_NS_ORDER, 1, &c.dac_ns_order, 25, 7},       {CFG_ACT_NS_ORDER, -1, &c.dac_ns_order, 7, 25},
      {CFG_ACT_NS_ORDER, 1, &c.dac_ns_order, 27, 7},       {CFG_ACT_NS_ORDER, -1, &c.dac_ns_order, 5, 23},
      {CFG_ACT_DITHER, -1, &c.dac_dither_type, 0, 5},      {CFG_ACT_DITHER, 1, &c.dac_dither_type, 5, 0},
      {CFG_ACT_RESAMPLER, -1, &c.dac_resampler_filter, 0, 2}, {CFG_ACT_RESAMPLER, 1, &c.dac_resampler_filter, 2, 0},
      {CFG_ACT_MODULATOR, 1, &c.dac_sdm_mod_type, 1, 2},   {CFG_ACT_MODULATOR, -1, &c.dac_sdm_mod_type, 2, 1},
      {CFG_ACT_EXCITER, 1, &c.vx_dac_exciter_enabled, 0, 1}, {CFG_ACT_ULTRA_LPF, -1, &c.pcm_ultra_lpf_enabled, 1, 0},
      {CFG_ACT_VX_DAC, 1, &c.user_vx_dac_enabled, 0, 1},
  };
  for (const Step& s : steps) {
    *s.field = s.from;
    config_apply(&c, s.act, s.dir);
    EXPECT_EQ(*s.field, s.to) << g_config_act_label[s.act] << " dir " << s.dir << " from " << s.from;
  }
  EXPECT_EQ(c.proc_mode.load(), 1);  // the VX DAC row, by the processing rule
  EXPECT_EQ(count("[Config] VX DAC ON (user_choice=1 proc_mode=1, applies on pane close/reload)"), 1u);
  EXPECT_EQ(c.output_mode_msg, "Ultrasonic LPF: OFF");

  // Output device: shared -> exclusive -> ASIO -> bridge -> shared, and back.
  const int next[4] = {2, 3, 1, 0}, prev[4] = {3, 2, 0, 1};  // indexed by the current device
  for (int d = 0; d < 4; d++) {
    c.dac_output_device = d;
    config_apply(&c, CFG_ACT_OUTPUT_DEV, 1);
    EXPECT_EQ(c.dac_output_device, next[d]) << "next from " << d;
    c.dac_output_device = d;
    config_apply(&c, CFG_ACT_OUTPUT_DEV, -1);
    EXPECT_EQ(c.dac_output_device, prev[d]) << "previous from " << d;
  }
  // Output mode: locked to PCM on the shared device, toggled elsewhere.
  c.dac_output_device = 0;
  c.dac_output_mode = CFG_OUTPUT_PCM;
  config_apply(&c, CFG_ACT_OUTPUT_MODE, 1);
  EXPECT_EQ(c.dac_output_mode, CFG_OUTPUT_PCM);
  c.dac_output_device = 2;
  config_apply(&c, CFG_ACT_OUTPUT_MODE, 1);
  EXPECT_EQ(c.dac_output_mode, CFG_OUTPUT_SDM);
  EXPECT_EQ(c.proc_mode.load(), 0);  // SDM on exclusive: no VX DAC
  // The ultrasonic LPF steps only in PCM output mode.
  c.pcm_ultra_lpf_enabled = 1;
  config_apply(&c, CFG_ACT_ULTRA_LPF, 1);
  EXPECT_EQ(c.pcm_ultra_lpf_enabled, 1);
  // The DSD gear: on exclusive DSD64 and DSD128 only; on ASIO up to DSD256.
  c.dac_upsample_ratio = 1;
  config_apply(&c, CFG_ACT_UPSAMPLE, 1);
  EXPECT_EQ(c.dac_sdm_dsd_rate, 128);
  config_apply(&c, CFG_ACT_UPSAMPLE, -1);
  EXPECT_EQ(c.dac_sdm_dsd_rate, 64);
  c.dac_output_device = 1;
  for (int want : {128, 256, 64}) {
    config_apply(&c, CFG_ACT_UPSAMPLE, 1);
    EXPECT_EQ(c.dac_sdm_dsd_rate, want);
  }
  config_apply(&c, CFG_ACT_UPSAMPLE, -1);
  EXPECT_EQ(c.dac_upsample_ratio, 4);
  // ASIO drivers step only on ASIO.
  c.asio_num_drivers = 3;
  c.dac_asio_driver_idx = 0;
  config_apply(&c, CFG_ACT_ASIO_DRIVER, -1);
  EXPECT_EQ(c.dac_asio_driver_idx, 2);
  c.dac_output_device = 2;
  config_apply(&c, CFG_ACT_ASIO_DRIVER, 1);
  EXPECT_EQ(c.dac_asio_driver_idx, 2);
  config_apply(&c, 13, 1);  // no such action: nothing
}

TEST_F(ConfigActions, RouteEndpointsAndCeiling) {
  c.dac_output_device = 2;
  c.dac_output_mode = CFG_OUTPUT_PCM;
  c.dac_target_sample_rate = 44100;
  EXPECT_EQ(g_wasapi_dev_n, 2);
  EXPECT_EQ(g_wasapi_default_excl_max, 192000);
  EXPECT_EQ(ui_output_rate_cap(&c), 192000);
  // Endpoints cycle default, 0, 1, default; the name is saved with the index.
  config_apply(&c, CFG_ACT_WASAPI_DEV, 1);
  EXPECT_EQ(c.dac_wasapi_device, 0);
  config_apply(&c, CFG_ACT_WASAPI_DEV, 1);
  EXPECT_EQ(c.dac_wasapi_device, 1);
  EXPECT_EQ(c.dac_wasapi_device_name, "USB DAC");
  EXPECT_EQ(ui_output_rate_cap(&c), 96000);
  EXPECT_EQ(c.output_mode_msg, "USB DAC");
  config_apply(&c, CFG_ACT_WASAPI_DEV, 1);
  EXPECT_EQ(c.dac_wasapi_device, -1);
  EXPECT_TRUE(c.dac_wasapi_device_name.empty());
  ui_wasapi_device_apply(&c, 5, "key");  // past the list: the default
  EXPECT_EQ(c.dac_wasapi_device, -1);
  EXPECT_EQ(count("[WASAPI-Dev] key: endpoint -> Windows default (index -1)"), 2u);
  // Stepping the rate skips what the endpoint cannot take.
  ui_wasapi_device_apply(&c, 1, "key");
  c.dac_target_sample_rate = 88200;
  config_apply(&c, CFG_ACT_UPSAMPLE, 1);
  EXPECT_EQ(c.dac_target_sample_rate, 48000);
  // ASIO has no ceiling; the bridge has none known before a receiver
  // answered. Choosing the bridge probes it (here a closed port).
  c.dac_output_device = 1;
  EXPECT_EQ(ui_output_rate_cap(&c), 0);
  c.naa_host = "127.0.0.1";
  setenv("SONAVEIL_NB_CTRL_PORT", "1", 1);
  config_set_output_device(&c, 3);
  EXPECT_EQ(ui_output_rate_cap(&c), 0);
  EXPECT_EQ(count("[Config] Output device -> 3 (NetworkAudioAdapter (NAA)); reset asio_dsd_known_failed (from 1)"), 1u);
  EXPECT_STREQ(g_nb_probe_info, "[PROBING...]");
  EXPECT_EQ(g_nb_probe_state, NB_PROBE_PROBING);
  for (int i = 0; i < 500 && g_nb_probe_state == NB_PROBE_PROBING; i++) {
    bridge_frame(&c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(g_nb_probe_state, NB_PROBE_UNREACHABLE);
  unsetenv("SONAVEIL_NB_CTRL_PORT");
  CfgModelInput in = model();
  EXPECT_EQ(is_config_item_greyed(&in, 2), 1);  // the bridge lists no endpoint
  // Exclusive in SDM at DSD256 falls back to DSD128, the VX DAC off.
  c.dac_output_mode = CFG_OUTPUT_SDM;
  c.dac_sdm_dsd_rate = 256;
  c.dac_upsample_ratio = 4;
  c.user_vx_dac_enabled = 1;
  config_set_output_device(&c, 2);
  EXPECT_EQ(c.dac_sdm_dsd_rate, 128);
  EXPECT_EQ(c.dac_upsample_ratio, 2);
  EXPECT_EQ(c.proc_mode.load(), 0);
  EXPECT_EQ(count("[Config] Exclusive: DSD256 -> DSD128 (705600 Hz unsupported)"), 1u);
  config_set_dsd_gear(&c, 4, "H key");
  EXPECT_EQ(c.dac_sdm_dsd_rate, 128);
  EXPECT_EQ(count("[Config] DSD256 ignored on WASAPI Exclusive (705600 Hz unsupported), stay at DSD128"), 1u);
  config_set_dsd_gear(&c, 3, "H key");
  EXPECT_EQ(c.dac_sdm_dsd_rate, 128);
  // The shared device forces PCM.
  config_set_output_device(&c, 0);
  EXPECT_EQ(c.dac_output_mode, CFG_OUTPUT_PCM);
  EXPECT_EQ(c.proc_mode.load(), 1);
  EXPECT_EQ(count("[HQCFG] OutDevice=WASAPI forces OutMode=PCM (SDM(DSD) unavailable on WASAPI)"), 1u);
  config_set_output_device(&c, 0);  // unchanged: nothing
  config_set_output_device(&c, 4);
  EXPECT_EQ(c.dac_output_device, 0);
}

TEST_F(ConfigActions, DropdownSetsTheChosenValueDirectly) {
  c.dac_output_device = 0;
  c.dac_config_visible = 1;
  // Output device straight from shared to the bridge: no route in between.
  cfg_dd_open(&c, 1);
  EXPECT_EQ(g_cfg_dd_row, 1);
  EXPECT_EQ(g_cfg_dd_n, 4);
  EXPECT_EQ(g_cfg_dd_hi, 0);
  cfg_dd_commit(&c, 1, 3);
  EXPECT_EQ(c.dac_output_device, 3);
  EXPECT_EQ(g_cfg_dd_row, 0);
  EXPECT_EQ(count("[Config] Output device -> "), 1u);
  EXPECT_EQ(count("[Config] dropdown Output Device: -> \"NetworkAudioAdapter (NAA)\" (dev=3, direct)"), 1u);
  // The resampler straight to closed-form-xtr.
  c.dac_output_device = 2;
  c.dac_resampler_filter = 0;
  cfg_dd_commit(&c, 10, 2);
  EXPECT_EQ(c.dac_resampler_filter, 2);
  EXPECT_EQ(count("[Config] Resampler Filter:"), 1u);
  EXPECT_EQ(count("[Config] dropdown Resample (DSD): -> \"closed-form-xtr\" (ok)"), 1u);
  // A rate straight to its rung; NS order by its value.
  cfg_dd_commit(&c, 11, 6);
  EXPECT_EQ(c.dac_target_sample_rate, 192000);
  cfg_dd_commit(&c, 7, 9);
  EXPECT_EQ(c.dac_ns_order, 25);
  // The active option: nothing changes.
  cfg_dd_commit(&c, 7, 9);
  EXPECT_EQ(count("[Config] dropdown NS Order:: option 9 already active"), 1u);
  // Refused options say why.
  c.dac_output_mode = CFG_OUTPUT_SDM;
  cfg_dd_commit(&c, 11, 2);
  EXPECT_EQ(count("[Config] dropdown Upsample:: option 2 not selectable (705600 Hz unsupported on this endpoint)"), 1u);
  EXPECT_EQ(c.dac_upsample_ratio, 2);
  c.asio_num_drivers = 1;
  cfg_dd_open(&c, 4);
  cfg_dd_commit(&c, 4, g_cfg_dd_hi);
  EXPECT_EQ(count("[Config] dropdown ASIO Driver:: option 0 not selectable (Output Device is not ASIO - switch Output "
                  "Device to ASIO first)"),
            1u);
  // The highlight skips disabled options and wraps.
  c.dac_output_mode = CFG_OUTPUT_PCM;
  ui_wasapi_device_apply(&c, 1, "key");  // 96 kHz: rates above it are disabled
  c.dac_target_sample_rate = 96000;
  cfg_dd_open(&c, 11);
  EXPECT_EQ(g_cfg_dd_hi, 5);
  cfg_dd_step(&c, 1);
  EXPECT_EQ(g_cfg_dd_hi, 0);  // 192K and 384K are disabled
  cfg_dd_step(&c, -1);
  EXPECT_EQ(g_cfg_dd_hi, 5);
  cfg_dd_commit(&c, 11, 7);
  EXPECT_EQ(count("[Config] dropdown Upsample:: option 7 not selectable (384000 Hz exceeds the selected endpoint's "
                  "96000 Hz ceiling)"),
            1u);
  EXPECT_EQ(c.dac_target_sample_rate, 96000);
}

TEST_F(ConfigActions, PaneCloseGateAndSave) {
  std::remove(app_config_path().c_str());
  c.dac_output_device = 2;
  c.dac_output_mode = CFG_OUTPUT_PCM;
  ui_wasapi_device_apply(&c, 1, "key");  // 96 kHz
  c.dac_target_sample_rate = 176400;
  c.current_file = "/music/a.flac";
  c.dac_config_visible = 1;
  config_set_rate_dialog(answer_dialog);
  g_dialog_answer = 0;
  EXPECT_EQ(config_pane_close(&c), 0);  // declined: the pane stays open
  EXPECT_EQ(g_dialog_rung, 88200);
  EXPECT_EQ(c.dac_config_visible, 1);
  EXPECT_EQ(count("[RATE-GATE] user declined downgrade -> Config stays open for a new choice"), 1u);
  g_dialog_answer = 1;
  g_cfg_dd_row = 3;
  EXPECT_EQ(config_pane_close(&c), 1);
  EXPECT_EQ(c.dac_target_sample_rate, 88200);
  EXPECT_EQ(c.dac_config_visible, 0);
  EXPECT_EQ(g_cfg_dd_row, 0);
  EXPECT_EQ(c.file_selected, 1);
  EXPECT_EQ(c.reload_no_autoplay, 1);
  EXPECT_EQ(count("[RATE-GATE] accepted: 176400 -> 88200 Hz, saved to Config.cfg; playback resumes"), 1u);
  EXPECT_NE(read_file(app_config_path()).find("target_sample_rate=88200"), std::string::npos);
  EXPECT_EQ(config_pane_close(&c), 1);  // already closed

  // No dialog can be shown: the pane closes unchanged; closing saves.
  config_set_rate_dialog(nullptr);
  c.dac_target_sample_rate = 192000;
  c.dac_ns_order = 9;
  c.dac_config_visible = 1;
  g_dialog_calls = 0;
  EXPECT_EQ(config_pane_close(&c), 1);
  EXPECT_EQ(count("[RATE-GATE] native dialog unavailable - closing unchanged"), 1u);
  EXPECT_NE(read_file(app_config_path()).find("ns_order=9"), std::string::npos);
  // SDM output has no rate gate.
  config_set_rate_dialog(answer_dialog);
  c.dac_output_mode = CFG_OUTPUT_SDM;
  c.dac_config_visible = 1;
  EXPECT_EQ(config_pane_close(&c), 1);
  EXPECT_EQ(g_dialog_calls, 0);
}

TEST_F(ConfigActions, PendingChangesWaitForThePaneToClose) {
  load_engine();
  c.dac_output_device = 0;
  c.dac_config_visible = 1;
  c.user_vx_dac_enabled = 0;
  c.proc_mode = 0;
  config_flush_pending_reapply(&c);  // the frame sees the pane open
  // A rate chosen with the VX DAC off switches it on, once the pane closes.
  cfg_dd_commit(&c, 11, 1);
  EXPECT_EQ(c.user_vx_dac_enabled, 1);
  EXPECT_EQ(c.cfg_pending_reapply, 1);
  EXPECT_EQ(FFmpegPlayer_TestProbe(c.ffmpeg_player).play_mode, FFP_MODE_DIRECT);
  EXPECT_EQ(count("[Config] Auto-enter VX DAC mode (target=88200)"), 1u);
  config_flush_pending_reapply(&c);
  EXPECT_EQ(c.cfg_pending_reapply, 1);  // still open
  c.dac_config_visible = 0;
  config_flush_pending_reapply(&c);
  EXPECT_EQ(c.cfg_pending_reapply, 0);
  EXPECT_EQ(FFmpegPlayer_TestProbe(c.ffmpeg_player).play_mode, FFP_MODE_HQ);
  EXPECT_EQ(FFmpegPlayer_GetOutputRate(c.ffmpeg_player), 88200);
  EXPECT_EQ(count("[Config] Applying deferred reconfiguration (panel closed)"), 1u);
  // With the pane closed the exciter reaches the engine at once.
  config_apply(&c, CFG_ACT_EXCITER, 1);
  EXPECT_EQ(FFmpegPlayer_TestProbe(c.ffmpeg_player).play_mode, FFP_MODE_HQ_EXCITER);
  EXPECT_EQ(count("[Config] Re-applied VX DAC mode 2 (exciter=1)"), 1u);
}

// The H key per source, output mode and route.
TEST_F(ConfigActions, HotKeyTable) {
  // Local PCM: the plain switch.
  c.dac_output_device = 2;
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.user_vx_dac_enabled, 1);
  EXPECT_EQ(c.proc_mode.load(), 1);
  EXPECT_EQ(count("[Mode] VX DAC at 44kHz"), 1u);
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.proc_mode.load(), 0);
  EXPECT_EQ(count("[Mode] OFF at 44kHz"), 1u);
  // Local SDM on exclusive: DSD64 <-> DSD128; on ASIO up to DSD256.
  c.dac_output_mode = CFG_OUTPUT_SDM;
  c.dac_upsample_ratio = 1;
  for (int want : {128, 64, 128}) {
    vx_dac_hotkey(&c);
    EXPECT_EQ(c.dac_sdm_dsd_rate, want);
  }
  c.dac_output_device = 1;
  c.dac_upsample_ratio = 1;
  for (int want : {128, 256, 64}) {
    vx_dac_hotkey(&c);
    EXPECT_EQ(c.dac_sdm_dsd_rate, want);
  }
  EXPECT_EQ(count("[HKEY-SDM] DSD rate switch (local/DLNA, dev=1): 4X -> DSD256"), 1u);
  EXPECT_EQ(c.user_vx_dac_enabled, 0);  // the gear steps; the switch stays
  // SDM on the bridge: the gear belongs to the Config pane.
  c.dac_output_device = 3;
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.dac_sdm_dsd_rate, 64);
  EXPECT_EQ(c.output_mode_msg, "PCM->DSD live (NAA): toggle disabled");
  // Local SDM on the shared device is the plain switch.
  c.dac_output_device = 0;
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.user_vx_dac_enabled, 1);

  // DLNA in PCM on ASIO with a loaded engine: the rate ladder from the source.
  load_engine(48000);
  c.play_mode = APP_PLAY_DLNA;
  c.dac_output_mode = CFG_OUTPUT_PCM;
  c.dac_output_device = 1;
  c.dac_target_sample_rate = 88200;  // not of the source's family: starts from the source rate
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.dac_target_sample_rate, 96000);
  EXPECT_EQ(count("[HKEY-1] DLNA PCM rate: 48000 -> 96000 Hz (family 48k)"), 1u);
  EXPECT_EQ(FFmpegPlayer_TestProbe(c.ffmpeg_player).play_mode, FFP_MODE_HQ);
  // DLNA on the shared device: the ladder of the source's family, and the
  // source rate itself is the passthrough.
  FFmpegPlayer_Destroy(c.ffmpeg_player);
  c.ffmpeg_player = nullptr;
  load_engine(88200);
  c.dac_output_device = 0;
  c.dac_target_sample_rate = 176400;
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.dac_target_sample_rate, 48000);  // 352800 lies above the 192 kHz ceiling
  EXPECT_EQ(c.user_vx_dac_enabled, 1);
  EXPECT_EQ(FFmpegPlayer_TestProbe(c.ffmpeg_player).play_mode, FFP_MODE_HQ);
  vx_dac_hotkey(&c);  // 48000 is not of the source's family: the ladder starts at the source rate
  EXPECT_EQ(c.dac_target_sample_rate, 176400);
  c.dac_target_sample_rate = 44100;
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.dac_target_sample_rate, 88200);
  EXPECT_EQ(c.user_vx_dac_enabled, 0);
  EXPECT_EQ(c.proc_mode.load(), 0);
  EXPECT_EQ(FFmpegPlayer_TestProbe(c.ffmpeg_player).play_mode, FFP_MODE_DIRECT);
  EXPECT_EQ(count("[HKEY-1] DLNA PCM rate (shared): 44100 -> 88200 Hz (family 44.1k, passthrough)"), 1u);
  ui_wasapi_device_apply(&c, 1, "key");  // 96 kHz exclusive maximum
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.dac_target_sample_rate, 48000);
  EXPECT_EQ(c.user_vx_dac_enabled, 1);
  // DLNA on exclusive: the plain switch.
  c.dac_output_device = 2;
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.user_vx_dac_enabled, 0);
  // AirPlay without a connected sender.
  c.play_mode = APP_PLAY_AIRPLAY;
  const int before = c.user_vx_dac_enabled;
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.user_vx_dac_enabled, before);
  EXPECT_EQ(count("[HKEY-1] AirPlay not connected, skip PCM rate cycle"), 1u);
}

// A DLNA item on the shared device with no file in the engine: the H key
// and the web remote's switch both reach the mixer path's own VX DAC.
TEST_F(ConfigActions, DlnaWithoutAnEngineSwitchesTheMixerPath) {
  c.hq_dac = HqDac_Create(2);
  ASSERT_NE(c.hq_dac, nullptr);
  c.play_mode = APP_PLAY_DLNA;
  c.dac_output_mode = CFG_OUTPUT_PCM;
  c.dac_output_device = 0;
  c.sample_bits = 16;
  g_pm_vx_ready.store(0);
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.user_vx_dac_enabled, 1);
  EXPECT_EQ(c.proc_mode.load(), 1);
  EXPECT_EQ(g_pm_vx_ready.load(), 1);
  EXPECT_EQ(c.output_mode_msg, "VX DAC: NS 24bit (DLNA/WASAPI)");
  vx_dac_hotkey(&c);
  EXPECT_EQ(c.proc_mode.load(), 0);
  EXPECT_EQ(g_pm_vx_ready.load(), 0);
  EXPECT_EQ(c.output_mode_msg, "VX DAC OFF (DLNA/WASAPI)");
  WebConsoleCmd cmd;
  cmd.op = WEB_CMD_SET_VX_DAC;
  cmd.a1 = 1;
  web_exec_cmd(&c, &cmd);
  EXPECT_EQ(c.proc_mode.load(), 1);
  EXPECT_EQ(g_pm_vx_ready.load(), 1);
  EXPECT_EQ(count("[PM-VX] postmix same-rate NS ON"), 2u);
  g_pm_vx_ready.store(0);
  HqDac_Destroy(c.hq_dac);
  c.hq_dac = nullptr;
}

TEST_F(ConfigActions, WebConsoleRowsAreThePanes) {
  c.dac_output_device = 2;
  c.dac_output_mode = CFG_OUTPUT_PCM;
  c.dac_ns_order = 15;
  WebConsoleStatus st;
  web_build_status(&c, &st);
  EXPECT_STREQ(st.config_label[0], "Exit");
  EXPECT_STREQ(st.config_label[1], "Output Device:");
  EXPECT_STREQ(st.config_value[1], "WASAPI (Dominate)");
  EXPECT_STREQ(st.config_label[7], "NS Order:");
  EXPECT_STREQ(st.config_value[7], "15");
  // Every row the pane has, with the pane's labels.
  EXPECT_STREQ(st.config_label[10], "Resampler:");
  EXPECT_STREQ(st.config_label[12], "VX DAC:");
  CfgModelInput in;
  config_model_input(&c, &in);
  for (int row = 1; row < kWebConfigRows; row++) {
    EXPECT_STREQ(st.config_label[row], cfg_row_label(&in, row)) << row;
    EXPECT_EQ(st.config_greyed[row] != 0, is_config_item_greyed(&in, row) != 0) << row;
  }
  EXPECT_EQ(st.config_greyed[5], 1);  // the modulator in PCM
  EXPECT_EQ(st.config_greyed[7], 0);
  WebConsoleCmd cmd;
  cmd.op = WEB_CMD_CONFIG_STEP;
  cmd.a1 = 7;
  cmd.a2 = -1;
  web_exec_cmd(&c, &cmd);
  EXPECT_EQ(c.dac_ns_order, 13);
  EXPECT_EQ(c.dac_config_sel, 7);
  cmd.a1 = 5;
  cmd.a2 = 1;
  web_exec_cmd(&c, &cmd);
  EXPECT_EQ(c.dac_sdm_mod_type, 1);
  EXPECT_EQ(count("[Web] config_step(5) refused - Modulator: is greyed out"), 1u);
  web_build_status(&c, &st);
  EXPECT_EQ(st.config_row, 5);
  EXPECT_STREQ(st.config_value[7], "13");
}
