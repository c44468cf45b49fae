// The exclusive route against virtual endpoints that run a few times faster
// than real time and record every byte they are given: bit-perfect PCM, DoP
// with its markers and bit count, the DSD decoded back to the tone, mono and
// 48 kHz sources in DSD mode, the end of a file, transport, and every
// fallback when the endpoint refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "dsd/pcm_to_dsd.h"
#include "engine/ffmpeg_player.h"
#include "ffp_fixtures.h"
#include "output/wasapi_exclusive.h"
#include "platform/audio_endpoint.h"
#include "platform/sdl3.h"

using namespace ffp_fixtures;

namespace {

// Frames of a float capture of `ch` channels; frames whose every sample is
// exactly 0 (the stream's padding while it waits for data) are dropped.
// Runs of such frames between sounding ones are counted in *silent_runs:
// inside the music they are dropouts (a pause makes one on purpose).
std::vector<float> sounding_frames(const std::vector<uint8_t>& raw, int ch, size_t* silent_runs = nullptr) {
  std::vector<float> all(raw.size() / sizeof(float)), out;
  if (!all.empty()) std::memcpy(all.data(), raw.data(), all.size() * sizeof(float));
  size_t runs = 0;
  bool in_silence = false;
  for (size_t i = 0; i + ch <= all.size(); i += ch) {
    bool zero = true;
    for (int c = 0; c < ch; c++) zero = zero && all[i + c] == 0.0f;
    if (zero) {
      in_silence = !out.empty();
      continue;
    }
    if (in_silence) runs++;
    in_silence = false;
    out.insert(out.end(), all.begin() + (long)i, all.begin() + (long)i + ch);
  }
  if (silent_runs) *silent_runs = runs;
  return out;
}

// Counter codes: frame n carries n + 1 (never 0 below 65535 frames).
std::vector<int32_t> counter_codes(int64_t frames, int channels) {
  std::vector<int32_t> c;
  for (int64_t n = 0; n < frames; n++)
    for (int k = 0; k < channels; k++) c.push_back(k == 0 && channels == 2 ? sine_code(n, 44100) : (int32_t)(n + 1));
  return c;
}

// Contiguous runs of frame indices named by the right-channel counter.
struct CounterRun {
  int64_t first, last;
};
std::vector<CounterRun> counter_runs(const std::vector<float>& s) {
  std::vector<CounterRun> runs;
  for (size_t i = 1; i < s.size(); i += 2) {
    int64_t f = counter_of(s[i]);
    if (!runs.empty() && f == runs.back().last + 1) runs.back().last = f;
    else runs.push_back({f, f});
  }
  return runs;
}

// Plays a loaded engine to its end on the exclusive route.
bool play_excl_to_end(FFmpegPlayer* p, int timeout_ms = 20000) {
  if (!FFmpegPlayer_Play(p)) return false;
  bool end = wait_for([&] { return FFmpegPlayer_IsEof(p); }, timeout_ms);
  FFmpegPlayer_Stop(p);
  return end;
}

}  // namespace

// ---------------------------------------------------------------------------
// PCM

