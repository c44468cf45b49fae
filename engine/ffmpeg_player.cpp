// FFmpegPlayer: the record, creation, loading, getters and the processing
// settings. Transport is in ffmpeg_player_transport.cpp, the decoder thread
// in ffmpeg_player_decode.cpp, the shared route in ffmpeg_player_output.cpp.
#include "engine/ffmpeg_player.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "core/process_log.h"
#include "dsp/hq_dac_upsample.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "platform/sdl3.h"

std::atomic<int> g_output_mode{0};
std::atomic<int> g_wasapi_shared_fallback{0};

// ---- shared rules -------------------------------------------------------------

void ffp_logf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  write_log(buf);
}

float ffp_volume_gain(int percent) {
  if (percent <= 0) return 0.0f;
  if (percent >= 100) return 1.0f;
  float g = (float)percent * 0.01f;
  return g * g;
}

bool ffp_is_441k_family(int rate) {
  return rate == 44100 || rate == 88200 || rate == 176400 || rate == 352800;
}
bool ffp_is_48k_family(int rate) {
  return rate == 48000 || rate == 96000 || rate == 192000 || rate == 384000;
}
bool ffp_is_same_rate_family(int a, int b) {
  return (ffp_is_441k_family(a) && ffp_is_441k_family(b)) || (ffp_is_48k_family(a) && ffp_is_48k_family(b));
}

bool ffp_path_has_protocol(const char* path) {
  if (!path) return false;
  // A scheme is letters, digits, '+', '-', '.' before the first ':' and ahead
  // of any '/'; FFmpeg reads such a prefix as a protocol name. A single
  // letter is a drive, not a scheme.
  size_t n = 0;
  if (!std::isalpha((unsigned char)path[0])) return false;
  while (path[n] && path[n] != ':' && path[n] != '/' && path[n] != '\\') {
    unsigned char c = (unsigned char)path[n];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    n++;
  }
  return path[n] == ':' && n >= 2;
}

