// FFmpegPlayer: playing (with the route's output chosen at play time),
// stopping, pausing, seeking, volume, parked-decoder wake-ups.
#include <algorithm>

#include "engine/ffmpeg_player_internal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/process_log.h"
#include "dsd/pcm_to_dsd.h"
#include "dsp/hq_dac_upsample.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "output/wasapi_exclusive.h"
#include "platform/sdl3.h"

extern "C" {
#include <libswresample/swresample.h>
}

namespace {

// Moves the demuxer to `ms`: all streams first, then the audio stream alone.
bool seek_demuxer(FFmpegPlayer* p, int64_t ms) {
  int64_t us = ms * 1000;
  if (av_seek_frame(p->fmt_ctx, -1, us, AVSEEK_FLAG_BACKWARD) >= 0) return true;
  AVStream* st = p->fmt_ctx->streams[p->stream_index];
  return av_seek_frame(p->fmt_ctx, p->stream_index, av_rescale_q(us, AVRational{1, AV_TIME_BASE}, st->time_base),
                       AVSEEK_FLAG_BACKWARD) >= 0;
}

// The SDL stream at `rate` with the ring's channel count (opened paused).
bool open_sdl_route(FFmpegPlayer* p, int rate) {
  p->stream_freq = rate;
  p->stream_channels = p->play_mode.load() == FFP_MODE_DSD ? 2 : p->src_channels;
  if (!ffp_open_sdl_stream(p, rate, p->stream_channels)) return false;
  p->audio_opened = true;
  return true;
}

// Route 2 without its exclusive stream: a shared stream on the configured
// endpoint, else the SDL stream.
bool open_shared_fallback(FFmpegPlayer* p, int rate) {
  if (p->output_device == FFP_ROUTE_EXCLUSIVE && ffp_open_wasapi(p, rate, 0) == FFP_WASAPI_OPEN) {
    g_wasapi_shared_fallback = 1;
    return true;
  }
  return open_sdl_route(p, rate);
}

}  // namespace

bool ffp_open_route_output(FFmpegPlayer* p) {
  int r = p->vx_8x_active ? p->target_sample_rate : p->output_rate.load();
  if (p->output_device == FFP_ROUTE_ASIO) {
    const int res = ffp_open_asio(p);
    if (res == FFP_WASAPI_OPEN) return true;
    if (res == FFP_WASAPI_NO_CONVERTER) {
      // Nothing could play the DSD: reporting success would leave silence.
      ffp_logf("[FFmpeg] DSD refused: no PCM-to-DSD converter - playback not started");
      return false;
    }
    // The driver did not open: the route plays through the shared stream.
    p->asio_pcm_active = 0;
    if (p->play_mode.load() == FFP_MODE_DSD) {
      ffp_logf("[FFmpeg] DSD+ASIO unavailable, falling back to direct PCM output");
      ffp_leave_dsd_for_pcm(p, "no native DSD output");
    } else {
      ffp_logf("[ASIO-PCM] ASIO PCM unavailable, falling back to SDL/WASAPI");
      if (p->vx_8x_active) {
        p->output_rate = p->target_sample_rate;
        ffp_logf("[ASIO-PCM] Fallback: disabling vx_8x, rebuilding poly %dHz -> %dHz", p->src_rate,
                 p->output_rate.load());
        p->vx_8x_active = 0;
        ffp_build_processing(p, "ASIO fallback");
      }
    }
    r = p->output_rate.load();
  }
  if (p->output_device == FFP_ROUTE_BRIDGE) {
    // The bridge has no fallback: without a receiver nothing plays.
    if (ffp_open_bridge(p, r)) return true;
    char why[160];
    FFmpegPlayer_NaaFailure(why, sizeof why);
    ffp_logf("[FFmpeg] NAA unavailable - playback ABORTED (route stays NAA): %s", why);
    return false;
  }
  if (g_output_mode == FFP_OUT_EXCLUSIVE && p->output_device != FFP_ROUTE_ASIO) {
    int res = ffp_open_wasapi(p, r, 1);
    if (res == FFP_WASAPI_OPEN) {
      g_wasapi_shared_fallback = 0;
      return true;
    }
    if (p->play_mode.load() == FFP_MODE_DSD) {
      if (res == FFP_WASAPI_NO_CONVERTER) {
        // Nothing could play the DSD: reporting success would leave silence.
        ffp_logf("[FFmpeg] DSD refused: no PCM-to-DSD converter - playback not started");
        return false;
      }
      // The endpoint refuses DoP: the track plays as PCM instead.
      ffp_leave_dsd_for_pcm(p, "the endpoint refuses DoP");
      r = p->output_rate.load();
      if (ffp_open_wasapi(p, r, 1) == FFP_WASAPI_OPEN) {
        g_wasapi_shared_fallback = 0;
        return true;
      }
    }
    ffp_logf("[FFmpeg] Exclusive unavailable (%s) -> SDL shared fallback on the Config-selected endpoint",
             WasapiExclusive_GetError());
    g_output_mode = FFP_OUT_SHARED;
    return open_shared_fallback(p, r);
  }
  if (p->play_mode.load() == FFP_MODE_DSD) ffp_leave_dsd_for_pcm(p, "no DSD output on this route");
  if (p->output_device == FFP_ROUTE_EXCLUSIVE) return open_shared_fallback(p, r);
  g_wasapi_shared_fallback = 0;
  return open_sdl_route(p, r);
}

