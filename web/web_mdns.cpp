// The mDNS responder: announces "<label>.local" with the console's address
// and an "_http._tcp" service instance pointing at its port, and answers
// questions for those names (and the service enumeration) from senders on
// our own links. No cache, no probing. As RFC 6762 has it, queries from
// port 5353 get a multicast response (unicast when a question asks for it)
// with no question section and ID 0; one-shot resolvers (a plain DNS client
// on another port) get a unicast reply that echoes the query ID and the
// question. Everything leaves with IP TTL 255.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

#include "base/process_log.h"
#include "web/web_console_internal.h"

std::atomic<int> g_mdns_state{0};
MdnsNames g_md;

namespace {

constexpr uint32_t kGroup = (224u << 24) | 251u;  // 224.0.0.251
constexpr uint32_t kTtl = 120;
constexpr int kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28, kTypeSrv = 33, kTypeNsec = 47,
              kTypeAny = 255;

NetSock g_mdns = NET_INVALID;  // [main] opened before, closed after the thread
std::thread g_md_thread;
uint16_t g_md_port = 5353;     // [main]

struct Packet {
  uint8_t* p;
  size_t cap, len = 0;
  bool ok = true;
  void u8(unsigned v) {
    if (len + 1 > cap) {
      ok = false;
      return;
    }
    p[len++] = (uint8_t)v;
  }
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v & 0xFF);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void bytes(const void* b, size_t n) {
    if (len + n > cap) {
      ok = false;
      return;
    }
    std::memcpy(p + len, b, n);
    len += n;
  }
  // A dotted name as labels; every label 1..63 bytes, else the name fails.
  void name(const std::string& n) {
    size_t i = 0;
    while (i < n.size()) {
      size_t j = n.find('.', i);
      if (j == std::string::npos) j = n.size();
      size_t l = j - i;
      if (l < 1 || l > 63) {
        ok = false;
        return;
      }
      u8((unsigned)l);
      bytes(n.data() + i, l);
      i = j + 1;
    }
    u8(0);
  }
};

enum Rec { REC_PTR, REC_A, REC_SRV, REC_TXT, REC_NSEC, REC_SERVICES };

// The DNS-SD service enumeration name (RFC 6763, section 9).
const std::string kServicesName = "_services._dns-sd._udp.local";

// Appends one record; false (and the packet as it was) when it does not fit.
bool add_record(Packet* pk, const MdnsNames& n, Rec r) {
  Packet t = *pk;
  auto header = [&](const std::string& owner, int type) {
    t.name(owner);
    t.u16((unsigned)type);
    t.u16(1);  // IN, no cache-flush bit
    t.u32(kTtl);
  };
  auto rdata = [&](const std::function<void(Packet&)>& body) {
    size_t at = t.len;
    t.u16(0);
    size_t start = t.len;
    body(t);
    if (!t.ok) return;
    size_t rl = t.len - start;
    t.p[at] = (uint8_t)(rl >> 8);
    t.p[at + 1] = (uint8_t)(rl & 0xFF);
  };
  switch (r) {
    case REC_PTR:
      header(n.service, kTypePtr);
      rdata([&](Packet& q) { q.name(n.instance); });
      break;
    case REC_SERVICES:
      header(kServicesName, kTypePtr);
      rdata([&](Packet& q) { q.name(n.service); });
      break;
    case REC_A:
      header(n.fqdn, kTypeA);
      rdata([&](Packet& q) { q.u32(n.ip); });
      break;
    case REC_SRV:
      header(n.instance, kTypeSrv);
      rdata([&](Packet& q) {
        q.u16(0);
        q.u16(0);
        q.u16(n.port);
        q.name(n.fqdn);
      });
      break;
    case REC_TXT:
      header(n.instance, kTypeTxt);
      rdata([&](Packet& q) {
        for (const char* s : {"path=/", "txtvers=1", "ver=1"}) {
          q.u8((unsigned)std::strlen(s));
          q.bytes(s, std::strlen(s));
        }
      });
      break;
    case REC_NSEC:
      // The host has an A record and nothing else: next name = itself,
      // window 0, one bitmap byte with the bit of type 1.
      header(n.fqdn, kTypeNsec);
      rdata([&](Packet& q) {
        q.name(n.fqdn);
        q.u8(0);
        q.u8(1);
        q.u8(0x40);
      });
      break;
  }
  if (!t.ok) return false;
  *pk = t;
  return true;
}

