// The file (re)load pipeline of the frame loop and the file engine's auto-next.
#include <strings.h>

#include <cstring>
#include <string>

#include "base/process_log.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/dlna_playback.h"
#include "core/event_dispatch.h"
#include "core/player_window.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "ui/now_playing.h"
#include "ui/ui_strings.h"

// Turns a request in the application record (current_file with file_selected raised) into a loaded
// track. A load stops the old playback, reads or clears the CUE state, offers .dsf and .dff files
// to the DSD sessions unless the route is the bridge, and gives everything else to the FFmpeg
// engine; both ways meet in one common end that sets titles and cover. When a track runs out, the
// auto-next either seeks inside the loaded CUE file or raises the same request for another row.
// Within a load the order matters: proc_mode is settled first, then the engine's processing mode,
// then Play.
int g_reload_show_progress = 0;

namespace {

Uint64 s_mark_ticks = 0;

// Logs the time since the previous mark, not since the start of the load, because each call moves
// s_mark_ticks forward. Marks at 40 ms and 100 ms into a load therefore print +40 and +60. The
// pipeline sets the first reference point itself.
void timing_mark(const char* label) {
  Uint64 now = SDL_GetTicks();
  write_logf("[RELOAD-T] %s +%llu ms\n", label, (unsigned long long)(now - s_mark_ticks));
  s_mark_ticks = now;
}

// Searches for the dot only after the last slash, so "/a.b/song" gives null and not ".b/song". The
// result includes the dot and points into the string passed in, so it must not outlive that
// string.
const char* ext_of(const std::string& path) {
  size_t slash = path.rfind('/');
  const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return std::strrchr(name, '.');
}

bool is_dsd_file(const std::string& path) {
  return path_ext_is(path.c_str(), ".dsf") || path_ext_is(path.c_str(), ".dff");
}

// Takes the output for the file engine: mixer tracks stop first, then the engine loads, gets its
// processing settings and plays. A failed Load returns early, before play_mode or the DLNA stream
// is touched, and music_playing is already 0 by then. The caller runs common_end either way.
void file_engine_branch(AppContext* c, const std::string& path) {
  const char* ext = ext_of(path);
  write_logf("[DEBUG] File Load Check: ext=%s, is_dsd=%d\n", ext ? ext : "(null)", 0);
  if (c->dsd_dummy_track) {
    MIX_StopTrack(c->dsd_dummy_track, 0);
    c->dsd_dummy_track = nullptr;
    write_log("[FFmpeg] Stopped DSD dummy track\n");
  } else {
    write_log("[FFmpeg] No DSD dummy track to stop\n");
  }
  // Unlike the dummy track, this pointer is kept after the stop, because common_end still sets the
  // gain on the same track.
  if (c->music_track) {
    MIX_StopTrack(c->music_track, 0);
    write_log("[FFmpeg] Stopped music track\n");
  }
  // Halting a track holds the mixer's lock: once it returns no block plays it.
  c->music_playing.store(0);

  // One engine object serves all loads. An existing one is only stopped here and used again; a new
  // one first gets its route, target rate, ASIO driver and volume, so that they are in place
  // before Load.
  if (c->ffmpeg_player) {
    write_log("[FFmpeg] Stopping existing FFmpegPlayer\n");
    FFmpegPlayer_Stop(c->ffmpeg_player);
  } else {
    write_log("[FFmpeg] Creating new FFmpegPlayer\n");
    c->ffmpeg_player = FFmpegPlayer_Create();
    FFmpegPlayer_SetOutputDevice(c->ffmpeg_player, c->dac_output_device);
    FFmpegPlayer_SetTargetSampleRate(c->ffmpeg_player, c->dac_target_sample_rate);
    FFmpegPlayer_SetASIODeviceIndex(c->ffmpeg_player, c->dac_asio_driver_idx);
    FFmpegPlayer_SetVolume(c->ffmpeg_player, c->volume.load());
  }
  FFmpegPlayer* p = c->ffmpeg_player;

  write_logf("[FFmpeg] Calling FFmpegPlayer_Load for: %s\n", path.c_str());
  player_reload_card(c, UI_RELOAD_OPEN_AUDIO);
  if (!p || !FFmpegPlayer_Load(p, path.c_str())) {
    core_message_box(c, SDL_MESSAGEBOX_ERROR, ui_str(UI_DLG_ERR_TITLE), ui_str(UI_DLG_FFMPEG_BODY));
    return;
  }
  timing_mark("FFmpegPlayer_Load");
  // Needs the file's real length, which is known only after Load, and has to run before
  // playlist_current is read for the CUE seek further down.
  cue_skip_tracks_past_end(c, path, FFmpegPlayer_GetDurationMs(p));

  // Must come before apply_track_processing, which reads proc_mode through vx_dac_engine_mode; in
  // the other order the new file would start with the mode of the previous settings.
  vx_mode_sync(c, "file load");
  if (c->dac_output_device == FFP_ROUTE_EXCLUSIVE && c->dac_output_mode == CFG_OUTPUT_SDM)
    write_logf("[FFmpeg] New file load: Config SDM(DSD) on WASAPI exclusive -> DoP chain DSD%d (proc_mode=%d unused here)\n",
               c->dac_sdm_dsd_rate, c->proc_mode.load());
  else
    write_logf("[FFmpeg] New file load: VX DAC %s (proc_mode=%d, user choice)\n",
               c->proc_mode.load() ? "restored ON" : "off", c->proc_mode.load());

  take_track_format(c, path.c_str());
  write_logf("[FFmpeg] sample_rate=%d, src_channels=%d, proc_mode=%d\n", c->sample_rate, c->src_channels,
             c->proc_mode.load());
  apply_track_processing(c, p);

  // The flag holds for one load only: it is cleared here, so the next file plays by itself again.
  // The track stays loaded with its processing set, ready for a later Play.
  if (c->reload_no_autoplay) {
    c->reload_no_autoplay = 0;
    c->music_playing.store(0);
    write_log("[FFmpeg] Reload: auto-play suppressed (Config close while stopped)\n");
  } else {
    write_log("[FFmpeg] Calling FFmpegPlayer_Play...\n");
    if (FFmpegPlayer_Play(p)) {
      write_log("[FFmpeg] FFmpegPlayer_Play SUCCEEDED\n");
      timing_mark("FFmpegPlayer_Play");
      c->music_playing.store(1);
      // A CUE row reached from another file starts at its own track, not at
      // the start of the sheet's file.
      const int row = c->playlist_current;
      // playlist_current may lie outside the list or name a row of another file, so the bounds and
      // the path are checked before its start time is used. A row starting at 180000 ms gets a
      // seek there; a row starting at 0 needs none, since Play already begins at that point.
      if (c->cue_active && row >= 0 && row < c->playlist_count() && c->playlist_files[row] == path &&
          c->playlist_seek_ms[row] > 0) {
        FFmpegPlayer_Seek(p, c->playlist_seek_ms[row]);
        c->cue_current_track = row;
      }
    } else {
      write_log("[FFmpeg] FFmpegPlayer_Play FAILED - no audio output\n");
      c->music_playing.store(0);
      if (c->dsd_dummy_track) {
        MIX_StopTrack(c->dsd_dummy_track, 0);
        c->dsd_dummy_track = nullptr;
      }
    }
  }

  // The local track owns the output now (the engine already plays it).
  c->play_mode.store(APP_PLAY_LOCAL);
  if (c->dlna_streaming) write_log("[DLNA] Local playback took over - DLNA stream STOPPED\n");
  dlna_stop_stream(c, 0, "local load");
  write_logf("[FFmpeg] music_playing=%d, play_mode=0 set\n", c->music_playing.load());

  int64_t size = get_file_size_utf8(path.c_str());
  int64_t dur = FFmpegPlayer_GetDurationMs(p);
  // Bits divided by milliseconds are kilobits per second: 30000000 bytes over 240000 ms give
  // 240000000 / 240000 = 1000. This is an average over the whole file, tags and pictures included.
  // The test also keeps a zero duration out of the division.
  if (size > 0 && dur > 0) c->bitrate_kbps = (int)((double)size * 8.0 / (double)dur);
}

// Finishes both kinds of load. dsd_session tells which object proves success: the open DSD file,
// or the engine's own loaded state.
void common_end(AppContext* c, const std::string& path, bool dsd_session) {
  const bool loaded = dsd_session ? c->dsd_file != nullptr : c->ffmpeg_player && FFmpegPlayer_IsLoaded(c->ffmpeg_player);
  if (!loaded) {
    write_logf("Failed to load: %s\n", path.c_str());
  } else {
    if (c->music_track) MIX_SetTrackGain(c->music_track, mixer_track_gain(c->volume.load()));
    write_logf("New file loaded: %s\n", path.c_str());
    timing_mark("== reload complete ==");
    g_album_rotation_deg = 0.0;

    const int row = c->playlist_current;
    // A titled CUE row wins over names taken from the path, as all rows of a sheet share one file
    // name. An untitled row falls back to the path.
    if (c->cue_active && row >= 0 && row < c->playlist_count() && !c->cue_track_title[row].empty()) {
      c->local_track_title = utf8_cut(c->cue_track_title[row], 255);
      c->local_track_artist = utf8_cut(c->cue_track_artist[row], 255);
    } else {
      parse_local_track_names(path.c_str(), &c->local_track_title, &c->local_track_artist);
    }
    write_logf("Local track: %s - %s (cue=%d)\n", c->local_track_artist.c_str(), c->local_track_title.c_str(),
               c->cue_active);
    player_cover_load_for_track(c, path.c_str());
    write_log("[Playback] File loaded, waiting for user to press PLAY (SPACE)\n");
  }
  timing_mark("== reload end (cover/metadata included) ==");
  // Cleared after a failure too, otherwise the pipeline would try the same bad file again on its
  // next call.
  c->file_selected = 0;
  g_force_redraw = 1;
}

// The rows of one CUE file follow the position, so that the titles change at
// each track and the end of the file moves on from its last track.
void cue_follow_position(AppContext* c, FFmpegPlayer* p) {
  const int count = c->playlist_count();
  int row = c->playlist_current;
  // Leaves the row alone unless it belongs to the sheet of the file that is loaded; the position
  // says nothing about rows of other files.
  if (!c->cue_active || row < 0 || row >= count || !c->playlist_cue_row[row] ||
      c->playlist_files[row] != c->current_file || !FFmpegPlayer_IsLoaded(p))
    return;
  const int64_t pos = FFmpegPlayer_GetPositionMs(p);
  auto same_sheet = [&](int r) { return r >= 0 && r < count && c->playlist_cue_row[r] && c->playlist_files[r] == c->current_file; };
  int now = row;
  // Walks forward while the next row's start has been reached, then backward while the position is
  // before the current start, so a long seek crosses several rows in one call. With starts 0,
  // 180000 and 400000, position 410000 moves row 0 to row 2, and position 100000 moves row 2 back
  // to row 0. Starts must strictly rise, so a second copy of the sheet further down the list ends
  // the walk.
  while (same_sheet(now + 1) && c->playlist_seek_ms[now + 1] > c->playlist_seek_ms[now] && pos >= c->playlist_seek_ms[now + 1])
    now++;
  while (same_sheet(now - 1) && c->playlist_seek_ms[now - 1] < c->playlist_seek_ms[now] && pos < c->playlist_seek_ms[now])
    now--;
  if (now == row) return;
  c->playlist_current = now;
  c->cue_current_track = now;
  c->local_track_title = c->cue_track_title[now];
  c->local_track_artist = c->cue_track_artist[now];
  write_logf("[CUE] Now playing track %d/%d: %s @ %lld ms\n", now + 1, count, c->local_track_title.c_str(),
             (long long)pos);
  g_force_redraw = 1;
}

}  // namespace

