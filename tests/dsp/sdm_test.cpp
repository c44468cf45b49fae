// Sigma-delta modulators: creation rules, bit layout, signal gain and in-band
// noise decoded by a low-pass, stability at large input, the state guard,
// reset, channel split on two threads, and vector kernels against the
// scalar loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process_log.h"
#include "dsp/hq_sdm.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Decoder: Kaiser-windowed sinc low-pass and decimation of the bit stream to
// 176.4 kHz, then a Kaiser-windowed FFT. Both windows have side lobes far
// below -200 dB, so the shaped noise above 20 kHz cannot leak into the band.

constexpr double kDecodedRate = 176400.0;
constexpr double kBeta = 25.0;  // about 235 dB of stop band / side lobe suppression
constexpr int kFftLen = 16384;

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 500; k++) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < 1e-30 * sum) break;
  }
  return sum;
}

double kaiser(double r, double beta) {  // r in [-1, 1]
  return bessel_i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / bessel_i0(beta);
}

// Decimates one channel's +-1 stream at `fs` to 176.4 kHz. Pass band to
// 20 kHz, stop band from 156.4 kHz (what would alias into the audio band).
std::vector<double> decode(const std::vector<float>& bits, double fs) {
  const int d = (int)std::lround(fs / kDecodedRate);
  const double atten = kBeta / 0.1102 + 8.7;
  const double dw = 2 * kPi * (kDecodedRate - 40000.0) / fs;
  int n = ((int)std::ceil((atten - 8) / (2.285 * dw)) + 1) | 1;
  const double fc = 88200.0 / fs;
  std::vector<double> h(n);
  double sum = 0;
  const double mid = (n - 1) / 2.0;
  for (int i = 0; i < n; i++) {
    const double t = i - mid;
    const double sinc = t == 0 ? 2 * fc : std::sin(2 * kPi * fc * t) / (kPi * t);
    h[i] = sinc * kaiser(t / mid, kBeta);
    sum += h[i];
  }
  for (double& v : h) v /= sum;
  std::vector<double> y;
  for (size_t k = 0; k * d + n <= bits.size(); k++) {
    const float* x = &bits[k * d];
    double acc = 0;
    for (int i = 0; i < n; i++) acc += h[i] * x[i];
    y.push_back(acc);
  }
  return y;
}

void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t half = len / 2;
    std::vector<std::complex<double>> w(half);
    for (size_t k = 0; k < half; k++) w[k] = std::polar(1.0, -2 * kPi * (double)k / (double)len);
    for (size_t i = 0; i < n; i += len)
      for (size_t k = 0; k < half; k++) {
        const std::complex<double> u = a[i + k], v = a[i + k + half] * w[k];
        a[i + k] = u + v;
        a[i + k + half] = u - v;
      }
  }
}

struct ToneResult {
  double gain_db;  // decoded tone amplitude over the input amplitude
  double snr_db;   // tone power over the modulator's own error from 20 Hz to 20 kHz
};

std::vector<std::complex<double>> windowed_spectrum(const std::vector<double>& y, size_t skip,
                                                    double* w2) {
  std::vector<std::complex<double>> x(kFftLen);
  *w2 = 0;
  for (int i = 0; i < kFftLen; i++) {
    const double w = kaiser(2.0 * i / (kFftLen - 1) - 1, kBeta);
    *w2 += w * w;
    x[i] = y[skip + i] * w;
  }
  fft(x);
  return x;
}

// Measures the last kFftLen decoded samples (the start is the settling of
// the loop and of the decoder). `y` is the decoded bit stream, `ref` the
// decoded input held at the same rate. The float input carries its own
// rounding error (about -155 dB for this tone), which a loop passes on like
// any signal; the noise is therefore taken from y minus the input scaled by
// the fitted gain, so only the modulator's own error counts.
ToneResult measure_tone(const std::vector<double>& y, const std::vector<double>& ref, double f0,
                        double amp) {
  EXPECT_GE(y.size(), (size_t)kFftLen + 2000);
  const size_t skip = y.size() - kFftLen;
  double yr = 0, rr = 0;
  for (int i = 0; i < kFftLen; i++) {
    yr += y[skip + i] * ref[skip + i];
    rr += ref[skip + i] * ref[skip + i];
  }
  const double g = yr / rr;
  std::vector<double> resid(y.size());
  for (size_t i = 0; i < y.size(); i++) resid[i] = y[i] - g * ref[i];

  double w2 = 0;
  const auto x = windowed_spectrum(y, skip, &w2);
  const auto e = windowed_spectrum(resid, skip, &w2);
  const double bin = kDecodedRate / kFftLen;
  const int k0 = (int)std::lround(f0 / bin);
  const int lobe = 12;  // the window's main lobe is about +-8 bins wide
  double tone = 0, noise = 0;
  for (int k = k0 - lobe; k <= k0 + lobe; k++) tone += std::norm(x[k]);
  const int klo = (int)std::ceil(20.0 / bin), khi = (int)std::floor(20000.0 / bin);
  for (int k = klo; k <= khi; k++)
    if (std::abs(k - k0) > lobe) noise += std::norm(e[k]);
  const double a = std::sqrt(4 * tone / (kFftLen * w2));
  return {20 * std::log10(a / amp), 10 * std::log10(tone / std::max(noise, 1e-300))};
}

// ---------------------------------------------------------------------------
// Running helpers.

std::vector<float> sine(int frames, int channels, double rate, double f0, double amp) {
  std::vector<float> v((size_t)frames * channels);
  for (int j = 0; j < frames; j++)
    for (int c = 0; c < channels; c++)
      v[(size_t)j * channels + c] = (float)(amp * std::sin(2 * kPi * f0 * j / rate));
  return v;
}

// Runs the whole input through Sdm_Process in calls of `chunk` frames (all
// at once for 0); returns the bit block output.
std::vector<float> modulate(SdmState* s, const std::vector<float>& in, int chunk = 0) {
  const int ch = s->channels, m = s->multiplier;
  const int frames = (int)(in.size() / ch);
  std::vector<float> out((size_t)frames * ch * m, 0.0f);
  if (chunk <= 0) chunk = frames;
  for (int j = 0; j < frames; j += chunk) {
    const int n = std::min(chunk, frames - j);
    EXPECT_EQ(Sdm_Process(s, in.data() + (size_t)j * ch, out.data() + (size_t)j * ch * m, n),
              n * m);
  }
  return out;
}

// One channel's values in time order, out of the bit block layout.
std::vector<float> channel_bits(const std::vector<float>& blk, int channels, int m, int c) {
  const size_t frames = blk.size() / ((size_t)channels * m);
  std::vector<float> v(frames * m);
  for (size_t j = 0; j < frames; j++)
    for (int b = 0; b < m; b++) v[j * m + b] = blk[(j * channels + c) * m + b];
  return v;
}

bool all_unit(const std::vector<float>& v) {
  for (float x : v)
    if (x != 1.0f && x != -1.0f) return false;
  return true;
}

