// The player's controls against whatever plays, in this process and
// headless: real key events through the event handler and web remote
// requests over HTTP reach each DSD-file session (native DSD on a virtual
// ASIO driver, DoP on a virtual exclusive endpoint, DSD converted on the
// mixer path) and an AirPlay sender played by the scripted library; the
// position and the mixer's capture show what was heard.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "../renderers/airplay_fixtures.h"
#include "core/app_paths.h"
#include "core/mixer_path.h"
#include "core/output_select.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core/web_bridge.h"
#include "core_fixtures.h"
#include "dsd/dsd_test_util.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "output/dsd_dop_player.h"
#include "output/dsd_session_fixtures.h"
#include "output/native_dsd_player.h"
#include "platform/asio_catalogue.h"
#include "platform/audio_endpoint.h"
#include "renderers/renderer_fixtures.h"
#include "ui/config_pane_model.h"
#include "ui/ui_strings.h"
#include "web/web_console.h"

using namespace core_fixtures;

namespace {

enum Kind { NATIVE_ASIO, DOP_EXCLUSIVE, MIXER_SHARED };

struct Source {
  Kind kind;
  const char* name;
};

const Source kDsdSources[] = {
    {NATIVE_ASIO, "native DSD on ASIO"},
    {DOP_EXCLUSIVE, "DoP on the exclusive route"},
    {MIXER_SHARED, "DSD as PCM on the mixer path"},
};

// The web remote announces nothing on the network.
const std::string kQuiet = "web_mdns=0\n";

struct ControlsApp : ::testing::Test {
  AppContext* c = nullptr;
  std::string media, system, cap;
  Kind kind = MIXER_SHARED;

  void SetUp() override {
    app_test_home();
    media = make_temp_dir("ctl_media");
    system = make_temp_dir("ctl_system");
    cap = media + "/dac.raw";
    setenv("SONAVEIL_ASIO_SYSTEM_DIR", system.c_str(), 1);
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  }
  void TearDown() override {
    stop();
    SDL_SetMessageBoxAnswerHook(nullptr, nullptr);
    unsetenv("SONAVEIL_ASIO_SYSTEM_DIR");
    remove_tree(media);
    remove_tree(system);
  }
  void stop() {
    app_stop_headless(c);
    AudioEndpoint_SetVirtualEndpoints("");
    std::remove((app_test_home() + "/" + kAsioCatalogueFileName).c_str());
    std::remove(cap.c_str());
  }
  bool start_plain(const std::string& config) {
    write_file(app_config_path(), config + kQuiet);
    write_file(app_test_home() + "/" + kAsioCatalogueFileName, asio_fx::sections({}));
    c = app_start_headless(media + "/mixer.raw");
    return c != nullptr;
  }
  bool start(Kind k) {
    kind = k;
    std::vector<asio_fx::Driver> drivers;
    std::string config;
    if (k == NATIVE_ASIO) {
      drivers.push_back(asio_fx::virtual_driver("Native DAC", "dsd=64\ndsdtype=lsb\nspeed=manual\n"
                                                              "dsdbuffer=1024:65536:8192:8\nfile=" + cap + "\n"));
      config = "output_device=1\noutput_mode=1\nsdm_dsd_rate=64\nasio_driver_idx=0\n";
    } else if (k == DOP_EXCLUSIVE) {
      if (AudioEndpoint_SetVirtualEndpoints(("DoP DAC,formats=s24,speed=manual,file=" + cap).c_str()) != 1) return false;
      config = "output_device=2\noutput_mode=1\nsdm_dsd_rate=64\nwasapi_device=DoP DAC\n";
    } else {
      config = "output_device=0\noutput_mode=0\n";
    }
    write_file(app_config_path(), config + kQuiet);
    write_file(app_test_home() + "/" + kAsioCatalogueFileName, asio_fx::sections(drivers));
    c = app_start_headless(media + "/mixer.raw");
    return c != nullptr;
  }
  std::string log() const { return app_test_log(); }
  // The key code SDL gives with the scancode (US layout).
  void key(SDL_Scancode sc) {
    SDL_Keycode k = 0;
    if (sc == SDL_SCANCODE_SPACE) k = SDLK_SPACE;
    else if (sc >= SDL_SCANCODE_A && sc <= (SDL_Scancode)29) k = (SDL_Keycode)('a' + (sc - SDL_SCANCODE_A));
    else k = (SDL_Keycode)sc | SDLK_SCANCODE_MASK;
    app_key_down(c, sc, k);
  }

