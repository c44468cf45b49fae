// Audio from the writer to the driver: the float ring, AsioOutput_Write with
// the half-band cascade for native DSD above the driver's rate, and the
// buffer switch that fills one half-buffer per channel in the driver's
// format (converted PCM, packed DSD bits, DoP words), padding a short ring
// with silence.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include <emmintrin.h>


#include "base/pcm_code.h"
#include "base/process_log.h"
#include "dsd/dop_encoder.h"
#include "dsd/dsd_downsampler.h"
#include "output/asio_output_internal.h"

namespace {

// --- sample conversion ---------------------------------------------------------

inline float clamp_unit(float v) { return v == v ? std::fmin(1.0f, std::fmax(-1.0f, v)) : 0.0f; }

// Integer buffers take the one sample scale (base/pcm_code.h): every code
// of a source of at most the buffer's bits comes back exactly.
void conv_int16(const float* src, int stride, int n, uint8_t* dst) {
  // Takes one channel out of interleaved data: src moves by the channel count, dst by the packed
  // sample size. With n at 0 nothing is written, which the buffer switch relies on when no part of
  // its run wraps.
  for (int i = 0; i < n; i++, src += stride, dst += 2) {
    const int32_t v = pcm_code(*src, 16);
    dst[0] = static_cast<uint8_t>(v);
    dst[1] = static_cast<uint8_t>(v >> 8);
  }
}
void conv_int24(const float* src, int stride, int n, uint8_t* dst) {
  for (int i = 0; i < n; i++, src += stride, dst += 3) {
    // The code is stored low byte first in three packed bytes, so a code of -2 (0xFFFFFFFE) goes
    // out as FE FF FF and the top byte, which only repeats the sign, is dropped.
    const int32_t v = pcm_code(*src, 24);
    dst[0] = static_cast<uint8_t>(v);
    dst[1] = static_cast<uint8_t>(v >> 8);
    dst[2] = static_cast<uint8_t>(v >> 16);
  }
}
void conv_int32(const float* src, int stride, int n, uint8_t* dst) {
  for (int i = 0; i < n; i++, src += stride, dst += 4) {
    const uint32_t v = static_cast<uint32_t>(pcm_code(*src, 32));
    std::memcpy(dst, &v, 4);
  }
}
void conv_float32(const float* src, int stride, int n, uint8_t* dst) {
  for (int i = 0; i < n; i++, src += stride, dst += 4) {
    // Float buffers have no integer code to limit them, so the clamp happens here: 1.5 becomes 1.0
    // and a NaN becomes 0.
    const float v = clamp_unit(*src);
    std::memcpy(dst, &v, 4);
  }
}
void conv_float64(const float* src, int stride, int n, uint8_t* dst) {
  for (int i = 0; i < n; i++, src += stride, dst += 8) {
    const double v = clamp_unit(*src);
    std::memcpy(dst, &v, 8);
  }
}

// The order matters: asio_converter_for falls back to index 3, the Float32 entry, when a type has
// no row here. A row inserted before it would change that fallback.
const AsioSampleConverter kConverters[] = {
    {ASIOSTInt16LSB, 2, conv_int16},     {ASIOSTInt24LSB, 3, conv_int24},     {ASIOSTInt32LSB, 4, conv_int32},
    {ASIOSTFloat32LSB, 4, conv_float32}, {ASIOSTFloat64LSB, 8, conv_float64},
};

// --- process-wide counters and one-time log flags ------------------------------

std::atomic<long> s_switches{0};
// Both counts restart from zero whenever switch_report prints them, so each printed figure covers
// the time since the previous printed line.
std::atomic<long> s_dsd_underruns{0}, s_dsd_starves{0};
// INT_MAX means that no unheld native DSD switch has run since the last printed report.
std::atomic<int> s_dsd_min_avail{INT_MAX};
// Time of the last report point; 0 means there has been none, so there is no interval to measure
// yet.
std::atomic<int64_t> s_report_ns{0};
std::atomic<long> s_speed_logs{0};
// Call counts for every(), one for each message, so a condition that repeats on each write or
// callback cannot flood the log.
std::atomic<unsigned> s_write_bad{0}, s_write_disabled{0}, s_write_full{0}, s_cascade_missing{0};
std::atomic<unsigned> s_cascade_logged{0}, s_dop_int16{0}, s_bad_index{0};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// true on the first call and every `every`-th after.
bool every(std::atomic<unsigned>& site, unsigned n) { return site.fetch_add(1) % n == 0; }

// Equal positions mean an empty ring. With capacity 10, write 2 and read 7 the difference is -5,
// so 5 frames are queued. Callers hold ring_cs, as the two positions must be read as a pair.
int ring_fill(const AsioOutput* a) {
  const int d = a->ring_write_pos - a->ring_read_pos;
  return d >= 0 ? d : d + a->ring_capacity;
}
// One frame is never filled, because a completely full ring would have equal positions and look
// empty: a capacity of 10 holds at most 9 frames.
int ring_free(const AsioOutput* a) { return a->ring_capacity - 1 - ring_fill(a); }

// Packs n interleaved values (> 0 is a 1) into the bit ring from bit `pos`
// on; the ring holds `total` bits. Whole bytes eight values at a time.
void ring_pack(uint8_t* bits, long long total, long long pos, const float* src, long long n) {
  const __m128 zero = _mm_setzero_ps();
  long long i = 0;
  while (i < n) {
    // The fast path needs a byte boundary, eight values left and eight bits before the ring's end.
    // Anything else goes bit by bit until these hold again, including a last partial byte when
    // total is not a multiple of 8.
    if ((pos & 7) == 0 && n - i >= 8 && total - pos >= 8) {
      const long long run = std::min((n - i) / 8, (total - pos) / 8);
      uint8_t* dst = bits + pos / 8;
      // The first of eight values lands in bit 0 and the eighth in bit 7, the same order as the
      // single-bit path and the one BitReader expects. Changing one means changing all three.
      for (long long b = 0; b < run; b++, src += 8)
        dst[b] = static_cast<uint8_t>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(src), zero)) |
                                      _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(src + 4), zero)) << 4);
      i += 8 * run;
      pos += 8 * run;
    } else {
      // Only the one bit is changed, since the other bits of this byte may belong to frames that
      // are still queued.
      const uint8_t m = static_cast<uint8_t>(1u << (pos & 7));
      if (*src > 0.0f)
        bits[pos >> 3] |= m;
      else
        bits[pos >> 3] &= static_cast<uint8_t>(~m);
      src++;
      i++;
      pos++;
    }
    // Both paths stop at total at the latest, so an equality test is enough. With total 20, pos 18
    // and n 4, two bits go to 18 and 19 and two to 0 and 1.
    if (pos == total) pos = 0;
  }
}