struct Deleter {
  void operator()(SdmState* s) const { Sdm_Destroy(s); }
};
using SdmPtr = std::unique_ptr<SdmState, Deleter>;

SdmPtr make(int type, int channels, int dsd, int order = 7, int src = 44100) {
  return SdmPtr(Sdm_CreateEx(channels, src, dsd, order, type));
}

// Nominal signal gain: the CIFF loops halve their input (PCM full scale
// becomes the usual 50 % modulation of DSD); the other loops pass it at unity.
double nominal_gain_db(int type) {
  return type == SDM_TYPE_CIFF7 || type == SDM_TYPE_CIFF9 ? 20 * std::log10(0.5) : 0.0;
}

// Modulates a 1 kHz sine at `rate`, each sample held `multiplier` times,
// and measures channel 0 against the held input.
ToneResult tone_case(SdmState* s, double amp, double seconds = 0.125, double rate = 44100) {
  const int m = s->multiplier;
  const int frames = (int)(seconds * rate);
  const auto in = sine(frames, s->channels, rate, 1000, amp);
  const auto blk = modulate(s, in);
  const auto bits = channel_bits(blk, s->channels, m, 0);
  EXPECT_TRUE(all_unit(bits));
  std::vector<float> held(bits.size());
  for (size_t i = 0; i < held.size(); i++) held[i] = in[(i / m) * s->channels];
  return measure_tone(decode(bits, rate * m), decode(held, rate * m), 1000, amp);
}

