// FFmpegPlayer: creation, loading, getters, the processing settings and the
// processing-mode switch. Transport is in ffmpeg_player_transport.cpp, the
// decoder thread in ffmpeg_player_decode.cpp, the shared route in
// ffmpeg_player_output.cpp.
#include "engine/ffmpeg_player_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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

#include "base/process_log.h"
#include "dsd/dop_encoder.h"
#include "dsd/hq_dsd.h"
#include "dsd/pcm_to_dsd.h"
#include "dsp/hq_dac_upsample.h"
#include "dsp/poly_sinc_xtr_mp.h"
#include "output/wasapi_exclusive.h"
#include "platform/fs_path.h"
#include "platform/sdl3.h"

std::atomic<int> g_output_mode{0};
std::atomic<int> g_wasapi_shared_fallback{0};

// ---- shared rules -------------------------------------------------------------

void ffp_wake(FFmpegPlayer* p) { PcmRing_Wake(p->ring); }

bool ffp_feed_thread_start(FFmpegPlayer* p, std::thread* t, std::atomic<int>* running, FfpThreadEnd* end,
                           void (*body)(FFmpegPlayer*), const char* tag) {
  *running = 1;
  end->arm();
  try {
    *t = std::thread(body, p);
  } catch (...) {
    *running = 0;
    end->mark();
    ffp_logf("%s CreateThread FAILED", tag);
    return false;
  }
  return true;
}

bool ffp_feed_thread_join(FFmpegPlayer* p, std::thread* t, std::atomic<int>* running, FfpThreadEnd* end,
                          const char* slow, int bounded_ms) {
  if (!t->joinable()) return false;
  *running = 0;
  ffp_wake(p);
  if (!end->wait_for(bounded_ms)) ffp_logf("%s", slow);
  t->join();
  return true;
}

int ffp_ring_rate(FFmpegPlayer* p) {
  if (p->play_mode.load() == FFP_MODE_DSD && p->p2d_src_rate.load() > 0) return p->p2d_src_rate.load();
  return p->output_rate.load();
}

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
  p->ring = PcmRing_Create(kFfpRingCapacity);
  if (!p->ring) {
    delete p;
    return nullptr;
  }
  const char* env = std::getenv("VX_WASAPI_EXCLUSIVE");
  if (env && env[0] && std::strcmp(env, "0") != 0) {
    g_output_mode = FFP_OUT_EXCLUSIVE;
    ffp_logf("[FFmpeg] WASAPI EXCLUSIVE requested (VX_WASAPI_EXCLUSIVE=%s)", env);
  }
  const int cap = PcmRing_Capacity(p->ring);
  ffp_logf("[FFmpeg] FFmpegPlayer_Create: SUCCESS, ring_capacity=%d frames (%.1f sec @ 192kHz)", cap, cap / 192000.0);
  return p;
}

void FFmpegPlayer_EnableExclusiveMode() {
  g_output_mode = FFP_OUT_EXCLUSIVE;
  ffp_logf("[FFmpeg] WASAPI EXCLUSIVE requested (--wasapi-exclusive)");
}

int FFmpegPlayer_WasapiSharedFallback() { return g_wasapi_shared_fallback.load(); }

static void close_input(FFmpegPlayer* p) {
  if (p->dec_ctx) avcodec_free_context(&p->dec_ctx);
  if (p->fmt_ctx) avformat_close_input(&p->fmt_ctx);
  av_packet_free(&p->first_pkt);
  // Our own reader is not closed by avformat_close_input.
  if (p->io_ctx) {
    av_freep(&p->io_ctx->buffer);
    avio_context_free(&p->io_ctx);
  }
  if (p->io_fd >= 0) close(p->io_fd);
  p->io_fd = -1;
}

void FFmpegPlayer_Destroy(FFmpegPlayer* p) {
  if (!p) return;
  ffp_logf("[FFmpeg] FFmpegPlayer_Destroy: starting");
  FFmpegPlayer_Stop(p);
  ffp_bridge_destroy(p);
  ffp_destroy_sdl_stream(p);
  ffp_close_wasapi(p);
  ffp_close_asio(p);
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    HqDac_Destroy(p->hq_dac);
    p->hq_dac = nullptr;
    DoPEncoder_Destroy(p->dop_enc);
    p->dop_enc = nullptr;
  }
  PolySincXtrMp_Destroy(p->poly);
  p->poly = nullptr;
  ffp_p2d_destroy(p);
  close_input(p);
  std::free(p->p2d_buf);
  FfpStage_Free(&p->feed_stage);
  FfpStage_Free(&p->sdl_stage);
  FfpStage_Free(&p->asio_stage);
  std::free(p->asio_hold);
  std::free(p->asio_dop_buf);
  PcmRing_Destroy(p->ring);
  std::free(p->filename);
  delete p;
  ffp_logf("[FFmpeg] FFmpegPlayer_Destroy: DONE");
}

// ---- loading ------------------------------------------------------------------------

