// Pointer input: presses on the caption and the player column, the volume
// and progress drags, the mini-mode double click.
#include "core/window_question.h"
#include "core/pointer_input.h"
#include "core/side_panes.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "core/event_dispatch.h"
#include "core/key_commands.h"
#include "core/now_playing.h"
#include "core/open_dialogs.h"
#include "core/player_window.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "ui/mode_indicator.h"
#include "ui/now_playing.h"
#include "ui/ui_strings.h"
#include "ui/visualizer.h"
#include "ui/window_caption.h"

// A press runs down one ordered chain of hit tests, where the first match takes it; only the
// visualiser band lets it through. Some buttons act by pushing a synthetic key, others call the
// player directly. A press on the volume or progress bar applies its value at once and sets a drag
// flag, which motion reads and release clears. The skip buttons work alike: their pressed flags
// stay set until release. Double presses on the cover and visualiser are timed here from stored
// ticks, while other places use SDL's click count.
int g_mouse_dragging_volume = 0, g_mouse_dragging_progress = 0;
// Tick of the last unpaired press, 0 for none. The two records are separate so that a press on the
// visualiser cannot pair with one on the cover.
Uint64 g_last_viz_click_ticks = 0, g_last_art_click_ticks = 0;

namespace {

// SDL's scancode numbers (the USB HID usage ids) of the keys buttons push.
constexpr SDL_Scancode kScanC = 6, kScanD = 7, kScanH = 11, kScanO = 18;

bool inside(float x, float y, float x0, float y0, float x1, float y1) {
  return x >= x0 && x <= x1 && y >= y0 && y <= y1;
}

// A rectangle of zero width counts as absent and never matches, even at its own corner, which the
// inclusive edges of inside() would otherwise accept.
bool in_rect(const SDL_FRect& r, float x, float y) {
  return r.w > 0 && inside(x, y, r.x, r.y, r.x + r.w, r.y + r.h);
}

// A second press within 399 ms of the recorded one clears the record and
// counts; any other press is recorded.
bool second_press(Uint64* last, Uint64 now) {
  // The now >= *last test keeps the unsigned subtraction from wrapping. Clearing the record on a
  // match makes a third quick press start a new pair: presses at 1000, 1300 and 1500 give false,
  // true, false.
  if (*last != 0 && now >= *last && now - *last <= 399) {
    *last = 0;
    return true;
  }
  *last = now;
  return false;
}

// The cover as the current layout draws it, in content pixels.
bool cover_at(const AppContext* c, float x, float y) {
  // Mini mode has no cover to hit unless cover-only is also on.
  if (g_mini_mode && !g_cover_only) return false;
  if (!g_cover_only) return inside(x, y, 124.8f, 46.0f, 355.2f, 276.4f);
  int w = 0, h = 0;
  if (!c->window || !SDL_GetWindowSize(c->window, &w, &h)) return false;
  h -= ui_caption_height();
  const int m = std::min(w, h);
  // The cover is a centred square with a 10 pixel margin on the shorter side: a 400 x 300 content
  // area gives side 280 at (60, 10). Below 60 pixels the side stays at 40.
  const float side = m < 60 ? 40.0f : (float)(m - 20);
  const float x0 = ((float)w - side) / 2.0f, y0 = ((float)h - side) / 2.0f;
  return inside(x, y, x0, y0, x0 + side, y0 + side);
}

// Runs with the file dialog's result. When no row was taken the current file and selection stay as
// they were; otherwise row 0 exists and becomes both current and selected.
void cover_files_chosen(AppContext* c, const std::vector<std::string>& chosen) {
  if (playlist_take_chosen(c, chosen) == 0) return;
  c->playlist_current = c->playlist_sel = 0;
  c->current_file = c->playlist_files[0];
  c->file_selected = 1;
  write_logf("[Mouse] Loaded %d files, playing: %s\n", c->playlist_count(), c->current_file.c_str());
}

// The cover's double press: the files chosen become the playlist.
void open_music_from_cover(AppContext* c) {
  const int mode = c->play_mode.load();
  // DLNA mode blocks the dialog only while it is streaming; AirPlay mode blocks it regardless.
  if (mode == APP_PLAY_AIRPLAY || (mode == APP_PLAY_DLNA && c->dlna_streaming)) {
    core_message_box(c, SDL_MESSAGEBOX_INFORMATION, ui_str(UI_DLG_NOTICE), ui_str(UI_DLG_DISCONNECT));
    return;
  }
  open_dialog_begin(c, FILE_DIALOG_FILES, "Open", open_files_filters(), cover_files_chosen);
}

// Previous (dir -1) or next (+1): a playlist row in local mode, else a 5 s seek.
void skip_press(AppContext* c, int dir) {
  (dir < 0 ? g_skip_back_pressed : g_skip_forward_pressed) = 1;
  g_force_redraw = 1;
  const int mode = c->play_mode.load();
  if (mode == APP_PLAY_AIRPLAY) {
    show_toast(c, ui_str(UI_TOAST_AP_DACP), 1800);
    return;
  }
  write_logf(dir < 0 ? "[Mouse] Skip backward, play_mode=%d\n" : "[Mouse] Skip forward, play_mode=%d\n", mode);
  // Local mode with an empty playlist also lands in the seek, by -5000 or +5000 ms.
  if (mode == APP_PLAY_LOCAL && c->playlist_count() > 0) playlist_step(c, dir);
  else seek_local_ms(c, dir * 5000);
}

// Maps the track from x 52 to 428 onto 0 to 100, so x = 240 gives 50. A drag can leave the track,
// hence the limits at both ends.
int volume_at(float x) {
  if (x > 428.0f) return 100;
  const float r = (x - 52.0f) / 376.0f;
  return r < 0 ? 0 : (int)(r * 100.0f);
}

void seek_at(AppContext* c, float x) {
  const SDL_FRect& bar = g_prog_bar_hit_rect;
  if (bar.w <= 0) return;
  // The clamp holds a drag beyond either end at the start or end of the file. With a bar at x 40,
  // 400 wide, a pointer at 140 seeks to 0.25.
  seek_to_ratio(c, std::clamp((double)(x - bar.x) / bar.w, 0.0, 1.0));
}

void vx_switch_press(AppContext* c, int clicks) {
  NowPlayingInput in;
  player_view_fill(c, &in);
  char route[96];
  ui_vx_status_label(&in.labels, route);
  // Only the first press of a series pushes the key, since a double click would otherwise toggle
  // twice. The tip below is shown in either case.
  if (clicks <= 1) {
    write_logf("[VX-Switch] click -> synthetic H (%s); clicks=%d\n", route, clicks);
    menu_push_key(c, kScanH);
  } else {
    write_logf("[VX-Switch] click ignored (%s); clicks=%d, first down already toggled\n", route, clicks);
  }
  g_vx_tip_focus = 1;
  g_vx_tip_until = SDL_GetTicks() + 3000;
  g_force_redraw = 1;
}

}  // namespace

