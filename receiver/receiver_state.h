// Receiver state: the records the receiver's threads share, and the hand-off
// of a new stream format from the network thread to the audio thread.
//
// Threads: main (start-up, window or wait, shutdown), net (sockets, protocol,
// dashboard), audio (every audio device). Each field says who writes it:
// [main] before the workers start (read-only afterwards), [net], [audio],
// [any] atomics several threads touch. Counters are relaxed atomics; a stale
// value is fine for display. fmt_lock guards `fmt` only and is never held
// with another lock or across a device call.
//
// Hand-off: a format travels net -> audio through request_seq /
// completed_seq. The network thread stores the format under fmt_lock, bumps
// request_seq, raises reconfig_request and wakes the audio thread, then polls
// completed_seq every 10 ms for at most the reconfiguration time-out. The
// audio thread takes the request, reopens its output and publishes the result
// and the sequence it completed. Requests are one-deep: several before the
// audio thread looks are completed together (completed_seq jumps to the
// newest). Audio bytes travel through the receive ring.
//
// Session texts are published by the network thread as whole copies under a
// small lock (receiver_session_publish / _read), so the window and the
// dashboard never see a torn name; names from the client are stored with
// control bytes replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "receiver/nb_ring.h"

struct PlatformEvent;
struct TolvanAsio;

// Reconfiguration results (audio thread) and the SET_FORMAT_ACK error each gives.
inline constexpr int RECONFIG_OK = 0;           // ack 0
inline constexpr int RECONFIG_UNSUPPORTED = 1;  // ack 1
inline constexpr int RECONFIG_FAILED = 2;       // ack 6 (also: no completion in time)
inline constexpr int RECONFIG_BUSY = 3;         // ack 2

struct ReceiverFormat {
  int valid = 0;      // 1 once a format was accepted
  int is_dsd = 0;
  int rate = 0;       // Hz as the client asked
  int out_bits = 0;   // 24
  int gear = 0;       // DSD gear as sent (PCM carries the client's value)
  int src_bits = 0;
  int container = 0;  // as answered: 0 PCM, 1 DoP
  uint64_t bytes_per_ms = 0;
};

struct ReceiverState {
  // [main] identity and options
  char name[64] = "tolvan";
  int silent = 0;
  int opt_double_open = 0;
  int opt_pad32_msb = 1;
  int opt_expect_dc = 0;
  int opt_no_asio = 0;
  char opt_asio_driver[256] = "";
  uint64_t start_ms = 0;

  std::atomic<int> running{0};          // [any]
  std::atomic<int> endpoint_index{-1};  // [main, net]: -1 system default, k = k-th endpoint

  std::mutex label_lock;
  char endpoint_label[80] = "";         // [main, net] under label_lock

  std::mutex fmt_lock;
  ReceiverFormat fmt;                   // [net] under fmt_lock

  PlatformEvent* wake_event = nullptr;  // [main] auto-reset: wakes the audio thread
  PlatformEvent* done_event = nullptr;  // [main] auto-reset: set after each reconfiguration
  std::atomic<int> reconfig_request{0}; // [net] set, [audio] take
  std::atomic<int> reconfig_result{0};  // [audio], [net] on time-out
  std::atomic<int> request_seq{0};      // [net]
  std::atomic<int> completed_seq{0};    // [audio]
  std::atomic<int> flush_request{0};    // [net] set, [audio] take
  std::atomic<uint64_t> flush_bytes{0}; // [net]: bytes the last flush discards

  NbRing ring;                          // [net] pushes, [audio] pops

  std::atomic<int> stream_state{0};     // [net] NB_STATE_*
  // [net] STOP came and no SET_FORMAT since: the stream has ended, so what is
  // buffered plays out even below the start prime. Unlike the reported state,
  // audio frames that were sent before the STOP but read after it keep it.
  std::atomic<int> drain_requested{0};
  std::atomic<uint64_t> bytes_received{0};   // [net]
  std::atomic<uint32_t> packets_received{0}; // [net]
  std::atomic<uint32_t> packets_dropped{0};  // [net] audio frames refused (not armed, not whole frames)
  std::atomic<uint32_t> dropped_payload_frames{0};  // [net] 6-byte frames of the armed stream's payloads dropped
  std::atomic<uint32_t> xruns{0};       // [audio]
  std::atomic<uint64_t> frames_out{0};  // [audio]
  // [audio] ring bytes the device has played: the ring's read total less
  // what the device still queues (a stale value is lower: never too high).
  std::atomic<uint64_t> played_total{0};
  std::atomic<uint32_t> underruns{0};   // [audio]
  std::atomic<uint32_t> wb_ok{0}, wb_fail{0};    // [audio]
  std::atomic<uint32_t> dc_bad{0}, dc_wire{0};   // [audio]
  std::atomic<int> scrub_armed{0};      // [audio]

  std::atomic<int> stream_open{0};      // [audio] an endpoint stream is open
  std::atomic<int> dsd_mode{0};         // [audio] the ring holds raw DSD
  std::atomic<int> asio_active{0}, asio_unavailable{0}, asio_native{0}, asio_gear{0};  // [audio]
  TolvanAsio* asio = nullptr;           // [audio] the live native DSD session (tolvan_asio.h)
  std::atomic<int> dop_ladder{0};       // [main, net] highest DoP gear of the last probe

  std::mutex open_lock;
  char open_endpoint_id[128] = "";      // [audio] under open_lock: endpoint held open, "" none

  std::atomic<int> pending_selection{-1};  // [window] -> [net]: endpoint list entry to switch to
  std::atomic<int> combo_selection{-1};    // [net] -> [window]: entry to show as selected
};

// What the window and the dashboard show of the session.
struct ReceiverSessionView {
  int connected = 0;        // a control client is there
  uint16_t session_id = 0;  // 0 = none
  int armed = 0;
  char peer[48] = "";
  char client_name[33] = "";
  char client_version[17] = "";
  uint64_t ctrl_ms = 0;     // tick of the control accept, renewed at HELLO
  uint64_t audio_ms = 0;    // tick of the last audio accept or binding, 0 = never
};

// Monotonic milliseconds (never 0 after the first call).
uint64_t receiver_now_ms();

// [net] Store the format, request a reconfiguration and wait. Returns the
// audio thread's result (RECONFIG_*), or -1 when none came within timeout_ms
// or the receiver is stopping (the result is then recorded as FAILED).
int receiver_request_format(ReceiverState* s, const ReceiverFormat& f, int timeout_ms);
// [net] Reopen the current format (endpoint switch), without waiting.
void receiver_request_reconfig(ReceiverState* s);
// [net] Discard the buffered audio and restart the DoP packing.
void receiver_request_flush(ReceiverState* s);
// [audio] Takes a pending request: its sequence number and a copy of the format.
bool receiver_take_reconfig(ReceiverState* s, int* seq, ReceiverFormat* f);
void receiver_complete_reconfig(ReceiverState* s, int seq, int result);
// [audio] Publishes played_total: the ring's read total less the ring bytes
// the device still queues.
void receiver_publish_played(ReceiverState* s, uint64_t device_queued_bytes);
// [any] A copy of the format under fmt_lock.
ReceiverFormat receiver_format(ReceiverState* s);
// [any] A copy of the endpoint label.
void receiver_endpoint_label(ReceiverState* s, char* out, size_t cap);
void receiver_set_endpoint_label(ReceiverState* s, const char* label);

void receiver_session_publish(const ReceiverSessionView& v);
void receiver_session_read(ReceiverSessionView* out);
