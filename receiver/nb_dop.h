// DoP packer of the receiver: raw DSD bytes as they arrive in NB_MSG_DSD_DATA
// (one byte per channel per 8 bit periods, channel-interleaved, earliest bit
// in bit 7) into DoP frames of little-endian 24-bit words: newer DSD byte,
// older DSD byte, marker (0x05 on even frames, 0xFA on odd ones, all channels
// of a frame alike).
//
// Contract:
// - One packer per output path, used by one thread (the audio thread).
// - After init and reset the packer first writes 32 frames of the DSD idle
//   pattern 0x69, so a DAC locks onto DoP before music starts. The lead-in
//   is added before the stream, it consumes no input: no DSD bit is lost.
// - A frame that is complete but did not fit the output stays pending and is
//   written first by the next call. Offer 3 output bytes for every 2 input
//   bytes and whole frames of input, plus one frame for each lead-in frame
//   still to come (nb_dop_lead_in_frames), and no call ever stops early.
//   While the lead-in does not fit, the call writes what fits of it and
//   takes no input.
#pragma once

#include <cstddef>
#include <cstdint>

struct NbDop {
  int channels;        // 1 or 2
  int frame_counter;   // frames emitted since init or reset; parity picks the marker
  int idle_frames;     // frames still to be sent as idle
  uint16_t acc[2];     // last two DSD bytes per channel, older in the high byte
  uint8_t pending;     // bytes per channel gathered toward the next frame (0..2)
};

inline constexpr int kNbDopIdleFrames = 32;

// channels 1 stays 1, anything else becomes 2; returns the channel count.
int nb_dop_init(NbDop* d, int channels);
void nb_dop_reset(NbDop* d);
// Returns the output bytes written.
size_t nb_dop_process(NbDop* d, const uint8_t* in, size_t len, uint8_t* out, size_t cap);
// Lead-in frames the next call writes before any input.
inline int nb_dop_lead_in_frames(const NbDop* d) { return d ? d->idle_frames : 0; }
