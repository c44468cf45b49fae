// The SDL adapter's mixer against SDL's disk audio driver, which writes every
// block the device plays to a file: what the post-mix callback does is what
// reaches the "device", from the very first block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/quit_watchdog.h"
#include "platform/sdl3.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<int> g_bad_spec{0};

void fill_quarter(void* userdata, MIX_Mixer*, const SDL_AudioSpec* spec, float* pcm, int samples) {
  if (!spec || spec->format != SDL_AUDIO_F32 || spec->channels != 2 || samples % 2) g_bad_spec++;
  // What arrives is the master-gained mix (silence here); we overwrite it.
  float v = *static_cast<float*>(userdata);
  for (int i = 0; i < samples; i++) pcm[i] = v;
  g_calls++;
}

// The file's floats, the first `most` of them at the most.
std::vector<float> read_floats(const std::string& path, size_t most = SIZE_MAX) {
  std::ifstream f(path, std::ios::binary);
  std::vector<float> out;
  float v;
  while (out.size() < most && f.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
  return out;
}

// SDL's disk driver writing to `out`, one block a millisecond.
void use_disk_audio(const std::string& out) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "1", 1);
}

void leave_disk_audio() {
  unsetenv("SDL_DISKAUDIOFILE");
  unsetenv("SDL_DISKAUDIODELAY");
  setenv("SDL_AUDIODRIVER", "dummy", 1);
}

}  // namespace

