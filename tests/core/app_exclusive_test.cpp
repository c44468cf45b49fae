// The player's start-up choosing the exclusive route from Config.cfg: the
// saved endpoint name resolved among the present endpoints, the processing
// settings handed to the file engine, and a dropped file played bit-perfect
// (PCM) or as DoP to a virtual endpoint that records what it is given. The
// callbacks run in this process, headless (SDL's dummy video and disk audio).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "core/app_paths.h"
#include "core/load_pipeline.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "output/wasapi_exclusive.h"
#include "platform/audio_endpoint.h"
#include "support/pace.h"

using namespace core_fixtures;

namespace {

struct ExclusiveApp : ::testing::Test {
  AppContext* c = nullptr;
  std::string media, cap;

  void SetUp() override {
    app_test_home();
    media = make_temp_dir("excl_media");
    cap = media + "/dac.raw";
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  }
  void TearDown() override {
    app_stop_headless(c);
    AudioEndpoint_SetVirtualEndpoints("");
    remove_tree(media);
  }
  bool start(const std::string& config, const std::string& endpoints) {
    write_file(app_config_path(), config);
    AudioEndpoint_SetVirtualEndpoints(endpoints.c_str());
    c = app_start_headless(media + "/mixer.raw");
    return c && c->ffmpeg_player;
  }
  void frame() { core_fixtures::app_frame(c); }
  bool run_until(const std::function<bool()>& done, int timeout_ms) {
    return core_fixtures::app_run_until(c, done, timeout_ms);
  }
  void drop(const std::string& path) { core_fixtures::app_send_drop(c, {path}); }
  std::string log() const { return app_test_log(); }
};

using FFmpegPlayerExclThreadApp = ExclusiveApp;

// Left a square wave, right a frame counter (n + 1), 16-bit stereo.
std::vector<int> write_counter_wav(const std::string& path, int frames) {
  std::vector<int> codes;
  write_wav(path, 44100, frames, [&](int f, int ch) {
    int code = ch == 0 ? ((f / 50) % 2 ? 12000 : -12000) : f + 1;
    codes.push_back(code);
    return code / 32767.0;
  });
  return codes;
}

}  // namespace

TEST_F(FFmpegPlayerExclThreadApp, SavedEndpointByNamePlaysBitPerfect) {
  ASSERT_TRUE(start("output_device=2\noutput_mode=0\nns_order=11\ndither_type=3\nupsample_ratio=4\n"
                    "wasapi_device=Capture DAC\n",
                    "Other DAC,default;Capture DAC,formats=f32,speed=" + testpace::speed(8) + ",file=" + cap));
  FFmpegPlayer* p = c->ffmpeg_player;
  EXPECT_EQ(c->dac_output_device, 2);
  EXPECT_EQ(c->dac_wasapi_device, 1);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).wasapi_dev_index, 1);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).output_device, FFP_ROUTE_EXCLUSIVE);
  // The saved processing values reach the engine before the first track.
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).ns_order, 11);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).dither_type, 3);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).upsample_ratio, 4);
  EXPECT_EQ(c->proc_mode.load(), 0);  // the VX DAC starts off: direct, bit-perfect

  const std::string wav = media + "/a.wav";
  const int frames = 44100 / 2;
  std::vector<int> codes = write_counter_wav(wav, frames);
  set_volume(c, 100);
  drop(wav);
  // The frame that loads it, then no more frames: fast-forward the file may
  // end within one frame, and the next would start it again from the playlist.
  ASSERT_TRUE(run_until([&] { return !c->file_selected; }, 10000)) << log();
  ASSERT_TRUE(core_fixtures::app_wait_until([&] { return FFmpegPlayer_IsPlaying(p) || FFmpegPlayer_IsEof(p); }, 10000)) << log();
  ASSERT_NE(FFmpegPlayer_TestProbe(p).wasapi_out, nullptr);
  EXPECT_EQ(WasapiExclusive_GetMode(FFmpegPlayer_TestProbe(p).wasapi_out), 1);
  ASSERT_TRUE(core_fixtures::app_wait_until([&] { return FFmpegPlayer_IsEof(p); }, 10000));
  FFmpegPlayer_Stop(p);
  const std::string text = log();
  EXPECT_NE(text.find("[WASAPI-Dev] startup endpoint = Capture DAC (index 1)"), std::string::npos) << text;
  EXPECT_NE(text.find("[FFmpeg] WASAPI EXCLUSIVE live: 44100Hz 2ch 32-bit"), std::string::npos);
  AudioEndpointVirtualStats other{};
  AudioEndpoint_GetVirtualStats("Other DAC", &other);
  EXPECT_EQ(other.released_frames, 0u);  // nothing went to the default endpoint

  // The endpoint received the file's samples exactly, in order.
  std::vector<float> s = read_floats(cap), got;
  size_t silent_runs = 0;
  bool silence = false;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == 0.0f && s[i + 1] == 0.0f) {
      silence = !got.empty();
      continue;
    }
    silent_runs += silence;
    silence = false;
    got.push_back(s[i]), got.push_back(s[i + 1]);
  }
  ASSERT_EQ(got.size(), codes.size());
  EXPECT_EQ(silent_runs, 0u);  // no dropout inside the music
  size_t diff = 0;
  for (size_t i = 0; i < got.size(); i++) diff += got[i] != (float)(codes[i] / 32768.0);
  EXPECT_EQ(diff, 0u);
}