// Captures the process log into a temporary file while alive.
class LogCapture {
 public:
  LogCapture() : path_(testing::TempDir() + "sdm_log_capture_" + std::to_string(getpid()) + ".txt") {
    std::remove(path_.c_str());
    ProcessLog_Open(true, path_);
  }
  ~LogCapture() {
    ProcessLog_Close();
    UnifiedSetLogEnabled(0);
    std::remove(path_.c_str());
  }
  std::vector<std::string> lines() const {
    std::ifstream f(path_);
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
  }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// Creation, setters, getters.

struct CreateCase {
  int channels, src, dsd, order, type;
  bool ok;
  int want_order, want_res;
};

TEST(SdmCreate, RulesByType) {
  const CreateCase cases[] = {
      {2, 44100, 64, 7, 2, true, 7, 0},    // EFM7
      {2, 44100, 48, 7, 2, false, 0, 0},   // 48 is not a DSD multiple
      {2, 44100, 64, 7, 6, false, 0, 0},   // no such type
      {2, 44100, 64, 7, -1, false, 0, 0},  //
      {3, 44100, 64, 7, 4, false, 0, 0},   // channels
      {0, 44100, 64, 7, 4, false, 0, 0},   //
      {1, 0, 64, 7, 4, false, 0, 0},       // src_rate
      {1, 44100, 1024, 7, 4, false, 0, 0}, //
      {1, 44100, 64, 5, 1, true, 7, 3},    // CRFB: order <= 7 gives 7 with 3 resonators
      {1, 44100, 64, 8, 1, true, 9, 4},    // >= 8 gives 9 with 4
      {1, 44100, 64, 3, 0, true, 5, 0},    // CIFB 5 / 7 / 9
      {1, 44100, 64, 6, 0, true, 7, 0},    //
      {1, 44100, 64, 12, 0, true, 9, 0},   //
      {1, 44100, 64, 4, 2, true, 5, 0},    // EFM5
      {1, 44100, 64, 9, 3, true, 7, 0},    // CRFB7S is always 7
      {1, 44100, 64, 3, 4, true, 7, 0},    // CIFF7 is always 7
      {2, 44100, 64, 7, 5, true, 7, 0},    // CIFF9 records 7, runs the 9th-order loop
      {2, 44100, 8, 9, 5, true, 9, 0},     //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " order " << c.order << " dsd " << c.dsd);
    SdmPtr s(Sdm_CreateEx(c.channels, c.src, c.dsd, c.order, c.type));
    ASSERT_EQ(s != nullptr, c.ok);
    if (!s) continue;
    EXPECT_EQ(Sdm_GetOrder(s.get()), c.want_order);
    EXPECT_EQ(s->max_order, c.want_order);
    EXPECT_EQ(s->num_resonators, c.want_res);
    EXPECT_EQ(Sdm_GetModType(s.get()), c.type);
    EXPECT_EQ(Sdm_GetMultiplier(s.get()), c.dsd);
    EXPECT_EQ(Sdm_GetDSDRate(s.get()), c.dsd);
    EXPECT_EQ(Sdm_GetSrcRate(s.get()), c.src);
    EXPECT_EQ(s->dsd_level, 1.0f);
    EXPECT_EQ(s->dither_amp, 0.0f);
    EXPECT_EQ(s->rng[0], 0x01234567u);
    EXPECT_EQ(s->rng[1], 0x89abcdefu);
    EXPECT_EQ(s->guard_trips.load(), 0u);
    EXPECT_EQ(s->err2 != nullptr, c.want_res > 0);
  }
}

TEST(SdmCreate, CoefficientSets) {
  SdmPtr crfb7(Sdm_Create(2, 44100, 64, 7));
  ASSERT_TRUE(crfb7);
  EXPECT_EQ(crfb7->mod_type, SDM_TYPE_CRFB);
  EXPECT_EQ(crfb7->coeff, g_sdm_coeff_crfb7_a);
  EXPECT_EQ(crfb7->coeff_g, g_sdm_coeff_crfb7_g);
  auto crfb9 = make(SDM_TYPE_CRFB, 1, 64, 8);
  EXPECT_EQ(crfb9->coeff, g_sdm_coeff_crfb9_a);
  EXPECT_EQ(crfb9->coeff_g, g_sdm_coeff_crfb9_g);
  EXPECT_EQ(make(SDM_TYPE_CIFB, 1, 64, 7)->coeff, g_sdm_coeff_cifb7);
  EXPECT_EQ(make(SDM_TYPE_CIFF9, 1, 64, 7)->coeff, g_sdm_coeff_cifb7);

  struct {
    int dsd;
    const double *a7, *g7, *a9, *g9;
  } picks[] = {
      {8, g_ciff7_a64, g_ciff7_g64, g_ciff9_a64, g_ciff9_g64},
      {16, g_ciff7_a64, g_ciff7_g64, g_ciff9_a64, g_ciff9_g64},
      {32, g_ciff7_a64, g_ciff7_g64, g_ciff9_a64, g_ciff9_g64},
      {64, g_ciff7_a64, g_ciff7_g64, g_ciff9_a64, g_ciff9_g64},
      {128, g_ciff7_a64, g_ciff7_g128, g_ciff9_a128, g_ciff9_g128},
      {256, g_ciff7_a64, g_ciff7_g256, g_ciff9_a256, g_ciff9_g256},
      {512, g_ciff7_a64, g_ciff7_g512, g_ciff9_a256, g_ciff9_g512},
  };
  for (const auto& p : picks) {
    SCOPED_TRACE(p.dsd);
    SdmPtr c7(Sdm_CreateCiff7(1, 44100, p.dsd));
    SdmPtr c9(Sdm_CreateCiff9(2, 44100, p.dsd));
    ASSERT_TRUE(c7 && c9);
    EXPECT_EQ(c7->mod_type, SDM_TYPE_CIFF7);
    EXPECT_EQ(c7->ciff7_a, p.a7);
    EXPECT_EQ(c7->ciff7_g, p.g7);
    EXPECT_EQ(c9->mod_type, SDM_TYPE_CIFF9);
    EXPECT_EQ(Sdm_GetOrder(c9.get()), 9);
    EXPECT_EQ(c9->ciff9_a, p.a9);
    EXPECT_EQ(c9->ciff9_g, p.g9);
  }
  // Type 5 records the order it was asked for but always runs nine states.
  auto c9_7 = make(SDM_TYPE_CIFF9, 2, 64, 7);
  SdmPtr c9(Sdm_CreateCiff9(2, 44100, 64));
  const auto in = sine(500, 2, 44100, 1000, 0.5);
  EXPECT_EQ(modulate(c9_7.get(), in), modulate(c9.get(), in));

  EXPECT_EQ(Sdm_CreateCiff7(3, 44100, 64), nullptr);
  EXPECT_EQ(Sdm_CreateCiff9(1, -1, 64), nullptr);
  EXPECT_EQ(Sdm_CreateCiff9(1, 44100, 96), nullptr);
}

TEST(SdmCreate, EfmCoefficientsFromPolynomials) {
  const double ff5[6] = {0.6458358189065703, -1.2046012042785341, 0.2643763083861126,
                         0.996388942603831,  -0.8896908300293127, 0.22873355893807418};
  const double ff7[8] = {0.6575662257717879, -2.487858923310245, 3.2728944402067457,
                         -0.7048905506944099, -2.601262061744631, 2.968584060669504,
                         -1.328191132825202, 0.2251728847438363};
  const double d7[8] = {1, -4.88489534290773, 10.4640036989992, -12.69007264868183,
                        9.38392003624279, -4.22252519812295, 1.068845286772283,
                        -0.1172608894843758};
  auto e5 = make(SDM_TYPE_EFM, 1, 64, 5);
  auto e7 = make(SDM_TYPE_EFM, 1, 64, 7);
  EXPECT_EQ(e5->efm_order, 5);
  EXPECT_EQ(e7->efm_order, 7);
  for (int i = 0; i <= 5; i++) EXPECT_NEAR(e5->efm_FF[i], ff5[i], 1e-14);
  for (int i = 0; i <= 7; i++) EXPECT_NEAR(e7->efm_FF[i], ff7[i], 1e-13);
  for (int k = 0; k < 7; k++) EXPECT_EQ(e7->efm_FB[k], d7[k + 1]);
}

TEST(SdmCreate, SettersGettersAndNull) {
  auto s = make(SDM_TYPE_CIFF9, 2, 64);
  Sdm_SetMultiplier(s.get(), 0);
  EXPECT_EQ(Sdm_GetMultiplier(s.get()), 64);
  Sdm_SetMultiplier(s.get(), -3);
  EXPECT_EQ(Sdm_GetMultiplier(s.get()), 64);
  s->dsd_level = 0.5f;
  Sdm_SetMultiplier(s.get(), 1);
  EXPECT_EQ(Sdm_GetMultiplier(s.get()), 1);
  EXPECT_EQ(s->dsd_level, 1.0f);
  Sdm_SetDither(s.get(), 0.25f);
  EXPECT_EQ(s->dither_amp, 0.25f);
  Sdm_SetDither(s.get(), -1.0f);
  EXPECT_EQ(s->dither_amp, 0.0f);

  EXPECT_EQ(Sdm_SupportsChannelSplit(s.get()), 1);
  EXPECT_EQ(Sdm_SupportsChannelSplit(make(SDM_TYPE_CIFF7, 2, 64).get()), 1);
  EXPECT_EQ(Sdm_SupportsChannelSplit(make(SDM_TYPE_CIFF9, 1, 64).get()), 0);
  EXPECT_EQ(Sdm_SupportsChannelSplit(make(SDM_TYPE_EFM, 2, 64).get()), 0);

  // NULL everywhere.
  Sdm_Destroy(nullptr);
  Sdm_Reset(nullptr);
  Sdm_SetMultiplier(nullptr, 4);
  Sdm_SetDither(nullptr, 1.0f);
  EXPECT_EQ(Sdm_GetMultiplier(nullptr), 0);
  EXPECT_EQ(Sdm_GetSrcRate(nullptr), 0);
  EXPECT_EQ(Sdm_GetDSDRate(nullptr), 0);
  EXPECT_EQ(Sdm_GetOrder(nullptr), 0);
  EXPECT_EQ(Sdm_GetModType(nullptr), 0);
  EXPECT_EQ(Sdm_SupportsChannelSplit(nullptr), 0);
  float in[2] = {0, 0}, out[256];
  EXPECT_EQ(Sdm_Process(nullptr, in, out, 1), 0);
  EXPECT_EQ(Sdm_ProcessDouble(nullptr, in, out, 1), 0);
  EXPECT_EQ(Sdm_ProcessCh(nullptr, in, 1, out, 1, 0, 1, 0), -1);
}

// ---------------------------------------------------------------------------
// Layout and call rules.

TEST(SdmProcess, BitBlockLayout) {
  auto s = make(SDM_TYPE_CIFF7, 2, 64);
  Sdm_SetMultiplier(s.get(), 4);
  // Channel 0 strongly positive, channel 1 strongly negative: after the
  // first bits the blocks show which channel they belong to.
  const float in[6] = {0.9f, -0.9f, 0.9f, -0.9f, 0.9f, -0.9f};
  std::vector<float> out(24, 0.0f);
  EXPECT_EQ(Sdm_Process(s.get(), in, out.data(), 3), 12);
  EXPECT_TRUE(all_unit(out));

  // The same stream through one channel at a time must land in blocks
  // 0..3, 8..11, 16..19 (channel 0) and 4..7, 12..15, 20..23 (channel 1).
  auto m0 = make(SDM_TYPE_CIFF7, 1, 64);
  auto m1 = make(SDM_TYPE_CIFF7, 1, 64);
  Sdm_SetMultiplier(m0.get(), 4);
  Sdm_SetMultiplier(m1.get(), 4);
  const float in0[3] = {0.9f, 0.9f, 0.9f}, in1[3] = {-0.9f, -0.9f, -0.9f};
  float o0[12], o1[12];
  Sdm_Process(m0.get(), in0, o0, 3);
  Sdm_Process(m1.get(), in1, o1, 3);
  for (int j = 0; j < 3; j++)
    for (int b = 0; b < 4; b++) {
      EXPECT_EQ(out[(j * 2 + 0) * 4 + b], o0[j * 4 + b]);
      EXPECT_EQ(out[(j * 2 + 1) * 4 + b], o1[j * 4 + b]);
    }

  // Bad arguments write nothing.
  std::vector<float> guard(24, 7.0f);
  EXPECT_EQ(Sdm_Process(s.get(), nullptr, guard.data(), 3), 0);
  EXPECT_EQ(Sdm_Process(s.get(), in, nullptr, 3), 0);
  EXPECT_EQ(Sdm_Process(s.get(), in, guard.data(), 0), 0);
  EXPECT_EQ(Sdm_Process(s.get(), in, guard.data(), -2), 0);
  EXPECT_EQ(Sdm_ProcessDouble(s.get(), in, guard.data(), 0), 0);
  for (float v : guard) EXPECT_EQ(v, 7.0f);
}

TEST(SdmProcess, CiffInputIsLimited) {
  for (int type : {SDM_TYPE_CIFF7, SDM_TYPE_CIFF9}) {
    auto a = make(type, 1, 64), b = make(type, 1, 64);
    const std::vector<float> big = {2.0f, -3.0f, 5.0f, -1.5f};
    const std::vector<float> unit = {1.0f, -1.0f, 1.0f, -1.0f};
    EXPECT_EQ(modulate(a.get(), big), modulate(b.get(), unit)) << type;
  }
  // EFM and CRFB7S use the input unclamped: 2.0 differs from 1.0.
  for (int type : {SDM_TYPE_EFM, SDM_TYPE_CRFB7S}) {
    auto a = make(type, 1, 64), b = make(type, 1, 64);
    const std::vector<float> big(64, 2.0f), unit(64, 1.0f);
    EXPECT_NE(modulate(a.get(), big), modulate(b.get(), unit)) << type;
  }
}

TEST(SdmProcess, ChunkedCallsEqualOneCall) {
  const auto in = sine(3000, 2, 44100, 1000, 0.5);
  for (int type = 0; type <= 5; type++) {
    auto a = make(type, 2, 64), b = make(type, 2, 64);
    Sdm_SetMultiplier(a.get(), 8);
    Sdm_SetMultiplier(b.get(), 8);
    EXPECT_EQ(modulate(a.get(), in), modulate(b.get(), in, 37)) << type;
  }
}

// ---------------------------------------------------------------------------
// Quality: signal gain and in-band SNR of a 1 kHz sine at -6 dBFS.

struct QualityCase {
  const char* name;
  int type, order, dsd, mult;
  double rate;        // input rate; each sample held `mult` times
  double min_snr_db;  // a few dB under the measured figure
  double gain_tol_db;
};

// The loops callers create: CIFF7/CIFF9 (HqDac, PCM-to-DSD, DSD rate
// converter), EFM7 (ASIO DSD remodulation), CRFB7 (HqDac, fed 8x upsampled
// PCM). Then the loops no caller creates, for completeness.
const QualityCase kQuality[] = {
    {"CIFF7 DSD64", SDM_TYPE_CIFF7, 7, 64, 64, 44100, 127, 0.5},
    {"CIFF7 DSD128", SDM_TYPE_CIFF7, 7, 128, 128, 44100, 169, 0.5},
    {"CIFF7 DSD256", SDM_TYPE_CIFF7, 7, 256, 256, 44100, 190, 0.5},  // decoder floor ~199 dB
    {"CIFF9 DSD64", SDM_TYPE_CIFF9, 9, 64, 64, 44100, 143, 0.5},
    {"CIFF9 DSD128", SDM_TYPE_CIFF9, 9, 128, 128, 44100, 188, 0.5},
    {"CIFF9 DSD256", SDM_TYPE_CIFF9, 9, 256, 256, 44100, 190, 0.5},
    {"EFM7 DSD64", SDM_TYPE_EFM, 7, 64, 64, 44100, 44, 0.5},
    {"EFM7 DSD128", SDM_TYPE_EFM, 7, 128, 128, 44100, 52, 0.5},
    {"CRFB7 DSD64", SDM_TYPE_CRFB, 7, 64, 64, 44100, 30, 0.5},
    {"CRFB7 DSD64 8x", SDM_TYPE_CRFB, 7, 64, 8, 352800, 30, 0.5},
    {"CRFB7 DSD128", SDM_TYPE_CRFB, 7, 128, 128, 44100, 34, 0.5},
    {"CRFB9 DSD64", SDM_TYPE_CRFB, 9, 64, 64, 44100, 31, 0.5},
    {"EFM5 DSD64", SDM_TYPE_EFM, 5, 64, 64, 44100, 41, 0.5},
    {"CRFB7S DSD64", SDM_TYPE_CRFB7S, 7, 64, 64, 44100, 54, 0.5},
    // CIFB's weak error feedback lets tone-correlated error through: the
    // level comes out +0.6 dB (order 5) and +1.8 dB (order 7) high.
    {"CIFB5 DSD64", SDM_TYPE_CIFB, 5, 64, 64, 44100, 37, 1.0},
    {"CIFB7 DSD64", SDM_TYPE_CIFB, 7, 64, 64, 44100, 30, 2.5},
};

TEST(SdmQuality, ToneGainAndInBandSnr) {
  for (const auto& c : kQuality) {
    SCOPED_TRACE(c.name);
    auto s = make(c.type, 2, c.dsd, c.order);
    Sdm_SetMultiplier(s.get(), c.mult);
    const ToneResult r = tone_case(s.get(), 0.5, 0.125, c.rate);
    std::printf("[ SDM ] %-15s gain %+7.3f dB (nominal %+6.2f)  SNR 20 Hz-20 kHz %6.1f dB\n",
                c.name, r.gain_db, nominal_gain_db(c.type), r.snr_db);
    EXPECT_NEAR(r.gain_db, nominal_gain_db(c.type), c.gain_tol_db);
    EXPECT_GE(r.snr_db, c.min_snr_db);
    EXPECT_EQ(s->guard_trips.load(), 0u);
  }
}

TEST(SdmQuality, DoublePrecisionVariantsEncode) {
  for (int type : {SDM_TYPE_CRFB, SDM_TYPE_CIFB}) {
    auto s = make(type, 1, 64, 7);
    const auto in = sine(5512, 1, 44100, 1000, 0.5);
    std::vector<float> bits(in.size() * 64);
    ASSERT_EQ(Sdm_ProcessDouble(s.get(), in.data(), bits.data(), (int)in.size()),
              (int)in.size() * 64);
    EXPECT_TRUE(all_unit(bits));
    std::vector<float> held(bits.size());
    for (size_t i = 0; i < held.size(); i++) held[i] = in[i / 64];
    const ToneResult r = measure_tone(decode(bits, 44100.0 * 64), decode(held, 44100.0 * 64),
                                      1000, 0.5);
    std::printf("[ SDM ] %s double   gain %+7.3f dB  SNR %6.1f dB\n",
                type == SDM_TYPE_CRFB ? "CRFB7" : "CIFB7", r.gain_db, r.snr_db);
    EXPECT_NEAR(r.gain_db, 0.0, type == SDM_TYPE_CRFB ? 0.5 : 2.5);
    EXPECT_GE(r.snr_db, 30);
    // The float history is left alone.
    for (int i = 0; i < s->max_order; i++) EXPECT_EQ(s->err[i], 0.0f);
  }
  // Without a double history there is nothing to run.
  auto s = make(SDM_TYPE_CRFB, 1, 64, 7);
  double* keep = s->err_double;
  s->err_double = nullptr;
  float in[1] = {0.1f}, out[64];
  EXPECT_EQ(Sdm_ProcessDouble(s.get(), in, out, 1), 0);
  s->err_double = keep;
}

TEST(SdmQuality, DcIsEncoded) {
  // CIFB is left out: its weak error feedback settles DC on limit cycles
  // (0.5 comes out as 0.6); no caller creates it.
  const int types[] = {SDM_TYPE_CRFB, SDM_TYPE_EFM, SDM_TYPE_CRFB7S, SDM_TYPE_CIFF7,
                       SDM_TYPE_CIFF9};
  for (int type : types)
    for (double dc : {0.25, -0.4, 0.0}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " dc " << dc);
      auto s = make(type, 2, 64);
      const std::vector<float> in((size_t)4410 * 2, (float)dc);
      const auto bits = channel_bits(modulate(s.get(), in), 2, 64, 1);
      double sum = 0;
      const size_t from = bits.size() / 2;
      for (size_t i = from; i < bits.size(); i++) sum += bits[i];
      const double mean = sum / (double)(bits.size() - from);
      EXPECT_NEAR(mean, dc * std::pow(10.0, nominal_gain_db(type) / 20), 1e-3);
    }
}