TEST(SdlAdapterMixer, PostMixSeesEveryBlockInFloatAtTheRealRate) {
  char tmpl[] = "/tmp/sonaveil_disk_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string out = dir + "/out.raw";
  use_disk_audio(out);
  ASSERT_TRUE(SDL_Init(SDL_INIT_AUDIO)) << SDL_GetError();
  ASSERT_TRUE(MIX_Init());

  static float level = 0.25f;
  // Registered right after the device opens, as start-up does: the adapter's
  // own hook is in place before the device starts, so no block escapes.
  SDL_AudioSpec spec{SDL_AUDIO_F32, 2, 352800};
  MIX_Mixer* m = MIX_CreateMixerDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec);
  ASSERT_NE(m, nullptr) << SDL_GetError();
  ASSERT_TRUE(MIX_SetPostMixCallback(m, fill_quarter, &level));
  SDL_AudioSpec got{};
  ASSERT_TRUE(MIX_GetMixerFormat(m, &got));
  EXPECT_EQ(got.freq, 352800);
  EXPECT_EQ(got.channels, 2);
  EXPECT_EQ(got.format, SDL_AUDIO_F32);

  // Gains above 1.0 are kept, not clamped.
  MIX_Track* t = MIX_CreateTrack(m);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(MIX_SetTrackGain(t, 1.5f));
  EXPECT_FLOAT_EQ(MIX_GetTrackGain(t), 1.5f);
  EXPECT_TRUE(MIX_SetMasterGain(m, 2.0f));
  EXPECT_FLOAT_EQ(MIX_GetMasterGain(m), 2.0f);
  EXPECT_FALSE(MIX_SetTrackGain(t, -1.0f));

  // A second device is refused (one mixer per process).
  EXPECT_EQ(MIX_CreateMixerDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec), nullptr);

  for (int i = 0; i < 200 && g_calls.load() < 4; i++) SDL_Delay(5);
  MIX_DestroyTrack(t);
  MIX_DestroyMixer(m);
  MIX_Quit();
  SDL_Quit();
  leave_disk_audio();

  EXPECT_GE(g_calls.load(), 4);
  EXPECT_EQ(g_bad_spec.load(), 0);
  std::vector<float> samples = read_floats(out);
  ASSERT_GT(samples.size(), 1000u);
  // The first blocks may be written before the callback was registered, and
  // the device may play the blocks in flight while it closes as silence (SDL
  // fills a block of a device paused for closing with zeros, and the adapter
  // unhooks itself just before closing): two blocks of 4096 stereo frames at
  // the most. Between the two, every value is exactly what the hook wrote.
  size_t first = 0;
  while (first < samples.size() && samples[first] == 0.0f) first++;
  ASSERT_LT(first, samples.size());
  size_t last = samples.size();
  while (last > first && samples[last - 1] == 0.0f) last--;
  EXPECT_LE(samples.size() - last, 2u * 4096 * 2);
  EXPECT_GE(last - first, 3u * 4096 * 2);  // the hook's blocks before the close
  for (size_t i = first; i < last; i++) ASSERT_EQ(samples[i], 0.25f) << i << " of " << samples.size();
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A mixer on SDL's disk driver whose hook writes 0.25 (g_calls counts its
// blocks), and a stream format of the default device.
class SdlAdapterMixerRest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sonaveil_disk_XXXXXX";
    dir_ = mkdtemp(tmpl);
    use_disk_audio(dir_ + "/out.raw");
    ASSERT_TRUE(SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO)) << SDL_GetError();
    ASSERT_TRUE(MIX_Init());
    m_ = MIX_CreateMixerDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec_);
    ASSERT_NE(m_, nullptr) << SDL_GetError();
    ASSERT_TRUE(MIX_SetPostMixCallback(m_, fill_quarter, &level_));
  }
  void TearDown() override {
    if (st_) SDL_DestroyAudioStream(st_);
    if (m_) MIX_DestroyMixer(m_);
    MIX_Quit();
    SDL_Quit();
    leave_disk_audio();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // True once the hook has run more than `above` blocks in all.
  static bool wait_calls(int above) {
    for (int i = 0; i < 2000 && g_calls.load() <= above; i++) SDL_Delay(5);
    return g_calls.load() > above;
  }
  void open_stream() {
    st_ = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec_, nullptr, nullptr);
    ASSERT_NE(st_, nullptr) << SDL_GetError();
  }
  // Bytes the disk driver has written to `path` (it starts the file afresh
  // when the device opens).
  static long long file_bytes(const std::string& path) {
    struct stat sb {};
    return stat(path.c_str(), &sb) == 0 ? (long long)sb.st_size : -1;
  }
  // The frame loop's part: sleeps until woken, while the device rests.
  bool wait_awake() {
    SDL_Event e;
    for (int i = 0; i < 200 && MIX_DeviceResting(m_); i++) {
      while (SDL_PollEvent(&e)) {
      }
      SDL_AdapterWaitEvent(nullptr, 100);
    }
    while (SDL_PollEvent(&e)) {
    }
    SDL_AdapterWaitEvent(nullptr, 0);  // a wake taken early is not left for a later sleep
    return !MIX_DeviceResting(m_);
  }
  static inline float level_ = 0.25f;
  std::string dir_;
  SDL_AudioSpec spec_{SDL_AUDIO_F32, 2, 48000};
  MIX_Mixer* m_ = nullptr;
  SDL_AudioStream* st_ = nullptr;
};

// A resting device calls neither the mix nor the hook (the disk driver goes
// on writing silence); opening a stream of the default device wakes it.
TEST_F(SdlAdapterMixerRest, ARestingDeviceRunsNoHookUntilAStreamWakesIt) {
  ASSERT_TRUE(wait_calls(g_calls.load() + 2));
  EXPECT_FALSE(MIX_DeviceResting(m_));
  ASSERT_TRUE(MIX_SetDeviceResting(m_, true));
  EXPECT_TRUE(MIX_DeviceResting(m_));
  const int at_rest = g_calls.load();
  const long long written = file_bytes(dir_ + "/out.raw");
  SDL_Delay(200);  // the disk driver would have played dozens of blocks
  EXPECT_EQ(g_calls.load(), at_rest) << "no hook while resting";
  // A paused device's thread went on playing silence; a resting one is
  // closed, so SDL's audio thread does no work at all.
  EXPECT_EQ(file_bytes(dir_ + "/out.raw"), written) << "the device plays nothing while resting";
  open_stream();
  EXPECT_FALSE(MIX_DeviceResting(m_)) << "a stream of the default device wakes it";
  EXPECT_TRUE(wait_calls(at_rest + 2));
}

