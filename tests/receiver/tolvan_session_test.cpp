// The receiver's network and audio threads in this process (private network
// namespace), driven by raw protocol peers and the bridge client: the session
// rules, the guards against peers that are not the player, busy endpoints,
// the capability self-heal, endpoint switches and the beacon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "output/net_bridge_client.h"
#include "platform/audio_endpoint.h"
#include "receiver/bridge_support.h"
#include "receiver/netns_support.h"
#include "receiver/tolvan_dashboard.h"
#include "receiver/tolvan_device.h"
#include "receiver/tolvan_log.h"
#include "receiver/tolvan_net.h"

namespace {

using namespace tolvan_test;

std::vector<uint8_t> set_format(int type, int ch, uint32_t rate, int bits, int gear) {
  NbSetFormat f{(uint8_t)type, (uint8_t)ch, rate, (uint8_t)bits, (uint8_t)gear, 0};
  std::vector<uint8_t> p(NB_SET_FORMAT_SIZE);
  nb_set_format_pack(&f, p.data(), p.size());
  return p;
}

NbSetFormatAck format_ack(RawPeer& p, int type, int ch, uint32_t rate, int bits, int gear) {
  NbSetFormatAck a{0xFFFF, 0xFF, 0xFF, 0xFFFFFFFF};
  std::vector<uint8_t> r;
  EXPECT_TRUE(p.send(NB_MSG_SET_FORMAT, set_format(type, ch, rate, bits, gear)));
  EXPECT_TRUE(p.expect(NB_MSG_SET_FORMAT_ACK, &r, 6000));
  EXPECT_EQ(nb_set_format_ack_unpack(r.data(), r.size(), &a), 0);
  return a;
}

uint32_t hello_session(RawPeer& p) {
  std::vector<uint8_t> r;
  EXPECT_TRUE(p.hello(1, 0, "ZORV"));
  EXPECT_TRUE(p.expect(NB_MSG_HELLO_ACK, &r));
  NbHelloAck a{};
  EXPECT_EQ(nb_hello_ack_unpack(r.data(), r.size(), &a), 0);
  EXPECT_TRUE(p.expect(NB_MSG_CAPS, &r));
  EXPECT_EQ(r.size(), NB_CAPS_SIZE);
  EXPECT_TRUE(p.expect(NB_MSG_DEVICES, &r));
  return a.session_id;
}

// Holds an endpoint exclusively, as another program would.
struct Holder {
  AudioEndpoint* ep = nullptr;
  AudioClient* c = nullptr;
  explicit Holder(int index) {
    AepResult r;
    ep = AudioEndpoint_Open(index, &r);
    if (ep) c = AudioEndpoint_Activate(ep, &r);
    AudioFormat f = make_fmt(48000, 24, "24in32");
    if (c) AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f);
  }
  ~Holder() { release(); }
  void release() {
    AudioClient_Release(c);
    AudioEndpoint_Release(ep);
    c = nullptr;
    ep = nullptr;
  }
};

