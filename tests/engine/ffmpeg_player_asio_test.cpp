// The ASIO route end to end through the virtual driver of a test catalogue,
// on its manual clock (a callback only when the output holds a whole buffer,
// so a loaded machine changes nothing the driver plays): direct PCM captured
// sample-exact in Int32, Int24 and Float32 buffers, DoP with a valid marker
// on every word, VX 8x upsampled by the engine itself, transport, a driver
// that stops pulling, and the fallbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "engine/asio_route_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "ffp_fixtures.h"
#include "output/asio_fixtures.h"
#include "output/dsd_session_fixtures.h"
#include "output/asio_output.h"

using namespace ffp_fixtures;
using asio_route_fx::capture_floats;
using asio_route_fx::capture_ints;

namespace {

// A catalogue with one virtual driver (manual clock unless `settings` says
// otherwise), enumerated afresh.
struct Driver {
  asio_fx::Catalogue cat;
  Driver(const std::string& settings)
      : cat({asio_fx::virtual_driver("Virtual DAC", "name=Virtual DAC\n" + settings)}) {
    AsioDriverInfo list[4];
    count = AsioOutput_EnumerateDrivers(list, 4);
  }
  int count = 0;
};

std::string manual(const std::string& cap, const std::string& type, const std::string& more = "") {
  return "speed=manual\ntype=" + type + "\nfile=" + cap + "\n" + more;
}

// An engine on route 1 (driver 0, the engine's first choice) with a file
// loaded in `mode`.
bool load_asio(FFmpegPlayer* p, const std::string& path, int mode, int gear = 64) {
  return load_on_route(p, FFP_ROUTE_ASIO, path, mode, gear);
}

// A 44.1 kHz WAV whose right channel counts frames (sine_counter_codes).
std::string counter_wav(const TempDir& dir, int64_t frames) {
  const std::string wav = dir.file("a.wav");
  write_bytes(wav, wav_file(WavFmt::S16, 2, 44100, sine_counter_codes(frames, 44100)));
  return wav;
}

AsioOutput* out_of(FFmpegPlayer* p) { return probe(p).asio_out; }

// Plays a started engine to its end on the manual clock.
bool drive_to_end(FFmpegPlayer* p, int timeout_ms = 60000) {
  return asio_route_fx::drive_manual([&] { return out_of(p); }, [&] { return FFmpegPlayer_IsEof(p); },
                                     [&] { return probe(p).eof_reached && probe(p).asio_feed_state == 3; }, timeout_ms);
}

// Left (or mono) a 1 kHz full-scale sine on the `bits` grid, its first frame
// the most negative code; right a frame counter (n + 1).
std::vector<int32_t> sine_and_counter(int64_t frames, int channels, int rate, int bits) {
  const double full = std::ldexp(1.0, bits - 1) - 1;
  std::vector<int32_t> c;
  for (int64_t n = 0; n < frames; n++) {
    c.push_back(n == 0 ? -(int32_t)full - 1 : (int32_t)std::lround(full * std::sin(2 * M_PI * 1000.0 * n / rate)));
    if (channels == 2) c.push_back((int32_t)(n + 1));
  }
  return c;
}

struct CounterRun {
  int64_t first, last;
};
// Contiguous runs of the right-channel counter (n + 1, in 16 bits) in Int32
// frames that are not silence.
std::vector<CounterRun> counter_runs(const std::vector<int32_t>& s) {
  std::vector<CounterRun> runs;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == 0 && s[i + 1] == 0) continue;
    const int64_t f = (int64_t)(((uint32_t)s[i + 1] >> 16) + 65535u) & 0xFFFF;
    if (!runs.empty() && f == runs.back().last + 1) runs.back().last = f;
    else runs.push_back({f, f});
  }
  return runs;
}

}  // namespace

// ---------------------------------------------------------------------------
// PCM

