// The native DSD (and DoP) session of an AsioOutput: the configuration calls
// made before Start, the DSD thread that owns the driver for the whole
// session (driver load, Phase 1, the request pump with its reset and
// retarget handling, the teardown), the per-track pipeline reset and priming,
// the dump file and the rate helpers.
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/process_log.h"
#include "dsp/hq_sdm.h"
#include "output/asio_output_internal.h"
#include "platform/asio_loader.h"

namespace {

// Shared by all outputs of the process. When set, Phase 1 sets the session rate once before the
// format switch, in addition to the usual call after it.
std::atomic<int> s_rate_first{0};

// The configuration call waits for this lock, while the append call only tries it and gives up if
// it is taken.
std::mutex s_dump_mu;
FILE* s_dump_fp = nullptr;  // [s_dump_mu]
long s_dump_written = 0, s_dump_max = 0;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool ok_result(ASIOError e) { return e == ASE_OK || e == ASE_SUCCESS; }

bool valid_multiple(int m) { return m == 64 || m == 128 || m == 256 || m == 512 || m == 1024; }

// One driver call under the fault guard: a fault is logged and counted,
// the call gives ASE_NotPresent, and the driver is never released again.
template <class F>
ASIOError dsd_call(AsioOutput* a, const char* what, F call) {
  ASIOError e = ASE_NotPresent;
  if (AsioGuard_Call(ASIO_GUARD_INIT, [&] { e = call(); })) return e;
  // This flag also stops the module from being unloaded, since let_driver_go tests it there as
  // well.
  a->dsd_driver_faulted = 1;
  write_logf("[ASIO-DSD] driver fault caught in %s (counted %d)\n", what, g_asio_crash_count.load());
  return ASE_NotPresent;
}

// Filled afresh for each request, because the driver may write its answer into the same structure.
void dsd_io_format(ASIOIoFormat* f) {
  std::memset(f, 0, sizeof *f);
  f->FormatType = kASIODSDFormat;
}

// Counts the halvings that fit in the factor: 8 gives 3 stages, 6 gives 2 and 1 gives none. The
// result is limited to the stages the cascade has room for.
int stages_for(int factor) {
  int s = 0;
  while ((2 << s) <= factor) s++;
  return s > kAsioCascadeStages ? kAsioCascadeStages : s;
}

// A channel count outside the cascade's arrays falls back to 2, which keeps the per-channel loops
// within bounds.
int pipeline_channels(const AsioOutput* a) { return a->channels >= 1 && a->channels <= kAsioMaxChannels ? a->channels : 2; }

// A DoP word holds 16 DSD bits under an 8-bit marker, so a 16-bit type would lose part of it.
bool dop_carrier_type(AsioLong t) {
  return t == ASIOSTInt24LSB || t == ASIOSTInt32LSB || t == ASIOSTFloat32LSB || t == ASIOSTFloat64LSB;
}

// The sample type the session can write: a DSD byte type for native DSD, a
// 24-bit-capable PCM type for DoP.
bool type_usable(const AsioOutput* a) {
  return a->dsd_enabled == 1 ? Asio_IsDsdSampleType(a->sample_type) : dop_carrier_type(a->sample_type);
}

// The rate given to the driver: PCM frames for DoP, 2822400 / 16 = 176400, but DSD bits for
// native, 64 * 44100 = 2822400. It depends on dsd_rate, so it must be computed after
// plan_downsampling, which may lower that.
int session_rate(const AsioOutput* a) {
  if (a->dsd_enabled == 2) return a->dsd_bitclock >= 16 ? a->dsd_bitclock / 16 : dsd_rate_to_pcm_equivalent(a->dsd_rate);
  return a->dsd_rate * 44100;
}

// Half-buffer 1 of every mapped channel holds silence before the start.
void prefill_half1(AsioOutput* a) {
  const int bs = a->buffer_size.load();
  // DoP silence needs words with markers, so a fill with one repeated byte would not do.
  if (a->dsd_enabled == 2) {
    asio_prime_dop_silence(a);
    write_logf("[ASIO-DSD] Pre-filled both halves with DoP idle words for %d channels\n", a->channels);
  } else {
    // DSD types are counted at eight samples per byte, rounded up: 8192 samples fill 1024 bytes.
    // Other types use their full sample width.
    const size_t bytes = Asio_IsDsdSampleType(a->sample_type) ? static_cast<size_t>((bs + 7) / 8)
                                                               : static_cast<size_t>(bs) * a->bytes_per_sample;
    int n = 0;
    for (int i = 0; i < a->channels && i < kAsioMaxChannels; i++) {
      // Unmapped channels hold -1 in the map; those, indexes beyond the driver's outputs and
      // halves the driver left null are skipped.
      const int dc = a->channel_map[i];
      if (dc < 0 || dc >= a->num_output_channels || !a->buffer_infos[dc].buffers[1]) continue;
      std::memset(a->buffer_infos[dc].buffers[1], kDsdIdleByte, bytes);
      n++;
    }
    write_logf("[ASIO-DSD] Pre-filled buffer[1] with DSD silence (0x%02X, %zu bytes/ch) for %d channels\n",
               kDsdIdleByte, bytes, n);
  }
  // Drops a signal left from before the start, so that it cannot pass for a buffer switch of the
  // new stream.
  PlatformEvent_Reset(a->buffer_switch_event);
}

// Prepares the check of the callback rate for native DSD and switches it off for DoP or when the
// clock or buffer size is unknown.
void arm_verify(AsioOutput* a, const char* prefix) {
  const int bs = a->buffer_size.load();
  if (a->dsd_enabled == 1 && a->dsd_bitclock > 0 && bs > 0) {
    a->dsd_verify_count = 0;
    a->dsd_verify_t0 = 0;
    // Rounded to the nearest whole number: 2822400 Hz with 8192 samples gives about 344.5, stored
    // as 345.
    a->dsd_verify_expected_hz = (a->dsd_bitclock + bs / 2) / bs;
    // Raised after the counters and the expected rate, so the check does not begin with values of
    // an earlier run.
    a->dsd_verify_active = 1;
    write_logf("[ASIO-DSD] %sverify armed (expected cb rate ~%d Hz)\n", prefix, a->dsd_verify_expected_hz);
  } else {
    a->dsd_verify_active = 0;
  }
}

// --- driver load --------------------------------------------------------------

bool load_driver(AsioOutput* a) {
  // Undoes nothing on failure: the thread function calls let_driver_go, which relies on the fields
  // stored here to know what has to be given back.
  const AsioCatalogueEntry& e = a->entry;
  if (asio_driver_is_failed(e)) {
    write_logf("[ASIO-DSD] FATAL: driver '%s' is marked failed: a thread of it did not stop\n", a->driver_name);
    return false;
  }
  if (!asio_driver_claim(e)) {
    write_logf("[ASIO-DSD] FATAL: driver '%s' is in use by another output\n", a->driver_name);
    return false;
  }
  // Records that the claim belongs to this output. Without the flag, a failed load would give back
  // a claim held by another output.
  a->dsd_claimed = 1;
  void* module = nullptr;
  IASIO* asio = AsioLoader_Load(e.name.c_str(), e.clsid.c_str(), e.library.c_str(), e.settings.c_str(), &module);
  if (!asio) {
    write_logf("[ASIO-DSD] FATAL: Could not create ASIO instance\n");
    return false;
  }
  write_logf("[ASIO-DSD] driver loaded: asio=%p, module=%p\n", static_cast<void*>(asio), module);
  // Stored before init, so that a driver whose init fails is still released and unloaded by
  // let_driver_go.
  a->asio = asio;
  a->dsd_sta_hdll = module;
  AsioBool inited = 0;
  // init returns a truth value, not an error code, so the lambda reports ASE_OK and a fault is
  // turned into 0 here.
  if (dsd_call(a, "init", [&] { inited = asio->lpVtbl->init(asio, nullptr); return ASE_OK; }) != ASE_OK) inited = 0;
  write_logf("[ASIO-DSD] init() = %ld\n", static_cast<long>(inited));
  if (inited != 1) {
    write_logf("[ASIO-DSD] init() FAILED\n");
    return false;
  }
  return true;
}

// Releases the driver object and its module (unless it faulted) and the
// claim. The DSD thread, after a failed start-up or after the teardown worker.
void let_driver_go(AsioOutput* a, bool release) {
  // The order matters: the object's code lives in the module, so Release comes before the unload.
  // A fault in Release sets dsd_driver_faulted, and the next test then keeps the module loaded.
  // Pass release as false when the object has been released elsewhere.
  IASIO* asio = a->asio;
  a->asio = nullptr;
  a->buffers_created = 0;
  if (asio && release && !a->dsd_driver_faulted)
    dsd_call(a, "Release", [&] { asio->lpVtbl->Release(asio); return ASE_OK; });
  if (a->dsd_sta_hdll && !a->dsd_driver_faulted) AsioLoader_Unload(a->dsd_sta_hdll);
  a->dsd_sta_hdll = nullptr;
  if (a->dsd_claimed) asio_driver_unclaim(a->entry);
  a->dsd_claimed = 0;
}

// --- Phase 1 --------------------------------------------------------------------

void plan_downsampling(AsioOutput* a) {
  // Recomputed from scratch at each Phase 1. It may lower dsd_rate and dsd_bitclock, so the
  // session rate and the ring size must be derived afterwards. DoP keeps factor 1.
  a->dsd_downsample_factor = 1;
  a->dsd_downsample_phase = 0;
  if (a->dsd_enabled != 1) return;
  if (a->dsd_input_rate_set) {
    if (a->dsd_native_rate > a->dsd_rate) {
      const int q = a->dsd_native_rate / a->dsd_rate;
      // Each half-band stage halves the rate, so only powers of two can be reached: a ratio of 4
      // gives factor 4, a ratio of 6 would also give 4.
      int f = 1;
      while (f * 2 <= q) f *= 2;
      if (f != q) write_logf("[ASIO-DSD] source/output ratio %d is not a power of two: factor %d\n", q, f);
      a->dsd_downsample_factor = f;
      // The bit clock now describes the output instead of the source, as the driver runs at the
      // lower rate.
      a->dsd_bitclock = a->dsd_rate * 44100;
      write_logf("[ASIO-DSD] downsample plan: DSD%d -> DSD%d (factor %d)\n", a->dsd_native_rate, a->dsd_rate, f);
    } else {
      write_logf("[ASIO-DSD] no downsampling (source DSD%d, output DSD%d)\n", a->dsd_native_rate, a->dsd_rate);
    }
    return;
  }
  // With no declared source rate, dsd_rate is itself the source, and only the driver's maximum can
  // force a lower output.
  a->dsd_native_rate = a->dsd_rate;
  if (a->max_dsd_rate > 0 && a->max_dsd_rate < a->dsd_rate) {
    // The target never exceeds 256 here. A DSD512 source with a maximum of 128 gives target 128,
    // factor 4 and a bit clock of 5644800; a DSD1024 source with a maximum of 512 gives target
    // 256, also factor 4.
    const int target = a->max_dsd_rate < 256 ? a->max_dsd_rate : 256;
    a->dsd_downsample_factor = a->dsd_rate / target;
    write_logf("[ASIO-DSD] driver maximum DSD%d: output DSD%d -> DSD%d (factor %d)\n", a->max_dsd_rate, a->dsd_rate,
               target, a->dsd_downsample_factor);
    a->dsd_rate = target;
    a->dsd_bitclock = target * 44100;
  }
}

// The half-band cascade's buffers, all checked.
bool build_pipeline(AsioOutput* a) {
  // Having nothing to build counts as success, so Phase 1 goes on for DoP and for sessions without
  // downsampling.
  if (a->dsd_downsample_factor <= 1 || a->dsd_native_rate <= 0 || a->dsd_enabled != 1) return true;
  a->dsd_pcm_rate = a->dsd_rate * 44100;
  // A modulator from an earlier run is kept. Failing to create one is logged but not fatal, so
  // later code must allow for a null dsd_sdm.
  if (!a->dsd_sdm) {
    a->dsd_sdm = Sdm_CreateEx(pipeline_channels(a), a->dsd_rate * 44100, a->dsd_rate, 7, 2);
    if (a->dsd_sdm) Sdm_SetMultiplier(a->dsd_sdm, 1);
    else write_logf("[ASIO-DSD] modulator creation failed (the streaming path does not need it)\n");
  }
  // The pipeline reset and the priming take the same lock, so neither can touch the cascade while
  // it is being built.
  std::lock_guard<std::mutex> lk(a->cascade_mu);
  if (!asio_cascade_build(a)) {
    write_logf("[ASIO-DSD] FATAL: out of memory for the half-band cascade buffers\n");
    return false;
  }
  write_logf("[ASIO-DSD] DSD half-band cascade buffers: %d frames/ch\n", kAsioCascadeFrames);
  return true;
}

// Returns no result, because the driver's answers are only logged. Whether the switch worked shows
// later, when Phase 1 reads the channel type and type_usable accepts or refuses it.
void switch_to_dsd_format(AsioOutput* a) {
  IASIO* asio = a->asio;
  // The match ignores case and finds the word anywhere in the name. Such a driver skips only the
  // unlock call and still gets the format requests below.
  if (strcasestr(a->driver_name, "BRAVO")) {
    write_logf("[ASIO-DSD] Skipping kAsioEnableDSD for '%s' (non-Thesycon/XMOS)\n", a->driver_name);
  } else {
    write_logf("[ASIO-DSD] kAsioEnableDSD(1) - unlocking Native DSD channel (Thesycon/XMOS)\n");
    AsioLong one = 1;
    const ASIOError e = dsd_call(a, "future(kAsioEnableDSD)", [&] { return asio->lpVtbl->future(asio, kAsioEnableDSD, &one); });
    write_logf("[ASIO-DSD] kAsioEnableDSD returned: %ld\n", static_cast<long>(e));
  }
  write_logf("[ASIO-DSD] switching the driver to its DSD format\n");
  ASIOIoFormat can, set;
  dsd_io_format(&can);
  const ASIOError c = dsd_call(a, "future(kAsioCanDoIoFormat)", [&] { return asio->lpVtbl->future(asio, kAsioCanDoIoFormat, &can); });
  write_logf("[ASIO-DSD] kAsioCanDoIoFormat(FormatType=%ld): %ld\n", static_cast<long>(kASIODSDFormat), static_cast<long>(c));
  dsd_io_format(&set);
  const ASIOError s = dsd_call(a, "future(kAsioSetIoFormat)", [&] { return asio->lpVtbl->future(asio, kAsioSetIoFormat, &set); });
  write_logf("[ASIO-DSD] kAsioSetIoFormat returned: %ld (FormatType now=%ld)\n", static_cast<long>(s),
             static_cast<long>(set.FormatType));
  if (set.FormatType == kASIOFormatInvalid) write_logf("[ASIO-DSD] the driver rejected the DSD format\n");
}

// Buffer size from the driver's limits in the current format.
int size_from_limits(AsioOutput* a, int fallback) {
  // Call this after the format switch, since the limits may differ between PCM and DSD. The
  // fallback is returned if the call fails or if neither a preferred size nor a minimum is given.
  IASIO* asio = a->asio;
  AsioLong mn = 0, mx = 0, pref = 0, gran = 0;
  const ASIOError e = dsd_call(a, "getBufferSize", [&] { return asio->lpVtbl->getBufferSize(asio, &mn, &mx, &pref, &gran); });
  if (e != ASE_OK) {
    write_logf("[ASIO-DSD] getBufferSize failed (%ld): %d\n", static_cast<long>(e), fallback);
    return fallback;
  }
  long size;
  if (pref > 0) {
    // The preferred size is raised to the minimum and then lowered to the maximum: min 64, max
    // 2048 and preferred 4096 give 2048. A maximum of 0 or less is treated as no limit.
    size = pref > mn ? pref : mn;
    if (mx > 0 && mx < size) size = mx;
  } else if (mn > 0) {
    size = mn;
    if (mx > 0 && mx < mn) size = mx;
  } else {
    size = fallback;
  }
  write_logf("[ASIO-DSD] getBufferSize: min=%ld max=%ld pref=%ld gran=%ld -> %ld\n", static_cast<long>(mn),
             static_cast<long>(mx), static_cast<long>(pref), static_cast<long>(gran), size);
  return static_cast<int>(size);
}

// Keeps the reason in the output, cut to the field's size if needed, and returns false so that
// callers can fail in one statement.
bool phase1_fail(AsioOutput* a, const char* why) {
  write_logf("[ASIO-DSD] Phase 1 FAILED: %s\n", why);
  std::snprintf(a->dsd_phase1_why, sizeof a->dsd_phase1_why, "%s", why);
  return false;
}

// Everything up to the driver buffers and the ring; true when the session
// can start.
bool phase1(AsioOutput* a) {
  // Order is the point here: channels, downsampling plan, format switch, rate, limits and sample
  // type, then buffers. Each step reads what the earlier ones settled. On failure the caller
  // releases the driver.
  IASIO* asio = a->asio;
  write_logf("[ASIO-DSD] Phase 1: driver='%s' dsd_rate=%d bitclock=%d mode=%s\n", a->driver_name, a->dsd_rate,
             a->dsd_bitclock, a->dsd_enabled == 2 ? "DoP" : "native");
  // The clock has no default, in DoP mode either, so it has to be set before Start.
  if (a->dsd_bitclock <= 0) return phase1_fail(a, "no DSD bit clock set (AsioOutput_SetDSDBitclock)");
  AsioLong in = 0, out = 0;
  if (dsd_call(a, "getChannels", [&] { return asio->lpVtbl->getChannels(asio, &in, &out); }) != ASE_OK)
    return phase1_fail(a, "getChannels failed");
  a->num_output_channels = out;
  if (out < a->channels) {
    write_logf("[ASIO-DSD] driver has %ld outputs, %d needed\n", static_cast<long>(out), a->channels);
    return phase1_fail(a, "too few output channels");
  }
  // Must come before the first use of session_rate, which depends on the output rate chosen here.
  plan_downsampling(a);
  if (!build_pipeline(a)) return phase1_fail(a, "pipeline allocation");
  if (s_rate_first.load()) {
    const double r = session_rate(a);
    const ASIOError e = dsd_call(a, "setSampleRate", [&] { return asio->lpVtbl->setSampleRate(asio, r); });
    write_logf("[ASIO-DSD] ORDER B pre-setSampleRate(%.0f Hz): %ld\n", r, static_cast<long>(e));
  }
  {
    // Read for the log only; these inner variables are dropped, and the size in use is taken after
    // the format switch.
    AsioLong mn = 0, mx = 0, pref = 0, gran = 0;
    if (dsd_call(a, "getBufferSize", [&] { return asio->lpVtbl->getBufferSize(asio, &mn, &mx, &pref, &gran); }) == ASE_OK)
      write_logf("[ASIO-DSD] Step 0 getBufferSize (PCM, pre-format-switch): min=%ld max=%ld pref=%ld gran=%ld\n",
                 static_cast<long>(mn), static_cast<long>(mx), static_cast<long>(pref), static_cast<long>(gran));
  }
  // DoP rides on the PCM format: no switch.
  if (a->dsd_enabled == 1) switch_to_dsd_format(a);
  else write_logf("[ASIO-DSD] DoP: the driver stays in its PCM format\n");

  const double rate = session_rate(a);
  // A refusal is logged and does not end Phase 1, and the rate is asserted once more after the
  // buffers exist.
  const ASIOError se = dsd_call(a, "setSampleRate", [&] { return asio->lpVtbl->setSampleRate(asio, rate); });
  a->sample_rate = static_cast<int>(rate);
  write_logf("[ASIO-DSD] setSampleRate(%.0f) %s: %ld\n", rate, se == ASE_OK ? "OK" : "FAILED", static_cast<long>(se));
  double actual = 0;
  const ASIOError ge = dsd_call(a, "getSampleRate", [&] { return asio->lpVtbl->getSampleRate(asio, &actual); });
  write_logf("[ASIO-DSD] getSampleRate confirm: %.0f Hz (err=%ld)\n", actual, static_cast<long>(ge));

  a->buffer_size = size_from_limits(a, a->dsd_enabled == 2 ? 4096 : 8192);
  // Asked after the switch, so the answer is the type of the new format, which decides whether the
  // session can go on.
  ASIOChannelInfo ci{};
  ci.channel = 0;
  if (dsd_call(a, "getChannelInfo", [&] { return asio->lpVtbl->getChannelInfo(asio, &ci); }) == ASE_OK) {
    a->sample_type = ci.type;
  } else {
    // The assumed type lets the checks below pass; do_create_buffers_and_alloc asks again and
    // replaces it if the driver answers then.
    a->sample_type = a->dsd_enabled == 1 ? ASIOSTDSDInt8LSB1 : ASIOSTInt32LSB;
    write_logf("[ASIO-DSD] getChannelInfo failed: assuming type %ld\n", static_cast<long>(a->sample_type));
  }
  a->bytes_per_sample = Asio_BytesPerSample(a->sample_type);
  write_logf("[ASIO-DSD] %s: sample_type=%ld, bytes_per_sample=%d\n", a->dsd_enabled == 2 ? "DoP" : "Native DSD",
             static_cast<long>(a->sample_type), a->bytes_per_sample);
  if (!type_usable(a)) {
    write_logf("[ASIO-DSD] sample type %ld cannot carry %s\n", static_cast<long>(a->sample_type),
               a->dsd_enabled == 2 ? "DoP (24 bits needed)" : "DSD (no DSD format after the switch)");
    return phase1_fail(a, "no usable sample type");
  }
  // The format switch can change the number of outputs, so the count is read again and checked
  // against the channels needed.
  AsioLong in2 = 0, out2 = 0;
  if (dsd_call(a, "getChannels", [&] { return asio->lpVtbl->getChannels(asio, &in2, &out2); }) == ASE_OK && out2 > 0) {
    if (out2 != a->num_output_channels)
      write_logf("[ASIO-DSD] WARNING: driver now reports %ld outputs (was %d)\n", static_cast<long>(out2),
                 a->num_output_channels);
    a->num_output_channels = out2;
    if (out2 < a->channels) return phase1_fail(a, "too few output channels after the format switch");
  }
  // Channels map one to one, and unused entries get -1, which prefill_half1 skips.
  for (int i = 0; i < kAsioMaxChannels; i++) a->channel_map[i] = i < a->channels ? i : -1;
  write_logf("[ASIO-DSD] Using %d channels for createBuffers (DSD mode)\n", a->channels);
  if (a->buffer_size.load() <= 0) {
    write_logf("[ASIO-DSD] buffer size %d not usable: 16384\n", a->buffer_size.load());
    a->buffer_size = 16384;
  }
  write_logf("[ASIO-DSD] buffer %d samples (%.2f ms at %d Hz)\n", a->buffer_size.load(),
             a->sample_rate > 0 ? a->buffer_size.load() * 1000.0 / a->sample_rate : 0.0, a->sample_rate.load());

  delete[] a->buffer_infos;
  // The trailing parentheses zero the array, so all buffer pointers start out null.
  a->buffer_infos = new (std::nothrow) ASIOBufferInfo[static_cast<size_t>(a->channels)]();
  if (!a->buffer_infos) {
    write_logf("[ASIO-DSD] OOM for buffer_infos\n");
    asio_safe_reset(asio, false);
    return phase1_fail(a, "out of memory");
  }
  for (int i = 0; i < a->channels; i++) {
    a->buffer_infos[i].isInput = 0;
    a->buffer_infos[i].channelNum = i;
  }
  // The callback table must be complete before createBuffers, which hands it to the driver.
  asio_fill_callbacks(a);
  active_set(a);
  a->running = 0;
  a->started = 0;
  if (!do_create_buffers_and_alloc(a)) return phase1_fail(a, "createBuffers failed");
  // createBuffers reads the channel type again: it must still be usable.
  if (!type_usable(a)) {
    write_logf("[ASIO-DSD] sample type %ld after createBuffers cannot be written\n", static_cast<long>(a->sample_type));
    // Passes true because the buffers do exist at this point and have to be disposed.
    asio_safe_reset(asio, true);
    return phase1_fail(a, "no usable sample type");
  }
  const ASIOError re = dsd_call(a, "setSampleRate", [&] { return asio->lpVtbl->setSampleRate(asio, rate); });
  write_logf("[ASIO-DSD] post-createBuffers setSampleRate(%.0f) re-assert returned: %ld\n", rate, static_cast<long>(re));
  active_set(a);
  return true;
}

// Starts the driver after Phase 1; false when start fails or faults.
bool start_driver(AsioOutput* a) {
  // Runs on the DSD thread straight after Phase 1, before any start request has been read by the
  // pump.
  IASIO* asio = a->asio;
  dsd_call(a, "outputReady", [&] { return asio->lpVtbl->outputReady(asio); });
  prefill_half1(a);
  arm_verify(a, "");
  write_logf("[ASIO-DSD] Calling start() before message pump\n");
  // The flags are raised before start because the driver may call back before start returns, and
  // such a callback would otherwise see a stopped output.
  a->started = 1;
  a->running = 1;
  a->write_enabled = 1;
  a->reset_requested = 0;
  const ASIOError e = dsd_call(a, "start", [&] { return asio->lpVtbl->start(asio); });
  if (ok_result(e)) {
    write_logf("[ASIO-DSD] start() OK: streaming\n");
    return true;
  }
  write_logf("[ASIO-DSD] start() FAILED: %ld\n", static_cast<long>(e));
  // started stays 1 on purpose of the later clean-up: teardown reads it and still calls stop on a
  // driver whose start failed.
  a->running = 0;
  a->write_enabled = 0;
  return false;
}

// --- reset and retarget ------------------------------------------------------------

void finish_retarget(AsioOutput* a, bool retarget, bool ok) {
  // Does nothing for a plain reset. For a retarget the result is stored before the event is set,
  // because the waiting caller reads it as soon as it wakes.
  if (!retarget) return;
  a->retarget_pending = 0;
  a->retarget_success = ok ? 1 : 0;
  PlatformEvent_Set(a->dsd_retarget_done_event);
}

void reset_handler(AsioOutput* a) {
  IASIO* asio = a->asio;
  // Read once, so a caller that times out and clears the flag meanwhile cannot turn a retarget
  // into a plain reset halfway through.
  const bool retarget = a->retarget_pending.load() != 0;
  // Without a running native stream there is nothing to re-create, but a waiting retarget caller
  // still gets its answer, a failure.
  if (a->dsd_enabled != 1 || !asio || !a->running) {
    write_logf("[ASIO-DSD] Reset flag cleared (DoP mode handled in callback)\n");
    finish_retarget(a, retarget, false);
    return;
  }
  write_logf("[ASIO-DSD] Reset requested (Native DSD) - performing full re-init%s\n", retarget ? " [RETARGET]" : "");
  // dsd_call returns ASE_NotPresent for a fault, which a driver may also return itself, so the
  // crash count is compared to tell the two apart.
  const int stop_faults = g_asio_crash_count.load();
  dsd_call(a, "stop", [&] { return asio->lpVtbl->stop(asio); });
  write_logf(g_asio_crash_count.load() != stop_faults ? "[ASIO-DSD] Reset: ASIOStop CRASHED - continuing\n"
                                                      : "[ASIO-DSD] Reset: ASIOStop OK\n");
  if (retarget) {
    // The old values are kept for the case that the driver refuses the new clock.
    const int old_clock = a->dsd_bitclock;
    const int old_rate = a->sample_rate.load();
    const int clock = a->retarget_bitclock.load();
    a->dsd_bitclock = clock;
    // Rounds the clock to the nearest multiple of 44100: 5644800 gives 128. 2800350 is the first
    // clock that rounds to 64, so anything below it is set to 64 as well.
    a->dsd_rate = clock > 2800349 ? (clock + 22050) / 44100 : 64;
    a->sample_rate = clock;
    const int faults = g_asio_crash_count.load();
    const ASIOError e = dsd_call(a, "setSampleRate", [&] { return asio->lpVtbl->setSampleRate(asio, clock); });
    if (ok_result(e)) {
      write_logf("[ASIO-DSD] Retarget: setSampleRate(%d) OK (DSD%d)\n", clock, a->dsd_rate);
    } else if (g_asio_crash_count.load() != faults) {
      write_logf("[ASIO-DSD] Retarget: setSampleRate CRASHED - continuing\n");
    } else {
      write_logf("[ASIO-DSD] Retarget: setSampleRate(%d) FAILED %ld - reverting, caller will full-rebuild\n", clock,
                 static_cast<long>(e));
      // Only a refusal gets here. The stream stays stopped with its old settings restored, and the
      // caller learns from the false result that it has to rebuild the output.
      a->dsd_bitclock = old_clock;
      a->sample_rate = old_rate;
      const int m = (old_clock + 22050) / 44100;
      a->dsd_rate = m > 64 ? m : 64;
      a->running = 0;
      a->write_enabled = 0;
      finish_retarget(a, true, false);
      return;
    }
  }
  dsd_call(a, "disposeBuffers", [&] { return asio->lpVtbl->disposeBuffers(asio); });
  write_logf("[ASIO-DSD] Reset: disposeBuffers done\n");
  for (int i = 0; i < a->channels && i < kAsioMaxChannels; i++)
    a->buffer_infos[i].buffers[0] = a->buffer_infos[i].buffers[1] = nullptr;
  a->buffers_created = 0;
  // Buffer creation only ever raises this flag, so without clearing it here an earlier value would
  // stick to the new buffers.
  a->driver_managed_dma = 0;
  if (!do_create_buffers_and_alloc(a) || !type_usable(a)) {
    write_logf("[ASIO-DSD] Reset: createBuffers FAILED - stopping playback\n");
    a->running = 0;
    // With started at 0 the teardown skips its stop call. buffer_infos may already be freed here,
    // as a failed creation releases it.
    a->started = 0;
    a->write_enabled = 0;
    finish_retarget(a, retarget, false);
    return;
  }
  a->dop_frame_counter = 0;
  if (retarget) {
    // Armed after the creation, because the expected callback rate depends on the new clock and on
    // the size just accepted.
    arm_verify(a, "Retarget: ");
    prefill_half1(a);
    write_logf("[ASIO-DSD] Retarget: pre-filled buffer[1] with DSD silence (0x69)\n");
  }
  dsd_call(a, "outputReady", [&] { return asio->lpVtbl->outputReady(asio); });
  // Raised before start for the same reason as in start_driver: callbacks may arrive before it
  // returns.
  a->started = 1;
  a->running = 1;
  a->write_enabled = 1;
  const ASIOError e = dsd_call(a, "start", [&] { return asio->lpVtbl->start(asio); });
  if (ok_result(e)) {
    write_logf("[ASIO-DSD] Reset: ASIOStart OK - streaming resumed\n");
  } else {
    write_logf("[ASIO-DSD] Reset: ASIOStart FAILED (%ld)\n", static_cast<long>(e));
    a->running = 0;
    a->write_enabled = 0;
  }
  // running is still set only if start succeeded, so it serves as the outcome of the retarget.
  finish_retarget(a, retarget, a->running.load() != 0);
}

void pump(AsioOutput* a) {
  write_logf("[ASIO-DSD] >>> Entering message pump loop (dsd_stop_requested=%d)\n", a->dsd_stop_requested.load());
  // The position in this array is the wait result tested below: 0 for stop, 1 for the start
  // request, 2 for a reset or retarget.
  PlatformEvent* const events[3] = {a->dsd_stop_event, a->dsd_cb_event, a->dsd_retarget_event};
  for (;;) {
    // Tested before every wait, so a stop requested during a long reset ends the loop without
    // needing another event.
    if (a->dsd_stop_requested.load()) break;
    const int w = PlatformEvent_WaitAny(events, 3, PLATFORM_WAIT_INFINITE);
    // A failed wait ends the session like a stop; going on would spin on the same failure.
    if (w == 0 || w == PLATFORM_WAIT_FAILED) {
      write_logf("[ASIO-DSD] stop event, exiting message pump\n");
      break;
    }
    if (w == 1) {
      // The start request: the driver was started (or failed to) already.
      a->dsd_cb_success = a->dsd_start_ok;
      write_logf("[ASIO-DSD] start request answered (%s)\n", a->dsd_start_ok ? "running" : "start failed");
      PlatformEvent_Set(a->dsd_cb_done_event);
      continue;
    }
    int one = 1;
    // The exchange takes a request exactly once, and one made during the handler stays set for the
    // next wake-up. If the event comes without a request, a pending retarget is answered with
    // failure instead of leaving its caller to time out.
    if (a->reset_requested.compare_exchange_strong(one, 0)) reset_handler(a);
    else finish_retarget(a, a->retarget_pending.load() != 0, false);
  }
}

// Stops the driver, resets its rate and lets the teardown worker dispose the
// buffers and release the object; a worker that hangs is kept.
void teardown(AsioOutput* a) {
  write_logf("[ASIO-DSD] message pump exited: teardown\n");
  IASIO* asio = a->asio;
  if (!asio) return;
  // Remembered because started is cleared further down and also appears in the log line.
  const int was_started = a->started;
  a->running = 0;
  a->write_enabled = 0;
  if (was_started) dsd_call(a, "stop", [&] { return asio->lpVtbl->stop(asio); });
  write_logf("[ASIO-DSD] STA cleanup: stop() OK (was_started=%d)\n", was_started);
  a->started = 0;
  // Released after stop, as callbacks can still arrive until then.
  active_release(a);
  dsd_call(a, "setSampleRate", [&] { return asio->lpVtbl->setSampleRate(asio, 44100.0); });
  write_logf("[ASIO-DSD] STA cleanup: rate reset to 44100 (clears sticky DSD rate)\n");
  sleep_ms(asio_settle_ms(20));
  write_logf("[ASIO-DSD] STA cleanup: disposeBuffers/Release on teardown thread...\n");
  // Lives on the heap because a hung worker can outlast this function. Exactly one side frees it:
  // the parked thread's clean-up or the join branch below.
  struct Worker {
    IASIO* asio;
    int faulted;
    std::atomic<int> done{0};
  };
  Worker* w = new Worker{asio, a->dsd_driver_faulted, {}};
  std::thread t([w] {
    // A driver that has already faulted gets no further calls; the worker then only reports that
    // it is done.
    if (!w->faulted) {
      const bool d = AsioGuard_Call(ASIO_GUARD_INIT, [&] { w->asio->lpVtbl->disposeBuffers(w->asio); });
      write_logf(d ? "[ASIO-DSD] teardown worker: disposeBuffers() OK\n"
                   : "[ASIO-DSD] teardown worker: disposeBuffers() CRASHED (caught)\n");
      // Release is tried only if disposeBuffers came back without a fault, and a fault in either
      // marks the driver as faulted.
      const bool r = d && AsioGuard_Call(ASIO_GUARD_INIT, [&] { w->asio->lpVtbl->Release(w->asio); });
      write_logf(r ? "[ASIO-DSD] teardown worker: Release() OK\n" : "[ASIO-DSD] teardown worker: Release() CRASHED (caught)\n");
      if (!r) w->faulted = 1;
    }
    w->done.store(1);
  });
  if (!asio_wait_done(w->done, 2000)) {
    write_logf("[ASIO-DSD] teardown worker did not finish in 2000 ms: driver marked failed, kept loaded\n");
    // Hands over the thread together with a test for its end and the function that frees w, so w
    // must not be touched here afterwards.
    asio_park_thread(std::move(t), a->entry, [w] { return w->done.load() != 0; }, [w] { delete w; });
    a->dsd_driver_faulted = 1;  // still in use by the worker: never unloaded
  } else {
    t.join();
    if (w->faulted) a->dsd_driver_faulted = 1;
    delete w;
  }
  // The worker was in charge of Release, so this call only unloads the module, unless the driver
  // faulted, and gives the claim back.
  let_driver_go(a, false);
  a->started = 0;
}

}  // namespace

