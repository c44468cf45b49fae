/*
 * Draws the player window and decides when it needs drawing. need_redraw compares the input with
 * g_render_state: a change of state sets s_full_due and asks for a whole frame, while moving parts
 * alone ask for a frame at their own rate, and ui_redraw_wait_ms turns the same conditions into a
 * sleep time. draw_player_frame then draws the whole window, keeping a record of what each layer
 * of the normal layout drew, or runs the layers in record mode first and redraws just the
 * rectangles where those records differ. The idle logos need UiLogos_Init before they can load,
 * and UiLogos_Shutdown while their renderer still exists.
 */
#include "ui/now_playing.h"
#include "ui/main_menu.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ui/content_layout.h"
#include "ui/icons_ui.h"
#include "ui/library_browser.h"
#include "ui/library_manager.h"
#include "ui/mode_indicator.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_theme.h"
#include "ui/visualizer.h"
#include "ui/window_caption.h"

// Nonzero makes the next need_redraw return true for a whole frame. That call clears it before the
// drawing starts, so a request made while drawing survives to the following pass.
int g_force_redraw = 1;
// Degrees clockwise, applied to logos only: other covers are drawn upright (see ui_cover_choice).
double g_album_rotation_deg = 0.0;
Uint64 g_album_rotation_last_ticks = 0;
// The memory of volume_wave_icon, 1 to 3. Which icon a volume gets depends on the level it came
// from.
int g_vol_wave_level = 1;
// Tick time at which the volume percentage disappears; 0 means none is showing.
Uint64 g_vol_pct_show_until = 0;
int g_skip_back_pressed = 0, g_skip_forward_pressed = 0;
// Width and height are inputs to draw_gear, which works out x and y from them on each draw.
SDL_FRect g_gear_btn = {0, 0, 34, 24};
int g_gear_btn_hover = 0;
SDL_FRect g_menu_btn = {8, 6, 34, 24};
// The first is the hover draw_cover_tip last drew with, the second whether state_changed last saw
// the tip up. They have different writers, so one cannot stand in for the other.
int g_cover_tip_hover_prev = 0, g_cover_tip_seen = 0;
Uint64 g_cover_tip_until = 0;
SDL_FRect g_prog_bar_hit_rect = {};
// Counts frames that changed pixels, partial ones included; a pass that found nothing to draw is
// left out.
Uint64 g_ui_frames_drawn = 0;
Uint64 g_ui_partial_frames = 0;
Uint64 g_ui_reload_cards_drawn = 0;
int g_ui_reload_last_stage = 0;
// The input as it was at the last drawn frame, which state_changed compares with the current one.
UiRenderState g_render_state = {};

namespace {

constexpr Uint8 kBlack[3] = {0, 0, 0};
// Centred on (240, 161.2), the point the fallback disc and the cover tip also use. cover_hover
// repeats its edges as numbers: 124.8 + 230.4 = 355.2 and 46 + 230.4 = 276.4, so a change here has
// to be made there too.
constexpr SDL_FRect kCoverSquare{124.8f, 46.0f, 230.4f, 230.4f};
constexpr const char* kKeyHint = "SPACE | \xE2\x86\x90/\xE2\x86\x92 | \xE2\x86\x91/\xE2\x86\x93 | O | P | H | C | K | A";

constexpr int kLogoSide = 230;  // the cover square in whole pixels

// The idle logos.
struct Logos {
  std::string files[4];
  SDL_Texture* tex[4] = {};
  // Each logo's pixels scaled once to the cover square (ARGB, row after
  // row; empty when none were made): a turn resamples only these.
  std::vector<Uint32> square[4];
  // Set before a load is attempted, so a missing file costs one attempt and not one per frame.
  bool tried[4] = {};
  int index = 0;
  // The renderer the logo textures belong to. Null before UiLogos_Init and after UiLogos_Shutdown,
  // which also stops logo_at from loading.
  SDL_Renderer* renderer = nullptr;
  // The turned logo, kept: made again only when the logo, its angle or the
  // background under it changes. Opaque, the background composed in.
  SDL_Texture* turned = nullptr;
  // -1 matches no logo, so the first draw fills the texture.
  int turned_logo = -1;
  double turned_angle = 0;
  Uint32 turned_bg = 0;
};
Logos s_logos;

// Whether the frame being drawn, or the last one drawn, has a gear. ui_gear_hit needs it because
// g_gear_btn keeps its place after the gear is gone.
bool s_gear_shown = false;
// The gear, plain and hovered.
struct GearTexture {
  SDL_Texture* tex = nullptr;
  SDL_Renderer* renderer = nullptr;
  // The size and height the texture was made for; a difference from the current button makes it
  // again.
  float gw = 0, gh = 0, y = 0;
};
GearTexture s_gear_tex[2];
bool s_full_due = true;  // the next drawn frame redraws the whole window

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
  // Reduced motion switches off the two tests that use this flag. The later ones still return
  // true, because they stand for content that changes, such as a playing track, and not for
  // decoration.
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

// When draw_player_frame last ran, even if it found nothing to draw. The pacing of moving parts is
// measured from here.
Uint64 g_last_frame_ticks = 0;


// Leaves out dlna_streaming, which ui_visualizer_active includes. The render state stores that
// field separately, so a change in it is still noticed.
int snapshot_visualizer_active(const NowPlayingInput* in) {
  return in->music_playing || (in->labels.airplay_connected && in->labels.play_mode == 1) ? 1 : 0;
}

void draw_icon(SDL_Renderer* r, int id, const Uint8* rgb, float x, float y, float size, Uint8 alpha) {
  SDL_Texture* t = UiIcon_Get(r, id, rgb, size);
  if (!t) return;
  // The alpha stays on the texture between draws, so it is set for each draw and not just for the
  // faded icons.
  SDL_SetTextureAlphaMod(t, alpha);
  const SDL_FRect dst{x, y, size, size};
  SDL_RenderTexture(r, t, nullptr, &dst);
}

void draw_disc_opaque(SDL_Renderer* r, float cx, float cy, float radius) {
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r, g_theme.accent[0], g_theme.accent[1], g_theme.accent[2], 255);
  draw_filled_circle(r, cx, cy, radius);
}

