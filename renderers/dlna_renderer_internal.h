// Private record of the DLNA renderer and the steps its server thread runs
// (SSDP, HTTP serving, SOAP actions, GENA eventing, descriptions). Only the
// renderer's own sources and its tests include this.
//
// Field tags: [const] set by DLNA_Create / before DLNA_Start, then read-only;
// [server] server thread only while it runs; [cs] under the renderer lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_socket.h"
#include "renderers/dlna_renderer.h"

inline constexpr uint32_t kDlnaMagic = 0xDEADBEEF;

enum DlnaService { DLNA_SVC_NONE = -1, DLNA_SVC_AVT = 0, DLNA_SVC_RC = 1, DLNA_SVC_CM = 2, DLNA_SVC_COUNT = 3 };

// One control point's subscription to one service. Each has its own SID,
// callback and SEQ, so several control points all get every event.
struct DlnaSubscription {
  int service = DLNA_SVC_NONE;
  char ip[64] = {0};  // dotted IPv4: always the subscriber's own address
  uint16_t port = 0;
  char callback_path[256] = {0};
  char sid[96] = {0};
  uint32_t event_seq = 0;         // SEQ of the next notification
  uint64_t subscription_start = 0;  // ms tick of the (re)subscription
  uint64_t initial_due = 0;         // when its initial NOTIFY is due (0: sent)
};

inline constexpr size_t kMaxSubscriptions = 32;
inline constexpr size_t kMaxSubscriptionsPerHost = 9;
inline constexpr int kMaxConnections = 16;  // requests served side by side

// Delivers one NOTIFY to a subscription (found by its SID); 1 when
// delivered. Replaced by tests.
typedef int (*DlnaNotifySender)(DLNARenderer* r, const std::string& sid);

// One item a control point named: the current one while it is made current,
// or the next one (SetNextAVTransportURI) until it is.
struct DlnaItem {
  std::string uri;
  std::string meta_escaped;  // DIDL-Lite, XML-escaped; empty when none (or cut)
  int64_t didl_duration_ms = 0;
  std::string art_uri, title, artist;
  int from_loopback = 0;  // the control point that named it is on this machine
};

// Answers owed to one M-SEARCH sender (a token bucket).
struct SsdpSender {
  uint32_t ip = 0;
  double tokens = 0;
  uint64_t at = 0;  // ms tick of the last refill; 0: free slot
  bool refusing = false;  // its last search was refused
};

struct DLNARenderer {
  char friendly_name[128];    // [const]
  char uuid[256];             // [const] "uuid:..."
  char local_ip[64];          // [const] once DLNA_Start returned
  uint32_t advertise_ip = 0;  // [const] 0: learned from the routing table
  std::atomic<unsigned> http_port{8989};
  std::atomic<unsigned> ssdp_port{1900};
  NetSock http_socket = NET_INVALID;  // [server] (opened by DLNA_Start)
  NetSock ssdp_socket = NET_INVALID;  // [server]
  NetWaker waker;                     // wakes the server loop for DLNA_Stop
  NetWaker stop_waker;                // readable once DLNA_Stop began (never drained)
  std::thread server_thread;          // main thread starts and joins it
  std::thread gena_thread;            // sends the notifications (main thread starts and joins it)
  std::condition_variable gena_wake;  // with cs: a mark or a subscription to act on
  std::atomic<int> running{0};
  std::atomic<int> stopping{0};              // set by DLNA_Stop: no new waits or notifications
  DlnaTimings timings;                       // [const]
  DlnaNotifySender notify_sender = nullptr;  // [const]

  std::mutex cs;
  int cs_ready = 0;

  // [cs] pending requests for the core
  char pending_uri[1024];
  int pending_uri_from_loopback = 0;  // who named pending_uri (DLNAEvent::from_loopback)
  int pending_play = 0;
  int pending_stop = 0;
  int pending_pause = 0;
  int pending_volume = -1;
  int pending_art = 0;
  int pending_info = 0;
  int pending_seek = 0;
  int64_t pending_seek_ms = 0;

  // [cs] the current item and the state reported to control points
  char current_uri[1024];
  std::string current_uri_meta;  // DIDL-Lite of the current item, XML-escaped
  int64_t didl_duration_ms = 0;
  char album_art_uri[1024];
  int album_art_from_loopback = 0;
  char title[256];
  char artist[256];
  char transport_state[32];
  int volume = 80;
  int mute = 0;
  int64_t duration_ms = 1000;
  int64_t position_ms = 0;
  DlnaItem next_item;  // [cs] valid while has_next
  int has_next = 0;

  // [cs] the event subscriptions
  std::vector<DlnaSubscription> subs;
  uint64_t subscriber_last_notify = 0;  // ms tick of the last round of notifications

  uint32_t magic = 0;
  int need_notify = 0;        // [cs] set through mark_notify_locked
  int gena_need_resend = 0;   // [cs]
  int gena_wake_pending = 0;  // [cs] the sender has something new to look at

  // [server] SSDP alive timer and the M-SEARCH senders heard lately
  SsdpSender ssdp_senders[32];
  uint64_t last_notify = 0;
  uint32_t notify_interval = 0;
};

