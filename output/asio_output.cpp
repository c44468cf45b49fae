// The AsioOutput record: creation with its driver thread, PCM buffer set-up,
// start, stop, destruction, the active instance and the driver callbacks
// other than the buffer switch (asio_output_stream.cpp).
#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "base/process_log.h"
#include "dsp/hq_sdm.h"
#include "output/asio_output_internal.h"
#include "platform/asio_loader.h"

namespace {

// Creates, starts, stops and tears down an ASIO output while holding driver faults and stuck
// threads away from the caller. A PCM creation claims the driver, lets a helper thread load and
// probe it, takes it over, makes the buffers and ring, and publishes the record as the one active
// instance. A deferred DSD creation touches no driver; its start launches a thread and walks it
// through two phases. The buffer switch finds its record through the active pointer, and teardown
// waits for callbacks still inside before it frees anything. Threads that miss their stop deadline
// are parked, and their driver is refused until they end.
thread_local char s_asio_error[512];

// Milliseconds, changed by AsioOutput_SetTimeouts: how long a PCM creation waits for the driver
// thread, how long a thread may take to end, and how long each DSD start phase may take.
std::atomic<int> g_init_timeout_ms{30000};
std::atomic<int> g_stop_timeout_ms{5000};
std::atomic<int> g_phase_timeout_ms{10000};
// When 0, asio_settle_ms turns every delay passed through it into 0.
std::atomic<int> g_settle_on{1};

// Threads that did not stop in time, and the drivers they belong to. Never
// destroyed: a thread still running at exit must not meet a destructor.
struct ParkedThread {
  std::thread thread;
  std::string key;
  // Polled by asio_reap_parked while it holds g_park_mu, so it has to return at once and must not
  // take that lock.
  std::function<bool()> is_done;
  // Runs after the join and outside g_park_mu; it frees what the thread was still using.
  std::function<void()> cleanup;
};
// Guards the parked threads, the failed marks and the claims together.
std::mutex g_park_mu;
std::vector<ParkedThread>* g_parked = new std::vector<ParkedThread>();
// A multiset, because one driver can have several parked threads: each adds a mark and each reaped
// thread removes one, so the driver stays refused until the last has ended.
std::multiset<std::string>* g_failed = new std::multiset<std::string>();
// Keys of drivers held by an output. A claim taken for a PCM creation lasts until
// AsioOutput_Destroy frees the record, or until the creation fails.
std::set<std::string>* g_claimed = new std::set<std::string>();

std::mutex g_active_mu;
// Signalled when a record's callbacks_in_flight falls to 0; active_release waits on it.
std::condition_variable g_active_cv;
// The driver callbacks carry no user pointer, so this is how they find their record. One pointer
// means one output at a time receives callbacks.
AsioOutput* g_active_asio = nullptr;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void release_driver(IASIO* asio) {
  if (asio) asio->lpVtbl->Release(asio);
}

// --- the PCM driver thread ---------------------------------------------------

void sta_fail(AsioStaShared* sh, const char* fmt, const char* name, int value = 0) {
  // The text goes into the shared block because asio_set_error writes a thread-local buffer the
  // creating thread could not read. Formats take the name first and the number second; a format
  // without %d simply ignores the value.
  std::snprintf(sh->fail_text, sizeof sh->fail_text, fmt, name, value);
}

void sta_probe_rates(IASIO* asio) {
  static const int kProbe[] = {44100, 88200, 176400, 352800, 48000, 96000, 192000, 384000};
  char text[256] = {0};
  size_t len = 0;
  for (int r : kProbe) {
    if (safe_can_sample_rate(asio, r) != ASE_OK) continue;
    // The longest entry is 7 characters ("384000 "), so stopping above 247 keeps each append whole
    // within the 256 bytes.
    if (len > 247) break;
    len += static_cast<size_t>(std::snprintf(text + len, sizeof text - len, "%d ", r));
  }
  write_logf("[ASIO-CAP] Supported rates: %s\n", text);
}

// Sets the requested rate, else the best fallback; 0 when none is taken.
int sta_set_rate(IASIO* asio, int requested) {
  ASIOError e = asio_set_rate_with_clock_delay(asio, requested);
  if (e == ASE_OK) return requested;
  write_logf("[ASIO-STA] setSampleRate(%d) failed (%d) - searching fallback\n", requested, static_cast<int>(e));
  // The test really sets the rate on the driver. The picker only tries candidates better than the
  // one it holds, so the last accepted call is also the rate returned.
  int best = asio_pick_fallback_rate(requested, [&](int rate) { return asio_set_rate_with_clock_delay(asio, rate) == ASE_OK; });
  if (best > 0) write_logf("[ASIO-STA] Driver does not support %d Hz, falling back to %d Hz\n", requested, best);
  return best;
}

// Loads, initialises and sets up the driver; true with sh filled.
bool sta_setup(AsioStaShared* sh) {
  const char* name = sh->entry.name.c_str();
  IASIO* asio = AsioLoader_Load(name, sh->entry.clsid.c_str(), sh->entry.library.c_str(), sh->entry.settings.c_str(),
                                &sh->module);
  if (!asio) {
    sta_fail(sh, "Failed to load ASIO driver '%s'", name);
    return false;
  }
  // Stored before init() so that the thread can release the object if a later step fails without a
  // fault.
  sh->asio = asio;
  AsioBool inited = 0;
  if (!AsioGuard_Call(ASIO_GUARD_INIT, [&] { inited = asio->lpVtbl->init(asio, nullptr); })) {
    write_logf("[ASIO] CRASH RECOVERY: init() crashed for '%s'\n", name);
    write_logf("[ASIO] Leaving corrupted object for process cleanup\n");
    sh->faulted = 1;
    sta_fail(sh, "ASIO driver '%s' init() failed", name);
    return false;
  }
  write_logf("[ASIO-STA] init() = %ld\n", static_cast<long>(inited));
  char driver_name[1024] = {0};
  asio->lpVtbl->getDriverName(asio, driver_name);
  // The driver fills this buffer, so the last byte is forced to NUL before it is logged as a
  // string.
  driver_name[sizeof driver_name - 1] = 0;
  write_logf("[ASIO-STA] driver: '%s' version %ld\n", driver_name,
             static_cast<long>(asio->lpVtbl->getDriverVersion(asio)));
  if (inited != 1) {
    write_logf("[ASIO-STA] init FAILED\n");
    asio_log_error(asio, "init failed");
    sta_fail(sh, "ASIO driver '%s' init() failed", name);
    return false;
  }
  // Each driver call guarded alone: nothing of ours is skipped by a fault.
  bool faulted = false;
  // After the first fault no further call goes through here; the result then stays ASE_NotPresent,
  // which the checks below would read as an ordinary refusal.
  auto guarded = [&](auto call) {
    ASIOError e = ASE_NotPresent;
    if (!faulted && !AsioGuard_Call(ASIO_GUARD_INIT, [&] { e = call(); })) faulted = true;
    return e;
  };
  ASIOError bs = ASE_NotPresent;
  int rate = 0;
  const ASIOError ch = guarded([&] { return asio->lpVtbl->getChannels(asio, &sh->in_channels, &sh->out_channels); });
  if (ch == ASE_OK) {
    sta_probe_rates(asio);
    rate = sta_set_rate(asio, sh->sample_rate);
    if (rate > 0)
      bs = guarded([&] { return asio->lpVtbl->getBufferSize(asio, &sh->buf_min, &sh->buf_max, &sh->buf_pref, &sh->buf_gran); });
  }
  // Tested before the individual results: a fault also leaves them failed, and reporting it as a
  // plain getChannels or getBufferSize error would let the thread call Release on a faulted
  // driver.
  if (faulted) {
    sh->faulted = 1;
    sta_fail(sh, "ASIO driver '%s' faulted during set-up", name);
    return false;
  }
  if (ch != ASE_OK) {
    write_logf("[ASIO-STA] getChannels FAILED\n");
    sta_fail(sh, "getChannels failed for '%s'", name);
    return false;
  }
  if (rate <= 0) {
    sta_fail(sh, "ASIO driver '%s' does not support %d Hz", name, sh->sample_rate);
    return false;
  }
  if (bs != ASE_OK) {
    write_logf("[ASIO-STA] getBufferSize FAILED\n");
    sta_fail(sh, "getBufferSize failed for '%s'", name);
    return false;
  }
  // Replaces the requested rate with the one the driver took; create_claimed compares the two to
  // log a fallback, and create_pcm builds the output at this rate.
  sh->sample_rate = rate;
  write_logf("[ASIO-STA] buffer sizes: min=%ld max=%ld pref=%ld gran=%ld\n", static_cast<long>(sh->buf_min),
             static_cast<long>(sh->buf_max), static_cast<long>(sh->buf_pref), static_cast<long>(sh->buf_gran));
  return true;
}

// Body of the PCM driver thread: sets the driver up, reports through init_done_event, then sleeps
// until asio_sta_stop raises exit_flag. Whoever owns the driver at that moment releases it: the
// thread if it was never handed over, otherwise the output.
void asio_sta_init_thread(AsioStaShared* sh) {
  PlatformThread_SetName("asio-sta");
  const bool ok = sta_setup(sh);
  // A driver that failed cleanly is released on the thread that loaded it. Clearing sh->asio
  // prevents a second release after the wait below.
  if (!ok && sh->asio && !sh->faulted) {
    release_driver(sh->asio);
    sh->asio = nullptr;
  }
  // Written before the event is set, since the creator reads it as soon as its wait returns.
  sh->init_success = ok ? 1 : 0;
  PlatformEvent_Set(sh->init_done_event);
  {
    // Idle until the instance lets go; the owner makes every later call.
    std::unique_lock<std::mutex> lk(sh->mu);
    sh->cv.wait(lk, [&] { return sh->exit_flag; });
    // Reached with a live driver when the creator gave up waiting and set-up succeeded late:
    // nobody else has the pointer, so it is released here.
    if (!sh->handed_over && sh->asio && !sh->faulted) {
      release_driver(sh->asio);
      sh->asio = nullptr;
    }
  }
  // The thread's last access to the block. From here asio_sta_stop or the reaper may join the
  // thread and free it.
  sh->thread_done.store(1);
}

void sta_free(AsioStaShared* sh) {
  if (!sh) return;
  PlatformEvent_Destroy(sh->init_done_event);
  delete sh;
}

// Asks the thread to end and joins it; a thread that does not end in time is
// parked with its block. A module nobody took over is unloaded after a clean
// join unless the driver faulted.
void asio_sta_stop(AsioStaShared* sh) {
  if (!sh) return;
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    // Set under the mutex so the thread cannot test the flag, miss the notification and sleep on.
    sh->exit_flag = true;
  }
  sh->cv.notify_all();
  if (!asio_wait_done(sh->thread_done, asio_stop_timeout_ms())) {
    write_logf("[ASIO] driver thread of '%s' did not stop within %d ms: driver marked failed, kept loaded\n",
               sh->entry.name.c_str(), asio_stop_timeout_ms());
    // The entry is copied because the block belongs to the parked thread from here on, and the
    // reaper may free it once that thread ends.
    AsioCatalogueEntry driver = sh->entry;
    asio_park_thread(std::move(sh->thread), driver, [sh] { return sh->thread_done.load() != 0; },
                     [sh] { sta_free(sh); });
    return;
  }
  sh->thread.join();
  // After a hand-over the module belongs to the output, which unloads it after its own Release;
  // unloading it here as well would pull the code from under the driver object.
  if (!sh->handed_over && sh->module && !sh->faulted) AsioLoader_Unload(sh->module);
  sta_free(sh);
}

