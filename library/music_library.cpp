// The live index and its queries, the path rules and the error text.
#include <algorithm>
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

// Keeps one read-only index snapshot behind a shared pointer and answers the library's lookups
// from it. lib_install_index prepares a new snapshot outside the lock and swaps it in; short
// lookups copy their record under the lock, while searches, lists and folder walks hold a
// reference and read on after a swap. Track and album ids are positions in the snapshot's arrays,
// so an id only has meaning within the index it came from, and the generation number tells callers
// that an install happened. Paths are brought to one form by canon8 before they are looked up.
std::mutex g_index_mu;
// Guarded by g_index_mu; null = empty. Queries that walk much take a
// reference under the lock and read it after, so they block no one.
std::shared_ptr<const LibIndex> g_live;
std::atomic<int32_t> g_generation{0};

std::mutex g_err_mu;
char g_last_error[256] = "";

// `cap` counts the terminator and must be at least 1, since cap - 1 would wrap at 0. Longer text
// is cut at cap - 1 bytes.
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

// The caller has checked `id` against the track count and keeps `ix` alive, by the lock or by a
// reference.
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

constexpr size_t kUnderMemoMax = 32;  // folders remembered per index

int32_t track_n(const LibIndex* ix) { return ix ? (int32_t)ix->tracks.size() : 0; }
int32_t album_n(const LibIndex* ix) { return ix ? (int32_t)ix->albums.size() : 0; }

// Folds ASCII letters only. The bytes of multi-byte UTF-8 characters pass unchanged, so folding
// never alters a text's length or its offsets.
inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

std::shared_ptr<const LibIndex> live_ref() {
  std::lock_guard<std::mutex> lk(g_index_mu);
  return g_live;
}

std::string folded(const std::string& s) {
  std::string f = s;
  for (char& c : f) c = fold(c);
  return f;
}

// Ids of the records whose text holds `needle` (folded), in id order, at
// most `limit`.
// `counts` (how often each byte occurs) picks the needle's rarest byte: the
// search runs memchr over it and compares the needle only where it occurs.
void find_in(const std::string& text, const std::vector<uint32_t>& at, const std::string& needle, int32_t limit,
             const uint32_t* counts, std::vector<int32_t>* out) {
  // `at` ends with an extra entry for the end of the text, so fewer than two entries means no
  // records.
  if (needle.empty() || at.size() < 2) return;
  size_t rare = 0;
  for (size_t i = 1; i < needle.size(); i++)
    if (counts[(unsigned char)needle[i]] < counts[(unsigned char)needle[rare]]) rare = i;
  const char* base = text.data();
  const size_t size = text.size(), nl = needle.size();
  auto next = [&](size_t from) -> size_t {  // the next match at or after `from`, or npos
    // The rare byte lies `rare` bytes into a match, so the scan starts that much later, and
    // stepping back by `rare` never lands before `from`.
    for (size_t p = from + rare; p < size;) {
      const void* c = std::memchr(base + p, needle[rare], size - p);
      if (!c) return std::string::npos;
      const size_t at_c = (size_t)(static_cast<const char*>(c) - base);
      // The size test comes before memcmp, which could otherwise read past the end of the text.
      if (at_c >= from + rare && at_c - rare + nl <= size && !std::memcmp(base + at_c - rare, needle.data(), nl))
        return at_c - rare;
      p = at_c + 1;
    }
    return std::string::npos;
  };
  size_t pos = 0;
  while ((int32_t)out->size() < limit && pos < size) {
    const size_t off = next(pos);
    if (off == std::string::npos) break;
    // The last start at or below the match is its record. With starts {0, 12, 20} and a match at
    // 14, upper_bound stops at index 2, so the record is 1.
    const size_t rec = (size_t)(std::upper_bound(at.begin(), at.end(), (uint32_t)off) - at.begin()) - 1;
    out->push_back((int32_t)rec);
    // Going on from the next record's start lists a record once, however many of its fields match.
    pos = at[rec + 1];
  }
}