  // A POST to the web remote; the command runs on a later frame.
  void web(const std::string& json) {
    const std::string req = "POST /api/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
    const std::string answer = rtest::http_exchange((unsigned)Web_GetPort(), req);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << json << " -> " << answer;
  }

  // The session of `kind` holds the file and plays it.
  bool ready() const {
    switch (kind) {
      case NATIVE_ASIO: return g_ziv_active.load() == 1 && Ziv_IsStarted();
      case DOP_EXCLUSIVE: return g_dop_active.load() == 1;
      default: return c->dsd_file != nullptr;
    }
  }
  bool playing() const {
    switch (kind) {
      case NATIVE_ASIO: return g_ziv_active.load() == 1 && !Ziv_IsPaused();
      case DOP_EXCLUSIVE: return g_dop_active.load() == 1 && !DopPlayer_IsPaused();
      default: return g_current_dsd_music_playing.load() == 1 && g_current_dsd_file.load() != nullptr;
    }
  }
  int64_t position() const {
    switch (kind) {
      case NATIVE_ASIO: return Ziv_GetPositionMs();
      case DOP_EXCLUSIVE: return DopPlayer_GetPositionMs();
      default: {
        int64_t pos = 0, rem = 0;
        float r = 0;
        get_transport_progress(c, &pos, &rem, &r);
        return pos;
      }
    }
  }
  // The virtual device takes what it is given (the mixer's runs by itself).
  void step() {
    if (kind == NATIVE_ASIO) asio_fx::virtual_step(2);
    else if (kind == DOP_EXCLUSIVE && g_dop_active.load()) AudioEndpoint_VirtualTick("DoP DAC", 1);
  }
  bool frames_until(const std::function<bool()>& done, int timeout_ms) {
    return app_run_until(c, [&] {
      step();
      return done();
    }, timeout_ms);
  }
  // The position once it holds still (a block begun before a pause may
  // still be counted); -1 when it keeps moving.
  int64_t settled_position() {
    int64_t at = position();
    for (int k = 0; k < 40; k++) {
      frames_until([] { return false; }, 60);
      const int64_t now = position();
      if (now == at) return at;
      at = now;
    }
    return -1;
  }
  // A WAV file loaded first, then the DSF: the file engine keeps the WAV.
  void load_wav_then_dsf() {
    const std::string wav = media + "/before.wav";
    write_square_wav(wav, 0.25, 3.0);
    app_send_drop(c, {wav});
    ASSERT_TRUE(frames_until([&] { return !c->file_selected; }, 10000)) << log();
    const std::string dsf = media + "/long.dsf";
    ASSERT_TRUE(dsdfix::write_file(dsf, dsdfix::make_dsf(dsdsess::random_bits(2, 8 * 1200000, 7))));
    app_send_drop(c, {dsf});
    ASSERT_TRUE(frames_until([&] { return !c->file_selected && ready(); }, 10000)) << log();
  }
};

}  // namespace

