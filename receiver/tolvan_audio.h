// Audio thread of the receiver: the only thread that touches an audio device.
//
// It takes reconfiguration requests from the network thread (receiver_state.h),
// chooses the output for the stream and opens it, then moves audio from the
// receive ring to the device:
// - PCM: an exclusive endpoint stream at the stream's rate, 24 bits in 32;
// - DSD: native DSD through the ASIO seam (tolvan_asio.h) when allowed and
//   available, else DoP over an exclusive endpoint stream at the carrier rate
//   (refused above the endpoint's DoP ladder);
// - silent mode: no device, the ring is consumed at the stream's pace.
// The endpoint stream is polled: every millisecond the thread reads the
// device's queued frames and writes in 50 ms quanta, holds a 380 ms prime
// before it starts the device (a draining stream shorter than that starts
// anyway), sheds data above 90 % of the ring, pads missing data with silence
// and counts underruns and xruns.
#pragma once

#include <cstddef>
#include <cstdint>

struct ReceiverState;

// Runs until s->running is 0, then closes every device. Start it before the
// network thread; join it after.
void tolvan_audio_thread(ReceiverState* s);

// Widens n packed signed 24-bit samples at buf into 32-bit little-endian words
// in place (buf holds 4 x n bytes): msb puts the sample in the upper 24 bits,
// lsb sign-extends it.
void tolvan_widen_pcm24(uint8_t* buf, size_t n, bool msb);
// Stores n 3-byte DoP words from src as 32-bit device words into dst (msb:
// 0, b0, b1, b2; lsb: b0, b1, b2, 0).
void tolvan_store_dop_words(const uint8_t* src, size_t n, uint8_t* dst, bool msb);
