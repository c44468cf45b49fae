// The renderer's server thread: one loop over the HTTP listener and the SSDP
// socket, serving one connection at a time, and the request routes.
#include <algorithm>
#include <cstring>
#include <list>
#include <system_error>

#include "base/main_wake.h"
#include "renderers/dlna_renderer_internal.h"
#include "renderers/dlna_text.h"

namespace dlna {

namespace {

// A status without a case still yields a valid status line with the word "Error". The status that
// handle_soap chooses reaches this switch as it is.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A path as the log shows it: its query left out.
std::string loggable_path(const char* path) {
  // The cut is at the first '?' or '#', so "/a?x=1" is logged as "/a?..." and the reader still
  // sees that something was left out.
  const char* q = std::strpbrk(path, "?#");
  return q ? std::string(path, q) + "?..." : std::string(path);
}

// Body of a request whose head ends at `body_at`. false: too large (413).
bool take_body(const char* req, size_t len, std::string* body) {
  body->clear();
  // The search relies on the NUL that read_full_request writes behind the last received byte.
  const char* mark = std::strstr(req, "\r\n\r\n");
  if (!mark) return true;
  int hdr_len = (int)(mark + 4 - req);
  const char* data = mark + 4;
  size_t left = len - (size_t)hdr_len;
  long cl = header_content_length(req, hdr_len);
  if (cl < 0) {
    // With neither a length nor chunked coding there is no body to take. That counts as success
    // with an empty body, not as an error.
    if (!header_is_chunked(req, hdr_len)) return true;
    const char* p = data;
    const char* end = data + left;
    // Each pass reads a size line, then copies that many bytes. For "5\r\nhello\r\n0\r\n\r\n" the
    // first pass appends "hello" and the second reads size 0 and stops.
    while (p < end) {
      char line[16];
      size_t n = 0;
      while (p < end && *p != '\r' && *p != '\n' && n < sizeof line - 1) line[n++] = *p++;
      line[n] = 0;
      while (p < end && *p != '\r' && *p != '\n') p++;  // an over-long size line
      while (p < end && (*p == '\r' || *p == '\n')) p++;
      // strtol stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26. A line without digits gives 0 and ends the body like the closing
      // chunk.
      long size = std::strtol(line, nullptr, 16);
      if (size < 1) break;
      size_t take = (size_t)size;
      // The announced size is the client's word, so it is cut first to the bytes that really
      // arrived and then to the room left in the body. The body never grows past kRequestMax - 1,
      // which keeps the second subtraction from wrapping.
      if (take > (size_t)(end - p)) take = (size_t)(end - p);
      if (take > kRequestMax - 1 - body->size()) take = kRequestMax - 1 - body->size();
      body->append(p, take);
      p += take;
      while (p < end && (*p == '\r' || *p == '\n')) p++;
    }
    return true;
  }
  // This is the limit at which read_full_request stops reading early, so the refusal rests on the
  // header alone and the body need not have arrived.
  if (cl > (long)(kRequestMax - 1)) {
    dlna_logf("[DLNA] POST Content-Length too large: %ld", cl);
    return false;
  }
  if (cl == 0) return true;
  // The reader ran out of time or the client closed early. The part that arrived is passed on, and
  // the request is still answered.
  if ((size_t)cl > left) {
    dlna_logf("[DLNA] POST incomplete: need %ld, have %zu", cl, left);
    body->assign(data, left);
  } else {
    body->assign(data, (size_t)cl);
  }
  return true;
}

void log_send(const std::string& bytes) {
  size_t hdr = bytes.find("\r\n\r\n");
  // Only the head goes into the log line; the body appears as a byte count. A reply without a
  // blank line counts as all head.
  hdr = hdr == std::string::npos ? bytes.size() : hdr + 4;
  char line[300];
  clean_inline(bytes.data(), hdr, line, sizeof line);
  dlna_logf("[DLNA] HTTP send: %.240s (hdr=%d body=%d)", line, (int)hdr, (int)(bytes.size() - hdr));
}

}  // namespace

std::string http_reply(int status, const char* content_type, const std::string& body) {
  // Only the head is formatted. The body is appended by length afterwards, so an icon with zero
  // bytes in it survives whole and Content-Length matches it.
  std::string out = strf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s; charset=\"utf-8\"\r\nContent-Length: %d\r\n"
      "Server: Windows/10 UPnP/1.1 Sonaveil/1.0\r\nConnection: close\r\nEXT:\r\nDate: %s\r\n"
      "DLNA.ORG_CI: 0\r\nDLNA.ORG_OP: 01\r\nDLNA.ORG_FLAGS: 01700000000000000000000000000000\r\n\r\n",
      status, reason_phrase(status), content_type, (int)body.size(), format_date_header().c_str());
  out += body;
  return out;
}