TEST(FFmpegPlayerAsioThreadPcm, DirectModeIsCapturedSampleExact) {
  struct Row {
    int channels, rate, bits;
    const char* type;
  } rows[] = {{2, 44100, 16, "int32"}, {1, 96000, 24, "int24"}, {2, 192000, 24, "float32"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.channels << " ch " << r.rate << " Hz " << r.bits << " bit into " << r.type);
    TempDir dir;
    const std::string cap = dir.file("dac.raw");
    Driver drv(manual(cap, r.type));
    ASSERT_EQ(drv.count, 1);
    const int64_t frames = r.rate / 4;
    const std::vector<int32_t> codes = sine_and_counter(frames, r.channels, r.rate, r.bits);
    const std::string flac = dir.file("a.flac");
    ASSERT_TRUE(write_flac(flac, r.channels, r.rate, r.bits, codes));
    int bs = 0;
    {
      Engine e;
      ASSERT_TRUE(load_asio(e.p, flac, FFP_MODE_DIRECT));
      ASSERT_TRUE(FFmpegPlayer_Play(e.p));
      AsioOutput* a = out_of(e.p);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(probe(e.p).audio_stream, nullptr);  // the feed is the ring's only consumer
      EXPECT_TRUE(probe(e.p).asio_pcm_active);
      EXPECT_EQ(probe(e.p).asio_dop, 0);
      EXPECT_EQ(AsioOutput_GetSampleRate(a), r.rate);  // never resampled for the driver
      EXPECT_EQ(probe(e.p).stream_channels, r.channels);  // mono stays mono
      bs = AsioOutput_GetBufferSize(a);
      ASSERT_TRUE(drive_to_end(e.p));
      // The played duration: the whole file, to the frame.
      EXPECT_NEAR((double)FFmpegPlayer_GetPositionMs(e.p), frames * 1000.0 / r.rate, 1.0);
      FFmpegPlayer_Stop(e.p);
    }
    ASSERT_GT(bs, 0);
    const bool flt = std::string(r.type) == "float32";
    const int bytes = std::string(r.type) == "int24" ? 3 : 4;
    std::vector<double> got;
    if (flt)
      for (float v : capture_floats(cap, r.channels, bs)) got.push_back(v * std::ldexp(1.0, r.bits - 1));
    else
      for (int32_t v : capture_ints(cap, r.channels, bs, bytes)) got.push_back(std::ldexp((double)v, r.bits - 8 * bytes));
    ASSERT_GE(got.size(), codes.size());
    size_t diff = 0, tail = 0;
    for (size_t i = 0; i < codes.size(); i++) diff += got[i] != (double)codes[i];
    for (size_t i = codes.size(); i < got.size(); i++) tail += got[i] != 0.0;
    EXPECT_EQ(diff, 0u);
    EXPECT_EQ(tail, 0u);  // after the file only the last buffer's padding
    EXPECT_LT(got.size() - codes.size(), (size_t)bs * r.channels);
    std::printf("[ asio ] %d ch %d Hz %d bit into %s: %zu samples, %zu differ from the file, buffer %d\n", r.channels,
                r.rate, r.bits, r.type, codes.size(), diff, bs);
  }
}

// VX 8x: a 44.1 kHz source to a 352.8 kHz driver; the HqDac upsamples the
// block itself (no interpolation by the stage) and the tone comes out whole.
TEST(FFmpegPlayerAsioThreadPcm, Vx8xUpsamplesInTheEngine) {
  TempDir dir;
  const std::string cap = dir.file("dac.raw");
  Driver drv(manual(cap, "float32"));
  const int64_t frames = (int64_t)(44100 / 4 * kFfpTestScale);
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(frames, 44100, 2, 0.5)));
  int bs = 0;
  {
    Engine e;
    FFmpegPlayer_SetTargetSampleRate(e.p, 352800);
    ASSERT_TRUE(load_asio(e.p, flac, FFP_MODE_HQ));
    EXPECT_EQ(probe(e.p).vx_8x_active, 1);
    EXPECT_EQ(probe(e.p).vx_8x_ratio, 8);
    EXPECT_EQ(probe(e.p).output_rate, 44100);  // the ring stays at the source rate
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_NE(out_of(e.p), nullptr);
    EXPECT_EQ(AsioOutput_GetSampleRate(out_of(e.p)), 352800);
    bs = AsioOutput_GetBufferSize(out_of(e.p));
    ASSERT_TRUE(drive_to_end(e.p));
    EXPECT_NEAR((double)FFmpegPlayer_GetPositionMs(e.p), frames * 1000.0 / 44100, 1.0);
    FFmpegPlayer_Stop(e.p);
  }
  const std::vector<float> s = capture_floats(cap, 2, bs);
  size_t last = 0;
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] != 0.0f) last = i / 2 + 1;
  // Eight output frames for every source frame, less what the upsampler's
  // delay still holds at the end of the file.
  EXPECT_LE((double)last, 8.0 * frames);
  EXPECT_GE((double)last, 8.0 * frames - 8 * 1024);
  std::vector<double> left;
  for (size_t i = 2 * 4096; i + 2 * 4096 < 2 * last; i += 2) left.push_back(s[i]);
  double amp = 0, snr = 0;
  fit_tone(left, 352800.0, 1000.0, &amp, &snr);
  // The VX 8x path keeps 3 dB of headroom: 0.5 comes out at 0.354.
  EXPECT_NEAR(20.0 * std::log10(amp / (0.5 * 0.70710677)), 0.0, 0.3);
  EXPECT_GT(snr, 60.0);
  std::printf("[ asio ] VX 8x: %zu frames at 352.8 kHz for %lld source frames, tone %.2f dB, SNR %.1f dB\n", last,
              (long long)frames, 20.0 * std::log10(amp / 0.3535534), snr);
}

// ---------------------------------------------------------------------------
// DoP

struct DopRow {
  int gear, channels;
  const char* type;
  int volume;
};
void PrintTo(const DopRow& r, std::ostream* os) { *os << "gear" << r.gear << "_" << r.channels << "ch_" << r.type; }
struct FFmpegPlayerAsioThreadDoP : testing::TestWithParam<DopRow> {};

