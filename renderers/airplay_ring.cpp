// The AirPlay ring: packets in (library threads), mixer and direct reads out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "base/mixer_rate.h"
#include "renderers/airplay_internal.h"
#include "renderers/airplay_ring.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

// Takes PCM packets from library threads, turns them into 16-bit stereo at the reader's rate and
// passes them on as float through a circular buffer. OnOutputAudio drives the input: convert,
// allocate on first use, resample, write. The mixer read waits until enough is stored, then plays,
// bridges gaps by decaying its last output and applies fades, while the direct read just takes
// what is there. g_ap_swr_cs serializes the resampler and scratch buffers, and g_ap_ring_cs guards
// the ring's contents and positions. Where both are held, g_ap_swr_cs is taken first; the reverse
// order could deadlock.
AirPlayState g_ap;
std::mutex g_ap_ring_cs;
std::mutex g_ap_swr_cs;
std::atomic<int> g_ap_direct_asio{0};
std::atomic<int> g_ap_swr_quality{0};
std::atomic<int> g_ap_first_frame_logged{0};

namespace {

// Static storage used when no heap ring can be had. Its length becomes the capacity without
// rounding, so kApRingFallbackSamples must be even to keep left/right pairs whole at the wrap.
int16_t g_ap_ring_fallback[kApRingFallbackSamples];
std::atomic<uint64_t (*)()> s_clock{nullptr};
std::atomic<size_t> s_ring_bytes{kApRingBytes};

struct ApSwrTier {
  int size;
  double beta;
  double cutoff;
};
// Indexed by the quality setting. A larger size means a longer filter, with a steeper cutoff and
// more work per sample.
constexpr ApSwrTier g_ap_swr_tiers[3] = {{192, 9.0, 0.95}, {256, 12.0, 0.95}, {512, 16.0, 0.95}};

// Applied once per concealed frame to the previous output, so it compounds: the level halves after
// about 866 frames, roughly 18 ms at 48000 Hz.
constexpr float kConcealDecay = 0.9992f;
constexpr uint32_t kAudioTimeoutMs = 2200;
constexpr uint64_t kFlushRecoverMs = 1800;

uint64_t steady_ms() {
  using namespace std::chrono;
  return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// 32-bit tick of now; never 0, which means "no packet yet".
uint32_t tick32(uint64_t now) {
  uint32_t t = (uint32_t)now;
  return t ? t : 1;
}

// Fade length in frames: 120 ms, at least 512 frames.
int32_t fade_frames(int rate) {
  if (rate <= 0) rate = 44100;
  return std::max<int32_t>(rate * 12 / 100, 512);
}

// Both sides of the junction use this length, and the incoming side may span several packets
// because junction_fade_left carries over between writes.
constexpr int kJunctionFrames = 256;

// The ring keeps its content across a flush: after a pause it is the part not
// heard yet. After a seek, though, the new audio does not continue it, so the
// junction is faded: the last frames held out, the first new frames in.
void ring_fade_junction_locked(int16_t* s, size_t samples) {
  // g_ap_ring_cs must be held. The incoming samples are scaled in place, so the caller's buffer is
  // changed.
  AirPlayState& a = g_ap;
  if (a.junction_pending) {
    a.junction_pending = 0;
    a.junction_fade_left = kJunctionFrames;
    // An empty ring gives n = 0, and then only the new audio is faded in.
    size_t n = std::min<size_t>(a.count / 2, kJunctionFrames);
    for (size_t j = 0; j < n; j++) {
      // Counts back from the write position; adding the capacity first keeps the unsigned value
      // from going below zero. With capacity 8, w = 2 and n = 2 the frames start at 6 and then 0.
      // Positions and capacity are even, so at + 1 needs no wrap of its own.
      size_t at = (a.w + a.ring_capacity - 2 * (n - j)) % a.ring_capacity;
      float g = 1.0f - (float)(j + 1) / (float)(n + 1);
      a.ring[at] = (int16_t)std::lrint(a.ring[at] * g);
      a.ring[at + 1] = (int16_t)std::lrint(a.ring[at + 1] * g);
    }
  }
  for (size_t f = 0; f + 1 < samples && a.junction_fade_left > 0; f += 2, a.junction_fade_left--) {
    // Rises from 1/257 on the first new frame to 256/257 on the last, mirroring the falling gain
    // on the held frames.
    float g = (float)(kJunctionFrames - a.junction_fade_left + 1) / (float)(kJunctionFrames + 1);
    s[f] = (int16_t)std::lrint(s[f] * g);
    s[f + 1] = (int16_t)std::lrint(s[f + 1] * g);
  }
}

// Writes whole stereo frames; when the ring is full the oldest frames go.
void ring_write_locked(int16_t* s, size_t samples) {
  AirPlayState& a = g_ap;
  const size_t cap = a.ring_capacity;
  if (!a.ring || cap == 0 || samples == 0) return;
  if (a.junction_pending || a.junction_fade_left > 0) ring_fade_junction_locked(s, samples);
  // A block at least as large as the ring replaces everything, and only its newest cap samples
  // survive.
  if (samples >= cap) {
    std::memcpy(a.ring, s + (samples - cap), cap * sizeof(int16_t));
    a.r = a.w = 0;
    a.count = cap;
    return;
  }
  // Makes room by moving the read position. With cap 8, count 6 and 4 new samples, drop is 2, so r
  // advances by 2, count falls to 4 and the write brings it to 8. The count must be lowered here
  // or it would exceed the capacity.
  if (a.count + samples > cap) {
    size_t drop = a.count + samples - cap;
    a.r = (a.r + drop) % cap;
    a.count -= drop;
  }
  // The copy splits at the end of the storage: the first part fills up to cap, the rest starts
  // again at index 0.
  size_t first = std::min(samples, cap - a.w);
  std::memcpy(a.ring + a.w, s, first * sizeof(int16_t));
  if (samples > first) std::memcpy(a.ring, s + first, (samples - first) * sizeof(int16_t));
  a.w = (a.w + samples) % cap;
  a.count += samples;
}

void ring_empty_locked() { g_ap.r = g_ap.w = g_ap.count = 0; }

// Writer side only (g_ap_swr_cs held): the ring is allocated outside the ring
// lock, so the reader never waits for the allocation, and installed under it.
void ap_buffers_try_alloc() {
  {
    std::lock_guard<std::mutex> lk(g_ap_ring_cs);
    // Checking here and installing later under a second lock is sound only because g_ap_swr_cs
    // keeps other writers out in between.
    if (g_ap.buffers_ready) return;
  }
  size_t bytes = s_ring_bytes.load();
  int16_t* p = nullptr;
  // Each failure halves the request, so the six attempts go from the full size down to 1/32 of it
  // before the static buffer is used.
  for (int attempt = 0; attempt < 6 && !p; attempt++) {
    p = new (std::nothrow) int16_t[bytes / sizeof(int16_t)];
    if (!p) bytes /= 2;
  }
  std::lock_guard<std::mutex> lk(g_ap_ring_cs);
  if (p) {
    g_ap.ring = p;
    // Rounded down to an even count, so that a stereo pair never straddles the wrap; the readers
    // index r + 1 without a modulo.
    g_ap.ring_capacity = (bytes / sizeof(int16_t)) & ~(size_t)1;
    g_ap.ring_is_heap = 1;
  } else {
    g_ap.ring = g_ap_ring_fallback;
    g_ap.ring_capacity = kApRingFallbackSamples;
    g_ap.ring_is_heap = 0;
  }
  ring_empty_locked();
  g_ap.buffers_ready = 1;
}

void ap_ring_write_s16(int16_t* s, size_t samples) {
  std::lock_guard<std::mutex> lk(g_ap_ring_cs);
  ring_write_locked(s, samples);
}

// The context for src -> dst at the chosen tier (g_ap_swr_cs held); NULL
// when none can be built.
SwrContext* ap_swr_init(int src, int dst, int channels) {
  AirPlayState& a = g_ap;
  int tier = g_ap_swr_quality.load();
  if (tier < 0 || tier > 2) tier = 0;
  // The context is reused while rates, channel count and tier all match. A changed quality setting
  // therefore takes effect with the next packet that needs resampling, and the old filter state
  // goes with the old context.
  if (a.swr && a.swr_src_rate == src && a.swr_dst_rate == dst && a.swr_channels == channels && a.swr_tier == tier)
    return a.swr;
  swr_free(&a.swr);
  // The key is cleared before building, so a failed build leaves no context and the next call
  // tries again.
  a.swr_src_rate = a.swr_dst_rate = a.swr_channels = 0;
  a.swr_tier = -1;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  SwrContext* s = nullptr;
  if (swr_alloc_set_opts2(&s, &layout, AV_SAMPLE_FMT_S16, dst, &layout, AV_SAMPLE_FMT_S16, src, 0, nullptr) < 0 ||
      !s) {
    av_channel_layout_uninit(&layout);
    return nullptr;
  }
  av_channel_layout_uninit(&layout);
  const ApSwrTier& t = g_ap_swr_tiers[tier];
  av_opt_set_int(s, "filter_size", t.size, 0);
  av_opt_set_int(s, "filter_type", 2, 0);  // Kaiser window
  av_opt_set_double(s, "kaiser_beta", t.beta, 0);
  av_opt_set_double(s, "cutoff", t.cutoff, 0);
  av_opt_set_int(s, "dither_method", 3, 0);  // triangular high-pass
  if (swr_init(s) < 0) {
    swr_free(&s);
    return nullptr;
  }
  a.swr = s;
  a.swr_src_rate = src;
  a.swr_dst_rate = dst;
  a.swr_channels = channels;
  a.swr_tier = tier;
  ap_logf("[SRC] tier=%d engine=swr size=%d beta=%.1f cutoff=%.2f (%d->%d Hz ch=%d)", tier, t.size, t.beta, t.cutoff,
          src, dst, channels);
  return s;
}

// g_ap_swr_cs held. The resampler keeps its filter state from packet to
// packet: draining it after each packet would restart the filter every few
// milliseconds and be heard as a buzz.
void ap_audio_to_ring_resampled(int16_t* stereo, size_t frames, uint32_t stream_rate) {
  int src = (int)stream_rate, dst;
  // The direct reader gets 44100 Hz, so packets at that rate, or with no stated rate, skip the
  // resampler. Otherwise the target is the mixer's current rate, asked for on each packet so that
  // a change rebuilds the context.
  if (g_ap_direct_asio.load()) {
    dst = 44100;
    if (src == 0 || src == 44100) {
      ap_ring_write_s16(stereo, frames * 2);
      return;
    }
  } else {
    dst = VidovodOdoriz_GetMixerSampleRate();
    if (src == 0) src = 44100;
  }
  SwrContext* ctx = ap_swr_init(src, dst, 2);
  if (!ctx) {
    ap_ring_write_s16(stereo, frames * 2);
    return;
  }
  // Room for this packet plus what the filter still holds. The second estimate is a floor that
  // also covers a negative error result: 352 frames from 44100 to 48000 Hz give 383 + 256 = 639
  // frames.
  int64_t room = std::max<int64_t>(swr_get_out_samples(ctx, (int)frames),
                                   (int64_t)frames * dst / src + 256);
  AirPlayState& a = g_ap;
  // Only grows, so steady playback stops allocating after the first packets.
  if (a.out16.size() < (size_t)room * 2) a.out16.resize((size_t)room * 2);
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(stereo)};
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(a.out16.data())};
  int n = swr_convert(ctx, out, (int)room, in, (int)frames);
  // swr_convert returns frames per channel, hence the doubling. Zero is normal while the filter is
  // still filling, and a negative value is an error; neither writes anything.
  if (n > 0) ap_ring_write_s16(a.out16.data(), (size_t)n * 2);
}

