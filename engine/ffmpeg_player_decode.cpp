// FFmpegPlayer: the decoder thread, the conversion of decoded frames to the
// ring's float frames, the PCM ring writes and the end-of-playback test.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/ffmpeg_player_internal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "base/pcm_code.h"
#include "base/process_log.h"
#include "dsp/poly_sinc_xtr_mp.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Longest wait of the decoder on the ring; every flag change that concerns
// it wakes it earlier.
constexpr int kWaitMs = 20;

// One channel of a decoded frame into interleaved float. `stride` is the
// distance between two samples of the channel in the source.
template <typename T>
void channel_to_float(const T* src, int stride, int n, float* dst, int ch, float scale, float offset) {
  for (int i = 0; i < n; i++) dst[(size_t)i * ch] = ((float)src[(size_t)i * stride] + offset) * scale;
}

}  // namespace

int ffp_io_interrupt_cb(void* opaque) {
  FFmpegPlayer* p = static_cast<FFmpegPlayer*>(opaque);
  return p && (p->io_abort.load() || p->quit_abort.load()) ? 1 : 0;
}

// ---- downmix and sample formats -----------------------------------------------

void ffp_downmix_to_stereo(float* pcm, int frames, int channels) {
  if (!pcm || frames <= 0 || channels <= 2) return;
  const float k7 = 0.7071f, k5 = 0.5f;
  for (int i = 0; i < frames; i++) {
    const float* s = pcm + (size_t)i * channels;
    float l = s[0], r = s[1];
    switch (channels) {
      case 3:
        l += k7 * s[2];
        r += k7 * s[2];
        break;
      case 4:
        l += k7 * s[2];
        r += k7 * s[3];
        break;
      case 5: {
        float m = k5 * (s[2] + s[3] + s[4]);
        l += m;
        r += m;
        break;
      }
      case 6:  // FL FR FC LFE SL SR: LFE is dropped
        l += k7 * (s[2] + s[4]);
        r += k7 * (s[2] + s[5]);
        break;
      case 7: {
        float m = k5 * (s[2] + s[3] + s[4] + s[5] + s[6]);
        l += m;
        r += m;
        break;
      }
      case 8:  // FL FR FC LFE BL BR SL SR
        l += k7 * (s[2] + s[4]) + k5 * s[6];
        r += k7 * (s[2] + s[5]) + k5 * s[7];
        break;
      default: {
        float m = 0.0f;
        for (int c = 2; c < channels; c++) m += s[c];
        l += k5 * m;
        r += k5 * m;
        break;
      }
    }
    // Frame i's stereo pair lands at or before its own start, so reading
    // frame i+1 afterwards still sees untouched samples.
    pcm[(size_t)i * 2] = l;
    pcm[(size_t)i * 2 + 1] = r;
  }
}

