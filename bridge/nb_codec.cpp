/*
 * Converts the bridge protocol's messages between host records and bytes. On the way out a pack
 * function lays a record into a payload and nb_frame_encode puts the header before it. On the way
 * in nb_frame_peek must first report a complete frame, because nb_frame_decode checks nothing; the
 * payload it points to then goes to the unpack function for its type. The same little-endian
 * helpers carry the integers in both directions, so the offsets in each pack and unpack pair have
 * to change together. Apart from constant tables there is no shared state.
 */
#include "bridge/nb_codec.h"

#include "base/pcm_code.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The position is the protocol's bit number, so reordering changes what a peer reads from a rate
// mask: 96000 sits at index 3 and is mask bit 0x08.
const int kNbRateTable[kNbRateCount] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

int nb_rate_index(int rate_hz) {
  for (int i = 0; i < kNbRateCount; ++i)
    if (kNbRateTable[i] == rate_hz) return i;
  return -1;
}

// The range test comes before the shift because a negative shift count is undefined. Gear 3 gives
// 64 << 2 = 256.
int nb_gear_multiple(int gear) { return gear >= 1 && gear <= 3 ? 64 << (gear - 1) : 0; }

int nb_gear_of_multiple(int multiple) {
  for (int g = 1; g <= 3; ++g)
    if (nb_gear_multiple(g) == multiple) return g;
  return 0;
}

int nb_bridge_multiple(int multiple) {
  // A power of two shares no bit with the number below it. 192 / 64 = 3 and 3 & 2 is not 0, so 192
  // is refused; 512 / 64 = 8 and 8 & 7 is 0, so 512 passes and is then lowered to 256.
  if (multiple < 64 || multiple % 64 != 0 || ((multiple / 64) & (multiple / 64 - 1)) != 0) return 0;
  return multiple > 256 ? 256 : multiple;
}

// Each DoP sample carries 16 DSD bits per channel, hence the division: gear 1 needs 176400 Hz,
// gear 3 needs 705600 Hz, which is beyond kNbRateTable.
int nb_dop_carrier_rate(int gear) { return nb_gear_multiple(gear) * 44100 / 16; }

uint64_t nb_bytes_per_ms(int is_dsd, int rate_hz, int gear) {
  // Two channels at 8 bits per byte and 1000 ms per second make 2 / 8000 = 1 / 4000. Gear 1 gives
  // 705 (from 705.6); PCM at 44100 Hz gives 264 (from 264.6).
  if (is_dsd) return (uint64_t)nb_gear_multiple(gear) * 44100 / 4000;
  return rate_hz > 0 ? (uint64_t)rate_hz * 3 / 500 : 0;
}

uint16_t nb_le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t nb_le32(const uint8_t* p) {
  // Each byte is widened to unsigned first, since a byte of 0x80 or more shifted by 24 as an int
  // would run into the sign bit. Reading single bytes also lets p be unaligned, as the length at
  // header offset 6 may be.
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void nb_put_le16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

void nb_put_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'N', 'B', '1'};

// Field writer: at most size - 1 bytes of the text, the rest zero.
void put_text(uint8_t* field, size_t size, const char* text) {
  // Clearing the whole field first gives the text its NUL and keeps old buffer contents off the
  // wire. A null text leaves an empty field.
  std::memset(field, 0, size);
  if (!text) return;
  size_t n = strnlen(text, size - 1);
  std::memcpy(field, text, n);
}

// Field reader: the whole field, its last byte forced to NUL.
void get_text(char* dst, const uint8_t* field, size_t size) {
  std::memcpy(dst, field, size);
  // The peer may have filled the field to the end without a NUL. The text itself is not checked
  // here; nb_text_sanitize does that before display.
  dst[size - 1] = '\0';
}

}  // namespace

void nb_frame_header_put(uint8_t* buf, uint16_t type, uint32_t length) {
  std::memcpy(buf, kMagic, 4);
  nb_put_le16(buf + 4, type);
  nb_put_le32(buf + 6, length);
}

size_t nb_frame_encode(uint8_t* buf, size_t capacity, uint16_t type, const void* payload, uint32_t length) {
  // The limit is tested before the sum, and the sum is made in size_t, so it cannot wrap.
  if (!buf || length > NB_MAX_PAYLOAD || capacity < (size_t)length + NB_HEADER_SIZE) return 0;
  nb_frame_header_put(buf, type, length);
  // memmove allows the payload to lie in buf already, but not in its first 10 bytes, which the
  // header has just overwritten.
  if (length && payload) std::memmove(buf + NB_HEADER_SIZE, payload, length);
  return (size_t)length + NB_HEADER_SIZE;
}