// One packet's samples as 16-bit values (all its channels, for the level
// meter) and as stereo frames; false for a depth the ring cannot take.
bool ap_packet_to_s16(const SFgAudioFrame* f, int channels, size_t frames, double* sum_sq,
                      std::vector<int16_t>* stereo) {
  const int bits = f->bitsPerSample;
  // Rejected before the output vector is touched. The input is read as little-endian signed
  // integers, byte by byte, so the data needs no alignment.
  if (bits != 16 && bits != 24 && bits != 32) return false;
  const int bps = bits / 8;
  stereo->resize(frames * 2);
  const uint8_t* p = f->data;
  double sq = 0;
  int16_t v[2] = {0, 0};
  for (size_t i = 0; i < frames; i++) {
    for (int c = 0; c < channels; c++, p += bps) {
      int16_t s;
      if (bits == 16) {
        s = (int16_t)(uint16_t)(p[0] | (p[1] << 8));
      } else if (bits == 24) {
        // The three bytes go into the top of a 32-bit word and are shifted back down, which
        // extends the sign. Bytes 00 00 80 become -8388608, and dropping the low 8 bits gives
        // -32768.
        int32_t x = (int32_t)((uint32_t)p[0] << 8 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 24) >> 8;
        s = (int16_t)(x >> 8);
      } else {
        int32_t x = (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
        s = (int16_t)(x >> 16);
      }
      double d = s / 32768.0;
      sq += d * d;
      // Channels beyond the second count toward the level sum but are not stored; they are not
      // mixed into the stereo pair.
      if (c < 2) v[c] = s;
    }
    if (channels == 1) v[1] = v[0];
    (*stereo)[2 * i] = v[0];
    (*stereo)[2 * i + 1] = v[1];
  }
  *sum_sq = sq;
  return true;
}

// Writes one output frame from a stereo pair in the reader's channel count.
inline void put_frame(float* out, int channels, float l, float r) {
  if (channels == 1) {
    out[0] = 0.5f * (l + r);
    return;
  }
  out[0] = l;
  out[1] = r;
  for (int c = 2; c < channels; c++) out[c] = 0.0f;
}

// Previous output per channel. Channels from the eighth on share the last slot, which keeps the
// index inside the array for any channel count.
inline float& last_slot(int c) { return g_ap.last_pcm[c < 8 ? c : 7]; }

}  // namespace

