/*
 * Checks an encoder that packs interleaved float samples, one bit per sample and channel, into
 * 24-bit words of a marker byte over 16 data bits, and hands each word out as a float. Bits that
 * do not fill a word stay in the encoder between calls, as do the frame index that picks the
 * marker and the warm-up count, so the order of calls in a test decides the words it expects. The
 * tests turn output floats back into integers and compare them with fixed words or with words
 * rebuilt bit by bit from the input. The last test runs the packing kernels directly, without an
 * encoder.
 */
#include "dsd/dop_encoder.h"
#include "dsd/dop_encoder_internal.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// The 24-bit word a DoP float carries, read back as a 24-bit output would.
uint32_t word_of(float x) {
  // The mask keeps the low 24 bits of the two's complement value, so a negative float comes back
  // with its marker: -0.0436581 scales to -366231, which is 0xFA6969.
  return static_cast<uint32_t>(static_cast<int32_t>(std::lrint(static_cast<double>(x) * 8388607.0))) & 0xFFFFFFu;
}

// A frame here is one sample per channel, so 16 of them make one DoP frame.
std::vector<float> constant(int frames, int ch, float v) { return std::vector<float>(static_cast<size_t>(frames * ch), v); }

}  // namespace

TEST(DoPEncoder, ScaleAndExampleWords) {
  // 0x34000001 is 2^-23 * (1 + 2^-23), the float nearest to 1/8388607. The bits are compared
  // because EXPECT_FLOAT_EQ would accept a neighbouring float such as 2^-23.
  EXPECT_EQ(std::bit_cast<uint32_t>(kDoPFloatScale), 0x34000001u);
  struct Row {
    uint32_t word;
    double value;
  } rows[] = {{0x056969, 0.04227936640381813},
              {0xFA6969, -0.043658141046762466},
              {0x05FFFF, 0.04687488451600075},
              {0xFA0000, -0.0468750074505806}};
  // A 0xFA marker sets bit 23, the sign of a 24-bit word, hence the negative values: 0xFA0000 -
  // 0x1000000 = -393216, and divided by 8388607 that is -0.046875.
  for (const Row& r : rows) EXPECT_FLOAT_EQ(DoPEncoder_WordToFloat(r.word), static_cast<float>(r.value)) << std::hex << r.word;
}

