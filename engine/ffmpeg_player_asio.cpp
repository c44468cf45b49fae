// FFmpegPlayer: the ASIO route. Opens the chosen catalogue driver as an
// AsioOutput (PCM at the engine's rate, the VX 8x rate included, or in DSD
// mode the synchronous PCM-to-DSD converter's output: native DSD at the
// gear's bit clock where the driver has a DSD format, else DoP words at the
// gear's DoP rate in a PCM output) and runs the one feed thread that drains
// the PCM ring into it through the consumer stage (engine/consumer_stage.h).
// The route's own part is the output's room, the DoP words on the exact
// 24-bit grid, the native DSD pacing, what the output did not take yet, and
// the end-of-file drain (a native DSD output then plays the driver's idle
// pattern).
//
// No lock is ever held while the feed waits for the driver: a driver that
// stops pulling leaves the feed waiting for room outside hq_dac_cs, so the
// VX DAC setters on the main thread never wait for it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/pcm_code.h"
#include "base/process_log.h"
#include "dsd/dop_encoder.h"
#include "dsd/pcm_to_dsd.h"
#include "engine/ffmpeg_player_internal.h"
#include "output/asio_output.h"
#include "output/wasapi_exclusive.h"
#include "platform/platform_event.h"

namespace {

// Longest wait of the feed on the ring or the output; every flag change
// that concerns it wakes it earlier through the ring, every buffer switch
// through the output.
constexpr int kFeedWaitMs = 20;
// The encoder's warm-up (32 frames), a carried frame and a partial one: the
// most a block can add to its own DoP frames.
constexpr int kDopBlockSlack = 34;
// VX 8x multiplies a block by at most 8 (352.8 and 384 kHz from 44.1 and 48).
constexpr int kVxMaxRatio = 8;
// A whole block of DoP words at 16 words per ring frame (DSD256 from 44.1
// kHz), with room for the slack: the hold never needs more.
constexpr int kHoldFrames = kFfpFeedChunk * 16 + 256;
constexpr int kDopBufFrames = 8192;

std::atomic<unsigned> s_pcm_write_errors{0}, s_dop_write_errors{0}, s_hold_overflow{0}, s_paced{0};
bool log_due(std::atomic<unsigned>& site, unsigned every) { return site.fetch_add(1) % every == 0; }

uint64_t now_ms() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The driver buffer asked for: 512 frames at 44.1 and 48 kHz, the same time
// at the higher rates (the host keeps 16 of them, about 190 ms, whatever the
// rate).
int buffer_frames_for(int rate) { return 512 * std::clamp(rate / 44100, 1, kVxMaxRatio); }

int stall_every_ms() {
  const char* v = std::getenv("SONAVEIL_ASIO_EOF_STALL_MS");
  const int ms = v && *v ? std::atoi(v) : 0;
  return ms > 0 ? ms : 3000;
}

// Stall diagnostics: the first of each kind and every 2000th.
void ffp_feed_stall(FFmpegPlayer* p, const char* reason, long n) {
  if (n != 1 && n % 2000 != 0) return;
  AsioOutput* a = p->asio_out;
  const char* err = a ? AsioOutput_GetError() : nullptr;
  ffp_logf("[ASIO-FEED] stall=%s n=%ld playing=%d paused=%d vol=%d seeking=%d drain=%d pcm_ring=%d p2d_mult=%d "
           "p2d=%d cap=%d avail=%d eof=%d pos_ms=%lld dur_ms=%lld err=%s",
           reason, n, p->playing ? 1 : 0, p->paused ? 1 : 0, p->volume.load(), p->seeking.load(),
           p->ring_drain_pending.load(), PcmRing_Pending(p->ring), p->p2d_mult.load(), p->p2d_active.load(),
           a ? AsioOutput_RingCapacity(a) : 0, a ? AsioOutput_RingAvailable(a) : 0, p->eof_reached ? 1 : 0,
           (long long)PcmRing_PositionMs(p->ring), (long long)p->duration_ms, err && *err ? err : "?");
}

// ---- what the output did not take yet ----------------------------------------------

int out_channels(FFmpegPlayer* p) { return p->stream_channels == 1 ? 1 : 2; }

// Writes the held frames first; true when none are left. Feed only.
bool hold_flush(FFmpegPlayer* p, AsioOutput* a) {
  int n = p->asio_hold_frames.load();
  if (n <= 0) return true;
  const int ch = out_channels(p);
  const int w = AsioOutput_Write(a, p->asio_hold + (size_t)p->asio_hold_pos * ch, n);
  if (w < 0) {
    // The output does not run: what was held is lost with it.
    if (log_due(s_pcm_write_errors, 1000)) ffp_logf("[ASIO-PCM] write error: %s", AsioOutput_GetError());
    n = 0;
  } else {
    p->asio_hold_pos += w;
    n -= w;
  }
  if (n <= 0) {
    n = 0;
    p->asio_hold_pos = 0;
  }
  p->asio_hold_frames = n;
  return n == 0;
}

// Frames to the output without waiting: what it does not take now is held
// and goes out before the next block. A block taken before a flush (seek) is
// not written after it. Returns frames, -1 on a write error.
int route_put(FFmpegPlayer* p, AsioOutput* a, const float* data, int frames, int ch) {
  if (p->asio_flush_seq.load() != p->asio_block_seq) return frames;
  int w = 0;
  if (p->asio_hold_frames.load() == 0) {
    w = AsioOutput_Write(a, data, frames);
    if (w < 0) return -1;
  }
  int rest = frames - w;
  if (rest <= 0) return frames;
  int held = p->asio_hold_frames.load();
  if (p->asio_hold_pos + held + rest > p->asio_hold_cap && p->asio_hold_pos > 0) {
    std::memmove(p->asio_hold, p->asio_hold + (size_t)p->asio_hold_pos * ch, (size_t)held * ch * sizeof(float));
    p->asio_hold_pos = 0;
  }
  const int fit = std::min(rest, p->asio_hold_cap - p->asio_hold_pos - held);
  if (fit < rest && log_due(s_hold_overflow, 200))
    ffp_logf("[ASIO-FEED] output took %d of %d frames; %d dropped", w, frames, rest - std::max(fit, 0));
  if (fit > 0) {
    std::memcpy(p->asio_hold + (size_t)(p->asio_hold_pos + held) * ch, data + (size_t)w * ch,
                (size_t)fit * ch * sizeof(float));
    p->asio_hold_frames = held + fit;
  }
  return frames;
}

// ---- the route's output, as the consumer stage calls it ------------------------

// The output's frame: its channels, and the integer multiple of the ring
// rate it runs at (VX 8x: the HqDac's own upsampled block fills it). A DoP
// output takes the converter's DSD, never PCM frames.
void route_pcm_format(FFmpegPlayer* p, void*, int, FfpRouteFormat* f) {
  f->channels = out_channels(p);
  const int ring_rate = ffp_ring_rate(p);
  const bool dsd_out = p->asio_dop || p->asio_native;
  f->repeat = !dsd_out && p->stream_freq > 0 && ring_rate > 0 ? std::max(p->stream_freq / ring_rate, 1) : 1;
}

bool route_carries_dsd(FFmpegPlayer* p, void*, int) {
  return p->asio_native ? p->p2d != nullptr : p->asio_dop && p->dop_enc && p->asio_dop_buf;
}

int route_write_pcm(FFmpegPlayer* p, void* out, const float* pcm, int frames, int channels) {
  const int w = route_put(p, static_cast<AsioOutput*>(out), pcm, frames, channels);
  if (w < 0 && log_due(s_pcm_write_errors, 1000)) ffp_logf("[ASIO-PCM] write error: %s", AsioOutput_GetError());
  return w;
}

// With hq_dac_cs held: the DSD packed as DoP words. The driver buffers get
// each word exactly (word / 2^23 is exact in a float and comes back exactly
// in 24- and 32-bit containers), whatever scale the encoder's floats use.
int route_write_dsd(FFmpegPlayer* p, void* out, const float* dsd, int dsd_frames) {
  AsioOutput* a = static_cast<AsioOutput*>(out);
  if (p->asio_native) {
    // Native DSD: the converter's bits as they are (the feed made room).
    if (route_put(p, a, dsd, dsd_frames, 2) < 0) {
      if (log_due(s_dop_write_errors, 1000)) ffp_logf("[ASIO-FEED] DSD write error: %s", AsioOutput_GetError());
      ffp_set_link_state(p, FFP_LINK_ERROR, FFP_LINK_R_DRIVER);
      return -1;
    }
    return dsd_frames;
  }
  int dop_frames = 0;
  const float* dop = DoPEncoder_Process(p->dop_enc, dsd, dsd_frames, &dop_frames);
  if (!dop || dop_frames <= 0) return 0;
  for (int done = 0; done < dop_frames;) {
    const int k = std::min(kDopBufFrames, dop_frames - done);
    const float* src = dop + (size_t)done * 2;
    for (int i = 0; i < 2 * k; i++) p->asio_dop_buf[i] = (float)(pcm_code(src[i], 24) / pcm_code_scale(24));
    if (route_put(p, a, p->asio_dop_buf, k, 2) < 0) {
      if (log_due(s_dop_write_errors, 1000)) ffp_logf("[ASIO-FEED] DoP write error: %s", AsioOutput_GetError());
      ffp_set_link_state(p, FFP_LINK_ERROR, FFP_LINK_R_DRIVER);
      return -1;
    }
    done += k;
  }
  return dop_frames;
}

// What the output still holds, in its own frames: its ring and the hold.
int held_frames(FFmpegPlayer* p, AsioOutput* a) {
  return std::max(0, AsioOutput_RingAvailable(a)) + p->asio_hold_frames.load();
}

// Two driver buffers and what is queued ahead of them.
int route_latency_us(FFmpegPlayer* p, void* out) {
  AsioOutput* a = static_cast<AsioOutput*>(out);
  const int rate = AsioOutput_GetSampleRate(a), bs = AsioOutput_GetBufferSize(a);
  if (rate <= 0 || bs <= 0) return -1;
  return (int)(((int64_t)2 * bs + held_frames(p, a)) * 1000000 / rate);
}

const FfpRoute kAsioRoute = {
    "[ASIO-FEED]",    "DSD mode but the ASIO output carries no DoP - nothing written",
    route_pcm_format, route_carries_dsd,
    route_write_pcm,  route_write_dsd,
    route_latency_us,
};

// Ring frames whose output fits `room` output frames.
int frames_for_room(FFmpegPlayer* p, int room, int repeat) {
  if (p->asio_native) return room / std::max(p->p2d_mult.load(), 1);
  if (!p->asio_dop) return room / std::max(repeat, 1);
  const int mult = p->p2d_mult.load();  // DSD bits per ring frame
  const int budget = room - kDopBlockSlack;
  if (budget < 1 || mult < 1) return 0;
  return (int)((int64_t)budget * 16 / mult);
}

// The room in which a whole block fits, at most half the output's ring: a
// feed that waits for it writes whole blocks, not one sliver per buffer.
int whole_block_room(FFmpegPlayer* p, int cap, int repeat) {
  const int need = p->asio_native ? (int)std::min<int64_t>((int64_t)kFfpFeedChunk * p->p2d_mult.load(), cap / 2)
                   : p->asio_dop  ? kDopBlockSlack + (int)(((int64_t)kFfpFeedChunk * p->p2d_mult.load() + 15) / 16)
                                  : kFfpFeedChunk * std::max(repeat, 1);
  return std::max(1, std::min(need, cap / 2));
}

// ---- opening ----------------------------------------------------------------------

AsioOutput* create_output(FFmpegPlayer* p, int rate, int ch, const char* tag) {
  AsioOutput* a = AsioOutput_Create(p->asio_driver_index, rate, ch, buffer_frames_for(rate));
  if (!a) ffp_logf("%s Create FAILED: %s", tag, AsioOutput_GetError());
  return a;
}

// Starts the output; it must run at exactly `rate`: a driver at another
// rate would play the track at the wrong speed (or DoP as noise).
bool start_output(AsioOutput* a, int rate, const char* tag) {
  if (!AsioOutput_Start(a)) {
    ffp_logf("%s Start FAILED: %s", tag, AsioOutput_GetError());
    AsioOutput_Destroy(a);
    return false;
  }
  const int got = AsioOutput_GetSampleRate(a);
  ffp_logf("[ASIO-PCM] Exclusive PCM output started: requested %d Hz, driver actual %d Hz", rate, got);
  if (got != rate) {
    ffp_logf("[ASIO-PCM] driver rate %d Hz != requested %d Hz - output refused (playback speed would be wrong)", got,
             rate);
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
    return false;
  }
  return true;
}

bool feed_buffers(FFmpegPlayer* p) {
  if (!FfpStage_Init(&p->asio_stage, kFfpFeedChunk, kFfpFeedChunk * kVxMaxRatio)) return false;
  if (!p->asio_hold) {
    p->asio_hold = static_cast<float*>(std::malloc((size_t)kHoldFrames * 2 * sizeof(float)));
    if (p->asio_hold) p->asio_hold_cap = kHoldFrames;
  }
  if (!p->asio_dop_buf) p->asio_dop_buf = static_cast<float*>(std::malloc((size_t)kDopBufFrames * 2 * sizeof(float)));
  return p->asio_hold && p->asio_dop_buf;
}

void asio_pcm_feed_thread(FFmpegPlayer* p);
void asio_pcm_feed_stop(FFmpegPlayer* p);

bool asio_pcm_feed_start(FFmpegPlayer* p) {
  if (p->asio_feed_thread.joinable()) return true;
  if (!feed_buffers(p)) {
    ffp_logf("[ASIO-PCM] feed buffer alloc FAILED");
    return false;
  }
  p->asio_hold_frames = 0;
  p->asio_hold_pos = 0;
  p->asio_eof_drained = false;
  p->asio_eof_wait_start = 0;
  p->asio_eof_last_left = 0;
  {
    // A new output starts a new DoP stream: marker 0x05 and the warm-up.
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    DoPEncoder_Reset(p->dop_enc);
  }
  if (!ffp_feed_thread_start(p, &p->asio_feed_thread, &p->asio_feed_running, &p->asio_feed_end, asio_pcm_feed_thread,
                             "[ASIO-PCM] feed_thread:"))
    return false;
  ffp_logf("[ASIO-PCM] Feed thread created (chunk=%d frames, ch=%d)", kFfpFeedChunk, out_channels(p));
  return true;
}

// asio_out becomes the route's output and its feed starts.
bool install(FFmpegPlayer* p, AsioOutput* a, int rate, int ch, int dop, int native = 0) {
  p->asio_out = a;
  p->asio_dop = dop;
  p->asio_native = native;
  p->asio_released = 0;
  p->stream_freq = rate;
  p->stream_channels = ch;
  p->audio_opened = true;
  p->asio_pcm_active = 1;
  g_wasapi_shared_fallback = 0;
  // The VX DAC's requantizer lands on the driver's integer codes.
  p->out_code_bits = dop || native ? 0 : AsioOutput_GetCodeBits(a);
  ffp_fit_hqdac_to_output(p);
  if (asio_pcm_feed_start(p)) return true;
  ffp_logf("[ASIO-PCM] feed thread start FAILED - tearing down");
  ffp_close_asio(p);
  return false;
}

bool open_pcm(FFmpegPlayer* p) {
  const int rate = p->vx_8x_active ? p->target_sample_rate : p->output_rate.load();
  const int ch = p->src_channels == 1 ? 1 : 2;
  ffp_logf("[ASIO-PCM] Initializing exclusive PCM output: %dHz %dch", rate, ch);
  AsioOutput* a = create_output(p, rate, ch, "[ASIO-PCM]");
  if (!a || !start_output(a, rate, "[ASIO-PCM]")) return false;
  return install(p, a, rate, ch, 0);
}

// DSD mode: the converter, then a stereo PCM output at the DoP rate whose
// buffers hold 24-bit words.
int open_dop(FFmpegPlayer* p) {
  if (!ffp_dop_stage_build(p, "[ASIO-DoP]", "DSD refused")) return FFP_WASAPI_NO_CONVERTER;
  const int gear = ffp_dsd_gear(p->dsd_rate), rate = ffp_dop_rate(p);
  ffp_logf("[FFmpeg] Initializing DoP on ASIO: src=%dHz -> p2d %dHz x%d (DSD%d, bitclock %d) -> DoP %d Hz 2ch",
           p->src_rate, p->p2d_src_rate.load(), p->p2d_mult.load(), gear, PcmToDsd_GetBitclock(p->p2d), rate);
  AsioOutput* a = create_output(p, rate, 2, "[ASIO-DoP]");
  if (a && !AsioOutput_CanCarryDoP(a)) {
    ffp_logf("[ASIO-DoP] the driver's buffers cannot carry 24-bit DoP words");
    AsioOutput_Destroy(a);
    a = nullptr;
  }
  AsioOutput_SetPcmDoP(a, 1);
  if (!a || !start_output(a, rate, "[ASIO-DoP]") || !install(p, a, rate, 2, 1)) {
    ffp_p2d_destroy(p);
    return FFP_WASAPI_REFUSED;
  }
  ffp_logf("[FFmpeg] ASIO started OK (DoP DSD%d, %d Hz)", gear, rate);
  return FFP_WASAPI_OPEN;
}

// A deferred output switched to the driver's native DSD format at
// `bitclock`, started; NULL (logged with `tag`) when the driver has none.
AsioOutput* create_native(FFmpegPlayer* p, int gear, int bitclock, const char* tag) {
  AsioOutput* a = AsioOutput_Create(p->asio_driver_index, 0, 2, 0);
  if (!a) {
    ffp_logf("%s AsioOutput_Create FAILED: %s", tag, AsioOutput_GetError());
    return nullptr;
  }
  const char* failed = nullptr;
  if (!AsioOutput_EnableDSD(a, gear)) {
    failed = "EnableDSD";
  } else {
    AsioOutput_SetInputDSDRate(a, gear);
    AsioOutput_SetDSDBitclock(a, bitclock);
    if (!AsioOutput_SetupBuffers(a, 0, 512)) failed = "SetupBuffers";
    else if (!AsioOutput_Start(a)) failed = "Start";
  }
  if (failed) {
    ffp_logf("%s %s(D%d) FAILED: %s", tag, failed, gear, AsioOutput_GetError());
    AsioOutput_Destroy(a);
    return nullptr;
  }
  return a;
}

// DSD mode, natively: the converter, then the driver's DSD format at the
// converter's bit clock. A mono source is carried on both channels (the
// stage doubles it before the converter). Refused when the driver has no
// native DSD at the gear: the caller then tries DoP.
int open_native(FFmpegPlayer* p) {
  if (!ffp_dop_stage_build(p, "[ASIO-DSD]", "DSD refused")) return FFP_WASAPI_NO_CONVERTER;
  const int gear = ffp_dsd_gear(p->dsd_rate), bitclock = PcmToDsd_GetBitclock(p->p2d);
  ffp_logf("[FFmpeg] Initializing native DSD on ASIO: src=%dHz -> p2d %dHz x%d (DSD%d, bitclock %d)", p->src_rate,
           p->p2d_src_rate.load(), p->p2d_mult.load(), gear, bitclock);
  AsioOutput* a = create_native(p, gear, bitclock, "[ASIO-DSD]");
  if (!a) return FFP_WASAPI_REFUSED;
  if (!install(p, a, bitclock, 2, 0, 1)) return FFP_WASAPI_REFUSED;
  ffp_logf("[FFmpeg] ASIO started OK (native DSD%d, bitclock %d)", gear, bitclock);
  return FFP_WASAPI_OPEN;
}

}  // namespace

