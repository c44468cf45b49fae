// Sigma-delta modulators: records, coefficient sets, the portable loops and
// the state guard. The stereo CIFF loops also have a vector kernel
// (hq_sdm_simd.cpp); this file's loops are its reference.

// Each loop is defined by its exact rounding: the scalar and vector kernels
// must agree bit for bit, so no fused multiply-add contraction anywhere.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#else
#pragma GCC optimize("fp-contract=off")
#endif

#include "dsp/hq_sdm.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/cpu_kernels.h"
#include "base/process_log.h"

#if defined(__x86_64__)
#define SDM_HAVE_X86_KERNELS 1
// Vector kernels (hq_sdm_simd.cpp): frames [j0, j1) of a stereo CIFF7 or
// CIFF9 call (j0 = 0 or just after a guard point), state loaded from and
// stored back to s; they stop early just after a guard point whose check a
// state fails and return where they stopped (else j1), the caller's guard
// then clears it. Input interleaved, or two planes (l, r).
int sdm_ciff7_stereo_sse2(SdmState* s, const float* in, float* out, int j0, int j1);
int sdm_ciff9_stereo_sse2(SdmState* s, const float* in, float* out, int j0, int j1);
int sdm_ciff7_planar_sse2(SdmState* s, const float* l, const float* r, float* out, int j0, int j1);
int sdm_ciff9_planar_sse2(SdmState* s, const float* l, const float* r, float* out, int j0, int j1);
// The same built with the AVX2 encodings (after a CPU check only).
int sdm_ciff7_stereo_avx2(SdmState* s, const float* in, float* out, int j0, int j1);
int sdm_ciff9_stereo_avx2(SdmState* s, const float* in, float* out, int j0, int j1);
int sdm_ciff7_planar_avx2(SdmState* s, const float* l, const float* r, float* out, int j0, int j1);
int sdm_ciff9_planar_avx2(SdmState* s, const float* l, const float* r, float* out, int j0, int j1);
// The same for a stereo CRFB7 / CRFB9 (single precision).
void sdm_crfb7_stereo_sse2(SdmState* s, const float* in, float* out, int j0, int j1);
void sdm_crfb9_stereo_sse2(SdmState* s, const float* in, float* out, int j0, int j1);
#endif

const float g_sdm_coeff_cifb5[5] = {0.404f, 0.282f, 0.142f, 0.053f, 0.012f};
const float g_sdm_coeff_cifb7[7] = {0.272f, 0.218f, 0.139f, 0.071f, 0.029f, 0.008f, 0.002f};
const float g_sdm_coeff_cifb9[9] = {0.246f, 0.209f, 0.155f, 0.1f,  0.055f,
                                    0.024f, 0.008f, 0.003f, 0.001f};
const float g_sdm_coeff_crfb7_a[7] = {0.206f, 0.149f, 0.088f, 0.045f, 0.017f, 0.004f, 0.001f};
const float g_sdm_coeff_crfb7_g[3] = {0.004f, 0.008f, 0.011f};
const float g_sdm_coeff_crfb9_a[9] = {0.113f, 0.094f, 0.074f, 0.05f, 0.029f,
                                      0.014f, 0.005f, 0.002f, 0.0f};
const float g_sdm_coeff_crfb9_g[4] = {0.002f, 0.004f, 0.005f, 0.007f};

const double g_ciff7_a64[7] = {0.9272478067440567,    0.3318852807729304,   0.07436036204001915,
                               0.011139068483429816,  0.0011402515968492247, 7.429109459710249e-05,
                               2.398474825465323e-06};
const double g_ciff7_g64[3] = {0.0005851055748669475, 0.001296011692414502, 0.0018407606701712253};
const double g_ciff7_g128[3] = {0.00014621757641778834, 0.000323714493009687,
                                0.00045960852847064064};
const double g_ciff7_g256[3] = {3.6550719861597985e-05, 8.091061632737113e-05,
                                0.00011486583680612392};
const double g_ciff7_g512[3] = {9.137679965399496e-06, 2.0227654081842783e-05,
                                2.871645920153098e-05};
const double g_ciff9_a64[9] = {0.8125759116639111,     0.32222807836557593,   0.08114202907219437,
                               0.014203512622050296,   0.00174143849016625,   0.00015478434153146835,
                               7.517488612148425e-06,  2.7075241187599075e-07, -8.983520261018896e-09};
const double g_ciff9_a128[9] = {0.8110112524072304,    0.32479833100089955,   0.0837640563135196,
                                0.015259985231657603,  0.002019534785438596,  0.00019554620761778673,
                                1.275739832932608e-05, 5.511513859884909e-07, 6.946641539773424e-09};
const double g_ciff9_a256[9] = {0.810152202451783,     0.32506744297887397,   0.08427329035387404,
                                0.01549033846256405,   0.0020849304173288425, 0.00020560458052736323,
                                1.416413294814435e-05, 6.305226419207888e-07, 1.2469867916031774e-08};
const double g_ciff9_g64[4] = {0.00025331785245014164, 0.000906263341989899, 0.0016832187169403727,
                               0.002256873730046142};
const double g_ciff9_g128[4] = {6.33334742414949e-05, 0.00022661719084866286,
                                0.00042098190499943006, 0.0005645371346879773};
const double g_ciff9_g256[4] = {1.583361926387272e-05, 5.6657507785354166e-05,
                                0.00010525655519226847, 0.00014115420818248194};
