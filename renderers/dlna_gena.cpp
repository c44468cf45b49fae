// GENA eventing: SUBSCRIBE, renewal and UNSUBSCRIBE (on the connection
// threads), the NOTIFY requests and their timers (on the sender thread).
// Each subscription has its own SID, callback and SEQ. The lock is held only
// while fields are copied or changed, never across a connect, send or
// receive.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "renderers/dlna_renderer_internal.h"
#include "renderers/dlna_text.h"

namespace dlna {

namespace {

// Both tables are indexed by the service value, so their order must follow the enum. DLNA_SVC_NONE
// must not be used as an index; gena_subscribe returns before it makes a SID for it.
const char* const kSidTag[DLNA_SVC_COUNT] = {"avt", "rc", "cm"};
const char* const kServiceName[DLNA_SVC_COUNT] = {"AVTransport", "RenderingControl", "ConnectionManager"};
constexpr const char* kEventSidNone = "uuid:sonaveil-event-1";

// The granted time is the lifetime in whole seconds, so 1800000 ms is announced as Second-1800 and
// a remainder is dropped. A renewal gets its own SID back.
std::string subscribe_answer(const DLNARenderer* r, const char* sid) {
  return strf(
      "HTTP/1.1 200 OK\r\nSID: %s\r\nTIMEOUT: Second-%d\r\nDATE: %s\r\nSERVER: Windows/10 UPnP/1.1 Sonaveil/1.0\r\n"
      "CONTENT-LENGTH: 0\r\nCONNECTION: close\r\n\r\n",
      sid ? sid : kEventSidNone, r->timings.gena_lifetime_ms / 1000, format_date_header().c_str());
}

std::string unsubscribe_answer() {
  return strf(
      "HTTP/1.1 200 OK\r\nDATE: %s\r\nSERVER: Windows/10 UPnP/1.1 Sonaveil/1.0\r\nCONTENT-LENGTH: 0\r\n"
      "CONNECTION: close\r\n\r\n",
      format_date_header().c_str());
}

// The reason goes to the log only; the client sees the status and a fixed text. Any status but 412
// is worded as Service Unavailable, so a new status needs its own text here.
void refuse(DlnaReply* out, int status, const char* what, const char* why) {
  dlna_logf("[DLNA] %s refused (%d): %s", what, status, why);
  out->status = status;
  out->bytes = http_reply(status, "text/plain", status == 412 ? "Precondition Failed" : "Service Unavailable");
}

void precondition_failed(DlnaReply* out, const char* why) { refuse(out, 412, "SUBSCRIBE", why); }

// A SID no one can guess: it is all that allows a renewal or a cancel.
std::string new_sid(int service, uint64_t now) {
  // Connection threads can get here at the same time, and the generator changes its state on each
  // draw, so draws are serialised by a lock of their own, apart from r->cs.
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lk(m);
  return strf("uuid:sonaveil-%s-%u-%016llx", kSidTag[service], (unsigned)(now & 0x7fffffff),
              (unsigned long long)rng());
}

}  // namespace

// The result points into r->subs, so it is good only while r->cs is held and nothing is added or
// erased. An empty SID matches nothing.
DlnaSubscription* gena_find_locked(DLNARenderer* r, const std::string& sid) {
  for (DlnaSubscription& s : r->subs) {
    if (!sid.empty() && sid == s.sid) return &s;
  }
  return nullptr;
}

// The remaining entries keep their order, which gena_subscribe relies on to find a host's oldest
// subscription. An unknown SID changes nothing.
void gena_drop_locked(DLNARenderer* r, const std::string& sid) {
  r->subs.erase(std::remove_if(r->subs.begin(), r->subs.end(),
                               [&](const DlnaSubscription& s) { return sid == s.sid; }),
                r->subs.end());
}

// A SID without a CALLBACK is a renewal; everything else is handled as a new subscription, even
// when a SID came along. Each path fills out with a complete reply.
void gena_subscribe(DLNARenderer* r, const char* req, const char* path, uint32_t peer_ip, uint64_t now,
                    DlnaReply* out) {
  dlna_logf("[DLNA] Event subscribe: %s", path);
  DlnaService svc = service_of_path(path);
  std::string sid, callback;
  bool has_callback = request_header(req, "CALLBACK", &callback);
  if (request_header(req, "SID", &sid) && !has_callback) {
    dlna_logf("[DLNA] Subscription renewal (SID-based)");
    bool renewed = false;
    {
      std::lock_guard<std::mutex> lock(r->cs);
      DlnaSubscription* s = gena_find_locked(r, sid);
      // The service must match as well, so a SID from one event path cannot be renewed on another.
      // Only the start time moves; callback and SEQ carry on as they were.
      if (s && s->service == svc) {
        s->subscription_start = now;
        renewed = true;
      }
    }
    if (!renewed) return precondition_failed(out, "renewal of an unknown subscription");
    out->status = 200;
    out->bytes = subscribe_answer(r, sid.c_str());
    return;
  }

  if (!has_callback) return precondition_failed(out, "no CALLBACK");
  dlna_logf("[DLNA] CALLBACK raw: %.128s", redact_urls(callback.c_str()).c_str());
  const char* u = callback.c_str();
  while (*u == ' ' || *u == '<') u++;
  if (std::strncmp(u, "http://", 7) == 0)
    u += 7;
  else if (std::strncmp(u, "https://", 8) == 0)
    u += 8;
  // The text ends at the first '>', blank or line break, so just the first URL of a list is used
  // and no line break can get into the NOTIFY request line. What remains, such as HOST:49152/ev,
  // splits into HOST:49152 and /ev; without a slash the path is "/".
  size_t url_len = std::strcspn(u, ">\r\n ");
  std::string url(u, url_len);
  size_t slash = url.find('/');
  std::string host = slash == std::string::npos ? url : url.substr(0, slash);
  std::string cb_path = slash == std::string::npos ? std::string("/") : url.substr(slash);
  if (host.size() > 63) host.clear();
  if (cb_path.size() > 255) return precondition_failed(out, "callback path too long");
  unsigned port = 0;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    // Decimal digits only, 1..65535: "4294967297" is no way to say port 1.
    std::string digits = host.substr(colon + 1);
    host.resize(colon);
    // The order of the tests matters: std::stoul throws on text without digits, so it runs only
    // after the text is known to be one to five digits. "70000" passes those tests and fails the
    // range check.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (port = (unsigned)std::stoul(digits)) < 1 || port > 65535)
      return precondition_failed(out, "callback port out of range");
  }
  dlna_logf("[DLNA] CALLBACK parsed: ip=%s port=%d path=%s", host.c_str(), (int)port, cb_path.c_str());
  uint32_t cb_ip = 0;
  // Events go back to the subscriber only: never to a third host.
  if (!NetAddr_ParseIpv4(host.c_str(), &cb_ip) || cb_ip != peer_ip) {
    return precondition_failed(out, "callback host is not the subscriber's address");
  }
  // A path that names no service is still answered with 200 and the fixed SID, but nothing is
  // stored, so no NOTIFY will follow. The callback checks above apply to it all the same.
  if (svc == DLNA_SVC_NONE) {
    out->status = 200;
    out->bytes = subscribe_answer(r, kEventSidNone);
    return;
  }
  DlnaSubscription s;
  s.service = svc;
  copy_trunc(s.ip, sizeof s.ip, host.c_str());
  s.port = (uint16_t)(port ? port : r->http_port.load());
  copy_trunc(s.callback_path, sizeof s.callback_path, cb_path.c_str());
  copy_trunc(s.sid, sizeof s.sid, new_sid(svc, now).c_str());
  s.subscription_start = now;
  // The delay lets the subscriber receive its SID in this reply before the first event that
  // carries it. While initial_due is set, ordinary rounds leave this subscription out.
  s.initial_due = now + kInitialNotifyDelayMs;
  {
    std::lock_guard<std::mutex> lock(r->cs);
    // One host's oldest subscription makes room for its newest; a full
    // table takes no one else.
    auto same_host = [&](const DlnaSubscription& o) { return std::strcmp(o.ip, s.ip) == 0; };
    // New entries go to the end, so the first match is the host's oldest. This runs before the
    // check of the whole table, so a host at its own limit can still replace an entry when the
    // table is full.
    if ((size_t)std::count_if(r->subs.begin(), r->subs.end(), same_host) >= kMaxSubscriptionsPerHost)
      r->subs.erase(std::find_if(r->subs.begin(), r->subs.end(), same_host));
    if (r->subs.size() >= kMaxSubscriptions) {
      refuse(out, 503, "SUBSCRIBE", "too many subscriptions");
      return;
    }
    r->subs.push_back(s);
    // For the first subscriber the quiet time starts now; measured from an old round, the periodic
    // NOTIFY could fall due at once.
    if (r->subs.size() == 1) r->subscriber_last_notify = now;
    // The sender's wait tests this flag, so a wake-up that comes while it is busy sending is not
    // lost.
    r->gena_wake_pending = 1;
    dlna_logf("[DLNA] Subscriber registered: service=%s ip=%s port=%d path=%s sid=%s", path, s.ip, (int)s.port,
              s.callback_path, s.sid);
  }
  r->gena_wake.notify_all();
  out->status = 200;
  out->bytes = subscribe_answer(r, s.sid);
  out->new_sid = s.sid;
}

