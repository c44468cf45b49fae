// AirPlay in the running player, headless (also under ThreadSanitizer): the
// scripted receiver library plays a sender; what the mixer played is read
// back from SDL's disk driver, and the title, sender and cover are read from
// the view's input and the
// web status.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "../renderers/airplay_fixtures.h"
#include "../support/hostile_pictures.h"
#include "core/airplay_playback.h"
#include "core/app_paths.h"
#include "core/config_actions.h"
#include "core/now_playing.h"
#include "core/player_window.h"
#include "core/output_select.h"
#include "core/transport.h"
#include "core/vx_hotkey.h"
#include "core/vidovod_odoriz.h"
#include "core/web_bridge.h"
#include "core_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "output/wasapi_exclusive.h"
#include "platform/sdl_picture.h"
#include "platform/audio_endpoint.h"
#include "ui/config_pane_model.h"
#include "ui/now_playing.h"
#include "web/web_console.h"

using namespace core_fixtures;
using aptest::kMeasureAudio;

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

// The sender and the mixer's disk device run on the tests' paced clock: a
// sanitized mixer at 352.8 kHz on a busy machine keeps the device's pace
// (at real time the sender's packets outran it and the tone was lost). The
// disk driver waits a block's time after each block it mixed, so a loaded
// machine still slows it: the sender ends its session once the mixer has
// played a second of the tone, not at a fixed time.
TEST(AppAirPlayThread, SenderPlaysThroughTheMixerWithTitleAndCover) {
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  std::string dir = make_temp_dir("airplay");
  std::string disk = dir + "/out.raw";
  AppContext* c = app_start_headless(disk, testpace::speed_factor());
  ASSERT_NE(c, nullptr);
  set_volume(c, 100);
  ASSERT_NE(c->airplay, nullptr) << app_test_log();
  EXPECT_TRUE(AirPlay_IsRunning(c->airplay));
  const int mixer = c->mixer_rate.load() > 0 ? c->mixer_rate.load() : 44100;
  EXPECT_EQ(mixer, kDiskMixerRate) << "the disk device's pace assumes this rate";

  // A mono 48 kHz sender: the mixer plays it at its own rate as stereo.
  const std::string png = write_png(dir);
  ASSERT_TRUE(lib.paced("connect iPhone dev1\nformat 48000 1 16\nmeta Song|Artist|Album\ncoverfile " + png +
                        "\nsleep 700\ntone 1000 0.5 1500\n"));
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
  // The tone, then the end of the stream. The capture is looked at every
  // 100 ms (a frame each time would read it hundreds of times).
  auto next_look = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_run_until(
      c,
      [&] {
        if (!lib.wait(0)) return false;
        if (!kMeasureAudio) return true;
        if (std::chrono::steady_clock::now() < next_look) return false;
        next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        const std::vector<float> s = read_floats(disk);
        return aptest::first_above(s, 2, 0.05f) + (size_t)mixer < s.size() / 2;
      },
      testpace::wall_ms(12000)))
      << "the mixer played " << read_floats(disk).size() / 2 << " frames\n" << app_test_log();
  ASSERT_TRUE(lib.paced("sender iPhone dev1\nsleep 300\nteardown\ndisconnect\n"));
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, testpace::wall_ms(3000)))
      << app_test_log();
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
  if (!kMeasureAudio) {
    remove_tree(dir);
    return;
  }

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

namespace {
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
}  // namespace

