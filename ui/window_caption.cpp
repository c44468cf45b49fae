/*
 * Draws the window's own caption with its three buttons and carries out what they ask for: mini
 * mode, cover-only mode and quitting. One geometry, titlebar_btn_rects, serves drawing, hit
 * testing, hover and the tooltip, so these agree. A press only sets a pending flag or queues a
 * quit event; ui_window_mode_requests later consumes the flags, flips the modes and resizes the
 * window. UiCaption_Install comes first: until it sets s_caption_h, presses, hover and caption
 * drawing do nothing.
 */
#include "ui/window_caption.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/process_log.h"
#include "ui/now_playing.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_theme.h"

int g_mini_mode = 0;
int g_cover_only = 0;
int g_mini_toggle_pending = 0;
int g_cover_toggle_pending = 0;
int g_libview_open = 0;

int g_max_tip_hover_prev = 0;
Uint64 g_max_tip_until = 0;
int g_max_tip_seen = 0;

namespace {

// 0 while no caption is installed; otherwise also the offset between window and content
// coordinates.
int s_caption_h = 0;
bool (*s_pointer_source)(float*, float*) = nullptr;

// The caption is the window system's face colour with black glyphs, as a
// caption is on any desktop, whatever the theme of the content.
constexpr Uint8 kFace[3] = {240, 240, 240};
constexpr int kResizeEdge = 6;  // cover-only mode: the right and bottom edges resize

// Resize edges count only below the caption, and the corner is tested before the two edges that
// meet there. Only the bare caption drags; buttons and content report NORMAL so that their clicks
// arrive as ordinary mouse events.
SDL_HitTestResult caption_hit(SDL_Window* win, const SDL_Point* p, void*) {
  int w = 0, h = 0;
  if (!p || !SDL_GetWindowSize(win, &w, &h)) return SDL_HITTEST_NORMAL;
  if (g_cover_only && p->y >= s_caption_h) {
    const bool right = p->x >= w - kResizeEdge, bottom = p->y >= h - kResizeEdge;
    if (right && bottom) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    if (right) return SDL_HITTEST_RESIZE_RIGHT;
    if (bottom) return SDL_HITTEST_RESIZE_BOTTOM;
  }
  return titlebar_hit_test(w, p->x, p->y) == -1 ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

bool default_pointer(float* x, float* y) {
  SDL_Window* focus = SDL_GetMouseFocus();
  if (!focus) return false;
  SDL_GetMouseState(x, y);
  return true;
}

void fill(SDL_Renderer* r, float x, float y, float w, float h) {
  const SDL_FRect f{x, y, w, h};
  SDL_RenderFillRect(r, &f);
}

// Reads the mode flags, so they must be changed before the call.
void resize_for_mode(SDL_Window* window) {
  int w = 0, h = 0;
  ui_mode_content_size(&w, &h);
  SDL_SetWindowSize(window, w, h + ui_caption_height());
}

}  // namespace

void titlebar_btn_rects(int win_w, SDL_Rect out[3]) {
  const int bw = kCaptionBtnW, bh = kCaptionBtnH;
  const int a = win_w - 3 * bw;
  // The width the buttons leave is split into four equal gaps, before, between and after them: 100
  // spare pixels give 25 each. Below 16 the gap stays 4, at the cost of the right margin.
  const int gap = a < 16 ? 4 : a >> 2;
  const int top = (kCaptionH - bh) / 2;
  for (int i = 0; i < 3; i++) out[i] = SDL_Rect{(i + 1) * gap + i * bw, top, bw, bh};
}

// -2 is outside the caption, -1 the bare caption, 0..2 a button. The test uses kCaptionH, not
// s_caption_h, so whether a caption is installed is for the caller to check.
int titlebar_hit_test(int win_w, int x, int y) {
  if (x < 0 || x >= win_w || y < 0 || y >= kCaptionH) return -2;
  SDL_Rect b[3];
  titlebar_btn_rects(win_w, b);
  for (int i = 0; i < 3; i++)
    if (x >= b[i].x && x < b[i].x + b[i].w && y >= b[i].y && y < b[i].y + b[i].h) return i;
  return -1;
}

bool UiCaption_Install(SDL_Window* window) {
  if (!window) return false;
  s_caption_h = kCaptionH;
  return SDL_SetWindowHitTest(window, caption_hit, nullptr);
}

void UiCaption_Remove(SDL_Window* window) {
  if (window) SDL_SetWindowHitTest(window, nullptr, nullptr);
  s_caption_h = 0;
}

int ui_caption_height() { return s_caption_h; }

int ui_caption_press(SDL_Window* window, float x, float y) {
  int w = kContentW, h = 0;
  if (window) SDL_GetWindowSize(window, &w, &h);
  if (!s_caption_h) return -1;
  // Floor rather than a plain cast: -0.5 becomes -1 and lies outside, where a cast would put it on
  // pixel 0.
  const int hit = titlebar_hit_test(w, (int)std::floor(x), (int)std::floor(y));
  if (hit == 0) {
    // In cover-only mode the press is still reported as 0 but requests nothing.
    if (!g_cover_only) g_mini_toggle_pending = 1;
  } else if (hit == 1) {
    g_cover_toggle_pending = 1;
  } else if (hit == 2) {
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&quit);
  }
  return hit >= 0 ? hit : -1;
}