// ---------------------------------------------------------------------------
// Large input.

TEST(SdmStability, CiffAndCrfbHoldLargeInput) {
  struct {
    int type, order, dsd;
    double min_snr_db;
  } cases[] = {
      {SDM_TYPE_CIFF7, 7, 64, 120},  {SDM_TYPE_CIFF9, 9, 64, 130}, {SDM_TYPE_CIFF7, 7, 128, 150},
      {SDM_TYPE_CIFF9, 9, 128, 150}, {SDM_TYPE_CRFB, 7, 64, 30},
  };
  for (const auto& c : cases)
    for (double amp : {0.7, 0.8, 0.9}) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " dsd " << c.dsd << " amp " << amp);
      auto s = make(c.type, 2, c.dsd, c.order);
      const ToneResult r = tone_case(s.get(), amp);
      std::printf("[ SDM ] type %d DSD%-3d amp %.1f  gain %+7.3f dB  SNR %6.1f dB\n", c.type,
                  c.dsd, amp, r.gain_db, r.snr_db);
      EXPECT_NEAR(r.gain_db, nominal_gain_db(c.type), 0.5);
      EXPECT_GE(r.snr_db, c.min_snr_db);
      EXPECT_EQ(s->guard_trips.load(), 0u);
    }
}

TEST(SdmStability, CrfbRecoversFromOverFullScale) {
  // Held at +2.0 (beyond what one bit can carry) and then back to a tone:
  // the limited input keeps the resonators from winding up.
  auto s = make(SDM_TYPE_CRFB, 1, 64, 7);
  const std::vector<float> over(2205, 2.0f);
  const auto bits = modulate(s.get(), over);
  for (size_t i = bits.size() / 2; i < bits.size(); i++) ASSERT_EQ(bits[i], 1.0f);
  for (int i = 0; i < 3; i++) EXPECT_LT(std::fabs(s->err2[i]), 100.0f);
  const ToneResult r = tone_case(s.get(), 0.5);
  EXPECT_NEAR(r.gain_db, 0.0, 0.5);
  EXPECT_GE(r.snr_db, 30);
  EXPECT_EQ(s->guard_trips.load(), 0u);
}

