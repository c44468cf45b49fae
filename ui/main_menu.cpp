// The main menu and the About box.
#include "ui/main_menu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ui/now_playing.h"
#include "ui/window_caption.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"
#include "ui/ui_theme.h"

// Draws the drop-down menu, its language submenu, the About box and the question box, and tells
// which row or button lies under a point. draw_menu stores the two menu panels as it draws them,
// and menu_row_at and menu_lang_at test against those, so a menu that has not been drawn yet can't
// be hit. The question box stores nothing: drawing and hit test compute the same layout from the
// view. This table fixes the row order, which the row hit test and the submenu's position depend
// on.
const int g_menu_row_item[kMenuRows] = {MM_OPEN_MUSIC, MM_OPEN_FOLDER, MM_LIBRARY, MM_LIBMGR,  MM_EXIT,  MM_SEP_A,
                                        MM_PLAYLIST,   MM_THEME,       MM_MINI,    MM_COVER,   MM_SEP_C, MM_CONFIG,
                                        MM_SEP_D,      MM_LANGUAGE,    MM_SEP_E,   MM_ABOUT};
int g_menu_open = 0, g_menu_lang_open = 0;
int g_menu_hover = -1, g_menu_lang_hover = -1;
int g_menu_btn_hover = 0;
SDL_FRect g_menu_panel = {0, 0, 0, 0}, g_menu_lang_panel = {0, 0, 0, 0};
float g_about_scroll_y = 0.0f;

namespace {

// Ties a menu item to its ui_str text and its key hint. MM_LANGUAGE has no entry, so the label and
// hint functions answer for it before the lookup.
struct ItemText {
  int item, id;
  const char* hint;
};
const ItemText kItems[] = {{MM_OPEN_MUSIC, UI_MENU_OPEN_MUSIC, "O"}, {MM_OPEN_FOLDER, UI_MENU_OPEN_FOLDER, "D"},
                           {MM_LIBRARY, UI_MENU_LIBRARY, "L"},       {MM_LIBMGR, UI_MENU_LIBMGR, "M"},
                           {MM_EXIT, UI_MENU_EXIT, "ESC"},           {MM_PLAYLIST, UI_MENU_PLAYLIST, "P"},
                           {MM_THEME, UI_MENU_THEME, "TAB"},         {MM_MINI, UI_MENU_MINI, ""},
                           {MM_COVER, UI_MENU_COVER, ""},            {MM_CONFIG, UI_MENU_CONFIG, "C"},
                           {MM_ABOUT, UI_MENU_ABOUT, "A"}};

const ItemText* find(int item) {
  for (const ItemText& t : kItems)
    if (t.item == item) return &t;
  return nullptr;
}

UiFont* body() { return g_font_body ? g_font_body : g_font_small; }

// The sizes are zeroed first, so a null font or an empty string measures 0 by 0.
void measure(UiFont* f, const char* s, int* w, int* h) {
  *w = *h = 0;
  if (f && s && *s) UiText_Measure(f, s, std::strlen(s), w, h);
}

void fill(SDL_Renderer* r, float x, float y, float w, float h, Uint8 cr, Uint8 cg, Uint8 cb, Uint8 a = 255) {
  SDL_SetRenderDrawColor(r, cr, cg, cb, a);
  const SDL_FRect f{x, y, w, h};
  SDL_RenderFillRect(r, &f);
}

const char* lang_name(int j) { return j == 0 ? "English" : UI_LANG_NAME[j]; }

void draw_submenu(SDL_Renderer* r, UiFont* f) {
  int lw = 0;
  for (int j = 0; j < UI_LANG_COUNT; j++) {
    int w, h;
    measure(f, lang_name(j), &w, &h);
    lw = std::max(lw, w);
  }
  // Names start 26 pixels in, behind the marker dot, which leaves 18 to the right of the widest.
  const float w = (float)lw + 44, h = 272;
  const SDL_FRect& m = g_menu_panel;
  float x = m.x + m.w + 2;
  // A submenu that would pass x 472 is put on the left of the menu instead.
  if (x + w > 472) x = m.x - 2 - w;
  // 13 is the index of MM_LANGUAGE in g_menu_row_item; moving that row means changing this number
  // too.
  float y = m.y + 13 + 26.0f * 13;  // the Language row
  // With the height of 272, the cap of 360 keeps the bottom edge at 632 or above, inside the 640
  // pixel window.
  y = std::min(y, 360.0f);
  fill(r, x, y, w, h, 30, 30, 30, 245);
  g_menu_lang_panel = SDL_FRect{x, y, w, h};
  for (int j = 0; j < UI_LANG_COUNT; j++) {
    const float ry = y + 24.0f * j;
    // The highlight covers ry + 5 to ry + 27, inside the 24 pixel band from ry + 4 that
    // menu_lang_at assigns to the same language.
    if (j == g_menu_lang_hover) fill(r, x + 4, ry + 5, w - 8, 22, 180, 140, 40, 220);
    const bool current = j == g_lang;
    if (current) {
      SDL_SetRenderDrawColor(r, g_theme.accent[0], g_theme.accent[1], g_theme.accent[2], 255);
      draw_filled_circle(r, x + 14, ry + 16, 3);
    }
    const Uint8 c = current ? 255 : 205;
    draw_text(r, f, lang_name(j), x + 26, ry + 7, c, current ? 248 : 205, current ? 225 : 205, false);
  }
}

}  // namespace

