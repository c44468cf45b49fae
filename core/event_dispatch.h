// SDL_AppEvent: window, audio-device, drop and key events become changes of
// the application record and playback actions. Main thread only.
#pragma once

#include "platform/sdl3.h"

struct AppContext;

// Forgets a drop batch and the hot-plug stamp (start-up).
void event_dispatch_reset();
// Shows a modal message box over the main window.
void core_message_box(AppContext* c, SDL_MessageBoxFlags flags, const char* title, const char* text);
