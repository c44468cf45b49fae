// The now-playing view: the player column of the main window (cover or a
// slowly turning logo, visualiser, format / title / artist lines, progress
// with times and CUE marks, transport buttons, volume with its toast, the web
// address, the key hint and the meta line of ui/mode_indicator.h), drawn in
// the normal, mini or cover-only layout (ui/window_caption.h), the redraw
// rule that keeps an idle player from drawing, the idle logos and the
// reconfiguration card.
//
// Contract:
// - Main thread only. The view draws immediate-mode from a NowPlayingInput
//   that the core fills each frame from its state and the engines' queries;
//   it keeps only the globals below between frames.
// - draw_player_frame runs only when need_redraw said so; code that changes
//   something visible outside the cases that rule watches sets
//   g_force_redraw.
// - Textures: the view draws the cover texture it is handed in the same
//   frame and keeps no texture pointer between frames (the published cover
//   identity is only compared, never drawn). Logos belong to this module
//   (next_logo, UiLogos_Shutdown); cover-cache and embedded covers to their
//   owners.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sdl3.h"
#include "ui/track_labels.h"

// What one frame of the view shows, filled by the core.
struct NowPlayingInput {
  SDL_Window* window = nullptr;  // its size places the caption, cover-only square and tooltips
  TrackLabelInput labels;  // play mode, sources, settings, engines (the lines' input)
  int music_playing = 0;
  int volume = 0;          // 0..100
  int airplay_muted = 0;
  int about_visible = 0, dac_config_visible = 0, playlist_visible = 0;

  // Cover: the current cover (NULL: none) with the encoded bytes it was
  // made from (an embedded picture; none for folder covers and logos), and
  // the AirPlay sender's cover with its bytes.
  SDL_Texture* album_art = nullptr;
  const unsigned char* album_art_bytes = nullptr;
  int album_art_len = 0;
  SDL_Texture* airplay_cover = nullptr;
  const unsigned char* airplay_art = nullptr;
  int airplay_art_len = 0;

  // Progress of the source that owns the sound.
  bool progress_known = false;
  int64_t pos_ms = 0, rem_ms = 0;
  float ratio = 0.0f;
  const int64_t* cue_start_ms = nullptr;  // cue_track_count starts in the file
  int cue_track_count = 0;
  int64_t engine_duration_ms = 0;

  const char* web_host = "";  // mDNS host of the web console, "" when none
  unsigned dlna_downloaded_bytes = 0;
  int nb_probe_state = 0;  // network bridge probe: 3 found and ready
  const char* output_mode_msg = "";
  Uint64 output_mode_msg_until = 0;
  bool gear = false;  // the settings gear has a pane to open

  int* volume_changed = nullptr;  // cleared once the volume block is drawn
  // The side panes, drawn after the player column in the normal layout
  // (NULL: none).
  void (*draw_panes)(SDL_Renderer* r, void* ctx) = nullptr;
  void* panes_ctx = nullptr;
  bool menu = false;  // the main menu's button (and the menu while open)
  // Called with the finished frame, before it is presented (NULL: none).
  void (*before_present)(SDL_Renderer* r, void* ctx) = nullptr;
  // Publishes the shown cover for the web console; an identity equal to the
  // last one published is ignored by the receiver. NULL: nothing published.
  void (*publish_art)(const void* identity, const unsigned char* bytes, int len, const char* file) = nullptr;
};

// ---- view globals --------------------------------------------------------------

extern int g_force_redraw;  // 1: the next frame draws; need_redraw clears it
extern double g_album_rotation_deg;  // turning angle of a logo cover, 0..360
extern Uint64 g_album_rotation_last_ticks;
extern int g_vol_wave_level;      // 1..3, the volume icon's waves (hysteresis)
extern Uint64 g_vol_pct_show_until;  // the volume toast shows until this tick
extern int g_skip_back_pressed, g_skip_forward_pressed;
extern SDL_FRect g_gear_btn;
extern int g_gear_btn_hover;
extern SDL_FRect g_menu_btn;
extern int g_cover_tip_hover_prev, g_cover_tip_seen;
extern Uint64 g_cover_tip_until;
extern SDL_FRect g_prog_bar_hit_rect;  // the progress bar's seek area (w 0: none)
extern Uint64 g_ui_frames_drawn;       // frames drawn in this run
extern Uint64 g_ui_partial_frames;     // of them, frames that redrew only what changed
extern Uint64 g_ui_reload_cards_drawn;  // reconfiguration cards drawn in this run
extern int g_ui_reload_last_stage;      // the stage text of the last one

