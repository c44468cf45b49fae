// Drawing primitives of the player window: one-line text (plain, fitted with
// "...", centred with "…", scrolling marquee), rounded rectangles and
// capsules made of one-pixel scan lines, the focus ring, and the one
// accessibility switch the animations consult.
//
// Contract:
// - Main thread only, on the main window's renderer, during a frame. Every
//   line of text is rendered once into a texture that the module keeps
//   (least recently used first out, at most 384 lines and 8 MB), keyed by
//   renderer, font, colour and text; the marquee and the shortened lines
//   draw from the same textures. UiDraw_Shutdown destroys them and must run
//   before the renderer goes (a texture whose renderer went is rendered
//   again, never drawn).
// - Every function draws nothing rather than fail: a null renderer, font or
//   text, a failed measure, render or texture ends the call silently. No
//   function logs.
// - Text is measured and rendered through the text layer (ui/ui_text.h), so
//   runs of Latin, CJK, Hangul and symbol characters each use a face that has
//   them. Text is drawn opaque; coordinates are window pixels.
#pragma once

#include <string>
#include <vector>

#include "platform/sdl3.h"
#include "ui/ui_text.h"

// One line whose top edge is at y; x is its left edge, or its centre when
// `center` is set.
void draw_text(SDL_Renderer* r, UiFont* font, const char* text, float x, float y, Uint8 cr, Uint8 cg, Uint8 cb,
               bool center);
// As draw_text; a text wider than maxw becomes a prefix of whole characters
// followed by "...". maxw below 30 draws nothing; a text of at most four
// bytes is never shortened.
void draw_text_fitted(SDL_Renderer* r, UiFont* font, const char* s, float x, float y, Uint8 cr, Uint8 cg, Uint8 cb,
                      float maxw, bool center);
// A centred line ending in "…" when wider than max_w. The last shortened
// line is cached by font, width and the whole text.
void draw_text_center_ellipsis(SDL_Renderer* r, UiFont* font, const char* text, float center_x, float y, float max_w,
                               Uint8 cr, Uint8 cg, Uint8 cb);
// A centred line; wider than max_w it scrolls left at 38 px/s without end,
// starting left-aligned in its box when the text changes.
void draw_text_center_marquee(SDL_Renderer* r, UiFont* font, const char* text, float center_x, float y, float max_w,
                              Uint8 cr, Uint8 cg, Uint8 cb);
// A label inside `box`: centred in it, or `pad` in from its left edge, and
// centred in its height (a box of height 0 puts the text's top at box.y).
// Wider than the box less `pad` on each side it is drawn in `smaller` when
// that fits (nullptr: no smaller size), else shortened with "...".
void draw_text_in_box(SDL_Renderer* r, UiFont* font, UiFont* smaller, const char* text, const SDL_FRect& box, float pad,
                      Uint8 cr, Uint8 cg, Uint8 cb, bool center);
// The height of a line of `font` that holds Latin and CJK text; 0 without a
// font.
int ui_text_height(UiFont* font);
// Filled, opaque; the blend mode is left as it is.
void draw_round_rect(SDL_Renderer* r, float x, float y, float w, float h, float radius, Uint8 cr, Uint8 cg,
                     Uint8 cb);
// Filled pill (radius half the smaller side), alpha-blended; a box narrower
// than high gives a circle of its width.
void draw_capsule_alpha(SDL_Renderer* r, float x, float y, float w, float h, const Uint8* rgb, Uint8 alpha);
// A disc of one-pixel rows (y = -radius, -radius + 1, ... while y <= radius)
// in the current draw colour and blend mode.
void draw_filled_circle(SDL_Renderer* r, float cx, float cy, float radius);
// The 2 px focus ring in the theme's accent over its background colour.
void draw_focus_ring(SDL_Renderer* r, float x, float y, float w, float h);

// What draw_text_fitted draws: `s` itself when it fits (or is at most four
// bytes, or cannot be measured), else the longest prefix of whole characters
// that fits with "..." appended (the shortest tried when none fits).
// False only for a null font or text.
bool ui_fit_text(UiFont* font, const char* s, float maxw, std::string* out);
// The text cut to whole characters so that it plus "…" fits max_w (at
// least 8 px are kept for the text), at most 504 bytes before the "…".
// False when the font cannot measure.
bool ui_ellipsis_cut(UiFont* font, const char* text, float max_w, std::string* out);

// The last line shortened by ui_ellipsis_cut, kept so that the character
// walk runs only when the font, the width, the text or `tag` (anything else
// the line depends on) changes.
struct UiEllipsisCache {
  UiFont* font = nullptr;
  float max_w = -1.0f;
  std::string text, tag, result;
  // The cut line, or NULL when the font cannot measure.
  const char* get(UiFont* f, const char* s, float w, const char* with_tag = "");
};

// 1 when animations should jump to their end state. A setting given with
// ui_set_reduce_motion_setting wins; otherwise the desktop's answer at the
// first call is kept for the run (off when no desktop says).
int ui_reduce_motion();
// -1 follows the desktop; 0 or 1 force the answer.
void ui_set_reduce_motion_setting(int value);

// The millisecond tick the animations run on: SDL's, unless a source was
// set (tests step time with one; nullptr restores SDL's).
Uint64 ui_ticks();
void ui_set_tick_source(Uint64 (*now_ms)());
// While held, ui_ticks() answers the tick it had when the hold began: every
// part of one frame is drawn at the same moment, however often it is drawn.
void ui_ticks_hold(bool hold);

// As ui_fit_text, from a cache of the last 128 results; the text stays valid
// until the next call. nullptr for a null font or text.
const char* ui_fit_text_kept(UiFont* font, const char* s, float maxw);

// Where texts were drawn, for the layout checks of the tests: while
// recording is on, every line drawn adds its box (window pixels of the
// drawing area) and, for the fitted, shortened and scrolling lines, the box
// it had to fit (its height 0: only the width is given).
struct UiTextBox {
  std::string text;
  SDL_FRect box{};
  bool has_parent = false;
  SDL_FRect parent{};
};
// Turns recording on or off; either way the boxes kept so far are dropped.
void ui_text_record(bool on);
// The boxes recorded since the last call (they are handed over).
std::vector<UiTextBox> ui_text_recorded();
// Lines rasterised since start: a frame that drew only texts it drew before
// adds none.
Uint64 ui_text_lines_rendered();

// Destroys the kept textures and forgets the caches.
void UiDraw_Shutdown();
