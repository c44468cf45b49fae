/*
 * Draws the window's meta line, decode label and status texts, one selectable part at a time, and
 * turns playback state into the switch's lit state and tooltip text. draw_mode_indicator is the
 * entry point: it picks the source label and dot colour, derives the line's geometry from the
 * label's measured height, then runs the helpers. They leave hit rectangles and animation times in
 * globals, which the hover and motion queries read between frames. A part that needs a rectangle,
 * such as the add-files tooltip, therefore depends on the line part having been drawn before it,
 * in this call or an earlier one.
 */
#include "ui/mode_indicator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ui/icons_ui.h"
#include "ui/love_file.h"
#include "ui/track_labels.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_theme.h"
#include "ui/window_caption.h"

SDL_FRect g_src_act_hit[2] = {};
SDL_FRect g_main_heart_rect = {};
SDL_FRect g_vx_sw_hit = {};
SDL_FRect g_vx_sw_rect = {};

// Each animation keeps a start value, a target, a start tick and an end tick, and its value is
// computed from the clock. Once now reaches the end tick the target applies, so all zeros means at
// rest.
float g_dot_amp_from = 0, g_dot_amp_to = 0;
Uint64 g_dot_amp_ticks = 0, g_dot_amp_until = 0;
float g_vx_sw_pos = 0, g_vx_sw_from = 0;
int g_vx_sw_target = 0;
Uint64 g_vx_sw_ticks = 0, g_vx_sw_until = 0, g_vx_sw_blink_until = 0;
Uint64 g_vx_tip_until = 0;
int g_vx_tip_focus = 0, g_vx_tip_hover_prev = 0;
// -2 is a value ui_src_act_hover never returns, so a first comparison with a real hover result
// finds a difference.
int g_src_act_hover_cache = -2, g_vx_sw_hover_cache = -1, g_vx_tip_seen = 0;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr Uint8 kBlack[3] = {0, 0, 0};
constexpr Uint8 kWhite[3] = {255, 255, 255};
constexpr Uint8 kLit[3] = {208, 170, 87};

// The width test matters for a cleared rectangle: without it, the point (0, 0) would count as
// inside one.
bool in_rect_incl(const SDL_FRect& r, float x, float y) {
  return r.w > 0 && x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h;
}

// The blend mode stays as set here, which is why status_dot and vx_switch end by setting it to
// NONE.
void disc(SDL_Renderer* r, float cx, float cy, float radius, const Uint8* rgb, Uint8 alpha, bool blend) {
  SDL_SetRenderDrawBlendMode(r, blend ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r, rgb[0], rgb[1], rgb[2], alpha);
  draw_filled_circle(r, cx, cy, radius);
}

// A tooltip bubble: shadow, border and body capsules around text w x h.
void bubble(SDL_Renderer* r, float x, float y, float bw, float bh, int w, int h) {
  const UITheme& t = g_theme;
  draw_capsule_alpha(r, x, y + 2.0f, bw, bh, kBlack, 30);
  // The border extends 0.8 past the body on each side, which holds only while callers pass bw = w
  // + 16 and bh = h + 8.
  draw_capsule_alpha(r, x - 0.8f, y - 0.8f, (float)w + 17.6f, (float)h + 9.6f, t.text_ter, 64);
  draw_capsule_alpha(r, x, y, bw, bh, t.panel, 246);
}

bool measure(UiFont* f, const char* s, int* w, int* h) { return UiText_Measure(f, s, std::strlen(s), w, h); }

// The heart of the playing local file: full when it is loved, hollow when
// not; absent for remote sources and without a current file.
void heart(SDL_Renderer* r, const NowPlayingInput* in, float meta_y) {
  const TrackLabelInput& lb = in->labels;
  // Cleared before the early return, so a heart that is no longer drawn leaves nothing to press.
  g_main_heart_rect = SDL_FRect{};
  if (lb.play_mode != 0 || !lb.current_file || !lb.current_file[0]) return;
  love_load();
  const char* glyph = love_is(lb.current_file) ? "\xE2\x99\xA5" : "\xE2\x99\xA1";  // ♥ / ♡
  int w = 0, h = 0;
  if (!measure(g_font_meta, glyph, &w, &h)) w = h = 0;
  const Uint8* ink = g_theme.bar_heart;
  draw_text(r, g_font_meta, glyph, 465.0f - (float)(w + 36), meta_y, ink[0], ink[1], ink[2], false);
  // The hit box adds 10 at each side of the glyph and 8 above and below. Its right edge stays at x
  // 439 for any glyph width: with w 14 it runs from 405 to 439.
  g_main_heart_rect = SDL_FRect{455.0f - (float)(w + 36), meta_y - 8.0f, (float)(w + 20), h > 0 ? (float)(h + 16) : 32.0f};
}

