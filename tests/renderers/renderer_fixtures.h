// Shared fixtures of the renderer tests: temporary folders, the process log
// of one test, a renderer on a loopback port, raw HTTP exchanges with it and
// a small picture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "base/process_log.h"
#include "platform/net_socket.h"
#include "renderers/dlna_renderer.h"
#include "renderers/dlna_renderer_internal.h"
#include "support/temp_files.h"

namespace rtest {

inline constexpr uint32_t kLoopback = 0x7F000001;

struct TempDir : testfiles::TempDir {
  TempDir() : testfiles::TempDir("dlna_test") {}
};
using LogCapture = testfiles::LogCapture;

// Short waits, so servers stop and silent clients end quickly.
inline DlnaTimings fast_timings() {
  return DlnaTimings{.loop_tick_ms = 50, .read_total_ms = 1500, .read_quiet_ms = 300, .notify_timeout_ms = 1000};
}

// A started renderer on a free loopback port, without SSDP.
struct LiveRenderer {
  DLNARenderer* r = nullptr;
  explicit LiveRenderer(const DlnaTimings& t = fast_timings(), const char* name = "Sonaveil") {
    r = DLNA_Create(name, "uuid:11111111-2222-8333-9444-555555555555");
    DLNA_SetTimings(r, &t);
    DLNA_SetAdvertiseAddress(r, "127.0.0.1");
    EXPECT_EQ(DLNA_Start(r, 0, 0), 1);
  }
  ~LiveRenderer() { DLNA_Destroy(r); }
  unsigned port() const { return DLNA_GetHTTPPort(r); }
};

// A 24-bit BMP of w x h in one shade (SDL decodes it without any codec
// library).
inline std::string bmp(int w, int h, unsigned char shade) {
  const int row = (w * 3 + 3) & ~3, size = 54 + row * h;
  std::string b(size, '\0');
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (char)(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  b[26] = 1;
  b[28] = 24;
  put32(34, row * h);
  for (int i = 54; i < size; i++) b[i] = (char)shade;
  return b;
}

// Sends `raw` and reads the answer until the server closes (at most 5 s).
inline std::string http_exchange(unsigned port, const std::string& raw, int wait_ms = 5000) {
  NetSock s = Net_TcpConnect(NetAddr{kLoopback, (uint16_t)port}, 2000, nullptr);
  if (s == NET_INVALID) return {};
  if (!raw.empty()) Net_SendAll(s, raw.data(), raw.size(), 2000);
  std::string out;
  char buf[65536];
  for (;;) {
    int n = Net_Recv(s, buf, sizeof buf, wait_ms);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  Net_Close(s);
  return out;
}

// Polls `cond` every 5 ms for up to `ms`.
inline bool wait_for(const std::function<bool()>& cond, int ms = 8000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline int status_of(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

inline std::string body_of(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

inline std::string soap_request(const char* service, const char* action, const std::string& args) {
  std::string body = std::string(
                         "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
                     action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">" + args + "</u:" + action +
                     "></s:Body></s:Envelope>";
  std::string lower = service;
  for (char& c : lower) c = (char)std::tolower((unsigned char)c);
  return "POST /upnp/control/" + lower +
         " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n" +
         "SOAPACTION: \"urn:schemas-upnp-org:service:" + service + ":1#" + action +
         "\"\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace rtest
