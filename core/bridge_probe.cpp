// The network bridge in the core: probe, endpoint push, start-up settings
// and the frame's failure notice.
#include "core/bridge_probe.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/process_log.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "output/net_bridge_client.h"

int g_nb_probe_state = NB_PROBE_NOT_TESTED;
char g_nb_probe_info[96] = "";
// The text of the last successful probe, kept apart so that take_probe_result can put it back when
// a later probe is refused during a live session.
char g_nb_probe_info_ok[96] = "";

namespace {

constexpr int kDiscoverHosts = 4;

// What a probe found, handed from its thread to the main thread.
struct NbProbeResult {
  int state = NB_PROBE_NOT_TESTED;
  char info[96] = "";
  char host[64] = "";
  bool discovered = false;  // the host came from the beacon, not from naa_host
  int max_rate = 0;
  char err[160] = "";
  int err_kind = NB_ERRK_NONE;
};

std::thread s_probe_thread;  // [main]
std::mutex s_probe_mu;       // the two below
bool s_probe_ready = false;
NbProbeResult s_probe_result;

std::thread s_switch_thread;  // [main]
// Set to 1 by nb_apply_bridge_device before it starts a push thread and cleared by that thread as
// it ends, so at most one push thread runs.
std::atomic<int> s_nb_switch_busy{0};
// The endpoint waiting to be pushed, -1 for none. A newer choice overwrites an older one, and
// taking it by exchange(-1) means a choice is sent once.
std::atomic<int> s_nb_dev_want{-1};

int s_nb_fail_seen = 0;  // [main] the engine's failure count at the last notice

// The DSD multiple of the receiver's highest DoP gear, 0 for none.
int dop_multiple(int gear) { return gear >= 1 && gear <= 3 ? 64 << (gear - 1) : 0; }

// Runs on the probe thread and touches none of the globals of this file: all it finds goes into
// the returned result. An empty configured host means discovery decides, and the first host found
// is used.
NbProbeResult run_probe(const std::string& configured) {
  NbProbeResult r;
  std::string host = configured;
  char hosts[kDiscoverHosts][64];
  if (host.empty()) {
    if (NbClient_Discover(hosts, kDiscoverHosts, NbClient_DiscoverListenMs()) <= 0) {
      r.state = NB_PROBE_NO_BRIDGE;
      std::snprintf(r.info, sizeof r.info, "[NO BRIDGE FOUND]");
      write_log("[NB-PROBE] no bridge answered the discovery broadcast (set naa_host= in Config.cfg for a fixed "
                "address)");
      return r;
    }
    host = hosts[0];
    r.discovered = true;
  }
  NetBridgeClient* nb = NbClient_Create();
  int rc = -1;
  if (nb) {
    rc = NbClient_ConnectCtrl(nb, host.c_str());
    // Only an unreachable configured host leads to discovery. A busy one keeps its verdict, so the
    // probe does not wander off to another bridge while the chosen one is in use.
    if (rc != 0 && !r.discovered && NbClient_GetErrorKind(nb) == NB_ERRK_UNREACHABLE) {
      write_logf("[NB-PROBE] configured host %s unreachable - LAN discovery fallback", host.c_str());
      if (NbClient_Discover(hosts, kDiscoverHosts, NbClient_DiscoverListenMs()) > 0) {
        host = hosts[0];
        r.discovered = true;
        rc = NbClient_ConnectCtrl(nb, host.c_str());
      }
    }
  }
  // Copied after the possible fallback, so it names the host tried last, whether or not the
  // connection succeeded.
  std::snprintf(r.host, sizeof r.host, "%s", host.c_str());
  if (rc == 0) {
    char name[64] = "";
    NbClient_DeviceName(nb, name, sizeof name);
    r.max_rate = NbClient_MaxRateHz(nb);
    // With no device name, a rate of 768000 and gear 2, the tail reads "[768kHz/DoP128]" after
    // "bridge @" and the host, since dop_multiple(2) is 64 << 1.
    char line[128];
    std::snprintf(line, sizeof line, "%.40s @ %.40s [%dkHz/DoP%d]", name[0] ? name : "bridge", host.c_str(),
                  r.max_rate / 1000, dop_multiple(NbClient_DopMaxGear(nb)));
    std::snprintf(r.info, sizeof r.info, "%.95s", line);  // the pane's line holds 95
    r.state = NB_PROBE_OK;
    NbClient_Disconnect(nb);
  } else {
    // The error text and kind are read before the client is destroyed below. If no client could be
    // created the kind stays NB_ERRK_NONE, which ends as unreachable.
    if (nb) {
      std::snprintf(r.err, sizeof r.err, "%s", NbClient_GetError(nb));
      r.err_kind = NbClient_GetErrorKind(nb);
    }
    r.state = r.err_kind == NB_ERRK_BUSY ? NB_PROBE_BUSY : NB_PROBE_UNREACHABLE;
    std::snprintf(r.info, sizeof r.info, r.state == NB_PROBE_BUSY ? "%.40s [BUSY]" : "%.40s [UNREACHABLE]",
                  host.c_str());
  }
  NbClient_Destroy(nb);
  return r;
}

void probe_thread(std::string configured) {
  NbProbeResult r = run_probe(configured);
  // The result and its ready flag change under one lock, so the main thread can't see the flag
  // without the complete result.
  std::lock_guard<std::mutex> lk(s_probe_mu);
  s_probe_result = r;
  s_probe_ready = true;
}

// The probe's result into the main thread's values.
void take_probe_result(AppContext* c) {
  NbProbeResult r;
  {
    // Clearing the flag while copying makes a result count once. With nothing ready the function
    // returns here, which makes it cheap enough to call every frame.
    std::lock_guard<std::mutex> lk(s_probe_mu);
    if (!s_probe_ready) return;
    s_probe_ready = false;
    r = s_probe_result;
  }
  // Setting the ready flag is the thread's last work, so this join has next to nothing to wait
  // for.
  if (s_probe_thread.joinable()) s_probe_thread.join();
  FFmpegPlayer* p = c->ffmpeg_player;
  if (r.state == NB_PROBE_OK) {
    std::memcpy(g_nb_probe_info, r.info, sizeof g_nb_probe_info);
    std::memcpy(g_nb_probe_info_ok, r.info, sizeof g_nb_probe_info_ok);
    FFmpegPlayer_NoteNaaCapsMaxRate(r.max_rate);
    if (r.discovered) {
      FFmpegPlayer_SetNaaFoundHost(p, r.host);
      write_logf("[NB-PROBE] discovered bridge %s used for this session (naa_host in Config.cfg unchanged: '%s')",
                 r.host, c->naa_host.c_str());
    }
  } else if (r.state != NB_PROBE_NO_BRIDGE && FFmpegPlayer_NaaConnected(p)) {
    // The receiver refuses a second control connection while this player
    // streams to it: the last good verdict stands.
    r.state = NB_PROBE_OK;
    if (g_nb_probe_info_ok[0]) std::memcpy(g_nb_probe_info, g_nb_probe_info_ok, sizeof g_nb_probe_info);
    write_logf("[NB-PROBE] probe refused while NAA session live - verdict kept (kind=%d, %s)", r.err_kind, r.err);
  } else {
    std::memcpy(g_nb_probe_info, r.info, sizeof g_nb_probe_info);
    if (r.state != NB_PROBE_NO_BRIDGE) write_logf("[NB-PROBE] state=%d %s (%s)", r.state, g_nb_probe_info, r.err);
  }
  g_nb_probe_state = r.state;
  write_logf("[NB-PROBE] state=%d %s", g_nb_probe_state, g_nb_probe_info);
  g_force_redraw = 1;
}

// Sends pending endpoints over one control connection until none is left. If 5 and then 3 are
// chosen while 2 is being sent, 3 has replaced 5 by the time the loop looks again, and 5 is never
// sent.
void device_switch_thread(std::string host) {
  int idx = s_nb_dev_want.exchange(-1);
  if (idx != -1) {
    NetBridgeClient* nb = NbClient_Create();
    if (!nb || NbClient_ConnectCtrl(nb, host.c_str()) != 0) {
      // The choice is not lost here: nb_apply_bridge_device gave it to the engine before the push
      // began.
      write_logf("[Config] NAA endpoint push skipped (bridge busy/unreachable); endpoint %d applies at next play", idx);
    } else {
      while (idx != -1) {
        if (NbClient_SetDevice(nb, idx) != 0) {
          write_logf("[Config] NAA endpoint %d push failed: %s (applies at next play)", idx, NbClient_GetError(nb));
          break;
        }
        write_logf("[Config] NAA endpoint %d pushed to the bridge (no session)", idx);
        idx = s_nb_dev_want.exchange(-1);
      }
    }
    NbClient_Destroy(nb);
  }
  // This must stay the last step, because bridge_frame and nb_apply_bridge_device join the thread
  // once they see 0 and would otherwise stall the main thread.
  s_nb_switch_busy = 0;
}

}  // namespace