// `src` (n x n ARGB) turned `deg` degrees clockwise about its centre over
// the opaque colour `bg`, into `dst`: nearest pixels of an inverse mapping in
// 16.16 fixed point, inside the inscribed circle only (a logo is a disc; the
// corners keep the background).
void turn_square(const Uint32* src, Uint32* dst, int pitch, int n, double deg, Uint32 bg) {
  // The mapping runs backwards, from a target pixel to the source pixel that lands on it, so the
  // turned disc has no holes. At 90 degrees cs = 0 and sn = 1: the target 100 right of the centre
  // reads the source 100 above it, so the top has moved to the right, which is clockwise on a
  // screen whose y grows downwards.
  const double rad = deg * 3.14159265358979323846 / 180.0, cs = std::cos(rad), sn = std::sin(rad);
  const double c = n / 2.0;
  // One step right in the target moves the source by (cos, -sin). Rounding costs at most half of
  // 1/65536 pixel a step, under 0.002 pixel over a row of 230, so adding along the row is accurate
  // enough.
  const int32_t step_x = (int32_t)std::lround(cs * 65536.0), step_y = (int32_t)std::lround(-sn * 65536.0);
  const Uint32 br = (bg >> 16) & 0xFF, bgg = (bg >> 8) & 0xFF, bb = bg & 0xFF;
  for (int y = 0; y < n; y++) {
    Uint32* row = dst + (size_t)y * pitch;
    // Half the chord of the circle at this row. With n = 230 the top row has dy = -114.5 and h2 =
    // 114.75, so hw is about 10.7 and just pixels 104 to 125 are sampled.
    const double dy = (double)y + 0.5 - c, h2 = c * c - dy * dy;
    // Both at n makes the first fill below cover the whole row and leaves nothing for the second
    // fill or the loop.
    int x0 = n, x1 = n;
    if (h2 > 0) {
      const double hw = std::sqrt(h2);
      x0 = std::max(0, (int)std::floor(c - hw));
      x1 = std::min(n, (int)std::ceil(c + hw));
    }
    std::fill(row, row + x0, bg);
    std::fill(row + x1, row + n, bg);
    const double dx = (double)x0 + 0.5 - c;
    int32_t fx = (int32_t)std::lround((cs * dx + sn * dy + c) * 65536.0);
    int32_t fy = (int32_t)std::lround((-sn * dx + cs * dy + c) * 65536.0);
    for (int x = x0; x < x1; x++, fx += step_x, fy += step_y) {
      const int sx = fx >> 16, sy = fy >> 16;
      // A negative coordinate becomes a huge unsigned value, so one comparison checks both ends of
      // the range. Rounding outwards at the rim can step just outside the source; such a pixel
      // counts as clear and shows the background.
      const Uint32 p = (unsigned)sx < (unsigned)n && (unsigned)sy < (unsigned)n ? src[(size_t)sy * n + sx] : 0;
      const Uint32 a = p >> 24;
      if (a == 255) {
        row[x] = p;
      } else if (a == 0) {
        row[x] = bg;
      } else {
        // Source-over blending with rounding: 200 at alpha 128 over 0 gives (25600 + 127) / 255 =
        // 100. The result is opaque, which lets the finished texture be drawn without blending.
        const Uint32 r = (((p >> 16) & 0xFF) * a + br * (255 - a) + 127) / 255;
        const Uint32 g = (((p >> 8) & 0xFF) * a + bgg * (255 - a) + 127) / 255;
        const Uint32 b = ((p & 0xFF) * a + bb * (255 - a) + 127) / 255;
        row[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
      }
    }
  }
}

// Draws the logo `tex` turned by `angle` into the cover square from the
// kept turn; false when `tex` is not a logo with square pixels.
bool draw_turned_logo(SDL_Renderer* r, const SDL_Texture* tex, double angle) {
  int i = 0;
  while (i < 4 && !(tex && s_logos.tex[i] == tex)) i++;
  // The square is empty when scaling failed, and a texture cannot be used with another renderer.
  // On false the caller falls back to SDL's own rotation.
  if (i == 4 || s_logos.square[i].empty() || r != s_logos.renderer) return false;
  Logos& L = s_logos;
  if (!L.turned) {
    L.turned = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kLogoSide, kLogoSide);
    if (!L.turned) return false;
    SDL_SetTextureBlendMode(L.turned, SDL_BLENDMODE_NONE);
    L.turned_logo = -1;
  }
  // Part of the key for the kept turn: the background is mixed into the pixels, so a theme change
  // has to make them again.
  const Uint32 bg = 0xFF000000u | ((Uint32)g_theme.bg[0] << 16) | ((Uint32)g_theme.bg[1] << 8) | g_theme.bg[2];
  // Whole degrees: at 12 degrees a second the disc is turned 12 times a
  // second and its rim moves 2 pixels a step (the logos are records, round
  // and ringed: finer steps show nothing more).
  angle = std::floor(angle);
  if (L.turned_logo != i || L.turned_angle != angle || L.turned_bg != bg) {
    void* px = nullptr;
    int pitch = 0;
    if (!SDL_LockTexture(L.turned, nullptr, &px, &pitch) || pitch < kLogoSide * 4) return false;
    // The pitch comes in bytes and turn_square counts in pixels of 4 bytes. Rows may be padded, so
    // kLogoSide cannot take its place.
    turn_square(L.square[i].data(), static_cast<Uint32*>(px), pitch / 4, kLogoSide, angle, bg);
    SDL_UnlockTexture(L.turned);
    L.turned_logo = i, L.turned_angle = angle, L.turned_bg = bg;
  }
  return SDL_RenderTexture(r, L.turned, nullptr, &kCoverSquare);
}

void draw_album_art(SDL_Renderer* r, const NowPlayingInput* in) {
  SDL_Texture* tex = nullptr;
  double angle = 0;
  ui_cover_choice(in, &tex, &angle);
  if (tex) {
    if (!draw_turned_logo(r, tex, angle))
      SDL_RenderTextureRotated(r, tex, nullptr, &kCoverSquare, angle, nullptr, SDL_FLIP_NONE);
  } else {
    draw_disc_opaque(r, 240.0f, 161.2f, 230.4f * 0.38f);
  }
  // Told on every draw, with whatever ended up on screen. A null texture, when the disc was drawn,
  // is ignored there.
  ui_publish_cover(in, tex);
}