long nb_frame_peek(const uint8_t* buf, size_t available) {
  if (!buf || available < NB_HEADER_SIZE) return 0;
  if (std::memcmp(buf, kMagic, 4) != 0) return -1;
  uint32_t len = nb_le32(buf + 6);
  // A bad length is refused at once, not after waiting for a payload that may never come. A STATUS
  // frame is 10 + 20 bytes: with 29 available the result is 0, with 30 it is 30.
  if (len > NB_MAX_PAYLOAD) return -1;
  size_t total = (size_t)len + NB_HEADER_SIZE;
  return available < total ? 0 : (long)total;
}

uint32_t nb_frame_length(const uint8_t* header) { return nb_le32(header + 6); }

void nb_frame_decode(const uint8_t* frame, uint16_t* type, const uint8_t** payload, uint32_t* length) {
  if (type) *type = nb_le16(frame + 4);
  // The payload is not copied, so the pointer lasts only as long as the bytes in the caller's
  // buffer.
  if (payload) *payload = frame + NB_HEADER_SIZE;
  if (length) *length = nb_le32(frame + 6);
}

// ---- records -----------------------------------------------------------------

size_t nb_hello_pack(const NbHello* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || cap < NB_HELLO_SIZE) return 0;
  nb_put_le16(buf, r->version);
  nb_put_le16(buf + 2, r->session);
  put_text(buf + 4, 32, r->name);
  put_text(buf + 36, 16, r->version_text);
  return NB_HELLO_SIZE;
}

int nb_hello_unpack(const uint8_t* p, size_t len, NbHello* out) {
  // The length must match exactly, and a refused record leaves out untouched. The version is
  // passed on without comparison, so the caller decides whether it fits.
  if (!p || !out || len != NB_HELLO_SIZE) return -1;
  out->version = nb_le16(p);
  out->session = nb_le16(p + 2);
  get_text(out->name, p + 4, 32);
  get_text(out->version_text, p + 36, 16);
  return 0;
}

size_t nb_hello_ack_pack(const NbHelloAck* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || cap < NB_HELLO_ACK_SIZE) return 0;
  nb_put_le16(buf, r->version);
  nb_put_le16(buf + 2, r->status);
  nb_put_le32(buf + 4, r->session_id);
  return NB_HELLO_ACK_SIZE;
}

int nb_hello_ack_unpack(const uint8_t* p, size_t len, NbHelloAck* out) {
  if (!p || !out || len != NB_HELLO_ACK_SIZE) return -1;
  out->version = nb_le16(p);
  out->status = nb_le16(p + 2);
  out->session_id = nb_le32(p + 4);
  return 0;
}

size_t nb_caps_pack(const NbCaps* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || cap < NB_CAPS_SIZE) return 0;
  buf[0] = r->fixed1;
  buf[1] = r->fixed2;
  // Wire offsets have no padding: the mask is at byte 2 here, while the compiler normally aligns
  // it to byte 4 in the struct. The fields therefore go over one by one.
  nb_put_le32(buf + 2, r->rate_mask);
  buf[6] = r->bits_mask;
  buf[7] = r->dop_max_gear;
  buf[8] = r->native_mask;
  buf[9] = r->reserved;
  put_text(buf + 10, 64, r->device_name);
  put_text(buf + 74, 32, r->backend);
  nb_put_le32(buf + 106, r->value1);
  nb_put_le32(buf + 110, r->value2);
  return NB_CAPS_SIZE;
}

int nb_caps_unpack(const uint8_t* p, size_t len, NbCaps* out) {
  if (!p || !out || len != NB_CAPS_SIZE) return -1;
  out->fixed1 = p[0];
  out->fixed2 = p[1];
  out->rate_mask = nb_le32(p + 2);
  out->bits_mask = p[6];
  out->dop_max_gear = p[7];
  out->native_mask = p[8];
  out->reserved = p[9];
  get_text(out->device_name, p + 10, 64);
  get_text(out->backend, p + 74, 32);
  out->value1 = nb_le32(p + 106);
  out->value2 = nb_le32(p + 110);
  return 0;
}

size_t nb_set_format_pack(const NbSetFormat* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || cap < NB_SET_FORMAT_SIZE) return 0;
  buf[0] = r->stream_type;
  buf[1] = r->channels;
  nb_put_le32(buf + 2, r->rate);
  buf[6] = r->source_bits;
  buf[7] = r->gear;
  buf[8] = r->reserved;
  return NB_SET_FORMAT_SIZE;
}

