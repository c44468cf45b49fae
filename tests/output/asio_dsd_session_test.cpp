// The ASIO native DSD session end to end on the virtual driver: what is
// written reaches the driver's buffers bit for bit (LSB-first and MSB-first
// devices, DSD64 and DSD128, DoP words), Phase 1 refuses what cannot be
// played, a failed first start fails the session, the downsample plan and
// retargets, and stop/destroy while the driver's callback thread is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dsd_session_fixtures.h"
#include "output/asio_output.h"
#include "output/asio_output_internal.h"

using asio_fx::virtual_driver;
using dsdsess::Drivers;

namespace {

// Drives AsioOutput DSD sessions against a virtual driver whose clock is mostly stepped by hand
// and whose output can be captured to a file. A test describes the session in a Config,
// start_session configures and starts it in the required order, and play_all feeds the ring and
// drains it. The captured bytes are then turned back into bits and searched for the random bits
// that were written. Further tests cover refused starts, configuration calls, rate changes and
// teardown under a free-running callback.
struct Config {
  int mult = 64;
  int bitclock = 64 * 44100;
  int channels = 2;
  bool dop = false;
  int declared = 0;  // source multiple, 0: none
};

// Steps the manual clock once as soon as a driver runs, so Start sees its
// first buffer switch without waiting.
struct FirstSwitch {
  // Declared before the thread because members are initialised in order and the thread reads this
  // flag as soon as it starts.
  std::atomic<bool> stop{false};
  std::thread t{[this] {
    for (int i = 0; i < 5000 && !stop.load(); i++) {
      // A result other than 1 means that no buffer switch was made yet, so the loop tries again
      // after a millisecond, up to 5000 times.
      if (asio_fx::virtual_step(1, 1000) == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }};
  // The flag ends the retries when Start fails and no switch ever happens. The join is required,
  // as destroying a joinable std::thread terminates the process.
  ~FirstSwitch() {
    stop = true;
    t.join();
  }
};

// Returns the handle even when Start fails, so that callers can inspect and destroy it. If Create
// fails, the result is null and *started keeps the caller's value.
AsioOutput* start_session(const Config& c, bool* started) {
  AsioOutput* a = AsioOutput_Create(0, 0, c.channels, 0);
  EXPECT_NE(a, nullptr) << AsioOutput_GetError();
  if (!a) return nullptr;
  EXPECT_TRUE(c.dop ? AsioOutput_EnableDoP(a, c.mult) : AsioOutput_EnableDSD(a, c.mult)) << AsioOutput_GetError();
  if (c.declared) AsioOutput_SetInputDSDRate(a, c.declared);
  AsioOutput_SetDSDBitclock(a, c.bitclock);
  EXPECT_TRUE(AsioOutput_SetupBuffers(a, 0, 512));
  // Must exist before Start is called: with a manual clock nobody else would make the buffer
  // switch that Start waits for. It is joined on return.
  FirstSwitch first;
  *started = AsioOutput_Start(a);
  return a;
}

// Writes every frame, stepping the clock while the ring is full, then steps
// until the ring is empty and two more.
void play_all(AsioOutput* a, const std::vector<float>& bits, int channels) {
  // The samples are interleaved with one float per DSD bit, so a frame is one bit for each
  // channel.
  const int frames = static_cast<int>(bits.size()) / channels;
  int done = 0;
  // The guard bounds the loop, so a ring that stops draining ends in a failed comparison later
  // instead of a hang.
  for (int guard = 0; done < frames && guard < 200000; guard++) {
    const int n = AsioOutput_Write(a, bits.data() + static_cast<size_t>(done) * channels, frames - done);
    ASSERT_GE(n, 0);
    done += n;
    if (done < frames) asio_fx::virtual_step(1);
  }
  for (int guard = 0; AsioOutput_RingAvailable(a) > 0 && guard < 200000; guard++) asio_fx::virtual_step(1);
  // An empty ring does not mean that the last data has been captured yet; the two extra switches
  // push it through the driver's buffers.
  asio_fx::virtual_step(2);
}

// The 24-bit DoP words of channel ch in an Int32 capture of `half` words a
// half.
std::vector<uint32_t> dop_words(const std::vector<uint8_t>& raw, int ch, size_t half) {
  const size_t half_bytes = half * 4;
  std::vector<uint32_t> words;
  // Each switch stores channel 0's half followed by channel 1's. With 512 words, a half is 2048
  // bytes, so channel 1 starts at byte 2048 and the next switch at 4096. An incomplete switch at
  // the end is left out.
  for (size_t cb = 0; cb + 2 * half_bytes <= raw.size(); cb += 2 * half_bytes)
    for (size_t i = 0; i < half; i++) {
      uint32_t w;
      std::memcpy(&w, raw.data() + cb + static_cast<size_t>(ch) * half_bytes + 4 * i, 4);
      // The DoP word sits in the upper 24 bits of the Int32, so 0x05AABB00 becomes 0x05AABB, with
      // the marker in the top byte.
      words.push_back(w >> 8);
    }
  return words;
}


}  // namespace

TEST(AsioDsdSession, NativeBitsReachTheDriverExactly) {
  struct Row {
    const char* dsdtype;
    int mult;
  } rows[] = {{"lsb", 64}, {"msb", 64}, {"lsb", 128}, {"msb", 128}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.dsdtype) + " DSD" + std::to_string(r.mult));
    asio_fx::TempDir dir;
    const std::string cap = dir.file("cap.raw");
    Drivers d({virtual_driver("DSD DAC", std::string("dsd=64:128\ndsdtype=") + r.dsdtype +
                                             "\nspeed=manual\ndsdbuffer=1024:65536:4096:8\nfile=" + cap + "\n")});
    Config c;
    c.mult = r.mult;
    c.bitclock = r.mult * 44100;
    bool started = false;
    AsioOutput* a = start_session(c, &started);
    ASSERT_TRUE(started) << AsioOutput_GetError();
    EXPECT_EQ(AsioOutput_GetSampleRate(a), r.mult * 44100);
    EXPECT_EQ(AsioOutput_GetBufferSize(a), 4096);
    // The session is running now, so both mode switches must be refused, each with its own
    // message.
    EXPECT_FALSE(AsioOutput_EnableDSD(a, 64));
    EXPECT_STREQ(AsioOutput_GetError(), "EnableDSD must be called before Start");
    EXPECT_FALSE(AsioOutput_EnableDoP(a, 64));
    EXPECT_STREQ(AsioOutput_GetError(), "EnableDoP must be called before Start");
    const dsdsess::Bits bits = dsdsess::random_bits(2, 40000, 99 + r.mult);
    play_all(a, dsdsess::floats_of(bits), 2);
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
    // The buffer size counts DSD bits, so 4096 of them take 512 bytes per channel. The last
    // argument selects LSB-first unpacking to match the device.
    const dsdsess::Bits got = dsdsess::capture_bits(asio_fx::read_all(cap), 2, 4096 / 8, r.dsdtype[0] == 'l');
    for (int ch = 0; ch < 2; ch++) {
      // Idle output comes before the written bits, so their start has to be searched for. From
      // there the equal run must span the whole input, which rules out a lost, repeated or changed
      // bit.
      const size_t at = dsdsess::find_bits(got[ch], bits[ch], 0);
      ASSERT_NE(at, std::string::npos) << "channel " << ch;
      EXPECT_EQ(dsdsess::equal_run(got[ch], at, bits[ch], 0), bits[ch].size()) << "channel " << ch;
    }
  }
}

