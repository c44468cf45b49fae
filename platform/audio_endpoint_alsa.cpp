// ALSA endpoints. Exclusive mode opens the endpoint's PCM directly (a `hw:`
// device: no plug, no rate or format conversion, so a refused format stays
// refused); shared mode plays through the shared PCM (`default`), which
// converts. A poll thread per started client turns "the device has room for
// a period" into one event per period; the worker then writes with
// snd_pcm_writei from a staging buffer (GetBuffer/ReleaseBuffer).
#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/process_log.h"
#include "platform/audio_endpoint_backend.h"
#include "platform/platform_event.h"

namespace {

// Turns configured ALSA names into playback endpoints and runs one nonblocking PCM per client.
// Collection copies the settings under g_cfg_mu and builds endpoints, and a client made from one
// touches no device until its first query or open. Queries go through a cached probe handle, which
// open closes before it configures the real PCM. After start, control alternates: the poll thread
// sets the event and disarms itself, and commit writes the staging buffer and arms it again. Only
// the armed and quit flags pass between the two threads under the client's mutex.
std::mutex g_cfg_mu;
bool g_cfg_loaded = false;
std::vector<std::string> g_entries{"hw"};
std::string g_shared_pcm = "default";

// Replaces the whole configuration; the caller holds g_cfg_mu. A null list means "hw", while
// "none" or an empty string leaves no ALSA endpoints. The result counts entries, not devices, so
// "hw" counts as one however many cards it later expands to.
int set_entries_locked(const char* list, const char* shared) {
  g_cfg_loaded = true;
  g_entries.clear();
  std::string s = list ? list : "hw";
  if (s == "none") s.clear();
  size_t pos = 0;
  // Cuts at commas, trims blanks and drops empty pieces: "hw, default,," gives "hw" and "default".
  // After a trailing comma pos equals the string's size, which find and substr both accept, and
  // the missing next comma ends the loop.
  while (pos <= s.size() && !s.empty()) {
    size_t comma = s.find(',', pos);
    std::string e = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t b = e.find_first_not_of(" \t"), t = e.find_last_not_of(" \t");
    if (b != std::string::npos) g_entries.push_back(e.substr(b, t - b + 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  g_shared_pcm = (shared && shared[0]) ? shared : "default";
  return static_cast<int>(g_entries.size());
}

// Reads the environment on first use only. An explicit setter call marks the configuration as
// loaded too, so a later collection does not overwrite it.
void ensure_cfg_locked() {
  if (!g_cfg_loaded) set_entries_locked(std::getenv("SONAVEIL_ALSA_ENDPOINTS"), std::getenv("SONAVEIL_ALSA_SHARED"));
}

// Rate-limited log: first line, then every 1000th.
bool log_due(std::atomic<unsigned>& n) { return n.fetch_add(1, std::memory_order_relaxed) % 1000 == 0; }

snd_pcm_format_t alsa_format(const AudioFormat& f) {
  switch (aep_sample_kind(f)) {
    case AEP_KIND_F32: return SND_PCM_FORMAT_FLOAT_LE;
    case AEP_KIND_S32:
    case AEP_KIND_S32_24: return SND_PCM_FORMAT_S32_LE;  // 24 valid bits ride in the upper bytes
    case AEP_KIND_S24: return SND_PCM_FORMAT_S24_3LE;
    case AEP_KIND_S16: return SND_PCM_FORMAT_S16_LE;
    default: return SND_PCM_FORMAT_UNKNOWN;
  }
}

// Maps an ALSA error to a result and logs it. The counter is one static for all callers, so the
// 1-in-1000 limit covers failures of every kind and every client together.
AepResult fail_log(const char* what, const std::string& pcm, int err) {
  AepResult r = AudioEndpoint_AlsaResult(err);
  static std::atomic<unsigned> n{0};
  if (log_due(n)) write_logf("[ALSA] %s(%s): %s -> %s\n", what, pcm.c_str(), snd_strerror(err), AudioEndpoint_ResultName(r));
  return r;
}

// Restricts hw params to a format. Exclusive refuses any resampling.
int restrict_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const AudioFormat& f, bool exclusive) {
  snd_pcm_format_t af = alsa_format(f);
  if (af == SND_PCM_FORMAT_UNKNOWN) return -EINVAL;
  // Starts from the full configuration space and lets each setter below narrow it. The same params
  // object can therefore be used for one format after another without keeping limits from the
  // previous attempt.
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return err;
  if (exclusive && (err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 0)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, af)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(f.channels))) < 0) return err;
  // Direction 0 asks for exactly this rate, so a device that can only come close returns an error
  // instead of silently running at another speed.
  return snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(f.rate), 0);
}

