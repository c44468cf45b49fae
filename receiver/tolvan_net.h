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
// - while a session holds the receiver, another player's HELLO gets the busy
//   answer and its connection is closed; a session whose client reads nothing
//   for the stall time (SONAVEIL_NB_STALL_MS) ends, as does one that can no
//   longer be sent to.
// The beacon goes out on every up IPv4 interface, each carrying that
// interface's own address (to its broadcast address), and to 127.0.0.1.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/net_socket.h"

struct ReceiverState;
struct ReceiverEndpoints;
struct ReceiverCaps;

struct TolvanNetOptions {
  bool dashboard = false;            // console dashboard mode: keys and redraws
  std::vector<uint32_t> beacon_to;   // beacon destinations (host order); empty: every interface
};

// SONAVEIL_NB_BEACON_ADDRS (comma-separated dotted IPv4) when set, else
// empty (every up interface and loopback).
std::vector<uint32_t> tolvan_beacon_destinations();

// One beacon datagram: where it goes and the address it names.
struct TolvanBeaconTarget {
  uint32_t to;    // host order
  uint32_t addr;  // the receiver's address on the way there
};
// The beacons of one round for `to` (empty: every interface) over the given
// interfaces: loopback is named 127.0.0.1; a destination inside an
// interface's subnet, or its broadcast, names that interface's address; the
// limited broadcast 255.255.255.255 becomes one directed broadcast per
// interface. Interfaces that are down, loopback or point-to-point are left
// out.
std::vector<TolvanBeaconTarget> tolvan_beacon_targets(const std::vector<uint32_t>& to,
                                                      const std::vector<NetIface>& ifaces);

// Runs until s->running is 0. `dev` is read-only; `caps` belongs to this
// thread from now on.
void tolvan_net_thread(ReceiverState* s, const ReceiverEndpoints* dev, ReceiverCaps* caps, TolvanNetOptions opt);