TEST(FFmpegPlayerExclThreadPcm, DirectModeIsBitPerfectAtTheSourceRate) {
  struct Row {
    int channels, rate, bits;
  } rows[] = {{2, 44100, 16}, {1, 96000, 24}, {2, 192000, 24}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch " << r.rate << " Hz " << r.bits << " bit");
    TempDir dir;
    const std::string cap = dir.file("dac.raw");
    // The paced clock: a sanitized engine on a busy machine may not keep up
    // fast-forward, and the capture must show no dropout at all.
    VirtualEndpoints ep("DAC,rates=44100-192000,formats=f32,speed=" + testpace::speed() + ",file=" + cap);
    ASSERT_EQ(ep.count, 1);
    const int64_t frames = r.rate / 3;
    std::vector<int32_t> codes = counter_codes(frames, r.channels);
    const std::string flac = dir.file("a.flac");
    ASSERT_TRUE(write_flac(flac, r.channels, r.rate, r.bits, codes));
    {
      Engine e;
      ASSERT_TRUE(load_exclusive(e.p, flac, FFP_MODE_DIRECT));
      ASSERT_TRUE(FFmpegPlayer_Play(e.p));
      ASSERT_NE(probe(e.p).wasapi_out, nullptr);
      EXPECT_EQ(probe(e.p).audio_stream, nullptr);  // no SDL stream holds the endpoint
      EXPECT_EQ(WasapiExclusive_GetMode(probe(e.p).wasapi_out), 1);
      EXPECT_EQ(WasapiExclusive_GetSampleRate(probe(e.p).wasapi_out), r.rate);
      EXPECT_EQ(WasapiExclusive_GetChannels(probe(e.p).wasapi_out), r.channels);  // mono stays mono
      EXPECT_EQ(FFmpegPlayer_WasapiSharedFallback(), 0);
      ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 20000));
      EXPECT_NEAR((double)FFmpegPlayer_GetPositionMs(e.p), frames * 1000.0 / r.rate, 1.0);
      FFmpegPlayer_Stop(e.p);
    }
    size_t runs = 0;
    const std::vector<uint8_t> raw = read_all(cap);
    std::vector<float> s = sounding_frames(raw, r.channels, &runs);
    ASSERT_EQ(s.size(), codes.size());
    EXPECT_EQ(runs, 0u);  // no dropout inside the music
    // The stream started with the file's first frame: no buffer of silence
    // before it (the counter channel of frame 0 is 1, never 0).
    ASSERT_GE(raw.size(), sizeof(float) * r.channels);
    float first[2] = {0, 0};
    std::memcpy(first, raw.data(), sizeof(float) * r.channels);
    EXPECT_EQ(first[r.channels - 1], (float)(codes[r.channels - 1] / (r.bits > 16 ? 8388608.0 : 32768.0)));
    const double full = r.bits > 16 ? 8388608.0 : 32768.0;
    size_t diff = 0;
    for (size_t i = 0; i < s.size(); i++) diff += s[i] != (float)(codes[i] / full);
    EXPECT_EQ(diff, 0u);
    std::printf("[ excl ] %d ch %d Hz %d bit: %zu samples captured, %zu differ from the file\n", r.channels, r.rate,
                r.bits, s.size(), diff);
  }
}

TEST(FFmpegPlayerExclThreadPcm, VolumeFollowsTheLaw) {
  struct Row {
    int volume;
    float gain;
  } rows[] = {{100, 1.0f}, {50, 0.25f}, {0, 0.0f}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "volume " << r.volume);
    TempDir dir;
    const std::string cap = dir.file("dac.raw");
    VirtualEndpoints ep("DAC,formats=f32,speed=" + testpace::speed(8) + ",file=" + cap);
    std::vector<int32_t> codes = counter_codes(44100 / 8, 2);
    const std::string flac = dir.file("a.flac");
    ASSERT_TRUE(write_flac(flac, 2, 44100, 16, codes));
    {
      Engine e;
      ASSERT_TRUE(load_exclusive(e.p, flac, FFP_MODE_DIRECT));
      FFmpegPlayer_SetVolume(e.p, r.volume);
      ASSERT_TRUE(play_excl_to_end(e.p));
    }
    size_t runs = 0;
    std::vector<float> s = sounding_frames(read_all(cap), 2, &runs);
    if (r.gain == 0.0f) {
      EXPECT_TRUE(s.empty());  // silence, and nothing else
      continue;
    }
    ASSERT_EQ(s.size(), codes.size());
    EXPECT_EQ(runs, 0u);
    size_t diff = 0;
    for (size_t i = 0; i < s.size(); i++) diff += s[i] != (float)(codes[i] / 32768.0) * r.gain;
    EXPECT_EQ(diff, 0u);
  }
}