// A sender's bombs, lying and cut pictures: each is decoded aside, logged and
// dropped; the logo stays the cover until a good picture arrives.
TEST(AppAirPlayThread, HostileCoversLeaveTheLogoAndAGoodOneStillShows) {
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  std::string dir = make_temp_dir("airplay");
  AppContext* c = app_start_headless(dir + "/out.raw");
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->airplay, nullptr) << app_test_log();
  std::string script = "connect iPhone dev1\nformat 44100 2 16\nmeta Song|Artist|Album\n";
  for (const hostile::Picture& p : hostile::pictures()) {
    const std::string path = dir + "/" + p.name;
    hostile::write(path, p.bytes);
    script += "coverfile " + path + "\nsleep 1000\n";
  }
  const std::string good = dir + "/good.png";
  hostile::write(good, hostile::good_png());
  script += "coverfile " + good + "\nsleep 3000\nteardown\ndisconnect\n";
  hostile::reset_peak_rss();
  const long before = hostile::peak_rss_kb();
  ASSERT_TRUE(lib.run(script.c_str()));
  bool shown_early = false;
  ASSERT_TRUE(app_run_until(
      c,
      [&] {
        const bool shown = g_airplay_cover && !ui_is_logo(g_airplay_cover);
        if (shown && c->airplay_cover_bytes.size() != hostile::good_png().size()) shown_early = true;
        return shown;
      },
      30000))
      << app_test_log();
  EXPECT_FALSE(shown_early);
  const std::string log = app_test_log();
  EXPECT_EQ(count_of(log, "AirPlay: cover refused ("), 6u) << log;
  EXPECT_EQ(count_of(log, "AirPlay: cover not decoded ("), 2u) << log;
  EXPECT_NE(log.find("AirPlay: cover refused (" + std::to_string(hostile::pictures()[0].bytes.size()) +
                     " bytes): PNG of 30000x30000 px: over the limits"),
            std::string::npos)
      << log;
  if (before > 0) {
    EXPECT_LT(hostile::peak_rss_kb() - before, 512 * 1024);
  }
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, 10000)) << app_test_log();
  app_stop_headless(c);
  remove_tree(dir);
}

// Two PNGs of 64 x 64 grey pixels, shaded differently, whose first 256 bytes
// and sizes agree (stored, not compressed, data after a long text chunk).
hostile::Bytes stored_png(unsigned char shade) {
  hostile::Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  hostile::Bytes ihdr;
  hostile::put_be(ihdr, 64, 4);
  hostile::put_be(ihdr, 64, 4);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  hostile::png_chunk(b, "IHDR", ihdr);
  hostile::Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  text.insert(text.end(), 400, 'x');
  hostile::png_chunk(b, "tEXt", text);
  hostile::Bytes rows;
  for (int y = 0; y < 64; y++) {
    rows.push_back(0);
    rows.insert(rows.end(), 64, shade);
  }
  uLongf len = compressBound((uLong)rows.size());
  hostile::Bytes z(len);
  compress2(z.data(), &len, rows.data(), (uLong)rows.size(), 0);
  z.resize(len);
  hostile::png_chunk(b, "IDAT", z);
  hostile::png_chunk(b, "IEND", {});
  return b;
}

