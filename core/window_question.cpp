// Questions asked in the player window.
#include "core/window_question.h"

#include <string>
#include <vector>

#include "base/process_log.h"
#include "core/vidovod_odoriz.h"
#include "ui/main_menu.h"
#include "ui/window_caption.h"

namespace {

QuestionView s_view;               // [main]
std::vector<int> s_ids;            // the buttons' ids, in s_view's order
// -1 means that no button carries the flag; Escape then still closes the question, with the answer
// -1.
int s_return_id = -1, s_escape_id = -1;
QuestionDone s_done;

// The callback leaves s_done and the question is reset before it runs, so done may ask the next
// question at once; with s_view still visible, window_question_ask would refuse it. The id comes
// by value because the reset empties s_ids.
void answer(AppContext* c, int id) {
  QuestionDone done = std::move(s_done);
  write_logf("[UI] question \"%s\" answered %d in the window\n", s_view.title.c_str(), id);
  window_question_reset();
  g_force_redraw = 1;
  if (done) done(c, id);
}

}  // namespace

bool window_question_ask(AppContext* c, const SDL_MessageBoxData& box, QuestionDone done) {
  int chosen = -1;
  // An answer obtained here leaves a question already on show as it is.
  if (SDL_ShowMessageBox(&box, &chosen)) {
    if (done) done(c, chosen);
    return true;
  }
  // Nobody can answer this one, so done gets -1 now, possibly with a null c.
  if (!c || !c->window || !SDL_MessageBoxHasDesktop() || s_view.visible) {
    write_logf("[UI] question \"%s\" not asked (%s)\n", box.title ? box.title : "",
               s_view.visible ? "another question is open" : SDL_GetError());
    if (done) done(c, -1);
    return true;
  }
  // The box needs the whole column: mini and cover-only modes end.
  if (g_mini_mode || g_cover_only) {
    g_mini_mode = g_cover_only = 0;
    libview_close_window(c->window);
  }
  s_view = QuestionView{};
  s_ids.clear();
  s_return_id = s_escape_id = -1;
  s_view.visible = 1;
  s_view.title = box.title ? box.title : "";
  s_view.text = box.message ? box.message : "";
  // Buttons after the third are left out, together with their Return and Escape flags.
  for (int i = 0; i < box.numbuttons && i < 3; i++) {
    const SDL_MessageBoxButtonData& b = box.buttons[i];
    if (b.flags & SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT) {
      s_return_id = b.buttonID;
      // The button is not in s_ids yet, so the size is the index it is about to get: 1 for the
      // second button.
      s_view.focus = (int)s_ids.size();
    }
    if (b.flags & SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT) s_escape_id = b.buttonID;
    s_view.buttons.push_back(b.text ? b.text : "");
    s_ids.push_back(b.buttonID);
  }
  s_done = std::move(done);
  write_logf("[UI] question \"%s\" asked in the window\n", s_view.title.c_str());
  g_force_redraw = 1;
  return false;
}

bool window_question_shown() { return s_view.visible != 0; }

bool window_question_key(AppContext* c, SDL_Scancode sc) {
  if (!s_view.visible) return false;
  const int n = (int)s_ids.size();
  switch (sc) {
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER:
      // The focused button wins over the Return default, which counts only when focus points at no
      // button.
      if (s_view.focus >= 0 && s_view.focus < n) answer(c, s_ids[(size_t)s_view.focus]);
      else if (s_return_id >= 0) answer(c, s_return_id);
      break;
    case SDL_SCANCODE_ESCAPE:
      answer(c, s_escape_id);
      break;
    case SDL_SCANCODE_LEFT:
    case SDL_SCANCODE_RIGHT:
    case SDL_SCANCODE_TAB:
      if (n > 0) {
        // Adding n - 1 steps back without going negative: with 3 buttons, Left from 0 gives 2 and
        // Right from 2 gives 0.
        s_view.focus = (s_view.focus + (sc == SDL_SCANCODE_LEFT ? n - 1 : 1)) % n;
        g_force_redraw = 1;
      }
      break;
    default:
      break;
  }
  return true;
}

bool window_question_press(AppContext* c, float x, float y) {
  if (!s_view.visible) return false;
  const int i = question_button_at(&s_view, x, y);
  // A press beside the buttons is swallowed too, and the question stays open.
  if (i >= 0 && i < (int)s_ids.size()) answer(c, s_ids[(size_t)i]);
  return true;
}

void window_question_draw(SDL_Renderer* r) { draw_question_overlay(r, &s_view); }

void window_question_reset() {
  s_view = QuestionView{};
  s_ids.clear();
  s_return_id = s_escape_id = -1;
  s_done = nullptr;
}
