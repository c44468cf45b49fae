// Output device and endpoint selection, and the route's rate ceiling.
#include "core/output_select.h"

#include <cstdio>

#include "base/process_log.h"
#include "core/bridge_probe.h"
#include "core/load_pipeline.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "output/net_bridge_client.h"
#include "ui/config_pane_model.h"
#include "ui/ui_strings.h"

// Slot i of the list and of both rate arrays describes the same endpoint, and only slots below
// g_wasapi_dev_n are in use. The default endpoint goes by index -1, which has no slot, so its two
// maximum rates have variables of their own.
WasapiDeviceInfo g_wasapi_devs[kWasapiDevsMax] = {};
int g_wasapi_dev_n = 0;
int g_wasapi_dev_scanned = 0;
int g_wasapi_dev_excl_max[kWasapiDevsMax] = {};
int g_wasapi_dev_shared_max[kWasapiDevsMax] = {};
int g_wasapi_default_excl_max = 0;
int g_wasapi_default_shared_max = 0;

namespace {

// Indexed directly by the route number, so the order must match the routes 0 to 3.
// config_set_output_device rejects other numbers before log_device_switch reads an entry.
const char* const kDeviceNames[4] = {"WASAPI Shared", "ASIO", "WASAPI Exclusive", "NetworkAudioAdapter (NAA)"};

// An index outside the current list gives the translated default label instead of reading a stale
// slot.
const char* endpoint_name(int idx) {
  if (idx >= 0 && idx < g_wasapi_dev_n) return g_wasapi_devs[idx].name;
  return ui_str(UI_CFG_WASAPI_DEFAULT);
}

// The refresh sets the flag even when it finds no endpoint, so an empty system is not enumerated
// again at each use.
void ensure_scanned() {
  if (!g_wasapi_dev_scanned) ui_wasapi_devices_refresh();
}

void log_device_switch(int dev, int prev) {
  write_logf("[Config] Output device -> %d (%s); reset asio_dsd_known_failed (from %d)", dev, kDeviceNames[dev], prev);
}

// The processing-mode rule after a route change.
void route_proc_mode(AppContext* c) { vx_mode_sync(c, "output device"); }

}  // namespace

std::string ui_rate_khz_text(int rate) {
  if (rate <= 0) return "none";
  char buf[32];
  // Whole thousands print without a fraction: 48000 gives "48 kHz", while 44100 gives "44.1 kHz".
  if (rate % 1000 == 0) std::snprintf(buf, sizeof buf, "%d kHz", rate / 1000);
  else std::snprintf(buf, sizeof buf, "%.1f kHz", rate * 0.001);
  return buf;
}

// Enumerates first and probes afterwards, because each probe takes an index into the new list.
// Every refresh can renumber the endpoints, so a caller that holds an index has to find it again
// by name.
void ui_wasapi_devices_refresh() {
  g_wasapi_dev_n = WasapiExclusive_EnumerateDevices(g_wasapi_devs, kWasapiDevsMax);
  // A failed enumeration counts as an empty list, which keeps the loops and range checks valid.
  if (g_wasapi_dev_n < 0) g_wasapi_dev_n = 0;
  g_wasapi_dev_scanned = 1;
  write_logf("[WASAPI-Dev] %d active render endpoint(s)%s", g_wasapi_dev_n,
             g_wasapi_dev_n == 0 ? " (engine unavailable - row falls back to Windows default)" : "");
  g_wasapi_default_excl_max = WasapiExclusive_ProbeMaxRate(-1, 1);
  g_wasapi_default_shared_max = WasapiExclusive_ProbeMaxRate(-1, 0);
  for (int i = 0; i < g_wasapi_dev_n; i++) {
    g_wasapi_dev_excl_max[i] = WasapiExclusive_ProbeMaxRate(i, 1);
    g_wasapi_dev_shared_max[i] = WasapiExclusive_ProbeMaxRate(i, 0);
    write_logf("[WASAPI-Dev]   [%d]%s %s  [EX max %s / SH max %s]%s", i,
               g_wasapi_devs[i].default_device ? " (default)" : "", g_wasapi_devs[i].name,
               ui_rate_khz_text(g_wasapi_dev_excl_max[i]).c_str(), ui_rate_khz_text(g_wasapi_dev_shared_max[i]).c_str(),
               g_wasapi_devs[i].exclusive_supported ? "" : "  [no 44.1/48k exclusive]");
  }
  // Clears the slots past the new end, so that the rates of an endpoint that has gone do not stay
  // behind.
  for (int i = g_wasapi_dev_n; i < kWasapiDevsMax; i++) g_wasapi_dev_excl_max[i] = g_wasapi_dev_shared_max[i] = 0;
}

