// The renderer object: initial state, the event queue's priorities and the
// setters the core calls every frame.
#include <gtest/gtest.h>

#include <cstring>

#include "renderer_fixtures.h"
#include "renderers/dlna_text.h"

namespace {

// Owns one renderer for a test. The destructor also runs when a failed ASSERT returns early, so
// the renderer is destroyed on that way out too.
struct Fresh {
  DLNARenderer* r = DLNA_Create("Sonaveil", "uuid:abc");
  ~Fresh() { DLNA_Destroy(r); }
};

// Compares raw bytes, padding included, so it shows that the whole struct was cleared and not just
// the fields a test happens to read.
bool all_zero(const DLNAEvent& e) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&e);
  for (size_t i = 0; i < sizeof e; i++) {
    if (p[i]) return false;
  }
  return true;
}

// Runs one SOAP action straight into the renderer.
dlna::SoapAnswer act(DLNARenderer* r, const char* service, const char* action, const std::string& args) {
  std::string path = std::string("/upnp/control/") + service;
  return dlna::handle_soap(r, path.c_str(), action,
                           ("<s:Body><u:" + std::string(action) + ">" + args + "</u:" + action + "></s:Body>").c_str());
}

TEST(DlnaEvents, FreshRendererAndNullHandles) {
  Fresh f;
  DLNAEvent e;
  // Fills the event with a non-zero pattern first; a poll that returned 0 without clearing it
  // would fail all_zero.
  std::memset(&e, 0x55, sizeof e);
  EXPECT_EQ(DLNA_PollEvents(f.r, &e), 0);
  EXPECT_TRUE(all_zero(e));
  EXPECT_EQ(f.r->volume, 80);
  EXPECT_EQ(DLNA_GetDuration(f.r), 1000);
  EXPECT_STREQ(f.r->transport_state, "STOPPED");
  EXPECT_EQ(DLNA_GetHTTPPort(nullptr), 8989u);
  EXPECT_STREQ(DLNA_GetLocalIP(nullptr), "127.0.0.1");
  EXPECT_EQ(DLNA_PollEvents(nullptr, &e), 0);
  EXPECT_EQ(DLNA_PollEvents(f.r, nullptr), 0);
  DLNA_SetTransportState(nullptr, "PLAYING");
  DLNA_SetVolume(nullptr, 5);
  DLNA_Stop(nullptr);
  DLNA_Destroy(nullptr);
  DLNARenderer* d = DLNA_Create(nullptr, nullptr);
  EXPECT_STREQ(d->friendly_name, "DLNA Player");
  EXPECT_STREQ(d->uuid, "uuid:default");
  DLNA_Destroy(d);
}

