// The bridge client against a scripted fake receiver on loopback: every
// connect failure and its kind, the reply rules (late acks, partial frames,
// dead connections), the packing on the wire and the shared tables.
#include "output/net_bridge_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/nb_codec.h"
#include "platform/net_socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x7F000001;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Header and payload go out from one buffer in one send. The result is true only when the full
// count was written within 2 seconds.
bool send_frame(NetSock s, uint16_t type, const Bytes& p) {
  Bytes f(p.size() + NB_HEADER_SIZE);
  nb_frame_encode(f.data(), f.size(), type, p.data(), (uint32_t)p.size());
  return Net_SendAll(s, f.data(), f.size(), 2000) == (int)f.size();
}

// One frame within timeout_ms; false on a time-out or a close.
bool read_frame(NetSock s, uint16_t* type, Bytes* p, int timeout_ms = 2000) {
  uint8_t h[NB_HEADER_SIZE];
  // The header has to be complete and accepted by nb_frame_peek before its length field is used to
  // size the payload below.
  if (Net_RecvAll(s, h, sizeof h, timeout_ms) != (int)sizeof h || nb_frame_peek(h, sizeof h) < 0) return false;
  nb_frame_decode(h, type, nullptr, nullptr);
  p->assign(nb_frame_length(h), 0);
  // A frame without a payload, such as a FLUSH, is complete after its header; waiting for more
  // would eat into the next frame or time out.
  return p->empty() || Net_RecvAll(s, p->data(), p->size(), timeout_ms) == (int)p->size();
}

// Packs a complete acknowledgement first and then cuts it to `size`, so a size of 7 gives a short
// payload in a frame whose own length is still consistent.
Bytes hello_ack(uint16_t status, uint32_t sid, size_t size = NB_HELLO_ACK_SIZE) {
  NbHelloAck a{1, status, sid};
  Bytes b(NB_HELLO_ACK_SIZE);
  nb_hello_ack_pack(&a, b.data(), b.size());
  b.resize(size);
  return b;
}

// `rates` is the mask that NbClient_RateMask hands back. As in hello_ack, a smaller `size` cuts
// the packed payload; the name is shortened to fit its field.
Bytes caps(uint32_t rates, const char* name = "Acme DAC", size_t size = NB_CAPS_SIZE) {
  NbCaps c{1, 2, rates, 7, 2, 0, 0, "", "WASAPI", 50, 500};
  std::snprintf(c.device_name, sizeof c.device_name, "%s", name);
  Bytes b(NB_CAPS_SIZE);
  nb_caps_pack(&c, b.data(), b.size());
  b.resize(size);
  return b;
}

// The payload length follows the number of names, and `current` is an index into them. The caller
// must pass no more names than NbDevices has room for.
Bytes devices(std::vector<const char*> names, int current) {
  NbDevices d{};
  d.count = (uint8_t)names.size();
  d.current = (uint8_t)current;
  for (size_t i = 0; i < names.size(); ++i) std::snprintf(d.names[i], sizeof d.names[i], "%s", names[i]);
  Bytes b(nb_devices_size((int)names.size()));
  nb_devices_pack(&d, b.data(), b.size());
  return b;
}

// An accepted answer (err 0) confirms 24 bits, the depth that the tests ask for; a refusal carries
// 0.
Bytes fmt_ack(uint16_t err, uint8_t container, uint32_t rate) {
  NbSetFormatAck a{err, container, (uint8_t)(err ? 0 : 24), rate};
  Bytes b(NB_SET_FORMAT_ACK_SIZE);
  nb_set_format_ack_pack(&a, b.data(), b.size());
  return b;
}

// `buffered` is in milliseconds and comes back through NbClient_LastBufferMs; `xruns` comes back
// through NbClient_Xruns.
Bytes status(uint32_t buffered, uint32_t xruns) {
  NbStatus st{buffered, 1000, 1, xruns, 0};
  Bytes b(NB_STATUS_SIZE);
  nb_status_pack(&st, b.data(), b.size());
  return b;
}

// A receiver on ephemeral loopback ports that plays a script on the control
// connection and records what arrives on the audio connection.
struct FakeReceiver {
  NetSock ctrl_l = NET_INVALID, audio_l = NET_INVALID;
  std::thread ctrl_th, audio_th;
  std::atomic<bool> stop{false};
  std::mutex mu;
  // Payloads only, joined in order of arrival without headers or the HELLO. Both this and the two
  // fields below are written by the audio thread, so hold `mu` to read them.
  Bytes audio_bytes;
  std::vector<uint32_t> audio_frames;  // payload sizes of the frames after the HELLO
  // Stays 0 until the audio HELLO arrives. A test can wait for a non-zero value because greeting()
  // hands out session 4242.
  uint16_t audio_hello_session = 0;