const double g_ciff9_g512[4] = {3.95840481596818e-06, 1.4164376946338542e-05,
                                2.6314138798067118e-05, 3.5288552045620485e-05};

namespace {

// EFM: D polynomials and the gain of B = g * (1 - z^-1)^N.
const double efm_D5[6] = {1, -2.975422109745683, 3.806018119320411, -2.545252868330467,
                          0.8811300754378364, -0.1254306221553556};
const double efm_D7[8] = {1, -4.88489534290773, 10.4640036989992, -12.69007264868183,
                          9.38392003624279, -4.22252519812295, 1.068845286772283,
                          -0.1172608894843758};
const double efm_g5 = 0.3541641810934298;
const double efm_g7 = 0.3424337742282121;

// CRFB7S constants.
const double crfb7s_A[7] = {0.14890831411314998, 0.13188713129458332, 0.015040565412936158,
                            0.07909494863967027, 0.01630541819956482, 0.049518694982073334,
                            0.03545112961478655};
const double crfb7s_G[3] = {0.03887908535826471, 0.07938062086416553, 0.0518284894180924};
const double g_crfb7s_a[7] = {0.9909727262239028, 0.6094780439862756, 1.3236818888730906,
                              0.03157029303573959, -1.5601875262177336, -0.3526109362404583,
                              0.2821619308363473};
const double crfb7s_B = -0.2624944530717046;
const double crfb7s_limit = 4.0;

// Guard limits. The CIFF integrators legitimately reach about 2e5 (CIFF7) and
// far more in the ninth-order chain; the other loops keep their states below
// about 30 wherever they are stable (EFM diverges above an input of about
// 0.62), so 1e6 only catches real divergence and non-numbers.
const double kGuardCiff7 = 1e12;
const double kGuardCiff9 = 1e15;
const double kGuardOther = 1e6;

bool valid_dsd_rate(int r) {
  return r == 8 || r == 16 || r == 32 || r == 64 || r == 128 || r == 256 || r == 512;
}

void ciff7_pick(int dsd_rate, const double** a, const double** g) {
  *a = g_ciff7_a64;
  if (dsd_rate >= 512)
    *g = g_ciff7_g512;
  else if (dsd_rate >= 256)
    *g = g_ciff7_g256;
  else if (dsd_rate >= 128)
    *g = g_ciff7_g128;
  else
    *g = g_ciff7_g64;
}

void ciff9_pick(int dsd_rate, const double** a, const double** g) {
  if (dsd_rate >= 512) {
    *a = g_ciff9_a256;
    *g = g_ciff9_g512;
  } else if (dsd_rate >= 256) {
    *a = g_ciff9_a256;
    *g = g_ciff9_g256;
  } else if (dsd_rate >= 128) {
    *a = g_ciff9_a128;
    *g = g_ciff9_g128;
  } else {
    *a = g_ciff9_a64;
    *g = g_ciff9_g64;
  }
}

const float* cifb_table(int order) {
  return order == 5 ? g_sdm_coeff_cifb5 : order == 7 ? g_sdm_coeff_cifb7 : g_sdm_coeff_cifb9;
}

int cifb_order(int order) { return order <= 5 ? 5 : order <= 7 ? 7 : 9; }

void efm_setup(SdmState* s, int n) {
  const double* d = n == 5 ? efm_D5 : efm_D7;
  const double g = n == 5 ? efm_g5 : efm_g7;
  double binom = 1;  // C(n, i)
  for (int i = 0; i <= n; i++) {
    const double b = ((i & 1) ? -g : g) * binom;
    s->efm_FF[i] = d[i] - b;
    binom = binom * (n - i) / (i + 1);
  }
  for (int k = 0; k < n; k++) s->efm_FB[k] = d[k + 1];
  s->efm_order = n;
}

void sdm_select_coefficients(SdmState* s, int order) {
  switch (s->mod_type) {
    case SDM_TYPE_CIFB:
    case SDM_TYPE_CIFF9:
      s->order = s->max_order = cifb_order(order);
      s->coeff = cifb_table(s->order);
      if (s->mod_type == SDM_TYPE_CIFF9) ciff9_pick(s->dsd_rate, &s->ciff9_a, &s->ciff9_g);
      break;
    case SDM_TYPE_CRFB:
      if (order <= 7) {
        s->order = s->max_order = 7;
        s->num_resonators = 3;
        s->coeff = g_sdm_coeff_crfb7_a;
        s->coeff_g = g_sdm_coeff_crfb7_g;
      } else {
        s->order = s->max_order = 9;
        s->num_resonators = 4;
        s->coeff = g_sdm_coeff_crfb9_a;
        s->coeff_g = g_sdm_coeff_crfb9_g;
      }
      break;
    case SDM_TYPE_EFM:
      s->order = s->max_order = order <= 5 ? 5 : 7;
      efm_setup(s, s->order);
      break;
    case SDM_TYPE_CRFB7S:
      s->order = s->max_order = 7;
      break;
    case SDM_TYPE_CIFF7:
      s->order = s->max_order = 7;
      ciff7_pick(s->dsd_rate, &s->ciff7_a, &s->ciff7_g);
      break;
  }
}

SdmState* sdm_create_impl(int channels, int src_rate, int dsd_rate, int order, int mod_type) {
  if (channels < 1 || channels > 2 || src_rate <= 0 || !valid_dsd_rate(dsd_rate) || mod_type < 0 ||
      mod_type > 5)
    return nullptr;
  SdmState* s = new (std::nothrow) SdmState();
  if (!s) return nullptr;
  s->channels = channels;
  s->src_rate = src_rate;
  s->dsd_rate = dsd_rate;
  s->multiplier = dsd_rate;
  s->mod_type = mod_type;
  s->dsd_level = 1.0f;
  sdm_select_coefficients(s, order);

  const size_t nh = (size_t)channels * s->max_order;
  const size_t nr = (size_t)channels * s->num_resonators;
  s->err = new (std::nothrow) float[nh]();
  s->err_double = new (std::nothrow) double[nh]();
  bool ok = s->err && s->err_double;
  if (ok && nr) {
    s->err2 = new (std::nothrow) float[nr]();
    s->err2_double = new (std::nothrow) double[nr]();
    ok = s->err2 && s->err2_double;
  }
  if (!ok) {
    Sdm_Destroy(s);
    return nullptr;
  }
  s->dither_amp = 0.0f;
  s->rng[0] = 0x01234567u;
  s->rng[1] = 0x89abcdefu;
  s->kernel = Sdm_BestKernel();
  return s;
}

// ---------------------------------------------------------------------------
// Loops. Each loop type runs one channel over a run of input samples with
// its state in locals (fixed order, fully unrolled, so the state stays in
// registers), then stores the state back. Sums add the terms of the newest
// state last, which keeps the dependency on the previous output short.

inline uint32_t sdm_xor32(uint32_t& r) {
  r ^= r << 13;
  r ^= r >> 17;
  r ^= r << 5;
  return r;
}

// Triangular value in (-amp, +amp), single precision; two generator steps.
inline float sdm_tpdf(uint32_t& r, float amp) {
  const float k = 2.3283064365386963e-10f;  // 2^-32
  const float r1 = (float)sdm_xor32(r);
  const float r2 = (float)sdm_xor32(r);
  return (r1 * k + r2 * k - 1.0f) * amp;
}

inline float limit_unit(float x) { return x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : x; }

// The CIFF input: halved and limited to +-0.5 (a NaN passes on to the guard).
inline double ciff_input(float x) { return x > 1.0f ? 0.5 : x < -1.0f ? -0.5 : 0.5 * (double)x; }

// First value that trips the guard (|v| > limit or not a number).
template <typename T>
bool first_bad(const T* v, int n, double limit, double* bad) {
  for (int i = 0; i < n; i++) {
    const double a = std::fabs((double)v[i]);
    if (!(a <= limit)) {
      *bad = a;
      return true;
    }
  }
  return false;
}

// Where one channel's input and output sit: input i at in[i * in_stride],
// its b-th value at out[i * frame_stride + b * step_stride].
struct ChannelRun {
  const float* in;
  ptrdiff_t in_stride;
  float* out;
  ptrdiff_t frame_stride;
  ptrdiff_t step_stride;
  int count;  // input samples
  int m;      // values per input sample
};

// Quantizer of types 0, 1 and 2: +level for v >= 0, else -level (a NaN
// gives -level).
template <typename T>
inline T quantize(T v, float level) {
  return v >= T(0) ? T(level) : T(-level);
}

template <typename T>
T* err_hist(SdmState* s) {
  if constexpr (sizeof(T) == sizeof(float)) return (T*)s->err;
  else return (T*)s->err_double;
}

template <typename T>
T* err_res(SdmState* s) {
  if constexpr (sizeof(T) == sizeof(float)) return (T*)s->err2;
  else return (T*)s->err2_double;
}

// Type 0: error feedback through the CIFB table (N = 5, 7, 9).
template <typename T, int N>
struct CifbLoop {
  static void run(SdmState* s, int ch, const ChannelRun& r) {
    T* hp = err_hist<T>(s) + ch * s->max_order;
    T h[N], c[N];
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) {
      h[i] = hp[i];
      c[i] = (T)s->coeff[i];
    }
    const float amp = s->dither_amp, level = s->dsd_level;
    uint32_t rng = s->rng[ch];
    for (int i = 0; i < r.count; i++) {
      const T x = (T)r.in[i * r.in_stride];
      float* o = r.out + i * r.frame_stride;
      for (int b = 0; b < r.m; b++) {
        T acc = 0;
#pragma GCC unroll 16
        for (int k = N - 1; k >= 0; k--) acc += c[k] * h[k];
        T v = x - acc;
        if (amp > 0.0f) v += (T)sdm_tpdf(rng, amp);
        const T q = quantize(v, level);
#pragma GCC unroll 16
        for (int k = N - 1; k > 0; k--) h[k] = h[k - 1];
        h[0] = q - v;
        o[b * r.step_stride] = (float)q;
      }
    }
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) hp[i] = h[i];
    s->rng[ch] = rng;
  }
  static bool scan(SdmState* s, int ch, double* bad) {
    return first_bad(err_hist<T>(s) + ch * s->max_order, s->max_order, kGuardOther, bad);
  }
};

