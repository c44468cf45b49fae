// The HTTP thread: accept, peer rule, one request per connection within one
// I/O budget, parsing, the Host and Origin rules, routing, replies.
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>

#include "web/web_console_internal.h"

extern const unsigned char g_web_page_html[];
extern const unsigned g_web_page_html_size;

namespace {

using Clock = std::chrono::steady_clock;

// What one connection may still spend on I/O.
struct Budget {
  Clock::time_point end;
  explicit Budget(int ms) : end(Clock::now() + std::chrono::milliseconds(ms)) {}
  explicit Budget(Clock::time_point until) : end(until) {}
  // The next wait: at most kWebPollMs, so the stop flag is seen; 0 when spent.
  int slice() const {
    long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    return left < kWebPollMs ? (int)left : kWebPollMs;
  }
};

// Bytes from the peer within the budget: the count, or <= 0 (closed, spent,
// stopping, error).
int recv_within(NetSock s, char* buf, size_t len, const Budget& b) {
  for (;;) {
    int wait = b.slice();
    if (wait == 0 || g_stop.load()) return NET_TIMEOUT;
    int n = Net_Recv(s, buf, len, wait);
    if (n != NET_TIMEOUT) return n;
  }
}

bool send_within(NetSock s, const char* p, size_t len, const Budget& b) {
  while (len > 0) {
    int wait = b.slice();
    if (wait == 0 || g_stop.load()) return false;
    int n = Net_SendSome(s, p, len, wait);
    if (n == NET_TIMEOUT) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

bool iequal(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void send_page(NetSock s) { http_send(s, 200, "text/html; charset=utf-8", g_web_page_html, g_web_page_html_size); }

// "host[:port]" without a default port 80, letters folded.
std::string authority_key(std::string a) {
  for (char& c : a)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  if (a.size() > 3 && a.compare(a.size() - 3, 3, ":80") == 0) a.resize(a.size() - 3);
  return a;
}

// Paths compare exactly (letter case, no trailing '/'); the query string is
// not part of them.
struct Route {
  const char* path;
  bool post_only;  // a command: POST only, and only from the console's own page
  void (*handle)(NetSock, const HttpRequest&);
};

const Route kRoutes[] = {
    {"/", false, [](NetSock s, const HttpRequest&) { send_page(s); }},
    {"/index.html", false, [](NetSock s, const HttpRequest&) { send_page(s); }},
    {"/favicon.ico", false, [](NetSock s, const HttpRequest&) { http_text(s, 404, "no icon\n"); }},
    {"/api/state", false, [](NetSock s, const HttpRequest&) { handle_state(s); }},
    {"/api/cmd", true, [](NetSock s, const HttpRequest& r) { handle_cmd(s, r.body); }},
    {"/api/browse", false,
     [](NetSock s, const HttpRequest& r) {
       std::string path;
       query_param(r.query, "path", &path, 512);
       handle_browse(s, path);
     }},
    {"/api/cover", false, [](NetSock s, const HttpRequest& r) { handle_cover(s, r.query); }},
    {"/api/lib/logo", false, [](NetSock s, const HttpRequest& r) { handle_lib_logo(s, r.query); }},
    {"/api/art", false, [](NetSock s, const HttpRequest&) { handle_art(s); }},
    {"/api/lib/albums", false, [](NetSock s, const HttpRequest& r) { handle_lib_albums(s, r.query); }},
    {"/api/lib/album", false, [](NetSock s, const HttpRequest& r) { handle_lib_album(s, r.query); }},
    {"/api/lib/artists", false, [](NetSock s, const HttpRequest& r) { handle_lib_artists(s, r.query); }},
    {"/api/lib/folders", false, [](NetSock s, const HttpRequest& r) { handle_lib_folders(s, r.query); }},
    {"/api/lib/folder", false, [](NetSock s, const HttpRequest& r) { handle_lib_folder(s, r.query); }},
    {"/api/lib/search", false, [](NetSock s, const HttpRequest& r) { handle_lib_search(s, r.query); }},
    {"/api/lib/cover", false, [](NetSock s, const HttpRequest& r) { handle_lib_cover(s, r.query); }},
};

constexpr size_t kWebOneSendMax = 65536;

// What the reply to the request in service may do: keep the connection
// for the next request, or end it; set by the worker around `serve`.
struct ReplyCtx {
  bool keep_alive = false;
  bool failed = false;  // a send did not get through: the connection ends
};
thread_local ReplyCtx* t_reply = nullptr;

void no_keep() {
  if (t_reply) t_reply->keep_alive = false;
}

// Keep-alive is offered when the client asks for it by name (browsers and
// load tools do); a client that says nothing gets one reply and the close.
bool wants_keep_alive(const HttpRequest& req) {
  const std::string* c = req.header("Connection");
  if (!c) return false;
  std::string v = *c;
  for (char& ch : v)
    if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
  return v.find("keep-alive") != std::string::npos && v.find("close") == std::string::npos;
}

// Answers the request at the front of `in` (its head complete, `head_len`
// bytes before the blank line) and takes it out of `in`; what follows it
// (a pipelined request) stays. *eof is set when the peer closed.
void serve(NetSock s, std::string* in, size_t head_len, const Budget& budget, bool* eof) {
  HttpRequest req;
  no_keep();
  if (memchr(in->data(), '\0', head_len) || !http_parse_head(in->substr(0, head_len), &req)) {
    http_text(s, 400, "malformed request\n");
    return;
  }
  in->erase(0, head_len + 4);
  const std::string* host = req.header("Host");
  if (!host) {
    http_text(s, 400, "missing Host header\n");
    return;
  }
  if (!http_host_allowed(*host)) {
    http_text(s, 403, "host not allowed\n");
    return;
  }
  bool post = iequal(req.method, "POST");
  bool whole = true;
  if (post) {
    size_t want = 0;
    if (const std::string* cl = req.header("Content-Length")) {
      int r = http_parse_length(*cl, &want);
      if (r == 1) {
        http_text(s, 413, "body too large\n");
        return;
      }
      if (r == 2) {
        http_text(s, 400, "bad content length\n");
        return;
      }
    }
    size_t have = in->size() < want ? in->size() : want;
    req.body.assign(in->data(), have);
    in->erase(0, have);
    char chunk[kWebBodyMax + 1];
    while (req.body.size() < want) {
      int n = recv_within(s, chunk, want - req.body.size(), budget);
      if (n <= 0) {
        if (n == NET_CLOSED) *eof = true;
        whole = false;
        break;
      }
      req.body.append(chunk, (size_t)n);
    }
  }
  if (t_reply) t_reply->keep_alive = whole && wants_keep_alive(req);
  if (!post && !iequal(req.method, "GET")) {
    http_text(s, 405, "method not allowed\n");
    return;
  }
  for (const Route& r : kRoutes) {
    if (req.path != r.path) continue;
    if (r.post_only && !post)
      http_text(s, 405, "use POST\n");
    else if (r.post_only && !http_origin_allowed(req.header("Origin"), host))
      http_text(s, 403, "commands from other sites are refused\n");
    else
      r.handle(s, req);
    return;
  }
  http_text(s, 404, "not found\n");
}

// Ends a connection after the reply: the send side first, then whatever the
// peer still sends is read and dropped for a moment, so closing does not
// reset the connection and throw the reply away before the peer read it.
// It no longer counts once its reply is out.
void close_connection(NetSock c) {
  g_conns.fetch_sub(1);
  Net_ShutdownSend(c);
  char sink[4096];
  for (int i = 0; i < 4; i++)
    if (Net_Recv(c, sink, sizeof sink, 25) <= 0) break;
  Net_Close(c);
}

// One open connection. The event loop owns it while it waits for a request
// head; a worker owns it while the request is served.
struct Conn {
  NetSock fd = NET_INVALID;
  std::string in;             // received, not yet served
  Clock::time_point deadline; // for the head (once started), else for idling
  bool started = false;       // bytes of the next request have arrived
  bool eof = false;           // the peer closed its side
  int refuse = 0;             // a status to answer at once, then close
  const char* refuse_text = "";
};

// Where the head of the request at the front ends: its length, npos while
// incomplete, kTooLarge past the head limit.
constexpr size_t kTooLarge = (size_t)-2;
size_t head_end(const std::string& in) {
  size_t e = in.find("\r\n\r\n");
  if (e == std::string::npos) return in.size() >= kWebHeadMax ? kTooLarge : std::string::npos;
  return e + 4 > kWebHeadMax ? kTooLarge : e;
}

// The workers that answer requests side by side while the loop watches the
// idle connections and the listener.
struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Conn> jobs;      // mu
  std::vector<Conn> back;     // mu: kept alive, for the loop to watch again
  NetWaker waker;
  std::vector<std::thread> threads;

  void push(Conn c) {
    {
      std::lock_guard<std::mutex> lk(mu);
      jobs.push_back(std::move(c));
    }
    cv.notify_one();
  }

  void give_back(Conn c) {
    {
      std::lock_guard<std::mutex> lk(mu);
      back.push_back(std::move(c));
    }
    NetWaker_Signal(&waker);
  }

  void work(Conn c) {
    if (c.refuse) {
      http_text(c.fd, c.refuse, c.refuse_text);
      close_connection(c.fd);
      return;
    }
    size_t head = head_end(c.in);
    ReplyCtx ctx;
    t_reply = &ctx;
    serve(c.fd, &c.in, head, Budget(c.deadline), &c.eof);
    t_reply = nullptr;
    if (!ctx.keep_alive || ctx.failed || c.eof || g_stop.load()) {
      close_connection(c.fd);
      return;
    }
    c.started = !c.in.empty();
    c.deadline = Clock::now() + std::chrono::milliseconds(c.started ? g_io_ms : g_idle_ms);
    give_back(std::move(c));
  }

  void run() {
    for (;;) {
      Conn c;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return !jobs.empty() || g_stop.load(); });
        if (g_stop.load()) return;
        c = std::move(jobs.front());
        jobs.pop_front();
      }
      work(std::move(c));
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lk(mu);  // no worker misses the stop
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
    for (Conn& c : jobs) {
      Net_Close(c.fd);
      g_conns.fetch_sub(1);
    }
    for (Conn& c : back) {
      Net_Close(c.fd);
      g_conns.fetch_sub(1);
    }
    jobs.clear();
    back.clear();
  }
};

void refuse(Pool& pool, Conn c, int code, const char* text) {
  c.refuse = code;
  c.refuse_text = text;
  pool.push(std::move(c));
}

// The connection's next step after bytes arrived or its time ran out: true
// when it left the loop (handed to a worker, or closed).
bool advance(Pool& pool, Conn& c, Clock::time_point now) {
  size_t head = head_end(c.in);
  if (head == kTooLarge) {
    refuse(pool, std::move(c), 400, "request too large\n");
    return true;
  }
  if (head != std::string::npos) {
    pool.push(std::move(c));
    return true;
  }
  if (c.eof || now >= c.deadline) {
    if (c.started) {
      refuse(pool, std::move(c), 400, "request too large\n");
    } else {
      Net_Close(c.fd);
      g_conns.fetch_sub(1);
    }
    return true;
  }
  return false;
}

// Makes room for a new connection by closing the one that has idled longest
// between requests; false when every connection is busy or mid-request.
bool evict_idle(std::vector<Conn>& idle) {
  size_t pick = idle.size();
  for (size_t i = 0; i < idle.size(); i++)
    if (!idle[i].started && (pick == idle.size() || idle[i].deadline < idle[pick].deadline)) pick = i;
  if (pick == idle.size()) return false;
  Net_Close(idle[pick].fd);
  g_conns.fetch_sub(1);
  idle.erase(idle.begin() + (long)pick);
  return true;
}

void accept_pending(Pool& pool, std::vector<Conn>& idle) {
  for (int k = 0; k < 64; k++) {
    NetAddr peer{0, 0};
    bool timed_out = false;
    NetSock fd = Net_Accept(g_listen, 0, &peer, &timed_out);
    if (fd == NET_INVALID) return;
    // Replies go out at once: a kept connection must not wait for the
    // peer's delayed ACK before its next reply leaves.
    Net_SetNoDelay(fd, true);
    Conn c;
    c.fd = fd;
    c.deadline = Clock::now() + std::chrono::milliseconds(g_io_ms);
    g_conns.fetch_add(1);
    if (!NetAddr_IsLanPeer(peer.ip)) {
      refuse(pool, std::move(c), 403, "remote access is not allowed\n");
      continue;
    }
    if (g_conns.load() > kWebMaxConns && !evict_idle(idle)) {
      refuse(pool, std::move(c), 503, "too many connections\n");
      continue;
    }
    idle.push_back(std::move(c));
  }
}

}  // namespace

