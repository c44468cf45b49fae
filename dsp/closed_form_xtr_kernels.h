// Dot-product kernels of the closed-form resampler, one per instruction set.
// The scalar kernel is the reference the vector kernels are tested against;
// the best kernel the CPU runs is picked at run time (never assumed).
//
// Contract:
// - A kernel computes `outs` output frames (1..kCfxMaxGroup): for g < outs
//   and c < nch,
//     out[g][c] = (float) sum over j < taps of x[g][c * xstride + j] * h[g][j]
//   summed in double. taps is even and at least 8.
// - The rounding of each output is fixed by its window, its phase and the
//   channel count: how outputs are batched into calls never changes a bit, so
//   the resampler may group outputs freely and stay independent of how the
//   stream was cut into calls. Vector kernels sum in a different order than
//   the scalar one, so they agree with it only to rounding.
// - Batches whose outputs share one window (x[g] all equal) or one phase
//   (h[g] all equal) load it once; that is what the grouping is for. Grids
//   of windows times rows go to grid(), where each window vector and each
//   row vector serves several sums.
// - Stateless and thread-safe; the tables are static.
#pragma once

#include <cstddef>

struct ClosedFormXtr;

inline constexpr unsigned kCfxMaxGroup = 8;

using CfxVgrid = void (*)(const double* x, ptrdiff_t xstep, size_t xstride, unsigned nch, const double* hg,
                         unsigned windows, unsigned vtaps, float* out, size_t ostep);

struct CfxKernel {
  const char* name;
  void (*frames)(const double* const* x, size_t xstride, unsigned nch, const double* const* h,
                 unsigned outs, unsigned taps, float* const* out);
  // A grid given by strides: windows w < windows at x + w * xstep, rows
  // r < rows at h + r * hstride; output (w, r), channel c,
  // goes to out[w * ostep + r * nch + c] with the bits frames() gives it.
  void (*grid)(const double* x, ptrdiff_t xstep, size_t xstride, unsigned nch, const double* h,
               size_t hstride, unsigned windows, unsigned rows, unsigned taps, float* out, size_t ostep);
  // Vertical groups (NULL where a kernel has none): windows w < windows at
  // x + w * xstep times the 8 columns of a group table hg (vtaps rows of 8
  // doubles, 64-byte aligned); output (w, r), channel c, goes to
  // out[w * ostep + r * nch + c] =
  //   (float) sum over k < vtaps of x[w][c * xstride + k] * hg[8 k + r],
  // summed in double from 0 in tap order with one fused multiply-add per
  // tap: its bits depend on its window and column only.
  CfxVgrid vgrid;
};

const CfxKernel* cfx_kernel_scalar();
// NULL when this CPU lacks the instruction set.
const CfxKernel* cfx_kernel_avx2();
const CfxKernel* cfx_kernel_avx512();
// The fastest kernel this CPU runs.
const CfxKernel* cfx_kernel_best();

// Taps per group table of a record (see closed_form_xtr.cpp), 0 when it
// has none (the ratio has no groups, the CPU's kernels none) or for NULL:
// tests check which path a ratio takes.
unsigned ClosedFormXtr_GroupTaps(const ClosedFormXtr* cx);

// Swaps the kernel of a record (tests and benchmarks compare kernels on the
// same stream). Ignored for a NULL record or kernel.
void ClosedFormXtr_UseKernel(ClosedFormXtr* cx, const CfxKernel* kernel);