TEST(TolvanSession, ProtocolRulesAndGuards) {
  TOLVAN_IN_PRIVATE_NETNS();
  setenv("SONAVEIL_NB_IDLE_MS", "300", 1);
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  AudioEndpoint_SetVirtualEndpoints("DAC,default,speed=4");
  InProcessReceiver rx;
  rx.start();

  // An audio connection while no player holds the control slot: refused.
  RawPeer lone;
  ASSERT_TRUE(wait_until([&] { return lone.connect(NB_PORT_AUDIO, 0, 300); }, 3000));
  EXPECT_TRUE(lone.closed_by_peer(1000));

  // A control client that never says HELLO gives the slot back.
  RawPeer mute;
  ASSERT_TRUE(mute.connect(NB_PORT_CTRL));
  EXPECT_TRUE(mute.closed_by_peer(2000));

  RawPeer p;
  ASSERT_TRUE(p.connect(NB_PORT_CTRL));
  // Version 2: ERROR code 5 and 64 zero bytes, no ack; version 1 then works.
  ASSERT_TRUE(p.hello(2, 0, "ZORV"));
  std::vector<uint8_t> r;
  ASSERT_TRUE(p.expect(NB_MSG_ERROR, &r));
  ASSERT_EQ(r.size(), NB_ERROR_SIZE);
  EXPECT_EQ(nb_le16(r.data()), 5);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 2, r.end()), std::vector<uint8_t>(64, 0));
  uint32_t sid = hello_session(p);
  EXPECT_GT(sid, 0u);
  EXPECT_LE(sid, 32767u);
  EXPECT_EQ(hello_session(p), sid);  // a second HELLO keeps the session

  // Audio from another address, and audio with another session: closed.
  RawPeer stranger;
  ASSERT_TRUE(stranger.connect(NB_PORT_AUDIO, 0x7F000002));
  EXPECT_TRUE(stranger.closed_by_peer(1000));
  RawPeer wrong;
  ASSERT_TRUE(wrong.connect(NB_PORT_AUDIO));
  ASSERT_TRUE(wrong.hello(1, (uint16_t)(sid + 1), "ZORV-audio", ""));
  EXPECT_TRUE(wrong.closed_by_peer(1000));
  // An audio connection that never binds is closed after the idle time.
  RawPeer unbound;
  ASSERT_TRUE(unbound.connect(NB_PORT_AUDIO));
  EXPECT_TRUE(unbound.closed_by_peer(2000));

  RawPeer audio;
  ASSERT_TRUE(audio.connect(NB_PORT_AUDIO));
  ASSERT_TRUE(audio.hello(1, (uint16_t)sid, "ZORV-audio", ""));
  // Audio before a format was accepted is dropped and not counted.
  ASSERT_TRUE(audio.send(NB_MSG_PCM_DATA, std::vector<uint8_t>(600, 1)));
  sleep_ms(100);
  EXPECT_EQ(rx.s.bytes_received.load(), 0u);

  struct FmtCase {
    int type, ch;
    uint32_t rate;
    int bits, gear;
    NbSetFormatAck want;
  } cases[] = {
      {0, 2, 44100, 24, 1, {0, 0, 24, 44100}},    {0, 1, 44100, 24, 1, {1, 0, 0, 0}},
      {0, 2, 44100, 20, 1, {1, 0, 0, 0}},         {0, 2, 22050, 24, 1, {1, 0, 0, 0}},
      {1, 2, 12345, 24, 4, {1, 0, 0, 0}},         {1, 2, 0, 24, 2, {0, 1, 24, 352800}},
      {1, 2, 0, 24, 3, {0, 1, 24, 705600}},       {2, 2, 44100, 24, 1, {1, 0, 0, 0}},
      {0, 2, 48000, 24, 1, {0, 0, 24, 48000}},
  };
  for (const FmtCase& c : cases) {
    NbSetFormatAck a = format_ack(p, c.type, c.ch, c.rate, c.bits, c.gear);
    EXPECT_EQ(a.error, c.want.error) << c.type << "/" << c.rate << "/" << c.bits << "/" << c.gear;
    EXPECT_EQ(a.container, c.want.container);
    EXPECT_EQ(a.bits, c.want.bits);
    EXPECT_EQ(a.rate, c.want.rate);
  }
  // Armed at 48 kHz: whole frames are buffered, anything else is dropped.
  ASSERT_TRUE(audio.send(NB_MSG_PCM_DATA, std::vector<uint8_t>(600, 1)));
  ASSERT_TRUE(audio.send(NB_MSG_PCM_DATA, std::vector<uint8_t>(601, 1)));
  ASSERT_TRUE(audio.send(NB_MSG_DSD_DATA, std::vector<uint8_t>(600, 1)));
  EXPECT_TRUE(wait_until([&] { return rx.s.bytes_received.load() == 600; }, 2000));
  EXPECT_TRUE(wait_until([&] { return rx.s.packets_dropped.load() >= 3; }, 2000));
  EXPECT_EQ(rx.s.stream_state.load(), NB_STATE_STREAMING);

  // STATUS every 50 ms with the stream's figures; the two dropped payloads
  // count in its dropped frames (601 bytes: 101, 600 DSD bytes: 100).
  NbStatus st{};
  EXPECT_TRUE(wait_until([&] {
    return p.expect(NB_MSG_STATUS, &r) && nb_status_unpack(r.data(), r.size(), &st) == 0 && st.dropped == 201;
  }, 2000)) << st.dropped;
  EXPECT_EQ(st.capacity_ms, (uint32_t)(rx.s.ring.capacity / 288));
  EXPECT_EQ(st.state, (uint32_t)NB_STATE_STREAMING);
  // PLAYED follows each STATUS: the session's bytes its device has played,
  // never more than the 600 it buffered.
  uint64_t played = ~0ull;
  ASSERT_TRUE(p.expect(NB_MSG_PLAYED, &r));
  ASSERT_EQ(nb_played_unpack(r.data(), r.size(), &played), 0);
  EXPECT_LE(played, 600u);

  // Endpoint entries: 0 default, 1 the DAC; 2 is out of range.
  NbSetDevice sd{2};
  std::vector<uint8_t> b(1);
  nb_set_device_pack(&sd, b.data(), 1);
  ASSERT_TRUE(p.send(NB_MSG_SET_DEVICE, b));
  ASSERT_TRUE(p.expect(NB_MSG_SET_DEVICE_ACK, &r));
  EXPECT_EQ(r, (std::vector<uint8_t>{1, 0, 0, 0}));
  b[0] = 0;  // the current entry: accepted, CAPS and DEVICES follow
  ASSERT_TRUE(p.send(NB_MSG_SET_DEVICE, b));
  ASSERT_TRUE(p.expect(NB_MSG_SET_DEVICE_ACK, &r));
  EXPECT_EQ(r, (std::vector<uint8_t>{0, 0, 0, 0}));
  ASSERT_TRUE(p.expect(NB_MSG_CAPS, &r));
  ASSERT_TRUE(p.expect(NB_MSG_DEVICES, &r));
  EXPECT_EQ(r.size(), nb_devices_size(2));

  ASSERT_TRUE(p.send(NB_MSG_PING, {1, 2, 3}));
  ASSERT_TRUE(p.expect(NB_MSG_PONG, &r));
  EXPECT_TRUE(r.empty());
  ASSERT_TRUE(p.send(NB_MSG_STOP, {}));
  EXPECT_TRUE(wait_until([&] { return rx.s.stream_state.load() == NB_STATE_DRAINING; }, 1000));

  // A frame larger than the receive buffer closes the connection (no hang);
  // the session survives such a close.
  uint8_t big[NB_HEADER_SIZE];
  nb_frame_header_put(big, NB_MSG_PING, (uint32_t)NB_RX_BUFFER);
  ASSERT_TRUE(p.send_raw(big, sizeof big));
  EXPECT_TRUE(p.closed_by_peer(1000));
  RawPeer again;
  ASSERT_TRUE(wait_until([&] { return again.connect(NB_PORT_CTRL, 0, 300); }, 2000));
  EXPECT_EQ(hello_session(again), sid);
  // A bad magic closes it too, keeping the session.
  ASSERT_TRUE(again.send_raw("JUNKJUNKJUNK", 12));
  EXPECT_TRUE(again.closed_by_peer(1000));

  // The orderly end of a session resets it: the next HELLO gets a new id.
  RawPeer last;
  ASSERT_TRUE(wait_until([&] { return last.connect(NB_PORT_CTRL, 0, 300); }, 2000));
  EXPECT_EQ(hello_session(last), sid);
  Net_Shutdown(last.s);
  Net_Close(last.s);
  last.s = NET_INVALID;
  EXPECT_TRUE(wait_until([&] { return rx.s.stream_state.load() == NB_STATE_IDLE; }, 2000));
  RawPeer fresh;
  ASSERT_TRUE(wait_until([&] { return fresh.connect(NB_PORT_CTRL, 0, 300); }, 2000));
  uint32_t sid2 = hello_session(fresh);
  EXPECT_NE(sid2, sid);
  EXPECT_NE(sid2, 0u);
  rx.stop();
  unsetenv("SONAVEIL_NB_IDLE_MS");
}

