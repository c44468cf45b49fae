// SSDP: which M-SEARCH gets which answers, and the message texts.
#include <gtest/gtest.h>

#include <cstring>

#include "renderer_fixtures.h"

namespace {

// Every test gets a fresh renderer whose address and ports are filled in by hand, because the
// LOCATION lines checked below are built from local_ip and http_port.
struct Ssdp : ::testing::Test {
  // The UDN mixes upper and lower case so that a test can tell a match that ignores case from an
  // answer that merely echoes the searcher's spelling.
  DLNARenderer* r = DLNA_Create("Sonaveil", "uuid:AbCd-1234");
  Ssdp() {
    std::strcpy(r->local_ip, "192.168.1.20");
    r->http_port.store(8989);
    r->ssdp_port.store(1900);
  }
  ~Ssdp() override { DLNA_Destroy(r); }
  // Wraps st in an otherwise valid M-SEARCH, so only the search target differs between calls. The
  // search flag is passed straight through, and null means the caller does not want it.
  std::vector<std::string> answers(const std::string& st, bool* search = nullptr) {
    std::string d =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " + st +
        "\r\n\r\n";
    return dlna::ssdp_msearch_targets(r, d.c_str(), search);
  }
};

TEST_F(Ssdp, SearchTargets) {
  std::vector<std::string> all = answers("ssdp:all");
  // One answer per type the description holds (and QPlay's), then the UDN.
  ASSERT_EQ(all.size(), 7u);
  // The order matters here: the six notification types come first, in the order of kSsdpNt, and
  // the bare UDN is last.
  for (int i = 0; i < 6; i++) EXPECT_EQ(all[i], dlna::kSsdpNt[i]);
  EXPECT_EQ(all[6], "uuid:AbCd-1234");
  for (const std::string& t : all) EXPECT_EQ(t.find("MediaRenderer:2"), std::string::npos) << "not what we describe";
  EXPECT_EQ(answers("urn:schemas-upnp-org:device:MediaRenderer:1"),
            std::vector<std::string>{"urn:schemas-upnp-org:device:MediaRenderer:1"});
  // Matching ignores case, but the answer carries the renderer's own spelling, not the one that
  // was asked for.
  EXPECT_EQ(answers("URN:SCHEMAS-UPNP-ORG:DEVICE:MEDIARENDERER:1"),
            std::vector<std::string>{"urn:schemas-upnp-org:device:MediaRenderer:1"});
  // Only the ST counts, whole: no other version, no text elsewhere.
  for (const char* other : {"urn:schemas-upnp-org:device:MediaRenderer:3", "urn:schemas-upnp-org:device:MediaRenderer:2",
                            "urn:schemas-upnp-org:device:MediaRenderer", "upnp:rootdevice upnp:rootdevice", ""})
    EXPECT_TRUE(answers(other).empty()) << other;
  // The ST here matches nothing while another header holds ssdp:all. A text search over the whole
  // datagram would answer it; reading the ST header alone does not.
  std::string elsewhere =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: x\r\n"
      "X-Note: ssdp:all\r\n\r\n";
  EXPECT_TRUE(dlna::ssdp_msearch_targets(r, elsewhere.c_str(), nullptr).empty());
  EXPECT_EQ(answers("uuid:abcd-1234"), std::vector<std::string>{"uuid:AbCd-1234"});
  EXPECT_EQ(answers("urn:schemas-upnp-org:service:AVTransport:1"),
            std::vector<std::string>{"urn:schemas-upnp-org:service:AVTransport:1"});
  // An empty list has two meanings, and the flag separates them: true is a valid search for
  // something this renderer is not, false is no search at all.
  bool search = false;
  EXPECT_TRUE(answers("urn:schemas-upnp-org:device:Printer:1", &search).empty());
  EXPECT_TRUE(search);
  std::string notify = "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n";
  // search is still true from the call above, so this also proves that the function writes false
  // and does not just leave the flag alone.
  EXPECT_TRUE(dlna::ssdp_msearch_targets(r, notify.c_str(), &search).empty());
  EXPECT_FALSE(search);
  // What is not a search by UPnP's rules gets nothing (the 31 bytes that
  // once drew eight answers among them).
  for (const char* bad : {"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", "m-search ssdp:discover ssdp:all",
                          "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMAN: ssdp:discover-ish\r\n\r\n",
                          "GET / HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n"}) {
    EXPECT_TRUE(dlna::ssdp_msearch_targets(r, bad, &search).empty()) << bad;
    EXPECT_FALSE(search) << bad;
  }
}

TEST_F(Ssdp, AnswersArePacedPerSender) {
  // A burst as control points send it (three ssdp:all searches) is answered
  // whole; a flood is cut to the sender's budget, which refills with time;
  // another sender keeps its own.
  const uint32_t a = 0xC0A80105, b = 0xC0A80106;
  int answered = 0;
  // The third argument is the number of answers the search would cost, 7 for ssdp:all. Three
  // searches at the same moment spend 21, which must fit the budget; a fourth would need 28 and
  // must not.
  for (int i = 0; i < 3; i++) answered += dlna::ssdp_rate_allows(r, a, 7, 1000) ? 1 : 0;
  EXPECT_EQ(answered, 3);
  int first_refusals = 0;
  for (int i = 0; i < 100; i++) {
    // Reset on each round, so the sum counts the calls that set it. The clock stays at 1000, so
    // nothing refills during the flood.
    bool first = false;
    answered += dlna::ssdp_rate_allows(r, a, 7, 1000, &first) ? 1 : 0;
    first_refusals += first;
  }
  EXPECT_EQ(answered, 3) << "a flood from one sender is not answered";
  EXPECT_EQ(first_refusals, 1) << "and is logged once";
  EXPECT_TRUE(dlna::ssdp_rate_allows(r, b, 7, 1000));
  EXPECT_TRUE(dlna::ssdp_rate_allows(r, a, 7, 2000)) << "the budget refills";
  int in_a_minute = 0;
  for (uint64_t t = 2000; t < 62000; t += 10) in_a_minute += dlna::ssdp_rate_allows(r, a, 7, t) ? 1 : 0;
  // The bound is 12 answers a second for 60 seconds, 720 in all. At 7 per search that is 102
  // searches, plus 2 for what the budget still held at the start. The loop asks 6000 times.
  EXPECT_LE(in_a_minute, 12 * 60 / 7 + 2);
}

TEST_F(Ssdp, MessageTexts) {
  // A type is appended to the UDN after "::", while the UDN as its own target stays bare and is
  // not doubled.
  EXPECT_EQ(dlna::ssdp_usn(r, "upnp:rootdevice"), "uuid:AbCd-1234::upnp:rootdevice");
  EXPECT_EQ(dlna::ssdp_usn(r, "uuid:AbCd-1234"), "uuid:AbCd-1234");
  std::string n = dlna::ssdp_notify_text(r, "upnp:rootdevice", "ssdp:alive");
  // The count must equal the length of the literal, or compare reports a difference: 19 for the
  // request line, 28 for HOST and 4 for "CACH" make 51.
  EXPECT_EQ(n.compare(0, 51, "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACH"), 0);
  EXPECT_NE(
      n.find("\r\nLOCATION: http://192.168.1.20:8989/description.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"),
      std::string::npos);
  EXPECT_NE(
      n.find("SERVER: Windows/10 UPnP/1.1 Sonaveil/1.0 QPlay/2.0\r\nUSN: uuid:AbCd-1234::upnp:rootdevice\r\n\r\n"),
      std::string::npos);
  // EXT belongs to search responses only, as the next text shows.
  EXPECT_EQ(n.find("EXT:"), std::string::npos);
  std::string a = dlna::ssdp_response_text(r, "urn:schemas-upnp-org:device:MediaRenderer:1");
  EXPECT_EQ(a.compare(0, 45, "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r"), 0);
  EXPECT_NE(a.find("\r\nEXT:\r\nLOCATION: http://192.168.1.20:8989/description.xml\r\nSERVER: Windows/10 UPnP/1.1 "
                   "Sonaveil/1.0\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\nUSN: uuid:AbCd-1234::urn:"),
            std::string::npos);
  // This line depends on the clock, so only its ending is checked.
  EXPECT_NE(a.find(" GMT\r\n"), std::string::npos);
}

TEST_F(Ssdp, AliveBurstsAre25To30SecondsApart) {
  // The interval may differ each time the timer is armed, so one pass would prove little. Both
  // ends of the range are allowed.
  for (int i = 0; i < 200; i++) {
    dlna::ssdp_arm_timer(r, 1000);
    EXPECT_GE(r->notify_interval, 25000u);
    EXPECT_LE(r->notify_interval, 30000u);
  }
}

}  // namespace
