// The mDNS responder's reader and reply builder: any datagram gets no reply
// or a reply within the packet limit that echoes the query ID.
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "web/web_console_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MdnsNames names = [] {
    MdnsNames n;
    n.fqdn = "sonaveil-fuzz.local";
    n.service = "_http._tcp.local";
    n.instance = "Sonaveil Fuzz._http._tcp.local";
    n.ip = 0xC0A80102;
    n.port = 8080;
    return n;
  }();
  uint8_t out[kMdnsPacketMax];
  static const size_t announce = md_build_announce(names, out, sizeof out);
  FUZZ_CHECK(announce > 12 && announce <= sizeof out);
  std::string sig = "stale";
  const size_t r = md_build_reply(names, data, size, out, sizeof out, &sig);
  FUZZ_CHECK(r <= sizeof out);
  if (r) {
    FUZZ_CHECK(r >= 12 && !sig.empty());
    FUZZ_CHECK(std::memcmp(out, data, 2) == 0);
  }
  // A smaller buffer: never written past, whatever the datagram.
  uint8_t small[64];
  FUZZ_CHECK(md_build_reply(names, data, size, small, sizeof small, nullptr) <= sizeof small);
  return 0;
}
