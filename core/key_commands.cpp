// Keyboard commands. Keys are matched by scancode (the physical key), so the
// bindings do not move with the keyboard layout; the menu pushes the same
// codes as synthetic keys. Only the commands whose actions are built answer
// here; every other key does nothing.
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "core/key_commands.h"
#include "core/dlna_playback.h"
#include "core/transport.h"
#include "core/event_dispatch.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/now_playing.h"
#include "core/side_panes.h"
#include "ui/config_pane_model.h"
#include "ui/main_menu.h"
#include "ui/now_playing.h"
#include "ui/ui_strings.h"
#include "ui/ui_theme.h"
#include "core/vidovod_odoriz.h"
#include "core/vx_hotkey.h"
#include "core/window_question.h"
#include "engine/ffmpeg_player.h"
#include "core/open_dialogs.h"
#include "platform/file_dialog.h"
#include "ui/now_playing.h"
#include "ui/ui_theme.h"

namespace {

// SDL's scancode numbers (the USB HID usage ids).
enum : SDL_Scancode {
  // The switch in handle_key_down mixes these with SDL_SCANCODE_ names, so a value added here that
  // equals one already used there fails to compile as a duplicate case.
  SC_D = 7,
  SC_H = 11,
  SC_O = 18,
  SC_ESCAPE = 41,
  SC_TAB = 43,
  SC_SPACE = 44,
  SC_RIGHT = 79,
  SC_LEFT = 80,
  SC_DOWN = 81,
  SC_UP = 82,
};

// Time of the last press still waiting for a partner, one stamp per direction; 0 means none is
// waiting.
Uint64 s_left_last_ticks = 0;
Uint64 s_right_last_ticks = 0;

// AirPlay counts by mode alone, DLNA only while a stream is running.
bool remote_source_owns_output(const AppContext* c) {
  const int mode = c->play_mode.load();
  return mode == APP_PLAY_AIRPLAY || (mode == APP_PLAY_DLNA && c->dlna_streaming);
}

// Passes 0 where exit_sequence passes 1 for an interrupted track to come back: callers here are
// about to replace the playlist. The AirPlay part goes by the connection, not by play_mode.
void stop_remote_for_local(AppContext* c) {
  dlna_stop_stream(c, 0, "local files");
  if (c->airplay_connected) {
    if (c->music_track) MIX_StopTrack(c->music_track, 0);
    c->music_playing.store(0);
  }
}

SDL_AppResult exit_sequence(AppContext* c) {
  write_log("[DLNA] ESC pressed, stopping DLNA streaming if active\n");
  // The user ends the stream: the local track it interrupted comes back.
  if (c->play_mode.load() == APP_PLAY_DLNA && c->dlna_streaming) dlna_stop_stream(c, 1, "Esc");
  // Declining keeps the program running, but a DLNA stream stopped above stays stopped.
  if (!confirm_exit_dialog(c)) return SDL_APP_CONTINUE;
  playback_cleanup_before_exit(c);
  return SDL_APP_SUCCESS;
}

// Sources are tried in a fixed order: DSD session, AirPlay, DLNA, then the file engine. The remote
// ones are muted rather than paused.
void space_play_pause(AppContext* c) {
  FFmpegPlayer* p = c->ffmpeg_player;
  const bool loaded = p && FFmpegPlayer_IsLoaded(p);
  const int mode = c->play_mode.load();
  const bool dsd_session = c->dsd_file || g_dop_active.load() || g_ziv_active.load();
  if (mode == APP_PLAY_LOCAL && !dsd_session && !loaded && c->current_file.empty()) return;
  if (mode == APP_PLAY_DLNA && !c->dlna_streaming) return;
  // A DSD session owns the output ahead of the file engine, whose file of
  // before would otherwise start beside it.
  if (dsd_transport_play_pause(c, "Space")) {
    g_force_redraw = 1;
    return;
  }
  if (mode == APP_PLAY_AIRPLAY) {
    airplay_toggle_mute(c);
    return;
  }
  if (dlna_toggle_mute(c)) return;
  if (mode == APP_PLAY_LOCAL && loaded) {
    // Read before the call, because it decides both the request and the new flag: music_playing
    // becomes 1 only when a paused file resumes successfully.
    const bool paused = FFmpegPlayer_IsPaused(p);
    if (FFmpegPlayer_IsPlaying(p) || paused) {
      const bool ok = FFmpegPlayer_Pause(p, !paused);
      c->music_playing.store(paused && ok ? 1 : 0);
      write_logf("[FFmpeg] Space: %s\n", paused ? "Resume" : "Pause");
    } else {
      c->music_playing.store(FFmpegPlayer_Play(p) ? 1 : 0);
      write_log("[FFmpeg] Space: Start playback (user initiated)\n");
    }
    g_force_redraw = 1;
  }
}

// One press seeks 5 s; a second press of the same key within 400 ms steps
// the playlist instead. A held key (repeats) only seeks.
void left_right(AppContext* c, const SDL_KeyboardEvent* k, int dir) {
  const int mode = c->play_mode.load();
  if (mode == APP_PLAY_AIRPLAY) {
    show_toast(c, "AirPlay: iOS Don't Support DACP", 1800);
    return;
  }
  if (mode != APP_PLAY_LOCAL) return;
  // Leaves the stamps alone, so repeats of a held key never count as the second press.
  if (k->repeat || c->playlist_count() == 0) {
    seek_local_ms(c, dir * 5000);
    return;
  }
  Uint64& last = dir < 0 ? s_left_last_ticks : s_right_last_ticks;
  const Uint64 now = SDL_GetTicks();
  // A press at 10000 ms seeks and is stamped; one at 10300 steps the playlist, while one at 10400
  // is 400 ms later and seeks again. The first press has therefore already seeked by the time a
  // step happens. Testing last <= now keeps the unsigned subtraction from wrapping.
  if (last != 0 && last <= now && now - last <= 399) {
    // Uses up the pair, so a third quick press starts a new one and seeks.
    last = 0;
    playlist_step(c, dir);
    return;
  }
  last = now;
  seek_local_ms(c, dir * 5000);
}

// The sum is handed to set_volume without a range check here, and the toast reads the volume back
// afterwards to show the value actually stored.
void volume_step(AppContext* c, int delta) {
  set_volume(c, c->volume.load() + delta);
  g_vol_pct_show_until = SDL_GetTicks() + 1200;
  if (c->play_mode.load() == APP_PLAY_AIRPLAY) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "Volume: %d%%", c->volume.load());
    show_toast(c, msg, 1200);
  }
}

