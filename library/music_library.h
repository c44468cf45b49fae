// Music library: an index of the audio files below the folders the user
// named (roots), minus the files and folders the user took out (removals).
//
// Contract:
// - One library per process (module state). MusicLib_Start loads Library.cfg
//   and the tag cache (index.bin) and starts the scan thread; MusicLib_Stop
//   ends it. Start, Stop, Rescan and the four list mutations are called from
//   one thread (the core's main thread).
// - The index is built on the scan thread and swapped in whole. Every query
//   may be called from any thread at any time, also while a scan runs; each
//   takes the index lock for its lookup and copies out. Nothing returns a
//   pointer into the index or into the lists.
// - Ids (tracks, albums, root folders) mean something only together with the
//   generation they were read under (MusicLib_GetGeneration). The generation
//   advances when a scan swaps in a new index and when the root list changes,
//   so a remote command made from an older listing can be refused.
// - Paths are UTF-8 byte strings and compare exactly (no letter folding).
//   A parent folder covers a path when the path equals it or continues with
//   '/' after it; a parent written with a trailing '/' ("/" itself) is its
//   own boundary.
// - Failures return 0 or -1 and leave a text for MusicLib_LastError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MusicTrack {
  int32_t id;             // position in the index's track table
  char path[512];         // full path as the folder walk found it
  char title[256];        // tag, else the file name without extension
  char artist[256];
  char album[256];
  int32_t track_no;       // 0 when absent
  int32_t disc_no;        // 0 when absent
  int64_t duration_ms;    // 0 when unknown
  int32_t album_id;       // -1 when in no album
};

struct MusicAlbum {
  int32_t id;             // position in the album table (album sort order)
  char name[256];         // album tag, or the folder name for untagged tracks
  char artist[256];       // artist of its first track (tagged albums only)
  int32_t track_count;
  char cover_path[512];   // picture file, "" when none
};

// Index queries (any thread).
int32_t MusicLib_TrackCount();
int32_t MusicLib_AlbumCount();
int32_t MusicLib_GetGeneration();
// 1 and a copy, or 0 for a NULL out or an id out of range.
int32_t MusicLib_GetTrack(int32_t id, MusicTrack* out);
int32_t MusicLib_GetAlbum(int32_t id, MusicAlbum* out);
// The album's track ids in album order (disc, track, title, path); at most
// cap; returns the count copied.
int32_t MusicLib_GetAlbumTracks(int32_t album_id, int32_t* out_ids, int32_t cap);
int32_t MusicLib_GetTrackAlbum(int32_t track_id);
// Id of the track with that path (made absolute and normalised first, the
// folder part resolved through symbolic links); -1 when none.
int32_t MusicLib_FindTrack(const char* path);
// The tracks a folder view lists and a folder play plays: the first ones
// (in id order) at or below the folder.
inline constexpr int32_t kMusicLibFolderViewMax = 400;
// Ids (in id order) of the tracks at or below the folder; at most cap.
int32_t MusicLib_ListTracksUnder(const char* dir, int32_t* out_ids, int32_t cap);
// 1 when `path` lies at or below `parent` (no normalisation); 0 otherwise.
int32_t MusicLib_PathUnder(const char* path, const char* parent);
// One entry of the artist list.
struct MusicArtist {
  char name[256];   // as the first album (album order) with it spells it
  int32_t albums;   // albums whose artist equals it without ASCII case
  int32_t tracks;   // their tracks
};

// Albums from `from` on (at most `count`, one index); returns the album
// count of that index.
int32_t MusicLib_GetAlbums(int32_t from, int32_t count, std::vector<MusicAlbum>* out);
// The album artists, names equal without ASCII case one entry, sorted
// without ASCII case, at most 4096 (further names are left out); copies the
// entries from `from` on (at most `count`) and returns how many there are.
// Made once per index, at the scan.
int32_t MusicLib_GetArtists(int32_t from, int32_t count, std::vector<MusicArtist>* out);
// Ids of the albums whose name, else artist, contains `text`, and of the
// tracks whose title, else artist, else album contains it (ASCII letters
// folded, other bytes exact); at most `limit` of each, in id order, both
// from one index (its search texts, made at the scan).
void MusicLib_Search(const char* text, int32_t limit, std::vector<int32_t>* album_ids,
                     std::vector<int32_t>* track_ids);
// The cover picture file of one folder, from the disk: the first existing
// file of cover/folder/front/... with .jpg/.jpeg/.png/.webp/.bmp, then the
// folder's own name with those extensions. 1 and the path, or 0 ("" in out).
int32_t MusicLib_FolderCover(const char* dir, char* out, int32_t cap);
// The last failure text of a library call (a copy for the calling thread).
const char* MusicLib_LastError();

// Roots and removals (Library.cfg). Readers on any thread get copies.
int32_t MusicLib_RootCount();
int32_t MusicLib_ExcludeCount();
std::string MusicLib_RootAt(int32_t i);     // "" when out of range
std::string MusicLib_ExcludeAt(int32_t i);  // "" when out of range
std::vector<std::string> MusicLib_Roots();
// Root i, but only while the generation still equals `gen`; 1 and the path,
// else 0 (the root list or the index changed since the caller listed it).
int32_t MusicLib_RootAtGen(int32_t i, int32_t gen, std::string* out);
// 1 when the path (normalised) lies at or below a removal.
int32_t MusicLib_IsExcluded(const char* path);
// Audio files below the folder, counting stopped at stop_after (<= 0: 1),
// 4000 entries or 300 ms.
int32_t MusicLib_CountMusic(const char* dir, int32_t stop_after);
// Main thread. 1 on success; 0 with a MusicLib_LastError text. A success
// rewrites Library.cfg and starts a scan (or asks the running one to run
// again when it ends).
int32_t MusicLib_AddRoot(const char* dir);
int32_t MusicLib_RemoveRoot(const char* dir);
int32_t MusicLib_AddExclude(const char* path);  // a root given here is removed as a root
int32_t MusicLib_RemoveExclude(const char* path);

// Lifecycle (main thread).
// cfg_path: Library.cfg; cache_dir: the folder of index.bin and covers/;
// default_root: written into a new Library.cfg (may be NULL).
// 1 when the library runs afterwards (also when it already ran).
int32_t MusicLib_Start(const char* cfg_path, const char* cache_dir, const char* default_root);
// Stops the scan (joined), saves the cache, empties the index. The lists and
// the generation stay.
void MusicLib_Stop();
int32_t MusicLib_Rescan();
int32_t MusicLib_IsScanning();
void MusicLib_GetProgress(int32_t* total, int32_t* done, int32_t* reused);
// The folder where scans save embedded pictures ("" before a start).
std::string MusicLib_CoverDir();

// The library's audio extensions (".flac", ...), matched without ASCII case.
bool MusicLib_IsAudioName(const char* name);
