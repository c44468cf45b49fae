// Crash signals: the Linux side of the crash report.
//
// Contract:
// - CrashSignal_Install (main thread, at start-up) catches SIGSEGV, SIGBUS,
//   SIGFPE, SIGILL and SIGABRT on an alternate signal stack, so a stack
//   overflow can still be reported. The handler decodes siginfo and the
//   ucontext into a CrashSignalRecord and calls the report function given at
//   install, on the crashing thread, then restores the default action and
//   raises the signal again: the process always ends with that signal.
// - The report function runs inside a signal handler: it may only use
//   async-signal-safe calls (no lock, no stdio, no malloc). When two threads
//   crash at once, the first one reports and the other waits for it.
// - The alternate stack belongs to the installing thread; other threads get
//   one by calling CrashSignal_AddThreadStack (freed when the thread ends).
//   A thread without one runs the handler on its own stack.
// - A first-chance function (CrashSignal_SetFirstChance, the ASIO fault
//   guard's) sees every SIGSEGV and SIGBUS before the report. It either leaves
//   the handler for good (siglongjmp to a point saved on the faulting thread)
//   or returns, and the report follows as usual. Setting it installs the
//   handlers when CrashSignal_Install has not run yet (without a report
//   function the process just ends with the signal), so there is one handler
//   per signal in the process whichever comes first.
// - CrashSignal_FindModule, CrashSignal_Backtrace are async-signal-safe once
//   CrashSignal_Install has run (it loads the unwinder ahead of any crash).
//   CrashSignal_ExeImage is not; call it from normal code.
#pragma once

#include <cstddef>
#include <cstdint>

struct CrashSignalRecord {
  int signo;               // SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT
  int si_code;             // the kernel's reason code (may be negative: SI_USER...)
  const void* pc;          // faulting instruction; si_addr where the arch is not decoded
  const void* fault_addr;  // si_addr: the address touched by a SIGSEGV/SIGBUS
  int param_count;         // 2 for SIGSEGV/SIGBUS (access kind, address), else 0
  int is_write;            // 1 when the page fault was a write, 0 read or not known
};

typedef void (*CrashSignal_ReportFn)(const CrashSignalRecord* rec);

// Installs the handlers (a second call only replaces the report function).
// Returns 0, or -1 when a handler or the alternate stack could not be set.
int CrashSignal_Install(CrashSignal_ReportFn report);

// Runs inside the signal handler, on the faulting thread; async-signal-safe.
typedef void (*CrashSignal_FirstChanceFn)(int signo, void* siginfo, void* ucontext);

// Sets (or, with NULL, clears) the first-chance function and makes sure the
// handlers are in place. Returns 0, or -1 when a handler could not be set.
int CrashSignal_SetFirstChance(CrashSignal_FirstChanceFn fn);

// Gives the calling thread its own alternate signal stack. Returns 0 or -1.
int CrashSignal_AddThreadStack(void);

// Captures up to `max` return addresses of the calling thread, innermost first.
int CrashSignal_Backtrace(void** frames, int max);

// Looks `addr` up in the process's memory map. Returns 1 with the mapped
// file's name (after the last '/', cut to cap - 1 bytes) and the offset into
// that file; 0 when the file's name could not be read whole (offset still
// set); -1 when no file mapping holds the address (unmapped or anonymous).
int CrashSignal_FindModule(const void* addr, char* name, size_t cap,
                           unsigned long long* offset);

// The running executable as loaded: base = its lowest mapped address, span =
// size of its loadable segments, build_id = hex of the GNU build-id note
// ("?" when there is none); path opens the executable's file.
struct CrashExeImage {
  std::uintptr_t base;
  std::uint64_t span;
  char build_id[129];
  const char* path;
};
int CrashSignal_ExeImage(CrashExeImage* out);
