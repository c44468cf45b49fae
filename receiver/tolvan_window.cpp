/*
 * Shows the receiver's state in an SDL window and turns clicks into endpoint and language choices.
 * Every 500 ms the step function drains the log into two short queues and rebuilds a set of
 * ready-made texts from the shared receiver state; painting reads those texts, the queues and the
 * drop-down's own fields. Whatever changes the picture sets a dirty flag, and a step paints at
 * most once, after its events. A chosen endpoint leaves through pending_selection, a changed one
 * comes back through combo_selection, and closing the window clears running. A window must be
 * created before it is stepped and destroyed last.
 */
#include "receiver/tolvan_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

#include "bridge/nb_codec.h"
#include "platform/sdl3.h"
#include "receiver/receiver_state.h"
#include "receiver/tolvan_dashboard.h"
#include "receiver/tolvan_endpoints.h"
#include "receiver/tolvan_log.h"
#include "ui/ui_draw.h"
#include "ui/ui_text.h"

namespace {

constexpr int kW = kTolvanWindowW;
constexpr int kTimerMs = 500;
// Client coordinates, without the menu bar. The list shows 200 / 22 = 9 rows, and 9 * 22 plus a
// border pixel above and below makes exactly 200.
constexpr int kComboX = 16, kComboY = 366, kComboW = 1048, kComboFieldH = 28, kComboItemH = 22, kComboDropH = 200;
// Entry 0 is the default endpoint, so at most 15 numbered endpoints are listed.
constexpr int kMaxComboItems = 16;

struct Rgb {
  Uint8 r, g, b;
};
constexpr Rgb kCardFill{0x21, 0x26, 0x2D}, kCardBorder{0x30, 0x36, 0x3D}, kBox{0x0D, 0x11, 0x17},
    kText{0xE6, 0xED, 0xF3}, kMuted{0x8B, 0x94, 0x9E}, kAccent{0x2D, 0xD4, 0xBF}, kBlue{0x7C, 0x9C, 0xFF},
    kAmber{0xD2, 0x99, 0x22}, kRed{0xF8, 0x51, 0x49}, kTrack{0x2A, 0x30, 0x38};

// The player's text layer and families: DejaVu through fontconfig, with a
// face for Chinese chained behind each font.
UiFont* open_font(const char* family, const char* fallback, float px, bool bold) {
  // The result can still be null when the fallback does not open either; text_width and draw_text
  // accept that.
  UiFont* f = UiFont_Open(family, px, bold, "zh-cn");
  return f ? f : UiFont_Open(fallback, px, bold, "zh-cn");
}

}  // namespace

// State of one window. The receiver state and the endpoint list are borrowed and must outlive it;
// the SDL objects and fonts are released by TolvanWindow_Destroy.
struct TolvanWindow {
  ReceiverState* s = nullptr;
  const ReceiverEndpoints* dev = nullptr;
  SDL_Window* win = nullptr;
  SDL_Renderer* ren = nullptr;
  bool ttf = false;
  UiFont* ui = nullptr;
  UiFont* ui_bold = nullptr;
  UiFont* mono = nullptr;
  UiFont* small = nullptr;
  bool zh = false;
  // The texts being painted. refresh replaces the whole struct, so a change of state shows up only
  // after the next refresh.
  TolvanWindowTexts t;
  std::deque<std::string> events;  // newest last, at most 20
  std::deque<std::string> stats;   // newest last, at most 3
  // Drop-down and menu.
  std::vector<std::string> items;
  // Index into items, one above the endpoint index: 0 is the default endpoint, 3 is endpoint 2.
  int selection = 0;
  bool combo_open = false;
  // Item shown in the top row of the open list.
  int combo_scroll = 0;
  // Item index under the mouse, not a row number; -1 when there is none.
  int combo_hover = -1;
  bool menu_open = false;
  uint64_t next_timer_ms = 0;
  bool dirty = true;
  // Set once the user closes the window; later steps then return false without reading events.
  bool closed = false;
};