int ffp_frame_to_float(const AVFrame* f, int fallback_channels, int out_channels, float* out) {
  if (!f || !out || out_channels < 1 || out_channels > 2) return -1;
  int ch = f->ch_layout.nb_channels;
  if (ch < 1) ch = fallback_channels >= 1 ? fallback_channels : 2;
  const int n = f->nb_samples;
  if (n <= 0) return 0;
  const AVSampleFormat fmt = (AVSampleFormat)f->format;
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  for (int c = 0; c < ch; c++) {
    const uint8_t* base = planar ? f->extended_data[c] : f->extended_data[0];
    const int stride = planar ? 1 : ch;
    const int first = planar ? 0 : c;
    float* dst = out + c;
    switch (av_get_packed_sample_fmt(fmt)) {
      case AV_SAMPLE_FMT_U8:
        channel_to_float(reinterpret_cast<const uint8_t*>(base) + first, stride, n, dst, ch, 1.0f / 128.0f, -128.0f);
        break;
      // Codes at the one sample scale (base/pcm_code.h), exact in float.
      case AV_SAMPLE_FMT_S16:
        channel_to_float(reinterpret_cast<const int16_t*>(base) + first, stride, n, dst, ch,
                         (float)(1.0 / pcm_code_scale(16)), 0.0f);
        break;
      case AV_SAMPLE_FMT_S32:
        channel_to_float(reinterpret_cast<const int32_t*>(base) + first, stride, n, dst, ch,
                         (float)(1.0 / pcm_code_scale(32)), 0.0f);
        break;
      case AV_SAMPLE_FMT_S64: {
        const int64_t* s = reinterpret_cast<const int64_t*>(base) + first;
        for (int i = 0; i < n; i++) dst[(size_t)i * ch] = (float)((double)s[(size_t)i * stride] * 0x1p-63);
        break;
      }
      case AV_SAMPLE_FMT_FLT:
        channel_to_float(reinterpret_cast<const float*>(base) + first, stride, n, dst, ch, 1.0f, 0.0f);
        break;
      case AV_SAMPLE_FMT_DBL: {
        const double* s = reinterpret_cast<const double*>(base) + first;
        for (int i = 0; i < n; i++) dst[(size_t)i * ch] = (float)s[(size_t)i * stride];
        break;
      }
      default:
        return -1;
    }
  }
  if (ch > 2) {
    ffp_downmix_to_stereo(out, n, ch);
    ch = 2;
  }
  if (ch == 2 && out_channels == 1) {
    for (int i = 0; i < n; i++) out[i] = 0.5f * (out[2 * (size_t)i] + out[2 * (size_t)i + 1]);
  } else if (ch == 1 && out_channels == 2) {
    for (int i = n - 1; i >= 0; i--) out[2 * (size_t)i] = out[2 * (size_t)i + 1] = out[i];
  }
  return n;
}

void ffp_arm_sample_skip(FFmpegPlayer* p, int64_t us) {
  if (!p->fmt_ctx || p->stream_index < 0 || p->stream_index >= (int)p->fmt_ctx->nb_streams) return;
  // Rounded down, as the position counters are.
  p->skip_until_pts = av_rescale_q_rnd(us, AVRational{1, AV_TIME_BASE}, p->fmt_ctx->streams[p->stream_index]->time_base,
                                       AV_ROUND_DOWN);
  p->skip_active = true;
}

// ---- ring ------------------------------------------------------------------------

void ffp_ring_reset(FFmpegPlayer* p, int64_t consumed_frames, int64_t position_ms) {
  p->position_base_ms = position_ms;
  ffp_heard_reset(p, consumed_frames);
  PcmRing_Reset(p->ring, ffp_ring_channels_for(p, p->play_mode.load()), consumed_frames, position_ms);
}

// Writes `frames` ring frames, waiting for room; gives up when the decoder is
// stopped, a seek or drain starts, or the ring moved on to a newer generation
// (then nothing of this block reaches it). Returns the frames written.
// `ch` is the block's channel count: a ring of the same generation has it.
static int ring_write(FFmpegPlayer* p, const float* src, int frames, int ch, uint32_t gen) {
  int written = 0;
  for (;;) {
    const uint64_t ticket = PcmRing_Ticket(p->ring);
    if (!p->decode_running || p->seeking || p->ring_drain_pending) break;
    const int w = PcmRing_Write(p->ring, src + (size_t)written * ch, frames - written, gen);
    if (w < 0) break;
    written += w;
    if (written >= frames) break;
    PcmRing_WaitSpace(p->ring, std::min(frames - written, kFfpFeedChunk), ticket, kWaitMs);
  }
  return written;
}

