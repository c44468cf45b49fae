// The HTTP server: request parsing, limits, slow and vanishing clients, the
// Host and Origin rules, routing and the reply headers.
#include <gtest/gtest.h>

#include <random>

#include "tests/web/web_fixture.h"
#include "web/web_console_internal.h"

using namespace webfx;

namespace {

// Each line in `headers` must bring its own CRLF, since the last CRLF added here is the blank line
// that ends the head. A body can simply be appended to the result.
std::string req(uint16_t port, const std::string& line, const std::string& headers = "") {
  return line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n";
}

}  // namespace

TEST(WebHttp, RequestTable) {
  Console c;
  ASSERT_TRUE(c.ok) << Web_GetLastError();
  // Without a published status /api/state answers 503, and the rows that expect 200 would fail.
  publish();
  uint16_t p = c.port;
  struct Case {
    const char* what;
    std::string bytes;
    int code;
    const char* body;  // exact body, or NULL for "any"
  };
  // The NUL row passes its length, 36, because a string built from the bare literal would end at
  // the NUL. The long target has 1101 characters, over the 1023 the parser accepts. A length that
  // overflows or is negative counts as too large (413), while one with trailing letters is
  // malformed (400). The row without a blank line ends when raw_request shuts down its sending
  // side, and it gets the same reply as an oversized head.
  const std::vector<Case> cases = {
      {"get", req(p, "GET /api/state HTTP/1.1"), 200, nullptr},
      {"lower-case method", req(p, "get /api/state HTTP/1.1"), 200, nullptr},
      {"query string", req(p, "GET /api/state?x=1 HTTP/1.1"), 200, nullptr},
      {"post like get", req(p, "POST /api/state HTTP/1.1"), 200, nullptr},
      {"HEAD", req(p, "HEAD /api/state HTTP/1.1"), 405, "method not allowed\n"},
      {"DELETE", req(p, "DELETE / HTTP/1.1"), 405, "method not allowed\n"},
      {"trailing slash", req(p, "GET /api/state/ HTTP/1.1"), 404, "not found\n"},
      {"letter case", req(p, "GET /API/STATE HTTP/1.1"), 404, "not found\n"},
      {"favicon", req(p, "GET /favicon.ico HTTP/1.1"), 404, "no icon\n"},
      {"cmd by GET", req(p, "GET /api/cmd HTTP/1.1"), 405, "use POST\n"},
      {"no target", "GET\r\nHost: x\r\n\r\n", 400, "malformed request\n"},
      {"NUL in head", std::string("GET /\0 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 36), 400, "malformed request\n"},
      {"long target", req(p, "GET /" + std::string(1100, 'a') + " HTTP/1.1"), 400, "malformed request\n"},
      {"body 2048", req(p, "POST /api/cmd HTTP/1.1", "Content-Length: 2048\r\n"), 413, "body too large\n"},
      {"length overflow", req(p, "POST /api/cmd HTTP/1.1", "Content-Length: 99999999999999999999999\r\n"), 413,
       "body too large\n"},
      {"negative length", req(p, "POST /api/cmd HTTP/1.1", "Content-Length: -5\r\n"), 413, "body too large\n"},
      {"bad length", req(p, "POST /api/cmd HTTP/1.1", "Content-Length: 12abc\r\n"), 400, "bad content length\n"},
      {"no host", "GET /api/state HTTP/1.1\r\n\r\n", 400, "missing Host header\n"},
      {"head too large", "GET /" + std::string(5000, 'a'), 400, "request too large\n"},
      {"no blank line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 400, "request too large\n"},
  };
  for (const Case& k : cases) {
    Reply r = raw_request(p, k.bytes);
    EXPECT_EQ(r.code, k.code) << k.what;
    if (k.body) {
      EXPECT_EQ(r.body, k.body) << k.what;
    }
  }
  // A POST body announced in lower case is read as the body.
  Reply r = raw_request(p, req(p, "POST /api/cmd HTTP/1.1", "content-length: 14\r\n") + "{\"op\":\"next\"}");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  // A body that arrives in pieces is put together.
  std::string body = "{\"op\":\"volume\",\"v\":33}";
  // Pieces of 40 bytes are sent 20 ms apart, so the head itself is split and the 22-byte body
  // comes after several separate reads.
  r = raw_request(p, req(p, "POST /api/cmd HTTP/1.1", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body,
                  20, 40);
  EXPECT_EQ(r.code, 200);
  std::vector<WebConsoleCmd> got = drain();
  // Two commands in all: "next" from the request before and "volume" from this one. The refused
  // /api/cmd rows of the table queued nothing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].op, WEB_CMD_VOLUME);
  EXPECT_EQ(got[1].a1, 33);
}

TEST(WebHttp, ReplyHeadersAreFixed) {
  Console c;
  ASSERT_TRUE(c.ok);
  Reply r = get(c.port, "/");
  // The page is served although no status was published. Only /api/state, checked at the end,
  // depends on one.
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self'");
  // The reply was read until the server closed, so comparing the sizes shows that the announced
  // length is the real one.
  EXPECT_EQ(std::stoul(r.header("Content-Length")), r.body.size());
  EXPECT_NE(r.body.find("<title>Sonaveil</title>"), std::string::npos);
  EXPECT_EQ(get(c.port, "/index.html").body, r.body);
  EXPECT_EQ(get(c.port, "/api/state").code, 503);
  EXPECT_EQ(get(c.port, "/api/state").body, "player is still starting up\n");
}

TEST(WebHttp, SlowAndVanishingClientsAreBounded) {
  // Cuts the time a request may take to 400 ms. It is set before the console starts and stays set
  // for the whole test.
  setenv("SONAVEIL_WEB_IO_MS", "400", 1);
  Console c;
  ASSERT_TRUE(c.ok);
  publish();
  // A head that stops halfway: answered when the budget is spent.
  auto t0 = std::chrono::steady_clock::now();
  NetSock slow = Net_TcpConnect(NetAddr{0x7F000001, c.port}, 1000, nullptr);
  ASSERT_NE(slow, NET_INVALID);
  // Sent by hand and not through raw_request, which would shut down the sending side and so tell
  // the server that no more comes. Here only the server's own time limit can end the wait.
  ASSERT_EQ(Net_SendAll(slow, "GET /api/st", 11, 1000), 11);
  char buf[512];
  // Twelve bytes are exactly "HTTP/1.1 400", enough to see the status without reading the rest.
  int n = Net_RecvAll(slow, buf, 12, 5000);
  Net_Close(slow);
  ASSERT_EQ(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 400");
  // A loose bound: the reply is due after about 400 ms, and 3 s leaves room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  Reply r;
  // A body cut short by the client: served with what arrived.
  r = raw_request(c.port, req(c.port, "POST /api/cmd HTTP/1.1", "Content-Length: 100\r\n") + "{\"op\":\"next\"}");
  // Only 13 of the 100 announced bytes arrive before raw_request shuts down its sending side. They
  // hold a complete command, so the reply is 200.
  EXPECT_EQ(r.code, 200);
  // A client that connects and says nothing gets nothing, and the next one is served.
  NetSock idle = Net_TcpConnect(NetAddr{0x7F000001, c.port}, 1000, nullptr);
  ASSERT_NE(idle, NET_INVALID);
  char b;
  // NET_CLOSED means that the server hung up without sending a byte. A reply would give 1, and a
  // connection left open would run into the 3 s timeout.
  EXPECT_EQ(Net_Recv(idle, &b, 1, 3000), NET_CLOSED);
  Net_Close(idle);
  EXPECT_EQ(get(c.port, "/api/state").code, 200);
  unsetenv("SONAVEIL_WEB_IO_MS");
}

TEST(WebHttp, HostAndOriginRules) {
  WebConsoleConfig cfg;
  // The name is accepted as a host only with mDNS in use, so the console below is built with
  // keep_port true; otherwise the fixture would switch mDNS off again.
  cfg.mdns_enabled = 1;
  std::snprintf(cfg.mdns_host, sizeof cfg.mdns_host, "my pc");
  cfg.port = free_tcp_port();
  // Moves mDNS to a free UDP port for this test. The variable is needed only while the console
  // starts and is removed right after.
  setenv("SONAVEIL_MDNS_PORT", std::to_string(free_udp_port()).c_str(), 1);
  Console c(cfg, true);
  ASSERT_TRUE(c.ok);
  unsetenv("SONAVEIL_MDNS_PORT");
  struct Case {
    const char* host;
    bool ok;
  };
  // Accepted are IP literals, localhost and the configured name with ".local", in either letter
  // case and with any numeric port. The name must match as a whole: "my-pc.local.evil.example" and
  // "127.0.0.1.nip.io" only begin like an accepted host. "sonaveil.local" is refused because the
  // configured name here is "my-pc".
  const Case hosts[] = {
      {"127.0.0.1", true},        {"127.0.0.1:8080", true},  {"192.168.1.20:80", true},
      {"localhost", true},        {"LOCALHOST:1234", true},  {"localhost.", true},
      {"my-pc.local", true},      {"My-PC.local:8080", true}, {"[::1]:80", true},
      {"evil.example", false},    {"my-pc.local.evil.example", false}, {"127.0.0.1.nip.io", false},
      {"localhost:80x", false},   {"", false},               {"[::1", false},
      {"sonaveil.local", false},
  };
  for (const Case& h : hosts) {
    EXPECT_EQ(http_host_allowed(h.host), h.ok) << h.host;
    // The same table goes through the server, so that the check is shown to be wired into request
    // handling. An empty Host value gets 403, unlike a missing header, which gets 400.
    Reply r = raw_request(c.port, std::string("GET /api/lib/albums HTTP/1.1\r\nHost: ") + h.host + "\r\n\r\n");
    EXPECT_EQ(r.code, h.ok ? 200 : 403) << h.host;
  }
  struct Origin {
    const char* origin;  // NULL: no header
    const char* host;
    bool ok;
  };
  const Origin origins[] = {
      {nullptr, "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://MY-PC.local", "my-pc.local:80", true},
      {"http://192.168.1.20", "192.168.1.20", true},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"http://127.0.0.1:9999", "127.0.0.1:8080", false},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
  };
  for (const Origin& o : origins) {
    // A missing header is passed as a null pointer, which is not the same as an empty string, so
    // the table keeps NULL for it.
    std::string origin = o.origin ? o.origin : "", host = o.host;
    EXPECT_EQ(http_origin_allowed(o.origin ? &origin : nullptr, &host), o.ok) << (o.origin ? o.origin : "none");
  }
  // Through the server: a cross-site command is refused and not queued.
  Reply r = post(c.port, "/api/cmd", "{\"op\":\"next\"}", "Origin: http://evil.example\r\n");
  EXPECT_EQ(r.code, 403);
  r = post(c.port, "/api/cmd", "{\"op\":\"prev\"}", "Origin: http://127.0.0.1:" + std::to_string(c.port) + "\r\n");
  EXPECT_EQ(r.code, 200);
  std::vector<WebConsoleCmd> got = drain();
  // Only "prev" is in the ring. A status of 403 alone would not prove that the refused command was
  // left out.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op, WEB_CMD_PREV);
}

TEST(WebHttp, QueryParameters) {
  struct Case {
    const char* query;
    const char* key;
    int found;
    const char* value;
  };
  // Keys are compared without regard to case but as whole names, so neither "xid" nor "idx"
  // answers to "id". The first of two equal keys wins. "q=" is found with an empty value, while
  // "q" without an equals sign counts as absent. A broken escape such as %zz stays as written, and
  // %00 ends the value.
  const Case cases[] = {
      {"a=1&ID=7", "id", 1, "7"},     {"xid=7", "id", 0, ""},        {"idx=3&id=4", "id", 1, "4"},
      {"q=a+b%2Bc", "q", 1, "a b+c"}, {"q=%zz", "q", 1, "%zz"},      {"q=", "q", 1, ""},
      {"", "q", 0, ""},              {"q=%41%4a%4A", "q", 1, "AJJ"}, {"q=a%00b", "q", 1, "a"},
      {"q=%e5%a4%9c", "q", 1, "夜"}, {"q", "q", 0, ""},             {"a=1&q=2&q=3", "q", 1, "2"},
  };
  for (const Case& c : cases) {
    std::string v;
    EXPECT_EQ(query_param(c.query, c.key, &v, 512), c.found) << c.query;
    if (c.found) {
      EXPECT_EQ(v, c.value) << c.query;
    }
  }
  std::string v;
  // The caller allows 4096, yet the value stops at 511 characters: the function has a limit of its
  // own below the caller's.
  ASSERT_EQ(query_param("q=" + std::string(600, 'x'), "q", &v, 4096), 1);
  EXPECT_EQ(v.size(), 511u);
  // The size counts a terminator, so 4 leaves room for three characters.
  ASSERT_EQ(query_param("q=abcdef", "q", &v, 4), 1);
  EXPECT_EQ(v, "abc");
  HttpRequest hr;
  // The head is passed without its closing blank line. Blanks around a value are trimmed, the
  // space after the colon is optional, and names are found in any letter case.
  ASSERT_TRUE(http_parse_head("GET /a?b=1 HTTP/1.1\r\nX-A:  v  \r\nhost:h", &hr));
  EXPECT_EQ(hr.path, "/a");
  EXPECT_EQ(hr.query, "b=1");
  ASSERT_NE(hr.header("HOST"), nullptr);
  EXPECT_EQ(*hr.header("HOST"), "h");
  EXPECT_EQ(*hr.header("x-a"), "v");
}

TEST(WebHttp, ReasonPhrases) {
  // 302 stands for a code without a phrase of its own, which falls back to "OK".
  const std::pair<int, const char*> cases[] = {{200, "OK"},          {400, "Bad Request"},
                                               {403, "Forbidden"},   {404, "Not Found"},
                                               {405, "Method Not Allowed"}, {413, "Payload Too Large"},
                                               {500, "Internal Server Error"}, {503, "Service Unavailable"},
                                               {302, "OK"}};
  for (auto& c : cases) EXPECT_STREQ(http_reason(c.first), c.second) << c.first;
}

TEST(WebHttp, RandomHeadsNeverBreakTheParsers) {
  // The fixed seed repeats the same 5000 heads on each run, so a failure can be reproduced.
  std::mt19937 rng(3);
  // Mostly separators, digits and letters of real header names, so that some heads get past the
  // first checks. \x01 and \xff add a control byte and a byte that is not valid UTF-8. The draw
  // uses sizeof minus 1 to leave out the terminating NUL.
  const char alphabet[] = "GETPOST /?&=%+:\r\n\t[]:.0123456789abcHostOrigin-Length\x01\xff";
  for (int i = 0; i < 5000; i++) {
    std::string h;
    size_t n = rng() % 200;
    for (size_t k = 0; k < n; k++) h.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    HttpRequest r;
    if (http_parse_head(h, &r)) {
      EXPECT_LE(r.method.size(), 15u);
      EXPECT_LE(r.target.size(), 1023u);
      // The result does not matter here: random header values just must not crash the host check.
      for (const auto& kv : r.headers) http_host_allowed(kv.second);
    }
    std::string v;
    query_param(h, "q", &v, 64);
    EXPECT_LE(v.size(), 63u);
    size_t len = 0;
    http_parse_length(h, &len);
    // Holds whether or not the length was accepted, since the return value is ignored and len
    // starts at 0.
    EXPECT_LE(len, kWebBodyMax);
  }
}

namespace {

// One reply read off a kept connection: by its Content-Length, so the
// connection stays usable; code 0 when it did not come within `ms`.
Reply read_one(NetSock s, std::string* pending, int ms) {
  // The deadline is fixed once, so a reply that trickles in cannot extend the wait with each
  // piece.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  for (;;) {
    size_t e = pending->find("\r\n\r\n");
    if (e != std::string::npos) {
      // Only the head is parsed here. The body is filled in below, once as many bytes as
      // Content-Length says have arrived.
      Reply r = parse_reply(pending->substr(0, e + 4));
      size_t len = std::stoul(r.header("Content-Length").empty() ? "0" : r.header("Content-Length"));
      if (pending->size() >= e + 4 + len) {
        r.body = pending->substr(e + 4, len);
        // Removes just this reply. Bytes of the next one may already have come with the same
        // receive, which is why the caller keeps `pending` and passes the same string for each
        // read on a connection.
        pending->erase(0, e + 4 + len);
        return r;
      }
    }
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Reply{};
    int n = Net_Recv(s, buf, sizeof buf, left);
    if (n <= 0) return Reply{};
    pending->append(buf, (size_t)n);
  }
}

std::string keep_get(uint16_t port, const std::string& target, const char* conn = "keep-alive") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: " + conn +
         "\r\n\r\n";
}

// Keeps the pointer and not a copy, so the name must outlive the guard, as a literal does. Removes
// the variable also when an ASSERT leaves the test early, but does not restore an earlier value.
// Declared before the Console, it is destroyed after the console has stopped.
struct EnvGuard {
  const char* name;
  EnvGuard(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvGuard() { unsetenv(name); }
};

}  // namespace

// Idle connections (silent ones, and one that stopped halfway through its
// head) hold no one up: with a limit of 8 s per request, a one-at-a-time
// server would make the first request wait 8 s per idle connection.
TEST(WebHttp, IdleConnectionsDelayNoOne) {
  EnvGuard io("SONAVEIL_WEB_IO_MS", "8000");
  Console c;
  ASSERT_TRUE(c.ok);
  publish();
  std::vector<NetSock> idle;
  for (int i = 0; i < 20; i++) {
    NetSock s = Net_TcpConnect(NetAddr{0x7F000001, c.port}, 2000, nullptr);
    ASSERT_NE(s, NET_INVALID);
    // Connections 0, 5, 10 and 15 send half a request line; the other sixteen stay silent.
    if (i % 5 == 0) {
      ASSERT_EQ(Net_SendAll(s, "GET /api/st", 11, 1000), 11);
    }
    idle.push_back(s);
  }
  const int limit_ms = 8000;
  auto t0 = std::chrono::steady_clock::now();
  // Fresh connections, one request each.
  for (int i = 0; i < 6; i++) {
    auto t = std::chrono::steady_clock::now();
    Reply r = get(c.port, i % 2 ? "/api/state" : "/api/lib/albums");
    EXPECT_EQ(r.code, 200) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(limit_ms)) << i;
  }
  // One kept connection, request after request.
  NetSock k = Net_TcpConnect(NetAddr{0x7F000001, c.port}, 2000, nullptr);
  ASSERT_NE(k, NET_INVALID);
  std::string pending;
  for (int i = 0; i < 6; i++) {
    std::string q = keep_get(c.port, "/api/state");
    ASSERT_EQ(Net_SendAll(k, q.data(), q.size(), 2000), (int)q.size());
    Reply r = read_one(k, &pending, limit_ms);
    EXPECT_EQ(r.code, 200) << i;
    EXPECT_EQ(r.header("Connection"), "keep-alive");
  }
  Net_Close(k);
  // All of it well inside the time the idle ones still have: they are open.
  ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(limit_ms));
  int open = 0;
  for (NetSock s : idle) {
    char b;
    // With a wait of 0, NET_TIMEOUT means open with nothing to read. A connection closed by the
    // server would not count, so the time check above must hold first: past 8 s the server may
    // rightly have ended them.
    if (Net_Recv(s, &b, 1, 0) == NET_TIMEOUT) open++;
  }
  EXPECT_EQ(open, 20);
  // At least 20 and not exactly 20, because the server may not have noticed yet that the kept
  // connection was closed.
  EXPECT_GE(Web_GetActiveConnections(), 20);
  for (NetSock s : idle) Net_Close(s);
}

TEST(WebHttp, KeepAliveAsAskedAndBounded) {
  EnvGuard idle_ms("SONAVEIL_WEB_IDLE_MS", "300");
  Console c;
  ASSERT_TRUE(c.ok);
  publish();
  NetSock k = Net_TcpConnect(NetAddr{0x7F000001, c.port}, 2000, nullptr);
  ASSERT_NE(k, NET_INVALID);
  // Two requests sent in one go are answered in order on the same connection.
  std::string two = keep_get(c.port, "/favicon.ico") + keep_get(c.port, "/api/state");
  ASSERT_EQ(Net_SendAll(k, two.data(), two.size(), 2000), (int)two.size());
  std::string pending;
  // The two declarations are evaluated from left to right, so `a` is the first reply. Reading both
  // through `pending` matters because they may arrive together.
  Reply a = read_one(k, &pending, 5000), b = read_one(k, &pending, 5000);
  EXPECT_EQ(a.code, 404);
  EXPECT_EQ(a.body, "no icon\n");
  EXPECT_EQ(b.code, 200);
  EXPECT_EQ(b.header("Connection"), "keep-alive");
  // A POST body on a kept connection, then the next request after it.
  std::string body = "{\"op\":\"next\"}";
  // The server has to take exactly the 13 body bytes. One too few or too many would spoil the
  // start of the GET that follows in the same send.
  std::string post_req = "POST /api/cmd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) +
                         "\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                         body + keep_get(c.port, "/favicon.ico");
  ASSERT_EQ(Net_SendAll(k, post_req.data(), post_req.size(), 2000), (int)post_req.size());
  Reply p = read_one(k, &pending, 5000), f = read_one(k, &pending, 5000);
  EXPECT_EQ(p.body, "{\"ok\":true}");
  EXPECT_EQ(f.body, "no icon\n");
  // Left idle past its limit, the connection is closed by the server.
  char ch;
  // The idle limit is 300 ms and the wait here 10 s, so a server that kept the connection open
  // would show up as a timeout instead of NET_CLOSED.
  EXPECT_EQ(Net_Recv(k, &ch, 1, 10000), NET_CLOSED);
  Net_Close(k);
  // "Connection: close" (and saying nothing) ends the connection after the reply.
  for (const char* conn : {"close", "keep-alive, close"}) {
    NetSock s = Net_TcpConnect(NetAddr{0x7F000001, c.port}, 2000, nullptr);
    std::string q = keep_get(c.port, "/api/state", conn);
    ASSERT_EQ(Net_SendAll(s, q.data(), q.size(), 2000), (int)q.size());
    std::string pend;
    Reply r = read_one(s, &pend, 5000);
    EXPECT_EQ(r.header("Connection"), "close") << conn;
    EXPECT_EQ(Net_Recv(s, &ch, 1, 5000), NET_CLOSED) << conn;
    Net_Close(s);
  }
  drain();
}
