// The native DSD player's worker: opens the file, sets up the rate converter,
// loads the driver of the session's catalogue entry, switches it to DSD,
// finds a buffer size it takes, starts it, performs gapless switches until it
// is asked to end, and tears everything down (the driver stopped before
// anything its callbacks use is freed). Every driver call runs under the
// fault guard.
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "base/process_log.h"
#include "dsd/dsd_rate_converter.h"
#include "output/asio_output_internal.h"
#include "output/native_dsd_player.h"
#include "output/native_dsd_player_internal.h"
#include "platform/asio_fault_guard.h"
#include "platform/asio_loader.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Compares from the last dot on, ignoring case: "a.DFF" matches, "a.dff.dsf" does not, and a path
// without a dot counts as not DFF.
bool ends_with_dff(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && strcasecmp(path.c_str() + dot, ".dff") == 0;
}

// A guarded driver call; a fault is logged and gives `preset`.
template <class F>
ASIOError zcall(const char* what, ASIOError preset, F call) {
  // Callers choose `preset` to say what a fault means: a step that must succeed passes a value
  // other than ASE_OK, such as -1000, and takes its failure branch; a step that may be missed
  // passes 0 and the start goes on.
  ASIOError e = preset;
  if (AsioGuard_Call(ASIO_GUARD_INIT, [&] { e = call(); })) return e;
  // Stays set for the rest of the session. The size search in start_driver stops on it, and
  // teardown tests it before each later driver call and before the unload.
  g_ziv.faulted = 1;
  write_logf("[ZIV] recovered from crash inside: %s\n", what);
  return preset;
}

// Serves the log line only; whether a type can be streamed is decided by Asio_IsDsdSampleType in
// start_driver.
const char* type_name(long t) {
  switch (t) {
    case ASIOSTDSDInt8LSB1: return "DSDInt8LSB1";
    case ASIOSTDSDInt8MSB1: return "DSDInt8MSB1";
    case ASIOSTDSDInt8NER8: return "DSDInt8NER8";
    case ASIOSTInt32LSB: return "Int32LSB";
    default: return "unknown";
  }
}

// Opens `path` into the current reader; false when neither reader takes it.
bool open_file(const std::string& path) {
  g_ziv.dsf = DsfReader{};
  // Assigned through the base class, so only the part shared with the DSF reader is reset; members
  // that DffReader adds keep their values.
  g_ziv.dff.DsdReaderBase::operator=(DsdReaderBase{});
  g_ziv.is_dff = 0;
  // The extension only picks which reader tries first. A .dff file that dff_open refuses still
  // goes to dsf_open below, with is_dff left at 0 so that ziv_reader and the closing code agree on
  // the reader in use.
  if (ends_with_dff(path)) {
    const int rc = dff_open(&g_ziv.dff, path.c_str());
    if (rc == 0) {
      g_ziv.is_dff = 1;
      return true;
    }
    write_logf("[ZIV] dff_open rc=%d ch=%d sr=%u off=%llu size=%llu\n", rc, g_ziv.dff.channels, g_ziv.dff.sampleRate,
               static_cast<unsigned long long>(g_ziv.dff.dataOffset), static_cast<unsigned long long>(g_ziv.dff.dataSize));
  }
  const int rc = dsf_open(&g_ziv.dsf, path.c_str());
  if (rc == 0) return true;
  write_logf("[ZIV] dsf_open rc=%d\n", rc);
  return false;
}

