#include "receiver/tolvan_audio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/nb_codec.h"
#include "platform/audio_endpoint.h"
#include "platform/platform_event.h"
#include "receiver/nb_dop.h"
#include "receiver/receiver_state.h"
#include "receiver/tolvan_asio.h"
#include "receiver/tolvan_device.h"
#include "receiver/tolvan_log.h"

namespace {

constexpr int kQuantumMs = 50;
constexpr int kPrimeMs = 380;
constexpr int kXrunGapMs = 500;
constexpr int kStatMs = 5000;
constexpr size_t kDopInBytes = 131072;
constexpr size_t kDopOutBytes = 196608;
constexpr int kDeviceFrameBytes = 8;  // two 32-bit words
constexpr uint8_t kDsdSilence = 0x69;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

enum XrunPath { XRUN_ENDPOINT, XRUN_SILENT, XRUN_COUNT };

// Private record of the audio thread; every field is [audio].
struct TolvanAudio {
  ReceiverState* s = nullptr;
  PlatformEvent* dev_event = nullptr;  // the device sets it once per period
  ExclusiveStream stream;
  int start_pending = 0;
  int stream_rate = 0;
  NbDop dop{};
  std::vector<uint8_t> dop_in, dop_out;
  uint64_t last_xrun_ms[XRUN_COUNT] = {};
  uint64_t stat_ms = 0, stat_frames = 0, stat_bytes_in = 0;
  uint32_t stat_underruns = 0;
  int next_wait_ms = 1;  // until the next look at the device
};

void count_xrun(TolvanAudio& a, XrunPath path) {
  uint64_t now = receiver_now_ms();
  if (a.last_xrun_ms[path] && now - a.last_xrun_ms[path] < (uint64_t)kXrunGapMs) return;
  a.last_xrun_ms[path] = now;
  a.s->xruns.fetch_add(1, std::memory_order_relaxed);
}

void set_open_id(ReceiverState* s, const char* id) {
  std::lock_guard<std::mutex> lk(s->open_lock);
  std::snprintf(s->open_endpoint_id, sizeof s->open_endpoint_id, "%s", id);
}

void close_stream(TolvanAudio& a) {
  tolvan_close_exclusive(&a.stream);
  a.start_pending = 0;
  a.s->stream_open.store(0);
  set_open_id(a.s, "");
}

// Ring bytes per device frame: PCM 6 (two 24-bit samples), DoP 4 (two DSD
// bytes per channel make one DoP frame).
int ring_frame_bytes(const TolvanAudio& a) { return a.s->dsd_mode.load() ? 4 : NB_PCM_FRAME_BYTES; }

int wasapi_open(TolvanAudio& a, int rate) {
  close_stream(a);
  int r = tolvan_open_exclusive(a.s->endpoint_index.load(), rate, a.dev_event, &a.stream);
  if (r != kOpenOk) return r;
  a.start_pending = 1;
  a.stream_rate = rate;
  a.s->stream_open.store(1);
  set_open_id(a.s, a.stream.endpoint_id);
  return kOpenOk;
}

int result_of_open(int r) {
  switch (r) {
    case kOpenOk: return RECONFIG_OK;
    case kOpenUnsupported: return RECONFIG_UNSUPPORTED;
    case kOpenBusy: return RECONFIG_BUSY;
    default: return RECONFIG_FAILED;
  }
}

int open_with_options(TolvanAudio& a, int rate) {
  int r = wasapi_open(a, rate);
  if (r == kOpenOk && a.s->opt_double_open) {
    // Some DSD firmware keeps residue until the stream is built twice.
    r = wasapi_open(a, rate);
    nlog_raw("[WASAPI] double-open rebuild (rc=%d)\n", r);
  }
  return r;
}

int open_dop(TolvanAudio& a, int gear) {
  int ladder = a.s->dop_ladder.load();
  if (gear > ladder) {
    nlog_raw("[WASAPI] gear %d exceeds DoP ladder %d (no ASIO backend)\n", gear, ladder);
    return RECONFIG_UNSUPPORTED;
  }
  return result_of_open(open_with_options(a, nb_dop_carrier_rate(gear)));
}

// The output choice for a new format. Returns RECONFIG_*.
int reconfigure(TolvanAudio& a, const ReceiverFormat& f) {
  ReceiverState* s = a.s;
  if (s->silent) return RECONFIG_OK;
  int result;
  if (!f.is_dsd) {
    tolvan_asio_close(s);
    result = result_of_open(open_with_options(a, f.rate));
  } else if (s->opt_no_asio || s->asio_unavailable.load()) {
    result = open_dop(a, f.gear);
  } else {
    // The endpoint stream goes first: a driver may need the same device.
    close_stream(a);
    if (tolvan_asio_open(s, f.gear) == 0) {
      result = RECONFIG_OK;
    } else {
      s->asio_unavailable.store(1);
      nlog_raw("[ASIO] backend unavailable - falling back to WASAPI DoP for this run\n");
      result = open_dop(a, f.gear);
    }
  }
  if (result == RECONFIG_OK) {
    s->dsd_mode.store(f.is_dsd ? 1 : 0);
    s->scrub_armed.store(0);
  }
  return result;
}

void do_flush(TolvanAudio& a) {
  ReceiverState* s = a.s;
  // The network thread marked the ring; the next pop skips what was marked.
  // The marker phase runs on across the reset: the device has been getting
  // DoP frames all along, and a repeated marker would drop a DAC out of DoP.
  const int phase = a.dop.frame_counter & 1;
  nb_dop_reset(&a.dop);
  a.dop.frame_counter = phase;
  tolvan_asio_flush(s);
  s->scrub_armed.store(1);
  nlog_raw("[FLUSH] ring cleared (%u B), endpoint scrub armed\n", (unsigned)s->flush_bytes.load());
}

void silent_round(TolvanAudio& a) {
  ReceiverState* s = a.s;
  ReceiverFormat f = receiver_format(s);
  size_t want = f.bytes_per_ms ? (size_t)f.bytes_per_ms * 10 : 1760;
  size_t got = nb_ring_skip(&s->ring, want);
  receiver_publish_played(s, 0);
  if (got == 0) count_xrun(a, XRUN_SILENT);
  sleep_ms(10);
}

void check_dc(TolvanAudio& a, const uint8_t* dev, uint32_t n) {
  ReceiverState* s = a.s;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t l = nb_le32(dev + i * 8), r = nb_le32(dev + i * 8 + 4);
    if (l == 0x20000000u && r == 0x20000000u) continue;
    uint32_t bad = s->dc_bad.fetch_add(1) + 1;
    if (bad <= 7) nlog_raw("[DC] f=%u L=0x%08X R=0x%08X\n", i, l, r);
  }
}

