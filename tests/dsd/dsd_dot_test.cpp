// FIR kernels of the DSD filters: every vector kernel this CPU runs against
// the scalar reference (to rounding) and against a fused reference written
// out here (bit for bit), and each output independent of the run it is
// computed in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/cpu_kernels.h"
#include "dsd/dsd_dot.h"

namespace {

std::vector<const DsdDotKernel*> vector_kernels() {
  std::vector<const DsdDotKernel*> ks;
  for (const DsdDotKernel* k : {DsdDot_Avx2(), DsdDot_Avx512()})
    if (k) ks.push_back(k);
  return ks;
}

std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The three forms with the sums written out: fused multiply-adds in tap
// order (what the vector kernels promise), and the size of the terms for a
// rounding bound.
enum Form { kFir, kFir4, kFold, kFoldCentre };

struct KernelRun {
  Form form;
  int taps;  // fir / fir4 taps, fold half length
  int n;
};

struct Data {
  std::vector<float> c, x, y, mid;
  static constexpr int kPad = 1100;  // room before and after every window
};

// Out = the kernel's result; ref_fused and bound per output.
void call(const DsdDotKernel* k, const KernelRun& r, const Data& d, float* out, int first, int n) {
  const float* x = d.x.data() + Data::kPad + first;
  switch (r.form) {
    case kFir: k->fir(d.c.data(), r.taps, x, out, n); break;
    case kFir4: k->fir4(d.c.data(), r.taps, x, out, n); break;
    case kFold: k->fold(d.c.data(), r.taps, x, d.y.data() + Data::kPad + first, nullptr, 0.0f, out, n); break;
    case kFoldCentre:
      k->fold(d.c.data(), r.taps, x, d.y.data() + Data::kPad + first, d.mid.data() + first, 0.37f, out, n);
      break;
  }
}

int outs_per(const KernelRun& r) { return r.form == kFir4 ? 4 : 1; }

void fused(const KernelRun& r, const Data& d, int t, int p, float* value, double* bound) {
  const float* x = d.x.data() + Data::kPad;
  const float* y = d.y.data() + Data::kPad;
  float acc = 0.0f;
  double mag = 0.0;
  for (int j = 0; j < r.taps; j++) {
    float c, v;
    if (r.form == kFir) {
      c = d.c[j], v = x[t + j];
    } else if (r.form == kFir4) {
      c = d.c[4 * j + p], v = x[t + j];
    } else {
      c = d.c[j], v = x[t + j] + y[t - j];
    }
    acc = std::fma(c, v, acc);
    mag += std::fabs((double)c * v);
  }
  if (r.form == kFoldCentre) {
    acc = std::fma(0.37f, d.mid[t], acc);
    mag += std::fabs(0.37 * d.mid[t]);
  }
  *value = acc;
  *bound = mag;
}

}  // namespace

TEST(DsdDotKernels, VectorKernelsMatchTheReferences) {
  std::printf("[DsdDot] best kernel: %s\n", DsdDot_Best()->name);
  const std::vector<const DsdDotKernel*> ks = vector_kernels();
  if (ks.empty()) GTEST_SKIP() << "no vector kernel on this CPU";
  Data d;
  d.c = noise(4 * 300, 1);
  d.x = noise(3000, 2);
  d.y = noise(3000, 3);
  d.mid = noise(3000, 4);
  const KernelRun runs[] = {{kFir, 257, 300}, {kFir, 7, 17},   {kFir, 1, 1},      {kFir4, 257, 129},
                      {kFir4, 3, 15},   {kFir4, 1, 33},  {kFold, 128, 300}, {kFold, 8, 7},
                      {kFold, 1, 16},   {kFoldCentre, 64, 131}, {kFoldCentre, 4, 1}};
  for (const KernelRun& r : runs) {
    const int vals = r.n * outs_per(r);
    std::vector<float> ref(vals);
    call(DsdDot_Scalar(), r, d, ref.data(), 0, r.n);
    for (const DsdDotKernel* k : ks) {
      std::vector<float> got(vals + 1, 12345.0f);
      call(k, r, d, got.data(), 0, r.n);
      EXPECT_EQ(got[vals], 12345.0f) << k->name << ": wrote past the run";
      for (int i = 0; i < vals; i++) {
        float want;
        double mag;
        fused(r, d, i / outs_per(r), i % outs_per(r), &want, &mag);
        ASSERT_EQ(want, got[i]) << k->name << " form " << r.form << " taps " << r.taps << " out " << i;
        ASSERT_NEAR(ref[i], got[i], 1e-6 * (mag + 1e-30) * r.taps) << k->name << " out " << i;
      }
    }
  }
}

