// Tags, length and embedded picture of one audio file, through FFmpeg's
// demuxer. Only the file protocol is allowed, so a playlist-like file can
// never make the scan open a network address.
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "library/music_library_internal.h"

namespace {

// The container's entry, else the audio stream's.
std::string text_tag(AVFormatContext* fc, AVStream* st, const char* key) {
  AVDictionaryEntry* e = av_dict_get(fc->metadata, key, nullptr, 0);
  const char* v = e ? e->value : nullptr;
  if ((!v || !*v) && st) {
    e = av_dict_get(st->metadata, key, nullptr, 0);
    v = e ? e->value : nullptr;
  }
  return utf8_cut_to(v ? v : "", kLibTextMax);
}

// The first key with a non-zero leading number wins; otherwise the last
// key's number ("3/12" reads 3). Per key the container's entry is preferred.
int32_t number_tag(AVFormatContext* fc, AVStream* st, const char* const* keys, int n) {
  int32_t last = 0;
  for (int i = 0; i < n; i++) {
    AVDictionaryEntry* e = av_dict_get(fc->metadata, keys[i], nullptr, 0);
    if (!e && st) e = av_dict_get(st->metadata, keys[i], nullptr, 0);
    last = (e && e->value && *e->value) ? (int32_t)std::strtol(e->value, nullptr, 10) : 0;
    if (last != 0) return last;
  }
  return last;
}

const char* picture_ext(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MJPEG: return "jpg";
    case AV_CODEC_ID_PNG: return "png";
    case AV_CODEC_ID_BMP: return "bmp";
    case AV_CODEC_ID_WEBP: return "webp";
    default: return "img";
  }
}

// The demuxer a file's extension names, so no format is probed for it;
// NULL for one without (those are probed, as is a file its demuxer refuses).
const AVInputFormat* format_for(const std::string& path) {
  struct Ext {
    const char* ext;
    const char* demuxer;
  };
  static const Ext kExts[] = {
      {".flac", "flac"}, {".mp3", "mp3"},    {".wav", "wav"},     {".ogg", "ogg"},   {".oga", "ogg"},
      {".opus", "ogg"},  {".m4a", "mov"},    {".m4b", "mov"},     {".alac", "mov"},  {".aac", "aac"},
      {".ape", "ape"},   {".wv", "wv"},      {".aif", "aiff"},    {".aiff", "aiff"}, {".dsf", "dsf"},
      {".dff", "iff"},   {".dsdiff", "iff"}, {".wma", "asf"},     {".tak", "tak"},   {".tta", "tta"},
      {".w64", "w64"},   {".rf64", "wav"},   {".dts", "dts"},
  };
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return nullptr;
  std::string ext = path.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  for (const Ext& e : kExts)
    if (ext == e.ext) return av_find_input_format(e.demuxer);
  return nullptr;
}

// The play length the header gave, in ms; -1 when it gave none.
int64_t header_duration_ms(AVFormatContext* fc, AVStream* st) {
  if (fc->duration >= 1 && fc->duration != AV_NOPTS_VALUE) return fc->duration / 1000;
  if (st && st->duration > 0 && st->duration != AV_NOPTS_VALUE && st->time_base.num > 0)
    return (int64_t)((double)st->duration * av_q2d(st->time_base) * 1000.0);
  return -1;
}

int open_file(AVFormatContext** fc, const std::string& url, const AVInputFormat* fmt) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  int r = avformat_open_input(fc, url.c_str(), fmt, &opts);
  av_dict_free(&opts);
  return r;
}

}  // namespace

bool tags_read(const std::string& path, bool want_picture, TagRead* out) {
  *out = TagRead();
  AVFormatContext* fc = nullptr;
  std::string url = "file:" + path;
  // The header is enough for tags and, mostly, the length: no format probe
  // when the extension names one, and the stream-info pass (which decodes)
  // only when the header left something out.
  const AVInputFormat* fmt = format_for(path);
  int r = open_file(&fc, url, fmt);
  int si = r >= 0 ? av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
  // A demuxer handed a file of another kind may still "open" it, with no
  // audio stream it could describe: then the file is probed.
  if (fmt && (si < 0 || fc->streams[si]->codecpar->sample_rate <= 0)) {
    if (r >= 0) avformat_close_input(&fc);
    r = open_file(&fc, url, nullptr);
    si = r >= 0 ? av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
  }
  if (r < 0) return false;
  AVStream* st = si >= 0 ? fc->streams[si] : nullptr;
  if (!st || header_duration_ms(fc, st) < 0) {
    if (avformat_find_stream_info(fc, nullptr) < 0) {
      avformat_close_input(&fc);
      return false;
    }
    si = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    st = si >= 0 ? fc->streams[si] : nullptr;
  }
  out->title = text_tag(fc, st, "title");
  out->artist = text_tag(fc, st, "artist");
  out->album = text_tag(fc, st, "album");
  static const char* const kTrackKeys[] = {"track", "tracknumber", "TRACKNUMBER"};
  static const char* const kDiscKeys[] = {"disc", "discnumber", "DISCNUMBER"};
  out->track_no = number_tag(fc, st, kTrackKeys, 3);
  out->disc_no = number_tag(fc, st, kDiscKeys, 3);
  const int64_t ms = header_duration_ms(fc, st);
  if (ms > 0) out->duration_ms = ms;
  if (want_picture) {
    for (unsigned i = 0; i < fc->nb_streams; i++) {
      AVStream* s = fc->streams[i];
      if (!(s->disposition & AV_DISPOSITION_ATTACHED_PIC) || s->attached_pic.size < 1) continue;
      if (s->attached_pic.size <= 16777216) {
        out->picture.assign(s->attached_pic.data, s->attached_pic.data + s->attached_pic.size);
        out->picture_ext = picture_ext(s->codecpar->codec_id);
      }
      break;
    }
  }
  avformat_close_input(&fc);
  return true;
}