// Type 1 (N = 7 with 3 resonators, 9 with 4): the CIFB-style error feedback
// through the a table, plus resonator integrators that accumulate the
// encoding error (input - output) and push the quantizer input back toward
// the input. They force the long-term mean of the output onto the input, so
// DC and audio pass at unity gain. The input is limited to full scale: a
// 1-bit stream cannot carry more, and beyond it the integrators only wind up.
template <typename T, int N, int R>
struct CrfbLoop {
  static void run(SdmState* s, int ch, const ChannelRun& r) {
    T* hp = err_hist<T>(s) + ch * s->max_order;
    T* rp = err_res<T>(s) + ch * R;
    T h[N], a[N], res[R], g[R];
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) {
      h[i] = hp[i];
      a[i] = (T)s->coeff[i];
    }
#pragma GCC unroll 16
    for (int k = 0; k < R; k++) {
      res[k] = rp[k];
      g[k] = (T)s->coeff_g[k];
    }
    const float amp = s->dither_amp, level = s->dsd_level;
    uint32_t rng = s->rng[ch];
    for (int i = 0; i < r.count; i++) {
      const T x = (T)limit_unit(r.in[i * r.in_stride]);
      float* o = r.out + i * r.frame_stride;
      for (int b = 0; b < r.m; b++) {
        T acc = 0;
#pragma GCC unroll 16
        for (int k = N - 1; k >= 0; k--) acc += a[k] * h[k];
        T accg = 0;
#pragma GCC unroll 16
        for (int k = 0; k < R; k++) accg += g[k] * res[k];
        T v = (x - acc) + accg;
        if (amp > 0.0f) v += (T)sdm_tpdf(rng, amp);
        const T q = quantize(v, level);
        const T d = x - q;
#pragma GCC unroll 16
        for (int k = 0; k < R; k++) res[k] += d;
#pragma GCC unroll 16
        for (int k = N - 1; k > 0; k--) h[k] = h[k - 1];
        h[0] = q - v;
        o[b * r.step_stride] = (float)q;
      }
    }
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) hp[i] = h[i];
#pragma GCC unroll 16
    for (int k = 0; k < R; k++) rp[k] = res[k];
    s->rng[ch] = rng;
  }
  static bool scan(SdmState* s, int ch, double* bad) {
    return first_bad(err_hist<T>(s) + ch * s->max_order, s->max_order, kGuardOther, bad) ||
           first_bad(err_res<T>(s) + ch * R, R, kGuardOther, bad);
  }
};

