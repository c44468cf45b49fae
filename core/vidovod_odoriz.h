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

struct FFmpegPlayer;

inline constexpr int kPlaylistMax = 512;
inline constexpr int kCueTrackMax = 256;

// One track of the last CUE sheet read.
struct CueTrack {
  std::string title;
  std::string artist;
  int64_t start_ms = 0;
};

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
  int reload_no_autoplay = 0;      // the next load does not start playback
  uint64_t cfg_sig_at_load = 0;    // settings signature of the previous load
  std::string local_track_title;   // now-playing title (CUE or file name)
  std::string local_track_artist;

  // Remote sources (their sessions arrive with the renderers).
  int airplay_connected = 0;
  int dlna_streaming = 0;
  int dlna_downloading = 0;

  // Playlist: at most kPlaylistMax rows, each a whole path. The row vectors
  // below always have as many entries as playlist_files (playlist_* helpers
  // keep them together).
  std::vector<std::string> playlist_files;
  std::vector<int64_t> playlist_seek_ms;         // start of a CUE row in its file
  std::vector<std::string> cue_track_title;      // CUE title of each row, or empty
  std::vector<std::string> cue_track_artist;     // CUE performer of each row, or empty
  std::vector<unsigned char> playlist_cue_row;   // 1: the row is a track of a CUE sheet
  int playlist_current = -1;
  int playlist_visible = 0;
  int playlist_scroll = 0;
  int playlist_sel = -1;
  int playlist_count() const { return (int)playlist_files.size(); }

  // CUE sheet of the file being played
  int cue_active = 0;
  int cue_track_count = 0;
  int cue_current_track = 0;
  std::vector<CueTrack> cue_tracks;  // at most kCueTrackMax, sheet order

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

  // Engines
  FFmpegPlayer* ffmpeg_player = nullptr;  // the file engine; null when it could not be made
  int src_channels = 0;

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

// ---- user interface state the core writes ---------------------------------------

extern int g_force_redraw;  // 1: the next frame draws the window

// Shows a short notice in the top bar for `ms` milliseconds.
void show_toast(AppContext* c, const char* text, Uint64 ms);

// ---- playlist and CUE sheets (main thread) -----------------------------------

// Paths ticked in the playlist pane, in ticking order.
extern std::vector<std::string> g_pl_check_paths;

void playlist_clear(AppContext* c);
// Appends one row; 0 when the playlist is full (kPlaylistMax rows).
int playlist_append(AppContext* c, const std::string& path);
// The playable extensions: ".wav .mp3 .ogg .flac .aac .ape .mod .xm .dsf .dff",
// and ".dts" when `with_dts` (drops and single paths take it, the folder scan
// does not). 1 when the text after the last '.' of the file name is not empty
// and the extension is in the list, compared without regard to case.
int path_has_playable_ext(const char* path, bool with_dts);
int path_ext_is(const char* path, const char* ext);  // ext like ".wav", any case

// Multi-selection Open dialog: the chosen paths, each whole; empty when
// cancelled or when no dialog can be shown.
std::vector<std::string> show_open_files_dialog(AppContext* c);
// Appends the playable files of one folder (one level, directory order);
// returns the number of rows added.
int scan_directory_for_music(const char* dir, AppContext* c);
// Reads the sheet beside a WAV file and expands the file's row into one row
// per track (or gives already expanded rows their track data back).
void parse_cue_for_file(AppContext* c, const char* wav_path);
void reset_cue_state(AppContext* c);
// Previous row for delta -1, next row for any other delta (wrapping).
void playlist_step(AppContext* c, int delta);
void playlist_play_row(AppContext* c, int idx);
int playlist_check_is_on(const char* path);
void playlist_pane_close(AppContext* c);
// Title and artist guessed from a file path.
void parse_local_track_names(const char* filename, std::string* title, std::string* artist);
// Bits per sample from a WAV or FLAC header; 0 when unknown.
int get_source_bit_depth(const char* filepath);
int64_t get_file_size_utf8(const char* path);  // -1 on failure
int utf8_path_is_dir(const char* path);
// Starts row 0 of the playlist just built (ticks cleared unless keep_checks).
void local_playlist_begin(AppContext* c, int keep_checks);
// Stops local mixer playback before a new playlist.
void local_playback_reset(AppContext* c);

// ---- load pipeline and auto-next (frame loop) ------------------------------------

extern int g_reload_show_progress;  // 1 while a load runs with changed settings
extern double g_album_rotation_deg;
uint64_t reload_config_signature(const AppContext* c, const char* path);
// Mixer-track gain for a volume in percent (1.5 x the volume law).
float mixer_track_gain(int volume_percent);
// One load of current_file; clears file_selected.
void file_load_pipeline(AppContext* c);
// Moves to the next row when the file engine's track has ended.
void file_auto_next(AppContext* c);
// proc_mode from the output mode, the output device and the user's VX DAC
// choice (0 in SDM mode on WASAPI exclusive); logs a change.
void vx_mode_sync(AppContext* c, const char* why);
// Engine mode of the file engine for the VX DAC choice: proc_mode, with 1
// becoming 2 when the exciter is on.
int vx_dac_engine_mode(const AppContext* c);
// Applies the VX DAC settings to a loaded file engine (setters, then the
// processing-mode switch). Skipped during AirPlay, and on the exclusive and
// bridge routes (or for DLNA) while the output mode is DSD, whose DoP chain
// the load pipeline owns. 1 when applied, 0 when skipped. NULL ignored.
int vx_dac_apply_to_player(AppContext* c);

// ---- transport (main thread) -----------------------------------------------------

void do_play_pause_fn(AppContext* c);
void seek_to_ratio(AppContext* c, double r);
void seek_local_ms(AppContext* c, int64_t delta_ms);
void set_volume(AppContext* c, int v);
// 1 with position, remaining time and ratio of the engine that owns the
// sound; 0 with all three 0 when none can tell.
int get_transport_progress(AppContext* c, int64_t* pos_ms, int64_t* rem_ms, float* ratio);

// ---- input (main thread) ----------------------------------------------------------

SDL_AppResult handle_key_down(AppContext* c, const SDL_KeyboardEvent* key);
// Forgets the double-press state of Left and Right (start-up).
void key_commands_reset();
// Forgets a drop batch and the hot-plug stamp (start-up).
void event_dispatch_reset();
// Shows a modal message box over the main window.
void core_message_box(AppContext* c, SDL_MessageBoxFlags flags, const char* title, const char* text);
