// Cover art: the pictures of the now-playing view and of the library grid.
// Covers are found beside the track (folder images, decoded by SDL_image) or
// inside it (the attached picture FFmpeg reads), checked against fixed
// limits before anything is decoded, and kept as textures in one 64-slot
// cache keyed by text.
//
// Contract:
// - Surfaces (cover_decode_*) and picture bytes (cover_read_embedded) may be
//   made on any thread. Textures are made, stored and destroyed on the main
//   thread only: the cache and every function taking a renderer refuse (NULL,
//   0, nothing stored) when called on another thread than the one that
//   called TexCache_Init. The search for a track's cover (CoverFind) runs
//   on the main thread and leaves reading and decoding to a PictureDecoder.
// - The cache owns every texture stored in it and is the only code that
//   destroys them (replacement, eviction, TexCache_Shutdown). Eviction never
//   takes the current cover or the AirPlay cover (the two pointers bound by
//   TexCache_Init are read at eviction time). Code that replaces the current
//   cover must not destroy a texture the cache holds (tex_cache_holds).
// - Keys are stored and compared whole, so a long path keeps hitting.
// - Nothing here logs; callers log the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sdl3.h"
#include "platform/sdl_picture.h"

// Limits, header probe and the decoder: platform/sdl_picture.h.

// The attached picture of an audio file as FFmpeg finds it (the front cover
// when several are present), at most kCoverMaxBytes; false when there is
// none. Only the file itself is read.
bool cover_read_embedded(const char* path, std::vector<unsigned char>* out);

// A texture of `s`, scaled down keeping its shape so that neither side
// exceeds `max_side` (0: no limit). Main thread.
SDL_Texture* cover_texture_from_surface(SDL_Renderer* r, SDL_Surface* s, int max_side);

// ---- texture cache (main thread) ---------------------------------------------

inline constexpr int kTexCacheSlots = 64;

struct TexCacheEntry {
  std::string key;        // whole, as stored
  SDL_Texture* tex;       // NULL: a free slot
  Uint64 last_used;       // tick of the last hit or store (recorded only)
};

extern TexCacheEntry g_tex_cache[kTexCacheSlots];
// Slot indices from most (element 0) to least recently used.
extern int g_tex_cache_lru[kTexCacheSlots];

// Empties the slots (without destroying anything), resets the order, binds
// the two protected cover pointers (either may be NULL) and makes the calling
// thread the one that may touch textures.
void TexCache_Init(SDL_Texture* const* current_cover, SDL_Texture* const* airplay_cover);
// The texture stored under exactly `key`, or NULL. A hit becomes the most
// recently used.
SDL_Texture* tex_cache_get(const char* key);
// Stores `tex` under `key` (taking ownership) and returns its slot; a texture
// already under the key is destroyed. -1 when nothing could be stored (the
// texture then stays the caller's).
int tex_cache_put(const char* key, SDL_Texture* tex);
bool tex_cache_holds(const SDL_Texture* tex);
// Destroys every stored texture (at quit, before the renderer).
void TexCache_Shutdown();

// Sets *album_art to a cover found in the folder of `music_path` and returns
// 1; 0 (leaving *album_art untouched) when there is none. The preferred names
// come first ("Cover.jpg" ... "AlbumArt.png"), then the folder's files in
// listing order; found covers are cached under their path.
int load_cover_from_dir(const char* music_path, SDL_Renderer* r, SDL_Texture** album_art);

// Sets *album_art to the picture file `path` (cached under its path) and
// returns 1; 0 (leaving *album_art untouched) when it is missing, refused or
// does not decode.
int load_cover_file(const char* path, SDL_Renderer* r, SDL_Texture** album_art);

// ---- the cover of a local track, decoded aside (main thread) -----------------

enum CoverSource { COVER_NONE = 0, COVER_FOLDER = 1, COVER_EMBEDDED = 2, COVER_LIBRARY = 3 };

// A picture passed over, and why ("no picture": the track holds none).
struct CoverMiss {
  int source = COVER_NONE;
  std::string file;   // the picture file, or the track for its embedded picture
  size_t bytes = 0;   // of an embedded picture that was found
  std::string why;
};

// What a search found: the cover texture (a file's is the cache's; the
// embedded picture's is the caller's to destroy), with the picture's bytes
// (embedded) or its file.
struct CoverFound {
  int source = COVER_NONE;  // COVER_NONE: the track has no cover
  SDL_Texture* tex = nullptr;
  std::vector<unsigned char> bytes;
  std::string file;
};

// The search for a local track's cover: the folder's pictures (preferred
// names, then the listing, as load_cover_from_dir), the picture inside the
// track, then the library's picture of its album. A picture the cache holds
// is taken at once; any other is read and decoded on a PictureDecoder's
// worker (one that serves only this search), and its texture is made by the
// step that takes it, never by the step that submitted it. The first that
// decodes wins; a newer search makes the results of the ones before void.
struct CoverFind {
  struct Source {
    int source = COVER_NONE;
    std::string file;
  };
  uint64_t tag = 0;  // of the search running; 0: none
  std::vector<Source> sources;
  size_t next = 0;
  bool waiting = false;  // a picture of `sources[next]` is on the worker
};

// Begins the search (ending the one before); `library_file` may be empty.
void CoverFind_Start(CoverFind* f, uint64_t tag, const char* track, const char* library_file);
void CoverFind_Cancel(CoverFind* f);
bool CoverFind_Running(const CoverFind* f);
// Takes what the decoder finished (destroying results of searches ended),
// moves on past misses (appended to `misses`) and submits the next picture.
// True once, when the running search ends: `out` holds what it found.
bool CoverFind_Step(CoverFind* f, PictureDecoder* d, SDL_Renderer* r, CoverFound* out, std::vector<CoverMiss>* misses);
