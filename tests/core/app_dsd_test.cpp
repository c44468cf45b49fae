// DSD files through the whole player, in this process and headless: a DSF
// played natively to the virtual ASIO driver (bit-exact, then gaplessly into
// the next row), as DoP to a virtual exclusive endpoint, converted to PCM on
// the shared route (the mixer's device), and a driver without native DSD:
// the question box answered by the test, the file then played as PCM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "../renderers/airplay_fixtures.h"
#include "core/app_paths.h"
#include "core/mixer_path.h"
#include "core/now_playing.h"
#include "core/playlist.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "dsd/dsd_test_util.h"
#include "engine/ffmpeg_player.h"
#include "output/dsd_dop_player.h"
#include "output/dsd_session_fixtures.h"
#include "output/native_dsd_player.h"
#include "output/wasapi_exclusive.h"
#include "platform/asio_catalogue.h"
#include "platform/audio_endpoint.h"
#include "ui/now_playing.h"
#include "ui/track_labels.h"
#include "ui/ui_strings.h"
#include "ui/visualizer.h"
#include "renderers/dlna_renderer.h"
#include "renderers/renderer_fixtures.h"
#include "support/http_test_server.h"

using namespace core_fixtures;
using dsdsess::Bits;

namespace {

struct DsdApp : ::testing::Test {
  AppContext* c = nullptr;
  std::string media, system, cap;

  void SetUp() override {
    app_test_home();
    media = make_temp_dir("dsd_media");
    system = make_temp_dir("dsd_system");
    cap = media + "/dac.raw";
    setenv("SONAVEIL_ASIO_SYSTEM_DIR", system.c_str(), 1);
    AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  }
  void TearDown() override {
    app_stop_headless(c);
    SDL_SetMessageBoxAnswerHook(nullptr, nullptr);
    AudioEndpoint_SetVirtualEndpoints("");
    unsetenv("SONAVEIL_ASIO_SYSTEM_DIR");
    std::remove((app_test_home() + "/" + kAsioCatalogueFileName).c_str());
    remove_tree(media);
    remove_tree(system);
  }
  bool start(const std::string& config, const std::vector<asio_fx::Driver>& drivers = {}) {
    write_file(app_config_path(), config);
    write_file(app_test_home() + "/" + kAsioCatalogueFileName, asio_fx::sections(drivers));
    c = app_start_headless(media + "/mixer.raw");
    return c != nullptr;
  }
  std::string dsf(const std::string& name, const Bits& b) {
    const std::string p = media + "/" + name;
    EXPECT_TRUE(dsdfix::write_file(p, dsdfix::make_dsf(b)));
    return p;
  }
  std::string log() const { return app_test_log(); }
  // The format and processing labels as the window and the remote show them.
  std::string labels() const {
    TrackLabelInput in;
    now_playing_label_input(c, &in);
    char stream[kStreamLabelSize], decode[kDecodeLabelSize];
    build_stream_label(&in, stream);
    build_decode_label(&in, decode);
    return std::string(stream) + " | " + decode;
  }
  // A control point pushes `uri` to the player's renderer and presses Play.
  void dlna_push(const std::string& uri) {
    const unsigned port = DLNA_GetHTTPPort(c->dlna);
    rtest::http_exchange(port, rtest::soap_request("AVTransport", "SetAVTransportURI",
                                                   "<InstanceID>0</InstanceID><CurrentURI>" + uri +
                                                       "</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"));
    rtest::http_exchange(port, rtest::soap_request("AVTransport", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"));
  }
  std::string dlna_state() {
    const std::string b = rtest::body_of(rtest::http_exchange(
        DLNA_GetHTTPPort(c->dlna), rtest::soap_request("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>")));
    const size_t at = b.find("<CurrentTransportState>");
    return at == std::string::npos ? b : b.substr(at + 23, b.find('<', at + 23) - at - 23);
  }
  bool dlna_plays() const {
    return c->play_mode.load() == APP_PLAY_DLNA && c->dlna_streaming && FFmpegPlayer_IsPlaying(c->ffmpeg_player);
  }
};

// A WAV file served whole, as a media server serves a track.
struct WavServer {
  std::string body;
  testsrv::Server web{[this](const testsrv::Request&, testsrv::Conn& k) { k.reply(200, body, "", "audio/wav"); }};
  explicit WavServer(const std::string& path) : body(read_file(path)) {}
  std::string uri() const { return web.base() + "/track.wav"; }
};

}  // namespace

TEST_F(DsdApp, AsioPlaysTheDsfNativelyAndGaplesslyIntoTheNextRow) {
  ASSERT_TRUE(start("output_device=1\noutput_mode=1\nsdm_dsd_rate=64\nasio_driver_idx=0\n",
                    {asio_fx::virtual_driver("Native DAC", "dsd=64\ndsdtype=lsb\nspeed=manual\n"
                                                           "dsdbuffer=1024:65536:8192:8\nfile=" + cap + "\n")}))
      << log();
  const Bits a = dsdsess::random_bits(2, 8 * 60000, 1), b = dsdsess::random_bits(2, 8 * 50000, 2);
  app_send_drop(c, {dsf("a.dsf", a), dsf("b.dsf", b)});
  ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected && Ziv_IsStarted(); }, 10000)) << log();
  EXPECT_EQ(g_ziv_active.load(), 1);
  EXPECT_EQ(c->music_playing.load(), 0);  // waits for PLAY
  // The first load of this configuration shows its stages on the card.
  EXPECT_GE(g_ui_reload_cards_drawn, 3u);
  EXPECT_EQ(g_ui_reload_last_stage, UI_RELOAD_CFG_ZIV);
  EXPECT_EQ(MIX_GetMasterGain(c->mixer), 0.0f);
  do_play_pause_fn(c);
  EXPECT_EQ(c->music_playing.load(), 1);
  int64_t pos = 0, rem = 0;
  float ratio = 0;
  ASSERT_EQ(get_transport_progress(c, &pos, &rem, &ratio), 1);
  EXPECT_EQ(pos + rem, 60000LL * 8 * 1000 / 2822400);
  app_frame(c);
  EXPECT_EQ(labels(), "DSD64 2.8224Mbps | DSD64 Passthrough");
  EXPECT_EQ(g_viz_ziv, 1) << "the spectrum tilts for native DSD";
  EXPECT_EQ(g_viz_dop, 0);
  // The driver plays; the frame loop moves to row 1 at the end of row 0.
  ASSERT_TRUE(app_run_until(c, [&] {
    asio_fx::virtual_step(4);
    return c->playlist_current == 1 && !c->file_selected && Ziv_LastOpenWasHotSwitch() && !Ziv_IsEOF();
  }, 20000)) << log();
  ASSERT_TRUE(app_run_until(c, [&] {
    asio_fx::virtual_step(4);
    return Ziv_IsEOF();
  }, 20000)) << log();
  const Bits got = dsdsess::capture_bits(asio_fx::read_all(cap), 2, 1024, true);
  for (const Bits* want : {&a, &b})
    for (int ch = 0; ch < 2; ch++) {
      const size_t at = dsdsess::find_bits(got[ch], (*want)[ch], 0);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(dsdsess::equal_run(got[ch], at, (*want)[ch], 0), (*want)[ch].size());
    }
  EXPECT_NE(log().find("[ZIV] End of file, auto-next"), std::string::npos);
}