void status_dot(SDL_Renderer* r, const NowPlayingInput* in, float cy, const Uint8* colour, Uint64 now) {
  const TrackLabelInput& lb = in->labels;
  const bool reduce = ui_reduce_motion() != 0;
  const float target = in->music_playing && !reduce ? 1.0f : 0.0f;
  // Read before the target changes, so a new ease starts from the amplitude on screen and a quick
  // pause and resume does not jump.
  const float amp = ui_dot_amp_now(now);
  if (target != g_dot_amp_to) {
    g_dot_amp_from = amp;
    g_dot_amp_to = target;
    g_dot_amp_ticks = now;
    g_dot_amp_until = now + 260;
  }
  static const Uint8 kRed[3] = {255, 0, 0};
  const float cx = 39.5f;
  if (lb.play_mode == 1 || lb.dlna_streaming || lb.dlna_downloading) {
    int core = 255, halo = 45;
    if (!reduce) {
      // A 2.4 s cosine pulse: core runs from 0 at the start of the cycle to 255 at 1200 ms, where
      // the halo reaches 45. With reduced motion both stay at those peak values.
      core = (int)((1.0 - std::cos(kTwoPi * (double)(now % 2400) / 2400.0)) * 127.5);
      halo = (int)(core * 0.18);
    }
    // The halo rounds down to 0 while core is below 6, and then the whole dot is skipped for that
    // moment.
    if (halo != 0) {
      disc(r, cx, cy, 8.0f, kRed, (Uint8)halo, true);
      if (core != 0) disc(r, cx, cy, 3.5f, kRed, (Uint8)core, true);
    }
  } else if (amp > 0.001f) {
    // b runs from 0 to 2 over a 3.2 s cycle, scaled by the amplitude. At 1600 ms with amplitude 1,
    // half is 1: halo alpha 51, halo radius 9.5, core alpha 255. At the start of the cycle the
    // core is at 158 and there is no halo.
    const double b = (1.0 - std::cos(kTwoPi * (double)(now % 3200) / 3200.0)) * amp;
    const double half = b / 2.0;
    const Uint8 halo = (Uint8)(int)(half * 51.0);
    if (b > 0.04 && halo != 0) disc(r, cx, cy, (float)(7.5 + 2.0 * half), colour, halo, true);
    const int core = (int)((0.62 + 0.38 * half) * 255.0);
    if (core != 0) disc(r, cx, cy, 3.5f, colour, (Uint8)std::min(core, 255), true);
  } else {
    disc(r, cx, cy, 3.5f, colour, 255, false);
  }
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}

void add_files_button(SDL_Renderer* r, float icon_x, float cy, float s) {
  // Stored before the hover test below, so the highlight is decided against this frame's position
  // and not the last one's.
  g_src_act_hit[0] = SDL_FRect{icon_x - 4.0f, cy - (s + 10.0f) / 2.0f, s + 8.0f, s + 10.0f};
  g_src_act_hit[1].w = 0;
  const UITheme& t = g_theme;
  const bool hover = ui_src_act_hover() == 0;
  if (hover) {
    const SDL_FRect& b = g_src_act_hit[0];
    draw_capsule_alpha(r, b.x, b.y, b.w, b.h, t.text_ter, 40);
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  }
  if (SDL_Texture* icon = UiIcon_Get(r, ICON_ACT_ADD_FILES, hover ? t.accent : t.text_sec, s)) {
    const SDL_FRect dst{icon_x, cy - s / 2.0f, s, s};
    SDL_RenderTexture(r, icon, nullptr, &dst);
  }
}

