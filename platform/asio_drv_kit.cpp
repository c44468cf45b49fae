/*
 * Turns a C++ driver subclass into a COM-style ASIO object that a host drives through a table of
 * plain functions. AsioDrv_GetClassObject hands out a factory, whose create slot builds the driver
 * and queries it for the wanted interface. Calls on that object land in AsioDrvThunks, which
 * recovers the C++ object, guards shared state with mu_ and defers to the virtual hooks. Start is
 * refused until init has succeeded and createBuffers has run. A non-empty halves_ is the mark that
 * buffers exist: while it holds, another createBuffers or a format selection is refused.
 */
#include "platform/asio_drv_kit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "platform/asio_catalogue.h"

namespace {

// The class factory: one per GetClassObject call, making objects of one class.
struct Factory {
  // Must stay the first member, because factory_of casts the interface pointer straight back to
  // the Factory.
  IAsioClassFactory iface;
  // Starts at one: that reference belongs to whoever receives the factory from
  // AsioDrv_GetClassObject.
  std::atomic<uint32_t> refs{1};
  AsioGuid clsid;
  std::string settings;
  AsioDrvCreateFn create;
};

Factory* factory_of(IAsioClassFactory* self) { return reinterpret_cast<Factory*>(self); }

AsioHResult f_query(IAsioClassFactory* self, const AsioGuid* iid, void** out) {
  if (!out) return ASIO_E_POINTER;
  *out = nullptr;
  if (!iid || !(AsioGuid_Equal(*iid, IID_IUnknown) || AsioGuid_Equal(*iid, IID_IClassFactory)))
    return ASIO_E_NOINTERFACE;
  factory_of(self)->refs.fetch_add(1);
  *out = self;
  return ASIO_S_OK;
}
uint32_t f_addref(IAsioClassFactory* self) { return factory_of(self)->refs.fetch_add(1) + 1; }
uint32_t f_release(IAsioClassFactory* self) {
  uint32_t left = factory_of(self)->refs.fetch_sub(1) - 1;
  if (left == 0) delete factory_of(self);
  return left;
}
AsioHResult f_create(IAsioClassFactory* self, void* outer, const AsioGuid* iid, void** out) {
  if (!out) return ASIO_E_POINTER;
  *out = nullptr;
  if (outer) return ASIO_CLASS_E_NOAGGREGATION;
  Factory* f = factory_of(self);
  // The new driver starts with one reference, held here until the Release below.
  AsioDrvBase* d = f->create(f->clsid, f->settings.c_str());
  if (!d) return ASIO_E_OUTOFMEMORY;
  IASIO* obj = d->iface();
  // On success the count goes from 1 to 2 and the Release brings it back to 1, now the caller's.
  // When the interface is refused the count goes from 1 to 0, so the Release destroys the driver
  // and out stays null.
  AsioHResult hr = obj->lpVtbl->QueryInterface(obj, iid, out);
  obj->lpVtbl->Release(obj);  // the query holds the only reference now
  return hr;
}
AsioHResult f_lock(IAsioClassFactory*, AsioBool) { return ASIO_S_OK; }

// Filled by position, so the order must match the slots of IAsioClassFactoryVtbl.
const IAsioClassFactoryVtbl kFactoryVtbl = {f_query, f_addref, f_release, f_create, f_lock};

}  // namespace

// --- settings ---------------------------------------------------------------

AsioDrvSettings::AsioDrvSettings(const char* text) {
  std::istringstream in(text ? text : "");
  std::string line, key, value;
  // Lines the parser rejects are dropped. Repeated keys are all kept in text order, and since the
  // lookups scan from the front, the first one wins.
  while (std::getline(in, line))
    if (AsioCatalogue_ParseLine(line, &key, &value)) kv.emplace_back(key, value);
}

bool AsioDrvSettings::has(const char* key) const {
  for (const auto& e : kv)
    if (e.first == key) return true;
  return false;
}

