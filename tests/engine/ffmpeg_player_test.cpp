// The file engine against generated fixtures: WAV bytes written here, FLAC
// written through FFmpeg's own encoder, and headless playback on SDL's disk
// driver, which writes every block the device plays into a file, so what the
// engine queued can be compared sample by sample.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "base/process_log.h"
#include "engine/ffmpeg_player.h"
#include "ffp_fixtures.h"
#include "platform/sdl3.h"

namespace {

// FFmpeg's own console chatter is off; the engine's log goes to the file
// named by FFP_TEST_LOG when that is set.
struct QuietEnvironment : testing::Environment {
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    if (const char* log = std::getenv("FFP_TEST_LOG")) ProcessLog_Open(true, log);
  }
};
const auto* const g_env = testing::AddGlobalTestEnvironment(new QuietEnvironment);

}  // namespace

using namespace ffp_fixtures;

// ---------------------------------------------------------------------------
// Loading

TEST(FFmpegPlayerLoad, FormatTable) {
  TempDir dir;
  const int64_t n = 4410;
  std::vector<double> mono(n, 100.0), stereo(n * 2, 100.0), six(n * 6, 100.0);
  write_bytes(dir.file("mono.wav"), wav_file(WavFmt::S16, 1, 44100, mono));
  write_bytes(dir.file("stereo.wav"), wav_file(WavFmt::S16, 2, 48000, stereo));
  write_bytes(dir.file("surround.wav"), wav_file(WavFmt::S24, 6, 96000, six));
  std::vector<int32_t> flac_codes(n * 2, 1000);
  ASSERT_TRUE(write_flac(dir.file("hi.flac"), 2, 88200, 24, flac_codes));
  write_bytes(dir.file("subs.srt"), std::vector<uint8_t>{});
  {
    std::ofstream f(dir.file("subs.srt"));
    f << "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n2\n00:00:01,000 --> 00:00:02,000\nworld\n\n";
  }
  struct Row {
    const char* file;
    bool loads;
    int rate, channels;
    int64_t duration_ms;
  } rows[] = {
      {"mono.wav", true, 44100, 1, 100},     {"stereo.wav", true, 48000, 2, 91},
      {"surround.wav", true, 96000, 2, 45},  {"hi.flac", true, 88200, 2, 50},
      {"subs.srt", false, 0, 0, 0},          {"missing.wav", false, 0, 0, 0},
  };
  Engine e;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    EXPECT_EQ(FFmpegPlayer_Load(e.p, dir.file(r.file).c_str()), r.loads);
    EXPECT_EQ(FFmpegPlayer_IsLoaded(e.p), r.loads);
    if (!r.loads) {
      EXPECT_FALSE(FFmpegPlayer_Play(e.p));  // nothing loaded: no output opens
      continue;
    }
    EXPECT_EQ(FFmpegPlayer_GetSourceRate(e.p), r.rate);
    EXPECT_EQ(FFmpegPlayer_GetSampleRate(e.p), r.rate);
    EXPECT_EQ(FFmpegPlayer_GetOutputRate(e.p), r.rate);  // direct mode
    EXPECT_EQ(FFmpegPlayer_GetChannels(e.p), r.channels);
    EXPECT_NEAR((double)FFmpegPlayer_GetDurationMs(e.p), (double)r.duration_ms, 2.0);
    EXPECT_FALSE(FFmpegPlayer_IsPlaying(e.p));
    EXPECT_FALSE(FFmpegPlayer_IsEof(e.p));
  }
}

TEST(FFmpegPlayerLoad, HqModeResamplesToTheTarget) {
  TempDir dir;
  write_bytes(dir.file("a.wav"), wav_file(WavFmt::S16, 2, 44100, std::vector<double>(8820, 0.0)));
  Engine e;
  FFmpegPlayer_SetTargetSampleRate(e.p, 96000);
  FFmpegPlayer_SetHqMode(e.p, FFP_MODE_HQ);  // before any file: only stored
  ASSERT_TRUE(FFmpegPlayer_Load(e.p, dir.file("a.wav").c_str()));
  EXPECT_EQ(FFmpegPlayer_GetOutputRate(e.p), 96000);
  EXPECT_TRUE(probe(e.p).has_poly);
  EXPECT_NE(probe(e.p).hq_dac, nullptr);
  FFmpegPlayer_SetHqMode(e.p, FFP_MODE_DIRECT);  // loaded, not playing
  EXPECT_EQ(FFmpegPlayer_GetOutputRate(e.p), 44100);
  EXPECT_FALSE(probe(e.p).has_poly);
  FFmpegPlayer_SetHqMode(e.p, FFP_MODE_DSD);
  EXPECT_EQ(FFmpegPlayer_GetOutputRate(e.p), 44100);  // DSD mode keeps the source rate
}

// ---------------------------------------------------------------------------
// Refused inputs: a file can never make FFmpeg open another file or a URL.

TEST(FFmpegPlayerRefuse, ProtocolsPlaylistsAndReferenceLists) {
  TempDir dir;
  std::string wav = dir.file("real.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, 44100, std::vector<double>(4410 * 2, 50.0)));
  {
    std::ofstream f(dir.file("list.m3u8"));
    f << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" << wav
      << "\n#EXTINF:1.0,\nhttp://198.51.100.7/seg.ts\n#EXT-X-ENDLIST\n";
  }
  {
    std::ofstream f(dir.file("list.ffconcat"));
    f << "ffconcat version 1.0\nfile '" << wav << "'\n";
  }
  const std::string inputs[] = {"concat:" + wav + "|" + wav, "http://198.51.100.7/a.wav", "file:" + wav,
                                "subfile,,start,0,end,0,,:" + wav, dir.file("list.m3u8"), dir.file("list.ffconcat")};
  Engine e;
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(FFmpegPlayer_Load(e.p, in.c_str()));
    EXPECT_FALSE(FFmpegPlayer_IsLoaded(e.p));
  }
  // The same file by its plain name loads; so does a name with ':' and ';'.
  EXPECT_TRUE(FFmpegPlayer_Load(e.p, wav.c_str()));
  std::string odd = dir.file("a:b;c.wav");
  write_bytes(odd, wav_file(WavFmt::S16, 2, 44100, std::vector<double>(4410 * 2, 50.0)));
  EXPECT_TRUE(FFmpegPlayer_Load(e.p, odd.c_str()));
}

