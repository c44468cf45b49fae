// The window's own caption, mini mode and cover-only mode. The main window is
// borderless: a caption strip of kCaptionH pixels is drawn above the content
// (the 480 x 640 player column in window pixels from the strip down), with a
// mini-mode button, a cover-only button and a close button. The window
// system's hit test lets the strip outside the buttons drag the window; the
// buttons and the content get ordinary presses.
//
// Contract:
// - Main thread only. Presses on the caption only raise the two request
//   flags (or push a quit event); the frame loop performs the toggles before
//   it draws (ui_window_mode_requests), one request of each kind per frame.
// - Normal 480 x 640, mini 480 x 185, cover-only 260 x 260 (resizable, the
//   cover as large as the content allows): content sizes; the window is the
//   content plus the caption. The modes are not saved between runs.
// - Content coordinates (what every drawer and hit rectangle of the player
//   column uses) are window coordinates minus ui_caption_height().
#pragma once

#include "platform/sdl3.h"

inline constexpr int kCaptionH = 30;
inline constexpr int kCaptionBtnW = 36, kCaptionBtnH = 22;
inline constexpr int kContentW = 480, kContentH = 640, kMiniH = 185, kCoverOnlySide = 260;

extern int g_mini_mode;             // mini mode (may stay set under cover-only mode)
extern int g_cover_only;            // cover-only mode; drawing follows it over mini mode
extern int g_mini_toggle_pending;   // requests, consumed by ui_window_mode_requests
extern int g_cover_toggle_pending;
extern int g_libview_open;          // a side pane widens the window: both toggles are refused

// Maximize-button tooltip (the cover-only button is this window's maximize box).
extern int g_max_tip_hover_prev;
extern Uint64 g_max_tip_until;
extern int g_max_tip_seen;

// The three buttons in window pixels: 0 mini mode, 1 cover-only, 2 close,
// spread evenly over a caption `win_w` wide.
void titlebar_btn_rects(int win_w, SDL_Rect out[3]);
// 0, 1 or 2 for a point in that button (left and top edges inclusive, right
// and bottom exclusive), -1 in the caption strip elsewhere, -2 below it or
// outside the window.
int titlebar_hit_test(int win_w, int x, int y);

// Makes the borderless window's top strip its caption: turns the content
// offset on and installs the hit test. False when the video driver cannot
// drag by hit test (the caption is still drawn and its buttons work).
bool UiCaption_Install(SDL_Window* window);
void UiCaption_Remove(SDL_Window* window);
// kCaptionH once installed, else 0 (a window without our caption).
int ui_caption_height();

// A left-button press at window pixels (x, y): performs the caption button
// there (mini request unless cover-only mode is on, cover-only request, or a
// quit event) and returns its index; -1 when the press is not on a button.
int ui_caption_press(SDL_Window* window, float x, float y);

// The content size of the current mode.
void ui_mode_content_size(int* w, int* h);
// Performs and clears the pending requests (mini first), resizing the
// window; logs each toggle or refusal.
void ui_window_mode_requests(SDL_Window* window);

// The pointer in window pixels; false (and far-away coordinates) while it is
// not over the window. Tests replace the source.
bool ui_pointer_window(float* x, float* y);
// The same in content coordinates.
bool ui_pointer(float* x, float* y);
void ui_set_pointer_source(bool (*source)(float* x, float* y));

// 1 while the pointer is over the cover-only (maximize) button.
int ui_maximize_hover(SDL_Window* window);

// The caption strip at the window's top (full-window coordinates).
void draw_caption(SDL_Renderer* r, int win_w);
// The maximize tooltip, in content coordinates under the caption; updates
// its hover state and timer.
void draw_max_tip(SDL_Renderer* r, SDL_Window* window);