// EFM's stable input range ends near 0.62. Above it the loop diverges; the
// guard must keep it bounded, report it, and the loop must encode again as
// soon as the input is back in range.
TEST(SdmGuard, EfmOverloadIsContainedAndRecovers) {
  LogCapture log;
  for (double amp : {0.7, 0.8, 0.9}) {
    SCOPED_TRACE(amp);
    auto s = make(SDM_TYPE_EFM, 2, 64, 7);
    const auto loud = modulate(s.get(), sine(4410, 2, 44100, 1000, amp), 441);
    EXPECT_TRUE(all_unit(loud));
    const uint64_t trips = s->guard_trips.load();
    EXPECT_GT(trips, 0u);
    // Between two guard points a diverging state may pass the limit, but it
    // never becomes a non-number that would stick.
    for (int c = 0; c < 2; c++) {
      for (int i = 0; i < 8; i++) EXPECT_TRUE(std::isfinite(s->efm_qhist[c][i]));
      for (int i = 0; i < 7; i++) EXPECT_TRUE(std::isfinite(s->efm_phist[c][i]));
    }
    const ToneResult r = tone_case(s.get(), 0.5);
    std::printf("[ SDM ] EFM7 after %.1f overload: %llu trips, then gain %+7.3f dB  SNR %6.1f dB\n",
                amp, (unsigned long long)trips, r.gain_db, r.snr_db);
    EXPECT_NEAR(r.gain_db, 0.0, 0.5);
    EXPECT_GE(r.snr_db, 44);
    // At most the left-over state of the loud part trips, at frame 0.
    EXPECT_LE(s->guard_trips.load(), trips + 1);
  }
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("[SDM] state guard: EFM7 peak|s| ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" > 1e+06, stream reset #1"), std::string::npos) << lines[0];
}

TEST(SdmGuard, Ciff9NonNumberClearedAtFirstCheck) {
  LogCapture log;
  auto s = make(SDM_TYPE_CIFF9, 2, 64);
  Sdm_SetMultiplier(s.get(), 1);
  const auto in = sine(200, 2, 44100, 1000, 0.5);
  modulate(s.get(), in);

  // A state poisoned between calls is cleared at frame 0 of the next call.
  s->ciff9_s[1][4] = std::numeric_limits<double>::quiet_NaN();
  float out[2];
  Sdm_Process(s.get(), in.data(), out, 1);
  EXPECT_EQ(s->guard_trips.load(), 1u);
  for (int c = 0; c < 2; c++) {
    for (int i = 0; i < 9; i++) EXPECT_EQ(s->ciff9_s[c][i], 0.0);  // both channels reset
    EXPECT_EQ(s->ciff9_prev[c], 0.0);
  }

  // A non-number input at frame 5 is cleared at frame 32; from frame 33 on
  // the output is that of a fresh modulator.
  auto bad = in;
  bad[10] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> o1(bad.size());
  Sdm_Process(s.get(), bad.data(), o1.data(), 100);
  EXPECT_EQ(s->guard_trips.load(), 2u);
  auto fresh = make(SDM_TYPE_CIFF9, 2, 64);
  Sdm_SetMultiplier(fresh.get(), 1);
  std::vector<float> o2(bad.size());
  Sdm_Process(fresh.get(), bad.data() + 66, o2.data() + 66, 67);
  for (int i = 66; i < 200; i++) ASSERT_EQ(o1[i], o2[i]) << i;
  EXPECT_TRUE(all_unit(std::vector<float>(o1.begin(), o1.begin() + 200)));

  // Three more trips: only the first three are logged.
  for (int k = 0; k < 3; k++) {
    s->ciff9_s[0][0] = std::numeric_limits<double>::infinity();
    Sdm_Process(s.get(), in.data(), out, 1);
  }
  EXPECT_EQ(s->guard_trips.load(), 5u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[SDM] state guard: CIFF9 peak|s| nan > 1e+15, stream reset #1");
  EXPECT_EQ(lines[2].rfind("[SDM] state guard: CIFF9 peak|s| ", 0), 0u);
  EXPECT_NE(lines[2].find("stream reset #3"), std::string::npos);
}

TEST(SdmGuard, Ciff7DivergedStateOverLimit) {
  LogCapture log;
  auto s = make(SDM_TYPE_CIFF7, 1, 64);
  s->ciff7_s[0][6] = 2e12;  // past the CIFF7 limit, below CIFF9's
  float in[1] = {0.0f}, out[64];
  Sdm_Process(s.get(), in, out, 1);
  EXPECT_EQ(s->guard_trips.load(), 1u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[SDM] state guard: CIFF7 peak|s| 1.", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("e+12 > 1e+12, stream reset #1"), std::string::npos) << lines[0];
  auto s9 = make(SDM_TYPE_CIFF9, 1, 64);
  s9->ciff9_s[0][8] = 2e12;
  Sdm_Process(s9.get(), in, out, 1);
  EXPECT_EQ(s9->guard_trips.load(), 0u);
}

TEST(SdmGuard, EveryTypeRecoversFromNonNumberInput) {
  for (int type = 0; type <= 5; type++) {
    SCOPED_TRACE(type);
    auto s = make(type, 2, 64);
    Sdm_SetMultiplier(s.get(), 4);
    auto in = sine(300, 2, 44100, 1000, 0.5);
    in[20] = std::numeric_limits<float>::quiet_NaN();
    const auto out = modulate(s.get(), in);
    EXPECT_TRUE(all_unit(out));
    // Type 3 limits its states, so its NaN shows only as a trip too.
    EXPECT_EQ(s->guard_trips.load(), 1u);
    // After the trip at frame 32 the output is a fresh modulator's.
    auto fresh = make(type, 2, 64);
    Sdm_SetMultiplier(fresh.get(), 4);
    std::vector<float> tail(in.begin() + 66, in.end());
    const auto o2 = modulate(fresh.get(), tail);
    for (size_t i = 0; i < o2.size(); i++) ASSERT_EQ(out[66 * 4 + i], o2[i]) << i;
  }
}

// ---------------------------------------------------------------------------
// State: reset, determinism, dither.

TEST(SdmState, ResetGivesFreshOutput) {
  const auto a = sine(500, 2, 44100, 700, 0.6);
  const auto b = sine(300, 2, 44100, 1300, 0.4);
  for (int type = 0; type <= 5; type++)
    for (float dither : {0.0f, 0.05f}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " dither " << dither);
      auto s = make(type, 2, 64);
      Sdm_SetMultiplier(s.get(), 4);
      Sdm_SetDither(s.get(), dither);
      modulate(s.get(), a);
      const uint32_t r0 = s->rng[0], r1 = s->rng[1];
      Sdm_Reset(s.get());
      EXPECT_EQ(s->rng[0], r0);  // the generators run on
      EXPECT_EQ(s->rng[1], r1);
      EXPECT_EQ(Sdm_GetMultiplier(s.get()), 4);
      EXPECT_EQ(s->dither_amp, dither);
      auto fresh = make(type, 2, 64);
      Sdm_SetMultiplier(fresh.get(), 4);
      Sdm_SetDither(fresh.get(), dither);
      fresh->rng[0] = r0;
      fresh->rng[1] = r1;
      EXPECT_EQ(modulate(s.get(), b), modulate(fresh.get(), b));
    }
}

TEST(SdmState, DeterministicAndDitherSteps) {
  const auto in = sine(3, 2, 44100, 1000, 0.3);
  for (int type : {SDM_TYPE_CIFB, SDM_TYPE_CRFB, SDM_TYPE_EFM}) {
    SCOPED_TRACE(type);
    auto a = make(type, 2, 64), b = make(type, 2, 64);
    Sdm_SetMultiplier(a.get(), 4);
    Sdm_SetMultiplier(b.get(), 4);
    EXPECT_EQ(modulate(a.get(), in), modulate(b.get(), in));
    EXPECT_EQ(a->rng[0], 0x01234567u);  // no dither, no generator steps

    // With dither: two xorshift32 steps per output value and channel.
    Sdm_SetDither(a.get(), 0.1f);
    modulate(a.get(), in);
    uint32_t r[2] = {0x01234567u, 0x89abcdefu};
    for (int c = 0; c < 2; c++)
      for (int k = 0; k < 2 * 3 * 4; k++) {
        r[c] ^= r[c] << 13;
        r[c] ^= r[c] >> 17;
        r[c] ^= r[c] << 5;
      }
    EXPECT_EQ(a->rng[0], r[0]);
    EXPECT_EQ(a->rng[1], r[1]);
  }
}

TEST(SdmState, DitherStillEncodes) {
  auto s = make(SDM_TYPE_EFM, 1, 64, 7);
  Sdm_SetDither(s.get(), 0.1f);
  const ToneResult r = tone_case(s.get(), 0.5);
  std::printf("[ SDM ] EFM7 with dither 0.1: gain %+7.3f dB  SNR %6.1f dB\n", r.gain_db, r.snr_db);
  EXPECT_NEAR(r.gain_db, 0.0, 0.5);
  EXPECT_GE(r.snr_db, 33);
}

// ---------------------------------------------------------------------------
// Channel split.

TEST(SdmProcessCh, ArgumentsAndLayout) {
  auto efm = make(SDM_TYPE_EFM, 2, 64);
  auto s = make(SDM_TYPE_CIFF7, 2, 64);
  Sdm_SetMultiplier(s.get(), 1);
  float in[8] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f, 0.4f, -0.4f};
  std::vector<float> out(8, 5.0f);
  EXPECT_EQ(Sdm_ProcessCh(efm.get(), in, 2, out.data(), 2, 0, 4, 0), -1);
  EXPECT_EQ(Sdm_ProcessCh(s.get(), in, 2, out.data(), 2, 0, 4, 2), -1);
  EXPECT_EQ(Sdm_ProcessCh(s.get(), in, 2, out.data(), 2, 0, 4, -1), -1);
  EXPECT_EQ(Sdm_ProcessCh(s.get(), in, 0, out.data(), 2, 0, 4, 0), -1);
  EXPECT_EQ(Sdm_ProcessCh(s.get(), in, 2, out.data(), 0, 0, 4, 0), -1);
  EXPECT_EQ(Sdm_ProcessCh(s.get(), in, 2, out.data(), 2, 0, 0, 0), -1);
  EXPECT_EQ(Sdm_ProcessCh(s.get(), nullptr, 2, out.data(), 2, 0, 4, 0), -1);
  EXPECT_EQ(Sdm_ProcessCh(s.get(), in, 2, nullptr, 2, 0, 4, 0), -1);
  for (float v : out) EXPECT_EQ(v, 5.0f);

  EXPECT_EQ(Sdm_ProcessCh(s.get(), in + 1, 2, out.data(), 2, 1, 4, 1), 4);
  for (int i = 0; i < 8; i++) {
    if (i % 2 == 0)
      EXPECT_EQ(out[i], 5.0f);
    else
      EXPECT_TRUE(out[i] == 1.0f || out[i] == -1.0f);
  }
}

TEST(SdmProcessCh, EqualsInterleavedProcess) {
  for (int type : {SDM_TYPE_CIFF7, SDM_TYPE_CIFF9})
    for (int m : {1, 4, 64}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " m " << m);
      auto a = make(type, 2, 64), b = make(type, 2, 64);
      Sdm_SetMultiplier(a.get(), m);
      Sdm_SetMultiplier(b.get(), m);
      auto in = sine(700, 2, 44100, 1000, 0.5);
      for (size_t j = 0; j < 700; j++) in[j * 2 + 1] *= -0.7f;
      const auto blk = modulate(a.get(), in);
      for (int c = 0; c < 2; c++) {
        std::vector<float> o(700 * (size_t)m);
        ASSERT_EQ(Sdm_ProcessCh(b.get(), in.data() + c, 2, o.data(), 1, 0, 700, c), 700 * m);
        EXPECT_EQ(o, channel_bits(blk, 2, m, c));
      }
    }
}