TEST(FFmpegPlayerRefuse, PathAndDemuxerRules) {
  EXPECT_TRUE(ffp_path_has_protocol("http://x/a.flac"));
  EXPECT_TRUE(ffp_path_has_protocol("concat:a|b"));
  EXPECT_TRUE(ffp_path_has_protocol("file:a.wav"));
  EXPECT_FALSE(ffp_path_has_protocol("/music/a:b.wav"));
  EXPECT_FALSE(ffp_path_has_protocol("C:\\music\\a.wav"));
  EXPECT_FALSE(ffp_path_has_protocol("music/a.wav"));
  EXPECT_TRUE(ffp_demuxer_is_refused("hls"));
  EXPECT_TRUE(ffp_demuxer_is_refused("concat"));
  EXPECT_TRUE(ffp_demuxer_is_refused("dash"));
  EXPECT_TRUE(ffp_demuxer_is_refused("image2"));
  EXPECT_FALSE(ffp_demuxer_is_refused("wav"));
  EXPECT_FALSE(ffp_demuxer_is_refused("mov,mp4,m4a,3gp,3g2,mj2"));
  EXPECT_FALSE(ffp_demuxer_is_refused("flac"));
}

// ---------------------------------------------------------------------------
// Downmix and sample formats

TEST(FFmpegPlayerDownmix, OneImpulsePerChannel) {
  const float k7 = 0.7071f, k5 = 0.5f;
  // Expected (left, right) gain of an impulse in each source channel.
  struct Row {
    int channels;
    std::vector<std::pair<float, float>> gains;
  } rows[] = {
      {3, {{1, 0}, {0, 1}, {k7, k7}}},
      {4, {{1, 0}, {0, 1}, {k7, 0}, {0, k7}}},
      {5, {{1, 0}, {0, 1}, {k5, k5}, {k5, k5}, {k5, k5}}},
      {6, {{1, 0}, {0, 1}, {k7, k7}, {0, 0}, {k7, 0}, {0, k7}}},  // LFE dropped
      {7, {{1, 0}, {0, 1}, {k5, k5}, {k5, k5}, {k5, k5}, {k5, k5}, {k5, k5}}},
      {8, {{1, 0}, {0, 1}, {k7, k7}, {0, 0}, {k7, 0}, {0, k7}, {k5, 0}, {0, k5}}},
      {10, {{1, 0}, {0, 1}, {k5, k5}, {k5, k5}, {k5, k5}, {k5, k5}, {k5, k5}, {k5, k5}, {k5, k5}, {k5, k5}}},
  };
  for (const Row& r : rows) {
    for (int c = 0; c < r.channels; c++) {
      SCOPED_TRACE(testing::Message() << r.channels << " channels, impulse in " << c);
      // Three frames: the impulse sits in the middle one.
      std::vector<float> pcm(3 * r.channels, 0.0f);
      pcm[r.channels + c] = 1.0f;
      ffp_downmix_to_stereo(pcm.data(), 3, r.channels);
      EXPECT_EQ(pcm[0], 0.0f);
      EXPECT_EQ(pcm[1], 0.0f);
      EXPECT_EQ(pcm[2], r.gains[c].first);
      EXPECT_EQ(pcm[3], r.gains[c].second);
      EXPECT_EQ(pcm[4], 0.0f);
      EXPECT_EQ(pcm[5], 0.0f);
    }
  }
}

