// What the drivers built in this tree share (compiled into each driver
// library, not into the player): the COM-style object and class factory,
// the settings text, the format and rate state, driver buffers and the call
// back into the host.
//
// Contract for a driver built on it:
// - Subclass AsioDrvBase, implement the pure hooks, and export the entry
//   point with ASIO_DRV_ENTRY(factory function). The kit answers every slot of
//   the interface table; each slot takes the driver's mutex except start and
//   stop, which run the driver's hooks unlocked so that its callback thread
//   can finish a switch while being stopped.
// - Buffers: createBuffers allocates both halves of every requested output
//   channel, filled with silence (0, or the DSD idle byte 0x69), and keeps the
//   host's callback record. disposeBuffers stops the driver first.
// - Formats: kASIOPCMFormat always; kASIODSDFormat when dsd_capable(). A
//   format switch needs the buffers disposed. In the DSD format the rate is
//   the DSD bit clock and the buffer size counts DSD bits per channel.
// - The callback thread (the driver's own) calls host_switch(index) once per
//   half-buffer; the host fills that half before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/asio_abi.h"

class AsioDrvBase;

// Parsed "key=value\n" settings of one catalogue section.
struct AsioDrvSettings {
  std::vector<std::pair<std::string, std::string>> kv;  // keys lower-case
  explicit AsioDrvSettings(const char* text);
  bool has(const char* key) const;
  std::string get(const char* key, const char* fallback) const;
  long get_long(const char* key, long fallback) const;
  double get_double(const char* key, double fallback) const;
  // ':'-separated numbers (0x... accepted); fallback when absent.
  std::vector<long> get_list(const char* key, const std::vector<long>& fallback) const;
};

struct AsioDrvBufferLimits {
  AsioLong min, max, preferred, granularity;  // granularity -1: powers of two
};

class AsioDrvBase {
 public:
  AsioDrvBase(const AsioGuid& clsid, const char* settings);
  virtual ~AsioDrvBase();
  IASIO* iface() { return &com_.iface; }
  static AsioDrvBase* from(IASIO* self);

  // Hooks. Called with mu_ held unless said otherwise.
  virtual bool do_init() = 0;
  virtual bool dsd_capable() = 0;
  virtual bool rate_supported(AsioLong format, double rate) = 0;
  virtual AsioDrvBufferLimits buffer_limits(AsioLong format) = 0;
  virtual AsioLong pcm_type() = 0;
  virtual AsioLong dsd_type() { return ASIOSTDSDInt8MSB1; }
  virtual AsioLong outputs() = 0;
  // Start the callback thread / stop and join it. Called without mu_.
  virtual ASIOError do_start() = 0;
  virtual void do_stop() = 0;
  // The future() selectors the kit does not answer itself.
  virtual ASIOError do_future(AsioLong selector, void* opt) { return ASE_NotPresent; }
  // kAsioGetIoFormats answer for index (in the FormatType of a record).
  virtual ASIOError io_format_at(AsioLong index, AsioLong* id);
  virtual void on_rate_set() {}
  virtual void on_buffers_created() {}
  // ASE_OK, or the error createBuffers answers in `format` instead of
  // creating (a driver that cannot give buffers there).
  virtual ASIOError refuse_buffers(AsioLong format) { return ASE_OK; }
  // Fault points of the test build (no-ops elsewhere).
  virtual void fault_point(const char* where) {}

  // State for the driver's own code.
  AsioLong sample_type() const;   // of the current format
  AsioLong format() const { return format_.load(); }
  double rate() const { return rate_.load(); }
  AsioLong buffer_size() const { return buffer_size_; }
  int channels_created() const { return static_cast<int>(halves_.size()); }
  // Bytes of one half-buffer of one channel.
  size_t half_bytes() const { return half_bytes_; }
  uint8_t* half(int ch, int index) { return halves_[static_cast<size_t>(ch)][static_cast<size_t>(index)].data(); }
  AsioLong channel_of(int i) const { return channel_nums_[static_cast<size_t>(i)]; }
  // Calls the host for one half (bufferSwitchTimeInfo when time_info is set
  // and the host gave one, else bufferSwitch). Callback thread only.
  void host_switch(int index, bool time_info, double speed);
  void set_error(const char* text);
  void count_played(int64_t samples) { played_.fetch_add(samples); }
  const AsioDrvSettings& settings() const { return settings_; }
  std::string name() const { return name_; }
  // The driver name when the settings gave none.
  void set_default_name(const std::string& n) {
    if (name_.empty()) name_ = n;
  }

 private:
  friend struct AsioDrvThunks;
  struct Com {
    IASIO iface;
    AsioDrvBase* owner;
  };
  ASIOError create_buffers(ASIOBufferInfo* infos, AsioLong count, AsioLong size, const ASIOCallbacks* cb);
  void free_buffers();
  bool size_ok(AsioLong size, const AsioDrvBufferLimits& l) const;

  Com com_;
  AsioGuid clsid_;
  AsioDrvSettings settings_;
  std::string name_;
  std::atomic<uint32_t> refs_{1};
 protected:
  std::mutex mu_;
 private:
  bool initialised_ = false;
  std::atomic<bool> running_{false};
  std::atomic<AsioLong> format_{kASIOPCMFormat};
  std::atomic<double> rate_{44100.0};
  AsioLong buffer_size_ = 0;
  size_t half_bytes_ = 0;
  std::vector<std::vector<std::vector<uint8_t>>> halves_;  // [channel][half]
  std::vector<AsioLong> channel_nums_;
  ASIOCallbacks callbacks_{};
  bool has_callbacks_ = false;
  std::atomic<int64_t> played_{0};
  char error_[124] = {0};
};

using AsioDrvCreateFn = AsioDrvBase* (*)(const AsioGuid& clsid, const char* settings);

AsioHResult AsioDrv_GetClassObject(const AsioGuid* clsid, const AsioGuid* iid, const char* settings, void** out,
                                   AsioDrvCreateFn create);

#define ASIO_DRV_ENTRY(create_fn)                                                                       \
  extern "C" __attribute__((visibility("default"))) AsioHResult SonaveilAsio_GetClassObject(            \
      const AsioGuid* clsid, const AsioGuid* iid, const char* settings, void** out) {                  \
    return AsioDrv_GetClassObject(clsid, iid, settings, out, create_fn);                                \
  }

// Sample type names used in settings: int16 int24 int32 float32 float64,
// lsb msb ner8 (DSD). -1 when unknown.
AsioLong AsioDrv_TypeByName(const std::string& name);
// Fills n bytes of silence for `type` (0x69 for the DSD types).
void AsioDrv_Silence(AsioLong type, uint8_t* dst, size_t n);
