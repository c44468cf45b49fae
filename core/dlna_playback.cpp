// DLNA playback in the frame loop: the renderer's requests, the download
// hand-off into the file engine, and what is reported back.
#include "core/dlna_playback.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/process_log.h"
#include "core/app_paths.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/player_window.h"
#include "core/playlist.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "output/native_dsd_player.h"
#include "renderers/dlna_covers.h"
#include "renderers/dlna_renderer.h"
#include "renderers/dlna_stream.h"
#include "renderers/dlna_text.h"
#include "ui/ui_strings.h"

std::mutex g_dlna_cs;
std::atomic<int> g_dlna_cs_ready{0};

namespace {

constexpr int kEventsPerFrame = 16;

// Frame-loop state (main thread).
uint32_t s_iter_count = 0;
Uint64 s_last_touch = 0;
Uint64 s_last_pos_log = 0;
int s_remote_mute = 0;  // the controller's mute as last applied

// Holds the DLNA lock when it exists.
struct DlnaLockHold {
  bool held = false;
  DlnaLockHold() {
    if (g_dlna_cs_ready.load()) {
      g_dlna_cs.lock();
      held = true;
    }
  }
  ~DlnaLockHold() {
    if (held) g_dlna_cs.unlock();
  }
};

// A whole number from the environment within [lo, hi], else `fallback`.
int env_int(const char* name, int fallback, int lo, int hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end || n < lo || n > hi) {
    write_logf("[DLNA] %s=%s ignored (%d..%d)", name, v, lo, hi);
    return fallback;
  }
  return (int)n;
}

const char* const kPlaying = "PLAYING";
const char* const kPaused = "PAUSED_PLAYBACK";
const char* const kStopped = "STOPPED";
const char* const kTransitioning = "TRANSITIONING";

bool engine_has_stream(AppContext* c) {
  return c->play_mode.load() == APP_PLAY_DLNA && c->ffmpeg_player && FFmpegPlayer_IsLoaded(c->ffmpeg_player);
}

// What the controller should see now: the stream that plays (or waits for
// its hand-off) plays, a paused one is paused, anything else has stopped.
const char* actual_state(AppContext* c) {
  if (c->dlna_streaming && engine_has_stream(c)) return FFmpegPlayer_IsPaused(c->ffmpeg_player) ? kPaused : kPlaying;
  // Connecting or buffering: nothing is heard yet.
  if (c->dlna_stream && DlnaStream_IsDownloading(c->dlna_stream)) return kTransitioning;
  return kStopped;
}

// The controller's mute (SetMute) or the Space key's: the stream is silent.
bool silenced(AppContext* c) { return c->dlna_muted || DLNA_GetMute(c->dlna); }

// Reports a state and sends it to subscribers at once, also when the
// renderer had stored it already on its own.
void report_state(AppContext* c, const char* state) {
  DLNA_SetTransportState(c->dlna, state);
  DLNA_Touch(c->dlna);
  g_force_redraw = 1;
}

std::string shown(const std::string& uri) { return dlna::redact_urls(uri.c_str()); }

void delete_file(std::string* path) {
  if (!path->empty()) unlink(path->c_str());
  path->clear();
}

// The cover texture of the DLNA path goes; album_art no longer shows it.
void drop_art_texture(AppContext* c) {
  if (!c->dlna_art_texture) return;
  if (c->album_art == c->dlna_art_texture) player_cover_set(c, nullptr, false);
  SDL_DestroyTexture(c->dlna_art_texture);
  c->dlna_art_texture = nullptr;
  g_force_redraw = 1;
}

void end_transfer(AppContext* c) {
  // A completed transfer leaves its file for the engine; one the engine
  // never took (a new item came first) goes with its transfer.
  std::string file = DlnaStream_FilePath(c->dlna_stream);
  DlnaStream_Destroy(c->dlna_stream);
  if (!file.empty() && file != c->dlna_active_temp) unlink(file.c_str());
  c->dlna_stream = nullptr;
  c->dlna_downloading = 0;
  c->dlna_retry_path.clear();
  c->dlna_retry_at = 0;
  if (c->dlna_growing_active) {
    // The file the engine plays will not grow any more.
    FFmpegPlayer_SetGrowingFile(c->ffmpeg_player, 0);
    c->dlna_growing_active = 0;
  }
}

