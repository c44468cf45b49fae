// FFmpegPlayer: the exclusive route. Opens the configured endpoint as a
// WASAPI exclusive stream (32-bit PCM, or 24-bit DoP fed by the synchronous
// PCM-to-DSD converter in DSD mode), or as a shared stream when the route
// falls back, and runs the one feed thread that drains the PCM ring into it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/ffmpeg_player.h"
#include "base/process_log.h"
#include "dsd/dop_encoder.h"
#include "dsd/pcm_to_dsd.h"
#include "dsp/hq_dac_upsample.h"
#include "output/wasapi_exclusive.h"
#include "platform/platform_event.h"
#include "base/viz_ring.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Rate-limited log sites of the feed (first occurrence, then every Nth).
std::atomic<unsigned> s_pcm_write_errors{0}, s_dop_write_errors{0}, s_p2d_failures{0}, s_suppressed{0},
    s_dop_underruns{0};
bool log_due(std::atomic<unsigned>& site, unsigned every) { return site.fetch_add(1) % every == 0; }

// The encoder's warm-up (32 frames), a carried frame and a partial one: the
// most a block can add to its own DoP frames.
constexpr int kDopBlockSlack = 34;

}  // namespace

// ---- DoP writes ------------------------------------------------------------------

void ffp_dop_restart(FFmpegPlayer* p) {
  DoPEncoder_Reset(p->dop_enc);
  p->dop_carry_n = 0;
}

int ffp_dop_write_pairs(FFmpegPlayer* p, const float* dop, int frames) {
  WasapiExclusive* w = p->wasapi_out;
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

// ---- opening ----------------------------------------------------------------------

void ffp_close_wasapi(FFmpegPlayer* p) {
  wasapi_feed_stop(p);
  if (!p->wasapi_out) return;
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
    if (!p->dop_enc) {
      DoPEncoder* enc = DoPEncoder_Create(2, kFfpDopEncMax);
      if (!enc) {
        ffp_logf("[FFmpeg] WASAPI EXCLUSIVE: DoP encoder unavailable -> SDL shared");
        return FFP_WASAPI_NO_CONVERTER;
      }
      std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
      p->dop_enc = enc;
    }
    ffp_p2d_destroy(p);
    if (!ffp_p2d_create(p) || !p->p2d_buf) {
      ffp_logf("[FFmpeg] WASAPI EXCLUSIVE: synchronous PcmToDsd unavailable -> DSD refused (never write PCM into a "
               "DoP device)");
      ffp_p2d_destroy(p);
      return FFP_WASAPI_NO_CONVERTER;
    }
    PcmToDsd_Reset(p->p2d);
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
  if (WasapiExclusive_Start(w) != 0) {
    ffp_logf("[FFmpeg] WASAPI %s Start FAILED: %s -> SDL shared", tag, WasapiExclusive_GetError());
    return refuse(w);
  }
  // The engine never resamples for the endpoint: a stream at another rate
  // would play at the wrong speed.
  const int got = WasapiExclusive_GetSampleRate(w);
  if (got > 0 && got != rate) {
    ffp_logf("[FFmpeg] WASAPI %s rate mismatch: asked %d got %d -> SDL shared", tag, rate, got);
    return refuse(w);
  }
  p->wasapi_out = w;
  p->wasapi_shared = exclusive ? 0 : 1;
  p->audio_opened = true;
  p->wasapi_bits = bits;
  p->stream_freq = rate;
  p->stream_channels = ch;
  p->wasapi_feed_active = 1;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    p->dop_carry_n = 0;
  }
  // The feed was joined above (a thread that ended by itself at the end of
  // a file included), so a new one starts for the new stream.
  if (!wasapi_feed_start(p)) {
    ffp_logf("[FFmpeg] WASAPI %s feed start FAILED -> SDL shared", tag);
    wasapi_feed_stop(p);
    p->wasapi_out = nullptr;
    p->audio_opened = false;
    p->wasapi_feed_active = 0;
    return refuse(w);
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
  if (!p->wasapi_feed_buf || p->wasapi_feed_cap < kFfpFeedChunk || p->wasapi_feed_cap_ch < 2) {
    std::free(p->wasapi_feed_buf);
    std::free(p->wasapi_viz_buf);
    // Two stereo blocks: the block taken from the ring, and room for it
    // re-laid to the stream's channel count.
    p->wasapi_feed_buf = static_cast<float*>(std::malloc((size_t)kFfpFeedChunk * 4 * sizeof(float)));
    p->wasapi_viz_buf = static_cast<float*>(std::malloc((size_t)kFfpFeedChunk * sizeof(float)));
    if (!p->wasapi_feed_buf || !p->wasapi_viz_buf) {
      std::free(p->wasapi_feed_buf);
      std::free(p->wasapi_viz_buf);
      p->wasapi_feed_buf = p->wasapi_viz_buf = nullptr;
      p->wasapi_feed_cap = p->wasapi_feed_cap_ch = 0;
      ffp_logf("[WASAPI-FEED] scratch buffer alloc FAILED");
      return false;
    }
    p->wasapi_feed_cap = kFfpFeedChunk;
    p->wasapi_feed_cap_ch = 2;
  }
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    ffp_dop_restart(p);
  }
  p->wasapi_feed_running = 1;
  p->wasapi_feed_exited = false;
  p->wasapi_eof_drained = false;
  try {
    p->wasapi_feed_thread = std::thread(wasapi_feed_thread, p);
  } catch (...) {
    p->wasapi_feed_running = 0;
    p->wasapi_feed_exited = true;
    ffp_logf("[WASAPI-FEED] CreateThread FAILED");
    return false;
  }
  ffp_logf("[WASAPI-FEED] thread created (chunk=%d ch=%d)", kFfpFeedChunk, 2);
  return true;
}

