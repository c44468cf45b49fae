// FFmpegPlayer: route selection and the shared route (an SDL audio stream
// drained by audio_stream_callback on SDL's audio thread).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/process_log.h"
#include "engine/ffmpeg_player_internal.h"
#include "output/wasapi_exclusive.h"
#include "platform/sdl3.h"

namespace {

std::atomic<bool> g_first_callback_logged{false};

const char* route_name(int device) {
  switch (device) {
    case FFP_ROUTE_SHARED: return "WASAPI (Shared)";
    case FFP_ROUTE_ASIO: return "ASIO";
    case FFP_ROUTE_EXCLUSIVE: return "WASAPI (Dominate)";
    default: return "NetworkAudioAdapter (NAA)";
  }
}

// An ALSA endpoint is named "Card: Device (hw:C,D)"; SDL's ALSA backend
// names the same device "Card, Device". Both forms name one device.
std::string sdl_name_of_alsa_endpoint(const std::string& endpoint) {
  const size_t colon = endpoint.find(": ");
  const size_t hw = endpoint.rfind(" (hw:");
  if (colon == std::string::npos || hw == std::string::npos || hw < colon || endpoint.back() != ')') return {};
  return endpoint.substr(0, colon) + ", " + endpoint.substr(colon + 2, hw - colon - 2);
}

// The SDL playback device for the configured endpoint: the device of the
// same name, else the first whose name contains the endpoint's or is
// contained in it, else the default device.
SDL_AudioDeviceID sdl_device_for_wasapi(FFmpegPlayer* p) {
  if (p->output_device == FFP_ROUTE_EXCLUSIVE) g_wasapi_shared_fallback = 1;
  if (p->wasapi_dev_index < 0) return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
  WasapiDeviceInfo devs[8];
  const int n = WasapiExclusive_EnumerateDevices(devs, 8);
  if (n <= 0 || p->wasapi_dev_index >= n) {
    ffp_logf("[FFmpeg] WASAPI index %d out of range (%d active) -> Windows default", p->wasapi_dev_index, n);
    return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
  }
  const std::string want = devs[p->wasapi_dev_index].name;
  const std::string alsa = sdl_name_of_alsa_endpoint(want);
  int count = 0;
  SDL_AudioDeviceID* ids = SDL_GetAudioPlaybackDevices(&count);
  if (!ids || count <= 0) {
    SDL_free(ids);
    ffp_logf("[FFmpeg] SDL playback enumeration empty -> Windows default");
    return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
  }
  SDL_AudioDeviceID exact = 0, partial = 0;
  std::string exact_name, partial_name;
  for (int i = 0; i < count && !exact; i++) {
    const char* nm = SDL_GetAudioDeviceName(ids[i]);
    if (!nm || !*nm) continue;
    const std::string name = nm;
    if (name == want || (!alsa.empty() && name == alsa)) {
      exact = ids[i];
      exact_name = name;
    } else if (!partial && (name.find(want) != std::string::npos || want.find(name) != std::string::npos)) {
      partial = ids[i];
      partial_name = name;
    }
  }
  SDL_free(ids);
  if (exact) {
    ffp_logf("[FFmpeg] SDL output endpoint -> %s (devid=%u, WASAPI index=%d%s)", exact_name.c_str(), (unsigned)exact,
             p->wasapi_dev_index, "");
    return exact;
  }
  if (partial) {
    ffp_logf("[FFmpeg] SDL output endpoint -> %s (devid=%u, WASAPI index=%d%s)", partial_name.c_str(),
             (unsigned)partial, p->wasapi_dev_index, ", fuzzy match");
    return partial;
  }
  ffp_logf("[FFmpeg] WARN: WASAPI endpoint '%s' (index %d) not found among %d SDL devices -> Windows default "
           "(audio may come from the wrong output)",
           want.c_str(), p->wasapi_dev_index, count);
  return SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
}

// ---- the shared route's output, as the consumer stage calls it -------------------

// The stream's frame: its channels (at most 2), and the integer multiple of
// the ring rate it runs at (after a route change from ASIO with VX 8x the
// stream keeps the device rate; each ring frame then becomes m frames).
void route_pcm_format(FFmpegPlayer* p, void*, int, FfpRouteFormat* f) {
  const int c0 = p->stream_channels > 0 ? p->stream_channels : p->src_channels;
  f->channels = std::clamp(c0, 1, 2);
  const int out_rate = p->output_rate.load();
  f->repeat = (p->stream_freq > 0 && out_rate > 0) ? std::max(p->stream_freq / out_rate, 1) : 1;
}

int route_write_pcm(FFmpegPlayer*, void* out, const float* pcm, int frames, int channels) {
  SDL_PutAudioStreamData(static_cast<SDL_AudioStream*>(out), pcm, frames * channels * (int)sizeof(float));
  return frames;
}

// What the stream still holds plus the device's buffer.
int route_latency_us(FFmpegPlayer* p, void* out) {
  FfpRouteFormat f{2, 1};
  route_pcm_format(p, out, 0, &f);
  if (p->stream_freq <= 0) return -1;
  const int queued = std::max(SDL_GetAudioStreamQueued(static_cast<SDL_AudioStream*>(out)), 0);
  return (int)((int64_t)(queued / (4 * f.channels)) * 1000000 / p->stream_freq) + p->audio_dev_buffer_us;
}

// No DSD carrier: in DSD mode the stream gets silence.
const FfpRoute kSharedRoute = {
    "[DSD] CB:",      "DSD mode on the shared stream - silence queued",
    route_pcm_format, nullptr,
    route_write_pcm,  nullptr,
    route_latency_us,
};

void audio_stream_callback(void* userdata, SDL_AudioStream* stream, int additional_amount, int total_amount) {
  FFmpegPlayer* p = static_cast<FFmpegPlayer*>(userdata);
  if (!p || !p->playing || p->paused || !p->sdl_stage.block) return;
  if (!g_first_callback_logged.exchange(true))
    ffp_logf("[CB-1] first audio callback: stream_freq=%d, output_rate=%d, play_mode=%d, seeking=%d", p->stream_freq,
             p->output_rate.load(), p->play_mode.load(), p->seeking.load());
  if ((p->stream_channels > 0 ? p->stream_channels : p->src_channels) <= 0) return;
  FfpRouteFormat f{2, 1};
  route_pcm_format(p, stream, 0, &f);
  const int fb = 4 * f.channels;
  int wanted = additional_amount / fb;
  if (wanted <= 0) return;
  wanted = std::min(wanted, kFfpCbMaxFrames);
  const int len = std::max(wanted / f.repeat, 1);

  const FfpBlock b = FfpStage_Run(p, &p->sdl_stage, &kSharedRoute, stream, len);
  const PcmRingTake& t = b.take;
  if (p->diag_prev_read_pos >= 0 && p->diag_prev_read_pos > t.read_pos && t.read_pos <= 999999)
    ffp_logf("[CB Wrap #%d] prev_rb_pos=%d new_rb_pos=%d pos_ms=%lld", ++p->diag_wrap_count, p->diag_prev_read_pos,
             t.read_pos, (long long)PcmRing_PositionMs(p->ring));
  p->diag_prev_read_pos = t.read_pos;
  if (len > t.pending && (p->diag_underrun_count++ % 100) == 0)
    ffp_logf("[CB Underrun #%d] wanted=%d got=%d rb_count=%d pos_ms=%lld", p->diag_underrun_count, len, t.frames,
             t.pending, (long long)PcmRing_PositionMs(p->ring));
  // SDL always gets the whole request, silence where the ring ran dry.
  const int queued = std::max(b.pcm_written, 0);
  if (queued < len * f.repeat) {
    const int zeros = (len * f.repeat - queued) * f.channels;
    std::memset(p->sdl_stage.out, 0, (size_t)zeros * sizeof(float));
    SDL_PutAudioStreamData(stream, p->sdl_stage.out, zeros * (int)sizeof(float));
  }
  (void)total_amount;
}

}  // namespace