TEST_F(DsdApp, ExclusiveRoutePlaysTheDsfAsDop) {
  ASSERT_EQ(AudioEndpoint_SetVirtualEndpoints(("DoP DAC,formats=s24,speed=manual,file=" + cap).c_str()), 1);
  ASSERT_TRUE(start("output_device=2\noutput_mode=1\nsdm_dsd_rate=64\nwasapi_device=DoP DAC\n")) << log();
  const Bits a = dsdsess::random_bits(2, 2822400 / 8, 3);
  app_send_drop(c, {dsf("a.dsf", a)});
  ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected; }, 10000)) << log();
  ASSERT_EQ(g_dop_active.load(), 1) << log();
  EXPECT_GE(g_ui_reload_cards_drawn, 3u);
  EXPECT_EQ(g_ui_reload_last_stage, UI_RELOAD_CFG_ZIV);
  EXPECT_EQ(DopPlayer_WasPassthrough(), 1);
  do_play_pause_fn(c);
  app_frame(c);
  EXPECT_EQ(labels(), "DSD64 2.8224Mbps | DSD64 Passthrough");
  EXPECT_EQ(g_viz_dop, 1) << "the spectrum tilts for DoP";
  EXPECT_EQ(g_viz_ziv, 0);
  WasapiExclusive* w = DopPlayer_Stream();
  const int bf = WasapiExclusive_GetBufferFrames(w);
  ASSERT_TRUE(app_run_until(c, [&] {
    if (WasapiExclusive_GetRingPending(w) >= 2 * bf || DopPlayer_FileWritten()) AudioEndpoint_VirtualTick("DoP DAC", 1);
    return DopPlayer_IsEOF();
  }, 20000)) << log();
  // The DSD inside the DoP words is the file's, bit for bit.
  const std::vector<uint8_t> raw = asio_fx::read_all(cap);
  std::vector<uint8_t> bits;
  for (size_t i = 0; i + 3 <= raw.size(); i += 6)
    for (int k = 15; k >= 0; k--) bits.push_back(static_cast<uint8_t>(((raw[i] | raw[i + 1] << 8) >> k) & 1));
  const size_t at = dsdsess::find_bits(bits, a[0], 0);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(dsdsess::equal_run(bits, at, a[0], 0), a[0].size());
}