// Integer containers: tests/engine/ffmpeg_player_bitperfect_test.cpp.

// ---------------------------------------------------------------------------
// DoP

namespace {

struct DopResult {
  size_t frames = 0, audio = 0, bad_marker = 0;
  double amp[2] = {0, 0}, snr[2] = {0, 0};
  int stream_rate = 0, stream_ch = 0, gear = 0, bitclock = 0;
  int64_t position_ms = 0;
  uint64_t dropped = 0;
  int pending = 0;
  int64_t written = 0;
};

// Plays `path` in DSD mode at `gear` to a DoP endpoint and decodes what it
// captured.
void play_dop(const std::string& path, int gear, const std::string& decl_extra, DopResult* out) {
  TempDir dir;
  const std::string cap = dir.file("dop.raw");
  VirtualEndpoints ep("DoP DAC,formats=s24,minperiod=10,period=10" + decl_extra + ",file=" + cap);
  {
    Engine e;
    ASSERT_TRUE(load_exclusive(e.p, path, FFP_MODE_DSD, gear));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_NE(probe(e.p).wasapi_out, nullptr);
    out->stream_rate = WasapiExclusive_GetSampleRate(probe(e.p).wasapi_out);
    out->stream_ch = WasapiExclusive_GetChannels(probe(e.p).wasapi_out);
    EXPECT_EQ(WasapiExclusive_GetDSDMode(probe(e.p).wasapi_out), WASAPI_DSD_DOP);
    EXPECT_EQ(WasapiExclusive_GetBitsPerSample(probe(e.p).wasapi_out), 24);
    FFmpegPlayer_GetP2DInfo(e.p, &out->gear, &out->bitclock);
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 60000));
    int st = -1, rs = -1;
    unsigned age = 0;
    EXPECT_EQ(FFmpegPlayer_GetP2DLinkState(e.p, &st, &rs, &age), 1);
    EXPECT_NE(st, FFP_LINK_ERROR);
    out->position_ms = FFmpegPlayer_GetPositionMs(e.p);
    out->dropped = WasapiExclusive_GetDroppedFrames(probe(e.p).wasapi_out);
    out->pending = WasapiExclusive_GetRingPending(probe(e.p).wasapi_out);
    out->written = probe(e.p).dop_frames_written;
    FFmpegPlayer_Stop(e.p);
  }
  DopCapture d(read_all(cap));
  out->frames = d.frames();
  out->audio = d.audio_frames();
  out->bad_marker = d.first_bad_marker();
  const int factor = out->gear > 0 ? out->gear : 64;
  for (int c = 0; c < 2; c++) {
    std::vector<double> pcm = dsd_to_pcm(d.bits(c), factor);
    // Leave out the converter's start and the file's end.
    if (pcm.size() > 2000) pcm = std::vector<double>(pcm.begin() + 1000, pcm.end() - 600);
    fit_tone(pcm, 44100.0, 1000.0, &out->amp[c], &out->snr[c]);
  }
}

}  // namespace

struct GearRow {
  int gear, run_gear, dop_rate;
  double fast;  // the endpoint's clock, times the paced one
};
void PrintTo(const GearRow& r, std::ostream* os) { *os << "gear" << r.gear; }
struct FFmpegPlayerExclThreadDoP : testing::TestWithParam<GearRow> {};