bool FFmpegPlayer_Play(FFmpegPlayer* p) {
  if (!p || !p->fmt_ctx) {
    ffp_logf("[FFmpeg] FFmpegPlayer_Play: FAILED - no fmt_ctx");
    return false;
  }
  ffp_logf("[FFmpeg] FFmpegPlayer_Play: starting... output_rate=%d, channels=%d", p->output_rate.load(),
           p->src_channels);
  p->stopped_by_user = false;
  // A second Play while a decoder runs would start a second thread on the
  // same contexts: end the old one first (the route's opening may rebuild
  // the processing it uses).
  ffp_decoder_stop(p, "Play");
  // A feed that ended at the end of the last play leaves its stream without
  // a consumer: the route is opened afresh.
  if (p->audio_opened && ((p->wasapi_out && p->wasapi_feed_end.ended()) || (p->asio_out && p->asio_feed_end.ended()) ||
                          (p->output_device == FFP_ROUTE_BRIDGE && ffp_bridge_feed_ended(p))))
    p->audio_opened = false;
  p->primed = false;
  if (!p->audio_opened) {
    p->prime_on_open = true;
    const bool opened = ffp_open_route_output(p);
    p->prime_on_open = false;
    if (!opened) {
      if (p->primed) ffp_decoder_stop(p, "Play");
      p->primed = false;
      p->playing = false;
      return false;
    }
  }
  if (!p->primed && !ffp_play_start_decoding(p)) return false;
  p->primed = false;
  if (p->audio_stream) {
    ffp_logf("[FFmpeg] Resuming audio stream device...");
    if (!SDL_ResumeAudioStreamDevice(p->audio_stream)) {
      // The shared device did not come back (a resting mixer's reopen
      // failed): nothing would hear the track.
      ffp_logf("[FFmpeg] FFmpegPlayer_Play: FAILED - the audio device did not resume: %s", SDL_GetError());
      ffp_decoder_stop(p, "Play");
      p->playing = false;
      return false;
    }
  } else {
    ffp_logf("[ASIO-PCM] No SDL stream (ASIO exclusive) — feed thread drives output");
  }
  ffp_logf("[FFmpeg] FFmpegPlayer_Play: SUCCESS");
  return true;
}

bool ffp_play_start_decoding(FFmpegPlayer* p) {
  p->io_abort = 0;
  if (!p->demux_fresh) {
    av_packet_free(&p->first_pkt);
    if (av_seek_frame(p->fmt_ctx, p->stream_index, 0, AVSEEK_FLAG_BACKWARD) < 0)
      ffp_logf("[FFmpeg] Play: rewind to 0 failed");
  }
  p->demux_fresh = false;
  avcodec_flush_buffers(p->dec_ctx);
  p->skip_active = false;
  {
    std::lock_guard<std::mutex> lk(p->poly_cs);
    if (p->poly) {
      ffp_logf("[FFmpeg] Resetting poly resampler");
      PolySincXtrMp_Reset(p->poly);
    }
  }
  {
    // A new play of the track: nothing of an earlier one stays in the
    // processing.
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    HqDac_Reset(p->hq_dac);
    ffp_vx_restart(p);
  }
  ffp_ring_reset(p, 0, 0);
  p->decoded_frame_count = 0;
  p->seeking = 0;
  p->eof_reached = false;
  p->decode_failed = false;
  ffp_logf("[FFmpeg] Starting decode thread...");
  if (!ffp_decoder_start(p)) {
    ffp_logf("[FFmpeg] CreateThread decode_thread FAILED");
    return false;
  }
  // Pre-roll (at most 200 ms): a first request that found the ring nearly
  // empty would be padded with silence right after the first samples.
  ffp_wait_preroll(p, kFfpCbMaxFrames);
  p->paused = false;
  p->playing = true;
  ffp_wake(p);
  return true;
}

void FFmpegPlayer_Stop(FFmpegPlayer* p) {
  if (!p) return;
  ffp_logf("[FFmpeg] FFmpegPlayer_Stop");
  // Read while the output still counts what it holds.
  const int64_t played = ffp_played_frames(p);
  p->playing = false;
  p->paused = false;
  p->decode_running = false;
  p->stopped_by_user = true;
  ffp_wake(p);
  const bool feed_was_active = p->wasapi_feed_active.load() != 0 || p->asio_pcm_active.load() != 0;
  // The ASIO output is kept, stopped; the next Play opens the route afresh.
  ffp_asio_stop(p);
  wasapi_feed_stop(p);
  // The receiver drops what it holds of this track; the session stays.
  ffp_bridge_stop(p);
  if (p->audio_stream) SDL_PauseAudioStreamDevice(p->audio_stream);
  // The stream is kept (stopped); the next Play opens the route afresh. A
  // track that ended plays its last buffer out; one stopped midway gives up
  // what the endpoint still holds, so what comes next starts at once.
  if (p->wasapi_out) {
    if (p->wasapi_eof_drained) WasapiExclusive_Stop(p->wasapi_out);
    else WasapiExclusive_StopNow(p->wasapi_out);
  }
  ffp_decoder_stop(p, "Stop");
  ffp_ring_reset(p, played, p->src_rate > 0 ? played * 1000 / p->src_rate : 0);
  // What the stream still holds belongs to this track, not to the next Play.
  if (p->audio_stream) SDL_ClearAudioStream(p->audio_stream);
  if (feed_was_active) p->audio_opened = false;
}