bool ffp_wants_vx8x(FFmpegPlayer* p, int route) {
  return route == FFP_ROUTE_ASIO && p->src_rate < p->target_sample_rate &&
         ffp_is_same_rate_family(p->src_rate, p->target_sample_rate);
}

int ffp_open_asio(FFmpegPlayer* p) {
  // A stopped output kept from the last play, or one of another format, goes
  // first: one driver instance at a time.
  ffp_close_asio(p);
  if (p->play_mode.load() == FFP_MODE_DSD) {
    int r = open_native(p);
    if (r != FFP_WASAPI_REFUSED) return r;
    ffp_logf("[ASIO-DSD] no native DSD at this gear - trying DoP");
    r = open_dop(p);
    if (r != FFP_WASAPI_REFUSED) return r;
    ffp_leave_dsd_for_pcm(p, "the ASIO driver refuses DoP");
  } else {
    ffp_p2d_destroy(p);
  }
  return open_pcm(p) ? FFP_WASAPI_OPEN : FFP_WASAPI_REFUSED;
}

void ffp_close_asio(FFmpegPlayer* p) {
  asio_pcm_feed_stop(p);
  p->asio_pcm_active = 0;
  p->asio_hold_frames = 0;
  if (!p->asio_out) return;
  // Destroy stops the driver first and waits for a buffer switch in flight.
  AsioOutput_Destroy(p->asio_out);
  p->asio_out = nullptr;
  p->asio_dop = 0;
  p->asio_native = 0;
  p->audio_opened = false;  // the route's output: nothing else is open beside it
}