// The receiver's covers are read once each: a cover sent again is not
// decoded again, and one that shares its first 256 bytes and its size with
// the one before still shows.
TEST(AppAirPlayThread, EachCoverIsReadOnceAndOnlyItsBytesDecide) {
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  const std::string dir = make_temp_dir("airplay");
  AppContext* c = app_start_headless(dir + "/out.raw");
  // Stopped on every way out, so a failed step leaves no threads behind.
  struct Stop {
    AppContext*& c;
    ~Stop() {
      if (c) app_stop_headless(c);
    }
  } stop{c};
  ASSERT_TRUE(c && c->airplay) << app_test_log();
  const hostile::Bytes dark = stored_png(0x20), light = stored_png(0xD0);
  ASSERT_EQ(dark.size(), light.size());
  ASSERT_TRUE(std::equal(dark.begin(), dark.begin() + 256, light.begin()));
  ASSERT_NE(dark, light);
  hostile::write(dir + "/dark.png", dark);
  hostile::write(dir + "/light.png", light);
  auto send = [&](const std::string& script) {
    ASSERT_TRUE(lib.run(script.c_str()));
    ASSERT_TRUE(lib.wait(10000));
  };
  auto shows = [&](const hostile::Bytes& b) {
    return g_airplay_cover && !ui_is_logo(g_airplay_cover) && c->airplay_cover_bytes == b;
  };
  // The frame loop has read what the receiver holds now.
  auto read_all = [&] {
    uint32_t generation = 0;
    int n = 0;
    AirPlay_GetAlbumArt(c->airplay, &n, &generation);
    return app_run_until(
        c,
        [&] {
          return c->airplay_cover_seen && c->airplay_cover_generation == generation &&
                 PictureDecoder_Pending(c->airplay_cover_decoder) == 0;
        },
        10000);
  };
  send("connect iPhone dev1\nformat 44100 2 16\nmeta Song|Artist|Album\ncoverfile " + dir + "/dark.png\n");
  ASSERT_TRUE(app_run_until(c, [&] { return shows(dark); }, 10000)) << app_test_log();
  send("coverfile " + dir + "/light.png\n");
  ASSERT_TRUE(app_run_until(c, [&] { return shows(light); }, 10000)) << app_test_log();
  send("coverfile " + dir + "/light.png\n");
  ASSERT_TRUE(read_all());
  EXPECT_TRUE(shows(light));
  EXPECT_EQ(count_of(app_test_log(), "AirPlay: New cover texture"), 2u) << "the same cover again is not decoded";
  send("coverfile " + dir + "/dark.png\n");
  ASSERT_TRUE(app_run_until(c, [&] { return shows(dark); }, 10000)) << app_test_log();
  EXPECT_EQ(count_of(app_test_log(), "AirPlay: New cover texture"), 3u);
  send("teardown\ndisconnect\n");
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, 10000)) << app_test_log();
  app_stop_headless(c);
  c = nullptr;
  remove_tree(dir);
}

TEST(AppAirPlayThread, WithoutALibraryThePlayerSaysWhyAndRuns) {
  std::string dir = make_temp_dir("airplay");
  AirPlay_SetLibraryFolder(dir.c_str());
  AppContext* c = app_start_headless(dir + "/out.raw");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->airplay, nullptr);
  EXPECT_NE(c->airplay_unavailable.find("airplay2dll.so"), std::string::npos) << c->airplay_unavailable;
  EXPECT_NE(app_test_log().find("AirPlay not available"), std::string::npos);
  app_frame(c);
  // The window says it in one line, the web remote whole.
  EXPECT_EQ(c->output_mode_msg, "AirPlay: no AirPlay library (airplay2dll.so) beside the program");
  WebConsoleStatus st;
  web_build_status(c, &st);
  EXPECT_EQ(st.airplay_unavailable, c->airplay_unavailable);
  // Said once per reason: another notice is not pushed aside every frame.
  show_toast(c, "Volume 50%", 1500);
  app_frame(c);
  EXPECT_EQ(c->output_mode_msg, "Volume 50%");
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