int nb_set_format_unpack(const uint8_t* p, size_t len, NbSetFormat* out) {
  if (!p || !out || len != NB_SET_FORMAT_SIZE) return -1;
  out->stream_type = p[0];
  out->channels = p[1];
  out->rate = nb_le32(p + 2);
  out->source_bits = p[6];
  out->gear = p[7];
  out->reserved = p[8];
  return 0;
}

size_t nb_set_format_ack_pack(const NbSetFormatAck* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || cap < NB_SET_FORMAT_ACK_SIZE) return 0;
  nb_put_le16(buf, r->error);
  buf[2] = r->container;
  buf[3] = r->bits;
  nb_put_le32(buf + 4, r->rate);
  return NB_SET_FORMAT_ACK_SIZE;
}

int nb_set_format_ack_unpack(const uint8_t* p, size_t len, NbSetFormatAck* out) {
  if (!p || !out || len != NB_SET_FORMAT_ACK_SIZE) return -1;
  out->error = nb_le16(p);
  out->container = p[2];
  out->bits = p[3];
  out->rate = nb_le32(p + 4);
  return 0;
}

size_t nb_status_pack(const NbStatus* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || cap < NB_STATUS_SIZE) return 0;
  // The order of this array is the wire order, which nb_status_unpack reads back at offsets 0, 4,
  // 8, 12 and 16.
  const uint32_t v[5] = {r->buffered_ms, r->capacity_ms, r->state, r->xruns, r->dropped};
  for (int i = 0; i < 5; ++i) nb_put_le32(buf + 4 * i, v[i]);
  return NB_STATUS_SIZE;
}

int nb_status_unpack(const uint8_t* p, size_t len, NbStatus* out) {
  if (!p || !out || len != NB_STATUS_SIZE) return -1;
  out->buffered_ms = nb_le32(p);
  out->capacity_ms = nb_le32(p + 4);
  out->state = nb_le32(p + 8);
  out->xruns = nb_le32(p + 12);
  out->dropped = nb_le32(p + 16);
  return 0;
}

size_t nb_played_pack(uint64_t played, uint8_t* buf, size_t cap) {
  if (!buf || cap < NB_PLAYED_SIZE) return 0;
  // Low half first makes the pair one little-endian 64-bit number: 0x100000002 goes out as the
  // words 2 and 1.
  nb_put_le32(buf, (uint32_t)played);
  nb_put_le32(buf + 4, (uint32_t)(played >> 32));
  return NB_PLAYED_SIZE;
}

int nb_played_unpack(const uint8_t* p, size_t len, uint64_t* out) {
  if (!p || !out || len != NB_PLAYED_SIZE) return -1;
  *out = (uint64_t)nb_le32(p) | (uint64_t)nb_le32(p + 4) << 32;
  return 0;
}

size_t nb_devices_pack(const NbDevices* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || r->count == 0 || r->count > NB_DEVICES_MAX) return 0;
  size_t size = nb_devices_size(r->count);
  if (cap < size) return 0;
  buf[0] = r->count;
  buf[1] = r->current;
  // Zero filler that brings the names to offset 4; the unpacker does not read it.
  buf[2] = buf[3] = 0;
  for (int i = 0; i < r->count; ++i) {
    char name[NB_DEVICE_NAME_SIZE];
    std::memcpy(name, r->names[i], sizeof name);
    name[sizeof name - 1] = '\0';
    put_text(buf + 4 + NB_DEVICE_NAME_SIZE * i, NB_DEVICE_NAME_SIZE, name);
  }
  return size;
}

int nb_devices_unpack(const uint8_t* p, size_t len, NbDevices* out) {
  if (!out) return -1;
  // Unlike the other unpackers, a refusal here leaves an empty record with count 0, not the old
  // contents. Names past the count stay empty too.
  std::memset(out, 0, sizeof *out);
  if (!p || len < 4 || len % NB_DEVICE_NAME_SIZE != 4) return -1;
  int n = p[0];
  // The count comes from the peer, so it is bounded before the loop writes into names. Three
  // devices need exactly 4 + 3 x 64 = 196 bytes.
  if (n == 0 || n > NB_DEVICES_MAX || len != nb_devices_size(n)) return -1;
  out->count = (uint8_t)n;
  out->current = p[1];
  for (int i = 0; i < n; ++i) get_text(out->names[i], p + 4 + NB_DEVICE_NAME_SIZE * i, NB_DEVICE_NAME_SIZE);
  return 0;
}

size_t nb_set_device_pack(const NbSetDevice* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || cap < NB_SET_DEVICE_SIZE) return 0;
  buf[0] = r->selection;
  return NB_SET_DEVICE_SIZE;
}

