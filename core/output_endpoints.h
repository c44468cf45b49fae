// The WASAPI render endpoints as the core keeps them: the list (re-read at
// start-up and at every audio device hot-plug) and the configured endpoint,
// followed by its saved name. Main thread only.
#pragma once

// The list itself (g_wasapi_devs, ui_wasapi_devices_refresh) is the endpoint
// cache of core/output_select.h.
#include "core/output_select.h"

struct AppContext;

// Index of the endpoint named exactly `name` in the list, or -1.
int ui_wasapi_dev_index_by_name(const char* name);

// Start-up: the saved endpoint name becomes an index into the present
// endpoints. A name that is not present is kept (in the record, and so in
// Config.cfg): the default endpoint plays for this session only, and the
// DAC is found again by name once it is back.
void wasapi_endpoint_resolve_startup(AppContext* c);
// After an audio device came or went: the list is read again and a saved
// endpoint is followed by name (its index may have shifted); one whose name
// is gone falls back to the default endpoint when its index is past the
// list. The file engine gets the result.
void wasapi_endpoint_follow_hotplug(AppContext* c);
