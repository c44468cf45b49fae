// The processing-mode switch on a loaded engine: the edge cases on the
// exclusive route against virtual endpoints (PCM rates, DoP gears, refused
// gears and their rollback, mono and 48 kHz sources, the drop to PCM), the
// live switch on the shared route, and the processing setters.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "dsp/hq_dac_upsample.h"
#include "engine/ffmpeg_player.h"
#include "ffp_fixtures.h"
#include "output/wasapi_exclusive.h"
#include "platform/sdl3.h"

using namespace ffp_fixtures;

namespace {

struct ModeRow {
  const char* id;  // the test's name
  const char* name;
  const char* quirks;  // extra endpoint keys
  int channels, rate;
  int start_mode, start_gear;
  bool playing;  // switched while playing (else loaded, then Play)
  int to_mode, to_gear;
  // What must hold afterwards.
  int want_mode, want_stream_rate, want_dsd, want_stream_ch, want_gear, want_p2d_gear;
  bool ring_kept;
};

const ModeRow kExclusiveRows[] = {
    {"NotStarted0to1", "loaded, not started: 0 -> 1, Play opens at the target", "", 2, 44100, 0, 64, false, 1, 64,
     1, 352800, WASAPI_DSD_OFF, 2, 64, 0, false},
    {"Pcm0to1", "playing PCM 0 -> 1: PCM stream at the target", "", 2, 44100, 0, 64, true, 1, 64,
     1, 352800, WASAPI_DSD_OFF, 2, 64, 0, false},
    {"Hq1to2SameRate", "playing 1 -> 2 at the same rate: the ring is kept", "", 2, 44100, 1, 64, true, 2, 64,
     2, 352800, WASAPI_DSD_OFF, 2, 64, 0, true},
    {"Pcm0to3", "playing PCM 0 -> 3: DoP DSD64", "", 2, 44100, 0, 64, true, 3, 64,
     3, 176400, WASAPI_DSD_DOP, 2, 64, 64, true},
    {"Dsd128RefusedGear256", "DSD128 playing, DSD256 refused: back to DSD128 at its DoP rate", ",refuse=705600",
     2, 44100, 3, 128, true, 3, 256, 3, 352800, WASAPI_DSD_DOP, 2, 128, 128, true},
    {"PcmDsd128Refused", "PCM playing, DSD128 refused: DSD64 at 176400 Hz, never the PCM rate", ",refuse=352800",
     2, 44100, 0, 64, true, 3, 128, 3, 176400, WASAPI_DSD_DOP, 2, 64, 64, true},
    {"EveryDopRefused", "PCM playing, every DoP rate refused: direct PCM goes on", ",refuse=176400:352800",
     2, 44100, 0, 64, true, 3, 128, 0, 44100, WASAPI_DSD_OFF, 2, 64, 0, true},
    {"Dsd64to0", "DSD64 playing -> 0: PCM at the source rate", "", 2, 44100, 3, 64, true, 0, 64,
     0, 44100, WASAPI_DSD_OFF, 2, 64, 0, true},
    {"Gear512", "PCM playing -> 3 at gear 512: DSD256 and its DoP rate", "", 2, 44100, 0, 64, true, 3, 512,
     3, 705600, WASAPI_DSD_DOP, 2, 512, 256, true},
    {"MonoPcmTo3", "mono PCM playing -> 3: the stream is reopened in stereo", "", 1, 44100, 0, 64, true, 3, 64,
     3, 176400, WASAPI_DSD_DOP, 2, 64, 64, false},
    {"MonoDsdTo0", "mono DSD playing -> 0: the stereo stream carries the mono ring", "", 1, 44100, 3, 64, true, 0, 64,
     0, 44100, WASAPI_DSD_OFF, 2, 64, 0, false},
    {"Pcm48kTo3", "48 kHz PCM playing -> 3: the ring moves to 44.1 kHz", "", 2, 48000, 0, 64, true, 3, 64,
     3, 176400, WASAPI_DSD_DOP, 2, 64, 64, false},
};

// Test names and the value gtest prints: the row's id.
void PrintTo(const ModeRow& r, std::ostream* os) { *os << r.id; }

}  // namespace

