// GENA eventing: subscription, renewal, cancellation, expiry, the timers and
// real NOTIFY deliveries to a loopback subscriber.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "renderer_fixtures.h"
#include "support/http_test_server.h"

namespace {

using dlna::DlnaReply;
constexpr uint32_t kPeer = rtest::kLoopback;

// The SIDs notified (a round sends to its subscribers side by side).
struct Sent {
  std::mutex m;
  std::vector<std::string> sids;
  // Returns a sorted copy taken under the lock, because parallel sends may finish in a different
  // order on each run.
  std::vector<std::string> sorted() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<std::string> v = sids;
    std::sort(v.begin(), v.end());
    return v;
  }
};
// The sender gets only the renderer and a SID, so the running test's record has to be reached
// through a global.
Sent* g_sent = nullptr;
// Records the SID in place of a network send. Returning 1 reports a delivery; with the real sender
// the tests below see 0 when the subscription was dropped.
int fake_sender(DLNARenderer*, const std::string& sid) {
  std::lock_guard<std::mutex> lk(g_sent->m);
  g_sent->sids.push_back(sid);
  return 1;
}

// The SID of an answer ("" when none).
std::string sid_of(const DlnaReply& a) {
  size_t at = a.bytes.find("\r\nSID: ");
  if (at == std::string::npos) return {};
  // Skips the seven characters of the search text: the line break is two and the header name with
  // its colon and space is five.
  at += 7;
  return a.bytes.substr(at, a.bytes.find("\r\n", at) - at);
}

// Gives each test a renderer whose server is not started. Requests go straight to the GENA
// functions as text, and the time is passed in as milliseconds, so expiry and repeat intervals are
// tested without waiting. Tests that need real deliveries replace the sender.
struct Gena : ::testing::Test {
  rtest::LogCapture log;
  DLNARenderer* r = DLNA_Create("Sonaveil", "uuid:abc");
  Sent sent;
  Gena() {
    g_sent = &sent;
    r->notify_sender = fake_sender;
    // No server is started to set the port, yet a callback without a port falls back to this
    // value, so it is stored by hand.
    r->http_port.store(8989);
  }
  ~Gena() override {
    // The renderer goes first, while g_sent still points at the record, so a notification sent
    // during the destroy would still find it.
    DLNA_Destroy(r);
    g_sent = nullptr;
  }
  // An empty callback leaves the CALLBACK header out altogether. The request asks for 1800 s,
  // which lets the tests show that the renderer grants its own 300 s instead.
  DlnaReply subscribe(const char* path, const std::string& callback, uint64_t now, uint32_t peer = kPeer) {
    DlnaReply out;
    std::string req = std::string("SUBSCRIBE ") + path + " HTTP/1.1\r\nHOST: 127.0.0.1:8989\r\n" +
                      (callback.empty() ? "" : "CALLBACK: " + callback + "\r\n") +
                      "NT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n";
    dlna::gena_subscribe(r, req.c_str(), path, peer, now, &out);
    return out;
  }
  // A null SID leaves the header out, while an empty string sends the header without a value; both
  // cases are tested.
  DlnaReply unsubscribe(const char* path, const char* sid) {
    DlnaReply out;
    std::string req = std::string("UNSUBSCRIBE ") + path + " HTTP/1.1\r\nHOST: 127.0.0.1:8989\r\n" +
                      (sid ? std::string("SID: ") + sid + "\r\n" : std::string()) + "\r\n";
    dlna::gena_unsubscribe(r, req.c_str(), path, &out);
    return out;
  }
  // A renewal carries a SID and neither CALLBACK nor NT, which is how it differs from a new
  // subscription on the same method.
  DlnaReply renew(const char* path, const std::string& sid, uint64_t now) {
    DlnaReply out;
    std::string req = std::string("SUBSCRIBE ") + path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid +
                      "\r\nTIMEOUT: Second-300\r\n\r\n";
    dlna::gena_subscribe(r, req.c_str(), path, kPeer, now, &out);
    return out;
  }
  // The subscription of a SID, copied (service NONE when there is none).
  DlnaSubscription find(const std::string& sid) {
    // The pointer from the lookup is valid only while the lock is held, so the entry is copied
    // before the lock is released.
    std::lock_guard<std::mutex> lock(r->cs);
    const DlnaSubscription* s = dlna::gena_find_locked(r, sid);
    return s ? *s : DlnaSubscription{};
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(r->cs);
    return r->subs.size();
  }
};

