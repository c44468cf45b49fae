// The player window as the core runs it: the user interface's start-up,
// its steps of each frame, the current cover and the teardown.
#include "core/player_window.h"
#include "core/self_tests.h"
#include "core/side_panes.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "core/airplay_direct.h"
#include "core/app_paths.h"
#include "core/config_file.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/now_playing.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core/web_bridge.h"
#include "engine/ffmpeg_player.h"
#include "library/music_library.h"
#include "renderers/track_cover_search.h"
#include "ui/cover_art.h"
#include "ui/icons_ui.h"
#include "ui/library_browser.h"
#include "ui/mode_indicator.h"
#include "ui/now_playing.h"
#include "ui/track_labels.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"
#include "ui/ui_theme.h"
#include "ui/visualizer.h"
#include "ui/window_caption.h"

SDL_Texture* g_airplay_cover = nullptr;

namespace {

int g_visualizer_offset = 0;
int s_wait_ms = 0;  // what the last frame found it may wait
Uint64 s_last_analysis = 0;

// The window's own key of Config.cfg: reduce_motion -1 follows the desktop,
// 0 animates, 1 jumps to the end of every animation.
struct UiSettingsKeys {
  int reduce_motion = -1;
};
UiSettingsKeys g_ui_keys;
const ConfigKey kUiKeys[] = {
    {"reduce_motion", CFG_INT, CONFIG_FIELD(UiSettingsKeys, reduce_motion), -1, 1, -1, nullptr, 0, 0},
};

// Names guessed from the current file, kept until the file changes.
std::string s_names_for, s_file_title, s_file_artist;
// CUE starts of the loaded sheet, as the progress marks read them.
std::vector<int64_t> s_cue_starts;
// The load whose online cover is searched for, and the logo it shows
// meanwhile (NULL when no logo loaded): the picture replaces only that.
uint64_t s_cover_tag = 0;
bool s_cover_wanted = false;
SDL_Texture* s_cover_waiting = nullptr;
// The search for the local track's own cover, and the count of cover
// changes when it began: its picture replaces only what the load left.
CoverFind s_find;
uint64_t s_cover_changes = 0, s_find_changes = 0;

// The rate the analysis reads the ring at: the rate of what is heard.
int viz_analysis_rate(const AppContext* c) {
  const int mode = c->play_mode.load();
  const int mixer = c->mixer_rate.load();
  const int mixer_seen = g_mixer_sample_rate.load();
  // A direct output's feed hands the visualiser the ring's frames.
  if (mode == APP_PLAY_AIRPLAY && (c->airplay_asio || c->airplay_wasapi_out)) return kAirPlayDirectRingRate;
  if (mode == APP_PLAY_AIRPLAY) return mixer > 0 ? mixer : mixer_seen > 0 ? mixer_seen : 44100;
  if (mode == APP_PLAY_LOCAL && (g_ziv_active.load() || g_dop_active.load())) return 44100;
  if (mode == APP_PLAY_LOCAL && c->dsd_file && c->dac_output_mode == CFG_OUTPUT_PCM) {
    const int wasapi = c->dsd_wasapi_rate.load();
    if (c->dsd_wasapi_out.load() && wasapi > 0) return wasapi;
    const int fallback = c->pcm_fallback_driver_rate.load();
    if (c->dac_output_device == FFP_ROUTE_ASIO && fallback > 0) return fallback;
    if (mixer > 0) return mixer;
    return c->sample_rate > 0 ? c->sample_rate : 44100;
  }
  const int out = c->ffmpeg_player ? FFmpegPlayer_GetOutputRate(c->ffmpeg_player) : 0;
  if (out > 0) return out;
  if (c->sample_rate > 0) return c->sample_rate;
  return mixer_seen > 0 ? mixer_seen : 44100;
}

// Visualiser state, spectrum analysis (once per frame interval of the moving
// parts, so each drawn frame shows a fresh one) and the logo's turn of 12
// degrees per second while something plays.
void frame_visualizer(AppContext* c) {
  const int mode = c->play_mode.load();
  const bool active =
      c->music_playing.load() || c->dlna_streaming || (c->airplay_connected && mode == APP_PLAY_AIRPLAY);
  const bool local = mode == APP_PLAY_LOCAL;
  g_viz_ziv = local && g_ziv_active.load() ? 1 : 0;
  g_viz_dop = local && g_dop_active.load() ? 1 : 0;
  const Uint64 now = SDL_GetTicks();
  if (active) {
    if (g_visualizer_offset == 0 || now - s_last_analysis >= (Uint64)kUiFrameMs) {
      g_viz_dsd_pcm = local && c->dsd_file && !g_viz_ziv && !g_viz_dop ? 1 : 0;
      compute_frequency_bands(viz_analysis_rate(c));
      s_last_analysis = now;
    }
    g_visualizer_offset++;
    if (g_album_rotation_last_ticks != 0)
      g_album_rotation_deg =
          std::fmod(g_album_rotation_deg + (double)(now - g_album_rotation_last_ticks) * 0.012, 360.0);
    g_album_rotation_last_ticks = now;
  } else if (g_album_rotation_last_ticks == 0) {
    g_album_rotation_last_ticks = now;
  }
}

bool destroyable(const SDL_Texture* t) { return t && !tex_cache_holds(t) && !ui_is_logo(t); }

}  // namespace