void check_wire(TolvanAudio& a, const uint8_t* pcm, uint32_t frames) {
  static const uint8_t kExpect[6] = {0x00, 0x00, 0x20, 0x00, 0x00, 0x20};
  for (uint32_t i = 0; i < frames; ++i) {
    const uint8_t* f = pcm + 6 * i;
    if (std::memcmp(f, kExpect, 6) == 0) continue;
    uint32_t bad = a.s->dc_wire.fetch_add(1) + 1;
    const uint8_t* p = i ? f - 6 : f;
    if (bad <= 9)
      nlog_raw("[DC-WIRE] f=%u bytes=[%02X %02X %02X | %02X %02X %02X]  prev=[%02X %02X %02X | %02X %02X %02X]\n", i,
               f[0], f[1], f[2], f[3], f[4], f[5], p[0], p[1], p[2], p[3], p[4], p[5]);
  }
}

void fill_pcm(TolvanAudio& a, uint8_t* dev, uint32_t n) {
  ReceiverState* s = a.s;
  size_t want = (size_t)n * NB_PCM_FRAME_BYTES;
  size_t got = nb_ring_pop(&s->ring, dev, want);
  if (got < want) {
    std::memset(dev + got, 0, want - got);
    s->underruns.fetch_add(1, std::memory_order_relaxed);
    if (got == 0) count_xrun(a, XRUN_ENDPOINT);
  }
  if (s->opt_expect_dc) check_wire(a, dev, (uint32_t)(got / NB_PCM_FRAME_BYTES));
  tolvan_widen_pcm24(dev, (size_t)n * 2, s->opt_pad32_msb != 0);
}