// Fixes the session's rates from the opened file and the pending settings, before the driver is
// loaded. A DSD rate is a multiple of 44100: a 2822400 Hz file gives 64, and a requested output of
// 128 gives a bit clock of 5644800. start_driver passes that clock to the driver, so this must
// have run first.
void settle_rates() {
  const DsdReaderBase* r = ziv_reader();
  const int in = static_cast<int>(r->sampleRate / 44100);
  g_ziv.input_dsd_rate = in;
  g_ziv.bytes_per_ch = r->bytesRemaining[0];
  const int mod = g_ziv_pending_mod_type.load();
  g_ziv.mod_type = mod;
  const int out = g_ziv_pending_output_dsd_rate.load();
  // A requested rate of 0 means the file's own rate. No converter is made here, and its null
  // pointer is what later marks the session as unconverted.
  if (out == 0 || out == in) {
    g_ziv.output_dsd_rate = in;
    g_ziv.bitclock = static_cast<uint64_t>(in) * 44100;
    write_logf("[ZIV] DSD passthrough: DSD%d (no conversion)\n", in);
    return;
  }
  g_ziv.output_dsd_rate = out;
  g_ziv.bitclock = static_cast<uint64_t>(out) * 44100;
  DsdRateConverterConfig cfg{};
  cfg.input_dsd_rate = in;
  cfg.output_dsd_rate = out;
  cfg.channels = 2;
  cfg.mod_type = mod == 2 ? DSD_RC_MOD_CIFF9 : DSD_RC_MOD_CIFF7;
  cfg.gain = 0;
  cfg.enable_lpf = 1;
  cfg.enable_boxcar = 0;
  // is_dff doubles as the bit order: DFF bytes go to the converter as MSB-first, DSF bytes as
  // LSB-first.
  cfg.is_msb_first = g_ziv.is_dff;
  g_ziv.rate_converter = DsdRateConverter_Create(&cfg);
  if (g_ziv.rate_converter) {
    g_ziv.conv_msb_first = g_ziv.is_dff;
    write_logf("[ZIV] DSD rate converter created: DSD%d -> DSD%d (%s), latency=%.3fms\n", in, out,
               mod == 2 ? "CIFF9" : "CIFF7", DsdRateConverter_GetLatencyMs(g_ziv.rate_converter));
  } else {
    write_logf("[ZIV] DSD rate converter CREATE FAILED: DSD%d -> DSD%d, falling back to passthrough\n", in, out);
    // The clock and the output rate must both return to the file's values; with the requested
    // clock left in place the unconverted bits would play at the wrong speed.
    g_ziv.bitclock = r->sampleRate;
    g_ziv.output_dsd_rate = in;
  }
}

// The fill's work areas, sized for N bytes per channel and the conversion.
bool make_work_buffers(int N) {
  g_ziv.scratch = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(kZivMaxOut) * N, 1));
  if (!g_ziv.scratch) {
    write_logf("[ZIV] scratch alloc FAILED (%ld bytes)\n", static_cast<long>(kZivMaxOut) * N);
    return false;
  }
  if (g_ziv.rate_converter) {
    const int in = g_ziv.input_dsd_rate, out = g_ziv.output_dsd_rate;
    // One of the two ratios is 1. With N = 512, DSD256 to DSD64 has down = 4 and up = 1: 2052
    // bytes in, 2068 out and a FIFO of 2580. DSD64 to DSD256 has up = 4: 513 in, and again 2068
    // and 2580. The FIFO can therefore take one full converter step on top of N bytes already
    // queued.
    const int down = in > out ? in / out : 1, up = out > in ? out / in : 1;
    g_ziv.conv_in_cap = N * down + down;
    g_ziv.conv_out_cap = g_ziv.conv_in_cap * up + 16;
    g_ziv.fifo.cap = N + g_ziv.conv_out_cap;
    g_ziv.conv_in = static_cast<uint8_t*>(std::calloc(2 * static_cast<size_t>(g_ziv.conv_in_cap), 1));
    g_ziv.conv_out = static_cast<uint8_t*>(std::calloc(2 * static_cast<size_t>(g_ziv.conv_out_cap) + 64, 1));
    bool ok = g_ziv.conv_in && g_ziv.conv_out;
    for (int c = 0; c < 2; c++) {
      g_ziv.chan_in[c] = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(g_ziv.conv_in_cap), 1));
      g_ziv.fifo.data[c] = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(g_ziv.fifo.cap), 1));
      ok = ok && g_ziv.chan_in[c] && g_ziv.fifo.data[c];
    }
    // What was allocated before the failure is not freed here; the worker goes on to teardown,
    // where free_work_buffers accepts any mix of null and valid pointers.
    if (!ok) {
      write_logf("[ZIV] converter work buffers alloc FAILED\n");
      return false;
    }
  }
  // Stored last, once every area exists. free_work_buffers goes the other way round and sets it to
  // 0 before it frees anything.
  g_ziv.scratch_bytes = N;
  return true;
}