// Body of the DSD thread. dsd_init_event is set once on either path, after dsd_init_success has
// been written, so whoever waits for it can read the result at once.
void asio_dsd_sta_thread(AsioOutput* a) {
  PlatformThread_SetName("asio-dsd");
  a->dsd_start_ok = 0;
  a->dsd_driver_faulted = 0;
  a->dsd_phase1_why[0] = 0;
  const bool loaded = load_driver(a);
  if (!loaded || !phase1(a)) {
    write_logf("[ASIO-DSD] Phase 1 FAILED\n");
    active_release(a);
    // Covers every stage of failure, as it gives back only what load_driver recorded: the object,
    // the module and the claim.
    let_driver_go(a, true);
    a->dsd_init_success = 0;
    PlatformEvent_Set(a->dsd_init_event);
    return;
  }
  a->dop_frame_counter = 0;
  a->dsd_write_logged = 0;
  a->dsd_init_success = 1;
  write_logf("[ASIO-DSD] Phase 1 complete\n");
  PlatformEvent_Set(a->dsd_init_event);
  // The driver starts without waiting for a start request; the pump reports this stored result
  // when one arrives. After a failed start the pump still runs, so the request is answered and the
  // teardown takes place.
  a->dsd_start_ok = start_driver(a) ? 1 : 0;
  pump(a);
  teardown(a);
  write_logf("[ASIO-DSD] DSD thread exiting (clean teardown)\n");
}

