// Guarded driver operations (the rate guard, the guarded sequences, the safe
// reset to PCM, the clean-up before a rate change, the rate setter), the DSD
// buffer creation of a DSD session.
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "base/process_log.h"
#include "output/asio_output_internal.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Both halves are wiped before each createBuffers attempt, so a pointer left by a refused size
// cannot pass for a fresh one in the null check that follows creation.
void clear_buffer_pointers(AsioOutput* a) {
  for (int c = 0; c < a->channels && c < a->num_output_channels; c++)
    a->buffer_infos[c].buffers[0] = a->buffer_infos[c].buffers[1] = nullptr;
}

// Either success code counts; testing just one would discard a size that the driver has granted.
bool creation_ok(ASIOError e) { return e == ASE_OK || e == ASE_SUCCESS; }

// Passes false to the reset because every caller has already tried disposeBuffers itself. After
// this a->buffer_infos is null and must be allocated again before another creation.
void dsd_buffers_fail(AsioOutput* a) {
  delete[] a->buffer_infos;
  a->buffer_infos = nullptr;
  asio_safe_reset(a->asio, false);
}

}  // namespace

// A caught fault looks like an ordinary refusal (ASE_NotPresent), so callers need no fault check
// of their own.
ASIOError safe_can_sample_rate(IASIO* asio, double rate) {
  ASIOError e = ASE_NotPresent;
  if (!AsioGuard_Call(ASIO_GUARD_RATE, [&] { e = asio->lpVtbl->canSampleRate(asio, rate); })) return ASE_NotPresent;
  return e;
}

ASIOError safe_future(IASIO* asio, AsioLong selector, void* arg) {
  ASIOError e = ASE_NotPresent;
  if (!AsioGuard_Call(ASIO_GUARD_RATE, [&] { e = asio->lpVtbl->future(asio, selector, arg); })) return ASE_NotPresent;
  return e;
}

// The callable is one guarded unit: a fault in its first driver call also skips the calls behind
// it. False means a fault; error codes returned by the driver inside the callable are not seen
// here.
bool asio_guarded(const char* what, const std::function<void()>& calls) {
  if (AsioGuard_Call(ASIO_GUARD_INIT, [&] { calls(); })) return true;
  write_logf("[ASIO] fault caught in %s (guarded): the driver is treated as corrupt\n", what);
  return false;
}

// Streaming stops before the buffers are disposed, and the rate goes back to 44100 last. The
// driver's return codes are ignored, and a null driver is a no-op.
void asio_safe_reset(IASIO* asio, bool buffers_created) {
  if (!asio) return;
  if (asio_guarded("safe reset", [&] {
        asio->lpVtbl->stop(asio);
        if (buffers_created) asio->lpVtbl->disposeBuffers(asio);
        asio->lpVtbl->setSampleRate(asio, 44100.0);
      }))
    write_logf("[ASIO] driver reset to PCM (buffers_created=%s)\n", buffers_created ? "true" : "false");
  else
    write_logf("[ASIO] reset to PCM crashed - continuing\n");
}

void asio_prepare_rate_change(IASIO* asio) {
  if (!asio) return;
  if (!asio_guarded("pre-rate clean-up", [&] {
        asio->lpVtbl->stop(asio);
        asio->lpVtbl->disposeBuffers(asio);
      }))
    write_logf("[ASIO] pre-rate clean-up crashed - continuing\n");
  // The pause runs after a fault too, so the caller's rate change never follows the clean-up at
  // once.
  sleep_ms(20);
}

// The old rate has to be read before the new one is set, since afterwards it is gone. If it cannot
// be read its family is 0, which counts as unknown and suppresses the wait. The result is that of
// setSampleRate alone.
ASIOError asio_set_rate_with_clock_delay(IASIO* asio, double rate) {
  double old_rate = 0;
  const int old_family =
      asio->lpVtbl->getSampleRate(asio, &old_rate) == ASE_OK ? asio_pcm_rate_family(static_cast<int>(old_rate + 0.5)) : 0;
  const ASIOError e = asio->lpVtbl->setSampleRate(asio, rate);
  const int new_family = asio_pcm_rate_family(static_cast<int>(rate + 0.5));
  if (e == ASE_OK && rate >= 1 && new_family && old_family && new_family != old_family) {
    write_logf("[ASIO-CLK] Cross-domain switch %d -> %d, waiting 150ms for clock lock\n",
               static_cast<int>(old_rate + 0.5), static_cast<int>(rate + 0.5));
    sleep_ms(150);
  }
  return e;
}