  // Port 0 lets the system choose free ports, which the client then learns from the environment.
  // The variables belong to the whole process, so construct the receiver before connecting; a
  // later receiver replaces the ports of an earlier one.
  FakeReceiver() {
    std::string err;
    ctrl_l = Net_TcpListen(kLoopback, 0, 2, &err);
    audio_l = Net_TcpListen(kLoopback, 0, 2, &err);
    NetAddr a{}, b{};
    Net_LocalAddr(ctrl_l, &a);
    Net_LocalAddr(audio_l, &b);
    setenv("SONAVEIL_NB_CTRL_PORT", std::to_string(a.port).c_str(), 1);
    setenv("SONAVEIL_NB_AUDIO_PORT", std::to_string(b.port).c_str(), 1);
    // Short limits keep the failure tests quick. The delays in the scripts are chosen around this
    // 400 ms reply time: 600 or 700 ms is too late, 0 is in time.
    setenv("SONAVEIL_NB_REPLY_MS", "400", 1);
    setenv("SONAVEIL_NB_CONNECT_MS", "600", 1);
    // Started last, when the listener and all the members it uses are ready.
    audio_th = std::thread([this] {
      NetSock s = NET_INVALID;
      while (!stop.load() && s == NET_INVALID) s = Net_Accept(audio_l, 50, nullptr, nullptr);
      while (!stop.load() && s != NET_INVALID) {
        uint16_t type;
        Bytes p;
        // The 100 ms limit lets the loop look at `stop` again. A false result can mean a quiet
        // line or a close; a readable socket that reports NET_CLOSED is the close, and ends the
        // loop.
        if (!read_frame(s, &type, &p, 100)) {
          if (Net_WaitReadable(s, 0) == 1) {
            uint8_t probe;
            if (Net_Recv(s, &probe, 1, 0) == NET_CLOSED) break;
          }
          continue;
        }
        std::lock_guard<std::mutex> lk(mu);
        if (type == NB_MSG_HELLO) {
          // Reads 16 bits, little endian, at payload offset 2. That is enough for 4242, which fits
          // in 16 bits.
          audio_hello_session = nb_le16(p.data() + 2);
          continue;
        }
        // An empty payload is recorded too, as size 0. This is how the tests see a FLUSH and its
        // place among the audio frames.
        audio_frames.push_back((uint32_t)p.size());
        audio_bytes.insert(audio_bytes.end(), p.begin(), p.end());
      }
      Net_Close(s);
    });
  }
  // Runs `script` on the next control connection.
  void serve(std::function<void(NetSock)> script) {
    // The script is copied into the thread, but what it captured by reference is not. Call serve
    // once per receiver: assigning to a std::thread that is still joinable ends the program.
    ctrl_th = std::thread([this, script] {
      NetSock s = NET_INVALID;
      // Gives up after 5 seconds if no client comes, so that a failed test does not leave the
      // thread waiting.
      auto end = Clock::now() + std::chrono::seconds(5);
      while (!stop.load() && s == NET_INVALID && Clock::now() < end) s = Net_Accept(ctrl_l, 50, nullptr, nullptr);
      if (s != NET_INVALID) script(s);
      Net_Close(s);
    });
  }
  // The threads are joined before the listeners they accept on are closed. The scripts do not look
  // at `stop`, so the join lasts until a running script returns; this is why their waits are
  // bounded.
  ~FakeReceiver() {
    stop.store(true);
    if (ctrl_th.joinable()) ctrl_th.join();
    if (audio_th.joinable()) audio_th.join();
    Net_Close(ctrl_l);
    Net_Close(audio_l);
  }
};

// The usual answer to HELLO; waits for what `after` does with the connection.
std::function<void(NetSock)> greeting(std::function<void(NetSock)> after = nullptr, uint32_t rates = 0x28) {
  // Captures by value, because the returned function runs on the receiver's thread after
  // greeting() has returned.
  return [after, rates](NetSock s) {
    uint16_t type;
    Bytes p;
    if (!read_frame(s, &type, &p) || type != NB_MSG_HELLO) return;
    send_frame(s, NB_MSG_HELLO_ACK, hello_ack(0, 4242));
    send_frame(s, NB_MSG_CAPS, caps(rates));
    send_frame(s, NB_MSG_DEVICES, devices({"Windows Default", "USB DAC"}, 1));
    // With `after` given, the connection is closed as soon as it returns, so such scripts sleep at
    // their end while the client finishes its checks.
    if (after) {
      after(s);
      return;
    }
    // Until the client leaves (bounded).
    auto end = Clock::now() + std::chrono::seconds(10);
    // A failed read with nothing readable is only a time-out, and the loop goes on. A closed
    // connection counts as readable but yields no frame, which ends it.
    while (Clock::now() < end && (read_frame(s, &type, &p, 100) || Net_WaitReadable(s, 0) == 0)) {
    }
  };
}

