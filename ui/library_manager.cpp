// The library manager's model, actions and input.
#include "ui/library_manager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "base/process_log.h"
#include "base/utf8_text.h"
#include "library/music_library.h"
#include "platform/fs_path.h"
#include "ui/ui_strings.h"

// Runs the manager as one list shared by two tabs, with a selection, a page and an item count that
// libmgr_refresh brings back into line after changes; the page follows from the selection. Keys
// and presses move the selection or start an action, and actions call the music library or the
// LibPlayHost, report through libmgr_msg and refresh where the list may have changed. Folder rows
// are the roots followed by the excluded paths, while track rows go through g_libmgr_track_ids. An
// open removal prompt gets input before anything else.
int g_libmgr_visible = 0;
int g_libmgr_tab = LIBMGR_FOLDERS;
int g_libmgr_item_n = 0, g_libmgr_sel = 0, g_libmgr_page = 0;
// Index of the root whose tracks are listed, or -1 for the whole library.
int g_libmgr_filter_root = -1;
// Maps a row of the Tracks tab to its track id. It is refilled only while that tab is current, so
// on the Folders tab it still holds the last track list.
std::vector<int> g_libmgr_track_ids;
// Where each tab was left; libmgr_enter_tracks and libmgr_enter_folders swap these with the live
// page and selection.
int g_libmgr_folders_page = 0, g_libmgr_folders_sel = 0, g_libmgr_tracks_page = 0, g_libmgr_tracks_sel = 0;
// Paths of the checked tracks, in the order they were checked, which is also the order they play
// in. Paths are kept because track ids hold only for one library generation.
std::vector<std::string> g_libmgr_check_order;
// The root index is meaningful only while the prompt is open, and -1 otherwise.
int g_libmgr_confirm = 0, g_libmgr_confirm_root = -1;
// 1 while the keyboard stands on the Exit button instead of a row; the selection keeps its value
// meanwhile.
int g_libmgr_focus_exit = 0;
std::string g_libmgr_msg;
Uint64 g_libmgr_msg_until = 0;

// From here on, the rectangles that libmgr_mouse_press tests against. Those starting with zero
// width or height can't be hit through inside() until they are given a size.
float g_libmgr_panel_x = 490.0f, g_libmgr_panel_w = 460.0f, g_libmgr_list_y = 118.0f;
float g_libmgr_tab_x[2] = {}, g_libmgr_tab_y = 66.0f, g_libmgr_tab_w = 110.0f, g_libmgr_tab_h = 24.0f,
      g_libmgr_tag_w = 0.0f;
float g_libmgr_exit_x = 0.0f, g_libmgr_exit_y = 32.0f, g_libmgr_exit_w = 30.0f, g_libmgr_exit_h = 26.0f;
float g_libmgr_pg_y = 524.0f, g_libmgr_pg_h = 26.0f, g_libmgr_pg_btn_w = 34.0f, g_libmgr_pgprev_x = 0.0f,
      g_libmgr_pgnext_x = 0.0f;
float g_libmgr_pgnum_x[5] = {};
int g_libmgr_pgnum_val[5] = {};
float g_libmgr_playck_x = 0.0f, g_libmgr_playck_y = 0.0f, g_libmgr_playck_w = 0.0f, g_libmgr_playck_h = 0.0f;
float g_libmgr_clrck_x = 0.0f, g_libmgr_clrck_y = 0.0f, g_libmgr_clrck_w = 0.0f, g_libmgr_clrck_h = 0.0f;
float g_libmgr_yes_x = 0.0f, g_libmgr_yes_y = 0.0f, g_libmgr_yes_w = 0.0f, g_libmgr_yes_h = 0.0f;
float g_libmgr_no_x = 0.0f, g_libmgr_no_y = 0.0f, g_libmgr_no_w = 0.0f, g_libmgr_no_h = 0.0f;
float g_libmgr_chk_x = 0.0f;

