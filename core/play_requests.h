// Play requests: a folder or file named by path, library tracks by id, or a
// library album replace the playlist. A request never opens audio itself: it
// builds the rows, starts row 0 with local_playlist_begin (current_file,
// file_selected), and the load pipeline of the next frame loads it.
//
// Contract:
// - Main thread only.
// - A request that finds nothing to play (a refused path, a folder without
//   playable files, unknown or stale library ids, vanished files) changes
//   nothing: the playlist, the current file and the sound playing stay as
//   they were. Only a request with rows stops the mixer-path playback and
//   replaces the playlist. Every refusal is logged.
// - Library ids mean something only with the library generation they were
//   listed under; a request whose generation is not the current one (also
//   when the library moved while the rows were read) is refused whole.
#pragma once

#include <functional>
#include <string>

struct AppContext;

// Decides whether one row of a request may be played; a remote request
// passes a check of the row's real path. An empty check allows every row.
using PlayRowCheck = std::function<bool(const std::string& path)>;

// A folder (its playable files, one level, directory order) or one file
// with a playable extension (".dts" included) becomes the playlist. Rows the
// check refuses are left out. 1 when a playlist was built and started, else 0.
int remote_play_path(AppContext* c, const char* path, const PlayRowCheck& allow = {});
// Library tracks ids[0..n-1] in that order, at most kPlaylistMax rows (later
// ids are not read); files gone since the scan are skipped. 1 when started.
int library_play_ids(AppContext* c, const int* ids, int n, int gen);
// The album's tracks in album order, as library_play_ids.
int library_play_album(AppContext* c, int album_id, int gen);