TEST(NetBridgeClient, SnapshotAndTablesBeforeAnyReceiver) {
  NbCapsSnapshot snap[2];
  // Fills the buffer with a non-zero pattern, so the zeros checked below must have been written by
  // the call.
  std::memset(snap, 0xAA, sizeof snap);
  // The size is in bytes, not entries: 4 bytes cannot hold one entry, so the count is 0, yet those
  // 4 bytes are still cleared.
  EXPECT_EQ(NbClient_GetSnapshot(snap, 4), 0);
  EXPECT_EQ(std::memcmp(snap, "\0\0\0\0", 4), 0);
  EXPECT_EQ(NbClient_GetSnapshot(nullptr, 4), 0);
  EXPECT_EQ(NbClient_SharedDevName(-1), nullptr);
  // The count itself is the first index past the end, so it gives null just as -1 does.
  EXPECT_EQ(NbClient_SharedDevName(NbClient_SharedDevCount()), nullptr);
  char hosts[2][64];
  EXPECT_EQ(NbClient_Discover(hosts, 0, 5000), 0);  // at once
  EXPECT_EQ(NbClient_MaxRateHz(nullptr), 0);
  EXPECT_EQ(NbClient_GetErrorKind(nullptr), NB_ERRK_NONE);
  EXPECT_STREQ(NbClient_GetError(nullptr), "");
  EXPECT_EQ(NbClient_SetFormat(nullptr, 0, 44100, 24, 2, 1), -1);
  NetBridgeClient* nb = NbClient_Create();
  EXPECT_EQ(NbClient_SetFormat(nb, 0, 44100, 24, 2, 1), -1);
  EXPECT_STREQ(NbClient_GetError(nb), "not connected");
  EXPECT_EQ(NbClient_SendPCM24(nb, nullptr, 1, 2), -1);
  EXPECT_EQ(NbClient_PumpStatus(nb), -1);
  char name[8];
  // A size of 1 has room for the terminator alone and gives an empty string; a size of 0 has room
  // for nothing and is refused.
  EXPECT_EQ(NbClient_DeviceName(nb, name, 1), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(NbClient_DeviceName(nb, name, 0), -1);
  NbClient_Destroy(nb);
}

// Reads the HELLO, sends `ack` (and `caps` when given), then holds the line.
std::function<void(NetSock)> answer_hello(Bytes ack, int hold_ms, Bytes caps_reply = {}) {
  // Everything is captured by value, since the script outlives this call and runs on another
  // thread.
  return [=](NetSock s) {
    uint16_t t;
    Bytes p;
    read_frame(s, &t, &p);
    send_frame(s, NB_MSG_HELLO_ACK, ack);
    if (!caps_reply.empty()) send_frame(s, NB_MSG_CAPS, caps_reply);
    // Keeps the connection open. With a hold above the 400 ms reply time the client meets a silent
    // receiver, not a closed connection.
    sleep_ms(hold_ms);
  };
}

TEST(NetBridgeClient, ConnectFailuresTellTheirKind) {
  // Each row pairs a script with the exact error text and kind expected. The texts differ from
  // stage to stage, but all of these receivers did accept the connection, so the kind is busy and
  // not unreachable.
  struct Case {
    const char* name;
    std::function<void(NetSock)> script;
    const char* text;
    NbErrKind kind;
  } cases[] = {
      {"no answer (busy receiver)", [](NetSock) { sleep_ms(700); }, "bad/missing HELLO_ACK", NB_ERRK_BUSY},
      {"short ack", answer_hello(hello_ack(0, 1, 7), 600), "bad/missing HELLO_ACK", NB_ERRK_BUSY},
      {"status 2", answer_hello(hello_ack(2, 1), 200), "bridge busy (another session)", NB_ERRK_BUSY},
      {"status 1", answer_hello(hello_ack(1, 1), 200), "bridge rejected HELLO", NB_ERRK_BUSY},
      {"short caps", answer_hello(hello_ack(0, 1), 600, caps(1, "x", 113)), "bad/missing CAPS", NB_ERRK_BUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new receiver for each row, with its own ports, so no row can see a connection left by the
    // one before.
    FakeReceiver fake;
    fake.serve(c.script);
    NetBridgeClient* nb = NbClient_Create();
    auto t0 = Clock::now();
    EXPECT_EQ(NbClient_ConnectCtrl(nb, "127.0.0.1"), -1);
    // Well above the 400 ms reply time, to allow for a slow machine, but low enough to catch a
    // client that ignores its limits.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_STREQ(NbClient_GetError(nb), c.text);
    EXPECT_EQ(NbClient_GetErrorKind(nb), c.kind);
    EXPECT_EQ(NbClient_IsConnected(nb), 0);
    NbClient_Destroy(nb);
  }
  // A receiver that is down.
  std::string err;
  // Opening a listener and closing it again gives a port number on which nothing listens, so the
  // connect fails without the need for a fixed port.
  NetSock l = Net_TcpListen(kLoopback, 0, 1, &err);
  NetAddr a{};
  Net_LocalAddr(l, &a);
  Net_Close(l);
  // Replaces the control port left in the environment by the last receiver of the loop.
  setenv("SONAVEIL_NB_CTRL_PORT", std::to_string(a.port).c_str(), 1);
  NetBridgeClient* nb = NbClient_Create();
  EXPECT_EQ(NbClient_Connect(nb, "127.0.0.1"), -1);
  EXPECT_EQ(std::string(NbClient_GetError(nb)), "connect control port " + std::to_string(a.port) + " failed");
  EXPECT_EQ(NbClient_GetErrorKind(nb), NB_ERRK_UNREACHABLE);
  NbClient_Destroy(nb);
}

TEST(NetBridgeClient, ConnectTakesCapsAndDevicesAndSendsTheAudioHello) {
  FakeReceiver fake;
  fake.serve(greeting());
  NetBridgeClient* nb = NbClient_Create();
  // Takes no client, so it applies to the whole process; it is set before connecting, ahead of the
  // HELLO.
  NbClient_SetClientVersion("0.1.0");
  ASSERT_EQ(NbClient_Connect(nb, "127.0.0.1"), 0) << NbClient_GetError(nb);
  EXPECT_EQ(NbClient_IsConnected(nb), 1);
  EXPECT_EQ(NbClient_HasCaps(nb), 1);
  EXPECT_EQ(NbClient_RateMask(nb), 0x28u);
  EXPECT_EQ(NbClient_MaxRateHz(nb), 192000);
  EXPECT_EQ(NbClient_DopMaxGear(nb), 2);
  EXPECT_STREQ(NbClient_GetError(nb), "");
  char name[64];
  ASSERT_EQ(NbClient_DeviceName(nb, name, sizeof name), 0);
  EXPECT_STREQ(name, "Acme DAC");
  // The NbClient_Shared functions take no client either: the list received on this connection is
  // visible process-wide.
  EXPECT_EQ(NbClient_SharedDevCount(), 2);
  EXPECT_EQ(NbClient_SharedDevCurrent(), 1);
  EXPECT_STREQ(NbClient_SharedDevName(1), "USB DAC");
  NbCapsSnapshot snap[2];
  EXPECT_EQ(NbClient_GetSnapshot(snap, (int)sizeof snap), 1);
  EXPECT_EQ(sizeof(NbCapsSnapshot), 148u);
  EXPECT_STREQ(snap[0].host, "127.0.0.1");
  EXPECT_EQ(snap[0].dev_count, 2);
  // Points at the second, unused entry. The array was never initialised, so zeros in its first and
  // last byte show that the call clears the rest of the buffer.
  const uint8_t* tail = reinterpret_cast<const uint8_t*>(snap) + sizeof(NbCapsSnapshot);
  EXPECT_EQ(tail[0] | tail[sizeof(NbCapsSnapshot) - 1], 0);
  // NbClient_Connect can return before the audio thread has read the HELLO, so this polls for up
  // to a second (100 times 10 ms). The inner braces release the mutex before each sleep; otherwise
  // the audio thread could hardly store the value.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> lk(fake.mu);
        if (fake.audio_hello_session) return true;
      }
      sleep_ms(10);
    }
    return false;
  }());
  std::lock_guard<std::mutex> lk(fake.mu);
  EXPECT_EQ(fake.audio_hello_session, 4242);
  NbClient_Destroy(nb);
}

