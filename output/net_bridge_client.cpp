#include "output/net_bridge_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/process_log.h"
#include "bridge/nb_codec.h"
#include "platform/net_socket.h"

namespace {

constexpr size_t kRxCap = 8192;         // the reader's frame buffer
constexpr size_t kReplyCap = 1280;      // replies a request keeps
constexpr size_t kTxCap = NB_RX_BUFFER;  // one frame at most, the receiver's buffer
constexpr int kKeepMs = 2000;           // of the armed stream, for a receiver that lost it
constexpr int kSliceMs = 50;            // a wait looks at the abort flag this often
const char kControlName[] = "ZORV";
const char kAudioName[] = "ZORV-audio";

uint64_t now_ms() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int ms_left(uint64_t deadline) {
  uint64_t n = now_ms();
  return n >= deadline ? 0 : (int)(deadline - n);
}

// ---- process-wide state ---------------------------------------------------------

std::mutex g_snap_mu;             // the snapshot and the endpoint table
NbCapsSnapshot g_snapshot{};
int g_dev_count = 0;
int g_dev_cur = 0;
char g_dev_names[NB_DEVICES_MAX][NB_DEVICE_NAME_SIZE] = {};
std::atomic<int> g_send_errno{0};  // errno of the last failed frame send
std::mutex g_version_mu;
char g_client_version[16] = "";

}  // namespace

struct NetBridgeClient {
  // [atomic: the owner writes them; the getters read them from any thread]
  std::atomic<NetSock> ctrl{NET_INVALID};
  std::atomic<NetSock> audio{NET_INVALID};
  char host[64] = "";
  uint32_t session_id = 0;
  std::atomic<int> connected{0};
  std::atomic<int> abort{0};  // every wait for a reply gives up (NbClient_SetAbort)
  std::mutex cmd;  // SetFormat, SetDevice, PumpStatus; guards the reader

  std::atomic<int> caps_valid{0};
  std::atomic<uint32_t> rate_mask{0};
  std::atomic<uint8_t> bits_mask{0}, dop_max_gear{0}, native_mask{0};
  std::atomic<int> is_dsd{0}, container{0};
  int dsd_gear = 0, rate = 0, bits = 0, channels = 0;

  // The one reader of the control connection [cmd, or the owner in connect].
  uint8_t rxbuf[kRxCap];
  size_t rxlen = 0;
  size_t frame_total = 0;  // size of the frame in rxbuf once its header is in
  uint32_t skip_left = 0;  // payload bytes of an oversize frame still to discard
  // Request bookkeeping [cmd]: requests sent and acknowledgements seen.
  uint32_t fmt_sent = 0, fmt_acked = 0, dev_sent = 0, dev_acked = 0;

  std::vector<uint8_t> tx;
  std::atomic<int> last_buffer_ms{0};
  std::atomic<unsigned> xruns{0};
  std::atomic<int> audio_broken{0};

  // What was sent, kept for a receiver that lost it: a ring of the newest
  // audio payload bytes of the armed stream [kept_mu]. The send counter and
  // the reports that tell what of it was played [kept_mu].
  mutable std::mutex kept_mu;
  std::vector<uint8_t> kept;
  size_t kept_cap = 0, kept_head = 0, kept_len = 0;  // bytes; whole stream frames
  size_t unit = NB_PCM_FRAME_BYTES;                 // bytes of one stream frame
  uint64_t bytes_per_ms = 0;                        // of the armed stream
  int armed_type = -1, armed_rate = 0, armed_gear = 0;
  uint64_t sent = 0;          // audio payload bytes handed to the audio connection
  uint64_t sent_at_pump = 0;   // ... at the last status pump
  uint64_t sent_at_pump2 = 0;  // ... at the one before
  uint64_t report_base = 0;    // ... at the pump two before the one that read the newest report
  uint32_t report_ms = 0;     // buffered ms of the newest report
  bool report_valid = false;  // a report of this session since the last flush
  // A receiver that tells what its device played (PLAYED): the bytes of
  // this session, counted from session_sent, that it played.
  uint64_t session_sent = 0;   // `sent` when the session began
  uint64_t played = 0;
  bool played_valid = false;   // a PLAYED of this session came
  std::atomic<uint32_t> reports{0};  // STATUS frames taken in
  uint32_t reports_seen = 0;         // [cmd] ... at the last pump

  mutable std::mutex info_mu;  // err, err_kind, device_name
  char err[160] = "";
  int err_kind = NB_ERRK_NONE;
  char device_name[64] = "";

  NbNetConfig cfg{};
};

