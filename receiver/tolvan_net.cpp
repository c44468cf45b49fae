#include "receiver/tolvan_net.h"

#include <poll.h>
#include <unistd.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bridge/nb_codec.h"
#include "platform/audio_endpoint.h"
#include "platform/net_socket.h"
#include "platform/platform_event.h"
#include "receiver/receiver_state.h"
#include "receiver/tolvan_dashboard.h"
#include "receiver/tolvan_endpoints.h"
#include "receiver/tolvan_log.h"

namespace {

constexpr int kMaxWaitMs = 50;
constexpr int kStatusMs = 50;
constexpr int kDashboardMs = 500;
constexpr int kAnswerWaitMs = 500;
constexpr size_t kMaxWaiting = 4;        // second players waiting for their busy answer
constexpr int kCtrlSendBuffer = 16384;   // a client that stops reading shows within a few pushes
constexpr uint32_t kLoopbackIp = 0x7F000001;
constexpr uint32_t kLimitedBroadcast = 0xFFFFFFFF;

struct NetConn {
  NetSock sock = NET_INVALID;
  std::vector<uint8_t> rx;
  size_t fill = 0;
  uint32_t peer_ip = 0;
  uint64_t accept_ms = 0;
  bool hello = false;  // control: a HELLO came; audio: bound to the session
};

struct TolvanNet {
  ReceiverState* s = nullptr;
  const ReceiverEndpoints* dev = nullptr;
  ReceiverCaps* caps = nullptr;
  TolvanNetOptions opt;
  NbNetConfig cfg{};
  NetSock ctrl_listen = NET_INVALID, audio_listen = NET_INVALID, beacon = NET_INVALID;
  NetConn ctrl, audio;
  std::vector<NetConn> waiting;  // control connections of other players, answered busy
  ReceiverSessionView ss;   // [net] the session as published
  uint16_t last_session = 0;
  ReceiverFormat armed_fmt; // last accepted format
  uint64_t last_status_ms = 0, last_beacon_ms = 0, last_dash_ms = 0;
  bool backlog = false;
  uint64_t unread_since_ms = 0;  // what was sent has stayed unacknowledged since (0: all taken)
  uint32_t dropped_logged = 0;
  uint64_t played_base = 0;      // the ring's write total when the session began
};

void close_conn(NetConn& c) {
  Net_Close(c.sock);
  c.sock = NET_INVALID;
  c.fill = 0;
  c.hello = false;
}

// The end of a session: the client closed its control connection, or it
// can no longer be sent to (gone, or not reading). The next client gets a
// new session.
void end_session(TolvanNet& n) {
  nlog_raw("[NET] control disconnected -> idle\n");
  close_conn(n.ctrl);
  close_conn(n.audio);
  n.ss = ReceiverSessionView{};
  n.s->stream_state.store(NB_STATE_IDLE);
  n.backlog = false;
  n.unread_since_ms = 0;
}

// A client that reads nothing (a stopped player) closes its receive window:
// what was sent stays unacknowledged. Past the stall time its session ends.
// True when it did.
bool end_stalled_session(TolvanNet& n) {
  const long pending = Net_PendingSendBytes(n.ctrl.sock);
  const uint64_t now = receiver_now_ms();
  if (pending <= 0) {
    n.unread_since_ms = 0;
    return false;
  }
  if (n.unread_since_ms == 0) n.unread_since_ms = now;
  if (now - n.unread_since_ms <= (uint64_t)n.cfg.stall_ms) return false;
  nlog_raw("[NET] control client read nothing for %u ms - ending its session\n", (unsigned)n.cfg.stall_ms);
  end_session(n);
  return true;
}

// One frame, header and payload, within wait_ms: 0 sent, else NET_TIMEOUT
// (no room in time) or NET_ERROR, with *partial telling whether part of the
// frame went out.
int send_frame(NetSock sock, uint16_t type, const uint8_t* payload, uint32_t len, int wait_ms, bool* partial) {
  uint8_t buf[NB_HEADER_SIZE + nb_devices_size(NB_DEVICES_MAX)];
  *partial = false;
  size_t n = nb_frame_encode(buf, sizeof buf, type, payload, len);
  if (n == 0 || sock == NET_INVALID) return NET_ERROR;
  size_t sent = 0;
  int r = Net_SendAll(sock, buf, n, wait_ms, &sent);
  if (r == (int)n) return 0;
  *partial = sent > 0;
  return r;
}

// An answer the client waits for: a failure closes the control connection.
bool answer(TolvanNet& n, uint16_t type, const uint8_t* payload, uint32_t len) {
  bool partial = false;
  if (send_frame(n.ctrl.sock, type, payload, len, kAnswerWaitMs, &partial) == 0) return true;
  end_session(n);
  return false;
}

// A push the client does not wait for. Part of the frame sent breaks the
// framing, and no room within the answer time means a client that has left
// its socket full (megabytes of unread frames) while it kept asking: both
// close the connection, so such a client cannot hold the network thread for
// half a second per push. Other failures are left to the receive side.
void push(TolvanNet& n, uint16_t type, const uint8_t* payload, uint32_t len) {
  if (n.ctrl.sock == NET_INVALID) return;
  bool partial = false;
  const int r = send_frame(n.ctrl.sock, type, payload, len, kAnswerWaitMs, &partial);
  if (r == 0 || (!partial && r != NET_TIMEOUT)) return;
  if (partial) nlog_raw("[NET] push of frame type %u broke off mid-frame - closing control\n", (unsigned)type);
  else nlog_raw("[NET] push of frame type %u found the client not reading - closing control\n", (unsigned)type);
  end_session(n);
}

void push_caps(TolvanNet& n) {
  uint8_t p[NB_CAPS_SIZE];
  size_t len = nb_caps_pack(&n.caps->caps, p, sizeof p);
  push(n, NB_MSG_CAPS, p, (uint32_t)len);
}

void devices_record(const TolvanNet& n, NbDevices* d) {
  *d = NbDevices{};
  d->count = (uint8_t)(n.dev->count + 1);
  int idx = n.s->endpoint_index.load();
  d->current = (uint8_t)(idx < 0 ? 0 : idx + 1);
  for (int i = 0; i < d->count; ++i) AudioEndpoint_CopyUtf8(d->names[i], sizeof d->names[i], n.dev->names[i]);
}

void push_devices(TolvanNet& n) {
  NbDevices d;
  devices_record(n, &d);
  uint8_t p[nb_devices_size(NB_DEVICES_MAX)];
  size_t len = nb_devices_pack(&d, p, sizeof p);
  push(n, NB_MSG_DEVICES, p, (uint32_t)len);
}

uint16_t new_session_id(uint16_t previous) {
  for (int i = 0; i < 16; ++i) {
    uint16_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != (ssize_t)sizeof v)
      v = (uint16_t)(receiver_now_ms() * 2654435761u >> 7);
    v &= 0x7FFF;
    if (v != 0 && v != previous) return v;
  }
  return previous == 1 ? 2 : 1;
}