uint64_t ap_now_ms() {
  uint64_t (*f)() = s_clock.load();
  return f ? f() : steady_ms();
}

// Passing null restores the steady clock.
void ap_set_clock_for_test(uint64_t (*now_ms)()) { s_clock.store(now_ms); }

// Read only when a ring is allocated, so it has no effect on an existing ring until that has been
// released. Zero restores the default size.
void ap_set_ring_bytes_for_test(size_t bytes) { s_ring_bytes.store(bytes ? bytes : kApRingBytes); }

void AirPlay_SetSwrQuality(int quality) { g_ap_swr_quality.store(quality >= 0 && quality <= 2 ? quality : 0); }

void AirPlay_SetDirectAsio(int enable) {
  int on = enable ? 1 : 0;
  // Under the writer's lock: a packet is converted and written wholly in one
  // mode, never for the mixer's rate into a ring just emptied for the
  // direct reader (which would play it eight times too slow).
  std::lock_guard<std::mutex> wl(g_ap_swr_cs);
  int was = g_ap_direct_asio.exchange(on);
  // Enabling empties the ring even if the mode was already on, so the direct reader starts without
  // old audio; disabling empties it only on a real change, since the stored samples may be at
  // another rate.
  if (on || was != on) {
    std::lock_guard<std::mutex> lk(g_ap_ring_cs);
    ring_empty_locked();
  }
}

