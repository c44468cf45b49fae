// The Config pane's drawing and its drop-down list.
#include "ui/config_pane_draw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/rate_tables.h"
#include "ui/library_browser.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"

// Paints the pane at fixed pixel positions, taking labels, values, options and greyed states from
// the model's functions. The overlay function draws background, rows, bridge block, button and
// notes, and the open list last so that it covers them. Rows have to be drawn before the list,
// which hangs from the capsule geometry that the rows have just stored. The press test at the end
// reads the list's stored geometry and repeats its spacing of 26 pixels with a margin of 4, so the
// two must change together.
float g_cfg_panel_x = 480.0f;
// Indexed directly by row number; entry 0 is left unused because rows start at 1.
float g_cfg_row_x[13] = {}, g_cfg_row_y[13] = {}, g_cfg_row_h[13] = {};
float g_cfg_sel_y[13] = {}, g_cfg_sel_w[13] = {}, g_cfg_sel_h[13] = {};
float g_cfg_close_btn_x = 625.0f, g_cfg_close_btn_y = 538.0f, g_cfg_close_btn_w = 190.0f, g_cfg_close_btn_h = 34.0f;
float g_cfg_dd_x = 0.0f, g_cfg_dd_y = 0.0f, g_cfg_dd_w = 0.0f;

