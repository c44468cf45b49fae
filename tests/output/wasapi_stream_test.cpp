// The render stream against virtual endpoints: negotiation, opening, the ring,
// the worker's transfer, rebuilds, DoP, and what reaches the device byte for
// byte. The endpoints run faster than real time (or on a manual clock).
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "dsd/dop_encoder.h"
#include "output/wasapi_stream_internal.h"
#include "platform/audio_endpoint.h"

namespace {

// Polls every 200 microseconds until the condition holds or the time is up. The condition is
// tested before the clock, so one that already holds returns at once, and one that came true
// during the last sleep still counts as success.
template <class F>
bool wait_until(F pred, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A file that cannot be opened gives an empty vector and no error, so callers compare the size
// with what they need before they index into the bytes.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// EXPECT_EQ is used because the ASSERT macros need a function that returns void. An unknown
// endpoint name therefore marks the test as failed, and the test goes on.
AudioEndpointVirtualStats stats(const char* name) {
  AudioEndpointVirtualStats s{};
  EXPECT_EQ(AudioEndpoint_GetVirtualStats(name, &s), 1) << name;
  return s;
}

// Assembles a little-endian sample and extends its sign to 32 bits: the bytes 00 80 give 0x8000,
// bit 15 is set, and OR with 0xFFFF0000 makes -32768. Four-byte samples skip that step, since a
// shift by 32 is undefined.
int32_t sample_at(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  if (bytes < 4 && (v & (1u << (8 * bytes - 1)))) v |= ~0u << (8 * bytes);
  return static_cast<int32_t>(v);
}

// Gives each test an endpoint list of its own. ALSA is switched off first, so that index 0 is the
// first virtual endpoint a test declares, and afterwards the virtual endpoints and the capture
// files are removed.
class WasapiStream : public ::testing::Test {
 protected:
  void SetUp() override { AudioEndpoint_SetAlsaEndpoints("none", nullptr); }
  void TearDown() override {
    AudioEndpoint_SetVirtualEndpoints("");
    for (auto& p : files_) std::remove(p.c_str());
  }
  // The process id keeps test processes that run side by side apart. A tag used twice in one test
  // gives the same path twice; the second removal then finds nothing, which does no harm.
  std::string file(const char* tag) {
    files_.push_back("/tmp/sonaveil_wasapi_" + std::to_string(getpid()) + "_" + tag + ".raw");
    return files_.back();
  }
  // Takes one or more endpoint declarations separated by semicolons; their order gives the index
  // passed to Create. A failed ASSERT returns from this helper alone, and the calling test goes
  // on.
  void declare(const std::string& d) { ASSERT_GE(AudioEndpoint_SetVirtualEndpoints(d.c_str()), 1); }
  // Runs a started stream until the device was handed `frames` frames, then stops it.
  void play_until(WasapiExclusive* w, const char* ep, uint64_t frames) {
    // Counts frames handed to the device, silence included, so a test can ask for more frames than
    // it wrote and then inspect the silence after them.
    ASSERT_TRUE(wait_until([&] { return stats(ep).released_frames >= frames; })) << "device starved";
    WasapiExclusive_Stop(w);
  }
  std::vector<std::string> files_;
};

}  // namespace

// Each row breaks one argument: three channels, rate 0, 20 bits, mode 2, no channel at all. The
// error text must repeat the values that were passed.
TEST_F(WasapiStream, CreateRejectsBadArguments) {
  declare("D,speed=manual");
  struct Row {
    int rate, ch, bits, mode;
  } rows[] = {{48000, 3, 16, 1}, {0, 2, 16, 1}, {48000, 2, 20, 1}, {48000, 2, 16, 2}, {48000, 0, 16, 0}};
  for (const Row& r : rows) {
    EXPECT_EQ(WasapiExclusive_Create(0, r.rate, r.ch, r.bits, r.mode, 50), nullptr);
    char want[128];
    std::snprintf(want, sizeof want, "Create: invalid parameters (rate=%d ch=%d bps=%d mode=%d)", r.rate, r.ch, r.bits,
                  r.mode);
    EXPECT_STREQ(WasapiExclusive_GetError(), want);
  }
  // Still zero after all the rows: arguments are checked before an endpoint is touched.
  EXPECT_EQ(stats("D").activate_calls, 0u);
  // These arguments are valid, so the call gets past the parameter check and fails at the device
  // lookup, with a different text.
  EXPECT_EQ(WasapiExclusive_Create(5, 48000, 2, 16, 1, 50), nullptr);  // no such endpoint
  EXPECT_STREQ(WasapiExclusive_GetError(), "GetDevice(5) failed: 0x80EA0004");
}

// A request of 0 ms gives the same buffer as 50 ms: 16 whole periods of 3 ms, 48 ms or 2304
// frames. 5000 ms is cut to 2 s, which holds 666 periods: 1998 ms, 95904 frames. 1 ms is raised to
// two periods, 288 frames.
TEST_F(WasapiStream, BufferLengthIsClampedAndSizesTheRing) {
  declare("D,speed=manual");
  struct Row {
    int ms;
    uint32_t frames;
  } rows[] = {{0, 2304}, {50, 2304}, {5000, 95904}, {1, 288}};  // 3 ms minimum period at 48 kHz
  for (const Row& r : rows) {
    WasapiExclusive* w = WasapiExclusive_Create(0, 48000, 2, 16, 1, r.ms);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(WasapiExclusive_GetBufferFrames(w), static_cast<int>(r.frames)) << r.ms;
    // The ring holds eight device buffers. Even the smallest row gives 8 * 288 = 2304 frames, so
    // the floor of 512 does not come into play here.
    EXPECT_EQ(WasapiExclusive_GetRingSpace(w), static_cast<int>(std::max<uint32_t>(8 * r.frames, 512)));
    EXPECT_EQ(WasapiExclusive_GetRingPending(w), 0);
    EXPECT_FALSE(WasapiExclusive_IsRunning(w));
    EXPECT_EQ(WasapiExclusive_GetMode(w), 1);
    WasapiExclusive_Destroy(w);
  }
}

// The rate is never changed, only the sample format falls back.
TEST_F(WasapiStream, ExclusiveNegotiationTable) {
  // The request sets the preference, not the order in the declaration: 16 bits on "s24:s16" opens
  // s16. A missing format falls back in either direction, so 16 bits on an s24 endpoint opens s24
  // and 32 bits on an s16 endpoint opens s16. A 32-bit request prefers float where float is
  // offered.
  struct Row {
    const char* decl;
    int rate, bits;
    int container, valid, is_float;  // container 0: the opening fails
    const char* error;
  } rows[] = {
      {"E,formats=s24", 96000, 32, 24, 24, 0, nullptr},
      {"E,formats=s32_24", 96000, 32, 32, 24, 0, nullptr},
      {"E,formats=f32:s32:s24", 96000, 32, 32, 32, 1, nullptr},
      {"E,formats=s32:s24", 96000, 32, 32, 32, 0, nullptr},
      {"E,formats=s16", 44100, 24, 16, 16, 0, nullptr},
      {"E,formats=s24:s16", 44100, 16, 16, 16, 0, nullptr},
      {"E,formats=s24", 44100, 16, 24, 24, 0, nullptr},
      {"E,formats=s24,closest", 48000, 32, 24, 24, 0, nullptr},  // closest-match answers count as refusals
      {"E,formats=s32,forms=plain", 48000, 24, 32, 32, 0, nullptr},  // a plain 32-bit form has 32 valid bits
      {"E,formats=s16", 44100, 32, 16, 16, 0, nullptr},
      {"E,rates=44100:48000", 96000, 32, 0, 0, 0,
       "no EXCLUSIVE format supported at 96000 Hz / 2 ch / req 32 bit (endpoint EXCLUSIVE max = 48000 Hz)"},
      {"E,rates=44100:96000,refuse=96000,closest", 96000, 24, 0, 0, 0,
       "no EXCLUSIVE format supported at 96000 Hz / 2 ch / req 24 bit (endpoint EXCLUSIVE max = 44100 Hz)"},
      {"E,formats=s16,channels=2", 44100, 16, 16, 16, 0, nullptr},
  };
  for (const Row& r : rows) {
    // A new declaration also starts the counters again. The failing rows rely on this: they expect
    // no Initialize call although earlier rows have opened an endpoint of the same name.
    declare(r.decl);
    WasapiExclusive* w = WasapiExclusive_Create(0, r.rate, 2, r.bits, 1, 20);
    const AudioEndpointVirtualStats st = stats("E");
    // These rows must fail during negotiation, before Initialize. The maximum in the text is what
    // the endpoint really takes: with 96000 listed but refused it reads 44100.
    if (!r.container) {
      EXPECT_EQ(w, nullptr) << r.decl;
      EXPECT_STREQ(WasapiExclusive_GetError(), r.error);
      EXPECT_EQ(st.initialize_calls, 0u) << "another rate was tried: " << r.decl;
      continue;
    }
    ASSERT_NE(w, nullptr) << r.decl << ": " << WasapiExclusive_GetError();
    EXPECT_EQ(st.last_format.rate, r.rate);
    EXPECT_EQ(st.last_format.container_bits, r.container) << r.decl;
    EXPECT_EQ(WasapiExclusive_GetSampleRate(w), r.rate);
    // The public getter reports valid bits, not the container: s32_24 gives 24 here while
    // container_bits is 32.
    EXPECT_EQ(WasapiExclusive_GetBitsPerSample(w), r.valid) << r.decl;
    EXPECT_EQ(w->container_bits, r.container);
    EXPECT_EQ(w->is_float, r.is_float);
    EXPECT_EQ(WasapiExclusive_GetChannels(w), 2);
    WasapiExclusive_Destroy(w);
  }
}

// A DoP word is 24 bits, an 8-bit marker over 16 data bits, so the fallback to 16 bits that PCM
// may use would destroy it. 176400 Hz is the DoP rate of 2.8224 MHz DSD: 2822400 / 16 bits per
// frame.
TEST_F(WasapiStream, DoPNeedsTwentyFourBits) {
  declare("Sixteen,formats=s16,rates=44100:176400,speed=manual;TwentyFour,formats=s32_24,rates=44100:176400,speed=manual");
  WasapiExclusive* w = WasapiExclusive_Create(0, 44100, 2, 24, 1, 20);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WasapiExclusive_GetBitsPerSample(w), 16);
  // The mode is set before Reinit because the reopening negotiates by it; the "(DoP)" at the end
  // of the error text shows that it did.
  WasapiExclusive_SetDSDMode(w, WASAPI_DSD_DOP, 64);
  EXPECT_EQ(WasapiExclusive_Reinit(w, 176400, 24), -1);
  EXPECT_STREQ(WasapiExclusive_GetError(),
               "no EXCLUSIVE format supported at 176400 Hz / 2 ch / req 24 bit (endpoint EXCLUSIVE max = 176400 Hz) (DoP)");
  // A failed Reinit does not free the handle; the caller still owns it and must destroy it.
  WasapiExclusive_Destroy(w);

