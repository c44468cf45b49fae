// The AirPlay direct output on the exclusive route and its feed thread.
#include "core/airplay_direct.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/process_log.h"
#include "base/viz_ring.h"
#include "core/airplay_playback.h"
#include "core/config_file.h"
#include "core/mixer_path.h"
#include "core/vidovod_odoriz.h"
#include "dsp/hq_dac_upsample.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "engine/ffmpeg_player.h"
#include "output/wasapi_exclusive.h"
#include "renderers/airplay.h"
#include "renderers/airplay_ring.h"

// The feed thread and its buffers (allocated on the main thread before the
// thread starts).
struct AirPlayFeed {
  std::thread thread;
  std::atomic<int> running{0};
  std::vector<float> block;  // [feed] stereo frames read from the ring
  std::vector<float> hi;     // [feed] the resampler's output
};

namespace {

constexpr int kRingRate = 44100;  // what the ring holds in direct mode
constexpr int kBlockFrames = 4096;
constexpr int kHiFrames = 67584;
// The ring plays out at the device's clock while packets come at the
// sender's pace: a reserve of 200 ms rides out their jitter. It is built
// up again whenever the ring and the stream ran dry, so a stall is one gap,
// not a stutter.
constexpr int kPrefillFrames = kRingRate / 5;

bool in_441_family(int rate) { return rate > 0 && rate % 44100 == 0; }

float airplay_gain() {
  if (g_airplay_muted.load()) return 0.0f;
  const int v = g_airplay_output_volume_percent.load();
  if (v < 1) return 0.0f;
  if (v > 99) return 1.0f;
  const float f = (float)v / 100.0f;
  return f * f;
}

// Writes all frames, retrying a full ring 8 times 1 ms apart.
void write_all(WasapiExclusive* w, const float* pcm, int frames) {
  int retries = 0;
  while (frames > 0) {
    const int n = WasapiExclusive_Write(w, pcm, std::min(frames, kBlockFrames));
    if (n < 0) return;
    if (n == 0) {
      if (++retries > 8) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    retries = 0;
    pcm += (size_t)n * 2;
    frames -= n;
  }
}

void feed_visualiser(const float* stereo, int frames, int latency_us) {
  float mono[kBlockFrames];
  const int n = std::min(frames, kBlockFrames);
  for (int i = 0; i < n; i++) mono[i] = std::clamp((stereo[2 * i] + stereo[2 * i + 1]) * 0.5f, -1.0f, 1.0f);
  VizRing_Append(mono, n, latency_us);
}

void feed_thread(AppContext* c, AirPlayFeed* f) {
  write_log("[AirPlay-FEED] Feed thread started\n");
  WasapiExclusive* w = c->airplay_wasapi_out;
  PolySincXtrMpResampler* src = c->airplay_asio_resampler;
  const int dev_rate = c->airplay_wasapi_rate > 0 ? c->airplay_wasapi_rate : kRingRate;
  const bool vx = c->airplay_apx_vx_enabled && c->hq_dac;
  double in_sec = 0, out_sec = 0;
  bool prefilling = true;
  while (f->running.load()) {
    if (!c->airplay || !AirPlay_IsConnected(c->airplay)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (prefilling) {
      if (AirPlayRing_PendingFrames() < kPrefillFrames) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        continue;
      }
      prefilling = false;
    }
    const int room = WasapiExclusive_GetRingSpace(w);
    if (room <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    // The resampler's output of a block must fit its buffer.
    const int max_in = src ? std::min(kBlockFrames, (int)((int64_t)room * kRingRate / dev_rate)) : kBlockFrames;
    const int frames = AirPlayRing_ReadFloatPcm(f->block.data(), std::min(room, std::max(max_in, 1)), 2);
    if (frames <= 0) {
      // Dry only when the stream has nothing left either: the ring is
      // emptied into the stream as packets come, so an empty ring alone is
      // the normal state between two packets.
      if (WasapiExclusive_GetRingPending(w) <= 0) prefilling = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      continue;
    }
    float* out = f->block.data();
    int out_frames = frames;
    if (src) {
      size_t used = 0, made = 0;
      if (PolySincXtrMp_Process(src, f->block.data(), (size_t)frames, f->hi.data(), kHiFrames, &used, &made) != 0)
        made = 0;
      in_sec += (double)frames / kRingRate;
      out_sec += (double)made / dev_rate;
      out = f->hi.data();
      out_frames = (int)made;
    }
    if (vx && out_frames > 0 && mixer_path_hq_try_take()) {
      HqDac_Process(c->hq_dac, out, out_frames);
      mixer_path_hq_release();
    }
    const float g = airplay_gain();
    for (int i = 0; i < out_frames * 2; i++) out[i] = std::clamp(out[i] * g, -1.0f, 1.0f);
    if (out_frames > 0) write_all(w, out, out_frames);
    const double queued = (double)(WasapiExclusive_GetRingPending(w) + WasapiExclusive_GetBufferFrames(w)) / dev_rate;
    const int latency_us = (int)(std::max(0.0, in_sec - out_sec) * 1e6 + queued * 1e6);
    feed_visualiser(f->block.data(), frames, latency_us);
  }
  write_log("[AirPlay-FEED] Feed thread exited\n");
}

void feed_start(AppContext* c) {
  if (c->airplay_feed) return;
  AirPlayFeed* f = new AirPlayFeed;
  f->block.resize((size_t)kBlockFrames * 2);
  f->hi.resize((size_t)kHiFrames * 2);
  f->running.store(1);
  f->thread = std::thread(feed_thread, c, f);
  c->airplay_feed = f;
  write_log("[AirPlay-FEED] Feed thread created\n");
}

void feed_stop(AppContext* c) {
  AirPlayFeed* f = c->airplay_feed;
  if (!f) return;
  f->running.store(0);
  if (f->thread.joinable()) f->thread.join();
  delete f;
  c->airplay_feed = nullptr;
  write_log("[AirPlay-FEED] Feed thread stopped\n");
}

// The mixer-path engine for the direct PCM stream at the device rate.
void setup_hqdac(AppContext* c, int device_rate) {
  if (!c->hq_dac || !mixer_path_hq_take()) return;
  const int bits = c->airplay ? AirPlay_GetStreamBitsPerSample(c->airplay) : 16;
  const int out_bits = bits > 24 ? bits : 24;
  HqDac_Reset(c->hq_dac);
  HqDac_SetFilterPreset(c->hq_dac, c->dac_resampler_filter);
  HqDac_SetSourceFormat(c->hq_dac, device_rate, bits, out_bits);
  HqDac_SetUpsampleRatio(c->hq_dac, 1);
  HqDac_SetProcMode(c->hq_dac, 1);
  mixer_path_hq_release();
  if (device_rate == kRingRate)
    write_logf("[AirPlay-PCM] NS(%dbit) at %d Hz (source rate, no SRC)\n", out_bits, device_rate);
  else
    write_logf("[AirPlay-PCM] NS(%dbit) at %d Hz (rate %d -> %d)\n", out_bits, device_rate, kRingRate, device_rate);
}

// The exclusive stream at `wanted` or the next lower rung of its family.
WasapiExclusive* open_exclusive(AppContext* c, int wanted) {
  const int* rungs = in_441_family(wanted) ? g_pcm_target_rates : g_pcm_target_rates + 4;
  for (int i = 3; i >= 0; i--) {
    if (rungs[i] > wanted) continue;
    WasapiExclusive* w = WasapiExclusive_Create(c->dac_wasapi_device, rungs[i], 2, 32, 1, 50);
    if (!w) continue;
    if (WasapiExclusive_Start(w) == 0) {
      c->airplay_wasapi_rate = WasapiExclusive_GetSampleRate(w);
      write_logf("[AirPlay-APX] EXCLUSIVE stream on selected endpoint %d: %d Hz, 2 ch (PCM->PCM, user rate %d)\n",
                 c->dac_wasapi_device, c->airplay_wasapi_rate, wanted);
      return w;
    }
    write_logf("[AirPlay-APX] EXCLUSIVE %d Hz start failed: %s\n", rungs[i], WasapiExclusive_GetError());
    WasapiExclusive_Destroy(w);
  }
  write_logf("[AirPlay-APX] no exclusive format accepted on endpoint %d (user rate %d Hz) - falling back to the SDL "
             "mixer\n",
             c->dac_wasapi_device, wanted);
  return nullptr;
}

void replace_resampler(AppContext* c, int device_rate) {
  PolySincXtrMp_Destroy(c->airplay_asio_resampler);
  c->airplay_asio_resampler = nullptr;
  if (device_rate == kRingRate) return;
  c->airplay_asio_resampler = PolySincXtrMp_CreateEx(kRingRate, device_rate, 2,
                                                     (PolySincXtrMpQuality)std::clamp(c->dac_resampler_filter, 0, 3));
  if (!c->airplay_asio_resampler)
    write_logf("[AirPlay-APX] WARN: SRC create failed (%d -> %d Hz)\n", kRingRate, device_rate);
}

}  // namespace

int airplay_direct_rate_for(int target) {
  if (target <= 0 || !in_441_family(target)) return kRingRate;
  return std::min(target, 352800);
}

// The stream at the session's rate (or the Config target's), the engine
// and resampler for it, and the feed; false when no stream opened.
static bool direct_open_stream(AppContext* c) {
  const int wanted = c->airplay_apx_session_rate > 0 ? c->airplay_apx_session_rate
                                                     : airplay_direct_rate_for(c->dac_target_sample_rate);
  const bool exclusive = c->dac_output_device == FFP_ROUTE_EXCLUSIVE;
  g_pm_vx_ready.store(0);
  c->airplay_wasapi_out = exclusive ? open_exclusive(c, wanted) : airplay_open_shared_stream(c, wanted);
  if (!c->airplay_wasapi_out) return false;
  const int rate = c->airplay_wasapi_rate > 0 ? c->airplay_wasapi_rate : wanted;
  if (rate != wanted)
    write_logf("[AirPlay-APX] negotiated %d Hz != requested %d - SRC/HqDac re-derived\n", rate, wanted);
  setup_hqdac(c, rate);
  replace_resampler(c, rate);
  c->airplay_apx_vx_enabled = rate != kRingRate ? 1 : 0;
  c->airplay_upsample_enabled.store(1);
  AirPlay_SetDirectAsio(1);
  feed_start(c);
  write_logf("[AirPlay] PCM->PCM takeover: %s %d Hz on endpoint %d (VX DAC NS per Config)\n",
             exclusive ? "EXCLUSIVE" : "SHARED", rate, c->dac_wasapi_device);
  return true;
}

bool airplay_direct_open(AppContext* c) {
  if (!c || c->dac_output_mode == CFG_OUTPUT_SDM) return false;
  if (c->dac_output_device != FFP_ROUTE_EXCLUSIVE && !airplay_shared_endpoint_chosen(c)) return false;
  if (FFmpegPlayer* p = c->ffmpeg_player; p && c->dac_output_device == FFP_ROUTE_EXCLUSIVE) {
    FFmpegPlayer_ReleaseWasapiExclusive(p);
    write_log("AirPlay: released FFmpegPlayer WASAPI exclusive for AirPlay\n");
  }
  if (direct_open_stream(c)) return true;
  write_log("[AirPlay] selected-endpoint build FAILED - legacy mixer fallback (default device)\n");
  return false;
}

bool airplay_direct_reopen(AppContext* c) {
  if (!c || !c->airplay_wasapi_out) return false;
  feed_stop(c);
  WasapiExclusive* w = c->airplay_wasapi_out;
  c->airplay_wasapi_out = nullptr;
  WasapiExclusive_Stop(w);
  WasapiExclusive_Destroy(w);
  c->airplay_wasapi_rate = 0;
  // Direct mode stays on: the sender is silent until the stream is back,
  // rather than heard on the mixer's device for a moment.
  if (direct_open_stream(c)) return true;
  write_logf("[AirPlay-APX] PCM ladder reopen FAILED at %d Hz - takeover silent until the next cycle\n",
             c->airplay_apx_session_rate);
  return false;
}

void airplay_direct_close(AppContext* c) {
  if (!c) return;
  feed_stop(c);
  if (WasapiExclusive* w = c->airplay_wasapi_out) {
    c->airplay_wasapi_out = nullptr;
    WasapiExclusive_Stop(w);
    WasapiExclusive_Destroy(w);
    c->airplay_wasapi_rate = 0;
    write_log("[AirPlay-APX] selected-endpoint output closed\n");
  }
  PolySincXtrMp_Destroy(c->airplay_asio_resampler);
  c->airplay_asio_resampler = nullptr;
  c->airplay_apx_vx_enabled = 0;
  AirPlay_SetDirectAsio(0);
}
