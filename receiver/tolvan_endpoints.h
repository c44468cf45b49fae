// Endpoint list and capabilities of the receiver.
//
// The list is read once at start-up (main thread) and never rebuilt: entry 0
// is the system default endpoint, entries 1..16 the endpoints of the endpoint
// layer in its order (entry k = endpoint_index k - 1). In silent mode entry 1
// is "(silent mode)". After start-up it is read-only, so any thread reads it.
//
// The capabilities of the current endpoint are found by opening it
// exclusively at each candidate format (an endpoint's own format list is not
// trusted). build_caps runs on the main thread at start-up and afterwards only
// on the network thread, which owns ReceiverCaps.
#pragma once

#include "bridge/nb_codec.h"

struct ReceiverState;

inline constexpr int kTolvanMaxEndpoints = 16;
inline constexpr char kDefaultEntryName[] = "Windows Default";

struct ReceiverEndpoints {
  char names[kTolvanMaxEndpoints + 1][80] = {};
  char ids[kTolvanMaxEndpoints + 1][128] = {};
  int count = 0;  // entries after entry 0 (0..16)
};

struct ReceiverCaps {
  NbCaps caps{};
  char endpoint_id[128] = "";  // endpoint the caps were probed on ("" none)
  uint64_t last_heal_ms = 0;   // time of the last self-heal
  int healed_once = 0;
};

void endpoints_build(const ReceiverState* s, ReceiverEndpoints* out);
// Fills caps for the current endpoint (s->endpoint_index) and s->dop_ladder.
void build_caps(ReceiverState* s, ReceiverCaps* caps);