  w = WasapiExclusive_Create(1, 44100, 2, 24, 1, 20);
  ASSERT_NE(w, nullptr);
  WasapiExclusive_SetDSDMode(w, WASAPI_DSD_DOP, 64);
  ASSERT_EQ(WasapiExclusive_Reinit(w, 176400, 24), 0);
  // Reinit starts the stream as well as opening it, so no Start call comes before this check.
  EXPECT_TRUE(WasapiExclusive_IsRunning(w));
  EXPECT_EQ(WasapiExclusive_GetSampleRate(w), 176400);
  EXPECT_EQ(w->container_bits, 32);
  EXPECT_EQ(w->valid_bits, 24);
  WasapiExclusive_Stop(w);
  WasapiExclusive_Destroy(w);
}

TEST_F(WasapiStream, AlignmentRetry) {
  // The first endpoint accepts only buffer lengths that are a multiple of 64 frames. The second
  // goes on refusing the length whatever is asked, which shows that the number of attempts is
  // bounded.
  declare("Aligned,align=64,speed=manual;Broken,misalign,speed=manual");
  WasapiExclusive* w = WasapiExclusive_Create(0, 44100, 2, 16, 1, 50);
  ASSERT_NE(w, nullptr) << WasapiExclusive_GetError();
  EXPECT_EQ(stats("Aligned").initialize_calls, 2u);  // succeeds after one retry
  EXPECT_EQ(WasapiExclusive_GetBufferFrames(w) % 64, 0);
  // The aligned length is 34 * 64 = 2176; 33 * 64 = 2112 would fall short of the 2116.8 frames
  // asked for.
  EXPECT_EQ(WasapiExclusive_GetBufferFrames(w), 2176);  // 48 ms = 2116.8 frames, aligned up
  WasapiExclusive_Destroy(w);

  EXPECT_EQ(WasapiExclusive_Create(1, 44100, 2, 16, 1, 50), nullptr);
  EXPECT_EQ(stats("Broken").initialize_calls, 3u);  // gives up after exactly three
  EXPECT_STREQ(WasapiExclusive_GetError(), "Initialize(EXCLUSIVE) failed: 0x80EA0008");
}

