// The mDNS responder: answers per question, the records it writes,
// malformed datagrams, the on-link rule, and the running responder.
#include <gtest/gtest.h>

#include <random>

#include "tests/web/mdns_wire.h"
#include "tests/web/web_fixture.h"
#include "web/web_console_internal.h"

using namespace webfx;

namespace {

// Builds queries as raw bytes, passes them to md_build_reply, and decodes the result with the
// mdnswire helpers so that records can be compared by type and content. The early tests call the
// builders directly with the fixed identity from names(), and a default Parsed, whose ok is false,
// stands for silence. The last two tests start a real Console and look at the responder from
// outside, over loopback UDP and through the console's state. Those two pass the port in an
// environment variable, which has to be set before the Console is constructed.
MdnsNames names() {
  MdnsNames n;
  n.fqdn = "sonaveil.local";
  n.service = "_http._tcp.local";
  n.instance = "Sonaveil Den._http._tcp.local";
  // The first octet sits in the top byte, so this is 192.168.1.5. RecordContents expects the same
  // four bytes in that order in the A record.
  n.ip = (192u << 24) | (168u << 16) | (1u << 8) | 5u;
  n.port = 8080;
  return n;
}

using mdnswire::Rr;
using mdnswire::put_name;
using mdnswire::query;
using Parsed = mdnswire::Message;

Parsed parse(const uint8_t* p, size_t len) { return mdnswire::parse(p, len); }

// A return of 0 bytes from the builder becomes a default Parsed. The signature is copied out
// before that check, so a caller can examine it for questions that get no reply too.
Parsed ask(const std::vector<uint8_t>& q, std::string* sig = nullptr) {
  uint8_t out[kMdnsPacketMax];
  std::string s;
  size_t n = md_build_reply(names(), q.data(), q.size(), out, sizeof out, &s);
  if (sig) *sig = s;
  if (n == 0) return Parsed{};
  return parse(out, n);
}

// Keeps the records in packet order, so comparing the result with a list checks the order of the
// records as well as their presence.
std::vector<int> types(const std::vector<Rr>& v) {
  std::vector<int> t;
  for (const Rr& r : v) t.push_back(r.type);
  return t;
}

}  // namespace

TEST(WebMdns, AnswersPerQuestion) {
  struct Case {
    std::string name;
    int type;
    std::vector<int> answers, extra;  // empty both + !replies: no reply
    bool replies;
  };
  const std::string inst = "Sonaveil Den._http._tcp.local";
  // The numbers are DNS record types: 1 A, 12 PTR, 16 TXT, 28 AAAA, 33 SRV, 47 NSEC and 255 ANY.
  // An unknown type asked of the instance (99) still gets a reply that carries just the A record
  // as an extra, while AAAA or TXT asked of the host gets none.
  const std::vector<Case> cases = {
      {"_http._tcp.local", 12, {12}, {33, 16, 1, 47}, true},
      {"_HTTP._tcp.LOCAL", 255, {12}, {33, 16, 1, 47}, true},
      {"_http._tcp.local", 33, {}, {}, false},
      {inst, 33, {33}, {1}, true},
      {inst, 255, {33, 16}, {1}, true},
      {inst, 16, {16}, {1}, true},
      {inst, 12, {12}, {1}, true},
      {inst, 99, {}, {1}, true},
      {"sonaveil.local", 1, {1}, {}, true},
      {"SONAVEIL.local", 255, {1}, {47}, true},
      {"sonaveil.local", 28, {}, {}, false},
      {"sonaveil.local", 16, {}, {}, false},
      {"printer._ipp._tcp.local", 12, {}, {}, false},
  };
  for (const Case& c : cases) {
    std::string sig;
    Parsed p = ask(query(c.name, c.type, 0xBEEF), &sig);
    // Checked before the branch on replies, so unanswered questions must yield a signature too. It
    // keeps the spelling of the query: the second case gives "_HTTP._tcp.LOCAL|255".
    EXPECT_EQ(sig, c.name + "|" + std::to_string(c.type)) << c.name;
    if (!c.replies) {
      EXPECT_FALSE(p.ok) << c.name << " " << c.type;
      continue;
    }
    ASSERT_TRUE(p.ok) << c.name << " " << c.type;
    EXPECT_EQ(p.id, 0xBEEFu);
    // 0x8000 marks a response and 0x0400 an authoritative one.
    EXPECT_EQ(p.flags, 0x8400u);
    EXPECT_EQ(p.qd, 1u);
    EXPECT_EQ(p.ns, 0u);
    EXPECT_EQ(p.qname, c.name);
    EXPECT_EQ(p.qtype, (unsigned)c.type);
    // rfind with position 0 tests just the start of the name. Service type names begin with an
    // underscore and expect 0x8001, class IN with the top bit set; instance and host names expect
    // plain 1.
    EXPECT_EQ(p.qclass, c.name.rfind("_", 0) == 0 ? 0x8001u : 1u);
    EXPECT_EQ(types(p.answers), c.answers) << c.name << " " << c.type;
    EXPECT_EQ(types(p.extra), c.extra) << c.name << " " << c.type;
  }
}

