// AudioPreprocessor: decode a whole file, double rates up to 48 kHz, keep the
// float samples and a 16-bit WAV image.
#include "engine/audio_preprocessor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include "dsp/poly_sinc_xtr_mp.h"
#include "engine/ffmpeg_player_internal.h"

// The handle owns its resampler and two separate malloc buffers, float samples and WAV image,
// which AudioPreprocessor_Destroy releases. A null poly means samples are stored at the source
// rate. The rule append keeps is pcm_frames <= pcm_capacity, both counted in frames and not in
// samples or bytes.
struct AudioPreprocessor {
  PolySincXtrMpResampler* poly = nullptr;
  int src_rate = 0;
  int output_rate = 0;
  unsigned char* wav_data = nullptr;
  int wav_size = 0;
  float* pcm_buf = nullptr;
  int pcm_capacity = 0;  // frames
  int pcm_frames = 0;
  int channels = 2;
  int bits_per_sample = 16;
  int64_t total_frames = 0;
};

namespace {

// Spare frames added at each growth, so that not every block causes a realloc; also the size of
// one flush in drain.
constexpr int kGrowFrames = 65536;

int never_interrupt(void*) { return 0; }

// The demuxer, decoder, packet and frame of one run, released together.
struct PrepDecoder {
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  // Runs on every way out, including after a half-finished open, so each member may still be null.
  // The format context is closed before the I/O context, so closing the demuxer cannot touch I/O
  // that is already gone.
  ~PrepDecoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    if (fmt) avformat_close_input(&fmt);
    if (io) avio_closep(&io);
  }
};

bool open_input(PrepDecoder* d, const char* filename) {
  if (!filename || !*filename) return false;
  if (!ffp_open_plain_file(filename, 0, never_interrupt, nullptr, &d->io, &d->fmt)) return false;
  // The first audio stream wins. Without one, stream stays -1 and the open fails.
  for (unsigned i = 0; i < d->fmt->nb_streams; i++)
    if (d->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      d->stream = (int)i;
      break;
    }
  return d->stream >= 0;
}