TEST_P(FFmpegPlayerExclThreadDoP, MarkersBitCountAndTone) {
  TempDir dir;
  const int64_t frames = (int64_t)(44100 / 4 * kFfpTestScale);
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(frames, 44100, 2, 0.5)));
  {
    const GearRow& r = GetParam();
    SCOPED_TRACE(testing::Message() << "gear " << r.gear);
    DopResult res;
    play_dop(flac, r.gear, ",speed=" + testpace::speed(r.fast), &res);
    // Gear 512 runs as DSD256 everywhere: converter, DoP rate, report.
    EXPECT_EQ(res.gear, r.run_gear);
    EXPECT_EQ(res.bitclock, r.run_gear * 44100);
    EXPECT_EQ(res.stream_rate, r.dop_rate);
    EXPECT_EQ(res.stream_ch, 2);
    EXPECT_EQ(res.bad_marker, res.frames) << "marker alternation broken at frame " << res.bad_marker;
    // Every source frame became run_gear DSD bits per channel, all of them
    // handed to the stream. The capture lacks the encoder's 32 warm-up
    // frames (idle words in their place) and what the stream still held at
    // the end (64 frames at most).
    const double want = (double)frames * r.run_gear / 16.0;
    EXPECT_EQ((double)res.written, want);
    EXPECT_EQ(res.dropped, 0u);
    EXPECT_LE((double)res.audio, want - 32);
    EXPECT_GE((double)res.audio, want - 32 - 64);
    const double seconds = (double)res.audio * 16.0 / (r.run_gear * 44100.0);
    EXPECT_NEAR(seconds * 1000.0, (double)res.position_ms, 1.0);
    for (int c = 0; c < 2; c++) {
      // The modulator takes its input at half scale: the tone comes back at
      // 0.25 for 0.5.
      EXPECT_NEAR(20.0 * std::log10(res.amp[c] / 0.25), 0.0, 0.2) << "channel " << c;
      EXPECT_GT(res.snr[c], 40.0) << "channel " << c;
    }
    std::printf("[ dop  ] gear %d: DoP %d Hz, %zu frames captured (%zu audio, %.0f expected), markers ok, "
                "%.4f s of DSD, tone %.2f dB (of half scale), SNR %.1f / %.1f dB\n",
                r.gear, res.stream_rate, res.frames, res.audio, want, seconds, 20.0 * std::log10(res.amp[0] / 0.25),
                res.snr[0], res.snr[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Gears, FFmpegPlayerExclThreadDoP,
                         testing::Values(GearRow{64, 64, 176400, 4}, GearRow{128, 128, 352800, 3},
                                         GearRow{512, 256, 705600, 2}),
                         [](const testing::TestParamInfo<GearRow>& i) {
                           return "gear" + std::to_string(i.param.gear);
                         });

// Two tracks in a row in DSD mode on an endpoint whose buffer holds an odd
// number of frames (4233 at 176.4 kHz): each track opens its stream anew,
// and the marker alternation runs on across the change and after the end.
TEST(FFmpegPlayerExclThreadDoPTracks, MarkersAlternateAcrossATrackChange) {
  TempDir dir;
  const int64_t frames = (int64_t)(44100 / 4 * kFfpTestScale);
  const std::string a = dir.file("a.flac"), b = dir.file("b.flac");
  ASSERT_TRUE(write_flac(a, 2, 44100, 16, tone_codes(frames, 44100, 2, 0.5)));
  ASSERT_TRUE(write_flac(b, 2, 44100, 16, tone_codes(frames / 2 + 77, 44100, 2, 0.5)));
  const std::string cap = dir.file("dop.raw");
  VirtualEndpoints ep("DoP DAC,formats=s24,minperiod=24,period=24,speed=" + testpace::speed(4) + ",file=" + cap);
  int buffer = 0;
  {
    Engine e;
    for (const std::string& track : {a, b}) {
      FFmpegPlayer_Stop(e.p);
      ASSERT_TRUE(load_exclusive(e.p, track, FFP_MODE_DSD, 64));
      ASSERT_TRUE(FFmpegPlayer_Play(e.p));
      ASSERT_NE(probe(e.p).wasapi_out, nullptr);
      buffer = WasapiExclusive_GetBufferFrames(probe(e.p).wasapi_out);
      ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 60000));
    }
    FFmpegPlayer_Stop(e.p);
  }
  EXPECT_EQ(buffer % 2, 1) << buffer;
  DopCapture d(read_all(cap));
  ASSERT_GT(d.frames(), (size_t)frames * 64 / 16);
  EXPECT_EQ(d.first_bad_marker(), d.frames()) << "marker broken at frame " << d.first_bad_marker() << " of "
                                               << d.frames();
}