TEST(DlnaEvents, PrioritiesWhateverTheOrderOfArrival) {
  Fresh f;
  DLNA_SetVolume(f.r, 30);                                                            // VOLUME
  // A target of 0 ms must still count as a pending seek, so a stored 0 alone cannot mean that no
  // seek is waiting.
  act(f.r, "avtransport", "Seek", "<Unit>REL_TIME</Unit><Target>00:00:00</Target>");  // SEEK 0
  act(f.r, "avtransport", "Pause", "");                                               // PAUSE
  act(f.r, "avtransport", "SetAVTransportURI",
      "<CurrentURI>http://10.0.0.2/a.flac</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite&gt;&lt;item&gt;"
      "&lt;dc:title&gt;T&lt;/dc:title&gt;&lt;upnp:albumArtURI&gt;http://10.0.0.2/c.jpg&lt;/upnp:albumArtURI&gt;"
      "&lt;/item&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>");
  act(f.r, "avtransport", "Play", "");  // the item being started: no second PLAY, and the pause is overtaken
  // Events leave by rank and not by arrival: the volume was queued first yet comes out third, and
  // the URI set after it comes out first, as PLAY. Each poll hands out one event.
  DLNAEventType want[] = {DLNA_EVENT_PLAY, DLNA_EVENT_SEEK, DLNA_EVENT_VOLUME, DLNA_EVENT_INFO, DLNA_EVENT_ART};
  for (DLNAEventType t : want) {
    DLNAEvent e;
    ASSERT_EQ(DLNA_PollEvents(f.r, &e), 1);
    EXPECT_EQ(e.type, t);
    if (t == DLNA_EVENT_PLAY) {
      EXPECT_STREQ(e.uri, "http://10.0.0.2/a.flac");
    }
    if (t == DLNA_EVENT_SEEK) {
      EXPECT_EQ(e.seek_ms, 0);
    }
    if (t == DLNA_EVENT_VOLUME) {
      EXPECT_EQ(e.volume, 30);
    }
    if (t == DLNA_EVENT_INFO) {
      EXPECT_STREQ(e.title, "T");
    }
    if (t == DLNA_EVENT_ART) {
      EXPECT_STREQ(e.art_uri, "http://10.0.0.2/c.jpg");
    }
  }
  DLNAEvent e;
  EXPECT_EQ(DLNA_PollEvents(f.r, &e), 0) << "Play cleared the pause it overtook";
  // Once the item stopped, a Play without a new URI repeats the same URL.
  DLNA_SetTransportState(f.r, "STOPPED");
  act(f.r, "avtransport", "Play", "");
  ASSERT_EQ(DLNA_PollEvents(f.r, &e), 1);
  EXPECT_EQ(e.type, DLNA_EVENT_PLAY);
  EXPECT_STREQ(e.uri, "http://10.0.0.2/a.flac");
  // Pause then Seek: PAUSE first, then SEEK.
  act(f.r, "avtransport", "Pause", "");
  act(f.r, "avtransport", "Seek", "<Unit>ABS_TIME</Unit><Target>0:01:30</Target>");
  ASSERT_EQ(DLNA_PollEvents(f.r, &e), 1);
  EXPECT_EQ(e.type, DLNA_EVENT_PAUSE);
  ASSERT_EQ(DLNA_PollEvents(f.r, &e), 1);
  EXPECT_EQ(e.type, DLNA_EVENT_SEEK);
  EXPECT_EQ(e.seek_ms, 90000);
  // Stop cancels a pending play and pause.
  act(f.r, "avtransport", "Play", "");
  act(f.r, "avtransport", "Stop", "");
  ASSERT_EQ(DLNA_PollEvents(f.r, &e), 1);
  EXPECT_EQ(e.type, DLNA_EVENT_STOP);
  EXPECT_EQ(DLNA_PollEvents(f.r, &e), 0);
}

