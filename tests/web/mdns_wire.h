// DNS messages as the mDNS tests and the test host write and read them:
// questions, and a reader for the uncompressed replies the responder sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mdnswire {

inline void put_name(std::vector<uint8_t>& v, const std::string& name) {
  size_t i = 0;
  while (i < name.size()) {
    size_t j = name.find('.', i);
    if (j == std::string::npos) j = name.size();
    v.push_back((uint8_t)(j - i));
    v.insert(v.end(), name.begin() + (long)i, name.begin() + (long)j);
    i = j + 1;
  }
  v.push_back(0);
}

inline std::vector<uint8_t> query(const std::string& name, int type, uint16_t id = 0x1234) {
  std::vector<uint8_t> v = {(uint8_t)(id >> 8), (uint8_t)id, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  put_name(v, name);
  v.insert(v.end(), {(uint8_t)(type >> 8), (uint8_t)type, 0, 1});
  return v;
}

struct Rr {
  std::string name;
  int type = 0;
  std::vector<uint8_t> data;
};

struct Message {
  bool ok = false;
  unsigned id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  std::string qname;
  unsigned qtype = 0, qclass = 0;
  std::vector<Rr> answers, extra;
};

inline bool get_name(const uint8_t* p, size_t len, size_t* pos, std::string* out) {
  out->clear();
  while (*pos < len) {
    uint8_t l = p[(*pos)++];
    if (l == 0) return true;
    if (l > 63 || *pos + l > len) return false;
    if (!out->empty()) out->push_back('.');
    out->append(reinterpret_cast<const char*>(p + *pos), l);
    *pos += l;
  }
  return false;
}

// Every record must be class IN with a TTL of 120 s, and the message must
// end exactly after the last one.
inline Message parse(const uint8_t* p, size_t len) {
  Message r;
  if (len < 12) return r;
  auto u16 = [&](size_t at) { return (unsigned)((p[at] << 8) | p[at + 1]); };
  r.id = u16(0);
  r.flags = u16(2);
  r.qd = u16(4);
  r.an = u16(6);
  r.ns = u16(8);
  r.ar = u16(10);
  size_t pos = 12;
  if (r.qd) {
    if (!get_name(p, len, &pos, &r.qname) || pos + 4 > len) return r;
    r.qtype = u16(pos);
    r.qclass = u16(pos + 2);
    pos += 4;
  }
  for (unsigned i = 0; i < r.an + r.ar; i++) {
    Rr rr;
    if (!get_name(p, len, &pos, &rr.name) || pos + 10 > len) return r;
    rr.type = (int)u16(pos);
    if (u16(pos + 2) != 1 || u16(pos + 4) != 0 || u16(pos + 6) != 120) return r;
    size_t rl = u16(pos + 8);
    pos += 10;
    if (pos + rl > len) return r;
    rr.data.assign(p + pos, p + pos + rl);
    pos += rl;
    (i < r.an ? r.answers : r.extra).push_back(rr);
  }
  r.ok = pos == len;
  return r;
}

}  // namespace mdnswire
