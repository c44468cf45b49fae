// Favourites: the tracks the user loved, remembered by path in Love.cfg
// ("love=" and the path, one line each, in list order) so they survive
// restarts and rescans, and their library track ids for the Love tab.
//
// Contract:
// - Main thread only.
// - The file is read once, on first use (love_load), and rewritten whole at
//   every change: written to a temporary file beside it, checked and renamed
//   over it, so a crash or a full disk never leaves a cut list.
// - Paths compare byte for byte; the library lookup of love_resolve finds a
//   track as the library does (MusicLib_FindTrack).
// - Ids belong to one library generation: love_resolve recomputes them when
//   the generation moved or the list changed.
#pragma once

#include <string>
#include <vector>

inline constexpr int kLoveMax = 20000;
inline constexpr size_t kLovePathMax = 511;  // bytes of one path

// Where the list lives (start-up: Love.cfg in the settings folder). Forgets
// what was loaded, so the next use reads the new file.
void love_set_file(const std::string& path);
const std::string& love_file();
// Reads the file the first time; later calls return at once.
void love_load();
// Rewrites the whole file from the list; 1 on success.
int love_save();
// 1 when `path` was added, 0 when it was removed or nothing changed (empty,
// too long, or the list full).
int love_toggle(const char* path);
// 1 when `path` is in the list (exact bytes), 0 otherwise and for "".
int love_is(const char* path);
// Brings the ids up to date for the current library generation.
void love_resolve();
// The loved paths in list order, and the resolved library track ids.
const std::vector<std::string>& love_paths();
const std::vector<int>& love_ids();
