// Inside of the music library, shared by its source files:
// music_library.cpp (live index, queries, path rules, last error),
// library_roots.cpp (root and removal lists, Library.cfg),
// library_cache.cpp (index.bin tag cache), library_tags.cpp (FFmpeg tag
// reading) and library_scan.cpp (scan thread, index build, lifecycle).
// Tests and benchmarks include it for the pure helpers and the index hook.
//
// Locks: g_index_mu guards the live index; g_lists.mu the root and removal
// lists; g_scan_mu the scan thread's start/stop/rescan sequence. No two are
// held at once. [scan] marks state only the scan thread touches while a scan
// runs (Start before the first scan, Stop after the join).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/music_library.h"
#include "platform/fs_path.h"

inline constexpr int kLibMaxTracks = 50000;    // folder walk cap
inline constexpr int kLibMaxAlbums = 20000;
inline constexpr int kLibMaxDepth = 33;        // a root is depth 0
inline constexpr int kLibMaxListEntries = 65536;
inline constexpr int kLibCacheMax = 100000;
inline constexpr int kLibCoverDoneMax = 1024;
inline constexpr size_t kLibPathMax = 511;     // bytes, without the NUL
inline constexpr size_t kLibTextMax = 255;

struct TrackRec {
  std::string path, title, artist, album;
  int32_t track_no = 0, disc_no = 0;
  int64_t duration_ms = 0;
  int32_t album_id = -1;
};

struct AlbumRec {
  std::string name, artist, cover_path;
  int32_t track_count = 0;
};

struct ArtistRec {
  std::string name;  // as the first album (album order) with it spells it
  int32_t albums = 0, tracks = 0;
};

// What the queries search and list, made from the tables once per index
// (lib_index_derive) so no request walks the whole library.
struct LibDerived {
  // Per track its title, artist and album, per album its name and artist,
  // ASCII letters folded, each field ended by a NUL (a needle never holds
  // one, so no match runs across fields); *_at[i] is where record i
  // starts, with one more entry for the end.
  std::string track_text, album_text;
  std::vector<uint32_t> track_at, album_at;
  std::vector<ArtistRec> artists;  // sorted by name, ASCII folded
  uint32_t byte_count[256] = {};   // how often each byte occurs in track_text
};

// One built index: what a scan produces and the live index holds.
struct LibIndex {
  std::vector<TrackRec> tracks;
  std::vector<AlbumRec> albums;
  std::vector<int32_t> order;   // track ids grouped by album, album order
  std::vector<int32_t> starts;  // albums.size() + 1 offsets into order
  std::unordered_map<std::string, int32_t> by_path;  // first id of each path
  LibDerived derived;           // filled by lib_install_index
  // Track ids at or below a folder, per folder asked for (a few roots):
  // made on the first question and kept with this index.
  struct UnderMemo {
    std::mutex mu;
    std::unordered_map<std::string, std::vector<int32_t>> ids;
  };
  std::shared_ptr<UnderMemo> under;  // made by lib_install_index
};

inline constexpr size_t kLibArtistMax = 4096;  // further names are left out
// The search texts and the artist list of `ix`.
void lib_index_derive(LibIndex* ix);

// ---- music_library.cpp
// Swaps `built` in as the live index (the old one is freed outside the
// lock) and advances the generation.
void lib_install_index(LibIndex&& built);
void lib_clear_index();
void lib_bump_generation();
void lib_set_error(const char* text);
// File_ReplaceWith, leaving `write_error` or `replace_error` as the error
// text when that step fails. 1 or 0.
int lib_replace_file(const std::string& path, const std::function<bool(FILE*)>& write, const char* write_error,
                     const char* replace_error);