// ---- endpoint switch and self-heal ---------------------------------------------

void switch_device_index(TolvanNet& n, int sel) {
  ReceiverState* s = n.s;
  const int cur = s->endpoint_index.load() + 1;
  if (sel == cur) {
    nlog_raw("[DEV] endpoint %d re-selected (unchanged) - caps kept%s\n", sel,
             n.caps->caps.rate_mask == 0 ? " (DEGENERATE rate_mask=0x00 - SET_FORMAT will self-heal)" : "");
  } else {
    s->endpoint_index.store(sel - 1);
    build_caps(s, n.caps);
    receiver_set_endpoint_label(s, n.caps->caps.device_name);
    if (receiver_format(s).valid) receiver_request_reconfig(s);
    char label[80];
    receiver_endpoint_label(s, label, sizeof label);
    nlog_raw("[DEV] output endpoint -> %d: %.60s (caps 0x%02X/DoP%u)\n", sel, label,
             (unsigned)n.caps->caps.rate_mask, (unsigned)n.caps->caps.dop_max_gear);
  }
  s->combo_selection.store(sel);
  push_caps(n);
  push_devices(n);
}

void caps_self_heal(TolvanNet& n) {
  ReceiverCaps* c = n.caps;
  uint64_t now = receiver_now_ms();
  if (c->healed_once && now - c->last_heal_ms < (uint64_t)n.cfg.heal_ms) return;
  // Probing the endpoint our own stream holds would only find it busy.
  if (n.s->stream_open.load() || n.s->asio_active.load()) {
    nlog_raw("[CAPS] rate_mask=0x00 but a stream is open - heal skipped (same-process probe would self-mutex)\n");
    return;
  }
  c->healed_once = 1;
  c->last_heal_ms = now;
  nlog_raw("[CAPS] rate_mask=0x00 is degenerate - re-probing endpoint %d (%.60s)\n", n.s->endpoint_index.load(),
           c->caps.device_name);
  build_caps(n.s, c);
  push_caps(n);
}

// ---- control messages ----------------------------------------------------------

