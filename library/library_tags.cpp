// Tags, length and embedded picture of one audio file, through FFmpeg's
// demuxer. Only the file protocol is allowed, so a playlist-like file can
// never make the scan open a network address.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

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
// NULL for one without (those are probed, as is a file of another kind).
const AVInputFormat* format_for(const std::string& path, const char** name) {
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
    if (ext == e.ext) {
      *name = e.demuxer;
      return av_find_input_format(e.demuxer);
    }
  return nullptr;
}

// True when the file's first bytes are those of `demuxer`'s kind, so a
// file named for another format is probed instead of half-read by the wrong
// demuxer (several accept any bytes).
bool magic_matches(const std::string& path, const char* demuxer) {
  unsigned char b[64] = {0};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = pread(fd, b, sizeof b, 0);
  off_t at = 0;
  // An ID3v2 tag may stand before FLAC and MP3 data (and ahead of others).
  if (n >= 10 && !std::memcmp(b, "ID3", 3)) {
    at = 10 + ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F));
    if (!std::strcmp(demuxer, "mp3")) {
      close(fd);
      return true;
    }
    n = pread(fd, b, sizeof b, at);
  }
  close(fd);
  if (n < 12) return false;
  auto is = [&](size_t off, const char* m) { return !std::memcmp(b + off, m, std::strlen(m)); };
  const std::string d = demuxer;
  if (d == "flac") return is(0, "fLaC");
  if (d == "mp3") return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0;
  if (d == "wav") return (is(0, "RIFF") || is(0, "RF64") || is(0, "BW64")) && is(8, "WAVE");
  if (d == "ogg") return is(0, "OggS");
  if (d == "mov") return is(4, "ftyp") || is(4, "moov") || is(4, "free") || is(4, "mdat") || is(4, "wide");
  if (d == "aiff") return is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"));
  if (d == "dsf") return is(0, "DSD ");
  if (d == "iff") return is(0, "FRM8");
  if (d == "ape") return is(0, "MAC ");
  if (d == "wv") return is(0, "wvpk");
  if (d == "tak") return is(0, "tBaK");
  if (d == "tta") return is(0, "TTA1") || is(0, "TTA2");
  if (d == "asf") return b[0] == 0x30 && b[1] == 0x26 && b[2] == 0xB2 && b[3] == 0x75;
  return false;  // the rest is probed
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

uint32_t be24(const unsigned char* p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
uint32_t le32(const unsigned char* p) { return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]; }

// A plain FLAC file read straight from its metadata blocks, the fields as
// FFmpeg's demuxer gives them (Vorbis comment keys without letter case,
// TRACKNUMBER and DISCNUMBER as numbers, the length from STREAMINFO). False,
// and FFmpeg reads the file, for anything else: an ID3 tag in front, an
// unknown length, a key of ours given twice, a picture that is wanted.
bool flac_tags_read(const std::string& path, bool want_picture, TagRead* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> buf(65536);
  ssize_t got = pread(fd, buf.data(), buf.size(), 0);
  size_t n = got > 0 ? (size_t)got : 0;
  auto need = [&](size_t end) {  // the first `end` bytes, read further when the blocks run long
    if (end <= n) return true;
    if (end > (16u << 20)) return false;
    buf.resize(end);
    ssize_t more = pread(fd, buf.data() + n, end - n, (off_t)n);
    if (more > 0) n += (size_t)more;
    return end <= n;
  };
  bool ok = n >= 42 && !std::memcmp(buf.data(), "fLaC", 4);
  bool have_info = false, have_comments = false;
  int seen[5] = {0, 0, 0, 0, 0};
  std::string text[5];
  const char* const kKeys[5] = {"TITLE", "ARTIST", "ALBUM", "TRACKNUMBER", "DISCNUMBER"};
  size_t pos = 4;
  while (ok) {
    if (!need(pos + 4)) {
      ok = false;
      break;
    }
    const unsigned char head = buf[pos];
    const size_t len = be24(&buf[pos + 1]);
    const int kind = head & 0x7F;
    const size_t body = pos + 4;
    if (kind == 0 || kind == 4) {
      if (!need(body + len)) {
        ok = false;
        break;
      }
    }
    if (kind == 0) {
      if (len < 18) {
        ok = false;
        break;
      }
      const unsigned char* b = &buf[body];
      const uint32_t rate = (uint32_t)b[10] << 12 | (uint32_t)b[11] << 4 | b[12] >> 4;
      const uint64_t samples = (uint64_t)(b[13] & 0x0F) << 32 | (uint64_t)b[14] << 24 | (uint64_t)b[15] << 16 |
                               (uint64_t)b[16] << 8 | b[17];
      if (rate == 0 || samples == 0) {
        ok = false;
        break;
      }
      out->duration_ms = (int64_t)((double)samples * (1.0 / (double)rate) * 1000.0);
      have_info = true;
    } else if (kind == 4) {
      const unsigned char* b = &buf[body];
      size_t at = 0;
      auto u32 = [&](uint32_t* v) {
        if (at + 4 > len) return false;
        *v = le32(b + at);
        at += 4;
        return true;
      };
      uint32_t vendor = 0, count = 0;
      ok = u32(&vendor) && (at += vendor) <= len && u32(&count);
      for (uint32_t i = 0; ok && i < count; i++) {
        uint32_t l = 0;
        ok = u32(&l) && at + l <= len;
        if (!ok) break;
        const char* c = reinterpret_cast<const char*>(b + at);
        at += l;
        const char* eq = static_cast<const char*>(std::memchr(c, '=', l));
        if (!eq) continue;
        const std::string key(c, (size_t)(eq - c));
        for (int k = 0; k < 5; k++)
          if (strcasecmp(key.c_str(), kKeys[k]) == 0) {
            seen[k]++;
            text[k].assign(eq + 1, (size_t)(c + l - eq - 1));
          }
      }
      have_comments = true;
    } else if (kind == 6 && want_picture) {
      ok = false;  // FFmpeg makes the picture what the window would show
    } else if (kind == 127) {
      ok = false;
    }
    pos = body + len;
    if (head & 0x80) break;
  }
  close(fd);
  for (int k = 0; k < 5; k++) ok = ok && seen[k] <= 1;
  if (!ok || !have_info) return false;
  (void)have_comments;
  out->title = utf8_cut_to(text[0], kLibTextMax);
  out->artist = utf8_cut_to(text[1], kLibTextMax);
  out->album = utf8_cut_to(text[2], kLibTextMax);
  out->track_no = text[3].empty() ? 0 : (int32_t)std::strtol(text[3].c_str(), nullptr, 10);
  out->disc_no = text[4].empty() ? 0 : (int32_t)std::strtol(text[4].c_str(), nullptr, 10);
  return true;
}

}  // namespace

bool tags_read(const std::string& path, bool want_picture, TagRead* out) {
  *out = TagRead();
  if (flac_tags_read(path, want_picture, out)) return true;
  *out = TagRead();
  AVFormatContext* fc = nullptr;
  std::string url = "file:" + path;
  // The header is enough for tags and, mostly, the length: no format probe
  // when the extension names one, and the stream-info pass (which decodes)
  // only when the header left something out.
  const char* name = "";
  const AVInputFormat* fmt = format_for(path, &name);
  if (fmt && !magic_matches(path, name)) fmt = nullptr;  // named wrongly: probed
  int r = open_file(&fc, url, fmt);
  if (r < 0 && fmt) r = open_file(&fc, url, nullptr);
  if (r < 0) return false;
  int si = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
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
