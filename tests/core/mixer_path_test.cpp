// The mixer path's post-mix hook called the way SDL's mixer calls it, on a
// record of the test's own: DSD converted to PCM on the mixer at its level
// (mono brought to the mixer's channels, blocks larger than the staging),
// the native ASIO route reading the file itself (bit-exact, the idle pattern
// at volume 0), the PCM fallback output fed in DSD output mode, no DSD bits
// in a PCM block, seeks on the FIFO route and on the mixer (nothing from
// before them heard), and the reader guard that retires outputs under a running
// hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/mixer_path.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "dsd/dsd_downsampler.h"
#include "dsd/dsd_test_util.h"
#include "dsd/hq_dsd.h"
#include "dsp/hq_dac_upsample.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "engine/ffmpeg_player.h"
#include "output/asio_output.h"
#include "output/dsd_session_fixtures.h"

using dsdsess::Bits;

namespace {

struct Hook : ::testing::Test {
  AppContext* c = new AppContext();
  asio_fx::TempDir dir;
  SDL_AudioSpec spec{SDL_AUDIO_F32, 2, 44100};

  ~Hook() override {
    g_current_dsd_file = nullptr;
    g_current_dsd_music_playing = 0;
    close_dsd_asio_full(c, 0, 0, 0);
    DsdFile_Close(c->dsd_file);
    HqDac_Destroy(c->hq_dac);
    delete c;
  }
  // Opens `bytes` as the session's file and opens the gate.
  void play(const std::vector<uint8_t>& bytes, int mixer_rate = 44100) {
    const std::string path = dir.file("f.dsf");
    ASSERT_TRUE(dsdfix::write_file(path, bytes));
    c->dsd_file = DsdFile_Open(path.c_str(), mixer_rate);
    ASSERT_NE(c->dsd_file, nullptr) << DsdFile_GetLastError();
    c->dsd_bitclock = 8 * DsdFile_GetDsdRate(c->dsd_file);
    mixer_path_publish_settings(c);
    g_dsd_session_generation.fetch_add(1);
    g_dsd_eof = 0;
    g_current_dsd_music_playing = 1;
    g_current_dsd_file = c->dsd_file;
  }
  // A native DSD64 output on the virtual driver of the test (manual clock,
  // stepped once so that Start sees its first buffer switch).
  static AsioOutput* start_native_output() {
    AsioOutput* out = AsioOutput_Create(0, 0, 2, 0);
    if (!out) return nullptr;
    AsioOutput_EnableDSD(out, 64);
    AsioOutput_SetDSDBitclock(out, 2822400);
    AsioOutput_SetupBuffers(out, 0, 512);
    std::thread first([] {
      for (int i = 0; i < 5000 && asio_fx::virtual_step(1, 1000) != 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const bool ok = AsioOutput_Start(out);
    first.join();
    if (ok) return out;
    AsioOutput_Destroy(out);
    return nullptr;
  }
  // The virtual DSD64 driver of the native-route tests, capturing to `cap`.
  static asio_fx::Driver dsd_dac(const std::string& cap, const char* dsdtype) {
    return asio_fx::virtual_driver("DSD DAC", std::string("dsd=64\ndsdtype=") + dsdtype +
                                                  "\nspeed=manual\ndsdbuffer=1024:65536:4096:8\nfile=" + cap + "\n");
  }
  // `bits` as a DSD128 file on the native route through a downsampler to
  // DSD64 and the producer's FIFO; null when the output did not start.
  AsioOutput* play_through_fifo(const Bits& bits) {
    AsioOutput* out = start_native_output();
    if (!out) return nullptr;
    c->dsd_asio_out = out;
    c->dsd_downsampler = DsdDownsampler_CreateEx(128, 64, 2, 262144);
    if (!c->dsd_downsampler.load() || !dsd_ds_fifo_prepare()) return nullptr;
    c->dac_output_mode = CFG_OUTPUT_SDM;
    c->volume = 100;
    dsdfix::DsfOptions o;
    o.bitclock = 5644800;
    play(dsdfix::make_dsf(bits, o));
    return out;
  }
  // One mixer block of `frames` frames (silence from the mixer).
  std::vector<float> block(int frames) {
    std::vector<float> b(static_cast<size_t>(frames) * spec.channels, 0.0f);
    postmix_callback(c, nullptr, &spec, b.data(), static_cast<int>(b.size()));
    return b;
  }
};

// What a fresh DSD128-to-DSD64 downsampler makes of `bits`, in one run.
Bits downsampled_to_64(const Bits& bits) {
  DsdDownsampler* ref = DsdDownsampler_CreateEx(128, 64, 2, 262144);
  const std::vector<float> in = dsdsess::floats_of(bits);
  std::vector<float> want(in.size() / 2 + 16);
  const int n = DsdDownsampler_Process(ref, in.data(), static_cast<int>(bits[0].size()), want.data(),
                                       static_cast<int>(want.size() / 2));
  DsdDownsampler_Destroy(ref);
  Bits out(2, std::vector<uint8_t>(static_cast<size_t>(n > 0 ? n : 0)));
  for (int ch = 0; ch < 2; ch++)
    for (int i = 0; i < n; i++) out[ch][static_cast<size_t>(i)] = want[static_cast<size_t>(i) * 2 + ch] > 0;
  return out;
}

}  // namespace

TEST_F(Hook, DsdToPcmOnTheMixerKeepsTheTonesLevelAndTheMixersChannels) {
  c->volume = 100;
  struct Row {
    int channels, block_frames;
  } rows[] = {{2, 1024}, {1, 1024}, {2, 20000}};  // a block above the staging too
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.channels) + " ch, blocks of " + std::to_string(r.block_frames));
    const size_t n = 2822400;  // one second
    const dsdsess::Bits b = [&] {
      const std::vector<float> t = dsdtest::dsd_tone(64, r.channels, n, 0.5);  // a tone of 0.25 in the bits
      Bits bits(static_cast<size_t>(r.channels), std::vector<uint8_t>(n));
      for (size_t i = 0; i < n; i++)
        for (int k = 0; k < r.channels; k++) bits[static_cast<size_t>(k)][i] = t[i * r.channels + k] > 0;
      return bits;
    }();
    DsdFile_Close(c->dsd_file);
    play(dsdfix::make_dsf(b));
    std::vector<float> out;
    for (int i = 0; i * r.block_frames < 13230; i++) {
      const std::vector<float> blk = block(r.block_frames);
      out.insert(out.end(), blk.begin(), blk.end());
    }
    const size_t frames = out.size() / 2;
    ASSERT_GT(frames, 8820u);
    for (int ch = 0; ch < 2; ch++) {
      // The source's +4 dB lift, nothing else: the mixer path adds no gain at volume 100.
      const double a = dsdtest::tone_amplitude(out.data(), 4410, 4410, 2, ch, 44100, 1000);
      EXPECT_NEAR(dsdtest::db(a / 0.25), 4.0, 0.25) << "channel " << ch;
    }
    // Volume 50: the volume law (a quarter, -12 dB).
    c->volume = 50;
    const std::vector<float> q = block(4410);
    c->volume = 100;
    EXPECT_NEAR(dsdtest::db(dsdtest::tone_amplitude(q.data(), 0, 4410, 2, 0, 44100, 1000) / 0.25), 4.0 - 12.04, 0.3);
  }
}

