#include "receiver/nb_ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The read total after a pending discard, without publishing it.
uint64_t effective_read(const NbRing* r) {
  return std::max(r->read_total.load(std::memory_order_acquire), r->discard_to.load(std::memory_order_acquire));
}

// Consumer: applies a pending discard and an overrun; returns the bytes now
// buffered and the read total in *rd.
uint64_t consumer_settle(NbRing* r, uint64_t* rd) {
  uint64_t w = r->write_total.load(std::memory_order_acquire);
  uint64_t rt = effective_read(r);
  if (rt > w) rt = w;
  uint64_t used = w - rt;
  if (used > r->capacity) {
    r->dropped.fetch_add(used - r->capacity, std::memory_order_relaxed);
    r->overruns.fetch_add(1, std::memory_order_relaxed);
    rt = w - r->capacity;
    used = r->capacity;
  }
  // Published before the copy: the bytes a discard or an overrun let go of
  // are free for the producer, the ones about to be copied stay held.
  if (rt != r->read_total.load(std::memory_order_relaxed)) r->read_total.store(rt, std::memory_order_release);
  *rd = rt;
  return used;
}

}  // namespace

int nb_ring_init(NbRing* ring, size_t size) {
  if (!ring) return -1;
  size -= size % 12;
  if (size == 0) return -1;
  auto* buf = static_cast<uint8_t*>(std::malloc(size));
  if (!buf) return -1;
  ring->buffer = buf;
  ring->capacity = size;
  ring->write_total.store(0);
  ring->read_total.store(0);
  ring->discard_to.store(0);
  ring->dropped.store(0);
  ring->overruns.store(0);
  return 0;
}

void nb_ring_destroy(NbRing* ring) {
  if (!ring) return;
  std::free(ring->buffer);
  ring->buffer = nullptr;
  ring->capacity = 0;
}

size_t nb_ring_push(NbRing* ring, const void* src, size_t len) {
  if (!ring || !ring->buffer || !src || len == 0) return 0;
  const size_t cap = ring->capacity;
  const uint8_t* s = static_cast<const uint8_t*>(src);
  uint64_t w = ring->write_total.load(std::memory_order_relaxed);
  size_t n = len;
  if (n > cap) {
    // Only the newest capacity bytes can survive.
    s += n - cap;
    w += n - cap;
    n = cap;
  }
  size_t pos = (size_t)(w % cap);
  size_t first = std::min(n, cap - pos);
  std::memcpy(ring->buffer + pos, s, first);
  if (n > first) std::memcpy(ring->buffer, s + first, n - first);
  ring->write_total.store(w + n, std::memory_order_release);
  return len;
}

size_t nb_ring_mark_discard(NbRing* ring) {
  if (!ring || !ring->buffer) return 0;
  uint64_t w = ring->write_total.load(std::memory_order_relaxed);
  uint64_t before = std::min<uint64_t>(w - std::min(w, effective_read(ring)), ring->capacity);
  ring->discard_to.store(w, std::memory_order_release);
  return (size_t)before;
}

size_t nb_ring_pop(NbRing* ring, void* dst, size_t len) {
  if (!ring || !ring->buffer || !dst || len == 0) return 0;
  uint64_t r = 0;
  uint64_t used = consumer_settle(ring, &r);
  if (used == 0) return 0;
  const size_t cap = ring->capacity;
  size_t n = (size_t)std::min<uint64_t>(len, used);
  size_t pos = (size_t)(r % cap);
  size_t first = std::min(n, cap - pos);
  auto* d = static_cast<uint8_t*>(dst);
  std::memcpy(d, ring->buffer + pos, first);
  if (n > first) std::memcpy(d + first, ring->buffer, n - first);
  ring->read_total.store(r + n, std::memory_order_release);
  return n;
}

size_t nb_ring_skip(NbRing* ring, size_t len) {
  if (!ring || !ring->buffer || len == 0) return 0;
  uint64_t r = 0;
  uint64_t used = consumer_settle(ring, &r);
  size_t n = (size_t)std::min<uint64_t>(len, used);
  ring->read_total.store(r + n, std::memory_order_release);
  return n;
}

size_t nb_ring_used(const NbRing* ring) {
  if (!ring || !ring->buffer) return 0;
  uint64_t w = ring->write_total.load(std::memory_order_acquire);
  uint64_t r = std::min(w, effective_read(ring));
  return (size_t)std::min<uint64_t>(w - r, ring->capacity);
}

size_t nb_ring_free(const NbRing* ring) {
  if (!ring || !ring->buffer) return 0;
  // Counted from the consumer's own read total, not from a pending discard:
  // a pop that started before the mark may still be copying those bytes.
  uint64_t r = ring->read_total.load(std::memory_order_acquire);
  uint64_t w = std::max(r, ring->write_total.load(std::memory_order_acquire));
  return ring->capacity - (size_t)std::min<uint64_t>(w - r, ring->capacity);
}

uint64_t nb_ring_dropped_bytes(const NbRing* ring) { return ring ? ring->dropped.load() : 0; }
uint64_t nb_ring_overruns(const NbRing* ring) { return ring ? ring->overruns.load() : 0; }

unsigned nb_ring_mib(const NbRing* ring) { return ring ? (unsigned)((ring->capacity + (1u << 19)) >> 20) : 0; }
