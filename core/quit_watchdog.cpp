#include "core/quit_watchdog.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/process_log.h"
#include "platform/sdl3.h"

namespace {

std::atomic<int> g_quit_armed{0};
std::atomic<long> g_quit_steps{0};
std::atomic<const char*> g_quit_tag{"begin"};
std::atomic<int> g_quit_done{0};

std::mutex g_wd_mutex;
std::condition_variable g_wd_cv;
std::thread g_wd_thread;  // [g_wd_mutex] armed by the main thread or the terminate watcher

// The terminate watcher: waits for SIGTERM/SIGINT beside the main thread,
// which may be busy in a load when it comes.
std::thread g_term_thread;  // [main]
std::atomic<int> g_term_stop{0};

int watchdog_timeout_ms() {
  const char* v = std::getenv("SONAVEIL_QUIT_TIMEOUT_MS");
  int ms = v ? std::atoi(v) : 0;
  return ms > 0 ? ms : 10000;
}

void quit_watchdog_thread(int timeout_ms) {
  auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(g_wd_mutex);
  while (!g_quit_done.load()) {
    g_wd_cv.wait_for(lock, std::chrono::milliseconds(200));
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (g_quit_done.load()) return;
    if (elapsed > std::chrono::milliseconds(timeout_ms)) {
      const char* tag = g_quit_tag.load();
      write_logf("[QUIT] TIMEOUT after %d ms at step=%s (steps=%ld) - forcing process exit", timeout_ms,
                 tag ? tag : "?", g_quit_steps.load());
      _exit(4);
    }
  }
}

}  // namespace

void quit_step(const char* tag) {
  g_quit_tag.store(tag);
  g_quit_steps.fetch_add(1);
  write_logf("[QUIT] step=%s", tag);
}

void arm_watchdog_once() {
  int expected = 0;
  if (!g_quit_armed.compare_exchange_strong(expected, 1)) return;
  std::lock_guard<std::mutex> lock(g_wd_mutex);
  try {
    g_wd_thread = std::thread(quit_watchdog_thread, watchdog_timeout_ms());
  } catch (...) {
    write_log("[QUIT] WARN: watchdog thread not created");
  }
}

void QuitWatchdog_Done() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(g_wd_mutex);
    g_quit_done.store(1);
    t = std::move(g_wd_thread);
  }
  g_wd_cv.notify_all();
  if (t.joinable()) t.join();
}

void QuitWatchdog_WatchTerminate(void (*on_terminate)(void*), void* ctx) {
  if (g_term_thread.joinable()) return;
  g_term_stop = 0;
  try {
    g_term_thread = std::thread([on_terminate, ctx] {
      while (!g_term_stop.load()) {
        if (!SDL_AdapterWaitTerminate(100)) continue;
        // The main thread learns of it at its next event poll; whatever it
        // is stuck in is told to give up, and the watchdog bounds the rest.
        write_log("[QUIT] terminate signal: stopping work in progress, watchdog armed");
        arm_watchdog_once();
        if (on_terminate) on_terminate(ctx);
        return;
      }
    });
  } catch (...) {
    write_log("[QUIT] WARN: terminate watcher not created");
  }
}

void QuitWatchdog_StopTerminateWatch() {
  g_term_stop = 1;
  if (g_term_thread.joinable()) g_term_thread.join();
}
