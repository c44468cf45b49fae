#include "receiver/tolvan_asio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "base/process_log.h"
#include "bridge/nb_codec.h"
#include "output/asio_output.h"
#include "platform/asio_catalogue.h"
#include "receiver/receiver_state.h"
#include "receiver/tolvan_log.h"

// At most 4096 left/right byte pairs per pump round.
constexpr size_t kTolvanAsioBlockBytes = 8192;

// Private record of a live session; every field is [audio].
struct TolvanAsio {
  AsioOutput* out = nullptr;
  uint8_t bytes[kTolvanAsioBlockBytes];
  std::vector<float> frames;  // grows on demand: 16 floats per byte pair
  uint64_t last_xrun_ms = 0;
  uint64_t stat_ms = 0, stat_frames = 0, stat_bytes_in = 0;
  uint32_t stat_underruns = 0;
  // The host holds the stream (the driver plays idle) until it and the ring
  // hold prime_ms together; the driver then starts on all of it, so a pump
  // that the machine keeps waiting just after the start cannot starve it.
  bool primed = false;
  int prime_ms = 0;
};

namespace {

constexpr int kMaxDrivers = 32;
constexpr size_t kMaxDriverName = 255;
constexpr int kFullRetries = 300;        // 3 ms each
constexpr int kXrunGapMs = 500;
constexpr int kStatMs = 5000;
// The prime of a new session (the endpoint stream's too), and of a stream
// that follows a flush or a dry ring: the player sends about this much at
// once after a flush and keeps it buffered.
constexpr int kStartPrimeMs = 380;
constexpr int kRestartPrimeMs = 150;


void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ascii_lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return out;
}

bool telling_token(const std::string& t) {
  static const char* const kGeneric[] = {"asio", "driver", "usb", "audio", "device"};
  if (t.size() <= 3) return false;
  for (const char* g : kGeneric)
    if (t == g) return false;
  return true;
}

// The catalogue files looked for, for the log: "a or b".
std::string catalogue_files() {
  std::string text;
  for (const std::string& f : AsioCatalogue_Files()) text += (text.empty() ? "" : " or ") + f;
  return text;
}

// The catalogue names, as the registry of drivers would list them: at most
// 32, each at most 255 characters (a longer one cannot be read). `open_as`
// gets the name the host opens each by: its description where it has one.
// False when there is no catalogue at all.
bool read_driver_names(std::vector<std::string>* names, std::vector<std::string>* open_as) {
  std::vector<AsioCatalogueEntry> entries;
  if (AsioCatalogue_Read(&entries) == 0) return false;
  for (size_t i = 0; i < entries.size() && i < (size_t)kMaxDrivers; ++i) {
    const AsioCatalogueEntry& e = entries[i];
    if (e.name.empty() || e.name.size() > kMaxDriverName) continue;
    names->push_back(e.name);
    open_as->push_back(e.description.empty() ? e.name : e.description);
  }
  return true;
}

// The driver to open, "" when there is none (the caller falls back).
std::string choose_driver(ReceiverState* s) {
  if (s->opt_asio_driver[0]) return s->opt_asio_driver;
  std::vector<std::string> names, open_as;
  if (!read_driver_names(&names, &open_as)) {
    nlog_raw("[ASIO] no driver catalogue (%s) - no ASIO drivers installed\n", catalogue_files().c_str());
    return "";
  }
  if (names.empty()) return "";
  nlog_raw("[ASIO] registry drivers: ");
  for (size_t i = 0; i < names.size(); ++i) nlog_raw("%s%s", names[i].c_str(), i + 1 < names.size() ? " | " : "\n");
  char label[sizeof s->endpoint_label];
  receiver_endpoint_label(s, label, sizeof label);
  bool by_token = false;
  const int k = tolvan_asio_pick_driver(label, names, &by_token);
  if (by_token) nlog_raw("[ASIO] driver '%s' matched endpoint token\n", names[(size_t)k].c_str());
  return open_as[(size_t)k];
}

void destroy_session(TolvanAsio* x) {
  AsioOutput_Stop(x->out);
  AsioOutput_Destroy(x->out);
  delete x;
}

// Start-up steps of a deferred native session; false (with the line logged)
// at the first failure.
bool start_session(AsioOutput* out, int m, int bitclock) {
  if (!AsioOutput_EnableDSD(out, m)) {
    nlog_raw("[ASIO] EnableDSD(%d) failed: %s\n", m, AsioOutput_GetError());
    return false;
  }
  AsioOutput_SetInputDSDRate(out, m);  // the stream is played at its own rate
  AsioOutput_SetDSDBitclock(out, bitclock);
  if (!AsioOutput_SetupBuffers(out, 0, 512)) {
    nlog_raw("[ASIO] SetupBuffers(deferred,512) failed: %s\n", AsioOutput_GetError());
    return false;
  }
  AsioOutput_PrimeHBHistory(out);
  if (!AsioOutput_Start(out)) {
    nlog_raw("[ASIO] Start failed\n");
    return false;
  }
  return true;
}

