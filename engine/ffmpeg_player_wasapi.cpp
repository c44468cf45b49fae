// FFmpegPlayer: the exclusive route. Opens the configured endpoint as a
// WASAPI exclusive stream (32-bit PCM, or 24-bit DoP fed by the synchronous
// PCM-to-DSD converter in DSD mode), or as a shared stream when the route
// falls back, and runs the one feed thread that drains the PCM ring into it
// through the consumer stage (engine/consumer_stage.h). The route's own part
// is the stream's room, the DoP packing and the end-of-file drain.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/ffmpeg_player_internal.h"
#include "base/process_log.h"
#include "dsd/dop_encoder.h"
#include "dsd/pcm_to_dsd.h"
#include "output/wasapi_exclusive.h"
#include "platform/platform_event.h"

namespace {

// Rate-limited log sites of the feed (first occurrence, then every Nth).
std::atomic<unsigned> s_pcm_write_errors{0}, s_dop_write_errors{0}, s_dop_underruns{0};
bool log_due(std::atomic<unsigned>& site, unsigned every) { return site.fetch_add(1) % every == 0; }

// The encoder's warm-up (32 frames), a carried frame and a partial one: the
// most a block can add to its own DoP frames.
constexpr int kDopBlockSlack = 34;

// Longest wait of the feed on the ring or the stream; every flag change
// that concerns it wakes it earlier through the ring.
constexpr int kFeedWaitMs = 20;

// Writes DoP frames in pairs (the odd last one waits in dop_carry); with
// hq_dac_cs held. Returns the frames written, -1 on a write error.
int dop_write_pairs(FFmpegPlayer* p, WasapiExclusive* w, const float* dop, int frames) {
  if (!w || !dop || frames <= 0) return 0;
  int written = 0;
  if (p->dop_carry_n == 1) {
    const float pair[4] = {p->dop_carry[0], p->dop_carry[1], dop[0], dop[1]};
    if (WasapiExclusive_Write(w, pair, 2) < 0) return -1;
    p->dop_carry_n = 0;
    dop += 2;
    frames -= 1;
    written += 2;
  }
  const int even = frames & ~1;
  if (even > 0) {
    if (WasapiExclusive_Write(w, dop, even) < 0) return -1;
    written += even;
  }
  if (frames & 1) {
    p->dop_carry[0] = dop[2 * (size_t)even];
    p->dop_carry[1] = dop[2 * (size_t)even + 1];
    p->dop_carry_n = 1;
  }
  p->dop_frames_written += written;
  return written;
}

// ---- the route's output, as the consumer stage calls it ------------------------

void route_pcm_format(FFmpegPlayer* p, void* out, int ring_channels, FfpRouteFormat* f) {
  // A mono ring on a stereo stream (a DSD stream switched back to PCM keeps
  // its two channels) plays on both sides; a stereo ring on a mono stream is
  // folded.
  const int sch = WasapiExclusive_GetChannels(static_cast<WasapiExclusive*>(out));
  f->channels = (sch == 1 || sch == 2) ? sch : ring_channels;
  f->repeat = 1;
}

bool route_carries_dsd(FFmpegPlayer* p, void* out, int) {
  return p->dop_enc && WasapiExclusive_GetDSDMode(static_cast<WasapiExclusive*>(out)) == WASAPI_DSD_DOP;
}

int route_write_pcm(FFmpegPlayer*, void* out, const float* pcm, int frames, int) {
  const int wr = WasapiExclusive_Write(static_cast<WasapiExclusive*>(out), pcm, frames);
  if (wr < 0 && log_due(s_pcm_write_errors, 100))
    ffp_logf("[WASAPI-FEED] PCM write error: %s", WasapiExclusive_GetError());
  return wr;
}

int route_write_dsd(FFmpegPlayer* p, void* out, const float* dsd, int dsd_frames) {
  int dop_frames = 0;
  const float* dop = DoPEncoder_Process(p->dop_enc, dsd, dsd_frames, &dop_frames);
  if (!dop || dop_frames <= 0) return 0;
  if (dop_write_pairs(p, static_cast<WasapiExclusive*>(out), dop, dop_frames) < 0) {
    if (log_due(s_dop_write_errors, 100)) ffp_logf("[WASAPI-FEED] DoP write error: %s", WasapiExclusive_GetError());
    ffp_set_link_state(p, FFP_LINK_STALL, FFP_LINK_R_WRITE_FAILED);
    return -1;
  }
  return dop_frames;
}

int route_latency_us(FFmpegPlayer*, void* out) {
  WasapiExclusive* w = static_cast<WasapiExclusive*>(out);
  const int rate = WasapiExclusive_GetSampleRate(w);
  const int bf = WasapiExclusive_GetBufferFrames(w);
  if (rate <= 0 || bf <= 0) return -1;
  return (int)(((int64_t)std::max(0, WasapiExclusive_GetRingPending(w)) + bf) * 1000000 / rate);
}

const FfpRoute kExclusiveRoute = {
    "[WASAPI-FEED]",     "DSD mode but DoP unavailable - PCM write suppressed",
    route_pcm_format,    route_carries_dsd,
    route_write_pcm,     route_write_dsd,
    route_latency_us,
};

}  // namespace