// While a stream of the default device plays through the mixer the device
// does not rest; paused, the stream lets it rest, and resumed it wakes it.
TEST_F(SdlAdapterMixerRest, APlayingStreamOfTheDefaultDeviceKeepsItAwake) {
  open_stream();
  ASSERT_TRUE(SDL_ResumeAudioStreamDevice(st_));
  EXPECT_FALSE(MIX_SetDeviceResting(m_, true)) << "a playing stream keeps the device awake";
  EXPECT_FALSE(MIX_DeviceResting(m_));
  EXPECT_TRUE(wait_calls(g_calls.load() + 2));

  ASSERT_TRUE(SDL_PauseAudioStreamDevice(st_));
  ASSERT_TRUE(MIX_SetDeviceResting(m_, true));
  EXPECT_TRUE(MIX_DeviceResting(m_));
  const int at_rest = g_calls.load();
  SDL_Delay(200);
  EXPECT_EQ(g_calls.load(), at_rest) << "no hook while resting";
  ASSERT_TRUE(SDL_ResumeAudioStreamDevice(st_));
  EXPECT_FALSE(MIX_DeviceResting(m_)) << "resuming the stream wakes the device";
  EXPECT_TRUE(wait_calls(at_rest + 2));
}

// A stream resumed on another thread ends the rest at once: the frame
// loop's sleep ends for it and the device plays again.
TEST_F(SdlAdapterMixerRest, AStreamOnAnotherThreadWakesARestingDevice) {
  open_stream();
  ASSERT_TRUE(MIX_SetDeviceResting(m_, true));
  const int at_rest = g_calls.load();
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
  }
  SDL_AudioStream* st = st_;
  std::thread other([st] {
    SDL_Delay(50);
    SDL_ResumeAudioStreamDevice(st);
  });
  const auto t0 = std::chrono::steady_clock::now();
  SDL_AdapterWaitEvent(nullptr, 20000);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  other.join();
  EXPECT_LT(waited, 10.0) << "the wake ends the frame loop's sleep";
  while (SDL_PollEvent(&e)) {
  }
  SDL_AdapterWaitEvent(nullptr, 0);  // the wake is not left for a later sleep
  EXPECT_FALSE(MIX_DeviceResting(m_));
  EXPECT_TRUE(wait_calls(at_rest + 2)) << "the device plays again";
}

// What plays after a rest reaches the reopened device from its first
// sample, whether the stream resumes on the thread that laid the device to
// rest or on another one (woken through the frame loop's sleep).
TEST_F(SdlAdapterMixerRest, APlayAfterRestSoundsFromItsFirstSample) {
  static float silent = 0.0f;
  ASSERT_TRUE(MIX_SetPostMixCallback(m_, fill_quarter, &silent));
  open_stream();
  constexpr int kFrames = 3000;  // less than a block, more than a few
  std::vector<float> ramp(2 * kFrames);
  for (int f = 0; f < kFrames; f++) ramp[2 * f] = -(ramp[2 * f + 1] = (float)(f + 1) / (kFrames + 1));
  for (bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "resumed on another thread" : "resumed on the resting thread");
    ASSERT_TRUE(MIX_SetDeviceResting(m_, true));
    const std::string out = dir_ + (other_thread ? "/after_other.raw" : "/after_own.raw");
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);  // the reopened device writes here
    ASSERT_TRUE(SDL_PutAudioStreamData(st_, ramp.data(), (int)(ramp.size() * sizeof(float))));
    if (other_thread) {
      std::thread resumer([this] { SDL_ResumeAudioStreamDevice(st_); });
      resumer.join();
      EXPECT_TRUE(wait_awake());
    } else {
      ASSERT_TRUE(SDL_ResumeAudioStreamDevice(st_)) << SDL_GetError();
      EXPECT_FALSE(MIX_DeviceResting(m_));
    }
    // The device's first blocks: the ramp, after silence at the most.
    constexpr size_t kHead = 8 * 4096 * 2;
    std::vector<float> s;
    for (int i = 0; i < 2000 && s.size() < kHead; i++, SDL_Delay(5)) s = read_floats(out, kHead);
    size_t first = 0;
    while (first < s.size() && s[first] == 0.0f) first++;
    ASSERT_GE(s.size(), first + ramp.size()) << "the ramp did not reach the device in its first blocks";
    for (size_t i = 0; i < ramp.size(); i++) ASSERT_EQ(s[first + i], ramp[i]) << "sample " << i;
    EXPECT_EQ(first % 2, 0u);
    ASSERT_TRUE(SDL_PauseAudioStreamDevice(st_));
  }
}