void bridge_startup(AppContext* c, const char* version) {
  NbClient_SetClientVersion(version);
  // Takes the present failure count as the baseline, so that bridge_frame reports only failures
  // counted after start-up.
  s_nb_fail_seen = FFmpegPlayer_NaaFailure(nullptr, 0);
  g_nb_probe_state = NB_PROBE_NOT_TESTED;
  g_nb_probe_info[0] = g_nb_probe_info_ok[0] = '\0';
  if (!c || !c->ffmpeg_player) return;
  FFmpegPlayer_SetNaaHost(c->ffmpeg_player, c->naa_host.c_str());
  // A negative selection means no endpoint was chosen, and the engine is then told nothing.
  if (c->naa_device_sel >= 0) FFmpegPlayer_SetNaaDevice(c->ffmpeg_player, c->naa_device_sel);
}

bool nb_probe_start(AppContext* c) {
  if (!c) return false;
  // A running probe counts as started, so repeated requests do not pile up threads.
  if (g_nb_probe_state == NB_PROBE_PROBING) return true;
  // A probe that ended and was not taken yet is done with; its result is
  // replaced by this one.
  take_probe_result(c);
  std::snprintf(g_nb_probe_info, sizeof g_nb_probe_info, "[PROBING...]");
  g_nb_probe_state = NB_PROBE_PROBING;
  g_force_redraw = 1;
  // Assigning to a std::thread that is still joinable ends the program, so the old one is joined
  // first.
  if (s_probe_thread.joinable()) s_probe_thread.join();
  try {
    s_probe_thread = std::thread(probe_thread, c->naa_host);
  } catch (...) {
    // The state has to leave NB_PROBE_PROBING here, or the early return above would report every
    // later request as already running.
    g_nb_probe_state = NB_PROBE_NOT_TESTED;
    write_log("[NB-PROBE] probe thread could not be started");
    return false;
  }
  return true;
}

