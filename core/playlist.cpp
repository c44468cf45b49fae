// The playlist: rows, the folder scan, CUE sheets, stepping, the file-name
// helpers, and the start of a freshly built playlist.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "core/playlist.h"
#include "core/cue_sheet.h"
#include "ui/library_search.h"
#include "ui/window_caption.h"
#include "core/dlna_playback.h"
#include "core/load_pipeline.h"
#include "core/event_dispatch.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "platform/file_dialog.h"
#include "platform/fs_path.h"

// Paths of the checked rows. Membership is by exact string, so the same file under another
// spelling of its path counts as unchecked; local_playlist_begin empties the list unless told to
// keep it.
std::vector<std::string> g_pl_check_paths;

namespace {

// The order matters: the folder scan reads just the first kScanExtCount entries, so an extension
// it should find belongs before ".dts", with the count raised to match.
const char* const kPlayableExts[] = {".wav", ".mp3", ".ogg", ".flac", ".aac", ".ape",
                                     ".mod", ".xm",  ".dsf", ".dff",  ".dts"};
const int kScanExtCount = 10;  // the folder scan leaves ".dts" out

// Returns a pointer into `path`, not a copy. Looking for the dot in this part alone keeps
// "/a.b/song" from yielding ".b/song" as its extension.
const char* file_name_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Drops the row's CUE data but keeps the row and its file path. `i` must be a valid row, as
// nothing here checks it.
void row_clear_cue(AppContext* c, int i) {
  c->playlist_seek_ms[i] = 0;
  c->cue_track_title[i].clear();
  c->cue_track_artist[i].clear();
  c->playlist_cue_row[i] = 0;
}

// A row the loaded file can reach by seeking: a track of the sheet that is
// active, of the file that is loaded. The first track starts at 0 like a row
// without CUE data, so the row's own mark decides, not its offset.
bool row_is_cue_seek_of_current(const AppContext* c, int row) {
  // Rows of another file are refused even when they carry CUE data, because a seek cannot reach
  // them; the callers then select that file instead.
  if (!c->cue_active || row < 0 || row >= c->playlist_count()) return false;
  if (!(c->playlist_cue_row[row] || c->playlist_seek_ms[row] >= 1)) return false;
  return c->playlist_files[row] == c->current_file;
}

void cue_seek_to_row(AppContext* c, int row) {
  // Without a loaded file the seek is skipped, yet the shown title and artist still change to the
  // row's. Moving playlist_current is left to the caller.
  if (c->ffmpeg_player && FFmpegPlayer_IsLoaded(c->ffmpeg_player))
    FFmpegPlayer_Seek(c->ffmpeg_player, c->playlist_seek_ms[row]);
  c->local_track_title = c->cue_track_title[row];
  c->local_track_artist = c->cue_track_artist[row];
}

std::string cue_path_for(const std::string& wav) {
  // The last dot counts only inside the file name: "/m/Album.wav" gives "/m/Album.cue", while
  // "/a.b/Album" gives "/a.b/Album.cue" rather than "/a.cue".
  size_t name_at = wav.rfind('/');
  name_at = name_at == std::string::npos ? 0 : name_at + 1;
  size_t dot = wav.rfind('.');
  std::string base = (dot == std::string::npos || dot < name_at) ? wav : wav.substr(0, dot);
  return base + ".cue";
}

// Overwrites an existing row and makes none. The mark in playlist_cue_row is what identifies a
// first track, whose start of 0 ms looks like that of a plain row.
void put_track_on_row(AppContext* c, int row, const std::string& wav, const CueTrack& t) {
  c->playlist_files[row] = wav;
  c->playlist_seek_ms[row] = t.start_ms;
  c->cue_track_title[row] = t.title;
  c->cue_track_artist[row] = t.artist;
  c->playlist_cue_row[row] = 1;
}

// ---- file names ----

const unsigned char kArtistJunk[] = {0x53, 0x4B, 0x56, 0xE6, 0x9D, 0x9E};
const unsigned char kArtistTailA[] = {0xE9, 0x8D, 0x92, 0xE5, 0x97, 0x95, 0xE9, 0x9F, 0xA9};
const unsigned char kArtistTailB[] = {0xE6, 0x9D, 0x9E, 0xEE, 0x84, 0x83, 0xE5, 0xBB, 0xBA};

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// Removes each occurrence of the junk bytes, then cuts a run of digits together with a known tail
// when the two end the text: "X12" followed by a tail becomes "X". Digits followed by anything
// else stay.
std::string clean_artist(std::string part) {
  const std::string junk(reinterpret_cast<const char*>(kArtistJunk), sizeof kArtistJunk);
  for (size_t at; (at = part.find(junk)) != std::string::npos;) part.erase(at, junk.size());
  const std::string tail_a(reinterpret_cast<const char*>(kArtistTailA), sizeof kArtistTailA);
  const std::string tail_b(reinterpret_cast<const char*>(kArtistTailB), sizeof kArtistTailB);
  for (size_t i = 0; i < part.size(); i++) {
    // Go on only at the first digit of a run, so that the cut below takes the whole number and not
    // just its last digits.
    if (!is_digit(part[i]) || (i > 0 && is_digit(part[i - 1]))) continue;
    size_t j = i;
    while (j < part.size() && is_digit(part[j])) j++;
    std::string rest = part.substr(j);
    if (rest == tail_a || rest == tail_b) {
      part.resize(i);
      break;
    }
  }
  return part;
}

}  // namespace