// On the exclusive route, and on the shared route with an endpoint chosen,
// the sender plays on a stream of its own to that endpoint (a virtual one
// that records what it is given, paced with the sender): at 44100 Hz the 16-bit samples arrive
// untouched (exclusive, and shared on an endpoint that mixes at 44.1 kHz);
// at a higher Config target they are resampled from 44100 Hz, so a 48 kHz
// stream keeps its pitch.
TEST(AppAirPlayThread, ExclusiveRouteGetsADirectStream) {
  struct Case {
    const char* what;
    int route;
    int target;
    const char* format;  // scripted "format" line
    int device_rate;
    bool exact;
  } const cases[] = {
      {"44.1 kHz stereo, bit-perfect", 2, 44100, "44100 2 16", 44100, true},
      {"48 kHz mono to 176.4 kHz", 2, 176400, "48000 1 16", 176400, false},
      {"shared endpoint, 44.1 kHz stereo", 0, 44100, "44100 2 16", 44100, true},
  };
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string dir = make_temp_dir("airplay_x");
    const std::string cap = dir + "/dac.raw";
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
    AudioEndpoint_SetVirtualEndpoints(
        ("AirPlay DAC,default,formats=f32,mix=44100:2:f32,speed=" + testpace::speed() + ",file=" + cap).c_str());
    write_file(app_config_path(), "output_device=" + std::to_string(k.route) +
                                      "\noutput_mode=0\nwasapi_device=AirPlay DAC\ntarget_sample_rate=" +
                                      std::to_string(k.target) + "\n");
    AppContext* c = app_start_headless(dir + "/mixer.raw");
    ASSERT_NE(c, nullptr);
    set_volume(c, 100);
    ASSERT_TRUE(lib.paced(std::string("connect Mac dev2\nformat ") + k.format +
                          "\ntone 1000 0.5 1200\nsleep 300\ndisconnect\n"));
    ASSERT_TRUE(app_run_until(c, [&] { return c->airplay_wasapi_out != nullptr; }, testpace::wall_ms(5000)))
        << app_test_log();
    EXPECT_EQ(c->airplay_wasapi_rate, k.device_rate);
    EXPECT_EQ(WasapiExclusive_GetMode(c->airplay_wasapi_out), k.route == 2 ? 1 : 0);
    EXPECT_EQ(AirPlay_IsDirectAsio(), 1);
    EXPECT_EQ(c->airplay_apx_vx_enabled, k.exact ? 0 : 1);
    long underruns = 0;
    ASSERT_TRUE(app_run_until(c, [&] {
      if (c->airplay_wasapi_out) underruns = WasapiExclusive_GetUnderruns(c->airplay_wasapi_out);
      return c->play_mode.load() == APP_PLAY_LOCAL;
    }, testpace::wall_ms(8000))) << app_test_log();
    EXPECT_EQ(c->airplay_wasapi_out, nullptr);
    EXPECT_EQ(AirPlay_IsDirectAsio(), 0);
    app_stop_headless(c);
    AudioEndpoint_SetVirtualEndpoints("");
    if (!kMeasureAudio) {
      remove_tree(dir);
      continue;
    }

    std::vector<float> s = read_floats(cap);
    const size_t start = aptest::first_above(s, 2, 0.05f);
    ASSERT_LT(start + (size_t)k.device_rate * 3 / 4, s.size() / 2) << "no tone reached the endpoint";
    const size_t from = start + (size_t)k.device_rate / 5, to = from + (size_t)k.device_rate / 2;
    size_t gaps = 0;
    for (size_t i = from + 1; i < to; i++) gaps += s[2 * i] == 0.0f && s[2 * i - 2] == 0.0f;
    size_t first_gap = 0;
    for (size_t i = from + 1; i < to && !first_gap; i++)
      if (s[2 * i] == 0.0f && s[2 * i - 2] == 0.0f) first_gap = i - start;
    EXPECT_EQ(gaps, 0u) << "silence inside the tone, first at frame " << first_gap << " after its start; underruns "
                        << underruns;
    for (int ch = 0; ch < 2; ch++) {
      EXPECT_NEAR(aptest::tone_frequency(s, 2, k.device_rate, from, to, ch), 1000.0, 2.0) << "channel " << ch;
      EXPECT_NEAR(aptest::rms(s, 2, from, to, ch), 0.3536, 0.01) << "channel " << ch;
    }
    if (k.exact) {
      size_t off_grid = 0;
      for (size_t i = from * 2; i < to * 2; i++) {
        const double v = (double)s[i] * 32768.0;
        if (std::fabs(v - std::round(v)) > 1e-6) off_grid++;
      }
      EXPECT_EQ(off_grid, 0u) << "samples that are no 16-bit values";
    }
    remove_tree(dir);
  }
}

