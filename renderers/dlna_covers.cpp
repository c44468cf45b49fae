/*
 * Fetches and decodes covers on background threads and leaves the newest picture in a single slot
 * for the main thread to take. start_job runs either album_art or online_search; when a download
 * is unusable and nothing was cancelled, album_art starts the online search as a further job. One
 * mutex guards the song, the slot and the job list, and is not held during requests or decoding.
 * Finished threads are joined at the next start or take, the remaining ones in DlnaCovers_Destroy.
 */
#include "renderers/dlna_covers.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <system_error>
#include <thread>

#include "platform/http_client.h"
#include "platform/sdl3.h"
#include "platform/sdl_picture.h"
#include "renderers/artwork_search.h"
#include "renderers/dlna_text.h"

using dlna::dlna_logf;
using dlna::redact_urls;

namespace {

// Held through a unique_ptr so that its address stays the same in the list: the running thread
// writes `done` through a plain pointer.
struct Job {
  std::thread thread;
  std::atomic<int> done{0};
};

}  // namespace

// `cfg` is set before the first thread starts and not changed later, so the threads read it
// without the lock. `cancel` is set once, in DlnaCovers_Destroy, and never cleared.
struct DlnaCovers {
  DlnaCoverConfig cfg;
  std::atomic<int> cancel{0};

  std::mutex lock;  // guards everything below
  std::string title, artist;
  // Owned here until DlnaCovers_TakePicture passes it on; NULL when no new picture is waiting.
  SDL_Surface* picture = nullptr;
  std::vector<unsigned char> picture_bytes;  // its encoded form, for the web remote
  std::list<std::unique_ptr<Job>> jobs;
  bool stopping = false;
};

namespace {

// Joining under the lock cannot deadlock: `done` is the last thing a thread sets, after its final
// use of the lock. A thread still working is left alone, since it may be waiting for this lock.
void reap_locked(DlnaCovers* c) {
  for (auto it = c->jobs.begin(); it != c->jobs.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = c->jobs.erase(it);
    } else {
      ++it;
    }
  }
}

// Under c->lock.
void put_picture_locked(DlnaCovers* c, SDL_Surface* s, const unsigned char* data, size_t len) {
  // A picture nobody has taken yet is destroyed here, as the slot holds only one.
  if (c->picture) SDL_DestroySurface(c->picture);
  c->picture = s;
  c->picture_bytes.assign(data, data + len);
}

// Ownership of `s` passes to the slot, while the encoded bytes are copied and stay the caller's.
// The caller must not hold the lock.
void hand_over(DlnaCovers* c, SDL_Surface* s, const unsigned char* data, size_t len) {
  std::lock_guard<std::mutex> lk(c->lock);
  put_picture_locked(c, s, data, len);
}

// The picture, or NULL after the log line of `what` saying why.
SDL_Surface* decode(const char* what, const unsigned char* data, size_t len) {
  std::string why;
  bool refused = false;
  SDL_Surface* s = picture_decode(data, len, &why, &refused);
  if (s) return s;
  if (refused)
    dlna_logf("[DLNA] %s: picture refused (%s)", what, why.c_str());
  else
    dlna_logf("[DLNA] %s: IMG_Load_IO failed", what);
  return nullptr;
}

void online_search(DlnaCovers* c);

// The lock covers the `stopping` test, the thread's creation and its entry in the list.
// DlnaCovers_Destroy therefore either finds the job in the list or has already made this call
// return false.
bool start_job(DlnaCovers* c, void (*fn)(DlnaCovers*, std::string), std::string arg) {
  std::lock_guard<std::mutex> lk(c->lock);
  if (c->stopping) return false;
  reap_locked(c);
  auto job = std::make_unique<Job>();
  Job* j = job.get();
  try {
    j->thread = std::thread([c, fn, arg, j] {
      fn(c, arg);
      // Releases what SDL keeps for this thread, which SDL did not create itself. It comes before
      // `done`, after which the thread counts as finished.
      SDL_CleanupTLS();
      j->done.store(1);
    });
  } catch (const std::system_error&) {
    dlna_logf("[DLNA] Cover thread could not be started");
    return false;
  }
  c->jobs.push_back(std::move(job));
  return true;
}

// Runs on the album-art thread, whose own `done` is still 0, so reap_locked inside start_job
// cannot make the thread join itself.
void fallback(DlnaCovers* c) {
  std::string title, artist;
  {
    // The texts are copied in a block of their own because start_job takes the same mutex, which
    // is not recursive.
    std::lock_guard<std::mutex> lk(c->lock);
    title = c->title;
    artist = c->artist;
  }
  if (title.empty()) {
    dlna_logf("[DLNA] Album art: no artist/title for iTunes fallback");
    return;
  }
  dlna_logf("[DLNA] Album art: triggering iTunes fallback for %s - %s", artist.c_str(), title.c_str());
  start_job(c, [](DlnaCovers* cc, std::string) { online_search(cc); }, {});
}