TEST(FFmpegPlayerFormats, EverySampleFormatWithinOneLsb) {
  // Codes on each format's own grid, so the exact value is known.
  const int n = 64, ch = 2;
  struct Row {
    AVSampleFormat fmt;
    double lsb;  // one step of the source format as a float value
  } rows[] = {
      {AV_SAMPLE_FMT_U8, 1.0 / 128},          {AV_SAMPLE_FMT_U8P, 1.0 / 128},
      {AV_SAMPLE_FMT_S16, 1.0 / 32768},       {AV_SAMPLE_FMT_S16P, 1.0 / 32768},
      {AV_SAMPLE_FMT_S32, 1.0 / 2147483648.0}, {AV_SAMPLE_FMT_S32P, 1.0 / 2147483648.0},
      {AV_SAMPLE_FMT_FLT, 0.0},               {AV_SAMPLE_FMT_FLTP, 0.0},
      {AV_SAMPLE_FMT_DBL, 0.0},               {AV_SAMPLE_FMT_DBLP, 0.0},
      {AV_SAMPLE_FMT_S64, 0x1p-63},           {AV_SAMPLE_FMT_S64P, 0x1p-63},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(av_get_sample_fmt_name(r.fmt));
    AVFrame* f = av_frame_alloc();
    f->format = r.fmt;
    f->nb_samples = n;
    av_channel_layout_default(&f->ch_layout, ch);
    ASSERT_GE(av_frame_get_buffer(f, 0), 0);
    std::vector<double> want(n * ch);
    const bool planar = av_sample_fmt_is_planar(r.fmt);
    for (int i = 0; i < n; i++)
      for (int c = 0; c < ch; c++) {
        // Full-scale sweep from -1 to just below +1, different per channel.
        double x = -1.0 + 2.0 * ((i * 7 + c * 13) % n) / n;
        uint8_t* plane = planar ? f->extended_data[c] : f->extended_data[0];
        int k = planar ? i : i * ch + c;
        switch (av_get_packed_sample_fmt(r.fmt)) {
          case AV_SAMPLE_FMT_U8: {
            int code = (int)std::floor(x * 128);
            plane[k] = (uint8_t)(code + 128);
            want[i * ch + c] = code / 128.0;
            break;
          }
          case AV_SAMPLE_FMT_S16: {
            int code = (int)std::floor(x * 32768);
            reinterpret_cast<int16_t*>(plane)[k] = (int16_t)code;
            want[i * ch + c] = code / 32768.0;
            break;
          }
          case AV_SAMPLE_FMT_S32: {
            int64_t code = (int64_t)std::floor(x * 2147483648.0) + 12345;
            reinterpret_cast<int32_t*>(plane)[k] = (int32_t)std::min<int64_t>(code, INT32_MAX);
            want[i * ch + c] = (double)reinterpret_cast<int32_t*>(plane)[k] / 2147483648.0;
            break;
          }
          case AV_SAMPLE_FMT_S64: {
            int64_t code = (int64_t)std::floor(x * 0x1p62) * 2;
            reinterpret_cast<int64_t*>(plane)[k] = code;
            want[i * ch + c] = (double)code * 0x1p-63;
            break;
          }
          case AV_SAMPLE_FMT_FLT:
            reinterpret_cast<float*>(plane)[k] = (float)x;
            want[i * ch + c] = (float)x;
            break;
          default:
            reinterpret_cast<double*>(plane)[k] = x + 1e-12;
            want[i * ch + c] = x + 1e-12;
            break;
        }
      }
    std::vector<float> out(n * ch, 99.0f);
    ASSERT_EQ(ffp_frame_to_float(f, 2, 2, out.data()), n);
    double worst = 0;
    for (int i = 0; i < n * ch; i++) worst = std::max(worst, std::fabs(out[i] - want[i]));
    // Float keeps 24 bits: finer source steps are held to float's own step.
    double tol = std::max(r.lsb, 0x1p-24);
    EXPECT_LE(worst, tol);
    // The mono ring takes the mean of both channels; a mono stream is doubled.
    std::vector<float> mono(n * ch);
    ASSERT_EQ(ffp_frame_to_float(f, 2, 1, mono.data()), n);
    for (int i = 0; i < n; i++) EXPECT_NEAR(mono[i], 0.5 * (want[2 * i] + want[2 * i + 1]), tol);
    av_frame_free(&f);
  }
}

TEST(FFmpegPlayerFormats, LayoutChangeIsBroughtToTheRingChannels) {
  // A 6-channel block arriving for a mono ring, a mono block for a stereo one.
  AVFrame* f = av_frame_alloc();
  f->format = AV_SAMPLE_FMT_FLTP;
  f->nb_samples = 4;
  av_channel_layout_default(&f->ch_layout, 6);
  ASSERT_GE(av_frame_get_buffer(f, 0), 0);
  for (int c = 0; c < 6; c++)
    for (int i = 0; i < 4; i++) reinterpret_cast<float*>(f->extended_data[c])[i] = c == 0 ? 0.5f : 0.0f;
  std::vector<float> out(4 * 6, 9.0f);
  ASSERT_EQ(ffp_frame_to_float(f, 2, 1, out.data()), 4);
  for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(out[i], 0.25f);
  av_frame_free(&f);

  AVFrame* m = av_frame_alloc();
  m->format = AV_SAMPLE_FMT_S16;
  m->nb_samples = 3;
  av_channel_layout_default(&m->ch_layout, 1);
  ASSERT_GE(av_frame_get_buffer(m, 0), 0);
  for (int i = 0; i < 3; i++) reinterpret_cast<int16_t*>(m->data[0])[i] = (int16_t)(1000 * (i + 1));
  std::vector<float> st(6, 9.0f);
  ASSERT_EQ(ffp_frame_to_float(m, 2, 2, st.data()), 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(st[2 * i], 1000.0f * (i + 1) / 32768.0f);
    EXPECT_EQ(st[2 * i + 1], st[2 * i]);
  }
  av_frame_free(&m);
}

// ---------------------------------------------------------------------------
// API rules

TEST(FFmpegPlayerApi, NullEngineAndClamps) {
  EXPECT_FALSE(FFmpegPlayer_Load(nullptr, "/x.wav"));
  EXPECT_FALSE(FFmpegPlayer_Play(nullptr));
  EXPECT_FALSE(FFmpegPlayer_Seek(nullptr, 10));
  EXPECT_FALSE(FFmpegPlayer_IsEof(nullptr));
  EXPECT_EQ(FFmpegPlayer_GetDurationMs(nullptr), 0);
  FFmpegPlayer_Stop(nullptr);
  FFmpegPlayer_Pause(nullptr, true);
  FFmpegPlayer_SetVolume(nullptr, 5);
  FFmpegPlayer_SetHqMode(nullptr, 1);
  FFmpegPlayer_SetGrowingFile(nullptr, 1);
  FFmpegPlayer_Destroy(nullptr);

  EXPECT_EQ(ffp_volume_gain(0), 0.0f);
  EXPECT_EQ(ffp_volume_gain(100), 1.0f);
  EXPECT_FLOAT_EQ(ffp_volume_gain(50), 0.25f);
  EXPECT_TRUE(ffp_is_same_rate_family(44100, 352800));
  EXPECT_FALSE(ffp_is_same_rate_family(44100, 48000));
  EXPECT_FALSE(ffp_is_same_rate_family(22050, 22050));

  // The setters' clamps are a table in ffmpeg_player_mode_test.cpp.
  Engine e;
  EXPECT_FALSE(FFmpegPlayer_Seek(e.p, 100));  // nothing loaded
}