bool ffp_demuxer_is_refused(const char* name) {
  if (!name) return true;
  // Playlists, manifests, reference lists, image sequences and scripts: each
  // of these opens further files or URLs named inside the input.
  static const char* const refused[] = {"hls",  "applehttp", "concat", "ffconcat", "dash",  "mpd",
                                        "imf",  "image2",    "sdp",    "rtsp",     "rtp",   "webm_dash_manifest",
                                        "lavfi", "avisynth", "vapoursynth", "tee", "mmsh", "srtp", "nsv_playlist",
                                        "libopenmpt_playlist", "hds", "smoothstreaming", "ffmetadata"};
  std::string n(name);
  // A demuxer name may be a comma list ("mov,mp4,m4a,3gp,3g2,mj2").
  size_t start = 0;
  while (start <= n.size()) {
    size_t comma = n.find(',', start);
    std::string one = n.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    for (const char* r : refused)
      if (one == r) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// Every nested open a demuxer attempts lands here and is refused: the engine
// reads exactly the one file it was given.
static int refuse_nested_open(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**) {
  ffp_logf("[FFmpeg] Refused nested open by the demuxer: %s", url ? url : "(null)");
  return AVERROR(EPERM);
}

// ---- creation ---------------------------------------------------------------------

FFmpegPlayer* FFmpegPlayer_Create() {
  FFmpegPlayer* p = new (std::nothrow) FFmpegPlayer();
  if (!p) return nullptr;
  p->ring_buf = static_cast<float*>(std::calloc((size_t)p->ring_capacity * 2, sizeof(float)));
  if (!p->ring_buf) {
    delete p;
    return nullptr;
  }
  const char* env = std::getenv("VX_WASAPI_EXCLUSIVE");
  if (env && env[0] && std::strcmp(env, "0") != 0) {
    g_output_mode = 1;
    ffp_logf("[FFmpeg] WASAPI EXCLUSIVE requested (VX_WASAPI_EXCLUSIVE=%s)", env);
  }
  ffp_logf("[FFmpeg] FFmpegPlayer_Create: SUCCESS, ring_capacity=%d frames (%.1f sec @ 192kHz)", p->ring_capacity,
           p->ring_capacity / 192000.0);
  return p;
}

void FFmpegPlayer_EnableExclusiveMode() {
  g_output_mode = 1;
  ffp_logf("[FFmpeg] WASAPI EXCLUSIVE requested (--wasapi-exclusive)");
}

int FFmpegPlayer_WasapiSharedFallback() { return g_wasapi_shared_fallback.load(); }

static void close_input(FFmpegPlayer* p) {
  if (p->dec_ctx) avcodec_free_context(&p->dec_ctx);
  if (p->fmt_ctx) avformat_close_input(&p->fmt_ctx);
  // Our own reader is not closed by avformat_close_input.
  if (p->io_ctx) avio_closep(&p->io_ctx);
}

void FFmpegPlayer_Destroy(FFmpegPlayer* p) {
  if (!p) return;
  ffp_logf("[FFmpeg] FFmpegPlayer_Destroy: starting");
  FFmpegPlayer_Stop(p);
  ffp_destroy_sdl_stream(p);
  {
    std::lock_guard<std::mutex> lk(p->hq_dac_cs);
    HqDac_Destroy(p->hq_dac);
    p->hq_dac = nullptr;
  }
  PolySincXtrMp_Destroy(p->poly);
  p->poly = nullptr;
  close_input(p);
  std::free(p->ring_buf);
  std::free(p->cb_buffer);
  std::free(p->cb_f32_buf);
  std::free(p->cb_viz_buf);
  std::free(p->filename);
  delete p;
  ffp_logf("[FFmpeg] FFmpegPlayer_Destroy: DONE");
}

// ---- loading ------------------------------------------------------------------------

// Opens the demuxer on a plain file: our own reader (file protocol only),
// the format probed by us and checked before its header parser runs, and
// nested opens refused.
static bool open_demuxer(FFmpegPlayer* p, const char* path) {
  if (ffp_path_has_protocol(path)) {
    ffp_logf("[FFmpeg] Refused input: '%s' names a protocol or URL, not a file", path);
    return false;
  }
  AVIOInterruptCB icb{ffp_io_interrupt_cb, p};
  // "file:" makes FFmpeg take the whole rest as a file name, colons included.
  std::string url = std::string("file:") + path;
  AVDictionary* io_opts = nullptr;
  av_dict_set(&io_opts, "protocol_whitelist", "file", 0);
  int ret = avio_open2(&p->io_ctx, url.c_str(), AVIO_FLAG_READ, &icb, &io_opts);
  av_dict_free(&io_opts);
  if (ret < 0) {
    ffp_logf("[FFmpeg] avformat_open_input failed");
    return false;
  }
  const AVInputFormat* fmt = nullptr;
  ret = av_probe_input_buffer2(p->io_ctx, &fmt, path, nullptr, 0, 0);
  if (ret < 0 || !fmt) {
    ffp_logf("[FFmpeg] avformat_open_input failed");
    avio_closep(&p->io_ctx);
    return false;
  }
  if ((fmt->flags & AVFMT_NOFILE) || ffp_demuxer_is_refused(fmt->name)) {
    ffp_logf("[FFmpeg] Refused input: format '%s' may open other files or URLs", fmt->name);
    avio_closep(&p->io_ctx);
    return false;
  }
  p->fmt_ctx = avformat_alloc_context();
  if (!p->fmt_ctx) {
    ffp_logf("[FFmpeg] avformat_alloc_context failed");
    avio_closep(&p->io_ctx);
    return false;
  }
  p->fmt_ctx->pb = p->io_ctx;
  p->fmt_ctx->interrupt_callback = icb;
  p->fmt_ctx->io_open = refuse_nested_open;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "enable_drefs", "0", 0);
  ret = avformat_open_input(&p->fmt_ctx, path, fmt, &opts);
  av_dict_free(&opts);
  if (ret < 0) {  // the context is freed by FFmpeg, our reader is not
    ffp_logf("[FFmpeg] avformat_open_input failed");
    p->fmt_ctx = nullptr;
    avio_closep(&p->io_ctx);
    return false;
  }
  return true;
}

// Output rate for the mode in force; sets the VX 8x fields.
static int wanted_output_rate(FFmpegPlayer* p, int mode, bool log) {
  p->vx_8x_active = 0;
  int out = p->src_rate;
  if (mode == FFP_MODE_DSD) {
    if (log) ffp_logf("[FFmpeg] DSD mode: no poly upsampling, output_rate=src_rate");
  } else if (mode == FFP_MODE_HQ || mode == FFP_MODE_HQ_EXCITER) {
    if (p->output_device == FFP_ROUTE_ASIO && p->src_rate < p->target_sample_rate &&
        ffp_is_same_rate_family(p->src_rate, p->target_sample_rate)) {
      p->vx_8x_active = 1;
      p->vx_8x_ratio = p->target_sample_rate / p->src_rate;
      if (log)
        ffp_logf("[VX-8x] Enabled: %dHz → %dHz (%dx) via HqDac internal", p->src_rate, p->target_sample_rate,
                 p->vx_8x_ratio);
    } else {
      out = p->target_sample_rate;
      if (log)
        ffp_logf("[FFmpeg] Target output: %dHz (src=%dHz, ratio=%.2fx)", out, p->src_rate,
                 (double)out / (double)p->src_rate);
    }
  }
  return out;
}

static int hqdac_target_bits(FFmpegPlayer* p, int mode) {
  return (mode == FFP_MODE_DSD || p->src_bit_depth <= 24) ? 24 : p->src_bit_depth;
}

static void build_hqdac(FFmpegPlayer* p, const char* why);

void ffp_build_processing(FFmpegPlayer* p, const char* why) {
  int mode = p->play_mode.load();
  {
    std::lock_guard<std::mutex> lk(p->poly_cs);
    PolySincXtrMp_Destroy(p->poly);
    p->poly = nullptr;
    int out = p->output_rate.load();
    if ((mode == FFP_MODE_HQ || mode == FFP_MODE_HQ_EXCITER) && out != p->src_rate) {
      p->poly = PolySincXtrMp_CreateEx((double)p->src_rate, (double)out, (unsigned)p->src_channels,
                                       (PolySincXtrMpQuality)p->poly_quality);
      if (!p->poly) {
        p->output_rate = p->src_rate;
        ffp_logf("[FFmpeg] Failed to create poly resampler, output at native rate");
      }
    }
  }
  build_hqdac(p, why);
}

static void build_hqdac(FFmpegPlayer* p, const char* why) {
  int mode = p->play_mode.load();
  std::lock_guard<std::mutex> lk(p->hq_dac_cs);
  HqDac_Destroy(p->hq_dac);
  p->hq_dac = HqDac_Create(p->src_channels);
  if (!p->hq_dac) return;
  HqDac_SetSourceFormat(p->hq_dac, p->output_rate.load(), p->src_bit_depth, hqdac_target_bits(p, mode));
  if (mode == FFP_MODE_DSD)
    HqDac_SetSDMConfig(p->hq_dac, p->dsd_rate, p->sdm_mod_type);
  else
    HqDac_SetSDMMode(p->hq_dac, 0);
  HqDac_SetProcMode(p->hq_dac, mode);
  HqDac_SetNSOrder(p->hq_dac, p->ns_order);
  HqDac_SetDitherType(p->hq_dac, p->dither_type);
  HqDac_SetUpsampleRatio(p->hq_dac, p->upsample_ratio);
  HqDac_SetTargetSampleRate(p->hq_dac, p->target_sample_rate);
  HqDac_SetFilterPreset(p->hq_dac, p->poly_quality);
  ffp_logf("[SRC] HqDac filter preset restored after %s: %d", why, p->poly_quality);
  if (p->vx_8x_active) {
    HqDac_SetVX8xMode(p->hq_dac, 1, p->vx_8x_ratio);
    ffp_logf("[VX-8x] HqDac VX8x mode activated (ratio=%d)", p->vx_8x_ratio);
  }
}

bool FFmpegPlayer_Load(FFmpegPlayer* p, const char* filename) {
  if (!p || !filename) return false;
  ffp_logf("[FFmpeg] FFmpegPlayer_Load: starting for %s", filename);
  int route = p->output_device;
  g_output_mode = route == FFP_ROUTE_EXCLUSIVE ? 1 : route == FFP_ROUTE_BRIDGE ? 3 : 0;
  p->playing = false;
  p->paused = false;
  ffp_decoder_stop(p, "Load");
  if (p->audio_stream) {
    ffp_logf("[FFmpeg] Destroying audio_stream");
    ffp_destroy_sdl_stream(p);
  }
  {
    std::lock_guard<std::mutex> lk(p->poly_cs);
    PolySincXtrMp_Destroy(p->poly);
    p->poly = nullptr;
  }
  {
    std::lock_guard<std::mutex> lk(p->hq_dac_cs);
    HqDac_Destroy(p->hq_dac);
    p->hq_dac = nullptr;
  }
  close_input(p);
  std::free(p->filename);
  p->filename = strdup(filename);
  p->duration_ms = 0;
  p->total_frames = 0;
  p->decode_failed = false;
  ffp_logf("[FFmpeg] Opening file with FFmpeg");
  p->io_abort = 0;

  if (!open_demuxer(p, filename)) return false;
  if (avformat_find_stream_info(p->fmt_ctx, nullptr) < 0) {
    ffp_logf("[FFmpeg] avformat_find_stream_info failed");
    close_input(p);
    return false;
  }
  int idx = -1;
  for (unsigned i = 0; i < p->fmt_ctx->nb_streams; i++)
    if (p->fmt_ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      idx = (int)i;
      break;
    }
  if (idx < 0) {
    ffp_logf("[FFmpeg] No audio stream found");
    close_input(p);
    return false;
  }
  p->stream_index = idx;
  AVCodecParameters* par = p->fmt_ctx->streams[idx]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    ffp_logf("[FFmpeg] No decoder found for codec %d", (int)par->codec_id);
    close_input(p);
    return false;
  }
  p->dec_ctx = avcodec_alloc_context3(codec);
  if (!p->dec_ctx || avcodec_parameters_to_context(p->dec_ctx, par) < 0) {
    close_input(p);
    return false;
  }
  p->src_rate = par->sample_rate >= 1 ? par->sample_rate : 44100;
  int nch = par->ch_layout.nb_channels;
  p->src_channels = nch >= 1 ? nch : 2;
  if (p->src_channels > 2) {
    ffp_logf("[Decode] %dch source: pipeline is stereo, will downmix", p->src_channels);
    p->src_channels = 2;
  }
  p->ring_channels = p->src_channels;
  p->dec_ctx->sample_rate = p->src_rate;
  if (nch < 1) {
    av_channel_layout_uninit(&p->dec_ctx->ch_layout);
    av_channel_layout_default(&p->dec_ctx->ch_layout, p->src_channels);
  }
  if (avcodec_open2(p->dec_ctx, codec, nullptr) < 0) {
    close_input(p);
    return false;
  }
  p->src_bit_depth = par->bits_per_raw_sample >= 1 ? par->bits_per_raw_sample : 16;
  ffp_logf("[FFmpeg] Source from codecpar: rate=%d, channels=%d, bit_depth=%d (raw=%d, coded=%d)", p->src_rate,
           p->src_channels, p->src_bit_depth, par->bits_per_raw_sample, par->bits_per_coded_sample);
  ffp_logf("[FFmpeg] Source: %dHz, %dch, %dbit, codec=%s", p->src_rate, p->src_channels, p->src_bit_depth,
           codec->name);

  p->output_rate = wanted_output_rate(p, p->play_mode.load(), true);
  ffp_build_processing(p, "Load");

  if (p->fmt_ctx->duration > 0) {
    p->duration_ms = p->fmt_ctx->duration / 1000;
    p->total_frames = (int64_t)p->output_rate.load() * p->duration_ms / 1000;
  }
  ffp_ring_reset(p, 0, 0);
  p->demux_fresh = true;
  p->skip_active = false;
  p->decoded_frame_count = 0;
  p->growing_last_size = 0;
  p->seeking = 0;
  p->growing_file = 0;
  p->eof_reached = false;
  ffp_logf("[FFmpeg] FFmpegPlayer_Load: SUCCESS - src_rate=%d, output_rate=%d, channels=%d", p->src_rate,
           p->output_rate.load(), p->src_channels);
  return true;
}