bool FFmpegPlayer_IsEof(FFmpegPlayer* p) {
  if (!p || (!p->eof_reached && !p->decode_failed)) return false;
  // The exclusive feed reports its own end: an empty ring alone would miss
  // the block it is still converting and writing.
  if (p->wasapi_feed_active && p->wasapi_out) return p->wasapi_eof_drained.load();
  if (p->asio_pcm_active && p->asio_out) return ffp_asio_is_eof(p);
  // The receiver still plays what it holds when the ring runs dry.
  if (p->output_device == FFP_ROUTE_BRIDGE && ffp_bridge_open(p)) return ffp_bridge_is_eof(p);
  // The VX DAC's last frames are pushed out after the ring ran dry.
  return PcmRing_Pending(p->ring) <= 0 && (p->vx_tail.load() <= 0 || p->seeking);
}

// ---- decoder thread ----------------------------------------------------------------

namespace {

enum class Step { kBlock, kSkip, kEof, kError, kFatal };

struct DecodeState {
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<float> blk;  // converted frames of one packet, ring channels
  std::vector<float> rs;   // resampler output
  std::vector<float> fam;  // the block at the DSD converter's rate
  int blk_frames = 0;
  int blk_ch = 2;            // the ring channels the block was made for
  int blk_src_channels = 0;  // channels of the decoded frames, before the downmix
  int errors = 0;
  unsigned planar_blocks = 0;
  unsigned resampled_blocks = 0;
  int64_t grow_step = 0;  // most bytes one packet read took from a growing file
  // Where the last resume of a growing file found the demuxer and the file.
  int64_t resumed_at = -1, resumed_size = -1;
};

// Reads one packet and decodes it into st.blk. Runs entirely under dec_cs,
// so a seek or a mode switch never meets the thread inside FFmpeg.
Step read_packet(FFmpegPlayer* p, DecodeState& st, uint32_t* gen) {
  std::lock_guard<std::mutex> dec(p->dec_cs);
  if (p->seeking || !p->decode_running) return Step::kSkip;
  *gen = PcmRing_Generation(p->ring);
  st.blk_frames = 0;
  if (p->first_pkt) {
    // The packet Load read to know the file has audio comes first.
    av_packet_move_ref(st.pkt, p->first_pkt);
    av_packet_free(&p->first_pkt);
  } else if (av_read_frame(p->fmt_ctx, st.pkt) < 0) {
    return Step::kEof;
  }
  if (st.pkt->stream_index != p->stream_index) {
    av_packet_unref(st.pkt);
    return Step::kSkip;
  }
  int ret = avcodec_send_packet(p->dec_ctx, st.pkt);
  av_packet_unref(st.pkt);
  if (ret < 0 && ret != AVERROR(EAGAIN)) {
    char err[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(ret, err, sizeof err);
    ffp_logf("[Decode] avcodec_send_packet failed: %d (%s)", ret, err);
    ffp_logf("[Decode]   codec=%s, rate=%d, ch=%d, fmt=%d", p->dec_ctx->codec ? p->dec_ctx->codec->name : "?",
             p->dec_ctx->sample_rate, p->dec_ctx->ch_layout.nb_channels, (int)p->dec_ctx->sample_fmt);
    if (++st.errors > 100) {
      ffp_logf("[Decode] Too many consecutive errors, aborting decode");
      return Step::kFatal;
    }
    return Step::kError;
  }
  const int out_ch = PcmRing_Channels(p->ring);  // changes only with a reset, which needs dec_cs
  st.blk_ch = out_ch;
  for (;;) {
    ret = avcodec_receive_frame(p->dec_ctx, st.frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) {
      ffp_logf("[Decode] avcodec_receive_frame failed: %d", ret);
      break;
    }
    const int n = st.frame->nb_samples;
    const int fch = std::max(st.frame->ch_layout.nb_channels, 1);
    st.blk_src_channels = fch;
    if (av_sample_fmt_is_planar((AVSampleFormat)st.frame->format) &&
        av_get_packed_sample_fmt((AVSampleFormat)st.frame->format) == AV_SAMPLE_FMT_FLT) {
      if (st.planar_blocks++ % 1000 == 0)
        ffp_logf("[Decode] FLTP planar format, converting to interleaved (throttled /1000)");
    }
    int64_t skip = 0;
    if (p->skip_active && n > 0) {
      const int64_t pts = st.frame->best_effort_timestamp;
      const int rate = st.frame->sample_rate > 0 ? st.frame->sample_rate : p->src_rate;
      if (pts != AV_NOPTS_VALUE)
        skip = av_rescale_q(p->skip_until_pts - pts, p->fmt_ctx->streams[p->stream_index]->time_base,
                            AVRational{1, rate});
      if (skip < n) p->skip_active = false;
      skip = std::clamp<int64_t>(skip, 0, n);
    }
    if (n > skip) {
      size_t need = ((size_t)st.blk_frames + (size_t)n) * (size_t)std::max(fch, out_ch);
      if (st.blk.size() < need) st.blk.resize(need);
      float* dst = st.blk.data() + (size_t)st.blk_frames * out_ch;
      int got = ffp_frame_to_float(st.frame, p->src_channels, out_ch, dst);
      if (got < 0) {
        ffp_logf("[Decode] Unsupported format: %d", st.frame->format);
      } else {
        if (skip > 0) std::memmove(dst, dst + skip * out_ch, (size_t)(got - skip) * out_ch * sizeof(float));
        st.blk_frames += got - (int)skip;
      }
    }
    av_frame_unref(st.frame);
  }
  st.errors = 0;
  return Step::kBlock;
}

// Resamples (when the mode asks for it) and writes one decoded block.
void write_block(FFmpegPlayer* p, DecodeState& st, uint32_t gen) {
  int n = st.blk_frames;
  if (n <= 0) return;
  const int ch = st.blk_ch;
  if ((p->decoded_frame_count.load() % 200) == 0 && st.blk_src_channels > 2)
    ffp_logf("[Decode] %dch source → stereo downmix", st.blk_src_channels);
  p->decoded_frame_count += n;
  if (p->play_mode.load() == FFP_MODE_DSD && ch == 2) {
    // A source of another rate family is brought to the DSD converter's
    // rate here, so the ring holds frames the converter takes as they are.
    std::lock_guard<std::mutex> lk(p->poly_cs);
    const int target = p->p2d_src_rate.load();
    if (p->p2d_swr && target > 0 && target != p->src_rate && p->p2d_swr_in == p->src_rate) {
      if (PcmRing_Generation(p->ring) != gen) return;
      const int cap = (int)((int64_t)n * target / p->src_rate) + 64;
      if (st.fam.size() < (size_t)cap * 2) st.fam.resize((size_t)cap * 2);
      const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(st.blk.data())};
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(st.fam.data())};
      const int k = swr_convert(p->p2d_swr, out, cap, in, n);
      if ((p->decoded_frame_count.load() - n) % 200 == 0)
        ffp_logf("[Decode] %dHz → %dHz (DSD 44.1k-family SRC)", p->src_rate, target);
      if (k <= 0) return;
      if (st.blk.size() < (size_t)k * 2) st.blk.resize((size_t)k * 2);
      std::memcpy(st.blk.data(), st.fam.data(), (size_t)k * 2 * sizeof(float));
      n = k;
    }
  }
  int produced = 0;
  bool resampled = false;
  {
    std::lock_guard<std::mutex> lk(p->poly_cs);
    const int out_rate = p->output_rate.load();
    if (p->play_mode.load() > 0 && p->poly && out_rate != p->src_rate) {
      if (PcmRing_Generation(p->ring) != gen) return;  // the stream moved on: stale input
      resampled = true;
      double r = (p->src_rate > 0 && out_rate > 0) ? (double)out_rate / p->src_rate : 2.0;
      r = std::clamp(r, 0.1, 8.0);
      size_t cap = (size_t)(n * r) + 4096;
      if (st.rs.size() < cap * ch) st.rs.resize(cap * ch);
      size_t in_off = 0;
      while (in_off < (size_t)n) {
        size_t used = 0, gen_frames = 0;
        if ((size_t)produced >= cap) {
          cap += 4096;
          st.rs.resize(cap * ch);
        }
        if (PolySincXtrMp_Process(p->poly, st.blk.data() + in_off * ch, (size_t)n - in_off,
                                  st.rs.data() + (size_t)produced * ch, cap - (size_t)produced, &used,
                                  &gen_frames) != 0)
          break;
        in_off += used;
        produced += (int)gen_frames;
        if (used == 0 && gen_frames == 0) break;
      }
      if (st.resampled_blocks++ % 200 == 0)
        ffp_logf("[Decode-P] nsamples=%d in_used=%zu out_gen=%d outmax=%zu ring=%d/%d", n, in_off, produced, cap,
                 PcmRing_Pending(p->ring), PcmRing_Capacity(p->ring));
    }
  }
  if (resampled) {
    int w = ring_write(p, st.rs.data(), produced, ch, gen);
    if (w < produced) ffp_logf("[Decode] poly write abandoned at %d/%d (seek/stop/drain)", w, produced);
  } else {
    ring_write(p, st.blk.data(), n, ch, gen);
  }
}