// The downsampler's half-band keeps every multiply and add apart and its
// low-pass only adds: all kernels, the scalar one included, give the same
// bits.
TEST(DsdDotKernels, DownsamplerFiltersAreTheSameInEveryKernel) {
  std::vector<const DsdDotKernel*> ks = vector_kernels();
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> c(32), odd(400), cen(400);
  for (double& v : c) v = d(rng) * 0.3;
  for (double& v : odd) v = (float)d(rng);
  for (double& v : cen) v = (float)d(rng);
  for (int n : {1, 3, 8, 17, 300}) {
    std::vector<float> ref(n);
    DsdDot_Scalar()->halfband(c.data(), odd.data(), cen.data(), ref.data(), n);
    for (const DsdDotKernel* k : ks) {
      std::vector<float> got(n + 1, 7.0f);
      k->halfband(c.data(), odd.data(), cen.data(), got.data(), n);
      EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), n * sizeof(float))) << k->name << " n " << n;
      EXPECT_EQ(7.0f, got[n]);
    }
  }
  // Low-pass: random tables, nibble words with stray high bits (only the
  // low four count), runs across the vector kernel's passes.
  std::vector<double> tbl(64 * 16);
  for (double& v : tbl) v = d(rng) * 0.05;
  std::vector<long long> idx(2100 + 128);
  for (long long& v : idx) v = (long long)(rng() & 0xFFFF);
  for (int n : {1, 7, 8, 17, 1030, 2100}) {
    std::vector<float> ref(n);
    DsdDot_Scalar()->anfir(tbl.data(), idx.data(), ref.data(), n);
    double want = 0.0;  // output 0 by hand, block by block
    for (int b = 0; b < 8; b++) {
      double s = tbl[16 * 8 * b + (idx[16 * b] & 15)];
      for (int k = 8 * b + 1; k < 8 * b + 8; k++) s += tbl[16 * k + (idx[2 * k] & 15)];
      want = b == 0 ? s : want + s;
    }
    EXPECT_EQ((float)want, ref[0]);
    for (const DsdDotKernel* k : ks) {
      std::vector<float> got(n + 1, 7.0f);
      k->anfir(tbl.data(), idx.data(), got.data(), n);
      EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), n * sizeof(float))) << k->name << " n " << n;
      EXPECT_EQ(7.0f, got[n]);
    }
  }
}

// The low-pass on packed bits is the nibble form with the nibbles read from
// the bits: every kernel, the scalar one included, against the scalar
// nibble kernel bit for bit, over a buffer that ends 8 bytes past the last
// bit needed (the sanitized builds catch a read further on), and cut into
// runs (each starting on a byte) without a bit changing.
TEST(DsdDotKernels, LowPassOnPackedBitsIsTheNibbleForm) {
  std::vector<const DsdDotKernel*> ks = vector_kernels();
  ks.push_back(DsdDot_Scalar());
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> tbl(64 * 16), lanes(kAnfirLaneDoubles);
  for (double& v : tbl) v = d(rng) * 0.05;
  DsdDot_AnfirLanes(tbl.data(), lanes.data());
  for (int n : {1, 3, 4, 5, 15, 16, 17, 20, 63, 1030, 2100}) {
    const size_t bytes = (size_t)(2 * n + 253) / 8 + 1 + 8;
    std::vector<unsigned char> bits(bytes);
    for (unsigned char& b : bits) b = (unsigned char)rng();
    std::vector<long long> idx(n + 128);
    for (int q = 0; q < n + 126; q++) {
      const int p = 2 * q;
      idx[q] = ((bits[p >> 3] | bits[(p >> 3) + 1] << 8) >> (p & 7)) & 15;
    }
    std::vector<float> ref(n);
    DsdDot_Scalar()->anfir(tbl.data(), idx.data(), ref.data(), n);
    for (const DsdDotKernel* k : ks) {
      std::vector<float> got(n + 1, 7.0f), cut(n, 0.0f);
      k->anfir_bits(tbl.data(), lanes.data(), bits.data(), got.data(), n);
      EXPECT_EQ(0, std::memcmp(ref.data(), got.data(), n * sizeof(float))) << k->name << " n " << n;
      EXPECT_EQ(7.0f, got[n]) << k->name << ": wrote past the run";
      for (int t = 0, len = 4; t < n; t += len, len = len % 36 + 4)
        k->anfir_bits(tbl.data(), lanes.data(), bits.data() + t / 4, cut.data() + t, std::min(len, n - t));
      EXPECT_EQ(0, std::memcmp(ref.data(), cut.data(), n * sizeof(float))) << k->name << " cut, n " << n;
    }
  }
  // The lane table: a nibble's entries for four groups side by side.
  for (int v : {0, 9, 15})
    for (int k : {0, 5, 7})
      for (int h = 0; h < 2; h++)
        for (int j = 0; j < 4; j++)
          EXPECT_EQ(lanes[((2 * v + h) * 8 + k) * 4 + j], tbl[16 * (8 * (j + 4 * h) + k) + v]);
}