// A string shorter than the prefix compares unequal, so no length test is needed.
bool starts_with(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

void album_art(DlnaCovers* c, std::string uri, bool refuse_loopback) {
  if (uri.empty()) {
    dlna_logf("[DLNA] Album art: empty URI, falling back to iTunes");
    return fallback(c);
  }
  if (!starts_with(uri, "http://") && !starts_with(uri, "https://")) {
    size_t colon = uri.find(':');
    dlna_logf("[DLNA] Album art: invalid URI scheme: %s",
              uri.substr(0, colon == std::string::npos ? 16 : colon).c_str());
    return fallback(c);
  }
  dlna_logf("[DLNA] Album art downloading: %s", redact_urls(uri.c_str()).c_str());
  HttpOptions opt;
  opt.user_agent = "SonaveilArt";
  opt.connect_timeout_ms = c->cfg.art_connect_timeout_ms;
  opt.idle_timeout_ms = c->cfg.art_idle_timeout_ms;
  opt.max_redirects = 0;  // a moved cover is looked up online instead
  opt.refuse_loopback = refuse_loopback;
  // The flag lives in `c`, which outlasts the request because DlnaCovers_Destroy joins the threads
  // before deleting it.
  opt.cancel = &c->cancel;
  std::string body;
  HttpHead head;
  std::string err;
  HttpResult r = Http_Fetch(uri, opt, artwork::kPictureMax, &body, &head, &err);
  // Tested before the result, so a cancelled download is neither logged as a failure nor followed
  // by an online search.
  if (c->cancel.load()) return;
  if (r == HTTP_TOO_LARGE) {
    dlna_logf("[DLNA] Album art: too large (more than %zu bytes)", artwork::kPictureMax);
    return fallback(c);
  }
  if (r != HTTP_OK) {
    dlna_logf("[DLNA] Album art: request failed: %s (%s)", Http_ResultName(r), err.c_str());
    return fallback(c);
  }
  // This block only logs where the cover went; the status test after it leads to the fallback.
  if (head.status == 301 || head.status == 302 || head.status == 307 || head.status == 308) {
    if (!head.location.empty())
      dlna_logf("[DLNA] Album art: HTTP %d redirect to %s", head.status, redact_urls(head.location.c_str()).c_str());
    else
      dlna_logf("[DLNA] Album art: HTTP %d redirect, no Location header", head.status);
  }
  // Only 200 is accepted here, whereas the online search takes any 2xx status.
  if (head.status != 200) {
    dlna_logf("[DLNA] Album art: HTTP %d", head.status);
    return fallback(c);
  }
  // A body of 1023 bytes goes to the fallback; 1024 is the smallest that is decoded.
  if (body.size() < 1024) {
    dlna_logf("[DLNA] Album art: too small (%zu bytes)", body.size());
    return fallback(c);
  }
  dlna_logf("[DLNA] Album art downloaded: %zu bytes", body.size());
  SDL_Surface* s = decode("Album art", (const unsigned char*)body.data(), body.size());
  if (!s) return fallback(c);
  // Once handed over the main thread may take and free it at any time.
  const int w = s->w, h = s->h;
  hand_over(c, s, (const unsigned char*)body.data(), body.size());
  dlna_logf("[DLNA] Album art picture ready (%dx%d)", w, h);
}

void online_search(DlnaCovers* c) {
  std::string title, artist;
  {
    std::lock_guard<std::mutex> lk(c->lock);
    title = c->title.substr(0, 255);
    artist = c->artist.substr(0, 255);
  }
  if (title.empty()) return;
  char search[256];
  DlnaCovers_SearchTitle(title.c_str(), search, sizeof search);
  dlna_logf("[DLNA] Itunes cover: fetching for '%s' - '%s'", artist.c_str(), search);
  int size = 0;
  unsigned char* data = ArtworkSearch_Fetch(artist.c_str(), search, &size, &c->cancel);
  // The block may be NULL here, which Itunes_FreeArtwork accepts. A miss caused by cancelling is
  // not logged.
  if (!data || size <= 0) {
    Itunes_FreeArtwork(data);
    if (!c->cancel.load())
      dlna_logf("[DLNA] Itunes cover: no artwork found for %s - %s", artist.c_str(), title.c_str());
    return;
  }
  dlna_logf("[DLNA] Itunes cover: got %d bytes", size);
  SDL_Surface* s = decode("Itunes cover", data, (size_t)size);
  if (!s) {
    Itunes_FreeArtwork(data);
    return;
  }
  const int w = s->w, h = s->h;
  {
    // The song is compared and the picture stored under one lock, so DlnaCovers_SetSong cannot
    // change the song in between. Until it is stored the surface belongs to this function, which
    // destroys it when the song differs.
    std::lock_guard<std::mutex> lk(c->lock);
    if (c->title != title || c->artist != artist) {
      dlna_logf("[DLNA] Itunes cover: song changed, discarding");
      SDL_DestroySurface(s);
      Itunes_FreeArtwork(data);
      return;
    }
    put_picture_locked(c, s, data, (size_t)size);
  }
  // The slot has its own copy of the encoded bytes, so the search's block is released here.
  Itunes_FreeArtwork(data);
  dlna_logf("[DLNA] Itunes cover: picture ready (%dx%d)", w, h);
}

}  // namespace

