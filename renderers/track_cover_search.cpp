/*
 * Fetches one cover picture at a time on a background thread and hands the outcome back through a
 * single result slot. The owner's calls only change flags and queued texts under `lock`; the
 * worker moves those texts out, fetches and decodes with the lock released, then takes it again to
 * publish. A result is stored only if its tag is still the wanted one; otherwise its surface is
 * destroyed on the spot. The owner wakes the worker through `wake`, and the worker wakes the
 * owner's loop through MainWake_Notify.
 */
#include "renderers/track_cover_search.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/main_wake.h"
#include "platform/sdl_picture.h"
#include "renderers/artwork_search.h"

struct TrackCoverSearch {
  std::mutex lock;  // guards everything below but `cancel`
  std::condition_variable wake;
  std::thread worker;
  bool started = false, stopping = false;
  // Stays true after the search has finished, until the result is taken or the search is
  // cancelled.
  bool want = false;  // a search is wanted: the one of want_tag
  uint64_t want_tag = 0;
  bool queued = false;
  std::string queued_artist, queued_title;
  bool busy = false;
  uint64_t busy_tag = 0;
  bool has_done = false;
  TrackCoverResult done;
  // Atomic because the transfer polls it while the worker does not hold `lock`.
  std::atomic<int> cancel{0};  // ends the transfer in work
};

namespace {

// Under s->lock.
void drop_done_locked(TrackCoverSearch* s) {
  // The surface is a raw pointer, so it must be destroyed before the reset below loses it.
  if (s->has_done) SDL_DestroySurface(s->done.surface);
  s->done = TrackCoverResult{};
  s->has_done = false;
}

TrackCoverResult search(uint64_t tag, const std::string& artist, const std::string& title,
                        const std::atomic<int>* cancel) {
  TrackCoverResult r;
  r.tag = tag;
  int size = 0;
  unsigned char* data = ArtworkSearch_Fetch(artist.c_str(), title.c_str(), &size, cancel);
  if (data && size > 0) {
    r.bytes.assign(data, data + size);
    bool refused = false;
    r.surface = picture_decode(r.bytes.data(), r.bytes.size(), &r.why, &refused);
    if (!r.surface && r.why.empty()) r.why = "not decodable";
  } else {
    r.why = cancel->load() ? "cancelled" : "no artwork found";
  }
  Itunes_FreeArtwork(data);
  return r;
}

void work(TrackCoverSearch* s) {
  std::unique_lock<std::mutex> lk(s->lock);
  for (;;) {
    s->wake.wait(lk, [s] { return s->stopping || s->queued; });
    if (s->stopping) break;
    const uint64_t tag = s->want_tag;
    const std::string artist = std::move(s->queued_artist), title = std::move(s->queued_title);
    s->queued = false;
    s->busy = true;
    s->busy_tag = tag;
    // Cleared under the lock hold that sets `busy`. Start and Cancel raise the flag only while
    // `busy` is set, so a stop meant for the last search cannot end this one, and a later stop is
    // not erased.
    s->cancel.store(0);
    lk.unlock();
    TrackCoverResult r = search(tag, artist, title, &s->cancel);
    lk.lock();
    s->busy = false;
    // With tag 7 in work, a Start for tag 8 makes want_tag 8: the result of 7 is dropped here, and
    // the next wait returns at once because `queued` is already set.
    if (s->want && s->want_tag == tag && !s->stopping) {
      drop_done_locked(s);
      s->done = std::move(r);
      s->has_done = true;
      MainWake_Notify();
    } else {
      SDL_DestroySurface(r.surface);  // a newer track, or none, is shown now
    }
  }
  lk.unlock();
  // This is a std::thread, not an SDL one, so SDL's per-thread data has to be released by hand
  // before it ends.
  SDL_CleanupTLS();
}

}  // namespace

TrackCoverSearch* TrackCoverSearch_Create() { return new TrackCoverSearch(); }

void TrackCoverSearch_Destroy(TrackCoverSearch* s) {
  if (!s) return;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    s->stopping = true;
    s->cancel.store(1);
  }
  s->wake.notify_all();
  // Joined without the lock, which the worker needs to get out of its loop.
  if (s->worker.joinable()) s->worker.join();
  drop_done_locked(s);
  delete s;
}

bool TrackCoverSearch_Start(TrackCoverSearch* s, uint64_t tag, const char* artist, const char* title) {
  if (!s) return false;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    if (s->stopping) return false;
    drop_done_locked(s);
    // Withdrawn before the thread is created, so a failed start leaves nothing wanted.
    s->want = false;
    s->queued = false;
    if (s->busy) s->cancel.store(1);
    if (!s->started) {
      try {
        s->worker = std::thread(work, s);
      } catch (const std::system_error&) {
        return false;
      }
      s->started = true;
    }
    s->want = true;
    s->want_tag = tag;
    s->queued_artist = artist ? artist : "";
    s->queued_title = title ? title : "";
    s->queued = true;
  }
  s->wake.notify_one();
  return true;
}

void TrackCoverSearch_Cancel(TrackCoverSearch* s) {
  if (!s) return;
  std::lock_guard<std::mutex> lk(s->lock);
  s->want = false;
  s->queued = false;
  if (s->busy) s->cancel.store(1);
  drop_done_locked(s);
}

bool TrackCoverSearch_Take(TrackCoverSearch* s, TrackCoverResult* out) {
  if (!s || !out) return false;
  std::lock_guard<std::mutex> lk(s->lock);
  if (!s->has_done) return false;
  *out = std::move(s->done);
  s->done = TrackCoverResult{};
  s->has_done = false;
  s->want = false;
  return true;
}

int TrackCoverSearch_Pending(TrackCoverSearch* s) {
  if (!s) return 0;
  std::lock_guard<std::mutex> lk(s->lock);
  // A cancelled older search may still be busy; its tag differs from want_tag, so it does not
  // count.
  const bool running = s->want && (s->queued || (s->busy && s->busy_tag == s->want_tag));
  return s->has_done || running ? 1 : 0;
}
