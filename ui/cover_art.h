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
//   called TexCache_Init.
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

#include "base/cover_probe.h"
#include "platform/sdl3.h"

// The picture decoded, or NULL when it is refused by the limits, is of
// another kind or does not decode. The caller destroys the surface.
SDL_Surface* cover_decode_bytes(const void* bytes, size_t len);
// The same for a regular file, read whole (at most kCoverMaxBytes).
SDL_Surface* cover_decode_file(const char* path);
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

enum CoverSource { COVER_NONE = 0, COVER_FOLDER = 1, COVER_EMBEDDED = 2 };
// The cover of a local track: the folder's (cached), else the embedded
// picture (not cached: that texture is the caller's to destroy; its encoded
// bytes go to `embedded_bytes` when given). Returns the source found;
// *album_art is untouched with COVER_NONE.
int cover_load_for_track(const char* music_path, SDL_Renderer* r, SDL_Texture** album_art,
                         std::vector<unsigned char>* embedded_bytes = nullptr);