namespace {

constexpr float kRight = 944.0f;  // every capsule ends here
const char* const kTick = "\xE2\x9C\x93";   // ✓
const char* const kCross = "\xC3\x97";      // ×

void fill(SDL_Renderer* r, float x, float y, float w, float h, Uint8 cr, Uint8 cg, Uint8 cb, Uint8 a = 255) {
  SDL_SetRenderDrawColor(r, cr, cg, cb, a);
  const SDL_FRect f{x, y, w, h};
  SDL_RenderFillRect(r, &f);
}

// The result is null when neither font is loaded; the measuring helpers below accept that.
UiFont* body_font() { return g_font_body ? g_font_body : g_font_small; }

// A missing font or string, or a failed measurement, counts as width 0, which gives the row its
// narrowest capsule.
int text_w(UiFont* f, const char* s) {
  int w = 0, h = 0;
  return f && s && UiText_Measure(f, s, std::strlen(s), &w, &h) ? w : 0;
}
// "Ag" has both an ascender and a descender, so the height suits a full line. The fallback of 16
// keeps the centring sums usable without a font.
int text_h(UiFont* f) {
  int w = 0, h = 0;
  return f && UiText_Measure(f, "Ag", 2, &w, &h) ? h : 16;
}

// A positive fit limits the text to that width; 0 draws it unlimited.
void text(SDL_Renderer* r, UiFont* f, const std::string& s, float x, float y, const int* rgb, float fit = 0.0f,
          bool center = false) {
  if (fit > 0.0f) draw_text_fitted(r, f, s.c_str(), x, y, (Uint8)rgb[0], (Uint8)rgb[1], (Uint8)rgb[2], fit, center);
  else draw_text(r, f, s.c_str(), x, y, (Uint8)rgb[0], (Uint8)rgb[1], (Uint8)rgb[2], center);
}

// The pill button of scan lines: a 1-pixel border around a fill.
void draw_pill_button(SDL_Renderer* r, float x, float y, float w, float h) {
  // A radius of half the height makes the ends round. For the 190 by 34 button the border has
  // radius 17 and the fill, 188 by 32, has radius 16.
  draw_round_rect(r, x, y, w, h, h / 2, 104, 109, 120);
  draw_round_rect(r, x + 1, y + 1, w - 2, h - 2, (h - 2) / 2, 34, 37, 44);
}

void draw_chevron(SDL_Renderer* r, float y, bool open) {
  SDL_SetRenderDrawColor(r, 214, 218, 226, open ? 255 : 190);
  // Five touching bars, each 1.5 high, narrow from 9.5 to 1.9 pixels around x 931 and form a
  // triangle pointing down. An open list changes its opacity, not its direction.
  for (int k = 0; k < 5; k++) {
    const float w = (5 - k) * 1.9f;
    const SDL_FRect bar{931.0f - w / 2, y + 11.6f + 1.5f * k, w, 1.5f};
    SDL_RenderFillRect(r, &bar);
  }
}

void draw_dropdown(SDL_Renderer* r, const CfgPaneView* v) {
  const int row = g_cfg_dd_row;
  CfgOpt opts[kCfgOptMax];
  // The options are built again for each frame, so the open list follows changes in the model, and
  // it closes if the row has lost its options.
  const int n = row >= 1 && row <= kCfgRowCount ? cfg_row_option_fill(&v->in, row, opts, kCfgOptMax) : 0;
  if (n <= 0) {
    g_cfg_dd_row = 0;
    return;
  }
  // The list is as wide as the row's capsule within these limits, so a 104-pixel capsule still
  // gets a list of 156.
  const float w = std::clamp(g_cfg_sel_w[row], 156.0f, 448.0f);
  const float x = kRight - w;
  float h = 26.0f * n + 8.0f;
  const float cap_top = g_cfg_sel_y[row], cap_h = g_cfg_sel_h[row] > 0 ? g_cfg_sel_h[row] : 24.0f;
  float y = cap_top + cap_h + 3.0f;
  // The list opens below the capsule unless it would pass y 610, in which case it goes above. With
  // eight options on row 11 the capsule top is 368, the list would run from 395 to 611, and so it
  // starts at 149 instead. The next two lines keep it under the title bar and cut its height at
  // 636.
  if (y + h > 610.0f) y = cap_top - 3.0f - h;
  y = std::max(y, 34.0f);
  if (y + h > 636.0f) h = 636.0f - y;
  g_cfg_dd_n = n;
  g_cfg_dd_x = x;
  g_cfg_dd_y = y;
  g_cfg_dd_w = w;
  // The border rectangle starts one pixel left of the list, as 943 - w is x - 1, and shows as a
  // frame around the fill.
  draw_round_rect(r, 943.0f - w, y - 1, w + 2, h + 2, 9, 104, 109, 120);
  draw_round_rect(r, x, y, w, h, 8, 34, 37, 44);
  UiFont* f = body_font();
  const int th = text_h(f);
  const int active = cfg_row_index(&v->in, row);
  static const int kDisabled[3] = {108, 110, 116}, kActive[3] = {130, 220, 140}, kPlain[3] = {224, 228, 236},
                   kOnHi[3] = {20, 22, 26};
  for (int k = 0; k < n; k++) {
    const float iy = y + 4 + 26.0f * k;
    // Stops at the first option that would stick out of a shortened list. The half pixel absorbs
    // float rounding, so the last option of an uncut list is kept.
    if (iy + 26 > y + h + 0.5f) break;
    const int* color = !opts[k].enabled ? kDisabled : k == active ? kActive : kPlain;
    // The highlight replaces the colour of an enabled option, including the active one, while a
    // disabled option stays grey under it.
    if (k == g_cfg_dd_hi) {
      draw_round_rect(r, 947.0f - w, iy, w - 6, 24, 6, 200, 170, 90);
      color = opts[k].enabled ? kOnHi : kDisabled;
    }
    text(r, f, opts[k].label, 958.0f - w, iy + (24 - th) / 2.0f, color, w - 26);
  }
}

// Values and colours are indexed by action and the stored geometry by row, so each row is first
// mapped through cfg_row_action.
void draw_rows(SDL_Renderer* r, const CfgPaneView* v) {
  CfgValues values;
  config_render_values(&v->in, &values);
  UiFont* f = body_font();
  static const int kLabel[3] = {200, 200, 200}, kLabelGrey[3] = {100, 100, 100};
  static const Uint8 kOpen[3] = {200, 170, 90}, kWhite[3] = {255, 255, 255};
  for (int row = 1; row <= kCfgRowCount; row++) {
    // Row 1 starts at 44 and row 12 at 396, so the rows end at 428, above the bridge block at 436.
    const float y = 44.0f + 32.0f * (row - 1);
    g_cfg_row_x[row] = 480.0f;
    g_cfg_row_y[row] = y;
    g_cfg_row_h[row] = 32.0f;
    const bool grey = is_config_item_greyed(&v->in, row) != 0;
    const int act = cfg_row_action(row);
    const std::string& value = values.text[act];
    const int* vc = values.color[act];
    if (row == v->sel && !grey) fill(r, 488, y - 2, 464, 28, 180, 140, 40, 220);
    const char* label = cfg_row_label(&v->in, row);
    if (grey) {
      text(r, f, label, 496, y + 4, kLabelGrey);
      const int tw = text_w(f, value.c_str());
      text(r, f, value, kRight - (float)tw, y + 4, vc);
      // Zeroes wipe the capsule of an earlier frame in which the row was not greyed, so no press
      // can match it.
      g_cfg_sel_y[row] = g_cfg_sel_w[row] = g_cfg_sel_h[row] = 0.0f;
      continue;
    }
    text(r, f, label, 496, y + 4, kLabel);
    const int tw = text_w(f, value.c_str());
    float cw, tx, fit;
    // In all three cases the space for the text ends at 924, just left of the chevron. A text 100
    // wide gets a capsule of 134, starts at 820 and may use 104. The limits 70 and 318 are where
    // the fitted width, text plus 34, meets the fixed widths 104 and 352, so the capsule does not
    // jump in size.
    if (tw < 70) {
      cw = 104, tx = 850, fit = 74;
    } else if (tw > 318) {
      cw = 352, tx = 602, fit = 322;
    } else {
      cw = (float)tw + 34, tx = 954 - cw, fit = (float)tw + 4;
    }
    g_cfg_sel_y[row] = y + 4;
    g_cfg_sel_w[row] = cw;
    g_cfg_sel_h[row] = 24;
    const bool open = g_cfg_dd_row == row;
    draw_capsule_alpha(r, kRight - cw, y + 4, cw, 24, open ? kOpen : kWhite, open ? 84 : 26);
    text(r, f, value, tx, y + 4 + (24 - text_h(f)) / 2.0f, vc, fit);
    draw_chevron(r, y, open);
  }
}

}  // namespace

