// FFmpegPlayer: the PCM-to-DSD stage of DSD mode: the converter built from
// the stored gear, the source rate and the modulator type; the 44.1 kHz-family
// resampler the decoder runs for sources of another family; the link state
// the feeds report through; and the getters the user interface reads.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/ffmpeg_player_internal.h"
#include "base/cpu_kernels.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "base/process_log.h"
#include "dsd/dop_encoder.h"
#include "dsd/pcm_to_dsd.h"
#include "platform/sdl3.h"

// Works out the rates of a PCM-to-DSD conversion from the gear and source rate, builds the
// converter, and keeps the link state that the getters report. ffp_dop_stage_build drives the
// sequence: encoder, teardown of the old converter, then ffp_p2d_create, which refuses to run
// while a converter exists. Converter fields change under hq_dac_cs and resampler fields under
// poly_cs, so other threads never meet a half-swapped object. The link state needs no lock, since
// it sits in atomics.
int ffp_dsd_gear(int gear) {
  if (gear <= 0) return 64;
  return (gear == 64 || gear == 128) ? gear : 256;
}

// DoP packs 16 DSD bits into each frame of a channel: gear 64 gives 64 * 44100 / 16 = 176400, gear
// 128 gives 352800 and gear 256 gives 705600.
int ffp_dop_rate_for_gear(int gear) { return ffp_dsd_gear(gear) * 44100 / 16; }

int ffp_dop_rate(FFmpegPlayer* p) {
  if (!p) return 176400;
  // The converter's real bit clock decides: a stream at any other rate would
  // play its DSD at the wrong speed.
  const int bitclock = p->p2d ? PcmToDsd_GetBitclock(p->p2d) : 0;
  if (bitclock > 0) return bitclock / 16;
  return ffp_dop_rate_for_gear(p->dsd_rate);
}

// Picks the highest 44.1 kHz-family rate not above the source, so 96000 becomes 88200 and 192000
// becomes 176400. Sources below 44100 are raised to 44100, and nothing goes above 352800.
int ffp_p2d_src_target(int src_rate) {
  if (src_rate < 88200) return 44100;
  if (src_rate < 176400) return 88200;
  if (src_rate < 352800) return 176400;
  return 352800;
}

// Keeps src_target times the result equal to the bit clock: gear 128 at 88200 gives 64, and 88200
// * 64 = 128 * 44100. The division is exact for the gears and targets the two functions above
// return.
int ffp_p2d_mod_mult(int gear, int src_target) {
  return src_target > 0 ? (int)((int64_t)gear * 44100 / src_target) : 0;
}

namespace {

// Float interleaved stereo from in_rate to out_rate; NULL when it cannot be
// set up.
SwrContext* make_family_swr(int in_rate, int out_rate) {
  if (in_rate <= 0 || out_rate <= 0) return nullptr;
  AVChannelLayout stereo;
  av_channel_layout_default(&stereo, 2);
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, out_rate, &stereo, AV_SAMPLE_FMT_FLT, in_rate, 0,
                          nullptr) < 0 ||
      !swr || swr_init(swr) < 0) {
    // Also reached when the context was allocated but swr_init failed, so it has to be freed here;
    // swr_free accepts a null context.
    swr_free(&swr);
    return nullptr;
  }
  return swr;
}

}  // namespace