void player_window_reset() {
  NowPlaying_Reset();
  Visualizer_Reset();
  g_mini_mode = g_cover_only = 0;
  g_mini_toggle_pending = g_cover_toggle_pending = 0;
  g_libview_open = 0;
  g_theme_mode = 1;
  g_ui_theme_counter = 0;
  g_viz_color_theme = 0;
  g_visualizer_offset = 0;
  s_last_analysis = 0;
  s_wait_ms = 0;
  g_airplay_cover = nullptr;
  s_names_for.clear();
  s_file_title.clear();
  s_file_artist.clear();
  s_cover_wanted = false;
  s_cover_waiting = nullptr;
  CoverFind_Cancel(&s_find);
  s_cover_changes = s_find_changes = 0;
}

void player_window_settings_register() {
  g_ui_keys = UiSettingsKeys{};
  config_register_keys("ui", kUiKeys, 1, &g_ui_keys);
}

void player_window_settings_apply(AppContext* c) {
  ui_set_reduce_motion_setting(g_ui_keys.reduce_motion);
  c->language = ui_lang_init(c->language);
  if (!UiFonts_Open(g_lang)) write_log("[Font] no user-interface font could be opened; texts are not drawn");
}

void player_set_language(AppContext* c, int lang) {
  auto store_and_save = [](void* ctx, int value) {
    AppContext* app = static_cast<AppContext*>(ctx);
    app->language = value;
    save_config(app);
  };
  const UiLanguageHost host{c, store_and_save, &g_force_redraw};
  ui_set_language(&host, lang);
}

void player_window_cover_cache_init(AppContext* c) { TexCache_Init(&c->album_art, &g_airplay_cover); }

void player_window_open(AppContext* c) {
  const bool drag = UiCaption_Install(c->window);
  write_log("[UI] Always-on-top + mini-mode subclass installed\n");
  if (!drag) write_logf("[UI] caption dragging unavailable: %s\n", SDL_GetError());
  write_log("Loading default logo textures...");
  UiLogos_Init(app_exe_folder(), c->renderer);
  player_cover_set(c, ui_logo_texture(0), false);
  write_log("Default logo textures loaded");
  g_force_redraw = 1;
}

void player_view_fill(AppContext* c, NowPlayingInput* in) {
  *in = NowPlayingInput{};
  in->window = c->window;
  TrackLabelInput& lb = in->labels;
  now_playing_label_input(c, &lb);
  if (s_names_for != c->current_file) {
    s_names_for = c->current_file;
    parse_local_track_names(s_names_for.c_str(), &s_file_title, &s_file_artist);
  }
  lb.file_title = s_file_title.c_str();
  lb.file_artist = s_file_artist.c_str();
  if (lb.engine_loaded) in->engine_duration_ms = FFmpegPlayer_GetDurationMs(c->ffmpeg_player);

  in->music_playing = c->music_playing.load();
  in->volume = c->volume.load();
  in->dac_config_visible = c->dac_config_visible;
  in->playlist_visible = c->playlist_visible;
  in->album_art = c->album_art;
  if (!c->album_art_bytes.empty()) {
    in->album_art_bytes = c->album_art_bytes.data();
    in->album_art_len = (int)c->album_art_bytes.size();
  }
  in->airplay_cover = g_airplay_cover;
  if (!c->airplay_cover_bytes.empty()) {
    in->airplay_art = c->airplay_cover_bytes.data();
    in->airplay_art_len = (int)c->airplay_cover_bytes.size();
  }
  in->airplay_muted = g_airplay_muted.load();

  in->progress_known = get_transport_progress(c, &in->pos_ms, &in->rem_ms, &in->ratio) != 0;
  s_cue_starts.clear();
  for (const CueTrack& t : c->cue_tracks) s_cue_starts.push_back(t.start_ms);
  in->cue_start_ms = s_cue_starts.data();
  in->cue_track_count = std::min(c->cue_track_count, (int)s_cue_starts.size());

  in->output_mode_msg = c->output_mode_msg.c_str();
  in->output_mode_msg_until = c->output_mode_msg_until;
  in->volume_changed = &c->volume_changed;
  // The remote's address as a browser needs it: the port too when it is not 80.
  static std::string s_web_host;
  s_web_host = Web_IsRunning() ? Web_GetMdnsHost() : "";
  if (!s_web_host.empty() && Web_GetPort() != 80) s_web_host += ":" + std::to_string(Web_GetPort());
  in->web_host = s_web_host.c_str();
  in->publish_art = pub_art_publish;
  in->gear = true;  // the gear opens the Config pane
  in->menu = true;
  in->before_present = selftest_before_present;
  in->about_visible = c->about_visible;
  in->draw_panes = side_panes_draw;
  in->panes_ctx = c;
}