// --- configuration --------------------------------------------------------------

namespace {

// The checks both enable calls make first.
bool enable_allowed(AsioOutput* a, int dsd_rate, const char* call) {
  if (!a) {
    asio_set_error("NULL handle");
    return false;
  }
  // The thread is tested as well as the flag, because it exists during Phase 1 while started is
  // still 0.
  if (a->started || a->dsd_sta_thread.joinable()) {
    asio_set_error("%s must be called before Start", call);
    return false;
  }
  if (!valid_multiple(dsd_rate)) {
    asio_set_error("Invalid DSD rate: %d (must be 64/128/256/512/1024)", dsd_rate);
    return false;
  }
  return true;
}

}  // namespace

// Only records the mode; the driver is loaded later by the DSD thread. If a driver instance
// already exists the call fails in any case, and the query below merely decides which error text
// the caller gets.
bool AsioOutput_EnableDSD(AsioOutput* a, int dsd_rate) {
  if (!enable_allowed(a, dsd_rate, "EnableDSD")) return false;
  if (a->asio) {
    // An output made for PCM: its buffers and ring are PCM ones.
    ASIOIoFormat f;
    dsd_io_format(&f);
    const ASIOError e = safe_future(a->asio, kAsioCanDoIoFormat, &f);
    write_logf("[ASIO] kAsioCanDoIoFormat(DSD) on a PCM output: %ld\n", static_cast<long>(e));
    // ASIO reports success of a future call as ASE_SUCCESS rather than ASE_OK.
    if (e != ASE_SUCCESS) {
      write_logf("[ASIO] Driver does not support DSD format\n");
      asio_set_error("ASIO driver '%s' does not support native DSD", a->driver_name);
    } else {
      asio_set_error("ASIO output '%s' was created for PCM: create it deferred (rate 0) for native DSD", a->driver_name);
    }
    return false;
  }
  a->dsd_enabled = 1;
  a->dsd_rate = dsd_rate;
  // Provisional values, which Phase 1 replaces with the type the driver reports.
  a->sample_type = ASIOSTDSDInt8LSB1;
  a->bytes_per_sample = 1;
  write_logf("[ASIO] DSD mode deferred (STA thread): rate=%d\n", dsd_rate);
  return true;
}

