// The player's start-up choosing the ASIO route and driver from Config.cfg:
// the drivers of the catalogue beside Config.cfg listed at start-up, and a
// dropped file played bit-perfect (PCM) or as DoP to the virtual driver,
// whose manual clock the test runs (one callback whenever the output holds a
// whole buffer). The callbacks run in this process, headless (SDL's dummy
// video and disk audio).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "engine/asio_route_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "engine/ffp_fixtures.h"
#include "output/asio_output.h"
#include "platform/asio_catalogue.h"
#include "platform/audio_endpoint.h"

using namespace core_fixtures;

namespace {

struct AsioApp : ::testing::Test {
  AppContext* c = nullptr;
  std::string media, cap, system;

  void SetUp() override {
    app_test_home();  // before anything asks for the settings folder
    media = make_temp_dir("asio_media");
    system = make_temp_dir("asio_system");  // an empty system catalogue folder
    cap = media + "/dac.raw";
    setenv("SONAVEIL_ASIO_SYSTEM_DIR", system.c_str(), 1);
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  }
  void TearDown() override {
    app_stop_headless(c);
    unsetenv("SONAVEIL_ASIO_SYSTEM_DIR");
    std::remove(catalogue().c_str());
    remove_tree(media);
    remove_tree(system);
  }
  static std::string catalogue() { return app_test_home() + "/" + kAsioCatalogueFileName; }
  // Config.cfg and the driver catalogue beside it.
  bool start(const std::string& config, const std::vector<asio_fx::Driver>& drivers) {
    write_file(app_config_path(), config);
    write_file(catalogue(), asio_fx::sections(drivers));
    c = app_start_headless(media + "/mixer.raw");
    return c && c->ffmpeg_player;
  }
  AsioOutput* out() const { return FFmpegPlayer_TestProbe(c->ffmpeg_player).asio_out; }
  // Frames of the player; after each, the driver plays what the output
  // holds in whole buffers, and the tail once the file is taken.
  bool run_driver_until(const std::function<bool()>& done, int timeout_ms) {
    return app_run_until(
        c,
        [&] {
          FFmpegPlayer* p = c->ffmpeg_player;
          for (int i = 0; i < 64; i++) {
            AsioOutput* a = out();
            if (!a) break;
            const FFmpegPlayerProbe pr = FFmpegPlayer_TestProbe(p);
            const bool tail = pr.eof_reached && pr.asio_feed_state == 3 && AsioOutput_RingAvailable(a) > 0;
            if (AsioOutput_RingAvailable(a) < AsioOutput_GetBufferSize(a) && !tail) break;
            asio_fx::virtual_step(1);
            if (tail) break;
          }
          return done();
        },
        timeout_ms);
  }
  void drop(const std::string& path) { app_send_drop(c, {path}); }
  std::string log() const { return app_test_log(); }
};

using FFmpegPlayerAsioThreadApp = AsioApp;

asio_fx::Driver dac(const std::string& name, const std::string& settings) {
  return asio_fx::virtual_driver(name, "speed=manual\n" + settings);
}

}  // namespace

