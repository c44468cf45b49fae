// SSDP discovery: alive bursts, M-SEARCH answers and the goodbye. Runs on the
// server thread, which owns the SSDP socket.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "renderers/dlna_renderer_internal.h"
#include "renderers/dlna_text.h"

namespace dlna {

const char* const kSsdpNt[kSsdpNtCount] = {
    "upnp:rootdevice",
    "urn:schemas-upnp-org:device:MediaRenderer:1",
    "urn:schemas-upnp-org:service:AVTransport:1",
    "urn:schemas-upnp-org:service:RenderingControl:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
    "urn:tencent-com:service:QPlay:1",
};

namespace {

// Sent in NOTIFY and in search answers alike. The alive interval from ssdp_arm_timer has to stay
// below this many seconds, or control points drop the device between two bursts.
constexpr int kMaxAge = 1800;
constexpr int kTtl = 4;

// Maps byte for byte, so an offset found in the result is also valid in the original text;
// ssdp_handle_datagram relies on that. The cast to unsigned char is needed because tolower is
// undefined for negative values.
std::string lower(const char* s) {
  std::string out(s ? s : "");
  for (char& c : out) c = (char)std::tolower((unsigned char)c);
  return out;
}

}  // namespace

// An nt that already begins with "uuid:" is the complete USN. Otherwise the device id comes first:
// with r->uuid "uuid:1", "upnp:rootdevice" gives "uuid:1::upnp:rootdevice".
std::string ssdp_usn(const DLNARenderer* r, const char* nt) {
  if (std::strncmp(nt, "uuid:", 5) == 0) return nt;
  return std::string(r->uuid) + "::" + nt;
}

std::string ssdp_notify_text(const DLNARenderer* r, const char* nt, const char* nts) {
  return strf(
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:%u\r\nCACHE-CONTROL: max-age=%d\r\nDATE: %s\r\n"
      "LOCATION: http://%s:%d/description.xml\r\nNT: %s\r\nNTS: %s\r\n"
      "SERVER: Windows/10 UPnP/1.1 Sonaveil/1.0 QPlay/2.0\r\nUSN: %s\r\n\r\n",
      r->ssdp_port.load(), kMaxAge, format_date_header().c_str(), r->local_ip, (int)r->http_port.load(), nt, nts,
      ssdp_usn(r, nt).c_str());
}

std::string ssdp_response_text(const DLNARenderer* r, const char* st) {
  return strf(
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nDATE: %s\r\nEXT:\r\n"
      "LOCATION: http://%s:%d/description.xml\r\nSERVER: Windows/10 UPnP/1.1 Sonaveil/1.0\r\nST: %s\r\nUSN: %s\r\n\r\n",
      kMaxAge, format_date_header().c_str(), r->local_ip, (int)r->http_port.load(), st, ssdp_usn(r, st).c_str());
}

// Returns the targets to answer, one per response. They are pushed in the spelling of our own
// table, not in the letter case the search used. The datagram must be NUL-terminated; if the 19
// compared characters match, index 19 is at worst that terminator.
std::vector<std::string> ssdp_msearch_targets(const DLNARenderer* r, const char* datagram, bool* is_search) {
  std::vector<std::string> out;
  // A search as UPnP writes it: the request line, MAN "ssdp:discover" and
  // one ST. The ST alone says what is asked, matched whole (letter case
  // ignored, as some control points change it).
  std::string man, st;
  bool search = strncasecmp(datagram, "M-SEARCH * HTTP/1.1", 19) == 0 && (datagram[19] == '\r' || datagram[19] == '\n') &&
                request_header(datagram, "MAN", &man) && strcasecmp(man.c_str(), "\"ssdp:discover\"") == 0 &&
                request_header(datagram, "ST", &st);
  // Lets the caller tell a datagram that is no search from a search for something this device does
  // not offer; the returned list is empty in both cases.
  if (is_search) *is_search = search;
  if (!search) return out;
  if (strcasecmp(st.c_str(), "ssdp:all") == 0) {
    for (const char* nt : kSsdpNt) out.push_back(nt);
    out.push_back(r->uuid);
    return out;
  }
  for (const char* nt : kSsdpNt) {
    if (strcasecmp(st.c_str(), nt) == 0) out.push_back(nt);
  }
  if (strcasecmp(st.c_str(), r->uuid) == 0) out.push_back(r->uuid);
  return out;
}

// A token bucket per sender address, where one answer costs one token. "ssdp:all" costs 7 (six
// types and the uuid), so a full bucket of 24 serves three such searches at once and keeps 3
// tokens. The fourth is refused until 4 more have come in, about 333 ms at 12 per second.
bool ssdp_rate_allows(DLNARenderer* r, uint32_t sender, int answers, uint64_t now, bool* first_refusal) {
  if (first_refusal) *first_refusal = false;
  constexpr double kBurst = 24, kPerSecond = 12;
  SsdpSender* slot = nullptr;
  SsdpSender* oldest = &r->ssdp_senders[0];
  for (SsdpSender& s : r->ssdp_senders) {
    if (s.ip == sender && s.at) {
      slot = &s;
      break;
    }
    // Unused slots have at == 0 and therefore win this comparison first. When the table is full,
    // the sender heard from least recently loses its slot.
    if (s.at < oldest->at) oldest = &s;
  }
  if (!slot) {
    slot = oldest;
    *slot = SsdpSender{sender, kBurst, now};
  }
  // Refills for the time since the last search and caps at the burst size, so a long silence does
  // not save up more than 24 tokens.
  slot->tokens = std::min(kBurst, slot->tokens + (double)(now - slot->at) * kPerSecond / 1000.0);
  // Zero marks an unused slot, so a clock reading of 0 is stored as 1.
  slot->at = now ? now : 1;
  if (slot->tokens < answers) {
    // True just for the first refusal in a row; the flag is cleared again when a search is
    // granted. A refusal takes no tokens, so the refill goes on during a flood.
    if (first_refusal) *first_refusal = !slot->refusing;
    slot->refusing = true;
    return false;
  }
  slot->tokens -= answers;
  slot->refusing = false;
  return true;
}

// Opens the socket and returns it without storing it; the sending and receiving functions here
// read r->ssdp_socket, which the caller has to set. Failures after the open are logged and
// tolerated.
NetSock ssdp_open(DLNARenderer* r) {
  unsigned port = r->ssdp_port.load();
  std::string err;
  NetSock s = Net_UdpOpen(0, (uint16_t)port, true, &err);
  if (s == NET_INVALID) {
    dlna_logf("[DLNA-SSDP] WARN: bind :%d err=%d (port may be taken)", (int)port, errno);
    // Port 0 lets the system pick a free port, so alive bursts can still be sent when the SSDP
    // port cannot be bound.
    s = Net_UdpOpen(0, 0, false, &err);
    if (s == NET_INVALID) {
      dlna_logf(
          "[DLNA-SSDP] FATAL: socket() failed err=%d; alive heartbeat DISABLED (devices will expire after max-age)",
          errno);
      return NET_INVALID;
    }
  }
  if (!Net_SetBroadcast(s, true)) dlna_logf("[DLNA-SSDP] WARN: SO_BROADCAST err=%d", errno);
  uint32_t iface = 0;
  NetAddr_ParseIpv4(r->local_ip, &iface);
  if (!Net_JoinMulticast(s, kSsdpGroup, iface))
    dlna_logf("[DLNA-SSDP] WARN: IP_ADD_MEMBERSHIP err=%d (multicast group join failed)", errno);
  if (!Net_SetMulticastTtl(s, kTtl)) dlna_logf("[DLNA-SSDP] WARN: IP_MULTICAST_TTL err=%d", errno);
  if (!Net_SetMulticastIface(s, iface))
    dlna_logf("[DLNA-SSDP] WARN: IP_MULTICAST_IF(err=%d) local_ip=%s may be invalid", errno, r->local_ip);
  dlna_logf("[DLNA-SSDP] SSDP socket OK, bound to interface IP: %s port %d", r->local_ip, (int)port);
  return s;
}

namespace {

void send_notify(DLNARenderer* r, const char* nt, const char* nts) {
  std::string text = ssdp_notify_text(r, nt, nts);
  int n = Net_SendTo(r->ssdp_socket, text.data(), text.size(), NetAddr{kSsdpGroup, (uint16_t)r->ssdp_port.load()});
  dlna_logf("[DLNA-SSDP] NOTIFY %s nt=%.60s sendto=%d err=%d", nts, nt, n, n < 0 ? errno : 0);
}

}  // namespace

// The same seven messages serve alive and goodbye; nts decides which. Does nothing without a
// socket.
void ssdp_send_burst(DLNARenderer* r, const char* nts) {
  if (r->ssdp_socket == NET_INVALID) return;
  for (const char* nt : kSsdpNt) send_notify(r, nt, nts);
  send_notify(r, r->uuid, nts);
}

// Restarts the wait with a random length, so that devices do not announce in step. A minimum of
// 1000 and a spread of 500 give 1000 to 1500 ms; the + 1 makes the upper end reachable. A negative
// spread counts as 0.
void ssdp_arm_timer(DLNARenderer* r, uint64_t now) {
  static thread_local std::minstd_rand rng((unsigned)now);
  const DlnaTimings& t = r->timings;
  r->last_notify = now;
  int spread = t.alive_spread_ms > 0 ? t.alive_spread_ms : 0;
  r->notify_interval = (uint32_t)(t.alive_min_ms + (spread ? (int)(rng() % (unsigned)(spread + 1)) : 0));
}

void ssdp_alive_timer(DLNARenderer* r, uint64_t now) {
  if (r->ssdp_socket == NET_INVALID) return;
  // The subtraction is unsigned, so now must come from the same clock as last_notify and not lie
  // before it.
  if (now - r->last_notify > r->notify_interval) {
    ssdp_send_burst(r, "ssdp:alive");
    ssdp_arm_timer(r, now);
  }
}

void ssdp_handle_datagram(DLNARenderer* r) {
  char buf[2048];
  NetAddr from{};
  // One byte is held back for the terminator that the text parsing below depends on.
  int n = Net_RecvFrom(r->ssdp_socket, buf, sizeof buf - 1, 0, &from);
  if (n <= 0) return;
  buf[n] = 0;
  // Discovery is for the local network only.
  if (!NetAddr_IsLanPeer(from.ip)) return;
  bool search = false;
  std::vector<std::string> targets = ssdp_msearch_targets(r, buf, &search);
  if (!search) return;
  std::string who = NetAddr_FormatIpv4(from.ip);
  // Each answer is larger than the search: a sender's share is bounded, so
  // the renderer is no amplifier for forged senders. A flood is logged once.
  bool first_refusal = false;
  if (!targets.empty() && !ssdp_rate_allows(r, from.ip, (int)targets.size(), now_ms(), &first_refusal)) {
    if (first_refusal) dlna_logf("[DLNA] M-SEARCH from %s ignored: too many searches", who.c_str());
    return;
  }
  std::string low = lower(buf);
  char st[96] = "(no ST)";
  // The leading newline anchors the match at a line start; a bare "st:" would also hit the end of
  // "HOST:". The 4 added below skips these four characters. This ST is for the log, while the
  // answers come from targets.
  size_t at = low.find("\nst:");
  if (at != std::string::npos) {
    const char* v = buf + at + 4;
    while (*v == ' ' || *v == '\t') v++;
    size_t len = std::strcspn(v, "\r\n");
    if (len > sizeof st - 1) len = sizeof st - 1;
    std::memcpy(st, v, len);
    st[len] = 0;
  }
  char line[300];
  clean_inline(buf, (size_t)n, line, sizeof line);
  dlna_logf("[DLNA] M-SEARCH from %s:%d: %.180s", who.c_str(), (int)from.port, line);
  dlna_logf("[DLNA] M-SEARCH ST: %s", st);
  if (targets.empty()) {
    dlna_logf("[DLNA] M-SEARCH ignored: ST does not match");
    return;
  }
  for (const std::string& t : targets) {
    std::string text = ssdp_response_text(r, t.c_str());
    Net_SendTo(r->ssdp_socket, text.data(), text.size(), from);
    dlna_logf("[DLNA] SSDP response: ST=%s to=%s:%d", t.c_str(), who.c_str(), (int)from.port);
  }
}

}  // namespace dlna
