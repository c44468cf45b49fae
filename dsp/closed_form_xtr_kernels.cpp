// Scalar reference kernel and the run-time choice between kernels.
#include "dsp/closed_form_xtr_kernels.h"
#include "base/cpu_kernels.h"

// Computes resampler dot products in plain scalar double arithmetic and chooses a kernel table at
// run time. The grid routine feeds the frames routine one output at a time, so both give identical
// bits. The choice tries AVX-512, then AVX2, and falls back to scalar, which needs no CPU check.
const CfxKernel* cfx_kernel_avx2_table();
const CfxKernel* cfx_kernel_avx512_table();

namespace {

// The reference: every product summed in tap order, one output at a time.
void scalar_frames(const double* const* x, size_t xstride, unsigned nch, const double* const* h,
                   unsigned outs, unsigned taps, float* const* out) {
  for (unsigned g = 0; g < outs; g++) {
    const double* hg = h[g];
    for (unsigned c = 0; c < nch; c++) {
      // Input channels lie xstride doubles apart, while each output frame is interleaved.
      const double* xc = x[g] + c * xstride;
      double s = 0.0;
      for (unsigned j = 0; j < taps; j++) s += xc[j] * hg[j];
      out[g][c] = (float)s;
    }
  }
}

void scalar_grid(const double* x, ptrdiff_t xstep, size_t xstride, unsigned nch, const double* h,
                 size_t hstride, unsigned windows, unsigned rows, unsigned taps, float* out, size_t ostep) {
  for (unsigned w = 0; w < windows; w++)
    for (unsigned r = 0; r < rows; r++) {
      const double* xw[1] = {x + (ptrdiff_t)w * xstep};
      const double* hr[1] = {h + r * hstride};
      // With nch 2 and ostep 16, window 1, row 3 starts at out + 22.
      float* o[1] = {out + w * ostep + r * nch};
      scalar_frames(xw, xstride, nch, hr, 1, taps, o);
    }
}

// The null vgrid means no vertical groups, so test it before calling.
const CfxKernel kScalar = {"scalar", scalar_frames, scalar_grid, nullptr};

}  // namespace

const CfxKernel* cfx_kernel_scalar() { return &kScalar; }

const CfxKernel* cfx_kernel_avx2() {
  if (CpuKernels_Allows(CPU_KERNELS_AVX2)) return cfx_kernel_avx2_table();
  return nullptr;
}

const CfxKernel* cfx_kernel_avx512() {
  if (CpuKernels_Allows(CPU_KERNELS_AVX512)) return cfx_kernel_avx512_table();
  return nullptr;
}

const CfxKernel* cfx_kernel_best() {
  // Chosen once, on the first call; later calls return the same table without asking the CPU check
  // again.
  static const CfxKernel* best = [] {
    if (const CfxKernel* k = cfx_kernel_avx512()) return k;
    if (const CfxKernel* k = cfx_kernel_avx2()) return k;
    return cfx_kernel_scalar();
  }();
  return best;
}
