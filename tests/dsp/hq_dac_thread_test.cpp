// Everything that runs threads: the two-worker requantizer, the exciter's
// second saturation thread, band-pass setters beside processing, and the
// DSD mode with its SDM worker and block hand-off. CI also runs these under
// ThreadSanitizer, so they stay short.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/process_log.h"
#include "dsp/hq_sdm.h"
#include "tests/dsp/hq_dac_test_support.h"

using namespace hqt;

namespace {

// Waits (bounded, generous for loaded machines) until the worker has
// finished `n` results.
bool wait_done(HqDac* d, uint64_t n) {
  for (int i = 0; i < 400000; i++) {
    if (d->sdm_blocks_done.load(std::memory_order_acquire) >= n) return true;
    if (i < 20000) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

// Reference: the same modulator type run directly, reordered to the DSD
// stream layout (frame, step, channel).
std::vector<float> reference_dsd(int ch, int rate, int gear, int order, int type, const std::vector<float>& pcm) {
  SdmState* s = Sdm_CreateEx(ch, rate, gear, order, type);
  const int frames = (int)(pcm.size() / ch);
  std::vector<float> bits((size_t)frames * ch * gear), out(bits.size());
  Sdm_Process(s, pcm.data(), bits.data(), frames);
  Sdm_Destroy(s);
  for (int i = 0; i < frames; i++)
    for (int k = 0; k < gear; k++)
      for (int c = 0; c < ch; c++) out[((size_t)i * gear + k) * ch + c] = bits[((size_t)i * ch + c) * gear + k];
  return out;
}

// Low-pass (Blackman-windowed sinc, 20 kHz) and decimation of one channel of
// a DSD stream back to 44.1 kHz.
// Only the last `count` output samples are computed.
std::vector<double> decode_dsd(const std::vector<float>& dsd, int ch, int c, int gear, size_t count) {
  const double fs = 44100.0 * gear;
  const int taps = 32 * gear + 1;
  std::vector<double> h(taps);
  double sum = 0;
  for (int i = 0; i < taps; i++) {
    const double t = i - (taps - 1) / 2.0, fc = 20000.0 / fs;
    const double sinc = t == 0 ? 2 * fc : std::sin(2 * kPi * fc * t) / (kPi * t);
    const double w = 0.42 - 0.5 * std::cos(2 * kPi * i / (taps - 1)) + 0.08 * std::cos(4 * kPi * i / (taps - 1));
    h[i] = sinc * w;
    sum += h[i];
  }
  for (double& v : h) v /= sum;
  const size_t n = dsd.size() / ch;
  std::vector<double> out;
  const size_t outputs = n >= (size_t)taps ? (n - taps) / gear + 1 : 0;
  const size_t skip = outputs > count ? outputs - count : 0;
  for (size_t pos = skip * gear; pos + taps <= n; pos += gear) {
    double acc = 0;
    for (int i = 0; i < taps; i++) acc += h[i] * dsd[(pos + i) * ch + c];
    out.push_back(acc);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requantizer and exciter helper threads

TEST(HqDacThreaded, TwoWorkerRequantizerEqualsSerial) {
  for (int type : {0, 2, 3, 5}) {
    auto [a, b] = twins(2, 44100, 16);
    HqDac_SetDitherType(a.get(), type);
    HqDac_SetDitherType(b.get(), type);
    for (int blk = 0; blk < 6; blk++) {
      std::vector<float> x = sine(1024, 2, 44100, 1000, 0.3, 0.7, blk * 1024L), y = x;
      ns_run_block(a.get(), x.data(), 1024, 2, 44100);  // two workers
      EXPECT_EQ(2, a->ns_last_split);
      ns_run_block(b.get(), y.data(), 512, 2, 44100);  // serial halves
      ns_run_block(b.get(), y.data() + 1024, 512, 2, 44100);
      EXPECT_EQ(0, b->ns_last_split);
      ASSERT_EQ(y, x) << "type " << type << " block " << blk;
    }
  }
  // 513 frames are enough for the split.
  DacPtr d = make_dac(2, 44100, 24, 16);
  std::vector<float> x = sine(513, 2, 44100, 1000, 0.3);
  ns_run_block(d.get(), x.data(), 513, 2, 44100);
  EXPECT_EQ(2, d->ns_last_split);
}

// Both workers run the idle-tone handling at once (noise injection, notch,
// level changes); each has its own copy, merged after the join, so the
// sanitizer sees no shared write. The engine keeps the furthest level.
TEST(HqDacThreaded, TwoWorkerIdleToneStateIsNotShared) {
  DacPtr d = make_dac(2, 44100, 24, 16);
  // The preset tone stays reported, so the level machine climbs in both
  // workers.
  hold_idle_tone(d.get(), 1, 200, 0.8f, 20);
  int max_level = 0;
  for (int blk = 0; blk < 40; blk++) {
    std::vector<float> x(2 * 1024);
    for (int i = 0; i < 1024; i++) x[2 * i] = x[2 * i + 1] = (float)(1e-4 * ((i % 20) < 10 ? 1 : -1));
    ns_run_block(d.get(), x.data(), 1024, 2, 44100);
    ASSERT_EQ(2, d->ns_last_split);
    max_level = std::max(max_level, d->idle.mod_level_active);
    for (float v : x) ASSERT_TRUE(std::isfinite(v));
  }
  EXPECT_EQ(3, max_level);
  EXPECT_EQ(1, d->idle.notch_coeff_valid);
}

TEST(HqDacThreaded, ExciterSecondThreadEqualsOneThread) {
  for (int bp : {0, 1}) {
    auto [a, b] = twins(2, 44100, 24);
    for (HqDac* d : {a.get(), b.get()}) {
      HqDac_SetUpsampleRatio(d, 1);
      if (bp) HqDac_SetExciterBPFEnable(d, 1);
    }
    for (int blk = 0; blk < 4; blk++) {
      std::vector<float> x = sine(1000, 2, 44100, 2500, 0.6, 0.3, blk * 1000L), y = x;
      Exciter_DAC(a.get(), x.data(), 1000);  // 1000 work frames: two threads
      Exciter_DAC(b.get(), y.data(), 500);   // 500: one
      Exciter_DAC(b.get(), y.data() + 1000, 500);
      ASSERT_EQ(y, x) << bp << " " << blk;
    }
  }
  // Oversampled stereo mode 2 blocks run the split at the high rate.
  DacPtr d = make_dac(2, 44100, 24, 24);
  HqDac_SetProcMode(d.get(), 2);
  HqDac_SetUpsampleRatio(d.get(), 4);
  HqDac_SetExciterBPFEnable(d.get(), 1);
  for (int blk = 0; blk < 4; blk++) {
    std::vector<float> x = sine(1024, 2, 44100, 1000, 0.4, 0.0, blk * 1024L);
    HqDac_Process(d.get(), x.data(), 1024);
    for (float v : x) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(HqDacThreaded, BandPassChangeWaitsWhileAControlThreadHoldsTheLock) {
  DacPtr d = make_dac(1, 44100);
  HqDac_SetUpsampleRatio(d.get(), 1);
  HqDac_SetExciterBPFEnable(d.get(), 1);
  std::atomic<int> held{0}, release{0};
  std::thread control([&] {
    std::lock_guard<std::mutex> lock(d->exciter_bpf_config_cs);
    held.store(1);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  while (!held.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  std::vector<float> x(64, 0.1f);
  for (int i = 0; i < 3; i++) Exciter_DAC(d.get(), x.data(), 64);  // never waits
  EXPECT_EQ(0, d->exciter_bpf_enabled);
  release.store(1);
  control.join();
  Exciter_DAC(d.get(), x.data(), 64);
  EXPECT_EQ(1, d->exciter_bpf_enabled);
}

TEST(HqDacThreaded, BandPassSettersBesideProcessing) {
  DacPtr d = make_dac(2, 44100, 24, 24);
  HqDac_SetProcMode(d.get(), 2);
  HqDac_SetUpsampleRatio(d.get(), 1);
  std::atomic<int> stop{0};
  std::thread control([&] {
    for (int i = 0; i < 300 && !stop.load(); i++) {
      HqDac_SetExciterBPFEnable(d.get(), i & 1);
      HqDac_SetExciterBPFLowCut(d.get(), 100.0f + i);
      HqDac_SetExciterBPFHighCut(d.get(), 9000.0f + i);
      HqDac_SetExciterBPF(d.get(), 1.0f, 0.5f + (i % 3) * 0.25f);
    }
    HqDac_SetExciterBPFLowCut(d.get(), 250.0f);
  });
  for (int blk = 0; blk < 200; blk++) {
    std::vector<float> x = sine(256, 2, 44100, 1000, 0.5, 0.0, blk * 256L);
    HqDac_Process(d.get(), x.data(), 256);
  }
  stop.store(1);
  control.join();
  std::vector<float> x(2 * 64, 0.0f);
  HqDac_Process(d.get(), x.data(), 64);
  EXPECT_EQ(250.0f, d->exciter_bpf_low_freq);
  EXPECT_EQ(1, d->exciter_bpf_enabled);
}

// ---------------------------------------------------------------------------
// DSD mode

TEST(HqDacDsdThread, ConfigNormalisationTable) {
  DacPtr d = make_dac(2, 44100);
  struct Case { int rate, type, want_rate, want_type, mode; bool worker; };
  const Case cases[] = {
      {100, 1, 64, 1, 3, true},    {256, 7, 256, 1, 3, true}, {512, 2, 512, 2, 3, true},
      {128, 0, 128, 0, 3, true},   {-5, 1, 0, 1, 3, false},   {64, -1, 64, 1, 3, true},
  };
  for (const Case& c : cases) {
    HqDac_SetSDMConfig(d.get(), c.rate, c.type);
    EXPECT_EQ(c.want_rate, HqDac_GetSDMMode(d.get())) << c.rate << "/" << c.type;
    EXPECT_EQ(c.want_type, HqDac_GetSDMModType(d.get())) << c.rate << "/" << c.type;
    EXPECT_EQ(c.mode, d->proc_mode);
    EXPECT_EQ(c.worker, d->sdm_worker_started != 0);
    EXPECT_EQ(c.worker, d->sdm != nullptr);
  }
  // A second identical call keeps the running worker.
  const int starts = d->sdm_worker_starts;
  HqDac_SetSDMConfig(d.get(), 64, 1);
  EXPECT_EQ(starts, d->sdm_worker_starts);
  HqDac_SetSDMMode(d.get(), 128);
  EXPECT_EQ(128, HqDac_GetSDMMode(d.get()));
  EXPECT_EQ(1, HqDac_GetSDMModType(d.get()));
  EXPECT_EQ(starts + 1, d->sdm_worker_starts);
  // PCM upsampling before the type-0 modulator.
  struct Ratio { int rate, gear, ratio; };
  for (Ratio r : {Ratio{44100, 64, 8}, {44100, 512, 8}, {48000, 64, 8}, {176400, 64, 2}, {352800, 64, 0},
                  {8000, 64, 16}, {0, 64, 0}})
    EXPECT_EQ(r.ratio, hq_sdm_poly_ratio(r.rate, r.gear)) << r.rate;
}

TEST(HqDacDsdThread, RateZeroRefusesTheModulatorAndRequantizes) {
  char dir[] = "/tmp/hqdac_sdmXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/log.txt";
  ProcessLog_Open(true, path);
  DacPtr d(HqDac_Create(1));
  HqDac_SetSourceFormat(d.get(), 0, 24, 16);
  HqDac_SetSDMConfig(d.get(), 64, 1);
  ProcessLog_Close();
  UnifiedSetLogEnabled(0);
  EXPECT_EQ(1u, count_of(read_file(path), "[SDM] Failed to create SDM modulator"));
  std::remove(path.c_str());
  rmdir(dir);
  EXPECT_EQ(0, HqDac_GetSDMMode(d.get()));
  EXPECT_EQ(3, d->proc_mode);
  EXPECT_EQ(0, d->sdm_worker_started);
  // Mode 3 without a modulator requantizes the block in place.
  std::vector<float> x = sine(256, 1, 44100, 1000, 0.3);
  HqDac_Process(d.get(), x.data(), 256);
  for (float v : x) ASSERT_EQ((float)(std::round(v * 32768.0) / 32768.0), v);
  float* out = &x[0];
  EXPECT_EQ(0, HqDac_GetDSDOutput(d.get(), &out));
  EXPECT_EQ(nullptr, out);
}

TEST(HqDacDsdThread, PublishesFramesTimesGearOneBlockLate) {
  const int frames = 256, gear = 64;
  for (int type : {1, 2}) {
    DacPtr d = make_dac(2, 44100);
    HqDac_SetSDMConfig(d.get(), gear, type);
    ASSERT_EQ(1, d->sdm_worker_started);
    std::vector<std::vector<float>> handed;
    std::vector<float> all_pcm;
    for (int blk = 0; blk < 4; blk++) {
      const std::vector<float> in = sine(frames, 2, 44100, 1000, 0.5, 1.0, blk * (long)frames);
      std::vector<float> x = in;
      EXPECT_EQ(frames, HqDac_Process(d.get(), x.data(), frames));
      EXPECT_EQ(in, x);  // the PCM block is untouched
      float* out = nullptr;
      const int n = HqDac_GetDSDOutput(d.get(), &out);
      if (blk == 0) {
        EXPECT_EQ(0, n);
        EXPECT_EQ(nullptr, out);
      } else {
        ASSERT_EQ(frames * gear, n) << blk;
        EXPECT_EQ((uint64_t)blk, d->dsd_output_seq);  // the previous block
        // Exactly the modulator's bits for the blocks so far, channel-interleaved.
        const std::vector<float> ref =
            reference_dsd(2, 44100, gear, type == 1 ? 7 : 9, type == 1 ? SDM_TYPE_CIFF7 : SDM_TYPE_CIFF9, all_pcm);
        ASSERT_EQ(0, std::memcmp(ref.data() + ref.size() - (size_t)n * 2, out, sizeof(float) * n * 2)) << blk;
        for (int i = 0; i < 128; i++) ASSERT_TRUE(out[i] == 1.0f || out[i] == -1.0f);
      }
      all_pcm.insert(all_pcm.end(), in.begin(), in.end());
      ASSERT_TRUE(wait_done(d.get(), blk + 1));
    }
  }
}

TEST(HqDacDsdThread, TypeZeroUpsamplesEightTimesAndDecodesToTheTone) {
  const int gear = 64, frames = 1024, blocks = 16;
  for (int type : {0, 1, 2}) {
    DacPtr d = make_dac(1, 44100);
    HqDac_SetFilterPreset(d.get(), 2);
    HqDac_SetSDMConfig(d.get(), gear, type);
    EXPECT_EQ(type == 0 ? 8 : 0, d->sdm_poly_ratio);
    std::vector<float> stream;
    int steady = 0;
    for (int blk = 0; blk < blocks; blk++) {
      std::vector<float> x = sine(frames, 1, 44100, 1000, 0.5, 0.0, blk * (long)frames);
      HqDac_Process(d.get(), x.data(), frames);
      float* out = nullptr;
      const int n = HqDac_GetDSDOutput(d.get(), &out);
      if (blk >= 3 && n == frames * gear) steady++;
      stream.insert(stream.end(), out, out + n);
      ASSERT_TRUE(wait_done(d.get(), blk + 1)) << type << " " << blk << " " << d->sdm_blocks_done.load() << " n " << n;
    }
    EXPECT_EQ(blocks - 3, steady) << type;
    std::vector<double> tail = decode_dsd(stream, 1, 0, gear, 8192);
    ASSERT_EQ(8192u, tail.size());
    const double amp = tone_amplitude(tail, 44100, 1000);
    double resid = 0;
    {
      // Residual after removing the fitted tone, within the audio band.
      double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
      for (size_t i = 0; i < tail.size(); i++) {
        const double s = std::sin(2 * kPi * 1000 * i / 44100.0), c = std::cos(2 * kPi * 1000 * i / 44100.0);
        ss += s * s; cc += c * c; sc += s * c; xs += tail[i] * s; xc += tail[i] * c;
      }
      const double det = ss * cc - sc * sc, a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
      std::vector<double> r(tail.size());
      for (size_t i = 0; i < tail.size(); i++)
        r[i] = tail[i] - a * std::sin(2 * kPi * 1000 * i / 44100.0) - b * std::cos(2 * kPi * 1000 * i / 44100.0);
      resid = band_power(r, 44100, 20, 20000);
    }
    const double snr = db(amp * amp / 2) - db(resid);
    std::printf("mode 3 type %d DSD64: decoded 1 kHz amplitude %.4f (input 0.5), SNR 20 Hz-20 kHz %.1f dB\n",
                type, amp, snr);
    // The CIFF loops take their input at half scale; CRFB7 at 8 bits per
    // upsampled frame is a much noisier loop (the modulator's own figure).
    EXPECT_NEAR(type == 0 ? 0.5 : 0.25, amp, 0.01) << type;
    EXPECT_GT(snr, type == 0 ? 25.0 : 100.0) << type;
  }
}

TEST(HqDacDsdThread, ResetRestartsAndPublishesNothingNext) {
  DacPtr d = make_dac(2, 44100);
  HqDac_SetSDMConfig(d.get(), 64, 1);
  std::vector<float> x = sine(128, 2, 44100, 1000, 0.5);
  HqDac_Process(d.get(), x.data(), 128);
  ASSERT_TRUE(wait_done(d.get(), 1));
  HqDac_Reset(d.get());
  EXPECT_EQ(1, d->sdm_worker_started);
  float* out = &x[0];
  EXPECT_EQ(0, HqDac_GetDSDOutput(d.get(), &out));
  EXPECT_EQ(nullptr, out);
  HqDac_Process(d.get(), x.data(), 128);
  EXPECT_EQ(0, HqDac_GetDSDOutput(d.get(), &out));
  ASSERT_TRUE(wait_done(d.get(), 1));
  HqDac_Process(d.get(), x.data(), 128);
  EXPECT_EQ(128 * 64, HqDac_GetDSDOutput(d.get(), &out));
}

// Stopping the worker frees its buffers: the published block goes with them.
TEST(HqDacDsdThread, StoppingClearsThePublishedBlock) {
  DacPtr d = make_dac(1, 44100);
  HqDac_SetSDMConfig(d.get(), 64, 2);
  std::vector<float> x = sine(128, 1, 44100, 1000, 0.5);
  HqDac_Process(d.get(), x.data(), 128);
  ASSERT_TRUE(wait_done(d.get(), 1));
  HqDac_Process(d.get(), x.data(), 128);
  float* out = nullptr;
  ASSERT_EQ(128 * 64, HqDac_GetDSDOutput(d.get(), &out));
  ASSERT_NE(nullptr, out);
  HqDac_SetSDMConfig(d.get(), 0, 2);
  EXPECT_EQ(0, d->sdm_worker_started);
  EXPECT_EQ(0, HqDac_GetDSDOutput(d.get(), &out));
  EXPECT_EQ(nullptr, out);
  // Off keeps mode 3, which then requantizes.
  EXPECT_EQ(3, d->proc_mode);
  HqDac_Process(d.get(), x.data(), 128);
  EXPECT_EQ(0, HqDac_GetDSDOutput(d.get(), &out));
  // A gear change restarts the worker the same way.
  HqDac_SetSDMConfig(d.get(), 64, 1);
  HqDac_Process(d.get(), x.data(), 128);
  ASSERT_TRUE(wait_done(d.get(), 1));
  HqDac_Process(d.get(), x.data(), 128);
  ASSERT_EQ(128 * 64, HqDac_GetDSDOutput(d.get(), &out));
  HqDac_SetSDMConfig(d.get(), 128, 1);
  EXPECT_EQ(0, HqDac_GetDSDOutput(d.get(), &out));
  EXPECT_EQ(nullptr, out);
}

// 10,000 blocks through the hand-off, in phases where the audio side runs in
// lock-step with the worker, runs free (blocks not yet taken are replaced),
// or mixes both. Every published result is a block handed over earlier,
// each at most once and in order, and its bits carry that block's own level
// (no torn or stale buffer).
TEST(HqDacDsdThread, WorkerHandoffTenThousandBlocks) {
  const int frames = 32, gear = 64, blocks = 10000;
  DacPtr d = make_dac(1, 44100);
  HqDac_SetSDMConfig(d.get(), gear, 1);
  ASSERT_EQ(1, d->sdm_worker_started);
  auto level = [](uint64_t seq) { return (float)(((int)(seq % 7) - 3) * 0.1); };
  uint64_t last = 0, published = 0, published_lockstep = 0, lockstep = 0;
  double worst = 0;
  std::vector<float> x(frames);
  for (int blk = 1; blk <= blocks; blk++) {
    const int phase = (blk / 500) % 3;  // 0 lock-step, 1 free, 2 mixed
    const bool wait = phase == 0 || (phase == 2 && blk % 3 == 0);
    std::fill(x.begin(), x.end(), level((uint64_t)blk));
    const uint64_t before = d->sdm_blocks_done.load();
    HqDac_Process(d.get(), x.data(), frames);
    float* out = nullptr;
    const int n = HqDac_GetDSDOutput(d.get(), &out);
    if (n > 0) {
      const uint64_t seq = d->dsd_output_seq;
      ASSERT_GT(seq, last) << blk;           // never the same block twice, never older
      ASSERT_LT(seq, (uint64_t)blk) << blk;  // never the block just handed over
      ASSERT_EQ(frames * gear, n);
      // The CIFF loop takes its input at half scale: the bit mean is half the level.
      double mean = 0;
      for (int i = 0; i < n; i++) mean += out[i];
      mean /= n;
      worst = std::max(worst, std::fabs(mean - 0.5 * level(seq)));
      last = seq;
      published++;
      if (phase == 0) published_lockstep++;
    }
    if (phase == 0) lockstep++;
    if (wait) ASSERT_TRUE(wait_done(d.get(), before + 1)) << blk;
    else if (blk % 7 == 0) std::this_thread::yield();
  }
  std::printf("hand-off: %llu of %d blocks published (%llu of %llu in lock-step), worst level error %.4f\n",
              (unsigned long long)published, blocks, (unsigned long long)published_lockstep,
              (unsigned long long)lockstep, worst);
  EXPECT_GE(published_lockstep + 10, lockstep);  // lock-step loses nothing but phase edges
  EXPECT_LT(worst, 0.02);
  HqDac_SetSDMConfig(d.get(), 0, 1);
}

TEST(HqDacLifecycleThread, CreateConfigureDestroyWithWorkers) {
  std::vector<float> x = sine(1024, 2, 44100, 997, 0.5);
  for (int i = 0; i < 40; i++) {
    const int ch = 1 + (i & 1);
    DacPtr d = make_dac(ch, i % 3 == 0 ? 48000 : 44100);
    HqDac_SetSDMConfig(d.get(), 64 << (i % 3), i % 3);
    std::vector<float> buf(x.begin(), x.begin() + 256 * ch);
    HqDac_Process(d.get(), buf.data(), 256);
    if (i % 4 == 0) HqDac_Reset(d.get());
    HqDac_Process(d.get(), buf.data(), 256);
    if (i % 5 == 0) HqDac_SetSDMConfig(d.get(), 0, 1);
    HqDac_SetProcMode(d.get(), 1);
    buf.assign(x.begin(), x.begin() + 1024 * ch);
    HqDac_Process(d.get(), buf.data(), 1024);
  }
}
