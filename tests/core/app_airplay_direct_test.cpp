// AirPlay on the direct outputs of the running player, headless (also under
// ThreadSanitizer): the scripted receiver library plays a sender; the ASIO
// routes play to the virtual driver and the DoP route to a virtual endpoint,
// both clocked (the sender paced with them, slower than real time so that a
// sanitized feed keeps up), and what they were given is read back from their
// captures: the tone's speed and level, the DoP markers, and no click where
// the sender flushes and pauses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../renderers/airplay_fixtures.h"
#include "core/app_paths.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "dsd/pcm_to_dsd.h"
#include "engine/asio_route_fixtures.h"
#include "engine/ffp_fixtures.h"
#include "output/dsd_session_fixtures.h"
#include "output/native_dsd_player.h"
#include "output/asio_output.h"
#include "output/wasapi_exclusive.h"
#include "platform/asio_catalogue.h"
#include "platform/audio_endpoint.h"
#include "support/pace.h"

using namespace core_fixtures;
using aptest::kMeasureAudio;
using testpace::wall_ms;

namespace {

enum Route { ASIO_PCM, ASIO_DSD, DOP };

struct DirectApp : ::testing::Test {
  aptest::Scripted lib;
  AppContext* c = nullptr;
  std::string dir, cap, system;

  void SetUp() override {
    app_test_home();
    dir = make_temp_dir("ap_direct");
    system = make_temp_dir("ap_direct_sys");
    cap = dir + "/dac.raw";
    setenv("SONAVEIL_ASIO_SYSTEM_DIR", system.c_str(), 1);
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  }
  void TearDown() override {
    app_stop_headless(c);
    AudioEndpoint_SetVirtualEndpoints("");
    unsetenv("SONAVEIL_ASIO_SYSTEM_DIR");
    std::remove((app_test_home() + "/" + kAsioCatalogueFileName).c_str());
    std::remove(app_config_path().c_str());  // the next test starts from the defaults
    remove_tree(dir);
    remove_tree(system);
  }
  // The player on `route` with the extra Config lines; the ASIO routes get a
  // clocked virtual driver with `driver` settings, DoP an endpoint. Scripts
  // run with lib.paced() on the same clock.
  void start(Route route, const std::string& config, const std::string& device) {
    if (route == DOP) {
      AudioEndpoint_SetVirtualEndpoints(
          ("DoP DAC,default," + device + ",speed=" + testpace::speed() + ",file=" + cap).c_str());
      write_file(app_config_path(), "output_device=2\noutput_mode=1\n" + config);
    } else {
      write_file(app_test_home() + "/" + kAsioCatalogueFileName,
                 asio_fx::sections({asio_fx::virtual_driver(
                     "AirPlay DAC", device + "\nspeed=" + testpace::speed() + "\nfile=" + cap + "\n")}));
      write_file(app_config_path(), std::string("output_device=1\nasio_driver_idx=0\noutput_mode=") +
                                        (route == ASIO_DSD ? "1\n" : "0\n") + config);
    }
    c = app_start_headless(dir + "/mixer.raw");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->airplay, nullptr) << app_test_log();
    set_volume(c, 100);
  }
  bool direct_open() const { return c->airplay_asio || c->airplay_wasapi_out; }
};

using AppAirPlayDirectThread = DirectApp;

// What a capture holds, as stereo float frames at `rate`.
struct Heard {
  std::vector<float> s;
  int rate = 0;
};

// DSD bits of both channels decimated to 44100 Hz stereo frames.
Heard decimated(const std::vector<float>& left, const std::vector<float>& right, int gear) {
  Heard h;
  h.rate = 44100;
  const std::vector<double> l = ffp_fixtures::dsd_to_pcm(left, gear), r = ffp_fixtures::dsd_to_pcm(right, gear);
  for (size_t i = 0; i < l.size() && i < r.size(); i++) {
    h.s.push_back((float)l[i]);
    h.s.push_back((float)r[i]);
  }
  return h;
}

// The virtual driver's DSD capture: per callback each channel's half-buffer
// of bs / 8 bytes, earliest bit in the most significant bit.
Heard heard_native_dsd(const std::string& path, int bs, int gear) {
  const std::vector<uint8_t> raw = asio_fx::read_all(path);
  const size_t half = (size_t)(bs + 7) / 8;
  std::vector<float> bits[2];
  for (size_t pos = 0; pos + 2 * half <= raw.size(); pos += 2 * half)
    for (int ch = 0; ch < 2; ch++)
      for (size_t i = 0; i < half; i++)
        for (int k = 7; k >= 0; k--) bits[ch].push_back((raw[pos + ch * half + i] >> k) & 1 ? 1.0f : -1.0f);
  return decimated(bits[0], bits[1], gear);
}

