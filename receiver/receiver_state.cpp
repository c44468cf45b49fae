/*
 * Passes stream formats, requests and display texts between the receiver's threads, without
 * touching an audio device itself. A request stores its data, then raises a flag and sets the wake
 * event; the audio thread takes the flag and reports back by sequence number. The format and the
 * texts are copied whole under a lock of their own.
 */
#include "receiver/receiver_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/platform_event.h"

namespace {
std::mutex g_session_mu;
ReceiverSessionView g_session;
}  // namespace

uint64_t receiver_now_ms() {
  // An origin 1 ms in the past makes even the first result at least 1, so callers can keep 0 for
  // "not yet".
  static const auto t0 = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

int receiver_request_format(ReceiverState* s, const ReceiverFormat& f, int timeout_ms) {
  {
    std::lock_guard<std::mutex> lk(s->fmt_lock);
    s->fmt = f;
    s->fmt.valid = 1;
    s->fmt.out_bits = 24;
  }
  // With request_seq at 4 this request is number 5; a completed 6 means a newer one was answered,
  // so the stored result is not ours.
  int mine = s->request_seq.fetch_add(1) + 1;
  s->reconfig_request.exchange(1);
  PlatformEvent_Set(s->wake_event);
  const uint64_t end = receiver_now_ms() + (uint64_t)timeout_ms;
  for (;;) {
    int done = s->completed_seq.load();
    if (done == mine) return s->reconfig_result.load();
    if (done > mine) return -1;
    if (receiver_now_ms() >= end || !s->running.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s->reconfig_result.exchange(RECONFIG_FAILED);
  return -1;
}

void receiver_request_reconfig(ReceiverState* s) {
  s->request_seq.fetch_add(1);
  s->reconfig_request.exchange(1);
  PlatformEvent_Set(s->wake_event);
}

void receiver_request_flush(ReceiverState* s) {
  // Stored before the flag, so the audio thread logs this flush's count.
  s->flush_bytes.store(nb_ring_mark_discard(&s->ring));
  s->flush_request.exchange(1);
  PlatformEvent_Set(s->wake_event);
}

bool receiver_take_reconfig(ReceiverState* s, int* seq, ReceiverFormat* f) {
  // Cleared before the reads below: a request landing in between raises it again and is taken next
  // time.
  if (s->reconfig_request.exchange(0) == 0) return false;
  *seq = s->request_seq.load();
  *f = receiver_format(s);
  return true;
}

void receiver_complete_reconfig(ReceiverState* s, int seq, int result) {
  // Must precede the sequence number, which releases the waiter to read it.
  s->reconfig_result.exchange(result);
  s->completed_seq.exchange(seq);
  PlatformEvent_Set(s->done_event);
}

void receiver_publish_played(ReceiverState* s, uint64_t device_queued_bytes) {
  const uint64_t read = s->ring.read_total.load(std::memory_order_acquire);
  // Queued silence never came from the ring, so 1000 read and 1500 queued gives 0 instead of
  // wrapping.
  s->played_total.store(read - std::min(read, device_queued_bytes), std::memory_order_release);
}

ReceiverFormat receiver_format(ReceiverState* s) {
  std::lock_guard<std::mutex> lk(s->fmt_lock);
  return s->fmt;
}

void receiver_endpoint_label(ReceiverState* s, char* out, size_t cap) {
  std::lock_guard<std::mutex> lk(s->label_lock);
  std::snprintf(out, cap, "%s", s->endpoint_label);
}

void receiver_set_endpoint_label(ReceiverState* s, const char* label) {
  std::lock_guard<std::mutex> lk(s->label_lock);
  std::snprintf(s->endpoint_label, sizeof s->endpoint_label, "%s", label ? label : "");
}

void receiver_session_publish(const ReceiverSessionView& v) {
  std::lock_guard<std::mutex> lk(g_session_mu);
  g_session = v;
}

void receiver_session_read(ReceiverSessionView* out) {
  std::lock_guard<std::mutex> lk(g_session_mu);
  *out = g_session;
}