void gena_unsubscribe(DLNARenderer* r, const char* req, const char* path, DlnaReply* out) {
  dlna_logf("[DLNA] Event unsubscribe: %s", path);
  DlnaService svc = service_of_path(path);
  std::string sid;
  // The result can be ignored: without the header sid stays empty, finds no subscription and leads
  // to the 412 below.
  request_header(req, "SID", &sid);
  {
    std::lock_guard<std::mutex> lock(r->cs);
    // Only the subscriber's own SID cancels (and, on AVTransport, stops).
    DlnaSubscription* s = gena_find_locked(r, sid);
    if (svc == DLNA_SVC_NONE || !s || s->service != svc) {
      refuse(out, 412, "UNSUBSCRIBE", sid.empty() ? "no SID" : "unknown SID");
      return;
    }
    // From here on s no longer points to this subscription, so the code below uses svc.
    gena_drop_locked(r, sid);
    // The stop request replaces a play or pause still pending. Leaving one of the other services
    // does not touch playback.
    if (svc == DLNA_SVC_AVT) {
      r->pending_play = 0;
      r->pending_stop = 1;
      r->pending_pause = 0;
      dlna_logf("[DLNA-SOAP] AVTransport unsubscribed - treating as stop");
    }
  }
  out->status = 200;
  out->bytes = unsubscribe_answer();
}

