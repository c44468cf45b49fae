// HqDac record: creation rules, defaults, setter clamps, reset, the output
// format log line, and many create/configure/destroy cycles.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "base/process_log.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "tests/dsp/hq_dac_test_support.h"

using namespace hqt;

// Drives the engine through its C-style calls and then reads the record's own fields, so a renamed
// or re-laid-out field breaks these tests as surely as a changed rule. Each test builds its own
// engine and holds it in DacPtr, which calls HqDac_Destroy at scope end, so settings do not carry
// from one test to the next. The usual order is create, set the source format, set modes, then
// process: the format call gives the engine its work buffer, and processing builds the resamplers
// on demand. State that outlives an engine is the process-wide log, which is why the log test
// accepts finding no line at all.
TEST(HqDacSettings, CreateAcceptsOnlyOneOrTwoChannels) {
  for (int ch : {-1, 0, 3, 8}) EXPECT_EQ(nullptr, HqDac_Create(ch)) << ch;
  for (int ch : {1, 2}) {
    DacPtr d(HqDac_Create(ch));
    ASSERT_TRUE(d) << ch;
    EXPECT_EQ(ch, d->channels);
  }
}

// Reads the record straight after creation, with no source format set. That is why sample_rate is
// still 0 and os_buffer is null here, while the word lengths already hold 24 bits and lsb_step the
// matching 1 / 2^23.
TEST(HqDacSettings, Defaults) {
  DacPtr d(HqDac_Create(2));
  ASSERT_TRUE(d);
  const HqDac& e = *d;
  EXPECT_EQ(0, e.proc_mode);
  EXPECT_EQ(0, e.preset);
  EXPECT_EQ(0, e.sample_rate);
  EXPECT_EQ(24, e.target_bit_depth);
  EXPECT_EQ(24, e.src_bit_depth);
  EXPECT_DOUBLE_EQ(1.0 / 8388608, e.lsb_step);
  EXPECT_EQ(9, e.ns_order);
  EXPECT_EQ(5, e.dither_type);
  EXPECT_EQ(2, e.upsample_ratio);
  EXPECT_EQ(1, e.dither_cfg.enable);
  EXPECT_EQ(0.0f, e.dither_cfg.min_gain);
  EXPECT_EQ(-80.0f, e.dither_cfg.threshold_low_dB);
  EXPECT_EQ(-35.0f, e.dither_cfg.threshold_high_dB);
  EXPECT_EQ(0, e.dither_cfg.stereo_link);
  EXPECT_EQ(0.5f, e.dither_cfg.attack_ms);
  EXPECT_EQ(80.0f, e.dither_cfg.release_ms);
  EXPECT_EQ(-18.0f, e.ns_adaptive_cfg.transient_threshold_dbfs);
  EXPECT_EQ(1.0f, e.ns_adaptive_cfg.hold_ms);
  EXPECT_EQ(8.0f, e.ns_adaptive_cfg.release_ms);
  EXPECT_EQ(5, e.ns_adaptive_cfg.transient_ns_order);
  EXPECT_EQ(1, e.ns_adaptive_cfg.enable);
  EXPECT_EQ(128, e.transient_window_len);
  EXPECT_EQ(0x9e3779b9abcdef01ULL, e.idle.mod_noise_state);
  EXPECT_EQ(0xabcdef0123456789ULL, e.idle.mod_noise_inc);
  EXPECT_EQ(1.0f, e.idle.notch_b0);
  EXPECT_EQ(0, e.idle.notch_coeff_valid);
  for (int c = 0; c < 2; c++) {
    EXPECT_EQ(1.0, e.masking_state[c].envelope);
    EXPECT_EQ(0.0, e.masking_state[c].peak);
    EXPECT_EQ(0, e.masking_state[c].decay_cnt);
    EXPECT_EQ(0.2, e.masking_state[c].cfg_min_gain);
  }
  EXPECT_EQ(120, e.masking_decay_ms);
  EXPECT_EQ(2, e.exciter_os_ratio);
  EXPECT_EQ(0.0f, e.exciter_asymmetry);
  EXPECT_EQ(0, e.exciter_bpf_enabled);
  EXPECT_EQ(0, e.pending_exciter_bpf_enabled);
  EXPECT_EQ(100.0f, e.exciter_bpf_low_freq);
  EXPECT_EQ(12000.0f, e.exciter_bpf_high_freq);
  EXPECT_EQ(0.7071f, e.exciter_bpf_q);
  EXPECT_EQ(100.0f, e.pending_exciter_bpf_low_freq);
  EXPECT_EQ(12000.0f, e.pending_exciter_bpf_high_freq);
  EXPECT_EQ(0.7071f, e.pending_exciter_bpf_q);
  EXPECT_EQ(1.0f, e.bpf_low_b0);
  EXPECT_EQ(0.0f, e.bpf_low_a1);
  EXPECT_EQ(1.0f, e.bpf_high_b0);
  EXPECT_EQ(0.0f, e.bpf_high_a2);
  EXPECT_EQ(0.999f, e.dc_alpha);
  EXPECT_EQ(0, e.vx_8x_mode);
  EXPECT_EQ(8, e.vx_8x_ratio);
  EXPECT_EQ(352800, e.target_sample_rate);
  EXPECT_EQ(0, e.filter_preset);
  EXPECT_EQ(0, e.sdm_rate);
  EXPECT_EQ(0, e.sdm_mod_type);
  EXPECT_EQ(nullptr, e.os_buffer);
  EXPECT_EQ(nullptr, e.poly_up);
  EXPECT_EQ(nullptr, e.sdm);
  // A mono engine still seeds both generators.
  DacPtr m(HqDac_Create(1));
  // The increment has to be odd: a generator of this kind, stepping modulo a power of two, reaches
  // its full period only then. The differing states keep the two channels from starting on the
  // same noise.
  EXPECT_EQ(1u, m->ns_pcg[0].inc & 1);
  EXPECT_EQ(1u, m->ns_pcg[1].inc & 1);
  EXPECT_NE(m->ns_pcg[0].state, m->ns_pcg[1].state);
}

