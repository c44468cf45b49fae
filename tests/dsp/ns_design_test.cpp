/*
 * Checks the noise-shaping filter designer against its cache, against measured spectra and at its
 * argument limits. A design is a list of taps c that forms the error filter 1 - c[0]z^-1 -
 * c[1]z^-2 - ..., and the main cache holds one list per order, bit class and rate class. The cache
 * tests redesign the entries and compare bits, the quality test measures the cached taps, and the
 * solver tests exercise the linear system underneath. The cache is shared by the whole process, so
 * the tests that walk its arrays call ns_init_cache first, and the threading test must precede
 * them to meet an unbuilt cache.
 */
#include "dsp/hq_ns_design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// One representative word length and rate per class index, so kBitDepths[bd] and kRates[sr] lead a
// lookup or design back to entry [bd][sr].
constexpr int kBitDepths[kNsBitClasses] = {16, 24};
constexpr int kRates[kNsRateClasses] = {44100, 88200, 176400};
// Upper edge of the pressed band per rate class, as a fraction of the sample rate. Together with
// kHigh it leaves a transition gap, 0.26 to 0.40 for class 0, that counts towards neither average.
constexpr double kLow[kNsRateClasses] = {0.26, 0.28, 0.30};
constexpr double kHigh[kNsRateClasses] = {0.40, 0.42, 0.44};

// Squared magnitude of the error filter at one frequency. Tap k acts on the error k + 1 samples
// back, hence the exponent. A single tap of 1 gives 0 at freq 0 and |1 + 1|^2 = 4 at freq 0.5.
double ntf_power(const float* c, int n, double freq) {  // freq: fraction of the rate
    std::complex<double> h = 1.0;
    for (int k = 0; k < n; ++k) {
        h -= static_cast<double>(c[k]) * std::polar(1.0, -2.0 * M_PI * freq * (k + 1));
    }
    return std::norm(h);
}

// Runs first in this file so that, when the suite runs alone, the threads race
// for the very first build.
TEST(NsDesignCache, ConcurrentFirstUseBuildsOneTable) {
    // Must be read before the threads start. It affects just the printed message, since the checks
    // hold whether or not another test has built the cache already.
    const bool fresh = g_ns_cache_initialized.load() == 0;
    constexpr int kThreads = 8;
    std::vector<std::vector<float>> seen(kThreads);
    std::vector<int> orders(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            // Spins until the eight threads have arrived, so that their first calls land as close
            // together as possible.
            while (ready.load() < kThreads) {
            }
            const float* c = nullptr;
            // Even threads request the build explicitly, odd ones go straight to the lookups. The
            // lookup therefore has to wait for or perform the build itself before it returns a
            // pointer.
            if (t % 2 == 0) {
                ns_init_cache();
                c = ns_lookup_main(13, 24, 96000, &orders[t]);
            } else {
                c = ns_lookup_main(13, 24, 96000, &orders[t]);
                int to = 0;
                ns_lookup_transient(7, 16, 44100, &to);
            }
            // Copies the taps at once, so the later comparison shows what this thread saw at that
            // moment and not what the table holds after the join. Each thread writes its own
            // element, so no lock is needed.
            seen[t].assign(c, c + 13);
        });
    }
    for (auto& th : pool) th.join();
    std::printf("[ NsDesign ] concurrent test %s the first build\n", fresh ? "raced" : "followed");

    float ref[kNsMaxOrder] = {};
    ns_design_coeffs(13, 24, 96000, ref, nullptr, nullptr);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(orders[t], 13);
        EXPECT_EQ(0, std::memcmp(seen[t].data(), ref, 13 * sizeof(float))) << "thread " << t;
    }
    EXPECT_EQ(g_ns_cache_initialized.load(), 1);
}