// Space and the web remote's play/pause start and pause the DSD session (the
// WAV the file engine loaded before never starts beside it); the web stop
// and the seek keys move it.
TEST_F(ControlsApp, SpaceAndWebPlayPauseReachEveryDsdSession) {
  for (const Source& s : kDsdSources) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(start(s.kind)) << log();
    load_wav_then_dsf();
    FFmpegPlayer* p = c->ffmpeg_player;
    // The mixer path starts at once; the players wait for PLAY.
    if (s.kind == MIXER_SHARED) {
      EXPECT_TRUE(playing());
      key(SDL_SCANCODE_SPACE);
      EXPECT_FALSE(playing());
    } else {
      EXPECT_FALSE(playing());
    }
    EXPECT_EQ(c->music_playing.load(), 0);
    key(SDL_SCANCODE_SPACE);
    EXPECT_TRUE(playing()) << log();
    EXPECT_EQ(c->music_playing.load(), 1);
    EXPECT_FALSE(p && FFmpegPlayer_IsPlaying(p)) << "the file of before plays beside the DSD file";
    const int64_t from = position();
    ASSERT_TRUE(frames_until([&] { return position() > from + 100; }, 10000)) << log();

    key(SDL_SCANCODE_SPACE);
    EXPECT_FALSE(playing());
    EXPECT_EQ(c->music_playing.load(), 0);
    const int64_t held = settled_position();
    ASSERT_GE(held, 0) << "the position moves on while paused";
    frames_until([] { return false; }, 300);
    EXPECT_EQ(position(), held);

    web("{\"op\":\"play_pause\"}");
    ASSERT_TRUE(frames_until([&] { return playing(); }, 5000)) << log();
    EXPECT_EQ(c->music_playing.load(), 1);
    ASSERT_TRUE(frames_until([&] { return position() > held + 100; }, 10000)) << log();
    web("{\"op\":\"play_pause\"}");
    ASSERT_TRUE(frames_until([&] { return !playing(); }, 5000)) << log();
    EXPECT_EQ(c->music_playing.load(), 0);
    EXPECT_FALSE(p && FFmpegPlayer_IsPlaying(p));
    // Stop: a playing file pauses at its start, a paused one plays from its
    // start (the native player takes a seek at its next fill, so the start
    // shows once it plays).
    key(SDL_SCANCODE_SPACE);
    ASSERT_TRUE(frames_until([&] { return position() > 1200; }, 15000)) << log();
    web("{\"op\":\"stop\"}");
    ASSERT_TRUE(frames_until([&] { return !playing(); }, 5000));
    EXPECT_EQ(c->music_playing.load(), 0);
    web("{\"op\":\"stop\"}");
    ASSERT_TRUE(frames_until([&] { return playing(); }, 5000));
    EXPECT_EQ(c->music_playing.load(), 1);
    EXPECT_TRUE(frames_until([&] { return position() < 600; }, 5000)) << "not back at the start: " << position();
    EXPECT_FALSE(p && FFmpegPlayer_IsPlaying(p));
    // Left seeks 5 s back (to the start here), and the file plays on.
    ASSERT_TRUE(frames_until([&] { return position() > 1200; }, 15000)) << log();
    key(SDL_SCANCODE_LEFT);
    EXPECT_TRUE(frames_until([&] { return position() < 600; }, 5000)) << "Left did not seek: " << position();
    EXPECT_TRUE(playing());
    key(SDL_SCANCODE_SPACE);
    EXPECT_NE(log().find(s.kind == NATIVE_ASIO ? "[ZIV] Space: Resume" : s.kind == DOP_EXCLUSIVE ? "[DoP] Space: Resume"
                                                                                                  : "[DSD] Play"),
              std::string::npos);
    stop();
  }
}

