// Fixtures of the library tests (also used by the web tests, the web test
// host and the benchmarks): a scratch folder, tagged audio files written
// through FFmpeg's encoders and muxers, and a started library.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "base/process_log.h"
#include "library/music_library.h"

namespace libfx {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it at the end.
struct Scratch {
  std::string path;
  Scratch() {
    char t[] = "/tmp/sonaveil_lib_XXXXXX";
    // mkdtemp fills in the six X of its template in place, so t has to be a writable array and not
    // a string literal.
    path = mkdtemp(t);
  }
  ~Scratch() {
    // With an error_code, remove_all reports a failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string at(const std::string& rel) const { return path + "/" + rel; }
};

inline void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before a caller goes on to read it.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as "", just like an empty one, so a test that needs to tell
// them apart has to check for existence itself.
inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using Tags = std::map<std::string, std::string>;

// A short silent stereo file whose format follows the extension (.flac,
// .mp3, .m4a, .wav, ...), with container tags and, when given, an attached
// picture (mp3 and flac). `ms` of audio at 44100 Hz.
inline bool write_audio(const std::string& path, const Tags& tags, int ms = 60,
                        const std::vector<uint8_t>* picture = nullptr, AVCodecID pic_codec = AV_CODEC_ID_PNG) {
  fs::create_directories(fs::path(path).parent_path());
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* oc = nullptr;
  std::string ext = fs::path(path).extension().string();
  // A null name lets FFmpeg pick the muxer from the extension; .m4a is given its muxer by name.
  const char* fmt = ext == ".m4a" ? "ipod" : nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, fmt, path.c_str()) < 0 || !oc) return false;
  AVCodecID id = oc->oformat->audio_codec;
  if (ext == ".wav") id = AV_CODEC_ID_PCM_S16LE;
  const AVCodec* codec = avcodec_find_encoder(id);
  AVStream* st = avformat_new_stream(oc, nullptr);
  AVCodecContext* enc = codec ? avcodec_alloc_context3(codec) : nullptr;
  // From here on a failure only clears ok and skips later steps, so the contexts are freed at one
  // place at the end.
  bool ok = codec && st && enc;
  if (ok) {
    enc->sample_rate = 44100;
    av_channel_layout_default(&enc->ch_layout, 2);
    enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    enc->time_base = AVRational{1, 44100};
    enc->bit_rate = 128000;
    // Muxers with this flag want the codec's setup data in the file header, and the encoder has to
    // know before avcodec_open2.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ok = avcodec_open2(enc, codec, nullptr) >= 0 && avcodec_parameters_from_context(st->codecpar, enc) >= 0;
    st->time_base = enc->time_base;
  }
  AVStream* pic = nullptr;
  // The picture is a second stream with a single packet. It has to be added before
  // avformat_write_header, which fixes the set of streams.
  if (ok && picture && !picture->empty()) {
    pic = avformat_new_stream(oc, nullptr);
    pic->disposition |= AV_DISPOSITION_ATTACHED_PIC;
    pic->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    pic->codecpar->codec_id = pic_codec;
    pic->codecpar->width = 1;
    pic->codecpar->height = 1;
  }
  // Tags go in before the header is written, because muxers may store them there.
  for (const auto& [k, v] : tags) av_dict_set(&oc->metadata, k.c_str(), v.c_str(), 0);
  ok = ok && avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
  AVPacket* pkt = av_packet_alloc();
  if (ok && pic) {
    av_new_packet(pkt, (int)picture->size());
    std::copy(picture->begin(), picture->end(), pkt->data);
    pkt->stream_index = pic->index;
    pkt->flags |= AV_PKT_FLAG_KEY;
    av_interleaved_write_frame(oc, pkt);
    av_packet_unref(pkt);
  }
  AVFrame* fr = av_frame_alloc();
  // An encoder may hold frames back, so one sent frame can yield no packet or several; this takes
  // what is ready and stops when more input is needed or the end is reached. The muxer may have
  // changed st->time_base while writing the header, hence the rescaling.
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      av_interleaved_write_frame(oc, pkt);
    }
  };
  const int total = 44100 * ms / 1000;
  // PCM encoders report a frame size of 0 and take any count, so 1024 is used. Only whole frames
  // are sent, which rounds the length up: 60 ms is 2646 samples, and frames at 0, 1024 and 2048
  // make 3072.
  const int fs_n = enc && enc->frame_size > 0 ? enc->frame_size : 1024;
  for (int pos = 0; ok && pos < total; pos += fs_n) {
    fr->nb_samples = fs_n;
    fr->format = enc->sample_fmt;
    fr->sample_rate = 44100;
    av_channel_layout_copy(&fr->ch_layout, &enc->ch_layout);
    // av_frame_get_buffer sizes the planes from the sample count, format and layout set above. The
    // buffer is not zeroed, so silence is written explicitly.
    ok = av_frame_get_buffer(fr, 0) >= 0 && av_samples_set_silence(fr->data, 0, fs_n, 2, enc->sample_fmt) >= 0;
    // The encoder's time base is 1/44100, so a timestamp is simply a sample position.
    fr->pts = pos;
    if (ok) avcodec_send_frame(enc, fr);
    av_frame_unref(fr);
    drain();
  }
  if (enc) {
    // A null frame tells the encoder that input has ended; the packets it still holds must be
    // drained before the trailer is written.
    avcodec_send_frame(enc, nullptr);
    drain();
  }
  if (ok) ok = av_write_trailer(oc) >= 0;
  // avformat_free_context does not close the output file, so its handle is kept here and closed
  // separately.
  AVIOContext* pb = oc->pb;
  av_frame_free(&fr);
  av_packet_free(&pkt);
  avcodec_free_context(&enc);
  avio_closep(&pb);
  avformat_free_context(oc);
  return ok;
}

