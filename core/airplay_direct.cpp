// The AirPlay direct outputs (exclusive PCM, DoP, ASIO PCM, ASIO native DSD)
// and their feed thread.
#include "core/airplay_direct.h"
#include "base/cpu_kernels.h"
#include "core/airplay_direct_internal.h"

#include <pthread.h>
#include <sched.h>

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
#include "dsd/dop_encoder.h"
#include "dsd/pcm_to_dsd.h"
#include "dsp/hq_dac_upsample.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "engine/ffmpeg_player.h"
#include "output/asio_output.h"
#include "output/wasapi_exclusive.h"
#include "platform/platform_event.h"
#include "renderers/airplay.h"
#include "renderers/airplay_ring.h"

// The feed thread and its buffers (allocated on the main thread before the
// thread starts).
struct AirPlayFeed {
  std::thread thread;
  std::atomic<int> running{0};
  std::vector<float> block;  // [feed] stereo frames read from the ring
  std::vector<float> hi;     // [feed] the resampler's output, or the DSD of one piece
  std::vector<float> fade;   // [feed] the faded copy of a DSD piece
  std::vector<float> idle;   // [feed] idle DSD frames, the 0x69 pattern
};

namespace {

constexpr int kRingRate = kAirPlayDirectRingRate;
constexpr int kBlockFrames = 4096;
constexpr int kHiFrames = 1048576;  // 8 MB of stereo floats
constexpr int kMaxSrcOut = 67584;   // the resampler's output of one block
constexpr int kDsdPiece = 2048;     // PCM frames converted to DSD at a time
constexpr int kDsdWrite = 8192;     // DSD frames per device write
// How long a write waits for a full stream ring to take its periods (ms):
// longer than any period, short of a stalled device.
constexpr int kFullWaitMs = 500;
constexpr int kIdleRun = 16384;     // DSD frames of one keep-alive write
constexpr int kFadeDefault = 2205;
// The ring plays out at the device's clock while packets come at the
// sender's pace: a reserve of 200 ms rides out their jitter. It is built
// up again whenever the ring and the output ran dry, so a stall is one gap,
// not a stutter.
constexpr int kPrefillFrames = kRingRate / 5;
// A native DSD driver is held (it plays idle) while the reserve is
// converted into its ring of seconds, and starts once 150 ms of it are
// there: started on the first piece, it would play on what a modulator kept
// waiting by a busy machine has not yet made, and a gap would follow.
constexpr int kStartMs = 150;
constexpr float kIdle69[8] = {-1, +1, +1, -1, +1, -1, -1, +1};
// When the sender stops (a pause, a flush, a stall) the output would jump
// from the last sample to silence: the feed ends the audio with a short
// ramp from the last value down to 0, and starts it again with a ramp up.
constexpr int kJunctionFrames = 256;

bool in_441_family(int rate) { return rate > 0 && rate % 44100 == 0; }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

float airplay_gain() {
  if (g_airplay_muted.load()) return 0.0f;
  const int v = g_airplay_output_volume_percent.load();
  if (v < 1) return 0.0f;
  if (v > 99) return 1.0f;
  const float f = (float)v / 100.0f;
  return f * f;
}

// ---- the feed ------------------------------------------------------------------------

// The outputs as the feed sees them: fixed while it runs.
struct FeedOut {
  WasapiExclusive* w = nullptr;
  AsioOutput* a = nullptr;
  PolySincXtrMpResampler* src = nullptr;
  PcmToDsd* p2d = nullptr;
  DoPEncoder* enc = nullptr;
  int dev_rate = kRingRate;  // device frames per second (DSD: bits, DoP: words)
  int mult = 0;              // DSD bits per ring frame; 0 for PCM
  bool vx = false;           // the mixer-path HqDac over the output
};

FeedOut feed_out(AppContext* c) {
  FeedOut o;
  o.w = c->airplay_wasapi_out;
  o.a = o.w ? nullptr : c->airplay_asio;
  o.p2d = c->airplay_p2d_active ? c->airplay_p2d : nullptr;
  o.enc = c->airplay_dop_enc;
  o.mult = o.p2d ? PcmToDsd_GetMultiplier(o.p2d) : 0;
  if (o.p2d) {
    o.dev_rate = o.w ? kRingRate * o.mult / 16 : kRingRate * o.mult;
  } else {
    o.src = c->airplay_asio_resampler;
    const int r = o.w ? c->airplay_wasapi_rate : c->airplay_asio_rate;
    o.dev_rate = r > 0 ? r : kRingRate;
    o.vx = c->airplay_apx_vx_enabled && c->hq_dac;
  }
  return o;
}

// Free device frames; *queued and *capacity tell the device's queue.
int device_room(const FeedOut& o, int* queued, int* capacity) {
  if (o.w) {
    const int space = std::max(0, WasapiExclusive_GetRingSpace(o.w));
    *queued = std::max(0, WasapiExclusive_GetRingPending(o.w));
    *capacity = space + *queued;
    return space;
  }
  *capacity = AsioOutput_RingCapacity(o.a);
  *queued = AsioOutput_RingAvailable(o.a);
  if (*capacity < 1) return 0;
  return std::max(0, *capacity - 1 - *queued);  // the ring keeps one frame free
}

// Ring frames whose output fits `room` device frames.
int frames_for_room(const FeedOut& o, int room) {
  if (o.p2d) return o.w ? (int)((int64_t)(room - 1) * 16 / o.mult) : room / o.mult;
  // The resampler's output of a call varies by a few frames around the
  // ratio: a margin keeps it within the room, as a stream ring that is
  // overfilled gives up queued frames (a jump in the sound).
  if (o.src) return (int)((int64_t)std::max(0, room - 256) * kRingRate / o.dev_rate);
  return room;
}

// One piece of DSD frames to the output; the frames taken (DoP: all or
// none), 0 when the device had no room, -1 on failure.
int ap_dsd_write(const FeedOut& o, const float* dsd, int frames) {
  if (!o.w && !o.a) {
    // The benchmark's sink: the packing, and no device.
    int dop_frames = 0;
    if (o.enc) DoPEncoder_Process(o.enc, dsd, frames, &dop_frames);
    return frames;
  }
  if (!o.w) return AsioOutput_Write(o.a, dsd, frames);
  if (!o.enc) return -1;
  int dop_frames = 0;
  const float* dop = DoPEncoder_Process(o.enc, dsd, frames, &dop_frames);
  if (!dop || dop_frames <= 0) return -1;
  static std::atomic<long> s_errors{0};
  int written = 0, zeros = 0;
  while (written < dop_frames) {
    // The stream's ring gives up queued words when overfilled: write only
    // what it has room for, and wait for the rest.
    const int space = std::max(0, WasapiExclusive_GetRingSpace(o.w));
    const int n = space > 0 ? WasapiExclusive_Write(o.w, dop + (size_t)written * 2,
                                                    std::min({dop_frames - written, kDsdWrite, space}))
                            : 0;
    if (n < 0) {
      if (s_errors.fetch_add(1) % 100 == 0)
        write_logf("[AirPlay-APX] DoP write error: %s\n", WasapiExclusive_GetError());
      break;
    }
    if (n == 0) {
      if (++zeros > kFullWaitMs) break;
      sleep_ms(1);
      continue;
    }
    zeros = 0;
    written += n;
  }
  return written > 0 ? frames : -1;
}

// Idle DSD frames for write_dsd: 8 frames more than a piece, so any start
// keeps the pattern's phase.
void fill_idle(std::vector<float>* idle) {
  idle->resize((size_t)(kDsdWrite + 8) * 2);
  for (size_t k = 0; k < idle->size() / 2; k++) (*idle)[2 * k] = (*idle)[2 * k + 1] = kIdle69[k % 8];
}

// Writes all DSD frames (or the idle pattern when `dsd` is null) in pieces;
// false when the device refused or stayed full for 64 ms.
bool write_dsd(const FeedOut& o, const std::vector<float>& idle, const float* dsd, int frames) {
  int done = 0, zeros = 0;
  while (done < frames) {
    const int n = std::min(frames - done, kDsdWrite);
    const float* p = dsd ? dsd + (size_t)done * 2 : idle.data() + (size_t)(done % 8) * 2;
    const int r = ap_dsd_write(o, p, n);
    if (r < 0) return false;
    if (r == 0) {
      if (++zeros > 64) return false;
      sleep_ms(1);
      continue;
    }
    zeros = 0;
    done += r;
  }
  return true;
}

// Writes PCM in pieces of 4096 frames; a full ring is waited for (a driver
// up to 8 buffer switches, 25 ms each; a stream, whose ring would give up
// queued frames when overfilled, as long as it takes its periods, up to
// kFullWaitMs) before the rest of the block is dropped, so nothing queued is
// ever lost and a late callback does not cut the sound.
void write_pcm(const FeedOut& o, const float* pcm, int frames) {
  if (!o.w && !o.a) return;  // the benchmark's sink
  int retries = 0;
  while (frames > 0) {
    const int piece = std::min(frames, kBlockFrames);
    int n = 0;
    if (o.w) {
      const int space = std::max(0, WasapiExclusive_GetRingSpace(o.w));
      n = space > 0 ? WasapiExclusive_Write(o.w, pcm, std::min(piece, space)) : 0;
    } else {
      n = AsioOutput_Write(o.a, pcm, piece);
    }
    if (n < 0) return;
    if (n == 0) {
      if (++retries > (o.a ? 8 : kFullWaitMs)) return;
      if (o.a) AsioOutput_WaitRingSpace(o.a, piece, 25);
      else sleep_ms(1);
      continue;
    }
    retries = 0;
    pcm += (size_t)n * 2;
    frames -= n;
  }
}

void airplay_viz_feed(const float* stereo, int frames, int latency_us) {
  float mono[kBlockFrames];
  const int n = std::min(frames, kBlockFrames);
  for (int i = 0; i < n; i++) mono[i] = std::clamp((stereo[2 * i] + stereo[2 * i + 1]) * 0.5f, -1.0f, 1.0f);
  VizRing_Append(mono, n, latency_us);
}

// A DSD block: converted in pieces (idle while muted, faded in after a gear
// change), then written.
bool dsd_block(AirPlayDirectState* c, const FeedOut& o, AirPlayFeed* f, int frames, float gain) {
  for (int done = 0; done < frames;) {
    const int n = std::min(frames - done, kDsdPiece);
    const float* in = f->block.data() + (size_t)done * 2;
    done += n;
    if (gain <= 0.0f) {
      // The volume changes no DSD bit: it only mutes.
      if (!write_dsd(o, f->idle, nullptr, n * o.mult)) return false;
      continue;
    }
    const long rem = c->airplay_fade_in_remaining.load();
    if (rem > 0) {
      const double total = c->airplay_fade_in_total >= 1 ? c->airplay_fade_in_total : kFadeDefault;
      const int m = (int)std::min<long>(n, rem);
      for (int j = 0; j < n; j++) {
        const float g = j < m ? (float)std::clamp(1.0 - (double)(rem - j) / total, 0.0, 1.0) : 1.0f;
        f->fade[2 * j] = in[2 * j] * g;
        f->fade[2 * j + 1] = in[2 * j + 1] * g;
      }
      c->airplay_fade_in_remaining.fetch_sub(m);
      in = f->fade.data();
    }
    int dsd_frames = 0;
    if (PcmToDsd_Process(o.p2d, in, n, f->hi.data(), &dsd_frames) != 0) return false;
    if (!write_dsd(o, f->idle, f->hi.data(), dsd_frames)) return false;
  }
  return true;
}

// A PCM block: to the device rate, noise-shaped, the volume, then written.
// The last block before a silence also drains the resampler, whose delay
// would otherwise hold the block's end until the audio comes back.
void pcm_block(const FeedOut& o, HqDac* hq, AirPlayFeed* f, int frames, bool last, float gain, double* in_sec,
               double* out_sec) {
  float* out = f->block.data();
  int out_frames = frames;
  if (o.src) {
    size_t used = 0, made = 0;
    if (PolySincXtrMp_Process(o.src, f->block.data(), (size_t)frames, f->hi.data(), kMaxSrcOut, &used, &made) != 0)
      made = 0;
    for (size_t more = 1; last && more > 0 && made < (size_t)kHiFrames;) {
      if (PolySincXtrMp_Flush(o.src, f->hi.data() + made * 2, (size_t)kHiFrames - made, &more) != 0) break;
      made += more;
    }
    if (last) {
      PolySincXtrMp_Reset(o.src);
      *in_sec = *out_sec = 0;
    }
    if (!last) {
      *in_sec += (double)frames / kRingRate;
      *out_sec += (double)made / o.dev_rate;
    }
    out = f->hi.data();
    out_frames = (int)made;
  }
  if (o.vx && out_frames > 0 && mixer_path_hq_try_take()) {
    HqDac_Process(hq, out, out_frames);
    mixer_path_hq_release();
  }
  for (int i = 0; i < out_frames * 2; i++) out[i] = std::clamp(out[i] * gain, -1.0f, 1.0f);
  if (out_frames > 0) write_pcm(o, out, out_frames);
}

int latency_us(const FeedOut& o, double in_sec, double out_sec) {
  double us;
  if (o.w) {
    const double queued = WasapiExclusive_GetRingPending(o.w) + WasapiExclusive_GetBufferFrames(o.w);
    us = queued * 1e6 / o.dev_rate;
    us += o.p2d ? PcmToDsd_GetLatencyMs(o.p2d) * 1000.0 : std::max(0.0, in_sec - out_sec) * 1e6;
  } else {
    const int bs = AsioOutput_GetBufferSize(o.a);
    us = bs > 0 ? (2.0 * bs + AsioOutput_RingAvailable(o.a)) * 1e6 / o.dev_rate : 0.0;
    if (o.p2d) us += PcmToDsd_GetLatencyMs(o.p2d) * 1000.0;
  }
  return (int)std::max(0.0, us);
}

// The first frames after a silence rise from 0.
void ramp_in(AirPlayFeed* f, int frames, int* left) {
  for (int j = 0; j < frames && *left > 0; j++, (*left)--) {
    const float g = (float)(kJunctionFrames - *left + 1) / (float)(kJunctionFrames + 1);
    f->block[2 * j] *= g;
    f->block[2 * j + 1] *= g;
  }
}

// The block becomes a ramp from the last frame sent down to 0.
int ramp_out(AirPlayFeed* f, const float* last) {
  for (int j = 0; j < kJunctionFrames; j++) {
    const float g = 1.0f - (float)(j + 1) / (float)kJunctionFrames;
    f->block[2 * j] = last[0] * g;
    f->block[2 * j + 1] = last[1] * g;
  }
  return kJunctionFrames;
}

// Native DSD on ASIO: the driver's ring holds seconds; the feed keeps it near
// a quarter second. The ms to wait, 0 when the feed may write.
int dsd_pacing_wait(const FeedOut& o, int queued) {
  const int high = std::max(o.dev_rate / 4, 4 * AsioOutput_GetBufferSize(o.a));
  if (queued <= high) return 0;
  static std::atomic<long> s_paced{0};
  const int ms = std::clamp((int)((int64_t)(queued - high) * 1000 / o.dev_rate), 1, 50);
  if (s_paced.fetch_add(1) % 200 == 0)
    write_logf("[AirPlay-FEED] paced: occ=%d frames (%.0f ms) > high=%d (%.0f ms) -> wait %d ms\n", queued,
               queued * 1000.0 / o.dev_rate, high, high * 1000.0 / o.dev_rate, ms);
  return ms;
}

// Lets a held driver play what its ring holds.
void start_output(const FeedOut& o, int queued, bool* held) {
  AsioOutput_HoldRing(o.a, 0);
  *held = false;
  write_logf("[AirPlay-FEED] output started on %.0f ms of audio\n", queued * 1000.0 / o.dev_rate);
}

// The device queue below which a silent sender's DSD output gets idle
// frames: a fifth of the ring, at most 50 ms (or four driver buffers).
int idle_low_mark(const FeedOut& o, int capacity) {
  const int ms50 = o.dev_rate / 20;
  const int floor = o.a ? std::max(ms50, 4 * AsioOutput_GetBufferSize(o.a)) : ms50;
  return std::min(capacity / 5, floor);
}

void feed_thread(AppContext* c, AirPlayFeed* f) {
  PlatformThread_SetName("airplay-feed");
  PlatformRtToken rt{};
  PlatformThread_EnterProAudio(&rt, "[AirPlay-FEED]");
  write_log("[AirPlay-FEED] Feed thread started\n");
  const FeedOut o = feed_out(c);
  const bool dsd = o.p2d != nullptr;
  double in_sec = 0, out_sec = 0;
  bool prefilling = true, stall_logged = false, tail_due = false, ending = false, held = false;
  int stall = 0, ramp_up = 0;
  int idle_queued = 0;  // idle frames written since the last audio
  float last[2] = {0, 0};
  uint64_t empty_since = 0;
  while (f->running.load()) {
    if ((!o.w && !o.a) || !c->airplay || !AirPlay_IsConnected(c->airplay)) {
      if (held) start_output(o, AsioOutput_RingAvailable(o.a), &held);
      if (dsd) airplay_set_link_state(c, AP_LINK_IDLE, AP_LINK_R_NO_DEVICE);
      sleep_ms(5);
      continue;
    }
    int queued = 0, capacity = 0;
    const int room = device_room(o, &queued, &capacity);
    if (held && queued >= std::min((int)((int64_t)o.dev_rate * kStartMs / 1000), capacity / 2))
      start_output(o, queued, &held);
    if (dsd && o.a && o.dev_rate > 0) {
      if (const int ms = dsd_pacing_wait(o, queued)) {
        sleep_ms(ms);
        continue;
      }
    }
    const int fit = std::min(frames_for_room(o, room), kBlockFrames);
    if (fit <= 0) {
      if (dsd) airplay_set_link_state(c, AP_LINK_STALL, AP_LINK_R_RING_FULL);
      sleep_ms(2);
      continue;
    }
    if (prefilling && AirPlayRing_PendingFrames() >= kPrefillFrames) {
      prefilling = false;
      ramp_up = kJunctionFrames;
      // Held only over an empty ring, or one of idle frames only: a tail
      // still playing out is never stopped in the middle.
      if (dsd && o.a && (queued <= 0 || idle_queued >= queued)) {
        AsioOutput_HoldRing(o.a, 1);
        held = true;
      }
    }
    int frames = prefilling ? 0 : AirPlayRing_ReadFloatPcm(f->block.data(), fit, 2);
    if (frames > 0) {
      ramp_in(f, frames, &ramp_up);
      last[0] = f->block[(size_t)frames * 2 - 2];
      last[1] = f->block[(size_t)frames * 2 - 1];
      tail_due = true;
    } else if (tail_due && fit >= kJunctionFrames && (queued < o.dev_rate / 50 || (dsd && stall + 3 > 299))) {
      // The output is about to run dry, or idle frames are about to follow
      // the audio (a driver ring longer than the stall wait): the source
      // has stopped, and the audio ends on a ramp, not a step.
      frames = ramp_out(f, last);
      ending = true;
      tail_due = false;
      prefilling = true;
    }
    if (frames <= 0) {
      if (held) start_output(o, queued, &held);  // the source ran dry: what there is plays
      const uint64_t now = SDL_GetTicks();
      if (!empty_since) empty_since = now;
      if (dsd && now - empty_since >= 500) airplay_set_link_state(c, AP_LINK_IDLE, AP_LINK_R_NO_PCM);
      // Dry only when the output has nothing left either: the ring is
      // emptied into the output as packets come, so an empty ring alone is
      // the normal state between two packets.
      if (queued <= 0) prefilling = true;
      if (dsd && (stall += 3) > 299) {
        if (!stall_logged) {
          write_log("[AirPlay-FEED] source stalled >300ms: keeping DSD ring alive with idle\n");
          stall_logged = true;
          prefilling = true;  // the reserve is built again behind the idle
        }
        // Never more than fits (a full stream ring would give up queued
        // frames for the idle ones), and only a short queue of it: a fifth
        // of a driver ring of seconds would delay the sound after every
        // pause by half a second or more.
        const int idle = std::min(kIdleRun, o.w ? (room - 1) * 16 : room);
        if (queued <= idle_low_mark(o, capacity) && idle > 0) {
          if (write_dsd(o, f->idle, nullptr, idle - idle % 8)) idle_queued += idle - idle % 8;
        }
        sleep_ms(1);
        continue;
      }
      sleep_ms(3);
      continue;
    }
    const float gain = airplay_gain();
    if (dsd) {
      const bool all = dsd_block(c, o, f, frames, gain);
      airplay_set_link_state(c, all ? AP_LINK_OK : AP_LINK_STALL, all ? AP_LINK_R_NONE : AP_LINK_R_WRITE_FAIL);
    } else {
      pcm_block(o, c->hq_dac, f, frames, ending, gain, &in_sec, &out_sec);
    }
    airplay_viz_feed(f->block.data(), frames, latency_us(o, in_sec, out_sec));
    stall = 0;
    idle_queued = 0;
    stall_logged = false;
    empty_since = 0;
    ending = false;
  }
  if (held) AsioOutput_HoldRing(o.a, 0);
  PlatformThread_LeaveProAudio(&rt);
  write_log("[AirPlay-FEED] Feed thread exited\n");
}

// The highest-numbered CPU the process may run on, as a mask; 0 with fewer
// than two.
unsigned long long last_cpu_mask(int* cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return 0;
  for (int i = CPU_SETSIZE - 1; i >= 0; i--)
    if (CPU_ISSET(i, &set)) {
      *cpu = i;
      return i < 64 ? 1ull << i : 0;
    }
  return 0;
}

void feed_start(AppContext* c) {
  if (c->airplay_feed) return;
  AirPlayFeed* f = new AirPlayFeed;
  f->block.resize((size_t)kBlockFrames * 2);
  f->hi.resize((size_t)kHiFrames * 2);
  f->fade.resize((size_t)kDsdPiece * 2);
  fill_idle(&f->idle);
  f->running.store(1);
  f->thread = std::thread(feed_thread, c, f);
  c->airplay_feed = f;
  // The DSD256 modulator gets a core of its own.
  if (c->airplay_p2d_active && PcmToDsd_GetMultiplier(c->airplay_p2d) >= 256) {
    int cpu = -1;
    if (const unsigned long long mask = last_cpu_mask(&cpu)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      const int err = pthread_setaffinity_np(f->thread.native_handle(), sizeof one, &one);
      if (err == 0) write_logf("[AirPlay-FEED] DSD256 producer pinned to dedicated core mask 0x%llX\n", mask);
      else write_logf("[AirPlay-FEED] pin FAILED (mask 0x%llX err=%d)\n", mask, err);
    }
  }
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

// ---- opening and closing --------------------------------------------------------------

// The mixer-path engine for a direct PCM output at the device rate.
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

void replace_resampler(AppContext* c, int device_rate, const char* tag) {
  PolySincXtrMp_Destroy(c->airplay_asio_resampler);
  c->airplay_asio_resampler = nullptr;
  if (device_rate == kRingRate) return;
  c->airplay_asio_resampler = PolySincXtrMp_CreateEx(kRingRate, device_rate, 2,
                                                     (PolySincXtrMpQuality)std::clamp(c->dac_resampler_filter, 0, 3));
  if (!c->airplay_asio_resampler)
    write_logf("[%s] WARN: SRC create failed (%d -> %d Hz)\n", tag, kRingRate, device_rate);
}

// The resampler and the engine for the rate the device confirmed; the
// output passes the ring untouched at 44100 Hz.
void fit_pcm_chain(AppContext* c, int rate, const char* tag) {
  setup_hqdac(c, rate);
  replace_resampler(c, rate, tag);
  c->airplay_apx_vx_enabled = rate != kRingRate ? 1 : 0;
}

PcmToDsd* make_converter(AppContext* c, int gear) {
  PcmToDsdConfig cfg{};
  cfg.dsd_rate = gear;
  cfg.channels = 2;
  cfg.src_rate = kRingRate;
  cfg.filter_type = PCM2DSD_FILTER_POLY_SINC_EXT3;
  cfg.phase_type = PCM2DSD_PHASE_MINIMUM;
  cfg.use_avx2 = CpuKernels_Allows(CPU_KERNELS_AVX2) ? 1 : 0;
  cfg.num_threads = 1;
  cfg.mod_type = c->dac_sdm_mod_type == 2 ? 2 : 1;
  cfg.src_bit_depth = 16;
  cfg.enable_tpdf_dither = 1;
  return PcmToDsd_Create(&cfg);
}

void close_stream(WasapiExclusive* w) {
  if (!w) return;
  WasapiExclusive_Stop(w);
  WasapiExclusive_Destroy(w);
}

// The exclusive PCM stream at `wanted` or the next lower rung of its family.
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

// The APX stream at the H key's session rate (or the Config target's), the
// engine and resampler for it, and the feed; false when no stream opened.
bool direct_open_stream(AppContext* c) {
  const int wanted = c->airplay_apx_session_rate > 0 ? c->airplay_apx_session_rate
                                                     : airplay_direct_rate_for(c->dac_target_sample_rate);
  const bool exclusive = c->dac_output_device == FFP_ROUTE_EXCLUSIVE;
  g_pm_vx_ready.store(0);
  c->airplay_wasapi_out = exclusive ? open_exclusive(c, wanted) : airplay_open_shared_stream(c, wanted);
  if (!c->airplay_wasapi_out) return false;
  const int rate = c->airplay_wasapi_rate > 0 ? c->airplay_wasapi_rate : wanted;
  if (rate != wanted)
    write_logf("[AirPlay-APX] negotiated %d Hz != requested %d - SRC/HqDac re-derived\n", rate, wanted);
  fit_pcm_chain(c, rate, "AirPlay-APX");
  c->airplay_upsample_enabled.store(1);
  AirPlay_SetDirectAsio(1);
  feed_start(c);
  write_logf("[AirPlay] PCM->PCM takeover: %s %d Hz on endpoint %d (VX DAC NS per Config)\n",
             exclusive ? "EXCLUSIVE" : "SHARED", rate, c->dac_wasapi_device);
  return true;
}

// The exclusive 24-bit DoP stream at the gear's carrier rate, started; NULL
// (logged with `what`) when the endpoint refuses it or runs another rate,
// which would play the bits at the wrong speed.
WasapiExclusive* open_dop_stream(AppContext* c, int gear, const char* what) {
  const int rate = gear * kRingRate / 16;
  WasapiExclusive* w = WasapiExclusive_Create(c->dac_wasapi_device, rate, 2, 24, 1, 50);
  if (!w) {
    write_logf("[AirPlay-APX] %s @%d Hz: %s\n", what, rate, "create refused");
    return nullptr;
  }
  WasapiExclusive_SetDSDMode(w, WASAPI_DSD_DOP, gear);
  if (WasapiExclusive_Reinit(w, rate, 24) != 0 || WasapiExclusive_Start(w) != 0 ||
      WasapiExclusive_GetSampleRate(w) != rate) {
    write_logf("[AirPlay-APX] %s @%d Hz: %s\n", what, rate, WasapiExclusive_GetError());
    close_stream(w);
    return nullptr;
  }
  return w;
}

// The Config gear, clamped to what the endpoint takes exclusively (the
// ratio written back).
int dop_gear(AppContext* c, const char* what) {
  const int gear = airplay_dsd_gear(c->dac_upsample_ratio);
  const int max_gear = airplay_apx_max_gear(c);
  if (max_gear <= 0 || max_gear >= gear) return gear;
  write_logf("[AirPlay-APX] %s DSD%d clamped to DSD%d (endpoint EXCLUSIVE max %d Hz)\n", what, gear, max_gear,
             c->airplay_apx_max_ex_rate);
  c->dac_upsample_ratio = max_gear == 128 ? 2 : 1;
  return max_gear;
}

// DoP over an exclusive stream: the Config gear, clamped to what the
// endpoint takes.
bool open_dop(AppContext* c) {
  const int gear = dop_gear(c, "Config gear");
  const int rate = gear * kRingRate / 16;
  WasapiExclusive* w = open_dop_stream(c, gear, "DoP EXCLUSIVE create/start failed");
  if (!w) return false;
  c->airplay_p2d = make_converter(c, gear);
  c->airplay_dop_enc = c->airplay_p2d ? DoPEncoder_Create(2, 4194304) : nullptr;
  if (!c->airplay_p2d || !c->airplay_dop_enc) {
    write_log("[AirPlay-APX] PcmToDsd_Create failed - DoP stream torn down\n");
    PcmToDsd_Destroy(c->airplay_p2d);
    c->airplay_p2d = nullptr;
    DoPEncoder_Destroy(c->airplay_dop_enc);
    c->airplay_dop_enc = nullptr;
    close_stream(w);
    return false;
  }
  c->airplay_wasapi_out = w;
  c->airplay_wasapi_rate = rate;
  c->airplay_p2d_active = 1;
  airplay_set_link_state(c, AP_LINK_UNKNOWN, AP_LINK_R_NONE);
  AirPlay_SetDirectAsio(1);
  feed_start(c);
  write_logf("[AirPlay] PCM->DSD takeover: DSD%d via DoP %d Hz on endpoint %d (EXCLUSIVE)\n", gear, rate,
             c->dac_wasapi_device);
  return true;
}

// Native DSD on the ASIO driver at the Config gear.
AsioOutput* create_asio_dsd(AppContext* c) {
  const int gear = airplay_dsd_gear(c->dac_upsample_ratio);
  const int bitclock = gear * kRingRate;
  write_logf("[AirPlay-P2D] SDM mode: DSD%d bitclock=%d src=%d\n", gear, bitclock, kRingRate);
  AsioOutput* a = AsioOutput_Create(c->dac_asio_driver_idx, 0, 2, 0);
  if (!a) {
    write_log("[AirPlay-P2D] ERROR: AsioOutput_Create failed\n");
    return nullptr;
  }
  if (!AsioOutput_EnableDSD(a, gear)) {
    write_logf("[AirPlay-P2D] ERROR: EnableDSD(D%d) failed: %s\n", gear, AsioOutput_GetError());
    AsioOutput_Destroy(a);
    return nullptr;
  }
  AsioOutput_SetInputDSDRate(a, gear);
  AsioOutput_SetDSDBitclock(a, bitclock);
  if (!AsioOutput_SetupBuffers(a, 0, 512)) {
    write_logf("[AirPlay-P2D] ERROR: SetupBuffers failed: %s\n", AsioOutput_GetError());
    AsioOutput_Destroy(a);
    return nullptr;
  }
  if (!AsioOutput_Start(a)) {
    write_log("[AirPlay-P2D] ERROR: AsioOutput_Start failed\n");
    AsioOutput_Destroy(a);
    return nullptr;
  }
  c->airplay_p2d = make_converter(c, gear);
  if (!c->airplay_p2d) {
    write_log("[AirPlay-P2D] ERROR: PcmToDsd_Create failed\n");
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
    return nullptr;
  }
  c->airplay_asio_rate = kRingRate;
  c->airplay_p2d_active = 1;
  airplay_set_link_state(c, AP_LINK_UNKNOWN, AP_LINK_R_NONE);
  write_logf("[AirPlay-P2D] Ready: DSD%d via poly-sinc-ext3+ASDM7ECv3, latency=%.1fms\n", gear,
             PcmToDsd_GetLatencyMs(c->airplay_p2d));
  return a;
}

// PCM on the ASIO driver; the driver may confirm another rate of the family.
AsioOutput* create_asio_pcm(AppContext* c, int rate) {
  AsioOutput* a = AsioOutput_Create(c->dac_asio_driver_idx, rate, 2, 2048);
  if (!a) return nullptr;
  if (!AsioOutput_SetupBuffers(a, rate, 0) || !AsioOutput_Start(a)) {
    write_logf("[AirPlay-ASIO] driver start failed at %d Hz: %s\n", rate, AsioOutput_GetError());
    AsioOutput_Destroy(a);
    return nullptr;
  }
  const int got = AsioOutput_GetSampleRate(a) > 0 ? AsioOutput_GetSampleRate(a) : rate;
  c->airplay_asio_rate = got;
  if (got != rate) write_logf("[AirPlay-ASIO] driver runs at %d Hz (asked %d) - SRC/HqDac re-derived\n", got, rate);
  fit_pcm_chain(c, got, "AirPlay-ASIO");
  return a;
}

bool open_asio(AppContext* c) {
  const bool dsd = c->dac_output_mode == CFG_OUTPUT_SDM;
  const int rate = dsd ? kRingRate : airplay_direct_rate_for(c->dac_target_sample_rate);
  g_pm_vx_ready.store(0);
  c->airplay_asio = dsd ? create_asio_dsd(c) : create_asio_pcm(c, rate);
  if (!c->airplay_asio) {
    c->airplay_asio_rate = 0;
    write_log("AirPlay: ASIO output creation failed, falling back to WASAPI\n");
    return false;
  }
  if (!dsd) c->airplay_upsample_enabled.store(1);
  AirPlay_SetDirectAsio(1);
  write_logf("AirPlay: ASIO output created at %d Hz (source %d Hz, mode %s)\n", c->airplay_asio_rate, kRingRate,
             dsd ? "SDM" : "PCM");
  feed_start(c);
  return true;
}

// Releases the direct ASIO output and its helpers (the feed is stopped).
void destroy_converter(AppContext* c) {
  if (c->airplay_p2d) {
    PcmToDsd_Destroy(c->airplay_p2d);
    c->airplay_p2d = nullptr;
    write_log("[AirPlay-P2D] Destroyed\n");
  }
  c->airplay_p2d_active = 0;
  airplay_set_link_state(c, AP_LINK_UNKNOWN, AP_LINK_R_NONE);
}

void asio_stop(AppContext* c) {
  AirPlay_SetDirectAsio(0);
  destroy_converter(c);
  PolySincXtrMp_Destroy(c->airplay_asio_resampler);
  c->airplay_asio_resampler = nullptr;
  if (AsioOutput* a = c->airplay_asio) {
    c->airplay_asio = nullptr;
    AsioOutput_Stop(a);
    AsioOutput_Destroy(a);
  }
  c->airplay_asio_rate = 0;
}

// A session the sender still holds, on the route and in the mode a re-open
// is for.
bool reopen_applies(AppContext* c, int route, int mode) {
  return c && c->play_mode.load() == APP_PLAY_AIRPLAY && c->dac_output_device == route &&
         c->dac_output_mode == mode;
}

bool sender_connected(AppContext* c) { return c->airplay && AirPlay_IsConnected(c->airplay); }

// After a gear change the DSD output restarts from idle and fades in over
// 50 ms: the idle fills what the driver's ring holds, so the old gear's bits
// never meet the new ones.
void switch_mute(AppContext* c, int gear) {
  const int cap = AsioOutput_RingCapacity(c->airplay_asio);
  const int frames = (cap >= 1 && cap <= 524288 ? cap - 1 : 524288) & ~7;
  FeedOut o;
  o.a = c->airplay_asio;
  std::vector<float> idle;
  fill_idle(&idle);
  const int done = write_dsd(o, idle, nullptr, frames) ? frames : AsioOutput_RingAvailable(o.a);
  write_logf("[AirPlay-P2D] Switch mute: wrote %d frames (%.1fms @ DSD%d) of 0x69 idle before feed start\n", done,
             done / (gear * 44.1), gear);
  c->airplay_fade_in_total = kFadeDefault;
  c->airplay_fade_in_remaining.store(kFadeDefault);
}

}  // namespace

int airplay_direct_rate_for(int target) {
  if (target <= 0 || !in_441_family(target)) return kRingRate;
  return std::min(target, 352800);
}

int airplay_dsd_gear(int upsample_ratio) { return upsample_ratio == 4 ? 256 : upsample_ratio == 2 ? 128 : 64; }

int airplay_apx_max_gear(AppContext* c) {
  if (!c) return 0;
  if (c->airplay_apx_max_ex_rate <= 0) c->airplay_apx_max_ex_rate = WasapiExclusive_ProbeMaxExclusiveRate(c->dac_wasapi_device);
  const int max = c->airplay_apx_max_ex_rate;
  if (max <= 0) return 0;
  return max > 705599 ? 256 : max < 352800 ? 64 : 128;
}

void airplay_set_link_state(AppContext* c, int state, int reason) {
  if (!c) return;
  if (c->airplay_p2d_link_state.load() == state && c->airplay_p2d_link_reason.load() == reason) {
    uint64_t zero = 0;
    c->airplay_p2d_link_changed_ms.compare_exchange_strong(zero, SDL_GetTicks());
    return;
  }
  c->airplay_p2d_link_reason.store(reason);
  c->airplay_p2d_link_state.store(state);
  c->airplay_p2d_link_changed_ms.store(SDL_GetTicks());
  write_logf("[AirPlay-P2D-LINK] state=%d reason=%d\n", state, reason);
}

bool airplay_direct_open(AppContext* c) {
  if (!c) return false;
  FFmpegPlayer* p = c->ffmpeg_player;
  if (c->dac_output_device == FFP_ROUTE_ASIO) {
    if (p) {
      FFmpegPlayer_ReleaseAsioDevice(p);
      write_log("AirPlay: released FFmpegPlayer ASIO for AirPlay\n");
    }
    return open_asio(c);
  }
  if (p && c->dac_output_device == FFP_ROUTE_EXCLUSIVE) {
    FFmpegPlayer_ReleaseWasapiExclusive(p);
    write_log("AirPlay: released FFmpegPlayer WASAPI exclusive for AirPlay\n");
  }
  if (c->dac_output_mode == CFG_OUTPUT_SDM) return c->dac_output_device == FFP_ROUTE_EXCLUSIVE && open_dop(c);
  if (c->dac_output_device != FFP_ROUTE_EXCLUSIVE && !airplay_shared_endpoint_chosen(c)) return false;
  if (direct_open_stream(c)) return true;
  write_log("[AirPlay] selected-endpoint build FAILED - legacy mixer fallback (default device)\n");
  return false;
}

bool airplay_direct_reopen(AppContext* c) {
  if (!c || !c->airplay_wasapi_out || c->airplay_p2d_active) return false;
  feed_stop(c);
  WasapiExclusive* w = c->airplay_wasapi_out;
  c->airplay_wasapi_out = nullptr;
  close_stream(w);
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
    close_stream(w);
    c->airplay_wasapi_rate = 0;
    write_log("[AirPlay-APX] selected-endpoint output closed\n");
  }
  DoPEncoder_Destroy(c->airplay_dop_enc);
  c->airplay_dop_enc = nullptr;
  asio_stop(c);
  c->airplay_fade_in_remaining.store(0);
  c->airplay_apx_vx_enabled = 0;
}