TEST_P(FFmpegPlayerAsioThreadDoP, EveryWordHasItsMarkerAndTheDurationIsRight) {
  const DopRow& r = GetParam();
  TempDir dir;
  const std::string cap = dir.file("dop.raw");
  Driver drv(manual(cap, r.type));
  const int64_t frames = (int64_t)(44100 / 4 * kFfpTestScale);
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, r.channels, 44100, 16, tone_codes(frames, 44100, r.channels, 0.5)));
  int bs = 0, gear = 0, bitclock = 0;
  int64_t position = 0;
  {
    Engine e;
    ASSERT_TRUE(load_asio(e.p, flac, FFP_MODE_DSD, r.gear));
    FFmpegPlayer_SetVolume(e.p, r.volume);
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_NE(out_of(e.p), nullptr);
    EXPECT_EQ(probe(e.p).asio_dop, 1);
    EXPECT_EQ(probe(e.p).play_mode, FFP_MODE_DSD);
    EXPECT_EQ(AsioOutput_GetSampleRate(out_of(e.p)), r.gear * 44100 / 16);
    EXPECT_EQ(probe(e.p).stream_channels, 2);  // a mono source plays on both sides
    FFmpegPlayer_GetP2DInfo(e.p, &gear, &bitclock);
    bs = AsioOutput_GetBufferSize(out_of(e.p));
    ASSERT_TRUE(drive_to_end(e.p));
    int st = -1, rs = -1;
    unsigned age = 0;
    EXPECT_EQ(FFmpegPlayer_GetP2DLinkState(e.p, &st, &rs, &age), 1);
    EXPECT_NE(st, FFP_LINK_ERROR);
    position = FFmpegPlayer_GetPositionMs(e.p);
    FFmpegPlayer_Stop(e.p);
  }
  EXPECT_EQ(gear, r.gear);
  EXPECT_EQ(bitclock, r.gear * 44100);
  const int bytes = std::string(r.type) == "int24" ? 3 : 4;
  size_t low = 0;
  std::vector<int32_t> samples = capture_ints(cap, 2, bs, bytes);
  DopCapture d(asio_route_fx::dop_words(samples, bytes, &low));
  EXPECT_EQ(low, 0u);  // 32-bit buffers: the word in the top 24 bits, the rest 0
  // The whole capture, the last buffer's padding included: a valid marker on
  // every word, alternating, both channels alike (a buffer the feed left
  // short is padded with idle words, never zeros).
  EXPECT_EQ(d.first_bad_marker(), d.frames()) << "marker broken at frame " << d.first_bad_marker();
  // The stream ends where the music ends: after it only idle words.
  while (d.frames() > 32 && d.idle(d.frames() - 1)) d.words.resize(d.words.size() - 2);
  // Every source frame became `gear` DSD bits per channel: the 32 warm-up
  // words first, then the file.
  const double want = (double)frames * r.gear / 16.0;
  EXPECT_EQ((double)d.frames(), want);
  for (size_t f = 0; f < 32 && f < d.frames(); f++) EXPECT_TRUE(d.idle(f)) << f;
  EXPECT_NEAR((double)position, frames * 1000.0 / 44100, 1.0);
  const double seconds = d.frames() * 16.0 / (r.gear * 44100.0);
  double amp[2], snr[2];
  // The modulator takes its input at half scale: 0.5 comes back at 0.25,
  // times the volume's gain (applied before the conversion).
  const double gain = ffp_volume_gain(r.volume);
  for (int c = 0; c < 2; c++) {
    std::vector<double> pcm = dsd_to_pcm(d.bits(c), r.gear);
    if (pcm.size() > 2000) pcm = std::vector<double>(pcm.begin() + 1000, pcm.end() - 600);
    fit_tone(pcm, 44100.0, 1000.0, &amp[c], &snr[c]);
    EXPECT_NEAR(20.0 * std::log10(amp[c] / (0.25 * gain)), 0.0, 0.2) << "channel " << c;
    EXPECT_GT(snr[c], 40.0 + 20.0 * std::log10(gain)) << "channel " << c;
  }
  std::printf("[ asio ] DoP DSD%d %d ch into %s, volume %d: %zu words (%.0f expected, %.4f s), markers ok, tone "
              "%.2f dB, SNR %.1f / %.1f dB\n",
              r.gear, r.channels, r.type, r.volume, d.frames(), want, seconds,
              20.0 * std::log10(amp[0] / (0.25 * gain)), snr[0], snr[1]);
}

INSTANTIATE_TEST_SUITE_P(Gears, FFmpegPlayerAsioThreadDoP,
                         testing::Values(DopRow{64, 2, "int24", 100}, DopRow{128, 2, "int32", 100},
                                         DopRow{64, 1, "int32", 50}),
                         [](const testing::TestParamInfo<DopRow>& i) {
                           return "dsd" + std::to_string(i.param.gear) + "_" + std::to_string(i.param.channels) +
                                  "ch_" + i.param.type;
                         });

// ---------------------------------------------------------------------------
// Native DSD: a driver with a DSD format gets the converter's bits as they
// are, at the gear's bit clock.

