// Driver discovery: the catalogue walk, the capability probe (which never
// initialises a driver) and the driver list that creation looks up.
#include <cstring>
#include <mutex>
#include <vector>

#include "base/process_log.h"
#include "output/asio_output_internal.h"
#include "platform/asio_loader.h"

namespace {

// Ascending order matters: highest_multiple keeps the last accepted entry. Each DoP carrier below
// is the native rate at the same index divided by 16, as 2822400 / 16 = 176400.
const int kNativeRates[4] = {2822400, 5644800, 11289600, 22579200};  // DSD64 .. DSD512
const int kDopRates[4] = {176400, 352800, 705600, 1411200};          // their DoP carriers
// Copied into every probed driver's sample_rates without asking the driver; probe_driver zeroes
// the slots after these seven.
const int kFixedRates[7] = {44100, 48000, 88200, 96000, 176400, 192000, 352800};

// Guards the three variables below, which change together: for i below g_cache_count, g_cache[i]
// and g_cache_entries[i] describe the same driver.
std::mutex g_cache_mu;
AsioDriverInfo g_cache[kAsioDriverCacheMax];
std::vector<AsioCatalogueEntry> g_cache_entries;
int g_cache_count = 0;

// The probe's driver calls. After the first caught fault the object is left
// alone: every later call counts as refused without reaching the driver.
struct Prober {
  IASIO* asio;
  const char* name;
  bool faulted = false;