TEST(NsDesignCache, EntriesEqualFreshDesignsAndLookupsAreStable) {
    ns_init_cache();
    for (int oi = 0; oi < kNsOrderCount; ++oi) {
        for (int bd = 0; bd < kNsBitClasses; ++bd) {
            for (int sr = 0; sr < kNsRateClasses; ++sr) {
                const NsCoeffCache& e = g_ns_cache[oi][bd][sr];
                // Cached orders are odd: index 0 is order 7, index 1 is order 9, and index 9 is
                // order 25.
                const int order = 7 + 2 * oi;
                ASSERT_EQ(e.valid, 1);
                EXPECT_EQ(e.order, order);
                EXPECT_EQ(e.bd_idx, bd);
                EXPECT_EQ(e.sr_cat, sr);
                float ref[kNsMaxOrder] = {};
                float peak = 0, notch = 0;
                ns_design_coeffs(order, kBitDepths[bd], kRates[sr], ref, &peak, &notch);
                // Compares the full array, not just the first `order` taps. Because ref starts
                // zeroed, this also demands zeros after the last tap of a cached entry.
                EXPECT_EQ(0, std::memcmp(e.coeff, ref, sizeof ref)) << "order " << order;
                EXPECT_EQ(e.hf_peak_db, peak);
                EXPECT_EQ(e.notch_db, notch);

                int o1 = 0, o2 = 0;
                const float* p1 = ns_lookup_main(order, kBitDepths[bd], kRates[sr], &o1);
                ns_init_cache();  // a second build request changes nothing
                const float* p2 = ns_lookup_main(order, kBitDepths[bd], kRates[sr], &o2);
                // The lookup hands out the address of the cache entry itself, so a pointer kept by
                // a caller must survive later build requests.
                EXPECT_EQ(p1, e.coeff);
                EXPECT_EQ(p1, p2);
                EXPECT_EQ(o1, order);
                EXPECT_EQ(0, std::memcmp(p2, ref, sizeof ref));
            }
        }
    }
}

TEST(NsDesignCache, TransientTablesHoldOrder5And7Designs) {
    ns_init_cache();
    for (int bd = 0; bd < kNsBitClasses; ++bd) {
        for (int sr = 0; sr < kNsRateClasses; ++sr) {
            float r5[5], r7[7];
            ns_design_coeffs(5, kBitDepths[bd], kRates[sr], r5, nullptr, nullptr);
            ns_design_coeffs(7, kBitDepths[bd], kRates[sr], r7, nullptr, nullptr);
            EXPECT_EQ(0, std::memcmp(g_ns_transient_coeff_5th[bd][sr], r5, sizeof r5));
            EXPECT_EQ(0, std::memcmp(g_ns_transient_coeff_7th[bd][sr], r7, sizeof r7));
            int o = 0;
            // Order 6 has no table of its own and is served by the 7-tap one; the order written
            // back tells the caller how many taps to run.
            EXPECT_EQ(ns_lookup_transient(6, kBitDepths[bd], kRates[sr], &o),
                      g_ns_transient_coeff_7th[bd][sr]);
            EXPECT_EQ(o, 7);
            EXPECT_EQ(ns_lookup_transient(5, kBitDepths[bd], kRates[sr], &o),
                      g_ns_transient_coeff_5th[bd][sr]);
            EXPECT_EQ(o, 5);
        }
    }
}