// Queriers on port 5353 (avahi, Bonjour) get what RFC 6762 says: one
// response to all their questions, ID 0, no question section, multicast
// unless a question asks for unicast (QU). The service enumeration of
// RFC 6763 is answered for both kinds of querier.
TEST(WebMdns, QueriersOnTheMdnsPortGetMulticastResponses) {
  // Like ask(), but with a chosen source port. The reply destination goes to the caller's
  // variable, so it can be checked even when no packet was built.
  auto ask_from = [](const std::vector<uint8_t>& q, uint16_t port, MdnsReplyTo* to) {
    uint8_t out[kMdnsPacketMax];
    std::string sig;
    size_t n = md_build_reply(names(), q.data(), q.size(), out, sizeof out, &sig, port, to);
    return n ? parse(out, n) : Parsed{};
  };
  MdnsReplyTo to = MD_REPLY_NONE;
  Parsed p = ask_from(query("_http._tcp.local", 12, 0x4242), 5353, &to);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(to, MD_REPLY_MULTICAST);
  EXPECT_EQ(p.id, 0u);
  EXPECT_EQ(p.flags, 0x8400u);
  EXPECT_EQ(p.qd, 0u) << "no question section in a multicast response";
  EXPECT_EQ(types(p.answers), (std::vector<int>{12}));
  EXPECT_EQ(types(p.extra), (std::vector<int>{33, 16, 1, 47}));

  // QU: the same answer by unicast.
  std::vector<uint8_t> qu = query("sonaveil.local", 1);
  // The class is the last two bytes of the query, so size - 2 is its high byte. Setting 0x80 there
  // turns class 1 into 0x8001, the QU form.
  qu[qu.size() - 2] |= 0x80;
  p = ask_from(qu, 5353, &to);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(to, MD_REPLY_UNICAST);
  EXPECT_EQ(p.qd, 0u);
  EXPECT_EQ(types(p.answers), (std::vector<int>{1}));

  // Several questions (A and AAAA of the host, SRV of the instance, a
  // printer): one response with each record once.
  std::vector<uint8_t> multi = {0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0};
  // The header above already announces four questions in byte 5, so this list must keep four
  // entries. The AAAA question and the printer contribute nothing, which leaves A and SRV.
  for (auto [name, type] : std::vector<std::pair<std::string, int>>{
           {"sonaveil.local", 28}, {"sonaveil.local", 1}, {"Sonaveil Den._http._tcp.local", 33}, {"p._ipp._tcp.local", 12}}) {
    put_name(multi, name);
    multi.insert(multi.end(), {(uint8_t)(type >> 8), (uint8_t)type, 0, 1});
  }
  p = ask_from(multi, 5353, &to);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(to, MD_REPLY_MULTICAST);
  EXPECT_EQ(types(p.answers), (std::vector<int>{1, 33}));
  EXPECT_TRUE(p.extra.empty()) << "the A record is an answer already";
  EXPECT_FALSE(ask_from(query("sonaveil.local", 28), 5353, &to).ok);
  // The variable still held MULTICAST from the call before, so this shows that the builder resets
  // it when it has nothing to say.
  EXPECT_EQ(to, MD_REPLY_NONE);

  // The service enumeration names our one service type.
  for (uint16_t port : {(uint16_t)5353, (uint16_t)40000}) {
    p = ask_from(query("_services._dns-sd._udp.local", 12, 7), port, &to);
    ASSERT_TRUE(p.ok) << port;
    ASSERT_EQ(types(p.answers), (std::vector<int>{12})) << port;
    EXPECT_EQ(p.answers[0].name, "_services._dns-sd._udp.local");
    // The PTR data is compared in encoded form, length bytes included, not as text.
    std::vector<uint8_t> svc;
    put_name(svc, "_http._tcp.local");
    EXPECT_EQ(p.answers[0].data, svc);
  }
  // p and to still hold the loop's last pass, which used port 40000. Port 40000 must stay last in
  // the list for these two checks to mean anything.
  EXPECT_EQ(p.id, 7u) << "a one-shot resolver gets its ID back";
  EXPECT_EQ(to, MD_REPLY_UNICAST);
}

