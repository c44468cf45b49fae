// The DSD branch of the load pipeline (which of the four players serves a
// DSF or DSDIFF file), the end of file of the DSD sessions, their part of
// the transport, and their stop. Main thread.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/process_log.h"
#include "core/event_dispatch.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/player_window.h"
#include "core/vidovod_odoriz.h"
#include "core/window_question.h"
#include "dsd/dsd_downsampler.h"
#include "dsd/hq_dsd.h"
#include "dsp/pcm_ultrasonic_lpf.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "engine/ffmpeg_player.h"
#include "output/asio_output.h"
#include "output/dsd_dop_player.h"
#include "output/native_dsd_player.h"
#include "output/wasapi_exclusive.h"
#include "ui/ui_strings.h"

namespace {

// Set on the first refusal and not cleared in this file, so a later refusal by the driver falls
// back without a second question.
int s_dsd_popup_shown = 0;

// Declared ahead because dsd_file_load_branch seeks with it when a session is reopened, while its
// definition sits beside the transport functions further down.
void mixer_seek(AppContext* c, int64_t frame);

// Closes the mixer path's file: the gate first, then the readers, then the file.
void close_mixer_file(AppContext* c, const char* who) {
  // The producer thread reads from this file, so it is stopped before anything else is taken away.
  dsd_ds_thread_stop();
  // With the pointer cleared and the play flag down no new reader can pick the file up. The wait
  // further down then covers those that already had it, and DsdFile_Close has to stay behind that
  // wait, or a reader could still be using the file as it closes.
  g_current_dsd_file = nullptr;
  g_current_dsd_music_playing = 0;
  write_logf("[DSD-GATE] playing=0 by %s\n", who);
  close_dsd_wasapi_out(c);
  dsd_wait_for_readers(who);
  DsdFile_Close(c->dsd_file);
  c->dsd_file = nullptr;
}

// Silences the SDL side while an exclusive player has the output. The paused tracks and the zero
// gain stay that way until mixer_restore, so a path that ends such a session has to call it, as
// dsd_transport_halt does. The line is logged even when there is no mixer.
void mute_mixer_for(AppContext* c, const char* line) {
  if (c->mixer) {
    MIX_PauseAllTracks(c->mixer);
    MIX_SetMasterGain(c->mixer, 0.0f);
  }
  write_log(line);
}

// The user chose to play DSD as PCM: saved, and the file loaded again.
void take_pcm_fallback(AppContext* c) {
  // The mode is changed before save_config, so the choice outlasts this run, and before the reload
  // is requested, so the load branch already sees PCM.
  c->dac_output_mode = CFG_OUTPUT_PCM;
  if (c->proc_mode.exchange(0) != 0) write_logf("[VX-Mode] %s: proc_mode -> 0 (structural override)\n", "ASIO DSD unsupported");
  FFmpegPlayer_SetHqMode(c->ffmpeg_player, FFP_MODE_DIRECT);
  // Three zeros close the native session and the ASIO output for real instead of keeping them for
  // the next file; the reload has to open the driver in PCM form.
  close_dsd_asio_full(c, 0, 0, 0);
  save_config(c);
  if (!c->current_file.empty()) c->file_selected = 1;
  write_log("[DSD-ASIO] User chose auto-fallback to PCM\n");
}

// The user is asked once per process whether to play DSD as PCM when the
// driver refused native DSD; the answer may come in a later frame.
void ask_pcm_fallback(AppContext* c) {
  if (s_dsd_popup_shown) return;
  // Set before the window is checked, so a refusal without a window also uses up the one question.
  s_dsd_popup_shown = 1;
  if (!c->window) return;
  std::string text = AsioOutput_GetError();
  text += "\n\n";
  text += ui_text(c->language, UI_DLG_ASIO_SWITCH);
  const SDL_MessageBoxButtonData buttons[2] = {{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
                                               {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"}};
  SDL_MessageBoxData box{SDL_MESSAGEBOX_WARNING, c->window, ui_text(c->language, UI_DLG_ASIO_TITLE), text.c_str(), 2,
                         buttons};
  // The answer may arrive frames later, so the callback captures nothing and works on the context
  // it is handed. Button 1 switches to PCM; any other id, Escape's 0 included, leaves the settings
  // alone.
  window_question_ask(c, box, [](AppContext* ctx, int id) {
    if (id == 1 && ctx) take_pcm_fallback(ctx);
    else write_log("[DSD-ASIO] User chose to keep DSD settings\n");
  });
}

// Moves to the following row and wraps at the end: with 3 rows and row 2 playing, next becomes 3,
// which is not below the count, so row 0 follows. A playlist of one row therefore plays its row
// again. Without rows or a current row nothing changes. The load itself is left to the pipeline,
// which file_selected asks for it.
void next_row(AppContext* c) {
  if (c->playlist_count() <= 0 || c->playlist_current < 0) return;
  int next = c->playlist_current + 1;
  if (next >= c->playlist_count()) next = 0;
  c->playlist_current = next;
  c->current_file = c->playlist_files[static_cast<size_t>(next)];
  c->file_selected = 1;
}

// The player of a session that ended: the next row, or the same file again.
void player_ended(AppContext* c, const char* tag) {
  // Cleared first, because the ended session stays open until the reload and still reports its
  // end. dsd_sessions_end_of_file tests this flag, so one ending advances the playlist once.
  c->music_playing = 0;
  write_logf("[%s] End of file, auto-next\n", tag);
  if (c->playlist_count() > 0 && c->playlist_current >= 0) {
    next_row(c);
  } else if (!c->current_file.empty()) {
    write_logf("[%s] Single track, no playlist -> repeat from start\n", tag);
    c->file_selected = 1;
  }
}

// Steps 13 to 15 of the start: the file's rates.
int settle_rates(AppContext* c) {
  // Settles the rate the file is decoded to and returns the channel count for the outputs. It
  // reads the output mode, so it has to run after the load branch has decided whether DSD output
  // is possible at all.
  DsdFile* f = c->dsd_file;
  // The file's rate is in bytes per second for one channel, eight DSD bits to a byte. DSD64 gives
  // 352800, so the bit clock is 2822400 Hz, and 2822400 / 44100 is the 64 of its name.
  const int byte = DsdFile_GetDsdRate(f);
  const int bitclock = 8 * byte;
  if (byte <= 0) {
    write_logf("[DSD] File native DSD%d (raw_rate=%d), Config output DSD%d (rate converter will convert if differ)\n", 64,
               byte, c->dac_sdm_dsd_rate);
  } else {
    const int mult = bitclock / 44100;
    if (mult < 64 || mult > 1024)
      write_logf("[DSD] WARNING: could not determine DSD rate (raw_rate=%d), using Config DSD%d\n", byte, c->dac_sdm_dsd_rate);
    else
      write_logf("[DSD] File native DSD%d (raw_rate=%d), Config output DSD%d (rate converter will convert if differ)\n",
                 mult, byte, c->dac_sdm_dsd_rate);
  }
  c->dsd_bitclock = bitclock;
  write_logf("[DSD] DSD bit clock: %d Hz (byte_rate=%d)\n", bitclock, byte);
  // Below 4 the quarter taken for the word rate would be zero, so the rates from opening the file
  // are left as they are.
  if (byte >= 4) {
    if (c->dac_output_mode == CFG_OUTPUT_SDM) {
      // One word holds 32 DSD bits, or four bytes. DSD64 gives 352800 / 4 = 88200 and DSD256 gives
      // 1411200 / 4 = 352800; the limit sits just above DSD256, so DSD512, which would give
      // 705600, is held at 352800.
      const int word = byte > 1411203 ? 352800 : byte / 4;
      DsdFile_SetOutputRate(f, word);
      c->sample_rate = word;
      write_logf("[DSD] Corrected DSD->PCM rate: %d Hz (DSD%d word rate)\n", word, bitclock / 44100);
    } else {
      // On ASIO the configured target rate decides; on the other routes the decoder aims straight
      // at the mixer's rate, which saves a second conversion. When neither is known, 352800 is
      // used.
      int r = c->dac_output_device == FFP_ROUTE_ASIO ? c->dac_target_sample_rate : c->mixer_rate.load();
      if (r <= 0) r = 352800;
      DsdFile_UpdateMixerRate(f, r);
      c->sample_rate = r;
      write_logf("[DSD] PCM mode: output at %d Hz (%s rate, single-stage conversion, DSD%d)\n", r,
                 c->dac_output_device == FFP_ROUTE_ASIO ? "Config target" : "SDL mixer", bitclock / 44100);
    }
  }
  // A count other than 1 or 2 is treated as stereo, so callers can rely on getting 1 or 2.
  const int ch = DsdFile_GetChannels(f);
  return ch == 1 || ch == 2 ? ch : 2;
}

// The bridge from the file's PCM rate to the mixer's, for the SDL mixer device.
void bridge_to_mixer(AppContext* c, int channels) {
  const int dec = DsdFile_GetSampleRate(c->dsd_file), mix = c->mixer_rate.load();
  // The old resampler is taken out of the shared pointer before the wait, so no new reader can
  // find it, and it is destroyed after the readers that had it are done.
  PolySincXtrMpResampler* old = c->dsd_pcm_resampler.exchange(nullptr);
  if (old) {
    dsd_wait_for_readers("bridge");
    PolySincXtrMp_Destroy(old);
  }
  // Differences up to 1000 Hz count as equal. A decoder at 88200 Hz with a 48000 Hz mixer gets a
  // bridge; two equal rates, which settle_rates aims for in PCM mode, get none. An unknown rate on
  // either side also means no bridge.
  if (dec > 0 && mix > 0 && std::abs(dec - mix) > 1000) {
    PolySincXtrMpResampler* r = PolySincXtrMp_CreateEx(dec, mix, static_cast<unsigned>(channels),
                                                       static_cast<PolySincXtrMpQuality>(c->dac_resampler_filter));
    if (r) write_logf("[DSD-PCM] Created bridging resampler for WASAPI: %d -> %d Hz (decoder vs mixer rate)\n", dec, mix);
    else write_log("[DSD-PCM] WARNING: Bridging resampler creation failed\n");
    // May be null when creation failed, which leaves the path without a bridge.
    c->dsd_pcm_resampler = r;
  } else {
    write_logf("[DSD-PCM] decoder=%d Hz == mixer=%d Hz, no bridging needed\n", dec, mix);
  }
}

// The native DSD player could not open the driver or the file: the file is
// loaded again and takes the other DSD path. True when that was found.
bool ziv_failed_fallback(AppContext* c) {
  // Several entry points ask this, whichever comes first after the failure. Clearing g_ziv_active
  // below makes later calls return false, so the fallback is carried out once for each failed
  // session.
  if (!g_ziv_active.load() || !Ziv_OpenFailed()) return false;
  write_log("[DSD-ASIO] native DSD player failed to start: the file plays converted to PCM\n");
  Ziv_Close();
  g_ziv_active = 0;
  mixer_restore(c);
  // Remembered so that the reload requested below does not run into the same failure again.
  c->asio_dsd_known_failed = 1;
  if (!c->current_file.empty()) c->file_selected = 1;
  return true;
}

}  // namespace

// Runs in a fixed order: the previous session is closed, the file opened, the DSD or PCM route
// decided, the rates settled, the output opened, a reopened position restored, and last the mixer
// path's gate opened. Later steps read the output mode and rates that earlier ones may have
// changed. It returns true even when the file is refused, since a DSD file has no other branch to
// go to.
bool dsd_file_load_branch(AppContext* c) {
  const std::string path = c->current_file;
  const char* dot = std::strrchr(path.c_str(), '.');
  write_logf("[DEBUG] File Load Check: ext=%s, is_dsd=%d\n", dot ? dot : "(null)", 1);
  c->music = nullptr;
  write_log("[DSD] Detected DSD file, using dedicated decoder\n");
  // The Config pane closed while stopped: this load does not start the file.
  const bool no_autoplay = c->reload_no_autoplay != 0;
  // A one-shot request, copied and cleared at once so that it cannot hold back a later load.
  c->reload_no_autoplay = 0;
  // Reopened for new settings: back where it was, as it was.
  const bool reopen = c->dsd_reopen_ms >= 0 && c->dsd_reopen_path == path;
  // The request is copied, then cleared whether or not its path matched, so a position saved for
  // one file is not applied to another.
  const int64_t reopen_ms = c->dsd_reopen_ms;
  const bool reopen_play = c->dsd_reopen_play != 0;
  c->dsd_reopen_ms = -1;
  c->dsd_reopen_play = 0;
  c->dsd_reopen_path.clear();
  if (c->dsd_file) close_mixer_file(c, "stop-prev-session");
  // Noted before the close below, which may keep a native session alive for the new file. If that
  // file then fails to open, the kept session has nothing to play and is closed for real.
  const int kept_ziv = g_ziv_active.load();
  // A kept native session would switch to the file and play on: the load
  // after the Config pane opens it anew, paused, with the new settings.
  close_dsd_asio_full(c, no_autoplay || reopen ? 0 : 1, 1, 1);
  player_reload_card(c, UI_RELOAD_OPEN_DSD);
  c->dsd_file = DsdFile_Open(path.c_str(), c->mixer_rate.load());
  if (!c->dsd_file) {
    if (kept_ziv || c->dsd_asio_out.load()) {
      write_log("[DSD-ASIO] DSD open failed - closing preserved ZIV session / ASIO output for real\n");
      close_dsd_asio_full(c, 0, 0, 0);
    }
    // The reason in the words every route uses for a refused DSD file.
    write_logf("[DSD] Failed to open: %s\n", path.c_str());
    write_logf("[DSD] Refused DSD file: %s\n", DsdFile_GetLastError());
    return true;
  }
  DsdFile_SetResamplerQuality(c->dsd_file, c->dac_resampler_filter);
  // The filter still holds samples of the previous track, which would otherwise run into the start
  // of this one.
  if (PcmUltraLpf* f = c->pcm_ultra_lpf.load()) PcmUltraLpf_Reset(f);
  const int rate = DsdFile_GetSampleRate(c->dsd_file);
  // sample_rate is provisional here and is replaced by settle_rates, or by the WASAPI stream's
  // rate; source_sample_rate keeps this value.
  c->sample_rate = c->source_sample_rate = rate;
  c->sample_bits = c->source_sample_bits = 1;
  write_logf("DSD file opened: rate=%dHz, frames=%lld\n", rate, static_cast<long long>(DsdFile_GetTotalFrames(c->dsd_file)));
  if (c->proc_mode.exchange(0) != 0) write_logf("[VX-Mode] %s: proc_mode -> 0 (structural override)\n", "DSD passthrough");
  // A flag left over from the previous file would make dsd_sessions_end_of_file skip this one as
  // soon as it plays.
  g_dsd_eof = 0;
  g_ffmpeg_viz_active = 0;
  g_dsd_session_generation.fetch_add(1);

  // DSD output has two routes: DoP on WASAPI exclusive and native DSD on ASIO. Anything else, and
  // a DoP player that does not open, turns the mode to PCM here, and the rest of the load follows
  // the PCM branches.
  if (c->dac_output_mode == CFG_OUTPUT_SDM) {
    if (c->dac_output_device == FFP_ROUTE_EXCLUSIVE) {
      // The kept native session, the DSD WASAPI stream and the file engine's SDL output are closed
      // before DoP opens, because an exclusive stream needs the endpoint to itself.
      if (g_ziv_active.load()) close_dsd_asio_full(c, 0, 0, 0);
      close_dsd_wasapi_out(c);
      FFmpegPlayer_CloseSDLOutput(c->ffmpeg_player);
      player_reload_card(c, UI_RELOAD_CFG_ZIV);
      if (DopPlayer_Open(path.c_str(), c->dac_wasapi_device, c->dac_sdm_dsd_rate, c->dac_sdm_mod_type)) {
        g_dop_active = 1;
        mute_mixer_for(c, "[DoP] SDL side muted for exclusive DoP (tracks paused, master gain=0)\n");
        // The DoP player waits after opening; dsd_transport_play_pause, or the reopen step below,
        // starts it.
        c->music_playing = 0;
        write_logf("[DoP] session launched on WASAPI exclusive (dev=%d), waiting for PLAY\n", c->dac_wasapi_device);
      } else {
        write_log("[HQCFG] DsdFile path + output_device=2: DoP open failed -> using PCM output (shared mixer)\n");
        c->dac_output_mode = CFG_OUTPUT_PCM;
      }
    } else if (c->dac_output_device != FFP_ROUTE_ASIO) {
      write_logf("[HQCFG] DsdFile path + output_device=%d: native DSD needs ASIO or WASAPI-exclusive DoP (device==2); "
                 "device==0 has no DoP backend -> using PCM output\n",
                 c->dac_output_device);
      c->dac_output_mode = CFG_OUTPUT_PCM;
    }
  }
  c->dsd_fallback_to_pcm = 0;
  const int channels = settle_rates(c);
  mixer_path_publish_settings(c);

  // Read only now, because the DoP step above may have changed the mode.
  const bool pcm_mode = c->dac_output_mode == CFG_OUTPUT_PCM;
  if (g_ziv_active.load() && (pcm_mode || c->dac_output_device != FFP_ROUTE_ASIO)) {
    // The kept native DSD session would hold the driver this file needs.
    write_log("[DSD-ASIO] kept ZIV session unused in PCM mode - closing for real\n");
    close_dsd_asio_full(c, 0, 0, 0);
  }
  if (pcm_mode && c->dac_output_device == FFP_ROUTE_ASIO) {
    write_log("[DSD-PCM] PCM mode + ASIO: creating PCM ASIO output for DSD->PCM conversion\n");
    // The native output and the file engine's hold on the driver both go before the PCM output
    // asks for the same driver.
    if (c->dsd_asio_out.load()) close_dsd_asio_full(c, 0, 0, 0);
    FFmpegPlayer_ReleaseAsioDevice(c->ffmpeg_player);
    player_reload_card(c, UI_RELOAD_CFG_ASIO_PCM);
    if (!try_pcm_fallback_asio(c, channels)) {
      c->dsd_fallback_to_pcm = 0;
      write_log("[DSD-PCM] WARNING: PCM ASIO creation failed, will use SDL mixer instead\n");
    }
  } else if (pcm_mode) {
    c->dsd_fallback_to_pcm = 0;
    if (c->dac_output_device == FFP_ROUTE_EXCLUSIVE) FFmpegPlayer_CloseSDLOutput(c->ffmpeg_player);
    if (open_dsd_wasapi_out(c, channels, c->dac_output_device == FFP_ROUTE_EXCLUSIVE)) {
      // The stream may run at another rate than the decoder was set to. With the decoder at 48000
      // Hz and the stream at 96000 Hz, the decoder is moved to 96000 Hz, so the samples need no
      // bridge.
      const int wr = c->dsd_wasapi_rate.load();
      if (wr > 0 && wr != DsdFile_GetSampleRate(c->dsd_file)) {
        DsdFile_UpdateMixerRate(c->dsd_file, wr);
        c->sample_rate = wr;
        write_logf("[DSD-WASAPI] decoder re-pinned to %d Hz (stream rate)\n", wr);
      }
    } else {
      write_log("[DSD-WASAPI] selected-endpoint stream unavailable - DSD file stays on the SDL mixer default device\n");
    }
  }
  if (c->dac_output_device != FFP_ROUTE_ASIO && c->dsd_asio_out.load()) {
    write_log("[DSD-ASIO] output device is not ASIO - closing preserved DSD ASIO output\n");
    close_dsd_asio_full(c, 0, 0, 0);
  }
  if (pcm_mode) {
    // The bridge serves the SDL mixer alone. When the WASAPI stream opened, the decoder already
    // runs at that stream's rate.
    if (c->dac_output_device == FFP_ROUTE_SHARED && !c->dsd_wasapi_out.load()) bridge_to_mixer(c, channels);
  } else if (!g_dop_active.load()) {
    FFmpegPlayer_ReleaseAsioDevice(c->ffmpeg_player);
    player_reload_card(c, UI_RELOAD_CFG_ZIV);
    // What reaches this point is DSD mode on ASIO, the exclusive route having become either DoP or
    // PCM. On a refusal this file is converted to PCM on the same driver right away, and the user
    // is asked whether to make that the setting.
    if (!open_dsd_asio(c, channels)) {
      c->dsd_fallback_to_pcm = 1;
      c->asio_dsd_known_failed = 1;
      write_log("[DSD-ASIO] ASIO init failed, falling back to PCM conversion for this DSD file (cached as known-failed "
                "for this driver)\n");
      if (!c->pcm_fallback_asio.load()) try_pcm_fallback_asio(c, channels);
      ask_pcm_fallback(c);
    }
  }
  // Published a second time because opening the outputs may have changed the rate and the fallback
  // flag since the first.
  mixer_path_publish_settings(c);
  if (reopen && c->play_mode.load() == APP_PLAY_LOCAL) {
    if (g_dop_active.load()) {
      if (reopen_ms > 0) DopPlayer_SeekToMs(reopen_ms);
      if (reopen_play) {
        DopPlayer_Resume();
        c->music_playing = 1;
      }
    } else if (g_ziv_active.load()) {
      // The native player seeks once its worker has read the file, and only
      // then plays on.
      c->airplay_ziv_seek_ms = reopen_ms;
      // Kept for dsd_sessions_end_of_file, which resumes the player once the pending seek is no
      // longer above zero.
      c->dsd_reopen_resume = reopen_play ? 1 : 0;
    } else {
      int rate = DsdFile_GetSampleRate(c->dsd_file);
      if (rate < 1) rate = 352800;
      // Milliseconds become frames of the decoder's rate: 90000 ms at 88200 Hz is frame 7938000.
      if (reopen_ms > 0) mixer_seek(c, reopen_ms * rate / 1000);
    }
    write_logf("[DSD] session reopened for new settings at %lld ms (%s)\n", static_cast<long long>(reopen_ms),
               reopen_play ? "playing" : "paused");
  }
  // DoP and the native player feed the device themselves, and outside local mode another source
  // has the output, so the mixer path's gate stays shut for them.
  if (c->play_mode.load() != APP_PLAY_LOCAL || g_ziv_active.load() || g_dop_active.load()) return true;
  if (no_autoplay || (reopen && !reopen_play)) {
    // The file stays open with its gate closed; dsd_transport_play_pause sets the pointer and the
    // flag when the user starts it.
    c->music_playing = 0;
    write_log(no_autoplay ? "[DSD] Reload: auto-play suppressed (Config close while stopped)\n"
                          : "[DSD] Reopened paused, as it was\n");
    return true;
  }
  // The mixer path plays at once; the gate opens once every output is ready.
  c->music_playing = 1;
  g_current_dsd_music_playing = 1;
  // Set after the play flag, as in dsd_transport_play_pause, so a reader that finds the file also
  // finds it playing.
  g_current_dsd_file = c->dsd_file;
  write_log("[DSD] Auto-play started immediately\n");
  return true;
}

// Polls the sessions for a failed start, a delayed resume and the end of the file. Each ending is
// acted on only while music_playing is set and clears it, so one call advances at most one row and
// a paused session at its end stays there.
void dsd_sessions_end_of_file(AppContext* c) {
  if (!c) return;
  if (ziv_failed_fallback(c)) return;
  // Waits while a native session still has a seek pending. If that session has gone in the
  // meantime, the request is dropped without starting anything.
  if (c->dsd_reopen_resume && (!g_ziv_active.load() || c->airplay_ziv_seek_ms <= 0)) {
    c->dsd_reopen_resume = 0;
    if (g_ziv_active.load()) {
      Ziv_Resume();
      c->music_playing = 1;
    }
  }
  if (g_ziv_active.load() && Ziv_IsEOF() && c->music_playing.load()) player_ended(c, "ZIV");
  if (g_dop_active.load() && DopPlayer_IsEOF() && c->music_playing.load()) player_ended(c, "DoP");
  // Unlike player_ended, this path does not repeat a lone file: without a playlist next_row does
  // nothing and playback stops.
  if (c->dsd_file && g_dsd_eof.load() && c->music_playing.load()) {
    c->music_playing = 0;
    g_dsd_eof = 0;
    write_log("[DSD] End of file, auto-next\n");
    next_row(c);
  }
}

// Notes the place and the play state, then asks the pipeline for a load; dsd_file_load_branch
// restores both when the path still matches. It does nothing while the Config pane is open or
// another source plays.
void dsd_session_reopen(AppContext* c, const char* why) {
  if (!c || !c->dsd_file || c->play_mode.load() != APP_PLAY_LOCAL || c->dac_config_visible || c->current_file.empty())
    return;
  int64_t pos = 0, len = 0;
  // Any result but 1 means that no position is known, and the file then starts from the beginning.
  if (dsd_transport_progress(c, &pos, &len) != 1) pos = 0;
  c->dsd_reopen_path = c->current_file;
  c->dsd_reopen_ms = pos;
  c->dsd_reopen_play = c->music_playing.load() ? 1 : 0;
  c->file_selected = 1;
  write_logf("[DSD] %s changed: the DSD session reopens at %lld ms\n", why && *why ? why : "settings",
             static_cast<long long>(pos));
}

void dsd_sessions_stop(AppContext* c) {
  if (!c) return;
  // The file engine plays what a reopen was for.
  c->dsd_reopen_ms = -1;
  c->dsd_reopen_play = 0;
  c->dsd_reopen_resume = 0;
  c->dsd_reopen_path.clear();
  // The gate is shut and the readers are gone before the outputs they feed are closed.
  if (c->dsd_file) close_mixer_file(c, "file-engine-load");
  close_dsd_asio_full(c, 0, 0, 0);
}

// True means a DSD session took the request, false that the caller should look elsewhere. DoP and
// the native player are tested before dsd_file, because the load branch leaves that file open
// beside them and testing it first would toggle the mixer path instead.
bool dsd_transport_play_pause(AppContext* c, const char* who) {
  if (!c || c->play_mode.load() != APP_PLAY_LOCAL) return false;
  if (!who) who = "Play button";
  if (g_dop_active.load()) {
    if (DopPlayer_IsPaused()) DopPlayer_Resume();
    else DopPlayer_Pause();
    // Read back from the player instead of assumed, so a resume that did not take effect still
    // shows as paused.
    c->music_playing = DopPlayer_IsPaused() ? 0 : 1;
    write_logf("[DoP] %s: %s\n", who, c->music_playing.load() ? "Resume" : "Pause");
    return true;
  }
  if (g_ziv_active.load()) {
    // The reload just requested stands in for the toggle, so the request counts as handled.
    if (ziv_failed_fallback(c)) return true;
    if (Ziv_IsPaused()) Ziv_Resume();
    else Ziv_Pause();
    c->music_playing = Ziv_IsPaused() ? 0 : 1;
    write_logf("[ZIV] %s: %s\n", who, c->music_playing.load() ? "Resume" : "Pause");
    return true;
  }
  if (c->dsd_file) {
    const int now = c->music_playing.load() ? 0 : 1;
    if (!now) {
      // What the driver still holds would play on after the pause.
      if (AsioOutput* out = c->dsd_asio_out.load()) {
        AsioOutput_RingFlush(out);
        write_log("[DSD-ASIO] Paused ASIO data flow (ring flushed)\n");
      }
    }
    // A pause lowers the flag and leaves the pointer in place; playing sets both, since the
    // pointer is null after a halt or a load that did not start.
    c->music_playing = now;
    g_current_dsd_music_playing = now;
    if (now) g_current_dsd_file = c->dsd_file;
    write_logf("[DSD] %s\n", now ? "Play" : "Pause");
    return true;
  }
  return false;
}

// Stops the sound without unloading the mixer path's file, whose gate is shut while it stays open.
// A native session is paused, but a DoP session is closed, which gives the exclusive endpoint back
// and lets the SDL mixer be heard again.
void dsd_transport_halt(AppContext* c) {
  if (!c) return;
  if (c->dsd_file) {
    g_current_dsd_file = nullptr;
    g_current_dsd_music_playing = 0;
    AsioOutput_RingFlush(c->dsd_asio_out.load());
    write_log("[Config] DSD playback signalled to stop\n");
  }
  // A native player that failed to start has nothing to pause; the check closes it and requests
  // the reload instead.
  if (g_ziv_active.load() && !ziv_failed_fallback(c)) {
    Ziv_Pause();
    write_log("[Config] ZIV paused (native DSD player)\n");
  }
  if (g_dop_active.load()) {
    DopPlayer_Close();
    g_dop_active = 0;
    mixer_restore(c);
    write_log("[Config] DoP session closed, SDL mixer restored\n");
  }
  c->music_playing = 0;
}

namespace {

// The mixer path's seek: the file, then every queue ahead of the device.
void mixer_seek(AppContext* c, int64_t frame) {
  DsdFile_Seek(c->dsd_file, frame);
  WasapiExclusive_RingFlush(c->dsd_wasapi_out.load());
  AsioOutput_RingFlush(c->pcm_fallback_asio.load());
  if (DsdDownsampler* ds = c->dsd_downsampler.load()) {
    // The producer fills the queue from the file through the downsampler, so it has to be stopped
    // before either is reset and started again after both. Otherwise samples from the old position
    // would mix with the new ones.
    dsd_ds_thread_stop();
    DsdDownsampler_Reset(ds);
    dsd_ds_fifo_reset();
    dsd_ds_thread_start(c, c->dsd_file, false);
    write_log("[DSD-Seek] Producer thread restarted after seek\n");
  }
  AsioOutput_RingFlush(c->dsd_asio_out.load());
  g_dsd_drain_reset_pending = 1;
  // A seek back from the end would otherwise still count as an ending and move on to the next row.
  g_dsd_eof = 0;
}

}  // namespace

// Takes a share of the whole length, held within 0 and 1: 0.25 of a 200000 ms file is 50000 ms.
// With an unknown length nothing moves, but the result is still true because the DSD session owns
// the transport.
bool dsd_transport_seek_ratio(AppContext* c, double r) {
  if (!c || c->play_mode.load() != APP_PLAY_LOCAL) return false;
  r = std::clamp(r, 0.0, 1.0);
  if (g_dop_active.load()) {
    if (const int64_t d = DopPlayer_GetDurationMs(); d > 0) DopPlayer_SeekToMs(static_cast<int64_t>(d * r));
    return true;
  }
  if (g_ziv_active.load()) {
    if (const int64_t d = Ziv_GetDurationMs(); d > 0) Ziv_SeekToMs(static_cast<int64_t>(d * r));
    return true;
  }
  if (c->dsd_file) {
    const int64_t total = DsdFile_GetTotalFrames(c->dsd_file);
    if (total >= 1) mixer_seek(c, static_cast<int64_t>(total * r));
    return true;
  }
  return false;
}

bool dsd_transport_seek_ms(AppContext* c, int64_t delta_ms) {
  if (!c || c->play_mode.load() != APP_PLAY_LOCAL) return false;
  if (g_dop_active.load()) {
    DopPlayer_SeekMs(delta_ms);
    write_logf("[DoP-Seek] seek %+lld ms -> pos=%lld ms\n", static_cast<long long>(delta_ms),
               static_cast<long long>(DopPlayer_GetPositionMs()));
    return true;
  }
  if (g_ziv_active.load()) {
    Ziv_SeekMs(delta_ms);
    write_logf("[DSD-Seek] ZIV seek %+lld ms -> pos=%lld ms\n", static_cast<long long>(delta_ms),
               static_cast<long long>(Ziv_GetPositionMs()));
    return true;
  }
  if (!c->dsd_file) return false;
  const int64_t total = DsdFile_GetTotalFrames(c->dsd_file);
  if (total < 1) return true;
  int rate = DsdFile_GetSampleRate(c->dsd_file);
  if (rate < 1) rate = 352800;
  // Works in seconds: frame 882000 at 88200 Hz is 10 s, and a step of -15000 ms gives -5 s, which
  // is held at 0.
  double t = static_cast<double>(DsdFile_GetPosition(c->dsd_file)) / rate + delta_ms * 0.001;
  // The upper limit is 1 ms before the end, so a long step forward in a 200 s file lands at
  // 199.999 s and not on the end itself.
  t = std::clamp(t, 0.0, static_cast<double>(total) / rate - 0.001);
  mixer_seek(c, static_cast<int64_t>(t * rate));
  return true;
}

// Returns -1 when no DSD session is in charge, 0 when there is one but its length or position is
// not known, and 1 when both values were written. The outputs are left untouched for -1 and 0.
int dsd_transport_progress(AppContext* c, int64_t* pos_ms, int64_t* len_ms) {
  if (!c || c->play_mode.load() != APP_PLAY_LOCAL) return -1;
  // Done before the players are asked, so a native session that failed is already closed and the
  // open file answers below.
  ziv_failed_fallback(c);
  int64_t pos = 0, len = 0;
  if (g_dop_active.load()) {
    len = DopPlayer_GetDurationMs();
    pos = DopPlayer_GetPositionMs();
  } else if (g_ziv_active.load()) {
    len = Ziv_GetDurationMs();
    pos = Ziv_GetPositionMs();
  } else if (c->dsd_file) {
    int rate = DsdFile_GetSampleRate(c->dsd_file);
    if (rate < 1) rate = 352800;
    // Multiplied before dividing to keep the milliseconds: 8820000 frames at 88200 Hz give 100000
    // ms.
    len = DsdFile_GetTotalFrames(c->dsd_file) * 1000 / rate;
    pos = DsdFile_GetPosition(c->dsd_file) * 1000 / rate;
  } else {
    return -1;
  }
  if (len <= 0 || pos < 0) return 0;
  *pos_ms = std::min(pos, len);
  *len_ms = len;
  return 1;
}