void ffp_asio_stop(FFmpegPlayer* p) {
  asio_pcm_feed_stop(p);
  p->asio_pcm_active = 0;
  p->asio_eof_wait_start = 0;
  p->asio_eof_last_left = 0;
  p->asio_hold_frames = 0;
  if (!p->asio_out) return;
  AsioOutput_RingFlush(p->asio_out);
  AsioOutput_Stop(p->asio_out);
}

void ffp_asio_flush(FFmpegPlayer* p) {
  p->asio_eof_wait_start = 0;
  p->asio_eof_last_left = 0;
  if (!p->asio_out || !p->asio_pcm_active) return;
  p->asio_flush_seq.fetch_add(1);
  AsioOutput_RingFlush(p->asio_out);
}

void ffp_asio_resume(FFmpegPlayer* p) {
  // Only an output given away while the route stayed open comes back here:
  // a route that fell back to the shared stream already has its consumer.
  if (!p->asio_released || p->asio_out || p->output_device != FFP_ROUTE_ASIO || !p->fmt_ctx ||
      p->play_mode.load() == FFP_MODE_DSD)
    return;
  p->asio_released = 0;
  const int rate = p->vx_8x_active ? p->target_sample_rate : p->output_rate.load();
  ffp_logf("[ASIO-PCM] Recreating exclusive PCM output: %dHz %dch (released during pause)", rate, p->src_channels);
  if (open_pcm(p))
    ffp_logf("[ASIO-PCM] Recreated exclusive PCM output: requested %d Hz, driver actual %d Hz", rate,
             AsioOutput_GetSampleRate(p->asio_out));
  else
    ffp_logf("[ASIO-PCM] ASIO unavailable, staying on WASAPI/SDL");
}