// A seek on the mixer path with a rate bridge: what the resampler held and
// the frames it had made ahead are dropped, so the first block after a seek
// into the file's silent half is silent.
TEST_F(Hook, SeekOnTheMixerDropsWhatWasQueuedBeforeIt) {
  c->volume = 100;
  const size_t half = 2822400 / 2;
  Bits b = dsdsess::tone_bits(64, 2, half);
  for (auto& ch : b)
    for (size_t i = 0; i < half; i++) ch.push_back((0x69 >> (7 - i % 8)) & 1);  // the idle pattern: silence
  play(dsdfix::make_dsf(b), 48000);
  c->dsd_pcm_resampler = PolySincXtrMp_CreateEx(48000, 44100, 2, POLY_SINC_XTR_MP_VHQ);
  ASSERT_NE(c->dsd_pcm_resampler.load(), nullptr);
  auto peak = [](const std::vector<float>& v) {
    float m = 0;
    for (float x : v) m = std::max(m, std::fabs(x));
    return m;
  };
  float before = 0;
  for (int i = 0; i < 40; i++) before = std::max(before, peak(block(441)));
  EXPECT_GT(before, 0.3f);
  ASSERT_TRUE(dsd_transport_seek_ratio(c, 0.75));
  EXPECT_LT(peak(block(441)), 0.01f);
  EXPECT_LT(peak(block(441)), 0.01f);
}