void draw_progress_bar(SDL_Renderer* r, const NowPlayingInput* in, float y) {
  const UITheme& t = g_theme;
  const bool readonly = in->labels.play_mode == 2;
  // 424 wide, the same as the bar, and 47 high so that it takes in the times below. In play_mode 2
  // it has no width.
  g_prog_bar_hit_rect = readonly ? SDL_FRect{28, y - 6, 0, 0} : SDL_FRect{28, y - 6, 424, 47};
  if (g_font_meta) {
    char pos[32], rem[32], rem_text[40];
    format_time_mmss(in->pos_ms, pos, sizeof pos);
    format_time_mmss(in->rem_ms, rem, sizeof rem);
    std::snprintf(rem_text, sizeof rem_text, "-%s", rem);
    draw_text(r, g_font_meta, pos, 28.0f, y + 15.0f, t.bar_time[0], t.bar_time[1], t.bar_time[2], false);
    int w = 0, h = 0;
    // The remaining time is right-aligned to the bar's end at 452, so its width has to be known
    // before it can be placed.
    if (UiText_Measure(g_font_meta, rem_text, std::strlen(rem_text), &w, &h) && w > 0)
      draw_text(r, g_font_meta, rem_text, 452.0f - (float)w, y + 15.0f, t.bar_time[0], t.bar_time[1], t.bar_time[2],
                false);
  }
  draw_round_rect(r, 28, y + 6, 424, 5, 2.5f, t.bar_track[0], t.bar_track[1], t.bar_track[2]);
  if (in->ratio > 0.001f) {
    const float w = 424.0f * std::min(in->ratio, 1.0f);
    const Uint8* c = readonly ? t.bar_readonly : t.bar_fill;
    // The radius shrinks with a short fill, or the rounded ends would be wider than the bar: at
    // ratio 0.005 the fill is 2.12 wide and the radius 1.06.
    draw_round_rect(r, 28, y + 6, w, 5, std::min(2.5f, w / 2.0f), c[0], c[1], c[2]);
  }
  const TrackLabelInput& lb = in->labels;
  if (lb.cue_active && in->cue_track_count > 1 && in->cue_start_ms && lb.engine_loaded &&
      in->engine_duration_ms > 0) {
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
    // Starts at 1, so the first track gets no mark; the marks show where one track gives way to
    // the next.
    for (int i = 1; i < in->cue_track_count; i++) {
      const double f = (double)in->cue_start_ms[i] / (double)in->engine_duration_ms;
      if (f < 0.0 || f > 1.0) continue;
      // Marks the playhead has passed are brighter than those ahead.
      const Uint8 v = in->ratio >= f ? 200 : 120;
      SDL_SetRenderDrawColor(r, v, v, v, 180);
      // A track starting at 60000 ms of 240000 gives f = 0.25 and x = 106, so the mark fills the
      // two columns at 133 and 134, on either side of the bar's own position 28 + 106.
      const float x = (float)(424.0 * f);
      const SDL_FRect a{27.0f + x, y + 4.0f, 1.0f, 9.0f}, b{28.0f + x, y + 4.0f, 1.0f, 9.0f};
      SDL_RenderFillRect(r, &a);
      SDL_RenderFillRect(r, &b);
    }
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  }
}

// True when pressing the button would start sound. In play_mode 1 that depends on the AirPlay
// connection and its mute and music_playing is not looked at; in the other modes music_playing
// alone decides.
bool play_icon_shows(const NowPlayingInput* in) {
  const TrackLabelInput& lb = in->labels;
  if (lb.play_mode == 1) return !(lb.airplay_connected && !in->airplay_muted);
  return !in->music_playing;
}

void draw_play_controls(SDL_Renderer* r, const NowPlayingInput* in, float cy) {
  const Uint8* c = g_theme.text_pri;
  // A pressed button grows by 12% about its centre: 133.84 + 20.16 and 136 + 18 are both 154.
  // Changing one size means moving its corner as well.
  if (g_skip_back_pressed) draw_icon(r, ICON_TRANSPORT_PREV, c, 133.84f, cy - 20.16f, 40.32f, 255);
  else draw_icon(r, ICON_TRANSPORT_PREV, c, 136.0f, cy - 18.0f, 36.0f, 255);
  if (g_skip_forward_pressed) draw_icon(r, ICON_TRANSPORT_NEXT, c, 305.84f, cy - 20.16f, 40.32f, 255);
  else draw_icon(r, ICON_TRANSPORT_NEXT, c, 308.0f, cy - 18.0f, 36.0f, 255);
  draw_icon(r, play_icon_shows(in) ? ICON_TRANSPORT_PLAY : ICON_TRANSPORT_PAUSE, c, 216.0f, cy - 24.0f, 48.0f, 255);
}

// Returns 1 for the left volume icon, 2 for the right and 0 for neither. The bounds are the 44 by
// 44 ring draw_volume_bar draws, so the ring appears exactly where the hover counts.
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
  // The 352 pixel track gives 3.52 pixels per percent, so 50 fills 176. Above 100 the fill stops
  // at the full width; at 0 or below nothing is drawn.
  const float w = v > 100 ? 352.0f : (float)v * 3.52f;
  if (w > 0) draw_round_rect(r, 64, vy - 4.75f, w, 2.5f, std::min(1.25f, w / 2.0f), t.bar_fill[0], t.bar_fill[1],
                             t.bar_fill[2]);
  const Uint8 alpha = v == 0 ? 140 : 255;
  draw_icon(r, ICON_VOL_MIN, t.bar_icon, 36.0f, vy - 13.5f, 20.0f, alpha);
  static const int kLevelIcon[4] = {ICON_VOL_MUTE, ICON_VOL_W1, ICON_VOL_W2, ICON_VOL_W3};
  // volume_wave_icon updates its stored level as it answers. Repeating it with the same volume
  // returns the same icon, which matters because a partial frame can run this layer more than
  // once.
  draw_icon(r, kLevelIcon[volume_wave_icon(v)], t.bar_icon, 420.0f, vy - 13.5f, 20.0f, alpha);
}