TEST_F(FFmpegPlayerAsioThreadApp, ConfigChoosesTheDriverAndPlaysBitPerfect) {
  ASSERT_TRUE(start("output_device=1\noutput_mode=0\nasio_driver_idx=1\n",
                    {dac("Other DAC", "type=int32\n"), dac("Capture DAC", "type=int32\nfile=" + cap + "\n")}))
      << log();
  FFmpegPlayer* p = c->ffmpeg_player;
  EXPECT_EQ(c->asio_num_drivers, 2);
  EXPECT_STREQ(c->asio_drivers[1].name, "Capture DAC");
  EXPECT_EQ(c->dac_output_device, FFP_ROUTE_ASIO);  // it stands: drivers are installed
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).output_device, FFP_ROUTE_ASIO);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).asio_driver_index, 1);

  const std::string wav = media + "/a.wav";
  const int frames = 44100 / 4;
  std::vector<int> codes;
  // Left a 1 kHz tone, right a frame counter (n + 1), 16-bit stereo.
  write_wav(wav, 44100, frames, [&](int f, int ch) {
    const int code = ch == 0 ? (int)std::lround(32000.0 * std::sin(2 * M_PI * 1000.0 * f / 44100)) : f + 1;
    codes.push_back(code);
    return code / 32767.0;
  });
  set_volume(c, 100);
  drop(wav);
  ASSERT_TRUE(run_driver_until([&] { return !c->file_selected && FFmpegPlayer_IsPlaying(p); }, 10000)) << log();
  ASSERT_NE(out(), nullptr);
  EXPECT_EQ(AsioOutput_GetSampleRate(out()), 44100);
  const int bs = AsioOutput_GetBufferSize(out());
  ASSERT_TRUE(run_driver_until([&] { return FFmpegPlayer_IsEof(p); }, 20000)) << log();
  EXPECT_NEAR((double)FFmpegPlayer_GetPositionMs(p), frames * 1000.0 / 44100, 1.0);
  FFmpegPlayer_Stop(p);
  const std::string text = log();
  EXPECT_NE(text.find("[Config] Found 2 ASIO driver(s)"), std::string::npos) << text;
  EXPECT_NE(text.find("[Config]   ASIO[1]: Capture DAC"), std::string::npos);

  // The driver received the file's samples exactly, in order, and nothing
  // after them but the last buffer's padding.
  std::vector<int32_t> s = asio_route_fx::capture_ints(cap, 2, bs, 4);
  ASSERT_GE(s.size(), codes.size());
  size_t diff = 0, tail = 0;
  for (size_t i = 0; i < codes.size(); i++) diff += s[i] != codes[i] * 65536;
  for (size_t i = codes.size(); i < s.size(); i++) tail += s[i] != 0;
  EXPECT_EQ(diff, 0u);
  EXPECT_EQ(tail, 0u);
}

TEST_F(FFmpegPlayerAsioThreadApp, DopFromConfig) {
  ASSERT_TRUE(start("output_device=1\noutput_mode=1\nsdm_dsd_rate=128\nsdm_mod_type=2\n",
                    {dac("DoP DAC", "type=int24\nfile=" + cap + "\n")}))
      << log();
  FFmpegPlayer* p = c->ffmpeg_player;
  EXPECT_EQ(c->dac_output_mode, 1);  // SDM on ASIO stands
  const std::string wav = media + "/a.wav";
  const int frames = 44100 / 8;
  write_wav(wav, 44100, frames, [](int f, int) { return 0.5 * std::sin(2 * M_PI * 1000.0 * f / 44100); });
  drop(wav);
  ASSERT_TRUE(run_driver_until([&] { return !c->file_selected && FFmpegPlayer_IsPlaying(p); }, 10000)) << log();
  ASSERT_NE(out(), nullptr);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).play_mode, FFP_MODE_DSD);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).asio_dop, 1);
  EXPECT_EQ(AsioOutput_GetSampleRate(out()), 352800);
  EXPECT_EQ(FFmpegPlayer_GetP2DModType(p), 2);
  const int bs = AsioOutput_GetBufferSize(out());
  ASSERT_TRUE(run_driver_until([&] { return FFmpegPlayer_IsEof(p); }, 60000)) << log();
  FFmpegPlayer_Stop(p);
  std::vector<int32_t> s = asio_route_fx::capture_ints(cap, 2, bs, 3);
  ffp_fixtures::DopCapture d(asio_route_fx::dop_words(s, 3));
  // Every word of the capture carries the alternating DoP marker (the
  // padding after the music is idle words), and the stream up to its idle
  // tail is the file's length at DSD128.
  EXPECT_EQ(d.first_bad_marker(), d.frames());
  while (d.frames() > 32 && d.idle(d.frames() - 1)) d.words.resize(d.words.size() - 2);
  EXPECT_EQ((double)d.frames(), frames * 128.0 / 16.0);
}