void fill_dop(TolvanAudio& a, uint8_t* dev, uint32_t n) {
  ReceiverState* s = a.s;
  const size_t ch = 2;
  const size_t max_k = std::min(kDopInBytes / (2 * ch), kDopOutBytes / (3 * ch));
  size_t asked = 0, got_all = 0;
  uint32_t done = 0;
  while (done < n) {
    // Device frames of this pass: the packer's lead-in first, then as many
    // frames of stream as are left.
    const size_t room = std::min<size_t>(n - done, max_k);
    const size_t lead = std::min<size_t>((size_t)nb_dop_lead_in_frames(&a.dop), room);
    const size_t k = room - lead;
    size_t want = 2 * ch * k;
    size_t got = want ? nb_ring_pop(&s->ring, a.dop_in.data(), want) : 0;
    if (got < want) std::memset(a.dop_in.data() + got, kDsdSilence, want - got);
    asked += want;
    got_all += got;
    size_t out = nb_dop_process(&a.dop, a.dop_in.data(), want, a.dop_out.data(), 3 * ch * room);
    tolvan_store_dop_words(a.dop_out.data(), out / 3, dev + (size_t)done * kDeviceFrameBytes, s->opt_pad32_msb != 0);
    done += (uint32_t)room;
  }
  if (got_all < asked) {
    s->underruns.fetch_add(1, std::memory_order_relaxed);
    if (got_all == 0) count_xrun(a, XRUN_ENDPOINT);
  }
}

