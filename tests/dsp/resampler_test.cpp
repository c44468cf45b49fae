// Resamplers: the closed-form polyphase engine and the quality tiers in front
// of it. Quality is proven by measured figures: a 4-parameter sine fit gives
// frequency, level and the residual (THD+N) of 1 kHz tones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "dsp/closed_form_xtr.h"
#include "dsp/closed_form_xtr_kernels.h"
#include "dsp/poly_sinc_xtr_mp.h"

namespace {

using Frames = std::vector<float>;

// Channel c: amplitude amp / (c + 1), phase c radians, so a swapped or mixed
// channel shows up in the level and the fit.
Frames make_sine(size_t frames, unsigned ch, double rate, double freq, double amp) {
  Frames v(frames * ch);
  // Frames are interleaved, so sample c of frame n sits at n * ch + c. With amp 0.5 the second
  // channel peaks at 0.25, about 6 dB below the first.
  for (size_t n = 0; n < frames; n++)
    for (unsigned c = 0; c < ch; c++)
      v[n * ch + c] = (float)(amp / (c + 1) * std::sin(2.0 * M_PI * freq * (double)n / rate + c));
  return v;
}

// The seed fixes the sequence, so a failing run can be repeated and two resamplers can be given
// identical input. Samples stay within half of full scale.
Frames make_noise(size_t frames, unsigned ch, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  Frames v(frames * ch);
  for (float& x : v) x = d(rng);
  return v;
}

// Result of fitting one sine to one channel: peak amplitude, frequency in Hz and the RMS of what
// the sine leaves over. The fit also removes a constant offset, so DC does not count as residual.
struct SineFit {
  double amp;
  double freq;
  double resid_rms;
  // Relates the residual to the RMS of the tone, which is the peak divided by the square root of
  // 2. For amp 0.5 that is 0.354, so a residual of 3.54e-8 reads as -140 dB.
  double thdn_db() const { return 20.0 * std::log10(resid_rms / (amp / std::sqrt(2.0))); }
};

// Solves the 4x4 system a * x = b in place (partial pivoting).
void solve4(double a[4][4], double b[4], int n) {
  // Uses the top left n by n part, so the same storage serves the 3-unknown and the 4-unknown fit.
  // The solution replaces b and the matrix is destroyed. The system must be nonsingular, as the
  // pivots are divided by directly.
  for (int i = 0; i < n; i++) {
    int piv = i;
    for (int r = i + 1; r < n; r++)
      if (std::fabs(a[r][i]) > std::fabs(a[piv][i])) piv = r;
    // Moves the largest remaining entry of the column onto the diagonal, which keeps the factors f
    // at magnitude 1 or less and limits rounding growth. The right side has to move with its row.
    std::swap(a[i], a[piv]);
    std::swap(b[i], b[piv]);
    for (int r = i + 1; r < n; r++) {
      double f = a[r][i] / a[i][i];
      for (int k = i; k < n; k++) a[r][k] -= f * a[i][k];
      b[r] -= f * b[i];
    }
  }
  // Back substitution runs from the last unknown upwards, since row i needs the unknowns after it
  // to be solved already.
  for (int i = n - 1; i >= 0; i--) {
    for (int k = i + 1; k < n; k++) b[i] -= a[i][k] * b[k];
    b[i] /= a[i][i];
  }
}

// IEEE 1057 style fit of A cos(wt) + B sin(wt) + C with w refined, over n
// frames of channel c.
SineFit fit_sine(const float* x, size_t n, unsigned ch, unsigned c, double rate, double f0) {
  double w = 2.0 * M_PI * f0 / rate;
  double A = 0, B = 0, C = 0;
  // Time is counted from the middle of the record. This halves the largest |t| in the fourth
  // column and weakens the coupling between a phase change and a frequency change, which makes the
  // system better conditioned.
  const double t0 = (double)n / 2.0;
  for (int it = 0; it < 8; it++) {
    // The first pass solves for A, B and C at the given frequency. With A and B still 0 the
    // frequency column would be zero throughout and a 4x4 system singular, so refinement starts in
    // the second pass.
    const int np = it == 0 ? 3 : 4;
    double ata[4][4] = {}, atb[4] = {};
    for (size_t i = 0; i < n; i++) {
      const double t = (double)i - t0;
      const double cs = std::cos(w * t), sn = std::sin(w * t);
      // The last column is the derivative of the model with respect to w, using A and B from the
      // previous pass. Its coefficient is therefore a correction to w, in radians per sample.
      const double col[4] = {cs, sn, 1.0, t * (-A * sn + B * cs)};
      const double y = x[i * ch + c];
      for (int r = 0; r < np; r++) {
        // Accumulates the normal equations of the least-squares problem directly, so the samples
        // are read once per pass and no design matrix is stored.
        atb[r] += col[r] * y;
        for (int k = 0; k < np; k++) ata[r][k] += col[r] * col[k];
      }
    }
    solve4(ata, atb, np);
    A = atb[0];
    B = atb[1];
    C = atb[2];
    if (np == 4) w += atb[3];
  }
  // Measures the residual in a separate pass with the final parameters, because the sums gathered
  // above belong to the frequency before its last correction.
  double e2 = 0;
  for (size_t i = 0; i < n; i++) {
    const double t = (double)i - t0;
    const double e = x[i * ch + c] - (A * std::cos(w * t) + B * std::sin(w * t) + C);
    e2 += e * e;
  }
  // The amplitude is the length of the (A, B) vector and so does not depend on the phase of the
  // tone. The last step turns w back into Hz.
  return {std::hypot(A, B), w * rate / (2.0 * M_PI), std::sqrt(e2 / (double)n)};
}

// Feeds `in` through the handle. With rng: random input chunks and random
// output room; without: one call (plus drains) and one large flush buffer.
// Unconsumed input is offered again; full output buffers are drained.
Frames run_stream(PolySincXtrMpResampler* r, const Frames& in, unsigned ch, std::mt19937* rng,
                  size_t* flushed = nullptr) {
  const size_t frames = in.size() / ch;
  Frames out, buf;
  // Random room can be as small as one frame, which forces the resampler to hold finished output
  // over many calls. Without a generator the caller's large size is used unchanged.
  auto room_of = [&](size_t big) {
    return rng ? std::uniform_int_distribution<size_t>(1, 6000)(*rng) : big;
  };
  size_t pos = 0;
  int guard = 0;
  while (pos < frames) {
    size_t n = rng ? std::uniform_int_distribution<size_t>(1, 3000)(*rng) : frames;
    n = std::min(n, frames - pos);
    size_t consumed = 0;
    for (;;) {
      // The steepest ratio sent through here is 1 to 8, so ten output frames per input frame plus
      // 8192 leaves ample room for the single-call mode.
      const size_t room = room_of(n * 10 + 8192);
      buf.resize(room * ch);
      // Both counts start at a nonzero value, so a call that fails to set them is not mistaken for
      // one that moved nothing.
      size_t used = 99, gen = 99;
      EXPECT_EQ(0, PolySincXtrMp_Process(r, in.data() + (pos + consumed) * ch, n - consumed,
                                         buf.data(), room, &used, &gen));
      EXPECT_LE(used, n - consumed);
      EXPECT_LE(gen, room);
      out.insert(out.end(), buf.begin(), buf.begin() + gen * ch);
      consumed += used;
      // Input being used up is not enough to stop: a completely filled buffer may mean that more
      // output is waiting. The next turn then passes zero input frames and just drains.
      if (consumed == n && gen < room) break;
      // Counts the turns of both loops together and turns an endless wait into a test failure. The
      // output gathered so far is returned so the caller can go on.
      if (++guard > 1000000) {
        ADD_FAILURE() << "resampler makes no progress";
        return out;
      }
    }
    pos += n;
  }
  size_t tail = 0;
  for (;;) {
    const size_t room = room_of(1 << 16);
    buf.resize(room * ch);
    size_t gen = 99;
    EXPECT_EQ(0, PolySincXtrMp_Flush(r, buf.data(), room, &gen));
    out.insert(out.end(), buf.begin(), buf.begin() + gen * ch);
    tail += gen;
    // A flush that delivers nothing marks the end of the stream. Room is at least one frame, so
    // zero cannot simply mean that there was no space.
    if (gen == 0) break;
    if (++guard > 1000000) {
      ADD_FAILURE() << "flush never ends";
      break;
    }
  }
  if (flushed) *flushed = tail;
  return out;
}

// ClosedFormXtr driven directly: random input chunks and output room.
Frames run_cfx(ClosedFormXtr* cx, const Frames& in, unsigned ch, std::mt19937& rng,
               bool flush = true) {
  const size_t frames = in.size() / ch;
  Frames out, buf;
  size_t pos = 0;
  while (pos < frames) {
    size_t n = std::min(std::uniform_int_distribution<size_t>(0, 5000)(rng), frames - pos);
    // The engine takes the whole input on the first call whatever the output room, so later turns
    // offer zero frames. Offering the same frames again would feed them twice.
    for (bool first = true;; first = false) {
      const size_t room = std::uniform_int_distribution<size_t>(0, 7000)(rng);
      // The extra element keeps data() from being null when room is 0, because the engine refuses
      // a null output pointer even if nothing is to be written.
      buf.resize(room * ch + 1);
      size_t idone = 0, odone = 0;
      EXPECT_EQ(0, ClosedFormXtr_Process(cx, in.data() + pos * ch, first ? n : 0, buf.data(), room,
                                         &idone, &odone));
      EXPECT_EQ(first ? n : 0, idone);
      out.insert(out.end(), buf.begin(), buf.begin() + odone * ch);
      // Equality means that more may be pending. With room 0 the test reads 0 < 0, so the loop
      // goes on and draws a new size until the pending output is out.
      if (odone < room) break;
    }
    pos += n;
  }
  if (flush) {
    for (;;) {
      // Room starts at 1 here, unlike in the processing loop, because zero outputs is the end
      // signal and an empty buffer would end the loop too soon.
      const size_t room = std::uniform_int_distribution<size_t>(1, 700)(rng);
      buf.resize(room * ch);
      size_t odone = 0;
      EXPECT_EQ(0, ClosedFormXtr_Flush(cx, buf.data(), room, &odone));
      out.insert(out.end(), buf.begin(), buf.begin() + odone * ch);
      if (odone == 0) break;
    }
  }
  return out;
}

// Outputs a record of these rates makes from `frames` input frames: output m
// needs input floor(m Q / P) + T, a flush only floor(m Q / P) + 1.
size_t cfx_outputs(int64_t P, int64_t Q, int64_t T, int64_t frames, bool flush) {
  // Output m is ready once floor(m Q / P) is below `need`, so the number ready is need * P / Q
  // rounded up. With P 160, Q 147, T 256 and 257 frames, need is 1 and the result is (160 + 146) /
  // 147 = 2.
  const int64_t need = flush ? frames - 1 : frames - T;
  // With too few frames the count is zero. The test also keeps a negative need from turning into a
  // huge unsigned number.
  if (need <= 0) return 0;
  return (size_t)((need * P + Q - 1) / Q);
}

// Euclid's method, used to reduce a rate pair: gcd(44100, 48000) is 300, which gives P = 160 and Q
// = 147.
int64_t gcd(int64_t a, int64_t b) { return b ? gcd(b, a % b) : a; }

// Compares bytes and not values, so 0.0 and -0.0 count as different. The size test comes first so
// that memcmp does not read past the shorter vector.
bool same_bits(const Frames& a, const Frames& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Reads the process log written while `body` runs.
template <class F>
std::string capture_log(F body) {
  // The process id keeps test processes that run side by side from sharing one log.
  const std::string path = ::testing::TempDir() + "resampler_log_" + std::to_string(getpid()) + ".txt";
  // A leftover from an earlier run would otherwise be able to add its text to the captured one.
  std::remove(path.c_str());
  ProcessLog_Open(true, path);
  body();
  // The log is closed before it is read, so the reader sees the finished text.
  ProcessLog_Close();
  UnifiedSetLogEnabled(0);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::remove(path.c_str());
  return ss.str();
}

// ---------------------------------------------------------------- ClosedFormXtr

struct ParamCase {
  // One rate pair with its expected design: the phase count P, the tap count T = 2M and the delay
  // in output frames.
  double in, out;
  unsigned phases, taps;
  size_t delay;
};

TEST(ClosedFormXtr, ChoosesParametersFromTheReducedRatio) {
  // The delay is M input frames expressed in output frames and rounded up: 128 * 160 / 147 = 139.3
  // becomes 140, and for 48000 to 44100 it is 278 * 147 / 160 = 255.4, which becomes 256.
  // Downsampling lengthens the filter in proportion to Q / P, so its delay at the output stays
  // near 256.
  const ParamCase cases[] = {
      {44100, 48000, 160, 256, 140},    // 160/147 up
      {44100, 44100, 1, 256, 128},      // equal rates
      {88200, 44100, 1, 1024, 256},     // M = 2 * 256
      {48000, 44100, 147, 556, 256},    // M = floor(160 * 256 / 147) = 278
      {96000, 44100, 147, 1114, 256},   // M = 557
      {2822400, 44100, 1, 32768, 256},  // M clamped to 16384
      {44100, 352800, 8, 256, 1024},
      {44100, 384000, 1280, 256, 1115},   // 1280/147: ceil(128 * 1280 / 147)
      {44099.6, 48000.4, 160, 256, 140},  // rates round to the nearest integer
  };
  for (const ParamCase& c : cases) {
    ClosedFormXtr* cx = ClosedFormXtr_Create(c.in, c.out, 2);
    ASSERT_NE(cx, nullptr) << c.in << " -> " << c.out;
    EXPECT_EQ(ClosedFormXtr_Phases(cx), c.phases) << c.in << " -> " << c.out;
    EXPECT_EQ(ClosedFormXtr_Taps(cx), c.taps) << c.in << " -> " << c.out;
    EXPECT_EQ(ClosedFormXtr_WinPow(cx), 16u);
    EXPECT_EQ(ClosedFormXtr_DelayOutFrames(cx), c.delay) << c.in << " -> " << c.out;
    ClosedFormXtr_Destroy(cx);
  }
  // A null record answers the queries with zero or an empty name, so a caller may query the result
  // of a failed creation.
  EXPECT_EQ(ClosedFormXtr_Taps(nullptr), 0u);
  EXPECT_EQ(ClosedFormXtr_WinPow(nullptr), 0u);
  EXPECT_EQ(ClosedFormXtr_Phases(nullptr), 0u);
  EXPECT_EQ(ClosedFormXtr_DelayOutFrames(nullptr), 0u);
  EXPECT_STREQ(ClosedFormXtr_KernelName(nullptr), "");
}

TEST(ClosedFormXtr, CreationRefusesBadArguments) {
  struct Bad {
    double in, out;
    unsigned ch, half, pow;
    const char* why;
  };
  const Bad cases[] = {
      {0, 48000, 2, 128, 16, "input rate 0"},
      {44100, -1, 2, 128, 16, "negative output rate"},
      {NAN, 48000, 2, 128, 16, "NaN rate"},
      {44100, INFINITY, 2, 128, 16, "infinite rate"},
      {44100, 4.0e12, 2, 128, 16, "absurd rate"},
      {0.4, 48000, 2, 128, 16, "rate rounds to 0"},
      {44100, 48000, 0, 128, 16, "no channels"},
      {44100, 48000, 9, 128, 16, "nine channels"},
      {44100, 48000, 2, 3, 16, "half taps 3"},
      {44100, 48000, 2, 16385, 16, "half taps 16385"},
      {44100, 48000, 2, 128, 3, "window power 3"},
      {44100, 48000, 2, 128, 65, "window power 65"},
      {44100, 96001, 2, 128, 16, "P above 4096"},
      {44100, 48000, 2, 16384, 16, "table above 4,000,000"},
  };
  for (const Bad& b : cases) {
    ClosedFormXtr* cx = ClosedFormXtr_CreateEx(b.in, b.out, b.ch, b.half, b.pow);
    EXPECT_EQ(cx, nullptr) << b.why;
    // Does nothing when creation refused as expected, and frees the record if a case was accepted
    // after all.
    ClosedFormXtr_Destroy(cx);
  }
  // These rates share no factor, so P would be the full 96001. The plain constructor has to refuse
  // that just as the extended one does.
  EXPECT_EQ(ClosedFormXtr_Create(44100, 96001, 2), nullptr);
  // The limits themselves are accepted.
  for (unsigned ch : {1u, 8u}) {
    // Half taps 4 and window power 64 lie right beside the refused 3 and 65, as channel counts 1
    // and 8 lie beside the refused 0 and 9.
    ClosedFormXtr* cx = ClosedFormXtr_CreateEx(44100, 48000, ch, 4, 64);
    EXPECT_NE(cx, nullptr);
    ClosedFormXtr_Destroy(cx);
  }
  ClosedFormXtr* cx = ClosedFormXtr_CreateEx(44100, 48000, 2, 12500, 4);  // T * P = 4,000,000
  EXPECT_NE(cx, nullptr);
  ClosedFormXtr_Destroy(cx);
  ClosedFormXtr_Destroy(nullptr);
  ClosedFormXtr_Reset(nullptr);
}

// The outputs against the filter written out independently in the test:
// output m = sum of input floor(mQ/P) + 1 + k times the windowed sinc at
// x = r/P + M - 1 - k, each phase normalised to unity gain.
TEST(ClosedFormXtr, OutputsAreTheWindowedSincOfTheirPosition) {
  struct Case {
    double in, out;
  };
  for (Case rc : {Case{44100, 48000}, Case{48000, 44100}, Case{44100, 44100}, Case{44100, 384000}}) {
    const unsigned ch = 2;
    ClosedFormXtr* cx = ClosedFormXtr_Create(rc.in, rc.out, ch);
    ASSERT_NE(cx, nullptr);
    const int64_t g = gcd((int64_t)rc.in, (int64_t)rc.out);
    const int64_t P = (int64_t)rc.out / g, Q = (int64_t)rc.in / g;
    const int64_t T = ClosedFormXtr_Taps(cx), M = T / 2;
    // Cutoff as a fraction of the input Nyquist frequency. Upsampling keeps 0.95; downsampling
    // scales it by P / Q to stay below the lower output Nyquist, so 48000 to 44100 gives 0.95 *
    // 147 / 160 = 0.873.
    const double a = Q > P ? 0.95 * (double)P / (double)Q : 0.95;
    const Frames in = make_noise(4000, ch, 7);
    Frames out(40000 * ch);
    size_t idone = 0, odone = 0;
    ASSERT_EQ(0, ClosedFormXtr_Process(cx, in.data(), 4000, out.data(), 40000, &idone, &odone));
    ASSERT_EQ(odone, cfx_outputs(P, Q, T, 4000, false));
    double worst = 0;
    // The first three outputs, two further in and the very last one, so that the start of the
    // stream, the interior and the final window are all compared.
    for (int64_t m : {int64_t(0), int64_t(1), int64_t(2), int64_t(77), int64_t(odone / 2 + 3), int64_t(odone - 1)}) {
      // Splits the input position m Q / P into a whole frame and a phase. At 160/147, m = 77 gives
      // 11319 / 160, that is frame 70 and phase 119.
      const int64_t i0 = Q * m / P, r = Q * m % P;
      std::vector<double> h(T);
      double sum = 0;
      for (int64_t k = 0; k < T; k++) {
        const double x = (double)r / P + (M - 1) - k;
        double v = 0;
        // The cosine window falls to zero at a distance of M, so points at or beyond it contribute
        // nothing.
        if (std::fabs(x) < M) {
          // At the centre the sinc is 0 / 0 and its limit of 1 has to be supplied.
          const double s = x == 0 ? 1.0 : std::sin(M_PI * a * x) / (M_PI * a * x);
          v = a * s * std::pow(std::cos(M_PI * x / (2.0 * M)), 16);
        }
        h[k] = v;
        sum += v;
      }
      for (unsigned c = 0; c < ch; c++) {
        double y = 0;
        // Dividing by the sum of this phase gives a constant input the same level at every phase;
        // without it the level would ripple from output to output.
        for (int64_t k = 0; k < T; k++) y += in[(i0 + 1 + k) * ch + c] * h[k] / sum;
        worst = std::max(worst, std::fabs(y - out[m * ch + c]));
      }
    }
    EXPECT_LT(worst, 1e-6) << rc.in << " -> " << rc.out;
    ClosedFormXtr_Destroy(cx);
  }
}

TEST(ClosedFormXtr, EqualRatesDelayByHalfTheFilter) {
  ClosedFormXtr* cx = ClosedFormXtr_Create(44100, 44100, 1);
  ASSERT_NE(cx, nullptr);
  // A 441 Hz tone lies far inside the pass band, so the filter should leave it unchanged apart
  // from the delay.
  const Frames in = make_sine(2000, 1, 44100, 441.0, 0.5);
  Frames out(2000);
  size_t idone = 0, odone = 0;
  ASSERT_EQ(0, ClosedFormXtr_Process(cx, in.data(), 2000, out.data(), 2000, &idone, &odone));
  ASSERT_EQ(odone, 2000u - 256u);
  // With P = 1 the phase is always 0 and the sinc centre x = 0 falls on k = M - 1 = 127. The
  // window begins at input m + 1, so output m lines up with input m + 128.
  double worst = 0;
  for (size_t m = 0; m < odone; m++)
    worst = std::max(worst, (double)std::fabs(out[m] - in[m + 128]));
  EXPECT_LT(worst, 1e-5);
  ClosedFormXtr_Destroy(cx);
}

// Output counts along a sequence of calls at 44.1 -> 48 kHz stereo (P 160,
// Q 147, T 256): the first output needs 2M + 1 inputs, outputs wait while
// there is no room, and a call without input only drains what the ring
// supports.
TEST(ClosedFormXtr, OutputCountsFollowTheInput) {
  // One process call: the frames offered, the output room, and the counts of frames taken and made
  // that it must report.
  struct Call {
    size_t in_frames, out_max, want_idone, want_odone;
  };
  struct Sequence {
    const char* what;
    std::vector<Call> calls;
  } sequences[] = {
      {"first output after 2M + 1 inputs", {{256, 400, 256, 0}, {1, 400, 1, cfx_outputs(160, 147, 256, 257, false)}}},
      {"no room, then a call without input drains",
       {{1000, 0, 1000, 0}, {0, 2000, 0, cfx_outputs(160, 147, 256, 1000, false)}, {0, 2000, 0, 0}}},
  };
  // Ties the helper to a figure worked out by hand, since the expectations in the table above are
  // computed with it.
  EXPECT_EQ(cfx_outputs(160, 147, 256, 257, false), 2u);
  const Frames in = make_sine(1300, 2, 44100, 1000, 0.5);
  for (const Sequence& seq : sequences) {
    ClosedFormXtr* cx = ClosedFormXtr_Create(44100, 48000, 2);
    ASSERT_NE(cx, nullptr);
    Frames out(2000 * 2);
    size_t pos = 0;
    for (const Call& call : seq.calls) {
      // Starting both counts at 7 ensures that an expected 0 was really written by the call.
      size_t idone = 7, odone = 7;
      ASSERT_EQ(0, ClosedFormXtr_Process(cx, in.data() + pos * 2, call.in_frames, out.data(), call.out_max, &idone,
                                         &odone));
      EXPECT_EQ(idone, call.want_idone) << seq.what;
      EXPECT_EQ(odone, call.want_odone) << seq.what;
      pos += idone;
    }
    ClosedFormXtr_Destroy(cx);
  }
}

// Calls a process function (record, in, frames, out, room, taken, made) once
// with each pointer argument NULL in turn: every call must refuse.
template <class R, class F>
void expect_each_null_refused(F process, R* rec, const float* in, size_t frames, float* out, size_t room) {
  // The helper serves both resampler interfaces because their process functions share one argument
  // order. Null counts are part of the contract too, so the callee must check them before it
  // stores anything.
  size_t taken = 5, made = 5;
  struct Args {
    R* rec;
    const float* in;
    float* out;
    size_t* taken;
    size_t* made;
  } cases[] = {{nullptr, in, out, &taken, &made},
               {rec, nullptr, out, &taken, &made},
               {rec, in, nullptr, &taken, &made},
               {rec, in, out, nullptr, &made},
               {rec, in, out, &taken, nullptr}};
  for (const Args& a : cases) EXPECT_EQ(-1, process(a.rec, a.in, frames, a.out, room, a.taken, a.made));
  // No input frames do not make a NULL input acceptable.
  EXPECT_EQ(-1, process(rec, nullptr, 0, out, room, &taken, &made));
}

TEST(ClosedFormXtr, ProcessRefusesNullAndOversizedInput) {
  ClosedFormXtr* cx = ClosedFormXtr_Create(44100, 48000, 2);
  ASSERT_NE(cx, nullptr);
  // One frame more than the largest block the engine accepts, which is 65536.
  const Frames in = make_sine(65537, 2, 44100, 1000, 0.5);
  Frames out(80000 * 2, 7.0f);
  size_t idone = 5, odone = 5;
  expect_each_null_refused(ClosedFormXtr_Process, cx, in.data(), 10, out.data(), 10);
  EXPECT_EQ(-1, ClosedFormXtr_Flush(cx, nullptr, 10, &odone));
  EXPECT_EQ(-1, ClosedFormXtr_Flush(cx, out.data(), 10, nullptr));
  EXPECT_EQ(-1, ClosedFormXtr_Flush(nullptr, out.data(), 10, &odone));
  // A refused flush still stores zero through a valid count pointer, so a caller that ignores the
  // return code does not use a stale count.
  EXPECT_EQ(odone, 0u);
  EXPECT_EQ(out[0], 7.0f);

  idone = odone = 5;
  EXPECT_EQ(-1, ClosedFormXtr_Process(cx, in.data(), 65537, out.data(), 80000, &idone, &odone));
  EXPECT_EQ(idone, 0u);
  EXPECT_EQ(odone, 0u);
  EXPECT_EQ(out[0], 7.0f);
  // Nothing was taken: the record still matches a fresh one.
  ClosedFormXtr* fresh = ClosedFormXtr_Create(44100, 48000, 2);
  Frames a(80000 * 2), b(80000 * 2);
  size_t na = 0, nb = 0;
  // The largest allowed block goes through the record that has just refused calls and through a
  // new one. Had a refused call stored samples or moved the position, the outputs would differ.
  ASSERT_EQ(0, ClosedFormXtr_Process(cx, in.data(), 65536, a.data(), 80000, &idone, &na));
  EXPECT_EQ(idone, 65536u);
  ASSERT_EQ(0, ClosedFormXtr_Process(fresh, in.data(), 65536, b.data(), 80000, &idone, &nb));
  EXPECT_EQ(na, nb);
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), na * 2 * sizeof(float)));
  ClosedFormXtr_Destroy(fresh);
  ClosedFormXtr_Destroy(cx);
}