// Folds the output settings, the play mode and the source class into one number, by xor and
// multiply for each 32-bit value, so the order of the array is part of the result. Only equality
// with an earlier signature has a meaning. Of the path only the class counts: two .wav files under
// equal settings give the same value, and a null path counts as not DSD.
uint64_t reload_config_signature(const AppContext* c, const char* path) {
  const uint32_t source_class = path && (path_ext_is(path, ".dsf") || path_ext_is(path, ".dff")) ? 1u : 2u;
  const uint32_t values[10] = {(uint32_t)c->dac_output_mode,        (uint32_t)c->dac_output_device,
                               (uint32_t)c->dac_target_sample_rate, (uint32_t)c->dac_sdm_dsd_rate,
                               (uint32_t)c->dac_sdm_mod_type,       (uint32_t)c->dac_resampler_filter,
                               (uint32_t)c->dac_asio_driver_idx,    (uint32_t)c->pcm_ultra_lpf_enabled,
                               (uint32_t)c->play_mode.load(),       source_class};
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t v : values) h = (h ^ v) * 0x100000001b3ull;
  return h;
}

float mixer_track_gain(int volume_percent) { return 1.5f * ffp_volume_gain(volume_percent); }

void vx_mode_sync(AppContext* c, const char* why) {
  if (!c) return;
  const int want = (c->dac_output_mode == CFG_OUTPUT_SDM && c->dac_output_device == FFP_ROUTE_EXCLUSIVE)
                       ? FFP_MODE_DIRECT
                       : (c->user_vx_dac_enabled ? FFP_MODE_HQ : FFP_MODE_DIRECT);
  // The exchange stores the new mode and returns the old one in a single step, so the log reports
  // exactly the change made here. user_vx_dac_enabled is not touched, which lets the user's choice
  // return once the SDM and exclusive pair no longer applies.
  int old = c->proc_mode.exchange(want);
  if (old != want)
    write_logf("[VX-Mode] %s: proc_mode %d -> %d (Config=%s, user_choice=%d)", why && *why ? why : "sync", old, want,
               c->dac_output_mode == CFG_OUTPUT_SDM ? "SDM(DSD)" : "PCM", c->user_vx_dac_enabled);
}

