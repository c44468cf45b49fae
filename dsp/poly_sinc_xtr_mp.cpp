/*
 * Wraps one of two resampling engines, libsoxr or the closed-form resampler, behind a single
 * handle. Creation checks the arguments, lets the tier choose the engine and records its name.
 * From then on processing, flushing and resetting follow whichever engine pointer is set, without
 * looking at the tier again. A stream runs through repeated processing calls, then flushes until
 * nothing more comes out, and needs a reset before the handle takes new input.
 */
#include "dsp/poly_sinc_xtr_mp.h"

#include <soxr.h>

#include <cmath>
#include <cstdlib>

#include "base/process_log.h"
#include "dsp/closed_form_xtr.h"

namespace {

// NaN fails the comparison with zero, and isfinite turns away infinity, which would pass it.
bool rate_ok(double rate) { return rate > 0.0 && std::isfinite(rate); }

// Fills r->soxr_handle; false when libsoxr reports an error or gives no handle.
bool create_soxr(PolySincXtrMpResampler* r, double in_rate, double out_rate, unsigned channels,
                 unsigned long recipe, bool minimum_phase) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  // In libsoxr 0 means minimum phase; the recipe's own setting is linear phase, so other tiers
  // leave the field alone.
  if (minimum_phase) q.phase_response = 0;
  soxr_error_t err = nullptr;
  r->soxr_handle = soxr_create(in_rate, out_rate, channels, &err, &io, &q, nullptr);
  if (err || !r->soxr_handle) {
    if (r->soxr_handle) soxr_delete(r->soxr_handle);
    r->soxr_handle = nullptr;
    return false;
  }
  return true;
}

}  // namespace

PolySincXtrMpResampler* PolySincXtrMp_CreateEx(double input_rate, double output_rate,
                                               unsigned channels, PolySincXtrMpQuality quality) {
  if (!rate_ok(input_rate) || !rate_ok(output_rate) || channels == 0) return nullptr;
  // Zeroed memory matters: both engine pointers start null, and the later calls tell the engine by
  // which one is set.
  auto* r = (PolySincXtrMpResampler*)std::calloc(1, sizeof(PolySincXtrMpResampler));
  if (!r) return nullptr;

  const int tier = (int)quality;
  if (tier == POLY_SINC_XTR_MP_CFX) {
    r->cfx = ClosedFormXtr_Create(input_rate, output_rate, channels);
    // A null result here is not yet a failure: the handle stays empty and is filled by libsoxr
    // below.
    if (r->cfx) {
      r->engine = "cfx";
      write_logf("[SRC] tier=2 engine=cfx M=%u p=%u\n", ClosedFormXtr_Taps(r->cfx) / 2,
                 ClosedFormXtr_WinPow(r->cfx));
      return r;
    }
    write_log("[SRC] tier=2 engine=soxr-hq (cf-fallback)\n");
    if (!create_soxr(r, input_rate, output_rate, channels, SOXR_HQ, false)) {
      std::free(r);
      return nullptr;
    }
    r->engine = "soxr-hq (cf-fallback)";
    return r;
  }
  if (tier == POLY_SINC_XTR_MP_HQ_ROLL) {
    if (!create_soxr(r, input_rate, output_rate, channels, SOXR_HQ, false)) {
      std::free(r);
      return nullptr;
    }
    r->engine = "soxr-hq";
    return r;
  }
  // Tier 0 and values outside the enum also arrive here and get linear phase.
  const bool minimum_phase = tier == POLY_SINC_XTR_MP_VHQ_SM;
  if (!create_soxr(r, input_rate, output_rate, channels, SOXR_VHQ, minimum_phase)) {
    std::free(r);
    return nullptr;
  }
  r->engine = minimum_phase ? "soxr-vhq-minphase" : "soxr-vhq";
  write_logf("[SRC] tier=%d engine=%s\n", tier, r->engine);
  return r;
}

PolySincXtrMpResampler* PolySincXtrMp_Create(double input_rate, double output_rate,
                                             unsigned channels) {
  return PolySincXtrMp_CreateEx(input_rate, output_rate, channels, POLY_SINC_XTR_MP_VHQ);
}

void PolySincXtrMp_Destroy(PolySincXtrMpResampler* r) {
  if (!r) return;
  if (r->soxr_handle) soxr_delete(r->soxr_handle);
  ClosedFormXtr_Destroy(r->cfx);
  std::free(r);
}

void PolySincXtrMp_Reset(PolySincXtrMpResampler* r) {
  if (!r) return;
  if (r->cfx) ClosedFormXtr_Reset(r->cfx);
  // soxr_clear drops the buffered signal but keeps the rates and quality, so the handle can be
  // used again at once.
  if (r->soxr_handle) soxr_clear(r->soxr_handle);
}

int PolySincXtrMp_Process(PolySincXtrMpResampler* r, const float* in, size_t in_frames, float* out,
                          size_t out_frames_max, size_t* in_used, size_t* out_generated) {
  if (!r || !in || !out || !in_used || !out_generated) return -1;
  if (r->cfx)
    return ClosedFormXtr_Process(r->cfx, in, in_frames, out, out_frames_max, in_used,
                                 out_generated);
  if (!r->soxr_handle) return -1;
  // The counts are collected in locals and stored before the error is looked at, so the caller
  // sees them even when -1 is returned.
  size_t idone = 0, odone = 0;
  soxr_error_t err =
      soxr_process(r->soxr_handle, in, in_frames, &idone, out, out_frames_max, &odone);
  *in_used = idone;
  *out_generated = odone;
  return err ? -1 : 0;
}

int PolySincXtrMp_Flush(PolySincXtrMpResampler* r, float* out, size_t out_frames_max,
                        size_t* out_generated) {
  // Cleared ahead of the argument checks, so a refused call still reports no frames.
  if (out_generated) *out_generated = 0;
  if (!r || !out || !out_generated) return -1;
  if (r->cfx) return ClosedFormXtr_Flush(r->cfx, out, out_frames_max, out_generated);
  if (!r->soxr_handle) return -1;
  size_t odone = 0;
  // Null input tells libsoxr that the stream has ended, which makes it release the frames its
  // filter still holds.
  soxr_error_t err = soxr_process(r->soxr_handle, nullptr, 0, nullptr, out, out_frames_max, &odone);
  *out_generated = odone;
  return err ? -1 : 0;
}

const char* PolySincXtrMp_EngineName(const PolySincXtrMpResampler* r) {
  return r && r->engine ? r->engine : "";
}
