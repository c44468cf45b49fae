// The audio preprocessor: every decoded sample format to the same 16-bit
// image, the 2x rule at 48 kHz and below, the image's header, channel counts,
// and the files it refuses.
#include "engine/audio_preprocessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ffp_fixtures.h"

using namespace ffp_fixtures;

namespace {

// Reads little-endian bytes whatever the host order. The top byte is widened to unsigned first,
// because a value of 128 or more shifted by 24 does not fit in an int.
uint32_t u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t u16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }
// The cast reinterprets the 16 bits as two's complement: 0xC001 reads as -16383.
int16_t s16(const unsigned char* p) { return (int16_t)u16(p); }

// Owns one handle for a scope, so it is also released when an ASSERT leaves the test early. p is
// null when creation failed; callers check it before use, and Destroy accepts null.
struct Prep {
  AudioPreprocessor* p;
  explicit Prep(const std::string& path) : p(AudioPreprocessor_Create(path.c_str(), 0)) {}
  ~Prep() { AudioPreprocessor_Destroy(p); }
};

// The image's header against the handle's fields; returns the data bytes.
const unsigned char* check_header(const AudioPreprocessor* p, int channels, int rate, int64_t* frames) {
  int size = 0;
  const unsigned char* w = AudioPreprocessor_GetWavData(p, &size);
  EXPECT_NE(w, nullptr);
  // Without an image *frames keeps the caller's value and the header reads below are skipped.
  if (!w) return nullptr;
  EXPECT_EQ(std::memcmp(w, "RIFF", 4), 0);
  // The RIFF size leaves out its own 8-byte tag and length, and the data size further down leaves
  // out the whole 44-byte header.
  EXPECT_EQ(u32(w + 4), (uint32_t)size - 8);
  EXPECT_EQ(std::memcmp(w + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32(w + 16), 16u);
  EXPECT_EQ(u16(w + 20), 1);
  EXPECT_EQ(u16(w + 22), channels);
  EXPECT_EQ(u32(w + 24), (uint32_t)rate);
  // Bytes per second: stereo at 96000 Hz gives 2 * 96000 * 2 = 384000.
  EXPECT_EQ(u32(w + 28), (uint32_t)(channels * rate * 2));
  EXPECT_EQ(u16(w + 32), channels * 2);
  EXPECT_EQ(u16(w + 34), 16);
  EXPECT_EQ(std::memcmp(w + 36, "data", 4), 0);
  EXPECT_EQ(u32(w + 40), (uint32_t)size - 44);
  EXPECT_EQ(AudioPreprocessor_GetSampleRate(p), rate);
  EXPECT_EQ(AudioPreprocessor_GetChannels(p), channels);
  EXPECT_EQ(AudioPreprocessor_GetBitsPerSample(p), 16);
  *frames = AudioPreprocessor_GetTotalFrames(p);
  // Ties the byte size to the frame count: 3000 stereo frames take 12000 data bytes.
  EXPECT_EQ((int64_t)(size - 44), *frames * channels * 2);
  return w + 44;
}

// The expected values follow from clamping to -1..1, scaling by 32767 and dropping the fraction:
// 0.5 gives 16383.5 and so 16383, and -0.5 gives -16383. Hence -32768 is not reached even by -7,
// and NaN becomes silence.
TEST(AudioPreprocessor, SampleToSixteenBits) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {{0.5f, 16383}, {1.0f, 32767}, {-1.0f, -32767}, {2.5f, 32767}, {-7.0f, -32767},
               {0.0f, 0},     {-0.5f, -16383}, {1e-5f, 0},      {NAN, 0}};
  for (const Case& k : cases) EXPECT_EQ(audio_prep_to_s16(k.in), k.out) << k.in;
}