// Bit b of the mask stands for entry b of the table: mask 0x05 ticks 44.1 and 88.2 and crosses the
// rest.
std::string cfg_naa_pcm_line(const char* label, uint32_t rate_mask) {
  static const char* const kKhz[8] = {"44.1", "48", "88.2", "96", "176.4", "192", "352.8", "384"};
  std::string s = std::string(label ? label : "") + "  ";
  for (int b = 0; b < 8; b++) {
    std::string e = std::string(b ? " " : "") + kKhz[b] + " " + (rate_mask & (1u << b) ? kTick : kCross);
    // Entries are added whole or not at all, so the limit of 255 bytes cannot split the multi-byte
    // tick or cross.
    if (s.size() + e.size() > 255) break;
    s += e;
  }
  return s;
}

// The gear is cumulative: 2 ticks DSD64 and DSD128 and leaves DSD256 crossed.
std::string cfg_naa_dsd_line(const char* label, int gear) {
  const char* m[3] = {gear >= 1 ? kTick : kCross, gear >= 2 ? kTick : kCross, gear > 2 ? kTick : kCross};
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s  DSD64 %s  DSD128 %s  DSD256 %s", label ? label : "", m[0], m[1], m[2]);
  return buf;
}

// Bits 0, 1 and 2 stand for 16, 24 and 32, so a value of 3 ticks 16 and 24.
std::string cfg_naa_bits_line(const char* label, uint8_t bits) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s  16%s  24%s  32%s", label ? label : "", bits & 1 ? kTick : kCross,
                bits & 2 ? kTick : kCross, bits & 4 ? kTick : kCross);
  return buf;
}