struct NativeRow {
  int gear, channels;
};
void PrintTo(const NativeRow& r, std::ostream* os) { *os << "dsd" << r.gear << "_" << r.channels << "ch"; }
struct FFmpegPlayerAsioThreadNativeDsd : testing::TestWithParam<NativeRow> {};

constexpr int kNativeBufBits = 4096;
std::string native_driver(const std::string& cap) {
  return manual(cap, "int32", "dsd=64:128:256\ndsdtype=msb\ndsdbuffer=1024:65536:" + std::to_string(kNativeBufBits) +
                                  ":8\n");
}

// Each channel's captured bits as +-1 floats, the driver's idle pattern
// (0x69 bytes) before and after the music cut off.
std::vector<float> native_music(const std::string& cap, int c) {
  const dsdsess::Bits b = dsdsess::capture_bits(asio_fx::read_all(cap), 2, kNativeBufBits / 8, false);
  const std::vector<uint8_t>& bits = b[(size_t)c];
  auto idle_byte = [&](size_t byte) {
    uint8_t v = 0;
    for (int k = 0; k < 8; k++) v = (uint8_t)(v << 1 | bits[byte * 8 + (size_t)k]);
    return v == 0x69;
  };
  size_t first = 0, last = bits.size() / 8;
  while (first < last && idle_byte(first)) first++;
  while (last > first && idle_byte(last - 1)) last--;
  std::vector<float> out;
  for (size_t i = first * 8; i < last * 8; i++) out.push_back(bits[i] ? 1.0f : -1.0f);
  return out;
}

TEST_P(FFmpegPlayerAsioThreadNativeDsd, TheDriverPlaysTheToneAtTheGear) {
  const NativeRow& r = GetParam();
  TempDir dir;
  const std::string cap = dir.file("dsd.raw");
  Driver drv(native_driver(cap));
  const int64_t frames = (int64_t)(44100 / 4 * kFfpTestScale);
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, r.channels, 44100, 16, tone_codes(frames, 44100, r.channels, 0.5)));
  int64_t position = 0;
  {
    Engine e;
    ASSERT_TRUE(load_asio(e.p, flac, FFP_MODE_DSD, r.gear));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_NE(out_of(e.p), nullptr);
    EXPECT_EQ(probe(e.p).asio_native, 1);
    EXPECT_EQ(probe(e.p).asio_dop, 0);
    EXPECT_EQ(AsioOutput_GetSampleRate(out_of(e.p)), r.gear * 44100);
    ASSERT_TRUE(drive_to_end(e.p));
    position = FFmpegPlayer_GetPositionMs(e.p);
    FFmpegPlayer_Stop(e.p);
  }
  EXPECT_NEAR((double)position, frames * 1000.0 / 44100, 1.0);
  for (int c = 0; c < 2; c++) {
    const std::vector<float> bits = native_music(cap, c);
    // Every source frame became `gear` bits (give or take the converter's
    // start and the driver's last byte).
    EXPECT_NEAR((double)bits.size(), (double)frames * r.gear, 8.0 * r.gear) << "channel " << c;
    std::vector<double> pcm = dsd_to_pcm(bits, r.gear);
    if (pcm.size() > 2000) pcm = std::vector<double>(pcm.begin() + 1000, pcm.end() - 600);
    double amp = 0, snr = 0;
    fit_tone(pcm, 44100.0, 1000.0, &amp, &snr);
    // As on the DoP route: the modulator's half-scale input comes back at 0.25.
    EXPECT_NEAR(20.0 * std::log10(amp / 0.25), 0.0, 0.2) << "channel " << c;
    EXPECT_GT(snr, 40.0) << "channel " << c;
    std::printf("[ asio ] native DSD%d %d ch, channel %d: %zu bits, tone %.2f dB, SNR %.1f dB\n", r.gear,
                r.channels, c, bits.size(), 20.0 * std::log10(amp / 0.25), snr);
  }
}

INSTANTIATE_TEST_SUITE_P(Gears, FFmpegPlayerAsioThreadNativeDsd,
                         testing::Values(NativeRow{64, 2}, NativeRow{128, 2}, NativeRow{256, 2}, NativeRow{64, 1}),
                         [](const testing::TestParamInfo<NativeRow>& i) {
                           return "dsd" + std::to_string(i.param.gear) + "_" + std::to_string(i.param.channels) + "ch";
                         });

