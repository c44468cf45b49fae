// The SDL mixer's post-mix hook: AirPlay's mix-in, the DSD-file section,
// the mixer-path VX DAC stage, the output ownership rules and the
// visualiser feed of the mixer path.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/process_log.h"
#include "base/viz_ring.h"
#include "core/mixer_path.h"
#include "core/vidovod_odoriz.h"
#include "dsp/hq_dac_upsample.h"
#include "engine/ffmpeg_player.h"
#include "output/asio_output.h"
#include "renderers/airplay_ring.h"

std::atomic<int> g_ziv_active{0};
std::atomic<int> g_dop_active{0};
std::atomic<int> g_dsd_use_count{0};
std::atomic<DsdFile*> g_current_dsd_file{nullptr};
std::atomic<int> g_current_dsd_music_playing{0};
std::atomic<int> g_dsd_session_generation{0};
std::atomic<int> g_dsd_eof{0};
std::atomic<int> g_dsd_drain_reset_pending{0};
std::atomic<int> g_pm_hq_busy{0}, g_pm_vx_ready{0};
std::atomic<int> g_ffmpeg_viz_active{0};
std::atomic<int> g_airplay_mix_enable{0}, g_airplay_muted{0}, g_airplay_output_volume_percent{80};
std::atomic<int> g_airplay_volume_before_mute{80};

namespace {

constexpr int kVizStage = 8192;

std::atomic<int> s_first_call{1};
std::atomic<int> s_hq_logged{0}, s_dsd_block_logged{0};

// Frames of digital silence the mixer has handed the hook in a row (audio
// thread only).
int64_t s_silent_frames = 0;

bool all_zero(const float* pcm, int samples) {
  for (int i = 0; i < samples; i++)
    if (pcm[i] != 0.0f) return false;
  return true;
}

void zero(float* pcm, int samples) { std::memset(pcm, 0, sizeof(float) * static_cast<size_t>(samples)); }

// The mixer-path VX DAC over the block, when it is configured and free.
// Returns true when the block is to leave the hook as it is now (a DSD block
// the engine should not have made was zeroed).
bool vx_dac_stage(AppContext* c, float* pcm, int samples, int ch, bool dsd_audible) {
  const int pm = c->play_mode.load();
  const bool hq_active = pm == APP_PLAY_AIRPLAY
                             ? c->pm_output_device.load() == FFP_ROUTE_SHARED && c->airplay_upsample_enabled.load()
                             : c->proc_mode.load() > 0;
  HqDac* hq = c->hq_dac;
  if (!hq_active || dsd_audible || !hq) return false;
  int one = 1;
  if (!g_pm_vx_ready.compare_exchange_strong(one, 1)) return false;
  int free_flag = 0;
  if (!g_pm_hq_busy.compare_exchange_strong(free_flag, 1)) return false;  // the main thread reconfigures it
  // A PCM device carries no DSD: the engine is not run in its PCM-to-DSD mode.
  if (HqDac_GetSDMMode(hq) != 0) {
    g_pm_hq_busy.store(0);
    if (!s_dsd_block_logged.exchange(1))
      write_log("[PMIX-HQ] mixer-path HqDac in PCM-to-DSD mode: not run on the PCM mixer\n");
    return false;
  }
  if (!s_hq_logged.exchange(1))
    write_logf("[PMIX-HQ-1] first postmix HqDac_Process: proc_mode=%d, samples=%d, ch=%d\n", c->proc_mode.load(), samples,
               ch);
  HqDac_Process(hq, pcm, samples / ch);
  float* dsd = nullptr;
  const int n = HqDac_GetDSDOutput(hq, &dsd);
  g_pm_hq_busy.store(0);
  if (n > 0 && dsd) {
    // DSD bits are never written into a PCM block.
    zero(pcm, samples);
    return true;
  }
  return false;
}

void feed_visualiser(AppContext* c, const float* pcm, int frames, int ch) {
  const int latency = c->dsd_wasapi_out.load() && c->pm_output_device.load() == FFP_ROUTE_SHARED ? 180000 : 60000;
  const int n = frames < kVizStage ? frames : kVizStage;
  if (n <= 0) return;
  float local[kVizStage];
  const float inv = 1.0f / static_cast<float>(ch);
  for (int i = 0; i < n; i++) {
    float sum = 0;
    for (int k = 0; k < ch; k++) sum += pcm[static_cast<size_t>(i) * ch + k];
    const float m = sum * inv;
    local[i] = m > 1.0f ? 1.0f : m < -1.0f ? -1.0f : m;
  }
  VizRing_Append(local, n, latency);
}

}  // namespace