// An empty choice returns 0, so the old playlist stays and nothing starts.
void files_chosen(AppContext* c, const std::vector<std::string>& chosen) {
  if (playlist_take_chosen(c, chosen) > 0) local_playlist_begin(c, 0);
}

void open_files(AppContext* c) {
  if (remote_source_owns_output(c)) {
    core_message_box(c, SDL_MESSAGEBOX_INFORMATION, ui_str(UI_DLG_NOTICE), ui_str(UI_DLG_DISCONNECT));
    return;
  }
  // Must come before the reset below, or pressing O again with the dialog open would stop
  // playback.
  if (open_dialog_is_open()) return;
  // Local playback stops even when the dialog is then cancelled.
  local_playback_reset(c);
  open_dialog_begin(c, FILE_DIALOG_FILES, "Open", open_files_filters(), files_chosen);
}

// Unlike files_chosen, this only selects the first track and does not start it. An empty choice
// returns before anything is stopped or cleared.
void folder_chosen(AppContext* c, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return;
  const std::string& dir = chosen[0];
  stop_remote_for_local(c);
  if (c->music_playing.load() && c->music_track) {
    MIX_StopTrack(c->music_track, 0);
    c->music_playing.store(0);
  }
  playlist_clear(c);
  c->play_mode.store(APP_PLAY_LOCAL);
  scan_directory_for_music(dir.c_str(), c);
  // Has to run before parse_cue_for_file, whose results it would otherwise discard. Only a .wav in
  // the first row is parsed.
  reset_cue_state(c);
  if (c->playlist_count() > 0) {
    c->playlist_current = 0;
    if (path_ext_is(c->playlist_files[0].c_str(), ".wav")) parse_cue_for_file(c, c->playlist_files[0].c_str());
    c->playlist_current = 0;
    c->current_file = c->playlist_files[0];
    c->file_selected = 1;
  } else {
    // By now the old playlist is gone and the mode is local, so an empty folder leaves an empty
    // list.
    core_message_box(c, SDL_MESSAGEBOX_INFORMATION, ui_str(UI_DLG_NOMUSIC_TITLE), ui_str(UI_DLG_NOMUSIC_BODY));
  }
}