// Setters, reset and destroy must return quietly on a null engine, and getters must give a fixed
// fallback. A fallback need not equal the default of a real engine: the noise-shaper order is 7
// here but 9 after creation, and the bit depth 0 instead of 24.
TEST(HqDacSettings, NullEngineIsIgnored) {
  HqDac_Destroy(nullptr);
  HqDac_Reset(nullptr);
  HqDac_SetSourceFormat(nullptr, 44100, 16, 16);
  HqDac_SetProcMode(nullptr, 1);
  HqDac_SetNSOrder(nullptr, 9);
  HqDac_SetExciterBPFEnable(nullptr, 1);
  HqDac_SetSDMConfig(nullptr, 64, 1);
  HqDac_SetAdaptiveDitherConfig(nullptr, nullptr);
  float pcm[2] = {0.5f, 0.5f};
  // The return value matches the frame count passed in, so a caller that advances by it keeps
  // moving even without an engine.
  EXPECT_EQ(1, HqDac_Process(nullptr, pcm, 1));
  float* out = nullptr;
  int frames = 0;
  EXPECT_EQ(0, HqDac_GetOutput(nullptr, &out, &frames));
  EXPECT_EQ(0, HqDac_GetDSDOutput(nullptr, &out));
  EXPECT_EQ(0, HqDac_GetTargetBitDepth(nullptr));
  EXPECT_EQ(7, HqDac_GetNSOrder(nullptr));
  EXPECT_EQ(5, HqDac_GetDitherType(nullptr));
  EXPECT_EQ(2, HqDac_GetUpsampleRatio(nullptr));
  EXPECT_EQ(0, HqDac_GetSDMMode(nullptr));
  EXPECT_EQ(0, HqDac_GetSDMModType(nullptr));
  EXPECT_EQ(0, HqDac_IsVX8xMode(nullptr));
}