// --- record ------------------------------------------------------------------

AsioOutput* new_record() {
  AsioOutput* a = new (std::nothrow) AsioOutput();
  if (!a) return nullptr;
  a->ring_event = PlatformEvent_Create(0, 0);
  a->buffer_switch_event = PlatformEvent_Create(1, 0);
  if (!a->ring_event || !a->buffer_switch_event) {
    PlatformEvent_Destroy(a->ring_event);
    PlatformEvent_Destroy(a->buffer_switch_event);
    delete a;
    return nullptr;
  }
  return a;
}

// Frees the record's own memory but neither releases the driver nor unloads its module. Callers
// deal with those separately and make sure no callback or thread still uses the record.
void free_record(AsioOutput* a) {
  PlatformEvent_Destroy(a->ring_event);
  PlatformEvent_Destroy(a->buffer_switch_event);
  asio_free_ring(a);
  if (a->dsd_sdm) Sdm_Destroy(a->dsd_sdm);
  asio_cascade_free(a);
  delete[] a->buffer_infos;
  delete a;
}

// Fills a record without loading the driver, so asio stays unset and no buffers exist yet.
// AsioOutput_SetupBuffers and AsioOutput_Start recognise this state and leave the driver work to
// the DSD thread.
AsioOutput* make_deferred(const AsioCatalogueEntry& e, int channels, int buffer_size, int max_dsd_rate,
                          int native_format_id) {
  AsioOutput* a = new_record();
  if (!a) {
    asio_set_error("Out of memory");
    return nullptr;
  }
  a->entry = e;
  std::snprintf(a->driver_name, sizeof a->driver_name, "%s", e.name.c_str());
  a->channels = channels;
  a->channel_map[0] = 0;
  // -1 marks an output slot without a driver channel, here the second one of a mono output.
  a->channel_map[1] = channels == 2 ? 1 : -1;
  a->user_buffer_size = buffer_size;
  a->max_dsd_rate = max_dsd_rate;
  a->native_dsd_format_id = native_format_id;
  a->sample_type = ASIOSTFloat32LSB;
  a->bytes_per_sample = 4;
  AsioGuid_Parse(e.clsid.c_str(), &a->clsid);
  write_logf("[ASIO] Deferred DSD output for '%s': all driver work runs on its DSD thread\n", a->driver_name);
  return a;
}

void log_interface_table(const char* name, IASIO* asio) {
  write_logf("[ASIO] Driver '%s' interface table at %p:\n", name, static_cast<const void*>(asio->lpVtbl));
  void* const* slots = reinterpret_cast<void* const*>(asio->lpVtbl);
  // Stops at the first empty slot or after 20. The module named beside each address shows which
  // library really implements the call.
  for (int i = 0; i < 20 && slots[i]; i++)
    write_logf("[ASIO]   [%02d] %p  %s\n", i, slots[i], AsioLoader_ModuleOf(slots[i]).c_str());
}

// The sample types a PCM output accepts; create_pcm refuses the driver for any other.
bool type_written(AsioLong type) {
  return type == ASIOSTInt16LSB || type == ASIOSTInt24LSB || type == ASIOSTInt32LSB || type == ASIOSTFloat32LSB ||
         type == ASIOSTFloat64LSB;
}