namespace {

// ---- drawing primitives --------------------------------------------------------

void color(TolvanWindow* w, Rgb c, Uint8 a = 255) { SDL_SetRenderDrawColor(w->ren, c.r, c.g, c.b, a); }

// Adds the menu bar's height here, as the other client-area helpers do, so layout numbers count
// from below the bar.
void fill(TolvanWindow* w, float x, float y, float wd, float ht, Rgb c) {
  color(w, c);
  SDL_FRect r{x, y + kTolvanMenuBarH, wd, ht};
  SDL_RenderFillRect(w->ren, &r);
}

void fill_round(TolvanWindow* w, int x, int y, int wd, int ht, int radius, Rgb c) {
  draw_round_rect(w->ren, (float)x, (float)(y + kTolvanMenuBarH), (float)wd, (float)ht, (float)radius, c.r, c.g, c.b);
}

// The border is a full card with a second one laid on top, 1 pixel smaller on each side. The
// radius shrinks by 1 as well, so the border keeps its width around the corners.
void ui_card(TolvanWindow* w, int x, int y, int wd, int ht, int radius = 12, Rgb inner = kCardFill) {
  fill_round(w, x, y, wd, ht, radius, kCardBorder);
  fill_round(w, x + 1, y + 1, wd - 2, ht - 2, radius - 1, inner);
}

// Gives 0 for a missing font, empty text or a failed measurement, so callers can add or subtract
// the result without a check.
int text_width(UiFont* f, const std::string& text) {
  int tw = 0, th = 0;
  if (!f || text.empty() || !UiText_Measure(f, text.c_str(), text.size(), &tw, &th)) return 0;
  return tw;
}

// Draws text with its top left at (x, y) of the client area; returns its
// width. A missing font draws nothing.
int draw_text(TolvanWindow* w, UiFont* f, const std::string& text, int x, int y, Rgb c) {
  if (!f || text.empty()) return 0;
  ::draw_text(w->ren, f, text.c_str(), (float)x, (float)(y + kTolvanMenuBarH), c.r, c.g, c.b, false);
  return text_width(f, text);
}

void draw_text_right(TolvanWindow* w, UiFont* f, const std::string& text, int right, int y, Rgb c) {
  draw_text(w, f, text, right - text_width(f, text), y, c);
}

// The box is the text width plus 8 pixels on each side and 24 pixels high; a 40-pixel text gives a
// box 56 wide.
void ui_badge(TolvanWindow* w, int x, int y, const std::string& text, Rgb c, Rgb inner = kCardFill) {
  int tw = text_width(w->small, text);
  int bw = tw + 16, bh = 12 + 8 + 4;
  fill_round(w, x, y, bw, bh, 8, c);
  fill_round(w, x + 1, y + 1, bw - 2, bh - 2, 7, inner);
  draw_text(w, w->small, text, x + 8, y + 4, c);
}

// Must stay equal to the width ui_badge computes, because paint_cards uses it to line up a badge's
// right edge.
int badge_width(TolvanWindow* w, const std::string& text) { return text_width(w->small, text) + 16; }

void ui_dot(TolvanWindow* w, int cx, Rgb c) { fill_round(w, cx - 5, 115, 10, 10, 5, c); }

void ui_metric(TolvanWindow* w, int x, int wd, const std::string& title, const std::string& value, Rgb c) {
  ui_card(w, x, 272, wd, 56);
  draw_text(w, w->small, title, x + 14, 280, kMuted);
  draw_text(w, w->mono, value, x + 14, 299, c);
}

// Word-wrapped text inside [x0, x1) from y0 down to y1.
void draw_wrapped(TolvanWindow* w, UiFont* f, const std::string& text, int x0, int y0, int x1, int y1, Rgb c) {
  // Lines are filled greedily. The bottom limit has 4 pixels of slack: from y0 = 42 to y1 = 82
  // lines fit at 42 and 60, while one at 78 would end at 96, past 86, and is left out with the
  // rest of the text.
  const int line_h = 18;
  std::string line;
  int y = y0;
  size_t i = 0;
  while (i <= text.size() && y + line_h <= y1 + 4) {
    size_t sp = text.find(' ', i);
    std::string word = text.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
    std::string trial = line.empty() ? word : line + " " + word;
    // A line takes its first word whatever its width, so a word wider than the box sticks out
    // instead of looping forever.
    if (!line.empty() && text_width(f, trial) > x1 - x0) {
      draw_text(w, f, line, x0, y, c);
      y += line_h;
      line = word;
    } else {
      line = trial;
    }
    if (sp == std::string::npos) break;
    i = sp + 1;
  }
  // The loop draws a line only when the next word overflows it, so the last line is still waiting
  // here.
  if (!line.empty() && y + line_h <= y1 + 4) draw_text(w, f, line, x0, y, c);
}

void triangle_down(TolvanWindow* w, int left, int right, int top, int bottom, Rgb c) {
  color(w, c);
  // One 1-pixel strip per row, narrowing from top to bottom. The combo arrow, 10 wide and 6 high,
  // starts 11 pixels wide and ends 1 pixel wide. The max keeps a height of 0 from dividing by
  // zero.
  for (int y = top; y <= bottom; ++y) {
    float k = (float)(y - top) / (float)std::max(1, bottom - top);
    float half = (right - left) / 2.0f * (1.0f - k);
    float mid = (left + right) / 2.0f;
    SDL_FRect r{mid - half, (float)(y + kTolvanMenuBarH), 2 * half + 1, 1};
    SDL_RenderFillRect(w->ren, &r);
  }
}

// ---- the window's texts --------------------------------------------------------

const char* tr(bool zh, const char* en, const char* cn) { return zh ? cn : en; }

bool contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

// ---- painting --------------------------------------------------------------------

void paint_background(TolvanWindow* w) {
  const int h = kTolvanWindowH;
  for (int y = 0; y < h; y += 4) {
    // t runs from 0 at the top to below 256 at the bottom and blends the colour in fixed point: t
    // = 0 gives (21, 26, 33), t = 255 gives (27, 34, 47).
    int t = y * 256 / h;
    Rgb c{(Uint8)((5610 + 6 * t) / 256), (Uint8)((6885 + 8 * t) / 256), (Uint8)((2219520 + 3584 * t) / 65536)};
    fill(w, 0, (float)y, kW, 4, c);
  }
}

void paint_header(TolvanWindow* w) {
  const TolvanWindowTexts& t = w->t;
  // 68 is two margins of 16 and three gaps of 12 between the four cards.
  const int cw = (kW - 68) / 4;
  const char* titles[4] = {"Endpoint", "Listen", "Uptime", "Mode"};
  NbNetConfig nc = nb_net_config();
  for (int i = 0; i < 4; ++i) {
    int x = 16 + i * (cw + 12);
    ui_card(w, x, 14, cw, 74);
    draw_text(w, w->small, titles[i], x + 14, 23, kMuted);
  }
  // The first card ends at 16 + cw, so the wrap limit leaves 8 pixels inside its right edge.
  draw_wrapped(w, w->mono, t.endpoint_label, 30, 42, cw + 8, 82, kText);
  if (t.is_default) draw_text_right(w, w->small, "[default]", 16 + cw - 12, 70, kBlue);
  int x1 = 16 + (cw + 12);
  char buf[96];
  std::snprintf(buf, sizeof buf, "ctrl %u | audio %u", (unsigned)nc.ctrl_port, (unsigned)nc.audio_port);
  draw_text(w, w->mono, buf, x1 + 14, 42, kText);
  std::snprintf(buf, sizeof buf, "beacon :%u/2s", (unsigned)nc.beacon_port);
  draw_text(w, w->mono, buf, x1 + 14, 61, kBlue);
  int x2 = 16 + 2 * (cw + 12);
  draw_text_right(w, w->mono, t.uptime, x2 + cw - 14, 44, kText);
  int x3 = 16 + 3 * (cw + 12);
  ui_badge(w, x3 + 12, 44, t.mode, kAccent);
}

void paint_cards(TolvanWindow* w) {
  const TolvanWindowTexts& t = w->t;
  const bool zh = w->zh;
  // Two margins of 16 and one gap of 12 make 44; the second card therefore starts at 16 + c + 12 =
  // c + 28.
  const int c = (kW - 44) / 2;
  ui_card(w, 16, 100, c, 112);
  std::string title = tr(zh, "Client", "客户端");
  // The first client line moves into the title while connected, which is why the lines below start
  // at index 1.
  if (t.connected && !t.client_lines.empty()) title += "  " + t.client_lines[0];
  draw_text(w, w->ui_bold, title, 32, 110, kText);
  ui_dot(w, c - 10, t.connected ? kAccent : kMuted);
  if (t.connected) {
    for (size_t i = 1; i < t.client_lines.size() && i <= 3; ++i)
      draw_text(w, w->mono, t.client_lines[i], 32, 142 + 21 * (int)(i - 1), kText);
  } else if (!t.client_lines.empty()) {
    draw_text(w, w->mono, t.client_lines[0], 32, 142, kMuted);
  }
  ui_card(w, c + 28, 100, c, 112);
  draw_text(w, w->ui_bold, tr(zh, "Stream", "音频流"), c + 44, 110, kText);
  ui_dot(w, 2 * c + 2, t.stream_valid ? kAccent : kMuted);
  for (size_t i = 0; i < t.stream_lines.size() && i < 3; ++i)
    draw_text(w, w->mono, t.stream_lines[i], c + 44, 142 + 21 * (int)i, t.stream_valid ? kText : kMuted);

  // Buffer bar.
  draw_text(w, w->small, tr(zh, "Buffer", "缓冲"), 16, 226, kMuted);
  const int bar_x0 = 16, bar_x1 = 2 * c + 28;
  fill(w, bar_x0, 246, bar_x1 - bar_x0, 10, kTrack);
  // Without a valid format the scale may be 0; the floor of 1 keeps the division defined.
  uint32_t scale = std::max<uint32_t>(1, t.bar_scale_ms);
  uint32_t pct = (uint32_t)std::min<uint64_t>((uint64_t)t.level_ms * 100 / scale, 100);
  // Up to 80 % is the accent colour, 81 to 95 amber, above that red: 450 ms on a 500 ms scale is
  // 90 % and amber.
  Rgb bar = pct > 95 ? kRed : pct < 81 ? kAccent : kAmber;
  fill(w, bar_x0, 246, (float)(bar_x1 - bar_x0) * pct / 100.0f, 10, bar);
  char pbuf[16];
  std::snprintf(pbuf, sizeof pbuf, "%u%%", pct);
  draw_text_right(w, w->small, pbuf, bar_x1, 226, kText);

  // Metric cards.
  bool high = (uint64_t)t.level_ms * 100 > (uint64_t)scale * 80;
  ui_metric(w, 16, 240, tr(zh, "Watermark", "水位"), t.watermark, high ? kAmber : kText);
  ui_metric(w, 268, 96, "Xruns", std::to_string(t.xruns), t.xruns ? kRed : kText);
  // Compares the text itself, so it depends on the "%llu B" format in tolvan_window_texts.
  ui_metric(w, 376, 248, tr(zh, "Dropped", "丢弃"), t.dropped, t.dropped != "0 B" ? kRed : kText);
  Rgb sc = t.state == NB_STATE_STREAMING ? kAccent : t.state == NB_STATE_UNDERRUN ? kRed : kAmber;
  draw_text_right(w, w->small, tr(zh, "State", "状态"), 598, 280, kMuted);
  // 598 is the right edge shared by the badge and its label inside the Dropped card; the badge
  // grows to the left.
  ui_badge(w, 598 - badge_width(w, t.state_text), 297, t.state_text, sc);
  ui_metric(w, 636, kW - 652, tr(zh, "Received", "已接收"), t.received, kText);
}

void paint_combo_field(TolvanWindow* w) {
  draw_text(w, w->ui, tr(w->zh, "Output device (select = switch, live)", "输出设备 (选择即切换，实时生效)"), 16, 342,
            kText);
  fill_round(w, kComboX, kComboY, kComboW, kComboFieldH, 6, kCardBorder);
  fill_round(w, kComboX + 1, kComboY + 1, kComboW - 2, kComboFieldH - 2, 5, kCardFill);
  // The selection can lie beyond the list when more endpoints exist than are listed; the field
  // then stays empty.
  if (w->selection >= 0 && w->selection < (int)w->items.size())
    draw_text(w, w->mono, w->items[(size_t)w->selection], kComboX + 10, kComboY + 5, kAccent);
  int right = kComboX + kComboW, mid = kComboY + kComboFieldH / 2;
  triangle_down(w, right - 23, right - 13, mid - 2, mid + 4, kMuted);
}

void paint_boxes(TolvanWindow* w) {
  ui_card(w, 14, 410, 1052, 56, 8, kBox);
  int y = 414;
  for (const std::string& line : w->stats) {
    draw_text(w, w->mono, line, 22, y, kMuted);
    y += 16;
  }
  draw_text(w, w->ui, tr(w->zh, "Events:", "事件:"), 16, 480, kText);
  ui_card(w, 14, 522, 1052, 116, 8, kBox);
  // Only the newest four of the queued events fit the box; TolvanWindow_EventLines returns the
  // others too.
  size_t first = w->events.size() > 4 ? w->events.size() - 4 : 0;
  for (size_t k = first; k < w->events.size(); ++k) {
    int yy = 528 + 22 * (int)(k - first);
    EventParts p = tolvan_event_parts(w->events[k].c_str());
    int x = 22;
    // Each draw_text returns its width, so stamp, tag and rest follow one another whatever their
    // lengths.
    x += draw_text(w, w->mono, p.stamp, x, yy, kAccent);
    if (!p.tag.empty()) x += draw_text(w, w->mono, " " + p.tag, x, yy, kBlue);
    draw_text(w, w->mono, " " + p.rest, x, yy, p.error ? kRed : kText);
  }
}

// Has to be painted after the boxes, because the open list hangs down over them.
void paint_combo_list(TolvanWindow* w) {
  if (!w->combo_open) return;
  const int top = kComboY + kComboFieldH;
  const int visible = kComboDropH / kComboItemH;
  fill(w, kComboX, top, kComboW, (float)(std::min<int>(visible, (int)w->items.size()) * kComboItemH + 2),
       kCardBorder);
  for (int i = 0; i < visible && w->combo_scroll + i < (int)w->items.size(); ++i) {
    int idx = w->combo_scroll + i;
    int y = top + 1 + i * kComboItemH;
    fill(w, kComboX + 1, (float)y, kComboW - 2, kComboItemH, idx == w->combo_hover ? kCardBorder : kCardFill);
    draw_text(w, w->mono, w->items[(size_t)idx], kComboX + 10, y + 3, idx == w->selection ? kAccent : kText);
  }
}

void paint_menu(TolvanWindow* w) {
  // Uses window coordinates directly, since the bar lies above the client area that fill counts
  // from.
  color(w, kCardFill);
  SDL_FRect bar{0, 0, (float)kW, (float)kTolvanMenuBarH};
  SDL_RenderFillRect(w->ren, &bar);
  // The menu bar is above the client area: draw at negative client y.
  draw_text(w, w->ui, "语言 / Language", 8, 3 - kTolvanMenuBarH, kText);
  if (!w->menu_open) return;
  // The popup's place, width and 24-pixel rows are repeated as plain numbers in on_click; change
  // both together.
  const int x = 4, y = 0, mw = 200, ih = 24;
  fill(w, x, y, mw, 2 * ih + 2, kCardBorder);
  const char* labels[2] = {"中文  Chinese", "English  英文"};
  for (int i = 0; i < 2; ++i) {
    fill(w, x + 1, (float)(y + 1 + i * ih), mw - 2, ih, kCardFill);
    bool checked = (i == 0) == w->zh;
    draw_text(w, w->ui, checked ? "\u2713" : "", x + 8, y + 4 + i * ih, kAccent);
    draw_text(w, w->ui, labels[i], x + 28, y + 4 + i * ih, kText);
  }
}

// Paints back to front: the drop-down list covers the boxes and the menu covers everything else.
// Clearing dirty last marks the present state as shown.
void paint(TolvanWindow* w) {
  SDL_SetRenderDrawBlendMode(w->ren, SDL_BLENDMODE_NONE);
  color(w, kBox);
  SDL_RenderClear(w->ren);
  paint_background(w);
  paint_header(w);
  paint_cards(w);
  paint_combo_field(w);
  paint_boxes(w);
  paint_combo_list(w);
  paint_menu(w);
  SDL_RenderPresent(w->ren);
  w->dirty = false;
}

// ---- refresh ---------------------------------------------------------------------

void log_drain(TolvanWindow* w) {
  // Takes at most 64 lines per call. Lines with [STAT] anywhere in them go to the statistics box,
  // shortened; the rest become events, and the oldest entries drop out.
  char lines[64][kTolvanLogLine];
  int n = TolvanLog_DrainQueue(lines, 64);
  for (int i = 0; i < n; ++i) {
    if (std::strstr(lines[i], "[STAT]")) {
      w->stats.push_back(tolvan_stat_line(lines[i]));
      while (w->stats.size() > 3) w->stats.pop_front();
    } else {
      w->events.push_back(lines[i]);
      while (w->events.size() > 20) w->events.pop_front();
    }
  }
  if (n) w->dirty = true;
}

void refresh(TolvanWindow* w) {
  ReceiverSessionView ss;
  receiver_session_read(&ss);
  w->t = tolvan_window_texts(w->s, ss, receiver_now_ms(), w->zh);
  // The exchange takes a posted selection exactly once, so an old value cannot overwrite a later
  // pick by the user. -1 means nothing was posted, and an index outside the list is discarded.
  int sel = w->s->combo_selection.exchange(-1);
  if (sel >= 0 && sel < (int)w->items.size()) w->selection = sel;
  // Set even if no text changed, so the window is repainted at every timer refresh.
  w->dirty = true;
}

// Changes only the title bar; the texts inside follow with the next refresh, so
// TolvanWindow_SetLanguage calls both.
void apply_language(TolvanWindow* w) {
  SDL_SetWindowTitle(w->win, w->zh ? "tolvan  |  ZORV-NB v1.0 接收器" : "tolvan  |  ZORV-NB v1.0 receiver");
  w->dirty = true;
}

void pick(TolvanWindow* w, int entry) {
  w->combo_open = false;
  w->dirty = true;
  if (entry < 0 || entry > w->dev->count) return;
  // The field shows the choice at once, while the switch itself is only requested here and carried
  // out by the network thread. A value in combo_selection can replace the shown choice at a later
  // refresh.
  w->selection = entry;
  w->s->pending_selection.store(entry);
}

void on_click(TolvanWindow* w, float fx, float fy) {
  // Clicks on the menu bar come out with a negative y.
  int x = (int)fx, y = (int)fy - kTolvanMenuBarH;  // client coordinates
  w->dirty = true;
  // An open menu takes the click first, then the bar, then an open list, then the field. Each case
  // returns, so a click that closes a popup does not also reach what lies beneath.
  if (w->menu_open) {
    w->menu_open = false;
    // Rows are 24 pixels high and the first is Chinese: y = 10 gives row 0 and zh, y = 30 gives
    // row 1 and English.
    if (x >= 4 && x < 204 && y >= 0 && y < 48) TolvanWindow_SetLanguage(w, (y / 24) == 0);
    return;
  }
  if (y < 0) {
    if (x < 8 + 160) w->menu_open = true;
    return;
  }
  if (w->combo_open) {
    int top = kComboY + kComboFieldH;
    if (x >= kComboX && x < kComboX + kComboW && y >= top && y < top + kComboDropH) {
      // The 1 skips the list's top border: 45 pixels below top is (45 - 1) / 22 = row 2, to which
      // the scroll offset is added.
      int idx = w->combo_scroll + (y - top - 1) / kComboItemH;
      // A click in the empty part below a short list picks nothing and leaves the list open.
      if (idx < (int)w->items.size()) pick(w, idx);
      return;
    }
    w->combo_open = false;
    return;
  }
  if (x >= kComboX && x < kComboX + kComboW && y >= kComboY && y < kComboY + kComboFieldH) {
    w->combo_open = true;
    const int visible = kComboDropH / kComboItemH;
    // Opens the list with the selection near its middle: with 16 items, selection 10 scrolls to 10
    // - 4 = 6, and selection 15 is held at 16 - 9 = 7. The inner max keeps the upper bound from
    // going negative, which std::clamp does not allow.
    w->combo_scroll = std::clamp(w->selection - visible / 2, 0, std::max(0, (int)w->items.size() - visible));
  }
}

void on_motion(TolvanWindow* w, float fx, float fy) {
  if (!w->combo_open) return;
  int x = (int)fx, y = (int)fy - kTolvanMenuBarH;
  int top = kComboY + kComboFieldH;
  int hover = -1;
  if (x >= kComboX && x < kComboX + kComboW && y >= top && y < top + kComboDropH)
    hover = w->combo_scroll + (y - top - 1) / kComboItemH;
  // Repaints only when the highlighted item changes, not for every mouse movement inside a row.
  if (hover != w->combo_hover) {
    w->combo_hover = hover;
    w->dirty = true;
  }
}

void on_wheel(TolvanWindow* w, float dy) {
  if (!w->combo_open) return;
  const int visible = kComboDropH / kComboItemH;
  int max_scroll = std::max(0, (int)w->items.size() - visible);
  // SDL reports a turn away from the user as positive, so it is subtracted to move toward the
  // first item.
  w->combo_scroll = std::clamp(w->combo_scroll - (int)dy, 0, max_scroll);
  w->dirty = true;
}

}  // namespace

