// FFmpegPlayer: route selection and the shared route (an SDL audio stream
// drained by audio_stream_callback on SDL's audio thread).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/ffmpeg_player.h"
#include "base/process_log.h"
#include "dsp/hq_dac_upsample.h"
#include "output/wasapi_exclusive.h"
#include "platform/sdl3.h"
#include "base/viz_ring.h"

namespace {

std::atomic<bool> g_first_callback_logged{false};
std::atomic<unsigned> g_dsd_discard_logs{0};

const char* route_name(int device) {
  switch (device) {
    case FFP_ROUTE_SHARED: return "WASAPI (Shared)";
    case FFP_ROUTE_ASIO: return "ASIO";
    case FFP_ROUTE_EXCLUSIVE: return "WASAPI (Dominate)";
    default: return "NetworkAudioAdapter (NAA)";
  }
}

// The SDL device for the configured endpoint. The adapter plays on the
// default device only, so every endpoint choice lands there (the exclusive
// route's own shared fallback reaches the endpoint itself).
SDL_AudioDeviceID sdl_device_for_wasapi(FFmpegPlayer* p) {
  if (p->output_device == FFP_ROUTE_EXCLUSIVE) g_wasapi_shared_fallback = 1;
  if (p->wasapi_dev_index < 0) return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
  WasapiDeviceInfo devs[8];
  const int n = WasapiExclusive_EnumerateDevices(devs, 8);
  if (p->wasapi_dev_index >= n)
    ffp_logf("[FFmpeg] WASAPI index %d out of range (%d active) -> Windows default", p->wasapi_dev_index, n);
  else
    ffp_logf("[FFmpeg] WARN: WASAPI endpoint '%s' (index %d) not found among %d SDL devices -> Windows default "
             "(audio may come from the wrong output)",
             devs[p->wasapi_dev_index].name, p->wasapi_dev_index, 1);
  return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
}

void audio_stream_callback(void* userdata, SDL_AudioStream* stream, int additional_amount, int total_amount) {
  FFmpegPlayer* p = static_cast<FFmpegPlayer*>(userdata);
  if (!p || !p->playing || p->paused) return;
  if (!g_first_callback_logged.exchange(true))
    ffp_logf("[CB-1] first audio callback: stream_freq=%d, output_rate=%d, play_mode=%d, seeking=%d", p->stream_freq,
             p->output_rate.load(), p->play_mode.load(), p->seeking.load());
  int c0 = p->stream_channels > 0 ? p->stream_channels : p->src_channels;
  if (c0 <= 0) return;
  const int sch = std::min(c0, 2);  // stream frame
  const int rch = p->ring_channels;  // ring frame (mono rings feed a stereo stream doubled)
  const int fb = 4 * sch;
  int wanted = additional_amount / fb;
  if (wanted <= 0) return;
  wanted = std::min(wanted, kFfpCbMaxFrames);
  const int out_rate = p->output_rate.load();
  int m = (p->stream_freq > 0 && out_rate > 0) ? std::max(p->stream_freq / out_rate, 1) : 1;
  const int len = std::max(wanted / m, 1);

  if (!p->cb_buffer || p->cb_buffer_frames < kFfpCbMaxFrames || p->cb_buffer_ch < 2) {
    std::free(p->cb_buffer);
    p->cb_buffer = static_cast<float*>(std::malloc(65536));
    std::free(p->cb_viz_buf);
    p->cb_viz_buf = static_cast<float*>(std::malloc(kFfpCbMaxFrames * sizeof(float)));
    if (!p->cb_buffer || !p->cb_viz_buf) {
      p->cb_buffer_frames = 0;
      return;
    }
    p->cb_buffer_frames = kFfpCbMaxFrames;
    p->cb_buffer_ch = 2;
  }
  if (!p->cb_f32_buf || p->cb_f32_buf_frames < 32768) {
    std::free(p->cb_f32_buf);
    p->cb_f32_buf = static_cast<float*>(std::malloc(131072));
    if (!p->cb_f32_buf) {
      p->cb_f32_buf_frames = 0;
      return;
    }
    p->cb_f32_buf_frames = 32768;
  }

  int r;
  {
    std::lock_guard<std::mutex> lk(p->ring_cs);
    r = std::min(len, p->ring_count);
    if (p->diag_prev_read_pos >= 0 && p->diag_prev_read_pos > p->ring_read_pos && p->ring_read_pos <= 999999)
      ffp_logf("[CB Wrap #%d] prev_rb_pos=%d new_rb_pos=%d pos_ms=%lld", ++p->diag_wrap_count, p->diag_prev_read_pos,
               p->ring_read_pos, (long long)p->position_ms.load());
    p->diag_prev_read_pos = p->ring_read_pos;
    if (len > p->ring_count && (p->diag_underrun_count++ % 100) == 0)
      ffp_logf("[CB Underrun #%d] wanted=%d got=%d rb_count=%d pos_ms=%lld", p->diag_underrun_count, len, r,
               p->ring_count, (long long)p->position_ms.load());
    int done = 0;
    while (done < r) {
      int part = std::min(r - done, p->ring_capacity - p->ring_read_pos);
      std::memcpy(p->cb_buffer + (size_t)done * rch, p->ring_buf + (size_t)p->ring_read_pos * rch,
                  (size_t)part * rch * sizeof(float));
      p->ring_read_pos = (p->ring_read_pos + part) % p->ring_capacity;
      done += part;
    }
    p->ring_count -= r;
    // Counted in the same step as the read, so a seek that empties the ring
    // can never be followed by an increment for frames of the old position.
    if (r > 0 && out_rate > 0 && p->src_rate > 0) {
      int64_t c = p->consumed_frame_count.load() + (int64_t)((double)r * p->src_rate / out_rate + 0.5);
      p->consumed_frame_count = c;
      p->position_ms = (int64_t)((double)c * 1000.0 / p->src_rate);
    }
  }

  float* out = p->cb_f32_buf;
  if (r > 0) {
    const int v = p->volume.load();
    if (v < 100) {
      const float g = ffp_volume_gain(v);
      for (int i = 0; i < r * rch; i++) p->cb_buffer[i] *= g;
    }
    if (!p->seeking) {
      std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
      if (!p->seeking && p->play_mode.load() > 0 && p->hq_dac) {
        HqDac_Process(p->hq_dac, p->cb_buffer, r);
        float* dsd = nullptr;
        int k = HqDac_GetDSDOutput(p->hq_dac, &dsd);
        if (k > 0) {
          // DSD reaches a device only through the DoP and native-DSD outputs.
          std::memset(p->cb_buffer, 0, (size_t)r * rch * sizeof(float));
          if (g_dsd_discard_logs++ % 1000 == 0) ffp_logf("[DSD] CB: %d DSD frames discarded (no encoder)", k);
        }
      }
    }
    // Queue: clipped, ring channels mapped to stream channels, m-fold
    // linear interpolation when the stream runs at a multiple of the ring.
    auto sample = [&](int i, int c) { return p->cb_buffer[(size_t)i * rch + (rch == 1 ? 0 : c)]; };
    for (int i = 0; i < r; i++) {
      for (int k = 0; k < m; k++) {
        for (int c = 0; c < sch; c++) {
          float x0 = sample(i, c);
          float x = x0;
          if (m > 1) {
            float x1 = i + 1 < r ? sample(i + 1, c) : x0;
            x = x0 + ((float)k / (float)m) * (x1 - x0);
          }
          out[((size_t)i * m + k) * sch + c] = std::clamp(x, -1.0f, 1.0f);
        }
      }
    }
    SDL_PutAudioStreamData(stream, out, r * m * fb);
    int queued = SDL_GetAudioStreamQueued(stream);
    int lat = 60000;
    if (p->stream_freq > 0 && queued > 0) lat = (int)((int64_t)(queued / fb) * 1000000 / p->stream_freq) + 60000;
    // Visualiser: the level before the volume, one mono value per ring frame.
    float comp = v <= 0 ? 0.0f : v >= 100 ? 1.0f : (ffp_volume_gain(v) > 1e-8f ? 1.0f / ffp_volume_gain(v) : 0.0f);
    for (int i = 0; i < r; i++)
      p->cb_viz_buf[i] = rch == 2 ? comp * 0.5f * (p->cb_buffer[2 * i] + p->cb_buffer[2 * i + 1])
                                  : comp * p->cb_buffer[i];
    VizRing_Append(p->cb_viz_buf, r, lat);
  }
  if (r < len) {
    // SDL always gets the whole request, silence where the ring ran dry.
    int zeros = (len - r) * m * sch;
    std::memset(out, 0, (size_t)zeros * sizeof(float));
    SDL_PutAudioStreamData(stream, out, zeros * (int)sizeof(float));
  }
  (void)total_amount;
}

}  // namespace