// ---- getters ---------------------------------------------------------------------------

bool FFmpegPlayer_IsLoaded(FFmpegPlayer* p) { return p && p->fmt_ctx && p->dec_ctx; }
bool FFmpegPlayer_IsPlaying(FFmpegPlayer* p) { return p && p->playing && !p->paused; }
bool FFmpegPlayer_IsPaused(FFmpegPlayer* p) { return p && p->paused; }
bool FFmpegPlayer_WasStoppedByUser(FFmpegPlayer* p) { return p && p->stopped_by_user; }
int FFmpegPlayer_GetSampleRate(FFmpegPlayer* p) { return p ? p->src_rate : 0; }
int FFmpegPlayer_GetSourceRate(FFmpegPlayer* p) { return p ? p->src_rate : 0; }
int FFmpegPlayer_GetChannels(FFmpegPlayer* p) { return p ? p->src_channels : 0; }
int FFmpegPlayer_GetOutputRate(FFmpegPlayer* p) { return p ? p->output_rate.load() : 0; }
int64_t FFmpegPlayer_GetDurationMs(FFmpegPlayer* p) { return p ? p->duration_ms : 0; }
int64_t FFmpegPlayer_GetPositionMs(FFmpegPlayer* p) { return p ? p->position_ms.load() : 0; }
bool FFmpegPlayer_IsAsioPcmActive(FFmpegPlayer* p) { return p && p->asio_pcm_active.load() != 0; }

