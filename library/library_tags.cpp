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

}  // namespace

bool tags_read(const std::string& path, bool want_picture, TagRead* out) {
  *out = TagRead();
  AVFormatContext* fc = nullptr;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  std::string url = "file:" + path;
  int r = avformat_open_input(&fc, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) return false;
  if (avformat_find_stream_info(fc, nullptr) < 0) {
    avformat_close_input(&fc);
    return false;
  }
  int si = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVStream* st = si >= 0 ? fc->streams[si] : nullptr;
  out->title = text_tag(fc, st, "title");
  out->artist = text_tag(fc, st, "artist");
  out->album = text_tag(fc, st, "album");
  static const char* const kTrackKeys[] = {"track", "tracknumber", "TRACKNUMBER"};
  static const char* const kDiscKeys[] = {"disc", "discnumber", "DISCNUMBER"};
  out->track_no = number_tag(fc, st, kTrackKeys, 3);
  out->disc_no = number_tag(fc, st, kDiscKeys, 3);
  if (fc->duration >= 1 && fc->duration != AV_NOPTS_VALUE) {
    out->duration_ms = fc->duration / 1000;
  } else if (st && st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
    out->duration_ms = (int64_t)((double)st->duration * av_q2d(st->time_base) * 1000.0);
  }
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