// The Language label stays English whatever g_lang is; separators and unknown items give an empty
// string, not null.
const char* menu_item_label(int item) {
  if (item == MM_LANGUAGE) return "Language";
  const ItemText* t = find(item);
  return t ? ui_str(t->id) : "";
}

const char* menu_item_hint(int item) {
  if (item == MM_LANGUAGE) return "\xC2\xBB";  // »
  const ItemText* t = find(item);
  return t ? t->hint : "";
}

bool menu_item_is_separator(int item) {
  return item == MM_SEP_A || item == MM_SEP_C || item == MM_SEP_D || item == MM_SEP_E;
}

// Rows are 26 high below a padding of 13. With the panel at y 40, a pointer at 113 gives 60 / 26 =
// row 2, MM_LIBRARY. The padding at the bottom works out as row 16, which the range check refuses,
// and separators count as no row.
int menu_row_at(float x, float y) {
  const SDL_FRect& m = g_menu_panel;
  if (!g_menu_open || m.w <= 0 || x < m.x || x > m.x + m.w || y < m.y + 13 || y > m.y + m.h) return -1;
  const int row = (int)((y - m.y - 13) / 26);
  if (row < 0 || row >= kMenuRows || menu_item_is_separator(g_menu_row_item[row])) return -1;
  return row;
}

int menu_lang_at(float x, float y) {
  const SDL_FRect& s = g_menu_lang_panel;
  if (!g_menu_open || !g_menu_lang_open || s.w <= 0 || x < s.x || x > s.x + s.w || y < s.y || y > s.y + s.h)
    return -1;
  const int j = (int)((y - s.y - 4) / 24);
  // The sign is tested separately because the cast rounds toward zero: a point 3 pixels above the
  // first row would otherwise become row 0.
  return y - s.y - 4 >= 0 && j >= 0 && j < UI_LANG_COUNT ? j : -1;
}

// The panels keep their last place until the next draw_menu, but both hit tests check g_menu_open
// first and so find nothing.
void menu_close_all() {
  g_menu_open = 0;
  g_menu_lang_open = 0;
  g_menu_hover = -1;
  g_menu_lang_hover = -1;
  g_force_redraw = 1;
}

