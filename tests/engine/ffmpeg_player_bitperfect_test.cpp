// What reaches the DAC, counted: every source depth on every container of
// the exclusive route (direct mode, volume 100), DoP in every container at
// DSD64 and DSD128 with its markers over the whole stream, the VX DAC's
// start, length and continuity at real-time pace, and the position the
// listener hears as the base of a seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ffp_fixtures.h"
#include "output/wasapi_exclusive.h"
#include "platform/audio_endpoint.h"

using namespace ffp_fixtures;

namespace {

// ---- the bit-exact table ---------------------------------------------------------

enum class Src { S16, S24, S32, F32 };
const char* src_name(Src s) { return s == Src::S16 ? "16" : s == Src::S24 ? "24" : s == Src::S32 ? "32" : "float"; }
int src_bits(Src s) { return s == Src::S16 ? 16 : s == Src::S24 ? 24 : 32; }

struct Container {
  const char* decl;  // the virtual endpoint's format
  const char* name;
  int bytes;         // per sample in the capture
  int code_bits;     // integer code width, 0 for float
  int shift;         // left shift of the code inside the word (32/24: 8)
};
const Container kContainers[] = {
    {"s16", "16", 2, 16, 0}, {"s24", "24/24", 3, 24, 0}, {"s32_24", "32/24", 4, 24, 8},
    {"s32", "32/32", 4, 32, 0}, {"f32", "float", 4, 0, 0},
};

constexpr int64_t kCodeFrames = 65536;

// Left: a sweep of the source's codes (every 16-bit code; for wider sources a
// stride through the whole range, with the most negative and the top code,
// and for float a spread of values with -1 and the largest below 1); right:
// a frame counter that is never 0, so a silent frame is always a dropout.
// Values are the source's own samples: integer codes, or floats.
std::vector<double> table_samples(Src s) {
  std::vector<double> v;
  std::mt19937 rng(7);
  for (int64_t n = 0; n < kCodeFrames; n++) {
    double left;
    switch (s) {
      case Src::S16: left = (double)(n - 32768); break;
      case Src::S24: left = n == 0 ? -8388608.0 : n == 1 ? 8388607.0 : (double)((n * 255) % 16777216 - 8388608); break;
      case Src::S32: {
        // Every float holds these exactly: the ring is float, so a 32-bit
        // code keeps 24 significant bits (see the README's limits).
        const int64_t top = (int64_t)(rng() & 0xFFFFFFu) - 8388608;
        left = n == 0 ? (double)INT32_MIN : n == 1 ? (double)0x7FFFFF80 : n < 1000 ? (double)(n * 997 - 400000) : (double)(top * 256);
        break;
      }
      default:
        left = n == 0 ? -1.0 : n == 1 ? (double)std::nextafter(1.0f, 0.0f) : (double)(float)((double)rng() / 2147483648.0 - 1.0);
    }
    const int64_t count = n % 30000 + 1;
    const double right = s == Src::F32 ? (double)count / 32768.0 : (double)(count << (src_bits(s) - 16));
    v.push_back(left);
    v.push_back(right);
  }
  return v;
}

// The file of a source depth: FLAC for 16 and 24 bits, WAV for 32-bit
// integers and floats.
bool write_source(const std::string& path, Src s, const std::vector<double>& samples) {
  if (s == Src::S16 || s == Src::S24) {
    std::vector<int32_t> codes(samples.begin(), samples.end());
    return write_flac(path, 2, 44100, src_bits(s), codes);
  }
  write_bytes(path, wav_file(s == Src::S32 ? WavFmt::S32 : WavFmt::F32, 2, 44100, samples));
  return true;
}

// The float the decoder hands on for a source sample: code / 2^(N-1), or
// the float itself.
float decoded(Src s, double v) {
  return s == Src::F32 ? (float)v : (float)(v / std::ldexp(1.0, src_bits(s) - 1));
}

// The container's word for a decoded float: round(v * 2^(N-1)), the top code
// clamped, shifted into place.
int64_t want_word(const Container& k, float v) {
  const double scale = std::ldexp(1.0, k.code_bits - 1);
  double c = std::nearbyint((double)v * scale);
  c = std::min(c, scale - 1);
  return (int64_t)c * (1ll << k.shift);
}

int64_t read_word(const uint8_t* p, int bytes) {
  uint32_t u = 0;
  for (int i = 0; i < bytes; i++) u |= (uint32_t)p[i] << (8 * i);
  if (bytes < 4 && (u & (1u << (8 * bytes - 1)))) u |= ~0u << (8 * bytes);
  return (int32_t)u;
}

struct Frames {
  std::vector<double> s;  // interleaved: codes of an integer container, or floats
  size_t silent_runs = 0, silent_frames = 0;
};

// The capture from its first to its last sounding frame; silent frames in
// between (both channels exactly 0) are counted as runs.
Frames sounding(const std::vector<uint8_t>& raw, const Container& k) {
  Frames f;
  const size_t frame = 2 * (size_t)k.bytes, n = raw.size() / frame;
  auto sample = [&](size_t i, int c) -> double {
    const uint8_t* p = raw.data() + i * frame + (size_t)c * k.bytes;
    if (!k.code_bits) {
      float x;
      std::memcpy(&x, p, 4);
      return x;
    }
    return (double)read_word(p, k.bytes);
  };
  size_t first = n, last = 0;
  for (size_t i = 0; i < n; i++)
    if (sample(i, 0) != 0 || sample(i, 1) != 0) {
      first = std::min(first, i);
      last = i;
    }
  bool in_run = false;
  for (size_t i = first; i < n && i <= last; i++) {
    const bool silent = sample(i, 0) == 0 && sample(i, 1) == 0;
    if (silent) {
      f.silent_frames++;
      if (!in_run) f.silent_runs++;
    } else {
      f.s.push_back(sample(i, 0));
      f.s.push_back(sample(i, 1));
    }
    in_run = silent;
  }
  return f;
}

uint64_t released_frames(const char* endpoint) {
  AudioEndpointVirtualStats st{};
  AudioEndpoint_GetVirtualStats(endpoint, &st);
  return st.released_frames;
}

// Plays a started exclusive stream on the `speed=manual` endpoint to the end
// of its file: one device period at a time while the stream holds two
// buffers (or the file is all decoded), each answered by the stream's worker
// before the next. A loaded machine slows the test but never starves the
// stream, so a silent run in the capture is the engine's own.
bool pace_to_end(FFmpegPlayer* p, const char* endpoint, int timeout_ms = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  WasapiExclusive* w = probe(p).wasapi_out;
  if (!w) return false;
  const int bf = WasapiExclusive_GetBufferFrames(w);
  while (!FFmpegPlayer_IsEof(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (WasapiExclusive_GetRingPending(w) < 2 * bf && !probe(p).eof_reached) {
      SDL_Delay(1);
      continue;
    }
    const uint64_t before = released_frames(endpoint);
    AudioEndpoint_VirtualTick(endpoint, 1);
    while (released_frames(endpoint) == before && !FFmpegPlayer_IsEof(p) && std::chrono::steady_clock::now() < end)
      SDL_Delay(1);
  }
  return true;
}

}  // namespace

TEST(FFmpegPlayerExclThreadBitExact, EverySourceDepthOnEveryContainer) {
  TempDir dir;
  std::printf("[ bits ] source  container  samples  mismatches  source codes exact  silent runs\n");
  for (Src s : {Src::S16, Src::S24, Src::S32, Src::F32}) {
    const std::vector<double> samples = table_samples(s);
    const std::string file = dir.file(std::string("src") + src_name(s) + (s == Src::S16 || s == Src::S24 ? ".flac" : ".wav"));
    ASSERT_TRUE(write_source(file, s, samples));
    for (const Container& k : kContainers) {
      SCOPED_TRACE(testing::Message() << src_name(s) << "-bit source on " << k.name);
      const std::string cap = dir.file(std::string("cap_") + src_name(s) + "_" + k.decl + ".raw");
      VirtualEndpoints ep(std::string("DAC,formats=") + k.decl + ",speed=manual,file=" + cap);
      ASSERT_EQ(ep.count, 1);
      {
        Engine e;
        ASSERT_TRUE(load_exclusive(e.p, file, FFP_MODE_DIRECT));
        ASSERT_TRUE(FFmpegPlayer_Play(e.p));
        ASSERT_TRUE(pace_to_end(e.p, "DAC"));
        FFmpegPlayer_Stop(e.p);
      }
      const Frames f = sounding(read_all(cap), k);
      ASSERT_EQ(f.s.size(), samples.size());
      // Against the one conversion rule, and (for a container at least as
      // wide as an integer source) against the source's own codes.
      const bool wide_enough = s != Src::F32 && k.code_bits >= src_bits(s);
      size_t bad = 0, not_source = 0;
      for (size_t i = 0; i < samples.size(); i++) {
        const float v = decoded(s, samples[i]);
        const double want = k.code_bits ? (double)want_word(k, v) : (double)v;
        bad += f.s[i] != want;
        if (wide_enough)
          not_source += f.s[i] != samples[i] * std::ldexp(1.0, k.code_bits - src_bits(s) + k.shift);
      }
      EXPECT_EQ(bad, 0u);
      if (wide_enough) {
        EXPECT_EQ(not_source, 0u);
      }
      EXPECT_EQ(f.silent_runs, 0u);
      std::printf("[ bits ] %-6s  %-9s  %7zu  %10zu  %18s  %11zu\n", src_name(s), k.name, f.s.size(), bad,
                  wide_enough ? (not_source ? "NO" : "yes") : "-", f.silent_runs);
    }
  }
}

// ---- DoP ---------------------------------------------------------------------------

// DoP needs 24 bits a word: an endpoint that offers only 16-bit or float
// samples refuses it, and the track plays as PCM (never DoP noise).
TEST(FFmpegPlayerExclThreadBitExact, DoPWithoutA24BitContainerPlaysPcm) {
  TempDir dir;
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(4410, 44100, 2, 0.5)));
  for (const char* decl : {"s16", "f32"}) {
    SCOPED_TRACE(decl);
    VirtualEndpoints ep(std::string("DAC,formats=") + decl + ",speed=8");
    Engine e;
    ASSERT_TRUE(load_exclusive(e.p, flac, FFP_MODE_DSD));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_NE(probe(e.p).wasapi_out, nullptr);
    EXPECT_EQ(WasapiExclusive_GetDSDMode(probe(e.p).wasapi_out), WASAPI_DSD_OFF);
    EXPECT_EQ(probe(e.p).play_mode, FFP_MODE_DIRECT);
    EXPECT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 20000));
    FFmpegPlayer_Stop(e.p);
  }
}