// End of the file: the resampler's tail, then the end flag, unless a seek
// moved the stream meanwhile. Returns false when a seek got in first.
bool reach_eof(FFmpegPlayer* p, uint32_t gen, uint32_t* parked_gen) {
  ffp_logf("[Decode] av_read_frame returned EOF");
  static float out_buf[16384];
  size_t got = 0;
  {
    std::lock_guard<std::mutex> lk(p->poly_cs);
    if (p->play_mode.load() > 0 && p->poly && PcmRing_Generation(p->ring) == gen)
      PolySincXtrMp_Flush(p->poly, out_buf, 16384 / (size_t)std::max(p->src_channels, 1), &got);
    // The DSD-family resampler holds the last few frames of the file.
    if (p->play_mode.load() == FFP_MODE_DSD && p->p2d_swr && PcmRing_Generation(p->ring) == gen) {
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(out_buf)};
      int k = swr_convert(p->p2d_swr, out, 8192, nullptr, 0);
      got = k > 0 ? (size_t)k : 0;
    }
  }
  if (got > 0) {
    const int n = PcmRing_Write(p->ring, out_buf, (int)got, gen);
    if (n >= 0) ffp_logf("[Decode] Flushed %d frames from poly resampler", n);
  }
  {
    std::lock_guard<std::mutex> dec(p->dec_cs);
    if (p->seeking || PcmRing_Generation(p->ring) != gen) return false;
    // A file still being downloaded has not reached its real end.
    if (p->src_rate > 0 && !p->growing_file) p->end_ms = p->decoded_frame_count.load() * 1000 / p->src_rate;
    p->eof_reached = true;
    *parked_gen = gen;
  }
  ffp_wake(p);  // a consumer waiting for frames learns there are no more
  return true;
}

