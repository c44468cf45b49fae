// The online cover of the local track being shown: the music-catalogue
// search (renderers/artwork_search.h) on a worker thread, the answer decoded
// there by the one picture decoder (platform/sdl_picture.h), and the result
// handed to the owner, who alone turns it into a texture.
//
// Contract:
// - One owner thread (the core's frame loop, main thread) calls every
//   function; none of them waits for the network. The worker starts with the
//   first search.
// - One search is wanted at a time: TrackCoverSearch_Start names it by a tag
//   (the owner's load) and cancels the transfer of the one before;
//   TrackCoverSearch_Cancel wants none. A search that is no longer wanted
//   hands over nothing, so a picture that arrives late never replaces the
//   cover of a newer track.
// - A finished wanted search is one result: the picture with its encoded
//   bytes, or a miss (no picture, the reason in `why`). The owner takes it
//   with TrackCoverSearch_Take and destroys its surface; the frame loop is
//   woken (base/main_wake.h) when one is ready.
// - TrackCoverSearch_Destroy cancels the transfer in flight and joins the
//   worker.
// - Nothing here logs: the owner logs the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sdl3.h"

struct TrackCoverSearch;

struct TrackCoverResult {
  uint64_t tag = 0;
  SDL_Surface* surface = nullptr;    // NULL: no picture (why says why)
  std::vector<unsigned char> bytes;  // the picture as it arrived
  std::string why;
};

TrackCoverSearch* TrackCoverSearch_Create();
void TrackCoverSearch_Destroy(TrackCoverSearch* s);
// Searches for `title` by `artist` (the title is searched as the album);
// false when the worker cannot be started (nothing wanted then).
bool TrackCoverSearch_Start(TrackCoverSearch* s, uint64_t tag, const char* artist, const char* title);
void TrackCoverSearch_Cancel(TrackCoverSearch* s);
// True with the result of the wanted search (its surface now the caller's).
bool TrackCoverSearch_Take(TrackCoverSearch* s, TrackCoverResult* out);
// 1 while the wanted search runs or its result waits to be taken, else 0.
int TrackCoverSearch_Pending(TrackCoverSearch* s);