// The mixer track stops (it never carries the stream in this build: the
// file engine does; music_playing is the file engine's flag as well).
void stop_mixer_track(AppContext* c) {
  DlnaLockHold hold;
  if (c->music_track) MIX_StopTrack(c->music_track, 0);
  if (c->dsd_dummy_track) {
    MIX_StopTrack(c->dsd_dummy_track, 0);
    c->dsd_dummy_track = nullptr;
  }
}

// A local DSD file's session gives the output up to the stream: the native
// player, the DoP player and the mixer path's file are closed (the SDL mixer
// plays again).
void stop_dsd_sessions(AppContext* c) {
  if (g_ziv_active.load()) {
    c->local_was_ziv = 1;
    c->local_ziv_position_ms = Ziv_GetPositionMs();
    write_logf("[DLNA] Stopped local ZIV session (position %lld ms)\n", (long long)c->local_ziv_position_ms);
  }
  const bool dop = g_dop_active.load();
  if (!g_ziv_active.load() && !dop && !c->dsd_file && !c->dsd_asio_out.load() && !c->pcm_fallback_asio.load()) return;
  DlnaLockHold hold;
  dsd_sessions_stop(c);
  if (dop) write_log("[DLNA] Stopped local DoP session\n");
}

// ---- requests ----------------------------------------------------------------

void on_play(AppContext* c, const DLNAEvent& ev) {
  const std::string uri = ev.uri;
  if (uri.empty() || uri.size() <= 9 || uri.find("purl.org") != std::string::npos) {
    if (!uri.empty()) write_logf("[DLNA] EVENT_PLAY: Invalid URL ignored: %s\n", shown(uri).c_str());
    report_state(c, actual_state(c));  // not the TRANSITIONING the renderer said
    return;
  }
  if (uri == c->dlna_current_uri) {
    bool duplicate = true;
    if (c->dlna_streaming) {
      if (engine_has_stream(c) && FFmpegPlayer_IsPaused(c->ffmpeg_player)) {
        if (FFmpegPlayer_Pause(c->ffmpeg_player, false)) {
          c->music_playing.store(1);
          write_log("[DLNA] EVENT_PLAY: resumed paused DLNA stream\n");
        } else {
          write_log("[DLNA] EVENT_PLAY: the paused DLNA stream did not resume (no audio device)\n");
        }
        duplicate = false;
      }
    } else if (!c->dlna_stream || !DlnaStream_IsDownloading(c->dlna_stream)) {
      write_log("[DLNA] EVENT_PLAY: replay of current URI after stop\n");
      duplicate = false;
    }
    if (duplicate) write_logf("[DLNA] EVENT_PLAY: duplicate ignored (session active): %s\n", shown(uri).c_str());
    if (duplicate || c->dlna_streaming) {
      // The renderer said TRANSITIONING on its own; the truth goes back.
      report_state(c, actual_state(c));
      return;
    }
  }

  write_logf("[DLNA] EVENT_PLAY received: %s\n", shown(uri).c_str());
  if (c->dlna_streaming && c->play_mode.load() == APP_PLAY_DLNA) {
    // The previous item stops now: its position and length are not the new one's.
    FFmpegPlayer_Stop(c->ffmpeg_player);
    c->music_playing.store(0);
    c->dlna_streaming = 0;
    c->play_mode.store(APP_PLAY_LOCAL);
    delete_file(&c->dlna_active_temp);
  }
  if (c->dlna_stream) {
    write_log("[DLNA] Stopping previous download thread\n");
    end_transfer(c);
    write_log("[DLNA] Previous download thread stopped\n");
  }
  if (c->album_art) {
    drop_art_texture(c);
    player_cover_set(c, nullptr, false);  // the window's own cover goes the window's way
    write_log("[DLNA] Old album art cleared\n");
  }
  c->dlna_song_title.clear();
  c->dlna_song_artist.clear();
  DlnaCovers_SetSong(c->dlna_covers, "", "");
  c->dlna_current_uri = uri;

  DlnaStreamConfig cfg;
  cfg.temp_dir = app_cache_folder();
  cfg.connect_timeout_ms = env_int("SONAVEIL_DLNA_CONNECT_MS", cfg.connect_timeout_ms, 100, 600000);
  cfg.idle_timeout_ms = env_int("SONAVEIL_DLNA_IDLE_MS", cfg.idle_timeout_ms, 100, 3600000);
  // A LAN peer never gets this machine's own services fetched for it.
  cfg.refuse_loopback = !ev.from_loopback;
  c->dlna_stream = DlnaStream_Start(uri.c_str(), &cfg, c->dlna);
  c->dlna_downloaded_bytes = 0;
  if (!c->dlna_stream) {
    write_log("[DLNA] Failed to create download thread\n");
    report_state(c, actual_state(c));
    return;
  }
  c->dlna_downloading = 1;
  write_logf("[DLNA] Download thread started: %s\n", shown(uri).c_str());
  // TRANSITIONING while it connects (PLAYING once it is heard), not PLAYING
  // outright: a transfer refused at once has told the controller STOPPED.
  report_state(c, actual_state(c));
  // The file engine plays what it played until the hand-off stops it.
}