TEST_F(WasapiStream, InUseEndpointIsReported) {
  // One refusal is injected, so a second attempt would open. That Create returns null shows that
  // this error, unlike a misaligned length, is not retried.
  declare("Busy,fail=inuse:1");
  EXPECT_EQ(WasapiExclusive_Create(0, 48000, 2, 16, 1, 50), nullptr);
  EXPECT_STREQ(WasapiExclusive_GetError(),
               "Initialize EXCLUSIVE: AUDCLNT_E_DEVICE_IN_USE (SDL audio stream still holds the endpoint; P3 "
               "orchestration layer must close it first)");
}

TEST_F(WasapiStream, SharedModeHonoursOrFallsBackToTheMixFormat) {
  // Three kinds of mixer: one that accepts a foreign stereo format, one that accepts it when asked
  // but refuses it at Initialize, and one that knows its mix format alone. In shared mode a
  // successful Create therefore does not promise the requested format; callers must read back
  // rate, channels and bits.
  declare("Lenient,speed=manual;Strict,sharedstrict,speed=manual;MixOnly,shared=mixonly,mix=44100:2:s16,speed=manual");
  // The mixer answers with a two-channel closest match: our format is kept.
  WasapiExclusive* w = WasapiExclusive_Create(0, 96000, 2, 24, 0, 50);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WasapiExclusive_GetMode(w), 0);
  EXPECT_EQ(w->shared_honoured, 1);
  EXPECT_EQ(WasapiExclusive_GetSampleRate(w), 96000);
  EXPECT_EQ(WasapiExclusive_GetBitsPerSample(w), 24);
  WasapiExclusive_Destroy(w);
  // Mono is not honoured by a stereo mixer: the stream runs on the mix format.
  w = WasapiExclusive_Create(0, 96000, 1, 16, 0, 50);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WasapiExclusive_GetChannels(w), 2);
  EXPECT_EQ(WasapiExclusive_GetSampleRate(w), 48000);
  WasapiExclusive_Destroy(w);
  // Initialize refuses the honoured format: fall back to the mix format.
  w = WasapiExclusive_Create(1, 44100, 2, 32, 0, 50);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WasapiExclusive_GetSampleRate(w), 48000);
  EXPECT_EQ(w->is_float, 1);
  EXPECT_EQ(w->shared_honoured, 0);
  // Reinit succeeds and still leaves an error text: the refusal of the client format is kept as a
  // note on why the mix format is in use. The return value, not the text, tells success from
  // failure.
  ASSERT_EQ(WasapiExclusive_Reinit(w, 44100, 32), 0);
  EXPECT_NE(std::strstr(WasapiExclusive_GetError(), "Initialize(SHARED) refused the honoured client format (0x80EA0007)"),
            nullptr);
  WasapiExclusive_Stop(w);
  WasapiExclusive_Destroy(w);
  // Refused outright: the mix format.
  w = WasapiExclusive_Create(2, 96000, 2, 24, 0, 50);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WasapiExclusive_GetSampleRate(w), 44100);
  EXPECT_EQ(WasapiExclusive_GetBitsPerSample(w), 16);
  WasapiExclusive_Destroy(w);
}

TEST_F(WasapiStream, EnumerationAndProbes) {
  std::string long_name;
  // Two-byte and three-byte UTF-8 characters, 290 bytes in all, so that a cut at a fixed byte
  // count could fall inside a character.
  for (int i = 0; i < 100; ++i) long_name += "\xC3\xA9";  // 200 bytes
  for (int i = 0; i < 30; ++i) long_name += "\xE2\x82\xAC";  // 90 more
  declare("Wide,formats=s16,rates=44100:768000;Main,default,formats=s24,rates=48000;Mid,formats=s24,rates=96000;" +
          long_name);
  WasapiDeviceInfo d[8];
  ASSERT_EQ(WasapiExclusive_EnumerateDevices(d, 8), 4);
  EXPECT_STREQ(d[0].name, "Wide");
  EXPECT_EQ(d[0].default_device, 0);
  EXPECT_EQ(d[1].default_device, 1);
  EXPECT_EQ(d[0].exclusive_supported, 1);
  EXPECT_EQ(d[1].exclusive_supported, 0);  // 24-bit only: the test asks 16-bit
  EXPECT_EQ(d[3].exclusive_supported, 1);
  // 200 bytes plus 18 whole euro signs make 254; a nineteenth would end at 257. The last whole
  // sign starts at 200 + 17 * 3 = 251, which the next check reads.
  EXPECT_EQ(std::strlen(d[3].name), 254u);   // cut before a euro sign that would not fit
  EXPECT_EQ(std::memcmp(d[3].name + 251, "\xE2\x82\xAC", 3), 0);
  // The second argument is the capacity of the array: the call fills one entry and returns 1,
  // though four endpoints exist.
  ASSERT_EQ(WasapiExclusive_EnumerateDevices(d, 1), 1);
  EXPECT_STREQ(d[0].name, "Wide");
  EXPECT_EQ(WasapiExclusive_EnumerateDevices(d, 0), 0);
  EXPECT_EQ(WasapiExclusive_EnumerateDevices(nullptr, 4), 0);

  EXPECT_EQ(WasapiExclusive_ProbeMaxRate(0, 1), 768000);
  // Index -1 stands for the default endpoint, "Main" here. With no endpoints left, the same call
  // further down returns 0.
  EXPECT_EQ(WasapiExclusive_ProbeMaxRate(-1, 1), 48000);
  EXPECT_EQ(WasapiExclusive_ProbeMaxExclusiveRate(2), 96000);
  EXPECT_EQ(WasapiExclusive_ProbeMaxRate(4, 1), 0);
  EXPECT_EQ(WasapiExclusive_ProbeMaxRate(0, 0), 48000);  // shared: the mix format only
  // The probe above found 48000 on the default endpoint through its 24-bit format. This call looks
  // for 16-bit formats, finds none and falls back to 48000, the same answer it gives when there is
  // no endpoint at all.
  EXPECT_EQ(WasapiExclusive_GetHighestSampleRate(), 48000);  // nothing 16-bit on the default

  // A dash declares a range of rates, a colon a list of single rates. With one endpoint and no
  // "default" mark, that endpoint serves as the default.
  declare("Hi,formats=s16,rates=44100-192000");
  EXPECT_EQ(WasapiExclusive_GetHighestSampleRate(), 192000);
  declare("Wide,rates=44100:768000");
  // A refused rate must not end the search, since an endpoint's rates may have gaps.
  EXPECT_EQ(WasapiExclusive_ProbeMaxRate(0, 1), 768000);  // 705600 refused, 768000 taken
  AudioEndpoint_SetVirtualEndpoints("");
  EXPECT_EQ(WasapiExclusive_GetHighestSampleRate(), 48000);
  EXPECT_EQ(WasapiExclusive_ProbeMaxRate(-1, 1), 0);
  EXPECT_EQ(WasapiExclusive_EnumerateDevices(d, 8), 0);
}