bool ffp_asio_is_eof(FFmpegPlayer* p) {
  if (p->asio_eof_drained) return true;
  const int avail = AsioOutput_RingAvailable(p->asio_out);
  const int left = PcmRing_Pending(p->ring) + (avail > 64 ? avail : 0) + p->asio_hold_frames.load();
  const uint64_t now = now_ms();
  // A feed still converting a block is progress, not a stalled driver: on a
  // busy machine the DSD256 converter can take seconds over the last block.
  const bool converting = p->asio_feed_state.load() == FFP_ASIO_FEED_BLOCK;
  if (p->asio_eof_wait_start == 0 || left < p->asio_eof_last_left || converting) {
    p->asio_eof_wait_start = now;
    p->asio_eof_last_left = left;
    return false;
  }
  if (now - p->asio_eof_wait_start <= (uint64_t)stall_every_ms()) return false;
  ffp_logf("[ASIO-PCM] EOF drain stalled %.1fs with %d frames left - reporting EOF anyway", stall_every_ms() / 1000.0,
           left);
  p->asio_eof_wait_start = 0;
  p->asio_eof_last_left = 0;
  return true;
}

bool ffp_asio_mode_work(FFmpegPlayer* p, int mode) {
  bool fits;
  if (mode == FFP_MODE_DSD)
    fits = p->p2d && p->p2d_dsd_rate == ffp_dsd_gear(p->dsd_rate) &&
           ((p->asio_native && p->stream_freq == ffp_dsd_gear(p->dsd_rate) * 44100) ||
            (p->asio_dop && p->stream_freq == ffp_dop_rate_for_gear(p->dsd_rate)));
  else
    fits = !p->asio_dop && !p->asio_native && p->stream_freq == (p->vx_8x_active ? p->target_sample_rate : p->output_rate.load()) &&
           p->stream_channels == (p->src_channels == 1 ? 1 : 2);
  if (fits) return true;
  ffp_logf("[ASIO-PCM] mode %d needs another output format - reopening the driver", mode);
  // A refused output leaves the route closed; the switch then reopens it
  // with its fallbacks.
  return ffp_open_asio(p) != FFP_WASAPI_NO_CONVERTER;
}

