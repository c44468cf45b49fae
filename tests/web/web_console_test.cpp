// The service shell: settings and their Config.cfg lines, port fallback,
// LAN address choice, browse roots, the command ring and the snapshot.
#include <gtest/gtest.h>

#include "tests/web/web_fixture.h"
#include "web/web_console_internal.h"

using namespace webfx;
using libfx::Scratch;
namespace fs = std::filesystem;

namespace {

// The stream sets buf and len reliably only once it is flushed or closed, so fclose has to come
// before the string is built. The buffer is allocated by open_memstream and belongs to the caller,
// hence the free after the copy.
std::string saved() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  Web_SaveConfig(f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// A prefix of 24 gives the mask 0xFFFFFF00. Prefix 0 is handled apart because shifting a 32-bit
// value by 32 is undefined in C++.
NetIface iface(const char* ip, int prefix, bool up = true, bool loop = false, bool p2p = false) {
  NetIface f;
  NetAddr_ParseIpv4(ip, &f.ip);
  f.netmask = prefix ? 0xFFFFFFFFu << (32 - prefix) : 0;
  f.up = up;
  f.loopback = loop;
  f.multicast = true;
  f.point_to_point = p2p;
  return f;
}

}  // namespace

TEST(WebConsole, SettingsKeysAndTheirLines) {
  WebConsoleConfig c;
  struct Case {
    const char* key;
    const char* value;
  };
  // The port carries blanks that must be trimmed. The roots string holds nine non-empty entries
  // and one empty one: the empty entry is skipped, the blank inside "/c d" is kept, and the ninth
  // entry "/j" falls off because eight roots are the limit.
  const Case keys[] = {{"web_enabled", "0"},       {"web_port", " 8181 "},
                       {"web_mdns", "0"},          {"web_mdns_name", "den"},
                       {"web_browse", "1"},        {"web_browse_roots", " /a ; /b;;/c d ;/e;/f;/g;/h;/i;/j"}};
  for (const Case& k : keys) EXPECT_EQ(WebConfig_SetKey(&c, k.key, k.value), 1) << k.key;
  EXPECT_EQ(WebConfig_SetKey(&c, "volume", "3"), 0);
  EXPECT_EQ(c.port, 8181);
  EXPECT_EQ(c.browse_roots, (std::vector<std::string>{"/a", "/b", "/c d", "/e", "/f", "/g", "/h", "/i"}));
  WebConfig_SetKey(&c, "web_mdns_name", "");  // an empty name keeps the default
  EXPECT_STREQ(c.mdns_host, "den");
  // 70000 does not fit a 16-bit port. The setting goes back to 80 and does not keep the 8181 set
  // before.
  WebConfig_SetKey(&c, "web_port", "70000");
  EXPECT_EQ(c.port, 80);
  // A disabled console keeps the user's settings for the save.
  c.port = 0;
  // The start returns 0 because web_enabled was set to 0, yet it still takes the settings over:
  // the saved lines below show them, with port 0 written as 80.
  EXPECT_EQ(Web_Start(&c), 0);
  EXPECT_EQ(Web_IsRunning(), 0);
  EXPECT_EQ(saved(), "web_enabled=0\nweb_port=80\nweb_mdns=0\nweb_mdns_name=den\nweb_browse=1\n"
                     "web_browse_roots=/a;/b;/c d;/e;/f;/g;/h;/i\n");
  EXPECT_EQ(Web_Start(nullptr), 0);
  Web_Stop();  // nothing to stop
}

TEST(WebConsole, PortFallbackAndNames) {
  Scratch s;
  libfx::Log log(s.path);
  // Port 0 lets the system pick a free port. The socket stays open through the whole test so that
  // the console cannot bind that port.
  NetSock taken = Net_TcpListen(0, 0, 1, nullptr);
  NetAddr a{0, 0};
  Net_LocalAddr(taken, &a);
  uint16_t fallback = free_tcp_port();
  // Has to be set before the console is built, because the constructor already calls Web_Start.
  setenv("SONAVEIL_WEB_FALLBACK_PORT", std::to_string(fallback).c_str(), 1);
  WebConsoleConfig cfg;
  cfg.port = a.port;
  cfg.mdns_enabled = 0;
  std::snprintf(cfg.mdns_host, sizeof cfg.mdns_host, "my pc");
  // keep_port is true, otherwise the fixture would replace the taken port with a free one and no
  // fallback would happen.
  Console c(cfg, true);
  ASSERT_TRUE(c.ok) << Web_GetLastError();
  EXPECT_EQ(Web_GetPort(), fallback);
  // A start on the fallback port counts as a success, so the error text stays empty and the user
  // is told through the notice instead.
  EXPECT_STREQ(Web_GetLastError(), "");
  std::string notice = notice_copy();
  EXPECT_NE(notice.find("Port " + std::to_string(a.port) + " was taken"), std::string::npos) << notice;
  EXPECT_NE(notice.find("append :" + std::to_string(fallback)), std::string::npos);
  // The configured port is saved, not the fallback in use, so the fallback does not become the
  // user's setting. The host name is saved in its cleaned form: "my pc" becomes "my-pc".
  EXPECT_NE(saved().find("web_port=" + std::to_string(a.port) + "\n"), std::string::npos);
  EXPECT_NE(saved().find("web_mdns_name=my-pc\n"), std::string::npos);
  EXPECT_EQ(Web_Start(&cfg), 1);  // already running: no change
  EXPECT_EQ(Web_GetPort(), fallback);
  Web_Stop();
  EXPECT_EQ(log.count("[Web] console stopped"), 1);
  // The fallback port itself configured and taken: the start fails, the
  // text names it once.
  NetSock taken2 = Net_TcpListen(0, fallback, 1, nullptr);
  cfg.port = fallback;
  EXPECT_EQ(Web_Start(&cfg), 0);
  // rfind with position 0 finds a match only at the start, so a result of 0 means "begins with".
  // The "(errno" directly after the port shows that no second port is named.
  EXPECT_EQ(std::string(Web_GetLastError()).rfind("cannot bind TCP " + std::to_string(fallback) + " (errno", 0), 0u)
      << Web_GetLastError();
  // Now two different ports are both taken, and the error has to name the two.
  cfg.port = a.port;
  EXPECT_EQ(Web_Start(&cfg), 0);
  EXPECT_EQ(std::string(Web_GetLastError())
                .rfind("cannot bind TCP " + std::to_string(a.port) + " or " + std::to_string(fallback), 0),
            0u);
  Net_Close(taken2);
  Net_Close(taken);
  unsetenv("SONAVEIL_WEB_FALLBACK_PORT");
  EXPECT_EQ(log.count("[Web] console stopped"), 1);  // a failed start leaves nothing to stop
}

TEST(WebConsole, LanAddressChoice) {
  struct Case {
    std::vector<NetIface> ifaces;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{iface("192.168.1.5", 24), iface("10.0.0.7", 16)}, "192.168.1.5"},
      {{iface("10.0.0.7", 16), iface("10.1.0.7", 16)}, "10.0.0.7"},
      {{iface("10.0.0.7", 31), iface("10.0.0.9", 32)}, "0.0.0.0"},
      {{iface("8.8.8.8", 24)}, "0.0.0.0"},
      {{iface("127.0.0.1", 8, true, true)}, "0.0.0.0"},
      {{iface("10.8.0.2", 24, true, false, true), iface("172.20.1.1", 20)}, "172.20.1.1"},
      {{iface("192.168.9.9", 24, false), iface("169.254.3.3", 16)}, "169.254.3.3"},
  };
  for (const Case& c : cases) EXPECT_EQ(NetAddr_FormatIpv4(pick_lan_ip(c.ifaces)), c.want);
}

