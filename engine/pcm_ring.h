// PcmRing: the file engine's ring of decoded float frames, between the
// decoder thread (its one writer) and the route's one consumer (its reader).
//
// Contract:
// - A frame is `channels` floats (1 or 2). The channel count, like the
//   contents, changes only with a Reset. The storage is allocated once by
//   PcmRing_Create (capacity x 2 floats) and never again.
// - One writer thread and one reader thread at a time. Reset, the counts,
//   the position, Ticket and Wake may be called from any thread.
// - Generations: every Reset empties the ring and starts a new generation.
//   A writer passes the generation it decoded its block for; a block of an
//   older generation is never written (PcmRing_Write returns -1), so nothing
//   decoded for a stream position before a seek reaches the ring after it.
// - Position: every read advances one exact accumulator. A ring frame is
//   src_rate / ring_rate source frames; the consumed count is kept in whole
//   source frames with the remainder carried, so it never drifts, and the
//   position in ms is consumed x 1000 / src_rate, rounded down. Reset sets
//   both (and clears the remainder). Both are readable without the lock.
// - Waiting: the writer waits for space, readers for frames, both on the
//   ring's own condition. A wait ends when its condition holds, when Wake or
//   Reset is called after the caller took its ticket (so a flag changed
//   before a Wake is never missed), or at its time-out.
// - Under its lock the ring only copies and counts: no logging, no
//   allocation, no call into another module.
#pragma once

#include <cstdint>

struct PcmRing;

// NULL when the storage cannot be allocated.
PcmRing* PcmRing_Create(int capacity_frames);
void PcmRing_Destroy(PcmRing* r);
int PcmRing_Capacity(const PcmRing* r);

// Empties the ring for `channels`-channel frames, sets the consumed count
// (source frames) and the position, and starts a new generation, which it
// returns. Wakes every waiter.
uint32_t PcmRing_Reset(PcmRing* r, int channels, int64_t consumed_frames, int64_t position_ms);
uint32_t PcmRing_Generation(const PcmRing* r);
int PcmRing_Channels(const PcmRing* r);

// Writes as many of `frames` frames (ring channels) as fit; returns the
// frames written, or -1 when `gen` is not the ring's generation.
int PcmRing_Write(PcmRing* r, const float* src, int frames, uint32_t gen);

// What one read took.
struct PcmRingTake {
  int frames;    // frames copied
  int channels;  // floats per frame
  int pending;   // frames the ring held before the read
  int read_pos;  // frame index the read started at
};
// Copies up to max_frames frames into dst (which holds max_frames x 2
// floats) and advances the position accumulator by them at ring_rate
// frames per second of a src_rate source (no count when either is <= 0).
PcmRingTake PcmRing_Read(PcmRing* r, float* dst, int max_frames, int ring_rate, int src_rate);

int PcmRing_Pending(PcmRing* r);
int PcmRing_Space(PcmRing* r);
int64_t PcmRing_ConsumedFrames(const PcmRing* r);
int64_t PcmRing_PositionMs(const PcmRing* r);

// The ring's wake count, taken before the caller checks its own flags.
uint64_t PcmRing_Ticket(const PcmRing* r);
// Wait until the ring has room for `frames` frames / holds `frames` frames
// (a count above the capacity waits for a wake only). True when the
// condition holds on return.
bool PcmRing_WaitSpace(PcmRing* r, int frames, uint64_t ticket, int timeout_ms);
bool PcmRing_WaitPending(PcmRing* r, int frames, uint64_t ticket, int timeout_ms);
// Waits only for a Wake or Reset after `ticket`.
void PcmRing_WaitWake(PcmRing* r, uint64_t ticket, int timeout_ms);
// Ends every wait at once; called by whoever changes a flag the writer or
// the reader waits on (stop, seek, pause, play, end of file).
void PcmRing_Wake(PcmRing* r);