// ---- the feed thread ----------------------------------------------------------------

namespace {

void asio_pcm_feed_stop(FFmpegPlayer* p) {
  if (ffp_feed_thread_join(p, &p->asio_feed_thread, &p->asio_feed_running, &p->asio_feed_end,
                           "[ASIO-PCM] WARN: feed thread slow to exit (>2s) - waiting unbounded; abandoning it would "
                           "free the AsioOutput it is still writing to"))
    ffp_logf("[ASIO-PCM] Feed thread stopped");
}

struct StallCounts {
  long idle = 0, seeking = 0, full = 0, empty = 0;
};

void asio_pcm_feed_thread(FFmpegPlayer* p) {
  PlatformThread_SetName("asio-feed");
  PlatformRtToken rt{};
  PlatformThread_EnterProAudio(&rt, "[ASIO-FEED]");
  ffp_logf("[ASIO-PCM] Feed thread started");
  StallCounts st;
  uint64_t nodata_since = 0;
  unsigned seen_seq = p->asio_flush_seq.load();
  while (p->asio_feed_running) {
    // Taken before the flags are read, so a change made meanwhile ends the
    // wait below at once.
    const uint64_t ticket = PcmRing_Ticket(p->ring);
    AsioOutput* a = p->asio_out;
    const bool dsd = p->play_mode.load() == FFP_MODE_DSD;
    if (!a || !p->playing || p->paused) {
      p->asio_feed_state = FFP_ASIO_FEED_IDLE;
      ffp_feed_stall(p, "no_asio_out_or_not_playing_or_paused", ++st.idle);
      if (dsd && p->p2d_active)
        ffp_set_link_state(p, FFP_LINK_IDLE, p->paused ? FFP_LINK_R_PAUSED : FFP_LINK_R_NO_DEVICE);
      PcmRing_WaitWake(p->ring, ticket, kFeedWaitMs);
      continue;
    }
    if (p->seeking || p->ring_drain_pending) {
      p->asio_feed_state = FFP_ASIO_FEED_IDLE;
      ffp_feed_stall(p, "seeking_or_ring_drain_pending", ++st.seeking);
      if (dsd && p->p2d_active) ffp_set_link_state(p, FFP_LINK_IDLE, FFP_LINK_R_SEEKING);
      PcmRing_WaitWake(p->ring, ticket, kFeedWaitMs);
      continue;
    }
    const unsigned seq = p->asio_flush_seq.load();
    if (seq != seen_seq) {
      // What was held belongs to the position before the flush.
      p->asio_hold_frames = 0;
      p->asio_hold_pos = 0;
      seen_seq = seq;
    }
    p->asio_block_seq = seq;
    const int cap = AsioOutput_RingCapacity(a);
    if (!hold_flush(p, a)) {
      p->asio_feed_state = FFP_ASIO_FEED_WAIT_ROOM;
      ffp_feed_stall(p, "asio_ring_full_space_le_0", ++st.full);
      if (dsd && p->p2d_active) ffp_set_link_state(p, FFP_LINK_STALL, FFP_LINK_R_RING_FULL);
      AsioOutput_WaitRingSpace(a, std::min(p->asio_hold_frames.load(), cap / 2), kFeedWaitMs);
      continue;
    }
    const int occ = AsioOutput_RingAvailable(a);
    if (p->asio_native) {
      // Native DSD is kept about a quarter second (at least four driver
      // buffers) ahead: enough that a block and the converter's latency
      // never starve the driver, no more, so a change is heard soon.
      const int bitclock = AsioOutput_GetSampleRate(a), drv_buf = AsioOutput_GetBufferSize(a);
      const int high = bitclock > 0 ? std::max(bitclock / 4, 4 * drv_buf) : cap;
      if (occ > high && high < cap - 1) {
        p->asio_feed_state = FFP_ASIO_FEED_WAIT_ROOM;
        if (log_due(s_paced, 200))
          ffp_logf("[ASIO-FEED] paced: occ=%d frames (%.0f ms) > high=%d (%.0f ms)", occ, occ * 1000.0 / bitclock,
                   high, high * 1000.0 / bitclock);
        const int wait_ms = (int)std::clamp<int64_t>((int64_t)(occ - high) * 1000 / bitclock, 1, 50);
        AsioOutput_WaitRingSpace(a, cap - 1 - high, wait_ms);
        continue;
      }
    }
    const int room = cap - 1 - occ;
    FfpRouteFormat f{2, 1};
    route_pcm_format(p, a, 0, &f);
    const int need = whole_block_room(p, cap, f.repeat);
    const int want = std::min(kFfpFeedChunk, frames_for_room(p, room, f.repeat));
    if (room < need || want < 1) {
      // A driver that stops pulling leaves the feed here, holding no lock.
      p->asio_feed_state = FFP_ASIO_FEED_WAIT_ROOM;
      ffp_feed_stall(p, "asio_ring_full_space_le_0", ++st.full);
      AsioOutput_WaitRingSpace(a, need, kFeedWaitMs);
      continue;
    }
    p->asio_feed_state = FFP_ASIO_FEED_BLOCK;
    const FfpBlock b = FfpStage_Run(p, &p->asio_stage, &kAsioRoute, a, want);
    // A block from an empty ring at the end: the VX DAC's last frames.
    if (b.take.frames > 0 || b.pcm_frames > 0) {
      nodata_since = 0;
      continue;
    }
    p->asio_feed_state = FFP_ASIO_FEED_STARVED;
    ffp_feed_stall(p, "decoded_pcm_ring_empty", ++st.empty);
    const bool ended = p->eof_reached || p->decode_failed;
    if (ended && occ <= 64) {
      ffp_logf("[ASIO-FEED] eof_detected avail=%d pos_ms=%lld dur_ms=%lld", occ,
               (long long)PcmRing_PositionMs(p->ring), (long long)p->duration_ms);
      p->asio_eof_drained = true;
      p->playing = false;
      ffp_wake(p);
      break;
    }
    const uint64_t now = now_ms();
    if (!nodata_since) nodata_since = now;
    if (dsd && p->p2d_active && now - nodata_since > 299) ffp_set_link_state(p, FFP_LINK_IDLE, FFP_LINK_R_NO_PCM);
    if (ended)
      // The last blocks play out: wait until the output holds 64 frames.
      AsioOutput_WaitRingSpace(a, cap - 1 - 64, kFeedWaitMs);
    else
      PcmRing_WaitPending(p->ring, 1, ticket, kFeedWaitMs);
  }
  p->asio_feed_state = FFP_ASIO_FEED_IDLE;
  ffp_logf("[ASIO-PCM] Feed thread exiting");
  PlatformThread_LeaveProAudio(&rt);
  p->asio_feed_end.mark();
}

}  // namespace