size_t step_at(const std::vector<float>& s, size_t from, size_t to, int ch) {
  size_t at = from;
  double m = 0;
  for (size_t i = from + 1; i < to; i++)
    if (std::fabs(s[2 * i + ch] - s[2 * i - 2 + ch]) > m) m = std::fabs(s[2 * i + ch] - s[2 * i - 2 + ch]), at = i;
  return at;
}

// The first tone's speed and level, and no step anywhere in the audio (the
// flush, the pause, the restart) beyond what the tone itself makes.
void check_tone(const Heard& h, double level, double step_slack, bool exact) {
  const size_t start = aptest::first_above(h.s, 2, 0.05f);
  ASSERT_LT(start + (size_t)h.rate, h.s.size() / 2) << "no tone reached the device";
  const size_t from = start + (size_t)h.rate / 5, to = from + (size_t)h.rate / 2;
  for (int ch = 0; ch < 2; ch++) {
    SCOPED_TRACE(testing::Message() << "channel " << ch);
    std::vector<double> x;
    for (size_t i = from; i < to; i++) x.push_back(h.s[2 * i + ch]);
    double amp = 0, snr = 0;
    ffp_fixtures::fit_tone(x, h.rate, 1000.0, &amp, &snr);
    // A stream played at the wrong speed does not fit a 1 kHz sine at all.
    EXPECT_GT(snr, 40.0);
    EXPECT_NEAR(aptest::rms(h.s, 2, from, to, ch), level / std::sqrt(2.0), level * 0.03);
    EXPECT_NEAR(aptest::tone_frequency(h.s, 2, h.rate, from, to, ch), 1000.0, 2.0);
    size_t end = h.s.size() / 2;
    while (end > start && std::fabs(h.s[2 * (end - 1) + ch]) < 0.02f) end--;
    const double tone_step = 2 * M_PI * 1000 / h.rate * level;
    EXPECT_LT(aptest::max_step(h.s, 2, start > 64 ? start - 64 : 0, std::min(end + 600, h.s.size() / 2), ch),
              tone_step * step_slack)
        << "a click; tone from " << start << " to " << end << " of " << h.s.size() / 2 << ", at "
        << step_at(h.s, start > 64 ? start - 64 : 0, std::min(end + 600, h.s.size() / 2), ch);
  }
  if (exact) {
    size_t off_grid = 0;
    for (size_t i = from * 2; i < to * 2; i++) {
      const double v = (double)h.s[i] * 32768.0;
      if (std::fabs(v - std::round(v)) > 1e-6) off_grid++;
    }
    EXPECT_EQ(off_grid, 0u) << "samples that are no 16-bit values";
  }
}

// A tone, a flush with a pause, the tone again, then the sender leaves.
std::string script(const char* format) {
  return std::string("connect Mac dev2\nformat ") + format +
         "\ntone 1000 0.5 1100\nflush\nsleep 400\ntone 1000 0.5 700\nsleep 700\ndisconnect\n";
}

}  // namespace

// ASIO in PCM: at 44100 Hz the 16-bit samples reach the driver untouched; at
// a higher Config target they are resampled from the ring's 44100 Hz, so a
// 48 kHz mono stream keeps its pitch; the volume scales by its law.
TEST_F(AppAirPlayDirectThread, AsioPcmPlaysTheToneAtTheDeviceRate) {
  struct Case {
    const char* what;
    int target;
    const char* format;
    int volume;
    int device_rate;
    bool exact;
  } const cases[] = {
      {"44.1 kHz stereo, bit-perfect", 44100, "44100 2 16", 100, 44100, true},
      {"48 kHz mono to 352.8 kHz at volume 50", 352800, "48000 1 16", 50, 352800, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(ASIO_PCM, "target_sample_rate=" + std::to_string(k.target) + "\n", "type=int32");
    set_volume(c, k.volume);
    ASSERT_TRUE(lib.paced(script(k.format)));
    ASSERT_TRUE(app_run_until(c, [&] { return c->airplay_asio != nullptr; }, wall_ms(5000))) << app_test_log();
    EXPECT_EQ(c->airplay_asio_rate, k.device_rate);
    EXPECT_EQ(AsioOutput_GetSampleRate(c->airplay_asio), k.device_rate);
    EXPECT_EQ(AirPlay_IsDirectAsio(), 1);
    EXPECT_EQ(c->airplay_apx_vx_enabled, k.exact ? 0 : 1);
    const int bs = AsioOutput_GetBufferSize(c->airplay_asio);
    ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, wall_ms(10000))) << app_test_log();
    EXPECT_EQ(c->airplay_asio, nullptr);
    EXPECT_EQ(AirPlay_IsDirectAsio(), 0);
    app_stop_headless(c);
    if (!kMeasureAudio) continue;
    Heard h;
    h.rate = k.device_rate;
    for (int32_t v : asio_route_fx::capture_ints(cap, 2, bs, 4)) h.s.push_back((float)(v / 2147483648.0));
    // The volume law: 50 scales by 0.25.
    check_tone(h, k.volume == 100 ? 0.5 : 0.125, 1.05, k.exact);
    std::remove(cap.c_str());
  }
}

