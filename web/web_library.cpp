// Library routes (albums, artists, folders, search), album and folder
// covers, placeholder logos and the picture the player shows.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unordered_map>

#include "library/music_library.h"
#include "platform/fs_path.h"
#include "web/web_console_internal.h"

namespace {

// Answers the console's library and picture requests. A list or detail handler reads its numbers
// from the query, fetches rows from the music library, writes them into a Json and passes that to
// http_json; the picture handlers settle on a file or a block of bytes and send that instead.
// Rejected input gets a plain text error and an early return, before any JSON is started. Ids in
// the replies come back as the "id" of later requests, and "gen" tells which state of the library
// they belong to.
constexpr size_t kListJson = 262144;
// A folder row counts up to what its view lists, so the two agree.
constexpr int kFolderCountCap = kMusicLibFolderViewMax;

// Falls back to def only for an absent or empty value; text that does not start with a number
// reads as 0, so callers check the range themselves.
int lib_query_int(const std::string& q, const char* key, int def) {
  std::string v;
  if (!query_param(q, key, &v, 32) || v.empty()) return def;
  return std::atoi(v.c_str());
}

int list_from(const std::string& q) {
  int from = lib_query_int(q, "from", 0);
  return from < 0 ? 0 : from;
}

// Out of range means the full page, not the nearest bound: count=0 and count=900 both give 400.
int list_count(const std::string& q) {
  int c = lib_query_int(q, "count", 400);
  return c >= 1 && c <= 400 ? c : 400;
}

// On false the 500 reply has already gone out, so the caller must return without sending anything
// more.
bool start_json(NetSock s, Json* j) {
  if (j_init(j, kListJson)) return true;
  http_text(s, 500, "out of memory\n");
  return false;
}

// The cover goes out as a 0/1 flag, not as a path; the picture itself is fetched by album id
// through handle_lib_cover.
void album_fields(Json* j, const MusicAlbum& a) {
  j_fmt(j, "{\"id\":%d,\"name\":", a.id);
  j_str(j, a.name);
  j_raw(j, ",\"artist\":");
  j_str(j, a.artist);
  j_fmt(j, ",\"tracks\":%d,\"cover\":%d}", a.track_count, a.cover_path[0] ? 1 : 0);
}

// A track object: id, title, artist, then the numbers asked for.
enum TrackForm { TRACK_ALBUM, TRACK_FOLDER, TRACK_SEARCH };

// The duration comes last in every form because its format string also closes the object.
void track_fields(Json* j, const MusicTrack& t, TrackForm form) {
  j_fmt(j, "{\"id\":%d,\"title\":", t.id);
  j_str(j, t.title);
  j_raw(j, ",\"artist\":");
  j_str(j, t.artist);
  if (form == TRACK_ALBUM) j_fmt(j, ",\"track\":%d,\"disc\":%d", t.track_no, t.disc_no);
  if (form == TRACK_FOLDER) j_fmt(j, ",\"track\":%d", t.track_no);
  if (form == TRACK_SEARCH) j_fmt(j, ",\"album_id\":%d", t.album_id);
  j_fmt(j, ",\"dur_ms\":%d}", (int)t.duration_ms);
}

// An id the library no longer resolves is skipped. The comma therefore depends on what was
// written, not on i: for ids 7 and 8 with 7 gone, the output is track 8 with no comma before it.
void track_list(Json* j, const int32_t* ids, int n, TrackForm form) {
  MusicTrack t;
  bool first = true;
  for (int i = 0; i < n; i++) {
    if (!MusicLib_GetTrack(ids[i], &t)) continue;
    if (!first) j_ch(j, ',');
    first = false;
    track_fields(j, t, form);
  }
}

// "/music/Jazz" gives "Jazz". A path without a slash, or one ending in a slash such as "/", is
// returned whole so the name is not blank.
std::string folder_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return path;
  return path.substr(slash + 1);
}

// Only the count is used; the ids land in a per-thread buffer that is allocated once and
// overwritten by the next call.
int folder_track_count(const std::string& folder) {
  static thread_local std::vector<int32_t> ids(kFolderCountCap);
  return MusicLib_ListTracksUnder(folder.c_str(), ids.data(), kFolderCountCap);
}

}  // namespace

void handle_lib_albums(NetSock s, const std::string& q) {
  int from = list_from(q), count = list_count(q);
  std::vector<MusicAlbum> page;
  // Read before the page: if the library changes in between, the reply carries the older number,
  // and a folder command sent back with it is refused as stale rather than applied to other rows.
  int gen = MusicLib_GetGeneration();
  int total = MusicLib_GetAlbums(from, count, &page);
  Json j;
  if (!start_json(s, &j)) return;
  j_fmt(&j, "{\"gen\":%d,\"scanning\":%d,\"total\":%d,\"from\":%d,\"albums\":[", gen,
        MusicLib_IsScanning() ? 1 : 0, total, from);
  for (size_t i = 0; i < page.size(); i++) {
    if (i) j_ch(&j, ',');
    album_fields(&j, page[i]);
  }
  j_raw(&j, "]}");
  http_json(s, &j);
}