enum class Park { kStop, kGrew, kWoken };

// Bytes of the file the demuxer has read so far.
int64_t bytes_read(FFmpegPlayer* p) {
  std::lock_guard<std::mutex> dec(p->dec_cs);
  return (p->fmt_ctx && p->fmt_ctx->pb) ? p->fmt_ctx->pb->pos : 0;
}

// Where the demuxer reads next, in bytes.
int64_t demux_tell(FFmpegPlayer* p) {
  std::lock_guard<std::mutex> dec(p->dec_cs);
  return (p->fmt_ctx && p->fmt_ctx->pb) ? avio_tell(p->fmt_ctx->pb) : 0;
}

// A file that is still being downloaded is read only while more of it lies
// ahead than one packet read can take: a read that met the end of what has
// arrived would end a packet there (the parser hands over half a frame, a
// PCM packet ends inside a sample) and the stream would never line up again.
// The lead is twice the most one read has taken, at least 64 KiB and twice
// the largest frame the file announces. Once the file is complete (the mark
// cleared) it is read to its end.
int64_t growing_lead(FFmpegPlayer* p, const DecodeState& st) {
  int64_t lead = std::max<int64_t>(65536, 2 * st.grow_step);
  std::lock_guard<std::mutex> dec(p->dec_cs);
  if (!p->fmt_ctx || p->stream_index < 0 || (unsigned)p->stream_index >= p->fmt_ctx->nb_streams) return lead;
  const AVCodecParameters* par = p->fmt_ctx->streams[p->stream_index]->codecpar;
  if (par->codec_id == AV_CODEC_ID_FLAC && par->extradata && par->extradata_size >= 34) {
    const uint8_t* e = par->extradata;  // STREAMINFO: the largest frame in bytes 7..9
    lead = std::max<int64_t>(lead, 2 * (((int64_t)e[7] << 16) | ((int64_t)e[8] << 8) | e[9]));
  }
  return lead;
}