// Collects one request into `buf`, keeps it NUL-terminated for the string searches, and returns
// the bytes read. It ends when head and body are complete, or on a full buffer, time out, stop,
// error or close. `overflow` is set only when the buffer filled before the request was complete.
int read_full_request(NetSock s, char* buf, size_t size, const DlnaTimings& t, bool* overflow,
                      const std::atomic<int>* stopping, NetSock stop_fd) {
  if (overflow) *overflow = false;
  if (!buf || size < 2) return 0;
  uint64_t start = now_ms();
  size_t got = 0;
  long body_at = -1;
  long content_length = -1;
  bool chunked = false;
  buf[0] = 0;
  for (;;) {
    // The budget runs from the first call, not from the last byte, so a client that trickles data
    // cannot extend it.
    uint64_t used = now_ms() - start;
    if (used >= (uint64_t)t.read_total_ms || (stopping && stopping->load())) break;
    int wait = t.read_quiet_ms;
    // The last wait is shortened to what is left: with 5000 ms in total, 4600 used and a quiet
    // limit of 1000, it waits 400.
    if ((uint64_t)wait > t.read_total_ms - used) wait = (int)(t.read_total_ms - used);
    NetSock socks[2] = {s, stop_fd};
    bool ready[2] = {false, false};
    int w = Net_WaitReadableAny(socks, ready, stop_fd == NET_INVALID ? 1 : 2, wait);
    // A readable `stop_fd` ends the read at once, even when request bytes are waiting too.
    if (w < 0 || ready[1]) break;
    if (w == 0) {
      // Silence ends the request only while the head is incomplete. Once the head is in, a pause
      // in the body is tolerated until the total budget is spent.
      if (body_at < 0) break;
      continue;
    }
    // One byte stays reserved for the NUL. The length passed is never 0, because a full buffer
    // leaves the loop further down.
    int n = Net_Recv(s, buf + got, size - 1 - got, 0);
    if (n <= 0) break;
    got += (size_t)n;
    buf[got] = 0;
    bool full = got >= size - 1;
    if (body_at < 0) {
      const char* m = std::strstr(buf, "\r\n\r\n");
      if (m)
        body_at = (long)(m - buf) + 4;
      else if ((m = std::strstr(buf, "\n\n")) != nullptr)
        body_at = (long)(m - buf) + 2;
      if (body_at < 0) {
        if (full) {
          if (overflow) *overflow = true;
          break;
        }
        continue;
      }
      content_length = header_content_length(buf, (int)body_at);
      chunked = header_is_chunked(buf, (int)body_at) != 0;
      if (content_length > (long)(size - 1)) break;  // refused whole: no need to read it
    }
    const char* body = buf + body_at;
    bool complete;
    if (content_length < 0 && chunked) {
      // The closing chunk normally follows the line end of the data before it. An empty chunked
      // body has no such data, so it is matched at the very start as well.
      complete = std::strstr(body, "\r\n0\r\n\r\n") != nullptr || std::strncmp(body, "0\r\n\r\n", 5) == 0;
    } else {
      // Without a length the request is complete with its head. Otherwise a 200-byte head with
      // Content-Length 50 is complete at 250 bytes.
      complete = content_length < 0 || got - (size_t)body_at >= (size_t)content_length;
    }
    if (complete) break;
    if (full) {
      if (overflow) *overflow = true;
      break;
    }
  }
  return (int)got;
}