// Playback is not touched here, in contrast to open_files; folder_chosen does the stopping once a
// folder is known.
void open_folder(AppContext* c) {
  open_dialog_begin(c, FILE_DIALOG_FOLDER, "Select a directory with music files", {}, folder_chosen);
}

}  // namespace

int playlist_take_chosen(AppContext* c, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return 0;
  stop_remote_for_local(c);
  playlist_clear(c);
  // The first refused append ends the loop: rows already added stay and the remaining paths are
  // dropped.
  for (const std::string& path : chosen)
    if (!playlist_append(c, path)) break;
  return c->playlist_count();
}

// SDL_PushEvent copies the event, so a local is enough. Zero initialisation leaves repeat false,
// so a pushed Left or Right takes part in double-press detection like a real key.
void menu_push_key(AppContext* c, SDL_Scancode scancode) {
  SDL_Event e{};
  e.key.type = SDL_EVENT_KEY_DOWN;
  e.key.windowID = c && c->window ? SDL_GetWindowID(c->window) : 0;
  e.key.scancode = scancode;
  e.key.down = true;
  SDL_PushEvent(&e);
}

SDL_AppResult handle_key_down(AppContext* c, const SDL_KeyboardEvent* k) {
  if (!c || !k) return SDL_APP_CONTINUE;
  // A question in the window takes every key until it is answered.
  if (window_question_key(c, k->scancode)) return SDL_APP_CONTINUE;
  // The menu's Esc, an open Config drop-down, the About box, then the pane.
  if (g_menu_open && k->scancode == SDL_SCANCODE_ESCAPE) {
    menu_close_all();
    return SDL_APP_CONTINUE;
  }
  // Asked before the L test, so an L that the browser takes does not also toggle it. The manager
  // and M follow the same order.
  if (library_browser_key(c, k)) return SDL_APP_CONTINUE;
  if (k->scancode == SDL_SCANCODE_L) {
    library_browser_toggle(c);
    return SDL_APP_CONTINUE;
  }
  if (library_manager_key(c, k)) return SDL_APP_CONTINUE;
  if (k->scancode == SDL_SCANCODE_M) {
    library_manager_toggle(c);
    return SDL_APP_CONTINUE;
  }
  // An open drop-down puts the Config pane ahead of the About box; otherwise the pane gets its
  // turn after it.
  if (g_cfg_dd_row > 0 && config_pane_key(c, k->scancode)) return SDL_APP_CONTINUE;
  if (menu_about_key(c, k->scancode)) return SDL_APP_CONTINUE;
  if (config_pane_key(c, k->scancode)) return SDL_APP_CONTINUE;
  if (playlist_pane_key(c, k->scancode)) return SDL_APP_CONTINUE;
  // Only keys that nothing above has taken arrive here, so Esc starts the exit sequence last of
  // all.
  switch (k->scancode) {
    case SC_ESCAPE:
      return exit_sequence(c);
    case SDL_SCANCODE_C:
      config_pane_toggle(c);
      break;
    case SDL_SCANCODE_P:
      playlist_pane_toggle(c);
      break;
    case SC_SPACE:
      space_play_pause(c);
      break;
    case SC_LEFT:
      left_right(c, k, -1);
      break;
    case SC_RIGHT:
      left_right(c, k, +1);
      break;
    // Repeats are not filtered, so holding Up or Down keeps changing the volume by 1.
    case SC_UP:
      volume_step(c, +1);
      break;
    case SC_DOWN:
      volume_step(c, -1);
      break;
    case SC_TAB:
      ui_theme_step();
      g_force_redraw = 1;
      break;
    case SC_O:
      if (c->window) open_files(c);
      break;
    case SC_D:
      if (c->window) open_folder(c);
      break;
    case SC_H:
      vx_dac_hotkey(c);
      break;
    case SDL_SCANCODE_K:
      now_playing_love_toggle(c);
      break;
    default:
      break;
  }
  return SDL_APP_CONTINUE;
}

// With both stamps at 0, the next press of either key is a first press and seeks.
void key_commands_reset() {
  s_left_last_ticks = 0;
  s_right_last_ticks = 0;
}