// The point of the design: noise held down in the pressed band [0, flo] and
// pushed into the free band [fhi, 1/2].
TEST(NsDesignQuality, AllMainFiltersPressNoiseOutOfTheBand) {
    ns_init_cache();
    constexpr int kGrid = 4096;
    double worst = 1e9;
    int worst_order = 0, worst_bd = 0, worst_sr = 0;
    double worst_in = 0, worst_out = 0;
    for (int oi = 0; oi < kNsOrderCount; ++oi) {
        for (int bd = 0; bd < kNsBitClasses; ++bd) {
            for (int sr = 0; sr < kNsRateClasses; ++sr) {
                const NsCoeffCache& e = g_ns_cache[oi][bd][sr];
                double p_in = 0, p_out = 0, log_mean = 0;
                int n_in = 0, n_out = 0;
                double peak = -1e9, notch = 1e9;
                for (int i = 0; i < kGrid; ++i) {
                    // Samples the midpoints of 4096 equal cells between 0 and 1/2, so both ends,
                    // where a filter may have an exact zero and the logarithm would diverge, are
                    // avoided.
                    const double f = 0.5 * (i + 0.5) / kGrid;
                    const double p = ntf_power(e.coeff, e.order, f);
                    log_mean += std::log(p) / kGrid;
                    if (f <= kLow[sr]) { p_in += p; ++n_in; }
                    if (f >= kHigh[sr]) { p_out += p; ++n_out; }
                }
                // The extremes are searched on a separate grid, 1/1024 to 511/1024, because a peak
                // or notch figure depends on the points sampled. The 1e-12 term keeps the
                // logarithm finite at a zero of the filter.
                for (int i = 1; i < 512; ++i) {
                    const double db = 20.0 * std::log10(std::sqrt(ntf_power(e.coeff, e.order, i / 1024.0)) + 1e-12);
                    peak = std::max(peak, db);
                    notch = std::min(notch, db);
                }
                // Averages power first and converts to decibels afterwards. The required 30 dB
                // difference means at least 1000 times more mean noise power in the free band than
                // in the pressed one.
                const double in_db = 10.0 * std::log10(p_in / n_in);
                const double out_db = 10.0 * std::log10(p_out / n_out);
                const double diff = out_db - in_db;
                EXPECT_GE(diff, 30.0) << "order " << e.order << " bd " << bd << " sr " << sr;
                // A least-squares error predictor is minimum phase: the mean
                // log power over the band is 0 (no net noise gain in log terms).
                EXPECT_NEAR(log_mean, 0.0, 1e-3) << "order " << e.order;
                EXPECT_NEAR(e.hf_peak_db, peak, 1e-3);
                EXPECT_NEAR(e.notch_db, notch, 1e-3);
                if (diff < worst) {
                    worst = diff;
                    worst_order = e.order;
                    worst_bd = bd;
                    worst_sr = sr;
                    worst_in = in_db;
                    worst_out = out_db;
                }
            }
        }
    }
    std::printf("[ NsDesign ] worst of 60: order %d, bit class %d, rate class %d: "
                "in band %.2f dB, out of band %.2f dB, difference %.2f dB\n",
                worst_order, worst_bd, worst_sr, worst_in, worst_out, worst);
}

TEST(NsDesignCoeffs, OrderIsClampedTo1Through25) {
    struct Case { int order; int written; };
    const Case cases[] = {{0, 1}, {-4, 1}, {1, 1}, {2, 2}, {25, 25}, {30, 25}};
    for (const Case& c : cases) {
        float out[32];
        // The marker value shows which elements the design wrote. Both buffers are filled alike,
        // so comparing them whole covers the taps and the untouched remainder.
        for (float& v : out) v = 123.0f;
        ns_design_coeffs(c.order, 24, 44100, out, nullptr, nullptr);
        float ref[32];
        for (float& v : ref) v = 123.0f;
        ns_design_coeffs(c.written, 24, 44100, ref, nullptr, nullptr);
        EXPECT_EQ(0, std::memcmp(out, ref, sizeof out)) << "order " << c.order;
        EXPECT_NE(out[c.written - 1], 123.0f) << "order " << c.order;
        EXPECT_EQ(out[c.written], 123.0f) << "order " << c.order << " wrote too much";
    }
    // Order 1: a first-order shaper that pushes noise up (positive feedback tap).
    float one = 0;
    ns_design_coeffs(1, 16, 44100, &one, nullptr, nullptr);
    EXPECT_TRUE(std::isfinite(one));
    EXPECT_GT(one, 0.0f);
    ns_design_coeffs(9, 24, 44100, nullptr, nullptr, nullptr);  // no output: no crash
}