// Absolute, normalised form of `in` ("." and ".." folded, no double '/'),
// the folder part resolved with realpath when it exists; with resolve_leaf
// the whole path is resolved when it exists. False for NULL, empty or too
// long (over kLibPathMax bytes) input.
bool canon8(const char* in, bool resolve_leaf, std::string* out);
// ASCII-folded comparison and search on bytes.
int fold_cmp(const std::string& a, const std::string& b);
bool fold_eq(const std::string& a, const std::string& b);
bool fold_contains(const std::string& hay, const char* needle);
// The cover file of a folder by the MusicLib_FolderCover names, in their
// order, asking `is_file` about each name in the folder; "" when none.
std::string folder_cover_pick(const std::string& dir, const std::function<bool(const std::string&)>& is_file);
// Text cut to at most `max` bytes without splitting a UTF-8 character.
std::string utf8_cut_to(const std::string& s, size_t max);
// ---- library_roots.cpp
struct LibLists {
  std::mutex mu;
  std::vector<std::string> roots;  // realpath'd folders, list order
  std::vector<std::string> excl;   // normalised paths of files or folders
};
extern LibLists g_lists;
extern std::string g_cfg_path_used;  // main thread
void load_roots(const char* cfg_path, const char* default_root);
bool lists_is_excluded(const std::string& full);  // takes g_lists.mu
std::vector<std::string> lists_roots_copy();
std::vector<std::string> lists_excl_copy();
// Removal test against a list copy (the walk holds one per scan).
bool excluded_in(const std::vector<std::string>& excl, const std::string& full);

// ---- library_cache.cpp
struct CacheEntry {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;  // FILETIME units: 100 ns since 1601-01-01 UTC
  std::string title, artist, album;
  int32_t track_no = 0, disc_no = 0;
  int64_t duration_ms = 0;
  int32_t has_cover = 0;
};

struct CacheTable {
  std::vector<CacheEntry> v;
  std::unordered_map<std::string, size_t> by_path;
  // Entries were put since the table was loaded or saved: what index.bin
  // on disk does not hold yet.
  bool changed = false;
  // The entry of that path, appended zeroed when new; NULL when the table
  // is full. Marks the table changed.
  CacheEntry* put(const std::string& path);
  const CacheEntry* find(const std::string& path) const;
  void clear();
};

extern CacheTable g_cache;        // [scan]
extern std::string g_cache_dir;   // set by Start
// Loads index.bin into `into`; stops quietly at the first incomplete or
// malformed record. Returns the records stored; -1 when there is no file,
// -2 when its magic is wrong.
int cache_read_file(const std::string& path, CacheTable* into);
// Writes the table as index.bin form through File_ReplaceWith; 1 or 0 with
// the library's error text set.
int cache_write_file(const std::string& path, const CacheTable& t);
void cache_load(const std::string& dir);
int cache_save();
int64_t filetime_from_unix(int64_t sec, int64_t nsec);
uint32_t cover_name_hash(const std::string& path);

// ---- library_tags.cpp
struct TagRead {
  std::string title, artist, album;
  int32_t track_no = 0, disc_no = 0;
  int64_t duration_ms = 0;
  std::vector<uint8_t> picture;  // an attached picture, when asked for
  const char* picture_ext = "img";
};
// Opens a local file with the demuxer (file protocol only) and reads its
// tags; false when it cannot be opened or probed.
bool tags_read(const std::string& path, bool want_picture, TagRead* out);

// ---- library_scan.cpp
// One entry of a folder as the library sees it: names starting with '.'
// (hidden) and links to folders are never offered; a link to a file is
// offered with its target's size and time.
struct DirEntryInfo {
  std::string name, full;
  bool dir = false;
  int64_t size = 0, mtime = 0;
};
// Lists `dir` in the file system's order; `fn` returns false to stop.
// False when the folder cannot be opened.
bool list_dir(const std::string& dir, const std::function<bool(const DirEntryInfo&)>& fn);
// Tests only: while non-zero, a scan waits after its folder walk (a stop
// request still ends it), so tests can act while a scan is known to run.
extern std::atomic<int> g_scan_hold;
// Starts a scan after a list change, or asks a running one to run again.
void scan_after_mutation();
bool lib_started();
// Builds an index from found files (exposed for tests and benchmarks).
struct FoundFile {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
};
bool build_index(const std::vector<FoundFile>& found, LibIndex* out);
// Walks the roots into `found` (capped at kLibMaxTracks; true when capped).
bool walk_roots(const std::vector<std::string>& roots, const std::vector<std::string>& excl,
                std::vector<FoundFile>* found);