// ---------------------------------------------------------------------------
// Headless playback on the disk driver (these run the decoder thread and
// SDL's audio thread, hence the Thread suites).

namespace {

// One stretch of output frames that follow each other in the source.
struct Segment {
  int64_t first;  // source frame of the segment's first frame
  int64_t frames;
  int64_t bad;    // frames whose samples differ from the source
  int64_t gaps;   // runs of all-zero frames inside it: dropouts, or a pause
};

// Splits stereo sine/counter output into contiguous stretches. All-zero
// frames (silence while the ring is empty or paused) separate nothing, but
// each run of them inside a stretch is counted in its gaps. A stretch may
// start at frame 0 or at one of `starts`; any other start is reported with
// first = -1.
std::vector<Segment> segments(const std::vector<float>& s, int rate, const std::vector<int64_t>& starts,
                              bool any_first_start = false) {
  std::vector<Segment> out;
  int64_t next = -1;
  bool silence = false;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == 0.0f && s[i + 1] == 0.0f) {
      silence = true;
      continue;
    }
    int c = counter_of(s[i + 1]);
    int64_t idx;
    if (next >= 0 && c == (int)(next & 0xFFFF)) {
      idx = next;
      if (silence) out.back().gaps++;
    } else {
      idx = -1;
      if (any_first_start && out.empty()) {
        // Unknown start: the counter and the sine name it within 8 wraps.
        for (int64_t k = 0; k < 8 && idx < 0; k++) {
          int64_t cand = c + 65536 * k;
          if (s[i] == sine_code(cand, rate) / 32768.0f) idx = cand;
        }
      }
      if (c == 0 && idx < 0) idx = 0;
      for (int64_t st : starts)
        if (idx < 0 && (st & 0xFFFF) == c) idx = st;
      out.push_back(Segment{idx, 0, 0, 0});
      if (idx < 0) {
        next = -1;
        continue;
      }
    }
    silence = false;
    Segment& g = out.back();
    g.frames++;
    if (s[i] != sine_code(idx, rate) / 32768.0f || s[i + 1] != counter_code(idx) / 32768.0f) g.bad++;
    next = idx + 1;
  }
  return out;
}

std::string sine_wav(const TempDir& dir, const char* name, int64_t frames, int rate = 44100) {
  std::string path = dir.file(name);
  write_bytes(path, wav_file(WavFmt::S16, 2, rate, sine_counter_codes(frames, rate)));
  return path;
}

}  // namespace

TEST(FFmpegPlayerThreadPlayback, SineComesOutSampleExactAndTheEndIsReported) {
  TempDir dir;
  const int64_t frames = 44100;
  std::string wav = sine_wav(dir, "sine.wav", frames);
  // The device in real time: the ring must never run dry for a DAC's pace
  // (far faster, a sanitized decoder on a busy machine may fall behind).
  DiskAudio disk(DiskAudio::kRealTime);
  ASSERT_TRUE(disk.ok) << SDL_GetError();
  {
    Engine e;
    ASSERT_TRUE(FFmpegPlayer_Load(e.p, wav.c_str()));
    FFmpegPlayer_SetVolume(e.p, 100);
    ASSERT_TRUE(play_to_end(e.p));
    EXPECT_TRUE(FFmpegPlayer_IsEof(e.p));
    EXPECT_FALSE(FFmpegPlayer_WasStoppedByUser(e.p));
    // The position is what was heard: the device's buffer plays out last.
    EXPECT_NEAR((double)settled_position(e.p), 1000.0, 1.0);
  }
  disk.close();
  std::vector<float> s = disk.samples();
  std::vector<Segment> g = segments(s, 44100, {});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].first, 0);
  EXPECT_EQ(g[0].frames, frames);
  EXPECT_EQ(g[0].bad, 0);
  // Not one frame of silence inside the track: the ring never ran dry.
  size_t i0 = first_sound(s, 2);
  for (int64_t k = 0; k < frames; k++) {
    ASSERT_EQ(s[(i0 + k) * 2], sine_code(k, 44100) / 32768.0f) << k;
    ASSERT_EQ(s[(i0 + k) * 2 + 1], counter_code(k) / 32768.0f) << k;
  }
  std::printf("[ sine ] %lld frames sample-exact after %zu leading silent frames\n", (long long)frames, i0);
}