void player_window_frame(AppContext* c) {
  ui_window_mode_requests(c->window);
  player_cover_local_frame(c);
  player_cover_search_frame(c);
  frame_visualizer(c);
  ui_theme_frame_tick();
  if (libview_take_covers(c->renderer) > 0) g_force_redraw = 1;
  NowPlayingInput in;
  player_view_fill(c, &in);
  if (need_redraw(&in)) draw_player_frame(c->renderer, &in);
  s_wait_ms = ui_redraw_wait_ms(&in);
  // Close to the end of a track the loop looks more often, so the next one
  // starts without a longer gap.
  if (in.music_playing && in.progress_known && in.rem_ms < 1500) s_wait_ms = std::min(s_wait_ms, 16);
  // While a sender or a stream plays, the loop looks at what they publish
  // every 16 ms, as it always has (drawing keeps its own pace): their
  // hand-overs run in the frame loop.
  if (c->airplay_connected || c->dlna_streaming || c->dsd_file) s_wait_ms = std::min(s_wait_ms, 16);
}

int player_window_wait_ms() { return s_wait_ms; }

void player_cover_set(AppContext* c, SDL_Texture* tex, bool owned, std::vector<unsigned char> bytes) {
  SDL_Texture* old = c->album_art;
  const bool old_owned = c->album_art_owned;
  c->album_art = tex;
  c->album_art_owned = tex && owned;
  c->album_art_bytes = tex ? std::move(bytes) : std::vector<unsigned char>();
  s_cover_changes++;
  // A new texture may sit where the old one was: the remote hears of it anyway.
  if (tex != old) pub_art_forget();
  // Only after album_art has moved on, so nothing draws the old one again.
  if (old && old != tex && old_owned && destroyable(old)) SDL_DestroyTexture(old);
}

namespace {

// No picture of the track's own: the next logo, while the online search for
// its artist and title runs aside.
void cover_from_logo_and_search(AppContext* c) {
  SDL_Texture* logo = next_logo();
  player_cover_set(c, logo, false);
  write_logf("iTunes API: querying artist='%s' title='%s'\n", c->local_track_artist.c_str(),
             c->local_track_title.c_str());
  write_log("Calling Itunes_FetchArtwork...\n");
  if (c->local_track_artist.empty() || !c->renderer) {
    write_log("iTunes: No artwork found\n");
    return;
  }
  if (!c->track_cover_search) c->track_cover_search = TrackCoverSearch_Create();
  if (TrackCoverSearch_Start(c->track_cover_search, ++s_cover_tag, c->local_track_artist.c_str(),
                             c->local_track_title.c_str())) {
    s_cover_wanted = true;
    s_cover_waiting = logo;
  } else {
    write_log("iTunes: search thread could not be started\n");
  }
}

void log_cover_miss(const CoverMiss& m) {
  if (m.source != COVER_EMBEDDED) {
    write_logf("[Cover] %s not shown: %s\n", m.file.c_str(), m.why.c_str());
  } else {
    if (m.bytes > 0) write_logf("Local cover found: %d bytes\n", (int)m.bytes);
    if (m.why == "no picture")
      write_log("No local cover found in file\n");
    else
      write_logf("[Cover] embedded picture not shown: %s\n", m.why.c_str());
  }
}

}  // namespace

void player_cover_load_for_track(AppContext* c, const char* path) {
  if (!c) return;
  // Dropped first, so that the cache may evict the old cover while it
  // loads; the logo shows until the track's own picture is decoded.
  player_cover_set(c, nullptr, false);
  if (!c->renderer) {
    cover_from_logo_and_search(c);
    return;
  }
  // The library's cover of the track's album (a picture of another of its
  // folders, or one its scan took out of another track) comes last.
  MusicAlbum album;
  const int album_id = MusicLib_GetTrackAlbum(MusicLib_FindTrack(path));
  const bool library = album_id >= 0 && MusicLib_GetAlbum(album_id, &album);
  if (!c->track_cover_decoder) c->track_cover_decoder = PictureDecoder_Create();
  CoverFind_Start(&s_find, ++s_cover_tag, path, library ? album.cover_path : "");
  s_find_changes = s_cover_changes;
  player_cover_local_frame(c);  // a cover the cache holds shows at once
}

