/*
 * Compares the block-based streaming convolver with a plain time-domain sum. The helpers build a
 * response scaled to stay below the clamp and a noise signal, compute the expected output in
 * double precision, then push the signal through a ConvState in uneven chunks. ConvState_Process
 * overwrites its buffer, so a test computes the reference, or keeps a copy, before processing. The
 * remaining tests pin down block size selection, refused arguments, clamping, and what survives a
 * reset or a sample that is not finite.
 */
#include "dsp/hq_convolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

// Response with sum |h| = 0.9 so that a +-1 input never reaches the clamp.
std::vector<float> make_ir(int taps, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> ir(static_cast<size_t>(taps) * channels);
    for (int c = 0; c < channels; ++c) {
        // Decaying like a room, with a clear last tap so the full length counts.
        for (int k = 0; k < taps; ++k) {
            ir[static_cast<size_t>(k) * channels + c] =
                u(rng) * static_cast<float>(std::exp(-2.0 * k / taps));
        }
        // Written before the sum is taken, so it is scaled with the rest. A one-tap response is
        // just this value and becomes 0.05 * 0.9 / 0.05 = 0.9.
        ir[static_cast<size_t>(taps - 1) * channels + c] = 0.05f;
        double sum = 0;
        // Scaled per channel: with |x| <= 1 the output can't exceed the sum of |h|, here 0.9. The
        // reference does not clamp, so a larger sum would show up as false errors.
        for (int k = 0; k < taps; ++k) sum += std::fabs(ir[static_cast<size_t>(k) * channels + c]);
        for (int k = 0; k < taps; ++k) {
            ir[static_cast<size_t>(k) * channels + c] *= static_cast<float>(0.9 / sum);
        }
    }
    return ir;
}

// Interleaved uniform noise in [-1, 1); the fixed seed makes a failure repeatable.
std::vector<float> make_signal(int frames, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(frames) * channels);
    for (float& v : x) v = u(rng);
    return x;
}

// Computes y[t] as the sum of h[k] * x[t - k] for each channel on its own, accumulating in double
// so that the error measured later is almost entirely the convolver's.
std::vector<double> direct_convolution(const std::vector<float>& x, const std::vector<float>& ir,
                                       int frames, int taps, int channels) {
    std::vector<double> y(static_cast<size_t>(frames) * channels, 0.0);
    for (int c = 0; c < channels; ++c) {
        for (int t = 0; t < frames; ++t) {
            double acc = 0;
            // Samples before the start count as zero, like the history of a new ConvState. At t =
            // 2 with 100 taps only k = 0 to 2 contribute.
            const int kmax = std::min(taps - 1, t);
            for (int k = 0; k <= kmax; ++k) {
                acc += static_cast<double>(ir[static_cast<size_t>(k) * channels + c]) *
                       x[static_cast<size_t>(t - k) * channels + c];
            }
            y[static_cast<size_t>(t) * channels + c] = acc;
        }
    }
    return y;
}

// Feeds the signal in random chunks (1 frame up to more than a block).
void process_in_chunks(ConvState* s, std::vector<float>& x, int frames, int channels, unsigned seed) {
    std::mt19937 rng(seed);
    // Chunks can exceed a block by up to 7 frames, so a single call may have to cross block
    // boundaries; with a block of 64 the lengths run from 1 to 71.
    const int max_chunk = ConvState_BlockSize(s) + 7;
    std::uniform_int_distribution<int> len(1, max_chunk);
    int done = 0;
    while (done < frames) {
        int n = std::min(len(rng), frames - done);
        // About one chunk in five is exactly half a block, a length that random draws would seldom
        // give at large block sizes. Both branches trim to the frames left.
        if (rng() % 5 == 0) n = std::min(ConvState_HalfBlock(s), frames - done);
        ConvState_Process(s, x.data() + static_cast<size_t>(done) * channels, n, channels);
        done += n;
    }
}

TEST(ConvBlockSize, ChosenSoEveryAcceptedResponseStaysLinear) {
    // The block is the requested size unless the response needs more: 33 taps fit a block of 64
    // (32 <= 32), 34 do not and get 128. A request of 10 is raised to 64, 1000 is kept although
    // not a power of two, and 1 << 20 comes down to 8192. Zero or a negative request leaves the
    // choice to the convolver.
    struct Case { int taps; int requested; int block; };
    const Case cases[] = {
        {100, 0, 512},     {3000, 0, 8192},   {8, 10, 64},       {1, 0, 64},
        {16, 0, 64},       {17, 0, 128},      {33, 64, 64},      {34, 64, 128},
        {100, 64, 256},    {257, 512, 512},   {258, 512, 1024},  {4097, 0, 8192},
        {4097, 512, 8192}, {2049, 1 << 20, 8192}, {100, 1000, 1000}, {1, -5, 64},
        {4098, 0, 16384},  {8192, 8192, 16384},
    };
    for (const Case& c : cases) {
        const std::vector<float> ir(static_cast<size_t>(c.taps), 0.001f);
        ConvState* s = ConvState_Create(c.taps, 1, ir.data(), c.requested);
        ASSERT_NE(s, nullptr) << c.taps << " taps, block " << c.requested;
        EXPECT_EQ(ConvState_BlockSize(s), c.block) << c.taps << " taps, block " << c.requested;
        EXPECT_EQ(ConvState_HalfBlock(s), c.block / 2);
        EXPECT_EQ(ConvState_IrTaps(s), c.taps);
        // The invariant behind the table: the taps - 1 earlier samples that an output depends on
        // must fit in the block beside the half block of new ones. 4097 taps just fit 8192 (4096
        // <= 4096); 4098 force 16384.
        EXPECT_LE(c.taps - 1, ConvState_BlockSize(s) - ConvState_HalfBlock(s));
        ConvState_Destroy(s);
    }
}