TEST(HqDacSettings, IntegerSetterTables) {
  DacPtr d(HqDac_Create(2));
  struct Case { int in, out; };
  // Orders are held to 7..25 and an even one moves up to the next odd number: 8 gives 9 and 24
  // gives 25. 26 is past the top, so it comes back down to 25.
  for (Case c : {Case{0, 7}, {3, 7}, {6, 7}, {7, 7}, {8, 9}, {9, 9}, {24, 25}, {25, 25}, {26, 25}, {100, 25},
                 {-4, 7}}) {
    HqDac_SetNSOrder(d.get(), c.in);
    EXPECT_EQ(c.out, HqDac_GetNSOrder(d.get())) << c.in;
  }
  for (Case c : {Case{-3, 1}, {0, 1}, {1, 1}, {3, 3}, {4, 4}, {8, 4}}) {
    HqDac_SetUpsampleRatio(d.get(), c.in);
    EXPECT_EQ(c.out, HqDac_GetUpsampleRatio(d.get())) << c.in;
  }
  // Out-of-range values keep the previous setting.
  HqDac_SetDitherType(d.get(), 3);
  HqDac_SetDitherType(d.get(), 6);
  HqDac_SetDitherType(d.get(), -1);
  EXPECT_EQ(3, HqDac_GetDitherType(d.get()));
  // Mode and preset follow the same rule as the dither type: 4 is refused and the earlier value
  // stands, unlike the clamped settings above.
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetProcMode(d.get(), 4);
  EXPECT_EQ(1, d->proc_mode);
  HqDac_SetPreset(d.get(), 2);
  HqDac_SetPreset(d.get(), 4);
  EXPECT_EQ(2, d->preset);
  // Zero and negative rates select the default of 352800; a positive one such as 192000 is stored
  // as given.
  for (Case c : {Case{0, 352800}, {-1, 352800}, {192000, 192000}}) {
    HqDac_SetTargetSampleRate(d.get(), c.in);
    EXPECT_EQ(c.out, d->target_sample_rate) << c.in;
  }
  // The mode flag is stored as 0 or 1, so 5 reads back as 1, and a ratio of 0 selects 8. The
  // second call shows that the ratio is stored even while the mode is switched off.
  HqDac_SetVX8xMode(d.get(), 5, 0);
  EXPECT_EQ(1, HqDac_IsVX8xMode(d.get()));
  EXPECT_EQ(8, d->vx_8x_ratio);
  HqDac_SetVX8xMode(d.get(), 0, 4);
  EXPECT_EQ(0, HqDac_IsVX8xMode(d.get()));
  EXPECT_EQ(4, d->vx_8x_ratio);
  struct OsCase { int in, out; };
  for (OsCase c : {OsCase{-2, 1}, {0, 1}, {3, 3}, {4, 4}, {9, 4}}) {
    HqDac_SetExciterOversampling(d.get(), c.in);
    EXPECT_EQ(c.out, d->exciter_os_ratio) << c.in;
  }
  struct FCase { float in, out; };
  // The range is 0 to 0.8. Exact float comparison works because the limits and the accepted inputs
  // are the same float literals, with no arithmetic in between.
  for (FCase c : {FCase{-1.0f, 0.0f}, {0.3f, 0.3f}, {0.8f, 0.8f}, {2.0f, 0.8f}}) {
    HqDac_SetExciterAsymmetry(d.get(), c.in);
    EXPECT_EQ(c.out, d->exciter_asymmetry) << c.in;
  }
}