void draw_menu(SDL_Renderer* r) {
  if (!r) return;
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  const SDL_FRect b = g_menu_btn;
  float mx = 0, my = 0;
  const int hover = ui_pointer(&mx, &my) && mx >= b.x && mx <= b.x + b.w && my >= b.y && my <= b.y + b.h ? 1 : 0;
  // A change of hover asks for another frame, so the button's colour follows the pointer even when
  // nothing else changes.
  if (hover != g_menu_btn_hover) g_force_redraw = 1;
  g_menu_btn_hover = hover;
  Uint8 bar[3] = {190, 190, 190};
  if (g_menu_open) {
    fill(r, b.x, b.y, b.w, b.h, 60, 60, 60, 235);
    bar[0] = 250, bar[1] = 220, bar[2] = 120;
  } else if (g_menu_btn_hover) {
    bar[0] = 218, bar[1] = 165, bar[2] = 32;
  }
  for (int i = 0; i < 3; i++) fill(r, b.x + 7, b.y + 5 + 6.0f * i, b.w - 14, 3, bar[0], bar[1], bar[2]);
  UiFont* f = body();
  // Cleared before the early return below, so a frame with the menu closed, or without a font,
  // leaves no area to hit.
  g_menu_panel = SDL_FRect{0, 0, 0, 0};
  g_menu_lang_panel = SDL_FRect{0, 0, 0, 0};
  if (!g_menu_open || !f) {
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
    return;
  }
  int tw = 0, fh = 0;
  for (int item : g_menu_row_item) {
    if (menu_item_is_separator(item)) continue;
    int w, h;
    measure(f, menu_item_label(item), &w, &h);
    tw = std::max(tw, w);
    fh = std::max(fh, h);
  }
  // The text width plus 84, held between 190 and 300: the limits 106 and 216 are those widths less
  // 84, so there is no jump. A widest label of 150 gives 234.
  const float pw = tw < 106 ? 190.0f : tw > 216 ? 300.0f : (float)tw + 84;
  const float px = b.x, py = b.y + b.h + 2, ph = 26.0f * kMenuRows + 26;
  fill(r, px, py, pw, ph, 30, 30, 30, 240);
  g_menu_panel = SDL_FRect{px, py, pw, ph};
  for (int row = 0; row < kMenuRows; row++) {
    const int item = g_menu_row_item[row];
    const float top = py + 13 + 26.0f * row;
    if (menu_item_is_separator(item)) {
      fill(r, px + 10, top + 13, pw - 20, 1, 74, 74, 74);
      continue;
    }
    // The Language row stays lit while its submenu is open, even with the pointer elsewhere; its
    // text brightens only under the pointer.
    const bool hot = row == g_menu_hover || (item == MM_LANGUAGE && g_menu_lang_open);
    if (hot) fill(r, px + 4, top + 1, pw - 8, 24, 180, 140, 40, 220);
    const bool hovered = row == g_menu_hover;
    // Uses the tallest label's height for every row, so labels and hints share one vertical
    // offset.
    draw_text(r, f, menu_item_label(item), px + 14, top + (26 - fh) / 2.0f, hovered ? 255 : 205, hovered ? 245 : 205,
              hovered ? 210 : 205, false);
    const char* hint = menu_item_hint(item);
    if (*hint) {
      int w, h;
      measure(f, hint, &w, &h);
      draw_text(r, f, hint, px + pw - 14 - w, top + (26 - fh) / 2.0f, 150, 150, 150, false);
    }
  }
  // Runs after g_menu_panel is stored, since the submenu takes its place from it, and last, so it
  // lies on top.
  if (g_menu_lang_open) draw_submenu(r, f);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}

void draw_about_overlay(SDL_Renderer* r, const AboutView* v) {
  if (!r || !v || !v->visible) return;
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  fill(r, 0, 0, 480, 640, 0, 0, 0, 180);
  fill(r, 60, 120, 360, 400, 30, 30, 30, 240);
  fill(r, 60, 120, 360, 36, 60, 60, 60);
  if (g_font_meta) draw_text(r, g_font_meta, ui_str(UI_ABOUT_TITLE), 70, 126, 230, 230, 230, false);
  if (g_font_title) draw_text(r, g_font_title, "Sonaveil", 240, 185, 220, 220, 220, true);
  if (g_font_body) draw_text(r, g_font_body, "v1.5.450", 240, 213, 180, 180, 180, true);
  UiFont* small = g_font_small ? g_font_small : g_font_meta;
  if (small && !v->build.empty()) draw_text_fitted(r, small, v->build.c_str(), 240, 245, 150, 150, 150, 320, true);
  fill(r, 90, 279, 300, 1, 80, 80, 80);
  if (small) {
    static const int kCred[8] = {UI_CRED_HEAD,  UI_CRED_SDL3,   UI_CRED_TTF,  UI_CRED_IMG,
                                 UI_CRED_MIXER, UI_CRED_FFMPEG, UI_CRED_SOXR, UI_CRED_AIRPLAY};
    // Moves the credits half a pixel per drawn frame. Eight lines of 22 pixels repeat after 176,
    // so the step after 175.5 goes back to 0, which looks the same as 176 would.
    if (g_about_scroll_y >= 175.5f) g_about_scroll_y -= 175.5f;
    else g_about_scroll_y += 0.5f;
    const SDL_Rect clip{60, 287, 360, 198};
    SDL_SetRenderClipRect(r, &clip);
    // Runs through the eight lines twice, so the second copy follows as the first scrolls out at
    // the top.
    for (int i = 0; i < 16; i++) {
      const float y = 287 - g_about_scroll_y + 22.0f * i;
      if (y <= 265 || y >= 485) continue;
      const Uint8 g = i % 8 == 0 ? 200 : 170;
      draw_text(r, small, ui_str(kCred[i % 8]), 240, y, g, g, g, true);
    }
    // Without this reset the closing line at y 500, and later drawing, would be cut to the
    // credits' area.
    SDL_SetRenderClipRect(r, nullptr);
    draw_text(r, small, ui_str(UI_ABOUT_CLOSE), 240, 500, 150, 150, 150, true);
  }
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}

// ---- the window's question box -------------------------------------------------------

