// Fault guard for driver calls: a SIGSEGV or SIGBUS raised inside a guarded
// call on the calling thread becomes a failed call instead of a crash.
//
// Contract:
// - AsioGuard_Run runs fn(arg) with the guard armed on the calling thread
//   (a recovery point saved with sigsetjmp, a thread-local armed frame). When
//   fn faults on this thread, the signal handler leaves by siglongjmp to that
//   point: AsioGuard_Run returns false with the guard disarmed. Otherwise it
//   returns true. Guards nest; the innermost armed one takes the fault.
// - One process-wide handler per signal: the crash-signal layer's
//   (platform/crash_signal.h), which gives the guard the first look. A fault
//   on a thread with no armed guard goes on to the crash report and ends the
//   process, whatever other threads have armed.
// - Each arming thread gets its own alternate signal stack, so a fault that
//   wrecked the driver's stack can still be recovered from.
// - ASIO_GUARD_INIT (init, buffers, release, start and stop sequences) counts
//   each caught fault in g_asio_crash_count; ASIO_GUARD_RATE (canSampleRate
//   and the probe's future calls) neither counts nor logs. The caller logs.
// - Nothing the interrupted call left behind is touched again: the caller
//   treats the driver object as corrupt (never released, never unloaded).
//   Skipped C++ frames must hold nothing with a destructor; keep the guarded
//   function a bare driver call.
// - Any thread may use it; the guard state is per thread, the counter shared.
#pragma once

#include <atomic>

enum AsioGuardKind { ASIO_GUARD_INIT = 0, ASIO_GUARD_RATE = 1 };

// Process-wide count of driver faults: the guard's caught ones and, in the
// player, every SIGSEGV/SIGBUS the crash report sees (core defines the
// counter there; this layer's weak definition serves programs without it).
extern std::atomic<int> g_asio_crash_count;

bool AsioGuard_Run(AsioGuardKind kind, void (*fn)(void*), void* arg);

// Same with a callable; f must not throw.
template <class F>
bool AsioGuard_Call(AsioGuardKind kind, F&& f) {
  return AsioGuard_Run(
      kind, [](void* p) { (*static_cast<decltype(&f)>(p))(); }, static_cast<void*>(&f));
}

// Faults caught by guards on this thread since it started (for logs and tests).
int AsioGuard_ThreadCaught(void);
