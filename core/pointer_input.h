// Pointer input of the player window: presses are matched against the
// rectangles the view stored as it drew (and the fixed places of the player
// column), motion drives the volume and progress drags, a release ends them.
// Coordinates arrive in window pixels; the caption strip takes its own
// presses, everything below it is tested in content pixels. Main thread only.
#pragma once

#include "platform/sdl3.h"

struct AppContext;

extern int g_mouse_dragging_volume, g_mouse_dragging_progress;
extern Uint64 g_last_viz_click_ticks, g_last_art_click_ticks;

SDL_AppResult handle_mouse_down(AppContext* c, const SDL_MouseButtonEvent* e);
SDL_AppResult handle_mouse_motion(AppContext* c, const SDL_MouseMotionEvent* e);
SDL_AppResult handle_mouse_up(AppContext* c, const SDL_MouseButtonEvent* e);
// Forgets drags and double-press records (start-up).
void pointer_input_reset();