void ui_mode_content_size(int* w, int* h) {
  // Cover-only outranks mini mode, whose flag may be set underneath. The caption height is not
  // included.
  const int cw = g_cover_only ? kCoverOnlySide : kContentW;
  const int ch = g_cover_only ? kCoverOnlySide : g_mini_mode ? kMiniH : kContentH;
  if (w) *w = cw;
  if (h) *h = ch;
}

void ui_window_mode_requests(SDL_Window* window) {
  if (g_mini_toggle_pending) {
    // Cleared before the library check: a refused request is dropped, not kept until the pane
    // closes.
    g_mini_toggle_pending = 0;
    if (g_libview_open) {
      write_log("[UI] Mini-mode request ignored while a library pane is open\n");
    } else {
      g_force_redraw = 1;
      g_mini_mode = !g_mini_mode;
      // Under cover-only mode the flag alone changes; leaving cover-only
      // mode brings the size it says.
      if (!g_cover_only) resize_for_mode(window);
      write_log(g_mini_mode ? "[UI] Switched to mini mode\n" : "[UI] Restored from mini mode\n");
    }
  }
  if (g_cover_toggle_pending) {
    g_cover_toggle_pending = 0;
    if (g_libview_open) {
      write_log("[UI] Cover-only request ignored while a library pane is open\n");
      return;
    }
    g_force_redraw = 1;
    g_cover_only = !g_cover_only;
    if (g_cover_only) {
      resize_for_mode(window);
      // The caption's three buttons stay reachable; the cover may shrink to 40.
      SDL_SetWindowMinimumSize(window, 3 * kCaptionBtnW + 16, ui_caption_height() + 40);
      SDL_SetWindowResizable(window, true);
      write_logf("[UI] Cover-only ON (%dx%d)\n", kCoverOnlySide, kCoverOnlySide);
    } else {
      SDL_SetWindowResizable(window, false);
      resize_for_mode(window);
      write_log("[UI] Cover-only OFF, size restored\n");
    }
  }
}

bool ui_pointer_window(float* x, float* y) {
  float px = -1e6f, py = -1e6f;
  const bool in = (s_pointer_source ? s_pointer_source : default_pointer)(&px, &py);
  // A source may have written coordinates before returning false; they are replaced by a point far
  // outside the window, so a caller that ignores the result hits no control.
  if (!in) px = py = -1e6f;
  if (x) *x = px;
  if (y) *y = py;
  return in;
}

bool ui_pointer(float* x, float* y) {
  float py = 0;
  const bool in = ui_pointer_window(x, &py);
  // Content coordinates start below the caption, so a pointer on the caption reads a negative y.
  // Without a pointer the -1e6 mark passes unchanged.
  if (y) *y = in ? py - (float)s_caption_h : py;
  return in;
}

void ui_set_pointer_source(bool (*source)(float* x, float* y)) { s_pointer_source = source; }

int ui_maximize_hover(SDL_Window* window) {
  if (!window || !s_caption_h) return 0;
  float x = 0, y = 0;
  if (!ui_pointer_window(&x, &y)) return 0;
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  return titlebar_hit_test(w, (int)std::floor(x), (int)std::floor(y)) == 1 ? 1 : 0;
}