// A control client after its HELLO. It never reads again, so what it is sent
// piles up in its receive buffer and then in the receiver's send buffer (a
// kernel may grow an unread receive buffer to megabytes: it is pinned small).
// A control connection whose receive buffer is as small as the kernel
// allows, so its window closes after a few answers whatever the machine's
// autotuning would grant; retried while the receiver starts listening.
bool connect_small_window(RawPeer& p) {
  return wait_until([&] {
    Net_Close(p.s);
    p.s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int tiny = 1;
    setsockopt(p.s, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(NB_PORT_CTRL);
    return ::connect(p.s, (sockaddr*)&a, sizeof a) == 0;
  }, 3000);
}

void connect_control(RawPeer& p) {
  ASSERT_TRUE(connect_small_window(p));
  hello_session(p);
}

// Endpoint switches, each answered with an ack, CAPS and DEVICES, sent without
// reading anything, until `done` holds or for at most `ms`.
template <typename Done>
void flood_switches(RawPeer& p, int ms, Done done) {
  std::vector<uint8_t> req(NB_SET_DEVICE_SIZE);
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (int i = 0; Clock::now() < end; ++i) {
    NbSetDevice d{(uint8_t)(i % 2 ? 0 : 1)};
    nb_set_device_pack(&d, req.data(), req.size());
    if (!p.send(NB_MSG_SET_DEVICE, req) || (i % 200 == 199 && done())) return;
  }
}

bool control_connected() {
  ReceiverSessionView v;
  receiver_session_read(&v);
  return v.connected != 0;
}

// A client that keeps asking but never reads fills its socket with what it is
// sent; the push that then finds no room closes the control connection (the
// network thread never waits on such a client push after push), and the next
// client is served.
TEST(TolvanSession, ClientThatStopsReadingIsClosed) {
  TOLVAN_IN_PRIVATE_NETNS();
  InProcessReceiver rx;
  rx.s.silent = 1;  // endpoint switches need no probing
  rx.start();
  RawPeer p;
  connect_control(p);
  ASSERT_TRUE(wait_until(control_connected, 3000));  // the session view is published
  flood_switches(p, 20000, [] { return !control_connected(); });
  EXPECT_TRUE(wait_until([] { return !control_connected(); }, 3000));
  // The next client is served (a fresh connection per try, for at most 10 s).
  const bool served = wait_until([] {
    RawPeer next;
    std::vector<uint8_t> r;
    return next.connect(NB_PORT_CTRL) && next.hello(1, 0, "ZORV") && next.expect(NB_MSG_HELLO_ACK, &r, 1000);
  }, 10000);
  EXPECT_TRUE(served);
}

// A player that sent its HELLO and then stopped (it reads nothing more, its
// socket buffer as small as the kernel allows): while it holds the receiver,
// another player gets the busy answer at once; once nothing has gone out for
// the stall time its session ends and the next player gets a new one.
TEST(TolvanSession, StoppedPlayerLosesItsSessionAndOthersHearBusy) {
  TOLVAN_IN_PRIVATE_NETNS();
  setenv("SONAVEIL_NB_STALL_MS", "300", 1);
  InProcessReceiver rx;
  rx.s.silent = 1;
  rx.start();
  RawPeer stopped;
  ASSERT_TRUE(connect_small_window(stopped));
  ASSERT_TRUE(stopped.hello(1, 0, "ZORV"));
  // The view shows the connection at its accept and the session once the
  // HELLO is handled.
  ReceiverSessionView v;
  ASSERT_TRUE(wait_until([&] {
    receiver_session_read(&v);
    return v.connected && v.session_id != 0;
  }, 3000));
  const uint32_t first = v.session_id;

  RawPeer second;
  ASSERT_TRUE(second.connect(NB_PORT_CTRL));
  ASSERT_TRUE(second.hello(1, 0, "ZORV"));
  std::vector<uint8_t> r;
  ASSERT_TRUE(second.expect(NB_MSG_HELLO_ACK, &r, 3000));
  NbHelloAck ack{};
  ASSERT_EQ(nb_hello_ack_unpack(r.data(), r.size(), &ack), 0);
  EXPECT_EQ(ack.status, NB_HELLO_BUSY);
  EXPECT_TRUE(second.closed_by_peer(2000));

  // STATUS soon fills its window and stays unacknowledged: the session ends.
  EXPECT_TRUE(wait_until([] { return !control_connected(); }, 20000));
  RawPeer next;
  ASSERT_TRUE(wait_until([&] { return next.connect(NB_PORT_CTRL, 0, 300); }, 3000));
  const uint32_t again = hello_session(next);
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, first);
  rx.stop();
  unsetenv("SONAVEIL_NB_STALL_MS");
}

