// The renderer's HTTP serving on a loopback port: routes, descriptions,
// icons, request reading and its limits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sdl3.h"
#include "renderer_fixtures.h"
#include "support/http_test_server.h"

namespace {

using rtest::body_of;
using rtest::http_exchange;
using rtest::status_of;
using Clock = std::chrono::steady_clock;

// The path goes into the request line as given, so a query string reaches the server untouched. A
// method other than GET is sent the same way, with no body and no Content-Length.
std::string get(unsigned port, const std::string& path, const char* method = "GET") {
  return http_exchange(port, std::string(method) + " " + path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n");
}

// The leading line break makes the name match only at the start of a line, and the match is
// case-sensitive. The value starts at name.size() + 4, past that break and the colon and space: 18
// bytes on for Content-Length. An absent header gives an empty string.
std::string header(const std::string& answer, const std::string& name) {
  size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  size_t v = at + name.size() + 4;
  return answer.substr(v, answer.find("\r\n", v) - v);
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST(DlnaHttpThread, DeviceDescription) {
  rtest::LogCapture log;
  rtest::LiveRenderer lr;
  std::string a = get(lr.port(), "/description.xml");
  ASSERT_EQ(status_of(a), 200);
  EXPECT_EQ(header(a, "Content-Type"), "text/xml; charset=\"utf-8\"");
  std::string body = body_of(a);
  // The declared length is held against the bytes that arrived, so a cut or padded body fails
  // here.
  EXPECT_EQ(header(a, "Content-Length"), std::to_string(body.size()));
  EXPECT_NE(body.find("<friendlyName>Sonaveil</friendlyName>"), std::string::npos);
  EXPECT_NE(body.find("<UDN>uuid:11111111-2222-8333-9444-555555555555</UDN>"), std::string::npos);
  EXPECT_EQ(body.find("> <"), std::string::npos) << "no whitespace between elements";
  EXPECT_EQ(count(body, "<service>"), 3u);
  EXPECT_EQ(count(body, "<icon>"), 4u);
  EXPECT_NE(body.find("<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"), std::string::npos);
  EXPECT_NE(body.find("<controlURL>/upnp/control/avtransport</controlURL><eventSubURL>/upnp/event/avtransport"),
            std::string::npos);
  for (const char* h : {"Server: Windows/10 UPnP/1.1 Sonaveil/1.0", "Connection: close", "DLNA.ORG_OP: 01"})
    EXPECT_NE(a.find(h), std::string::npos) << h;

  // Only the two slots differ between renderers.
  DLNARenderer* other = DLNA_Create("Other", "uuid:other");
  // The description is built straight from the renderer, which has been created but not started,
  // so no second server is needed for the comparison.
  std::string b = dlna::device_description(other);
  DLNA_Destroy(other);
  std::string expect = body;
  // Searching with the closing tag finds the friendly name and not another mention of the product
  // name. The 8 is the length of the old name, and the 41 below is "uuid:" plus a 36-character
  // UUID. Only one occurrence of each is replaced, so a second one in the body would make the
  // comparison fail.
  expect.replace(expect.find("Sonaveil</friendlyName>"), 8, "Other");
  expect.replace(expect.find("uuid:11111111-2222-8333-9444-555555555555"), 41, "uuid:other");
  EXPECT_EQ(b, expect);
}

TEST(DlnaHttpThread, NamesAreEscapedInTheDescription) {
  // The name and the id together hold all five characters that XML reserves: ampersand,
  // apostrophe, less-than, greater-than and double quote.
  DLNARenderer* r = DLNA_Create("Tom & Jerry's <Room>", "uuid:a\"b");
  std::string d = dlna::device_description(r);
  DLNA_Destroy(r);
  EXPECT_NE(d.find("<friendlyName>Tom &amp; Jerry&apos;s &lt;Room&gt;</friendlyName>"), std::string::npos);
  EXPECT_NE(d.find("<UDN>uuid:a&quot;b</UDN>"), std::string::npos);
}

TEST(DlnaHttpThread, ServiceDescriptions) {
  rtest::LiveRenderer lr;
  struct Doc {
    const char* path;
    size_t actions;
    size_t vars;
    size_t evented;
  } docs[] = {{"/upnp/avtransport.xml", 14, 30, 1},
              {"/upnp/renderingcontrol.xml", 4, 5, 1},
              {"/upnp/connectionmanager.xml", 5, 10, 3}};
  for (const Doc& d : docs) {
    std::string a = get(lr.port(), d.path);
    ASSERT_EQ(status_of(a), 200) << d.path;
    std::string body = body_of(a);
    // The 21 is the length of the XML declaration, which has to be the very first thing in the
    // document, without even a blank before it.
    EXPECT_EQ(body.compare(0, 21, "<?xml version=\"1.0\"?>"), 0);
    EXPECT_EQ(count(body, "<action>"), d.actions) << d.path;
    // The space after the tag name matches the opening tag with its sendEvents attribute, so each
    // variable is counted once and its closing tag is not.
    EXPECT_EQ(count(body, "<stateVariable "), d.vars) << d.path;
    EXPECT_EQ(count(body, "sendEvents=\"yes\""), d.evented) << d.path;
    EXPECT_EQ(count(body, "<defaultValue>") + count(body, "<allowedValueRange>"), 0u);
  }
  std::string avt = body_of(get(lr.port(), "/upnp/avtransport.xml"));
  EXPECT_NE(
      avt.find("<action><name>SetAVTransportURI</name><argumentList><argument><name>InstanceID</name><direction>in"
               "</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>"),
      std::string::npos);
  // This pins the order of the two actions. If GetPositionInfo were missing, find would give npos,
  // the largest size_t, and the check would fail as well.
  EXPECT_LT(avt.find("<name>GetPositionInfo</name>"), avt.find("<name>GetMediaInfo</name>"));
  EXPECT_NE(avt.find("<stateVariable sendEvents=\"no\"><name>TransportState</name><dataType>string</dataType>"
                     "<allowedValueList><allowedValue>NO_MEDIA_PRESENT</allowedValue>"),
            std::string::npos);
}

TEST(DlnaHttpThread, IconsAreWholeImages) {
  rtest::LiveRenderer lr;
  struct Icon {
    const char* path;
    const char* type;
    int size;
  } icons[] = {{"/icon.png", "image/png", 48}, {"/icon120.png", "image/png", 120}, {"/icon.jpg", "image/jpeg", 48}};
  for (const Icon& i : icons) {
    std::string a = get(lr.port(), i.path);
    ASSERT_EQ(status_of(a), 200) << i.path;
    // The charset suffix is expected on image types too, just as on the XML documents.
    EXPECT_EQ(header(a, "Content-Type"), std::string(i.type) + "; charset=\"utf-8\"");
    std::string body = body_of(a);
    EXPECT_EQ(header(a, "Content-Length"), std::to_string(body.size()));
    // The stream reads from body without copying it, so body must outlive the load. The true
    // argument hands the stream over to be closed by the loader, and only the surface is left to
    // free here.
    SDL_Surface* s = IMG_Load_IO(SDL_IOFromConstMem(body.data(), body.size()), true);
    ASSERT_NE(s, nullptr) << i.path;
    EXPECT_EQ(s->w, i.size);
    EXPECT_EQ(s->h, i.size);
    SDL_DestroySurface(s);
  }
  // The larger JPEG path serves the same bytes as the small one, which is why it has no row with
  // size 120 above.
  EXPECT_EQ(body_of(get(lr.port(), "/icon120.jpg")), body_of(get(lr.port(), "/icon.jpg")));
}

TEST(DlnaHttpThread, UnknownPathsAndMethods) {
  // Declared before the renderer, so it is destroyed after it and is still there for whatever the
  // renderer logs while shutting down.
  rtest::LogCapture log;
  rtest::LiveRenderer lr;
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"GET", "/", 200},  // the presentation page
               {"GET", "/?x", 400},
               {"GET", "/description.xml?token=SECRET", 400},
               {"GET", "/favicon.ico", 404},
               {"HEAD", "/description.xml", 400},
               {"PUT", "/upnp/control/avtransport", 400},
               {"SUBSCRIBE", "/description.xml", 400},
               {"POST", "/upnp/event/avtransport", 400}};
  // A plain unknown path gives 404, while a query string, or a method that does not fit the path,
  // gives 400.
  for (const Case& c : cases)
    EXPECT_EQ(status_of(get(lr.port(), c.path, c.method)), c.status) << c.method << " " << c.path;
  // The logged path ends at the question mark, with dots for the rest, so a token in a query
  // string stays out of the log.
  EXPECT_TRUE(log.has("[DLNA] Unknown GET: /?..."));
  EXPECT_FALSE(log.has("SECRET"));
  std::string page = get(lr.port(), "/");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=\"utf-8\"");
  EXPECT_NE(body_of(page).find("<title>Sonaveil</title>"), std::string::npos) << page;
}