// Owns up to two handles, the cached probe and the opened stream. The driving thread makes all
// calls on this object; the poll thread started by start() reads pcm_ and shares armed_ and quit_
// under mu_.
class AlsaClient final : public AudioClient {
 public:
  AlsaClient(std::string excl, std::string shared) : excl_(std::move(excl)), shared_(std::move(shared)) {}
  ~AlsaClient() override {
    close_probe();
    if (pcm_) snd_pcm_close(pcm_);
  }

  // A hw device takes samples unprocessed; there is nothing to switch.
  AepResult set_stream_options(unsigned) override { return AEP_OK; }

  AepResult is_format_supported(int mode, const AudioFormat& f, AudioFormat*) override {
    if (alsa_format(f) == SND_PCM_FORMAT_UNKNOWN) return AEP_E_UNSUPPORTED_FORMAT;
    if (pcm_) {
      // Opened already: only the format it runs is on offer.
      return (aep_sample_kind(f) == aep_sample_kind(format) && f.rate == format.rate && f.channels == format.channels)
                 ? AEP_OK
                 : AEP_E_UNSUPPORTED_FORMAT;
    }
    int err = 0;
    // The probe handle stays owned by the client and is reused for the next question about the
    // same name, so it must not be closed here.
    snd_pcm_t* p = probe(mode == AEP_EXCLUSIVE ? excl_ : shared_, &err);
    if (!p) return AudioEndpoint_AlsaResult(err);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    err = restrict_format(p, hw, f, mode == AEP_EXCLUSIVE);
    return err < 0 ? AEP_E_UNSUPPORTED_FORMAT : AEP_OK;
  }

  AepResult get_mix_format(AudioFormat* out) override {
    int err = 0;
    snd_pcm_t* p = probe(shared_, &err);
    if (!p) return fail_log("open", shared_, err);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    AudioFormat m{48000, 2, 32, 32, 1, 1, 3};
    // What the system mixer takes best: float, then 32 and 16 bits, stereo, near 48 kHz.
    const AudioFormat tries[] = {{0, 2, 32, 32, 1, 1, 3}, {0, 2, 32, 32, 0, 1, 3}, {0, 2, 16, 16, 0, 1, 3}};
    bool found = false;
    // Each attempt begins with a fresh parameter space. A refused step moves on to the next sample
    // format, and the first format that passes all steps wins, with the channel count and rate the
    // device actually settled on.
    for (const AudioFormat& t : tries) {
      if (snd_pcm_hw_params_any(p, hw) < 0) break;
      if (snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) continue;
      if (snd_pcm_hw_params_set_format(p, hw, alsa_format(t)) < 0) continue;
      unsigned ch = 2;
      if (snd_pcm_hw_params_set_channels_near(p, hw, &ch) < 0) continue;
      unsigned rate = 48000;
      int dir = 0;
      if (snd_pcm_hw_params_set_rate_near(p, hw, &rate, &dir) < 0) continue;
      m = t;
      m.rate = static_cast<int>(rate);
      m.channels = static_cast<int>(ch);
      found = true;
      break;
    }
    if (!found) return AEP_E_UNSUPPORTED_FORMAT;
    *out = m;
    return AEP_OK;
  }