void on_pause(AppContext* c) {
  if (!c->dlna_streaming || !engine_has_stream(c)) {
    report_state(c, actual_state(c));  // nothing plays that could pause
    return;
  }
  FFmpegPlayer_Pause(c->ffmpeg_player, true);
  c->music_playing.store(0);
  report_state(c, kPaused);
}

void on_seek(AppContext* c, int64_t ms) {
  write_logf("[DLNA] Seek to %lld ms\n", (long long)ms);
  if (!c->dlna_streaming) {
    report_state(c, actual_state(c));  // not the TRANSITIONING the renderer said
    return;
  }
  if (engine_has_stream(c)) {
    if (FFmpegPlayer_Seek(c->ffmpeg_player, ms))
      write_logf("[DLNA] Seek executed to %lld ms (FFmpegPlayer)\n", (long long)ms);
    else
      write_logf("[DLNA] Seek FAILED to %lld ms\n", (long long)ms);
  }
  // The renderer reports TRANSITIONING until told where the stream is.
  report_state(c, actual_state(c));
}

void on_volume(AppContext* c, int volume) {
  c->volume_changed = 1;
  volume = std::clamp(volume, 0, 100);
  c->volume.store(volume);
  if (c->dlna_muted) c->dlna_volume_before_mute = volume;
  else if (!silenced(c)) FFmpegPlayer_SetVolume(c->ffmpeg_player, volume);
  if (c->music_track) MIX_SetTrackGain(c->music_track, mixer_track_gain(volume));
  g_force_redraw = 1;
}

void on_art(AppContext* c, const char* art_uri, int from_loopback) {
  if (!*art_uri) return;
  const std::string uri = shown(art_uri);
  write_logf("[DLNA] Album art: %s\n", uri.c_str());
  if (DlnaCovers_StartAlbumArt(c->dlna_covers, art_uri, from_loopback ? 0 : 1))
    write_logf("[DLNA] Album art thread started: %s\n", uri.c_str());
}

// Text that is not UTF-8 is taken as text of the legacy charset.
std::string song_text(const char* raw, const char* what) {
  std::string s = utf8_cut(raw, 255);
  if (!s.empty() && !text_is_utf8(s)) {
    write_logf("[DLNA] Converting GBK to UTF-8 for %s\n", what);
    std::string u = legacy_text_to_utf8(s);
    if (!u.empty() && u.size() <= 255) s = u;
    else s = utf8_cut(u, 255);
  }
  return s;
}

void on_info(AppContext* c, const DLNAEvent& ev) {
  if (!ev.title[0] && !ev.artist[0]) return;
  write_logf("[DLNA] Song info - title: %s, artist: %s\n", ev.title, ev.artist);
  c->dlna_song_title = song_text(ev.title, "title");
  c->dlna_song_artist = song_text(ev.artist, "artist");
  write_logf("[DLNA] Song info (UTF-8) - title: %s, artist: %s\n", c->dlna_song_title.c_str(),
             c->dlna_song_artist.c_str());
  DlnaCovers_SetSong(c->dlna_covers, c->dlna_song_title.c_str(), c->dlna_song_artist.c_str());
  if (!c->dlna_song_title.empty() && !c->album_art) {
    write_logf("[DLNA] Fetching iTunes artwork for: %s - %s\n", c->dlna_song_artist.c_str(),
               c->dlna_song_title.c_str());
    DlnaCovers_StartOnlineSearch(c->dlna_covers);
  }
  g_force_redraw = 1;
}