// ASIO in native DSD, and DoP on the exclusive endpoint: the ring's 44100 Hz
// turned into DSD at the Config gear (DoP clamped to what the endpoint
// takes), the tone at half scale in the bits, every DoP word marked.
TEST_F(AppAirPlayDirectThread, DsdOutputsCarryTheToneAtTheGear) {
  struct Case {
    const char* what;
    Route route;
    const char* config;
    const char* device;
    const char* format;
    int gear;
  } const cases[] = {
      {"native DSD64, 48 kHz mono", ASIO_DSD, "upsample_ratio=1\n", "dsd=64:128", "48000 1 16", 64},
      {"DoP DSD256 asked, endpoint to 384 kHz: DSD128", DOP, "upsample_ratio=4\n",
       "formats=s24,rates=44100:88200:176400:352800:384000", "44100 2 16", 128},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(k.route, k.config, k.device);
    ASSERT_TRUE(lib.paced(script(k.format)));
    ASSERT_TRUE(app_run_until(c, [&] { return direct_open(); }, wall_ms(5000))) << app_test_log();
    EXPECT_EQ(c->airplay_p2d_active, 1);
    EXPECT_EQ(PcmToDsd_GetMultiplier(c->airplay_p2d), k.gear);
    EXPECT_EQ(AirPlay_IsDirectAsio(), 1);
    int bs = 0;
    if (k.route == DOP) {
      EXPECT_EQ(c->airplay_wasapi_rate, k.gear * 44100 / 16);
      EXPECT_EQ(WasapiExclusive_GetDSDMode(c->airplay_wasapi_out), WASAPI_DSD_DOP);
      EXPECT_EQ(c->dac_upsample_ratio, 2);  // the clamp is written back
    } else {
      EXPECT_EQ(c->airplay_asio_rate, 44100);
      bs = AsioOutput_GetBufferSize(c->airplay_asio);
    }
    ASSERT_TRUE(app_run_until(c, [&] { return c->airplay_p2d_link_state.load() == 1; }, wall_ms(5000))) << app_test_log();
    ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, wall_ms(10000))) << app_test_log();
    EXPECT_FALSE(direct_open());
    EXPECT_EQ(c->airplay_p2d, nullptr);
    EXPECT_EQ(AirPlay_IsDirectAsio(), 0);
    const std::string log = app_test_log();
    EXPECT_NE(log.find(k.route == DOP ? "[AirPlay] PCM->DSD takeover: DSD128 via DoP 352800 Hz"
                                      : "AirPlay: ASIO output created at 44100 Hz (source 44100 Hz, mode SDM)"),
              std::string::npos)
        << log;
    if (k.route == ASIO_DSD) {
      // The driver starts on the converted reserve, not on its first piece.
      const std::string started = "[AirPlay-FEED] output started on ";
      const size_t at = log.find(started);
      ASSERT_NE(at, std::string::npos) << log;
      EXPECT_GE(std::atoi(log.c_str() + at + started.size()), 150) << log.substr(at, 80);
    }
    app_stop_headless(c);
    if (!kMeasureAudio) continue;
    Heard h;
    if (k.route == DOP) {
      ffp_fixtures::DopCapture d(asio_fx::read_all(cap));
      ASSERT_GT(d.frames(), 0u);
      EXPECT_EQ(d.first_bad_marker(), d.frames()) << "marker broken at frame " << d.first_bad_marker();
      h = decimated(d.bits(0), d.bits(1), k.gear);
    } else {
      h = heard_native_dsd(cap, bs, k.gear);
    }
    // The modulator takes its input at half scale.
    check_tone(h, 0.25, 2.0, false);
    std::remove(cap.c_str());
  }
}