// ---- texts -------------------------------------------------------------------------

TolvanWindowTexts tolvan_window_texts(ReceiverState* s, const ReceiverSessionView& ss, uint64_t now_ms, bool zh) {
  // Builds the texts without touching a window or SDL. now_ms must come from the same clock as
  // start_ms and ctrl_ms, because the durations are plain differences. The counters are read one
  // after another while other threads run, so they need not belong to the same instant.
  TolvanWindowTexts t;
  char buf[256];
  t.title = zh ? "tolvan  |  ZORV-NB v1.0 接收器" : "tolvan  |  ZORV-NB v1.0 receiver";
  t.uptime = tolvan_hms(now_ms - s->start_ms);
  char label[80];
  receiver_endpoint_label(s, label, sizeof label);
  t.endpoint_label = label;
  t.is_default = s->endpoint_index.load() < 0;
  t.mode = tolvan_mode_text(s, zh);
  t.connected = ss.connected != 0;
  // Gives one line when disconnected and three when connected: name, peer and session. paint_cards
  // relies on this order.
  if (!t.connected) {
    t.client_lines.push_back(tr(zh, "<none - waiting for a bridge connection...>", "<无 - 等待网桥连接...>"));
  } else {
    std::snprintf(buf, sizeof buf, "\"%s\" v%s", ss.client_name, ss.client_version);
    t.client_lines.push_back(buf);
    // tr picks the format string, so both languages must take the same arguments in the same
    // order.
    std::snprintf(buf, sizeof buf, tr(zh, "%s   (ctrl %s, %s)", "%s   (控制 %s, %s)"), ss.peer,
                  tolvan_hms(now_ms - ss.ctrl_ms).c_str(),
                  ss.audio_ms ? tr(zh, "audio bound", "音频已连接") : tr(zh, "audio not bound", "音频未连接"));
    t.client_lines.push_back(buf);
    std::snprintf(buf, sizeof buf, tr(zh, "Session #%u [%s]", "会话 #%u [%s]"), (unsigned)ss.session_id,
                  ss.armed ? tr(zh, "armed", "已就绪") : tr(zh, "hello", "握手中"));
    t.client_lines.push_back(buf);
  }
  ReceiverFormat f = receiver_format(s);
  t.stream_valid = f.valid != 0;
  if (!f.valid) {
    t.stream_lines.push_back(tr(zh, "<none - SET_FORMAT not received yet>", "<无 - 尚未收到 SET_FORMAT>"));
  } else if (f.is_dsd) {
    int m = nb_gear_multiple(f.gear);
    if (s->asio_active.load() && s->asio_native.load()) {
      std::snprintf(buf, sizeof buf, tr(zh, "DSD%d  ->  ASIO NATIVE DSD%d direct", "DSD%d  ->  ASIO 原生 DSD%d 直出"),
                    m, m);
      t.stream_lines.push_back(buf);
      // One bit per channel and clock: DSD64 gives 64 * 44100 = 2822400 Hz, and for two channels
      // 5644 kbps after truncation.
      std::snprintf(buf, sizeof buf, tr(zh, "bitclock %d Hz   (%u kbps)", "位时钟 %d Hz   (%u kbps)"), m * 44100,
                    (unsigned)(m * 88200 / 1000));
      t.stream_lines.push_back(buf);
    } else {
      // DoP carries 16 DSD bits in each 24-bit sample, so DSD64 runs at 2822400 / 16 = 176.4 kHz.
      // The wire rate below is therefore one and a half times the payload: 8467 against 5644 kbps.
      std::snprintf(buf, sizeof buf, "DSD%d  ->  %s %.1f kHz / 24-bit / 2ch", m, "DoP", m * 44100 / 16 / 1000.0);
      t.stream_lines.push_back(buf);
      std::snprintf(buf, sizeof buf, tr(zh, "payload %u kbps | wire %u kbps (%s)", "载荷 %u kbps | 线速 %u kbps (%s)"),
                    (unsigned)(m * 88200 / 1000), (unsigned)(m * 132300 / 1000), tr(zh, "DoP packing", "DoP 打包"));
      t.stream_lines.push_back(buf);
    }
  } else if (f.src_bits && f.src_bits != 24) {
    // The arrow shows a source depth widened or cut to 24 bits; a depth of 0 or 24 takes the plain
    // line below. The rate is 24 bits times two channels, with 2 / 1000 written as 1 / 500: 48000
    // Hz gives 2304 kbps.
    std::snprintf(buf, sizeof buf, "PCM  %.1f kHz / %d\u2192%d-bit / 2ch   (%u kbps)", f.rate / 1000.0, f.src_bits, 24,
                  (unsigned)(f.rate * 24 / 500));
    t.stream_lines.push_back(buf);
  } else {
    std::snprintf(buf, sizeof buf, "PCM  %.1f kHz / %d-bit / 2ch   (%u kbps)", f.rate / 1000.0, 24,
                  (unsigned)(f.rate * 24 / 500));
    t.stream_lines.push_back(buf);
  }
  const uint64_t cap_bytes = s->ring.capacity;
  // Both conditions are needed before dividing; without a format the level, capacity and scale
  // keep their initial values.
  if (f.valid && f.bytes_per_ms) {
    t.level_ms = (uint32_t)(nb_ring_used(&s->ring) / f.bytes_per_ms);
    uint64_t cap = cap_bytes / f.bytes_per_ms;
    t.capacity_ms = (uint32_t)std::min<uint64_t>(cap, NB_STATUS_CAPACITY_MAX_MS);
    // The bar's full mark never exceeds 500 ms, even for a ring that holds far more, so 250 ms on
    // that scale fills half the bar.
    t.bar_scale_ms = cap > NB_STATUS_CAPACITY_MAX_MS ? 500 : (uint32_t)std::min<uint64_t>(cap, 500);
  }
  std::snprintf(buf, sizeof buf, tr(zh, "%u / %u ms (ring %u MB)", "%u / %u ms (缓冲 %u MB)"), t.level_ms,
                t.capacity_ms, nb_ring_mib(&s->ring));
  t.watermark = buf;
  t.xruns = s->xruns.load();
  std::snprintf(buf, sizeof buf, "%llu B", (unsigned long long)nb_ring_dropped_bytes(&s->ring));
  t.dropped = buf;
  t.state = s->stream_state.load();
  t.state_text = nb_state_text(t.state, zh);
  std::snprintf(buf, sizeof buf, tr(zh, "%.1f MB in %u pkt", "%.1f MB / %u 包"),
                (double)s->bytes_received.load() / (1024.0 * 1024.0), s->packets_received.load());
  t.received = buf;
  return t;
}

