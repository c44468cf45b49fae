#include "platform/asio_fault_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <mutex>

#include "platform/crash_signal.h"

// The player's crash report (core) holds the strong definition, so the guard
// and the crash report count into one counter; the receiver and the tests
// take this one.
__attribute__((weak)) std::atomic<int> g_asio_crash_count{0};

namespace {

// One armed guard, on the stack of the AsioGuard_Run that armed it.
struct GuardFrame {
  sigjmp_buf point;
  GuardFrame* outer;
  int kind;
};

// Plain data only: the signal handler reads these without a TLS constructor.
thread_local GuardFrame* t_frame = nullptr;
thread_local int t_caught = 0;

std::once_flag g_install_once;

void first_chance(int, void*, void*) {
  GuardFrame* f = t_frame;
  if (!f) return;  // not ours: the crash report follows
  t_frame = f->outer;
  if (f->kind == ASIO_GUARD_INIT) g_asio_crash_count.fetch_add(1, std::memory_order_relaxed);
  t_caught++;
  siglongjmp(f->point, 1);
}

}  // namespace

bool AsioGuard_Run(AsioGuardKind kind, void (*fn)(void*), void* arg) {
  std::call_once(g_install_once, [] { CrashSignal_SetFirstChance(first_chance); });
  CrashSignal_AddThreadStack();
  GuardFrame frame;
  frame.outer = t_frame;
  frame.kind = kind;
  if (sigsetjmp(frame.point, 1) != 0) {
    // Back from the handler, which already unlinked the frame.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return false;
  }
  t_frame = &frame;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fn(arg);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_frame = frame.outer;
  return true;
}

int AsioGuard_ThreadCaught(void) { return t_caught; }