size_t build(const MdnsNames& n, unsigned id, const std::string* qname, int qtype, unsigned qclass,
             const std::vector<Rec>& answers, const std::vector<Rec>& extra, uint8_t* out, size_t cap) {
  Packet pk{out, cap};
  pk.u16(id);
  pk.u16(0x8400);
  pk.u16(qname ? 1 : 0);
  pk.u16(0);  // answer count, set below
  pk.u16(0);
  pk.u16(0);  // additional count, set below
  if (qname) {
    pk.name(*qname);
    pk.u16((unsigned)qtype);
    pk.u16(qclass);
  }
  if (!pk.ok) return 0;
  unsigned an = 0, ar = 0;
  for (Rec r : answers) an += add_record(&pk, n, r) ? 1 : 0;
  for (Rec r : extra) ar += add_record(&pk, n, r) ? 1 : 0;
  out[6] = (uint8_t)(an >> 8);
  out[7] = (uint8_t)(an & 0xFF);
  out[10] = (uint8_t)(ar >> 8);
  out[11] = (uint8_t)(ar & 0xFF);
  return pk.len;
}

// A question's name starting at `start` (labels joined with '.'), and
// where its type and class start. False for anything malformed.
bool read_name_at(const uint8_t* in, size_t len, size_t start, std::string* name, size_t* after) {
  size_t pos = start;
  int jumps = 0;
  size_t end = 0;  // where the question continues once a pointer was taken
  name->clear();
  for (;;) {
    if (pos >= len) return false;
    uint8_t b = in[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len || ++jumps > 16) return false;
      if (!end) end = pos + 2;
      pos = ((size_t)(b & 0x3F) << 8) | in[pos + 1];
      continue;
    }
    if (b & 0xC0) return false;
    if (b == 0) {
      if (!end) end = pos + 1;
      break;
    }
    if (pos + 1 + b > len) return false;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(in + pos + 1), b);
    if (name->size() > 158) return false;
    pos += 1 + (size_t)b;
  }
  *after = end;
  return true;
}

bool read_qname(const uint8_t* in, size_t len, std::string* name, size_t* after) {
  return read_name_at(in, len, 12, name, after);
}

// What one question asks of us: answer and additional records; false when
// nothing (AAAA, other names, types we have no record of).
bool records_for(const MdnsNames& n, const std::string& qname, int qtype, std::vector<Rec>* an,
                 std::vector<Rec>* ar) {
  auto is = [&](const std::string& name) { return strcasecmp(qname.c_str(), name.c_str()) == 0; };
  if (qtype == kTypeAaaa) return false;
  if (is(kServicesName) && (qtype == kTypePtr || qtype == kTypeAny)) {
    *an = {REC_SERVICES};
    return true;
  }
  if (is(n.service) && (qtype == kTypePtr || qtype == kTypeAny)) {
    *an = {REC_PTR};
    *ar = {REC_SRV, REC_TXT, REC_A, REC_NSEC};
    return true;
  }
  if (is(n.instance)) {
    switch (qtype) {
      case kTypeSrv: *an = {REC_SRV}; break;
      case kTypeAny: *an = {REC_SRV, REC_TXT}; break;
      case kTypeTxt: *an = {REC_TXT}; break;
      case kTypePtr: *an = {REC_PTR}; break;
      default: *an = {}; break;
    }
    *ar = {REC_A};
    return true;
  }
  if (is(n.fqdn)) {
    if (qtype == kTypeA) {
      *an = {REC_A};
      return true;
    }
    if (qtype == kTypeAny) {
      *an = {REC_A};
      *ar = {REC_NSEC};
      return true;
    }
  }
  return false;
}