void write_frames(TolvanAudio& a, uint32_t n) {
  ReceiverState* s = a.s;
  uint8_t* dev = nullptr;
  if (AEP_FAILED(AudioClient_GetBuffer(a.stream.client, n, &dev))) {
    s->wb_fail.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s->wb_ok.fetch_add(1, std::memory_order_relaxed);
  if (s->dsd_mode.load()) fill_dop(a, dev, n);
  else fill_pcm(a, dev, n);
  s->frames_out.fetch_add(n, std::memory_order_relaxed);
  if (s->opt_expect_dc) check_dc(a, dev, n);
  AudioClient_ReleaseBuffer(a.stream.client, n, 0);
}

uint32_t quantum_frames(int rate) {
  if (rate <= 0) return 2205;
  return rate < 20 ? 1 : (uint32_t)(rate / 20);
}

void log_stats(TolvanAudio& a, uint32_t queued) {
  ReceiverState* s = a.s;
  uint64_t now = receiver_now_ms();
  if (a.stat_ms == 0) {
    a.stat_ms = now;
    a.stat_frames = s->frames_out.load();
    a.stat_bytes_in = s->bytes_received.load();
    a.stat_underruns = s->underruns.load();
    return;
  }
  if (now - a.stat_ms <= (uint64_t)kStatMs - 1) return;
  double secs = (double)(now - a.stat_ms) / 1000.0;
  uint64_t frames = s->frames_out.load(), in = s->bytes_received.load();
  uint32_t under = s->underruns.load();
  double fps = (double)(frames - a.stat_frames) / secs;
  double target = a.stream_rate > 0 ? a.stream_rate : 44100;
  uint32_t bf = a.stream.buffer_frames;
  nlog_raw("[STAT] out %.0f fps (target %.0f, %.3fx)  in %.1f KB/s  underruns %u (+%u)  xruns %u  pad %u/%u fr "
           "(%.1f/%.1f ms)  wb %u/%u  dc_bad %u  dc_wire %u\n",
           fps, target, fps / target, (double)(in - a.stat_bytes_in) / 1024.0 / secs, under, under - a.stat_underruns,
           s->xruns.load(), queued, bf, queued * 1000.0 / target, bf * 1000.0 / target, s->wb_ok.load(),
           s->wb_fail.load(), s->dc_bad.load(), s->dc_wire.load());
  a.stat_ms = now;
  a.stat_frames = frames;
  a.stat_bytes_in = in;
  a.stat_underruns = under;
}

// Starts the device once the prime is there; true when it runs.
bool prime_and_start(TolvanAudio& a) {
  ReceiverState* s = a.s;
  const int bpf = ring_frame_bytes(a);
  const int rate = a.stream_rate > 0 ? a.stream_rate : 44100;
  const size_t prime = (size_t)((uint64_t)rate * (uint64_t)bpf * kPrimeMs / 1000);
  size_t used = nb_ring_used(&s->ring);
  // A stream that ends before it fills the prime still plays out.
  bool draining = s->drain_requested.load() && used >= (size_t)bpf;
  if (used < prime && !draining) {
    sleep_ms(5);
    return false;
  }
  // One quantum goes in before the start, so the device never starts dry.
  uint32_t first = std::min(quantum_frames(a.stream_rate), a.stream.buffer_frames);
  write_frames(a, first);
  receiver_publish_played(s, (uint64_t)first * (uint64_t)bpf);
  AepResult r = AudioClient_Start(a.stream.client);
  if (AEP_FAILED(r)) {
    nlog_raw("[WASAPI] endpoint start failed hr=0x%08lX (%s) - stream closed\n", (unsigned long)r,
             AudioEndpoint_ResultName(r));
    close_stream(a);
    return false;
  }
  a.start_pending = 0;
  nlog_raw("[WASAPI] endpoint started (primed %.0f ms of ring audio)\n", used * 1000.0 / ((double)rate * bpf));
  return true;
}

// How long the device can be left alone after a write: until it has room for
// a quantum when the ring holds one (never longer than a quantum, so the
// device still holds most of its buffer), else until its queue runs low
// (looking again every 5 ms for new data). At least 1 ms, 0 when a quantum
// fits right now.
// Waking only then, not every millisecond, keeps the thread near idle; the
// device's period event and a request wake it sooner.
int next_wait_ms(uint32_t queued, uint32_t bf, uint32_t q, size_t ring_frames, int rate) {
  const uint32_t qq = std::min(q, bf);
  const uint32_t free = queued < bf ? bf - queued : 0;
  const uint32_t low = std::min(bf / 2, q);
  uint64_t frames;
  if (ring_frames >= qq) {
    if (free >= qq) return 0;
    frames = qq - free;
  } else {
    frames = std::min<uint64_t>(queued > low ? queued - low : 0, (uint64_t)rate * 5 / 1000);
  }
  uint64_t ms = frames * 1000 / (uint64_t)(rate > 0 ? rate : 44100);
  return (int)std::clamp<uint64_t>(ms, 1, kQuantumMs);
}

void feed_round(TolvanAudio& a) {
  ReceiverState* s = a.s;
  if (a.start_pending && !prime_and_start(a)) return;
  if (a.next_wait_ms > 0) {
    PlatformEvent* wake[2] = {s->wake_event, a.dev_event};
    PlatformEvent_WaitAny(wake, 2, a.next_wait_ms);
  }
  // A flush that woke the wait is applied before this round pops: the DoP
  // lead-in then comes before the stream that follows the flush, not inside it.
  if (s->flush_request.exchange(0)) do_flush(a);
  uint32_t queued = 0;
  AepResult r = AudioClient_GetCurrentPadding(a.stream.client, &queued);
  if (AEP_FAILED(r)) {
    nlog_raw("[WASAPI] queued-frames query failed hr=0x%08lX (%s) - stream closed\n", (unsigned long)r,
             AudioEndpoint_ResultName(r));
    close_stream(a);
    return;
  }
  const uint32_t bf = a.stream.buffer_frames;
  const uint32_t free = queued < bf ? bf - queued : 0;
  log_stats(a, queued);
  const uint32_t q = quantum_frames(a.stream_rate);
  const uint32_t qq = std::min(q, bf);
  const int bpf = ring_frame_bytes(a);

  ReceiverFormat f = receiver_format(s);
  const size_t cap = s->ring.capacity;
  size_t used = nb_ring_used(&s->ring);
  if (f.bytes_per_ms && used > cap - cap / 10) {
    size_t excess = used - (cap - cap / 10);
    excess = (excess + (size_t)bpf - 1) / (size_t)bpf * (size_t)bpf;
    size_t shed = nb_ring_skip(&s->ring, excess);
    nlog_raw("[RING] high-water shed %u B (level was %.0f ms)\n", (unsigned)shed, (double)used / (double)f.bytes_per_ms);
    used = nb_ring_used(&s->ring);
  }
  const size_t ring_frames = used / (size_t)bpf;
  uint32_t n = 0;
  if (ring_frames >= qq && free >= qq) {
    s->scrub_armed.store(0);
    n = qq;
  } else if (free > 0) {
    if (s->scrub_armed.load()) n = free;
    else if (ring_frames >= q) n = 0;  // a full quantum waits for room
    else if (queued < std::min(bf / 2, q)) n = free;
  }
  if (n) write_frames(a, n);
  receiver_publish_played(s, (uint64_t)(queued + n) * (uint64_t)bpf);
  a.next_wait_ms = next_wait_ms(queued + n, bf, q, ring_frames > n ? ring_frames - n : 0, a.stream_rate);
}

}  // namespace

