// DLNA playback: what control points ask of the renderer becomes playback of
// the file engine. The frame loop drains the renderer's requests, runs one
// download per pushed item, loads its file into the file engine while it
// still grows (on whatever route and with whatever VX DAC processing the
// settings choose), and reports state, duration, position and volume back.
//
// Contract:
// - Main thread only. Start-up calls dlna_startup once the file engine
//   exists; every frame calls dlna_frame (before the file load pipeline);
//   the exit clean-up calls dlna_cleanup_before_exit and the teardown
//   dlna_teardown.
// - DlnaSession is the DLNA part of the application record and owns the
//   renderer, the current transfer, the cover threads and the one texture
//   made from their pictures (dlna_art_texture). Only that texture is ever
//   destroyed here; album_art may point at it, and is cleared first.
// - Each pushed item is one transfer (renderers/dlna_stream.h) with its own
//   thread, file, progress and generation. A new item destroys the previous
//   transfer (cancelled and joined) before the next one starts, so an old
//   transfer can never hand its file or progress to a newer item; a stream
//   file goes when its item ends or is replaced. A new item also stops the
//   previous DLNA item on the engine at once.
// - The controller hears the playback's own state: TRANSITIONING while an
//   item connects and buffers, PLAYING once it is heard, the file's own
//   length once the engine knows it. Its SetMute silences the stream. At
//   a natural end, a next item it queued (DLNA_AdvanceToNext) follows.
// - Every path that takes the output from a DLNA stream (Stop, another
//   item, a local track, quitting) goes through dlna_stop_stream, which
//   ends the transfer, stops the engine when the stream played on it and
//   tells the controller "STOPPED".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/sdl3.h"

struct AppContext;
struct DLNARenderer;
struct DlnaStream;
struct DlnaCovers;

struct DlnaSession {
  DLNARenderer* dlna = nullptr;      // null when it could not be made
  DlnaStream* dlna_stream = nullptr;  // the transfer of the current item
  DlnaCovers* dlna_covers = nullptr;
  SDL_Texture* dlna_art_texture = nullptr;  // cover made from a DLNA picture (owned)

  int dlna_streaming = 0;    // a DLNA stream is the source (play_mode DLNA)
  int dlna_downloading = 0;  // the current transfer runs (refreshed every frame)
  uint64_t dlna_downloaded_bytes = 0;
  uint64_t dlna_prebuffer_bytes = 0;  // downloaded when the engine loaded the file
  int dlna_growing_active = 0;        // the engine plays the file while it grows
  int dlna_muted = 0;                 // Space muted the stream
  int dlna_volume_before_mute = 0;
  std::string dlna_current_uri;  // the last accepted item, whole
  std::string dlna_song_title;   // UTF-8
  std::string dlna_song_artist;
  std::string dlna_active_temp;  // the stream file the engine plays
  std::string dlna_retry_path;   // a hand-off whose load is tried again ...
  Uint64 dlna_retry_at = 0;      // ... at this tick

  // The local track of the file engine that the stream interrupted.
  int local_was_ffmpeg = 0;
  int64_t local_resume_position_ms = 0;
  // The native DSD session the stream closed, and its position (for the
  // AirPlay hand-over; a DLNA Stop does not bring it back).
  int local_was_ziv = 0;
  int64_t local_ziv_position_ms = 0;
};

// The DLNA lock: held by the main thread around the mixer-track changes of
// the DLNA path; the frame loop enters and leaves it every 10th frame. (The
// cover threads hand pictures over through DlnaCovers and never take it.)
// Created with the process, usable once g_dlna_cs_ready is 1.
extern std::mutex g_dlna_cs;
extern std::atomic<int> g_dlna_cs_ready;

// Start-up: stream files an earlier run left in the cache folder deleted,
// the renderer made ("Sonaveil", this installation's UDN) and started on
// HTTP port SONAVEIL_DLNA_HTTP_PORT and SSDP port SONAVEIL_DLNA_SSDP_PORT
// (8989 and 1900 by default; 0 is any free HTTP port, or no SSDP). A
// renderer that cannot start is logged and start-up goes on.
void dlna_startup(AppContext* c);
// One frame: the lock barrier, then (with a renderer) up to 16 requests,
// the hand-off, the end of the transfer, volume, state and covers.
void dlna_frame(AppContext* c);
// Ends the DLNA item, if any: its transfer cancelled and joined, the engine
// stopped when it played the stream, "STOPPED" reported, the mode local.
// With `restore`, the local track the stream interrupted plays again.
void dlna_stop_stream(AppContext* c, int restore, const char* why);
// Plays the local file-engine track the stream interrupted again, at its
// position (the Stop request and the Esc key).
void dlna_restore_local_playback(AppContext* c);
// Space while a DLNA stream plays: mutes or unmutes it. 1 when it did.
int dlna_toggle_mute(AppContext* c);
// Play/pause of the player's own controls while a DLNA stream plays on the
// file engine. 1 when it did.
int dlna_play_pause(AppContext* c);
// The exit clean-up: the stream ends and the controller hears "STOPPED".
void dlna_cleanup_before_exit(AppContext* c);
// Teardown: transfer, cover threads and renderer stopped and freed, the
// DLNA cover texture destroyed, the stream file deleted.
void dlna_teardown(AppContext* c);