bool open_decoder(PrepDecoder* d) {
  // Probing comes before the parameters are copied into the decoder, because some headers leave
  // fields such as the rate empty.
  if (avformat_find_stream_info(d->fmt, nullptr) < 0) return false;
  const AVCodecParameters* par = d->fmt->streams[d->stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return false;
  d->dec = avcodec_alloc_context3(codec);
  if (!d->dec || avcodec_parameters_to_context(d->dec, par) < 0 || avcodec_open2(d->dec, codec, nullptr) < 0)
    return false;
  d->pkt = av_packet_alloc();
  d->frame = av_frame_alloc();
  return d->pkt && d->frame;
}

// One sample of any decoded format as a float at full scale 1.0.
float sample_at(const uint8_t* base, AVSampleFormat fmt, int index) {
  // Planar formats are folded onto their packed twins, as the caller has already chosen the plane
  // and index. Integers are divided by the size of their negative range: in S16, 16384 gives 0.5
  // and -32768 gives exactly -1.0; in U8, 128 is the midpoint and gives 0.
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: return (base[index] - 128) / 128.0f;
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(base)[index] / 32768.0f;
    case AV_SAMPLE_FMT_S32: return (float)(reinterpret_cast<const int32_t*>(base)[index] / 2147483648.0);
    case AV_SAMPLE_FMT_S64: return (float)(reinterpret_cast<const int64_t*>(base)[index] / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(base)[index];
    case AV_SAMPLE_FMT_DBL: return (float)reinterpret_cast<const double*>(base)[index];
    default: return 0.0f;
  }
}

// A decoded frame as interleaved floats with `channels` channels: a mono
// frame is spread to every channel, extra channels are dropped, missing ones
// are silent.
bool frame_to_float(const AVFrame* f, int channels, std::vector<float>* out) {
  const int n = f->nb_samples;
  const int fch = f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : channels;
  const AVSampleFormat fmt = (AVSampleFormat)f->format;
  if (n <= 0 || av_get_bytes_per_sample(fmt) <= 0) return false;
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  if (planar && fch > AV_NUM_DATA_POINTERS && !f->extended_data) return false;
  try {
    // Filling with zeros first is what makes channels the frame lacks silent, since the loop below
    // skips them.
    out->assign((size_t)n * channels, 0.0f);
  } catch (...) {
    return false;
  }
  for (int c = 0; c < channels; c++) {
    const int src = fch == 1 ? 0 : c;
    if (src >= fch) continue;
    float* dst = out->data() + c;
    if (planar) {
      const uint8_t* plane = f->extended_data[src];
      for (int i = 0; i < n; i++) dst[(size_t)i * channels] = sample_at(plane, fmt, i);
    } else {
      const uint8_t* data = f->extended_data[0];
      // Packed samples step by the frame's own channel count, not the output's: in a stereo frame,
      // i = 3 and src = 1 read index 7.
      for (int i = 0; i < n; i++) dst[(size_t)i * channels] = sample_at(data, fmt, i * fch + src);
    }
  }
  return true;
}

// Frames of 4-byte floats that fit the byte limit: for stereo 524288000 / 8 = 65,536,000.
int64_t max_frames(int channels) { return kPrepMaxBytes / ((int64_t)channels * 4); }

// Appends `frames` frames; with `grow`, makes room first (a failed growth
// keeps the buffer). False when they did not fit.
bool append(AudioPreprocessor* p, const float* in, int64_t frames, bool grow) {
  // An empty block counts as success and returns before in is used, which may be null when it
  // comes from an empty vector.
  if (frames <= 0) return true;
  const int64_t need = (int64_t)p->pcm_frames + frames;
  if (need > p->pcm_capacity && grow) {
    const int64_t want = need + kGrowFrames;
    if (want <= max_frames(p->channels)) {
      if (void* g = std::realloc(p->pcm_buf, (size_t)want * p->channels * sizeof(float))) {
        p->pcm_buf = static_cast<float*>(g);
        p->pcm_capacity = (int)want;
      }
    }
  }
  // A block is stored whole or not at all, so pcm_frames never counts samples that were not
  // copied.
  if (need > p->pcm_capacity) return false;
  std::memcpy(p->pcm_buf + (size_t)p->pcm_frames * p->channels, in, (size_t)frames * p->channels * sizeof(float));
  p->pcm_frames = (int)need;
  return true;
}

// Resamples a block, offering unconsumed input again; appends the result.
void resample_block(AudioPreprocessor* p, const float* in, size_t frames, std::vector<float>* tmp) {
  // The resampler is only created for doubling, so three times the input leaves slack: 1024 frames
  // get room for 3136 where about 2048 are due. The extra 64 helps very small blocks.
  const size_t cap = frames * 3 + 64;
  tmp->resize(cap * p->channels);
  size_t done = 0;
  std::vector<float> all;
  // Each pass resumes at the first unconsumed frame. The pass limit, and the break when nothing
  // was used or made, keep a stalled engine from looping forever.
  for (int guard = 0; done < frames && guard < 64; guard++) {
    size_t used = 0, made = 0;
    if (PolySincXtrMp_Process(p->poly, in + done * p->channels, frames - done, tmp->data(), cap, &used, &made) != 0)
      break;
    all.insert(all.end(), tmp->begin(), tmp->begin() + (ptrdiff_t)(made * p->channels));
    done += used;
    if (used == 0 && made == 0) break;
  }
  append(p, all.data(), (int64_t)(all.size() / p->channels), true);
}

void drain(AudioPreprocessor* p) {
  std::vector<float> tmp((size_t)kGrowFrames * p->channels);
  for (int pass = 0; pass < 8; pass++) {
    size_t made = 0;
    if (PolySincXtrMp_Flush(p->poly, tmp.data(), kGrowFrames, &made) != 0 || made == 0) break;
    // The tail only fills capacity that already exists, as append is told not to grow. Cutting
    // made down to the room keeps the part that fits: with 1,000 frames free and 4,000 made, 1,000
    // are stored.
    const int64_t room = std::min<int64_t>((int64_t)made, (int64_t)p->pcm_capacity - p->pcm_frames);
    append(p, tmp.data(), room, false);
  }
}

// Writing byte by byte gives the little-endian order WAV requires on any host, and needs no
// alignment.
void put_u32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; i++) at[i] = (unsigned char)(v >> (8 * i));
}
void put_u16(unsigned char* at, uint16_t v) {
  at[0] = (unsigned char)v;
  at[1] = (unsigned char)(v >> 8);
}