struct SourceRow {
  const char* name;
  int channels, rate;
};
void PrintTo(const SourceRow& r, std::ostream* os) { *os << r.channels << "ch" << r.rate; }
struct FFmpegPlayerExclThreadDoPSource : testing::TestWithParam<SourceRow> {};

TEST_P(FFmpegPlayerExclThreadDoPSource, PlaysAtTheRightSpeed) {
  {
    const SourceRow& r = GetParam();
    SCOPED_TRACE(r.name);
    TempDir dir;
    const double seconds = 0.25 * kFfpTestScale;
    const int64_t frames = (int64_t)(r.rate * seconds);
    const std::string flac = dir.file("tone.flac");
    ASSERT_TRUE(write_flac(flac, r.channels, r.rate, 16, tone_codes(frames, r.rate, r.channels, 0.5)));
    DopResult res;
    play_dop(flac, 64, ",speed=" + testpace::speed(4), &res);
    EXPECT_EQ(res.stream_ch, 2);
    EXPECT_EQ(res.bad_marker, res.frames);
    // The same stretch of DSD64 whatever the source: 2822400 / 16 DoP
    // frames a second (within the resampler's edges for other rates).
    const double want = 2822400.0 / 16.0 * seconds;
    EXPECT_NEAR((double)res.written, want, 8.0);
    EXPECT_NEAR((double)res.audio, want - 32 - 32, 40.0);
    EXPECT_NEAR((double)res.position_ms, seconds * 1000.0, 1.0);
    for (int c = 0; c < 2; c++) {
      // A tone read at the wrong speed or as stereo pairs misses the fit.
      EXPECT_NEAR(20.0 * std::log10(res.amp[c] / 0.25), 0.0, 0.2) << "channel " << c;
      EXPECT_GT(res.snr[c], 40.0) << "channel " << c;
    }
    std::printf("[ dop  ] %s: %zu audio DoP frames (%.0f expected), position %lld ms, tone %.2f dB SNR %.1f dB\n",
                r.name, res.audio, want, (long long)res.position_ms, 20.0 * std::log10(res.amp[0] / 0.25), res.snr[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(MonoAnd48k, FFmpegPlayerExclThreadDoPSource,
                         testing::Values(SourceRow{"mono 44.1 kHz", 1, 44100}, SourceRow{"stereo 48 kHz", 2, 48000},
                                         SourceRow{"mono 96 kHz", 1, 96000}),
                         [](const testing::TestParamInfo<SourceRow>& i) {
                           return std::to_string(i.param.channels) + "ch" + std::to_string(i.param.rate);
                         });

// ---------------------------------------------------------------------------
// End of file: the feed ends once the stream holds 64 frames or fewer.

TEST(FFmpegPlayerExclThreadEof, SixtyFivePendingFramesKeepItPlaying) {
  struct Row {
    int pending;
    bool ends;
  } rows[] = {{65, false}, {64, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.pending << " frames pending");
    TempDir dir;
    // Periods of 10 ms and a 50 ms buffer: 2205 frames per device period.
    VirtualEndpoints ep("Clocked,formats=f32,period=10,minperiod=10,speed=manual");
    const int bf = 2205;
    const int64_t frames = 3 * bf + r.pending;
    std::string wav = dir.file("a.wav");
    write_bytes(wav, wav_file(WavFmt::S16, 2, 44100, sine_counter_codes(frames, 44100)));
    Engine e;
    ASSERT_TRUE(load_exclusive(e.p, wav, FFP_MODE_DIRECT));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    WasapiExclusive* w = probe(e.p).wasapi_out;
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(WasapiExclusive_GetBufferFrames(w), bf);
    // The stream started with the track's first buffer.
    ASSERT_TRUE(
        wait_for([&] { return probe(e.p).eof_reached && WasapiExclusive_GetRingPending(w) == frames - bf; }, 5000));
    for (int k = 2; k <= 3; k++) {
      ASSERT_EQ(AudioEndpoint_VirtualTick("Clocked", 1), 1);
      ASSERT_TRUE(wait_for([&] { return WasapiExclusive_GetRingPending(w) == frames - k * bf; }, 5000));
    }
    SDL_Delay(60);  // the feed polls every 3 ms
    EXPECT_EQ(FFmpegPlayer_IsPlaying(e.p), !r.ends);
    EXPECT_EQ(FFmpegPlayer_IsEof(e.p), r.ends);
    if (!r.ends) {
      ASSERT_EQ(AudioEndpoint_VirtualTick("Clocked", 1), 1);
      EXPECT_TRUE(wait_for([&] { return !FFmpegPlayer_IsPlaying(e.p) && FFmpegPlayer_IsEof(e.p); }, 5000));
    }
    EXPECT_FALSE(FFmpegPlayer_WasStoppedByUser(e.p));  // the core moves on to the next row
    FFmpegPlayer_Stop(e.p);
  }
}

// ---------------------------------------------------------------------------
// Transport on the exclusive route

TEST(FFmpegPlayerExclThreadTransport, PauseSeekAndStopLoseNothing) {
  TempDir dir;
  const std::string cap = dir.file("dac.raw");
  VirtualEndpoints ep("DAC,formats=f32,speed=4,file=" + cap);
  const int64_t frames = 44100;
  std::string wav = dir.file("a.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, 44100, sine_counter_codes(frames, 44100)));
  {
    Engine e;
    ASSERT_TRUE(load_exclusive(e.p, wav, FFP_MODE_DIRECT));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= 150; }, 5000));
    FFmpegPlayer_Pause(e.p, true);
    // The stream plays out what it held, then nothing more is heard.
    const int64_t pos = settled_position(e.p);
    SDL_Delay(50);
    EXPECT_EQ(FFmpegPlayer_GetPositionMs(e.p), pos);
    FFmpegPlayer_Pause(e.p, false);
    ASSERT_TRUE(FFmpegPlayer_Seek(e.p, 600));
    EXPECT_GE(FFmpegPlayer_GetPositionMs(e.p), 600);
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 10000));
    FFmpegPlayer_Stop(e.p);
    EXPECT_FALSE(probe(e.p).audio_opened);  // the next Play opens the route afresh
    EXPECT_FALSE(probe(e.p).wasapi_feed_active);
    // Stop, then Play again from the start on a new stream.
    const uint64_t played = vstats("DAC").released_frames;
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    EXPECT_NE(probe(e.p).wasapi_out, nullptr);
    ASSERT_TRUE(wait_for([&] { return vstats("DAC").released_frames >= played + 4 * 2205; }, 5000));
    FFmpegPlayer_Stop(e.p);
  }
  std::vector<CounterRun> runs = counter_runs(sounding_frames(read_all(cap), 2));
  ASSERT_GE(runs.size(), 3u);
  // From the start to the seek (the pause only inserted silence), the seek
  // target to the end, then the second Play from frame 0.
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[1].first, 26460);
  EXPECT_EQ(runs[1].last, frames - 1);
  EXPECT_EQ(runs[2].first, 0);
  std::printf("[ excl ] transport: played 0..%lld, seek to %lld..%lld, replay 0..%lld\n", (long long)runs[0].last,
              (long long)runs[1].first, (long long)runs[1].last, (long long)runs[2].last);
}