bool has(const DlnaReply& a, const char* s) { return a.bytes.find(s) != std::string::npos; }

TEST_F(Gena, SubscribeAnswersAndRegisters) {
  DlnaReply a = subscribe("/upnp/event/avtransport", "<http://127.0.0.1:4321/cb/avt>", 1000);
  EXPECT_EQ(a.status, 200);
  const std::string sid = sid_of(a);
  // The SID is built from the service, the time passed in and a further part; the 23 characters
  // compared cover everything up to and including the dash after 1000.
  EXPECT_EQ(sid.compare(0, 23, "uuid:sonaveil-avt-1000-"), 0) << sid;
  EXPECT_GE(sid.size(), 23u + 16u) << "a part no one can guess";
  EXPECT_TRUE(has(a, "\r\nTIMEOUT: Second-300\r\n"));
  EXPECT_TRUE(has(a, "CONTENT-LENGTH: 0\r\nCONNECTION: close\r\n\r\n"));
  EXPECT_EQ(a.new_sid, sid);
  DlnaSubscription s = find(sid);
  EXPECT_EQ(s.service, DLNA_SVC_AVT);
  EXPECT_STREQ(s.ip, "127.0.0.1");
  EXPECT_EQ(s.port, 4321);
  EXPECT_STREQ(s.callback_path, "/cb/avt");
  EXPECT_EQ(s.event_seq, 0u);

  // No port: the renderer's own HTTP port on the callback host.
  a = subscribe("/upnp/event/renderingcontrol", "<http://127.0.0.1/rc>", 2000);
  EXPECT_EQ(sid_of(a).compare(0, 22, "uuid:sonaveil-rc-2000-"), 0);
  EXPECT_EQ(find(sid_of(a)).port, 8989);
  EXPECT_NE(sid_of(subscribe("/upnp/event/renderingcontrol", "<http://127.0.0.1/rc>", 2000)), sid_of(a))
      << "two subscriptions in one millisecond are still two";
  // A path of no service: the generic SID and no notification.
  a = subscribe("/upnp/event/other", "<http://127.0.0.1:1/x>", 3000);
  EXPECT_TRUE(has(a, "SID: uuid:sonaveil-event-1"));
  EXPECT_TRUE(a.new_sid.empty());
  // One AVTransport and two RenderingControl subscriptions are stored; the one for the unknown
  // path was answered but not kept.
  EXPECT_EQ(count(), 3u);
}

TEST_F(Gena, CallbacksGoOnlyToTheSubscriber) {
  struct Case {
    const char* callback;
    uint32_t peer;
  } refused[] = {
      {"<http://10.0.0.9:4321/cb>", kPeer},         // a third host
      {"<http://127.0.0.2:4321/cb>", kPeer},        // another loopback address is another host
      {"<http://localhost:4321/cb>", kPeer},        // names are not resolved
      {"", kPeer},                                  // no CALLBACK
      {"<http://127.0.0.1:70000/cb>", kPeer},       // no such port
      {"<http://127.0.0.1:4294967297/cb>", kPeer},  // wraps to port 1 in 32 bits
      {"<http://127.0.0.1:0/cb>", kPeer},
      {"<http://127.0.0.1:-1/cb>", kPeer},
      {"<http://127.0.0.1:80x/cb>", kPeer},
      {"<http://127.0.0.1:/cb>", kPeer},
      {"<http://127.0.0.1:4321/cb>", 0x0A000009},  // from 10.0.0.9 for 127.0.0.1
  };
  // Each refusal must also leave the list empty, so a bad request cannot leave a half-made entry
  // behind for the next timer round.
  for (const Case& c : refused) {
    DlnaReply a = subscribe("/upnp/event/avtransport", c.callback, 1000, c.peer);
    EXPECT_EQ(a.status, 412) << c.callback;
    EXPECT_TRUE(has(a, "412 Precondition Failed")) << c.callback;
    EXPECT_TRUE(a.new_sid.empty());
    EXPECT_EQ(count(), 0u) << c.callback;
  }
  // A path of 301 characters is refused and not shortened, since a cut path would name a different
  // address at the subscriber.
  std::string long_path = "<http://127.0.0.1:4321/" + std::string(300, 'p') + ">";
  EXPECT_EQ(subscribe("/upnp/event/avtransport", long_path, 1000).status, 412);
  // From 10.0.0.9 to 10.0.0.9 is fine.
  EXPECT_EQ(subscribe("/upnp/event/avtransport", "<http://10.0.0.9:4321/cb>", 1000, 0x0A000009).status, 200);
}