namespace {

// DoP words of a capture, whatever the container: the 24-bit word of each
// sample (the top three bytes of a 32-bit word, whose low byte must be 0).
struct DopWords {
  std::vector<uint32_t> w;
  size_t low_byte_set = 0;
};
DopWords dop_words(const std::vector<uint8_t>& raw, const char* decl) {
  DopWords d;
  const std::string f = decl;
  if (f == "s24") {
    for (size_t i = 0; i + 3 <= raw.size(); i += 3) d.w.push_back(raw[i] | raw[i + 1] << 8 | raw[i + 2] << 16);
  } else if (f == "f32") {
    for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
      float x;
      std::memcpy(&x, &raw[i], 4);
      d.w.push_back((uint32_t)std::lrint((double)x * 8388608.0) & 0xFFFFFFu);
    }
  } else {
    for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
      d.low_byte_set += raw[i] != 0;
      d.w.push_back(raw[i + 1] | raw[i + 2] << 8 | raw[i + 3] << 16);
    }
  }
  d.w.resize(d.w.size() & ~(size_t)1);
  return d;
}

}  // namespace

// The same tone to DoP endpoints of every container that carries DoP (24/24,
// 32/24 and plain 32-bit), with an odd device
// period, so the idle stretches before, between and after the music have odd
// lengths: the markers alternate across the whole capture, the 32-bit words
// carry a zero low byte, and every container carries the same DSD bits.
TEST(FFmpegPlayerExclThreadBitExact, DoPInEveryContainerAtDsd64AndDsd128) {
  TempDir dir;
  const int64_t frames = (int64_t)(44100 / 4 * kFfpTestScale);
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, tone_codes(frames, 44100, 2, 0.5)));
  for (int gear : {64, 128}) {
    std::vector<uint32_t> reference;
    for (const char* decl : {"s24", "s32_24", "s32"}) {
      SCOPED_TRACE(testing::Message() << "DSD" << gear << " in " << decl);
      const std::string cap = dir.file(std::string("dop_") + decl + ".raw");
      // Buffers of 16 periods of 3 ms at 176.4 kHz (8467 frames) and of 7
      // of 7 ms at 352.8 kHz (17287): odd counts.
      const std::string period = gear == 64 ? "3" : "7";
      VirtualEndpoints ep(std::string("DoP DAC,formats=") + decl + ",period=" + period + ",minperiod=" + period +
                          ",speed=3,file=" + cap);
      {
        Engine e;
        ASSERT_TRUE(load_exclusive(e.p, flac, FFP_MODE_DSD, gear));
        ASSERT_TRUE(FFmpegPlayer_Play(e.p));
        WasapiExclusive* w = probe(e.p).wasapi_out;
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(WasapiExclusive_GetDSDMode(w), WASAPI_DSD_DOP);
        // An odd period: odd idle stretches at the start and the end.
        ASSERT_EQ(WasapiExclusive_GetBufferFrames(w) % 2, 1) << WasapiExclusive_GetBufferFrames(w);
        ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, 60000));
        // An idle stretch after the music, then a second play of the file.
        SDL_Delay(30);
        FFmpegPlayer_Stop(e.p);
      }
      const DopWords d = dop_words(read_all(cap), decl);
      size_t bad_marker = 0, idle = 0;
      std::vector<uint32_t> audio;
      for (size_t f = 0; f + 1 < d.w.size(); f += 2) {
        const uint8_t m = (uint8_t)(d.w[f] >> 16);
        bad_marker += (m != 0x05 && m != 0xFA) || (uint8_t)(d.w[f + 1] >> 16) != m ||
                      (f >= 2 && (uint8_t)(d.w[f - 2] >> 16) == m);
        const bool is_idle = (d.w[f] & 0xFFFF) == 0x6969 && (d.w[f + 1] & 0xFFFF) == 0x6969;
        idle += is_idle;
        if (!is_idle) {
          audio.push_back(d.w[f] & 0xFFFF);
          audio.push_back(d.w[f + 1] & 0xFFFF);
        }
      }
      EXPECT_EQ(bad_marker, 0u);
      EXPECT_EQ(d.low_byte_set, 0u);
      EXPECT_GT(idle, 0u);
      EXPECT_GE((double)audio.size() / 2, (double)frames * gear / 16 - 32 - 64);
      if (reference.empty()) reference = audio;
      EXPECT_EQ(audio == reference, true) << "DSD bits differ from the 24-bit container's";
      std::printf("[ dop  ] DSD%d %-6s: %zu DoP frames (%zu idle), marker breaks %zu, non-zero low bytes %zu, "
                  "bits %s the s24 capture's\n",
                  gear, decl, d.w.size() / 2, idle, bad_marker, d.low_byte_set, audio == reference ? "equal" : "UNLIKE");
    }
  }
}