void md_announce() {
  if (g_mdns == NET_INVALID || g_md.fqdn.empty()) return;
  uint8_t buf[kMdnsPacketMax];
  size_t n = md_build_announce(g_md, buf, sizeof buf);
  if (n) Net_SendTo(g_mdns, buf, n, NetAddr{kGroup, g_md_port});
}

void mdns_thread() {
  using Clock = std::chrono::steady_clock;
  std::vector<NetIface> links = Net_ListInterfaces();
  // Three announcements a second apart, then one a minute; questions are
  // answered all along.
  int announced = 0;
  Clock::time_point next_announce = Clock::now();
  std::string last_sig;
  Clock::time_point last_sig_at = Clock::now() - std::chrono::hours(1);
  uint8_t in[kMdnsPacketMax], out[kMdnsPacketMax];
  while (!g_stop.load()) {
    if (Clock::now() >= next_announce) {
      md_announce();
      announced++;
      next_announce = Clock::now() + std::chrono::milliseconds(announced < 3 ? 1000 : 60000);
    }
    NetAddr from{0, 0};
    int n = Net_RecvFrom(g_mdns, in, sizeof in, 200, &from);
    if (n <= 0 || !md_sender_on_link(from.ip, links)) continue;
    std::string sig;
    MdnsReplyTo to = MD_REPLY_NONE;
    size_t r = md_build_reply(g_md, in, (size_t)n, out, sizeof out, &sig, from.port, &to);
    Clock::time_point now = Clock::now();
    if (sig.empty() || (sig == last_sig && now - last_sig_at < std::chrono::milliseconds(1000))) continue;
    last_sig = sig;
    last_sig_at = now;
    if (r && to == MD_REPLY_MULTICAST) Net_SendTo(g_mdns, out, r, NetAddr{kGroup, g_md_port});
    else if (r && to == MD_REPLY_UNICAST) Net_SendTo(g_mdns, out, r, from);
  }
}

}  // namespace

size_t md_build_announce(const MdnsNames& n, uint8_t* out, size_t cap) {
  return build(n, 0, nullptr, 0, 0, {REC_PTR, REC_A}, {REC_SRV, REC_TXT, REC_NSEC}, out, cap);
}

size_t md_build_reply(const MdnsNames& n, const uint8_t* in, size_t len, uint8_t* out, size_t cap,
                      std::string* sig, uint16_t src_port, MdnsReplyTo* to) {
  if (sig) sig->clear();
  if (to) *to = MD_REPLY_NONE;
  if (!in || len < 13 || (in[2] & 0x80) || (in[2] & 0x04) || ((in[4] << 8) | in[5]) == 0) return 0;
  std::string qname;
  size_t after = 0;
  if (!read_qname(in, len, &qname, &after) || after + 4 > len) return 0;
  int qtype = (in[after] << 8) | in[after + 1];
  unsigned qclass = (unsigned)((in[after + 2] << 8) | in[after + 3]);
  char s[160];
  std::snprintf(s, sizeof s, "%.120s|%d", qname.c_str(), qtype);
  if (sig) *sig = s;
  std::vector<Rec> an, ar;
  if (src_port != kMdnsPort) {
    // A one-shot resolver: its own ID and question back, by unicast.
    if (!records_for(n, qname, qtype, &an, &ar)) return 0;
    unsigned id = (unsigned)((in[0] << 8) | in[1]);
    bool service = strcasecmp(qname.c_str(), n.service.c_str()) == 0;
    size_t r = build(n, id, &qname, qtype, service ? qclass | 0x8000 : qclass, an, ar, out, cap);
    if (r && to) *to = MD_REPLY_UNICAST;
    return r;
  }
  // A querier on port 5353: every question it asks, one response without a
  // question section; unicast only when a question asks for it (QU bit).
  unsigned qd = (unsigned)((in[4] << 8) | in[5]);
  bool unicast = false;
  size_t pos = 12;
  for (unsigned i = 0; i < qd && i < 16; i++) {
    std::string name;
    size_t at = 0;
    if (!read_name_at(in, len, pos, &name, &at) || at + 4 > len) break;
    int type = (in[at] << 8) | in[at + 1];
    unsigned cls = (unsigned)((in[at + 2] << 8) | in[at + 3]);
    pos = at + 4;
    std::vector<Rec> a, x;
    if (!records_for(n, name, type, &a, &x)) continue;
    if (cls & 0x8000) unicast = true;
    for (Rec r : a)
      if (std::find(an.begin(), an.end(), r) == an.end()) an.push_back(r);
    for (Rec r : x)
      if (std::find(ar.begin(), ar.end(), r) == ar.end()) ar.push_back(r);
  }
  ar.erase(std::remove_if(ar.begin(), ar.end(), [&](Rec r) { return std::find(an.begin(), an.end(), r) != an.end(); }),
           ar.end());
  if (an.empty() && ar.empty()) return 0;
  size_t r = build(n, 0, nullptr, 0, 0, an, ar, out, cap);
  if (r && to) *to = unicast ? MD_REPLY_UNICAST : MD_REPLY_MULTICAST;
  return r;
}