void wasapi_feed_stop(FFmpegPlayer* p) {
  if (p->wasapi_feed_thread.joinable()) {
    p->wasapi_feed_running = 0;
    for (int i = 0; i < 2000 && !p->wasapi_feed_exited; i++) sleep_ms(1);
    // Never abandoned: the thread may still be writing into wasapi_out.
    if (!p->wasapi_feed_exited) ffp_logf("[WASAPI-FEED] WARN: slow exit (>2s), waiting unbounded");
    p->wasapi_feed_thread.join();
    ffp_logf("[WASAPI-FEED] thread stopped");
  }
  p->wasapi_feed_active = 0;
}

namespace {

// Ring frames at which the ring's content runs: the converter's input rate
// in DSD mode, the output rate otherwise.
int ring_rate(FFmpegPlayer* p, bool dsd) {
  if (dsd && p->p2d_src_rate > 0) return p->p2d_src_rate;
  return dsd ? p->src_rate : p->output_rate.load();
}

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

}  // namespace

int ffp_wasapi_render(FFmpegPlayer* p, float* buf, int frames, int ch) {
  WasapiExclusive* w = p->wasapi_out;
  if (!w || !buf || frames <= 0) return 0;
  const float g = ffp_volume_gain(p->volume.load());
  if (g < 1.0f)
    for (int i = 0; i < frames * ch; i++) buf[i] *= g;
  const int mode = p->play_mode.load();
  const bool dsd = mode == FFP_MODE_DSD;
  int result = 0;
  bool dsd_done = false;
  if (!p->seeking) {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    const bool dop_stream = WasapiExclusive_GetDSDMode(w) == WASAPI_DSD_DOP;
    const bool exclusive_dop = dsd && p->dop_enc && p->p2d && p->p2d_buf && ch == 2 && dop_stream;
    if (!p->seeking && mode > 0) {
      if (exclusive_dop) {
        // The HqDac is not run: the converter is the DSD stage here.
        const int mult = PcmToDsd_GetMultiplier(p->p2d);
        int done = 0;
        bool wrote = false, failed = false;
        while (done < frames) {
          int chunk = std::min(512, frames - done);
          if (mult > 0 && p->p2d_cap > 0) chunk = std::min(chunk, p->p2d_cap / mult);
          if (chunk <= 0) break;
          int dsd_frames = 0;
          if (PcmToDsd_Process(p->p2d, buf + (size_t)done * 2, chunk, p->p2d_buf, &dsd_frames) != 0 ||
              dsd_frames <= 0) {
            if (log_due(s_p2d_failures, 200))
              ffp_logf("[WASAPI-FEED] synchronous PcmToDsd failed (n=%d dsd=%d)", chunk, dsd_frames);
            ffp_set_link_state(p, FFP_LINK_ERROR, FFP_LINK_R_MODULATOR);
            failed = true;
            break;
          }
          int dop_frames = 0;
          const float* dop = DoPEncoder_Process(p->dop_enc, p->p2d_buf, dsd_frames, &dop_frames);
          if (dop && dop_frames > 0) {
            if (ffp_dop_write_pairs(p, dop, dop_frames) < 0) {
              if (log_due(s_dop_write_errors, 100))
                ffp_logf("[WASAPI-FEED] DoP write error: %s", WasapiExclusive_GetError());
              ffp_set_link_state(p, FFP_LINK_STALL, FFP_LINK_R_WRITE_FAILED);
              failed = true;
            } else {
              wrote = true;
            }
          }
          done += chunk;
        }
        if (wrote && !failed) ffp_set_link_state(p, FFP_LINK_OK, FFP_LINK_R_NONE);
        dsd_done = true;
        result = wrote ? 1 : 0;
      } else if (p->hq_dac && !dsd) {
        p->hq_dac_busy = 1;
        HqDac_Process(p->hq_dac, buf, frames);
        p->hq_dac_busy = 0;
      }
    }
  }
  if (dsd) {
    // PCM never goes into a DoP stream (a DAC in DoP lock would play it as
    // loud noise).
    if (!dsd_done && log_due(s_suppressed, 200))
      ffp_logf("[WASAPI-FEED] DSD mode but DoP unavailable - PCM write suppressed");
  } else {
    for (int i = 0; i < frames * ch; i++) buf[i] = std::clamp(buf[i], -1.0f, 1.0f);
    const int sch = WasapiExclusive_GetChannels(w);
    const float* out = buf;
    if (sch != ch && (sch == 1 || sch == 2)) {
      // A mono ring on a stereo stream (a DSD stream switched back to PCM
      // keeps its two channels) plays on both sides; a stereo ring on a mono
      // stream is folded. The second half of the scratch block takes it.
      float* wide = p->wasapi_feed_buf + (size_t)kFfpFeedChunk * 2;
      if (sch == 2)
        for (int i = 0; i < frames; i++) wide[2 * i] = wide[2 * i + 1] = buf[i];
      else
        for (int i = 0; i < frames; i++) wide[i] = 0.5f * (buf[2 * i] + buf[2 * i + 1]);
      out = wide;
    }
    const int wr = WasapiExclusive_Write(w, out, frames);
    if (wr < 0 && log_due(s_pcm_write_errors, 100))
      ffp_logf("[WASAPI-FEED] PCM write error: %s", WasapiExclusive_GetError());
  }
  const int rate = WasapiExclusive_GetSampleRate(w);
  const int bf = WasapiExclusive_GetBufferFrames(w);
  if (rate > 0 && bf > 0)
    g_viz_out_latency_us = (int)(((int64_t)std::max(0, WasapiExclusive_GetRingPending(w)) + bf) * 1000000 / rate);
  return result;
}