void handle_event(AppContext* c, const DLNAEvent& ev) {
  write_logf("[DLNA] Event type %d received\n", (int)ev.type);
  switch (ev.type) {
    case DLNA_EVENT_PLAY: on_play(c, ev); break;
    case DLNA_EVENT_STOP:
      write_log("[DLNA] EVENT_STOP received\n");
      dlna_stop_stream(c, 1, "controller");
      report_state(c, kStopped);
      break;
    case DLNA_EVENT_PAUSE: on_pause(c); break;
    case DLNA_EVENT_SEEK: on_seek(c, ev.seek_ms); break;
    case DLNA_EVENT_VOLUME: on_volume(c, ev.volume); break;
    case DLNA_EVENT_ART: on_art(c, ev.art_uri, ev.from_loopback); break;
    case DLNA_EVENT_INFO: on_info(c, ev); break;
    default: break;  // NONE, NEXT and PREVIOUS: logged only
  }
}

// ---- the hand-off ---------------------------------------------------------------

const char* route_label(const AppContext* c) {
  if (c->dac_output_mode == CFG_OUTPUT_SDM)
    return c->dac_output_device == FFP_ROUTE_EXCLUSIVE ? "WASAPI Excl +DoP" : "ASIO+SDM";
  if (c->dac_output_device == FFP_ROUTE_EXCLUSIVE) return "WASAPI Exclusive";
  return c->dac_output_device == FFP_ROUTE_ASIO ? "ASIO+PCM" : "WASAPI Shared";
}

void stream_failed(AppContext* c, const std::string& path) {
  report_state(c, kStopped);
  c->dlna_streaming = 0;
  c->music_playing.store(0);
  if (c->play_mode.load() == APP_PLAY_DLNA) c->play_mode.store(APP_PLAY_LOCAL);
  std::string p = path;
  delete_file(&p);
}

void take_handoff(AppContext* c, Uint64 now) {
  std::string path;
  if (!c->dlna_retry_path.empty()) {
    if (now < c->dlna_retry_at) return;
    path.swap(c->dlna_retry_path);
    c->dlna_retry_at = 0;
  } else if (!DlnaStream_TakeHandoff(c->dlna_stream, &path)) {
    return;
  }
  FFmpegPlayer* p = c->ffmpeg_player;
  if (path.empty() || !p) {
    write_log("[DLNA] Pending play but no ffmpeg_player/path - dropped\n");
    report_state(c, kStopped);
    return;
  }
  write_logf("[DLNA] Pending play, loading via FFmpegPlayer: %s\n", path.c_str());
  if (c->play_mode.load() == APP_PLAY_LOCAL && FFmpegPlayer_IsPlaying(p)) {
    c->local_was_ffmpeg = 1;
    c->local_resume_position_ms = FFmpegPlayer_GetPositionMs(p);
    write_logf("[DLNA] Saved local FFmpeg position: %lld ms\n", (long long)c->local_resume_position_ms);
  }
  FFmpegPlayer_Stop(p);
  stop_dsd_sessions(c);
  stop_mixer_track(c);
  c->music_playing.store(0);
  if (c->dlna_active_temp != path) delete_file(&c->dlna_active_temp);
  c->dlna_active_temp.clear();

  FFmpegPlayer_SetOutputDevice(p, c->dac_output_device);
  FFmpegPlayer_SetTargetSampleRate(p, c->dac_target_sample_rate);
  FFmpegPlayer_SetASIODeviceIndex(p, c->dac_asio_driver_idx);
  FFmpegPlayer_SetVolume(p, silenced(c) ? 0 : c->volume.load());
  const int downloading = DlnaStream_IsDownloading(c->dlna_stream);
  if (!(downloading ? FFmpegPlayer_LoadGrowing(p, path.c_str()) : FFmpegPlayer_Load(p, path.c_str()))) {
    write_logf("[DLNA] FFmpegPlayer_Load FAILED: %s (downloading=%d)\n", path.c_str(), downloading);
    if (downloading) {
      // Too little of the file may have arrived for its stream to show.
      c->dlna_retry_path = path;
      c->dlna_retry_at = now + 2000;
      write_log("[DLNA] Load failed while downloading - retry armed\n");
    } else {
      stream_failed(c, path);
    }
    return;
  }
  FFmpegPlayer_SetGrowingFile(p, downloading);
  c->dlna_growing_active = downloading;
  c->dlna_prebuffer_bytes = DlnaStream_DownloadedBytes(c->dlna_stream);
  // The processing the settings choose, as for a local track.
  vx_mode_sync(c, "DLNA load");
  take_track_format(c, path.c_str());
  apply_track_processing(c, p);
  if (!FFmpegPlayer_Play(p)) {
    write_logf("[DLNA] FFmpegPlayer_Play FAILED: %s\n", path.c_str());
    stream_failed(c, path);
    return;
  }
  c->music_playing.store(1);
  c->dlna_streaming = 1;
  c->play_mode.store(APP_PLAY_DLNA);
  const int64_t dur = FFmpegPlayer_GetDurationMs(p);
  if (dur > 0) DLNA_SetDuration(c->dlna, dur);
  DLNA_SetPosition(c->dlna, 0);
  report_state(c, kPlaying);
  c->dlna_active_temp = path;
  write_logf("[DLNA] FFmpegPlayer started: %dHz %dch dur=%lld ms out=%s\n", c->sample_rate, c->src_channels,
             (long long)dur, route_label(c));
}