TEST(WebMdns, RecordContents) {
  uint8_t out[kMdnsPacketMax];
  size_t n = md_build_announce(names(), out, sizeof out);
  Parsed p = parse(out, n);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.id, 0u);
  EXPECT_EQ(p.qd, 0u);
  EXPECT_EQ(types(p.answers), (std::vector<int>{12, 1}));
  EXPECT_EQ(types(p.extra), (std::vector<int>{33, 16, 47}));
  std::vector<uint8_t> inst;
  put_name(inst, "Sonaveil Den._http._tcp.local");
  EXPECT_EQ(p.answers[0].data, inst);
  EXPECT_EQ(p.answers[1].data, (std::vector<uint8_t>{192, 168, 1, 5}));
  // Priority 0, weight 0, then the port in network order: 0x1F90 is 8080. The target name follows.
  std::vector<uint8_t> srv = {0, 0, 0, 0, 0x1F, 0x90};
  put_name(srv, "sonaveil.local");
  EXPECT_EQ(p.extra[0].data, srv);
  // Each string is preceded by its length: 6 for path=/, 9 for txtvers=1, 5 for ver=1. The hex
  // escapes end where they should because p, t and v are not hex digits; a text starting with a to
  // f would be swallowed into the escape.
  std::string txt = "\x06path=/\x09txtvers=1\x05ver=1";
  EXPECT_EQ(p.extra[1].data, std::vector<uint8_t>(txt.begin(), txt.end()));
  // NSEC: the next name is the host itself; window 0, one byte, type A only.
  std::vector<uint8_t> nsec;
  put_name(nsec, "sonaveil.local");
  // Bits count from the top of the byte, so type 0 would be 0x80 and type 1, A, is 0x40.
  nsec.insert(nsec.end(), {0, 1, 0x40});
  EXPECT_EQ(p.extra[2].name, "sonaveil.local");
  EXPECT_EQ(p.extra[2].data, nsec);
  // A label over 63 bytes cannot be written: that record is left out.
  MdnsNames bad = names();
  // The instance name is the data of the PTR and the owner of SRV and TXT, so all three drop out.
  // A and NSEC use the host name alone and remain.
  bad.instance = std::string(70, 'x') + "._http._tcp.local";
  n = md_build_announce(bad, out, sizeof out);
  p = parse(out, n);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(types(p.answers), (std::vector<int>{1}));
  EXPECT_EQ(types(p.extra), (std::vector<int>{47}));
}