int vx_dac_engine_mode(const AppContext* c) {
  const int pm = c->proc_mode.load();
  return pm == FFP_MODE_HQ && c->vx_dac_exciter_enabled ? FFP_MODE_HQ_EXCITER : pm;
}

int vx_dac_apply_to_player(AppContext* c) {
  if (!c) return 0;
  const int pm = c->play_mode.load();
  const int dev = c->dac_output_device;
  bool apply;
  if (pm == APP_PLAY_AIRPLAY) apply = false;  // AirPlay has its own paths
  else if (pm == APP_PLAY_LOCAL)
    apply = dev == FFP_ROUTE_SHARED || dev == FFP_ROUTE_ASIO || c->dac_output_mode != CFG_OUTPUT_SDM;
  else if (pm == APP_PLAY_DLNA) apply = c->dac_output_mode != CFG_OUTPUT_SDM;
  else apply = false;
  if (!apply) return 0;
  // Without a loaded engine nothing is set, yet the result is still 1: it reports that the play
  // mode and route allow the settings, not that an engine received them.
  FFmpegPlayer* p = c->ffmpeg_player;
  if (p && FFmpegPlayer_IsLoaded(p)) {
    // On the bridge the change happens between a fade-out and a fade-in.
    const bool bridge = dev == FFP_ROUTE_BRIDGE;
    if (bridge) FFmpegPlayer_NaaFadeOutSync(p, 60);
    FFmpegPlayer_SetUpsampleRatio(p, c->dac_upsample_ratio);
    FFmpegPlayer_SetTargetSampleRate(p, c->dac_target_sample_rate);
    FFmpegPlayer_SetNSOrder(p, c->dac_ns_order);
    FFmpegPlayer_SetDitherType(p, c->dac_dither_type);
    const int mode = vx_dac_engine_mode(c);
    write_logf("[HKEY-3] before FFmpegPlayer_SetHqMode(%d) (proc_mode=%d, exciter=%d)\n", mode, c->proc_mode.load(),
               c->vx_dac_exciter_enabled);
    FFmpegPlayer_SetHqMode(p, mode);
    if (bridge) FFmpegPlayer_NaaFadeIn(p);
    write_log("[HKEY-4] FFmpegPlayer_SetHqMode returned OK\n");
    write_logf("[Mode] FFmpegPlayer HQ mode set to %d\n", c->proc_mode.load());
  }
  // The mixer path's engine arrives with the post-mix hook.
  return 1;
}