// The Config pane (C) silences what a DSD session plays; closing it loads
// the file again with the new settings and leaves it stopped until Space.
// A PCM file chosen afterwards starts as usual.
TEST_F(ControlsApp, ConfigPaneStopsEveryDsdSessionAndItsCloseLeavesItStopped) {
  for (const Source& s : kDsdSources) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(start(s.kind)) << log();
    load_wav_then_dsf();
    if (!playing()) key(SDL_SCANCODE_SPACE);
    ASSERT_TRUE(playing()) << log();
    const int64_t from = position();
    ASSERT_TRUE(frames_until([&] { return position() > from + 100; }, 10000)) << log();

    key(SDL_SCANCODE_C);
    EXPECT_EQ(c->dac_config_visible, 1);
    EXPECT_FALSE(playing());
    EXPECT_EQ(c->music_playing.load(), 0);
    if (s.kind == DOP_EXCLUSIVE) {
      EXPECT_EQ(g_dop_active.load(), 0);
      EXPECT_EQ(MIX_GetMasterGain(c->mixer), 1.0f) << "the mixer comes back with the DoP session closed";
    } else {
      const int64_t held = settled_position();
      ASSERT_GE(held, 0) << "the DSD file plays on behind the pane";
      frames_until([] { return false; }, 300);
      EXPECT_EQ(position(), held);
    }

    key(SDL_SCANCODE_C);
    EXPECT_EQ(c->dac_config_visible, 0);
    ASSERT_TRUE(frames_until([&] { return !c->file_selected && ready(); }, 10000)) << log();
    frames_until([] { return false; }, 200);
    EXPECT_FALSE(playing()) << "the pane's close starts the DSD file";
    EXPECT_EQ(c->music_playing.load(), 0);
    key(SDL_SCANCODE_SPACE);
    EXPECT_TRUE(playing()) << log();

    const std::string wav = media + "/after.wav";
    write_square_wav(wav, 0.25, 3.0);
    app_send_drop(c, {wav});
    ASSERT_TRUE(frames_until([&] { return !c->file_selected; }, 10000)) << log();
    EXPECT_EQ(c->music_playing.load(), 1) << "the pane's close still holds back the next file";
    stop();
  }
}

// While a DSD file is open the VX DAC has nothing to process: H leaves the
// switch alone and the pane's VX DAC row is greyed.
TEST_F(ControlsApp, HAndTheVxDacRowLeaveAnOpenDsdFileAlone) {
  for (const Source& s : kDsdSources) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(start(s.kind)) << log();
    load_wav_then_dsf();
    const int vx = c->user_vx_dac_enabled;
    const int proc = c->proc_mode.load();
    key(SDL_SCANCODE_H);
    EXPECT_EQ(c->user_vx_dac_enabled, vx);
    EXPECT_EQ(c->proc_mode.load(), proc);
    EXPECT_NE(log().find("H key ignored"), std::string::npos);
    CfgModelInput in;
    config_model_input(c, &in);
    EXPECT_EQ(in.dsd_file_open, 1);
    int row = 0;
    for (int r = 1; r <= 12; r++)
      if (g_config_row_act[r] == CFG_ACT_VX_DAC) row = r;
    ASSERT_GT(row, 0);
    EXPECT_EQ(is_config_item_greyed(&in, row), 1);
    stop();
  }
}

namespace {

// Peak of channel 0 of the capture over [from, from + n) frames: the tone's
// level, whether or not a busy machine left a gap in the window.
double capture_peak(const std::vector<float>& s, size_t from, size_t n) {
  double peak = -1.0;
  for (size_t f = from; f < from + n && 2 * f < s.size(); f++) peak = std::max(peak, (double)std::fabs(s[2 * f]));
  return peak;
}

}  // namespace

