// Opening a stream on its endpoint (format negotiation over fixed candidate
// tables, buffer period, alignment retry, shared fallback to the mix format),
// releasing it, and the public listing and rate probes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/process_log.h"
#include "output/wasapi_stream_internal.h"


// [any thread] The parity of the next DoP word after the last DoP stream
// released (0 after a PCM stream: the DAC has left DoP then).
std::atomic<uint32_t> g_dop_next_parity{0};

namespace {

// One row of a candidate table: the bits a sample occupies, how many of them carry signal, and
// whether they form a float. fill_format_struct adds the rate and the channels.
struct FmtSpec {
  int container_bits;
  int valid_bits;
  int is_float;
};

// Preference order per request; the rate and channel count are never changed.
constexpr FmtSpec cands_32[] = {{32, 32, 1}, {32, 32, 0}, {32, 24, 0}, {24, 24, 0}, {16, 16, 0}};
// The 16-bit row stands last, so depth is given up only after both carriers of 24 bits have been
// refused.
constexpr FmtSpec cands_24[] = {{24, 24, 0}, {32, 24, 0}, {16, 16, 0}};
// A 16-bit source is only ever widened here: all its codes fit the 24-bit container of the second
// row.
constexpr FmtSpec cands_16[] = {{16, 16, 0}, {24, 24, 0}};
// DoP words need 24 significant bits: no 16-bit row.
constexpr FmtSpec cands_dop[] = {{24, 24, 0}, {32, 24, 0}};
// The rate probes walk this list because it also holds every row of the other three tables, so a
// rate that any of them could open is found.
constexpr const FmtSpec* k_excl_fmts = cands_32;
// Must equal the number of rows in cands_32, since the pointer above carries no length.
constexpr int k_excl_fmt_count = 5;

// Kept in ascending order: probe_max_rate returns the last rate accepted, not the largest one
// seen.
constexpr int k_excl_rates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
constexpr int probe_rates[] = {44100, 48000};
// Kept in descending order, because the search stops at its first hit. The closing 0 ends the
// loop, so it has to stay last.
constexpr int test_rates[] = {384000, 352800, 192000, 176400, 96000, 88200, 48000, 44100, 0};

// Durations are in units of 100 ns, 10000 to the millisecond, so this is 2 s, the same limit that
// Create puts on buffer_ms.
constexpr int64_t kMaxDurationHns = 20000000;
// Counts refused Initialize calls, not retries: the third unaligned answer is final, which leaves
// room for two retries.
constexpr int kMaxAlignAttempts = 3;
constexpr const char* kInUseText =
    "Initialize EXCLUSIVE: AUDCLNT_E_DEVICE_IN_USE (SDL audio stream still holds the endpoint; P3 orchestration "
    "layer must close it first)";

// Call counter for wasapi_log_due, shared by all streams, so a device that keeps refusing raw mode
// does not flood the log.
std::atomic<unsigned> raw_site{0};

// Builds the format in one of two forms. The extensible form states valid bits and a speaker mask;
// the plain form has neither, so its mask is 0.
AudioFormat fill_format_struct(const FmtSpec& s, int rate, int channels, int extensible) {
  AudioFormat f{};
  f.rate = rate;
  f.channels = channels;
  f.container_bits = s.container_bits;
  // A plain format cannot state fewer valid bits than its container. The row {32, 24, 0} therefore
  // becomes 32 valid bits when extensible is 0.
  f.valid_bits = extensible ? s.valid_bits : s.container_bits;
  f.is_float = s.is_float;
  f.extensible = extensible;
  // Mono is placed on the front centre speaker, stereo on front left and front right.
  f.channel_mask = extensible ? (channels == 1 ? 4u : 3u) : 0u;
  return f;
}

// Only a plain "accepted" counts; a closest-match answer is a refusal.
bool try_format(AudioClient* c, int share_mode, const AudioFormat& f) {
  AudioFormat closest{};
  return AudioClient_IsFormatSupported(c, share_mode, &f, &closest) == AEP_OK;
}

// Tries every rate in stereo, with each row in both forms, until one is accepted. Returns 0 for a
// null client and also when no rate is accepted.
int probe_max_rate(AudioClient* c, int share_mode) {
  if (!c) return 0;
  int best = 0;
  for (int rate : k_excl_rates) {
    bool ok = false;
    for (int i = 0; i < k_excl_fmt_count && !ok; ++i)
      for (int ext = 1; ext >= 0 && !ok; --ext) ok = try_format(c, share_mode, fill_format_struct(k_excl_fmts[i], rate, 2, ext));
    if (ok) best = rate;  // a refused rate does not stop the scan
  }
  return best;
}

// Publishes the agreed format to the fields that the rest of the stream works from, so it has to
// run after each change of w->fmt. The fallback row is used just for containers other than 16, 24
// or 32 bits.
void describe_format(WasapiExclusive* w, const FmtSpec& fallback) {
  const AudioFormat& f = w->fmt;
  int container = f.container_bits, valid = f.container_bits, is_float = f.is_float;
  // A plain format, or an extensible one that states 0 valid bits, counts the whole container as
  // valid.
  if (f.extensible && f.valid_bits) valid = f.valid_bits;
  if (container != 16 && container != 24 && container != 32) {
    container = fallback.container_bits;
    valid = fallback.valid_bits;
    is_float = fallback.is_float;
  }
  w->container_bits = container;
  w->valid_bits = valid;
  w->is_float = is_float;
  // The public getters load these atomics from other threads; container_bits, valid_bits and
  // is_float above are plain fields.
  w->actual_bits.store(valid);
  w->actual_float.store(is_float);
  w->frame_size = f.channels * f.container_bits / 8;
  w->actual_rate.store(f.rate);
  w->actual_channels.store(f.channels);
}

const char* kind_text(const WasapiExclusive* w) { return w->is_float ? "float" : "PCM"; }

// Gets a fresh client from the open device. It runs at every opening and again after an alignment
// refusal, so the stream options are applied to the replacement client too. A refusal of the
// options is logged but does not fail the opening.
int activate_client(WasapiExclusive* w) {
  AepResult r = AEP_OK;
  w->audio_client = AudioEndpoint_Activate(w->device, &r);
  if (!w->audio_client) {
    wasapi_worker_error(w, "Activate(IAudioClient) failed: 0x%08lX", static_cast<unsigned long>(r));
    return 0;
  }
  if (w->is_exclusive) {
    // Raw: no system effects between us and the DAC.
    AepResult o = AudioClient_SetStreamOptions(w->audio_client, AEP_OPT_RAW | AEP_OPT_MATCH_FORMAT);
    // The refusal may concern the format matching alone, so raw mode is asked for once more by
    // itself.
    if (AEP_FAILED(o)) o = AudioClient_SetStreamOptions(w->audio_client, AEP_OPT_RAW);
    if (!AEP_FAILED(o)) write_log("[WASAPI] RAW stream options applied\n");
    else if (wasapi_log_due(raw_site))
      write_logf("[WASAPI] SetClientProperties(RAW) unavailable: 0x%08lX\n", static_cast<unsigned long>(o));
  }
  return 1;
}

// Picks the table from the DSD mode and the requested depth, then takes the first row the device
// accepts. The mode is read here, so a change made by SetDSDMode affects the format at the next
// negotiation and not before.
int negotiate_exclusive(WasapiExclusive* w) {
  const FmtSpec* cands;
  int count;
  // DoP overrides the requested depth: even a 16-bit request gets the DoP table, since a word cut
  // to 16 bits would lose its marker.
  const bool dop = w->dsd_mode.load() == WASAPI_DSD_DOP;
  const int req_bits = w->req_bits.load();
  const int rate = w->req_sample_rate.load();
  if (dop) {
    cands = cands_dop;
    count = 2;
  } else if (req_bits == 32) {
    cands = cands_32;
    count = 5;
  } else if (req_bits == 24) {
    cands = cands_24;
    count = 3;
  } else {
    cands = cands_16;
    count = 2;
  }
  for (int i = 0; i < count; ++i) {
    // The extensible form goes first because it can say 24 valid bits in a 32-bit container. The
    // plain form of that row claims 32.
    for (int ext = 1; ext >= 0; --ext) {
      AudioFormat f = fill_format_struct(cands[i], rate, w->req_channels, ext);
      if (!try_format(w->audio_client, AEP_EXCLUSIVE, f)) continue;
      w->fmt = f;
      describe_format(w, cands[i]);
      write_logf("[WASAPI] EXCLUSIVE format: %d Hz, %d ch, container=%d bit, valid=%d bit, %s\n", rate,
                 w->req_channels, w->container_bits, w->valid_bits, kind_text(w));
      // Reports a change of depth, not of container: a 24-bit request opened as 24 valid bits in a
      // 32-bit container logs nothing here.
      if (w->valid_bits != req_bits)
        write_logf("[WASAPI] NOTE: bit depth negotiated %d -> %d (rate unchanged)\n", req_bits, w->valid_bits);
      return 1;
    }
  }
  // Runs after every candidate was refused, to name a usable rate in the error text. It can put up
  // to 10 * 5 * 2 = 100 questions to the device.
  const int max = probe_max_rate(w->audio_client, AEP_EXCLUSIVE);
  wasapi_worker_error(w, "no EXCLUSIVE format supported at %d Hz / %d ch / req %d bit (endpoint EXCLUSIVE max = %d Hz)%s",
                      rate, w->req_channels, req_bits, max, dop ? " (DoP)" : "");
  return 0;
}

void initialize_failed(WasapiExclusive* w, const char* mode, AepResult r) {
  if (r == AEP_E_DEVICE_IN_USE) wasapi_worker_error(w, "%s", kInUseText);
  else wasapi_worker_error(w, "Initialize(%s) failed: 0x%08lX", mode, static_cast<unsigned long>(r));
}

// Without a client both periods stay 0, and wasapi_compute_period then falls back to its own 10 ms
// grid.
int64_t period_of(WasapiExclusive* w) {
  int64_t def = 0, mn = 0;
  if (w->audio_client) AudioClient_GetDevicePeriod(w->audio_client, &def, &mn);
  return wasapi_compute_period(def, mn, w->req_buffer_ms);
}

// Passes the same value as buffer duration and as period, which exclusive event-driven streams
// require. An alignment refusal leads to another try with the size the device reports; any other
// error ends the opening.
int initialize_exclusive(WasapiExclusive* w) {
  int64_t d = period_of(w);
  int attempts = 0;
  for (;;) {
    AepResult r = AudioClient_Initialize(w->audio_client, AEP_EXCLUSIVE, d, d, &w->fmt);
    if (!AEP_FAILED(r)) return 1;
    if (r != AEP_E_BUFFER_SIZE_NOT_ALIGNED) {
      initialize_failed(w, "EXCLUSIVE", r);
      return 0;
    }
    uint32_t n = 0;
    AudioClient_GetBufferSize(w->audio_client, &n);
    // A size of 0 gives nothing to compute a new duration from, so it ends the attempts as well.
    if (n == 0 || ++attempts >= kMaxAlignAttempts) {
      initialize_failed(w, "EXCLUSIVE", r);
      return 0;
    }
    // The device told us the aligned size: ask for exactly that duration.
    d = static_cast<int64_t>(10000000.0 * n / w->fmt.rate + 0.5);
    // A client that has refused its size cannot be initialized again, so it is replaced. The
    // agreed w->fmt stays valid, as the device is the same.
    AudioClient_Release(w->audio_client);
    w->audio_client = nullptr;
    write_logf("[WASAPI] BUFFER_SIZE_NOT_ALIGNED: retry with hns=%lld (attempt %d)\n", static_cast<long long>(d),
               attempts);
    if (!activate_client(w)) {
      initialize_failed(w, "EXCLUSIVE", AEP_E_DEVICE_INVALIDATED);
      return 0;
    }
  }
}

// Replaces w->fmt by the mixer's own format. Rate and channel count may then differ from the
// request, so later code has to use the actual_ values.
int take_mix_format(WasapiExclusive* w) {
  AudioFormat mix{};
  AepResult r = AudioClient_GetMixFormat(w->audio_client, &mix);
  if (AEP_FAILED(r)) {
    wasapi_worker_error(w, "shared GetMixFormat failed: 0x%08lX", static_cast<unsigned long>(r));
    return 0;
  }
  w->fmt = mix;
  // A mix format in an odd container is run as 16 bits.
  describe_format(w, FmtSpec{16, 16, 0});
  return 1;
}

// Tries three ways in turn: our format with resampling by the system, our format accepted as it
// stands, and the mix format. Fails only if the mix format cannot be read.
int negotiate_shared(WasapiExclusive* w) {
  const int bits = w->req_bits.load();
  const int rate = w->req_sample_rate.load();
  // A 32-bit request means float in shared mode, while 16 and 24 bits stay integer.
  const FmtSpec s{bits, bits, bits == 32 ? 1 : 0};
  w->shared_honoured = 0;
  AudioFormat ext = fill_format_struct(s, rate, w->req_channels, 1);
  AudioFormat closest{};
  // Create limits req_channels to 1 or 2, so an answer that was not filled in cannot pass the
  // channel test below.
  closest.channels = 0;
  AepResult r = AudioClient_IsFormatSupported(w->audio_client, AEP_SHARED, &ext, &closest);
  if (r == AEP_CLOSEST && closest.channels == w->req_channels) {
    // The system mixer resamples our format into its own.
    w->fmt = ext;
    describe_format(w, s);
    // Tells initialize_shared that this format was accepted on a closest-match answer, so a
    // refusal there still leaves the mix format to try.
    w->shared_honoured = 1;
    write_logf("[WASAPI] SHARED client format honoured: %d Hz, %d ch (engine resamples into the mix format)\n", rate,
               w->req_channels);
    return 1;
  }
  for (int e = 1; e >= 0; --e) {
    AudioFormat f = fill_format_struct(s, rate, w->req_channels, e);
    if (!try_format(w->audio_client, AEP_SHARED, f)) continue;
    w->fmt = f;
    describe_format(w, s);
    return 1;
  }
  if (!take_mix_format(w)) return 0;
  write_logf("[WASAPI] SHARED mix format: %d Hz, %d ch, container=%d bit, %s\n", w->fmt.rate, w->fmt.channels,
             w->container_bits, kind_text(w));
  return 1;
}

// Opens with the format from negotiate_shared and, if that was merely honoured, once more with the
// mix format.
int initialize_shared(WasapiExclusive* w) {
  // At least 10 ms: a request of 5 ms gives 50000 and is raised to 100000. The period argument is
  // 0, as shared mode demands.
  const int64_t d = std::max<int64_t>(static_cast<int64_t>(w->req_buffer_ms) * 10000, 100000);
  AepResult r = AudioClient_Initialize(w->audio_client, AEP_SHARED, d, 0, &w->fmt);
  if (!AEP_FAILED(r)) return 1;
  if (!w->shared_honoured) {
    initialize_failed(w, "SHARED", r);
    return 0;
  }
  wasapi_worker_error(w,
                      "Initialize(SHARED) refused the honoured client format (0x%08lX) - falling back to the engine "
                      "mix format",
                      static_cast<unsigned long>(r));
  if (!take_mix_format(w)) return 0;
  // w->fmt is now the mixer's format and no longer ours, so the flag must not stay set.
  w->shared_honoured = 0;
  write_logf("[WASAPI] SHARED engine mix format fallback: %d Hz, %d ch, container=%d bit, %s\n", w->fmt.rate,
             w->fmt.channels, w->container_bits, kind_text(w));
  r = AudioClient_Initialize(w->audio_client, AEP_SHARED, d, 0, &w->fmt);
  if (AEP_FAILED(r)) {
    wasapi_worker_error(w, "Initialize(SHARED) mix-format fallback failed: 0x%08lX", static_cast<unsigned long>(r));
    return 0;
  }
  write_log("[WASAPI] SHARED engine mix format fallback OK\n");
  return 1;
}

// The exclusive test of the device list: 16-bit stereo at 44.1 or 48 kHz.
bool exclusive_16_ok(AudioClient* c, int rate) {
  const FmtSpec s16{16, 16, 0};
  return try_format(c, AEP_EXCLUSIVE, fill_format_struct(s16, rate, 2, 1)) ||
         try_format(c, AEP_EXCLUSIVE, fill_format_struct(s16, rate, 2, 0));
}

}  // namespace