// A native output without a downsampler: the hook reads the file's bits
// itself and the driver gets them exactly; at volume 0 it gets the idle
// pattern, never the all-zero (full negative) bits.
TEST_F(Hook, NativeRouteReadsTheFileItselfAndPlaysTheIdlePatternAtVolumeZero) {
  const std::string cap = dir.file("cap.raw");
  dsdsess::Drivers d({asio_fx::virtual_driver(
      "DSD DAC", "dsd=64\ndsdtype=msb\nspeed=manual\ndsdbuffer=1024:65536:4096:8\nfile=" + cap + "\n")});
  AsioOutput* out = start_native_output();
  ASSERT_NE(out, nullptr);
  c->dsd_asio_out = out;
  c->dac_output_mode = CFG_OUTPUT_SDM;
  c->dac_output_device = FFP_ROUTE_ASIO;
  const Bits bits = dsdsess::random_bits(2, 2822400 / 8, 77);
  play(dsdfix::make_dsf(bits));
  c->volume = 30;  // any volume above 0 leaves the bits alone
  for (int i = 0; i < 400 && !g_dsd_eof.load(); i++) {
    block(512);
    asio_fx::virtual_step(2);
  }
  EXPECT_EQ(g_dsd_eof.load(), 1);
  const size_t heard = asio_fx::read_all(cap).size();
  c->volume = 0;
  ASSERT_EQ(DsdFile_Seek(c->dsd_file, 0), 0);
  g_dsd_eof = 0;
  g_dsd_drain_reset_pending = 1;
  for (int i = 0; i < 60; i++) {
    block(512);
    asio_fx::virtual_step(1);
  }
  close_dsd_asio_full(c, 0, 0, 0);
  const std::vector<uint8_t> raw = asio_fx::read_all(cap);
  const Bits got = dsdsess::capture_bits(std::vector<uint8_t>(raw.begin(), raw.begin() + static_cast<long>(heard)), 2,
                                         512, false);
  for (int ch = 0; ch < 2; ch++) {
    const size_t at = dsdsess::find_bits(got[ch], bits[ch], 0);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(dsdsess::equal_run(got[ch], at, bits[ch], 0), bits[ch].size());
  }
  // After the switch to volume 0 (and the ring that was already queued):
  // every byte the driver got is 0x69.
  size_t idle = 0, other = 0;
  for (size_t i = heard + 8 * 1024; i < raw.size(); i++) (raw[i] == 0x69 ? idle : other)++;
  EXPECT_GT(idle, 8u * 1024);
  EXPECT_EQ(other, 0u);
}

// A downsampler ahead of the native output: the producer fills its FIFO, the
// hook drains it into the output, and the file's end is reported only once
// all of it has played. The driver gets exactly what the downsampler makes of
// the file in one run.
TEST_F(Hook, NativeRouteThroughTheProducersFifoPlaysTheWholeDownsampledFile) {
  const std::string cap = dir.file("cap.raw");
  dsdsess::Drivers d({dsd_dac(cap, "lsb")});
  const Bits bits = dsdsess::random_bits(2, 5644800 / 4, 31);  // 250 ms of DSD128
  AsioOutput* out = play_through_fifo(bits);
  ASSERT_NE(out, nullptr);
  const size_t heard_before = asio_fx::read_all(cap).size();
  for (int i = 0; i < 4000 && !g_dsd_eof.load(); i++) {
    block(512);
    asio_fx::virtual_step(1);
  }
  ASSERT_EQ(g_dsd_eof.load(), 1);
  EXPECT_LE(AsioOutput_RingAvailable(out), AsioOutput_GetBufferSize(out));
  close_dsd_asio_full(c, 0, 0, 0);
  // The same file through a downsampler of its own, in one run.
  const Bits want = downsampled_to_64(bits);
  const std::vector<uint8_t> raw = asio_fx::read_all(cap);
  const Bits got = dsdsess::capture_bits(std::vector<uint8_t>(raw.begin() + static_cast<long>(heard_before), raw.end()), 2,
                                         512, true);
  for (int ch = 0; ch < 2; ch++) {
    const std::vector<uint8_t>& w = want[ch];
    const size_t at = dsdsess::find_bits(got[ch], w, 1000);
    ASSERT_NE(at, std::string::npos) << "channel " << ch;
    EXPECT_EQ(dsdsess::equal_run(got[ch], at, w, 1000), w.size() - 1000) << "channel " << ch;
  }
}