// Type 2 (N = 5, 7): error feedback with a pole/zero filter, double.
template <int N>
struct EfmLoop {
  static void run(SdmState* s, int ch, const ChannelRun& r) {
    double q[N + 1], p[N], ff[N + 1], fb[N];
#pragma GCC unroll 16
    for (int i = 0; i <= N; i++) {
      q[i] = s->efm_qhist[ch][i];
      ff[i] = s->efm_FF[i];
    }
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) {
      p[i] = s->efm_phist[ch][i];
      fb[i] = s->efm_FB[i];
    }
    const float amp = s->dither_amp, level = s->dsd_level;
    uint32_t rng = s->rng[ch];
    auto step = [&](double x) __attribute__((always_inline)) {
      double sf = 0, sb = 0;
#pragma GCC unroll 16
      for (int k = N; k >= 0; k--) sf += ff[k] * q[k];
#pragma GCC unroll 16
      for (int k = N - 1; k >= 0; k--) sb += fb[k] * p[k];
      const double acc = sf - sb;
      double v = x - acc;
      if (amp > 0.0f) v += (double)sdm_tpdf(rng, amp);
      const double y = quantize(v, level);
#pragma GCC unroll 16
      for (int k = N; k > 0; k--) q[k] = q[k - 1];
      q[0] = y - v;
#pragma GCC unroll 16
      for (int k = N - 1; k > 0; k--) p[k] = p[k - 1];
      p[0] = acc;
      return (float)y;
    };
    if (r.m == 1) {
      for (int i = 0; i < r.count; i++) r.out[i * r.frame_stride] = step((double)r.in[i * r.in_stride]);
    } else {
      for (int i = 0; i < r.count; i++) {
        const double x = (double)r.in[i * r.in_stride];
        float* o = r.out + i * r.frame_stride;
        for (int b = 0; b < r.m; b++) o[b * r.step_stride] = step(x);
      }
    }
#pragma GCC unroll 16
    for (int i = 0; i <= N; i++) s->efm_qhist[ch][i] = q[i];
#pragma GCC unroll 16
    for (int i = 0; i < N; i++) s->efm_phist[ch][i] = p[i];
    s->rng[ch] = rng;
  }
  static bool scan(SdmState* s, int ch, double* bad) {
    return first_bad(s->efm_qhist[ch], N + 1, kGuardOther, bad) ||
           first_bad(s->efm_phist[ch], N, kGuardOther, bad);
  }
};