TEST_F(WasapiStream, RingOverflowAndFlushTable) {
  declare("R,speed=manual");
  WasapiExclusive* w = WasapiExclusive_Create(0, 48000, 2, 16, 1, 1);  // 288-frame buffer, 2304-frame ring
  ASSERT_NE(w, nullptr);
  const int cap = WasapiExclusive_GetRingSpace(w);
  ASSERT_EQ(cap, 2304);
  // Numbering the frames shows which ones survive a drop. The values go far beyond 1.0, which
  // works because the ring holds the floats as written, and whole numbers below 2^24 are exact in
  // a float.
  uint32_t next = 0;  // running frame number written as the sample value
  auto write = [&](int n) {
    std::vector<float> buf(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i) buf[2 * i] = buf[2 * i + 1] = static_cast<float>(next++);
    return WasapiExclusive_Write(w, buf.data(), n);
  };
  // Overruns count writes that did not fit, dropped counts frames. From 2294 pending, writing 30
  // makes 2324, so the 20 oldest go and one overrun is added. A flush empties the ring without
  // counting as a drop. The oversized write loses the 100 frames queued before it and the first 50
  // of its own.
  struct Step {
    int write;  // frames; -1 flush
    int pending;
    long overruns;
    uint64_t dropped;
  } steps[] = {
      {cap - 10, cap - 10, 0, 0},
      {30, cap, 1, 20},
      {5, cap, 2, 25},
      {-1, 0, 2, 25},
      {100, 100, 2, 25},
      {cap + 50, cap, 3, 25 + 100 + 50},  // larger than the ring: only the newest cap frames stay
      {-1, 0, 3, 175},
      {cap, cap, 3, 175},
  };
  for (const Step& s : steps) {
    if (s.write < 0) {
      WasapiExclusive_RingFlush(w);
    } else {
      // Write reports the full count even when frames were dropped; a caller learns of the loss
      // from the counters alone.
      EXPECT_EQ(write(s.write), s.write);
    }
    EXPECT_EQ(WasapiExclusive_GetRingPending(w), s.pending);
    EXPECT_EQ(WasapiExclusive_GetRingSpace(w), cap - s.pending);
    EXPECT_EQ(WasapiExclusive_GetOverruns(w), s.overruns);
    EXPECT_EQ(WasapiExclusive_GetDroppedFrames(w), s.dropped);
  }
  // The queue holds the newest frames, in order.
  {
    // The ring's fields are read directly here, so the test takes the mutex that goes with them.
    std::lock_guard<std::mutex> lk(w->ring_cs);
    for (int k = 0; k < cap; ++k) {
      // The oldest frame may lie anywhere in the ring, hence the modulo. 7087 frames were written
      // in all, so the queue must start at 7087 - 2304 = 4783.
      const uint32_t pos = (w->ring_rpos + static_cast<uint32_t>(k)) % static_cast<uint32_t>(cap);
      ASSERT_EQ(w->ring[2 * pos], static_cast<float>(next - static_cast<uint32_t>(cap) + static_cast<uint32_t>(k)));
    }
  }
  float one[2] = {0, 0};
  // A null buffer, a count of zero and a null handle are errors, answered with -1 and not with a
  // count of 0.
  EXPECT_EQ(WasapiExclusive_Write(w, nullptr, 1), -1);
  EXPECT_EQ(WasapiExclusive_Write(w, one, 0), -1);
  EXPECT_EQ(WasapiExclusive_Write(nullptr, one, 1), -1);
  WasapiExclusive_Destroy(w);
}

namespace {

// Steps a manual clock until the device was handed at least `frames` frames.
bool tick_until(const char* ep, uint64_t frames) {
  // The worker answers a tick on its own thread, so each round waits until the release count has
  // risen before it ticks again; otherwise the clock could run ahead of the worker. A refused tick
  // or a worker that stays silent for ten seconds ends the loop with false.
  for (int guard = 0; guard < 100000; ++guard) {
    const uint64_t have = stats(ep).released_frames;
    if (have >= frames) return true;
    if (!AudioEndpoint_VirtualTick(ep, 1)) return false;
    if (!wait_until([&] { return stats(ep).released_frames > have; })) return false;
  }
  return false;
}

// The amplitude of 0.9 stays clear of full scale, so limiting cannot hide an error. The channel
// number shifts the phase, which makes swapped channels show.
float test_sample(uint32_t i, int c) { return 0.9f * std::sin(0.0013f * static_cast<float>(i) + c); }

}  // namespace

TEST_F(WasapiStream, CountersWrapPast2To32) {
  const std::string cap_file = file("wrap");
  declare("W,speed=manual,formats=s16,file=" + cap_file);
  WasapiExclusive* w = WasapiExclusive_Create(0, 48000, 2, 16, 1, 1);
  ASSERT_NE(w, nullptr);
  const uint32_t cap = static_cast<uint32_t>(WasapiExclusive_GetRingSpace(w));
  {
    std::lock_guard<std::mutex> lk(w->ring_cs);
    // Equal counters mean an empty ring, whatever their value. Both start 501 below 2^32, so the
    // 1000 frames written next carry the write counter through zero to 499.
    w->ring_write.store(0xFFFFFFFFu - 500);
    w->ring_read.store(0xFFFFFFFFu - 500);
  }
  const uint32_t kFrames = 1000;
  std::vector<float> pcm(2 * kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) pcm[2 * i] = test_sample(i, 0), pcm[2 * i + 1] = test_sample(i, 1);
  ASSERT_EQ(WasapiExclusive_Write(w, pcm.data(), 300), 300);
  ASSERT_EQ(WasapiExclusive_Write(w, pcm.data() + 600, 700), 700);  // crosses 2^32
  EXPECT_LT(w->ring_write.load(), 1000u);
  // Pending is the unsigned difference of the two counters: 499 - 4294966795 is 1000 modulo 2^32.
  // A signed or widened subtraction would give a negative number here.
  EXPECT_EQ(WasapiExclusive_GetRingPending(w), 1000);
  EXPECT_EQ(WasapiExclusive_GetRingSpace(w), static_cast<int>(cap - 1000));
  ASSERT_EQ(WasapiExclusive_Start(w), 0);
  ASSERT_TRUE(tick_until("W", kFrames));
  WasapiExclusive_Stop(w);
  const auto bytes = read_file(cap_file);
  ASSERT_GE(bytes.size(), kFrames * 4);
  // The capacity of 2304 does not divide 2^32, so a slot taken as counter modulo capacity would
  // jump at the wrap. Comparing the samples in order would reveal that.
  for (uint32_t i = 0; i < kFrames * 2; ++i)
    ASSERT_EQ(sample_at(&bytes[2 * i], 2), std::lrint(pcm[i] * 32768.0)) << "sample " << i;
  WasapiExclusive_Destroy(w);
}