// The rest of a PCM creation once the driver thread handed over its driver.
AsioOutput* create_pcm(const AsioCatalogueEntry& entry, const AsioDriverInfo& info, AsioStaShared* sh, int channels,
                       int buffer_size) {
  const char* name = entry.name.c_str();
  IASIO* asio = sh->asio;
  void* module = sh->module;
  const int rate = sh->sample_rate;
  // Failure after the hand-over: the thread goes, then the driver.
  auto give_up = [&](bool dispose) {
    if (dispose) asio_guarded("disposeBuffers", [&] { asio->lpVtbl->disposeBuffers(asio); });
    asio_sta_stop(sh);
    release_driver(asio);
    AsioLoader_Unload(module);
  };
  log_interface_table(name, asio);
  if (sh->out_channels < channels) {
    const long outs = sh->out_channels;
    give_up(false);
    asio_set_error("ASIO driver '%s' has only %ld output channels (%d needed)", name, outs, channels);
    return nullptr;
  }
  const AsioBufferLimits lim{sh->buf_min, sh->buf_max, sh->buf_pref, sh->buf_gran};
  const int size = asio_choose_buffer_size(buffer_size, lim, rate);
  write_logf("[ASIO-BUF] buffer size %d (asked %d; driver min=%ld max=%ld pref=%ld gran=%ld)\n", size, buffer_size,
             static_cast<long>(lim.min), static_cast<long>(lim.max), static_cast<long>(lim.preferred),
             static_cast<long>(lim.granularity));

  AsioOutput* a = new_record();
  const int outs = sh->out_channels;
  // One entry per driver output, although createBuffers below is asked only for the first
  // `channels` of them. The () zeroes the buffer pointers, which the NULL test after creation
  // relies on.
  ASIOBufferInfo* infos = a ? new (std::nothrow) ASIOBufferInfo[static_cast<size_t>(outs)]() : nullptr;
  if (!a || !infos) {
    if (a) free_record(a);
    give_up(false);
    asio_set_error(!a ? "Out of memory" : "Out of memory for buffer infos");
    return nullptr;
  }
  a->asio = asio;
  a->hDll = module;
  a->entry = entry;
  AsioGuid_Parse(entry.clsid.c_str(), &a->clsid);
  std::snprintf(a->driver_name, sizeof a->driver_name, "%s", name);
  a->sample_rate = rate;
  a->channels = channels;
  a->user_buffer_size = buffer_size;
  a->max_dsd_rate = info.max_dsd_rate;
  a->native_dsd_format_id = info.native_dsd_format_id;
  a->num_output_channels = outs;
  for (int c = 0; c < kAsioMaxChannels; c++) a->channel_map[c] = c < channels ? c : -1;
  for (int c = 0; c < outs; c++) {
    infos[c].isInput = 0;
    infos[c].channelNum = c;
  }
  a->buffer_infos = infos;
  // Has to come before createBuffers, which hands the driver a pointer to this table inside the
  // record.
  asio_fill_callbacks(a);

  int sizes[3];
  const int ncand = asio_pcm_size_candidates(size, lim, rate, sizes);
  ASIOError err = ASE_NotPresent;
  int used = 0;
  bool corrupt = false;
  // Tries the sizes in order until the driver takes one. A refusal goes on to the next size, while
  // a fault ends the search because the driver can no longer be called.
  for (int k = 0; k < ncand && !used && !corrupt; k++) {
    write_logf("[ASIO] Creating %d buffers, size=%d\n", channels, sizes[k]);
    if (!asio_guarded("createBuffers", [&] { err = asio->lpVtbl->createBuffers(asio, infos, channels, sizes[k], &a->dsd_callbacks); })) {
      corrupt = true;
      break;
    }
    if (err == ASE_OK) {
      used = sizes[k];
      break;
    }
    write_logf("[ASIO] createBuffers buf=%d FAILED: error=%ld\n", sizes[k], static_cast<long>(err));
    // Clears whatever the refused attempt left in the driver, and the next line drops its pointers
    // so they cannot pass for buffers of the next attempt.
    asio->lpVtbl->disposeBuffers(asio);
    for (int c = 0; c < outs; c++) infos[c].buffers[0] = infos[c].buffers[1] = nullptr;
  }
  if (corrupt) {
    // The driver faulted: leave it, and its library, alone.
    a->asio = nullptr;
    free_record(a);
    // Keeps asio_sta_stop from unloading the module. The give_up path is not used here because it
    // would call into the faulted driver.
    sh->faulted = 1;
    asio_sta_stop(sh);
    asio_set_error("createBuffers failed for '%s': the driver faulted", name);
    return nullptr;
  }
  if (!used) {
    write_logf("[ASIO] createBuffers FAILED: error=%ld\n", static_cast<long>(err));
    free_record(a);
    give_up(false);
    asio_set_error("createBuffers failed for '%s': error=%ld", name, static_cast<long>(err));
    return nullptr;
  }
  a->buffer_size = used;
  for (int c = 0; c < channels; c++)
    if (!infos[c].buffers[0] || !infos[c].buffers[1]) {
      write_logf("[ASIO] Warning: buffer pointers NULL for channel %d (some drivers manage buffers internally)\n", c);
      write_logf("[ASIO] Channel %d: driver-managed DMA (no app pointers)\n", c);
      // Destroy reads this flag and leaves out disposeBuffers for such a driver.
      a->driver_managed_dma = 1;
    }
  // Makes a later AsioOutput_SetupBuffers return success at once, and is required by
  // AsioOutput_Start on the PCM path.
  a->buffers_created = 1;

  ASIOChannelInfo ci{};
  ci.channel = a->channel_map[0] < 0 ? 0 : a->channel_map[0];
  ci.isInput = 0;
  if (asio->lpVtbl->getChannelInfo(asio, &ci) == ASE_OK) {
    write_logf("[ASIO] getChannelInfo: driver sample_type=%ld (was assuming %ld)\n", static_cast<long>(ci.type),
               static_cast<long>(a->sample_type));
    // The driver's answer replaces the record's default type, and the byte width has to change
    // with it.
    a->sample_type = ci.type;
    a->bytes_per_sample = Asio_BytesPerSample(ci.type);
  } else {
    write_logf("[ASIO] getChannelInfo failed, assuming sample_type=%ld\n", static_cast<long>(a->sample_type));
  }
  if (!type_written(a->sample_type)) {
    // The record goes first without its driver pointer; give_up(true) then disposes the buffers
    // and releases the driver through its own copy of the pointer.
    a->asio = nullptr;
    free_record(a);
    give_up(true);
    asio_set_error("ASIO driver '%s' uses sample type %ld, which this host does not write", name,
              static_cast<long>(ci.type));
    return nullptr;
  }

  write_logf("[ASIO] canSampleRate(%d)=%d (safe wrapper)\n", rate, static_cast<int>(safe_can_sample_rate(asio, rate)));
  // Asks for the rate once more now that buffers exist. A refusal is only logged, because the
  // driver thread already set this rate during set-up.
  ASIOError se = asio_set_rate_with_clock_delay(asio, rate);
  write_logf("[ASIO] setSampleRate(%d)=%d\n", rate, static_cast<int>(se));
  if (se == ASE_OK) write_logf("[ASIO] setSampleRate(%d) applied\n", rate);
  else write_logf("[ASIO] setSampleRate(%d) refused: internal rate kept\n", rate);

  const int cap = asio_pcm_ring_frames(used);
  const size_t floats = static_cast<size_t>(cap) * static_cast<size_t>(channels);
  write_logf("[ASIO] Allocating ring buffer: %d * %d * %d = %zu bytes\n", used, 16, channels, floats * sizeof(float));
  a->ring_buffer = new (std::nothrow) float[floats]();
  if (!a->ring_buffer) {
    a->asio = nullptr;
    free_record(a);
    give_up(true);
    asio_set_error("Out of memory for ring buffer");
    return nullptr;
  }
  a->ring_capacity = cap;
  // The helper thread stays asleep for the life of the output; Destroy, or a failed start, takes
  // this pointer and ends it.
  a->sta_shared = sh;
  // Done last, when ring, sizes and sample type are in place, so a callback that finds the record
  // finds it complete.
  active_set(a);
  write_logf("[ASIO] Output created: '%s', %d Hz, %d ch, %d frames/buffer, ring=%d frames\n", a->driver_name, rate,
             channels, used, cap);
  return a;
}

