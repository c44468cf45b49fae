// Track and format labels: the source-format label of the meta line (for
// example "96kHz 24bit 4608kbps", "DSD64 2.8224Mbps"), the processing-chain
// label at the top of the window ("352K 24bit [NS15+Auto] | poly-sinc-xtr",
// "DSD128->DSD256 CLANS-8"), and the meta, title and artist lines.
//
// Contract:
// - The builders are pure: they read only the TrackLabelInput they are
//   given, so the web status and the window show the same texts. The core
//   fills the record each frame from its state and the engines' queries.
// - draw_track_info runs on the main thread during a frame; it keeps one
//   cache (the shortened artist line beside the playlist counter).
#pragma once

#include "platform/sdl3.h"
#include "ui/content_layout.h"

// A PCM-to-DSD converter as the labels see it.
struct P2dLabelInfo {
  int gear = 0;      // DSD multiple (64, 128, 256); 0: none runs
  int bitclock = 0;  // Hz
  int dither = 0;    // TPDF dither on
  int mod_type = 0;  // 2 CIFF9, otherwise CIFF7
  int state = 0;     // link state: 1 running, 2 idle, 3 stall, 4 error
  int reason = 0;    // link reason: 8 paused
};

struct TrackLabelInput {
  // Play state.
  int play_mode = 0;  // 0 local, 1 AirPlay, 2 DLNA
  int dlna_streaming = 0, dlna_downloading = 0;
  int airplay_connected = 0;
  bool airplay_manager = false;  // the AirPlay front end exists
  const char* current_file = "";
  int playlist_count = 0, playlist_current = -1;
  int cue_active = 0;
  const char* local_track_title = "";  // the CUE row's names
  const char* local_track_artist = "";
  const char* file_title = "";  // names guessed from the file's path
  const char* file_artist = "";
  const char* dlna_song_title = "";
  const char* dlna_song_artist = "";
  const char* airplay_device = "";        // sender name
  const char* airplay_track_title = "";   // the sender's track title
  const char* airplay_format_label = "";  // the AirPlay stream's format label
  int airplay_stream_rate = 0;            // Hz, 0 unknown
  int airplay_stream_bits = 0;            // 0 unknown

  // Source format.
  int sample_rate = 0, sample_bits = 0, source_sample_rate = 0, source_sample_bits = 0;
  int bitrate_kbps = 0, mixer_rate = 0, dsd_bitclock = 0;
  bool dsd_file = false;       // a DSD file is open on the mixer path
  int dsd_file_byte_rate = 0;  // its DSD byte rate per channel (352800: DSD64)
  bool music_loaded = false;   // mixer audio of a DLNA stream
  bool music_format_ok = false;
  int music_freq = 0, music_bits = 0;

  // Processing.
  int vx_on = 0;  // the VX DAC is shown on
  int proc_mode = 0, dac_output_mode = 0, dac_output_device = 0, dac_target_sample_rate = 0;
  int dac_ns_order = 0, dac_dither_type = 0, dac_sdm_dsd_rate = 0, dac_sdm_mod_type = 0, dac_resampler_filter = 0;
  int vx_dac_exciter_enabled = 0, pcm_ultra_lpf_enabled = 0, dsd_fallback_to_pcm = 0;
  int dac_upsample_ratio = 0;
  int airplay_apx_vx_enabled = 0, airplay_upsample_enabled = 0;  // AirPlay's VX DAC choices
  bool pcm_ultra_lpf = false;  // the low-pass object exists
  bool hq_dac = false;         // the mixer-path engine exists
  int hq_dac_bits = 0;         // its target bit depth

  // Outputs.
  bool dsd_asio_out = false, dsd_wasapi_out = false;
  int dsd_wasapi_rate = 0;
  bool airplay_wasapi_out = false;
  int airplay_wasapi_rate = 0, airplay_asio_rate = 0;
  bool airplay_p2d = false;  // the AirPlay PCM-to-DSD converter exists
  int airplay_p2d_active = 0;
  P2dLabelInfo airplay_p2d_info;  // its configured gear, bit clock, dither, modulator, raw link state
  unsigned airplay_p2d_changed_ms = 0, now_ms = 0;

  // File engine.
  bool engine = false, engine_loaded = false;
  int engine_source_rate = 0, engine_output_rate = 0;
  P2dLabelInfo engine_p2d;       // as the engine's converter reports it
  unsigned engine_p2d_age_ms = 0;

  // DSD session players.
  int dop_active = 0, ziv_active = 0;
  int dop_out_gear = 0, dop_file_gear = 0, dop_passthrough = 0;
  int dop_device_rate = 0;  // Hz the DoP output runs the device at
};

inline constexpr int kStreamLabelSize = 80;
inline constexpr int kDecodeLabelSize = 96;

// The source-format label into buf (kStreamLabelSize bytes); empty when there
// is nothing to show or for a null input.
void build_stream_label(const TrackLabelInput* in, char* buf);
// The processing-chain label into buf (kDecodeLabelSize bytes); 1 when there
// is one, else 0 with buf empty.
int build_decode_label(const TrackLabelInput* in, char* buf);

// "44.1kHz" / "48kHz": a rate in Hz shown in kHz.
void label_rate_text(int rate_hz, char* buf, int size);
// "DSD64 2.8224Mbps" for a DSD byte rate per channel.
void label_dsd_text(int dsd_byte_rate, char* buf, int size);
// The resampler's name for `dac_resampler_filter`; "?" for another value.
const char* label_resampler_name(int filter);

// The title and artist lines the window shows for this input (texts of
// `in`, or fixed placeholders such as "Unknown Song"; "" when none).
void track_title_artist(const TrackLabelInput* in, const char** title, const char** artist);
// Meta, title and artist lines at the heights of layout L, centred on x 240.
void draw_track_info(SDL_Renderer* r, const TrackLabelInput* in, const ContentLayout* L);
// The left edge of the format label the last draw_track_info drew; 0 when
// it drew none.
float ui_format_label_left();
// Forgets the artist line cache (at teardown).
void TrackLabels_Shutdown();
