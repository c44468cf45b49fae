#include "dsp/closed_form_xtr.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dsp/closed_form_xtr_kernels.h"

namespace {

constexpr int64_t kRing = kClosedFormXtrRingFrames;
constexpr int64_t kRingMask = kRing - 1;
static_assert((kRing & kRingMask) == 0, "the ring wraps by masking");

constexpr unsigned kMinHalfTaps = 4;
constexpr unsigned kMaxHalfTaps = 16384;
constexpr unsigned kMinWinPow = 4;
constexpr unsigned kMaxWinPow = 64;
constexpr int64_t kMaxTableSize = 4000000;
// Tables above this (about half a core's L2) are walked phase by phase.
constexpr size_t kPhaseMajorTableBytes = 512 * 1024;
// Periods of one phase-major span, and the phases of one window batched
// together there (the grids the kernels run at full speed).
constexpr int64_t kSpanPeriods = 16;
constexpr int64_t kGridPhases = 12;
constexpr double kMaxRate = 2147483648.0;  // keeps every product below in int64
// The weight (sum of magnitudes, the rows having unit gain) the skipped edge
// taps of a row may have together: 2^-32, a 256th of a float's resolution
// at full scale, so skipping them moves an output by less than that.
constexpr double kSkippedWeight = 1.0 / 4294967296.0;

}  // namespace

struct ClosedFormXtr {
  uint32_t ch;
  uint32_t M;
  uint32_t T;
  uint32_t p;
  int64_t P;
  int64_t Q;
  // P rows of T taps in the order outputs use them: row j holds phase
  // Q j mod P, the phase of every output m with m mod P = j, so a run of
  // outputs walks the table front to back (the prefetcher streams it).
  double* coeff;
  size_t row;     // T rounded up to whole 64-byte lines, so every row is aligned
  // One row per channel: kRing history samples followed by a copy of the
  // first T - 1 of them, so every window of T samples is contiguous. Kept in
  // double: the float input converts exactly and the kernels skip a convert.
  double* ring;
  size_t ring_stride;
  double* tail;  // ch rows of T: the zero-padded last windows of a flush
  int64_t in_total;
  int64_t m;
  const CfxKernel* kernel;
  // Taps skipped at each end of every row: the window's far tails, whose
  // weight together stays below kSkippedWeight. The kernels sum the
  // T - 2 lead taps between.
  uint32_t lead;
  bool phase_major;  // table too big for the cache: batch outputs by phase
  // Group tables for kernels with vertical groups (NULL when the ratio has
  // none or the CPU's best kernel has no groups): outputs 8 s .. 8 s + 7 form group s and all read the window of
  // output 8 s, i0 = floor(8 s Q / P). The groups repeat every vgroups
  // (P / gcd(P, 8)), vstep inputs apart; table g = s mod vgroups has vtaps
  // rows of 8 columns, column l the lead taps of row (8 s + l) mod P moved
  // down by that output's window offset d = floor((8 s + l) Q / P) - i0,
  // zeros around. vtaps = T - 2 lead + the largest d, which stays within
  // the lead taps, so a group reads only samples of its outputs' own windows.
  double* vcoeff;
  uint32_t vtaps;
  int64_t vgroups;
  int64_t vstep;
};