  // Compares this thread's caught-fault count with the one taken before the call, so a fault is
  // told apart from an ordinary error return.
  bool caught_since(int before) {
    if (AsioGuard_ThreadCaught() == before) return false;
    faulted = true;
    return true;
  }
  ASIOError future(AsioLong selector, void* arg, const char* what) {
    if (faulted) return ASE_NotPresent;
    const int before = AsioGuard_ThreadCaught();
    ASIOError e = safe_future(asio, selector, arg);
    if (caught_since(before))
      write_logf("[ASIO-Probe] '%s' faulted in future(%s): refused, driver left alone\n", name, what);
    return e;
  }
  bool accepts(int rate) {
    if (faulted) return false;
    const int before = AsioGuard_ThreadCaught();
    ASIOError e = safe_can_sample_rate(asio, rate);
    if (caught_since(before))
      write_logf("[ASIO-Probe] '%s' faulted in canSampleRate(%d): refused, driver left alone\n", name, rate);
    return e == ASE_OK;
  }
  // rate / 44100 of the highest accepted rate of the table (ascending), or 0.
  int highest_multiple(const int* rates) {
    int best = 0;
    // A refused rate does not end the loop, so a gap in the driver's support cannot hide a higher
    // rate.
    for (int i = 0; i < 4; i++)
      if (accepts(rates[i])) best = rates[i] / 44100;
    return best;
  }
  // A DoP frame carries 16 DSD bits, so an accepted 352800 gives 8 and then DSD128. With no
  // carrier accepted the result is still 64, never 0, so callers must decide separately whether
  // DoP works at all.
  int dop_gear() {
    int m = highest_multiple(kDopRates);
    return m > 0 ? 16 * m : 64;
  }
};

bool format_ok(ASIOError e) { return e == ASE_OK || e == ASE_SUCCESS; }

// Needs a zeroed info, because the native DSD fields are written only when support is found.
// Questions run from most to least specific: the format list, then enabling DSD, then asking for
// the DSD format, and last the plain DoP carrier rate. dsd_strategy ends as 0 for native, 2 for
// DoP or -1 for none.
void probe_driver(Prober& p, AsioDriverInfo* info) {
  info->channels_in = 2;
  info->channels_out = 2;
  for (int i = 0; i < 16; i++) info->sample_rates[i] = i < 7 ? kFixedRates[i] : 0;
  info->dsd_strategy = -1;

  ASIOIoFormat fmt;
  std::memset(&fmt, 0, sizeof fmt);
  ASIOError e = p.future(kAsioGetIoFormats, &fmt, "kAsioGetIoFormats");
  // The first answer is read as a format count only within 1 to 64; a failure or a value such as 0
  // or 100 falls back to 16 attempts.
  long n = (format_ok(e) && fmt.FormatType >= 1 && fmt.FormatType <= 64) ? fmt.FormatType : 16;
  write_logf("[ASIO-Probe] getIoFormats: %ld formats (err=%ld, first_Fmt=0x%lX)\n", n, static_cast<long>(e),
             static_cast<unsigned long>(static_cast<uint32_t>(fmt.FormatType)));
  int native_id = 0;
  for (int i = 0; i < n && i < 64; i++) {
    // FormatType carries the index in and the format id out, so the block is rebuilt for each
    // call.
    std::memset(&fmt, 0, sizeof fmt);
    fmt.FormatType = i;
    e = p.future(kAsioGetIoFormats, &fmt, "kAsioGetIoFormats");
    if (!format_ok(e)) {
      if (i <= 1) write_logf("[ASIO-Probe] getIoFormats enum failed at fi=%d (err=%ld)\n", i, static_cast<long>(e));
      // A failure at index 0 means the list cannot be read at all; later failures are only holes
      // and are stepped over.
      if (i == 0) break;
      continue;
    }
    const uint32_t id = static_cast<uint32_t>(fmt.FormatType);
    if (i < 16 || id != 0) write_logf("[ASIO-Probe]   IoFormat[%d]: 0x%08X\n", i, id);
    // The first match wins: id 1, or any id whose top hex digit is 1. 0x10000002 shifted right by
    // 28 gives 1 and matches, while 0x20000002 gives 2 and does not.
    if (id != 0 && !native_id && (id == 1 || (id >> 28) == 1)) native_id = static_cast<int>(id);
  }

  if (native_id) {
    info->native_dsd_format_id = native_id;
    info->dsd_capable = info->supports_native_dsd = 1;
    info->dsd_strategy = 0;
    int m = p.highest_multiple(kNativeRates);
    info->max_dsd_rate = m > 0 ? m : 64;
    write_logf("[ASIO-Probe] Native DSD: format=0x%08X, max_rate=DSD%d (probed)\n", static_cast<unsigned>(native_id),
               info->max_dsd_rate);
  } else {
    AsioLong one = 1;
    const ASIOError enable = p.future(kAsioEnableDSD, &one, "kAsioEnableDSD");
    if (enable == ASE_SUCCESS) {
      info->dsd_capable = 1;
      info->dsd_strategy = 2;
      info->max_dsd_rate = info->max_dsd_dop_rate = p.dop_gear();
      write_logf("[ASIO-Probe] kAsioEnableDSD OK, DoP max rate=DSD%d (probed)\n", info->max_dsd_rate);
    } else {
      std::memset(&fmt, 0, sizeof fmt);
      fmt.FormatType = kASIODSDFormat;
      if (p.future(kAsioCanDoIoFormat, &fmt, "kAsioCanDoIoFormat") == ASE_SUCCESS) {
        info->dsd_capable = info->supports_native_dsd = 1;
        info->dsd_strategy = 0;
        int m = p.highest_multiple(kNativeRates);
        info->max_dsd_rate = m > 0 ? m : 64;
        write_logf("[ASIO-Probe] kAsioEnableDSD=%ld but kAsioCanDoIoFormat(DSD) OK -> Native DSD capable (max DSD%d "
                   "probed)\n",
                   static_cast<long>(enable), info->max_dsd_rate);
      } else {
        // ASE_NotPresent leaves the question open, so DoP is assumed; any other refusal counts as
        // no DSD, though the carrier test below can still turn DoP on.
        const bool assume_dop = enable == ASE_NotPresent;
        info->dsd_capable = assume_dop ? 1 : 0;
        info->dsd_strategy = assume_dop ? 2 : -1;
        info->max_dsd_rate = info->max_dsd_dop_rate = p.dop_gear();
        write_logf("[ASIO-Probe] No Native DSD format, kAsioEnableDSD=%ld - %s (max DSD%d probed)\n",
                   static_cast<long>(enable), assume_dop ? "DoP-only assumed" : "DSD not detected",
                   info->max_dsd_rate);
      }
    }
  }

  const bool carrier = p.accepts(176400);
  // For a native driver this is the first time the DoP limit is set; the last branch below clears
  // it again.
  info->max_dsd_dop_rate = p.dop_gear();
  if (info->dsd_capable) {
    info->supports_dop = 1;
  } else if (carrier) {
    info->dsd_capable = 1;
    info->supports_dop = 1;
    info->dsd_strategy = 2;
    info->max_dsd_rate = info->max_dsd_dop_rate;
  } else {
    // -1 differs from the 0 of a zeroed record, and being non-zero it must be compared with 1, as
    // the log line does, not tested for truth.
    info->supports_dop = -1;
    info->max_dsd_rate = info->max_dsd_dop_rate = 0;
  }
  write_logf("[ASIO]   DSD probe: native=%s, DoP=%s (max Native DSD%d, max DoP DSD%d, strategy=%d, format_id=0x%X)\n",
             info->supports_native_dsd ? "yes" : "no", info->supports_dop == 1 ? "yes" : "no",
             info->supports_native_dsd ? info->max_dsd_rate : 0, info->max_dsd_dop_rate, info->dsd_strategy,
             static_cast<unsigned>(info->native_dsd_format_id));
}

// Replaces the whole cache, so indices from an earlier enumeration no longer hold. entries needs
// at least as many elements as the clamped count.
void store_cache(const AsioDriverInfo* list, const std::vector<AsioCatalogueEntry>& entries, int count) {
  std::lock_guard<std::mutex> lk(g_cache_mu);
  g_cache_count = count < kAsioDriverCacheMax ? count : kAsioDriverCacheMax;
  for (int i = 0; i < g_cache_count; i++) g_cache[i] = list[i];
  g_cache_entries.assign(entries.begin(), entries.begin() + g_cache_count);
}

// Matches by driver key, not position, since a driver's index can shift between enumerations.
// Leaves out untouched when nothing matches.
bool cached_info(const AsioCatalogueEntry& e, AsioDriverInfo* out) {
  std::lock_guard<std::mutex> lk(g_cache_mu);
  for (int i = 0; i < g_cache_count; i++)
    if (asio_driver_key(g_cache_entries[static_cast<size_t>(i)]) == asio_driver_key(e)) {
      *out = g_cache[i];
      return true;
    }
  return false;
}

// Walks the catalogue; fills `list` (max entries) and `entries` in parallel.
int enumerate_into(AsioDriverInfo* list, int max, std::vector<AsioCatalogueEntry>* entries) {
  // Comes first because a parked thread that has ended releases its driver's failed mark, which
  // lets this walk probe that driver again.
  asio_reap_parked();
  std::vector<AsioCatalogueEntry> catalogue;
  if (AsioCatalogue_Read(&catalogue) == 0) {
    std::vector<std::string> files = AsioCatalogue_Files();
    write_logf("[ASIO] Enumerate: driver catalogue not found (%s, %s)\n", files[0].c_str(), files[1].c_str());
    asio_set_error("No ASIO drivers found in catalogue");
    return 0;
  }
  int count = 0;
  entries->clear();
  for (const AsioCatalogueEntry& e : catalogue) {
    write_logf("[ASIO] Enumerate: found %d drivers, probing...\n", count);
    // Checked before the slot is taken, as list[max] would lie past the caller's array.
    if (count >= max) return count;
    AsioDriverInfo* info = &list[count];
    // count advances only on success, so a skipped or failed driver's slot is wiped and reused by
    // the next one. Slots from the returned count onwards hold nothing valid.
    std::memset(info, 0, sizeof *info);
    if (e.clsid.empty()) {
      write_logf("[ASIO]   No CLSID found for '%s', skipping\n", e.name.c_str());
      continue;
    }
    // A name of exactly the field's size is refused too, because the copy below includes the
    // terminator.
    if (e.name.size() >= sizeof info->name) {
      write_logf("[ASIO]   Driver name longer than %zu bytes, skipping: '%s'\n", sizeof info->name - 1,
                 e.name.c_str());
      continue;
    }
    std::memcpy(info->name, e.name.c_str(), e.name.size() + 1);
    std::snprintf(info->clsid, sizeof info->clsid, "%s", e.clsid.c_str());
    bool ok = false;
    AsioDriverInfo kept{};
    if (asio_driver_in_use(e)) {
      // Never a second instance beside the live one: its last probe stands.
      ok = cached_info(e, &kept);
      if (ok) *info = kept;
      write_logf("[ASIO]   '%s' is in use by an output: %s\n", e.name.c_str(),
                 ok ? "its last probe is kept" : "not probed");
    } else if (asio_driver_is_failed(e)) {
      write_logf("[ASIO]   '%s' is marked failed (a thread of it did not stop), not loaded\n", e.name.c_str());
    } else {
      void* module = nullptr;
      IASIO* asio = AsioLoader_Load(e.name.c_str(), e.clsid.c_str(), e.library.c_str(), e.settings.c_str(), &module);
      if (asio && !AsioLoader_CheckTable(asio, 10)) {
        write_logf("[ASIO]   vtable verification failed\n");
        asio->lpVtbl->Release(asio);
        AsioLoader_Unload(module);
      } else if (asio) {
        write_logf("[ASIO]   vtable verified (COM path=%s)\n", "no");
        Prober p{asio, e.name.c_str()};
        probe_driver(p, info);
        // After a fault, Release would enter the driver again, so both the object and its module
        // stay loaded.
        if (!p.faulted) {
          asio->lpVtbl->Release(asio);
          AsioLoader_Unload(module);
        }
        ok = true;
      }
    }
    write_logf("[ASIO]   Driver[%d]: key='%s' clsid='%s' probe=%s\n", count, info->name, info->clsid,
               ok ? "OK" : "FAIL");
    // Pushing the entry and advancing count together keeps entries[i] matched with list[i].
    if (ok) {
      entries->push_back(e);
      count++;
    }
  }
  if (count == 0) asio_set_error("No usable ASIO drivers found");
  return count;
}

}  // namespace

