// Receive ring: the large byte ring between the receiver's network thread (the
// only producer) and its audio thread (the only consumer). It holds the stream
// exactly as received: packed 24-bit PCM or raw DSD bytes.
//
// Contract:
// - The producer never waits and is never refused: when the consumer falls
//   more than the capacity behind, the oldest bytes are overwritten; the next
//   pop or skip notices it, counts the lost bytes and jumps to the newest
//   capacity bytes.
// - The capacity is rounded down to a multiple of 12, so that a jump after an
//   overrun (one capacity behind the writer) keeps 6-byte PCM frames, 4-byte
//   DoP frames and 2-byte DSD pairs aligned.
// - Only the consumer moves the read total. The producer asks for old audio
//   to be discarded with nb_ring_mark_discard: every byte pushed before the
//   call is skipped by the consumer's next access, every byte pushed after it
//   stays. So a clear or flush from the network thread never races a pop.
// - Totals are published with release stores after the copy and read with
//   acquire loads. The storage itself is not locked: bytes a pop copies while
//   the producer laps it are lost audio (counted as an overrun); the receiver
//   sheds at 90 % full so that this does not happen in normal operation.
// - init and destroy run on the main thread before and after both workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct NbRing {
  uint8_t* buffer = nullptr;
  size_t capacity = 0;
  std::atomic<uint64_t> write_total{0};  // producer
  std::atomic<uint64_t> read_total{0};   // consumer
  std::atomic<uint64_t> discard_to{0};   // producer: skip everything before this total
  std::atomic<uint64_t> dropped{0};      // consumer: bytes lost to overruns
  std::atomic<uint64_t> overruns{0};     // consumer
};

// 0, or -1 for a null ring, a size below 12 or a failed allocation.
int nb_ring_init(NbRing* ring, size_t size);
void nb_ring_destroy(NbRing* ring);

// Producer.
size_t nb_ring_push(NbRing* ring, const void* src, size_t len);
// Marks everything pushed so far for discarding; returns those bytes (at most
// the capacity).
size_t nb_ring_mark_discard(NbRing* ring);

// Consumer.
size_t nb_ring_pop(NbRing* ring, void* dst, size_t len);
size_t nb_ring_skip(NbRing* ring, size_t len);

// Any thread (a stale value is acceptable for display and pacing).
// used: bytes still to be played (a pending discard already left out).
// free: bytes the producer can push without overwriting any the consumer may
// still be copying; a discard frees its bytes only once the consumer's next
// pop or skip has applied it, so free is not always capacity - used.
size_t nb_ring_used(const NbRing* ring);
size_t nb_ring_free(const NbRing* ring);
uint64_t nb_ring_dropped_bytes(const NbRing* ring);
uint64_t nb_ring_overruns(const NbRing* ring);
// Capacity in whole MiB, rounded to nearest (the rounding to 12 takes a few bytes).
unsigned nb_ring_mib(const NbRing* ring);
