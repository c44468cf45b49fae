// The label builders' input from the application record.
#include "core/now_playing.h"

#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "ui/mode_indicator.h"

int vx_dac_display_on(const AppContext* c) {
  TrackLabelInput in;
  now_playing_label_input(c, &in);
  return in.vx_on;
}

void now_playing_label_input(const AppContext* c, TrackLabelInput* in) {
  *in = TrackLabelInput{};
  if (!c) return;
  in->play_mode = c->play_mode.load();
  in->dlna_streaming = c->dlna_streaming;
  in->dlna_downloading = c->dlna_downloading;
  in->dlna_song_title = c->dlna_song_title.c_str();
  in->dlna_song_artist = c->dlna_song_artist.c_str();
  in->airplay_connected = c->airplay_connected;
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
  in->vx_on = vx_dac_display_on(in);
}
