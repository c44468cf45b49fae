// Test-only view of the file engine (see engine/ffmpeg_player_test_hook.h).
#include "engine/ffmpeg_player_test_hook.h"

#include "engine/ffmpeg_player_internal.h"

// Gives tests a by-value snapshot of the player's state, and lets them set a source, build or drop
// the converter and report a link state without real playback. The snapshot is a series of
// separate reads, so values that running threads change may come from slightly different moments.
// Pointers in it still belong to the player and go stale once it replaces the object.
FFmpegPlayerProbe FFmpegPlayer_TestProbe(FFmpegPlayer* p) {
  FFmpegPlayerProbe r{};
  // Runs before the null check because ffp_dop_rate accepts null: a null player yields 176400 here
  // and zeros elsewhere.
  r.dop_rate = ffp_dop_rate(p);
  if (!p) return r;
  r.output_device = p->output_device;
  r.wasapi_dev_index = p->wasapi_dev_index;
  r.play_mode = p->play_mode.load();
  r.dsd_rate = p->dsd_rate;
  r.sdm_mod_type = p->sdm_mod_type;
  r.poly_quality = p->poly_quality;
  r.target_sample_rate = p->target_sample_rate;
  r.ns_order = p->ns_order;
  r.dither_type = p->dither_type;
  r.upsample_ratio = p->upsample_ratio;
  r.volume = p->volume.load();
  r.src_rate = p->src_rate;
  r.src_bit_depth = p->src_bit_depth;
  r.ring_channels = PcmRing_Channels(p->ring);
  r.ring_gen = PcmRing_Generation(p->ring);
  // joinable() stays true for a thread that has finished but has not been joined, so this does not
  // prove that decoding is still going on.
  r.decoder_thread = p->decode_thread.joinable();
  r.eof_reached = p->eof_reached.load();
  r.audio_opened = p->audio_opened;
  r.stream_freq = p->stream_freq;
  r.wasapi_out = p->wasapi_out;
  r.wasapi_shared = p->wasapi_shared;
  r.wasapi_feed_active = p->wasapi_feed_active.load() != 0;
  r.audio_stream = p->audio_stream;
  r.dop_frames_written = p->dop_frames_written.load();
  r.stream_channels = p->stream_channels;
  r.vx_8x_active = p->vx_8x_active;
  r.vx_8x_ratio = p->vx_8x_ratio;
  r.output_rate = p->output_rate.load();
  r.asio_out = p->asio_out;
  r.asio_pcm_active = p->asio_pcm_active.load() != 0;
  r.asio_dop = p->asio_dop;
  r.asio_native = p->asio_native;
  r.asio_driver_index = p->asio_driver_index;
  r.ring_pending = PcmRing_Pending(p->ring);
  r.ring_consumed = PcmRing_ConsumedFrames(p->ring);
  r.asio_feed_state = p->asio_feed_state.load();
  // The objects are replaced only on the main thread (this one), so their
  // pointers are read without the locks that keep the other threads out;
  // waiting for hq_dac_cs would hold the test up by a feed block.
  r.has_poly = p->poly != nullptr;
  r.has_p2d_swr = p->p2d_swr != nullptr;
  r.p2d_swr_in = p->p2d_swr_in;
  r.hq_dac = p->hq_dac;
  r.has_dop_enc = p->dop_enc != nullptr;
  r.p2d = p->p2d;
  r.p2d_active = p->p2d_active.load() != 0;
  r.p2d_src_rate = p->p2d_src_rate.load();
  r.p2d_cap = p->p2d_cap;
  r.has_p2d_buf = p->p2d_buf != nullptr;
  r.p2d_link_state = p->p2d_link_state.load();
  r.p2d_link_changed_ms = p->p2d_link_changed_ms.load();
  return r;
}

// Only the next ffp_p2d_create picks these up; a converter already built keeps its configuration.
// For example, 48000 and 16 lead to a 44100 Hz converter with a resampler and dither.
void FFmpegPlayer_TestSetSource(FFmpegPlayer* p, int rate, int bit_depth) {
  if (!p) return;
  p->src_rate = rate;
  p->src_bit_depth = bit_depth;
}

// Returns null while a converter exists, so a test has to destroy the old one before creating
// another.
PcmToDsd* FFmpegPlayer_TestP2DCreate(FFmpegPlayer* p) { return ffp_p2d_create(p); }
void FFmpegPlayer_TestP2DDestroy(FFmpegPlayer* p) { ffp_p2d_destroy(p); }
// FFmpegPlayer_GetP2DLinkState shows the state set here only while a converter is active.
void FFmpegPlayer_TestSetLinkState(FFmpegPlayer* p, int state, int reason) { ffp_set_link_state(p, state, reason); }