void handle_lib_album(NetSock s, const std::string& q) {
  int id = lib_query_int(q, "id", -1);
  MusicAlbum a;
  if (id < 0 || !MusicLib_GetAlbum(id, &a)) {
    http_text(s, 404, "no such album\n");
    return;
  }
  Json j;
  if (!start_json(s, &j)) return;
  j_fmt(&j, "{\"gen\":%d,\"id\":%d,\"name\":", MusicLib_GetGeneration(), a.id);
  j_str(&j, a.name);
  j_raw(&j, ",\"artist\":");
  j_str(&j, a.artist);
  j_fmt(&j, ",\"cover\":%d,\"tracks\":[", a.cover_path[0] ? 1 : 0);
  // This array bounds the reply at 512 tracks of one album.
  int32_t ids[512];
  int n = MusicLib_GetAlbumTracks(id, ids, 512);
  track_list(&j, ids, n, TRACK_ALBUM);
  j_raw(&j, "]}");
  http_json(s, &j);
}

void handle_lib_artists(NetSock s, const std::string& q) {
  int from = list_from(q), count = list_count(q);
  int gen = MusicLib_GetGeneration();
  std::vector<MusicArtist> page;
  int total = MusicLib_GetArtists(from, count, &page);
  Json j;
  if (!start_json(s, &j)) return;
  j_fmt(&j, "{\"gen\":%d,\"total\":%d,\"from\":%d,\"artists\":[", gen, total, from);
  for (size_t i = 0; i < page.size(); i++) {
    if (i) j_ch(&j, ',');
    j_raw(&j, "{\"name\":");
    j_str(&j, page[i].name);
    j_fmt(&j, ",\"albums\":%d,\"tracks\":%d}", page[i].albums, page[i].tracks);
  }
  j_raw(&j, "]}");
  http_json(s, &j);
}

void handle_lib_folders(NetSock s, const std::string& q) {
  int from = list_from(q), count = list_count(q);
  int gen = MusicLib_GetGeneration();
  std::vector<std::string> roots = MusicLib_Roots();
  Json j;
  if (!start_json(s, &j)) return;
  j_fmt(&j, "{\"gen\":%d,\"scanning\":%d,\"total\":%d,\"from\":%d,\"capped\":%d,\"folders\":[", gen,
        MusicLib_IsScanning() ? 1 : 0, (int)roots.size(), from, kFolderCountCap);
  int written = 0;
  // The id is the position in the root list, which handle_lib_folder and the play command look up
  // again. Empty roots are skipped but keep their position: "/a", "", "/b" give ids 0 and 2. Hence
  // the separate written counter for commas and the page size.
  for (int i = from; i < (int)roots.size() && written < count; i++) {
    const std::string& r = roots[(size_t)i];
    if (r.empty()) continue;
    if (written++) j_ch(&j, ',');
    j_fmt(&j, "{\"id\":%d,\"name\":", i);
    j_str(&j, folder_name(r).c_str());
    j_raw(&j, ",\"path\":");
    j_str(&j, r.c_str());
    j_fmt(&j, ",\"tracks\":%d}", folder_track_count(r));
  }
  j_raw(&j, "]}");
  http_json(s, &j);
}

void handle_lib_folder(NetSock s, const std::string& q) {
  int id = lib_query_int(q, "id", -1);
  // An empty root stands for a missing or negative id as well as for a lookup that found nothing,
  // so one test covers them all.
  std::string root = id >= 0 ? MusicLib_RootAt(id) : std::string();
  if (root.empty()) {
    http_text(s, 404, "no such folder\n");
    return;
  }
  std::vector<int32_t> ids(kMusicLibFolderViewMax);
  Json j;
  if (!start_json(s, &j)) return;
  j_fmt(&j, "{\"gen\":%d,\"id\":%d,\"name\":", MusicLib_GetGeneration(), id);
  j_str(&j, folder_name(root).c_str());
  j_raw(&j, ",\"path\":");
  j_str(&j, root.c_str());
  j_raw(&j, ",\"tracks\":[");
  int n = MusicLib_ListTracksUnder(root.c_str(), ids.data(), kMusicLibFolderViewMax);
  track_list(&j, ids.data(), n, TRACK_FOLDER);
  j_raw(&j, "]}");
  http_json(s, &j);
}