// Runs both channels of `in` through Sdm_ProcessCh in calls of `chunk`
// frames, interleaving the bits (multiplier 1 in, DSD float stream out),
// either on two threads at once or one after the other.
std::vector<float> split_run(SdmState* s, const std::vector<float>& in, int chunk, bool threads) {
  const int frames = (int)(in.size() / 2), m = s->multiplier;
  std::vector<float> out((size_t)frames * 2 * m);
  auto channel = [&](int c) {
    for (int j = 0; j < frames; j += chunk) {
      const int n = std::min(chunk, frames - j);
      Sdm_ProcessCh(s, in.data() + (size_t)j * 2 + c, 2, out.data(), 2, (int)((size_t)j * m * 2 + c),
                    n, c);
    }
  };
  if (threads) {
    std::thread t0(channel, 0), t1(channel, 1);
    t0.join();
    t1.join();
  } else {
    channel(0);
    channel(1);
  }
  return out;
}

TEST(SdmProcessCh, TwoThreadsEqualSerial) {
  for (int type : {SDM_TYPE_CIFF7, SDM_TYPE_CIFF9})
    for (int m : {1, 16}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " m " << m);
      auto in = sine(6000, 2, 44100, 1000, 0.5);
      for (size_t j = 0; j < 6000; j++) in[j * 2 + 1] *= 0.5f;
      auto a = make(type, 2, 64), b = make(type, 2, 64);
      Sdm_SetMultiplier(a.get(), m);
      Sdm_SetMultiplier(b.get(), m);
      EXPECT_EQ(split_run(a.get(), in, 512, true), split_run(b.get(), in, 512, false));
      EXPECT_EQ(std::memcmp(type == SDM_TYPE_CIFF7 ? (void*)a->ciff7_s : (void*)a->ciff9_s,
                            type == SDM_TYPE_CIFF7 ? (void*)b->ciff7_s : (void*)b->ciff9_s,
                            sizeof a->ciff9_s),
                0);
    }
}