TEST(HqDacSettings, SourceFormatTable) {
  struct Case {
    int rate, src, target;
    int want_rate, want_src, want_target;
    double want_lsb;
  };
  const Case cases[] = {
      // The grid of a t-bit word is its codes: 1 / 2^(t-1).
      {44100, 24, 24, 44100, 24, 24, 1.0 / 8388608},
      {48000, 16, 16, 48000, 16, 16, 1.0 / 32768},
      {0, 16, 0, 0, 16, 24, 1.0 / 8388608},         // rate kept, target 0 means 24
      {96000, 0, 20, 96000, 24, 20, 1.0 / 524288},  // source outside 1..32 means 24
      {96000, 33, 32, 96000, 24, 32, 1.0 / 2147483648.0},
      // A 1-bit output would have an infinite step: it becomes 2 bits.
      {44100, 16, 1, 44100, 16, 2, 0.5},
      // Beyond 32 bits the word length stops at 32.
      {44100, 32, 40, 44100, 32, 32, 1.0 / 2147483648.0},
      {44100, 32, 64, 44100, 32, 32, 1.0 / 2147483648.0},
  };
  for (const Case& c : cases) {
    // A fresh engine per row keeps rows independent. In the row with rate 0, the rate that is kept
    // is therefore the initial 0, not the 48000 of the row before.
    DacPtr d(HqDac_Create(2));
    HqDac_SetSourceFormat(d.get(), c.rate, c.src, c.target);
    EXPECT_EQ(c.want_rate, d->sample_rate) << c.rate << "/" << c.target;
    EXPECT_EQ(c.want_src, d->src_bit_depth) << c.src;
    EXPECT_EQ(c.want_target, HqDac_GetTargetBitDepth(d.get())) << c.target;
    EXPECT_DOUBLE_EQ(c.want_lsb, d->lsb_step) << c.target;
    EXPECT_TRUE(std::isfinite(d->lsb_step));
    // Setting the format must leave the work buffers allocated, whatever the rate, even 0. The
    // sizes are checked as lower bounds, so larger buffers still pass.
    ASSERT_NE(nullptr, d->os_buffer);
    EXPECT_GE(d->os_buffer_capacity, 2 * 208896);
    EXPECT_GE(d->bpf_bypass_capacity, 2 * 16384);
  }
  // DC blocker coefficient: 1 - 2 pi 5 / rate, within 0.9 .. 0.9999.
  struct Alpha { int rate; float alpha; };
  // At 44100 the formula gives 1 - 31.416 / 44100 = 0.999288, inside the range. At 352800 it gives
  // 0.99991, cut to 0.9999, and at 100 it gives 0.686, raised to 0.9.
  for (Alpha a : {Alpha{44100, 0.99928761f}, {352800, 0.9999f}, {100, 0.9f}}) {
    DacPtr d(HqDac_Create(1));
    HqDac_SetSourceFormat(d.get(), a.rate, 24, 24);
    EXPECT_NEAR(a.alpha, d->dc_alpha, 1e-6) << a.rate;
  }
}

TEST(HqDacSettings, TwoBitOutputStaysFinite) {
  // The requested 1-bit target becomes 2 bits, so the step is 0.5 and the output has very few
  // legal values. An upsampling ratio of 1 keeps one output frame per input frame.
  DacPtr d = make_dac(2, 44100, 16, 1);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetUpsampleRatio(d.get(), 1);
  std::vector<float> x = sine(1024, 2, 44100, 1000, 0.7);
  HqDac_Process(d.get(), x.data(), 256);
  // 256 stereo frames are 512 interleaved samples; the rest of x was never processed and would not
  // lie on the grid.
  for (int i = 0; i < 512; i++) {
    const float v = x[i];
    ASSERT_TRUE(std::isfinite(v)) << i;
    // The codes of a 2-bit word (-2..1) over 2, and +1.0 beyond the top code.
    EXPECT_TRUE(v == -1.0f || v == -0.5f || v == 0.0f || v == 0.5f || v == 1.0f) << v;
  }
}