  AepResult get_device_period(int64_t* def, int64_t* mn) override {
    snd_pcm_t* p = pcm_;
    if (!p) {
      int err = 0;
      p = probe(excl_, &err);
      if (!p) return AudioEndpoint_AlsaResult(err);
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned us = 0;
    int dir = 0;
    // An opened PCM has one fixed configuration, so the minimum read below is its actual period. A
    // probe handle has none yet and reports the smallest period the device could do.
    if (pcm_) {
      snd_pcm_hw_params_current(p, hw);
    } else {
      snd_pcm_hw_params_any(p, hw);
    }
    // ALSA answers in microseconds and the interface wants 100-ns units, hence the factor 10
    // below: 2667 us becomes 26670, while 500 us would give 5000 and is raised to 10000.
    snd_pcm_hw_params_get_period_time_min(hw, &us, &dir);
    // Below 1 ms the wake-ups cost more than they save; 10 ms is the usual default.
    *mn = std::max<int64_t>(static_cast<int64_t>(us) * 10, 10000);
    *def = std::max<int64_t>(*mn, 100000);
    return AEP_OK;
  }

  AepResult open(int mode, int64_t buffer_hns, int64_t, const AudioFormat& f) override {
    const bool excl = mode == AEP_EXCLUSIVE;
    const std::string& name = excl ? excl_ : shared_;
    if (buffer_hns == 0) return AEP_E_BUFFER_SIZE_ERROR;  // ALSA needs a size to ask for
    close_probe();  // a hw device opens once: the probe would make us our own "in use"
    snd_pcm_t* p = nullptr;
    int err = snd_pcm_open(&p, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return fail_log("open", name, err);
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    err = restrict_format(p, hw, f, excl);
    if (err < 0) {
      snd_pcm_close(p);
      return AEP_E_UNSUPPORTED_FORMAT;
    }
    snd_pcm_uframes_t period = 0, buffer = 0;
    int dir = 0;
    if (excl) {
      // The requested duration becomes the period, not the whole buffer: 3 ms at 48000 Hz is 144
      // frames. If the device's nearest choice is 128, the open is refused below with
      // aligned_frames = 128, so that the caller can retry with a matching duration.
      const snd_pcm_uframes_t want = aep_frames_of(buffer_hns, f.rate);
      period = want;
      err = snd_pcm_hw_params_set_period_size_near(p, hw, &period, &dir);
      if (err < 0 || period == 0) {
        snd_pcm_close(p);
        return err < 0 ? fail_log("period", name, err) : AEP_E_BUFFER_SIZE_ERROR;
      }
      if (period != want) {
        // The device keeps its own period grid: tell the caller the nearest size.
        aligned_frames = static_cast<uint32_t>(period);
        snd_pcm_close(p);
        return AEP_E_BUFFER_SIZE_NOT_ALIGNED;
      }
      // Two periods let one play while the next is being written. The size is a wish; the values
      // the device really granted are read back after the parameters are installed.
      buffer = 2 * period;
      err = snd_pcm_hw_params_set_buffer_size_near(p, hw, &buffer);
    } else {
      // Shared mode takes a 10 ms period (480 frames at 48000 Hz) whatever the caller asked, and
      // accepts the nearest one. The requested duration only sizes the buffer, which is raised to
      // at least two periods.
      period = std::max<snd_pcm_uframes_t>(1, aep_frames_of(100000, f.rate));
      snd_pcm_hw_params_set_period_size_near(p, hw, &period, &dir);
      buffer = std::max<snd_pcm_uframes_t>(2 * period, aep_frames_of(buffer_hns, f.rate));
      err = snd_pcm_hw_params_set_buffer_size_near(p, hw, &buffer);
    }
    if (err >= 0) err = snd_pcm_hw_params(p, hw);
    if (err < 0) {
      snd_pcm_close(p);
      return fail_log("hw_params", name, err);
    }
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_sw_params_current(p, sw);
    snd_pcm_sw_params_get_boundary(sw, &boundary);
    // Makes poll report the PCM as writable only once a full period of room exists, which is what
    // gives the poll thread its one wake-up per period.
    snd_pcm_sw_params_set_avail_min(p, sw, period);
    // Started explicitly after the prefill, as the caller expects.
    snd_pcm_sw_params_set_start_threshold(p, sw, boundary);
    // Room equal to the whole buffer means nothing is queued, so the PCM stops with an underrun at
    // that point and write_all gets the error that triggers recovery.
    snd_pcm_sw_params_set_stop_threshold(p, sw, buffer);
    if ((err = snd_pcm_sw_params(p, sw)) < 0) {
      snd_pcm_close(p);
      return fail_log("sw_params", name, err);
    }
    // Ownership passes to the client only here. Each failure above closes p itself, so a refused
    // open leaves pcm_ null and the client can be opened again.
    pcm_ = p;
    frame_bytes_ = AudioFormat_FrameBytes(f);
    period_ = static_cast<uint32_t>(period);
    bufsize_ = static_cast<uint32_t>(buffer);
    // Exclusive callers fill one period per event, so they are told the period, although the
    // device buffer behind it is normally twice as long. Shared callers see the full buffer and
    // work out their room from padding.
    buffer_frames = excl ? period_ : bufsize_;
    staging_.assign(static_cast<size_t>(bufsize_) * frame_bytes_, 0);
    write_logf("[ALSA] %s opened: %d Hz, %d ch, %s, period %u, buffer %u frames\n", name.c_str(), f.rate,
               f.channels, snd_pcm_format_name(alsa_format(f)), period_, bufsize_);
    return AEP_OK;
  }

  AepResult padding(uint32_t* frames) override {
    // snd_pcm_avail gives free frames, so the queue is the rest of the buffer: 960 frames with 480
    // free leaves 480 queued. Free counts at or above the buffer size are taken as an empty queue,
    // which keeps the unsigned subtraction from wrapping.
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
    if (avail == -EPIPE || avail == -ESTRPIPE) {
      *frames = 0;  // ran dry; the next write recovers
      return AEP_OK;
    }
    if (avail < 0) return fail_log("avail", excl_, static_cast<int>(avail));
    *frames = avail >= static_cast<snd_pcm_sframes_t>(bufsize_) ? 0 : bufsize_ - static_cast<uint32_t>(avail);
    return AEP_OK;
  }

  AepResult buffer(uint32_t frames, uint8_t** data) override {
    // Checks against the whole device buffer, which is also the size of the staging memory, and
    // not against the room free right now. If the device is fuller than that, the write in commit
    // waits for space.
    if (frames > bufsize_) return AEP_E_BUFFER_TOO_LARGE;
    *data = staging_.data();
    return AEP_OK;
  }

  AepResult commit(uint32_t frames) override {
    AepResult r = write_all(frames);
    // Arms even when the write failed. Without it the poll thread would stay asleep and the worker
    // would get no further event.
    arm();
    return r;
  }

  AepResult start() override {
    int err = snd_pcm_start(pcm_);
    // A start error is ignored if the PCM is running anyway, since the wanted state has been
    // reached.
    if (err < 0 && snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING) return fail_log("start", excl_, err);
    int n = snd_pcm_poll_descriptors_count(pcm_);
    fds_.assign(static_cast<size_t>(std::max(n, 0)), pollfd{});
    if (n > 0) snd_pcm_poll_descriptors(pcm_, fds_.data(), static_cast<unsigned>(n));
    {
      // Both flags must be set before the thread exists: quit_ may still be true from an earlier
      // stop and would end the loop at once. Arming here lets the first event follow the prefill
      // without another commit.
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = false;
      armed_ = true;
    }
    poller_ = std::thread([this] { poll_loop(); });
    return AEP_OK;
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    // The join comes before drop and prepare, so the poll thread no longer uses the PCM when its
    // state changes. The 20 ms poll timeout bounds how long the thread takes to notice quit_.
    // Prepare then leaves the PCM ready for a new prefill.
    poller_.join();
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
  }

  AepResult reset() override { return AEP_OK; }  // Stop already dropped the queue

 private:
  // One probing handle per client: a rate probe asks up to 100 questions.
  snd_pcm_t* probe(const std::string& name, int* err) {
    if (probe_ && probe_name_ == name) return probe_;
    close_probe();
    *err = snd_pcm_open(&probe_, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (*err < 0) {
      probe_ = nullptr;
      return nullptr;
    }
    probe_name_ = name;
    return probe_;
  }
  void close_probe() {
    if (probe_) snd_pcm_close(probe_);
    probe_ = nullptr;
  }

  AepResult write_all(uint32_t frames) {
    const uint8_t* src = staging_.data();
    uint32_t left = frames;
    // Counts full-buffer waits and underrun recoveries together and is not reset by progress. With
    // 100 ms per wait, a stalled device gives AEP_E_IO after about two seconds instead of blocking
    // the worker for good.
    int waits = 0;
    bool restart = false;
    while (left > 0) {
      snd_pcm_sframes_t w = snd_pcm_writei(pcm_, src, left);
      if (w >= 0) {
        left -= static_cast<uint32_t>(w);
        src += static_cast<size_t>(w) * frame_bytes_;
        continue;
      }
      if (w == -EAGAIN) {
        if (++waits > 20) return AEP_E_IO;
        snd_pcm_wait(pcm_, 100);
        continue;
      }
      if (w == -EPIPE || w == -ESTRPIPE) {
        // The device ran dry (the stream was late): start over from this buffer.
        static std::atomic<unsigned> n{0};
        if (log_due(n)) write_logf("[ALSA] %s: xrun, recovering\n", excl_.c_str());
        int err = snd_pcm_recover(pcm_, static_cast<int>(w), 1);
        if (err < 0) return fail_log("recover", excl_, err);
        // Recovery leaves the PCM prepared, and the start threshold keeps writes from starting it.
        // A stream that was playing must therefore be started by hand after the loop; during the
        // prefill started is false and the PCM stays stopped.
        restart = started;
        if (++waits > 20) return AEP_E_IO;
        continue;
      }
      return fail_log("writei", excl_, static_cast<int>(w));
    }
    // The state is checked because recovery from a suspend can resume the PCM directly, and then
    // no start is needed.
    if (restart && snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
      int err = snd_pcm_start(pcm_);
      if (err < 0) return fail_log("start", excl_, err);
    }
    return AEP_OK;
  }

  void arm() {
    std::lock_guard<std::mutex> lk(mu_);
    armed_ = true;
    cv_.notify_all();
  }

  void poll_loop() {
    PlatformThread_SetName("alsa-period");
    PlatformRtToken rt{};
    PlatformThread_EnterProAudio(&rt, "[ALSA]");
    // poll writes its results into the array, so the thread works on its own copy.
    std::vector<pollfd> fds = fds_;
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        // Sleeps until a commit has answered the last event. Without this wait a writable device
        // would make poll return at once, again and again, while the worker is still rendering.
        cv_.wait(lk, [this] { return quit_ || armed_; });
        if (quit_) break;
      }
      unsigned short revents = 0;
      if (!fds.empty()) {
        int r = poll(fds.data(), static_cast<nfds_t>(fds.size()), 20);
        // A timeout or an interrupted poll goes back to the wait above, where quit_ is checked
        // again.
        if (r <= 0) continue;
        snd_pcm_poll_descriptors_revents(pcm_, fds.data(), static_cast<unsigned>(fds.size()), &revents);
      } else {
        revents = POLLOUT;
      }
      // POLLERR counts as a wake-up as well: after an underrun the worker must get its event,
      // because its next write is what recovers the device.
      if (!(revents & (POLLOUT | POLLERR))) continue;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (quit_) break;
        // Disarms before the event is set. In the opposite order a quick commit could arm in
        // between and have its flag wiped here, and the stream would stall.
        armed_ = false;
      }
      PlatformEvent_Set(event);
    }
    PlatformThread_LeaveProAudio(&rt);
  }

