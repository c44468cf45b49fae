// Picture headers: the kind and size of an image read from its first bytes,
// and the limits every picture the player did not make is held to before it
// is decoded (platform/sdl_picture.h decodes).
//
// Contract: pure functions of the bytes given, any thread; nothing is
// allocated and nothing is read past `len`.
#pragma once

#include <cstddef>
#include <cstdint>

// Limits on a picture: its bytes, each side and the pixel count. Anything
// larger is refused before decoding.
inline constexpr size_t kCoverMaxBytes = 32u << 20;
inline constexpr int kCoverMaxSide = 8192;
inline constexpr int64_t kCoverMaxPixels = 32LL << 20;

// The kinds whose header is read; every other kind is refused. The names
// are SDL_image's type names.
enum PictureKind { PICTURE_UNKNOWN = 0, PICTURE_PNG, PICTURE_JPEG, PICTURE_GIF, PICTURE_BMP, PICTURE_WEBP };
const char* picture_kind_name(int kind);

// The kind, with width and height from the header (for a GIF the larger of
// the screen and its first frame); PICTURE_UNKNOWN for anything else or a
// header cut short. Sides are clamped to INT32_MAX.
int picture_probe(const void* bytes, size_t len, int* w, int* h);
// True when the sides lie within the limits (both positive).
bool picture_size_fits(int64_t w, int64_t h);

// Whether a picture may be decoded: PICTURE_FITS, or why it is refused (no
// bytes, too many bytes, a kind without a header reader, sides over the
// limits, a kind whose decoder is not safe on hostile bytes). Kind and
// header sides are returned whenever they were read.
//
// GIF headers are read but GIF pictures are never decoded: the GIF decoder
// of the system's SDL_image (2.6.3) writes out of bounds on a crafted LZW
// stream inside a well-formed 64 x 64 frame, which no header check catches.
enum PictureVerdict {
  PICTURE_FITS = 0,
  PICTURE_NO_BYTES,
  PICTURE_TOO_MANY_BYTES,
  PICTURE_UNKNOWN_KIND,
  PICTURE_TOO_LARGE,
  PICTURE_KIND_NOT_DECODED
};
int picture_check(const void* bytes, size_t len, int* kind, int* w, int* h);

// True with the sides for a picture of a known kind.
bool cover_image_probe(const void* bytes, size_t len, int* w, int* h);
// True for a picture of a known kind whose bytes and header sizes lie within
// the limits (what cover_decode_bytes would try to decode).
bool cover_image_fits(const void* bytes, size_t len);