// Type 3: fixed 7th-order resonator chain, states limited to +-4.
struct Crfb7sLoop {
  static double clamp4(double v) {
    return v > crfb7s_limit ? crfb7s_limit : v < -crfb7s_limit ? -crfb7s_limit : v;
  }
  static void run(SdmState* s, int ch, const ChannelRun& r) {
    const double* A = crfb7s_A;
    const double* G = crfb7s_G;
    const double* C = g_crfb7s_a;
    double st[7];
#pragma GCC unroll 16
    for (int i = 0; i < 7; i++) st[i] = s->crfb7s_s[ch][i];
    double up = s->crfb7s_uprev[ch], vp = s->crfb7s_v[ch];
    const float level = s->dsd_level;
    for (int i = 0; i < r.count; i++) {
      const double x = (double)r.in[i * r.in_stride];
      float* o = r.out + i * r.frame_stride;
      for (int b = 0; b < r.m; b++) {
        const double e = x - vp;
        const double o0 = st[0], o1 = st[1], o2 = st[2], o3 = st[3], o4 = st[4], o5 = st[5],
                     o6 = st[6];
        st[0] = clamp4(o0 + A[0] * up);
        st[1] = clamp4(o1 + A[1] * o0 - G[0] * o2);
        st[2] = clamp4(o2 + A[2] * o1);
        st[3] = clamp4(o3 + A[3] * o2 - G[1] * o4);
        st[4] = clamp4(o4 + A[4] * o3);
        st[5] = clamp4(o5 + A[5] * o4 - G[2] * o6);
        st[6] = clamp4(o6 + A[6] * o5);
        double y = crfb7s_B * e;
#pragma GCC unroll 16
        for (int k = 0; k < 7; k++) y += C[k] * st[k];
        const float out = y < 0 ? -level : level;
        up = e;
        vp = (double)out;
        o[b * r.step_stride] = out;
      }
    }
#pragma GCC unroll 16
    for (int i = 0; i < 7; i++) s->crfb7s_s[ch][i] = st[i];
    s->crfb7s_uprev[ch] = up;
    s->crfb7s_v[ch] = vp;
  }
  static bool scan(SdmState* s, int ch, double* bad) {
    return first_bad(s->crfb7s_s[ch], 7, kGuardOther, bad);
  }
};

// Types 4 and 5: feed-forward integrator chains with resonator pairs, on a
// state array (the record's or a caller's copy). The SSE2 kernel computes
// exactly the same expressions in the same order.
template <int N>
void ciff_run(double* st, double* prev, const double* a, const double* g, float level,
              const ChannelRun& r) {
  double s0 = st[0], s1 = st[1], s2 = st[2], s3 = st[3], s4 = st[4], s5 = st[5], s6 = st[6];
  double s7 = 0, s8 = 0;
  if constexpr (N == 9) {
    s7 = st[7];
    s8 = st[8];
  }
  double pv = *prev;
  auto step = [&](double u) __attribute__((always_inline)) {
    const double n0 = s0 + u - pv;
    const double n1 = s0 + s1 - g[0] * s2;
    const double n2 = s1 + s2;
    const double n3 = s2 + s3 - g[1] * s4;
    const double n4 = s3 + s4;
    const double n5 = s4 + s5 - g[2] * s6;
    const double n6 = s5 + s6;
    double q;
    if constexpr (N == 9) {
      const double n7 = s6 + s7 - g[3] * s8;
      const double n8 = s7 + s8;
      q = (u + a[3] * n3) + (((a[4] * n4 + a[5] * n5) + (a[6] * n6 + a[7] * n7)) + a[8] * n8);
      s7 = n7;
      s8 = n8;
    } else {
      q = (u + a[3] * n3) + ((a[4] * n4 + a[5] * n5) + a[6] * n6);
    }
    const double y = ((q + a[2] * n2) + a[1] * n1) + a[0] * n0;
    // The sign bit decides: negative values and -0.0 give -1.
    pv = std::copysign(1.0, y);
    s0 = n0;
    s1 = n1;
    s2 = n2;
    s3 = n3;
    s4 = n4;
    s5 = n5;
    s6 = n6;
    return (float)pv * level;
  };
  if (r.m == 1) {  // the converters' case: one value per input sample
    for (int i = 0; i < r.count; i++)
      r.out[i * r.frame_stride] = step(ciff_input(r.in[i * r.in_stride]));
  } else {
    for (int i = 0; i < r.count; i++) {
      const double u = ciff_input(r.in[i * r.in_stride]);
      float* o = r.out + i * r.frame_stride;
      for (int b = 0; b < r.m; b++) o[b * r.step_stride] = step(u);
    }
  }
  st[0] = s0;
  st[1] = s1;
  st[2] = s2;
  st[3] = s3;
  st[4] = s4;
  st[5] = s5;
  st[6] = s6;
  if constexpr (N == 9) {
    st[7] = s7;
    st[8] = s8;
  }
  *prev = pv;
}

template <int N>
struct CiffLoop {
  static double* states(SdmState* s, int ch) { return N == 7 ? s->ciff7_s[ch] : s->ciff9_s[ch]; }
  static double* prevs(SdmState* s) { return N == 7 ? s->ciff7_prev : s->ciff9_prev; }
  static double limit() { return N == 7 ? kGuardCiff7 : kGuardCiff9; }
  static void run(SdmState* s, int ch, const ChannelRun& r) {
    ciff_run<N>(states(s, ch), prevs(s) + ch, N == 7 ? s->ciff7_a : s->ciff9_a,
                N == 7 ? s->ciff7_g : s->ciff9_g, s->dsd_level, r);
  }
  static bool scan(SdmState* s, int ch, double* bad) {
    return first_bad(states(s, ch), N, limit(), bad);
  }
};

const char* guard_name(const SdmState* s, char* buf, size_t len) {
  switch (s->mod_type) {
    case SDM_TYPE_CIFB: std::snprintf(buf, len, "CIFB%d", s->order); break;
    case SDM_TYPE_CRFB: std::snprintf(buf, len, "CRFB%d", s->order); break;
    case SDM_TYPE_EFM: std::snprintf(buf, len, "EFM%d", s->efm_order); break;
    case SDM_TYPE_CRFB7S: std::snprintf(buf, len, "CRFB7S"); break;
    case SDM_TYPE_CIFF7: std::snprintf(buf, len, "CIFF7"); break;
    default: std::snprintf(buf, len, "CIFF9"); break;
  }
  return buf;
}