void draw_volume_percent_overlay(SDL_Renderer* r, const NowPlayingInput* in, float vy, Uint64 now) {
  if (!toast_due(now) || !g_font_small) return;
  char text[16];
  std::snprintf(text, sizeof text, "%d%%", in->volume);
  int w = 0, h = 0;
  if (!UiText_Measure(g_font_small, text, std::strlen(text), &w, &h) || w <= 0) return;
  // Half the pill's width, with 10 pixels of padding on each side of the text.
  const float hw = ((float)w + 20.0f) / 2.0f;
  // Keeps the pill between x = 60 and 416. Text 30 wide gives hw = 25 and ends up centred at 240,
  // since its right-hand limit is 391. Text wider than 336 cannot fit and is centred on 238, the
  // middle of that range.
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

// Sets the button's position, updates its hover and draws the gear from one of two cached
// textures. The hover is worked out from the same numbers as the picture, so the two cannot drift
// apart.
void draw_gear(SDL_Renderer* r) {
  const float gw = g_gear_btn.w, gh = g_gear_btn.h;
  g_gear_btn.x = 472.0f - gw;
  g_gear_btn.y = g_menu_btn.y;
  float x = 0, y = 0;
  ui_pointer(&x, &y);
  const int hover = x >= 472.0f - gw && x <= 472.0f && y >= g_menu_btn.y && y <= g_menu_btn.y + gh ? 1 : 0;
  // The colour is already right in this frame; the flag asks for one more whole frame after the
  // change.
  if (hover != g_gear_btn_hover) g_force_redraw = 1;
  g_gear_btn_hover = hover;
  const float cx = 472.0f - gw + gw / 2.0f, cy = g_menu_btn.y + gh / 2.0f;
  // The outer radius, the hole and the inner and outer ends of the teeth, all in proportion to the
  // button's width. For a width of 34 they are about 8.16, 3.10, 7.18 and 9.63, and the texture
  // comes out 20 by 20 pixels.
  const float R = 0.24f * gw, hole = 0.38f * R, tin = 0.88f * R, tout = 1.18f * R;
  const int x0 = (int)(cx - tout), x1 = (int)(cx + tout), y0 = (int)(cy - tout), y1 = (int)(cy + tout);
  // The pixels are worked out once per size and colour and kept as a
  // texture: opaque where the gear is, clear elsewhere, so drawing it blended
  // sets exactly those pixels.
  GearTexture& g = s_gear_tex[hover];
  // Destroying a renderer destroys its textures too, so a kept pointer has to be checked before it
  // is drawn or freed.
  if (!(g.tex && SDL_TextureIsLive(g.tex) && g.renderer == r && g.gw == gw && g.gh == gh && g.y == g_menu_btn.y)) {
    if (g.tex && SDL_TextureIsLive(g.tex)) SDL_DestroyTexture(g.tex);
    // Emptied before the new one is made: if a step below fails, nothing stale is left and the
    // next draw tries again.
    g = GearTexture{};
    SDL_Surface* s = SDL_CreateSurface(x1 - x0 + 1, y1 - y0 + 1, SDL_PIXELFORMAT_ARGB8888);
    if (!s) return;
    const Uint8 cr = hover ? 218 : 190, cg = hover ? 165 : 190, cb = hover ? 32 : 190;
    // 45 degrees between teeth, so there are eight.
    const double kStep = 3.14159265358979323846 / 4.0;
    for (int py = y0; py <= y1; py++)
      for (int px = x0; px <= x1; px++) {
        const float dx = (float)px - cx, dy = (float)py - cy;
        const float d = std::sqrt(dx * dx + dy * dy);
        const double a = std::atan2(dy, dx);
        // The nearest multiple of 45 degrees. A pixel belongs to a tooth if it lies within 0.22
        // radians of that direction, about 12.6 degrees to each side.
        const double k = std::round(a / kStep);
        const bool tooth = d >= tin && d <= tout && std::fabs(a - k * kStep) <= 0.22;
        if (tooth || (d >= hole && d <= R)) SDL_WriteSurfacePixel(s, px - x0, py - y0, cr, cg, cb, 255);
      }
    g.tex = SDL_CreateTextureFromSurface(r, s);
    SDL_DestroySurface(s);
    if (!g.tex) return;
    SDL_SetTextureBlendMode(g.tex, SDL_BLENDMODE_BLEND);
    g.renderer = r, g.gw = gw, g.gh = gh, g.y = g_menu_btn.y;
  }
  const SDL_FRect dst{(float)x0, (float)y0, (float)(x1 - x0 + 1), (float)(y1 - y0 + 1)};
  SDL_RenderTexture(r, g.tex, nullptr, &dst);
}

// Shows the tip for three seconds from the moment the pointer enters the cover. Leaving does not
// end it early, and entering again starts the time afresh.
void draw_cover_tip(SDL_Renderer* r, Uint64 now) {
  const int hover = cover_hover() ? 1 : 0;
  if (hover && !g_cover_tip_hover_prev) {
    g_cover_tip_until = now + 3000;
    g_force_redraw = 1;
  }
  // Stored before the early returns. state_changed compares the hover with this value, and if it
  // stayed behind, need_redraw would ask for a whole frame on every pass.
  g_cover_tip_hover_prev = hover;
  if (!g_font_meta || now >= g_cover_tip_until) return;
  const char* text = ui_str(UI_TIP_COVER);
  int w = 0, h = 0;
  if (!UiText_Measure(g_font_meta, text, std::strlen(text), &w, &h) || w <= 0) return;
  const UITheme& t = g_theme;
  const float bw = (float)w + 20.0f, bh = (float)h + 10.0f;
  // Three layers from back to front: a faint shadow 2 pixels lower, an outline 0.8 pixels larger
  // on each side, and the nearly opaque body that covers their middle.
  draw_capsule_alpha(r, 240.0f - bw / 2.0f, 163.2f - bh / 2.0f, bw, bh, kBlack, 30);
  draw_capsule_alpha(r, 239.2f - bw / 2.0f, 160.4f - bh / 2.0f, (float)w + 21.6f, (float)h + 11.6f, t.text_ter, 64);
  draw_capsule_alpha(r, 240.0f - bw / 2.0f, 161.2f - bh / 2.0f, bw, bh, t.panel, 246);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  // Centred in the body (the body's top plus 5).
  draw_text(r, g_font_meta, text, 240.0f, 166.2f - bh / 2.0f, t.text_pri[0], t.text_pri[1], t.text_pri[2], true);
}

void draw_cover_only(SDL_Renderer* r, const NowPlayingInput* in, int w, int h) {
  // The buttons behind these rectangles are not drawn in this layout, so their old places must not
  // go on taking hits.
  g_src_act_hit[0].w = g_src_act_hit[1].w = 0;
  float side, x, y;
  if (!in->window || w <= 0 || h <= 0) {
    w = kContentW;
    h = kContentH;
    side = 460.0f;
    x = 10.0f;
    y = 90.0f;
  } else {
    // The cover is the shorter side less 10 pixels at each edge, but at least 40. A 300 by 500
    // area gives a side of 280 at (10, 110).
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
    // The kept turn is not used here: it is made for the 230 pixel cover square, and this cover
    // follows the window.
    SDL_RenderTextureRotated(r, tex, nullptr, &dst, angle, nullptr, SDL_FLIP_NONE);
  } else {
    draw_disc_opaque(r, (float)w / 2.0f, (float)h / 2.0f, 0.38f * side);
  }
}

// Saves what state_changed will compare next time. A field tested there has to be saved here in
// the same form, or the two would differ for good and every pass would redraw the whole window.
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
  // The lengths are the caps given to differs. If they disagreed, a longer text would look changed
  // on every pass.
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
  s.web_host.assign(or_empty(in->web_host), 0, 95);
}

// Compares no more than the first `cap` bytes, as that is all that was kept: a 600 byte path
// stored as 511 still counts as unchanged. A change past the cap goes unnoticed, and null counts
// as empty text.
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
  // From here y = 0 is the first row below the caption, so the content's positions hold whatever
  // the caption's height.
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

