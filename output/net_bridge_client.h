// NetBridgeClient: the player's side of the ZORV-NB bridge protocol
// (bridge/nb_codec.h, tables in bridge/ZORV-NB.md). It finds receivers by
// their beacon, opens the control and audio connections, negotiates the
// stream format and the output endpoint, sends packed PCM or DSD and reads
// the receiver's status reports. It also keeps a process-wide copy of the last
// receiver capabilities and endpoint list for the user interface.
//
// Users, each with a client object of its own:
// - The engine's bridge feed: Create, Connect (after Discover when needed),
//   SetDevice for a chosen endpoint, SetFormat; then a feed thread that calls
//   SendPCM24 or SendDSD about every 20 ms, PumpStatus every 50 ms with
//   LastBufferMs to steer the buffer at the receiver, AudioBroken and
//   ReconnectAudio (at most every 2 s); SendFlush on stop, seek and processing
//   changes; SendStop then Destroy at the end. When SetFormat fails with an
//   error text containing "send " or "not connected", the feed disconnects,
//   reconnects once and retries (the texts keep those words for that).
//   DSD: the bridge carries DSD64..DSD256. A converter asked for more runs at
//   nb_bridge_multiple(m) (256), and SetFormat announces
//   nb_gear_of_multiple(nb_bridge_multiple(m)) (gear 3), never DSD64 for it.
//   Mono sources are doubled to two channels before SendPCM24/SendDSD.
// - The core's probe and endpoint-switch threads: Discover, ConnectCtrl,
//   GetErrorKind (an unreachable configured receiver leads to discovery),
//   DeviceName, MaxRateHz, DopMaxGear, SetDevice, Destroy. A discovered
//   receiver is used for the session; it never replaces the configured host.
// - The user interface and the core: GetSnapshot, SharedDevCount,
//   SharedDevCurrent, SharedDevName.
//
// Threads and ownership:
// - Each client has one owner that calls Connect, Disconnect, Destroy, the
//   audio sends, SendFlush, SendStop and ReconnectAudio from one thread at a
//   time. SetFormat, SetDevice and PumpStatus serialise on the client's command
//   lock, so the feed thread may pump status while the main thread changes the
//   format or the endpoint.
// - One reader serves the control connection: a request first completes and
//   takes in whatever frame the status pump had begun. Every reply is matched
//   to its request: an acknowledgement that comes after its request gave up is
//   recognised and discarded, never taken for the next request's answer.
// - Getters may be called from any thread and read atomics or copies.
//
// Results: 0 success, -1 failure (text in GetError, kind in GetErrorKind where
// the table of the module says so). PumpStatus returns -1 once the receiver
// closed the connection, it failed, or a frame was malformed or larger than
// 8192 bytes: a dead connection, never "no data". The client stays
// "connected" until its owner disconnects.
//
// Settings from the environment (read at Create / Discover): ports
// SONAVEIL_NB_CTRL_PORT, _AUDIO_PORT, _BEACON_PORT; time-outs
// SONAVEIL_NB_CONNECT_MS (2000; audio reconnect half), SONAVEIL_NB_REPLY_MS
// (4000: HELLO_ACK/CAPS/DEVICES, SET_FORMAT_ACK, SET_DEVICE_ACK; the CAPS or
// DEVICES after a switch wait 3/4 of it), SONAVEIL_NB_IO_MS (5000: sends).
#pragma once

#include <atomic>
#include <cstdint>

struct NetBridgeClient;

enum NbErrKind { NB_ERRK_NONE = 0, NB_ERRK_UNREACHABLE = 1, NB_ERRK_BUSY = 2 };

// The last capabilities any client took in, shared by declaration.
struct NbCapsSnapshot {
  int valid;
  char device_name[64];
  char host[64];
  uint32_t rate_mask;
  uint8_t bits_mask;
  uint8_t dop_max_gear;
  uint8_t native_mask;
  int dev_count;
  int dev_current;
};

// A zeroed client with both sockets closed; NULL when memory runs out.
NetBridgeClient* NbClient_Create(void);
// Closes both sockets and frees the client; sends nothing (send STOP first).
void NbClient_Destroy(NetBridgeClient* nb);
// Closes the audio, then the control socket; keeps host, session id,
// capabilities, stream fields and error text.
void NbClient_Disconnect(NetBridgeClient* nb);
int NbClient_IsConnected(const NetBridgeClient* nb);

// Listens for beacons for timeout_ms and fills hosts with the dotted IPv4
// addresses heard, each once; returns their number. Only listens: a window
// shorter than the 2 s beacon period can miss a receiver. A set *abort ends
// the listen within 50 ms.
int NbClient_Discover(char hosts[][64], int max_hosts, int timeout_ms, const std::atomic<int>* abort = nullptr);
// A listen that hears every receiver once: one beacon period
// (SONAVEIL_NB_BEACON_MS) and a half.
int NbClient_DiscoverListenMs(void);

