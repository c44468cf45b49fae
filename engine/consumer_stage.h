// The consumer stage: what every route of the file engine does with a block
// of the PCM ring, written once.
//
// Route contract (one file per route, engine/ffmpeg_player_<route>.cpp):
// - A route owns its output and its consumer: the SDL stream callback, or a
//   feed thread started and joined on the main thread. The consumer decides
//   when to take a block and how many ring frames its output has room for
//   (its clock, its pacing, its end-of-file drain), and then calls
//   FfpStage_Run once per block, on the consumer's thread. A route is the
//   ring's only reader while it runs.
// - The stage does the rest, in this order and the same for every route:
//   take up to the asked frames from the ring (advancing the one position
//   accumulator, see engine/pcm_ring.h), volume (ffp_volume_gain), the VX
//   DAC processing (HqDac, modes 1 and 2) or in DSD mode the PCM-to-DSD
//   converter, clipping to [-1, 1], the channel map from the ring's frame
//   to the route's (mono doubled, stereo folded to the mean, and an m-fold
//   linear interpolation when the route runs at m times the ring rate; when
//   the HqDac runs VX 8x it upsamples the block itself and its block of m
//   times the frames is used instead), the output latency (what the output
//   still holds, which also makes the position the listener hears) and the
//   visualiser tap (the clipped block, or in DSD mode the converter's input,
//   with the volume taken back out).
// - Routes only move bytes. write_pcm receives clipped frames of the route's
//   own channel count; write_dsd receives the converter's DSD (stereo, one
//   float of +-1 per bit) with hq_dac_cs held and packs it for its output
//   (DoP pairs, native DSD, network messages). carries_dsd says whether the
//   output takes the converter's DSD now; when it does not, nothing at all
//   is written in DSD mode: PCM never reaches an output that expects DSD.
// - Every callback runs on the consumer's thread, takes no ring lock and
//   returns promptly (no waits for the device beyond its own write).
// - The stage allocates nothing after FfpStage_Init and logs only through
//   rate-limited sites (first occurrence, then every Nth).
#pragma once

#include "engine/pcm_ring.h"

struct FFmpegPlayer;

// A route's PCM frame: channels (1 or 2) and the integer repeat m >= 1 of
// its rate over the ring rate.
struct FfpRouteFormat {
  int channels;
  int repeat;
};

// The route's callbacks. `out` is the output the consumer passed to
// FfpStage_Run for this block (its stream, its client).
struct FfpRoute {
  const char* tag;          // the consumer's log tag, e.g. "[WASAPI-FEED]"
  const char* no_dsd_text;  // logged when a DSD-mode block finds no DSD carrier
  void (*pcm_format)(FFmpegPlayer* p, void* out, int ring_channels, FfpRouteFormat* f);
  // NULL for a route without a DSD carrier. Called with hq_dac_cs held.
  bool (*carries_dsd)(FFmpegPlayer* p, void* out, int ring_channels);
  // Frames written, or -1 (the route logs its own write errors).
  int (*write_pcm)(FFmpegPlayer* p, void* out, const float* pcm, int frames, int channels);
  // With hq_dac_cs held: a positive count when DSD went to the output, 0
  // when nothing did, -1 on a write error (the route sets the link state).
  int (*write_dsd)(FFmpegPlayer* p, void* out, const float* dsd, int dsd_frames);
  // Audio the output still holds after the block (taken from the ring, not
  // yet heard), in microseconds, or -1 when unknown. The stage calls it
  // after every block: the visualiser looks back by it, and the position
  // the listener hears is the ring's less what the output holds and has
  // not played out since (FFmpegPlayer_GetPositionMs).
  int (*latency_us)(FFmpegPlayer* p, void* out);
};

// Scratch of one consumer: allocated on the main thread before the
// consumer runs, used only by it.
struct FfpStage {
  float* block = nullptr;  // max_frames x 2: the ring frames of a block
  float* out = nullptr;    // max_out_frames x 2: the block in the route's frames
  float* viz = nullptr;    // max_frames visualiser values
  int max_frames = 0;
  int max_out_frames = 0;
};

// False (nothing allocated) when memory is short. Idempotent for the same
// sizes.
bool FfpStage_Init(FfpStage* s, int max_frames, int max_out_frames);
void FfpStage_Free(FfpStage* s);

struct FfpBlock {
  PcmRingTake take;   // what came out of the ring
  int pcm_frames;     // route frames handed to write_pcm (0 in DSD mode)
  int pcm_written;    // what write_pcm answered (-1 on error)
  bool dsd_path;      // the converter took the block
  bool dsd_written;   // DSD reached the output
};

// One block through the stage: at most max_frames ring frames (and at most
// max_out_frames / repeat). Consumer thread only.
FfpBlock FfpStage_Run(FFmpegPlayer* p, FfpStage* s, const FfpRoute* route, void* out, int max_frames);