namespace {

void set_error_k(NetBridgeClient* nb, int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void set_error_k(NetBridgeClient* nb, int kind, const char* fmt, ...) {
  std::lock_guard<std::mutex> lk(nb->info_mu);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(nb->err, sizeof nb->err, fmt, ap);
  va_end(ap);
  nb->err_kind = kind;
}
#define set_error(nb, ...) set_error_k(nb, NB_ERRK_NONE, __VA_ARGS__)

void clear_error(NetBridgeClient* nb) {
  std::lock_guard<std::mutex> lk(nb->info_mu);
  nb->err[0] = '\0';
  nb->err_kind = NB_ERRK_NONE;
}

void close_sockets(NetBridgeClient* nb) {
  Net_Close(nb->audio);
  nb->audio = NET_INVALID;
  Net_Close(nb->ctrl);
  nb->ctrl = NET_INVALID;
  nb->connected.store(0);
  nb->caps_valid.store(0);
  nb->rxlen = nb->frame_total = 0;
  nb->skip_left = 0;
  nb->audio_broken.store(0);
}

// Sends one frame (header then payload) within the send time-out.
int send_frame_raw(NetBridgeClient* nb, NetSock s, uint16_t type, const uint8_t* payload, uint32_t len) {
  uint8_t hdr[NB_HEADER_SIZE];
  nb_frame_header_put(hdr, type, len);
  if (s == NET_INVALID) {
    g_send_errno.store(ENOTCONN);
    return -1;
  }
  if (Net_SendAll(s, hdr, sizeof hdr, nb->cfg.io_ms) != (int)sizeof hdr ||
      (len && Net_SendAll(s, payload, len, nb->cfg.io_ms) != (int)len)) {
    g_send_errno.store(errno ? errno : ENOTCONN);
    return -1;
  }
  return 0;
}

int send_hello(NetBridgeClient* nb, NetSock s, uint16_t session, const char* name, const char* version) {
  NbHello h{};
  h.version = NB_PROTOCOL_VERSION;
  h.session = session;
  std::snprintf(h.name, sizeof h.name, "%s", name);
  std::snprintf(h.version_text, sizeof h.version_text, "%s", version);
  uint8_t p[NB_HELLO_SIZE];
  nb_hello_pack(&h, p, sizeof p);
  return send_frame_raw(nb, s, NB_MSG_HELLO, p, sizeof p);
}

// ---- taking frames in -------------------------------------------------------------

void snapshot_store(NetBridgeClient* nb) {
  std::lock_guard<std::mutex> lk(g_snap_mu);
  std::lock_guard<std::mutex> lk2(nb->info_mu);
  g_snapshot.valid = 1;
  std::snprintf(g_snapshot.device_name, sizeof g_snapshot.device_name, "%s", nb->device_name);
  std::snprintf(g_snapshot.host, sizeof g_snapshot.host, "%s", nb->host);
  g_snapshot.rate_mask = nb->rate_mask.load();
  g_snapshot.bits_mask = nb->bits_mask.load();
  g_snapshot.dop_max_gear = nb->dop_max_gear.load();
  g_snapshot.native_mask = nb->native_mask.load();
  g_snapshot.dev_count = g_dev_count;
  g_snapshot.dev_current = g_dev_cur;
}

void store_caps(NetBridgeClient* nb, const uint8_t* p) {
  NbCaps c;
  nb_caps_unpack(p, NB_CAPS_SIZE, &c);
  {
    std::lock_guard<std::mutex> lk(nb->info_mu);
    nb_text_copy_safe(nb->device_name, sizeof nb->device_name, c.device_name, sizeof c.device_name);
  }
  nb->rate_mask.store(c.rate_mask);
  nb->bits_mask.store(c.bits_mask);
  nb->dop_max_gear.store(c.dop_max_gear);
  nb->native_mask.store(c.native_mask);
  nb->caps_valid.store(1);
  snapshot_store(nb);
  char name[64];
  NbClient_DeviceName(nb, name, sizeof name);
  write_logf("[NB-CLIENT] bridge CAPS update: dev='%.48s' rates=0x%02X bits=0x%X dop=%u native=0x%X\n", name,
             (unsigned)c.rate_mask, (unsigned)c.bits_mask, (unsigned)c.dop_max_gear, (unsigned)c.native_mask);
}

void store_devices(const uint8_t* p, size_t len) {
  unsigned n = p[0];
  if (n == 0 || n > (unsigned)NB_DEVICES_MAX) {
    write_logf("[NB-CLIENT] DEVICES count out of range (%u)\n", n);
    return;
  }
  if (len != nb_devices_size((int)n)) {
    write_logf("[NB-CLIENT] DEVICES length mismatch (count %u -> expect %u, got %u)\n", n,
               (unsigned)nb_devices_size((int)n), (unsigned)len);
    return;
  }
  NbDevices d;
  if (nb_devices_unpack(p, len, &d) != 0) return;
  char current[NB_DEVICE_NAME_SIZE];
  {
    std::lock_guard<std::mutex> lk(g_snap_mu);
    for (unsigned i = 0; i < n; ++i) nb_text_copy_safe(g_dev_names[i], NB_DEVICE_NAME_SIZE, d.names[i], NB_DEVICE_NAME_SIZE);
    g_dev_count = (int)n;
    g_dev_cur = d.current;
    if (g_snapshot.valid) {
      g_snapshot.dev_count = g_dev_count;
      g_snapshot.dev_current = g_dev_cur;
    }
    std::memcpy(current, g_dev_names[d.current < n ? d.current : 0], sizeof current);
  }
  write_logf("[NB-CLIENT] bridge endpoints: %d (current %d: %.48s)\n", (int)n, (int)d.current, current);
}

// What any wait or the pump does with a frame that is not the awaited reply.
void take_in(NetBridgeClient* nb, uint16_t type, const uint8_t* p, uint32_t len) {
  switch (type) {
    case NB_MSG_STATUS:
      if (len == NB_STATUS_SIZE) {
        nb->last_buffer_ms.store((int)nb_le32(p));
        nb->xruns.store(nb_le32(p + 12));
        nb->reports.fetch_add(1);
      }
      break;
    case NB_MSG_PLAYED: {
      uint64_t played = 0;
      if (nb_played_unpack(p, len, &played) == 0) {
        std::lock_guard<std::mutex> lk(nb->kept_mu);
        nb->played = played;
        nb->played_valid = true;
      }
      break;
    }
    case NB_MSG_CAPS:
      if (len == NB_CAPS_SIZE) store_caps(nb, p);
      break;
    case NB_MSG_DEVICES:
      if (len > 3) store_devices(p, len);
      break;
    case NB_MSG_ERROR:
      if (len > 1) set_error(nb, "bridge error frame");
      break;
    case NB_MSG_SET_FORMAT_ACK:
      ++nb->fmt_acked;
      write_logf("[NB-CLIENT] late SET_FORMAT_ACK discarded\n");
      break;
    case NB_MSG_SET_DEVICE_ACK:
      ++nb->dev_acked;
      write_logf("[NB-CLIENT] late SET_DEVICE_ACK discarded\n");
      break;
    default: break;
  }
}

enum { RX_FRAME = 1, RX_NONE = 0, RX_DEAD = -1, RX_SKIPPED = -2 };

// The one reader: completes the frame in rxbuf, waiting until `deadline` (0:
// only what is there). RX_FRAME leaves a whole frame in rxbuf (consume it with
// rx_consume); RX_SKIPPED tells that a frame too large for rxbuf was read and
// discarded; RX_NONE that it did not complete in time; RX_DEAD that the peer
// closed, the connection failed or the stream is not framed.
int rx_next(NetBridgeClient* nb, uint64_t deadline) {
  for (;;) {
    if (deadline && nb->abort.load()) return RX_NONE;
    // In slices, so an abort ends the wait soon.
    const int wait = deadline ? std::min(ms_left(deadline), kSliceMs) : 0;
    const bool more = deadline && ms_left(deadline) > kSliceMs;
    if (nb->skip_left > 0) {
      uint8_t sink[4096];
      int n = Net_Recv(nb->ctrl, sink, nb->skip_left < sizeof sink ? nb->skip_left : sizeof sink, wait);
      if (n > 0) {
        nb->skip_left -= (uint32_t)n;
        if (nb->skip_left == 0) return RX_SKIPPED;
        continue;
      }
      if (n == NET_TIMEOUT && more) continue;
      return n == NET_TIMEOUT ? RX_NONE : RX_DEAD;
    }
    if (nb->rxlen >= NB_HEADER_SIZE && nb->rxlen >= nb->frame_total) return RX_FRAME;
    size_t want = nb->rxlen < NB_HEADER_SIZE ? NB_HEADER_SIZE - nb->rxlen : nb->frame_total - nb->rxlen;
    int n = Net_Recv(nb->ctrl, nb->rxbuf + nb->rxlen, want, wait);
    if (n == NET_TIMEOUT && more) continue;
    if (n == NET_TIMEOUT) return RX_NONE;
    if (n <= 0) return RX_DEAD;
    nb->rxlen += (size_t)n;
    if (nb->rxlen == NB_HEADER_SIZE) {
      if (nb_frame_peek(nb->rxbuf, NB_HEADER_SIZE) < 0) return RX_DEAD;
      uint32_t len = nb_frame_length(nb->rxbuf);
      nb->frame_total = NB_HEADER_SIZE + (size_t)len;
      if (nb->frame_total > kRxCap) {
        nb->skip_left = len;
        nb->rxlen = nb->frame_total = 0;
        if (len == 0) return RX_SKIPPED;
      }
    }
  }
}

void rx_consume(NetBridgeClient* nb) { nb->rxlen = nb->frame_total = 0; }

void rx_frame(const NetBridgeClient* nb, uint16_t* type, const uint8_t** p, uint32_t* len) {
  nb_frame_decode(nb->rxbuf, type, p, len);
}

// Waits for a frame of type `want` that answers the newest request, taking in
// every other frame on the way. 0 with the payload copied, -1 when none came
// before the deadline or the connection died.
int await_reply(NetBridgeClient* nb, uint16_t want, uint64_t deadline, uint8_t* out, size_t* out_len) {
  for (;;) {
    int r = rx_next(nb, deadline);
    if (r == RX_SKIPPED) continue;
    if (r != RX_FRAME) return -1;
    uint16_t type = 0;
    const uint8_t* p = nullptr;
    uint32_t len = 0;
    rx_frame(nb, &type, &p, &len);
    bool mine = type == want;
    if (mine && type == NB_MSG_SET_FORMAT_ACK) mine = ++nb->fmt_acked == nb->fmt_sent;
    else if (mine && type == NB_MSG_SET_DEVICE_ACK) mine = ++nb->dev_acked == nb->dev_sent;
    else if (!mine) take_in(nb, type, p, len);
    if (type == want && !mine) write_logf("[NB-CLIENT] late reply type %u discarded\n", (unsigned)type);
    if (mine) {
      size_t n = len < kReplyCap ? len : kReplyCap;
      std::memcpy(out, p, n);
      *out_len = len;
      rx_consume(nb);
      return 0;
    }
    rx_consume(nb);
  }
}

// Sends a request and waits for its acknowledgement of `ack_size` bytes [cmd].
// A failed send marks the client not connected ("send X failed"); a missing
// reply, or one of another size, gives "bad/missing X_ACK". 0 with the reply
// in out.
int request(NetBridgeClient* nb, uint16_t type, const uint8_t* p, uint32_t len, uint16_t ack, size_t ack_size,
            uint8_t* out) {
  const char* name = type == NB_MSG_SET_FORMAT ? "SET_FORMAT" : "SET_DEVICE";
  if (send_frame_raw(nb, nb->ctrl, type, p, len) != 0) {
    set_error(nb, "send %s failed", name);
    nb->connected.store(0);
    nb->caps_valid.store(0);
    return -1;
  }
  ++(type == NB_MSG_SET_FORMAT ? nb->fmt_sent : nb->dev_sent);
  size_t got = 0;
  if (await_reply(nb, ack, now_ms() + (uint64_t)nb->cfg.reply_ms, out, &got) != 0 || got != ack_size) {
    set_error(nb, "bad/missing %s_ACK", name);
    return -1;
  }
  return 0;
}

int connect_core(NetBridgeClient* nb, const char* host, bool with_audio) {
  if (!nb || !host || !*host) return -1;
  Net_Init();
  close_sockets(nb);
  std::snprintf(nb->host, sizeof nb->host, "%s", host);
  nb->fmt_sent = nb->fmt_acked = nb->dev_sent = nb->dev_acked = 0;
  std::string why;
  nb->ctrl = Net_TcpConnectHost(host, nb->cfg.ctrl_port, nb->cfg.connect_ms, &why);
  if (nb->ctrl == NET_INVALID) {
    set_error_k(nb, NB_ERRK_UNREACHABLE, "connect control port %u failed", (unsigned)nb->cfg.ctrl_port);
    return -1;
  }
  Net_SetNoDelay(nb->ctrl, true);
  Net_SetTimeouts(nb->ctrl, nb->cfg.io_ms, nb->cfg.io_ms);
  auto fail = [&](int kind, const char* text) {
    set_error_k(nb, kind, "%s", text);
    close_sockets(nb);
    write_logf("[NB-CLIENT] connect %s failed: %s\n", host, text);
    return -1;
  };
  char version[16];
  {
    std::lock_guard<std::mutex> lk(g_version_mu);
    std::memcpy(version, g_client_version, sizeof version);
  }
  if (send_hello(nb, nb->ctrl, 0, kControlName, version) != 0) return fail(NB_ERRK_UNREACHABLE, "send HELLO failed");
  const uint64_t deadline = now_ms() + (uint64_t)nb->cfg.reply_ms;
  uint8_t reply[kReplyCap];
  size_t len = 0;
  NbHelloAck ack{};
  if (await_reply(nb, NB_MSG_HELLO_ACK, deadline, reply, &len) != 0 || nb_hello_ack_unpack(reply, len, &ack) != 0)
    return fail(NB_ERRK_BUSY, "bad/missing HELLO_ACK");
  if (ack.status == NB_HELLO_BUSY) return fail(NB_ERRK_BUSY, "bridge busy (another session)");
  if (ack.status != NB_HELLO_OK) return fail(NB_ERRK_BUSY, "bridge rejected HELLO");
  nb->session_id = ack.session_id;
  if (await_reply(nb, NB_MSG_CAPS, deadline, reply, &len) != 0 || len != NB_CAPS_SIZE)
    return fail(NB_ERRK_BUSY, "bad/missing CAPS");
  store_caps(nb, reply);
  if (await_reply(nb, NB_MSG_DEVICES, deadline, reply, &len) != 0)
    write_logf("[NB-CLIENT] bridge sent no DEVICES list (older bridge?)\n");
  else if (len > 3)
    store_devices(reply, len);
  snapshot_store(nb);
  if (with_audio) {
    nb->audio = Net_TcpConnectHost(host, nb->cfg.audio_port, nb->cfg.connect_ms, &why);
    if (nb->audio == NET_INVALID) {
      char text[64];
      std::snprintf(text, sizeof text, "connect audio port %u failed", (unsigned)nb->cfg.audio_port);
      return fail(NB_ERRK_UNREACHABLE, text);
    }
    Net_SetNoDelay(nb->audio, true);
    Net_SetTimeouts(nb->audio, nb->cfg.io_ms, nb->cfg.io_ms);
    if (send_hello(nb, nb->audio, (uint16_t)(nb->session_id & 0xFFFF), kAudioName, "") != 0)
      return fail(NB_ERRK_NONE, "send audio HELLO failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    // The reports of another session tell nothing of what this one played.
    std::lock_guard<std::mutex> lk(nb->kept_mu);
    nb->report_valid = false;
    nb->sent_at_pump = nb->sent_at_pump2 = nb->report_base = nb->sent;
    nb->played_valid = false;
    nb->session_sent = nb->sent;
  }
  nb->connected.store(1);
  clear_error(nb);
  char name[64];
  NbClient_DeviceName(nb, name, sizeof name);
  write_logf("[NB-CLIENT] connected %s (dev='%s' rates=0x%02X bits=0x%X dop=%u native=0x%X session=%u)\n", host, name,
             (unsigned)nb->rate_mask.load(), (unsigned)nb->bits_mask.load(), (unsigned)nb->dop_max_gear.load(),
             (unsigned)nb->native_mask.load(), (unsigned)nb->session_id);
  return 0;
}

bool control_ready(const NetBridgeClient* nb) { return nb && nb->connected.load() && nb->ctrl != NET_INVALID; }

// ---- what was sent, kept ------------------------------------------------------------

// Nothing sent before this point may be sent again (a flush, another stream).
void keep_forget(NetBridgeClient* nb) {
  std::lock_guard<std::mutex> lk(nb->kept_mu);
  nb->kept_len = nb->kept_head = 0;
  nb->report_valid = false;
  nb->sent_at_pump = nb->sent_at_pump2 = nb->report_base = nb->sent;
}

// The stream armed: frames of its size, kKeepMs of it kept. Another stream
// than the last discards what was kept (the receiver drops it too).
void keep_arm(NetBridgeClient* nb, int type, int rate, int gear) {
  std::lock_guard<std::mutex> lk(nb->kept_mu);
  const bool same = type == nb->armed_type && rate == nb->armed_rate && gear == nb->armed_gear;
  nb->armed_type = type;
  nb->armed_rate = rate;
  nb->armed_gear = gear;
  nb->unit = type == NB_STREAM_DSD ? NB_DSD_FRAME_BYTES : NB_PCM_FRAME_BYTES;
  nb->bytes_per_ms = nb_bytes_per_ms(type == NB_STREAM_DSD, rate, gear);
  size_t cap = (size_t)(nb->bytes_per_ms * kKeepMs) / nb->unit * nb->unit;
  if (cap > nb->kept.size()) {
    try {
      nb->kept.resize(cap);
    } catch (...) {
      cap = 0;
    }
  }
  if (same && cap == nb->kept_cap) return;
  nb->kept_cap = cap;
  nb->kept_len = nb->kept_head = 0;
  nb->report_valid = false;
  nb->sent_at_pump = nb->sent_at_pump2 = nb->report_base = nb->sent;
}

// A payload handed to the audio connection (whole frames), kept whether or
// not it arrives.
void keep_sent(NetBridgeClient* nb, const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> lk(nb->kept_mu);
  nb->sent += n;
  const size_t cap = nb->kept_cap;
  if (cap == 0) return;
  if (n > cap) {
    p += n - cap;
    n = cap;
  }
  size_t at = nb->kept_head;
  for (size_t done = 0; done < n;) {
    size_t k = std::min(n - done, cap - at);
    std::memcpy(nb->kept.data() + at, p + done, k);
    done += k;
    at = (at + k) % cap;
  }
  nb->kept_head = at;
  nb->kept_len = std::min(cap, nb->kept_len + n);
}

// The newest `n` kept bytes, oldest first [kept_mu].
void keep_tail(const NetBridgeClient* nb, size_t n, uint8_t* out) {
  const size_t cap = nb->kept_cap;
  size_t at = (nb->kept_head + cap - n) % cap;
  for (size_t done = 0; done < n;) {
    size_t k = std::min(n - done, cap - at);
    std::memcpy(out + done, nb->kept.data() + at, k);
    done += k;
    at = (at + k) % cap;
  }
}

// Sends audio payload bytes produced by `pack` in frames that fit the
// receiver's buffer. unit = bytes of one indivisible group.
template <typename Pack>
int send_audio(NetBridgeClient* nb, uint16_t type, size_t total, size_t unit, Pack pack) {
  const size_t per_frame = (kTxCap - NB_HEADER_SIZE) / unit * unit;
  for (size_t done = 0; done < total;) {
    size_t n = total - done < per_frame ? total - done : per_frame;
    nb_frame_header_put(nb->tx.data(), type, (uint32_t)n);
    pack(done / unit, n / unit, nb->tx.data() + NB_HEADER_SIZE);
    keep_sent(nb, nb->tx.data() + NB_HEADER_SIZE, n);
    size_t sent = 0;
    if (Net_SendAll(nb->audio, nb->tx.data(), n + NB_HEADER_SIZE, nb->cfg.io_ms, &sent) != (int)(n + NB_HEADER_SIZE)) {
      int e = errno ? errno : ENOTCONN;
      g_send_errno.store(e);
      set_error(nb, "audio send failed (errno %d)", e);
      nb->audio_broken.store(1);
      Net_Close(nb->audio);
      nb->audio = NET_INVALID;
      return -1;
    }
    done += n;
  }
  return 0;
}

}  // namespace

// ---- public ---------------------------------------------------------------------------

NetBridgeClient* NbClient_Create(void) {
  auto* nb = new (std::nothrow) NetBridgeClient;
  if (!nb) return nullptr;
  try {
    nb->tx.assign(kTxCap, 0);
  } catch (...) {
    delete nb;
    return nullptr;
  }
  nb->cfg = nb_net_config();
  return nb;
}

void NbClient_Destroy(NetBridgeClient* nb) {
  if (!nb) return;
  close_sockets(nb);
  delete nb;
}

void NbClient_Disconnect(NetBridgeClient* nb) {
  if (!nb) return;
  std::lock_guard<std::mutex> lk(nb->cmd);
  close_sockets(nb);
}

int NbClient_IsConnected(const NetBridgeClient* nb) { return control_ready(nb) ? 1 : 0; }

int NbClient_DiscoverListenMs(void) { return nb_net_config().beacon_ms * 3 / 2; }

void NbClient_SetAbort(NetBridgeClient* nb, int on) {
  if (nb) nb->abort.store(on ? 1 : 0);
}

int NbClient_Discover(char hosts[][64], int max_hosts, int timeout_ms, const std::atomic<int>* abort) {
  Net_Init();
  NbNetConfig cfg = nb_net_config();
  std::string err;
  NetSock s = Net_UdpOpen(0, cfg.beacon_port, true, &err);
  if (s == NET_INVALID) return 0;
  int found = 0;
  const uint64_t end = now_ms() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0);
  while (found < max_hosts && hosts && !(abort && abort->load())) {
    int left = ms_left(end);
    if (left <= 0) break;
    char text[512];
    int n = Net_RecvFrom(s, text, sizeof text - 1, std::min(left, kSliceMs), nullptr);
    if (n <= 0) continue;
    text[n] = '\0';
    char addr[64];
    uint32_t ip = 0;
    // Only a dotted IPv4 address counts: a beacon names no host to resolve.
    if (!nb_beacon_address(text, (size_t)n, addr, sizeof addr) || !NetAddr_ParseIpv4(addr, &ip)) continue;
    bool seen = false;
    for (int i = 0; i < found && !seen; ++i) seen = std::strcmp(hosts[i], addr) == 0;
    if (!seen) std::snprintf(hosts[found++], 64, "%s", addr);
  }
  Net_Close(s);
  return found;
}

int NbClient_Connect(NetBridgeClient* nb, const char* host) { return connect_core(nb, host, true); }
int NbClient_ConnectCtrl(NetBridgeClient* nb, const char* host) { return connect_core(nb, host, false); }

namespace {

// What an accepted SET_FORMAT_ACK must say of the stream asked for: PCM at
// that rate in 24-bit PCM; DSD of that gear as DoP at its carrier rate, or
// native at the carrier or the bit rate.
bool ack_confirms(int stream_type, int rate, int gear, const NbSetFormatAck& ack) {
  if (stream_type == NB_STREAM_PCM)
    return ack.container == NB_CONTAINER_PCM && (int)ack.rate == rate && ack.bits == 24;
  const int carrier = nb_dop_carrier_rate(gear);
  if (carrier <= 0) return false;
  if (ack.container == NB_CONTAINER_DOP) return (int)ack.rate == carrier;
  if (ack.container == NB_CONTAINER_NATIVE) return (int)ack.rate == carrier || (int)ack.rate == carrier * 16;
  return false;
}

}  // namespace

int NbClient_SetFormat(NetBridgeClient* nb, int stream_type, int rate, int bits, int channels, int dsd_gear) {
  if (!nb) return -1;
  if (!control_ready(nb)) {
    set_error(nb, "not connected");
    return -1;
  }
  std::lock_guard<std::mutex> lk(nb->cmd);
  NbSetFormat f{(uint8_t)stream_type, (uint8_t)channels, (uint32_t)rate, (uint8_t)bits, (uint8_t)dsd_gear, 0};
  uint8_t p[NB_SET_FORMAT_SIZE];
  nb_set_format_pack(&f, p, sizeof p);
  uint8_t reply[kReplyCap];
  NbSetFormatAck ack{};
  if (request(nb, NB_MSG_SET_FORMAT, p, sizeof p, NB_MSG_SET_FORMAT_ACK, NB_SET_FORMAT_ACK_SIZE, reply) != 0) return -1;
  nb_set_format_ack_unpack(reply, NB_SET_FORMAT_ACK_SIZE, &ack);
  if (ack.error == NB_FMT_OK && !ack_confirms(stream_type, rate, dsd_gear, ack)) {
    write_logf("[NB-CLIENT] SET_FORMAT_ACK does not confirm the stream asked for (%s %dHz gear=%d): container=%u "
               "rate=%u bits=%u - refused\n",
               stream_type ? "DSD" : "PCM", rate, dsd_gear, (unsigned)ack.container, (unsigned)ack.rate,
               (unsigned)ack.bits);
    set_error(nb, "bridge confirmed another format (container %u, %u Hz, %u bits)", (unsigned)ack.container,
              (unsigned)ack.rate, (unsigned)ack.bits);
    return -1;
  }
  if (ack.error == NB_FMT_OK) {
    keep_arm(nb, stream_type ? NB_STREAM_DSD : NB_STREAM_PCM, rate, dsd_gear);
    nb->channels = channels;
    nb->is_dsd.store(stream_type ? 1 : 0);
    nb->container.store(ack.container);
    nb->bits = ack.bits;
    nb->rate = (int)ack.rate;
    nb->dsd_gear = dsd_gear;
    write_logf("[NB-CLIENT] SET_FORMAT ok: %s %dHz/%dbit ch=%d gear=%d container=%s actual=%d\n",
               stream_type ? "DSD" : "PCM", rate, bits, channels, dsd_gear,
               ack.container == NB_CONTAINER_NATIVE ? "native" : ack.container == NB_CONTAINER_DOP ? "DoP" : "PCM",
               (int)ack.rate);
    return 0;
  }
  write_logf("[NB-CLIENT] SET_FORMAT rejected err=%u (%s %dHz) - bridge caps: rates=0x%02X bits=0x%X dop=%u\n",
             (unsigned)ack.error, stream_type ? "DSD" : "PCM", rate, (unsigned)nb->rate_mask.load(),
             (unsigned)nb->bits_mask.load(), (unsigned)nb->dop_max_gear.load());
  switch (ack.error) {
    case NB_FMT_UNSUPPORTED: set_error(nb, "format unsupported by bridge"); break;
    case NB_FMT_BUSY: set_error(nb, "bridge endpoint busy (held by another app)"); break;
    case NB_FMT_OPEN_FAILED: set_error(nb, "bridge stream rebuild failed"); break;
    default: set_error(nb, "SET_FORMAT rejected"); break;
  }
  return -1;
}

int NbClient_SetDevice(NetBridgeClient* nb, int sel) {
  if (!control_ready(nb)) return -1;
  std::lock_guard<std::mutex> lk(nb->cmd);
  NbSetDevice d{(uint8_t)sel};
  uint8_t p[NB_SET_DEVICE_SIZE];
  nb_set_device_pack(&d, p, sizeof p);
  uint8_t reply[kReplyCap];
  NbSetDeviceAck ack{};
  if (request(nb, NB_MSG_SET_DEVICE, p, sizeof p, NB_MSG_SET_DEVICE_ACK, NB_SET_DEVICE_ACK_SIZE, reply) != 0) return -1;
  nb_set_device_ack_unpack(reply, NB_SET_DEVICE_ACK_SIZE, &ack);
  {
    std::lock_guard<std::mutex> sl(g_snap_mu);
    g_dev_cur = ack.current;
  }
  if (ack.error != NB_DEV_OK) {
    set_error(nb, "bridge rejected device index");
    return -1;
  }
  // The CAPS and DEVICES of the new endpoint follow; the first of them ends the wait.
  const uint64_t deadline = now_ms() + (uint64_t)nb->cfg.reply_ms * 3 / 4;
  for (;;) {
    int r = rx_next(nb, deadline);
    if (r == RX_SKIPPED) continue;
    if (r != RX_FRAME) break;
    uint16_t type = 0;
    const uint8_t* fp = nullptr;
    uint32_t flen = 0;
    rx_frame(nb, &type, &fp, &flen);
    bool ends = (type == NB_MSG_CAPS && flen == NB_CAPS_SIZE) || (type == NB_MSG_DEVICES && flen > 3);
    take_in(nb, type, fp, flen);
    rx_consume(nb);
    if (ends) break;
  }
  char name[NB_DEVICE_NAME_SIZE];
  {
    std::lock_guard<std::mutex> sl(g_snap_mu);
    std::memcpy(name, g_dev_names[ack.current < g_dev_count ? ack.current : 0], sizeof name);
  }
  write_logf("[NB-CLIENT] bridge endpoint switched to %d (%.48s)\n", (int)ack.current, name);
  return 0;
}

int NbClient_SendPCM24(NetBridgeClient* nb, const float* in, int frames, int ch) {
  if (!nb || !in || frames <= 0 || ch <= 0 || !nb->connected.load() || nb->audio == NET_INVALID) return -1;
  const size_t unit = (size_t)ch * 3;
  return send_audio(nb, NB_MSG_PCM_DATA, (size_t)frames * unit, unit, [&](size_t first, size_t count, uint8_t* out) {
    nb_pack_pcm24(in + first * (size_t)ch, count * (size_t)ch, out);
  });
}

int NbClient_SendDSD(NetBridgeClient* nb, const float* bits, int dsd_frames, int ch) {
  if (!nb || !bits || dsd_frames <= 0 || ch <= 0 || !nb->connected.load() || nb->audio == NET_INVALID) return -1;
  if (dsd_frames < 8) return 0;
  const size_t groups = (size_t)dsd_frames / 8;
  const size_t unit = (size_t)ch;  // one byte per channel per group
  return send_audio(nb, NB_MSG_DSD_DATA, groups * unit, unit, [&](size_t first, size_t count, uint8_t* out) {
    nb_pack_dsd(bits + first * 8 * (size_t)ch, count * 8, ch, out);
  });
}

int NbClient_SendFlush(NetBridgeClient* nb) {
  if (!nb || !nb->connected.load()) return -1;
  keep_forget(nb);
  return send_frame_raw(nb, nb->audio, NB_MSG_FLUSH, nullptr, 0);
}

uint64_t NbClient_UnplayedBytes(const NetBridgeClient* nb) {
  if (!nb) return 0;
  std::lock_guard<std::mutex> lk(nb->kept_mu);
  if (nb->played_valid) {
    // All sent since the session began that its device has not played:
    // what is on the way, in its ring and in the device. Too much only by
    // what it played since its last report.
    const uint64_t session = nb->sent - nb->session_sent;
    uint64_t n = session > nb->played ? session - nb->played : 0;
    n = (n + nb->unit - 1) / nb->unit * nb->unit;
    return std::min<uint64_t>(n, nb->kept_len);
  }
  if (!nb->report_valid) return nb->kept_len;
  // The report's ms are rounded down: one more keeps its last part.
  uint64_t n = ((uint64_t)nb->report_ms + 1) * nb->bytes_per_ms + (nb->sent - nb->report_base);
  n = (n + nb->unit - 1) / nb->unit * nb->unit;
  return std::min<uint64_t>(n, nb->kept_len);
}

int64_t NbClient_Resend(NetBridgeClient* nb, uint64_t bytes, int flush_first) {
  if (!nb || !nb->connected.load() || nb->audio == NET_INVALID) return -1;
  std::vector<uint8_t> tail;
  uint16_t type = NB_MSG_PCM_DATA;
  {
    std::lock_guard<std::mutex> lk(nb->kept_mu);
    size_t n = (size_t)std::min<uint64_t>((bytes + nb->unit - 1) / nb->unit * nb->unit, nb->kept_len);
    if (n == 0 && !flush_first) return 0;
    try {
      tail.resize(n);
    } catch (...) {
      set_error(nb, "OOM tx buffer");
      return -1;
    }
    keep_tail(nb, n, tail.data());
    type = nb->armed_type == NB_STREAM_DSD ? NB_MSG_DSD_DATA : NB_MSG_PCM_DATA;
  }
  if (flush_first && send_frame_raw(nb, nb->audio, NB_MSG_FLUSH, nullptr, 0) != 0) return -1;
  const size_t per_frame = (kTxCap - NB_HEADER_SIZE) / NB_PCM_FRAME_BYTES * NB_PCM_FRAME_BYTES;
  for (size_t done = 0; done < tail.size();) {
    const size_t n = std::min(tail.size() - done, per_frame);
    if (send_frame_raw(nb, nb->audio, type, tail.data() + done, (uint32_t)n) != 0) {
      set_error(nb, "audio send failed (errno %d)", g_send_errno.load());
      nb->audio_broken.store(1);
      Net_Close(nb->audio);
      nb->audio = NET_INVALID;
      return -1;
    }
    done += n;
  }
  {
    std::lock_guard<std::mutex> lk(nb->kept_mu);
    nb->sent += tail.size();
  }
  return (int64_t)tail.size();
}

uint64_t NbClient_BytesPerMs(const NetBridgeClient* nb) {
  if (!nb) return 0;
  std::lock_guard<std::mutex> lk(nb->kept_mu);
  return nb->bytes_per_ms;
}

unsigned int NbClient_Reports(const NetBridgeClient* nb) { return nb ? nb->reports.load() : 0; }

int NbClient_SendStop(NetBridgeClient* nb) {
  if (!nb || !nb->connected.load()) return -1;
  return send_frame_raw(nb, nb->ctrl, NB_MSG_STOP, nullptr, 0);
}

int NbClient_ReconnectAudio(NetBridgeClient* nb) {
  if (!nb || !nb->connected.load() || !nb->host[0]) return -1;
  Net_Close(nb->audio);
  nb->audio = NET_INVALID;
  std::string why;
  NetSock s = Net_TcpConnectHost(nb->host, nb->cfg.audio_port, nb->cfg.connect_ms / 2, &why);
  if (s == NET_INVALID) {
    set_error(nb, "reconnect audio port %u failed", (unsigned)nb->cfg.audio_port);
    return -1;
  }
  Net_SetNoDelay(s, true);
  Net_SetTimeouts(s, nb->cfg.io_ms, nb->cfg.io_ms);
  if (send_hello(nb, s, (uint16_t)(nb->session_id & 0xFFFF), kAudioName, "") != 0) {
    Net_Close(s);
    set_error(nb, "audio HELLO failed after reconnect");
    return -1;
  }
  nb->audio = s;
  clear_error(nb);
  nb->audio_broken.store(0);
  return 0;
}

int NbClient_PumpStatus(NetBridgeClient* nb) {
  if (!control_ready(nb)) return -1;
  std::lock_guard<std::mutex> lk(nb->cmd);
  for (;;) {
    int r = rx_next(nb, 0);
    if (r == RX_NONE) {
      // A report first read now left the receiver after the last pump at
      // the earliest; what was sent a pump period before that had arrived
      // (on any network faster than the period), and what came after may
      // still have been on its way.
      std::lock_guard<std::mutex> kl(nb->kept_mu);
      const uint32_t seen = nb->reports.load();
      if (seen != nb->reports_seen) {
        nb->reports_seen = seen;
        nb->report_ms = (uint32_t)nb->last_buffer_ms.load();
        nb->report_base = nb->sent_at_pump2;
        nb->report_valid = true;
      }
      nb->sent_at_pump2 = nb->sent_at_pump;
      nb->sent_at_pump = nb->sent;
      return 0;
    }
    if (r != RX_FRAME) return -1;
    uint16_t type = 0;
    const uint8_t* p = nullptr;
    uint32_t len = 0;
    rx_frame(nb, &type, &p, &len);
    take_in(nb, type, p, len);
    rx_consume(nb);
  }
}

int NbClient_AudioBroken(const NetBridgeClient* nb) { return nb ? nb->audio_broken.load() : 0; }

const char* NbClient_GetError(const NetBridgeClient* nb) {
  thread_local char copy[160];
  copy[0] = '\0';
  if (!nb) return copy;
  std::lock_guard<std::mutex> lk(nb->info_mu);
  std::memcpy(copy, nb->err, sizeof copy);
  return copy;
}

NbErrKind NbClient_GetErrorKind(const NetBridgeClient* nb) {
  if (!nb) return NB_ERRK_NONE;
  std::lock_guard<std::mutex> lk(nb->info_mu);
  return (NbErrKind)nb->err_kind;
}

int NbClient_HasCaps(const NetBridgeClient* nb) { return nb ? nb->caps_valid.load() : 0; }
uint32_t NbClient_RateMask(const NetBridgeClient* nb) { return nb ? nb->rate_mask.load() : 0; }
uint8_t NbClient_BitsMask(const NetBridgeClient* nb) { return nb ? nb->bits_mask.load() : 0; }
uint8_t NbClient_NativeMask(const NetBridgeClient* nb) { return nb ? nb->native_mask.load() : 0; }
int NbClient_DopMaxGear(const NetBridgeClient* nb) { return nb ? nb->dop_max_gear.load() : 0; }
int NbClient_IsDSD(const NetBridgeClient* nb) { return nb ? nb->is_dsd.load() : 0; }
int NbClient_GetContainer(const NetBridgeClient* nb) { return nb ? nb->container.load() : 0; }
int NbClient_LastBufferMs(const NetBridgeClient* nb) { return nb ? nb->last_buffer_ms.load() : 0; }
unsigned int NbClient_Xruns(const NetBridgeClient* nb) { return nb ? nb->xruns.load() : 0; }

int NbClient_DeviceName(const NetBridgeClient* nb, char* out, int cap) {
  if (!nb || !out || cap <= 0) return -1;
  std::lock_guard<std::mutex> lk(nb->info_mu);
  std::snprintf(out, (size_t)cap, "%s", nb->device_name);
  return 0;
}

int NbClient_MaxRateHz(const NetBridgeClient* nb) {
  if (!nb || !nb->caps_valid.load()) return 0;
  uint32_t m = nb->rate_mask.load();
  for (int i = kNbRateCount - 1; i >= 0; --i)
    if (m & (1u << i)) return kNbRateTable[i];
  return 0;
}

int NbClient_GetSnapshot(NbCapsSnapshot* out, int cap) {
  if (!out || cap < 1) return 0;
  std::lock_guard<std::mutex> lk(g_snap_mu);
  std::memset(out, 0, (size_t)cap);
  if (!g_snapshot.valid) return 0;
  size_t n = (size_t)cap < sizeof g_snapshot ? (size_t)cap : sizeof g_snapshot;
  std::memcpy(out, &g_snapshot, n);
  return g_snapshot.valid;
}

int NbClient_SharedDevCount(void) {
  std::lock_guard<std::mutex> lk(g_snap_mu);
  return g_dev_count;
}

int NbClient_SharedDevCurrent(void) {
  std::lock_guard<std::mutex> lk(g_snap_mu);
  return g_dev_cur;
}

const char* NbClient_SharedDevName(int i) {
  thread_local char copy[NB_DEVICE_NAME_SIZE];
  std::lock_guard<std::mutex> lk(g_snap_mu);
  if (i < 0 || i >= g_dev_count) return nullptr;
  std::memcpy(copy, g_dev_names[i], sizeof copy);
  return copy;
}

void NbClient_SetClientVersion(const char* version) {
  std::lock_guard<std::mutex> lk(g_version_mu);
  std::snprintf(g_client_version, sizeof g_client_version, "%s", version ? version : "");
}
