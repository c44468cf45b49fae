// The playlist pane in the right half of the widened window: numbered rows
// with artist and title, the playing and the selected row, a check box per
// row, the Play checked and Clear checks buttons and the key hint.
//
// Contract:
// - Main thread only, on the window's renderer during a frame, from a
//   PlaylistPaneView the core fills. Every draw corrects the view's scroll
//   (the core stores it back) and stores the geometry below, which the
//   core's pointer handling reads.
#pragma once

#include <string>
#include <vector>

#include "platform/sdl3.h"

// One row's display names.
struct TrackNameCache {
  std::string title, artist;
  int loaded = 0;
};

struct PlaylistPaneView {
  std::vector<std::string> paths;        // the rows
  const std::vector<TrackNameCache>* names = nullptr;  // one per row when built
  std::vector<unsigned char> checked;    // one per row
  int check_n = 0;
  int current = -1, sel = -1, scroll = 0;
  int shuffle = 0;
  int win_w = 960;
};

inline constexpr int kPlVisibleRows = 16;

extern float g_pl_panel_x, g_pl_panel_w, g_pl_exit_x, g_pl_exit_y, g_pl_list_y, g_pl_chk_x;
extern float g_pl_playck_x, g_pl_playck_y, g_pl_playck_w, g_pl_clrck_x, g_pl_clrck_y, g_pl_clrck_w;

// The display names of one row: the CUE title and artist when the row has a
// CUE title, else the file name without its extension.
TrackNameCache playlist_row_names(const std::string& path, const std::string& cue_title,
                                  const std::string& cue_artist, bool cue_active);
// The row's line: "%d. %s - %s" / "%d. %s", or the file name without names.
std::string playlist_row_text(const PlaylistPaneView* v, int i);
// The first visible row for `count` rows, the selection and the last scroll.
int playlist_pane_scroll(int count, int sel, int scroll);
// Draws the pane (nothing for an empty playlist); v->scroll is corrected.
void draw_playlist_pane(SDL_Renderer* r, PlaylistPaneView* v);
