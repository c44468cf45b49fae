// AsioOutput end to end on the virtual driver with its manual clock: what is
// written comes out of the driver's half-buffers exactly (PCM in every
// container, DoP, native DSD), plus creation, start, stop and destroy rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "output/asio_fixtures.h"
#include "output/asio_output.h"
#include "output/asio_output_internal.h"
#include "platform/asio_loader.h"

using asio_fx::Catalogue;
using asio_fx::TempDir;
using asio_fx::virtual_driver;

namespace {

// The capture as one byte stream per channel (it holds, per callback, each
// channel's half-buffer in turn).
std::vector<std::vector<uint8_t>> planes(const std::string& path, int channels, size_t half_bytes) {
  std::vector<uint8_t> raw = asio_fx::read_all(path);
  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(channels));
  for (size_t pos = 0; pos + half_bytes * channels <= raw.size(); pos += half_bytes * channels)
    for (int c = 0; c < channels; c++)
      out[static_cast<size_t>(c)].insert(out[static_cast<size_t>(c)].end(), raw.begin() + pos + half_bytes * c,
                                        raw.begin() + pos + half_bytes * (c + 1));
  return out;
}

// Writes all frames, running one callback whenever the ring is full, runs
// callbacks until the ring is empty and then `tail` more. Returns the
// callbacks run.
int feed(AsioOutput* a, const std::vector<float>& inter, int channels, int tail) {
  const int frames = static_cast<int>(inter.size()) / channels;
  int done = 0, steps = 0;
  while (done < frames && steps < 100000) {
    int n = AsioOutput_Write(a, inter.data() + static_cast<size_t>(done) * channels, frames - done);
    EXPECT_GE(n, 0);
    if (n < 0) break;
    done += n;
    if (done < frames) steps += asio_fx::virtual_step(1);
  }
  EXPECT_EQ(done, frames);
  for (int i = 0; i < 100000 && AsioOutput_RingAvailable(a) > 0; i++) steps += asio_fx::virtual_step(1);
  return steps + asio_fx::virtual_step(tail);
}

// A 1 kHz stereo tone (right channel inverted) on the codes of `bits` bits.
std::vector<float> tone(int rate, int frames, int bits) {
  std::vector<float> v(static_cast<size_t>(frames) * 2);
  const double scale = bits ? std::ldexp(1.0, bits - 1) : 0;
  for (int i = 0; i < frames; i++) {
    double x = 0.5 * std::sin(2 * M_PI * 1000.0 * i / rate);
    if (bits) x = std::round(x * scale) / scale;
    v[2 * static_cast<size_t>(i)] = static_cast<float>(x);
    v[2 * static_cast<size_t>(i) + 1] = static_cast<float>(-x);
  }
  return v;
}

double sample_at(const uint8_t* p, AsioLong type) {
  switch (type) {
    case ASIOSTInt16LSB: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v / 32768.0;
    }
    case ASIOSTInt24LSB: return ((p[0] | p[1] << 8 | p[2] << 16) << 8 >> 8) / 8388608.0;
    case ASIOSTInt32LSB: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v / 2147483648.0;
    }
    case ASIOSTFloat32LSB: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// The driver list is kept from the last enumeration: a new catalogue needs a
// new one.
void refresh_driver_list() {
  AsioDriverInfo list[4];
  ASSERT_GE(AsioOutput_EnumerateDrivers(list, 4), 1);
}

std::string manual(const std::string& cap, const std::string& more) {
  return "speed=manual\nbuffer=64:4096:256:-1\nfile=" + cap + "\n" + more;
}

}  // namespace