// ---- real-time pace: the VX DAC and the position -----------------------------------

namespace {

// A 24-bit file whose right channel counts frames (frame n carries n + 1),
// so every captured frame names its source frame; left a 1 kHz tone.
std::vector<int32_t> counted_tone(int64_t frames, int rate) {
  std::vector<int32_t> c;
  c.reserve((size_t)frames * 2);
  for (int64_t n = 0; n < frames; n++) {
    c.push_back((int32_t)std::lround(0.5 * 8388607.0 * std::sin(2.0 * M_PI * 1000.0 * (double)n / rate)));
    c.push_back((int32_t)(n + 1));
  }
  return c;
}

std::vector<float> floats_of(const std::vector<uint8_t>& raw) {
  std::vector<float> s(raw.size() / 4);
  if (!s.empty()) std::memcpy(s.data(), raw.data(), s.size() * 4);
  return s;
}

// Seconds of the real-time captures: short in CI, ten minutes by hand
// (SONAVEIL_VX_CAPTURE_S=600).
double capture_seconds() {
  const char* v = std::getenv("SONAVEIL_VX_CAPTURE_S");
  const double s = v ? std::atof(v) : 0.0;
  return s > 0 ? s : 4.0;
}

}  // namespace

struct VxRow {
  int target;
  const char* name;
};
void PrintTo(const VxRow& r, std::ostream* os) { *os << r.name; }
struct FFmpegPlayerExclVx : testing::TestWithParam<VxRow> {};