// The length controllers see: their own metadata first, else the engine's;
// a length the engine guessed from the size of a file that was still
// growing is scaled by how much of it has arrived since.
int64_t reported_duration(AppContext* c) {
  const int64_t d = FFmpegPlayer_GetDurationMs(c->ffmpeg_player);
  const bool estimated = FFmpegPlayer_IsDurationEstimated(c->ffmpeg_player);
  // The file's own length wins over what the controller's metadata says.
  if (d > 0 && !estimated) return d;
  const int64_t s = DLNA_GetSourceDuration(c->dlna);
  if (s > 0) return s;
  const uint64_t pre = c->dlna_prebuffer_bytes, got = c->dlna_downloaded_bytes;
  if (d > 0 && estimated && pre > 0 && got > pre) return (int64_t)((double)d * ((double)got / (double)pre));
  return d;
}

void follow_transfer(AppContext* c) {
  DlnaStream* s = c->dlna_stream;
  c->dlna_downloading = DlnaStream_IsDownloading(s);
  c->dlna_downloaded_bytes = DlnaStream_DownloadedBytes(s);
  if (s && !c->dlna_downloading && DlnaStream_GetState(s) == DLNA_STREAM_FAILED) {
    // Nothing playable came (the transfer told the controller STOPPED).
    write_log("[DLNA] Transfer failed - stream STOPPED\n");
    end_transfer(c);
    if (c->dlna_streaming) {
      FFmpegPlayer_Stop(c->ffmpeg_player);
      stream_failed(c, std::string());
    } else {
      // The transfer's STOPPED may have come before the PLAYING of the
      // push that started it: the controller gets the state as it is.
      report_state(c, actual_state(c));
    }
    return;
  }
  if (c->dlna_growing_active && !c->dlna_downloading && c->dlna_retry_path.empty()) {
    FFmpegPlayer_SetGrowingFile(c->ffmpeg_player, 0);
    c->dlna_growing_active = 0;
    write_log("[DLNA] Transfer finished - growing-file mode off\n");
    const uint64_t pre = c->dlna_prebuffer_bytes, got = c->dlna_downloaded_bytes;
    if (pre > 0 && got > pre && FFmpegPlayer_IsDurationEstimated(c->ffmpeg_player))
      write_logf("[DLNA] duration re-estimated: %lld ms (x%.2f)\n", (long long)reported_duration(c),
                 (double)got / (double)pre);
  }
}

void report(AppContext* c, Uint64 now) {
  if (!c->dlna_streaming || !engine_has_stream(c)) return;
  FFmpegPlayer* p = c->ffmpeg_player;
  const int64_t dur = reported_duration(c);
  if (dur > 0) DLNA_SetDuration(c->dlna, dur);
  const int64_t pos = FFmpegPlayer_GetPositionMs(p);
  if (pos >= 0) DLNA_SetPosition(c->dlna, pos);
  if (now - s_last_touch > 20000) {
    DLNA_Touch(c->dlna);
    s_last_touch = now;
  }
  if (now - s_last_pos_log > 5000) {
    write_logf("[DLNA] Position=%lld/%lld ms\n", (long long)pos, (long long)dur);
    s_last_pos_log = now;
  }
  if (FFmpegPlayer_IsEof(p) && !c->dlna_growing_active && !FFmpegPlayer_IsPaused(p)) {
    // A natural end: the interrupted local track stays stopped.
    c->music_playing.store(0);
    c->dlna_streaming = 0;
    c->play_mode.store(APP_PLAY_LOCAL);
    c->dlna_muted = 0;
    delete_file(&c->dlna_active_temp);  // the item ended: its file goes
    if (DLNA_AdvanceToNext(c->dlna)) {
      // The queued item follows (its PLAY comes with the next poll).
      write_log("[DLNA] EOF: next item queued by the controller follows\n");
      return;
    }
    report_state(c, kStopped);
    write_log("[DLNA] EOF: transport STOPPED\n");
  }
}