namespace {

// A change of state, hover or tooltip since the last drawn frame (the hover
// caches it compares take the new values).
bool state_changed(const NowPlayingInput* in, Uint64 now) {
  // Cover-only mode uses -1 for no button, so entering or leaving it can differ from the cached
  // value.
  const int hover = g_cover_only ? -1 : ui_src_act_hover();
  if (hover != g_src_act_hover_cache) {
    // Updates one cache and returns. Other caches that also changed keep their old values and are
    // found on later passes, which costs extra frames but loses no change.
    g_src_act_hover_cache = hover;
    return true;
  }
  if (!in) return false;
  const TrackLabelInput& lb = in->labels;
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
  // The cache is deliberately left alone here. draw_cover_tip starts the tip when the hover
  // differs from the stored value, and storing it now would hide that moment from it.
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
  // While the visualiser runs, its own frames carry the turn along. Without that test each half
  // degree would force a whole frame in place of a partial one.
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
  // The web console may name its address after the last frame was drawn.
  if (differs(s.web_host, in->web_host, 95)) return true;
  return false;
}

}  // namespace

// Returns whether to draw now, and leaves in s_full_due whether it has to be the whole window. The
// answer is used up by asking, since the flag and the hover caches are reset, so a caller that
// gets true has to draw.
bool need_redraw(const NowPlayingInput* in) {
  const Uint64 now = ui_ticks();
  // Anything but the moving parts' next step redraws the whole window.
  if (g_force_redraw || state_changed(in, now)) {
    g_force_redraw = 0;
    s_full_due = true;
    return true;
  }
  // Moving parts draw at their frame rate, not on every pass of the loop.
  return in && animating(in, now) && now - g_last_frame_ticks >= (Uint64)kUiFrameMs;
}

// How long the loop may sleep before need_redraw could have something new to say because of time
// alone. Input and state changes have to wake the loop by other means.
int ui_redraw_wait_ms(const NowPlayingInput* in) {
  if (g_force_redraw) return 0;
  if (!in) return kUiIdleWaitMs;
  const Uint64 now = ui_ticks();
  if (animating(in, now)) {
    // Counted from the last frame and not from now, so time already spent in the loop is not added
    // to the frame interval. A frame that is already due gives 0.
    const Uint64 next = g_last_frame_ticks + (Uint64)kUiFrameMs;
    return next > now ? (int)std::min<Uint64>(next - now, kUiFrameMs) : 0;
  }
  // Idle: only the end of something shown for a while changes the window.
  Uint64 wait = kUiIdleWaitMs;
  const Uint64 ends[] = {g_vol_pct_show_until, in->output_mode_msg_until, g_cover_tip_until, g_vx_tip_until,
                         g_max_tip_until};
  // Ends that are 0 or past are skipped. A tip with 40 ms left shortens a longer idle wait to 40,
  // so the frame that removes it comes on time.
  for (Uint64 end : ends)
    if (end > now) wait = std::min<Uint64>(wait, end - now);
  return (int)wait;
}

// Chooses the picture in order: the AirPlay cover while connected, unless a DLNA stream brings its
// own art; then the album art; then the current idle logo, or the first if that one has not
// loaded. Either output may be null, and the angle is 0 when there is no picture.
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
      // The caller may pass a logo as album art, and it should turn just like one chosen here.
      if (ui_is_logo(art)) a = g_album_rotation_deg;
    } else {
      t = s_logos.tex[s_logos.index] ? s_logos.tex[s_logos.index] : s_logos.tex[0];
      a = g_album_rotation_deg;
    }
  }
  if (tex) *tex = t;
  if (angle) *angle = t ? a : 0;
}

// Hands the shown picture on in the best form there is: a file name for a logo, the encoded bytes
// for a cover that has them, otherwise just the texture. The logo test comes first because
// album_art can itself be a logo.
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
  // s_gear_shown stays false until a frame has drawn the gear, so the button cannot be hit at its
  // initial place.
  if (!s_gear_shown || g_mini_mode || g_cover_only) return false;
  return x >= g_gear_btn.x && x <= g_gear_btn.x + g_gear_btn.w && y >= g_gear_btn.y &&
         y <= g_gear_btn.y + g_gear_btn.h;
}

namespace {

// The normal layout as layers, each drawn on its own and in this order: a
// frame in which only some change redraws those (and what overlaps them)
// inside rectangles of the framebuffer it kept, and presents only those.
using LayerDraw = void (*)(SDL_Renderer* r, const NowPlayingInput* in, Uint64 now);
// Later entries cover earlier ones, so the order is the stacking order. In a partial frame a layer
// runs once to be recorded and again for each changed rectangle it meets, so it must draw the same
// thing each time within a frame.
const LayerDraw kLayers[] = {
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) { draw_album_art(r, in); },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) {
      draw_visualizer(r, &kLayoutNormal, ui_visualizer_active(in));
    },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) { draw_track_info(r, &in->labels, &kLayoutNormal); },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) {
      // When the progress is not known the layer records nothing. Its old extent still counts as
      // changed, which is what wipes the old bar.
      if (in->progress_known) draw_progress_bar(r, in, kLayoutNormal.progress_y);
    },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) { draw_play_controls(r, in, kLayoutNormal.ctrl_cy); },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) { draw_volume_bar(r, in, kLayoutNormal.vol_bar_y); },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64 now) {
      draw_volume_percent_overlay(r, in, kLayoutNormal.vol_bar_y, now);
    },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64 now) { draw_hint_text(r, in, now); },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) {
      draw_mode_indicator(r, in, &kLayoutNormal, MODE_PART_DECODE);
    },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) { draw_mode_indicator(r, in, &kLayoutNormal, MODE_PART_DOT); },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) {
      draw_mode_indicator(r, in, &kLayoutNormal, MODE_PART_LINE);
    },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) {
      draw_mode_indicator(r, in, &kLayoutNormal, MODE_PART_STATUS);
    },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) { draw_mode_indicator(r, in, &kLayoutNormal, MODE_PART_TIP); },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) {
      if (in->draw_panes) in->draw_panes(r, in->panes_ctx);
    },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) {
      if (in->gear) {
        draw_gear(r);
        s_gear_shown = true;
      } else {
        g_gear_btn_hover = 0;
      }
    },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) {
      if (in->menu) draw_menu(r);
    },
    [](SDL_Renderer* r, const NowPlayingInput* in, Uint64) { draw_max_tip(r, in->window); },
    [](SDL_Renderer* r, const NowPlayingInput*, Uint64 now) { draw_cover_tip(r, now); },
};
constexpr int kLayerCount = (int)(sizeof kLayers / sizeof kLayers[0]);