// Each up LAN interface gets a beacon naming its own address (a direct cable
// with no default route included); loopback names 127.0.0.1.
TEST(TolvanBeacon, EveryInterfaceNamesItsOwnAddress) {
  const uint32_t lo = 0x7F000001, all = 0xFFFFFFFF;
  const std::vector<NetIface> ifaces = {
      {"lo", lo, 0xFF000000, true, true, false, false},
      {"eth0", 0xC0A80105, 0xFFFFFF00, true, false, true, false},  // 192.168.1.5/24
      {"usb0", 0x0A000002, 0xFFFF0000, true, false, true, false},  // 10.0.0.2/16, no route
      {"eth1", 0xAC100001, 0xFFFF0000, false, false, true, false}, // down
      {"tun0", 0x0A080001, 0xFFFFFFFF, true, false, false, true},  // point-to-point
  };
  struct Case {
    std::vector<uint32_t> to;
    std::vector<TolvanBeaconTarget> want;
  } cases[] = {
      {{}, {{lo, lo}, {0xC0A801FF, 0xC0A80105}, {0x0A00FFFF, 0x0A000002}}},
      {{lo, all}, {{lo, lo}, {0xC0A801FF, 0xC0A80105}, {0x0A00FFFF, 0x0A000002}}},
      {{0xC0A80107}, {{0xC0A80107, 0xC0A80105}}},  // a host on eth0's subnet
      {{0x08080808}, {}},                          // on no interface: nothing
  };
  for (const Case& c : cases) {
    const std::vector<TolvanBeaconTarget> got = tolvan_beacon_targets(c.to, ifaces);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].to, c.want[i].to) << i;
      EXPECT_EQ(got[i].addr, c.want[i].addr) << i;
    }
  }
  // With no interface but loopback, only loopback hears it.
  EXPECT_EQ(tolvan_beacon_targets({}, {ifaces[0]}).size(), 1u);
}

