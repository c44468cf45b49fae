// The DSD-file section of the post-mix hook: while a DSD file plays on the
// mixer path, each mixer block pulls the file and hands it to the session's
// output: a WASAPI stream of its PCM, the native ASIO output (from the
// producer's FIFO, or read here), the ASIO PCM output, or the mixer block
// itself. Audio thread only (the staging below is its own).
#include <cmath>
#include <cstring>

#include "base/process_log.h"
#include "base/viz_ring.h"
#include "core/mixer_path.h"
#include "core/vidovod_odoriz.h"
#include "dsd/dsd_downsampler.h"
#include "dsd/hq_dsd.h"
#include "dsp/pcm_ultrasonic_lpf.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "engine/ffmpeg_player.h"
#include "output/asio_output.h"
#include "output/wasapi_exclusive.h"

namespace {

constexpr int kMaxFileCh = 8;
constexpr int kStageFrames = 16384;                  // one read of the file, any channel count
constexpr int kOutFrames = 65536;                    // PCM frames one call hands an output
constexpr int kDrainFloats = 524288;                 // FIFO drain staging
constexpr int kBitsFloats = 131072;                  // direct native read staging
constexpr int kFifoPrefill = 6773760;                // 30 % of the producer's FIFO

float s_stage[kStageFrames * kMaxFileCh];
float s_out[kOutFrames * 2];
float s_resampled[kOutFrames * 2];
float s_drain_buf[kDrainFloats];
float s_drain_pending[kDrainFloats];
int s_drain_pending_len = 0;
float s_dsd_bits[kBitsFloats];
float s_ds_out[kBitsFloats];
float s_pending[kBitsFloats];
int s_pending_len = 0;
int s_native_phase = 0;  // bit of the idle byte the native output's next frame takes
int s_prefill_done = 0;
int s_last_generation = -1;
int s_ds_started_for = -1;
int s_logged_check = 0, s_logged_route = 0;
long long s_dn_total = 0, s_dn_zero = 0;
int s_wr_log = 0, s_rate_warn = 0, s_legacy_logs = 0;
float s_mix_carry[kOutFrames * 2];  // resampled frames the mixer path had no room for
int s_mix_carry_len = 0;

int file_channels(DsdFile* f) {
  const int n = DsdFile_GetChannels(f);
  return n >= 1 && n <= kMaxFileCh ? n : 2;
}

// `frames` frames of src_ch channels as dst_ch channels: mono to all, more
// channels than wanted keeps the first ones, stereo to mono is the mean.
void map_frames(const float* src, int src_ch, float* dst, int dst_ch, int frames) {
  for (int i = 0; i < frames; i++) {
    const float* s = src + static_cast<size_t>(i) * src_ch;
    float* d = dst + static_cast<size_t>(i) * dst_ch;
    if (dst_ch == 1 && src_ch >= 2) d[0] = 0.5f * (s[0] + s[1]);
    else
      for (int c = 0; c < dst_ch; c++) d[c] = src_ch == 1 ? s[0] : c < src_ch ? s[c] : 0.0f;
  }
}

// The file's PCM (DsdFile_Read) or DSD bits (DsdFile_ReadDSD), read in pieces
// the staging holds, as out_ch channels.
int read_mapped(int (*read)(DsdFile*, float*, int), DsdFile* f, float* dst, int frames, int out_ch) {
  const int fc = file_channels(f);
  int done = 0;
  while (done < frames) {
    const int want = frames - done < kStageFrames ? frames - done : kStageFrames;
    const int rd = read(f, s_stage, want);
    if (rd <= 0) break;
    map_frames(s_stage, fc, dst + static_cast<size_t>(done) * out_ch, out_ch, rd);
    done += rd;
    if (rd < want) break;
  }
  return done;
}

int read_pcm(DsdFile* f, float* dst, int frames, int out_ch) { return read_mapped(DsdFile_Read, f, dst, frames, out_ch); }
int read_bits(DsdFile* f, float* dst, int frames, int out_ch) { return read_mapped(DsdFile_ReadDSD, f, dst, frames, out_ch); }

void lowpass(AppContext* c, float* pcm, int frames, int rate) {
  PcmUltraLpf* lpf = c->pcm_ultra_lpf.load();
  if (c->pm_lpf_enabled.load() && lpf && PcmUltraLpf_SupportsRate(rate)) PcmUltraLpf_Process(lpf, pcm, frames);
}

void soft_clip_gain(float* x, size_t n, float g) {
  for (size_t i = 0; i < n; i++) x[i] = pm_soft_clip(g * x[i]);
}

// The first channel of each frame into the visualiser, out-of-range values
// as 0.
void viz_pcm(const float* pcm, int frames, int stride, int latency_us) {
  static float v[kOutFrames];
  const int n = frames < kOutFrames ? frames : kOutFrames;
  for (int i = 0; i < n; i++) {
    const float x = pcm[static_cast<size_t>(i) * stride];
    v[i] = x > 1.0f || x < -1.0f ? 0.0f : x;
  }
  VizRing_Append(v, n, latency_us);
}

// The end of the file is reported once what was handed to the output has
// played out (its queue below one buffer), so a track is never cut short.
void eof_check(DsdFile* f, int queued, int one_buffer) {
  if (DsdFile_IsEOF(f) && queued <= one_buffer) g_dsd_eof = 1;
}

void zero(float* pcm, int samples) { std::memset(pcm, 0, sizeof(float) * static_cast<size_t>(samples)); }

// --- C: the WASAPI stream of the file's PCM ------------------------------------------
void wasapi_path(AppContext* c, DsdFile* dsd, bool playing, float* pcm, int samples, int ch) {
  WasapiExclusive* w = c->dsd_wasapi_out.load();
  zero(pcm, samples);
  int chs = c->dsd_wasapi_channels.load();
  if (chs < 1) chs = ch > 2 ? 2 : ch;
  const int srate = c->dsd_wasapi_rate.load();
  const double rate = srate >= 1 ? srate : 352800.0;
  const int pending = WasapiExclusive_GetRingPending(w);
  const int latency =
      static_cast<int>((pending + WasapiExclusive_GetBufferFrames(w)) * 1000000.0 / rate);
  const int budget = (srate > 0 ? srate / 4 : 88200) - pending;
  if (budget > 0 && playing) {
    const int rd = read_pcm(dsd, s_out, budget < kOutFrames ? budget : kOutFrames, chs);
    if (rd > 0) {
      const int drate = DsdFile_GetSampleRate(dsd);
      lowpass(c, s_out, rd, drate);
      if (drate > 0 && std::abs(srate - drate) > 1000 && s_rate_warn < 3) {
        s_rate_warn++;
        write_logf("[DSD-WASAPI] WARN: decoder %d Hz vs stream %d Hz - speed mismatch, re-pin missing\n", drate, srate);
      }
      soft_clip_gain(s_out, static_cast<size_t>(rd) * chs, ffp_volume_gain(c->volume.load()));
      WasapiExclusive_Write(w, s_out, rd);
      viz_pcm(s_out, rd, chs, latency);
      eof_check(dsd, WasapiExclusive_GetRingPending(w), WasapiExclusive_GetBufferFrames(w));
      return;
    }
  }
  eof_check(dsd, WasapiExclusive_GetRingPending(w), WasapiExclusive_GetBufferFrames(w));
  if (playing && !DsdFile_IsEOF(dsd)) return;
  // Paused or at the end: the picture goes quiet with the sound.
  const int frames = samples / ch;
  if (frames > 0) {
    static float zeros[kOutFrames];
    VizRing_Append(zeros, frames < kOutFrames ? frames : kOutFrames, latency);
  }
}

// Writes frames to the native output; returns the frames taken, -1 on error.
int native_write(AsioOutput* out, const float* bits, int frames) {
  const int w = AsioOutput_Write(out, bits, frames);
  if (w < 0) {
    if (s_wr_log < 3) {
      s_wr_log++;
      write_logf("[DSD-ASIO] write error: %s\n", AsioOutput_GetError());
    }
    return -1;
  }
  s_native_phase = (s_native_phase + w) & 7;
  return w;
}

// Volume on a native route: any volume above 0 leaves the bits as they are;
// volume 0 plays the idle pattern (all-zero bits would be full negative DC).
void native_volume(AppContext* c, float* bits, int frames, int ch) {
  if (c->volume.load() < 1) pm_dsd_idle_bits(bits, frames, ch, s_native_phase);
}

// --- D: the native ASIO output -------------------------------------------------------
void native_fifo(AppContext* c, AsioOutput* out, DsdFile* dsd, int ch) {
  const int bc = c->dsd_bitclock.load();
  const int target = bc > 0 ? bc / 4 : 2822400;
  if (!s_prefill_done) {
    if (dsd_ds_fifo_fill() < kFifoPrefill && dsd_ds_running()) return;
    s_prefill_done = 1;
  }
  const int avail = AsioOutput_RingAvailable(out);
  const int budget = target - avail;
  if (budget <= 0) return;
  int written = 0;
  bool drain = true;
  if (s_drain_pending_len > 0) {
    const int w = native_write(out, s_drain_pending, s_drain_pending_len);
    if (w > 0 && w < s_drain_pending_len) {
      std::memmove(s_drain_pending, s_drain_pending + static_cast<size_t>(w) * ch,
                   sizeof(float) * static_cast<size_t>(s_drain_pending_len - w) * ch);
      s_drain_pending_len -= w;
      drain = false;
    } else if (w == 0) {
      drain = false;
    } else {
      s_drain_pending_len = 0;
      written = w > 0 ? w : 0;
    }
  }
  const int per_pass = kDrainFloats / ch;
  for (int pass = 0; drain && pass < 8 && written < budget; pass++) {
    const int want = budget - written < per_pass ? budget - written : per_pass;
    const int n = dsd_ds_fifo_drain(s_drain_buf, want, ch);
    if (n <= 0) break;
    written += n;
    native_volume(c, s_drain_buf, n, ch);
    const int w = native_write(out, s_drain_buf, n);
    if (w < 0) break;
    if (w < n) {
      std::memcpy(s_drain_pending, s_drain_buf + static_cast<size_t>(w) * ch, sizeof(float) * static_cast<size_t>(n - w) * ch);
      s_drain_pending_len = n - w;
      break;
    }
  }
  s_dn_total++;
  if (written == 0 && avail < target / 2) s_dn_zero++;
  if (s_dn_total % 200 == 0)
    write_logf("[DSD-DRAIN] callbacks=%lld zero=%lld (%.1f%%)\n", s_dn_total, s_dn_zero, s_dn_zero * 100.0 / s_dn_total);
}

void native_direct(AppContext* c, AsioOutput* out, DsdFile* dsd, int ch) {
  if (s_pending_len > 0) {
    const int w = native_write(out, s_pending, s_pending_len);
    if (w >= 0 && w < s_pending_len) {
      if (w > 0)
        std::memmove(s_pending, s_pending + static_cast<size_t>(w) * ch,
                     sizeof(float) * static_cast<size_t>(s_pending_len - w) * ch);
      s_pending_len -= w;
      return;
    }
    s_pending_len = 0;
  }
  // A quarter of a second ahead of the driver, as the FIFO route keeps it:
  // a pause or the end of the file is heard that soon.
  const int bc = c->dsd_bitclock.load();
  int budget = (bc > 0 ? bc / 4 : 2822400) - AsioOutput_RingAvailable(out);
  for (int i = 0; i < 4 && budget > 0; i++) {
    DsdDownsampler* ds = c->dsd_downsampler.load();
    const int factor = ds ? DsdDownsampler_Factor(ds) : 1;
    const int want = budget * factor < kBitsFloats / ch ? budget * factor : kBitsFloats / ch;
    int n = read_bits(dsd, s_dsd_bits, want, ch);
    if (n < 1) break;
    float* bits = s_dsd_bits;
    if (ds) {
      // No producer runs (its FIFO could not be made): the output's rate is
      // the downsampler's, so the bits go through it here.
      n = DsdDownsampler_Process(ds, s_dsd_bits, n, s_ds_out, kBitsFloats / ch);
      bits = s_ds_out;
      if (n < 1) continue;
    }
    budget -= n;
    native_volume(c, bits, n, ch);
    const int w = native_write(out, bits, n);
    if (w < 0) break;
    if (w < n) {
      std::memcpy(s_pending, bits + static_cast<size_t>(w) * ch, sizeof(float) * static_cast<size_t>(n - w) * ch);
      s_pending_len = n - w;
      break;
    }
  }
}

void native_path(AppContext* c, DsdFile* dsd, bool changed, bool reset, float* pcm, int samples) {
  AsioOutput* out = c->dsd_asio_out.load();
  int och = 0;
  AsioOutput_GetDSDStatus(out, nullptr, nullptr, nullptr, &och, nullptr);
  const int ch = och >= 1 && och <= 2 ? och : 2;
  const int gen = g_dsd_session_generation.load();
  if (changed || reset) {
    s_drain_pending_len = 0;
    s_pending_len = 0;
    s_prefill_done = 0;
    s_native_phase = 0;
  }
  if (c->dsd_downsampler.load() && s_ds_started_for != gen) {
    dsd_ds_thread_start(c, dsd, true);
    if (dsd_ds_running()) s_ds_started_for = gen;
  }
  // With a FIFO the producer feeds it (also while it is restarted after a
  // seek, and after it read the file's end); without one the hook reads.
  const bool fifo = c->dsd_downsampler.load() && dsd_ds_fifo_ready();
  if (fifo) native_fifo(c, out, dsd, ch);
  else native_direct(c, out, dsd, ch);
  zero(pcm, samples);
  const int queued = AsioOutput_RingAvailable(out) + (fifo ? s_drain_pending_len + dsd_ds_fifo_fill() : s_pending_len);
  // The end is reached once the producer has read the file's end and what it
  // made has played out.
  if (fifo) {
    if (dsd_ds_reached_eof() && queued <= AsioOutput_GetBufferSize(out)) g_dsd_eof = 1;
  } else {
    eof_check(dsd, queued, AsioOutput_GetBufferSize(out));
  }
}

// --- E: the ASIO PCM output ------------------------------------------------------------
void pcm_asio_path(AppContext* c, DsdFile* dsd, bool playing, float* pcm, int samples) {
  AsioOutput* out = c->pcm_fallback_asio.load();
  zero(pcm, samples);
  static int logged = 0;
  if (!logged) {
    logged = 1;
    write_logf("[DSD-PCM-ASIO] branch ENTERED (dsd=%p, playing=%d, bitclock=%d)\n", static_cast<void*>(dsd), playing ? 1 : 0,
               c->dsd_bitclock.load());
  }
  int och = 0;
  AsioOutput_GetDSDStatus(out, nullptr, nullptr, nullptr, &och, nullptr);
  const int ch = och >= 1 && och <= 2 ? och : 2;
  const int cap = AsioOutput_RingCapacity(out);
  const int avail = AsioOutput_RingAvailable(out);
  if (!playing) return;
  const int space = cap - 2048 - avail;
  if (cap <= 2048 || space <= 0) {
    eof_check(dsd, avail, AsioOutput_GetBufferSize(out));
    return;
  }
  int drv = c->pcm_fallback_driver_rate.load();
  if (drv < 1) drv = 352800;
  int dec = DsdFile_GetSampleRate(dsd);
  if (dec < 1) dec = 88200;
  long long want = space;
  if (std::abs(dec - drv) > 999) want = static_cast<long long>(static_cast<double>(space) * dec / drv) + 64;
  if (want < 1024) want = 1024;
  if (want > kOutFrames / 2) want = kOutFrames / 2;  // the resampled output must fit
  const int rd = read_pcm(dsd, s_out, static_cast<int>(want), ch);
  if (rd <= 0) {
    eof_check(dsd, avail, AsioOutput_GetBufferSize(out));
    return;
  }
  lowpass(c, s_out, rd, dec);
  const float g = ffp_volume_gain(c->volume.load());
  const float* block = s_out;
  int frames = rd;
  if (PolySincXtrMpResampler* rs = c->pcm_fallback_resampler.load()) {
    size_t used = 0, made = 0;
    PolySincXtrMp_Process(rs, s_out, static_cast<size_t>(rd), s_resampled, kOutFrames * 2 / ch, &used, &made);
    block = s_resampled;
    frames = static_cast<int>(made);
  }
  if (frames > 0) {
    soft_clip_gain(const_cast<float*>(block), static_cast<size_t>(frames) * ch, g);
    AsioOutput_Write(out, block, frames);
    viz_pcm(block, frames, ch, static_cast<int>(asio_output_latency_us(out)));
  }
  eof_check(dsd, AsioOutput_RingAvailable(out), AsioOutput_GetBufferSize(out));
}

// --- F: the file's PCM resampled to the mixer rate in place of the block ---------------------
void mixer_pcm_path(AppContext* c, DsdFile* dsd, bool playing, float* pcm, int samples, int ch) {
  zero(pcm, samples);
  if (!playing) return;
  const int frames = samples / ch;
  const float g = ffp_volume_gain(c->volume.load());
  PolySincXtrMpResampler* rs = c->dsd_pcm_resampler.load();
  const int dec = DsdFile_GetSampleRate(dsd), mix = g_mixer_sample_rate.load();
  int filled = 0;
  for (int guard = 0; filled < frames && guard < 64; guard++) {
    if (s_mix_carry_len > 0) {
      const int n = s_mix_carry_len < frames - filled ? s_mix_carry_len : frames - filled;
      std::memcpy(pcm + static_cast<size_t>(filled) * ch, s_mix_carry, sizeof(float) * static_cast<size_t>(n) * ch);
      std::memmove(s_mix_carry, s_mix_carry + static_cast<size_t>(n) * ch,
                   sizeof(float) * static_cast<size_t>(s_mix_carry_len - n) * ch);
      s_mix_carry_len -= n;
      filled += n;
      continue;
    }
    int want = frames - filled;
    if (rs && dec > 0 && mix > 0) want = static_cast<int>(static_cast<long long>(want) * dec / mix) + 1;
    if (want > kStageFrames) want = kStageFrames;
    const int rd = read_pcm(dsd, s_out, want, ch);
    if (rd <= 0) break;
    lowpass(c, s_out, rd, dec);
    if (!rs) {
      std::memcpy(s_mix_carry, s_out, sizeof(float) * static_cast<size_t>(rd) * ch);
      s_mix_carry_len = rd;
      continue;
    }
    size_t used = 0, made = 0;
    PolySincXtrMp_Process(rs, s_out, static_cast<size_t>(rd), s_mix_carry, kOutFrames * 2 / ch, &used, &made);
    s_mix_carry_len = static_cast<int>(made);
  }
  soft_clip_gain(pcm, static_cast<size_t>(filled) * ch, g);
  eof_check(dsd, s_mix_carry_len, frames);
}

// --- G: the file's PCM added to what the mixer made -------------------------------------------
void legacy_path(AppContext* c, DsdFile* dsd, bool playing, float* pcm, int samples, int ch) {
  const int mode = c->pm_output_mode.load();
  if (mode == CFG_OUTPUT_SDM && g_ziv_active.load()) {
    zero(pcm, samples);
    return;
  }
  static int entered = 0;
  if (!entered) {
    entered = 1;
    write_logf("[DSD-ASIO] legacy PCM fallback ENTERED (ziv_active=%d, dac_mode=%d)\n", g_ziv_active.load(), mode);
  }
  if (mode == CFG_OUTPUT_SDM && !c->dsd_fallback_to_pcm.load() && !c->dsd_asio_out.load()) {
    c->dsd_fallback_to_pcm = 1;
    write_log("[DSD-ASIO] ASIO output not ready, falling back to PCM conversion\n");
  }
  if (!playing) {
    zero(pcm, samples);
    return;
  }
  const int frames = samples / ch;
  const int rd = read_pcm(dsd, s_out, frames < kOutFrames / 2 ? frames : kOutFrames / 2, ch);
  if (s_legacy_logs < 12) {
    s_legacy_logs++;
    write_logf("[DSD-LEGACY] rd=%d eof=%d pos=%lld total=%lld req=%d playing=%d\n", rd, DsdFile_IsEOF(dsd),
               static_cast<long long>(DsdFile_GetPosition(dsd)), static_cast<long long>(DsdFile_GetTotalFrames(dsd)),
               frames, playing ? 1 : 0);
  }
  if (rd > 0) {
    if (!c->music && !g_airplay_mix_enable.load()) zero(pcm, samples);
    const float g = ffp_volume_gain(c->volume.load());
    const size_t m = static_cast<size_t>(rd) * ch;
    for (size_t i = 0; i < m; i++) pcm[i] = pm_soft_clip(pcm[i] + g * s_out[i]);
  }
  eof_check(dsd, 0, 0);
}

}  // namespace