// A plain file for callers without a player record (the audio preprocessor):
// the same refusals as the engine's opener, read through FFmpeg's file
// protocol alone.
bool ffp_open_plain_file(const char* path, unsigned probe_max, int (*interrupt)(void*), void* opaque, AVIOContext** io,
                         AVFormatContext** fmt_ctx) {
  if (ffp_path_has_protocol(path)) {
    ffp_logf("[FFmpeg] Refused input: '%s' names a protocol or URL, not a file", path);
    return false;
  }
  // Regular files only, as the engine's own opener: a FIFO or device would
  // block or never end.
  const int fd = FsPath_OpenRegular(path);
  if (fd < 0) {
    ffp_logf("[FFmpeg] Refused input: '%s' is not a regular file that can be read", path);
    return false;
  }
  close(fd);
  AVIOInterruptCB icb{interrupt, opaque};
  // "file:" makes FFmpeg take the whole rest as a file name, colons included.
  std::string url = std::string("file:") + path;
  AVDictionary* io_opts = nullptr;
  av_dict_set(&io_opts, "protocol_whitelist", "file", 0);
  int ret = avio_open2(io, url.c_str(), AVIO_FLAG_READ, &icb, &io_opts);
  av_dict_free(&io_opts);
  if (ret < 0) {
    ffp_logf("[FFmpeg] avformat_open_input failed");
    return false;
  }
  const AVInputFormat* fmt = nullptr;
  ret = av_probe_input_buffer2(*io, &fmt, path, nullptr, 0, probe_max);
  if (ret < 0 || !fmt) {
    ffp_logf("[FFmpeg] avformat_open_input failed");
    avio_closep(io);
    return false;
  }
  if ((fmt->flags & AVFMT_NOFILE) || ffp_demuxer_is_refused(fmt->name)) {
    ffp_logf("[FFmpeg] Refused input: format '%s' may open other files or URLs", fmt->name);
    avio_closep(io);
    return false;
  }
  *fmt_ctx = avformat_alloc_context();
  if (!*fmt_ctx) {
    ffp_logf("[FFmpeg] avformat_alloc_context failed");
    avio_closep(io);
    return false;
  }
  (*fmt_ctx)->pb = *io;
  (*fmt_ctx)->interrupt_callback = icb;
  (*fmt_ctx)->io_open = refuse_nested_open;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "enable_drefs", "0", 0);
  ret = avformat_open_input(fmt_ctx, path, fmt, &opts);
  av_dict_free(&opts);
  if (ret < 0) {  // the context is freed by FFmpeg, our reader is not
    ffp_logf("[FFmpeg] avformat_open_input failed");
    *fmt_ctx = nullptr;
    avio_closep(io);
    return false;
  }
  return true;
}