  std::string excl_, shared_;
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_t* probe_ = nullptr;
  std::string probe_name_;
  int frame_bytes_ = 0;
  uint32_t period_ = 0, bufsize_ = 0;
  std::vector<uint8_t> staging_;
  std::vector<pollfd> fds_;
  std::thread poller_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool quit_ = false;
};

class AlsaEndpoint final : public AudioEndpoint {
 public:
  AlsaEndpoint(const std::string& pcm, const std::string& name, const std::string& shared) : pcm_(pcm), shared_(shared) {
    AudioEndpoint_CopyUtf8(info.id, sizeof info.id, pcm.c_str());
    AudioEndpoint_CopyUtf8(info.name, sizeof info.name, name.c_str());
    info.backend = AEP_BACKEND_ALSA;
  }
  AudioClient* activate(AepResult* res) override {
    *res = AEP_OK;
    // Makes the client without opening the PCM, so a busy or unplugged device shows up at the
    // first query or open and not here. The caller receives a raw pointer and owns it.
    return new AlsaClient(pcm_, shared_);
  }

 private:
  std::string pcm_, shared_;
};

void collect_hw(AudioEndpointList& out, const std::string& shared) {
  int card = -1;
  // ALSA's iterators start from -1 and return to -1 after the last item, which ends both this loop
  // and the device loop below. Only control handles are opened, so a card whose PCM is busy can
  // still be listed.
  while (snd_card_next(&card) == 0 && card >= 0) {
    char ctl_name[32];
    std::snprintf(ctl_name, sizeof ctl_name, "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ctl_name, 0) < 0) continue;
    snd_ctl_card_info_t* ci = nullptr;
    snd_ctl_card_info_alloca(&ci);
    std::string card_name = ctl_name;
    if (snd_ctl_card_info(ctl, ci) == 0) card_name = snd_ctl_card_info_get_name(ci);
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_t* pi = nullptr;
      snd_pcm_info_alloca(&pi);
      snd_pcm_info_set_device(pi, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(pi, 0);
      snd_pcm_info_set_stream(pi, SND_PCM_STREAM_PLAYBACK);
      if (snd_ctl_pcm_info(ctl, pi) < 0) continue;  // capture-only device
      char id[32];
      std::snprintf(id, sizeof id, "hw:%d,%d", card, dev);
      std::string name = card_name + ": " + snd_pcm_info_get_name(pi) + " (" + id + ")";
      out.push_back(std::make_unique<AlsaEndpoint>(id, name, shared));
    }
    snd_ctl_close(ctl);
  }
}

}  // namespace