// Counts a trip and logs the first three, then every thousandth. The state
// has already been cleared by the caller.
void sdm_guard_trip(SdmState* s, double bad) {
  const unsigned long long n = s->guard_trips.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 3 || n % 1000 == 0) {
    char name[16];
    write_logf("[SDM] state guard: %s peak|s| %.3e > %.0e, stream reset #%llu\n",
               guard_name(s, name, sizeof name), bad, Sdm_GuardLimit(s->mod_type), n);
  }
}

// Checks every state of every channel in order; a trip resets the whole
// modulator. Single-threaded callers only (Sdm_Process, Sdm_ProcessDouble).
template <class Loop>
void guard_all(SdmState* s) {
  double bad = 0;
  for (int c = 0; c < s->channels; c++) {
    if (Loop::scan(s, c, &bad)) {
      Sdm_Reset(s);
      sdm_guard_trip(s, bad);
      return;
    }
  }
}

// End (exclusive) of the run of frames that starts at j0: every run ends
// right after a guard point (frame 0, 32, 64, ...) or at the end of the call.
inline int run_end(int j0, int frames) {
  return std::min(frames, j0 == 0 ? 1 : j0 + kSdmGuardEvery);
}

// Drives one loop type over a Sdm_Process call. Between two guard points
// each channel runs on its own, which gives the same result as
// frame-by-frame order because the channels only meet at the guard.
template <class Loop>
void run_scalar(SdmState* s, const float* in, float* out, int frames) {
  const int ch = s->channels;
  const int m = s->multiplier;
  for (int j0 = 0; j0 < frames;) {
    const int j1 = run_end(j0, frames);
    for (int c = 0; c < ch; c++) {
      const ChannelRun r{in + (size_t)j0 * ch + c, ch, out + ((size_t)j0 * ch + c) * m,
                         (ptrdiff_t)ch * m, 1, j1 - j0, m};
      Loop::run(s, c, r);
    }
    if ((j1 - 1) % kSdmGuardEvery == 0) guard_all<Loop>(s);
    j0 = j1;
  }
}

// The stereo CIFF kernels of s->kernel (interleaved and two-plane input);
// NULL for the scalar loop.
using CiffStereoKernel = int (*)(SdmState*, const float*, float*, int, int);
using CiffPlanarKernel = int (*)(SdmState*, const float*, const float*, float*, int, int);
struct CiffKernels {
  CiffStereoKernel stereo;
  CiffPlanarKernel planar;
};

template <int N>
CiffKernels ciff_kernels(const SdmState* s) {
#if SDM_HAVE_X86_KERNELS
  if (s->channels == 2 && s->kernel == SDM_KERNEL_AVX2)
    return N == 7 ? CiffKernels{sdm_ciff7_stereo_avx2, sdm_ciff7_planar_avx2}
                  : CiffKernels{sdm_ciff9_stereo_avx2, sdm_ciff9_planar_avx2};
  if (s->channels == 2 && s->kernel == SDM_KERNEL_SSE2)
    return N == 7 ? CiffKernels{sdm_ciff7_stereo_sse2, sdm_ciff7_planar_sse2}
                  : CiffKernels{sdm_ciff9_stereo_sse2, sdm_ciff9_planar_sse2};
#endif
  (void)s;
  return {nullptr, nullptr};
}

// A vector kernel over a whole call: it runs until the end or until a
// guard point whose check fails; the guard then runs here (it also runs at
// a guard point that ends the call, as the scalar drive does).
template <int N, class Run>
void drive_ciff(SdmState* s, int frames, Run run) {
  for (int j0 = 0; j0 < frames;) {
    const int j = run(j0);
    if ((j - 1) % kSdmGuardEvery == 0) guard_all<CiffLoop<N>>(s);
    j0 = j;
  }
}

template <int N>
void run_ciff(SdmState* s, const float* in, float* out, int frames) {
  if (const CiffStereoKernel k = ciff_kernels<N>(s).stereo) {
    drive_ciff<N>(s, frames, [&](int j0) { return k(s, in, out, j0, frames); });
    return;
  }
  run_scalar<CiffLoop<N>>(s, in, out, frames);
}

// One channel of a CIFF loop with free strides. The state is a local copy
// for the whole call and the guard looks only at this channel, so two
// threads running the two channels share nothing but the atomic counter.
template <int N>
void run_ciff_channel(SdmState* s, const float* in, int in_stride, float* out, int out_stride,
                      int out_idx0, int frames, int c) {
  const int m = s->multiplier;
  double* home = CiffLoop<N>::states(s, c);
  double* home_prev = CiffLoop<N>::prevs(s) + c;
  const double* a = N == 7 ? s->ciff7_a : s->ciff9_a;
  const double* g = N == 7 ? s->ciff7_g : s->ciff9_g;
  double st[N];
  std::memcpy(st, home, sizeof st);
  double pv = *home_prev;
  for (int i0 = 0; i0 < frames;) {
    const int i1 = run_end(i0, frames);
    const ChannelRun r{in + (ptrdiff_t)i0 * in_stride, in_stride,
                       out + out_idx0 + (ptrdiff_t)i0 * m * out_stride, (ptrdiff_t)m * out_stride,
                       out_stride, i1 - i0, m};
    ciff_run<N>(st, &pv, a, g, s->dsd_level, r);
    double bad;
    if ((i1 - 1) % kSdmGuardEvery == 0 && first_bad(st, N, CiffLoop<N>::limit(), &bad)) {
      std::memset(st, 0, sizeof st);
      pv = 0;
      sdm_guard_trip(s, bad);
    }
    i0 = i1;
  }
  std::memcpy(home, st, sizeof st);
  *home_prev = pv;
}