// Always probes both modes anew. An index that is neither -1 nor a cache slot is still probed and
// can be logged, but nothing is stored for it.
void ui_wasapi_cap_probe(int idx, int quiet) {
  const int ex = WasapiExclusive_ProbeMaxRate(idx, 1);
  const int sh = WasapiExclusive_ProbeMaxRate(idx, 0);
  if (idx == -1) {
    g_wasapi_default_excl_max = ex;
    g_wasapi_default_shared_max = sh;
  } else if (idx >= 0 && idx < kWasapiDevsMax) {
    g_wasapi_dev_excl_max[idx] = ex;
    g_wasapi_dev_shared_max[idx] = sh;
  }
  if (!quiet)
    write_logf("[WASAPI-CAP] %s -> EXCLUSIVE max %s / SHARED max %s", endpoint_name(idx), ui_rate_khz_text(ex).c_str(),
               ui_rate_khz_text(sh).c_str());
}

void ui_wasapi_device_apply(AppContext* c, int idx, const char* why) {
  if (!c) return;
  ensure_scanned();
  // Everything out of range becomes -1 here, so the array reads below need only test for idx >= 0.
  if (idx < 0 || idx >= g_wasapi_dev_n) idx = -1;
  const int before = c->dac_wasapi_device;
  c->dac_wasapi_device = idx;
  // The name is what finds the endpoint again after a new enumeration. The default endpoint stores
  // an empty name, which makes the hot-plug code leave the index alone.
  c->dac_wasapi_device_name = idx >= 0 ? g_wasapi_devs[idx].name : "";
  FFmpegPlayer_SetWasapiDevice(c->ffmpeg_player, idx);
  if (idx == before) {
    // Choosing the same endpoint again probes only when the cached exclusive maximum is missing,
    // for instance because an earlier probe found no rate. A changed endpoint is always probed.
    const int cached = idx >= 0 ? g_wasapi_dev_excl_max[idx] : g_wasapi_default_excl_max;
    if (cached <= 0) ui_wasapi_cap_probe(idx, 0);
  } else {
    // The DSD-file session's WASAPI output follows the endpoint once that
    // session exists; the file engine took the index above.
    ui_wasapi_cap_probe(idx, 0);
  }
  write_logf("[WASAPI-Dev] %s: endpoint -> %s (index %d)%s", why && *why ? why : "key", endpoint_name(idx), idx,
             c->play_mode.load() == APP_PLAY_LOCAL && !c->current_file.empty() ? "; applies on the next playback start"
                                                                               : "");
  if (idx != before) {
    c->airplay_apx_max_ex_rate = 0;  // another endpoint, another maximum
    airplay_output_config_changed(c);
  }
  // Read after the probe, so the ceiling is that of the new endpoint. Values of 0 and -1 name no
  // ceiling and are passed over. With a target of 192000 and a ceiling of 96000 the warning is
  // logged, but the target itself stays unchanged.
  const int cap = ui_output_rate_cap(c);
  if (cap > 0 && cap < c->dac_target_sample_rate)
    write_logf("[WASAPI-CAP] WARN: target %d Hz > route ceiling %s (%d Hz) - every higher rate is disabled in the "
               "Upsample row",
               c->dac_target_sample_rate, ui_rate_khz_text(cap).c_str(), cap);
}