void ffp_note_wasapi_format(FFmpegPlayer* p) {
  WasapiExclusive* w = p->wasapi_out;
  p->out_code_bits = !w || WasapiExclusive_IsFloat(w) ? 0 : WasapiExclusive_GetBitsPerSample(w);
  ffp_fit_hqdac_to_output(p);
}

void ffp_dop_restart(FFmpegPlayer* p) {
  DoPEncoder_Reset(p->dop_enc);
  p->dop_carry_n = 0;
}

// ---- opening ----------------------------------------------------------------------

namespace {

// Until the stream's ring holds one endpoint buffer (the feed fills it from
// the decoder), the track is shorter than that, or 200 ms passed.
void wasapi_wait_first_buffer(FFmpegPlayer* p, WasapiExclusive* w) {
  const int want = WasapiExclusive_GetBufferFrames(w);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (;;) {
    if (WasapiExclusive_WaitRingPending(w, want, 5) >= want) return;
    if ((p->eof_reached || p->decode_failed) && PcmRing_Pending(p->ring) == 0) return;
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

}  // namespace

void ffp_close_wasapi(FFmpegPlayer* p) {
  wasapi_feed_stop(p);
  if (!p->wasapi_out) return;
  p->out_code_bits = 0;
  WasapiExclusive_Stop(p->wasapi_out);
  WasapiExclusive_Destroy(p->wasapi_out);
  p->wasapi_out = nullptr;
  p->wasapi_shared = 0;
  // It was the route's output (no other output is open beside it).
  p->audio_opened = false;
}

int ffp_open_wasapi(FFmpegPlayer* p, int max_rate, int exclusive) {
  if (!p || max_rate <= 0) return FFP_WASAPI_REFUSED;
  // The callers have stopped the feed; a stream left from before goes first.
  ffp_close_wasapi(p);
  const bool dsd = exclusive && p->play_mode.load() == FFP_MODE_DSD;
  const int ch = dsd ? 2 : (p->src_channels == 1 || p->src_channels == 2) ? p->src_channels : 2;
  const int gear = ffp_dsd_gear(p->dsd_rate);
  int rate = max_rate, bits = 32;
  if (dsd) {
    if (!ffp_dop_stage_build(p, "[FFmpeg] WASAPI EXCLUSIVE:", "SDL shared")) return FFP_WASAPI_NO_CONVERTER;
    ffp_logf("[FFmpeg] WASAPI EXCLUSIVE DoP: synchronous PcmToDsd ready (mult=%d, p2d_cap=%d DSD frames)",
             PcmToDsd_GetMultiplier(p->p2d), p->p2d_cap);
    rate = ffp_dop_rate(p);
    bits = 24;
    ffp_logf("[FFmpeg] WASAPI EXCLUSIVE: creating %dHz %dch %d-bit%s BEFORE any SDL stream (endpoint must stay free)",
             rate, ch, bits, " [DoP]");
    const int f = ffp_p2d_src_target(p->src_rate);
    ffp_logf("[FFmpeg] DoP rate map: src %dHz -> p2d %dHz x%d (DSD%d, bitclock %d) -> DoP %d Hz", p->src_rate, f,
             ffp_p2d_mod_mult(gear, f), gear, PcmToDsd_GetBitclock(p->p2d), rate);
  } else if (exclusive) {
    ffp_logf("[FFmpeg] WASAPI EXCLUSIVE: creating %dHz %dch %d-bit%s BEFORE any SDL stream (endpoint must stay free)",
             rate, ch, bits, "");
  } else {
    ffp_logf("[FFmpeg] WASAPI SHARED fallback: creating %dHz %dch on the configured endpoint", rate, ch);
  }
  ffp_logf("[FFmpeg] WASAPI device: index %d (%s)", p->wasapi_dev_index,
           p->wasapi_dev_index < 0 ? "Windows default endpoint" : "from EnumerateDevices");

  const char* tag = exclusive ? "EXCLUSIVE" : "SHARED";
  auto refuse = [&](WasapiExclusive* w) {
    if (w) {
      WasapiExclusive_Stop(w);
      WasapiExclusive_Destroy(w);
    }
    if (dsd) ffp_p2d_destroy(p);
    return FFP_WASAPI_REFUSED;
  };
  WasapiExclusive* w = WasapiExclusive_Create(p->wasapi_dev_index, rate, ch, bits, exclusive ? 1 : 0, 50);
  if (!w) {
    ffp_logf("[FFmpeg] WASAPI %s Create FAILED: %s -> SDL shared", tag, WasapiExclusive_GetError());
    return refuse(nullptr);
  }
  if (dsd) {
    WasapiExclusive_SetDSDMode(w, WASAPI_DSD_DOP, gear);
    if (WasapiExclusive_Reinit(w, rate, 24) != 0) {
      ffp_logf("[FFmpeg] WASAPI EXCLUSIVE DoP reinit FAILED: %s -> SDL shared", WasapiExclusive_GetError());
      return refuse(w);
    }
  }
  // The engine never resamples for the endpoint: a stream at another rate
  // would play at the wrong speed.
  const int got = WasapiExclusive_GetSampleRate(w);
  if (got > 0 && got != rate) {
    ffp_logf("[FFmpeg] WASAPI %s rate mismatch: asked %d got %d -> SDL shared", tag, rate, got);
    return refuse(w);
  }
  // Opened for Play: the feed and the decoder run before the stream starts,
  // so its first buffer holds the track's first samples, not silence.
  const bool prime = p->prime_on_open;
  if (!prime && WasapiExclusive_Start(w) != 0) {
    ffp_logf("[FFmpeg] WASAPI %s Start FAILED: %s -> SDL shared", tag, WasapiExclusive_GetError());
    return refuse(w);
  }
  p->wasapi_out = w;
  p->wasapi_shared = exclusive ? 0 : 1;
  p->audio_opened = true;
  ffp_note_wasapi_format(p);
  p->wasapi_bits = bits;
  p->stream_freq = rate;
  p->stream_channels = ch;
  p->wasapi_feed_active = 1;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    p->dop_carry_n = 0;
  }
  auto unwind = [&] {
    p->wasapi_priming = false;
    wasapi_feed_stop(p);
    if (p->primed) ffp_decoder_stop(p, "exclusive start");
    p->primed = false;
    p->playing = false;
    p->out_code_bits = 0;
    p->wasapi_out = nullptr;
    p->audio_opened = false;
    p->wasapi_feed_active = 0;
    return refuse(w);
  };
  // The feed was joined above (a thread that ended by itself at the end of
  // a file included), so a new one starts for the new stream.
  if (!wasapi_feed_start(p)) {
    ffp_logf("[FFmpeg] WASAPI %s feed start FAILED -> SDL shared", tag);
    return unwind();
  }
  if (prime) {
    p->wasapi_priming = true;
    if (!ffp_play_start_decoding(p)) return unwind();
    p->primed = true;
    wasapi_wait_first_buffer(p, w);
    p->wasapi_priming = false;
    if (WasapiExclusive_Start(w) != 0) {
      ffp_logf("[FFmpeg] WASAPI %s Start FAILED: %s -> SDL shared", tag, WasapiExclusive_GetError());
      return unwind();
    }
    ffp_wake(p);
  }
  ffp_logf("[FFmpeg] WASAPI %s live: %dHz %dch %d-bit, mode=%d, SDL stream NOT opened", tag,
           WasapiExclusive_GetSampleRate(w), WasapiExclusive_GetChannels(w), WasapiExclusive_GetBitsPerSample(w),
           WasapiExclusive_GetMode(w));
  return FFP_WASAPI_OPEN;
}

bool ffp_open_wasapi_exclusive(FFmpegPlayer* p, int max_rate) {
  return ffp_open_wasapi(p, max_rate, 1) == FFP_WASAPI_OPEN;
}

// ---- the feed thread ----------------------------------------------------------------

bool wasapi_feed_start(FFmpegPlayer* p) {
  if (!FfpStage_Init(&p->feed_stage, kFfpFeedChunk, kFfpFeedChunk)) {
    ffp_logf("[WASAPI-FEED] scratch buffer alloc FAILED");
    return false;
  }
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    ffp_dop_restart(p);
  }
  p->wasapi_eof_drained = false;
  if (!ffp_feed_thread_start(p, &p->wasapi_feed_thread, &p->wasapi_feed_running, &p->wasapi_feed_end,
                             wasapi_feed_thread, "[WASAPI-FEED]"))
    return false;
  ffp_logf("[WASAPI-FEED] thread created (chunk=%d ch=%d)", kFfpFeedChunk, 2);
  return true;
}

