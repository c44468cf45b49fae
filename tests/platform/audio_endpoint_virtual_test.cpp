/*
 * Drives audio endpoints that are declared as text and answer format, buffer and state calls with
 * no sound device behind them. A test passes a declaration to AudioEndpoint_SetVirtualEndpoints,
 * opens clients by position and takes them through Initialize, SetEventHandle, a prefill and
 * Start, then event-paced GetBuffer and ReleaseBuffer pairs. The declaration is process-wide, so
 * tests that share the fixture replace it. With speed=manual the device moves on
 * AudioEndpoint_VirtualTick, which makes event counts and padding exact. Outcomes are read from
 * result codes, from statistics kept under the endpoint's name and from a capture file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_endpoint.h"
#include "platform/platform_event.h"

namespace {

std::string temp_file(const char* tag) {
  return "/tmp/sonaveil_vep_" + std::to_string(getpid()) + "_" + tag + ".raw";
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// With ext 0 the format is the plain form, which cannot carry a separate valid-bit count: valid is
// replaced by container and the last field becomes 0. So fmt(48000, 2, 32, 24, 0, 0) describes 32
// valid bits, not 24.
AudioFormat fmt(int rate, int ch, int container, int valid, int is_float, int ext = 1) {
  return AudioFormat{rate, ch, container, ext ? valid : container, is_float, ext, ext ? (ch == 1 ? 4u : 3u) : 0u};
}

class VirtualEndpoints : public ::testing::Test {
 protected:
  // Takes the ALSA endpoints out of the list, so index 0 is the first virtual endpoint on a
  // machine with or without a sound card.
  void SetUp() override { AudioEndpoint_SetAlsaEndpoints("none", nullptr); }
  // Runs even when an ASSERT ends a test early, so capture files do not pile up in /tmp.
  void TearDown() override {
    AudioEndpoint_SetVirtualEndpoints("");
    for (auto& p : files_) std::remove(p.c_str());
  }
  // The EXPECTs record a failure but do not stop the test, so a caller can still receive null. The
  // caller owns the returned client.
  AudioClient* open_client(int index) {
    AepResult r = AEP_E_FAIL;
    AudioEndpoint* ep = AudioEndpoint_Open(index, &r);
    EXPECT_EQ(r, AEP_OK);
    if (!ep) return nullptr;
    AudioClient* c = AudioEndpoint_Activate(ep, &r);
    AudioEndpoint_Release(ep);  // the client outlives its endpoint handle
    EXPECT_EQ(r, AEP_OK);
    return c;
  }
  // The path is noted for removal before anything creates the file; removing a file that never
  // appeared simply fails and is ignored.
  std::string file(const char* tag) {
    files_.push_back(temp_file(tag));
    return files_.back();
  }
  std::vector<std::string> files_;
};

}  // namespace

// Semicolons and newlines both separate endpoints, blanks around a name are dropped, and the
// unknown key bogus does not spoil its entry.
TEST_F(VirtualEndpoints, DeclarationListsNamesIdsAndDefault) {
  EXPECT_EQ(AudioEndpoint_SetVirtualEndpoints("First DAC, rates=44100:48000 ; Second,default,bogus=1,formats=s16\nThird"),
            3);
  AudioEndpointInfo info[4];
  ASSERT_EQ(AudioEndpoint_List(info, 4), 3);
  EXPECT_STREQ(info[0].name, "First DAC");
  EXPECT_STREQ(info[0].id, "virtual:First DAC");
  EXPECT_EQ(info[0].is_default, 0);
  EXPECT_EQ(info[1].is_default, 1);
  EXPECT_EQ(info[2].is_default, 0);
  EXPECT_EQ(info[2].backend, AEP_BACKEND_VIRTUAL);
  // The capacity limits the count that is returned: 1 of the 3 endpoints here, and 0 when there is
  // no array to fill.
  EXPECT_EQ(AudioEndpoint_List(info, 1), 1);
  EXPECT_EQ(AudioEndpoint_List(nullptr, 4), 0);

  AepResult r = AEP_OK;
  // Index -1 opens the default endpoint, here the one flagged in second place rather than the
  // first in the list.
  AudioEndpoint* ep = AudioEndpoint_Open(-1, &r);
  ASSERT_NE(ep, nullptr);
  AudioEndpointInfo got{};
  AudioEndpoint_GetInfo(ep, &got);
  EXPECT_STREQ(got.name, "Second");
  AudioEndpoint_Release(ep);
  // Indexes run from 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(AudioEndpoint_Open(3, &r), nullptr);
  EXPECT_EQ(r, AEP_E_NOT_FOUND);

  // Without a `default` flag the first endpoint is the default.
  AudioEndpoint_SetVirtualEndpoints("A;B");
  ASSERT_EQ(AudioEndpoint_List(info, 4), 2);
  EXPECT_EQ(info[0].is_default, 1);
  EXPECT_EQ(info[1].is_default, 0);
}

TEST_F(VirtualEndpoints, ExclusiveFormatAnswers) {
  // A dash gives a range of rates and refuse cuts a hole in it: 88200 lies between 44100 and 96000
  // but is still turned down. s32_24 means 24 valid bits in a 32-bit container, and forms=ext
  // turns down the plain form of a format that is otherwise accepted.
  AudioEndpoint_SetVirtualEndpoints(
      "Strict,rates=44100-96000,refuse=88200,formats=s24:s32_24,channels=2;"
      "Helpful,rates=48000,formats=s16,closest;"
      "ExtOnly,formats=s16,forms=ext");
  AudioClient* strict = open_client(0);
  AudioClient* helpful = open_client(1);
  AudioClient* ext_only = open_client(2);
  struct Row {
    AudioClient* c;
    AudioFormat f;
    AepResult want;
  } rows[] = {
      {strict, fmt(96000, 2, 24, 24, 0), AEP_OK},
      {strict, fmt(48000, 2, 32, 24, 0), AEP_OK},
      {strict, fmt(48000, 2, 32, 24, 0, 0), AEP_E_UNSUPPORTED_FORMAT},  // plain 32 means 32 valid bits
      {strict, fmt(48000, 2, 24, 24, 0, 0), AEP_OK},
      {strict, fmt(88200, 2, 24, 24, 0), AEP_E_UNSUPPORTED_FORMAT},     // refused rate
      {strict, fmt(176400, 2, 24, 24, 0), AEP_E_UNSUPPORTED_FORMAT},    // outside the range
      {strict, fmt(48000, 1, 24, 24, 0), AEP_E_UNSUPPORTED_FORMAT},     // mono refused
      {strict, fmt(48000, 2, 32, 32, 1), AEP_E_UNSUPPORTED_FORMAT},
      {strict, fmt(48000, 2, 16, 16, 0), AEP_E_UNSUPPORTED_FORMAT},
      {helpful, fmt(48000, 2, 16, 16, 0), AEP_OK},
      {helpful, fmt(48000, 2, 24, 24, 0), AEP_CLOSEST},
      {ext_only, fmt(48000, 2, 16, 16, 0, 1), AEP_OK},
      {ext_only, fmt(48000, 2, 16, 16, 0, 0), AEP_E_UNSUPPORTED_FORMAT},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    AudioFormat closest{};
    EXPECT_EQ(AudioClient_IsFormatSupported(rows[i].c, AEP_EXCLUSIVE, &rows[i].f, &closest), rows[i].want) << "row " << i;
    // The suggestion is checked where one is promised: 24-bit input to Helpful comes back as its
    // own 16-bit format at 48000.
    if (rows[i].want == AEP_CLOSEST) {
      EXPECT_EQ(closest.container_bits, 16);
      EXPECT_EQ(closest.rate, 48000);
    }
  }
  AudioClient_Release(strict);
  AudioClient_Release(helpful);
  AudioClient_Release(ext_only);
}

// Shows the three shared-mode policies with one 96 kHz request: by default a closest match is
// offered, any accepts it, and mixonly refuses it without a suggestion. The mix format is 48 kHz
// stereo float unless mix= replaces it.
TEST_F(VirtualEndpoints, SharedAnswersAndMixFormat) {
  AudioEndpoint_SetVirtualEndpoints("Closest;Any,shared=any;MixOnly,shared=mixonly,mix=44100:2:s16");
  AudioClient* c[3] = {open_client(0), open_client(1), open_client(2)};
  AudioFormat mix{};
  ASSERT_EQ(AudioClient_GetMixFormat(c[0], &mix), AEP_OK);
  EXPECT_EQ(mix.rate, 48000);
  EXPECT_EQ(mix.channels, 2);
  EXPECT_EQ(mix.is_float, 1);
  AudioFormat f = fmt(96000, 2, 24, 24, 0), closest{};
  EXPECT_EQ(AudioClient_IsFormatSupported(c[0], AEP_SHARED, &f, &closest), AEP_CLOSEST);
  EXPECT_EQ(closest.rate, 48000);
  // The endpoint's own mix format needs no conversion, so the default policy answers OK instead of
  // closest.
  EXPECT_EQ(AudioClient_IsFormatSupported(c[0], AEP_SHARED, &mix, &closest), AEP_OK);
  EXPECT_EQ(AudioClient_IsFormatSupported(c[1], AEP_SHARED, &f, &closest), AEP_OK);
  EXPECT_EQ(AudioClient_IsFormatSupported(c[2], AEP_SHARED, &f, &closest), AEP_E_UNSUPPORTED_FORMAT);
  ASSERT_EQ(AudioClient_GetMixFormat(c[2], &mix), AEP_OK);
  EXPECT_EQ(mix.rate, 44100);
  EXPECT_EQ(mix.container_bits, 16);
  for (AudioClient* x : c) AudioClient_Release(x);
}

TEST_F(VirtualEndpoints, InitializeAnswersAlignmentInUseAndBufferErrors) {
  AudioEndpoint_SetVirtualEndpoints("Aligned,align=64;Broken,misalign;Busy,fail=inuse:1;Plain");
  const AudioFormat f = fmt(44100, 2, 16, 16, 0);
  // 10 ms at 44.1 kHz is 441 frames: not a multiple of 64, the aligned size is 448.
  AudioClient* c = open_client(0);
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f), AEP_E_BUFFER_SIZE_NOT_ALIGNED);
  uint32_t n = 0;
  // A misaligned Initialize fails, yet the client then reports the aligned size, where an
  // untouched client would answer AEP_E_NOT_INITIALIZED. The caller needs that size to work out
  // its second attempt.
  EXPECT_EQ(AudioClient_GetBufferSize(c, &n), AEP_OK);
  EXPECT_EQ(n, 448u);
  AudioClient_Release(c);
  c = open_client(0);
  // Turns frames back into 100 ns units, rounded to nearest: 10000000 * 448 / 44100 is 101587.3,
  // so d is 101587. That is 447.999 frames, so the backend must round as well; cutting the
  // fraction off would give 447.
  const int64_t d = static_cast<int64_t>(10000000.0 * n / 44100 + 0.5);
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, d, d, &f), AEP_OK);
  EXPECT_EQ(AudioClient_GetBufferSize(c, &n), AEP_OK);
  EXPECT_EQ(n, 448u);
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, d, d, &f), AEP_E_ALREADY_INITIALIZED);
  AudioClient_Release(c);

  // Broken declares no alignment but answers as if the size were wrong, which gives callers a
  // device whose alignment error has to be handled.
  c = open_client(1);
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f), AEP_E_BUFFER_SIZE_NOT_ALIGNED);
  AudioClient_Release(c);

  c = open_client(2);
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f), AEP_E_DEVICE_IN_USE);
  // The same client is used again, so a refused Initialize must leave it able to try once more.
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f), AEP_OK);  // one failure only
  AudioClient_Release(c);

  c = open_client(3);
  // Exclusive mode wants the buffer and the period to be equal, so 10 ms with a 5 ms period is
  // refused. The two calls below step outside the allowed range, with 1 ms and 3 s.
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 50000, &f), AEP_E_BUFFER_SIZE_ERROR);
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 10000, 10000, &f), AEP_E_BUFFER_SIZE_ERROR);  // below 3 ms
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 30000000, 30000000, &f), AEP_E_BUFFER_SIZE_ERROR);
  const AudioFormat odd = fmt(44100, 2, 20, 20, 0);
  EXPECT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &odd), AEP_E_UNSUPPORTED_FORMAT);
  uint8_t* data = nullptr;
  // Four failed Initialize calls have left the client uninitialized, so there is still no buffer
  // to hand out.
  EXPECT_EQ(AudioClient_GetBuffer(c, 10, &data), AEP_E_NOT_INITIALIZED);
  AudioClient_Release(c);

  AudioEndpointVirtualStats st{};
  ASSERT_EQ(AudioEndpoint_GetVirtualStats("Aligned", &st), 1);
  // Counts the misaligned attempt, the good one and the refused repeat, so calls that fail are
  // included. The two activations are the two clients opened on this endpoint.
  EXPECT_EQ(st.initialize_calls, 3u);
  EXPECT_EQ(st.activate_calls, 2u);
  EXPECT_EQ(st.open_clients, 0);
  EXPECT_EQ(AudioEndpoint_GetVirtualStats("Nobody", &st), 0);
}

// A manual clock: one event per tick, the exact bytes of every released buffer
// in the capture file, the queue drained by one period per tick.
TEST_F(VirtualEndpoints, ManualClockRecordsExactBytes) {
  const std::string path = file("manual");
  // The joined string is a temporary that lives until the end of this statement, so its pointer is
  // good for the length of the call.
  AudioEndpoint_SetVirtualEndpoints(("Cap,speed=manual,formats=s24,file=" + path).c_str());
  AudioClient* c = open_client(0);
  const AudioFormat f = fmt(48000, 2, 24, 24, 0);
  ASSERT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f), AEP_OK);
  uint32_t frames = 0;
  ASSERT_EQ(AudioClient_GetBufferSize(c, &frames), AEP_OK);
  ASSERT_EQ(frames, 480u);
  PlatformEvent* ev = PlatformEvent_Create(0, 0);
  ASSERT_EQ(AudioClient_SetEventHandle(c, ev), AEP_OK);

  std::vector<uint8_t> sent;
  // Fills one whole period, at 6 bytes per frame (2 channels of 3 bytes), and keeps a copy before
  // the release gives the memory back. An ASSERT in here leaves the lambda, not the test.
  auto write_one = [&](uint8_t seed) {
    uint8_t* data = nullptr;
    ASSERT_EQ(AudioClient_GetBuffer(c, frames, &data), AEP_OK);
    for (uint32_t i = 0; i < frames * 6; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    sent.insert(sent.end(), data, data + frames * 6);
    ASSERT_EQ(AudioClient_ReleaseBuffer(c, frames, 0), AEP_OK);
  };
  write_one(1);  // prefill
  uint32_t pad = 0;
  EXPECT_EQ(AudioClient_GetCurrentPadding(c, &pad), AEP_OK);
  EXPECT_EQ(pad, frames);
  uint8_t* data = nullptr;
  // 960 frames cannot fit a buffer of 480. The refused call hands nothing out, so no ReleaseBuffer
  // follows it.
  EXPECT_EQ(AudioClient_GetBuffer(c, 2 * frames, &data), AEP_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(AudioClient_Start(c), AEP_OK);
  EXPECT_EQ(AudioClient_Start(c), AEP_E_WRONG_STATE);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(PlatformEvent_Wait(ev, 0), PLATFORM_WAIT_TIMEOUT);  // no tick, no event
    ASSERT_EQ(AudioEndpoint_VirtualTick("Cap", 1), 1);
    // The 5 seconds are an upper limit for a stuck test; the event is due as soon as the tick has
    // been processed.
    ASSERT_EQ(PlatformEvent_Wait(ev, 5000), 0);
    EXPECT_EQ(AudioClient_GetCurrentPadding(c, &pad), AEP_OK);
    EXPECT_EQ(pad, 0u);
    write_one(static_cast<uint8_t>(10 + k));
  }
  EXPECT_EQ(AudioClient_Stop(c), AEP_OK);
  // The tick returns how many started clients it moved: 1 inside the loop, 0 after Stop.
  EXPECT_EQ(AudioEndpoint_VirtualTick("Cap", 1), 0);  // nothing started
  // Stop leaves the last period queued, and Reset is what empties the queue. That period still
  // counts as recorded, because the capture takes a buffer when it is released, not when it is
  // played.
  EXPECT_EQ(AudioClient_Reset(c), AEP_OK);
  EXPECT_EQ(AudioClient_GetCurrentPadding(c, &pad), AEP_OK);
  EXPECT_EQ(pad, 0u);

  AudioEndpointVirtualStats st{};
  ASSERT_EQ(AudioEndpoint_GetVirtualStats("Cap", &st), 1);
  // Five ticks gave five events. The prefill and five more buffers make 6 * 480 = 2880 frames,
  // which is 17280 bytes in the file.
  EXPECT_EQ(st.events, 5u);
  EXPECT_EQ(st.released_frames, 6u * frames);
  EXPECT_EQ(st.recorded_bytes, sent.size());
  EXPECT_EQ(st.device_underruns, 0u);
  EXPECT_EQ(st.last_format.container_bits, 24);
  // The file is read while the client is still open, so the recorded bytes must already be written
  // out by now.
  EXPECT_EQ(read_file(path), sent);
  AudioClient_Release(c);
  PlatformEvent_Destroy(ev);
}

// A clock at 10 times real time never signals period k before k periods of
// (scaled) time have passed: the pace comes from a clock, not from the writer.
TEST_F(VirtualEndpoints, ClockKeepsPace) {
  AudioEndpoint_SetVirtualEndpoints("Paced,speed=10");
  AudioClient* c = open_client(0);
  const AudioFormat f = fmt(48000, 2, 16, 16, 0);
  ASSERT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f), AEP_OK);  // 10 ms periods
  PlatformEvent* ev = PlatformEvent_Create(0, 0);
  AudioClient_SetEventHandle(c, ev);
  uint8_t* data = nullptr;
  ASSERT_EQ(AudioClient_GetBuffer(c, 480, &data), AEP_OK);
  std::memset(data, 0, 480 * 4);
  AudioClient_ReleaseBuffer(c, 480, 0);
  // Taken before Start, so the measured time cannot come out shorter than the time the device
  // clock has run.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(AudioClient_Start(c), AEP_OK);
  const int kPeriods = 40;
  for (int k = 0; k < kPeriods; ++k) {
    ASSERT_EQ(PlatformEvent_Wait(ev, 5000), 0);
    ASSERT_EQ(AudioClient_GetBuffer(c, 480, &data), AEP_OK);
    std::memset(data, 0, 480 * 4);
    ASSERT_EQ(AudioClient_ReleaseBuffer(c, 480, 0), AEP_OK);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  AudioClient_Stop(c);
  std::printf("%d periods of 1 ms (10 ms at 10x) took %.2f ms\n", kPeriods, ms);
  // A lower bound alone: a busy machine may take longer than 40 ms, but finishing sooner would
  // mean the events ran ahead of the clock. The 0.01 ms allows for rounding.
  EXPECT_GE(ms, kPeriods * 1.0 - 0.01);
  AudioClient_Release(c);
  PlatformEvent_Destroy(ev);
}

TEST_F(VirtualEndpoints, FailuresOnDemand) {
  // A failure is written as call:count@skip, so getbuffer:2@1 lets one call pass and then fails
  // two. Several fail entries may stand in one declaration, each with its own counter.
  AudioEndpoint_SetVirtualEndpoints("Flaky,speed=manual,fail=activate:1,fail=getbuffer:2@1,fail=start:1,noraw");
  AepResult r = AEP_OK;
  AudioEndpoint* ep = AudioEndpoint_Open(0, &r);
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(AudioEndpoint_Activate(ep, &r), nullptr);
  EXPECT_EQ(r, AEP_E_INJECTED);
  // The endpoint handle survives a failed activation and can be asked again.
  AudioClient* c = AudioEndpoint_Activate(ep, &r);
  ASSERT_NE(c, nullptr);
  AudioEndpoint_Release(ep);
  EXPECT_EQ(AudioClient_SetStreamOptions(c, AEP_OPT_RAW), AEP_E_FAIL);
  const AudioFormat f = fmt(48000, 2, 16, 16, 0);
  ASSERT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f), AEP_OK);
  PlatformEvent* ev = PlatformEvent_Create(0, 0);
  // This refusal comes from the client's state and does not use up the injected start failure,
  // which the next Start still meets.
  EXPECT_EQ(AudioClient_Start(c), AEP_E_WRONG_STATE);  // no event yet
  AudioClient_SetEventHandle(c, ev);
  uint8_t* data = nullptr;
  // Before Start GetBuffer failures are not counted, so the prefill goes through.
  ASSERT_EQ(AudioClient_GetBuffer(c, 480, &data), AEP_OK);
  ASSERT_EQ(AudioClient_ReleaseBuffer(c, 480, 0), AEP_OK);
  EXPECT_EQ(AudioClient_Start(c), AEP_E_INJECTED);
  ASSERT_EQ(AudioClient_Start(c), AEP_OK);
  // One good call (the skip), two failures, then good again.
  AepResult want[] = {AEP_OK, AEP_E_INJECTED, AEP_E_INJECTED, AEP_OK, AEP_OK};
  for (AepResult w : want) {
    // The prefill fills the buffer and a manual clock without ticks never drains it, so a request
    // for 0 frames is the one that fits. A failed GetBuffer must not be followed by a release.
    AepResult g = AudioClient_GetBuffer(c, 0, &data);
    EXPECT_EQ(g, w);
    if (g == AEP_OK) {
      EXPECT_EQ(AudioClient_ReleaseBuffer(c, 0, 0), AEP_OK);
    }
  }
  EXPECT_EQ(AudioClient_ReleaseBuffer(c, 0, 0), AEP_E_WRONG_STATE);  // nothing handed out
  // Failures can also be added while a client is running. The call returns 1 when it finds both
  // the endpoint and the operation name, otherwise 0.
  EXPECT_EQ(AudioEndpoint_VirtualInjectFailure("Flaky", "padding", 1), 1);
  uint32_t pad = 0;
  EXPECT_EQ(AudioClient_GetCurrentPadding(c, &pad), AEP_E_INJECTED);
  EXPECT_EQ(AudioClient_GetCurrentPadding(c, &pad), AEP_OK);
  EXPECT_EQ(AudioEndpoint_VirtualInjectFailure("Flaky", "nonsense", 1), 0);
  EXPECT_EQ(AudioEndpoint_VirtualInjectFailure("Nobody", "padding", 1), 0);
  AudioClient_Release(c);
  PlatformEvent_Destroy(ev);
}

// The capacity includes the terminator. With 6 bytes, two euro signs have 5 usable bytes, so the
// second sign is dropped whole and 3 bytes are returned.
TEST(EndpointUtf8, CutsOnlyAtCharacterBoundaries) {
  struct Row {
    const char* src;
    size_t cap;
    const char* want;
  } rows[] = {
      {"abc", 8, "abc"},
      {"abcdef", 4, "abc"},
      {"ab\xC3\xA9", 4, "ab"},                 // e-acute would need bytes 3 and 4
      {"ab\xC3\xA9", 5, "ab\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 6, "\xE2\x82\xAC"},  // euro sign, 3 bytes each
      {"\xF0\x9F\x8E\xB5x", 4, ""},            // a 4-byte note does not fit in 3
      {"", 1, ""},
  };
  for (const Row& r : rows) {
    char buf[16];
    // Filling the buffer with a visible letter makes a missing terminator show up in the string
    // comparison.
    std::memset(buf, 'Z', sizeof buf);
    size_t n = AudioEndpoint_CopyUtf8(buf, r.cap, r.src);
    EXPECT_STREQ(buf, r.want) << r.src << " cap " << r.cap;
    EXPECT_EQ(n, std::strlen(r.want));
  }
  char buf[4];
  EXPECT_EQ(AudioEndpoint_CopyUtf8(buf, sizeof buf, nullptr), 0u);
  EXPECT_STREQ(buf, "");
}

TEST(EndpointResults, NamesAndFailureBit) {
  EXPECT_FALSE(AEP_FAILED(AEP_OK));
  // AEP_CLOSEST is a success code, so callers that test with AEP_FAILED alone will not notice that
  // their format was not accepted as given.
  EXPECT_FALSE(AEP_FAILED(AEP_CLOSEST));
  EXPECT_TRUE(AEP_FAILED(AEP_E_DEVICE_IN_USE));
  EXPECT_STREQ(AudioEndpoint_ResultName(AEP_E_DEVICE_IN_USE), "AEP_E_DEVICE_IN_USE");
  // A code without a name still gives a printable string, so logging an unexpected result is
  // possible.
  EXPECT_STREQ(AudioEndpoint_ResultName(0x80EA0FFFu), "AEP_E_?");
  EXPECT_EQ(AudioClient_Start(nullptr), AEP_E_INVALID_ARG);
  AudioClient_Release(nullptr);
}

TEST_F(VirtualEndpoints, DeclarationFromTheEnvironment) {
  // A null declaration means the environment variable is read, and it is read again on each such
  // call: once it is unset, the second call leaves no endpoints.
  setenv("SONAVEIL_VIRTUAL_ENDPOINTS", "Env DAC,formats=s24;Other", 1);
  EXPECT_EQ(AudioEndpoint_SetVirtualEndpoints(nullptr), 2);
  AudioEndpointInfo info[2];
  ASSERT_EQ(AudioEndpoint_List(info, 2), 2);
  EXPECT_STREQ(info[0].name, "Env DAC");
  unsetenv("SONAVEIL_VIRTUAL_ENDPOINTS");
  EXPECT_EQ(AudioEndpoint_SetVirtualEndpoints(nullptr), 0);
  EXPECT_EQ(AudioEndpoint_Count(), 0);
}

// The front end's state checks, the same for every backend: each call the
// client's state refuses is answered before the device is reached.
TEST_F(VirtualEndpoints, FrontEndRefusesWhatTheStateForbids) {
  AudioEndpoint_SetVirtualEndpoints("State,speed=manual");
  // The order matters: the loop compares stages with >=, so a started client has passed through
  // initialization too.
  enum Stage { kActivated, kInitialized, kStarted };
  enum Call { kInitAgain, kBadPeriod, kLongBuffer, kBadMode, kGetBuffer, kRelease, kPadding, kStart, kReset,
              kEvent, kSize };
  struct Row {
    Stage stage;
    Call call;
    AepResult want;
  } rows[] = {
      {kActivated, kGetBuffer, AEP_E_NOT_INITIALIZED},   {kActivated, kPadding, AEP_E_NOT_INITIALIZED},
      {kActivated, kStart, AEP_E_NOT_INITIALIZED},       {kActivated, kReset, AEP_E_NOT_INITIALIZED},
      {kActivated, kEvent, AEP_E_NOT_INITIALIZED},       {kActivated, kSize, AEP_E_NOT_INITIALIZED},
      {kActivated, kRelease, AEP_E_WRONG_STATE},         {kActivated, kBadPeriod, AEP_E_BUFFER_SIZE_ERROR},
      {kActivated, kLongBuffer, AEP_E_BUFFER_SIZE_ERROR}, {kActivated, kBadMode, AEP_E_INVALID_ARG},
      {kInitialized, kInitAgain, AEP_E_ALREADY_INITIALIZED}, {kInitialized, kStart, AEP_E_WRONG_STATE},  // no event
      {kStarted, kStart, AEP_E_WRONG_STATE},             {kStarted, kReset, AEP_E_WRONG_STATE},
  };
  const AudioFormat f = fmt(48000, 2, 16, 16, 0);
  PlatformEvent* ev = PlatformEvent_Create(0, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "stage " << r.stage << " call " << r.call);
    // Each row gets a client of its own, because some calls would change the state that a later
    // row expects.
    AudioClient* c = open_client(0);
    ASSERT_NE(c, nullptr);
    if (r.stage >= kInitialized) {
      ASSERT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f), AEP_OK);
    }
    if (r.stage >= kStarted) {
      ASSERT_EQ(AudioClient_SetEventHandle(c, ev), AEP_OK);
      ASSERT_EQ(AudioClient_Start(c), AEP_OK);
    }
    uint8_t* data = nullptr;
    uint32_t n = 0;
    AepResult got = AEP_OK;
    switch (r.call) {
      case kInitAgain: got = AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f); break;
      case kBadPeriod: got = AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 50000, &f); break;
      case kLongBuffer: got = AudioClient_Initialize(c, AEP_SHARED, 30000000, 0, &f); break;
      case kBadMode: got = AudioClient_Initialize(c, 7, 100000, 100000, &f); break;
      // ReleaseBuffer on a fresh client answers wrong state rather than not initialized, as what
      // it lacks is a buffer handed out before.
      case kGetBuffer: got = AudioClient_GetBuffer(c, 1, &data); break;
      case kRelease: got = AudioClient_ReleaseBuffer(c, 1, 0); break;
      case kPadding: got = AudioClient_GetCurrentPadding(c, &n); break;
      case kStart: got = AudioClient_Start(c); break;
      case kReset: got = AudioClient_Reset(c); break;
      case kEvent: got = AudioClient_SetEventHandle(c, ev); break;
      case kSize: got = AudioClient_GetBufferSize(c, &n); break;
    }
    EXPECT_EQ(got, r.want) << AudioEndpoint_ResultName(got);
    AudioClient_Release(c);  // a started client is stopped first
  }
  // With the clients released, including those released while started, neither an open nor a
  // running one may remain.
  AudioEndpointVirtualStats st{};
  ASSERT_EQ(AudioEndpoint_GetVirtualStats("State", &st), 1);
  EXPECT_EQ(st.open_clients, 0);
  EXPECT_EQ(st.running, 0);
  PlatformEvent_Destroy(ev);
}