struct RatePair {
  double in, out;
  unsigned ch;
};

// The scalar kernel exists everywhere and comes first. The vector getters return null where their
// kernel cannot be used, and those are left out.
std::vector<const CfxKernel*> cpu_kernels() {
  std::vector<const CfxKernel*> ks = {cfx_kernel_scalar()};
  for (const CfxKernel* k : {cfx_kernel_avx2(), cfx_kernel_avx512()})
    if (k) ks.push_back(k);
  return ks;
}

// Any cut of the stream into calls, any output room: the same bits, with
// every kernel the CPU runs (each batches outputs differently).
TEST(ClosedFormXtr, ChunkedOutputEqualsOneCall) {
  for (const CfxKernel* k : cpu_kernels())
    for (RatePair rp :
         {RatePair{44100, 48000, 2}, RatePair{44100, 384000, 2}, RatePair{44100, 352800, 1},
          RatePair{96000, 44100, 2}, RatePair{48000, 44100, 3}, RatePair{44100, 176400, 5},
          RatePair{44100, 352800, 3}, RatePair{48000, 384000, 8}, RatePair{44100, 88200, 2},
          RatePair{44100, 44100, 1}}) {
      const size_t frames = 8000;
      const Frames in = make_noise(frames, rp.ch, 11);
      ClosedFormXtr* one = ClosedFormXtr_Create(rp.in, rp.out, rp.ch);
      ClosedFormXtr* cut = ClosedFormXtr_Create(rp.in, rp.out, rp.ch);
      ASSERT_TRUE(one && cut);
      ClosedFormXtr_UseKernel(one, k);
      ClosedFormXtr_UseKernel(cut, k);
      const int64_t P = ClosedFormXtr_Phases(one), T = ClosedFormXtr_Taps(one);
      // Recovers the reduced Q from P. Multiplying before dividing keeps the integer result exact:
      // 160 * 44100 / 48000 = 147.
      const int64_t Q = P * (int64_t)rp.in / (int64_t)rp.out;
      const size_t total = cfx_outputs(P, Q, T, frames, true);
      // Room for one frame more than expected, so an engine that makes an extra output is caught
      // by the count and not hidden by a full buffer.
      Frames a((total + 1) * rp.ch);
      size_t idone = 0, n1 = 0, n2 = 0;
      ASSERT_EQ(0, ClosedFormXtr_Process(one, in.data(), frames, a.data(), total + 1, &idone, &n1));
      ASSERT_EQ(0, ClosedFormXtr_Flush(one, a.data() + n1 * rp.ch, total + 1 - n1, &n2));
      EXPECT_EQ(n1 + n2, total);
      a.resize((n1 + n2) * rp.ch);
      std::mt19937 rng(5);
      // Input cuts can be 0 to 5000 frames and output room 0 to 7000, so groups of outputs are
      // interrupted at many different phases.
      const Frames b = run_cfx(cut, in, rp.ch, rng);
      EXPECT_TRUE(same_bits(a, b)) << k->name << " " << rp.in << " -> " << rp.out << " ch " << rp.ch
                                   << ": " << a.size() << " vs " << b.size();
      ClosedFormXtr_Destroy(one);
      ClosedFormXtr_Destroy(cut);
    }
}