TEST_F(DsdApp, SharedRoutePlaysTheDsfAsPcmOnTheMixer) {
  ASSERT_TRUE(start("output_device=0\noutput_mode=0\n")) << log();
  set_volume(c, 100);
  const size_t n = 2822400 / 2;
  const std::vector<float> t = dsdtest::dsd_tone(64, 2, n, 0.5);  // a tone of 0.25 in the bits
  Bits bits(2, std::vector<uint8_t>(n));
  for (size_t i = 0; i < n; i++)
    for (int ch = 0; ch < 2; ch++) bits[static_cast<size_t>(ch)][i] = t[i * 2 + ch] > 0;
  app_send_drop(c, {dsf("tone.dsf", bits)});
  ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected && g_current_dsd_file.load(); }, 10000)) << log();
  EXPECT_EQ(c->music_playing.load(), 1);
  ASSERT_TRUE(app_run_until(c, [&] { return g_viz_dsd_pcm == 1; }, 5000)) << "DSD heard as PCM lifts the bars";
  // "352K->48K | Kaiser256" or, with the mixer at the file's rate, "352K 1:1 +ULPF".
  EXPECT_EQ(labels().rfind("DSD64 2.8224Mbps | DSD->PCM 352K", 0), 0u) << labels();
  EXPECT_EQ(g_viz_dop + g_viz_ziv, 0);
  EXPECT_EQ(g_ui_reload_last_stage, UI_RELOAD_OPEN_DSD);
  // The whole file mixed: its end reached.
  ASSERT_TRUE(app_run_until(c, [&] { return log().find("[DSD] End of file, auto-next") != std::string::npos; }, 10000))
      << log();
  const std::vector<float> mix = read_floats(media + "/mixer.raw");
  const int rate = c->mixer_rate.load();
  // Somewhere in the output the tone plays at the file's level plus the
  // source's +4 dB lift.
  double best = 0;
  for (size_t start = 0; start + static_cast<size_t>(rate) / 10 <= mix.size() / 2; start += static_cast<size_t>(rate) / 20)
    best = std::max(best, dsdtest::tone_amplitude(mix.data(), start, static_cast<size_t>(rate) / 10, 2, 0, rate, 1000));
  EXPECT_NEAR(dsdtest::db(best / 0.25), 4.0, 0.5) << "mixer at " << rate << " Hz";
}

TEST_F(DsdApp, DriverWithoutNativeDsdAsksOnceThenPlaysPcm) {
  ASSERT_TRUE(start("output_device=1\noutput_mode=1\nsdm_dsd_rate=64\nasio_driver_idx=0\n",
                    {asio_fx::virtual_driver("PCM DAC", "speed=manual\ntype=float32\nfile=" + cap + "\n")}))
      << log();
  static int asked = 0;
  asked = 0;
  SDL_SetMessageBoxAnswerHook([](const SDL_MessageBoxData*, void*) { return ++asked, 1; }, nullptr);
  app_send_drop(c, {dsf("a.dsf", dsdsess::tone_bits(64, 2, 2822400))});
  ASSERT_TRUE(app_run_until(c, [&] {
    asio_fx::virtual_step(1);
    return asked == 1 && !c->file_selected && c->pcm_fallback_asio.load() && c->dac_output_mode == CFG_OUTPUT_PCM;
  }, 15000)) << log();
  EXPECT_NE(read_file(app_config_path()).find("output_mode=0"), std::string::npos);
  EXPECT_TRUE(g_ui_reload_last_stage == UI_RELOAD_OPEN_DRIVER || g_ui_reload_last_stage == UI_RELOAD_PROBE_RATES)
      << "the PCM output's driver is opened under the card: " << g_ui_reload_last_stage;
  // The file plays as PCM through the ASIO PCM output (the driver is
  // stepped until it is heard: a busy machine's feed may start after the
  // driver has played silence for a while).
  EXPECT_TRUE(app_run_until(c, [&] {
    asio_fx::virtual_step(2);
    return count_audible(read_floats(cap)) > 1000u;
  }, 15000)) << log();
  EXPECT_EQ(asked, 1);
}