// Cuts at the last dot when at most five characters, all letters or digits, follow it. "Song.flac"
// becomes "Song"; "Mr. Smith" stays, as six characters follow, and so does "No. 5", because of the
// space. A leading dot is kept, so ".mp3" does not become empty.
void DlnaCovers_SearchTitle(const char* title, char* out, int size) {
  if (!out || size <= 0) return;
  dlna::copy_trunc(out, (size_t)size, title ? title : "");
  char* dot = std::strrchr(out, '.');
  if (!dot || dot == out) return;
  size_t n = std::strlen(dot + 1);
  if (n > 5) return;
  for (const char* p = dot + 1; *p; p++) {
    if (!std::isalnum((unsigned char)*p)) return;
  }
  *dot = 0;
}

// NULL keeps the default timeouts; otherwise the configuration is copied, so the caller's need not
// stay alive.
DlnaCovers* DlnaCovers_Create(const DlnaCoverConfig* cfg) {
  DlnaCovers* c = new DlnaCovers();
  if (cfg) c->cfg = *cfg;
  return c;
}

void DlnaCovers_Destroy(DlnaCovers* c) {
  if (!c) return;
  // Set before the joins, so that running requests are given up rather than waited out.
  c->cancel.store(1);
  for (;;) {
    std::list<std::unique_ptr<Job>> jobs;
    {
      std::lock_guard<std::mutex> lk(c->lock);
      c->stopping = true;
      // The list is moved out and joined without the lock, which the threads may still need in
      // order to finish. With `stopping` set no job can be added, so the next pass finds the list
      // empty and ends the loop.
      jobs.swap(c->jobs);
    }
    if (jobs.empty()) break;
    for (auto& j : jobs) j->thread.join();
  }
  // Every thread has been joined by now, so the picture is reached without the lock.
  if (c->picture) SDL_DestroySurface(c->picture);
  delete c;
}

void DlnaCovers_SetSong(DlnaCovers* c, const char* title, const char* artist) {
  if (!c) return;
  std::lock_guard<std::mutex> lk(c->lock);
  c->title = title ? title : "";
  c->artist = artist ? artist : "";
}

// The address is copied into the job, so `uri` need not outlive the call. NULL becomes an empty
// address, which still starts a thread and leads to the online search.
int DlnaCovers_StartAlbumArt(DlnaCovers* c, const char* uri, int refuse_loopback) {
  if (!c) return 0;
  // start_job takes a plain function pointer, which cannot carry a captured value, so each setting
  // of the loopback rule has its own lambda.
  auto local_ok = [](DlnaCovers* cc, std::string u) { album_art(cc, std::move(u), false); };
  auto remote_only = [](DlnaCovers* cc, std::string u) { album_art(cc, std::move(u), true); };
  return start_job(c, refuse_loopback ? +remote_only : +local_ok, uri ? uri : "") ? 1 : 0;
}

int DlnaCovers_StartOnlineSearch(DlnaCovers* c) {
  if (!c) return 0;
  return start_job(c, [](DlnaCovers* cc, std::string) { online_search(cc); }, {}) ? 1 : 0;
}

SDL_Surface* DlnaCovers_TakePicture(DlnaCovers* c, std::vector<unsigned char>* bytes) {
  if (!c) return nullptr;
  std::lock_guard<std::mutex> lk(c->lock);
  // Taking a picture also joins finished threads, so they do not pile up while no new job starts.
  reap_locked(c);
  SDL_Surface* s = c->picture;
  c->picture = nullptr;
  // *bytes changes only when a picture is returned; without one the caller's earlier bytes stay.
  if (bytes && s) *bytes = std::move(c->picture_bytes);
  c->picture_bytes.clear();
  return s;
}