// A direct stream resampled to 352.8 kHz (the default target) from the
// sender's first packet: the feed never overfills the stream's ring, so the
// tone comes through whole, without a jump, from its start to its end.
TEST(AppAirPlayThread, ResampledDirectStreamIsWholeFromTheFirstPacket) {
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  app_test_home();
  std::string dir = make_temp_dir("airplay_r");
  const std::string cap = dir + "/dac.raw";
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  // Half the paced clock: the resampler and the noise shaper at 352.8 kHz are
  // the heaviest PCM path, and a starved stream would show gaps of its own.
  AudioEndpoint_SetVirtualEndpoints(
      ("AirPlay DAC,default,formats=f32,speed=" + testpace::speed(0.5) + ",file=" + cap).c_str());
  write_file(app_config_path(), "output_device=2\noutput_mode=0\nwasapi_device=AirPlay DAC\ntarget_sample_rate=352800\n");
  AppContext* c = app_start_headless(dir + "/mixer.raw");
  ASSERT_NE(c, nullptr);
  set_volume(c, 100);
  ASSERT_TRUE(lib.paced("connect Mac dev4\nformat 44100 2 16\ntone 1000 0.5 3000\nsleep 300\ndisconnect\n", 0.5));
  ASSERT_TRUE(app_run_until(c, [&] { return c->airplay_wasapi_out != nullptr; }, testpace::wall_ms(10000)))
      << app_test_log();
  EXPECT_EQ(c->airplay_wasapi_rate, 352800);
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, testpace::wall_ms(20000)))
      << app_test_log();
  app_stop_headless(c);
  AudioEndpoint_SetVirtualEndpoints("");
  const std::string log = app_test_log();
  EXPECT_EQ(log.find("ring overrun"), std::string::npos) << log;
  if (kMeasureAudio) {
    const std::vector<float> s = read_floats(cap);
    const size_t rate = 352800, start = aptest::first_above(s, 2, 0.05f);
    ASSERT_LT(start + rate * 2, s.size() / 2) << "no tone reached the endpoint";
    size_t end = s.size() / 2;
    while (end > start && std::fabs(s[2 * (end - 1)]) < 0.05f) end--;
    // A 1 kHz sine at 0.5 moves at most 0.009 a frame at 352.8 kHz: a larger
    // step between two sounding frames is audio given up (an overfilled
    // ring drops queued frames). A starved stream (a loaded machine) plays
    // silence instead, which is counted apart and only reported.
    size_t jumps = 0, silent = 0;
    for (size_t i = start + rate / 100; i + rate / 100 < end; i++) {
      for (int ch = 0; ch < 2; ch++) {
        const float a = s[2 * (i - 1) + ch], b = s[2 * i + ch];
        jumps += a != 0.0f && b != 0.0f && std::fabs(b - a) > 0.05f;
      }
      silent += s[2 * i] == 0.0f && s[2 * i - 2] == 0.0f;
    }
    EXPECT_EQ(jumps, 0u) << silent << " silent frames";
    if (silent) std::printf("[ airplay ] %zu silent frames inside the tone (the stream ran dry)\n", silent);
    // The disconnect may cut what was still queued at the end: the whole
    // inside is what counts.
    EXPECT_GT(end - start, rate * 5 / 2) << "the tone lost time";
  }
  remove_tree(dir);
}