template <typename T>
void run_cifb(SdmState* s, const float* in, float* out, int frames) {
  if (s->order == 5)
    run_scalar<CifbLoop<T, 5>>(s, in, out, frames);
  else if (s->order == 7)
    run_scalar<CifbLoop<T, 7>>(s, in, out, frames);
  else
    run_scalar<CifbLoop<T, 9>>(s, in, out, frames);
}

template <typename T>
void run_crfb(SdmState* s, const float* in, float* out, int frames) {
#if SDM_HAVE_X86_KERNELS
  if (sizeof(T) == sizeof(float) && s->channels == 2 && s->kernel >= SDM_KERNEL_SSE2) {
    for (int j0 = 0; j0 < frames;) {
      const int j1 = run_end(j0, frames);
      if (s->order == 7) {
        sdm_crfb7_stereo_sse2(s, in, out, j0, j1);
        if ((j1 - 1) % kSdmGuardEvery == 0) guard_all<CrfbLoop<T, 7, 3>>(s);
      } else {
        sdm_crfb9_stereo_sse2(s, in, out, j0, j1);
        if ((j1 - 1) % kSdmGuardEvery == 0) guard_all<CrfbLoop<T, 9, 4>>(s);
      }
      j0 = j1;
    }
    return;
  }
#endif
  if (s->order == 7)
    run_scalar<CrfbLoop<T, 7, 3>>(s, in, out, frames);
  else
    run_scalar<CrfbLoop<T, 9, 4>>(s, in, out, frames);
}

void run_efm(SdmState* s, const float* in, float* out, int frames) {
  if (s->efm_order == 5)
    run_scalar<EfmLoop<5>>(s, in, out, frames);
  else
    run_scalar<EfmLoop<7>>(s, in, out, frames);
}

}  // namespace

// ---------------------------------------------------------------------------

SdmState* Sdm_CreateEx(int channels, int src_rate, int dsd_rate, int order, int mod_type) {
  return sdm_create_impl(channels, src_rate, dsd_rate, order, mod_type);
}

SdmState* Sdm_Create(int channels, int src_rate, int dsd_rate, int order) {
  return sdm_create_impl(channels, src_rate, dsd_rate, order, SDM_TYPE_CRFB);
}

SdmState* Sdm_CreateCiff7(int channels, int src_rate, int dsd_rate) {
  return sdm_create_impl(channels, src_rate, dsd_rate, 7, SDM_TYPE_CIFF7);
}

SdmState* Sdm_CreateCiff9(int channels, int src_rate, int dsd_rate) {
  return sdm_create_impl(channels, src_rate, dsd_rate, 9, SDM_TYPE_CIFF9);
}

void Sdm_Destroy(SdmState* s) {
  if (!s) return;
  delete[] s->err;
  delete[] s->err2;
  delete[] s->err_double;
  delete[] s->err2_double;
  delete s;
}

void Sdm_Reset(SdmState* s) {
  if (!s) return;
  const size_t nh = (size_t)s->channels * s->max_order;
  const size_t nr = (size_t)s->channels * s->num_resonators;
  if (s->err) std::fill(s->err, s->err + nh, 0.0f);
  if (s->err_double) std::fill(s->err_double, s->err_double + nh, 0.0);
  if (s->err2) std::fill(s->err2, s->err2 + nr, 0.0f);
  if (s->err2_double) std::fill(s->err2_double, s->err2_double + nr, 0.0);
  for (int c = 0; c < s->channels; c++) {
    switch (s->mod_type) {
      case SDM_TYPE_EFM:
        std::fill(s->efm_qhist[c], s->efm_qhist[c] + s->efm_order + 1, 0.0);
        std::fill(s->efm_phist[c], s->efm_phist[c] + s->efm_order, 0.0);
        break;
      case SDM_TYPE_CRFB7S:
        std::fill(s->crfb7s_s[c], s->crfb7s_s[c] + 7, 0.0);
        s->crfb7s_uprev[c] = 0;
        s->crfb7s_v[c] = 0;
        break;
      case SDM_TYPE_CIFF7:
        std::fill(s->ciff7_s[c], s->ciff7_s[c] + 7, 0.0);
        s->ciff7_prev[c] = 0;
        break;
      case SDM_TYPE_CIFF9:
        std::fill(s->ciff9_s[c], s->ciff9_s[c] + 9, 0.0);
        s->ciff9_prev[c] = 0;
        break;
      default:
        break;
    }
  }
}

void Sdm_SetMultiplier(SdmState* s, int multiplier) {
  if (!s || multiplier <= 0) return;
  s->multiplier = multiplier;
  s->dsd_level = 1.0f;
}

void Sdm_SetDither(SdmState* s, float amplitude) {
  if (!s) return;
  s->dither_amp = amplitude > 0.0f ? amplitude : 0.0f;
}