// One row per test, so the rows run side by side.
struct FFmpegPlayerModeThreadExclusive : testing::TestWithParam<ModeRow> {};

TEST_P(FFmpegPlayerModeThreadExclusive, EdgeCase) {
  TempDir dir;
  {
    const ModeRow& r = GetParam();
    SCOPED_TRACE(r.name);
    VirtualEndpoints ep(std::string("DAC,formats=s24:f32,minperiod=10,period=10,speed=3") + r.quirks);
    ASSERT_EQ(ep.count, 1);
    const std::string flac = dir.file(std::to_string(r.channels) + "_" + std::to_string(r.rate) + ".flac");
    if (access(flac.c_str(), F_OK) != 0) {
      ASSERT_TRUE(write_flac(flac, r.channels, r.rate, 16, tone_codes(3 * (int64_t)r.rate, r.rate, r.channels, 0.5)));
    }
    Engine e;
    ASSERT_TRUE(load_exclusive(e.p, flac, r.start_mode, r.start_gear));
    int64_t before = 0;
    uint32_t gen = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (r.playing) {
      ASSERT_TRUE(FFmpegPlayer_Play(e.p));
      ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= 100 * kFfpTestScale; }, 10000));
      before = FFmpegPlayer_GetPositionMs(e.p);
      gen = probe(e.p).ring_gen;
      t0 = std::chrono::steady_clock::now();
    }
    FFmpegPlayer_SetDSDRate(e.p, r.to_gear);
    FFmpegPlayer_SetHqMode(e.p, r.to_mode);
    if (!r.playing) {
      // Nothing opens before Play on the exclusive route.
      EXPECT_EQ(probe(e.p).wasapi_out, nullptr);
      EXPECT_EQ(probe(e.p).audio_stream, nullptr);
      ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    } else {
      const int64_t after = FFmpegPlayer_GetPositionMs(e.p);
      const double elapsed_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_EQ(probe(e.p).ring_gen == gen, r.ring_kept);
      // A switch restarts at the position reached, never before it. The
      // position counts what the feed took, so it may be ahead by what the
      // feed took meanwhile: a block or two, the stream's ring that a
      // rebuilt stream fills at once (8 periods of 50 ms), and what the
      // endpoint played during the switch at its 3 x speed.
      EXPECT_GE(after, before);
      EXPECT_LE((double)after, (double)before + 2 * 93 + 400 + 3 * elapsed_ms);
    }
    EXPECT_EQ(probe(e.p).play_mode, r.want_mode);
    EXPECT_EQ(probe(e.p).dsd_rate, r.want_gear);
    ASSERT_NE(probe(e.p).wasapi_out, nullptr);
    EXPECT_EQ(probe(e.p).audio_stream, nullptr);
    EXPECT_EQ(WasapiExclusive_GetMode(probe(e.p).wasapi_out), 1);
    EXPECT_EQ(WasapiExclusive_GetSampleRate(probe(e.p).wasapi_out), r.want_stream_rate);
    EXPECT_EQ(WasapiExclusive_GetDSDMode(probe(e.p).wasapi_out), r.want_dsd);
    EXPECT_EQ(WasapiExclusive_GetChannels(probe(e.p).wasapi_out), r.want_stream_ch);
    EXPECT_EQ(WasapiExclusive_GetBitsPerSample(probe(e.p).wasapi_out), r.want_dsd == WASAPI_DSD_DOP ? 24 : 32);
    int gear = -1, clock = -1;
    FFmpegPlayer_GetP2DInfo(e.p, &gear, &clock);
    EXPECT_EQ(gear, r.want_p2d_gear);
    EXPECT_EQ(clock, r.want_p2d_gear * 44100);
    EXPECT_EQ(probe(e.p).has_dop_enc, r.want_mode == FFP_MODE_DSD);
    // Whatever happened, the ring has a working consumer.
    const int64_t at = FFmpegPlayer_GetPositionMs(e.p);
    EXPECT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= at + 150 * kFfpTestScale; }, 15000))
        << "stuck at " << FFmpegPlayer_GetPositionMs(e.p) << " ms";
    std::printf("[ mode ] %-70s -> mode %d, %d Hz %s, position %lld -> %lld ms\n", r.name, probe(e.p).play_mode,
                WasapiExclusive_GetSampleRate(probe(e.p).wasapi_out),
                WasapiExclusive_GetDSDMode(probe(e.p).wasapi_out) == WASAPI_DSD_DOP ? "DoP" : "PCM", (long long)before,
                (long long)FFmpegPlayer_GetPositionMs(e.p));
    FFmpegPlayer_Stop(e.p);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FFmpegPlayerModeThreadExclusive, testing::ValuesIn(kExclusiveRows),
                         [](const testing::TestParamInfo<ModeRow>& i) { return std::string(i.param.id); });