// A local track interrupted by a sender resumes where it was heard: on the
// exclusive route the direct stream takes the engine's endpoint, and what
// that endpoint still held of the track is played again after the sender
// leaves, not skipped. The track's left channel counts its frames. The
// endpoint runs in real time here: what was heard is told by the clock, as
// on a real device (the track alone is light enough for the normal and the
// ASan build; ThreadSanitizer cannot keep a real-time device fed, so this is
// not one of the threaded suites).
TEST(AppAirPlayResume, LocalTrackResumesWhereItWasHeard) {
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  app_test_home();
  std::string dir = make_temp_dir("airplay_resume");
  const std::string cap = dir + "/dac.raw";
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  AudioEndpoint_SetVirtualEndpoints(("AirPlay DAC,default,formats=f32,speed=1,file=" + cap).c_str());
  write_file(app_config_path(), "output_device=2\noutput_mode=0\nwasapi_device=AirPlay DAC\ntarget_sample_rate=44100\n");
  AppContext* c = app_start_headless(dir + "/mixer.raw");
  ASSERT_NE(c, nullptr);
  set_volume(c, 100);
  const std::string wav = dir + "/local.wav";
  write_wav(wav, 44100, 44100 * 20, [](int f, int ch) { return ch == 0 ? ((f % 16384) - 8192) / 32767.0 : 0.25; });
  app_send_drop(c, {wav});
  ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected && FFmpegPlayer_IsPlaying(c->ffmpeg_player); }, 10000))
      << app_test_log();
  ASSERT_TRUE(app_run_until(c, [&] { return FFmpegPlayer_GetPositionMs(c->ffmpeg_player) > 1500; },
                            testpace::wall_ms(6000)));
  ASSERT_TRUE(lib.paced("connect Mac dev5\nformat 44100 2 16\ntone 1000 0.5 800\nsleep 200\ndisconnect\n"));
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_AIRPLAY; }, testpace::wall_ms(5000)));
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, testpace::wall_ms(10000)))
      << app_test_log();
  const int64_t resumed = c->local_resume_position_ms;
  ASSERT_TRUE(app_run_until(c, [&] { return FFmpegPlayer_GetPositionMs(c->ffmpeg_player) > resumed + 1000; },
                            testpace::wall_ms(6000)));
  app_stop_headless(c);
  AudioEndpoint_SetVirtualEndpoints("");
  // The track's frames are where the right channel is 0.25 exactly; the
  // last one heard before the sender and the first after it.
  const std::vector<float> s = read_floats(cap);
  auto local = [&](size_t i) { return s[2 * i + 1] == 0.25f; };
  auto sender = [&](size_t i) { return s[2 * i + 1] != 0.25f && s[2 * i + 1] != 0.0f; };
  auto code = [&](size_t i) { return (long)std::lround(s[2 * i] * 32768.0) + 8192; };
  const size_t n = s.size() / 2;
  size_t first = 0, last = 0;
  while (first < n && !sender(first)) first++;
  ASSERT_LT(first, n) << "the sender was never heard";
  for (size_t k = first; k < n; k++)
    if (sender(k)) last = k;
  size_t b = first;
  while (b > 0 && !local(b)) b--;
  size_t a = last;
  while (a < n && !local(a)) a++;
  ASSERT_TRUE(local(b)) << "no track before the sender";
  ASSERT_LT(a + 100, n) << "the track never came back";
  const long before = code(b), after = code(a);
  // Frames of the track skipped (the counter runs modulo 16384, the gap is
  // far shorter); a resume a little early only repeats what was heard.
  const long skipped = ((after - before - 1) % 16384 + 16384) % 16384;
  EXPECT_TRUE(skipped < 50 || skipped > 16384 - 4410) << "skipped " << skipped << " frames";
  remove_tree(dir);
}

TEST(AppAirPlayNotice, ReasonsShortenToOneLine) {
  const struct {
    const char* reason;
    const char* shown;
  } cases[] = {
      {"AirPlay unavailable: the mDNS daemon (avahi-daemon) is not running; start it with: sudo systemctl start "
       "avahi-daemon",
       "AirPlay: the mDNS daemon (avahi-daemon) is not running"},
      {"AirPlay unavailable: shairport-sync is not installed (/usr/bin/shairport-sync); install it with: sudo apt-get "
       "install shairport-sync",
       "AirPlay: shairport-sync is not installed (/usr/bin/shairport-sync)"},
      {"port 5001 is in use by another program", "AirPlay: port 5001 is in use by another program"},
      {"AirPlay unavailable: ", "AirPlay: not available"},
  };
  for (const auto& k : cases) EXPECT_EQ(airplay_window_notice(k.reason), k.shown) << k.reason;
}