const char* const kCoverNames[] = {"cover", "folder", "front",  "albumart", "album",    "art",     "thumb",
                                   "Cover", "Folder", "Front",  "AlbumArt", "Album",    "Artwork", "AlbumArtSmall"};
const char* const kCoverExts[] = {".jpg", ".jpeg", ".png", ".webp", ".bmp"};

}  // namespace

// ---- path rules

bool canon8(const char* in, bool resolve_leaf, std::string* out) {
  // With `resolve_leaf` the whole path is resolved first; without it, or when that fails, only the
  // folder is, and the last name stays as written. `out` may be null for a mere check and is left
  // alone on failure.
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
    // Neither the path nor its folder could be resolved, so the lexical form has to do; this is
    // not an error.
    r = lex;
  }
  // Checked again because resolving can make the path longer than the input.
  if (r.size() > kLibPathMax) return false;
  if (out) *out = r;
  return true;
}

// Compares bytes as unsigned, so non-ASCII text sorts after ASCII whatever the sign of char. When
// one text begins the other, the shorter comes first.
int fold_cmp(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++) {
    unsigned char x = (unsigned char)fold(a[i]), y = (unsigned char)fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool fold_eq(const std::string& a, const std::string& b) { return a.size() == b.size() && fold_cmp(a, b) == 0; }

// An empty needle matches nothing here; a null one is not allowed.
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
  // s[n] is the first byte dropped. While it is a continuation byte the cut would split a
  // character, so it moves back. For the bytes 61 C3 A9 and max 2, s[2] is A9, n drops to 1, s[1]
  // is a lead byte, and only 61 is kept.
  size_t n = max;
  while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

// ---- index

void lib_install_index(LibIndex&& built) {
  // The costly derivation runs before the lock is taken, so readers keep using the old index
  // meanwhile.
  lib_index_derive(&built);
  // Each index gets its own folder memo, because remembered ids would be wrong for another index.
  built.under = std::make_shared<LibIndex::UnderMemo>();
  std::shared_ptr<const LibIndex> fresh = std::make_shared<LibIndex>(std::move(built));
  {
    std::lock_guard<std::mutex> lk(g_index_mu);
    g_live.swap(fresh);
    // Raised after the swap and under the same lock, so whoever sees the new number and then takes
    // the lock finds this index or a later one.
    g_generation.fetch_add(1);
  }
  // `fresh` now holds the old index; it is freed here, outside the lock
  // (or by the last query still reading it).
}

void lib_clear_index() {
  // Declared before the lock so that it is destroyed after it: the old index is released once the
  // mutex is free. The generation stays as it is.
  std::shared_ptr<const LibIndex> old;
  std::lock_guard<std::mutex> lk(g_index_mu);
  old.swap(g_live);
}

void lib_bump_generation() { g_generation.fetch_add(1); }

// Builds the folded search texts and the artist list from the tracks and albums, whose track_count
// must already be set. Each track adds title, artist and album, each album name and artist.
void lib_index_derive(LibIndex* ix) {
  LibDerived& d = ix->derived;
  d = LibDerived{};
  auto add = [](std::string* text, const std::string& field) {
    for (char c : field) text->push_back(fold(c));
    // The zero byte ends each field. A needle made from a C string holds none, so no match can run
    // across two fields or records.
    text->push_back('\0');
  };
  d.track_at.reserve(ix->tracks.size() + 1);
  for (const TrackRec& t : ix->tracks) {
    d.track_at.push_back((uint32_t)d.track_text.size());
    add(&d.track_text, t.title);
    add(&d.track_text, t.artist);
    add(&d.track_text, t.album);
  }
  // The closing entry gives the last record an end, which find_in reads as at[rec + 1].
  d.track_at.push_back((uint32_t)d.track_text.size());
  // Only track text is counted, though album searches use the table too. The counts merely choose
  // which byte to scan for, so they affect speed and not results.
  for (char c : d.track_text) d.byte_count[(unsigned char)c]++;
  d.album_at.reserve(ix->albums.size() + 1);
  std::unordered_map<std::string, size_t> seen;
  for (const AlbumRec& a : ix->albums) {
    d.album_at.push_back((uint32_t)d.album_text.size());
    add(&d.album_text, a.name);
    add(&d.album_text, a.artist);
    if (a.artist.empty()) continue;
    auto it = seen.find(folded(a.artist));
    if (it == seen.end()) {
      // Once the list is full, new artists are left out, but those already in it keep gathering
      // albums and tracks.
      if (d.artists.size() >= kLibArtistMax) continue;
      it = seen.emplace(folded(a.artist), d.artists.size()).first;
      // Spellings that differ only in ASCII case share one entry, shown as the first album spelled
      // it.
      d.artists.push_back(ArtistRec{a.artist});
    }
    d.artists[it->second].albums++;
    d.artists[it->second].tracks += a.track_count;
  }
  d.album_at.push_back((uint32_t)d.album_text.size());
  // Sorting must wait until here, because `seen` holds positions in the unsorted list.
  std::stable_sort(d.artists.begin(), d.artists.end(),
                   [](const ArtistRec& x, const ArtistRec& y) { return fold_cmp(x.name, y.name) < 0; });
}

// Null clears the text; anything beyond 255 bytes is cut.
void lib_set_error(const char* text) {
  std::lock_guard<std::mutex> lk(g_err_mu);
  std::snprintf(g_last_error, sizeof g_last_error, "%s", text ? text : "");
}

int lib_replace_file(const std::string& path, const std::function<bool(FILE*)>& write, const char* write_error,
                     const char* replace_error) {
  std::string why;
  FileReplaceResult r = File_ReplaceWith(path, write, &why);
  if (r == FILE_REPLACE_OK) return 1;
  // The caller's fixed wording becomes the error text, while the detailed reason goes to the log
  // only.
  const char* text = r == FILE_REPLACE_WRITE_FAILED ? write_error : replace_error;
  lib_set_error(text);
  write_logf("[Lib] %s (the old file stays): %s\n", text, why.c_str());
  return 0;
}

const char* MusicLib_LastError() {
  // A copy per thread keeps the returned pointer usable after the lock is gone, until the same
  // thread calls again and overwrites it.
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
  // `starts` has one entry more than there are albums. With starts {0, 3, 5}, album 1 owns
  // order[3] and order[4].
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
  // Done before the lock, so that resolving the path holds up no other query.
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
  std::shared_ptr<const LibIndex> ix = live_ref();
  if (!ix || !ix->under) return 0;
  // This lock belongs to the index's memo, so a first walk over all tracks delays other folder
  // lists of this index but not the lookups under g_index_mu.
  std::lock_guard<std::mutex> lk(ix->under->mu);
  auto it = ix->under->ids.find(c);
  if (it == ix->under->ids.end()) {
    // A full memo is emptied as a whole; dropped folders are simply walked again when asked for.
    if (ix->under->ids.size() >= kUnderMemoMax) ix->under->ids.clear();
    std::vector<int32_t> ids;
    for (size_t i = 0; i < ix->tracks.size(); i++)
      if (FsPath_Under(ix->tracks[i].path, c)) ids.push_back((int32_t)i);
    // The full list is remembered whatever `cap` is, so a later call with more room gets the rest.
    it = ix->under->ids.emplace(c, std::move(ids)).first;
  }
  const int32_t n = std::min<int32_t>(cap, (int32_t)it->second.size());
  std::copy(it->second.begin(), it->second.begin() + n, out_ids);
  return n;
}

// Compares the paths as given, without canon8.
int32_t MusicLib_PathUnder(const char* path, const char* parent) {
  if (!path || !parent || !*parent) return 0;
  if (std::strlen(path) > kLibPathMax || std::strlen(parent) > kLibPathMax) return 0;
  return FsPath_Under(path, parent) ? 1 : 0;
}

void MusicLib_Search(const char* text, int32_t limit, std::vector<int32_t>* album_ids,
                     std::vector<int32_t>* track_ids) {
  // Cleared before the checks, so a refused search leaves no old results. `limit` holds for each
  // list separately.
  if (album_ids) album_ids->clear();
  if (track_ids) track_ids->clear();
  if (!text || !*text || limit <= 0) return;
  std::shared_ptr<const LibIndex> ix = live_ref();
  if (!ix) return;
  const std::string needle = folded(text);
  const uint32_t* counts = ix->derived.byte_count;
  if (album_ids) find_in(ix->derived.album_text, ix->derived.album_at, needle, limit, counts, album_ids);
  if (track_ids) find_in(ix->derived.track_text, ix->derived.track_at, needle, limit, counts, track_ids);
}

int32_t MusicLib_GetAlbums(int32_t from, int32_t count, std::vector<MusicAlbum>* out) {
  if (out) out->clear();
  std::shared_ptr<const LibIndex> ix = live_ref();
  const int32_t total = album_n(ix.get());
  // The total is returned even when no page is asked for. With 10 albums, from 8 and count 5 give
  // two records and the result 10.
  if (!out || from < 0 || count <= 0) return total;
  for (int32_t id = from; id < total && (int32_t)out->size() < count; id++) {
    out->emplace_back();
    fill_album(*ix, id, &out->back());
  }
  return total;
}

int32_t MusicLib_GetArtists(int32_t from, int32_t count, std::vector<MusicArtist>* out) {
  if (out) out->clear();
  std::shared_ptr<const LibIndex> ix = live_ref();
  if (!ix) return 0;
  const std::vector<ArtistRec>& list = ix->derived.artists;
  if (out && from >= 0) {
    for (size_t i = (size_t)from; i < list.size() && (int32_t)out->size() < count; i++) {
      MusicArtist a;
      std::memset(&a, 0, sizeof a);
      copy_text(a.name, sizeof a.name, list[i].name);
      a.albums = list[i].albums;
      a.tracks = list[i].tracks;
      out->push_back(a);
    }
  }
  return (int32_t)list.size();
}

std::string folder_cover_pick(const std::string& dir, const std::function<bool(const std::string&)>& is_file) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::string base = d == "/" ? d : d + "/";
  // `is_file` gets the bare name, not the full path, so a caller can answer from a directory
  // listing. Names that would make the path too long are passed over.
  auto take = [&](const std::string& name) { return base.size() + name.size() <= kLibPathMax && is_file(name); };
  // The name outranks the extension: cover.bmp is taken before folder.jpg.
  for (const char* name : kCoverNames)
    for (const char* ext : kCoverExts)
      if (take(std::string(name) + ext)) return base + name + ext;
  // Last comes a picture named after the folder itself, such as Blue.jpg in /music/Blue. The root
  // has no such name.
  std::string own = FsPath_Leaf(d);
  if (!own.empty() && d != "/")
    for (const char* ext : kCoverExts)
      if (take(own + ext)) return base + own + ext;
  return "";
}

int32_t MusicLib_FolderCover(const char* dir, char* out, int32_t cap) {
  if (out && cap > 0) out[0] = '\0';
  if (!dir || !out || cap <= 0 || std::strlen(dir) > kLibPathMax) return 0;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const std::string base = d == "/" ? d : d + "/";
  const std::string c = folder_cover_pick(dir, [&](const std::string& name) { return FsPath_IsFile(base + name); });
  // A path that does not fit with its terminator is refused, not cut, and `out` stays empty.
  if (c.empty() || c.size() + 1 > (size_t)cap) return 0;
  std::memcpy(out, c.c_str(), c.size() + 1);
  return 1;
}