TEST(WebMdns, MalformedDatagramsAreIgnored) {
  std::vector<uint8_t> good = query("sonaveil.local", 1);
  // Shows that the undamaged packet is answered, so the refusals below come from the damage.
  ASSERT_TRUE(ask(good).ok);
  auto with = [&](const std::function<void(std::vector<uint8_t>&)>& f) {
    std::vector<uint8_t> v = good;
    f(v);
    return v;
  };
  // Byte 2 holds the high flag bits, byte 5 the low half of the question count, and byte 12 the
  // first label length, right after the 12-byte header. A pointer to 12 placed at 12 points to
  // itself; one to 250 lies beyond this 32-byte packet.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12)},
      {"a response", with([](auto& v) { v[2] |= 0x80; })},
      {"authoritative", with([](auto& v) { v[2] |= 0x04; })},
      {"no question", with([](auto& v) { v[5] = 0; })},
      {"label past the end", with([](auto& v) { v[12] = 60; })},
      {"no type and class", std::vector<uint8_t>(good.begin(), good.end() - 4)},
      {"pointer loop", with([](auto& v) { v[12] = 0xC0; v[13] = 12; })},
      {"pointer past the end", with([](auto& v) { v[12] = 0xC0; v[13] = 250; })},
      {"reserved label bits", with([](auto& v) { v[12] = 0x48; })},
      {"name too long", query(std::string(40, 'a') + "." + std::string(40, 'b') + "." + std::string(40, 'c') + "." +
                                  std::string(40, 'd') + ".local",
                              1)},
  };
  for (const auto& [what, pkt] : bad) EXPECT_FALSE(ask(pkt).ok) << what;
  // A question whose name continues through a pointer is read in full.
  std::vector<uint8_t> ptr = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // The header takes bytes 0 to 11, the label 12 to 20, the pointer 21 and 22, type and class 23
  // to 26. The pointer's target 27 is therefore the "local" appended next.
  ptr.insert(ptr.end(), {8, 's', 'o', 'n', 'a', 'v', 'e', 'i', 'l', 0xC0, 27, 0, 1, 0, 1});
  ptr.insert(ptr.end(), {5, 'l', 'o', 'c', 'a', 'l', 0});
  Parsed p = ask(ptr);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.qname, "sonaveil.local");
  // The fixed seed makes each run repeat the same packets. The loop has no expectations on the
  // replies; it passes if the builder gets through all 20000 damaged inputs, including ones cut
  // down to zero bytes.
  std::mt19937 rng(11);
  uint8_t out[kMdnsPacketMax];
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> v = good;
    int flips = 1 + (int)(rng() % 6);
    for (int k = 0; k < flips; k++) v[rng() % v.size()] = (uint8_t)rng();
    if (rng() % 4 == 0) v.resize(rng() % (v.size() + 1));
    std::string sig;
    md_build_reply(names(), v.data(), v.size(), out, sizeof out, &sig);
  }
}

TEST(WebMdns, OnlyOnLinkSendersAreAnswered) {
  NetIface lan{};  // every flag defined: copying a record with an unset bool is undefined
  NetAddr_ParseIpv4("192.168.1.5", &lan.ip);
  lan.netmask = 0xFFFFFF00u;
  lan.up = true;
  NetIface down = lan;
  NetAddr_ParseIpv4("10.9.0.1", &down.ip);
  down.up = false;
  std::vector<NetIface> links = {lan, down};
  const std::pair<const char*, bool> cases[] = {{"192.168.1.77", true}, {"192.168.1.5", true},
                                                {"127.0.0.1", true},    {"192.168.2.77", false},
                                                {"10.9.0.7", false},    {"8.8.8.8", false}};
  for (const auto& [ip, ok] : cases) {
    uint32_t a = 0;
    NetAddr_ParseIpv4(ip, &a);
    EXPECT_EQ(md_sender_on_link(a, links), ok) << ip;
  }
}

