/*
 * Filters audio by multiplying spectra. Creation picks an FFT length, transforms each channel's
 * response once and keeps the result. Processing then shifts up to half a block of new samples
 * into the channel's history, transforms the whole history, multiplies it by the stored spectrum,
 * transforms back and overwrites the input with the newest samples. The history carried between
 * passes supplies the response's tail, so splits between calls leave no seams. Channels run one
 * after another because they share the FFT contexts and scratch buffers.
 */
#include "dsp/hq_convolution.h"

#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

struct ConvState {
    int ir_taps;
    int channels;
    int block_size;
    int half_block;
    // Response spectra, already scaled by 1/block_size (av_tx does no scaling).
    AVComplexFloat* ir_fft[2];
    // Last block_size input samples of each channel, newest at the end.
    float* input_buf[2];
    AVTXContext* fft_ctx;
    av_tx_fn fft_fn;
    AVTXContext* ifft_ctx;
    av_tx_fn ifft_fn;
    // av_tx wants distinct input and output buffers.
    AVComplexFloat* fft_buf;
    AVComplexFloat* fft_out;
};

namespace {

constexpr ptrdiff_t kStride = sizeof(AVComplexFloat);

int smallest_pow2_at_least(int v) {
    int b = 2;
    while (b < v) b <<= 1;
    return b;
}

// Overlap-save yields n valid samples per pass only while the response's
// tail (taps - 1) fits in the part of the history before the pass.
bool block_is_linear(int block, int taps) { return taps - 1 <= block - block / 2; }

// Lengths are rounded to a power of two only when computed here; a requested 1000 stays 1000 if it
// is long enough. For 5000 taps and no request, 20000 rounds to 32768 and is clamped to 8192,
// whose 4096 samples of past cannot hold a tail of 4999, so 9998 is rounded up to 16384.
int choose_block_size(int ir_taps, int requested) {
    int b = requested < 1 ? smallest_pow2_at_least(4 * ir_taps) : requested;
    if (b < kConvMinBlock) b = kConvMinBlock;
    if (b > kConvMaxBlock) b = kConvMaxBlock;
    if (!block_is_linear(b, ir_taps)) {
        b = smallest_pow2_at_least(2 * (ir_taps - 1));
        if (b < kConvMinBlock) b = kConvMinBlock;
        if (b > kConvMaxFft) b = kConvMaxFft;
    }
    return b;
}

float clamp_unit(float v) {
    if (v > 1.0f) return 1.0f;
    if (v < -1.0f) return -1.0f;
    return v;
}

}  // namespace

// Also cleans up after a failed creation: both channel slots are visited, and those not yet filled
// are null, which the libav calls accept.
void ConvState_Destroy(ConvState* s) {
    if (!s) return;
    av_tx_uninit(&s->fft_ctx);
    av_tx_uninit(&s->ifft_ctx);
    for (int c = 0; c < 2; ++c) {
        av_freep(&s->ir_fft[c]);
        av_freep(&s->input_buf[c]);
    }
    av_freep(&s->fft_buf);
    av_freep(&s->fft_out);
    delete s;
}