// The shared route plays on the SDL device of the chosen endpoint (the one
// of the same name), sample-exact when the formats agree, and on the
// default device when the endpoint has no SDL device.
TEST(FFmpegPlayerThreadPlayback, SharedRoutePlaysOnTheChosenEndpoint) {
  TempDir dir;
  const int64_t frames = 11025;
  std::string wav = sine_wav(dir, "sine.wav", frames);
  const std::string desk = dir.file("desk.raw"), kitchen = dir.file("kitchen.raw");
  setenv("SONAVEIL_SDL_VIRTUAL_DEVICES",
         ("Desk DAC,rate=44100,speed=" + testpace::speed(8) + ",file=" + desk + ";Kitchen DAC,rate=44100,speed=" +
          testpace::speed(8) + ",file=" + kitchen)
             .c_str(),
         1);
  VirtualEndpoints ep("Desk DAC,default,formats=f32;Kitchen DAC,formats=f32;Lone DAC,formats=f32");
  ASSERT_EQ(ep.count, 3);
  DiskAudio disk;
  ASSERT_TRUE(disk.ok);
  LogCapture log;
  {
    Engine e;
    FFmpegPlayer_SetOutputDevice(e.p, FFP_ROUTE_SHARED);
    FFmpegPlayer_SetWasapiDevice(e.p, 1);
    ASSERT_TRUE(FFmpegPlayer_Load(e.p, wav.c_str()));
    ASSERT_TRUE(play_to_end(e.p));
    FFmpegPlayer_Stop(e.p);
    // An endpoint without an SDL device of its name: the default device.
    FFmpegPlayer_SetWasapiDevice(e.p, 2);
    ASSERT_TRUE(FFmpegPlayer_Load(e.p, wav.c_str()));
    ASSERT_TRUE(play_to_end(e.p));
    FFmpegPlayer_Stop(e.p);
  }
  disk.close();
  unsetenv("SONAVEIL_SDL_VIRTUAL_DEVICES");
  std::vector<float> k;
  {
    const std::vector<uint8_t> raw = read_all(kitchen);
    k.resize(raw.size() / 4);
    if (!k.empty()) std::memcpy(k.data(), raw.data(), raw.size());
  }
  std::vector<Segment> g = segments(k, 44100, {});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].first, 0);
  EXPECT_EQ(g[0].frames, frames);
  EXPECT_EQ(g[0].bad, 0);
  EXPECT_EQ(g[0].gaps, 0);
  EXPECT_TRUE(read_all(desk).empty());  // the other endpoint's device heard nothing
  std::vector<Segment> d = segments(disk.samples(), 44100, {});
  ASSERT_EQ(d.size(), 1u);  // the second play, on the default device
  EXPECT_EQ(d[0].frames, frames);
  EXPECT_TRUE(log.has("[FFmpeg] SDL output endpoint -> Kitchen DAC"));
  EXPECT_TRUE(log.has("[FFmpeg] WARN: WASAPI endpoint 'Lone DAC' (index 2) not found among"));
}

TEST(FFmpegPlayerThreadPlayback, StopThenPlayStartsOverOnTheKeptStream) {
  TempDir dir;
  const int64_t frames = 22050;
  std::string wav = sine_wav(dir, "sine.wav", frames);
  // Real time, so "no gaps" holds at a DAC's pace (a sanitized decoder on a
  // busy machine may fall behind a device far faster).
  DiskAudio disk(DiskAudio::kRealTime);
  ASSERT_TRUE(disk.ok);
  {
    Engine e;
    ASSERT_TRUE(FFmpegPlayer_Load(e.p, wav.c_str()));
    ASSERT_TRUE(play_to_end(e.p));
    FFmpegPlayer_Stop(e.p);
    EXPECT_TRUE(FFmpegPlayer_WasStoppedByUser(e.p));
    EXPECT_FALSE(FFmpegPlayer_IsPlaying(e.p));
    sdl3::SDL_AudioStream* kept = probe(e.p).audio_stream;
    EXPECT_NE(kept, nullptr);
    ASSERT_TRUE(play_to_end(e.p));  // no Load in between
    EXPECT_EQ(probe(e.p).audio_stream, kept);
    EXPECT_FALSE(FFmpegPlayer_WasStoppedByUser(e.p));
  }
  disk.close();
  std::vector<Segment> g = segments(disk.samples(), 44100, {});
  ASSERT_EQ(g.size(), 2u);
  for (const Segment& x : g) {
    EXPECT_EQ(x.first, 0);
    EXPECT_EQ(x.frames, frames);
    EXPECT_EQ(x.bad, 0);
    EXPECT_EQ(x.gaps, 0);
  }
}

TEST(FFmpegPlayerThreadPlayback, FormatsLayoutsAndVolume) {
  TempDir dir;
  const int n = 4410;
  // Signal on the format's grid; frame 0 is never silent.
  auto code = [](int i, int c, double full) {
    int k = ((i * 37 + c * 11) % 250) - 125;
    if (k == 0) k = 1;
    return std::floor(k / 128.0 * full);
  };
  struct Case {
    const char* name;
    WavFmt fmt;
    int channels;
    double full;  // code of full scale
    bool flac;
    int volume;
  } cases[] = {
      {"u8 mono", WavFmt::U8, 1, 128, false, 100},
      {"s16 mono", WavFmt::S16, 1, 32768, false, 100},
      {"s24 stereo", WavFmt::S24, 2, 8388608, false, 100},
      {"s32 stereo", WavFmt::S32, 2, 2147483648.0, false, 100},
      {"f32 stereo", WavFmt::F32, 2, 1.0, false, 100},
      {"f64 stereo", WavFmt::F64, 2, 1.0, false, 100},
      {"5.1 s16", WavFmt::S16, 6, 32768, false, 100},
      {"flac 24", WavFmt::S24, 2, 8388608, true, 100},
      {"s16 stereo at volume 50", WavFmt::S16, 2, 32768, false, 50},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<double> codes;
    for (int i = 0; i < n; i++)
      for (int c = 0; c < k.channels; c++)
        codes.push_back(k.channels < 6 ? code(i, c, k.full)
                        : c == 3      ? std::floor(0.9 * k.full)  // a loud LFE
                                      : std::floor(0.3 * code(i, c, k.full)));
    std::string path = dir.file(k.flac ? "x.flac" : "x.wav");
    if (k.flac) {
      std::vector<int32_t> ic(codes.begin(), codes.end());
      ASSERT_TRUE(write_flac(path, k.channels, 44100, 24, ic));
    } else {
      write_bytes(path, wav_file(k.fmt, k.channels, 44100, codes));
    }
    const int out_ch = std::min(k.channels, 2);
    std::vector<float> want;
    for (int i = 0; i < n; i++) {
      float x[8];
      for (int c = 0; c < k.channels; c++) x[c] = (float)(codes[(size_t)i * k.channels + c] / k.full);
      if (k.channels == 6) {
        want.push_back(x[0] + 0.7071f * (x[2] + x[4]));  // LFE (x[3]) is loud and dropped
        want.push_back(x[1] + 0.7071f * (x[2] + x[5]));
      } else {
        for (int c = 0; c < out_ch; c++) want.push_back(x[c] * ffp_volume_gain(k.volume));
      }
    }
    DiskAudio disk;
    ASSERT_TRUE(disk.ok);
    {
      Engine e;
      ASSERT_TRUE(FFmpegPlayer_Load(e.p, path.c_str()));
      EXPECT_EQ(FFmpegPlayer_GetChannels(e.p), out_ch);
      FFmpegPlayer_SetVolume(e.p, k.volume);
      ASSERT_TRUE(play_to_end(e.p));
    }
    disk.close();
    std::vector<float> s = disk.samples();
    size_t i0 = first_sound(s, out_ch);
    ASSERT_GE(s.size(), (i0 + n) * out_ch) << "first sound at frame " << i0;
    double worst = 0;
    for (int i = 0; i < n * out_ch; i++) worst = std::max(worst, (double)std::fabs(s[i0 * out_ch + i] - want[i]));
    // One step of the source grid (float's own step for 32 bits and float).
    double lsb = k.full > 1.0 ? std::max(1.0 / k.full, 0x1p-24) : 0x1p-24;
    EXPECT_LE(worst, lsb) << "worst error " << worst;
    std::printf("[ fmt  ] %-24s worst error %.3g (1 LSB %.3g)\n", k.name, worst, lsb);
  }
}

