// Transport across engines: play/pause, seeks, volume and position reach the
// engine that owns the sound: the DSD sessions (core/mixer_path.h) first,
// then the file engine (local tracks and DLNA streams) and the mixer track;
// AirPlay plugs in ahead of them.
#include <algorithm>
#include <cstdio>

#include "base/process_log.h"
#include "core/transport.h"
#include "core/dlna_playback.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "renderers/dlna_renderer.h"
#include "ui/ui_strings.h"

void show_toast(AppContext* c, const char* text, Uint64 ms) {
  if (!c || !text) return;
  c->output_mode_msg = utf8_cut(text, 63);
  c->output_mode_msg_until = SDL_GetTicks() + ms;
  g_force_redraw = 1;
}

void airplay_toggle_mute(AppContext* c) {
  if (!c) return;
  if (!g_airplay_muted.load()) {
    const int before = std::clamp(g_airplay_output_volume_percent.load(), 0, 100);
    g_airplay_volume_before_mute.store(before);
    g_airplay_muted.store(1);
    show_toast(c, ui_str(UI_TOAST_AP_MUTED), 1500);
    write_logf("AirPlay output muted (volume=%d%%)\n", before);
  } else {
    const int v = std::clamp(g_airplay_volume_before_mute.load(), 0, 100);
    g_airplay_output_volume_percent.store(v);
    g_airplay_muted.store(0);
    char msg[64];
    std::snprintf(msg, sizeof msg, ui_str(UI_TOAST_AP_VOL_FMT), v);
    show_toast(c, msg, 1500);
    write_logf("AirPlay output restored (%d%%)\n", v);
  }
}

void do_play_pause_fn(AppContext* c) {
  if (!c) return;
  if (c->dac_config_visible) {
    show_toast(c, "Please close the config window first", 2000);
    return;
  }
  if (dsd_transport_play_pause(c, "Play button") || dlna_play_pause(c)) {
    g_force_redraw = 1;
    return;
  }
  if (c->play_mode.load() == APP_PLAY_AIRPLAY) {
    airplay_toggle_mute(c);
    return;
  }
  FFmpegPlayer* p = c->ffmpeg_player;
  if (c->play_mode.load() == APP_PLAY_LOCAL && p && FFmpegPlayer_IsLoaded(p)) {
    const bool paused = FFmpegPlayer_IsPaused(p);
    if (FFmpegPlayer_IsPlaying(p) || paused) {
      const bool ok = FFmpegPlayer_Pause(p, !paused);
      c->music_playing.store(paused && ok ? 1 : 0);
    } else {
      c->music_playing.store(FFmpegPlayer_Play(p) ? 1 : 0);
    }
    g_force_redraw = 1;
  }
}

void seek_to_ratio(AppContext* c, double r) {
  if (!c) return;
  r = std::clamp(r, 0.0, 1.0);
  if (dsd_transport_seek_ratio(c, r)) return;
  FFmpegPlayer* p = c->ffmpeg_player;
  if (c->play_mode.load() == APP_PLAY_LOCAL && p && FFmpegPlayer_IsLoaded(p)) {
    int64_t dur = FFmpegPlayer_GetDurationMs(p);
    if (dur >= 1) FFmpegPlayer_Seek(p, (int64_t)((double)dur * r));
  }
}

void seek_local_ms(AppContext* c, int64_t delta_ms) {
  if (!c || c->play_mode.load() != APP_PLAY_LOCAL) return;
  if (dsd_transport_seek_ms(c, delta_ms)) return;
  FFmpegPlayer* p = c->ffmpeg_player;
  // A paused engine is left where it is (an absolute seek still moves it).
  if (p && FFmpegPlayer_IsPlaying(p)) {
    int64_t dur = FFmpegPlayer_GetDurationMs(p);
    if (dur <= 0) return;
    int64_t target = std::clamp<int64_t>(FFmpegPlayer_GetPositionMs(p) + delta_ms, 0, dur - 1);
    FFmpegPlayer_Seek(p, target);
  }
}

void set_volume(AppContext* c, int v) {
  if (!c) return;
  c->volume_changed = 1;
  v = std::clamp(v, 0, 100);
  c->volume.store(v);
  // The sender owns the stream: its volume is the one the AirPlay paths
  // apply; while muted it waits for the unmute.
  if (c->play_mode.load() == APP_PLAY_AIRPLAY) {
    g_airplay_volume_before_mute.store(v);
    if (!g_airplay_muted.load()) g_airplay_output_volume_percent.store(v);
  }
  // A muted DLNA stream stays silent; the volume waits for the unmute.
  if (c->dlna_muted && c->play_mode.load() == APP_PLAY_DLNA) c->dlna_volume_before_mute = v;
  else if (c->ffmpeg_player) FFmpegPlayer_SetVolume(c->ffmpeg_player, v);
  else if (c->music_track) MIX_SetTrackGain(c->music_track, mixer_track_gain(v));
  g_force_redraw = 1;
}

int get_transport_progress(AppContext* c, int64_t* pos_ms, int64_t* rem_ms, float* ratio) {
  int64_t pos = 0, len = 0;
  bool ok = false;
  FFmpegPlayer* p = c ? c->ffmpeg_player : nullptr;
  const int mode = c ? c->play_mode.load() : APP_PLAY_LOCAL;
  const int dsd = dsd_transport_progress(c, &pos, &len);
  if (dsd >= 0) {
    ok = dsd == 1;
  } else if (c && mode == APP_PLAY_LOCAL && p && (FFmpegPlayer_IsPlaying(p) || FFmpegPlayer_IsPaused(p))) {
    len = FFmpegPlayer_GetDurationMs(p);
    pos = std::max<int64_t>(0, FFmpegPlayer_GetPositionMs(p));
    ok = len > 0;
  } else if (c && mode == APP_PLAY_DLNA && c->dlna_streaming && c->dlna && FFmpegPlayer_IsLoaded(p)) {
    // The controller's length of the item first, else what was reported.
    len = DLNA_GetSourceDuration(c->dlna);
    if (len <= 0) len = DLNA_GetDuration(c->dlna);
    pos = std::max<int64_t>(0, FFmpegPlayer_GetPositionMs(p));
    ok = len > 0;
  }
  if (!ok) pos = len = 0;
  if (pos_ms) *pos_ms = pos;
  if (rem_ms) *rem_ms = ok ? std::max<int64_t>(0, len - pos) : 0;
  if (ratio) *ratio = ok ? std::min(1.0f, (float)((double)pos / (double)len)) : 0.0f;
  return ok ? 1 : 0;
}