// Rest and wake, over and over, every way a wake comes, while another thread
// stops and asks the tracks under a lock of its own that the resting thread
// takes too between frames (as the DLNA lock is taken): no deadlock, no race,
// and the tracks made while resting work once the device is back.
TEST_F(SdlAdapterMixerRest, RepeatedRestsAndWakesKeepTheTracks) {
  open_stream();
  MIX_Track* before = MIX_CreateTrack(m_);
  ASSERT_NE(before, nullptr);
  std::mutex other_lock;
  std::atomic<bool> stop{false};
  std::atomic<int> other_calls{0};
  std::thread other([&] {
    while (!stop.load()) {
      std::lock_guard<std::mutex> hold(other_lock);
      MIX_StopTrack(before, 0);
      EXPECT_FALSE(MIX_TrackPlaying(before));
      MIX_PauseAllTracks(m_);
      MIX_ResumeAllTracks(m_);
      other_calls++;
    }
  });
  std::vector<MIX_Track*> made;
  for (int cycle = 0; cycle < 24; cycle++) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(MIX_SetDeviceResting(m_, true)) << SDL_GetError();
    if (cycle % 4 == 0) made.push_back(MIX_CreateTrack(m_));
    EXPECT_FALSE(MIX_TrackPlaying(before));
    EXPECT_TRUE(MIX_StopTrack(before, 0));
    { std::lock_guard<std::mutex> barrier(other_lock); }
    const int at_rest = g_calls.load();
    switch (cycle % 3) {
      case 0:
        ASSERT_TRUE(MIX_SetDeviceResting(m_, false)) << SDL_GetError();
        break;
      case 1:
        ASSERT_TRUE(SDL_ResumeAudioStreamDevice(st_)) << SDL_GetError();
        break;
      case 2: {
        std::thread resumer([this] { SDL_ResumeAudioStreamDevice(st_); });
        resumer.join();
        break;
      }
    }
    ASSERT_TRUE(wait_awake());
    ASSERT_TRUE(wait_calls(at_rest + 1)) << "the hook runs again";
    ASSERT_TRUE(SDL_PauseAudioStreamDevice(st_));
    { std::lock_guard<std::mutex> barrier(other_lock); }
  }
  stop.store(true);
  other.join();
  EXPECT_GT(other_calls.load(), 0);
  for (MIX_Track* t : made) {
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(MIX_SetTrackGain(t, 0.5f));
    EXPECT_TRUE(MIX_StopTrack(t, 0));
    EXPECT_FALSE(MIX_TrackPlaying(t));
    MIX_DestroyTrack(t);
  }
  MIX_DestroyTrack(before);
  EXPECT_FALSE(MIX_DeviceResting(m_));
}