void aep_alsa_collect(AudioEndpointList& out) {
  std::vector<std::string> entries;
  std::string shared;
  {
    // Copies the settings and releases the lock before the cards are enumerated, so slow device
    // access does not block a caller changing the configuration.
    std::lock_guard<std::mutex> lk(g_cfg_mu);
    ensure_cfg_locked();
    entries = g_entries;
    shared = g_shared_pcm;
  }
  for (const std::string& e : entries) {
    // Only the word "hw" expands to the cards' playback devices. Any other entry, such as
    // "hw:1,0", becomes one endpoint under that exact name, without a check that it exists.
    if (e == "hw") collect_hw(out, shared);
    else out.push_back(std::make_unique<AlsaEndpoint>(e, "ALSA " + e, shared));
  }
}

int AudioEndpoint_SetAlsaEndpoints(const char* list, const char* shared_pcm) {
  std::lock_guard<std::mutex> lk(g_cfg_mu);
  // A null list goes back to the environment, and the shared name does too unless one is given.
  // With a list but a null shared name, the shared PCM becomes "default" and the environment is
  // not consulted.
  if (!list)
    return set_entries_locked(std::getenv("SONAVEIL_ALSA_ENDPOINTS"),
                              shared_pcm ? shared_pcm : std::getenv("SONAVEIL_ALSA_SHARED"));
  return set_entries_locked(list, shared_pcm);
}

int AudioEndpoint_AlsaFormat(const AudioFormat* fmt) {
  if (!fmt) return -1;
  snd_pcm_format_t f = alsa_format(*fmt);
  return f == SND_PCM_FORMAT_UNKNOWN ? -1 : static_cast<int>(f);
}

// Takes ALSA's negative errno values; zero and positive values, such as frame counts, are success.
// Errors that mean the device is gone are kept apart from stream trouble like EPIPE, so callers
// can tell a lost endpoint from a failed transfer.
AepResult AudioEndpoint_AlsaResult(int alsa_err) {
  if (alsa_err >= 0) return AEP_OK;
  switch (-alsa_err) {
    case EBUSY: return AEP_E_DEVICE_IN_USE;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN: return AEP_E_DEVICE_INVALIDATED;
    case EINVAL: return AEP_E_UNSUPPORTED_FORMAT;
    case ENOMEM: return AEP_E_OUT_OF_MEMORY;
    case EPIPE:
    case ESTRPIPE:
    case EIO:
    case EBADFD:
    case EAGAIN: return AEP_E_IO;
    default: return AEP_E_FAIL;
  }
}