// Parses the request line, logs it, refuses by origin and size, and only then picks a route, so no
// route acts on a refused request. `req` must be NUL-terminated, since the parsing runs to the
// NUL.
void handle_request(DLNARenderer* r, const char* req, size_t len, bool overflow, uint32_t peer_ip, DlnaReply* out) {
  *out = DlnaReply{};
  char method[16] = {0};
  char path[512] = {0};
  const char* p = req;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  size_t n = 0;
  while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
    // An over-long method is cut to 15 characters, but `p` still moves past all of it, so the path
    // is read from the right place. The path below is handled the same way with 511.
    if (n < sizeof method - 1) method[n++] = *p;
    p++;
  }
  while (*p == ' ' || *p == '\t') p++;
  n = 0;
  while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
    if (n < sizeof path - 1) path[n++] = *p;
    p++;
  }
  {
    size_t rest = (size_t)(p - req);
    std::string shown = std::string(method) + " " + loggable_path(path) +
                        redact_urls(std::string(req + rest, len - rest < 2048 ? len - rest : 2048).c_str());
    char line[300];
    clean_inline(shown.c_str(), shown.size(), line, sizeof line);
    dlna_logf("[DLNA] HTTP RAW (first 256): %.200s", line);
  }
  dlna_logf("[DLNA-HTTP] %s %s", method, loggable_path(path).c_str());

  // Control points name us by address and never send Origin; a browser page
  // of another site does (CSRF), and one that reached us through a name it
  // controls carries that name as Host (DNS rebinding).
  std::string host, origin;
  // A request without a Host header passes this test; one with any Origin header does not.
  if (request_header(req, "Origin", &origin) ||
      (request_header(req, "Host", &host) && !NetHost_IsAddress(host))) {
    dlna_logf("[DLNA] HTTP request refused: %s", origin.empty() ? "Host is not an address" : "sent by a web page");
    out->status = 403;
    out->bytes = http_reply(403, "text/plain", "Forbidden");
    return;
  }

  std::string body;
  if (overflow || !take_body(req, len, &body)) {
    out->status = 413;
    out->bytes = http_reply(413, "text/plain", "Request Entity Too Large");
    return;
  }

  auto reply = [&](int status, const char* type, const std::string& b) {
    out->status = status;
    out->bytes = http_reply(status, type, b);
  };
  if (std::strcmp(method, "GET") == 0) {
    struct Doc {
      const char* path;
      const char* (*text)();
    };
    // The table holds functions, so a description text is fetched only for the path that matched.
    static const Doc kDocs[] = {{"/upnp/avtransport.xml", avtransport_scpd},
                                {"/upnp/renderingcontrol.xml", rendering_scpd},
                                {"/upnp/connectionmanager.xml", connmgr_scpd}};
    if (std::strcmp(path, "/description.xml") == 0) return reply(200, "text/xml", device_description(r));
    if (std::strcmp(path, "/") == 0) {
      // The description's presentationURL: who we are, for a browser.
      std::string name = xml_escape(r->friendly_name);
      return reply(200, "text/html",
                   "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + name + "</title></head><body><h1>" +
                       name + "</h1><p>DLNA media renderer. Push music to it from a DLNA control point.</p></body></html>");
    }
    for (const Doc& d : kDocs) {
      if (std::strcmp(path, d.path) == 0) return reply(200, "text/xml", d.text());
    }
    Blob icon{nullptr, 0};
    const char* type = "image/png";
    if (std::strcmp(path, "/icon.png") == 0)
      icon = icon_png48();
    else if (std::strcmp(path, "/icon120.png") == 0)
      icon = icon_png120();
    else if (std::strcmp(path, "/icon.jpg") == 0 || std::strcmp(path, "/icon120.jpg") == 0) {
      icon = icon_jpeg();
      type = "image/jpeg";
    }
    // A null `data` means that no icon path matched, and the request goes on to the error replies.
    if (icon.data) return reply(200, type, std::string((const char*)icon.data, icon.size));
    // Answered apart from the unknown paths, so this request leaves no "Unknown GET" line in the
    // log.
    if (std::strcmp(path, "/favicon.ico") == 0) return reply(404, "text/plain", "Not Found");
    dlna_logf("[DLNA] Unknown GET: %s", loggable_path(path).c_str());
    return reply(400, "text/plain", "Bad Request");
  }
  if (std::strcmp(method, "SUBSCRIBE") == 0 && starts_with(path, "/upnp/event/")) {
    // The two GENA handlers fill `out` themselves. A new SID left there makes serve_connection
    // schedule the initial NOTIFY.
    return gena_subscribe(r, req, path, peer_ip, now_ms(), out);
  }
  if (std::strcmp(method, "UNSUBSCRIBE") == 0 && starts_with(path, "/upnp/event/")) {
    return gena_unsubscribe(r, req, path, out);
  }
  if (std::strcmp(method, "POST") == 0 && starts_with(path, "/upnp/control/")) {
    std::string action = soap_action_name(req);
    SoapAnswer a = handle_soap(r, path, action.c_str(), body.c_str(), peer_ip);
    MainWake_Notify();  // the frame loop polls what the action left for it
    return reply(a.http_status, "text/xml", a.body);
  }
  reply(400, "text/plain", "Bad Request");
}

