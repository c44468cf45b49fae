// Config.cfg: key=value lines beside the program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "base/process_log.h"
#include "core/vidovod_odoriz.h"

std::string utf8_cut(const std::string& s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t n = max_bytes;
  // Step back over continuation bytes so no character is split.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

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

void assign_key(AppContext* c, const char* key, const std::string& v) {
  const char* s = v.c_str();
  if (!std::strcmp(key, "upsample_ratio")) c->dac_upsample_ratio = std::atoi(s);
  else if (!std::strcmp(key, "target_sample_rate")) c->dac_target_sample_rate = std::atoi(s);
  else if (!std::strcmp(key, "ns_order")) c->dac_ns_order = std::atoi(s);
  else if (!std::strcmp(key, "dither_type")) c->dac_dither_type = std::atoi(s);
  else if (!std::strcmp(key, "output_mode")) c->dac_output_mode = std::atoi(s);
  else if (!std::strcmp(key, "output_device")) c->dac_output_device = std::atoi(s);
  else if (!std::strcmp(key, "naa_host")) c->naa_host = utf8_cut(v, 63);
  else if (!std::strcmp(key, "naa_device")) c->naa_device_sel = std::atoi(s);
  else if (!std::strcmp(key, "sdm_mod_type")) c->dac_sdm_mod_type = std::atoi(s);
  else if (!std::strcmp(key, "sdm_dsd_rate")) c->dac_sdm_dsd_rate = std::atoi(s);
  else if (!std::strcmp(key, "asio_driver_idx")) c->dac_asio_driver_idx = std::atoi(s);
  else if (!std::strcmp(key, "exciter_bpf")) c->exciter_bpf_enabled = std::atoi(s);
  else if (!std::strcmp(key, "vx_dac_exciter")) c->vx_dac_exciter_enabled = std::atoi(s);
  else if (!std::strcmp(key, "pcm_ultra_lpf")) c->pcm_ultra_lpf_enabled = std::atoi(s);
  else if (!std::strcmp(key, "resampler_filter")) c->dac_resampler_filter = std::atoi(s);
  else if (!std::strcmp(key, "bpf_low_freq")) c->exciter_bpf_low_freq = (float)std::atof(s);
  else if (!std::strcmp(key, "bpf_high_freq")) c->exciter_bpf_high_freq = (float)std::atof(s);
  else if (!std::strcmp(key, "wasapi_device")) c->dac_wasapi_device_name = utf8_cut(v, 255);
  else if (!std::strcmp(key, "language")) c->language = std::atoi(s);
  // every other key (the web console's included) is not the player's
}

}  // namespace

void config_validate(AppContext* c, int asio_driver_count) {
  if (c->dac_output_mode != 0 && c->dac_output_mode != 1) c->dac_output_mode = 0;
  if (c->pcm_ultra_lpf_enabled != 0 && c->pcm_ultra_lpf_enabled != 1) c->pcm_ultra_lpf_enabled = 1;
  if (c->language < 0 || c->language > 10) c->language = 0;
  if (c->dac_output_device < 0 || c->dac_output_device > 3) c->dac_output_device = 0;
  if (c->dac_sdm_mod_type != 1 && c->dac_sdm_mod_type != 2) c->dac_sdm_mod_type = 1;
  if (c->dac_resampler_filter < 0 || c->dac_resampler_filter > 2) c->dac_resampler_filter = 0;
  int r = c->dac_sdm_dsd_rate;
  if (r != 64 && r != 128 && r != 256 && r != 512) c->dac_sdm_dsd_rate = 64;
  if (asio_driver_count > 0) {
    if (c->dac_asio_driver_idx < 0 || c->dac_asio_driver_idx >= asio_driver_count) c->dac_asio_driver_idx = 0;
  } else {
    if (c->dac_output_device == 1) c->dac_output_device = 0;
    c->dac_asio_driver_idx = 0;
  }
  if (c->dac_output_device == 0 && c->dac_output_mode == 1) {
    c->dac_output_mode = 0;
    write_log("[HQCFG] Config.cfg: SDM(DSD)+WASAPI invalid, forced OutMode=PCM");
  }
}

int config_load(AppContext* c, const std::string& path, int asio_driver_count) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    write_log("[Config] Config.cfg not found, created with defaults");
    config_validate(c, asio_driver_count);
    return 0;
  }
  // A line longer than 511 bytes arrives in pieces, each taken as a line.
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) {
    char* eq = std::strchr(buf, '=');
    if (!eq) continue;
    *eq = '\0';
    std::string value(eq + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    assign_key(c, buf, value);
  }
  std::fclose(f);
  config_validate(c, asio_driver_count);
  return 1;
}

int save_config_to(AppContext* c, const std::string& path) {
  if (!c) return 0;
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    write_logf("[Config] CANNOT WRITE %s (err=%d) -- settings NOT saved", path.c_str(), errno);
    return 0;
  }
  std::fprintf(f, "upsample_ratio=%d\n", c->dac_upsample_ratio);
  std::fprintf(f, "target_sample_rate=%d\n", c->dac_target_sample_rate);
  std::fprintf(f, "ns_order=%d\n", c->dac_ns_order);
  std::fprintf(f, "dither_type=%d\n", c->dac_dither_type);
  std::fprintf(f, "output_mode=%d\n", c->dac_output_mode);
  std::fprintf(f, "output_device=%d\n", c->dac_output_device);
  std::fprintf(f, "naa_host=%s\n", c->naa_host.c_str());
  std::fprintf(f, "naa_device=%d\n", c->naa_device_sel);
  std::fprintf(f, "sdm_mod_type=%d\n", c->dac_sdm_mod_type);
  std::fprintf(f, "sdm_dsd_rate=%d\n", c->dac_sdm_dsd_rate);
  std::fprintf(f, "asio_driver_idx=%d\n", c->dac_asio_driver_idx);
  std::fprintf(f, "exciter_bpf=%d\n", c->exciter_bpf_enabled);
  std::fprintf(f, "vx_dac_exciter=%d\n", c->vx_dac_exciter_enabled);
  std::fprintf(f, "pcm_ultra_lpf=%d\n", c->pcm_ultra_lpf_enabled);
  std::fprintf(f, "resampler_filter=%d\n", c->dac_resampler_filter);
  std::fprintf(f, "bpf_low_freq=%.0f\n", c->exciter_bpf_low_freq);
  std::fprintf(f, "bpf_high_freq=%.0f\n", c->exciter_bpf_high_freq);
  std::fprintf(f, "wasapi_device=%s\n", c->dac_wasapi_device_name.c_str());
  std::fprintf(f, "language=%d\n", c->language);
  // Only a file that reached the disk whole replaces the old one.
  bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  int err = ok ? 0 : errno;
  if (std::fclose(f) != 0 && ok) ok = false, err = errno;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    std::remove(tmp.c_str());
    write_logf("[Config] CANNOT WRITE %s (err=%d) -- settings NOT saved", path.c_str(), err);
    return 0;
  }
  return 1;
}

int save_config(AppContext* c) { return save_config_to(c, app_config_path()); }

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