// During AirPlay the volume keys and the web remote's volume set the level
// heard, Space mutes and restores it, and a notice (O) shows in the window
// instead of a system box.
TEST_F(ControlsApp, AirPlayVolumeAndSpaceReachWhatIsHeard) {
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  static int boxes = 0;
  boxes = 0;
  SDL_SetMessageBoxAnswerHook([](const SDL_MessageBoxData*, void*) { return ++boxes, 0; }, nullptr);
  ASSERT_TRUE(start_plain("output_device=0\noutput_mode=0\n")) << log();
  set_volume(c, 100);
  ASSERT_TRUE(lib.run("connect iPhone dev3\nformat 44100 2 16\ntone 1000 0.5 20000\n"));
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_AIRPLAY; }, 5000)) << log();
  const std::string mix = media + "/mixer.raw";
  const int rate = c->mixer_rate.load() > 0 ? c->mixer_rate.load() : 44100;
  const size_t settle = (size_t)rate * 3 / 10, window = (size_t)rate / 5;
  // The level heard from a little after now on (the device's queue first).
  auto heard = [&]() -> double {
    const size_t mark = read_floats(mix).size() / 2;
    if (!app_run_until(c, [&] { return read_floats(mix).size() / 2 >= mark + settle + window; }, 10000)) return -1.0;
    return capture_peak(read_floats(mix), mark + settle, window);
  };
  ASSERT_TRUE(app_run_until(c, [&] { return aptest::first_above(read_floats(mix), 2, 0.05f) < read_floats(mix).size() / 2; },
                            10000))
      << "the tone never reached the mixer";

  struct Step {
    const char* what;
    std::function<void()> act;
    int volume, muted;
    double gain;  // of the sender's level, by the volume law
  };
  const Step steps[] = {
      {"web volume 50", [&] { web("{\"op\":\"volume\",\"v\":50}"); }, 50, 0, 0.25},
      {"Up", [&] { key(SDL_SCANCODE_UP); }, 51, 0, 0.51 * 0.51},
      {"Space mutes", [&] { key(SDL_SCANCODE_SPACE); }, 51, 1, 0.0},
      {"Down while muted", [&] { key(SDL_SCANCODE_DOWN); }, 51, 1, 0.0},
      {"web play_pause restores", [&] { web("{\"op\":\"play_pause\"}"); }, 50, 0, 0.25},
      {"web volume_step", [&] { web("{\"op\":\"volume_step\",\"v\":30}"); }, 80, 0, 0.64},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.act();
    ASSERT_TRUE(app_run_until(c, [&] {
      return g_airplay_output_volume_percent.load() == st.volume && g_airplay_muted.load() == st.muted;
    }, 5000)) << "volume " << g_airplay_output_volume_percent.load() << " muted " << g_airplay_muted.load();
    WebConsoleStatus status;
    web_build_status(c, &status);
    EXPECT_EQ(status.playing, st.muted ? 0 : 1) << "the remote's play button";
    EXPECT_EQ(status.volume, st.volume);
    if (aptest::kMeasureAudio) {
      EXPECT_NEAR(heard(), 0.5 * st.gain, 0.01 + 0.03 * st.gain);
    }
  }
  EXPECT_NE(log().find("AirPlay output muted (volume=51%)"), std::string::npos);
  EXPECT_NE(log().find("AirPlay output restored (50%)"), std::string::npos);

  // The sender owns the stream: no seek, no Config pane.
  key(SDL_SCANCODE_RIGHT);
  EXPECT_EQ(c->output_mode_msg, "AirPlay: iOS Don't Support DACP");
  key(SDL_SCANCODE_C);
  EXPECT_EQ(c->dac_config_visible, 0);
  EXPECT_EQ(g_airplay_output_volume_percent.load(), 80) << "the pane's stop reached the sender";
  if (aptest::kMeasureAudio) {
    EXPECT_NEAR(heard(), 0.5 * 0.64, 0.01 + 0.03 * 0.64) << "the sender went quiet";
  }
  // O while the phone plays: the notice in the window, the loop goes on.
  key(SDL_SCANCODE_O);
  EXPECT_EQ(c->output_mode_msg, "Please disconnect online music on your phone first");
  EXPECT_EQ(boxes, 0);
  // In the window's language, whole (the Japanese text is 78 bytes).
  const int lang = g_lang;
  g_lang = UI_LANG_JA;
  key(SDL_SCANCODE_O);
  EXPECT_EQ(c->output_mode_msg, ui_text(UI_LANG_JA, UI_DLG_DISCONNECT));
  g_lang = lang;
  const Uint64 t0 = SDL_GetTicks();
  app_frame(c);
  EXPECT_LT(SDL_GetTicks() - t0, 2000u);
  ASSERT_TRUE(lib.run("disconnect\n"));
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, 5000)) << log();
  lib.wait(5000);
}

