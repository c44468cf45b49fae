// The one decoder of pictures the player did not make (covers from files,
// from audio files, from DLNA control points, AirPlay senders and the online
// artwork search): the header is read first (platform/picture_probe.h) and a
// picture over the limits, of an unknown kind or a GIF, or of too many bytes
// is refused before any decoding; what fits is decoded by SDL_image's decoder
// of the kind the header names, and a result that disagrees with the limits
// is dropped as well.
//
// Contract:
// - picture_decode and the cover_decode_* calls may run on any thread (see
//   platform/sdl3.h: a worker thread calls SDL_CleanupTLS before it ends).
//   Only the main thread makes textures of the surfaces; the caller
//   destroys each surface it gets.
// - A PictureDecoder decodes on its own worker thread: the owner (one
//   thread, e.g. the main thread's frame loop) submits bytes or a file path
//   with a tag and takes one result per submission, in order. At most
//   `queue_max` submissions wait; a newer one pushes the oldest waiting one
//   out, which comes back undecoded, in its turn, marked `dropped`.
//   Each finished result wakes the frame loop (base/main_wake.h).
//   A reader submission runs its reader on the worker too (it must not touch
//   anything the owner changes meanwhile).
//   PictureDecoder_Destroy waits for the picture in work (its decoding is
//   bounded by the limits) and joins the worker.
// - Nothing here logs: callers log the outcome with the reason given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/picture_probe.h"
#include "platform/sdl3.h"

// The picture decoded, or NULL with the reason in *why (when given): refused
// before decoding (*refused true: "PNG of 30000x30000 px: over the limits"),
// or not decodable.
SDL_Surface* picture_decode(const void* bytes, size_t len, std::string* why = nullptr, bool* refused = nullptr);
// picture_decode without the reason.
SDL_Surface* cover_decode_bytes(const void* bytes, size_t len);
// The same for a regular file, read whole (at most kCoverMaxBytes; a FIFO or
// device is never opened for reading).
SDL_Surface* cover_decode_file(const char* path, std::string* why = nullptr);

struct PictureDecoder;

struct PictureResult {
  uint64_t tag = 0;
  std::string path;                  // of a file submission
  bool dropped = false;              // pushed out by newer submissions, not decoded
  SDL_Surface* surface = nullptr;    // NULL: refused or undecodable (why says which)
  bool refused = false;              // by the limits or the kind, before decoding
  std::vector<unsigned char> bytes;  // what was submitted
  std::string why;
};

PictureDecoder* PictureDecoder_Create(int queue_max = 1);
void PictureDecoder_Destroy(PictureDecoder* d);
// Copies the bytes; false when the worker cannot be started (nothing queued).
bool PictureDecoder_Submit(PictureDecoder* d, uint64_t tag, const void* bytes, size_t len);
// The picture file at `path` (cover_decode_file on the worker).
bool PictureDecoder_SubmitFile(PictureDecoder* d, uint64_t tag, const std::string& path);
// Bytes fetched by `read` on the worker (false: there are none; the result
// then has no bytes and says so), decoded as submitted bytes are. `path`
// comes back in the result.
using PictureReader = std::function<bool(std::vector<unsigned char>* out)>;
bool PictureDecoder_SubmitRead(PictureDecoder* d, uint64_t tag, const std::string& path, PictureReader read);
// True with the oldest finished result (its surface now the caller's).
bool PictureDecoder_Take(PictureDecoder* d, PictureResult* out);
// Submissions not yet taken (queued, in work or finished).
int PictureDecoder_Pending(PictureDecoder* d);