TEST(FFmpegPlayerModeThreadShared, LiveDirectToHqResumesAtItsPosition) {
  TempDir dir;
  // Both channels a slow ramp: its value names the time it was played at.
  const int rate = 44100;
  const double secs = 3.0;
  std::vector<double> codes;
  for (int64_t n = 0; n < (int64_t)(secs * rate); n++) {
    double v = -0.9 + 1.8 * (double)n / (secs * rate);
    codes.push_back(std::lround(v * 32767.0));
    codes.push_back(std::lround(v * 32767.0));
  }
  const std::string wav = dir.file("ramp.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, rate, codes));
  // The device in real time, as the position's clock counts: faster, the
  // few milliseconds a busy machine takes between reading the position and
  // the switch reading it again grow to more than the tolerance below.
  DiskAudio disk(DiskAudio::kRealTime);
  ASSERT_TRUE(disk.ok);
  int64_t before = 0, after = 0;
  {
    Engine e;
    FFmpegPlayer_SetTargetSampleRate(e.p, 88200);
    ASSERT_TRUE(FFmpegPlayer_Load(e.p, wav.c_str()));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= 700; }, 10000));
    before = FFmpegPlayer_GetPositionMs(e.p);
    FFmpegPlayer_SetHqMode(e.p, FFP_MODE_HQ);  // reopens the device at 88.2 kHz (its file restarts)
    after = FFmpegPlayer_GetPositionMs(e.p);
    EXPECT_EQ(FFmpegPlayer_GetOutputRate(e.p), 88200);
    EXPECT_EQ(probe(e.p).stream_freq, 88200);
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= after + 200; }, 10000));
    FFmpegPlayer_Stop(e.p);
  }
  disk.close();
  std::vector<float> s = disk.samples();
  size_t i0 = 0;
  while (i0 + 1 < s.size() && std::fabs(s[i0]) < 0.01f) i0 += 2;
  // 10 ms in, past the resampler's start.
  const size_t at = i0 + 2 * 882;
  ASSERT_LT(at, s.size());
  const double t_ms = ((double)s[at] + 0.9) / 1.8 * secs * 1000.0 - 10.0;
  std::printf("[ mode ] live 0 -> 1: position %lld ms before the switch, %lld after; sound resumes at %.1f ms\n",
              (long long)before, (long long)after, t_ms);
  EXPECT_NEAR(t_ms, (double)before, 50.0);
  EXPECT_NEAR((double)after, (double)before, 50.0);
}

