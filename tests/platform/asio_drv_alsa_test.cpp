// The ALSA driver against ALSA's null and file plugins: what the device
// receives for each PCM and DSD format the driver maps to, period by period.
// The plugins keep no time, so pacing is not what this checks.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "output/asio_fixtures.h"
#include "platform/asio_loader.h"

namespace {

constexpr int kPeriod = 256;  // frames (PCM) or bytes per channel (DSD)
// Shared with the callback, which gets only a half index and must find the buffers through this
// array.
ASIOBufferInfo g_infos[2];
int g_bytes = 4;  // host bytes of one sample (1 per 8 DSD bits)
// Atomic because the callback raises it while the test thread polls it.
std::atomic<int> g_calls{0};

// Half-buffer of callback n, channel c: byte k is (n * 7 + c * 3 + k) & 255.
uint8_t pattern(int n, int c, size_t k) { return static_cast<uint8_t>(n * 7 + c * 3 + static_cast<int>(k)); }

void fill_half(AsioLong index, AsioBool) {
  // Read once before filling, so both channels of a half carry the same period number.
  const int n = g_calls.load();
  for (int c = 0; c < 2; c++) {
    uint8_t* p = static_cast<uint8_t*>(g_infos[c].buffers[index]);
    for (size_t k = 0; k < static_cast<size_t>(kPeriod) * g_bytes; k++) p[k] = pattern(n, c, k);
  }
  // Raised only after both channels are written, so a count of 6 means six finished halves.
  g_calls.fetch_add(1);
}
void rate_changed(double) {}
AsioLong message(AsioLong, AsioLong, void*, double*) { return 0; }

}  // namespace