// Stops and joins (or parks) the DSD thread; false when it was parked.
bool finish_dsd_thread(AsioOutput* a, int wait_ms) {
  if (!a->dsd_sta_thread.joinable()) return true;
  if (!asio_wait_done(a->dsd_thread_done, wait_ms)) {
    write_logf("[ASIO] WARNING: DSD thread did not exit in %d ms: driver marked failed, output kept\n", wait_ms);
    // The cleanup is empty because the record is deliberately kept: the thread and the is_done
    // test both go on using it.
    asio_park_thread(std::move(a->dsd_sta_thread), a->entry, [a] { return a->dsd_thread_done.load() != 0; }, [] {});
    a->dsd_thread_parked = 1;
    return false;
  }
  a->dsd_sta_thread.join();
  return true;
}

// Lets the six DSD events be made and closed in a loop. The order matters: start_dsd creates index
// 1, the stop event, with a different first argument from the rest.
PlatformEvent** dsd_events(AsioOutput* a, int i) {
  PlatformEvent** ev[6] = {&a->dsd_init_event,     &a->dsd_stop_event,         &a->dsd_cb_event,
                           &a->dsd_cb_done_event, &a->dsd_retarget_event, &a->dsd_retarget_done_event};
  return ev[i];
}

void close_dsd_events(AsioOutput* a) {
  // Each pointer is cleared after the destroy, so a second call finds no old handles and the reset
  // callback can test dsd_retarget_event for presence.
  for (int i = 0; i < 6; i++) {
    PlatformEvent_Destroy(*dsd_events(a, i));
    *dsd_events(a, i) = nullptr;
  }
}

// Makes the events, starts the DSD thread and waits for its two phases. With the default timeouts
// a successful start may block for about 22 s: 10 for each phase and 2 for the first buffer
// switch.
bool start_dsd(AsioOutput* a) {
  a->dsd_stop_requested = 0;
  bool made = true;
  for (int i = 0; i < 6; i++) {
    *dsd_events(a, i) = PlatformEvent_Create(i == 1 ? 1 : 0, 0);
    // The loop runs on after a failure so that all six pointers hold fresh values and
    // close_dsd_events can handle them uniformly.
    made = made && *dsd_events(a, i);
  }
  a->dsd_cb_requested = a->dsd_cb_success = a->retarget_pending = a->retarget_success = 0;
  if (!made) {
    close_dsd_events(a);
    asio_set_error("Failed to create DSD STA events");
    return false;
  }
  // Cleared before the thread exists; clearing it afterwards could erase the mark of a thread that
  // ended quickly and get it parked for nothing.
  a->dsd_thread_done = 0;
  try {
    a->dsd_sta_thread = std::thread([a] {
      asio_dsd_sta_thread(a);
      a->dsd_thread_done.store(1);
    });
  } catch (const std::system_error&) {
    write_logf("[ASIO] ERROR: failed to create DSD STA thread\n");
    close_dsd_events(a);
    asio_set_error("Failed to create DSD STA thread");
    return false;
  }
  const int phase = asio_phase_timeout_ms();
  // Common exit for a failed phase. The events are closed only after the thread was joined, since
  // a parked one may still wait on them.
  auto fail = [&](const char* text, int wait_ms, bool request_stop) {
    if (request_stop) {
      // The flag is set before the event so that a thread woken by the event already sees the
      // request.
      a->dsd_stop_requested = 1;
      PlatformEvent_Set(a->dsd_stop_event);
    }
    asio_set_error("%s", text);
    if (finish_dsd_thread(a, wait_ms)) close_dsd_events(a);
    return false;
  };
  // Phase 1: the thread loads the driver and switches it to DSD; phase 2:
  // buffers and start, on request.
  struct Phase {
    PlatformEvent* done;
    const std::atomic<int>* ok;
    // False for phase 1 and true for phase 2: only a failed second phase is followed by a stop
    // request before the wait for the thread. A timeout sends the request in either phase.
    bool stop_on_failure;
  };
  const Phase phases[2] = {{a->dsd_init_event, &a->dsd_init_success, false},
                           {a->dsd_cb_done_event, &a->dsd_cb_success, true}};
  for (int i = 0; i < 2; i++) {
    const int n = i + 1;
    if (i == 1) {
      write_logf("[ASIO] DSD Phase 1 OK -- triggering Phase 2 (createBuffers+start)\n");
      PlatformEvent_Set(a->dsd_cb_event);
    }
    char text[128];
    if (PlatformEvent_Wait(phases[i].done, phase) != 0) {
      write_logf("[ASIO] WARNING: DSD Phase %d timed out after %d ms\n", n, phase);
      std::snprintf(text, sizeof text, "DSD Phase %d timed out", n);
      return fail(text, 2000, true);
    }
    if (!phases[i].ok->load()) {
      write_logf("[ASIO] DSD Phase %d FAILED\n", n);
      // Errors the DSD thread sets stay in its own thread-local buffer, so the reason for a phase
      // 1 failure travels in the record.
      if (i == 0 && a->dsd_phase1_why[0])
        std::snprintf(text, sizeof text, "DSD Phase 1 failed: %s", a->dsd_phase1_why);
      else
        std::snprintf(text, sizeof text, "DSD Phase %d failed (see log for details)", n);
      return fail(text, asio_stop_timeout_ms(), phases[i].stop_on_failure);
    }
  }
  write_logf("[ASIO] DSD STA thread running (Phase 2 OK)\n");
  // A missing first buffer switch does not fail the start; it is only logged, and the output is
  // marked running anyway.
  if (PlatformEvent_Wait(a->buffer_switch_event, 2000) != 0)
    write_logf("[ASIO] WARNING: bufferSwitch not seen within 2s timeout (DSD may still work)\n");
  a->running = 1;
  a->write_enabled = 1;
  return true;
}

// Ends the DSD thread of a started DSD output; false when it was parked.
bool stop_dsd_thread(AsioOutput* a) {
  if (!a->dsd_sta_thread.joinable()) return true;
  a->dsd_stop_requested = 1;
  PlatformEvent_Set(a->dsd_stop_event);
  return finish_dsd_thread(a, asio_stop_timeout_ms());
}

}  // namespace

// --- shared internals ----------------------------------------------------------

void asio_set_error(const char* fmt, ...) {
  // Formats into the calling thread's buffer; longer text is cut to 511 characters. Successful
  // calls do not clear it, so the text is meaningful only right after a failure.
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(s_asio_error, sizeof s_asio_error, fmt, ap);
  va_end(ap);
}

void asio_log_error(IASIO* asio, const char* prefix) {
  if (!asio) return;
  char text[256] = {0};
  asio->lpVtbl->getErrorMessage(asio, text);
  text[sizeof text - 1] = 0;
  if (text[0]) write_logf("[ASIO] %s: %s\n", prefix, text);
  else write_logf("[ASIO] %s\n", prefix);
}