std::string AsioDrvSettings::get(const char* key, const char* fallback) const {
  for (const auto& e : kv)
    if (e.first == key) return e.second;
  return fallback ? fallback : "";
}

long AsioDrvSettings::get_long(const char* key, long fallback) const {
  if (!has(key)) return fallback;
  std::string v = get(key, "");
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  // Trailing text is ignored, so "12ms" gives 12; the fallback is used only when no number can be
  // read at the start.
  long x = std::strtol(v.c_str(), &end, 0);
  return end && end != v.c_str() ? x : fallback;
}

double AsioDrvSettings::get_double(const char* key, double fallback) const {
  if (!has(key)) return fallback;
  std::string v = get(key, "");
  char* end = nullptr;
  double x = std::strtod(v.c_str(), &end);
  return end && end != v.c_str() ? x : fallback;
}

// The fallback stands in only for an absent key. A key that is present but empty, or does not
// start with a number, gives an empty list, which lets a caller tell the two apart.
std::vector<long> AsioDrvSettings::get_list(const char* key, const std::vector<long>& fallback) const {
  if (!has(key)) return fallback;
  std::vector<long> out;
  std::string v = get(key, "");
  const char* p = v.c_str();
  while (*p) {
    char* end = nullptr;
    long x = std::strtol(p, &end, 0);
    // No digits were consumed, so p would never advance. Parsing ends here and keeps what was
    // read: "64:x:128" gives just 64.
    if (end == p) break;
    out.push_back(x);
    p = end;
    while (*p == ':' || *p == ' ') p++;
  }
  return out;
}

// --- object -----------------------------------------------------------------

AsioLong AsioDrv_TypeByName(const std::string& name) {
  static const struct {
    const char* name;
    AsioLong type;
  } kTypes[] = {{"int16", ASIOSTInt16LSB},     {"int24", ASIOSTInt24LSB},     {"int32", ASIOSTInt32LSB},
                {"float32", ASIOSTFloat32LSB}, {"float64", ASIOSTFloat64LSB}, {"lsb", ASIOSTDSDInt8LSB1},
                {"msb", ASIOSTDSDInt8MSB1},    {"ner8", ASIOSTDSDInt8NER8}};
  for (const auto& t : kTypes)
    if (name == t.name) return t.type;
  return -1;
}

void AsioDrv_Silence(AsioLong type, uint8_t* dst, size_t n) {
  // One repeated byte is enough for PCM because all-zero bytes mean zero in the integer and the
  // floating-point formats alike.
  std::memset(dst, Asio_IsDsdSampleType(type) ? kDsdIdleByte : 0, n);
}

AsioDrvBase::~AsioDrvBase() = default;

// The host's pointer addresses the iface member of Com, not the start of AsioDrvBase, so the
// object is reached through the owner pointer beside it. This relies on iface being the first
// member of Com.
AsioDrvBase* AsioDrvBase::from(IASIO* self) { return reinterpret_cast<Com*>(self)->owner; }

AsioLong AsioDrvBase::sample_type() const {
  // The type hooks are not const, hence the casts.
  return format_.load() == kASIODSDFormat ? const_cast<AsioDrvBase*>(this)->dsd_type()
                                          : const_cast<AsioDrvBase*>(this)->pcm_type();
}

// Hosts list the formats by counting index up from 0 until an error comes back. PCM is at 0, and
// DSD at 1 only if the driver can do it.
ASIOError AsioDrvBase::io_format_at(AsioLong index, AsioLong* id) {
  if (index == 0) {
    *id = kASIOPCMFormat;
    return ASE_SUCCESS;
  }
  if (index == 1 && dsd_capable()) {
    *id = kASIODSDFormat;
    return ASE_SUCCESS;
  }
  return ASE_InvalidParameter;
}

void AsioDrvBase::set_error(const char* text) {
  // Text longer than 123 characters is cut to fit error_, and null clears the message.
  std::snprintf(error_, sizeof error_, "%s", text ? text : "");
}

