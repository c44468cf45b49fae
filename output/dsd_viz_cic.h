// The session players' visualiser estimate of DSD: a two-stage moving-sum
// decimator by I (the gear: one output per 44.1 kHz of music). Owned by one
// thread at a time (the player's feed or fill); no lock.
#pragma once

#include <cstring>

inline constexpr int kDsdVizMaxIntegration = 512;
inline constexpr int kDsdVizMaxOut = 4096;

struct DsdVizCic {
  float i1 = 0, i2 = 0;
  float dl1[kDsdVizMaxIntegration] = {}, dl2[kDsdVizMaxIntegration] = {};
  int dpos = 0, period = 0, integ = 0;

  void reset() {
    const int keep = integ;
    *this = DsdVizCic{};
    integ = keep;
  }
  // Sets I (1..512); a change clears the state. false for an I outside.
  bool use(int I) {
    if (I < 1 || I > kDsdVizMaxIntegration) return false;
    if (integ != I) {
      *this = DsdVizCic{};
      integ = I;
    }
    return true;
  }
  // One bit (+1 / -1); true with *out set when a value is due.
  bool push(float x, float* out) {
    i1 += x;
    const float d = i1 - dl1[dpos];
    dl1[dpos] = i1;
    i2 += d;
    const float old = dl2[dpos];
    dl2[dpos] = i2;
    if (++dpos >= integ) dpos = 0;
    if (++period < integ) return false;
    period = 0;
    *out = (i2 - old) * (1.0f / (static_cast<float>(integ) * static_cast<float>(integ)));
    return true;
  }
};