namespace {

// Bounds of what a load may read before it knows the file: the probe of the
// format and the stream analysis. With the interrupt callback (which honours
// Stop, Load and quitting) no file can hold the main thread for longer than
// reading these takes.
constexpr int kProbeBytes = 1 << 20;
constexpr int64_t kAnalyseBytes = 4 << 20;
constexpr int64_t kAnalyseUs = 5 * AV_TIME_BASE;
// Packets Load reads for the first audio one before it calls the file silent.
constexpr int kFirstPacketTries = 256;
// Sample rates of audio (DSD through FFmpeg's decoders reaches 5.6 MHz).
constexpr int kMinRate = 1000, kMaxRate = 5644800;

// The reader under the demuxer: plain reads of our own descriptor, which
// give up as soon as the interrupt callback would.
int reader_read(void* opaque, uint8_t* buf, int size) {
  FFmpegPlayer* p = static_cast<FFmpegPlayer*>(opaque);
  if (ffp_io_interrupt_cb(p)) return AVERROR_EXIT;
  for (;;) {
    const ssize_t n = read(p->io_fd, buf, (size_t)size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : (int)n;
  }
}

int64_t reader_seek(void* opaque, int64_t offset, int whence) {
  FFmpegPlayer* p = static_cast<FFmpegPlayer*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st;
    return fstat(p->io_fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
  }
  const off_t r = lseek(p->io_fd, (off_t)offset, whence);
  return r < 0 ? AVERROR(errno) : (int64_t)r;
}

// A DSF or DSDIFF file passes the DSD source's header checks (sane rate,
// block size, chunk sizes) before FFmpeg's demuxer sizes anything from it.
bool dsd_header_refused(FFmpegPlayer* p) {
  uint8_t head[16];
  if (pread(p->io_fd, head, sizeof head, 0) != (ssize_t)sizeof head) return false;
  const bool dsf = std::memcmp(head, "DSD ", 4) == 0;
  const bool dff = std::memcmp(head, "FRM8", 4) == 0 && std::memcmp(head + 12, "DSD ", 4) == 0;
  if (!dsf && !dff) return false;
  if (DsdFile_CheckHeaderFd(p->io_fd)) return false;
  ffp_logf("[FFmpeg] Refused DSD file: %s", DsdFile_GetLastError());
  return true;
}

}  // namespace

// Opens the demuxer on a plain file: a regular file opened by us (FIFOs,
// devices and the like refused, so nothing blocks and nothing is endless),
// the format probed by us and checked before its header parser runs, nested
// opens refused, and every read bounded. probe_max 0 probes the usual
// amount; a file still being downloaded probes less.
static bool open_demuxer(FFmpegPlayer* p, const char* path, unsigned probe_max) {
  if (ffp_path_has_protocol(path)) {
    ffp_logf("[FFmpeg] Refused input: '%s' names a protocol or URL, not a file", path);
    return false;
  }
  p->io_fd = FsPath_OpenRegular(path);
  if (p->io_fd < 0) {
    ffp_logf("[FFmpeg] Refused input: '%s' is not a regular file that can be read", path);
    return false;
  }
  struct stat st;
  if (fstat(p->io_fd, &st) != 0 || st.st_size <= 0) {
    ffp_logf("[FFmpeg] Refused input: '%s' is empty", path);
    return false;
  }
  if (dsd_header_refused(p)) return false;
  uint8_t* buf = static_cast<uint8_t*>(av_malloc(32768));
  if (buf) p->io_ctx = avio_alloc_context(buf, 32768, 0, p, reader_read, nullptr, reader_seek);
  if (!p->io_ctx) {
    av_free(buf);
    ffp_logf("[FFmpeg] avformat_alloc_context failed");
    return false;
  }
  const AVInputFormat* fmt = nullptr;
  int ret = av_probe_input_buffer2(p->io_ctx, &fmt, path, nullptr, 0, probe_max ? probe_max : (unsigned)kProbeBytes);
  if (ret < 0 || !fmt) {
    ffp_logf("[FFmpeg] avformat_open_input failed");
    return false;
  }
  if ((fmt->flags & AVFMT_NOFILE) || ffp_demuxer_is_refused(fmt->name)) {
    ffp_logf("[FFmpeg] Refused input: format '%s' may open other files or URLs", fmt->name);
    return false;
  }
  p->fmt_ctx = avformat_alloc_context();
  if (!p->fmt_ctx) {
    ffp_logf("[FFmpeg] avformat_alloc_context failed");
    return false;
  }
  AVIOInterruptCB icb{ffp_io_interrupt_cb, p};
  p->fmt_ctx->pb = p->io_ctx;
  p->fmt_ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  p->fmt_ctx->interrupt_callback = icb;
  p->fmt_ctx->io_open = refuse_nested_open;
  p->fmt_ctx->probesize = kAnalyseBytes;
  p->fmt_ctx->max_analyze_duration = kAnalyseUs;
  p->fmt_ctx->format_probesize = kProbeBytes;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "enable_drefs", "0", 0);
  ret = avformat_open_input(&p->fmt_ctx, path, fmt, &opts);
  av_dict_free(&opts);
  if (ret < 0) {  // the context is freed by FFmpeg, our reader is not
    ffp_logf("[FFmpeg] avformat_open_input failed");
    p->fmt_ctx = nullptr;
    return false;
  }
  return true;
}

// Bits of a source sample: the stream's own figure, else what its sample
// format carries. Float and 32-bit integer sources hold at least 24 bits,
// so they are never dithered as 16-bit ones.
static int source_bit_depth(const AVCodecParameters* par, AVSampleFormat decoded) {
  int bits = par->bits_per_raw_sample >= 1 ? par->bits_per_raw_sample : par->bits_per_coded_sample;
  const AVSampleFormat packed = av_get_packed_sample_fmt(decoded);
  const bool wide = packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL || packed == AV_SAMPLE_FMT_S32 ||
                    packed == AV_SAMPLE_FMT_S64;
  if (bits < 1) bits = wide ? 32 : 16;
  if (wide && bits < 24 && par->bits_per_raw_sample < 1) bits = 24;
  return std::min(bits, 32);
}

// Reads up to the first audio packet, kept for the decoder. False when the
// file holds none (no audio to play).
static bool read_first_packet(FFmpegPlayer* p) {
  p->first_pkt = av_packet_alloc();
  if (!p->first_pkt) return false;
  for (int i = 0; i < kFirstPacketTries; i++) {
    if (av_read_frame(p->fmt_ctx, p->first_pkt) < 0) break;
    if (p->first_pkt->stream_index == p->stream_index && p->first_pkt->size > 0) return true;
    av_packet_unref(p->first_pkt);
  }
  av_packet_free(&p->first_pkt);
  return false;
}