bool AsioOutput_EnableDoP(AsioOutput* a, int dsd_rate) {
  if (!enable_allowed(a, dsd_rate, "EnableDoP")) return false;
  // Set in both cases. With an existing instance the call returns before dsd_enabled becomes 2, so
  // that output is not turned into a DSD thread session.
  a->force_dop = 1;
  a->dsd_rate = dsd_rate;
  if (a->asio) {
    write_logf("[ASIO] DoP mode configured (existing ASIO instance): rate=%d\n", dsd_rate);
    return true;
  }
  a->dsd_enabled = 2;
  a->sample_type = ASIOSTInt32LSB;
  a->bytes_per_sample = 4;
  write_logf("[ASIO] DoP mode deferred (STA thread): rate=%d\n", dsd_rate);
  return true;
}

// Zero or a negative rate withdraws the declaration, while an invalid positive one leaves the
// earlier setting untouched. The value takes effect in plan_downsampling, where a source above the
// output rate gives the factor.
void AsioOutput_SetInputDSDRate(AsioOutput* a, int input_rate) {
  if (!a) return;
  if (input_rate > 0 && !valid_multiple(input_rate)) {
    write_logf("[ASIO] WARNING: SetInputDSDRate(%d) invalid; must be 0/64/128/256/512/1024. Ignored.\n", input_rate);
    return;
  }
  a->dsd_native_rate = input_rate > 0 ? input_rate : 0;
  a->dsd_input_rate_set = input_rate > 0 ? 1 : 0;
  write_logf("[ASIO] DSD input rate set to DSD%d (caller-declared source rate)\n", a->dsd_native_rate);
}