// Control set-up and the audio connection (Connect) or control only
// (ConnectCtrl: probe and endpoint switch). host: dotted IPv4 or a name.
int NbClient_Connect(NetBridgeClient* nb, const char* host);
int NbClient_ConnectCtrl(NetBridgeClient* nb, const char* host);
// While on, every wait for a reply (connect, SetFormat, SetDevice) gives up
// within 50 ms as if none came: another thread ends a handshake it no
// longer wants. Any thread; stays until turned off.
void NbClient_SetAbort(NetBridgeClient* nb, int on);

// stream_type 0 PCM, 1 DSD; the player sends bits 24 and channels 2. An
// acknowledgement must confirm what was asked (PCM: container PCM, that
// rate, 24 bits; DSD: DoP at the gear's carrier rate, or native): another
// answer is refused ("bridge confirmed another format ...").
int NbClient_SetFormat(NetBridgeClient* nb, int stream_type, int rate, int bits, int channels, int dsd_gear);
// sel in the DEVICES index space (0 = the receiver's default endpoint).
int NbClient_SetDevice(NetBridgeClient* nb, int sel);

// frames x ch float samples as signed 24-bit PCM (clamped, NaN as 0). Large
// blocks go out as several frames that each fit the receiver's buffer.
int NbClient_SendPCM24(NetBridgeClient* nb, const float* in, int frames, int ch);
// The DSD float bit stream (one float per bit, >= 0 is a 1) as raw DSD bytes,
// earliest bit in bit 7. Fewer than 8 frames send nothing (0); trailing frames
// that do not fill a byte are not sent.
int NbClient_SendDSD(NetBridgeClient* nb, const float* bits, int dsd_frames, int ch);
// FLUSH: the receiver drops what it holds; nothing sent before it is kept.
int NbClient_SendFlush(NetBridgeClient* nb);
int NbClient_SendStop(NetBridgeClient* nb);
int NbClient_ReconnectAudio(NetBridgeClient* nb);
// Reads every complete control frame that is waiting, without blocking.
int NbClient_PumpStatus(NetBridgeClient* nb);

// What was sent is kept (2 s of the armed stream, whole frames; dropped by a
// flush or another stream) for a receiver that lost it: killed, restarted,
// or an audio connection that failed. UnplayedBytes: what the receiver has
// not reported played. A receiver that sends PLAYED (what its device has
// played of the session): all sent in the session less that. Else its
// buffer at the newest STATUS (rounded up a ms) and all sent since two
// pumps before the one that read it (what was in flight then is in
// neither; what its device still held is in neither either), everything
// kept when no report of this session came;
// at most what is kept. Resend sends the newest `bytes` of it again on the
// audio connection, after a FLUSH when flush_first (the receiver must hold
// nothing of it: a new session, or the flush); the bytes sent, -1 on a
// failed send.
// [owner thread; UnplayedBytes any thread]
uint64_t NbClient_UnplayedBytes(const NetBridgeClient* nb);
int64_t NbClient_Resend(NetBridgeClient* nb, uint64_t bytes, int flush_first);
// Bytes per ms of the armed stream (bridge/nb_codec.h), 0 before one.
uint64_t NbClient_BytesPerMs(const NetBridgeClient* nb);
// STATUS reports taken in so far: a count that stops is a receiver that
// stopped reporting (gone, stopped, or the link is down).
unsigned int NbClient_Reports(const NetBridgeClient* nb);

int NbClient_AudioBroken(const NetBridgeClient* nb);
// The last error text (a copy valid until the calling thread's next call).
const char* NbClient_GetError(const NetBridgeClient* nb);
NbErrKind NbClient_GetErrorKind(const NetBridgeClient* nb);
int NbClient_HasCaps(const NetBridgeClient* nb);
uint32_t NbClient_RateMask(const NetBridgeClient* nb);
uint8_t NbClient_BitsMask(const NetBridgeClient* nb);
uint8_t NbClient_NativeMask(const NetBridgeClient* nb);
int NbClient_DopMaxGear(const NetBridgeClient* nb);
int NbClient_IsDSD(const NetBridgeClient* nb);
int NbClient_GetContainer(const NetBridgeClient* nb);
int NbClient_LastBufferMs(const NetBridgeClient* nb);
unsigned int NbClient_Xruns(const NetBridgeClient* nb);
// Copies the endpoint name of the last CAPS, cut to cap - 1 bytes.
int NbClient_DeviceName(const NetBridgeClient* nb, char* out, int cap);
// Highest rate of the rate table whose bit is set; 0 without caps.
int NbClient_MaxRateHz(const NetBridgeClient* nb);

// Zero-fills out[0..cap), copies min(cap, sizeof) bytes of the snapshot when
// one is held; returns valid.
int NbClient_GetSnapshot(NbCapsSnapshot* out, int cap);
int NbClient_SharedDevCount(void);
int NbClient_SharedDevCurrent(void);
// Name of entry i (a copy valid until the calling thread's next call), NULL
// outside 0..count-1.
const char* NbClient_SharedDevName(int i);

// The player's version text sent in the control HELLO (dotted numbers; the
// core sets it at start-up). Empty until set.
void NbClient_SetClientVersion(const char* version);
