// The player's application record `AppContext` and the calls of the
// application itself (start-up, frame, events and teardown are the SDL
// application callbacks of platform/sdl3.h). The modules of the core each
// have their own header: config_file.h (the settings record and Config.cfg),
// playlist.h (the playlist record, CUE sheets), dlna_playback.h (the DLNA
// session record and its frame step), load_pipeline.h,
// transport.h, key_commands.h, event_dispatch.h, app_paths.h.
//
// Ownership and threads:
// - Start-up allocates the record once and never frees it; `g_ctx` points to
//   it from allocation until the teardown has destroyed the window.
// - The main thread owns the record. Fields declared std::atomic are also read
//   or written by other threads; every other field is main-thread only.
// - Objects the record points to are owned by it and destroyed only through
//   their own module's destroy call, after which the field is null.
// - The record is made of the modules' records (the settings of Config.cfg,
//   the playlist) and the state below that belongs to no single module.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/airplay_direct.h"
#include "core/airplay_playback.h"
#include "core/config_file.h"
#include "core/mixer_path.h"
#include "core/dlna_playback.h"
#include "core/playlist.h"
#include "output/asio_output.h"
#include "platform/sdl3.h"

struct FFmpegPlayer;
struct TrackCoverSearch;

// The ASIO drivers start-up lists (the config pane shows them).
inline constexpr int kAppAsioDriversMax = 16;

// Which source owns the sound (AppContext::play_mode).
enum AppPlayMode {
  APP_PLAY_LOCAL = 0,    // the file engine and the mixer track
  APP_PLAY_AIRPLAY = 1,
  APP_PLAY_DLNA = 2,
};

struct AppContext : PlayerSettings, PlaylistState, MixerPathState, DlnaSession, AirPlaySession, AirPlayDirectState {
  // SDL objects
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  MIX_Mixer* mixer = nullptr;
  MIX_Track* music_track = nullptr;
  MIX_Track* dsd_dummy_track = nullptr;
  MIX_Audio* music = nullptr;
  // The cover shown: a logo or a cover-cache texture (borrowed), or a texture
  // made from picture bytes (owned; core/player_window.h).
  SDL_Texture* album_art = nullptr;
  bool album_art_owned = false;
  std::vector<unsigned char> album_art_bytes;  // the encoded picture of the cover shown, when known
  // The online cover of a local track without one of its own (the window's:
  // core/player_window.h).
  TrackCoverSearch* track_cover_search = nullptr;
  // Decodes the pictures of the local track's own cover aside (made at the
  // first load; the window's).
  PictureDecoder* track_cover_decoder = nullptr;

  // Play state
  std::atomic<int> music_playing{0};
  std::atomic<int> volume{80};
  int volume_changed = 0;
  std::string current_file;  // UTF-8 path of the current local track
  int file_selected = 0;     // 1 asks the next frame to (re)load current_file
  int sample_rate = 44100;
  int sample_bits = 16;
  int source_sample_rate = 0;
  int source_sample_bits = 0;
  int bitrate_kbps = 0;
  std::atomic<int> mixer_rate{0};           // the rate the mixer device really runs at
  std::atomic<int> play_mode{APP_PLAY_LOCAL};  // AppPlayMode
  int reload_no_autoplay = 0;               // the next load does not start playback
  uint64_t cfg_sig_at_load = 0;             // settings signature of the previous load
  std::string local_track_title;            // now-playing title (CUE or file name)
  std::string local_track_artist;

  // Remote sources (DLNA: DlnaSession, core/dlna_playback.h; AirPlay:
  // AirPlaySession, core/airplay_playback.h).
  int airplay_connected = 0;

  // Processing choice: proc_mode is the VX DAC's engine mode (FFP_MODE_DIRECT
  // or FFP_MODE_HQ), user_vx_dac_enabled the user's choice.
  std::atomic<int> proc_mode{0};
  int user_vx_dac_enabled = 0;

  // The Config pane and the endpoints the settings resolve to.
  int dac_config_visible = 0;
  int about_visible = 0;  // the About box over the player column
  int dac_config_sel = 0;
  int cfg_pending_reapply = 0;
  int dac_wasapi_device = -1;  // index of dac_wasapi_device_name; -1: the system default endpoint
  int asio_num_drivers = 0;  // entries of asio_drivers, listed at start-up
  AsioDriverInfo asio_drivers[kAppAsioDriversMax] = {};

  // Engines
  FFmpegPlayer* ffmpeg_player = nullptr;  // the file engine; null when it could not be made
  int src_channels = 0;

  // Status message in the top bar
  std::string output_mode_msg;  // at most 63 bytes
  Uint64 output_mode_msg_until = 0;
};

extern AppContext* g_ctx;

// ---- exit path -------------------------------------------------------------------

int confirm_exit_dialog(AppContext* c);
void playback_cleanup_before_exit(AppContext* c);

// ---- user interface state the core writes ---------------------------------------

extern int g_force_redraw;  // 1: the next frame draws the window (ui/now_playing.h)

// Shows a short notice in the top bar for `ms` milliseconds.
void show_toast(AppContext* c, const char* text, Uint64 ms);
