// The main menu (the hamburger button at the top left, its command column and
// the language submenu) and the About box over the player column.
//
// Contract:
// - Main thread only, on the window's renderer during a frame. Commands do
//   not act here: the core performs them (menu_exec posts the key of the same
//   command), so every action runs in the key handler.
// - Every draw stores the panels' rectangles; the core's pointer handling
//   asks menu_row_at / menu_lang_at, so presses match what was shown.
#pragma once

#include <string>
#include <vector>

#include "platform/sdl3.h"
#include "ui/ui_text.h"

enum {
  MM_OPEN_MUSIC = 0,
  MM_OPEN_FOLDER = 1,
  MM_LIBRARY = 2,
  MM_LIBMGR = 3,
  MM_EXIT = 4,
  MM_SEP_A = 5,
  MM_PLAYLIST = 6,
  MM_THEME = 7,
  MM_MINI = 8,
  MM_COVER = 9,
  MM_SEP_C = 10,
  MM_CONFIG = 11,
  MM_SEP_D = 13,
  MM_LANGUAGE = 14,
  MM_SEP_E = 15,
  MM_ABOUT = 16,
};
inline constexpr int kMenuRows = 16;
// The item of each row, top to bottom.
extern const int g_menu_row_item[kMenuRows];

extern int g_menu_open, g_menu_lang_open;
extern int g_menu_hover, g_menu_lang_hover;  // -1: none
extern int g_menu_btn_hover;
extern SDL_FRect g_menu_panel, g_menu_lang_panel;  // as last drawn (w 0: not drawn)
extern float g_about_scroll_y;

// The label of an item ("Language" for the Language item, "" for separators
// and unknown values) and its key hint ("" for none).
const char* menu_item_label(int item);
const char* menu_item_hint(int item);
bool menu_item_is_separator(int item);
// The menu row under (x, y) on the drawn menu (a command or the Language
// row; -1 for a separator or outside); the language under (x, y) on the
// drawn submenu (0..10, -1 outside).
int menu_row_at(float x, float y);
int menu_lang_at(float x, float y);
// Menu and submenu closed, hovers cleared, a redraw requested.
void menu_close_all();
// The button and, while open, the menu and the submenu.
void draw_menu(SDL_Renderer* r);

// What the About box shows besides its fixed texts.
struct AboutView {
  int visible = 0;
  std::string build;  // the build fingerprint line ("" for none)
};
// Draws the box and advances the credits by half a pixel.
void draw_about_overlay(SDL_Renderer* r, const AboutView* v);

// A question the program asks in its window (in place of a system box, which
// would stop the frame loop): a title, a text ('\n' starts a line, long lines
// wrap at word ends) and up to three buttons, centred over the player column.
struct QuestionView {
  int visible = 0;
  std::string title, text;
  std::vector<std::string> buttons;
  int focus = 0;  // the button Return presses
};
void draw_question_overlay(SDL_Renderer* r, const QuestionView* v);
// The button under (x, y) of the box as draw_question_overlay lays it out, or
// -1 (also for a hidden box).
int question_button_at(const QuestionView* v, float x, float y);
// The text broken into the lines the box shows, by `font`'s widths (without
// a font, at the '\n's only).
std::vector<std::string> question_lines(UiFont* font, const std::string& text, float max_w);