// What each layer drew in the last frame, and the frame it drew into.
struct KeptFrame {
  // True only after a whole frame in the normal layout, and only if the renderer keeps its
  // framebuffer. Without it draw_player_frame does not try a partial frame.
  bool valid = false;
  SDL_AdapterRecord layers[kLayerCount] = {};
  Uint64 caption = 0;
  int win_w = 0, win_h = 0, cap = 0;
  Uint8 bg[3] = {};
};
KeptFrame s_kept;
// Deliberate errors for dirty_rects: a change in blind_layer is ignored, and shrink_px is trimmed
// from every side of each rectangle.
UiPartialFault s_fault;

void layer_start(SDL_Renderer* r) {
  // Every layer begins in the same state, however many drew before it.
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
}

bool rect_empty(const SDL_Rect& a) { return a.w <= 0 || a.h <= 0; }
// Rectangles that merely touch do not meet: {0,0,10,10} and {10,0,5,5} share no pixel. Empty ones
// meet nothing, so a layer that drew nothing drops out.
bool rects_meet(const SDL_Rect& a, const SDL_Rect& b) {
  return !rect_empty(a) && !rect_empty(b) && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}
bool rect_holds(const SDL_Rect& outer, const SDL_Rect& in) {
  return in.x >= outer.x && in.y >= outer.y && in.x + in.w <= outer.x + outer.w && in.y + in.h <= outer.y + outer.h;
}
SDL_Rect rect_union(const SDL_Rect& a, const SDL_Rect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return SDL_Rect{x0, y0, x1 - x0, y1 - y0};
}

// The rectangles to redraw: what the changed layers drew before and draw
// now, grown until every layer that draws into one lies wholly inside it,
// and merged where they meet. Inside them every layer is then drawn whole,
// so the pixels come out as in a frame drawn from scratch.
std::vector<SDL_Rect> dirty_rects(const SDL_AdapterRecord* now) {
  std::vector<SDL_Rect> d;
  for (int i = 0; i < kLayerCount; i++) {
    if (now[i].hash == s_kept.layers[i].hash || i == s_fault.blind_layer) continue;
    // Both the old and the new extent are needed: something that moved has to be erased where it
    // was as well as drawn where it is.
    if (!rect_empty(s_kept.layers[i].extent)) d.push_back(s_kept.layers[i].extent);
    if (!rect_empty(now[i].extent)) d.push_back(now[i].extent);
  }
  // Repeats until nothing changes, because growth can create new overlaps. {0,0,10,10} meeting a
  // layer at {5,5,20,20} becomes {0,0,25,25}, which now meets {22,0,5,5}, and the next round
  // merges them to {0,0,27,25}. It ends because a merge leaves fewer rectangles, and growth is
  // bounded by the layers' extents.
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t a = 0; a < d.size(); a++) {
      for (size_t b = a + 1; b < d.size();) {
        if (rects_meet(d[a], d[b])) {
          d[a] = rect_union(d[a], d[b]);
          d.erase(d.begin() + (long)b);
          grew = true;
        } else {
          b++;
        }
      }
      for (int i = 0; i < kLayerCount; i++) {
        const SDL_Rect& e = now[i].extent;
        if (rects_meet(d[a], e) && !rect_holds(d[a], e)) {
          d[a] = rect_union(d[a], e);
          grew = true;
        }
      }
    }
  }
  if (s_fault.shrink_px > 0)
    for (SDL_Rect& q : d) q = SDL_Rect{q.x + s_fault.shrink_px, q.y + s_fault.shrink_px,
                                       std::max(0, q.w - 2 * s_fault.shrink_px), std::max(0, q.h - 2 * s_fault.shrink_px)};
  return d;
}

// The overlap of two rectangles, or an empty one at the origin when there is none, so a caller can
// compare areas without a separate test.
SDL_Rect rect_cut(const SDL_Rect& a, const SDL_Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return x1 > x0 && y1 > y0 ? SDL_Rect{x0, y0, x1 - x0, y1 - y0} : SDL_Rect{0, 0, 0, 0};
}

// The parts of `d` to clear to the background: all of it but the largest
// box a layer drawn there overwrites whole (the turned logo).
std::vector<SDL_Rect> background_of(const SDL_Rect& d, const SDL_AdapterRecord* now) {
  SDL_Rect o{0, 0, 0, 0};
  for (int i = 0; i < kLayerCount; i++) {
    // A layer that does not meet `d` will not be drawn there, so its box cannot be relied on to
    // cover anything.
    if (!rects_meet(now[i].extent, d)) continue;
    const SDL_Rect c = rect_cut(now[i].opaque, d);
    if ((long)c.w * c.h > (long)o.w * o.h) o = c;
  }
  if (rect_empty(o)) return {d};
  std::vector<SDL_Rect> out;
  // The frame around the box, in four parts that do not overlap. For `d` {0,0,100,100} and a box
  // {20,30,50,40} they are {0,0,100,30}, {0,70,100,30}, {0,30,20,40} and {70,30,30,40}: 8000
  // pixels, which with the box's 2000 make the full 10000.
  const SDL_Rect parts[4] = {
      {d.x, d.y, d.w, o.y - d.y},                              // above
      {d.x, o.y + o.h, d.w, d.y + d.h - (o.y + o.h)},          // below
      {d.x, o.y, o.x - d.x, o.h},                              // left
      {o.x + o.w, o.y, d.x + d.w - (o.x + o.w), o.h},          // right
  };
  for (const SDL_Rect& q : parts)
    if (!rect_empty(q)) out.push_back(q);
  return out;
}

// Null `rects` shows the whole window. Otherwise they are in content coordinates and are moved
// down by the caption's height, in a copy, because presenting works in window coordinates.
void present(SDL_Renderer* r, const NowPlayingInput* in, const std::vector<SDL_Rect>* rects, int cap) {
  SDL_SetRenderViewport(r, nullptr);
  if (in->before_present) in->before_present(r, in->panes_ctx);
  if (!rects) {
    SDL_RenderPresent(r);
    return;
  }
  std::vector<SDL_Rect> on_window(*rects);
  for (SDL_Rect& q : on_window) q.y += cap;
  SDL_AdapterRenderPresentRects(r, on_window.data(), (int)on_window.size());
}

void stop_text_input(const NowPlayingInput* in) {
  // Typed text goes only to a pane that asks for it (the library search box
  // starts it again while it has the focus): other keys stay commands.
  if (in->window && SDL_TextInputActive(in->window)) SDL_StopTextInput(in->window);
}

// While one of these is open, draw_player_frame takes the whole-frame path.
bool panes_or_menu_open(const NowPlayingInput* in) {
  return in->about_visible || in->dac_config_visible || in->playlist_visible || g_libmgr_visible ||
         g_libbrowser_visible || g_menu_open || g_libview_open;
}