TEST(NsDesignClasses, RateBitAndOrderRules) {
    // Upper limits belong to the lower class: 48000 is class 0 and 48001 class 1, 96000 is class 1
    // and 96001 class 2. Zero and negative rates fall into class 0.
    const std::pair<int, int> rates[] = {{0, 0},      {44100, 0},  {48000, 0}, {48001, 1},
                                         {88200, 1},  {96000, 1},  {96001, 2}, {176400, 2},
                                         {384000, 2}, {-1, 0}};
    for (auto [rate, cls] : rates) EXPECT_EQ(ns_get_sr_cat(rate), cls) << rate;
    const std::pair<int, int> depths[] = {{8, 0}, {16, 0}, {17, 1}, {20, 1}, {24, 1}, {32, 1}};
    for (auto [depth, cls] : depths) EXPECT_EQ(ns_get_bd_idx(depth), cls) << depth;
    // Orders are held within 7 to 25 and even ones step down to the odd order below, so 10 runs as
    // 9 and 24 as 23.
    const std::pair<int, int> orders[] = {{-3, 7}, {3, 7},   {5, 7},  {6, 7},  {7, 7},  {8, 7},
                                          {9, 9},  {10, 9},  {11, 11}, {24, 23}, {25, 25},
                                          {26, 25}, {27, 25}, {100, 25}};
    for (auto [ns_order, ran] : orders) {
        int o = 0;
        ns_lookup_main(ns_order, 24, 44100, &o);
        EXPECT_EQ(o, ran) << "ns_order " << ns_order;
        EXPECT_EQ(7 + 2 * ns_order_index(ns_order), ran) << "ns_order " << ns_order;
    }
    // The word length used is the smaller of target and source.
    int o = 0;
    // Order 9 is index (9 - 7) / 2 = 1. A 16-bit source pulls the word length into bit class 0,
    // while the 20-bit source on the next line stays in class 1.
    EXPECT_EQ(ns_lookup_main(9, std::min(24, 16), 44100, &o), g_ns_cache[1][0][0].coeff);
    EXPECT_EQ(ns_lookup_main(9, std::min(24, 20), 96000, &o), g_ns_cache[1][1][1].coeff);
    EXPECT_EQ(ns_lookup_main(9, 24, 192000, nullptr), g_ns_cache[1][1][2].coeff);
}

TEST(NsDesignSolver, SolvesWithPivotingAndRejectsSingularSystems) {
    // Needs a row swap: the first pivot is 0.
    double A[9] = {0, 2, 1,
                   1, 1, 1,
                   2, 1, 3};
    double b[3] = {5, 4, 7};  // x = (1, 2, 1)
    double x[3] = {};
    ASSERT_EQ(ns_solve_dense(A, b, x, 3), 1);
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_NEAR(x[1], 2.0, 1e-12);
    EXPECT_NEAR(x[2], 1.0, 1e-12);

    // The second row is twice the first, so elimination leaves a zero pivot. The right side is
    // consistent and has endless solutions, yet the solver must still refuse.
    double S[4] = {1, 2, 2, 4};  // rank 1
    double sb[2] = {1, 2};
    double sx[2];
    EXPECT_EQ(ns_solve_dense(S, sb, sx, 2), 0);

    // Invertible on paper, but its pivots are tiny. The refusal shows that the pivot is tested
    // against a positive limit and not just against zero.
    double Z[4] = {1e-19, 0, 0, 1e-19};
    double zb[2] = {1, 1};
    EXPECT_EQ(ns_solve_dense(Z, zb, sx, 2), 0);

    // Comparisons with NaN are false, so a plain "pivot below limit" test would let this matrix
    // through.
    double N[4] = {NAN, 0, 0, 1};
    double nb[2] = {1, 1};
    EXPECT_EQ(ns_solve_dense(N, nb, sx, 2), 0);
}

TEST(NsDesignSolver, RejectedSystemGivesFirstOrderFallback) {
    const double zero_r[kNsMaxOrder + 1] = {};
    for (int n : {1, 7, 25}) {
        float out[kNsMaxOrder];
        // A nonzero fill proves that the fallback writes zeros to the taps after the first and
        // does not leave them as they were.
        for (float& v : out) v = 9.0f;
        EXPECT_EQ(ns_fit_predictor(zero_r, n, out), 0);
        EXPECT_EQ(out[0], 1.0f);
        for (int k = 1; k < n; ++k) EXPECT_EQ(out[k], 0.0f) << k;
    }
    // A white spectrum is solvable and needs no shaping at all.
    double white[kNsMaxOrder + 1] = {1.0};
    float out[7];
    EXPECT_EQ(ns_fit_predictor(white, 7, out), 1);
    for (float v : out) EXPECT_NEAR(v, 0.0f, 1e-7);
}

}  // namespace
