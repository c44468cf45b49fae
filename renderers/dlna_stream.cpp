/*
 * Downloads a media URL on a thread of its own into a temporary file that playback can open while
 * it still grows. DlnaStream_Start fills the record and launches run, which creates the file,
 * makes the request with retries and settles the final state. Http_Get feeds a FileSink, which
 * writes the body, counts it and raises the hand-off flag once enough has arrived. The owner polls
 * atomics, while the mutex covers the path and the order of cancel and STOPPED report. The thread
 * clears the downloading flag as its last step, and DlnaStream_Destroy joins it before freeing the
 * record.
 */
#include "renderers/dlna_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/http_client.h"
#include "renderers/dlna_renderer.h"
#include "renderers/dlna_text.h"

using dlna::dlna_logf;
using dlna::redact_urls;

namespace {

// run builds file names from this prefix and suffix and DlnaStream_CleanTempFolder recognises
// leftovers by them, so both must keep using the same pair.
constexpr const char* kPrefix = "dlna_stream_";
constexpr const char* kSuffix = ".tmp";

std::atomic<uint32_t> g_generation{0};

uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

struct DlnaStream {
  // Set before the thread starts, then read-only.
  std::string uri;
  DlnaStreamConfig cfg;
  DLNARenderer* renderer = nullptr;
  uint32_t generation = 0;

  std::atomic<int> downloading{1};  // 1 from Start until the thread ends
  std::atomic<int> cancel{0};
  // Counts body bytes received; it does not shrink when the start of the file is dropped from
  // disk.
  std::atomic<uint64_t> downloaded{0};
  std::atomic<int> state{DLNA_STREAM_TRANSFERRING};
  std::atomic<int> handoff_ready{0};  // release after `path` is complete
  std::atomic<int> handoff_taken{0};

  mutable std::mutex lock;  // guards `path`; orders a cancel against the STOPPED report
  std::condition_variable wake;
  std::string path;

  std::thread thread;
};

namespace {

// One sink serves all attempts of a transfer, so its clock starts before the first connect and
// includes retry waits. It borrows the descriptor; run closes it. The public flags tell run
// afterwards why the transfer ended.
class FileSink : public HttpSink {
 public:
  explicit FileSink(DlnaStream* s, int fd) : s_(s), fd_(fd), t0_(std::chrono::steady_clock::now()) {}

  bool OnHead(const HttpHead& h) override {
    // got_head is set for a 2xx answer and bad_status for others; run retries when neither is set.
    status = h.status;
    if (h.status < 200 || h.status >= 300) {
      dlna_logf("[DLNA] Stream answered HTTP %d - not played", h.status);
      bad_status = true;
      return false;
    }
    dlna_logf("[DLNA] Content length: %lld bytes", (long long)(h.content_length > 0 ? h.content_length : 0));
    got_head = true;
    return true;
  }

  bool OnData(const void* data, size_t len) override {
    if (s_->cancel.load(std::memory_order_acquire)) return false;
    const char* p = static_cast<const char*>(data);
    size_t left = len;
    while (left) {
      // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
      // until the block is stored.
      ssize_t n = write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        dlna_logf("[DLNA] Writing the stream file failed: %s after %llu bytes", strerror(errno),
                  (unsigned long long)count);
        write_failed = true;
        return false;
      }
      p += n;
      left -= (size_t)n;
    }
    // Counted after the whole block is written, so a reader that sees the new number finds those
    // bytes in the file. If the first block fails halfway, count stays 0 and run treats the
    // transfer as failed.
    count += len;
    s_->downloaded.store(count, std::memory_order_release);
    if (count - last_progress > 262143) {
      dlna_logf("[DLNA] Downloaded %llu bytes...", (unsigned long long)count);
      last_progress = count;
    }
    const DlnaStreamConfig& c = s_->cfg;
    // With the defaults, 262144 bytes hand off at once, while 70000 bytes wait until 700 ms have
    // passed. The time is checked when data arrives, so a stalled stream is handed off with its
    // next block or by run at the end.
    if (!handed_off && (count >= c.handoff_bytes ||
                        (count >= c.early_handoff_bytes && ms_since(t0_) >= (uint64_t)c.early_handoff_ms))) {
      handed_off = true;
      s_->handoff_ready.store(1, std::memory_order_release);
      dlna_logf("[DLNA] Streaming handoff at %llu bytes after %llu ms (transfer continues)", (unsigned long long)count,
                (unsigned long long)ms_since(t0_));
    }
    return bound_file();
  }