// Output rate for the mode in force; sets the VX 8x fields.
static int wanted_output_rate(FFmpegPlayer* p, int mode, bool log) {
  p->vx_8x_active = 0;
  int out = p->src_rate;
  if (mode == FFP_MODE_DSD) {
    if (log) ffp_logf("[FFmpeg] DSD mode: no poly upsampling, output_rate=src_rate");
  } else if (mode == FFP_MODE_HQ || mode == FFP_MODE_HQ_EXCITER) {
    if (ffp_wants_vx8x(p, p->output_device)) {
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

// The requantizer's word: 24 bits (DSD mode, sources of up to 24 bits) or
// the source's, and never more than the open output's integer codes hold,
// so its grid lands on the codes the DAC receives.
static int hqdac_target_bits(FFmpegPlayer* p, int mode) {
  const int bits = (mode == FFP_MODE_DSD || p->src_bit_depth <= 24) ? 24 : p->src_bit_depth;
  return p->out_code_bits > 0 ? std::min(bits, p->out_code_bits) : bits;
}

void ffp_fit_hqdac_to_output(FFmpegPlayer* p) {
  const int bits = hqdac_target_bits(p, p->play_mode.load());
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (!p->hq_dac || HqDac_GetTargetBitDepth(p->hq_dac) == bits) return;
  HqDac_SetSourceFormat(p->hq_dac, p->output_rate.load(), p->src_bit_depth, bits);
  ffp_logf("[FFmpeg] VX DAC requantizes to %d bits (the output's integer codes)", bits);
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

int ffp_ring_channels_for(FFmpegPlayer* p, int mode) {
  return mode == FFP_MODE_DSD ? 2 : (p->src_channels == 1 ? 1 : 2);
}

void ffp_wait_preroll(FFmpegPlayer* p, int frames) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (;;) {
    const uint64_t ticket = PcmRing_Ticket(p->ring);
    if (p->eof_reached || p->decode_failed) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || PcmRing_WaitPending(p->ring, frames, ticket, (int)left.count())) break;
  }
}

static void build_hqdac(FFmpegPlayer* p, const char* why) {
  int mode = p->play_mode.load();
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  HqDac_Destroy(p->hq_dac);
  // The engine processes ring frames, which are stereo in DSD mode.
  p->hq_dac = HqDac_Create(ffp_ring_channels_for(p, mode));
  ffp_vx_restart(p);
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

// A file that is still being downloaded is looked at only in its first half,
// so that finding its format never reads to the end of what has arrived: a
// packet cut there would be kept and played. Reaching that end anyway means
// too little has arrived yet: the load fails and can be tried again.
static bool load_file(FFmpegPlayer* p, const char* filename, bool growing);

bool FFmpegPlayer_Load(FFmpegPlayer* p, const char* filename) { return load_file(p, filename, false); }
bool FFmpegPlayer_LoadGrowing(FFmpegPlayer* p, const char* filename) { return load_file(p, filename, true); }

static bool load_file(FFmpegPlayer* p, const char* filename, bool growing) {
  if (!p || !filename) return false;
  ffp_logf("[FFmpeg] FFmpegPlayer_Load: starting for %s", filename);
  const int route = p->output_device;
  g_output_mode = route == FFP_ROUTE_EXCLUSIVE ? FFP_OUT_EXCLUSIVE : route == FFP_ROUTE_BRIDGE ? FFP_OUT_BRIDGE
                                                                                               : FFP_OUT_SHARED;
  p->playing = false;
  p->paused = false;
  // The ASIO output is opened for each track by Play (its rate and format
  // follow the file).
  ffp_close_asio(p);
  // The bridge session stays for the next track; its feed is started again
  // by Play.
  ffp_bridge_end_feed(p);
  ffp_p2d_destroy(p);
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
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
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

  p->end_ms = -1;
  int64_t half = 0;
  if (growing) {
    struct stat sb;
    half = stat(filename, &sb) == 0 ? (int64_t)sb.st_size / 2 : 0;
  }
  if (!open_demuxer(p, filename, growing ? (unsigned)std::clamp<int64_t>(half, 2048, 1 << 20) : 0)) {
    close_input(p);
    return false;
  }
  if (growing) p->fmt_ctx->probesize = std::max<int64_t>(half, 32);
  if (avformat_find_stream_info(p->fmt_ctx, nullptr) < 0) {
    ffp_logf("[FFmpeg] avformat_find_stream_info failed");
    close_input(p);
    return false;
  }
  if (growing && p->io_ctx->eof_reached) {
    ffp_logf("[FFmpeg] %s: too little has arrived to know the stream yet", filename);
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
  if (par->sample_rate >= 1 && (par->sample_rate < kMinRate || par->sample_rate > kMaxRate)) {
    ffp_logf("[FFmpeg] Refused input: sample rate %d Hz is not audio", par->sample_rate);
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
  p->dec_ctx->sample_rate = p->src_rate;
  if (nch < 1) {
    av_channel_layout_uninit(&p->dec_ctx->ch_layout);
    av_channel_layout_default(&p->dec_ctx->ch_layout, p->src_channels);
  }
  if (avcodec_open2(p->dec_ctx, codec, nullptr) < 0) {
    close_input(p);
    return false;
  }
  p->src_bit_depth = source_bit_depth(par, p->dec_ctx->sample_fmt);
  ffp_logf("[FFmpeg] Source from codecpar: rate=%d, channels=%d, bit_depth=%d (raw=%d, coded=%d)", p->src_rate,
           p->src_channels, p->src_bit_depth, par->bits_per_raw_sample, par->bits_per_coded_sample);
  ffp_logf("[FFmpeg] Source: %dHz, %dch, %dbit, codec=%s", p->src_rate, p->src_channels, p->src_bit_depth,
           codec->name);
  if (!read_first_packet(p)) {
    ffp_logf("[FFmpeg] No audio data found");
    close_input(p);
    return false;
  }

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
  p->growing_file = growing ? 1 : 0;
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
int64_t FFmpegPlayer_GetDurationMs(FFmpegPlayer* p) {
  if (!p) return 0;
  // Once the decoder met the real end of the data, a header that claimed
  // more (or nothing) gives way to it.
  const int64_t end = p->end_ms.load();
  if (end >= 0 && (p->duration_ms <= 0 || end < p->duration_ms - 200)) return end;
  return p->duration_ms;
}

static int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ffp_mark_heard(FFmpegPlayer* p, int64_t consumed, int64_t held_us) {
  const int64_t now = steady_ns();
  std::lock_guard<std::mutex> lk(p->heard_cs);
  p->heard_consumed = consumed;
  p->heard_held_us = std::max<int64_t>(held_us, 0);
  p->heard_at_ns = now;
}

void ffp_heard_reset(FFmpegPlayer* p, int64_t consumed) {
  std::lock_guard<std::mutex> lk(p->heard_cs);
  p->heard_consumed = p->heard_floor = consumed;
  p->heard_held_us = 0;
  p->heard_at_ns = steady_ns();
}

int64_t ffp_played_frames(FFmpegPlayer* p) {
  // Not playing: stopped, or the route played out to the end of the file.
  if (!p->playing) return PcmRing_ConsumedFrames(p->ring);
  std::lock_guard<std::mutex> lk(p->heard_cs);
  int64_t played = p->heard_consumed;
  if (p->heard_held_us > 0 && p->src_rate > 0) {
    // The output plays in real time what it held at the mark.
    const int64_t left_us = std::max<int64_t>(p->heard_held_us - (steady_ns() - p->heard_at_ns) / 1000, 0);
    played -= left_us * p->src_rate / 1000000;
  }
  // A device slower than the clock makes the next mark hold more than the
  // estimate left: what was once reported heard stays heard.
  p->heard_floor = std::max(p->heard_floor, std::min(played, p->heard_consumed));
  return p->heard_floor;
}

int64_t FFmpegPlayer_GetPositionMs(FFmpegPlayer* p) {
  if (!p || p->src_rate <= 0) return p ? PcmRing_PositionMs(p->ring) : 0;
  const int64_t played = ffp_played_frames(p);
  if (played >= PcmRing_ConsumedFrames(p->ring)) return PcmRing_PositionMs(p->ring);
  // What the output held from before a seek is not of the new position.
  return std::max(p->position_base_ms.load(), played * 1000 / p->src_rate);
}

void FFmpegPlayer_RequestQuit(FFmpegPlayer* p) {
  if (!p) return;
  p->quit_abort = 1;
  p->io_abort = 1;
}
bool FFmpegPlayer_IsAsioPcmActive(FFmpegPlayer* p) { return p && p->asio_pcm_active.load() != 0; }
bool FFmpegPlayer_IsDurationEstimated(FFmpegPlayer* p) {
  return p && p->fmt_ctx && p->duration_ms > 0 && p->fmt_ctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
}

// ---- processing settings ---------------------------------------------------------------

void FFmpegPlayer_SetNSOrder(FFmpegPlayer* p, int order) {
  if (!p) return;
  p->ns_order = order;
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetNSOrder(p->hq_dac, order);
}

void FFmpegPlayer_SetDitherType(FFmpegPlayer* p, int type) {
  if (!p) return;
  p->dither_type = type;
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetDitherType(p->hq_dac, type);
}

void FFmpegPlayer_SetUpsampleRatio(FFmpegPlayer* p, int ratio) {
  if (!p) return;
  p->upsample_ratio = ratio;
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetUpsampleRatio(p->hq_dac, ratio);
}

void FFmpegPlayer_SetTargetSampleRate(FFmpegPlayer* p, int rate_hz) {
  if (!p) return;
  p->target_sample_rate = rate_hz > 0 ? rate_hz : 352800;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    if (p->hq_dac) HqDac_SetTargetSampleRate(p->hq_dac, p->target_sample_rate);
  }
  ffp_logf("[FFmpeg] Target sample rate set: %d Hz", p->target_sample_rate);
}

void FFmpegPlayer_SetDSDRate(FFmpegPlayer* p, int gear) {
  if (!p || (gear != 64 && gear != 128 && gear != 256 && gear != 512)) return;
  p->dsd_rate = gear;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    if (p->play_mode.load() == FFP_MODE_DSD && p->hq_dac) HqDac_SetSDMConfig(p->hq_dac, gear, p->sdm_mod_type);
  }
  ffp_logf("[FFmpeg] DSD rate set to: DSD%d", gear);
}

void FFmpegPlayer_SetSDMModType(FFmpegPlayer* p, int type) {
  if (!p) return;
  if (type < 0 || type >= 3) type = 1;
  p->sdm_mod_type = type;
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (p->play_mode.load() == FFP_MODE_DSD && p->hq_dac) HqDac_SetSDMConfig(p->hq_dac, p->dsd_rate, type);
}

void FFmpegPlayer_SetResamplerFilter(FFmpegPlayer* p, int quality) {
  if (!p) return;
  p->poly_quality = quality < 0 ? 0 : quality > 2 ? 2 : quality;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    if (p->hq_dac) HqDac_SetFilterPreset(p->hq_dac, p->poly_quality);
  }
  ffp_logf("[FFmpeg] Resampler filter preset: %d", p->poly_quality);
}

void FFmpegPlayer_SetExciterBPFEnable(FFmpegPlayer* p, int enabled) {
  if (!p) return;
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetExciterBPFEnable(p->hq_dac, enabled);
}
void FFmpegPlayer_SetExciterBPFLowCut(FFmpegPlayer* p, float hz) {
  if (!p) return;
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetExciterBPFLowCut(p->hq_dac, hz);
}
void FFmpegPlayer_SetExciterBPFHighCut(FFmpegPlayer* p, float hz) {
  if (!p) return;
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  if (p->hq_dac) HqDac_SetExciterBPFHighCut(p->hq_dac, hz);
}

// ---- processing-mode switch ---------------------------------------------------------------

// With dec_cs held: the demuxer back to the position the listener reached,
// and the ring emptied, so decoding restarts there in the new format.
// `played` is the source frame the listener had reached (ffp_played_frames
// before the output was rebuilt): what the old output still held is heard
// again from the new one instead of being lost.
static void restart_at(FFmpegPlayer* p, int64_t played) {
  // Before the ring is emptied, as a seek does: an empty ring is no end.
  p->eof_reached = false;
  if (played > 0 && p->src_rate > 0) {
    const int64_t us = played * 1000000 / p->src_rate;
    av_seek_frame(p->fmt_ctx, -1, us, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(p->dec_ctx);
    av_packet_free(&p->first_pkt);
    ffp_arm_sample_skip(p, us);
  }
  p->decoded_frame_count = played;
  ffp_ring_reset(p, played, p->src_rate > 0 ? played * 1000 / p->src_rate : 0);
}

void ffp_leave_dsd_for_pcm(FFmpegPlayer* p, const char* why) {
  ffp_logf("[FFmpeg] DSD unavailable (%s) -> direct PCM (mode 0)", why);
  p->play_mode = FFP_MODE_DIRECT;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    DoPEncoder_Destroy(p->dop_enc);
    p->dop_enc = nullptr;
  }
  ffp_p2d_destroy(p);
  {
    const int64_t played = PcmRing_ConsumedFrames(p->ring);
    std::lock_guard<std::mutex> dec(p->dec_cs);
    p->output_rate = wanted_output_rate(p, FFP_MODE_DIRECT, false);
    ffp_build_processing(p, "DSD fallback");
    restart_at(p, played);
  }
}

namespace {

// DSD can be carried by the open output: an exclusive stream on route 2, an
// ASIO driver (reopened for DoP by the switch), or a bridge session (armed
// for DSD by the switch).
bool dsd_route_open(FFmpegPlayer* p) {
  return (p->output_device == FFP_ROUTE_EXCLUSIVE && p->wasapi_out && !p->wasapi_shared) ||
         (p->output_device == FFP_ROUTE_ASIO && p->asio_out) ||
         (p->output_device == FFP_ROUTE_BRIDGE && ffp_bridge_open(p));
}

// The exclusive stream re-initialised as DoP for `gear` at `rate`, with the
// encoder restarted; under hq_dac_cs, so no feed block straddles it.
bool dop_reinit(FFmpegPlayer* p, int gear, int rate) {
  WasapiExclusive* w = p->wasapi_out;
  bool ok;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    WasapiExclusive_SetDSDMode(w, WASAPI_DSD_DOP, gear);
    ok = WasapiExclusive_Reinit(w, rate, 24) == 0;
    if (ok) {
      ffp_dop_restart(p);
      p->wasapi_bits = 24;
      p->stream_freq = rate;
      p->stream_channels = 2;
    }
  }
  if (ok) {
    p->wasapi_reinit_seq.fetch_add(1);
    ffp_logf("[DSD] WASAPI reinit to DoP rate %d Hz (24-bit), encoder phase reset", rate);
  }
  return ok;
}

// The exclusive stream re-initialised as PCM at `rate`.
bool pcm_reinit(FFmpegPlayer* p, int rate) {
  WasapiExclusive* w = p->wasapi_out;
  std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
  WasapiExclusive_SetDSDMode(w, WASAPI_DSD_OFF, 0);
  // A DoP stream ran at 24 bits; PCM goes back to 32.
  p->wasapi_bits = 32;
  if (WasapiExclusive_Reinit(w, rate, 32) != 0) return false;
  // A shared stream may come back at the mix rate: that would play at the
  // wrong speed.
  if (WasapiExclusive_GetSampleRate(w) != rate) return false;
  p->stream_freq = rate;
  return true;
}

enum class RouteWork { kOk, kNeedPcm, kLost };

// Route work of the switch on an open exclusive (or shared-fallback) stream.
RouteWork exclusive_route_work(FFmpegPlayer* p, int old_mode, int mode) {
  WasapiExclusive* w = p->wasapi_out;
  const int out_rate = p->output_rate.load() > 0 ? p->output_rate.load() : p->src_rate;
  if (mode != FFP_MODE_DSD) {
    const bool was_dop = WasapiExclusive_GetDSDMode(w) == WASAPI_DSD_DOP;
    if (old_mode == FFP_MODE_DSD || was_dop) {
      ffp_p2d_destroy(p);
      if (!pcm_reinit(p, out_rate)) return RouteWork::kLost;
      ffp_logf("[FFmpeg] WASAPI EXCLUSIVE back to PCM at %d Hz", out_rate);
    } else if (WasapiExclusive_GetSampleRate(w) != out_rate) {
      ffp_logf("[FFmpeg] WASAPI EXCLUSIVE reinit %d -> %d Hz (PCM rate change)", WasapiExclusive_GetSampleRate(w),
               out_rate);
      if (!pcm_reinit(p, out_rate)) return RouteWork::kLost;
    }
    ffp_note_wasapi_format(p);
    return RouteWork::kOk;
  }
  if (WasapiExclusive_GetChannels(w) != 2) {
    // A mono PCM stream cannot carry DoP: it is opened again as stereo.
    ffp_logf("[DSD] mono PCM stream: reopening as a stereo DoP stream");
    return ffp_open_wasapi(p, out_rate, 1) == FFP_WASAPI_OPEN ? RouteWork::kOk : RouteWork::kNeedPcm;
  }
  const int base = ffp_p2d_src_target(p->src_rate);
  const int gear = ffp_dsd_gear(p->dsd_rate);
  const int wanted = ffp_p2d_mod_mult(gear, base);
  const int cur = p->p2d_mult.load();
  const int prev = cur > 0 ? cur : 64;
  if (wanted != cur || !p->p2d_buf) {
    ffp_p2d_destroy(p);
    if (!ffp_p2d_create(p)) {
      ffp_logf("[DSD] PcmToDsd rebuild FAILED (DSD%d) - DoP output will be suppressed", gear);
      return RouteWork::kNeedPcm;
    }
    {
      std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
      PcmToDsd_Reset(p->p2d);
    }
    ffp_logf("[DSD] PcmToDsd rebuilt for DSD%d (mult %d -> %d)", gear, cur, wanted);
  }
  const int refused = ffp_dop_rate(p);
  if (dop_reinit(p, gear, refused)) return RouteWork::kOk;
  ffp_logf("[DSD] WASAPI reinit FAILED: %s", WasapiExclusive_GetError());

  // Roll back to the gear of the previous multiplier, at that gear's own
  // DoP rate: a DoP stream left at a PCM rate is loud noise at the DAC.
  const int prev_gear_value = (int)((int64_t)prev * base / 44100);
  int back = prev_gear_value > 383 ? 512 : prev_gear_value > 191 ? 256 : prev_gear_value > 95 ? 128 : 64;
  back = ffp_dsd_gear(back);
  if (back == gear) {
    ffp_logf("[DSD] DoP %d Hz unsupported - no other gear to roll back to", refused);
    return RouteWork::kNeedPcm;
  }
  const int rate = ffp_dop_rate_for_gear(back);
  p->dsd_rate = back;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    if (p->hq_dac) HqDac_SetSDMConfig(p->hq_dac, back, p->sdm_mod_type);
  }
  ffp_p2d_destroy(p);
  if (!ffp_p2d_create(p)) return RouteWork::kNeedPcm;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    PcmToDsd_Reset(p->p2d);
  }
  const bool ok = dop_reinit(p, back, rate);
  ffp_logf("[DSD] DoP %d Hz unsupported - rolled back to DSD%d / %d Hz (reinit %s)", refused, back, rate,
           ok ? "OK" : WasapiExclusive_GetError());
  if (!ok) {
    ffp_logf("[DSD] ROLLBACK FAILED - exclusive output stopped; switch output device or restart playback");
    return RouteWork::kNeedPcm;
  }
  return RouteWork::kOk;
}

void drop_dop_encoder(FFmpegPlayer* p) {
  DoPEncoder* enc;
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
    enc = p->dop_enc;
    p->dop_enc = nullptr;
  }
  DoPEncoder_Destroy(enc);
}

}  // namespace