// The H key while a sender plays on the exclusive stream steps the stream's
// rate within the endpoint's exclusive maximum (96 kHz here: from 44100 to
// 88200, then back to 44100, 176400 and 352800 skipped), rebuilding the
// stream each time; an output change moves the sender to the mixer and
// back; a disconnect in the middle of the tone closes the stream and the
// file engine plays on where it was.
TEST(AppAirPlayThread, HotKeyAndOutputChangesRebuildTheDirectStream) {
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  app_test_home();
  std::string dir = make_temp_dir("airplay_h");
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  AudioEndpoint_SetVirtualEndpoints(("AirPlay DAC,default,rates=44100-96000,formats=f32,file=" + dir + "/dac.raw").c_str());
  write_file(app_config_path(), "output_device=2\noutput_mode=0\nwasapi_device=AirPlay DAC\ntarget_sample_rate=44100\n");
  AppContext* c = app_start_headless(dir + "/mixer.raw");
  ASSERT_NE(c, nullptr);
  const std::string wav = dir + "/local.wav";
  write_square_wav(wav, 0.25, 8.0);
  app_send_drop(c, {wav});
  ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected && FFmpegPlayer_IsPlaying(c->ffmpeg_player); }, 10000))
      << app_test_log();
  ASSERT_TRUE(lib.run("connect Mac dev3\nformat 44100 2 16\ntone 1000 0.5 6000\n"));
  ASSERT_TRUE(app_run_until(c, [&] { return c->airplay_wasapi_out != nullptr; }, 5000)) << app_test_log();
  EXPECT_EQ(c->airplay_wasapi_rate, 44100);
  EXPECT_EQ(c->local_was_ffmpeg, 1);
  const struct {
    int rate, vx;
  } steps[] = {{88200, 1}, {44100, 0}, {88200, 1}};
  for (const auto& st : steps) {
    vx_dac_hotkey(c);
    EXPECT_EQ(c->airplay_apx_session_rate, st.rate);
    ASSERT_NE(c->airplay_wasapi_out, nullptr) << app_test_log();
    EXPECT_EQ(c->airplay_wasapi_rate, st.rate);
    EXPECT_EQ(c->airplay_apx_vx_enabled, st.vx);
    EXPECT_EQ(AirPlay_IsDirectAsio(), 1);
    app_frame(c);
  }
  EXPECT_EQ(c->airplay_apx_max_ex_rate, 96000);
  std::string log = app_test_log();
  EXPECT_NE(log.find("[HKEY-APX] PCM rate: 44100 -> 88200 Hz (family 44.1k)"), std::string::npos) << log;
  EXPECT_NE(log.find("[HKEY-APX] PCM rate: 88200 -> 44100 Hz (family 44.1k)"), std::string::npos) << log;
  EXPECT_NE(log.find("[AirPlay-APX] PCM rebuilt: EXCLUSIVE 88200 Hz (source 44100 Hz, SRC+VX DAC NS)"),
            std::string::npos);

  // SDM output mode has no direct PCM stream: the mixer plays the sender
  // until PCM comes back, at the rate the key chose.
  config_apply(c, CFG_ACT_OUTPUT_MODE, +1);
  EXPECT_EQ(c->dac_output_mode, CFG_OUTPUT_SDM);
  EXPECT_EQ(c->airplay_wasapi_out, nullptr);
  EXPECT_EQ(AirPlay_IsDirectAsio(), 0);
  config_apply(c, CFG_ACT_OUTPUT_MODE, +1);
  ASSERT_NE(c->airplay_wasapi_out, nullptr) << app_test_log();
  EXPECT_EQ(c->airplay_wasapi_rate, 88200);
  EXPECT_EQ(AirPlay_IsDirectAsio(), 1);
  // The shared route on the default endpoint: the mixer again.
  config_set_output_device(c, FFP_ROUTE_SHARED);
  ui_wasapi_device_apply(c, -1, "test");
  EXPECT_EQ(c->airplay_wasapi_out, nullptr);
  EXPECT_EQ(AirPlay_IsDirectAsio(), 0);
  // Back on the endpoint, shared: a shared stream.
  ui_wasapi_device_apply(c, 0, "test");
  ASSERT_NE(c->airplay_wasapi_out, nullptr) << app_test_log();
  EXPECT_EQ(WasapiExclusive_GetMode(c->airplay_wasapi_out), 0);

  // The sender leaves while its tone still plays.
  app_run_until(c, [] { return false; }, 300);
  ASSERT_TRUE(lib.run("disconnect\n"));
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, 5000)) << app_test_log();
  EXPECT_EQ(c->airplay_wasapi_out, nullptr);
  EXPECT_EQ(c->airplay_feed, nullptr);
  EXPECT_EQ(AirPlay_IsDirectAsio(), 0);
  EXPECT_EQ(c->airplay_apx_session_rate, 0);
  EXPECT_TRUE(FFmpegPlayer_IsPlaying(c->ffmpeg_player));
  EXPECT_EQ(c->music_playing.load(), 1);
  log = app_test_log();
  EXPECT_NE(log.find("AirPlay: auto-resumed FFmpegPlayer from "), std::string::npos) << log;
  // Packets still arriving after the disconnect are left alone.
  app_run_until(c, [] { return false; }, 300);
  EXPECT_EQ(c->play_mode.load(), APP_PLAY_LOCAL);
  lib.wait(8000);
  app_stop_headless(c);
  AudioEndpoint_SetVirtualEndpoints("");
  remove_tree(dir);
}