float pm_soft_clip(float v) {
  if (v > 0.95f) return 0.95f + 0.05f * std::tanh((v - 0.95f) * 20.0f);
  if (v < -0.95f) return -0.95f + 0.05f * std::tanh((v + 0.95f) * 20.0f);
  return v;
}

int64_t asio_output_latency_us(AsioOutput* out) {
  if (!out) return 0;
  const int rate = AsioOutput_GetSampleRate(out);
  const int avail = AsioOutput_RingAvailable(out);
  const int buf = AsioOutput_GetBufferSize(out);
  if (rate <= 0 || buf <= 0) return 0;
  return (static_cast<int64_t>(buf) * 2 + (avail > 0 ? avail : 0)) * 1000000 / rate;
}

void postmix_callback(void* userdata, MIX_Mixer* mixer, const SDL_AudioSpec* spec, float* pcm, int samples) {
  (void)mixer;
  AppContext* c = static_cast<AppContext*>(userdata);
  if (!c || !spec || !pcm || samples <= 0) return;
  if (c->ffmpeg_player && FFmpegPlayer_IsAsioPcmActive(c->ffmpeg_player)) {
    zero(pcm, samples);
    return;
  }
  const int ch = spec->channels >= 1 ? spec->channels : 2;
  const int frames = samples / ch;
  if (s_first_call.exchange(0))
    write_logf("[PostMix] First call: freq=%d, ch=%d, samples=%d, fmt=%d\n", spec->freq, spec->channels, samples,
               static_cast<int>(spec->format));
  VidovodOdoriz_SetMixerSampleRate(spec->freq);
  const int pm = c->play_mode.load();

  // AirPlay through the mixer: the ring's audio replaces the block.
  if (g_airplay_mix_enable.load() && !AirPlay_IsDirectAsio()) {
    AirPlayRing_MixIntoFloatPcm(pcm, samples, ch);
    if (g_airplay_muted.load()) {
      zero(pcm, samples);
    } else {
      const float g = ffp_volume_gain(g_airplay_output_volume_percent.load());
      if (g != 1.0f)
        for (int i = 0; i < samples; i++) pcm[i] *= g;
    }
  }

  g_dsd_use_count.fetch_add(1);
  const bool leave = postmix_dsd_section(c, pcm, samples, ch);
  g_dsd_use_count.fetch_sub(1);
  if (leave) return;

  // Nothing plays through the mixer: after a second of digital silence the
  // processing and the visualiser feed rest (whatever they held has long
  // died away), so an idle mixer at 352.8 kHz costs next to nothing.
  if (all_zero(pcm, samples)) {
    s_silent_frames += frames;
    if (s_silent_frames > spec->freq) return;
  } else {
    s_silent_frames = 0;
  }

  const bool dsd_audible = pm == APP_PLAY_LOCAL && g_current_dsd_file.load() && g_current_dsd_music_playing.load();
  if (vx_dac_stage(c, pcm, samples, ch, dsd_audible)) return;

  // AirPlay on a direct output: the mixer's block is not its audio.
  if (pm == APP_PLAY_AIRPLAY && AirPlay_IsDirectAsio()) return;
  if (g_ffmpeg_viz_active.load()) return;
  if (pm == APP_PLAY_LOCAL && (g_ziv_active.load() || g_dop_active.load())) return;
  if (pm == APP_PLAY_LOCAL && c->dsd_fallback_to_pcm.load()) return;
  feed_visualiser(c, pcm, frames, ch);
}