TEST(WebConsole, BrowseRootsAreRealExistingFolders) {
  Scratch s;
  libfx::write_text(s.at("music/a/x.flac"), "x");
  libfx::write_text(s.at("prog/y.flac"), "x");
  fs::create_directory_symlink(s.at("music"), s.at("link"));
  WebConsoleConfig cfg;
  cfg.browse_enabled = 1;
  // Only the first entry survives: the link is resolved to the real "music" folder and its
  // trailing slash goes. The relative path and the missing folder are dropped.
  cfg.browse_roots = {s.at("link") + "/", "relative/dir", s.at("missing")};
  cfg.browse_default_root = s.at("prog");
  {
    // Each console lives in its own block. Its destructor stops it, and without that the next
    // Web_Start would find it running and ignore the changed cfg.
    Console c(cfg);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(g_browse_roots, std::vector<std::string>{s.at("music")});
    std::string real;
    EXPECT_EQ(Web_CheckRemotePath((s.at("link") + "/a/x.flac").c_str(), &real), 1);
    EXPECT_EQ(real, s.at("music/a/x.flac"));
    // The default root is not added to configured roots. It counts only when none of them is
    // usable, as in the next block.
    EXPECT_EQ(Web_CheckRemotePath(s.at("prog/y.flac").c_str(), &real), 0);
  }
  cfg.browse_roots = {"relative/dir"};
  {
    Console c(cfg);
    EXPECT_EQ(g_browse_roots, std::vector<std::string>{s.at("prog")});
  }
  cfg.browse_enabled = 0;
  {
    Console c(cfg);
    std::string real;
    EXPECT_EQ(Web_CheckRemotePath(s.at("prog/y.flac").c_str(), &real), 0);
  }
}