namespace {

// The caller holds r->cs, as state, URI, volume and mute are read here. LastChange is a string
// that itself contains XML, so its inner tags are written as &lt; and &gt; inside the outer
// document.
std::string body_locked(DLNARenderer* r, int service) {
  static const char* const kHead =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
  if (service == DLNA_SVC_AVT) {
    const char* state = r->transport_state[0] ? r->transport_state : "NO_MEDIA_PRESENT";
    return std::string(kHead) +
           strf(
               "<e:property><LastChange>&lt;Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"&gt;"
               "&lt;InstanceID val=\"0\"&gt;&lt;TransportState val=\"%s\"/&gt;&lt;TransportStatus val=\"OK\"/&gt;"
               "&lt;CurrentPlayMode val=\"NORMAL\"/&gt;&lt;CurrentTransportActions val=\"%s\"/&gt;"
               "&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>",
               state, transport_actions(r->transport_state, r->current_uri[0] != 0));
  }
  if (service == DLNA_SVC_RC) {
    return std::string(kHead) +
           strf(
               "<e:property><LastChange>&lt;Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\"&gt;"
               "&lt;InstanceID val=\"0\"&gt;&lt;Volume val=\"%d\" channel=\"Master\"/&gt;"
               "&lt;Mute val=\"%d\" channel=\"Master\"/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange>"
               "</e:property></e:propertyset>",
               r->volume, r->mute);
  }
  // ConnectionManager sends its three evented variables as separate properties. The source list is
  // empty, and 0 is the single connection ID.
  return std::string(kHead) + "<e:property><SourceProtocolInfo></SourceProtocolInfo></e:property><e:property>" +
         "<SinkProtocolInfo>" + sink_protocol_list() +
         "</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>0</CurrentConnectionIDs></e:property>"
         "</e:propertyset>";
}

}  // namespace