// ASIO has no ceiling here, the bridge answers from its reported capabilities, and both WASAPI
// routes use the cached exclusive maximum, the shared route included. On a WASAPI route the first
// call may run the endpoint scan.
int ui_output_rate_cap(AppContext* c) {
  if (!c || c->dac_output_device == FFP_ROUTE_ASIO) return 0;
  if (c->dac_output_device == FFP_ROUTE_BRIDGE) {
    NbCapsSnapshot snap;
    // Without a snapshot from the bridge client the engine's own figure for the bridge is used.
    if (!NbClient_GetSnapshot(&snap, (int)sizeof snap)) return FFmpegPlayer_NaaCapsMaxRate();
    // Bit b of the mask stands for entry b of the rate table. The search runs from the top bit
    // down, so a mask of binary 101 returns entry 2 and never looks at entry 0.
    for (int b = 7; b >= 0; b--)
      if (snap.rate_mask & (1u << b)) return g_nb_rate_tab[b];
    return -1;  // the bridge reports no PCM rate
  }
  ensure_scanned();
  const int i = c->dac_wasapi_device;
  return i >= 0 && i < g_wasapi_dev_n ? g_wasapi_dev_excl_max[i] : g_wasapi_default_excl_max;
}

// The record takes the new route first, then the settings that the route cannot carry are lowered,
// and only then does the engine switch. The engine therefore enters the route with a mode and rate
// already adjusted to it.
void config_set_output_device(AppContext* c, int dev) {
  if (!c || dev < 0 || dev > 3 || dev == c->dac_output_device) return;
  const int prev = c->dac_output_device;
  c->dac_output_device = dev;
  FFmpegPlayer* p = c->ffmpeg_player;

  // At 16 DSD bits per frame, DSD256 needs 256 * 44100 / 16 = 705600 Hz, while DSD128 needs 352800
  // Hz. Rate and ratio change together, in the record and in the engine, because ratio 2 is the
  // partner of DSD128.
  if (dev == FFP_ROUTE_EXCLUSIVE && c->dac_output_mode == CFG_OUTPUT_SDM && c->dac_sdm_dsd_rate > 128) {
    write_logf("[Config] Exclusive: DSD%d -> DSD128 (705600 Hz unsupported)", c->dac_sdm_dsd_rate);
    c->dac_sdm_dsd_rate = 128;
    c->dac_upsample_ratio = 2;
    FFmpegPlayer_SetUpsampleRatio(p, 2);
    FFmpegPlayer_SetDSDRate(p, 128);
  }
  route_proc_mode(c);

  switch (dev) {
    case FFP_ROUTE_ASIO:
      c->asio_dsd_known_failed = 0;
      log_device_switch(dev, prev);
      FFmpegPlayer_SetOutputDevice(p, FFP_ROUTE_ASIO);
      // A DSD file of the mixer path would open its native output here; that
      // session is not part of this build.
      break;
    case FFP_ROUTE_BRIDGE:
      c->asio_dsd_known_failed = 0;
      log_device_switch(dev, prev);
      FFmpegPlayer_SetOutputDevice(p, FFP_ROUTE_BRIDGE);
      // The probe starts after the route is set, and its result is not awaited here.
      nb_probe_start(c);
      show_toast(c, "NAA: probing network bridge...", 2000);
      break;
    default:
      // Before the first scan there is nothing to renew: the scan itself probes every endpoint
      // when the list is first needed.
      if (g_wasapi_dev_scanned) {
        // An index past the present list is probed as the default endpoint, but the record keeps
        // it.
        const int idx = c->dac_wasapi_device >= -1 && c->dac_wasapi_device < g_wasapi_dev_n ? c->dac_wasapi_device : -1;
        ui_wasapi_cap_probe(idx, 0);
      }
      c->asio_dsd_known_failed = 0;
      log_device_switch(dev, prev);
      // Exclusive leaves before the SDM check below, so SDM output survives a switch to this
      // route.
      if (dev == FFP_ROUTE_EXCLUSIVE) {
        FFmpegPlayer_SetOutputDevice(p, FFP_ROUTE_EXCLUSIVE);
        break;
      }
      if (c->dac_output_mode == CFG_OUTPUT_SDM) {
        // SDM needs an exclusive route.
        c->dac_output_mode = CFG_OUTPUT_PCM;
        // The mode rule already ran above with SDM still set, so it has to run again now that the
        // output mode is PCM.
        vx_mode_sync(c, "force PCM output mode");
        FFmpegPlayer_SetHqMode(p, FFP_MODE_DIRECT);
        write_log("[HQCFG] OutDevice=WASAPI forces OutMode=PCM (SDM(DSD) unavailable on WASAPI)");
      }
      // The mixer keeps its device: on this platform the ASIO drivers do not
      // hold the device the SDL audio subsystem plays to.
      write_logf("[EP-REL] %s -> shared: keeping SDL audio subsystem (mixer=%p, rate=%d, ffmpeg_stream owned by "
                 "SetOutputDevice)",
                 prev == FFP_ROUTE_ASIO ? "ASIO" : "WASAPI exclusive", (void*)c->mixer, c->mixer_rate.load());
      FFmpegPlayer_SetOutputDevice(p, FFP_ROUTE_SHARED);
      break;
  }
  airplay_output_config_changed(c);
  g_force_redraw = 1;
}

