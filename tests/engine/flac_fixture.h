// Generated FLAC files for the engine's tests and its benchmark: written
// through FFmpeg's own encoder, no test framework needed.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace ffp_fixtures {

// FLAC through FFmpeg's encoder; `codes` interleaved on the `bits` grid.
inline bool write_flac(const std::string& path, int channels, int rate, int bits, const std::vector<int32_t>& codes) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "flac", path.c_str()) < 0) return false;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
  AVStream* st = avformat_new_stream(oc, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->sample_rate = rate;
  av_channel_layout_default(&enc->ch_layout, channels);
  // 16-bit codes go in as S16; deeper ones need S32, where bits_per_raw_sample tells the encoder
  // how many top bits count.
  enc->sample_fmt = bits > 16 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16;
  enc->bits_per_raw_sample = bits;
  enc->time_base = AVRational{1, rate};
  // Each step needs the one before: opening the encoder fills in the stream parameters that are
  // copied next, and the header is written from those.
  bool ok = codec && st && avcodec_open2(enc, codec, nullptr) >= 0 &&
            avcodec_parameters_from_context(st->codecpar, enc) >= 0 &&
            avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
  AVFrame* fr = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  // Empties the encoder until it wants more input or has ended. Timestamps are rescaled because
  // the muxer may change the stream's time base when it writes the header.
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = 0;
      av_interleaved_write_frame(oc, pkt);
    }
  };
  const int64_t total = (int64_t)codes.size() / channels;
  const int fs = enc->frame_size > 0 ? enc->frame_size : 4096;
  for (int64_t pos = 0; ok && pos < total; pos += fs) {
    // The last block may be short: 10000 frames in blocks of 4096 give 4096, 4096 and 1808.
    int n = (int)std::min<int64_t>(fs, total - pos);
    fr->nb_samples = n;
    // av_frame_unref clears these fields after each block, and av_frame_get_buffer sizes the
    // buffer from them.
    fr->format = enc->sample_fmt;
    fr->sample_rate = rate;
    av_channel_layout_copy(&fr->ch_layout, &enc->ch_layout);
    ok = av_frame_get_buffer(fr, 0) >= 0;
    for (int i = 0; ok && i < n * channels; i++) {
      int32_t c = codes[(size_t)(pos * channels + i)];
      // Codes are moved to the top of the 32-bit sample: at 24 bits, 1 becomes 256 and -1 becomes
      // -256. The unsigned cast keeps the shift of a negative code well defined.
      if (bits > 16)
        reinterpret_cast<int32_t*>(fr->data[0])[i] = (int32_t)((uint32_t)c << (32 - bits));
      else
        reinterpret_cast<int16_t*>(fr->data[0])[i] = (int16_t)c;
    }
    fr->pts = pos;
    if (ok) avcodec_send_frame(enc, fr);
    av_frame_unref(fr);
    drain();
  }
  // A null frame ends the input, so the second drain collects packets the encoder still held.
  avcodec_send_frame(enc, nullptr);
  drain();
  if (ok) av_write_trailer(oc);
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&enc);
  // avformat_free_context does not close the file, so it is closed first, after the trailer.
  if (oc->pb) avio_closep(&oc->pb);
  avformat_free_context(oc);
  return ok;
}

// A 1 kHz tone of amplitude `amp` on the 16-bit grid, every channel alike.
inline std::vector<int32_t> tone_codes(int64_t frames, int rate, int channels, double amp, double hz = 1000.0) {
  std::vector<int32_t> c;
  c.reserve((size_t)(frames * channels));
  for (int64_t n = 0; n < frames; n++) {
    // An `amp` of 1.0 peaks at 32767.
    int32_t v = (int32_t)std::lround(amp * 32767.0 * std::sin(2.0 * M_PI * hz * (double)n / rate));
    for (int k = 0; k < channels; k++) c.push_back(v);
  }
  return c;
}

}  // namespace ffp_fixtures