TEST(DlnaHttpThread, RequestBodies) {
  rtest::LiveRenderer lr;
  std::string full =
      rtest::soap_request("RenderingControl", "SetVolume",
                          "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>33</DesiredVolume>");
  // Two TCP segments within the reading budget.
  NetSock s = Net_TcpConnect(NetAddr{rtest::kLoopback, (uint16_t)lr.port()}, 1000, nullptr);
  ASSERT_NE(s, NET_INVALID);
  // The cut falls inside the body, 40 bytes before its end. The first segment therefore holds a
  // complete head, and the server has to go by Content-Length to know that more is coming.
  size_t half = full.size() - 40;
  Net_SendAll(s, full.data(), half, 1000);
  // The pause keeps the two sends from being merged into one segment.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  Net_SendAll(s, full.data() + half, full.size() - half, 1000);
  char buf[4096];
  int n = Net_Recv(s, buf, sizeof buf, 3000);
  Net_Close(s);
  ASSERT_GT(n, 0);
  EXPECT_EQ(status_of(std::string(buf, (size_t)n)), 200);
  EXPECT_EQ(lr.r->volume, 33);

  // Chunked: one 5-byte chunk and the closing chunk.
  std::string chunked =
      "POST /upnp/control/renderingcontrol HTTP/1.1\r\nHOST: 127.0.0.1\r\nSOAPACTION: \"urn:x#SetVolume\"\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::string payload = "<DesiredVolume>12</DesiredVolume>";
  char size_line[16];
  // The payload is 33 bytes, so the line reads "21;ext=1": the size is in hexadecimal, and the
  // extension after the semicolon must be skipped.
  std::snprintf(size_line, sizeof size_line, "%zx;ext=1\r\n", payload.size());
  EXPECT_EQ(status_of(http_exchange(lr.port(), chunked + size_line + payload + "\r\n0\r\n\r\n")), 200);
  EXPECT_EQ(lr.r->volume, 12);

  // A declared body over 64 KiB is refused whole, and so is a 1 MiB one.
  std::string big =
      "POST /upnp/control/avtransport HTTP/1.1\r\nHOST: 127.0.0.1\r\nSOAPACTION: \"urn:x#Play\"\r\nContent-Length: "
      "70000\r\n\r\n";
  // Only the head is sent. 70000 is above 65536, so the refusal has to come from the declared
  // length, without waiting for a body.
  EXPECT_EQ(status_of(http_exchange(lr.port(), big)), 413);
  // The URI stands before the padding, so a server that acted on the first part of the body would
  // queue an event, which the polling below would catch.
  std::string mib =
      rtest::soap_request("AVTransport", "SetAVTransportURI",
                          "<CurrentURI>http://10.0.0.1/a.mp3</CurrentURI><Pad>" + std::string(1 << 20, 'x') + "</Pad>");
  auto t0 = Clock::now();
  std::string answer = http_exchange(lr.port(), mib);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  // Closing a connection with unread data can reset it and lose the answer on the way, so an empty
  // answer is accepted here. One that does arrive must be 413.
  if (!answer.empty()) {
    EXPECT_EQ(status_of(answer), 413);
  }
  DLNAEvent e;
  // The volume was set twice, to 33 and then to 12, with no poll in between, yet a single event is
  // expected.
  EXPECT_EQ(DLNA_PollEvents(lr.r, &e), 1);  // only the volume of above
  EXPECT_EQ(e.type, DLNA_EVENT_VOLUME);
  EXPECT_EQ(DLNA_PollEvents(lr.r, &e), 0) << "the oversized request changed nothing";
  // The server serves on.
  EXPECT_EQ(status_of(get(lr.port(), "/description.xml")), 200);
}