TEST_F(FFmpegPlayerExclThreadApp, DopFromConfigAndAMissingEndpointName) {
  ASSERT_TRUE(start("output_device=2\noutput_mode=1\nsdm_dsd_rate=128\nsdm_mod_type=2\nwasapi_device=Gone DAC\n",
                    "DoP DAC,default,formats=s24,minperiod=10,period=10,speed=4,file=" + cap));
  FFmpegPlayer* p = c->ffmpeg_player;
  // The DAC is away: the default endpoint plays for this session, and the
  // choice is kept for when it comes back.
  EXPECT_EQ(c->dac_wasapi_device, -1);
  EXPECT_EQ(c->dac_wasapi_device_name, "Gone DAC");
  ASSERT_EQ(save_config(c), 1);
  EXPECT_NE(read_file(app_config_path()).find("wasapi_device=Gone DAC"), std::string::npos);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).dsd_rate, 128);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).sdm_mod_type, 2);
  const std::string wav = media + "/a.wav";
  // Long enough to be still playing when the frame that started it (and drew
  // the window) has ended, on a loaded machine too.
  write_square_wav(wav, 0.3, 0.6);
  drop(wav);
  ASSERT_TRUE(run_until([&] { return !c->file_selected && FFmpegPlayer_IsPlaying(p); }, 10000)) << log();
  ASSERT_NE(FFmpegPlayer_TestProbe(p).wasapi_out, nullptr);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).play_mode, FFP_MODE_DSD);
  EXPECT_EQ(WasapiExclusive_GetDSDMode(FFmpegPlayer_TestProbe(p).wasapi_out), WASAPI_DSD_DOP);
  EXPECT_EQ(WasapiExclusive_GetSampleRate(FFmpegPlayer_TestProbe(p).wasapi_out), 352800);
  EXPECT_EQ(FFmpegPlayer_GetP2DModType(p), 2);
  ASSERT_TRUE(core_fixtures::app_wait_until([&] { return FFmpegPlayer_IsEof(p); }, 20000));
  FFmpegPlayer_Stop(p);
  const std::string text = log();
  EXPECT_NE(text.find("[WASAPI-Dev] saved endpoint \"Gone DAC\" not present -> Windows default (kept for when it "
                      "returns)"),
            std::string::npos);
  EXPECT_NE(text.find("[WASAPI-Dev] startup endpoint = Windows default (index -1)"), std::string::npos);
  // Every captured word carries the alternating DoP marker.
  std::string raw = read_file(cap);
  ASSERT_GT(raw.size(), 6u * 1000);
  size_t bad = 0;
  for (size_t f = 0; f + 6 <= raw.size(); f += 6) {
    const uint8_t m = (uint8_t)raw[f + 2];
    bad += (m != 0x05 && m != 0xFA) || (uint8_t)raw[f + 5] != m || (f > 0 && (uint8_t)raw[f - 4] == m);
  }
  EXPECT_EQ(bad, 0u);
}