// Call it after Load, since the rates and the channel count come from the engine. Both bit depths
// start at 16 and change together only when the file reports a depth: 24 makes both 24, and 0
// leaves both at 16.
void take_track_format(AppContext* c, const char* path) {
  FFmpegPlayer* p = c->ffmpeg_player;
  c->sample_rate = FFmpegPlayer_GetSampleRate(p);
  c->sample_bits = 16;
  c->src_channels = FFmpegPlayer_GetChannels(p);
  c->source_sample_rate = FFmpegPlayer_GetSourceRate(p);
  c->source_sample_bits = 16;
  if (int bits = get_source_bit_depth(path)) c->sample_bits = c->source_sample_bits = bits;
}

void apply_track_processing(AppContext* c, FFmpegPlayer* p) {
  // In SDM mode the user's VX DAC choice has no part in the engine mode. The DSD rate and
  // modulator type are set ahead of the switch to DSD mode, so the switch already finds them.
  if (c->dac_output_mode == CFG_OUTPUT_SDM) {
    FFmpegPlayer_SetDSDRate(p, c->dac_sdm_dsd_rate);
    FFmpegPlayer_SetSDMModType(p, c->dac_sdm_mod_type);
    FFmpegPlayer_SetHqMode(p, FFP_MODE_DSD);
  } else {
    FFmpegPlayer_SetHqMode(p, vx_dac_engine_mode(c));
  }
  FFmpegPlayer_SetExciterBPFEnable(p, c->exciter_bpf_enabled);
  FFmpegPlayer_SetExciterBPFLowCut(p, c->exciter_bpf_low_freq);
  FFmpegPlayer_SetExciterBPFHighCut(p, c->exciter_bpf_high_freq);
}