TEST(ConvCreate, RefusesBadArguments) {
    // Large enough for two channels of the longest response, so the accepted call below reads
    // inside the vector.
    const std::vector<float> ir(2 * (kConvMaxIrTaps + 1), 0.001f);
    EXPECT_EQ(ConvState_Create(0, 1, ir.data(), 0), nullptr);
    EXPECT_EQ(ConvState_Create(-3, 1, ir.data(), 0), nullptr);
    EXPECT_EQ(ConvState_Create(10, 1, nullptr, 0), nullptr);
    EXPECT_EQ(ConvState_Create(10, 0, ir.data(), 0), nullptr);
    EXPECT_EQ(ConvState_Create(10, 3, ir.data(), 0), nullptr);
    ConvState* s = ConvState_Create(kConvMaxIrTaps, 2, ir.data(), 0);
    EXPECT_NE(s, nullptr);
    ConvState_Destroy(s);
    ConvState_Destroy(nullptr);
    ConvState_Reset(nullptr);
    EXPECT_EQ(ConvState_BlockSize(nullptr), 0);
}

TEST(ConvProcess, EqualsDirectConvolution) {
    // Many lengths come in pairs around the point where a block is exactly full: 257 taps fill a
    // block of 512, 258 move to 1024, and 2049 and 2050 do the same at 4096.
    struct Case { int taps; int requested; int channels; };
    const Case cases[] = {
        {1, 0, 2},       {2, 64, 1},      {33, 64, 2},      {34, 64, 2},     {63, 128, 1},
        {100, 0, 2},     {256, 512, 2},   {257, 512, 2},    {258, 512, 2},   {300, 512, 1},
        {777, 1000, 2},  {1000, 0, 2},    {2048, 4096, 1},  {2049, 4096, 2}, {2050, 4096, 1},
        {3000, 0, 2},    {4096, 8192, 1}, {4097, 0, 2},    {6000, 0, 1},    {8192, 0, 2},
    };
    double worst = 0;
    for (const Case& c : cases) {
        const std::vector<float> ir = make_ir(c.taps, c.channels, 11u + c.taps);
        ConvState* s = ConvState_Create(c.taps, c.channels, ir.data(), c.requested);
        ASSERT_NE(s, nullptr) << c.taps;
        const int block = ConvState_BlockSize(s);
        // Covers two whole blocks plus the full length of the response, so history carried across
        // blocks matters. The odd 313 frames make the signal end part way through a block: 34 taps
        // at block 128 give 603 frames.
        const int frames = 2 * block + c.taps + 313;
        std::vector<float> x = make_signal(frames, c.channels, 7u + c.taps);
        // Must come before process_in_chunks, which replaces x with the output.
        const std::vector<double> ref = direct_convolution(x, ir, frames, c.taps, c.channels);
        process_in_chunks(s, x, frames, c.channels, 3u + c.taps);
        double max_err = 0;
        for (size_t i = 0; i < x.size(); ++i) max_err = std::max(max_err, std::fabs(x[i] - ref[i]));
        std::printf("[ Conv ] %4d taps, block %4d, %d ch: max |error| %.2e\n", c.taps, block,
                    c.channels, max_err);
        // An absolute bound is meaningful here because the output stays within 0.9.
        EXPECT_LT(max_err, 1e-5) << c.taps << " taps, block " << block;
        worst = std::max(worst, max_err);
        ConvState_Destroy(s);
    }
    std::printf("[ Conv ] worst max |error| over the table: %.2e\n", worst);
}