int AirPlay_IsDirectAsio() { return g_ap_direct_asio.load(); }

int AirPlayRing_PendingFrames() {
  std::lock_guard<std::mutex> lk(g_ap_ring_cs);
  return (int)std::min<size_t>(g_ap.count / 2, INT32_MAX);
}

namespace {

void trigger_fade(std::atomic<int32_t>& state, std::atomic<int32_t>& total, std::atomic<int32_t>& left, int rate,
                  const char* which, const char* reason) {
  // A fade already running, or a finished tail fade that is holding silence, is left alone. The
  // state is stored last, so a thread that sees 1 also sees the frame counts.
  if (state.load() != 0) return;
  int32_t n = fade_frames(rate);
  total.store(n);
  left.store(n);
  state.store(1);
  ap_debugf("[AirPlay] %s fade triggered: %s", which, reason ? reason : "");
}

}  // namespace

void ap_trigger_tail_fade(int rate, int channels, const char* reason) {
  trigger_fade(g_ap.tail_fade_state, g_ap.tail_fade_total_samples, g_ap.tail_fade_samples_left, rate, "tail", reason);
}

void ap_trigger_head_fade(int rate, int channels, const char* reason) {
  trigger_fade(g_ap.head_fade_state, g_ap.head_fade_total_samples, g_ap.head_fade_samples_left, rate, "head", reason);
}

// Closes the reader's gate without discarding the stored audio. Clearing post_flush_audio_seen
// makes the gate wait for a new packet, since the held audio alone might already reach the start
// threshold.
void ap_on_flush_event() {
  {
    std::lock_guard<std::mutex> lk(g_ap_ring_cs);
    uint64_t now = ap_now_ms();
    g_ap.post_flush_audio_seen = 0;
    g_ap.flush_event_ms = now;
    g_ap.flush_recover_until_ms = now + kFlushRecoverMs;
    g_ap.prefill_wait = 1;
    g_ap.junction_pending = 1;
  }
  ap_logf("[AirPlay] FLUSH recovery mode for 1800ms");
}

void ap_on_alac_ready() {
  std::lock_guard<std::mutex> lk(g_ap_ring_cs);
  // Lowers the reader's start threshold from 350 ms of audio to 250 ms on a first start, or 200 ms
  // on later ones.
  g_ap.seen_alac_ready = 1;
}

