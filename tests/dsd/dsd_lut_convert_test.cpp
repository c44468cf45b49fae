// Table-driven DSD-to-PCM converters: the dsd2pcm filter design (its given
// centre taps and the properties of the whole filter), table lookups against
// bit order and silence, tone gain, and DsdRefConv's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "dsd/dsd2pcm.h"
#include "dsd/dsd_ref_convert.h"
#include "dsd_test_util.h"

namespace {

double response_db(const double* h, double f) {  // f in cycles per input bit
  double re = 0;
  for (int n = 0; n < 48; n++) re += 2 * h[n] * std::cos(2 * dsdtest::kPi * f * (n + 0.5));
  return dsdtest::db(std::fabs(re) + 1e-300);
}

uint8_t rev(uint8_t b) {
  uint8_t r = 0;
  for (int k = 0; k < 8; k++) r |= (uint8_t)(((b >> k) & 1) << (7 - k));
  return r;
}

}  // namespace

TEST(DsdLutConvert, Dsd2pcmFilterDesign) {
  const double* h = dsd2pcm_coeffs();
  const double given[16] = {0.09950731974056658,   0.09562845727714668,  0.08819647126516944,
                            0.07782552527068175,   0.06534876523171299,  0.05172629311427257,
                            0.0379429484910187,    0.02490921351762261,  0.0133774746265897,
                            0.003883043418804416,  -0.003284703416210726, -0.008080250212687497,
                            -0.01067241812471033,  -0.01139427235000863, -0.0106813877974587,
                            -0.00900790507876605};
  for (int n = 0; n < 16; n++) EXPECT_EQ(h[n], given[n]);
  // The design formula behind h[16..47] also reproduces the given taps.
  auto i0 = [](double x) {
    double s = 1, t = 1;
    for (int k = 1; k < 200; k++) {
      t *= (x / (2 * k)) * (x / (2 * k));
      s += t;
    }
    return s;
  };
  for (int n = 0; n < 16; n++) {
    const double t = n + 0.5, x = dsdtest::kPi * t / 10, r = t / 48.5;
    EXPECT_NEAR(0.1 * std::sin(x) / x * i0(16 * std::sqrt(1 - r * r)) / i0(16), given[n], 1e-15);
  }
  // Decaying sinc-like tail down to magnitudes near 1e-7.
  EXPECT_LT(std::fabs(h[47]), 1e-6);
  EXPECT_GT(std::fabs(h[46]), 1e-8);
  double env_prev = 1;
  for (int lobe = 0; lobe < 4; lobe++) {  // lobes of 10 taps
    double env = 0;
    for (int n = 10 * lobe + 5; n < 10 * lobe + 15 && n < 48; n++) env = std::fmax(env, std::fabs(h[n]));
    EXPECT_LT(env, env_prev);
    env_prev = env;
  }
  double dc = 0;
  for (int n = 0; n < 48; n++) dc += 2 * h[n];
  EXPECT_NEAR(dc, 1.0, 1e-5);
  // Flat audio band at DSD64 (20 kHz = 0.00709 of the bit clock), -6 dB at
  // 1/20 of the bit clock, and what would alias into 0..20 kHz after the
  // decimation by 8 (from 0.118 on) is more than 150 dB down.
  EXPECT_NEAR(response_db(h, 20000.0 / 2822400), 0.0, 0.01);
  EXPECT_NEAR(response_db(h, 0.05), -6.02, 0.05);
  double worst = -400;
  for (double f = 0.118; f <= 0.5; f += 0.0002) worst = std::fmax(worst, response_db(h, f));
  std::printf("[dsd2pcm] stop band from 0.118 fs: %.1f dB\n", worst);
  EXPECT_LT(worst, -150.0);
}

