// The virtual driver: a DAC on a clock that records exactly what the host
// gave it. Its catalogue section declares what it offers:
//
//   name=Virtual DAC          driver name (getDriverName)
//   outputs=2                 output channels
//   rates=44100:48000:...     PCM rates it accepts
//   type=int32                PCM sample type: int16 int24 int32 float32 float64
//   dsd=64:128                native DSD multiples (none: no DSD format)
//   dsdtype=msb               DSD sample type: lsb msb ner8
//   buffer=64:8192:512:-1     min:max:preferred:granularity (-1 powers of two)
//   dsdbuffer=...             the same for the DSD format (in bits)
//   speed=1                   1 real time, N N times faster, free, manual
//   file=/tmp/capture.raw     capture: per callback, each channel's half-buffer
//   timeinfo=1                call bufferSwitchTimeInfo (with timespeed=1.0)
//   formats=0:1  formatcount=N  enabledsd=-1000   answers of the format selectors
//   refuse=createBuffers      createBuffers answers ASE_NoMemory (refuse=createBuffers:dsd:
//                             only in the DSD format)
//
// With speed=manual, callbacks run only when SonaveilAsioVirtual_Step asks.
// The test build (SONAVEIL_ASIO_FAULTS) also takes fault=WHERE (init,
// canSampleRate, future, createBuffers, disposeBuffers, start, stop, release,
// callback: a read through a null pointer there) and hang=init:MS or
// hang=start:MS (that call returns only after MS milliseconds).
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <thread>

#include "platform/asio_drv_kit.h"

namespace {

const std::vector<long> kDefaultRates = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

class VirtualDriver;
std::mutex g_current_mu;
VirtualDriver* g_current = nullptr;  // the last started driver, for Step

#ifdef SONAVEIL_ASIO_FAULTS
__attribute__((noinline)) void fault_now() {
  volatile int* volatile p = nullptr;
  *p = 1;
}
#endif

AsioDrvBufferLimits limits_from(const std::vector<long>& v, const AsioDrvBufferLimits& fb) {
  if (v.size() < 4) return fb;
  return AsioDrvBufferLimits{static_cast<AsioLong>(v[0]), static_cast<AsioLong>(v[1]), static_cast<AsioLong>(v[2]),
                             static_cast<AsioLong>(v[3])};
}

class VirtualDriver : public AsioDrvBase {
 public:
  VirtualDriver(const AsioGuid& clsid, const char* text) : AsioDrvBase(clsid, text) {
    const AsioDrvSettings& s = settings();
    outputs_ = static_cast<AsioLong>(s.get_long("outputs", 2));
    rates_ = s.get_list("rates", kDefaultRates);
    dsd_ = s.get_list("dsd", {});
    pcm_type_ = AsioDrv_TypeByName(s.get("type", "int32"));
    if (pcm_type_ < 0 || Asio_IsDsdSampleType(pcm_type_)) pcm_type_ = ASIOSTInt32LSB;
    dsd_type_ = AsioDrv_TypeByName(s.get("dsdtype", "msb"));
    if (!Asio_IsDsdSampleType(dsd_type_)) dsd_type_ = ASIOSTDSDInt8MSB1;
    pcm_limits_ = limits_from(s.get_list("buffer", {}), AsioDrvBufferLimits{64, 8192, 512, -1});
    dsd_limits_ = limits_from(s.get_list("dsdbuffer", {}), AsioDrvBufferLimits{1024, 65536, 8192, 8});
    const std::string speed = s.get("speed", "1");
    if (speed == "free") speed_ = 0.0;
    else if (speed == "manual") manual_ = true;
    else speed_ = s.get_double("speed", 1.0) > 0 ? s.get_double("speed", 1.0) : 1.0;
    capture_path_ = s.get("file", "");
    time_info_ = s.get_long("timeinfo", 0) != 0;
    time_speed_ = s.get_double("timespeed", 1.0);
    formats_ = s.get_list("formats", {});
    format_count_ = s.get_long("formatcount", -1);
    enable_dsd_ = static_cast<ASIOError>(s.get_long("enabledsd", ASE_NotPresent));
    const std::string refuse = s.get("refuse", "");
    refuse_buffers_ = refuse == "createBuffers" ? 2 : refuse == "createBuffers:dsd" ? 1 : 0;
#ifdef SONAVEIL_ASIO_FAULTS
    fault_ = s.get("fault", "");
    const std::string hang = s.get("hang", "");
    if (hang.rfind("init:", 0) == 0) hang_init_ms_ = std::strtol(hang.c_str() + 5, nullptr, 10);
    if (hang.rfind("start:", 0) == 0) hang_start_ms_ = std::strtol(hang.c_str() + 6, nullptr, 10);
#endif
  }
  ~VirtualDriver() override {
    do_stop();
    if (capture_) std::fclose(capture_);
  }

