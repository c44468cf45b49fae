// The DLNA renderer at rest: started with the product's timings, announced
// by SSDP (on loopback only, on a private port, so nothing leaves the
// machine) and with one event subscriber, so the alive bursts, the GENA
// timers and the 20-second notifications all run. Reported: the whole
// process's CPU time as a share of one core over 32 s of wall time, which
// takes in one alive burst and at least one periodic notification.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net_socket.h"
#include "renderers/dlna_renderer.h"
#include "renderers/dlna_text.h"
#include "tests/support/http_test_server.h"

namespace {

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

uint16_t free_udp_port() {
  NetSock s = Net_UdpOpen(0x7F000001, 0, false, nullptr);
  NetAddr a{};
  Net_LocalAddr(s, &a);
  Net_Close(s);
  return a.port;
}

void BM_DlnaRendererIdleCpu(benchmark::State& state) {
  std::atomic<int> notifies{0};
  testsrv::Server subscriber([&](const testsrv::Request&, testsrv::Conn& c) {
    notifies++;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  DLNARenderer* r = DLNA_Create("Sonaveil", "uuid:00000000-0000-8000-8000-000000000000");
  DLNA_SetAdvertiseAddress(r, "127.0.0.1");
  if (!DLNA_Start(r, 0, free_udp_port())) {
    state.SkipWithError("renderer did not start");
    DLNA_Destroy(r);
    return;
  }
  std::string sub = "SUBSCRIBE /upnp/event/avtransport HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: <http://127.0.0.1:" +
                    std::to_string(subscriber.port()) + "/cb>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n";
  NetSock s = Net_TcpConnect(NetAddr{0x7F000001, (uint16_t)DLNA_GetHTTPPort(r)}, 2000, nullptr);
  Net_SendAll(s, sub.data(), sub.size(), 2000);
  char buf[512];
  Net_Recv(s, buf, sizeof buf, 2000);
  Net_Close(s);
  for (auto _ : state) {
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(32));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_pct_of_core"] = 100.0 * (cpu_seconds() - c0) / wall;
  }
  DLNA_Destroy(r);
  subscriber.Stop();
  state.counters["notifications"] = notifies.load();
}
BENCHMARK(BM_DlnaRendererIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// A hostile SOAP body ("<a" over and over) through the element scanner the
// actions use: the cost per byte stays flat as the body grows.
void BM_DlnaHostileBodyScan(benchmark::State& state) {
  std::string body;
  while (body.size() < (size_t)state.range(0)) body += "<a";
  char out[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(dlna::extract_xml_text(body.c_str(), "CurrentURI", out, sizeof out));
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)body.size());
}
BENCHMARK(BM_DlnaHostileBodyScan)->Arg(16384)->Arg(32768)->Arg(65536)->Unit(benchmark::kMicrosecond);

// One control point's GetTransportInfo while three subscribers' event
// servers take every NOTIFY and never answer it (as upnp-device-client
// does), with the transport state changing all along: the answer does not
// wait for them. No SSDP.
std::string http_exchange(unsigned port, const std::string& req) {
  NetSock s = Net_TcpConnect(NetAddr{0x7F000001, (uint16_t)port}, 2000, nullptr);
  std::string out;
  if (s == NET_INVALID) return out;
  Net_SendAll(s, req.data(), req.size(), 2000);
  char buf[4096];
  for (int n; (n = Net_Recv(s, buf, sizeof buf, 5000)) > 0;) out.append(buf, (size_t)n);
  Net_Close(s);
  return out;
}

void BM_DlnaAnswerBesideDeafSubscribers(benchmark::State& state) {
  testsrv::Server deaf([&](const testsrv::Request&, testsrv::Conn& c) {
    while (!c.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  DLNARenderer* r = DLNA_Create("Sonaveil", "uuid:00000000-0000-8000-8000-000000000001");
  DLNA_SetAdvertiseAddress(r, "127.0.0.1");
  if (!DLNA_Start(r, 0, 0)) {
    state.SkipWithError("renderer did not start");
    DLNA_Destroy(r);
    return;
  }
  const unsigned port = DLNA_GetHTTPPort(r);
  for (const char* svc : {"avtransport", "renderingcontrol", "connectionmanager"}) {
    http_exchange(port, std::string("SUBSCRIBE /upnp/event/") + svc + " HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: <http://127.0.0.1:" +
                       std::to_string(deaf.port()) + "/cb>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
  }
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:GetTransportInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
      "</u:GetTransportInfo></s:Body></s:Envelope>";
  const std::string req = "POST /upnp/control/avtransport HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml\r\n"
                          "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"\r\n"
                          "CONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int i = 0;
  for (auto _ : state) {
    DLNA_SetTransportState(r, (i++ & 1) ? "PLAYING" : "PAUSED_PLAYBACK");  // a NOTIFY round to the deaf ones
    if (http_exchange(port, req).find("<CurrentTransportState>") == std::string::npos) {
      state.SkipWithError("no answer");
      break;
    }
  }
  DLNA_Destroy(r);
  deaf.Stop();
}
BENCHMARK(BM_DlnaAnswerBesideDeafSubscribers)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