// SetMute from a controller silences the stream and unmute restores it
// (the Space key's own mute stays as it is).
void follow_remote_mute(AppContext* c) {
  const int mute = DLNA_GetMute(c->dlna);
  if (mute == s_remote_mute) return;
  s_remote_mute = mute;
  write_logf("[DLNA] Controller %s the stream\n", mute ? "muted" : "unmuted");
  if (c->play_mode.load() == APP_PLAY_DLNA && !c->dlna_muted)
    FFmpegPlayer_SetVolume(c->ffmpeg_player, mute ? 0 : c->volume.load());
  g_force_redraw = 1;
}

// A picture from the cover threads becomes the cover shown.
void take_cover(AppContext* c) {
  std::vector<unsigned char> bytes;
  SDL_Surface* pic = DlnaCovers_TakePicture(c->dlna_covers, &bytes);
  if (pic && !c->dlna_stream && !c->dlna_streaming) {
    // Its item ended while the picture came: the window shows something else.
    SDL_DestroySurface(pic);
    pic = nullptr;
    write_log("[DLNA] Cover of an ended item dropped\n");
  }
  if (pic) {
    SDL_Texture* tex = c->renderer ? SDL_CreateTextureFromSurface(c->renderer, pic) : nullptr;
    SDL_DestroySurface(pic);
    if (tex) {
      drop_art_texture(c);
      c->dlna_art_texture = tex;
      player_cover_set(c, tex, false, std::move(bytes));  // the DLNA path keeps owning it
      g_force_redraw = 1;
    }
  }
  // A cover the window no longer shows (a local track took over) is freed.
  if (c->dlna_art_texture && c->album_art != c->dlna_art_texture) drop_art_texture(c);
}

}  // namespace

void dlna_startup(AppContext* c) {
  if (!c) return;
  g_dlna_cs_ready.store(1);
  s_iter_count = 0;
  s_last_touch = s_last_pos_log = 0;
  s_remote_mute = 0;
  const std::string cache = app_cache_folder();
  DlnaStream_CleanTempFolder(cache.c_str());
  char udn[64];
  if (!DLNA_MakeDeviceUdn(player_folder().c_str(), nullptr, udn, sizeof udn)) {
    write_log("[DLNA] no device identity - renderer not created");
    return;
  }
  c->dlna = DLNA_Create("Sonaveil", udn);
  if (!c->dlna) {
    write_log("[DLNA] renderer could not be created");
    return;
  }
  DlnaCoverConfig covers;
  c->dlna_covers = DlnaCovers_Create(&covers);
  const int http_port = env_int("SONAVEIL_DLNA_HTTP_PORT", 8989, 0, 65535);
  const int ssdp_port = env_int("SONAVEIL_DLNA_SSDP_PORT", 1900, 0, 65535);
  if (DLNA_Start(c->dlna, (unsigned)http_port, (unsigned)ssdp_port))
    write_logf("[DLNA] renderer started: %s http=%u ssdp=%d", udn, DLNA_GetHTTPPort(c->dlna), ssdp_port);
  else
    write_logf("[DLNA] renderer not started (http=%d ssdp=%d) - control points will not find it", http_port,
               ssdp_port);
}

void dlna_frame(AppContext* c) {
  if (!c) return;
  if (++s_iter_count % 10 == 0 && g_dlna_cs_ready.load()) {
    g_dlna_cs.lock();
    g_dlna_cs.unlock();
  }
  if (!c->dlna) return;
  DLNAEvent ev;
  for (int i = 0; i < kEventsPerFrame && DLNA_PollEvents(c->dlna, &ev); i++) handle_event(c, ev);
  const Uint64 now = SDL_GetTicks();
  if (c->dlna_stream) take_handoff(c, now);
  follow_transfer(c);
  DLNA_SetVolume(c->dlna, c->dlna_muted ? c->dlna_volume_before_mute : c->volume.load());
  follow_remote_mute(c);
  report(c, now);
  take_cover(c);
}

