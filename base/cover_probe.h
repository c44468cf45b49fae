// Limits on a cover picture and the header probe that checks them, shared
// by the window (which decodes covers) and the web remote (which serves them
// only when the window would show them). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Limits on a cover file or embedded picture: its bytes, each side and the
// pixel count. Anything larger is refused before decoding.
inline constexpr size_t kCoverMaxBytes = 32u << 20;
inline constexpr int kCoverMaxSide = 8192;
inline constexpr int64_t kCoverMaxPixels = 32LL << 20;

// Width and height read from the header of a PNG, JPEG, GIF, BMP or WebP
// picture (for a GIF the larger of the screen and its first frame). False
// for anything else or a header cut short.
bool cover_image_probe(const void* bytes, size_t len, int* w, int* h);
// True for a picture of a known kind whose bytes and header sizes lie within
// the limits (what the window would try to decode).
bool cover_image_fits(const void* bytes, size_t len);
// Both sides and the pixel count within the limits.
bool cover_image_within_limits(int64_t w, int64_t h);
