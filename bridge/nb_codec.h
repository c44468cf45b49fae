// ZORV-NB codec: the frames and payloads of the bridge protocol between the
// player's bridge client (output/net_bridge_client) and the Tolvan receiver,
// turned into host records and back. Both programs link this one codec; neither
// packs protocol bytes by itself. The tables are in bridge/ZORV-NB.md.
//
// Contract:
// - Pure: no state, no allocation, no sockets, no logging. Any thread may call
//   any function at any time. Callers hand it byte buffers.
// - Every integer on the wire is little-endian and written byte by byte
//   (nb_put_le16 / nb_put_le32); no record is ever copied to the wire whole.
// - Strings are fixed-size NUL-padded UTF-8 fields: a writer copies at most
//   size - 1 bytes and zero-fills the rest; a reader copies the field and
//   forces its last byte to NUL, so host strings are always terminated.
// - Pack functions return the bytes written, 0 when nothing was written
//   (capacity too small, bad record). Unpack functions return 0, or -1 when
//   the length is not exactly the record's wire size (or the record is bad).
// - nb_net_config reads the port and time-out overrides from the environment
//   (SONAVEIL_NB_*), so tests run side by side; it is the codec's only call
//   outside itself (getenv).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- transport ---------------------------------------------------------------
inline constexpr uint16_t NB_PORT_CTRL = 17272;
inline constexpr uint16_t NB_PORT_AUDIO = 17273;
inline constexpr uint16_t NB_PORT_BEACON = 50000;

inline constexpr size_t NB_HEADER_SIZE = 10;
inline constexpr uint32_t NB_MAX_PAYLOAD = 0x1000000;  // 16 MiB
// The receiver gathers each connection in a buffer of this size: every sender
// keeps each frame, header included, within it.
inline constexpr size_t NB_RX_BUFFER = 262144;

enum NbMsgType : uint16_t {
  NB_MSG_HELLO = 1,
  NB_MSG_HELLO_ACK = 2,
  NB_MSG_CAPS = 3,
  NB_MSG_SET_FORMAT = 4,
  NB_MSG_SET_FORMAT_ACK = 5,
  NB_MSG_PCM_DATA = 6,
  NB_MSG_DSD_DATA = 7,
  NB_MSG_FLUSH = 8,
  NB_MSG_STATUS = 9,
  NB_MSG_STOP = 10,
  NB_MSG_PING = 11,
  NB_MSG_PONG = 12,
  NB_MSG_ERROR = 13,
  NB_MSG_DEVICES = 14,
  NB_MSG_SET_DEVICE = 15,
  NB_MSG_SET_DEVICE_ACK = 16,
  // Optional: a peer that does not know it ignores it (unknown types are).
  NB_MSG_PLAYED = 17,
};

// Wire sizes of the payloads.
inline constexpr size_t NB_HELLO_SIZE = 52;
inline constexpr size_t NB_HELLO_ACK_SIZE = 8;
inline constexpr size_t NB_CAPS_SIZE = 114;
inline constexpr size_t NB_SET_FORMAT_SIZE = 9;
inline constexpr size_t NB_SET_FORMAT_ACK_SIZE = 8;
inline constexpr size_t NB_STATUS_SIZE = 20;
inline constexpr size_t NB_PLAYED_SIZE = 8;
inline constexpr size_t NB_ERROR_SIZE = 66;
inline constexpr size_t NB_SET_DEVICE_SIZE = 1;
inline constexpr size_t NB_SET_DEVICE_ACK_SIZE = 4;
inline constexpr int NB_DEVICES_MAX = 17;
inline constexpr size_t NB_DEVICE_NAME_SIZE = 64;
inline constexpr size_t nb_devices_size(int count) { return 4 + NB_DEVICE_NAME_SIZE * (size_t)count; }

inline constexpr uint16_t NB_PROTOCOL_VERSION = 1;

// Values of the fields.
inline constexpr int NB_STREAM_PCM = 0, NB_STREAM_DSD = 1;
inline constexpr int NB_CONTAINER_PCM = 0, NB_CONTAINER_DOP = 1, NB_CONTAINER_NATIVE = 2;
inline constexpr int NB_STATE_IDLE = 0, NB_STATE_STREAMING = 1, NB_STATE_UNDERRUN = 2, NB_STATE_DRAINING = 3;
inline constexpr uint16_t NB_HELLO_OK = 0, NB_HELLO_BUSY = 2;
inline constexpr uint16_t NB_FMT_OK = 0, NB_FMT_UNSUPPORTED = 1, NB_FMT_BUSY = 2, NB_FMT_OPEN_FAILED = 6;
inline constexpr uint16_t NB_DEV_OK = 0, NB_DEV_OUT_OF_RANGE = 1;
inline constexpr uint16_t NB_ERR_VERSION = 5;
inline constexpr uint32_t NB_STATUS_CAPACITY_MAX_MS = 999999;
inline constexpr int NB_PCM_FRAME_BYTES = 6;  // two signed 24-bit samples
inline constexpr int NB_DSD_FRAME_BYTES = 2;  // one byte per channel per 8 bit periods