TEST(AsioDsdSession, DopStaysInPcmWithValidMarkersAndARingOfSixteenBitsPerWord) {
  asio_fx::TempDir dir;
  const std::string cap = dir.file("cap.raw");
  Drivers d({virtual_driver("DoP DAC", "dsd=64\ntype=int32\nspeed=manual\nbuffer=64:4096:512:-1\nfile=" + cap + "\n")});
  Config c;
  c.dop = true;
  bool started = false;
  AsioOutput* a = start_session(c, &started);
  ASSERT_TRUE(started) << AsioOutput_GetError();
  // Each DoP word carries 16 DSD bits, so 2822400 / 16 gives a PCM rate of 176400.
  EXPECT_EQ(AsioOutput_GetSampleRate(a), 176400);
  // The ring counts bits while the buffer counts words. For a 512-word buffer this demands at
  // least 131072 bits, or sixteen buffers.
  EXPECT_GE(AsioOutput_RingCapacity(a), 16 * 16 * AsioOutput_GetBufferSize(a));
  const dsdsess::Bits bits = dsdsess::random_bits(2, 16 * 5000, 5);
  play_all(a, dsdsess::floats_of(bits), 2);
  AsioOutput_Stop(a);
  AsioOutput_Destroy(a);
  const std::vector<uint8_t> raw = asio_fx::read_all(cap);
  for (int ch = 0; ch < 2; ch++) {
    const std::vector<uint32_t> words = dop_words(raw, ch, 512);
    // The 80000 bits per channel fill 5000 words, and the idle words around them make the capture
    // longer.
    ASSERT_GT(words.size(), 5000u);
    EXPECT_EQ(dsdsess::dop_marker_breaks(words), 0u) << "channel " << ch;
    const std::vector<uint8_t> got = dsdsess::dop_data_bits(words);
    const size_t at = dsdsess::find_bits(got, bits[ch], 0);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(dsdsess::equal_run(got, at, bits[ch], 0), bits[ch].size());
  }
}

