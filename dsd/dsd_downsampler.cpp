#include "dsd/dsd_downsampler.h"
#include "dsd/dsd_window.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr int kAnfirTaps = 255;
constexpr int kHistBits = 254;
constexpr int kHbHist = 128;

// CLANS-8 constants.
constexpr double kG1 = 8.10778762576884e-5, kG2 = 0.000665340842513387, kG3 = 0.00152852264942192,
                 kG4 = 0.00222035724073886;
constexpr double kC[8] = {1.18730059129261,     0.566733317291325,    0.140117339676942,
                          0.0187599862200771,   0.00127685506908071,  8.76397405988154e-6,
                          -1.90294986721073e-6, -7.39020160622772e-8};

double g_anfir_c[kAnfirTaps];
double g_hb_c[32];
double g_anfir_tbl[32][256];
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
  float* ch_in[2];
  float* buf_a[2];
  float* buf_b[2];
  float* hb_work[2];  // stage history + batch inputs, contiguous
  float hb_hist[3][2][kHbHist];
  int hb_hist_len[3][2];
  int64_t hb_g_in[3][2];
  int64_t hb_cemit[3][2];
  double dc_prev_in[2], dc_prev_out[2];
  double clans_state[2][8];
  double clans_prev_y[2];
  float* pcm_work;
  float* out_work;
  float carry[2];
  int carry_valid;
  int out_count[2];
  const float* chan_out[2];  // each channel's modulator input of the batch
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
    std::free(ds->ch_in[c]);
    std::free(ds->buf_a[c]);
    std::free(ds->buf_b[c]);
    std::free(ds->hb_work[c]);
  }
  std::free(ds->pcm_work);
  std::free(ds->out_work);
  delete ds;
}

