// The mixer's output rate as the post-mix hook last saw it, for the code that
// brings other audio to that rate (the AirPlay ring).
//
// Contract: the post-mix hook (mixer thread) publishes the rate of every block
// it is given; any thread reads it without a lock and tolerates a stale value.
// 44100 until the first publication or when the stored value is not positive.
#pragma once

#include <atomic>

inline std::atomic<int> g_mixer_sample_rate{44100};

inline int VidovodOdoriz_GetMixerSampleRate() {
  int r = g_mixer_sample_rate.load(std::memory_order_relaxed);
  return r > 0 ? r : 44100;
}

inline void VidovodOdoriz_SetMixerSampleRate(int rate) { g_mixer_sample_rate.store(rate, std::memory_order_relaxed); }
