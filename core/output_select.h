// Output device and endpoint selection: switching the route (WASAPI shared,
// ASIO, WASAPI exclusive, network bridge) with its side effects on the
// processing mode and the file engine, the DSD gear of SDM output, the list
// of render endpoints with their probed maximum rates, choosing an endpoint,
// and the highest PCM rate the chosen route accepts.
//
// Contract:
// - Main thread only.
// - The endpoint cache is filled by ui_wasapi_devices_refresh (start-up,
//   hot-plug, first use) and read by the Config pane's model.
// - A route change while a track plays goes through FFmpegPlayer_
//   SetOutputDevice, which moves playback to the new route at once (PCM) or
//   stops it (DSD output); nothing here opens or closes an output itself.
// - The bridge's endpoints and capabilities are the bridge client's shared
//   copies (output/net_bridge_client.h); its probe and endpoint push live in
//   core/bridge_probe.h.
#pragma once

#include <string>

#include "output/wasapi_exclusive.h"

struct AppContext;
struct CfgModelInput;

inline constexpr int kWasapiDevsMax = 8;

// Endpoint cache.
extern WasapiDeviceInfo g_wasapi_devs[kWasapiDevsMax];
extern int g_wasapi_dev_n;
extern int g_wasapi_dev_scanned;
extern int g_wasapi_dev_excl_max[kWasapiDevsMax];
extern int g_wasapi_dev_shared_max[kWasapiDevsMax];
extern int g_wasapi_default_excl_max;
extern int g_wasapi_default_shared_max;

// Switches to device 0..3; the same device or another value does nothing.
void config_set_output_device(AppContext* c, int dev);
// The SDM gear: ratio 1, 2 or 4 (DSD64, DSD128, DSD256); src names the
// caller in the log.
void config_set_dsd_gear(AppContext* c, int ratio, const char* src);
// Enumerates the endpoints and probes every maximum rate; logs the list.
void ui_wasapi_devices_refresh();
// Probes endpoint idx (-1: the default) into the cache; logs unless quiet.
void ui_wasapi_cap_probe(int idx, int quiet);
// Selects endpoint idx (negative or past the list: the default endpoint).
void ui_wasapi_device_apply(AppContext* c, int idx, const char* why);
// Highest PCM rate the route accepts: 0 no limit, -1 the bridge reports no
// PCM rate.
int ui_output_rate_cap(AppContext* c);
// "%d kHz" / "%.1f kHz", "none" for 0 or below.
std::string ui_rate_khz_text(int rate);

// A DSD file is open (every DSD-file session holds it: the mixer path, the
// native DSD player and the DoP player).
bool dsd_mixer_file_open(const AppContext* c);

// The Config pane model's input from the record and the neighbours.
void config_model_input(AppContext* c, CfgModelInput* in);