SDL_AppResult handle_mouse_down(AppContext* c, const SDL_MouseButtonEvent* e) {
  if (!c || !e) return SDL_APP_CONTINUE;
  const float cap = (float)ui_caption_height();
  // Still window pixels here. The caption swallows presses of other buttons too, so they never
  // reach the content tests.
  if (e->y < cap) {
    if (e->button == SDL_BUTTON_LEFT) ui_caption_press(c->window, e->x, e->y);
    return SDL_APP_CONTINUE;
  }
  const float x = e->x, y = e->y - cap;
  const int clicks = e->clicks;
  const Uint64 now = SDL_GetTicks();
  // While a question is shown it takes the whole content area: nothing beneath it reacts, even
  // when the press misses its buttons.
  if (window_question_shown()) {
    if (e->button == SDL_BUTTON_LEFT) window_question_press(c, x, y);
    return SDL_APP_CONTINUE;
  }

  // The panes are asked before the player column because they can lie over it; a nonzero result
  // means the pane took the press.
  if (e->button == SDL_BUTTON_LEFT && menu_about_press(c, x, y)) return SDL_APP_CONTINUE;
  if (e->button == SDL_BUTTON_LEFT && config_pane_press(c, x, y)) return SDL_APP_CONTINUE;
  if (e->button == SDL_BUTTON_LEFT && playlist_pane_press(c, x, y, clicks)) return SDL_APP_CONTINUE;
  if (e->button == SDL_BUTTON_LEFT && library_browser_press(c, x, y, clicks)) return SDL_APP_CONTINUE;
  if (e->button == SDL_BUTTON_LEFT && library_manager_press(c, x, y, clicks)) return SDL_APP_CONTINUE;
  if (ui_gear_hit(x, y)) {
    menu_push_key(c, kScanC);
    return SDL_APP_CONTINUE;
  }
  for (int k = 0; k < 2; k++) {
    const SDL_FRect& b = g_src_act_hit[k];
    // The right and bottom edges are excluded, unlike in in_rect, so buttons that touch do not
    // share an edge.
    if (b.w <= 0 || x < b.x || x >= b.x + b.w || y < b.y || y >= b.y + b.h) continue;
    const char* name = k == 0 ? "add-files" : "add-folder";
    if (clicks <= 1) {
      write_logf("[SourceBtn] %s click -> synthetic %c; clicks=%d\n", name, k == 0 ? 'O' : 'D', clicks);
      menu_push_key(c, k == 0 ? kScanO : kScanD);
    } else {
      write_logf("[SourceBtn] %s click ignored; clicks=%d, first down already opened the dialog\n", name, clicks);
    }
    return SDL_APP_CONTINUE;
  }
  if (in_rect(g_vx_sw_hit, x, y)) {
    vx_switch_press(c, clicks);
    return SDL_APP_CONTINUE;
  }
  if (in_rect(g_main_heart_rect, x, y)) {
    now_playing_love_toggle(c);
    return SDL_APP_CONTINUE;
  }
  // The visualiser's double press changes its colours; the press goes on.
  if (!g_mini_mode && !g_cover_only && inside(x, y, 28.0f, 286.4f, 452.0f, 346.4f) &&
      second_press(&g_last_viz_click_ticks, now)) {
    g_viz_color_theme = (g_viz_color_theme + 1) % 5;
    g_force_redraw = 1;
  }
  // Tested before the transport and volume places: in cover-only layout the square can extend over
  // those fixed coordinates, and the cover must win. A single press is consumed as well.
  if (cover_at(c, x, y)) {
    if (second_press(&g_last_art_click_ticks, now)) {
      write_log("[Mouse] Album art double-click\n");
      open_music_from_cover(c);
    }
    return SDL_APP_CONTINUE;
  }
  if (inside(x, y, 129.0f, 502.2f, 179.0f, 542.2f)) {
    skip_press(c, -1);
    return SDL_APP_CONTINUE;
  }
  // The play button is a circle of radius 38 about (240, 522.2). It spans x 202 to 278, clear of
  // the skip buttons that end at 179 and begin at 301.
  if (std::hypot(x - 240.0f, y - 522.2f) <= 38.0f) {
    do_play_pause_fn(c);
    return SDL_APP_CONTINUE;
  }
  if (inside(x, y, 301.0f, 502.2f, 351.0f, 542.2f)) {
    skip_press(c, +1);
    return SDL_APP_CONTINUE;
  }
  if (y >= 549.0f && y <= 593.0f) {
    // The step buttons overlap the ends of the volume track, so they are tested first. At x = 60
    // the full layout lowers the volume by 5, while mini or cover-only layout sets it to 2.
    const bool buttons = !g_mini_mode && !g_cover_only;
    if (buttons && x >= 24.0f && x <= 68.0f) {
      set_volume(c, c->volume.load() - 5);
      g_vol_pct_show_until = now + 1000;
      return SDL_APP_CONTINUE;
    }
    if (buttons && x >= 408.0f && x <= 452.0f) {
      set_volume(c, c->volume.load() + 5);
      g_vol_pct_show_until = now + 1000;
      return SDL_APP_CONTINUE;
    }
    if (x >= 52.0f && x <= 428.0f) {
      set_volume(c, (int)((x - 52.0f) * 100.0f / 376.0f));
      g_mouse_dragging_volume = 1;
      g_vol_pct_show_until = now + 1200;
      return SDL_APP_CONTINUE;
    }
  }
  const SDL_FRect& bar = g_prog_bar_hit_rect;
  if (bar.w > 0 && bar.h > 0 && in_rect(bar, x, y)) {
    g_mouse_dragging_progress = 1;
    seek_at(c, x);
  }
  return SDL_APP_CONTINUE;
}

