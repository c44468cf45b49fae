// Config.cfg: the player's settings record and the one key table that
// drives reading, checking and writing it.
//
// Contract:
// - Main thread only: the file is read once at start-up and rewritten whole
//   by every save.
// - One row per key (key, type, the member it fills, the check a loaded
//   value must pass). The reader assigns every known key (a later line wins;
//   keys are matched exactly, case and blanks included), the check runs per
//   key in table order and then the rules that join two keys, and the writer
//   emits the keys in table order: no key is spelled twice.
// - Lines of keys no table knows are kept (last value of each, in the order
//   first read) and written back after the known keys, so a save never loses
//   a setting of a module that is not running or not built.
// - Other modules add their keys with config_register_keys before the load:
//   their table fills their own record, and their keys are written after
//   the player's, in their table's order.
// - A save goes to a temporary file renamed over the old one: a failed save
//   never loses the settings.
#pragma once

#include <string>
#include <vector>

#include "base/rate_tables.h"  // g_pcm_target_rates, in the order the snap rule tries it
#include "base/utf8_text.h"    // utf8_cut

// dac_output_mode values.
enum ConfigOutputMode {
  CFG_OUTPUT_PCM = 0,
  CFG_OUTPUT_SDM = 1,  // PCM-to-DSD (DoP or native DSD)
};

// A line of a key no table knows, kept for the next save.
struct ConfigLine {
  std::string key;
  std::string value;
};

// The player's keys of Config.cfg, with their defaults.
struct PlayerSettings {
  int dac_upsample_ratio = 2;
  int dac_target_sample_rate = 352800;
  int dac_ns_order = 15;
  int dac_dither_type = 5;
  int dac_output_mode = CFG_OUTPUT_PCM;  // ConfigOutputMode
  int dac_output_device = 0;             // FFmpegPlayerRoute: 0 shared, 1 ASIO, 2 exclusive, 3 network bridge
  std::string naa_host;                  // at most 63 bytes
  int naa_device_sel = -1;
  int dac_sdm_mod_type = 1;
  int dac_sdm_dsd_rate = 64;
  int dac_asio_driver_idx = 0;
  int exciter_bpf_enabled = 0;
  int vx_dac_exciter_enabled = 0;
  int pcm_ultra_lpf_enabled = 1;
  int dac_resampler_filter = 0;
  float exciter_bpf_low_freq = 100.0f;
  float exciter_bpf_high_freq = 12000.0f;
  std::string dac_wasapi_device_name;  // at most 255 bytes
  int language = 0;
  std::vector<ConfigLine> kept_lines;  // keys no table knows, as read
};

enum ConfigType { CFG_INT, CFG_FLOAT, CFG_TEXT };

// One key: its name, type and member, and the check of a loaded value. An
// int outside lo..hi (when lo <= hi), or not among `allowed` (when given),
// becomes `fallback`. A text longer than max_bytes (when > 0) is cut at a
// character boundary. Ints are written "%d", floats "%.0f", texts as they are.
struct ConfigKey {
  const char* key;
  ConfigType type;
  void* (*field)(void* record);  // the member of the owning record
  int lo, hi, fallback;
  const int* allowed;
  int allowed_count;
  int max_bytes;
};

// The member accessor of a table row.
#define CONFIG_FIELD(Record, member) (+[](void* r) -> void* { return &static_cast<Record*>(r)->member; })

// The player's table (keys 1 to 19 of Config.cfg, in file order).
const ConfigKey* config_player_keys(int* count);

// Adds a module's keys; `keys` and `record` must live as long as the
// process. Registering the same table twice does nothing.
void config_register_keys(const char* module, const ConfigKey* keys, int count, void* record);

// Reads Config.cfg at `path` into `s` (and the registered records) and
// checks the values. Returns 1 when the file was read, 0 when it is missing
// (defaults kept).
int config_load(PlayerSettings* s, const std::string& path, int asio_driver_count);
// The checks of every key, then the joined rules (ASIO without drivers, SDM
// on the shared device); logs the HQCFG line.
void config_validate(PlayerSettings* s, int asio_driver_count);
// Rewrites Config.cfg (app_config_path()) or `path`. Returns 1 on success.
int save_config(const PlayerSettings* s);
int save_config_to(const PlayerSettings* s, const std::string& path);

// Nearest ladder rate; ties go to the 44.1 kHz family.
int config_snap_target_rate(int rate);
// Prefix lookup of the web console keys; `out` gets at most 127 bytes.
int web_cfg_get(const char* cfg_path, const char* key, std::string* out);