// Every WAV sample format at 96 kHz (no resampling): the same half-scale and
// over-range values give the same image, so integer formats are converted
// to float and not read as floats.
TEST(AudioPreprocessor, EverySampleFormatGivesTheSameImage) {
  TempDir dir;
  struct Case {
    WavFmt fmt;
    // Each pair is scaled to its format's range, for example 64 / 128 and 4194304 / 8388608 for
    // one half.
    double half, full_neg;  // the format's codes for +0.5 and -1.0
  } cases[] = {{WavFmt::U8, 64, -128},
               {WavFmt::S16, 16384, -32768},
               {WavFmt::S24, 4194304, -8388608},
               {WavFmt::S32, 1073741824.0, -2147483648.0},
               {WavFmt::F32, 0.5, -1.0},
               {WavFmt::F64, 0.5, -1.0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(wav_bits(k.fmt));
    std::vector<double> codes;
    for (int i = 0; i < 3000; i++) {
      codes.push_back(k.half);
      codes.push_back(k.full_neg);
    }
    const std::string path = dir.path + "/f" + std::to_string((int)k.fmt) + ".wav";
    write_bytes(path, wav_file(k.fmt, 2, 96000, codes));
    // 96 kHz lies above the 48 kHz limit, so the samples reach the image without a resampler that
    // could blur the exact comparisons below.
    EXPECT_FALSE(AudioPreprocessor_NeedsUpsample(path.c_str(), 0));
    Prep prep(path);
    ASSERT_NE(prep.p, nullptr);
    int64_t frames = 0;
    const unsigned char* s = check_header(prep.p, 2, 96000, &frames);
    ASSERT_EQ(frames, 3000);
    int pcm_frames = 0;
    const float* pcm = AudioPreprocessor_GetPcm(prep.p, &pcm_frames);
    ASSERT_EQ(pcm_frames, 3000);
    EXPECT_FLOAT_EQ(pcm[0], 0.5f);
    EXPECT_FLOAT_EQ(pcm[1], -1.0f);
    for (int64_t i = 0; i < frames; i++) {
      // A stereo frame takes 4 bytes, left then right. Even the S16 source is not copied through:
      // its 16384 becomes 0.5 and then 16383, and its -32768 becomes -32767.
      ASSERT_EQ(s16(s + 4 * i), 16383) << i;
      ASSERT_EQ(s16(s + 4 * i + 2), -32767) << i;
    }
  }
  // Float samples beyond full scale are clamped.
  const std::string over = dir.path + "/over.wav";
  write_bytes(over, wav_file(WavFmt::F32, 2, 96000, std::vector<double>(2000, 1.75)));
  Prep prep(over);
  ASSERT_NE(prep.p, nullptr);
  int64_t frames = 0;
  const unsigned char* s = check_header(prep.p, 2, 96000, &frames);
  EXPECT_EQ(s16(s), 32767);
}

// At 48 kHz and below the rate doubles through the resampler; the tone keeps
// its level. Mono stays mono; six channels stay six.
TEST(AudioPreprocessor, DoublesRatesUpTo48k) {
  TempDir dir;
  struct Case {
    int rate, channels;
    bool flac;
  } cases[] = {{44100, 2, false}, {22050, 1, false}, {48000, 2, true}, {48000, 6, false}, {176400, 1, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.rate) + "/" + std::to_string(k.channels) + (k.flac ? " flac" : " wav"));
    // Half a second of tone: 44100 Hz gives 22050 input frames, and about 44100 are expected after
    // doubling.
    const int64_t in_frames = k.rate / 2;
    std::vector<int32_t> codes = tone_codes(in_frames, k.rate, k.channels, 0.5 * 256.0);
    std::string path = dir.path + "/t" + std::to_string(k.rate) + "_" + std::to_string(k.channels);
    if (k.flac) {
      path += ".flac";
      ASSERT_TRUE(write_flac(path, k.channels, k.rate, 24, codes));
    } else {
      path += ".wav";
      write_bytes(path, wav_file(WavFmt::S24, k.channels, k.rate, std::vector<double>(codes.begin(), codes.end())));
    }
    // 48000 itself still doubles; only the 176400 Hz case passes through unchanged.
    const bool up = k.rate <= 48000;
    // The expected answer rests on the file's rate alone, although 12345 is passed here where the
    // other calls pass 0.
    EXPECT_EQ(AudioPreprocessor_NeedsUpsample(path.c_str(), 12345), up);
    Prep prep(path);
    ASSERT_NE(prep.p, nullptr);
    const int out_rate = up ? 2 * k.rate : k.rate;
    int64_t frames = 0;
    const unsigned char* s = check_header(prep.p, k.channels, out_rate, &frames);
    if (up) {
      // A resampler may gain or lose a few frames at the ends, so the doubled length has a margin
      // of 64; without resampling the count must match exactly.
      EXPECT_NEAR((double)frames, 2.0 * in_frames, 64.0);
    } else {
      EXPECT_EQ(frames, in_frames);
    }
    // Peak of the last channel over the middle half: 0.5 of full scale.
    int peak = 0;
    // The first and last quarters are skipped to keep the resampler's edge effects out of the
    // peak. Reading the last channel also shows that the interleaving survived: with six channels
    // it is sample 6 * i + 5.
    for (int64_t i = frames / 4; i < 3 * frames / 4; i++)
      peak = std::max(peak, std::abs((int)s16(s + 2 * (i * k.channels + k.channels - 1))));
    // The margin of 200 is about 1.2 percent, or 0.1 dB, since samples need not land on the crest
    // of the tone.
    EXPECT_NEAR(peak, 16383, 200);
  }
}