void free_work_buffers() {
  g_ziv.scratch_bytes = 0;
  std::free(g_ziv.scratch);
  std::free(g_ziv.conv_in);
  std::free(g_ziv.conv_out);
  g_ziv.scratch = g_ziv.conv_in = g_ziv.conv_out = nullptr;
  for (int c = 0; c < 2; c++) {
    std::free(g_ziv.chan_in[c]);
    std::free(g_ziv.fifo.data[c]);
    g_ziv.chan_in[c] = g_ziv.fifo.data[c] = nullptr;
  }
  g_ziv.fifo.cap = g_ziv.fifo.len = 0;
  g_ziv.conv_in_cap = g_ziv.conv_out_cap = 0;
}

// Logs and returns false, so a failed step leaves start_driver in one statement. Formats that use
// fewer than two values are fine, as printf-style functions ignore surplus arguments.
bool step_fail(const char* fmt, long a = 0, long b = 0) {
  write_logf(fmt, a, b);
  return false;
}

// Steps 5 to 23: the driver up and running; false at a failed step.
bool start_driver(const ZivParams& pp) {
  // A failed step mostly just returns. What has been acquired is recorded in g_ziv at once
  // (claimed, asio, module), and teardown and the end of ziv_worker undo it from there, so a new
  // step that acquires something must record it the same way.
  const AsioCatalogueEntry& e = pp.driver;
  write_logf("[ZIV] driver[%d] = '%s'\n", pp.driver_index, e.name.c_str());
  if (asio_driver_is_failed(e)) return step_fail("[ZIV] driver is marked failed: a thread of it did not stop\n");
  // The claim is held until ziv_worker gives it back after the teardown, which keeps another
  // output off the driver while this one is still stopping it.
  if (!asio_driver_claim(e)) return step_fail("[ZIV] driver is in use by another output\n");
  g_ziv.claimed = 1;
  IASIO* asio = AsioLoader_Load(e.name.c_str(), e.clsid.c_str(), e.library.c_str(), e.settings.c_str(), &g_ziv.module);
  if (!asio) return step_fail("[ZIV] driver load FAILED\n");
  // Recorded before init, so that teardown also releases a driver whose init fails.
  g_ziv.asio = asio;
  AsioBool inited = 0;
  // init answers with a boolean, not an error code, so the answer goes out through `inited` and
  // the lambda returns ASE_OK only to fit zcall. A fault leaves `inited` at 0 and counts as a
  // failed init.
  zcall("init", 0, [&] { inited = asio->lpVtbl->init(asio, nullptr); return ASE_OK; });
  if (inited != 1) return step_fail("[ZIV] init() returned %ld - FAIL\n", inited);
  write_logf("[ZIV] init() OK\n");
  // Leaving because of an exit request also returns false, but ziv_worker checks the request again
  // and does not report it as a failed open.
  if (g_ziv.exit_requested.load()) return false;
  AsioLong in_ch = 0, out_ch = 0;
  const ASIOError ce = zcall("getChannels", -1000, [&] { return asio->lpVtbl->getChannels(asio, &in_ch, &out_ch); });
  if (ce != ASE_OK || out_ch < 1) return step_fail("[ZIV] getChannels: in=%ld out=%ld - FAIL\n", in_ch, out_ch);
  const int outs = out_ch < kZivMaxOut ? static_cast<int>(out_ch) : kZivMaxOut;
  g_ziv.out_channels = outs;
  write_logf("[ZIV] channels: in=%ld out=%ld (using %d)\n", static_cast<long>(in_ch), static_cast<long>(out_ch), outs);
  AsioLong pcm_min = 0, pcm_max = 0, pcm_pref = 0, pcm_gran = 0;
  // Asked before the switch to DSD, because the driver is asked again after it; both sets of sizes
  // feed the candidate list.
  zcall("getBufferSize (PCM)", 0, [&] { return asio->lpVtbl->getBufferSize(asio, &pcm_min, &pcm_max, &pcm_pref, &pcm_gran); });
  write_logf("[ZIV] PCM bufsize: min=%ld max=%ld pref=%ld gran=%ld\n", static_cast<long>(pcm_min),
             static_cast<long>(pcm_max), static_cast<long>(pcm_pref), static_cast<long>(pcm_gran));
  if (strcasestr(e.name.c_str(), "BRAVO") || strcasestr(e.description.c_str(), "BRAVO")) {
    write_logf("[ZIV] skip kAsioEnableDSD (non-Thesycon: '%s')\n", e.name.c_str());
  } else {
    const ASIOError r = zcall("future(kAsioEnableDSD)", 0, [&] { return asio->lpVtbl->future(asio, kAsioEnableDSD, nullptr); });
    write_logf("[ZIV] kAsioEnableDSD -> %ld (Thesycon/XMOS unlock)\n", static_cast<long>(r));
  }
  ASIOIoFormat fmt;
  std::memset(&fmt, 0, sizeof fmt);
  fmt.FormatType = kASIODSDFormat;
  // Neither this answer nor the result of the switch ends the start. The sample type read after
  // createBuffers is what decides whether the driver really is in DSD mode.
  const ASIOError can = zcall("future(kAsioCanDoIoFormat)", 0, [&] { return asio->lpVtbl->future(asio, kAsioCanDoIoFormat, &fmt); });
  if (can != ASE_SUCCESS) write_logf("[ZIV] CanDoIoFormat(DSD)=%ld - switching anyway\n", static_cast<long>(can));
  // Filled anew because the driver was handed a pointer to the structure and may have written to
  // it.
  std::memset(&fmt, 0, sizeof fmt);
  fmt.FormatType = kASIODSDFormat;
  const ASIOError set = zcall("future(kAsioSetIoFormat)", 0, [&] { return asio->lpVtbl->future(asio, kAsioSetIoFormat, &fmt); });
  write_logf("[ZIV] SetIoFormat(DSD) -> %ld\n", static_cast<long>(set));
  // In DSD mode the sample rate is the bit clock, for example 2822400 for DSD64, not a byte or PCM
  // rate.
  const double rate = static_cast<double>(g_ziv.bitclock);
  const ASIOError sr = zcall("setSampleRate", 0, [&] { return asio->lpVtbl->setSampleRate(asio, rate); });
  if (sr != ASE_OK) {
    write_logf("[ZIV] setSampleRate(%llu)=%ld - some drivers still work\n", static_cast<unsigned long long>(g_ziv.bitclock),
               static_cast<long>(sr));
  } else {
    double actual = 0;
    const ASIOError ge = zcall("getSampleRate", 0, [&] { return asio->lpVtbl->getSampleRate(asio, &actual); });
    write_logf("[ZIV] getSampleRate confirm: %.0f Hz (err=%ld)\n", actual, static_cast<long>(ge));
  }
  AsioLong dmin = 0, dmax = 0, dpref = 0, dgran = 0;
  zcall("getBufferSize (DSD)", 0, [&] { return asio->lpVtbl->getBufferSize(asio, &dmin, &dmax, &dpref, &dgran); });
  // createBuffers gets the address of this table and the driver calls through it later, so it
  // lives in g_ziv and not on this function's stack.
  g_ziv.callbacks = ASIOCallbacks{ziv_buffer_switch, ziv_sample_rate_did_change, ziv_asio_message, ziv_bsw_time_info};
  write_logf("[ZIV] DSD bufsize: min=%ld max=%ld pref=%ld gran=%ld\n", static_cast<long>(dmin), static_cast<long>(dmax),
             static_cast<long>(dpref), static_cast<long>(dgran));
  long cand[24];
  const int ncand = ziv_buffer_candidates(dmin, dmax, dpref, pcm_min, pcm_max, pcm_pref, cand);
  if (ncand == 0) return step_fail("[ZIV] ALL buffer sizes FAILED\n");
  for (int i = 0; i < outs; i++) {
    g_ziv.buf_infos[i].isInput = 0;
    g_ziv.buf_infos[i].channelNum = i;
    g_ziv.buf_infos[i].buffers[0] = g_ziv.buf_infos[i].buffers[1] = nullptr;
  }
  long size = 0;
  // Candidates are tried in order and the first accepted one ends the loop; `size` still being 0
  // afterwards means that none was taken.
  for (int i = 0; i < ncand && !size; i++) {
    write_logf("[ZIV] createBuffers try size=%ld (%d/%d)\n", cand[i], i + 1, ncand);
    const int before = g_asio_crash_count.load();
    const ASIOError r = zcall("createBuffers", -1000, [&] {
      return asio->lpVtbl->createBuffers(asio, g_ziv.buf_infos, outs, static_cast<AsioLong>(cand[i]), &g_ziv.callbacks);
    });
    const int after = g_asio_crash_count.load();
    // When zcall itself catches a fault, r is -1000. ASE_OK together with a raised count thus
    // means that a fault was counted although the call returned normally, and the return code
    // alone would hide it.
    if (after != before && r == ASE_OK) {
      write_logf("[ZIV] FATAL: driver faulted inside createBuffers(%ld) but returned OK (AV count %d -> %d). Driver state "
                 "is corrupt -- refusing to stream.\n",
                 cand[i], before, after);
      zcall("disposeBuffers", 0, [&] { return asio->lpVtbl->disposeBuffers(asio); });
      return false;
    }
    if (r != ASE_OK) {
      write_logf("[ZIV] createBuffers(%ld) -> %ld, retry\n", cand[i], static_cast<long>(r));
      zcall("disposeBuffers", 0, [&] { return asio->lpVtbl->disposeBuffers(asio); });
      // A plain refusal leads on to the next size; a fault in createBuffers or in the disposal
      // ends the search.
      if (g_ziv.faulted) return false;
      sleep_ms(10);
      continue;
    }
    size = cand[i];
  }
  if (!size) return step_fail("[ZIV] ALL buffer sizes FAILED\n");
  g_ziv.buf_size = static_cast<int>(size);
  // The driver counts a DSD buffer in one-bit samples, so N is the bytes per channel, rounded up:
  // 4096 gives 512, 4100 gives 513.
  const int N = static_cast<int>((size + 7) / 8);
  if (!make_work_buffers(N)) return false;
  write_logf("[ZIV] createBuffers OK: %ld bits x %d ch (scratch %d B)\n", size, outs, N);
  int type = 0;
  for (int i = 0; i < outs; i++) {
    ASIOChannelInfo ci{};
    ci.channel = i;
    ci.isInput = 0;
    if (zcall("getChannelInfo", 0, [&] { return asio->lpVtbl->getChannelInfo(asio, &ci); }) != ASE_OK) continue;
    write_logf("[ZIV] ch%d: type=%ld(%s) group=%ld name='%s'\n", i, static_cast<long>(ci.type), type_name(ci.type),
               static_cast<long>(ci.channelGroup), ci.name);
    // The last channel with a DSD type sets the type for the whole session. If no channel has one,
    // `type` keeps its 0, which the check below rejects.
    if (Asio_IsDsdSampleType(ci.type)) type = ci.type;
  }
  // Without a DSD sample type the driver would take the bytes as PCM words.
  if (!Asio_IsDsdSampleType(type)) return step_fail("[ZIV] no DSD sample type after the format switch - FAIL\n");
  g_ziv.sample_type = type;
  const ASIOError ra = zcall("setSampleRate", 0, [&] { return asio->lpVtbl->setSampleRate(asio, rate); });
  write_logf("[ZIV] post-createBuffers re-assert -> %ld\n", static_cast<long>(ra));
  // The call doubles as a probe: a driver without support answers with an error, and a fault gives
  // -1, so both turn the notification off.
  const bool ready = zcall("outputReady", -1, [&] { return asio->lpVtbl->outputReady(asio); }) == ASE_OK;
  g_ziv.post_output_ok = ready ? 1 : 0;
  write_logf("[ZIV] outputReady supported: %s\n", ready ? "yes" : "no");
  // One channel takes bitclock / 8 bytes a second, so this is 50 ms of it: 17640 bytes at DSD64.
  g_ziv.lead_silence_bytes = static_cast<int>(g_ziv.bitclock / 160);
  if (g_ziv.exit_requested.load()) return false;
  // Must be set before start(), since the driver may call back before that call returns. Half 1 is
  // filled by hand because an ASIO driver first asks for half 0 while half 1 is already due to
  // sound.
  g_ziv.started = 1;
  if (g_ziv.paused.load()) ziv_fill_idle(1);
  else ziv_fill_from_dsd(1);
  const ASIOError st = zcall("start", -1000, [&] { return asio->lpVtbl->start(asio); });
  if (st != ASE_OK) {
    // Back to 0 so that teardown does not wait out a tail for a driver that never ran.
    g_ziv.started = 0;
    return step_fail("[ZIV] start() FAILED: %ld\n", st);
  }
  g_ziv.driver_running = 1;
  write_logf("[ZIV] ===== Native DSD session STARTED (DSD%u, buf=%ld bits, type=%ld) =====\n",
             static_cast<unsigned>(g_ziv.bitclock / 44100), size, static_cast<long>(type));
  return true;
}