// Takes the lock itself, so a caller that already holds r->cs would deadlock; such code uses
// body_locked.
std::string gena_body(DLNARenderer* r, int service) {
  std::lock_guard<std::mutex> lock(r->cs);
  return body_locked(r, service);
}

// Works in three steps: copy what is needed under the lock, talk to the subscriber without it,
// then take the lock again to record the outcome. The result is 1 when the event counts as
// delivered.
int send_single_notify(DLNARenderer* r, const std::string& sid) {
  std::string ip, path, body;
  uint16_t port;
  uint32_t seq;
  int service;
  {
    std::lock_guard<std::mutex> lock(r->cs);
    const DlnaSubscription* s = gena_find_locked(r, sid);
    if (!s || !s->ip[0] || !s->callback_path[0]) return 0;
    ip = s->ip;
    port = s->port;
    path = s->callback_path;
    seq = s->event_seq;
    service = s->service;
    body = body_locked(r, service);
  }
  std::string req =
      strf(
          "NOTIFY %s HTTP/1.1\r\nHOST: %s:%d\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\n"
          "NTS: upnp:propchange\r\nSID: %s\r\nSEQ: %u\r\nCONTENT-LENGTH: %d\r\n\r\n",
          path.c_str(), ip.c_str(), (int)port, sid.c_str(), seq, (int)body.size()) +
      body;
  const int connect_ms = r->timings.notify_connect_ms;
  bool delivered = false;
  uint32_t addr = 0;
  NetSock s = NET_INVALID;
  // The connect is tried only if the address parses; in both failing cases delivered stays false,
  // and the subscription is dropped at the end.
  if (!NetAddr_ParseIpv4(ip.c_str(), &addr) ||
      (s = Net_TcpConnect(NetAddr{addr, port}, connect_ms, nullptr)) == NET_INVALID) {
    dlna_logf("[DLNA] GENA NOTIFY: connect to %s:%d failed", ip.c_str(), (int)port);
  } else if (Net_SendAll(s, req.data(), req.size(), connect_ms) != (int)req.size()) {
    dlna_logf("[DLNA] GENA NOTIFY send to %s:%d failed", ip.c_str(), (int)port);
  } else {
    char ans[256];
    // DLNA_Stop cuts the wait for an answer short (the waker is readable then).
    NetSock socks[2] = {s, r->stop_waker.fd};
    bool ready[2] = {false, false};
    int n = NET_TIMEOUT;
    // A positive result may also come from the stop waker alone, so ready[0] is tested before
    // receiving. Otherwise n keeps NET_TIMEOUT and the case is treated as no answer.
    if (Net_WaitReadableAny(socks, ready, 2, r->timings.notify_timeout_ms) > 0 && ready[0])
      n = Net_Recv(s, ans, sizeof ans - 1, 0);
    if (n > 0) {
      ans[n] = 0;
      const char* h = std::strstr(ans, "HTTP/1.");
      if (h && std::strstr(h, "200")) {
        dlna_logf("[DLNA] GENA NOTIFY accepted by client (200 OK): %s:%d%s", ip.c_str(), (int)port, path.c_str());
        delivered = true;
      } else {
        char line[128];
        clean_inline(ans, (size_t)n, line, sizeof line);
        dlna_logf("[DLNA] GENA NOTIFY rejected by client: %s:%d%s resp=%s", ip.c_str(), (int)port, path.c_str(), line);
      }
    } else {
      dlna_logf("[DLNA] GENA NOTIFY: no response from %s:%d%s (may be OK for some clients)", ip.c_str(), (int)port,
                path.c_str());
      // Silence counts as delivered, so a client that takes events without answering keeps its
      // subscription and its SEQ moves on.
      delivered = true;
    }
  }
  Net_Close(s);
  std::lock_guard<std::mutex> lock(r->cs);
  // The subscription is looked up again by SID, because it may have been cancelled or moved in the
  // container while the lock was free.
  DlnaSubscription* sub = gena_find_locked(r, sid);
  if (!sub) return delivered ? 1 : 0;  // cancelled meanwhile
  if (delivered) {
    sub->event_seq++;
    dlna_logf("[DLNA] GENA NOTIFY sent: %s:%d%s LastChange(%s) SEQ=%u SID=%s", ip.c_str(), (int)port, path.c_str(),
              service == DLNA_SVC_AVT ? "AVT" : "RCS", seq, sid.c_str());
    return 1;
  }
  // A dead or refusing subscriber goes: it would cost every later round.
  gena_drop_locked(r, sid);
  return 0;
}