// Rate and ratio are two forms of one setting and must agree: 1 is DSD64, 2 is DSD128 and 4 is
// DSD256. ASIO rebuilds its DSD output at once, exclusive applies the gear only when a file is
// loaded, and the other routes keep it for later.
void config_set_dsd_gear(AppContext* c, int ratio, const char* src) {
  if (!c || (ratio != 1 && ratio != 2 && ratio != 4)) return;
  const int dev = c->dac_output_device;
  const bool excl_sdm = dev == FFP_ROUTE_EXCLUSIVE && c->dac_output_mode == CFG_OUTPUT_SDM;
  // Refused before anything is written, so the record and the engine keep the previous gear.
  if (excl_sdm && ratio == 4) {
    write_logf("[Config] DSD256 ignored on WASAPI Exclusive (705600 Hz unsupported), stay at DSD%d",
               c->dac_sdm_dsd_rate);
    return;
  }
  const int gear = ratio == 4 ? 256 : ratio == 2 ? 128 : 64;
  c->dac_upsample_ratio = ratio;
  c->dac_sdm_dsd_rate = gear;
  FFmpegPlayer* p = c->ffmpeg_player;
  FFmpegPlayer_SetUpsampleRatio(p, ratio);
  FFmpegPlayer_SetDSDRate(p, gear);
  if (dev == FFP_ROUTE_ASIO) {
    FFmpegPlayer_RebuildDSD(p);
  } else if (dev == FFP_ROUTE_EXCLUSIVE && p && FFmpegPlayer_IsLoaded(p)) {
    FFmpegPlayer_SetHqMode(p, FFP_MODE_DSD);
    int real = 0, bitclock = 0;
    // Reads back the rate the output really runs at; 0 means none was reported, and the requested
    // gear then stands.
    FFmpegPlayer_GetP2DInfo(p, &real, &bitclock);
    if (real > 0 && real != gear) {
      c->dac_sdm_dsd_rate = real;
      // If DSD128 was asked for and 64 comes back, the rate becomes 64 and the ratio 1. Both go to
      // the engine again and the configuration is saved, so the pane shows what is heard.
      c->dac_upsample_ratio = real == 256 ? 4 : real == 128 ? 2 : 1;
      FFmpegPlayer_SetUpsampleRatio(p, c->dac_upsample_ratio);
      FFmpegPlayer_SetDSDRate(p, real);
      save_config(c);
      write_logf("[Config] backend rolled DSD%d back to DSD%d - UI/Config.cfg synced", gear, real);
    }
  }
  // Off the exclusive route, with the Config pane open, the change is only marked as pending.
  if (dev != FFP_ROUTE_EXCLUSIVE && c->dac_config_visible) c->cfg_pending_reapply = 1;
  write_logf("[Config] DSD gear -> DSD%d (%s, dev=%d)", c->dac_sdm_dsd_rate, src && *src ? src : "config_apply", dev);
  g_force_redraw = 1;
}