void wasapi_feed_stop(FFmpegPlayer* p) {
  if (ffp_feed_thread_join(p, &p->wasapi_feed_thread, &p->wasapi_feed_running, &p->wasapi_feed_end,
                           "[WASAPI-FEED] WARN: slow exit (>2s), waiting unbounded"))
    ffp_logf("[WASAPI-FEED] thread stopped");
  p->wasapi_feed_active = 0;
}

namespace {

// Ring frames that fit the stream's free room.
int feed_room(FFmpegPlayer* p, WasapiExclusive* w, bool dop) {
  const int space = WasapiExclusive_GetRingSpace(w);
  if (!dop) return space;
  // DoP frames become PCM frames through the converter's multiplier; one
  // eighth is held back so a block never overfills the stream's ring (an
  // overfill would drop an odd count of queued frames).
  const int budget = space - kDopBlockSlack;
  if (budget < 1) return 0;
  const int mult = p->p2d_mult.load();
  int n = mult >= 16 ? budget / (mult / 16) : mult >= 1 ? budget : budget / 4;
  if (n > 16) n -= n / 8;
  return n;
}

// The stream's room in which feed_room finds a whole block, at most half
// the stream's ring: a feed that waits for it takes whole blocks, not one
// sliver per device period.
int whole_block_room(FFmpegPlayer* p, WasapiExclusive* w, bool dop) {
  const int ring = WasapiExclusive_GetRingSpace(w) + WasapiExclusive_GetRingPending(w);
  int need = kFfpFeedChunk;
  if (dop) {
    const int mult = p->p2d_mult.load();
    const int per = mult >= 16 ? mult / 16 : mult >= 1 ? 1 : 4;
    need = kDopBlockSlack + (kFfpFeedChunk * 8 / 7 + 1) * per;
  }
  return std::min(need, ring / 2);
}

}  // namespace