void draw_full_frame(SDL_Renderer* r, const NowPlayingInput* in, Uint64 now) {
  // Cleared first, so the early return for the cover-only and mini layouts leaves no record that a
  // later partial frame could trust.
  s_kept.valid = false;
  const int cap = ui_caption_height();
  int win_w = kContentW, win_h = kContentH + cap;
  if (in->window) SDL_GetWindowSize(in->window, &win_w, &win_h);
  SDL_SetRenderViewport(r, nullptr);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r, g_theme.bg[0], g_theme.bg[1], g_theme.bg[2], 255);
  SDL_RenderClear(r);
  // Recorded while it is drawn, to give draw_partial_frame a hash to compare the caption with.
  SDL_AdapterRecordDraws(r, SDL_ADAPTER_RECORD_AND_DRAW);
  draw_caption(r, win_w);
  const Uint64 caption = SDL_AdapterTakeRecord(r).hash;
  SDL_AdapterRecordDraws(r, SDL_ADAPTER_RECORD_OFF);
  const SDL_Rect content{0, cap, win_w, std::max(0, win_h - cap)};
  // After the caption, which is drawn in window coordinates, and before the layers, whose records
  // must be in content coordinates.
  if (cap) SDL_SetRenderViewport(r, &content);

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
  }
  if (g_cover_only || g_mini_mode) {
    draw_max_tip(r, in->window);
    draw_cover_tip(r, now);
    present(r, in, nullptr, cap);
    return;
  }
  stop_text_input(in);
  for (int i = 0; i < kLayerCount; i++) {
    layer_start(r);
    SDL_AdapterRecordDraws(r, SDL_ADAPTER_RECORD_AND_DRAW);
    kLayers[i](r, in, now);
    // The record describes exactly what this frame put on screen, and is what the next partial
    // frame is measured against.
    s_kept.layers[i] = SDL_AdapterTakeRecord(r);
  }
  SDL_AdapterRecordDraws(r, SDL_ADAPTER_RECORD_OFF);
  present(r, in, nullptr, cap);
  s_kept.valid = SDL_AdapterRenderKeepsFrame(r);
  s_kept.caption = caption;
  s_kept.win_w = win_w, s_kept.win_h = win_h, s_kept.cap = cap;
  std::copy(g_theme.bg, g_theme.bg + 3, s_kept.bg);
}

// kNothing: no layer changed, and nothing was presented. kDrawn: the changed rectangles were
// presented. kFull: a partial frame is not possible, and the caller has to draw the whole window.
enum class Partial { kNothing, kDrawn, kFull };

// Only the layers that changed, inside the kept frame.
Partial draw_partial_frame(SDL_Renderer* r, const NowPlayingInput* in, Uint64 now) {
  const int cap = ui_caption_height();
  int win_w = kContentW, win_h = kContentH + cap;
  if (in->window) SDL_GetWindowSize(in->window, &win_w, &win_h);
  // Any of these changes pixels outside the layers' own extents, which comparing layers would not
  // reveal.
  if (win_w != s_kept.win_w || win_h != s_kept.win_h || cap != s_kept.cap ||
      !std::equal(g_theme.bg, g_theme.bg + 3, s_kept.bg))
    return Partial::kFull;
  SDL_SetRenderViewport(r, nullptr);
  // The caption and the layers run without touching the framebuffer, so giving up here costs no
  // pixels.
  SDL_AdapterRecordDraws(r, SDL_ADAPTER_RECORD_ONLY);
  draw_caption(r, win_w);
  const Uint64 caption = SDL_AdapterTakeRecord(r).hash;
  if (caption != s_kept.caption) {
    // Recording has to be off before returning, or the whole frame that follows would start
    // without drawing.
    SDL_AdapterRecordDraws(r, SDL_ADAPTER_RECORD_OFF);
    return Partial::kFull;
  }
  const SDL_Rect content{0, cap, win_w, std::max(0, win_h - cap)};
  if (cap) SDL_SetRenderViewport(r, &content);
  s_gear_shown = false;
  // As in a whole frame: before the layers, so a pane may start it again.
  stop_text_input(in);
  // The first pass: every layer runs just to report its hash and extents.
  SDL_AdapterRecord now_drawn[kLayerCount];
  for (int i = 0; i < kLayerCount; i++) {
    layer_start(r);
    kLayers[i](r, in, now);
    now_drawn[i] = SDL_AdapterTakeRecord(r);
  }
  SDL_AdapterRecordDraws(r, SDL_ADAPTER_RECORD_OFF);
  const std::vector<SDL_Rect> dirty = dirty_rects(now_drawn);
  // Stored before the drawing, because `dirty` already holds all that was needed from the old
  // records.
  std::copy(now_drawn, now_drawn + kLayerCount, s_kept.layers);
  if (dirty.empty()) {
    SDL_SetRenderViewport(r, nullptr);
    return Partial::kNothing;
  }
  for (const SDL_Rect& d : dirty) {
    // Keeps a layer from writing outside the area that will be presented, where the kept pixels
    // are still right.
    SDL_SetRenderClipRect(r, &d);
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(r, g_theme.bg[0], g_theme.bg[1], g_theme.bg[2], 255);
    for (const SDL_Rect& q : background_of(d, now_drawn)) {
      const SDL_FRect f{(float)q.x, (float)q.y, (float)q.w, (float)q.h};
      SDL_RenderFillRect(r, &f);
    }
    // Unchanged layers are drawn again too if they reach into this rectangle, because clearing it
    // wiped them. Going through them in order keeps the stacking.
    for (int i = 0; i < kLayerCount; i++) {
      if (!rects_meet(now_drawn[i].extent, d)) continue;
      layer_start(r);
      kLayers[i](r, in, now);
    }
  }
  SDL_SetRenderClipRect(r, nullptr);
  present(r, in, &dirty, cap);
  return Partial::kDrawn;
}

}  // namespace

void ui_frame_full_next() { s_full_due = true; }

void ui_partial_frame_fault(const UiPartialFault& fault) { s_fault = fault; }