// ---- processing settings ---------------------------------------------------------------

void FFmpegPlayer_SetNSOrder(FFmpegPlayer* p, int order) {
  if (!p) return;
  p->ns_order = order;
  std::lock_guard<std::mutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetNSOrder(p->hq_dac, order);
}

void FFmpegPlayer_SetDitherType(FFmpegPlayer* p, int type) {
  if (!p) return;
  p->dither_type = type;
  std::lock_guard<std::mutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetDitherType(p->hq_dac, type);
}

void FFmpegPlayer_SetUpsampleRatio(FFmpegPlayer* p, int ratio) {
  if (!p) return;
  p->upsample_ratio = ratio;
  std::lock_guard<std::mutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetUpsampleRatio(p->hq_dac, ratio);
}

void FFmpegPlayer_SetTargetSampleRate(FFmpegPlayer* p, int rate_hz) {
  if (!p) return;
  p->target_sample_rate = rate_hz > 0 ? rate_hz : 352800;
  {
    std::lock_guard<std::mutex> lk(p->hq_dac_cs);
    if (p->hq_dac) HqDac_SetTargetSampleRate(p->hq_dac, p->target_sample_rate);
  }
  ffp_logf("[FFmpeg] Target sample rate set: %d Hz", p->target_sample_rate);
}