void mixer_path_rest_frame(AppContext* c) {
  static Uint64 s_idle_since = 0;
  if (!c || !c->mixer) return;
  // The file engine plays through the mixer only as a stream of the default
  // device, which keeps the device awake by itself; on the other routes the
  // mixer has nothing to do while it plays.
  const bool engine_plays = c->play_mode.load() == APP_PLAY_LOCAL && c->ffmpeg_player &&
                            FFmpegPlayer_IsPlaying(c->ffmpeg_player) && !c->dsd_file && !g_ziv_active.load() &&
                            !g_dop_active.load();
  const bool busy = (c->music_playing.load() && !engine_plays) || c->dlna_streaming || c->dlna_downloading || c->airplay_connected ||
                    g_airplay_mix_enable.load() || c->dsd_file || g_current_dsd_file.load() ||
                    (c->music_track && MIX_TrackPlaying(c->music_track)) ||
                    (c->dsd_dummy_track && MIX_TrackPlaying(c->dsd_dummy_track));
  const Uint64 now = SDL_GetTicks();
  if (busy) {
    s_idle_since = 0;
    if (MIX_DeviceResting(c->mixer)) MIX_SetDeviceResting(c->mixer, false);
    return;
  }
  if (s_idle_since == 0) s_idle_since = now;
  if (now - s_idle_since > 1000 && !MIX_DeviceResting(c->mixer)) MIX_SetDeviceResting(c->mixer, true);
}

bool mixer_path_hq_take() {
  for (int i = 0;; i++) {
    int free_flag = 0;
    if (g_pm_hq_busy.compare_exchange_strong(free_flag, 1)) return true;
    if (i == 250) return false;
    SDL_Delay(2);
  }
}

bool mixer_path_hq_try_take() {
  int free_flag = 0;
  return g_pm_hq_busy.compare_exchange_strong(free_flag, 1);
}

void mixer_path_hq_release() { g_pm_hq_busy.store(0); }

bool postmix_vx_dac_apply(AppContext* c, int on, int bits) {
  if (!c || !c->hq_dac) return false;
  if (!mixer_path_hq_take()) {
    write_log("[PM-VX] WARN: mixer-path HqDac busy, settings not applied\n");
    return false;
  }
  const int mixer = c->mixer_rate.load();
  const int rate = mixer > 0 ? mixer : 352800;
  const int mode = on == 0 ? 0 : c->vx_dac_exciter_enabled ? 2 : on;
  const int in_bits = bits > 0 ? bits : 16;
  const int out_bits = in_bits > 24 ? in_bits : 24;
  HqDac* hq = c->hq_dac;
  HqDac_Reset(hq);
  HqDac_SetFilterPreset(hq, c->dac_resampler_filter);
  HqDac_SetUpsampleRatio(hq, 1);
  HqDac_SetTargetSampleRate(hq, rate);
  HqDac_SetSourceFormat(hq, rate, in_bits, out_bits);
  HqDac_SetNSOrder(hq, c->dac_ns_order);
  HqDac_SetDitherType(hq, c->dac_dither_type);
  HqDac_SetProcMode(hq, mode);
  g_pm_vx_ready.store(on ? 1 : 0);
  mixer_path_hq_release();
  write_logf("[PM-VX] postmix same-rate NS %s: mixer=%dHz in=%dbit out=%dbit proc=%d ns=%d dither=%d filter=%d\n",
             on ? "ON" : "OFF", rate, in_bits, out_bits, mode, c->dac_ns_order, c->dac_dither_type,
             c->dac_resampler_filter);
  return true;
}

bool mixer_path_attach(AppContext* c) {
  VizRing_Init();
  if (!c || !c->mixer) return false;
  mixer_path_publish_settings(c);
  if (!MIX_SetPostMixCallback(c->mixer, postmix_callback, c)) {
    write_logf("Failed to register PostMix callback: %s\n", SDL_GetError());
    return false;
  }
  write_log("PostMix callback registered successfully\n");
  return true;
}

void mixer_path_detach(AppContext* c) {
  if (c && c->mixer) MIX_SetPostMixCallback(c->mixer, nullptr, nullptr);
}

void mixer_path_publish_settings(AppContext* c) {
  if (!c) return;
  c->pm_output_mode = c->dac_output_mode;
  c->pm_output_device = c->dac_output_device;
  c->pm_lpf_enabled = c->pcm_ultra_lpf_enabled;
}