// A seek on the FIFO route: what was queued before it is dropped, the
// producer starts again at the sought bit, and the driver then gets exactly
// what a fresh downsampler makes of the file from there on.
TEST_F(Hook, SeekOnTheFifoRoutePlaysOnFromTheSoughtBit) {
  const std::string cap = dir.file("cap.raw");
  dsdsess::Drivers d({dsd_dac(cap, "msb")});
  const Bits bits = dsdsess::random_bits(2, 5644800 / 2, 41);  // 500 ms of DSD128
  ASSERT_NE(play_through_fifo(bits), nullptr);
  for (int i = 0; i < 20; i++) {
    block(512);
    asio_fx::virtual_step(1);
  }
  ASSERT_FALSE(g_dsd_eof.load());
  const size_t before = asio_fx::read_all(cap).size();
  ASSERT_TRUE(dsd_transport_seek_ratio(c, 0.5));
  const size_t from = static_cast<size_t>(DsdFile_GetPosition(c->dsd_file)) * 5644800 / 44100 / 8 * 8;
  ASSERT_GT(from, bits[0].size() / 3);
  for (int i = 0; i < 4000 && !g_dsd_eof.load(); i++) {
    block(512);
    asio_fx::virtual_step(1);
  }
  ASSERT_EQ(g_dsd_eof.load(), 1);
  close_dsd_asio_full(c, 0, 0, 0);
  Bits tail(2);
  for (int ch = 0; ch < 2; ch++) tail[ch].assign(bits[ch].begin() + static_cast<long>(from), bits[ch].end());
  const Bits want = downsampled_to_64(tail);
  const std::vector<uint8_t> raw = asio_fx::read_all(cap);
  // Played after the seek: two driver buffers that were already out, then
  // the file from the sought bit.
  const Bits got = dsdsess::capture_bits(std::vector<uint8_t>(raw.begin() + static_cast<long>(before), raw.end()), 2,
                                         512, false);
  for (int ch = 0; ch < 2; ch++) {
    const std::vector<uint8_t>& w = want[ch];
    const size_t at = dsdsess::find_bits(got[ch], w, 1000);
    ASSERT_NE(at, std::string::npos) << "channel " << ch;
    // Between the seek and the sought bit (the producer filling its FIFO)
    // only the idle pattern: nothing queued before the seek is heard.
    const size_t start = at - 1000;
    for (size_t p = 2 * 4096; p + 8 <= start; p += 8) {
      int v = 0;
      for (int k = 0; k < 8; k++) v = v << 1 | got[ch][p + static_cast<size_t>(k)];
      ASSERT_EQ(v, 0x69) << "channel " << ch << ", bit " << p << " of " << start;
    }
    EXPECT_EQ(dsdsess::equal_run(got[ch], at, w, 1000), w.size() - 1000) << "channel " << ch;
  }
}

TEST_F(Hook, PcmFallbackOutputIsFedInDsdOutputMode) {
  dsdsess::Drivers d({asio_fx::virtual_driver("PCM DAC", "speed=manual\ntype=float32\n")});
  AsioOutput* out = AsioOutput_Create(0, 44100, 2, 512);
  ASSERT_NE(out, nullptr) << AsioOutput_GetError();
  ASSERT_TRUE(AsioOutput_Start(out));
  c->pcm_fallback_asio = out;
  c->pcm_fallback_driver_rate = 44100;
  c->dsd_fallback_to_pcm = 1;
  c->dac_output_mode = CFG_OUTPUT_SDM;  // the driver refused native DSD
  c->volume = 100;
  play(dsdfix::make_dsf(dsdsess::tone_bits(64, 2, 2822400 / 4)));
  const std::vector<float> b = block(1024);
  EXPECT_GT(AsioOutput_RingAvailable(out), 1024);
  for (float v : b) ASSERT_EQ(v, 0.0f);  // the output carries the audio, the mixer block is silent
}

