#include "ui/now_playing.h"
#include "ui/main_menu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ui/content_layout.h"
#include "ui/icons_ui.h"
#include "ui/mode_indicator.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_theme.h"
#include "ui/visualizer.h"
#include "ui/window_caption.h"

int g_force_redraw = 1;
double g_album_rotation_deg = 0.0;
Uint64 g_album_rotation_last_ticks = 0;
int g_vol_wave_level = 1;
Uint64 g_vol_pct_show_until = 0;
int g_skip_back_pressed = 0, g_skip_forward_pressed = 0;
SDL_FRect g_gear_btn = {0, 0, 34, 24};
int g_gear_btn_hover = 0;
SDL_FRect g_menu_btn = {8, 6, 34, 24};
int g_cover_tip_hover_prev = 0, g_cover_tip_seen = 0;
Uint64 g_cover_tip_until = 0;
SDL_FRect g_prog_bar_hit_rect = {};
Uint64 g_ui_frames_drawn = 0;
Uint64 g_ui_reload_cards_drawn = 0;
int g_ui_reload_last_stage = 0;
UiRenderState g_render_state = {};

namespace {

constexpr Uint8 kBlack[3] = {0, 0, 0};
constexpr SDL_FRect kCoverSquare{124.8f, 46.0f, 230.4f, 230.4f};
constexpr const char* kKeyHint = "SPACE | \xE2\x86\x90/\xE2\x86\x92 | \xE2\x86\x91/\xE2\x86\x93 | O | P | H | C | K | A";

// The idle logos.
struct Logos {
  std::string files[4];
  SDL_Texture* tex[4] = {};
  // Each logo scaled once to the cover square: turning it then costs one
  // resampling per frame, not a scaling and a turn.
  SDL_Texture* square[4] = {};
  bool tried[4] = {};
  int index = 0;
  SDL_Renderer* renderer = nullptr;
};
Logos s_logos;

bool s_gear_shown = false;

const char* or_empty(const char* s) { return s ? s : ""; }

bool cover_hover() {
  if (g_mini_mode || g_cover_only) return false;
  float x = 0, y = 0;
  if (!ui_pointer(&x, &y)) return false;
  return x >= 124.8f && x <= 355.2f && y >= 46.0f && y <= 276.4f;
}

bool toast_due(Uint64 now) { return g_vol_pct_show_until != 0 && now < g_vol_pct_show_until; }

// What moves on its own: the visualiser, the turning logo, the marquee, the
// live dot, the switch's slide and the open panes, which draw their hover
// states as they go.
bool animating(const NowPlayingInput* in, Uint64 now) {
  const TrackLabelInput& lb = in->labels;
  const bool anim = ui_reduce_motion() == 0;
  if (anim && (lb.play_mode == 1 || lb.dlna_streaming || lb.dlna_downloading || ui_dot_amp_now(now) > 0.001f))
    return true;
  if (anim && (viz_fade_running(now) || ui_vx_switch_moving(now))) return true;
  if (in->music_playing || lb.dsd_file) return true;
  if (lb.airplay_connected && lb.play_mode == 1) return true;
  if ((lb.dlna_streaming && lb.play_mode == 2) || in->about_visible || in->dac_config_visible) return true;
  return in->playlist_visible != 0;
}

bool notice_shown(const NowPlayingInput* in, Uint64 now) { return ui_status_message_shown(in, now); }

Uint64 g_last_frame_ticks = 0;


int snapshot_visualizer_active(const NowPlayingInput* in) {
  return in->music_playing || (in->labels.airplay_connected && in->labels.play_mode == 1) ? 1 : 0;
}

void draw_icon(SDL_Renderer* r, int id, const Uint8* rgb, float x, float y, float size, Uint8 alpha) {
  SDL_Texture* t = UiIcon_Get(r, id, rgb, size);
  if (!t) return;
  SDL_SetTextureAlphaMod(t, alpha);
  const SDL_FRect dst{x, y, size, size};
  SDL_RenderTexture(r, t, nullptr, &dst);
}

void draw_disc_opaque(SDL_Renderer* r, float cx, float cy, float radius) {
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r, g_theme.accent[0], g_theme.accent[1], g_theme.accent[2], 255);
  draw_filled_circle(r, cx, cy, radius);
}

