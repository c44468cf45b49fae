// Route and endpoint changes made through the settings actions while a
// track plays, in the player started headless in this process: the music
// moves to the new route at once in PCM, stays on DoP when the output mode
// changes on the exclusive route, and stops where a DSD route cannot follow.
#include <gtest/gtest.h>

#include <string>

#include "core/app_paths.h"
#include "core/config_actions.h"
#include "core/output_select.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "output/wasapi_exclusive.h"
#include "platform/audio_endpoint.h"
#include "ui/config_pane_model.h"

using namespace core_fixtures;

namespace {

struct RouteSwitchApp : ::testing::Test {
  AppContext* c = nullptr;
  std::string media;
  void SetUp() override {
    app_test_home();
    media = make_temp_dir("route_media");
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  }
  void TearDown() override {
    app_stop_headless(c);
    AudioEndpoint_SetVirtualEndpoints("");
    remove_tree(media);
  }
  uint64_t released(const char* name) {
    AudioEndpointVirtualStats st{};
    AudioEndpoint_GetVirtualStats(name, &st);
    return st.released_frames;
  }
};

using FFmpegPlayerRouteThreadApp = RouteSwitchApp;

}  // namespace

TEST_F(FFmpegPlayerRouteThreadApp, MusicFollowsTheRouteOrStops) {
  write_file(app_config_path(), "output_device=0\noutput_mode=0\nupsample_ratio=1\nsdm_dsd_rate=64\n");
  AudioEndpoint_SetVirtualEndpoints(("Speakers,default,formats=s24:s32:f32,file=" + media + "/dac.raw").c_str());
  c = app_start_headless(media + "/mixer.raw");
  ASSERT_TRUE(c && c->ffmpeg_player);
  FFmpegPlayer* p = c->ffmpeg_player;
  const std::string wav = media + "/long.wav";
  write_square_wav(wav, 0.3, 8.0);
  set_volume(c, 100);
  app_send_drop(c, {wav});
  ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected && FFmpegPlayer_IsPlaying(p); }, 10000)) << app_test_log();
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).output_device, FFP_ROUTE_SHARED);

  // Shared -> exclusive while playing: the track goes on at the endpoint.
  config_apply(c, CFG_ACT_OUTPUT_DEV, 1);
  EXPECT_EQ(c->dac_output_device, FFP_ROUTE_EXCLUSIVE);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).output_device, FFP_ROUTE_EXCLUSIVE);
  ASSERT_NE(FFmpegPlayer_TestProbe(p).wasapi_out, nullptr);
  const uint64_t at_switch = released("Speakers");
  ASSERT_TRUE(app_run_until(c, [&] { return released("Speakers") > at_switch + 4410; }, 10000));
  EXPECT_TRUE(FFmpegPlayer_IsPlaying(p));

  // PCM -> SDM on the exclusive route: the same endpoint now carries DoP.
  config_apply(c, CFG_ACT_OUTPUT_MODE, 1);
  EXPECT_EQ(c->dac_output_mode, CFG_OUTPUT_SDM);
  EXPECT_EQ(c->proc_mode.load(), 0);
  ASSERT_NE(FFmpegPlayer_TestProbe(p).wasapi_out, nullptr);
  EXPECT_EQ(WasapiExclusive_GetDSDMode(FFmpegPlayer_TestProbe(p).wasapi_out), WASAPI_DSD_DOP);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).play_mode, FFP_MODE_DSD);
  EXPECT_TRUE(FFmpegPlayer_IsPlaying(p));
  // The gear through its row: DSD128 at 352.8 kHz on the same endpoint.
  config_apply(c, CFG_ACT_UPSAMPLE, 1);
  EXPECT_EQ(c->dac_sdm_dsd_rate, 128);
  int gear = 0, bitclock = 0;
  FFmpegPlayer_GetP2DInfo(p, &gear, &bitclock);
  EXPECT_EQ(gear, 128);
  EXPECT_EQ(WasapiExclusive_GetSampleRate(FFmpegPlayer_TestProbe(p).wasapi_out), 352800);

  // Exclusive -> ASIO in DSD output: the route cannot carry on, the track stops.
  config_apply(c, CFG_ACT_OUTPUT_DEV, 1);
  EXPECT_EQ(c->dac_output_device, FFP_ROUTE_ASIO);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).output_device, FFP_ROUTE_ASIO);
  EXPECT_FALSE(FFmpegPlayer_IsPlaying(p));

  // Back to shared: PCM is forced, and the saved settings follow the pane's close.
  config_set_output_device(c, FFP_ROUTE_SHARED);
  EXPECT_EQ(c->dac_output_mode, CFG_OUTPUT_PCM);
  c->dac_config_visible = 1;
  EXPECT_EQ(config_pane_close(c), 1);
  const std::string cfg = read_file(app_config_path());
  EXPECT_NE(cfg.find("output_device=0\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("sdm_dsd_rate=128\n"), std::string::npos);
  const std::string text = app_test_log();
  EXPECT_NE(text.find("[Config] Output device -> 2 (WASAPI Exclusive); reset asio_dsd_known_failed (from 0)"),
            std::string::npos);
  EXPECT_NE(text.find("[Config] pane closed - playback stays stopped (reload armed, auto-play suppressed)"),
            std::string::npos);
}