TEST(FFmpegPlayerThreadSeek, ContinuesFromTheRightSample) {
  TempDir dir;
  const int64_t frames = 3 * 44100;
  std::string wav = sine_wav(dir, "sine.wav", frames);
  DiskAudio disk(10);
  ASSERT_TRUE(disk.ok);
  int64_t pos_playing = -1, pos_paused = -1;
  {
    Engine e;
    ASSERT_TRUE(FFmpegPlayer_Load(e.p, wav.c_str()));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= 200; }, 5000));
    ASSERT_TRUE(FFmpegPlayer_Seek(e.p, 1000));
    pos_playing = FFmpegPlayer_GetPositionMs(e.p);
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= 1300; }, 5000));
    FFmpegPlayer_Pause(e.p, true);
    SDL_Delay(30);
    ASSERT_TRUE(FFmpegPlayer_Seek(e.p, 2000));
    pos_paused = FFmpegPlayer_GetPositionMs(e.p);
    SDL_Delay(30);
    EXPECT_EQ(FFmpegPlayer_GetPositionMs(e.p), pos_paused);  // nothing consumed while paused
    FFmpegPlayer_Pause(e.p, false);
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 10000));
    SDL_Delay(60);
    // Edges: below 0 lands at 0, past the end at the duration.
    ASSERT_TRUE(FFmpegPlayer_Seek(e.p, -50));
    EXPECT_EQ(FFmpegPlayer_GetPositionMs(e.p), 0);
    FFmpegPlayer_Pause(e.p, true);
    ASSERT_TRUE(FFmpegPlayer_Seek(e.p, 999999));
    EXPECT_EQ(FFmpegPlayer_GetPositionMs(e.p), FFmpegPlayer_GetDurationMs(e.p));
    FFmpegPlayer_Stop(e.p);
  }
  disk.close();
  std::printf("[ seek ] position right after Seek(1000) while playing: %lld ms, Seek(2000) paused: %lld ms\n",
              (long long)pos_playing, (long long)pos_paused);
  // One device block (4096 frames, 93 ms) may be consumed before the read.
  EXPECT_GE(pos_playing, 1000);
  EXPECT_LE(pos_playing, 1000 + 93 + 20);
  EXPECT_NEAR((double)pos_paused, 2000.0, 20.0);
  std::vector<Segment> g = segments(disk.samples(), 44100, {44100, 88200});
  ASSERT_GE(g.size(), 3u);
  EXPECT_EQ(g[0].first, 0);
  EXPECT_EQ(g[1].first, 44100);
  EXPECT_EQ(g[2].first, 88200);
  EXPECT_EQ(g[2].first + g[2].frames, frames);  // played to the last frame
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(g[i].bad, 0) << i;
    EXPECT_EQ(g[i].gaps, 0) << i;
  }
}

TEST(FFmpegPlayerThreadPause, ResumeLosesAndRepeatsNothing) {
  TempDir dir;
  const int64_t frames = 2 * 44100;
  std::string wav = sine_wav(dir, "sine.wav", frames);
  DiskAudio disk(10);
  ASSERT_TRUE(disk.ok);
  {
    Engine e;
    ASSERT_TRUE(FFmpegPlayer_Load(e.p, wav.c_str()));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= 300; }, 5000));
    FFmpegPlayer_Pause(e.p, true);
    EXPECT_TRUE(FFmpegPlayer_IsPaused(e.p));
    EXPECT_FALSE(FFmpegPlayer_IsPlaying(e.p));
    // Once the device has played what it held, nothing more is heard.
    int64_t pos = settled_position(e.p);
    long before = disk.bytes();
    SDL_Delay(150);
    EXPECT_EQ(FFmpegPlayer_GetPositionMs(e.p), pos);
    EXPECT_GT(disk.bytes(), before);  // the device runs on, with silence
    FFmpegPlayer_Pause(e.p, false);
    FFmpegPlayer_Pause(e.p, false);  // a second resume starts no second consumer
    EXPECT_TRUE(FFmpegPlayer_IsPlaying(e.p));
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 10000));
    SDL_Delay(60);
  }
  disk.close();
  std::vector<Segment> g = segments(disk.samples(), 44100, {});
  ASSERT_EQ(g.size(), 1u);  // one stretch: the pause only inserted silence
  EXPECT_EQ(g[0].first, 0);
  EXPECT_EQ(g[0].frames, frames);
  EXPECT_EQ(g[0].bad, 0);
  EXPECT_LE(g[0].gaps, 1);  // the pause's, and no other
}