namespace {

// Scancodes name physical keys, so the shortcuts stay at the same place on the keyboard whatever
// the layout.
enum : SDL_Scancode {
  SC_N = 17, SC_R = 21, SC_Y = 28,
  SC_RETURN = 40, SC_ESCAPE = 41, SC_TAB = 43, SC_SPACE = 44,
  SC_PAGEUP = 75, SC_DELETE = 76, SC_PAGEDOWN = 78,
  SC_RIGHT = 79, SC_LEFT = 80, SC_DOWN = 81, SC_UP = 82, SC_KP_ENTER = 88,
  SC_A = 4, SC_C = 6, SC_D = 7, SC_H = 11, SC_O = 18, SC_P = 19,
};

// Left and top edges count as inside, right and bottom do not, so adjoining boxes never both
// match. An empty box matches nothing, which is how an undrawn button is switched off.
bool inside(float x, float y, float rx, float ry, float rw, float rh) {
  return rw > 0.0f && rh > 0.0f && x >= rx && x < rx + rw && y >= ry && y < ry + rh;
}

std::string track_path(int id) {
  MusicTrack t;
  return MusicLib_GetTrack(id, &t) ? std::string(t.path) : std::string();
}

// The empty path that track_path gives for an unknown id is never checked.
bool checked_path(const std::string& p) {
  return !p.empty() && std::find(g_libmgr_check_order.begin(), g_libmgr_check_order.end(), p) !=
                           g_libmgr_check_order.end();
}

// Rounds up and gives at least 1, so pages() - 1 is a valid upper bound even for an empty list.
int pages() { return std::max(1, (g_libmgr_item_n + kLibMgrPage - 1) / kLibMgrPage); }

void to_page_start() {
  // The selection has to move along with the page: libmgr_refresh derives the page from it and
  // would otherwise jump back to the old one. On a short last page the refresh also clamps it.
  g_libmgr_sel = g_libmgr_page * kLibMgrPage;
  libmgr_refresh();
}

void close_prompt() {
  g_libmgr_confirm = 0;
  g_libmgr_confirm_root = -1;
}

void confirm_removal() {
  // Copied first because close_prompt sets the index to -1, and libmgr_remove_root would then do
  // nothing.
  const int root = g_libmgr_confirm_root;
  close_prompt();
  write_logf("[LibMgr] confirmed removal of root %d\n", root);
  libmgr_remove_root(root);
}

void cancel_removal() {
  close_prompt();
  libmgr_msg("%s", ui_str(UI_LM_MSG_CANCELLED));
}

void toggle_check(int row) {
  if (row < 0 || row >= (int)g_libmgr_track_ids.size()) return;
  const int id = g_libmgr_track_ids[(size_t)row];
  const std::string path = track_path(id);
  if (path.empty()) return;
  auto it = std::find(g_libmgr_check_order.begin(), g_libmgr_check_order.end(), path);
  // Not found means the track gets checked now. Unchecking and checking again moves it to the end
  // of the play order.
  const bool now_checked = it == g_libmgr_check_order.end();
  if (now_checked) g_libmgr_check_order.push_back(path);
  else g_libmgr_check_order.erase(it);
  write_logf("[LibMgr] %scheck track id %d (row %d) - %d checked\n", now_checked ? "" : "un", id, row,
             (int)g_libmgr_check_order.size());
}

void delete_selected() {
  // With the focus on Exit no row is marked, so Delete must not act on the selection kept behind
  // it.
  if (g_libmgr_focus_exit || g_libmgr_item_n <= 0) return;
  if (g_libmgr_tab == LIBMGR_TRACKS) {
    MusicTrack t;
    if (g_libmgr_sel < (int)g_libmgr_track_ids.size() && MusicLib_GetTrack(g_libmgr_track_ids[(size_t)g_libmgr_sel], &t)) {
      // A track is taken out by adding its path to the library's excludes; this path has no call
      // that touches the file.
      if (MusicLib_AddExclude(t.path)) libmgr_msg(ui_str(UI_LM_MSG_TRACK_REMOVED_FMT), t.title);
      else libmgr_msg(ui_str(UI_LM_MSG_CANNOT_REMOVE_FMT), MusicLib_LastError());
    }
    libmgr_refresh();
    return;
  }
  const int roots = MusicLib_RootCount();
  // Rows below the root count are roots and are removed at once, without the prompt that a double
  // click raises.
  if (g_libmgr_sel < roots) {
    libmgr_remove_root(g_libmgr_sel);
    return;
  }
  // The rows after the roots are the excludes: with 3 roots, row 4 is exclude 1. Deleting such a
  // row lifts the exclusion.
  const std::string path = MusicLib_ExcludeAt(g_libmgr_sel - roots);
  if (MusicLib_RemoveExclude(path.c_str())) libmgr_msg(ui_str(UI_LM_MSG_RESTORED_FMT), path.c_str());
  else libmgr_msg(ui_str(UI_LM_MSG_CANNOT_RESTORE_FMT), MusicLib_LastError());
  libmgr_refresh();
}

}  // namespace

