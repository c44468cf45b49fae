// AirPlay as a source: start-up, the watchdog, the connect and disconnect
// hand-overs, the sender's title and cover, and the teardown.
#include "core/airplay_playback.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/process_log.h"
#include "core/airplay_direct.h"
#include "core/config_actions.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/output_select.h"
#include "core/player_window.h"
#include "core/vidovod_odoriz.h"
#include "core/vx_hotkey.h"
#include "dsp/hq_dac_upsample.h"
#include "dsd/hq_dsd.h"
#include "engine/ffmpeg_player.h"
#include "output/dsd_dop_player.h"
#include "output/native_dsd_player.h"
#include "output/wasapi_exclusive.h"
#include "platform/sdl_picture.h"
#include "renderers/airplay.h"
#include "renderers/airplay_ring.h"
#include "ui/cover_art.h"
#include "ui/mode_indicator.h"
#include "ui/now_playing.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"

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

// A cover's key: FNV-1a 32 over its first 256 bytes, exclusive-or its size
// (0 stands for no cover).
uint32_t cover_key(const unsigned char* p, int n) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < n && i < 256; i++) h = (h ^ p[i]) * 16777619u;
  h ^= (uint32_t)n;
  return h ? h : 1;
}

// FNV-1a 64 over all the bytes: two covers of one key (the same start and
// size) still differ.
uint64_t cover_hash(const unsigned char* p, int n) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void drop_cover(AppContext* c) {
  if (g_airplay_cover && !ui_is_logo(g_airplay_cover) && !tex_cache_holds(g_airplay_cover))
    SDL_DestroyTexture(g_airplay_cover);
  g_airplay_cover = nullptr;
  c->airplay_cover_bytes.clear();
}

// The pictures the decoder finished: the one of the current key becomes the
// cover; a refused or undecodable one leaves the cover as it was.
void take_decoded_cover(AppContext* c) {
  PictureResult r;
  while (PictureDecoder_Take(c->airplay_cover_decoder, &r)) {
    if (r.tag != c->airplay_cover_tag) {  // the sender has moved on
      SDL_DestroySurface(r.surface);
      continue;
    }
    if (!r.surface) {
      write_logf("AirPlay: cover %s (%zu bytes): %s\n", r.refused ? "refused" : "not decoded", r.bytes.size(),
                 r.why.c_str());
      continue;
    }
    SDL_Texture* tex = c->renderer ? cover_texture_from_surface(c->renderer, r.surface,
                                                                SDL_GetRenderMaxTextureSize(c->renderer))
                                   : nullptr;
    SDL_DestroySurface(r.surface);
    if (!tex) continue;
    drop_cover(c);
    g_airplay_cover = tex;
    c->airplay_cover_bytes = std::move(r.bytes);
    g_force_redraw = 1;
    write_logf("AirPlay: New cover texture %d bytes\n", (int)c->airplay_cover_bytes.size());
  }
}

void take_cover(AppContext* c) {
  int n = 0;
  uint32_t generation = 0;
  const unsigned char* art = AirPlay_GetAlbumArt(c->airplay, &n, &generation);
  if (!art || n <= 0) {
    c->airplay_cover_key = 0;
    c->airplay_cover_seen = false;
    if (!g_airplay_cover) g_airplay_cover = next_logo();
  } else if (!c->airplay_cover_seen || generation != c->airplay_cover_generation) {
    // Read once per cover the sender sends, not once per frame.
    c->airplay_cover_seen = true;
    c->airplay_cover_generation = generation;
    const uint32_t key = cover_key(art, n);
    const uint64_t hash = cover_hash(art, n);
    if (key != c->airplay_cover_key || hash != c->airplay_cover_hash) {
      c->airplay_cover_key = key;  // an undecodable picture is not tried again
      c->airplay_cover_hash = hash;
      // Decoded aside: a sender's picture never holds up the frame.
      if (!c->airplay_cover_decoder) c->airplay_cover_decoder = PictureDecoder_Create();
      if (!PictureDecoder_Submit(c->airplay_cover_decoder, ++c->airplay_cover_tag, art, (size_t)n))
        write_log("AirPlay: cover not decoded: no decoder thread\n");
    }
  }
  take_decoded_cover(c);
}