TEST_F(Gena, RenewalUnsubscribeAndExpiry) {
  const std::string avt = sid_of(subscribe("/upnp/event/avtransport", "<http://127.0.0.1:4321/a>", 1000));
  const std::string cm = sid_of(subscribe("/upnp/event/connectionmanager", "<http://127.0.0.1:4321/c>", 1500));
  EXPECT_EQ(renew("/upnp/event/connectionmanager", cm, 200000).status, 200);
  EXPECT_TRUE(has(renew("/upnp/event/connectionmanager", cm, 200000), ("SID: " + cm + "\r\n").c_str()));
  // Renewal moves the start of the 300 s to the time of the request, so the lifetime is counted
  // afresh and not added to what was left.
  EXPECT_EQ(find(cm).subscription_start, 200000u);
  // This is the start of a real SID without its last part, so knowing the service and the time is
  // not enough to renew.
  EXPECT_EQ(renew("/upnp/event/connectionmanager", "uuid:sonaveil-cm-1500", 200000).status, 412) << "unknown SID";
  EXPECT_EQ(renew("/upnp/event/renderingcontrol", cm, 200000).status, 412) << "another service's SID";
  EXPECT_EQ(renew("/upnp/event/other", "uuid:sonaveil-event-1", 200000).status, 412);
  EXPECT_TRUE(renew("/upnp/event/connectionmanager", cm, 200001).new_sid.empty())
      << "no notification follows a renewal";

  // The CM subscription outlives 300 s through its renewal; AVT expires.
  dlna::gena_timers(r, 301001);
  EXPECT_EQ(find(avt).service, DLNA_SVC_NONE);
  EXPECT_EQ(find(cm).service, DLNA_SVC_CM);
  EXPECT_TRUE(log.has("[DLNA] AVTransport subscription expired"));

  EXPECT_EQ(unsubscribe("/upnp/event/connectionmanager", cm.c_str()).status, 200);
  EXPECT_EQ(count(), 0u);

  const std::string avt2 = sid_of(subscribe("/upnp/event/avtransport", "<http://127.0.0.1:4321/a>", 400000));
  DLNAEvent e;
  // Another peer's guess, or no SID, cancels nothing and stops nothing.
  for (const char* sid : {(const char*)nullptr, "", "uuid:sonaveil-avt-400000", avt.c_str()}) {
    // The last SID tried is the one that expired above: it was real once but must not cancel the
    // newer subscription. The empty poll matters as well, since a successful cancel on this
    // service queues a STOP.
    EXPECT_EQ(unsubscribe("/upnp/event/avtransport", sid).status, 412) << (sid ? sid : "(none)");
    EXPECT_EQ(find(avt2).service, DLNA_SVC_AVT);
    EXPECT_EQ(DLNA_PollEvents(r, &e), 0);
  }
  // The SID is right but belongs to another service, so the path and the SID have to agree before
  // anything is removed.
  EXPECT_EQ(unsubscribe("/upnp/event/renderingcontrol", avt2.c_str()).status, 412);
  EXPECT_EQ(unsubscribe("/upnp/event/avtransport", avt2.c_str()).status, 200);
  ASSERT_EQ(DLNA_PollEvents(r, &e), 1);
  EXPECT_EQ(e.type, DLNA_EVENT_STOP) << "unsubscribing AVTransport stops playback";
}

TEST_F(Gena, EverySubscriberKeepsItsOwnSubscription) {
  // Nine control points on one service: none takes over another's events.
  std::vector<std::string> sids;
  for (uint32_t i = 0; i < 9; i++) {
    uint32_t ip = 0x0A010200 + i + 1;
    std::string cb = "<http://10.1.2." + std::to_string(i + 1) + ":" + std::to_string(2000 + i) + "/e>";
    DlnaReply a = subscribe("/upnp/event/avtransport", cb, 1000 + i, ip);
    ASSERT_EQ(a.status, 200);
    sids.push_back(sid_of(a));
  }
  for (uint32_t i = 0; i < 9; i++) {
    DlnaSubscription s = find(sids[i]);
    EXPECT_EQ(s.ip, "10.1.2." + std::to_string(i + 1));
    EXPECT_EQ(s.port, 2000 + i);
  }
  std::sort(sids.begin(), sids.end());
  dlna::gena_timers(r, 5000);  // the initial ones
  EXPECT_EQ(sent.sorted(), sids);
  // The list is touched without its lock, which relies on gena_timers having finished its sends by
  // the time it returns.
  sent.sids.clear();
  DLNA_SetTransportState(r, "PLAYING");
  dlna::gena_timers(r, 6000);
  EXPECT_EQ(sent.sorted(), sids) << "each gets the change";

  // One host's subscriptions are bounded; the oldest gives way.
  for (int i = 0; i < 12; i++) subscribe("/upnp/event/renderingcontrol", "<http://127.0.0.1:7000/r>", 7000 + i);
  size_t mine = 0;
  {
    std::lock_guard<std::mutex> lock(r->cs);
    // The comparison adds 1 for each match, which counts the entries that belong to this one host.
    for (const DlnaSubscription& s : r->subs) mine += std::string(s.ip) == "127.0.0.1";
  }
  EXPECT_EQ(mine, kMaxSubscriptionsPerHost);
  EXPECT_EQ(find(sids[0]).service, DLNA_SVC_AVT) << "other hosts keep theirs";
}