// A minute of it (a quarter in the sanitized builds) without a gap: the
// driver's idle pattern only before and after the music. Not one of the
// threaded suites: under ThreadSanitizer a minute of conversion is too slow
// for the end-of-file drain's stall limit.
TEST(FFmpegPlayerAsioNativeDsdLong, AMinuteWithoutAGap) {
  TempDir dir;
  const std::string cap = dir.file("dsd.raw");
  Driver drv(native_driver(cap));
  const int64_t frames = (int64_t)(44100 * 60 * kFfpTestScale);
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(frames, 44100, 2, 0.5)));
  {
    Engine e;
    ASSERT_TRUE(load_asio(e.p, flac, FFP_MODE_DSD, 64));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_EQ(probe(e.p).asio_native, 1);
    ASSERT_TRUE(drive_to_end(e.p, 600000));
    FFmpegPlayer_Stop(e.p);
  }
  for (int c = 0; c < 2; c++) {
    const std::vector<float> bits = native_music(cap, c);
    EXPECT_NEAR((double)bits.size(), (double)frames * 64, 8.0 * 64) << "channel " << c;
    // A gap is a driver buffer or more of the idle pattern: 16 idle bytes in
    // a row never come out of the modulator (four sometimes do).
    size_t gaps = 0, run = 0;
    for (size_t i = 0; i + 8 <= bits.size(); i += 8) {
      bool idle = true;
      for (size_t k = 0; k < 8 && idle; k++) idle = (bits[i + k] > 0) == ((0x69u >> (7 - k)) & 1);
      run = idle ? run + 1 : 0;
      gaps += run == 16;
    }
    EXPECT_EQ(gaps, 0u) << "channel " << c;
  }
}

// The same through the ALSA driver on a device that takes DSD_U32_BE (ALSA's
// file plugin in a private configuration): each device frame holds four
// bytes of a channel in time order. The plugin keeps no time, so the driver
// runs ahead of the feed and plays its idle pattern where the feed has not
// caught up: the music between is checked, not its continuity.
TEST(FFmpegPlayerAsioThreadNativeDsdAlsa, DsdU32BeCarriesTheTone) {
  asio_fx::AlsaNullDevices dev;
  TempDir dir;
  asio_fx::Catalogue cat({asio_fx::Driver{"ALSA DAC", SONAVEIL_ASIO_ALSA,
                                          "device=svfile\nperiods=4\ndsdformat=DSD_U32_BE\n", "", ""}});
  AsioDriverInfo list[4];
  ASSERT_EQ(AsioOutput_EnumerateDrivers(list, 4), 1);
  const int64_t frames = (int64_t)(44100 / 4 * kFfpTestScale);
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(frames, 44100, 2, 0.5)));
  {
    Engine e;
    ASSERT_TRUE(load_asio(e.p, flac, FFP_MODE_DSD, 64));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_NE(out_of(e.p), nullptr);
    EXPECT_EQ(probe(e.p).asio_native, 1);
    ASSERT_TRUE(ffp_fixtures::wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 60000));
    FFmpegPlayer_Stop(e.p);
  }
  const std::vector<uint8_t> raw = asio_fx::read_all(dev.capture);
  ASSERT_GT(raw.size(), 8u);
  for (int c = 0; c < 2; c++) {
    // Channel c's bytes in time order; the music is what lies between runs
    // of two or more idle bytes (0x69). The longest stretch is decoded.
    std::vector<uint8_t> bytes;
    for (size_t f = 0; f + 8 <= raw.size(); f += 8)
      for (int k = 0; k < 4; k++) bytes.push_back(raw[f + (size_t)c * 4 + (size_t)k]);
    auto idle_run = [&](size_t i) {
      return bytes[i] == 0x69 && ((i > 0 && bytes[i - 1] == 0x69) || (i + 1 < bytes.size() && bytes[i + 1] == 0x69));
    };
    size_t music = 0, best_at = 0, best_len = 0;
    for (size_t i = 0; i < bytes.size();) {
      if (idle_run(i)) {
        i++;
        continue;
      }
      size_t j = i;
      while (j < bytes.size() && !idle_run(j)) j++;
      music += j - i;
      if (j - i > best_len) best_at = i, best_len = j - i;
      i = j;
    }
    EXPECT_NEAR((double)music * 8, (double)frames * 64, 0.01 * frames * 64) << "channel " << c;
    ASSERT_GT(best_len, 4000u) << "channel " << c;
    std::vector<float> bits;
    for (size_t i = best_at; i < best_at + best_len; i++)
      for (int k = 7; k >= 0; k--) bits.push_back((bytes[i] >> k) & 1 ? 1.0f : -1.0f);
    std::vector<double> pcm = dsd_to_pcm(bits, 64);
    pcm = std::vector<double>(pcm.begin() + 200, pcm.end() - 200);
    double amp = 0, snr = 0;
    fit_tone(pcm, 44100.0, 1000.0, &amp, &snr);
    EXPECT_NEAR(20.0 * std::log10(amp / 0.25), 0.0, 0.5) << "channel " << c;
    EXPECT_GT(snr, 40.0) << "channel " << c;
    std::printf("[ asio ] ALSA DSD_U32_BE DSD64, channel %d: %zu music bits, longest stretch %zu, tone %.2f dB, "
                "SNR %.1f dB\n",
                c, music * 8, best_len * 8, 20.0 * std::log10(amp / 0.25), snr);
  }
}

