// The meta line of the now-playing view and the window's two status texts:
// at the left a status dot, the add-files button and the name of the active
// source; at the right the heart of the playing local file and the VX DAC
// switch with its tooltip; the download note
// and the transient status message near the bottom; the decode label across
// the top. Also the rules the switch and the web status share.
//
// Contract:
// - Main thread only, once per drawn frame, after the track lines.
// - Hit rectangles are stored as they are drawn (window content pixels, a
//   width of 0 meaning absent) for the pointer input to test.
// - Animations (the dot, the knob, the relight blink) run on ui_ticks() and
//   jump to their end while ui_reduce_motion() is 1; the redraw rule keeps
//   frames coming while one moves.
#pragma once

#include "platform/sdl3.h"
#include "ui/content_layout.h"
#include "ui/now_playing.h"
#include "ui/track_labels.h"

extern SDL_FRect g_src_act_hit[2];  // add files, add folder (the second never shown)
extern SDL_FRect g_main_heart_rect;  // width 0 while there is no heart to press
extern SDL_FRect g_vx_sw_hit;        // the switch's 44 x 44 hit box
extern SDL_FRect g_vx_sw_rect;       // the switch's track

// Status dot: an amplitude easing toward its target.
extern float g_dot_amp_from, g_dot_amp_to;
extern Uint64 g_dot_amp_ticks, g_dot_amp_until;
// Switch knob and relight blink.
extern float g_vx_sw_pos, g_vx_sw_from;
extern int g_vx_sw_target;
extern Uint64 g_vx_sw_ticks, g_vx_sw_until, g_vx_sw_blink_until;
// Switch tooltip.
extern Uint64 g_vx_tip_until;
extern int g_vx_tip_focus, g_vx_tip_hover_prev;
// Hover caches of the redraw rule.
extern int g_src_act_hover_cache, g_vx_sw_hover_cache, g_vx_tip_seen;

// The parts of the meta line and the status texts, drawn in this order.
enum ModeIndicatorPart {
  MODE_PART_DECODE = 1,  // the decode label across the top
  MODE_PART_DOT = 2,     // the status dot
  MODE_PART_LINE = 4,    // add-files button, source label, heart, VX DAC switch
  MODE_PART_STATUS = 8,  // the status message or download note near the bottom
  MODE_PART_TIP = 16,    // the add-files tooltip
  MODE_PART_ALL = 31,
};
// `parts`: the ModeIndicatorPart bits to draw (a frame that redraws only what
// changed draws each part on its own).
void draw_mode_indicator(SDL_Renderer* r, const NowPlayingInput* in, const ContentLayout* L,
                         int parts = MODE_PART_ALL);
// The transient status message is up (set, and its time not yet over).
bool ui_status_message_shown(const NowPlayingInput* in, Uint64 now);
// The status line near the bottom (y 585) holds the message or the DLNA
// download note; the web address under it then gives way.
bool ui_status_line_shown(const NowPlayingInput* in, Uint64 now);

// 1 when the VX DAC processing counts as on for what plays now (the switch,
// the decode label, the web status). NULL gives 0.
int vx_dac_display_on(const TrackLabelInput* in);
// The switch's lit state and whether it can be used.
int vx_switch_lit(const TrackLabelInput* in, bool* disabled);
// The route text of the switch tooltip into buf (96 bytes).
void ui_vx_status_label(const TrackLabelInput* in, char* buf);
// The 140 ms relight blink after a step that keeps the processing on at
// another rate. Callers skip it when ui_reduce_motion() is 1.
void ui_vx_sw_relight_blink();
// -1 in cover-only mode; 0 or 1 while the pointer is inside that add
// button (right and bottom edges exclusive); else -1.
int ui_src_act_hover();
// The status dot's amplitude at `now` (0 resting, 1 breathing).
float ui_dot_amp_now(Uint64 now);
// True while the switch's knob or blink moves.
bool ui_vx_switch_moving(Uint64 now);

void ModeIndicator_Reset();