// Rounds the request down to whole device periods, but to no fewer than two. With 50 ms and a
// minimum period of 30000, 500000 / 30000 gives 16 periods, hence 480000 (48 ms).
int64_t wasapi_compute_period(int64_t default_hns, int64_t min_hns, int req_buffer_ms) {
  const int64_t want = static_cast<int64_t>(req_buffer_ms) * 10000;
  const int64_t p = min_hns > 0 ? min_hns : default_hns > 0 ? default_hns : 0;
  if (p > 0) {
    int64_t n = std::max<int64_t>(want / p, 2);
    int64_t d = n * p;
    if (d > kMaxDurationHns) {
      // The largest whole number of periods within 2 s. For a period of 15000000, two would be
      // 30000000, so one is taken.
      d = kMaxDurationHns - (kMaxDurationHns % p);
      // A period longer than the limit leaves 0 here; two periods are then used even though they
      // exceed the limit.
      if (d == 0) d = 2 * p;
    }
    return d;
  }
  // No device period is known, so steps of 10 ms are used: 55 ms becomes 500000, and anything
  // below 20 ms becomes 200000.
  const int64_t d = std::max<int64_t>(want / 100000, 2) * 100000;
  return std::min(d, kMaxDurationHns);
}

// Opens everything a stream needs, in dependency order: device, client, format, event, ring. A
// failing step returns 0 with the error text set and leaves what was opened to
// wasapi_release_stream. The previous client, event and ring must be released beforehand, as their
// pointers are overwritten.
int wasapi_init_stream(WasapiExclusive* w) {
  // wasapi_release_stream keeps the device, so reopening for a new format can skip this step.
  if (!w->device) {
    AepResult r = AEP_OK;
    w->device = AudioEndpoint_Open(w->req_device_index, &r);
    if (!w->device) {
      wasapi_worker_error(w, "GetDevice(%d) failed: 0x%08lX", w->req_device_index, static_cast<unsigned long>(r));
      return 0;
    }
  }
  if (!activate_client(w)) return 0;
  if (w->is_exclusive) {
    if (!negotiate_exclusive(w) || !initialize_exclusive(w)) return 0;
  } else {
    if (!negotiate_shared(w) || !initialize_shared(w)) return 0;
  }
  uint32_t frames = 0;
  AepResult r = AudioClient_GetBufferSize(w->audio_client, &frames);
  if (AEP_FAILED(r) || frames == 0) {
    wasapi_worker_error(w, "GetBufferSize failed: 0x%08lX", static_cast<unsigned long>(r));
    return 0;
  }
  w->buffer_frames.store(frames);
  w->h_buffer_event = PlatformEvent_Create(0, 0);
  if (!w->h_buffer_event) {
    wasapi_worker_error(w, "CreateEvent failed: %lu", static_cast<unsigned long>(ENOMEM));
    return 0;
  }
  r = AudioClient_SetEventHandle(w->audio_client, w->h_buffer_event);
  if (AEP_FAILED(r)) {
    wasapi_worker_error(w, "SetEventHandle failed: 0x%08lX", static_cast<unsigned long>(r));
    return 0;
  }
  // Create admits one or two channels, but a mix format may bring more; such an endpoint is
  // refused here, before the ring is sized.
  const int ch = w->actual_channels.load();
  if (ch != 1 && ch != 2) {
    wasapi_worker_error(w, "unsupported channel count %d (stereo pipeline only)", ch);
    return 0;
  }
  // Eight device buffers, with a floor of 512 frames: 441 frames give 3528, while 48 would give
  // 384 and are raised to 512.
  const uint32_t cap = std::max<uint32_t>(8 * frames, 512);
  float* ring = new (std::nothrow) float[static_cast<size_t>(cap) * ch]();
  float* fb = new (std::nothrow) float[static_cast<size_t>(frames) * ch]();
  if (!ring || !fb) {
    delete[] ring;
    delete[] fb;
    wasapi_worker_error(w, "out of memory allocating WASAPI ring buffers");
    return 0;
  }
  {
    // Write looks at the ring and its capacity under this lock, so it sees either no ring or a
    // complete one.
    std::lock_guard<std::mutex> lk(w->ring_cs);
    w->ring = ring;
    w->floatbuf = fb;
    w->ring_write.store(0);
    w->ring_read.store(0);
    w->ring_wpos = w->ring_rpos = 0;
    w->ring_capacity.store(cap);
  }
  // The marker alternation goes on from the last DoP stream's end, so a
  // stream reopened between tracks (or for its gear) does not repeat one.
  w->dop_phase.store(g_dop_next_parity.load());
  w->hns_period = w->is_exclusive ? period_of(w) : 0;
  write_logf("[WASAPI] Stream ready: %s, %d Hz, %d ch, %d/%d bit, buffer=%u frames (%d ms), ring=%u frames\n",
             wasapi_mode_text(w), w->actual_rate.load(), ch, w->container_bits, w->valid_bits, frames,
             w->req_buffer_ms, cap);
  return 1;
}