// The logo `tex` at the cover square's size (NULL: not a logo, or none made).
SDL_Texture* logo_square(const SDL_Texture* tex) {
  for (int i = 0; i < 4; i++)
    if (tex && s_logos.tex[i] == tex) return s_logos.square[i];
  return nullptr;
}

void draw_album_art(SDL_Renderer* r, const NowPlayingInput* in) {
  SDL_Texture* tex = nullptr;
  double angle = 0;
  ui_cover_choice(in, &tex, &angle);
  if (tex) {
    SDL_Texture* drawn = logo_square(tex);
    SDL_RenderTextureRotated(r, drawn ? drawn : tex, nullptr, &kCoverSquare, angle, nullptr, SDL_FLIP_NONE);
  } else {
    draw_disc_opaque(r, 240.0f, 161.2f, 230.4f * 0.38f);
  }
  ui_publish_cover(in, tex);
}

void draw_progress_bar(SDL_Renderer* r, const NowPlayingInput* in, float y) {
  const UITheme& t = g_theme;
  const bool readonly = in->labels.play_mode == 2;
  g_prog_bar_hit_rect = readonly ? SDL_FRect{28, y - 6, 0, 0} : SDL_FRect{28, y - 6, 424, 47};
  if (g_font_meta) {
    char pos[32], rem[32], rem_text[40];
    format_time_mmss(in->pos_ms, pos, sizeof pos);
    format_time_mmss(in->rem_ms, rem, sizeof rem);
    std::snprintf(rem_text, sizeof rem_text, "-%s", rem);
    draw_text(r, g_font_meta, pos, 28.0f, y + 15.0f, t.bar_time[0], t.bar_time[1], t.bar_time[2], false);
    int w = 0, h = 0;
    if (UiText_Measure(g_font_meta, rem_text, std::strlen(rem_text), &w, &h) && w > 0)
      draw_text(r, g_font_meta, rem_text, 452.0f - (float)w, y + 15.0f, t.bar_time[0], t.bar_time[1], t.bar_time[2],
                false);
  }
  draw_round_rect(r, 28, y + 6, 424, 5, 2.5f, t.bar_track[0], t.bar_track[1], t.bar_track[2]);
  if (in->ratio > 0.001f) {
    const float w = 424.0f * std::min(in->ratio, 1.0f);
    const Uint8* c = readonly ? t.bar_readonly : t.bar_fill;
    draw_round_rect(r, 28, y + 6, w, 5, std::min(2.5f, w / 2.0f), c[0], c[1], c[2]);
  }
  const TrackLabelInput& lb = in->labels;
  if (lb.cue_active && in->cue_track_count > 1 && in->cue_start_ms && lb.engine_loaded &&
      in->engine_duration_ms > 0) {
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
    for (int i = 1; i < in->cue_track_count; i++) {
      const double f = (double)in->cue_start_ms[i] / (double)in->engine_duration_ms;
      if (f < 0.0 || f > 1.0) continue;
      const Uint8 v = in->ratio >= f ? 200 : 120;
      SDL_SetRenderDrawColor(r, v, v, v, 180);
      const float x = (float)(424.0 * f);
      const SDL_FRect a{27.0f + x, y + 4.0f, 1.0f, 9.0f}, b{28.0f + x, y + 4.0f, 1.0f, 9.0f};
      SDL_RenderFillRect(r, &a);
      SDL_RenderFillRect(r, &b);
    }
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  }
}

bool play_icon_shows(const NowPlayingInput* in) {
  const TrackLabelInput& lb = in->labels;
  if (lb.play_mode == 1) return !(lb.airplay_connected && !in->airplay_muted);
  return !in->music_playing;
}

