#include "dsd/dsd_downsampler.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "dsd/dsd_clans8.h"
#include "dsd/dsd_dot.h"
#include "dsd/dsd_downsampler_internal.h"
#include "base/cpu_kernels.h"
#include "dsd/dsd_window.h"

namespace {

constexpr int kAnfirTaps = 255;
constexpr int kHistBits = 254;
constexpr int kHbHist = 128;
// Stereo batches of at least this many frames run channel 1 on a helper.
constexpr int kHelperFrames = 32768;
// Low-pass outputs per pass: a pass's bits stay in L1, its values in L2
// through the half-band stages.
constexpr int kAnfirPass = 8192;
static_assert(kAnfirPass % 4 == 0, "passes start on a byte");

double g_anfir_c[kAnfirTaps];
double g_hb_c[32];
// Table k holds, for each nibble v, the signed sum of taps 4 k .. 4 k + 3
// (bit j of v set: + tap, clear: - tap; tap 255 is 0).
alignas(64) double g_anfir_nib[64][16];
alignas(64) double g_anfir_lanes[kAnfirLaneDoubles];
// Bits 0, 2, 4, 6 of a byte, as bits 0 .. 3.
uint8_t g_even_bits[256];
std::once_flag g_tables_once;



double round_sig12(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.12g", v);
  return std::strtod(buf, nullptr);
}

void build_tables() {
  const double fc = 180000.0 / 22579200.0;
  const double i09 = dsd_bessel_i0(9.0);
  double sum = 0.0;
  double raw[kAnfirTaps];
  for (int n = 0; n < kAnfirTaps; n++) {
    const double x = n - 127;
    const double r = x / 127.0;
    raw[n] = 2 * fc * dsd_sinc(2 * fc * x) * dsd_bessel_i0(9.0 * std::sqrt(std::fmax(0.0, 1 - r * r))) / i09;
    sum += raw[n];
  }
  for (int n = 0; n < kAnfirTaps; n++) g_anfir_c[n] = round_sig12(raw[n] / sum);

  auto h = [&](int k) {
    const double r = k / 63.0;
    return 0.5 * dsd_sinc(k / 2.0) * dsd_bessel_i0(9.0 * std::sqrt(std::fmax(0.0, 1 - r * r))) / i09;
  };
  double s = 0.5;
  for (int m = 0; m < 32; m++) s += 2 * h(2 * m + 1);
  for (int m = 0; m < 32; m++) g_hb_c[m] = std::round(h(2 * m + 1) / s * 1e10) / 1e10;

  for (int k = 0; k < 64; k++)
    for (int b = 0; b < 16; b++) {
      double v = 0.0;
      for (int j = 0; j < 4; j++) {
        const int m = 4 * k + j;
        const double c = m < kAnfirTaps ? g_anfir_c[m] : 0.0;
        v += ((b >> j) & 1) ? c : -c;
      }
      g_anfir_nib[k][b] = v;
    }
  DsdDot_AnfirLanes(&g_anfir_nib[0][0], g_anfir_lanes);
}

void build_even_bits() {
  for (int v = 0; v < 256; v++)
    g_even_bits[v] = (uint8_t)((v & 1) | (v >> 1 & 2) | (v >> 2 & 4) | (v >> 3 & 8));
}

void ensure_tables() {
  std::call_once(g_tables_once, [] {
    build_tables();
    build_even_bits();
  });
}

}  // namespace

struct DsdDownsampler {
  int channels;
  int input_mult;
  int output_mult;
  int factor;
  int hb_stages;
  int max_batch;
  uint8_t anfir_hist[2][32];  // last 254 input bits, bit p at byte p / 8, bit p % 8
  uint8_t* anfir_bits[2];
  size_t anfir_bytes;
  float* buf_a[2];
  float* buf_b[2];
  float* hb_work[2];  // stage history + batch inputs, contiguous
  double* hb_odd[2];  // a stage's tap samples and centres, widened
  double* hb_cen[2];
  float hb_hist[3][2][kHbHist];
  int hb_hist_len[3][2];
  int64_t hb_g_in[3][2];
  int64_t hb_cemit[3][2];
  Clans8State clans;  // DC blockers and modulator
  float* out_work;
  float carry[2];
  int carry_valid;
  int out_count[2];
  const float* chan_out[2];  // each channel's values of the batch before the DC blocker
};