// Probes and opens the new file without the reader lock, then takes the lock only to swap, so the
// callback's fill is not held up by file opening. On any refusal the current file stays in place
// and plays on.
void do_file_switch() {
  // 20 ms of one channel, 7056 bytes at DSD64. It is set before the new file is checked, so it
  // applies even when the switch is refused.
  g_ziv.lead_silence_bytes = static_cast<int>(g_ziv.bitclock / 400);
  const std::string path = g_ziv.sw_path;
  uint32_t rate = 0;
  int ch = 0, dff = 0;
  int cur_ch;
  {
    std::lock_guard<std::mutex> lk(g_ziv_reader_cs);
    cur_ch = ziv_reader()->channels;
  }
  if (ziv_probe_format(path.c_str(), &rate, &ch, &dff) != 0) {
    write_logf("[ZIV] hot-switch open FAILED, keep current track\n");
  } else if (static_cast<uint64_t>(g_ziv.input_dsd_rate.load()) * 44100 != rate || cur_ch != ch) {
    write_logf("[ZIV] hot-switch format drift, keep current track\n");
  } else {
    DffReader* nd = dff ? new (std::nothrow) DffReader() : nullptr;
    DsfReader* ns = dff ? nullptr : new (std::nothrow) DsfReader();
    const bool opened = dff ? nd && dff_open(nd, path.c_str()) == 0 : ns && dsf_open(ns, path.c_str()) == 0;
    if (!opened) {
      write_logf(dff ? "[ZIV] hot-switch dff_open FAILED\n" : "[ZIV] hot-switch dsf_open FAILED\n");
      if (nd) dff_close(nd);
      delete nd;
      delete ns;
    } else {
      std::lock_guard<std::mutex> lk(g_ziv_reader_cs);
      if (g_ziv.is_dff) dff_close(&g_ziv.dff);
      else dsf_close(&g_ziv.dsf);
      // The opened reader passes to g_ziv by assignment. The temporaries are then deleted without
      // a close call, because the file now belongs to g_ziv.
      if (dff) g_ziv.dff = *nd;
      else g_ziv.dsf = *ns;
      delete nd;
      delete ns;
      g_ziv.is_dff = dff;
      g_ziv.bytes_per_ch = ziv_reader()->bytesRemaining[0];
      // All of this state described the old file: a seek still waiting would otherwise land in the
      // new one, and queued converter output would play old audio first. Clearing the pause means
      // that a switch also resumes playback.
      g_ziv.pos_bytes = 0;
      g_ziv.eof = 0;
      g_ziv.paused = 0;
      g_ziv.pending_seek = -1;
      g_ziv.fifo.len = 0;
      g_ziv.viz.reset();
      write_logf("[ZIV] ===== hot-switch DONE: %s (%u Hz, %d ch), driver untouched =====\n", dff ? "DFF" : "DSF", rate, ch);
    }
  }
  g_ziv.tail_silence = 0;
  // Cleared only now: until the new file is in place the old one's end is
  // no end of the session.
  g_ziv.sw_pending = 0;
}

