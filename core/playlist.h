// The playlist and the CUE sheet of the file being played: the rows, the
// folder scan, CUE sheets beside WAV files, stepping, and the file-name and
// file-header helpers the rows need.
//
// Contract:
// - Main thread only.
// - PlaylistState is the playlist's part of the application record. At most
//   kPlaylistMax rows, each a whole path; the row vectors always have as many
//   entries as playlist_files (the playlist_* functions keep them together).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_dialog.h"

struct AppContext;

inline constexpr int kPlaylistMax = 512;
inline constexpr int kCueTrackMax = 256;

// One track of the last CUE sheet read.
struct CueTrack {
  std::string title;
  std::string artist;
  int64_t start_ms = 0;
};

struct PlaylistState {
  std::vector<std::string> playlist_files;
  std::vector<int64_t> playlist_seek_ms;        // start of a CUE row in its file
  std::vector<std::string> cue_track_title;     // CUE title of each row, or empty
  std::vector<std::string> cue_track_artist;    // CUE performer of each row, or empty
  std::vector<unsigned char> playlist_cue_row;  // 1: the row is a track of a CUE sheet
  int playlist_current = -1;
  int playlist_visible = 0;
  int playlist_scroll = 0;
  int playlist_sel = -1;
  int playlist_count() const { return (int)playlist_files.size(); }

  // CUE sheet of the file being played
  int cue_active = 0;
  int cue_track_count = 0;
  int cue_current_track = 0;
  std::vector<CueTrack> cue_tracks;  // at most kCueTrackMax, sheet order
};

// Paths ticked in the playlist pane, in ticking order.
extern std::vector<std::string> g_pl_check_paths;

void playlist_clear(AppContext* c);
// Appends one row; 0 when the playlist is full (kPlaylistMax rows).
int playlist_append(AppContext* c, const std::string& path);
// The playable extensions: ".wav .mp3 .ogg .flac .aac .ape .mod .xm .dsf .dff",
// and ".dts" when `with_dts` (drops and single paths take it, the folder scan
// does not). 1 when the text after the last '.' of the file name is not empty
// and the extension is in the list, compared without regard to case.
int path_has_playable_ext(const char* path, bool with_dts);
int path_ext_is(const char* path, const char* ext);  // ext like ".wav", any case

// The Open dialog's filters: the playable files, then all files.
std::vector<FileDialogFilter> open_files_filters();
// Appends the playable files of one folder (one level, directory order);
// returns the number of rows added.
int scan_directory_for_music(const char* dir, AppContext* c);
// The same files as whole paths into `rows`, at most max_rows; their count.
int list_music_in_folder(const char* dir, std::vector<std::string>* rows, int max_rows);
// Reads the sheet beside a WAV file and expands the file's row into one row
// per track (or gives already expanded rows their track data back).
void parse_cue_for_file(AppContext* c, const char* wav_path);
void reset_cue_state(AppContext* c);
// Once the file of a sheet is loaded: its rows whose track starts at or past
// the file's end (duration_ms) are taken out, each with a log line.
void cue_skip_tracks_past_end(AppContext* c, const std::string& path, int64_t duration_ms);
// Previous row for delta -1, next row for any other delta (wrapping).
void playlist_step(AppContext* c, int delta);
void playlist_play_row(AppContext* c, int idx);
int playlist_check_is_on(const char* path);
void playlist_pane_close(AppContext* c);
// Title and artist guessed from a file path.
void parse_local_track_names(const char* filename, std::string* title, std::string* artist);
// Bits per sample from a WAV or FLAC header; 0 when unknown.
int get_source_bit_depth(const char* filepath);
// Text encodings: whether the bytes are UTF-8, and text of the legacy charset
// (SONAVEIL_CUE_CHARSET, default Windows-1252) as UTF-8.
bool text_is_utf8(const std::string& s);
std::string legacy_text_to_utf8(const std::string& s);
int64_t get_file_size_utf8(const char* path);  // -1 on failure
int utf8_path_is_dir(const char* path);
// Starts row 0 of the playlist just built (ticks cleared unless keep_checks).
void local_playlist_begin(AppContext* c, int keep_checks);
// Stops local mixer playback before a new playlist.
void local_playback_reset(AppContext* c);
