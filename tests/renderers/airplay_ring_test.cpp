// The AirPlay ring driven by hand: packets in through the audio callback,
// mixer blocks and direct reads out, the clock moved by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "airplay_fixtures.h"
#include "support/temp_files.h"

using aptest::RingRig;
using aptest::ToneSource;

namespace {

// Pushes `ms` of the source in 352-frame packets while the mixer takes
// blocks of `block` frames at the same pace; returns what the mixer gave.
std::vector<float> play(RingRig& rig, ToneSource& src, int ms, int block = 441) {
  std::vector<float> out;
  double owed = 0;
  const int blocks = ms * rig.out_rate / 1000 / block;
  for (int b = 0; b < blocks; b++) {
    owed += (double)block * src.rate / rig.out_rate;
    while (owed >= 352) {
      rig.send(src, 352);
      owed -= 352;
    }
    std::vector<float> m = rig.mix(block);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

// Mixer blocks with no packets.
std::vector<float> idle(RingRig& rig, int ms, int block = 441) {
  std::vector<float> out;
  for (int b = 0; b < ms * rig.out_rate / 1000 / block; b++) {
    std::vector<float> m = rig.mix(block);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

void append(std::vector<float>* a, const std::vector<float>& b) { a->insert(a->end(), b.begin(), b.end()); }

}  // namespace

TEST(AirPlayRing, ReadersNeverAllocateAndGiveSilenceBeforeTheFirstPacket) {
  RingRig rig;
  std::vector<float> m = rig.mix(512);
  for (float v : m) ASSERT_EQ(v, 0.0f);
  float d[64];
  EXPECT_EQ(AirPlayRing_ReadFloatPcm(d, 32, 2), 0);
  AirPlay_SetDirectAsio(1);
  AirPlay_SetDirectAsio(0);
  std::lock_guard<std::mutex> lk(g_ap_ring_cs);
  EXPECT_EQ(g_ap.ring, nullptr);
}

// The tone reaches the mixer at its own pitch and level, whatever rate and
// channel count the sender uses and whatever rate the mixer runs at.
TEST(AirPlayRing, ToneKeepsPitchAndLevelAcrossRatesAndChannels) {
  struct Case {
    uint32_t src_rate;
    uint16_t channels;
    uint16_t bits;
    int mixer_rate;
  };
  const Case cases[] = {{44100, 2, 16, 44100}, {48000, 2, 16, 44100}, {48000, 1, 16, 44100},
                        {44100, 1, 24, 48000}, {44100, 0, 32, 96000}, {48000, 2, 24, 48000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src_rate << " Hz, " << c.channels << " ch, " << c.bits << " bit -> "
                                      << c.mixer_rate);
    RingRig rig;
    rig.rate(c.mixer_rate);
    ToneSource src;
    src.rate = c.src_rate;
    src.channels = c.channels ? c.channels : 2;
    src.bits = c.bits;
    src.freq = 1000;
    src.amp = 0.5;
    std::vector<float> out;
    if (c.channels == 0) {
      // A packet that leaves the channel count out is stereo.
      for (int i = 0; i < 200; i++) {
        SFgAudioFrame f = src.packet(352);
        f.channels = 0;
        OnOutputAudio(rig.cb, &f, "x", "y");
        append(&out, rig.mix(352 * c.mixer_rate / (int)c.src_rate));
      }
    } else {
      out = play(rig, src, 1600);
    }
    const size_t n = out.size() / 2;
    ASSERT_GT(n, (size_t)c.mixer_rate);
    size_t from = aptest::first_above(out, 2, 0.05f) + (size_t)c.mixer_rate / 5;  // past the fade-in
    ASSERT_LT(from + (size_t)c.mixer_rate / 2, n);
    size_t to = from + (size_t)c.mixer_rate / 2;
    for (int ch = 0; ch < 2; ch++) {
      EXPECT_NEAR(aptest::tone_frequency(out, 2, c.mixer_rate, from, to, ch), 1000.0, 1.0);
      EXPECT_NEAR(aptest::rms(out, 2, from, to, ch), 0.5 / std::sqrt(2.0), 0.005);
      // A smooth wave: restarting the resampler at each packet would leave a
      // step or a burst of ringing at every packet boundary.
      EXPECT_LT(aptest::max_step(out, 2, from, to, ch), 0.5 * 2 * M_PI * 1000 / c.mixer_rate * 1.05);
    }
  }
}

TEST(AirPlayRing, DepthsKeepTheirUpperSixteenBits) {
  RingRig rig;
  AirPlay_SetDirectAsio(1);
  const uint8_t s24[] = {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80};       // 0x7FFFFF, -0x800000
  const uint8_t s32[] = {0x34, 0x12, 0xCD, 0xAB, 0xFF, 0xFF, 0xFF, 0x7F};  // 0xABCD1234, 0x7FFFFFFF
  SFgAudioFrame f{0, 44100, 2, 24, sizeof s24, 0, s24};
  OnOutputAudio(rig.cb, &f, "x", "y");
  f = SFgAudioFrame{0, 44100, 2, 32, sizeof s32, 0, s32};
  OnOutputAudio(rig.cb, &f, "x", "y");
  float d[4];
  ASSERT_EQ(AirPlayRing_ReadFloatPcm(d, 2, 2), 2);
  EXPECT_EQ(d[0], 32767.0f / 32768.0f);
  EXPECT_EQ(d[1], -1.0f);
  EXPECT_EQ(d[2], (float)(int16_t)0xABCD / 32768.0f);
  EXPECT_EQ(d[3], 32767.0f / 32768.0f);
}

TEST(AirPlayRing, MalformedAndUnsupportedPacketsAreDropped) {
  testfiles::LogCapture log;
  RingRig rig;
  AirPlay_SetDirectAsio(1);
  const uint8_t b[16] = {};
  SFgAudioFrame bad[] = {{0, 44100, 2, 8, 16, 0, b}, {0, 44100, 2, 16, 0, 0, b}, {0, 44100, 2, 16, 16, 0, nullptr},
                         {0, 44100, 9, 16, 16, 0, b}, {0, 44100, 2, 4, 16, 0, b}};
  for (const SFgAudioFrame& f : bad) OnOutputAudio(rig.cb, &f, "x", "y");
  OnOutputAudio(rig.cb, nullptr, "x", "y");
  EXPECT_EQ(AirPlayRing_PendingFrames(), 0);
  EXPECT_TRUE(log.has("unsupported bitsPerSample=8, dropping frame"));
}

// Mono is doubled, and direct mode at 44100 Hz takes the samples unchanged.
TEST(AirPlayRing, DirectModeAt44100IsBitExactAndMonoIsDoubled) {
  RingRig rig;
  rig.rate(96000);  // direct mode ignores the mixer's rate
  AirPlay_SetDirectAsio(1);
  ToneSource src;
  src.channels = 1;
  SFgAudioFrame f = src.packet(1000);
  std::vector<int16_t> sent(1000);
  std::memcpy(sent.data(), f.data, 2000);
  OnOutputAudio(rig.cb, &f, "x", "y");
  std::vector<float> d(2000);
  ASSERT_EQ(AirPlayRing_ReadFloatPcm(d.data(), 1000, 2), 1000);
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(d[2 * i], sent[i] / 32768.0f) << i;
    ASSERT_EQ(d[2 * i + 1], sent[i] / 32768.0f) << i;
  }
  // A mono reader gets the mean of the pair; a 4-channel one silence beyond it.
  OnOutputAudio(rig.cb, &f, "x", "y");
  float m[4], q[16];
  ASSERT_EQ(AirPlayRing_ReadFloatPcm(m, 4, 1), 4);
  EXPECT_EQ(m[1], sent[1] / 32768.0f);
  ASSERT_EQ(AirPlayRing_ReadFloatPcm(q, 4, 4), 4);
  EXPECT_EQ(q[4], sent[5] / 32768.0f);
  EXPECT_EQ(q[6], 0.0f);
  EXPECT_EQ(q[7], 0.0f);
  // Enabling direct mode empties the ring.
  AirPlay_SetDirectAsio(1);
  EXPECT_EQ(AirPlayRing_PendingFrames(), 0);
}

// In direct mode a 48 kHz stream is brought to 44100 Hz, so a reader at
// 44100 Hz hears it at its pitch.
TEST(AirPlayRing, DirectModeResamples48kTo44100) {
  RingRig rig;
  AirPlay_SetDirectAsio(1);
  ToneSource src;
  src.rate = 48000;
  for (int i = 0; i < 200; i++) rig.send(src, 480);
  int pending = AirPlayRing_PendingFrames();
  EXPECT_NEAR(pending, 88200, 400);
  std::vector<float> d((size_t)pending * 2);
  ASSERT_EQ(AirPlayRing_ReadFloatPcm(d.data(), pending, 2), pending);
  EXPECT_NEAR(aptest::tone_frequency(d, 2, 44100, 2000, 46100), 1000.0, 1.0);
}

TEST(AirPlayRing, FirstStreamPrefillsSilentlyThenFadesIn) {
  ToneSource src;
  std::vector<float> m;
  {
  RingRig rig;
  // Before the library says its decoder is ready, 35% of a second is needed.
  for (int i = 0; i < 40; i++) rig.send(src, 352);  // 14080 frames, 31.9%
  m = rig.mix(512);
  for (float v : m) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(AirPlayRing_PendingFrames(), 14080);
  for (int i = 0; i < 4; i++) rig.send(src, 352);  // 15488 frames, 35.1%
  m = rig.mix(512);
  // Released with a fade-in of 120 ms (5292 frames): the first value is
  // the first sample scaled nearly to nothing.
  EXPECT_EQ(AirPlayRing_PendingFrames(), 15488 - 512);
  EXPECT_LT(std::fabs(m[2 * 300]), 0.5f * 300 / 5292 + 0.01f);
  std::vector<float> rest = rig.mix(6000);
  EXPECT_NEAR(aptest::rms(rest, 2, 5000, 6000), 0.3536, 0.01);
  }
  // After the decoder-ready line, a new stream needs a quarter of a second.
  RingRig again;
  OnLog(again.cb, 7, "ALAC decoder ready");
  for (int i = 0; i < 30; i++) again.send(src, 352);  // 10560 frames, 23.9%
  m = again.mix(512);
  for (float v : m) ASSERT_EQ(v, 0.0f);
  for (int i = 0; i < 2; i++) again.send(src, 352);  // 11264, 25.5%
  m = again.mix(512);
  EXPECT_EQ(AirPlayRing_PendingFrames(), 11264 - 512);
}

// A block that finds the ring low enters prefill, conceals the whole block by
// decay from the last value and keeps what was there for after the refill.
TEST(AirPlayRing, LowRingPrefillsAndConcealsByDecay) {
  RingRig rig;
  OnLog(rig.cb, 7, "ALAC decoder ready");
  ToneSource src;
  src.freq = 0.01;  // nearly DC, so the decay is easy to follow
  src.amp = 0.8;
  src.phase = M_PI / 2;
  for (int i = 0; i < 40; i++) rig.send(src, 352);
  rig.mix(14080 - 100);  // leaves 100 frames
  ASSERT_EQ(AirPlayRing_PendingFrames(), 100);
  float last = g_ap.last_pcm[0];
  std::vector<float> m = rig.mix(1024);
  EXPECT_EQ(AirPlayRing_PendingFrames(), 100);
  EXPECT_NEAR(m[0], last * 0.9992f, 1e-6);
  EXPECT_NEAR(m[2 * 1023], last * std::pow(0.9992f, 1024.0f), 1e-4);
  EXPECT_EQ(g_ap.diag_underrun_events_total, 1024);
  EXPECT_EQ(g_ap.prefill_wait, 1);
}

// Pause and play on the sender: a flush, a gap, audio again. Nothing clicks:
// the gap is concealed by decay and left by a crossfade.
TEST(AirPlayRing, FlushGapAndResumeDoNotClick) {
  RingRig rig;
  OnLog(rig.cb, 7, "ALAC decoder ready");
  ToneSource src;
  std::vector<float> out = play(rig, src, 1500);
  OnLog(rig.cb, 7, "RAOP: <<< FLUSH");
  EXPECT_EQ(g_ap.prefill_wait, 1);
  append(&out, idle(rig, 400));
  src.phase = 2.0;  // the new position starts elsewhere in the wave
  append(&out, play(rig, src, 1500));
  // Underruns on the way too: the sender stalls for 400 ms twice.
  const int entries = g_ap.diag_prefill_entries_total;
  append(&out, idle(rig, 400));
  append(&out, play(rig, src, 800));
  append(&out, idle(rig, 400));
  append(&out, play(rig, src, 800));
  EXPECT_EQ(g_ap.diag_prefill_entries_total, entries + 2);
  const size_t n = out.size() / 2;
  const double tone_step = 0.5 * 2 * M_PI * 1000 / 44100;
  EXPECT_LT(aptest::max_step(out, 2, 0, n, 0), tone_step * 1.25);
  EXPECT_LT(aptest::max_step(out, 2, 0, n, 1), tone_step * 1.25);
  // And the tone came back at full level.
  EXPECT_NEAR(aptest::rms(out, 2, n - 11025, n), 0.3536, 0.01);
}

TEST(AirPlayRing, FlushWithoutAudioWaitsUntil1200ms) {
  RingRig rig;
  OnLog(rig.cb, 7, "ALAC decoder ready");
  ToneSource src;
  play(rig, src, 1000);
  OnLog(rig.cb, 7, "RAOP: <<< FLUSH");
  // The ring holds ~250 ms, enough for the lowered thresholds, but no audio
  // came after the flush: the ring stays held.
  idle(rig, 1100);
  EXPECT_EQ(g_ap.prefill_wait, 1);
  idle(rig, 200);
  EXPECT_EQ(g_ap.prefill_wait, 0);
}

TEST(AirPlayRing, SilenceOf2200msFadesOutAndTheNextPacketComesBack) {
  testfiles::LogCapture log;
  RingRig rig;
  g_ap.debug_verbose.store(1);
  ToneSource src;
  std::vector<float> out = play(rig, src, 1000);
  const size_t stop_at = out.size() / 2;
  append(&out, idle(rig, 2600));
  EXPECT_TRUE(log.has("[AirPlay] tail fade triggered: audio-timeout"));
  EXPECT_EQ(g_ap.tail_fade_state.load(), 2);
  EXPECT_EQ(AirPlayRing_PendingFrames(), 0);
  const size_t n = out.size() / 2;
  for (size_t i = n - 4410; i < n; i++) ASSERT_EQ(out[2 * i], 0.0f);
  EXPECT_LT(aptest::max_step(out, 2, stop_at - 100, n), 0.08);
  // The next packet cancels the mute; the ring prefills and plays again.
  append(&out, play(rig, src, 1000));
  EXPECT_TRUE(log.has("[AirPlay] tail fade cancelled (audio resumed)"));
  EXPECT_EQ(g_ap.tail_fade_state.load(), 0);
  EXPECT_NEAR(aptest::rms(out, 2, out.size() / 2 - 4410, out.size() / 2), 0.3536, 0.01);
  EXPECT_LT(aptest::max_step(out, 2, n - 10, out.size() / 2), 0.08);
  g_ap.debug_verbose.store(0);
}

TEST(AirPlayRing, TeardownFadesOutOver120ms) {
  RingRig rig;
  ToneSource src;
  std::vector<float> out = play(rig, src, 1000);
  OnLog(rig.cb, 7, "RAOP: <<< TEARDOWN");
  std::vector<float> fade = rig.mix(5292 + 441);
  // Linear to zero over 120 ms, then nothing.
  EXPECT_NEAR(aptest::rms(fade, 2, 0, 441), 0.3536, 0.03);
  EXPECT_LT(aptest::rms(fade, 2, 4800, 5292), 0.03);
  for (size_t i = 5292; i < 5292 + 441; i++) ASSERT_EQ(fade[2 * i], 0.0f);
}

TEST(AirPlayRing, QualityTiersAndRebuildAtTheNextPacket) {
  testfiles::LogCapture log;
  RingRig rig;
  ToneSource src;
  src.rate = 48000;
  AirPlay_SetSwrQuality(5);
  rig.send(src, 352);
  EXPECT_TRUE(log.has("[SRC] tier=0 engine=swr size=192 beta=9.0 cutoff=0.95 (48000->44100 Hz ch=2)"));
  AirPlay_SetSwrQuality(2);
  EXPECT_FALSE(log.has("tier=2"));
  rig.send(src, 352);
  EXPECT_TRUE(log.has("[SRC] tier=2 engine=swr size=512 beta=16.0 cutoff=0.95 (48000->44100 Hz ch=2)"));
  AirPlay_SetSwrQuality(0);
}

// A disconnect releases the ring (detached under its lock) and its state;
// the next packet makes a new one.
TEST(AirPlayRing, DisconnectReleasesTheRing) {
  RingRig rig;
  ToneSource src;
  play(rig, src, 500);
  ASSERT_NE(g_ap.ring, nullptr);
  OnDisconnected(rig.cb, "x", "y");
  EXPECT_EQ(g_ap.ring, nullptr);
  EXPECT_EQ(g_ap.stream_started_once, 0);
  EXPECT_EQ(g_ap.swr, nullptr);
  rig.send(src, 352);
  EXPECT_NE(g_ap.ring, nullptr);
  EXPECT_EQ(AirPlayRing_PendingFrames(), 352);
}

// A ring that fills drops the oldest frames, whole frames at a time.
TEST(AirPlayRing, FullRingDropsTheOldest) {
  ap_set_ring_bytes_for_test(4000);  // 1000 frames
  RingRig rig;
  AirPlay_SetDirectAsio(1);
  ToneSource src;
  src.freq = 10;
  rig.send(src, 600);
  SFgAudioFrame f = src.packet(600);
  std::vector<int16_t> last((const int16_t*)f.data, (const int16_t*)f.data + 1200);
  OnOutputAudio(rig.cb, &f, "x", "y");
  ASSERT_EQ(AirPlayRing_PendingFrames(), 1000);
  std::vector<float> d(2000);
  ASSERT_EQ(AirPlayRing_ReadFloatPcm(d.data(), 1000, 2), 1000);
  for (int i = 0; i < 600; i++) ASSERT_EQ(d[2 * (400 + i)], last[2 * i] / 32768.0f);
  ap_set_ring_bytes_for_test(0);
}