void add_files_tip(SDL_Renderer* r) {
  const int k = ui_src_act_hover();
  // The sign test must come first, since k indexes the rectangles.
  if (k < 0 || g_src_act_hit[k].w <= 0) return;
  const char* text = ui_str(k == 0 ? UI_TIP_ADD_FILES : UI_TIP_ADD_FOLDER);
  int w = 0, h = 0;
  if (!measure(g_font_meta, text, &w, &h) || w <= 0) return;
  const SDL_FRect& b = g_src_act_hit[k];
  const float bw = (float)w + 16.0f, bh = (float)h + 8.0f;
  // Centred under the button, then kept between x 8 and 472. The right limit is applied last, so
  // it wins for a text too wide for both.
  float x = std::max(8.0f, b.x + b.w / 2.0f - bw / 2.0f);
  if (x + bw > 472.0f) x = 472.0f - bw;
  float y = b.y + b.h + 6.0f;
  if (y + bh > 632.0f) y = 632.0f - bh;
  bubble(r, x, y, bw, bh, w, h);
  const UITheme& t = g_theme;
  draw_text(r, g_font_meta, text, x + bw / 2.0f, y + 4.0f, t.text_pri[0], t.text_pri[1], t.text_pri[2], true);
}

// The knob position at `now` on the running slide (or its target).
float knob_now(Uint64 now) {
  // A cubic ease-out over 180 ms: halfway in time the knob has covered 87.5% of the way.
  if (now >= g_vx_sw_until) return (float)g_vx_sw_target;
  const double t = std::min(1.0, (double)(now - g_vx_sw_ticks) / 180.0);
  const double e = 1.0 - std::pow(1.0 - t, 3.0);
  return (float)(g_vx_sw_from + ((float)g_vx_sw_target - g_vx_sw_from) * e);
}