// ---- rows ----

void playlist_clear(AppContext* c) {
  // Five vectors describe a row by the same index and must be emptied together. The sheet's own
  // state (cue_active, cue_tracks) and the checked paths are left as they are.
  c->playlist_current = -1;
  c->playlist_sel = -1;
  c->playlist_files.clear();
  c->playlist_seek_ms.clear();
  c->cue_track_title.clear();
  c->cue_track_artist.clear();
  c->playlist_cue_row.clear();
}

int playlist_append(AppContext* c, const std::string& path) {
  // A full playlist answers 0 and changes nothing; otherwise the result is 1, so callers can add
  // the results up to a count of rows.
  if (c->playlist_count() >= kPlaylistMax) return 0;
  c->playlist_files.push_back(path);
  c->playlist_seek_ms.push_back(0);
  c->cue_track_title.emplace_back();
  c->cue_track_artist.emplace_back();
  c->playlist_cue_row.push_back(0);
  return 1;
}

// `ext` includes its dot, and case is ignored: "A.WAV" matches ".wav". A null argument or a name
// without a dot gives 0.
int path_ext_is(const char* path, const char* ext) {
  if (!path || !ext) return 0;
  const char* dot = std::strrchr(file_name_of(path), '.');
  return dot && strcasecmp(dot, ext) == 0;
}

int path_has_playable_ext(const char* path, bool with_dts) {
  if (!path) return 0;
  const char* dot = std::strrchr(file_name_of(path), '.');
  // A name that ends in its dot has no extension to compare.
  if (!dot || !dot[1]) return 0;
  int n = with_dts ? (int)(sizeof kPlayableExts / sizeof kPlayableExts[0]) : kScanExtCount;
  for (int i = 0; i < n; i++)
    if (strcasecmp(dot, kPlayableExts[i]) == 0) return 1;
  return 0;
}

// Joins the table into one space-separated pattern, "*.wav *.mp3 ...". It covers the whole table,
// so the dialog offers ".dts" files although the folder scan passes them over.
std::vector<FileDialogFilter> open_files_filters() {
  std::string patterns;
  for (const char* e : kPlayableExts) patterns += std::string(patterns.empty() ? "" : " ") + "*" + e;
  return {{"Audio Files", patterns}, {"All Files", "*"}};
}

// Appends to `rows` in the order readdir delivers, without sorting and without entering
// subfolders. The result counts the rows added by this call; it is 0 when the folder cannot be
// opened.
int list_music_in_folder(const char* dir, std::vector<std::string>* rows, int max_rows) {
  if (!dir || !rows) return 0;
  DIR* d = opendir(dir);
  if (!d) return 0;
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  int added = 0;
  while (struct dirent* e = readdir(d)) {
    if (added >= max_rows) break;
    if (!path_has_playable_ext(e->d_name, false)) continue;
    // Trailing slashes were stripped above, so "/m/" and "/m" build the same "/m/x.mp3". The root
    // keeps its single slash, or its files would come out as "//x.mp3".
    std::string full = (base == "/" ? base : base + "/") + e->d_name;
    struct stat st;
    // stat follows links, so a link to a folder is skipped like a folder, and a dangling link is
    // skipped because stat fails.
    if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    rows->push_back(std::move(full));
    added++;
  }
  closedir(d);
  return added;
}