// A gear change mid-track: the same gear keeps the driver (only its queue is
// flushed), another rebuilds it at the new bit clock; playback goes on and
// never falls back to PCM.
TEST(FFmpegPlayerAsioThreadNativeDsdGear, RebuildReusesOrRebuildsTheDriver) {
  TempDir dir;
  const std::string cap = dir.file("dsd.raw");
  Driver drv(native_driver(cap));
  const int64_t frames = (int64_t)(44100 * kFfpTestScale);
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(frames, 44100, 2, 0.5)));
  Engine e;
  ASSERT_TRUE(load_asio(e.p, flac, FFP_MODE_DSD, 128));
  ASSERT_TRUE(FFmpegPlayer_Play(e.p));
  ASSERT_EQ(probe(e.p).asio_native, 1);
  asio_route_fx::step_when_full([&] { return out_of(e.p); }, 8);
  AsioOutput* before = out_of(e.p);
  FFmpegPlayer_RebuildDSD(e.p);  // the gear it runs at
  EXPECT_EQ(out_of(e.p), before);
  EXPECT_EQ(AsioOutput_GetSampleRate(out_of(e.p)), 128 * 44100);
  asio_route_fx::step_when_full([&] { return out_of(e.p); }, 8);
  FFmpegPlayer_SetDSDRate(e.p, 256);
  FFmpegPlayer_RebuildDSD(e.p);
  ASSERT_NE(out_of(e.p), nullptr);
  EXPECT_EQ(probe(e.p).asio_native, 1);
  EXPECT_EQ(probe(e.p).play_mode, FFP_MODE_DSD);
  EXPECT_EQ(AsioOutput_GetSampleRate(out_of(e.p)), 256 * 44100);
  int gear = 0, bitclock = 0;
  FFmpegPlayer_GetP2DInfo(e.p, &gear, &bitclock);
  EXPECT_EQ(gear, 256);
  ASSERT_TRUE(drive_to_end(e.p));
  FFmpegPlayer_Stop(e.p);
}

// ---------------------------------------------------------------------------
// Transport

TEST(FFmpegPlayerAsioThreadTransport, PauseSeekAndStopLoseNothing) {
  TempDir dir;
  const std::string cap = dir.file("dac.raw");
  Driver drv(manual(cap, "int32"));
  const int64_t frames = 44100;
  Engine e;
  ASSERT_TRUE(load_asio(e.p, counter_wav(dir, frames), FFP_MODE_DIRECT));
  ASSERT_TRUE(FFmpegPlayer_Play(e.p));
  auto out = [&] { return out_of(e.p); };
  ASSERT_NE(out(), nullptr);
  const int bs = AsioOutput_GetBufferSize(out());
  EXPECT_EQ(asio_route_fx::step_when_full(out, 12), 12);
  // Paused: the output plays out what it holds (then silence), nothing
  // queued is dropped, and once that is heard the position stays.
  FFmpegPlayer_Pause(e.p, true);
  SDL_Delay(30);
  for (int i = 0; i < 40; i++) asio_fx::virtual_step(1);
  EXPECT_EQ(AsioOutput_RingAvailable(out()), 0);
  const int64_t pos = settled_position(e.p);
  for (int i = 0; i < 40; i++) asio_fx::virtual_step(1);
  EXPECT_EQ(FFmpegPlayer_GetPositionMs(e.p), pos);
  FFmpegPlayer_Pause(e.p, false);
  EXPECT_EQ(asio_route_fx::step_when_full(out, 4), 4);
  ASSERT_TRUE(FFmpegPlayer_Seek(e.p, 600));
  EXPECT_GE(FFmpegPlayer_GetPositionMs(e.p), 600);
  ASSERT_TRUE(drive_to_end(e.p));
  FFmpegPlayer_Stop(e.p);
  EXPECT_FALSE(probe(e.p).audio_opened);  // the next Play opens the route afresh
  EXPECT_FALSE(probe(e.p).asio_pcm_active);
  std::vector<CounterRun> runs = counter_runs(capture_ints(cap, 2, bs, 4));
  ASSERT_EQ(runs.size(), 2u);
  // From the start to the seek (the pause only inserted silence), then the
  // seek target to the end.
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_GE(runs[0].last, 16 * bs - 1);
  EXPECT_EQ(runs[1].first, 26460);
  EXPECT_EQ(runs[1].last, frames - 1);
  std::printf("[ asio ] transport: played 0..%lld (paused inside), seek to %lld..%lld\n", (long long)runs[0].last,
              (long long)runs[1].first, (long long)runs[1].last);
  // Play again from the start, on a new output (the driver's capture starts
  // afresh with it).
  ASSERT_TRUE(FFmpegPlayer_Play(e.p));
  ASSERT_NE(out(), nullptr);
  EXPECT_EQ(asio_route_fx::step_when_full(out, 8), 8);
  FFmpegPlayer_Stop(e.p);
  runs = counter_runs(capture_ints(cap, 2, bs, 4));
  ASSERT_GE(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, 0);
  EXPECT_EQ(runs[0].last, 8 * bs - 1);
}

// ---------------------------------------------------------------------------
// A driver that stops pulling