TEST(HqDacSettings, AdaptiveConfigClamps) {
  DacPtr d(HqDac_Create(2));
  // Values in order: enable, min_gain, low threshold, high threshold, stereo_link, attack,
  // release. This set tries the lower limits and the next one the upper limits. The low threshold
  // is stopped at -90 going down and the high one at -20 going up, while -100 for the high and -10
  // for the low pass unchanged.
  AdaptiveDitherConfig lo = {5, -1.0f, -120.0f, -100.0f, 1, 0.0f, 1.0f};
  HqDac_SetAdaptiveDitherConfig(d.get(), &lo);
  EXPECT_EQ(5, d->dither_cfg.enable);  // copied as given
  EXPECT_EQ(0.0f, d->dither_cfg.min_gain);
  EXPECT_EQ(-90.0f, d->dither_cfg.threshold_low_dB);
  EXPECT_EQ(-100.0f, d->dither_cfg.threshold_high_dB);
  EXPECT_EQ(1, d->dither_cfg.stereo_link);
  EXPECT_EQ(0.1f, d->dither_cfg.attack_ms);
  EXPECT_EQ(20.0f, d->dither_cfg.release_ms);
  AdaptiveDitherConfig hi = {0, 0.9f, -10.0f, 0.0f, 0, 5.0f, 900.0f};
  HqDac_SetAdaptiveDitherConfig(d.get(), &hi);
  EXPECT_EQ(0.2f, d->dither_cfg.min_gain);
  EXPECT_EQ(-10.0f, d->dither_cfg.threshold_low_dB);
  EXPECT_EQ(-20.0f, d->dither_cfg.threshold_high_dB);
  EXPECT_EQ(1.0f, d->dither_cfg.attack_ms);
  EXPECT_EQ(200.0f, d->dither_cfg.release_ms);
  // A null config means back to the defaults. The previous call left enable at 0 and the low
  // threshold at -10, so the checks below can tell a restore from a call that did nothing.
  HqDac_SetAdaptiveDitherConfig(d.get(), nullptr);
  EXPECT_EQ(1, d->dither_cfg.enable);
  EXPECT_EQ(-80.0f, d->dither_cfg.threshold_low_dB);
  EXPECT_EQ(80.0f, d->dither_cfg.release_ms);

  // Values in order: threshold, hold, release, transient order, enable. The transient order is
  // held to 5..7, so 1 becomes 5 and 11 becomes 7. Here enable is reduced to 0 or 1, so 7 reads
  // back as 1, whereas the dither config keeps its 5.
  AdaptiveNsConfig nlo = {-60.0f, 0.0f, 0.0f, 1, 7};
  HqDac_SetAdaptiveNSConfig(d.get(), &nlo);
  EXPECT_EQ(-30.0f, d->ns_adaptive_cfg.transient_threshold_dbfs);
  EXPECT_EQ(0.5f, d->ns_adaptive_cfg.hold_ms);
  EXPECT_EQ(2.0f, d->ns_adaptive_cfg.release_ms);
  EXPECT_EQ(5, d->ns_adaptive_cfg.transient_ns_order);
  EXPECT_EQ(1, d->ns_adaptive_cfg.enable);
  AdaptiveNsConfig nhi = {0.0f, 9.0f, 50.0f, 11, 0};
  HqDac_SetAdaptiveNSConfig(d.get(), &nhi);
  EXPECT_EQ(-6.0f, d->ns_adaptive_cfg.transient_threshold_dbfs);
  EXPECT_EQ(5.0f, d->ns_adaptive_cfg.hold_ms);
  EXPECT_EQ(20.0f, d->ns_adaptive_cfg.release_ms);
  EXPECT_EQ(7, d->ns_adaptive_cfg.transient_ns_order);
  EXPECT_EQ(0, d->ns_adaptive_cfg.enable);
  HqDac_SetAdaptiveNSConfig(d.get(), nullptr);
  EXPECT_EQ(-18.0f, d->ns_adaptive_cfg.transient_threshold_dbfs);
  EXPECT_EQ(1, d->ns_adaptive_cfg.enable);
}

TEST(HqDacSettings, FilterPresetRebuildsResamplersOnlyOnChange) {
  DacPtr d = make_dac(2, 44100);
  HqDac_SetProcMode(d.get(), 1);
  std::vector<float> x = sine(1024, 2, 44100, 1000, 0.1);
  // The first block in mode 1 builds the resamplers. Without this call both pointers would still
  // be null and the later null checks would prove nothing.
  HqDac_Process(d.get(), x.data(), 1024);
  ASSERT_NE(nullptr, d->poly_up);
  ASSERT_NE(nullptr, d->poly_down);
  HqDac_SetFilterPreset(d.get(), 5);  // clamped to tier 2
  EXPECT_EQ(2, d->filter_preset);
  EXPECT_EQ(nullptr, d->poly_up);
  EXPECT_EQ(nullptr, d->poly_down);
  // The cached ratio is cleared along with the resamplers, and the next Process call builds new
  // ones for the chosen tier.
  EXPECT_EQ(0, d->poly_ratio);
  HqDac_Process(d.get(), x.data(), 1024);
  PolySincXtrMpResampler* up = d->poly_up;
  ASSERT_NE(nullptr, up);
  EXPECT_STREQ("cfx", PolySincXtrMp_EngineName(up));
  // Setting the same tier again must keep the resampler. No block is processed before the
  // comparison, so a dropped one would show as null and not as a new object that happens to reuse
  // the address.
  HqDac_SetFilterPreset(d.get(), 2);
  EXPECT_EQ(up, d->poly_up);
  HqDac_SetFilterPreset(d.get(), -1);
  EXPECT_EQ(0, d->filter_preset);
}