TEST(NetBridgeClient, NoDevicesListStillConnects) {
  FakeReceiver fake;
  // Sends no DEVICES and holds the line for 800 ms, twice the reply time, so the client's wait for
  // the list ends by its own limit and not by a close.
  fake.serve(answer_hello(hello_ack(0, 9), 800, caps(1)));
  NetBridgeClient* nb = NbClient_Create();
  auto t0 = Clock::now();
  EXPECT_EQ(NbClient_ConnectCtrl(nb, "127.0.0.1"), 0);
  // 20 ms below the configured 400 ms, as slack for timer rounding.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(380));  // the whole reply time
  NbClient_Destroy(nb);
}

TEST(NetBridgeClient, SetFormatAnswersAndLateAcks) {
  FakeReceiver fake;
  std::atomic<int> step{0};
  fake.serve(greeting([&](NetSock s) {
    struct Answer {
      Bytes ack;
      int delay_ms;
    } answers[] = {
        {fmt_ack(1, 0, 0), 0}, {fmt_ack(2, 0, 0), 0}, {fmt_ack(6, 0, 0), 0}, {fmt_ack(9, 0, 0), 0},
        {fmt_ack(0, 0, 96000), 700},  // too late for its request
        {fmt_ack(0, 1, 352800), 0},
    };
    for (const Answer& a : answers) {
      uint16_t t;
      Bytes p;
      if (!read_frame(s, &t, &p) || t != NB_MSG_SET_FORMAT) return;
      sleep_ms(a.delay_ms);
      // A STATUS goes ahead of each answer, so the client has to take in other frames while it
      // waits for its acknowledgement. The 80 is checked at the end.
      send_frame(s, NB_MSG_STATUS, status(80, 0));
      send_frame(s, NB_MSG_SET_FORMAT_ACK, a.ack);
      step.fetch_add(1);
    }
    sleep_ms(300);
  }));
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_EQ(NbClient_Connect(nb, "127.0.0.1"), 0);
  const char* texts[] = {"format unsupported by bridge", "bridge endpoint busy (held by another app)",
                         "bridge stream rebuild failed", "SET_FORMAT rejected"};
  // Same order as the first four answers: codes 1, 2, 6 and 9. Code 9 has no text of its own and
  // gets the general one.
  for (const char* t : texts) {
    EXPECT_EQ(NbClient_SetFormat(nb, 0, 96000, 24, 2, 1), -1);
    EXPECT_STREQ(NbClient_GetError(nb), t);
  }
  // The answer comes after 700 ms, but the client gives up at 400. The acknowledgement for 96000
  // Hz is thus still to come when the next request goes out.
  EXPECT_EQ(NbClient_SetFormat(nb, 0, 96000, 24, 2, 1), -1);
  EXPECT_STREQ(NbClient_GetError(nb), "bad/missing SET_FORMAT_ACK");
  // The late ack of the request above arrives first: it is not this one's.
  ASSERT_EQ(NbClient_SetFormat(nb, 1, 0, 24, 2, 2), 0) << NbClient_GetError(nb);
  // Container 1 can only come from the second acknowledgement; the late one carried 0.
  EXPECT_EQ(NbClient_GetContainer(nb), 1);
  EXPECT_EQ(NbClient_IsDSD(nb), 1);
  EXPECT_EQ(NbClient_LastBufferMs(nb), 80);
  NbClient_Destroy(nb);
}

