// Questions for the user asked in the player window: the frame loop goes on
// drawing and playing while one waits for its answer. Main thread only.
#pragma once

#include <functional>

#include "platform/sdl3.h"

struct AppContext;

// What to do with the answer: the id of the button pressed, or -1 when the
// question could not be asked (no window, no desktop, another question shown).
using QuestionDone = std::function<void(AppContext* c, int answer)>;

// Asks `box` (its title, message and buttons). A hook or
// SONAVEIL_MESSAGEBOX_ANSWER answers at once (SDL_ShowMessageBox), so does
// the lack of a window or a desktop (-1); otherwise the box is shown over the
// player column (mini and cover-only modes end for it) until a button is clicked, Return presses the default button
// or Escape the escape button, and `done` runs then. True when `done` has
// already run.
bool window_question_ask(AppContext* c, const SDL_MessageBoxData& box, QuestionDone done);
bool window_question_shown();
// Keys and presses while a question is shown go to it (true: consumed;
// nothing else acts under it).
bool window_question_key(AppContext* c, SDL_Scancode sc);
bool window_question_press(AppContext* c, float x, float y);
void window_question_draw(SDL_Renderer* r);
// Forgets a shown question without an answer (start-up of a new run).
void window_question_reset();