void vx_switch(SDL_Renderer* r, const NowPlayingInput* in, float cy_s, Uint64 now) {
  // With no switch on screen, its rectangles and tooltip state are dropped so that no press or
  // hover can match the old place.
  if (g_mini_mode || g_cover_only) {
    g_vx_sw_rect.w = g_vx_sw_hit.w = 0;
    g_vx_tip_until = 0;
    g_vx_tip_focus = g_vx_tip_hover_prev = 0;
    return;
  }
  g_vx_sw_rect = SDL_FRect{361.33334f, cy_s - 9.333334f, 30.666668f, 18.666668f};
  g_vx_sw_hit = SDL_FRect{354.0f, cy_s - 22.0f, 44.0f, 44.0f};
  bool disabled = false;
  int on = vx_switch_lit(&in->labels, &disabled);
  // During the blink the switch is treated as off. The first draw after it clears the mark and
  // sees the real state again, which starts the slide back to lit.
  if (g_vx_sw_blink_until != 0) {
    if (now < g_vx_sw_blink_until) on = 0;
    else g_vx_sw_blink_until = 0;
  }
  float p;
  if (ui_reduce_motion()) {
    p = (float)on;
    g_vx_sw_target = on;
    g_vx_sw_until = 0;
  } else {
    // The position is taken before the target changes, so a switch flipped in mid-slide turns
    // round from where the knob is.
    p = knob_now(now);
    if (on != g_vx_sw_target) {
      g_vx_sw_from = p;
      g_vx_sw_target = on;
      g_vx_sw_ticks = now;
      g_vx_sw_until = now + 180;
    }
  }
  // ui_vx_switch_moving compares this drawn position with the target, so frames keep coming until
  // one has been drawn at the end of the slide.
  g_vx_sw_pos = p;
  p = std::clamp(p, 0.0f, 1.0f);

  float mx = 0, my = 0;
  ui_pointer(&mx, &my);
  const int over = in_rect_incl(g_vx_sw_hit, mx, my) ? 1 : 0;
  // Only the pointer's entry opens the tooltip, for 3 s. When that time runs out with the pointer
  // still inside, it stays closed until the pointer leaves and comes back. Leaving closes it at
  // once unless g_vx_tip_focus is set.
  if (over && !g_vx_tip_hover_prev) {
    g_force_redraw = 1;
    g_vx_tip_until = now + 3000;
    g_vx_tip_focus = 0;
  } else if (!over && g_vx_tip_hover_prev && !g_vx_tip_focus) {
    g_vx_tip_until = 0;
  }
  g_vx_tip_hover_prev = over;
  if (g_vx_tip_until != 0 && now >= g_vx_tip_until) {
    g_vx_tip_until = 0;
    g_vx_tip_focus = 0;
  }

  const UITheme& t = g_theme;
  float base[3], track[3];
  for (int c = 0; c < 3; c++) {
    // The unlit track is 22% of the way from prog_bg to text_ter, and the knob position p then
    // mixes it toward kLit. A channel with base 40 and lit 208 gives 124 at p 0.5.
    base[c] = std::clamp((float)t.prog_bg[c] + ((float)t.text_ter[c] - (float)t.prog_bg[c]) * 0.22f, 0.0f, 255.0f);
    track[c] = std::clamp(base[c] + ((float)kLit[c] - base[c]) * p, 0.0f, 255.0f);
  }
  const Uint8 track_rgb[3] = {(Uint8)(int)(track[0] + 0.5f), (Uint8)(int)(track[1] + 0.5f),
                              (Uint8)(int)(track[2] + 0.5f)};
  const Uint8 a_shadow = disabled ? 19 : 46, a_outline = disabled ? 30 : 71, a_fill = disabled ? 110 : 255;
  const float f = disabled ? 110.0f : 255.0f;
  // The outer ring and the knob's white glow belong to the unlit look and fade as p goes to 1. At
  // p 0 they are 62 and 72 when enabled, and values of 3 or less are not drawn.
  const int ring = (int)((1.0f - p) * f * 0.24313727f);
  if (ring > 3) draw_capsule_alpha(r, 360.66669f, cy_s - 10.000001f, 32.0f, 20.000002f, t.text_ter, (Uint8)ring);
  draw_capsule_alpha(r, 360.8f, cy_s - 9.866668f, 31.733335f, 19.733335f, track_rgb, a_outline);
  draw_capsule_alpha(r, 361.33334f, cy_s - 9.333334f, 30.666668f, 18.666668f, track_rgb, a_fill);
  // The knob's centre travels from 370 to 383.33, which keeps it 8.67 from the track's end on
  // either side.
  const float kx = 370.0f + 13.333334f * p;
  disc(r, kx, cy_s, 7.2f, kBlack, a_shadow, true);
  const int glow = (int)((1.0f - p) * f * 0.28235295f);
  if (glow > 3) disc(r, kx, cy_s, 7.2f, kWhite, (Uint8)glow, true);
  disc(r, kx, cy_s, 6.6667f, kBlack, a_fill, true);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);

  if (g_vx_tip_until == 0 || now >= g_vx_tip_until) return;
  char route[96];
  ui_vx_status_label(&in->labels, route);
  int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
  if (!route[0] || !measure(g_font_meta, route, &w1, &h1) || !measure(g_font_meta, "VX DAC", &w2, &h2)) return;
  const int mw = std::max(w1, w2);
  // Two lines with a gap of 2 between them and 4 of padding above and below, hence the second
  // line's offset of h1 + 6.
  const float bw = (float)mw + 16.0f, hh = (float)(h1 + h2 + 2), bh = hh + 8.0f;
  float x = 376.66669f - bw / 2.0f;
  if (x + bw > 472.0f) x = 472.0f - bw;
  float y = cy_s + 15.333334f;
  if (y + bh > 632.0f) y = 632.0f - bh;
  draw_capsule_alpha(r, x, y + 2.0f, bw, bh, kBlack, 30);
  draw_capsule_alpha(r, x - 0.8f, y - 0.8f, (float)mw + 17.6f, hh + 9.6f, t.text_ter, 64);
  draw_capsule_alpha(r, x, y, bw, bh, t.panel, 246);
  draw_text(r, g_font_meta, route, x + bw / 2.0f, y + 4.0f, t.text_pri[0], t.text_pri[1], t.text_pri[2], true);
  draw_text(r, g_font_meta, "VX DAC", x + bw / 2.0f, y + (float)h1 + 6.0f, t.text_ter[0], t.text_ter[1],
            t.text_ter[2], true);
}

}  // namespace

float ui_dot_amp_now(Uint64 now) {
  // A quadratic ease-out over 260 ms: from 0 to 1, the amplitude is 0.75 after 130 ms.
  if (now >= g_dot_amp_until) return g_dot_amp_to;
  const double t = std::min(1.0, (double)(now - g_dot_amp_ticks) / 260.0);
  return (float)(g_dot_amp_from + (g_dot_amp_to - g_dot_amp_from) * (1.0 - (1.0 - t) * (1.0 - t)));
}