void draw_play_controls(SDL_Renderer* r, const NowPlayingInput* in, float cy) {
  const Uint8* c = g_theme.text_pri;
  if (g_skip_back_pressed) draw_icon(r, ICON_TRANSPORT_PREV, c, 133.84f, cy - 20.16f, 40.32f, 255);
  else draw_icon(r, ICON_TRANSPORT_PREV, c, 136.0f, cy - 18.0f, 36.0f, 255);
  if (g_skip_forward_pressed) draw_icon(r, ICON_TRANSPORT_NEXT, c, 305.84f, cy - 20.16f, 40.32f, 255);
  else draw_icon(r, ICON_TRANSPORT_NEXT, c, 308.0f, cy - 18.0f, 36.0f, 255);
  draw_icon(r, play_icon_shows(in) ? ICON_TRANSPORT_PLAY : ICON_TRANSPORT_PAUSE, c, 216.0f, cy - 24.0f, 48.0f, 255);
}

int ring_hover_at(float vy) {
  float x = 0, y = 0;
  if (!ui_pointer(&x, &y) || y < vy - 25.5f || y > vy + 18.5f) return 0;
  if (x >= 24.0f && x <= 68.0f) return 1;
  if (x >= 408.0f && x <= 452.0f) return 2;
  return 0;
}

void draw_volume_bar(SDL_Renderer* r, const NowPlayingInput* in, float vy) {
  const UITheme& t = g_theme;
  const int ring = ring_hover_at(vy);
  if (ring) draw_focus_ring(r, ring == 1 ? 24.0f : 408.0f, vy - 25.5f, 44, 44);
  const int v = in->volume;
  draw_round_rect(r, 64, vy - 4.75f, 352, 2.5f, 1.25f, t.bar_track[0], t.bar_track[1], t.bar_track[2]);
  const float w = v > 100 ? 352.0f : (float)v * 3.52f;
  if (w > 0) draw_round_rect(r, 64, vy - 4.75f, w, 2.5f, std::min(1.25f, w / 2.0f), t.bar_fill[0], t.bar_fill[1],
                             t.bar_fill[2]);
  const Uint8 alpha = v == 0 ? 140 : 255;
  draw_icon(r, ICON_VOL_MIN, t.bar_icon, 36.0f, vy - 13.5f, 20.0f, alpha);
  static const int kLevelIcon[4] = {ICON_VOL_MUTE, ICON_VOL_W1, ICON_VOL_W2, ICON_VOL_W3};
  draw_icon(r, kLevelIcon[volume_wave_icon(v)], t.bar_icon, 420.0f, vy - 13.5f, 20.0f, alpha);
}

void draw_volume_percent_overlay(SDL_Renderer* r, const NowPlayingInput* in, float vy, Uint64 now) {
  if (!toast_due(now) || !g_font_small) return;
  char text[16];
  std::snprintf(text, sizeof text, "%d%%", in->volume);
  int w = 0, h = 0;
  if (!UiText_Measure(g_font_small, text, std::strlen(text), &w, &h) || w <= 0) return;
  const float hw = ((float)w + 20.0f) / 2.0f;
  float cx = hw + 60.0f;
  if (cx > 416.0f - hw) cx = 238.0f;
  else if (w <= 340) cx = std::min(416.0f - hw, 240.0f);
  const float cy = vy - 3.5f;
  draw_capsule_alpha(r, cx - hw, cy - ((float)h + 7.0f) / 2.0f, (float)w + 20.0f, (float)h + 7.0f, kBlack, 170);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  draw_text(r, g_font_small, text, cx, cy - (float)h / 2.0f, 235, 235, 235, true);
}

void draw_hint_text(SDL_Renderer* r, const NowPlayingInput* in, Uint64 now) {
  const UITheme& t = g_theme;
  // The status line above would overlap the address: the address gives way.
  if (play_icon_shows(in) && !toast_due(now) && !ui_status_line_shown(in, now) && g_font_small && in->web_host &&
      in->web_host[0]) {
    char url[96];
    std::snprintf(url, sizeof url, "http://%s", in->web_host);
    draw_text(r, g_font_small, url, 240.0f, 593.0f, t.text_ter[0], t.text_ter[1], t.text_ter[2], true);
  }
  UiFont* f = g_font_meta ? g_font_meta : g_font_small;
  draw_text(r, f, kKeyHint, 240.0f, 610.0f, t.text_ter[0], t.text_ter[1], t.text_ter[2], true);
}