// Takes printf arguments, so ready-made text must go through "%s", or a percent sign in it would
// be read as a conversion. Text beyond 191 bytes is cut, which long paths can reach.
void libmgr_msg(const char* fmt, ...) {
  char buf[192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_libmgr_msg = utf8_cut(buf, 191);
  // The message's end time, 4 seconds from now on SDL's millisecond clock; a new message replaces
  // the old one and restarts the time.
  g_libmgr_msg_until = SDL_GetTicks() + 4000;
  write_logf("[LibMgr] %s\n", g_libmgr_msg.c_str());
}

// Call it after any change to the tab, the filter, the selection or the library. It rebuilds the
// row list, then pulls the selection into range and sets the page that contains it; a page set
// without a matching selection is lost here.
void libmgr_refresh() {
  if (g_libmgr_tab == LIBMGR_TRACKS) {
    const int n = std::max(0, (int)MusicLib_TrackCount());
    g_libmgr_track_ids.clear();
    const std::string root = g_libmgr_filter_root >= 0 ? MusicLib_RootAt(g_libmgr_filter_root) : std::string();
    if (!root.empty()) {
      // The whole track count is the largest possible result, so the buffer is sized for it first
      // and cut to what was found; a negative result counts as none.
      g_libmgr_track_ids.resize((size_t)n);
      const int got = n > 0 ? MusicLib_ListTracksUnder(root.c_str(), g_libmgr_track_ids.data(), n) : 0;
      g_libmgr_track_ids.resize((size_t)std::max(0, got));
    } else {
      // Without a filter, or when the root can't be looked up, the rows are simply the ids 0 to n
      // - 1.
      for (int i = 0; i < n; i++) g_libmgr_track_ids.push_back(i);
    }
    g_libmgr_item_n = (int)g_libmgr_track_ids.size();
  } else {
    g_libmgr_item_n = MusicLib_RootCount() + MusicLib_ExcludeCount();
  }
  // Has to return before the clamp below, whose upper bound would be -1.
  if (g_libmgr_item_n <= 0) {
    g_libmgr_sel = 0;
    g_libmgr_page = 0;
    return;
  }
  g_libmgr_sel = std::clamp(g_libmgr_sel, 0, g_libmgr_item_n - 1);
  g_libmgr_page = g_libmgr_sel / kLibMgrPage;
}

// Meant to be called from the Folders tab: the live position is saved as that tab's before it is
// replaced.
void libmgr_enter_tracks() {
  g_libmgr_folders_page = g_libmgr_page;
  g_libmgr_folders_sel = g_libmgr_sel;
  // A selected root becomes the filter; on an exclude row, or with no roots at all, the whole
  // library is listed.
  const int filter = g_libmgr_sel < MusicLib_RootCount() ? g_libmgr_sel : -1;
  // Going back to the same folder returns to the old row, while another filter starts at the top
  // because the saved row belonged to a different list.
  if (filter == g_libmgr_filter_root) {
    g_libmgr_page = g_libmgr_tracks_page;
    g_libmgr_sel = g_libmgr_tracks_sel;
  } else {
    g_libmgr_page = g_libmgr_sel = g_libmgr_tracks_page = g_libmgr_tracks_sel = 0;
  }
  g_libmgr_filter_root = filter;
  g_libmgr_tab = LIBMGR_TRACKS;
  libmgr_refresh();
}

// Counterpart of libmgr_enter_tracks, to be called only from the Tracks tab: on the Folders tab it
// would store a folder position as the track position.
void libmgr_enter_folders() {
  g_libmgr_tab = LIBMGR_FOLDERS;
  g_libmgr_tracks_page = g_libmgr_page;
  g_libmgr_tracks_sel = g_libmgr_sel;
  g_libmgr_page = g_libmgr_folders_page;
  g_libmgr_sel = g_libmgr_folders_sel;
  libmgr_refresh();
}

void libmgr_remove_root(int idx) {
  // Also catches the -1 of a closed prompt.
  if (idx < 0 || idx >= MusicLib_RootCount()) return;
  const std::string path = utf8_cut(MusicLib_RootAt(idx), 511);
  if (MusicLib_RemoveRoot(path.c_str())) libmgr_msg(ui_str(UI_LM_MSG_FOLDER_REMOVED_FMT), path.c_str());
  else libmgr_msg(ui_str(UI_LM_MSG_CANNOT_REMOVE_FMT), MusicLib_LastError());
  libmgr_refresh();
}

void libmgr_play_folder(const LibPlayHost* host, int idx) {
  // An exclude row lands here too, since its index is at or above the root count; the user is told
  // that there is nothing to play.
  if (idx < 0 || idx >= MusicLib_RootCount()) {
    libmgr_msg("%s", ui_str(UI_LM_MSG_NO_PLAY));
    return;
  }
  const std::string root = MusicLib_RootAt(idx);
  // A missing host or callback counts as not played and gives the failure message.
  const int ok = host && host->play_path ? host->play_path(host->ctx, root.c_str()) : 0;
  libmgr_msg(ui_str(ok ? UI_LM_MSG_PLAY_FOLDER_FMT : UI_LM_MSG_CANNOT_PLAY_FMT), root.c_str());
}

void libmgr_play_track(const LibPlayHost* host, int idx) {
  if (idx < 0 || idx >= (int)g_libmgr_track_ids.size()) return;
  MusicTrack t;
  if (!MusicLib_GetTrack(g_libmgr_track_ids[(size_t)idx], &t)) return;
  const int ok = host && host->play_path ? host->play_path(host->ctx, t.path) : 0;
  libmgr_msg(ui_str(ok ? UI_LM_MSG_PLAY_FMT : UI_LM_MSG_CANNOT_PLAY_FMT), t.title);
}

void libmgr_play_selected(const LibPlayHost* host) {
  if (g_libmgr_item_n <= 0) return;
  if (g_libmgr_tab == LIBMGR_TRACKS) libmgr_play_track(host, g_libmgr_sel);
  else libmgr_play_folder(host, g_libmgr_sel);
}

bool libmgr_is_checked(int track_id) { return checked_path(track_path(track_id)); }

// Counts only paths the library still knows, so the number can be lower than the size of the check
// list. Vanished tracks stay checked and count again once they are back.
int libmgr_checked_count() {
  int k = 0;
  for (const std::string& p : g_libmgr_check_order) k += MusicLib_FindTrack(p.c_str()) >= 0;
  return k;
}

void libmgr_clear_checks() {
  g_libmgr_check_order.clear();
  write_log("[LibMgr] check set cleared\n");
}

void libmgr_play_checked(const LibPlayHost* host) {
  // Nothing checked means the selected row is played instead.
  if (g_libmgr_check_order.empty()) {
    libmgr_play_selected(host);
    return;
  }
  std::vector<std::string> rows;
  for (const std::string& p : g_libmgr_check_order) {
    // The limit applies to tracks that were found, so vanished paths do not use it up: with 600
    // known tracks checked, the first 512 are sent.
    if (rows.size() >= 512) break;
    if (MusicLib_FindTrack(p.c_str()) >= 0) rows.push_back(p);
  }
  // play_rows leaves in rows only what it really plays, so the list is tested again after the
  // call; rows[0] below needs at least one entry.
  if (rows.empty() || !host || !host->play_rows || !host->play_rows(host->ctx, &rows) || rows.empty()) {
    libmgr_msg("%s", ui_str(UI_LM_MSG_NO_PLAY));
    return;
  }
  libmgr_msg(ui_str(UI_LM_MSG_PLAY_FMT), rows[0].c_str());
  write_logf("[LibMgr] playing %d checked track(s)\n", (int)rows.size());
}

// Starts on the Folders tab at the top, with no message, filter or prompt. The check list is
// deliberately absent from the reset below, so checks outlive closing and reopening the pane.
void libmgr_opened() {
  g_libmgr_msg.clear();
  g_libmgr_msg_until = 0;
  g_libmgr_tab = LIBMGR_FOLDERS;
  g_libmgr_sel = g_libmgr_page = 0;
  g_libmgr_folders_page = g_libmgr_folders_sel = g_libmgr_tracks_page = g_libmgr_tracks_sel = 0;
  g_libmgr_filter_root = -1;
  close_prompt();
  g_libmgr_focus_exit = 0;
  // Comes after the tab and position are set, because it counts the rows of the current tab.
  libmgr_refresh();
  write_logf("[LibMgr] opened: %d track(s), %d folder(s), %d album(s)\n", (int)MusicLib_TrackCount(),
             (int)MusicLib_RootCount(), (int)MusicLib_AlbumCount());
}

LibInput libmgr_key(const LibPlayHost* host, SDL_Scancode sc, SDL_Keycode key, SDL_Keymod mod) {
  (void)key;
  (void)mod;
  // The prompt is modal: Escape answers no instead of closing the pane, and keys other than the
  // answers are ignored, so the list can't move under the pending index.
  if (g_libmgr_confirm) {
    if (sc == SC_N || sc == SC_ESCAPE) {
      cancel_removal();
      return LIB_INPUT_HANDLED;
    }
    if (sc == SC_Y || sc == SC_RETURN || sc == SC_KP_ENTER) {
      confirm_removal();
      return LIB_INPUT_HANDLED;
    }
    return LIB_INPUT_IGNORED;
  }
  switch (sc) {
    case SC_ESCAPE:
      close_prompt();
      return LIB_INPUT_CLOSE;
    case SC_R:
      // A false result is reported as a scan already running.
      libmgr_msg("%s", ui_str(MusicLib_Rescan() ? UI_LM_MSG_RESCANNING : UI_LM_MSG_SCAN_RUNNING));
      return LIB_INPUT_HANDLED;
    case SC_RETURN:
    case SC_KP_ENTER:
      // Exit comes first, so Enter closes the pane even when tracks are checked.
      if (g_libmgr_focus_exit) {
        write_log("[LibMgr] closed via Exit button (ENTER/SPACE)\n");
        return LIB_INPUT_CLOSE;
      }
      // On the Tracks tab, checked tracks win over the selected row; on the Folders tab Enter
      // plays the selected folder, whatever is checked.
      if (g_libmgr_tab == LIBMGR_TRACKS && !g_libmgr_check_order.empty()) libmgr_play_checked(host);
      else libmgr_play_selected(host);
      return LIB_INPUT_HANDLED;
    case SC_SPACE:
      if (!g_libmgr_focus_exit) return LIB_INPUT_IGNORED;
      write_log("[LibMgr] closed via Exit button (ENTER/SPACE)\n");
      return LIB_INPUT_CLOSE;
    // With two tabs, Tab, Left and Right all do the same: switch to the other one, with no
    // direction.
    case SC_TAB:
    case SC_LEFT:
    case SC_RIGHT:
      g_libmgr_focus_exit = 0;
      if (g_libmgr_tab == LIBMGR_TRACKS) libmgr_enter_folders();
      else libmgr_enter_tracks();
      return LIB_INPUT_HANDLED;
    case SC_PAGEUP:
    case SC_PAGEDOWN:
      g_libmgr_focus_exit = 0;
      g_libmgr_page = sc == SC_PAGEUP ? std::max(0, g_libmgr_page - 1) : std::min(pages() - 1, g_libmgr_page + 1);
      to_page_start();
      return LIB_INPUT_HANDLED;
    case SC_DOWN:
      // Exit is the last stop, so Down stays there.
      if (g_libmgr_focus_exit) return LIB_INPUT_HANDLED;
      // Down on the last row moves to Exit and leaves the selection alone. An empty list goes
      // there at once, as 0 >= -1.
      if (g_libmgr_sel >= g_libmgr_item_n - 1) g_libmgr_focus_exit = 1;
      else g_libmgr_sel++;
      libmgr_refresh();
      return LIB_INPUT_HANDLED;
    case SC_UP:
      // The first Up only leaves Exit and returns to the row that was selected; the next one
      // moves.
      if (g_libmgr_focus_exit) g_libmgr_focus_exit = 0;
      else g_libmgr_sel = std::max(0, g_libmgr_sel - 1);
      libmgr_refresh();
      return LIB_INPUT_HANDLED;
    case SC_DELETE:
      delete_selected();
      return LIB_INPUT_HANDLED;
    case SC_A: case SC_C: case SC_D: case SC_H: case SC_O: case SC_P:
      return LIB_INPUT_PLAYER;
    default:
      return LIB_INPUT_IGNORED;
  }
}

LibInput libmgr_mouse_press(const LibPlayHost* host, float x, float y, int clicks) {
  if (g_libmgr_confirm) {
    // Only the buttons answer the prompt: a stray double click never removes a folder.
    if (inside(x, y, g_libmgr_yes_x, g_libmgr_yes_y, g_libmgr_yes_w, g_libmgr_yes_h)) confirm_removal();
    else if (inside(x, y, g_libmgr_no_x, g_libmgr_no_y, g_libmgr_no_w, g_libmgr_no_h)) cancel_removal();
    else return LIB_INPUT_IGNORED;
    return LIB_INPUT_HANDLED;
  }
  // The pane starts at x 480; presses to the left of it are left to others.
  if (x < 480.0f) return LIB_INPUT_IGNORED;
  if (y >= g_libmgr_tab_y && y < g_libmgr_tab_y + g_libmgr_tab_h) {
    for (int t = 0; t < 2; t++)
      if (x >= g_libmgr_tab_x[t] && x < g_libmgr_tab_x[t] + g_libmgr_tab_w) {
        // A press on the current tab is taken but enters nothing, because entering it again would
        // overwrite the other tab's saved position.
        if (t == LIBMGR_FOLDERS && g_libmgr_tab == LIBMGR_TRACKS) libmgr_enter_folders();
        else if (t == LIBMGR_TRACKS && g_libmgr_tab == LIBMGR_FOLDERS) libmgr_enter_tracks();
        return LIB_INPUT_HANDLED;
      }
  }
  if (y >= g_libmgr_pg_y && y < g_libmgr_pg_y + g_libmgr_pg_h) {
    // The first number button may stand for page 0, but in a later slot the value 0 marks an
    // unused one, so it is skipped. Page values are clamped because the list may have shrunk since
    // they were stored.
    if (x >= g_libmgr_pgprev_x && x < g_libmgr_pgprev_x + 86.0f) g_libmgr_page = std::max(0, g_libmgr_page - 1);
    else if (x >= g_libmgr_pgnext_x && x < g_libmgr_pgnext_x + 86.0f)
      g_libmgr_page = std::min(pages() - 1, g_libmgr_page + 1);
    else
      for (int k = 0; k < 5; k++)
        if (g_libmgr_pgnum_x[k] > 0.0f && (k == 0 || g_libmgr_pgnum_val[k] != 0) && x >= g_libmgr_pgnum_x[k] &&
            x < g_libmgr_pgnum_x[k] + g_libmgr_pg_btn_w)
          g_libmgr_page = std::clamp(g_libmgr_pgnum_val[k], 0, pages() - 1);
    // Runs for a press anywhere in the paging band, so one between the buttons keeps the page but
    // moves the selection to its first row.
    to_page_start();
    return LIB_INPUT_HANDLED;
  }
  if (inside(x, y, g_libmgr_exit_x, g_libmgr_exit_y, g_libmgr_exit_w, g_libmgr_exit_h)) {
    g_libmgr_focus_exit = 0;
    write_log("[LibMgr] closed via title-bar X\n");
    return LIB_INPUT_CLOSE;
  }
  // A height of 0 means the check buttons are not shown, and the press goes on to the list.
  if (g_libmgr_tab == LIBMGR_TRACKS && g_libmgr_playck_h > 0.0f && y >= g_libmgr_playck_y &&
      y < g_libmgr_playck_y + g_libmgr_playck_h) {
    if (inside(x, y, g_libmgr_playck_x, g_libmgr_playck_y, g_libmgr_playck_w, g_libmgr_playck_h)) {
      libmgr_play_checked(host);
      return LIB_INPUT_HANDLED;
    }
    if (inside(x, y, g_libmgr_clrck_x, g_libmgr_clrck_y, g_libmgr_clrck_w, g_libmgr_clrck_h)) {
      libmgr_clear_checks();
      return LIB_INPUT_HANDLED;
    }
  }
  if (y < g_libmgr_list_y || x < g_libmgr_panel_x || x > g_libmgr_panel_x + g_libmgr_panel_w) return LIB_INPUT_IGNORED;
  // Rows are 20 high: with the list at y 118, a press at 165 gives 47 / 20, row 2. The test above
  // already turned away smaller y values, which the cast would otherwise round up to row 0.
  const int row = (int)((y - g_libmgr_list_y) / 20.0f);
  const int item = g_libmgr_page * kLibMgrPage + row;
  // Without the page limit, a press below the last row would select an item of the next page.
  if (row < 0 || row >= kLibMgrPage || item >= g_libmgr_item_n) return LIB_INPUT_IGNORED;
  g_libmgr_focus_exit = 0;
  g_libmgr_sel = item;
  if (g_libmgr_tab == LIBMGR_TRACKS) {
    // The first press of a double click arrives with clicks at 1 and toggles the check; the second
    // plays the row and does not toggle again.
    if (clicks > 1) libmgr_play_track(host, item);
    else toggle_check(item);
    return LIB_INPUT_HANDLED;
  }
  const int roots = MusicLib_RootCount();
  // One press on a folder row only selects it.
  if (clicks <= 1) return LIB_INPUT_HANDLED;
  // Where the double click lands decides: on the tag at the left of a root it asks for removal,
  // further right it plays the folder. Exclude rows go to libmgr_play_folder, which reports that
  // nothing can be played.
  if (item < roots && x <= g_libmgr_panel_x + g_libmgr_tag_w + 10.0f) {
    g_libmgr_confirm_root = item;
    g_libmgr_confirm = 1;
    write_logf("[LibMgr] confirm requested for root %d\n", item);
  } else {
    libmgr_play_folder(host, item);
  }
  return LIB_INPUT_HANDLED;
}

void libmgr_drop(const char* path) {
  if (!path || !*path) return;
  std::string p = utf8_cut(path, 511);
  // A dropped file stands for the folder it lies in.
  if (FsPath_IsFile(p)) p = FsPath_Folder(p);
  if (MusicLib_AddRoot(p.c_str())) {
    libmgr_msg(ui_str(UI_LM_MSG_ADDED_FMT), p.c_str());
    g_libmgr_tab = LIBMGR_FOLDERS;
    // Selects the last root, taken to be the one just added; the refresh then turns to its page.
    // When the library refuses the folder, tab and selection stay as they were.
    g_libmgr_sel = std::max(0, (int)MusicLib_RootCount() - 1);
    libmgr_refresh();
  } else {
    libmgr_msg(ui_str(UI_LM_MSG_REFUSED_FMT), p.c_str(), MusicLib_LastError());
  }
}

// Unlike libmgr_opened it also hides the pane and empties the check list, and it does not call the
// music library: the item count stays 0 until the next refresh. The stored geometry is kept.
void LibraryManager_Reset() {
  g_libmgr_visible = 0;
  g_libmgr_tab = LIBMGR_FOLDERS;
  g_libmgr_item_n = g_libmgr_sel = g_libmgr_page = 0;
  g_libmgr_filter_root = -1;
  g_libmgr_track_ids.clear();
  g_libmgr_folders_page = g_libmgr_folders_sel = g_libmgr_tracks_page = g_libmgr_tracks_sel = 0;
  g_libmgr_check_order.clear();
  close_prompt();
  g_libmgr_focus_exit = 0;
  g_libmgr_msg.clear();
  g_libmgr_msg_until = 0;
}
