// The consumer stage of every route: take, volume, VX DAC or PCM-to-DSD,
// clip, channel map, latency and the visualiser tap.
#include "engine/consumer_stage.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/viz_ring.h"
#include "dsd/pcm_to_dsd.h"
#include "dsp/hq_dac_upsample.h"
#include "engine/ffmpeg_player_internal.h"

namespace {

std::atomic<unsigned> s_p2d_failures{0}, s_no_carrier{0};
bool log_due(std::atomic<unsigned>& site, unsigned every) { return site.fetch_add(1) % every == 0; }

// The converter over the block in chunks, each chunk's DSD to the route.
// With hq_dac_cs held. True when DSD reached the output.
bool convert_to_dsd(FFmpegPlayer* p, const FfpRoute* route, void* out, const float* block, int frames) {
  const int mult = PcmToDsd_GetMultiplier(p->p2d);
  int done = 0;
  bool wrote = false, failed = false;
  while (done < frames) {
    int chunk = std::min(512, frames - done);
    if (mult > 0 && p->p2d_cap > 0) chunk = std::min(chunk, p->p2d_cap / mult);
    if (chunk <= 0) break;
    int dsd_frames = 0;
    if (PcmToDsd_Process(p->p2d, block + (size_t)done * 2, chunk, p->p2d_buf, &dsd_frames) != 0 || dsd_frames <= 0) {
      if (log_due(s_p2d_failures, 200))
        ffp_logf("%s synchronous PcmToDsd failed (n=%d dsd=%d)", route->tag, chunk, dsd_frames);
      ffp_set_link_state(p, FFP_LINK_ERROR, FFP_LINK_R_MODULATOR);
      failed = true;
      break;
    }
    const int w = route->write_dsd(p, out, p->p2d_buf, dsd_frames);
    if (w < 0) failed = true;
    else if (w > 0) wrote = true;
    done += chunk;
  }
  if (wrote && !failed) ffp_set_link_state(p, FFP_LINK_OK, FFP_LINK_R_NONE);
  return wrote;
}

// Ring frames (rch channels) to route frames (sch channels, m-fold).
void map_channels(const float* in, int frames, int rch, int sch, int m, float* out) {
  auto sample = [&](int i, int c) {
    const float* f = in + (size_t)i * rch;
    if (rch == 1) return f[0];
    return sch == 1 ? 0.5f * (f[0] + f[1]) : f[c];
  };
  for (int i = 0; i < frames; i++)
    for (int k = 0; k < m; k++)
      for (int c = 0; c < sch; c++) {
        const float x0 = sample(i, c);
        float x = x0;
        if (m > 1) {
          const float x1 = i + 1 < frames ? sample(i + 1, c) : x0;
          x = x0 + ((float)k / (float)m) * (x1 - x0);
        }
        out[((size_t)i * m + k) * sch + c] = x;
      }
}

// The route's channels from the ring's, in place in `buf` (room for frames
// x 2 floats): mono doubled (from the end), stereo folded to the mean.
void fit_channels_in_place(float* buf, int frames, int rch, int sch) {
  if (rch == sch) return;
  if (rch == 1) {
    for (int i = frames - 1; i >= 0; i--) buf[2 * (size_t)i] = buf[2 * (size_t)i + 1] = buf[i];
  } else {
    for (int i = 0; i < frames; i++) buf[i] = 0.5f * (buf[2 * (size_t)i] + buf[2 * (size_t)i + 1]);
  }
}

// One mono value per ring frame, the volume taken back out: the picture does
// not follow the volume.
void tap_visualiser(FfpStage* s, const float* block, int frames, int ch, int volume) {
  if (!g_audio_ring_cs_ready.load()) return;
  const float g = ffp_volume_gain(volume);
  const float comp = volume <= 0 ? 0.0f : volume >= 100 ? 1.0f : (g > 1e-8f ? 1.0f / g : 0.0f);
  for (int i = 0; i < frames; i++) {
    float sum = 0.0f;
    for (int c = 0; c < ch; c++) sum += block[(size_t)i * ch + c];
    s->viz[i] = sum * comp / (float)ch;
  }
  VizRing_Append(s->viz, frames, -1);
}

}  // namespace

bool FfpStage_Init(FfpStage* s, int max_frames, int max_out_frames) {
  if (!s || max_frames < 1 || max_out_frames < 1) return false;
  if (s->block && s->max_frames == max_frames && s->max_out_frames == max_out_frames) return true;
  FfpStage_Free(s);
  s->block = static_cast<float*>(std::malloc((size_t)max_frames * 2 * sizeof(float)));
  s->out = static_cast<float*>(std::malloc((size_t)max_out_frames * 2 * sizeof(float)));
  s->viz = static_cast<float*>(std::malloc((size_t)max_frames * sizeof(float)));
  if (!s->block || !s->out || !s->viz) {
    FfpStage_Free(s);
    return false;
  }
  s->max_frames = max_frames;
  s->max_out_frames = max_out_frames;
  return true;
}

void FfpStage_Free(FfpStage* s) {
  if (!s) return;
  std::free(s->block);
  std::free(s->out);
  std::free(s->viz);
  *s = FfpStage{};
}