TEST(FFmpegPlayerExclThreadTransport, RouteChangesWhilePlayingMoveTheOutput) {
  DiskAudio disk;
  ASSERT_TRUE(disk.ok);
  TempDir dir;
  VirtualEndpoints ep("DAC,formats=f32,speed=2");
  std::string wav = dir.file("a.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, 44100, sine_counter_codes(3 * 44100, 44100)));
  Engine e;
  FFmpegPlayer_SetWasapiDevice(e.p, 0);
  ASSERT_TRUE(FFmpegPlayer_Load(e.p, wav.c_str()));
  ASSERT_TRUE(FFmpegPlayer_Play(e.p));
  ASSERT_NE(probe(e.p).audio_stream, nullptr);
  ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= 100; }, 5000));
  auto advances = [&] {
    const int64_t at = FFmpegPlayer_GetPositionMs(e.p);
    return wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= at + 100; }, 5000);
  };
  // Shared -> exclusive: the SDL stream frees the endpoint, the feed takes over.
  FFmpegPlayer_SetOutputDevice(e.p, FFP_ROUTE_EXCLUSIVE);
  EXPECT_EQ(probe(e.p).audio_stream, nullptr);
  ASSERT_NE(probe(e.p).wasapi_out, nullptr);
  EXPECT_EQ(WasapiExclusive_GetMode(probe(e.p).wasapi_out), 1);
  EXPECT_TRUE(advances());
  // Given away and taken back (another output path borrows the endpoint).
  FFmpegPlayer_ReleaseWasapiExclusive(e.p);
  EXPECT_EQ(probe(e.p).wasapi_out, nullptr);
  EXPECT_EQ(vstats("DAC").open_clients, 0);
  FFmpegPlayer_RecreateWasapiExclusive(e.p);
  ASSERT_NE(probe(e.p).wasapi_out, nullptr);
  EXPECT_TRUE(advances());
  // Exclusive -> shared: the stream is closed, the SDL stream plays on.
  FFmpegPlayer_SetOutputDevice(e.p, FFP_ROUTE_SHARED);
  EXPECT_EQ(probe(e.p).wasapi_out, nullptr);
  EXPECT_EQ(vstats("DAC").open_clients, 0);
  ASSERT_NE(probe(e.p).audio_stream, nullptr);
  EXPECT_TRUE(advances());
  FFmpegPlayer_Stop(e.p);
}