// Copies n frames into the ring at the write position (ring_cs held).
void ring_put(AsioOutput* a, const float* src, int n) {
  // There is no check for space here: n must not exceed ring_free, or unread frames are
  // overwritten and the fill count comes out wrong. Both callers limit n first.
  const int ch = a->channels;
  if (a->ring_bits) {
    // Bit positions are counted in long long, as capacity times channels can pass the range of an
    // int for a long DSD ring.
    const long long total = static_cast<long long>(a->ring_capacity) * ch;
    ring_pack(a->ring_bits, total, static_cast<long long>(a->ring_write_pos) * ch, src, static_cast<long long>(n) * ch);
    a->ring_write_pos = (a->ring_write_pos + n) % a->ring_capacity;
    return;
  }
  // Splits the copy at the ring's end: with capacity 10, write position 8 and n 5, two frames go
  // to the end, three to the start, and the new position is 3.
  const int first = n < a->ring_capacity - a->ring_write_pos ? n : a->ring_capacity - a->ring_write_pos;
  std::memcpy(a->ring_buffer + static_cast<size_t>(a->ring_write_pos) * ch, src,
              static_cast<size_t>(first) * ch * sizeof(float));
  if (n > first)
    std::memcpy(a->ring_buffer, src + static_cast<size_t>(first) * ch, static_cast<size_t>(n - first) * ch * sizeof(float));
  a->ring_write_pos = (a->ring_write_pos + n) % a->ring_capacity;
}

// Number of halvings, rounded down to a power of two: factor 2 gives 1, 4 gives 2, 8 gives 3, and
// below 2 gives 0.
int cascade_stages(int factor) {
  int s = 0;
  while ((2 << s) <= factor) s++;
  return s;
}

// The fallback of 2 keeps array indexes in range when the channel count is not usable.
// write_cascade notices that the result differs from a->channels and refuses the input.
int cascade_channels(const AsioOutput* a) { return a->channels >= 1 && a->channels <= kAsioMaxChannels ? a->channels : 2; }

// Cascade outputs for k more input frames (all channels advance together).
int cascade_outputs_for(const AsioDsdCascade* c, int stages, int k) {
  // A dry run: each stage's output count is the next stage's input count, and no filter state
  // changes. Channel 0 can stand for the rest because cascade_run feeds every channel the same
  // number of frames.
  for (int l = 0; l < stages; l++) k = dsd_hb_outputs_for(k, c->hb_g_in[l][0], c->hb_cemit[l][0]);
  return k;
}

// Runs k interleaved input frames through the cascade; returns the output
// frames, interleaved in sdm_out.
int cascade_run(AsioOutput* a, const float* in, int k, int stages) {
  // The caller must have limited k to kAsioCascadeFrames and the expected output to what sdm_in
  // holds; neither is checked here. Filter and DC state carry over between calls, so chunks must
  // arrive in stream order.
  AsioDsdCascade* c = a->dsd_cascade;
  const int nch = cascade_channels(a);
  const float* last[kAsioMaxChannels] = {};
  int nout = 0;
  for (int ch = 0; ch < nch; ch++) {
    float* dst = c->ch_in[ch];
    for (int i = 0; i < k; i++) dst[i] = in[static_cast<size_t>(i) * a->channels + ch];
    const float* src = dst;
    int n = k;
    for (int l = 0; l < stages; l++) {
      // The two buffers alternate, so a stage never writes over its own input, which the filter
      // still needs for later outputs. They are separate for each channel, so last[ch] stays valid
      // until the interleaving loop below.
      float* out = c->hb_ping[l % 2][ch];
      n = dsd_hb_decimate2(src, n, out, c->hb_hist[l][ch], &c->hb_hist_len[l][ch], &c->hb_g_in[l][ch],
                           &c->hb_cemit[l][ch]);
      src = out;
    }
    last[ch] = src;
    nout = n;
  }
  for (int j = 0; j < nout; j++)
    for (int ch = 0; ch < nch; ch++) {
      const double x = last[ch][j];
      // A DC blocker: the change in input is added to a slowly decaying previous output, so a
      // constant offset fades to zero while audio passes. It runs in double because the decay per
      // sample is tiny.
      const double y = 0.99999 * c->dc_prev_out[ch] + x - c->dc_prev_in[ch];
      c->dc_prev_in[ch] = x;
      c->dc_prev_out[ch] = y;
      double g = 0.9 * y;
      // Soft limit towards ±1 instead of a hard clip. The slope is 1 where the curve starts, so
      // there is no kink at 0.9; a g of 1.0 becomes 0.9 + 0.1 * tanh(1), about 0.976.
      if (g > 0.9) g = 0.9 + 0.1 * std::tanh((g - 0.9) * 10.0);
      else if (g < -0.9) g = -0.9 + 0.1 * std::tanh((g + 0.9) * 10.0);
      const float gf = static_cast<float>(g);
      c->sdm_in[static_cast<size_t>(j) * nch + ch] = gf;
      // A second DC blocker on the limited signal. Only the sign of z goes on, as ±0.5, which
      // ring_put turns into a 1 or a 0; exactly zero counts as a 1.
      const double z = 0.9999 * c->q_dc_out[ch] + gf - c->q_dc_in[ch];
      c->q_dc_in[ch] = gf;
      c->q_dc_out[ch] = z;
      c->sdm_out[static_cast<size_t>(j) * nch + ch] = z >= 0 ? 0.5f : -0.5f;
    }
  return nout;
}