ConvState* ConvState_Create(int ir_taps, int ir_channels, const float* ir_data, int block_size) {
    if (ir_taps <= 0 || !ir_data) return nullptr;
    if (ir_channels != 1 && ir_channels != 2) return nullptr;
    // Frames of ir_data stay interleaved by ir_channels; only the first
    // kConvMaxIrTaps of them are read.
    if (ir_taps > kConvMaxIrTaps) ir_taps = kConvMaxIrTaps;

    // The braces zero every field, which ConvState_Destroy relies on when creation stops halfway.
    ConvState* s = new (std::nothrow) ConvState{};
    if (!s) return nullptr;
    s->ir_taps = ir_taps;
    s->channels = ir_channels;
    s->block_size = choose_block_size(ir_taps, block_size);
    s->half_block = s->block_size / 2;
    const int n = s->block_size;

    const float scale = 1.0f;
    if (av_tx_init(&s->fft_ctx, &s->fft_fn, AV_TX_FLOAT_FFT, 0, n, &scale, 0) < 0 ||
        av_tx_init(&s->ifft_ctx, &s->ifft_fn, AV_TX_FLOAT_FFT, 1, n, &scale, 0) < 0) {
        ConvState_Destroy(s);
        return nullptr;
    }
    s->fft_buf = static_cast<AVComplexFloat*>(av_mallocz(sizeof(AVComplexFloat) * n));
    s->fft_out = static_cast<AVComplexFloat*>(av_mallocz(sizeof(AVComplexFloat) * n));
    if (!s->fft_buf || !s->fft_out) {
        ConvState_Destroy(s);
        return nullptr;
    }

    const int used = ir_taps < n ? ir_taps : n;
    const float inv_n = 1.0f / static_cast<float>(n);
    for (int c = 0; c < ir_channels; ++c) {
        s->ir_fft[c] = static_cast<AVComplexFloat*>(av_mallocz(sizeof(AVComplexFloat) * n));
        s->input_buf[c] = static_cast<float*>(av_mallocz(sizeof(float) * n));
        if (!s->ir_fft[c] || !s->input_buf[c]) {
            ConvState_Destroy(s);
            return nullptr;
        }
        // Clears the previous channel's data so that everything past the taps is zero padding.
        std::memset(s->fft_buf, 0, sizeof(AVComplexFloat) * n);
        for (int k = 0; k < used; ++k) {
            const float v = ir_data[k * ir_channels + c];
            s->fft_buf[k].re = std::isfinite(v) ? v : 0.0f;
        }
        s->fft_fn(s->fft_ctx, s->ir_fft[c], s->fft_buf, kStride);
        // A forward and an inverse transform together multiply by n; dividing the response once
        // here saves doing it on every pass.
        for (int k = 0; k < n; ++k) {
            s->ir_fft[c][k].re *= inv_n;
            s->ir_fft[c][k].im *= inv_n;
        }
    }
    return s;
}

void ConvState_Reset(ConvState* s) {
    if (!s) return;
    // A mono record has no second buffer, so the loop stops at the record's channel count.
    for (int c = 0; c < s->channels; ++c) {
        std::memset(s->input_buf[c], 0, sizeof(float) * s->block_size);
    }
}

void ConvState_Process(ConvState* s, float* data, int frames, int channels) {
    if (!s || !data || frames <= 0 || channels != s->channels) return;
    const int n_fft = s->block_size;
    const int ch = s->channels;
    int done = 0;
    while (done < frames) {
        const int left = frames - done;
        // At most half a block per pass keeps enough older samples for the tail. With a block of
        // 4096, 5000 frames run as 2048, 2048 and 904.
        const int n = left < s->half_block ? left : s->half_block;
        float* block = data + static_cast<size_t>(done) * ch;
        for (int c = 0; c < ch; ++c) {
            float* hist = s->input_buf[c];
            // Source and destination overlap, hence memmove.
            std::memmove(hist, hist + n, sizeof(float) * (n_fft - n));
            float* tail = hist + (n_fft - n);
            for (int j = 0; j < n; ++j) {
                // The input must reach the history before the output overwrites it in place.
                const float v = block[j * ch + c];
                tail[j] = std::isfinite(v) ? v : 0.0f;
            }

            AVComplexFloat* in = s->fft_buf;
            for (int k = 0; k < n_fft; ++k) {
                in[k].re = hist[k];
                in[k].im = 0.0f;
            }
            s->fft_fn(s->fft_ctx, s->fft_out, in, kStride);

            const AVComplexFloat* h = s->ir_fft[c];
            const AVComplexFloat* x = s->fft_out;
            for (int k = 0; k < n_fft; ++k) {
                const float re = x[k].re * h[k].re - x[k].im * h[k].im;
                const float im = x[k].re * h[k].im + x[k].im * h[k].re;
                in[k].re = re;
                in[k].im = im;
            }
            s->ifft_fn(s->ifft_ctx, s->fft_out, in, kStride);

            // The last n circular samples are free of wrap-around.
            const AVComplexFloat* y = s->fft_out + (n_fft - n);
            // Input and response are both real, so the imaginary part holds only rounding error
            // and is dropped.
            for (int j = 0; j < n; ++j) block[j * ch + c] = clamp_unit(y[j].re);
        }
        done += n;
    }
}

int ConvState_BlockSize(const ConvState* s) { return s ? s->block_size : 0; }
int ConvState_HalfBlock(const ConvState* s) { return s ? s->half_block : 0; }
int ConvState_IrTaps(const ConvState* s) { return s ? s->ir_taps : 0; }
int ConvState_Channels(const ConvState* s) { return s ? s->channels : 0; }