// What a page of another site can send (no-cors text/plain fetches, its
// Origin set by the browser), and requests that reached us through a name
// someone else's DNS controls, change nothing; control points are served.
TEST(DlnaHttpThread, PagesOfOtherSitesAndForeignNamesAreRefused) {
  rtest::LiveRenderer lr;
  const std::string port = std::to_string(lr.port());
  // The head must bring its own Host line, and each of its lines must end in CRLF, because the
  // fixed headers follow directly.
  auto post = [&](const std::string& head, const std::string& body) {
    return http_exchange(lr.port(), "POST /upnp/control/renderingcontrol HTTP/1.1\r\n" + head +
                                        "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::string set99 =
      "<s:Envelope><s:Body><u:SetVolume><DesiredVolume>99</DesiredVolume></u:SetVolume></s:Body></s:Envelope>";
  // The first row passes the Host and Origin checks but carries no action header, so it ends as a
  // SOAP fault with 500. The others are refused with 403: three for having an Origin, even the
  // renderer's own address, and three for a Host that is a foreign name, empty, or has a stray
  // character after the port.
  struct Case {
    std::string head;
    std::string body;
    int status;
  } cases[] = {
      // The action named in the body only (a header a page cannot set).
      {"Host: 127.0.0.1:" + port + "\r\n", "SOAPACTION: \"urn:x#SetVolume\"\r\n" + set99, 500},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\nSOAPACTION: \"urn:x#SetVolume\"\r\n", set99, 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\nSOAPACTION: \"urn:x#SetVolume\"\r\n", set99, 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\nSOAPACTION: \"urn:x#SetVolume\"\r\n",
       set99, 403},
      {"Host: rebind.evil.example:" + port + "\r\nSOAPACTION: \"urn:x#SetVolume\"\r\n", set99, 403},
      {"Host: \r\nSOAPACTION: \"urn:x#SetVolume\"\r\n", set99, 403},
      {"Host: 127.0.0.1:" + port + "x\r\nSOAPACTION: \"urn:x#SetVolume\"\r\n", set99, 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of(post(c.head, c.body)), c.status) << c.head;
    // 80 is the volume before any change. Checking it after each row shows which request got
    // through.
    EXPECT_EQ(lr.r->volume, 80) << c.head;
  }
  DLNAEvent e;
  EXPECT_EQ(DLNA_PollEvents(lr.r, &e), 0);
  // The Host check covers plain reads as well, not just control requests.
  EXPECT_EQ(status_of(http_exchange(lr.port(), "GET /description.xml HTTP/1.1\r\nHost: evil.example\r\n\r\n")), 403);
  // Addresses, with or without a port, and no Host at all (HTTP/1.0) are fine.
  for (const std::string& host : {"127.0.0.1:" + port, std::string("127.0.0.1"), "[::1]:" + port, "localhost:" + port}) {
    EXPECT_EQ(status_of(http_exchange(lr.port(), "GET /description.xml HTTP/1.1\r\nHost: " + host + "\r\n\r\n")), 200)
        << host;
  }
  EXPECT_EQ(status_of(http_exchange(lr.port(), "GET /description.xml HTTP/1.0\r\n\r\n")), 200);
  // The same body and content type now succeed, so the refusals above came from the heads alone.
  EXPECT_EQ(status_of(post("Host: 127.0.0.1:" + port + "\r\nSOAPACTION: \"urn:x#SetVolume\"\r\n", set99)), 200);
  EXPECT_EQ(lr.r->volume, 99);
}

TEST(DlnaHttpThread, SilentAndSlowClients) {
  rtest::LiveRenderer lr;
  NetSock s = Net_TcpConnect(NetAddr{rtest::kLoopback, (uint16_t)lr.port()}, 1000, nullptr);
  ASSERT_NE(s, NET_INVALID);
  auto t0 = Clock::now();
  char buf[64];
  // Nothing is sent. The wait of 4 s is longer than the 2 s allowed below, so a server that kept
  // the connection open would show as a timeout, not as closed.
  int n = Net_Recv(s, buf, sizeof buf, 4000);
  EXPECT_EQ(n, NET_CLOSED) << "closed unanswered";
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  Net_Close(s);
  // A head that never ends is served with what came, within the budget.
  s = Net_TcpConnect(NetAddr{rtest::kLoopback, (uint16_t)lr.port()}, 1000, nullptr);
  // The head stops after the Host line, without the blank line that would end it.
  std::string part = "GET /description.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n";
  Net_SendAll(s, part.data(), part.size(), 1000);
  t0 = Clock::now();
  n = Net_Recv(s, buf, sizeof buf, 4000);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  Net_Close(s);
  EXPECT_EQ(status_of(get(lr.port(), "/description.xml")), 200);
}

TEST(DlnaHttpThread, SoapFaultsTravelAsHttp500) {
  rtest::LiveRenderer lr;
  std::string a = http_exchange(lr.port(), rtest::soap_request("AVTransport", "X_Unknown", "<InstanceID>0</InstanceID>"));
  // The UPnP error code 401, for an invalid action, travels in the fault body, while the HTTP
  // status is 500.
  EXPECT_EQ(status_of(a), 500);
  EXPECT_NE(a.find("<errorCode>401</errorCode>"), std::string::npos);
  a = http_exchange(lr.port(), rtest::soap_request("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>"));
  EXPECT_EQ(status_of(a), 200);
  EXPECT_NE(a.find("<CurrentTransportState>STOPPED</CurrentTransportState>"), std::string::npos);
}

TEST(DlnaHttpThread, StopJoinsPromptlyAndRestarts) {
  DlnaTimings t = rtest::fast_timings();
  t.loop_tick_ms = 1000;  // the product's tick: Stop must not wait for it
  for (int i = 0; i < 3; i++) {
    // Each round starts a new renderer, which is destroyed after it has already been stopped.
    rtest::LiveRenderer lr(t);
    EXPECT_EQ(status_of(get(lr.port(), "/description.xml")), 200);
    auto t0 = Clock::now();
    DLNA_Stop(lr.r);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(http_exchange(lr.port(), "GET / HTTP/1.1\r\n\r\n"), "");
  }
}

TEST(DlnaHttpThread, StopDoesNotWaitForASilentSubscriber) {
  DlnaTimings t = rtest::fast_timings();
  // Four times the limit checked below, so a Stop that sat out the NOTIFY would fail the test.
  t.notify_timeout_ms = 4000;
  rtest::LiveRenderer lr(t);
  testsrv::Server silent([](const testsrv::Request&, testsrv::Conn& c) {
    while (!c.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  std::string sub = "SUBSCRIBE /upnp/event/avtransport HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: <http://127.0.0.1:" +
                    std::to_string(silent.port()) + "/cb>\r\nNT: upnp:event\r\n\r\n";
  EXPECT_EQ(status_of(http_exchange(lr.port(), sub)), 200);
  // Stop is called only once the NOTIFY has arrived and is being held; any earlier and there might
  // be nothing to wait for.
  ASSERT_TRUE(rtest::wait_for([&] { return silent.request_count() == 1; }, 3000)) << "the initial NOTIFY is on its way";
  auto t0 = Clock::now();
  DLNA_Stop(lr.r);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  silent.Stop();
}

// A silent client, one that sends a byte now and then, and a subscriber
// whose event server never answers each hold only themselves: another
// control point is answered while all three are still being waited for.
TEST(DlnaHttpThread, SlowPeersHoldUpNoOneElse) {
  DlnaTimings t = rtest::fast_timings();
  t.read_quiet_ms = 20000;  // far longer than any answer below may take
  t.read_total_ms = 30000;
  t.notify_timeout_ms = 20000;
  rtest::LiveRenderer lr(t);
  // Both counters are declared before the server whose handler refers to them, so they outlive its
  // threads.
  std::atomic<int> holding{0};
  std::atomic<int> release{0};
  testsrv::Server deaf([&](const testsrv::Request&, testsrv::Conn& c) {
    // This is never counted down, so a value of 1 at the end also shows that no second NOTIFY was
    // sent.
    holding++;
    while (!release.load() && !c.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  std::string sub = "SUBSCRIBE /upnp/event/avtransport HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: <http://127.0.0.1:" +
                    std::to_string(deaf.port()) + "/cb>\r\nNT: upnp:event\r\n\r\n";
  ASSERT_EQ(status_of(http_exchange(lr.port(), sub)), 200);
  ASSERT_TRUE(rtest::wait_for([&] { return holding.load() == 1; })) << "the NOTIFY waits for its answer";

  NetSock silent = Net_TcpConnect(NetAddr{rtest::kLoopback, (uint16_t)lr.port()}, 1000, nullptr);
  NetSock dribble = Net_TcpConnect(NetAddr{rtest::kLoopback, (uint16_t)lr.port()}, 1000, nullptr);
  ASSERT_NE(silent, NET_INVALID);
  ASSERT_NE(dribble, NET_INVALID);
  // The nine bytes are an unfinished request line. Each round below adds one more byte, and the
  // request is never completed.
  Net_SendAll(dribble, "GET /desc", 9, 1000);
  for (int i = 0; i < 3; i++) {
    std::string a = http_exchange(
        lr.port(), rtest::soap_request("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>"));
    EXPECT_EQ(status_of(a), 200);
    EXPECT_NE(a.find("<CurrentTransportState>"), std::string::npos);
    Net_SendAll(dribble, "r", 1, 1000);
  }
  char b;
  // With a wait of 0 this only looks at the socket: a timeout means the server has neither
  // answered nor closed it.
  EXPECT_EQ(Net_Recv(silent, &b, 1, 0), NET_TIMEOUT) << "the silent client is still being waited for";
  EXPECT_EQ(Net_Recv(dribble, &b, 1, 0), NET_TIMEOUT) << "and so is the slow one";
  EXPECT_EQ(holding.load(), 1) << "and the NOTIFY to the deaf subscriber";
  Net_Close(silent);
  Net_Close(dribble);
  // Lets the held handler return, so that the NOTIFY is no longer waiting for its answer when the
  // renderer stops.
  release.store(1);
  DLNA_Stop(lr.r);
  deaf.Stop();
}

}  // namespace

