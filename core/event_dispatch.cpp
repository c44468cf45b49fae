// SDL_AppEvent: window, audio-device, drop and key events become changes of
// the AppContext and playback actions. Main thread only.
#include <string>
#include <vector>

#include "base/process_log.h"
#include "core/event_dispatch.h"
#include "core/dlna_playback.h"
#include "core/key_commands.h"
#include "core/load_pipeline.h"
#include "core/output_endpoints.h"
#include "core/open_dialogs.h"
#include "core/pointer_input.h"
#include "core/side_panes.h"
#include "ui/now_playing.h"
#include "ui/ui_strings.h"
#include "ui/window_caption.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"

namespace {

// One drop batch, from DROP_BEGIN through the DROP_FILE events to
// DROP_COMPLETE.
int s_drop_active = 0;
int s_drop_skipped = 0;
std::vector<std::string> s_drop_paths;  // at most kPlaylistMax

Uint32 s_last_hotplug_rebuild_ms = 0;

int drop_path_is_supported(const char* path) { return path_has_playable_ext(path, true); }

void drop_end_batch() {
  s_drop_paths.clear();
  s_drop_skipped = 0;
  s_drop_active = 0;
}

void drop_collect(AppContext* c, const SDL_DropEvent* d) {
  if (c->window) {
    SDL_WindowID mine = SDL_GetWindowID(c->window);
    if (d->windowID != mine && d->windowID != 0 && mine != 0) return;
  }
  if (!d->data || !*d->data) return;
  s_drop_active = 1;
  const bool full = (int)s_drop_paths.size() >= kPlaylistMax;
  if (utf8_path_is_dir(d->data)) {
    if (full) s_drop_skipped++;
    else s_drop_paths.emplace_back(d->data);
  } else if (full || !drop_path_is_supported(d->data)) {
    s_drop_skipped++;
  } else {
    s_drop_paths.emplace_back(d->data);
  }
}

bool playlist_has(const AppContext* c, const std::string& path) {
  for (const std::string& p : c->playlist_files)
    if (p == path) return true;
  return false;
}

// Linux file names are case-sensitive, so two rows are the same file only
// when their paths are the same bytes.
void playlist_make_unique(AppContext* c) {
  for (int i = 0; i < c->playlist_count(); i++)
    for (int j = c->playlist_count() - 1; j > i; j--)
      if (c->playlist_files[j] == c->playlist_files[i]) {
        c->playlist_files.erase(c->playlist_files.begin() + j);
        c->playlist_seek_ms.erase(c->playlist_seek_ms.begin() + j);
        c->cue_track_title.erase(c->cue_track_title.begin() + j);
        c->cue_track_artist.erase(c->cue_track_artist.begin() + j);
        c->playlist_cue_row.erase(c->playlist_cue_row.begin() + j);
      }
}

void drop_build_and_start(AppContext* c) {
  local_playback_reset(c);
  playlist_clear(c);
  for (const std::string& item : s_drop_paths) {
    if (c->playlist_count() >= kPlaylistMax) break;
    if (utf8_path_is_dir(item.c_str())) scan_directory_for_music(item.c_str(), c);
    else if (!playlist_has(c, item)) playlist_append(c, item);
  }
  playlist_make_unique(c);
  write_logf("[DROP] resolved playlist: %d track(s) from %d item(s)\n", c->playlist_count(), (int)s_drop_paths.size());
  if (c->playlist_count() == 0) {
    write_log("[DROP] no playable music found in dropped items\n");
    return;
  }
  local_playlist_begin(c, 0);
}

void drop_complete(AppContext* c) {
  if (s_drop_active && !s_drop_paths.empty()) {
    write_logf("[DROP] batch: %d item(s), skipped %d\n", (int)s_drop_paths.size(), s_drop_skipped);
    const int mode = c->play_mode.load();
    if (mode == APP_PLAY_AIRPLAY || (mode == APP_PLAY_DLNA && c->dlna_streaming))
      core_message_box(c, SDL_MESSAGEBOX_INFORMATION, ui_str(UI_DLG_NOTICE), ui_str(UI_DLG_DISCONNECT));
    else
      drop_build_and_start(c);
  }
  drop_end_batch();
}

void audio_hotplug(AppContext* c, const SDL_AudioDeviceEvent& e) {
  const bool added = e.type == SDL_EVENT_AUDIO_DEVICE_ADDED;
  write_logf("[AUDIO-HOTPLUG] SDL device %s (which=%u)\n", added ? "ADDED" : "REMOVED", (unsigned)e.which);
  wasapi_endpoint_follow_hotplug(c);
  if (added || c->play_mode.load() != APP_PLAY_LOCAL || !c->ffmpeg_player) return;
  const Uint32 now = (Uint32)SDL_GetTicks();
  if ((Uint32)(now - s_last_hotplug_rebuild_ms) <= 1500 && s_last_hotplug_rebuild_ms != 0) return;
  s_last_hotplug_rebuild_ms = now;
  FFmpegPlayer_HandleAudioHotplug(c->ffmpeg_player);
}

}  // namespace