// Undoes start_driver from whatever point it reached, so each part tests what is really there. The
// order matters: tail, stop, buffers, release, unload, and only then the memory and readers the
// callbacks use.
void teardown(bool step_failed) {
  // `started` is still 1 during the sleep, so the callbacks go on running with tail_silence set
  // until the tail has passed.
  if (g_ziv.started.load()) {
    g_ziv.tail_silence = 1;
    const int tail = g_ziv_tail_ms.load();
    if (tail > 0) sleep_ms(tail);
  }
  write_logf("[ZIV] teardown begin (step_failed=%d)\n", step_failed ? 1 : 0);
  if (step_failed) {
    g_ziv.open_failed = 1;
    write_logf("[ZIV] open_failed set -- caller should fall back\n");
  }
  g_ziv.started = 0;
  g_ziv.driver_running = 0;
  bool stopped = true;
  if (IASIO* asio = g_ziv.asio) {
    // After stop() the driver makes no callback: only then is the fill's
    // state freed. A driver that faults in stop may still call back: what
    // the fill uses is then kept.
    const int faults = g_asio_crash_count.load();
    zcall("stop", 0, [&] { return asio->lpVtbl->stop(asio); });
    stopped = g_asio_crash_count.load() == faults;
    // The flag is tested anew before each call, because a fault in one of them must also prevent
    // the next. After a fault the driver object and its module are deliberately left loaded, and
    // only the pointers are dropped.
    if (!g_ziv.faulted) zcall("disposeBuffers", 0, [&] { return asio->lpVtbl->disposeBuffers(asio); });
    if (!g_ziv.faulted) zcall("Release", 0, [&] { return static_cast<ASIOError>(asio->lpVtbl->Release(asio)); });
    g_ziv.asio = nullptr;
  }
  if (g_ziv.module && !g_ziv.faulted) AsioLoader_Unload(g_ziv.module);
  g_ziv.module = nullptr;
  if (stopped) free_work_buffers();
  {
    // Code on other threads that uses the reader or converter under this lock sees them either
    // whole or already gone.
    std::lock_guard<std::mutex> lk(g_ziv_reader_cs);
    // If stop faulted, the converter object is kept alive for a late callback and only the pointer
    // is cleared.
    if (stopped) DsdRateConverter_Destroy(g_ziv.rate_converter);
    g_ziv.rate_converter = nullptr;
    g_ziv.dsf_open_ok = 0;
    if (g_ziv.is_dff) dff_close(&g_ziv.dff);
    else dsf_close(&g_ziv.dsf);
  }
}

}  // namespace