namespace {

// The SIDs to notify now, under the lock: every subscription, or only those
// whose initial NOTIFY is due.
std::vector<std::string> sids_locked(DLNARenderer* r, bool initial_only, uint64_t now) {
  std::vector<std::string> out;
  for (DlnaSubscription& s : r->subs) {
    // With initial_due at 500 and now at 400, neither mode picks the subscription. At 500 the
    // initial mode does and clears the mark, and from then on only ordinary rounds pick it. So no
    // ordinary event overtakes the initial one.
    if (initial_only ? (s.initial_due && s.initial_due <= now) : !s.initial_due) {
      s.initial_due = 0;
      out.push_back(s.sid);
    }
  }
  return out;
}

// Every subscriber at once, each on its own thread: a round costs the
// slowest subscriber's limits, not their sum.
int notify_all(DLNARenderer* r, const std::vector<std::string>& sids) {
  if (!r->notify_sender || sids.empty() || r->stopping.load()) return 0;
  if (sids.size() == 1) return r->notify_sender(r, sids[0]) ? 1 : 0;
  std::atomic<int> ok{0};
  std::vector<std::thread> senders;
  for (const std::string& sid : sids) {
    try {
      // The threads hold references to sid and ok, which stay valid because all threads are joined
      // before this function returns. The counter is atomic since several may add to it at once.
      senders.emplace_back([r, &sid, &ok] {
        if (!r->stopping.load() && r->notify_sender(r, sid)) ok++;
      });
    } catch (const std::system_error&) {
      if (!r->stopping.load() && r->notify_sender(r, sid)) ok++;  // no thread: this one in turn
    }
  }
  for (std::thread& t : senders) t.join();
  return ok.load();
}

}  // namespace

namespace {

// One round to every subscription but those in `skip` (their initial
// NOTIFY just went out with the same state).
int send_round(DLNARenderer* r, uint64_t now, const std::vector<std::string>& skip) {
  std::vector<std::string> sids;
  {
    std::lock_guard<std::mutex> lock(r->cs);
    sids = sids_locked(r, false, now);
  }
  // Sending the initial NOTIFY cleared initial_due, so those subscriptions are already in this
  // list and would get the same state twice.
  sids.erase(std::remove_if(sids.begin(), sids.end(),
                            [&](const std::string& sid) { return std::find(skip.begin(), skip.end(), sid) != skip.end(); }),
             sids.end());
  int ok = notify_all(r, sids);
  // The quiet time restarts if someone was reached or initial events were just sent; a round that
  // reached nobody leaves it running.
  if (ok || !skip.empty()) {
    std::lock_guard<std::mutex> lock(r->cs);
    r->subscriber_last_notify = now;
  }
  return ok;
}

}  // namespace