bool growing_needs_more(FFmpegPlayer* p, const DecodeState& st) {
  if (!p->growing_file || !p->filename) return false;
  struct stat sb;
  if (stat(p->filename, &sb) != 0) return false;
  return (int64_t)sb.st_size - bytes_read(p) < growing_lead(p, st);
}

// Parked at the end of the file: a wake (seek, resume, stop) ends the wait at
// once; a growing file is looked at every 20 ms. A resume whose read took
// nothing (the engine's I/O given up for a quit, a read error) waits for the
// file to grow past where it was, or it would spin read, end, resume.
Park park_at_eof(FFmpegPlayer* p, DecodeState& st) {
  for (;;) {
    const uint64_t ticket = PcmRing_Ticket(p->ring);
    if (!p->decode_running || !p->eof_reached) break;
    struct stat sb;
    if (!p->growing_file || !p->filename || stat(p->filename, &sb) != 0) {
      PcmRing_WaitWake(p->ring, ticket, 20);
      continue;
    }
    // Compared with what the demuxer has read, not with an earlier size, so
    // bytes that arrived between the end-of-file read and this look are not
    // left waiting for the next growth.
    int64_t size = (int64_t)sb.st_size;
    p->growing_last_size = size;
    const int64_t at = bytes_read(p);
    if (size <= at || (at == st.resumed_at && size <= st.resumed_size)) {
      PcmRing_WaitWake(p->ring, ticket, 20);
      continue;
    }
    {
      std::lock_guard<std::mutex> dec(p->dec_cs);
      if (!p->eof_reached) break;  // woken meanwhile
      if (p->fmt_ctx && p->fmt_ctx->pb) p->fmt_ctx->pb->eof_reached = 0;
      p->eof_reached = false;
    }
    st.resumed_at = at;
    st.resumed_size = size;
    ffp_logf("[Decode] growing file: %lld bytes - resuming read", (long long)size);
    return p->decode_running ? Park::kGrew : Park::kStop;
  }
  return p->decode_running ? Park::kWoken : Park::kStop;
}

}  // namespace

