#include "dsd/dsd_downsampler.h"

#include <emmintrin.h>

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
#include "dsd/dsd_window.h"

namespace {

constexpr int kAnfirTaps = 255;
constexpr int kHistBits = 254;
constexpr int kHbHist = 128;
// Stereo batches of at least this many frames run channel 1 on a helper.
constexpr int kHelperFrames = 32768;

double g_anfir_c[kAnfirTaps];
double g_hb_c[32];
double g_anfir_tbl[32][256];
// Two neighbouring outputs per lookup: entry v of table k holds the table-k
// terms of the window starting at bit 0 of v and of the one starting at
// bit 2 (10 bits cover both bytes).
alignas(16) double g_anfir_pair[32][1024][2];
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

  for (int k = 0; k < 32; k++)
    for (int b = 0; b < 256; b++) {
      double v = 0.0;
      for (int j = 0; j < 8; j++) {
        const int m = 8 * k + j;
        const double c = m < kAnfirTaps ? g_anfir_c[m] : 0.0;
        v += ((b >> j) & 1) ? c : -c;
      }
      g_anfir_tbl[k][b] = v;
    }
  for (int k = 0; k < 32; k++)
    for (int v = 0; v < 1024; v++) {
      g_anfir_pair[k][v][0] = g_anfir_tbl[k][v & 0xFF];
      g_anfir_pair[k][v][1] = g_anfir_tbl[k][(v >> 2) & 0xFF];
    }
}

void ensure_tables() { std::call_once(g_tables_once, build_tables); }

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
  uint16_t* anfir_win[2][2];  // per channel, the 10-bit windows from bit 8 i (0) and 8 i + 4 (1)
  float* ch_in[2];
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
    std::free(ds->anfir_win[c][0]);
    std::free(ds->anfir_win[c][1]);
    std::free(ds->ch_in[c]);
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
  for (int i = 0; i < n_odd; i++) odd[i] = x[2 * i - 63];
  for (int t = 0; t < outn; t++) cen[t] = x[2 * t];
  DsdDot_Best()->halfband(g_hb_c, odd, cen, out, outn);
}