void draw_gear(SDL_Renderer* r) {
  const float gw = g_gear_btn.w, gh = g_gear_btn.h;
  g_gear_btn.x = 472.0f - gw;
  g_gear_btn.y = g_menu_btn.y;
  float x = 0, y = 0;
  ui_pointer(&x, &y);
  const int hover = x >= 472.0f - gw && x <= 472.0f && y >= g_menu_btn.y && y <= g_menu_btn.y + gh ? 1 : 0;
  if (hover != g_gear_btn_hover) g_force_redraw = 1;
  g_gear_btn_hover = hover;
  const float cx = 472.0f - gw + gw / 2.0f, cy = g_menu_btn.y + gh / 2.0f;
  const float R = 0.24f * gw, hole = 0.38f * R, tin = 0.88f * R, tout = 1.18f * R;
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  if (hover) SDL_SetRenderDrawColor(r, 218, 165, 32, 255);
  else SDL_SetRenderDrawColor(r, 190, 190, 190, 255);
  const double kStep = 3.14159265358979323846 / 4.0;
  for (int py = (int)(cy - tout); py <= (int)(cy + tout); py++)
    for (int px = (int)(cx - tout); px <= (int)(cx + tout); px++) {
      const float dx = (float)px - cx, dy = (float)py - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      const double a = std::atan2(dy, dx);
      const double k = std::round(a / kStep);
      const bool tooth = d >= tin && d <= tout && std::fabs(a - k * kStep) <= 0.22;
      if (tooth || (d >= hole && d <= R)) {
        const SDL_FRect p{(float)px, (float)py, 1.0f, 1.0f};
        SDL_RenderFillRect(r, &p);
      }
    }
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}

void draw_cover_tip(SDL_Renderer* r, Uint64 now) {
  const int hover = cover_hover() ? 1 : 0;
  if (hover && !g_cover_tip_hover_prev) {
    g_cover_tip_until = now + 3000;
    g_force_redraw = 1;
  }
  g_cover_tip_hover_prev = hover;
  if (!g_font_meta || now >= g_cover_tip_until) return;
  const char* text = ui_str(UI_TIP_COVER);
  int w = 0, h = 0;
  if (!UiText_Measure(g_font_meta, text, std::strlen(text), &w, &h) || w <= 0) return;
  const UITheme& t = g_theme;
  const float bw = (float)w + 20.0f, bh = (float)h + 10.0f;
  draw_capsule_alpha(r, 240.0f - bw / 2.0f, 163.2f - bh / 2.0f, bw, bh, kBlack, 30);
  draw_capsule_alpha(r, 239.2f - bw / 2.0f, 160.4f - bh / 2.0f, (float)w + 21.6f, (float)h + 11.6f, t.text_ter, 64);
  draw_capsule_alpha(r, 240.0f - bw / 2.0f, 161.2f - bh / 2.0f, bw, bh, t.panel, 246);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  // Centred in the body (the body's top plus 5).
  draw_text(r, g_font_meta, text, 240.0f, 166.2f - bh / 2.0f, t.text_pri[0], t.text_pri[1], t.text_pri[2], true);
}

void draw_cover_only(SDL_Renderer* r, const NowPlayingInput* in, int w, int h) {
  g_src_act_hit[0].w = g_src_act_hit[1].w = 0;
  float side, x, y;
  if (!in->window || w <= 0 || h <= 0) {
    w = kContentW;
    h = kContentH;
    side = 460.0f;
    x = 10.0f;
    y = 90.0f;
  } else {
    const int m = std::min(w, h);
    side = m < 60 ? 40.0f : (float)(m - 20);
    x = ((float)w - side) / 2.0f;
    y = ((float)h - side) / 2.0f;
  }
  SDL_Texture* tex = nullptr;
  double angle = 0;
  ui_cover_choice(in, &tex, &angle);
  if (tex) {
    SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_BLEND);
    const SDL_FRect dst{x, y, side, side};
    SDL_RenderTextureRotated(r, tex, nullptr, &dst, angle, nullptr, SDL_FLIP_NONE);
  } else {
    draw_disc_opaque(r, (float)w / 2.0f, (float)h / 2.0f, 0.38f * side);
  }
}