TEST(ClosedFormXtr, FlushDeliversTheTailOnce) {
  ClosedFormXtr* cx = ClosedFormXtr_Create(44100, 48000, 2);
  ASSERT_NE(cx, nullptr);
  const size_t frames = 5000;
  const Frames in = make_sine(frames, 2, 44100, 1000, 0.5);
  Frames out(12000 * 2);
  size_t idone = 0, n1 = 0, n2 = 0, n3 = 9;
  ASSERT_EQ(0, ClosedFormXtr_Process(cx, in.data(), frames, out.data(), 12000, &idone, &n1));
  ASSERT_EQ(0, ClosedFormXtr_Flush(cx, out.data() + n1 * 2, 12000 - n1, &n2));
  // For 5000 frames processing alone makes 4744 * 160 / 147 rounded up, which is 5164. Flushing
  // raises the total to 5442, so the tail holds 278 frames.
  EXPECT_EQ(n1, cfx_outputs(160, 147, 256, frames, false));
  EXPECT_EQ(n1 + n2, cfx_outputs(160, 147, 256, frames, true));
  EXPECT_GT(n2, 250u);  // about M * P / Q + one period of the ratio
  ASSERT_EQ(0, ClosedFormXtr_Flush(cx, out.data(), 12000, &n3));
  EXPECT_EQ(n3, 0u);
  // The tail is what processing makes of the same input followed by silence.
  ClosedFormXtr* padded = ClosedFormXtr_Create(44100, 48000, 2);
  Frames in_padded = in;
  // Processing alone needs T - 1 = 255 further frames to reach the last flushed output. Padding
  // with 256 zeros covers this, so the reference is at least as long as the stream with its tail.
  in_padded.resize((frames + 256) * 2, 0.0f);
  Frames ref(12000 * 2);
  size_t n_ref = 0;
  ASSERT_EQ(0, ClosedFormXtr_Process(padded, in_padded.data(), frames + 256, ref.data(), 12000,
                                     &idone, &n_ref));
  ASSERT_GE(n_ref, n1 + n2);
  EXPECT_EQ(0, std::memcmp(out.data(), ref.data(), (n1 + n2) * 2 * sizeof(float)));
  ClosedFormXtr_Destroy(padded);
  // Past the end the filter rings down towards silence.
  EXPECT_LT(std::fabs(out[(n1 + n2 - 1) * 2]), 1e-3);

  // After a reset there is no input to ring out, so a flush has to come back empty although the
  // earlier stream had a tail.
  ClosedFormXtr_Reset(cx);
  ASSERT_EQ(0, ClosedFormXtr_Flush(cx, out.data(), 12000, &n3));
  EXPECT_EQ(n3, 0u);
  ClosedFormXtr_Destroy(cx);
}

