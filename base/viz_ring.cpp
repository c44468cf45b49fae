/*
 * Audio writers append to a circular buffer under a lock they only try to take, so position and
 * samples change together or not at all.
 */
#include "base/viz_ring.h"

std::atomic<int> g_audio_ring_cs_ready{0};
std::atomic<int> g_viz_out_latency_us{0};
std::mutex g_audio_ring_cs;
float g_audio_buffer[kVizRingSize];
std::atomic<int> g_audio_buffer_pos{0};

void VizRing_Init() { g_audio_ring_cs_ready.store(1, std::memory_order_release); }

bool VizRing_Append(const float* values, int count, int latency_us) {
  if (!g_audio_ring_cs_ready.load(std::memory_order_acquire) || !values || count <= 0) return false;
  // Stored before the lock attempt, so the latency stays current even when the block is dropped.
  if (latency_us >= 0) g_viz_out_latency_us.store(latency_us, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(g_audio_ring_cs, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  int pos = g_audio_buffer_pos.load(std::memory_order_relaxed);
  // A count above the ring size wraps and overwrites the block's own oldest values.
  for (int i = 0; i < count; i++) {
    if (pos < 0 || pos >= kVizRingSize) pos = 0;  // a stray value never indexes outside
    g_audio_buffer[pos] = values[i];
    pos = pos + 1 > kVizRingSize - 1 ? 0 : pos + 1;
  }
  g_audio_buffer_pos.store(pos, std::memory_order_relaxed);
  return true;
}
