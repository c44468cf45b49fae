// The VX DAC Config pane as drawn in the right half of the widened window:
// title bar with its close box, the twelve rows with their value capsules,
// the network bridge's status block, the Close Config button, the notes of
// the route and the key hint, and the open drop-down list on top.
//
// Contract:
// - Main thread only, during a frame, on the window's renderer. The pane is
//   drawn from a CfgPaneView the core fills from its record; nothing here
//   reads another module's state.
// - Every draw stores the geometry below; the core's input handling tests
//   presses against it, so a press always matches what was shown. A drop-down
//   whose row has no options is closed here (g_cfg_dd_row = 0).
// - A missing font skips the texts that need it; the shapes are drawn.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sdl3.h"
#include "ui/config_pane_model.h"

// What one frame of the pane shows.
struct CfgPaneView {
  CfgModelInput in;
  int sel = 1;      // the selected row 1..12
  int win_w = 960;  // the widened window's width
  // The bridge's last capabilities (valid 0: none reported).
  int bridge_valid = 0;
  std::string bridge_device, bridge_host;
  uint32_t bridge_rate_mask = 0;
  uint8_t bridge_bits_mask = 0;
  int bridge_dop_gear = 0;
};

// Geometry of the last draw (rows 1..12 are set).
extern float g_cfg_panel_x;
extern float g_cfg_row_x[13], g_cfg_row_y[13], g_cfg_row_h[13];
extern float g_cfg_sel_y[13], g_cfg_sel_w[13], g_cfg_sel_h[13];  // 0 for a greyed row
extern float g_cfg_close_btn_x, g_cfg_close_btn_y, g_cfg_close_btn_w, g_cfg_close_btn_h;
extern float g_cfg_dd_x, g_cfg_dd_y, g_cfg_dd_w;

void draw_dac_config_overlay(SDL_Renderer* r, const CfgPaneView* v);
// The bridge's status block inside the pane, from y 436.
void draw_naa_info_block(SDL_Renderer* r, const CfgPaneView* v, float x, float width);
// The option a press at y inside the open list chooses, or -1.
int cfg_dd_option_at(float x, float y);
// The PCM, DSD and bits lines of the bridge block (UTF-8).
std::string cfg_naa_pcm_line(const char* label, uint32_t rate_mask);
std::string cfg_naa_dsd_line(const char* label, int dop_gear);
std::string cfg_naa_bits_line(const char* label, uint8_t bits_mask);
