// The cover texture cache and the folder-cover lookup.
#include "ui/cover_art.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

// Keeps cover pictures as SDL textures in a fixed set of slots keyed by file path, and finds a
// track's cover from favoured names in its folder, then from other likely files there.
// load_cover_from_dir and load_cover_file decode within the call. A CoverFind search also tries
// the track's embedded picture and a library file, handing one source at a time to a
// PictureDecoder and advancing through repeated CoverFind_Step calls. Both routes put file
// textures into the cache, which then owns them. TexCache_Init comes first: it orders the slots
// and records the thread allowed to use textures.
TexCacheEntry g_tex_cache[kTexCacheSlots];
// Slot numbers, most recently used first. After TexCache_Init this holds each slot once, which
// eviction relies on to reach them all.
int g_tex_cache_lru[kTexCacheSlots];

namespace {

// Addresses of the variables that hold the shown covers, not the textures themselves, so eviction
// sees a changed cover at once. The variables must outlive their use here.
SDL_Texture* const* s_current_cover = nullptr;
SDL_Texture* const* s_airplay_cover = nullptr;
std::thread::id s_texture_thread;  // unset: no thread recorded yet

// Order is priority: the first name that yields a texture wins, so Cover.png beats folder.jpg.
constexpr const char* kPreferredNames[20] = {
    "Cover.jpg",  "Cover.png",  "Cover.jpeg", "cover.jpg",  "cover.png",  "cover.jpeg",   "folder.jpg",
    "folder.png", "Folder.jpg", "Folder.png", "front.jpg",  "front.png",  "Front.jpg",    "Front.png",
    "album.jpg",  "album.png",  "Album.jpg",  "Album.png",  "AlbumArt.jpg", "AlbumArt.png"};

// Passes every thread until TexCache_Init has recorded one, then that thread alone.
bool texture_thread_ok() {
  return s_texture_thread == std::thread::id() || s_texture_thread == std::this_thread::get_id();
}

bool is_protected(const SDL_Texture* t) {
  return (s_current_cover && *s_current_cover == t) || (s_airplay_cover && *s_airplay_cover == t);
}

// Shifts the entries ahead of the slot back by one. With four slots in order 2,0,1,3, using slot 1
// gives 1,2,0,3.
void move_to_front(int slot) {
  int at = kTexCacheSlots - 1;
  for (int i = 0; i < kTexCacheSlots; i++)
    if (g_tex_cache_lru[i] == slot) {
      at = i;
      break;
    }
  for (int i = at; i > 0; i--) g_tex_cache_lru[i] = g_tex_cache_lru[i - 1];
  g_tex_cache_lru[0] = slot;
}

// The extension must be given in lower case, since only the name's characters are folded.
bool ends_with_ci(const std::string& s, const char* ext) {
  const size_t m = std::strlen(ext);
  if (s.size() < m) return false;
  for (size_t i = 0; i < m; i++)
    if (std::tolower((unsigned char)s[s.size() - m + i]) != ext[i]) return false;
  return true;
}

bool listing_candidate(const std::string& name) {
  if (ends_with_ci(name, ".jpg") || ends_with_ci(name, ".png") || ends_with_ci(name, ".bmp") ||
      ends_with_ci(name, ".gif") || ends_with_ci(name, ".jpeg"))
    return true;
  // A name containing "cover" passes whatever its extension, even Discover.txt; decoding decides
  // whether it is a picture.
  std::string lower = name;
  for (char& c : lower) c = (char)std::tolower((unsigned char)c);
  return lower.find("cover") != std::string::npos;
}

// The cached texture of `path`, or the file decoded, made a texture and
// cached. NULL when the file is missing, refused or does not decode.
SDL_Texture* cover_at(const std::string& path, SDL_Renderer* r) {
  if (SDL_Texture* t = tex_cache_get(path.c_str())) return t;
  SDL_Surface* s = cover_decode_file(path.c_str());
  if (!s) return nullptr;
  SDL_Texture* t = cover_texture_from_surface(r, s, SDL_GetRenderMaxTextureSize(r));
  SDL_DestroySurface(s);
  // A refused texture has no owner, so it is destroyed here and the load counts as failed.
  if (t && tex_cache_put(path.c_str(), t) < 0) {
    SDL_DestroyTexture(t);
    t = nullptr;
  }
  return t;
}

// The folder of a track's path and the prefix its files take; false when
// there is no folder. A path without '/' is taken whole as the folder.
bool track_folder(const char* music_path, std::string* folder, std::string* prefix) {
  *folder = music_path;
  // "/m/x/a.flac" gives the folder "/m/x" and the prefix "/m/x/"; "/a.flac" gives "/" for both,
  // avoiding a doubled slash.
  const size_t slash = folder->rfind('/');
  if (slash == 0)
    *folder = "/";  // a file in the root folder
  else if (slash != std::string::npos)
    folder->resize(slash);
  if (folder->empty()) return false;
  *prefix = *folder == "/" ? *folder : *folder + "/";
  return true;
}

bool preferred_name(const std::string& name) {
  for (const char* p : kPreferredNames)
    if (name == p) return true;
  return false;
}

// The folder's other files that may be pictures, in listing order (the
// preferred names were tried before them).
std::vector<std::string> listed_pictures(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return found;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || preferred_name(name) || !listing_candidate(name)) continue;
    const std::string path = prefix + name;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts while a directory named like
    // a picture does not.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(path);
  }
  closedir(dir);
  return found;
}

}  // namespace