// Requests buffered faster than they are handled (each logged line rewrites
// the log file) never hold up a stop.
TEST(TolvanSession, StopIsPromptBehindAFloodOfRequests) {
  TOLVAN_IN_PRIVATE_NETNS();
  TempDir tmp("tolvan_flood");
  ASSERT_TRUE(TolvanLog_OpenFile(tmp.file("tolvan.log")));
  InProcessReceiver rx;
  rx.s.silent = 1;
  rx.start();
  RawPeer p;
  connect_control(p);
  flood_switches(p, 1500, [] { return false; });
  const auto t0 = Clock::now();
  rx.stop();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 5000);
  TolvanLog_CloseFile();
  TolvanLog_ResetForTest();
}

TEST(TolvanSession, HeldEndpointIsReportedBusy) {
  TOLVAN_IN_PRIVATE_NETNS();
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  AudioEndpoint_SetVirtualEndpoints("DAC,default");
  InProcessReceiver rx;
  rx.start();
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_TRUE(wait_until([&] { return NbClient_Connect(nb, "127.0.0.1") == 0; }, 3000)) << NbClient_GetError(nb);
  {
    Holder other(0);  // another program takes the DAC
    ASSERT_NE(other.c, nullptr);
    EXPECT_EQ(NbClient_SetFormat(nb, 0, 48000, 24, 2, 1), -1);
    EXPECT_STREQ(NbClient_GetError(nb), "bridge endpoint busy (held by another app)");
  }
  // Busy at Initialize only (the format question is answered): busy all the same.
  AudioEndpoint_VirtualInjectFailure("DAC", "inuse", 1000);
  EXPECT_EQ(NbClient_SetFormat(nb, 0, 48000, 24, 2, 1), -1);
  EXPECT_STREQ(NbClient_GetError(nb), "bridge endpoint busy (held by another app)");
  AudioEndpoint_VirtualInjectFailure("DAC", "inuse", 0);
  EXPECT_EQ(NbClient_SetFormat(nb, 0, 48000, 24, 2, 1), 0) << NbClient_GetError(nb);
  NbClient_Destroy(nb);
  rx.stop();
}

