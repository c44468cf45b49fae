// Keyboard commands, matched by scancode (the physical key), so the bindings
// do not move with the keyboard layout. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "platform/sdl3.h"

struct AppContext;

SDL_AppResult handle_key_down(AppContext* c, const SDL_KeyboardEvent* key);
// Queues a key press of `scancode` for the main window, executed by the key
// handler on a later pass (buttons act through the keys of their commands).
void menu_push_key(AppContext* c, SDL_Scancode scancode);
// Files chosen in the Open dialog become the playlist (a remote source's
// mixer track stops first); returns the rows made, 0 for none chosen.
int playlist_take_chosen(AppContext* c, const std::vector<std::string>& chosen);
// Forgets the double-press state of Left and Right (start-up).
void key_commands_reset();