std::string tolvan_stat_line(const char* log_line) {
  std::string s = log_line;
  // Cuts the marker and the spaces after it but keeps what stands before it: "[12:00:01] [STAT]
  // out  5 ms" becomes "[12:00:01] 5 ms". A line without the marker is returned unchanged.
  size_t at = s.find("[STAT] out");
  if (at == std::string::npos) return s;
  size_t end = at + std::strlen("[STAT] out");
  while (end < s.size() && s[end] == ' ') ++end;
  return s.substr(0, at) + s.substr(end);
}

EventParts tolvan_event_parts(const char* line) {
  EventParts p;
  std::string s = line;
  size_t i = 0;
  // Takes one bracketed part at i and the space after it. Without a complete bracket neither i nor
  // the output changes, so the text stays for the rest.
  auto bracket = [&](std::string* out) {
    if (i < s.size() && s[i] == '[') {
      size_t close = s.find(']', i);
      if (close != std::string::npos) {
        *out = s.substr(i, close - i + 1);
        i = close + 1;
        if (i < s.size() && s[i] == ' ') ++i;
        return true;
      }
    }
    return false;
  };
  // The order decides the meaning: "[10:02:03] [NET] bind failed" splits into stamp, tag and "bind
  // failed", while a single bracket always becomes the stamp.
  bracket(&p.stamp);
  bracket(&p.tag);
  p.rest = s.substr(i);
  // Matches parts of words, in lower case only, and only after the brackets, so a tag cannot mark
  // a line as an error.
  p.error = contains(p.rest, "fail") || contains(p.rest, "error") || contains(p.rest, "rejected") ||
            contains(p.rest, "broken");
  return p;
}