namespace {

bool accept_pair(int in, int out) {
  if (out != 64 && out != 128 && out != 256) return false;
  if (in == 128 || in == 256) return (in / out == 2 || in / out == 4) && in > out && in % out == 0;
  if (in == 512 || in == 1024) return in > out;
  return false;
}

void ds_free(DsdDownsampler* ds) {
  if (!ds) return;
  for (int c = 0; c < 2; c++) {
    std::free(ds->anfir_bits[c]);
    std::free(ds->buf_a[c]);
    std::free(ds->buf_b[c]);
    std::free(ds->hb_work[c]);
    std::free(ds->hb_odd[c]);
    std::free(ds->hb_cen[c]);
  }
  std::free(ds->out_work);
  delete ds;
}

// One half-band stage: `outn` outputs whose centres are x[0], x[2], ...
// Every tap meets a sample of the other parity, so both parities are
// widened to double once and the kernel runs over contiguous memory.
void hb_stage(const float* x, int outn, double* odd, double* cen, float* out) {
  // odd[i] = x[2 i - 63], so tap m of output t meets odd[t + 31 - m] and
  // odd[t + 32 + m]; cen[t] = x[2 t].
  const int n_odd = outn + 63;
  const bool avx2 = CpuKernels_Allows(CPU_KERNELS_AVX2);
  DsdDownsampler_WidenEven(x - 63, n_odd, odd, avx2);
  DsdDownsampler_WidenEven(x, outn, cen, avx2);
  DsdDot_Best()->halfband(g_hb_c, odd, cen, out, outn);
}

// Packs a batch's input bits, every channel from the interleaved input:
// the history's 254 bits first, then the carried frame (when there is one)
// and `nin` frames of `src`; sample j of the batch is bit 254 + j.
void ds_pack_bits(DsdDownsampler* ds, const float* src, int nin, int had_carry) {
  const int ch = ds->channels;
  for (int c = 0; c < ch; c++) {
    uint8_t* bits = ds->anfir_bits[c];
    std::memset(bits, 0, ds->anfir_bytes);
    std::memcpy(bits, ds->anfir_hist[c], 32);
    bits[31] &= 0x3F;  // positions 254, 255 belong to the batch
    if (had_carry && !(ds->carry[c] <= 0.0f)) bits[31] |= 0x40;
  }
  uint8_t* const bits[2] = {ds->anfir_bits[0], ds->anfir_bits[1]};
  DsdDownsampler_PackSigns(src, ch, nin, kHistBits + had_carry, bits, CpuKernels_Allows(CPU_KERNELS_AVX2));
}

// Half-band stage s of channel c on its next n inputs; returns the outputs
// it writes to out (its history runs on from call to call).
int hb_run(DsdDownsampler* ds, int c, int s, const float* in, int n, float* out) {
  float* w = ds->hb_work[c];
  const int L = ds->hb_hist_len[s][c];
  const int64_t g = ds->hb_g_in[s][c];
  // w[i] holds global index g - kHbHist + i; what the history lacks reads 0.
  std::memset(w, 0, sizeof(float) * (size_t)(kHbHist - L));
  std::memcpy(w + kHbHist - L, ds->hb_hist[s][c], sizeof(float) * (size_t)L);
  std::memcpy(w + kHbHist, in, sizeof(float) * (size_t)n);
  const int64_t base = g - kHbHist;
  const int64_t h0 = ds->hb_cemit[s][c] + 2;
  const int64_t last = g + n - 1 - 63;  // the last centre with its look-ahead in
  const int outn = last >= h0 ? (int)((last - h0) / 2 + 1) : 0;
  if (outn > 0) {
    hb_stage(w + (h0 - base), outn, ds->hb_odd[c], ds->hb_cen[c], out);
    ds->hb_cemit[s][c] = h0 + 2 * (int64_t)(outn - 1);
  }
  const int64_t received = g + n;
  const int keep = (int)(received < kHbHist ? received : kHbHist);
  std::memcpy(ds->hb_hist[s][c], w + kHbHist + n - keep, sizeof(float) * (size_t)keep);
  ds->hb_hist_len[s][c] = keep;
  ds->hb_g_in[s][c] = received;
  return outn;
}

// One channel of a batch of `frames` (even) samples, its bits packed;
// returns the number of values it leaves in chan_out[c] (before the DC
// blocker). The batch goes through the low-pass and every half-band stage
// a pass at a time, so a pass's values stay in cache from stage to stage.
// Stage s appends its outputs to buf_b (s even) or buf_a (s odd): a stage
// only ever writes below what the stages before it still have to read.
int ds_process_channel(DsdDownsampler* ds, int c, int frames) {
  uint8_t* bits = ds->anfir_bits[c];
  float* const bufs[2] = {ds->buf_a[c], ds->buf_b[c]};
  const int n = frames / 2;
  int made[3] = {0, 0, 0};  // each stage's outputs so far
  const DsdDotKernel* kern = DsdDot_Best();
  for (int o0 = 0; o0 < n; o0 += kAnfirPass) {
    // ANFIR at every second input: output o is the window from bit 2 o, and
    // its nibble k is the nibble from bit 2 (o + 2 k).
    const int cnt = n - o0 < kAnfirPass ? n - o0 : kAnfirPass;
    float* a = bufs[0] + o0;
    kern->anfir_bits(&g_anfir_nib[0][0], g_anfir_lanes, bits + o0 / 4, a, cnt);
    const float* cur = a;
    int m = cnt;
    for (int s = 0; s < ds->hb_stages; s++) {
      float* dst = bufs[(s + 1) & 1] + made[s];
      m = hb_run(ds, c, s, cur, m, dst);
      made[s] += m;
      cur = dst;
    }
  }
  // The batch's last 254 bits become the history.
  std::memset(ds->anfir_hist[c], 0, 32);
  for (int q = 0; q < kHistBits; q++) {
    const int p = frames + q;
    if ((bits[p >> 3] >> (p & 7)) & 1) ds->anfir_hist[c][q >> 3] |= (uint8_t)(1u << (q & 7));
  }
  const int st = ds->hb_stages;
  ds->chan_out[c] = bufs[st & 1];
  return st == 0 ? n : made[st - 1];
}

}  // namespace