  bool do_init() override {
#ifdef SONAVEIL_ASIO_FAULTS
    if (hang_init_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hang_init_ms_));
#endif
    if (!capture_path_.empty() && !capture_) {
      capture_ = std::fopen(capture_path_.c_str(), "wb");
      if (!capture_) {
        set_error("cannot open the capture file");
        return false;
      }
    }
    return true;
  }
  bool dsd_capable() override { return !dsd_.empty(); }
  bool rate_supported(AsioLong format, double rate) override {
    for (long m : dsd_)
      if (rate == static_cast<double>(m) * 44100.0) return true;
    if (format == kASIODSDFormat) return false;
    for (long r : rates_)
      if (rate == static_cast<double>(r)) return true;
    return false;
  }
  AsioDrvBufferLimits buffer_limits(AsioLong format) override {
    return format == kASIODSDFormat ? dsd_limits_ : pcm_limits_;
  }
  AsioLong pcm_type() override { return pcm_type_; }
  AsioLong dsd_type() override { return dsd_type_; }
  AsioLong outputs() override { return outputs_; }
  ASIOError io_format_at(AsioLong index, AsioLong* id) override {
    if (index == 0 && format_count_ >= 0) {
      *id = static_cast<AsioLong>(format_count_);
      return ASE_SUCCESS;
    }
    if (formats_.empty()) return AsioDrvBase::io_format_at(index, id);
    if (index < 0 || static_cast<size_t>(index) >= formats_.size()) return ASE_InvalidParameter;
    *id = static_cast<AsioLong>(formats_[static_cast<size_t>(index)]);
    return ASE_SUCCESS;
  }
  ASIOError refuse_buffers(AsioLong format) override {
    return refuse_buffers_ == 2 || (refuse_buffers_ == 1 && format == kASIODSDFormat) ? ASE_NoMemory : ASE_OK;
  }
  ASIOError do_future(AsioLong selector, void*) override {
    if (selector == kAsioEnableDSD) return enable_dsd_;
    return ASE_NotPresent;
  }
  void fault_point(const char* where) override {
#ifdef SONAVEIL_ASIO_FAULTS
    if (fault_ == where) fault_now();
#else
    (void)where;
#endif
  }

  ASIOError do_start() override {
#ifdef SONAVEIL_ASIO_FAULTS
    if (hang_start_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hang_start_ms_));
#endif
    std::lock_guard<std::mutex> lk(thread_mu_);
    if (thread_.joinable()) return ASE_OK;
    {
      std::lock_guard<std::mutex> slk(step_mu_);
      stop_ = false;
      steps_wanted_ = steps_done_ = 0;
    }
    thread_ = std::thread([this] { run(); });
    std::lock_guard<std::mutex> glk(g_current_mu);
    g_current = this;
    return ASE_OK;
  }
  void do_stop() override {
    std::lock_guard<std::mutex> lk(thread_mu_);
    {
      std::lock_guard<std::mutex> glk(g_current_mu);
      if (g_current == this) g_current = nullptr;
    }
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> slk(step_mu_);
      stop_ = true;
    }
    step_cv_.notify_all();
    thread_.join();
  }

  // Manual clock: lets `n` more callbacks run; waits up to timeout_ms for them.
  int step(int n, int timeout_ms) {
    std::unique_lock<std::mutex> lk(step_mu_);
    const long start = steps_done_;
    steps_wanted_ = (steps_wanted_ > steps_done_ ? steps_wanted_ : steps_done_) + n;
    const long target = steps_wanted_;
    step_cv_.notify_all();
    step_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return steps_done_ >= target || stop_; });
    return static_cast<int>(steps_done_ - start);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "vasio-clock");
    using clock = std::chrono::steady_clock;
    const double secs = static_cast<double>(buffer_size()) / rate();
    const auto period = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(speed_ > 0 ? secs / speed_ : 0.0));
    auto next = clock::now();
    int index = 0;
    long callbacks = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(step_mu_);
        if (manual_) {
          step_cv_.wait(lk, [&] { return stop_ || steps_done_ < steps_wanted_; });
        } else if (speed_ > 0) {
          next += period;
          step_cv_.wait_until(lk, next, [&] { return stop_; });
        }
        if (stop_) return;
      }
      if (fault_ == "callback" && callbacks == 2) fault_point("callback");
      host_switch(index, time_info_, time_speed_);
      if (capture_) {
        for (int c = 0; c < channels_created(); c++) std::fwrite(half(c, index), 1, half_bytes(), capture_);
        std::fflush(capture_);
      }
      index ^= 1;
      callbacks++;
      if (manual_) {
        std::lock_guard<std::mutex> lk(step_mu_);
        steps_done_++;
        step_cv_.notify_all();
      } else if (speed_ <= 0) {
        std::this_thread::yield();
      }
    }
  }

  AsioLong outputs_;
  std::vector<long> rates_, dsd_, formats_;
  AsioLong pcm_type_, dsd_type_;
  AsioDrvBufferLimits pcm_limits_, dsd_limits_;
  double speed_ = 1.0;
  bool manual_ = false;
  std::string capture_path_;
  FILE* capture_ = nullptr;
  bool time_info_ = false;
  double time_speed_ = 1.0;
  long format_count_ = -1;
  ASIOError enable_dsd_ = ASE_NotPresent;
  int refuse_buffers_ = 0;  // 1 in the DSD format, 2 in every format
  std::string fault_;
#ifdef SONAVEIL_ASIO_FAULTS
  long hang_init_ms_ = 0;
  long hang_start_ms_ = 0;
#endif

  std::mutex thread_mu_;
  std::thread thread_;
  std::mutex step_mu_;
  std::condition_variable step_cv_;
  bool stop_ = false;
  long steps_wanted_ = 0, steps_done_ = 0;
};

AsioDrvBase* make_virtual(const AsioGuid& clsid, const char* settings) {
  return new (std::nothrow) VirtualDriver(clsid, settings);
}

}  // namespace

ASIO_DRV_ENTRY(make_virtual)

// Runs n more callbacks of the last started driver with speed=manual; waits
// up to timeout_ms for them. Returns the callbacks run, -1 without a driver.
extern "C" __attribute__((visibility("default"))) int SonaveilAsioVirtual_Step(int n, int timeout_ms) {
  std::lock_guard<std::mutex> lk(g_current_mu);
  if (!g_current) return -1;
  return g_current->step(n, timeout_ms);
}