// The surface stays the caller's. A max_side of 0 or less means no limit.
SDL_Texture* cover_texture_from_surface(SDL_Renderer* r, SDL_Surface* s, int max_side) {
  if (!r || !s || s->w <= 0 || s->h <= 0 || !texture_thread_ok()) return nullptr;
  if (max_side > 0 && (s->w > max_side || s->h > max_side)) {
    // One factor for both sides keeps the proportions: 6000x3000 with a limit of 4096 becomes
    // 4096x2048. The lower bound matters for thin pictures: 10000x1 would otherwise round to a
    // height of 0.
    const double k = (double)max_side / std::max(s->w, s->h);
    const int w = std::max(1, std::min(max_side, (int)(s->w * k + 0.5)));
    const int h = std::max(1, std::min(max_side, (int)(s->h * k + 0.5)));
    SDL_Surface* scaled = SDL_ScaleSurface(s, w, h, SDL_SCALEMODE_LINEAR);
    if (!scaled) return nullptr;
    SDL_Texture* t = SDL_CreateTextureFromSurface(r, scaled);
    SDL_DestroySurface(scaled);
    return t;
  }
  return SDL_CreateTextureFromSurface(r, s);
}

// Entries are overwritten without destroying their textures, so call this on an empty cache.
void TexCache_Init(SDL_Texture* const* current_cover, SDL_Texture* const* airplay_cover) {
  for (int i = 0; i < kTexCacheSlots; i++) {
    g_tex_cache[i] = TexCacheEntry{std::string(), nullptr, 0};
    g_tex_cache_lru[i] = i;
  }
  s_current_cover = current_cover;
  s_airplay_cover = airplay_cover;
  s_texture_thread = std::this_thread::get_id();
}

SDL_Texture* tex_cache_get(const char* key) {
  if (!key || !texture_thread_ok()) return nullptr;
  for (int i = 0; i < kTexCacheSlots; i++)
    if (g_tex_cache[i].tex && g_tex_cache[i].key == key) {
      move_to_front(i);
      g_tex_cache[i].last_used = SDL_GetTicks();
      return g_tex_cache[i].tex;
    }
  return nullptr;
}