bool dsd_mixer_file_open(const AppContext* c) { return c && c->dsd_file != nullptr; }

// Fills a complete copy, resetting the input first so that no list keeps entries from an earlier
// call. A null record therefore leaves the default values.
void config_model_input(AppContext* c, CfgModelInput* in) {
  if (!in) return;
  *in = CfgModelInput{};
  if (!c) return;
  in->dac_output_mode = c->dac_output_mode;
  in->dac_output_device = c->dac_output_device;
  in->dac_upsample_ratio = c->dac_upsample_ratio;
  in->dac_target_sample_rate = c->dac_target_sample_rate;
  in->dac_ns_order = c->dac_ns_order;
  in->dac_dither_type = c->dac_dither_type;
  in->dac_sdm_mod_type = c->dac_sdm_mod_type;
  in->dac_resampler_filter = c->dac_resampler_filter;
  in->dac_asio_driver_idx = c->dac_asio_driver_idx;
  in->dac_wasapi_device = c->dac_wasapi_device;
  in->naa_device_sel = c->naa_device_sel;
  in->pcm_ultra_lpf_enabled = c->pcm_ultra_lpf_enabled;
  in->vx_dac_exciter_enabled = c->vx_dac_exciter_enabled;
  in->user_vx_dac_enabled = c->user_vx_dac_enabled;
  in->play_mode = c->play_mode.load();
  in->dsd_file_open = dsd_mixer_file_open(c) ? 1 : 0;
  in->language = g_lang;
  in->rate_cap = ui_output_rate_cap(c);
  in->wasapi_shared_fallback = FFmpegPlayer_WasapiSharedFallback();
  for (int i = 0; i < c->asio_num_drivers && i < kAppAsioDriversMax; i++) in->asio_drivers.push_back(c->asio_drivers[i].name);
  // Still needed after the rate ceiling above, which returns without scanning on the ASIO and
  // bridge routes.
  ensure_scanned();
  for (int i = 0; i < g_wasapi_dev_n; i++)
    in->endpoints.push_back(CfgEndpoint{g_wasapi_devs[i].name, g_wasapi_dev_excl_max[i], g_wasapi_dev_shared_max[i]});
  in->default_excl_max = g_wasapi_default_excl_max;
  in->default_shared_max = g_wasapi_default_shared_max;
  const int devs = NbClient_SharedDevCount();
  for (int i = 0; i < devs && i < 16; i++) {
    // A missing name is added as an empty string, because the position in the list has to stay
    // equal to the device index.
    const char* name = NbClient_SharedDevName(i);
    in->bridge_devs.push_back(name ? name : "");
  }
  in->bridge_dev_current = NbClient_SharedDevCurrent();
  NbCapsSnapshot snap;
  in->bridge_snapshot_valid = NbClient_GetSnapshot(&snap, (int)sizeof snap) ? 1 : 0;
  // The mask is read only from a valid snapshot, since snap is not initialised before the call.
  in->bridge_rate_mask = in->bridge_snapshot_valid ? snap.rate_mask : 0;
  in->nb_caps_max_rate = FFmpegPlayer_NaaCapsMaxRate();
  in->nb_probe_state = g_nb_probe_state;
  in->nb_probe_info = g_nb_probe_info;
  in->nb_switch_busy = nb_switch_busy() ? 1 : 0;
}