void FFmpegPlayer_SetDSDRate(FFmpegPlayer* p, int gear) {
  if (!p || (gear != 64 && gear != 128 && gear != 256 && gear != 512)) return;
  p->dsd_rate = gear;
  {
    std::lock_guard<std::mutex> lk(p->hq_dac_cs);
    if (p->play_mode.load() == FFP_MODE_DSD && p->hq_dac) HqDac_SetSDMConfig(p->hq_dac, gear, p->sdm_mod_type);
  }
  ffp_logf("[FFmpeg] DSD rate set to: DSD%d", gear);
}

void FFmpegPlayer_SetSDMModType(FFmpegPlayer* p, int type) {
  if (!p) return;
  if (type < 0 || type >= 3) type = 1;
  p->sdm_mod_type = type;
  std::lock_guard<std::mutex> lk(p->hq_dac_cs);
  if (p->play_mode.load() == FFP_MODE_DSD && p->hq_dac) HqDac_SetSDMConfig(p->hq_dac, p->dsd_rate, type);
}

void FFmpegPlayer_SetResamplerFilter(FFmpegPlayer* p, int quality) {
  if (!p) return;
  p->poly_quality = quality < 0 ? 0 : quality > 2 ? 2 : quality;
  {
    std::lock_guard<std::mutex> lk(p->hq_dac_cs);
    if (p->hq_dac) HqDac_SetFilterPreset(p->hq_dac, p->poly_quality);
  }
  ffp_logf("[FFmpeg] Resampler filter preset: %d", p->poly_quality);
}