  uint64_t elapsed_ms() const { return ms_since(t0_); }

  int status = 0;
  bool got_head = false;
  bool bad_status = false;
  bool write_failed = false;
  bool bound_failed = false;
  bool handed_off = false;
  uint64_t count = 0;

 private:
  // An endless stream would fill the disk: past the bound the start of the
  // file (after its head, which decoders read at open) is given back to the
  // file system. The reader keeps its offsets; the played part reads as zeros.
  bool bound_file() {
    const DlnaStreamConfig& c = s_->cfg;
    if (c.max_file_bytes == 0 || count <= c.max_file_bytes) return true;
    const uint64_t align = 65536;
    // With the defaults the tail is 536870912 - 1048576 = 535822336 bytes. It is 0 when the head
    // alone uses up the bound.
    uint64_t keep_tail = c.max_file_bytes > c.keep_head_bytes ? c.max_file_bytes - c.keep_head_bytes : 0;
    uint64_t from = punched_to_ > c.keep_head_bytes ? punched_to_ : c.keep_head_bytes;
    // Rounded down to 64 KiB, so at least the whole tail stays. At 537001984 bytes received, to is
    // 1179648 and the first hole covers 131072 bytes right after the head.
    uint64_t to = (count - keep_tail) / align * align;
    // Waits until more than one 64 KiB unit can go, which avoids a system call for every block.
    if (to <= from + align) return true;
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)from, (off_t)(to - from)) != 0) {
      dlna_logf("[DLNA] Stream file reached %llu bytes and its start cannot be dropped (%s) - transfer ends",
                (unsigned long long)count, strerror(errno));
      // Tells run that the cause is already logged, so it does not also report a read failure.
      bound_failed = true;
      return false;
    }
    if (punched_to_ == 0)
      dlna_logf("[DLNA] Endless stream: keeping the first %llu and the last %llu bytes on disk",
                (unsigned long long)c.keep_head_bytes, (unsigned long long)keep_tail);
    punched_to_ = to;
    return true;
  }

  DlnaStream* s_;
  int fd_;
  std::chrono::steady_clock::time_point t0_;
  uint64_t last_progress = 0;
  uint64_t punched_to_ = 0;
};

// Returns true when cancelled and false after the full wait. The predicate also catches a cancel
// that came before the wait began.
bool cancellable_wait(DlnaStream* s, int ms) {
  std::unique_lock<std::mutex> lk(s->lock);
  return s->wake.wait_for(lk, std::chrono::milliseconds(ms), [s] { return s->cancel.load() != 0; });
}

// Holds the lock across the call, so a cancel either waits until the report is done or is seen
// here and suppresses it. The mutex is not recursive: DLNA_SetTransportState must not call back
// into functions that lock this stream.
void report_stopped(DlnaStream* s) {
  std::lock_guard<std::mutex> lk(s->lock);
  if (!s->cancel.load() && s->renderer) DLNA_SetTransportState(s->renderer, "STOPPED");
}