// The H key while a sender plays. On the exclusive route each press rebuilds
// the direct stream one rung up the 44.1 kHz ladder, skipping rungs above
// the endpoint's exclusive ceiling (here 96 kHz: 88.2 kHz, then back to
// 44.1 kHz), and the Config target stays the user's. On the shared route the
// mixer's own VX DAC goes on and off.
TEST(AppAirPlayThread, HKeyStepsTheDirectStreamOrTheMixersVxDac) {
  struct Case {
    const char* what;
    int device;
    std::vector<int> rates;  // the direct stream's rate after each press; empty: no direct stream
  } const cases[] = {
      {"exclusive ladder under a 96 kHz ceiling", 2, {88200, 44100, 88200}},
      {"shared route: the mixer's VX DAC", 0, {}},
  };
  app_test_home();  // before the first settings path is taken
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string dir = make_temp_dir("airplay_h");
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
    AudioEndpoint_SetVirtualEndpoints("AirPlay DAC,default,rates=44100-96000,formats=f32");
    write_file(app_config_path(), "output_device=" + std::to_string(k.device) +
                                      "\noutput_mode=0\ntarget_sample_rate=44100\n");
    AppContext* c = app_start_headless(dir + "/mixer.raw");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(lib.run("connect Mac dev3\nformat 44100 2 16\ntone 1000 0.5 8000\ndisconnect\n"));
    ASSERT_TRUE(app_run_until(c, [&] {
      return c->play_mode.load() == APP_PLAY_AIRPLAY && (k.rates.empty() || c->airplay_wasapi_out);
    }, 5000)) << app_test_log();
    auto press_h = [&] {
      app_key_down(c, SDL_SCANCODE_H, 'h');
      app_frame(c);
    };
    if (!k.rates.empty()) {
      EXPECT_EQ(c->airplay_wasapi_rate, 44100);
      int from = 44100;
      for (int rate : k.rates) {
        press_h();
        ASSERT_NE(c->airplay_wasapi_out, nullptr) << app_test_log();
        EXPECT_EQ(c->airplay_wasapi_rate, rate);
        EXPECT_EQ(c->airplay_apx_vx_enabled, rate != 44100 ? 1 : 0);
        EXPECT_EQ(AirPlay_IsDirectAsio(), 1);
        const std::string line = "[HKEY-APX] PCM rate: " + std::to_string(from) + " -> " + std::to_string(rate) +
                                 " Hz (family 44.1k" + (rate == 96000 ? ", endpoint cap)" : ")");
        EXPECT_NE(app_test_log().find(line), std::string::npos) << line << "\n" << app_test_log();
        from = rate;
      }
      EXPECT_EQ(c->dac_target_sample_rate, 44100);
    } else {
      for (int on : {1, 0}) {
        press_h();
        EXPECT_EQ(c->airplay_upsample_enabled.load(), on);
        EXPECT_EQ(g_pm_vx_ready.load(), on);
        EXPECT_EQ(c->output_mode_msg, on ? "VX DAC: NS 24bit (AirPlay/WASAPI)" : "VX DAC OFF (AirPlay/WASAPI)");
      }
    }
    EXPECT_EQ(app_test_log().find("AirPlay not connected"), std::string::npos);
    app_stop_headless(c);
    AudioEndpoint_SetVirtualEndpoints("");
    remove_tree(dir);
  }
}