namespace {

// Eight bits at bit p (the buffer is zero from p on).
void put8(uint8_t* bits, int p, unsigned g) {
  const int b = p >> 3, sh = p & 7;
  bits[b] |= (uint8_t)(g << sh);
  if (sh) bits[b + 1] |= (uint8_t)(g >> (8 - sh));
}

// Frames [f, frames) one at a time.
void pack_tail(const float* src, int ch, int f, int frames, int base, uint8_t* const* bits) {
  for (; f < frames; f++)
    for (int c = 0; c < ch; c++)
      if (!(src[(size_t)f * ch + c] <= 0.0f)) {
        const int p = base + f;
        bits[c][p >> 3] |= (uint8_t)(1u << (p & 7));
      }
}

void pack_sse2(const float* src, int ch, int frames, int base, uint8_t* const* bits) {
  const __m128 zero = _mm_setzero_ps();
  // > 0, and NaN counts as 1 too: not (x <= 0).
  auto signs = [&](const float* p) { return (unsigned)_mm_movemask_ps(_mm_cmpnle_ps(_mm_loadu_ps(p), zero)); };
  int f = 0;
  if (ch == 2) {
    for (; f + 8 <= frames; f += 8) {
      const float* q = src + 2 * f;
      // Frames' bits interleaved, left in the even positions.
      const unsigned m = signs(q) | signs(q + 4) << 4 | signs(q + 8) << 8 | signs(q + 12) << 12;
      put8(bits[0], base + f, g_even_bits[m & 0xFF] | (unsigned)g_even_bits[m >> 8] << 4);
      put8(bits[1], base + f, g_even_bits[(m >> 1) & 0xFF] | (unsigned)g_even_bits[(m >> 9) & 0xFF] << 4);
    }
  } else {
    for (; f + 8 <= frames; f += 8) put8(bits[0], base + f, signs(src + f) | signs(src + f + 4) << 4);
  }
  pack_tail(src, ch, f, frames, base, bits);
}

// 64 bits at bit p (the buffer is zero from p on).
void put64(uint8_t* bits, int p, uint64_t w) {
  const int b = p >> 3, sh = p & 7;
  uint64_t cur;
  std::memcpy(&cur, bits + b, 8);
  cur |= w << sh;
  std::memcpy(bits + b, &cur, 8);
  if (sh) bits[b + 8] |= (uint8_t)(w >> (64 - sh));
}

#define DS_AVX2 __attribute__((target("avx2")))

// The sign bits of eight floats, in order.
DS_AVX2 inline unsigned signs8(__m256 v) {
  return (unsigned)_mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NLE_UQ));
}