// The returned converter is the one stored in p, and ffp_p2d_destroy releases it. Everything that
// can fail comes before the two locked blocks, so a failure leaves the player's converter and
// resampler fields as they were.
PcmToDsd* ffp_p2d_create(FFmpegPlayer* p) {
  if (!p || p->p2d) return nullptr;
  const int gear = ffp_dsd_gear(p->dsd_rate);
  const int bitclock = gear * 44100;
  const int f = ffp_p2d_src_target(p->src_rate);
  const int m = ffp_p2d_mod_mult(gear, f);
  PcmToDsdConfig cfg{};
  // This field takes the multiplier over cfg.src_rate, not the gear: a 96000 Hz source at gear 128
  // gets src_rate 88200 and dsd_rate 64.
  cfg.dsd_rate = m;
  cfg.channels = 2;
  cfg.src_rate = f;
  cfg.filter_type = PCM2DSD_FILTER_POLY_SINC_EXT3;
  cfg.phase_type = PCM2DSD_PHASE_MINIMUM;
  cfg.use_avx2 = CpuKernels_Allows(CPU_KERNELS_AVX2) ? 1 : 0;
  cfg.num_threads = 1;
  cfg.mod_type = p->sdm_mod_type;
  cfg.src_bit_depth = p->src_bit_depth;
  cfg.enable_tpdf_dither = p->src_bit_depth < 17 ? 1 : 0;
  PcmToDsd* conv = PcmToDsd_Create(&cfg);
  if (!conv) {
    ffp_logf("[P2D] PcmToDsd_Create FAILED (src=%dHz, mult=%d) — no fallback, will idle", f, m);
    return nullptr;
  }

  // A source of another rate family is brought to the converter's rate by
  // the decoder. Without that resampler its frames would be taken as frames
  // at f and play 8.8 % slow, so the converter is refused instead.
  SwrContext* swr = nullptr;
  bool reuse = false;
  if (p->src_rate != f) {
    // Comparing the input rate is enough, because the output rate f follows from the source rate
    // alone.
    reuse = p->p2d_swr && p->p2d_swr_in == p->src_rate;
    if (!reuse) {
      swr = make_family_swr(p->src_rate, f);
      if (!swr) {
        ffp_logf("[P2D] swr %dHz→%dHz init FAILED — DSD refused (the source would play at the wrong speed)",
                 p->src_rate, f);
        PcmToDsd_Destroy(conv);
        return nullptr;
      }
      ffp_logf("[P2D] swr %dHz→%dHz (DSD 44.1k-family SRC) ready", p->src_rate, f);
    }
  }
  // The buffer outlives the converter: ffp_p2d_destroy leaves it in place and the next create uses
  // it again.
  if (!p->p2d_buf) {
    p->p2d_buf = static_cast<float*>(std::malloc((size_t)kFfpP2dCap * 2 * sizeof(float)));
    if (!p->p2d_buf) {
      ffp_logf("[P2D] output buffer alloc FAILED (%zu KB)", (size_t)8192);
      swr_free(&swr);
      PcmToDsd_Destroy(conv);
      return nullptr;
    }
    p->p2d_cap = kFfpP2dCap;
  }
  {
    std::lock_guard<std::mutex> lk(p->poly_cs);
    if (!reuse) {
      // When the source is already at f, swr is null, so this also drops a resampler left from
      // another source.
      swr_free(&p->p2d_swr);
      p->p2d_swr = swr;
      p->p2d_swr_in = swr ? p->src_rate : 0;
    }
    p->p2d_dsd_rate = gear;
    p->p2d_src_rate = f;
  }
  {
    // Pointer, flag and multiplier change under one lock, so a thread holding it never pairs a
    // converter with another one's multiplier.
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    p->p2d = conv;
    p->p2d_active = 1;
    p->p2d_mult = m;
  }
  ffp_set_link_state(p, FFP_LINK_NO_FEED, FFP_LINK_R_NONE);
  ffp_logf("[P2D] Created src=%dHz ×%d (DSD%d gear, bitclock=%d, %s, AVX2, poly-sinc-ext3 min-phase)", f, m, gear,
           bitclock, p->sdm_mod_type == 2 ? "CIFF9" : "CIFF7");
  return conv;
}

// The encoder is made once and kept, even when the converter then fails; the converter is rebuilt
// on each call to pick up the current gear, source rate and modulator type. tag and no_encoder
// only go into the log.
bool ffp_dop_stage_build(FFmpegPlayer* p, const char* tag, const char* no_encoder) {
  if (!p->dop_enc) {
    DoPEncoder* enc = DoPEncoder_Create(2, kFfpDopEncMax);
    if (!enc) {
      ffp_logf("%s DoP encoder unavailable -> %s", tag, no_encoder);
      return false;
    }
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    p->dop_enc = enc;
  }
  ffp_p2d_destroy(p);
  if (!ffp_p2d_create(p) || !p->p2d_buf) {
    ffp_logf("%s synchronous PcmToDsd unavailable -> DSD refused (never write PCM into a DoP device)", tag);
    ffp_p2d_destroy(p);
    return false;
  }
  PcmToDsd_Reset(p->p2d);
  return true;
}

void ffp_p2d_destroy(FFmpegPlayer* p) {
  if (!p) return;
  PcmToDsd* conv;
  {
    // Detaching under the lock waits for any holder to finish; the converter is then destroyed
    // outside it, which keeps the lock short.
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    conv = p->p2d;
    p->p2d = nullptr;
    p->p2d_active = 0;
    p->p2d_mult = 0;
  }
  PcmToDsd_Destroy(conv);
  SwrContext* swr;
  {
    std::lock_guard<std::mutex> lk(p->poly_cs);
    swr = p->p2d_swr;
    p->p2d_swr = nullptr;
    p->p2d_swr_in = 0;
    p->p2d_dsd_rate = 0;
    p->p2d_src_rate = 0;
  }
  swr_free(&swr);
  ffp_set_link_state(p, FFP_LINK_NO_FEED, FFP_LINK_R_NONE);
}