// A setting the DSD session was opened with, changed from the web remote,
// reaches it: the session is opened again with it, where it was, playing.
TEST_F(ControlsApp, SettingsFromTheWebRemoteReachAnOpenDsdSession) {
  struct Case {
    Source source;
    int row, dir;  // the Config row stepped, and which way
    const char* heard;  // what serves the file afterwards
  };
  const Case cases[] = {
      {kDsdSources[0], 1, -1, "the route left ASIO: the native player gives the driver up"},
      {kDsdSources[1], 3, 1, "PCM output mode: the DoP session gives the endpoint to the converted PCM"},
      {kDsdSources[2], 8, 1, "the ultrasonic low-pass switched on the mixer path"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.heard);
    ASSERT_TRUE(start(k.source.kind)) << log();
    load_wav_then_dsf();
    if (!playing()) key(SDL_SCANCODE_SPACE);
    ASSERT_TRUE(frames_until([&] { return position() > 500; }, 15000)) << log();
    const int device = c->dac_output_device, mode = c->dac_output_mode, lpf = c->pcm_ultra_lpf_enabled;
    const int64_t at = position();
    web("{\"op\":\"config_step\",\"v\":" + std::to_string(k.row) + ",\"d\":" + std::to_string(k.dir) + "}");
    ASSERT_TRUE(frames_until([&] { return log().find("[DSD] session reopened for new settings") != std::string::npos; },
                             10000))
        << log();
    ASSERT_TRUE(frames_until([&] { return !c->file_selected; }, 10000));
    int64_t pos = 0, rem = 0;
    float r = 0;
    if (k.row == 1) {
      EXPECT_NE(c->dac_output_device, device);
      EXPECT_EQ(g_ziv_active.load(), 0);
    } else if (k.row == 3) {
      EXPECT_NE(c->dac_output_mode, mode);
      EXPECT_EQ(g_dop_active.load(), 0);
    } else {
      EXPECT_NE(c->pcm_ultra_lpf_enabled, lpf);
      EXPECT_EQ(c->pm_lpf_enabled.load(), c->pcm_ultra_lpf_enabled) << "the mixer path runs with the new setting";
    }
    ASSERT_NE(c->dsd_file, nullptr);
    EXPECT_EQ(c->music_playing.load(), 1);
    ASSERT_TRUE(app_run_until(c, [&] { return get_transport_progress(c, &pos, &rem, &r) == 1 && pos > at; }, 10000))
        << "the reopened session does not go on from " << at << " ms: " << pos << "\n" << log();
    EXPECT_LT(pos, at + 2000) << "started over or jumped";
    EXPECT_FALSE(c->ffmpeg_player && FFmpegPlayer_IsPlaying(c->ffmpeg_player));
    stop();
  }
}

