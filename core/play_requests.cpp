// Play requests by path, by library id and by library album.
#include "core/play_requests.h"

#include <sys/stat.h>

#include <vector>

#include "base/process_log.h"
#include "core/playlist.h"
#include "core/vidovod_odoriz.h"
#include "library/music_library.h"

namespace {

// The old playlist and the mixer-path playback give way to the new rows.
// The file engine is left playing: the load pipeline stops it when row 0
// loads.
void replace_playlist(AppContext* c, const std::vector<std::string>& rows) {
  // Rows must hold at least one entry, because row 0 is started without a check; every caller
  // tests for that first. Playback is reset before the rows it came from are cleared.
  local_playback_reset(c);
  playlist_clear(c);
  for (const std::string& r : rows) playlist_append(c, r);
  local_playlist_begin(c, 0);
}

bool row_allowed(const PlayRowCheck& allow, const std::string& row) {
  if (!allow || allow(row)) return true;
  write_logf("[Web] play_path: left out, outside the allowed folders: %s", row.c_str());
  return false;
}

}  // namespace

int remote_play_path(AppContext* c, const char* path, const PlayRowCheck& allow) {
  if (!c || !path || !*path) return 0;
  std::vector<std::string> rows;
  // The folder test comes first, so a folder whose name ends like a media file is still listed as
  // a folder.
  if (utf8_path_is_dir(path)) {
    std::vector<std::string> found;
    // The limit applies to the files found, before the check, so refused files count towards it.
    list_music_in_folder(path, &found, kPlaylistMax);
    for (std::string& f : found)
      if (row_allowed(allow, f)) rows.push_back(std::move(f));
    if (rows.empty()) {
      write_logf("[Web] play_path: no playable music under %s", path);
      return 0;
    }
  } else if (path_has_playable_ext(path, true)) {
    if (!row_allowed(allow, path)) return 0;
    rows.emplace_back(path);
  } else {
    write_logf("[Web] play_path refused: neither a folder nor a media file: %s", path);
    return 0;
  }
  // Reached only with at least one accepted row; every refusal has returned by now with the old
  // playlist untouched.
  replace_playlist(c, rows);
  return 1;
}

int library_play_ids(AppContext* c, const int* ids, int n, int gen) {
  if (!c || !ids || n <= 0) return 0;
  const int cur = MusicLib_GetGeneration();
  if (gen != cur) {
    write_logf("[Lib] play refused: index generation moved (%d != %d)", gen, cur);
    return 0;
  }
  std::vector<std::string> rows;
  // The limit counts rows, not ids, so skipped tracks take no place. Of three ids whose second
  // file is gone, the first and third become rows 0 and 1.
  for (int i = 0; i < n && (int)rows.size() < kPlaylistMax; i++) {
    MusicTrack t;
    // An id the library does not know is passed over without a log line.
    if (!MusicLib_GetTrack(ids[i], &t)) continue;
    struct stat st;
    if (stat(t.path, &st) != 0) {
      write_logf("[Lib] play: file is gone, skipped: %s", t.path);
      continue;
    }
    rows.emplace_back(t.path);
  }
  // A scan that swapped the index in while the rows were read gave other
  // tracks to these ids.
  const int after = MusicLib_GetGeneration();
  if (after != gen) {
    write_logf("[Lib] play refused: index generation moved (%d != %d)", gen, after);
    return 0;
  }
  if (rows.empty()) {
    write_log("[Lib] play: nothing playable in the request");
    return 0;
  }
  write_logf("[Lib] play: %d track(s) from the library (gen %d)", (int)rows.size(), gen);
  replace_playlist(c, rows);
  return 1;
}

int library_play_album(AppContext* c, int album_id, int gen) {
  // The ids are read before the generation is compared. That is harmless to the playlist, because
  // library_play_ids refuses a stale gen before it uses them.
  std::vector<int32_t> ids(kPlaylistMax);
  const int n = MusicLib_GetAlbumTracks(album_id, ids.data(), kPlaylistMax);
  if (!c || n <= 0) return 0;
  return library_play_ids(c, ids.data(), n, gen);
}

int library_play_folder(AppContext* c, int index, int gen) {
  std::string root;
  // What the folder's view lists: its indexed tracks, subfolders included.
  if (gen == MusicLib_GetGeneration() && MusicLib_RootAtGen(index, gen, &root)) {
    // The view may list more tracks than a playlist holds; library_play_ids stops once the
    // playlist limit is reached.
    std::vector<int32_t> ids(kMusicLibFolderViewMax);
    const int n = MusicLib_ListTracksUnder(root.c_str(), ids.data(), kMusicLibFolderViewMax);
    if (n <= 0) {
      write_logf("[Lib] folder play: no indexed tracks under %s\n", root.c_str());
      return 0;
    }
    return library_play_ids(c, ids.data(), n, gen);
  }
  // Read again only to tell the two refusals apart in the log: a library that has moved, or a
  // folder index that does not exist.
  const int now = MusicLib_GetGeneration();
  if (gen != now)
    write_logf("[Lib] folder play refused: index generation moved (%d != %d)\n", gen, now);
  else
    write_logf("[Lib] folder play refused: no folder %d\n", index);
  return 0;
}

// Filters by extension and limit only: folders are not expanded and files are not looked up on
// disk. The caller's list is overwritten with the rows that were kept, even when none remain and
// the playlist stays as it was. Returns the number of rows started.
int play_request_rows(AppContext* c, std::vector<std::string>* rows) {
  if (!c || !rows) return 0;
  std::vector<std::string> kept;
  for (const std::string& r : *rows)
    if ((int)kept.size() < kPlaylistMax && path_has_playable_ext(r.c_str(), true)) kept.push_back(r);
  *rows = kept;
  if (kept.empty()) return 0;
  replace_playlist(c, kept);
  return (int)kept.size();
}
