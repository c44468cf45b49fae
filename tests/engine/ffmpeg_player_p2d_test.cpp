// The PCM-to-DSD stage on its own: the rules that pick the converter's rate,
// multiplier and gear, the DoP rate that follows from them, the converter
// built on an engine record, the 48 kHz-family resampler, and the link state.
#include <gtest/gtest.h>

#include <string>

#include "dsd/pcm_to_dsd.h"
#include "engine/ffmpeg_player.h"
#include "ffp_fixtures.h"
#include "platform/sdl3.h"

using namespace ffp_fixtures;

// The converter rate is the highest of 44100, 88200, 176400 and 352800 that does not exceed the
// source rate, with 44100 as the floor: 88199 still gives 44100, and 768000 stays at 352800. The
// multiplier is gear * 44100 / converter rate, so DSD64 at 352800 needs 64 * 44100 / 352800 = 8
// bits per frame.
TEST(P2DRules, RatesGearsAndMultipliers) {
  const int src_rows[][2] = {{8000, 44100},   {44100, 44100},   {48000, 44100},   {88199, 44100},
                             {88200, 88200},  {96000, 88200},   {176400, 176400}, {192000, 176400},
                             {352800, 352800}, {384000, 352800}, {768000, 352800}};
  for (const auto& r : src_rows) EXPECT_EQ(ffp_p2d_src_target(r[0]), r[1]) << r[0];
  // DSD64 bits per input frame at each converter rate.
  EXPECT_EQ(ffp_p2d_mod_mult(64, 44100), 64);
  EXPECT_EQ(ffp_p2d_mod_mult(64, 88200), 32);
  EXPECT_EQ(ffp_p2d_mod_mult(64, 176400), 16);
  EXPECT_EQ(ffp_p2d_mod_mult(64, 352800), 8);
  EXPECT_EQ(ffp_p2d_mod_mult(256, 44100), 256);
  // One gear rule: 512 runs (and is carried) as DSD256.
  const int gear_rows[][3] = {{64, 64, 176400}, {128, 128, 352800}, {256, 256, 705600}, {512, 256, 705600},
                              {0, 64, 176400},  {-3, 64, 176400}};
  // The DoP rate is the effective gear * 44100 / 16, because a DoP frame carries 16 DSD bits per
  // channel. A request for 512 therefore gives 256 * 44100 / 16 = 705600, and zero or a negative
  // gear falls back to 64.
  for (const auto& r : gear_rows) {
    EXPECT_EQ(ffp_dsd_gear(r[0]), r[1]) << r[0];
    EXPECT_EQ(ffp_dop_rate_for_gear(r[0]), r[2]) << r[0];
  }
  // Without an engine the probe reports the DSD64 rate.
  EXPECT_EQ(probe(nullptr).dop_rate, 176400);
}

// Source, gear and modulator type are set before the create call, which builds the converter from
// them. In these rows the resampler appears just where the source rate differs from the converter
// rate, and dither just for 16-bit sources. For 96000 Hz at gear 512, the rate is 88200, the gear
// 256 and the multiplier 256 * 44100 / 88200 = 128.
TEST(P2DCreate, ConverterForGearSourceAndDepth) {
  struct Row {
    int src_rate, bits, gear, mod;
    int want_f, want_mult, want_gear;
    bool swr, dither;
  } rows[] = {
      {44100, 16, 64, 1, 44100, 64, 64, false, true},    {48000, 24, 128, 1, 44100, 128, 128, true, false},
      {44100, 24, 128, 2, 44100, 128, 128, false, false}, {352800, 24, 64, 1, 352800, 8, 64, false, false},
      {96000, 16, 512, 2, 88200, 128, 256, true, true},   {192000, 32, 256, 1, 176400, 64, 256, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.src_rate << " Hz " << r.bits << " bit gear " << r.gear);
    Engine e;
    FFmpegPlayer_TestSetSource(e.p, r.src_rate, r.bits);
    FFmpegPlayer_SetDSDRate(e.p, r.gear);
    FFmpegPlayer_SetSDMModType(e.p, r.mod);
    PcmToDsd* conv = FFmpegPlayer_TestP2DCreate(e.p);
    ASSERT_NE(conv, nullptr);
    // The checks below still expect the first converter's values, so a refused second create must
    // leave it in place.
    EXPECT_EQ(FFmpegPlayer_TestP2DCreate(e.p), nullptr);  // one converter at a time
    EXPECT_EQ(PcmToDsd_GetMultiplier(conv), r.want_mult);
    EXPECT_EQ(PcmToDsd_GetBitclock(conv), r.want_gear * 44100);
    EXPECT_EQ(probe(e.p).p2d_src_rate, r.want_f);
    EXPECT_EQ(probe(e.p).has_p2d_swr, r.swr);
    EXPECT_EQ(probe(e.p).p2d_swr_in, r.swr ? r.src_rate : 0);
    EXPECT_EQ(probe(e.p).p2d_cap, kFfpP2dCap);
    int gear = 0, clock = 0;
    FFmpegPlayer_GetP2DInfo(e.p, &gear, &clock);
    EXPECT_EQ(gear, r.want_gear);
    EXPECT_EQ(clock, r.want_gear * 44100);
    EXPECT_EQ(probe(e.p).dop_rate, r.want_gear * 44100 / 16);  // the converter decides the DoP rate
    EXPECT_EQ(FFmpegPlayer_IsP2DDitherEnabled(e.p), r.dither ? 1 : 0);
    EXPECT_EQ(FFmpegPlayer_GetP2DModType(e.p), r.mod);
    FFmpegPlayer_TestP2DDestroy(e.p);
    EXPECT_EQ(probe(e.p).p2d, nullptr);
    EXPECT_FALSE(probe(e.p).has_p2d_swr);
    EXPECT_FALSE(probe(e.p).p2d_active);
    EXPECT_EQ(probe(e.p).p2d_src_rate, 0);
    // Both variables still hold the values of the live converter, so the zeros prove that the
    // getter writes its outputs even with no converter.
    FFmpegPlayer_GetP2DInfo(e.p, &gear, &clock);
    EXPECT_EQ(gear, 0);
    EXPECT_EQ(clock, 0);
    EXPECT_TRUE(probe(e.p).has_p2d_buf);  // kept for the engine's life
  }
}