// PCM mode on the exclusive route, or on the shared route with an endpoint
// chosen (on the default endpoint the mixer is the shared stream).
bool wants_direct_pcm(const AppContext* c) {
  if (c->dac_output_mode == CFG_OUTPUT_SDM) return false;
  return c->dac_output_device == FFP_ROUTE_EXCLUSIVE || airplay_shared_endpoint_chosen(c);
}

// The endpoint's highest exclusive rate, kept for the connection: the
// endpoint list's probe (made before the direct stream held the endpoint,
// which a probe now could not open), else a probe now.
int apx_max_exclusive_rate(AppContext* c) {
  if (c->airplay_apx_max_ex_rate > 0) return c->airplay_apx_max_ex_rate;
  const int idx = c->dac_wasapi_device;
  int max = idx >= 0 && idx < g_wasapi_dev_n ? g_wasapi_dev_excl_max[idx] : g_wasapi_default_excl_max;
  if (max <= 0) max = WasapiExclusive_ProbeMaxExclusiveRate(idx);
  c->airplay_apx_max_ex_rate = max;
  return max;
}

// A DSD session owns the device and mutes the mixer: it is closed for the
// sender and its position kept, so the disconnect can bring it back.
void save_dsd_sessions(AppContext* c) {
  // Only what this connect closes comes back (a DLNA item may have closed a
  // session before, which it does not bring back).
  c->local_was_ziv = 0;
  c->local_was_dop = 0;
  if (g_ziv_active.load()) {
    c->local_was_ziv = 1;
    c->local_ziv_position_ms = Ziv_GetPositionMs();
    Ziv_Close();
    g_ziv_active.store(0);
    mixer_restore(c);
    write_log("AirPlay: stopped ZIV (released ASIO driver)\n");
  }
  if (c->dac_output_device == FFP_ROUTE_ASIO && (c->dsd_file || c->dsd_asio_out.load() || c->pcm_fallback_asio.load())) {
    close_dsd_asio_full(c, 0, 0, 0);
    write_log("[AirPlay] connect: released local DSD ASIO to free driver\n");
  }
  if ((c->dac_output_device == FFP_ROUTE_SHARED || c->dac_output_device == FFP_ROUTE_EXCLUSIVE) &&
      c->dsd_wasapi_out.load()) {
    close_dsd_wasapi_out(c);
    mixer_restore(c);
    write_log("[AirPlay] connect: closed DSD WASAPI exclusive stream to free endpoint\n");
  }
  if (g_dop_active.load()) {
    c->local_was_dop = 1;
    c->local_dop_position_ms = DopPlayer_GetPositionMs();
    DopPlayer_Close();
    g_dop_active.store(0);
    mixer_restore(c);
    write_logf("[DoP] AirPlay connect: stopped session (pos %lld ms)\n", (long long)c->local_dop_position_ms);
  }
  // A DSD file on the mixer path pauses by itself while AirPlay owns the
  // mixer (the hook plays it in local mode only).
  c->local_was_dsd = c->dsd_file ? 1 : 0;
  if (c->local_was_dsd) write_log("AirPlay: pausing DSD playback\n");
}

// The mixer-path DSD file plays on where it paused.
void resume_mixer_dsd(AppContext* c) {
  if (c->local_was_dsd && c->dsd_file) {
    dsd_wasapi_reconcile(c, "airplay disconnect");
    c->music_playing.store(1);
    g_current_dsd_file = c->dsd_file;
    g_current_dsd_music_playing = 1;
    write_logf("[AP-RESUME-DSD] mixer=%dHz decoder=%dHz target=%dHz proc=%d dsd_resampler=%d\n", c->mixer_rate.load(),
               DsdFile_GetSampleRate(c->dsd_file), c->dac_target_sample_rate, c->proc_mode.load(),
               c->dsd_pcm_resampler.load() ? 1 : 0);
    write_log("AirPlay: auto-resumed DSD playback\n");
  }
  c->local_was_dsd = 0;
}