// Returns the slot, or -1 when nothing was stored. On success the cache owns the texture; on -1 it
// remains the caller's.
int tex_cache_put(const char* key, SDL_Texture* tex) {
  if (!key || !tex || !texture_thread_ok()) return -1;
  int slot = -1;
  for (int i = 0; i < kTexCacheSlots && slot < 0; i++)
    if (g_tex_cache[i].tex && g_tex_cache[i].key == key) {
      slot = i;
      // Storing the same texture again under its key must not destroy it.
      if (g_tex_cache[i].tex != tex) SDL_DestroyTexture(g_tex_cache[i].tex);
    }
  for (int i = 0; i < kTexCacheSlots && slot < 0; i++)
    if (!g_tex_cache[i].tex) slot = i;
  // Reached with every slot full. Walks from the least recently used slot and passes over the
  // covers on show; if all are protected, the put fails.
  for (int k = kTexCacheSlots - 1; k >= 0 && slot < 0; k--) {
    const int i = g_tex_cache_lru[k];
    if (!is_protected(g_tex_cache[i].tex)) {
      SDL_DestroyTexture(g_tex_cache[i].tex);
      slot = i;
    }
  }
  if (slot < 0) return -1;
  g_tex_cache[slot].tex = tex;
  g_tex_cache[slot].key = key;
  g_tex_cache[slot].last_used = SDL_GetTicks();
  move_to_front(slot);
  return slot;
}

// Tells whether the cache owns a texture, in which case others must not destroy it. Null is
// refused first because empty slots hold null too.
bool tex_cache_holds(const SDL_Texture* tex) {
  if (!tex) return false;
  for (const TexCacheEntry& e : g_tex_cache)
    if (e.tex == tex) return true;
  return false;
}

// Destroys the shown covers as well, so pointers obtained from the cache are invalid afterwards.
void TexCache_Shutdown() {
  if (!texture_thread_ok()) return;
  for (TexCacheEntry& e : g_tex_cache) {
    if (e.tex) SDL_DestroyTexture(e.tex);
    e = TexCacheEntry{std::string(), nullptr, 0};
  }
  for (int i = 0; i < kTexCacheSlots; i++) g_tex_cache_lru[i] = i;
}

// On success the texture belongs to the cache; on failure album_art is left untouched. The folder
// is listed only after all preferred names have failed.
int load_cover_from_dir(const char* music_path, SDL_Renderer* r, SDL_Texture** album_art) {
  if (!music_path || !*music_path || !r || !album_art || !texture_thread_ok()) return 0;
  std::string folder, prefix;
  if (!track_folder(music_path, &folder, &prefix)) return 0;
  for (const char* name : kPreferredNames)
    if (SDL_Texture* t = cover_at(prefix + name, r)) {
      *album_art = t;
      return 1;
    }
  for (const std::string& path : listed_pictures(folder, prefix))
    if (SDL_Texture* t = cover_at(path, r)) {
      *album_art = t;
      return 1;
    }
  return 0;
}

int load_cover_file(const char* path, SDL_Renderer* r, SDL_Texture** album_art) {
  if (!path || !*path || !r || !album_art || !texture_thread_ok()) return 0;
  SDL_Texture* t = cover_at(path, r);
  if (!t) return 0;
  *album_art = t;
  return 1;
}

namespace {

// A finished picture of the search's current source: true with the cover
// in `out`, false (a miss noted) when it came to nothing.
bool take_decoded(const CoverFind::Source& s, PictureResult& res, SDL_Renderer* r, CoverFound* out,
                  std::vector<CoverMiss>* misses) {
  SDL_Texture* t = nullptr;
  std::string why = res.why;
  if (res.surface && s.source != COVER_EMBEDDED) {
    // Another load may have cached this file while it was being decoded. Putting a second texture
    // would destroy the first, which may be in use.
    t = tex_cache_get(s.file.c_str());  // stored meanwhile: that one stays
    if (!t) {
      t = r ? cover_texture_from_surface(r, res.surface, SDL_GetRenderMaxTextureSize(r)) : nullptr;
      if (t && tex_cache_put(s.file.c_str(), t) < 0) {
        SDL_DestroyTexture(t);
        t = nullptr;
      }
    }
  } else if (res.surface) {
    t = r ? cover_texture_from_surface(r, res.surface, SDL_GetRenderMaxTextureSize(r)) : nullptr;
  }
  if (res.surface && !t) why = std::string("no texture: ") + SDL_GetError();
  SDL_DestroySurface(res.surface);
  res.surface = nullptr;
  if (!t) {
    misses->push_back(CoverMiss{s.source, s.file, res.bytes.size(), why.empty() ? "not decoded" : why});
    return false;
  }
  *out = CoverFound{s.source, t, {}, s.file};
  // Embedded pictures bypass the cache, so the found texture is not held there; their raw bytes go
  // along with it.
  if (s.source == COVER_EMBEDDED) out->bytes = std::move(res.bytes);
  return true;
}

}  // namespace

