// The ALSA driver: one ALSA playback device (a DAC's hw:C,D) presented as an
// ASIO-style driver. Its catalogue section:
//
//   device=hw:1,0        the ALSA PCM to open (exclusively, no conversion)
//   name=USB DAC         driver name (default "ALSA hw:1,0")
//   format=S32_LE        force a PCM format (else the first the device takes of
//                        S32_LE S24_3LE S24_LE S16_LE FLOAT_LE FLOAT64_LE)
//   dsdformat=DSD_U32_BE force a DSD format (else the first of DSD_U32_BE
//                        DSD_U32_LE DSD_U16_BE DSD_U16_LE DSD_U8)
//   periods=4            device buffer in periods
//
// PCM goes out in the device's own format (S24_LE gets the top 24 bits of the
// host's 32-bit samples). Native DSD: the host writes DSD bytes, first bit in
// bit 7 (ASIOSTDSDInt8MSB1); each device frame takes 1, 2 or 4 bytes per
// channel in time order (big-endian formats) or reversed (little-endian),
// at a frame rate of bit clock / (8 x bytes). The callback thread waits for
// the device's period events: one host half-buffer per period.
#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/asio_drv_kit.h"

namespace {

// Ties a device format to the sample type the host is told to write. In each row below both take
// the same number of bytes, which lets interleave step through source and destination with one
// size.
struct PcmFormat {
  snd_pcm_format_t alsa;
  const char* name;
  AsioLong host_type;
  int device_bytes;
  bool s24_in_32;  // S24_LE: 24 bits in the low three bytes of 32
};
const PcmFormat kPcmFormats[] = {
    {SND_PCM_FORMAT_S32_LE, "S32_LE", ASIOSTInt32LSB, 4, false},
    {SND_PCM_FORMAT_S24_3LE, "S24_3LE", ASIOSTInt24LSB, 3, false},
    {SND_PCM_FORMAT_S24_LE, "S24_LE", ASIOSTInt32LSB, 4, true},
    {SND_PCM_FORMAT_S16_LE, "S16_LE", ASIOSTInt16LSB, 2, false},
    {SND_PCM_FORMAT_FLOAT_LE, "FLOAT_LE", ASIOSTFloat32LSB, 4, false},
    {SND_PCM_FORMAT_FLOAT64_LE, "FLOAT64_LE", ASIOSTFloat64LSB, 8, false},
};

// The bytes field is what one channel contributes to one device frame, so a frame carries 8 x
// bytes DSD bits per channel.
struct DsdFormat {
  snd_pcm_format_t alsa;
  const char* name;
  int bytes;
  bool little;
};
const DsdFormat kDsdFormats[] = {
    {SND_PCM_FORMAT_DSD_U32_BE, "DSD_U32_BE", 4, false}, {SND_PCM_FORMAT_DSD_U32_LE, "DSD_U32_LE", 4, true},
    {SND_PCM_FORMAT_DSD_U16_BE, "DSD_U16_BE", 2, false}, {SND_PCM_FORMAT_DSD_U16_LE, "DSD_U16_LE", 2, true},
    {SND_PCM_FORMAT_DSD_U8, "DSD_U8", 1, false},
};

const int kPcmRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
const int kDsdMultiples[] = {64, 128, 256, 512};

// Queries answer from what query() found on its single look at the device. Streaming runs on one
// thread, started by do_start after configure() and joined by do_stop; while it lives, it alone
// moves audio to the device.
class AlsaDriver : public AsioDrvBase {
 public:
  AlsaDriver(const AsioGuid& clsid, const char* text) : AsioDrvBase(clsid, text) {
    device_ = settings().get("device", "hw:0,0");
    periods_ = static_cast<int>(settings().get_long("periods", 4));
    // prefill leaves one period free for the host, so at least one more is needed to hold silence
    // ahead of it.
    if (periods_ < 2) periods_ = 2;
    set_default_name("ALSA " + device_);
  }
  ~AlsaDriver() override {
    // The thread uses pcm_, so it has to be joined before the handle is closed.
    do_stop();
    if (pcm_) snd_pcm_close(pcm_);
  }