// Native DSD above the driver's rate: each chunk is cut so that its output
// fits the ring's free space and the work buffers, so no input is ever
// filtered and then dropped. Returns the input frames taken.
int write_cascade(AsioOutput* a, const float* data, int frames) {
  // Runs with cascade_mu held by AsioOutput_Write, which guards the filter state. ring_cs is taken
  // only for short moments, so the buffer switch does not have to wait for the filtering.
  const int stages = cascade_stages(a->dsd_downsample_factor);
  if (!a->dsd_cascade || stages > kAsioCascadeStages || cascade_channels(a) != a->channels) {
    if (every(s_cascade_missing, 1000000))
      write_logf("[ASIO-DSD] downsample pipeline not initialised (factor %d): input refused\n",
                 a->dsd_downsample_factor);
    return 0;
  }
  const int nch = a->channels;
  int taken = 0;
  while (taken < frames) {
    int free_frames;
    {
      std::lock_guard<std::mutex> lk(a->ring_cs);
      free_frames = ring_free(a);
    }
    // sdm_in holds kAsioCascadeFrames floats for all channels together, so the frame limit is that
    // number divided by the channels.
    const int cap_out = free_frames < kAsioCascadeFrames / nch ? free_frames : kAsioCascadeFrames / nch;
    // The ring is full: stop before filtering more, so that the caller can offer the rest again.
    if (cap_out <= 0) break;
    int k = frames - taken < kAsioCascadeFrames ? frames - taken : kAsioCascadeFrames;
    // One output frame costs 2^stages input frames. With two stages, 130 expected outputs and room
    // for 100, k drops by 120; the count is then taken again, since it also depends on where each
    // filter stands.
    for (int out = cascade_outputs_for(a->dsd_cascade, stages, k); k > 0 && out > cap_out;
         out = cascade_outputs_for(a->dsd_cascade, stages, k)) {
      const int excess = (out - cap_out) << stages;
      k -= excess > 0 ? excess : 1;
    }
    if (k <= 0) break;
    const int n = cascade_run(a, data + static_cast<size_t>(taken) * nch, k, stages);
    if (every(s_cascade_logged, 1000000))
      write_logf("[ASIO-DSD] cascade x%d: %d input frames -> %d output frames\n", a->dsd_downsample_factor, k, n);
    if (n > 0) {
      // Only the buffer switch moves the read position, and only forward: the
      // free space seen above is still there, unless a driver reset put a new
      // ring in place meanwhile.
      std::lock_guard<std::mutex> lk(a->ring_cs);
      const int room = ring_free(a);
      ring_put(a, a->dsd_cascade->sdm_out, n < room ? n : room);
    }
    // Input is counted as taken even when it gave no output: the filters hold it in their history,
    // and offering it again would feed it twice.
    taken += k;
  }
  return taken;
}

// Reads a bit source in order, first bit first, without a division per bit.
struct BitReader {
  // p, base and stride serve float sources, packed and the bit positions packed ones; left counts
  // down to the wrap for both. stride is the step from one frame to the next of the same channel,
  // in floats or in bits.
  const float* p;
  const float* base;
  int stride;
  int left;  // floats before the wrap
  const uint8_t* packed;
  size_t bit, first_bit;  // packed: the next bit, and bit 0's (the wrap's)
  explicit BitReader(const AsioBitSource& s)
      : p(s.packed ? nullptr : s.base + static_cast<size_t>(s.start) * static_cast<size_t>(s.stride)),
        base(s.base),
        stride(s.stride),
        left(s.cap - s.start),
        packed(s.packed),
        bit(static_cast<size_t>(s.start) * static_cast<size_t>(s.stride) + static_cast<size_t>(s.chan)),
        first_bit(static_cast<size_t>(s.chan)) {}
  // The next n bits (n <= 64), the first in the most significant place.
  uint64_t take(int n) {
    uint64_t acc = 0;
    if (packed) {
      for (int i = 0; i < n; i++) {
        // Bit 0 of a packed byte is the earliest, matching ring_pack. Shifting the result up each
        // time leaves the first bit read in the highest of the n places.
        acc = acc << 1 | ((packed[bit >> 3] >> (bit & 7)) & 1u);
        bit += static_cast<size_t>(stride);
        if (--left == 0) {
          // A reader is given at most the queued frames, which is less than one full ring, so it
          // can wrap only once. INT_MAX therefore just switches the countdown off.
          bit = first_bit;
          left = INT_MAX;
        }
      }
      return acc;
    }
    // Strictly greater, because a run that ends exactly at the ring's end must still move p back
    // to base, which only the loop below does.
    if (left > n) {  // no wrap inside: the tight loop
      for (int i = 0; i < n; i++, p += stride) acc = acc << 1 | (*p > 0.0f ? 1u : 0u);
      left -= n;
      return acc;
    }
    for (int i = 0; i < n; i++) {
      acc = acc << 1 | (*p > 0.0f ? 1u : 0u);
      p += stride;
      if (--left == 0) {
        p = base;
        left = INT_MAX;
      }
    }
    return acc;
  }
};

// Swaps the nibbles, then the pairs, then the neighbouring bits: 0x01 becomes 0x10, 0x40 and
// finally 0x80.
uint8_t reverse_bits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Gives the data bits in one driver word and the bytes from one word to the next. Three bytes per
// sample give 24 bits and a step of 3; a size below 1 is treated as a 32-bit word.
void dsd_word_layout(AsioLong type, int bytes_per_sample, int* w, int* stride) {
  if (type == ASIOSTDSDInt8LSB1 || type == ASIOSTDSDInt8MSB1) {
    *w = 8;
    *stride = 1;
  } else if (bytes_per_sample >= 1) {
    *w = 8 * bytes_per_sample;
    *stride = bytes_per_sample;
  } else {
    *w = 32;
    *stride = 4;
  }
}

