// Cover pictures from bytes, files and audio files, checked before decoding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ui/cover_art.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Opens a regular file for reading without blocking on a FIFO or a device.
int open_regular(const char* path, off_t* size) {
  if (!path || !*path) return -1;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  // The test runs on the open descriptor, not on the path, so the file checked is the file read
  // even if the path is replaced in between.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  *size = st.st_size;
  return fd;
}

// ---- FFmpeg reading through our own descriptor -----------------------------

int io_read(void* opaque, uint8_t* buf, int size) {
  // `opaque` is the address of the `fd` local of cover_read_embedded, which therefore has to
  // outlive the AVIOContext.
  const ssize_t n = ::read(*static_cast<int*>(opaque), buf, (size_t)size);
  return n > 0 ? (int)n : n == 0 ? AVERROR_EOF : AVERROR(errno);
}

int64_t io_seek(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // FFmpeg asks for the length this way; the read position must not move.
  if (whence == AVSEEK_SIZE) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
  }
  // AVSEEK_FORCE is an FFmpeg flag that lseek would reject as part of `whence`, so it is masked
  // out.
  return ::lseek(fd, (off_t)offset, whence & ~AVSEEK_FORCE);
}

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Audio containers that carry pictures; nothing that lists other files.
constexpr const char* kPictureFormats = "flac,mp3,mov,matroska,ogg,wv,ape,asf,aiff,dsf,iff,wav,tta";

}  // namespace

SDL_Surface* cover_decode_bytes(const void* bytes, size_t len) {
  // The limits are checked on the header first, before the decoder can allocate memory for the
  // pixels.
  if (!cover_image_fits(bytes, len)) return nullptr;
  SDL_IOStream* io = SDL_IOFromConstMem(bytes, len);
  if (!io) return nullptr;
  // `true` gives the stream to SDL_image, which closes it on failure too.
  SDL_Surface* s = IMG_Load_IO(io, true);
  // A decoder that disagrees with the header is not trusted either.
  if (s && !cover_image_within_limits(s->w, s->h)) {
    SDL_DestroySurface(s);
    return nullptr;
  }
  return s;
}

SDL_Surface* cover_decode_file(const char* path) {
  off_t size = 0;
  const int fd = open_regular(path, &size);
  if (fd < 0) return nullptr;
  SDL_Surface* s = nullptr;
  if (size > 0 && (uint64_t)size <= kCoverMaxBytes) {
    std::vector<unsigned char> bytes((size_t)size);
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      // A short read goes round again, while end of file or an error stops the loop. A file that
      // shrank from 1000 to 600 bytes leaves `got` at 600, and nothing is decoded.
      if (n <= 0) break;
      got += (size_t)n;
    }
    if (got == bytes.size()) s = cover_decode_bytes(bytes.data(), got);
  }
  ::close(fd);
  return s;
}

bool cover_read_embedded(const char* path, std::vector<unsigned char>* out) {
  if (!out) return false;
  out->clear();
  off_t size = 0;
  int fd = open_regular(path, &size);
  if (fd < 0) return false;
  const int kBuf = 65536;
  unsigned char* buf = static_cast<unsigned char*>(av_malloc(kBuf));
  // Each allocation depends on the one before, so any failure ends in a null `fmt` and falls
  // through to the shared cleanup below.
  AVIOContext* io = buf ? avio_alloc_context(buf, kBuf, 0, &fd, io_read, nullptr, io_seek) : nullptr;
  AVFormatContext* fmt = io ? avformat_alloc_context() : nullptr;
  bool found = false;
  if (fmt) {
    fmt->pb = io;
    // With this flag avformat_close_input leaves `io` alone, and it is freed by hand at the end.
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
      // The first picture is kept until a front cover turns up: with "Other" then "Cover (front)",
      // the second wins and the loop stops.
      if (!best || front) best = &st->attached_pic;
      if (front) break;
    }
    if (best) {
      // The bytes are copied now because closing the input frees the packet `best` points into.
      out->assign(best->data, best->data + best->size);
      found = true;
    }
    avformat_close_input(&fmt);
  }
  if (io) {
    // FFmpeg may have replaced the buffer since it was allocated, so it is freed through the
    // context and not through `buf`.
    av_freep(&io->buffer);
    avio_context_free(&io);
  } else {
    av_free(buf);
  }
  ::close(fd);
  return found;
}