TEST(WebMdns, RunningResponderAnswersOnceASecondPerQuestion) {
  uint16_t mport = free_udp_port();
  setenv("SONAVEIL_MDNS_PORT", std::to_string(mport).c_str(), 1);
  WebConsoleConfig cfg;
  cfg.port = free_tcp_port();
  // The space is not usable in the host name and comes back as a hyphen.
  std::snprintf(cfg.mdns_host, sizeof cfg.mdns_host, "my pc");
  Console c(cfg, true);
  // Removed as soon as the console has started, so later tests do not inherit the port.
  unsetenv("SONAVEIL_MDNS_PORT");
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(Web_GetMdnsState(), 1);
  EXPECT_STREQ(Web_GetMdnsHost(), "my-pc.local");
  // Port 0 lets the system choose the sender's port, so the responder sees a one-shot resolver and
  // echoes the query ID.
  NetSock q = Net_UdpOpen(0x7F000001, 0, false, nullptr);
  auto ask_live = [&](const std::string& name, int type, uint16_t id) {
    std::vector<uint8_t> pkt = query(name, type, id);
    Net_SendTo(q, pkt.data(), pkt.size(), NetAddr{0x7F000001, mport});
    uint8_t buf[kMdnsPacketMax];
    NetAddr from{0, 0};
    // Silence shows up as a 500 ms timeout and becomes a default Parsed.
    int n = Net_RecvFrom(q, buf, sizeof buf, 500, &from);
    return n > 0 ? parse(buf, (size_t)n) : Parsed{};
  };
  Parsed p = ask_live("my-pc.local", 1, 77);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.id, 77u);
  uint32_t lan = 0;
  NetAddr_ParseIpv4(Web_GetLanIp(), &lan);
  EXPECT_EQ(p.answers.at(0).data, (std::vector<uint8_t>{(uint8_t)(lan >> 24), (uint8_t)(lan >> 16),
                                                        (uint8_t)(lan >> 8), (uint8_t)lan}));
  EXPECT_FALSE(ask_live("my-pc.local", 1, 78).ok);  // the same question within a second
  // A different question is answered at once, so the limit counts per question and not per sender.
  EXPECT_TRUE(ask_live("_http._tcp.local", 12, 79).ok);
  // The predicate stays false, so this simply waits out the one-second limit.
  libfx::wait_until([] { return false; }, 1100);
  EXPECT_TRUE(ask_live("my-pc.local", 1, 80).ok);
  // Garbage does not stop it.
  uint8_t junk[300];
  for (int i = 0; i < 50; i++) {
    for (uint8_t& b : junk) b = (uint8_t)(i * 37 + (&b - junk));
    // Lengths run from 0 to 294 in steps of 6, which stays within the 300-byte buffer.
    Net_SendTo(q, junk, (size_t)(i * 6), NetAddr{0x7F000001, mport});
  }
  // The instance label stays Sonaveil although the host was configured as "my pc". This question
  // was not asked before, so the one-second limit cannot hide the answer.
  EXPECT_TRUE(ask_live("Sonaveil._http._tcp.local", 33, 81).ok);
  Net_Close(q);
}

TEST(WebMdns, BusyPortLeavesTheConsoleUsableByAddress) {
  // Takes a free port on all addresses and keeps it until the end of the test, so the responder's
  // own bind to that port must fail.
  NetSock holder = Net_UdpOpen(0, 0, false, nullptr);
  NetAddr a{0, 0};
  Net_LocalAddr(holder, &a);
  setenv("SONAVEIL_MDNS_PORT", std::to_string(a.port).c_str(), 1);
  WebConsoleConfig cfg;
  cfg.port = free_tcp_port();
  Console c(cfg, true);
  unsetenv("SONAVEIL_MDNS_PORT");
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(Web_GetMdnsState(), 2);
  EXPECT_STREQ(Web_GetMdnsHost(), "");
  std::string n = notice_copy();
  // The notice names port 5353 even though the test uses another one.
  EXPECT_NE(n.find("5353 占用"), std::string::npos) << n;
  EXPECT_NE(n.find(std::string(Web_GetLanIp()) + ":" + std::to_string(c.port)), std::string::npos) << n;
  // /api/state answers 503 until a status has been published.
  publish();
  EXPECT_NE(get(c.port, "/api/state").body.find("\"mdns_host\":\"\",\"mdns_state\":2"), std::string::npos);
  Net_Close(holder);
}