void switch_verify(AsioOutput* a) {
  if (!a->dsd_verify_active || a->dsd_verify_expected_hz <= 0) return;
  const int64_t t = now_ns();
  // The first callback only starts the clock, so the delay between arming the check and the
  // driver's first call is not measured.
  if (a->dsd_verify_count == 0) a->dsd_verify_t0 = t;
  if (++a->dsd_verify_count < 20) return;
  const double secs = static_cast<double>(t - a->dsd_verify_t0) / 1e9;
  a->dsd_verify_hz = secs > 0.0001 ? 20.0 / secs : 0.0;
  // Disarms the check, so one arming gives one verdict in the log.
  a->dsd_verify_active = 0;
  // Half the expected rate is the dividing line: with 600 expected, 300 callbacks a second or more
  // count as engaged. That leaves room for jitter but still separates a clock several times too
  // slow.
  if (a->dsd_verify_hz >= a->dsd_verify_expected_hz / 2.0)
    write_logf("[ASIO-DSD] clock engaged: %.1f callbacks/s (expected ~%d)\n", a->dsd_verify_hz,
               a->dsd_verify_expected_hz);
  else
    write_logf("[ASIO-DSD] clock NOT engaged: %.1f callbacks/s (expected ~%d): the driver kept a lower clock\n",
               a->dsd_verify_hz, a->dsd_verify_expected_hz);
}

void switch_report(long n) {
  if (n % 500 != 0) return;
  const int64_t t = now_ns();
  const int64_t last = s_report_ns.exchange(t);
  // The first report point only sets the time. The DSD counters are not cleared here, so the first
  // printed line also includes the callbacks before this point.
  if (last == 0) return;
  const double secs = static_cast<double>(t - last) / 1e9;
  write_logf("[ASIO-BUF] %ld callbacks, %.2f s for the last 500 (%.1f/s), dsd underruns=%ld starves=%ld min_avail=%d\n",
             n, secs, secs > 0 ? 500.0 / secs : 0.0, s_dsd_underruns.exchange(0), s_dsd_starves.exchange(0),
             s_dsd_min_avail.exchange(INT_MAX));
}

// The buffer switch on one instance (held through active_enter).
// Silence in one half of every mapped channel: what a stopping output plays
// instead of its last buffer once more.
void silence_half(AsioOutput* a, AsioLong index) {
  const int bs = a->buffer_size.load();
  for (int c = 0; c < a->channels && c < kAsioMaxChannels; c++) {
    // The map leads from a ring channel to a driver channel. Entries outside the driver's range
    // mean the channel is not played and are skipped, as in every loop over the channels here.
    const int dc = a->channel_map[c];
    if (dc < 0 || dc >= a->num_output_channels) continue;
    uint8_t* dst = static_cast<uint8_t*>(a->buffer_infos[dc].buffers[index]);
    if (!dst) continue;
    // DoP silence must still carry markers, so plain zeros will not do: a converter that loses the
    // markers leaves DSD mode. With no data frames the null source is never read.
    if (a->dsd_enabled == 2 || (a->dsd_enabled == 0 && a->pcm_dop.load())) {
      asio_write_dop(a->sample_type, asio_bits(nullptr), 0, bs, a->dop_frame_counter, dst);
    } else if (a->dsd_enabled == 1) {
      int w, stride;
      dsd_word_layout(a->sample_type, a->bytes_per_sample, &w, &stride);
      // For the DSD sample types the buffer size counts single bits, for others whole words: 512
      // means 64 bytes in the first case and 512 words of stride bytes in the second.
      const int words = Asio_IsDsdSampleType(a->sample_type) ? (bs + 7) / 8 : bs;
      // All-zero DSD bits are a full negative level and not silence, hence the idle pattern.
      std::memset(dst, kDsdIdleByte, static_cast<size_t>(words) * stride);
    } else {
      std::memset(dst, 0, static_cast<size_t>(bs) * asio_converter_for(a->sample_type).bytes);
    }
  }
}

// Channel c of the DSD ring from frame `read`, packed or not.
AsioBitSource ring_channel(const AsioOutput* a, int c, int read) {
  // In a packed ring the channel is a bit offset inside the frame; in a float ring it is already
  // added to the base pointer. BitReader wraps back to the channel's own first position in both
  // cases.
  if (a->ring_bits) return AsioBitSource{nullptr, a->channels, read, a->ring_capacity, a->ring_bits, c};
  return AsioBitSource{a->ring_buffer + c, a->channels, read, a->ring_capacity};
}