bool on_hello(TolvanNet& n, const uint8_t* p) {
  NbHello h;
  nb_hello_unpack(p, NB_HELLO_SIZE, &h);
  if (h.version != NB_PROTOCOL_VERSION) {
    NbError e{NB_ERR_VERSION};
    uint8_t buf[NB_ERROR_SIZE];
    nb_error_pack(&e, buf, sizeof buf);
    return answer(n, NB_MSG_ERROR, buf, NB_ERROR_SIZE);
  }
  if (n.ss.session_id == 0) {
    n.ss.session_id = new_session_id(n.last_session);
    n.last_session = n.ss.session_id;
    n.played_base = n.s->ring.write_total.load(std::memory_order_acquire);
  }
  nb_text_copy_safe(n.ss.client_name, sizeof n.ss.client_name, h.name, sizeof h.name);
  nb_text_copy_safe(n.ss.client_version, sizeof n.ss.client_version, h.version_text, sizeof h.version_text);
  n.ss.ctrl_ms = receiver_now_ms();
  n.ctrl.hello = true;
  NbHelloAck ack{NB_PROTOCOL_VERSION, NB_HELLO_OK, n.ss.session_id};
  uint8_t buf[NB_HELLO_ACK_SIZE];
  nb_hello_ack_pack(&ack, buf, sizeof buf);
  if (!answer(n, NB_MSG_HELLO_ACK, buf, sizeof buf)) return false;
  uint8_t caps[NB_CAPS_SIZE];
  nb_caps_pack(&n.caps->caps, caps, sizeof caps);
  nlog_raw("[CTRL] HELLO from '%.32s' -> session %u\n", n.ss.client_name, (unsigned)n.ss.session_id);
  if (!answer(n, NB_MSG_CAPS, caps, sizeof caps)) return false;
  push_devices(n);
  return n.ctrl.sock != NET_INVALID;
}

bool same_stream(const ReceiverFormat& a, const ReceiverFormat& b) {
  return a.valid && b.valid && a.is_dsd == b.is_dsd && (a.is_dsd ? a.gear == b.gear : a.rate == b.rate);
}

bool on_set_format(TolvanNet& n, const uint8_t* p) {
  ReceiverState* s = n.s;
  NbSetFormat f;
  nb_set_format_unpack(p, NB_SET_FORMAT_SIZE, &f);
  NbSetFormatAck ack{0, 0, 0, 0};
  const char* kind = f.stream_type == NB_STREAM_PCM ? "PCM" : "DSD";
  bool ok = f.channels == 2;
  if (ok && f.stream_type == NB_STREAM_PCM) {
    int i = nb_rate_index((int)f.rate);
    ok = i >= 0;
    if (ok && !(n.caps->caps.rate_mask & (1u << i))) {
      if (n.caps->caps.rate_mask == 0) caps_self_heal(n);
      ok = (n.caps->caps.rate_mask & (1u << i)) != 0;
    }
    ok = ok && (f.source_bits == 16 || f.source_bits == 24 || f.source_bits == 32);
    if (ok) ack = NbSetFormatAck{0, NB_CONTAINER_PCM, 24, f.rate};
  } else if (ok && f.stream_type == NB_STREAM_DSD) {
    if (f.gear < 1 || f.gear > 3) {
      if (n.caps->caps.rate_mask == 0) caps_self_heal(n);
      ok = false;
    } else {
      ack = NbSetFormatAck{0, NB_CONTAINER_DOP, 24, (uint32_t)nb_dop_carrier_rate(f.gear)};
    }
  } else {
    ok = false;
  }
  if (!ok) {
    nlog_raw("[CTRL] SET_FORMAT rejected (unsupported) %s %dHz\n", kind, (int)f.rate);
    NbSetFormatAck no{NB_FMT_UNSUPPORTED, 0, 0, 0};
    uint8_t buf[NB_SET_FORMAT_ACK_SIZE];
    nb_set_format_ack_pack(&no, buf, sizeof buf);
    return answer(n, NB_MSG_SET_FORMAT_ACK, buf, sizeof buf);
  }
  ReceiverFormat rf;
  rf.valid = 1;
  rf.is_dsd = f.stream_type == NB_STREAM_DSD;
  rf.rate = (int)f.rate;
  rf.out_bits = 24;
  rf.gear = f.gear;
  rf.src_bits = f.source_bits;
  rf.container = ack.container;
  rf.bytes_per_ms = nb_bytes_per_ms(rf.is_dsd, rf.rate, rf.gear);
  // Audio of another stream kind or rate would play as noise in the new one.
  if (!same_stream(n.armed_fmt, rf)) nb_ring_mark_discard(&s->ring);
  s->drain_requested.store(0);
  int result = receiver_request_format(s, rf, n.cfg.reconfig_ms);
  if (result == RECONFIG_OK) {
    n.ss.armed = 1;
    n.armed_fmt = rf;
    s->stream_state.store(NB_STATE_STREAMING);
    if (!rf.is_dsd)
      nlog_raw("[CTRL] SET_FORMAT ok: %s %dHz gear=%u -> %s %uHz\n", "PCM", rf.rate, (unsigned)f.gear, "PCM",
               (unsigned)ack.rate);
    else if (s->asio_active.load())
      nlog_raw("[CTRL] SET_FORMAT ok: DSD %dHz gear=%u -> %s\n", rf.rate, (unsigned)f.gear, "Native DSD via ASIO");
    else if (s->asio_unavailable.load() || s->opt_no_asio)
      nlog_raw("[CTRL] SET_FORMAT ok: %s %dHz gear=%u -> %s %uHz\n", "DSD", rf.rate, (unsigned)f.gear, "DoP",
               (unsigned)ack.rate);
    else
      nlog_raw("[CTRL] SET_FORMAT ok: DSD %dHz gear=%u -> %s\n", rf.rate, (unsigned)f.gear,
               "Native DSD via ASIO (pending) / DoP fallback");
  } else {
    ack.error = result == RECONFIG_UNSUPPORTED ? NB_FMT_UNSUPPORTED
                : result == RECONFIG_BUSY      ? NB_FMT_BUSY
                                               : NB_FMT_OPEN_FAILED;
    nlog_raw("[CTRL] SET_FORMAT rejected (err=%u) %s %dHz gear=%u\n", (unsigned)ack.error, kind, (int)f.rate,
             (unsigned)f.gear);
  }
  uint8_t buf[NB_SET_FORMAT_ACK_SIZE];
  nb_set_format_ack_pack(&ack, buf, sizeof buf);
  return answer(n, NB_MSG_SET_FORMAT_ACK, buf, sizeof buf);
}