bool AsioDrvBase::size_ok(AsioLong size, const AsioDrvBufferLimits& l) const {
  if (size < l.min || size > l.max) return false;
  // A power of two shares no bits with the number below it: 512 & 511 is 0 and passes, while 768 &
  // 767 is 512 and is refused.
  if (l.granularity == -1) return (size & (size - 1)) == 0;
  // Multiples are counted from zero, not from l.min: with a granularity of 8, 1032 passes and 1028
  // does not. A granularity of 0 leaves only the range check.
  if (l.granularity >= 1) return size % l.granularity == 0;
  return true;
}

// The buffer pointers given to the host die here, so the callback thread must have been joined
// first. The caller holds mu_.
void AsioDrvBase::free_buffers() {
  halves_.clear();
  channel_nums_.clear();
  has_callbacks_ = false;
  buffer_size_ = 0;
  half_bytes_ = 0;
}

// Every argument is checked before anything is allocated, so a refused call leaves the buffer
// state as it was. The caller holds mu_.
ASIOError AsioDrvBase::create_buffers(ASIOBufferInfo* infos, AsioLong count, AsioLong size, const ASIOCallbacks* cb) {
  if (!infos || count < 1 || !cb || !cb->bufferSwitch) return ASE_InvalidParameter;
  if (!halves_.empty()) return ASE_InvalidMode;
  // Asked before the size check, so a refusing driver's own error code is returned even when the
  // size is bad too.
  if (const ASIOError refused = refuse_buffers(format_.load()); refused != ASE_OK) {
    set_error("createBuffers refused by the driver");
    return refused;
  }
  const AsioDrvBufferLimits lim = buffer_limits(format_.load());
  if (!size_ok(size, lim)) {
    set_error("buffer size outside the driver's limits");
    return ASE_InvalidMode;
  }
  for (AsioLong i = 0; i < count; i++)
    if (infos[i].isInput || infos[i].channelNum < 0 || infos[i].channelNum >= outputs()) {
      set_error("no such output channel");
      return ASE_InvalidParameter;
    }
  const AsioLong type = sample_type();
  // A DSD size counts bits and is rounded up to whole bytes: 8192 gives 1024 bytes. A PCM size
  // counts samples: 512 of int32 gives 2048 bytes.
  const size_t bytes = Asio_IsDsdSampleType(type) ? (static_cast<size_t>(size) + 7) / 8
                                                  : static_cast<size_t>(size) * static_cast<size_t>(Asio_BytesPerSample(type));
  try {
    halves_.assign(static_cast<size_t>(count), std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>(bytes)));
  } catch (const std::bad_alloc&) {
    // Keeps halves_ empty, so a later createBuffers can try again.
    halves_.clear();
    return ASE_NoMemory;
  }
  channel_nums_.clear();
  for (AsioLong i = 0; i < count; i++) {
    channel_nums_.push_back(infos[i].channelNum);
    for (int h = 0; h < 2; h++) {
      AsioDrv_Silence(type, halves_[static_cast<size_t>(i)][static_cast<size_t>(h)].data(), bytes);
      // The host keeps these raw pointers, so halves_ must not be resized or reassigned until
      // free_buffers.
      infos[i].buffers[h] = halves_[static_cast<size_t>(i)][static_cast<size_t>(h)].data();
    }
  }
  // The record is copied, so the host's own need not outlive this call.
  callbacks_ = *cb;
  has_callbacks_ = true;
  buffer_size_ = size;
  half_bytes_ = bytes;
  // Comes last so that the hook sees the sizes, channels and buffers complete. It runs with mu_
  // held.
  on_buffers_created();
  return ASE_OK;
}