void wasapi_feed_thread(FFmpegPlayer* p) {
  PlatformThread_SetName("wasapi-feed");
  PlatformRtToken rt{};
  PlatformThread_EnterProAudio(&rt, "[WASAPI-FEED]");
  ffp_logf("[WASAPI-FEED] thread started");
  long last_seq = p->wasapi_reinit_seq.load();
  long last_under = 0;
  long dop_written = 0;
  unsigned starve_log = 0;
  while (p->wasapi_feed_running) {
    // Taken before the flags are read, so a change made meanwhile ends the
    // wait below at once.
    const uint64_t ticket = PcmRing_Ticket(p->ring);
    WasapiExclusive* w = p->wasapi_out;
    const long seq = p->wasapi_reinit_seq.load();
    if (seq != last_seq) {
      if (w) last_under = WasapiExclusive_GetUnderruns(w);
      ffp_logf("[WASAPI-FEED] DoP reinit detected (seq=%ld)", seq);
      last_seq = seq;
    }
    const bool dsd = p->play_mode.load() == FFP_MODE_DSD;
    const bool ready = w && p->playing && !p->paused && (WasapiExclusive_IsRunning(w) || p->wasapi_priming) &&
                       !p->seeking && !p->ring_drain_pending;
    if (!ready) {
      if (dsd && p->p2d_active)
        ffp_set_link_state(p, FFP_LINK_IDLE,
                           p->paused ? FFP_LINK_R_PAUSED : p->seeking ? FFP_LINK_R_SEEKING : FFP_LINK_R_NO_DEVICE);
      PcmRing_WaitWake(p->ring, ticket, kFeedWaitMs);
      continue;
    }
    const bool dop = WasapiExclusive_GetDSDMode(w) == WASAPI_DSD_DOP;
    if (dop) {
      // An underrun pads an even count of idle DoP frames, so the marker
      // keeps its phase and the stream needs no rebuild.
      const long under = WasapiExclusive_GetUnderruns(w);
      if (under != last_under && dop_written > 0 && log_due(s_dop_underruns, 200))
        ffp_logf("[WASAPI-FEED] underrun #%ld in DoP mode (marker phase kept)", under);
      last_under = under;
    }
    const int want = std::min(feed_room(p, w, dop), kFfpFeedChunk);
    if (want < 1) {
      WasapiExclusive_WaitRingSpace(w, std::max(whole_block_room(p, w, dop), WasapiExclusive_GetRingSpace(w) + 1),
                                    kFeedWaitMs);
      continue;
    }
    const FfpBlock b = FfpStage_Run(p, &p->feed_stage, &kExclusiveRoute, w, want);
    if (b.take.frames > 0) {
      if (b.dsd_written) dop_written++;
      continue;
    }
    const bool ended = p->eof_reached || p->decode_failed;
    if ((starve_log++ % 200) == 0)
      ffp_logf("[WASAPI-FEED] decode ring empty (eof=%d space=%d)", p->eof_reached ? 1 : 0, want);
    const int pending = WasapiExclusive_GetRingPending(w);
    if (ended && pending <= 64) {
      ffp_logf("[WASAPI-FEED] EOF drain complete, stopping playback");
      p->playing = false;
      p->wasapi_eof_drained = true;
      break;
    }
    if (dsd && p->p2d_active) ffp_set_link_state(p, FFP_LINK_IDLE, FFP_LINK_R_NO_PCM);
    if (ended)
      // The last blocks play out: wait until the stream holds 64 frames.
      WasapiExclusive_WaitRingSpace(w, WasapiExclusive_GetRingSpace(w) + pending - 64, kFeedWaitMs);
    else
      PcmRing_WaitPending(p->ring, 1, ticket, kFeedWaitMs);
  }
  ffp_logf("[WASAPI-FEED] thread exiting (dop_written=%ld)", dop_written);
  PlatformThread_LeaveProAudio(&rt);
  p->wasapi_feed_end.mark();
}