int scan_directory_for_music(const char* dir, AppContext* c) {
  if (!dir || !c) return 0;
  std::vector<std::string> rows;
  // Listing no more than the free rows keeps the appends below from meeting a full playlist.
  list_music_in_folder(dir, &rows, kPlaylistMax - c->playlist_count());
  int added = 0;
  for (const std::string& r : rows) added += playlist_append(c, r);
  return added;
}

// Rows added by an earlier expansion remain, now as plain repeats of one file. parse_cue_for_file
// recognises such a run and gives the tracks back.
void reset_cue_state(AppContext* c) {
  c->cue_active = 0;
  c->cue_track_count = 0;
  c->cue_current_track = 0;
  c->cue_tracks.clear();
  for (int i = 0; i < c->playlist_count(); i++) row_clear_cue(c, i);
}

void parse_cue_for_file(AppContext* c, const char* wav_path) {
  // Reads the sheet beside the file and spreads its tracks over the playlist: the file's row takes
  // the first track and new rows behind it take the others. Without a readable sheet, or with one
  // holding no tracks, the playlist and CUE state stay untouched.
  if (!c || !wav_path || !*wav_path) return;
  const std::string wav = wav_path;
  std::string sheet = cue_path_for(wav), text;
  if (!cue_sheet_read_file(sheet, &text)) {
    // Linux names are case-sensitive: "Album.WAV" may come with "Album.CUE".
    std::string upper = sheet.substr(0, sheet.size() - 4) + ".CUE";
    if (!cue_sheet_read_file(upper, &text)) return;
    sheet = upper;
  }
  std::vector<CueTrack> tracks;
  int n = cue_sheet_read_tracks(text, &tracks);
  if (n == 0) return;
  c->cue_tracks = tracks;

  // The rows of this file: the run holding the current row when it plays
  // this file, else the first run.
  int a = -1;
  // The same file may stand in several places, so the run being played is preferred. Walking back
  // finds its first row, which must receive the first track.
  const int cur = c->playlist_current;
  if (cur >= 0 && cur < c->playlist_count() && c->playlist_files[cur] == wav) {
    a = cur;
    while (a > 0 && c->playlist_files[a - 1] == wav) a--;
  } else {
    for (int i = 0; i < c->playlist_count(); i++)
      if (c->playlist_files[i] == wav) {
        a = i;
        break;
      }
  }
  int run = 0;
  if (a >= 0)
    while (a + run < c->playlist_count() && c->playlist_files[a + run] == wav) run++;

  if (run > 1) {
    // Expanded before (the CUE data of its rows may have been reset since):
    // give the rows their tracks back instead of adding the sheet again.
    c->cue_active = 1;
    c->cue_track_count = n;
    // Run and sheet can differ in length, for instance after cue_skip_tracks_past_end removed rows
    // or the playlist filled up, so only the rows and tracks that pair up are written.
    int m = std::min(run, n);
    for (int k = 0; k < m; k++) put_track_on_row(c, a + k, wav, tracks[k]);
    write_logf("[CUE] Parsed %d tracks, rows %d..%d already expanded from %s", n, a, a + m - 1, sheet.c_str());
    return;
  }
  // A sheet with one track leaves a run of one row, which the test above cannot tell from an
  // unexpanded file; the active state stops a second pass here.
  if (c->cue_active && c->cue_track_count > 0) return;
  c->cue_active = 1;
  c->cue_current_track = 0;
  c->cue_track_count = n;
  // The file has no row in the playlist, so the CUE state is set but there is nothing to expand.
  if (a < 0) return;

  // The first track reuses the existing row, so n tracks need n - 1 free rows. With 3 rows free
  // and 10 tracks, n becomes 4: the old row and three new ones. Later tracks get no row.
  if (c->playlist_count() + n - 1 > kPlaylistMax) n = kPlaylistMax + 1 - c->playlist_count();
  const int extra = n - 1;
  // All five vectors must grow at the same place by the same number, or the rows behind would pair
  // one file with another's data. The fillers are overwritten by put_track_on_row just below.
  c->playlist_files.insert(c->playlist_files.begin() + a + 1, (size_t)extra, wav);
  c->playlist_seek_ms.insert(c->playlist_seek_ms.begin() + a + 1, (size_t)extra, 0);
  c->cue_track_title.insert(c->cue_track_title.begin() + a + 1, (size_t)extra, std::string());
  c->cue_track_artist.insert(c->cue_track_artist.begin() + a + 1, (size_t)extra, std::string());
  c->playlist_cue_row.insert(c->playlist_cue_row.begin() + a + 1, (size_t)extra, 0);
  for (int k = 0; k < n; k++) put_track_on_row(c, a + k, wav, tracks[k]);
  // Rows behind the sheet moved down; the current one moves with them.
  if (c->playlist_current > a) c->playlist_current += extra;
  write_logf("[CUE] Parsed %d tracks, expanded playlist at idx %d from %s", n, a, sheet.c_str());
}