// A longer response is cut to its first kConvMaxIrTaps taps and the rest
// still convolves linearly.
TEST(ConvProcess, LongResponseUsesItsFirstTaps) {
    const int taps = 10000, channels = 2;
    const std::vector<float> ir = make_ir(taps, channels, 41u);
    ConvState* s = ConvState_Create(taps, channels, ir.data(), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ConvState_IrTaps(s), kConvMaxIrTaps);
    const int frames = 2 * ConvState_BlockSize(s) + 777;
    std::vector<float> x = make_signal(frames, channels, 42u);
    // The response is interleaved, so the cut is kConvMaxIrTaps * channels values. It was scaled
    // over all 10000 taps, so the shortened sum is still at most 0.9 and the clamp stays out of
    // play.
    const std::vector<float> used(ir.begin(), ir.begin() + (long)kConvMaxIrTaps * channels);
    const std::vector<double> ref = direct_convolution(x, used, frames, kConvMaxIrTaps, channels);
    process_in_chunks(s, x, frames, channels, 43u);
    double max_err = 0;
    for (size_t i = 0; i < x.size(); ++i) max_err = std::max(max_err, std::fabs(x[i] - ref[i]));
    std::printf("[ Conv ] %d taps cut to %d, block %d: max |error| %.2e\n", taps, kConvMaxIrTaps,
                ConvState_BlockSize(s), max_err);
    EXPECT_LT(max_err, 1e-5);
    ConvState_Destroy(s);
}

TEST(ConvProcess, ChannelCountMismatchLeavesDataUntouched) {
    const std::vector<float> ir = make_ir(50, 2, 1);
    ConvState* s = ConvState_Create(50, 2, ir.data(), 0);
    ASSERT_NE(s, nullptr);
    std::vector<float> x = make_signal(300, 2, 2);
    const std::vector<float> before = x;
    // Each call breaks one condition: too few channels, too many, no frames, a negative count, a
    // null buffer, a null state. The frame counts keep the first two within the 600 values of x.
    ConvState_Process(s, x.data(), 300, 1);
    ConvState_Process(s, x.data(), 150, 3);
    ConvState_Process(s, x.data(), 0, 2);
    ConvState_Process(s, x.data(), -5, 2);
    ConvState_Process(s, nullptr, 300, 2);
    ConvState_Process(nullptr, x.data(), 300, 2);
    EXPECT_EQ(x, before);
    ConvState_Destroy(s);
}

TEST(ConvProcess, OutputIsClampedToUnitRange) {
    // A single tap of 4 makes the expected values simple: 0.5 gives 2 and is cut to 1, 0.1 gives
    // 0.4 and passes, 0.25 lands right on the limit. Results stand at the index of their input, so
    // this also shows that there is no delay.
    const float gain[1] = {4.0f};
    ConvState* s = ConvState_Create(1, 1, gain, 0);
    ASSERT_NE(s, nullptr);
    std::vector<float> x = {0.5f, -0.5f, 0.1f, -0.1f, 0.25f};
    ConvState_Process(s, x.data(), 5, 1);
    EXPECT_FLOAT_EQ(x[0], 1.0f);
    EXPECT_FLOAT_EQ(x[1], -1.0f);
    EXPECT_NEAR(x[2], 0.4f, 1e-6);
    EXPECT_NEAR(x[3], -0.4f, 1e-6);
    EXPECT_FLOAT_EQ(x[4], 1.0f);
    for (float v : x) EXPECT_LE(std::fabs(v), 1.0f);
    ConvState_Destroy(s);
}

TEST(ConvProcess, ResetForgetsHistoryAndBadSamplesDoNotLinger) {
    const int taps = 200;
    const std::vector<float> ir = make_ir(taps, 2, 5);
    ConvState* s = ConvState_Create(taps, 2, ir.data(), 0);
    ASSERT_NE(s, nullptr);
    const int frames = 3000;
    const std::vector<float> x = make_signal(frames, 2, 6);

    // Each pass works on a copy because processing is in place; x stays untouched for the later
    // runs.
    std::vector<float> first = x;
    ConvState_Process(s, first.data(), frames, 2);
    ConvState_Reset(s);
    std::vector<float> second = x;
    ConvState_Process(s, second.data(), frames, 2);
    // Exact equality, not a tolerance: after a reset the same input in the same single call must
    // repeat every bit.
    EXPECT_EQ(first, second);

    // A NaN and an infinity act as silence, not as a poisoned history.
    ConvState_Reset(s);
    std::vector<float> bad = x;
    // Frame 100 of channel 0 and frame 101 of channel 1, values 200 and 203 of the buffer, so both
    // channels are tested. Kept in the history, either would spoil the outputs of the next 199
    // frames as well.
    bad[100 * 2] = NAN;
    bad[101 * 2 + 1] = INFINITY;
    std::vector<float> as_zero = x;
    as_zero[100 * 2] = 0.0f;
    as_zero[101 * 2 + 1] = 0.0f;
    // Both runs start from a reset state, so any difference comes from the two replaced samples
    // alone.
    ConvState_Process(s, bad.data(), frames, 2);
    ConvState_Reset(s);
    ConvState_Process(s, as_zero.data(), frames, 2);
    for (size_t i = 0; i < bad.size(); ++i) {
        ASSERT_TRUE(std::isfinite(bad[i])) << i;
        EXPECT_EQ(bad[i], as_zero[i]) << i;
    }
    ConvState_Destroy(s);
}

}  // namespace
