// Table-driven DSD-to-PCM converter: each input byte of one channel gives one
// PCM sample (decimation by 8) through a symmetric 96-tap low-pass applied
// with byte lookup tables: 12 lookups and additions per sample, no
// multiplication.
//
// The filter: a Kaiser-windowed sinc (beta 16, window half-length 48.5
// taps, cut-off at 1/20 of the bit clock, where it is -6 dB); DC gain 1 within
// 3e-6, flat to 0.002 dB up to 20 kHz at DSD64 and more than 150 dB down from
// the bit clock / 8 - 20 kHz on, so nothing aliases into the audio band.
//
// Contract:
// - A context holds one channel's last 16 bytes; it is used by one thread at
//   a time and carries its state from call to call until dsd2pcm_reset.
// - The process-wide tables are built once (under a once-guard) by the first
//   dsd2pcm_init; no I/O, no logging.
#pragma once

#include <cstddef>
#include <cstdint>

struct dsd2pcm_ctx_s {
  unsigned char fifo[16];  // last 16 input bytes, MSB-first; the older half mirrored
  unsigned fifopos;        // slot of the next byte, 0..15
};

// New context with the FIFO full of DSD silence (0x69); NULL when memory runs out.
dsd2pcm_ctx_s* dsd2pcm_init();
void dsd2pcm_destroy(dsd2pcm_ctx_s* ctx);
void dsd2pcm_reset(dsd2pcm_ctx_s* ctx);
// Converts `samples` bytes read every src_stride bytes (LSB-first bytes when
// lsbf != 0) into `samples` floats written every dst_stride floats. For
// interleaved data use one context per channel, src at the channel's first
// byte and src_stride = channels. NULL pointers are ignored.
void dsd2pcm_translate(dsd2pcm_ctx_s* ctx, size_t samples, const uint8_t* src, ptrdiff_t src_stride, int lsbf,
                       float* dst, ptrdiff_t dst_stride);

// The 48 coefficients of the filter's half, h[0] nearest the centre.
const double* dsd2pcm_coeffs();