TEST_F(Gena, TimersSendChangesPeriodicallyAndExpire) {
  subscribe("/upnp/event/avtransport", "<http://127.0.0.1:4321/a>", 1000);
  subscribe("/upnp/event/renderingcontrol", "<http://127.0.0.1:4321/r>", 1000);
  // The steps share one renderer and build on each other, so they must stay in order with rising
  // times. The change sent at 3000 is repeated only after more than 5 s: 7000 is 4000 ms later and
  // sends nothing, 8001 is 5001 ms later and sends both. The quiet round at 28002 is 20001 ms
  // after that, and the touch at 31000 waits until 33003, which is 5001 ms after 28002.
  struct Step {
    const char* what;
    void (*before)(DLNARenderer*);
    uint64_t now;
    size_t sent;  // notifications in this turn (both services subscribed)
  } steps[] = {
      {"the initial ones", nullptr, 2000, 2},
      {"a transport change goes out at once", [](DLNARenderer* r) { DLNA_SetTransportState(r, "PLAYING"); }, 3000, 2},
      {"no repeat within 5 s", nullptr, 7000, 0},
      {"the repeat 5 s after the last", nullptr, 8001, 2},
      {"quiet", nullptr, 20000, 0},
      {"20 s without a change: one round", nullptr, 28002, 2},
      {"never two at once", nullptr, 28003, 0},
      {"DLNA_Touch waits for 5 s of quiet", [](DLNARenderer* r) { DLNA_Touch(r); }, 31000, 0},
      {"and then goes out", nullptr, 33003, 2},
  };
  for (const Step& s : steps) {
    sent.sids.clear();
    if (s.before) s.before(r);
    dlna::gena_timers(r, s.now);
    EXPECT_EQ(sent.sids.size(), s.sent) << s.what;
  }
  // Not renewed: gone between 300 and 301 s after the subscription.
  dlna::gena_timers(r, 301000);
  EXPECT_EQ(count(), 2u);
  dlna::gena_timers(r, 301002);
  EXPECT_EQ(count(), 0u);
}

TEST_F(Gena, MarksWaitForTheNextSubscriber) {
  DLNA_SetMute(r, 1);  // need_notify while nobody listens
  // A round without subscribers sends nothing and must not lose the state: the mute is still
  // delivered once somebody subscribes.
  dlna::gena_timers(r, 1000);
  EXPECT_TRUE(sent.sids.empty());
  std::string rc = sid_of(subscribe("/upnp/event/renderingcontrol", "<http://127.0.0.1:4321/r>", 2000));
  dlna::gena_timers(r, 2100);
  // Exactly one SID is expected. A second would mean that the old mark was sent on top of the
  // initial notification.
  EXPECT_EQ(sent.sids, (std::vector<std::string>{rc})) << "once: the initial one carries the state";
}