bool write_image(AudioPreprocessor* p) {
  const int64_t data = (int64_t)p->pcm_frames * p->channels * 2;
  // No samples means no image, which is how a file that decoded to nothing makes creation fail.
  if (p->pcm_frames <= 0 || data <= 0 || data > kPrepMaxBytes) return false;
  p->wav_data = static_cast<unsigned char*>(std::malloc((size_t)data + 44));
  if (!p->wav_data) return false;
  unsigned char* h = p->wav_data;
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 + data - 8. With 400,000 bytes of samples
  // it is 400,036, while wav_size is 400,044.
  put_u32(h + 4, (uint32_t)(data + 36));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, (uint16_t)p->channels);
  put_u32(h + 24, (uint32_t)p->output_rate);
  // Bytes per second: stereo at 96000 Hz gives 2 * 96000 * 2 = 384000.
  put_u32(h + 28, (uint32_t)(p->channels * p->output_rate * 2));
  put_u16(h + 32, (uint16_t)(p->channels * 2));
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, (uint32_t)data);
  unsigned char* s = h + 44;
  const int64_t n = (int64_t)p->pcm_frames * p->channels;
  for (int64_t i = 0; i < n; i++) put_u16(s + 2 * i, (uint16_t)audio_prep_to_s16(p->pcm_buf[i]));
  p->wav_size = (int)(data + 44);
  return true;
}

}  // namespace

int16_t audio_prep_to_s16(float v) {
  // The negated test is true for NaN as well as for values at or below -1, so both are settled
  // before the cast, which is undefined for NaN. Results are symmetric: -1.0 gives -32767, and 0.5
  // gives 16383.
  if (!(v > -1.0f)) v = v != v ? 0.0f : -1.0f;  // NaN is silence
  if (v > 1.0f) v = 1.0f;
  return (int16_t)(v * 32767.0f);
}

