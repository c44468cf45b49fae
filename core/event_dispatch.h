// SDL_AppEvent: window, audio-device, drop and key events become changes of
// the application record and playback actions. Main thread only.
#pragma once

#include "platform/sdl3.h"

struct AppContext;

// Forgets a drop batch and the hot-plug stamp (start-up).
void event_dispatch_reset();
// How long a notice stays in the window's notice line.
inline constexpr Uint64 kNoticeMs = 4000;
// A notice for the user: shown in the window's notice line (and logged),
// never as a system box, so the frame loop goes on.
void core_message_box(AppContext* c, SDL_MessageBoxFlags flags, const char* title, const char* text);
