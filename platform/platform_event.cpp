// Events share one lock: a wait-any has to look at several events atomically,
// and audio code waits on two or three events at a time, so one short lock is
// simpler than lock ordering across events. Each waiter has its own condition
// variable, registered with the events it waits on, so a Set wakes only the
// threads that wait on that event.
#include "platform/platform_event.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/process_log.h"

namespace {

struct Waiter {
  std::condition_variable cv;
};

std::mutex& event_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

struct PlatformEvent {
  bool manual = false;
  bool signalled = false;
  std::vector<Waiter*> waiters;
};

PlatformEvent* PlatformEvent_Create(int manual_reset, int initially_set) {
  PlatformEvent* ev = new (std::nothrow) PlatformEvent;
  if (!ev) return nullptr;
  ev->manual = manual_reset != 0;
  ev->signalled = initially_set != 0;
  ev->waiters.reserve(4);
  return ev;
}

void PlatformEvent_Destroy(PlatformEvent* ev) { delete ev; }

void PlatformEvent_Set(PlatformEvent* ev) {
  if (!ev) return;
  std::lock_guard<std::mutex> lk(event_lock());
  ev->signalled = true;
  for (Waiter* w : ev->waiters) w->cv.notify_one();
}

void PlatformEvent_Reset(PlatformEvent* ev) {
  if (!ev) return;
  std::lock_guard<std::mutex> lk(event_lock());
  ev->signalled = false;
}

int PlatformEvent_Wait(PlatformEvent* ev, int timeout_ms) {
  PlatformEvent* one[1] = {ev};
  return PlatformEvent_WaitAny(one, 1, timeout_ms);
}

static int take_signalled(PlatformEvent* const* events, int count) {
  for (int i = 0; i < count; ++i) {
    if (events[i]->signalled) {
      if (!events[i]->manual) events[i]->signalled = false;
      return i;
    }
  }
  return -1;
}

int PlatformEvent_WaitAny(PlatformEvent* const* events, int count, int timeout_ms) {
  if (!events || count <= 0) return PLATFORM_WAIT_FAILED;
  for (int i = 0; i < count; ++i)
    if (!events[i]) return PLATFORM_WAIT_FAILED;

  std::unique_lock<std::mutex> lk(event_lock());
  int hit = take_signalled(events, count);
  if (hit >= 0) return hit;
  if (timeout_ms == 0) return PLATFORM_WAIT_TIMEOUT;

  Waiter self;
  for (int i = 0; i < count; ++i) events[i]->waiters.push_back(&self);
  const bool bounded = timeout_ms > 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bounded ? timeout_ms : 0);
  for (;;) {
    if (bounded) {
      if (self.cv.wait_until(lk, deadline) == std::cv_status::timeout) {
        hit = take_signalled(events, count);
        break;
      }
    } else {
      self.cv.wait(lk);
    }
    hit = take_signalled(events, count);
    if (hit >= 0) break;
  }
  for (int i = 0; i < count; ++i) {
    auto& ws = events[i]->waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), &self), ws.end());
  }
  return hit >= 0 ? hit : PLATFORM_WAIT_TIMEOUT;
}

// "Pro Audio" maps to SCHED_FIFO: above every desktop thread, but below the
// kernel's threaded interrupts (50), so the USB and sound interrupt threads
// that the DAC itself depends on are never starved by its feed.
static constexpr int kProAudioPriority = 40;

int PlatformThread_EnterProAudio(PlatformRtToken* token, const char* tag) {
  if (token) *token = PlatformRtToken{};
  const char* off = std::getenv("SONAVEIL_NO_REALTIME");
  if (off && off[0] && off[0] != '0') return 0;

  pthread_t self = pthread_self();
  int old_policy = 0;
  sched_param old_param{};
  pthread_getschedparam(self, &old_policy, &old_param);

  int prio = std::min(kProAudioPriority, sched_get_priority_max(SCHED_FIFO));
  sched_param sp{};
  sp.sched_priority = prio;
  int rc = pthread_setschedparam(self, SCHED_FIFO, &sp);
  rlimit rl{};
  if (rc == EPERM && getrlimit(RLIMIT_RTPRIO, &rl) == 0 && rl.rlim_cur > 0) {
    // An unprivileged user may hold a smaller RLIMIT_RTPRIO grant (audio group).
    sp.sched_priority = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(prio), rl.rlim_cur));
    rc = pthread_setschedparam(self, SCHED_FIFO, &sp);
  }
  if (rc != 0) {
    write_logf("%s real-time priority refused (%s); running at normal priority\n", tag ? tag : "[RT]",
               std::strerror(rc));
    return 0;
  }
  if (token) {
    token->changed = 1;
    token->old_policy = old_policy;
    token->old_priority = old_param.sched_priority;
  }
  return 1;
}

void PlatformThread_LeaveProAudio(PlatformRtToken* token) {
  if (!token || !token->changed) return;
  sched_param sp{};
  sp.sched_priority = token->old_priority;
  pthread_setschedparam(pthread_self(), token->old_policy, &sp);
  token->changed = 0;
}

void PlatformThread_SetName(const char* name) {
  if (!name) return;
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  pthread_setname_np(pthread_self(), buf);
}