// A caller that stops reading for longer than the ring holds loses the oldest
// outputs; the ones it still gets are exactly those of a caller that kept up,
// in processing and in the final flush alike.
TEST(ClosedFormXtr, FallingBehindSkipsToOutputsStillInTheRing) {
  const int64_t P = 160, Q = 147, T = 256, R = kClosedFormXtrRingFrames;
  const size_t frames = 3 * 65536 + 1234;
  const Frames in = make_noise(frames, 2, 3);
  const size_t total = cfx_outputs(P, Q, T, frames, true);

  ClosedFormXtr* ref = ClosedFormXtr_Create(44100, 48000, 2);
  ASSERT_NE(ref, nullptr);
  Frames all(total * 2);
  size_t got = 0;
  for (size_t pos = 0; pos < frames;) {
    // Blocks of more than 65536 frames are refused, so the long stream has to be fed in parts.
    const size_t n = std::min<size_t>(65536, frames - pos);
    size_t idone = 0, odone = 0;
    ASSERT_EQ(0, ClosedFormXtr_Process(ref, in.data() + pos * 2, n, all.data() + got * 2,
                                       total - got, &idone, &odone));
    got += odone;
    pos += n;
  }
  size_t odone = 0;
  ASSERT_EQ(0, ClosedFormXtr_Flush(ref, all.data() + got * 2, total - got, &odone));
  ASSERT_EQ(got + odone, total);

  // An output's window begins at frame floor(m Q / P) + 1. The rounded-up quotient is the first m
  // whose window begins no earlier than frame `frames - R`, the oldest of the last R frames, and
  // the final + 1 skips one output beyond that.
  const int64_t jump = (Q - 1 + ((int64_t)frames - (R + 1)) * P) / Q + 1;
  for (bool flush_only : {false, true}) {
    ClosedFormXtr* cx = ClosedFormXtr_Create(44100, 48000, 2);
    // The room passed is 0, but the pointer still has to be valid because null is refused.
    Frames dummy(2);
    for (size_t pos = 0; pos < frames;) {
      const size_t n = std::min<size_t>(65536, frames - pos);
      size_t idone = 0, none = 0;
      ASSERT_EQ(0,
                ClosedFormXtr_Process(cx, in.data() + pos * 2, n, dummy.data(), 0, &idone, &none));
      pos += n;
    }
    Frames late(total * 2);
    size_t n_late = 0, n_flush = 0, idone = 0;
    // One round lets a process call without input meet the gap first, the other goes straight to
    // the flush. Both have to resume at the same output.
    if (!flush_only) {
      ASSERT_EQ(0, ClosedFormXtr_Process(cx, in.data(), 0, late.data(), total, &idone, &n_late));
    }
    ASSERT_EQ(0, ClosedFormXtr_Flush(cx, late.data() + n_late * 2, total - n_late, &n_flush));
    const size_t n = n_late + n_flush;
    // Compared as signed numbers, so that a wrong jump shows up as a readable difference and does
    // not wrap around.
    ASSERT_EQ((int64_t)n, (int64_t)total - jump) << (flush_only ? "flush" : "process");
    if (!flush_only) {
      EXPECT_EQ(n_late, cfx_outputs(P, Q, T, frames, false) - (size_t)jump);
    }
    // The first late frame must equal frame `jump` of the caller that kept up. Outputs are dropped
    // whole and the phase sequence continues, so the match is exact to the bit.
    EXPECT_EQ(0, std::memcmp(late.data(), all.data() + jump * 2, n * 2 * sizeof(float)))
        << (flush_only ? "flush" : "process");
    ClosedFormXtr_Destroy(cx);
  }
  ClosedFormXtr_Destroy(ref);
}