bool ui_vx_switch_moving(Uint64 now) {
  // The blink mark counts as moving even after its time has passed, because a draw has to clear it
  // and start the slide back.
  return g_vx_sw_blink_until != 0 || g_vx_sw_pos != (float)g_vx_sw_target || now < g_vx_sw_until;
}

int ui_src_act_hover() {
  if (g_cover_only) return -1;
  float x = 0, y = 0;
  if (!ui_pointer(&x, &y)) return -1;
  for (int k = 0; k < 2; k++) {
    const SDL_FRect& b = g_src_act_hit[k];
    if (b.w > 0 && x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) return k;
  }
  return -1;
}

void ui_vx_sw_relight_blink() {
  const Uint64 now = ui_ticks();
  // The slide toward off starts from the drawn position. It ends with the blink at 140 ms, short
  // of the 180 ms knob_now counts on, but by then the ease has covered about 99%, so the last jump
  // is not noticeable.
  g_vx_sw_from = g_vx_sw_pos;
  g_vx_sw_target = 0;
  g_vx_sw_ticks = now;
  g_vx_sw_until = g_vx_sw_blink_until = now + 140;
  g_force_redraw = 1;
}

int vx_dac_display_on(const TrackLabelInput* in) {
  if (!in) return 0;
  const int dev = in->dac_output_device;
  if (in->play_mode == 1) {
    if ((dev == 0 || dev == 2) && in->airplay_wasapi_out) {
      if (in->dac_output_mode == 1) return 1;
      // When both rates are known they decide alone: 44100 in and 48000 out gives 1, while equal
      // rates give 0 even with airplay_apx_vx_enabled set. The flag counts only when a rate is
      // missing.
      if (in->airplay_stream_rate > 0 && in->airplay_wasapi_rate > 0)
        return in->airplay_stream_rate != in->airplay_wasapi_rate ? 1 : 0;
      return in->airplay_apx_vx_enabled != 0;
    }
    return in->airplay_upsample_enabled != 0;
  }
  return in->proc_mode > 0;
}

// The first matching branch decides, so the order matters. A branch that also needs known rates or
// a connection is passed over when they are missing, and the case falls to a later one, in the end
// to proc_mode.
int vx_switch_lit(const TrackLabelInput* in, bool* disabled) {
  bool off_only = false;
  int on = 0;
  if (!in) {
    on = 0;
  } else {
    const int dev = in->dac_output_device, mode = in->play_mode;
    const bool dsd = in->dac_output_mode == 1;
    const bool local_or_dlna = mode == 0 || mode == 2;
    if (mode == 0 && in->dsd_file) {
      // The one case that reports the switch as disabled; on stays 0, so it is drawn dimmed and
      // unlit.
      off_only = true;
    } else if (local_or_dlna && dev == 2) {
      on = dsd || in->proc_mode > 0;
    } else if (local_or_dlna && dsd && dev == 1) {
      on = in->dac_upsample_ratio != 1;
    } else if (mode == 2 && !dsd && dev == 1 && in->engine_loaded && in->engine_source_rate > 0 &&
               in->dac_target_sample_rate > 0) {
      // Lit when the output rate differs from the source: 44100 to 176400 is lit, 44100 to 44100
      // is not.
      on = in->engine_source_rate != in->dac_target_sample_rate;
    } else if (mode == 1 && dsd && dev == 1 && in->airplay_manager && in->airplay_connected) {
      on = 1;
    } else if (mode == 1 && (dev == 0 || dev == 2)) {
      // The same rule as in vx_dac_display_on for these devices; change both together, or the
      // switch and the other displays will disagree.
      if (in->airplay_wasapi_out) {
        if (dsd) on = 1;
        else if (in->airplay_stream_rate > 0 && in->airplay_wasapi_rate > 0)
          on = in->airplay_stream_rate != in->airplay_wasapi_rate;
        else on = in->airplay_apx_vx_enabled != 0;
      } else {
        on = in->airplay_upsample_enabled != 0;
      }
    } else if (mode == 1 && dev == 1 && in->airplay_stream_rate > 0 && in->dac_target_sample_rate > 0) {
      on = in->airplay_stream_rate != in->dac_target_sample_rate;
    } else if (mode == 1 && dev == 3) {
      on = in->airplay_upsample_enabled != 0;
    } else {
      on = in->proc_mode != 0;
    }
  }
  if (disabled) *disabled = off_only;
  return on ? 1 : 0;
}