int pm_dsd_idle_bits(float* out, int frames, int ch, int phase) {
  for (int i = 0; i < frames; i++, phase = (phase + 1) & 7) {
    const float v = (0x69 >> (7 - phase)) & 1 ? 1.0f : -1.0f;
    for (int c = 0; c < ch; c++) out[static_cast<size_t>(i) * ch + c] = v;
  }
  return phase;
}

bool postmix_dsd_section(AppContext* c, float* pcm, int samples, int ch) {
  const bool playing = g_current_dsd_music_playing.load() != 0;
  DsdFile* dsd = g_current_dsd_file.load();
  const bool active = playing && dsd && c->play_mode.load() == APP_PLAY_LOCAL;
  const int gen = g_dsd_session_generation.load();
  const bool changed = s_last_generation != gen;
  if (changed) {
    s_last_generation = gen;
    s_logged_check = s_logged_route = 0;
    s_mix_carry_len = 0;
    if (AsioOutput* out = c->dsd_asio_out.load()) AsioOutput_ResetDSDPipeline(out);
    if (DsdDownsampler* ds = c->dsd_downsampler.load(); ds && !dsd_ds_running()) {
      DsdDownsampler_Reset(ds);
      write_log("[DSD-ASIO] Spec downsampler reset on session change\n");
    }
  }
  if (!s_logged_check) {
    s_logged_check = 1;
    write_logf("[DSD-PMIX] Thread safety check: dsd=%p, playing=%d, ctx=%p, play_mode=%d, dsd_ok=%d\n",
               static_cast<void*>(dsd), playing ? 1 : 0, static_cast<void*>(c), c->play_mode.load(), active ? 1 : 0);
  }
  // A file stays open while paused: the outputs' paths hold it there.
  if (!dsd || c->play_mode.load() != APP_PLAY_LOCAL) return false;
  const int mode = c->pm_output_mode.load();
  AsioOutput* native = c->dsd_asio_out.load();
  const bool fb = c->dsd_fallback_to_pcm.load() != 0;
  const bool do_pcm_asio = fb && c->pcm_fallback_asio.load() && !g_ziv_active.load();
  const bool do_native = mode == CFG_OUTPUT_SDM && native && !fb;
  if (!s_logged_route) {
    s_logged_route = 1;
    write_logf("[DSD-PMIX] DSD passthrough decision: dac_output_mode=%d, dsd_fallback_to_pcm=%d, dsd_asio_out=%p, "
               "do_passthrough=%d, do_pcm_asio=%d, ziv_active=%d\n",
               mode, fb ? 1 : 0, static_cast<void*>(native), do_native ? 1 : 0, do_pcm_asio ? 1 : 0, g_ziv_active.load());
  }
  // A seek (or a reused output) drops what the paths hold from before it,
  // the filters' history included, here on the thread that runs them (taken
  // once playing: a native path consumes it only when it runs).
  const bool reset = active && g_dsd_drain_reset_pending.exchange(0) != 0;
  if (reset) {
    s_mix_carry_len = 0;
    if (PolySincXtrMpResampler* rs = c->dsd_pcm_resampler.load()) PolySincXtrMp_Reset(rs);
    if (PolySincXtrMpResampler* rs = c->pcm_fallback_resampler.load()) PolySincXtrMp_Reset(rs);
    if (PcmUltraLpf* lpf = c->pcm_ultra_lpf.load()) PcmUltraLpf_Reset(lpf);
  }
  if (c->dsd_wasapi_out.load()) {
    wasapi_path(c, dsd, active, pcm, samples, ch);
    return true;
  }
  if (!active) {
    if (do_native || do_pcm_asio) zero(pcm, samples);
    return false;
  }
  if (do_pcm_asio) {
    if (changed) dsd_ds_thread_stop();
    pcm_asio_path(c, dsd, true, pcm, samples);
    return true;
  }
  if (do_native) {
    native_path(c, dsd, changed, reset, pcm, samples);
    return false;
  }
  if (c->dsd_pcm_resampler.load()) mixer_pcm_path(c, dsd, true, pcm, samples, ch);
  else legacy_path(c, dsd, true, pcm, samples, ch);
  return false;
}
