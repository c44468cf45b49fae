// The renderer against real peers in a private network namespace (only lo,
// with multicast): gssdp-discover finds it, a GUPnP control point drives it
// and receives its events, a minidlna media server's track is downloaded
// byte-exact, and peers outside the LAN ranges get nothing.
//
// Each test starts itself again inside a private network namespace
// (tests/support/netns.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "renderer_fixtures.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/netns.h"
#include "renderers/dlna_stream.h"

#ifndef SONAVEIL_SOURCE_DIR
#error "the peers test needs SONAVEIL_SOURCE_DIR"
#endif

namespace {

constexpr const char* kUdn = "uuid:5f0e3a51-7c1d-8e2b-9a44-3d2c1b0a9f88";
constexpr uint32_t kOutsider = 0xCB007107;  // 203.0.113.7, put on lo inside the namespace

using netns::run;

DlnaTimings peer_timings() {
  DlnaTimings t = rtest::fast_timings();
  t.gena_periodic_ms = 1000;  // so volume changes come back quickly
  t.gena_resend_ms = 500;
  return t;
}

// The renderer with SSDP on the real port, as the player starts it.
struct PeerRenderer {
  DLNARenderer* r = DLNA_Create("Sonaveil", kUdn);
  explicit PeerRenderer() {
    DlnaTimings t = peer_timings();
    DLNA_SetTimings(r, &t);
    EXPECT_EQ(DLNA_Start(r, 0, 1900), 1);
  }
  ~PeerRenderer() { DLNA_Destroy(r); }
};

// Plays the core's part: drains the events and reports the state a player
// would reach; on PLAY it may download the stream.
struct CoreStandIn {
  DLNARenderer* r;
  DlnaStreamConfig stream_cfg;
  bool download = false;
  std::atomic<int> stop{0};
  std::mutex m;
  std::vector<DLNAEvent> events;
  DlnaStream* stream = nullptr;
  std::thread t;