void nb_apply_bridge_device(AppContext* c, int sel, const char* why) {
  if (!c) return;
  c->naa_device_sel = sel;
  // The engine gets the choice whatever becomes of the push below, which only brings the change to
  // the bridge sooner.
  FFmpegPlayer_SetNaaDevice(c->ffmpeg_player, sel);
  const char* found = NbClient_SharedDevName(sel);
  const std::string name = found ? found : "?";
  char text[96];
  const char* suffix = " [push]";
  int idle = 0;
  // The test and the claim are one atomic step: either this call owns the flag and starts a
  // thread, or a running thread is left to pick up the choice.
  if (!s_nb_switch_busy.compare_exchange_strong(idle, 1)) {
    // A push runs: it takes the newest choice before it ends.
    s_nb_dev_want.exchange(sel);
    std::snprintf(text, sizeof text, "NAA dev: %.36s (applying)", name.c_str());
  } else {
    NbCapsSnapshot snap;
    std::string host;
    // The host in the client's snapshot comes first, as it may be a discovered one that naa_host
    // does not name. The configured host is next, then the local machine.
    if (NbClient_GetSnapshot(&snap, (int)sizeof snap) && snap.host[0]) host = snap.host;
    else if (!c->naa_host.empty()) host = c->naa_host;
    else host = "127.0.0.1";
    // Stored before the thread starts, because the thread reads it first and ends at once on -1.
    s_nb_dev_want.exchange(sel);
    // The last push has ended (it cleared the busy flag as its last step).
    if (s_switch_thread.joinable()) s_switch_thread.join();
    try {
      s_switch_thread = std::thread(device_switch_thread, host);
      std::snprintf(text, sizeof text, "NAA dev: %.36s (applying)", name.c_str());
    } catch (...) {
      // Without a thread nobody else would clear the flag, and later choices would only be stored,
      // never pushed.
      s_nb_switch_busy = 0;
      s_nb_dev_want = -1;
      std::snprintf(text, sizeof text, "NAA dev: %.40s", name.c_str());
      suffix = "";
    }
  }
  show_toast(c, text, 1800);
  write_logf("[Config] NAA bridge endpoint -> %d (%.48s) via %s%s", sel, name.c_str(), why ? why : "?", suffix);
}