TEST(AsioStream, PcmToneIsCapturedSampleExactInEveryContainer) {
  struct Row {
    const char* type;
    AsioLong asio_type;
    int source_bits;  // 0: any float
  } rows[] = {{"int16", ASIOSTInt16LSB, 16},
              {"int24", ASIOSTInt24LSB, 24},
              {"int32", ASIOSTInt32LSB, 24},
              {"float32", ASIOSTFloat32LSB, 0},
              {"float64", ASIOSTFloat64LSB, 0}};
  for (const Row& r : rows) {
    TempDir dir;
    const std::string cap = dir.file("cap.raw");
    Catalogue cat({virtual_driver("Virtual", manual(cap, std::string("rates=48000\ntype=") + r.type))});
    refresh_driver_list();
    AsioOutput* a = AsioOutput_Create(0, 48000, 2, 256);
    ASSERT_NE(a, nullptr) << AsioOutput_GetError();
    EXPECT_EQ(AsioOutput_GetBufferSize(a), 256);
    EXPECT_EQ(AsioOutput_RingCapacity(a), 4096);
    ASSERT_TRUE(AsioOutput_SetupBuffers(a, 48000, 256));
    ASSERT_TRUE(AsioOutput_Start(a)) << AsioOutput_GetError();
    EXPECT_EQ(AsioOutput_GetSampleRate(a), 48000);
    const int frames = 12000;  // 0.25 s
    const std::vector<float> src = tone(48000, frames, r.source_bits);
    const int callbacks = feed(a, src, 2, 3);
    EXPECT_TRUE(AsioOutput_WaitForBufferSwitch(a, 0));
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);

    const int bytes = Asio_BytesPerSample(r.asio_type);
    auto ch = planes(cap, 2, 256u * static_cast<size_t>(bytes));
    ASSERT_EQ(ch[0].size(), static_cast<size_t>(callbacks) * 256 * bytes) << r.type;
    const size_t total = ch[0].size() / static_cast<size_t>(bytes);
    ASSERT_GE(total, static_cast<size_t>(frames));
    int wrong = 0;
    for (size_t i = 0; i < total; i++)
      for (int c = 0; c < 2; c++) {
        const double got = sample_at(&ch[static_cast<size_t>(c)][i * static_cast<size_t>(bytes)], r.asio_type);
        const double want = i < static_cast<size_t>(frames) ? src[2 * i + static_cast<size_t>(c)] : 0.0;
        if (got != want && wrong++ < 3) ADD_FAILURE() << r.type << " frame " << i << " ch " << c << ": " << got << " != " << want;
      }
    EXPECT_EQ(wrong, 0) << r.type;
  }
}

TEST(AsioStream, RingWriteRulesAndFlush) {
  TempDir dir;
  Catalogue cat({virtual_driver("Virtual", manual(dir.file("cap.raw"), "rates=44100\n"))});
  AsioOutput* a = AsioOutput_Create(0, 44100, 2, 128);
  ASSERT_NE(a, nullptr) << AsioOutput_GetError();
  std::vector<float> block(2 * 5000, 0.25f);
  EXPECT_EQ(AsioOutput_Write(a, block.data(), 10), -1);  // not running yet
  EXPECT_STREQ(AsioOutput_GetError(), "Invalid write parameters or ASIO not running");
  ASSERT_TRUE(AsioOutput_Start(a));
  EXPECT_EQ(AsioOutput_Write(a, nullptr, 10), -1);
  EXPECT_EQ(AsioOutput_Write(a, block.data(), -1), -1);
  EXPECT_EQ(AsioOutput_Write(a, block.data(), 0), 0);
  EXPECT_EQ(AsioOutput_RingCapacity(a), 4096);
  EXPECT_EQ(AsioOutput_Write(a, block.data(), 5000), 4095);  // one frame stays free
  EXPECT_EQ(AsioOutput_Write(a, block.data(), 5000), 0);
  EXPECT_EQ(AsioOutput_RingAvailable(a), 4095);
  EXPECT_EQ(asio_fx::virtual_step(2), 2);
  EXPECT_EQ(AsioOutput_RingAvailable(a), 4095 - 256);
  AsioOutput_RingFlush(a);
  EXPECT_EQ(AsioOutput_RingAvailable(a), 0);
  // A second Start starts the driver again with an empty ring.
  EXPECT_EQ(AsioOutput_Write(a, block.data(), 100), 100);
  EXPECT_TRUE(AsioOutput_Start(a));
  EXPECT_EQ(AsioOutput_RingAvailable(a), 0);
  AsioOutput_Stop(a);
  EXPECT_FALSE(AsioOutput_IsRunning(a));
  EXPECT_EQ(AsioOutput_Write(a, block.data(), 10), -1);
  // A switch that comes while the output is stopping plays silence, not the
  // last buffer again.
  uint8_t* half = static_cast<uint8_t*>(a->buffer_infos[1].buffers[0]);
  const size_t bytes = static_cast<size_t>(AsioOutput_GetBufferSize(a)) * 4;
  std::memset(half, 0xEE, bytes);
  asio_buffer_switch_impl(0, 1);
  EXPECT_EQ(half[0], 0);
  EXPECT_EQ(half[bytes - 1], 0);
  AsioOutput_Destroy(a);

  // Null handles give the neutral answers.
  EXPECT_EQ(AsioOutput_Write(nullptr, block.data(), 1), -1);
  EXPECT_EQ(AsioOutput_RingAvailable(nullptr), 0);
  EXPECT_EQ(AsioOutput_RingCapacity(nullptr), 0);
  EXPECT_FALSE(AsioOutput_WaitForBufferSwitch(nullptr, 0));
  EXPECT_FALSE(AsioOutput_Start(nullptr));
  EXPECT_STREQ(AsioOutput_GetError(), "NULL handle");
  EXPECT_FALSE(AsioOutput_SetupBuffers(nullptr, 0, 0));
  AsioOutput_Stop(nullptr);
  AsioOutput_Destroy(nullptr);
}