TEST(HqDacSettings, ResetClearsSignalStateKeepsSettingsAndGenerators) {
  DacPtr d = make_dac(2, 44100, 24, 16);
  HqDac_SetProcMode(d.get(), 1);
  HqDac_SetUpsampleRatio(d.get(), 1);
  HqDac_SetDitherType(d.get(), 0);
  HqDac_SetNSOrder(d.get(), 13);
  std::vector<float> x = sine(4096, 2, 44100, 3000, 0.9);
  // Samples are interleaved stereo, so index 200 is the first channel of frame 100, well inside
  // the 300 frames processed next.
  x[200] = 1.0f;  // a transient
  HqDac_Process(d.get(), x.data(), 300);
  // Set by hand so that the reset has known non-default values to act on, without relying on the
  // signal to produce them.
  d->masking_state[0].cfg_min_gain = 0.5;
  d->idle.l3_active = 1;
  d->idle.notch_coeff_valid = 1;
  d->idle.mod_detected_cnt = 7;
  // Copied after processing, when the generators may already have moved on from their seeds. A
  // reset that reseeded them would then show up as a difference.
  const Pcg32 g0 = d->ns_pcg[0], g1 = d->ns_pcg[1];
  HqDac_Reset(d.get());
  // Two channels times 25, the highest order the setter allows. The whole history is checked, not
  // just the part order 13 uses, since a later switch to a higher order would read the rest.
  for (int i = 0; i < 2 * 25; i++) EXPECT_EQ(0.0, d->ns_err[i]);
  for (int c = 0; c < 2; c++) {
    EXPECT_EQ(0.2, d->masking_state[c].cfg_min_gain);
    EXPECT_EQ(1.0, d->masking_state[c].envelope);
    EXPECT_EQ(0.0, d->transient_peak[c]);
    EXPECT_EQ(0.0, d->transient_blend[c]);
    EXPECT_EQ(0.0f, d->dither_state[c].prev_gain);
    EXPECT_EQ(0.0, d->dither_state[c].smoothed_level);
  }
  EXPECT_EQ(0, d->idle.l3_active);
  EXPECT_EQ(0, d->idle.notch_coeff_valid);
  EXPECT_EQ(1.0f, d->idle.notch_b0);
  EXPECT_EQ(7, d->idle.mod_detected_cnt);  // the idle-tone detector carries on
  EXPECT_EQ(g0.state, d->ns_pcg[0].state);  // generators are not reseeded
  EXPECT_EQ(g1.state, d->ns_pcg[1].state);
  EXPECT_EQ(13, HqDac_GetNSOrder(d.get()));
  EXPECT_EQ(0, HqDac_GetDitherType(d.get()));
  EXPECT_EQ(16, HqDac_GetTargetBitDepth(d.get()));
  EXPECT_EQ(1, d->proc_mode);
}

TEST(HqDacSettings, ProcModeTwoResetsAndDefersUpsamplerReset) {
  DacPtr d = make_dac(2, 44100);
  // Stands in for leftover noise-shaper error, which the switch to mode 2 must clear at once. The
  // upsampler is only marked for reset through an atomic flag, and the flag stays 1 here because
  // no block is processed.
  d->ns_err[3] = 0.25;
  HqDac_SetProcMode(d.get(), 2);
  EXPECT_EQ(0.0, d->ns_err[3]);
  EXPECT_EQ(1, d->poly_reset_pending.load());
  EXPECT_EQ(2, d->proc_mode);
}