// A held ring plays idle (DoP markers going on) and takes nothing; once
// released, the driver plays every written bit from the first in one run.
TEST(AsioDsdSession, AHeldRingPlaysIdleAndKeepsEveryBitForTheRelease) {
  struct Row {
    bool dop;
    const char* settings;
    int bits_per_switch;
  } rows[] = {
      {false, "dsd=64\ndsdtype=msb\nspeed=manual\ndsdbuffer=1024:65536:4096:8\n", 4096},
      {true, "dsd=64\ntype=int32\nspeed=manual\nbuffer=64:4096:512:-1\n", 512 * 16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dop ? "DoP" : "native");
    asio_fx::TempDir dir;
    const std::string cap = dir.file("cap.raw");
    Drivers d({virtual_driver("DAC", std::string(r.settings) + "file=" + cap + "\n")});
    Config c;
    c.dop = r.dop;
    bool started = false;
    AsioOutput* a = start_session(c, &started);
    ASSERT_TRUE(started) << AsioOutput_GetError();
    AsioOutput_HoldRing(a, 1);
    constexpr int kHeldSwitches = 6;
    // Three switches' worth of data for each channel: 12288 bits for native and 24576 for DoP.
    const dsdsess::Bits bits = dsdsess::random_bits(2, 3 * (size_t)r.bits_per_switch, 31u);
    const std::vector<float> floats = dsdsess::floats_of(bits);
    const int frames = static_cast<int>(bits[0].size());
    ASSERT_EQ(AsioOutput_Write(a, floats.data(), frames), frames);
    const int queued = AsioOutput_RingAvailable(a);
    EXPECT_EQ(queued, frames);
    ASSERT_EQ(asio_fx::virtual_step(kHeldSwitches), kHeldSwitches);
    EXPECT_EQ(AsioOutput_RingAvailable(a), queued) << "a held ring was read";
    AsioOutput_HoldRing(a, 0);
    // With nothing to write, this just steps the clock until the queued bits have drained.
    play_all(a, {}, 2);
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
    const std::vector<uint8_t> raw = asio_fx::read_all(cap);
    for (int ch = 0; ch < 2; ch++) {
      std::vector<uint8_t> got;
      if (r.dop) {
        const std::vector<uint32_t> words = dop_words(raw, ch, 512);
        EXPECT_EQ(dsdsess::dop_marker_breaks(words), 0u) << "channel " << ch;
        got = dsdsess::dop_data_bits(words);
      } else {
        got = dsdsess::capture_bits(raw, 2, 4096 / 8, false)[(size_t)ch];
      }
      const size_t at = dsdsess::find_bits(got, bits[(size_t)ch], 0);
      ASSERT_NE(at, std::string::npos) << "channel " << ch;
      // Six held switches put at least 24576 idle bits (native) or 49152 (DoP) ahead of the data.
      // An earlier match would mean that the hold leaked.
      EXPECT_GE(at, (size_t)kHeldSwitches * r.bits_per_switch) << "channel " << ch << ": played while held";
      EXPECT_EQ(dsdsess::equal_run(got, at, bits[(size_t)ch], 0), bits[(size_t)ch].size()) << "channel " << ch;
    }
  }
}