void update_render_state(const NowPlayingInput* in, Uint64 now) {
  const TrackLabelInput& lb = in->labels;
  UiRenderState& s = g_render_state;
  s.music_playing = in->music_playing;
  s.airplay_connected = lb.airplay_connected;
  s.play_mode = lb.play_mode;
  s.proc_mode = lb.proc_mode;
  s.volume = in->volume;
  s.dlna_streaming = lb.dlna_streaming;
  s.album_rotation_deg = (float)g_album_rotation_deg;
  s.visualizer_active = snapshot_visualizer_active(in);
  s.theme_mode = g_theme_mode;
  s.airplay_device.assign(or_empty(lb.airplay_device), 0, 127);
  s.current_file.assign(or_empty(lb.current_file), 0, 511);
  s.dlna_song_title.assign(or_empty(lb.dlna_song_title), 0, 255);
  s.dlna_song_artist.assign(or_empty(lb.dlna_song_artist), 0, 255);
  s.about_visible = in->about_visible;
  s.dac_config_visible = in->dac_config_visible;
  s.playlist_visible = in->playlist_visible;
  s.vol_toast_due = toast_due(now) ? 1 : 0;
  s.vol_ring_hover = !g_mini_mode && !g_cover_only ? ring_hover_at(kLayoutNormal.vol_bar_y) : 0;
  s.notice_shown = notice_shown(in, now) ? 1 : 0;
}

bool differs(const std::string& kept, const char* now, size_t cap) {
  return kept.compare(0, std::string::npos, or_empty(now), std::min(std::strlen(or_empty(now)), cap)) != 0;
}

// Clears the whole window to the theme's background, draws the caption and
// makes the content the drawing area; returns the content rectangle.
SDL_Rect begin_window_frame(SDL_Renderer* r, SDL_Window* window) {
  const int cap = ui_caption_height();
  int win_w = kContentW, win_h = kContentH + cap;
  if (window) SDL_GetWindowSize(window, &win_w, &win_h);
  SDL_SetRenderViewport(r, nullptr);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r, g_theme.bg[0], g_theme.bg[1], g_theme.bg[2], 255);
  SDL_RenderClear(r);
  draw_caption(r, win_w);
  const SDL_Rect content{0, cap, win_w, std::max(0, win_h - cap)};
  if (cap) SDL_SetRenderViewport(r, &content);
  return content;
}

}  // namespace

bool ui_visualizer_active(const NowPlayingInput* in) {
  return in && (in->music_playing || in->labels.dlna_streaming ||
                (in->labels.airplay_connected && in->labels.play_mode == 1));
}

int ui_volume_ring_hover() {
  return !g_mini_mode && !g_cover_only ? ring_hover_at(kLayoutNormal.vol_bar_y) : 0;
}