// ---- window ------------------------------------------------------------------------

TolvanWindow* TolvanWindow_Create(ReceiverState* s, const ReceiverEndpoints* dev) {
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    nlog_raw("[GUI] video start failed: %s\n", SDL_GetError());
    return nullptr;
  }
  auto* w = new TolvanWindow;
  w->s = s;
  w->dev = dev;
  w->win = SDL_CreateWindow("tolvan  |  ZORV-NB v1.0 receiver", kW, kTolvanWindowH + kTolvanMenuBarH, 0);
  if (w->win) w->ren = SDL_CreateRenderer(w->win, "software");
  if (!w->win || !w->ren) {
    // Logged before the clean-up, because TolvanWindow_Destroy shuts SDL down. That function also
    // takes a half-built window.
    nlog_raw("[GUI] window could not be created: %s\n", SDL_GetError());
    TolvanWindow_Destroy(w);
    return nullptr;
  }
  // A failure here does not stop the window: the fonts stay null and it is drawn without text.
  w->ttf = TTF_Init();
  if (w->ttf) {
    w->ui = open_font("DejaVu Sans", "sans-serif", 14, false);
    w->ui_bold = open_font("DejaVu Sans", "sans-serif", 14, true);
    w->mono = open_font("DejaVu Sans Mono", "monospace", 14, false);
    w->small = open_font("DejaVu Sans", "sans-serif", 12, false);
  }
  // The names array holds count + 1 entries, the default endpoint first, hence the <=.
  for (int i = 0; i <= dev->count && i < kMaxComboItems; ++i) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%d: %.80s", i, dev->names[i]);
    w->items.push_back(buf);
  }
  int idx = s->endpoint_index.load();
  w->selection = idx < 0 ? 0 : idx + 1;
  // Title, texts and a first picture are ready before the first step, so the window does not start
  // out blank.
  apply_language(w);
  refresh(w);
  paint(w);
  w->next_timer_ms = receiver_now_ms() + kTimerMs;
  return w;
}

