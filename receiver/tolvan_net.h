// Network thread of the receiver: its side of the ZORV-NB protocol.
//
// One loop owns every socket: the control listener (TCP, ctrl port), the
// audio listener (TCP, audio port), one control and one audio connection at a
// time, and the UDP beacon. Each round waits (poll) for a listener, the control
// connection or a console key, or for the next timed job, at most 50 ms; the
// audio connection is read in every round. It answers
// the control messages, hands formats to the audio thread and waits for the
// result, pushes received audio into the receive ring, sends STATUS every
// 50 ms to a connected control client and the beacon every 2 s, carries out
// endpoint switches (client, console keys, window) and, in dashboard mode,
// reads the keys and redraws the dashboard. It never touches an audio device
// and is the only sender on the control connection.
//
// Guards against peers that are not the session's player:
// - the audio connection is accepted only from the control peer's address;
// - a control connection without a HELLO, or an audio connection that is not
//   bound by its HELLO, is closed after the idle time (SONAVEIL_NB_IDLE_MS);
// - a frame larger than the receive buffer, a bad magic or a failed partial
//   send closes that connection; audio payloads that are not whole frames of
//   the armed stream are dropped and counted, so channels never shift.
// Further clients wait in the listen backlog (2) unserved while a slot is held.
#pragma once

#include <cstdint>
#include <vector>

struct ReceiverState;
struct ReceiverEndpoints;
struct ReceiverCaps;

struct TolvanNetOptions {
  bool dashboard = false;            // console dashboard mode: keys and redraws
  std::vector<uint32_t> beacon_to;   // beacon destinations (host order)
};

// SONAVEIL_NB_BEACON_ADDRS (comma-separated dotted IPv4), default
// 127.0.0.1 and 255.255.255.255.
std::vector<uint32_t> tolvan_beacon_destinations();

// Runs until s->running is 0. `dev` is read-only; `caps` belongs to this
// thread from now on.
void tolvan_net_thread(ReceiverState* s, const ReceiverEndpoints* dev, ReceiverCaps* caps, TolvanNetOptions opt);