bool on_set_device(TolvanNet& n, const uint8_t* p) {
  NbSetDevice d;
  nb_set_device_unpack(p, NB_SET_DEVICE_SIZE, &d);
  const int sel = d.selection;
  uint8_t buf[NB_SET_DEVICE_ACK_SIZE];
  if (sel > n.dev->count) {
    int idx = n.s->endpoint_index.load();
    NbSetDeviceAck ack{NB_DEV_OUT_OF_RANGE, (uint8_t)(idx < 0 ? 0 : idx + 1), 0};
    nb_set_device_ack_pack(&ack, buf, sizeof buf);
    nlog_raw("[CTRL] SET_DEVICE sel=%u rejected (range 0..%d)\n", (unsigned)sel, n.dev->count);
    return answer(n, NB_MSG_SET_DEVICE_ACK, buf, sizeof buf);
  }
  NbSetDeviceAck ack{NB_DEV_OK, (uint8_t)sel, 0};
  nb_set_device_ack_pack(&ack, buf, sizeof buf);
  nlog_raw("[CTRL] SET_DEVICE -> %u ok\n", (unsigned)sel);
  if (!answer(n, NB_MSG_SET_DEVICE_ACK, buf, sizeof buf)) return false;
  switch_device_index(n, sel);
  return n.ctrl.sock != NET_INVALID;
}

// Handles one complete control frame; false when the connection was closed.
bool on_ctrl_frame(TolvanNet& n, uint16_t type, const uint8_t* p, uint32_t len) {
  nlog_raw("[CTRL] frame type=%u len=%u\n", (unsigned)type, (unsigned)len);
  switch (type) {
    case NB_MSG_HELLO: return len == NB_HELLO_SIZE ? on_hello(n, p) : true;
    case NB_MSG_SET_FORMAT: return len == NB_SET_FORMAT_SIZE ? on_set_format(n, p) : true;
    case NB_MSG_SET_DEVICE: return len == NB_SET_DEVICE_SIZE ? on_set_device(n, p) : true;
    case NB_MSG_STOP:
      n.s->stream_state.store(NB_STATE_DRAINING);
      n.s->drain_requested.store(1);
      nlog_raw("[CTRL] STOP (drain)\n");
      return true;
    case NB_MSG_PING: return answer(n, NB_MSG_PONG, nullptr, 0);
    default: return true;
  }
}

// ---- audio messages ------------------------------------------------------------

void drop_audio(TolvanNet& n, const char* why, uint16_t type, uint32_t len) {
  n.s->packets_dropped.fetch_add(1, std::memory_order_relaxed);
  // STATUS reports what was lost in 6-byte frames; a torn payload counts whole.
  n.s->dropped_payload_frames.fetch_add((len + 5) / 6, std::memory_order_relaxed);
  if (n.dropped_logged++ % 1000 == 0)
    nlog_raw("[AUDIO] dropped %s frame of %u bytes (%s)\n", type == NB_MSG_PCM_DATA ? "PCM" : "DSD", (unsigned)len,
             why);
}