int send_gena_notify(DLNARenderer* r, uint64_t now) { return send_round(r, now, {}); }

// One pass of the sender: drop expired subscriptions, send initial events, then a changed state or
// its resend, then the periodic event. Returns how many milliseconds the thread may sleep.
int gena_timers(DLNARenderer* r, uint64_t now) {
  const DlnaTimings& t = r->timings;
  bool send = false;
  std::vector<std::string> initial;
  {
    std::lock_guard<std::mutex> lock(r->cs);
    for (auto it = r->subs.begin(); it != r->subs.end();) {
      // A renewal moves subscription_start, so the lifetime counts from the last renewal and not
      // from the first SUBSCRIBE.
      if (it->subscription_start && now - it->subscription_start > (uint64_t)t.gena_lifetime_ms) {
        dlna_logf("[DLNA] %s subscription expired", kServiceName[it->service]);
        it = r->subs.erase(it);
      } else {
        ++it;
      }
    }
    // With nobody subscribed, need_notify is left set.
    if (r->subs.empty()) return t.loop_tick_ms;
    initial = sids_locked(r, true, now);
    uint64_t quiet = now - r->subscriber_last_notify;
    if (r->need_notify) {
      r->need_notify = 0;
      // A change is sent at once, and gena_need_resend asks for a second round later. If the quiet
      // time is already past gena_resend_ms, this round serves as both; with 300 ms quiet and a
      // limit of 1000, the flag stays for a later pass.
      if (quiet > (uint64_t)t.gena_resend_ms) r->gena_need_resend = 0;
      send = true;
    } else if (r->gena_need_resend && quiet > (uint64_t)t.gena_resend_ms) {
      r->gena_need_resend = 0;
      send = true;
    }
  }
  // The lock has been released by now, since the senders take it themselves. Initial events go
  // first so that the round after them can skip their subscribers.
  notify_all(r, initial);
  if (send) send_round(r, now, initial);
  bool periodic;
  {
    std::lock_guard<std::mutex> lock(r->cs);
    // The time of the last round is read afresh: if one of the rounds above set it to now, the
    // difference is 0 and no periodic event follows in the same pass.
    periodic = !r->subs.empty() && now - r->subscriber_last_notify > (uint64_t)t.gena_periodic_ms;
  }
  if (periodic) send_gena_notify(r, now);
  // Sleep no longer than the next initial NOTIFY or the resend needs.
  int wait = t.loop_tick_ms;
  std::lock_guard<std::mutex> lock(r->cs);
  for (const DlnaSubscription& s : r->subs) {
    // With a tick of 500 ms and an initial event due in 120, the wait is 120; one already due
    // gives 0.
    if (s.initial_due) wait = std::min<int>(wait, s.initial_due > now ? (int)(s.initial_due - now) : 0);
  }
  return wait;
}

void gena_thread_proc(DLNARenderer* r) {
  while (!r->stopping.load()) {
    int wait = gena_timers(r, now_ms());
    std::unique_lock<std::mutex> lock(r->cs);
    if (r->stopping.load()) break;
    // Woken early by a change to send or a new subscription.
    r->gena_wake.wait_for(lock, std::chrono::milliseconds(wait), [&] {
      return r->stopping.load() || r->gena_wake_pending || (r->need_notify && !r->subs.empty());
    });
    r->gena_wake_pending = 0;
  }
}

}  // namespace dlna