void ffp_wasapi_feed_viz(FFmpegPlayer* p, const float* buf, int frames, int ch) {
  if (!g_audio_ring_cs_ready.load() || !p->wasapi_viz_buf || frames <= 0 || ch <= 0) return;
  frames = std::min(frames, kFfpFeedChunk);
  const int v = p->volume.load();
  const float gv = ffp_volume_gain(v);
  // The picture does not follow the volume.
  const float comp = v <= 0 ? 0.0f : v >= 100 ? 1.0f : (gv > 1e-8f ? 1.0f / gv : 0.0f);
  for (int i = 0; i < frames; i++) {
    float s = 0.0f;
    for (int c = 0; c < ch; c++) s += buf[(size_t)i * ch + c];
    p->wasapi_viz_buf[i] = s * comp / (float)ch;
  }
  VizRing_Append(p->wasapi_viz_buf, frames, -1);
}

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
    WasapiExclusive* w = p->wasapi_out;
    const long seq = p->wasapi_reinit_seq.load();
    if (seq != last_seq) {
      if (w) last_under = WasapiExclusive_GetUnderruns(w);
      ffp_logf("[WASAPI-FEED] DoP reinit detected (seq=%ld)", seq);
      last_seq = seq;
    }
    const bool dsd = p->play_mode.load() == FFP_MODE_DSD;
    const bool ready = w && p->playing && !p->paused && WasapiExclusive_IsRunning(w) && !p->seeking &&
                       !p->ring_drain_pending && p->ring_buf && p->wasapi_feed_buf;
    if (!ready) {
      if (dsd && p->p2d_active)
        ffp_set_link_state(p, FFP_LINK_IDLE,
                           p->paused ? FFP_LINK_R_PAUSED : p->seeking ? FFP_LINK_R_SEEKING : FFP_LINK_R_NO_DEVICE);
      sleep_ms(3);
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
    const int room = feed_room(p, w, dop);
    const int want = std::min(room, std::min(p->wasapi_feed_cap, kFfpFeedChunk));
    if (want < 1) {
      sleep_ms(1);
      continue;
    }
    int n = 0, ch = 0;
    {
      std::lock_guard<std::mutex> lk(p->ring_cs);
      ch = p->ring_channels;
      n = ch <= p->wasapi_feed_cap_ch ? std::min(want, p->ring_count) : 0;
      if (n > 0) {
        int done = 0;
        while (done < n) {
          int part = std::min(n - done, p->ring_capacity - p->ring_read_pos);
          std::memcpy(p->wasapi_feed_buf + (size_t)done * ch, p->ring_buf + (size_t)p->ring_read_pos * ch,
                      (size_t)part * ch * sizeof(float));
          p->ring_read_pos = (p->ring_read_pos + part) % p->ring_capacity;
          done += part;
        }
        p->ring_count -= n;
        // Position in source frames, exact: the remainder carries over.
        const int rr = ring_rate(p, dsd);
        if (rr > 0 && p->src_rate > 0) {
          int64_t num = p->pos_num_rem + (int64_t)n * p->src_rate;
          int64_t c = p->consumed_frame_count.load() + num / rr;
          p->pos_num_rem = num % rr;
          p->consumed_frame_count = c;
          p->position_ms = c * 1000 / p->src_rate;
        }
      }
    }
    if (n <= 0) {
      if ((starve_log++ % 200) == 0)
        ffp_logf("[WASAPI-FEED] decode ring empty (eof=%d space=%d)", p->eof_reached ? 1 : 0, room);
      if ((p->eof_reached || p->decode_failed) && WasapiExclusive_GetRingPending(w) <= 64) {
        ffp_logf("[WASAPI-FEED] EOF drain complete, stopping playback");
        p->playing = false;
        p->wasapi_eof_drained = true;
        break;
      }
      if (dsd && p->p2d_active) ffp_set_link_state(p, FFP_LINK_IDLE, FFP_LINK_R_NO_PCM);
      sleep_ms(3);
      continue;
    }
    if (ffp_wasapi_render(p, p->wasapi_feed_buf, n, ch) == 1) dop_written++;
    ffp_wasapi_feed_viz(p, p->wasapi_feed_buf, n, ch);
  }
  ffp_logf("[WASAPI-FEED] thread exiting (dop_written=%ld)", dop_written);
  PlatformThread_LeaveProAudio(&rt);
  p->wasapi_feed_exited = true;
}
