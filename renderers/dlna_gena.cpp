// GENA eventing: SUBSCRIBE, renewal and UNSUBSCRIBE, the NOTIFY requests
// and their timers. Runs on the server thread; the lock is held only while
// fields are copied or changed, never across a connect, send or receive.
#include <cstring>
#include <mutex>

#include "renderers/dlna_renderer_internal.h"
#include "renderers/dlna_text.h"

namespace dlna {

namespace {

const char* const kSidTag[DLNA_SVC_COUNT] = {"avt", "rc", "cm"};
const char* const kServiceName[DLNA_SVC_COUNT] = {"AVTransport", "RenderingControl", "ConnectionManager"};
constexpr const char* kEventSidNone = "uuid:sonaveil-event-1";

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

void precondition_failed(DlnaReply* out, const char* why) {
  dlna_logf("[DLNA] SUBSCRIBE refused (412): %s", why);
  out->status = 412;
  out->bytes = http_reply(412, "text/plain", "Precondition Failed");
}

bool any_subscribed(const DLNARenderer* r) {
  for (const DlnaSubscription& s : r->sub) {
    if (s.subscribed) return true;
  }
  return false;
}

void clear_subscriber_locked(DLNARenderer* r) {
  r->subscriber_ip[0] = 0;
  r->subscriber_active = 0;
  r->subscriber_port = 0;
}

}  // namespace

void gena_drop_locked(DLNARenderer* r, int service) {
  r->sub[service].callback_path[0] = 0;
  r->sub[service].subscribed = 0;
  if (!any_subscribed(r)) clear_subscriber_locked(r);
}

void gena_subscribe(DLNARenderer* r, const char* req, const char* path, uint32_t peer_ip, uint64_t now,
                    DlnaReply* out) {
  dlna_logf("[DLNA] Event subscribe: %s", path);
  DlnaService svc = service_of_path(path);
  std::string sid, callback;
  bool has_callback = request_header(req, "CALLBACK", &callback);
  if (request_header(req, "SID", &sid) && !has_callback) {
    dlna_logf("[DLNA] Subscription renewal (SID-based)");
    std::string answer_sid;
    {
      std::lock_guard<std::mutex> lock(r->cs);
      if (svc != DLNA_SVC_NONE && r->sub[svc].subscribed && sid == r->sub[svc].sid) {
        r->sub[svc].subscription_start = now;
        r->subscriber_last_notify = now;
        answer_sid = r->sub[svc].sid;
      }
    }
    if (answer_sid.empty()) return precondition_failed(out, "renewal of an unknown subscription");
    out->status = 200;
    out->bytes = subscribe_answer(r, answer_sid.c_str());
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
  if (svc == DLNA_SVC_NONE) {
    out->status = 200;
    out->bytes = subscribe_answer(r, kEventSidNone);
    return;
  }
  char new_sid[64];
  {
    std::lock_guard<std::mutex> lock(r->cs);
    r->subscriber_active = 1;
    r->subscriber_last_notify = now;
    copy_trunc(r->subscriber_ip, sizeof r->subscriber_ip, host.c_str());
    r->subscriber_port = (uint16_t)(port ? port : r->http_port.load());
    DlnaSubscription& s = r->sub[svc];
    s.event_seq = 0;
    s.subscription_start = now;
    copy_trunc(s.callback_path, sizeof s.callback_path, cb_path.c_str());
    s.subscribed = 1;
    std::snprintf(s.sid, sizeof s.sid, "uuid:sonaveil-%s-%u", kSidTag[svc], (unsigned)(now & 0x7fffffff));
    copy_trunc(new_sid, sizeof new_sid, s.sid);
    dlna_logf("[DLNA] Subscriber registered: service=%s ip=%s port=%d path=%s sid=%s", path, host.c_str(),
              (int)r->subscriber_port, cb_path.c_str(), new_sid);
  }
  out->status = 200;
  out->bytes = subscribe_answer(r, new_sid);
  out->notify_service = svc;
}

void gena_unsubscribe(DLNARenderer* r, const char* req, const char* path, DlnaReply* out) {
  dlna_logf("[DLNA] Event unsubscribe: %s", path);
  DlnaService svc = service_of_path(path);
  std::string sid;
  request_header(req, "SID", &sid);
  {
    std::lock_guard<std::mutex> lock(r->cs);
    // Only the subscriber's own SID cancels (and, on AVTransport, stops).
    if (svc == DLNA_SVC_NONE || !r->sub[svc].subscribed || sid.empty() || sid != r->sub[svc].sid) {
      dlna_logf("[DLNA] UNSUBSCRIBE refused (412): %s", sid.empty() ? "no SID" : "unknown SID");
      out->status = 412;
      out->bytes = http_reply(412, "text/plain", "Precondition Failed");
      return;
    }
    {
      r->sub[svc].subscribed = 0;
      r->sub[svc].callback_path[0] = 0;
    }
    if (svc == DLNA_SVC_AVT) {
      r->pending_play = 0;
      r->pending_stop = 1;
      r->pending_pause = 0;
      dlna_logf("[DLNA-SOAP] AVTransport unsubscribed - treating as stop");
    }
    if (!any_subscribed(r)) clear_subscriber_locked(r);
  }
  out->status = 200;
  out->bytes = unsubscribe_answer();
}

namespace {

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
  return std::string(kHead) + "<e:property><SourceProtocolInfo></SourceProtocolInfo></e:property><e:property>" +
         "<SinkProtocolInfo>" + sink_protocol_list() +
         "</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>0</CurrentConnectionIDs></e:property>"
         "</e:propertyset>";
}

}  // namespace

std::string gena_body(DLNARenderer* r, int service) {
  std::lock_guard<std::mutex> lock(r->cs);
  return body_locked(r, service);
}

int send_single_notify(DLNARenderer* r, int service) {
  if (service < 0 || service >= DLNA_SVC_COUNT) return 0;
  std::string ip, path, sid, body;
  uint16_t port;
  uint32_t seq;
  {
    std::lock_guard<std::mutex> lock(r->cs);
    const DlnaSubscription& s = r->sub[service];
    if (!r->subscriber_active || !r->subscriber_ip[0] || !s.callback_path[0]) return 0;
    ip = r->subscriber_ip;
    port = r->subscriber_port;
    path = s.callback_path;
    sid = s.sid;
    seq = s.event_seq;
    body = body_locked(r, service);
  }
  std::string req =
      strf(
          "NOTIFY %s HTTP/1.1\r\nHOST: %s:%d\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\n"
          "NTS: upnp:propchange\r\nSID: %s\r\nSEQ: %u\r\nCONTENT-LENGTH: %d\r\n\r\n",
          path.c_str(), ip.c_str(), (int)port, sid.c_str(), seq, (int)body.size()) +
      body;
  const int wait = r->timings.notify_timeout_ms;
  bool delivered = false;
  uint32_t addr = 0;
  NetSock s = NET_INVALID;
  if (!NetAddr_ParseIpv4(ip.c_str(), &addr) ||
      (s = Net_TcpConnect(NetAddr{addr, port}, wait, nullptr)) == NET_INVALID) {
    dlna_logf("[DLNA] GENA NOTIFY: connect to %s:%d failed", ip.c_str(), (int)port);
  } else if (Net_SendAll(s, req.data(), req.size(), wait) != (int)req.size()) {
    dlna_logf("[DLNA] GENA NOTIFY send to %s:%d failed", ip.c_str(), (int)port);
  } else {
    char ans[256];
    // DLNA_Stop cuts the wait for an answer short (the waker is readable then).
    NetSock socks[2] = {s, r->waker.fd};
    bool ready[2] = {false, false};
    int n = NET_TIMEOUT;
    if (Net_WaitReadableAny(socks, ready, 2, wait) > 0 && ready[0]) n = Net_Recv(s, ans, sizeof ans - 1, 0);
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
      delivered = true;
    }
  }
  Net_Close(s);
  std::lock_guard<std::mutex> lock(r->cs);
  DlnaSubscription& sub = r->sub[service];
  if (sid != sub.sid) return delivered ? 1 : 0;  // replaced meanwhile: leave the new one alone
  if (delivered) {
    sub.event_seq++;
    dlna_logf("[DLNA] GENA NOTIFY sent: %s:%d%s LastChange(%s) SEQ=%u SID=%s", ip.c_str(), (int)port, path.c_str(),
              service == DLNA_SVC_AVT ? "AVT" : "RCS", seq, sid.c_str());
    return 1;
  }
  gena_drop_locked(r, service);
  return 0;
}