void buffer_switch_on(AsioOutput* a, AsioLong index) {
  if (!a->buffer_infos || (index != 0 && index != 1)) return;
  // A stopped output still gets its half overwritten, and the ring, its positions and the events
  // stay untouched.
  if (!a->running) {
    silence_half(a, index);
    return;
  }
  if (!asio_ring_present(a) || a->ring_capacity < 1) return;
  // Tells AsioOutput_WaitForBufferSwitch that the driver is calling. It is set before the ring is
  // read, so it says nothing about free space; ring_event does that.
  PlatformEvent_Set(a->buffer_switch_event);
  const long n = s_switches.fetch_add(1) + 1;
  const int bs = a->buffer_size.load();
  if (n <= 10 || n % 100 == 0)
    write_logf("[ASIO-BUF] bufferSwitch #%ld: buf=%ld, running=%d, dsd_enabled=%d, sample_type=%ld, channels=%d, "
               "buf_size=%d\n",
               n, static_cast<long>(index), a->running.load(), a->dsd_enabled, static_cast<long>(a->sample_type),
               a->channels, bs);
  if (a->dsd_enabled == 1) switch_verify(a);
  switch_report(n);
  const double speed = a->clock_speed.load();
  if (speed > 0 && speed != 1.0 && s_speed_logs.fetch_add(1) % 100 == 0)
    write_logf("[ASIO-CLK] driver reports clock speed %.6f (logged only: never padded or dropped)\n", speed);

  // Held to the end of the function, so a write, a flush or a waiter sees the ring either before
  // this half-buffer or after it, never with the samples copied and the read position still old.
  std::lock_guard<std::mutex> lk(a->ring_cs);
  // A held ring plays as an empty one (idle, markers going on) and is left
  // whole for the switch that follows the release.
  const bool held = a->ring_hold.load();
  const int q = held ? 0 : ring_fill(a);
  const int read = a->ring_read_pos;
  const int chs = a->channels;
  int advance = 0;
  if (a->dsd_enabled == 1) {
    // A held ring is idle on purpose, so it does not count as an underrun.
    if (!held) {
      if (q < bs) s_dsd_underruns.fetch_add(1);
      if (q == 0) s_dsd_starves.fetch_add(1);
      if (q < s_dsd_min_avail.load()) s_dsd_min_avail.store(q);
    }
    int w, stride;
    dsd_word_layout(a->sample_type, a->bytes_per_sample, &w, &stride);
    const bool byte_type = Asio_IsDsdSampleType(a->sample_type);
    // Bits wanted per channel: 512 for a bit-counted buffer of 512, but 512 * 32 = 16384 when each
    // sample is a 32-bit word.
    const int wanted = byte_type ? bs : bs * w;
    const int r = q < wanted ? q : wanted;
    const int words = byte_type ? (bs + 7) / 8 : bs;
    for (int c = 0; c < chs && c < kAsioMaxChannels; c++) {
      const int dc = a->channel_map[c];
      if (dc < 0 || dc >= a->num_output_channels) continue;
      uint8_t* dst = static_cast<uint8_t*>(a->buffer_infos[dc].buffers[index]);
      if (!dst) continue;
      asio_pack_dsd(a->sample_type, a->bytes_per_sample, ring_channel(a, c, read), r, dst, words);
      if (a->sample_type == ASIOSTDSDInt8LSB1 || a->sample_type == ASIOSTDSDInt8MSB1)
        asio_dsd_dump_append(dst, static_cast<size_t>(words));
    }
    a->dsd_read_frames = r;
    // All channels read from the same start and the position moves once, after the loop. Unmapped
    // channels are thus consumed too and the mapped ones stay in step.
    advance = r;
  } else if (a->dsd_enabled == 2) {
    // Only whole DoP frames of 16 bits are taken: with 100 bits queued and a larger buffer, d is
    // 6, 96 bits go out and 4 wait for the next switch.
    const int d = q / 16 < bs ? q / 16 : bs;
    for (int c = 0; c < chs && c < kAsioMaxChannels; c++) {
      const int dc = a->channel_map[c];
      if (dc < 0 || dc >= a->num_output_channels) continue;
      uint8_t* dst = static_cast<uint8_t*>(a->buffer_infos[dc].buffers[index]);
      if (!dst) continue;
      asio_write_dop(a->sample_type, ring_channel(a, c, read), d, bs, a->dop_frame_counter, dst);
    }
    a->dsd_read_frames = 16 * d;
    advance = 16 * d;
    // Advances by the whole buffer, idle frames included, so the markers keep alternating across
    // the edge of two halves. It comes after the loop because every channel must use the same
    // markers.
    a->dop_frame_counter += static_cast<uint64_t>(bs);
  } else if (a->pcm_dop.load()) {
    // Here the ring holds float samples whose 24-bit codes are already DoP words, so one ring
    // frame makes one driver frame, unlike the 16 bits per frame above.
    const int f = q < bs ? q : bs;
    for (int c = 0; c < chs && c < kAsioMaxChannels; c++) {
      const int dc = a->channel_map[c];
      if (dc < 0 || dc >= a->num_output_channels) continue;
      uint8_t* dst = static_cast<uint8_t*>(a->buffer_infos[dc].buffers[index]);
      if (!dst) continue;
      asio_write_dop_words(a->sample_type, a->ring_buffer + c, chs, read, a->ring_capacity, f, bs, a->dop_frame_counter,
                           dst);
    }
    a->dop_frame_counter += static_cast<uint64_t>(bs);
    advance = f;
  } else {
    const int f = q < bs ? q : bs;
    const AsioSampleConverter& conv = asio_converter_for(a->sample_type);
    // The run is cut at the ring's end: with capacity 10, read 7 and 5 frames wanted, three are
    // converted from the end and two from the start, placed right behind them.
    const int first = f < a->ring_capacity - read ? f : a->ring_capacity - read;
    for (int c = 0; c < chs && c < kAsioMaxChannels; c++) {
      const int dc = a->channel_map[c];
      if (dc < 0 || dc >= a->num_output_channels) continue;
      uint8_t* dst = static_cast<uint8_t*>(a->buffer_infos[dc].buffers[index]);
      if (!dst) continue;
      conv.convert(a->ring_buffer + static_cast<size_t>(read) * chs + c, chs, first, dst);
      conv.convert(a->ring_buffer + c, chs, f - first, dst + static_cast<size_t>(first) * conv.bytes);
      // Zero bytes are silence in each format of kConverters, the float ones included, so the
      // shortfall needs no conversion.
      std::memset(dst + static_cast<size_t>(f) * conv.bytes, 0, static_cast<size_t>(bs - f) * conv.bytes);
    }
    advance = f;
  }
  if (n <= 20) write_logf("[ASIO-BUF] advance %d of %d queued\n", advance, q);
  if (advance > 0) a->ring_read_pos = (read + advance) % a->ring_capacity;
  // Set even when nothing was consumed, which is harmless: AsioOutput_WaitRingSpace checks the
  // free space again after each wake-up.
  PlatformEvent_Set(a->ring_event);
}

}  // namespace

// --- pure helpers ----------------------------------------------------------------

const AsioSampleConverter& asio_converter_for(AsioLong type) {
  for (const AsioSampleConverter& c : kConverters)
    if (c.type == type) return c;
  // A type without a row gets the Float32 converter and its 4 bytes per sample, so callers need no
  // null check.
  return kConverters[3];
}

