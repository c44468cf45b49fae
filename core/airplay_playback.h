// AirPlay playback: the AirPlay front end (renderers/airplay.h) as a source of
// the player. Start-up makes the receiver and starts its server, every frame
// restarts a stopped service, hands the sound over when a sender connects
// and back when it leaves, and takes the sender's title, name and cover into
// the now-playing view and the web status; the post-mix hook mixes the
// AirPlay ring into the mixer's block.
//
// Contract:
// - Main thread only. Start-up calls airplay_startup once the file engine
//   exists (skipped when VIDOVOD_ODORIZ_NO_AIRPLAY is set and
//   AIRPLAY_ENABLE_MDNS is not), then airplay_apply_settings after the
//   settings were read; every frame calls airplay_frame; the exit clean-up
//   calls airplay_cleanup_before_exit and the teardown airplay_teardown.
// - The server listens on RAOP port 5001 and AirPlay port 7001, or on
//   SONAVEIL_AIRPLAY_RAOP_PORT and SONAVEIL_AIRPLAY_PORT (tests).
// - AirPlay plays through the mixer, except on the exclusive and ASIO
//   routes and on the shared route with an endpoint chosen, where it plays
//   on a direct output (core/airplay_direct.h: PCM, DoP or native DSD) when
//   one opens.
// - On connect the file engine is paused at its position, a native DSD or
//   DoP session closed with its position kept, and a DSD file on the mixer
//   path paused; on disconnect the engine resumes where it was, the mixer's
//   DSD file plays on and the DSD sessions reopen paused at their position
//   (the record's local_was_* fields, partly shared with DLNA).
// - When AirPlay is unavailable the window shows why once per reason and the
//   web status carries the whole reason.
// - AirPlaySession is the AirPlay part of the application record. It owns
//   the cover texture made from the sender's picture (g_airplay_cover) and
//   the bytes it was made from; only that texture is destroyed here. The
//   picture is decoded on a worker (platform/sdl_picture.h) and becomes the
//   cover a few frames later; one the decoder refuses leaves the cover as it
//   was.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct AppContext;
struct AirPlayManager;
struct PolySincXtrMpResampler;
struct WasapiExclusive;
struct AirPlayFeed;
struct PictureDecoder;

struct AirPlaySession {
  AirPlayManager* airplay = nullptr;  // null when AirPlay is off or unavailable
  std::string airplay_unavailable;    // why, for the log, the window and the web status
  std::string airplay_notice_shown;   // the reason the window was last told
  std::string airplay_device;         // the sender's name while it is connected
  std::string last_airplay_track;     // the sender's title as last shown
  std::string airplay_format_label;   // "ALAC | 44.1KHz | 16bit"
  std::vector<unsigned char> airplay_cover_bytes;  // what g_airplay_cover was made from
  // The cover last tried: its key (the first 256 bytes and the size), the
  // hash of all its bytes, the receiver's cover count when it was read, and
  // the decoder's tag of its submission.
  uint32_t airplay_cover_key = 0;
  uint64_t airplay_cover_hash = 0;
  uint32_t airplay_cover_generation = 0;
  bool airplay_cover_seen = false;
  uint64_t airplay_cover_tag = 0;
  PictureDecoder* airplay_cover_decoder = nullptr;  // decodes the sender's pictures aside (made at the first)
  uint64_t last_airplay_check = 0;    // watchdog period start (SDL ticks)
  // The direct output (core/airplay_direct.h): [main] while no feed runs.
  WasapiExclusive* airplay_wasapi_out = nullptr;
  int airplay_wasapi_rate = 0;
  PolySincXtrMpResampler* airplay_asio_resampler = nullptr;  // 44100 -> the device rate
  AirPlayFeed* airplay_feed = nullptr;
  int airplay_engine_released = 0;  // the connect took the file engine's exclusive stream
  std::atomic<int> airplay_upsample_enabled{0};  // the mixer-path VX DAC over AirPlay (the hook reads it)
  int airplay_apx_vx_enabled = 0;
  int airplay_apx_endpoint = -1;      // the endpoint the direct stream opened on
  int airplay_apx_session_rate = 0;   // the H key's rate for it; 0 none (until the disconnect)
  int airplay_apx_max_ex_rate = 0;    // the endpoint's highest exclusive rate, probed once
  // The local DSD playback the connect paused or closed ([main]; the native
  // DSD session's flag and position are the record's local_was_ziv).
  int local_was_dsd = 0;  // a DSD file on the mixer path
  int local_was_dop = 0;  // a DoP session, closed at local_dop_position_ms
  int64_t local_dop_position_ms = 0;
  int64_t airplay_ziv_seek_ms = 0;  // the reopened native session's position, until it can seek
};

void airplay_startup(AppContext* c);
// The resampler quality from the settings (start-up, and when it changes).
void airplay_apply_settings(AppContext* c);
void airplay_frame(AppContext* c);
void airplay_cleanup_before_exit(AppContext* c);
void airplay_teardown(AppContext* c);

// The shared route plays AirPlay on a direct stream when an endpoint is
// chosen; on the default endpoint the mixer is that stream.
bool airplay_shared_endpoint_chosen(const AppContext* c);
// The shared stream on the chosen endpoint at the ladder rate nearest to
// target (airplay_wasapi_rate gets the rate it runs at); NULL when it does
// not open (logged).
WasapiExclusive* airplay_open_shared_stream(AppContext* c, int target);
// After an output setting changed (route, output mode, endpoint) while a
// sender is connected: the direct stream follows the setting as a connect
// would have chosen it, closed, reopened or opened.
void airplay_output_config_changed(AppContext* c);
// The H key while AirPlay owns the output: the DSD gear in SDM mode, the
// direct stream's rate ladder, the target rate on ASIO, or the mixer's own
// VX DAC switch. The caller logs the press and runs the closing steps.
void airplay_hotkey(AppContext* c);
// The window's short form of an unavailability reason (at most one line).
std::string airplay_window_notice(const std::string& reason);
