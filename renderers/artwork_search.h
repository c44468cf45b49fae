// Online artwork search: asks a public music-catalogue search service for an
// album or song by title and artist, takes the first artwork address of its
// JSON answer in the 600 x 600 rendition and downloads the picture.
//
// Contract:
// - Synchronous on the calling thread; keeps no state between calls, so
//   several threads may search at once. Each query blocks for at most the
//   timeouts of two requests.
// - The result is a heap block released with Itunes_FreeArtwork; the caller
//   decodes it. A picture larger than the cap (10 MiB) is a miss, never a
//   cut picture.
// - The service's base address is "https://itunes.apple.com" unless
//   ArtworkSearch_SetBaseAddress or the environment variable
//   SONAVEIL_ARTWORK_BASE names another (tests point it at a local server).
// - Nothing is logged here; callers log hits and misses.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// NULL `artist` or `size` gives NULL at once; callers pass a track title as
// `album` when they have no album.
unsigned char* Itunes_FetchArtwork(const char* artist, const char* album, int* size);
// The same, abandoned soon after *cancel becomes non-zero (NULL: never).
unsigned char* ArtworkSearch_Fetch(const char* artist, const char* album, int* size, const std::atomic<int>* cancel);
void Itunes_FreeArtwork(unsigned char* data);

// Base address ("scheme://host[:port]", no trailing '/'); empty restores the
// default. Timeouts in ms: 0 keeps the product's value.
void ArtworkSearch_SetBaseAddress(const char* base);
void ArtworkSearch_SetTimeouts(int connect_ms, int idle_ms);

namespace artwork {

inline constexpr size_t kAnswerMax = 65535;
inline constexpr size_t kPictureMax = 10485760;

// Letters, digits, spaces and whole UTF-8 sequences, at most 127 bytes, into
// a 128-byte `dst`.
void clean_string(const char* src, char* dst);
// Percent-encoding of a search term into at most 511 characters (512-byte `dst`).
void url_encode_component(const char* src, char* dst);
// The artwork address of a search answer in its 600 x 600 form; empty when none.
std::string json_find_artwork_url(const char* json);

}  // namespace artwork