int Sdm_GetMultiplier(SdmState* s) { return s ? s->multiplier : 0; }
int Sdm_GetSrcRate(SdmState* s) { return s ? s->src_rate : 0; }
int Sdm_GetDSDRate(SdmState* s) { return s ? s->dsd_rate : 0; }
int Sdm_GetOrder(SdmState* s) { return s ? s->order : 0; }
int Sdm_GetModType(SdmState* s) { return s ? s->mod_type : 0; }

int Sdm_SupportsChannelSplit(const SdmState* s) {
  return s && s->channels == 2 && (s->mod_type == SDM_TYPE_CIFF7 || s->mod_type == SDM_TYPE_CIFF9);
}

int Sdm_Process(SdmState* s, const float* pcm_in, float* dsd_out, int frames) {
  if (!s || !pcm_in || !dsd_out || frames <= 0) return 0;
  switch (s->mod_type) {
    case SDM_TYPE_CIFB: run_cifb<float>(s, pcm_in, dsd_out, frames); break;
    case SDM_TYPE_CRFB: run_crfb<float>(s, pcm_in, dsd_out, frames); break;
    case SDM_TYPE_EFM: run_efm(s, pcm_in, dsd_out, frames); break;
    case SDM_TYPE_CRFB7S: run_scalar<Crfb7sLoop>(s, pcm_in, dsd_out, frames); break;
    case SDM_TYPE_CIFF7: run_ciff<7>(s, pcm_in, dsd_out, frames); break;
    default: run_ciff<9>(s, pcm_in, dsd_out, frames); break;
  }
  return frames * s->multiplier;
}

int Sdm_ProcessStereo(SdmState* s, const float* left, const float* right, float* dsd_out, int frames) {
  if (!s || !left || !right || !dsd_out || frames <= 0 || s->channels != 2) return 0;
  const CiffPlanarKernel k = s->mod_type == SDM_TYPE_CIFF7   ? ciff_kernels<7>(s).planar
                             : s->mod_type == SDM_TYPE_CIFF9 ? ciff_kernels<9>(s).planar
                                                             : nullptr;
  if (k) {
    auto run = [&](int j0) { return k(s, left, right, dsd_out, j0, frames); };
    if (s->mod_type == SDM_TYPE_CIFF7)
      drive_ciff<7>(s, frames, run);
    else
      drive_ciff<9>(s, frames, run);
    return frames * s->multiplier;
  }
  // Any other loop: through Sdm_Process a piece at a time. Each piece is a
  // whole number of guard periods, so the guard points fall where one call
  // puts them.
  constexpr int kPiece = 1024;
  static_assert(kPiece % kSdmGuardEvery == 0, "pieces of whole guard periods");
  float pair[2 * kPiece];
  for (int done = 0; done < frames;) {
    const int n = frames - done < kPiece ? frames - done : kPiece;
    for (int j = 0; j < n; j++) {
      pair[2 * j] = left[done + j];
      pair[2 * j + 1] = right[done + j];
    }
    Sdm_Process(s, pair, dsd_out + (size_t)done * 2 * s->multiplier, n);
    done += n;
  }
  return frames * s->multiplier;
}

int Sdm_ProcessCh(SdmState* s, const float* pcm_in, int in_stride, float* dsd_out, int out_stride,
                  int out_idx0, int frames, int ch_idx) {
  if (!s || !pcm_in || !dsd_out || frames <= 0 || ch_idx < 0 || ch_idx >= s->channels ||
      in_stride <= 0 || out_stride <= 0)
    return -1;
  if (s->mod_type == SDM_TYPE_CIFF7)
    run_ciff_channel<7>(s, pcm_in, in_stride, dsd_out, out_stride, out_idx0, frames, ch_idx);
  else if (s->mod_type == SDM_TYPE_CIFF9)
    run_ciff_channel<9>(s, pcm_in, in_stride, dsd_out, out_stride, out_idx0, frames, ch_idx);
  else
    return -1;
  return frames * s->multiplier;
}

int Sdm_ProcessDouble(SdmState* s, const float* pcm_in, float* dsd_out, int frames) {
  if (!s || !pcm_in || !dsd_out || frames <= 0 || !s->err_double) return 0;
  switch (s->mod_type) {
    case SDM_TYPE_CIFB: run_cifb<double>(s, pcm_in, dsd_out, frames); break;
    case SDM_TYPE_CRFB:
      if (!s->err2_double) return 0;
      run_crfb<double>(s, pcm_in, dsd_out, frames);
      break;
    default: return Sdm_Process(s, pcm_in, dsd_out, frames);
  }
  return frames * s->multiplier;
}

int Sdm_BestKernel(void) {
#if SDM_HAVE_X86_KERNELS
  return CpuKernels_Allows(CPU_KERNELS_AVX2) ? SDM_KERNEL_AVX2 : SDM_KERNEL_SSE2;
#else
  return SDM_KERNEL_SCALAR;
#endif
}

const char* Sdm_KernelName(int kernel) {
  switch (kernel) {
    case SDM_KERNEL_SSE2: return "sse2";
    case SDM_KERNEL_AVX2: return "avx2";
    default: return "scalar";
  }
}

double Sdm_GuardLimit(int mod_type) {
  return mod_type == SDM_TYPE_CIFF7 ? kGuardCiff7
         : mod_type == SDM_TYPE_CIFF9 ? kGuardCiff9
                                      : kGuardOther;
}