// Replaces any running search. Tag 0 marks an idle search, so a given 0 becomes 1. Use a new tag
// for each search, as Step tells late results apart by it.
void CoverFind_Start(CoverFind* f, uint64_t tag, const char* track, const char* library_file) {
  if (!f) return;
  CoverFind_Cancel(f);
  f->tag = tag ? tag : 1;
  std::string folder, prefix;
  if (track && *track && track_folder(track, &folder, &prefix)) {
    // Queued without checking that the files exist; CoverFind_Step does that when their turn
    // comes.
    for (const char* name : kPreferredNames) f->sources.push_back({COVER_FOLDER, prefix + name});
    for (std::string& path : listed_pictures(folder, prefix)) f->sources.push_back({COVER_FOLDER, std::move(path)});
  }
  if (track && *track) f->sources.push_back({COVER_EMBEDDED, track});
  if (library_file && *library_file) f->sources.push_back({COVER_LIBRARY, library_file});
}

// Pictures already submitted are not recalled; CoverFind_Step frees their results when they
// arrive.
void CoverFind_Cancel(CoverFind* f) {
  if (!f) return;
  f->tag = 0;
  f->sources.clear();
  f->next = 0;
  f->waiting = false;
}

bool CoverFind_Running(const CoverFind* f) { return f && f->tag != 0; }

// Returns true once when the search ends, with the cover or an empty CoverFound, and false while
// it waits or is idle. At most one source is with the decoder at a time.
bool CoverFind_Step(CoverFind* f, PictureDecoder* d, SDL_Renderer* r, CoverFound* out, std::vector<CoverMiss>* misses) {
  if (!f || !out || !misses) return false;
  bool ended = false;
  PictureResult res;
  while (PictureDecoder_Take(d, &res)) {
    if (!f->tag || res.tag != f->tag || !f->waiting || ended) {
      SDL_DestroySurface(res.surface);  // of a search that ended
      continue;
    }
    f->waiting = false;
    // Success only sets a flag: cancelling here would clear the sources while finished results
    // still need draining. A failure moves on, and the loop below submits the next source in the
    // same call.
    if (take_decoded(f->sources[f->next], res, r, out, misses))
      ended = true;
    else
      f->next++;
  }
  if (ended) {
    CoverFind_Cancel(f);
    return true;
  }
  if (!f->tag || f->waiting) return false;
  for (; f->next < f->sources.size(); f->next++) {
    const CoverFind::Source& s = f->sources[f->next];
    if (s.source != COVER_EMBEDDED) {
      if (SDL_Texture* t = tex_cache_get(s.file.c_str())) {
        *out = CoverFound{s.source, t, {}, s.file};
        // Cancelling clears the sources that s refers to, so out is filled first.
        CoverFind_Cancel(f);
        return true;
      }
      struct stat st;
      if (stat(s.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // a preferred name not there
      f->waiting = PictureDecoder_SubmitFile(d, f->tag, s.file);
    } else {
      // The reader captures its own copy of the path, since the source list may be cleared before
      // it runs.
      const std::string track = s.file;
      f->waiting = PictureDecoder_SubmitRead(d, f->tag, track, [track](std::vector<unsigned char>* bytes) {
        return cover_read_embedded(track.c_str(), bytes);
      });
    }
    if (f->waiting) return false;
    // A refused submission counts as a miss, and the loop tries the next source.
    misses->push_back(CoverMiss{s.source, s.file, 0, "no decoder thread"});
  }
  *out = CoverFound{};
  CoverFind_Cancel(f);
  return true;
}