TEST(ClosedFormXtr, ResetStartsANewStream) {
  std::mt19937 rng(9);
  const Frames first = make_noise(7000, 2, 1), second = make_sine(9000, 2, 96000, 1000, 0.5);
  ClosedFormXtr* cx = ClosedFormXtr_Create(96000, 44100, 2);
  ClosedFormXtr* fresh = ClosedFormXtr_Create(96000, 44100, 2);
  ASSERT_TRUE(cx && fresh);
  run_cfx(cx, first, 2, rng, false);  // left mid-stream, not flushed
  ClosedFormXtr_Reset(cx);
  // The generator runs on between the two calls, so both streams are cut at different places.
  // Their equality relies on cut independence as well as on the reset.
  const Frames a = run_cfx(cx, second, 2, rng);
  const Frames b = run_cfx(fresh, second, 2, rng);
  EXPECT_TRUE(same_bits(a, b));
  ClosedFormXtr_Destroy(cx);
  ClosedFormXtr_Destroy(fresh);
}

// Every vector kernel the CPU runs against the scalar reference.
TEST(ClosedFormXtrKernels, VectorKernelsAgreeWithScalar) {
  std::vector<const CfxKernel*> kernels;
  for (const CfxKernel* k : {cfx_kernel_avx2(), cfx_kernel_avx512()})
    if (k) kernels.push_back(k);
  std::printf("[ kernels  ] best: %s, vector kernels on this CPU: %zu\n", cfx_kernel_best()->name,
              kernels.size());
  if (kernels.empty()) GTEST_SKIP() << "no vector kernel on this CPU";
  const CfxKernel* ref = cfx_kernel_scalar();
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  const unsigned max_taps = 1120;
  // Kernel input is planar: the window of channel c begins c * xs doubles after that of channel 0.
  const size_t xs = max_taps + 64;
  std::vector<double> x(8 * xs), hrows(kCfxMaxGroup * max_taps + 8);
  for (double& v : x) v = d(rng);
  for (double& v : hrows) v = d(rng) / 16;
  // kGridN: outputs N w + p share window w and phase row p (a grid given
  // as lists: each output still has its lone bits).
  enum { kMixed, kSameWindow, kSamePhase, kGrid2, kGrid3, kGrid4 };
  for (const CfxKernel* k : kernels) {
    double worst = 0;
    for (unsigned taps : {8u, 10u, 14u, 18u, 30u, 256u, 258u, 1114u})
      for (unsigned nch = 1; nch <= 8; nch++)
        for (unsigned outs = 1; outs <= kCfxMaxGroup; outs++)
          for (int share : {kMixed, kSameWindow, kSamePhase, kGrid2, kGrid3, kGrid4}) {
            // For the grid modes ph is the number of outputs that share a window. With ph = 2 and
            // five outputs the windows run 0, 0, 1, 1, 2 and the phase rows 0, 1, 0, 1, 0, so the
            // last pair is incomplete.
            const unsigned ph = share == kGrid2 ? 2 : share == kGrid3 ? 3 : 4;
            const bool grid = share >= kGrid2;
            const double* xw[kCfxMaxGroup];
            const double* h[kCfxMaxGroup];
            float a[kCfxMaxGroup][8], b[kCfxMaxGroup][8], one[kCfxMaxGroup][8];
            float* pa[kCfxMaxGroup];
            float* pb[kCfxMaxGroup];
            for (unsigned g = 0; g < outs; g++) {
              // Unaligned, overlapping windows and rows, as the ring and table give them.
              xw[g] = x.data() + (share == kSameWindow ? 3 : grid ? 1 + 7 * (g / ph) : 1 + 7 * g);
              // The added g or g % ph shifts the rows by different amounts, so they do not share
              // one alignment.
              h[g] = hrows.data() + (share == kSamePhase ? 5 : grid ? (g % ph) * max_taps + g % ph : g * max_taps + g);
              pa[g] = a[g];
              pb[g] = b[g];
            }
            ref->frames(xw, xs, nch, h, outs, taps, pa);
            k->frames(xw, xs, nch, h, outs, taps, pb);
            for (unsigned g = 0; g < outs; g++) {
              // Batching never changes a bit: each output alone gives the same.
              float* po[1] = {one[g]};
              k->frames(xw + g, xs, nch, h + g, 1, taps, po);
              for (unsigned c = 0; c < nch; c++) {
                const double diff = std::fabs((double)a[g][c] - b[g][c]);
                worst = std::max(worst, diff);
                // The bound is absolute for small sums and grows with large ones. Exact equality
                // is not asked of different kernels, because they may add and round in another
                // order.
                ASSERT_LE(diff, 1e-6 * (1.0 + std::fabs(a[g][c])))
                    << k->name << " taps " << taps << " nch " << nch << " outs " << outs
                    << " share " << share;
                ASSERT_EQ(0, std::memcmp(&one[g][c], &b[g][c], sizeof(float)))
                    << k->name << " taps " << taps << " nch " << nch << " outs " << outs
                    << " share " << share;
              }
            }
          }
    std::printf("[ kernels  ] %s vs scalar: worst difference %.3g\n", k->name, worst);
  }
  // Whole streams: the record's kernel against the scalar one, on ratios
  // run by grids, by phase-major spans and by groups.
  for (RatePair rp : {RatePair{44100, 384000, 2}, RatePair{44100, 352800, 3}, RatePair{44100, 48000, 2},
                      RatePair{44100, 176400, 2}}) {
    const Frames in = make_sine(8000, rp.ch, 44100, 1000, 0.5);
    for (const CfxKernel* k : kernels) {
      ClosedFormXtr* a = ClosedFormXtr_Create(rp.in, rp.out, rp.ch);
      ClosedFormXtr* b = ClosedFormXtr_Create(rp.in, rp.out, rp.ch);
      // Replaces the kernel chosen at creation, before any sample is processed, so the two streams
      // differ in nothing but the kernel.
      ClosedFormXtr_UseKernel(a, ref);
      ClosedFormXtr_UseKernel(b, k);
      EXPECT_STREQ(ClosedFormXtr_KernelName(b), k->name);
      // Equal seeds give both runs the same cuts and the same output room, which leaves the
      // arithmetic as the remaining difference.
      std::mt19937 r1(4), r2(4);
      const Frames oa = run_cfx(a, in, rp.ch, r1), ob = run_cfx(b, in, rp.ch, r2);
      ASSERT_EQ(oa.size(), ob.size());
      double worst = 0;
      for (size_t i = 0; i < oa.size(); i++)
        worst = std::max(worst, (double)std::fabs(oa[i] - ob[i]));
      EXPECT_LT(worst, 1e-6) << k->name << " " << rp.in << " -> " << rp.out;
      ClosedFormXtr_Destroy(a);
      ClosedFormXtr_Destroy(b);
    }
  }
}