bool md_sender_on_link(uint32_t ip, const std::vector<NetIface>& ifaces) {
  if ((ip >> 24) == 127) return true;
  for (const NetIface& f : ifaces) {
    if (!f.up) continue;
    if (f.ip == ip) return true;
    if (f.netmask && (ip & f.netmask) == (f.ip & f.netmask)) return true;
  }
  return false;
}

void mdns_start() {
  const char* env = std::getenv("SONAVEIL_MDNS_PORT");
  int port = env && *env ? std::atoi(env) : 5353;
  g_md_port = (uint16_t)(port > 0 && port < 65536 ? port : 5353);
  std::string err;
  errno = 0;
  NetSock s = Net_UdpOpen(0, g_md_port, true, &err);
  int e = errno;
  if (s == NET_INVALID) {
    if (err.rfind("socket", 0) == 0) {
      web_set_error("mdns socket: %d", e);
      g_mdns_state = 0;
      return;
    }
    char n[160];
    std::snprintf(n, sizeof n, "5353 占用，自动发现不可用，请用 http://%s:%d 打开", g_lan_ip, g_cfg.port);
    set_notice(n);
    write_logf("[Web] mDNS disabled: port %d busy (errno %d), serve by IP %s:%d\n", (int)g_md_port, e, g_lan_ip,
         g_cfg.port);
    g_mdns_state = 2;
    return;
  }
  // Receivers drop mDNS packets that left with any other TTL (they might
  // come from off the link), unicast ones included.
  Net_SetMulticastTtl(s, 255);
  Net_SetUnicastTtl(s, 255);
  Net_SetMulticastLoop(s, false);
  if (g_md.ip) Net_SetMulticastIface(s, g_md.ip);
  int joined = 0, seen = 0;
  for (const NetIface& f : Net_ListInterfaces()) {
    if (!f.up || f.loopback || f.point_to_point || seen >= 16) continue;
    uint32_t m = f.netmask;
    if (m == 0xFFFFFFFFu || m == 0xFFFFFFFEu) continue;  // /32 and /31 have no neighbours
    seen++;
    if (Net_JoinMulticast(s, kGroup, f.ip)) joined++;
  }
  g_mdns = s;
  g_mdns_state = 1;
  if (joined == 0) {
    char n[160];
    std::snprintf(n, sizeof n, "自动发现未能加入络卡，请用 http://%s:%d", g_lan_ip, g_cfg.port);
    set_notice(n);
  }
  try {
    g_md_thread = std::thread(mdns_thread);
  } catch (...) {
    write_logf("[Web] mDNS: cannot create responder thread (err %d)\n", errno);
    Net_Close(g_mdns);
    g_mdns = NET_INVALID;
    g_mdns_state = 2;
    return;
  }
  write_logf("[Web] mDNS: %s.local -> %s:%d (%d interface(s) joined)\n", g_cfg.mdns_host, g_lan_ip, g_cfg.port, joined);
}

void mdns_stop() {
  if (g_md_thread.joinable()) g_md_thread.join();
  Net_Close(g_mdns);
  g_mdns = NET_INVALID;
  g_mdns_state = 0;
}
