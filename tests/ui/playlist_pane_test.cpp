// The playlist pane's row names and lines, and its scroll rule.
#include "ui/playlist_pane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(PlaylistPane, RowNamesAndLines) {
  struct Case {
    const char* path;
    const char* cue_title;
    const char* cue_artist;
    bool cue;
    const char* line;
  } cases[] = {
      {"/music/a/track.01.flac", "", "", false, "1. track.01"},
      {"/music/a/Song", "", "", false, "1. Song"},
      {"/m/cd.wav", "Title", "Artist", true, "1. Artist - Title"},
      {"/m/cd.wav", "Title", "", true, "1. Title"},
      {"/m/cd.wav", "", "Artist", true, "1. cd"},            // no CUE title: the file name
      {"/m/cd.wav", "Title", "Artist", false, "1. cd"},      // CUE not active
      {"/m/\xE6\x97\xA5\xE6\x9C\xAC.flac", "", "", false, "1. \xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const Case& k : cases) {
    PlaylistPaneView v;
    v.paths = {k.path};
    std::vector<TrackNameCache> names = {playlist_row_names(k.path, k.cue_title, k.cue_artist, k.cue)};
    v.names = &names;
    EXPECT_EQ(playlist_row_text(&v, 0), k.line) << k.path;
    v.names = nullptr;  // without names: the whole file name
    EXPECT_EQ(playlist_row_text(&v, 0).substr(0, 3), "1. ");
  }
  // A long CUE title is cut on a character boundary.
  std::string title;
  for (int i = 0; i < 100; i++) title += "\xE6\x97\xA5";  // 300 bytes
  const TrackNameCache t = playlist_row_names("/x.wav", title, "", true);
  EXPECT_LE(t.title.size(), 255u);
  EXPECT_EQ(t.title.size() % 3, 0u);
}

TEST(PlaylistPane, ScrollKeepsTheSelectionVisible) {
  struct Case {
    int count, sel, scroll, want;
  } cases[] = {{40, 30, 0, 15}, {40, 30, 20, 20}, {40, 5, 20, 5}, {40, 39, 0, 24},
               {10, 9, 3, 0},   {40, -1, 7, 0},   {16, 15, 0, 0},  {17, 16, 0, 1}};
  for (const Case& k : cases)
    EXPECT_EQ(playlist_pane_scroll(k.count, k.sel, k.scroll), k.want) << k.count << " " << k.sel << " " << k.scroll;
}