int AsioOutput_EnumerateDrivers(AsioDriverInfo* drivers, int max_drivers) {
  if (!drivers || max_drivers < 1) {
    asio_set_error("Invalid parameters");
    return 0;
  }
  std::vector<AsioCatalogueEntry> entries;
  int count = enumerate_into(drivers, max_drivers, &entries);
  // The cache is refreshed even with 0 drivers, which makes the next lookup enumerate for itself.
  // Drivers beyond kAsioDriverCacheMax are returned to the caller but cannot be looked up by
  // index.
  store_cache(drivers, entries, count);
  return count;
}

bool lookup_asio_driver_by_index(int index, AsioDriverInfo* info, AsioCatalogueEntry* entry) {
  {
    // The inner scope drops the lock before the enumeration below: cached_info and store_cache
    // take the same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> lk(g_cache_mu);
    if (g_cache_count > 0) {
      // With a filled cache, a bad index fails at once and does not trigger a new probe.
      if (index < 0 || index >= g_cache_count) return false;
      *info = g_cache[index];
      *entry = g_cache_entries[static_cast<size_t>(index)];
      return true;
    }
  }
  std::vector<AsioDriverInfo> tmp(kAsioDriverCacheMax);
  std::vector<AsioCatalogueEntry> entries;
  int count = enumerate_into(tmp.data(), kAsioDriverCacheMax, &entries);
  store_cache(tmp.data(), entries, count);
  if (index < 0 || index >= count) return false;
  *info = tmp[static_cast<size_t>(index)];
  *entry = entries[static_cast<size_t>(index)];
  return true;
}