void tolvan_widen_pcm24(uint8_t* buf, size_t n, bool msb) {
  for (size_t i = n; i-- > 0;) {
    const uint8_t* p = buf + 3 * i;
    uint32_t v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
    uint32_t w = msb ? v << 8 : (v & 0x800000u ? v | 0xFF000000u : v);
    nb_put_le32(buf + 4 * i, w);
  }
}

void tolvan_store_dop_words(const uint8_t* src, size_t n, uint8_t* dst, bool msb) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = (uint32_t)src[3 * i] | ((uint32_t)src[3 * i + 1] << 8) | ((uint32_t)src[3 * i + 2] << 16);
    nb_put_le32(dst + 4 * i, msb ? v << 8 : v);
  }
}

void tolvan_audio_thread(ReceiverState* s) {
  PlatformThread_SetName("tolvan-audio");
  TolvanAudio a;
  a.s = s;
  a.dev_event = PlatformEvent_Create(0, 0);
  a.dop_in.assign(kDopInBytes, 0);
  a.dop_out.assign(kDopOutBytes, 0);
  nb_dop_init(&a.dop, 2);
  while (s->running.load()) {
    int seq = 0;
    ReceiverFormat f;
    if (receiver_take_reconfig(s, &seq, &f)) {
      receiver_complete_reconfig(s, seq, reconfigure(a, f));
      continue;
    }
    if (s->flush_request.exchange(0)) do_flush(a);
    if (s->silent) {
      silent_round(a);
    } else if (s->asio_active.load()) {
      tolvan_asio_pump(s);
    } else if (!a.stream.client) {
      PlatformEvent_Wait(s->wake_event, 200);
    } else {
      feed_round(a);
    }
  }
  close_stream(a);
  tolvan_asio_close(s);
  PlatformEvent_Destroy(a.dev_event);
}