void ui_vx_status_label(const TrackLabelInput* in, char* buf) {
  if (!buf) return;
  buf[0] = '\0';
  if (!in) return;
  // Must match the size of the caller's buffer, since the function receives only a pointer;
  // vx_switch passes 96 bytes.
  constexpr int kSize = 96;
  const bool dsd = in->dac_output_mode == 1;
  const bool ns = in->proc_mode > 0;
  const int sdm = in->dac_sdm_dsd_rate;
  const int sdm_gear = sdm < 1 ? 64 : sdm;
  const int dop_gear = in->dop_out_gear < 1 ? 64 : in->dop_out_gear;
  // The rate shown is the DSD bit rate divided by 16: 64 gives 176.4 kHz and 128 gives 352.8 kHz.
  // An unset value takes 176.4, in line with the default gear of 64.
  const double sdm_rate_k = (sdm < 1 ? 176400 : sdm * 44100 / 16) / 1000.0;
  switch (in->dac_output_device) {
    case 1: {
      const char* n = "ASIO";
      if (!dsd) std::snprintf(buf, kSize, ns ? "%s - PCM NS" : "%s - Direct PCM", n);
      else std::snprintf(buf, kSize, "%s - DSD%d / DoP - %.1f kHz", n, in->dop_active ? dop_gear : sdm_gear, sdm_rate_k);
      return;
    }
    case 2: {
      const char* n = "WASAPI EX";
      const bool dop_rate = in->dop_active && in->dop_device_rate > 0;
      // An active DoP device rate comes first, then the target rate while processing, then the
      // mixer rate. In DSD mode a known bit clock overrides all three: 5644800 / 16 gives 352800.
      // A rate of 0 or less is left out of the text.
      int rate = dop_rate ? in->dop_device_rate : ns ? in->dac_target_sample_rate : in->mixer_rate;
      if (dsd && in->engine_p2d.bitclock > 0) rate = in->engine_p2d.bitclock / 16;
      if (dsd || dop_rate) {
        const int gear = in->dop_active ? dop_gear : sdm_gear;
        if (rate > 0) std::snprintf(buf, kSize, "%s - DSD%d / DoP - %.1f kHz", n, gear, rate / 1000.0);
        else std::snprintf(buf, kSize, "%s - DSD%d / DoP", n, gear);
      } else if (ns) {
        if (rate > 0) std::snprintf(buf, kSize, "%s - PCM NS - %.1f kHz", n, rate / 1000.0);
        else std::snprintf(buf, kSize, "%s - PCM NS", n);
      } else {
        std::snprintf(buf, kSize, "%s - Direct PCM", n);
      }
      return;
    }
    // Takes device 0 and any value other than 1 and 2. In DSD mode device 0 is still described as
    // PCM, while the others get the DSD and DoP text.
    default: {
      const char* n = "WASAPI";
      if (!dsd) {
        std::snprintf(buf, kSize, ns ? "%s - PCM NS" : "%s - Direct PCM", n);
      } else if (in->dac_output_device == 0) {
        if (ns) std::snprintf(buf, kSize, "%s - PCM NS - %.1f kHz", n, sdm_rate_k);
        else std::snprintf(buf, kSize, "%s - Direct PCM", n);
      } else {
        std::snprintf(buf, kSize, "%s - DSD%d / DoP - %.1f kHz", n, in->dop_active ? dop_gear : sdm_gear, sdm_rate_k);
      }
      return;
    }
  }
}