namespace {

constexpr float kQBoxX = 40, kQBoxW = 400, kQTitleH = 36, kQLineH = 20, kQButtonW = 100, kQButtonH = 30;
constexpr int kQMaxLines = 12;

UiFont* question_font() { return g_font_small ? g_font_small : g_font_meta; }

float text_w(UiFont* font, const std::string& s) {
  int w = 0, h = 0;
  return font && UiText_Measure(font, s.c_str(), s.size(), &w, &h) ? (float)w : 0.0f;
}

// The box's top edge and height for `lines` lines of text.
void question_frame(size_t lines, float* top, float* height) {
  *height = kQTitleH + 16 + kQLineH * (float)lines + 16 + kQButtonH + 16;
  *top = std::max(20.0f, (640 - *height) / 2);
}

// Centres the row of buttons in the box: two take 216 pixels, so they start at 40 + 184 / 2 = 132
// and at 248. `lines` must be the count question_lines gives for the same text, font and width, or
// the buttons land at another height.
SDL_FRect question_button(const QuestionView* v, size_t lines, int i) {
  float top, height;
  question_frame(lines, &top, &height);
  const int n = (int)v->buttons.size();
  const float gap = 16, row = n * kQButtonW + (n - 1) * gap;
  return SDL_FRect{kQBoxX + (kQBoxW - row) / 2 + i * (kQButtonW + gap), top + height - 16 - kQButtonH, kQButtonW,
                   kQButtonH};
}

}  // namespace

// Breaks the text at newlines, then fills lines word by word up to max_w. An empty paragraph gives
// a blank line, as does an empty text. Without a font nothing is wrapped, and just the newlines
// count.
std::vector<std::string> question_lines(UiFont* font, const std::string& text, float max_w) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size() && out.size() < (size_t)kQMaxLines) {
    const size_t nl = text.find('\n', at);
    const std::string para = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    std::string line;
    size_t w = 0;
    while (w < para.size()) {
      size_t end = para.find(' ', w);
      if (end == std::string::npos) end = para.size();
      const std::string word = para.substr(w, end - w);
      const std::string tried = line.empty() ? word : line + " " + word;
      // A word too wide by itself still gets its own line, because an empty line takes any word;
      // the drawing fits it to the box afterwards.
      if (!line.empty() && font && text_w(font, tried) > max_w) {
        out.push_back(line);
        line = word;
      } else {
        line = tried;
      }
      w = end + 1;
    }
    out.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // The outer loop checks the limit between paragraphs, so one long paragraph can run past 12
  // lines and is cut here.
  if (out.size() > (size_t)kQMaxLines) out.resize(kQMaxLines);
  return out;
}

void draw_question_overlay(SDL_Renderer* r, const QuestionView* v) {
  if (!r || !v || !v->visible) return;
  UiFont* font = question_font();
  const std::vector<std::string> lines = question_lines(font, v->text, kQBoxW - 40);
  float top, height;
  question_frame(lines.size(), &top, &height);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  fill(r, 0, 0, 480, 640, 0, 0, 0, 180);
  fill(r, kQBoxX, top, kQBoxW, height, 30, 30, 30, 245);
  fill(r, kQBoxX, top, kQBoxW, kQTitleH, 60, 60, 60);
  if (g_font_meta) draw_text_fitted(r, g_font_meta, v->title.c_str(), kQBoxX + 10, top + 6, 230, 230, 230, kQBoxW - 20, false);
  for (size_t i = 0; i < lines.size(); i++)
    if (font) draw_text_fitted(r, font, lines[i].c_str(), kQBoxX + 20, top + kQTitleH + 16 + kQLineH * (float)i, 210, 210,
                               210, kQBoxW - 40, false);
  for (int i = 0; i < (int)v->buttons.size(); i++) {
    const SDL_FRect b = question_button(v, lines.size(), i);
    const bool focus = i == v->focus;
    fill(r, b.x, b.y, b.w, b.h, focus ? 180 : 70, focus ? 140 : 70, focus ? 40 : 70);
    if (font) draw_text_fitted(r, font, v->buttons[(size_t)i].c_str(), b.x + b.w / 2, b.y + 7, 240, 240, 240, b.w - 8, true);
  }
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}

// Returns the index into v->buttons, or -1 when the box is hidden or the point is in a gap. Lines
// are wrapped again with the font and width of draw_question_overlay, so the two must change
// together.
int question_button_at(const QuestionView* v, float x, float y) {
  if (!v || !v->visible) return -1;
  const size_t lines = question_lines(question_font(), v->text, kQBoxW - 40).size();
  for (int i = 0; i < (int)v->buttons.size(); i++) {
    const SDL_FRect b = question_button(v, lines, i);
    if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) return i;
  }
  return -1;
}