void file_load_pipeline(AppContext* c) {
  // Without a pending request this returns at once, so it can be called on every frame.
  if (!c || !c->file_selected || c->current_file.empty()) return;
  // A copy, so that all steps of this load work on one name even if current_file changes
  // meanwhile.
  const std::string path = c->current_file;
  s_mark_ticks = SDL_GetTicks();
  player_cover_search_cancel(c);  // the track before gets no late cover

  const uint64_t sig = reload_config_signature(c, path.c_str());
  // Compared before the stored signature is replaced, and set before the first reload card is
  // asked for. Another file of the same class under unchanged settings gives 0.
  g_reload_show_progress = sig != c->cfg_sig_at_load ? 1 : 0;
  c->cfg_sig_at_load = sig;
  player_reload_card(c, UI_RELOAD_CLOSE_SESSION);
  timing_mark("gate+card");

  if (c->ffmpeg_player && FFmpegPlayer_IsPlaying(c->ffmpeg_player)) FFmpegPlayer_Stop(c->ffmpeg_player);
  if (c->dsd_dummy_track) {
    MIX_StopTrack(c->dsd_dummy_track, 0);
    c->dsd_dummy_track = nullptr;
    write_log("[FFmpeg] Stopped dummy track for viz\n");
  }
  if (c->music_playing.load() && c->music_track) {
    MIX_StopTrack(c->music_track, 0);
    c->music_playing.store(0);
  }
  // Stop joins the engine's feeds and decoder and empties its stream, so the
  // device is free when it returns: nothing to wait for after it.
  if (c->ffmpeg_player) FFmpegPlayer_Stop(c->ffmpeg_player);
  timing_mark("stop old tracks + 130ms guard delays");
  write_logf("Loading new file: %s\n", path.c_str());

  // Settled before either branch runs, because the seek after Play and the titles in common_end
  // read cue_active. Files other than .wav drop the state of the sheet before.
  if (path_ext_is(path.c_str(), ".wav")) parse_cue_for_file(c, path.c_str());
  else reset_cue_state(c);
  c->cfg_pending_reapply = 0;

  bool dsd_session = false;
  if (is_dsd_file(path)) {
    if (c->dac_output_device != FFP_ROUTE_BRIDGE && (c->dlna_streaming || c->dlna_stream)) {
      // The DSD sessions answer only local playback: the stream ends first.
      write_log("[DLNA] Local playback took over - DLNA stream STOPPED\n");
      dlna_stop_stream(c, 0, "local load");
    }
    if (c->dac_output_device != FFP_ROUTE_BRIDGE) dsd_session = dsd_file_load_branch(c);
    else write_log("[DSD-NAA] .dsf/.dff on the NAA route: FFmpeg native DSD decode -> PCM -> NAA feed\n");
  }
  // Reached by ordinary files, by DSD files on the bridge route, and by DSD files that the DSD
  // branch did not take.
  if (!dsd_session) {
    dsd_sessions_stop(c);  // the file engine takes the output over
    file_engine_branch(c, path);
  }
  common_end(c, path, dsd_session);
}

