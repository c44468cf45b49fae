/*
 * Reads a DSD file through libavformat and delivers it either as resampled PCM or as raw bits at
 * +-1.0. For PCM, DsdFile_Read empties pcm_buf and calls fill_pcm to decode, resample and lift
 * more; the resampler is made when the first decoded frame arrives. DsdFile_ReadDSD bypasses the
 * decoder and unpacks packets itself. Both take packets from one demuxer, so a packet consumed by
 * one path is missing from the other until DsdFile_Seek restarts both. Reading, seeking and rate
 * changes hold the mutex cs, while the getters read atomics or values fixed at open.
 */
#include "dsd/hq_dsd.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "base/process_log.h"
#include "dsd/dsd_file_header.h"
#include "dsd/dsd_header_internal.h"
#include "dsp/closed_form_xtr.h"

namespace {

// Frames, not samples: pcm_buf holds this many times the channel count, and a plane in swr_planes
// holds this many floats.
constexpr int kPcmBufFrames = 16384;
constexpr int kMaxChannels = 8;
constexpr int kCfxInFrames = 32768;
constexpr int kPrerollSteps = 4;
// A pre-roll step reads at most one packet, so a queue of the same length can keep them all.
constexpr int kRawQueue = kPrerollSteps;

// Maps a byte to its mirror image, 0x01 to 0x80. DsdFile_Open fills it through call_once before a
// DsdFile exists that could use it.
uint8_t g_bitrev[256];
std::once_flag g_bitrev_once;
// Indexed by the bit value: 0 becomes -1.0 and 1 becomes +1.0.
const float kDsdLevel[2] = {-1.0f, 1.0f};

void fill_bitrev() {
  for (int i = 0; i < 256; i++) {
    uint8_t b = (uint8_t)i, r = 0;
    for (int k = 0; k < 8; k++) r = (uint8_t)(r | (((b >> k) & 1) << (7 - k)));
    g_bitrev[i] = r;
  }
}

bool is_raw_dsd_codec(int id) {
  return id == AV_CODEC_ID_DSD_LSBF || id == AV_CODEC_ID_DSD_MSBF || id == AV_CODEC_ID_DSD_LSBF_PLANAR ||
         id == AV_CODEC_ID_DSD_MSBF_PLANAR;
}

// Copies at most 255 bytes, never cutting a UTF-8 character.
void copy_tag(char* dst, const char* src) {
  size_t n = std::strlen(src);
  if (n > 255) {
    // dst needs 256 bytes. If a two-byte character covers bytes 254 and 255, src[255] is a
    // continuation byte, n steps back to 254 and the character is left out whole.
    n = 255;
    while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
  }
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

// State of one open file. The swr_, cfx and pcm_ fields serve the PCM path, the raw_ fields the
// bit path. Created value-initialised, so pointers start out null and free_all can run after a
// failure at any stage of opening.
struct DsdFile {
  AVFormatContext* fmt_ctx;
  AVCodecContext* dec_ctx;
  // At most one of swr and cfx is set. Both are null before the first decoded frame and after a
  // failed rebuild.
  SwrContext* swr;
  int audio_stream_idx;
  AVPacket* pkt;
  AVFrame* frame;
  float* pcm_buf;
  int pcm_buf_capacity;
  // Frames still to be handed out, starting at pcm_buf_read_pos. The buffer is refilled once this
  // reaches 0, from its beginning.
  int pcm_buf_available;
  int pcm_buf_read_pos;
  float* swr_planes[kMaxChannels];  // per-channel output of libswresample
  // Used as bytes per second and channel: the bit clock is 8 times this, so 352800 stands for
  // 2822400 bits per second.
  int dsd_rate;
  // Rate of the decoded frames fed to the resampler; 0 until the first frame has come.
  int swr_src_rate;
  std::atomic<int> channels;
  // The rate in which positions and lengths are counted. DsdFile_SetOutputRate can move it away
  // from mixer_rate, which is the rate the resampler produces.
  std::atomic<int> output_rate;
  int mixer_rate;
  int resampler_quality;
  ClosedFormXtr* cfx;
  float* cfx_in;
  int cfx_in_cap;
  // Read by the getters without the lock.
  std::atomic<int64_t> total_pcm_frames;
  uint64_t header_bits;   // bits per channel by the header (0: unknown, as for DST)
  uint32_t header_rate;   // the header's bit clock
  // Counts frames times channels: after 1000 stereo frames it holds 2000. DsdFile_GetPosition
  // divides the channels out again.
  std::atomic<int64_t> current_pcm_frames;
  int64_t raw_pos_rem;  // bits x counting rate not yet counted as a frame
  // Set when the PCM path can produce nothing more, though pcm_buf may still hold frames. eof_flag
  // follows later, when a read comes back short or empty.
  int eof_drained;
  int initialized;
  std::atomic<int> eof_flag;
  std::mutex cs;
  int cs_initialized;
  char title[256];
  char artist[256];
  int codec_id;
  int is_planar;
  int is_lsbf;
  // Points into raw_pkt and is valid just while raw_have_packet is set.
  const uint8_t* raw_pkt_data;
  int raw_pkt_size;
  int raw_bytes_per_ch;
  // Next bit to deliver, counted per channel from the start of the packet; it carries over when a
  // read ends inside a packet.
  int raw_bit_pos;
  int raw_have_packet;
  AVPacket* raw_pkt;
  int raw_eof;
  int raw_refused_logged;
  // Packets the seek pre-roll read, kept for the raw reader.
  AVPacket* raw_queue[kRawQueue];
  int raw_queue_len;
  int64_t raw_seek_byte;  // byte per channel the raw reader resumes at, -1 none
};

namespace {

// Leaves swr and cfx null, which resample_frame and DsdFile_UpdateMixerRate take as having no
// resampler.
void free_resampler(DsdFile* f) {
  swr_free(&f->swr);
  ClosedFormXtr_Destroy(f->cfx);
  f->cfx = nullptr;
  std::free(f->cfx_in);
  f->cfx_in = nullptr;
  f->cfx_in_cap = 0;
}

// Drops the current packet and the queued ones but keeps the raw_pkt shell, which next_raw_packet
// fills again.
void release_raw(DsdFile* f) {
  if (f->raw_have_packet) av_packet_unref(f->raw_pkt);
  f->raw_have_packet = 0;
  f->raw_pkt_data = nullptr;
  f->raw_pkt_size = 0;
  for (int i = 0; i < f->raw_queue_len; i++) av_packet_free(&f->raw_queue[i]);
  f->raw_queue_len = 0;
}

void free_all(DsdFile* f) {
  release_raw(f);
  std::free(f->pcm_buf);
  for (int c = 0; c < kMaxChannels; c++) std::free(f->swr_planes[c]);
  av_frame_free(&f->frame);
  av_packet_free(&f->pkt);
  av_packet_free(&f->raw_pkt);
  free_resampler(f);
  avcodec_free_context(&f->dec_ctx);
  if (f->fmt_ctx) avformat_close_input(&f->fmt_ctx);
  delete f;
}

AVStream* audio_stream(DsdFile* f) { return f->fmt_ctx->streams[f->audio_stream_idx]; }

// Length in frames at the given rate, or -1 when unknown. 28224000 header bits at 2822400 Hz last
// 10 seconds, which is 960000 frames at 96000 Hz.
int64_t length_at(DsdFile* f, int rate) {
  // The header knows the length exactly; the demuxer may only estimate it.
  if (f->header_bits > 0 && f->header_rate > 0 && rate > 0)
    return (int64_t)(f->header_bits * (uint64_t)rate / f->header_rate);
  const AVStream* st = audio_stream(f);
  if (st->duration > 0 && st->time_base.den > 0)
    return (int64_t)((double)rate * (double)st->duration * st->time_base.num / st->time_base.den + 0.5);
  return -1;
}

// Has to run between allocating the context and swr_init, since libswresample builds its filter
// from these options at init. A tier outside 0 to 2 uses the sizes of tier 0.
void apply_tier_options(DsdFile* f) {
  static const int sizes[3] = {192, 256, 512};
  static const double betas[3] = {9.0, 12.0, 16.0};
  const int q = f->resampler_quality >= 0 && f->resampler_quality <= 2 ? f->resampler_quality : 0;
  int bad = 0;
  // Selects the Kaiser window, without which kaiser_beta has no effect. A rejected option leads to
  // a warning, not to a failed setup.
  bad |= av_opt_set_int(f->swr, "filter_type", 2, 0) < 0;
  bad |= av_opt_set_int(f->swr, "filter_size", sizes[q], 0) < 0;
  bad |= av_opt_set_double(f->swr, "kaiser_beta", betas[q], 0) < 0;
  bad |= av_opt_set_double(f->swr, "cutoff", 0.95, 0) < 0;
  bad |= av_opt_set_double(f->swr, "dither_scale", 0.0, 0) < 0;
  if (bad)
    write_logf("[SRC] WARN swr option rejected (quality=%d), swr defaults apply", f->resampler_quality);
  else
    write_logf("[SRC] tier=%d engine=swr size=%d beta=%.1f cutoff=%.2f", q, sizes[q], betas[q], 0.95);
}

// The closed-form tier when it applies; true when cfx is in place.
bool try_cfx(DsdFile* f, int src_rate) {
  if (f->resampler_quality != 2 || src_rate <= 0 || f->mixer_rate <= 0 || f->channels <= 0) return false;
  ClosedFormXtr* cx = ClosedFormXtr_Create(src_rate, f->mixer_rate, (unsigned)f->channels);
  if (!cx) {
    write_logf("[SRC] tier=2 engine=swr (cf-refused: ratio/phase budget)");
    return false;
  }
  // The converter is stored in the file after its input buffer exists, so cfx is not set without
  // cfx_in.
  f->cfx_in = static_cast<float*>(std::malloc(sizeof(float) * kCfxInFrames * (size_t)f->channels));
  if (!f->cfx_in) {
    ClosedFormXtr_Destroy(cx);
    return false;
  }
  f->cfx = cx;
  f->cfx_in_cap = kCfxInFrames;
  write_logf("[SRC] tier=2 engine=cfx %d -> %d Hz ch=%d", src_rate, f->mixer_rate, f->channels.load());
  return true;
}

// libswresample from planar float (or the given format) at src_rate to
// planar float at the mixer rate. Returns false, with no context left, when
// it cannot be set up.
bool build_swr(DsdFile* f, const AVChannelLayout* in_layout, AVSampleFormat in_fmt, int src_rate) {
  AVChannelLayout out_layout, def_in;
  av_channel_layout_default(&out_layout, f->channels);
  av_channel_layout_default(&def_in, f->channels);
  // The caller's layout counts when it is specified and matches the channel count; otherwise the
  // default layout for that count stands in.
  const AVChannelLayout* inl =
      in_layout && in_layout->nb_channels == f->channels && in_layout->order != AV_CHANNEL_ORDER_UNSPEC
          ? in_layout
          : &def_in;
  AVChannelLayout in_copy;
  av_channel_layout_copy(&in_copy, inl);
  int r = swr_alloc_set_opts2(&f->swr, &out_layout, AV_SAMPLE_FMT_FLTP, f->mixer_rate, &in_copy, in_fmt, src_rate,
                              0, nullptr);
  av_channel_layout_uninit(&in_copy);
  if (r >= 0 && f->swr) {
    apply_tier_options(f);
    r = swr_init(f->swr);
  }
  av_channel_layout_uninit(&out_layout);
  av_channel_layout_uninit(&def_in);
  if (r < 0 || !f->swr) {
    // swr_free also nulls the pointer, so a context that failed to initialise is not mistaken for
    // a working one.
    swr_free(&f->swr);
    return false;
  }
  return true;
}

// Rebuilds the resampler at the current mixer rate; false when no resampler
// could be made.
bool rebuild_resampler(DsdFile* f) {
  free_resampler(f);
  // Prefers the rate seen on the first decoded frame, then the rate found at open, then a
  // constant.
  int src = f->swr_src_rate >= 1 ? f->swr_src_rate : f->dsd_rate >= 1 ? f->dsd_rate : 2822400;
  if (try_cfx(f, src)) return true;
  return build_swr(f, nullptr, AV_SAMPLE_FMT_FLTP, src);
}

// Clears both end marks as well, so reading can resume after a seek or rebuild. A caller that
// wants the stream to end must set eof_drained after this call.
void drop_pcm(DsdFile* f) {
  f->pcm_buf_available = f->pcm_buf_read_pos = 0;
  f->eof_drained = f->eof_flag = 0;
}

void lift_block(float* x, size_t n) {
  for (size_t i = 0; i < n; i++) x[i] = DsdFile_Lift(x[i]);
}

// Copies count frames from frame index first into interleaved order. Channels the frame lacks, and
// sample formats other than the two float ones, come out as silence.
void interleave_from_frame(const AVFrame* fr, int channels, int first, int count, float* dst) {
  const bool planar = fr->format == AV_SAMPLE_FMT_FLTP;
  for (int i = 0; i < count; i++)
    for (int c = 0; c < channels; c++) {
      float v = 0.0f;
      if (planar) {
        if (c < fr->ch_layout.nb_channels) v = ((const float*)fr->extended_data[c])[first + i];
      } else if (fr->format == AV_SAMPLE_FMT_FLT) {
        const int fch = fr->ch_layout.nb_channels;
        if (c < fch) v = ((const float*)fr->extended_data[0])[(size_t)(first + i) * fch + c];
      }
      dst[(size_t)i * channels + c] = v;
    }
}

// Resamples one decoded frame into pcm_buf.
void resample_frame(DsdFile* f) {
  const int ch = f->channels;
  if (f->cfx) {
    int first = 0;
    while (first < f->frame->nb_samples && f->pcm_buf_available < f->pcm_buf_capacity) {
      const int n = std::min(f->cfx_in_cap, f->frame->nb_samples - first);
      interleave_from_frame(f->frame, ch, first, n, f->cfx_in);
      size_t used = 0, made = 0;
      ClosedFormXtr_Process(f->cfx, f->cfx_in, (size_t)n, f->pcm_buf + (size_t)f->pcm_buf_available * ch,
                            (size_t)(f->pcm_buf_capacity - f->pcm_buf_available), &used, &made);
      f->pcm_buf_available += (int)made;
      // Without input consumed the loop would make no progress, so it stops here.
      if (used == 0) break;
      first += (int)used;
    }
    f->pcm_buf_read_pos = 0;
    return;
  }
  if (!f->swr) {
    // A missing resampler ends the stream; otherwise fill_pcm would run through the rest of the
    // file without output.
    f->eof_drained = 1;
    return;
  }
  // Upper bound for the output, counting samples still held in the resampler. With 100 held and
  // 4704 new at 352800 Hz, 4804 * 96000 / 352800 = 1307.2, rounded up to 1308.
  int64_t want = av_rescale_rnd(swr_get_delay(f->swr, f->swr_src_rate) + f->frame->nb_samples, f->mixer_rate,
                                f->swr_src_rate, AV_ROUND_UP);
  // libswresample keeps whatever does not fit and returns it in a later call.
  if (want > f->pcm_buf_capacity) want = f->pcm_buf_capacity;
  uint8_t* planes[kMaxChannels];
  for (int c = 0; c < ch; c++) planes[c] = (uint8_t*)f->swr_planes[c];
  const int got = swr_convert(f->swr, planes, (int)want, (const uint8_t**)f->frame->extended_data,
                              f->frame->nb_samples);
  if (got > 0) {
    const int n = std::min(got, f->pcm_buf_capacity);
    for (int i = 0; i < n; i++)
      for (int c = 0; c < ch; c++) f->pcm_buf[(size_t)i * ch + c] = f->swr_planes[c][i];
    f->pcm_buf_available = n;
    f->pcm_buf_read_pos = 0;
  }
}

// Fetches the tail the resampler still holds once the decoder has ended. pcm_buf is empty at this
// point, so writing from its start loses nothing.
void drain_resampler(DsdFile* f) {
  const int ch = f->channels;
  if (f->cfx) {
    size_t made = 0;
    if (ClosedFormXtr_Flush(f->cfx, f->pcm_buf, (size_t)f->pcm_buf_capacity, &made) == 0 && made > 0) {
      f->pcm_buf_available = (int)made;
      f->pcm_buf_read_pos = 0;
    }
  } else if (f->swr) {
    uint8_t* planes[kMaxChannels];
    for (int c = 0; c < ch; c++) planes[c] = (uint8_t*)f->swr_planes[c];
    // Null input asks libswresample to flush. The request is limited to 8192 samples over the
    // channels together, 4096 frames for stereo.
    const int got = swr_convert(f->swr, planes, std::min(8192 / ch, f->pcm_buf_capacity), nullptr, 0);
    if (got > 0) {
      for (int i = 0; i < got; i++)
        for (int c = 0; c < ch; c++) f->pcm_buf[(size_t)i * ch + c] = f->swr_planes[c][i];
      f->pcm_buf_available = got;
      f->pcm_buf_read_pos = 0;
    }
  }
  // fill_pcm leaves its loop right after the drain and skips its own lift, so the tail is lifted
  // here.
  if (f->pcm_buf_available > 0) lift_block(f->pcm_buf, (size_t)f->pcm_buf_available * ch);
}

bool first_frame(DsdFile* f) {
  // Set before the resampler is built, so a failed build is not attempted again for later frames;
  // resample_frame then ends the stream.
  f->initialized = 1;
  f->swr_src_rate = f->frame->sample_rate >= 1 ? f->frame->sample_rate : f->dsd_rate >= 1 ? f->dsd_rate : 352800;
  char line[512];
  std::snprintf(line, sizeof line, "[DSD] First frame: frame->sample_rate=%d, dsd_rate=%d, swr_src_rate=%d, channels=%d",
                f->frame->sample_rate, f->dsd_rate, f->swr_src_rate, f->channels.load());
  std::fprintf(stderr, "%s\n", line);
  const int fch = f->frame->ch_layout.nb_channels;
  if (fch > 0 && fch <= kMaxChannels) f->channels = fch;
  if (!try_cfx(f, f->swr_src_rate)) {
    const AVSampleFormat fmt = f->frame->format == AV_SAMPLE_FMT_FLT || f->frame->format == AV_SAMPLE_FMT_FLTP
                                   ? (AVSampleFormat)f->frame->format
                                   : AV_SAMPLE_FMT_FLTP;
    if (!build_swr(f, &f->frame->ch_layout, fmt, f->swr_src_rate)) return false;
  }
  const int64_t len = length_at(f, f->mixer_rate);
  if (len >= 0) f->total_pcm_frames = len;
  return true;
}

// Runs until pcm_buf holds something or eof_drained is set. It asks the decoder first and reads a
// packet when the decoder wants input, so a packet that yields several frames is used up before
// the next is read.
void fill_pcm(DsdFile* f) {
  while (f->pcm_buf_available == 0 && !f->eof_drained) {
    const int r = avcodec_receive_frame(f->dec_ctx, f->frame);
    if (r == AVERROR(EAGAIN)) {
      const int rr = av_read_frame(f->fmt_ctx, f->pkt);
      if (rr == AVERROR_EOF) {
        // The null packet starts draining: the decoder returns what it still holds and then
        // AVERROR_EOF, which leads to drain_resampler.
        avcodec_send_packet(f->dec_ctx, nullptr);
        continue;
      }
      if (rr < 0) {
        f->eof_drained = 1;
        break;
      }
      if (f->pkt->stream_index == f->audio_stream_idx) avcodec_send_packet(f->dec_ctx, f->pkt);
      av_packet_unref(f->pkt);
      continue;
    }
    if (r == AVERROR_EOF) {
      drain_resampler(f);
      f->eof_drained = 1;
      break;
    }
    if (r < 0) {
      f->eof_drained = 1;
      break;
    }
    if (!f->initialized && !first_frame(f)) {
      av_frame_unref(f->frame);
      f->eof_drained = 1;
      break;
    }
    if (f->frame->ch_layout.nb_channels > f->channels || f->frame->ch_layout.nb_channels > kMaxChannels) {
      // A stream that grows channels mid-file would overrun the planes.
      av_frame_unref(f->frame);
      f->eof_drained = 1;
      break;
    }
    resample_frame(f);
    av_frame_unref(f->frame);
    // The buffer was empty when this round began, so no sample is lifted twice.
    if (f->pcm_buf_available > 0) lift_block(f->pcm_buf, (size_t)f->pcm_buf_available * f->channels);
  }
}

// Takes the next audio packet for the raw reader: the pre-roll's first, then
// the demuxer's. False at the end or on a read error.
bool next_raw_packet(DsdFile* f) {
  // Moves the oldest queued packet into raw_pkt, frees the emptied shell and closes the gap, which
  // keeps stream order.
  if (f->raw_queue_len > 0) {
    av_packet_move_ref(f->raw_pkt, f->raw_queue[0]);
    av_packet_free(&f->raw_queue[0]);
    for (int i = 1; i < f->raw_queue_len; i++) f->raw_queue[i - 1] = f->raw_queue[i];
    f->raw_queue_len--;
    return true;
  }
  for (;;) {
    if (av_read_frame(f->fmt_ctx, f->raw_pkt) < 0) return false;
    if (f->raw_pkt->stream_index == f->audio_stream_idx) return true;
    av_packet_unref(f->raw_pkt);
  }
}

}  // namespace

// Raises the level by 4 dB and bends the peaks. The knee is 1 / kGain, where y is 1.0, and the
// tanh part starts there with the same value and slope (0.05 * 20 = 1). An input of 0.5 gives
// 0.792, 0.7 gives about 1.049; the result stays within +-1.05, so it can pass 1.0.
float DsdFile_Lift(float x) {
  constexpr float kGain = 1.5848932f;
  constexpr float kKnee = 0.6309573f;
  float y = kGain * x;
  if (x > kKnee)
    y = 1.0f + 0.05f * std::tanh(20.0f * (y - 1.0f));
  else if (x < -kKnee)
    y = -1.0f + 0.05f * std::tanh(20.0f * (y + 1.0f));
  return y;
}

// The header is checked before FFmpeg sees the file. Once f exists, a failure sets an error text,
// releases everything through free_all and returns null; on success the caller owns f until
// DsdFile_Close.
DsdFile* DsdFile_Open(const char* path, int mixer_rate) {
  dsd_clear_error();
  if (!path) return nullptr;
  if (mixer_rate <= 0) mixer_rate = 96000;
  DsdFileHeader header;
  if (!dsd_check_header_path(path, &header)) return nullptr;
  DsdFile* f = new (std::nothrow) DsdFile();
  if (!f) return nullptr;
  f->audio_stream_idx = -1;
  f->mixer_rate = f->output_rate = mixer_rate;
  // 0 is a valid byte to resume at, so -1 means that no seek is pending.
  f->raw_seek_byte = -1;
  if (!header.is_dst) {
    f->header_bits = header.bytes_per_channel * 8;
    f->header_rate = header.sample_rate;
  }
  const int probe = DsdFile_ProbeRate(path);

  // Local files only: the "file:" prefix keeps names such as "http:x" or
  // "concat:a|b" a plain file name, and the whitelists stop any demuxer from
  // opening further resources.
  const std::string url = std::string("file:") + path;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "format_whitelist", "dsf,iff", 0);
  int r = avformat_open_input(&f->fmt_ctx, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    f->fmt_ctx = nullptr;
    dsd_set_error("FFmpeg cannot open '%s'", path);
    free_all(f);
    return nullptr;
  }
  if (avformat_find_stream_info(f->fmt_ctx, nullptr) < 0) {
    dsd_set_error("no stream information in '%s'", path);
    free_all(f);
    return nullptr;
  }
  for (unsigned i = 0; i < f->fmt_ctx->nb_streams; i++)
    if (f->fmt_ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      f->audio_stream_idx = (int)i;
      break;
    }
  if (f->audio_stream_idx < 0) {
    dsd_set_error("no audio stream in '%s'", path);
    free_all(f);
    return nullptr;
  }
  AVStream* st = audio_stream(f);
  const AVCodecParameters* par = st->codecpar;
  const int stream_ch = par->ch_layout.nb_channels;
  if (stream_ch > kMaxChannels) {
    dsd_set_error("%d channels: at most %d are supported", stream_ch, kMaxChannels);
    free_all(f);
    return nullptr;
  }
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  f->dec_ctx = dec ? avcodec_alloc_context3(dec) : nullptr;
  if (!f->dec_ctx || avcodec_parameters_to_context(f->dec_ctx, par) < 0) {
    dsd_set_error("no decoder for codec %d", (int)par->codec_id);
    free_all(f);
    return nullptr;
  }
  // Without a channel order the decoder gets the default layout for its own count, else for the
  // stream's count, else stereo.
  if (f->dec_ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->dec_ctx->ch_layout.nb_channels == 0) {
    const int n = f->dec_ctx->ch_layout.nb_channels >= 1 ? f->dec_ctx->ch_layout.nb_channels
                  : stream_ch >= 1                      ? stream_ch
                                                        : 2;
    av_channel_layout_uninit(&f->dec_ctx->ch_layout);
    av_channel_layout_default(&f->dec_ctx->ch_layout, n);
  }
  if (avcodec_open2(f->dec_ctx, dec, nullptr) < 0) {
    dsd_set_error("decoder for codec %d cannot be opened", (int)par->codec_id);
    free_all(f);
    return nullptr;
  }
  f->channels = f->dec_ctx->ch_layout.nb_channels >= 1 ? f->dec_ctx->ch_layout.nb_channels : 2;
  // Checked again because opening the decoder can change the count, and the plane arrays have room
  // for kMaxChannels.
  if (f->channels > kMaxChannels) {
    dsd_set_error("%d channels: at most %d are supported", f->channels.load(), kMaxChannels);
    free_all(f);
    return nullptr;
  }
  f->codec_id = (int)par->codec_id;
  // For codecs that are not raw DSD these two flags mean nothing; DsdFile_ReadDSD refuses those
  // before using them.
  f->is_lsbf = !(f->codec_id == AV_CODEC_ID_DSD_MSBF || f->codec_id == AV_CODEC_ID_DSD_MSBF_PLANAR);
  f->is_planar = !(f->codec_id == AV_CODEC_ID_DSD_LSBF || f->codec_id == AV_CODEC_ID_DSD_MSBF);
  std::call_once(g_bitrev_once, fill_bitrev);
  f->raw_pkt = av_packet_alloc();
  std::fprintf(stderr, "[DSD-RAW] codec_id=%d planar=%d lsbf=%d ch=%d\n", f->codec_id, f->is_planar, f->is_lsbf,
               f->channels.load());

  const int64_t len = length_at(f, f->mixer_rate);
  if (len >= 0) f->total_pcm_frames = len;

  // Takes the probed rate if usable. Otherwise the stream's sample rate is considered when the
  // probe gave 0, then the bit rate: 5644800 bits per second in stereo, divided by 2 * 8, gives
  // 352800. The last resort is 352800.
  if (probe >= 1 && probe != 8) {
    f->dsd_rate = probe;
  } else {
    const int sr = par->sample_rate;
    int v = 0;
    if (probe == 0 && sr > 2822400) v = sr / 8;
    else if (probe == 0 && sr >= 1 && sr != 8) v = sr;
    if (v == 0 && par->bit_rate >= 1 && f->channels >= 1) {
      const int64_t b = par->bit_rate / (f->channels * 8);
      if (b >= 1 && b != 8 && b <= INT32_MAX) v = (int)b;
    }
    f->dsd_rate = v ? v : 352800;
  }
  char line[512];
  std::snprintf(line, sizeof line, "[DSD] DsdFile_Open: path=%s, codecpar->sample_rate=%d, dsd_rate=%d", path,
                par->sample_rate, f->dsd_rate);
  std::fprintf(stderr, "%s\n", line);

  f->pkt = av_packet_alloc();
  f->frame = av_frame_alloc();
  f->pcm_buf_capacity = kPcmBufFrames;
  f->pcm_buf = static_cast<float*>(std::malloc(sizeof(float) * kPcmBufFrames * (size_t)f->channels));
  bool ok = f->raw_pkt && f->pkt && f->frame && f->pcm_buf;
  // Stops at the first failed allocation; planes not reached stay null, which free accepts.
  for (int c = 0; ok && c < f->channels; c++) {
    f->swr_planes[c] = static_cast<float*>(std::malloc(sizeof(float) * kPcmBufFrames));
    ok = f->swr_planes[c] != nullptr;
  }
  if (!ok) {
    dsd_set_error("out of memory");
    free_all(f);
    return nullptr;
  }
  f->cs_initialized = 1;

  const AVDictionaryEntry* e;
  // Container tags come first; the stream's tags fill just the fields left empty.
  if (f->fmt_ctx->metadata) {
    if ((e = av_dict_get(f->fmt_ctx->metadata, "title", nullptr, 0))) copy_tag(f->title, e->value);
    if ((e = av_dict_get(f->fmt_ctx->metadata, "artist", nullptr, 0))) copy_tag(f->artist, e->value);
  }
  if (st->metadata) {
    if (!f->title[0] && (e = av_dict_get(st->metadata, "title", nullptr, 0))) copy_tag(f->title, e->value);
    if (!f->artist[0] && (e = av_dict_get(st->metadata, "artist", nullptr, 0))) copy_tag(f->artist, e->value);
  }
  return f;
}

// The mutex must be free when free_all deletes it. Taking it waits for a call already inside, but
// the caller has to make sure that no new call starts.
void DsdFile_Close(DsdFile* f) {
  if (!f) return;
  if (f->cs_initialized) {
    // A reader still inside finishes first.
    f->cs.lock();
    f->cs.unlock();
  }
  free_all(f);
}

// Returns fewer frames than asked just at the end of the stream. A read that takes exactly the
// last frames returns the full count, and eof_flag is set by the next one.
int DsdFile_Read(DsdFile* f, float* pcm, int frames) {
  if (!f || !pcm || frames <= 0) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  const int ch = f->channels;
  int done = 0;
  while (done < frames) {
    if (f->pcm_buf_available == 0 && !f->eof_drained) fill_pcm(f);
    if (f->pcm_buf_available == 0 && f->eof_drained) {
      f->eof_flag = 1;
      break;
    }
    if (f->pcm_buf_available == 0) continue;
    const int n = std::min(f->pcm_buf_available, frames - done);
    std::memcpy(pcm + (size_t)done * ch, f->pcm_buf + (size_t)f->pcm_buf_read_pos * ch, sizeof(float) * (size_t)n * ch);
    f->pcm_buf_read_pos += n;
    f->pcm_buf_available -= n;
    done += n;
  }
  f->current_pcm_frames += (int64_t)done * ch;
  return done;
}

// Writes interleaved bits, earliest first, and returns the number per channel: 0 at the end, -1
// for a codec that is not raw DSD. Decoder and resampler are not involved.
int DsdFile_ReadDSD(DsdFile* f, float* dsd_bits, int max_dsd_frames) {
  if (!f || !dsd_bits || max_dsd_frames < 1) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  if (!is_raw_dsd_codec(f->codec_id)) {
    // DST or any other coding is not a bit stream: never pass it off as one.
    dsd_set_error("raw DSD read refused: codec %s (%d) is not uncompressed DSD", avcodec_get_name((AVCodecID)f->codec_id),
              f->codec_id);
    if (!f->raw_refused_logged) {
      f->raw_refused_logged = 1;
      write_logf("[DSD-RAW] %s", DsdFile_GetLastError());
    }
    return -1;
  }
  const int ch = f->channels >= 1 ? f->channels.load() : 2;
  int produced = 0;
  while (produced < max_dsd_frames) {
    if (!f->raw_have_packet) {
      if (f->raw_eof) break;
      if (!next_raw_packet(f)) {
        // Stays set until a seek, so later calls do not go back to the demuxer.
        f->raw_eof = 1;
        break;
      }
      f->raw_pkt_data = f->raw_pkt->data;
      f->raw_pkt_size = f->raw_pkt->size;
      f->raw_bytes_per_ch = f->raw_pkt_size / ch;
      f->raw_bit_pos = 0;
      f->raw_have_packet = 1;
      if (f->raw_seek_byte >= 0) {
        // First packet after a seek: resume at the sought byte, not at the
        // start of the packet the demuxer landed on.
        const AVStream* st = audio_stream(f);
        if (f->raw_pkt->pts != AV_NOPTS_VALUE && f->dsd_rate > 0) {
          // Converts the timestamp to bytes per channel, the unit of raw_seek_byte.
          const int64_t start = av_rescale_q(f->raw_pkt->pts, st->time_base, AVRational{1, f->dsd_rate});
          const int64_t skip = f->raw_seek_byte - start;
          // The packet ends before the target, so it is dropped and raw_seek_byte stays pending
          // for the next one.
          if (skip >= f->raw_bytes_per_ch) {
            av_packet_unref(f->raw_pkt);
            f->raw_have_packet = 0;
            continue;
          }
          // The target lies inside this packet: 100 bytes in means starting at bit 800.
          if (skip > 0) f->raw_bit_pos = (int)(skip * 8);
        }
        f->raw_seek_byte = -1;
      }
    }
    const int total_bits = f->raw_bytes_per_ch * 8;
    const uint8_t* d = f->raw_pkt_data;
    const int bpc = f->raw_bytes_per_ch;
    while (f->raw_bit_pos < total_bits && produced < max_dsd_frames) {
      const int b = f->raw_bit_pos;
      // Whole bytes go the quick way when the position is aligned and 8 frames fit. A request for
      // 20 bits takes two bytes and 4 single bits; the next call takes single bits up to bit 24
      // and is aligned again.
      if ((b & 7) == 0 && max_dsd_frames - produced >= 8) {
        const int byte = b >> 3;
        for (int c = 0; c < ch; c++) {
          // Planar packets hold one run of bpc bytes per channel; the others alternate channels
          // byte by byte.
          uint8_t v = f->is_planar ? d[(size_t)c * bpc + byte] : d[(size_t)byte * ch + c];
          // LSB-first bytes are mirrored, so the earliest bit is in bit 7 for both orders and one
          // extraction serves both.
          if (f->is_lsbf) v = g_bitrev[v];
          float* out = dsd_bits + (size_t)produced * ch + c;
          for (int k = 0; k < 8; k++) out[(size_t)k * ch] = kDsdLevel[(v >> (7 - k)) & 1];
        }
        produced += 8;
        f->raw_bit_pos += 8;
      } else {
        const int byte = b >> 3;
        for (int c = 0; c < ch; c++) {
          uint8_t v = f->is_planar ? d[(size_t)c * bpc + byte] : d[(size_t)byte * ch + c];
          if (f->is_lsbf) v = g_bitrev[v];
          dsd_bits[(size_t)produced * ch + c] = kDsdLevel[(v >> (7 - (b & 7))) & 1];
        }
        produced += 1;
        f->raw_bit_pos += 1;
      }
    }
    if (f->raw_bit_pos >= total_bits) {
      av_packet_unref(f->raw_pkt);
      f->raw_have_packet = 0;
      f->raw_pkt_data = nullptr;
    }
  }
  if (produced == 0) {
    f->eof_flag = 1;
    return 0;
  }
  if (f->output_rate > 0) {
    // Exact running count: the remainder carries to the next call, so the
    // position never drifts behind the bits delivered.
    const int64_t B = f->dsd_rate >= 1 ? (int64_t)f->dsd_rate * 8 : 2822400;
    // With 4096 bits a call, 96000 Hz and B = 2822400, a call is worth 139.32 frames. Four calls
    // add 139, 139, 139 and 140, together 557; cutting each off without the remainder would give
    // 556.
    f->raw_pos_rem += (int64_t)produced * f->output_rate;
    const int64_t adv = f->raw_pos_rem / B;
    f->raw_pos_rem -= adv * B;
    f->current_pcm_frames += adv * ch;
  }
  return produced;
}

// Takes a frame number at output_rate and restarts both paths there. If the demuxer cannot seek,
// -1 is returned with the position unchanged, but buffered data and pending packets are gone.
int DsdFile_Seek(DsdFile* f, int64_t frame) {
  if (!f || frame < 0) return -1;
  std::lock_guard<std::mutex> lock(f->cs);
  AVStream* st = audio_stream(f);
  const int R = f->output_rate > 0 ? f->output_rate.load() : 1;
  const int D = f->dsd_rate >= 1 ? f->dsd_rate : 352800;
  int64_t t = AV_NOPTS_VALUE;
  if (st->time_base.num >= 1 && st->time_base.den >= 1) t = av_rescale_q(frame, AVRational{1, R}, st->time_base);
  if (t == AV_NOPTS_VALUE) t = av_rescale_q(frame, AVRational{1, R}, AVRational{1, D});
  if (t < 0) t = 0;
  std::fprintf(stderr, "[DSD-Seek] frame=%lld src_rate=%d dsd_rate=%d mixer_rate=%d \xE2\x86\x92 pts=%lld\n",
               (long long)frame, R, f->dsd_rate, f->mixer_rate, (long long)t);
  if (st->duration >= 1 && t >= st->duration) t = st->duration - 1;
  // Lands at or before the target; the raw reader covers the remaining distance through
  // raw_seek_byte.
  int r = av_seek_frame(f->fmt_ctx, f->audio_stream_idx, t, AVSEEK_FLAG_BACKWARD);
  // Second try at the target rounded down to a multiple of 32768, for example 98304 for 100000. It
  // is left out when rounding would change nothing or give 0.
  if (r < 0 && t > 32767 && (t & 32767)) r = av_seek_frame(f->fmt_ctx, f->audio_stream_idx, t & ~(int64_t)32767,
                                                         AVSEEK_FLAG_BACKWARD);
  avcodec_flush_buffers(f->dec_ctx);
  if (f->swr) {
    // Closing and initialising again discards the samples held from the old position but keeps the
    // options.
    swr_close(f->swr);
    swr_init(f->swr);
  }
  drop_pcm(f);
  if (f->cfx) ClosedFormXtr_Reset(f->cfx);
  release_raw(f);
  f->raw_eof = 0;
  f->raw_bit_pos = 0;
  f->raw_pos_rem = 0;
  f->raw_seek_byte = -1;
  if (r < 0) return -1;
  f->current_pcm_frames = frame * f->channels;
  // One second into a stream with dsd_rate 352800 is byte 352800 of a channel.
  f->raw_seek_byte = av_rescale_q(t, st->time_base, AVRational{1, D});
  // A step either feeds the decoder one packet or discards one decoded frame.
  for (int step = 0; step < kPrerollSteps; step++) {
    const int rr = avcodec_receive_frame(f->dec_ctx, f->frame);
    if (rr == AVERROR(EAGAIN)) {
      const int pr = av_read_frame(f->fmt_ctx, f->pkt);
      if (pr == AVERROR_EOF) {
        avcodec_send_packet(f->dec_ctx, nullptr);
        continue;
      }
      if (pr < 0) break;
      if (f->pkt->stream_index == f->audio_stream_idx) {
        avcodec_send_packet(f->dec_ctx, f->pkt);
        // The raw reader gets these packets too; without them it would
        // resume later than the position reported.
        if (f->raw_queue_len < kRawQueue) {
          // The new reference keeps the payload alive after pkt is released below.
          AVPacket* keep = av_packet_alloc();
          if (keep && av_packet_ref(keep, f->pkt) == 0)
            f->raw_queue[f->raw_queue_len++] = keep;
          else
            av_packet_free(&keep);
        }
      }
      av_packet_unref(f->pkt);
      continue;
    }
    if (rr < 0) break;
    av_frame_unref(f->frame);
  }
  return 0;
}

// Changes how position and length are counted and leaves the resampler alone. Position 48000 at
// 96000 Hz becomes 44100 at 88200 Hz, both half a second.
void DsdFile_SetOutputRate(DsdFile* f, int output_rate) {
  if (!f || output_rate <= 0) return;
  std::lock_guard<std::mutex> lock(f->cs);
  if (output_rate == f->output_rate) return;
  const int old = f->output_rate;
  // The position keeps its time at the new counting rate.
  if (old > 0 && f->channels > 0) {
    const int64_t pos = f->current_pcm_frames / f->channels;
    f->current_pcm_frames = av_rescale(pos, output_rate, old) * f->channels;
  }
  // The remainder was scaled by the old rate and has no meaning at the new one.
  f->raw_pos_rem = 0;
  f->output_rate = output_rate;
  const int64_t len = length_at(f, output_rate);
  if (len >= 0) f->total_pcm_frames = len;
}

// Before the first decoded frame this just stores the rate, and first_frame builds the resampler
// from it. Returns -1 when a rebuild fails, otherwise 0.
int DsdFile_UpdateMixerRate(DsdFile* f, int new_mixer_rate) {
  if (!f || new_mixer_rate <= 0) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  // An unchanged rate without a resampler goes on, which gives a failed build another try.
  if (new_mixer_rate == f->mixer_rate && (f->swr || f->cfx)) return 0;
  const int old = f->output_rate;
  if (old > 0 && f->channels > 0 && old != new_mixer_rate) {
    const int64_t pos = f->current_pcm_frames / f->channels;
    f->current_pcm_frames = av_rescale(pos, new_mixer_rate, old) * f->channels;
  }
  f->raw_pos_rem = 0;
  f->mixer_rate = f->output_rate = new_mixer_rate;
  free_resampler(f);
  int result = 0;
  if (f->initialized && f->dsd_rate > 0 && !rebuild_resampler(f)) {
    dsd_set_error("resampler rebuild to %d Hz failed: PCM output ends", new_mixer_rate);
    write_logf("[DSD] %s", DsdFile_GetLastError());
    result = -1;
  }
  const int64_t len = length_at(f, new_mixer_rate);
  if (len >= 0) f->total_pcm_frames = len;
  // Buffered PCM has the old rate. This call also clears eof_drained, so the mark for a failed
  // rebuild has to follow it.
  drop_pcm(f);
  avcodec_flush_buffers(f->dec_ctx);
  // Without a resampler the next fill step ends the stream instead of
  // quietly converting nothing.
  if (result < 0) f->eof_drained = 1;
  return result;
}

// A tier outside 0 to 2 becomes 0. Before the first decoded frame the tier is just stored;
// afterwards the resampler is rebuilt and buffered PCM dropped.
int DsdFile_SetResamplerQuality(DsdFile* f, int quality) {
  if (!f) return 0;
  std::lock_guard<std::mutex> lock(f->cs);
  if (quality < 0 || quality > 2) quality = 0;
  if (quality == f->resampler_quality) return 0;
  f->resampler_quality = quality;
  if (!f->initialized) return 0;
  int result = 0;
  if (!rebuild_resampler(f)) {
    dsd_set_error("resampler rebuild for tier %d failed: PCM output ends", quality);
    write_logf("[DSD] %s", DsdFile_GetLastError());
    result = -1;
  }
  drop_pcm(f);
  avcodec_flush_buffers(f->dec_ctx);
  if (result < 0) f->eof_drained = 1;
  return result;
}

int64_t DsdFile_GetTotalFrames(const DsdFile* f) { return f ? f->total_pcm_frames.load() : 0; }
int64_t DsdFile_GetPosition(const DsdFile* f) {
  return f && f->channels > 0 ? f->current_pcm_frames.load() / f->channels.load() : 0;
}
int64_t DsdFile_GetBytePos(const DsdFile* f) { return f ? f->current_pcm_frames.load() : 0; }
// Read without the lock because dsd_rate is written during open alone; the same holds for
// codec_id, title and artist.
int DsdFile_GetDsdRate(const DsdFile* f) { return f ? f->dsd_rate : 0; }
int DsdFile_GetSampleRate(const DsdFile* f) { return f ? f->output_rate.load() : 0; }
int DsdFile_GetChannels(const DsdFile* f) { return f ? f->channels.load() : 0; }
int DsdFile_GetBitDepth(void) { return 1; }
// NULL counts as ended, so a loop that waits for the end stops.
int DsdFile_IsEOF(const DsdFile* f) { return f ? f->eof_flag.load() : 1; }
// The text belongs to the file and is gone after DsdFile_Close.
const char* DsdFile_GetTitle(const DsdFile* f) { return f ? f->title : ""; }
const char* DsdFile_GetArtist(const DsdFile* f) { return f ? f->artist : ""; }
int DsdFile_GetCodecId(const DsdFile* f) { return f ? f->codec_id : 0; }