// The output fills and the driver takes nothing more: the feed waits for
// room holding no lock, so every VX DAC setter returns at once, in PCM with
// the VX DAC on and in DSD mode alike; Stop still ends the feed promptly.
TEST(FFmpegPlayerAsioThreadStall, StoppedDriverNeverBlocksTheSetters) {
  struct Row {
    int mode;
    const char* name;
  } rows[] = {{FFP_MODE_HQ, "VX DAC mode 1 (VX 8x)"}, {FFP_MODE_DSD, "DoP DSD64"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    Driver drv(manual(dir.file("dac.raw"), "int32"));
    const std::string flac = dir.file("tone.flac");
    ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(44100, 44100, 2, 0.5)));
    Engine e;
    FFmpegPlayer_SetTargetSampleRate(e.p, 352800);
    ASSERT_TRUE(load_asio(e.p, flac, r.mode));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    AsioOutput* a = out_of(e.p);
    ASSERT_NE(a, nullptr);
    // Two buffers played, then the clock stops; the output fills up.
    asio_route_fx::step_when_full([&] { return a; }, 2);
    // The feed has written all it took and waits for room, and stays so.
    int seen = -1;
    ASSERT_TRUE(wait_for(
        [&] {
          const int now = probe(e.p).asio_feed_state == 2 ? AsioOutput_RingAvailable(a) : -1;
          const bool settled = now >= 0 && now == seen;
          seen = now;
          if (!settled) SDL_Delay(48);
          return settled;
        },
        20000));
    const int64_t pos = FFmpegPlayer_GetPositionMs(e.p);
    double worst_ms = 0;
    for (int i = 0; i < 50; i++) {
      const auto t0 = std::chrono::steady_clock::now();
      FFmpegPlayer_SetNSOrder(e.p, i % 2 ? 9 : 7);
      FFmpegPlayer_SetDitherType(e.p, i % 3);
      FFmpegPlayer_SetUpsampleRatio(e.p, 2);
      FFmpegPlayer_SetTargetSampleRate(e.p, 352800);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      worst_ms = std::max(worst_ms, ms);
      SDL_Delay(2);
    }
    // A few ms at most; the bound leaves room for a loaded, sanitized run.
    EXPECT_LT(worst_ms, 50.0 / kFfpTestScale);
    EXPECT_LE(FFmpegPlayer_GetPositionMs(e.p) - pos, 250);  // nothing more is taken than fits
    const auto t0 = std::chrono::steady_clock::now();
    FFmpegPlayer_Stop(e.p);
    const double stop_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(stop_ms, 1500.0);
    std::printf("[ asio ] stalled driver, %s: setters at most %.2f ms, Stop %.1f ms\n", r.name, worst_ms, stop_ms);
  }
}

// At the end of a file whose driver stopped pulling, the end is reported
// once the drain made no progress for the stall time.
TEST(FFmpegPlayerAsioThreadStall, EndOfFileOnAStoppedDriverIsReportedAfterTheStallTime) {
  setenv("SONAVEIL_ASIO_EOF_STALL_MS", "200", 1);
  LogCapture log;
  TempDir dir;
  Driver drv(manual(dir.file("dac.raw"), "int32"));
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(2048, 44100, 2, 0.5)));
  Engine e;
  ASSERT_TRUE(load_asio(e.p, flac, FFP_MODE_DIRECT));
  ASSERT_TRUE(FFmpegPlayer_Play(e.p));
  ASSERT_TRUE(wait_for([&] { return probe(e.p).eof_reached && probe(e.p).ring_pending == 0; }, 10000));
  EXPECT_FALSE(FFmpegPlayer_IsEof(e.p));  // the output still holds the file
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 5000));
  const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 150.0);
  EXPECT_TRUE(log.has("EOF drain stalled"));
  FFmpegPlayer_Stop(e.p);
  unsetenv("SONAVEIL_ASIO_EOF_STALL_MS");
}

// ---------------------------------------------------------------------------
// Route changes and fallbacks