// y moves down 16 pixels for each line drawn, so optional lines that are left out leave no gap.
void draw_naa_info_block(SDL_Renderer* r, const CfgPaneView* v, float x, float width) {
  if (!r || !v) return;
  UiFont* f = g_font_small ? g_font_small : g_font_meta;
  const int lang = v->in.language;
  const int state = v->in.nb_probe_state;
  float y = 436.0f;
  static const int kWait[3] = {200, 170, 90}, kFail[3] = {255, 120, 110}, kNone[3] = {140, 140, 140},
                   kOk[3] = {120, 220, 120}, kInfo[3] = {150, 150, 150}, kHint[3] = {130, 130, 130},
                   kZero[3] = {255, 170, 70};
  std::string status;
  const int* color = kNone;
  switch (state) {
    case 1: status = ui_text(lang, UI_NAA_PROBING), color = kWait; break;
    case 2: status = ui_text(lang, UI_NAA_FAIL), color = kFail; break;
    case 5: status = ui_text(lang, UI_NAA_BUSY), color = kWait; break;
    case 4: status = ui_text(lang, UI_NAA_NOBRIDGE); break;
    default:
      if (v->bridge_valid) {
        status = ui_text(lang, UI_NAA_OK), color = kOk;
        // Without a probe result in state 3 the capabilities can still be valid, and then the
        // status is shown without device and host.
        if (state == 3) {
          status += "  " + (v->bridge_device.empty() ? std::string("bridge") : v->bridge_device) + " @ " +
                    (v->bridge_host.empty() ? std::string("?") : v->bridge_host);
        }
      } else {
        status = ui_text(lang, UI_NAA_UNTESTED);
      }
  }
  text(r, f, status, x, y, color, width);
  y += 16;
  const std::string& info = v->in.nb_probe_info;
  // The probing placeholder is left out, as it would say nothing beyond the status line.
  if ((state == 2 || state == 4 || state == 5) && !info.empty() && info != "[PROBING...]") {
    text(r, f, info, x, y, kInfo, width);
    y += 16;
  }
  if (state == 4) {
    text(r, f, ui_text(lang, UI_NAA_SET_HOST), x, y, kHint, width);
    y += 16;
  }
  if (!v->bridge_valid) return;
  // Capabilities stay visible while a probe runs or after it failed, but dimmer, since they come
  // from an earlier report.
  const int g = state == 0 || state == 3 ? 190 : 120;
  const int grey[3] = {g, g, g};
  // An empty mask gets its own message in a warning colour instead of a row of eight crosses.
  if (v->bridge_rate_mask == 0) {
    text(r, f, std::string(ui_text(lang, UI_NAA_PCM)) + "  " + ui_text(lang, UI_NAA_PROBE_ZERO), x, y, kZero, width);
  } else {
    text(r, f, cfg_naa_pcm_line(ui_text(lang, UI_NAA_PCM), v->bridge_rate_mask), x, y, grey, width);
  }
  y += 16;
  text(r, f, cfg_naa_dsd_line(ui_text(lang, UI_NAA_DSD), v->bridge_dop_gear), x, y, grey, width);
  y += 16;
  text(r, f, cfg_naa_bits_line(ui_text(lang, UI_NAA_BITS), v->bridge_bits_mask), x, y, grey, width);
  y += 16;
  const auto& devs = v->in.bridge_devs;
  if (devs.empty()) return;
  const int n = (int)devs.size();
  // The user's choice comes first, then the bridge's current endpoint, then entry 0; the range
  // checks keep devs[sel] valid.
  const int sel = v->in.naa_device_sel >= 0 && v->in.naa_device_sel < n ? v->in.naa_device_sel
                  : v->in.bridge_dev_current >= 0 && v->in.bridge_dev_current < n ? v->in.bridge_dev_current
                                                                                     : 0;
  char head[96];
  std::snprintf(head, sizeof head, "%s (%d)  ", ui_text(lang, UI_NAA_ENDPOINT), n);
  std::string line = std::string(head) + "\xE2\x96\xB6 " + devs[sel];  // ▶
  int shown = 1;
  // The selected endpoint leads, followed by up to three others in list order. With six endpoints
  // and sel 2 the line shows 2, 0, 1, 3 and then "+2". A name that would pass 319 bytes ends the
  // list, and the rest go into that count.
  for (int i = 0; i < n && shown < 4; i++) {
    if (i == sel) continue;
    if (line.size() + 2 + devs[i].size() > 319) break;
    line += "  " + devs[i];
    shown++;
  }
  if (shown < n) line += " +" + std::to_string(n - shown);
  text(r, f, line, x, y, grey, width);
}