// An accepted acknowledgement must confirm the stream asked for; one that
// names another container, rate or depth is refused (and arms nothing).
TEST(NetBridgeClient, SetFormatRefusesAnAckOfAnotherStream) {
  // Type 0 is PCM and names its rate. Type 1 is DSD, passes rate 0 and is checked by gear: 176400
  // Hz for gear 1 and 352800 Hz for gear 2, as DoP (container 1) or native (container 2).
  struct Case {
    int type, rate, gear;
    uint8_t container;
    uint32_t ack_rate;
    bool ok;
  } cases[] = {
      {0, 44100, 1, 9, 1, false},       // nonsense
      {0, 96000, 1, 0, 48000, false},   // another rate
      {0, 44100, 1, 1, 44100, false},   // DoP for PCM
      {1, 0, 1, 1, 352800, false},      // the carrier of DSD128 for DSD64
      {1, 0, 2, 0, 352800, false},      // PCM for DSD
      {1, 0, 2, 3, 352800, false},      // no such container
      {1, 0, 1, 1, 176400, true},       // DSD64 as DoP
      {1, 0, 2, 2, 352800, true},       // DSD128 native
      {0, 88200, 1, 0, 88200, true},
  };
  FakeReceiver fake;
  fake.serve(greeting([&](NetSock s) {
    // Walks the same table as the loop below, one answer for each request, so both sides stay on
    // the same row.
    for (const Case& c : cases) {
      uint16_t t;
      Bytes p;
      if (!read_frame(s, &t, &p) || t != NB_MSG_SET_FORMAT) return;
      send_frame(s, NB_MSG_SET_FORMAT_ACK, fmt_ack(0, c.container, c.ack_rate));
    }
    sleep_ms(300);
  }));
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_EQ(NbClient_Connect(nb, "127.0.0.1"), 0);
  // The last accepted container. It changes only on rows marked ok, so the check at the end of the
  // loop shows that a refused acknowledgement leaves the old value in place.
  int container = NbClient_GetContainer(nb);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.rate) + "/" + std::to_string(c.gear) + " -> " +
                 std::to_string(c.container) + "/" + std::to_string(c.ack_rate));
    const int rc = NbClient_SetFormat(nb, c.type, c.rate, 24, 2, c.gear);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << NbClient_GetError(nb);
      container = c.container;
    } else {
      EXPECT_EQ(rc, -1);
      // The text repeats what the receiver confirmed, not what was asked. For the first row that
      // is container 9, 1 Hz, 24 bits.
      const std::string want = "bridge confirmed another format (container " + std::to_string(c.container) + ", " +
                               std::to_string(c.ack_rate) + " Hz, 24 bits)";
      EXPECT_EQ(NbClient_GetError(nb), want);
      EXPECT_EQ(NbClient_IsConnected(nb), 1);  // the session stands; the stream is not armed
    }
    EXPECT_EQ(NbClient_GetContainer(nb), container);
  }
  NbClient_Destroy(nb);
}

