/*
 * Turns the endpoint layer's device list into fixed tables of names and ids, and measures what the
 * selected endpoint accepts through trial opens. Entry k of the tables is endpoint k - 1, the
 * numbering that endpoint_index follows. The measured masks go into the caller's ReceiverCaps and
 * the best DoP gear also into s->dop_ladder; when our own playback holds the device, both stay as
 * they were.
 */
#include "receiver/tolvan_endpoints.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio_endpoint.h"
#include "receiver/receiver_state.h"
#include "receiver/tolvan_device.h"
#include "receiver/tolvan_log.h"

namespace {

// Opens at 24 bits in the "24in32" form, else in "v32".
bool opens_24(AudioEndpoint* ep, int rate) {
  return probe_exclusive_open_form(ep, rate, 24, "24in32", "24in32") == AEP_OK ||
         probe_exclusive_open_form(ep, rate, 24, "v32", "v32") == AEP_OK;
}

void base_caps(const ReceiverState* s, NbCaps* c) {
  *c = NbCaps{};
  c->fixed1 = 1;
  c->fixed2 = 2;
  c->value1 = 50;
  c->value2 = 500;
  std::snprintf(c->device_name, sizeof c->device_name, "%s", s->name);
  std::snprintf(c->backend, sizeof c->backend, "%s", "WASAPI");
}

}  // namespace

void endpoints_build(const ReceiverState* s, ReceiverEndpoints* out) {
  *out = ReceiverEndpoints{};
  std::snprintf(out->names[0], sizeof out->names[0], "%s", kDefaultEntryName);
  if (s->silent) {
    std::snprintf(out->names[1], sizeof out->names[1], "%s", "(silent mode)");
    out->count = 1;
    return;
  }
  // The tables have one row more than this limit, for entry 0, so row k + 1 exists for a full list
  // of 16.
  AudioEndpointInfo list[kTolvanMaxEndpoints];
  int n = AudioEndpoint_List(list, kTolvanMaxEndpoints);
  for (int k = 0; k < n; ++k) {
    char* name = out->names[k + 1];
    AudioEndpoint_CopyUtf8(name, sizeof out->names[0], list[k].name);
    // A nameless endpoint still gets a visible entry, numbered by its endpoint index: entry 1
    // reads "Device 0".
    if (!name[0]) std::snprintf(name, sizeof out->names[0], "Device %u", (unsigned)k);
    std::snprintf(out->ids[k + 1], sizeof out->ids[0], "%s", list[k].id);
    out->count++;
  }
}

void build_caps(ReceiverState* s, ReceiverCaps* caps) {
  if (s->asio_active.load()) {
    nlog_raw("[CAPS] ASIO active - keeping last good caps\n");
    return;
  }
  const int index = s->endpoint_index.load();
  // Saved before base_caps clears the struct, so that dop_ladder holds the old gear while the
  // probe runs.
  const int previous_gear = caps->caps.dop_max_gear;
  AudioEndpoint* ep = nullptr;
  AudioEndpointInfo info{};
  if (!s->silent) {
    AepResult res = AEP_OK;
    ep = AudioEndpoint_Open(index, &res);
    if (ep) AudioEndpoint_GetInfo(ep, &info);
  }
  // The endpoint our own audio thread holds open cannot be probed (the probe
  // would find it busy): the caps probed on it before stay.
  if (ep && caps->endpoint_id[0] && std::strcmp(caps->endpoint_id, info.id) == 0) {
    std::lock_guard<std::mutex> lk(s->open_lock);
    if (std::strcmp(s->open_endpoint_id, info.id) == 0) {
      AudioEndpoint_Release(ep);
      nlog_raw("[CAPS] endpoint %d is playing - keeping its caps\n", index);
      return;
    }
  }
  s->dop_ladder.store(previous_gear);
  NbCaps& c = caps->caps;
  base_caps(s, &c);
  // Cleared ahead of the early returns below: caps from silent mode or a failed open must not pass
  // for a probe of a real endpoint in the check above.
  caps->endpoint_id[0] = '\0';
  if (s->silent) {
    c.rate_mask = 0xFF;
    c.bits_mask = 7;
    c.dop_max_gear = 3;
    s->dop_ladder.store(3);
    return;
  }
  if (!ep) return;
  if (info.name[0]) AudioEndpoint_CopyUtf8(c.device_name, sizeof c.device_name, info.name);
  for (int i = 0; i < kNbRateCount; ++i) {
    // Bit i stands for kNbRateTable[i], the index SET_FORMAT tests; if only entries 0 and 3 open,
    // the mask is 0x09.
    if (opens_24(ep, kNbRateTable[i])) c.rate_mask |= 1u << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (probe_exclusive_open_form(ep, 44100, 16, "nat", "nat") == AEP_OK) c.bits_mask |= 1;
  if (opens_24(ep, 44100)) c.bits_mask |= 2;
  if (probe_exclusive_open_form(ep, 44100, 32, "nat", "nat") == AEP_OK) c.bits_mask |= 4;
  int gear = 0;
  // Tried from the highest gear down, the first that opens wins. DoP carries 16 DSD bits per
  // channel in each frame, so gear 1 needs 2822400 / 16 = 176400 Hz and each further gear doubles
  // it.
  if (opens_24(ep, 705600)) gear = 3;
  else if (opens_24(ep, 352800)) gear = 2;
  else if (opens_24(ep, 176400)) gear = 1;
  c.dop_max_gear = (uint8_t)gear;
  s->dop_ladder.store(gear);
  std::snprintf(caps->endpoint_id, sizeof caps->endpoint_id, "%s", info.id);
  AudioEndpoint_Release(ep);
  nlog_raw("[CAPS] endpoint %d '%.60s': rates=0x%02X bits=0x%02X dop=%u\n", index, c.device_name,
           (unsigned)c.rate_mask, (unsigned)c.bits_mask, (unsigned)gear);
}
