// Config.cfg: key=value lines beside the program, read and written through
// one key table.
#include "core/config_file.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/process_log.h"
#include "platform/file_replace.h"
#include "core/app_paths.h"
#include "engine/ffmpeg_player.h"

// Moves settings between memory and a key=value text file through tables that give each key its
// type, field and limits. Loading assigns the known keys, keeps unknown lines aside and then
// validates the whole record; saving writes every table in order and the kept lines after them.
// Modules add tables of their own with config_register_keys, which has to happen before the load
// for their values to be read. Target rates are not checked by the table but snapped here to the
// nearest ladder rate, the earlier one on a tie.
int config_snap_target_rate(int rate) {
  int best = g_pcm_target_rates[0];
  long long best_d = std::llabs((long long)rate - best);
  for (int cand : g_pcm_target_rates) {
    long long d = std::llabs((long long)rate - cand);
    if (d < best_d) best = cand, best_d = d;
  }
  return best;
}

namespace {

constexpr int kDsdRates[] = {64, 128, 256, 512};

// Row makers: an unchecked key, a key with a range, a key with a list.
constexpr ConfigKey key_int(const char* k, void* (*f)(void*)) { return {k, CFG_INT, f, 1, 0, 0, nullptr, 0, 0}; }
constexpr ConfigKey key_range(const char* k, void* (*f)(void*), int lo, int hi, int fallback) {
  return {k, CFG_INT, f, lo, hi, fallback, nullptr, 0, 0};
}
constexpr ConfigKey key_float(const char* k, void* (*f)(void*)) { return {k, CFG_FLOAT, f, 1, 0, 0, nullptr, 0, 0}; }
constexpr ConfigKey key_text(const char* k, void* (*f)(void*), int max_bytes) {
  return {k, CFG_TEXT, f, 1, 0, 0, nullptr, 0, max_bytes};
}

#define PS(member) CONFIG_FIELD(PlayerSettings, member)
const ConfigKey kPlayerKeys[] = {
    key_int("upsample_ratio", PS(dac_upsample_ratio)),
    // Snapped to the rate ladder at start-up (config_snap_target_rate).
    key_int("target_sample_rate", PS(dac_target_sample_rate)),
    key_int("ns_order", PS(dac_ns_order)),
    key_int("dither_type", PS(dac_dither_type)),
    key_range("output_mode", PS(dac_output_mode), 0, 1, 0),
    key_range("output_device", PS(dac_output_device), 0, 3, 0),
    key_text("naa_host", PS(naa_host), 63),
    key_int("naa_device", PS(naa_device_sel)),
    key_range("sdm_mod_type", PS(dac_sdm_mod_type), 1, 2, 1),
    {"sdm_dsd_rate", CFG_INT, PS(dac_sdm_dsd_rate), 1, 0, 64, kDsdRates, 4, 0},
    // Checked against the installed drivers in config_validate.
    key_int("asio_driver_idx", PS(dac_asio_driver_idx)),
    key_int("exciter_bpf", PS(exciter_bpf_enabled)),
    key_int("vx_dac_exciter", PS(vx_dac_exciter_enabled)),
    key_range("pcm_ultra_lpf", PS(pcm_ultra_lpf_enabled), 0, 1, 1),
    key_range("resampler_filter", PS(dac_resampler_filter), 0, 2, 0),
    key_float("bpf_low_freq", PS(exciter_bpf_low_freq)),
    key_float("bpf_high_freq", PS(exciter_bpf_high_freq)),
    // Resolved against the present endpoints at start-up.
    key_text("wasapi_device", PS(dac_wasapi_device_name), 255),
    key_range("language", PS(language), 0, 10, 0),
};
#undef PS

// Holds borrowed pointers only: a module's key table and record must live as long as loads and
// saves can happen.
struct KeySection {
  const char* module;
  const ConfigKey* keys;
  int count;
  void* record;
};

// The player's keys first, then the registered modules' (main thread).
std::vector<KeySection>& registered() {
  // Built on first use, so a module can register its keys regardless of the order in which static
  // objects are set up.
  static std::vector<KeySection> sections;
  return sections;
}

template <typename F>
void for_each_section(PlayerSettings* s, F f) {
  f(KeySection{"player", kPlayerKeys, (int)(sizeof kPlayerKeys / sizeof kPlayerKeys[0]), s});
  for (const KeySection& sec : registered()) f(sec);
}

// The first match wins, and the player's section comes first, so a module cannot take over a
// player key. `record` is written only on a match.
const ConfigKey* find_key(PlayerSettings* s, const std::string& key, void** record) {
  const ConfigKey* found = nullptr;
  for_each_section(s, [&](const KeySection& sec) {
    for (int i = 0; i < sec.count && !found; i++)
      if (key == sec.keys[i].key) {
        found = &sec.keys[i];
        *record = sec.record;
      }
  });
  return found;
}

// The field must really have the type the key names, as it arrives as void*. Text that is no
// number becomes 0 and is left to check: sdm_mod_type=abc gives 0, which lies outside 1..2 and
// turns into 1. Keys without limits keep the 0.
void assign(const ConfigKey& k, void* record, const std::string& v) {
  void* f = k.field(record);
  switch (k.type) {
    case CFG_INT: *static_cast<int*>(f) = std::atoi(v.c_str()); break;
    case CFG_FLOAT: *static_cast<float*>(f) = (float)std::atof(v.c_str()); break;
    case CFG_TEXT: *static_cast<std::string*>(f) = k.max_bytes > 0 ? utf8_cut(v, (size_t)k.max_bytes) : v; break;
  }
}

void check(const ConfigKey& k, void* record) {
  if (k.type != CFG_INT) return;
  int* v = static_cast<int*>(k.field(record));
  // lo above hi means no range, which is how the key makers mark unchecked keys. sdm_dsd_rate has
  // only its list, so 300 is not found there and becomes 64.
  bool ok = k.lo > k.hi || (*v >= k.lo && *v <= k.hi);
  if (k.allowed) {
    bool listed = false;
    for (int i = 0; i < k.allowed_count; i++) listed = listed || *v == k.allowed[i];
    ok = ok && listed;
  }
  if (!ok) *v = k.fallback;
}

void write_value(FILE* f, const ConfigKey& k, void* record) {
  const void* v = k.field(record);
  switch (k.type) {
    case CFG_INT: std::fprintf(f, "%s=%d\n", k.key, *static_cast<const int*>(v)); break;
    // Floats are stored as whole numbers: 2500.4 is written as 2500 and comes back as that.
    case CFG_FLOAT: std::fprintf(f, "%s=%.0f\n", k.key, *static_cast<const float*>(v)); break;
    case CFG_TEXT: std::fprintf(f, "%s=%s\n", k.key, static_cast<const std::string*>(v)->c_str()); break;
  }
}

// A repeated unknown key keeps the place of its first line and the value of its last, so the next
// save writes it once.
void keep_line(PlayerSettings* s, const std::string& key, const std::string& value) {
  for (ConfigLine& l : s->kept_lines)
    if (l.key == key) {
      l.value = value;
      return;
    }
  s->kept_lines.push_back(ConfigLine{key, value});
}

}  // namespace

