// Fixtures of the web console tests: a console on a free port, and a small
// HTTP client that sends exactly the bytes a test gives.
#pragma once

#include <cstdlib>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "platform/net_socket.h"
#include "tests/library/lib_fixture.h"
#include "web/web_console.h"

namespace webfx {

inline uint16_t free_tcp_port() {
  NetSock s = Net_TcpListen(0x7F000001, 0, 1, nullptr);
  NetAddr a{0, 0};
  Net_LocalAddr(s, &a);
  Net_Close(s);
  return a.port;
}

inline uint16_t free_udp_port() {
  NetSock s = Net_UdpOpen(0x7F000001, 0, false, nullptr);
  NetAddr a{0, 0};
  Net_LocalAddr(s, &a);
  Net_Close(s);
  return a.port;
}

struct Reply {
  int code = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    size_t p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

inline Reply parse_reply(const std::string& raw) {
  Reply r;
  size_t e = raw.find("\r\n\r\n");
  r.head = raw.substr(0, e == std::string::npos ? raw.size() : e + 2);
  if (e != std::string::npos) r.body = raw.substr(e + 4);
  if (raw.rfind("HTTP/1.1 ", 0) == 0) r.code = std::atoi(raw.c_str() + 9);
  return r;
}

// Sends `bytes` (in pieces, `gap_ms` apart, when given) and reads the reply
// until the server closes.
inline Reply raw_request(uint16_t port, const std::string& bytes, int gap_ms = 0, size_t piece = 0) {
  NetSock s = Net_TcpConnect(NetAddr{0x7F000001, port}, 2000, nullptr);
  if (s == NET_INVALID) return Reply{};
  if (piece == 0) piece = bytes.size();
  for (size_t i = 0; i < bytes.size(); i += piece) {
    if (Net_SendAll(s, bytes.data() + i, std::min(piece, bytes.size() - i), 2000) < 0) break;
    if (gap_ms) libfx::wait_until([] { return false; }, gap_ms);
  }
  shutdown(s, SHUT_WR);  // the request is complete: no more bytes follow
  std::string out;
  char buf[65536];
  for (;;) {
    int n = Net_Recv(s, buf, sizeof buf, 10000);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  Net_Close(s);
  return parse_reply(out);
}

inline Reply get(uint16_t port, const std::string& target, const std::string& extra = "") {
  return raw_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                               extra + "\r\n");
}

inline Reply post(uint16_t port, const std::string& target, const std::string& body,
                  const std::string& extra = "") {
  return raw_request(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
                               body);
}

inline Reply cmd(uint16_t port, const std::string& json) { return post(port, "/api/cmd", json); }

// A running console on a free port (mDNS off unless asked); stopped at the end.
struct Console {
  WebConsoleConfig cfg;
  uint16_t port = 0;
  bool ok = false;
  explicit Console(WebConsoleConfig c = WebConsoleConfig(), bool keep_port = false) : cfg(std::move(c)) {
    if (!keep_port) {
      cfg.port = free_tcp_port();
      cfg.mdns_enabled = 0;
    }
    ok = Web_Start(&cfg) == 1;
    port = (uint16_t)Web_GetPort();
  }
  ~Console() { Web_Stop(); }
};

inline void publish(const std::string& file = "/music/a.flac") {
  WebConsoleStatus st;
  st.current_file = file;
  st.current_title = file.substr(file.rfind('/') + 1);
  Web_PublishStatus(&st);
}

// How often `needle` occurs in `body`.
inline int count_of(const std::string& body, const std::string& needle) {
  int n = 0;
  for (size_t p = body.find(needle); p != std::string::npos; p = body.find(needle, p + 1)) n++;
  return n;
}

inline std::vector<WebConsoleCmd> drain() {
  std::vector<WebConsoleCmd> v;
  WebConsoleCmd c;
  while (Web_PollCmd(&c)) v.push_back(c);
  return v;
}

}  // namespace webfx