// An output has one value whatever run computes it: cut the same outputs
// into runs of every length and compare bits, for each kernel the CPU runs.
TEST(DsdDotKernels, OutputsDoNotDependOnTheRun) {
  std::vector<const DsdDotKernel*> ks = vector_kernels();
  ks.push_back(DsdDot_Scalar());
  Data d;
  d.c = noise(4 * 64, 5);
  d.x = noise(3000, 6);
  d.y = noise(3000, 7);
  d.mid = noise(3000, 8);
  for (const DsdDotKernel* k : ks)
    for (Form f : {kFir, kFir4, kFold, kFoldCentre}) {
      const KernelRun r{f, 61, 200};
      const int per = outs_per(r);
      std::vector<float> whole(r.n * per), cut(r.n * per);
      call(k, r, d, whole.data(), 0, r.n);
      for (int t = 0, len = 1; t < r.n; t += len, len = len % 37 + 1)
        call(k, r, d, cut.data() + t * per, t, std::min(len, r.n - t));
      EXPECT_EQ(0, std::memcmp(whole.data(), cut.data(), whole.size() * sizeof(float))) << k->name << " form " << f;
    }
}

// The symmetric form over long runs (the converters' blocks are thousands
// of outputs) with tables of every length the converters use and around
// them, the windows at every alignment to a cache line, with and without
// the centre term: bit for bit the fused sums in tap order, also when the
// run is cut into calls.
TEST(DsdDotKernels, FoldOverLongRunsAtAnyAlignment) {
  const std::vector<const DsdDotKernel*> ks = vector_kernels();
  if (ks.empty()) GTEST_SKIP() << "no vector kernel on this CPU";
  constexpr int kRoom = 600;  // before and after every window
  const std::vector<float> c = noise(520, 11), mid = noise(1200, 14);
  const std::vector<float> xs = noise(3000 + 2 * kRoom, 12), ys = noise(3000 + 2 * kRoom, 13);
  for (int half : {16, 17, 63, 127, 128, 200, 511, 512, 513})
    for (int n : {64, 127, 1100})
      for (int off : {0, 3, 9})
        for (bool centre : {false, true}) {
          const float* lo = xs.data() + kRoom + off;
          const float* hi = ys.data() + kRoom + 2 * off + 1;
          const float* m = centre ? mid.data() + off : nullptr;
          std::vector<float> want(n);
          for (int t = 0; t < n; t++) {
            float acc = 0.0f;
            for (int j = 0; j < half; j++) acc = std::fma(c[j], lo[t + j] + hi[t - j], acc);
            want[t] = centre ? std::fma(0.37f, m[t], acc) : acc;
          }
          for (const DsdDotKernel* k : ks) {
            SCOPED_TRACE(testing::Message() << k->name << " half " << half << " n " << n << " offset " << off
                                            << " centre " << centre);
            std::vector<float> got(n + 1, 12345.0f), cut(n, 0.0f);
            k->fold(c.data(), half, lo, hi, m, 0.37f, got.data(), n);
            EXPECT_EQ(0, std::memcmp(want.data(), got.data(), n * sizeof(float)));
            EXPECT_EQ(got[n], 12345.0f) << "wrote past the run";
            for (int t = 0, len = 1; t < n; t += len, len = len * 7 % 701 + 1) {
              const int l = std::min(len, n - t);
              k->fold(c.data(), half, lo + t, hi + t, m ? m + t : nullptr, 0.37f, cut.data() + t, l);
            }
            EXPECT_EQ(0, std::memcmp(want.data(), cut.data(), n * sizeof(float))) << "cut into calls";
          }
        }
}

// The kernel set in force (the CPU's best, or what SONAVEIL_KERNELS forces)
// is the one every DSD filter runs, and the switch's names parse both ways.
TEST(DsdDotKernelSet, BestIsTheSetInForce) {
  const CpuKernelSet level = CpuKernels_Level();
  const char* want = level >= CPU_KERNELS_AVX2 ? CpuKernels_Name(level) : "scalar";
  EXPECT_STREQ(DsdDot_Best()->name, want);
  EXPECT_EQ(DsdDot_Avx512() != nullptr, CpuKernels_Allows(CPU_KERNELS_AVX512));
  for (int s = CPU_KERNELS_SCALAR; s <= CPU_KERNELS_AVX512; ++s)
    EXPECT_EQ(CpuKernels_Parse(CpuKernels_Name((CpuKernelSet)s)), s);
  EXPECT_EQ(CpuKernels_Parse("AVX2"), -1);
  EXPECT_EQ(CpuKernels_Parse(""), -1);
  EXPECT_EQ(CpuKernels_Parse(nullptr), -1);
}