TEST(AsioAlsaDriver, DeviceBytesForEachFormat) {
  asio_fx::AlsaNullDevices dev;
  struct Row {
    const char* key;       // format= or dsdformat=
    const char* format;
    int host_bytes;        // per sample (PCM) or per 8 bits (DSD)
    int device_bytes;      // per channel and device frame
    bool reversed;         // little-endian DSD container
    bool s24_in_32;
    AsioLong host_type;
  } rows[] = {
      {"format", "S32_LE", 4, 4, false, false, ASIOSTInt32LSB},
      {"format", "S24_3LE", 3, 3, false, false, ASIOSTInt24LSB},
      {"format", "S24_LE", 4, 4, false, true, ASIOSTInt32LSB},
      {"format", "S16_LE", 2, 2, false, false, ASIOSTInt16LSB},
      {"format", "FLOAT_LE", 4, 4, false, false, ASIOSTFloat32LSB},
      {"format", "FLOAT64_LE", 8, 8, false, false, ASIOSTFloat64LSB},
      {"dsdformat", "DSD_U8", 1, 1, false, false, ASIOSTDSDInt8MSB1},
      {"dsdformat", "DSD_U16_LE", 1, 2, true, false, ASIOSTDSDInt8MSB1},
      {"dsdformat", "DSD_U16_BE", 1, 2, false, false, ASIOSTDSDInt8MSB1},
      {"dsdformat", "DSD_U32_LE", 1, 4, true, false, ASIOSTDSDInt8MSB1},
      {"dsdformat", "DSD_U32_BE", 1, 4, false, false, ASIOSTDSDInt8MSB1},
  };
  for (const Row& r : rows) {
    // Removes the capture of the previous row, so its bytes cannot be taken for this format's
    // output.
    std::remove(dev.capture.c_str());
    const bool dsd = std::strcmp(r.key, "dsdformat") == 0;
    const std::string settings = std::string("device=svfile\nperiods=4\n") + r.key + "=" + r.format + "\n";
    void* module = nullptr;
    IASIO* a = AsioLoader_Load("alsa", asio_fx::clsid(1).c_str(), SONAVEIL_ASIO_ALSA, settings.c_str(), &module);
    ASSERT_NE(a, nullptr) << r.format;
    const IASIOVtbl* v = a->lpVtbl;
    ASSERT_EQ(v->init(a, nullptr), 1) << r.format;
    char name[1024] = {0};
    v->getDriverName(a, name);
    EXPECT_STREQ(name, "ALSA svfile");
    AsioLong in = -1, outs = -1;
    v->getChannels(a, &in, &outs);
    EXPECT_EQ(outs, 2);
    EXPECT_EQ(v->canSampleRate(a, 44100), ASE_OK);
    EXPECT_EQ(v->canSampleRate(a, 2822400), ASE_OK);  // a DSD clock: the DSD format is there
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    // Asked in the PCM rows too: DSD is reported as possible before any switch to it.
    EXPECT_EQ(v->future(a, kAsioCanDoIoFormat, &f), ASE_SUCCESS);
    AsioLong size = kPeriod;
    if (dsd) {
      // The format is switched before the rate and the buffers, since both the DSD clock and a
      // size in bits depend on it.
      ASSERT_EQ(v->future(a, kAsioSetIoFormat, &f), ASE_SUCCESS);
      ASSERT_EQ(v->setSampleRate(a, 2822400), ASE_OK);
      size = kPeriod * 8;  // bits per channel
      AsioLong mn, mx, pref, gran;
      v->getBufferSize(a, &mn, &mx, &pref, &gran);
      // A half must fill whole device frames: DSD_U32 packs 32 bits per channel into a frame, so
      // sizes move in steps of 32.
      EXPECT_EQ(gran, 8 * r.device_bytes) << r.format;
    } else {
      ASSERT_EQ(v->setSampleRate(a, 48000), ASE_OK);
    }
    g_infos[0] = ASIOBufferInfo{0, 0, {nullptr, nullptr}};
    g_infos[1] = ASIOBufferInfo{0, 1, {nullptr, nullptr}};
    // Set together with the counter before the start, because the callback reads both.
    g_bytes = r.host_bytes;
    g_calls = 0;
    ASIOCallbacks cb{fill_half, rate_changed, message, nullptr};
    ASSERT_EQ(v->createBuffers(a, g_infos, 2, size, &cb), ASE_OK) << r.format;
    ASIOChannelInfo ci{};
    v->getChannelInfo(a, &ci);
    EXPECT_EQ(ci.type, r.host_type) << r.format;
    ASSERT_EQ(v->start(a), ASE_OK) << r.format;
    // Polls for six callbacks and gives up after 5000 waits of a millisecond, so a driver that
    // never calls back fails the test instead of hanging it.
    for (int i = 0; i < 5000 && g_calls.load() < 6; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stop, dispose, release and unload run in this order, and the capture is read only
    // afterwards.
    v->stop(a);
    v->disposeBuffers(a);
    EXPECT_EQ(v->Release(a), 0u);
    AsioLoader_Unload(module);
    ASSERT_GE(g_calls.load(), 6) << r.format;

    // Three periods of silence first, then one period per callback.
    const std::vector<uint8_t> got = asio_fx::read_all(dev.capture);
    // The device data is interleaved, so one frame holds a sample of each of the two channels.
    const size_t frame_dev = 2u * static_cast<size_t>(r.device_bytes);
    // A DSD half has 2048 bits per channel. DSD_U32 makes 64 frames of 8 bytes from it, 512 bytes
    // a period, while S16_LE has 256 frames of 4 bytes, 1024 bytes.
    const size_t frames = dsd ? static_cast<size_t>(kPeriod) * 8 / (8 * r.device_bytes) : kPeriod;
    const size_t period_bytes = frames * frame_dev;
    // One period fewer than the four set in the driver's settings.
    const size_t pre = 3 * period_bytes;
    // At least, not exactly: more callbacks may have run before the stop, and only the first six
    // periods are compared.
    ASSERT_GE(got.size(), pre + 6 * period_bytes) << r.format;
    // DSD silence is the idle pattern 0x69, since zero bytes would not be silence there.
    for (size_t i = 0; i < pre; i++) ASSERT_EQ(got[i], dsd ? 0x69 : 0) << r.format << " prefill byte " << i;
    int bad = 0;
    for (int n = 0; n < 6; n++)
      for (size_t fr = 0; fr < frames; fr++)
        for (int c = 0; c < 2; c++) {
          const uint8_t* d = &got[pre + static_cast<size_t>(n) * period_bytes + fr * frame_dev +
                                  static_cast<size_t>(c) * static_cast<size_t>(r.device_bytes)];
          for (int b = 0; b < r.device_bytes; b++) {
            uint8_t want;
            if (r.s24_in_32) {
              // The host's 32-bit sample shifted down to 24 bits, sign-extended.
              const size_t k = fr * 4;
              // For period 0, channel 0, frame 0 the host bytes 00 01 02 03 form 0x03020100.
              // Shifted down by 8 this is 0x00030201, so the device gets 01 02 03 00. The lowest
              // host byte is lost and the top device byte repeats the sign.
              int32_t s = static_cast<int32_t>(pattern(n, c, k) | pattern(n, c, k + 1) << 8 |
                                               pattern(n, c, k + 2) << 16 | static_cast<uint32_t>(pattern(n, c, k + 3)) << 24);
              want = static_cast<uint8_t>((s >> 8) >> (8 * b));
            } else {
              // Host DSD bytes run in time order, and a little-endian container stores them
              // backwards. In DSD_U32_LE device byte 0 is host byte 3 of the frame.
              const int src = r.reversed ? r.device_bytes - 1 - b : b;
              want = pattern(n, c, fr * static_cast<size_t>(r.device_bytes) + static_cast<size_t>(src));
            }
            // Each wrong byte is counted, but only the first three are reported one by one, so a
            // broken format does not flood the log.
            if (d[b] != want && bad++ < 3) ADD_FAILURE() << r.format << " period " << n << " frame " << fr << " ch " << c;
          }
        }
    EXPECT_EQ(bad, 0) << r.format;
  }
}

TEST(AsioAlsaDriver, DeviceThatCannotBeOpenedRefusesInit) {
  asio_fx::AlsaNullDevices dev;
  void* module = nullptr;
  // Loading succeeds even for this device, because the failure is reported by init and not by the
  // loader.
  IASIO* a = AsioLoader_Load("alsa", asio_fx::clsid(1).c_str(), SONAVEIL_ASIO_ALSA, "device=hw:29,0\n", &module);
  ASSERT_NE(a, nullptr);
  // Before init no rate is accepted, not even a common one.
  EXPECT_EQ(a->lpVtbl->canSampleRate(a, 44100), ASE_NoClock);
  EXPECT_EQ(a->lpVtbl->init(a, nullptr), 0);
  char text[256] = {0};
  a->lpVtbl->getErrorMessage(a, text);
  EXPECT_STREQ(text, "the ALSA device cannot be opened or offers no usable format");
  // An object whose init was refused still holds its reference and must be released before the
  // module goes.
  a->lpVtbl->Release(a);
  AsioLoader_Unload(module);
}