void run(DlnaStream* s) {
  std::string shown = redact_urls(s->uri.c_str());
  dlna_logf("[DLNA] Download thread: started, gen=%u uri=%.480s", s->generation, shown.c_str());
  dlna_logf("[DLNA] Download thread: downloading %s", shown.c_str());

  std::string name = s->cfg.temp_dir + "/" + kPrefix + "XXXXXX" + kSuffix;
  // Replaces the six X characters in name itself, so name holds the real path afterwards. The
  // suffix length tells it where they end.
  int fd = mkostemps(&name[0], (int)std::strlen(kSuffix), O_CLOEXEC);
  if (fd < 0) {
    dlna_logf("[DLNA] Failed to create temp file: %d (%s)", errno, strerror(errno));
    s->state.store(DLNA_STREAM_FAILED);
    report_stopped(s);
    s->downloading.store(0, std::memory_order_release);
    return;
  }
  {
    // Published once the file exists, and under the lock because other threads may copy the
    // string.
    std::lock_guard<std::mutex> lk(s->lock);
    s->path = name;
  }
  dlna_logf("[DLNA] Temp file path: %s", name.c_str());

  HttpOptions opt;
  opt.user_agent = "Sonaveil/1.0";
  opt.headers = {"Accept: audio/*"};
  opt.connect_timeout_ms = s->cfg.connect_timeout_ms;
  opt.idle_timeout_ms = s->cfg.idle_timeout_ms;
  opt.max_redirects = 5;
  opt.refuse_loopback = s->cfg.refuse_loopback;
  opt.cancel = &s->cancel;

  FileSink sink(s, fd);
  HttpResult r = HTTP_FAILED;
  std::string err;
  // A configured count of zero or less still makes one attempt.
  const int attempts = s->cfg.attempts > 0 ? s->cfg.attempts : 1;
  for (int attempt = 1; attempt <= attempts; attempt++) {
    r = Http_Get(s->uri, opt, &sink, nullptr, &err);
    // Only a request that never got an answer is tried again.
    bool retry = !sink.got_head && !sink.bad_status &&
                 (r == HTTP_CONNECT_FAILED || r == HTTP_TIMEOUT || r == HTTP_READ_FAILED || r == HTTP_FAILED);
    // After a 2xx head, data may already be in the file, and a second request would append the
    // body from its start behind it.
    if (!retry) break;
    dlna_logf("[DLNA] Request failed: %s (%s) (attempt %d/%d)", Http_ResultName(r), err.c_str(), attempt, attempts);
    if (attempt == attempts || cancellable_wait(s, s->cfg.retry_wait_ms)) break;
  }

  // Read once, so the steps below agree on one outcome. A cancel wins even over a finished
  // download, and the file is then deleted.
  const bool cancelled = s->cancel.load() != 0;
  const unsigned long long bytes = sink.count;
  if (cancelled) {
    dlna_logf("[DLNA] Transfer cancelled (new push/stop), %llu bytes so far", bytes);
    dlna_logf("[DLNA] Transfer %s: %llu bytes in %llu ms (cancelled=%d, early_handoff=%d, read_failed=%d)", "cancelled",
              bytes, (unsigned long long)sink.elapsed_ms(), 1, sink.handed_off ? 1 : 0, 0);
    close(fd);
    unlink(name.c_str());
    s->state.store(DLNA_STREAM_CANCELLED);
  } else if (!sink.got_head || sink.bad_status || (sink.write_failed && bytes == 0)) {
    if (!sink.got_head && !sink.bad_status)
      dlna_logf("[DLNA] Stream request failed: %s (%s)", Http_ResultName(r), err.c_str());
    close(fd);
    unlink(name.c_str());
    s->state.store(DLNA_STREAM_FAILED);
    report_stopped(s);
  } else {
    // A write error after some data, or a hole that could not be punched, also ends here, and what
    // has arrived stays playable.
    bool complete = r == HTTP_OK;
    bool read_failed = !complete;
    if (read_failed && !sink.write_failed && !sink.bound_failed)
      dlna_logf("[DLNA] Stream read failed: %s after %llu bytes", err.c_str(), bytes);
    dlna_logf("[DLNA] Transfer %s: %llu bytes in %llu ms (cancelled=%d, early_handoff=%d, read_failed=%d)",
              complete ? "complete" : "interrupted", bytes, (unsigned long long)sink.elapsed_ms(), 0,
              sink.handed_off ? 1 : 0, read_failed ? 1 : 0);
    close(fd);
    s->state.store(complete ? DLNA_STREAM_COMPLETE : DLNA_STREAM_INTERRUPTED);
    // A body of 40000 bytes reaches neither threshold, so it is handed off here, after the file is
    // closed and the state is set.
    if (!sink.handed_off) {
      s->handoff_ready.store(1, std::memory_order_release);
      dlna_logf("[DLNA] File complete before handoff threshold - handed off");
    }
  }
  // Last on purpose: whoever reads 0 here also sees the final state, byte count and hand-off flag.
  s->downloading.store(0, std::memory_order_release);
}

}  // namespace

