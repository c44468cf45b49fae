// The playlist pane's drawing and row names.
#include "ui/playlist_pane.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"

// Lays out and draws the playlist pane from x 480 rightward, and supplies the text and scroll
// position of its rows. Each draw first recomputes these globals from the window width, then
// corrects the view's scroll offset, and draws only the rows in sight. Row text comes from the
// view's cached names where loaded, otherwise from the file path. The globals keep the geometry of
// the last draw; an empty list leaves them untouched.
float g_pl_panel_x = 490, g_pl_panel_w = 460, g_pl_exit_x = 0, g_pl_exit_y = 32, g_pl_list_y = 70, g_pl_chk_x = 500;
float g_pl_playck_x = 0, g_pl_playck_y = 564, g_pl_playck_w = 0, g_pl_clrck_x = 0, g_pl_clrck_y = 564,
      g_pl_clrck_w = 0;

namespace {

void fill(SDL_Renderer* r, float x, float y, float w, float h, Uint8 cr, Uint8 cg, Uint8 cb, Uint8 a = 255) {
  SDL_SetRenderDrawColor(r, cr, cg, cb, a);
  const SDL_FRect f{x, y, w, h};
  SDL_RenderFillRect(r, &f);
}

void frame(SDL_Renderer* r, float x, float y, float w, float h) {
  fill(r, x, y, w, 1, 110, 116, 128);
  fill(r, x, y + h - 1, w, 1, 110, 116, 128);
  fill(r, x, y, 1, h, 110, 116, 128);
  fill(r, x + w - 1, y, 1, h, 110, 116, 128);
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A prefix of at most `max` bytes that ends on a character boundary.
std::string cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped; while it is a continuation byte the cut moves back. "ab" plus
  // a two-byte character, cut at 3, gives "ab".
  size_t n = max;
  while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

}  // namespace

TrackNameCache playlist_row_names(const std::string& path, const std::string& cue_title,
                                  const std::string& cue_artist, bool cue_active) {
  TrackNameCache t;
  if (cue_active && !cue_title.empty()) {
    t.title = cut(cue_title, 255);
    t.artist = cut(cue_artist, 255);
  } else {
    // Without a cue title the file name serves, less its last extension: "/m/a.b.flac" gives
    // "a.b". The artist stays empty, which makes playlist_row_text leave out the dash.
    std::string name = base_name(path);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    t.title = cut(name, 250);
  }
  t.loaded = 1;
  return t;
}

std::string playlist_row_text(const PlaylistPaneView* v, int i) {
  // Holds two names of 255 bytes, the limit playlist_row_names keeps, plus the row number and
  // separators.
  char buf[576];
  // The name list may be absent or shorter than the paths; such rows fall back to the file name
  // with its extension.
  const TrackNameCache* n = v->names && i < (int)v->names->size() ? &(*v->names)[i] : nullptr;
  if (n && n->loaded) {
    if (!n->artist.empty())
      std::snprintf(buf, sizeof buf, "%d. %s - %s", i + 1, n->artist.c_str(), n->title.c_str());
    else
      std::snprintf(buf, sizeof buf, "%d. %s", i + 1, n->title.c_str());
  } else {
    std::snprintf(buf, sizeof buf, "%d. %s", i + 1, base_name(v->paths[i]).c_str());
  }
  return cut(buf, sizeof buf - 1);
}

// Moves the offset just far enough to show the selection, then clamps it so no blank rows trail
// the list. If 10 rows fit, count 30, sel 12 and scroll 0 give 3, showing rows 3 to 12. A negative
// sel ends at 0. The clamps come last, so the result is a valid first row even after the list has
// shrunk.
int playlist_pane_scroll(int count, int sel, int scroll) {
  const int v = std::min(count, kPlVisibleRows);
  if (sel < scroll) scroll = sel;
  if (sel >= scroll + v) scroll = sel - v + 1;
  if (scroll < 0) scroll = 0;
  if (scroll + v > count) scroll = std::max(count - v, 0);
  return scroll;
}

void draw_playlist_pane(SDL_Renderer* r, PlaylistPaneView* v) {
  const int count = v ? (int)v->paths.size() : 0;
  if (!r || count <= 0) return;
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  fill(r, 480, 0, (float)std::max(480, v->win_w - 480), 640, 0, 0, 0, 190);
  g_pl_panel_x = 490;
  // The panel never gets narrower than 460, and otherwise ends 10 pixels before the window's right
  // edge: a width of 1200 gives 700, from 490 to 1190.
  g_pl_panel_w = v->win_w < 960 ? 460.0f : (float)(v->win_w - 500);
  const float px = g_pl_panel_x, pw = g_pl_panel_w, right = px + pw, centre = px + pw / 2;
  g_pl_exit_x = right - 30, g_pl_exit_y = 32, g_pl_list_y = 70, g_pl_chk_x = px + 10;
  g_pl_playck_x = centre - 176, g_pl_playck_y = 564, g_pl_playck_w = 170;
  g_pl_clrck_x = centre + 6, g_pl_clrck_y = 564, g_pl_clrck_w = 130;
  fill(r, px, 30, pw, 580, 26, 28, 32, 245);
  fill(r, px, 30, pw, 30, 52, 56, 64);
  char head[128];
  // The UI string is the format itself, so each translation must take an integer and then a
  // string.
  std::snprintf(head, sizeof head, ui_str(UI_PL_HEADER), count, v->shuffle ? ui_str(UI_PL_SHUFFLE) : "");
  draw_text(r, g_font_meta, head, px + 8, 36, 232, 232, 236, false);
  fill(r, g_pl_exit_x, 32, 30, 26, 72, 76, 86);
  draw_text(r, g_font_meta, "\xC3\x97", g_pl_exit_x + 15, 37, 235, 239, 247, true);

  v->scroll = playlist_pane_scroll(count, v->sel, v->scroll);
  const int rows = std::min(count, kPlVisibleRows);
  UiFont* small = g_font_small ? g_font_small : g_font_meta;
  for (int k = 0; k < rows; k++) {
    const int i = v->scroll + k;
    const float y = 70.0f + 28.0f * k;
    // The selection colour wins when the selected row is also the current one.
    if (i == v->sel) fill(r, px + 4, y, pw - 8, 28, 170, 130, 40, 210);
    else if (i == v->current) fill(r, px + 4, y, pw - 8, 28, 90, 160, 255, 150);
    // The check list may be shorter than the paths; rows beyond its end count as unchecked.
    const bool on = i < (int)v->checked.size() && v->checked[i];
    if (on) fill(r, g_pl_chk_x, y + 7, 14, 14, 80, 190, 110);
    else fill(r, g_pl_chk_x, y + 7, 14, 14, 58, 64, 72);
    frame(r, g_pl_chk_x, y + 7, 14, 14);
    if (on && small) draw_text(r, small, "V", g_pl_chk_x + 7, y + 6, 0, 0, 0, true);
    const bool sel = i == v->sel;
    // The text starts 22 pixels after the box's left edge, so this width ends it 8 pixels inside
    // the panel: with right 950 and the box at 500 it runs from 522 to 942.
    draw_text_fitted(r, small, playlist_row_text(v, i).c_str(), g_pl_chk_x + 22, y + 1, sel ? 255 : 200,
                     sel ? 232 : 204, sel ? 120 : 210, right - 30 - g_pl_chk_x, false);
  }
  const bool any = v->check_n > 0;
  if (any) fill(r, g_pl_playck_x, 564, 170, 24, 46, 128, 72);
  else fill(r, g_pl_playck_x, 564, 170, 24, 40, 46, 52);
  fill(r, g_pl_clrck_x, 564, 130, 24, 44, 44, 52);
  if (small) {
    char btn[96];
    std::snprintf(btn, sizeof btn, ui_str(UI_LM_BTN_PLAYCK), v->check_n);
    draw_text(r, small, btn, g_pl_playck_x + 85, 569, any ? 235 : 140, any ? 244 : 144, any ? 210 : 150, true);
    draw_text(r, small, ui_str(UI_LM_BTN_CLRCK), g_pl_clrck_x + 65, 569, 200, 204, 210, true);
    // A tall font lifts the hint so that it still ends by y 639: a height of 20 moves it from 622
    // to 619.
    draw_text_fitted(r, small, ui_str(UI_PL_HINT), px + 10, std::min(622.0f, 639.0f - (float)ui_text_height(small)),
                     150, 154, 162, pw - 20, false);
  }
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}