bool ffp_open_sdl_stream(FFmpegPlayer* p, int rate, int channels) {
  SDL_AudioSpec spec{SDL_AUDIO_F32, channels > 0 ? channels : 2, rate};
  ffp_logf("[FFmpeg] Opening audio device stream: %dHz, %dch, F32LE", spec.freq, spec.channels);
  SDL_AudioDeviceID dev = sdl_device_for_wasapi(p);
  p->audio_stream = SDL_OpenAudioDeviceStream(dev, &spec, audio_stream_callback, p);
  if (!p->audio_stream) {
    ffp_logf("[FFmpeg] SDL_OpenAudioDeviceStream FAILED: %s", SDL_GetError());
    return false;
  }
  ffp_logf("[FFmpeg] Audio device stream created, dev=%d", (int)dev);
  return true;
}

void ffp_destroy_sdl_stream(FFmpegPlayer* p) {
  if (!p->audio_stream) return;
  SDL_PauseAudioStreamDevice(p->audio_stream);
  // Destroying waits out a callback that is using the stream.
  SDL_DestroyAudioStream(p->audio_stream);
  p->audio_stream = nullptr;
  p->audio_opened = false;
}

bool ffp_reopen_sdl_output(FFmpegPlayer* p) {
  if (!p || !p->fmt_ctx) return false;
  if (p->output_device != FFP_ROUTE_SHARED || p->play_mode.load() == FFP_MODE_DSD) return false;
  if (g_output_mode == 1) {
    p->audio_opened = false;
    ffp_logf("[FFmpeg] Exclusive configured - skipping SDL reopen; next Play() rebuilds the exclusive backend");
    return false;
  }
  int rate = p->stream_freq > 0 ? p->stream_freq
             : p->vx_8x_active   ? p->target_sample_rate
             : p->output_rate > 0 ? p->output_rate.load()
                                  : p->src_rate;
  int ch = p->src_channels > 0 ? p->src_channels : 2;
  ffp_destroy_sdl_stream(p);
  ffp_logf("[FFmpeg] Re-opening SDL/WASAPI output: %dHz %dch (device switched from ASIO)", rate, ch);
  if (!ffp_open_sdl_stream(p, rate, ch)) {
    p->audio_opened = false;
    return false;
  }
  p->stream_freq = rate;
  p->stream_channels = ch;
  ffp_wait_preroll(p, 2048);
  SDL_ResumeAudioStreamDevice(p->audio_stream);
  p->audio_opened = true;
  int count;
  {
    std::lock_guard<std::mutex> lk(p->ring_cs);
    count = p->ring_count;
  }
  ffp_logf("[FFmpeg] SDL/WASAPI output resumed, dev=%d (ring=%d)", (int)SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, count);
  return true;
}