void ziv_seek_when_open(AppContext* c) {
  if (c->airplay_ziv_seek_ms <= 0) return;
  if (!g_ziv_active.load() || Ziv_OpenFailed()) {
    c->airplay_ziv_seek_ms = 0;
  } else if (Ziv_GetDurationMs() > 0) {
    Ziv_SeekToMs(c->airplay_ziv_seek_ms);
    c->airplay_ziv_seek_ms = 0;
  }
}

// The DSD players the connect closed come back at their position, paused
// (without a current file there is nothing to reopen).
void restore_dsd_players(AppContext* c) {
  const bool have_file = !c->current_file.empty();
  if (c->local_was_ziv && have_file) {
    Ziv_SetOutputDsdRate(std::min(c->dac_sdm_dsd_rate, 256));
    Ziv_SetModulator(c->dac_sdm_mod_type);
    if (Ziv_Open(c->current_file.c_str(), c->dac_asio_driver_idx)) {
      g_ziv_active.store(1, std::memory_order_release);
      Ziv_Pause();
      // The session takes a seek once its worker has read the file.
      c->airplay_ziv_seek_ms = c->local_ziv_position_ms;
      ziv_seek_when_open(c);
      c->music_playing.store(0);
      if (c->mixer) {
        MIX_PauseAllTracks(c->mixer);
        MIX_SetMasterGain(c->mixer, 0.0f);
      }
      write_log("AirPlay: auto-resumed ZIV playback\n");
    }
  }
  c->local_was_ziv = 0;
  c->local_ziv_position_ms = 0;
  if (c->local_was_dop && have_file && c->dac_output_device == FFP_ROUTE_EXCLUSIVE &&
      c->dac_output_mode == CFG_OUTPUT_SDM) {
    if (c->ffmpeg_player) FFmpegPlayer_CloseSDLOutput(c->ffmpeg_player);
    if (DopPlayer_Open(c->current_file.c_str(), c->dac_wasapi_device, c->dac_sdm_dsd_rate, c->dac_sdm_mod_type)) {
      g_dop_active.store(1);
      if (c->local_dop_position_ms > 0) DopPlayer_SeekToMs(c->local_dop_position_ms);
      c->music_playing.store(0);
      if (c->mixer) {
        MIX_PauseAllTracks(c->mixer);
        MIX_SetMasterGain(c->mixer, 0.0f);
      }
      write_logf("[DoP] AirPlay: auto-restored DoP session at %lld ms\n", (long long)c->local_dop_position_ms);
    }
  }
  c->local_was_dop = 0;
  c->local_dop_position_ms = 0;
}