// Phase 1 refuses to run while the clock is zero or negative. The logged multiple is the clock
// divided by 44100, so 2822400 shows as 64.
void AsioOutput_SetDSDBitclock(AsioOutput* a, int dsd_bitclock) {
  if (!a) return;
  a->dsd_bitclock = dsd_bitclock;
  write_logf("[ASIO] DSD bit clock set to %d Hz (DSD%d)\n", dsd_bitclock, dsd_bitclock > 0 ? dsd_bitclock / 44100 : 64);
}

// Blocks the caller until the DSD thread has re-created the stream at the new clock or the time
// limit passes. False means that the output has to be rebuilt or was not in a state to be
// retargeted.
bool AsioOutput_DsdRetarget(AsioOutput* a, int new_dsd_bitclock) {
  if (!a) return false;
  if (a->dsd_enabled != 1 || !a->asio || !a->running || !a->dsd_sta_thread.joinable() || !a->dsd_retarget_event) {
    write_logf("[ASIO-DSD] Retarget rejected (dsd_enabled=%d running=%d)\n", a->dsd_enabled, a->running.load());
    return false;
  }
  if (new_dsd_bitclock <= 0) return false;
  // Cleared first, so a late answer to an earlier call that timed out does not end this wait at
  // once.
  PlatformEvent_Reset(a->dsd_retarget_done_event);
  // All request fields are written before the event is set, since the DSD thread may read them as
  // soon as it wakes.
  a->retarget_bitclock = new_dsd_bitclock;
  a->retarget_success = 0;
  a->retarget_pending = 1;
  a->reset_requested = 1;
  PlatformEvent_Set(a->dsd_retarget_event);
  if (PlatformEvent_Wait(a->dsd_retarget_done_event, asio_phase_timeout_ms()) != 0) {
    write_logf("[ASIO-DSD] Retarget TIMEOUT waiting for done event - full rebuild\n");
    // Withdraws the request, so that a later wake-up does not treat it as a retarget.
    a->retarget_pending = 0;
    return false;
  }
  return a->retarget_success.load() != 0;
}