TEST(AudioPreprocessor, RefusesWhatIsNotAPlainAudioFile) {
  TempDir dir;
  const std::string text = dir.path + "/notes.txt";
  write_bytes(text, std::vector<uint8_t>(4000, 'x'));
  const std::string empty = dir.path + "/empty.wav";
  // A well-formed header with no samples behind it must be refused as well.
  write_bytes(empty, wav_file(WavFmt::S16, 2, 44100, {}));
  const std::string list = dir.path + "/list.ffconcat";
  // The list names a WAV that does exist, written just below, so its refusal cannot come from a
  // missing target.
  std::string body = "ffconcat version 1.0\nfile '" + dir.path + "/t.wav'\n";
  write_bytes(list, std::vector<uint8_t>(body.begin(), body.end()));
  write_bytes(dir.path + "/t.wav", wav_file(WavFmt::S16, 2, 44100, std::vector<double>(2000, 100)));
  for (const std::string& path : {dir.path + "/missing.wav", text, empty, list, std::string("http://127.0.0.1:9/a.wav"),
                                  std::string("")}) {
    SCOPED_TRACE(path);
    AudioPreprocessor* p = AudioPreprocessor_Create(path.c_str(), 0);
    EXPECT_EQ(p, nullptr);
    AudioPreprocessor_Destroy(p);
    // The empty WAV still states 44100 Hz in its header, so the rate question is left open for it.
    if (path != empty) {
      EXPECT_FALSE(AudioPreprocessor_NeedsUpsample(path.c_str(), 0));
    }
  }
  EXPECT_EQ(AudioPreprocessor_Create(nullptr, 0), nullptr);
  EXPECT_FALSE(AudioPreprocessor_NeedsUpsample(nullptr, 0));
  // A null handle reads as empty.
  int size = 7, frames = 7;
  // size and frames start at 7, so reading 0 afterwards proves that the calls wrote them.
  EXPECT_EQ(AudioPreprocessor_GetWavData(nullptr, &size), nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(AudioPreprocessor_GetPcm(nullptr, &frames), nullptr);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(AudioPreprocessor_GetSampleRate(nullptr), 0);
  EXPECT_EQ(AudioPreprocessor_GetChannels(nullptr), 0);
  EXPECT_EQ(AudioPreprocessor_GetBitsPerSample(nullptr), 0);
  EXPECT_EQ(AudioPreprocessor_GetTotalFrames(nullptr), 0);
  AudioPreprocessor_Destroy(nullptr);
}

}  // namespace