// Undoes wasapi_init_stream except for the device. Calling it again is harmless, since each
// pointer is cleared once freed, and the parity is stored only while a client exists, so a second
// call does not change it.
void wasapi_release_stream(WasapiExclusive* w) {
  // Every frame handed over has played (a stop lets the buffer play out):
  // the next DoP word's marker follows the last one's.
  if (w->audio_client) g_dop_next_parity.store(w->dsd_mode.load() == WASAPI_DSD_DOP ? w->dop_phase.load() & 1u : 0u);
  if (w->audio_client) {
    // The client signals the buffer event, so it must be gone before that event is destroyed.
    AudioClient_Release(w->audio_client);  // joins the client's clock first
    w->audio_client = nullptr;
  }
  if (w->h_buffer_event) {
    PlatformEvent_Destroy(w->h_buffer_event);
    w->h_buffer_event = nullptr;
  }
  {
    // Keeps a Write that is copying from losing the ring under its hands; a later one finds a null
    // ring and returns -1.
    std::lock_guard<std::mutex> lk(w->ring_cs);
    delete[] w->floatbuf;
    delete[] w->ring;
    w->floatbuf = nullptr;
    w->ring = nullptr;
    w->ring_capacity.store(0);
    w->ring_write.store(0);
    w->ring_read.store(0);
    w->ring_wpos = w->ring_rpos = 0;
    w->ring_space_cv.notify_all();
  }
  w->buffer_frames.store(0);
}