void airplay_reopen_pcm_asio(AppContext* c) {
  if (!reopen_applies(c, FFP_ROUTE_ASIO, CFG_OUTPUT_PCM)) return;
  g_pm_vx_ready.store(0);
  if (!sender_connected(c) || !c->airplay_asio) return;
  const int rate = airplay_direct_rate_for(c->dac_target_sample_rate);
  feed_stop(c);
  asio_stop(c);
  c->airplay_asio = create_asio_pcm(c, rate);
  if (!c->airplay_asio) {
    c->airplay_asio_rate = 0;
    write_logf("[AirPlay-PCM] ASIO rebuild at %d Hz FAILED: %s\n", rate, AsioOutput_GetError());
    return;
  }
  AirPlay_SetDirectAsio(1);
  c->airplay_upsample_enabled.store(1);
  feed_start(c);
  write_logf("[AirPlay-PCM] ASIO rebuilt at %d Hz (family %d, 24bit NS)\n", c->airplay_asio_rate, 0);
}

void airplay_reopen_sdm_asio(AppContext* c) {
  if (!reopen_applies(c, FFP_ROUTE_ASIO, CFG_OUTPUT_SDM)) return;
  g_pm_vx_ready.store(0);
  if (!sender_connected(c) || !c->airplay_asio) return;
  const int gear = airplay_dsd_gear(c->dac_upsample_ratio);
  feed_stop(c);
  destroy_converter(c);
  c->airplay_p2d = make_converter(c, gear);
  bool kept = false;
  if (!c->airplay_p2d) {
    write_logf("[AirPlay-P2D] ERROR: PcmToDsd_Create(DSD%d) failed - full rebuild\n", gear);
  } else {
    c->airplay_p2d_active = 1;
    airplay_set_link_state(c, AP_LINK_UNKNOWN, AP_LINK_R_NONE);
    kept = AsioOutput_DsdRetarget(c->airplay_asio, gear * kRingRate);
    if (kept) {
      write_logf("[AirPlay-P2D] live retarget OK: bitclock=%d (DSD%d)\n", gear * kRingRate, gear);
      AsioOutput_RingFlush(c->airplay_asio);
    } else {
      write_log("[AirPlay-P2D] live retarget FAILED - full rebuild\n");
    }
  }
  if (!kept) {
    asio_stop(c);
    c->airplay_asio = create_asio_dsd(c);
    if (!c->airplay_asio) {
      write_log("[AirPlay-P2D] ERROR: rebuild after DSD rate switch failed\n");
      return;
    }
    AirPlay_SetDirectAsio(1);
  }
  c->airplay_asio_rate = kRingRate;
  switch_mute(c, gear);
  feed_start(c);
  write_logf("[AirPlay-P2D] ASIO rebuilt: ratio=%dX -> DSD%d (retarget, switch mute + 50ms fade-in)\n",
             c->dac_upsample_ratio, gear);
}