// A negative rate still maps to 44100, so a resampler is needed. When that fails, the create must
// leave neither a converter nor an active flag behind.
TEST(P2DCreate, NoFamilyResamplerNoConverter) {
  LogCapture log;
  Engine e;
  FFmpegPlayer_TestSetSource(e.p, -48000, 16);  // a rate the resampler refuses
  EXPECT_EQ(FFmpegPlayer_TestP2DCreate(e.p), nullptr);
  EXPECT_EQ(probe(e.p).p2d, nullptr);
  EXPECT_FALSE(probe(e.p).p2d_active);
  EXPECT_FALSE(probe(e.p).has_p2d_swr);
  EXPECT_TRUE(log.has("[P2D] swr -48000Hz→44100Hz init FAILED — DSD refused"));
}

TEST(P2DLink, StateChangesLogOnceAndKeepTheirStamp) {
  LogCapture log;
  Engine e;
  FFmpegPlayer_TestSetSource(e.p, 44100, 16);
  // The -1 start value shows that the getter writes a zero state when there is no converter.
  int st = -1, rs = -1;
  unsigned age = 1;
  EXPECT_EQ(FFmpegPlayer_GetP2DLinkState(e.p, &st, &rs, &age), 0);  // no converter
  EXPECT_EQ(st, 0);
  ASSERT_NE(FFmpegPlayer_TestP2DCreate(e.p), nullptr);
  // Right after creation: idle, no device, aged from the creation.
  EXPECT_EQ(FFmpegPlayer_GetP2DLinkState(e.p, &st, &rs, &age), 1);
  EXPECT_EQ(st, FFP_LINK_IDLE);
  EXPECT_EQ(rs, FFP_LINK_R_NO_DEVICE);
  EXPECT_LT(age, 400u);
  FFmpegPlayer_TestSetLinkState(e.p, FFP_LINK_STALL, FFP_LINK_R_RING_FULL);
  const uint32_t stamp = probe(e.p).p2d_link_changed_ms;
  // The wait makes a wrongly renewed millisecond stamp differ from the saved one.
  SDL_Delay(20);
  FFmpegPlayer_TestSetLinkState(e.p, FFP_LINK_STALL, FFP_LINK_R_RING_FULL);
  EXPECT_EQ(probe(e.p).p2d_link_changed_ms, stamp);
  std::string text = log.text();
  size_t first = text.find("[P2D-LINK] STALL(ring-full)");
  ASSERT_NE(first, std::string::npos);
  // Searching from one character past the first hit finds a repeated log line.
  EXPECT_EQ(text.find("[P2D-LINK] STALL(ring-full)", first + 1), std::string::npos);
  EXPECT_EQ(FFmpegPlayer_GetP2DLinkState(e.p, &st, &rs, &age), 1);
  EXPECT_EQ(st, FFP_LINK_STALL);
  EXPECT_EQ(rs, FFP_LINK_R_RING_FULL);
  // The age runs from the first STALL, not from the repeated call. The bound sits below the 20 ms
  // wait to leave room for timer rounding.
  EXPECT_GE(age, 15u);
  // The texts of the table.
  EXPECT_STREQ(ffp_link_state_text(0, 0), "UNKNOWN(feed-not-running)");
  EXPECT_STREQ(ffp_link_state_text(1, 0), "OK");
  EXPECT_STREQ(ffp_link_state_text(2, 5), "IDLE(no-pcm)");
  EXPECT_STREQ(ffp_link_state_text(2, 8), "IDLE(paused)");
  // State 7 reads as IDLE, as state 2 does, and keeps its reason text.
  EXPECT_STREQ(ffp_link_state_text(7, 3), "IDLE(seeking)");
  EXPECT_STREQ(ffp_link_state_text(3, 6), "STALL(write-fail)");
  EXPECT_STREQ(ffp_link_state_text(4, 7), "ERROR(modulator)");
  EXPECT_STREQ(ffp_link_state_text(4, 9), "ERROR(driver)");
  FFmpegPlayer_TestP2DDestroy(e.p);
  EXPECT_EQ(probe(e.p).p2d_link_state, 0);
}