// A native DSD output whose driver refuses its buffers ends at once with the
// driver's reason: no session stays open to play silence. Refused in the DSD
// format only, the question is asked and the file plays as PCM; refused in
// every format, nothing reaches the driver at all.
TEST_F(DsdApp, NativeDsdOutputWhoseBuffersAreRefusedEndsWithTheReason) {
  const struct Row {
    const char* refuse;
    bool pcm_on_the_driver;
  } rows[] = {{"createBuffers:dsd", true}, {"createBuffers", false}};
  static int asked = 0;
  static std::string asked_text;
  asked = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.refuse);
    // DSD512 goes through the downsampling output, not the native player.
    ASSERT_TRUE(start("output_device=1\noutput_mode=1\nsdm_dsd_rate=64\nasio_driver_idx=0\n",
                      {asio_fx::virtual_driver("Native DAC", std::string("dsd=64\ndsdtype=lsb\nspeed=manual\n"
                                                                         "dsdbuffer=1024:65536:8192:8\nrefuse=") +
                                                                 r.refuse + "\nfile=" + cap + "\n")}))
        << log();
    SDL_SetMessageBoxAnswerHook(
        [](const SDL_MessageBoxData* box, void*) {
          asked_text = box && box->message ? box->message : "";
          return ++asked, 1;
        },
        nullptr);
    const std::string p = media + "/refused.dsf";
    ASSERT_TRUE(dsdfix::write_file(
        p, dsdfix::dsf_with(dsdsess::tone_bits(512, 2, 22579200 / 5), [](dsdfix::DsfOptions& o) { o.bitclock = 22579200; })));
    app_send_drop(c, {p});
    ASSERT_TRUE(app_run_until(c, [&] {
      asio_fx::virtual_step(1);
      return !c->file_selected && log().find("[DSD-ASIO] Step 4 FAILED: ") != std::string::npos;
    }, 15000)) << log();
    const std::string text = log();
    const size_t at = text.find("[DSD-ASIO] Step 4 FAILED: ");
    EXPECT_NE(text.substr(at, text.find('\n', at) - at).find("DSD Phase 1 failed: createBuffers failed"),
              std::string::npos)
        << text.substr(at, 200);
    EXPECT_EQ(c->dsd_asio_out.load(), nullptr);
    EXPECT_EQ(g_ziv_active.load(), 0);
    if (r.pcm_on_the_driver) {
      // Asked once a run, with the driver's reason.
      EXPECT_EQ(asked, 1);
      EXPECT_NE(asked_text.find("DSD Phase 1 failed: createBuffers failed"), std::string::npos) << asked_text;
      // The file is heard as PCM through the same driver (stepped until it
      // is: a busy machine's feed may start after some silence).
      EXPECT_TRUE(app_run_until(c, [&] {
        asio_fx::virtual_step(2);
        return count_audible(read_floats(cap)) > 1000u;
      }, 15000)) << log();
    } else {
      // Nothing reaches the driver; the file is heard on the mixer instead.
      const std::string mixer = media + "/mixer.raw";
      ASSERT_TRUE(app_run_until(c, [&] {
        asio_fx::virtual_step(2);
        return count_audible(read_floats(mixer)) > 1000u;
      }, 15000)) << log();
      EXPECT_EQ(asio_fx::read_all(cap).size(), 0u) << "the driver played what no session gave it";
      EXPECT_FALSE(c->pcm_fallback_asio.load());
    }
    SDL_SetMessageBoxAnswerHook(nullptr, nullptr);
    app_stop_headless(c);
  }
}