// What was sent is kept until the receiver reports it played: before any
// report all of it, after one its buffer and what it could not count yet;
// it goes out again whole-framed after a FLUSH, and a flush or another
// stream forgets it.
TEST(NetBridgeClient, KeepsWhatTheReceiverHasNotReportedPlayed) {
  FakeReceiver fake;
  // `go` holds the report back until two pumps have run without one; `reported` tells the test
  // that it has been sent. The expected byte count depends on this order.
  std::atomic<int> go{0}, reported{0};
  fake.serve(greeting([&](NetSock s) {
    for (uint32_t rate : {44100u, 48000u}) {
      uint16_t t;
      Bytes p;
      if (!read_frame(s, &t, &p) || t != NB_MSG_SET_FORMAT) return;
      send_frame(s, NB_MSG_SET_FORMAT_ACK, fmt_ack(0, 0, rate));
      if (rate != 44100u) break;
      for (int i = 0; i < 500 && go.load() == 0; ++i) sleep_ms(5);
      send_frame(s, NB_MSG_STATUS, status(1, 0));
      reported.store(1);
    }
    sleep_ms(300);
  }));
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_EQ(NbClient_Connect(nb, "127.0.0.1"), 0);
  ASSERT_EQ(NbClient_SetFormat(nb, 0, 44100, 24, 2, 1), 0) << NbClient_GetError(nb);
  // 44100 frames of 2 channels at 3 bytes are 264600 bytes a second, or 264.6 per millisecond,
  // rounded down.
  EXPECT_EQ(NbClient_BytesPerMs(nb), 264u);
  std::vector<float> block(2 * 100);
  // A ramp from -0.4 to 0.35 that repeats every 97 samples, so bytes resent from a wrong offset
  // would not compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = (float)(i % 97) / 128.0f - 0.4f;
  ASSERT_EQ(NbClient_SendPCM24(nb, block.data(), 100, 2), 0);
  EXPECT_EQ(NbClient_UnplayedBytes(nb), 600u);  // no report yet: all of it
  ASSERT_EQ(NbClient_PumpStatus(nb), 0);
  // Inverts the samples so that the second block differs from the first and the two can be told
  // apart in the recording.
  for (size_t i = 0; i < block.size(); ++i) block[i] = -block[i];
  ASSERT_EQ(NbClient_SendPCM24(nb, block.data(), 100, 2), 0);
  ASSERT_EQ(NbClient_PumpStatus(nb), 0);
  go.store(1);
  for (int i = 0; i < 400 && reported.load() == 0; ++i) sleep_ms(5);
  // Gives the report time to cross the loopback, since the pump takes only what has arrived.
  sleep_ms(50);
  ASSERT_EQ(NbClient_PumpStatus(nb), 0);
  ASSERT_EQ(NbClient_Reports(nb), 1u);
  // 1 ms buffered (up to 2 x 264 bytes) and the 600 bytes sent since two
  // pumps before the one that read the report.
  EXPECT_EQ(NbClient_UnplayedBytes(nb), 1128u);
  size_t before = 0;
  {
    std::lock_guard<std::mutex> lk(fake.mu);
    before = fake.audio_bytes.size();
  }
  ASSERT_EQ(before, 1200u);
  // A stereo frame is 6 bytes, so 1000 is rounded up to 167 frames, 1002 bytes. The last argument
  // asks for a FLUSH before them.
  ASSERT_EQ(NbClient_Resend(nb, 1000, 1), 1002);  // whole frames
  auto end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < end) {
    {
      std::lock_guard<std::mutex> lk(fake.mu);
      if (fake.audio_bytes.size() >= before + 1002) break;
    }
    sleep_ms(10);
  }
  {
    std::lock_guard<std::mutex> lk(fake.mu);
    ASSERT_EQ(fake.audio_bytes.size(), before + 1002);
    // Two blocks, the FLUSH and at least one frame of resent audio; index 2 is therefore the
    // FLUSH.
    ASSERT_GE(fake.audio_frames.size(), 4u);
    EXPECT_EQ(fake.audio_frames[2], 0u);  // the FLUSH first
    // The resent part must be the newest audio kept: 1200 - 1002 = 198 is where it starts in the
    // first recording, and its copy starts at 1200.
    EXPECT_TRUE(std::equal(fake.audio_bytes.begin() + 198, fake.audio_bytes.begin() + 1200,
                           fake.audio_bytes.begin() + 1200));
  }
  // Still the full 1200: the earlier resend neither used up what was kept nor added its own 1002
  // bytes to it.
  EXPECT_EQ(NbClient_Resend(nb, 1u << 30, 0), 1200);  // never more than was kept
  ASSERT_EQ(NbClient_SendFlush(nb), 0);
  EXPECT_EQ(NbClient_UnplayedBytes(nb), 0u);
  ASSERT_EQ(NbClient_SendPCM24(nb, block.data(), 100, 2), 0);
  EXPECT_EQ(NbClient_UnplayedBytes(nb), 600u);
  // The second pass of the script confirms 48000 Hz. The new stream drops the 600 bytes just sent,
  // so the resend after it finds nothing.
  ASSERT_EQ(NbClient_SetFormat(nb, 0, 48000, 24, 2, 1), 0) << NbClient_GetError(nb);
  EXPECT_EQ(NbClient_UnplayedBytes(nb), 0u);
  EXPECT_EQ(NbClient_Resend(nb, 600, 0), 0);
  NbClient_Destroy(nb);
}