TEST(WebConsole, RingAndSnapshot) {
  WebConsoleCmd one;
  one.op = WEB_CMD_NEXT;
  WebConsoleStatus st;
  Console c;
  ASSERT_TRUE(c.ok);
  // Nothing has been published yet, so there is no snapshot to read.
  EXPECT_EQ(Web_ReadStatus(&st), 0);
  WebConsoleCmd zero;
  EXPECT_EQ(Web_PushCmd(&zero), 0);
  EXPECT_EQ(Web_PushCmd(nullptr), 0);
  // The ring takes 63 waiting commands and refuses the 64th. The index in a1 shows afterwards that
  // they come out in the order they went in and that the refused one left no trace.
  for (int i = 0; i < 63; i++) {
    WebConsoleCmd k;
    k.op = WEB_CMD_VOLUME;
    k.a1 = i;
    ASSERT_EQ(Web_PushCmd(&k), 1) << i;
  }
  EXPECT_EQ(Web_PushCmd(&one), 0);
  std::vector<WebConsoleCmd> got = drain();
  ASSERT_EQ(got.size(), 63u);
  for (int i = 0; i < 63; i++) EXPECT_EQ(got[(size_t)i].a1, i);
  EXPECT_EQ(Web_PollCmd(&zero), 0);
  st.current_file = "/m/a.flac";
  std::snprintf(st.mdns_host, sizeof st.mdns_host, "faked.local");
  ASSERT_EQ(Web_PublishStatus(&st), 1);
  ASSERT_EQ(Web_PublishStatus(&st), 1);
  WebConsoleStatus out;
  ASSERT_EQ(Web_ReadStatus(&out), 1);
  EXPECT_EQ(out.current_file, "/m/a.flac");
  EXPECT_STREQ(out.mdns_host, "");  // the console's own value (mDNS is off)
  EXPECT_EQ(out.mdns_state, 0);
  int seq = out.seq;
  Web_PublishStatus(&st);
  Web_ReadStatus(&out);
  // One publish raises seq by exactly one, which lets a reader tell a new snapshot from one it has
  // seen.
  EXPECT_EQ(out.seq, seq + 1);
}
