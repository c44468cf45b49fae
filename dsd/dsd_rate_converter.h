// DSD rate converter: raw DSD bytes at one DSD multiple (64, 128, 256, 512
// times 44100 bits per second and channel) become raw DSD bytes at another
// (64, 128, 256). The bits are expanded to +-1.0, low-pass filtered, changed
// in rate by x2 half-band stages (511 taps), limited softly and re-modulated
// by a CIFF7 or CIFF9 modulator.
//
// Raw DSD bytes: 8 consecutive bits of one channel per byte, bytes
// interleaved by channel (byte j of channel c at j * channels + c), whole
// frames per block. Input bit order is is_msb_first (1: earliest bit in bit
// 7). A conversion writes the earliest bit in the least significant bit,
// whatever the input order; the same-rate pass-through copies the bytes as
// they came (their order is the input's).
//
// Contract:
// - DsdRateConverter_Create returns a converter owned by the caller until
//   DsdRateConverter_Destroy; all buffers (about 2 MiB for stereo) are
//   taken at creation and processing allocates nothing.
// - One thread at a time (the player's feed or worker thread); no lock.
// - Filter and modulator state carry over from block to block: consecutive
//   blocks form one stream until DsdRateConverter_Reset.
// - Functions accept NULL (getters return the neutral value stated).
#pragma once

#include <cstdint>

enum DsdRcModulator {
  DSD_RC_MOD_CIFF7 = 1,
  DSD_RC_MOD_CIFF9 = 2,
};

struct DsdRateConverterConfig {
  int input_dsd_rate;   // 64, 128, 256 or 512
  int output_dsd_rate;  // 64, 128 or 256
  int channels;         // 1 or 2
  int mod_type;         // DsdRcModulator; anything but 2 runs CIFF7
  float gain;           // <= 0: 0.55 for CIFF9, 0.75 otherwise
  int enable_lpf;
  int enable_boxcar;    // both 0: the low-pass is switched on
  int is_msb_first;     // input bit order
};

struct DsdRateConverter;

inline constexpr int kDsdRcMaxSamples = 4194304;  // samples per channel of one step

// NULL for a NULL config, a multiple outside the sets, channels not 1/2,
// exhausted memory or a modulator that cannot be made.
DsdRateConverter* DsdRateConverter_Create(const DsdRateConverterConfig* cfg);
void DsdRateConverter_Destroy(DsdRateConverter* rc);
void DsdRateConverter_Reset(DsdRateConverter* rc);

// Converts in_bytes bytes (whole frames). dsd_out must hold in_bytes * output
// multiple / input multiple bytes, rounded up to whole bytes per channel.
// Returns 0 with *out_bytes set; in_bytes < 1 gives *out_bytes = 0. -1 (and
// nothing written, state unchanged) for NULL arguments or a block whose
// expanded length passes kDsdRcMaxSamples per channel. When the output bit
// count per channel is not a multiple of 8, the last partial byte of each
// channel is written but not counted.
int DsdRateConverter_Process(DsdRateConverter* rc, const uint8_t* dsd_in, int in_bytes, uint8_t* dsd_out,
                             int* out_bytes);

int DsdRateConverter_IsPassthrough(const DsdRateConverter* rc);    // 0 for NULL
float DsdRateConverter_GetRatio(const DsdRateConverter* rc);       // 1.0 for NULL
int DsdRateConverter_GetInputBitclock(const DsdRateConverter* rc);  // 0 for NULL
int DsdRateConverter_GetOutputBitclock(const DsdRateConverter* rc);
// The converter's own copy, defaults applied; NULL for NULL.
const DsdRateConverterConfig* DsdRateConverter_GetConfig(const DsdRateConverter* rc);
// Delay estimate in ms (moving average and rate stages; the low-pass is not
// included); 0 for NULL or pass-through.
float DsdRateConverter_GetLatencyMs(const DsdRateConverter* rc);

// The soft limiter on one filtered sample (exposed for its tests).
float DsdRateConverter_Limit(float x, float gain);
