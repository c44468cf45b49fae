// The label builders' input from the application record.
#include "core/now_playing.h"

#include "base/process_log.h"

#include "core/mixer_path.h"
#include "core/vidovod_odoriz.h"
#include "dsd/hq_dsd.h"
#include "dsd/pcm_to_dsd.h"
#include "dsp/hq_dac_upsample.h"
#include "engine/ffmpeg_player.h"
#include "output/dsd_dop_player.h"
#include "renderers/airplay.h"
#include "ui/love_file.h"
#include "ui/mode_indicator.h"
#include "ui/now_playing.h"

// Copies the application record into a flat TrackLabelInput from which the labels are built, and
// toggles the heart of the current local file. The snapshot is filled group by group, and its VX
// state is worked out last from the values already copied. Asking for the VX state alone takes a
// whole snapshot and keeps one field, so the indicator and the labels follow the same rule.
int vx_dac_display_on(const AppContext* c) {
  TrackLabelInput in;
  now_playing_label_input(c, &in);
  return in.vx_on;
}

// Starts from a default value, so groups skipped below hold defaults and nothing remains from an
// earlier use of the struct. The text fields borrow the record's string buffers: use them before
// those strings change, and do not keep the struct longer than the record. Atomics are read one
// after another, so the values need not belong to a single instant.
void now_playing_label_input(const AppContext* c, TrackLabelInput* in) {
  *in = TrackLabelInput{};
  if (!c) return;
  in->play_mode = c->play_mode.load();
  in->dlna_streaming = c->dlna_streaming;
  in->dlna_downloading = c->dlna_downloading;
  in->dlna_song_title = c->dlna_song_title.c_str();
  in->dlna_song_artist = c->dlna_song_artist.c_str();
  in->airplay_connected = c->airplay_connected;
  in->airplay_manager = c->airplay != nullptr;
  in->airplay_device = c->airplay_device.c_str();
  in->airplay_track_title = c->last_airplay_track.c_str();
  in->airplay_format_label = c->airplay_format_label.c_str();
  if (c->airplay) {
    in->airplay_stream_rate = (int)AirPlay_GetStreamSampleRate(c->airplay);
    in->airplay_stream_bits = AirPlay_GetStreamBitsPerSample(c->airplay);
  }
  in->airplay_upsample_enabled = c->airplay_upsample_enabled.load();
  in->airplay_apx_vx_enabled = c->airplay_apx_vx_enabled;
  // AirPlay's direct outputs: the exclusive or shared stream, the ASIO
  // output (PCM or native DSD) and the converter of its DSD outputs.
  in->airplay_wasapi_out = c->airplay_wasapi_out != nullptr;
  in->airplay_wasapi_rate = c->airplay_wasapi_rate;
  // A rate of 0 stands for no ASIO output here, so a rate left in the record after the output is
  // gone does not show.
  in->airplay_asio_rate = c->airplay_asio ? c->airplay_asio_rate : 0;
  in->airplay_p2d = c->airplay_p2d != nullptr;
  in->airplay_p2d_active = c->airplay_p2d_active;
  // The details are filled only if the converter exists and returns a configuration; airplay_p2d
  // above is set from the converter alone.
  if (const PcmToDsdConfig* cfg = c->airplay_p2d ? PcmToDsd_GetConfig(c->airplay_p2d) : nullptr) {
    in->airplay_p2d_info.gear = cfg->dsd_rate;
    in->airplay_p2d_info.bitclock = PcmToDsd_GetBitclock(c->airplay_p2d);
    in->airplay_p2d_info.dither = cfg->enable_tpdf_dither != 0;
    in->airplay_p2d_info.mod_type = cfg->mod_type;
    in->airplay_p2d_info.state = c->airplay_p2d_link_state.load();
    in->airplay_p2d_info.reason = c->airplay_p2d_link_reason.load();
    in->airplay_p2d_changed_ms = (unsigned)c->airplay_p2d_link_changed_ms.load();
  }
  in->current_file = c->current_file.c_str();
  in->playlist_count = c->playlist_count();
  in->playlist_current = c->playlist_current;
  in->cue_active = c->cue_active;
  in->local_track_title = c->local_track_title.c_str();
  in->local_track_artist = c->local_track_artist.c_str();

  in->sample_rate = c->sample_rate;
  in->sample_bits = c->sample_bits;
  in->source_sample_rate = c->source_sample_rate;
  in->source_sample_bits = c->source_sample_bits;
  in->bitrate_kbps = c->bitrate_kbps;
  in->mixer_rate = c->mixer_rate.load();

  in->proc_mode = c->proc_mode.load();
  in->dac_output_mode = c->dac_output_mode;
  in->dac_output_device = c->dac_output_device;
  in->dac_target_sample_rate = c->dac_target_sample_rate;
  in->dac_ns_order = c->dac_ns_order;
  in->dac_dither_type = c->dac_dither_type;
  in->dac_sdm_dsd_rate = c->dac_sdm_dsd_rate;
  in->dac_sdm_mod_type = c->dac_sdm_mod_type;
  in->dac_resampler_filter = c->dac_resampler_filter;
  in->dac_upsample_ratio = c->dac_upsample_ratio;
  in->vx_dac_exciter_enabled = c->vx_dac_exciter_enabled;
  in->pcm_ultra_lpf_enabled = c->pcm_ultra_lpf_enabled;

  FFmpegPlayer* p = c->ffmpeg_player;
  in->engine = p != nullptr;
  // The tick count is cut to 32 bits, which wrap after about 49.7 days. Unsigned subtraction of
  // two such readings still gives the right age across the wrap: 100 - 4294967196 is 200.
  in->now_ms = (unsigned)SDL_GetTicks();
  if (p) {
    in->engine_loaded = FFmpegPlayer_IsLoaded(p);
    in->engine_source_rate = FFmpegPlayer_GetSourceRate(p);
    in->engine_output_rate = FFmpegPlayer_GetOutputRate(p);
    FFmpegPlayer_GetP2DInfo(p, &in->engine_p2d.gear, &in->engine_p2d.bitclock);
    in->engine_p2d.dither = FFmpegPlayer_IsP2DDitherEnabled(p);
    in->engine_p2d.mod_type = FFmpegPlayer_GetP2DModType(p);
    FFmpegPlayer_GetP2DLinkState(p, &in->engine_p2d.state, &in->engine_p2d.reason, &in->engine_p2d_age_ms);
  }

  // A DSD file on the mixer path and the DSD session players.
  in->dsd_file = c->dsd_file != nullptr;
  in->dsd_file_byte_rate = DsdFile_GetDsdRate(c->dsd_file);
  in->dsd_bitclock = c->dsd_bitclock.load();
  // Only the presence of an output is copied, not its pointer, so the snapshot cannot hold on to
  // an object that is closed later.
  in->dsd_asio_out = c->dsd_asio_out.load() != nullptr;
  in->dsd_wasapi_out = c->dsd_wasapi_out.load() != nullptr;
  in->dsd_wasapi_rate = c->dsd_wasapi_rate.load();
  in->dsd_fallback_to_pcm = c->dsd_fallback_to_pcm.load();
  in->pcm_ultra_lpf = c->pcm_ultra_lpf.load() != nullptr;
  in->hq_dac = c->hq_dac != nullptr;
  in->hq_dac_bits = HqDac_GetTargetBitDepth(c->hq_dac);
  in->ziv_active = g_ziv_active.load();
  in->dop_active = g_dop_active.load();
  // Tests the copied flag and does not load the atomic again, so the DoP details always agree with
  // the dop_active value in the same snapshot.
  if (in->dop_active) {
    in->dop_out_gear = DopPlayer_GetOutGear();
    in->dop_file_gear = DopPlayer_GetFileGear();
    in->dop_passthrough = DopPlayer_WasPassthrough();
    in->dop_device_rate = DopPlayer_GetDeviceRate();
  }

  // Must stay last, as it reads the fields set above. The argument type selects the overload for
  // TrackLabelInput; the one taking the record would call back into this function without end.
  in->vx_on = vx_dac_display_on(in);
}

// Returns the new state of the heart, or -1 when nothing changed: not in local mode, no current
// file, or a toggle that had no effect. A file not in the list gives was 0 and added 1, so 1 is
// returned; if the list refuses it, both are 0 and the result is -1, without a log line or redraw.
int now_playing_love_toggle(AppContext* c) {
  if (!c || c->play_mode.load() != APP_PLAY_LOCAL || c->current_file.empty()) return -1;
  const int was = love_is(c->current_file.c_str());
  const int added = love_toggle(c->current_file.c_str());
  // A path the list cannot take (too long, list full) changes nothing.
  if (added == was) return -1;
  write_logf("[Love] main heart %s \"%s\"\n", added ? "add" : "remove", c->current_file.c_str());
  g_force_redraw = 1;
  return added;
}