AudioPreprocessor* AudioPreprocessor_Create(const char* filename, int target_sample_rate) {
  (void)target_sample_rate;
  PrepDecoder d;
  if (!open_input(&d, filename) || !open_decoder(&d)) return nullptr;
  AudioPreprocessor* p = new (std::nothrow) AudioPreprocessor;
  if (!p) return nullptr;
  const AVCodecParameters* par = d.fmt->streams[d.stream]->codecpar;
  p->src_rate = par->sample_rate > 0 ? par->sample_rate : 0;
  p->channels = par->ch_layout.nb_channels >= 1 ? par->ch_layout.nb_channels : 2;
  const int64_t duration = d.fmt->duration;  // microseconds
  p->output_rate = p->src_rate;
  // 44100 becomes 88200 and 48000 becomes 96000, while 96000 stays as it is. If no resampler is
  // made, output_rate returns to the source rate so that the header matches the samples stored.
  if (p->src_rate <= 48000) {
    p->output_rate = 2 * p->src_rate;
    if (p->src_rate != 0) p->poly = PolySincXtrMp_Create(p->src_rate, p->output_rate, (unsigned)p->channels);
    if (!p->poly) p->output_rate = p->src_rate;
  }
  // Without a usable duration, five minutes are assumed. Otherwise microseconds are cut to
  // milliseconds first: 180 s at 88200 Hz gives 88200 * 180000 / 1000 = 15,876,000 frames.
  int64_t est = (int64_t)p->output_rate * 300;
  if (duration >= 1000 && p->output_rate > 0) est = (int64_t)p->output_rate * (duration / 1000) / 1000;
  // Eight bytes per sample is twice what a float takes, so the buffer holds about double the
  // estimate unless the limit cuts it. That margin matters to the path without a resampler, whose
  // append calls do not grow the buffer.
  const int64_t bytes = std::min<int64_t>(est * p->channels * 8 + 65536, kPrepMaxBytes);
  p->pcm_buf = static_cast<float*>(std::malloc((size_t)bytes));
  p->pcm_capacity = (int)(bytes / ((int64_t)p->channels * 4));
  if (!p->pcm_buf) {
    AudioPreprocessor_Destroy(p);
    return nullptr;
  }
  std::vector<float> samples, tmp;
  // One packet may yield several frames, so the decoder is emptied after each send. The two
  // scratch vectors live outside the lambda so their memory is reused from frame to frame.
  auto take_frames = [&] {
    while (avcodec_receive_frame(d.dec, d.frame) == 0) {
      if (frame_to_float(d.frame, p->channels, &samples)) {
        const size_t frames = samples.size() / p->channels;
        if (p->poly) resample_block(p, samples.data(), frames, &tmp);
        else append(p, samples.data(), (int64_t)frames, false);
      }
      av_frame_unref(d.frame);
    }
  };
  while (av_read_frame(d.fmt, d.pkt) >= 0) {
    // Packets of other streams, and those the decoder refuses, are passed over without ending the
    // run.
    if (d.pkt->stream_index == d.stream && avcodec_send_packet(d.dec, d.pkt) == 0) take_frames();
    av_packet_unref(d.pkt);
  }
  // The null packet makes the decoder hand out the frames it held back. This must come before
  // drain, because those frames still have to go through the resampler.
  if (avcodec_send_packet(d.dec, nullptr) == 0) take_frames();
  if (p->poly) drain(p);
  p->total_frames = p->pcm_frames;
  if (!write_image(p)) {
    AudioPreprocessor_Destroy(p);
    return nullptr;
  }
  return p;
}

bool AudioPreprocessor_NeedsUpsample(const char* filename, int target_sample_rate) {
  (void)target_sample_rate;
  PrepDecoder d;
  if (!open_input(&d, filename)) return false;
  int rate = d.fmt->streams[d.stream]->codecpar->sample_rate;
  // Some demuxers (FLAC) leave the rate to the stream probe: only then is
  // the stream read a little.
  if (rate == 0 && avformat_find_stream_info(d.fmt, nullptr) >= 0) rate = d.fmt->streams[d.stream]->codecpar->sample_rate;
  return rate >= 1 && rate <= 48000;
}

// The size is written even for a null handle, so a caller never reads a stale value.
const unsigned char* AudioPreprocessor_GetWavData(const AudioPreprocessor* prep, int* out_size) {
  if (out_size) *out_size = prep && prep->wav_data ? prep->wav_size : 0;
  return prep ? prep->wav_data : nullptr;
}

const float* AudioPreprocessor_GetPcm(const AudioPreprocessor* prep, int* frames) {
  if (frames) *frames = prep ? prep->pcm_frames : 0;
  return prep ? prep->pcm_buf : nullptr;
}

int AudioPreprocessor_GetSampleRate(const AudioPreprocessor* prep) { return prep ? prep->output_rate : 0; }
int AudioPreprocessor_GetChannels(const AudioPreprocessor* prep) { return prep ? prep->channels : 0; }
int AudioPreprocessor_GetBitsPerSample(const AudioPreprocessor* prep) { return prep ? prep->bits_per_sample : 0; }
int64_t AudioPreprocessor_GetTotalFrames(const AudioPreprocessor* prep) { return prep ? prep->total_frames : 0; }

// Also used by Create on a half-built handle, where poly, wav_data or pcm_buf may be null. The
// buffers come from malloc and realloc and the record from new, so each needs its matching
// release.
void AudioPreprocessor_Destroy(AudioPreprocessor* prep) {
  if (!prep) return;
  PolySincXtrMp_Destroy(prep->poly);
  std::free(prep->wav_data);
  std::free(prep->pcm_buf);
  delete prep;
}