TEST(HqDacSettings, OutputFormatLoggedOncePerProcess) {
  // Must be a writable array: mkdtemp replaces the six X characters in place with the name it
  // picked.
  char dir[] = "/tmp/hqdac_logXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/log.txt";
  ProcessLog_Open(true, path);
  for (int i = 0; i < 3; i++) {
    DacPtr d(HqDac_Create(2));
    HqDac_SetSourceFormat(d.get(), 44100, 16, 16);
    HqDac_SetSourceFormat(d.get(), 48000, 24, 24);
  }
  // The log is closed before the file is read back and removed.
  ProcessLog_Close();
  UnifiedSetLogEnabled(0);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  size_t count = 0;
  for (size_t p = text.find("[VX-DAC] Output format"); p != std::string::npos;
       p = text.find("[VX-DAC] Output format", p + 1))
    count++;
  // Another test of this process may have written it already.
  EXPECT_LE(count, 1u);
  // One line means the first format call above wrote it, so it must carry that call's 16 bits: 1 /
  // 32768 is 3.052e-05. The 24-bit calls and the later engines add nothing.
  if (count == 1) {
    EXPECT_NE(std::string::npos, text.find("[VX-DAC] Output format: 16bit (LSB=3.052e-05)"));
  }
  // The file goes first because rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(HqDacSettings, ConvolutionIr) {
  DacPtr d = make_dac(2, 44100);
  // One tap for each of the two channels. A tap count of 0 removes the convolver and returns 0, so
  // that result does not by itself signal an error.
  const float identity[2] = {1.0f, 1.0f};
  EXPECT_EQ(1, HqDac_SetConvolutionIR(d.get(), 1, identity));
  EXPECT_NE(nullptr, d->conv_state);
  EXPECT_EQ(0, HqDac_SetConvolutionIR(d.get(), 0, identity));
  EXPECT_EQ(nullptr, d->conv_state);
  std::vector<float> big(2 * 9000, 0.0f);
  EXPECT_EQ(1, HqDac_SetConvolutionIR(d.get(), 9000, big.data()));  // cut to the taps the convolver uses
  EXPECT_EQ(0, HqDac_SetConvolutionIR(d.get(), 4, nullptr));
  HqDac_EnableConvolution(d.get(), 7);
  EXPECT_EQ(1, d->conv_enabled);
}

// Many engines built, configured in every mode, run and torn down: the
// sanitizer build proves nothing leaks or is touched after free. Blocks stay
// at 512 frames so no helper thread starts (those are in the threaded suite).
TEST(HqDacLifecycle, ThousandCreateConfigureDestroyCycles) {
  // 512 stereo frames make 1024 samples. A mono round copies just the first 512 of them, so its
  // waveform is not a clean sine, which does not matter since no output is checked.
  std::vector<float> x = sine(512, 2, 44100, 997, 0.5);
  std::vector<float> buf;
  for (int i = 0; i < 1000; i++) {
    const int ch = 1 + (i & 1);
    DacPtr d(HqDac_Create(ch));
    ASSERT_TRUE(d);
    const int rates[] = {44100, 48000, 88200, 96000, 192000};
    // Every seventh round asks for 1 bit and so runs with the 2-bit minimum. The other targets use
    // i / 2, not i, so that 16 and 24 bits both meet mono and stereo; the source depth is tied to
    // the channel count.
    HqDac_SetSourceFormat(d.get(), rates[i % 5], 16 + 8 * (i % 2), (i % 7 == 0) ? 1 : 16 + 8 * ((i / 2) % 2));
    HqDac_SetProcMode(d.get(), i % 3);
    // The differing moduli mix the settings in many combinations. Orders run over the odd values 7
    // to 25, dither types over 0 to 5 and upsampling ratios over 1 to 4.
    HqDac_SetNSOrder(d.get(), 7 + 2 * (i % 10));
    HqDac_SetDitherType(d.get(), i % 6);
    HqDac_SetUpsampleRatio(d.get(), 1 + i % 4);
    HqDac_SetFilterPreset(d.get(), i % 3);
    HqDac_SetPreset(d.get(), i % 4);
    if (i % 4 == 1) HqDac_SetExciterBPFEnable(d.get(), 1);
    if (i % 9 == 0) HqDac_SetVX8xMode(d.get(), 1, 2 + i % 7);
    if (i % 11 == 0) {
      const float ir[4] = {0.5f, 0.5f, 0.25f, 0.25f};
      // Two taps in mono or one in stereo: taps times channels is 2 either way, within the four
      // values of ir.
      HqDac_SetConvolutionIR(d.get(), 2 / ch, ir);
      HqDac_EnableConvolution(d.get(), 1);
    }
    buf.assign(x.begin(), x.begin() + 512 * ch);
    // Small blocks keep the cycle cheap and every (oversampled) block at
    // 512 frames or fewer.
    const int frames = d->vx_8x_mode ? 64 : (i % 10 == 0 ? 128 : 64);
    HqDac_Process(d.get(), buf.data(), frames);
    if (i % 13 == 0) HqDac_Reset(d.get());
    // A second, shorter block runs on the state the first one left, or on freshly reset state
    // every thirteenth round. The engine is then destroyed at the end of the loop body, with its
    // buffers and filters in use.
    HqDac_Process(d.get(), buf.data(), 32);
  }
}