void event_dispatch_reset() {
  drop_end_batch();
  s_last_hotplug_rebuild_ms = 0;
  pointer_input_reset();
}

void core_message_box(AppContext* c, SDL_MessageBoxFlags flags, const char* title, const char* text) {
  // A notice shows in the window's notice line: a system box would stop the
  // frame loop (and on X11 SDL shows it from a forked copy of the player).
  write_logf("[UI] notice%s (%s): %s\n", flags & SDL_MESSAGEBOX_ERROR ? " (error)" : "", title ? title : "",
             text ? text : "");
  // Whole: the status texts' 64-byte cut would end a translated notice
  // mid-sentence.
  if (!c || !text) return;
  c->output_mode_msg = text;
  c->output_mode_msg_until = SDL_GetTicks() + kNoticeMs;
  g_force_redraw = 1;
}

SDL_AppResult SDL_AppEvent(void* appstate, SDL_Event* event) {
  AppContext* c = static_cast<AppContext*>(appstate);
  if (!c || !event) return SDL_APP_CONTINUE;
  // Whatever an event changes, the next frame draws the whole window.
  ui_frame_full_next();
  switch (event->type) {
    case SDL_EVENT_QUIT:
      write_log("[DLNA] Quit requested, stopping DLNA streaming if active\n");
      // Before the question: declining leaves the stream stopped.
      if (c->play_mode.load() == APP_PLAY_DLNA && c->dlna_streaming) dlna_stop_stream(c, 0, "quit");
      if (!confirm_exit_dialog(c)) return SDL_APP_CONTINUE;
      playback_cleanup_before_exit(c);
      return SDL_APP_SUCCESS;
    case SDL_EVENT_TERMINATING:
      // A terminate signal (session end, service manager, Ctrl+C): nobody to ask.
      write_log("[QUIT] terminate request: leaving without confirmation");
      playback_cleanup_before_exit(c);
      return SDL_APP_SUCCESS;
    case SDL_EVENT_WINDOW_FOCUS_GAINED:
      // Text input stays off outside the search box, so letters stay hot keys.
      if (c->window && SDL_TextInputActive(c->window)) SDL_StopTextInput(c->window);
      return SDL_APP_CONTINUE;
    case SDL_EVENT_WINDOW_EXPOSED:
    case SDL_EVENT_WINDOW_RESTORED:
    case SDL_EVENT_WINDOW_RESIZED:  // the cover-only window and the widened one are resized by hand
      libview_window_resized(event->window.data1);
      g_force_redraw = 1;
      return SDL_APP_CONTINUE;
    case SDL_EVENT_AUDIO_DEVICE_ADDED:
    case SDL_EVENT_AUDIO_DEVICE_REMOVED:
      audio_hotplug(c, event->adevice);
      return SDL_APP_CONTINUE;
    case SDL_EVENT_DROP_BEGIN:
      drop_end_batch();
      s_drop_active = 1;
      return SDL_APP_CONTINUE;
    case SDL_EVENT_DROP_FILE:
      if (library_manager_drop(c, event->drop.data)) return SDL_APP_CONTINUE;
      drop_collect(c, &event->drop);
      return SDL_APP_CONTINUE;
    case SDL_EVENT_DROP_COMPLETE:
      drop_complete(c);
      return SDL_APP_CONTINUE;
    case SDL_EVENT_TEXT_INPUT:
    case SDL_EVENT_TEXT_EDITING:
      library_browser_text(c, event);
      return SDL_APP_CONTINUE;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      return handle_mouse_down(c, &event->button);
    case SDL_EVENT_MOUSE_MOTION:
      return handle_mouse_motion(c, &event->motion);
    case SDL_EVENT_MOUSE_BUTTON_UP:
      return handle_mouse_up(c, &event->button);
    case SDL_EVENT_KEY_DOWN:
      return handle_key_down(c, &event->key);
    default:
      open_dialog_event(c, event);
      return SDL_APP_CONTINUE;
  }
}