// Fills out with distinct sizes in the order to try them and returns their count. With min 64, max
// 1024 and preferred 512 the list is 512, 64, 1024, 8192, 4096, 2048.
int asio_dsd_size_candidates(bool limits_ok, AsioLong min, AsioLong max, AsioLong preferred, int buffer_size,
                             int out[8]) {
  // Without driver limits a range is made from the current size, for example 512 to 2048 for 512,
  // or 8192 to 32768 when no size is set.
  if (!limits_ok) {
    min = buffer_size >= 1 ? buffer_size : 8192;
    max = buffer_size >= 1 ? 4 * min : 32768;
    preferred = 0;
  } else {
    if (min < 1) min = 1;
    if (max < min) max = 4 * min;
  }
  int n = 0;
  // Keeps the first occurrence of a size and drops anything past the eight slots of out.
  auto add = [&](long v) {
    if (n >= 8) return;
    for (int i = 0; i < n; i++)
      if (out[i] == v) return;
    out[n++] = static_cast<int>(v);
  };
  if (preferred >= min && preferred <= max) add(preferred);
  add(min);
  // Finds the smallest power of two that is at least min and at least 8192: min 10000 gives 16384,
  // after which 32768 is tried too if max allows it.
  long p = 1;
  while (p < min || p < 8192) p <<= 1;
  if (p <= max) add(p);
  if (2 * p <= max) add(2 * p);
  add(max);
  // These last resorts may lie outside the driver's range; the creation code logs when one below
  // the minimum is accepted.
  for (long v : {8192L, 4096L, 2048L, 1024L}) add(v);
  return n;
}

// Takes the largest of 16 buffers, 65536 and five times the bit rate, then limits it to 512 MB at
// 4 bytes per channel. Two channels at 2822400 with 8192 samples give 14112000 frames; at 22579200
// the limit of 67108864 applies. channels must be at least 1, as it is a divisor.
int asio_dsd_ring_frames(int bitrate, int channels, int buffer_size, int bits_per_word) {
  long long cap = 16LL * buffer_size * (bits_per_word >= 1 ? bits_per_word : 1);
  if (cap < 65536) cap = 65536;
  if (cap < 5LL * bitrate) cap = 5LL * bitrate;
  const long long max_frames = 536870912LL / (static_cast<long long>(channels) * 4);
  return static_cast<int>(cap > max_frames ? max_frames : cap);
}