// What the last drawn frame showed.
struct UiRenderState {
  int music_playing, airplay_connected, play_mode, proc_mode, volume, dlna_streaming;
  float album_rotation_deg;
  int visualizer_active, theme_mode;
  std::string airplay_device, current_file, dlna_song_title, dlna_song_artist;
  int about_visible, dac_config_visible, playlist_visible;
  int vol_toast_due, vol_ring_hover;  // the volume block's toast and hover rings
  int notice_shown;                   // the transient status message
  std::string web_host;               // the remote's address under the buttons
};
extern UiRenderState g_render_state;

// ---- frame -----------------------------------------------------------------------

// The visualiser (and the logo's turn) is active while something plays.
bool ui_visualizer_active(const NowPlayingInput* in);
// The frame interval of the moving parts (visualiser, turning logo,
// marquee, live dot, open panes): 25 frames a second.
constexpr int kUiFrameMs = 40;
// The longest the window waits with nothing moving and no deadline (web
// commands, DLNA actions and AirPlay senders wake the loop themselves).
constexpr int kUiIdleWaitMs = 250;
// True when anything visible may have changed since the last drawn frame:
// at once for a change of state, hover or tooltip; for the moving parts once
// kUiFrameMs have passed since the last frame. Consumes g_force_redraw and
// updates the hover caches it compares.
bool need_redraw(const NowPlayingInput* in);
// Milliseconds until need_redraw may next say yes with no event coming in
// between: the next frame of a moving part, else the nearest end of a
// notice, toast or tooltip; at most kUiIdleWaitMs.
int ui_redraw_wait_ms(const NowPlayingInput* in);
// Draws the caption and the column in the current layout, presents and
// stores the snapshot. A frame asked for by anything but the moving parts
// (g_force_redraw, a change need_redraw saw, ui_frame_full_next) clears and
// draws the whole window. Otherwise, in the normal layout with no pane or
// menu open and a renderer that keeps its frame, only the layers whose
// drawing changed are drawn again, with whatever overlaps them, inside
// rectangles of the kept frame, and only those are presented; the pixels
// are those a whole frame would draw. When nothing changed nothing is drawn.
void draw_player_frame(SDL_Renderer* r, const NowPlayingInput* in);
// The next drawn frame is whole (an event came in: the window may have been
// uncovered, and the event may change anything).
void ui_frame_full_next();
// Faults for the tests that check whole and partial frames agree: each
// redrawn rectangle shrunk by `shrink_px`, or the changes of layer
// `blind_layer` (an index of the drawing order, -1 none) not seen.
struct UiPartialFault {
  int shrink_px = 0;
  int blind_layer = -1;
};
void ui_partial_frame_fault(const UiPartialFault& fault);
// True for a point (content pixels) on the settings gear while it is shown.
bool ui_gear_hit(float x, float y);

// The cover the view shows: its texture (NULL: the placeholder disc) and
// angle. Only the logos turn.
void ui_cover_choice(const NowPlayingInput* in, SDL_Texture** tex, double* angle);
// Publishes the shown cover: a logo as its file; the AirPlay cover as the
// sender's bytes; the current cover as the bytes it was made from; any other
// as nothing. Bytes are only ever published for the picture they belong to.
void ui_publish_cover(const NowPlayingInput* in, SDL_Texture* shown);

// "%d:%02d" of ms, negative counting as 0.
void format_time_mmss(int64_t ms, char* buf, int size);
// The volume icon's wave level for v (1..3), moving g_vol_wave_level with
// hysteresis; 0 for the mute icon (v < 1, the level then returns to 1).
int volume_wave_icon(int v);

// ---- logos ----------------------------------------------------------------------

// The four default logos of `folder` ("assets/photo/music_logoN.png" below
// it), the renderer they are made on; logo 1 is loaded at once.
void UiLogos_Init(const std::string& folder, SDL_Renderer* r);
// Advances to the next logo (loading it on first use); returns the texture
// to show: that logo, or logo 1 when it failed to load.
SDL_Texture* next_logo();
SDL_Texture* ui_logo_texture(int index);  // 0..3, loaded on first use; NULL when it cannot load
int ui_logo_index();
bool ui_is_logo(const SDL_Texture* tex);
const char* ui_logo_file(int index);  // "" when unset
// Destroys the logos and the view's other kept textures (the turned logo,
// the gear) before the renderer goes.
void UiLogos_Shutdown();

// The reconfiguration card, drawn and presented at once while outputs are
// reopened: UI string UI_RELOAD_TITLE and the stage text `stage_id`.
void reload_progress_ui(SDL_Renderer* r, SDL_Window* window, int stage_id);
// True when the volume block's hover rings would show for the pointer.
int ui_volume_ring_hover();

// Forgets the snapshot, hover and animation state (a new run in tests).
void NowPlaying_Reset();
