// CUE sheets beside WAV files: the read of a sheet's file and its tracks.
//
// Contract: pure but for the file read and the log line of an oversized
// sheet; any thread.
#pragma once

#include <string>
#include <vector>

#include "core/playlist.h"

// Reads the sheet at `path` in one pass over one open of a regular file (a
// FIFO or a device is refused without blocking), at most 1 MiB of it (a
// longer file is cut there, with a log line). False when it cannot be read.
bool cue_sheet_read_file(const std::string& path, std::string* out);
// The tracks of a sheet's text (UTF-8 when it is valid UTF-8, else the
// legacy charset of SONAVEIL_CUE_CHARSET, Windows-1252 by default): TRACK,
// TITLE, PERFORMER and INDEX 01 lines, at most kCueTrackMax tracks, titles
// cut to 255 bytes. Returns how many were stored.
int cue_sheet_read_tracks(const std::string& text, std::vector<CueTrack>* tracks);