void FFmpegPlayer_SetHqMode(FFmpegPlayer* p, int mode) {
  if (!p || mode < 0 || mode > 3) return;
  if (mode == FFP_MODE_DSD && p->fmt_ctx && p->audio_opened && !dsd_route_open(p)) {
    // The open output carries PCM only: DSD would be silence there.
    ffp_logf("[FFmpeg] SetHqMode(3): the open output of route %d carries no DSD -> direct PCM", p->output_device);
    mode = FFP_MODE_DIRECT;
  }
  // The consumers take no new block while the engine is rebuilt; what the
  // listener has heard is where a rebuilt stream starts again.
  int64_t played = 0;
  if (p->fmt_ctx) {
    p->seeking = 1;
    ffp_wake(p);
    played = ffp_played_frames(p);
  }
  int old_mode = p->play_mode.exchange(mode);
  {
    std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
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
  if (mode == FFP_MODE_DSD) {
    if (!p->dop_enc) {
      DoPEncoder* enc = DoPEncoder_Create(2, kFfpDopEncMax);
      if (enc) {
        std::lock_guard<FfpFairMutex> lk(p->hq_dac_cs);
        p->dop_enc = enc;
      }
      ffp_logf("[DSD] DoPEncoder created (%d ch, max %d DSD frames)", p->src_channels, kFfpDopEncMax);
    }
  } else {
    drop_dop_encoder(p);
  }
  if (!p->fmt_ctx) return;

  const bool had_output = p->audio_opened;
  const int old_rate = p->output_rate.load();
  const int old_vx = p->vx_8x_active;
  const int old_ring_rate = ffp_ring_rate(p);
  const int old_ch = PcmRing_Channels(p->ring);
  const int new_rate = wanted_output_rate(p, mode, false);
  const int new_ch = ffp_ring_channels_for(p, mode);
  // In DSD mode on an open exclusive stream the decoder brings the source to
  // the converter's rate.
  const int new_ring_rate =
      mode == FFP_MODE_DSD ? (dsd_route_open(p) ? ffp_p2d_src_target(p->src_rate) : p->src_rate) : new_rate;
  const bool rate_changed =
      new_rate != old_rate || p->vx_8x_active != old_vx || new_ch != old_ch || new_ring_rate != old_ring_rate;
  ffp_logf("[FFmpeg] SetHqMode %d -> %d (output %d -> %d Hz)", old_mode, mode, old_rate, new_rate);
  const bool feed_consumer = p->wasapi_feed_active.load() != 0;
  if (p->output_device == FFP_ROUTE_EXCLUSIVE && (feed_consumer || g_output_mode == FFP_OUT_EXCLUSIVE) &&
      rate_changed)
    ffp_logf("[EXCLUSIVE] Mode switch to %dHz - skipping SDL device, exclusive backend will be reinitialized",
             new_rate);

  bool reopen_sdl = false;
  p->seeking = 1;
  if (!rate_changed) {
    // Same format: what the ring holds plays on through the rebuilt engine.
    // Only the SDL callback drains it meanwhile; a feed would not, so the
    // wait is skipped there.
    p->ring_drain_pending = 1;
    ffp_wake(p);
    if (!feed_consumer && p->audio_stream)
      PcmRing_WaitSpace(p->ring, PcmRing_Capacity(p->ring) - 4095, PcmRing_Ticket(p->ring), 500);
    build_hqdac(p, "mode rebuild");
  } else {
    // The decoder is held out of FFmpeg for the whole rebuild, then the
    // stream restarts at the position the listener had reached.
    reopen_sdl = p->audio_stream != nullptr;
    if (reopen_sdl) {
      ffp_logf("[SHQ-6A] Reopening audio device at %dHz", new_rate);
      ffp_destroy_sdl_stream(p);  // waits out a running callback
    }
    std::lock_guard<std::mutex> dec(p->dec_cs);
    p->output_rate = new_rate;
    ffp_build_processing(p, "mode rebuild");
    restart_at(p, played);
    if (p->duration_ms > 0) p->total_frames = (int64_t)new_rate * p->duration_ms / 1000;
  }

  RouteWork work = RouteWork::kOk;
  if (p->wasapi_out) {
    work = exclusive_route_work(p, old_mode, mode);
  } else {
    if (p->asio_out && !ffp_asio_mode_work(p, mode)) work = RouteWork::kNeedPcm;
    if (old_mode == FFP_MODE_DSD && mode != FFP_MODE_DSD) ffp_p2d_destroy(p);
    if (p->output_device == FFP_ROUTE_BRIDGE && !ffp_bridge_mode_work(p, mode)) work = RouteWork::kNeedPcm;
  }
  if (work == RouteWork::kLost) {
    ffp_logf("[FFmpeg] WASAPI stream lost in the mode switch (%s) -> shared fallback", WasapiExclusive_GetError());
    ffp_close_wasapi(p);
    g_output_mode = FFP_OUT_SHARED;
  }

  // The decoder runs again from here, so the new stream's pre-roll fills.
  p->ring_drain_pending = 0;
  p->seeking = 0;
  ffp_wake(p);
  if (reopen_sdl) {
    p->audio_opened = false;
    int ch = mode == FFP_MODE_DSD ? 2 : p->src_channels;
    if (ffp_open_sdl_stream(p, new_rate, ch)) {
      p->stream_freq = new_rate;
      p->stream_channels = ch;
      p->audio_opened = true;
      if (p->playing) {
        ffp_wait_preroll(p, 2048);
        SDL_ResumeAudioStreamDevice(p->audio_stream);
      }
      ffp_logf("[SHQ-6A] Reopened audio device at %dHz", new_rate);
    }
  }

  if (work == RouteWork::kNeedPcm) {
    // DSD could not be carried: the engine goes on in direct PCM.
    ffp_logf("[DSD] DoP unavailable after mode switch, falling back to direct PCM");
    FFmpegPlayer_SetHqMode(p, FFP_MODE_DIRECT);
  }
  // Whatever the switch closed, a track that had an output keeps one.
  if (had_output && !p->audio_opened && p->output_device != FFP_ROUTE_BRIDGE) {
    ffp_logf("[FFmpeg] Mode switch left no output - reopening the route");
    if (ffp_open_route_output(p) && p->audio_stream && p->playing) {
      ffp_wait_preroll(p, 2048);
      SDL_ResumeAudioStreamDevice(p->audio_stream);
    }
  }
}