TEST(DlnaEvents, VolumeDurationAndStateRules) {
  rtest::LogCapture log;
  Fresh f;
  DLNAEvent e;
  struct Vol {
    int set;
    int stored;
    bool event;
  } vols[] = {{150, 100, true}, {100, 100, false}, {-5, 0, true}, {0, 0, false}, {42, 42, true}};
  // Each row starts from the volume the row before it left, beginning at 80, so the order of the
  // rows matters. 150 is clamped to 100 and raises an event, 100 again changes nothing and raises
  // none, and -5 becomes 0.
  for (const Vol& v : vols) {
    DLNA_SetVolume(f.r, v.set);
    EXPECT_EQ(f.r->volume, v.stored) << v.set;
    int got = DLNA_PollEvents(f.r, &e);
    EXPECT_EQ(got, v.event ? 1 : 0) << v.set;
    if (got) {
      EXPECT_EQ(e.volume, v.stored);
    }
  }
  EXPECT_EQ(f.r->need_notify, 0) << "volume changes wait for the periodic notification";

  // A length moves in steps of a second or more; no event carries it, so a
  // growing stream's estimate sends no notification at all.
  struct Dur {
    int64_t set;
    int64_t stored;
  } durs[] = {{1999, 1000}, {2000, 2000}, {1001, 2000}, {INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN},
              {INT64_MIN + 999, INT64_MIN}};
  // Starting from 1000, 1999 is 999 away and is ignored, while 2000 is a full second away and is
  // stored; 1001 is then 999 below 2000 and is ignored too. The distance from INT64_MAX to
  // INT64_MIN does not fit a signed 64-bit value, so the step cannot be measured by a plain
  // subtraction.
  for (const Dur& d : durs) {
    f.r->need_notify = 0;
    DLNA_SetDuration(f.r, d.set);
    EXPECT_EQ(DLNA_GetDuration(f.r), d.stored) << d.set;
    EXPECT_EQ(f.r->need_notify, 0) << d.set;
  }

  // Both marks are cleared so that the checks below see only what the state setter does. The
  // renderer is still STOPPED, so setting STOPPED again must leave no mark and no log line.
  f.r->need_notify = f.r->gena_need_resend = 0;
  DLNA_SetTransportState(f.r, "STOPPED");
  EXPECT_EQ(f.r->need_notify, 0);
  EXPECT_FALSE(log.has("TransportState changed"));
  DLNA_SetTransportState(f.r, "PLAYING");
  EXPECT_EQ(f.r->need_notify, 1);
  EXPECT_EQ(f.r->gena_need_resend, 1);
  EXPECT_TRUE(log.has("[DLNA] TransportState changed: STOPPED -> PLAYING"));
  // Forty characters go in and 31 come back, which with the terminator makes 32 bytes: a long
  // state is cut, not refused.
  DLNA_SetTransportState(f.r, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD");
  EXPECT_STREQ(f.r->transport_state, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
  f.r->magic = 0;  // a dead record is left alone
  DLNA_SetTransportState(f.r, "PLAYING");
  DLNA_Touch(f.r);
  // Put back so that the setters below and the destroy in Fresh meet a live record.
  f.r->magic = kDlnaMagic;
  EXPECT_STREQ(f.r->transport_state, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");

  DLNA_SetMute(f.r, 7);
  EXPECT_EQ(DLNA_GetMute(f.r), 1);
  DLNA_SetPosition(f.r, 1234);
  EXPECT_EQ(f.r->position_ms, 1234);
  DLNA_SetCurrentURI(f.r, nullptr);
  EXPECT_STREQ(f.r->current_uri, "");
}

TEST(DlnaEvents, StartFailsWhenTheListenerCannotBeBound) {
  rtest::LogCapture log;
  // Keeps a listening socket open so that its port is in use when DLNA_Start asks for the same
  // one.
  NetSock taken = Net_TcpListen(0, 0, 1, nullptr);
  NetAddr a{};
  ASSERT_TRUE(Net_LocalAddr(taken, &a));
  Fresh f;
  EXPECT_EQ(DLNA_Start(f.r, a.port, 0), 0);
  EXPECT_TRUE(log.has("HTTP listener on port " + std::to_string(a.port) + " failed"));
  EXPECT_FALSE(f.r->server_thread.joinable());
  // Still usable for the setters and the queue.
  DLNA_SetVolume(f.r, 10);
  DLNAEvent e;
  EXPECT_EQ(DLNA_PollEvents(f.r, &e), 1);
  Net_Close(taken);
  // With the port free again the same renderer starts, so one failure does not spoil it. Nothing
  // stops it here, so the destroy in Fresh has to end the server.
  EXPECT_EQ(DLNA_Start(f.r, a.port, 0), 1);
  EXPECT_EQ(DLNA_GetHTTPPort(f.r), a.port);
}

TEST(DlnaEvents, DeviceUdnIsStablePerInstallationAndUniquePerMachine) {
  rtest::TempDir dir;
  auto write = [&](const char* name, const char* text) {
    std::string p = dir.file(name);
    FILE* f = std::fopen(p.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    return p;
  };
  std::string m1 = write("m1", "0123456789abcdef0123456789abcdef\n");
  std::string m2 = write("m2", "fedcba9876543210fedcba9876543210\n");
  char a[64], b[64], c[64], d[64];
  // The second call repeats these inputs, the third changes only the machine id and the fourth
  // only the path, so each input is shown to count by itself.
  ASSERT_EQ(DLNA_MakeDeviceUdn("/opt/sonaveil", m1.c_str(), a, sizeof a), 1);
  DLNA_MakeDeviceUdn("/opt/sonaveil", m1.c_str(), b, sizeof b);
  DLNA_MakeDeviceUdn("/opt/sonaveil", m2.c_str(), c, sizeof c);
  DLNA_MakeDeviceUdn("/home/u/sonaveil", m1.c_str(), d, sizeof d);
  EXPECT_STREQ(a, b);
  EXPECT_STRNE(a, c);
  EXPECT_STRNE(a, d);
  // Five characters of prefix and 36 of UUID make 41. The ASSERT also protects the variant check
  // below, since strchr would accept a terminator as a match.
  ASSERT_EQ(std::strlen(a), 41u);
  EXPECT_EQ(std::string(a, 5), "uuid:");
  // A UUID has its version digit at index 14 and its variant digit at index 19; the five-character
  // prefix moves them to 19 and 24.
  EXPECT_EQ(a[19], '8') << "version 8";
  EXPECT_TRUE(std::strchr("89ab", a[24])) << "RFC variant";
  // Without a machine id (a missing file) the UDN still comes out.
  EXPECT_EQ(DLNA_MakeDeviceUdn("/opt/sonaveil", dir.file("none").c_str(), d, sizeof d), 1);
  EXPECT_EQ(std::strlen(d), 41u);
}

}  // namespace