// Takes no lock, so the host may call slots that need mu_ from inside its callback.
void AsioDrvBase::host_switch(int index, bool time_info, double speed) {
  if (time_info && callbacks_.bufferSwitchTimeInfo) {
    AsioTime t{};
    t.speed = speed;
    t.sampleRate = rate_.load();
    t.samplePosition = played_.load();
    t.systemTimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    callbacks_.bufferSwitchTimeInfo(&t, index, 1);
  } else {
    // create_buffers has already refused a null bufferSwitch, so this fallback can be called
    // without a test.
    callbacks_.bufferSwitch(index, 1);
  }
  // Added after the callback, so the host is told the position where this half begins: with
  // 512-sample buffers, the first callback after creation of the object reports 0 and the second
  // 512.
  played_.fetch_add(buffer_size_);
}

// --- the interface table ----------------------------------------------------

struct AsioDrvThunks {
  static AsioHResult query(IASIO* self, const AsioGuid* iid, void** out) {
    if (!out) return ASIO_E_POINTER;
    *out = nullptr;
    AsioDrvBase* d = AsioDrvBase::from(self);
    // By ASIO custom a host passes the driver's own class id as the interface id, so that is
    // accepted too.
    if (!iid || !(AsioGuid_Equal(*iid, IID_IUnknown) || AsioGuid_Equal(*iid, IID_IASIO) ||
                  AsioGuid_Equal(*iid, d->clsid_)))
      return ASIO_E_NOINTERFACE;
    d->refs_.fetch_add(1);
    *out = self;
    return ASIO_S_OK;
  }
  static uint32_t addref(IASIO* self) { return AsioDrvBase::from(self)->refs_.fetch_add(1) + 1; }
  static uint32_t release(IASIO* self) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    uint32_t left = d->refs_.fetch_sub(1) - 1;
    if (left == 0) {
      d->fault_point("release");
      // The thread is stopped while the object is still whole, since it runs on the subclass's
      // members.
      d->do_stop();
      delete d;
    }
    return left;
  }
  static AsioBool init(IASIO* self, void*) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    d->fault_point("init");
    std::lock_guard<std::mutex> lk(d->mu_);
    // A failed do_init can be retried by another call; after a success it is not run again.
    if (!d->initialised_) d->initialised_ = d->do_init();
    return d->initialised_ ? 1 : 0;
  }
  static void name(IASIO* self, char* out) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    // The host's buffer must hold 32 bytes; longer names are cut to 31 characters.
    if (out) std::snprintf(out, 32, "%s", d->name_.c_str());
  }
  static AsioLong version(IASIO*) { return 1; }
  static void error_message(IASIO* self, char* out) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    std::lock_guard<std::mutex> lk(d->mu_);
    if (out) std::snprintf(out, 124, "%s", d->error_);
  }
  static ASIOError start(IASIO* self) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    d->fault_point("start");
    {
      std::lock_guard<std::mutex> lk(d->mu_);
      if (!d->initialised_ || d->halves_.empty()) return ASE_InvalidMode;
      // Starting a running driver succeeds without reaching do_start. The lock ends with this
      // block, before the hook runs.
      if (d->running_.load()) return ASE_OK;
    }
    ASIOError e = d->do_start();
    if (e == ASE_OK) d->running_.store(true);
    return e;
  }
  static ASIOError stop(IASIO* self) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    d->fault_point("stop");
    // Called whether or not the driver is running, so do_stop has to accept having no thread to
    // join.
    d->do_stop();
    d->running_.store(false);
    return ASE_OK;
  }
  static ASIOError channels(IASIO* self, AsioLong* in, AsioLong* out) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    std::lock_guard<std::mutex> lk(d->mu_);
    if (in) *in = 0;
    if (out) *out = d->outputs();
    return ASE_OK;
  }
  static ASIOError latencies(IASIO* self, AsioLong* in, AsioLong* out) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    std::lock_guard<std::mutex> lk(d->mu_);
    // One buffer is reported for both directions, and 0 while no buffers exist.
    if (in) *in = d->buffer_size_;
    if (out) *out = d->buffer_size_;
    return ASE_OK;
  }
  static ASIOError buffer_size(IASIO* self, AsioLong* mn, AsioLong* mx, AsioLong* pref, AsioLong* gran) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    std::lock_guard<std::mutex> lk(d->mu_);
    AsioDrvBufferLimits l = d->buffer_limits(d->format_.load());
    if (mn) *mn = l.min;
    if (mx) *mx = l.max;
    if (pref) *pref = l.preferred;
    if (gran) *gran = l.granularity;
    return ASE_OK;
  }
  static ASIOError can_rate(IASIO* self, double rate) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    d->fault_point("canSampleRate");
    std::lock_guard<std::mutex> lk(d->mu_);
    return d->rate_supported(d->format_.load(), rate) ? ASE_OK : ASE_NoClock;
  }
  static ASIOError get_rate(IASIO* self, double* rate) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    if (!rate) return ASE_InvalidParameter;
    *rate = d->rate_.load();
    return ASE_OK;
  }
  static ASIOError set_rate(IASIO* self, double rate) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    std::lock_guard<std::mutex> lk(d->mu_);
    if (!d->rate_supported(d->format_.load(), rate)) return ASE_NoClock;
    d->rate_.store(rate);
    d->on_rate_set();
    return ASE_OK;
  }
  static ASIOError clocks(IASIO*, void*, AsioLong* count) {
    if (count) *count = 1;
    return ASE_OK;
  }
  static ASIOError set_clock(IASIO*, AsioLong reference) { return reference == 0 ? ASE_OK : ASE_InvalidParameter; }
  // Reads only the atomic counter and the steady clock, without mu_. The time has the same base as
  // systemTimeNs in host_switch, so the two can be compared.
  static ASIOError position(IASIO* self, int64_t* pos, int64_t* time_ns) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    if (pos) *pos = d->played_.load();
    if (time_ns)
      *time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count();
    return ASE_OK;
  }
  static ASIOError channel_info(IASIO* self, ASIOChannelInfo* info) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    std::lock_guard<std::mutex> lk(d->mu_);
    if (!info || info->isInput || info->channel < 0 || info->channel >= d->outputs()) return ASE_InvalidParameter;
    info->isActive = 0;
    // A channel is active only while it is among those given to createBuffers.
    for (AsioLong c : d->channel_nums_)
      if (c == info->channel) info->isActive = 1;
    info->channelGroup = 0;
    info->type = d->sample_type();
    // Names count from one: channel 0 is "Out 1".
    std::snprintf(info->name, sizeof info->name, "Out %d", static_cast<int>(info->channel) + 1);
    return ASE_OK;
  }
  static ASIOError create(IASIO* self, ASIOBufferInfo* infos, AsioLong count, AsioLong size, const ASIOCallbacks* cb) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    d->fault_point("createBuffers");
    std::lock_guard<std::mutex> lk(d->mu_);
    return d->create_buffers(infos, count, size, cb);
  }
  static ASIOError dispose(IASIO* self) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    d->fault_point("disposeBuffers");
    // Stopping comes before taking mu_: a callback waiting for mu_ could otherwise never finish,
    // and the join would hang. It also comes before free_buffers, as the thread uses the halves
    // without a lock.
    d->do_stop();
    d->running_.store(false);
    std::lock_guard<std::mutex> lk(d->mu_);
    if (d->halves_.empty()) return ASE_InvalidMode;
    d->free_buffers();
    return ASE_OK;
  }
  static ASIOError panel(IASIO*) { return ASE_NotPresent; }
  static ASIOError future(IASIO* self, AsioLong selector, void* opt) {
    AsioDrvBase* d = AsioDrvBase::from(self);
    d->fault_point("future");
    std::lock_guard<std::mutex> lk(d->mu_);
    ASIOIoFormat* f = static_cast<ASIOIoFormat*>(opt);
    switch (selector) {
      case kAsioGetIoFormats: {
        if (!f) return ASE_InvalidParameter;
        AsioLong id = 0;
        // FormatType carries the index in and the format id out. It is left untouched when the
        // index is refused.
        ASIOError e = d->io_format_at(f->FormatType, &id);
        // Both success codes count, because a driver may override io_format_at and return either.
        if (e == ASE_SUCCESS || e == ASE_OK) f->FormatType = id;
        return e;
      }
      case kAsioCanDoIoFormat:
        if (!f) return ASE_InvalidParameter;
        if (f->FormatType == kASIOPCMFormat || (f->FormatType == kASIODSDFormat && d->dsd_capable()))
          return ASE_SUCCESS;
        return ASE_NotPresent;
      case kAsioSetIoFormat: {
        if (!f) return ASE_InvalidParameter;
        const AsioLong want = f->FormatType;
        if (!(want == kASIOPCMFormat || (want == kASIODSDFormat && d->dsd_capable()))) {
          f->FormatType = kASIOFormatInvalid;
          return ASE_NotPresent;
        }
        if (!d->halves_.empty()) return ASE_InvalidMode;
        // Choosing the format already in use keeps the current rate and does not call on_rate_set.
        if (d->format_.exchange(want) != want) {
          // The clock moves to the new format's base rate.
          d->rate_.store(want == kASIODSDFormat ? 2822400.0 : 44100.0);
          d->on_rate_set();
        }
        return ASE_SUCCESS;
      }
      default:
        return d->do_future(selector, opt);
    }
  }
  static ASIOError output_ready(IASIO*) { return ASE_OK; }
};

