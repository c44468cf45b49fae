// FFmpegPlayer: the network bridge route. Connects the engine's bridge
// client to the receiver (configured, found by its beacon, or this machine),
// selects the receiver's endpoint, arms the stream (24-bit PCM at the ring's
// rate, or DSD from the synchronous PCM-to-DSD converter) and runs the one
// feed thread that drains the PCM ring through the consumer stage
// (engine/consumer_stage.h), one block of about 20 ms per step on a
// microsecond schedule, trimmed from the receiver's STATUS reports so that
// about 150 ms stay buffered there. The route's own part is the pacing, the
// fades, the flushes, what the receiver still holds, and a receiver that goes
// away and comes back.
//
// The client: the main thread calls it while the feed is stopped, and for
// endpoint and format changes under FfpBridge::cs, which the feed takes
// around a reconnect. Sends, flushes and the status pump run on the feed
// thread alone while it runs (the client's own lock orders the pump against
// the main thread's requests).
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/process_log.h"
#include "bridge/nb_codec.h"
#include "dsd/pcm_to_dsd.h"
#include "engine/ffmpeg_player_internal.h"
#include "output/net_bridge_client.h"
#include "platform/platform_event.h"

namespace {

constexpr int kMaxBlock = 32768;      // frames of one block at the highest ring rates
constexpr int kQuantumMs = 20;        // one block of audio per step
constexpr int kStatusEveryMs = 50;    // the status pump
constexpr int kReconnectEveryMs = 2000;
constexpr int kTargetBufferMs = 150;  // what the trim steers the receiver toward
constexpr int kFlushLowMs = 60;        // a flush waits for the new position while the receiver holds more
constexpr int kTrimMaxPpm = 4000;
constexpr const char* kLocalReceiver = "127.0.0.1";
constexpr int kGiveUpSilences = 10;   // silent this many times over: the connection is dead
constexpr const char* kWaitingText = "receiver lost, reconnecting";

// Reports stop for this long (20 of them by default): the receiver is gone,
// stopped, or the link is down. SONAVEIL_NB_SILENT_MS.
int silent_ms() {
  static const int ms = [] {
    const char* v = std::getenv("SONAVEIL_NB_SILENT_MS");
    const long n = v && *v ? std::strtol(v, nullptr, 10) : 1000;
    return (int)std::clamp<long>(n, 100, 60000);
  }();
  return ms;
}

}  // namespace

// The route's record. Fields are tagged like the engine's (ffmpeg_player_internal.h).
struct FfpBridge {
  std::mutex host_mu;              // host and found: set on main, read by the feed's handshake
  std::string host;                // [host_mu] the configured receiver, "" = discover
  std::string found;               // [host_mu] a receiver found by discovery, this run only
  std::atomic<int> dev_sel{-1};    // [atomic; written on main] endpoint after each connect
  NetBridgeClient* nb = nullptr;   // [main; the feed while it runs]

  // What a reconnect needs: the host the session talks to and the armed
  // stream. [cs; fmt_type also read by the feed's blocks]
  std::mutex cs;
  std::string session_host;
  std::atomic<int> fmt_type{-1};  // NB_STREAM_PCM / NB_STREAM_DSD, -1 none
  int fmt_rate = 0, fmt_gear = 0;

  std::thread thread;              // [main]
  std::atomic<int> running{0};     // [atomic; written on main]
  FfpThreadEnd end;
  FfpStage stage;                  // [consumer] allocated by main before the feed starts
  std::vector<float> fade_buf;     // [consumer] a block while it fades

  std::atomic<int> flush_req{0};   // set by seek and format changes; the feed sends FLUSH
  std::atomic<int> fade_level{1000}, fade_dir{0}, fade_step{333};
  // The handshake runs on the feed thread, before its first block.
  std::atomic<int> opening{0};     // [atomic] set on main by the open, cleared by the feed
  std::atomic<int> open_failed{0}; // [atomic; feed, reset on main] the handshake failed
  std::atomic<int> abort{0};       // [atomic; main] a stop ends the handshake
  int open_rate = 0;               // [main before the feed starts] the PCM rate asked for
  std::mutex wait_mu;
  std::string wait_text;           // [wait_mu] what the handshake waits for
  std::atomic<int> lost{0};        // [atomic; written by the feed] the receiver went away
  std::atomic<int> silent{0};      // [atomic; written by the feed] ... or stopped reporting: nothing is sent
  uint64_t replay = 0;             // [feed] bytes the lost receiver had not reported played
  unsigned reports = 0;            // [feed] its report count at the last pump
  int64_t report_at_us = 0;        // [feed] when that count last moved
  std::atomic<int> parked{0};      // [atomic; feed, reset on main] the feed is parked at the end of the file
  std::atomic<int> drained{0};     // [atomic; feed] ... and the receiver has played out what it held

  // Pacing and what the receiver holds. [consumer; reset on main before the feed starts]
  int64_t clock_us = 0, trim_ppm = 0;
  int64_t lead_us = 0;             // audio still to send at once, ahead of the schedule (after a flush)
  int status_ms = 0;               // the receiver's buffer at the last pump
  int64_t status_at_us = 0;        // when it was read
  int64_t sent_us = 0;             // audio sent in all
  int64_t sent_at_status_us = 0;   // ... when the buffer was read
  int64_t park_at_us = 0;
  int park_ms = 0;
};