// Shared by Phase 1 and the reset handler. On true, buffer_size holds the accepted size and the
// ring is installed; on false, buffer_infos has been freed and the driver reset.
bool do_create_buffers_and_alloc(AsioOutput* a) {
  IASIO* asio = a->asio;
  AsioLong mn = 0, mx = 0, pref = 0, gran = 0;
  const bool limits_ok = asio->lpVtbl->getBufferSize(asio, &mn, &mx, &pref, &gran) == ASE_OK;
  int cand[8];
  const int ncand = asio_dsd_size_candidates(limits_ok, mn, mx, pref, a->buffer_size.load(), cand);
  if (limits_ok && mn < 1) mn = 1;

  // Taken before the first guarded call, so a fault counted during disposal or a refused attempt
  // also fails a size accepted later.
  const int before = g_asio_crash_count.load();
  asio_guarded("disposeBuffers", [&] { asio->lpVtbl->disposeBuffers(asio); });
  ASIOError err = ASE_NotPresent;
  int used = 0;
  for (int k = 0; k < ncand && !used; k++) {
    clear_buffer_pointers(a);
    write_logf("[ASIO-DSD] createBuffers attempt %d: buffer_size=%d samples (min=%ld max=%ld)\n", k + 1, cand[k],
               static_cast<long>(mn), static_cast<long>(mx));
    // Stored before the call, so a callback arriving during createBuffers finds the size being
    // tried.
    a->buffer_size = cand[k];
    // A fault yields a value that creation_ok rejects, so it is handled like a refusal and the
    // next size gets its turn.
    if (!asio_guarded("createBuffers", [&] { err = asio->lpVtbl->createBuffers(asio, a->buffer_infos, a->channels, cand[k], &a->dsd_callbacks); }))
      err = -999;
    if (creation_ok(err)) {
      used = cand[k];
      break;
    }
    write_logf("[ASIO-DSD] createBuffers(%d) refused: %ld\n", cand[k], static_cast<long>(err));
    AsioLong in = 0, out = 0;
    ASIOError ce = ASE_NotPresent;
    // Clears whatever the refused attempt left in the driver before the next one. ce keeps
    // ASE_NotPresent if a call here faults.
    asio_guarded("stop/dispose after a refused size", [&] {
      asio->lpVtbl->stop(asio);
      asio->lpVtbl->disposeBuffers(asio);
      ce = asio->lpVtbl->getChannels(asio, &in, &out);
    });
    if (ce == ASE_OK) write_logf("[ASIO-DSD] channels after refusal: in=%ld out=%ld\n", static_cast<long>(in), static_cast<long>(out));
    sleep_ms(20);
  }
  if (!used) {
    write_logf("[ASIO-DSD] createBuffers FAILED at all buffer sizes (last error: %d)\n", static_cast<int>(err));
    dsd_buffers_fail(a);
    return false;
  }
  write_logf("[ASIO-DSD] createBuffers OK (requested=%d)\n", used);
  if (limits_ok && used < mn)
    write_logf("[ASIO-DSD] DANGER: buffer size %d is below the driver's min %ld (it refused its own range)\n", used,
               static_cast<long>(mn));
  auto crashed = [&](const char* when) {
    const int now = g_asio_crash_count.load();
    if (now == before) return false;
    write_logf("[ASIO-DSD] FATAL: %s (crash count %d -> %d, +%d)\n", when, before, now, now - before);
    asio_guarded("stop/dispose after a fault", [&] {
      asio->lpVtbl->stop(asio);
      asio->lpVtbl->disposeBuffers(asio);
    });
    return true;
  };
  if (crashed("Driver crashed synchronously after createBuffers")) {
    dsd_buffers_fail(a);
    return false;
  }
  // Flushes all open output streams, so the log so far survives if the driver brings the process
  // down during the wait.
  std::fflush(nullptr);
  sleep_ms(asio_settle_ms(50));
  write_logf("[ASIO-DSD] Post-createBuffers settle delay done\n");
  // The same count is compared again because a driver may fault on a thread of its own after
  // createBuffers has returned.
  if (crashed("Driver crashed AFTER createBuffers returned OK")) {
    dsd_buffers_fail(a);
    return false;
  }

  for (int c = 0; c < a->channels && c < a->num_output_channels; c++)
    if (!a->buffer_infos[c].buffers[0] || !a->buffer_infos[c].buffers[1]) a->driver_managed_dma = 1;
  write_logf("[ASIO-DSD] getChannelInfo:\n");
  for (int c = 0; c < a->channels && c < kAsioMaxChannels; c++) {
    ASIOChannelInfo ci{};
    ci.channel = c;
    ci.isInput = 0;
    if (asio->lpVtbl->getChannelInfo(asio, &ci) != ASE_OK) continue;
    write_logf("  ch%d: group=%ld type=%ld name='%s'\n", c, static_cast<long>(ci.channelGroup),
               static_cast<long>(ci.type), ci.name);
    // The type of channel 0 stands for all channels and replaces the one found before creation.
    if (c == 0) {
      a->sample_type = ci.type;
      a->bytes_per_sample = Asio_BytesPerSample(ci.type);
    }
  }

  const int bitrate = a->dsd_bitclock >= 1 ? a->dsd_bitclock : a->dsd_rate * 44100;
  // A DoP frame carries 16 DSD bits, so its buffer size in frames is scaled by 16 to compare with
  // a ring counted in bits.
  const int cap = asio_dsd_ring_frames(bitrate, a->channels, used, a->dsd_enabled == 2 ? 16 : 1);
  if (static_cast<long long>(cap) * a->channels * 4 >= 536870912LL)
    write_logf("[ASIO-DSD] ring capped by 512MB policy: %d frames\n", cap);
  const size_t bytes = asio_bit_ring_bytes(cap, a->channels);
  if (!asio_install_bit_ring(a, cap)) {
    write_logf("[ASIO-DSD] FATAL: out of memory for the ring (%zu bytes)\n", bytes);
    // Disposed here because dsd_buffers_fail does not do it.
    asio->lpVtbl->disposeBuffers(asio);
    dsd_buffers_fail(a);
    return false;
  }
  write_logf("[ASIO-DSD] ring allocated (%d frames, %d ch, %.1f ms, %zu bytes)\n", cap, a->channels,
             bitrate > 0 ? cap * 1000.0 / bitrate : 0.0, bytes);
  a->buffers_created = 1;
  return true;
}
