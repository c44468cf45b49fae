// The library manager's model: the FOLDERS list (roots, then removal
// entries) and the TRACKS list (the tracks under one root, or all), their
// positions, the check marks that pick tracks to play, the removal prompt,
// the status message, and how keys, presses and drops drive the pane.
//
// Contract:
// - Main thread only. Library calls take the library's lock inside; counts
//   and rows are read again at every refresh and drawn frame, so a finished
//   scan shows at once.
// - Check marks are kept by track path, not by id: ids are renumbered by a
//   rescan, so "Play checked" always plays exactly the files that were
//   checked (those the library still holds).
// - A removal asked for with the mouse waits for the prompt, which only its
//   Yes button or the Y, Return and Enter keys confirm.
// - Playing goes through the LibPlayHost of the core (ui/library_browser.h).
// - Presses are tested against the geometry the last drawn frame stored.
#pragma once

#include <string>
#include <vector>

#include "platform/sdl3.h"
#include "ui/library_browser.h"

enum LibMgrTab { LIBMGR_FOLDERS = 0, LIBMGR_TRACKS = 1 };
inline constexpr int kLibMgrPage = 20;

extern int g_libmgr_visible;
extern int g_libmgr_tab;
extern int g_libmgr_item_n, g_libmgr_sel, g_libmgr_page;
extern int g_libmgr_filter_root;  // -1: every track
extern std::vector<int> g_libmgr_track_ids;
extern int g_libmgr_folders_page, g_libmgr_folders_sel, g_libmgr_tracks_page, g_libmgr_tracks_sel;
extern std::vector<std::string> g_libmgr_check_order;  // checked track paths, in checking order
extern int g_libmgr_confirm, g_libmgr_confirm_root;
extern int g_libmgr_focus_exit;
extern std::string g_libmgr_msg;
extern Uint64 g_libmgr_msg_until;

// Geometry of the last drawn frame. g_libmgr_tag_w is the width of the root
// rows' "[-]" tag (never that of a removal row's tag).
extern float g_libmgr_panel_x, g_libmgr_panel_w, g_libmgr_list_y;
extern float g_libmgr_tab_x[2], g_libmgr_tab_y, g_libmgr_tab_w, g_libmgr_tab_h, g_libmgr_tag_w;
extern float g_libmgr_exit_x, g_libmgr_exit_y, g_libmgr_exit_w, g_libmgr_exit_h;
extern float g_libmgr_pg_y, g_libmgr_pg_h, g_libmgr_pg_btn_w, g_libmgr_pgprev_x, g_libmgr_pgnext_x;
extern float g_libmgr_pgnum_x[5];
extern int g_libmgr_pgnum_val[5];
extern float g_libmgr_playck_x, g_libmgr_playck_y, g_libmgr_playck_w, g_libmgr_playck_h;
extern float g_libmgr_clrck_x, g_libmgr_clrck_y, g_libmgr_clrck_w, g_libmgr_clrck_h;
extern float g_libmgr_yes_x, g_libmgr_yes_y, g_libmgr_yes_w, g_libmgr_yes_h;
extern float g_libmgr_no_x, g_libmgr_no_y, g_libmgr_no_w, g_libmgr_no_h;
extern float g_libmgr_chk_x;

// Rebuilds the current list and puts selection and page in range.
void libmgr_refresh();
void libmgr_enter_tracks();
void libmgr_enter_folders();
// The status message (at most 191 bytes) for 4000 ms, and its "[LibMgr]" line.
void libmgr_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void libmgr_remove_root(int idx);
void libmgr_play_folder(const LibPlayHost* host, int idx);
void libmgr_play_track(const LibPlayHost* host, int idx);
void libmgr_play_selected(const LibPlayHost* host);
void libmgr_play_checked(const LibPlayHost* host);
// The check mark of a track, by its path.
bool libmgr_is_checked(int track_id);
// Checked tracks the library still holds (the "Play checked (%d)" count).
int libmgr_checked_count();
void libmgr_clear_checks();

// The pane was opened with M: FOLDERS at its first row, every remembered
// position 0, no filter, no prompt; the check marks stay.
void libmgr_opened();
// A key press while the manager is shown (L and M are the core's).
LibInput libmgr_key(const LibPlayHost* host, SDL_Scancode sc, SDL_Keycode key, SDL_Keymod mod);
// A press while the manager is shown: any x while the prompt is up, else
// x 480 or more.
LibInput libmgr_mouse_press(const LibPlayHost* host, float x, float y, int clicks);
// A path dropped on the window while the manager is shown becomes a root
// (a file's folder for a file).
void libmgr_drop(const char* path);

// Forgets the manager's state (a new run in tests).
void LibraryManager_Reset();

// Draws the pane over the widened window (content width win_w) while it is
// shown, and stores the geometry the presses above are tested against.
void draw_library_manager_overlay(SDL_Renderer* r, int win_w);