void file_auto_next(AppContext* c) {
  if (!c || c->play_mode.load() != APP_PLAY_LOCAL) return;
  FFmpegPlayer* p = c->ffmpeg_player;
  if (!p || c->playlist_count() <= 0) return;
  // Runs before the end test so that playlist_current is the row really sounding. At the end of a
  // sheet that is its last track, and the step below then leaves the sheet instead of returning to
  // its second row.
  cue_follow_position(c, p);
  if (!FFmpegPlayer_IsEof(p)) return;
  const int64_t dur = FFmpegPlayer_GetDurationMs(p);
  // An unknown length, a stop by the user or a pause is not a natural end, so none of them moves
  // the list on.
  if (dur <= 0 || FFmpegPlayer_WasStoppedByUser(p) || FFmpegPlayer_IsPaused(p)) return;
  const int64_t pos = FFmpegPlayer_GetPositionMs(p);
  // End of input alone is not enough: the position must be within 200 ms of the end, or the engine
  // must have stopped playing. For a length of 240000 ms, 239850 passes and 239000 waits while
  // sound is still running.
  if (!(pos >= dur - 200 || !FFmpegPlayer_IsPlaying(p))) return;

  write_logf("[AutoNext] Track ended, advancing to next (pos=%lld, dur=%lld)\n", (long long)pos, (long long)dur);
  int next = c->playlist_current + 1;
  // The list wraps: after the last row comes row 0, and a list of one plain file loads that file
  // again.
  if (next >= c->playlist_count() || next < 0) next = 0;
  c->playlist_current = next;

  // The next CUE track of the loaded file is a seek; the first track of a
  // sheet starts at 0 and is reached the same way.
  if (c->cue_active && (c->playlist_cue_row[next] || c->playlist_seek_ms[next] >= 1) &&
      c->playlist_files[next] == c->current_file) {
    if (FFmpegPlayer_IsLoaded(p)) FFmpegPlayer_Seek(p, c->playlist_seek_ms[next]);
    c->cue_current_track = next;
    c->local_track_title = c->cue_track_title[next];
    c->local_track_artist = c->cue_track_artist[next];
    write_logf("[CUE] Auto-next: seek to track %d/%d: %s @ %lld ms\n", next + 1, c->playlist_count(),
               c->local_track_title.c_str(), (long long)c->playlist_seek_ms[next]);
    g_force_redraw = 1;
    return;
  }
  // Only raises the request; the load itself is done by file_load_pipeline, which reads a sheet
  // again if the new file is a .wav.
  c->cue_active = 0;
  c->current_file = c->playlist_files[next];
  c->file_selected = 1;
}