namespace {

std::atomic<unsigned> s_pcm_send_errors{0}, s_dsd_send_errors{0}, s_starve{0}, s_reconnect_fail{0};
bool log_due(std::atomic<unsigned>& site, unsigned every) { return site.fetch_add(1) % every == 0; }

// The last failure, for the frame loop's notice: written on main by an open
// that failed and by the feed when the receiver goes away.
std::mutex s_fail_mu;
char s_fail_text[160] = "";
int s_fail_seq = 0;
std::atomic<int> s_caps_max_rate{0};

void publish_failure(const char* text) {
  std::lock_guard<std::mutex> lk(s_fail_mu);
  std::snprintf(s_fail_text, sizeof s_fail_text, "%s", text);
  ++s_fail_seq;
}

// The feed's handshake publishes its failure once playback has stopped.
thread_local std::string* t_deferred_fail = nullptr;

// The open failed: the reason for the frame loop, and the log.
void nb_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void nb_fail(const char* fmt, ...) {
  char text[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (t_deferred_fail)
    *t_deferred_fail = text;
  else
    publish_failure(text);
  ffp_logf("[NB] open failed: %s", text);
}

void set_wait(FfpBridge* b, const std::string& text) {
  std::lock_guard<std::mutex> lk(b->wait_mu);
  b->wait_text = text;
}

int64_t nb_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits `us` on the microsecond clock, or less when a flag change wakes the
// ring's waiters (a stop, a seek) with at least a millisecond to go.
void nb_wait_us(FFmpegPlayer* p, uint64_t ticket, int64_t us) {
  const int64_t due = nb_now_us() + us;
  if (us > 2000) {
    PcmRing_WaitWake(p->ring, ticket, (int)(us / 1000) - 1);
    if (PcmRing_Ticket(p->ring) != ticket) return;
  }
  const int64_t left = due - nb_now_us();
  if (left > 0) std::this_thread::sleep_for(std::chrono::microseconds(left));
}

FfpBridge* bridge_of(FFmpegPlayer* p) {
  if (!p->bridge) p->bridge = new (std::nothrow) FfpBridge();
  return p->bridge;
}

// The gear code a DSD stream is announced with: what the converter really
// runs (512 runs as 256, gear 3).
int gear_code(int gear) { return nb_gear_of_multiple(nb_bridge_multiple(ffp_dsd_gear(gear))); }

int feed_block_frames(int ring_rate) {
  if (ring_rate <= 0) return 1024;
  if (ring_rate < 12800) return 256;
  return std::min(ring_rate * kQuantumMs / 1000, kMaxBlock);
}

// What the receiver holds: its buffer at the last report, plus what was sent
// since, less what it has played since. Consumer only.
int64_t held_us(FfpBridge* b) {
  if (b->status_at_us == 0) return b->sent_us;
  const int64_t h =
      (int64_t)b->status_ms * 1000 + (b->sent_us - b->sent_at_status_us) - (nb_now_us() - b->status_at_us);
  return std::max<int64_t>(h, 0);
}

void reset_held(FfpBridge* b) {
  b->status_ms = 0;
  b->status_at_us = nb_now_us();
  b->sent_at_status_us = b->sent_us;
}

// ---- the route's output, as the consumer stage calls it ------------------------

// The bridge stream is always stereo: a mono ring plays on both channels.
void route_pcm_format(FFmpegPlayer*, void*, int, FfpRouteFormat* f) {
  f->channels = 2;
  f->repeat = 1;
}

bool route_carries_dsd(FFmpegPlayer* p, void* out, int) {
  FfpBridge* b = static_cast<FfpBridge*>(out);
  return p->p2d && b->fmt_type == NB_STREAM_DSD;
}

// The fade: a straight ramp from the level the block starts at to the
// level it ends at. Returns the block to send (the fade copy when it fades).
const float* apply_fade(FfpBridge* b, const float* pcm, int frames) {
  const int lvl = b->fade_level.load(), dir = b->fade_dir.load();
  if (lvl >= 1000 && dir == 0) return pcm;
  const int x = std::clamp(lvl + dir * b->fade_step.load(), 0, 1000);
  b->fade_level = x;
  // A finished rise is steady again.
  if (dir > 0 && x >= 1000) b->fade_dir = 0;
  const float a = (float)lvl / 1000.0f, t = (float)x / 1000.0f - a;
  if (t == 0.0f && a == 1.0f) return pcm;
  const int n = frames * 2;
  if ((int)b->fade_buf.size() < n) return pcm;  // sized for the largest block at feed start
  for (int k = 0; k < n; k++) b->fade_buf[(size_t)k] = pcm[k] * (a + (float)(k + 1) * t / (float)n);
  return b->fade_buf.data();
}

int route_write_pcm(FFmpegPlayer* p, void* out, const float* pcm, int frames, int) {
  FfpBridge* b = static_cast<FfpBridge*>(out);
  const float* send = apply_fade(b, pcm, frames);
  if (NbClient_SendPCM24(b->nb, send, frames, 2) != 0) {
    if (log_due(s_pcm_send_errors, 100)) ffp_logf("[NB-FEED] PCM send failed: %s", NbClient_GetError(b->nb));
    return -1;
  }
  const int rate = ffp_ring_rate(p);
  if (rate > 0) b->sent_us += (int64_t)frames * 1000000 / rate;
  return frames;
}

int route_write_dsd(FFmpegPlayer* p, void* out, const float* dsd, int dsd_frames) {
  FfpBridge* b = static_cast<FfpBridge*>(out);
  if (NbClient_SendDSD(b->nb, dsd, dsd_frames, 2) != 0) {
    if (log_due(s_dsd_send_errors, 100)) ffp_logf("[NB-FEED] DSD send failed: %s", NbClient_GetError(b->nb));
    ffp_set_link_state(p, FFP_LINK_ERROR, FFP_LINK_R_WRITE_FAILED);
    return -1;
  }
  const int bitclock = p->p2d ? PcmToDsd_GetBitclock(p->p2d) : 0;
  if (bitclock > 0) b->sent_us += (int64_t)dsd_frames * 1000000 / bitclock;
  return dsd_frames;
}

int route_latency_us(FFmpegPlayer*, void* out) {
  return (int)std::min<int64_t>(held_us(static_cast<FfpBridge*>(out)), 60000000);
}

const FfpRoute kBridgeRoute = {
    "[NB-FEED]",      "DSD mode but the bridge stream is not armed for DSD - nothing sent",
    route_pcm_format, route_carries_dsd,
    route_write_pcm,  route_write_dsd,
    route_latency_us,
};

// ---- connecting --------------------------------------------------------------------

// Arms the stream; the armed format is kept for a reconnect. [main, or the feed with cs]
int arm_stream(FfpBridge* b, int type, int rate, int gear) {
  if (NbClient_SetFormat(b->nb, type, rate, 24, 2, gear) != 0) return -1;
  b->fmt_type = type;
  b->fmt_rate = rate;
  b->fmt_gear = gear;
  return 0;
}

void select_endpoint(FfpBridge* b, bool log_failure) {
  const int sel = b->dev_sel.load();
  if (sel < 0) return;
  if (NbClient_SetDevice(b->nb, sel) != 0 && log_failure)
    ffp_logf("[NB] endpoint select %d failed: %s (continuing with the bridge default)", sel,
             NbClient_GetError(b->nb));
}

// The first host a discovery heard that is not `tried`; "" when none.
std::string discover_other(FfpBridge* b, const std::string& tried, int* heard) {
  set_wait(b, "looking for a receiver");
  char hosts[4][64];
  const int n = NbClient_Discover(hosts, 4, NbClient_DiscoverListenMs(), &b->abort);
  *heard = n;
  for (int i = 0; i < n; i++)
    if (tried != hosts[i]) return hosts[i];
  return "";
}

// Connects the client (control and audio): the configured host, else the
// one found before, else one the beacon names, else this machine; a host
// that does not answer makes way for one the beacon names, for this
// session. False with the failure published.
bool connect_receiver(FfpBridge* b) {
  std::string configured, found;
  {
    std::lock_guard<std::mutex> lk(b->host_mu);
    configured = b->host;
    found = b->found;
  }
  std::string host = !configured.empty() ? configured : found;
  if (!configured.empty()) {
    ffp_logf("[NB] using configured host %s", host.c_str());
  } else if (!host.empty()) {
    ffp_logf("[NB] using the bridge found before: %s", host.c_str());
  } else {
    int heard = 0;
    host = discover_other(b, "", &heard);
    ffp_logf("[NB] discovery: %d bridge(s)", heard);
    if (host.empty()) {
      ffp_logf("[NB] discovery found nothing - trying local receiver (127.0.0.1); set naa_host= in Config.cfg "
               "for a fixed address");
      host = kLocalReceiver;
    } else {
      std::lock_guard<std::mutex> lk(b->host_mu);
      b->found = host;
    }
  }
  set_wait(b, "connecting to receiver " + host);
  int rc = NbClient_Connect(b->nb, host.c_str());
  if (rc != 0 && NbClient_GetErrorKind(b->nb) == NB_ERRK_UNREACHABLE) {
    int heard = 0;
    const std::string other = discover_other(b, host, &heard);
    if (!other.empty()) {
      ffp_logf("[NB] %s unreachable - discovery found %d bridge(s), retrying with %s (this session only; naa_host "
               "kept)",
               host.c_str(), heard, other.c_str());
      {
        std::lock_guard<std::mutex> lk(b->host_mu);
        b->found = other;
      }
      host = other;
      set_wait(b, "connecting to receiver " + host);
      rc = NbClient_Connect(b->nb, host.c_str());
    }
  }
  if (rc != 0) {
    nb_fail("connect %s failed: %s", host.c_str(), NbClient_GetError(b->nb));
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(b->cs);
    b->session_host = host;
    b->fmt_type = -1;
  }
  select_endpoint(b, true);
  return true;
}

// Arms the stream, once more after a reconnect when the session turned out
// stale. False with the failure published.
bool arm_or_reconnect(FfpBridge* b, int type, int rate, int gear) {
  std::lock_guard<std::mutex> lk(b->cs);
  if (arm_stream(b, type, rate, gear) == 0) return true;
  const std::string err = NbClient_GetError(b->nb);
  if (err.find("send ") == std::string::npos && err.find("not connected") == std::string::npos) {
    nb_fail("SET_FORMAT failed: %s", err.c_str());
    return false;
  }
  const std::string host = b->session_host.empty() ? kLocalReceiver : b->session_host;
  ffp_logf("[NB] stale session (%s) - reconnecting to %s", err.c_str(), host.c_str());
  NbClient_Disconnect(b->nb);
  if (NbClient_Connect(b->nb, host.c_str()) != 0) {
    nb_fail("reconnect %s failed: %s", host.c_str(), NbClient_GetError(b->nb));
    return false;
  }
  select_endpoint(b, false);
  if (arm_stream(b, type, rate, gear) != 0) {
    nb_fail("SET_FORMAT failed after reconnect: %s", NbClient_GetError(b->nb));
    return false;
  }
  return true;
}

// ---- the feed thread ---------------------------------------------------------------

// Microseconds of `bytes` of the armed stream.
int64_t stream_us(FFmpegPlayer* p, FfpBridge* b, uint64_t bytes) {
  if (b->fmt_type == NB_STREAM_DSD) {
    const int bitclock = p->p2d ? PcmToDsd_GetBitclock(p->p2d) : 0;
    return bitclock > 0 ? (int64_t)(bytes / NB_DSD_FRAME_BYTES * 8 * 1000000 / (uint64_t)bitclock) : 0;
  }
  const int rate = ffp_ring_rate(p);
  return rate > 0 ? (int64_t)(bytes / NB_PCM_FRAME_BYTES * 1000000 / (uint64_t)rate) : 0;
}

void mark_lost(FFmpegPlayer* p, FfpBridge* b, const char* why) {
  if (b->lost.exchange(1)) return;
  // What the receiver held, and all it had not reported played, is sent
  // again once it is back: the position stands where that resumes.
  b->replay = NbClient_UnplayedBytes(b->nb);
  const int64_t back_us = stream_us(p, b, b->replay);
  const int64_t back = p->src_rate > 0 ? back_us * p->src_rate / 1000000 : 0;
  ffp_heard_reset(p, std::max<int64_t>(PcmRing_ConsumedFrames(p->ring) - back, 0));
  b->silent = 0;
  char text[160];
  std::snprintf(text, sizeof text, "receiver lost (%.100s) - reconnecting", why && *why ? why : "connection closed");
  publish_failure(text);
  ffp_logf("[NB-FEED] %s every %d ms (%lld ms not reported played are kept to send again)", text,
           kReconnectEveryMs, (long long)(back_us / 1000));
  // Whatever it held is gone with it.
  b->drained = b->parked.load();
  reset_held(b);
  ffp_wake(p);
}

// Gets the stream back: a new audio connection while the control one lives,
// else a whole new session on the same host with the same endpoint and
// stream. The ring was not touched meanwhile: playback resumes where it
// stopped.
void recover(FFmpegPlayer* p, FfpBridge* b) {
  NetBridgeClient* nb = b->nb;
  if (!b->lost.load()) {
    if (NbClient_PumpStatus(nb) >= 0) {
      // What the old connection carried is not known to have arrived whole:
      // the receiver drops what it holds and gets all it had not reported
      // played once more.
      const uint64_t unplayed = NbClient_UnplayedBytes(nb);
      if (NbClient_ReconnectAudio(nb) != 0) {
        ffp_logf("[NB-FEED] audio link reconnect failed: %s", NbClient_GetError(nb));
        return;
      }
      if (NbClient_Resend(nb, unplayed, 1) >= 0) {
        reset_held(b);
        b->sent_us += stream_us(p, b, unplayed);
      }
      ffp_logf("[NB-FEED] audio link re-established (%lld ms sent again)", (long long)(stream_us(p, b, unplayed) / 1000));
      return;
    }
    mark_lost(p, b, NbClient_GetError(nb));
  }
  std::lock_guard<std::mutex> lk(b->cs);
  const std::string host = b->session_host.empty() ? kLocalReceiver : b->session_host;
  NbClient_Disconnect(nb);
  if (NbClient_Connect(nb, host.c_str()) != 0) {
    if (log_due(s_reconnect_fail, 30))
      ffp_logf("[NB-FEED] reconnect %s failed: %s", host.c_str(), NbClient_GetError(nb));
    return;
  }
  select_endpoint(b, true);
  const int type = b->fmt_type.load();
  if (type >= 0 && NbClient_SetFormat(nb, type, b->fmt_rate, 24, 2, b->fmt_gear) != 0) {
    ffp_logf("[NB-FEED] receiver at %s is back but refused the stream: %s", host.c_str(), NbClient_GetError(nb));
    NbClient_Disconnect(nb);
    return;
  }
  if (type == NB_STREAM_DSD) {
    std::lock_guard<FfpFairMutex> hk(p->hq_dac_cs);
    PcmToDsd_Reset(p->p2d);
  }
  // The new session starts where the receiver stopped reporting played.
  const int64_t resent = b->replay ? NbClient_Resend(nb, b->replay, 0) : 0;
  if (resent < 0) {
    ffp_logf("[NB-FEED] receiver at %s is back but the audio send failed: %s", host.c_str(), NbClient_GetError(nb));
    NbClient_Disconnect(nb);
    return;
  }
  reset_held(b);
  b->sent_us += stream_us(p, b, (uint64_t)resent);
  b->replay = 0;
  b->clock_us = nb_now_us();
  b->trim_ppm = 0;
  b->reports = NbClient_Reports(nb);
  b->report_at_us = nb_now_us();
  b->lost = 0;
  ffp_logf("[NB-FEED] receiver at %s is back - stream re-armed, playback resumes (%lld ms sent again)", host.c_str(),
           (long long)(stream_us(p, b, (uint64_t)resent) / 1000));
}

// The status pump: the receiver's buffer steers the trim; a dead control
// connection is a lost receiver.
void pump_status(FFmpegPlayer* p, FfpBridge* b) {
  if (b->lost.load()) return;
  if (NbClient_PumpStatus(b->nb) < 0) {
    mark_lost(p, b, NbClient_GetError(b->nb));
    return;
  }
  // Reports that stop: nothing more is sent (it would pile up unheard and
  // time out) until they come again; the connection is given up when they
  // stay away much longer.
  const int64_t now = nb_now_us();
  const unsigned reports = NbClient_Reports(b->nb);
  if (reports != b->reports || b->report_at_us == 0) {
    b->reports = reports;
    b->report_at_us = now;
    if (b->silent.exchange(0)) {
      ffp_logf("[NB-FEED] the receiver reports again - playback resumes");
      b->clock_us = now;
      ffp_wake(p);
    }
  } else if (now - b->report_at_us > (int64_t)silent_ms() * kGiveUpSilences * 1000) {
    mark_lost(p, b, "no reports");
    return;
  } else if (now - b->report_at_us > (int64_t)silent_ms() * 1000) {
    if (!b->silent.exchange(1)) {
      char text[160];
      std::snprintf(text, sizeof text, "%s (no report for %d ms)", kWaitingText, silent_ms());
      publish_failure(text);
      ffp_logf("[NB-FEED] %s - nothing sent until it reports", text);
    }
    return;
  }
  const int lvl = NbClient_LastBufferMs(b->nb);
  b->status_ms = lvl;
  b->status_at_us = now;
  b->sent_at_status_us = b->sent_us;
  if (lvl > 0) {
    b->trim_ppm = b->trim_ppm * 9 / 10 + (int64_t)(lvl - kTargetBufferMs) * 12;
    b->trim_ppm = std::clamp<int64_t>(b->trim_ppm, -kTrimMaxPpm, kTrimMaxPpm);
  }
  // Parked at the end: the track is over once the receiver has played out
  // what it held (or after that time and a margin, should reports stop).
  if (b->parked.load() && !b->drained.load() &&
      (lvl <= 0 || b->status_at_us - b->park_at_us > (int64_t)b->park_ms * 1000 + 500000)) {
    b->drained = 1;
    ffp_logf("[NB-FEED] receiver played out the end of the file");
    ffp_wake(p);
  }
}

// The handshake of an open, on the feed thread before its first block: the
// session (kept from the last track, or a new one), the rate check against
// the receiver's capabilities and the stream format. False with the reason
// in *why (empty when a stop ended it).
bool open_session(FFmpegPlayer* p, FfpBridge* b, std::string* why) {
  t_deferred_fail = why;
  struct Undefer {
    ~Undefer() { t_deferred_fail = nullptr; }
  } undefer;
  NetBridgeClient* nb = b->nb;
  if ((!NbClient_IsConnected(nb) || b->lost.load()) && !connect_receiver(b)) return false;
  b->lost = 0;
  const int rate = b->open_rate;
  const bool dsd = p->play_mode.load() == FFP_MODE_DSD;
  if (!dsd) {
    const int bit = nb_rate_index(rate);
    const int cap = NbClient_MaxRateHz(nb);
    if (cap > 0 && (bit < 0 || !(NbClient_RateMask(nb) & (1u << bit)))) {
      nb_fail("bridge endpoint max %dHz rejects %dHz - lower the Config Upsample target (bridge row shows the cap)",
              cap, rate);
      return false;
    }
  }
  const int gear = ffp_dsd_gear(p->dsd_rate);
  const int code = dsd ? gear_code(p->dsd_rate) : 1;
  if (dsd && gear != p->dsd_rate)
    ffp_logf("[NB] DSD%d runs as DSD%d on the bridge (gear code %d)", p->dsd_rate, gear, code);
  {
    std::lock_guard<std::mutex> lk(b->cs);
    set_wait(b, "receiver " + b->session_host + ": setting the stream format");
  }
  if (!arm_or_reconnect(b, dsd ? NB_STREAM_DSD : NB_STREAM_PCM, rate, code)) return false;
  const int cap = NbClient_MaxRateHz(nb);
  s_caps_max_rate = cap;
  const int container = NbClient_GetContainer(nb);
  ffp_logf("[NB] streaming %s (rate=%d gear=%d container=%s) to bridge [cap=%dHz]", dsd ? "DSD" : "PCM", rate,
           dsd ? gear : 64, container == NB_CONTAINER_NATIVE ? "native" : container == NB_CONTAINER_DOP ? "DoP" : "PCM",
           cap);
  return true;
}

// The open's handshake, once Play has set the engine playing. False when it
// failed (playback stops, then the reason is published) or a stop ended it.
bool feed_open(FFmpegPlayer* p, FfpBridge* b) {
  std::string why;
  const bool ok = open_session(p, b, &why);
  b->opening = 0;
  if (ok) {
    reset_held(b);
    b->clock_us = nb_now_us();
    b->report_at_us = 0;
    return true;
  }
  if (!b->running.load() || b->abort.load()) {
    ffp_logf("[NB] handshake ended by a stop");
    return false;
  }
  b->open_failed = 1;
  p->playing = false;
  ffp_wake(p);
  publish_failure(why.c_str());
  return false;
}

void bridge_feed_thread(FFmpegPlayer* p) {
  FfpBridge* b = p->bridge;
  PlatformThread_SetName("nb-feed");
  PlatformRtToken rt{};
  PlatformThread_EnterProAudio(&rt, "[NB-FEED]");
  ffp_logf("[NB-FEED] thread started");
  int64_t last_status = 0, last_reconnect = 0, last_diag = nb_now_us(), nodata_since = 0;
  int last_n = 0;
  while (b->running) {
    const uint64_t ticket = PcmRing_Ticket(p->ring);
    if (b->opening.load()) {
      // Play sets the engine playing once the decoder has pre-rolled.
      if (!p->playing && !p->paused) {
        PcmRing_WaitWake(p->ring, ticket, 10);
        continue;
      }
      if (!feed_open(p, b)) break;
      continue;
    }
    const int64_t now = nb_now_us();
    const bool dsd = p->play_mode.load() == FFP_MODE_DSD && p->p2d_active.load();
    if (now - last_status >= kStatusEveryMs * 1000) {
      last_status = now;
      pump_status(p, b);
    }
    if (p->paused) {
      if (dsd) ffp_set_link_state(p, FFP_LINK_IDLE, FFP_LINK_R_PAUSED);
      PcmRing_WaitWake(p->ring, ticket, 10);
      continue;
    }
    if (b->lost.load() || NbClient_AudioBroken(b->nb)) {
      if (dsd) ffp_set_link_state(p, FFP_LINK_ERROR, FFP_LINK_R_WRITE_FAILED);
      if (now - last_reconnect >= (int64_t)kReconnectEveryMs * 1000) {
        last_reconnect = now;
        recover(p, b);
      }
      if (b->lost.load() || NbClient_AudioBroken(b->nb)) PcmRing_WaitWake(p->ring, ticket, 50);
      continue;
    }
    if (b->silent.load()) {
      if (dsd) ffp_set_link_state(p, FFP_LINK_STALL, FFP_LINK_R_WRITE_FAILED);
      PcmRing_WaitWake(p->ring, ticket, 20);
      continue;
    }
    if (p->seeking || p->ring_drain_pending) {
      if (dsd) ffp_set_link_state(p, FFP_LINK_IDLE, FFP_LINK_R_SEEKING);
      PcmRing_WaitWake(p->ring, ticket, 5);
      continue;
    }
    if (!p->playing) {
      PcmRing_WaitWake(p->ring, ticket, 10);
      continue;
    }
    // A flush (seek, new stream) goes out with what follows it, once the
    // receiver's buffer of that is decoded and can go at once: until then
    // the receiver plays on what it holds instead of falling silent. When
    // it runs short of that first, what is there goes.
    if (b->flush_req.load()) {
      const int pending = PcmRing_Pending(p->ring);
      const int lead = std::min(std::max(ffp_ring_rate(p), 1) / 1000 * kTargetBufferMs, PcmRing_Capacity(p->ring) / 2);
      const bool short_of_old = pending > 0 && held_us(b) < (int64_t)kFlushLowMs * 1000;
      if (pending < lead && !short_of_old && !p->eof_reached && !p->decode_failed) {
        PcmRing_WaitPending(p->ring, lead, ticket, 5);
        continue;
      }
      b->flush_req = 0;
      NbClient_SendFlush(b->nb);
      reset_held(b);
      // The flush empties the receiver: what it keeps buffered goes out at
      // once, or it would play the new stream block by block as it arrives,
      // and the first late block would be a dropout.
      b->lead_us = (int64_t)kTargetBufferMs * 1000;
    }
    const int rate = ffp_ring_rate(p);
    const FfpBlock blk = FfpStage_Run(p, &b->stage, &kBridgeRoute, b, feed_block_frames(rate));
    const int n = blk.take.frames;
    if (n <= 0) {
      if (log_due(s_starve, 200)) ffp_logf("[NB-FEED] decode ring empty (eof=%d)", p->eof_reached ? 1 : 0);
      if (nodata_since == 0) nodata_since = now;
      if (dsd && now - nodata_since > 299000) ffp_set_link_state(p, FFP_LINK_IDLE, FFP_LINK_R_NO_PCM);
      if (p->eof_reached || p->decode_failed) {
        b->park_at_us = now;
        b->park_ms = (int)(held_us(b) / 1000);
        b->parked = 1;
        p->playing = false;
        ffp_wake(p);
        ffp_logf("[NB-FEED] EOF - parked (session kept, the receiver plays out %d ms)", b->park_ms);
        continue;
      }
      PcmRing_WaitPending(p->ring, 1, ticket, kQuantumMs);
      continue;
    }
    nodata_since = 0;
    last_n = n;
    b->parked = 0;
    b->drained = 0;

    // A receiver far ahead slows the feed beyond the trim.
    const int lvl = NbClient_LastBufferMs(b->nb);
    if (lvl > 500) nb_wait_us(p, ticket, lvl > 2509 ? 200000 : (int64_t)(lvl / 10 - 50) * 1000);

    if (now - last_diag >= 5000000) {
      last_diag = now;
      ffp_logf("[NB-FEED] diag: lvl=%dms lag=%lldus trim=%lldppm rate=%d ring=%d/%d to_read=%d", lvl,
               (long long)std::max<int64_t>(0, nb_now_us() - b->clock_us), (long long)b->trim_ppm, rate,
               PcmRing_Pending(p->ring), PcmRing_Capacity(p->ring), last_n);
    }

    // The schedule: the block's duration at the trimmed pace.
    const int r = rate > 0 ? rate : 44100;
    int64_t d = ((int64_t)n * 1000000 + r / 2) / r;
    d += b->trim_ppm * d / 1000000;
    if (b->lead_us > 0) {
      b->lead_us -= d;
      b->clock_us = nb_now_us();
      continue;
    }
    b->clock_us += std::max<int64_t>(d, 1000);
    int64_t delta = b->clock_us - nb_now_us();
    if (delta < 0) {
      b->clock_us = nb_now_us();  // late: no wait, the schedule starts again here
    } else if (delta > 0) {
      nb_wait_us(p, ticket, std::min<int64_t>(delta, 100000));
    }
  }
  ffp_logf("[NB-FEED] thread exiting");
  PlatformThread_LeaveProAudio(&rt);
  b->end.mark();
}

bool feed_start(FFmpegPlayer* p, FfpBridge* b) {
  if (!FfpStage_Init(&b->stage, kMaxBlock, kMaxBlock)) {
    ffp_logf("[NB-FEED] scratch buffer alloc FAILED");
    return false;
  }
  try {
    b->fade_buf.assign((size_t)kMaxBlock * 2, 0.0f);
  } catch (...) {
    ffp_logf("[NB-FEED] scratch buffer alloc FAILED");
    return false;
  }
  b->trim_ppm = 0;
  b->lead_us = 0;
  b->clock_us = nb_now_us();
  b->sent_us = 0;
  reset_held(b);
  b->parked = 0;
  b->drained = 0;
  b->silent = 0;
  b->report_at_us = 0;
  if (b->fade_level.load() != 1000 || b->fade_dir.load() != 0)
    ffp_logf("[NB-FEED] fade state reset to full gain (was lvl=%d dir=%d)", b->fade_level.load(),
             b->fade_dir.load());
  b->fade_level = 1000;
  b->fade_dir = 0;
  if (!ffp_feed_thread_start(p, &b->thread, &b->running, &b->end, bridge_feed_thread, "[NB-FEED]")) return false;
  ffp_logf("[NB-FEED] thread created (chunk=%d frames max, quantum=%d ms)", kMaxBlock, kQuantumMs);
  return true;
}

}  // namespace

// ---- opening ------------------------------------------------------------------------

bool ffp_open_bridge(FFmpegPlayer* p, int rate) {
  FfpBridge* b = bridge_of(p);
  if (!b) {
    nb_fail("client create failed (OOM)");
    return false;
  }
  // Callers stop the feed first; one left from a track that ended goes here.
  ffp_bridge_end_feed(p);
  if (!b->nb) b->nb = NbClient_Create();
  if (!b->nb) {
    nb_fail("client create failed (OOM)");
    return false;
  }
  const bool dsd = p->play_mode.load() == FFP_MODE_DSD;
  // PCM_DATA carries 24-bit codes: the VX DAC requantizes onto them.
  p->out_code_bits = 24;
  ffp_fit_hqdac_to_output(p);
  if (dsd) {
    ffp_p2d_destroy(p);
    if (!ffp_p2d_create(p) || !p->p2d_buf) {
      ffp_p2d_destroy(p);
      nb_fail("PcmToDsd create failed");
      return false;
    }
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    PcmToDsd_Reset(p->p2d);
  }
  // The handshake (discovery, connect, endpoint, format) waits on the
  // network: the feed thread does it before its first block, and the
  // window shows what it waits for meanwhile.
  b->open_rate = rate;
  b->abort = 0;
  NbClient_SetAbort(b->nb, 0);
  b->open_failed = 0;
  set_wait(b, "connecting to the receiver");
  b->opening = 1;
  if (!feed_start(p, b)) {
    b->opening = 0;
    nb_fail("feed thread start failed");
    return false;
  }
  g_wasapi_shared_fallback = 0;
  p->stream_freq = rate;
  p->stream_channels = 2;
  p->audio_opened = true;
  return true;
}

bool ffp_bridge_open(FFmpegPlayer* p) {
  FfpBridge* b = p->bridge;
  return b && b->thread.joinable() && NbClient_IsConnected(b->nb);
}

// ---- the transport's steps -------------------------------------------------------------

void ffp_bridge_end_feed(FFmpegPlayer* p) {
  FfpBridge* b = p->bridge;
  if (!b) return;
  // A handshake under way gives up its waits.
  if (b->thread.joinable() && b->opening.load()) {
    b->abort = 1;
    NbClient_SetAbort(b->nb, 1);
  }
  if (ffp_feed_thread_join(p, &b->thread, &b->running, &b->end, "[NB-FEED] WARN: slow exit (>7s), waiting unbounded",
                           7000)) {
    ffp_logf("[NB-FEED] thread stopped");
    // The route's output was its feed.
    p->audio_opened = false;
  }
  b->flush_req = 0;
  b->opening = 0;
  if (b->abort.exchange(0)) NbClient_SetAbort(b->nb, 0);
}

bool ffp_bridge_feed_ended(FFmpegPlayer* p) { return p->bridge && p->bridge->thread.joinable() && p->bridge->end.ended(); }

void ffp_bridge_stop(FFmpegPlayer* p) {
  FfpBridge* b = p->bridge;
  if (!b) return;
  const bool had_feed = b->thread.joinable();
  ffp_bridge_end_feed(p);
  if (!had_feed) return;
  NetBridgeClient* nb = b->nb;
  if (!NbClient_IsConnected(nb) || b->lost.load()) {
    ffp_logf("[NB] stop: session already down - flush skipped");
    return;
  }
  if (NbClient_AudioBroken(nb)) NbClient_ReconnectAudio(nb);
  if (NbClient_SendFlush(nb) == 0)
    ffp_logf("[NB] stop: flush sent (bridge ring + endpoint cleared)");
  else
    ffp_logf("[NB] stop: flush FAILED (%s)", NbClient_GetError(nb));
}

void ffp_bridge_close(FFmpegPlayer* p) {
  FfpBridge* b = p->bridge;
  if (!b) return;
  ffp_bridge_end_feed(p);
  if (b->nb && NbClient_IsConnected(b->nb)) {
    NbClient_Disconnect(b->nb);
    ffp_logf("[NB] session closed (route changed)");
  }
}

void ffp_bridge_flush(FFmpegPlayer* p) {
  if (p->bridge && p->bridge->thread.joinable()) p->bridge->flush_req = 1;
}

void ffp_bridge_resume(FFmpegPlayer* p) {
  FfpBridge* b = p->bridge;
  if (!b || !b->thread.joinable() || p->output_device != FFP_ROUTE_BRIDGE) return;
  if (b->fade_dir.load() == 0 && b->fade_level.load() < 1000) FFmpegPlayer_NaaFadeIn(p);
}

void ffp_bridge_destroy(FFmpegPlayer* p) {
  FfpBridge* b = p->bridge;
  if (!b) return;
  ffp_bridge_end_feed(p);
  if (b->nb) {
    if (!NbClient_IsConnected(b->nb))
      ffp_logf("[NB] exit: no session - STOP not sent");
    else if (NbClient_SendStop(b->nb) != 0)
      ffp_logf("[NB] exit: STOP send FAILED");
    NbClient_Destroy(b->nb);
  }
  FfpStage_Free(&b->stage);
  delete b;
  p->bridge = nullptr;
}

bool ffp_bridge_is_eof(FFmpegPlayer* p) {
  FfpBridge* b = p->bridge;
  return b && b->parked.load() && b->drained.load();
}

bool ffp_bridge_mode_work(FFmpegPlayer* p, int mode) {
  FfpBridge* b = p->bridge;
  if (!ffp_bridge_open(p)) return true;
  const bool dsd = mode == FFP_MODE_DSD;
  if (dsd) {
    ffp_p2d_destroy(p);
    if (!ffp_p2d_create(p) || !p->p2d_buf) {
      ffp_logf("[DSD] PcmToDsd rebuild FAILED (DSD%d) - the bridge stays PCM", ffp_dsd_gear(p->dsd_rate));
      ffp_p2d_destroy(p);
      return false;
    }
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    PcmToDsd_Reset(p->p2d);
  }
  const int type = dsd ? NB_STREAM_DSD : NB_STREAM_PCM;
  const int rate = p->output_rate.load();
  const int code = dsd ? gear_code(p->dsd_rate) : 1;
  p->stream_freq = rate;
  std::lock_guard<std::mutex> lk(b->cs);
  // The receiver must hear of every change of the stream's kind, rate or
  // gear: DSD sent on a PCM stream (or the reverse) would be noise.
  if (b->lost.load() || (type == b->fmt_type && rate == b->fmt_rate && code == b->fmt_gear)) {
    if (b->lost.load()) {
      b->fmt_type = type;
      b->fmt_rate = rate;
      b->fmt_gear = code;
    }
    return true;
  }
  if (arm_stream(b, type, rate, code) != 0) {
    ffp_logf("[NAA] SET_FORMAT %d Hz FAILED (%s) - bridge keeps the previous rate until the next track", rate,
             NbClient_GetError(b->nb));
    return !dsd;
  }
  ffp_logf("[NAA] SET_FORMAT %d Hz re-negotiated after gear switch", rate);
  b->flush_req = 1;
  ffp_logf("[NAA] skipping SDL rebuild on rate change - bridge session owns output");
  return true;
}

// ---- the public bridge calls -----------------------------------------------------------

void FFmpegPlayer_SetNaaHost(FFmpegPlayer* p, const char* host) {
  if (!p) return;
  FfpBridge* b = bridge_of(p);
  if (!b) return;
  const std::string h = host ? std::string(host).substr(0, 63) : std::string();
  {
    std::lock_guard<std::mutex> lk(b->host_mu);
    b->host = h;
  }
  ffp_logf("[FFmpeg] NAA host set to '%s'%s", h.c_str(), h.empty() ? " (UDP discovery)" : "");
}

void FFmpegPlayer_SetNaaFoundHost(FFmpegPlayer* p, const char* host) {
  if (!p || !host || !*host) return;
  FfpBridge* b = bridge_of(p);
  if (!b) return;
  std::lock_guard<std::mutex> lk(b->host_mu);
  b->found = std::string(host).substr(0, 63);
}

void FFmpegPlayer_SetNaaDevice(FFmpegPlayer* p, int sel) {
  if (!p || sel < 0) return;
  FfpBridge* b = bridge_of(p);
  if (!b) return;
  b->dev_sel = sel;
  if (!b->nb || !NbClient_IsConnected(b->nb) || b->lost.load()) {
    ffp_logf("[FFmpeg] NAA device -> %d (applies on next connect)", sel);
    return;
  }
  std::lock_guard<std::mutex> lk(b->cs);
  if (NbClient_SetDevice(b->nb, sel) != 0) {
    ffp_logf("[FFmpeg] NAA device %d switch failed: %s (kept for next connect)", sel, NbClient_GetError(b->nb));
    return;
  }
  const char* name = NbClient_SharedDevName(NbClient_SharedDevCurrent());
  ffp_logf("[FFmpeg] NAA device -> %d (%.48s) live", sel, name ? name : "?");
}

bool FFmpegPlayer_NaaWaiting(FFmpegPlayer* p, char* text, int cap) {
  FfpBridge* b = p ? p->bridge : nullptr;
  if (!b || !b->thread.joinable() || b->end.ended()) {
    if (text && cap > 0) text[0] = '\0';
    return false;
  }
  std::string what;
  if (b->opening.load()) {
    std::lock_guard<std::mutex> lk(b->wait_mu);
    what = b->wait_text + "...";
  } else if (b->lost.load() || b->silent.load()) {
    what = kWaitingText;
  }
  if (text && cap > 0) std::snprintf(text, (size_t)cap, "%s", what.c_str());
  return !what.empty();
}

bool FFmpegPlayer_NaaOpenFailed(FFmpegPlayer* p) { return p && p->bridge && p->bridge->open_failed.load(); }

bool FFmpegPlayer_NaaConnected(FFmpegPlayer* p) {
  return p && p->bridge && p->bridge->nb && NbClient_IsConnected(p->bridge->nb) && !p->bridge->lost.load();
}

void FFmpegPlayer_NaaFadeOutSync(FFmpegPlayer* p, int fade_ms) {
  if (!p) return;
  FfpBridge* b = bridge_of(p);
  if (!b) return;
  if (p->paused || !p->playing || !b->thread.joinable()) {
    b->fade_level = 0;
    b->fade_dir = 0;
    return;
  }
  b->fade_step = fade_ms < kQuantumMs ? 1000 : 1000 / (fade_ms / kQuantumMs);
  b->fade_dir = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(fade_ms, 0) + 120);
  while (b->fade_level.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  b->fade_level = 0;
  b->fade_dir = 0;
}

void FFmpegPlayer_NaaFadeIn(FFmpegPlayer* p) {
  if (!p) return;
  FfpBridge* b = bridge_of(p);
  if (!b) return;
  b->fade_step = 333;
  b->fade_level = 0;
  b->fade_dir = 1;
}

int FFmpegPlayer_NaaFailure(char* text, int cap) {
  std::lock_guard<std::mutex> lk(s_fail_mu);
  if (text && cap > 0) std::snprintf(text, (size_t)cap, "%s", s_fail_text);
  return s_fail_seq;
}

int FFmpegPlayer_NaaCapsMaxRate() { return s_caps_max_rate.load(); }
void FFmpegPlayer_NoteNaaCapsMaxRate(int hz) { s_caps_max_rate = hz; }
