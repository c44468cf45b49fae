/*
 * Checks a mono or stereo low-pass filter for 352.8 kHz PCM, from its coefficients to the rates it
 * accepts. The expected taps are recomputed as a Kaiser-windowed sinc and compared with the
 * filter's own half table, and that table then predicts the impulse output. Noise and sines go
 * through a handle whose Process overwrites the interleaved float buffer it is given and carries
 * past samples over to the next call. Blocking, Reset and bypass are therefore judged by comparing
 * whole output buffers with those of a fresh handle.
 */
#include "dsp/pcm_ultrasonic_lpf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// Sums the power series of the modified Bessel function I0: term holds (x/2)^k / k!, and its
// square is the k-th summand. At x = 9 term peaks near 17 at k = 4 and then shrinks, so 99 steps
// run well past double precision.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 100; ++k) {
        term *= (x / 2.0) / k;
        sum += term * term;
    }
    return sum;
}

// The response rebuilt from its rule, all 255 taps.
std::vector<double> rule_response() {
    const double fc = 45000.0 / 352800.0;
    std::vector<double> h(kUltraLpfTaps);
    double sum = 0;
    for (int k = 0; k < kUltraLpfTaps; ++k) {
        const int n = k - 127;
        // The sinc is 0/0 at the centre, so n = 0 takes its limit 2 * fc, about 0.2551.
        const double s = n == 0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * n) / (M_PI * n);
        const double r = n / 127.0;
        // At the end taps r is exactly -1 or 1, so the root gets 0 and not a negative number; the
        // window there is 1 / I0(9), small but not zero.
        h[k] = s * bessel_i0(9.0 * std::sqrt(1.0 - r * r)) / bessel_i0(9.0);
        sum += h[k];
    }
    // Dividing by the sum sets the gain at 0 Hz to 1.
    for (double& v : h) v /= sum;
    return h;
}

// Gain of a sine through the filter at 352.8 kHz, by a least-squares fit of
// sine and cosine to the settled output.
double sine_gain_db(double freq) {
    PcmUltraLpf* f = PcmUltraLpf_Create(1);
    const int frames = 16384;
    const double amp = 0.5;
    std::vector<float> x(frames);
    for (int t = 0; t < frames; ++t) x[t] = static_cast<float>(amp * std::sin(2.0 * M_PI * freq * t / kUltraLpfRate));
    PcmUltraLpf_Process(f, x.data(), frames);
    PcmUltraLpf_Destroy(f);
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    // The first 254 outputs still mix in the silence before the start, so the fit begins well
    // after them.
    for (int t = 1024; t < frames; ++t) {
        const double w = 2.0 * M_PI * freq * t / kUltraLpfRate;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s; cc += c * c; sc += s * c; ys += x[t] * s; yc += x[t] * c;
    }
    // The cross term sc matters because the fitted span need not hold whole periods: at 20 Hz its
    // 15360 samples cover about 0.87 of one, where sine and cosine are not orthogonal.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    // Combining a and b makes the result independent of the filter's delay; 1e-300 keeps the
    // logarithm finite if the output is silent.
    return 20.0 * std::log10(std::sqrt(a * a + b * b) / amp + 1e-300);
}

TEST(UltraLpfCoeffs, TableFollowsTheKaiserRule) {
    const std::vector<double> h = rule_response();
    const double* table = PcmUltraLpf_Coeffs();
    double sum = 0;
    for (int k = 0; k <= 127; ++k) {
        EXPECT_NEAR(table[k], h[k], 1e-15) << k;
        // The table stores taps 0 to 127 of a symmetric response, so each tap but the centre one
        // counts twice.
        sum += (k == 127 ? 1.0 : 2.0) * table[k];
    }
    EXPECT_NEAR(table[127], 0.2551024641633451, 1e-16);
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_EQ(PcmUltraLpf_LatencyFrames(), 127);
}