// A device that refuses to start is said so in the log, and the stream is closed.
TEST(TolvanSession, DeviceStartFailureIsLogged) {
  TOLVAN_IN_PRIVATE_NETNS();
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  AudioEndpoint_SetVirtualEndpoints("DAC,default,fail=start:1");
  TolvanLog_SetMode(TOLVAN_UI_CONSOLE);
  InProcessReceiver rx;
  rx.start();
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_TRUE(wait_until([&] { return NbClient_Connect(nb, "127.0.0.1") == 0; }, 3000)) << NbClient_GetError(nb);
  ASSERT_EQ(NbClient_SetFormat(nb, 0, 48000, 24, 2, 1), 0) << NbClient_GetError(nb);
  std::vector<float> pcm = sine_1k(48000, 24000);
  ASSERT_EQ(NbClient_SendPCM24(nb, pcm.data(), 24000, 2), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        char ev[kTolvanEventLines][kTolvanLogLine + 4];
        TolvanLog_EventLines(ev);
        for (auto& l : ev)
          if (std::strstr(l, "[WASAPI] endpoint start failed hr=0x80EA000F (AEP_E_INJECTED) - stream closed")) return true;
        return false;
      },
      3000));
  EXPECT_EQ(rx.s.stream_open.load(), 0);
  NbClient_Destroy(nb);
  rx.stop();
}

TEST(TolvanSession, SelfHealAndProbesOfTheOpenEndpoint) {
  TOLVAN_IN_PRIVATE_NETNS();
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  setenv("SONAVEIL_NB_HEAL_MS", "100", 1);
  AudioEndpoint_SetVirtualEndpoints("DAC A,default;DAC B,rates=44100:48000");
  InProcessReceiver rx(16u << 20, 1);  // starts on DAC B
  auto hold_b = std::make_unique<Holder>(1);
  rx.start();  // B is held: every probe finds it busy, the caps come out empty
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_TRUE(wait_until([&] { return NbClient_Connect(nb, "127.0.0.1") == 0; }, 3000)) << NbClient_GetError(nb);
  EXPECT_EQ(NbClient_RateMask(nb), 0u);
  hold_b.reset();
  // An empty rate mask makes the first PCM request re-probe.
  ASSERT_EQ(NbClient_SetFormat(nb, 0, 48000, 24, 2, 1), 0) << NbClient_GetError(nb);
  EXPECT_TRUE(wait_until([&] { return NbClient_PumpStatus(nb) == 0 && NbClient_RateMask(nb) == 0x3; }, 2000));

  // Switch to A while another program holds it: its caps are empty and its
  // stream cannot open. Once A is free, a request heals although a format
  // was accepted before (no stream is open now).
  {
    Holder hold_a(0);
    ASSERT_EQ(NbClient_SetDevice(nb, 1), 0) << NbClient_GetError(nb);
    EXPECT_EQ(NbClient_RateMask(nb), 0u);
    EXPECT_TRUE(wait_until([&] { return rx.s.stream_open.load() == 0 && rx.s.completed_seq.load() >= 2; }, 8000));
  }
  ASSERT_EQ(NbClient_SetFormat(nb, 0, 96000, 24, 2, 1), 0) << NbClient_GetError(nb);
  EXPECT_NE(NbClient_RateMask(nb), 0u);
  EXPECT_EQ(rx.s.stream_open.load(), 1);

  // Entry 0 (the default) is DAC A, which our stream holds open: probing it
  // would only find it busy, so its known caps stay.
  uint32_t mask = NbClient_RateMask(nb);
  ASSERT_EQ(NbClient_SetDevice(nb, 0), 0) << NbClient_GetError(nb);
  EXPECT_EQ(NbClient_RateMask(nb), mask);
  EXPECT_EQ(NbClient_SharedDevCurrent(), 0);
  EXPECT_EQ(NbClient_SharedDevCount(), 3);
  EXPECT_STREQ(NbClient_SharedDevName(2), "DAC B");
  EXPECT_EQ(NbClient_SharedDevName(3), nullptr);
  NbClient_Destroy(nb);
  rx.stop();
}

