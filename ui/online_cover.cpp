// Online cover requests: the per-run request table, the bounded queue and
// its workers.
#include "ui/online_cover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process_log.h"
#include "base/utf8_text.h"
#include "platform/file_replace.h"
#include "renderers/artwork_search.h"
#include "ui/cover_art.h"

namespace {

// Turns artist and album names into a cache file path and, while that file is missing, into a
// background download. The main thread hashes the names, tests for the file and consults a
// 256-slot table before queueing. A worker pops the request, fetches and checks the bytes and
// writes the file, which a later lookup then finds. The cache folder must be set before the first
// lookup, because paths are built from it.
constexpr int kWorkers = 2;
constexpr size_t kQueueMax = 16;

struct OnlineCoverReq {
  std::string artist, album, path;
};

std::string g_cache_dir;               // [main]
unsigned s_req_key[256] = {};          // [main]
unsigned char s_req_hit[256] = {};     // [main]

std::mutex g_q_lock;
std::condition_variable g_q_cv;
std::deque<OnlineCoverReq> g_queue;    // g_q_lock
int g_running = 0;                     // g_q_lock: requests a worker has taken
bool g_stopping = false;               // g_q_lock
std::vector<std::thread> g_workers;    // [main]
std::atomic<int> g_cancel{0};

void fetch_one(const OnlineCoverReq& req) {
  int size = 0;
  unsigned char* bytes = ArtworkSearch_Fetch(req.artist.c_str(), req.album.c_str(), &size, &g_cancel);
  // A picture that fails the check is never written and counts as a miss; once g_cancel is set no
  // miss is logged.
  if (bytes && size > 0 && cover_image_fits(bytes, (size_t)size)) {
    const FileReplaceResult r = File_ReplaceWith(
        req.path, [&](FILE* f) { return std::fwrite(bytes, 1, (size_t)size, f) == (size_t)size; });
    if (r == FILE_REPLACE_OK) write_logf("[LibView] online cover saved: %s (%d bytes)\n", req.path.c_str(), size);
  } else if (!g_cancel.load()) {
    write_logf("[LibView] online cover miss: \"%s\" - \"%s\"\n", req.artist.c_str(), req.album.c_str());
  }
  Itunes_FreeArtwork(bytes);
}

void worker_main() {
  for (;;) {
    OnlineCoverReq req;
    {
      std::unique_lock<std::mutex> lk(g_q_lock);
      g_q_cv.wait(lk, [] { return g_stopping || !g_queue.empty(); });
      if (g_stopping) return;
      req = std::move(g_queue.front());
      g_queue.pop_front();
      // Counted under the same lock as the pop, so OnlineCover_Pending cannot catch the request in
      // neither place.
      g_running++;
    }
    fetch_one(req);
    std::lock_guard<std::mutex> lk(g_q_lock);
    g_running--;
  }
}

// Queues a request, starting the workers on first use; false when the
// queue is full or no worker could start.
bool enqueue(OnlineCoverReq req) {
  if (g_workers.empty()) {
    {
      std::lock_guard<std::mutex> lk(g_q_lock);
      // Cleared before any thread starts, because a worker that saw it set would return at once.
      g_stopping = false;
    }
    g_cancel = 0;
    try {
      for (int i = 0; i < kWorkers; i++) g_workers.emplace_back(worker_main);
    } catch (const std::system_error&) {
      if (g_workers.empty()) return false;
    }
  }
  std::lock_guard<std::mutex> lk(g_q_lock);
  if (g_queue.size() >= kQueueMax) return false;
  g_queue.push_back(std::move(req));
  g_q_cv.notify_one();
  return true;
}

void make_dir(const std::string& d) { mkdir(d.c_str(), 0755); }  // an existing folder is fine

}  // namespace

void OnlineCover_SetCacheDir(const std::string& library_cache) {
  g_cache_dir = library_cache;
  for (int i = 0; i < 256; i++) s_req_key[i] = 0, s_req_hit[i] = 0;
}

void OnlineCover_Shutdown() {
  {
    std::lock_guard<std::mutex> lk(g_q_lock);
    g_stopping = true;
    g_queue.clear();
  }
  g_cancel = 1;
  g_q_cv.notify_all();
  // Joined without holding g_q_lock, which a worker needs to wake and to lower g_running. The
  // emptied vector is what makes enqueue start new workers.
  for (std::thread& t : g_workers) t.join();
  g_workers.clear();
}

int OnlineCover_Pending() {
  std::lock_guard<std::mutex> lk(g_q_lock);
  return (int)g_queue.size() + g_running;
}

uint32_t libview_online_key(const char* artist, const char* album) {
  uint32_t h = 0x811C9DC5u;
  auto mix = [&](const char* s) {
    // Read as unsigned char so that UTF-8 bytes above 0x7F are not sign-extended into the hash;
    // NULL hashes like an empty string.
    for (const unsigned char* p = (const unsigned char*)(s ? s : ""); *p; p++) h = (h ^ *p) * 16777619u;
  };
  mix(artist);
  // Keeps the fields apart: "ab" with "c" and "a" with "bc" would otherwise hash alike.
  mix("|");
  mix(album);
  return h;
}

std::string libview_online_path(uint32_t h) {
  make_dir(g_cache_dir);
  const std::string dir = g_cache_dir + "/online_covers";
  make_dir(dir);
  char name[16];
  std::snprintf(name, sizeof name, "%08X.jpg", h);
  return dir + "/" + name;
}

int libview_online_cover(const char* artist, const char* album, std::string* out) {
  if (!artist || !*artist) return 0;
  const uint32_t key = libview_online_key(artist, album);
  const std::string path = libview_online_path(key);
  if (access(path.c_str(), R_OK) == 0) {
    if (out) *out = path;
    return 1;
  }
  // The low byte picks the slot, so keys 0x00000142 and 0x00000242 share slot 0x42 and the later
  // one evicts the earlier.
  const int slot = (int)(key & 0xFF);
  if (s_req_hit[slot] && s_req_key[slot] == key) return 0;
  s_req_hit[slot] = 1;
  s_req_key[slot] = key;
  // A refused request frees the slot so a later call can retry; an accepted one keeps it even when
  // the fetch finds nothing.
  if (!enqueue(OnlineCoverReq{utf8_cut(artist, 255), utf8_cut(album ? album : "", 255), path})) s_req_hit[slot] = 0;
  return 0;
}
