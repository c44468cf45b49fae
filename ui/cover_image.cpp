// The attached pictures of audio files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs_path.h"
#include "ui/cover_art.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// ---- FFmpeg reading through our own descriptor -----------------------------

int io_read(void* opaque, uint8_t* buf, int size) {
  const ssize_t n = ::read(*static_cast<int*>(opaque), buf, (size_t)size);
  return n > 0 ? (int)n : n == 0 ? AVERROR_EOF : AVERROR(errno);
}

int64_t io_seek(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
  }
  return ::lseek(fd, (off_t)offset, whence & ~AVSEEK_FORCE);
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Audio containers that carry pictures; nothing that lists other files.
constexpr const char* kPictureFormats = "flac,mp3,mov,matroska,ogg,wv,ape,asf,aiff,dsf,iff,wav,tta";

}  // namespace

bool cover_read_embedded(const char* path, std::vector<unsigned char>* out) {
  if (!out) return false;
  out->clear();
  int fd = path && *path ? FsPath_OpenRegular(path) : -1;
  if (fd < 0) return false;
  const int kBuf = 65536;
  unsigned char* buf = static_cast<unsigned char*>(av_malloc(kBuf));
  AVIOContext* io = buf ? avio_alloc_context(buf, kBuf, 0, &fd, io_read, nullptr, io_seek) : nullptr;
  AVFormatContext* fmt = io ? avformat_alloc_context() : nullptr;
  bool found = false;
  if (fmt) {
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = refuse_nested_open;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kPictureFormats, 0);
    const int ret = avformat_open_input(&fmt, path, nullptr, &opts);
    av_dict_free(&opts);
    if (ret < 0) fmt = nullptr;  // freed by FFmpeg; our reader is not
  }
  if (fmt) {
    const AVPacket* best = nullptr;
    for (unsigned i = 0; i < fmt->nb_streams; i++) {
      const AVStream* st = fmt->streams[i];
      if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0 ||
          (size_t)st->attached_pic.size > kCoverMaxBytes)
        continue;
      const AVDictionaryEntry* c = av_dict_get(st->metadata, "comment", nullptr, 0);
      const bool front = c && std::strcmp(c->value, "Cover (front)") == 0;
      if (!best || front) best = &st->attached_pic;
      if (front) break;
    }
    if (best) {
      out->assign(best->data, best->data + best->size);
      found = true;
    }
    avformat_close_input(&fmt);
  }
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  } else {
    av_free(buf);
  }
  ::close(fd);
  return found;
}
