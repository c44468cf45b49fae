// Native DSD output of the receiver through an ASIO-style driver (the host in
// output/asio_output.h), with the choice of driver for the current endpoint.
//
// Contract:
// - Audio thread only: open, pump, flush and close run there, and the session
//   (ReceiverState::asio) belongs to it. Other threads read only the atomics
//   asio_active, asio_native and asio_gear.
// - The installed drivers are the host's driver catalogue (AsioDrivers.cfg,
//   platform/asio_catalogue.h), read at each open in catalogue order.
//   --asio-driver names one as the host matches it (its description, else its
//   name); the automatic choice matches the endpoint's label against the
//   catalogue names.
// - A failed open returns -1 and leaves no session; the caller then marks ASIO
//   unavailable for the run and falls back to DoP.
// - The pump moves whole left/right byte pairs from the receive ring to the
//   session as one float per DSD bit; the host's Write is its only pacing (at
//   most about 900 ms of retries per block).
// - A stream goes to the driver only once the ring holds its prime (380 ms
//   for a new session, 150 ms after a flush or once the driver has played
//   all it had), or once a STOP asks for it to play out: the driver plays
//   idle before the stream, never in driblets inside it.
#pragma once

#include <string>
#include <vector>

struct ReceiverState;

// Opens a native DSD session for `gear` (1..3) on the driver chosen for the
// current endpoint, or keeps the live one of the same gear. 0 when a session
// is live (asio_active set), -1 otherwise.
int tolvan_asio_open(ReceiverState* s, int gear);
// One round of moving ring bytes to the live session.
void tolvan_asio_pump(ReceiverState* s);
// Drops what the session has queued; what follows is primed again.
void tolvan_asio_flush(ReceiverState* s);
// Stops and destroys a live session ("[ASIO] session closed"); nothing when none.
void tolvan_asio_close(ReceiverState* s);

// The automatic driver choice for an endpoint label among driver names in
// catalogue order: the first driver with a telling name token (longer than 3
// characters, not a generic word such as "asio" or "usb") that occurs in the
// label, ignoring ASCII case; else the first named iBasso or BRAVO; else the
// first. -1 for an empty list. *by_token tells whether a token matched.
int tolvan_asio_pick_driver(const std::string& label, const std::vector<std::string>& names, bool* by_token);