int asio_init_timeout_ms(void) { return g_init_timeout_ms.load(); }
int asio_stop_timeout_ms(void) { return g_stop_timeout_ms.load(); }
int asio_phase_timeout_ms(void) { return g_phase_timeout_ms.load(); }
int asio_settle_ms(int ms) { return g_settle_on.load() ? ms : 0; }
void AsioOutput_SetSettleDelays(int on) { g_settle_on = on ? 1 : 0; }

// Identifies a driver by library and class id together, so failed marks and claims do not depend
// on the catalogue position or the display name.
std::string asio_driver_key(const AsioCatalogueEntry& e) { return e.library + "|" + e.clsid; }

bool asio_driver_is_failed(const AsioCatalogueEntry& e) {
  std::lock_guard<std::mutex> lk(g_park_mu);
  return g_failed->count(asio_driver_key(e)) > 0;
}

bool asio_driver_claim(const AsioCatalogueEntry& e) {
  std::lock_guard<std::mutex> lk(g_park_mu);
  // Test and claim are one step under the lock: of two threads claiming the same driver, exactly
  // one gets true.
  return g_claimed->insert(asio_driver_key(e)).second;
}

void asio_driver_unclaim(const AsioCatalogueEntry& e) {
  std::lock_guard<std::mutex> lk(g_park_mu);
  g_claimed->erase(asio_driver_key(e));
}

bool asio_driver_in_use(const AsioCatalogueEntry& e) {
  std::lock_guard<std::mutex> lk(g_park_mu);
  return g_claimed->count(asio_driver_key(e)) > 0;
}

void asio_park_thread(std::thread t, const AsioCatalogueEntry& driver, std::function<bool()> is_done,
                      std::function<void()> cleanup) {
  std::lock_guard<std::mutex> lk(g_park_mu);
  const std::string key = asio_driver_key(driver);
  // The mark and the parked thread are added under one lock, so the reaper can count on finding a
  // mark for each thread it removes.
  g_failed->insert(key);
  g_parked->push_back(ParkedThread{std::move(t), key, std::move(is_done), std::move(cleanup)});
}

// Collects parked threads that have ended since, which makes their drivers usable again.
// AsioOutput_Create calls it before it tests the failed mark, so a retry can succeed once a slow
// driver has finished.
void asio_reap_parked(void) {
  std::vector<ParkedThread> ended;
  {
    std::lock_guard<std::mutex> lk(g_park_mu);
    for (size_t i = 0; i < g_parked->size();) {
      if ((*g_parked)[i].is_done()) {
        ended.push_back(std::move((*g_parked)[i]));
        g_parked->erase(g_parked->begin() + static_cast<long>(i));
        // Erases through the iterator to remove a single mark; erasing by key would drop the marks
        // of other threads still parked for the same driver.
        g_failed->erase(g_failed->find(ended.back().key));
      } else {
        i++;
      }
    }
  }
  // Joins and cleanups run without g_park_mu, so a slow thread exit does not block claims or
  // failed checks.
  for (ParkedThread& p : ended) {
    p.thread.join();
    write_logf("[ASIO] a late driver thread ended and was joined\n");
    p.cleanup();
  }
}

bool asio_wait_done(const std::atomic<int>& done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Polls every millisecond and tests the flag before the deadline, so a thread that has already
  // ended counts as done even with a wait of 0.
  while (!done.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    sleep_ms(1);
  }
  return true;
}

void active_set(AsioOutput* a) {
  std::lock_guard<std::mutex> lk(g_active_mu);
  g_active_asio = a;
}

// Withdraws the record and waits until the callbacks inside have left. active_enter counts under
// the same mutex, so none can enter this record after the pointer is cleared. Called from between
// a callback's own enter and leave, it would wait for itself.
void active_release(AsioOutput* a) {
  std::unique_lock<std::mutex> lk(g_active_mu);
  if (g_active_asio == a) g_active_asio = nullptr;
  g_active_cv.wait(lk, [a] { return a->callbacks_in_flight == 0; });
}

AsioOutput* active_enter(void) {
  std::lock_guard<std::mutex> lk(g_active_mu);
  AsioOutput* a = g_active_asio;
  // Counted before the lock is dropped: a destroy that starts right after this has to wait for the
  // matching active_leave.
  if (a) a->callbacks_in_flight++;
  return a;
}

void active_leave(AsioOutput* a) {
  if (!a) return;
  std::lock_guard<std::mutex> lk(g_active_mu);
  if (--a->callbacks_in_flight == 0) g_active_cv.notify_all();
}

// --- pure helpers ----------------------------------------------------------------

int asio_choose_buffer_size(int requested, const AsioBufferLimits& l, int sample_rate) {
  int size;
  if (requested >= 1 && requested >= l.min && requested <= l.max) {
    size = requested;
    // Rounds up to the next multiple: a request of 500 with granularity 64 gives (500 + 63) / 64 =
    // 8 steps, so 512. A granularity below 1 leaves the request as it is.
    if (l.granularity >= 1) size = (size + l.granularity - 1) / l.granularity * l.granularity;
  } else if (l.preferred >= 1) {
    size = l.preferred;
  } else if (l.min >= 1) {
    size = l.min;
  } else {
    return 512;
  }
  if (sample_rate >= 352800 && size < 512) {
    size = l.min > 512 ? l.min : 512;
    write_logf("[ASIO-BUF] High rate mode, buffer size=%d samples\n", size);
  }
  if (size > 4096) {
    write_logf("[ASIO-BUF] Driver preferred %d too large, clamping to %d\n", size, 4096);
    size = 4096;
  }
  return size;
}

// Lists up to three sizes for create_pcm to try: the chosen one, a 12 ms buffer at rates from
// 176400 up, and the driver's preferred size. For 192000 Hz with 512 chosen, preferred 1024 and
// granularity 64 the list is 512, 2304, 1024.
int asio_pcm_size_candidates(int chosen, const AsioBufferLimits& l, int sample_rate, int out[3]) {
  int n = 0;
  out[n++] = chosen;
  if (sample_rate >= 176400) {
    int twelve_ms = static_cast<int>(sample_rate * 0.012);
    if (l.granularity >= 1) twelve_ms = (twelve_ms + l.granularity - 1) / l.granularity * l.granularity;
    if (twelve_ms > chosen) out[n++] = twelve_ms;
  }
  if (l.preferred >= 1 && l.preferred != out[n - 1]) out[n++] = l.preferred;
  return n;
}

// 1 for multiples of 44100, 2 for multiples of 48000, 0 for anything else, including rates below
// 1.
int asio_pcm_rate_family(int rate) {
  if (rate < 1) return 0;
  if (rate % 44100 == 0) return 1;
  if (rate % 48000 == 0) return 2;
  return 0;
}

// Picks the accepted rate with the lowest score: the distance in Hz, plus 100000 for the other
// rate family. If 192000 is refused and the rest accepted, 96000 (96000) beats the nearer 176400
// (15600 + 100000). Family is a preference only: for 384000, 352800 scores 131200 and beats 192000
// at 192000.
int asio_pick_fallback_rate(int requested, const std::function<bool(int)>& accept) {
  static const int kCandidates[] = {352800, 384000, 176400, 192000, 88200, 96000, 44100, 48000};
  const int fam = asio_pcm_rate_family(requested);
  int best = 0;
  long best_score = -1;
  for (int c : kCandidates) {
    if (c == requested) continue;
    long score = std::labs(static_cast<long>(requested) - c);
    if (fam != 0 && asio_pcm_rate_family(c) != fam) score += 100000;
    // Skipping candidates that cannot win keeps accept() from being called for them, which matters
    // because sta_set_rate's accept changes the driver's rate.
    if (best_score >= 0 && score >= best_score) continue;
    if (accept(c)) {
      best = c;
      best_score = score;
    }
  }
  return best;
}