TEST(TolvanSession, BeaconFindsTheReceiverByDottedAddressOnly) {
  TOLVAN_IN_PRIVATE_NETNS();
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  AudioEndpoint_SetVirtualEndpoints("DAC,default");
  InProcessReceiver rx;
  std::snprintf(rx.s.name, sizeof rx.s.name, "%s", "Living Room");
  rx.start();
  char hosts[4][64];
  EXPECT_EQ(NbClient_Discover(hosts, 0, 1000), 0);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    std::string err;
    NetSock u = Net_UdpOpen(0, 0, false, &err);
    const char* fakes[] = {"ZEREROR1 named myhost.local 17272 17273", "ZEREROR1 far 10.1.2.3 17272 17273",
                           "ZEREROR1 far 10.1.2.3 17272 17273", "NOTABEACON 10.9.9.9 1 2"};
    while (!stop.load()) {
      for (const char* f : fakes) Net_SendTo(u, f, std::strlen(f), NetAddr{kLoopback, NB_PORT_BEACON});
      sleep_ms(100);
    }
    Net_Close(u);
  });
  int n = NbClient_Discover(hosts, 4, 2500);
  stop.store(true);
  other.join();
  std::vector<std::string> found(hosts, hosts + n);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"10.1.2.3", "127.0.0.1"}));
  rx.stop();
}

}  // namespace

namespace {

// The threads the way the player and the receiver run them: a feed thread
// that sends and pumps status, a main thread that switches endpoints and
// formats, and a display that reads the shared records, all at once.
TEST(TolvanThread, FeedControlAndDisplayRunTogether) {
  TOLVAN_IN_PRIVATE_NETNS();
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
  AudioEndpoint_SetVirtualEndpoints("DAC A,default,speed=4;DAC B,speed=4");
  InProcessReceiver rx(4u << 20);
  rx.start();
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_TRUE(wait_until([&] { return NbClient_Connect(nb, "127.0.0.1") == 0; }, 3000)) << NbClient_GetError(nb);
  ASSERT_EQ(NbClient_SetFormat(nb, 0, 48000, 24, 2, 1), 0) << NbClient_GetError(nb);
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    std::vector<float> pcm = sine_1k(48000, 960);
    for (int n = 0; !stop.load(); ++n) {
      NbClient_SendPCM24(nb, pcm.data(), 960, 2);
      if (n % 150 == 149) NbClient_SendFlush(nb);  // the feed's owner flushes, as on a seek
      NbClient_PumpStatus(nb);
      (void)NbClient_LastBufferMs(nb);
      sleep_ms(5);
    }
  });
  std::thread display([&] {
    while (!stop.load()) {
      ReceiverSessionView ss;
      receiver_session_read(&ss);
      std::string page = tolvan_dashboard_page(&rx.s, &rx.dev, ss, receiver_now_ms());
      EXPECT_NE(page.find("ZORV tolvan"), std::string::npos);
      NbCapsSnapshot snap;
      NbClient_GetSnapshot(&snap, (int)sizeof snap);
      (void)NbClient_SharedDevName(1);
      sleep_ms(3);
    }
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(NbClient_SetDevice(nb, 1 + i % 2), 0) << NbClient_GetError(nb);
    EXPECT_EQ(NbClient_SetFormat(nb, 0, i % 2 ? 96000 : 48000, 24, 2, 1), 0) << NbClient_GetError(nb);
    sleep_ms(150);
  }
  EXPECT_TRUE(wait_until([&] { return rx.s.frames_out.load() > 0; }, 3000));
  stop.store(true);
  feed.join();
  display.join();
  NbClient_Destroy(nb);
  rx.stop();
}

}  // namespace