SDL_AppResult handle_mouse_motion(AppContext* c, const SDL_MouseMotionEvent* e) {
  if (!c || !e) return SDL_APP_CONTINUE;
  menu_motion(e->x, e->y - (float)ui_caption_height());
  // Drags look only at x, so the pointer may wander above or below the bar without ending them.
  if (g_mouse_dragging_volume) {
    set_volume(c, volume_at(e->x));
    g_vol_pct_show_until = SDL_GetTicks() + 1200;
  } else if (g_mouse_dragging_progress) {
    seek_at(c, e->x);
  }
  return SDL_APP_CONTINUE;
}

SDL_AppResult handle_mouse_up(AppContext* c, const SDL_MouseButtonEvent* e) {
  if (!c || !e) return SDL_APP_CONTINUE;
  const float y = e->y - (float)ui_caption_height();
  // The second release of a double click in this strip only raises a pending flag; the mode is not
  // switched here.
  if (g_mini_mode && e->button == SDL_BUTTON_LEFT && e->clicks >= 2 && y >= 6.0f && y <= 76.0f) {
    g_mini_toggle_pending = 1;
    return SDL_APP_CONTINUE;
  }
  g_mouse_dragging_progress = 0;
  // Has to come before the flag is cleared, so that the percentage lingers for a second after a
  // volume drag but not after other releases.
  if (g_mouse_dragging_volume) g_vol_pct_show_until = SDL_GetTicks() + 1000;
  g_mouse_dragging_volume = 0;
  // Likewise reads the pressed flags before they are cleared, asking for a redraw only when a skip
  // button has to be drawn released.
  if (g_skip_back_pressed || g_skip_forward_pressed) g_force_redraw = 1;
  g_skip_back_pressed = g_skip_forward_pressed = 0;
  return SDL_APP_CONTINUE;
}

void pointer_input_reset() {
  g_mouse_dragging_volume = g_mouse_dragging_progress = 0;
  // Zero means no recorded press, so the next press on either area cannot complete a pair.
  g_last_viz_click_ticks = g_last_art_click_ticks = 0;
}