// A device that will not reopen is an error where a play asks for it (the
// stream's resume fails, the device still rests), never a play that is
// silently not heard; once the device opens again, it wakes.
TEST_F(SdlAdapterMixerRest, AFailedReopenIsAnErrorAndIsTriedAgain) {
  open_stream();
  ASSERT_TRUE(MIX_SetDeviceResting(m_, true));
  setenv("SDL_DISKAUDIOFILE", (dir_ + "/no such folder/out.raw").c_str(), 1);
  EXPECT_FALSE(SDL_ResumeAudioStreamDevice(st_));
  EXPECT_NE(std::string(SDL_GetError()).find("could not be reopened"), std::string::npos) << SDL_GetError();
  EXPECT_TRUE(SDL_AudioStreamDevicePaused(st_)) << "a stream that cannot play stays paused";
  EXPECT_TRUE(MIX_DeviceResting(m_));
  // A new stream opens (paused) and asks for the device, which stays closed.
  SDL_AudioStream* second = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec_, nullptr, nullptr);
  ASSERT_NE(second, nullptr) << SDL_GetError();
  EXPECT_TRUE(MIX_DeviceResting(m_));
  EXPECT_FALSE(SDL_ResumeAudioStreamDevice(second));
  SDL_DestroyAudioStream(second);
  EXPECT_FALSE(MIX_SetDeviceResting(m_, false));
  EXPECT_TRUE(MIX_DeviceResting(m_));

  const int at_rest = g_calls.load();
  setenv("SDL_DISKAUDIOFILE", (dir_ + "/out.raw").c_str(), 1);
  bool woke = false;
  for (int i = 0; i < 400 && !woke; i++, SDL_Delay(10)) woke = SDL_ResumeAudioStreamDevice(st_);
  ASSERT_TRUE(woke) << SDL_GetError();
  EXPECT_FALSE(MIX_DeviceResting(m_));
  EXPECT_TRUE(wait_calls(at_rest + 2));
}

// The frame loop's sleep ends for a wake or an event pushed from another
// thread, long before its time; with neither it lasts its time.
TEST(SdlAdapterWaitThread, TheSleepEndsForAWakeOrAPushedEvent) {
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
  }
  using clock = std::chrono::steady_clock;
  auto waited_ms = [](int timeout) {
    const auto t0 = clock::now();
    SDL_AdapterWaitEvent(nullptr, timeout);
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
  };
  EXPECT_GE(waited_ms(30), 25) << "nothing came: the whole time";
  std::thread waker([] {
    SDL_Delay(20);
    SDL_AdapterWake();
  });
  EXPECT_LT(waited_ms(60000), 30000);
  waker.join();
  std::thread pusher([] {
    SDL_Delay(20);
    SDL_Event u{};
    u.type = SDL_EVENT_USER;
    SDL_PushEvent(&u);
  });
  EXPECT_LT(waited_ms(60000), 30000);
  pusher.join();
  bool user = false;
  while (SDL_PollEvent(&e)) user = user || e.type == SDL_EVENT_USER;
  EXPECT_TRUE(user) << "the event that ended the sleep is still queued";
  SDL_Quit();
}

TEST(SdlAdapterEvents, TerminateSignalBecomesOneEvent) {
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_AdapterInstallTerminateHandlers();
  raise(SIGTERM);
  SDL_Event e;
  int terminating = 0;
  while (SDL_PollEvent(&e))
    if (e.type == SDL_EVENT_TERMINATING) terminating++;
  EXPECT_EQ(terminating, 1);
  // Handed back (as the splash does), it comes once more.
  SDL_Event t{};
  t.type = SDL_EVENT_TERMINATING;
  EXPECT_TRUE(SDL_PushEvent(&t));
  terminating = 0;
  while (SDL_PollEvent(&e))
    if (e.type == SDL_EVENT_TERMINATING) terminating++;
  EXPECT_EQ(terminating, 1);
  SDL_Quit();
}

TEST(QuitWatchdogDeath, StalledTeardownEndsWithCode4) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("SONAVEIL_QUIT_TIMEOUT_MS", "300", 1);
        quit_step("cleanup_begin");
        arm_watchdog_once();
        sleep(10);  // a stop call that never returns
        std::exit(0);
      },
      ::testing::ExitedWithCode(4), "");
}

TEST(QuitWatchdog, FinishedTeardownJoinsIt) {
  setenv("SONAVEIL_QUIT_TIMEOUT_MS", "300", 1);
  arm_watchdog_once();
  arm_watchdog_once();  // armed once only
  QuitWatchdog_Done();
  SDL_Delay(500);  // past the timeout: the process is still here
  SUCCEED();
}