void TolvanWindow_Destroy(TolvanWindow* w) {
  if (!w) return;
  // Releases in reverse order of creation: the drawing layer and fonts go before TTF_Quit, the
  // renderer before its window, and SDL_Quit last. SDL_Quit ends SDL for the whole process, so no
  // other window may still be in use.
  UiDraw_Shutdown();
  for (UiFont* f : {w->ui, w->ui_bold, w->mono, w->small}) UiFont_Close(f);
  if (w->ttf) TTF_Quit();
  if (w->ren) SDL_DestroyRenderer(w->ren);
  if (w->win) SDL_DestroyWindow(w->win);
  SDL_Quit();
  delete w;
}

// One pass of the window loop; false means the caller should stop and destroy the window.
bool TolvanWindow_Step(TolvanWindow* w) {
  if (!w || w->closed) return false;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    switch (e.type) {
      case SDL_EVENT_QUIT:
      case SDL_EVENT_TERMINATING:
      case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
        w->closed = true;
        // Closing the window stops the whole receiver, since the network thread also runs until
        // this is 0.
        w->s->running.store(0);
        return false;
      case SDL_EVENT_MOUSE_BUTTON_DOWN:
        if (e.button.button == SDL_BUTTON_LEFT) on_click(w, e.button.x, e.button.y);
        break;
      case SDL_EVENT_MOUSE_MOTION: on_motion(w, e.motion.x, e.motion.y); break;
      case SDL_EVENT_MOUSE_WHEEL: on_wheel(w, e.wheel.y); break;
      case SDL_EVENT_KEY_DOWN:
        if (e.key.key == SDLK_ESCAPE && (w->combo_open || w->menu_open)) {
          w->combo_open = w->menu_open = false;
          w->dirty = true;
        }
        break;
      case SDL_EVENT_WINDOW_EXPOSED:
      case SDL_EVENT_WINDOW_RESTORED: w->dirty = true; break;
      default: break;
    }
  }
  // Checked after the events, so a stop requested by another thread ends the window too.
  if (!w->s->running.load()) return false;
  uint64_t now = receiver_now_ms();
  if (now >= w->next_timer_ms) {
    // Counts from now rather than from the missed deadline, so a long stall is followed by one
    // refresh and not by a burst.
    w->next_timer_ms = now + kTimerMs;
    log_drain(w);
    refresh(w);
  }
  if (w->dirty) paint(w);
  return true;
}