// ---------------------------------------------------------------------------
// Fallbacks

TEST(FFmpegPlayerExclThreadFallback, RefusedRatePlaysSharedOnTheSameEndpoint) {
  TempDir dir;
  const std::string cap = dir.file("dac.raw");
  // Exclusive only at 48 kHz; shared takes any format and resamples itself.
  VirtualEndpoints ep("DAC,rates=48000,speed=8,mix=44100:2:f32,file=" + cap);
  LogCapture log;
  const int64_t frames = 44100 / 4;
  std::string wav = dir.file("a.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, 44100, sine_counter_codes(frames, 44100)));
  {
    Engine e;
    ASSERT_TRUE(load_exclusive(e.p, wav, FFP_MODE_DIRECT));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_NE(probe(e.p).wasapi_out, nullptr);
    EXPECT_EQ(WasapiExclusive_GetMode(probe(e.p).wasapi_out), 0);
    EXPECT_EQ(probe(e.p).wasapi_shared, 1);
    EXPECT_EQ(FFmpegPlayer_WasapiSharedFallback(), 1);
    EXPECT_EQ(probe(e.p).audio_stream, nullptr);
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 10000));
    FFmpegPlayer_Stop(e.p);
  }
  EXPECT_TRUE(log.has("WASAPI EXCLUSIVE Create FAILED"));
  EXPECT_TRUE(log.has("SDL shared fallback on the Config-selected endpoint"));
  std::vector<CounterRun> runs = counter_runs(sounding_frames(read_all(cap), 2));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[0].last, frames - 1);
}