// The strided grid entry: every output (window w, row r) has the bits the
// same kernel's frames() gives it alone, is within rounding of the scalar
// reference, and lands at its place; the gaps between output rows stay
// untouched. Uneven tilings: windows and rows that leave partial blocks.
TEST(ClosedFormXtrKernels, StridedGridsMatchSingleOutputs) {
  // Shape of one grid call: the number of input windows, the number of coefficient rows applied to
  // each, and the distance in samples between neighbouring windows.
  struct GridCase {
    unsigned windows, rows;
    ptrdiff_t xstep;
  };
  const GridCase cases[] = {{1, 1, 1},  {1, 8, 1},   {2, 2, 1},  {3, 8, 1},    {4, 8, 1},   {5, 3, 7},
                            {7, 9, 147}, {16, 12, 147}, {2, 5, 3}, {6, 1, 147}, {3, 36, 1}};
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  // Sixteen windows 147 samples apart start at most 2205 samples in. With 258 taps and the start
  // offset of 1 the last one ends at 2464, inside the 2652 samples of a channel.
  const size_t xs = 16 * 147 + 300;
  std::vector<double> x(8 * xs), h(36 * 300);
  for (double& v : x) v = d(rng);
  for (double& v : h) v = d(rng) / 16;
  const float sentinel = -12345.0f;
  for (const CfxKernel* k : cpu_kernels())
    for (const GridCase& gc : cases)
      for (unsigned nch : {1u, 2u, 3u, 8u})
        for (unsigned taps : {8u, 14u, 208u, 258u}) {
          // Output rows are ostep floats apart, wider than the data, so a kernel that assumes
          // tightly packed windows or stores a full vector past the end is noticed.
          const size_t ostep = gc.rows * nch + 3;  // a gap after every window's outputs
          std::vector<float> out(gc.windows * ostep, sentinel);
          const double* x0 = x.data() + 1;
          const double* h0 = h.data() + 2;
          // Coefficient rows lie 300 doubles apart whatever the tap count, so the kernel has to
          // use the given stride and cannot derive it from taps.
          k->grid(x0, gc.xstep, xs, nch, h0, 300, gc.windows, gc.rows, taps, out.data(), ostep);
          for (unsigned w = 0; w < gc.windows; w++) {
            for (unsigned r = 0; r < gc.rows; r++) {
              const double* xw[1] = {x0 + w * gc.xstep};
              const double* hr[1] = {h0 + r * 300};
              float alone[8], ref[8];
              float* pa[1] = {alone};
              float* pr[1] = {ref};
              // Runs the same window and row alone through the same kernel. This has to match to
              // the bit, so the way a grid is divided into blocks must not affect the order of the
              // additions.
              k->frames(xw, xs, nch, hr, 1, taps, pa);
              cfx_kernel_scalar()->frames(xw, xs, nch, hr, 1, taps, pr);
              for (unsigned c = 0; c < nch; c++) {
                const float got = out[w * ostep + r * nch + c];
                ASSERT_EQ(0, std::memcmp(&got, &alone[c], sizeof(float)))
                    << k->name << " windows " << gc.windows << " rows " << gc.rows << " xstep " << gc.xstep
                    << " nch " << nch << " taps " << taps << " at " << w << "," << r << "," << c;
                ASSERT_LE(std::fabs((double)got - ref[c]), 1e-6 * (1.0 + std::fabs(ref[c]))) << k->name;
              }
            }
            for (size_t g = gc.rows * nch; g < ostep; g++)
              ASSERT_EQ(out[w * ostep + g], sentinel) << k->name << " wrote into the gap of window " << w;
          }
        }
}

// The group kernel: every output is its window times its table column
// summed from 0 in tap order with one fused multiply-add per tap, bit for
// bit, whatever block it ran in; it lands at its place and nothing is
// written between windows. Window counts leave partial blocks of pairs and
// of lone channels.
TEST(ClosedFormXtrKernels, GroupsSumEachColumnInTapOrder) {
  std::vector<const CfxKernel*> kernels;
  // The group entry is optional in a kernel, so it has to be tested before it is called.
  for (const CfxKernel* k : cpu_kernels())
    if (k->vgrid) kernels.push_back(k);
  if (kernels.empty()) GTEST_SKIP() << "no kernel with groups on this CPU";
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  const size_t xs = 16 * 147 + 300;
  std::vector<double> x(8 * xs);
  for (double& v : x) v = d(rng);
  const unsigned max_taps = 215;
  // Eight columns are stored side by side for each tap, so one tap fills 64 bytes and starts on a
  // 64-byte boundary. The total of 215 * 64 bytes is also a multiple of the alignment, as
  // aligned_alloc requires.
  double* hg = static_cast<double*>(std::aligned_alloc(64, max_taps * 8 * sizeof(double)));
  for (unsigned i = 0; i < max_taps * 8; i++) hg[i] = d(rng) / 16;
  for (unsigned k : {0u, 1u, 7u}) hg[k * 8 + 3] = 0.0;  // the zeros around a shifted column
  const float sentinel = -12345.0f;
  for (const CfxKernel* k : kernels)
    for (unsigned windows : {1u, 2u, 3u, 4u, 7u, 13u})
      for (ptrdiff_t xstep : {ptrdiff_t(1), ptrdiff_t(147)})
        for (unsigned nch : {1u, 2u, 3u, 8u})
          for (unsigned vtaps : {1u, 8u, 208u, 215u}) {
            const size_t ostep = 8 * nch + 5;
            std::vector<float> out(windows * ostep, sentinel);
            const double* x0 = x.data() + 3;
            k->vgrid(x0, xstep, xs, nch, hg, windows, vtaps, out.data(), ostep);
            for (unsigned w = 0; w < windows; w++) {
              for (unsigned r = 0; r < 8; r++)
                for (unsigned c = 0; c < nch; c++) {
                  const double* xw = x0 + w * xstep + c * xs;
                  double sum = 0.0;
                  // A fused step rounds once. A separate multiplication and addition would round
                  // twice and could miss the kernel's result in the last bit.
                  for (unsigned t = 0; t < vtaps; t++) sum = std::fma(xw[t], hg[t * 8 + r], sum);
                  // The sum stays in double precision until the end and is narrowed to float a
                  // single time, as the kernel must do for the bits to agree.
                  const float want = (float)sum, got = out[w * ostep + r * nch + c];
                  ASSERT_EQ(0, std::memcmp(&got, &want, sizeof(float)))
                      << k->name << " windows " << windows << " xstep " << xstep << " nch " << nch << " vtaps "
                      << vtaps << " at " << w << "," << r << "," << c;
                }
              for (size_t g = 8 * nch; g < ostep; g++)
                ASSERT_EQ(out[w * ostep + g], sentinel) << k->name << " wrote into the gap of window " << w;
            }
          }
  std::free(hg);
}