void cue_skip_tracks_past_end(AppContext* c, const std::string& path, int64_t duration_ms) {
  // A duration of 0 or less gives nothing to compare with, so no row is removed.
  if (!c || !c->cue_active || duration_ms <= 0) return;
  // Going from the end keeps the indexes still to be visited valid while rows are erased. A track
  // that starts exactly at the duration is dropped too.
  for (int i = c->playlist_count() - 1; i >= 0; i--) {
    if (!c->playlist_cue_row[i] || c->playlist_files[i] != path || c->playlist_seek_ms[i] < duration_ms) continue;
    // Seeking there would only meet the end again: the row could never play.
    write_logf("[CUE] track \"%s\" starts at %lld ms, past the end of %s (%lld ms): skipped",
               c->cue_track_title[i].c_str(), (long long)c->playlist_seek_ms[i], path.c_str(), (long long)duration_ms);
    c->playlist_files.erase(c->playlist_files.begin() + i);
    c->playlist_seek_ms.erase(c->playlist_seek_ms.begin() + i);
    c->cue_track_title.erase(c->cue_track_title.begin() + i);
    c->cue_track_artist.erase(c->cue_track_artist.begin() + i);
    c->playlist_cue_row.erase(c->playlist_cue_row.begin() + i);
    // Keeps the current row on the same entry: with row 5 current, erasing row 3 makes it 4. If
    // the current row itself goes, its index now names the next row, or the last one when none
    // follows; an emptied playlist ends at -1.
    if (c->playlist_current > i) c->playlist_current--;
    if (c->playlist_current >= c->playlist_count()) c->playlist_current = c->playlist_count() - 1;
    if (c->cue_track_count > 0) c->cue_track_count--;
  }
}

void playlist_step(AppContext* c, int delta) {
  // Stepping applies to local playback with a filled playlist and is ignored otherwise.
  if (!c || c->play_mode.load() != APP_PLAY_LOCAL || c->playlist_count() == 0) return;
  const int count = c->playlist_count();
  // Any delta other than -1 steps forward, and both ends wrap: from the last of 12 rows, forward
  // leads to row 0, and back from row 0 leads to row 11. With no current row (-1), forward starts
  // at row 0.
  int nr = delta == -1 ? c->playlist_current - 1 : c->playlist_current + 1;
  if (nr < 0) nr = count - 1;
  if (nr >= count) nr = 0;
  // A neighbouring track of the loaded sheet is reached by a seek, so current_file and
  // file_selected stay as they are and the file is not selected again.
  if (row_is_cue_seek_of_current(c, nr)) {
    c->cue_current_track = nr;
    cue_seek_to_row(c, nr);
    c->playlist_current = nr;
    write_logf("[CUE] Seek to track %d/%d: %s @ %lld ms", nr + 1, count, c->cue_track_title[nr].c_str(),
               (long long)c->playlist_seek_ms[nr]);
    g_force_redraw = 1;
    return;
  }
  c->playlist_current = nr;
  // Ends the old sheet's hold. While it stayed active, parse_cue_for_file would refuse to expand a
  // sheet for the newly chosen file.
  c->cue_active = 0;
  c->current_file = c->playlist_files[nr];
  c->file_selected = 1;
}