namespace {

// Filled by position, so the order must match the slots of IASIOVtbl.
const IASIOVtbl kDriverVtbl = {
    AsioDrvThunks::query,         AsioDrvThunks::addref,       AsioDrvThunks::release,   AsioDrvThunks::init,
    AsioDrvThunks::name,          AsioDrvThunks::version,      AsioDrvThunks::error_message,
    AsioDrvThunks::start,         AsioDrvThunks::stop,         AsioDrvThunks::channels,  AsioDrvThunks::latencies,
    AsioDrvThunks::buffer_size,   AsioDrvThunks::can_rate,     AsioDrvThunks::get_rate,  AsioDrvThunks::set_rate,
    AsioDrvThunks::clocks,        AsioDrvThunks::set_clock,    AsioDrvThunks::position,  AsioDrvThunks::channel_info,
    AsioDrvThunks::create,        AsioDrvThunks::dispose,      AsioDrvThunks::panel,     AsioDrvThunks::future,
    AsioDrvThunks::output_ready,
};

}  // namespace

// The hooks are pure virtual here and must not be called from this constructor, so a subclass
// reads its settings in its own.
AsioDrvBase::AsioDrvBase(const AsioGuid& clsid, const char* settings) : clsid_(clsid), settings_(settings) {
  com_.iface.lpVtbl = &kDriverVtbl;
  com_.owner = this;
  name_ = settings_.get("name", "");
}

AsioHResult AsioDrv_GetClassObject(const AsioGuid* clsid, const AsioGuid* iid, const char* settings, void** out,
                                   AsioDrvCreateFn create) {
  if (!out) return ASIO_E_POINTER;
  *out = nullptr;
  if (!clsid || !iid) return ASIO_E_INVALIDARG;
  if (!(AsioGuid_Equal(*iid, IID_IClassFactory) || AsioGuid_Equal(*iid, IID_IUnknown))) return ASIO_E_NOINTERFACE;
  Factory* f = new (std::nothrow) Factory();
  if (!f) return ASIO_E_OUTOFMEMORY;
  f->iface.lpVtbl = &kFactoryVtbl;
  f->clsid = *clsid;
  // Copied because each driver the factory makes later is built from this text. Null becomes empty
  // text, which leaves the settings at their fallbacks.
  f->settings = settings ? settings : "";
  f->create = create;
  *out = &f->iface;
  return ASIO_S_OK;
}