TEST(NetBridgeClient, SetDeviceTakesTheFollowingCapsOrDevices) {
  FakeReceiver fake;
  fake.serve(greeting([](NetSock s) {
    uint16_t t;
    Bytes p;
    if (!read_frame(s, &t, &p) || t != NB_MSG_SET_DEVICE) return;
    NbSetDeviceAck no{1, 1, 0};
    Bytes b(4);
    nb_set_device_ack_pack(&no, b.data(), 4);
    send_frame(s, NB_MSG_SET_DEVICE_ACK, b);  // rejected: the current index still counts
    if (!read_frame(s, &t, &p) || t != NB_MSG_SET_DEVICE) return;
    NbSetDeviceAck ok{0, 0, 0};
    nb_set_device_ack_pack(&ok, b.data(), 4);
    send_frame(s, NB_MSG_SET_DEVICE_ACK, b);
    send_frame(s, NB_MSG_CAPS, caps(0x3, "Speakers"));
    send_frame(s, NB_MSG_DEVICES, devices({"Windows Default", "USB DAC", "Speakers"}, 0));
    // Lists the client must leave alone.
    Bytes eighteen(nb_devices_size(18), 0);
    // The length is right for 18 names, so here it is the count itself that the client has to turn
    // down.
    eighteen[0] = 18;
    send_frame(s, NB_MSG_DEVICES, eighteen);
    Bytes mismatch(131, 0);
    mismatch[0] = 2;
    send_frame(s, NB_MSG_DEVICES, mismatch);
    send_frame(s, NB_MSG_ERROR, Bytes{5});  // one byte: ignored
    sleep_ms(500);
  }));
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_EQ(NbClient_ConnectCtrl(nb, "127.0.0.1"), 0);
  // Index 7 is outside the list of two, but the client still sends it and leaves the decision to
  // the receiver. The script relies on this, as it answers the first request with a refusal.
  EXPECT_EQ(NbClient_SetDevice(nb, 7), -1);
  EXPECT_STREQ(NbClient_GetError(nb), "bridge rejected device index");
  EXPECT_EQ(NbClient_SharedDevCurrent(), 1);
  ASSERT_EQ(NbClient_SetDevice(nb, 2), 0) << NbClient_GetError(nb);
  EXPECT_EQ(NbClient_RateMask(nb), 0x3u);  // the CAPS that followed
  sleep_ms(200);
  EXPECT_EQ(NbClient_PumpStatus(nb), 0);  // takes the DEVICES that followed, then ignores the bad ones
  // A count of 3 comes from the good list; either bad one would have left 18 or 2.
  EXPECT_EQ(NbClient_SharedDevCount(), 3);
  EXPECT_STREQ(NbClient_SharedDevName(2), "Speakers");
  NbClient_Destroy(nb);
}