void playlist_play_row(AppContext* c, int idx) {
  // An index outside the playlist changes nothing.
  if (!c || idx < 0 || idx >= c->playlist_count()) return;
  c->playlist_current = idx;
  if (row_is_cue_seek_of_current(c, idx)) {
    c->cue_current_track = idx;
    cue_seek_to_row(c, idx);
  } else {
    // Unlike playlist_step, which just clears cue_active, this wipes the CUE data of all rows
    // before the file is selected.
    reset_cue_state(c);
    c->current_file = c->playlist_files[idx];
    c->file_selected = 1;
  }
  write_logf("Playlist pane: play row %d/%d: %s", idx + 1, c->playlist_count(), c->current_file.c_str());
  g_force_redraw = 1;
}

int playlist_check_is_on(const char* path) {
  if (!path || !*path) return 0;
  for (const std::string& p : g_pl_check_paths)
    if (p == path) return 1;
  return 0;
}

void playlist_pane_close(AppContext* c) {
  if (!c) return;
  // The pane counts as hidden even without a window; the library view, its search flags and text
  // input are closed only when there is one.
  c->playlist_visible = 0;
  if (c->window) {
    g_libview_open = 0;
    g_libsearch_focus = 0;
    g_libsearch_composing = 0;
    if (SDL_TextInputActive(c->window)) SDL_StopTextInput(c->window);
    libview_close_window(c->window);
  }
  write_log("[Playlist] pane closed");
  g_force_redraw = 1;
}

void local_playback_reset(AppContext* c) {
  if (!c) return;
  // Halting the track holds the mixer's lock: no block plays it afterwards.
  if (c->music_track) {
    // The 0 asks for no fade-out, so the track halts at once. The playing flag is cleared after
    // the stop, and is left alone when there is no track.
    MIX_StopTrack(c->music_track, 0);
    c->music_playing.store(0);
  }
}

void local_playlist_begin(AppContext* c, int keep_checks) {
  // An empty playlist returns before anything is stopped, so whatever plays goes on.
  if (!c || c->playlist_count() == 0) return;
  dlna_stop_stream(c, 0, "local playlist");
  if (c->airplay_connected) {
    if (c->music_track) MIX_StopTrack(c->music_track, 0);
    c->music_playing.store(0);
  }
  // Must come before the parse: a sheet still marked active would make parse_cue_for_file return
  // without expanding this playlist's first file.
  reset_cue_state(c);
  c->playlist_current = 0;
  // Row 0 was made current first so that the parser takes the run starting there. New rows go in
  // behind it, so row 0 still names the same file when current_file is read below.
  if (path_ext_is(c->playlist_files[0].c_str(), ".wav")) parse_cue_for_file(c, c->playlist_files[0].c_str());
  c->playlist_current = 0;
  if (!keep_checks) g_pl_check_paths.clear();
  c->current_file = c->playlist_files[0];
  c->file_selected = 1;
  write_logf("[Local] Playlist start: %d track(s), first=%s (cue=%d)", c->playlist_count(), c->current_file.c_str(),
             c->cue_active);
}

// ---- file helpers ----