const std::string* HttpRequest::header(const char* name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name) == 0) return &h.second;
  return nullptr;
}

bool http_parse_head(const std::string& head, HttpRequest* req) {
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp = line.find(' ');
  if (sp == std::string::npos || sp == 0) return false;
  req->method = line.substr(0, sp);
  size_t t = line.find_first_not_of(' ', sp);
  if (t == std::string::npos) return false;
  size_t te = line.find(' ', t);
  req->target = line.substr(t, te == std::string::npos ? std::string::npos : te - t);
  if (req->method.size() > 15 || req->target.size() > 1023) return false;
  size_t qm = req->target.find('?');
  req->path = req->target.substr(0, qm);
  req->query = qm == std::string::npos ? std::string() : req->target.substr(qm + 1);
  req->headers.clear();
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string v = h.substr(colon + 1);
    size_t b = v.find_first_not_of(" \t"), z = v.find_last_not_of(" \t");
    req->headers.emplace_back(h.substr(0, colon), b == std::string::npos ? std::string() : v.substr(b, z - b + 1));
  }
  return true;
}

bool http_host_allowed(const std::string& host) {
  if (NetHost_IsAddress(host)) return true;
  // Else only the console's own mDNS name (port and a final dot allowed).
  if (!g_cfg.mdns_enabled || g_md.fqdn.empty() || host.empty() || host[0] == '[') return false;
  std::string h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string::npos) {
    if (!all_digits(h.substr(colon + 1))) return false;
    h.resize(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  return iequal(h, g_md.fqdn.c_str());
}

bool http_origin_allowed(const std::string* origin, const std::string* host) {
  if (!origin) return true;
  if (!host || origin->compare(0, 7, "http://") != 0) return false;
  return authority_key(origin->substr(7)) == authority_key(*host);
}

int http_parse_length(const std::string& text, size_t* len) {
  if (!all_digits(text)) return text.size() > 1 && text[0] == '-' && all_digits(text.substr(1)) ? 1 : 2;
  size_t v = 0;
  for (char c : text) {
    v = v * 10 + (size_t)(c - '0');
    if (v > kWebBodyMax) return 1;  // also stops any overflow
  }
  *len = v;
  return 0;
}

const char* http_reason(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return code > 413 ? "Service Unavailable" : "OK";
  }
}