void asio_pack_dsd(AsioLong type, int bytes_per_sample, const AsioBitSource& src, int nbits, uint8_t* dst, int words) {
  int w, stride;
  dsd_word_layout(type, bytes_per_sample, &w, &stride);
  // Rounded up, so a part-filled last word counts as data: 20 bits in 8-bit words make 3 words,
  // the third with 4 real bits.
  const int data_words = (nbits + w - 1) / w;
  const int used = data_words < words ? data_words : words;
  BitReader r(src);
  for (int word = 0; word < used; word++, dst += stride) {
    const int n = nbits - word * w < w ? nbits - word * w : w;
    // Since word stays below data_words, n is at least 1 and the shift is less than w, so even a
    // 64-bit word never shifts by its full width.
    const uint64_t acc = r.take(n) << (w - n);  // a short tail: the missing bits are 0
    if (type == ASIOSTDSDInt8LSB1) {
      // The reader puts the first bit at the top, while this type plays the lowest bit first.
      dst[0] = reverse_bits(static_cast<uint8_t>(acc));
    } else {
      // Least significant byte first: the first bits land in the last byte.
      for (int b = 0; b < stride; b++) dst[b] = static_cast<uint8_t>(acc >> (8 * b));
    }
  }
  // dst now stands behind the last data word, so this fills just the rest with the idle pattern;
  // with no bits at all it fills the whole buffer.
  std::memset(dst, kDsdIdleByte, static_cast<size_t>(words - used) * stride);
}

namespace {

// One 24-bit DoP word in the driver's sample type (not Int16).
void put_dop_word(AsioLong type, uint32_t word, uint8_t* dst) {
  if (type == ASIOSTInt24LSB) {
    dst[0] = static_cast<uint8_t>(word);
    dst[1] = static_cast<uint8_t>(word >> 8);
    dst[2] = static_cast<uint8_t>(word >> 16);
  } else if (type == ASIOSTFloat32LSB || type == ASIOSTFloat64LSB) {
    // Sign-extends the 24-bit word by moving its top bit into the int's sign and shifting back:
    // 0xFA0000 becomes -393216. Without this, words with the top bit set would become large
    // positive floats.
    const int32_t signed24 = static_cast<int32_t>(word << 8) >> 8;
    const double v = static_cast<double>(signed24) / pcm_code_scale(24);
    if (type == ASIOSTFloat32LSB) {
      const float f = static_cast<float>(v);
      std::memcpy(dst, &f, 4);
    } else {
      std::memcpy(dst, &v, 8);
    }
  } else {
    // A 32-bit slot carries the word in its upper 24 bits, the low byte being zero: 0x051234
    // becomes 0x05123400.
    const uint32_t v = word << 8;
    std::memcpy(dst, &v, 4);
  }
}

uint32_t dop_word(uint64_t counter, uint32_t data) {
  // The marker depends only on the counter's lowest bit, so the order holds as long as each frame
  // uses the next counter value. data must fit in 16 bits, or it would spill into the marker.
  const uint32_t marker = (counter & 1u) ? kDoPMarkerOdd : kDoPMarkerEven;
  return marker << 16 | data;
}

// Int16 cannot carry DoP: such buffers stay silent (logged). True when the
// type carries it.
bool dop_fits(AsioLong type, int frames, uint8_t* dst) {
  if (type != ASIOSTInt16LSB) return true;
  if (every(s_dop_int16, 1000000)) write_logf("[ASIO] DoP needs 24 bits: Int16 buffers stay silent\n");
  std::memset(dst, 0, static_cast<size_t>(frames) * 2);
  return false;
}

}  // namespace

void asio_write_dop(AsioLong type, const AsioBitSource& src, int data_frames, int frames, uint64_t counter,
                    uint8_t* dst) {
  if (!dop_fits(type, frames, dst)) return;
  const int bytes = Asio_BytesPerSample(type);
  BitReader r(src);
  for (int i = 0; i < frames; i++, dst += bytes) {
    // Sixteen one-bit values become one data field, the earliest in bit 15. Past data_frames the
    // source is not touched.
    const uint32_t data = i < data_frames ? static_cast<uint32_t>(r.take(16)) : kDoPIdleData;
    // The marker follows the output frame and not the data, so it alternates without a break from
    // the last data frame into the idle ones.
    put_dop_word(type, dop_word(counter + static_cast<uint64_t>(i), data), dst);
  }
}

void asio_write_dop_words(AsioLong type, const float* ring, int stride, int read, int cap, int data_frames, int frames,
                          uint64_t counter, uint8_t* dst) {
  if (!dop_fits(type, frames, dst)) return;
  const int bytes = Asio_BytesPerSample(type);
  for (int i = 0; i < frames; i++, dst += bytes) {
    const float v = i < data_frames ? ring[static_cast<size_t>((read + i) % cap) * stride] : 0.0f;
    // Only the low 16 bits are kept: the marker that came with the sample is dropped and dop_word
    // sets a new one from the counter. Otherwise padding with an odd number of idle frames could
    // leave two equal markers side by side.
    const uint32_t data = i < data_frames ? static_cast<uint32_t>(pcm_code(v, 24)) & 0xFFFFu : kDoPIdleData;
    put_dop_word(type, dop_word(counter + static_cast<uint64_t>(i), data), dst);
  }
}

int dsd_hb_outputs_for(int count, long long g_in, long long cemit) {
  // Must agree with the loop in dsd_hb_decimate2, since write_cascade sizes its chunks by it. An
  // output needs 63 samples after its centre, so the last centre is g_in + count - 64. From a
  // fresh start (cemit -2), 128 samples allow centres 0 to 64, which is 33 outputs.
  const long long first = cemit + 2;
  const long long last = g_in + count - 64;
  return last >= first ? static_cast<int>((last - first) / 2 + 1) : 0;
}