TEST(UltraLpfProcess, ImpulseReproducesTheResponse) {
    PcmUltraLpf* f = PcmUltraLpf_Create(2);
    ASSERT_NE(f, nullptr);
    std::vector<float> x(2 * 300, 0.0f);
    x[1] = 1.0f;  // impulse on the right channel only
    PcmUltraLpf_Process(f, x.data(), 300);
    const double* table = PcmUltraLpf_Coeffs();
    double sum = 0;
    for (int t = 0; t < 300; ++t) {
        EXPECT_EQ(x[2 * t], 0.0f);
        // The second half mirrors the first: t = 128 reads table[126] and t = 254 reads table[0].
        // From t = 255 on the impulse has left the filter and the output must be exactly 0.
        const double expect = t < kUltraLpfTaps ? table[t <= 127 ? t : 254 - t] : 0.0;
        EXPECT_EQ(x[2 * t + 1], static_cast<float>(expect)) << t;
        sum += x[2 * t + 1];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
    PcmUltraLpf_Destroy(f);
}

TEST(UltraLpfProcess, AnyBlockingGivesTheOneBlockOutput) {
    const int frames = 5000;
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(2 * frames);
    for (float& v : x) v = u(rng);

    PcmUltraLpf* whole = PcmUltraLpf_Create(2);
    std::vector<float> a = x;
    PcmUltraLpf_Process(whole, a.data(), frames);

    PcmUltraLpf* chunked = PcmUltraLpf_Create(2);
    std::vector<float> b = x;
    std::uniform_int_distribution<int> len(1, 700);
    int done = 0;
    while (done < frames) {
        // One-frame calls cover the whole 254-frame run-in, then random lengths of up to 700
        // frames follow, the last one cut to what remains.
        const int n = (done < 300) ? 1 : std::min(len(rng), frames - done);  // single frames first
        PcmUltraLpf_Process(chunked, b.data() + 2 * done, n);
        done += n;
    }
    EXPECT_EQ(a, b);

    // Reset returns to the fresh state.
    PcmUltraLpf_Reset(chunked);
    std::vector<float> c = x;
    PcmUltraLpf_Process(chunked, c.data(), frames);
    EXPECT_EQ(a, c);
    PcmUltraLpf_Destroy(whole);
    PcmUltraLpf_Destroy(chunked);
}

TEST(UltraLpfResponse, PassBandFlatAndStopBandDeep) {
    double pass_dev = 0;
    for (double f : {20.0, 1000.0, 10000.0, 20000.0, 30000.0, 38000.0}) {
        const double g = sine_gain_db(f);
        std::printf("[ UltraLpf ] %6.0f Hz: %+.4f dB\n", f, g);
        pass_dev = std::max(pass_dev, std::fabs(g));
    }
    const double at_45k = sine_gain_db(45000.0);
    std::printf("[ UltraLpf ]  45000 Hz: %+.2f dB (edge)\n", at_45k);
    // At the cutoff a windowed sinc passes half the amplitude, and 20 * log10(0.5) is -6.02 dB.
    EXPECT_NEAR(at_45k, -6.02, 0.3);
    double stop_worst = -1e9;
    for (double f : {55000.0, 60000.0, 80000.0, 100000.0, 140000.0, 176000.0}) {
        const double g = sine_gain_db(f);
        std::printf("[ UltraLpf ] %6.0f Hz: %+.1f dB\n", f, g);
        stop_worst = std::max(stop_worst, g);
    }
    std::printf("[ UltraLpf ] pass band (20 Hz..38 kHz) within +-%.4f dB, stop band (>= 55 kHz) <= %.1f dB\n",
                pass_dev, stop_worst);
    EXPECT_LT(pass_dev, 0.001);
    EXPECT_LT(stop_worst, -100.0);
}

TEST(UltraLpfRates, SupportsOnly352800WithinSixteenHertz) {
    const std::pair<int, int> cases[] = {
        {352800, 1}, {352784, 1}, {352816, 1}, {352783, 0}, {352817, 0}, {384000, 0},
        {176400, 0}, {44100, 0},  {0, 0},      {-352800, 0}, {INT_MAX, 0}, {INT_MIN, 0},
    };
    // INT_MIN is listed because INT_MIN - 352800 does not fit in an int, so the range test must
    // hold without that difference.
    for (auto [rate, ok] : cases) EXPECT_EQ(PcmUltraLpf_SupportsRate(rate), ok) << rate;
}

TEST(UltraLpfRates, UnsupportedRateBypassesAndKeepsHistory) {
    const int frames = 600;
    std::vector<float> x(2 * frames);
    for (int t = 0; t < frames; ++t) {
        x[2 * t] = static_cast<float>(std::sin(t * 0.9));
        x[2 * t + 1] = static_cast<float>(std::cos(t * 1.3));
    }
    PcmUltraLpf* f = PcmUltraLpf_Create(2);
    std::vector<float> block = x;
    for (int rate : {384000, 352783, 176400, 0}) {
        EXPECT_EQ(PcmUltraLpf_ProcessAtRate(f, block.data(), frames, rate), 0) << rate;
        EXPECT_EQ(block, x) << rate;
    }
    // The bypassed blocks left no trace: the first filtered block is a fresh run-in.
    EXPECT_EQ(PcmUltraLpf_ProcessAtRate(f, block.data(), frames, 352800 + 16), 1);
    // Had a bypassed block entered the history, the first 254 frames would differ from this fresh
    // handle's output.
    PcmUltraLpf* fresh = PcmUltraLpf_Create(2);
    std::vector<float> ref = x;
    PcmUltraLpf_Process(fresh, ref.data(), frames);
    EXPECT_EQ(block, ref);
    PcmUltraLpf_Destroy(fresh);
    PcmUltraLpf_Destroy(f);
}

TEST(UltraLpfCreate, ChannelCountsAndNullHandling) {
    for (int ch : {0, -1, 3, 6}) EXPECT_EQ(PcmUltraLpf_Create(ch), nullptr) << ch;
    for (int ch : {1, 2}) {
        PcmUltraLpf* f = PcmUltraLpf_Create(ch);
        EXPECT_NE(f, nullptr);
        PcmUltraLpf_Destroy(f);
    }
    float x[4] = {1, 2, 3, 4};
    PcmUltraLpf_Process(nullptr, x, 2);
    PcmUltraLpf* f = PcmUltraLpf_Create(2);
    PcmUltraLpf_Process(f, nullptr, 2);
    PcmUltraLpf_Process(f, x, 0);
    PcmUltraLpf_Process(f, x, -1);
    EXPECT_EQ(x[0], 1.0f);
    EXPECT_EQ(x[3], 4.0f);
    // The return value tells whether filtering took place, so a null handle or zero frames gives 0
    // even at a supported rate.
    EXPECT_EQ(PcmUltraLpf_ProcessAtRate(nullptr, x, 2, 352800), 0);
    EXPECT_EQ(PcmUltraLpf_ProcessAtRate(f, x, 0, 352800), 0);
    PcmUltraLpf_Reset(nullptr);
    PcmUltraLpf_Destroy(nullptr);
    PcmUltraLpf_Destroy(f);
}

}  // namespace