// ---- public ----------------------------------------------------------------------

void FFmpegPlayer_SetASIODeviceIndex(FFmpegPlayer* p, int index) {
  if (!p || index < 0 || index == p->asio_driver_index) return;
  p->asio_driver_index = index;
  ffp_logf("[FFmpeg] ASIO driver index set to %d", index);
  if (!p->asio_pcm_active) return;
  // The next Play opens the new driver.
  ffp_logf("[ASIO-PCM] Releasing exclusive ASIO output (driver changed)");
  ffp_close_asio(p);
}

void FFmpegPlayer_ReleaseAsioDevice(FFmpegPlayer* p) {
  if (!p) return;
  if (!p->asio_out) {
    ffp_logf("[ASIO-REL] no ASIO output held, nothing to release");
    return;
  }
  const bool opened = p->audio_opened;
  ffp_close_asio(p);
  // The route stays open without an output; resuming takes the driver back.
  p->audio_opened = opened;
  p->asio_released = opened ? 1 : 0;
  ffp_logf("[ASIO-REL] released ASIO device so another output path can claim it");
}

void FFmpegPlayer_RebuildDSD(FFmpegPlayer* p) {
  if (!p || p->play_mode.load() != FFP_MODE_DSD || p->output_device != FFP_ROUTE_ASIO || !p->asio_out) return;
  ffp_logf("[P2D] RebuildDSD: gear -> DSD%d (was %d), rebuilding live output", p->dsd_rate, p->p2d_dsd_rate);
  if (!p->asio_native) {
    // DoP: the mode switch reopens the output at the new gear's DoP rate
    // and playback goes on from the position reached.
    FFmpegPlayer_SetHqMode(p, FFP_MODE_DSD);
    return;
  }
  asio_pcm_feed_stop(p);
  p->asio_pcm_active = 0;
  const int gear = ffp_dsd_gear(p->dsd_rate), bitclock = gear * 44100;
  AsioOutput* a = p->asio_out;
  int enabled = 0, rate = 0, sr = 0, ch = 0, running = 0;
  AsioOutput_GetDSDStatus(a, &enabled, &rate, &sr, &ch, &running);
  AsioOutput_RingFlush(a);
  if (enabled && rate == gear && sr == bitclock && ch == 2 && running) {
    ffp_logf("[P2D] RebuildDSD: reuse ASIO (DSD%d, bitclock=%d) - driver untouched", gear, bitclock);
  } else {
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
    p->asio_out = a = create_native(p, gear, bitclock, "[P2D] RebuildDSD:");
    if (!a) {
      // Never PCM into a route the listener set to DSD.
      p->asio_native = 0;
      p->audio_opened = false;
      ffp_logf("[P2D] RebuildDSD: no ASIO output, staying silent (no PCM fallback)");
      return;
    }
    ffp_logf("[P2D] RebuildDSD: ASIO rebuilt OK (DSD%d, bitclock=%d)", gear, bitclock);
  }
  if (!ffp_dop_stage_build(p, "[P2D] RebuildDSD:", "P2D recreate FAILED, staying silent")) return;
  if (!install(p, a, bitclock, 2, 0, 1)) ffp_logf("[P2D] RebuildDSD: feed restart FAILED");
}

