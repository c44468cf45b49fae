// The live index and its queries, the path rules and the error text.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "library/music_library_internal.h"
#include "base/process_log.h"
#include "platform/file_replace.h"
#include "platform/fs_path.h"

namespace {

std::mutex g_index_mu;
std::unique_ptr<LibIndex> g_live;  // guarded by g_index_mu; null = empty
std::atomic<int32_t> g_generation{0};

std::mutex g_err_mu;
char g_last_error[256] = "";

void copy_text(char* dst, size_t cap, const std::string& s) {
  size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

// A zeroed record with its id: every copy-out starts from it.
template <typename Rec>
void reset(Rec* out, int32_t id) {
  std::memset(out, 0, sizeof *out);
  out->id = id;
}

void fill_track(const LibIndex& ix, int32_t id, MusicTrack* out) {
  const TrackRec& t = ix.tracks[(size_t)id];
  reset(out, id);
  copy_text(out->path, sizeof out->path, t.path);
  copy_text(out->title, sizeof out->title, t.title);
  copy_text(out->artist, sizeof out->artist, t.artist);
  copy_text(out->album, sizeof out->album, t.album);
  out->track_no = t.track_no;
  out->disc_no = t.disc_no;
  out->duration_ms = t.duration_ms;
  out->album_id = t.album_id;
}

void fill_album(const LibIndex& ix, int32_t id, MusicAlbum* out) {
  const AlbumRec& a = ix.albums[(size_t)id];
  reset(out, id);
  out->track_count = a.track_count;
  copy_text(out->name, sizeof out->name, a.name);
  copy_text(out->artist, sizeof out->artist, a.artist);
  copy_text(out->cover_path, sizeof out->cover_path, a.cover_path);
}

int32_t track_n(const LibIndex* ix) { return ix ? (int32_t)ix->tracks.size() : 0; }
int32_t album_n(const LibIndex* ix) { return ix ? (int32_t)ix->albums.size() : 0; }

inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

const char* const kCoverNames[] = {"cover", "folder", "front",  "albumart", "album",    "art",     "thumb",
                                   "Cover", "Folder", "Front",  "AlbumArt", "Album",    "Artwork", "AlbumArtSmall"};
const char* const kCoverExts[] = {".jpg", ".jpeg", ".png", ".webp", ".bmp"};

}  // namespace

// ---- path rules

bool canon8(const char* in, bool resolve_leaf, std::string* out) {
  if (!in || !*in || std::strlen(in) > kLibPathMax) return false;
  std::string lex = FsPath_Lexical(in);
  std::string r;
  if (resolve_leaf && FsPath_Real(lex, &r)) {
  } else if (lex == "/") {
    r = lex;
  } else if (FsPath_Real(FsPath_Folder(lex), &r)) {
    if (r != "/") r += "/";
    r += FsPath_Leaf(lex);
  } else {
    r = lex;
  }
  if (r.size() > kLibPathMax) return false;
  if (out) *out = r;
  return true;
}

int fold_cmp(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++) {
    unsigned char x = (unsigned char)fold(a[i]), y = (unsigned char)fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool fold_eq(const std::string& a, const std::string& b) { return a.size() == b.size() && fold_cmp(a, b) == 0; }

bool fold_contains(const std::string& hay, const char* needle) {
  size_t n = std::strlen(needle);
  if (n == 0 || hay.empty() || n > hay.size()) return false;
  for (size_t i = 0; i + n <= hay.size(); i++) {
    size_t k = 0;
    while (k < n && fold(hay[i + k]) == fold(needle[k])) k++;
    if (k == n) return true;
  }
  return false;
}

std::string utf8_cut_to(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

// ---- index

void lib_install_index(LibIndex&& built) {
  auto fresh = std::make_unique<LibIndex>(std::move(built));
  {
    std::lock_guard<std::mutex> lk(g_index_mu);
    g_live.swap(fresh);
    g_generation.fetch_add(1);
  }
  // `fresh` now holds the old index; it is freed here, outside the lock.
}

void lib_clear_index() {
  std::unique_ptr<LibIndex> old;
  std::lock_guard<std::mutex> lk(g_index_mu);
  old.swap(g_live);
}

void lib_bump_generation() { g_generation.fetch_add(1); }

void lib_set_error(const char* text) {
  std::lock_guard<std::mutex> lk(g_err_mu);
  std::snprintf(g_last_error, sizeof g_last_error, "%s", text ? text : "");
}

int lib_replace_file(const std::string& path, const std::function<bool(FILE*)>& write, const char* write_error,
                     const char* replace_error) {
  std::string why;
  FileReplaceResult r = File_ReplaceWith(path, write, &why);
  if (r == FILE_REPLACE_OK) return 1;
  const char* text = r == FILE_REPLACE_WRITE_FAILED ? write_error : replace_error;
  lib_set_error(text);
  write_logf("[Lib] %s (the old file stays): %s\n", text, why.c_str());
  return 0;
}

const char* MusicLib_LastError() {
  thread_local char copy[256];
  std::lock_guard<std::mutex> lk(g_err_mu);
  std::memcpy(copy, g_last_error, sizeof copy);
  return copy;
}

int32_t MusicLib_TrackCount() {
  std::lock_guard<std::mutex> lk(g_index_mu);
  return track_n(g_live.get());
}

int32_t MusicLib_AlbumCount() {
  std::lock_guard<std::mutex> lk(g_index_mu);
  return album_n(g_live.get());
}

int32_t MusicLib_GetGeneration() { return g_generation.load(); }

int32_t MusicLib_GetTrack(int32_t id, MusicTrack* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> lk(g_index_mu);
  if (id < 0 || id >= track_n(g_live.get())) return 0;
  fill_track(*g_live, id, out);
  return 1;
}

int32_t MusicLib_GetAlbum(int32_t id, MusicAlbum* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> lk(g_index_mu);
  if (id < 0 || id >= album_n(g_live.get())) return 0;
  fill_album(*g_live, id, out);
  return 1;
}

int32_t MusicLib_GetAlbumTracks(int32_t album_id, int32_t* out_ids, int32_t cap) {
  if (!out_ids || cap <= 0) return 0;
  std::lock_guard<std::mutex> lk(g_index_mu);
  if (album_id < 0 || album_id >= album_n(g_live.get())) return 0;
  int32_t b = g_live->starts[(size_t)album_id], e = g_live->starts[(size_t)album_id + 1];
  int32_t n = 0;
  for (int32_t i = b; i < e && n < cap; i++) out_ids[n++] = g_live->order[(size_t)i];
  return n;
}

int32_t MusicLib_GetTrackAlbum(int32_t track_id) {
  std::lock_guard<std::mutex> lk(g_index_mu);
  if (track_id < 0 || track_id >= track_n(g_live.get())) return -1;
  return g_live->tracks[(size_t)track_id].album_id;
}

int32_t MusicLib_FindTrack(const char* path) {
  std::string c;
  if (!canon8(path, false, &c)) return -1;
  std::lock_guard<std::mutex> lk(g_index_mu);
  if (!g_live) return -1;
  auto it = g_live->by_path.find(c);
  return it == g_live->by_path.end() ? -1 : it->second;
}

int32_t MusicLib_ListTracksUnder(const char* dir, int32_t* out_ids, int32_t cap) {
  if (!dir || !*dir || !out_ids || cap <= 0) return 0;
  std::string c;
  if (!canon8(dir, true, &c)) return 0;
  std::lock_guard<std::mutex> lk(g_index_mu);
  int32_t n = 0, total = track_n(g_live.get());
  for (int32_t i = 0; i < total && n < cap; i++)
    if (FsPath_Under(g_live->tracks[(size_t)i].path, c)) out_ids[n++] = i;
  return n;
}

int32_t MusicLib_PathUnder(const char* path, const char* parent) {
  if (!path || !parent || !*parent) return 0;
  if (std::strlen(path) > kLibPathMax || std::strlen(parent) > kLibPathMax) return 0;
  return FsPath_Under(path, parent) ? 1 : 0;
}

void MusicLib_Search(const char* text, int32_t limit, std::vector<int32_t>* album_ids,
                     std::vector<int32_t>* track_ids) {
  if (album_ids) album_ids->clear();
  if (track_ids) track_ids->clear();
  if (!text || !*text || limit <= 0) return;
  std::lock_guard<std::mutex> lk(g_index_mu);
  if (!g_live) return;
  const LibIndex& ix = *g_live;
  if (album_ids) {
    for (size_t a = 0; a < ix.albums.size() && (int32_t)album_ids->size() < limit; a++) {
      const AlbumRec& r = ix.albums[a];
      if (fold_contains(r.name, text) || fold_contains(r.artist, text)) album_ids->push_back((int32_t)a);
    }
  }
  if (track_ids) {
    for (size_t t = 0; t < ix.tracks.size() && (int32_t)track_ids->size() < limit; t++) {
      const TrackRec& r = ix.tracks[t];
      if (fold_contains(r.title, text) || fold_contains(r.artist, text) || fold_contains(r.album, text))
        track_ids->push_back((int32_t)t);
    }
  }
}

int32_t MusicLib_FolderCover(const char* dir, char* out, int32_t cap) {
  if (out && cap > 0) out[0] = '\0';
  if (!dir || !out || cap <= 0 || std::strlen(dir) > kLibPathMax) return 0;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::string base = d == "/" ? d : d + "/";
  auto take = [&](const std::string& cand) -> int {
    if (cand.size() > kLibPathMax || !FsPath_IsFile(cand)) return -1;
    if (cand.size() + 1 > (size_t)cap) return 0;
    std::memcpy(out, cand.c_str(), cand.size() + 1);
    return 1;
  };
  for (const char* name : kCoverNames)
    for (const char* ext : kCoverExts) {
      int r = take(base + name + ext);
      if (r >= 0) return r;
    }
  std::string own = FsPath_Leaf(d);
  if (!own.empty() && d != "/") {
    for (const char* ext : kCoverExts) {
      int r = take(base + own + ext);
      if (r >= 0) return r;
    }
  }
  return 0;
}
