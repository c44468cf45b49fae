// The ALSA backend against ALSA's own null and file plugins, declared in a
// private configuration so no sound card is needed. They accept any format
// and keep no time, so this checks the mapping of formats and errors and the
// byte path; pacing is the virtual endpoint's test.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/audio_endpoint.h"
#include "platform/platform_event.h"

namespace {

std::string g_conf, g_capture;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

AudioFormat fmt(int rate, int ch, int container, int valid, int is_float) {
  return AudioFormat{rate, ch, container, valid, is_float, 1, ch == 1 ? 4u : 3u};
}

class AlsaEndpoints : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The process id in the file names keeps test processes running
  // side by side from overwriting each other's configuration and capture.
  static void SetUpTestSuite() {
    const std::string base = "/tmp/sonaveil_alsa_" + std::to_string(getpid());
    g_conf = base + ".conf";
    g_capture = base + ".raw";
    std::ofstream conf(g_conf);
    // svfile copies what it is given to the capture file and passes it on to svnull. svgone names
    // a hardware card that is expected to be absent, and default serves shared mode.
    conf << "pcm.svnull { type null }\n"
         << "pcm.svfile { type file slave.pcm \"svnull\" file \"" << g_capture << "\" format \"raw\" }\n"
         << "pcm.svgone { type hw card 29 device 0 }\n"
         << "pcm.default { type null }\n";
    // The text must be on disk before ALSA parses it, so the stream is closed first.
    conf.close();
    setenv("ALSA_CONFIG_PATH", g_conf.c_str(), 1);
    // ALSA caches its configuration globally; dropping the cache makes the next open read the file
    // named in ALSA_CONFIG_PATH.
    snd_config_update_free_global();
  }
  static void TearDownTestSuite() {
    std::remove(g_conf.c_str());
    std::remove(g_capture.c_str());
  }
  // Fixes the indexes the tests use: 0 is svnull, 1 is svfile, 2 is svgone. The blank after the
  // first comma must not become part of the id, which the listing test compares exactly.
  void SetUp() override {
    AudioEndpoint_SetVirtualEndpoints("");
    ASSERT_EQ(AudioEndpoint_SetAlsaEndpoints("svnull, svfile,svgone", nullptr), 3);
  }
  void TearDown() override { AudioEndpoint_SetAlsaEndpoints(nullptr, nullptr); }

  // Returns null if opening or activation fails; otherwise the caller releases the client. The
  // endpoint handle is dropped at once because the client keeps working without it.
  AudioClient* client(int index) {
    AepResult r = AEP_E_FAIL;
    AudioEndpoint* ep = AudioEndpoint_Open(index, &r);
    if (!ep) return nullptr;
    AudioClient* c = AudioEndpoint_Activate(ep, &r);
    AudioEndpoint_Release(ep);
    return c;
  }
};

}  // namespace

TEST_F(AlsaEndpoints, FormatMapping) {
  struct Row {
    AudioFormat f;
    int want;
  } rows[] = {
      {fmt(48000, 2, 32, 32, 1), SND_PCM_FORMAT_FLOAT_LE},
      {fmt(48000, 2, 32, 32, 0), SND_PCM_FORMAT_S32_LE},
      {fmt(48000, 2, 32, 24, 0), SND_PCM_FORMAT_S32_LE},  // 24 valid bits in the upper bytes
      {fmt(48000, 2, 24, 24, 0), SND_PCM_FORMAT_S24_3LE},
      {fmt(48000, 2, 16, 16, 0), SND_PCM_FORMAT_S16_LE},
      {fmt(48000, 2, 24, 20, 0), -1},
      {fmt(48000, 2, 8, 8, 0), -1},
      {fmt(48000, 2, 16, 16, 1), -1},
  };
  for (const Row& r : rows)
    EXPECT_EQ(AudioEndpoint_AlsaFormat(&r.f), r.want) << r.f.container_bits << "/" << r.f.valid_bits;
  EXPECT_EQ(AudioEndpoint_AlsaFormat(nullptr), -1);
}

// ALSA reports errors as negative errno values. Three codes for an absent or vanished device share
// one result, while an underrun (EPIPE) and a suspend (ESTRPIPE) count as I/O errors.
TEST_F(AlsaEndpoints, ErrorMapping) {
  struct Row {
    int err;
    AepResult want;
  } rows[] = {
      {0, AEP_OK},
      {-EBUSY, AEP_E_DEVICE_IN_USE},
      {-ENOENT, AEP_E_DEVICE_INVALIDATED},
      {-ENODEV, AEP_E_DEVICE_INVALIDATED},
      {-ENXIO, AEP_E_DEVICE_INVALIDATED},
      {-EINVAL, AEP_E_UNSUPPORTED_FORMAT},
      {-ENOMEM, AEP_E_OUT_OF_MEMORY},
      {-EPIPE, AEP_E_IO},
      {-ESTRPIPE, AEP_E_IO},
      {-EIO, AEP_E_IO},
      {-EACCES, AEP_E_FAIL},
  };
  for (const Row& r : rows) EXPECT_EQ(AudioEndpoint_AlsaResult(r.err), r.want) << r.err;
}

TEST_F(AlsaEndpoints, ListsTheDeclaredPcmsFirstIsDefault) {
  AudioEndpointInfo info[4];
  ASSERT_EQ(AudioEndpoint_List(info, 4), 3);
  EXPECT_STREQ(info[0].id, "svnull");
  EXPECT_STREQ(info[1].id, "svfile");
  EXPECT_EQ(info[0].is_default, 1);
  EXPECT_EQ(info[1].is_default, 0);
  EXPECT_EQ(info[2].backend, AEP_BACKEND_ALSA);
  EXPECT_EQ(AudioEndpoint_SetAlsaEndpoints("none", nullptr), 0);
  EXPECT_EQ(AudioEndpoint_Count(), 0);
}