void decode_thread_func(FFmpegPlayer* p) {
  ffp_logf("[Decode] Thread started, decode_running=%d", p->decode_running ? 1 : 0);
  DecodeState st;
  st.frame = av_frame_alloc();
  st.pkt = av_packet_alloc();
  if (!st.frame || !st.pkt) {
    ffp_logf("[Decode] Failed to allocate frame/packet");
    av_frame_free(&st.frame);
    av_packet_free(&st.pkt);
    p->decode_end.mark();
    return;
  }
  while (p->decode_running) {
    const uint64_t ticket = PcmRing_Ticket(p->ring);
    if (p->seeking || p->ring_drain_pending) {
      PcmRing_WaitWake(p->ring, ticket, kWaitMs);
      continue;
    }
    int need = 16384;
    {
      std::lock_guard<std::mutex> lk(p->poly_cs);
      const int out_rate = p->output_rate.load();
      if (p->play_mode.load() > 0 && p->poly && out_rate != p->src_rate && p->src_rate > 0)
        need = (int)(std::min((double)out_rate / p->src_rate, 8.0) * 8192) + 8192;
    }
    if (PcmRing_Space(p->ring) < need) {
      PcmRing_WaitSpace(p->ring, need, ticket, kWaitMs);
      continue;
    }
    const bool growing = p->growing_file != 0;
    if (growing && growing_needs_more(p, st)) {
      PcmRing_WaitWake(p->ring, ticket, kWaitMs);
      continue;
    }
    const int64_t at = growing ? demux_tell(p) : 0;
    uint32_t gen = 0;
    Step s = read_packet(p, st, &gen);
    if (growing) st.grow_step = std::max(st.grow_step, demux_tell(p) - at);
    if (s == Step::kSkip) continue;
    if (s == Step::kError) {
      sleep_ms(1);
      continue;
    }
    if (s == Step::kFatal) {
      // The track ends here (reported once the ring has played out).
      p->decode_failed = true;
      ffp_wake(p);
      break;
    }
    if (s == Step::kBlock) {
      write_block(p, st, gen);
      continue;
    }
    // End of file.
    uint32_t parked_gen = 0;
    if (!reach_eof(p, gen, &parked_gen)) continue;
    Park how = park_at_eof(p, st);
    if (how == Park::kStop) break;
    if (how == Park::kGrew) continue;
    ffp_logf("[Decode] Resuming from wait, seeking to position %lldms", (long long)PcmRing_PositionMs(p->ring));
    if (p->seeking || PcmRing_Generation(p->ring) != parked_gen) {
      // The main thread moved the stream itself.
      ffp_logf("[Decode] Main thread seeking, will skip our own seek");
      continue;
    }
    bool ok;
    {
      std::lock_guard<std::mutex> dec(p->dec_cs);
      if (p->seeking || PcmRing_Generation(p->ring) != parked_gen) continue;
      int64_t us = PcmRing_PositionMs(p->ring) * 1000;
      ok = av_seek_frame(p->fmt_ctx, -1, us, AVSEEK_FLAG_BACKWARD) >= 0 ||
           av_seek_frame(p->fmt_ctx, p->stream_index,
                         av_rescale_q(us, AVRational{1, AV_TIME_BASE}, p->fmt_ctx->streams[p->stream_index]->time_base),
                         AVSEEK_FLAG_BACKWARD) >= 0;
      if (ok) {
        avcodec_flush_buffers(p->dec_ctx);
        ffp_arm_sample_skip(p, us);
      }
    }
    if (!ok) {
      ffp_logf("[Decode] Resume seek failed, exiting");
      p->decode_failed = true;
      ffp_wake(p);
      break;
    }
    {
      std::lock_guard<std::mutex> lk(p->poly_cs);
      PolySincXtrMp_Reset(p->poly);
    }
    st.errors = 0;
  }
  av_frame_free(&st.frame);
  av_packet_free(&st.pkt);
  ffp_logf("[Decode] Thread exiting");
  p->decode_end.mark();
}

bool ffp_decoder_start(FFmpegPlayer* p) {
  if (p->decode_thread.joinable()) ffp_decoder_stop(p, "Play");
  p->decode_end.arm();
  p->decode_running = true;
  try {
    p->decode_thread = std::thread(decode_thread_func, p);
  } catch (...) {
    p->decode_running = false;
    p->decode_end.mark();
    return false;
  }
  return true;
}

void ffp_decoder_stop(FFmpegPlayer* p, const char* who) {
  p->decode_running = false;
  ffp_wake(p);
  if (!p->decode_thread.joinable()) return;
  p->io_abort = 1;
  if (!p->decode_end.wait_for(3000))
    ffp_logf("[FFmpeg] WARN: decode thread slow to exit on %s, waiting (io_abort set)", who);
  p->decode_thread.join();
}