// A 1 kHz sine written as float reaches the device sample-exact in every container.
TEST_F(WasapiStream, SineIsCapturedSampleExactPerContainer) {
  struct Row {
    const char* formats;
    int bits, container, valid, is_float;
  } rows[] = {{"s16", 16, 16, 16, 0}, {"s24", 24, 24, 24, 0}, {"s32_24", 24, 32, 24, 0}, {"f32", 32, 32, 32, 1}};
  const int kRate = 48000, kFrames = 4800;
  std::vector<float> sine(2 * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    sine[2 * i] = static_cast<float>(0.7 * std::sin(2 * M_PI * 1000.0 * i / kRate));
    // The right channel is the left one negated, so swapped channels do not match and both signs
    // are covered.
    sine[2 * i + 1] = -sine[2 * i];
  }
  for (const Row& r : rows) {
    const std::string cap_file = file(r.formats);
    declare(std::string("S,speed=50,formats=") + r.formats + ",file=" + cap_file);
    WasapiExclusive* w = WasapiExclusive_Create(0, kRate, 2, r.bits, 1, 50);
    ASSERT_NE(w, nullptr) << WasapiExclusive_GetError();
    ASSERT_EQ(w->container_bits, r.container);
    ASSERT_EQ(WasapiExclusive_Write(w, sine.data(), kFrames), kFrames);  // before Start: plays first
    ASSERT_EQ(WasapiExclusive_Start(w), 0);
    play_until(w, "S", kFrames);
    const auto bytes = read_file(cap_file);
    const int bps = r.container / 8;
    ASSERT_GE(bytes.size(), static_cast<size_t>(kFrames) * 2 * bps);
    int mismatches = 0;
    double peak_err = 0;
    for (int i = 0; i < 2 * kFrames; ++i) {
      const uint8_t* p = &bytes[static_cast<size_t>(i) * bps];
      // Float samples are compared by their bits, because this path must pass them on untouched
      // and not merely close.
      if (r.is_float) {
        float v;
        std::memcpy(&v, p, 4);
        mismatches += std::memcmp(&v, &sine[i], 4) != 0;
        continue;
      }
      // The 32-bit container here carries 24 valid bits, so the sample is rounded at 24 bits and
      // then moved up a byte. At the peak, i = 12, the float 0.7 scales to 5872025.5, the tie goes
      // to the even code 5872026, and times 256 this is 1503238656.
      int64_t want;
      const float x = sine[i];
      // Codes at the scale 2^(N-1) (no sample here reaches full scale).
      if (r.container == 16) want = std::lrint(x * 32768.0);
      else if (r.container == 24) want = std::lrint(x * 8388608.0);
      else want = static_cast<int64_t>(std::lrint(static_cast<double>(x) * 8388608.0)) * 256;
      const int32_t got = sample_at(p, bps);
      mismatches += got != want;
      const double full = r.container == 16 ? 32768.0 : r.container == 24 ? 8388608.0 : 2147483648.0;
      // The peak error is there for the printed line; the verdict rests on the count of
      // mismatches.
      peak_err = std::max(peak_err, std::fabs(got / full - x));
    }
    std::printf("%s: %d mismatches in %d samples, peak error %.3g FS\n", r.formats, mismatches, 2 * kFrames, peak_err);
    EXPECT_EQ(mismatches, 0) << r.formats;
    // After the written frames the device got silence.
    EXPECT_EQ(bytes[static_cast<size_t>(kFrames) * 2 * bps], 0);
    EXPECT_GE(WasapiExclusive_GetUnderruns(w), 0);
    WasapiExclusive_Destroy(w);
  }
}

// Every DoP word (both markers, every payload) leaves the stream bit-exact,
// and where the ring runs dry the device gets idle words whose markers carry
// the alternation on: the words then idle on a stream opened at the DoP
// rate, or idle from frame 0 when DoP is entered the engine's way
// (SetDSDMode, then Reinit) on an empty ring.
TEST_F(WasapiStream, DoPWordsAndIdleReachTheDeviceBitExact) {
  struct Row {
    const char* formats;
    const char* rates;  // endpoint rates
    int open_rate;
    bool reinit;  // enter DoP by Reinit at 176400 Hz
    int words;    // DoP frames written before Start
    uint32_t frames;
  } rows[] = {
      {"s24", "176400", 176400, false, 65536, 65536 + 4096},
      {"s32_24", "176400", 176400, false, 65536, 65536 + 4096},
      {"s24", "44100-192000", 44100, true, 0, 20000},
      {"s32_24", "44100-192000", 44100, true, 0, 20000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.formats << (r.reinit ? " entered by Reinit" : " written"));
    const std::string cap_file = file(r.formats);
    declare(std::string("Dop,speed=50,rates=") + r.rates + ",formats=" + r.formats + ",file=" + cap_file);
    WasapiExclusive* w = WasapiExclusive_Create(0, r.open_rate, 2, 24, 1, 50);
    ASSERT_NE(w, nullptr) << WasapiExclusive_GetError();
    WasapiExclusive_SetDSDMode(w, WASAPI_DSD_DOP, 64);  // silence is DoP idle
    EXPECT_EQ(WasapiExclusive_GetDSDMode(w), WASAPI_DSD_DOP);
    if (r.words > 0) {
      // The words must all fit, or the oldest would be dropped: 48 ms at 176400 Hz is about 8467
      // frames, and eight such buffers hold about 67700.
      ASSERT_GE(WasapiExclusive_GetRingSpace(w), r.words);
      // Two successive frames share a pair of payloads and differ in the marker: frame 0 holds
      // 050000 and 050001, frame 1 holds FA0000 and FA0001. By frame 65535 each 16-bit payload has
      // gone out once with either marker.
      std::vector<float> words(2 * (size_t)r.words);
      for (int n = 0; n < r.words; ++n)
        for (int c = 0; c < 2; ++c)
          words[2 * n + c] =
              DoPEncoder_WordToFloat(((n & 1) ? 0xFAu : 0x05u) << 16 | static_cast<uint32_t>((n & ~1) + c));
      // Written before Start, the words are what the first buffers are filled with, so word 0 is
      // frame 0 of the capture.
      ASSERT_EQ(WasapiExclusive_Write(w, words.data(), r.words), r.words);
      ASSERT_EQ(WasapiExclusive_Start(w), 0);
    }
    if (r.reinit) {
      ASSERT_EQ(WasapiExclusive_Reinit(w, 176400, 24), 0);
    }
    ASSERT_TRUE(WasapiExclusive_IsRunning(w));
    play_until(w, "Dop", r.frames);
    const auto bytes = read_file(cap_file);
    // The second character tells the formats apart: "s24" has three bytes per sample, "s32_24"
    // four.
    const int bps = r.formats[1] == '2' ? 3 : 4;
    const size_t frames_got = bytes.size() / (2 * bps);
    ASSERT_GE(frames_got, static_cast<size_t>(r.frames));
    int bad = 0, marker_breaks = 0;
    // The stream's first marker goes on from the stream before it (the rows
    // share one endpoint); every word after alternates.
    const uint32_t first = (static_cast<uint32_t>(sample_at(&bytes[0], bps)) >> (bps == 3 ? 16 : 24)) & 0xFF;
    EXPECT_TRUE(first == 0x05 || first == 0xFA) << first;
    for (size_t n = 0; n < frames_got; ++n) {
      for (int c = 0; c < 2; ++c) {
        const uint8_t* p = &bytes[(n * 2 + c) * bps];
        uint32_t v = static_cast<uint32_t>(sample_at(p, bps));
        // Both containers are brought to the same 24-bit word: three bytes lose their sign
        // extension, four bytes lose the low byte, which the next line requires to be zero.
        uint32_t word = bps == 3 ? (v & 0xFFFFFFu) : (v >> 8);
        if (bps == 4 && p[0] != 0) ++bad;
        // XOR with both marker values turns either one into the other, so the expected marker
        // alternates from whichever came first.
        const uint32_t marker = (n & 1) ? (first ^ 0x05u ^ 0xFAu) : first;
        if ((word >> 16) != marker) ++marker_breaks;
        // Past the written words the payload must be the idle pattern. The marker is checked apart
        // from it, so a break in the alternation where words give way to idle would show as a
        // marker break.
        const uint32_t data = n < static_cast<size_t>(r.words) ? static_cast<uint32_t>((n & ~size_t{1}) + c) : 0x6969u;
        if ((word & 0xFFFF) != data) ++bad;
      }
    }
    std::printf("%s: %zu DoP frames, %d wrong words, %d marker breaks\n", r.formats, frames_got, bad, marker_breaks);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(marker_breaks, 0);
    if (r.words == 0) {
      // With nothing ever written, each buffer after the prefill came from an empty ring.
      EXPECT_GT(WasapiExclusive_GetUnderruns(w), 0);
    }
    WasapiExclusive_Destroy(w);
  }
}