namespace {

// With hq_dac_cs held, after HqDac_Process of a block of n frames: the
// VX DAC's delay when it oversamples is silence at the start, dropped here,
// and the same number of frames to push out at the end. Returns the frames
// of the block that remain (at its start).
int drop_vx_lead(FFmpegPlayer* p, float* block, int n, int ch) {
  if (p->vx_lead < 0) {
    // Known from the first processed block on.
    p->vx_lead = HqDac_GetLatencyFrames(p->hq_dac);
    p->vx_tail = p->vx_lead;
  }
  const int drop = std::min(p->vx_lead, n);
  if (drop <= 0) return n;
  std::memmove(block, block + (size_t)drop * ch, (size_t)(n - drop) * ch * sizeof(float));
  p->vx_lead -= drop;
  return n - drop;
}

// The end of the file in modes 1 and 2: silence through the VX DAC pushes
// out the frames its delay still holds. Frames made, 0 when none are left.
int vx_tail_block(FFmpegPlayer* p, float* block, int max_frames, int ch) {
  if (!(p->eof_reached || p->decode_failed) || p->seeking) return 0;
  const int mode = p->play_mode.load();
  if (mode != FFP_MODE_HQ && mode != FFP_MODE_HQ_EXCITER) return 0;
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (!p->hq_dac || p->vx_tail <= 0 || p->seeking) return 0;
  const int k = std::min(p->vx_tail.load(), max_frames);
  std::memset(block, 0, (size_t)k * ch * sizeof(float));
  p->hq_dac_busy = 1;
  HqDac_Process(p->hq_dac, block, k);
  p->hq_dac_busy = 0;
  p->vx_tail -= k;
  return drop_vx_lead(p, block, k, ch);
}

}  // namespace

void ffp_vx_restart(FFmpegPlayer* p) {
  p->vx_lead = -1;
  p->vx_tail = 0;
}

FfpBlock FfpStage_Run(FFmpegPlayer* p, FfpStage* s, const FfpRoute* route, void* out, int max_frames) {
  FfpBlock b{};
  if (!p || !s || !s->block || !route) return b;
  // The route's frame is fixed for the block before anything is taken, so
  // every taken frame fits the route's scratch.
  FfpRouteFormat fmt{2, 1};
  route->pcm_format(p, out, PcmRing_Channels(p->ring), &fmt);
  const int m = std::max(fmt.repeat, 1);
  const int want = std::min({max_frames, s->max_frames, s->max_out_frames / m});
  b.take = PcmRing_Read(p->ring, s->block, want, ffp_ring_rate(p), p->src_rate);
  int n = b.take.frames;
  const int ch = b.take.channels;
  const int mode = p->play_mode.load();
  const bool dsd = mode == FFP_MODE_DSD;
  const int volume = p->volume.load();
  // VX 8x: the HqDac upsampled the block itself, to the route's rate; that
  // block (in s->out) replaces the interpolation.
  int hi_frames = 0;
  if (n <= 0) {
    // The ring is done; the VX DAC may still hold the file's last frames
    // (already at the volume they were taken with).
    n = vx_tail_block(p, s->block, want, ch);
    if (n <= 0) return b;
  } else {
    if (volume < 100) {
      const float g = ffp_volume_gain(volume);
      for (int i = 0; i < n * ch; i++) s->block[i] *= g;
    }
    // seeking is read before the lock and again inside it: a seek or a mode
    // switch that starts meanwhile skips the processing of this block.
    if (!p->seeking) {
      std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
      if (!p->seeking && mode > 0) {
        if (dsd) {
          if (route->carries_dsd && p->p2d && p->p2d_buf && ch == 2 && route->carries_dsd(p, out, ch)) {
            b.dsd_path = true;
            b.dsd_written = convert_to_dsd(p, route, out, s->block, n);
          }
        } else if (p->hq_dac) {
          p->hq_dac_busy = 1;
          HqDac_Process(p->hq_dac, s->block, n);
          p->hq_dac_busy = 0;
          float* hi = nullptr;
          int k = 0;
          // The HqDac's buffer lasts only until its next call: copied here.
          if (m > 1 && HqDac_IsVX8xMode(p->hq_dac) && HqDac_GetOutput(p->hq_dac, &hi, &k) > 0 && hi &&
              k <= s->max_out_frames) {
            std::memcpy(s->out, hi, (size_t)k * ch * sizeof(float));
            hi_frames = k;
          } else {
            n = drop_vx_lead(p, s->block, n, ch);
          }
        }
      }
    }
  }
  if (dsd) {
    if (!b.dsd_path && log_due(s_no_carrier, 200)) ffp_logf("%s %s", route->tag, route->no_dsd_text);
  } else if (n > 0 || hi_frames > 0) {
    const int sch = fmt.channels == 1 ? 1 : 2;
    const float* pcm = s->block;
    int frames = n * m;
    if (hi_frames > 0) {
      for (int i = 0; i < hi_frames * ch; i++) s->out[i] = std::clamp(s->out[i], -1.0f, 1.0f);
      fit_channels_in_place(s->out, hi_frames, ch, sch);
      pcm = s->out;
      frames = hi_frames;
    } else {
      for (int i = 0; i < n * ch; i++) s->block[i] = std::clamp(s->block[i], -1.0f, 1.0f);
      if (sch != ch || m > 1) {
        map_channels(s->block, n, ch, sch, m, s->out);
        pcm = s->out;
      }
    }
    b.pcm_frames = frames;
    b.pcm_written = route->write_pcm(p, out, pcm, frames, sch);
  }
  const int lat = route->latency_us ? route->latency_us(p, out) : -1;
  if (lat >= 0) g_viz_out_latency_us = lat;
  ffp_mark_heard(p, PcmRing_ConsumedFrames(p->ring), lat);
  tap_visualiser(s, s->block, n, ch, volume);
  return b;
}