DlnaStream* DlnaStream_Start(const char* uri, const DlnaStreamConfig* cfg, DLNARenderer* report_to) {
  if (!uri || !cfg || !Http_UrlAllowed(uri)) {
    dlna_logf("[DLNA] Download refused: not an http or https URL");
    return nullptr;
  }
  DlnaStream* s = new DlnaStream();
  s->uri = uri;
  // Copied, so the caller's config need not outlive this call. The fields must be set before the
  // thread starts, since run reads them without a lock.
  s->cfg = *cfg;
  s->renderer = report_to;
  s->generation = g_generation.fetch_add(1) + 1;
  try {
    s->thread = std::thread(run, s);
  } catch (const std::system_error&) {
    dlna_logf("[DLNA] Failed to create download thread");
    delete s;
    return nullptr;
  }
  return s;
}

// Sets the flag under the lock, so the notify cannot slip between the check and the sleep in
// cancellable_wait. It does not wait for the thread, so the file may still exist on return.
void DlnaStream_Cancel(DlnaStream* s) {
  if (!s) return;
  std::lock_guard<std::mutex> lk(s->lock);
  s->cancel.store(1, std::memory_order_release);
  s->wake.notify_all();
}

void DlnaStream_Destroy(DlnaStream* s) {
  if (!s) return;
  if (s->downloading.load(std::memory_order_acquire)) DlnaStream_Cancel(s);
  // Needed even when the transfer is over, because destroying a joinable std::thread terminates
  // the program. It blocks until run returns, so it must not be called from the download thread.
  if (s->thread.joinable()) s->thread.join();
  delete s;
}

int DlnaStream_IsDownloading(const DlnaStream* s) { return s ? s->downloading.load(std::memory_order_acquire) : 0; }

int DlnaStream_TakeHandoff(DlnaStream* s, std::string* path) {
  if (!s || !s->handoff_ready.load(std::memory_order_acquire)) return 0;
  // The exchange gives the file to a single caller even if two poll at once. A null path uses up
  // the hand-off too.
  if (s->handoff_taken.exchange(1)) return 0;
  std::lock_guard<std::mutex> lk(s->lock);
  if (path) *path = s->path;
  return 1;
}

uint64_t DlnaStream_DownloadedBytes(const DlnaStream* s) { return s ? s->downloaded.load() : 0; }

DlnaStreamState DlnaStream_GetState(const DlnaStream* s) {
  return s ? (DlnaStreamState)s->state.load() : DLNA_STREAM_FAILED;
}

uint32_t DlnaStream_Generation(const DlnaStream* s) { return s ? s->generation : 0; }

// The path stays set after a cancelled or failed transfer has deleted its file, so a non-empty
// result does not prove that the file exists.
std::string DlnaStream_FilePath(const DlnaStream* s) {
  if (!s) return {};
  std::lock_guard<std::mutex> lk(s->lock);
  return s->path;
}

// Must run before streams start in dir, since the files of a running transfer match the same
// pattern.
int DlnaStream_CleanTempFolder(const char* dir) {
  if (!dir || !*dir) return 0;
  DIR* d = opendir(dir);
  if (!d) return 0;
  int removed = 0;
  const size_t pl = std::strlen(kPrefix), sl = std::strlen(kSuffix);
  while (dirent* e = readdir(d)) {
    size_t n = std::strlen(e->d_name);
    // The length test comes first and keeps the suffix pointer inside the name. "dlna_stream_.tmp"
    // has exactly 12 + 4 characters and is skipped, as it lacks the random part.
    if (n <= pl + sl || std::strncmp(e->d_name, kPrefix, pl) != 0 || std::strcmp(e->d_name + n - sl, kSuffix) != 0)
      continue;
    struct stat st;
    // Symbolic links are not followed and do not count as regular files, so a link with a matching
    // name is left alone.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) removed++;
  }
  closedir(d);
  if (removed) dlna_logf("[DLNA] Removed %d leftover stream file(s) from %s", removed, dir);
  return removed;
}