void FFmpegPlayer_SetOutputDevice(FFmpegPlayer* p, int device) {
  if (!p || device < 0 || device > 3) return;
  g_output_mode = device == FFP_ROUTE_EXCLUSIVE ? 1 : device == FFP_ROUTE_BRIDGE ? 3 : 0;
  if (device == p->output_device) return;
  const int old = p->output_device;
  p->output_device = device;
  ffp_logf("[FFmpeg] Output device set to: %s", route_name(device));
  if (old == FFP_ROUTE_EXCLUSIVE && p->wasapi_out) {
    if (p->wasapi_feed_active) ffp_logf("[FFmpeg] Releasing WASAPI EXCLUSIVE output (device switched away)");
    ffp_close_wasapi(p);
  }
  // The exclusive stream needs its endpoint free of the shared stream.
  if (device == FFP_ROUTE_EXCLUSIVE || device == FFP_ROUTE_BRIDGE) {
    if (p->audio_stream) {
      ffp_destroy_sdl_stream(p);
      ffp_logf("[FFmpeg] Output route changed - SDL shared stream released");
    }
  }
  if (!p->playing) return;
  if (device == FFP_ROUTE_BRIDGE) {
    ffp_logf("[FFmpeg] Route -> NAA: stopping current playback (next Play uses the bridge)");
    FFmpegPlayer_Stop(p);
    return;
  }
  if (p->audio_opened) return;  // the kept shared stream serves the new route
  if (p->play_mode.load() == FFP_MODE_DSD) {
    // DSD does not move between outputs mid-track.
    ffp_logf("[FFmpeg] Route change in DSD mode: stopping playback (next Play opens the new route)");
    FFmpegPlayer_Stop(p);
    return;
  }
  // Playback goes on from where it is on the new route's output.
  p->seeking = 1;
  const bool ok = ffp_open_route_output(p);
  p->seeking = 0;
  if (ok && p->audio_stream) {
    ffp_wait_preroll(p, 2048);
    SDL_ResumeAudioStreamDevice(p->audio_stream);
  }
  if (!ok) ffp_logf("[FFmpeg] Route change: no output opened on route %d", device);
}

