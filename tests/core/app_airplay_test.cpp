// AirPlay in the running player, headless: the scripted receiver library
// plays a sender; what the mixer played is read back from SDL's disk driver,
// and the title, sender and cover are read from the view's input and the
// web status.
#include <gtest/gtest.h>

#include <string>

#include "../renderers/airplay_fixtures.h"
#include "core/now_playing.h"
#include "core/player_window.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core/web_bridge.h"
#include "core_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "ui/now_playing.h"
#include "web/web_console.h"

using namespace core_fixtures;

namespace {

std::string write_png(const std::string& dir) {
  SDL_Surface* s = SDL_CreateSurface(8, 8, SDL_PIXELFORMAT_ABGR8888);
  std::string path = dir + "/cover.png";
  EXPECT_TRUE(s && IMG_SavePNG(s, path.c_str()));
  SDL_DestroySurface(s);
  return path;
}

std::string title_of(AppContext* c) {
  WebConsoleStatus st;
  web_build_status(c, &st);
  return st.current_title;
}

}  // namespace

TEST(AppAirPlay, SenderPlaysThroughTheMixerWithTitleAndCover) {
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  std::string dir = make_temp_dir("airplay");
  std::string disk = dir + "/out.raw";
  AppContext* c = app_start_headless(disk);
  ASSERT_NE(c, nullptr);
  set_volume(c, 100);
  ASSERT_NE(c->airplay, nullptr) << app_test_log();
  EXPECT_TRUE(AirPlay_IsRunning(c->airplay));
  const int mixer = c->mixer_rate.load() > 0 ? c->mixer_rate.load() : 44100;

  // A mono 48 kHz sender: the mixer plays it at its own rate as stereo.
  const std::string png = write_png(dir);
  ASSERT_TRUE(lib.run(("connect iPhone dev1\nformat 48000 1 16\nmeta Song|Artist|Album\ncoverfile " + png +
                       "\nsleep 700\ntone 1000 0.5 1500\nsleep 300\nteardown\ndisconnect\n")
                          .c_str()));
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_AIRPLAY; }, 5000)) << app_test_log();
  // The VX DAC switch from the web remote: the mixer's own engine
  // noise-shapes AirPlay on the shared route.
  WebConsoleCmd vx;
  vx.op = WEB_CMD_SET_VX_DAC;
  vx.a1 = 1;
  web_exec_cmd(c, &vx);
  EXPECT_EQ(c->airplay_upsample_enabled.load(), 1);
  EXPECT_EQ(g_pm_vx_ready.load(), 1);
  ASSERT_TRUE(app_run_until(
      c, [&] { return c->last_airplay_track == "Song" && g_airplay_cover && !ui_is_logo(g_airplay_cover); }, 5000))
      << app_test_log();
  EXPECT_EQ(c->airplay_device, "iPhone");
  EXPECT_EQ(title_of(c), "Song");
  EXPECT_TRUE(app_run_until(c, [&] { return c->airplay_format_label == "AAC-LC | 48KHz | 16bit"; }, 3000))
      << c->airplay_format_label;
  TrackLabelInput in;
  now_playing_label_input(c, &in);
  EXPECT_TRUE(in.airplay_manager);
  EXPECT_EQ(in.airplay_stream_rate, 48000);
  EXPECT_EQ(c->airplay_cover_bytes.size(), (size_t)read_file(png).size());
  // The tone, then the end of the stream.
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, 8000)) << app_test_log();
  EXPECT_EQ(c->airplay_connected, 0);
  EXPECT_TRUE(c->airplay_device.empty());
  EXPECT_TRUE(c->airplay_cover_bytes.empty());
  EXPECT_NE(title_of(c), "Song");
  EXPECT_EQ(g_pm_vx_ready.load(), 0);
  EXPECT_EQ(c->airplay_upsample_enabled.load(), 0);
  const std::string log = app_test_log();
  EXPECT_NE(log.find("[PM-VX] postmix same-rate NS ON: mixer="), std::string::npos) << log;
  EXPECT_NE(log.find("[PMIX-HQ-1] first postmix HqDac_Process"), std::string::npos) << log;
  app_stop_headless(c);

  std::vector<float> s = read_floats(disk);
  const size_t start = aptest::first_above(s, 2, 0.05f);
  ASSERT_LT(start + (size_t)mixer, s.size() / 2) << "no tone reached the mixer";
  // Half a second well inside the tone (after the fade-in).
  const size_t from = start + (size_t)mixer / 5, to = from + (size_t)mixer / 2;
  for (int ch = 0; ch < 2; ch++) {
    EXPECT_NEAR(aptest::tone_frequency(s, 2, mixer, from, to, ch), 1000.0, 2.0) << "channel " << ch;
    EXPECT_NEAR(aptest::rms(s, 2, from, to, ch), 0.3536, 0.01) << "channel " << ch;
    EXPECT_LT(aptest::max_step(s, 2, from, to, ch), 2 * M_PI * 1000 / mixer * 0.5 * 1.05) << "a click";
  }
  remove_tree(dir);
}

TEST(AppAirPlay, WithoutALibraryThePlayerSaysWhyAndRuns) {
  std::string dir = make_temp_dir("airplay");
  AirPlay_SetLibraryFolder(dir.c_str());
  AppContext* c = app_start_headless(dir + "/out.raw");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->airplay, nullptr);
  EXPECT_NE(c->airplay_unavailable.find("airplay2dll.so"), std::string::npos) << c->airplay_unavailable;
  EXPECT_NE(app_test_log().find("AirPlay not available"), std::string::npos);
  app_frame(c);
  app_stop_headless(c);
  AirPlay_SetLibraryFolder(nullptr);

  setenv("VIDOVOD_ODORIZ_NO_AIRPLAY", "1", 1);
  c = app_start_headless(dir + "/out.raw");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->airplay, nullptr);
  EXPECT_NE(app_test_log().find("AirPlay skipped (VIDOVOD_ODORIZ_NO_AIRPLAY is set"), std::string::npos);
  app_stop_headless(c);
  unsetenv("VIDOVOD_ODORIZ_NO_AIRPLAY");
  remove_tree(dir);
}