void http_send(NetSock s, int code, const char* type, const void* body, size_t len) {
  bool keep = t_reply && t_reply->keep_alive;
  char head[768];
  char ka[48] = "";
  if (keep) std::snprintf(ka, sizeof ka, "Keep-Alive: timeout=%d\r\n", g_idle_ms / 1000 > 0 ? g_idle_ms / 1000 : 1);
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src "
                        "'unsafe-inline'; img-src 'self' data:; connect-src 'self'\r\nConnection: %s\r\n%s\r\n",
                        code, http_reason(code), type, len, keep ? "keep-alive" : "close", ka);
  bool sent = n >= 0 && (size_t)n < sizeof head;
  Budget b(g_io_ms);
  if (sent && len <= kWebOneSendMax) {  // small replies leave in one segment
    std::string all(head, (size_t)n);
    all.append(static_cast<const char*>(body), len);
    sent = send_within(s, all.data(), all.size(), b);
  } else if (sent) {
    sent = send_within(s, head, (size_t)n, b);
    if (sent && len > 0) sent = send_within(s, static_cast<const char*>(body), len, b);
  }
  if (!sent && t_reply) t_reply->failed = true;
}

void http_text(NetSock s, int code, const char* text) {
  http_send(s, code, "text/plain; charset=utf-8", text, std::strlen(text));
}