// A trip on one thread's channel clears only that channel: the other
// thread's channel runs on untouched, and the result does not depend on
// timing.
TEST(SdmProcessCh, GuardTripOnOneThreadStaysInItsChannel) {
  LogCapture log;
  for (int type : {SDM_TYPE_CIFF7, SDM_TYPE_CIFF9}) {
    SCOPED_TRACE(type);
    auto in = sine(6000, 2, 44100, 1000, 0.5);
    auto bad = in;
    for (int j : {1000, 3000, 5000}) bad[(size_t)j * 2 + 1] = std::numeric_limits<float>::quiet_NaN();
    auto clean = make(type, 2, 64), threaded = make(type, 2, 64), serial = make(type, 2, 64);
    for (auto* s : {clean.get(), threaded.get(), serial.get()}) Sdm_SetMultiplier(s, 4);
    const auto ref = split_run(clean.get(), in, 256, false);
    const auto t = split_run(threaded.get(), bad, 256, true);
    const auto u = split_run(serial.get(), bad, 256, false);
    EXPECT_EQ(t, u);
    EXPECT_EQ(threaded->guard_trips.load(), 3u);
    EXPECT_TRUE(all_unit(t));
    for (size_t i = 0; i < t.size(); i += 2) ASSERT_EQ(t[i], ref[i]) << i;  // channel 0 untouched
    // Input 5000 sits at index 136 of the call that starts at 4864, so the
    // guard clears channel 1 after index 160 (input 5024); from input 5025
    // on, channel 1 is a fresh loop's output.
    auto fresh = make(type, 2, 64);
    Sdm_SetMultiplier(fresh.get(), 4);
    std::vector<float> f((6000 - 5025) * 4);
    Sdm_ProcessCh(fresh.get(), bad.data() + 5025 * 2 + 1, 2, f.data(), 1, 0, 6000 - 5025, 1);
    for (size_t k = 0; k < f.size(); k++) ASSERT_EQ(t[(5025 * 4 + k) * 2 + 1], f[k]) << k;
  }
  EXPECT_EQ(log.lines().size(), 12u);  // three trips each in two runs of two types
}

// ---------------------------------------------------------------------------
// Vector kernels against the scalar loop.