int nb_set_device_unpack(const uint8_t* p, size_t len, NbSetDevice* out) {
  if (!p || !out || len != NB_SET_DEVICE_SIZE) return -1;
  out->selection = p[0];
  return 0;
}

size_t nb_set_device_ack_pack(const NbSetDeviceAck* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || cap < NB_SET_DEVICE_ACK_SIZE) return 0;
  nb_put_le16(buf, r->error);
  buf[2] = r->current;
  buf[3] = r->reserved;
  return NB_SET_DEVICE_ACK_SIZE;
}

int nb_set_device_ack_unpack(const uint8_t* p, size_t len, NbSetDeviceAck* out) {
  if (!p || !out || len != NB_SET_DEVICE_ACK_SIZE) return -1;
  out->error = nb_le16(p);
  out->current = p[2];
  out->reserved = p[3];
  return 0;
}

size_t nb_error_pack(const NbError* r, uint8_t* buf, size_t cap) {
  if (!r || !buf || cap < NB_ERROR_SIZE) return 0;
  nb_put_le16(buf, r->code);
  // The record has no field for these bytes, and nb_error_unpack skips them, though it still
  // demands the full length.
  std::memset(buf + 2, 0, NB_ERROR_SIZE - 2);
  return NB_ERROR_SIZE;
}

int nb_error_unpack(const uint8_t* p, size_t len, NbError* out) {
  if (!p || !out || len != NB_ERROR_SIZE) return -1;
  out->code = nb_le16(p);
  return 0;
}

// ---- audio payloads ------------------------------------------------------------

void nb_pack_pcm24(const float* in, size_t samples, uint8_t* out) {
  for (size_t i = 0; i < samples; ++i) {
    // The code fits in 24 bits, so dropping the top byte loses only copies of the sign: -2 goes
    // out as FE FF FF. A sample is one channel's value, so a stereo frame takes two of them and 6
    // bytes.
    const int32_t s = pcm_code(in[i], 24);
    out[0] = (uint8_t)s;
    out[1] = (uint8_t)(s >> 8);
    out[2] = (uint8_t)(s >> 16);
    out += 3;
  }
}

size_t nb_pack_dsd(const float* bits, size_t frames, int channels, uint8_t* out) {
  if (channels <= 0) return 0;
  // 20 stereo frames make 2 groups and 4 bytes; the last 4 frames are left for the caller to carry
  // over.
  size_t groups = frames / 8;
  const size_t ch = (size_t)channels;
  for (size_t g = 0; g < groups; ++g) {
    const float* f = bits + g * 8 * ch;
    for (size_t c = 0; c < ch; ++c) {
      unsigned byte = 0;
      // Eight left shifts move the first frame's bit up to bit 7, so a 1 followed by seven 0s
      // gives 0x80. The stride of ch stays on one channel. NaN fails the comparison and becomes 0.
      for (int k = 0; k < 8; ++k) byte = (byte << 1) | (f[(size_t)k * ch + c] >= 0.0f ? 1u : 0u);
      *out++ = (uint8_t)byte;
    }
  }
  return groups * ch;
}

// ---- beacon --------------------------------------------------------------------

size_t nb_beacon_format(char* out, size_t cap, const char* name, const char* ip, uint16_t ctrl_port,
                        uint16_t audio_port) {
  if (!out || cap == 0) return 0;
  int n = std::snprintf(out, cap, "%s %s %s %u %u", kNbBeaconTag, name ? name : "", ip ? ip : "",
                        (unsigned)ctrl_port, (unsigned)audio_port);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the length the full text would have had, so a cut text is reported by what
  // fits. The cut takes the ports and address first, so out needs room for the whole line to stay
  // parseable.
  return (size_t)n < cap ? (size_t)n : cap - 1;
}

int nb_beacon_address(const char* text, size_t len, char* out, size_t cap) {
  const size_t tag = sizeof kNbBeaconTag - 1;
  // The length test comes first, so neither memcmp nor text[tag] reads past the datagram.
  if (!text || !out || cap == 0 || len <= tag || std::memcmp(text, kNbBeaconTag, tag) != 0 || text[tag] != ' ')
    return 0;
  len = strnlen(text, len);
  // Cut at the last blank three times: ports, then the address.
  size_t end = len, cut = len;
  // The search runs from the end because the name may hold blanks. In "ZEREROR1 My Room A 1 2" the
  // passes stop at the blanks before 2, before 1 and before A; the last pass leaves end just after
  // A, so the token is A.
  for (int k = 0; k < 3; ++k) {
    size_t i = end;
    while (i > tag && text[i - 1] != ' ') --i;
    if (i <= tag) return 0;
    cut = i - 1;  // the blank
    if (k < 2) end = cut;
  }
  size_t a = cut + 1, n = end - a;
  // Two adjacent blanks enclose an empty token, which counts in the search but is no address.
  if (n == 0) return 0;
  if (n > cap - 1) n = cap - 1;
  std::memcpy(out, text + a, n);
  out[n] = '\0';
  return 1;
}