TEST_F(WasapiStream, UnderrunsCountBuffersAndDopPhaseCountsFrames) {
  declare("M,speed=manual,formats=s16");
  WasapiExclusive* w = WasapiExclusive_Create(0, 48000, 2, 16, 1, 10);
  ASSERT_NE(w, nullptr);
  // A 10 ms request holds three whole periods of 3 ms, so b is 9 ms or 432 frames.
  const uint32_t b = static_cast<uint32_t>(WasapiExclusive_GetBufferFrames(w));
  EXPECT_EQ(WasapiExclusive_GetDopPhase(w), 0u);
  ASSERT_EQ(WasapiExclusive_Start(w), 0);  // prefill from an empty ring: no underrun
  EXPECT_EQ(WasapiExclusive_GetUnderruns(w), 0);
  // The phase counts frames handed over since the opening, silence and prefill included, so it
  // stands at one buffer before the first tick.
  EXPECT_EQ(WasapiExclusive_GetDopPhase(w), b);
  ASSERT_TRUE(tick_until("M", 2 * b));
  // The device's count and the stream's own are updated separately; the first may be visible
  // before the second, hence another wait.
  ASSERT_TRUE(wait_until([&] { return WasapiExclusive_GetDopPhase(w) == 2 * b; }));
  EXPECT_EQ(WasapiExclusive_GetUnderruns(w), 1);  // one whole buffer of silence counts once
  std::vector<float> pcm(2 * b, 0.25f);
  ASSERT_EQ(WasapiExclusive_Write(w, pcm.data(), static_cast<int>(b)), static_cast<int>(b));
  ASSERT_TRUE(tick_until("M", 3 * b));
  ASSERT_TRUE(wait_until([&] { return WasapiExclusive_GetDopPhase(w) == 3 * b; }));
  EXPECT_EQ(WasapiExclusive_GetUnderruns(w), 1);
  ASSERT_EQ(WasapiExclusive_Write(w, pcm.data(), static_cast<int>(b / 2)), static_cast<int>(b / 2));
  ASSERT_TRUE(tick_until("M", 4 * b));
  ASSERT_TRUE(wait_until([&] { return WasapiExclusive_GetUnderruns(w) == 2; }));  // half a buffer short
  // A short ring is filled up with silence, so the stream's underruns do not make the device
  // itself run out of data.
  EXPECT_EQ(stats("M").device_underruns, 0u);
  WasapiExclusive_Stop(w);
  // Reopening starts the phase again.
  ASSERT_EQ(WasapiExclusive_Reinit(w, 48000, 16), 0);
  // Reinit has opened and prefilled again, so the phase is one buffer and not five.
  EXPECT_EQ(WasapiExclusive_GetDopPhase(w), b);
  WasapiExclusive_Destroy(w);
}

// 9 device failures in a row: 8 rebuilds, then the stream stops for good.
TEST_F(WasapiStream, RebuildPolicyGivesUpAfterEight) {
  declare("Flaky,speed=free,fail=getbuffer:9");
  WasapiExclusive* w = WasapiExclusive_Create(0, 48000, 2, 16, 1, 5);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(WasapiExclusive_Start(w), 0);
  // The ninth failure is final once the stream has stopped after it.
  ASSERT_TRUE(wait_until([&] { return stats("Flaky").injected_failures == 9 && !WasapiExclusive_IsRunning(w); }));
  EXPECT_EQ(WasapiExclusive_GetRebuilds(w), 8);
  const AudioEndpointVirtualStats st = stats("Flaky");
  EXPECT_EQ(st.initialize_calls, 9u);  // the opening plus 8 rebuilds
  // A stream that gave up keeps its ring, unlike one whose Reinit was refused, which reports no
  // space. That is why a plain Start is enough to run it again.
  EXPECT_EQ(WasapiExclusive_GetRingSpace(w) > 0, true);  // still open, stopped
  // Started again it runs (the failures are used up); a new failure stops it
  // without another rebuild.
  ASSERT_EQ(WasapiExclusive_Start(w), 0);
  const uint64_t before = stats("Flaky").released_frames;
  // Thousands of good frames pass before the next failure, which shows that neither a new Start
  // nor a stretch of normal running gives the rebuild allowance back.
  ASSERT_TRUE(wait_until([&] { return stats("Flaky").released_frames > before + 10000; }));
  ASSERT_EQ(AudioEndpoint_VirtualInjectFailure("Flaky", "getbuffer", 1), 1);
  ASSERT_TRUE(wait_until([&] { return stats("Flaky").injected_failures == 10 && !WasapiExclusive_IsRunning(w); }));
  EXPECT_EQ(WasapiExclusive_GetRebuilds(w), 8);
  EXPECT_EQ(stats("Flaky").initialize_calls, 9u);
  WasapiExclusive_Destroy(w);
}

