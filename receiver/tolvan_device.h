// Exclusive-mode access of the receiver to one render endpoint, on the
// endpoint layer (platform/audio_endpoint.h): the device format, opening a
// polled exclusive stream with retries, and the open test of the capability
// probe. Called only on the thread that owns the device at that moment: the
// audio thread for streams, the network thread (or main, at start-up) for
// probes.
#pragma once

#include <cstdint>

#include "platform/audio_endpoint.h"

// Device format forms: "24in32" (32-bit container, 24 valid bits), "v32"
// (32 of 32 valid) and "nat" (container = valid = the bit depth).
AudioFormat make_fmt(int rate, int bits, const char* form);
// The endpoint answered that another program holds it.
bool tolvan_is_busy(AepResult r);

struct ExclusiveStream {
  AudioClient* client = nullptr;
  uint32_t buffer_frames = 0;   // one device period
  AudioFormat fmt{};
  const char* form = "";
  char endpoint_id[128] = "";
};

inline constexpr int kOpenOk = 0, kOpenFailed = -1, kOpenUnsupported = -2, kOpenBusy = -3;

// Opens endpoint `index` (below 0: the default) exclusively at `rate`, 24 bits
// in a 32-bit container, trying "24in32" then "v32", 200 ms buffers then 10 ms,
// up to 8 attempts each. `event` is set by the device once per period. Returns
// kOpen*; on success `out` holds the initialized, stopped client.
int tolvan_open_exclusive(int index, int rate, PlatformEvent* event, ExclusiveStream* out);
void tolvan_close_exclusive(ExclusiveStream* s);

// Opens a client on `ep` at (rate, bits, form) and initializes it exclusively
// (200 ms, then 10 ms), then releases it. Returns AEP_OK when it opened, else
// the last answer. `label` names the probe in the log.
AepResult probe_exclusive_open_form(AudioEndpoint* ep, int rate, int bits, const char* form, const char* label);