  // A PCM format is required even when the device offers DSD; without one, init fails.
  bool do_init() override {
    query();
    if (!pcm_fmt_) {
      set_error("the ALSA device cannot be opened or offers no usable format");
      return false;
    }
    return true;
  }
  bool dsd_capable() override {
    query();
    return dsd_fmt_ != nullptr && !dsd_multiples_.empty();
  }
  bool rate_supported(AsioLong format, double rate) override {
    query();
    // DSD rates are bit clocks, such as 64 x 44100 = 2822400, and are accepted whichever format is
    // asked about. PCM rates count only when the format is not DSD.
    for (int m : dsd_multiples_)
      if (rate == m * 44100.0) return true;
    if (format == kASIODSDFormat) return false;
    for (int r : pcm_rates_)
      if (rate == r) return true;
    return false;
  }
  AsioDrvBufferLimits buffer_limits(AsioLong format) override {
    query();
    if (format == kASIODSDFormat && dsd_fmt_) {
      // In DSD the host counts buffer sizes in bits per channel, the device in frames. With 4-byte
      // frames one frame is 32 bits, so the preferred 8192 bits are 256 frames, and sizes move in
      // steps of 32.
      const AsioLong bits = 8 * dsd_fmt_->bytes;
      return AsioDrvBufferLimits{static_cast<AsioLong>(period_min_) * bits, static_cast<AsioLong>(period_max_) * bits,
                                 clamp_period(8192 / bits) * bits, bits};
    }
    return AsioDrvBufferLimits{static_cast<AsioLong>(period_min_), static_cast<AsioLong>(period_max_),
                               clamp_period(512), 1};
  }
  AsioLong pcm_type() override {
    query();
    return pcm_fmt_ ? pcm_fmt_->host_type : ASIOSTInt32LSB;
  }
  AsioLong outputs() override {
    query();
    return outputs_;
  }

  ASIOError do_start() override {
    std::lock_guard<std::mutex> lk(thread_mu_);
    // A second start while the thread exists succeeds and leaves the running stream alone.
    if (thread_.joinable()) return ASE_OK;
    if (!configure()) return ASE_HWMalfunction;
    // Cleared before the thread exists, or a restart would see the flag left by the last stop and
    // end at once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return ASE_OK;
  }
  void do_stop() override {
    std::lock_guard<std::mutex> lk(thread_mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    // The thread never takes thread_mu_, so joining under the lock cannot deadlock with it.
    // Calling this from the callback thread itself would be a self-join, so stop must come from
    // another thread.
    thread_.join();
    if (pcm_) snd_pcm_drop(pcm_);
  }

 private:
  AsioLong clamp_period(long want) const {
    if (want < period_min_) want = static_cast<long>(period_min_);
    if (want > period_max_) want = static_cast<long>(period_max_);
    return static_cast<AsioLong>(want);
  }

  // Reads what the device offers, once.
  void query() {
    if (queried_) return;
    // Set before the open, so a device that was busy or absent is not tried again by this object.
    queried_ = true;
    // A busy device answers at once instead of holding the caller.
    if (snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
      pcm_ = nullptr;
      return;
    }
    // Back to blocking mode for streaming; non-blocking was wanted for the open alone.
    snd_pcm_nonblock(pcm_, 0);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm_, hw) < 0) return;
    unsigned ch_min = 0, ch_max = 0;
    snd_pcm_hw_params_get_channels_min(hw, &ch_min);
    snd_pcm_hw_params_get_channels_max(hw, &ch_max);
    // Stereo whenever the device's range includes it, else its smallest count: a range of 4 to 8
    // gives 4.
    unsigned ch = (ch_min <= 2 && ch_max >= 2) ? 2 : ch_min;
    if (ch < 1) ch = 2;
    if (ch > 8) ch = 8;
    outputs_ = static_cast<AsioLong>(ch);
    const std::string want_pcm = settings().get("format", "");
    // The first match in table order wins. A forced name has to match the table exactly; an
    // unknown one leaves the format unset, which makes do_init fail.
    for (const PcmFormat& f : kPcmFormats)
      if ((want_pcm.empty() || want_pcm == f.name) && snd_pcm_hw_params_test_format(pcm_, hw, f.alsa) == 0) {
        pcm_fmt_ = &f;
        break;
      }
    const std::string want_dsd = settings().get("dsdformat", "");
    for (const DsdFormat& f : kDsdFormats)
      if ((want_dsd.empty() || want_dsd == f.name) && snd_pcm_hw_params_test_format(pcm_, hw, f.alsa) == 0) {
        dsd_fmt_ = &f;
        break;
      }
    snd_pcm_uframes_t pmin = 0, pmax = 0;
    int dir = 0;
    snd_pcm_hw_params_get_period_size_min(hw, &pmin, &dir);
    snd_pcm_hw_params_get_period_size_max(hw, &pmax, &dir);
    period_min_ = pmin < 32 ? 32 : static_cast<long>(pmin);
    period_max_ = pmax > 65536 || pmax < static_cast<snd_pcm_uframes_t>(period_min_) ? 65536 : static_cast<long>(pmax);
    if (pcm_fmt_) {
      for (int r : kPcmRates) {
        snd_pcm_hw_params_t* t = nullptr;
        snd_pcm_hw_params_alloca(&t);
        // Each probe narrows a copy. Fixing a PCM format in hw itself would rule out the DSD
        // probes that start from it later.
        snd_pcm_hw_params_copy(t, hw);
        if (snd_pcm_hw_params_set_format(pcm_, t, pcm_fmt_->alsa) == 0 &&
            snd_pcm_hw_params_set_channels(pcm_, t, ch) == 0 && snd_pcm_hw_params_test_rate(pcm_, t, r, 0) == 0)
          pcm_rates_.push_back(r);
      }
    }
    if (dsd_fmt_) {
      for (int m : kDsdMultiples) {
        snd_pcm_hw_params_t* t = nullptr;
        snd_pcm_hw_params_alloca(&t);
        snd_pcm_hw_params_copy(t, hw);
        // The device's frame rate for this bit clock: 64 x 44100 / 32 = 88200 with 4-byte frames,
        // 352800 with single bytes.
        const unsigned r = static_cast<unsigned>(m * 44100 / (8 * dsd_fmt_->bytes));
        if (snd_pcm_hw_params_set_format(pcm_, t, dsd_fmt_->alsa) == 0 &&
            snd_pcm_hw_params_set_channels(pcm_, t, ch) == 0 && snd_pcm_hw_params_test_rate(pcm_, t, r, 0) == 0)
          dsd_multiples_.push_back(m);
      }
    }
  }