bool need_redraw(const NowPlayingInput* in) {
  if (g_force_redraw) {
    g_force_redraw = 0;
    return true;
  }
  const int hover = g_cover_only ? -1 : ui_src_act_hover();
  if (hover != g_src_act_hover_cache) {
    g_src_act_hover_cache = hover;
    return true;
  }
  if (!in) return false;
  const TrackLabelInput& lb = in->labels;
  const Uint64 now = ui_ticks();
  // Moving parts draw at their frame rate, not on every pass of the loop.
  if (animating(in, now) && now - g_last_frame_ticks >= (Uint64)kUiFrameMs) return true;
  float mx = 0, my = 0;
  ui_pointer(&mx, &my);
  const SDL_FRect& hb = g_vx_sw_hit;
  const int over = hb.w > 0 && mx >= hb.x && mx <= hb.x + hb.w && my >= hb.y && my <= hb.y + hb.h ? 1 : 0;
  if (over != g_vx_sw_hover_cache) {
    g_vx_sw_hover_cache = over;
    return true;
  }
  const int vx_tip = g_vx_sw_rect.w > 0 && g_vx_tip_until != 0 && now < g_vx_tip_until ? 1 : 0;
  if (vx_tip != g_vx_tip_seen) {
    g_vx_tip_seen = vx_tip;
    return true;
  }
  if (ui_maximize_hover(in->window) != g_max_tip_hover_prev) return true;
  const int max_tip = g_max_tip_until != 0 && now < g_max_tip_until ? 1 : 0;
  if (max_tip != g_max_tip_seen) {
    g_max_tip_seen = max_tip;
    return true;
  }
  if ((cover_hover() ? 1 : 0) != g_cover_tip_hover_prev) return true;
  const int cover_tip = g_cover_tip_until != 0 && now < g_cover_tip_until ? 1 : 0;
  if (cover_tip != g_cover_tip_seen) {
    g_cover_tip_seen = cover_tip;
    return true;
  }

  const UiRenderState& s = g_render_state;
  if (s.music_playing != in->music_playing || s.airplay_connected != lb.airplay_connected ||
      s.play_mode != lb.play_mode || s.proc_mode != lb.proc_mode || s.volume != in->volume ||
      s.dlna_streaming != lb.dlna_streaming)
    return true;
  if (std::fabs(s.album_rotation_deg - (float)g_album_rotation_deg) > 0.5f && !ui_visualizer_active(in)) return true;
  if (s.visualizer_active != snapshot_visualizer_active(in) || s.theme_mode != g_theme_mode) return true;
  if (differs(s.airplay_device, lb.airplay_device, 127) || differs(s.current_file, lb.current_file, 511) ||
      differs(s.dlna_song_title, lb.dlna_song_title, 255) || differs(s.dlna_song_artist, lb.dlna_song_artist, 255))
    return true;
  if (s.about_visible != in->about_visible || s.dac_config_visible != in->dac_config_visible ||
      s.playlist_visible != in->playlist_visible)
    return true;
  if (s.vol_toast_due != (toast_due(now) ? 1 : 0) || s.vol_ring_hover != ui_volume_ring_hover()) return true;
  if (s.notice_shown != (notice_shown(in, now) ? 1 : 0)) return true;
  return false;
}

int ui_redraw_wait_ms(const NowPlayingInput* in) {
  if (g_force_redraw) return 0;
  if (!in) return kUiIdleWaitMs;
  const Uint64 now = ui_ticks();
  if (animating(in, now)) {
    const Uint64 next = g_last_frame_ticks + (Uint64)kUiFrameMs;
    return next > now ? (int)std::min<Uint64>(next - now, kUiFrameMs) : 0;
  }
  // Idle: only the end of something shown for a while changes the window.
  Uint64 wait = kUiIdleWaitMs;
  const Uint64 ends[] = {g_vol_pct_show_until, in->output_mode_msg_until, g_cover_tip_until, g_vx_tip_until,
                         g_max_tip_until};
  for (Uint64 end : ends)
    if (end > now) wait = std::min<Uint64>(wait, end - now);
  return (int)wait;
}

void ui_cover_choice(const NowPlayingInput* in, SDL_Texture** tex, double* angle) {
  SDL_Texture* t = nullptr;
  double a = 0;
  if (in) {
    SDL_Texture* art = in->album_art;
    const bool dlna_art = in->labels.dlna_streaming && art;
    if (in->labels.airplay_connected && in->airplay_cover) {
      t = dlna_art ? art : in->airplay_cover;
    } else if (dlna_art) {
      t = art;
    } else if (art) {
      t = art;
      if (ui_is_logo(art)) a = g_album_rotation_deg;
    } else {
      t = s_logos.tex[s_logos.index] ? s_logos.tex[s_logos.index] : s_logos.tex[0];
      a = g_album_rotation_deg;
    }
  }
  if (tex) *tex = t;
  if (angle) *angle = t ? a : 0;
}

void ui_publish_cover(const NowPlayingInput* in, SDL_Texture* shown) {
  if (!in || !in->publish_art || !shown) return;
  if (ui_is_logo(shown)) {
    in->publish_art(shown, nullptr, 0, ui_logo_file(s_logos.index));
  } else if (shown == in->airplay_cover && in->airplay_art && in->airplay_art_len > 0) {
    in->publish_art(shown, in->airplay_art, in->airplay_art_len, nullptr);
  } else if (shown == in->album_art && in->album_art_bytes && in->album_art_len > 0) {
    in->publish_art(shown, in->album_art_bytes, in->album_art_len, nullptr);
  } else {
    in->publish_art(shown, nullptr, 0, nullptr);
  }
}