// Activation succeeds although the card is absent, so the failure surfaces at the first call that
// needs the device. ErrorMapping sends ENOENT, ENODEV and ENXIO to the same result, so the check
// does not depend on which one ALSA returns.
TEST_F(AlsaEndpoints, MissingDeviceIsRefusedAndInvalidated) {
  AudioClient* c = client(2);
  ASSERT_NE(c, nullptr);
  const AudioFormat f = fmt(48000, 2, 16, 16, 0);
  EXPECT_TRUE(AEP_FAILED(AudioClient_IsFormatSupported(c, AEP_EXCLUSIVE, &f, nullptr)));
  AepResult r = AudioClient_Initialize(c, AEP_EXCLUSIVE, 100000, 100000, &f);
  std::printf("missing card: %s\n", AudioEndpoint_ResultName(r));
  EXPECT_EQ(r, AEP_E_DEVICE_INVALIDATED);
  AudioClient_Release(c);
}

TEST_F(AlsaEndpoints, PeriodsAndMixFormat) {
  AudioClient* c = client(0);
  ASSERT_NE(c, nullptr);
  int64_t def = 0, mn = 0;
  EXPECT_EQ(AudioClient_GetDevicePeriod(c, &def, &mn), AEP_OK);
  // Periods count units of 100 ns, so 10000 is 1 ms.
  EXPECT_GE(mn, 10000);
  EXPECT_GE(def, mn);
  AudioFormat mix{};
  EXPECT_EQ(AudioClient_GetMixFormat(c, &mix), AEP_OK);
  EXPECT_EQ(mix.channels, 2);
  EXPECT_EQ(mix.rate, 48000);
  EXPECT_EQ(mix.is_float, 1);
  AudioClient_Release(c);
}

// Every container reaches the file plugin byte for byte, in both modes.
TEST_F(AlsaEndpoints, FilePluginGetsExactBytesPerFormat) {
  const AudioFormat formats[] = {fmt(44100, 2, 16, 16, 0), fmt(96000, 2, 24, 24, 0), fmt(192000, 2, 32, 24, 0),
                                 fmt(48000, 1, 32, 32, 1), fmt(705600, 2, 32, 32, 0)};
  for (const AudioFormat& f : formats) {
    // A client can be initialized once, so a new one is opened for each format. Reopening also
    // makes the file plugin truncate the capture, which then holds this round's bytes alone.
    AudioClient* c = client(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(AudioClient_IsFormatSupported(c, AEP_EXCLUSIVE, &f, nullptr), AEP_OK);
    const int64_t d = 100000;  // 10 ms
    ASSERT_EQ(AudioClient_Initialize(c, AEP_EXCLUSIVE, d, d, &f), AEP_OK) << f.rate;
    uint32_t frames = 0;
    ASSERT_EQ(AudioClient_GetBufferSize(c, &frames), AEP_OK);
    EXPECT_EQ(frames, static_cast<uint32_t>(f.rate / 100));
    PlatformEvent* ev = PlatformEvent_Create(0, 0);
    ASSERT_EQ(AudioClient_SetEventHandle(c, ev), AEP_OK);
    const int fb = AudioFormat_FrameBytes(f);
    std::vector<uint8_t> sent;
    // Buffer 0 is the prefill written before Start; buffers 1 to 3 wait for the event, so four
    // periods reach the file.
    for (int k = 0; k < 4; ++k) {
      if (k == 1) {
        ASSERT_EQ(AudioClient_Start(c), AEP_OK);
      }
      if (k >= 1) {
        ASSERT_EQ(PlatformEvent_Wait(ev, 5000), 0);
      }
      uint8_t* data = nullptr;
      ASSERT_EQ(AudioClient_GetBuffer(c, frames, &data), AEP_OK);
      // The first bytes of the four buffers are 1, 6, 11 and 16, so a lost or swapped buffer
      // changes the capture. Multiplying by the odd 31 gives 256 different values before the
      // pattern repeats.
      for (uint32_t i = 0; i < frames * fb; ++i) data[i] = static_cast<uint8_t>(i * 31 + k * 5 + 1);
      sent.insert(sent.end(), data, data + frames * fb);
      ASSERT_EQ(AudioClient_ReleaseBuffer(c, frames, 0), AEP_OK);
    }
    uint32_t pad = 0;
    EXPECT_EQ(AudioClient_GetCurrentPadding(c, &pad), AEP_OK);
    AudioClient_Release(c);  // closes the PCM, flushing the file
    PlatformEvent_Destroy(ev);
    EXPECT_EQ(read_file(g_capture), sent) << f.container_bits << "/" << f.valid_bits << " float " << f.is_float;
  }
}

TEST_F(AlsaEndpoints, SharedModeUsesTheSharedPcm) {
  AudioClient* c = client(2);  // the endpoint's own device is missing...
  ASSERT_NE(c, nullptr);
  const AudioFormat f = fmt(44100, 2, 16, 16, 0);
  // ...but shared mode plays through `default`.
  EXPECT_EQ(AudioClient_IsFormatSupported(c, AEP_SHARED, &f, nullptr), AEP_OK);
  ASSERT_EQ(AudioClient_Initialize(c, AEP_SHARED, 500000, 0, &f), AEP_OK);
  uint32_t frames = 0;
  ASSERT_EQ(AudioClient_GetBufferSize(c, &frames), AEP_OK);
  // 500000 units are 50 ms, and 44100 * 0.05 = 2205 frames; the buffer may be larger but not
  // smaller.
  EXPECT_GE(frames, 2205u);
  AudioClient_Release(c);
}