TEST_F(Gena, Bodies) {
  DLNA_SetTransportState(r, "PLAYING");
  std::string avt = dlna::gena_body(r, DLNA_SVC_AVT);
  // The event is escaped because it travels as text inside LastChange. The list of actions follows
  // the state: while playing it offers Pause, Stop and Seek.
  EXPECT_NE(
      avt.find("<LastChange>&lt;Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\"&gt;&lt;InstanceID val=\"0\"&gt;"
               "&lt;TransportState val=\"PLAYING\"/&gt;&lt;TransportStatus val=\"OK\"/&gt;"
               "&lt;CurrentPlayMode val=\"NORMAL\"/&gt;&lt;CurrentTransportActions val=\"Pause,Stop,Seek\"/&gt;"),
      std::string::npos);
  // Zero is a real volume and has to appear in the body as 0, not be left out as if it were unset.
  DLNA_SetVolume(r, 0);
  std::string rc = dlna::gena_body(r, DLNA_SVC_RC);
  EXPECT_NE(rc.find("&lt;Volume val=\"0\" channel=\"Master\"/&gt;&lt;Mute val=\"0\" channel=\"Master\"/&gt;"),
            std::string::npos);
  std::string cm = dlna::gena_body(r, DLNA_SVC_CM);
  // ConnectionManager has no LastChange wrapper: its values are plain properties, and an empty one
  // is still written out.
  EXPECT_NE(cm.find("<e:property><SourceProtocolInfo></SourceProtocolInfo></e:property>"), std::string::npos);
  EXPECT_NE(cm.find("<CurrentConnectionIDs>0</CurrentConnectionIDs>"), std::string::npos);
}

// Real deliveries: a loopback subscriber that answers each NOTIFY as told.
TEST_F(Gena, NotifyDeliveryRejectionAndSilence) {
  r->notify_sender = dlna::send_single_notify;
  // The subscriber stays silent for 700 ms, so a limit of 500 ms makes the sender give up first
  // and keeps the test short.
  r->timings.notify_timeout_ms = 500;
  // The test thread changes the mode while the server's handler reads it, hence the atomic.
  std::atomic<int> mode{200};  // 200, 412, or 0 (no answer)
  testsrv::Server cp([&](const testsrv::Request& q, testsrv::Conn& c) {
    int m = mode.load();
    if (m == 200)
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    else if (m == 412)
      c.send("HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
  });
  std::string cb = "<http://127.0.0.1:" + std::to_string(cp.port()) + "/cb/avt>";
  const std::string avt = sid_of(subscribe("/upnp/event/avtransport", cb, 1000));
  const std::string cm =
      sid_of(subscribe("/upnp/event/connectionmanager", "<http://127.0.0.1:" + std::to_string(cp.port()) + "/cb/cm>", 1000));
  DLNA_SetTransportState(r, "PAUSED_PLAYBACK");

  // The sender is called directly and not through the timers, so exactly one request goes out per
  // call and the sequence numbers can be checked: 0 first, then 1.
  EXPECT_EQ(dlna::send_single_notify(r, avt), 1);
  EXPECT_EQ(dlna::send_single_notify(r, avt), 1);
  std::vector<testsrv::Request> got = cp.requests();
  // Has to be an ASSERT, because the checks below index both requests.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "NOTIFY");
  EXPECT_EQ(got[0].path, "/cb/avt");
  EXPECT_EQ(got[0].header("SID"), avt);
  EXPECT_EQ(got[0].header("SEQ"), "0");
  EXPECT_EQ(got[1].header("SEQ"), "1");
  EXPECT_EQ(got[0].header("NT"), "upnp:event");
  EXPECT_EQ(got[0].header("NTS"), "upnp:propchange");
  EXPECT_NE(got[0].body.find("TransportState val=\"PAUSED_PLAYBACK\""), std::string::npos);

  mode.store(0);  // silence is not a failure
  EXPECT_EQ(dlna::send_single_notify(r, avt), 1);
  EXPECT_TRUE(log.has("no response from"));
  EXPECT_EQ(find(avt).service, DLNA_SVC_AVT);

  mode.store(412);  // a refusal drops that subscription only
  EXPECT_EQ(dlna::send_single_notify(r, avt), 0);
  EXPECT_EQ(find(avt).service, DLNA_SVC_NONE);
  EXPECT_EQ(find(cm).service, DLNA_SVC_CM) << "ConnectionManager is still subscribed";
  // The subscriber still answers 412, so ConnectionManager is dropped by its own refusal and the
  // list ends up empty.
  EXPECT_EQ(dlna::send_single_notify(r, cm), 0);
  EXPECT_EQ(count(), 0u);

  // An unreachable subscriber is dropped at its first notification.
  cp.Stop();
  // Subscribing succeeds although nobody listens at the callback any more: the address is not
  // tried until the first notification, where the failed connection drops the entry.
  const std::string again = sid_of(subscribe("/upnp/event/avtransport", cb, 2000));
  EXPECT_EQ(dlna::send_single_notify(r, again), 0);
  EXPECT_TRUE(log.has("GENA NOTIFY: connect to 127.0.0.1"));
  EXPECT_EQ(count(), 0u);
}

}  // namespace