namespace {

// Feeds an exact ramp of stereo frames, counting what it was asked for.
struct RampSource {
  std::atomic<long long> frames_out{0};
  std::atomic<int> asks{0};
};

void ramp_callback(void* userdata, SDL_AudioStream* stream, int additional, int) {
  auto* src = static_cast<RampSource*>(userdata);
  src->asks++;
  std::vector<float> buf((size_t)additional / sizeof(float));
  long long f0 = src->frames_out.load();
  for (size_t i = 0; i + 1 < buf.size(); i += 2) {
    long long f = f0 + (long long)(i / 2);
    buf[i] = (float)(f % 1000) / 1000.0f;
    buf[i + 1] = -buf[i];
  }
  src->frames_out += (long long)(buf.size() / 2);
  SDL_PutAudioStreamData(stream, buf.data(), (int)(buf.size() * sizeof(float)));
}

// Plays one stream for a while on the disk driver; returns what reached the file.
std::vector<float> play_stream(bool with_mixer, int device_rate, int stream_rate, RampSource* src) {
  char tmpl[] = "/tmp/sonaveil_disk_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string out = dir + "/out.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "1", 1);
  EXPECT_TRUE(SDL_Init(SDL_INIT_AUDIO));
  MIX_Mixer* m = nullptr;
  if (with_mixer) {
    SDL_AudioSpec ms{SDL_AUDIO_F32, 2, device_rate};
    m = MIX_CreateMixerDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &ms);
    EXPECT_NE(m, nullptr);
  }
  SDL_AudioSpec ss{SDL_AUDIO_F32, 2, stream_rate};
  SDL_AudioStream* st = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &ss, ramp_callback, src);
  EXPECT_NE(st, nullptr);
  SDL_AudioSpec dev{};
  EXPECT_TRUE(SDL_GetAudioDeviceFormat(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &dev, nullptr));
  EXPECT_EQ(dev.freq, device_rate);
  EXPECT_TRUE(SDL_AudioStreamDevicePaused(st));
  SDL_ResumeAudioStreamDevice(st);
  for (int i = 0; i < 400 && src->frames_out.load() < 40000; i++) SDL_Delay(5);
  SDL_PauseAudioStreamDevice(st);
  SDL_Delay(30);
  SDL_DestroyAudioStream(st);
  if (m) MIX_DestroyMixer(m);
  SDL_Quit();
  unsetenv("SDL_DISKAUDIOFILE");
  unsetenv("SDL_DISKAUDIODELAY");
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  std::vector<float> samples = read_floats(out);
  std::system(("rm -rf '" + dir + "'").c_str());
  return samples;
}

// Index of the first frame of the ramp's start (value 0, then 0.001...).
size_t ramp_start(const std::vector<float>& s) {
  for (size_t i = 0; i + 3 < s.size(); i += 2)
    if (s[i] == 0.0f && s[i + 2] == 0.001f) return i;
  return s.size();
}

}  // namespace

TEST(SdlAdapterStream, SameFormatPassesThroughTheMixerUntouched) {
  for (bool with_mixer : {true, false}) {
    RampSource src;
    std::vector<float> s = play_stream(with_mixer, 48000, 48000, &src);
    size_t i0 = ramp_start(s);
    ASSERT_LT(i0, s.size()) << "mixer=" << with_mixer;
    size_t checked = 0;
    for (size_t i = i0; i + 1 < s.size() && checked < 30000; i += 2, checked++) {
      long long f = (long long)((i - i0) / 2);
      float want = (float)(f % 1000) / 1000.0f;
      // Once the stream was paused the device carries silence.
      if (s[i] == 0.0f && s[i + 1] == 0.0f && want != 0.0f) break;
      ASSERT_EQ(s[i], want) << "frame " << f << " mixer=" << with_mixer;
      ASSERT_EQ(s[i + 1], -want);
    }
    EXPECT_GT(checked, 10000u) << "mixer=" << with_mixer;
  }
}