void parse_local_track_names(const char* filename, std::string* title, std::string* artist) {
  // Derives both names from the path alone. "/m/Band/03 - Singer - Song (Live).flac" loses ".flac"
  // and "03 - ", then splits into artist "Singer" and title "Song". "/m/Band/07 Song.mp3" has no "
  // - " left, so the folder "Band" serves as artist.
  title->clear();
  artist->clear();
  if (!filename || !*filename) {
    *title = "SONAVEIL";
    return;
  }
  const std::string path = filename;
  size_t sep = path.rfind('/');
  // A backslash separates folders only when the path has no slash at all.
  if (sep == std::string::npos) sep = path.rfind('\\');
  std::string folder_comp, name;
  if (sep != std::string::npos && sep > 0) {
    std::string folder = utf8_cut(path.substr(0, sep), 255);
    size_t fs = folder.rfind('/');
    if (fs == std::string::npos) fs = folder.rfind('\\');
    folder_comp = fs == std::string::npos ? folder : folder.substr(fs + 1);
    // A folder part containing ".." is not used as an artist, so "../x.mp3" gets an empty one.
    if (folder_comp.find("..") != std::string::npos) folder_comp.clear();
    name = utf8_cut(path.substr(sep + 1), 255);
  } else {
    name = utf8_cut(path, 255);
  }
  // A dot at the very start does not begin an extension, so ".name" stays whole.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  // Measures the leading track number and its separators; "01. Song" has a run of 4 and becomes
  // "Song". A run of 10 or more stays, as in "2024-01-01 Song" with 11. The check for a zero byte
  // is needed because strchr also finds the terminator of its list.
  size_t run = 0;
  while (run < name.size() && std::strchr(" -._0123456789", name[run]) && name[run] != '\0') run++;
  if (run >= 1 && run <= 9) name.erase(0, run);

  if (name.find(" - ") != std::string::npos) {
    // Serves numbers too long for the strip above: in "1234567890. A - B" the digits, dot and
    // space are passed over, leaving "A" as the artist part.
    size_t p = 0;
    while (p < name.size() && is_digit(name[p])) p++;
    if (p < name.size() && name[p] == '.') {
      p++;
      while (p < name.size() && name[p] == ' ') p++;
    }
    size_t found = name.find(" - ", p);
    if (found != std::string::npos) {
      std::string part = name.substr(p, found - p);
      // With an empty artist part or one over 127 bytes, both results stay empty.
      if (part.empty() || part.size() > 127) return;
      *artist = clean_artist(part);
      std::string t = utf8_cut(name.substr(found + 3), 127);
      // Cuts from the last "(" when a space precedes it: "Song (Live)" becomes "Song", while
      // "f(x)" and a title that starts with "(" stay whole.
      size_t paren = t.rfind('(');
      if (paren != std::string::npos && paren > 0 && t[paren - 1] == ' ') t.resize(paren - 1);
      *title = t;
      return;
    }
    *artist = folder_comp;
    *title = name.substr(p);
    return;
  }
  *artist = folder_comp;
  *title = name;
}

// Reads the depth from the header bytes of a WAV or FLAC file. The result 0 means unknown: another
// extension, a file that cannot be read, or a header that does not fit.
int get_source_bit_depth(const char* filepath) {
  if (!filepath) return 0;
  const bool wav = path_ext_is(filepath, ".wav"), flac = path_ext_is(filepath, ".flac");
  if (!wav && !flac) return 0;
  const int fd = FsPath_OpenRegular(filepath);
  if (fd < 0) return 0;
  unsigned char b[512];
  const ssize_t got = read(fd, b, wav ? 60 : 512);
  close(fd);
  // A failed read counts as 0 bytes. The checks below rely on n, since the buffer beyond it is not
  // initialised.
  const size_t n = got > 0 ? (size_t)got : 0;
  if (wav) {
    if (n <= 43 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return 0;
    // Searches byte by byte rather than chunk by chunk, within the 60 bytes read. The depth is a
    // little-endian value 22 bytes after the start of "fmt ": with the chunk at 12, bytes 34 and
    // 35 holding 24 and 0 give 24.
    for (size_t i = 12; i + 4 < n; i++) {
      if (std::memcmp(b + i, "fmt ", 4) != 0) continue;
      if (i + 23 >= n) return 0;
      return b[i + 22] | (b[i + 23] << 8);
    }
    return 0;
  }
  if (n <= 63) return 0;
  // The marker may stand behind other data, as long as it and the 22 bytes after it lie within the
  // 512 bytes read.
  for (size_t i = 0; i + 5 <= n; i++) {
    if (std::memcmp(b + i, "fLaC", 4) != 0) continue;
    if (i + 22 >= n) return 0;
    // STREAMINFO stores the depth minus one in five bits: the lowest bit of byte 20 and the upper
    // four of byte 21, counted from the marker. For 24 bits the stored 23 is 1 and 7, so 16 + 7 +
    // 1 = 24.
    int bits = ((b[i + 20] & 1) * 16 + b[i + 21] / 16) + 1;
    if (bits == 16 || bits == 24 || bits == 32) return bits;
    // A depth of 8 is reported for files up to 10 MiB and as unknown above that.
    if (bits == 8) return get_file_size_utf8(filepath) <= 10485760 ? 8 : 0;
    return 0;
  }
  return 0;
}

int64_t get_file_size_utf8(const char* path) {
  struct stat st;
  // A null path or a failed stat gives -1, which keeps failure apart from an empty file's 0.
  if (!path || stat(path, &st) != 0) return -1;
  return (int64_t)st.st_size;
}

int utf8_path_is_dir(const char* path) {
  struct stat st;
  // A null, empty or missing path counts as no folder; a link to a folder counts as one, because
  // stat follows it.
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