// The stream bytes the host's ring still queues, a frame per DSD bit of
// each channel: a byte pair per 8 frames (a part of one counts).
uint64_t host_queued_bytes(int queued) { return queued > 0 ? ((uint64_t)queued + 3) / 4 : 0; }

// Releases the held stream once the host and the ring hold the prime, or
// the player asked for what it sent to play out (a stream shorter than the
// prime included). `used` is what the ring holds.
void release_when_primed(ReceiverState* s, TolvanAsio* x, size_t used) {
  if (x->primed) return;
  const ReceiverFormat f = receiver_format(s);
  const size_t prime = (size_t)f.bytes_per_ms * (size_t)x->prime_ms;
  // A host ring too small for the prime starts once it is full.
  const int queued = AsioOutput_RingAvailable(x->out);
  const size_t held = used + (size_t)host_queued_bytes(queued);
  const bool full = queued + 8 * (int)kTolvanAsioBlockBytes >= AsioOutput_RingCapacity(x->out);
  if (held < prime && !full && !(s->drain_requested.load() && held > 1)) return;
  x->primed = true;
  AsioOutput_HoldRing(x->out, 0);
  nlog_raw("[ASIO] stream started (primed %.0f ms of ring audio)\n",
           f.bytes_per_ms ? (double)held / (double)f.bytes_per_ms : 0.0);
}

void publish_played(ReceiverState* s, TolvanAsio* x) {
  receiver_publish_played(s, host_queued_bytes(AsioOutput_RingAvailable(x->out)));
}

void reprime(TolvanAsio* x) {
  x->primed = false;
  x->prime_ms = kRestartPrimeMs;
  AsioOutput_HoldRing(x->out, 1);
}

void count_xrun(ReceiverState* s, TolvanAsio* x) {
  const uint64_t now = receiver_now_ms();
  if (x->last_xrun_ms && now - x->last_xrun_ms < (uint64_t)kXrunGapMs) return;
  x->last_xrun_ms = now;
  s->xruns.fetch_add(1, std::memory_order_relaxed);
}

void log_stats(ReceiverState* s, TolvanAsio* x) {
  const uint64_t now = receiver_now_ms();
  const uint64_t frames = s->frames_out.load(), in = s->bytes_received.load();
  const uint32_t under = s->underruns.load();
  if (x->stat_ms == 0 || now - x->stat_ms >= (uint64_t)kStatMs) {
    if (x->stat_ms) {
      const double secs = (double)(now - x->stat_ms) / 1000.0;
      nlog_raw("[STAT] out %.0f bits/s (native DSD)  in %.1f KB/s  underruns %u (+%u)  xruns %u\n",
               (double)(frames - x->stat_frames) / secs, (double)(in - x->stat_bytes_in) / 1024.0 / secs, under,
               under - x->stat_underruns, s->xruns.load());
    }
    x->stat_ms = now;
    x->stat_frames = frames;
    x->stat_bytes_in = in;
    x->stat_underruns = under;
  }
}

// Each left/right byte pair becomes 8 stereo frames, the most significant
// bit (the earliest sample) first: a 1 is +1.0, a 0 is -1.0.
void expand_pairs(const uint8_t* bytes, size_t pairs, float* out) {
  for (size_t p = 0; p < pairs; ++p) {
    const uint8_t l = bytes[2 * p], r = bytes[2 * p + 1];
    for (int b = 7; b >= 0; --b) {
      *out++ = (l >> b) & 1 ? 1.0f : -1.0f;
      *out++ = (r >> b) & 1 ? 1.0f : -1.0f;
    }
  }
}

// Writes `count` frames, retrying while the host's ring is full; what cannot
// be written is dropped with a line.
void write_block(ReceiverState* s, TolvanAsio* x, int count) {
  int pos = 0, full = 0;
  while (pos < count) {
    const int r = AsioOutput_Write(x->out, x->frames.data() + 2 * (size_t)pos, count - pos);
    if (r > 0) {
      pos += r;
      full = 0;
      s->frames_out.fetch_add((uint64_t)r, std::memory_order_relaxed);
      continue;
    }
    if (r < 0) {
      write_logf("[ASIO] Write failed (%s) - dropping %d frames\n", AsioOutput_GetError(), count - pos);
      return;
    }
    if (++full > kFullRetries || !s->running.load()) {
      write_logf("[ASIO] Write starved (ring full) - dropping %d frames\n", count - pos);
      return;
    }
    // Up to 3 ms, woken early by the driver's buffer switch.
    const uint64_t t0 = receiver_now_ms();
    if (AsioOutput_WaitRingSpace(x->out, count - pos, 3) <= 0) {
      const uint64_t spent = receiver_now_ms() - t0;
      if (spent < 3) sleep_ms((int)(3 - spent));
    }
  }
}

}  // namespace