// Fills records for the first max_devices endpoints at most and returns how many were written.
// Endpoints that cannot be opened are skipped, so a record's position need not equal its endpoint
// index.
int WasapiExclusive_EnumerateDevices(WasapiDeviceInfo* devices, int max_devices) {
  if (!devices || max_devices < 1) return 0;
  const int total = AudioEndpoint_Count();
  const int n = std::min(total, max_devices);
  int out = 0;
  for (int i = 0; i < n; ++i) {
    AepResult r = AEP_OK;
    AudioEndpoint* ep = AudioEndpoint_Open(i, &r);
    if (!ep) continue;  // gone meanwhile: later records move up
    WasapiDeviceInfo& d = devices[out];
    d = WasapiDeviceInfo{};
    AudioEndpointInfo info{};
    AudioEndpoint_GetInfo(ep, &info);
    AudioEndpoint_CopyUtf8(d.name, sizeof d.name, info.name);
    // The number is the endpoint index and not the position of the record.
    if (!d.name[0]) std::snprintf(d.name, sizeof d.name, "Device %u", static_cast<unsigned>(i));
    d.default_device = info.is_default ? 1 : 0;
    AudioClient* c = AudioEndpoint_Activate(ep, &r);
    if (c) {
      for (int rate : probe_rates)
        if (exclusive_16_ok(c, rate)) {
          d.exclusive_supported = 1;
          break;
        }
      AudioClient_Release(c);
    }
    AudioEndpoint_Release(ep);
    ++out;
  }
  return out;
}