void draw_dac_config_overlay(SDL_Renderer* r, const CfgPaneView* v) {
  if (!r || !v) return;
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  g_cfg_panel_x = 480.0f;
  fill(r, 480, 0, (float)std::max(480, v->win_w - 480), 640, 38, 38, 38);
  fill(r, 480, 0, 480, 30, 52, 56, 64);
  static const int kTitle[3] = {240, 244, 252}, kCross3[3] = {235, 239, 247}, kBtn[3] = {232, 236, 244},
                   kNote[3] = {200, 170, 90}, kHint[3] = {150, 150, 150};
  const int lang = v->in.language;
  text(r, g_font_meta, ui_text(lang, UI_CFG_TITLE), 490, 6, kTitle);
  fill(r, 930, 0, 30, 30, 72, 76, 86);
  text(r, g_font_meta, kCross, 945, 7, kCross3, 0.0f, true);
  // The close box reports its place through the library browser's pair of variables, so a pane
  // drawn later in the frame would overwrite it.
  g_lib_close_x = 930.0f;
  g_lib_close_y = 0.0f;
  draw_rows(r, v);
  if (v->in.dac_output_device == 3) draw_naa_info_block(r, v, 496, 448);
  g_cfg_close_btn_x = 625, g_cfg_close_btn_y = 538, g_cfg_close_btn_w = 190, g_cfg_close_btn_h = 34;
  draw_pill_button(r, 625, 538, 190, 34);
  UiFont* f = body_font();
  UiFont* small = g_font_small ? g_font_small : g_font_meta;
  draw_text_in_box(r, f, small, ui_text(lang, UI_CFG_CLOSE_BTN), SDL_FRect{625, 538, 190, 34}, 12, kBtn[0], kBtn[1],
                   kBtn[2], true);
  // The notes between the button (ends at 572) and the key hint: two lines
  // of the body size when they fit there, else of the small one; each as
  // wide as the pane allows.
  const float hint_h = (float)ui_text_height(small);
  // The hint moves up when its font is tall: a height of 14 leaves it at 620, one of 24 puts it at
  // 615.
  const float hint_y = std::min(620.0f, 639.0f - hint_h);
  UiFont* nf = 2 * ui_text_height(f) <= hint_y - 576.0f ? f : small;
  const float nh = (float)ui_text_height(nf);
  auto note = [&](int id, float y) {
    draw_text_in_box(r, nf, small, ui_text(lang, id), SDL_FRect{480, y, 480, nh}, 8, (Uint8)kNote[0], (Uint8)kNote[1],
                     (Uint8)kNote[2], true);
  };
  if (v->in.dac_output_device == 0) {
    note(UI_CFG_NOTE1, 576);
    note(UI_CFG_NOTE2, 576 + nh);
  } else if (v->in.dac_output_device == 2) {
    // A single note is centred in the space that two would take.
    note(UI_CFG_NOTE_EXCL, 576 + nh / 2);
  }
  draw_text_in_box(r, small, nullptr, ui_text(lang, UI_CFG_HINT), SDL_FRect{480, hint_y, 480, hint_h}, 8,
                   (Uint8)kHint[0], (Uint8)kHint[1], (Uint8)kHint[2], true);
  if (g_cfg_dd_row > 0) draw_dropdown(r, v);
  // Blending was switched on for the translucent capsules and is switched off again for whatever
  // is drawn next.
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}

int cfg_dd_option_at(float x, float y) {
  if (g_cfg_dd_row <= 0 || g_cfg_dd_n <= 0) return -1;
  if (x < g_cfg_dd_x || x > g_cfg_dd_x + g_cfg_dd_w || y < g_cfg_dd_y) return -1;
  // Takes off the top margin and divides by the option height: 30 pixels below the list's top
  // gives (30 - 4) / 26 = 1.
  const int k = (int)((y - g_cfg_dd_y - 4) / 26);
  // The cast rounds towards zero, so a press in the top margin would count as option 0 without the
  // first test. A disabled option is returned like an enabled one, so the caller has to check that
  // itself.
  return y - g_cfg_dd_y - 4 >= 0 && k >= 0 && k < g_cfg_dd_n ? k : -1;
}