// A DLNA item takes the output from a local DSD session (the session is
// closed, the SDL mixer plays again); a DSD file started in the player then
// ends the item and answers the player's own transport again.
TEST_F(DsdApp, ADlnaItemAndALocalDsfTakeTheOutputFromEachOther) {
  ASSERT_TRUE(start("output_device=1\noutput_mode=1\nsdm_dsd_rate=64\nasio_driver_idx=0\n",
                    {asio_fx::virtual_driver("Native DAC", "dsd=64\ndsdtype=lsb\nspeed=manual\n"
                                                           "dsdbuffer=1024:65536:8192:8\nfile=" + cap + "\n")}))
      << log();
  ASSERT_NE(c->dlna, nullptr);
  const std::string a = dsf("a.dsf", dsdsess::random_bits(2, 8 * 400000, 5));
  app_send_drop(c, {a});
  ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected && Ziv_IsStarted(); }, 10000)) << log();
  do_play_pause_fn(c);
  ASSERT_TRUE(app_run_until(c, [&] {
    asio_fx::virtual_step(2);
    return Ziv_GetPositionMs() > 0;
  }, 10000)) << log();

  const std::string track = media + "/item.wav";
  write_square_wav(track, 0.25, 3.0);
  WavServer server(track);
  dlna_push(server.uri());
  ASSERT_TRUE(app_run_until(c, [&] {
    asio_fx::virtual_step(1);
    return dlna_plays();
  }, 15000)) << log();
  EXPECT_EQ(g_ziv_active.load(), 0);
  EXPECT_EQ(c->local_was_ziv, 1);
  EXPECT_GT(c->local_ziv_position_ms, 0);
  EXPECT_EQ(c->dsd_asio_out.load(), nullptr);
  EXPECT_EQ(MIX_GetMasterGain(c->mixer), 1.0f);
  EXPECT_NE(log().find("[DLNA] Stopped local ZIV session (position "), std::string::npos);

  // The playlist pane's play (a drop is refused while an item streams).
  playlist_clear(c);
  ASSERT_EQ(playlist_append(c, a), 1);
  local_playlist_begin(c, 0);
  ASSERT_TRUE(app_run_until(c, [&] {
    asio_fx::virtual_step(1);
    return !c->file_selected && Ziv_IsStarted();
  }, 10000)) << log();
  EXPECT_EQ(c->play_mode.load(), APP_PLAY_LOCAL);
  EXPECT_EQ(c->dlna_streaming, 0);
  EXPECT_EQ(c->dlna_stream, nullptr);
  EXPECT_EQ(dlna_state(), "STOPPED");
  do_play_pause_fn(c);
  EXPECT_EQ(c->music_playing.load(), 1);
  EXPECT_NE(log().find("[DLNA] stream stopped (local playlist)"), std::string::npos);
}

// A file the DSD source turns away ends in its reason and plays nothing; a
// native session kept from the row before is closed, the mixer given back.
TEST_F(DsdApp, RefusedFilesEndInTheirReasonAndCloseTheKeptSession) {
  ASSERT_TRUE(start("output_device=1\noutput_mode=1\nsdm_dsd_rate=64\nasio_driver_idx=0\n",
                    {asio_fx::virtual_driver("Native DAC", "dsd=64\ndsdtype=lsb\nspeed=manual\n"
                                                           "dsdbuffer=1024:65536:8192:8\nfile=" + cap + "\n")}))
      << log();
  app_send_drop(c, {dsf("good.dsf", dsdsess::random_bits(2, 8 * 60000, 1))});
  ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected && Ziv_IsStarted(); }, 10000)) << log();
  const Bits b = dsdsess::random_bits(2, 8 * 4096, 3);
  const struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } rows[] = {
      {"nine.dsf", dsdfix::dsf_with(b, [](dsdfix::DsfOptions& o) { o.channels_field = 9; }), "DSF channel count 9 outside 1..8"},
      {"block0.dsf", dsdfix::dsf_with(b, [](dsdfix::DsfOptions& o) { o.block_field = 0; }), "DSF block size 0 out"},
      {"rate0.dff", dsdfix::dff_with(b, [](dsdfix::DffOptions& o) { o.bitclock = 0; }), "DSDIFF sample rate missing or zero"},
      {"past.dff", dsdfix::dff_with(b, [](dsdfix::DffOptions& o) { o.sound_size_delta = 1 << 24; }), "does not fit the file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string p = media + "/" + r.name;
    ASSERT_TRUE(dsdfix::write_file(p, r.bytes));
    app_send_drop(c, {p});
    ASSERT_TRUE(app_run_until(c, [&] { return log().find("Failed to load: " + p) != std::string::npos; }, 10000)) << log();
    const std::string text = log();
    const size_t at = text.find("[DSD] Refused DSD file: ", text.find("[DSD] Failed to open: " + p));
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(r.reason), std::string::npos) << text.substr(at, 200);
    EXPECT_EQ(c->dsd_file, nullptr);
    EXPECT_EQ(g_current_dsd_file.load(), nullptr);
    EXPECT_EQ(c->music_playing.load(), 0);
    EXPECT_EQ(g_ziv_active.load(), 0);
    EXPECT_FALSE(Ziv_IsStarted());
    EXPECT_EQ(MIX_GetMasterGain(c->mixer), 1.0f);
  }
  EXPECT_NE(log().find("closing preserved ZIV session"), std::string::npos);
}