// Puts the filter stages back to their start values so that the end of one track does not run into
// the next. It does nothing without downsampling, and the lock keeps the cascade from being built
// or primed at the same time.
void AsioOutput_ResetDSDPipeline(AsioOutput* a) {
  if (!a || a->dsd_downsample_factor <= 1) return;
  const int n = pipeline_channels(a);
  std::lock_guard<std::mutex> lk(a->cascade_mu);
  AsioDsdCascade* c = a->dsd_cascade;
  // The cascade may not exist yet, and the optional modulator is reset separately below.
  if (c) {
    for (int s = 0; s < kAsioCascadeStages; s++)
      for (int ch = 0; ch < n; ch++) {
        c->hb_hist_len[s][ch] = 0;
        c->hb_g_in[s][ch] = 0;
        c->hb_cemit[s][ch] = -2;
        std::memset(c->hb_hist[s][ch], 0, sizeof c->hb_hist[s][ch]);
      }
    for (int ch = 0; ch < n; ch++) {
      c->dc_prev_in[ch] = c->dc_prev_out[ch] = 0;
      if (c->ch_in[ch]) std::memset(c->ch_in[ch], 0, sizeof(float) * kAsioCascadeFrames);
    }
  }
  if (a->dsd_sdm) Sdm_Reset(a->dsd_sdm);
  write_logf("[ASIO-DSD] Pipeline state reset for new track\n");
}