void FFmpegPlayer_SetWasapiDevice(FFmpegPlayer* p, int device_index) {
  if (!p) return;
  if (device_index < 0) device_index = -1;
  if (device_index == p->wasapi_dev_index) return;
  p->wasapi_dev_index = device_index;
  ffp_logf("[FFmpeg] WASAPI device set to index %d%s", device_index,
           device_index == -1 ? " (Windows default endpoint)" : "");
}

void FFmpegPlayer_CloseSDLOutput(FFmpegPlayer* p) {
  if (!p) return;
  wasapi_feed_stop(p);
  if (p->audio_stream) {
    ffp_destroy_sdl_stream(p);
    ffp_logf("[FFmpeg] SDL output stream closed (pre subsystem rebuild)");
  }
  if (p->wasapi_out) {
    ffp_close_wasapi(p);
    ffp_logf("[FFmpeg] WASAPI exclusive output closed (pre subsystem rebuild)");
  }
}

void FFmpegPlayer_ReleaseWasapiExclusive(FFmpegPlayer* p) {
  if (!p) return;
  if (g_output_mode != 1 || !p->wasapi_out || p->wasapi_shared) {
    ffp_logf("[WASAPI-REL] no exclusive output held, nothing to release");
    return;
  }
  ffp_close_wasapi(p);
  ffp_logf("[WASAPI-REL] released exclusive device so AirPlay can claim the endpoint");
}

void FFmpegPlayer_RecreateWasapiExclusive(FFmpegPlayer* p) {
  if (!p || g_output_mode != 1 || p->wasapi_out || p->output_device == FFP_ROUTE_ASIO || !FFmpegPlayer_IsLoaded(p))
    return;
  const int rate = p->vx_8x_active ? p->target_sample_rate : p->output_rate.load();
  ffp_logf("[WASAPI-REC] rebuilding exclusive output at %dHz after AirPlay disconnect", rate);
  // The ring keeps its place meanwhile: the feed restarts where it was.
  if (ffp_open_route_output(p)) {
    ffp_logf("[WASAPI-REC] exclusive backend rebuilt");
    if (p->audio_stream && p->playing) SDL_ResumeAudioStreamDevice(p->audio_stream);
  } else {
    ffp_logf("[WASAPI-REC] exclusive rebuild failed (%s) -> no output until the next Play",
             WasapiExclusive_GetError());
  }
}

int FFmpegPlayer_HandleAudioHotplug(FFmpegPlayer* p) {
  if (!p || !p->audio_stream || p->output_device != FFP_ROUTE_SHARED || p->play_mode.load() == FFP_MODE_DSD) return 0;
  bool was_playing = p->playing, was_paused = p->paused;
  ffp_logf("[FFmpeg] Audio device hotplug: rebuilding SDL stream (configured endpoint re-enumerated; "
           "was_playing=%d was_paused=%d)",
           was_playing ? 1 : 0, was_paused ? 1 : 0);
  if (!ffp_reopen_sdl_output(p)) return 0;
  if (!(was_playing && !was_paused)) SDL_PauseAudioStreamDevice(p->audio_stream);
  return 1;
}