const ConfigKey* config_player_keys(int* count) {
  if (count) *count = (int)(sizeof kPlayerKeys / sizeof kPlayerKeys[0]);
  return kPlayerKeys;
}

// Registering the same table for the same record again does nothing, so a repeated start-up call
// does not write its keys twice.
void config_register_keys(const char* module, const ConfigKey* keys, int count, void* record) {
  if (!keys || count <= 0 || !record) return;
  for (const KeySection& sec : registered())
    if (sec.keys == keys && sec.record == record) return;
  registered().push_back(KeySection{module, keys, count, record});
}

void config_validate(PlayerSettings* s, int asio_driver_count) {
  for_each_section(s, [&](const KeySection& sec) {
    for (int i = 0; i < sec.count; i++) check(sec.keys[i], sec.record);
  });
  if (asio_driver_count > 0) {
    if (s->dac_asio_driver_idx < 0 || s->dac_asio_driver_idx >= asio_driver_count) s->dac_asio_driver_idx = 0;
  } else {
    // The order matters: ASIO without drivers falls back to the shared route here, and the SDM
    // check below must see that new route to force PCM.
    if (s->dac_output_device == FFP_ROUTE_ASIO) s->dac_output_device = FFP_ROUTE_SHARED;
    s->dac_asio_driver_idx = 0;
  }
  if (s->dac_output_device == FFP_ROUTE_SHARED && s->dac_output_mode == CFG_OUTPUT_SDM) {
    s->dac_output_mode = CFG_OUTPUT_PCM;
    write_log("[HQCFG] Config.cfg: SDM(DSD)+WASAPI invalid, forced OutMode=PCM");
  }
}