bool ffp_open_sdl_stream(FFmpegPlayer* p, int rate, int channels) {
  // The callback's scratch, made while no stream can call it.
  if (!FfpStage_Init(&p->sdl_stage, kFfpCbMaxFrames, kFfpCbMaxFrames)) {
    ffp_logf("[FFmpeg] SDL_OpenAudioDeviceStream FAILED: %s", "no memory for the callback's buffers");
    return false;
  }
  SDL_AudioSpec spec{SDL_AUDIO_F32, channels > 0 ? channels : 2, rate};
  ffp_logf("[FFmpeg] Opening audio device stream: %dHz, %dch, F32LE", spec.freq, spec.channels);
  SDL_AudioDeviceID dev = sdl_device_for_wasapi(p);
  p->audio_stream = SDL_OpenAudioDeviceStream(dev, &spec, audio_stream_callback, p);
  if (!p->audio_stream && dev != SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK) {
    // The chosen device is busy or gone: the default one plays meanwhile.
    ffp_logf("[FFmpeg] SDL device %u cannot open (%s) -> Windows default", (unsigned)dev, SDL_GetError());
    dev = SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK;
    p->audio_stream = SDL_OpenAudioDeviceStream(dev, &spec, audio_stream_callback, p);
  }
  if (!p->audio_stream) {
    ffp_logf("[FFmpeg] SDL_OpenAudioDeviceStream FAILED: %s", SDL_GetError());
    return false;
  }
  p->audio_dev = dev;
  // The device's own buffer, asked here: the callback runs on the device's
  // thread and must not ask the device list.
  SDL_AudioSpec dev_spec{};
  int dev_frames = 0;
  p->audio_dev_buffer_us = SDL_GetAudioDeviceFormat(dev, &dev_spec, &dev_frames) && dev_spec.freq > 0 && dev_frames > 0
                               ? (int)((int64_t)dev_frames * 1000000 / dev_spec.freq)
                               : 0;
  p->out_code_bits = 0;  // the stream takes float
  ffp_logf("[FFmpeg] Audio device stream created, dev=%u", (unsigned)dev);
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
  if (g_output_mode == FFP_OUT_EXCLUSIVE) {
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
  ffp_logf("[FFmpeg] SDL/WASAPI output resumed, dev=%u (ring=%d)", (unsigned)p->audio_dev, PcmRing_Pending(p->ring));
  return true;
}

void FFmpegPlayer_SetOutputDevice(FFmpegPlayer* p, int device) {
  if (!p || device < 0 || device > 3) return;
  g_output_mode = device == FFP_ROUTE_EXCLUSIVE ? FFP_OUT_EXCLUSIVE
                  : device == FFP_ROUTE_BRIDGE  ? FFP_OUT_BRIDGE
                                                : FFP_OUT_SHARED;
  if (device == p->output_device) return;
  const int old = p->output_device;
  p->output_device = device;
  ffp_logf("[FFmpeg] Output device set to: %s", route_name(device));
  if (old == FFP_ROUTE_EXCLUSIVE && p->wasapi_out) {
    if (p->wasapi_feed_active) ffp_logf("[FFmpeg] Releasing WASAPI EXCLUSIVE output (device switched away)");
    ffp_close_wasapi(p);
  }
  if (old == FFP_ROUTE_ASIO) {
    if (p->asio_pcm_active) ffp_logf("[ASIO-PCM] Releasing exclusive ASIO output (device switched away)");
    ffp_close_asio(p);
    p->asio_released = 0;
  }
  if (old == FFP_ROUTE_BRIDGE) ffp_bridge_close(p);
  // The exclusive stream needs its endpoint free of the shared stream, and
  // an ASIO or bridge route must not have it as a second consumer.
  if (device != FFP_ROUTE_SHARED && p->audio_stream) {
    ffp_destroy_sdl_stream(p);
    ffp_logf("[FFmpeg] Output route changed - SDL shared stream released");
  }
  const int mode = p->play_mode.load();
  if (p->fmt_ctx && (mode == FFP_MODE_HQ || mode == FFP_MODE_HQ_EXCITER) &&
      ffp_wants_vx8x(p, old) != ffp_wants_vx8x(p, device))
    // VX 8x runs on the ASIO route only: the processing follows the route.
    FFmpegPlayer_SetHqMode(p, mode);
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
  ffp_wake(p);
  const bool ok = ffp_open_route_output(p);
  p->seeking = 0;
  ffp_wake(p);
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
  if (g_output_mode != FFP_OUT_EXCLUSIVE || !p->wasapi_out || p->wasapi_shared) {
    ffp_logf("[WASAPI-REL] no exclusive output held, nothing to release");
    return;
  }
  ffp_close_wasapi(p);
  ffp_logf("[WASAPI-REL] released exclusive device so AirPlay can claim the endpoint");
}

void FFmpegPlayer_RecreateWasapiExclusive(FFmpegPlayer* p) {
  if (!p || g_output_mode != FFP_OUT_EXCLUSIVE || p->wasapi_out || p->output_device == FFP_ROUTE_ASIO || !FFmpegPlayer_IsLoaded(p))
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