namespace {

void* alloc_aligned(size_t bytes) {
  size_t rounded = (bytes + 63) & ~size_t(63);
  return std::aligned_alloc(64, rounded ? rounded : 64);
}

// Rounds like the rest of the player (add 0.5, truncate); 0 for rates it refuses.
int64_t round_rate(double rate) {
  if (!(rate > 0.0) || !(rate < kMaxRate)) return 0;
  return (int64_t)(rate + 0.5);
}

int64_t gcd64(int64_t a, int64_t b) {
  while (b) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

int64_t ceil_div(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

double sinc(double y) {
  if (y == 0.0) return 1.0;
  double py = M_PI * y;
  return std::sin(py) / py;
}

void build_table(ClosedFormXtr* cx) {
  const int64_t P = cx->P, Q = cx->Q;
  const double a = Q > P ? 0.95 * (double)P / (double)Q : 0.95;
  const double M = (double)cx->M;
  for (int64_t j = 0; j < P; j++) {
    const int64_t r = Q * j % P;  // row j serves output m when m % P = j
    double* row = cx->coeff + j * (int64_t)cx->row;
    double sum = 0.0;
    for (uint32_t k = 0; k < cx->T; k++) {
      double x = (double)r / (double)P + (M - 1.0) - (double)k;
      double c = 0.0;
      if (std::fabs(x) < M)
        c = a * sinc(a * x) * std::pow(std::cos(M_PI * x / (2.0 * M)), (double)cx->p);
      row[k] = c;
      sum += c;
    }
    if (sum != 0.0)
      for (uint32_t k = 0; k < cx->T; k++) row[k] /= sum;
  }
}

// The taps to skip at each end of every row: the most, in steps of 4 (so
// the rest stays a whole number of vectors), whose weight in every row stays
// under kSkippedWeight, leaving at least 8 taps.
uint32_t edge_taps(const ClosedFormXtr* cx) {
  const uint32_t T = cx->T;
  uint32_t lead = 0;
  while (T - 2 * (lead + 4) >= 8) {
    double worst = 0.0;
    for (int64_t j = 0; j < cx->P; j++) {
      const double* row = cx->coeff + j * (int64_t)cx->row;
      double w = 0.0;
      for (uint32_t k = 0; k < lead + 4; k++) w += std::fabs(row[k]) + std::fabs(row[T - 1 - k]);
      if (w > worst) worst = w;
    }
    if (!(worst <= kSkippedWeight)) break;
    lead += 4;
  }
  return lead;
}

// The group tables, for upsampling and equal rates, where the 8 outputs of
// a group span at most 8 input samples: P a multiple of 8 (tables as big as
// the main one) or below 8, and every offset within the skipped lead taps
// and at most an eighth of the taps (the zeros it adds are work). False
// only when memory runs out.
bool build_groups(ClosedFormXtr* cx) {
  const int64_t P = cx->P, Q = cx->Q;
  const uint32_t taps = cx->T - 2 * cx->lead;
  if (P < Q || (P % 8 != 0 && P >= 8)) return true;
  const int64_t common = gcd64(P, 8);
  auto start = [&](int64_t m) { return Q * m / P; };
  const int64_t G = P / common;
  int64_t D = 0;
  for (int64_t g = 0; g < G; g++) {
    const int64_t d = start(8 * g + 7) - start(8 * g);
    if (d > D) D = d;
  }
  if (D > (int64_t)cx->lead || 8 * D > (int64_t)taps) return true;
  cx->vtaps = taps + (uint32_t)D;
  cx->vgroups = G;
  cx->vstep = Q * 8 / common;
  const size_t per = (size_t)cx->vtaps * 8;
  cx->vcoeff = (double*)alloc_aligned((size_t)G * per * sizeof(double));
  if (!cx->vcoeff) return false;
  for (int64_t g = 0; g < G; g++) {
    double* tg = cx->vcoeff + (size_t)g * per;
    for (int l = 0; l < 8; l++) {
      const int64_t d = start(8 * g + l) - start(8 * g);
      const double* row = cx->coeff + (8 * g + l) % P * (int64_t)cx->row + cx->lead;
      for (uint32_t k = 0; k < cx->vtaps; k++) {
        const int64_t j = (int64_t)k - d;
        tg[(size_t)k * 8 + l] = j >= 0 && j < (int64_t)taps ? row[j] : 0.0;
      }
    }
  }
  return true;
}

void write_input(ClosedFormXtr* cx, const float* in, size_t frames) {
  const unsigned ch = cx->ch;
  const int64_t mirror = (int64_t)cx->T - 1;
  size_t done = 0;
  while (done < frames) {
    int64_t idx = cx->in_total & kRingMask;
    size_t run = (size_t)(kRing - idx);
    if (run > frames - done) run = frames - done;
    const float* src = in + done * ch;
    for (unsigned c = 0; c < ch; c++) {
      double* row = cx->ring + c * cx->ring_stride + idx;
      for (size_t i = 0; i < run; i++) row[i] = src[i * ch + c];
    }
    if (idx < mirror) {
      int64_t n = mirror - idx;
      if (n > (int64_t)run) n = (int64_t)run;
      for (unsigned c = 0; c < ch; c++) {
        double* row = cx->ring + c * cx->ring_stride;
        std::memcpy(row + kRing + idx, row + idx, (size_t)n * sizeof(double));
      }
    }
    cx->in_total += (int64_t)run;
    done += run;
  }
}

// A grid of W windows, the first with input i0 + 1 and each next `step`
// inputs on, times rows row .. row + ph - 1 (mod P); output (w, p) at
// o + w * ostep + p * ch. Cut where the ring wraps (the windows stop being
// evenly spaced in memory) and where the rows wrap.
void grid_run(ClosedFormXtr* cx, int64_t i0, int64_t step, int64_t W, int64_t row, int64_t ph, float* o,
              size_t ostep) {
  const int64_t P = cx->P;
  const unsigned ch = cx->ch, lead = cx->lead, taps = cx->T - 2 * lead;
  for (int64_t r0 = 0; r0 < ph;) {
    const int64_t r = (row + r0) % P;
    const int64_t n = ph - r0 < P - r ? ph - r0 : P - r;
    for (int64_t w0 = 0; w0 < W;) {
      const int64_t idx = (i0 + w0 * step + 1) & kRingMask;
      const int64_t held = (kRing - 1 - idx) / step + 1;  // windows before the ring wraps
      const int64_t nw = W - w0 < held ? W - w0 : held;
      cx->kernel->grid(cx->ring + idx + lead, (ptrdiff_t)step, cx->ring_stride, ch, cx->coeff + r * (int64_t)cx->row + lead,
                       cx->row, (unsigned)nw, (unsigned)n, taps, o + w0 * ostep + r0 * ch, ostep);
      w0 += nw;
    }
    r0 += n;
  }
}

int64_t group_start(const ClosedFormXtr* cx, int64_t s) { return cx->Q * 8 * s / cx->P; }

const double* group_table(const ClosedFormXtr* cx, int64_t s) {
  return cx->vcoeff + (size_t)(s % cx->vgroups) * cx->vtaps * 8;
}

// Outputs a .. b-1 of group s alone: the whole group from window x (channel
// rows xs apart) into a scratch, the wanted outputs copied out.
void group_part(ClosedFormXtr* cx, int64_t s, int64_t a, int64_t b, const double* x, size_t xs, float* out) {
  float tmp[8 * kClosedFormXtrMaxChannels];
  const unsigned ch = cx->ch;
  cx->kernel->vgrid(x, 0, xs, ch, group_table(cx, s), 1, cx->vtaps, tmp, (size_t)8 * ch);
  std::memcpy(out, tmp + (a - 8 * s) * ch, (size_t)(b - a) * ch * sizeof(float));
}

// Outputs m0 .. m1-1 by vertical groups: whole groups table by table (each
// table serves its groups of every period in the call), the cut groups at
// the ends alone.
void compute_groups(ClosedFormXtr* cx, int64_t m0, int64_t m1, float* out) {
  const int64_t G = cx->vgroups, step = cx->vstep;
  const unsigned ch = cx->ch, lead = cx->lead;
  auto window = [&](int64_t s) { return cx->ring + ((group_start(cx, s) + 1) & kRingMask) + lead; };
  int64_t s1 = (m0 + 7) / 8;
  const int64_t s2 = m1 / 8;
  if (s1 > s2) {
    group_part(cx, m0 / 8, m0, m1, window(m0 / 8), cx->ring_stride, out);
    return;
  }
  if (m0 < 8 * s1) group_part(cx, s1 - 1, m0, 8 * s1, window(s1 - 1), cx->ring_stride, out);
  for (int64_t g = 0; g < G && s1 < s2; g++) {
    int64_t s = s1 + ((g - s1 % G) % G + G) % G;
    while (s < s2) {
      const int64_t idx = (group_start(cx, s) + 1) & kRingMask;
      const int64_t held = (kRing - 1 - idx) / step + 1;  // windows before the ring wraps
      const int64_t left = (s2 - s + G - 1) / G;
      const int64_t n = left < held ? left : held;
      cx->kernel->vgrid(cx->ring + idx + lead, (ptrdiff_t)step, cx->ring_stride, ch, group_table(cx, s), (unsigned)n,
                        cx->vtaps, out + (8 * s - m0) * ch, (size_t)(8 * G * ch));
      s += n * G;
    }
  }
  if (m1 > 8 * s2) group_part(cx, s2, 8 * s2, m1, window(s2), cx->ring_stride, out + (8 * s2 - m0) * ch);
}

// Outputs m0 .. m1-1 whose taps are all in the ring, written from `out` on.
// Batches share the window (consecutive outputs of one input position) or,
// when the table is too big to stay in cache, the phase (outputs P apart,
// so each row is fetched once per call and reused), together with the next
// outputs on the same windows (a grid of windows times phases).
void compute_held(ClosedFormXtr* cx, int64_t m0, int64_t m1, float* out) {
  if (cx->vcoeff && cx->kernel->vgrid) {
    compute_groups(cx, m0, m1, out);
    return;
  }
  const int64_t P = cx->P, Q = cx->Q, T = cx->T;
  const unsigned ch = cx->ch;
  const CfxKernel* k = cx->kernel;
  const double* x[kCfxMaxGroup];
  const double* h[kCfxMaxGroup];
  float* o[kCfxMaxGroup];
  unsigned n = 0;
  const unsigned lead = cx->lead, taps = (unsigned)T - 2 * lead;
  auto flush_batch = [&] {
    if (n) k->frames(x, cx->ring_stride, ch, h, n, taps, o);
    n = 0;
  };
  // Output m, its window's first input i0 + 1 and its row j = m mod P.
  auto add = [&](int64_t m, int64_t i0, int64_t j) {
    x[n] = cx->ring + ((i0 + 1) & kRingMask) + lead;
    h[n] = cx->coeff + j * (int64_t)cx->row + lead;
    o[n] = out + (m - m0) * ch;
    if (++n == kCfxMaxGroup) flush_batch();
  };
  if (cx->phase_major && m1 - m0 > P) {
    // Spans of kSpanPeriods periods: each row serves up to that many
    // outputs, in consecutive batches while it is in cache, and the windows
    // of one span stay close enough to remain in cache too.
    const int64_t span = kSpanPeriods * P;
    for (int64_t s0 = m0; s0 < m1; s0 += span) {
      const int64_t s1 = m1 - s0 < span ? m1 : s0 + span;
      for (int64_t first = s0; first < s0 + P && first < s1; first++) {
        const int64_t i0 = Q * first / P;
        // The next outputs on the same window and as many times in the
        // span: up to kGridPhases phases together, each window read once
        // for all of them, the rows kept in cache from window to window.
        // They go as one grid of the span's windows times those rows; a
        // lone phase in batches of kCfxMaxGroup windows (one row for all).
        int64_t ph = 1;
        while (ph < kGridPhases && first + ph < s0 + P && first + ph < s1 && Q * (first + ph) / P == i0 &&
               (s1 - first - ph + P - 1) / P == (s1 - first + P - 1) / P)
          ph++;
        const int64_t row = first % P;
        if (ph >= 2) {
          grid_run(cx, i0, Q, (s1 - first + P - 1) / P, row, ph, out + (first - m0) * ch, (size_t)(P * ch));
        } else {
          int64_t j = 0;
          for (int64_t m = first; m < s1; m += P, j++) add(m, i0 + j * Q, row);
          flush_batch();
        }
        first += ph - 1;
      }
    }
    return;
  }
  if (Q == 1 && P >= 2) {
    // Every window holds all P phases in row order: the whole windows go as
    // one grid, a window cut by the call's ends as a batch of its own.
    auto part = [&](int64_t a, int64_t b) {
      for (int64_t m = a; m < b; m++) add(m, m / P, m % P);
      flush_batch();
    };
    int64_t m = m0;
    if (m % P) {
      const int64_t e = (m / P + 1) * P < m1 ? (m / P + 1) * P : m1;
      part(m, e);
      m = e;
    }
    const int64_t whole = (m1 - m) / P;
    if (whole) grid_run(cx, m / P, 1, whole, 0, P, out + (m - m0) * ch, (size_t)(P * ch));
    m += whole * P;
    part(m, m1);
    return;
  }
  int64_t i0 = Q * m0 / P, r = Q * m0 - i0 * P, row = m0 % P;
  const int64_t q_div = Q / P, q_mod = Q % P;
  // With runs of two or more outputs per input position a batch keeps to one
  // window; shorter runs are batched as they come.
  const bool by_window = P >= 2 * Q;
  for (int64_t m = m0; m < m1; m++) {
    if (by_window && n && x[n - 1] != cx->ring + ((i0 + 1) & kRingMask) + lead) flush_batch();
    add(m, i0, row);
    if (++row == P) row = 0;
    i0 += q_div;
    r += q_mod;
    if (r >= P) {
      r -= P;
      i0++;
    }
  }
  flush_batch();
}

// Flush outputs m0 .. m1-1, whose windows run past the received input: that
// part reads silence from a zero-padded copy.
void compute_tail(ClosedFormXtr* cx, int64_t m0, int64_t m1, float* out) {
  const int64_t P = cx->P, Q = cx->Q, T = cx->T;
  const unsigned ch = cx->ch;
  // A window's received samples, then silence, into the tail rows.
  auto pad = [&](int64_t first) {
    const int64_t got = cx->in_total - first;
    const int64_t have = got < T ? got : T;
    const double* src = cx->ring + (first & kRingMask);
    for (unsigned c = 0; c < ch; c++) {
      double* dst = cx->tail + c * (size_t)T;
      std::memcpy(dst, src + c * cx->ring_stride, (size_t)have * sizeof(double));
      std::memset(dst + have, 0, (size_t)(T - have) * sizeof(double));
    }
  };
  if (cx->vcoeff && cx->kernel->vgrid) {
    for (int64_t m = m0; m < m1;) {
      const int64_t s = m / 8, e = 8 * s + 8 < m1 ? 8 * s + 8 : m1;
      pad(group_start(cx, s) + 1);
      group_part(cx, s, m, e, cx->tail + cx->lead, (size_t)T, out + (m - m0) * ch);
      m = e;
    }
    return;
  }
  int64_t copied = -1;
  for (int64_t m = m0; m < m1; m++) {
    const int64_t i0 = Q * m / P;
    if (i0 != copied) {
      pad(i0 + 1);
      copied = i0;
    }
    const double* x[1] = {cx->tail + cx->lead};
    const double* h[1] = {cx->coeff + (m % P) * (int64_t)cx->row + cx->lead};
    float* o[1] = {out + (m - m0) * ch};
    cx->kernel->frames(x, (size_t)T, ch, h, 1, (unsigned)T - 2 * cx->lead, o);
  }
}

// Produces outputs from cx->m on. Output m needs input floor(m Q / P) + T;
// a flush takes every output whose first tap, floor(m Q / P) + 1, has
// arrived. Both first skip outputs whose first tap has left the ring.
size_t produce(ClosedFormXtr* cx, float* out, size_t out_max, bool flush) {
  if (out_max == 0) return 0;
  const int64_t P = cx->P, Q = cx->Q, T = cx->T, in_total = cx->in_total;
  const int64_t held_end = in_total > T ? ceil_div((in_total - T) * P, Q) : 0;
  const int64_t end = flush ? (in_total > 1 ? ceil_div((in_total - 1) * P, Q) : 0) : held_end;
  int64_t m0 = cx->m;
  if (m0 >= end) return 0;
  if (Q * m0 / P + 1 < in_total - kRing) {
    // Fallen behind: jump to the first output whose taps are all still held.
    m0 = (Q - 1 + (in_total - (kRing + 1)) * P) / Q + 1;
    cx->m = m0;
    if (m0 >= end) return 0;
  }
  const int64_t m1 = end - m0 > (int64_t)out_max ? m0 + (int64_t)out_max : end;
  const int64_t split = m1 < held_end ? m1 : (m0 > held_end ? m0 : held_end);
  if (split > m0) compute_held(cx, m0, split, out);
  if (m1 > split) compute_tail(cx, split, m1, out + (split - m0) * cx->ch);
  cx->m = m1;
  return (size_t)(m1 - m0);
}

}  // namespace

ClosedFormXtr* ClosedFormXtr_CreateEx(double in_rate, double out_rate, unsigned channels,
                                      unsigned half_taps, unsigned win_pow) {
  if (!(in_rate > 0.0) || !(out_rate > 0.0)) return nullptr;
  if (channels < 1 || channels > kClosedFormXtrMaxChannels) return nullptr;
  if (half_taps < kMinHalfTaps || half_taps > kMaxHalfTaps) return nullptr;
  if (win_pow < kMinWinPow || win_pow > kMaxWinPow) return nullptr;
  const int64_t rin = round_rate(in_rate), rout = round_rate(out_rate);
  if (rin <= 0 || rout <= 0) return nullptr;
  const int64_t g = gcd64(rin, rout);
  const int64_t P = rout / g, Q = rin / g;
  if (P > (int64_t)kClosedFormXtrMaxPhases) return nullptr;
  const int64_t T = 2 * (int64_t)half_taps;
  if (T * P > kMaxTableSize) return nullptr;

  ClosedFormXtr* cx = (ClosedFormXtr*)std::calloc(1, sizeof(ClosedFormXtr));
  if (!cx) return nullptr;
  cx->ch = channels;
  cx->M = half_taps;
  cx->T = (uint32_t)T;
  cx->p = win_pow;
  cx->P = P;
  cx->Q = Q;
  cx->ring_stride = ((size_t)(kRing + T) + 7) & ~size_t(7);
  cx->row = ((size_t)T + 7) & ~size_t(7);
  cx->coeff = (double*)alloc_aligned((size_t)P * cx->row * sizeof(double));
  cx->ring = (double*)alloc_aligned(cx->ring_stride * channels * sizeof(double));
  cx->tail = (double*)alloc_aligned((size_t)T * channels * sizeof(double));
  if (!cx->coeff || !cx->ring || !cx->tail) {
    ClosedFormXtr_Destroy(cx);
    return nullptr;
  }
  std::memset(cx->coeff, 0, (size_t)P * cx->row * sizeof(double));
  build_table(cx);
  cx->lead = edge_taps(cx);
  cx->kernel = cfx_kernel_best();
  if (cx->kernel->vgrid && !build_groups(cx)) {
    ClosedFormXtr_Destroy(cx);
    return nullptr;
  }
  cx->phase_major = P > 1 && (size_t)P * cx->row * sizeof(double) > kPhaseMajorTableBytes;
  ClosedFormXtr_Reset(cx);
  return cx;
}

ClosedFormXtr* ClosedFormXtr_Create(double in_rate, double out_rate, unsigned channels) {
  const int64_t rin = round_rate(in_rate), rout = round_rate(out_rate);
  if (rin <= 0 || rout <= 0) return nullptr;
  const int64_t g = gcd64(rin, rout);
  const int64_t P = rout / g, Q = rin / g;
  int64_t M = 128;
  if (P < Q) {
    M = Q * 256 / P;
    if (M < 96) M = 96;
    if (M > (int64_t)kMaxHalfTaps) M = kMaxHalfTaps;
  }
  return ClosedFormXtr_CreateEx((double)rin, (double)rout, channels, (unsigned)M, 16);
}

void ClosedFormXtr_Destroy(ClosedFormXtr* cx) {
  if (!cx) return;
  std::free(cx->coeff);
  std::free(cx->vcoeff);
  std::free(cx->ring);
  std::free(cx->tail);
  std::free(cx);
}

void ClosedFormXtr_Reset(ClosedFormXtr* cx) {
  if (!cx) return;
  std::memset(cx->ring, 0, cx->ring_stride * cx->ch * sizeof(double));
  cx->in_total = 0;
  cx->m = 0;
}

int ClosedFormXtr_Process(ClosedFormXtr* cx, const float* in, size_t in_frames, float* out,
                          size_t out_max, size_t* idone, size_t* odone) {
  if (!cx || !in || !out || !idone || !odone) return -1;
  *idone = 0;
  *odone = 0;
  if (!cx->coeff || in_frames > kClosedFormXtrMaxInFrames) return -1;
  write_input(cx, in, in_frames);
  *idone = in_frames;
  *odone = produce(cx, out, out_max, false);
  return 0;
}

int ClosedFormXtr_Flush(ClosedFormXtr* cx, float* out, size_t out_max, size_t* odone) {
  if (odone) *odone = 0;
  if (!cx || !out || !odone || !cx->coeff) return -1;
  *odone = produce(cx, out, out_max, true);
  return 0;
}

size_t ClosedFormXtr_DelayOutFrames(const ClosedFormXtr* cx) {
  if (!cx) return 0;
  return (size_t)ceil_div((int64_t)cx->M * cx->P, cx->Q);
}

unsigned ClosedFormXtr_Taps(const ClosedFormXtr* cx) { return cx ? cx->T : 0; }
unsigned ClosedFormXtr_WinPow(const ClosedFormXtr* cx) { return cx ? cx->p : 0; }
unsigned ClosedFormXtr_Phases(const ClosedFormXtr* cx) { return cx ? (unsigned)cx->P : 0; }
const char* ClosedFormXtr_KernelName(const ClosedFormXtr* cx) { return cx ? cx->kernel->name : ""; }
unsigned ClosedFormXtr_GroupTaps(const ClosedFormXtr* cx) { return cx && cx->vcoeff ? cx->vtaps : 0; }

void ClosedFormXtr_UseKernel(ClosedFormXtr* cx, const CfxKernel* kernel) {
  if (cx && kernel) cx->kernel = kernel;
}
