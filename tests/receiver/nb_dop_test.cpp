#include "receiver/nb_dop.h"

#include <gtest/gtest.h>

#include <vector>

#include "receiver/tolvan_audio.h"

namespace {

// The lead-in comes before the stream: 32 idle frames, then every input
// frame, none of them replaced.
TEST(NbDop, IdleFramesThenDataWithAlternatingMarkers) {
  NbDop d;
  ASSERT_EQ(nb_dop_init(&d, 2), 2);
  EXPECT_EQ(nb_dop_lead_in_frames(&d), 32);
  constexpr int kIn = 40, kOut = 32 + kIn;
  std::vector<uint8_t> in(4 * kIn), out(6 * kOut);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (uint8_t)(i * 7 + 1);
  // Room for only 20 frames: 20 of the lead-in, no input taken.
  size_t w = nb_dop_process(&d, in.data(), 4 * 17, out.data(), 6 * 20);
  ASSERT_EQ(w, 6u * 20);
  EXPECT_EQ(nb_dop_lead_in_frames(&d), 12);
  // The same input offered again, with room for the rest of the lead-in and
  // for it; then the remaining input. Markers run on across the calls.
  w += nb_dop_process(&d, in.data(), 4 * 17, out.data() + w, 6 * (12 + 17));
  ASSERT_EQ(w, 6u * (32 + 17));
  EXPECT_EQ(nb_dop_lead_in_frames(&d), 0);
  w += nb_dop_process(&d, in.data() + 4 * 17, in.size() - 4 * 17, out.data() + w, out.size() - w);
  ASSERT_EQ(w, out.size());
  for (int f = 0; f < kOut; ++f) {
    const uint8_t* fr = out.data() + 6 * f;
    uint8_t marker = f % 2 ? 0xFA : 0x05;
    EXPECT_EQ(fr[2], marker) << f;
    EXPECT_EQ(fr[5], marker) << f;
    if (f < 32) {
      EXPECT_EQ(fr[0], 0x69);
      EXPECT_EQ(fr[1], 0x69);
    } else {
      // L0 R0 L1 R1 -> left word L1 | L0 << 8, right R1 | R0 << 8.
      const int k = f - 32;
      EXPECT_EQ(fr[0], in[4 * k + 2]) << f;
      EXPECT_EQ(fr[1], in[4 * k + 0]) << f;
      EXPECT_EQ(fr[3], in[4 * k + 3]) << f;
      EXPECT_EQ(fr[4], in[4 * k + 1]) << f;
    }
  }
  nb_dop_reset(&d);
  EXPECT_EQ(d.frame_counter, 0);
  EXPECT_EQ(d.idle_frames, 32);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(nb_dop_lead_in_frames(nullptr), 0);
}

TEST(NbDop, PartialInputAndTooSmallOutputStayPending) {
  NbDop d;
  nb_dop_init(&d, 2);
  d.idle_frames = 0;
  uint8_t out[12];
  const uint8_t three[3] = {0x11, 0x22, 0x33};
  EXPECT_EQ(nb_dop_process(&d, three, 3, out, sizeof out), 0u);  // one group used, the odd byte not
  const uint8_t two[2] = {0x44, 0x55};
  ASSERT_EQ(nb_dop_process(&d, two, 2, out, sizeof out), 6u);
  EXPECT_EQ(out[0], 0x44);
  EXPECT_EQ(out[1], 0x11);
  EXPECT_EQ(out[3], 0x55);
  EXPECT_EQ(out[4], 0x22);

  const uint8_t four[4] = {1, 2, 3, 4};
  EXPECT_EQ(nb_dop_process(&d, four, 4, out, 5), 0u);  // no room: the frame waits
  ASSERT_EQ(nb_dop_process(&d, nullptr, 0, out, sizeof out), 6u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], 0xFA);  // second frame

  NbDop mono;
  EXPECT_EQ(nb_dop_init(&mono, 1), 1);
  EXPECT_EQ(nb_dop_process(&mono, four, 4, out, sizeof out), 12u);  // lead-in only: 3-byte frames
  mono.idle_frames = 0;
  EXPECT_EQ(nb_dop_process(&mono, four, 4, out, sizeof out), 6u);  // 2 bytes in each
  EXPECT_EQ(nb_dop_init(&mono, 5), 2);
  EXPECT_EQ(nb_dop_process(nullptr, four, 4, out, sizeof out), 0u);
}

TEST(TolvanAudio, DeviceWordsForBothPaddings) {
  // PCM -1 (0xFFFFFF) and a positive sample, widened in place.
  uint8_t buf[8] = {0xFF, 0xFF, 0xFF, 0x56, 0x34, 0x12, 0, 0};
  tolvan_widen_pcm24(buf, 2, false);
  EXPECT_EQ(buf[0] | buf[1] << 8 | buf[2] << 16 | (uint32_t)buf[3] << 24, 0xFFFFFFFFu);
  EXPECT_EQ(buf[4] | buf[5] << 8 | buf[6] << 16 | (uint32_t)buf[7] << 24, 0x00123456u);
  uint8_t msb[8] = {0xFF, 0xFF, 0xFF, 0x56, 0x34, 0x12, 0, 0};
  tolvan_widen_pcm24(msb, 2, true);
  EXPECT_EQ(msb[0] | msb[1] << 8 | msb[2] << 16 | (uint32_t)msb[3] << 24, 0xFFFFFF00u);
  EXPECT_EQ(msb[4] | msb[5] << 8 | msb[6] << 16 | (uint32_t)msb[7] << 24, 0x12345600u);

  const uint8_t dop[3] = {0x34, 0x12, 0xFA};
  uint8_t w[4];
  tolvan_store_dop_words(dop, 1, w, false);
  EXPECT_EQ(w[0] | w[1] << 8 | w[2] << 16 | (uint32_t)w[3] << 24, 0x00FA1234u);
  tolvan_store_dop_words(dop, 1, w, true);
  EXPECT_EQ(w[0] | w[1] << 8 | w[2] << 16 | (uint32_t)w[3] << 24, 0xFA123400u);
}

}  // namespace