// A local PCM file on each route takes the same controls: Space pauses and
// resumes where it was, the volume keys and the web remote's volume reach
// the file engine, the web remote's stop goes back to the start, the Config
// pane stops it and its close leaves it stopped.
TEST_F(ControlsApp, LocalPcmOnEachRouteTakesEveryControl) {
  struct Route {
    const char* name;
    std::string config, endpoints;
    bool asio;
  } const routes[] = {
      {"shared", "output_device=0\noutput_mode=0\n", "", false},
      {"exclusive", "output_device=2\noutput_mode=0\nwasapi_device=PCM DAC\n", "PCM DAC,formats=f32,speed=manual,file=", false},
      {"ASIO", "output_device=1\noutput_mode=0\nasio_driver_idx=0\n", "", true},
  };
  for (const Route& rt : routes) {
    SCOPED_TRACE(rt.name);
    if (!rt.endpoints.empty()) {
      ASSERT_EQ(AudioEndpoint_SetVirtualEndpoints((rt.endpoints + cap).c_str()), 1);
    }
    write_file(app_config_path(), rt.config + kQuiet);
    write_file(app_test_home() + "/" + kAsioCatalogueFileName,
               asio_fx::sections(rt.asio ? std::vector<asio_fx::Driver>{asio_fx::virtual_driver(
                                               "PCM DAC", "speed=manual\ntype=float32\nfile=" + cap + "\n")}
                                         : std::vector<asio_fx::Driver>{}));
    c = app_start_headless(media + "/mixer.raw");
    ASSERT_NE(c, nullptr) << log();
    auto tick = [&] {
      if (rt.asio) asio_fx::virtual_step(2);
      else if (!rt.endpoints.empty()) AudioEndpoint_VirtualTick("PCM DAC", 1);
    };
    auto pos = [&] {
      int64_t p = 0, rem = 0;
      float r = 0;
      get_transport_progress(c, &p, &rem, &r);
      return p;
    };
    auto until = [&](const std::function<bool()>& done, int ms) {
      return app_run_until(c, [&] {
        tick();
        return done();
      }, ms);
    };
    FFmpegPlayer* p = c->ffmpeg_player;
    auto sounding = [&] { return FFmpegPlayer_IsPlaying(p) && !FFmpegPlayer_IsPaused(p); };
    const std::string wav = media + "/pcm.wav";
    write_square_wav(wav, 0.25, 6.0);
    app_send_drop(c, {wav});
    ASSERT_TRUE(until([&] { return !c->file_selected && sounding() && pos() > 300; }, 15000)) << log();

    key(SDL_SCANCODE_SPACE);
    EXPECT_FALSE(sounding());
    EXPECT_EQ(c->music_playing.load(), 0);
    int64_t held = pos();
    for (int k = 0; k < 20; k++) {
      until([] { return false; }, 50);
      if (pos() == held) break;
      held = pos();
    }
    until([] { return false; }, 300);
    EXPECT_EQ(pos(), held) << "the position moves on while paused";
    key(SDL_SCANCODE_SPACE);
    EXPECT_TRUE(sounding());
    ASSERT_TRUE(until([&] { return pos() > held + 200; }, 10000)) << log();

    web("{\"op\":\"volume\",\"v\":40}");
    ASSERT_TRUE(until([&] { return FFmpegPlayer_TestProbe(p).volume == 40; }, 5000));
    key(SDL_SCANCODE_DOWN);
    EXPECT_EQ(FFmpegPlayer_TestProbe(p).volume, 39);
    key(SDL_SCANCODE_UP);
    key(SDL_SCANCODE_UP);
    EXPECT_EQ(FFmpegPlayer_TestProbe(p).volume, 41);

    // Stop pauses at the start; a second stop plays from there.
    web("{\"op\":\"stop\"}");
    ASSERT_TRUE(until([&] { return !sounding() && pos() < 100; }, 5000)) << pos();
    web("{\"op\":\"stop\"}");
    ASSERT_TRUE(until([&] { return sounding() && pos() > 200; }, 10000)) << log();
    key(SDL_SCANCODE_C);
    EXPECT_EQ(c->dac_config_visible, 1);
    EXPECT_FALSE(sounding());
    key(SDL_SCANCODE_C);
    ASSERT_TRUE(until([&] { return !c->file_selected; }, 10000));
    until([] { return false; }, 200);
    EXPECT_FALSE(sounding()) << "the pane's close started the file";
    EXPECT_EQ(c->music_playing.load(), 0);
    key(SDL_SCANCODE_SPACE);
    EXPECT_TRUE(until([&] { return sounding(); }, 5000));
    stop();
  }
}