TEST(SdlAdapterStream, OtherRateIsResampledToTheDevice) {
  RampSource src;
  std::vector<float> s = play_stream(true, 48000, 44100, &src);
  EXPECT_GT(src.asks.load(), 0);
  // The stream's frames arrive stretched by 48000/44100 on the device.
  size_t nonzero = 0;
  for (float v : s) nonzero += v != 0.0f;
  double ratio = (double)nonzero / 2.0 / (double)src.frames_out.load();
  EXPECT_NEAR(ratio, 48000.0 / 44100.0, 0.1);
}

namespace {

// A 1 kHz tone at 44.1 kHz, stereo, fed as asked.
struct ToneSource {
  std::atomic<long long> frames_out{0};
};
void tone_callback(void* userdata, SDL_AudioStream* stream, int additional, int) {
  auto* src = static_cast<ToneSource*>(userdata);
  std::vector<float> buf((size_t)additional / sizeof(float));
  const long long f0 = src->frames_out.load();
  for (size_t i = 0; i + 1 < buf.size(); i += 2)
    buf[i] = buf[i + 1] = (float)(0.5 * std::sin(2.0 * M_PI * 1000.0 * (double)(f0 + (long long)(i / 2)) / 44100.0));
  src->frames_out += (long long)(buf.size() / 2);
  SDL_PutAudioStreamData(stream, buf.data(), (int)(buf.size() * sizeof(float)));
}

// Plays the tone on `dev` through a 44.1 kHz stream until `frames` frames
// were asked for.
void play_tone_on(SDL_AudioDeviceID dev, long long frames) {
  ToneSource src;
  SDL_AudioSpec ss{SDL_AUDIO_F32, 2, 44100};
  SDL_AudioStream* st = SDL_OpenAudioDeviceStream(dev, &ss, tone_callback, &src);
  ASSERT_NE(st, nullptr);
  SDL_ResumeAudioStreamDevice(st);
  for (int i = 0; i < 1000 && src.frames_out.load() < frames; i++) SDL_Delay(5);
  SDL_PauseAudioStreamDevice(st);
  SDL_Delay(30);
  SDL_DestroyAudioStream(st);
}

// Ratio of the fitted 1 kHz sine to everything else (THD+N), in dB below it.
double thd_n_db(const std::vector<double>& x, double rate) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = 0; i < x.size(); i++) {
    const double w = 2.0 * M_PI * 1000.0 * (double)i / rate, s = std::sin(w), c = std::cos(w);
    ss += s * s, sc += s * c, cc += c * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double d = ss * cc - sc * sc, a = (xs * cc - xc * sc) / d, b = (xc * ss - xs * sc) / d;
  double sig = 0, res = 0;
  for (size_t i = 0; i < x.size(); i++) {
    const double w = 2.0 * M_PI * 1000.0 * (double)i / rate, f = a * std::sin(w) + b * std::cos(w);
    sig += f * f;
    res += (x[i] - f) * (x[i] - f);
  }
  return 10.0 * std::log10(res / sig);
}

}  // namespace