// One channel of a batch of `frames` (even) samples in ch_in; returns the
// number of values left in pcm_work for this channel.
int ds_process_channel(DsdDownsampler* ds, int c, int frames) {
  uint8_t* bits = ds->anfir_bits[c];
  std::memset(bits, 0, ds->anfir_bytes);
  std::memcpy(bits, ds->anfir_hist[c], 32);
  bits[31] &= 0x3F;  // positions 254, 255 belong to the batch
  const float* in = ds->ch_in[c];
  for (int j = 0; j < frames; j++) {
    const int p = kHistBits + j;
    const bool one = !(in[j] <= 0.0f);  // > 0, and NaN counts as 1 too
    bits[p >> 3] |= (uint8_t)((unsigned)one << (p & 7));
  }
  // ANFIR at every second input: 32 lookups of 8 taps each.
  float* a = ds->buf_a[c];
  int n = frames / 2;
  for (int j = 0, o = 0; j < frames; j += 2, o++) {
    const int sh = j & 7;
    const uint8_t* base = bits + (j >> 3);
    // Four partial sums: one chain of 32 dependent additions would bound the
    // speed by the adder's latency.
    auto tap8 = [&](int k) {
      const unsigned word = (unsigned)base[k] | ((unsigned)base[k + 1] << 8);
      return g_anfir_tbl[k][(word >> sh) & 0xFF];
    };
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (int k = 0; k < 32; k += 4) {
      a0 += tap8(k);
      a1 += tap8(k + 1);
      a2 += tap8(k + 2);
      a3 += tap8(k + 3);
    }
    a[o] = (float)((a0 + a1) + (a2 + a3));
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
    int outn = 0;
    int64_t h = ds->hb_cemit[s][c] + 2;
    for (; h + 63 <= g + n - 1; h += 2) {
      const float* xc = w + (h - base);
      double y0 = 0.5 * (double)xc[0], y1 = 0.0;
      for (int m = 0; m < 32; m += 2) {
        y0 += g_hb_c[m] * ((double)xc[-2 * m - 1] + (double)xc[2 * m + 1]);
        y1 += g_hb_c[m + 1] * ((double)xc[-2 * m - 3] + (double)xc[2 * m + 3]);
      }
      other[outn++] = (float)(y0 + y1);
    }
    if (outn > 0) ds->hb_cemit[s][c] = h - 2;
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
  // DC blocker and the 0.5 scaling, in place: the caller interleaves after
  // the join, so the two channel threads never write the same cache lines.
  double xp = ds->dc_prev_in[c], yp = ds->dc_prev_out[c];
  for (int i = 0; i < n; i++) {
    const double x = cur[i];
    const double y = std::fma(yp, 0.99999, -xp) + x;
    xp = x;
    yp = y;
    cur[i] = (float)(0.5 * y);
  }
  ds->dc_prev_in[c] = xp;
  ds->dc_prev_out[c] = yp;
  ds->chan_out[c] = cur;
  return n;
}

void clans8_run(DsdDownsampler* ds, int count) {
  const int ch = ds->channels;
  for (int i = 0; i < count; i++)
    for (int c = 0; c < ch; c++) {
      double* s = ds->clans_state[c];
      const double u = ds->pcm_work[(size_t)i * ch + c];
      const double p = ds->clans_prev_y[c];
      const double s0 = s[0] + u - p - kG1 * s[1], s1 = s[1] + s[0];
      const double s2 = s[2] + s[1] - kG2 * s[3], s3 = s[3] + s[2];
      const double s4 = s[4] + s[3] - kG3 * s[5], s5 = s[5] + s[4];
      const double s6 = s[6] + s[5] - kG4 * s[7], s7 = s[7] + s[6];
      const double q = u + kC[0] * s0 + kC[1] * s1 + kC[2] * s2 + kC[3] * s3 + kC[4] * s4 + kC[5] * s5 +
                       kC[6] * s6 + kC[7] * s7;
      const double y = q < 0.0 ? -1.0 : 1.0;
      s[0] = s0; s[1] = s1; s[2] = s2; s[3] = s3;
      s[4] = s4; s[5] = s5; s[6] = s6; s[7] = s7;
      ds->clans_prev_y[c] = y;
      ds->out_work[(size_t)i * ch + c] = (float)y;
    }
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
    ds->ch_in[c] = static_cast<float*>(std::malloc(sizeof(float) * ((size_t)max_batch_frames + 1)));
    ds->buf_a[c] = static_cast<float*>(std::malloc(sizeof(float) * half));
    ds->buf_b[c] = static_cast<float*>(std::malloc(sizeof(float) * half));
    ds->hb_work[c] = static_cast<float*>(std::malloc(sizeof(float) * (half + kHbHist)));
    ok = ds->anfir_bits[c] && ds->ch_in[c] && ds->buf_a[c] && ds->buf_b[c] && ds->hb_work[c];
  }
  if (ok) {
    ds->pcm_work = static_cast<float*>(std::malloc(sizeof(float) * half * (size_t)channels));
    ds->out_work = static_cast<float*>(std::malloc(sizeof(float) * half * (size_t)channels));
    ok = ds->pcm_work && ds->out_work;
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
  std::memset(ds->dc_prev_in, 0, sizeof ds->dc_prev_in);
  std::memset(ds->dc_prev_out, 0, sizeof ds->dc_prev_out);
  std::memset(ds->clans_state, 0, sizeof ds->clans_state);
  std::memset(ds->clans_prev_y, 0, sizeof ds->clans_prev_y);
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
      std::thread helper;
      bool threaded = true;
      try {
        helper = std::thread([ds, feed] { ds->out_count[1] = ds_process_channel(ds, 1, feed); });
      } catch (...) {
        threaded = false;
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
    for (int c = 0; c < ch; c++)
      for (int i = 0; i < count; i++) ds->pcm_work[(size_t)i * ch + c] = ds->chan_out[c][i];
    clans8_run(ds, count);
    std::memcpy(out_bits + (size_t)written * ch, ds->out_work, sizeof(float) * (size_t)count * ch);
    written += count;
    consumed += nin + extra;
    if (consumed >= in_frames || written >= out_cap) return written;
  }
}

int DsdDownsampler_Factor(const DsdDownsampler* ds) { return ds ? ds->factor : 1; }
int DsdDownsampler_InputRate(const DsdDownsampler* ds) { return ds ? ds->input_mult : 0; }
int DsdDownsampler_OutputRate(const DsdDownsampler* ds) { return ds ? ds->output_mult : 0; }