  bool configure() {
    if (!pcm_) return false;
    const bool dsd = format() == kASIODSDFormat;
    if (dsd && !dsd_fmt_) return false;
    snd_pcm_drop(pcm_);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // Bytes per channel in a device frame, not the size of the whole frame; that is this times
    // outputs_.
    frame_bytes_ = dsd ? dsd_fmt_->bytes : pcm_fmt_->device_bytes;
    period_frames_ = dsd ? static_cast<snd_pcm_uframes_t>(buffer_size() / (8 * dsd_fmt_->bytes))
                         : static_cast<snd_pcm_uframes_t>(buffer_size());
    const unsigned rate = dsd ? static_cast<unsigned>(this->rate() / (8 * dsd_fmt_->bytes))
                              : static_cast<unsigned>(this->rate());
    snd_pcm_uframes_t period = period_frames_;
    snd_pcm_uframes_t buffer = period_frames_ * static_cast<snd_pcm_uframes_t>(periods_);
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm_, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm_, hw, dsd ? dsd_fmt_->alsa : pcm_fmt_->alsa) < 0 ||
        snd_pcm_hw_params_set_channels(pcm_, hw, static_cast<unsigned>(outputs_)) < 0 ||
        snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0) < 0 ||
        snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer) < 0 || snd_pcm_hw_params(pcm_, hw) < 0) {
      set_error("the ALSA device refused the stream format");
      return false;
    }
    // One host half-buffer is written per period, so a merely near size will not do. The total
    // buffer may be rounded, and the size granted is kept in device_buffer_.
    if (period != period_frames_) {
      set_error("the ALSA device refused the period size");
      return false;
    }
    device_buffer_ = buffer;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm_, sw);
    snd_pcm_sw_params_set_avail_min(pcm_, sw, period_frames_);
    // Playback starts once the buffer is full. With 4 periods of 512, prefill queues 1536 frames
    // and the first host period brings it to 2048, which starts the device.
    snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer);
    snd_pcm_sw_params(pcm_, sw);
    dev_.assign(period_frames_ * static_cast<size_t>(outputs_) * static_cast<size_t>(frame_bytes_), 0);
    return snd_pcm_prepare(pcm_) == 0;
  }

  // Fills the device buffer (all but one period) with silence.
  void prefill() {
    // Zero bytes are silence in PCM but a full-scale offset in DSD, hence the idle pattern.
    const uint8_t idle = format() == kASIODSDFormat ? kDsdIdleByte : 0;
    std::memset(dev_.data(), idle, dev_.size());
    for (snd_pcm_uframes_t done = period_frames_; done < device_buffer_; done += period_frames_)
      if (snd_pcm_writei(pcm_, dev_.data(), period_frames_) < 0) break;
  }

  // One host half-buffer (planar, per created channel) into device frames.
  void interleave(int index) {
    const int outs = static_cast<int>(outputs_);
    const size_t frame = static_cast<size_t>(outs) * static_cast<size_t>(frame_bytes_);
    const bool dsd = format() == kASIODSDFormat;
    // Device channels for which the host created no buffer keep this silence.
    std::memset(dev_.data(), dsd ? kDsdIdleByte : 0, dev_.size());
    for (int i = 0; i < channels_created(); i++) {
      const int ch = static_cast<int>(channel_of(i));
      const uint8_t* src = half(i, index);
      uint8_t* dst = dev_.data() + static_cast<size_t>(ch) * static_cast<size_t>(frame_bytes_);
      for (snd_pcm_uframes_t k = 0; k < period_frames_; k++, dst += frame) {
        const uint8_t* s = src + k * static_cast<size_t>(frame_bytes_);
        if (dsd && dsd_fmt_->little) {
          // The host's bytes are in time order and the earliest belongs in the word's top byte,
          // which little-endian stores last: A B C D goes out as D C B A.
          for (int b = 0; b < frame_bytes_; b++) dst[b] = s[frame_bytes_ - 1 - b];
        } else if (!dsd && pcm_fmt_->s24_in_32) {
          int32_t v;
          std::memcpy(&v, s, 4);
          // Moves the top 24 bits into the low three bytes: 0x12345600 becomes 0x00123456. Going
          // through memcpy avoids any alignment demand on either buffer.
          v >>= 8;
          std::memcpy(dst, &v, 4);
        } else {
          std::memcpy(dst, s, static_cast<size_t>(frame_bytes_));
        }
      }
    }
  }

  void run() {
    prefill();
    int index = 0;
    while (!stop_.load()) {
      // The period event; a short time-out keeps stop prompt.
      int w = snd_pcm_wait(pcm_, 100);
      if (w == 0) continue;
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (w < 0 || avail < 0) {
        const int err = w < 0 ? w : static_cast<int>(avail);
        // Recovery from an underrun leaves the stream prepared but empty, so the silence has to be
        // queued again before it can reach the start threshold. If recovery fails, the pause keeps
        // the loop from spinning.
        if (snd_pcm_recover(pcm_, err, 1) < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        prefill();
        continue;
      }
      // Catches up when several periods are free: with 1600 frames available and periods of 512,
      // three rounds run and 64 remain.
      while (!stop_.load() && avail >= static_cast<snd_pcm_sframes_t>(period_frames_)) {
        // The host is called for this half before interleave copies it to the device.
        host_switch(index, false, 1.0);
        interleave(index);
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, dev_.data(), period_frames_);
        if (n < 0) {
          if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) == 0) prefill();
          break;
        }
        // Flipped only after a successful write, so the halves go 0, 1, 0, 1 and a failed write
        // asks for the same half again.
        index ^= 1;
        avail -= n;
      }
    }
  }

  std::string device_;
  int periods_ = 4;
  snd_pcm_t* pcm_ = nullptr;
  bool queried_ = false;
  const PcmFormat* pcm_fmt_ = nullptr;
  const DsdFormat* dsd_fmt_ = nullptr;
  std::vector<int> pcm_rates_;
  std::vector<int> dsd_multiples_;
  AsioLong outputs_ = 2;
  long period_min_ = 32, period_max_ = 65536;

  std::mutex thread_mu_;
  std::thread thread_;
  // Atomic because the stopping thread sets it while the callback thread polls it.
  std::atomic<bool> stop_{false};
  int frame_bytes_ = 4;
  snd_pcm_uframes_t period_frames_ = 0;
  snd_pcm_uframes_t device_buffer_ = 0;
  // One period of interleaved device frames, used by both prefill and interleave: 512 frames of
  // stereo S32_LE take 4096 bytes.
  std::vector<uint8_t> dev_;
};

// Gives null instead of throwing when there is no memory for the object.
AsioDrvBase* make_alsa(const AsioGuid& clsid, const char* settings) {
  return new (std::nothrow) AlsaDriver(clsid, settings);
}

}  // namespace

ASIO_DRV_ENTRY(make_alsa)