// An AirPlay sender takes the output from a native DSD session on ASIO and
// from a DoP session on the exclusive route; each comes back, paused at its
// position with the mixer muted, when the sender leaves.
TEST_F(DsdApp, AirPlayTakesTheDsdSessionAndGivesItBackPaused) {
  aptest::Scripted lib;
  ASSERT_TRUE(lib.run);
  const Bits bits = dsdsess::random_bits(2, 8 * 400000, 9);
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native DSD on ASIO" : "DoP on the exclusive route");
    if (native) {
      ASSERT_TRUE(start("output_device=1\noutput_mode=1\nsdm_dsd_rate=64\nasio_driver_idx=0\n",
                        {asio_fx::virtual_driver("Native DAC", "dsd=64\ndsdtype=lsb\nspeed=manual\n"
                                                               "dsdbuffer=1024:65536:8192:8\nfile=" + cap + "\n")}))
          << log();
    } else {
      ASSERT_EQ(AudioEndpoint_SetVirtualEndpoints(("DoP DAC,formats=s24,speed=manual,file=" + cap).c_str()), 1);
      ASSERT_TRUE(start("output_device=2\noutput_mode=1\nsdm_dsd_rate=64\nwasapi_device=DoP DAC\n")) << log();
    }
    auto active = [&] { return native ? g_ziv_active.load() == 1 : g_dop_active.load() == 1; };
    auto position = [&] { return native ? Ziv_GetPositionMs() : DopPlayer_GetPositionMs(); };
    auto step = [&] {
      if (native) asio_fx::virtual_step(2);
      else AudioEndpoint_VirtualTick("DoP DAC", 1);
    };
    app_send_drop(c, {dsf(native ? "n.dsf" : "d.dsf", bits)});
    ASSERT_TRUE(app_run_until(c, [&] { return !c->file_selected && active(); }, 10000)) << log();
    do_play_pause_fn(c);
    ASSERT_TRUE(app_run_until(c, [&] {
      step();
      return position() > 100;
    }, 10000)) << log();
    do_play_pause_fn(c);
    ASSERT_EQ(c->music_playing.load(), 0);
    // The feed may finish a block it began before the pause (its position is
    // what it has read): take the position once it holds still.
    int64_t at = position();
    for (int k = 0; k < 40; k++) {
      app_run_until(c, [] { return false; }, 50);
      const int64_t now = position();
      if (now == at) break;
      at = now;
    }

    ASSERT_TRUE(lib.run("connect iPhone dev9\nformat 44100 2 16\ntone 1000 0.5 300\n"));
    ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_AIRPLAY; }, 5000)) << log();
    EXPECT_FALSE(active());
    EXPECT_EQ(native ? c->local_was_ziv : c->local_was_dop, 1);
    EXPECT_EQ(native ? c->local_ziv_position_ms : c->local_dop_position_ms, at);
    EXPECT_EQ(MIX_GetMasterGain(c->mixer), 1.0f) << "AirPlay plays through the mixer";
    ASSERT_TRUE(lib.run("disconnect\n"));
    ASSERT_TRUE(app_run_until(c, [&] { return c->play_mode.load() == APP_PLAY_LOCAL; }, 5000)) << log();
    ASSERT_TRUE(active()) << log();
    EXPECT_EQ(c->music_playing.load(), 0);
    EXPECT_EQ(MIX_GetMasterGain(c->mixer), 0.0f);
    EXPECT_EQ(native ? c->local_was_ziv : c->local_was_dop, 0);
    EXPECT_NE(log().find(native ? "AirPlay: auto-resumed ZIV playback" : "[DoP] AirPlay: auto-restored DoP session at "),
              std::string::npos)
        << log();
    // Paused where it was: Play goes on from there, not from the start.
    do_play_pause_fn(c);
    EXPECT_EQ(c->music_playing.load(), 1);
    ASSERT_TRUE(app_run_until(c, [&] {
      step();
      return position() > 0;
    }, 5000)) << log();
    EXPECT_GE(position(), at - 5);
    lib.wait(5000);
    app_stop_headless(c);
    c = nullptr;
    AudioEndpoint_SetVirtualEndpoints("");
  }
}