int dsd_hb_decimate2(const float* in, int count, float* out, float* hist, int* hist_len, long long* g_in,
                     long long* cemit) {
  const double* hb = DsdDownsampler_HalfBandCoeffs();
  // Sample numbers are absolute, counted from the start of the stream: g is the number of the
  // first sample in this chunk. This makes the result independent of how the input is cut into
  // chunks.
  const long long g = *g_in;
  const int fill = *hist_len;
  auto x = [&](long long i) -> double {
    if (i >= g) return in[i - g];
    // The newest history entry, at fill - 1, is sample g - 1. Anything older than the history
    // reads as silence, which covers the start of the stream.
    const long long h = fill - (g - i);
    return h >= 0 ? hist[h] : 0.0;
  };
  int n = 0;
  long long centre = *cemit + 2;
  for (; centre <= g + count - 64; centre += 2) {
    // In a half-band filter the taps at even distances from the centre are zero, so the centre at
    // 0.5 and 32 symmetric pairs at odd distances, up to 63, are enough. out must not overlap in,
    // as later outputs reread earlier samples.
    double y = 0.5 * x(centre);
    for (int j = 0; j < 32; j++) y += hb[j] * (x(centre - (2 * j + 1)) + x(centre + (2 * j + 1)));
    out[n++] = static_cast<float>(y);
  }
  // Left as it was when the chunk was too short for an output, so the next call tries the same
  // centre again.
  if (n > 0) *cemit = centre - 2;
  *g_in = g + count;
  // The history is replaced only after filtering, which still reads the old one. The next call can
  // reach back 126 samples before its first one, so kAsioHbHistory must not be less than that.
  if (count >= kAsioHbHistory) {
    std::memcpy(hist, in + count - kAsioHbHistory, sizeof(float) * kAsioHbHistory);
    *hist_len = kAsioHbHistory;
  } else {
    // A short chunk keeps as much old history as still fits, the newest part. It is moved to the
    // front with memmove because the two ranges can overlap, and the new samples follow it.
    const int keep = fill < kAsioHbHistory - count ? fill : kAsioHbHistory - count;
    std::memmove(hist, hist + fill - keep, sizeof(float) * static_cast<size_t>(keep));
    std::memcpy(hist + keep, in, sizeof(float) * static_cast<size_t>(count));
    *hist_len = keep + count;
  }
  return n;
}

bool asio_cascade_build(AsioOutput* a) {
  // Rebuilding starts from a fresh state: the old filter history goes with the old buffers.
  asio_cascade_free(a);
  AsioDsdCascade* c = new (std::nothrow) AsioDsdCascade();
  if (!c) return false;
  bool ok = true;
  const int nch = cascade_channels(a);
  for (int ch = 0; ch < nch && ok; ch++) {
    c->ch_in[ch] = new (std::nothrow) float[kAsioCascadeFrames]();
    c->hb_ping[0][ch] = new (std::nothrow) float[kAsioCascadeFrames]();
    c->hb_ping[1][ch] = new (std::nothrow) float[kAsioCascadeFrames]();
    ok = c->ch_in[ch] && c->hb_ping[0][ch] && c->hb_ping[1][ch];
  }
  c->sdm_in = ok ? new (std::nothrow) float[kAsioCascadeFrames]() : nullptr;
  c->sdm_out = ok ? new (std::nothrow) float[2 * kAsioCascadeFrames]() : nullptr;
  // With -2 as the last centre, the first output of each stage is centred on sample 0.
  for (int l = 0; l < kAsioCascadeStages; l++)
    for (int ch = 0; ch < kAsioMaxChannels; ch++) c->hb_cemit[l][ch] = -2;
  // Attached even when an allocation failed, so that asio_cascade_free below can find and release
  // whatever was obtained.
  a->dsd_cascade = c;
  if (ok && c->sdm_in && c->sdm_out) return true;
  asio_cascade_free(a);
  return false;
}

void asio_cascade_free(AsioOutput* a) {
  AsioDsdCascade* c = a->dsd_cascade;
  if (!c) return;
  // Goes through every possible channel and not just a->channels, which may have changed since the
  // build; deleting a null pointer does nothing.
  for (int ch = 0; ch < kAsioMaxChannels; ch++) {
    delete[] c->ch_in[ch];
    delete[] c->hb_ping[0][ch];
    delete[] c->hb_ping[1][ch];
  }
  delete[] c->sdm_in;
  delete[] c->sdm_out;
  delete c;
  a->dsd_cascade = nullptr;
}

// --- callbacks ---------------------------------------------------------------------

void asio_buffer_switch_impl(AsioLong index, AsioBool direct) {
  (void)direct;
  if ((index != 0 && index != 1) && every(s_bad_index, 1000))
    write_logf("[ASIO-BUF] bufferSwitch with index %ld ignored\n", static_cast<long>(index));
  // active_enter gives the instance to play on, or null when there is none. Each call is matched
  // by active_leave, also for null, so an early return must not be added between them.
  AsioOutput* a = active_enter();
  if (a) buffer_switch_on(a, index);
  active_leave(a);
}

void asio_prime_dop_silence(AsioOutput* a) {
  const int bs = a->buffer_size.load();
  if (bs < 1 || !a->buffer_infos) return;
  for (int c = 0; c < a->channels && c < kAsioMaxChannels; c++) {
    const int dc = a->channel_map[c];
    if (dc < 0 || dc >= a->num_output_channels) continue;
    // Both halves are filled, so whichever the driver plays first already has markers in it.
    for (int h = 0; h < 2; h++) {
      uint8_t* dst = static_cast<uint8_t*>(a->buffer_infos[dc].buffers[h]);
      if (dst) asio_write_dop(a->sample_type, asio_bits(nullptr), 0, bs, a->dop_frame_counter, dst);
    }
  }
}

// --- public ------------------------------------------------------------------------