void draw_player_frame(SDL_Renderer* r, const NowPlayingInput* in) {
  if (!r || !in) return;
  const Uint64 now = ui_ticks();
  // Held across both passes, so recording a layer and then drawing it work from the same time. If
  // the two differed, the picture would not match its record.
  ui_ticks_hold(true);
  const bool partial = !s_full_due && s_kept.valid && !g_cover_only && !g_mini_mode && !panes_or_menu_open(in);
  // Taken once. The local `partial` has already used it, and a request made during the drawing
  // counts for the next frame.
  s_full_due = false;
  Partial drawn = partial ? draw_partial_frame(r, in, now) : Partial::kFull;
  if (drawn == Partial::kFull) draw_full_frame(r, in, now);
  ui_ticks_hold(false);
  if (in->volume_changed) *in->volume_changed = 0;
  g_last_frame_ticks = now;
  // g_render_state can stay as it was: a change of state sets s_full_due, and a whole frame does
  // not end here.
  if (drawn == Partial::kNothing) return;  // the moving parts stood still
  g_ui_frames_drawn++;
  if (drawn == Partial::kDrawn) g_ui_partial_frames++;

  const TrackLabelInput& lb = in->labels;
  // Has to come before update_render_state, which overwrites the old names and would make a new
  // track look like the same one.
  if (differs(g_render_state.current_file, lb.current_file, 511) ||
      differs(g_render_state.dlna_song_title, lb.dlna_song_title, 255))
    VizDisplay_NewTrack(now);
  update_render_state(in, now);
}

// Minutes are not split into hours: 125000 ms gives "2:05" and 3725000 gives "62:05". Negative
// times show as "0:00", and a buffer that is too small gets a shortened, still terminated text.
void format_time_mmss(int64_t ms, char* buf, int size) {
  if (!buf || size <= 0) return;
  if (ms < 0) ms = 0;
  std::snprintf(buf, (size_t)size, "%d:%02d", (int)(ms / 60000), (int)((ms / 1000) % 60));
}

// Returns 0 for silence, otherwise a level from 1 to 3. The level rises at 37 and 70 but falls at
// 29 and 62, so a volume wavering around one limit does not make the icon flicker: once 37 has
// given 2, going back to 30 keeps it and 29 returns to 1. Silence resets the memory to 1.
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
      // If scaling fails the logo is still usable: its square stays empty, and draw_album_art lets
      // SDL turn the texture.
      SDL_Surface* sq = s_logos.tex[i] ? SDL_ScaleSurface(s, kLogoSide, kLogoSide, SDL_SCALEMODE_LINEAR) : nullptr;
      if (sq) {
        std::vector<Uint32>& px = s_logos.square[i];
        px.resize((size_t)kLogoSide * kLogoSide);
        for (int y = 0; y < kLogoSide; y++)
          for (int x = 0; x < kLogoSide; x++) {
            Uint8 cr = 0, cg = 0, cb = 0, ca = 0;
            SDL_ReadSurfacePixel(sq, x, y, &cr, &cg, &cb, &ca);
            // Alpha in the top byte, then red, green and blue: the order turn_square unpacks and
            // the kept texture's format expects.
            px[(size_t)y * kLogoSide + x] = ((Uint32)ca << 24) | ((Uint32)cr << 16) | ((Uint32)cg << 8) | cb;
          }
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
  // Frees what an earlier call loaded, so it can be called again with another folder or renderer.
  UiLogos_Shutdown();
  for (int i = 0; i < 4; i++) s_logos.files[i] = folder.empty() ? kNames[i] : folder + "/" + kNames[i];
  s_logos.renderer = r;
  s_logos.index = 0;
  // Loaded at once because it is the fallback: ui_cover_choice and next_logo use it when the
  // current logo has no texture.
  logo_at(0);
}

// Steps 0, 1, 2, 3 and back to 0. The index moves on even if that logo cannot be loaded, so one
// bad file does not block the ones after it; the first logo is returned in its place.
SDL_Texture* next_logo() {
  s_logos.index = (s_logos.index + 1) % 4;
  SDL_Texture* t = logo_at(s_logos.index);
  return t ? t : s_logos.tex[0];
}

SDL_Texture* ui_logo_texture(int index) { return index >= 0 && index < 4 ? logo_at(index) : nullptr; }
int ui_logo_index() { return s_logos.index; }

// Compares pointers, so it recognises just the logos loaded so far.
bool ui_is_logo(const SDL_Texture* tex) {
  if (!tex) return false;
  for (SDL_Texture* t : s_logos.tex)
    if (t == tex) return true;
  return false;
}

// An index out of range gives the first logo's name. The pointer leads into s_logos, and a later
// UiLogos_Init changes that text.
const char* ui_logo_file(int index) {
  if (index < 0 || index > 3) index = 0;
  return s_logos.files[index].c_str();
}

// Call it before the renderer is destroyed: SDL frees a renderer's textures along with it, and the
// logos and the kept turn are destroyed here without asking whether they are still live. The file
// names stay, so ui_logo_file goes on answering.
void UiLogos_Shutdown() {
  for (SDL_Texture*& t : s_logos.tex) {
    if (t) SDL_DestroyTexture(t);
    t = nullptr;
  }
  for (GearTexture& g : s_gear_tex) {
    if (g.tex && SDL_TextureIsLive(g.tex)) SDL_DestroyTexture(g.tex);
    g = GearTexture{};
  }
  for (std::vector<Uint32>& px : s_logos.square) px.clear();
  if (s_logos.turned) SDL_DestroyTexture(s_logos.turned);
  s_logos.turned = nullptr;
  s_logos.turned_logo = -1;
  // Lets a file that failed before be tried again after the next UiLogos_Init.
  for (bool& t : s_logos.tried) t = false;
  s_logos.index = 0;
  s_logos.renderer = nullptr;
}

// ---- reconfiguration card ---------------------------------------------------------------

void reload_progress_ui(SDL_Renderer* r, SDL_Window* window, int stage_id) {
  if (!r) return;
  // Draws outside the normal frame path, so it gathers waiting window events itself before showing
  // the card.
  SDL_PumpEvents();
  const UITheme& t = g_theme;
  begin_window_frame(r, window);
  draw_text(r, g_font_title, ui_str(UI_RELOAD_TITLE), 240.0f, 308.0f, t.accent[0], t.accent[1], t.accent[2], true);
  draw_text(r, g_font_small, ui_str(stage_id), 240.0f, 346.0f, 150, 150, 150, true);
  SDL_SetRenderViewport(r, nullptr);
  SDL_RenderPresent(r);
  s_full_due = true;  // the card covers the kept frame
  g_ui_reload_cards_drawn++;
  g_ui_reload_last_stage = stage_id;
}

// Puts back the values the variables start with, so a changed starting value at the top of the
// file has to be repeated here. The logos and gear textures are kept; UiLogos_Shutdown frees
// those.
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
  g_ui_partial_frames = 0;
  s_full_due = true;
  // Forgets the recorded layers, so the next frame cannot be a partial one even if s_full_due were
  // cleared.
  s_kept = KeptFrame{};
  s_fault = UiPartialFault{};
  g_ui_reload_cards_drawn = 0;
  g_ui_reload_last_stage = 0;
  s_gear_shown = false;
  ModeIndicator_Reset();
}