TEST(FFmpegPlayerExclThreadFallback, AnotherNegotiatedRateIsClosedAndReported) {
  DiskAudio disk;
  ASSERT_TRUE(disk.ok);
  TempDir dir;
  // Exclusive refuses 44.1 kHz and the shared stream can only run at 48 kHz.
  VirtualEndpoints ep("DAC,rates=48000,sharedstrict,mix=48000:2:f32,speed=8");
  LogCapture log;
  std::string wav = dir.file("a.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, 44100, sine_counter_codes(44100 / 4, 44100)));
  {
    Engine e;
    ASSERT_TRUE(load_exclusive(e.p, wav, FFP_MODE_DIRECT));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    EXPECT_EQ(probe(e.p).wasapi_out, nullptr);  // closed, never left running at 48 kHz
    EXPECT_EQ(vstats("DAC").open_clients, 0);
    EXPECT_NE(probe(e.p).audio_stream, nullptr);  // the SDL stream plays instead
    EXPECT_EQ(FFmpegPlayer_WasapiSharedFallback(), 1);
    EXPECT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 10000));
    FFmpegPlayer_Stop(e.p);
  }
  EXPECT_TRUE(log.has("WASAPI SHARED rate mismatch: asked 44100 got 48000"));
}

TEST(FFmpegPlayerExclThreadFallback, DsdWithoutConverterDoesNotPlay) {
  TempDir dir;
  VirtualEndpoints ep("DoP DAC,formats=s24,speed=8");
  LogCapture log;
  std::string wav = dir.file("a.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, 48000, std::vector<double>(48000 / 4 * 2, 1000.0)));
  Engine e;
  ASSERT_TRUE(load_exclusive(e.p, wav, FFP_MODE_DSD));
  // A source rate the 44.1 kHz-family resampler cannot take stands for a
  // converter that cannot be built.
  const FFmpegPlayerProbe src = probe(e.p);
  FFmpegPlayer_TestSetSource(e.p, -src.src_rate, src.src_bit_depth);
  EXPECT_FALSE(FFmpegPlayer_Play(e.p));
  FFmpegPlayer_TestSetSource(e.p, src.src_rate, src.src_bit_depth);
  EXPECT_EQ(probe(e.p).wasapi_out, nullptr);
  EXPECT_EQ(probe(e.p).p2d, nullptr);
  EXPECT_FALSE(probe(e.p).audio_opened);
  EXPECT_FALSE(FFmpegPlayer_IsPlaying(e.p));
  EXPECT_FALSE(probe(e.p).decoder_thread);
  EXPECT_EQ(vstats("DoP DAC").open_clients, 0);
  EXPECT_TRUE(log.has("init FAILED — DSD refused"));
  EXPECT_TRUE(log.has("DSD refused: no PCM-to-DSD converter - playback not started"));
}

TEST(FFmpegPlayerExclThreadFallback, DopRefusedPlaysDirectPcm) {
  TempDir dir;
  const std::string cap = dir.file("dac.raw");
  // A float-only endpoint cannot carry DoP words.
  VirtualEndpoints ep("PCM DAC,formats=f32,speed=8,file=" + cap);
  LogCapture log;
  const int64_t frames = 44100 / 4;
  std::string wav = dir.file("a.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, 44100, sine_counter_codes(frames, 44100)));
  {
    Engine e;
    ASSERT_TRUE(load_exclusive(e.p, wav, FFP_MODE_DSD));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    EXPECT_EQ(probe(e.p).play_mode, FFP_MODE_DIRECT);
    ASSERT_NE(probe(e.p).wasapi_out, nullptr);
    EXPECT_EQ(WasapiExclusive_GetDSDMode(probe(e.p).wasapi_out), WASAPI_DSD_OFF);
    EXPECT_EQ(WasapiExclusive_GetSampleRate(probe(e.p).wasapi_out), 44100);
    EXPECT_EQ(probe(e.p).p2d, nullptr);
    EXPECT_FALSE(probe(e.p).has_dop_enc);
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 10000));
    FFmpegPlayer_Stop(e.p);
  }
  EXPECT_TRUE(log.has("DSD unavailable (the endpoint refuses DoP) -> direct PCM (mode 0)"));
  std::vector<CounterRun> runs = counter_runs(sounding_frames(read_all(cap), 2));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[0].last, frames - 1);
}