// Runs 256 zero samples through the stages to fill their histories; the output is thrown away.
// Call it after AsioOutput_ResetDSDPipeline, which would wipe the histories again.
void AsioOutput_PrimeHBHistory(AsioOutput* a) {
  if (!a || a->dsd_enabled == 0 || a->dsd_downsample_factor <= 1) return;
  std::lock_guard<std::mutex> lk(a->cascade_mu);
  AsioDsdCascade* c = a->dsd_cascade;
  if (!c || !c->ch_in[0] || !c->hb_ping[0][0]) return;
  const int n = pipeline_channels(a);
  const int stages = stages_for(a->dsd_downsample_factor);
  for (int ch = 0; ch < n; ch++) {
    std::memset(c->ch_in[ch], 0, sizeof(float) * 256);
    const float* src = c->ch_in[ch];
    int count = 256;
    for (int s = 0; s < stages; s++) {
      // Two buffers alternate, so a stage never writes over the samples it is reading: stage 0
      // writes buffer 0, stage 1 reads it and writes buffer 1.
      float* dst = c->hb_ping[s % 2][ch];
      // Each stage passes on the number of samples it produced, roughly half of its input, and
      // carries its history and position in the cascade.
      count = dsd_hb_decimate2(src, count, dst, c->hb_hist[s][ch], &c->hb_hist_len[s][ch], &c->hb_g_in[s][ch],
                               &c->hb_cemit[s][ch]);
      src = dst;
    }
  }
  write_logf("[ASIO-DSD] PrimeHBHistory: primed %d stages x %d ch with %d zeros (cemit advanced past boundary)\n",
             stages, n, 256);
}

