// CLANS-8 back end of the DSD downsampler: the kernel this CPU picks
// against the reference loop, bit for bit and state for state, on music-like
// input, on inputs that make q exactly zero, and on a not-a-number.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dsd/dsd_clans8.h"

namespace {

// Runs `frames` frames through both in calls of the given lengths (cycled).
void expect_same(int ch, const std::vector<std::vector<float>>& x, const std::vector<int>& calls,
                 const Clans8State& start) {
  const int frames = (int)x[0].size();
  Clans8State a = start, b = start;
  std::vector<float> oa((size_t)frames * ch), ob((size_t)frames * ch);
  for (int done = 0, k = 0; done < frames; k++) {
    const int n = std::min(calls[k % calls.size()], frames - done);
    const float* in[2] = {x[0].data() + done, x[ch - 1].data() + done};
    Clans8_RunReference(&a, ch, in, n, oa.data() + (size_t)done * ch);
    Clans8_Best()(&b, ch, in, n, ob.data() + (size_t)done * ch);
    done += n;
  }
  EXPECT_EQ(0, std::memcmp(oa.data(), ob.data(), oa.size() * sizeof(float))) << Clans8_BestName() << " ch " << ch;
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a)) << "state, ch " << ch;
  for (float v : ob) ASSERT_TRUE(v == 1.0f || v == -1.0f);
}

std::vector<float> music(int frames, unsigned seed, double amp) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, 0.05);
  std::vector<float> v(frames);
  for (int i = 0; i < frames; i++)
    v[i] = (float)(amp * std::sin(2 * M_PI * 1000.0 * i / 11289600.0 + seed) + amp * d(rng));
  return v;
}

}  // namespace

TEST(DsdClans8, KernelMatchesTheReferenceLoop) {
  std::printf("[CLANS-8] kernel: %s\n", Clans8_BestName());
  for (double amp : {0.0, 1e-3, 0.25, 0.5, 0.9}) {
    const std::vector<std::vector<float>> x = {music(60000, 1, amp), music(60000, 2, amp)};
    expect_same(2, x, {60000}, Clans8State{});
    expect_same(1, x, {1, 7, 4096, 33}, Clans8State{});
  }
}

TEST(DsdClans8, ExactZerosAndNotANumberTakeTheReferenceSum) {
  // Silence after a reset makes q exactly 0 on the first step (+1), then
  // the loop settles into its idle pattern.
  const std::vector<std::vector<float>> zeros = {std::vector<float>(5000, 0.0f), std::vector<float>(5000, 0.0f)};
  expect_same(2, zeros, {5000}, Clans8State{});
  // A NaN runs through the blocker and the states: every later q is NaN,
  // which gives +1 in both.
  std::vector<std::vector<float>> bad = {music(3000, 3, 0.5), music(3000, 4, 0.5)};
  bad[1][1000] = std::numeric_limits<float>::quiet_NaN();
  expect_same(2, bad, {3000}, Clans8State{});
  // Large states from a long loud run carry on exactly as well.
  Clans8State big{};
  for (int c = 0; c < 2; c++)
    for (int k = 0; k < 8; k++) big.s[c][k] = (k + 1) * 1e5 * (c ? -1 : 1);
  expect_same(2, {music(20000, 5, 0.7), music(20000, 6, 0.7)}, {20000}, big);
}
