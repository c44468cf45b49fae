// Pictures decoded after their header was checked, at once or on a worker.
#include "platform/sdl_picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/main_wake.h"
#include "platform/fs_path.h"

namespace {

// Each verdict uses only some of the arguments, so callers that never read a header pass zeros for
// kind, w and h when they report no bytes or too many.
std::string refusal(int verdict, size_t len, int kind, int w, int h) {
  switch (verdict) {
    case PICTURE_NO_BYTES: return "no bytes";
    case PICTURE_TOO_MANY_BYTES: return std::to_string(len) + " bytes: over the limit";
    case PICTURE_UNKNOWN_KIND: return "not a PNG, JPEG, GIF, BMP or WebP picture";
    case PICTURE_KIND_NOT_DECODED: return std::string(picture_kind_name(kind)) + " pictures are not decoded";
    case PICTURE_TOO_LARGE:
      return std::string(picture_kind_name(kind)) + " of " + std::to_string(w) + "x" + std::to_string(h) +
             " px: over the limits";
    default: return "";
  }
}

// A regular file opened for reading (never a FIFO or a device), and its size.
int open_regular(const char* path, off_t* size) {
  if (!path || !*path) return -1;
  const int fd = FsPath_OpenRegular(path);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  // Written only on success; on failure the caller's value stays as it was.
  if (fd >= 0) *size = st.st_size;
  return fd;
}

}  // namespace

SDL_Surface* picture_decode(const void* bytes, size_t len, std::string* why, bool* refused) {
  int kind = 0, w = 0, h = 0;
  const int verdict = picture_check(bytes, len, &kind, &w, &h);
  // Set on both outcomes, so bytes that pass the check and then fail to decode leave it false.
  // That tells an undecodable picture from a refused one.
  if (refused) *refused = verdict != PICTURE_FITS;
  if (verdict != PICTURE_FITS) {
    if (why) *why = refusal(verdict, len, kind, w, h);
    return nullptr;
  }
  SDL_IOStream* io = SDL_IOFromConstMem(bytes, len);
  // The true hands io over to SDL_image, which closes it even when loading fails, so no path here
  // closes it. The stream reads the caller's bytes in place, so they must stay valid until this
  // call returns.
  SDL_Surface* s = io ? IMG_LoadTyped_IO(io, true, picture_kind_name(kind)) : nullptr;
  if (!s) {
    if (why) *why = std::string(picture_kind_name(kind)) + " does not decode";
    return nullptr;
  }
  // A decoder that disagrees with the header is not trusted either.
  if (!picture_size_fits(s->w, s->h)) {
    // The reason is built first because it reads the size from the surface destroyed below.
    if (why) *why = refusal(PICTURE_TOO_LARGE, len, kind, s->w, s->h);
    if (refused) *refused = true;
    SDL_DestroySurface(s);
    return nullptr;
  }
  return s;
}

SDL_Surface* cover_decode_bytes(const void* bytes, size_t len) { return picture_decode(bytes, len); }

SDL_Surface* cover_decode_file(const char* path, std::string* why) {
  if (why) why->clear();
  off_t size = 0;
  const int fd = open_regular(path, &size);
  if (fd < 0) {
    if (why) *why = "not a readable file";
    return nullptr;
  }
  SDL_Surface* s = nullptr;
  // Checked before the buffer is allocated. The size <= 0 test comes first, so a negative size
  // never reaches the unsigned comparison.
  if (size <= 0 || (uint64_t)size > kCoverMaxBytes) {
    if (why) *why = refusal(size <= 0 ? PICTURE_NO_BYTES : PICTURE_TOO_MANY_BYTES, (size_t)size, 0, 0, 0);
  } else {
    std::vector<unsigned char> bytes((size_t)size);
    size_t got = 0;
    // One read may return less than asked, so this goes on until the size seen at open is filled.
    // A file that shrank meanwhile ends the loop early and is not decoded; bytes added since then
    // are not read.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += (size_t)n;
    }
    if (got == bytes.size())
      s = picture_decode(bytes.data(), got, why);
    else if (why)
      *why = "read short";
  }
  ::close(fd);
  return s;
}

// ---- the worker ---------------------------------------------------------------

struct PictureDecoder {
  struct Job {
    uint64_t tag = 0;
    std::vector<unsigned char> bytes;
    std::string path;  // a file job when not empty (and no reader)
    PictureReader read;  // fetches the bytes on the worker
    bool dropped = false;  // pushed out: comes back undecoded, in its turn
    size_t oversize = 0;   // bytes submitted over the limit (not copied)
  };
  std::mutex lock;  // guards everything below
  std::condition_variable wake;
  std::thread worker;
  size_t queue_max = 1;
  // busy stands for the one job that is in neither queue while the worker has it.
  bool started = false, stopping = false, busy = false;
  std::deque<Job> queued;
  std::deque<PictureResult> done;
};