// A gear change while the sender plays: native DSD keeps its driver (the bit
// clock retargeted), restarts from idle and fades in; DoP re-initialises its
// stream at the new carrier rate.
TEST_F(AppAirPlayDirectThread, GearChangeDuringPlaybackKeepsTheOutput) {
  struct Case {
    const char* what;
    Route route;
    const char* device;
    const char* log;
  } const cases[] = {
      {"native DSD64 to DSD128", ASIO_DSD, "dsd=64:128", "[AirPlay-P2D] live retarget OK: bitclock=5644800 (DSD128)"},
      {"DoP DSD64 to DSD128", DOP, "formats=s24", "[AirPlay-APX] SDM rebuilt: DSD128 via DoP 352800 Hz"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(k.route, "upsample_ratio=1\n", k.device);
    ASSERT_TRUE(lib.paced("connect Mac dev2\nformat 44100 2 16\ntone 1000 0.5 2500\nsleep 300\ndisconnect\n"));
    ASSERT_TRUE(app_run_until(c, [&] { return c->airplay_p2d_link_state.load() == 1; }, wall_ms(5000))) << app_test_log();
    ASSERT_EQ(PcmToDsd_GetMultiplier(c->airplay_p2d), 64);
    AsioOutput* asio = c->airplay_asio;
    WasapiExclusive* stream = c->airplay_wasapi_out;
    c->dac_upsample_ratio = 2;
    if (k.route == DOP) {
      airplay_reopen_sdm_apx(c);
      EXPECT_EQ(c->airplay_wasapi_rate, 352800);
    } else {
      airplay_sync_output(c);
      EXPECT_EQ(c->airplay_fade_in_total, 2205);
    }
    EXPECT_EQ(c->airplay_asio, asio);
    EXPECT_EQ(c->airplay_wasapi_out, stream);
    ASSERT_NE(c->airplay_p2d, nullptr);
    EXPECT_EQ(PcmToDsd_GetMultiplier(c->airplay_p2d), 128);
    EXPECT_NE(app_test_log().find(k.log), std::string::npos) << app_test_log();
    // The feed runs on at the new gear and has used up the fade.
    ASSERT_TRUE(app_run_until(c, [&] {
      return c->airplay_fade_in_remaining.load() == 0 && c->airplay_p2d_link_state.load() == 1;
    }, wall_ms(5000))) << app_test_log();
    ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, wall_ms(10000))) << app_test_log();
    EXPECT_FALSE(direct_open());
    app_stop_headless(c);
  }
}

// The sender leaves in the middle of a tone (its packets still coming) and
// comes back: each time the output closes, direct mode ends, and the next
// connect opens a new output that plays.
TEST_F(AppAirPlayDirectThread, DisconnectDuringPlaybackAndReconnect) {
  struct Case {
    const char* what;
    Route route;
    const char* config;
    const char* device;
  } const cases[] = {
      {"ASIO PCM at 352.8 kHz", ASIO_PCM, "target_sample_rate=352800\n", "type=int32"},
      {"native DSD64", ASIO_DSD, "upsample_ratio=1\n", "dsd=64:128"},
      {"DoP DSD64", DOP, "upsample_ratio=1\n", "formats=s24"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(k.route, k.config, k.device);
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      ASSERT_TRUE(lib.paced(round == 0 ? "connect Mac dev2\nformat 44100 2 16\ntone 1000 0.5 1500\n"
                                     : "connect Mac dev2\nformat 48000 1 16\ntone 1000 0.5 1500\n"));
      ASSERT_TRUE(app_run_until(c, [&] { return direct_open() && AirPlayRing_PendingFrames() > 0; }, wall_ms(5000)))
          << app_test_log();
      app_run_until(c, [] { return false; }, wall_ms(400));
      ASSERT_TRUE(lib.paced("disconnect\n"));
      ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, wall_ms(5000))) << app_test_log();
      EXPECT_FALSE(direct_open());
      EXPECT_EQ(c->airplay_p2d, nullptr);
      EXPECT_EQ(c->airplay_dop_enc, nullptr);
      EXPECT_EQ(c->airplay_asio_resampler, nullptr);
      EXPECT_EQ(AirPlay_IsDirectAsio(), 0);
      ASSERT_TRUE(lib.wait(wall_ms(5000)));  // the tone's packets end
    }
    const std::string log = app_test_log();
    size_t stopped = 0;
    for (size_t at = 0; (at = log.find("[AirPlay-FEED] Feed thread stopped", at)) != std::string::npos; at++) stopped++;
    EXPECT_EQ(stopped, 2u) << log;
    app_stop_headless(c);
  }
}