// Every one of the 131,072 words comes back from its float with either scale
// and either rounding in single precision (as a 24-bit output computes), and
// with rounding in double precision. (Double precision with truncation is not
// claimed: x * 8388607 then lands just below the word.)
TEST(DoPEncoder, AllWordsSurviveBothScalesAndRoundings) {
  // Counted and checked once at the end, so a wrong scale gives one failure and not hundreds of
  // thousands.
  int bad = 0;
  for (uint32_t marker : {0x05u, 0xFAu}) {
    for (uint32_t data = 0; data < 65536; ++data) {
      const uint32_t w = marker << 16 | data;
      int32_t s = static_cast<int32_t>(w);
      // Sign extension from 24 to 32 bits; without it the 0xFA words would be compared as large
      // positive numbers.
      if (s & 0x800000) s -= 0x1000000;
      const float x = DoPEncoder_WordToFloat(w);
      for (double scale : {8388607.0, 8388608.0}) {
        const double y = static_cast<double>(x) * scale;
        if (std::lrint(y) != s) ++bad;
        // The product is rounded to single precision here, before the cast below truncates it.
        const float yf = x * static_cast<float>(scale);
        if (std::lrintf(yf) != s || static_cast<int32_t>(yf) != s) ++bad;
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(DoPEncoder, CreateValidatesAndSizesTheBuffer) {
  DoPEncoder* e = DoPEncoder_Create(2, 17);
  ASSERT_NE(e, nullptr);
  // 17 samples round up to two DoP frames, and two channels make that four output floats.
  EXPECT_EQ(e->max_words, 2);
  EXPECT_EQ(e->output_capacity, 4);
  EXPECT_EQ(e->warmup_remaining, 32);
  DoPEncoder_Destroy(e);
  EXPECT_EQ(DoPEncoder_Create(3, 16), nullptr);
  EXPECT_EQ(DoPEncoder_Create(2, 0), nullptr);
  EXPECT_EQ(DoPEncoder_Create(0, 16), nullptr);
  DoPEncoder_Destroy(nullptr);
  DoPEncoder_Reset(nullptr);
  EXPECT_EQ(DoPEncoder_GetFrameIndex(nullptr), 0u);
}

TEST(DoPEncoder, WarmupThenDataWithAlternatingMarkers) {
  DoPEncoder* e = DoPEncoder_Create(2, 4096);
  int n = 0;
  auto ones = constant(16, 2, 1.0f);
  const float* out = DoPEncoder_Process(e, ones.data(), 16, &n);
  ASSERT_EQ(n, 1);
  // The input is all ones, yet the data bits read 0x6969: the warm-up replaces the input's bits
  // while the marker already follows the frame index.
  EXPECT_EQ(word_of(out[0]), 0x056969u);
  EXPECT_EQ(word_of(out[1]), 0x056969u);
  EXPECT_FLOAT_EQ(out[0], 0.04227936640381813f);
  // The rest of the warm-up: 31 more frames.
  auto more = constant(31 * 16, 2, 1.0f);
  out = DoPEncoder_Process(e, more.data(), 31 * 16, &n);
  ASSERT_EQ(n, 31);
  EXPECT_EQ(word_of(out[0]), 0xFA6969u);
  EXPECT_EQ(word_of(out[2 * 30]), 0xFA6969u);  // frame 31 is odd
  out = DoPEncoder_Process(e, ones.data(), 16, &n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(word_of(out[0]), 0x05FFFFu);  // frame 32, even
  auto zeros = constant(16, 2, -1.0f);
  out = DoPEncoder_Process(e, zeros.data(), 16, &n);
  EXPECT_EQ(word_of(out[1]), 0xFA0000u);
  // 1 + 31 + 1 + 1 DoP frames; those of the warm-up count too.
  EXPECT_EQ(DoPEncoder_GetFrameIndex(e), 34u);

  DoPEncoder_Reset(e);
  out = DoPEncoder_Process(e, ones.data(), 16, &n);
  // The same ones gave 0x05FFFF once the warm-up was spent, so 0x6969 shows that Reset starts it
  // again.
  EXPECT_EQ(word_of(out[0]), 0x056969u);
  DoPEncoder_Destroy(e);
}

TEST(DoPEncoder, PiecesOfAnySizeAndBitOrder) {
  DoPEncoder* e = DoPEncoder_Create(2, 64);
  DoPEncoder_SetWarmupFrames(e, 0);
  int n = -1;
  // Channel 0: 8 ones; channel 1: 8 zeros (then the reverse).
  std::vector<float> a(16), b(16);
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = 1.0f, a[2 * i + 1] = -1.0f;
    b[2 * i] = -1.0f, b[2 * i + 1] = 0.0f;  // 0.0 is a 1 bit
  }
  // Half a word gives no output: null and a count of 0, with the eight bits per channel kept for
  // the next call.
  EXPECT_EQ(DoPEncoder_Process(e, a.data(), 8, &n), nullptr);
  EXPECT_EQ(n, 0);
  const float* out = DoPEncoder_Process(e, b.data(), 8, &n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(word_of(out[0]), 0x05FF00u);  // the first call's bits sit in bits 15..8
  EXPECT_EQ(word_of(out[1]), 0x0500FFu);
  // NaN and -0.0 are 1 bits.
  std::vector<float> odd(32, std::numeric_limits<float>::quiet_NaN());
  // Odd positions are channel 1, so channel 0 keeps the NaNs and channel 1 gets the negative
  // zeros.
  for (int i = 1; i < 32; i += 2) odd[static_cast<size_t>(i)] = -0.0f;
  out = DoPEncoder_Process(e, odd.data(), 16, &n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(word_of(out[0]), 0xFAFFFFu);
  EXPECT_EQ(word_of(out[1]), 0xFAFFFFu);
  DoPEncoder_Destroy(e);
}

TEST(DoPEncoder, RandomBitsRoundTripInAnyPieces) {
  // A piece has at most 997 samples; with 15 bits held over that is 1012, or 63 whole words,
  // exactly what a capacity of 1000 rounds up to. No call is cut short, so the loop may count each
  // piece as fully used.
  DoPEncoder* e = DoPEncoder_Create(2, 1000);
  DoPEncoder_SetWarmupFrames(e, 0);
  std::mt19937 rng(7);
  const int kFrames = 16 * 500;
  std::vector<float> bits(static_cast<size_t>(kFrames) * 2);
  for (float& b : bits) b = (rng() & 1) ? 1.0f : -1.0f;
  std::vector<uint32_t> words;
  int pos = 0;
  while (pos < kFrames) {
    int piece = std::min<int>(kFrames - pos, 1 + static_cast<int>(rng() % 997));
    int n = 0;
    const float* out = DoPEncoder_Process(e, bits.data() + 2 * pos, piece, &n);
    for (int i = 0; i < 2 * n; ++i) words.push_back(word_of(out[i]));
    pos += piece;
  }
  ASSERT_EQ(words.size(), static_cast<size_t>(kFrames / 16 * 2));
  for (size_t f = 0; f < words.size() / 2; ++f) {
    for (int c = 0; c < 2; ++c) {
      uint32_t data = 0;
      // The earliest sample ends in bit 15. For frame 1, channel 1, the first one read is
      // bits[33].
      for (int k = 0; k < 16; ++k) data = data << 1 | (bits[(f * 16 + k) * 2 + c] >= 0.0f ? 1u : 0u);
      const uint32_t want = ((f & 1) ? 0xFAu : 0x05u) << 16 | data;
      ASSERT_EQ(words[f * 2 + c], want) << "frame " << f;
    }
  }
  DoPEncoder_Destroy(e);
}

// Stereo words 16 bits at a time must be the bit-by-bit rule's: every kind
// of value (NaN, signed zeros, infinities, tiny ones), the warm-up, pieces
// that leave the registers half full, and a buffer that fills mid-call.
TEST(DoPEncoder, StereoWordsMatchTheBitRuleForEveryValueAndPiece) {
  const float kinds[] = {1.0f, -1.0f, 0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         1e-38f, -1e-38f, -1e-45f};
  std::mt19937 rng(3);
  // The 9 extra samples never fill a word and must still be held at the end.
  const int kFrames = 16 * 700 + 9;
  std::vector<float> bits(static_cast<size_t>(kFrames) * 2);
  for (float& b : bits) b = kinds[rng() % (sizeof kinds / sizeof kinds[0])];
  // NaN and both zeros are not below zero, so they give 1; a test of the sign bit alone would get
  // -0.0 wrong.
  auto bit_of = [&](size_t frame, int c) { return bits[frame * 2 + c] < 0.0f ? 0u : 1u; };
  // A limit of 1 feeds single samples, 37 keeps crossing word boundaries, and 4096 gives long
  // runs.
  for (int max_piece : {1, 37, 4096}) {
    DoPEncoder* e = DoPEncoder_Create(2, 4096 + 16);  // default warm-up of 32 frames
    std::vector<uint32_t> words;
    for (int pos = 0; pos < kFrames;) {
      const int piece = std::min<int>(kFrames - pos, 1 + static_cast<int>(rng() % max_piece));
      int n = 0;
      const float* out = DoPEncoder_Process(e, bits.data() + 2 * pos, piece, &n);
      for (int i = 0; i < 2 * n; ++i) words.push_back(word_of(out[i]));
      pos += piece;
    }
    ASSERT_EQ(words.size(), static_cast<size_t>(kFrames / 16 * 2));
    size_t bad = 0;
    for (size_t f = 0; f < words.size() / 2; ++f)
      for (int c = 0; c < 2; ++c) {
        uint32_t data = 0;
        for (int k = 0; k < 16; ++k) data = data << 1 | bit_of(f * 16 + k, c);
        // The warm-up consumes input as it goes: frame 32, the first with real data, starts at
        // sample 512, not at sample 0.
        const uint32_t want = ((f & 1) ? 0xFAu : 0x05u) << 16 | (f < 32 ? 0x6969u : data);
        bad += words[f * 2 + c] != want;
      }
    EXPECT_EQ(bad, 0u) << "pieces up to " << max_piece;
    EXPECT_EQ(e->bit_count[0], kFrames % 16);
    DoPEncoder_Destroy(e);
  }
  // A buffer of two DoP frames, 5 bits already held: the call ends with the
  // two frames and the next 15 bits in the registers.
  DoPEncoder* e = DoPEncoder_Create(2, 32);
  DoPEncoder_SetWarmupFrames(e, 0);
  int n = 0;
  DoPEncoder_Process(e, bits.data(), 5, &n);
  // The offset of 10 floats skips the 5 stereo samples already given. Of the 100 offered, 11
  // finish the first word, 16 make the second and 15 are held; the next one would complete a third
  // word that has no room.
  const float* out = DoPEncoder_Process(e, bits.data() + 10, 100, &n);
  ASSERT_EQ(n, 2);
  for (int f = 0; f < 2; ++f)
    for (int c = 0; c < 2; ++c) {
      uint32_t data = 0;
      for (int k = 0; k < 16; ++k) data = data << 1 | bit_of(f * 16 + k, c);
      EXPECT_EQ(word_of(out[2 * f + c]), ((f & 1) ? 0xFAu : 0x05u) << 16 | data);
    }
  for (int c = 0; c < 2; ++c) {
    uint32_t held = 0;
    for (int k = 32; k < 47; ++k) held = held << 1 | bit_of(k, c);
    EXPECT_EQ(e->bit_count[c], 15);
    // An exact match also means that no bits of the finished words remain above the 15 held ones.
    EXPECT_EQ(e->shift_reg[c], held);
  }
  DoPEncoder_Destroy(e);
}

TEST(DoPEncoder, MonoAndWarmupSetter) {
  DoPEncoder* e = DoPEncoder_Create(1, 64);
  int n = 0;
  auto ones = constant(48, 1, 1.0f);
  const float* out = DoPEncoder_Process(e, ones.data(), 48, &n);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(word_of(out[0]), 0x056969u);
  EXPECT_EQ(word_of(out[1]), 0xFA6969u);
  EXPECT_EQ(word_of(out[2]), 0x056969u);
  struct Row {
    int set, want;
  } rows[] = {{0, 0}, {-3, 0}, {1, 32}, {5, 32}, {32, 32}, {100, 100}, {4096, 4096}, {10000, 4096}};
  for (const Row& r : rows) {
    // Zero or less turns the warm-up off, 1 to 31 rise to 32 and values above 4096 are cut to it.
    // The setter also restarts the countdown, so it can be called in mid-stream.
    DoPEncoder_SetWarmupFrames(e, r.set);
    EXPECT_EQ(e->warmup_frames, r.want);
    EXPECT_EQ(e->warmup_remaining, r.want);
  }
  DoPEncoder_SetFrameIndex(e, 7);
  // The last row left a warm-up of 4096 frames, which would hide the data. Switching it off must
  // leave the frame index alone: an index back at 0 would give the marker 0x05.
  DoPEncoder_SetWarmupFrames(e, 0);
  out = DoPEncoder_Process(e, ones.data(), 16, &n);
  EXPECT_EQ(word_of(out[0]), 0xFAFFFFu);  // index 7 is odd
  DoPEncoder_Destroy(e);
}

TEST(DoPEncoder, OversizedCallStopsWhenTheBufferIsFull) {
  DoPEncoder* e = DoPEncoder_Create(2, 32);  // 2 DoP frames
  DoPEncoder_SetWarmupFrames(e, 0);
  auto ones = constant(64, 2, 1.0f);
  int n = 0;
  DoPEncoder_Process(e, ones.data(), 64, &n);
  // The count is of DoP frames written, not of input used: 32 samples went into the words, 15 are
  // held and the last 17 were not taken.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(e->bit_count[0], 15);
  EXPECT_EQ(e->bit_count[1], 15);
  EXPECT_EQ(e->shift_reg[0], 0x7FFF);
  // Bad arguments change nothing.
  EXPECT_EQ(DoPEncoder_Process(e, nullptr, 16, &n), nullptr);
  // n was 2 after the call above, so the refused call itself wrote the 0.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(DoPEncoder_Process(e, ones.data(), 16, nullptr), nullptr);
  EXPECT_EQ(DoPEncoder_Process(e, ones.data(), 0, &n), nullptr);
  EXPECT_EQ(e->bit_count[0], 15);
  DoPEncoder_Destroy(e);
}

// The packing kernels: every one this CPU runs gives the bit-by-bit
// reference's words for values of every kind (signed zeros, NaN, infinities,
// subnormals) and for runs of one group up to many.
TEST(DoPEncoder, PackingKernelsAgreeWithTheReference) {
  const float kinds[] = {1.0f, -1.0f, 0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                         -std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e-45f, -1e-45f, 0.5f, -0.25f};
  std::mt19937 rng(21);
  // An odd number of groups, so a kernel that takes several at once also has a remainder to
  // handle.
  const int kGroups = 67;
  std::vector<float> x(static_cast<size_t>(kGroups) * 32);
  for (float& v : x) v = kinds[rng() % (sizeof kinds / sizeof kinds[0])];
  std::vector<uint16_t> ref(2 * kGroups);
  dop_pack_kernel_scalar()->pack_stereo(x.data(), kGroups, ref.data());
  // The reference is the bit rule itself.
  for (int g = 0; g < kGroups; ++g)
    for (int c = 0; c < 2; ++c) {
      unsigned w = 0;
      for (int k = 0; k < 16; ++k) w = w << 1 | (x[static_cast<size_t>(g) * 32 + 2 * k + c] < 0.0f ? 0u : 1u);
      // Stops the test here, since comparing the other kernels with a wrong reference would prove
      // nothing.
      ASSERT_EQ(w, ref[2 * g + c]) << g << " " << c;
    }
  int ran = 0;
  for (const DopPackKernel* k : {dop_pack_kernel_sse2(), dop_pack_kernel_avx2(), dop_pack_kernel_best()}) {
    // A null entry is a kernel that cannot run here; the count below keeps the test from passing
    // with all of them skipped.
    if (!k) continue;
    ++ran;
    for (int groups : {1, 2, 5, kGroups}) {
      // Prefilled so that a word the kernel fails to write shows up as a mismatch.
      std::vector<uint16_t> got(2 * groups, 0xAAAA);
      k->pack_stereo(x.data(), groups, got.data());
      EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), got.size() * sizeof(uint16_t))) << k->name << " " << groups;
    }
  }
  EXPECT_GE(ran, 1);
}