void airplay_reopen_sdm_apx(AppContext* c) {
  if (!reopen_applies(c, FFP_ROUTE_EXCLUSIVE, CFG_OUTPUT_SDM) || !sender_connected(c) || !c->airplay_wasapi_out)
    return;
  const int gear = dop_gear(c, "gear");
  const int rate = gear * kRingRate / 16;
  feed_stop(c);
  // The new converter first: a refusal keeps the stream at its gear with
  // the converter that fits it.
  PcmToDsd* p2d = make_converter(c, gear);
  if (!p2d) {
    write_logf("[AirPlay-APX] SDM gear switch: PcmToDsd_Create(DSD%d) failed - keeping the previous stream\n", gear);
    feed_start(c);
    return;
  }
  destroy_converter(c);
  c->airplay_p2d = p2d;
  c->airplay_p2d_active = 1;
  WasapiExclusive_SetDSDMode(c->airplay_wasapi_out, WASAPI_DSD_DOP, gear);
  if (WasapiExclusive_Reinit(c->airplay_wasapi_out, rate, 24) == 0 &&
      WasapiExclusive_GetSampleRate(c->airplay_wasapi_out) == rate) {
    c->airplay_wasapi_rate = rate;
    DoPEncoder_Reset(c->airplay_dop_enc);
    write_logf("[AirPlay-APX] SDM rebuilt: DSD%d via DoP %d Hz (encoder phase reset)\n", gear, rate);
    feed_start(c);
    return;
  }
  write_logf("[AirPlay-APX] DoP reinit to %d Hz FAILED: %s - full rebuild\n", rate, WasapiExclusive_GetError());
  close_stream(c->airplay_wasapi_out);
  c->airplay_wasapi_out = nullptr;
  c->airplay_wasapi_rate = 0;
  int got = gear;
  WasapiExclusive* w = open_dop_stream(c, gear, "DoP rebuild refused");
  if (!w && gear != 64 && (w = open_dop_stream(c, 64, "DoP rebuild refused"))) {
    got = 64;
    PcmToDsd* p64 = make_converter(c, 64);
    if (!p64) {
      write_log("[AirPlay-APX] fallback modulator rebuild failed - giving up\n");
      close_stream(w);
      w = nullptr;
    } else {
      PcmToDsd_Destroy(c->airplay_p2d);
      c->airplay_p2d = p64;
      c->dac_upsample_ratio = 1;
    }
  }
  if (!w) {
    // Nothing plays: the ring goes back to the mixer.
    destroy_converter(c);
    AirPlay_SetDirectAsio(0);
    write_log("[AirPlay-APX] DoP stream rebuild failed at every gear - takeover silent\n");
    return;
  }
  c->airplay_wasapi_out = w;
  c->airplay_wasapi_rate = got * kRingRate / 16;
  DoPEncoder_Reset(c->airplay_dop_enc);
  write_logf("[AirPlay-APX] DoP stream rebuilt: DSD%d via DoP %d Hz (encoder phase reset)\n", got,
             c->airplay_wasapi_rate);
  feed_start(c);
}