void http_json(NetSock s, Json* j) {
  if (j->ovf)
    http_text(s, 500, "response too large\n");
  else
    http_send(s, 200, "application/json; charset=utf-8", j->buf, j->len);
  j_free(j);
}

std::string url_decode(const std::string& in, size_t max_out) {
  std::string out;
  for (size_t i = 0; i < in.size() && out.size() < max_out; i++) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size() && hexval(in[i + 1]) >= 0 && hexval(in[i + 2]) >= 0) {
      char b = (char)(hexval(in[i + 1]) * 16 + hexval(in[i + 2]));
      if (b == '\0') break;
      out.push_back(b);
      i += 2;
    } else {
      out.push_back(c == '+' ? ' ' : c);
    }
  }
  return out;
}

int query_param(const std::string& query, const char* key, std::string* out, size_t cap) {
  if (query.empty() || !key || !*key) return 0;
  size_t klen = std::strlen(key);
  size_t pos = 0;
  while (pos <= query.size()) {
    if (strncasecmp(query.c_str() + pos, key, klen) == 0 && pos + klen < query.size() && query[pos + klen] == '=') {
      size_t v = pos + klen + 1;
      size_t e = query.find('&', v);
      std::string raw = query.substr(v, (e == std::string::npos ? query.size() : e) - v);
      if (raw.size() > 511) raw.resize(511);
      if (out) *out = url_decode(raw, cap > 0 ? cap - 1 : 0);
      return 1;
    }
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return 0;
}

void http_loop() {
  Pool pool;
  if (!NetWaker_Open(&pool.waker)) {
    web_set_error("cannot open the HTTP wake-up line");
    return;
  }
  Net_SetNonBlocking(g_listen, true);
  for (int i = 0; i < kWebWorkers; i++) pool.threads.emplace_back([&pool] { pool.run(); });
  std::vector<Conn> idle;
  std::vector<NetSock> socks;
  std::vector<char> ready;
  char buf[kWebHeadMax + 1];
  while (!g_stop.load()) {
    Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> lk(pool.mu);
      for (Conn& c : pool.back) idle.push_back(std::move(c));
      pool.back.clear();
    }
    // Due connections first: a kept one may hold a pipelined request.
    for (size_t i = 0; i < idle.size();) {
      if (advance(pool, idle[i], now)) idle.erase(idle.begin() + (long)i);
      else i++;
    }
    long wait = kWebPollMs;
    for (const Conn& c : idle) {
      long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
      if (left < wait) wait = left < 0 ? 0 : left;
    }
    socks.assign({g_listen, pool.waker.fd});
    for (const Conn& c : idle) socks.push_back(c.fd);
    if (Net_WaitReadableMany(socks, &ready, (int)wait) < 0) continue;
    if (g_stop.load()) break;
    if (ready[1]) NetWaker_Drain(&pool.waker);
    size_t watched = idle.size();
    now = Clock::now();
    for (size_t i = 0; i < watched; i++) {
      if (!ready[i + 2]) continue;
      Conn& c = idle[i];
      int n = Net_Recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (!c.started) c.deadline = now + std::chrono::milliseconds(g_io_ms);
        c.started = true;
        c.in.append(buf, (size_t)n);
      } else if (n == NET_CLOSED) {
        c.eof = true;
      } else if (n == NET_ERROR) {  // reset: nobody is left to answer
        c.eof = true;
        c.started = false;
        c.in.clear();
      }
    }
    if (ready[0]) accept_pending(pool, idle);
  }
  for (Conn& c : idle) {
    Net_Close(c.fd);
    g_conns.fetch_sub(1);
  }
  pool.stop();
  NetWaker_Close(&pool.waker);
}