bool on_audio_frame(TolvanNet& n, uint16_t type, const uint8_t* p, uint32_t len) {
  ReceiverState* s = n.s;
  switch (type) {
    case NB_MSG_HELLO: {
      if (len != NB_HELLO_SIZE) return true;
      NbHello h;
      nb_hello_unpack(p, len, &h);
      if (h.session != n.ss.session_id || n.ss.session_id == 0) {
        nlog_raw("[AUDIO] session mismatch (%u != %u) - dropping\n", (unsigned)h.session, (unsigned)n.ss.session_id);
        close_conn(n.audio);
        return false;
      }
      n.audio.hello = true;
      n.ss.audio_ms = receiver_now_ms();
      nlog_raw("[AUDIO] session %u bound\n", (unsigned)h.session);
      return true;
    }
    case NB_MSG_PCM_DATA:
    case NB_MSG_DSD_DATA: {
      if (!n.audio.hello || !n.ss.armed) {
        s->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      const bool dsd = type == NB_MSG_DSD_DATA;
      if (dsd != (n.armed_fmt.is_dsd != 0)) {
        drop_audio(n, "not the armed stream kind", type, len);
        return true;
      }
      if (len % (dsd ? NB_DSD_FRAME_BYTES : NB_PCM_FRAME_BYTES) != 0) {
        drop_audio(n, "not whole frames", type, len);
        return true;
      }
      if (len == 0) return true;
      nb_ring_push(&s->ring, p, len);
      s->bytes_received.fetch_add(len, std::memory_order_relaxed);
      s->packets_received.fetch_add(1, std::memory_order_relaxed);
      s->stream_state.store(NB_STATE_STREAMING);
      return true;
    }
    case NB_MSG_FLUSH:
      if (n.audio.hello) receiver_request_flush(s);
      return true;
    default: return true;
  }
}

// ---- receiving -------------------------------------------------------------------

// Parses the complete frames of a connection's buffer; false when the
// connection was closed meanwhile.
bool parse(TolvanNet& n, NetConn& c, bool is_ctrl) {
  size_t pos = 0;
  // A buffer can hold thousands of requests: a stop ends the round.
  while (c.sock != NET_INVALID && n.s->running.load() && c.fill - pos >= NB_HEADER_SIZE) {
    const uint8_t* f = c.rx.data() + pos;
    long size = nb_frame_peek(f, c.fill - pos);
    if (size < 0) {
      nlog_raw("[NET] %s bad frame header - closing\n", is_ctrl ? "control" : "audio");
      close_conn(c);
      if (is_ctrl) n.ss.connected = 0;
      return false;
    }
    if (size == 0) {
      uint32_t len = nb_frame_length(f);
      if ((size_t)len + NB_HEADER_SIZE > NB_RX_BUFFER) {
        nlog_raw("[NET] %s frame of %u bytes exceeds the %u-byte receive buffer - closing\n",
                 is_ctrl ? "control" : "audio", (unsigned)len, (unsigned)NB_RX_BUFFER);
        close_conn(c);
        if (is_ctrl) n.ss.connected = 0;
        return false;
      }
      break;
    }
    uint16_t type = 0;
    const uint8_t* payload = nullptr;
    uint32_t len = 0;
    nb_frame_decode(f, &type, &payload, &len);
    bool alive = is_ctrl ? on_ctrl_frame(n, type, payload, len) : on_audio_frame(n, type, payload, len);
    if (!alive || c.sock == NET_INVALID) return false;
    pos += (size_t)size;
  }
  if (pos > 0 && c.sock != NET_INVALID) {
    std::memmove(c.rx.data(), c.rx.data() + pos, c.fill - pos);
    c.fill -= pos;
  }
  return c.sock != NET_INVALID;
}

// Reads what the connection holds (a few buffers at most) and handles every
// complete frame.
void receive(TolvanNet& n, NetConn& c, bool is_ctrl) {
  for (int pass = 0; pass < 8 && c.sock != NET_INVALID; ++pass) {
    int r = Net_Recv(c.sock, c.rx.data() + c.fill, c.rx.size() - c.fill, 0);
    if (r > 0) {
      if (is_ctrl) nlog_raw("[NET] ctrl recv n=%d\n", r);
      c.fill += (size_t)r;
      if (!parse(n, c, is_ctrl)) return;
      continue;
    }
    if (r == NET_TIMEOUT) return;  // nothing waiting
    if (r == NET_CLOSED) {
      if (is_ctrl) {
        end_session(n);
      } else {
        nlog_raw("[NET] audio disconnected\n");
        close_conn(c);
      }
      return;
    }
    // A receive error closes the connection but keeps the session.
    close_conn(c);
    if (is_ctrl) n.ss.connected = 0;
    return;
  }
}

std::string peer_text(const NetAddr& a) { return NetAddr_FormatIpv4(a.ip) + ":" + std::to_string(a.port); }

void take_conn(NetConn& c, NetSock sock, const NetAddr& peer) {
  Net_SetNonBlocking(sock, true);
  Net_SetNoDelay(sock, true);  // replies and STATUS go out at once
  c.sock = sock;
  c.fill = 0;
  c.hello = false;
  c.peer_ip = peer.ip;
  c.accept_ms = receiver_now_ms();
}

// Another player's control connection while a session holds the receiver:
// it gets the protocol's busy answer to its HELLO and is closed, so nothing
// waits in the listen queue to be served stale once the session ends.
void accept_waiting(TolvanNet& n, NetSock c, const NetAddr& peer) {
  if (n.waiting.size() >= kMaxWaiting) {
    nlog_raw("[NET] control connection from %s refused (receiver busy)\n", peer_text(peer).c_str());
    Net_Close(c);
    return;
  }
  NetConn w;
  w.rx.assign(NB_HEADER_SIZE + NB_HELLO_SIZE, 0);
  take_conn(w, c, peer);
  n.waiting.push_back(std::move(w));
}

// True when the waiting connection is done with (answered, gone or too slow).
bool serve_waiting(TolvanNet& n, NetConn& w) {
  const int r = Net_Recv(w.sock, w.rx.data() + w.fill, w.rx.size() - w.fill, 0);
  if (r == NET_TIMEOUT) return receiver_now_ms() - w.accept_ms > (uint64_t)n.cfg.idle_ms;
  if (r <= 0) return true;
  w.fill += (size_t)r;
  if (w.fill < NB_HEADER_SIZE) return false;
  const long size = nb_frame_peek(w.rx.data(), w.fill);
  if (size == 0 && w.fill < w.rx.size()) return false;
  uint16_t type = 0;
  const uint8_t* payload = nullptr;
  uint32_t len = 0;
  if (size > 0) nb_frame_decode(w.rx.data(), &type, &payload, &len);
  if (type == NB_MSG_HELLO && len == NB_HELLO_SIZE) {
    NbHelloAck ack{NB_PROTOCOL_VERSION, NB_HELLO_BUSY, 0};
    uint8_t buf[NB_HELLO_ACK_SIZE];
    nb_hello_ack_pack(&ack, buf, sizeof buf);
    bool partial = false;
    send_frame(w.sock, NB_MSG_HELLO_ACK, buf, sizeof buf, kAnswerWaitMs, &partial);
    nlog_raw("[NET] HELLO from another player while session %u runs - answered busy\n",
             (unsigned)n.ss.session_id);
  }
  return true;
}

void serve_waiting_all(TolvanNet& n) {
  for (size_t i = 0; i < n.waiting.size();) {
    if (serve_waiting(n, n.waiting[i])) {
      close_conn(n.waiting[i]);
      n.waiting.erase(n.waiting.begin() + (long)i);
    } else {
      ++i;
    }
  }
}

void accept_ctrl(TolvanNet& n) {
  if (n.ctrl_listen == NET_INVALID) return;
  NetAddr peer{};
  NetSock c = Net_Accept(n.ctrl_listen, 0, &peer, nullptr);
  if (c == NET_INVALID) return;
  if (n.ctrl.sock != NET_INVALID) {
    accept_waiting(n, c, peer);
    return;
  }
  take_conn(n.ctrl, c, peer);
  Net_SetSendBuffer(c, kCtrlSendBuffer);
  std::snprintf(n.ss.peer, sizeof n.ss.peer, "%s", peer_text(peer).c_str());
  n.ss.connected = 1;
  n.ss.ctrl_ms = n.ctrl.accept_ms;
  nb_ring_mark_discard(&n.s->ring);
  nlog_raw("[NET] control connected from %s\n", n.ss.peer);
}

void accept_audio(TolvanNet& n) {
  if (n.audio.sock != NET_INVALID || n.audio_listen == NET_INVALID) return;
  NetAddr peer{};
  NetSock c = Net_Accept(n.audio_listen, 0, &peer, nullptr);
  if (c == NET_INVALID) return;
  if (n.ctrl.sock == NET_INVALID || peer.ip != n.ctrl.peer_ip) {
    nlog_raw("[NET] audio connection from %s refused (not the control peer)\n", peer_text(peer).c_str());
    Net_Close(c);
    return;
  }
  take_conn(n.audio, c, peer);
  n.ss.audio_ms = n.audio.accept_ms;
  nlog_raw("[NET] audio connected\n");
}

// Slot holders that never became part of the session give the slot back.
void expire_idle(TolvanNet& n) {
  uint64_t now = receiver_now_ms();
  uint64_t idle = (uint64_t)n.cfg.idle_ms;
  if (n.ctrl.sock != NET_INVALID && !n.ctrl.hello && now - n.ctrl.accept_ms > idle) {
    nlog_raw("[NET] control client sent no HELLO within %u ms - closing\n", (unsigned)idle);
    close_conn(n.ctrl);
    n.ss.connected = 0;
  }
  if (n.audio.sock != NET_INVALID && !n.audio.hello && now - n.audio.accept_ms > idle) {
    nlog_raw("[NET] audio connection not bound within %u ms - closing\n", (unsigned)idle);
    close_conn(n.audio);
  }
}

void push_status(TolvanNet& n) {
  ReceiverState* s = n.s;
  if (end_stalled_session(n)) return;
  uint64_t bpm = receiver_format(s).bytes_per_ms;
  NbStatus st{};
  if (bpm) {
    // Rounded down, but never 0 while anything is held: a player takes 0
    // for played out and flushes, and the tail of its track would be lost.
    // A flush drops the driver's ring on the native DSD route as well: what
    // it still queues is held too.
    uint64_t used = nb_ring_used(&s->ring);
    if (s->asio_active.load()) {
      const uint64_t read = s->ring.read_total.load(std::memory_order_acquire);
      const uint64_t played = s->played_total.load(std::memory_order_acquire);
      used += read > played ? read - played : 0;
    }
    st.buffered_ms = (uint32_t)std::max<uint64_t>(used / bpm, used > 0 ? 1 : 0);
    st.capacity_ms = (uint32_t)std::min<uint64_t>(s->ring.capacity / bpm, NB_STATUS_CAPACITY_MAX_MS);
  }
  st.state = (uint32_t)s->stream_state.load();
  st.xruns = s->xruns.load();
  st.dropped = (uint32_t)(nb_ring_dropped_bytes(&s->ring) / 6 + s->dropped_payload_frames.load());
  uint8_t p[NB_STATUS_SIZE];
  nb_status_pack(&st, p, sizeof p);
  bool partial = false;
  int r = send_frame(n.ctrl.sock, NB_MSG_STATUS, p, sizeof p, 0, &partial);
  if (r == 0) {
    // What the device has played of this session, for a player that resumes
    // after losing the receiver (a player that does not know it ignores it).
    const uint64_t played = s->played_total.load(std::memory_order_acquire);
    uint8_t q[NB_PLAYED_SIZE];
    nb_played_pack(played > n.played_base ? played - n.played_base : 0, q, sizeof q);
    r = send_frame(n.ctrl.sock, NB_MSG_PLAYED, q, sizeof q, 0, &partial);
  }
  if (r == 0) {
    n.backlog = false;
    return;
  }
  if (r == NET_TIMEOUT && !partial) {
    // Nothing went out: the client is not draining. Try again next period.
    if (!n.backlog) nlog_raw("[NET] STATUS push backlogged (client not draining; retrying)\n");
    n.backlog = true;
    return;
  }
  end_session(n);
}

void send_beacon(TolvanNet& n) {
  if (n.beacon == NET_INVALID) return;
  for (const TolvanBeaconTarget& t : tolvan_beacon_targets(n.opt.beacon_to, Net_ListInterfaces())) {
    char text[512];
    const std::string addr = NetAddr_FormatIpv4(t.addr);
    size_t len = nb_beacon_format(text, sizeof text, n.s->name, addr.c_str(), n.cfg.ctrl_port, n.cfg.audio_port);
    Net_SendTo(n.beacon, text, len, NetAddr{t.to, n.cfg.beacon_port});
  }
}

void handle_selection(TolvanNet& n) {
  int sel = n.s->pending_selection.exchange(-1);
  if (sel >= 0 && sel <= n.dev->count) switch_device_index(n, sel);
  if (!n.opt.dashboard) return;
  int key = tolvan_console_key();
  if (key) {
    const int entries = n.dev->count + 1;
    const int idx = n.s->endpoint_index.load();
    const int c = idx < 0 ? 0 : idx + 1;
    switch_device_index(n, (c + key + entries) % entries);
  }
}

NetSock listen_on(uint16_t port, const char* what) {
  std::string err;
  NetSock l = Net_TcpListen(0, port, 2, &err);
  if (l == NET_INVALID) {
    nlog_raw("[NET] cannot listen on %s port %u: %s\n", what, (unsigned)port, err.c_str());
    return l;
  }
  Net_SetNonBlocking(l, true);
  return l;
}

// Milliseconds until `last` + `period` (0 when due).
int due_in(uint64_t now, uint64_t last, int period) {
  if (last == 0 || now >= last + (uint64_t)period) return 0;
  return (int)(last + (uint64_t)period - now);
}

// Waits until a listener, the control connection or the console has
// something, or the next timed job (STATUS, beacon, dashboard) is due, at
// most 50 ms. Audio is read in every round: the ring is far deeper than a
// round, so waking for each audio frame would only cost CPU.
void wait_round(TolvanNet& n) {
  nfds_t k = 0;
  // The control listener is always served (another player gets its busy
  // answer); a held audio slot's listener is left out.
  pollfd fds[4 + kMaxWaiting];
  if (n.ctrl_listen != NET_INVALID) fds[k++] = pollfd{n.ctrl_listen, POLLIN, 0};
  for (const NetConn& w : n.waiting) fds[k++] = pollfd{w.sock, POLLIN, 0};
  if (n.audio.sock == NET_INVALID && n.audio_listen != NET_INVALID) fds[k++] = pollfd{n.audio_listen, POLLIN, 0};
  if (n.ctrl.sock != NET_INVALID) fds[k++] = pollfd{n.ctrl.sock, POLLIN, 0};
  if (n.opt.dashboard && isatty(0)) fds[k++] = pollfd{0, POLLIN, 0};
  uint64_t now = receiver_now_ms();
  int wait = std::min(kMaxWaitMs, due_in(now, n.last_beacon_ms, n.cfg.beacon_ms));
  if (n.ctrl.sock != NET_INVALID) wait = std::min(wait, due_in(now, n.last_status_ms, kStatusMs));
  if (n.opt.dashboard) wait = std::min(wait, due_in(now, n.last_dash_ms, kDashboardMs));
  if (n.audio.sock != NET_INVALID && !n.audio.hello) wait = std::min(wait, 10);  // bind promptly
  poll(fds, k, std::max(wait, 1));
}

}  // namespace