TEST(FFmpegPlayerModeSetters, ClampsAndKeptValues) {
  // NULL is ignored everywhere.
  FFmpegPlayer_SetHqMode(nullptr, 3);
  FFmpegPlayer_SetDSDRate(nullptr, 128);
  FFmpegPlayer_SetSDMModType(nullptr, 2);
  FFmpegPlayer_GetP2DInfo(nullptr, nullptr, nullptr);
  EXPECT_EQ(FFmpegPlayer_GetP2DLinkState(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(FFmpegPlayer_GetP2DModType(nullptr), -1);

  Engine e;
  // Each setter's clamp, as the engine keeps the value.
  struct Row {
    const char* name;
    void (*set)(FFmpegPlayer*, int);
    int FFmpegPlayerProbe::*kept;
    int in, want;
  } rows[] = {
      {"SDM type out of range", FFmpegPlayer_SetSDMModType, &FFmpegPlayerProbe::sdm_mod_type, 5, 1},
      {"SDM type", FFmpegPlayer_SetSDMModType, &FFmpegPlayerProbe::sdm_mod_type, 2, 2},
      {"filter below", FFmpegPlayer_SetResamplerFilter, &FFmpegPlayerProbe::poly_quality, -1, 0},
      {"filter above", FFmpegPlayer_SetResamplerFilter, &FFmpegPlayerProbe::poly_quality, 7, 2},
      {"target 0", FFmpegPlayer_SetTargetSampleRate, &FFmpegPlayerProbe::target_sample_rate, 0, 352800},
      {"gear 96 ignored", FFmpegPlayer_SetDSDRate, &FFmpegPlayerProbe::dsd_rate, 96, 64},
      {"volume above", FFmpegPlayer_SetVolume, &FFmpegPlayerProbe::volume, 150, 100},
      {"volume below", FFmpegPlayer_SetVolume, &FFmpegPlayerProbe::volume, -5, 0},
  };
  for (const Row& r : rows) {
    r.set(e.p, r.in);
    EXPECT_EQ(probe(e.p).*r.kept, r.want) << r.name;
  }

  // Without a file the switch only stores the mode and makes or frees the
  // DoP encoder.
  FFmpegPlayer_SetHqMode(e.p, FFP_MODE_DSD);
  EXPECT_EQ(probe(e.p).play_mode, FFP_MODE_DSD);
  EXPECT_TRUE(probe(e.p).has_dop_enc);
  FFmpegPlayer_SetHqMode(e.p, FFP_MODE_HQ);
  EXPECT_FALSE(probe(e.p).has_dop_enc);

  // Kept values seed the first track's engine.
  FFmpegPlayer_SetNSOrder(e.p, 9);
  FFmpegPlayer_SetDitherType(e.p, 2);
  FFmpegPlayer_SetUpsampleRatio(e.p, 4);
  TempDir dir;
  write_bytes(dir.file("a.wav"), wav_file(WavFmt::S16, 1, 44100, std::vector<double>(4410, 0.0)));
  ASSERT_TRUE(FFmpegPlayer_Load(e.p, dir.file("a.wav").c_str()));
  ASSERT_NE(probe(e.p).hq_dac, nullptr);
  EXPECT_EQ(HqDac_GetNSOrder(probe(e.p).hq_dac), 9);
  EXPECT_EQ(HqDac_GetDitherType(probe(e.p).hq_dac), 2);
  EXPECT_EQ(HqDac_GetUpsampleRatio(probe(e.p).hq_dac), 4);
  // The gear is kept in mode 1; the live engine runs no modulator there.
  FFmpegPlayer_SetDSDRate(e.p, 128);
  EXPECT_EQ(probe(e.p).dsd_rate, 128);
  EXPECT_EQ(HqDac_GetSDMMode(probe(e.p).hq_dac), 0);
  // DSD mode on a mono file: stereo ring and engine, the source rate.
  FFmpegPlayer_SetHqMode(e.p, FFP_MODE_DSD);
  EXPECT_EQ(probe(e.p).ring_channels, 2);
  EXPECT_EQ(FFmpegPlayer_GetOutputRate(e.p), 44100);
  FFmpegPlayer_SetHqMode(e.p, FFP_MODE_DIRECT);
  EXPECT_EQ(probe(e.p).ring_channels, 1);
}
