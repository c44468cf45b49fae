// Native DSD output of the receiver through an ASIO driver: the audio
// thread's seam for it. The ASIO host is not built yet on Linux, so opening a
// session fails with a plain "not built" line and the audio thread falls back
// to DoP for the rest of the run; the other calls then have nothing to do.
// Audio thread only.
#pragma once

struct ReceiverState;

// Opens a native DSD session for `gear` (1..3) on the driver chosen for the
// current endpoint. 0 when a session is live (asio_active set), -1 otherwise.
int tolvan_asio_open(ReceiverState* s, int gear);
// One round of moving ring bytes to the live session.
void tolvan_asio_pump(ReceiverState* s);
// Drops what the session has queued.
void tolvan_asio_flush(ReceiverState* s);
// Stops and destroys a live session ("[ASIO] session closed"); nothing when none.
void tolvan_asio_close(ReceiverState* s);