void draw_caption(SDL_Renderer* r, int win_w) {
  if (!r || !s_caption_h) return;
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(r, kFace[0], kFace[1], kFace[2], 255);
  fill(r, 0, 0, (float)win_w, (float)kCaptionH);
  SDL_Rect b[3];
  titlebar_btn_rects(win_w, b);
  // The title where it fits left of the first button.
  int tw = 0, th = 0;
  if (g_font_small && UiText_Measure(g_font_small, "Sonaveil", 8, &tw, &th) && 8 + tw <= b[0].x - 4)
    draw_text(r, g_font_small, "Sonaveil", 8.0f, (float)(kCaptionH - th) / 2.0f, 0, 0, 0, false);

  // Mini glyph: a line, grey in cover-only mode where it does nothing.
  const Uint8 mini = g_cover_only ? 160 : 0;
  SDL_SetRenderDrawColor(r, mini, mini, mini, 255);
  const int m = b[0].y + b[0].h / 2;
  fill(r, (float)(b[0].x + 8), (float)m, (float)(b[0].w - 16), 1.0f);

  // Cover glyph: a white box with a black outline.
  const SDL_Rect& c = b[1];
  const float cx0 = (float)(c.x + 7), cy0 = (float)(c.y + 7), cw = (float)(c.w - 14), chh = (float)(c.h - 14);
  SDL_SetRenderDrawColor(r, 255, 255, 255, 255);
  fill(r, cx0, cy0, cw, chh);
  SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
  fill(r, cx0, cy0, cw, 1.0f);
  fill(r, cx0, cy0 + chh - 1.0f, cw, 1.0f);
  fill(r, cx0, cy0, 1.0f, chh);
  fill(r, cx0 + cw - 1.0f, cy0, 1.0f, chh);

  // Close glyph: two 2-pixel diagonals.
  const SDL_Rect& x = b[2];
  const float x0 = (float)(x.x + 7), y0 = (float)(x.y + 7), x1 = (float)(x.x + x.w - 7), y1 = (float)(x.y + x.h - 7);
  // One step per pixel of the longer side keeps the strokes free of holes. Each step draws a 2x2
  // square and its mirror image about the vertical centre line; the test on steps avoids a
  // division by zero in a tiny button.
  const int steps = (int)std::max(x1 - x0, y1 - y0);
  for (int k = 0; k <= steps; k++) {
    const float t = steps > 0 ? (float)k / (float)steps : 0.0f;
    const float px = x0 + (x1 - x0) * t, py = y0 + (y1 - y0) * t;
    fill(r, px - 1.0f, py - 1.0f, 2.0f, 2.0f);
    fill(r, x1 - (px - x0) - 1.0f, py - 1.0f, 2.0f, 2.0f);
  }
}

void draw_max_tip(SDL_Renderer* r, SDL_Window* window) {
  const Uint64 now = ui_ticks();
  const int hover = ui_maximize_hover(window);
  // Only the moment of entering starts the 3 seconds: staying does not extend them and leaving
  // does not end them. The hover state is updated before the early return, so calls without a
  // renderer still track it.
  if (hover && !g_max_tip_hover_prev) {
    g_max_tip_until = now + 3000;
    g_force_redraw = 1;
  }
  g_max_tip_hover_prev = hover;
  if (!r || !window || !g_font_meta || g_max_tip_until == 0 || now >= g_max_tip_until) return;
  const char* text = ui_str(UI_TIP_MAXIMIZE);
  int tw = 0, th = 0;
  if (!UiText_Measure(g_font_meta, text, std::strlen(text), &tw, &th) || tw <= 0) return;
  int win_w = kContentW, win_h = 0;
  SDL_GetWindowSize(window, &win_w, &win_h);
  const float bw = (float)tw + 20.0f;
  float left = 240.0f - bw / 2.0f;
  if (s_caption_h) {
    SDL_Rect b[3];
    titlebar_btn_rects(win_w, b);
    left = (float)b[1].x + (float)b[1].w / 2.0f - bw / 2.0f;
  }
  float x = std::max(8.0f, left);
  const float right_limit = (float)win_w - 8.0f;
  // Applied last, so when the bubble is too wide for the window the right margin wins and the left
  // side gives way.
  if (x + bw > right_limit) x = right_limit - bw;
  const UITheme& t = g_theme;
  static const Uint8 kBlack[3] = {0, 0, 0};
  draw_capsule_alpha(r, x, 13.0f, bw, (float)th + 10.0f, kBlack, 30);
  draw_capsule_alpha(r, x - 0.8f, 10.2f, (float)tw + 21.6f, (float)th + 11.6f, t.text_ter, 64);
  draw_capsule_alpha(r, x, 11.0f, bw, (float)th + 10.0f, t.panel, 246);
  const float cx = x + bw / 2.0f;
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(r, t.panel[0], t.panel[1], t.panel[2], 246);
  // The arrow points up at the button: its rows widen from 0 to about 8.9 pixels and the lowest
  // ones reach into the panel, whose top is at 11.
  for (int k = 0; k < 5; k++) {
    const float y = 7.5f + (float)k, hw = (float)k * 1.1111112f;
    fill(r, cx - hw, y, 2.0f * hw, 1.0f);
  }
  SDL_SetRenderDrawColor(r, t.text_ter[0], t.text_ter[1], t.text_ter[2], 64);
  for (int k = 0; k < 5; k++) {
    const float y = 7.0f + (float)k, e = (float)k * 1.1111112f;
    fill(r, cx - 0.8f - e, y, 0.8f, 1.0f);
    fill(r, cx + e, y, 0.8f, 1.0f);
  }
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
  draw_text(r, g_font_meta, text, cx, 16.0f, t.text_pri[0], t.text_pri[1], t.text_pri[2], true);
}