namespace {

// Holds the lock except while a job is being read or decoded, so the owner can submit, take and
// count meanwhile.
void work(PictureDecoder* d) {
  std::unique_lock<std::mutex> lk(d->lock);
  for (;;) {
    d->wake.wait(lk, [d] { return d->stopping || !d->queued.empty(); });
    // Stopping wins over waiting jobs: they are left in the queue and produce no result.
    if (d->stopping) break;
    PictureDecoder::Job job = std::move(d->queued.front());
    d->queued.pop_front();
    d->busy = true;
    lk.unlock();
    PictureResult r;
    r.tag = job.tag;
    r.path = job.path;
    // Tested first because a pushed-out job keeps its path or oversize and would otherwise be
    // handled as a live one.
    if (job.dropped) {
      r.dropped = true;
      r.why = "superseded";
    } else if (job.oversize) {
      r.refused = true;
      r.why = refusal(PICTURE_TOO_MANY_BYTES, job.oversize, 0, 0, 0);
    } else if (job.read) {
      std::vector<unsigned char> bytes;
      if (!job.read(&bytes)) {
        r.why = "no picture";
      } else if (bytes.size() > kCoverMaxBytes) {
        r.refused = true;
        r.why = refusal(PICTURE_TOO_MANY_BYTES, bytes.size(), 0, 0, 0);
      } else {
        // Moved into the result before decoding, so the owner gets the fetched bytes back even
        // when they turn out undecodable.
        r.bytes = std::move(bytes);
        r.surface = picture_decode(r.bytes.data(), r.bytes.size(), &r.why, &r.refused);
      }
    } else if (!job.path.empty()) {
      r.surface = cover_decode_file(job.path.c_str(), &r.why);
    } else {
      r.bytes = std::move(job.bytes);
      r.surface = picture_decode(r.bytes.data(), r.bytes.size(), &r.why, &r.refused);
    }
    lk.lock();
    // Cleared under the same lock as the push below, so PictureDecoder_Pending never misses a job
    // between work and done.
    d->busy = false;
    d->done.push_back(std::move(r));
    MainWake_Notify();  // the owner's frame loop takes it without waiting out its sleep
  }
  lk.unlock();
  SDL_CleanupTLS();
}

// Queues a job (the lock held), pushing the oldest waiting one out when full:
// it stays in its place, without its bytes, so results keep their order.
bool enqueue_locked(PictureDecoder* d, PictureDecoder::Job&& job) {
  if (d->stopping) return false;
  // The first submission starts the worker. If that fails, started stays false and the next
  // submission tries again.
  if (!d->started) {
    try {
      d->worker = std::thread(work, d);
    } catch (const std::system_error&) {
      return false;
    }
    d->started = true;
  }
  size_t live = 0;
  // Pushed-out jobs still sit in the queue but do not count, so it can grow longer than queue_max.
  // With queue_max 2 and A (dropped), B, C waiting, adding D finds live at 2, skips A, drops B and
  // stops at 1; C and D remain to be decoded.
  for (const PictureDecoder::Job& j : d->queued) live += j.dropped ? 0 : 1;
  for (PictureDecoder::Job& j : d->queued) {
    if (live < d->queue_max) break;
    if (j.dropped) continue;
    j.dropped = true;
    // Swapping with an empty vector frees the memory now, where clear() would keep the capacity
    // until the worker reaches the job.
    std::vector<unsigned char>().swap(j.bytes);
    j.read = nullptr;
    live--;
  }
  d->queued.push_back(std::move(job));
  return true;
}

}  // namespace

PictureDecoder* PictureDecoder_Create(int queue_max) {
  PictureDecoder* d = new PictureDecoder();
  d->queue_max = queue_max > 0 ? (size_t)queue_max : 1;
  return d;
}

void PictureDecoder_Destroy(PictureDecoder* d) {
  if (!d) return;
  {
    std::lock_guard<std::mutex> lk(d->lock);
    // Set under the lock so the worker cannot test its wait condition, miss the change and then
    // sleep through the notify.
    d->stopping = true;
  }
  d->wake.notify_all();
  // Not joinable when nothing was ever submitted. After the join no other thread uses d, so done
  // is walked without the lock.
  if (d->worker.joinable()) d->worker.join();
  for (PictureResult& r : d->done) SDL_DestroySurface(r.surface);
  delete d;
}

namespace {

bool submit(PictureDecoder* d, PictureDecoder::Job&& job) {
  {
    std::lock_guard<std::mutex> lk(d->lock);
    if (!enqueue_locked(d, std::move(job))) return false;
  }
  // Notified after the lock is released, so the woken worker does not block on it at once.
  d->wake.notify_one();
  return true;
}

}  // namespace

bool PictureDecoder_Submit(PictureDecoder* d, uint64_t tag, const void* bytes, size_t len) {
  if (!d) return false;
  PictureDecoder::Job job;
  job.tag = tag;
  if (len > kCoverMaxBytes) {
    job.oversize = len;  // refused as it stands: not copied
  } else {
    const auto* p = static_cast<const unsigned char*>(bytes);
    // A null pointer gives an empty range whatever len says, so nothing is read through it and the
    // job still returns a result.
    job.bytes.assign(p, p + (bytes ? len : 0));
  }
  return submit(d, std::move(job));
}

bool PictureDecoder_SubmitFile(PictureDecoder* d, uint64_t tag, const std::string& path) {
  if (!d || path.empty()) return false;
  PictureDecoder::Job job;
  job.tag = tag;
  job.path = path;
  return submit(d, std::move(job));
}

bool PictureDecoder_SubmitRead(PictureDecoder* d, uint64_t tag, const std::string& path, PictureReader read) {
  if (!d || !read) return false;
  PictureDecoder::Job job;
  job.tag = tag;
  job.path = path;
  job.read = std::move(read);
  return submit(d, std::move(job));
}

// Never waits. The result is moved over *out, so a surface still held there must be destroyed or
// saved by the caller first.
bool PictureDecoder_Take(PictureDecoder* d, PictureResult* out) {
  if (!d || !out) return false;
  std::lock_guard<std::mutex> lk(d->lock);
  if (d->done.empty()) return false;
  *out = std::move(d->done.front());
  d->done.pop_front();
  return true;
}

int PictureDecoder_Pending(PictureDecoder* d) {
  if (!d) return 0;
  std::lock_guard<std::mutex> lk(d->lock);
  return (int)d->queued.size() + (d->busy ? 1 : 0) + (int)d->done.size();
}