TEST(FFmpegPlayerAsioThreadRoute, RouteChangesDriverChangeAndRelease) {
  DiskAudio disk;
  ASSERT_TRUE(disk.ok);
  TempDir dir;
  Driver drv(manual(dir.file("dac.raw"), "int32"));
  Engine e;
  ASSERT_TRUE(FFmpegPlayer_Load(e.p, counter_wav(dir, 3 * 44100).c_str()));
  ASSERT_TRUE(FFmpegPlayer_Play(e.p));
  ASSERT_NE(probe(e.p).audio_stream, nullptr);
  auto out = [&] { return out_of(e.p); };
  auto advances = [&] {
    const int64_t at = FFmpegPlayer_GetPositionMs(e.p);
    asio_route_fx::step_when_full(out, 24, 5000);
    // The feed writes whole blocks until less than half the ring is free;
    // the position counts what it marked heard then. A feed a busy machine
    // ran late catches up first.
    EXPECT_TRUE(wait_for([&] {
      AsioOutput* a = out();
      return a && AsioOutput_RingAvailable(a) >= AsioOutput_RingCapacity(a) / 2 - 1;
    }, 2000));
    return FFmpegPlayer_GetPositionMs(e.p) >= at + 100;
  };
  // Shared -> ASIO: the SDL stream goes (it would be a second consumer) and
  // the driver opens at once.
  FFmpegPlayer_SetOutputDevice(e.p, FFP_ROUTE_ASIO);
  EXPECT_EQ(probe(e.p).audio_stream, nullptr);
  ASSERT_NE(out(), nullptr);
  EXPECT_TRUE(probe(e.p).asio_pcm_active);
  EXPECT_TRUE(advances());
  // Given away and taken back on resume.
  FFmpegPlayer_Pause(e.p, true);
  FFmpegPlayer_ReleaseAsioDevice(e.p);
  EXPECT_EQ(out(), nullptr);
  EXPECT_TRUE(probe(e.p).audio_opened);
  FFmpegPlayer_Pause(e.p, false);
  ASSERT_NE(out(), nullptr);
  EXPECT_TRUE(advances());
  // Another driver index closes the output; the next Play opens it.
  FFmpegPlayer_SetASIODeviceIndex(e.p, 1);
  EXPECT_EQ(out(), nullptr);
  EXPECT_FALSE(probe(e.p).audio_opened);
  FFmpegPlayer_SetASIODeviceIndex(e.p, 0);
  FFmpegPlayer_Stop(e.p);
  ASSERT_TRUE(FFmpegPlayer_Play(e.p));
  ASSERT_NE(out(), nullptr);
  EXPECT_TRUE(advances());
  // ASIO -> shared: the driver is closed, the SDL stream plays on.
  FFmpegPlayer_SetOutputDevice(e.p, FFP_ROUTE_SHARED);
  EXPECT_EQ(out(), nullptr);
  EXPECT_FALSE(probe(e.p).asio_pcm_active);
  ASSERT_NE(probe(e.p).audio_stream, nullptr);
  const int64_t at = FFmpegPlayer_GetPositionMs(e.p);
  EXPECT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= at + 100; }, 5000));
  FFmpegPlayer_Stop(e.p);
}

TEST(FFmpegPlayerAsioThreadRoute, WhatTheDriverRefusesFallsBack) {
  struct Row {
    const char* name;
    const char* settings;
    int mode;
    bool on_asio;  // else the shared stream
    int play_mode;
  } rows[] = {
      {"a driver without the file's rate", "rates=48000:96000\n", FFP_MODE_DIRECT, false, FFP_MODE_DIRECT},
      {"DoP into 16-bit buffers", "type=int16\n", FFP_MODE_DSD, true, FFP_MODE_DIRECT},
      {"a driver without the DoP rate", "rates=44100\n", FFP_MODE_DSD, true, FFP_MODE_DIRECT},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DiskAudio disk;
    ASSERT_TRUE(disk.ok);
    TempDir dir;
    Driver drv(std::string("speed=4\n") + r.settings);
    const std::string flac = dir.file("tone.flac");
    ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(44100 / 4, 44100, 2, 0.5)));
    Engine e;
    ASSERT_TRUE(load_asio(e.p, flac, r.mode));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    EXPECT_EQ(out_of(e.p) != nullptr, r.on_asio);
    EXPECT_EQ(probe(e.p).audio_stream != nullptr, !r.on_asio);
    EXPECT_EQ(probe(e.p).play_mode, r.play_mode);
    EXPECT_EQ(probe(e.p).asio_dop, 0);
    // Either way the track plays to its end.
    EXPECT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 20000));
    FFmpegPlayer_Stop(e.p);
  }
}

// The mode switch on a live ASIO output: each mode that needs another
// output format reopens the driver and playback goes on from where it was.
TEST(FFmpegPlayerAsioThreadRoute, ModeSwitchesReopenTheDriverAndPlayOn) {
  TempDir dir;
  Driver drv(manual(dir.file("dac.raw"), "int32"));
  Engine e;
  FFmpegPlayer_SetTargetSampleRate(e.p, 352800);
  ASSERT_TRUE(load_asio(e.p, counter_wav(dir, 4 * 44100), FFP_MODE_DIRECT));
  ASSERT_TRUE(FFmpegPlayer_Play(e.p));
  auto out = [&] { return out_of(e.p); };
  struct Step {
    int mode, rate, dop;
  } steps[] = {{FFP_MODE_HQ, 352800, 0}, {FFP_MODE_DSD, 176400, 1}, {FFP_MODE_DIRECT, 44100, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "mode " << s.mode);
    asio_route_fx::step_when_full(out, 16, 5000);
    const int64_t at = FFmpegPlayer_GetPositionMs(e.p);
    FFmpegPlayer_SetHqMode(e.p, s.mode);
    EXPECT_EQ(probe(e.p).play_mode, s.mode);
    ASSERT_NE(out(), nullptr);
    EXPECT_EQ(AsioOutput_GetSampleRate(out()), s.rate);
    EXPECT_EQ(probe(e.p).asio_dop, s.dop);
    // Playback goes on from the position reached (the ring restarts there).
    EXPECT_GE(FFmpegPlayer_GetPositionMs(e.p), at - 250);
    asio_route_fx::step_when_full(out, 32, 5000);
    EXPECT_GT(FFmpegPlayer_GetPositionMs(e.p), at);
  }
  FFmpegPlayer_Stop(e.p);
}