// A few bytes that start like a PNG file (the muxers do not decode it).
inline std::vector<uint8_t> fake_png(uint8_t seed = 1) {
  // Different seeds change one byte, giving pictures that a test can tell apart.
  return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, seed, 2, 3, 4, 5, 6, 7, 8};
}

template <typename F>
bool wait_until(F pred, int ms) {
  // The steady clock keeps the deadline right if the system time is changed.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline counts a condition that came true during the final sleep, and
  // makes ms = 0 a single check.
  return pred();
}

inline bool wait_scan(int ms = 60000) {
  return wait_until([] { return MusicLib_IsScanning() == 0; }, ms);
}

// The process log of one test, readable at any time.
struct Log {
  std::string path;
  // The log is shared by the whole process. Declare a Log after its Scratch, so that it is closed
  // before the folder is removed.
  explicit Log(const std::string& dir) : path(dir + "/test.log") { ProcessLog_Open(true, path); }
  ~Log() { ProcessLog_Close(); }
  std::string text() const { return read_text(path); }
  int count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) n++;
    return n;
  }
};

// A started library over a Library.cfg listing `roots`; stopped at the end.
struct Library {
  std::string cfg, cache;
  bool ok = false;
  // `extra` is appended as it is, after the root lines, so it has to bring its own line ends.
  Library(const Scratch& s, const std::vector<std::string>& roots, const std::string& extra = "") {
    cfg = s.at("Library.cfg");
    cache = s.at("library_cache");
    std::string text = "# test library\n";
    for (const std::string& r : roots) text += "root=" + r + "\n";
    write_text(cfg, text + extra);
    // A failed start skips the wait. Tests check ok before using the library, since a constructor
    // cannot return the failure.
    ok = MusicLib_Start(cfg.c_str(), cache.c_str(), nullptr) == 1 && wait_scan();
  }
  // The library has no handle, so a test that starts it twice puts the first Library in an inner
  // block to stop it in time.
  ~Library() { MusicLib_Stop(); }
};

inline std::vector<MusicTrack> all_tracks() {
  std::vector<MusicTrack> v;
  MusicTrack t;
  // Indexes run from 0 without gaps as far as this loop is concerned: the first one refused ends
  // the list.
  for (int i = 0; MusicLib_GetTrack(i, &t); i++) v.push_back(t);
  return v;
}

inline std::vector<MusicAlbum> all_albums() {
  std::vector<MusicAlbum> v;
  MusicAlbum a;
  for (int i = 0; MusicLib_GetAlbum(i, &a); i++) v.push_back(a);
  return v;
}

inline std::vector<MusicTrack> album_tracks(int album) {
  int32_t ids[512];
  // At most 512 ids are asked for, and an id that no longer resolves is left out below, so the
  // result can be shorter than n.
  int n = MusicLib_GetAlbumTracks(album, ids, 512);
  std::vector<MusicTrack> v;
  MusicTrack t;
  for (int i = 0; i < n; i++)
    if (MusicLib_GetTrack(ids[i], &t)) v.push_back(t);
  return v;
}

}  // namespace libfx