// Opens its own endpoint and client, so it needs no stream. A result of 0 may mean that the
// endpoint did not open or that no format was accepted.
int WasapiExclusive_ProbeMaxRate(int device_index, int exclusive) {
  AepResult r = AEP_OK;
  AudioEndpoint* ep = AudioEndpoint_Open(device_index, &r);
  if (!ep) return 0;
  AudioClient* c = AudioEndpoint_Activate(ep, &r);
  int best = c ? probe_max_rate(c, exclusive ? AEP_EXCLUSIVE : AEP_SHARED) : 0;
  AudioClient_Release(c);
  AudioEndpoint_Release(ep);
  return best;
}

int WasapiExclusive_ProbeMaxExclusiveRate(int device_index) { return WasapiExclusive_ProbeMaxRate(device_index, 1); }

// Asks in 16-bit stereo, first exclusive and then shared if no exclusive rate was found. It
// returns 48000 on failure too, so that value does not prove a successful probe.
int WasapiExclusive_GetHighestSampleRate(void) {
  AepResult r = AEP_OK;
  AudioEndpoint* ep = AudioEndpoint_Open(-1, &r);
  if (!ep) return 48000;
  AudioClient* c = AudioEndpoint_Activate(ep, &r);
  int found = 0;
  const char* how = "";
  const FmtSpec s16{16, 16, 0};
  for (int pass = 0; pass < 2 && c && !found; ++pass) {
    const int mode = pass == 0 ? AEP_EXCLUSIVE : AEP_SHARED;
    for (int i = 0; test_rates[i] && !found; ++i) {
      if (try_format(c, mode, fill_format_struct(s16, test_rates[i], 2, 1)) ||
          try_format(c, mode, fill_format_struct(s16, test_rates[i], 2, 0))) {
        found = test_rates[i];
        how = pass == 0 ? "EXCLUSIVE" : "SHARED(fallback)";
      }
    }
  }
  AudioClient_Release(c);
  AudioEndpoint_Release(ep);
  if (!found) return 48000;
  write_logf("[WASAPI-Q] highest %s rate = %d Hz\n", how, found);
  return found;
}