bool ui_gear_hit(float x, float y) {
  if (!s_gear_shown || g_mini_mode || g_cover_only) return false;
  return x >= g_gear_btn.x && x <= g_gear_btn.x + g_gear_btn.w && y >= g_gear_btn.y &&
         y <= g_gear_btn.y + g_gear_btn.h;
}

void draw_player_frame(SDL_Renderer* r, const NowPlayingInput* in) {
  if (!r || !in) return;
  const Uint64 now = ui_ticks();
  const SDL_Rect content = begin_window_frame(r, in->window);

  const bool active = ui_visualizer_active(in);
  s_gear_shown = false;
  if (g_cover_only) {
    draw_cover_only(r, in, content.w, content.h);
    g_gear_btn_hover = 0;
  } else if (g_mini_mode) {
    draw_visualizer(r, &kLayoutMini, active);
    draw_track_info(r, &in->labels, &kLayoutMini);
    draw_mode_indicator(r, in, &kLayoutMini);
    g_gear_btn_hover = 0;
  } else {
    const ContentLayout& L = kLayoutNormal;
    draw_album_art(r, in);
    draw_visualizer(r, &L, active);
    draw_track_info(r, &in->labels, &L);
    if (in->progress_known) draw_progress_bar(r, in, L.progress_y);
    draw_play_controls(r, in, L.ctrl_cy);
    draw_volume_bar(r, in, L.vol_bar_y);
    draw_volume_percent_overlay(r, in, L.vol_bar_y, now);
    if (in->volume_changed) *in->volume_changed = 0;
    draw_hint_text(r, in, now);
    draw_mode_indicator(r, in, &L);
    // Typed text goes only to a pane that asks for it (the library search box
    // starts it again while it has the focus): other keys stay commands.
    if (in->window && SDL_TextInputActive(in->window)) SDL_StopTextInput(in->window);
    if (in->draw_panes) in->draw_panes(r, in->panes_ctx);
    if (in->gear) {
      draw_gear(r);
      s_gear_shown = true;
    } else {
      g_gear_btn_hover = 0;
    }
    if (in->menu) draw_menu(r);
  }
  draw_max_tip(r, in->window);
  draw_cover_tip(r, now);

  SDL_SetRenderViewport(r, nullptr);
  if (in->before_present) in->before_present(r, in->panes_ctx);
  SDL_RenderPresent(r);
  g_ui_frames_drawn++;
  g_last_frame_ticks = now;

  const TrackLabelInput& lb = in->labels;
  if (differs(g_render_state.current_file, lb.current_file, 511) ||
      differs(g_render_state.dlna_song_title, lb.dlna_song_title, 255))
    VizDisplay_NewTrack(now);
  update_render_state(in, now);
}

void format_time_mmss(int64_t ms, char* buf, int size) {
  if (!buf || size <= 0) return;
  if (ms < 0) ms = 0;
  std::snprintf(buf, (size_t)size, "%d:%02d", (int)(ms / 60000), (int)((ms / 1000) % 60));
}

int volume_wave_icon(int v) {
  if (v < 1) {
    g_vol_wave_level = 1;
    return 0;
  }
  int& level = g_vol_wave_level;
  if (level <= 1) {
    if (v >= 70) level = 3;
    else if (v >= 37) level = 2;
  } else if (level == 2) {
    if (v >= 70) level = 3;
    else if (v <= 29) level = 1;
  } else {
    if (v <= 29) level = 1;
    else if (v <= 62) level = 2;
  }
  level = std::clamp(level, 1, 3);
  return level;
}

// ---- logos --------------------------------------------------------------------------