// Sixteen driver buffers but at least 4096 frames: 512 gives 8192, while 128 would give 2048 and
// is raised to 4096.
int asio_pcm_ring_frames(int buffer_size) { return 16 * buffer_size > 4096 ? 16 * buffer_size : 4096; }

namespace {

// Exchanges both ring forms, the capacity and the positions in one locked step, so code holding
// ring_cs never sees a new ring with old positions. Takes ownership of the arrays passed in; the
// old ones are deleted after the lock is released.
void swap_ring(AsioOutput* a, float* ring, uint8_t* bits, int capacity) {
  float* old;
  uint8_t* old_bits;
  {
    std::lock_guard<std::mutex> lk(a->ring_cs);
    old = a->ring_buffer;
    old_bits = a->ring_bits;
    a->ring_buffer = ring;
    a->ring_bits = bits;
    a->ring_capacity = capacity;
    a->ring_write_pos = a->ring_read_pos = 0;
  }
  delete[] old;
  delete[] old_bits;
}

}  // namespace

void asio_install_ring(AsioOutput* a, float* ring, int capacity) { swap_ring(a, ring, nullptr, capacity); }

size_t asio_bit_ring_bytes(int capacity, int channels) {
  // One bit per sample, rounded up to whole bytes: 2822400 frames of 2 channels need 705600 bytes.
  return (static_cast<size_t>(capacity) * static_cast<size_t>(channels) + 7) / 8;
}

bool asio_install_bit_ring(AsioOutput* a, int capacity) {
  // Not cleared: only written frames are ever read, and the pages are
  // touched as the bits arrive.
  uint8_t* bits = new (std::nothrow) uint8_t[asio_bit_ring_bytes(capacity, a->channels)];
  if (!bits) return false;
  swap_ring(a, nullptr, bits, capacity);
  return true;
}

// Takes no lock, unlike swap_ring; it serves free_record, when nobody else uses the ring any more.
void asio_free_ring(AsioOutput* a) {
  delete[] a->ring_buffer;
  delete[] a->ring_bits;
  a->ring_buffer = nullptr;
  a->ring_bits = nullptr;
}

// --- public ------------------------------------------------------------------------

void AsioOutput_SetTimeouts(int init_ms, int stop_ms, int phase_ms) {
  // Zero or a negative value leaves that timeout unchanged.
  if (init_ms > 0) g_init_timeout_ms = init_ms;
  if (stop_ms > 0) g_stop_timeout_ms = stop_ms;
  if (phase_ms > 0) g_phase_timeout_ms = phase_ms;
}

// Points into the calling thread's own buffer, so the next failure on this thread overwrites the
// text.
const char* AsioOutput_GetError(void) { return s_asio_error; }

namespace {
AsioOutput* create_claimed(const AsioCatalogueEntry& entry, const AsioDriverInfo& info, int sample_rate, int channels,
                           int buffer_size);
}  // namespace

AsioOutput* AsioOutput_Create(int driver_index, int sample_rate, int channels, int buffer_size) {
  // A rate of 0 asks for a deferred DSD output; the 64-frame minimum applies only to PCM.
  if (driver_index < 0 || sample_rate < 0 || (sample_rate > 0 && buffer_size < 64) || (channels != 1 && channels != 2)) {
    asio_set_error("Invalid parameters: driver_index=%d, sr=%d, ch=%d, buf=%d", driver_index, sample_rate, channels,
              buffer_size);
    return nullptr;
  }
  asio_reap_parked();
  AsioDriverInfo info{};
  AsioCatalogueEntry entry;
  if (!lookup_asio_driver_by_index(driver_index, &info, &entry)) {
    asio_set_error("Driver index %d not found", driver_index);
    return nullptr;
  }
  // Leaves before the failed check and the claim, since no driver is loaded at this point.
  if (sample_rate == 0) return make_deferred(entry, channels, buffer_size, info.max_dsd_rate, info.native_dsd_format_id);
  const char* name = entry.name.c_str();
  if (asio_driver_is_failed(entry)) {
    asio_set_error("ASIO driver '%s' is marked failed: a thread of it did not stop", name);
    return nullptr;
  }
  if (!asio_driver_claim(entry)) {
    asio_set_error("ASIO driver '%s' is in use by another output", name);
    return nullptr;
  }
  AsioOutput* a = create_claimed(entry, info, sample_rate, channels, buffer_size);
  // Tells Destroy to give the claim back. A creation that failed has no record to do so, hence the
  // release in the other branch.
  if (a) a->claimed = 1;
  else asio_driver_unclaim(entry);
  return a;
}

namespace {

// Runs the driver thread until it reports, takes the driver over and hands on to create_pcm. The
// caller holds the claim and releases it if this returns null.
AsioOutput* create_claimed(const AsioCatalogueEntry& entry, const AsioDriverInfo& info, int sample_rate, int channels,
                           int buffer_size) {
  const char* name = entry.name.c_str();

  AsioStaShared* sh = new (std::nothrow) AsioStaShared();
  if (!sh || !(sh->init_done_event = PlatformEvent_Create(1, 0))) {
    sta_free(sh);
    asio_set_error("Out of memory");
    return nullptr;
  }
  sh->entry = entry;
  sh->sample_rate = sample_rate;
  try {
    sh->thread = std::thread(asio_sta_init_thread, sh);
  } catch (const std::system_error&) {
    sta_free(sh);
    asio_set_error("Failed to load ASIO driver '%s'", name);
    return nullptr;
  }
  const int wait_ms = asio_init_timeout_ms();
  if (PlatformEvent_Wait(sh->init_done_event, wait_ms) != 0) {
    // Never a second instance beside this one: no fallback load.
    write_logf("[ASIO] STA init timed out after %d ms for '%s'\n", wait_ms, name);
    // Gives the thread the stop timeout on top, so with default settings a hanging driver costs
    // the caller up to 35 s. If the thread still has not ended, it is parked and the driver marked
    // failed.
    asio_sta_stop(sh);
    asio_set_error("ASIO driver '%s' did not initialise within %d ms", name, wait_ms);
    return nullptr;
  }
  if (!sh->init_success) {
    char why[512];
    // Copied first because asio_sta_stop may free the block that holds the text.
    std::snprintf(why, sizeof why, "%s", sh->fail_text);
    asio_sta_stop(sh);
    asio_set_error("%s", why[0] ? why : "Failed to load ASIO driver");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lk(sh->mu);
    // From here the driver and its module belong to this side: the helper thread will no longer
    // release the one, nor asio_sta_stop unload the other.
    sh->handed_over = true;
  }
  write_logf("[ASIO] STA init result: ch=%ld/%ld bufsize=%ld/%ld/%ld/%ld, asio=%p\n", static_cast<long>(sh->in_channels),
             static_cast<long>(sh->out_channels), static_cast<long>(sh->buf_min), static_cast<long>(sh->buf_max),
             static_cast<long>(sh->buf_pref), static_cast<long>(sh->buf_gran), static_cast<void*>(sh->asio));
  if (sh->sample_rate != sample_rate)
    write_logf("[ASIO] Rate fallback: requested %d Hz -> actual %d Hz\n", sample_rate, sh->sample_rate);
  return create_pcm(entry, info, sh, channels, buffer_size);
}

}  // namespace