int config_load(PlayerSettings* s, const std::string& path, int asio_driver_count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    write_log("[Config] Config.cfg not found, created with defaults");
    // Without a file the record keeps the values it came with, but they go through the same
    // checks.
    config_validate(s, asio_driver_count);
    return 0;
  }
  s->kept_lines.clear();
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // A line with a NUL byte is not text: kept, it would be cut at the NUL
    // by the next save and come back as another line.
    if (eq == std::string::npos || line.find('\0') != std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    // Splits at the first '=', so a value may contain more of them: a=b=c gives key a and value
    // b=c. Spaces are not trimmed, and a known key given twice ends with its last value.
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    void* record = nullptr;
    if (const ConfigKey* k = find_key(s, key, &record)) assign(*k, record, value);
    else keep_line(s, key, value);
  }
  config_validate(s, asio_driver_count);
  return 1;
}

int save_config_to(const PlayerSettings* s, const std::string& path) {
  if (!s) return 0;
  PlayerSettings* rec = const_cast<PlayerSettings*>(s);  // the writer only reads through the table
  std::string why;
  // Only a file that reached the disk whole replaces the old one.
  const FileReplaceResult r = File_ReplaceWith(path, [&](FILE* f) {
    for_each_section(rec, [&](const KeySection& sec) {
      for (int i = 0; i < sec.count; i++) write_value(f, sec.keys[i], sec.record);
    });
    for (const ConfigLine& l : s->kept_lines) {
      void* record = nullptr;
      // A key registered since the load is now written by its own section. Its kept line must be
      // left out, since it would stand later in the file and override the new value on the next
      // load.
      if (!find_key(rec, l.key, &record)) std::fprintf(f, "%s=%s\n", l.key.c_str(), l.value.c_str());
    }
    // The stream's error flag stays set once a write fails, so this one test covers all the
    // fprintf calls above.
    return !std::ferror(f);
  }, &why);
  if (r != FILE_REPLACE_OK) {
    write_logf("[Config] CANNOT WRITE %s -- settings NOT saved, the old file stays: %s", path.c_str(), why.c_str());
    return 0;
  }
  return 1;
}

int save_config(const PlayerSettings* s) { return save_config_to(s, app_config_path()); }

// Reads the file itself, not the settings in memory, and takes the first line that matches without
// regard to case. *out is emptied first, so a failed lookup leaves no old value; a found one is
// trimmed and cut to 127 bytes.
int web_cfg_get(const char* cfg_path, const char* key, std::string* out) {
  if (out) out->clear();
  if (!cfg_path || !key || !out) return 0;
  FILE* f = std::fopen(cfg_path, "r");
  if (!f) return 0;
  size_t klen = std::strlen(key);
  char line[256];
  int found = 0;
  while (std::fgets(line, sizeof line, f)) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (strncasecmp(p, key, klen) != 0) continue;
    const char* eq = std::strchr(p, '=');
    if (!eq) break;
    eq++;
    while (*eq == ' ' || *eq == '\t') eq++;
    std::string v(eq);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.pop_back();
    *out = utf8_cut(v, 127);
    found = 1;
    break;
  }
  std::fclose(f);
  return found;
}
