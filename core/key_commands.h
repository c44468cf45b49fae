// Keyboard commands, matched by scancode (the physical key), so the bindings
// do not move with the keyboard layout. Main thread only.
#pragma once

#include "platform/sdl3.h"

struct AppContext;

SDL_AppResult handle_key_down(AppContext* c, const SDL_KeyboardEvent* key);
// Forgets the double-press state of Left and Right (start-up).
void key_commands_reset();