TEST_F(WasapiStream, StartStopAndReinitStates) {
  declare("S,speed=manual,rates=44100:48000");
  WasapiExclusive* w = WasapiExclusive_Create(0, 48000, 2, 16, 1, 10);
  ASSERT_NE(w, nullptr);
  // Stop on a stream that is not running makes no device call.
  WasapiExclusive_Stop(w);
  EXPECT_EQ(stats("S").start_calls, 0u);
  ASSERT_EQ(WasapiExclusive_Start(w), 0);
  EXPECT_EQ(WasapiExclusive_Start(w), 0);  // already running: no command
  // The second Start returned success without reaching the device, so calling Start on a running
  // stream is harmless.
  EXPECT_EQ(stats("S").start_calls, 1u);
  WasapiExclusive_Stop(w);
  EXPECT_FALSE(WasapiExclusive_IsRunning(w));
  // Stop keeps what is queued.
  std::vector<float> pcm(200, 0.1f);
  ASSERT_EQ(WasapiExclusive_Write(w, pcm.data(), 100), 100);
  WasapiExclusive_Stop(w);
  EXPECT_EQ(WasapiExclusive_GetRingPending(w), 100);
  // Reinit on a stopped stream leaves it running, with a new empty ring.
  ASSERT_EQ(WasapiExclusive_Reinit(w, 44100, 16), 0);
  EXPECT_TRUE(WasapiExclusive_IsRunning(w));
  EXPECT_EQ(WasapiExclusive_GetSampleRate(w), 44100);
  // The 100 frames queued before Reinit are gone; a caller must write after Reinit, not before it.
  EXPECT_EQ(WasapiExclusive_GetRingPending(w), 0);
  // A refused rate leaves no stream.
  EXPECT_EQ(WasapiExclusive_Reinit(w, 96000, 16), -1);
  EXPECT_NE(std::strstr(WasapiExclusive_GetError(), "no EXCLUSIVE format supported at 96000 Hz"), nullptr);
  EXPECT_FALSE(WasapiExclusive_IsRunning(w));
  // After a refused Reinit the handle is valid but closed: writing and starting fail, the ring
  // queries return 0, and the device is not running.
  EXPECT_EQ(WasapiExclusive_Write(w, pcm.data(), 100), -1);
  EXPECT_EQ(WasapiExclusive_GetRingSpace(w), 0);
  EXPECT_EQ(WasapiExclusive_GetRingPending(w), 0);
  EXPECT_EQ(WasapiExclusive_Start(w), -1);
  EXPECT_STREQ(WasapiExclusive_GetError(), "Start: stream not initialized");
  EXPECT_EQ(WasapiExclusive_Reinit(w, 0, 16), -1);
  EXPECT_STREQ(WasapiExclusive_GetError(), "Reinit: invalid rate=0 or bps=16");
  ASSERT_EQ(WasapiExclusive_Reinit(w, 48000, 16), 0);  // only a Reinit opens again
  EXPECT_TRUE(WasapiExclusive_IsRunning(w));
  WasapiExclusive_Stop(w);
  WasapiExclusive_Destroy(w);
}

TEST_F(WasapiStream, DsdModeSwitch) {
  declare("S,speed=manual");
  WasapiExclusive* w = WasapiExclusive_Create(0, 48000, 2, 24, 1, 10);
  ASSERT_NE(w, nullptr);
  // DoP is set first so that a rejected value, which keeps the mode, can be told from the native
  // mode, which resets it to off.
  WasapiExclusive_SetDSDMode(w, WASAPI_DSD_DOP, 64);
  EXPECT_EQ(WasapiExclusive_GetDSDMode(w), WASAPI_DSD_DOP);
  WasapiExclusive_SetDSDMode(w, 3, 64);  // out of range: nothing changes
  EXPECT_EQ(WasapiExclusive_GetDSDMode(w), WASAPI_DSD_DOP);
  WasapiExclusive_SetDSDMode(w, -1, 64);
  EXPECT_EQ(WasapiExclusive_GetDSDMode(w), WASAPI_DSD_DOP);
  WasapiExclusive_SetDSDMode(w, WASAPI_DSD_NATIVE, 64);  // refused: back to PCM
  EXPECT_EQ(WasapiExclusive_GetDSDMode(w), WASAPI_DSD_OFF);
  WasapiExclusive_Destroy(w);
  // NULL handles.
  WasapiExclusive_SetDSDMode(nullptr, 1, 64);
  EXPECT_EQ(WasapiExclusive_GetDSDMode(nullptr), 0);
  EXPECT_EQ(WasapiExclusive_Start(nullptr), -1);
  EXPECT_EQ(WasapiExclusive_Reinit(nullptr, 48000, 16), -1);
  EXPECT_EQ(WasapiExclusive_GetSampleRate(nullptr), 0);
  EXPECT_FALSE(WasapiExclusive_IsRunning(nullptr));
  WasapiExclusive_Stop(nullptr);
  WasapiExclusive_RingFlush(nullptr);
  WasapiExclusive_Destroy(nullptr);
}

TEST_F(WasapiStream, ErrorTextsArePerThread) {
  std::string other;
  std::thread t([&] {
    // The text is read before the failing call, so a new thread must see none of the errors that
    // earlier tests left on the main thread. The second thread then must not see the failure of
    // the first.
    other = WasapiExclusive_GetError();
    EXPECT_EQ(WasapiExclusive_Create(0, 0, 2, 16, 1, 50), nullptr);
  });
  t.join();
  EXPECT_EQ(other, "no error");
  std::thread t2([&] { other = WasapiExclusive_GetError(); });
  t2.join();
  EXPECT_EQ(other, "no error");
}

// Commands from several threads run one after the other, each answered by its
// own completion; a writer keeps writing throughout.
TEST_F(WasapiStream, ConcurrentCommandsAndWriter) {
  declare("C,speed=20");
  WasapiExclusive* w = WasapiExclusive_Create(0, 48000, 2, 16, 1, 10);
  ASSERT_NE(w, nullptr);
  std::atomic<bool> stop{false};
  // Worker threads count their failures here, and the main thread checks the total once after
  // joining them.
  std::atomic<int> failures{0};
  std::thread writer([&] {
    std::vector<float> pcm(2 * 256, 0.1f);
    while (!stop.load()) {
      // The writer must succeed whether the stream is running or stopped, and also with a full
      // ring, where old frames give way to new ones.
      if (WasapiExclusive_Write(w, pcm.data(), 256) != 256) failures.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // The thread number shifts the pattern, so at the same step the threads do different
        // things. Over 15 steps each thread issues five starts, five stops and five rounds of
        // queries.
        if ((i + t) % 3 == 0) {
          if (WasapiExclusive_Start(w) != 0) failures.fetch_add(1);
        } else if ((i + t) % 3 == 1) {
          WasapiExclusive_Stop(w);
        } else {
          (void)WasapiExclusive_GetRingSpace(w);
          (void)WasapiExclusive_IsRunning(w);
        }
      }
    });
  // The command threads end first, so the writer is active for as long as commands are issued. The
  // stream is destroyed only after all the threads have joined, since they use the handle without
  // owning it.
  for (auto& p : posters) p.join();
  stop.store(true);
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  WasapiExclusive_Stop(w);
  WasapiExclusive_Destroy(w);
}