// The two locks are taken one after the other, not nested. Clearing buffers_ready lets the next
// packet allocate a new ring, and the start thresholds apply again as for a first stream.
void ap_ring_release() {
  AirPlayState& a = g_ap;
  {
    std::lock_guard<std::mutex> lk(g_ap_swr_cs);
    swr_free(&a.swr);
    a.swr_src_rate = a.swr_dst_rate = a.swr_channels = 0;
    a.swr_tier = -1;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<int16_t>().swap(a.in16);
    std::vector<int16_t>().swap(a.out16);
  }
  int16_t* heap = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_ap_ring_cs);
    ring_empty_locked();
    a.prefill_wait = 1;
    a.stream_started_once = 0;
    a.seen_alac_ready = 0;
    a.low_fill_streak = 0;
    a.flush_recover_until_ms = a.flush_event_ms = 0;
    a.post_flush_audio_seen = 0;
    a.junction_pending = a.junction_fade_left = 0;
    std::fill(std::begin(a.last_pcm), std::end(a.last_pcm), 0.0f);
    a.last_pcm_ch = 0;
    a.concealing = 0;
    a.resume_xfade_left = a.resume_xfade_total = 0;
    a.last_underrun_log_ms = 0;
    a.diag_window_start_ms = 0;
    a.diag_fill_min = SIZE_MAX;
    a.diag_fill_max = 0;
    a.diag_fill_sum = 0;
    a.diag_fill_n = 0;
    a.diag_underrun_events_win = a.diag_underrun_events_total = 0;
    a.diag_prefill_entries_win = a.diag_prefill_entries_total = 0;
    a.diag_conceal_samples_win = a.diag_conceal_samples_total = 0;
    a.head_fade_state.store(0);
    a.head_fade_samples_left.store(0);
    a.head_fade_total_samples.store(0);
    a.tail_fade_state.store(0);
    a.tail_fade_samples_left.store(0);
    a.tail_fade_total_samples.store(0);
    a.rx_packets_total.store(0);
    a.rx_packets_win.store(0);
    a.rx_bytes_total.store(0);
    a.rx_bytes_win.store(0);
    a.last_audio_tick.store(0);
    // Detached under the lock, freed after it: no reader can hold the old
    // pointer by then.
    if (a.ring_is_heap) heap = a.ring;
    a.ring = nullptr;
    a.ring_capacity = 0;
    a.ring_is_heap = 0;
    a.buffers_ready = 0;
  }
  delete[] heap;
}

void OnOutputAudio(AirPlayCallback* cb, const SFgAudioFrame* frame, const char* remoteName, const char* deviceId) {
  // The depth check also keeps bps from being zero in the division below.
  if (!cb || !frame || !frame->data || frame->dataLen == 0 || frame->bitsPerSample < 8) return;
  const int bps = frame->bitsPerSample / 8;
  const size_t samples = frame->dataLen / (size_t)bps;
  const int channels = frame->channels ? frame->channels : 2;
  // Rounds down, so an incomplete frame at the end of a packet is dropped.
  const size_t frames = samples / (size_t)channels;
  if (frames == 0) return;
  if (frame->bitsPerSample != 16 && frame->bitsPerSample != 24 && frame->bitsPerSample != 32) {
    ap_logf("[AirPlay] OnOutputAudio: unsupported bitsPerSample=%u, dropping frame", (unsigned)frame->bitsPerSample);
    return;
  }
  if (g_ap_first_frame_logged.exchange(1) == 0)
    ap_logf("[AirPlay] first audio frame: rate=%u bits=%u ch=%u len=%u", (unsigned)frame->sampleRate,
            (unsigned)frame->bitsPerSample, (unsigned)frame->channels, (unsigned)frame->dataLen);
  AirPlayState& a = g_ap;
  // New audio ends both a running tail fade and the silence that follows a finished one; without
  // this the mixer would stay muted after a timeout.
  if (a.tail_fade_state.load() != 0) {
    a.tail_fade_state.store(0);
    a.tail_fade_samples_left.store(0);
    a.tail_fade_total_samples.store(0);
    ap_debugf("[AirPlay] tail fade cancelled (audio resumed)");
  }
  a.rx_packets_total.fetch_add(1);
  a.rx_packets_win.fetch_add(1);
  a.rx_bytes_total.fetch_add((int32_t)frame->dataLen);
  a.rx_bytes_win.fetch_add((int32_t)frame->dataLen);
  const uint64_t now = ap_now_ms();
  a.last_audio_tick.store(tick32(now));
  {
    std::lock_guard<std::mutex> lk(g_ap_ring_cs);
    // Set before the samples reach the ring. The reader still waits for its fill threshold, so the
    // early flag alone starts nothing.
    if (a.flush_recover_until_ms && now < a.flush_recover_until_ms) a.post_flush_audio_seen = 1;
  }
  double sum_sq = 0;
  {
    std::lock_guard<std::mutex> lk(g_ap_swr_cs);
    if (!ap_packet_to_s16(frame, channels, frames, &sum_sq, &a.in16)) return;
    // Must come before the write, which silently discards samples while there is no ring.
    ap_buffers_try_alloc();
    ap_audio_to_ring_resampled(a.in16.data(), frames, frame->sampleRate);
  }
  {
    std::lock_guard<std::mutex> lk(cb->artLock);
    cb->streamSampleRate.store(frame->sampleRate);
    cb->streamBitsPerSample.store(frame->bitsPerSample);
    cb->streamChannels.store((uint16_t)channels);
  }
  float rms = (float)std::sqrt(sum_sq / (double)(frames * (size_t)channels));
  std::lock_guard<std::mutex> lk(cb->audioLock);
  cb->audioLevelCount = 32;
  // All bars get the same smoothed RMS. From 0, a steady 0.5 gives 0.05 after one packet and 0.095
  // after two.
  for (float& l : cb->audioLevels) l = 0.9f * l + 0.1f * rms;
}