// Makes a deferred output from the catalogue alone, matching the description, or the name where
// that is empty, without ASCII case. The first match decides, even if it then fails for lack of a
// CLSID.
AsioOutput* AsioOutput_CreateByName(const char* driver_name, int sample_rate, int channels, int buffer_size) {
  if (!driver_name || !*driver_name) {
    asio_set_error("AsioOutput_CreateByName: empty driver_name");
    return nullptr;
  }
  if (sample_rate != 0) {
    asio_set_error("AsioOutput_CreateByName: only sample_rate=0 (DSD deferred) supported");
    return nullptr;
  }
  if (channels != 1 && channels != 2) {
    asio_set_error("AsioOutput_CreateByName: channels must be 1 or 2");
    return nullptr;
  }
  std::vector<AsioCatalogueEntry> catalogue;
  if (AsioCatalogue_Read(&catalogue) == 0) {
    asio_set_error("AsioOutput_CreateByName: driver catalogue not found");
    return nullptr;
  }
  for (const AsioCatalogueEntry& e : catalogue) {
    const std::string& shown = e.description.empty() ? e.name : e.description;
    if (strcasecmp(shown.c_str(), driver_name) != 0) continue;
    if (e.clsid.empty()) {
      asio_set_error("AsioOutput_CreateByName: driver '%s' has no CLSID", driver_name);
      return nullptr;
    }
    write_logf("[ASIO] CreateByName: '%s' CLSID=%s (catalogue only, no probe)\n", driver_name, e.clsid.c_str());
    return make_deferred(e, channels, buffer_size, 0, 0);
  }
  asio_set_error("AsioOutput_CreateByName: driver '%s' not found in catalogue", driver_name);
  return nullptr;
}

// Behaves by state: buffers already made, nothing to do; no driver yet, only the rate is stored;
// driver present, buffers and ring are created here. The size argument is ignored in favour of
// a->buffer_size or the driver's own limits.
bool AsioOutput_SetupBuffers(AsioOutput* a, int sample_rate, int buffer_size) {
  (void)buffer_size;
  if (!a) {
    asio_set_error("NULL handle");
    return false;
  }
  if (a->buffers_created) {
    write_logf("[ASIO] SetupBuffers: already created by Create - OK\n");
    return true;
  }
  a->sample_rate = sample_rate;
  a->clock_speed = 0;
  PlatformEvent_Reset(a->buffer_switch_event);
  IASIO* asio = a->asio;
  if (!asio) {
    write_logf("[ASIO] SetupBuffers deferred for DSD (done in STA thread)\n");
    return true;
  }
  if (a->buffer_size < 1) {
    AsioLong mn = 0, mx = 0, pref = 0, gran = 0;
    asio->lpVtbl->getBufferSize(asio, &mn, &mx, &pref, &gran);
    int size = pref >= 1 ? pref : mn;
    // Falls back to 512 when the driver reports less than 64 frames.
    a->buffer_size = size < 64 ? 512 : size;
  }
  write_logf("[ASIO] SetupBuffers: creating %d buffers, size=%d, type=%ld\n", a->channels, a->buffer_size.load(),
             static_cast<long>(a->sample_type));
  if (sample_rate > 0 && asio->lpVtbl->setSampleRate(asio, sample_rate) != ASE_OK)
    write_logf("[ASIO] SetupBuffers: setSampleRate(%d) refused (ignored)\n", sample_rate);
  asio_fill_callbacks(a);
  ASIOError e = ASE_NotPresent;
  if (!asio_guarded("createBuffers", [&] { e = asio->lpVtbl->createBuffers(asio, a->buffer_infos, a->channels, a->buffer_size, &a->dsd_callbacks); }) ||
      e != ASE_OK) {
    asio_set_error("createBuffers failed: %ld", static_cast<long>(e));
    return false;
  }
  for (int c = 0; c < a->channels && c < kAsioMaxChannels; c++)
    if (!a->buffer_infos[c].buffers[0] || !a->buffer_infos[c].buffers[1]) {
      write_logf("[ASIO] Channel %d: driver-managed DMA\n", c);
      a->driver_managed_dma = 1;
    }
  int cap;
  if (a->dsd_enabled) {
    const long long bits = static_cast<long long>(a->dsd_rate) * 44100;
    // The larger of sixteen driver buffers and 44100 times dsd_rate, which is one second: a
    // dsd_rate of 64 gives 2822400 frames.
    long long c = 16LL * a->buffer_size > bits ? 16LL * a->buffer_size : bits;
    if (c < 65533) c = 65536;
    // Upper bound for the frame count by channels: 67108864 frames for stereo.
    const long long max_frames = 536870912LL / (a->channels * 4);
    cap = static_cast<int>(c > max_frames ? max_frames : c);
  } else {
    cap = asio_pcm_ring_frames(a->buffer_size);
  }
  float* ring = a->dsd_enabled ? nullptr : new (std::nothrow) float[static_cast<size_t>(cap) * static_cast<size_t>(a->channels)]();
  if (a->dsd_enabled ? !asio_install_bit_ring(a, cap) : !ring) {
    asio->lpVtbl->disposeBuffers(asio);
    asio_set_error("OOM for ring buffer");
    return false;
  }
  if (ring) asio_install_ring(a, ring, cap);
  write_logf("[ASIO] ring buffer: dsd_rate=%d, ch=%d, cap=%d frames\n", a->dsd_rate, a->channels, cap);
  active_set(a);
  AsioStaShared* sh = a->sta_shared;
  // Cleared before the stop, which may free or park the block; Destroy would otherwise stop it a
  // second time.
  a->sta_shared = nullptr;
  asio_sta_stop(sh);
  a->buffers_created = 1;
  write_logf("[ASIO] SetupBuffers complete: '%s', %d Hz, %d ch, %d frames\n", a->driver_name, a->sample_rate.load(),
             a->channels, a->buffer_size.load());
  return true;
}

// A DSD output goes to start_dsd; a PCM output needs the driver, buffers and ring that creation
// left behind. The driver is started on the calling thread.
bool AsioOutput_Start(AsioOutput* a) {
  if (!a) {
    asio_set_error("NULL handle");
    return false;
  }
  write_logf("[ASIO] Starting: '%s', %d Hz, %d ch\n", a->driver_name, a->sample_rate.load(), a->channels);
  if (a->dsd_enabled) return start_dsd(a);
  IASIO* asio = a->asio;
  if (!asio || !a->buffers_created || !asio_ring_present(a)) {
    asio_set_error("ASIO output '%s' has no driver buffers", a->driver_name);
    return false;
  }
  {
    // Before the driver runs, so the first switch sees an empty ring.
    std::lock_guard<std::mutex> lk(a->ring_cs);
    a->ring_write_pos = a->ring_read_pos = 0;
  }
  a->dop_frame_counter = 0;
  a->dsd_write_logged = 0;
  a->reset_requested = 0;
  a->write_enabled = 1;
  // Set before start(), because the driver may call the buffer switch before start() returns; a
  // failed start takes it back.
  a->running = 1;
  ASIOError e = ASE_NotPresent;
  if (!asio_guarded("start", [&] { e = asio->lpVtbl->start(asio); }) || e != ASE_OK) {
    a->running = 0;
    a->started = 0;
    AsioStaShared* sh = a->sta_shared;
    a->sta_shared = nullptr;
    // Only the helper thread ends here. The driver and its buffers stay with the record until
    // Destroy.
    asio_sta_stop(sh);
    asio_log_error(asio, "start failed");
    asio_set_error("ASIO start() failed: error=%ld", static_cast<long>(e));
    return false;
  }
  a->started = 1;
  double rate = 0;
  if (asio->lpVtbl->getSampleRate(asio, &rate) == ASE_OK && rate > 0) {
    const int actual = static_cast<int>(rate + 0.5);
    if (actual == a->sample_rate) write_logf("[ASIO-CLK] Rate confirmed: %d Hz\n", actual);
    else
      write_logf("[ASIO-CLK] Rate mismatch! requested=%d actual=%d - data speed will be wrong\n", a->sample_rate.load(),
                 actual);
    // The driver's measured rate replaces the requested one, so AsioOutput_GetSampleRate then
    // reports what the hardware runs at.
    a->sample_rate = actual;
  }
  write_logf("[ASIO] Started: actual rate=%d Hz\n", a->sample_rate.load());
  return true;
}