// The whole path on the ALSA backend: a private ALSA configuration with a
// file plugin over a null device. The null device keeps no time, so the
// worker runs as fast as it can; only the bytes are checked.
TEST_F(WasapiStream, AlsaFilePluginGetsTheConvertedSamples) {
  const std::string base = "/tmp/sonaveil_wasapi_alsa_" + std::to_string(getpid());
  const std::string conf = base + ".conf", capture = base + ".raw";
  files_.push_back(conf);
  files_.push_back(capture);
  {
    // The inner scope closes the file, so the configuration is complete on disk before ALSA reads
    // it.
    std::ofstream f(conf);
    f << "pcm.svnull { type null }\n"
      << "pcm.svfile { type file slave.pcm \"svnull\" file \"" << capture << "\" format \"raw\" }\n"
      << "pcm.default { type null }\n";
  }
  // ALSA keeps its parsed configuration for the whole process. The path is set first and the
  // cached tree is then released, so that the next open reads the private file.
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  snd_config_update_free_global();
  AudioEndpoint_SetVirtualEndpoints("");
  ASSERT_EQ(AudioEndpoint_SetAlsaEndpoints("svfile", nullptr), 1);

  WasapiDeviceInfo d[4];
  ASSERT_EQ(WasapiExclusive_EnumerateDevices(d, 4), 1);
  EXPECT_STREQ(d[0].name, "ALSA svfile");
  EXPECT_EQ(d[0].default_device, 1);
  EXPECT_EQ(d[0].exclusive_supported, 1);
  EXPECT_EQ(WasapiExclusive_ProbeMaxRate(0, 1), 768000);  // the null device takes any rate

  WasapiExclusive* w = WasapiExclusive_Create(0, 96000, 2, 24, 1, 10);
  ASSERT_NE(w, nullptr) << WasapiExclusive_GetError();
  EXPECT_EQ(w->container_bits, 24);
  const int kFrames = 3000;
  std::vector<float> pcm(2 * kFrames);
  for (int i = 0; i < 2 * kFrames; ++i) pcm[i] = test_sample(static_cast<uint32_t>(i / 2), i & 1);
  ASSERT_EQ(WasapiExclusive_Write(w, pcm.data(), kFrames), kFrames);
  ASSERT_EQ(WasapiExclusive_Start(w), 0);
  // An underrun means that the worker found the ring short, so all the frames written before Start
  // have been taken by then.
  ASSERT_TRUE(wait_until([&] { return WasapiExclusive_GetUnderruns(w) > 0; }));
  WasapiExclusive_Stop(w);
  WasapiExclusive_Destroy(w);  // closes the PCM: the file is complete
  const auto bytes = read_file(capture);
  // A frame is six bytes here: two channels of three bytes.
  ASSERT_GE(bytes.size(), static_cast<size_t>(kFrames) * 6);
  int bad = 0;
  for (int i = 0; i < 2 * kFrames; ++i) bad += sample_at(&bytes[3 * i], 3) != std::lrint(pcm[i] * 8388608.0);
  EXPECT_EQ(bad, 0);
  // TearDown clears the virtual endpoints alone, so the ALSA endpoint is switched off here.
  AudioEndpoint_SetAlsaEndpoints("none", nullptr);
}

// An exclusive stream holds its endpoint: another stream cannot open and a
// probe finds nothing; a shared stream keeps exclusive streams out.
TEST_F(WasapiStream, ExclusiveStreamHoldsItsEndpoint) {
  declare("Solo,speed=manual");
  WasapiExclusive* a = WasapiExclusive_Create(0, 48000, 2, 16, 1, 10);
  ASSERT_NE(a, nullptr);
  // While the endpoint is held, no format is accepted on it, so the probe answers 0; the same 0
  // appears as the maximum in the error text below.
  EXPECT_EQ(WasapiExclusive_ProbeMaxRate(0, 1), 0);
  EXPECT_EQ(WasapiExclusive_Create(0, 48000, 2, 16, 1, 10), nullptr);
  EXPECT_STREQ(WasapiExclusive_GetError(),
               "no EXCLUSIVE format supported at 48000 Hz / 2 ch / req 16 bit (endpoint EXCLUSIVE max = 0 Hz)");
  // A shared opening fails later than an exclusive one: it gets as far as Initialize, where the
  // mix format is refused too.
  EXPECT_EQ(WasapiExclusive_Create(0, 48000, 2, 16, 0, 10), nullptr);
  EXPECT_STREQ(WasapiExclusive_GetError(), "Initialize(SHARED) mix-format fallback failed: 0x80EA0006");
  // The stream gives up its own hold before it opens again, otherwise it would be shut out by
  // itself.
  ASSERT_EQ(WasapiExclusive_Reinit(a, 44100, 16), 0);  // its own reopening is fine
  WasapiExclusive_Destroy(a);
  EXPECT_EQ(WasapiExclusive_ProbeMaxRate(0, 1), 768000);

  WasapiExclusive* shared = WasapiExclusive_Create(0, 48000, 2, 32, 0, 10);
  ASSERT_NE(shared, nullptr);
  // Against a shared stream the exclusive opening passes negotiation and fails at Initialize,
  // hence the in-use text and not "no EXCLUSIVE format supported".
  EXPECT_EQ(WasapiExclusive_Create(0, 48000, 2, 16, 1, 10), nullptr);
  EXPECT_STREQ(WasapiExclusive_GetError(),
               "Initialize EXCLUSIVE: AUDCLNT_E_DEVICE_IN_USE (SDL audio stream still holds the endpoint; P3 "
               "orchestration layer must close it first)");
  WasapiExclusive_Destroy(shared);
  // Opening works again once the shared stream is destroyed: the hold lasts as long as the handle,
  // not longer.
  WasapiExclusive* b = WasapiExclusive_Create(0, 48000, 2, 16, 1, 10);
  EXPECT_NE(b, nullptr);
  WasapiExclusive_Destroy(b);
}