void dlna_stop_stream(AppContext* c, int restore, const char* why) {
  if (!c) return;
  const bool on_engine = c->play_mode.load() == APP_PLAY_DLNA;
  if (c->dlna_stream || c->dlna_streaming || on_engine) {
    end_transfer(c);
    if (on_engine) {
      FFmpegPlayer_Stop(c->ffmpeg_player);
      c->music_playing.store(0);
      delete_file(&c->dlna_active_temp);  // the engine reads an open file to its end, if asked
    }
    stop_mixer_track(c);
    drop_art_texture(c);  // the item's cover goes with it
    c->dlna_streaming = 0;
    c->dlna_muted = 0;
    c->play_mode.store(APP_PLAY_LOCAL);
    report_state(c, kStopped);
    write_logf("[DLNA] stream stopped (%s)\n", why ? why : "?");
  }
  if (restore) dlna_restore_local_playback(c);
}

void dlna_restore_local_playback(AppContext* c) {
  FFmpegPlayer* p = c ? c->ffmpeg_player : nullptr;
  if (!p || !c->local_was_ffmpeg || c->current_file.empty()) return;
  const std::string path = c->current_file;
  c->local_was_ffmpeg = 0;
  const int64_t pos = c->local_resume_position_ms;
  delete_file(&c->dlna_active_temp);
  if (!FFmpegPlayer_Load(p, path.c_str())) {
    write_logf("[DLNA] Local restore Load FAILED: %s\n", path.c_str());
    return;
  }
  take_track_format(c, path.c_str());
  if (!FFmpegPlayer_Play(p)) {
    write_logf("[DLNA] Local restore Play FAILED: %s\n", path.c_str());
    return;
  }
  if (pos > 0) FFmpegPlayer_Seek(p, pos);
  c->music_playing.store(1);
  write_logf("[DLNA] Auto-restored local playback: %s @ %dms\n", path.c_str(), (int)pos);
  g_force_redraw = 1;
}

int dlna_toggle_mute(AppContext* c) {
  if (!c || c->play_mode.load() != APP_PLAY_DLNA || !c->dlna_streaming) return 0;
  FFmpegPlayer* p = c->ffmpeg_player;
  if (!c->dlna_muted) {
    c->dlna_volume_before_mute = c->volume.load();
    c->dlna_muted = 1;
    FFmpegPlayer_SetVolume(p, 0);
    show_toast(c, ui_str(UI_TOAST_DLNA_MUTED), 1500);
    write_logf("[DLNA] Spacebar: muted (kept volume=%d%%)\n", c->dlna_volume_before_mute);
  } else {
    c->dlna_muted = 0;
    FFmpegPlayer_SetVolume(p, silenced(c) ? 0 : c->volume.load());
    if (FFmpegPlayer_IsEof(p)) FFmpegPlayer_ResumeIfParkedAtEof(p);
    char msg[64];
    std::snprintf(msg, sizeof msg, ui_str(UI_TOAST_DLNA_VOL_FMT), c->volume.load());
    show_toast(c, msg, 1500);
    write_logf("[DLNA] Spacebar: unmuted (volume=%d%%)\n", c->volume.load());
  }
  g_force_redraw = 1;
  return 1;
}

int dlna_play_pause(AppContext* c) {
  if (!c || !c->dlna_streaming || !engine_has_stream(c)) return 0;
  const bool pause = !FFmpegPlayer_IsPaused(c->ffmpeg_player);
  const bool playing = FFmpegPlayer_Pause(c->ffmpeg_player, pause) && !pause;
  c->music_playing.store(playing ? 1 : 0);
  report_state(c, playing ? kPlaying : kPaused);
  return 1;
}

void dlna_cleanup_before_exit(AppContext* c) {
  if (!c) return;
  const bool streaming = c->play_mode.load() == APP_PLAY_DLNA && c->dlna_streaming;
  dlna_stop_stream(c, 0, "exit");
  if (streaming) write_log("[Exit] DLNA streaming stopped");
}

void dlna_teardown(AppContext* c) {
  if (!c) return;
  end_transfer(c);
  DlnaCovers_Destroy(c->dlna_covers);
  c->dlna_covers = nullptr;
  DLNA_Destroy(c->dlna);
  c->dlna = nullptr;
  drop_art_texture(c);
  delete_file(&c->dlna_active_temp);
}