int tolvan_asio_pick_driver(const std::string& label, const std::vector<std::string>& names, bool* by_token) {
  if (by_token) *by_token = false;
  if (names.empty()) return -1;
  if (!label.empty()) {
    const std::string lab = ascii_lower(label);
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string name = ascii_lower(names[i]);
      size_t start = 0;
      while (start <= name.size()) {
        size_t end = name.find_first_of(" -_", start);
        if (end == std::string::npos) end = name.size();
        const std::string tok = name.substr(start, end - start);
        if (telling_token(tok) && lab.find(tok) != std::string::npos) {
          if (by_token) *by_token = true;
          return (int)i;
        }
        start = end + 1;
      }
    }
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].find("iBasso") != std::string::npos || names[i].find("BRAVO") != std::string::npos) return (int)i;
  return 0;
}

int tolvan_asio_open(ReceiverState* s, int gear) {
  if (gear < 1 || gear > 3) return -1;
  if (s->asio_active.load() && s->asio && s->asio_gear.load() == gear) {
    nlog_raw("[ASIO] same gear %d - ASIO session kept\n", gear);
    return 0;
  }
  tolvan_asio_close(s);
  const int m = nb_gear_multiple(gear);
  const int bitclock = m * 44100;
  const std::string name = choose_driver(s);
  if (name.empty()) return -1;
  nlog_raw("[ASIO] opening '%s' for NATIVE DSD%d (bitclock %d Hz)\n", name.c_str(), m, bitclock);
  AsioOutput* out = AsioOutput_CreateByName(name.c_str(), 0, 2, 0);
  if (!out) {
    nlog_raw("[ASIO] CreateByName failed: %s\n", AsioOutput_GetError());
    return -1;
  }
  TolvanAsio* x = new (std::nothrow) TolvanAsio;
  if (!x) {
    AsioOutput_Destroy(out);
    return -1;
  }
  x->out = out;
  x->prime_ms = kStartPrimeMs;
  AsioOutput_HoldRing(out, 1);
  if (!start_session(out, m, bitclock)) {
    destroy_session(x);
    return -1;
  }
  nlog_raw("[ASIO] NATIVE DSD%d session live on '%s' (bitclock %d Hz)\n", m, name.c_str(), bitclock);
  s->asio = x;
  s->asio_native.store(1);
  s->asio_gear.store(gear);
  s->asio_active.store(1);
  return 0;
}

void tolvan_asio_pump(ReceiverState* s) {
  TolvanAsio* x = s->asio;
  if (!x) {
    sleep_ms(2);
    return;
  }
  log_stats(s, x);
  publish_played(s, x);
  const size_t used = nb_ring_used(&s->ring);
  if (used <= 1 && !x->primed) {
    release_when_primed(s, x, used);
    sleep_ms(2);
    return;
  }
  if (used <= 1) {
    count_xrun(s, x);
    // The driver has played all it had: what comes next is primed again,
    // so that it does not go on in driblets with idle between.
    if (AsioOutput_RingAvailable(x->out) == 0) {
      if (!s->drain_requested.load()) s->underruns.fetch_add(1, std::memory_order_relaxed);
      reprime(x);
    }
    sleep_ms(2);
    return;
  }
  const size_t want = std::min(used & ~(size_t)1, kTolvanAsioBlockBytes);
  const size_t got = nb_ring_pop(&s->ring, x->bytes, want) & ~(size_t)1;
  if (got == 0) return;
  const size_t pairs = got / 2;
  try {
    if (x->frames.size() < pairs * 16) x->frames.resize(pairs * 16);
  } catch (const std::bad_alloc&) {
    sleep_ms(2);  // the popped bytes are lost
    return;
  }
  expand_pairs(x->bytes, pairs, x->frames.data());
  write_block(s, x, (int)(pairs * 8));
  release_when_primed(s, x, nb_ring_used(&s->ring));
  publish_played(s, x);
}

void tolvan_asio_flush(ReceiverState* s) {
  if (!s->asio) return;
  AsioOutput_RingFlush(s->asio->out);
  reprime(s->asio);
}

void tolvan_asio_close(ReceiverState* s) {
  TolvanAsio* x = s->asio;
  const int was_active = s->asio_active.exchange(0);
  s->asio_native.store(0);
  s->asio_gear.store(0);
  if (!x) return;
  s->asio = nullptr;
  destroy_session(x);
  if (was_active) nlog_raw("[ASIO] session closed\n");
}