  explicit CoreStandIn(DLNARenderer* rr) : r(rr) {}
  void start() {
    t = std::thread([this] {
      while (!stop.load()) {
        DLNAEvent e;
        while (DLNA_PollEvents(r, &e)) {
          {
            std::lock_guard<std::mutex> lk(m);
            events.push_back(e);
          }
          switch (e.type) {
            case DLNA_EVENT_PLAY:
              if (download && (!stream || DlnaStream_GetState(stream) != DLNA_STREAM_COMPLETE)) {
                DlnaStream_Destroy(stream);
                stream = DlnaStream_Start(e.uri, &stream_cfg, r);
              }
              DLNA_SetTransportState(r, "PLAYING");
              break;
            case DLNA_EVENT_SEEK: DLNA_SetTransportState(r, "PLAYING"); break;
            case DLNA_EVENT_PAUSE: DLNA_SetTransportState(r, "PAUSED_PLAYBACK"); break;
            case DLNA_EVENT_STOP: DLNA_SetTransportState(r, "STOPPED"); break;
            case DLNA_EVENT_VOLUME: DLNA_SetVolume(r, e.volume); break;
            default: break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~CoreStandIn() {
    stop.store(1);
    if (t.joinable()) t.join();
    DlnaStream_Destroy(stream);
  }
  bool saw_play(const char* uri) {
    std::lock_guard<std::mutex> lk(m);
    for (const DLNAEvent& e : events)
      if (e.type == DLNA_EVENT_PLAY && std::strcmp(e.uri, uri) == 0) return true;
    return false;
  }
  bool saw(DLNAEventType type) {
    std::lock_guard<std::mutex> lk(m);
    for (const DLNAEvent& e : events) {
      if (e.type == type) return true;
    }
    return false;
  }
};

// Runs a control point script that prints "STEP ... ok|FAIL" lines and
// "DONE"; its output, every step expected to pass.
std::string run_steps(const std::string& cmd) {
  std::string out;
  int rc = run(cmd, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("\nDONE"), std::string::npos) << out;
  EXPECT_EQ(out.find(" FAIL"), std::string::npos) << out;
  return out;
}

std::string control_point(const std::string& args) {
  return run_steps("timeout -k 3 60 /usr/bin/python3 " SONAVEIL_SOURCE_DIR
                   "/tests/renderers/dlna_control_point.py --udn " +
                   std::string(kUdn) + " " + args);
}

TEST(DlnaPeerThread, DiscoveryWithGssdp) {
  IN_PRIVATE_NETWORK();
  PeerRenderer pr;
  std::string port = std::to_string(DLNA_GetHTTPPort(pr.r));
  std::string out;
  ASSERT_EQ(run("timeout -k 2 15 gssdp-discover -i lo -n 2 -t urn:schemas-upnp-org:device:MediaRenderer:1", &out), 0)
      << out;
  EXPECT_NE(out.find(std::string("USN:      ") + kUdn + "::urn:schemas-upnp-org:device:MediaRenderer:1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Location: http://127.0.0.1:" + port + "/description.xml"), std::string::npos) << out;
  out.clear();
  ASSERT_EQ(run("timeout -k 2 15 gssdp-discover -i lo -n 2 -t ssdp:all", &out), 0) << out;
  for (const char* svc :
       {"urn:schemas-upnp-org:service:AVTransport:1", "urn:schemas-upnp-org:service:RenderingControl:1",
        "urn:schemas-upnp-org:service:ConnectionManager:1", "upnp:rootdevice"}) {
    EXPECT_NE(out.find(std::string(kUdn) + "::" + svc), std::string::npos) << svc << "\n" << out;
  }
  // The goodbye reaches listeners when the renderer stops.
  out.clear();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    DLNA_Stop(pr.r);
  });
  run("timeout -k 2 10 gssdp-discover -i lo -n 2 -m unavailable -t upnp:rootdevice", &out);
  stopper.join();
  EXPECT_NE(out.find(std::string(kUdn) + "::upnp:rootdevice"), std::string::npos) << out;
}

TEST(DlnaPeerThread, ControlPointDrivesTheRendererAndGetsItsEvents) {
  IN_PRIVATE_NETWORK();
  rtest::LogCapture log;
  PeerRenderer pr;
  CoreStandIn core(pr.r);
  core.start();
  std::string out = control_point("--uri 'http://127.0.0.1:9/track.flac?token=SECRET'");
  EXPECT_NE(out.find("STEP volume-event ok"), std::string::npos) << out;
  for (DLNAEventType t : {DLNA_EVENT_PLAY, DLNA_EVENT_PAUSE, DLNA_EVENT_SEEK, DLNA_EVENT_VOLUME, DLNA_EVENT_STOP})
    EXPECT_TRUE(core.saw(t)) << t;
  std::lock_guard<std::mutex> lk(core.m);
  ASSERT_FALSE(core.events.empty());
  EXPECT_STREQ(core.events[0].uri, "http://127.0.0.1:9/track.flac?token=SECRET");
  for (const DLNAEvent& e : core.events) {
    if (e.type == DLNA_EVENT_SEEK) {
      EXPECT_EQ(e.seek_ms, 1000);
    }
    if (e.type == DLNA_EVENT_VOLUME) {
      EXPECT_EQ(e.volume, 37);
    }
  }
  EXPECT_TRUE(log.has("[DLNA] GENA NOTIFY accepted by client (200 OK): 127.0.0.1"));
  EXPECT_FALSE(log.has("SECRET"));
}

TEST(DlnaPeerThread, MediaServerTrackIsDownloadedByteExact) {
  IN_PRIVATE_NETWORK();
  rtest::TempDir dir;
  std::string media = dir.file("media");
  mkdir(media.c_str(), 0755);
  mkdir(dir.file("cache").c_str(), 0755);
  // One second of 16-bit stereo PCM with a pattern that shows any lost byte.
  std::string pcm(44100 * 4, '\0');
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (char)((i * 7 + (i >> 8)) & 0xFF);
  std::string wav = "RIFF";
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) wav += (char)(v >> (8 * i));
  };
  auto put16 = [&](uint16_t v) {
    wav += (char)v;
    wav += (char)(v >> 8);
  };
  put32(36 + (uint32_t)pcm.size());
  wav += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(2);
  put32(44100);
  put32(44100 * 4);
  put16(4);
  put16(16);
  wav += "data";
  put32((uint32_t)pcm.size());
  wav += pcm;
  std::ofstream(media + "/tone.wav", std::ios::binary) << wav;
  netns::MediaServer server(media, dir.path);
  {
    PeerRenderer pr;
    CoreStandIn core(pr.r);
    core.download = true;
    core.stream_cfg.temp_dir = dir.file("cache");
    core.stream_cfg.connect_timeout_ms = 3000;
    core.start();
    std::string out = control_point("--server --timeout 15");
    size_t at = out.find("PUSHED ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string pushed = out.substr(at + 7, out.find('\n', at) - at - 7);
    EXPECT_EQ(pushed.compare(0, 22, "http://127.0.0.1:8200/"), 0) << pushed;
    ASSERT_TRUE(rtest::wait_for(
        [&] {
          std::lock_guard<std::mutex> lk(core.m);
          return core.stream && !DlnaStream_IsDownloading(core.stream);
        },
        15000));
    std::lock_guard<std::mutex> lk(core.m);
    EXPECT_EQ(DlnaStream_GetState(core.stream), DLNA_STREAM_COMPLETE);
    std::string path;
    ASSERT_EQ(DlnaStream_TakeHandoff(core.stream, &path), 1);
    std::ifstream f(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), wav.size());
    EXPECT_TRUE(got == wav) << "the downloaded file differs from the served track";
  }
}

// A socket whose traffic comes from `src`.
int bound_socket(int type, uint32_t src) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(src);
  bind(s, (sockaddr*)&a, sizeof a);
  timeval tv{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

TEST(DlnaPeerThread, OnlyLanPeersAreServed) {
  IN_PRIVATE_NETWORK();
  PeerRenderer pr;
  uint16_t port = (uint16_t)DLNA_GetHTTPPort(pr.r);
  auto http_from = [&](uint32_t src) {
    int s = bound_socket(SOCK_STREAM, src);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(rtest::kLoopback);
    to.sin_port = htons(port);
    std::string out;
    if (connect(s, (sockaddr*)&to, sizeof to) == 0) {
      const char req[] = "GET /description.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n";
      send(s, req, sizeof req - 1, MSG_NOSIGNAL);
      char buf[4096];
      ssize_t n;
      while ((n = recv(s, buf, sizeof buf, 0)) > 0) out.append(buf, (size_t)n);
    }
    close(s);
    return out;
  };
  EXPECT_EQ(rtest::status_of(http_from(kOutsider)), 403);
  EXPECT_EQ(rtest::status_of(http_from(rtest::kLoopback)), 200);

  auto search_from = [&](uint32_t src) {
    int s = bound_socket(SOCK_DGRAM, src);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(rtest::kLoopback);
    to.sin_port = htons(1900);
    const char m[] =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
        "ST: upnp:rootdevice\r\n\r\n";
    sendto(s, m, sizeof m - 1, 0, (sockaddr*)&to, sizeof to);
    char buf[2048];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    close(s);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
  };
  EXPECT_EQ(search_from(kOutsider), "");
  EXPECT_NE(search_from(rtest::kLoopback).find(std::string("USN: ") + kUdn + "::upnp:rootdevice"), std::string::npos);
}

// A LAN peer cannot make the player fetch from this machine's own services
// (a database, a router's admin page on a local port): not by address, not
// by name, not through a redirect, and not as a cover. A control point on
// this machine (a media server on the same PC) still can.
TEST(DlnaPeerThread, LanPeersCannotReachThisMachinesServices) {
  IN_PRIVATE_NETWORK();
  rtest::TempDir dir;
  std::atomic<int> local_hits{0};
  testsrv::Server local([&](const testsrv::Request&, testsrv::Conn& c) {
    local_hits++;
    c.reply(200, std::string(300000, 'x'), "", "audio/flac");
  });
  const std::string svc = std::to_string(local.port());
  // A LAN host (203.0.113.7 on lo here) that redirects to the local service.
  testsrv::Server lan(
      [&](const testsrv::Request& q, testsrv::Conn& c) {
        if (q.path == "/moved") c.reply(302, "", "Location: http://127.0.0.1:" + svc + "/secret\r\n");
        else c.reply(200, std::string(300000, 'y'), "", "audio/flac");
      },
      0);
  const std::string lan_base = "http://203.0.113.7:" + std::to_string(lan.port());
  struct Case {
    std::string url;
    bool refuse_loopback;
    DlnaStreamState end;
    int local_hits;
  } cases[] = {
      {"http://127.0.0.1:" + svc + "/", true, DLNA_STREAM_FAILED, 0},
      {"http://127.9.9.9:" + svc + "/", true, DLNA_STREAM_FAILED, 0},
      {"http://localhost:" + svc + "/", true, DLNA_STREAM_FAILED, 0},
      {"http://0.0.0.0:" + svc + "/", true, DLNA_STREAM_FAILED, 0},
      {"http://[::1]:" + svc + "/", true, DLNA_STREAM_FAILED, 0},
      {"http://[::ffff:127.0.0.1]:" + svc + "/", true, DLNA_STREAM_FAILED, 0},
      {lan_base + "/moved", true, DLNA_STREAM_FAILED, 0},
      {lan_base + "/track.flac", true, DLNA_STREAM_COMPLETE, 0},
      {"http://127.0.0.1:" + svc + "/", false, DLNA_STREAM_COMPLETE, 1},
      {lan_base + "/moved", false, DLNA_STREAM_COMPLETE, 1},
  };
  for (const Case& c : cases) {
    local_hits.store(0);
    DlnaStreamConfig cfg;
    cfg.temp_dir = dir.path;
    cfg.connect_timeout_ms = 3000;
    cfg.retry_wait_ms = 10;
    cfg.refuse_loopback = c.refuse_loopback;
    DlnaStream* st = DlnaStream_Start(c.url.c_str(), &cfg, nullptr);
    ASSERT_NE(st, nullptr) << c.url;
    EXPECT_TRUE(rtest::wait_for([&] { return !DlnaStream_IsDownloading(st); }, 15000)) << c.url;
    EXPECT_EQ(DlnaStream_GetState(st), c.end) << c.url;
    EXPECT_EQ(local_hits.load(), c.local_hits) << c.url << " (one request, no retries)";
    std::string path;
    if (DlnaStream_TakeHandoff(st, &path)) unlink(path.c_str());
    DlnaStream_Destroy(st);
  }

  // The control point's own address decides, for the media URL and the
  // cover alike.
  PeerRenderer pr;
  for (uint32_t peer : {rtest::kLoopback, kOutsider}) {
    std::string body = "<CurrentURI>" + lan_base + "/a.flac</CurrentURI><CurrentURIMetaData>" +
                       "&lt;DIDL-Lite&gt;&lt;item&gt;&lt;upnp:albumArtURI&gt;http://127.0.0.1:" + svc +
                       "/cover" + std::to_string(peer) + ".jpg&lt;/upnp:albumArtURI&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>";
    dlna::handle_soap(pr.r, "/upnp/control/avtransport", "SetAVTransportURI", body.c_str(), peer);
    DLNAEvent e;
    int seen = 0;
    while (DLNA_PollEvents(pr.r, &e)) {
      if (e.type == DLNA_EVENT_PLAY || e.type == DLNA_EVENT_ART) {
        EXPECT_EQ(e.from_loopback, peer == rtest::kLoopback ? 1 : 0) << e.type;
        seen++;
      }
    }
    EXPECT_EQ(seen, 2);
  }
}

// The npm control points live in the build folder, next to this program.
std::string npm_dir() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, (size_t)n) : std::string("./x");
  return path.substr(0, path.rfind('/')) + "/dlna_npm";
}

// Installs them (outside the namespace: the registry is out there); false
// when that cannot be done here.
bool have_npm_peers() {
  if (netns::inside()) return access((npm_dir() + "/node_modules/playwright-core").c_str(), F_OK) == 0;
  std::string out;
  return run("timeout -k 5 300 " SONAVEIL_SOURCE_DIR "/tests/renderers/dlna_npm_install.sh '" + npm_dir() + "'",
             &out) == 0;
}

std::string npm_peer(const std::string& args) {
  return run_steps("NODE_PATH='" + npm_dir() + "/node_modules' timeout -k 3 60 node " SONAVEIL_SOURCE_DIR
                   "/tests/renderers/dlna_npm_peers.cjs " + args);
}

TEST(DlnaPeerThread, NpmControlPointsPushAndDrive) {
  if (!have_npm_peers()) GTEST_SKIP() << "npm control points not installable here";
  IN_PRIVATE_NETWORK();
  rtest::LogCapture log;
  PeerRenderer pr;
  CoreStandIn core(pr.r);
  core.start();
  const std::string desc = "http://127.0.0.1:" + std::to_string(DLNA_GetHTTPPort(pr.r)) + "/description.xml";
  // upnp-mediarenderer-client calls PrepareForConnection (it is listed)
  // before SetAVTransportURI.
  std::string out = npm_peer("client " + desc + " http://127.0.0.1:9/npm.flac");
  EXPECT_NE(out.find("STEP load ok"), std::string::npos) << out;
  // The stand-in drains the renderer on its own thread: the last events may still be on their way.
  for (DLNAEventType t : {DLNA_EVENT_PLAY, DLNA_EVENT_PAUSE, DLNA_EVENT_SEEK, DLNA_EVENT_VOLUME, DLNA_EVENT_STOP})
    EXPECT_TRUE(rtest::wait_for([&] { return core.saw(t); })) << t;
  EXPECT_EQ(DLNA_GetMute(pr.r), 1);
  {
    std::lock_guard<std::mutex> lk(core.m);
    ASSERT_FALSE(core.events.empty());
    EXPECT_STREQ(core.events[0].uri, "http://127.0.0.1:9/npm.flac");
    for (const DLNAEvent& e : core.events) {
      if (e.type == DLNA_EVENT_SEEK) {
        EXPECT_EQ(e.seek_ms, 1000);
      }
      if (e.type == DLNA_EVENT_INFO) {
        EXPECT_STREQ(e.title, "Npm Song");
      }
    }
    core.events.clear();
  }
  // The next item, queued and reported, plays when the current one ends.
  npm_peer("client " + desc + " http://127.0.0.1:9/one.flac http://127.0.0.1:9/two.flac");
  ASSERT_EQ(DLNA_AdvanceToNext(pr.r), 1);
  ASSERT_TRUE(rtest::wait_for([&] { return core.saw_play("http://127.0.0.1:9/two.flac"); }));
  {
    std::lock_guard<std::mutex> lk(core.m);
    core.events.clear();
  }
  // dlnacasts finds the renderer by SSDP and pushes through the same client.
  out = npm_peer("dlnacasts http://127.0.0.1:9/cast.flac");
  EXPECT_TRUE(rtest::wait_for([&] { return core.saw_play("http://127.0.0.1:9/cast.flac"); })) << out << log.text();
}

// Several control points each get every change: eight upnp-device-client
// subscribers (whose event servers never answer) all hear Play, Pause and
// Stop, and a ninth control point is answered meanwhile.
TEST(DlnaPeerThread, EverySubscriberHearsEveryChange) {
  if (!have_npm_peers()) GTEST_SKIP() << "npm control points not installable here";
  IN_PRIVATE_NETWORK();
  rtest::TempDir dir;
  DlnaTimings t = peer_timings();
  t.notify_timeout_ms = 1500;
  DLNARenderer* r = DLNA_Create("Sonaveil", kUdn);
  DLNA_SetTimings(r, &t);
  ASSERT_EQ(DLNA_Start(r, 0, 0), 1);
  {
    CoreStandIn core(r);
    core.start();
    const unsigned port = DLNA_GetHTTPPort(r);
    const int n = 8;
    testproc::ChildProcess node;
    const std::string out = dir.file("subscribers.txt");
    node.start("/usr/bin/env",
               {"node", SONAVEIL_SOURCE_DIR "/tests/renderers/dlna_npm_peers.cjs", "subscribers",
                "http://127.0.0.1:" + std::to_string(port) + "/description.xml", std::to_string(n), "60"},
               {"NODE_PATH=" + npm_dir() + "/node_modules"}, out);
    auto heard = [&] {
      std::ifstream f(out);
      return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    auto all_saw = [&](const char* state) {
      const std::string text = heard();
      for (int i = 0; i < n; i++)
        if (text.find("SAW " + std::to_string(i) + " " + state + "\n") == std::string::npos) return false;
      return true;
    };
    ASSERT_TRUE(rtest::wait_for([&] { return all_saw("STOPPED"); }, 30000)) << "the initial events:\n" << heard();
    struct Step {
      const char* action;
      const char* args;
      const char* state;
    } steps[] = {{"SetAVTransportURI", "<CurrentURI>http://127.0.0.1:9/a.flac</CurrentURI>", "PLAYING"},
                 {"Pause", "", "PAUSED_PLAYBACK"},
                 {"Play", "<Speed>1</Speed>", "PLAYING"},
                 {"Stop", "", "STOPPED"}};
    for (const Step& st : steps) {
      std::ofstream(out, std::ios::trunc).close();  // what each hears from here on
      std::string a = rtest::http_exchange(
          port, rtest::soap_request("AVTransport", st.action, std::string("<InstanceID>0</InstanceID>") + st.args));
      EXPECT_EQ(rtest::status_of(a), 200) << st.action;
      // Answered while the subscribers' NOTIFYs wait for answers that never come.
      a = rtest::http_exchange(port, rtest::soap_request("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>"));
      EXPECT_EQ(rtest::status_of(a), 200);
      EXPECT_TRUE(rtest::wait_for([&] { return all_saw(st.state); }, 30000)) << st.action << ":\n" << heard();
    }
    // Each subscription counted its own notifications.
    {
      std::lock_guard<std::mutex> lock(r->cs);
      ASSERT_EQ(r->subs.size(), (size_t)n);
      for (const DlnaSubscription& s : r->subs) EXPECT_GE(s.event_seq, 4u) << s.sid;  // the last may be on its way
    }
    node.stop();
  }
  DLNA_Destroy(r);
}

// A page of another site in headless Chromium tries what CSRF pages do:
// no-cors text/plain POSTs that name the action in the body (a header such
// a page cannot set) or in the header. The requests arrive and change
// nothing: no volume, no download.
TEST(DlnaPeerThread, APageOfAnotherSiteCannotDriveTheRenderer) {
  const char* chromium = access("/usr/bin/chromium", X_OK) == 0 ? "/usr/bin/chromium" : nullptr;
  if (!chromium) GTEST_SKIP() << "no chromium";
  if (!have_npm_peers()) GTEST_SKIP() << "npm packages not installable here";
  IN_PRIVATE_NETWORK();
  rtest::LogCapture log;
  PeerRenderer pr;
  CoreStandIn core(pr.r);
  core.start();
  const std::string target = "http://127.0.0.1:" + std::to_string(DLNA_GetHTTPPort(pr.r));
  const std::string html =
      "<!DOCTYPE html><html><body><script>\n"
      "const t = '" + target + "';\n"
      "const env = (a, x) => '<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<s:Body><u:' + a + ' xmlns:u=\"urn:schemas-upnp-org:service:X:1\">' + x + '</u:' + a + '></s:Body></s:Envelope>';\n"
      "const shots = [\n"
      "  [t + '/upnp/control/renderingcontrol', 'SOAPACTION: \"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\"\\r\\n' +\n"
      "     env('SetVolume', '<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>100</DesiredVolume>'), {}],\n"
      "  [t + '/upnp/control/avtransport', env('SetAVTransportURI', '<InstanceID>0</InstanceID>"
      "<CurrentURI>http://127.0.0.1:9/evil.mp3</CurrentURI>'),\n"
      "     {SOAPACTION: '\"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\"'}],\n"
      "];\n"
      "Promise.allSettled(shots.map(([u, b, h]) => fetch(u, {method: 'POST', mode: 'no-cors', body: b,\n"
      "    headers: Object.assign({'Content-Type': 'text/plain'}, h)}).catch(e => e)))\n"
      "  .then(r => { document.body.textContent = r.map(x => x.status).join(','); document.title = 'done'; });\n"
      "</script></body></html>";
  testsrv::Server site([&](const testsrv::Request&, testsrv::Conn& c) { c.reply(200, html, "", "text/html"); });
  npm_peer(std::string("page ") + chromium + " " + site.base() + "/");
  auto refused = [&] {
    std::string text = log.text();
    int n = 0;
    for (size_t at = text.find("refused: sent by a web page"); at != std::string::npos;
         at = text.find("refused: sent by a web page", at + 1))
      n++;
    return n;
  };
  EXPECT_TRUE(rtest::wait_for([&] { return refused() == 2; })) << "both requests reached the renderer";
  EXPECT_EQ(pr.r->volume, 80);
  EXPECT_FALSE(core.saw(DLNA_EVENT_PLAY));
  EXPECT_FALSE(core.saw(DLNA_EVENT_VOLUME));
  EXPECT_FALSE(log.has("evil.mp3"));
}

// 31 bytes of "m-search ssdp:discover ssdp:all" draw nothing, and a flood of
// well-formed searches from one sender draws its budget of answers, not
// seven per search.
TEST(DlnaPeerThread, SearchesCannotBeUsedAsAnAmplifier) {
  IN_PRIVATE_NETWORK();
  PeerRenderer pr;
  int s = bound_socket(SOCK_DGRAM, rtest::kLoopback);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(rtest::kLoopback);
  to.sin_port = htons(1900);
  auto answers_to = [&](const std::string& m, int times) {
    for (int i = 0; i < times; i++) sendto(s, m.data(), m.size(), 0, (sockaddr*)&to, sizeof to);
    int n = 0;
    char buf[2048];
    while (recv(s, buf, sizeof buf, 0) > 0) n++;  // 1 s without one ends it
    return n;
  };
  EXPECT_EQ(answers_to("m-search ssdp:discover ssdp:all", 5), 0);
  const std::string all =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n";
  int n = answers_to(all, 100);
  EXPECT_GE(n, 7) << "a search is answered";
  EXPECT_LT(n, 100) << "not 700: the sender's budget";
  close(s);
}

}  // namespace

