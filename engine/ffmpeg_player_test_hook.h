// Test-only view of the file engine: a snapshot of its inside for tests and
// benchmarks to check, and the few steps tests drive directly. The player
// never calls these.
//
// Contract: main thread only, like the rest of the API. The snapshot is a
// copy taken at the call; the object pointers in it (the exclusive stream,
// the shared stream, the HqDac) stay valid until the next call that may
// change the route or the processing.
#pragma once

#include <cstdint>

#include "engine/ffmpeg_player.h"

struct WasapiExclusive;
struct AsioOutput;
struct HqDac;
struct PcmToDsd;
namespace sdl3 {
struct SDL_AudioStream;
}

struct FFmpegPlayerProbe {
  // Settings as the engine keeps them.
  int output_device, wasapi_dev_index;
  int play_mode, dsd_rate, sdm_mod_type, poly_quality, target_sample_rate;
  int ns_order, dither_type, upsample_ratio, volume;
  int src_rate, src_bit_depth;
  // Ring and threads.
  int ring_channels;
  uint32_t ring_gen;
  bool decoder_thread;  // a decoder thread exists (not yet joined)
  bool eof_reached;
  // Outputs.
  bool audio_opened;
  int stream_freq;
  WasapiExclusive* wasapi_out;  // the exclusive (or shared-fallback) stream
  int wasapi_shared;
  bool wasapi_feed_active;
  sdl3::SDL_AudioStream* audio_stream;
  int64_t dop_frames_written;
  int stream_channels;
  int vx_8x_active, vx_8x_ratio, output_rate;
  AsioOutput* asio_out;  // the ASIO route's output
  bool asio_pcm_active;  // the ASIO feed is the ring's consumer
  int asio_dop;          // asio_out carries DoP words
  int asio_native;       // asio_out plays native DSD
  int asio_driver_index;
  int ring_pending;      // frames in the PCM ring
  int64_t ring_consumed;  // source frames the route's consumer has taken from the ring
  int asio_feed_state;   // 0 idle, 1 in a block, 2 waiting for room, 3 the ring is empty (all written)
  // Processing objects.
  bool has_poly;
  HqDac* hq_dac;
  bool has_dop_enc;
  // PCM-to-DSD stage.
  PcmToDsd* p2d;
  bool p2d_active;
  bool has_p2d_swr;
  int p2d_swr_in, p2d_src_rate, p2d_cap;
  bool has_p2d_buf;
  int p2d_link_state;
  uint32_t p2d_link_changed_ms;
  int dop_rate;  // the engine's DoP rate (176400 for a NULL engine)
};

FFmpegPlayerProbe FFmpegPlayer_TestProbe(FFmpegPlayer* p);
// Overrides the source format while no engine thread runs (a converter is
// then built for it; a rate the converter refuses stands for one that
// cannot be built).
void FFmpegPlayer_TestSetSource(FFmpegPlayer* p, int rate, int bit_depth);
// The PCM-to-DSD stage's own steps.
PcmToDsd* FFmpegPlayer_TestP2DCreate(FFmpegPlayer* p);
void FFmpegPlayer_TestP2DDestroy(FFmpegPlayer* p);
void FFmpegPlayer_TestSetLinkState(FFmpegPlayer* p, int state, int reason);