// 64 frames a pass, a word per channel; a stereo pass parts the channels
// in registers (even floats to channel 0) before it takes the signs.
DS_AVX2 void pack_avx2(const float* src, int ch, int frames, int base, uint8_t* const* bits) {
  int f = 0;
  for (; f + 64 <= frames; f += 64) {
    uint64_t w0 = 0, w1 = 0;
    if (ch == 2) {
      const float* q = src + 2 * f;
      for (int i = 0; i < 8; i++) {
        const __m256 v0 = _mm256_loadu_ps(q + 16 * i), v1 = _mm256_loadu_ps(q + 16 * i + 8);
        // Frames 0, 1, 4, 5 | 2, 3, 6, 7 of the eight, then in order.
        const __m256 e = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(v0, v1, 0x88)), 0xD8));
        const __m256 o = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(v0, v1, 0xDD)), 0xD8));
        w0 |= (uint64_t)signs8(e) << (8 * i);
        w1 |= (uint64_t)signs8(o) << (8 * i);
      }
      put64(bits[1], base + f, w1);
    } else {
      for (int i = 0; i < 8; i++) w0 |= (uint64_t)signs8(_mm256_loadu_ps(src + f + 8 * i)) << (8 * i);
    }
    put64(bits[0], base + f, w0);
  }
  pack_sse2(src + (size_t)f * ch, ch, frames - f, base + f, bits);
}

void widen_sse2(const float* x, int n, double* out) {
  // Two at a time, the last pair alone, so nothing past x[2 n - 2] is read.
  int i = 0;
  for (; i + 2 < n; i += 2) {
    const __m128 v = _mm_loadu_ps(x + 2 * i);
    _mm_storeu_pd(out + i, _mm_cvtps_pd(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 0, 2, 0))));
  }
  for (; i < n; i++) out[i] = x[2 * i];
}

DS_AVX2 void widen_avx2(const float* x, int n, double* out) {
  const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  int i = 0;
  for (; i + 4 < n; i += 4) {  // x[2 i + 7] at most, before x[2 n - 2]
    const __m256 v = _mm256_permutevar8x32_ps(_mm256_loadu_ps(x + 2 * i), even);
    _mm256_storeu_pd(out + i, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
  }
  widen_sse2(x + 2 * i, n - i, out + i);
}

}  // namespace

void DsdDownsampler_PackSigns(const float* src, int ch, int frames, int base, uint8_t* const* bits, bool avx2) {
  ensure_tables();
  if (avx2)
    pack_avx2(src, ch, frames, base, bits);
  else
    pack_sse2(src, ch, frames, base, bits);
}

void DsdDownsampler_WidenEven(const float* x, int n, double* out, bool avx2) {
  if (avx2)
    widen_avx2(x, n, out);
  else
    widen_sse2(x, n, out);
}

const double* DsdDownsampler_AnfirCoeffs() {
  ensure_tables();
  return g_anfir_c;
}

const double* DsdDownsampler_HalfBandCoeffs() {
  ensure_tables();
  return g_hb_c;
}

DsdDownsampler* DsdDownsampler_CreateEx(int input_mult, int output_mult, int channels, int max_batch_frames) {
  if (output_mult == 0) output_mult = 256;
  if ((channels != 1 && channels != 2) || max_batch_frames < 1024 || !accept_pair(input_mult, output_mult))
    return nullptr;
  ensure_tables();
  DsdDownsampler* ds = new (std::nothrow) DsdDownsampler();
  if (!ds) return nullptr;
  ds->channels = channels;
  ds->input_mult = input_mult;
  ds->output_mult = output_mult;
  ds->factor = input_mult / output_mult;
  int lg = 0;
  while ((1 << lg) < ds->factor) lg++;
  ds->hb_stages = lg - 1;
  ds->max_batch = max_batch_frames;
  ds->anfir_bytes = (size_t)(max_batch_frames + 278) / 8 + 16;  // the kernels read a little past the bits
  const size_t half = (size_t)max_batch_frames / 2 + 8;
  bool ok = true;
  for (int c = 0; c < channels && ok; c++) {
    ds->anfir_bits[c] = static_cast<uint8_t*>(std::calloc(ds->anfir_bytes, 1));
    ds->buf_a[c] = static_cast<float*>(std::malloc(sizeof(float) * half));
    ds->buf_b[c] = static_cast<float*>(std::malloc(sizeof(float) * half));
    ds->hb_work[c] = static_cast<float*>(std::malloc(sizeof(float) * (half + kHbHist)));
    ds->hb_odd[c] = static_cast<double*>(std::malloc(sizeof(double) * (half + 64)));
    ds->hb_cen[c] = static_cast<double*>(std::malloc(sizeof(double) * half));
    ok = ds->anfir_bits[c] && ds->buf_a[c] &&
         ds->buf_b[c] && ds->hb_work[c] && ds->hb_odd[c] && ds->hb_cen[c];
  }
  if (ok) {
    ds->out_work = static_cast<float*>(std::malloc(sizeof(float) * half * (size_t)channels));
    ok = ds->out_work != nullptr;
  }
  if (!ok) {
    ds_free(ds);
    return nullptr;
  }
  DsdDownsampler_Reset(ds);
  return ds;
}

