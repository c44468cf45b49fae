// AirPlay as a source: start-up, the watchdog, the connect and disconnect
// hand-overs, the sender's title and cover, and the teardown.
#include "core/airplay_playback.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/process_log.h"
#include "core/airplay_direct.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/player_window.h"
#include "core/vidovod_odoriz.h"
#include "dsp/hq_dac_upsample.h"
#include "engine/ffmpeg_player.h"
#include "renderers/airplay.h"
#include "renderers/airplay_ring.h"
#include "ui/cover_art.h"
#include "ui/now_playing.h"

namespace {

constexpr uint64_t kWatchdogMs = 5000;

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

unsigned env_port(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  long p = std::strtol(v, nullptr, 10);
  return p >= 1 && p <= 65535 ? (unsigned)p : fallback;
}

unsigned raop_port() { return env_port("SONAVEIL_AIRPLAY_RAOP_PORT", 5001); }
unsigned airplay_port() { return env_port("SONAVEIL_AIRPLAY_PORT", 7001); }

int held_volume(const AppContext* c) { return std::clamp(c->volume.load(), 0, 100); }

// FNV-1a over the bytes and their length: the same picture sent twice is
// decoded once.
uint64_t cover_key(const unsigned char* p, int n) {
  uint64_t h = 1469598103934665603ull ^ (uint64_t)n;
  for (int i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h ? h : 1;
}

void drop_cover(AppContext* c) {
  if (g_airplay_cover && !ui_is_logo(g_airplay_cover) && !tex_cache_holds(g_airplay_cover))
    SDL_DestroyTexture(g_airplay_cover);
  g_airplay_cover = nullptr;
  c->airplay_cover_bytes.clear();
}

void take_cover(AppContext* c) {
  int n = 0;
  const unsigned char* art = AirPlay_GetAlbumArt(c->airplay, &n);
  if (!art || n <= 0) {
    c->airplay_cover_key = 0;
    if (!g_airplay_cover) g_airplay_cover = next_logo();
    return;
  }
  const uint64_t key = cover_key(art, n);
  if (key == c->airplay_cover_key) return;
  c->airplay_cover_key = key;  // an undecodable picture is not tried again
  SDL_IOStream* io = SDL_IOFromConstMem(art, (size_t)n);
  SDL_Surface* pic = io ? IMG_Load_IO(io, true) : nullptr;
  SDL_Texture* tex = pic && c->renderer ? SDL_CreateTextureFromSurface(c->renderer, pic) : nullptr;
  if (pic) SDL_DestroySurface(pic);
  if (!tex) return;
  drop_cover(c);
  g_airplay_cover = tex;
  c->airplay_cover_bytes.assign(art, art + n);
  g_force_redraw = 1;
  write_logf("AirPlay: New cover texture %d bytes\n", n);
}

void on_connect(AppContext* c) {
  write_log("AirPlay: Device connected\n");
  c->play_mode.store(APP_PLAY_AIRPLAY);
  g_airplay_muted.store(0);
  const int dev = c->dac_output_device;
  AirPlay_SetDirectAsio(0);
  c->airplay_engine_released = 0;
  // A DSD session mutes the mixer and holds its device: it ends here,
  // before a direct output claims that device.
  if (g_ziv_active.load() || g_dop_active.load()) {
    dsd_sessions_stop(c);
    if (c->mixer) {
      MIX_SetMasterGain(c->mixer, 1.0f);
      MIX_ResumeAllTracks(c->mixer);
    }
    write_log("AirPlay: stopped the DSD session for AirPlay\n");
  }
  if (dev == FFP_ROUTE_EXCLUSIVE || dev == FFP_ROUTE_ASIO) {
    // The direct output (core/airplay_direct.h) takes the device from a DSD
    // file on the mixer path and from the file engine.
    if (dev == FFP_ROUTE_ASIO && (c->dsd_asio_out.load() || c->pcm_fallback_asio.load())) {
      close_dsd_asio_full(c, 0, 0, 0);
      write_log("[AirPlay] connect: released local DSD ASIO to free driver\n");
    } else if (dev == FFP_ROUTE_EXCLUSIVE && c->dsd_wasapi_out.load()) {
      close_dsd_wasapi_out(c);
      if (c->mixer) {
        MIX_SetMasterGain(c->mixer, 1.0f);
        MIX_ResumeAllTracks(c->mixer);
      }
      write_log("[AirPlay] connect: closed DSD WASAPI exclusive stream to free endpoint\n");
    }
    if (FFmpegPlayer* p = c->ffmpeg_player; p && dev == FFP_ROUTE_ASIO) {
      FFmpegPlayer_ReleaseAsioDevice(p);
      write_log("AirPlay: released FFmpegPlayer ASIO for AirPlay\n");
    } else if (p) {
      FFmpegPlayer_ReleaseWasapiExclusive(p);
      c->airplay_engine_released = 1;
      write_log("AirPlay: released FFmpegPlayer WASAPI exclusive for AirPlay\n");
    }
    airplay_direct_open(c);
  }
  g_airplay_output_volume_percent.store(held_volume(c));
  c->last_airplay_track.clear();
  c->local_was_ffmpeg = 0;
  if (FFmpegPlayer* p = c->ffmpeg_player; p && FFmpegPlayer_IsPlaying(p)) {
    c->local_was_ffmpeg = 1;
    c->local_resume_position_ms = FFmpegPlayer_GetPositionMs(p);
    FFmpegPlayer_Pause(p, true);
    write_logf("AirPlay: paused FFmpegPlayer at %lldms\n", (long long)c->local_resume_position_ms);
  }
  c->airplay_connected = 1;
  g_album_rotation_deg = 0;
  // The mixer-path engine prepared for the stream (it runs once the VX DAC
  // switch raises it, postmix_vx_dac_apply).
  if (c->hq_dac && mixer_path_hq_take()) {
    // It runs over the mixer's blocks, so at the mixer's rate (the ring
    // brings the stream to it), with the stream's word length.
    const int mixer = c->mixer_rate.load();
    const int rate = mixer > 0 ? mixer : 44100;
    const unsigned bits = AirPlay_GetStreamBitsPerSample(c->airplay);
    HqDac_Reset(c->hq_dac);
    HqDac_SetSourceFormat(c->hq_dac, rate, (int)bits, bits > 24 ? (int)bits : 24);
    HqDac_SetUpsampleRatio(c->hq_dac, 1);
    HqDac_SetProcMode(c->hq_dac, 1);
    mixer_path_hq_release();
    write_logf("AirPlay: VX DAC source=%dHz %ubit, proc_mode=1 NS (H-key cycles rate)\n", rate, bits);
  }
}

void on_disconnect(AppContext* c) {
  write_log("AirPlay: Device disconnected\n");
  c->play_mode.store(APP_PLAY_LOCAL);
  c->airplay_upsample_enabled.store(0);
  // The mixer-path VX DAC served AirPlay: the local settings come back.
  if (g_pm_vx_ready.exchange(0) == 1) vx_dac_apply_to_player(c);
  airplay_direct_close(c);
  g_airplay_muted.store(0);
  c->airplay_connected = 0;
  g_airplay_output_volume_percent.store(held_volume(c));
  if (g_airplay_cover) {
    drop_cover(c);
    write_log("AirPlay: Album art cleared\n");
  }
  c->airplay_cover_key = 0;
  g_airplay_cover = next_logo();
  c->last_airplay_track.clear();
  c->airplay_format_label.clear();
  if (c->airplay_engine_released && c->ffmpeg_player) FFmpegPlayer_RecreateWasapiExclusive(c->ffmpeg_player);
  c->airplay_engine_released = 0;
  if (c->local_was_ffmpeg && c->ffmpeg_player) {
    FFmpegPlayer_Pause(c->ffmpeg_player, false);
    FFmpegPlayer_Seek(c->ffmpeg_player, c->local_resume_position_ms);
    c->music_playing.store(1);
    write_logf("AirPlay: auto-resumed FFmpegPlayer from %lldms\n", (long long)c->local_resume_position_ms);
  }
  c->local_was_ffmpeg = 0;
  g_force_redraw = 1;
}

void while_connected(AppContext* c) {
  const char* dev = AirPlay_GetConnectedDevice(c->airplay);
  if (dev && *dev) c->airplay_device.assign(dev, std::min<size_t>(std::strlen(dev), 127));
  if (c->play_mode.load() != APP_PLAY_AIRPLAY) {
    // The user plays locally while the sender stays connected.
    g_airplay_mix_enable.store(0);
    if (c->music_track) MIX_SetTrackGain(c->music_track, ffp_volume_gain(c->volume.load()));
    return;
  }
  g_airplay_mix_enable.store(1);
  if (c->music_track) MIX_SetTrackGain(c->music_track, 0.0f);
  char title[256] = {};
  AirPlay_GetTrackInfo(c->airplay, title, nullptr);
  if (title[0] && c->last_airplay_track != title) {
    c->last_airplay_track = title;
    g_album_rotation_deg = 0;
    g_force_redraw = 1;
  }
  char label[64] = {};
  AirPlay_GetStreamFormatLabel(c->airplay, label, sizeof label);
  if (c->airplay_format_label != label) {
    c->airplay_format_label = label;
    g_force_redraw = 1;
  }
  take_cover(c);
}

void while_disconnected(AppContext* c) {
  c->airplay_device.clear();
  g_airplay_mix_enable.store(0);
  if (c->music_track) MIX_SetTrackGain(c->music_track, ffp_volume_gain(c->volume.load()));
}

}  // namespace

void airplay_startup(AppContext* c) {
  if (!c) return;
  write_log("Initializing AirPlay...");
  const bool off = env_set("VIDOVOD_ODORIZ_NO_AIRPLAY"), force = env_set("AIRPLAY_ENABLE_MDNS");
  if (off && !force) {
    write_log("AirPlay skipped (VIDOVOD_ODORIZ_NO_AIRPLAY is set; clear env or set AIRPLAY_ENABLE_MDNS=1)");
    c->airplay_unavailable = "switched off (VIDOVOD_ODORIZ_NO_AIRPLAY)";
    return;
  }
  if (off) write_log("AirPlay: VIDOVOD_ODORIZ_NO_AIRPLAY ignored because AIRPLAY_ENABLE_MDNS is set");
  c->airplay = AirPlay_Init("Sonaveil");
  if (!c->airplay) {
    c->airplay_unavailable = AirPlay_GetUnavailableReason(nullptr);
    write_logf("AirPlay not available: %s", c->airplay_unavailable.c_str());
    return;
  }
  AirPlay_SetPlaybackContext(c->airplay, c);
  c->last_airplay_check = SDL_GetTicks();
  if (AirPlay_Start(c->airplay, raop_port(), airplay_port())) {
    c->airplay_unavailable.clear();
    write_logf("AirPlay server started on port %u/%u", raop_port(), airplay_port());
    if (!env_set("AIRPLAY_NO_MDNS"))
      write_log("AirPlay: mDNS broadcast enabled by integration default (set AIRPLAY_NO_MDNS=1 to disable)");
  } else {
    c->airplay_unavailable = AirPlay_GetUnavailableReason(c->airplay);
    write_logf("AirPlay server failed to start: %s", c->airplay_unavailable.c_str());
  }
}

void airplay_apply_settings(AppContext* c) {
  if (c) AirPlay_SetSwrQuality(c->dac_resampler_filter);
}

void airplay_frame(AppContext* c) {
  if (!c || !c->airplay) return;
  const uint64_t now = SDL_GetTicks();
  if (now - c->last_airplay_check > kWatchdogMs) {
    c->last_airplay_check = now;
    if (!AirPlay_IsRunning(c->airplay)) {
      write_log("[AirPlay] Service stopped, attempting to restart...\n");
      if (AirPlay_Start(c->airplay, raop_port(), airplay_port())) {
        c->airplay_unavailable.clear();
        write_log("[AirPlay] Service restarted successfully\n");
      } else {
        c->airplay_unavailable = AirPlay_GetUnavailableReason(c->airplay);
        write_log("[AirPlay] Failed to restart service\n");
      }
    }
  }
  const int was = c->airplay_connected;
  const int now_connected = AirPlay_IsConnected(c->airplay) ? 1 : 0;
  if (now_connected && !was) on_connect(c);
  if (!now_connected && was) on_disconnect(c);
  if (now_connected)
    while_connected(c);
  else
    while_disconnected(c);
}

void airplay_cleanup_before_exit(AppContext* c) {
  if (!c || !c->airplay) return;
  AirPlay_Stop(c->airplay);
  write_log("[Exit] AirPlay stopped");
}

void airplay_teardown(AppContext* c) {
  if (!c) return;
  g_airplay_mix_enable.store(0);
  airplay_direct_close(c);
  if (!c->airplay) return;
  // The post-mix hook may still read the ring: the front end detaches it
  // under the ring lock, and the hook then gives silence.
  AirPlay_Destroy(c->airplay);
  c->airplay = nullptr;
  c->airplay_connected = 0;
  drop_cover(c);
}