TEST(DsdLutConvert, Dsd2pcmSilenceAndBitOrder) {
  dsd2pcm_ctx_s* a = dsd2pcm_init();
  dsd2pcm_ctx_s* b = dsd2pcm_init();
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> idle(64, 0x69);
  std::vector<float> out(64);
  dsd2pcm_translate(a, 64, idle.data(), 1, 0, out.data(), 1);
  for (int i = 6; i < 64; i++) EXPECT_EQ(out[i], out[5]) << i;
  // The same bits as MSB-first and as mirrored LSB-first bytes.
  const std::vector<float> tone = dsdtest::dsd_tone(64, 2, 8 * 8192, 0.5);
  const std::vector<uint8_t> msb = dsdtest::pack_bytes(tone, 2, true);
  std::vector<uint8_t> lsb(msb.size());
  for (size_t i = 0; i < msb.size(); i++) lsb[i] = rev(msb[i]);
  dsd2pcm_reset(a);
  std::vector<float> p1(8192 * 2), p2(8192 * 2);
  for (int c = 0; c < 2; c++) {
    dsd2pcm_reset(a);
    dsd2pcm_reset(b);
    dsd2pcm_translate(a, 8192, msb.data() + c, 2, 0, p1.data() + c, 2);
    // Pieces of any length join seamlessly.
    dsd2pcm_translate(b, 100, lsb.data() + c, 2, 1, p2.data() + c, 2);
    dsd2pcm_translate(b, 8092, lsb.data() + 200 + c, 2, 1, p2.data() + 200 + c, 2);
  }
  EXPECT_EQ(p1, p2);
  // Gain 1: the tone of 0.25 in the bits comes out at 0.25.
  const double a1 = dsdtest::tone_amplitude(p1.data(), 441, 352800 / 50, 2, 0, 352800, 1000);
  std::printf("[dsd2pcm] tone gain %.4f dB\n", dsdtest::db(a1 / 0.25));
  EXPECT_NEAR(dsdtest::db(a1 / 0.25), 0.0, 0.1);
  dsd2pcm_destroy(a);
  dsd2pcm_destroy(b);
  dsd2pcm_translate(nullptr, 1, idle.data(), 1, 0, out.data(), 1);
}

TEST(DsdLutConvert, RefConvRules) {
  struct Case {
    double clock;
    int rate, ch, m, taps;
  } cases[] = {{2822400, 44100, 2, 16, 96}, {2822400, 176400, 2, 4, 64}, {2822400, 48000, 2, 0, 0},
               {2822400, 44100, 3, 0, 0},   {0, 44100, 2, 0, 0},        {2822400, 0, 1, 0, 0},
               {5644800, 44100, 1, 32, 96}};
  for (const Case& c : cases) {
    DsdRefConv* r = DsdRefConv_Create(c.clock, c.rate, c.ch);
    EXPECT_EQ(r != nullptr, c.m != 0) << c.clock << " " << c.rate;
    if (r) {
      EXPECT_EQ(r->M, c.m);
      EXPECT_EQ(r->taps, c.taps);
      double sum = 0;
      for (int i = 0; i < r->taps; i++) sum += r->lpf[i];
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    DsdRefConv_Destroy(r);
  }
  DsdRefConv* r = DsdRefConv_Create(2822400, 44100, 2);
  std::vector<float> ones(2 * 44100 * 64, 1.0f), out(2 * 44100);
  EXPECT_EQ(DsdRefConv_Process(r, ones.data(), 63, out.data(), 10), 0);
  EXPECT_EQ(DsdRefConv_Process(r, ones.data(), 1, out.data(), 10), 1);
  DsdRefConv_Reset(r);
  EXPECT_EQ(DsdRefConv_Process(r, ones.data(), 64, out.data(), 10), 1);
  // DC settles to 0 behind the blocker.
  const int n = DsdRefConv_Process(r, ones.data(), 44100 * 64, out.data(), 44100);
  EXPECT_EQ(n, 44100);
  EXPECT_LT(std::fabs(out[2 * (n - 1)]), 1e-3);
  EXPECT_EQ(DsdRefConv_Process(r, ones.data(), 0, out.data(), 1), 0);
  EXPECT_EQ(DsdRefConv_Process(nullptr, ones.data(), 64, out.data(), 1), 0);
  DsdRefConv_Reset(nullptr);
  DsdRefConv_Destroy(r);
}