TEST(SdmKernel, VectorKernelsMatchScalar) {
  std::vector<int> kernels;
  for (int k = SDM_KERNEL_SSE2; k <= Sdm_BestKernel(); k++) kernels.push_back(k);
  std::printf("[ SDM ] best kernel on this CPU: %s\n", Sdm_KernelName(Sdm_BestKernel()));
  if (kernels.empty()) GTEST_SKIP() << "no vector kernel on this CPU";

  auto in = sine(1500, 2, 44100, 1000, 0.5);
  for (size_t j = 0; j < 1500; j++) in[j * 2 + 1] = (float)(0.8 * std::sin(j * 0.37));
  in[2 * 300] = std::numeric_limits<float>::quiet_NaN();  // one guard trip
  in[2 * 700 + 1] = 3.0f;                                   // limited input
  struct Loop {
    int type, order;
    float dither;
  } loops[] = {{SDM_TYPE_CIFF7, 7, 0.0f}, {SDM_TYPE_CIFF9, 9, 0.0f}, {SDM_TYPE_CRFB, 7, 0.0f},
               {SDM_TYPE_CRFB, 7, 0.25f}, {SDM_TYPE_CRFB, 9, 0.0f}};
  for (const Loop& l : loops)
    for (int dsd : {64, 512})
      for (int m : {1, 3, 64})
        for (int k : kernels) {
          SCOPED_TRACE(testing::Message() << "type " << l.type << " order " << l.order << " dither " << l.dither
                                          << " dsd " << dsd << " m " << m << " kernel " << Sdm_KernelName(k));
          auto ref = make(l.type, 2, dsd, l.order), vec = make(l.type, 2, dsd, l.order);
          ref->kernel = SDM_KERNEL_SCALAR;
          vec->kernel = k;
          for (SdmState* s : {ref.get(), vec.get()}) {
            Sdm_SetMultiplier(s, m);
            Sdm_SetDither(s, l.dither);
          }
          EXPECT_EQ(modulate(ref.get(), in, 97), modulate(vec.get(), in, 97));
          EXPECT_EQ(ref->guard_trips.load(), 1u);
          EXPECT_EQ(vec->guard_trips.load(), 1u);
          EXPECT_EQ(std::memcmp(ref->ciff7_s, vec->ciff7_s, sizeof ref->ciff7_s), 0);
          EXPECT_EQ(std::memcmp(ref->ciff9_s, vec->ciff9_s, sizeof ref->ciff9_s), 0);
          EXPECT_EQ(std::memcmp(ref->ciff9_prev, vec->ciff9_prev, sizeof ref->ciff9_prev), 0);
          EXPECT_EQ(std::memcmp(ref->ciff7_prev, vec->ciff7_prev, sizeof ref->ciff7_prev), 0);
          EXPECT_EQ(std::memcmp(ref->err, vec->err, sizeof(float) * 2 * ref->max_order), 0);
          if (ref->err2) {
            EXPECT_EQ(std::memcmp(ref->err2, vec->err2, sizeof(float) * 2 * ref->num_resonators), 0);
          }
          EXPECT_EQ(std::memcmp(ref->rng, vec->rng, sizeof ref->rng), 0);
        }
}

// Two planes in, the same bits as the interleaved frames through
// Sdm_Process: every loop (the CIFF kernels read the planes themselves, the
// others go through Sdm_Process a piece at a time), calls of awkward
// lengths, a guard trip inside a call, the state left behind equal.
TEST(SdmKernel, StereoPlanesEqualInterleavedFrames) {
  std::vector<int> kernels;
  for (int k = SDM_KERNEL_SCALAR; k <= Sdm_BestKernel(); k++) kernels.push_back(k);
  auto in = sine(2500, 2, 44100, 1000, 0.5);
  for (size_t j = 0; j < 2500; j++) in[j * 2 + 1] = (float)(0.7 * std::sin(j * 0.23));
  in[2 * 1100 + 1] = std::numeric_limits<float>::quiet_NaN();  // one guard trip, right channel
  in[2 * 40] = -4.0f;                                           // limited input
  std::vector<float> l(2500), r(2500);
  for (size_t j = 0; j < 2500; j++) l[j] = in[2 * j], r[j] = in[2 * j + 1];
  struct Loop {
    int type, order;
  } loops[] = {{SDM_TYPE_CIFF7, 7}, {SDM_TYPE_CIFF9, 9}, {SDM_TYPE_CRFB, 7}, {SDM_TYPE_EFM, 7}};
  const int cuts[] = {1, 31, 32, 33, 1100, 1303};  // then the rest in one call
  for (const Loop& lp : loops)
    for (int m : {1, 3})
      for (int k : kernels) {
        SCOPED_TRACE(testing::Message() << "type " << lp.type << " m " << m << " kernel " << Sdm_KernelName(k));
        auto ref = make(lp.type, 2, 256, lp.order), got = make(lp.type, 2, 256, lp.order);
        for (SdmState* s : {ref.get(), got.get()}) {
          s->kernel = k;
          Sdm_SetMultiplier(s, m);
        }
        std::vector<float> want(2500 * 2 * m), out(2500 * 2 * m, 9.0f);
        int done = 0;
        for (int i = 0; done < 2500; i++) {
          const int n = i < 6 ? std::min(cuts[i], 2500 - done) : 2500 - done;
          EXPECT_EQ(Sdm_Process(ref.get(), in.data() + 2 * done, want.data() + (size_t)2 * m * done, n), n * m);
          EXPECT_EQ(Sdm_ProcessStereo(got.get(), l.data() + done, r.data() + done, out.data() + (size_t)2 * m * done, n),
                    n * m);
          done += n;
        }
        EXPECT_EQ(want, out);
        EXPECT_EQ(got->guard_trips.load(), ref->guard_trips.load());
        if (lp.type == SDM_TYPE_CIFF7 || lp.type == SDM_TYPE_CIFF9) EXPECT_EQ(got->guard_trips.load(), 1u);
        EXPECT_EQ(std::memcmp(ref->ciff7_s, got->ciff7_s, sizeof ref->ciff7_s), 0);
        EXPECT_EQ(std::memcmp(ref->ciff9_s, got->ciff9_s, sizeof ref->ciff9_s), 0);
        EXPECT_EQ(std::memcmp(ref->efm_qhist, got->efm_qhist, sizeof ref->efm_qhist), 0);
        EXPECT_EQ(std::memcmp(ref->err, got->err, sizeof(float) * 2 * ref->max_order), 0);
      }
  if (Sdm_SupportsChannelSplit(make(SDM_TYPE_CIFF7, 2, 64).get())) {
    auto ciff = make(SDM_TYPE_CIFF7, 2, 64);
    EXPECT_EQ(Sdm_ProcessStereo(ciff.get(), l.data(), nullptr, in.data(), 4), 0);
    EXPECT_EQ(Sdm_ProcessStereo(ciff.get(), l.data(), r.data(), in.data(), 0), 0);
    auto mono = make(SDM_TYPE_CIFF7, 1, 64);
    EXPECT_EQ(Sdm_ProcessStereo(mono.get(), l.data(), r.data(), in.data(), 4), 0);
  }
}

TEST(SdmKernel, ProcessDoubleOnCiffEqualsProcess) {
  const auto in = sine(800, 2, 44100, 1000, 0.5);
  for (int type : {SDM_TYPE_CIFF7, SDM_TYPE_CIFF9, SDM_TYPE_EFM, SDM_TYPE_CRFB7S}) {
    auto a = make(type, 2, 128), b = make(type, 2, 128);
    Sdm_SetMultiplier(a.get(), 8);
    Sdm_SetMultiplier(b.get(), 8);
    std::vector<float> oa(800 * 16), ob(800 * 16);
    EXPECT_EQ(Sdm_Process(a.get(), in.data(), oa.data(), 800), 6400);
    EXPECT_EQ(Sdm_ProcessDouble(b.get(), in.data(), ob.data(), 800), 6400);
    EXPECT_EQ(oa, ob) << type;
  }
}

}  // namespace