namespace {

// Logo `i`, loaded on its first use; a file that does not load is tried
// once only.
SDL_Texture* logo_at(int i) {
  if (!s_logos.tex[i] && !s_logos.tried[i] && s_logos.renderer && !s_logos.files[i].empty()) {
    s_logos.tried[i] = true;
    if (SDL_Surface* s = IMG_Load(s_logos.files[i].c_str())) {
      s_logos.tex[i] = SDL_CreateTextureFromSurface(s_logos.renderer, s);
      const int side = (int)kCoverSquare.w;
      if (s_logos.tex[i] && (s->w != side || s->h != side))
        if (SDL_Surface* sq = SDL_ScaleSurface(s, side, side, SDL_SCALEMODE_LINEAR)) {
          s_logos.square[i] = SDL_CreateTextureFromSurface(s_logos.renderer, sq);
          SDL_DestroySurface(sq);
        }
      SDL_DestroySurface(s);
    }
  }
  return s_logos.tex[i];
}

}  // namespace

void UiLogos_Init(const std::string& folder, SDL_Renderer* r) {
  static const char* kNames[4] = {"assets/photo/music_logo1.png", "assets/photo/music_logo2.png",
                                  "assets/photo/music_logo3.png", "assets/photo/music_logo4.png"};
  UiLogos_Shutdown();
  for (int i = 0; i < 4; i++) s_logos.files[i] = folder.empty() ? kNames[i] : folder + "/" + kNames[i];
  s_logos.renderer = r;
  s_logos.index = 0;
  logo_at(0);
}

SDL_Texture* next_logo() {
  s_logos.index = (s_logos.index + 1) % 4;
  SDL_Texture* t = logo_at(s_logos.index);
  return t ? t : s_logos.tex[0];
}

SDL_Texture* ui_logo_texture(int index) { return index >= 0 && index < 4 ? logo_at(index) : nullptr; }
int ui_logo_index() { return s_logos.index; }

bool ui_is_logo(const SDL_Texture* tex) {
  if (!tex) return false;
  for (SDL_Texture* t : s_logos.tex)
    if (t == tex) return true;
  return false;
}

const char* ui_logo_file(int index) {
  if (index < 0 || index > 3) index = 0;
  return s_logos.files[index].c_str();
}

void UiLogos_Shutdown() {
  for (SDL_Texture*& t : s_logos.tex) {
    if (t) SDL_DestroyTexture(t);
    t = nullptr;
  }
  for (SDL_Texture*& t : s_logos.square) {
    if (t) SDL_DestroyTexture(t);
    t = nullptr;
  }
  for (bool& t : s_logos.tried) t = false;
  s_logos.index = 0;
  s_logos.renderer = nullptr;
}

// ---- reconfiguration card ---------------------------------------------------------------

void reload_progress_ui(SDL_Renderer* r, SDL_Window* window, int stage_id) {
  if (!r) return;
  SDL_PumpEvents();
  const UITheme& t = g_theme;
  begin_window_frame(r, window);
  draw_text(r, g_font_title, ui_str(UI_RELOAD_TITLE), 240.0f, 308.0f, t.accent[0], t.accent[1], t.accent[2], true);
  draw_text(r, g_font_small, ui_str(stage_id), 240.0f, 346.0f, 150, 150, 150, true);
  SDL_SetRenderViewport(r, nullptr);
  SDL_RenderPresent(r);
  g_ui_reload_cards_drawn++;
  g_ui_reload_last_stage = stage_id;
}

void NowPlaying_Reset() {
  g_force_redraw = 1;
  g_album_rotation_deg = 0.0;
  g_album_rotation_last_ticks = 0;
  g_vol_wave_level = 1;
  g_vol_pct_show_until = 0;
  g_skip_back_pressed = g_skip_forward_pressed = 0;
  g_gear_btn = SDL_FRect{0, 0, 34, 24};
  g_gear_btn_hover = 0;
  g_menu_btn = SDL_FRect{8, 6, 34, 24};
  g_cover_tip_hover_prev = g_cover_tip_seen = 0;
  g_cover_tip_until = 0;
  g_max_tip_hover_prev = g_max_tip_seen = 0;
  g_max_tip_until = 0;
  g_prog_bar_hit_rect = SDL_FRect{};
  g_render_state = UiRenderState{};
  g_last_frame_ticks = 0;
  g_ui_frames_drawn = 0;
  g_ui_reload_cards_drawn = 0;
  g_ui_reload_last_stage = 0;
  s_gear_shown = false;
  ModeIndicator_Reset();
}