namespace dlna {

uint64_t now_ms();

// A change subscribers hear at once: need_notify, and the sender woken.
// Under r->cs.
inline void mark_notify_locked(DLNARenderer* r) {
  r->need_notify = 1;
  r->gena_wake.notify_all();
}

// The item becomes the current one: its PLAY, and its INFO and ART events,
// are queued; the reported position starts again at 0. Under r->cs.
void make_current_locked(DLNARenderer* r, const DlnaItem& it);
// The queued next item becomes the current one; false when none is queued.
bool advance_to_next_locked(DLNARenderer* r);

// ---- SSDP ------------------------------------------------------------------
inline constexpr int kSsdpNtCount = 6;
extern const char* const kSsdpNt[kSsdpNtCount];
inline constexpr uint32_t kSsdpGroup = 0xEFFFFFFA;  // 239.255.255.250

std::string ssdp_usn(const DLNARenderer* r, const char* nt);
std::string ssdp_notify_text(const DLNARenderer* r, const char* nt, const char* nts);
std::string ssdp_response_text(const DLNARenderer* r, const char* st);
// The search targets to answer for one datagram, in order; `is_search` tells
// whether it was an M-SEARCH for ssdp:discover at all.
std::vector<std::string> ssdp_msearch_targets(const DLNARenderer* r, const char* datagram, bool* is_search);
// Whether `sender` may get `answers` more datagrams now (per-sender budget).
// `first_refusal` (when given): this refusal starts a run of them.
bool ssdp_rate_allows(DLNARenderer* r, uint32_t sender, int answers, uint64_t now, bool* first_refusal = nullptr);
// Opens and configures the SSDP socket (logging each step); NET_INVALID when
// no socket could be made.
NetSock ssdp_open(DLNARenderer* r);
void ssdp_send_burst(DLNARenderer* r, const char* nts);
void ssdp_handle_datagram(DLNARenderer* r);
void ssdp_alive_timer(DLNARenderer* r, uint64_t now);
void ssdp_arm_timer(DLNARenderer* r, uint64_t now);

// ---- HTTP serving --------------------------------------------------------------
inline constexpr size_t kRequestMax = 65536;

// One answer on the wire.
struct DlnaReply {
  std::string bytes;
  int status = 0;
  std::string new_sid;  // a new subscription: its initial NOTIFY follows the answer
};

// The initial NOTIFY of a subscription follows its answer by this much, so
// the control point has taken the SID in before the first event arrives.
inline constexpr int kInitialNotifyDelayMs = 100;

// Serves one accepted connection whole (read, answer, close); the server
// thread runs it on a thread of its own for each connection.
void serve_connection(DLNARenderer* r, NetSock c, uint32_t peer_ip);

// Reads one request (at most kRequestMax - 1 bytes); the count, 0 when
// nothing came. `overflow` is set when the request did not fit.
// `stop_fd` (when valid) readable ends the reading at once.
int read_full_request(NetSock s, char* buf, size_t size, const DlnaTimings& t, bool* overflow,
                      const std::atomic<int>* stopping = nullptr, NetSock stop_fd = NET_INVALID);
// Serves one whole request text from `peer_ip` (host order).
void handle_request(DLNARenderer* r, const char* req, size_t len, bool overflow, uint32_t peer_ip, DlnaReply* out);
std::string http_reply(int status, const char* content_type, const std::string& body);
void server_thread_proc(DLNARenderer* r);

// ---- SOAP ---------------------------------------------------------------------
struct SoapAnswer {
  int http_status = 200;  // 500 with a UPnP fault
  std::string body;       // the whole envelope
  int upnp_error = 0;
};
// The action name of a request: in its SOAPACTION header, the text after the
// first '#' up to '"' or the line end (255 characters at most); empty without
// that header or without '#' in it.
std::string soap_action_name(const char* request);
// `peer_ip` (host order): the control point's address.
SoapAnswer handle_soap(DLNARenderer* r, const char* path, const char* action, const char* body,
                       uint32_t peer_ip = 0x7F000001);
// The current transport actions for a state ("Play,Stop,Seek" ...).
const char* transport_actions(const char* state, bool has_uri);
extern const char* const kSinkProtocols[22];
std::string sink_protocol_list();

// ---- GENA ---------------------------------------------------------------------
DlnaService service_of_path(const char* path);
void gena_subscribe(DLNARenderer* r, const char* req, const char* path, uint32_t peer_ip, uint64_t now, DlnaReply* out);
void gena_unsubscribe(DLNARenderer* r, const char* req, const char* path, DlnaReply* out);
// Expiry, initial and pending notifications: one turn of the sender thread.
// The longest the sender may sleep before its next turn, in ms.
int gena_timers(DLNARenderer* r, uint64_t now);
int send_single_notify(DLNARenderer* r, const std::string& sid);
// Every subscription (that had its initial NOTIFY) once; the count delivered.
int send_gena_notify(DLNARenderer* r, uint64_t now);
std::string gena_body(DLNARenderer* r, int service);
// The sender thread: gena_timers until DLNA_Stop.
void gena_thread_proc(DLNARenderer* r);
// Drops a subscription by SID. Under r->cs.
void gena_drop_locked(DLNARenderer* r, const std::string& sid);
// A subscription by SID (null when none). Under r->cs.
DlnaSubscription* gena_find_locked(DLNARenderer* r, const std::string& sid);

// ---- descriptions -----------------------------------------------------------
std::string device_description(const DLNARenderer* r);
const char* avtransport_scpd();
const char* rendering_scpd();
const char* connmgr_scpd();
struct Blob {
  const unsigned char* data;
  size_t size;
};
Blob icon_png48();
Blob icon_png120();
Blob icon_jpeg();

}  // namespace dlna