void AsioOutput_Stop(AsioOutput* a) {
  // Does nothing for an output that is not started and has no DSD thread, or whose thread is
  // parked, so a repeated stop is harmless.
  if (!a || a->dsd_thread_parked || (!a->started && !a->dsd_sta_thread.joinable())) return;
  write_logf("[ASIO] Stopping: '%s'\n", a->driver_name);
  a->running = 0;
  if (a->dsd_sta_thread.joinable()) {
    if (!stop_dsd_thread(a)) return;  // parked: the thread still owns the driver and the events
  } else if (a->asio) {
    IASIO* asio = a->asio;
    asio_guarded("stop", [&] { asio->lpVtbl->stop(asio); });
  }
  a->dsd_downsample_factor = 1;
  a->dsd_downsample_phase = 0;
  a->dsd_native_rate = 0;
  a->started = 0;
  close_dsd_events(a);
  a->dsd_stop_requested = 0;
  write_logf("[ASIO] Stopped\n");
}

// Order matters: stop the driver, withdraw the record and wait for its callbacks, end the DSD
// thread, then dispose, release and unload, and free the record last. If the DSD thread will not
// end, the record is kept, because that thread still uses it.
void AsioOutput_Destroy(AsioOutput* a) {
  if (!a) return;
  write_logf("[ASIO] Destroying output: '%s'\n", a->driver_name);
  if (a->dsd_thread_parked) {
    active_release(a);
    write_logf("[ASIO] Destroy: the DSD thread of '%s' is still running; its output is kept\n", a->driver_name);
    return;
  }
  IASIO* asio = a->asio;
  bool corrupt = false;
  // Without a DSD thread the driver is stopped here, before active_release, so that it makes no
  // new calls while the old ones drain.
  if (a->started && asio && !a->dsd_sta_thread.joinable()) {
    corrupt = !asio_guarded("stop", [&] { asio->lpVtbl->stop(asio); });
    a->started = 0;
  }
  a->running = 0;
  active_release(a);
  if (a->dsd_sta_thread.joinable() && !stop_dsd_thread(a)) {
    // The thread may still touch the record: it stays allocated.
    write_logf("[ASIO] Destroy: the DSD thread of '%s' is still running; its output is kept\n", a->driver_name);
    return;
  }
  close_dsd_events(a);
  a->dsd_stop_requested = 0;
  // A DSD thread has released its driver in its own teardown.
  asio = a->asio;
  if (asio) {
    // A fault in any of these steps makes the later driver calls be skipped, and the library then
    // stays loaded.
    if (!a->driver_managed_dma && !corrupt && a->buffers_created)
      corrupt = !asio_guarded("disposeBuffers", [&] { asio->lpVtbl->disposeBuffers(asio); });
    AsioStaShared* sh = a->sta_shared;
    a->sta_shared = nullptr;
    asio_sta_stop(sh);
    // Release comes before the unload since its code lies in the module.
    if (!corrupt) corrupt = !asio_guarded("Release", [&] { asio->lpVtbl->Release(asio); });
    if (a->hDll && !corrupt) {
      void* module = a->hDll;
      if (!asio_guarded("dlclose", [&] { AsioLoader_Unload(module); }))
        write_logf("[ASIO] dlclose CRASHED in Destroy - handle leaked (safe)\n");
    }
    a->hDll = nullptr;
    a->asio = nullptr;
  } else {
    AsioStaShared* sh = a->sta_shared;
    a->sta_shared = nullptr;
    asio_sta_stop(sh);
  }
  if (a->claimed) asio_driver_unclaim(a->entry);
  free_record(a);
  write_logf("[ASIO] Destroy complete\n");
}

int AsioOutput_GetSampleRate(AsioOutput* a) { return a ? a->sample_rate.load() : 0; }
int AsioOutput_GetBufferSize(AsioOutput* a) { return a ? a->buffer_size.load() : 0; }
bool AsioOutput_IsRunning(AsioOutput* a) { return a && a->running.load() != 0; }

// --- driver callbacks (the buffer switch is in asio_output_stream.cpp) ----------

void asio_sample_rate_did_change(double rate) { write_logf("[ASIO] Sample rate changed to %.0f Hz\n", rate); }

AsioTime* asio_buffer_switch_time_info(AsioTime* params, AsioLong index, AsioBool direct) {
  AsioOutput* a = active_enter();
  // Only speeds between 0.5 and 2.0 are taken as plausible; any other value keeps the previous
  // one. The enter and leave pair keeps the record alive while it is written.
  if (a && params && params->speed > 0.5 && params->speed < 2.0) a->clock_speed = params->speed;
  active_leave(a);
  asio_buffer_switch_impl(index, direct);
  return params;
}

AsioLong asio_message_callback(AsioLong selector, AsioLong value, void* message, double* opt) {
  (void)message;
  (void)opt;
  write_logf("[ASIO] asioMessage: selector=%ld, value=%ld\n", static_cast<long>(selector), static_cast<long>(value));
  switch (selector) {
    case kAsioSelectorSupported:
      return 1;
    case kAsioBufferSizeChange:
      write_logf("[ASIO-WARN] Driver requested buffer size change to %ld\n", static_cast<long>(value));
      return 0;
    // The answer depends on the mode: with dsd_enabled 1 the DSD thread is woken to do the work,
    // with 2 the buffers are refilled with DoP silence on the spot, and for PCM only
    // reset_requested is raised.
    case kAsioResetRequest: {
      write_logf("[ASIO-WARN] Driver requested reset (selector=%ld, value=%ld)\n", static_cast<long>(selector),
                 static_cast<long>(value));
      AsioOutput* a = active_enter();
      if (a && a->dsd_enabled == 1 && a->dsd_retarget_event) {
        // The DSD thread re-initialises the driver; wake its pump.
        a->reset_requested = 1;
        PlatformEvent_Set(a->dsd_retarget_event);
        write_logf("[ASIO-WARN] reset handled by message pump (Native DSD)\n");
      } else if (a && a->dsd_enabled == 2) {
        write_logf("[ASIO-WARN] Re-priming both ASIO buffers after reset\n");
        asio_prime_dop_silence(a);
        write_logf("[ASIO-WARN] DoP buffers re-primed, resuming\n");
      } else if (a) {
        a->reset_requested = 1;
        write_logf("[ASIO-WARN] reset handled by %s\n",
                   a->dsd_enabled == 1 ? "message pump (Native DSD)" : "continuing writes (PCM)");
      }
      active_leave(a);
      return 1;
    }
    default:
      return 0;
  }
}

// PCM outputs use this table too, despite its name. The driver is given its address in the record,
// so the record has to outlive the driver's buffers.
void asio_fill_callbacks(AsioOutput* a) {
  a->dsd_callbacks.bufferSwitch = asio_buffer_switch_impl;
  a->dsd_callbacks.sampleRateDidChange = asio_sample_rate_did_change;
  a->dsd_callbacks.asioMessage = asio_message_callback;
  a->dsd_callbacks.bufferSwitchTimeInfo = asio_buffer_switch_time_info;
}