// ---- texts ---------------------------------------------------------------------

void nb_text_sanitize(char* text) {
  if (!text) return;
  // Unsigned bytes make the range tests below work for values from 0x80 up. Each bad byte is
  // replaced by one '?', so the text never grows and can be edited in place.
  auto* s = reinterpret_cast<unsigned char*>(text);
  while (*s) {
    unsigned c = *s;
    if (c < 0x20 || c == 0x7F) {
      *s++ = '?';
      continue;
    }
    if (c < 0x80) {
      ++s;
      continue;
    }
    // One UTF-8 sequence: its length, its value, and whether it is well formed.
    int n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The chain above also gives 3 for F5 to FF, which cannot start a sequence.
    if (c > 0xF4) n = 0;
    uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = n > 0;
    for (int k = 1; ok && k < n; ++k) {
      // The terminating NUL fails this test too, so a sequence cut short never leads the loop past
      // the end.
      if ((s[k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF: E0 80 80 decodes to 0 and is
    // refused. Two-byte forms need no such test because their lead starts at C2.
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    // C1 controls are well-formed UTF-8, yet a terminal may obey them: C2 9B is U+009B, which can
    // open a control sequence.
    if (ok && cp >= 0x80 && cp <= 0x9F) ok = false;
    // Only the lead byte is replaced and the next byte is judged afresh, so E2 followed by 'A'
    // becomes "?A" and the letter survives.
    if (!ok) {
      *s++ = '?';
      continue;
    }
    s += n;
  }
}

void nb_text_copy_safe(char* dst, size_t cap, const char* src, size_t src_size) {
  if (!dst || cap == 0) return;
  // src_size bounds the read, so a field without a NUL is fine.
  size_t n = src ? strnlen(src, src_size) : 0;
  if (n > cap - 1) n = cap - 1;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
  // Runs after the cut, so a character split by the cut ends as '?'.
  nb_text_sanitize(dst);
}

// ---- settings ------------------------------------------------------------------

namespace {

long env_long(const char* name, long def, long lo, long hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long x = std::strtol(v, &end, 10);
  // The entire value must be a number in range, otherwise the default applies; nothing is clamped.
  // "abc" and "50x" stop before the NUL, and a number too big for long comes back as its limit,
  // outside the ranges used here.
  if (*end != '\0' || x < lo || x > hi) return def;
  return x;
}

}  // namespace

NbNetConfig nb_net_config() {
  NbNetConfig c;
  // The range 1 to 65535 makes the cast lossless and rules out port 0. The environment is read
  // again on each call, so no other thread may be changing it meanwhile.
  c.ctrl_port = (uint16_t)env_long("SONAVEIL_NB_CTRL_PORT", NB_PORT_CTRL, 1, 65535);
  c.audio_port = (uint16_t)env_long("SONAVEIL_NB_AUDIO_PORT", NB_PORT_AUDIO, 1, 65535);
  c.beacon_port = (uint16_t)env_long("SONAVEIL_NB_BEACON_PORT", NB_PORT_BEACON, 1, 65535);
  c.reply_ms = (int)env_long("SONAVEIL_NB_REPLY_MS", 4000, 1, 600000);
  c.connect_ms = (int)env_long("SONAVEIL_NB_CONNECT_MS", 2000, 1, 600000);
  c.io_ms = (int)env_long("SONAVEIL_NB_IO_MS", 5000, 1, 600000);
  c.reconfig_ms = (int)env_long("SONAVEIL_NB_RECONFIG_MS", 4000, 1, 600000);
  c.idle_ms = (int)env_long("SONAVEIL_NB_IDLE_MS", 5000, 1, 600000);
  c.heal_ms = (int)env_long("SONAVEIL_NB_HEAL_MS", 10000, 1, 600000);
  // This period and the stall time have a floor of 50 ms; a setting of 10 gives the default 2000,
  // not 50.
  c.beacon_ms = (int)env_long("SONAVEIL_NB_BEACON_MS", 2000, 50, 600000);
  c.stall_ms = (int)env_long("SONAVEIL_NB_STALL_MS", 5000, 50, 600000);
  return c;
}
