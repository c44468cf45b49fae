// The player's application core: the one state record `AppContext` and the
// functions the rest of the program calls on it.
//
// Ownership and threads:
// - Start-up allocates the record once and never frees it; `g_ctx` points to
//   it from allocation until the teardown has destroyed the window.
// - The main thread owns the record. Fields declared std::atomic are also read
//   or written by other threads; every other field is main-thread only.
// - Objects the record points to are owned by it and destroyed only through
//   their own module's destroy call, after which the field is null.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sdl3.h"

inline constexpr int kPlaylistMax = 512;

struct AppContext {
  // SDL objects
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  MIX_Mixer* mixer = nullptr;
  MIX_Track* music_track = nullptr;
  MIX_Track* dsd_dummy_track = nullptr;
  MIX_Audio* music = nullptr;
  SDL_Texture* album_art = nullptr;  // not owned: a logo or a cache texture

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
  std::atomic<int> mixer_rate{0};  // the rate the mixer device really runs at
  std::atomic<int> play_mode{0};   // 0 local, 1 AirPlay, 2 DLNA

  // Playlist: at most kPlaylistMax rows, each a whole path.
  std::vector<std::string> playlist_files;
  int playlist_current = -1;
  int playlist_visible = 0;
  int playlist_scroll = 0;
  int playlist_sel = -1;

  // Processing choice
  std::atomic<int> proc_mode{0};
  int user_vx_dac_enabled = 0;
  int language = 0;
  int exciter_bpf_enabled = 0;
  float exciter_bpf_low_freq = 100.0f;
  float exciter_bpf_high_freq = 12000.0f;

  // VX DAC settings and the Config pane
  int dac_config_visible = 0;
  int dac_config_sel = 0;
  int dac_upsample_ratio = 2;
  int dac_target_sample_rate = 352800;
  int dac_ns_order = 15;
  int dac_dither_type = 5;
  int dac_output_mode = 0;    // 0 PCM, 1 SDM (DSD)
  int dac_output_device = 0;  // 0 shared, 1 ASIO, 2 exclusive, 3 network bridge
  int dac_sdm_mod_type = 1;
  int dac_resampler_filter = 0;
  int cfg_pending_reapply = 0;
  int dac_sdm_dsd_rate = 64;
  int dac_asio_driver_idx = 0;
  int dac_wasapi_device = -1;          // -1: the system default endpoint
  std::string dac_wasapi_device_name;  // at most 255 bytes
  std::string naa_host;                // at most 63 bytes
  int naa_device_sel = -1;
  int vx_dac_exciter_enabled = 0;
  int asio_num_drivers = 0;
  int pcm_ultra_lpf_enabled = 1;

  // Status message in the top bar
  std::string output_mode_msg;  // at most 63 bytes
  Uint64 output_mode_msg_until = 0;
};

extern AppContext* g_ctx;

// Rate ladder in the order the snap rule tries it.
inline constexpr int g_pcm_target_rates[8] = {44100, 88200, 176400, 352800, 48000, 96000, 192000, 384000};

// Cuts `s` to at most `max_bytes` without splitting a UTF-8 character.
std::string utf8_cut(const std::string& s, size_t max_bytes);

// ---- settings file (main thread only) ----------------------------------------

// Reads Config.cfg at `path` into `c` (keys of the player only) and validates.
// Returns 1 when the file was read, 0 when it is missing (defaults kept).
int config_load(AppContext* c, const std::string& path, int asio_driver_count);
// Validation of the loaded values, in the fixed order; logs the HQCFG line.
void config_validate(AppContext* c, int asio_driver_count);
// Nearest ladder rate; ties go to the 44.1 kHz family.
int config_snap_target_rate(int rate);
// Rewrites Config.cfg from the record through a temporary file renamed over
// the old one, so a failed save never loses the settings. Returns 1 on success.
int save_config(AppContext* c);
int save_config_to(AppContext* c, const std::string& path);
// Prefix lookup of the web console keys; `out` gets at most 127 bytes.
int web_cfg_get(const char* cfg_path, const char* key, std::string* out);

// ---- folders ---------------------------------------------------------------------

// Folder of the running executable (assets live there).
const std::string& app_exe_folder();
// "Beside the program": the executable's folder when writable, else
// $XDG_CONFIG_HOME/sonaveil (or ~/.config/sonaveil); SONAVEIL_HOME overrides.
// Created when missing.
const std::string& app_settings_folder();
std::string app_config_path();
// The program folder with one trailing "x64" level removed.
std::string player_folder();

// ---- exit path -------------------------------------------------------------------

int confirm_exit_dialog(AppContext* c);
void playback_cleanup_before_exit(AppContext* c);