TEST(NetBridgeClient, OneReaderForPumpAndRequests) {
  FakeReceiver fake;
  // Keeps both sides in step: the script sets 1 once the partial header is out, the test sets 2 to
  // ask for the error frame and 3 to let the receiver go.
  std::atomic<int> phase{0};
  fake.serve(greeting([&](NetSock s) {
    // A STATUS in two pieces: the pump holds the first four bytes.
    Bytes f(NB_HEADER_SIZE + NB_STATUS_SIZE);
    Bytes st = status(150, 3);
    nb_frame_encode(f.data(), f.size(), NB_MSG_STATUS, st.data(), (uint32_t)st.size());
    Net_SendAll(s, f.data(), 4, 1000);
    phase.store(1);
    uint16_t t;
    Bytes p;
    if (!read_frame(s, &t, &p) || t != NB_MSG_SET_FORMAT) return;
    Net_SendAll(s, f.data() + 4, f.size() - 4, 1000);  // the rest, then the ack
    send_frame(s, NB_MSG_SET_FORMAT_ACK, fmt_ack(0, 0, 44100));
    // A frame too big for the pump, then an error report.
    send_frame(s, NB_MSG_PING, Bytes(8183, 0));
    while (phase.load() < 2) sleep_ms(5);
    Bytes err(66, 0);
    err[0] = 5;
    send_frame(s, NB_MSG_ERROR, err);
    while (phase.load() < 3) sleep_ms(5);
    // Half a frame, then the receiver goes away.
    Net_SendAll(s, f.data(), 15, 1000);
  }));
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_EQ(NbClient_ConnectCtrl(nb, "127.0.0.1"), 0);
  while (phase.load() < 1) sleep_ms(5);
  sleep_ms(50);
  EXPECT_EQ(NbClient_PumpStatus(nb), 0);  // only part of a header: later
  // The request has to read on from the four bytes the pump already holds. With a buffer of its
  // own it would take the middle of the STATUS for a header and lose the framing.
  ASSERT_EQ(NbClient_SetFormat(nb, 0, 44100, 24, 2, 1), 0) << NbClient_GetError(nb);
  EXPECT_EQ(NbClient_LastBufferMs(nb), 150);
  EXPECT_EQ(NbClient_Xruns(nb), 3u);
  sleep_ms(100);
  EXPECT_EQ(NbClient_PumpStatus(nb), -1);  // 8193 bytes: larger than the pump takes
  // The error frame is released only now, so the pump above meets the large frame alone and its
  // result can be checked separately.
  phase.store(2);
  sleep_ms(100);
  EXPECT_EQ(NbClient_PumpStatus(nb), 0);  // the stream is still framed after the skip
  EXPECT_STREQ(NbClient_GetError(nb), "bridge error frame");
  phase.store(3);
  // EOF mid-frame is a dead connection, not "no data".
  bool dead = false;
  // The close needs a moment to arrive, and until then the pump returns 0 for the half frame, so
  // this polls for about a second.
  for (int i = 0; i < 100 && !dead; ++i, sleep_ms(10)) dead = NbClient_PumpStatus(nb) == -1;
  EXPECT_TRUE(dead);
  NbClient_Destroy(nb);
}

TEST(NetBridgeClient, AudioFramesOnTheWire) {
  FakeReceiver fake;
  fake.serve(greeting());
  NetBridgeClient* nb = NbClient_Create();
  ASSERT_EQ(NbClient_Connect(nb, "127.0.0.1"), 0);
  // Full scale both ways: 1.0 is limited to 0x7FFFFF and -1.0 becomes 0x800000, sent low byte
  // first as FF FF 7F and 00 00 80.
  float one[2] = {1.0f, -1.0f};
  ASSERT_EQ(NbClient_SendPCM24(nb, one, 1, 2), 0);
  float seven[14] = {};
  // DSD packs eight values of a channel into a byte, so seven make none. They are not kept for the
  // next call either.
  EXPECT_EQ(NbClient_SendDSD(nb, seven, 7, 2), 0);  // nothing sent
  std::vector<float> fifteen(30, 1.0f);
  // 15 values per channel give one whole byte each, 2 bytes in all, and the 7 left over are not
  // sent. Zeros carried over from the call before would show up in the 0xFF bytes.
  ASSERT_EQ(NbClient_SendDSD(nb, fifteen.data(), 15, 2), 0);
  ASSERT_EQ(NbClient_SendFlush(nb), 0);
  // A block larger than a receiver buffer goes out as frames that fit it.
  std::vector<float> big(2 * 100000, 0.25f);
  ASSERT_EQ(NbClient_SendPCM24(nb, big.data(), 100000, 2), 0);
  auto end = Clock::now() + std::chrono::seconds(3);
  // The PCM frame, the two DSD bytes and 100000 x 2 x 3 bytes of the large block; the FLUSH adds
  // none.
  size_t want = 6 + 2 + 600000;
  while (Clock::now() < end) {
    {
      std::lock_guard<std::mutex> lk(fake.mu);
      if (fake.audio_bytes.size() >= want) break;
    }
    sleep_ms(10);
  }
  std::lock_guard<std::mutex> lk(fake.mu);
  ASSERT_EQ(fake.audio_bytes.size(), want);
  EXPECT_EQ(Bytes(fake.audio_bytes.begin(), fake.audio_bytes.begin() + 8),
            (Bytes{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0xFF, 0xFF}));
  ASSERT_GE(fake.audio_frames.size(), 5u);
  EXPECT_EQ(fake.audio_frames[0], 6u);
  EXPECT_EQ(fake.audio_frames[1], 2u);
  EXPECT_EQ(fake.audio_frames[2], 0u);  // FLUSH
  size_t total = 0;
  for (size_t i = 3; i < fake.audio_frames.size(); ++i) {
    EXPECT_LE(fake.audio_frames[i] + NB_HEADER_SIZE, NB_RX_BUFFER);
    // Each split falls between stereo frames of 6 bytes, so no payload starts in the middle of a
    // sample or on the wrong channel.
    EXPECT_EQ(fake.audio_frames[i] % 6, 0u);
    total += fake.audio_frames[i];
  }
  EXPECT_EQ(total, 600000u);
  NbClient_Destroy(nb);
}

}  // namespace