// A 44.1 kHz stream on the 352.8 kHz mixer is resampled by libsoxr's VHQ
// filter: the tone comes out clean, with no image of it above 22 kHz (an
// image would stand in the residual with the distortion and the noise).
TEST(SdlAdapterStream, RateChangeIsCleanToTheFloat) {
  char tmpl[] = "/tmp/sonaveil_soxr_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string out = dir + "/out.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "1", 1);
  ASSERT_TRUE(SDL_Init(SDL_INIT_AUDIO));
  SDL_AudioSpec ms{SDL_AUDIO_F32, 2, 352800};
  MIX_Mixer* m = MIX_CreateMixerDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &ms);
  ASSERT_NE(m, nullptr);
  play_tone_on(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, 44100);
  MIX_DestroyMixer(m);
  SDL_Quit();
  unsetenv("SDL_DISKAUDIOFILE");
  unsetenv("SDL_DISKAUDIODELAY");
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::vector<float> s = read_floats(out);
  std::system(("rm -rf '" + dir + "'").c_str());
  // Half a second well inside the tone (after the filter's start).
  size_t first = 0;
  while (first + 1 < s.size() && s[first] == 0.0f) first += 2;
  const size_t from = first / 2 + 35280, n = 176400;
  ASSERT_GT(s.size() / 2, from + n);
  std::vector<double> left(n);
  for (size_t i = 0; i < n; i++) left[i] = s[2 * (from + i)];
  const double db = thd_n_db(left, 352800.0);
  std::printf("[ soxr ] 44.1 -> 352.8 kHz, 1 kHz at -6 dBFS: THD+N %.1f dB\n", db);
  EXPECT_LT(db, -120.0);
}

// The device list holds the adapter's virtual devices, each with one id for
// the whole run, and a stream opened for one plays there and nowhere else.
TEST(SdlAdapterStream, AStreamPlaysOnTheDeviceItWasOpenedFor) {
  char tmpl[] = "/tmp/sonaveil_vdev_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string a = dir + "/a.raw", b = dir + "/b.raw";
  setenv("SONAVEIL_SDL_VIRTUAL_DEVICES",
         ("Desk DAC,rate=48000,speed=8,file=" + a + ";Kitchen DAC,rate=44100,channels=2,speed=8,file=" + b).c_str(), 1);
  ASSERT_TRUE(SDL_Init(SDL_INIT_AUDIO));
  int n = 0;
  SDL_AudioDeviceID* ids = SDL_GetAudioPlaybackDevices(&n);
  ASSERT_NE(ids, nullptr);
  SDL_AudioDeviceID desk = 0, kitchen = 0;
  for (int i = 0; i < n; i++) {
    const char* name = SDL_GetAudioDeviceName(ids[i]);
    if (name && std::string(name) == "Desk DAC") desk = ids[i];
    if (name && std::string(name) == "Kitchen DAC") kitchen = ids[i];
  }
  SDL_free(ids);
  ASSERT_NE(desk, 0u);
  ASSERT_NE(kitchen, 0u);
  int again = 0;
  ids = SDL_GetAudioPlaybackDevices(&again);
  EXPECT_EQ(again, n);
  bool same = false;
  for (int i = 0; i < again; i++) same = same || ids[i] == kitchen;
  SDL_free(ids);
  EXPECT_TRUE(same);
  SDL_AudioSpec dev{};
  ASSERT_TRUE(SDL_GetAudioDeviceFormat(kitchen, &dev, nullptr));
  EXPECT_EQ(dev.freq, 44100);
  play_tone_on(kitchen, 22050);
  ToneSource src;
  SDL_AudioSpec ss{SDL_AUDIO_F32, 2, 44100};
  EXPECT_EQ(SDL_OpenAudioDeviceStream(12345, &ss, tone_callback, &src), nullptr);  // no such device
  SDL_Quit();
  unsetenv("SONAVEIL_SDL_VIRTUAL_DEVICES");
  const std::vector<float> kb = read_floats(b);
  size_t sounding = 0;
  for (float v : kb) sounding += v != 0.0f;
  EXPECT_GT(sounding, 20000u);
  // The same format: the samples arrive untouched.
  size_t i0 = 0;
  while (i0 < kb.size() && kb[i0] == 0.0f) i0 += 2;
  ASSERT_LT(i0 + 200, kb.size());
  // Frame 0 of the tone is 0: the first sounding frame is its frame 1.
  size_t bad = 0;
  for (size_t k = 0; k < 100; k++)
    bad += kb[i0 + 2 * k] != (float)(0.5 * std::sin(2.0 * M_PI * 1000.0 * (double)(1 + k) / 44100.0));
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(read_floats(a).empty());  // never opened: nothing played there
  std::system(("rm -rf '" + dir + "'").c_str());
}