void airplay_sync_output(AppContext* c) {
  if (!c || !sender_connected(c)) return;
  if (reopen_applies(c, FFP_ROUTE_ASIO, CFG_OUTPUT_SDM)) {
    airplay_reopen_sdm_asio(c);
    return;
  }
  if (!c->airplay_asio) return;
  feed_stop(c);
  asio_stop(c);
  write_log("[AirPlay-P2D] airplay ASIO released (output config changed)\n");
}

// ---- the benchmark's seam (core/airplay_direct_internal.h) ------------------------------

struct AirPlayFeedBench {
  FeedOut o;  // no device: the writes fail at once
  AirPlayFeed f;
  AirPlayDirectState state;
  HqDac* hq = nullptr;
  double in_sec = 0, out_sec = 0;
};

AirPlayFeedBench* AirPlayFeedBench_Create(PolySincXtrMpResampler* src, int device_rate, HqDac* hq, PcmToDsd* p2d,
                                          DoPEncoder* enc) {
  AirPlayFeedBench* b = new AirPlayFeedBench;
  b->o.src = src;
  b->o.enc = enc;
  b->o.dev_rate = device_rate;
  b->o.p2d = p2d;
  b->o.mult = p2d ? PcmToDsd_GetMultiplier(p2d) : 0;
  b->o.vx = hq != nullptr;
  b->hq = hq;
  b->f.block.resize((size_t)kBlockFrames * 2);
  b->f.hi.resize((size_t)kHiFrames * 2);
  b->f.fade.resize((size_t)kDsdPiece * 2);
  fill_idle(&b->f.idle);
  return b;
}

void AirPlayFeedBench_Block(AirPlayFeedBench* b, const float* stereo, int frames) {
  frames = std::min(frames, kBlockFrames);
  std::copy(stereo, stereo + (size_t)frames * 2, b->f.block.begin());
  if (b->o.p2d) dsd_block(&b->state, b->o, &b->f, frames, 1.0f);
  else pcm_block(b->o, b->hq, &b->f, frames, false, 1.0f, &b->in_sec, &b->out_sec);
}

void AirPlayFeedBench_Destroy(AirPlayFeedBench* b) { delete b; }