// Clears pointers without freeing anything, so a finished session must have gone through teardown
// first. The work areas and the FIFO are not touched here; free_work_buffers looks after those.
void ziv_state_reset(void) {
  g_ziv.is_dff = 0;
  g_ziv.dsf = DsfReader{};
  g_ziv.dff.DsdReaderBase::operator=(DsdReaderBase{});
  g_ziv.dff.is_dst = 0;
  g_ziv.dsf_open_ok = 0;
  g_ziv.open_failed = 0;
  g_ziv.sw_pending = 0;
  g_ziv.sw_path.clear();
  g_ziv.lead_silence_bytes = 0;
  g_ziv.tail_silence = 0;
  g_ziv.bitclock = 0;
  g_ziv.bytes_per_ch = 0;
  g_ziv.asio = nullptr;
  g_ziv.module = nullptr;
  g_ziv.claimed = 0;
  g_ziv.faulted = 0;
  g_ziv.running = 0;
  g_ziv.started = 0;
  g_ziv.driver_running = 0;
  g_ziv.paused = 0;
  g_ziv.eof = 0;
  g_ziv.exit_requested = 0;
  std::memset(g_ziv.buf_infos, 0, sizeof g_ziv.buf_infos);
  g_ziv.callbacks = ASIOCallbacks{};
  g_ziv.buf_size = 0;
  g_ziv.out_channels = 0;
  g_ziv.sample_type = 0;
  g_ziv.post_output_ok = 0;
  g_ziv.pos_bytes = 0;
  // -1 stands for no seek waiting, as 0 is a valid target.
  g_ziv.pending_seek = -1;
  g_ziv.input_dsd_rate = 0;
  g_ziv.output_dsd_rate = 0;
  g_ziv.mod_type = 1;
  g_ziv.rate_converter = nullptr;
  g_ziv.conv_msb_first = 0;
  g_ziv.viz = DsdVizCic{};
}