std::vector<TolvanBeaconTarget> tolvan_beacon_targets(const std::vector<uint32_t>& to,
                                                      const std::vector<NetIface>& ifaces) {
  std::vector<const NetIface*> lan;
  for (const NetIface& f : ifaces)
    if (f.up && !f.loopback && !f.point_to_point && f.ip != 0) lan.push_back(&f);
  std::vector<TolvanBeaconTarget> out;
  const std::vector<uint32_t> dests = to.empty() ? std::vector<uint32_t>{kLoopbackIp, kLimitedBroadcast} : to;
  for (uint32_t d : dests) {
    if ((d >> 24) == 127) {
      out.push_back({d, kLoopbackIp});
      continue;
    }
    if (d == kLimitedBroadcast) {
      for (const NetIface* f : lan) out.push_back({f->ip | ~f->netmask, f->ip});
      continue;
    }
    for (const NetIface* f : lan)
      if ((d & f->netmask) == (f->ip & f->netmask)) {
        out.push_back({d, f->ip});
        break;
      }
  }
  return out;
}

std::vector<uint32_t> tolvan_beacon_destinations() {
  std::vector<uint32_t> out;
  const char* v = std::getenv("SONAVEIL_NB_BEACON_ADDRS");
  if (!v || !*v) return out;
  std::string list = v;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string t = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    uint32_t ip = 0;
    if (NetAddr_ParseIpv4(t.c_str(), &ip)) out.push_back(ip);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

void tolvan_net_thread(ReceiverState* s, const ReceiverEndpoints* dev, ReceiverCaps* caps, TolvanNetOptions opt) {
  PlatformThread_SetName("tolvan-net");
  Net_Init();
  TolvanNet n;
  n.s = s;
  n.dev = dev;
  n.caps = caps;
  n.opt = std::move(opt);
  n.cfg = nb_net_config();
  n.ctrl.rx.assign(NB_RX_BUFFER, 0);
  n.audio.rx.assign(NB_RX_BUFFER, 0);
  n.ctrl_listen = listen_on(n.cfg.ctrl_port, "control");
  n.audio_listen = listen_on(n.cfg.audio_port, "audio");
  std::string err;
  n.beacon = Net_UdpOpen(0, 0, false, &err);
  if (n.beacon != NET_INVALID) Net_SetBroadcast(n.beacon, true);
  receiver_session_publish(n.ss);
  while (s->running.load()) {
    accept_ctrl(n);
    serve_waiting_all(n);
    accept_audio(n);
    receive(n, n.ctrl, true);
    receive(n, n.audio, false);
    expire_idle(n);
    uint64_t now = receiver_now_ms();
    if (n.ctrl.sock != NET_INVALID && due_in(now, n.last_status_ms, kStatusMs) == 0) {
      n.last_status_ms = now;
      push_status(n);
    }
    if (due_in(now, n.last_beacon_ms, n.cfg.beacon_ms) == 0) {
      n.last_beacon_ms = now;
      send_beacon(n);
    }
    handle_selection(n);
    receiver_session_publish(n.ss);
    if (n.opt.dashboard && due_in(now, n.last_dash_ms, kDashboardMs) == 0) {
      n.last_dash_ms = now;
      tolvan_dashboard_draw(s, dev);
    }
    wait_round(n);
  }
  close_conn(n.ctrl);
  close_conn(n.audio);
  for (NetConn& w : n.waiting) close_conn(w);
  Net_Close(n.ctrl_listen);
  Net_Close(n.audio_listen);
  Net_Close(n.beacon);
}