int send_gena_notify(DLNARenderer* r, uint64_t now) {
  int ok = 0;
  for (int svc = 0; svc < DLNA_SVC_COUNT && !r->stopping.load(); svc++) {
    bool want;
    {
      std::lock_guard<std::mutex> lock(r->cs);
      // A subscription whose initial NOTIFY is still due gets that one first.
      want = r->sub[svc].subscribed && r->sub[svc].callback_path[0] && !r->initial_notify_at[svc];
    }
    if (want && r->notify_sender && r->notify_sender(r, svc)) ok++;
  }
  if (ok) {
    std::lock_guard<std::mutex> lock(r->cs);
    r->subscriber_last_notify = now;
  }
  return ok;
}

void gena_timers(DLNARenderer* r, uint64_t now) {
  const DlnaTimings& t = r->timings;
  bool send = false;
  {
    std::lock_guard<std::mutex> lock(r->cs);
    if (!r->subscriber_active) return;
    for (int svc = 0; svc < DLNA_SVC_COUNT; svc++) {
      DlnaSubscription& s = r->sub[svc];
      if (s.subscribed && s.subscription_start && now - s.subscription_start > (uint64_t)t.gena_lifetime_ms) {
        dlna_logf("[DLNA] %s subscription expired", kServiceName[svc]);
        s.callback_path[0] = 0;
        s.subscribed = 0;
      }
    }
    if (!any_subscribed(r)) {
      clear_subscriber_locked(r);
      return;
    }
    uint64_t quiet = now - r->subscriber_last_notify;
    if (r->need_notify) {
      r->need_notify = 0;
      if (quiet > (uint64_t)t.gena_resend_ms) r->gena_need_resend = 0;
      send = true;
    } else if (r->gena_need_resend && quiet > (uint64_t)t.gena_resend_ms) {
      r->gena_need_resend = 0;
      send = true;
    }
  }
  if (send) send_gena_notify(r, now);
  bool periodic;
  {
    std::lock_guard<std::mutex> lock(r->cs);
    periodic = r->subscriber_active && now - r->subscriber_last_notify > (uint64_t)t.gena_periodic_ms;
  }
  if (periodic) send_gena_notify(r, now);
}

}  // namespace dlna