void serve_connection(DLNARenderer* r, NetSock c, uint32_t peer_ip) {
  // One buffer for each connection thread: connections served at the same time do not share it,
  // and it does not take up stack space.
  static thread_local char req[kRequestMax];
  DlnaReply reply;
  // The peer is checked before a single byte is read, so a refused one cannot use up the reading
  // budget.
  if (!NetAddr_IsLanPeer(peer_ip)) {
    dlna_logf("[DLNA] HTTP peer %s refused: not on the local network", NetAddr_FormatIpv4(peer_ip).c_str());
    reply.bytes = http_reply(403, "text/plain", "Forbidden");
  } else {
    bool overflow = false;
    int n = read_full_request(c, req, sizeof req, r->timings, &overflow, &r->stopping, r->stop_waker.fd);
    // When nothing was received, the reply stays empty and the connection is closed without an
    // answer.
    if (n > 0) handle_request(r, req, (size_t)n, overflow, peer_ip, &reply);
  }
  if (!reply.bytes.empty()) {
    log_send(reply.bytes);
    Net_SendAll(c, reply.bytes.data(), reply.bytes.size(), r->timings.read_total_ms);
  }
  Net_Shutdown(c);
  Net_Close(c);
  if (!reply.new_sid.empty()) {
    // The answer (with the SID) is out: the initial NOTIFY may follow.
    std::lock_guard<std::mutex> lock(r->cs);
    // The subscription is looked up again by its SID under the lock, because it may have been
    // removed while the answer was being sent.
    if (DlnaSubscription* sub = gena_find_locked(r, reply.new_sid)) {
      sub->initial_due = now_ms() + kInitialNotifyDelayMs;
      r->gena_wake_pending = 1;
      r->gena_wake.notify_all();
    }
  }
}

namespace {

// One connection's thread and its end mark. The thread keeps a pointer to its Worker, so the
// container must not move elements, which std::list guarantees, and an element may be erased only
// after the join.
struct Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

}  // namespace

void server_thread_proc(DLNARenderer* r) {
  dlna_logf("[DLNA] Renderer ready: http://%s:%d/description.xml", r->local_ip, (int)r->http_port.load());
  if (r->ssdp_socket != NET_INVALID) {
    ssdp_send_burst(r, "ssdp:alive");
    ssdp_arm_timer(r, now_ms());
  }
  // Each connection on a thread of its own: a slow or silent client costs
  // only its own reading budget, never the others' answers.
  std::list<Worker> workers;
  auto reap = [&] {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done.load()) {
        // `done` is set near the thread's end, so this join waits only for its last few steps.
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (r->running.load()) {
    reap();
    // With every slot busy the listener waits (its backlog holds the next).
    const bool room = workers.size() < (size_t)kMaxConnections;
    // The order of the sockets fixes the meaning of `ready`: 0 is the listener, 1 is SSDP, 2 is
    // the waker.
    NetSock socks[3] = {room ? r->http_socket : NET_INVALID, r->ssdp_socket, r->waker.fd};
    bool ready[3] = {false, false, false};
    int w = Net_WaitReadableAny(socks, ready, 3, r->timings.loop_tick_ms);
    if (!r->running.load()) break;
    // Runs before the test for a timeout, so the alive bursts keep their schedule when no traffic
    // arrives.
    ssdp_alive_timer(r, now_ms());
    if (w <= 0) continue;
    // Only this waker is drained. The stop waker is left signalled, because every connection
    // thread that is still reading has to see it.
    if (ready[2]) NetWaker_Drain(&r->waker);
    if (ready[1]) ssdp_handle_datagram(r);
    if (!ready[0]) continue;
    NetAddr peer{};
    NetSock c = Net_Accept(r->http_socket, 0, &peer, nullptr);
    if (c == NET_INVALID) continue;
    workers.emplace_back();
    Worker* wk = &workers.back();
    try {
      // `peer` lives for one pass of the loop only, so the address is copied into the thread.
      wk->thread = std::thread([r, c, ip = peer.ip, wk] {
        serve_connection(r, c, ip);
        // The mark must come before the signal. The other way round, the loop could wake, find the
        // slot still busy and leave the listener out until the next wake-up.
        wk->done.store(true);
        NetWaker_Signal(&r->waker);  // a slot is free again
      });
    } catch (const std::system_error&) {
      // The entry has no thread, and joining it in the final loop would throw.
      workers.pop_back();
      dlna_logf("[DLNA] HTTP: no thread for a connection - closed");
      Net_Close(c);
    }
  }
  // Connections end within their reading budget (stopping cuts it short).
  for (Worker& wk : workers) wk.thread.join();
  // The goodbye needs the SSDP socket, so it is sent before the sockets are closed.
  if (r->ssdp_socket != NET_INVALID) ssdp_send_burst(r, "ssdp:byebye");
  Net_Close(r->ssdp_socket);
  Net_Close(r->http_socket);
  // Tells DLNA_Stop and DLNA_Start that the sockets are already closed.
  r->ssdp_socket = r->http_socket = NET_INVALID;
}

}  // namespace dlna