void draw_mode_indicator(SDL_Renderer* r, const NowPlayingInput* in, const ContentLayout* L, int parts) {
  if (!r || !in || !L || !g_font_meta) return;
  const TrackLabelInput& lb = in->labels;
  const UITheme& t = g_theme;
  const Uint64 now = ui_ticks();

  if (parts & MODE_PART_DECODE) {
    char decode[kDecodeLabelSize];
    if (build_decode_label(&lb, decode))
      draw_text(r, g_font_meta, decode, 240.0f, 10.0f, t.accent[0], t.accent[1], t.accent[2], true);
  }

  // Source label and its colour, which the dot shares.
  char note[32] = "";
  Uint8 colour[3] = {t.accent[0], t.accent[1], t.accent[2]};
  const char* label;
  if (lb.dlna_streaming || lb.dlna_downloading) {
    label = "DLNA";
    const Uint8 green[3] = {80, 220, 80}, amber[3] = {255, 190, 70};
    // Streaming takes the colour when both flags are set, yet the download note below is still
    // written.
    std::memcpy(colour, lb.dlna_streaming ? green : amber, 3);
    if (lb.dlna_downloading)
      std::snprintf(note, sizeof note, "DLNA %.1f MB", (double)in->dlna_downloaded_bytes / 1048576.0);
  } else if (lb.play_mode == 1) {
    label = "AirPlay";
  } else if (lb.play_mode == 0 && lb.dac_output_device == 3 && in->nb_probe_state == 3) {
    label = "NAA";
  } else {
    label = ui_str(UI_MODE_LOCAL);
  }
  int w = 0, th = 0;
  if (!measure(g_font_meta, label, &w, &th)) {
    // Without a measurement, a height of 18 keeps the geometry below usable: s is then 16.56.
    w = 60;
    th = 18;
  }
  const float s = 0.92f * (float)th;
  const float cy = L->meta_y + (float)th / 2.0f;
  // The icon is s wide with 0.44 s of space on each side, which adds up to the label's 1.88 s. For
  // s 16.56 the icon starts at 56.3 and the label at 80.1.
  const float icon_x = 49.0f + 0.44f * s, label_x = 49.0f + 1.88f * s;

  if (parts & MODE_PART_DOT) status_dot(r, in, cy, colour, now);
  if (parts & MODE_PART_LINE) {
    add_files_button(r, icon_x, cy, s);
    // The label ends before the format label in the middle of the line (and
    // by x 186 in any case), shortened when it is longer.
    const float fmt_left = ui_format_label_left();
    // A format label starting at 190 makes this one end at 182; from 194 on, or with no positive
    // position, the limit is 186.
    const float right = fmt_left > 0 ? std::min(186.0f, fmt_left - 8.0f) : 186.0f;
    draw_text_in_box(r, g_font_meta, nullptr, label, SDL_FRect{label_x, L->meta_y, right - label_x, 0}, 0,
                     t.text_pri[0], t.text_pri[1], t.text_pri[2], false);
    heart(r, in, L->meta_y);
    vx_switch(r, in, cy, now);
  }

  if (parts & MODE_PART_STATUS) {
    const bool msg = ui_status_message_shown(in, now);
    // Note and message share the same spot, so the message replaces the note while it is up.
    // ui_status_line_shown repeats the mini-mode condition and has to follow any change here.
    if (note[0] && g_font_small && !g_mini_mode && !msg)
      draw_text(r, g_font_small, note, 240.0f, 585.0f, t.text_sec[0], t.text_sec[1], t.text_sec[2], true);
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
    if (msg) draw_text(r, g_font_small, in->output_mode_msg, 240.0f, 585.0f, 30, 60, 120, true);
  }

  // Last, so that the bubble lies over everything drawn before it.
  if (parts & MODE_PART_TIP) add_files_tip(r);
}

bool ui_status_message_shown(const NowPlayingInput* in, Uint64 now) {
  return in && in->output_mode_msg && in->output_mode_msg[0] && now < in->output_mode_msg_until;
}

bool ui_status_line_shown(const NowPlayingInput* in, Uint64 now) {
  return ui_status_message_shown(in, now) || (in && in->labels.dlna_downloading && !g_mini_mode);
}

// Restores the same starting values as the definitions at the top, including the -2 and -1 of the
// hover caches; a new piece of state needs adding in both places.
void ModeIndicator_Reset() {
  g_src_act_hit[0] = g_src_act_hit[1] = SDL_FRect{};
  g_main_heart_rect = g_vx_sw_hit = g_vx_sw_rect = SDL_FRect{};
  g_dot_amp_from = g_dot_amp_to = 0;
  g_dot_amp_ticks = g_dot_amp_until = 0;
  g_vx_sw_pos = g_vx_sw_from = 0;
  g_vx_sw_target = 0;
  g_vx_sw_ticks = g_vx_sw_until = g_vx_sw_blink_until = 0;
  g_vx_tip_until = 0;
  g_vx_tip_focus = g_vx_tip_hover_prev = 0;
  g_src_act_hover_cache = -2;
  g_vx_sw_hover_cache = -1;
  g_vx_tip_seen = 0;
}