// VX DAC mode 1 at 2x, 4x and 8x the source rate on an endpoint on its own
// clock (the paced one: a sanitized build keeps its pace on a busy machine):
// the capture is the whole file, on time from its first frame (the VX DAC's
// own delay is not heard as a late start, nor its end lost), with no silent
// run anywhere inside it.
TEST_P(FFmpegPlayerExclVx, RealTimeCaptureIsWholeAndUnbroken) {
  const VxRow& r = GetParam();
  TempDir dir;
  const double seconds = capture_seconds();
  const int64_t frames = (int64_t)(44100 * seconds);
  // Left a sine, right a cosine: the two are never 0 together, so any frame
  // of two zeros is a dropout.
  std::vector<int32_t> codes;
  for (int64_t n = 0; n < frames; n++) {
    const double w = 2.0 * M_PI * 1000.0 * (double)n / 44100;
    codes.push_back((int32_t)std::lround(16383.0 * std::sin(w)));
    codes.push_back((int32_t)std::lround(16383.0 * std::cos(w)));
  }
  const std::string flac = dir.file("tone.flac");
  ASSERT_TRUE(write_flac(flac, 2, 44100, 16, codes));
  const std::string cap = dir.file("dac.raw");
  VirtualEndpoints ep("DAC,rates=44100-384000,formats=f32,speed=" + testpace::speed() + ",file=" + cap);
  long underruns = 0;
  {
    Engine e;
    FFmpegPlayer_SetTargetSampleRate(e.p, r.target);
    FFmpegPlayer_SetUpsampleRatio(e.p, 2);
    ASSERT_TRUE(load_exclusive(e.p, flac, FFP_MODE_HQ));
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    ASSERT_EQ(WasapiExclusive_GetSampleRate(probe(e.p).wasapi_out), r.target);
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_IsEof(e.p); }, testpace::wall_ms((int)(seconds * 1000)) + 30000));
    underruns = WasapiExclusive_GetUnderruns(probe(e.p).wasapi_out);
    FFmpegPlayer_Stop(e.p);
  }
  // One pass over the capture (ten minutes at 352.8 kHz are 6.8 GB): the
  // first and last sounding frames, the silent runs between them, and the
  // first frames of the music.
  std::ifstream in(cap, std::ios::binary);
  std::vector<float> buf(2 * 65536), head;
  int64_t index = 0, first = -1, last = -1, silent_since = -1;
  size_t runs = 0, longest = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), (std::streamsize)(buf.size() * sizeof(float)));
    const size_t got = (size_t)in.gcount() / (2 * sizeof(float));
    for (size_t i = 0; i < got; i++, index++) {
      const bool silent = buf[2 * i] == 0.0f && buf[2 * i + 1] == 0.0f;
      if (silent) {
        if (first >= 0 && silent_since < 0) silent_since = index;
        continue;
      }
      if (first < 0) first = index;
      if (silent_since >= 0) {
        runs++;
        longest = std::max(longest, (size_t)(index - silent_since));
        silent_since = -1;
      }
      last = index;
      if (head.size() < 128) head.push_back(buf[2 * i]);
    }
  }
  ASSERT_GE(first, 0);
  // The tone's first frames, as the resampler's output begins: it starts
  // at the file's first frame, not in the middle of a wave.
  const double step = 2.0 * M_PI * 1000.0 / r.target;
  double worst_start = 0;
  for (size_t k = 1; k < head.size(); k++)
    worst_start = std::max(worst_start, std::fabs(head[k] - 16383.0 / 32768.0 * std::sin(step * (double)k)));
  const int64_t want = frames * r.target / 44100;
  std::printf("[ vx   ] %s, %.0f s on the paced clock: %zu frames (%lld expected), %zu silent runs (longest %zu "
              "frames), start off the tone by %.2g, %ld underruns\n",
              r.name, seconds, last - first + 1, (long long)want, runs, longest, worst_start, underruns);
  EXPECT_EQ((int64_t)(last - first + 1), want);
  EXPECT_EQ(runs, 0u);
  EXPECT_LT(worst_start, 0.02);
  // The stream's ring runs dry once: after the file's last frame.
  EXPECT_LE(underruns, 1);
}