// Hot-plug: every device event reads the endpoint list again and follows
// the saved endpoint by its name; the event's device id is logged.
TEST_F(FFmpegPlayerExclThreadApp, HotplugFollowsTheSavedEndpointByName) {
  ASSERT_TRUE(start("output_device=2\nwasapi_device=USB DAC\n", "Board DAC,default,formats=f32"));
  FFmpegPlayer* p = c->ffmpeg_player;
  EXPECT_EQ(c->dac_wasapi_device, -1);  // away at start: the default plays meanwhile
  auto device_event = [&](SDL_EventType type, Uint32 which) {
    SDL_Event e{};
    e.type = type;
    e.adevice.type = type;
    e.adevice.which = which;
    return SDL_AppEvent(c, &e);
  };
  // The DAC is plugged in, in front of the board's output.
  AudioEndpoint_SetVirtualEndpoints("Spare,formats=f32;USB DAC,formats=f32;Board DAC,default,formats=f32");
  EXPECT_EQ(device_event(SDL_EVENT_AUDIO_DEVICE_ADDED, 7), SDL_APP_CONTINUE);
  EXPECT_EQ(c->dac_wasapi_device, 1);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).wasapi_dev_index, 1);
  // Another device comes and shifts it: followed by name.
  AudioEndpoint_SetVirtualEndpoints("Spare,formats=f32;Other,formats=f32;USB DAC,formats=f32;Board DAC,default");
  device_event(SDL_EVENT_AUDIO_DEVICE_ADDED, 8);
  EXPECT_EQ(c->dac_wasapi_device, 2);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).wasapi_dev_index, 2);
  // Unplugged, and its index is past the list: the default endpoint, the
  // name kept.
  AudioEndpoint_SetVirtualEndpoints("Board DAC,default,formats=f32");
  device_event(SDL_EVENT_AUDIO_DEVICE_REMOVED, 0);
  EXPECT_EQ(c->dac_wasapi_device, -1);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).wasapi_dev_index, -1);
  EXPECT_EQ(c->dac_wasapi_device_name, "USB DAC");
  const std::string text = log();
  EXPECT_NE(text.find("[AUDIO-HOTPLUG] SDL device ADDED (which=7)"), std::string::npos);
  EXPECT_NE(text.find("[AUDIO-HOTPLUG] SDL device ADDED (which=8)"), std::string::npos);
  EXPECT_NE(text.find("[AUDIO-HOTPLUG] endpoint index shifted -1 -> 1 (same name, re-enumeration)"),
            std::string::npos);
  EXPECT_NE(text.find("[AUDIO-HOTPLUG] endpoint index shifted 1 -> 2 (same name, re-enumeration)"),
            std::string::npos);
  EXPECT_NE(text.find("[AUDIO-HOTPLUG] configured endpoint gone and index out of range -> Windows default"),
            std::string::npos);
  EXPECT_NE(text.find("[WASAPI-Dev]   [1] USB DAC"), std::string::npos);
}

TEST(FFmpegPlayerModeApply, SkipRuleAndEngineMode) {
  char tmpl[] = "/tmp/sonaveil_apply_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  write_square_wav(dir + "/a.wav", 0.2, 0.2);
  struct Row {
    int play_mode, device, output_mode, proc_mode, exciter;
    bool applied;
    int engine_mode;
  } rows[] = {
      {1, 0, 0, 1, 0, false, 0},  // AirPlay: never
      {0, 0, 0, 1, 0, true, 1},   {0, 0, 0, 1, 1, true, 2},  // exciter on: mode 2
      {0, 1, 1, 1, 0, true, 1},   // ASIO: always
      {0, 2, 1, 1, 0, false, 0},  // exclusive with DSD output: the DoP chain stays
      {0, 2, 0, 1, 0, true, 1},   {0, 3, 1, 1, 0, false, 0},
      {2, 0, 1, 1, 0, false, 0},  {2, 0, 0, 1, 0, true, 1},  // DLNA
      {5, 0, 0, 1, 0, false, 0},
  };
  EXPECT_EQ(vx_dac_apply_to_player(nullptr), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "play_mode " << r.play_mode << " device " << r.device << " out "
                                    << r.output_mode);
    AppContext c;
    c.ffmpeg_player = FFmpegPlayer_Create();
    ASSERT_TRUE(FFmpegPlayer_Load(c.ffmpeg_player, (dir + "/a.wav").c_str()));
    c.play_mode = r.play_mode;
    c.dac_output_device = r.device;
    c.dac_output_mode = r.output_mode;
    c.proc_mode = r.proc_mode;
    c.vx_dac_exciter_enabled = r.exciter;
    c.dac_ns_order = 13;
    c.dac_target_sample_rate = 88200;
    EXPECT_EQ(vx_dac_apply_to_player(&c), r.applied ? 1 : 0);
    EXPECT_EQ(FFmpegPlayer_TestProbe(c.ffmpeg_player).play_mode, r.engine_mode);
    EXPECT_EQ(FFmpegPlayer_TestProbe(c.ffmpeg_player).ns_order, r.applied ? 13 : 7);
    // ASIO keeps the source rate (the engine upsamples itself there).
    if (r.applied && r.engine_mode > 0 && r.device != 1) {
      EXPECT_EQ(FFmpegPlayer_GetOutputRate(c.ffmpeg_player), 88200);
    }
    FFmpegPlayer_Destroy(c.ffmpeg_player);
  }
  remove_tree(dir);
}