bool nb_switch_busy() { return s_nb_switch_busy.load() != 0; }

void bridge_frame(AppContext* c) {
  if (!c) return;
  char text[160];
  // The count is compared for change only, so several failures between two frames raise one
  // notice, with the text this call returned.
  const int seq = FFmpegPlayer_NaaFailure(text, sizeof text);
  if (seq != s_nb_fail_seen) {
    s_nb_fail_seen = seq;
    // A failure counted while another route plays is consumed unseen.
    if (c->dac_output_device == FFP_ROUTE_BRIDGE) {
      char msg[100];
      std::snprintf(msg, sizeof msg, "NAA: %.90s", text);
      show_toast(c, msg, 6000);
    }
    // A Play whose handshake failed has stopped: so has the local track.
    if (FFmpegPlayer_NaaOpenFailed(c->ffmpeg_player) && !FFmpegPlayer_IsPlaying(c->ffmpeg_player) &&
        c->play_mode.load() == APP_PLAY_LOCAL)
      c->music_playing.store(0);
  }
  // The state stays shown for as long as the feed waits for the receiver.
  if (c->dac_output_device == FFP_ROUTE_BRIDGE && FFmpegPlayer_NaaWaiting(c->ffmpeg_player, text, sizeof text) &&
      c->output_mode_msg_until < SDL_GetTicks() + 200) {
    // Raised only when output_mode_msg_until is less than 200 ms ahead: at tick 5000 an end of
    // 5100 lets it through and 5200 does not. A longer message is therefore not cut short by the
    // waiting state.
    char msg[100];
    std::snprintf(msg, sizeof msg, "NAA: %.90s", text);
    show_toast(c, msg, 1000);
  }
  take_probe_result(c);
  // The busy flag is tested first, so the frame never waits for a push still talking to the
  // bridge.
  if (!s_nb_switch_busy.load() && s_switch_thread.joinable()) s_switch_thread.join();
}

void bridge_stop() {
  // Waits for a running probe to finish. The join comes before the lock, since the probe thread
  // needs that mutex to deliver its result and joining while holding it would deadlock.
  if (s_probe_thread.joinable()) s_probe_thread.join();
  {
    std::lock_guard<std::mutex> lk(s_probe_mu);
    s_probe_ready = false;
  }
  // The result was dropped above, so a probe still marked as running returns to untested and
  // nb_probe_start can begin a new one.
  if (g_nb_probe_state == NB_PROBE_PROBING) g_nb_probe_state = NB_PROBE_NOT_TESTED;
  if (s_switch_thread.joinable()) s_switch_thread.join();
}