void AirPlayRing_MixIntoFloatPcm(float* pcm, int totalFloats, int channels) {
  AirPlayRing_MixIntoFloatPcmEx(pcm, totalFloats, channels, VidovodOdoriz_GetMixerSampleRate());
}

// Replaces the contents of pcm rather than adding to them. out_rate only scales the time limits
// and fades; the samples must already be in the ring at that rate. The work runs in order:
// statistics, timeout, gate, frames, then the head and tail gains.
void AirPlayRing_MixIntoFloatPcmEx(float* pcm, int totalFloats, int channels, int out_rate) {
  if (!pcm || totalFloats <= 0 || channels <= 0) return;
  const int frames = totalFloats / channels;
  const int rate = out_rate > 0 ? out_rate : 44100;
  const int64_t e = (int64_t)rate * 2;  // ring samples per second
  const uint64_t now = ap_now_ms();
  AirPlayState& a = g_ap;
  std::lock_guard<std::mutex> lk(g_ap_ring_cs);

  if (!a.diag_window_start_ms) a.diag_window_start_ms = now;
  a.diag_fill_min = std::min(a.diag_fill_min, a.count);
  a.diag_fill_max = std::max(a.diag_fill_max, a.count);
  a.diag_fill_sum += (int64_t)a.count;
  a.diag_fill_n++;
  if (now - a.diag_window_start_ms > 999) {
    if (a.debug_verbose.load()) {
      uint32_t last = a.last_audio_tick.load();
      int64_t avg = a.diag_fill_n ? a.diag_fill_sum / a.diag_fill_n : 0;
      ap_debugf(
          "[AirPlayDiag] ring(ms) min/avg/max=%d/%d/%d, underrun(win/total)=%d/%d, concealSamples(win/total)=%d/%d, "
          "prefill(win/total)=%d/%d, pll(ppm last/ema)=%ld/%ld, rx(pkt win/total)=%ld/%ld, rx(bytes "
          "win/total)=%ld/%ld, sinceLastAudioMs=%lu",
          (int)((int64_t)a.diag_fill_min * 1000 / e), (int)(avg * 1000 / e),
          (int)((int64_t)a.diag_fill_max * 1000 / e), a.diag_underrun_events_win, a.diag_underrun_events_total,
          a.diag_conceal_samples_win, a.diag_conceal_samples_total, a.diag_prefill_entries_win,
          a.diag_prefill_entries_total, (long)a.diag_pll_last_ppm.load(), (long)a.diag_pll_ema_ppm.load(),
          (long)a.rx_packets_win.exchange(0), (long)a.rx_packets_total.load(), (long)a.rx_bytes_win.exchange(0),
          (long)a.rx_bytes_total.load(), (unsigned long)(last ? (uint32_t)now - last : 0));
    } else {
      a.rx_packets_win.store(0);
      a.rx_bytes_win.store(0);
    }
    a.diag_window_start_ms = now;
    a.diag_fill_min = SIZE_MAX;
    a.diag_fill_max = 0;
    a.diag_fill_sum = 0;
    a.diag_fill_n = 0;
    a.diag_underrun_events_win = a.diag_prefill_entries_win = a.diag_conceal_samples_win = 0;
  }

  if (channels != a.last_pcm_ch) {
    a.last_pcm_ch = channels;
    std::fill(std::begin(a.last_pcm), std::end(a.last_pcm), 0.0f);
  }

  const uint32_t last_tick = a.last_audio_tick.load();
  // Unsigned 32-bit subtraction stays right when the tick wraps: a last tick of 0xFFFFFFF0 and a
  // now of 0x10 differ by 32 ms. The state test stops a finished fade from starting over.
  if (last_tick && (uint32_t)now - last_tick > kAudioTimeoutMs && a.tail_fade_state.load() == 0)
    ap_trigger_tail_fade(rate, channels, "audio-timeout");

  const bool recovering = now < a.flush_recover_until_ms;
  const uint64_t flush_age = a.flush_event_ms ? now - a.flush_event_ms : 0;
  const int64_t soft_read_floor = 64 * 2;
  // Thresholds are in samples, two per frame. At 48000 Hz e is 96000, so reading stops below 5760
  // samples (60 ms), or below 576 (6 ms) during flush recovery.
  const int64_t stop_need = std::max<int64_t>(recovering ? e * 6 / 1000 : e * 60 / 1000, soft_read_floor);
  // The start level lies well above the stop level so that the gate does not flap. At 48000 Hz it
  // is 33600 samples before the ready event, 24000 for the first start and 19200 later; in flush
  // recovery it steps down from 19200 to 14400 to 9600 as time passes.
  int64_t start_need = !a.seen_alac_ready ? e * 35 / 100 : (!a.stream_started_once ? e / 4 : e / 5);
  if (recovering && a.stream_started_once && a.seen_alac_ready)
    start_need = flush_age < 600 ? e / 5 : (flush_age < 1300 ? e * 15 / 100 : e / 10);
  // A small ring could never hold the full amount, and the gate would stay shut for good; half its
  // capacity can be reached.
  start_need = std::min<int64_t>(start_need, (int64_t)(a.ring_capacity / 2));
  const int64_t count0 = (int64_t)a.count;

  if (a.ring) {
    if (!a.prefill_wait) {
      if (count0 < stop_need) {
        a.prefill_wait = 1;
        a.diag_prefill_entries_win++;
        a.diag_prefill_entries_total++;
      }
    } else if ((!recovering || a.post_flush_audio_seen || flush_age > 1200) && count0 >= start_need) {
      a.low_fill_streak = 0;
      a.prefill_wait = 0;
      bool first = !a.stream_started_once;
      a.stream_started_once = 1;
      if (first) ap_trigger_head_fade(rate, channels, "initial-release");
    }
    if (!a.prefill_wait) {
      // Counts blocks that start with under 10 ms stored. During recovery at 48000 Hz that means
      // 576 to 959 samples, above the stop level but nearly dry. Fills between this and twice the
      // stop level leave the streak as it is.
      if (count0 < e / 100)
        a.low_fill_streak++;
      else if (count0 > 2 * stop_need)
        a.low_fill_streak = 0;
      // Refills only if packets are still arriving; with a stalled sender, waiting would not
      // deepen the ring.
      if (a.low_fill_streak >= 3 && (!last_tick || (uint32_t)now - last_tick <= 120)) {
        a.prefill_wait = 1;
        a.low_fill_streak = 0;
        a.diag_prefill_entries_win++;
        a.diag_prefill_entries_total++;
        ap_debugf("[AirPlay] low-fill streak detected, forcing one deeper prefill");
      }
    } else if (count0 > 2 * stop_need) {
      a.low_fill_streak = 0;
    }
  }

  // Prefill waits: nothing is read until the ring is released again. Trickling
  // the ring out down to a small reserve meanwhile would, with a sender that
  // delivers in real time, keep it from ever filling and conceal part of
  // every block.
  const bool release_ring = !a.prefill_wait;
  const int xfade_len = std::max(rate / 200, 32);  // 5 ms out of a concealment
  float* from = a.xfade_from;
  float* out = pcm;
  for (int f = 0; f < frames; f++, out += channels) {
    // Tested per frame, because the ring can run dry inside a block; the remaining frames are then
    // concealed.
    if (a.ring && release_ring && a.count >= 2) {
      float l = a.ring[a.r] * (1.0f / 32768.0f);
      float r = a.ring[a.r + 1] * (1.0f / 32768.0f);
      a.r = (a.r + 2) % a.ring_capacity;
      a.count -= 2;
      if (a.concealing) {
        a.concealing = 0;
        a.resume_xfade_total = a.resume_xfade_left = xfade_len;
        // Starts from the last output value, so the return to real audio has no step.
        from[0] = last_slot(0);
        from[1] = last_slot(channels > 1 ? 1 : 0);
      }
      if (a.resume_xfade_left > 0) {
        // At 48000 Hz the crossfade has 240 frames: the gain starts at 1/240 and reaches 1 on the
        // last. The concealed signal keeps decaying underneath meanwhile.
        float g = 1.0f - (float)(a.resume_xfade_left - 1) / (float)a.resume_xfade_total;
        from[0] *= kConcealDecay;
        from[1] *= kConcealDecay;
        if (channels == 1) {
          float m = 0.5f * (l + r);
          l = r = from[0] + (m - from[0]) * g;
        } else {
          l = from[0] + (l - from[0]) * g;
          r = from[1] + (r - from[1]) * g;
        }
        a.resume_xfade_left--;
      }
      put_frame(out, channels, l, r);
    } else {
      for (int c = 0; c < channels; c++) out[c] = last_slot(c) * kConcealDecay;
      a.concealing = 1;
      a.resume_xfade_left = 0;
      a.diag_conceal_samples_win += channels;
      a.diag_conceal_samples_total += channels;
      a.diag_underrun_events_win++;
      a.diag_underrun_events_total++;
    }
    // Stored before the head and tail gains are applied, so that concealment built on these values
    // is not faded twice.
    for (int c = 0; c < channels; c++) last_slot(c) = out[c];
  }

  if (a.prefill_wait && (a.tail_fade_state.load() == 0 || a.rx_packets_win.load() > 0) &&
      now - a.last_underrun_log_ms > 1000) {
    a.last_underrun_log_ms = now;
    ap_debugf("[AirPlay] underrun conceal active (ring=%d)", (int)a.count);
  }

  if (a.head_fade_state.load() == 1) {
    int32_t left0 = a.head_fade_samples_left.load();
    float len = (float)std::max<int32_t>(a.head_fade_total_samples.load(), 1);
    for (int f = 0; f < frames; f++) {
      int32_t left = left0 - f;
      // Gain rises from 0 at the first frame to 1. With 5760 frames at 48000 Hz it is 0.5 at frame
      // 2880; frames past the end of the fade pass unchanged.
      float g = left <= 0 ? 1.0f : ((float)left / len > 1.0f ? 0.0f : 1.0f - (float)left / len);
      for (int c = 0; c < channels; c++) pcm[(size_t)f * channels + c] *= g;
    }
    // The remaining count carries over to the next call, so a fade can span many blocks.
    if (a.head_fade_samples_left.fetch_sub(frames) - frames < 1) a.head_fade_state.store(0);
  }

  int tail = a.tail_fade_state.load();
  if (tail == 1) {
    int32_t left0 = a.tail_fade_samples_left.load();
    float len = (float)std::max<int32_t>(a.tail_fade_total_samples.load(), 1);
    for (int f = 0; f < frames; f++) {
      int32_t left = left0 - f;
      float g = left > 0 ? (float)left / len : 0.0f;
      for (int c = 0; c < channels; c++) pcm[(size_t)f * channels + c] *= g;
    }
    if (a.tail_fade_samples_left.fetch_sub(frames) - frames < 1) {
      // State 2 holds silence until a packet resets it. The ring and the last output are cleared
      // so that neither leftover audio nor its decay sounds when playback resumes.
      a.tail_fade_state.store(2);
      ring_empty_locked();
      std::fill(std::begin(a.last_pcm), std::end(a.last_pcm), 0.0f);
    }
  } else if (tail == 2) {
    std::fill(pcm, pcm + totalFloats, 0.0f);
    std::fill(std::begin(a.last_pcm), std::end(a.last_pcm), 0.0f);
  }
}

// Has no prefill, concealment or fades: it returns the frames copied, possibly 0, and leaves the
// rest of pcm untouched. It consumes from the same read position as the mixer path, so with both
// active each would take frames from the other.
int AirPlayRing_ReadFloatPcm(float* pcm, int maxFrames, int channels) {
  if (!pcm || maxFrames <= 0 || channels <= 0) return 0;
  std::lock_guard<std::mutex> lk(g_ap_ring_cs);
  AirPlayState& a = g_ap;
  if (!a.ring) return 0;
  int n = (int)std::min<size_t>(a.count / 2, (size_t)maxFrames);
  for (int f = 0; f < n; f++) {
    put_frame(pcm + (size_t)f * channels, channels, a.ring[a.r] * (1.0f / 32768.0f),
              a.ring[a.r + 1] * (1.0f / 32768.0f));
    a.r = (a.r + 2) % a.ring_capacity;
  }
  a.count -= (size_t)n * 2;
  return n;
}