// The mixer-path HqDac in its PCM-to-DSD mode is not run on the PCM mixer:
// the block passes as the mixer made it, and no +-1 DSD bits replace it.
TEST_F(Hook, NoDsdBitsInAPcmMixerBlock) {
  c->hq_dac = HqDac_Create(2);
  ASSERT_NE(c->hq_dac, nullptr);
  HqDac_SetSourceFormat(c->hq_dac, 44100, 16, 24);
  HqDac_SetSDMConfig(c->hq_dac, 64, 1);
  HqDac_SetSDMMode(c->hq_dac, 64);
  HqDac_SetProcMode(c->hq_dac, 3);
  c->proc_mode = 3;
  g_pm_vx_ready = 1;
  std::vector<float> b(2048);
  for (size_t i = 0; i < b.size(); i++) b[i] = 0.25f * std::sin(0.03f * static_cast<float>(i / 2));
  const std::vector<float> in = b;
  for (int k = 0; k < 3; k++) postmix_callback(c, nullptr, &spec, b.data(), static_cast<int>(b.size()));
  EXPECT_EQ(b, in);
  g_pm_vx_ready = 0;
}

TEST(MixerPathThread, ReadersAreAwaitedAndOutputsRetiredUnderARunningHook) {
  // A reader inside the DSD section for 300 ms: the wait logs and goes on
  // waiting, it never gives up.
  asio_fx::LogCapture log;
  dsd_sessions_set_reader_log_ms(50);
  g_dsd_use_count = 1;
  std::thread reader([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_dsd_use_count = 0;
  });
  const auto t0 = std::chrono::steady_clock::now();
  dsd_wait_for_readers("test");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
  reader.join();
  EXPECT_TRUE(log.has("still waiting"));

  // The hook runs flat out on its own thread while the main thread closes and
  // reopens the native output: nothing is freed under it.
  asio_fx::TempDir dir;
  dsdsess::Drivers d({asio_fx::virtual_driver("Free DAC", "dsd=64\nspeed=free\ndsdbuffer=1024:65536:1024:8\n")});
  AsioOutput_SetSettleDelays(0);
  AppContext* c = new AppContext();
  c->dac_output_mode = CFG_OUTPUT_SDM;
  mixer_path_publish_settings(c);
  const std::string path = dir.file("a.dsf");
  ASSERT_TRUE(dsdfix::write_file(path, dsdfix::make_dsf(dsdsess::random_bits(2, 8 * 400000, 5))));
  c->dsd_file = DsdFile_Open(path.c_str(), 44100);
  ASSERT_NE(c->dsd_file, nullptr);
  c->dsd_bitclock = 2822400;
  g_current_dsd_file = c->dsd_file;
  g_current_dsd_music_playing = 1;
  std::atomic<bool> stop{false};
  std::thread hook([&] {
    SDL_AudioSpec spec{SDL_AUDIO_F32, 2, 44100};
    std::vector<float> b(1024);
    while (!stop.load()) postmix_callback(c, nullptr, &spec, b.data(), static_cast<int>(b.size()));
  });
  for (int i = 0; i < 40; i++) {
    AsioOutput* out = AsioOutput_Create(0, 0, 2, 0);
    ASSERT_NE(out, nullptr);
    AsioOutput_EnableDSD(out, 64);
    AsioOutput_SetDSDBitclock(out, 2822400);
    AsioOutput_SetupBuffers(out, 0, 512);
    ASSERT_TRUE(AsioOutput_Start(out));
    c->dsd_asio_out = out;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    close_dsd_asio_full(c, 0, 0, 0);
    g_current_dsd_music_playing = 1;
    if (i % 8 == 0) DsdFile_Seek(c->dsd_file, 0);
  }
  stop = true;
  hook.join();
  g_current_dsd_file = nullptr;
  g_current_dsd_music_playing = 0;
  DsdFile_Close(c->dsd_file);
  c->dsd_file = nullptr;
  AsioOutput_SetSettleDelays(1);
  delete c;
}