void TolvanWindow_SetLanguage(TolvanWindow* w, bool zh) {
  if (!w) return;
  // The texts are rebuilt in the new language; log lines already queued stay as they were written.
  w->zh = zh;
  apply_language(w);
  refresh(w);
}

void TolvanWindow_Refresh(TolvanWindow* w) {
  if (!w) return;
  // Does the timer's work and paints at once, without moving the next timer deadline.
  log_drain(w);
  refresh(w);
  paint(w);
}

bool TolvanWindow_SavePng(TolvanWindow* w, const char* path) {
  if (!w) return false;
  // Draws the current texts without a refresh. The surface read back belongs to this function and
  // is freed whether or not the file could be written.
  paint(w);
  SDL_Surface* s = SDL_RenderReadPixels(w->ren, nullptr);
  if (!s) return false;
  bool ok = IMG_SavePNG(s, path);
  SDL_DestroySurface(s);
  return ok;
}

// Refers to the window's own struct: the contents change with the next refresh and the reference
// ends with the window. Unlike the functions above, it does not accept null.
const TolvanWindowTexts& TolvanWindow_Texts(const TolvanWindow* w) { return w->t; }

std::vector<std::string> TolvanWindow_StatLines(const TolvanWindow* w) {
  // A copy, oldest line first, which stays valid after the queue moves on.
  return std::vector<std::string>(w->stats.begin(), w->stats.end());
}

std::vector<std::string> TolvanWindow_EventLines(const TolvanWindow* w) {
  return std::vector<std::string>(w->events.begin(), w->events.end());
}

bool tolvan_window_run(ReceiverState* s, const ReceiverEndpoints* dev) {
  TolvanWindow* w = TolvanWindow_Create(s, dev);
  // False means that no window could be created, so the caller can tell this from a normal end.
  if (!w) return false;
  while (TolvanWindow_Step(w)) SDL_Delay(15);
  TolvanWindow_Destroy(w);
  return true;
}