int AsioOutput_SetDSDDumpFile(AsioOutput* a, const char* filepath, long max_bytes) {
  if (!a) return -1;
  std::lock_guard<std::mutex> lk(s_dump_mu);
  // The previous file is closed before the arguments are looked at, so a bad path or a failed open
  // leaves the dump switched off.
  if (s_dump_fp) std::fclose(s_dump_fp);
  s_dump_fp = nullptr;
  s_dump_written = s_dump_max = 0;
  // A null or empty path or a limit of zero or less is the way to switch the dump off, and it
  // returns 0, not an error.
  if (!filepath || !*filepath || max_bytes <= 0) {
    write_logf("[RING-DUMP] disabled\n");
    return 0;
  }
  s_dump_fp = std::fopen(filepath, "wb");
  if (!s_dump_fp) {
    write_logf("[RING-DUMP] failed to open %s for write\n", filepath);
    return -1;
  }
  s_dump_max = max_bytes;
  write_logf("[RING-DUMP] enabled: %s, max %ld bytes\n", filepath, max_bytes);
  return 0;
}

void asio_dsd_dump_append(const uint8_t* bytes, size_t n) {
  // Never waits: while the configuration call holds the lock, these bytes are left out of the dump
  // so that the caller is not held up.
  std::unique_lock<std::mutex> lk(s_dump_mu, std::try_to_lock);
  if (!lk.owns_lock() || !s_dump_fp) return;
  // Cannot be negative while the file is open, since the file is closed as soon as the limit is
  // reached. With a limit of 1000 and 900 written, a block of 300 is cut to 100 and the file
  // closes.
  const size_t room = static_cast<size_t>(s_dump_max - s_dump_written);
  const size_t k = n < room ? n : room;
  // Adds what fwrite really wrote, so a short write does not use up the limit.
  s_dump_written += static_cast<long>(std::fwrite(bytes, 1, k, s_dump_fp));
  if (s_dump_written >= s_dump_max) {
    std::fclose(s_dump_fp);
    s_dump_fp = nullptr;
    write_logf("[RING-DUMP] limit reached: %ld bytes written, file closed\n", s_dump_written);
  }
}

// Read when Phase 1 runs, so a change does not affect a session that is already past it.
void AsioOutput_SetRateBeforeFormat(int on) { s_rate_first = on ? 1 : 0; }

int dsd_rate_to_native_freq(int dsd_rate) { return dsd_rate * 44100; }

// The listed cases agree with the formula in the default: 64 * 44100 / 16 = 176400. A rate of 1024
// takes the default and gives 2822400.
int dsd_rate_to_pcm_equivalent(int dsd_rate) {
  switch (dsd_rate) {
    case 64: return 176400;
    case 128: return 352800;
    case 256: return 705600;
    case 512: return 1411200;
    default: return static_cast<int>(static_cast<long long>(dsd_rate) * 44100 / 16);
  }
}
