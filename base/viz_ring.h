// Visualiser ring: mono PCM values (about +-1) that the output paths append
// and the spectrum display reads.
//
// Contract:
// - The ring and its lock are process-wide and live for the whole run.
//   VizRing_Init (the core, at start-up, before any writer exists) makes the
//   lock ready; until then g_audio_ring_cs_ready is 0 and writers leave the
//   ring untouched.
// - Writers (any audio thread): check g_audio_ring_cs_ready without the lock,
//   store g_viz_out_latency_us without the lock, then append under
//   g_audio_ring_cs with VizRing_Append. The reader (the spectrum analysis on
//   the main thread) takes the same lock for its copy; a writer never waits
//   for it: while the lock is held the block is dropped, a gap in a picture
//   being better than a late audio buffer.
// - g_audio_buffer_pos is the slot of the next value; it wraps to 0 after
//   the last slot.
#pragma once

#include <atomic>
#include <mutex>

inline constexpr int kVizRingSize = 262144;

extern std::atomic<int> g_audio_ring_cs_ready;
extern std::atomic<int> g_viz_out_latency_us;
extern std::mutex g_audio_ring_cs;
extern float g_audio_buffer[kVizRingSize];
extern std::atomic<int> g_audio_buffer_pos;

// Makes the lock ready (idempotent).
void VizRing_Init();

// The writer's whole sequence: does nothing while the ring is not ready or
// for NULL values / count <= 0; otherwise stores latency_us when it is >= 0,
// then appends the count values in order under the ring lock when the lock
// is free at once. Returns false when nothing was appended. Any thread;
// never blocks.
bool VizRing_Append(const float* values, int count, int latency_us);