// One channel of a batch of `frames` (even) samples in ch_in; returns the
// number of values it leaves in chan_out[c] (before the DC blocker).
int ds_process_channel(DsdDownsampler* ds, int c, int frames) {
  uint8_t* bits = ds->anfir_bits[c];
  std::memset(bits, 0, ds->anfir_bytes);
  std::memcpy(bits, ds->anfir_hist[c], 32);
  bits[31] &= 0x3F;  // positions 254, 255 belong to the batch
  const float* in = ds->ch_in[c];
  // Sample j is bit 254 + j: each group of eight samples fills the top two
  // bits of one byte and the low six of the next.
  const __m128 zero = _mm_setzero_ps();
  int j = 0;
  for (; j + 8 <= frames; j += 8) {
    // > 0, and NaN counts as 1 too: not (x <= 0).
    const unsigned g = (unsigned)_mm_movemask_ps(_mm_cmpnle_ps(_mm_loadu_ps(in + j), zero)) |
                       (unsigned)_mm_movemask_ps(_mm_cmpnle_ps(_mm_loadu_ps(in + j + 4), zero)) << 4;
    bits[31 + j / 8] |= (uint8_t)(g << 6);
    bits[32 + j / 8] = (uint8_t)(g >> 2);
  }
  for (; j < frames; j++) {
    const int p = kHistBits + j;
    const bool one = !(in[j] <= 0.0f);
    bits[p >> 3] |= (uint8_t)((unsigned)one << (p & 7));
  }
  // ANFIR at every second input: output o is the window from bit 2 o, so the
  // pair (4 b + 2 h, 4 b + 2 h + 1) reads window word h at bytes b .. b + 31.
  const int n_words = frames / 8 + 33;
  uint16_t* wins[2] = {ds->anfir_win[c][0], ds->anfir_win[c][1]};
  for (int i = 0; i < n_words; i++) {
    const unsigned v = (unsigned)bits[i] | (unsigned)bits[i + 1] << 8;
    wins[0][i] = (uint16_t)(v & 0x3FF);
    wins[1][i] = (uint16_t)((v >> 4) & 0x3FF);
  }
  float* a = ds->buf_a[c];
  int n = frames / 2;
  for (int o = 0; o < n; o += 2) {
    const uint16_t* w = wins[(o >> 1) & 1] + (o >> 2);
    // Four partial sums per output, as the one-output form keeps them.
    __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < 32; k += 4) {
      a0 = _mm_add_pd(a0, _mm_load_pd(g_anfir_pair[k][w[k]]));
      a1 = _mm_add_pd(a1, _mm_load_pd(g_anfir_pair[k + 1][w[k + 1]]));
      a2 = _mm_add_pd(a2, _mm_load_pd(g_anfir_pair[k + 2][w[k + 2]]));
      a3 = _mm_add_pd(a3, _mm_load_pd(g_anfir_pair[k + 3][w[k + 3]]));
    }
    const __m128 two = _mm_cvtpd_ps(_mm_add_pd(_mm_add_pd(a0, a1), _mm_add_pd(a2, a3)));
    a[o] = _mm_cvtss_f32(two);
    if (o + 1 < n) a[o + 1] = _mm_cvtss_f32(_mm_shuffle_ps(two, two, 1));
  }
  // The batch's last 254 bits become the history.
  std::memset(ds->anfir_hist[c], 0, 32);
  for (int q = 0; q < kHistBits; q++) {
    const int p = frames + q;
    if ((bits[p >> 3] >> (p & 7)) & 1) ds->anfir_hist[c][q >> 3] |= (uint8_t)(1u << (q & 7));
  }

  float* cur = a;
  float* other = ds->buf_b[c];
  for (int s = 0; s < ds->hb_stages; s++) {
    float* w = ds->hb_work[c];
    const int L = ds->hb_hist_len[s][c];
    const int64_t g = ds->hb_g_in[s][c];
    // w[i] holds global index g - kHbHist + i; what the history lacks reads 0.
    std::memset(w, 0, sizeof(float) * (size_t)(kHbHist - L));
    std::memcpy(w + kHbHist - L, ds->hb_hist[s][c], sizeof(float) * (size_t)L);
    std::memcpy(w + kHbHist, cur, sizeof(float) * (size_t)n);
    const int64_t base = g - kHbHist;
    const int64_t h0 = ds->hb_cemit[s][c] + 2;
    const int64_t last = g + n - 1 - 63;  // the last centre with its look-ahead in
    const int outn = last >= h0 ? (int)((last - h0) / 2 + 1) : 0;
    if (outn > 0) {
      hb_stage(w + (h0 - base), outn, ds->hb_odd[c], ds->hb_cen[c], other);
      ds->hb_cemit[s][c] = h0 + 2 * (int64_t)(outn - 1);
    }
    const int64_t received = g + n;
    const int keep = (int)(received < kHbHist ? received : kHbHist);
    std::memcpy(ds->hb_hist[s][c], w + kHbHist + n - keep, sizeof(float) * (size_t)keep);
    ds->hb_hist_len[s][c] = keep;
    ds->hb_g_in[s][c] = received;
    n = outn;
    float* t = cur;
    cur = other;
    other = t;
  }
  ds->chan_out[c] = cur;
  return n;
}

}  // namespace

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
  ds->anfir_bytes = (size_t)(max_batch_frames + 278) / 8 + 8;
  const size_t half = (size_t)max_batch_frames / 2 + 8;
  bool ok = true;
  for (int c = 0; c < channels && ok; c++) {
    ds->anfir_bits[c] = static_cast<uint8_t*>(std::calloc(ds->anfir_bytes, 1));
    for (int h = 0; h < 2; h++)
      ds->anfir_win[c][h] = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * ds->anfir_bytes));
    ds->ch_in[c] = static_cast<float*>(std::malloc(sizeof(float) * ((size_t)max_batch_frames + 1)));
    ds->buf_a[c] = static_cast<float*>(std::malloc(sizeof(float) * half));
    ds->buf_b[c] = static_cast<float*>(std::malloc(sizeof(float) * half));
    ds->hb_work[c] = static_cast<float*>(std::malloc(sizeof(float) * (half + kHbHist)));
    ds->hb_odd[c] = static_cast<double*>(std::malloc(sizeof(double) * (half + 64)));
    ds->hb_cen[c] = static_cast<double*>(std::malloc(sizeof(double) * half));
    ok = ds->anfir_bits[c] && ds->anfir_win[c][0] && ds->anfir_win[c][1] && ds->ch_in[c] && ds->buf_a[c] &&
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
    for (int c = 0; c < ch; c++) {
      float* dst = ds->ch_in[c];
      int k = 0;
      if (had_carry) dst[k++] = ds->carry[c];
      for (int f = 0; f < nin; f++) dst[k++] = in_bits[(size_t)(consumed + f) * ch + c];
    }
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