// PCM rates by bit number of the capabilities' rate mask.
inline constexpr int kNbRateCount = 8;
extern const int kNbRateTable[kNbRateCount];
// Index of a table rate, -1 for any other.
int nb_rate_index(int rate_hz);

// DSD gears: 1, 2, 3 = DSD64, DSD128, DSD256. The multiple of a gear (0 for
// another value), the gear of a multiple (0 for another value).
int nb_gear_multiple(int gear);
int nb_gear_of_multiple(int multiple);
// The multiple a DSD stream crosses the bridge at: the bridge carries at most
// DSD256, so a converter asked for more runs at 256 and announces gear 3.
// 0 for multiples below 64 or not a power-of-two multiple of 64.
int nb_bridge_multiple(int multiple);
// DoP carrier rate of a gear (multiple x 44100 / 16), 0 for a bad gear.
int nb_dop_carrier_rate(int gear);
// Stream bytes per millisecond, rounded down: PCM rate x 6 / 1000 (two
// 24-bit channels), DSD multiple x 44100 / 4000. 0 for a bad rate or gear.
uint64_t nb_bytes_per_ms(int is_dsd, int rate_hz, int gear);

// ---- little-endian fields ------------------------------------------------------
uint16_t nb_le16(const uint8_t* p);
uint32_t nb_le32(const uint8_t* p);
void nb_put_le16(uint8_t* p, uint16_t v);
void nb_put_le32(uint8_t* p, uint32_t v);

// ---- frames ------------------------------------------------------------------
// Writes the 10-byte header ("ZNB1", type, length) at buf, which has room.
void nb_frame_header_put(uint8_t* buf, uint16_t type, uint32_t length);
// Header and payload into buf: length + 10, or 0 for a null buffer, a length
// above 16 MiB or a capacity below length + 10. A null payload with a non-zero
// length writes the header only (the caller fills the payload in place).
size_t nb_frame_encode(uint8_t* buf, size_t capacity, uint16_t type, const void* payload, uint32_t length);
// 0 need more (null buffer, fewer than 10 bytes, or the frame not complete);
// -1 broken stream (bad magic, checked first, or a length above 16 MiB);
// otherwise the size of the complete frame at the start of buf.
long nb_frame_peek(const uint8_t* buf, size_t available);
// The payload length a complete header announces (no checks).
uint32_t nb_frame_length(const uint8_t* header);
// Type, payload pointer (10 bytes in) and length of a frame already peeked;
// each output may be null.
void nb_frame_decode(const uint8_t* frame, uint16_t* type, const uint8_t** payload, uint32_t* length);

// ---- records -----------------------------------------------------------------
struct NbHello {
  uint16_t version;
  uint16_t session;
  char name[32];
  char version_text[16];
};
struct NbHelloAck {
  uint16_t version;
  uint16_t status;
  uint32_t session_id;
};
struct NbCaps {
  uint8_t fixed1;  // 1
  uint8_t fixed2;  // 2
  uint32_t rate_mask;
  uint8_t bits_mask;
  uint8_t dop_max_gear;
  uint8_t native_mask;
  uint8_t reserved;
  char device_name[64];
  char backend[32];
  uint32_t value1;  // 50
  uint32_t value2;  // 500
};
struct NbSetFormat {
  uint8_t stream_type;
  uint8_t channels;
  uint32_t rate;
  uint8_t source_bits;
  uint8_t gear;
  uint8_t reserved;
};
struct NbSetFormatAck {
  uint16_t error;
  uint8_t container;
  uint8_t bits;
  uint32_t rate;
};
struct NbStatus {
  uint32_t buffered_ms;
  uint32_t capacity_ms;
  uint32_t state;
  uint32_t xruns;
  uint32_t dropped;  // dropped ring bytes / 6
};
struct NbDevices {
  uint8_t count;
  uint8_t current;
  char names[NB_DEVICES_MAX][NB_DEVICE_NAME_SIZE];
};
struct NbSetDevice {
  uint8_t selection;
};
struct NbSetDeviceAck {
  uint16_t error;
  uint8_t current;
  uint8_t reserved;
};
struct NbError {
  uint16_t code;
};

