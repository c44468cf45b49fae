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

}  // namespace