void player_cover_local_frame(AppContext* c) {
  if (!c || !c->track_cover_decoder) return;
  // Another cover or source took the window since (a DLNA item).
  if (CoverFind_Running(&s_find) && (s_find_changes != s_cover_changes || c->dlna_stream || c->dlna_streaming)) {
    CoverFind_Cancel(&s_find);
    write_log("[Cover] search of the local cover ended: the window shows another\n");
  }
  CoverFound found;
  std::vector<CoverMiss> misses;
  const bool ended = CoverFind_Step(&s_find, c->track_cover_decoder, c->renderer, &found, &misses);
  for (const CoverMiss& m : misses) log_cover_miss(m);
  if (!ended) return;
  g_force_redraw = 1;
  switch (found.source) {
    case COVER_FOLDER:
      write_log("Cover loaded from music directory\n");
      player_cover_set(c, found.tex, false);
      break;
    case COVER_EMBEDDED:
      write_logf("Local cover found: %d bytes\n", (int)found.bytes.size());
      write_log("Local cover loaded as texture!\n");
      player_cover_set(c, found.tex, true, std::move(found.bytes));
      break;
    case COVER_LIBRARY:
      write_logf("Cover loaded from the library album: %s\n", found.file.c_str());
      player_cover_set(c, found.tex, false);
      break;
    default:
      cover_from_logo_and_search(c);
  }
}

void player_cover_search_cancel(AppContext* c) {
  CoverFind_Cancel(&s_find);
  s_cover_wanted = false;
  s_cover_waiting = nullptr;
  if (c) TrackCoverSearch_Cancel(c->track_cover_search);
}

void player_cover_search_frame(AppContext* c) {
  TrackCoverResult r;
  if (!c || !TrackCoverSearch_Take(c->track_cover_search, &r)) return;
  // Another cover or source took the window since (a DLNA item, AirPlay).
  const bool current = r.tag == s_cover_tag && s_cover_wanted && c->album_art == s_cover_waiting &&
                       c->play_mode.load() == APP_PLAY_LOCAL && !c->dlna_stream && !c->dlna_streaming &&
                       c->renderer;
  s_cover_wanted = false;
  s_cover_waiting = nullptr;
  write_logf("Itunes result: data=%p size=%d\n", r.bytes.empty() ? nullptr : (const void*)r.bytes.data(),
             (int)r.bytes.size());
  if (!r.surface) {
    if (r.bytes.empty()) {
      write_log("iTunes: No artwork found\n");
    } else {
      write_log("ERROR: IMG_Load_IO failed - invalid image data?\n");
      write_logf("[Cover] online picture not shown: %s\n", r.why.c_str());
    }
    return;
  }
  SDL_Texture* tex = current ? SDL_CreateTextureFromSurface(c->renderer, r.surface) : nullptr;
  SDL_DestroySurface(r.surface);
  if (!current) {
    write_log("iTunes: cover of an earlier track dropped\n");
    return;
  }
  if (!tex) {
    write_logf("[Cover] online picture: no texture: %s\n", SDL_GetError());
    return;
  }
  write_logf("iTunes: Album art loaded %d bytes\n", (int)r.bytes.size());
  player_cover_set(c, tex, true, std::move(r.bytes));
  g_force_redraw = 1;
}

void player_reload_card(AppContext* c, int stage_id) {
  if (c && c->renderer && g_reload_show_progress) reload_progress_ui(c->renderer, c->window, stage_id);
}

void player_window_close(AppContext* c) {
  write_logf("[UI] %llu frames drawn, %llu of them only where something changed\n",
             (unsigned long long)g_ui_frames_drawn, (unsigned long long)g_ui_partial_frames);
  TrackCoverSearch_Destroy(c->track_cover_search);
  c->track_cover_search = nullptr;
  CoverFind_Cancel(&s_find);
  PictureDecoder_Destroy(c->track_cover_decoder);
  c->track_cover_decoder = nullptr;
  s_cover_wanted = false;
  s_cover_waiting = nullptr;
  player_cover_set(c, nullptr, false);
  UiIcon_Shutdown();
  UiDraw_Shutdown();
  TrackLabels_Shutdown();
  libview_covers_shutdown();
  TexCache_Shutdown();
  UiLogos_Shutdown();
  UiCaption_Remove(c->window);
  UiFonts_Close();
}