// A download's first bytes: too few to know the stream without reading to
// their end is a failed load (tried again later), never a cut packet kept.
TEST(FFmpegPlayerGrowing, LoadGrowingNeedsMoreThanItReads) {
  TempDir dir;
  const std::vector<double> codes = sine_counter_codes(2 * 44100, 44100);
  ASSERT_TRUE(write_flac(dir.file("whole.flac"), 2, 44100, 16, std::vector<int32_t>(codes.begin(), codes.end())));
  const std::vector<uint8_t> whole = read_all(dir.file("whole.flac"));
  const std::string path = dir.file("part.flac");
  Engine e;
  write_bytes(path, std::vector<uint8_t>(whole.begin(), whole.begin() + 6000));
  EXPECT_FALSE(FFmpegPlayer_LoadGrowing(e.p, path.c_str()));
  EXPECT_FALSE(FFmpegPlayer_IsLoaded(e.p));
  write_bytes(path, std::vector<uint8_t>(whole.begin(), whole.begin() + 60000));
  EXPECT_TRUE(FFmpegPlayer_LoadGrowing(e.p, path.c_str()));
  EXPECT_EQ(FFmpegPlayer_GetDurationMs(e.p), 2000);
}

// A download: the file grows in uneven pieces while it plays, and the
// growing mark is cleared once it is complete, as the DLNA path does. WAV
// pieces end on whole frames in the first row (loaded, then marked), inside
// frames in the second; FLAC pieces end anywhere inside a frame. The decoder
// must never take the end of what arrived for the end of a packet.
TEST(FFmpegPlayerThreadGrowing, DownloadInUnevenPiecesPlaysBitExact) {
  const int64_t frames = 4 * 44100;
  const std::vector<double> codes = sine_counter_codes(frames, 44100);
  struct Row {
    const char* name;
    size_t first, piece, piece_step, piece_kinds;
    int delay_ms;
    bool load_growing;
  } rows[] = {
      {"download.wav", 44 + 11025 * 4, 8000, 6000, 5, 8, false},
      {"odd.wav", 44 + 11025 * 4 + 3, 1001, 777, 5, 6, true},
      {"download.flac", 65536 + 1234, 377, 311, 7, 4, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    std::vector<uint8_t> whole;
    if (std::strstr(r.name, ".flac")) {
      ASSERT_TRUE(write_flac(dir.file("whole.flac"), 2, 44100, 16, std::vector<int32_t>(codes.begin(), codes.end())));
      whole = read_all(dir.file("whole.flac"));
    } else {
      whole = wav_file(WavFmt::S16, 2, 44100, codes);
    }
    ASSERT_GT(whole.size(), r.first + 60000);
    std::string path = dir.file(r.name);
    write_bytes(path, std::vector<uint8_t>(whole.begin(), whole.begin() + (long)r.first));
    DiskAudio disk(5);
    ASSERT_TRUE(disk.ok);
    {
      Engine e;
      if (r.load_growing) {
        ASSERT_TRUE(FFmpegPlayer_LoadGrowing(e.p, path.c_str()));
      } else {
        ASSERT_TRUE(FFmpegPlayer_Load(e.p, path.c_str()));
        FFmpegPlayer_SetGrowingFile(e.p, 1);
      }
      ASSERT_TRUE(FFmpegPlayer_Play(e.p));
      std::thread writer([&] {
        size_t at = r.first;
        for (size_t piece = 0; at < whole.size(); piece++) {
          size_t len = std::min(whole.size() - at, r.piece + r.piece_step * (piece % r.piece_kinds));
          write_bytes(path, std::vector<uint8_t>(whole.begin() + (long)at, whole.begin() + (long)(at + len)), "ab");
          at += len;
          SDL_Delay(r.delay_ms);
        }
      });
      writer.join();
      FFmpegPlayer_SetGrowingFile(e.p, 0);
      ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p) && FFmpegPlayer_GetPositionMs(e.p) >= 3990; }, 15000))
          << FFmpegPlayer_GetPositionMs(e.p);
      SDL_Delay(60);
    }
    disk.close();
    std::vector<Segment> g = segments(disk.samples(), 44100, {});
    ASSERT_EQ(g.size(), 1u);  // silence while waiting for data, never a jump
    EXPECT_EQ(g[0].first, 0);
    EXPECT_EQ(g[0].frames, frames);
    EXPECT_EQ(g[0].bad, 0);
  }
}

// A quit gives up the engine's reads while a download still grows: the
// decoder tries what arrived once and then waits for the file to grow past
// it, instead of reading, ending and resuming in a loop (thousands of log
// lines a second, which empty the log before the exit's lines).
TEST(FFmpegPlayerThreadGrowing, AReadGivenUpWaitsInsteadOfSpinning) {
  TempDir dir;
  const std::vector<uint8_t> whole = wav_file(WavFmt::S16, 2, 44100, sine_counter_codes(3 * 44100, 44100));
  const std::string path = dir.file("download.wav");
  const size_t first = 44 + 44100 * 4;
  write_bytes(path, std::vector<uint8_t>(whole.begin(), whole.begin() + (long)first));
  DiskAudio disk(5);
  ASSERT_TRUE(disk.ok);
  LogCapture log;
  auto count = [&](const std::string& what) {
    const std::string t = log.text();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) n++;
    return n;
  };
  {
    Engine e;
    ASSERT_TRUE(FFmpegPlayer_LoadGrowing(e.p, path.c_str()));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= 100; }, 5000));
    FFmpegPlayer_RequestQuit(e.p);
    write_bytes(path, std::vector<uint8_t>(whole.begin() + (long)first, whole.begin() + (long)first + 88200 * 4), "ab");
    ASSERT_TRUE(wait_for([&] { return count("[Decode] av_read_frame returned EOF") >= 1; }, 5000)) << log.text();
    SDL_Delay(300);
    EXPECT_LE(count("[Decode] av_read_frame returned EOF"), 2u);
    EXPECT_LE(count("[Decode] growing file:"), 1u);
    FFmpegPlayer_Stop(e.p);
  }
  EXPECT_TRUE(log.has("[Decode] Thread exiting"));
}

