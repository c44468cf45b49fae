// The PCM-to-DSD converter's records, for its own code and its tests only.
// Callers use the opaque handle of pcm_to_dsd.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>

#include "dsd/pcm_to_dsd.h"

struct SdmState;
struct DsdDotKernel;

inline constexpr int kP2dTmpCapacity = 2097152;  // values per channel at the bit clock per call
inline constexpr int kP2dHistoryRun = 131072;    // history length before it is moved down
inline constexpr int kP2dExt3Taps = 1025;
inline constexpr int kP2dExt3PhaseTaps = 257;    // taps per phase, the shorter phases led by a zero
inline constexpr int kP2dChunkBits = 32768;      // bit-clock frames per pass through the chain

struct HalfBandStage {
  int taps;          // odd length of the full x2 filter
  int half_count;    // stored odd-distance taps
  int group_delay;   // (taps - 1) / 4 input samples
  float h0;          // scaled centre tap
  float coeff[256];  // coeff[j]: tap at distance 2j + 1
  float* delay[2];   // per channel: linear history
  int delay_cap;     // taps + 131072
  int pos[2];        // per channel: where the next input goes
};

struct Ext3Filter {
  int taps;  // 1025
  float coeff[kP2dExt3Taps];      // designed table times upsample_factor
  float coeff_rev[kP2dExt3Taps];  // coeff reversed
  float coeff_rev_p0[513], coeff_rev_p1[513], coeff_rev_p2[513], coeff_rev_p3[513];
  // The four phases side by side, each padded to kP2dExt3PhaseTaps with
  // leading zeros: c4[4 j + p] meets the same input for all four phases.
  float c4[4 * kP2dExt3PhaseTaps];
  float* delay[2];
  int delay_cap;  // 132097
  int pos[2];
  int upsample_factor;  // 4
  int p0_len, p1_len, p2_len, p3_len;
};

struct PcmToDsd;

struct P2dWorkerArg {
  PcmToDsd* p;
  int ch;
};

struct PcmToDsd {
  PcmToDsdConfig cfg;
  int dsd_mult;
  int num_hb_stages;
  int intermediate_rate;
  int target_bitclock;
  HalfBandStage hb[8];
  Ext3Filter ext3;
  SdmState* sdm;
  int chunk_frames;     // PCM frames per pass: kP2dChunkBits / dsd_mult
  float* fold_tmp[2];   // per channel: half-band outputs of one stage of a pass
  float* ext_out[2];    // per channel: the chain's output of a pass at the bit clock
  int tmp_capacity;
  float* tmp_buf;       // the dithered copy of a call's input
  uint32_t dither_state_l;
  uint32_t dither_state_r;
  float dither_scale;
  const DsdDotKernel* dot;

  // Two-worker mode: each worker filters one channel of a call, a pass at a
  // time, into the two slots of dsdL / dsdR; the caller runs the stereo
  // modulator over a pass while the workers filter the next. thr_filled
  // counts a channel's passes ready, thr_free its slots free (2 at rest).
  int thr_active;
  std::binary_semaphore* thr_ev_wake[2];
  std::counting_semaphore<>* thr_filled[2];
  std::counting_semaphore<>* thr_free[2];
  std::thread thr_handle[2];
  P2dWorkerArg thr_arg[2];
  std::atomic<int> thr_quit;
  const float* job_src;
  int job_frames;
  float* dsdL;  // 2 slots of kP2dChunkBits
  float* dsdR;
};

// Stage design, exposed for the tests of the filter tables.
int dsd_mult_to_hb_stages(int dsd_mult);
// One input sample through one stage on channel ch's history (tests only).
void p2d_hb_step(HalfBandStage* st, int ch, float x, float out[2]);
void p2d_ext3_step(Ext3Filter* f, int ch, float x, float out[4]);