void on_connect(AppContext* c) {
  write_log("AirPlay: Device connected\n");
  c->play_mode.store(APP_PLAY_AIRPLAY);
  g_airplay_muted.store(0);
  const int dev = c->dac_output_device;
  // The local track's position is what was heard, read while its output
  // still plays: a direct output opened first takes the device, and what
  // the engine's output still held would be skipped at the resume.
  c->local_was_ffmpeg = 0;
  if (FFmpegPlayer* p = c->ffmpeg_player; p && FFmpegPlayer_IsPlaying(p)) {
    c->local_was_ffmpeg = 1;
    c->local_resume_position_ms = FFmpegPlayer_GetPositionMs(p);
    FFmpegPlayer_Pause(p, true);
    write_logf("AirPlay: paused FFmpegPlayer at %lldms\n", (long long)c->local_resume_position_ms);
  }
  // The DSD sessions go first: they hold the device the direct output opens.
  save_dsd_sessions(c);
  AirPlay_SetDirectAsio(0);
  c->airplay_engine_released = 0;
  if (wants_direct_pcm(c) || dev == FFP_ROUTE_ASIO || dev == FFP_ROUTE_EXCLUSIVE) {
    c->airplay_engine_released = c->ffmpeg_player && dev == FFP_ROUTE_EXCLUSIVE ? 1 : 0;
    if (airplay_direct_open(c) && c->airplay_wasapi_out) c->airplay_apx_endpoint = c->dac_wasapi_device;
  }
  g_airplay_output_volume_percent.store(held_volume(c));
  g_airplay_volume_before_mute.store(held_volume(c));
  c->last_airplay_track.clear();
  c->airplay_connected = 1;
  g_album_rotation_deg = 0;
  // The mixer-path engine prepared for the stream (it runs once the VX DAC
  // switch raises it, postmix_vx_dac_apply).
  // A direct PCM output has set the engine up for its own device rate.
  if (c->hq_dac && !AirPlay_IsDirectAsio() && mixer_path_hq_take()) {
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
  g_current_dsd_music_playing = 0;
  write_log("[DSD-GATE] playing=0 by airplay-disconnect window\n");
  c->airplay_upsample_enabled.store(0);
  // The mixer-path VX DAC served AirPlay: the local settings come back.
  if (g_pm_vx_ready.exchange(0) == 1) vx_dac_apply_to_player(c);
  airplay_direct_close(c);
  c->airplay_apx_session_rate = 0;
  c->airplay_apx_endpoint = -1;
  g_airplay_muted.store(0);
  c->airplay_connected = 0;
  g_airplay_output_volume_percent.store(held_volume(c));
  g_airplay_volume_before_mute.store(held_volume(c));
  if (g_airplay_cover) {
    drop_cover(c);
    write_log("AirPlay: Album art cleared\n");
  }
  c->airplay_cover_key = 0;
  c->airplay_cover_seen = false;
  g_airplay_cover = next_logo();
  c->last_airplay_track.clear();
  c->airplay_format_label.clear();
  resume_mixer_dsd(c);
  if (c->airplay_engine_released && c->ffmpeg_player) FFmpegPlayer_RecreateWasapiExclusive(c->ffmpeg_player);
  c->airplay_engine_released = 0;
  if (c->local_was_ffmpeg && c->ffmpeg_player) {
    const bool resumed = FFmpegPlayer_Pause(c->ffmpeg_player, false);
    FFmpegPlayer_Seek(c->ffmpeg_player, c->local_resume_position_ms);
    c->music_playing.store(resumed ? 1 : 0);
    write_logf("AirPlay: auto-resumed FFmpegPlayer from %lldms\n", (long long)c->local_resume_position_ms);
  }
  c->local_was_ffmpeg = 0;
  restore_dsd_players(c);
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
  if (!c) return;
  // Why AirPlay is unavailable, once in the window per reason.
  if (c->airplay_unavailable != c->airplay_notice_shown) {
    c->airplay_notice_shown = c->airplay_unavailable;
    if (!c->airplay_unavailable.empty()) show_toast(c, airplay_window_notice(c->airplay_unavailable).c_str(), 8000);
  }
  ziv_seek_when_open(c);
  if (!c->airplay) return;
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
  PictureDecoder_Destroy(c->airplay_cover_decoder);
  c->airplay_cover_decoder = nullptr;
}

bool airplay_shared_endpoint_chosen(const AppContext* c) {
  return c && c->dac_output_device == FFP_ROUTE_SHARED && c->dac_wasapi_device >= 0;
}

WasapiExclusive* airplay_open_shared_stream(AppContext* c, int target) {
  if (!c) return nullptr;
  // The ladder rate nearest to the target (a tie goes to the 44.1 kHz family).
  const int user = target > 0 ? pcm_target_rate_clamp(target) : 44100;
  const int dev = c->dac_wasapi_device;
  WasapiExclusive* w = WasapiExclusive_Create(dev, user, 2, 32, 0, 50);
  if (!w) {
    write_logf("[AirPlay-APX] SHARED create failed on endpoint %d: %s\n", dev, WasapiExclusive_GetError());
    return nullptr;
  }
  if (WasapiExclusive_Start(w) != 0) {
    write_logf("[AirPlay-APX] SHARED start failed: %s\n", WasapiExclusive_GetError());
    WasapiExclusive_Destroy(w);
    return nullptr;
  }
  c->airplay_wasapi_rate = WasapiExclusive_GetSampleRate(w);
  write_logf("[AirPlay-APX] SHARED stream on selected endpoint %d: %d Hz (requested %d), 2 ch\n", dev,
             c->airplay_wasapi_rate, user);
  return w;
}

void airplay_output_config_changed(AppContext* c) {
  if (!c || !c->airplay || !c->airplay_connected || c->play_mode.load() != APP_PLAY_AIRPLAY) return;
  // The ASIO and DSD direct outputs re-gear or re-open in place
  // (core/airplay_direct.h); a change of route or mode rebuilds as a connect.
  const int dev = c->dac_output_device;
  const bool sdm = c->dac_output_mode == CFG_OUTPUT_SDM;
  if (c->airplay_asio && dev == FFP_ROUTE_ASIO && sdm == (c->airplay_p2d_active != 0)) {
    if (sdm) airplay_reopen_sdm_asio(c);
    else airplay_reopen_pcm_asio(c);
    return;
  }
  if (c->airplay_wasapi_out && c->airplay_p2d_active && dev == FFP_ROUTE_EXCLUSIVE && sdm &&
      c->airplay_apx_endpoint == c->dac_wasapi_device) {
    airplay_reopen_sdm_apx(c);
    return;
  }
  if (c->airplay_asio || c->airplay_p2d_active) {
    airplay_direct_close(c);
    c->airplay_upsample_enabled.store(0);
    write_log("[AirPlay-APX] direct stream closed (output config changed)\n");
  }
  if (!c->airplay_wasapi_out && (dev == FFP_ROUTE_ASIO || (sdm && dev == FFP_ROUTE_EXCLUSIVE))) {
    if (dev == FFP_ROUTE_EXCLUSIVE && c->ffmpeg_player) c->airplay_engine_released = 1;
    if (airplay_direct_open(c)) {
      if (c->airplay_wasapi_out) c->airplay_apx_endpoint = c->dac_wasapi_device;
      return;
    }
    write_log("[AirPlay] output config changed: AirPlay plays through the mixer\n");
    return;
  }
  const bool want = wants_direct_pcm(c);
  if (WasapiExclusive* w = c->airplay_wasapi_out) {
    const bool exclusive = c->dac_output_device == FFP_ROUTE_EXCLUSIVE;
    if (want && c->airplay_apx_endpoint == c->dac_wasapi_device && (WasapiExclusive_GetMode(w) == 1) == exclusive)
      return;
    airplay_direct_close(c);
    c->airplay_upsample_enabled.store(0);
    write_log("[AirPlay-APX] direct stream closed (output config changed)\n");
  }
  if (want) {
    // The file engine gives the exclusive endpoint up, as at a connect.
    if (c->dac_output_device == FFP_ROUTE_EXCLUSIVE && c->ffmpeg_player) c->airplay_engine_released = 1;
    if (airplay_direct_open(c)) {
      c->airplay_apx_endpoint = c->dac_wasapi_device;
      return;
    }
  }
  write_log("[AirPlay] output config changed: AirPlay plays through the mixer\n");
}

void airplay_hotkey(AppContext* c) {
  if (!c) return;
  const int dev = c->dac_output_device;
  const bool sdm = c->dac_output_mode == CFG_OUTPUT_SDM;
  const bool connected = c->airplay && AirPlay_IsConnected(c->airplay);
  auto relight = [] {
    if (!ui_reduce_motion()) ui_vx_sw_relight_blink();
  };
  if (sdm && connected && (dev == FFP_ROUTE_ASIO || dev == FFP_ROUTE_EXCLUSIVE)) {
    // The DSD gear: DSD64 -> DSD128 -> DSD256 on ASIO; over DoP as far as
    // the endpoint's exclusive maximum allows.
    const int r = c->dac_upsample_ratio;
    int next = r == 1 ? 2 : r == 2 ? 4 : 1;
    if (dev == FFP_ROUTE_ASIO) {
      write_logf("[HKEY-SDM] AirPlay DSD rate switch: %dX -> DSD%d\n", next, 64 * next);
    } else {
      const int max = apx_max_exclusive_rate(c);
      const int cap = max <= 0 ? 0 : max > 705599 ? 256 : max < 352800 ? 64 : 128;
      const int g = 64 * r;
      int gear = 64 * next;
      if (cap > 0) gear = g <= 127 && cap > 127 ? 128 : g <= 255 && cap == 256 ? 256 : 64;
      next = gear / 64;
      write_logf("[HKEY-SDM] AirPlay(APX) DSD rate switch: -> DSD%d%s\n", gear,
                 cap > 0 && gear == cap ? " (endpoint cap)" : "");
      relight();
    }
    c->dac_upsample_ratio = next;
    c->dac_sdm_dsd_rate = 64 * next;
    if (c->hq_dac && mixer_path_hq_take()) {
      HqDac_SetUpsampleRatio(c->hq_dac, next);
      mixer_path_hq_release();
    }
    airplay_output_config_changed(c);
    return;
  }
  if (!connected) {
    write_log("[HKEY-1] AirPlay not connected, skip PCM rate cycle\n");
    return;
  }
  // In direct mode the ring holds 44100 Hz whatever the sender's rate, so
  // that is the rate the ladders start from.
  const int s = c->airplay_wasapi_out ? 44100 : [&] {
    const int r = (int)AirPlay_GetStreamSampleRate(c->airplay);
    return r > 0 ? r : 44100;
  }();
  const int fam = pcm_rate_family(s);
  const char* fam_name = fam ? "48k" : "44.1k";
  const int* ladder = g_pcm_target_rates + 4 * fam;
  if (dev == FFP_ROUTE_ASIO) {
    // From the stream's rate (a direct ASIO output's own rate is not kept
    // here).
    const int cur = s;
    c->dac_target_sample_rate = pcm_target_rate_cycle(cur, +1, ui_output_rate_cap(c));
    write_logf("[HKEY-1] AirPlay PCM rate: %d -> %d Hz (family %s)\n", cur, c->dac_target_sample_rate, fam_name);
    if (c->airplay_asio) {
      // The direct ASIO output follows the new target.
      airplay_reopen_pcm_asio(c);
      relight();
      return;
    }
  } else if ((dev == FFP_ROUTE_SHARED || dev == FFP_ROUTE_EXCLUSIVE) && c->airplay_wasapi_out) {
    const int cur = c->airplay_wasapi_rate > 0 ? c->airplay_wasapi_rate : s;
    const int ceiling = apx_max_exclusive_rate(c);
    int idx = (int)(std::find(ladder, ladder + 4, cur) - ladder);
    if (idx == 4) idx = -1;
    int next = s;
    for (int k = 0; k < 4; k++) {
      idx = (idx + 1) % 4;
      if (ceiling <= 0 || ladder[idx] <= ceiling) {
        next = ladder[idx];
        break;
      }
    }
    c->airplay_apx_session_rate = next;
    write_logf("[HKEY-APX] PCM rate: %d -> %d Hz (family %s%s)\n", cur, next, fam_name,
               ceiling > 0 && next == ceiling ? ", endpoint cap" : "");
    if (airplay_direct_reopen(c))
      write_logf("[AirPlay-APX] PCM rebuilt: %s %d Hz (source %d Hz, %s)\n",
                 dev == FFP_ROUTE_EXCLUSIVE ? "EXCLUSIVE" : "SHARED", c->airplay_wasapi_rate, s,
                 c->airplay_apx_vx_enabled ? "SRC+VX DAC NS" : "pass-through");
    relight();
    return;
  } else {
    write_logf("[HKEY-1] AirPlay PCM over WASAPI: target stays %d Hz (same-rate NS, source=%d Hz)\n",
               c->dac_target_sample_rate, s);
  }
  if (!c->airplay_wasapi_out && c->hq_dac) {
    // AirPlay on the mixer: the mixer's own engine switches.
    const int on = c->airplay_upsample_enabled.load() ? 0 : 1;
    c->airplay_upsample_enabled.store(on);
    postmix_vx_dac_apply(c, on, (int)AirPlay_GetStreamBitsPerSample(c->airplay));
    show_toast(c, ui_str(on ? UI_TOAST_VX_ON_AP : UI_TOAST_VX_OFF_AP), 2000);
    g_force_redraw = 1;
  }
}

std::string airplay_window_notice(const std::string& reason) {
  std::string why = reason;
  const std::string lead = "AirPlay unavailable: ";
  if (why.compare(0, lead.size(), lead) == 0) why.erase(0, lead.size());
  const size_t cut = why.find(';');
  if (cut != std::string::npos) why.erase(cut);
  while (!why.empty() && (why.back() == ' ' || why.back() == '.')) why.pop_back();
  if (why.empty()) why = "not available";
  return "AirPlay: " + why;
}