INSTANTIATE_TEST_SUITE_P(Ratios, FFmpegPlayerExclVx,
                         testing::Values(VxRow{88200, "2x"}, VxRow{176400, "4x"}, VxRow{352800, "8x"}),
                         [](const testing::TestParamInfo<VxRow>& i) { return std::string("x") + i.param.name; });

// The position is what the endpoint has played, and a seek counts from it:
// forward 5 s, back 3 s, and forward 2 s from a pause, each measured in the
// capture as the jump from the last frame heard before the seek to the
// first one after it. On the exclusive route (a virtual endpoint in real
// time) and on the shared one (the endpoint's SDL device, a virtual one of
// the adapter's that records each 10 ms as it plays it).
struct PositionRoute {
  const char* name;
  bool shared;
};

class FFmpegPlayerPosition : public testing::TestWithParam<PositionRoute> {};

TEST_P(FFmpegPlayerPosition, SeekBaseIsWhatWasHeard) {
  const bool shared = GetParam().shared;
  TempDir dir;
  const int rate = 44100;
  const std::string flac = dir.file("count.flac");
  ASSERT_TRUE(write_flac(flac, 2, rate, 24, counted_tone(12 * rate, rate)));
  const std::string cap = dir.file("dac.raw");
  // Real time, not the paced clock: between two marks of the output the
  // position counts on at the real-time rate a DAC plays.
  if (shared) setenv("SONAVEIL_SDL_VIRTUAL_DEVICES", ("DAC,rate=44100,speed=1,file=" + cap).c_str(), 1);
  VirtualEndpoints ep(shared ? "DAC,default,formats=f32" : "DAC,formats=f32,speed=1,file=" + cap);
  DiskAudio disk;  // the SDL audio the shared route opens its device in
  ASSERT_TRUE(disk.ok);
  struct Step {
    int64_t at_ms;  // heard position to reach before the seek
    int64_t by_ms;  // the seek, relative to the position read
    bool paused;
    int64_t base = 0, target = 0;
  } steps[] = {{1728, 5000, false}, {7500, -3000, false}, {5300, 2000, true}};
  double buffer_ms = 0;
  {
    Engine e;
    if (shared) {
      FFmpegPlayer_SetWasapiDevice(e.p, 0);
      ASSERT_TRUE(load_on_route(e.p, FFP_ROUTE_SHARED, flac, FFP_MODE_DIRECT));
    } else {
      ASSERT_TRUE(load_exclusive(e.p, flac, FFP_MODE_DIRECT));
    }
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    // The virtual SDL device records what it plays as it plays it: no
    // buffer of its own behind the capture.
    buffer_ms = shared ? 0.0 : WasapiExclusive_GetBufferFrames(probe(e.p).wasapi_out) * 1000.0 / rate;
    for (Step& st : steps) {
      ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= st.at_ms; }, 15000));
      if (st.paused) {
        FFmpegPlayer_Pause(e.p, true);
        st.base = settled_position(e.p);
      } else {
        st.base = FFmpegPlayer_GetPositionMs(e.p);
      }
      st.target = st.base + st.by_ms;
      ASSERT_TRUE(FFmpegPlayer_Seek(e.p, st.target));
      if (st.paused) FFmpegPlayer_Pause(e.p, false);
    }
    ASSERT_TRUE(wait_for([&] { return FFmpegPlayer_GetPositionMs(e.p) >= steps[2].target + 300; }, 15000));
    FFmpegPlayer_Stop(e.p);
  }
  disk.close();
  if (shared) unsetenv("SONAVEIL_SDL_VIRTUAL_DEVICES");
  // Stretches of consecutive source frames in the capture.
  const std::vector<float> s = floats_of(read_all(cap));
  struct Run {
    int64_t first, last;
  };
  std::vector<Run> runs;
  for (size_t i = 1; i < s.size(); i += 2) {
    if (s[i] == 0.0f) continue;
    const int64_t f = std::lround((double)s[i] * 8388608.0) - 1;
    if (!runs.empty() && f == runs.back().last + 1) runs.back().last = f;
    else runs.push_back({f, f});
  }
  ASSERT_EQ(runs.size(), 4u);
  for (int k = 0; k < 3; k++) {
    const Step& st = steps[k];
    // Sample-exact at the target, which is the position read + the step.
    EXPECT_EQ(runs[k + 1].first, st.target * rate / 1000) << "seek " << k;
    // The last frame of the stretch before the seek: the seek drops what
    // the stream still held, and the device plays out the buffer it had
    // (nothing more once a pause had let it run dry).
    const double last_ms = (double)(runs[k].last + 1) * 1000.0 / rate;
    const double heard_ms = last_ms - (st.paused ? 0.0 : buffer_ms);
    std::printf("[ pos  ] seek %+lld ms: position read %lld ms, heard then %.1f ms (error %+.1f ms); the capture "
                "jumps %+.1f ms\n",
                (long long)st.by_ms, (long long)st.base, heard_ms, (double)st.base - heard_ms,
                (double)st.target - last_ms);
    // The position read was what was heard, to within a device period and
    // the scheduling of a shared machine (not the 400 ms stream ring). The
    // virtual SDL device mixes 10 ms at a time and counts a 10 ms buffer
    // that it does not hold before its capture: two periods more.
    EXPECT_NEAR((double)st.base, heard_ms, shared ? 50.0 : 30.0) << "seek " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, FFmpegPlayerPosition,
                         testing::Values(PositionRoute{"exclusive", false}, PositionRoute{"shared", true}),
                         [](const testing::TestParamInfo<PositionRoute>& i) { return std::string(i.param.name); });