TEST(FFmpegPlayerThreadDecoderAbort, TrackEndsAndIsReported) {
  TempDir dir;
  // MS ADPCM with a block size too small for a block header: the decoder
  // refuses every packet.
  std::vector<uint8_t> data(600000);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7919 + 13);
  std::vector<uint8_t> w;
  auto tag4 = [&](const char* s) {
    for (int i = 0; i < 4; i++) w.push_back((uint8_t)s[i]);
  };
  tag4("RIFF");
  put32(w, 36 + (uint32_t)data.size());
  tag4("WAVE");
  tag4("fmt ");
  put32(w, 16);
  put16(w, 2);  // MS ADPCM
  put16(w, 2);
  put32(w, 44100);
  put32(w, 44100 * 3);
  put16(w, 3);
  put16(w, 4);
  tag4("data");
  put32(w, (uint32_t)data.size());
  w.insert(w.end(), data.begin(), data.end());
  std::string path = dir.file("broken.wav");
  write_bytes(path, w);
  DiskAudio disk;
  ASSERT_TRUE(disk.ok);
  Engine e;
  ASSERT_TRUE(FFmpegPlayer_Load(e.p, path.c_str()));
  ASSERT_TRUE(FFmpegPlayer_Play(e.p));
  EXPECT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 10000));
  EXPECT_FALSE(FFmpegPlayer_WasStoppedByUser(e.p));  // so the core moves on
  FFmpegPlayer_Stop(e.p);
}

// Seeks and mode switches from the main thread while the decoder thread is
// inside FFmpeg and the consumer (a slow device) drains the ring; after
// every seek, what the device plays must come from the new position.
TEST(FFmpegPlayerThreadSeekStress, SeeksAndModeSwitchesWhileDecoding) {
  TempDir dir;
  const int64_t frames = 8 * 44100;
  std::vector<double> c = sine_counter_codes(frames, 44100);
  std::string flac = dir.file("long.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, std::vector<int32_t>(c.begin(), c.end())));
  DiskAudio disk(20);
  ASSERT_TRUE(disk.ok);
  std::vector<int64_t> targets;
  int seeks = 0;
  {
    Engine e;
    ASSERT_TRUE(FFmpegPlayer_Load(e.p, flac.c_str()));
    FFmpegPlayer_SetTargetSampleRate(e.p, 48000);
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    uint32_t lcg = 12345;
    auto next_ms = [&] {
      lcg = lcg * 1103515245u + 12345u;
      return (int64_t)((lcg >> 8) % 7000);
    };
    // Mode switches with a rate change: resampler and stream rebuilt live.
    for (int round = 0; round < 3; round++) {
      FFmpegPlayer_SetHqMode(e.p, FFP_MODE_HQ);
      EXPECT_EQ(FFmpegPlayer_GetOutputRate(e.p), 48000);
      for (int i = 0; i < 4; i++, seeks++) ASSERT_TRUE(FFmpegPlayer_Seek(e.p, next_ms()));
      SDL_Delay(15);
      FFmpegPlayer_SetHqMode(e.p, FFP_MODE_DIRECT);
      EXPECT_EQ(FFmpegPlayer_GetOutputRate(e.p), 44100);
    }
    // The last switch reopened the device (and restarted its file): from
    // here every stretch of output must start at a seek target.
    for (int i = 0; i < 40; i++, seeks++) {
      int64_t t = next_ms();
      ASSERT_TRUE(FFmpegPlayer_Seek(e.p, t));
      targets.push_back((int64_t)((double)t * 0.001 * 44100));
      int64_t pos = FFmpegPlayer_GetPositionMs(e.p);
      EXPECT_GE(pos, t);
      EXPECT_LE(pos, t + 200);
      // Every other target plays a little before the next seek; the rest
      // are cut at once.
      if (i % 2 == 0) {
        EXPECT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= t + 50; }, 3000));
      }
    }
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= (targets.back() * 1000 / 44100) + 300; },
                         10000));
    FFmpegPlayer_Stop(e.p);
  }
  disk.close();
  std::vector<Segment> g = segments(disk.samples(), 44100, targets, true);
  ASSERT_FALSE(g.empty());
  int64_t bad = 0, unknown = 0, played = 0;
  for (size_t i = 0; i < g.size(); i++) {
    bad += g[i].bad;
    played += g[i].frames;
    if (g[i].first < 0) unknown++;
  }
  std::printf("[ stress ] %d seeks, %zu output stretches, %lld frames checked\n", seeks, g.size(), (long long)played);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(g.back().first, targets.back());
  if (std::getenv("FFP_TEST_DUMP"))
    for (size_t i = 0; i < g.size() && i < 30; i++)
      std::printf("  stretch %zu: first %lld frames %lld bad %lld\n", i, (long long)g[i].first, (long long)g[i].frames,
                  (long long)g[i].bad);
}