void ziv_worker(ZivParams* pp) {
  PlatformThread_SetName("ziv-worker");
  // Nothing has been claimed or loaded yet, so this path skips teardown and only reports the
  // failure.
  if (!open_file(pp->path)) {
    write_logf("[ZIV] file open FAILED: %s\n", pp->path.c_str());
    g_ziv.open_failed = 1;
    g_ziv.running = 0;
    delete pp;
    g_ziv_worker_alive = 0;
    return;
  }
  settle_rates();
  g_ziv.viz = DsdVizCic{};
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Raised after the rates and the length are settled, so whoever sees the flag finds those values
  // complete.
  g_ziv.dsf_open_ok = 1;
  const DsdReaderBase* r = ziv_reader();
  write_logf("[ZIV] %s opened: file=DSD%d (%u Hz), output=DSD%d (%llu Hz), %d ch, %.1f s%s\n", g_ziv.is_dff ? "DFF" : "DSF",
             g_ziv.input_dsd_rate.load(), r->sampleRate, g_ziv.output_dsd_rate.load(),
             static_cast<unsigned long long>(g_ziv.output_dsd_rate.load()) * 44100, r->channels,
             r->sampleRate ? static_cast<double>(g_ziv.bytes_per_ch.load()) * 8.0 / r->sampleRate : 0.0,
             g_ziv.rate_converter ? " [rate converted]" : "");
  const bool ok = start_driver(*pp);
  if (ok) {
    // A pass takes at most about 10 ms, so the position is logged roughly once a second; wake-ups
    // make it a little more often.
    for (long pass = 1; !g_ziv.exit_requested.load(); pass++) {
      ziv_worker_wait();
      if (g_ziv.sw_pending.load()) do_file_switch();
      if (pass % 100 == 0)
        write_logf("[ZIV] pos=%.1f/%.1f s eof=%d paused=%d\n", Ziv_GetPositionMs() / 1000.0, Ziv_GetDurationMs() / 1000.0,
                   g_ziv.eof.load(), g_ziv.paused.load());
    }
  }
  // An exit request during the start is a normal end, not a failed step, so open_failed stays
  // clear for it.
  teardown(!ok && !g_ziv.exit_requested.load());
  // Needs pp->driver, so params may be deleted only after this.
  if (g_ziv.claimed) asio_driver_unclaim(pp->driver);
  g_ziv.claimed = 0;
  g_ziv.running = 0;
  write_logf("[ZIV] teardown complete\n");
  delete pp;
  // Must remain the last statement: once it is 0, a new session may reset and reuse g_ziv.
  g_ziv_worker_alive = 0;
}