// Which ratios run by groups of 8 outputs: upsampling and equal rates with
// P a multiple of 8 or below 8 (each group's 8 outputs span at most 8
// input samples, within the skipped edge taps).
TEST(ClosedFormXtr, GroupTablesForRatiosWhoseGroupsShareAWindow) {
  struct Case {
    double in, out;
    unsigned taps;  // 0: no group tables
  };
  // 48000 to 352800 reduces to 147/20, and 147 is neither below 8 nor a multiple of 8, so it gets
  // no group tables even though it is upsampling. The last two pairs are downsampling. 44100 to
  // 384000 qualifies because 1280 is a multiple of 8.
  for (Case c : {Case{44100, 352800, 208}, Case{48000, 384000, 208}, Case{44100, 384000, 209},
                 Case{44100, 48000, 215}, Case{44100, 176400, 209}, Case{44100, 88200, 211},
                 Case{44100, 44100, 207}, Case{48000, 352800, 0}, Case{96000, 44100, 0},
                 Case{48000, 44100, 0}}) {
    ClosedFormXtr* cx = ClosedFormXtr_Create(c.in, c.out, 2);
    ASSERT_NE(cx, nullptr);
    // Built only where the CPU's best kernel runs groups.
    EXPECT_EQ(ClosedFormXtr_GroupTaps(cx), cfx_kernel_best()->vgrid ? c.taps : 0u) << c.in << " -> " << c.out;
    ClosedFormXtr_Destroy(cx);
  }
  EXPECT_EQ(ClosedFormXtr_GroupTaps(nullptr), 0u);
}

// ------------------------------------------------------------ PolySincXtrMp

const char* tier_name(int tier) {
  // These labels appear in the printed results and in the generated test names. Any value other
  // than 0, 1 or 2 gives the last one.
  switch (tier) {
    case 0:
      return "VHQ";
    case 1:
      return "VHQ_SM";
    case 2:
      return "CFX";
    default:
      return "HQ_ROLL";
  }
}

struct QualityCase {
  int tier;
  double in, out;
  double freq;
  double thdn_floor_db;  // the measured THD+N must stay below this
};

class ResamplerQuality : public ::testing::TestWithParam<QualityCase> {};

// A tone at -6 dBFS (left) and -12 dBFS (right) through a tier in random
// chunks: it keeps its frequency and level, and the fit residual (every
// distortion, image, alias and the noise, over the whole output band) stays
// below a floor. 18 kHz puts the first image just past the pass band.
TEST_P(ResamplerQuality, ToneKeepsFrequencyAndLevel) {
  const QualityCase qc = GetParam();
  const unsigned ch = 2;
  // A quarter of a second of input, for example 11025 frames at 44100 Hz.
  const size_t frames = (size_t)(qc.in * 0.25);
  const Frames in = make_sine(frames, ch, qc.in, qc.freq, 0.5);
  PolySincXtrMpResampler* r =
      PolySincXtrMp_CreateEx(qc.in, qc.out, ch, (PolySincXtrMpQuality)qc.tier);
  ASSERT_NE(r, nullptr);
  // The seed comes from the case, so different cases are cut differently while a rerun of one case
  // repeats exactly.
  std::mt19937 rng(qc.tier * 1000 + (unsigned)qc.out + (unsigned)qc.freq);
  size_t flushed = 0;
  const Frames out = run_stream(r, in, ch, &rng, &flushed);
  const size_t n_out = out.size() / ch;
  // Latency must not change the length: once flushed, the output lasts as long as the input. The
  // tolerance allows three output frames plus those of one input frame.
  const double expect = (double)frames * qc.out / qc.in;
  EXPECT_NEAR((double)n_out, expect, 3.0 + qc.out / qc.in);
  EXPECT_GT(flushed, 0u);

  // Steady state: skip 20 ms at each end.
  const size_t skip = (size_t)(qc.out * 0.02);
  // At 48000 Hz about 12000 frames come out and 960 are dropped at each end. That keeps the start
  // and end transients out of the fit, where they would count as distortion.
  const size_t len = n_out - 2 * skip;
  for (unsigned c = 0; c < ch; c++) {
    const SineFit fit = fit_sine(out.data() + skip * ch, len, ch, c, qc.out, qc.freq);
    // The level is measured against the amplitude this channel was given, 0.5 or 0.25, so swapped
    // channels would show as an error of about 6 dB.
    const double level_db = 20.0 * std::log10(fit.amp / (0.5 / (c + 1)));
    std::printf("[ quality  ] tier %d %-7s %6.0f -> %6.0f %5.0f Hz ch%u: f %+.2e Hz, level %+.5f dB, "
                "THD+N %.1f dB\n",
                qc.tier, tier_name(qc.tier), qc.in, qc.out, qc.freq, c, fit.freq - qc.freq, level_db,
                fit.thdn_db());
    EXPECT_NEAR(fit.freq, qc.freq, 1e-6);
    EXPECT_NEAR(level_db, 0.0, 0.01);
    EXPECT_LT(fit.thdn_db(), qc.thdn_floor_db);
  }
  PolySincXtrMp_Destroy(r);
}

// Floors about 5 dB under the figures measured (float output sets about
// -150 dB; libsoxr's high-quality recipe is a 20-bit design).
INSTANTIATE_TEST_SUITE_P(
    Resampler, ResamplerQuality,
    ::testing::Values(
        QualityCase{0, 44100, 48000, 1000, -145}, QualityCase{0, 96000, 44100, 1000, -145},
        QualityCase{0, 44100, 352800, 1000, -145}, QualityCase{1, 44100, 48000, 1000, -145},
        QualityCase{1, 96000, 44100, 1000, -145}, QualityCase{1, 44100, 352800, 1000, -145},
        QualityCase{2, 44100, 48000, 1000, -145}, QualityCase{2, 96000, 44100, 1000, -145},
        QualityCase{2, 44100, 352800, 1000, -145}, QualityCase{3, 44100, 48000, 1000, -125},
        QualityCase{3, 96000, 44100, 1000, -125}, QualityCase{3, 44100, 352800, 1000, -125},
        QualityCase{0, 44100, 352800, 18000, -145}, QualityCase{1, 44100, 352800, 18000, -145},
        QualityCase{2, 44100, 352800, 18000, -145}, QualityCase{3, 44100, 352800, 18000, -125}),
    [](const ::testing::TestParamInfo<QualityCase>& info) {
      // Builds names such as VHQ_44100_48000_1000Hz. GoogleTest accepts letters, digits and
      // underscores here and needs distinct names, so rates and frequency are printed as whole
      // numbers.
      return std::string(tier_name(info.param.tier)) + "_" + std::to_string((int)info.param.in) +
             "_" + std::to_string((int)info.param.out) + "_" +
             std::to_string((int)info.param.freq) + "Hz";
    });

TEST(ResamplerTiers, ChunkedOutputEqualsOneCall) {
  // The closed-form engine is cut-independent by design. libsoxr's buffering
  // is its own: for it the difference is printed and only closeness asserted.
  for (int tier = 0; tier <= 3; tier++) {
    for (RatePair rp :
         {RatePair{44100, 48000, 2}, RatePair{96000, 44100, 2}, RatePair{44100, 352800, 2}}) {
      const Frames in = make_sine((size_t)(rp.in * 0.1), 2, rp.in, 1000, 0.5);
      PolySincXtrMpResampler* a =
          PolySincXtrMp_CreateEx(rp.in, rp.out, 2, (PolySincXtrMpQuality)tier);
      PolySincXtrMpResampler* b =
          PolySincXtrMp_CreateEx(rp.in, rp.out, 2, (PolySincXtrMpQuality)tier);
      ASSERT_TRUE(a && b);
      std::mt19937 rng(tier + 17);
      // The same tone goes through one resampler in a single call and through the other in random
      // pieces.
      const Frames oa = run_stream(a, in, 2, nullptr), ob = run_stream(b, in, 2, &rng);
      if (tier == POLY_SINC_XTR_MP_CFX) {
        EXPECT_TRUE(same_bits(oa, ob)) << rp.in << " -> " << rp.out;
      } else {
        // The sizes count samples, so a tolerance of 2.0 * 2 allows two stereo frames. The
        // comparison below stops at the shorter output for the same reason.
        ASSERT_NEAR((double)oa.size(), (double)ob.size(), 2.0 * 2);
        double worst = 0;
        for (size_t i = 0; i < std::min(oa.size(), ob.size()); i++)
          worst = std::max(worst, (double)std::fabs(oa[i] - ob[i]));
        std::printf(
            "[ chunking ] tier %d %6.0f -> %6.0f: %zu vs %zu frames, worst difference %.3g\n", tier,
            rp.in, rp.out, oa.size() / 2, ob.size() / 2, worst);
        EXPECT_LT(worst, 1e-4);
      }
      PolySincXtrMp_Destroy(a);
      PolySincXtrMp_Destroy(b);
    }
  }
}