bool FFmpegPlayer_Pause(FFmpegPlayer* p, bool pause) {
  if (!p) return false;
  p->paused = pause;
  ffp_wake(p);
  // On the ASIO route the output plays out what it holds and resumes where
  // it was: nothing queued is dropped. An output given away while paused
  // comes back here.
  if (!pause) {
    ffp_asio_resume(p);
    ffp_bridge_resume(p);
  }
  // The shared stream is the ring's one consumer here; resuming it starts
  // nothing else.
  if (!p->audio_stream) return true;
  if (pause) {
    SDL_PauseAudioStreamDevice(p->audio_stream);
    return true;
  }
  if (SDL_ResumeAudioStreamDevice(p->audio_stream)) return true;
  ffp_logf("[FFmpeg] Resume: the audio device did not resume: %s", SDL_GetError());
  p->paused = true;  // nothing plays: say so, not playing
  return false;
}

bool FFmpegPlayer_Seek(FFmpegPlayer* p, int64_t position_ms) {
  if (!p || !p->fmt_ctx) return false;
  int64_t t = std::max<int64_t>(position_ms, 0);
  t = p->duration_ms > 0 ? std::min(t, p->duration_ms) : 0;
  p->seeking = 1;
  ffp_wake(p);
  bool ok;
  {
    // Holding dec_cs keeps the decoder thread out of the demuxer and the
    // decoder until the new position is fully in place.
    std::lock_guard<std::mutex> dec(p->dec_cs);
    ok = seek_demuxer(p, t);
    if (ok) {
      // Cleared before the ring and the outputs are emptied: a feed that
      // finds them empty must not take a file the decoder had already read
      // to its end for the end of the track.
      p->eof_reached = false;
      av_packet_free(&p->first_pkt);
      avcodec_flush_buffers(p->dec_ctx);
      ffp_arm_sample_skip(p, t * 1000);
      {
        std::lock_guard<std::mutex> lk(p->poly_cs);
        PolySincXtrMp_Reset(p->poly);
      }
      if (p->p2d_swr) {
        std::lock_guard<std::mutex> lk(p->poly_cs);
        swr_close(p->p2d_swr);
        swr_init(p->p2d_swr);
      }
      {
        std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
        HqDac_Reset(p->hq_dac);
        ffp_vx_restart(p);
        PcmToDsd_Reset(p->p2d);
        // What the exclusive stream still queues is the old position. The
        // encoder runs on, so the DoP marker keeps its phase.
        if (p->wasapi_out && p->wasapi_feed_active) {
          WasapiExclusive_RingFlush(p->wasapi_out);
          p->dop_carry_n = 0;
        }
        ffp_asio_flush(p);
      }
      // The receiver drops the old position before the first new block.
      ffp_bridge_flush(p);
      int64_t frames = (int64_t)((double)t * 0.001 * p->src_rate);
      p->decoded_frame_count = frames;
      ffp_ring_reset(p, frames, t);
    }
  }
  // Audio of the old position that already sits in the stream is dropped.
  if (ok && p->audio_stream) SDL_ClearAudioStream(p->audio_stream);
  p->seeking = 0;
  ffp_wake(p);
  if (!ok) ffp_logf("[FFmpeg] Seek to %lld ms failed", (long long)t);
  return ok;
}

void FFmpegPlayer_SetVolume(FFmpegPlayer* p, int volume) {
  if (!p) return;
  volume = std::clamp(volume, 0, 100);
  p->volume = volume;
  p->last_volume = volume;
  ffp_logf("[FFmpeg] SetVolume: %d", volume);
}

static void wake_parked(FFmpegPlayer* p) {
  {
    std::lock_guard<std::mutex> dec(p->dec_cs);
    if (p->fmt_ctx && p->fmt_ctx->pb) p->fmt_ctx->pb->eof_reached = 0;
    p->eof_reached = false;
  }
  ffp_wake(p);
  ffp_logf("[FFmpeg] ResumeIfParkedAtEof: woke parked EOF decode");
}

void FFmpegPlayer_ResumeIfParkedAtEof(FFmpegPlayer* p) {
  if (!p || !p->eof_reached || !p->decode_running || p->seeking) return;
  wake_parked(p);
}

void FFmpegPlayer_SetGrowingFile(FFmpegPlayer* p, int growing) {
  if (!p) return;
  int old = p->growing_file.exchange(growing ? 1 : 0);
  p->growing_last_size = 0;
  if (old && !growing && p->eof_reached && p->decode_running && !p->seeking) wake_parked(p);
}
