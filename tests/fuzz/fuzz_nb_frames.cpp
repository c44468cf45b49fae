// ZORV-NB as the receiver and the bridge client read it: a stream of frames
// (header, then the payload of its type) and the beacon datagram. Every
// frame found lies inside the bytes, every record that unpacks packs back to
// a payload that unpacks to the same record, and the beacon address and the
// sanitized texts stay terminated and free of control bytes.
#include <cstring>
#include <vector>

#include "bridge/nb_codec.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// unpack, pack, unpack, pack: the two packed payloads are equal.
template <typename Rec>
void round_trip(const uint8_t* p, size_t n, int (*unpack)(const uint8_t*, size_t, Rec*),
                size_t (*pack)(const Rec*, uint8_t*, size_t)) {
  Rec a{};
  if (unpack(p, n, &a) != 0) return;
  std::vector<uint8_t> once(n + 16), twice(n + 16);
  const size_t k = pack(&a, once.data(), once.size());
  FUZZ_CHECK(k == n);
  Rec b{};
  FUZZ_CHECK(unpack(once.data(), k, &b) == 0);
  FUZZ_CHECK(pack(&b, twice.data(), twice.size()) == k);
  FUZZ_CHECK(std::memcmp(once.data(), twice.data(), k) == 0);
}

bool clean_text(const char* s, size_t cap) {
  const void* end = std::memchr(s, 0, cap);
  if (!end) return false;
  for (const char* c = s; c < static_cast<const char*>(end); c++)
    if ((unsigned char)*c < 0x20 || *c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const long n = nb_frame_peek(data + at, size - at);
    if (n <= 0) break;
    FUZZ_CHECK((size_t)n >= NB_HEADER_SIZE && (size_t)n <= size - at);
    uint16_t type = 0;
    const uint8_t* payload = nullptr;
    uint32_t len = 0;
    nb_frame_decode(data + at, &type, &payload, &len);
    FUZZ_CHECK(payload == data + at + NB_HEADER_SIZE && len + NB_HEADER_SIZE == (size_t)n);
    switch (type) {
      case NB_MSG_HELLO: round_trip<NbHello>(payload, len, nb_hello_unpack, nb_hello_pack); break;
      case NB_MSG_HELLO_ACK: round_trip<NbHelloAck>(payload, len, nb_hello_ack_unpack, nb_hello_ack_pack); break;
      case NB_MSG_CAPS: round_trip<NbCaps>(payload, len, nb_caps_unpack, nb_caps_pack); break;
      case NB_MSG_SET_FORMAT: round_trip<NbSetFormat>(payload, len, nb_set_format_unpack, nb_set_format_pack); break;
      case NB_MSG_SET_FORMAT_ACK:
        round_trip<NbSetFormatAck>(payload, len, nb_set_format_ack_unpack, nb_set_format_ack_pack);
        break;
      case NB_MSG_STATUS: round_trip<NbStatus>(payload, len, nb_status_unpack, nb_status_pack); break;
      case NB_MSG_DEVICES: round_trip<NbDevices>(payload, len, nb_devices_unpack, nb_devices_pack); break;
      case NB_MSG_SET_DEVICE: round_trip<NbSetDevice>(payload, len, nb_set_device_unpack, nb_set_device_pack); break;
      case NB_MSG_SET_DEVICE_ACK:
        round_trip<NbSetDeviceAck>(payload, len, nb_set_device_ack_unpack, nb_set_device_ack_pack);
        break;
      case NB_MSG_ERROR: round_trip<NbError>(payload, len, nb_error_unpack, nb_error_pack); break;
      case NB_MSG_PLAYED: {
        uint64_t played = 0;
        if (nb_played_unpack(payload, len, &played) != 0) break;
        uint8_t again[NB_PLAYED_SIZE];
        FUZZ_CHECK(nb_played_pack(played, again, sizeof again) == NB_PLAYED_SIZE);
        FUZZ_CHECK(std::memcmp(again, payload, NB_PLAYED_SIZE) == 0);
        break;
      }
      default: break;
    }
    at += (size_t)n;
  }

  // The same bytes as a beacon datagram and as a peer's text.
  char addr[64];
  std::memset(addr, 'x', sizeof addr);
  if (nb_beacon_address(reinterpret_cast<const char*>(data), size, addr, sizeof addr))
    FUZZ_CHECK(std::memchr(addr, 0, sizeof addr) != nullptr);
  char text[80];
  nb_text_copy_safe(text, sizeof text, reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(clean_text(text, sizeof text));
  return 0;
}
