// The player's one sample-rate converter handle for interleaved float PCM.
// The quality tier picks the engine behind it: libsoxr at very high quality
// (linear or minimum phase) or high quality, or the closed-form polyphase
// resampler (with libsoxr at high quality when that refuses the ratio).
//
// Contract:
// - The handle belongs to its creator until PolySincXtrMp_Destroy; rates,
//   channel count and tier are fixed for its life (change them by creating a
//   new handle). Frames are interleaved 32-bit float, full scale 1.0.
// - Not synchronised: one thread uses a handle at a time (callers hold their
//   own lock around it).
// - Samples go straight to and from the engine; the handle copies nothing.
// - Creation logs the engine it chose ("[SRC] ...") through the process log.
#pragma once

#include <cstddef>

struct ClosedFormXtr;
struct soxr;

enum PolySincXtrMpQuality {
  POLY_SINC_XTR_MP_VHQ = 0,      // libsoxr very high quality, linear phase
  POLY_SINC_XTR_MP_VHQ_SM = 1,   // libsoxr very high quality, minimum phase
  POLY_SINC_XTR_MP_CFX = 2,      // closed-form resampler, else libsoxr high quality
  POLY_SINC_XTR_MP_HQ_ROLL = 3,  // libsoxr high quality
};

// Exactly one engine is set in a live handle.
struct PolySincXtrMpResampler {
  soxr* soxr_handle;
  ClosedFormXtr* cfx;
  const char* engine;  // static text, see PolySincXtrMp_EngineName
};

// Returns NULL when a rate is <= 0 or not finite, channels is 0, memory runs
// out, or the tier's engine cannot be created (for the closed-form tier: it
// and its fallback both fail). A tier outside 0..3 behaves as tier 0.
PolySincXtrMpResampler* PolySincXtrMp_CreateEx(double input_rate, double output_rate,
                                               unsigned channels, PolySincXtrMpQuality quality);
// Tier 0.
PolySincXtrMpResampler* PolySincXtrMp_Create(double input_rate, double output_rate,
                                             unsigned channels);
void PolySincXtrMp_Destroy(PolySincXtrMpResampler* r);
// Forgets the history so the next input starts a new stream.
void PolySincXtrMp_Reset(PolySincXtrMpResampler* r);

// Converts up to in_frames frames into at most out_frames_max frames.
// *in_used and *out_generated receive the frames consumed and produced; input
// that was not consumed must be offered again. The closed-form engine takes
// all input of up to 65,536 frames per call and refuses larger blocks.
// Returns 0, or -1 for a NULL argument (in included: the end of a stream is
// signalled only through PolySincXtrMp_Flush), or an engine error (the counts
// are still stored).
int PolySincXtrMp_Process(PolySincXtrMpResampler* r, const float* in, size_t in_frames, float* out,
                          size_t out_frames_max, size_t* in_used, size_t* out_generated);
// End of stream: writes up to out_frames_max of the frames the engine still
// holds; call again while it fills the buffer. *out_generated is set to 0
// first. Returns 0, or -1 for a NULL argument or an engine error.
int PolySincXtrMp_Flush(PolySincXtrMpResampler* r, float* out, size_t out_frames_max,
                        size_t* out_generated);

// The engine behind a handle: "soxr-vhq", "soxr-vhq-minphase", "cfx",
// "soxr-hq" or "soxr-hq (cf-fallback)"; "" for NULL.
const char* PolySincXtrMp_EngineName(const PolySincXtrMpResampler* r);