TEST(ResamplerTiers, CreationLogsTheEngineAndRefusesBadArguments) {
  struct Case {
    int tier;
    double in, out;
    const char* engine;
    const char* line;  // NULL: no line
  };
  // The pair 44100 to 44101 cannot be reduced and would need 44101 phases, above the closed-form
  // limit of 4096, so tier 2 falls back to another engine. The unknown tier 9 runs as the tier 0
  // engine while the log keeps the requested number.
  const Case cases[] = {
      {0, 44100, 48000, "soxr-vhq", "[SRC] tier=0 engine=soxr-vhq\n"},
      {1, 44100, 48000, "soxr-vhq-minphase", "[SRC] tier=1 engine=soxr-vhq-minphase\n"},
      {2, 44100, 48000, "cfx", "[SRC] tier=2 engine=cfx M=128 p=16\n"},
      {2, 96000, 44100, "cfx", "[SRC] tier=2 engine=cfx M=557 p=16\n"},
      {2, 44100, 44101, "soxr-hq (cf-fallback)", "[SRC] tier=2 engine=soxr-hq (cf-fallback)\n"},
      {3, 44100, 48000, "soxr-hq", nullptr},
      {9, 44100, 48000, "soxr-vhq", "[SRC] tier=9 engine=soxr-vhq\n"},
  };
  for (const Case& c : cases) {
    PolySincXtrMpResampler* r = nullptr;
    const std::string log = capture_log(
        [&] { r = PolySincXtrMp_CreateEx(c.in, c.out, 2, (PolySincXtrMpQuality)c.tier); });
    ASSERT_NE(r, nullptr) << c.tier;
    EXPECT_STREQ(PolySincXtrMp_EngineName(r), c.engine);
    // Compares the complete captured text, so an additional line fails just as a missing one does.
    // Tier 3 has to stay silent.
    EXPECT_EQ(log, c.line ? c.line : "") << "tier " << c.tier;
    // Exactly one of the two engine pointers is set, and the next check ties that choice to the
    // reported engine name.
    EXPECT_TRUE((r->cfx != nullptr) != (r->soxr_handle != nullptr));
    EXPECT_EQ(r->cfx != nullptr, std::string(c.engine) == "cfx");
    PolySincXtrMp_Destroy(r);
  }
  PolySincXtrMpResampler* r = nullptr;
  // The short constructor has no tier argument and has to behave as tier 0.
  EXPECT_EQ(capture_log([&] { r = PolySincXtrMp_Create(44100, 96000, 1); }),
            "[SRC] tier=0 engine=soxr-vhq\n");
  EXPECT_STREQ(PolySincXtrMp_EngineName(r), "soxr-vhq");
  PolySincXtrMp_Destroy(r);

  for (int tier = 0; tier <= 3; tier++) {
    EXPECT_EQ(PolySincXtrMp_CreateEx(0, 48000, 2, (PolySincXtrMpQuality)tier), nullptr);
    EXPECT_EQ(PolySincXtrMp_CreateEx(44100, -48000, 2, (PolySincXtrMpQuality)tier), nullptr);
    EXPECT_EQ(PolySincXtrMp_CreateEx(NAN, 48000, 2, (PolySincXtrMpQuality)tier), nullptr);
    EXPECT_EQ(PolySincXtrMp_CreateEx(44100, INFINITY, 2, (PolySincXtrMpQuality)tier), nullptr);
    EXPECT_EQ(PolySincXtrMp_CreateEx(44100, 48000, 0, (PolySincXtrMpQuality)tier), nullptr);
  }
  EXPECT_STREQ(PolySincXtrMp_EngineName(nullptr), "");
  PolySincXtrMp_Destroy(nullptr);
  PolySincXtrMp_Reset(nullptr);
}

TEST(ResamplerTiers, ProcessAndFlushRefuseNullArguments) {
  for (int tier = 0; tier <= 3; tier++) {
    PolySincXtrMpResampler* r = PolySincXtrMp_CreateEx(44100, 48000, 2, (PolySincXtrMpQuality)tier);
    ASSERT_NE(r, nullptr);
    const Frames in = make_sine(100, 2, 44100, 1000, 0.5);
    Frames out(200 * 2, 7.0f);
    size_t used = 5, gen = 5;
    expect_each_null_refused(PolySincXtrMp_Process, r, in.data(), 100, out.data(), 200);
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(-1, PolySincXtrMp_Flush(nullptr, out.data(), 200, &gen));
    EXPECT_EQ(gen, 0u);
    // Set again so that the following zero is the work of the next call and not left over from the
    // last one.
    gen = 5;
    EXPECT_EQ(-1, PolySincXtrMp_Flush(r, nullptr, 200, &gen));
    EXPECT_EQ(gen, 0u);
    EXPECT_EQ(-1, PolySincXtrMp_Flush(r, out.data(), 200, nullptr));
    // A record that exists but holds no engine. Checking the record pointer alone would not catch
    // it, so the calls have to look at the handles as well.
    PolySincXtrMpResampler empty = {nullptr, nullptr, nullptr};
    EXPECT_EQ(-1, PolySincXtrMp_Process(&empty, in.data(), 100, out.data(), 200, &used, &gen));
    EXPECT_EQ(-1, PolySincXtrMp_Flush(&empty, out.data(), 200, &gen));
    PolySincXtrMp_Destroy(r);
  }
  // The closed-form engine refuses blocks above 65,536 frames.
  PolySincXtrMpResampler* r = PolySincXtrMp_CreateEx(44100, 48000, 1, POLY_SINC_XTR_MP_CFX);
  const Frames big(65537);
  Frames out(80000);
  size_t used = 5, gen = 5;
  EXPECT_EQ(-1, PolySincXtrMp_Process(r, big.data(), 65537, out.data(), 80000, &used, &gen));
  // Both counts become zero on refusal, which tells the caller that the whole block is still
  // unread.
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(gen, 0u);
  PolySincXtrMp_Destroy(r);
}

TEST(ResamplerTiers, ResetStartsANewStream) {
  for (int tier = 0; tier <= 3; tier++) {
    const Frames first = make_noise(6000, 2, 4), second = make_sine(8000, 2, 44100, 1000, 0.5);
    PolySincXtrMpResampler* r =
        PolySincXtrMp_CreateEx(44100, 352800, 2, (PolySincXtrMpQuality)tier);
    PolySincXtrMpResampler* fresh =
        PolySincXtrMp_CreateEx(44100, 352800, 2, (PolySincXtrMpQuality)tier);
    ASSERT_TRUE(r && fresh);
    Frames buf(60000 * 2);
    size_t used = 0, gen = 0;
    // At a ratio of 8 the 6000 input frames can make at most 48000 output frames, so the buffer
    // cannot fill up.
    ASSERT_EQ(0, PolySincXtrMp_Process(r, first.data(), 6000, buf.data(), 60000, &used, &gen));
    // Confirms that the first stream was really under way, since resetting an unused resampler
    // would prove nothing.
    EXPECT_GT(gen, 0u);
    PolySincXtrMp_Reset(r);
    // Both runs use the single-call mode. The other engines are not promised to give equal bits
    // for different cuts, so random pieces could hide or imitate a reset error.
    const Frames a = run_stream(r, second, 2, nullptr), b = run_stream(fresh, second, 2, nullptr);
    EXPECT_TRUE(same_bits(a, b)) << "tier " << tier;
    // After a reset nothing is left to flush from the closed-form engine.
    PolySincXtrMp_Reset(r);
    if (tier == POLY_SINC_XTR_MP_CFX) {
      // A nonzero start value shows that the flush itself reports the empty tail.
      gen = 5;
      EXPECT_EQ(0, PolySincXtrMp_Flush(r, buf.data(), 60000, &gen));
      EXPECT_EQ(gen, 0u);
    }
    PolySincXtrMp_Destroy(r);
    PolySincXtrMp_Destroy(fresh);
  }
}

}  // namespace
