// The endpoint list and the configured endpoint, followed by name.
#include "core/output_endpoints.h"

#include <cstring>

#include "base/process_log.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"

// Compares whole names, case included, and the first match wins when two endpoints share a name. A
// null or empty name gives -1, the value that also stands for the default endpoint, so the result
// can be stored as an index directly.
int ui_wasapi_dev_index_by_name(const char* name) {
  if (!name || !*name) return -1;
  for (int i = 0; i < g_wasapi_dev_n; i++)
    if (std::strcmp(g_wasapi_devs[i].name, name) == 0) return i;
  return -1;
}

// The list is read before the lookup because an index only means something against the present
// enumeration.
void wasapi_endpoint_resolve_startup(AppContext* c) {
  ui_wasapi_devices_refresh();
  c->dac_wasapi_device = -1;
  if (!c->dac_wasapi_device_name.empty()) {
    c->dac_wasapi_device = ui_wasapi_dev_index_by_name(c->dac_wasapi_device_name.c_str());
    if (c->dac_wasapi_device < 0)
      write_logf("[WASAPI-Dev] saved endpoint \"%s\" not present -> Windows default (kept for when it returns)",
                 c->dac_wasapi_device_name.c_str());
  }
  // Without a file engine the index just waits in the record.
  if (!c->ffmpeg_player) return;
  FFmpegPlayer_SetWasapiDevice(c->ffmpeg_player, c->dac_wasapi_device);
  const int idx = c->dac_wasapi_device;
  write_logf("[WASAPI-Dev] startup endpoint = %s (index %d)",
             idx >= 0 && idx < g_wasapi_dev_n ? g_wasapi_devs[idx].name : "Windows default", idx);
}

void wasapi_endpoint_follow_hotplug(AppContext* c) {
  ui_wasapi_devices_refresh();
  if (c->dac_wasapi_device_name.empty()) return;
  const int idx = ui_wasapi_dev_index_by_name(c->dac_wasapi_device_name.c_str());
  // If the saved name sat at index 2 and is now at 1, the record moves from 2 to 1 while the name
  // stays as it was.
  if (idx >= 0 && idx != c->dac_wasapi_device) {
    write_logf("[AUDIO-HOTPLUG] endpoint index shifted %d -> %d (same name, re-enumeration)\n", c->dac_wasapi_device,
               idx);
    c->dac_wasapi_device = idx;
  } else if (idx < 0 && c->dac_wasapi_device >= g_wasapi_dev_n) {
    write_log("[AUDIO-HOTPLUG] configured endpoint gone and index out of range -> Windows default\n");
    c->dac_wasapi_device = -1;
  }
  // Runs even when the index did not change; only a record without a saved name skips it, by the
  // early return above.
  if (c->ffmpeg_player) FFmpegPlayer_SetWasapiDevice(c->ffmpeg_player, c->dac_wasapi_device);
}