void handle_lib_search(NetSock s, const std::string& q) {
  std::string text;
  if (!query_param(q, "q", &text, 128) || text.empty()) {
    http_text(s, 400, "missing q\n");
    return;
  }
  std::string lim;
  // No limit given means 60, but one outside 1..400 becomes 400, so limit=0 asks for the most, not
  // for none.
  int limit = 60;
  if (query_param(q, "limit", &lim, 32) && !lim.empty()) {
    limit = std::atoi(lim.c_str());
    if (limit < 1 || limit > 400) limit = 400;
  }
  Json j;
  if (!start_json(s, &j)) return;
  std::vector<int32_t> albums, tracks;
  int gen = MusicLib_GetGeneration();
  MusicLib_Search(text.c_str(), limit, &albums, &tracks);
  j_fmt(&j, "{\"gen\":%d,\"q\":", gen);
  j_str(&j, text.c_str());
  j_raw(&j, ",\"albums\":[");
  MusicAlbum a;
  // Counts the albums written, not the ids seen, so an id that no longer resolves leaves no stray
  // comma.
  int w = 0;
  for (int32_t id : albums) {
    if (!MusicLib_GetAlbum(id, &a)) continue;
    if (w++) j_ch(&j, ',');
    album_fields(&j, a);
  }
  j_raw(&j, "],\"tracks\":[");
  track_list(&j, tracks.data(), (int)tracks.size(), TRACK_SEARCH);
  j_raw(&j, "]}");
  http_json(s, &j);
}

void handle_lib_cover(NetSock s, const std::string& q) {
  int id = lib_query_int(q, "id", -1);
  MusicAlbum a;
  // An album without a cover gets the same 404 as an unknown album.
  if (id < 0 || !MusicLib_GetAlbum(id, &a) || !a.cover_path[0]) {
    http_text(s, 404, "no cover\n");
    return;
  }
  send_cover_file(s, a.cover_path, true);
}

void handle_lib_logo(NetSock s, const std::string& q) {
  int n = lib_query_int(q, "n", 0);
  if (n < 0 || n > 3) n = 0;
  // Loaded once into a local, so the null tests and the call act on the same source even if g_art
  // is changed meanwhile.
  const WebArtSource* art = g_art.load();
  std::string file = art && art->logo_file ? art->logo_file(n) : std::string();
  if (file.empty()) {
    http_text(s, 404, "no logo\n");
    return;
  }
  send_cover_file(s, file, false);
}

void handle_art(NetSock s) {
  const WebArtSource* art = g_art.load();
  int len = 0;
  std::string file;
  unsigned long ver = 0;
  // The bytes are heap memory that this function must release with std::free, so a source has to
  // allocate them with malloc. They take precedence; the file name is used only when no bytes
  // came.
  unsigned char* bytes = art && art->get ? art->get(&len, &file, &ver) : nullptr;
  if (bytes && len > 0) {
    const char* type = "image/jpeg";
    // The type is told from the leading bytes, and whatever is neither PNG nor BMP is sent as
    // JPEG.
    if (len > 8 && bytes[0] == 0x89 && bytes[1] == 'P') type = "image/png";
    else if (len > 2 && bytes[0] == 'B' && bytes[1] == 'M') type = "image/bmp";
    http_send(s, 200, type, bytes, (size_t)len);
    std::free(bytes);
    return;
  }
  // Covers a block returned with a length of 0 or less; freeing a null pointer does nothing.
  std::free(bytes);
  if (!file.empty()) {
    send_cover_file(s, file, false);
    return;
  }
  http_text(s, 404, "no artwork\n");
}

void handle_cover(NetSock s, const std::string& q) {
  if (!g_cfg.browse_enabled) {
    http_text(s, 403, "cover lookup is disabled on the PC\n");
    return;
  }
  std::string path, dir;
  if (query_param(q, "path", &path, 512) && !path.empty()) {
    // Only REMOTE_OK leaves the switch, with dir filled in for the cover lookup below; the default
    // takes the remaining results, a path that is not absolute among them.
    switch (remote_path_check(path, &dir)) {
      case REMOTE_OK: break;
      case REMOTE_OUTSIDE: http_text(s, 403, "path is outside the allowed folders\n"); return;
      case REMOTE_MISSING: http_text(s, 404, "no cover\n"); return;
      default: http_text(s, 400, "bad path\n"); return;
    }
  } else {
    std::string d = browse_default_dir();
    // The allowed check is made on dir, the result of FsPath_Real, and not on the configured text,
    // so the order of these calls matters.
    if (d.empty() || !FsPath_Real(d, &dir) || !browse_path_allowed(dir)) {
      http_text(s, 404, "no cover\n");
      return;
    }
  }
  char cover[512];
  if (!MusicLib_FolderCover(dir.c_str(), cover, sizeof cover)) {
    http_text(s, 404, "no cover\n");
    return;
  }
  send_cover_file(s, cover, true);
}