DsdDownsampler* DsdDownsampler_Create(int input_mult, int channels, int max_batch_frames) {
  return DsdDownsampler_CreateEx(input_mult, 256, channels, max_batch_frames);
}

void DsdDownsampler_Destroy(DsdDownsampler* ds) { ds_free(ds); }

void DsdDownsampler_Reset(DsdDownsampler* ds) {
  if (!ds) return;
  std::memset(ds->anfir_hist, 0, sizeof ds->anfir_hist);
  std::memset(ds->hb_hist, 0, sizeof ds->hb_hist);
  std::memset(ds->hb_hist_len, 0, sizeof ds->hb_hist_len);
  std::memset(ds->hb_g_in, 0, sizeof ds->hb_g_in);
  for (int s = 0; s < 3; s++)
    for (int c = 0; c < 2; c++) ds->hb_cemit[s][c] = -2;
  ds->clans = Clans8State{};
  ds->carry[0] = ds->carry[1] = 0.0f;
  ds->carry_valid = 0;
}

int DsdDownsampler_Process(DsdDownsampler* ds, const float* in_bits, int in_frames, float* out_bits, int out_cap) {
  if (!ds || !in_bits || !out_bits || in_frames <= 0 || out_cap <= 0) return 0;
  const int ch = ds->channels;
  int written = 0, consumed = 0;
  for (;;) {
    const int left = in_frames - consumed;
    const int avail = left < ds->max_batch ? left : ds->max_batch;
    const int had_carry = ds->carry_valid;
    const int total = avail + had_carry;
    const int feed = total & ~1;
    if (feed == 0) {
      if (avail == 1) {
        for (int c = 0; c < ch; c++) ds->carry[c] = in_bits[(size_t)consumed * ch + c];
        ds->carry_valid = 1;
        consumed += 1;
      }
      return written;
    }
    const int nin = feed - had_carry;
    ds_pack_bits(ds, in_bits + (size_t)consumed * ch, nin, had_carry);
    int extra = 0;
    if (total & 1) {
      for (int c = 0; c < ch; c++) ds->carry[c] = in_bits[(size_t)(consumed + nin) * ch + c];
      ds->carry_valid = 1;
      extra = 1;
    } else {
      ds->carry_valid = 0;
    }
    int a;
    if (ch == 1) {
      a = ds_process_channel(ds, 0, feed);
    } else {
      // A thread costs some 30 to 80 us to start and join here; below
      // kHelperFrames a batch is done sooner on the caller alone.
      std::thread helper;
      bool threaded = feed >= kHelperFrames;
      if (threaded) {
        try {
          helper = std::thread([ds, feed] { ds->out_count[1] = ds_process_channel(ds, 1, feed); });
        } catch (...) {
          threaded = false;
        }
      }
      ds->out_count[0] = ds_process_channel(ds, 0, feed);
      if (threaded)
        helper.join();
      else
        ds->out_count[1] = ds_process_channel(ds, 1, feed);
      a = ds->out_count[0] < ds->out_count[1] ? ds->out_count[0] : ds->out_count[1];
    }
    const int room = out_cap - written;
    const int count = a < room ? a : room;
    Clans8_Best()(&ds->clans, ch, ds->chan_out, count, ds->out_work);
    // Values past the room are dropped, but they still pass the DC blockers.
    for (int c = 0; c < ch; c++) {
      const int n_c = ch == 1 ? a : ds->out_count[c];
      if (n_c > count) Clans8_DcOnly(&ds->clans, c, ds->chan_out[c] + count, n_c - count);
    }
    std::memcpy(out_bits + (size_t)written * ch, ds->out_work, sizeof(float) * (size_t)count * ch);
    written += count;
    consumed += nin + extra;
    if (consumed >= in_frames || written >= out_cap) return written;
  }
}

int DsdDownsampler_Factor(const DsdDownsampler* ds) { return ds ? ds->factor : 1; }
int DsdDownsampler_InputRate(const DsdDownsampler* ds) { return ds ? ds->input_mult : 0; }
int DsdDownsampler_OutputRate(const DsdDownsampler* ds) { return ds ? ds->output_mult : 0; }
