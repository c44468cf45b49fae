// The network bridge in the core: the probe that tells the Config pane
// whether a receiver answers and what it plays, the push of a newly chosen
// receiver endpoint, the bridge's settings handed to the file engine at
// start-up, and the bridge's part of each frame (the failure notice and the
// probe's result).
//
// Contract:
// - Every function here runs on the main thread. The probe and the endpoint
//   push each run on a thread of their own, at most one of each, joined by
//   the main thread (when it starts the next one and in bridge_stop).
// - The probe thread works on a copy of the configured host and touches
//   neither the record nor the engine: it hands its result over under a
//   lock, and bridge_frame publishes it into the main-thread values below
//   (deciding there, with the engine, whether a refusal only means that this
//   player's own session holds the receiver).
// - A receiver found by discovery is used for this run (the engine is told,
//   and the log says so); it never replaces naa_host, so Config.cfg keeps
//   what the user set.
#pragma once

struct AppContext;

enum NbProbeState {
  NB_PROBE_NOT_TESTED = 0,
  NB_PROBE_PROBING = 1,
  NB_PROBE_UNREACHABLE = 2,
  NB_PROBE_OK = 3,
  NB_PROBE_NO_BRIDGE = 4,
  NB_PROBE_BUSY = 5,
};

// Main thread only: the last published probe.
extern int g_nb_probe_state;
extern char g_nb_probe_info[96];     // the one-line text of the Config pane
extern char g_nb_probe_info_ok[96];  // the text of the last probe that reached a receiver

// The bridge settings of Config.cfg to the file engine, and the player's
// version for the handshake; the failure notice starts from the present.
void bridge_startup(AppContext* c, const char* version);
// Starts a probe unless one runs; true when a probe thread runs now.
bool nb_probe_start(AppContext* c);
// Selects the receiver's endpoint `sel` (its index in the receiver's list):
// stored in naa_device_sel, given to the engine, and pushed to the receiver
// over a short control connection in the background; quick successive
// choices coalesce (the newest wins). `why` names the trigger for the log.
void nb_apply_bridge_device(AppContext* c, int sel, const char* why);
// The bridge's step of the frame: the failure notice (on the bridge route
// only), the probe's result, the join of finished threads.
void bridge_frame(AppContext* c);
// Joins the probe and push threads (each ends within its network
// time-outs). Teardown, before the engine goes.
void bridge_stop();