size_t nb_hello_pack(const NbHello* r, uint8_t* buf, size_t cap);
int nb_hello_unpack(const uint8_t* p, size_t len, NbHello* out);
size_t nb_hello_ack_pack(const NbHelloAck* r, uint8_t* buf, size_t cap);
int nb_hello_ack_unpack(const uint8_t* p, size_t len, NbHelloAck* out);
size_t nb_caps_pack(const NbCaps* r, uint8_t* buf, size_t cap);
int nb_caps_unpack(const uint8_t* p, size_t len, NbCaps* out);
size_t nb_set_format_pack(const NbSetFormat* r, uint8_t* buf, size_t cap);
int nb_set_format_unpack(const uint8_t* p, size_t len, NbSetFormat* out);
size_t nb_set_format_ack_pack(const NbSetFormatAck* r, uint8_t* buf, size_t cap);
int nb_set_format_ack_unpack(const uint8_t* p, size_t len, NbSetFormatAck* out);
// PLAYED: u64, the bytes of the session's audio (from its HELLO on, payload
// bytes as sent, a flush's discarded ones included) that the receiver's
// device has played.
size_t nb_played_pack(uint64_t played, uint8_t* buf, size_t cap);
int nb_played_unpack(const uint8_t* p, size_t len, uint64_t* out);
size_t nb_status_pack(const NbStatus* r, uint8_t* buf, size_t cap);
int nb_status_unpack(const uint8_t* p, size_t len, NbStatus* out);
// Refuses a null record, count 0 or above 17, or a capacity below 4 + 64 x count.
size_t nb_devices_pack(const NbDevices* r, uint8_t* buf, size_t cap);
// Refuses a null record, length < 4, length mod 64 != 4, count 0 or above 17,
// or length != 4 + 64 x count. Clears the whole record first.
int nb_devices_unpack(const uint8_t* p, size_t len, NbDevices* out);
size_t nb_set_device_pack(const NbSetDevice* r, uint8_t* buf, size_t cap);
int nb_set_device_unpack(const uint8_t* p, size_t len, NbSetDevice* out);
size_t nb_set_device_ack_pack(const NbSetDeviceAck* r, uint8_t* buf, size_t cap);
int nb_set_device_ack_unpack(const uint8_t* p, size_t len, NbSetDeviceAck* out);
// Code, then 64 zero bytes.
size_t nb_error_pack(const NbError* r, uint8_t* buf, size_t cap);
int nb_error_unpack(const uint8_t* p, size_t len, NbError* out);

// ---- audio payloads (client side) ------------------------------------------------
// PCM_DATA from float samples in the one sample scale (base/pcm_code.h): each
// clamped to [-1, 1], times 2^23, rounded to nearest (ties to even), +1.0 to
// the top code 8388607, three bytes least significant first; so every 24-bit
// code c sent as c / 2^23 arrives as c. NaN packs as 0 (silence), never as
// full scale. Writes 3 x samples bytes.
void nb_pack_pcm24(const float* in, size_t samples, uint8_t* out);
// DSD_DATA from the DSD float bit stream (one float per bit, `channels`
// interleaved): for each group of 8 frames and each channel one byte, the
// group's first frame in bit 7; a value >= 0 is a 1. Trailing frames that do
// not fill a group are not packed. Returns the bytes written:
// channels x (frames / 8).
size_t nb_pack_dsd(const float* bits, size_t frames, int channels, uint8_t* out);

// ---- beacon ------------------------------------------------------------------
inline constexpr char kNbBeaconTag[] = "ZEREROR1";
// "ZEREROR1 <name> <ip> <ctrl port> <audio port>" into out (no NUL counted in
// the result; out is terminated when cap > 0). Returns the text length, cut to
// cap - 1.
size_t nb_beacon_format(char* out, size_t cap, const char* name, const char* ip, uint16_t ctrl_port,
                        uint16_t audio_port);
// The address token of a beacon datagram: it must begin with the tag and a
// blank; the address is the third blank-separated token from the end (the name
// may hold blanks). Copies at most cap - 1 bytes; 1 on success, 0 when the
// text is no beacon or has too few tokens. The caller checks the address form.
int nb_beacon_address(const char* text, size_t len, char* out, size_t cap);

// ---- texts -------------------------------------------------------------------
// Makes a peer-supplied text safe to show on a terminal or in a log: every
// control byte (below 0x20, 0x7F), C1 control (U+0080..U+009F) and byte that is
// not part of valid UTF-8 becomes '?'. In place, up to the terminating NUL.
void nb_text_sanitize(char* text);
// Copies a fixed field (at most cap - 1 bytes, stopping at a NUL) and sanitizes it.
void nb_text_copy_safe(char* dst, size_t cap, const char* src, size_t src_size);

// ---- overridable network settings ------------------------------------------------
struct NbNetConfig {
  uint16_t ctrl_port;       // SONAVEIL_NB_CTRL_PORT, 17272
  uint16_t audio_port;      // SONAVEIL_NB_AUDIO_PORT, 17273
  uint16_t beacon_port;     // SONAVEIL_NB_BEACON_PORT, 50000
  int reply_ms;             // SONAVEIL_NB_REPLY_MS, 4000: every wait for a reply
  int connect_ms;           // SONAVEIL_NB_CONNECT_MS, 2000 (an audio reconnect takes half)
  int io_ms;                // SONAVEIL_NB_IO_MS, 5000: a blocking send or receive
  int reconfig_ms;          // SONAVEIL_NB_RECONFIG_MS, 4000: receiver output reopen
  int idle_ms;              // SONAVEIL_NB_IDLE_MS, 5000: receiver drops an unbound slot holder
  int heal_ms;              // SONAVEIL_NB_HEAL_MS, 10000: receiver re-probes empty caps at most this often
  int beacon_ms;            // SONAVEIL_NB_BEACON_MS, 2000: the receiver's beacon period
  int stall_ms;             // SONAVEIL_NB_STALL_MS, 5000: a session whose client reads nothing this long ends
};
NbNetConfig nb_net_config();