// Muted (volume 0), a native DSD output gets the idle pattern and nothing of
// the tone: in DSD the volume cannot scale the bits, it only mutes.
TEST_F(AppAirPlayDirectThread, MutedDsdGetsTheIdlePattern) {
  start(ASIO_DSD, "upsample_ratio=1\n", "dsd=64:128");
  set_volume(c, 0);
  ASSERT_TRUE(lib.paced("connect Mac dev2\nformat 44100 2 16\ntone 1000 0.5 800\nsleep 300\ndisconnect\n"));
  ASSERT_TRUE(app_run_until(c, [&] { return c->airplay_asio != nullptr; }, wall_ms(5000))) << app_test_log();
  ASSERT_TRUE(app_run_until(c, [&] { return c->airplay_p2d_link_state.load() == 1; }, wall_ms(5000))) << app_test_log();
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, wall_ms(10000))) << app_test_log();
  app_stop_headless(c);
  const std::vector<uint8_t> raw = asio_fx::read_all(cap);
  ASSERT_GT(raw.size(), 44100u * 64 / 8);  // a second of DSD64 at least
  size_t other = 0;
  for (uint8_t b : raw) other += b != 0x69;
  EXPECT_EQ(other, 0u) << "bytes that are not the idle pattern, of " << raw.size();
}

// The DoP gear an endpoint allows follows its highest exclusive rate, probed
// once per connection record and kept.
TEST(AppAirPlayDirect, MaxGearFollowsTheEndpointsHighestExclusiveRate) {
  struct Case {
    const char* rates;
    int max_rate, gear;
  } const cases[] = {
      {"44100:176400:352800:705600:768000", 768000, 256},
      {"44100:176400:352800:705600", 705600, 256},
      {"44100:176400:352800:384000", 384000, 128},
      {"44100:176400:352800", 352800, 128},
      {"44100:96000:176400:192000", 192000, 64},
  };
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rates);
    AudioEndpoint_SetVirtualEndpoints((std::string("DAC,default,formats=s24,rates=") + k.rates).c_str());
    auto c = std::make_unique<AppContext>();
    EXPECT_EQ(airplay_apx_max_gear(c.get()), k.gear);
    EXPECT_EQ(c->airplay_apx_max_ex_rate, k.max_rate);
    // Kept: another endpoint behind the same index is not probed again.
    AudioEndpoint_SetVirtualEndpoints("DAC,default,formats=s24,rates=44100");
    EXPECT_EQ(airplay_apx_max_gear(c.get()), k.gear);
  }
  AudioEndpoint_SetVirtualEndpoints("");
  EXPECT_EQ(airplay_apx_max_gear(nullptr), 0);
}

// A native DSD file session holds the driver when the sender connects: it
// ends first, and the direct output gets the driver.
TEST_F(AppAirPlayDirectThread, ADsdSessionGivesTheDriverUpAtConnect) {
  start(ASIO_DSD, "upsample_ratio=1\nsdm_dsd_rate=64\n", "dsd=64:128");
  const std::string dsf = dir + "/a.dsf";
  ASSERT_TRUE(dsdfix::write_file(dsf, dsdfix::make_dsf(dsdsess::random_bits(2, 8 * 60000, 1))));
  app_send_drop(c, {dsf});
  ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected && Ziv_IsStarted(); }, 10000)) << app_test_log();
  ASSERT_EQ(g_ziv_active.load(), 1);
  ASSERT_TRUE(lib.paced("connect Mac dev2\nformat 44100 2 16\ntone 1000 0.5 1500\nsleep 300\ndisconnect\n"));
  ASSERT_TRUE(app_run_until(c, [&] { return c->airplay_asio != nullptr; }, wall_ms(5000))) << app_test_log();
  EXPECT_EQ(g_ziv_active.load(), 0);
  ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, wall_ms(10000))) << app_test_log();
  EXPECT_FALSE(direct_open());
  // The feed wrote the sender's audio to the driver.
  EXPECT_NE(app_test_log().find("[AirPlay-P2D-LINK] state=1 reason=0"), std::string::npos) << app_test_log();
}