// Phase 1 refuses a session it cannot play; the driver is released and free
// for the next output.
TEST(AsioDsdSession, PhaseOneRefusalsFailStartAndReleaseTheDriver) {
  struct Row {
    const char* name;
    const char* settings;
    Config c;
    const char* why;    // in the log
    const char* cause;  // in the start's error
  };
  Config no_clock;
  no_clock.bitclock = 0;
  Config dop;
  dop.dop = true;
  const Row rows[] = {
      {"no DSD format", "speed=manual\n", Config{}, "no usable sample type", "no usable sample type"},
      {"no bit clock", "dsd=64\nspeed=manual\n", no_clock, "no DSD bit clock set",
       "no DSD bit clock set (AsioOutput_SetDSDBitclock)"},
      {"one output", "dsd=64\noutputs=1\nspeed=manual\n", Config{}, "too few output channels",
       "too few output channels"},
      {"DoP on 16 bits", "dsd=64\ntype=int16\nspeed=manual\n", dop, "cannot carry DoP", "no usable sample type"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    asio_fx::LogCapture log;
    Drivers d({virtual_driver("DAC", r.settings)});
    // Starts as true so that the check below passes only if Start really ran and reported failure.
    bool started = true;
    AsioOutput* a = start_session(r.c, &started);
    EXPECT_FALSE(started);
    // The start's error carries the cause.
    EXPECT_EQ(std::string(AsioOutput_GetError()), std::string("DSD Phase 1 failed: ") + r.cause);
    EXPECT_TRUE(log.has(r.why)) << log.text();
    EXPECT_FALSE(AsioOutput_IsRunning(a));
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
    // Opening a plain PCM output on the same driver proves that the failed session let go of it.
    AsioOutput* pcm = AsioOutput_Create(0, 44100, 1, 512);
    EXPECT_NE(pcm, nullptr) << AsioOutput_GetError() << "\n" << log.text();
    AsioOutput_Destroy(pcm);
  }
}

TEST(AsioDsdSession, AFaultInTheFirstStartFailsTheSession) {
  // Runs in a child process because the driver faults inside start; a crash would then show up as
  // a signal in the result instead of ending the test run.
  asio_fx::ChildResult r = asio_fx::in_child([](int fd) {
    Drivers d({asio_fx::faulty_driver("Faulty", "dsd=64\nspeed=manual\nfault=start\n")});
    AsioOutput_SetTimeouts(0, 2000, 3000);
    bool started = true;
    AsioOutput* a = start_session(Config{}, &started);
    asio_fx::put(fd, started ? "started\n" : "refused\n");
    asio_fx::put(fd, std::string(AsioOutput_GetError()) + "\n");
    asio_fx::put(fd, AsioOutput_IsRunning(a) ? "running\n" : "stopped\n");
    AsioOutput_Destroy(a);
    return 0;
  });
  ASSERT_FALSE(r.signaled) << r.out;
  asio_fx::expect_lines(r, {"refused\n", "DSD Phase 2 failed (see log for details)\n", "stopped\n"});
}

TEST(AsioDsdSession, ConfigurationCallsAndRateHelpers) {
  Drivers d({virtual_driver("DAC", "dsd=64\nspeed=manual\n")});
  AsioOutput* a = AsioOutput_Create(0, 0, 2, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(AsioOutput_EnableDSD(a, 96));
  EXPECT_STREQ(AsioOutput_GetError(), "Invalid DSD rate: 96 (must be 64/128/256/512/1024)");
  EXPECT_FALSE(AsioOutput_EnableDoP(a, 32));
  EXPECT_FALSE(AsioOutput_EnableDSD(nullptr, 64));
  EXPECT_STREQ(AsioOutput_GetError(), "NULL handle");
  AsioOutput_SetInputDSDRate(a, 256);
  EXPECT_EQ(a->dsd_native_rate, 256);
  AsioOutput_SetInputDSDRate(a, 100);  // ignored
  EXPECT_EQ(a->dsd_native_rate, 256);
  AsioOutput_SetInputDSDRate(a, -5);
  // Unlike the unsupported 100, which leaves 256 in place, a negative rate clears the declared
  // source rate and its flag.
  EXPECT_EQ(a->dsd_native_rate, 0);
  EXPECT_EQ(a->dsd_input_rate_set, 0);
  AsioOutput_PrimeHBHistory(a);  // no pipeline yet: nothing
  AsioOutput_ResetDSDPipeline(a);
  EXPECT_FALSE(AsioOutput_DsdRetarget(a, 5644800));  // not running
  asio_fx::TempDir dir;
  EXPECT_EQ(AsioOutput_SetDSDDumpFile(a, dir.file("dump.raw").c_str(), 1000), 0);
  EXPECT_EQ(AsioOutput_SetDSDDumpFile(a, dir.file("no/such/dir/dump.raw").c_str(), 1000), -1);
  // A null path is accepted on a valid handle, while a null handle gives -1.
  EXPECT_EQ(AsioOutput_SetDSDDumpFile(a, nullptr, 0), 0);
  EXPECT_EQ(AsioOutput_SetDSDDumpFile(nullptr, nullptr, 0), -1);
  AsioOutput_Destroy(a);
  EXPECT_EQ(dsd_rate_to_native_freq(64), 2822400);
  EXPECT_EQ(dsd_rate_to_pcm_equivalent(64), 176400);
  // 512 * 44100 / 16 = 1411200, the frame rate of a DoP stream at that DSD rate.
  EXPECT_EQ(dsd_rate_to_pcm_equivalent(512), 1411200);
  EXPECT_EQ(dsd_rate_to_pcm_equivalent(1024), 2822400);
}

TEST(AsioDsdSession, DownsamplePlanRetargetAndChannelsKept) {
  // The factor is the declared rate over the output rate: 1024 / 256 = 4. A source below the
  // output rate, 64 against 128, gets factor 1 and is not raised.
  struct Row {
    int out, declared, factor, bitclock;
  } rows[] = {{256, 1024, 4, 11289600}, {128, 512, 4, 5644800}, {128, 64, 1, 5644800}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.declared);
    Drivers d({virtual_driver("DAC", "dsd=64:128:256:512:1024\noutputs=4\nspeed=manual\ndsdbuffer=1024:65536:8192:8\n")});
    Config c;
    c.mult = r.out;
    c.bitclock = r.out * 44100;
    c.declared = r.declared;
    bool started = false;
    AsioOutput* a = start_session(c, &started);
    ASSERT_TRUE(started) << AsioOutput_GetError();
    EXPECT_EQ(a->dsd_downsample_factor, r.factor);
    EXPECT_EQ(a->dsd_bitclock, r.bitclock);
    EXPECT_EQ(a->channels, 2);  // the driver's four outputs do not change what Write takes
    std::vector<float> in(2 * 65536);
    // Six floats are three stereo frames, so both channels flip together every three bits.
    for (size_t i = 0; i < in.size(); i++) in[i] = (i / 6) % 2 ? 1.0f : -1.0f;
    // Write counts source frames, so it reports all 65536 taken even when a factor of 4 queues
    // fewer in the ring.
    EXPECT_EQ(AsioOutput_Write(a, in.data(), 65536), 65536);
    EXPECT_GT(AsioOutput_RingAvailable(a), 0);
    AsioOutput_ResetDSDPipeline(a);
    AsioOutput_PrimeHBHistory(a);
    if (r.factor == 1) {
      // Moves the running session from DSD128 to DSD256; the status must then show the new
      // multiple and clock.
      EXPECT_TRUE(AsioOutput_DsdRetarget(a, 11289600));
      int rate = 0, sr = 0;
      AsioOutput_GetDSDStatus(a, nullptr, &rate, &sr, nullptr, nullptr);
      EXPECT_EQ(rate, 256);
      EXPECT_EQ(sr, 11289600);
      EXPECT_FALSE(AsioOutput_DsdRetarget(a, 44100 * 100));  // a clock the driver refuses
    }
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
  }
}

// Start, write, stop and destroy while the driver's callback thread runs
// flat out: nothing is freed under a callback.
TEST(AsioDsdThread, StopAndDestroyWhileTheCallbackIsBusy) {
  // The variable overrides the number of rounds, for example for a shorter run under a slow
  // sanitizer.
  const char* env = std::getenv("SONAVEIL_TEST_ROUNDS");
  const int kRounds = env ? std::atoi(env) : 1000;
  Drivers d({virtual_driver("Free DAC", "dsd=64\nspeed=free\ndsdbuffer=1024:65536:1024:8\n")});
  // This setting is shared by all sessions, so it is switched back on after the loop.
  AsioOutput_SetSettleDelays(0);
  const std::vector<float> bits = dsdsess::floats_of(dsdsess::random_bits(2, 4096, 3));
  int started = 0;
  for (int i = 0; i < kRounds; i++) {
    AsioOutput* a = AsioOutput_Create(0, 0, 2, 0);
    ASSERT_NE(a, nullptr);
    AsioOutput_EnableDSD(a, 64);
    AsioOutput_SetDSDBitclock(a, 2822400);
    AsioOutput_SetupBuffers(a, 0, 512);
    if (AsioOutput_Start(a)) {
      started++;
      AsioOutput_Write(a, bits.data(), 2048);
    }
    // Odd rounds stop before destroying, while even rounds destroy a running session, so Destroy
    // must cope with a live callback by itself.
    if (i % 2) AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
  }
  AsioOutput_SetSettleDelays(1);
  // Every round has to start, which also shows that each teardown left the driver free for the
  // next one.
  EXPECT_EQ(started, kRounds);
}