int AsioOutput_Write(AsioOutput* a, const float* interleaved, int frames) {
  // Returns -1 for a refused call, otherwise the number of frames taken, which can be fewer than
  // offered or 0. The caller keeps the rest and offers it again.
  if (!a) return -1;
  if (!a->running || !interleaved || frames < 0) {
    if (every(s_write_bad, 1000000))
      write_logf("[ASIO] Write refused: running=%d data=%p frames=%d\n", a->running.load(),
                 static_cast<const void*>(interleaved), frames);
    asio_set_error("Invalid write parameters or ASIO not running");
    return -1;
  }
  if (frames == 0) return 0;
  if (!a->write_enabled) {
    if (every(s_write_disabled, 1000000)) write_logf("[ASIO] Write: writes disabled, nothing taken\n");
    return 0;
  }
  if (a->dsd_enabled && !a->dsd_write_logged) {
    // dsd_rate is a multiple of 44100: a value of 64 gives 2822400 bits a second, so a ring of
    // 14112000 frames lasts 5 s. Without a rate the bit clock is used.
    const double bits_per_sec = a->dsd_rate >= 1 ? a->dsd_rate * 44100.0 : static_cast<double>(a->dsd_bitclock);
    const double secs = bits_per_sec > 0 ? a->ring_capacity / bits_per_sec : 0.0;
    write_logf("[ASIO-DSD] first write: %d frames, %d ch, bit clock %d Hz, ring %.2f s\n", frames, a->channels,
               a->dsd_bitclock, secs);
    if (a->dsd_bitclock >= 1 && (secs > 7.5 || secs < 2.5))
      write_logf("[ASIO-DSD] ring size anomaly: %.2f s of bits\n", secs);
    a->dsd_write_logged = 1;
  }
  if (a->dsd_enabled == 1 && a->dsd_downsample_factor >= 2) {
    // cascade_mu is taken before ring_cs, which write_cascade locks inside it; taking them in the
    // other order elsewhere could deadlock.
    std::lock_guard<std::mutex> lk(a->cascade_mu);
    return write_cascade(a, interleaved, frames);
  }
  std::lock_guard<std::mutex> lk(a->ring_cs);
  // Checked under the lock, because a driver reset can replace the ring between two writes.
  if (!asio_ring_present(a)) return 0;
  const int free_frames = ring_free(a);
  if (free_frames <= 0) {
    if (every(s_write_full, 1000))
      write_logf("[ASIO-DSD-WRITE] NO SPACE: space=0, write_frames=%d, returning 0\n", frames);
    return 0;
  }
  const int m = frames < free_frames ? frames : free_frames;
  ring_put(a, interleaved, m);
  return m;
}

int AsioOutput_RingAvailable(AsioOutput* a) {
  if (!a) return 0;
  std::lock_guard<std::mutex> lk(a->ring_cs);
  // In DSD modes a ring frame is one bit per channel, so the result then counts bits. A held ring
  // still reports its true fill.
  return asio_ring_present(a) ? ring_fill(a) : 0;
}

int AsioOutput_RingCapacity(AsioOutput* a) {
  if (!a) return 0;
  std::lock_guard<std::mutex> lk(a->ring_cs);
  // This is the full size; at most one frame less can be queued.
  return a->ring_capacity;
}

void AsioOutput_HoldRing(AsioOutput* a, int on) {
  if (a) a->ring_hold.store(on ? 1 : 0);
}

void AsioOutput_RingFlush(AsioOutput* a) {
  if (!a) return;
  std::lock_guard<std::mutex> lk(a->ring_cs);
  // Drops the queue by moving the read position up to the write position. The free space can only
  // grow from this, so a writer that measured it earlier still has its room.
  a->ring_read_pos = a->ring_write_pos;
}

int AsioOutput_WaitRingSpace(AsioOutput* a, int frames, int timeout_ms) {
  if (!a) return 0;
  // A timeout of 0 or less means one check without waiting.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    int room;
    {
      std::lock_guard<std::mutex> lk(a->ring_cs);
      if (!asio_ring_present(a)) return 0;
      room = ring_free(a);
      // The second test covers a request larger than the ring: it returns as soon as the ring is
      // empty, since waiting longer could not free more.
      if (room >= frames || room >= a->ring_capacity - 1) return room;
    }
    // Recomputed on each round against a fixed end time, so wake-ups that free too little do not
    // extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The switch sets the event after it moved the read position.
    if (left.count() <= 0 || PlatformEvent_Wait(a->ring_event, static_cast<int>(left.count())) != 0) {
      // One last look after a timeout or failed wait; the result may be less than was asked for,
      // so the caller must check it.
      std::lock_guard<std::mutex> lk(a->ring_cs);
      return asio_ring_present(a) ? ring_free(a) : 0;
    }
  }
}

int AsioOutput_CanCarryDoP(AsioOutput* a) {
  // With either DSD mode on, the ring holds bits and not PCM samples, so DoP words inside PCM do
  // not apply.
  if (!a || a->dsd_enabled) return 0;
  const AsioLong t = a->sample_type;
  return t == ASIOSTInt24LSB || t == ASIOSTInt32LSB || t == ASIOSTFloat32LSB || t == ASIOSTFloat64LSB ? 1 : 0;
}

void AsioOutput_SetPcmDoP(AsioOutput* a, int on) {
  // A request on a type that cannot carry the words turns the mode off instead of failing; the
  // caller can ask AsioOutput_CanCarryDoP first.
  if (a) a->pcm_dop = on && AsioOutput_CanCarryDoP(a) ? 1 : 0;
}

int AsioOutput_GetCodeBits(AsioOutput* a) {
  if (!a || a->dsd_enabled) return 0;
  const AsioLong t = a->sample_type;
  // Float buffers return 0 because they have no integer code, the same answer as for DSD.
  return t == ASIOSTInt16LSB ? 16 : t == ASIOSTInt24LSB ? 24 : t == ASIOSTInt32LSB ? 32 : 0;
}

bool AsioOutput_WaitForBufferSwitch(AsioOutput* a, int timeout_ms) {
  if (!a || !a->buffer_switch_event) return false;
  return PlatformEvent_Wait(a->buffer_switch_event, timeout_ms) == 0;
}

int AsioOutput_GetDSDStatus(AsioOutput* a, int* dsd_enabled, int* dsd_rate, int* sample_rate, int* channels,
                            int* is_running) {
  if (!a) return 0;
  if (dsd_enabled) *dsd_enabled = a->dsd_enabled;
  if (dsd_rate) *dsd_rate = a->dsd_rate;
  // In DSD modes the bit clock is reported in place of the PCM sample rate.
  if (sample_rate) *sample_rate = a->dsd_enabled ? a->dsd_bitclock : a->sample_rate.load();
  if (channels) *channels = a->channels;
  if (is_running) *is_running = a->running.load();
  // Returns 1 only for running native DSD (mode 1). DoP (mode 2) returns 0 and is seen only
  // through dsd_enabled.
  return a->dsd_enabled == 1 && a->running.load() ? 1 : 0;
}
