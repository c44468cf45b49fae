/*
 * Runs the IPv4 text parser, the LAN range check and the socket wrappers against real sockets on
 * 127.0.0.1. Listeners and UDP sockets bind port 0, so the system picks a free port, and
 * Net_LocalAddr then tells the test where to connect or send. Waits of 10 ms check the time-out
 * result, while waits that should succeed get a full second.
 */
#include "platform/net_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(NetAddr, ParsesOnlyDottedIpv4) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
  } cases[] = {
      {"127.0.0.1", true, kLoopback},  {"192.168.1.20", true, 0xC0A80114}, {"0.0.0.0", true, 0},
      {"255.255.255.255", true, ~0u},  {"localhost", false, 0},           {"10.1", false, 0},
      {"1.2.3.4.5", false, 0},         {"256.1.1.1", false, 0},           {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},          {"", false, 0},                    {"0x7f.0.0.1", false, 0},
  };
  for (const Case& c : cases) {
    // Seeded with a value no case expects, so a parse that reports success without storing an
    // address fails the comparison below.
    uint32_t ip = 12345;
    EXPECT_EQ(NetAddr_ParseIpv4(c.text, &ip), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.text;
      EXPECT_EQ(NetAddr_FormatIpv4(ip), c.text);
    }
  }
  EXPECT_FALSE(NetAddr_ParseIpv4(nullptr, nullptr));
}

TEST(NetAddr, LanPeerRanges) {
  struct Case {
    const char* text;
    bool lan;
  } cases[] = {
      {"127.0.0.1", true},      {"127.255.1.2", true},  {"10.0.0.1", true},       {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},  {"172.15.255.255", false}, {"192.168.0.9", true},
      {"192.169.0.1", false},   {"169.254.3.4", true},  {"169.253.0.1", false},   {"8.8.8.8", false},
      {"11.0.0.1", false},      {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    uint32_t ip = 0;
    ASSERT_TRUE(NetAddr_ParseIpv4(c.text, &ip));
    EXPECT_EQ(NetAddr_IsLanPeer(ip), c.lan) << c.text;
  }
}

TEST(NetSocket, TcpRoundTripTimeoutAndClose) {
  std::string err;
  NetSock l = Net_TcpListen(kLoopback, 0, 4, &err);
  ASSERT_NE(l, NET_INVALID) << err;
  NetAddr where{};
  ASSERT_TRUE(Net_LocalAddr(l, &where));
  ASSERT_NE(where.port, 0);

  bool timed_out = false;
  // The return value alone can't tell a time-out from a failure, so the flag has to.
  EXPECT_EQ(Net_Accept(l, 10, nullptr, &timed_out), NET_INVALID);
  EXPECT_TRUE(timed_out);

  // The system completes the handshake from the listen backlog, so connecting before Net_Accept
  // works on a single thread.
  NetSock c = Net_TcpConnect(NetAddr{kLoopback, where.port}, 1000, &err);
  ASSERT_NE(c, NET_INVALID) << err;
  NetAddr peer{};
  NetSock a = Net_Accept(l, 1000, &peer, &timed_out);
  ASSERT_NE(a, NET_INVALID);
  EXPECT_EQ(peer.ip, kLoopback);
  EXPECT_TRUE(Net_SetNoDelay(c, true));

  char buf[16] = {};
  EXPECT_EQ(Net_Recv(a, buf, sizeof buf, 10), NET_TIMEOUT);
  EXPECT_EQ(Net_SendAll(c, "hello", 5, 1000), 5);
  EXPECT_EQ(Net_RecvAll(a, buf, 5, 1000), 5);
  EXPECT_EQ(memcmp(buf, "hello", 5), 0);

  // Part of a frame, then the peer closes: the whole read reports the close.
  EXPECT_EQ(Net_SendAll(c, "ab", 2, 1000), 2);
  Net_Close(c);
  EXPECT_EQ(Net_RecvAll(a, buf, 4, 1000), NET_CLOSED);
  EXPECT_EQ(Net_Recv(a, buf, 4, 1000), NET_CLOSED);
  // Sending to a closed peer is an error, never SIGPIPE.
  int r = 0;
  // The first sends may still succeed, since the closed end is only noticed once its reset
  // arrives; hence the repeats until one fails.
  for (int i = 0; i < 50 && r >= 0; ++i) r = Net_SendAll(a, buf, sizeof buf, 100);
  EXPECT_EQ(r, NET_ERROR);
  Net_Close(a);
  Net_Close(l);
}

TEST(NetSocket, ConnectRefusedAndUnresolvable) {
  std::string err;
  NetSock l = Net_TcpListen(kLoopback, 0, 1, &err);
  ASSERT_NE(l, NET_INVALID);
  NetAddr where{};
  Net_LocalAddr(l, &where);
  // Binding and then closing yields a port that was free a moment ago, instead of a guessed fixed
  // number.
  Net_Close(l);  // nothing listens there now
  EXPECT_EQ(Net_TcpConnect(NetAddr{kLoopback, where.port}, 500, &err), NET_INVALID);
  EXPECT_NE(err.find("connect"), std::string::npos);
  EXPECT_EQ(Net_TcpConnectHost("", 80, 500, &err), NET_INVALID);
}

TEST(NetSocket, UdpDatagrams) {
  std::string err;
  NetSock a = Net_UdpOpen(kLoopback, 0, true, &err);
  NetSock b = Net_UdpOpen(kLoopback, 0, false, &err);
  ASSERT_NE(a, NET_INVALID) << err;
  ASSERT_NE(b, NET_INVALID) << err;
  NetAddr at{};
  ASSERT_TRUE(Net_LocalAddr(a, &at));
  char buf[32];
  NetAddr from{};
  EXPECT_EQ(Net_RecvFrom(a, buf, sizeof buf, 10, &from), NET_TIMEOUT);
  EXPECT_EQ(Net_SendTo(b, "ping", 4, at), 4);
  // The result is the datagram's length, 4, not the 32 bytes of room.
  EXPECT_EQ(Net_RecvFrom(a, buf, sizeof buf, 1000, &from), 4);
  EXPECT_EQ(from.ip, kLoopback);
  EXPECT_TRUE(Net_SetBroadcast(b, true));
  Net_Close(a);
  Net_Close(b);
}

TEST(NetSocket, InterfacesIncludeLoopback) {
  bool seen = false;
  for (const NetIface& f : Net_ListInterfaces()) seen |= f.loopback && f.ip == kLoopback;
  EXPECT_TRUE(seen);
  uint32_t src = 0;
  EXPECT_TRUE(Net_RouteSourceAddr(kLoopback, &src));
  EXPECT_EQ(src, kLoopback);
}

}  // namespace