void FFmpegPlayer_SetExciterBPFEnable(FFmpegPlayer* p, int enabled) {
  if (!p) return;
  std::lock_guard<std::mutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetExciterBPFEnable(p->hq_dac, enabled);
}
void FFmpegPlayer_SetExciterBPFLowCut(FFmpegPlayer* p, float hz) {
  if (!p) return;
  std::lock_guard<std::mutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetExciterBPFLowCut(p->hq_dac, hz);
}
void FFmpegPlayer_SetExciterBPFHighCut(FFmpegPlayer* p, float hz) {
  if (!p) return;
  std::lock_guard<std::mutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetExciterBPFHighCut(p->hq_dac, hz);
}

void FFmpegPlayer_SetASIODeviceIndex(FFmpegPlayer* p, int index) {
  if (p) p->asio_driver_index = index;
}

// ---- processing-mode switch (shared route) ----------------------------------------------

void FFmpegPlayer_SetHqMode(FFmpegPlayer* p, int mode) {
  if (!p || mode < 0 || mode > 3) return;
  int old_mode = p->play_mode.exchange(mode);
  {
    std::lock_guard<std::mutex> lk(p->hq_dac_cs);
    if (p->hq_dac) {
      if (mode == FFP_MODE_DSD) {
        HqDac_SetSDMConfig(p->hq_dac, p->dsd_rate, p->sdm_mod_type);
        HqDac_SetProcMode(p->hq_dac, 3);
      } else {
        HqDac_SetSDMMode(p->hq_dac, 0);
        HqDac_SetProcMode(p->hq_dac, mode);
      }
    }
  }
  if (!p->fmt_ctx) return;
  int old_rate = p->output_rate.load();
  int old_vx = p->vx_8x_active;
  int new_rate = wanted_output_rate(p, mode, false);
  bool rate_changed = new_rate != old_rate || p->vx_8x_active != old_vx;
  ffp_logf("[FFmpeg] SetHqMode %d -> %d (output %d -> %d Hz)", old_mode, mode, old_rate, new_rate);

  if (!rate_changed) {
    // Same rate: the ring keeps playing; only the engine is rebuilt, and the
    // consumer skips processing while `seeking` is raised.
    p->seeking = 1;
    build_hqdac(p, "mode rebuild");
    p->seeking = 0;
    return;
  }

  // Rate change: the decoder is held out of FFmpeg for the whole rebuild,
  // then the stream restarts at the position the listener had reached.
  p->seeking = 1;
  bool reopen = p->audio_stream != nullptr;
  if (reopen) ffp_destroy_sdl_stream(p);  // waits out a running callback
  {
    std::lock_guard<std::mutex> dec(p->dec_cs);
    p->output_rate = new_rate;
    ffp_build_processing(p, "mode rebuild");
    int64_t consumed = p->consumed_frame_count.load();
    if (consumed > 0) {
      int64_t us = consumed * 1000000 / p->src_rate;
      av_seek_frame(p->fmt_ctx, -1, us, AVSEEK_FLAG_BACKWARD);
      avcodec_flush_buffers(p->dec_ctx);
      ffp_arm_sample_skip(p, us);
    }
    p->decoded_frame_count = consumed;
    ffp_ring_reset(p, consumed, p->position_ms.load());
    p->eof_reached = false;
    if (p->duration_ms > 0) p->total_frames = (int64_t)new_rate * p->duration_ms / 1000;
  }
  if (reopen) {
    p->audio_opened = false;
    int ch = mode == FFP_MODE_DSD ? 2 : p->src_channels;
    if (ffp_open_sdl_stream(p, new_rate, ch)) {
      p->stream_freq = new_rate;
      p->stream_channels = ch;
      p->audio_opened = true;
      if (p->playing) {
        for (int i = 0; i < 25; i++) {
          int count;
          {
            std::lock_guard<std::mutex> lk(p->ring_cs);
            count = p->ring_count;
          }
          if (count >= 2048) break;
          SDL_Delay(8);
        }
        SDL_ResumeAudioStreamDevice(p->audio_stream);
      }
      ffp_logf("[SHQ-6A] Reopened audio device at %dHz", new_rate);
    }
  }
  p->seeking = 0;
}