int FFmpegPlayer_WriteDSD(FFmpegPlayer* p, const float* dsd_bits, int dsd_frames) {
  if (!p || !dsd_bits || dsd_frames <= 0) return -1;
  if (p->output_device == FFP_ROUTE_ASIO) {
    if (!p->asio_out) {
      ffp_logf("[DSD-Passthrough] ASIO not initialized");
      return -1;
    }
    const int w = AsioOutput_Write(p->asio_out, dsd_bits, dsd_frames);
    if (w < 0) ffp_logf("[DSD-Passthrough] ASIO write error: %s", AsioOutput_GetError());
    return w;
  }
  // The exclusive stream carries it as DoP, packed by the engine's encoder.
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (!p->wasapi_out || !p->dop_enc) {
    ffp_logf("[DSD-Passthrough] WASAPI not initialized for DSD");
    return -1;
  }
  int dop_frames = 0;
  const float* dop = DoPEncoder_Process(p->dop_enc, dsd_bits, dsd_frames, &dop_frames);
  if (!dop || dop_frames <= 0) return -1;
  if (WasapiExclusive_Write(p->wasapi_out, dop, dop_frames) < 0) {
    ffp_logf("[DSD-Passthrough] WASAPI write error: %s", WasapiExclusive_GetError());
    return -1;
  }
  return dsd_frames;
}