TEST(AsioStream, CreationParametersRatesAndDeferredInstances) {
  asio_fx::LogCapture log;
  TempDir dir;
  Catalogue cat({virtual_driver("Two rates", manual(dir.file("a.raw"), "rates=88200:48000\n")),
                 virtual_driver("Odd rate", manual(dir.file("b.raw"), "rates=50000\n")),
                 virtual_driver("Mono out", manual(dir.file("c.raw"), "outputs=1\n"))});
  EXPECT_EQ(AsioOutput_Create(0, 44100, 2, 63), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "Invalid parameters: driver_index=0, sr=44100, ch=2, buf=63");
  EXPECT_EQ(AsioOutput_Create(0, 44100, 3, 512), nullptr);
  EXPECT_EQ(AsioOutput_Create(-1, 44100, 2, 512), nullptr);
  EXPECT_EQ(AsioOutput_Create(9, 44100, 2, 512), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "Driver index 9 not found");

  // 96 kHz refused: the same family wins over the nearer rate.
  AsioOutput* a = AsioOutput_Create(0, 96000, 2, 512);
  ASSERT_NE(a, nullptr) << AsioOutput_GetError();
  EXPECT_EQ(AsioOutput_GetSampleRate(a), 48000);
  EXPECT_TRUE(log.has("[ASIO] Rate fallback: requested 96000 Hz -> actual 48000 Hz"));
  ASSERT_TRUE(AsioOutput_Start(a));
  EXPECT_EQ(AsioOutput_GetSampleRate(a), 48000);
  EXPECT_TRUE(log.has("[ASIO-CLK] Rate confirmed: 48000 Hz"));
  AsioOutput_Destroy(a);

  // No rate taken at all: no output (never a made-up 44.1 kHz).
  EXPECT_EQ(AsioOutput_Create(1, 96000, 2, 512), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "ASIO driver 'Odd rate' does not support 96000 Hz");
  EXPECT_EQ(AsioOutput_Create(2, 44100, 2, 512), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "ASIO driver 'Mono out' has only 1 output channels (2 needed)");
  AsioOutput* mono = AsioOutput_Create(2, 44100, 1, 512);
  ASSERT_NE(mono, nullptr) << AsioOutput_GetError();
  AsioOutput_Destroy(mono);

  // A deferred DSD instance loads nothing; Stop of an instance that never
  // started does nothing.
  const size_t loads = log.text().size();
  AsioOutput* d = AsioOutput_Create(0, 0, 2, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(log.text().find("Loading driver", loads), std::string::npos);
  AsioOutput_Stop(d);
  EXPECT_EQ(log.text().find("[ASIO] Stopping", loads), std::string::npos);
  AsioOutput_Destroy(d);
}

TEST(AsioStream, ReportedClockSpeedIsKeptButNeverTrimsTheStream) {
  TempDir dir;
  struct Row {
    const char* speed;
    double want;
  } rows[] = {{"1.5", 1.5}, {"0.98", 0.98}, {"2.0", 0.0}, {"0.5", 0.0}};
  for (const Row& r : rows) {
    Catalogue cat({virtual_driver("Clock", manual(dir.file("clk.raw"), std::string("timeinfo=1\ntimespeed=") + r.speed))});
    refresh_driver_list();
    AsioOutput* a = AsioOutput_Create(0, 44100, 2, 512);
    ASSERT_NE(a, nullptr) << AsioOutput_GetError();
    ASSERT_TRUE(AsioOutput_Start(a));
    std::vector<float> block(2 * 600, 0.1f);
    ASSERT_EQ(AsioOutput_Write(a, block.data(), 600), 600);
    ASSERT_EQ(asio_fx::virtual_step(1), 1);
    EXPECT_DOUBLE_EQ(a->clock_speed.load(), r.want) << r.speed;
    EXPECT_EQ(AsioOutput_RingAvailable(a), 600 - 512) << r.speed;  // a whole buffer, whatever the speed
    AsioOutput_Destroy(a);
  }
}

TEST(AsioStream, OneLiveInstancePerDriver) {
  asio_fx::LogCapture log;
  TempDir dir;
  Catalogue cat({virtual_driver("Only", manual(dir.file("a.raw"), "dsd=64\n"))});
  AsioOutput* a = AsioOutput_Create(0, 44100, 2, 256);
  ASSERT_NE(a, nullptr) << AsioOutput_GetError();
  EXPECT_EQ(AsioOutput_Create(0, 44100, 2, 256), nullptr);
  EXPECT_STREQ(AsioOutput_GetError(), "ASIO driver 'Only' is in use by another output");
  AsioDriverInfo list[2];
  ASSERT_EQ(AsioOutput_EnumerateDrivers(list, 2), 1);
  EXPECT_EQ(list[0].supports_native_dsd, 1);  // the probe from before it was in use
  EXPECT_TRUE(log.has("'Only' is in use by an output: its last probe is kept"));
  AsioOutput_Destroy(a);
  AsioOutput* b = AsioOutput_Create(0, 44100, 2, 256);
  EXPECT_NE(b, nullptr) << AsioOutput_GetError();
  AsioOutput_Destroy(b);
}

TEST(AsioStream, DestroyClearsOnlyItsOwnActiveInstance) {
  TempDir dir;
  const std::string cap_b = dir.file("b.raw");
  Catalogue cat({virtual_driver("A", manual(dir.file("a.raw"), "")), virtual_driver("B", manual(cap_b, ""))});
  AsioOutput* a = AsioOutput_Create(0, 44100, 2, 256);
  AsioOutput* b = AsioOutput_Create(1, 44100, 2, 256);  // the active one now
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(AsioOutput_Start(b));
  AsioOutput_Destroy(a);
  std::vector<float> block(2 * 256, 0.5f);
  ASSERT_EQ(AsioOutput_Write(b, block.data(), 256), 256);
  ASSERT_EQ(asio_fx::virtual_step(1), 1);
  EXPECT_EQ(AsioOutput_RingAvailable(b), 0);  // B's switch still reaches B
  AsioOutput_Destroy(b);
  auto ch = planes(cap_b, 2, 256 * 4);
  ASSERT_EQ(ch[0].size(), 256u * 4);
  int32_t v;
  std::memcpy(&v, ch[0].data(), 4);
  EXPECT_EQ(v, 1 << 30);
}

TEST(AsioStream, DopWordsCarryTheBitsWithValidMarkersInBothHalves) {
  for (const char* type : {"int32", "int24"}) {
    TempDir dir;
    const std::string cap = dir.file("dop.raw");
    Catalogue cat({virtual_driver("DoP DAC", manual(cap, std::string("rates=176400\ntype=") + type))});
    refresh_driver_list();
    AsioOutput* a = AsioOutput_Create(0, 176400, 2, 256);
    ASSERT_NE(a, nullptr) << AsioOutput_GetError();
    // A DoP output as the DSD session sets one up: a ring of bits that holds
    // several buffers of DoP frames (16 bits each), DoP words from the start.
    asio_install_ring(a, new float[16 * 256 * 8 * 2](), 16 * 256 * 8);
    ASSERT_TRUE(AsioOutput_Start(a));
    a->dsd_enabled = 2;  // no callback has run yet
    std::mt19937 rng(3);
    const int bits = 16 * 256 * 5 + 16 * 100;  // five buffers and a part
    std::vector<float> src(static_cast<size_t>(bits) * 2);
    for (float& x : src) x = (rng() & 1) ? 1.0f : -1.0f;
    const int callbacks = feed(a, src, 2, 4);
    AsioOutput_Destroy(a);

    const int bytes = std::strcmp(type, "int24") == 0 ? 3 : 4;
    auto ch = planes(cap, 2, 256u * static_cast<size_t>(bytes));
    const size_t words = ch[0].size() / static_cast<size_t>(bytes);
    ASSERT_EQ(words, static_cast<size_t>(callbacks) * 256);
    int bad = 0;
    for (int c = 0; c < 2; c++)
      for (size_t i = 0; i < words; i++) {
        const uint8_t* p = &ch[static_cast<size_t>(c)][i * static_cast<size_t>(bytes)];
        if (bytes == 4 && p[0] != 0) bad++;
        const uint8_t marker = p[bytes - 1];
        if (marker != ((i & 1) ? 0xFA : 0x05)) bad++;
        const uint32_t data = static_cast<uint32_t>(p[bytes - 3]) | static_cast<uint32_t>(p[bytes - 2]) << 8;
        uint32_t want = 0x6969;
        if (i < static_cast<size_t>(bits / 16)) {
          want = 0;
          for (int j = 0; j < 16; j++)
            if (src[(i * 16 + static_cast<size_t>(j)) * 2 + static_cast<size_t>(c)] > 0) want |= 0x8000u >> j;
        }
        if (data != want && bad++ < 3) ADD_FAILURE() << type << " ch " << c << " word " << i;
      }
    EXPECT_EQ(bad, 0) << type;
  }
}

namespace {

// A native DSD output built as the DSD session builds one: driver loaded and
// switched to DSD on this thread, buffers from do_create_buffers_and_alloc.
struct NativeDsd {
  AsioOutput* a = new AsioOutput();
  void* module = nullptr;
  explicit NativeDsd(const std::string& settings) {
    a->asio = AsioLoader_Load("native", asio_fx::clsid(1).c_str(), SONAVEIL_ASIO_VIRTUAL, settings.c_str(), &module);
    if (!a->asio) return;
    IASIO* d = a->asio;
    d->lpVtbl->init(d, nullptr);
    ASIOIoFormat f{};
    f.FormatType = kASIODSDFormat;
    d->lpVtbl->future(d, kAsioSetIoFormat, &f);
    d->lpVtbl->setSampleRate(d, 2822400);
    a->ring_event = PlatformEvent_Create(0, 0);
    a->buffer_switch_event = PlatformEvent_Create(1, 0);
    a->channels = 2;
    a->num_output_channels = 2;
    a->buffer_infos = new ASIOBufferInfo[2]();
    a->buffer_infos[1].channelNum = 1;
    a->dsd_enabled = 1;
    a->dsd_rate = 64;
    a->dsd_bitclock = 100000;  // sizes the ring only: half a million frames here
    asio_fill_callbacks(a);
  }
  bool start() {
    if (!do_create_buffers_and_alloc(a)) return false;
    active_set(a);
    a->running = 1;
    a->write_enabled = 1;
    return a->asio->lpVtbl->start(a->asio) == ASE_OK;
  }
  ~NativeDsd() {
    if (a->asio) {
      a->asio->lpVtbl->stop(a->asio);
      active_release(a);
      a->asio->lpVtbl->disposeBuffers(a->asio);
      a->asio->lpVtbl->Release(a->asio);
      AsioLoader_Unload(module);
    }
    PlatformEvent_Destroy(a->ring_event);
    PlatformEvent_Destroy(a->buffer_switch_event);
    asio_free_ring(a);
    asio_cascade_free(a);
    delete[] a->buffer_infos;
    delete a;
  }
};

// The captured bytes of both channels against the bits of `src` (two
// interleaved channels, `bits` frames): first bit in the top bit, or the
// bottom one for LSB-first, and idle bytes after the data. The count of
// wrong bytes (the first three reported).
int bad_dsd_bytes(const std::vector<std::vector<uint8_t>>& ch, const std::vector<float>& src, int bits, bool lsb,
                  const char* what) {
  int bad = 0;
  for (int c = 0; c < 2; c++)
    for (size_t byte = 0; byte < ch[0].size(); byte++) {
      uint8_t want = 0x69;
      if (byte < static_cast<size_t>(bits / 8)) {
        want = 0;
        for (int k = 0; k < 8; k++)
          if (src[(byte * 8 + static_cast<size_t>(k)) * 2 + static_cast<size_t>(c)] > 0)
            want |= lsb ? (1u << k) : (0x80u >> k);
      }
      if (ch[static_cast<size_t>(c)][byte] != want && bad++ < 3)
        ADD_FAILURE() << what << " ch " << c << " byte " << byte;
    }
  return bad;
}

}  // namespace

TEST(AsioStream, NativeDsdBitsArePackedExactly) {
  struct Row {
    const char* dsdtype;
    AsioLong type;
  } rows[] = {{"msb", ASIOSTDSDInt8MSB1}, {"lsb", ASIOSTDSDInt8LSB1}, {"ner8", ASIOSTDSDInt8NER8}};
  for (const Row& r : rows) {
    TempDir dir;
    const std::string cap = dir.file("dsd.raw");
    NativeDsd n("dsd=64\nspeed=manual\ndsdbuffer=1024:16384:4096:8\nfile=" + cap + "\ndsdtype=" + r.dsdtype + "\n");
    ASSERT_NE(n.a->asio, nullptr);
    ASSERT_TRUE(n.start());
    EXPECT_EQ(n.a->buffer_size.load(), 4096);  // the preferred size
    EXPECT_EQ(n.a->sample_type, r.type);
    EXPECT_EQ(n.a->bytes_per_sample, 1);
    EXPECT_EQ(n.a->ring_capacity, 500000);
    std::mt19937 rng(11);
    const int bits = 4096 * 3 + 1000;
    std::vector<float> src(static_cast<size_t>(bits) * 2);
    for (float& x : src) x = (rng() & 1) ? 1.0f : -1.0f;
    ASSERT_EQ(AsioOutput_Write(n.a, src.data(), bits), bits);
    ASSERT_EQ(asio_fx::virtual_step(5), 5);
    auto ch = planes(cap, 2, 512);
    ASSERT_EQ(ch[0].size(), 5u * 512);
    EXPECT_EQ(bad_dsd_bytes(ch, src, bits, r.type == ASIOSTDSDInt8LSB1, r.dsdtype), 0) << r.dsdtype;
  }
}

TEST(AsioStream, DsdCascadeTakesOnlyWhatFitsAndSplitsLargeCalls) {
  TempDir dir;
  NativeDsd n("dsd=64\nspeed=manual\ndsdbuffer=1024:16384:4096:8\n");
  ASSERT_TRUE(n.start());
  n.a->dsd_downsample_factor = 4;
  ASSERT_TRUE(asio_cascade_build(n.a));
  const int cap = AsioOutput_RingCapacity(n.a);
  std::vector<float> src(static_cast<size_t>(5 * cap) * 2);
  for (size_t i = 0; i < src.size(); i++) src[i] = (i / 2) % 3 ? 1.0f : -1.0f;
  // Larger than the work buffers and the ring: split, and stopped where the
  // ring is full; the input taken is exactly what went through the filters.
  const int taken = AsioOutput_Write(n.a, src.data(), 5 * cap);
  const int queued = AsioOutput_RingAvailable(n.a);
  EXPECT_GT(taken, 4 * (cap - 64));
  EXPECT_LT(taken, 5 * cap);
  EXPECT_LE(queued, cap - 1);
  EXPECT_GT(queued, cap - 1 - 64);
  EXPECT_NEAR(static_cast<double>(queued), taken / 4.0, 100.0);
  // Full ring: nothing is taken (nothing filtered) until the driver drains it.
  const long long g_before = n.a->dsd_cascade->hb_g_in[0][0];
  int more = AsioOutput_Write(n.a, src.data(), 1 << 16);
  if (queued == cap - 1) {
    EXPECT_EQ(more, 0);
  }
  EXPECT_EQ(n.a->dsd_cascade->hb_g_in[0][0], g_before + more);
  ASSERT_EQ(asio_fx::virtual_step(2), 2);
  more = AsioOutput_Write(n.a, src.data() + static_cast<size_t>(taken) * 2, 1 << 16);
  EXPECT_GT(more, 4 * 8192 - 400);
  EXPECT_LE(AsioOutput_RingAvailable(n.a), cap - 1);
  // Cascade output is one bit: +/-0.5.
  for (int i = 0; i < 1000; i++) ASSERT_EQ(std::fabs(n.a->dsd_cascade->sdm_out[i]), 0.5f);
}

// The DSD ring holds a bit per bit: writes of odd lengths into a ring whose
// frames end inside a byte, wrapping many times, come out bit for bit (the
// driver drained only when the ring is full, so every buffer is whole).
TEST(AsioStream, PackedDsdRingWrapsExactly) {
  TempDir dir;
  const std::string cap = dir.file("dsd.raw");
  NativeDsd n("dsd=64\nspeed=manual\ndsdbuffer=1024:16384:1024:8\nfile=" + cap + "\n");
  ASSERT_NE(n.a->asio, nullptr);
  ASSERT_TRUE(n.start());
  ASSERT_EQ(n.a->buffer_size.load(), 1024);
  EXPECT_EQ(n.a->ring_buffer, nullptr);
  EXPECT_EQ(asio_bit_ring_bytes(n.a->ring_capacity, 2), 125000u);  // 500000 frames of two bits
  ASSERT_TRUE(asio_install_bit_ring(n.a, 2053));  // 4106 bits: the wrap falls inside a byte
  std::mt19937 rng(5);
  const int bits = 1024 * 9 + 296;
  std::vector<float> src(static_cast<size_t>(bits) * 2);
  for (float& x : src) x = (rng() & 1) ? 0.25f : -0.75f;
  int sent = 0, steps = 0;
  while (sent < bits) {
    const int chunk = std::min(333, bits - sent);
    const int taken = AsioOutput_Write(n.a, src.data() + static_cast<size_t>(sent) * 2, chunk);
    ASSERT_GE(taken, 0);
    sent += taken;
    if (taken < chunk) {
      ASSERT_EQ(asio_fx::virtual_step(1), 1);
      steps++;
    }
  }
  const int rest = (AsioOutput_RingAvailable(n.a) + 1023) / 1024 + 1;
  ASSERT_EQ(asio_fx::virtual_step(rest), rest);
  auto ch = planes(cap, 2, 128);
  ASSERT_EQ(ch[0].size(), static_cast<size_t>(steps + rest) * 128);
  EXPECT_EQ(bad_dsd_bytes(ch, src, bits, false, "wrap"), 0);
}

TEST(AsioStream, PcmThroughTheAlsaDriverReachesTheDeviceExactly) {
  asio_fx::AlsaNullDevices dev;
  Catalogue cat({asio_fx::Driver{"ALSA null", SONAVEIL_ASIO_ALSA, "device=svfile\nformat=S24_3LE\n", "", ""}});
  AsioOutput* a = AsioOutput_Create(0, 44100, 2, 256);
  ASSERT_NE(a, nullptr) << AsioOutput_GetError();
  ASSERT_TRUE(AsioOutput_Start(a)) << AsioOutput_GetError();
  // The null device runs as fast as it is fed, so the ring runs short and
  // the driver pads with silent frames; no frame of the tone is silent.
  std::vector<float> src = tone(44100, 4410, 24);
  for (float& x : src)
    if (x == 0.0f) x = 1.0f / 8388608.0f;
  const int frames = static_cast<int>(src.size() / 2);
  int done = 0;
  for (int i = 0; i < 200000 && done < frames; i++) {
    int n = AsioOutput_Write(a, src.data() + 2 * static_cast<size_t>(done), frames - done);
    ASSERT_GE(n, 0);
    done += n;
    if (n == 0) AsioOutput_WaitForBufferSwitch(a, 5);
  }
  for (int i = 0; i < 5000 && AsioOutput_RingAvailable(a) > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AsioOutput_Stop(a);
  AsioOutput_Destroy(a);
  ASSERT_EQ(done, frames);

  const std::vector<uint8_t> raw = asio_fx::read_all(dev.capture);
  std::vector<float> heard;
  for (size_t p = 0; p + 6 <= raw.size(); p += 6) {
    const double l = sample_at(&raw[p], ASIOSTInt24LSB), r = sample_at(&raw[p + 3], ASIOSTInt24LSB);
    if (l == 0.0 && r == 0.0) continue;
    heard.push_back(static_cast<float>(l));
    heard.push_back(static_cast<float>(r));
  }
  ASSERT_EQ(heard.size(), src.size());
  EXPECT_TRUE(heard == src);
}