// A reason only shows beside a state it belongs to: a stall with the paused reason reads plain
// "STALL". Unlisted states read as idle.
const char* ffp_link_state_text(int state, int reason) {
  switch (state) {
    case FFP_LINK_NO_FEED: return "UNKNOWN(feed-not-running)";
    case FFP_LINK_OK: return "OK";
    case FFP_LINK_STALL:
      return reason == FFP_LINK_R_RING_FULL      ? "STALL(ring-full)"
             : reason == FFP_LINK_R_WRITE_FAILED ? "STALL(write-fail)"
             : reason == FFP_LINK_R_NO_BUFFER    ? "STALL(no-buffer)"
                                                 : "STALL";
    case FFP_LINK_ERROR:
      return reason == FFP_LINK_R_MODULATOR ? "ERROR(modulator)"
             : reason == FFP_LINK_R_DRIVER  ? "ERROR(driver)"
                                            : "ERROR";
    default:
      return reason == FFP_LINK_R_NO_PCM      ? "IDLE(no-pcm)"
             : reason == FFP_LINK_R_PAUSED    ? "IDLE(paused)"
             : reason == FFP_LINK_R_NO_DEVICE ? "IDLE(no-device)"
             : reason == FFP_LINK_R_SEEKING   ? "IDLE(seeking)"
                                              : "IDLE";
  }
}

void ffp_set_link_state(FFmpegPlayer* p, int state, int reason) {
  if (!p) return;
  // 0 means "never stamped", so a stamp taken at tick 0 counts as 1.
  const uint32_t now = std::max<uint32_t>((uint32_t)SDL_GetTicks(), 1u);
  if (p->p2d_link_state.load() != state || p->p2d_link_reason.load() != reason) {
    // The reason is stored before the state, and the getter loads them the other way round, so a
    // new state is not shown with the reason it replaced.
    p->p2d_link_reason.store(reason);
    p->p2d_link_state.store(state);
    p->p2d_link_changed_ms.store(now);
    ffp_logf("[P2D-LINK] %s", ffp_link_state_text(state, reason));
  } else {
    uint32_t zero = 0;
    // Repeating the current state keeps its first stamp, so the age counts from the last change;
    // only a stamp still at 0 is filled in.
    p->p2d_link_changed_ms.compare_exchange_strong(zero, now);
  }
}

void FFmpegPlayer_GetP2DInfo(FFmpegPlayer* p, int* dsd_gear, int* bitclock_hz) {
  if (dsd_gear) *dsd_gear = 0;
  if (bitclock_hz) *bitclock_hz = 0;
  if (!p || !p->p2d || !p->p2d_active) return;
  if (dsd_gear) *dsd_gear = p->p2d_dsd_rate;
  if (bitclock_hz) *bitclock_hz = PcmToDsd_GetBitclock(p->p2d);
}

int FFmpegPlayer_IsP2DDitherEnabled(FFmpegPlayer* p) {
  if (!p || !p->p2d || !p->p2d_active) return 0;
  const PcmToDsdConfig* cfg = PcmToDsd_GetConfig(p->p2d);
  return cfg && cfg->enable_tpdf_dither ? 1 : 0;
}

int FFmpegPlayer_GetP2DModType(FFmpegPlayer* p) {
  if (!p || !p->p2d || !p->p2d_active) return -1;
  const PcmToDsdConfig* cfg = PcmToDsd_GetConfig(p->p2d);
  return cfg ? cfg->mod_type : -1;
}

// Returns 0 with zeroed outputs when no converter is active. Each output pointer may be null.
int FFmpegPlayer_GetP2DLinkState(FFmpegPlayer* p, int* state, int* reason, unsigned* age_ms) {
  if (state) *state = 0;
  if (reason) *reason = 0;
  if (age_ms) *age_ms = 0;
  if (!p || !p->p2d || !p->p2d_active) return 0;
  const int st = p->p2d_link_state.load();
  const int rs = p->p2d_link_reason.load();
  const uint32_t at = p->p2d_link_changed_ms.load();
  if (state) *state = st == 0 ? FFP_LINK_IDLE : st;
  if (reason) *reason = (st == 0 && rs == 0) ? FFP_LINK_R_NO_DEVICE : rs;
  // Needs the same floor of 1 as the stamp: at tick 0 a stamp of 1 would otherwise give 0 - 1, an
  // age of 4294967295.
  const uint32_t now = std::max<uint32_t>((uint32_t)SDL_GetTicks(), 1u);
  // Unsigned subtraction survives the 32-bit tick wrap: stamp 4294967290 and now 10 give 16 ms. A
  // state never stamped reports a fixed 400.
  if (age_ms) *age_ms = at == 0 ? 400u : (unsigned)(now - at);
  return 1;
}