// What a source counts as: its own bits, a float or 32-bit one at least 24,
// so only sources of 16 bits or fewer get the 16-bit dither before the
// modulator.
TEST(FFmpegPlayerExclThreadBitExact, FloatAnd32BitSourcesCountAsWide) {
  TempDir dir;
  struct Row {
    Src s;
    int min_bits;
    bool dither;
  } rows[] = {{Src::S16, 16, true}, {Src::S24, 24, false}, {Src::S32, 32, false}, {Src::F32, 24, false}};
  VirtualEndpoints ep("DoP DAC,formats=s24,speed=8");
  for (const Row& r : rows) {
    SCOPED_TRACE(src_name(r.s));
    std::vector<double> samples;
    for (int n = 0; n < 4410; n++) {
      const double v = 0.25 * std::sin(2.0 * M_PI * 1000.0 * n / 44100.0);
      const double x = r.s == Src::F32 ? v : std::round(v * std::ldexp(1.0, src_bits(r.s) - 1));
      samples.push_back(x);
      samples.push_back(x);
    }
    const std::string file = dir.file(std::string("w") + src_name(r.s) + (r.s == Src::S16 || r.s == Src::S24 ? ".flac" : ".wav"));
    ASSERT_TRUE(write_source(file, r.s, samples));
    Engine e;
    ASSERT_TRUE(load_exclusive(e.p, file, FFP_MODE_DSD));
    EXPECT_GE(probe(e.p).src_bit_depth, r.min_bits);
    if (r.min_bits == 16) {
      EXPECT_EQ(probe(e.p).src_bit_depth, 16);
    }
    ASSERT_TRUE(FFmpegPlayer_Play(e.p));
    EXPECT_EQ(FFmpegPlayer_IsP2DDitherEnabled(e.p), r.dither ? 1 : 0);
    FFmpegPlayer_Stop(e.p);
  }
}
