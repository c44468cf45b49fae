/*
 * Turns a fatal signal into one report and then lets the signal kill the process. Installing
 * stores the report function, gives the calling thread an alternate stack and points the fatal
 * signals at one handler; that handler offers memory faults to a first-chance function, claims the
 * single reporting slot, fills a record and re-raises. State shared between threads is held in
 * atomics, because the handler can take no lock. The lookup functions let a report turn an address
 * into a module name and file offset, and identify the running executable.
 */
#include "platform/crash_signal.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Large enough for the report's buffers plus the unwinder, also in a
// sanitizer build whose frames are bigger.
constexpr size_t kAltStackBytes = 256 * 1024;

std::atomic<CrashSignal_ReportFn> g_report{nullptr};
std::atomic<CrashSignal_FirstChanceFn> g_first_chance{nullptr};
// Goes from 0 to 1 once and is never reset, so at most one report is started per process.
std::atomic<int> g_reporting{0};
// Set only after the alternate stack and every handler are in place; until then each first-chance
// call tries the installation again.
std::atomic<int> g_handlers_set{0};

size_t page_bytes() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

// The stack this thread mapped for itself; unmapped when the thread ends.
struct ThreadAltStack {
  void* mem = nullptr;
  size_t bytes = 0;
  // Runs at thread exit. The stack is disabled before it is unmapped, otherwise a late signal
  // would be delivered onto missing memory. If the thread has since switched to another alternate
  // stack, that one is left alone.
  ~ThreadAltStack() {
    if (!mem) return;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == static_cast<char*>(mem) + page_bytes()) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(mem, bytes);
  }
};
thread_local ThreadAltStack t_alt_stack;

int add_thread_stack() {
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) != 0) return -1;
  // An existing stack that is large enough is kept; a smaller or disabled one is replaced.
  if (!(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kAltStackBytes) return 0;
  if (t_alt_stack.mem) return 0;
  // One guard page below the stack turns an overrun into a clean kill.
  size_t page = page_bytes();
  // With 4096-byte pages this maps 262144 + 4096 = 266240 bytes. Stacks grow downwards, so the
  // guard is the lowest page and ss_sp starts one page above mem.
  size_t bytes = kAltStackBytes + page;
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return -1;
  mprotect(mem, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + page;
  ss.ss_size = kAltStackBytes;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, bytes);
    return -1;
  }
  // Recorded only once the kernel has accepted the stack, so the destructor never sees a mapping
  // already released on the failure path.
  t_alt_stack.mem = mem;
  t_alt_stack.bytes = bytes;
  return 0;
}

const void* fault_pc(const siginfo_t* si, const void* uctx) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(uctx);
  if (!uc) return si->si_addr;
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  return si->si_addr;
#endif
}

// On x86-64 an error code of 6 has bit 1 set and gives 1, while 4 gives 0. Other traps and other
// architectures give 0, which therefore also means "not known".
int fault_is_write(const void* uctx) {
#if defined(__x86_64__)
  const ucontext_t* uc = static_cast<const ucontext_t*>(uctx);
  // The error code means "page-fault flags" only for trap 14; bit 1 = write.
  if (uc && uc->uc_mcontext.gregs[REG_TRAPNO] == 14) return (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#endif
  return 0;
}

[[noreturn]] void die_with(int signo) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  // The signal is blocked while its handler runs, so without this raise() would only leave it
  // pending and the process would end through _exit, for example with status 139 for signal 11,
  // instead of by the signal.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  _exit(128 + signo);  // only if the signal was somehow not fatal
}

void crash_handler(int signo, siginfo_t* si, void* uctx) {
  if (signo == SIGSEGV || signo == SIGBUS) {
    // Asked before the reporting slot is claimed, so a fault that is recovered from does not use
    // up the one report. A function that jumps away must also restore the signal mask, since the
    // fatal signals are blocked here.
    CrashSignal_FirstChanceFn first = g_first_chance.load(std::memory_order_acquire);
    if (first) first(signo, si, uctx);  // does not return when it takes the fault
  }
  // The exchange returns 0 to exactly one thread. Later ones sleep 1000 times 10 ms; normally the
  // reporting thread ends the process during that wait.
  if (g_reporting.exchange(1) != 0) {
    // Another thread is writing its report; give it up to 10 s to finish
    // and end the process with its signal.
    struct timespec ts = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000; i++) nanosleep(&ts, nullptr);
    die_with(signo);
  }
  CrashSignalRecord rec{};
  rec.signo = signo;
  rec.si_code = si ? si->si_code : 0;
  rec.pc = si ? fault_pc(si, uctx) : nullptr;
  rec.fault_addr = si ? si->si_addr : nullptr;
  bool memory_fault = signo == SIGSEGV || signo == SIGBUS;
  rec.param_count = memory_fault ? 2 : 0;
  rec.is_write = memory_fault ? fault_is_write(uctx) : 0;
  CrashSignal_ReportFn fn = g_report.load(std::memory_order_acquire);
  if (fn) fn(&rec);
  die_with(signo);
}

// --- /proc/self/maps, read with open/read only -----------------------------

bool parse_hex(const char*& p, unsigned long long* v) {
  unsigned long long x = 0;
  const char* s = p;
  for (;; p++) {
    char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else break;
    x = (x << 4) | d;
  }
  *v = x;
  return p != s;
}

// Stops at the terminator, so repeated calls on a short line stay inside it and end on an empty
// string.
const char* skip_field(const char* p) {
  while (*p && *p != ' ') p++;
  while (*p == ' ') p++;
  return p;
}

// One maps line: "start-end perms offset dev inode   path". `cut` is set
// when the line did not fit the buffer, so its path is not whole. A mapping
// without a path (heap arenas, thread stacks, JIT) is no module: -1.
int match_maps_line(const char* line, bool cut, std::uintptr_t addr, char* name, size_t cap,
                    unsigned long long* offset) {
  const char* p = line;
  unsigned long long start, end, file_off;
  if (!parse_hex(p, &start) || *p++ != '-' || !parse_hex(p, &end)) return -1;
  // The end address is exclusive, so an address equal to it belongs to the next mapping, if there
  // is one.
  if (addr < start || addr >= end) return -1;
  p = skip_field(p);  // to perms
  p = skip_field(p);  // to offset
  if (!parse_hex(p, &file_off)) file_off = 0;
  p = skip_field(p);  // to dev
  p = skip_field(p);  // to inode
  p = skip_field(p);  // to path (may be empty)
  if (!*p) return -1;
  // The address and offset fields come first and are whole even in a cut line, so the offset is
  // still valid; only the name is given up.
  if (cut) {
    *offset = addr - start + file_off;
    return 0;
  }
  // For a mapping at 0x1000-0x3000 with file offset 0x2000 and path /usr/lib/libx.so, address
  // 0x1234 gives "libx.so" and 0x234 + 0x2000 = 0x2234.
  const char* base = p;
  for (const char* q = p; *q; q++)
    if (*q == '/') base = q + 1;
  size_t n = std::strlen(base);
  if (cap == 0) return 0;
  if (n >= cap) n = cap - 1;
  std::memcpy(name, base, n);
  name[n] = '\0';
  *offset = addr - start + file_off;
  return 1;
}

int phdr_first(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<struct dl_phdr_info*>(data) = *info;
  return 1;  // the first entry is the executable itself
}

// Writes whole byte pairs only and stops while there is still room for the terminator: a 129-byte
// buffer holds 64 bytes as 128 digits. cap must be at least 1.
void hex_bytes(const unsigned char* b, size_t n, char* out, size_t cap) {
  static const char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < n && o + 2 < cap; i++) {
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 15];
  }
  out[o] = '\0';
}

bool find_build_id(const struct dl_phdr_info& info, char* out, size_t cap) {
  for (int i = 0; i < info.dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    size_t align = ph.p_align == 8 ? 8 : 4;
    // p_vaddr is relative to the load bias, so dlpi_addr is added to reach the note in memory.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(info.dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) nh;
      std::memcpy(&nh, p, sizeof nh);
      const unsigned char* name = p + sizeof nh;
      // Name and descriptor are padded to the alignment. With 4, a 4-byte name and a 20-byte
      // descriptor after the 12-byte header put the next note 36 bytes on.
      const unsigned char* desc = name + ((nh.n_namesz + align - 1) & ~(align - 1));
      const unsigned char* next = desc + ((nh.n_descsz + align - 1) & ~(align - 1));
      // The lengths come from the note itself, so they are checked against the segment before name
      // or descriptor is read; a bad one ends this segment and the search goes on with the next.
      if (next > end || desc + nh.n_descsz > end) break;
      // The name length of 4 counts the terminating zero of "GNU", which memcmp compares too.
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          nh.n_descsz > 0) {
        hex_bytes(desc, nh.n_descsz, out, cap);
        return true;
      }
      p = next;
    }
  }
  return false;
}

}  // namespace

namespace {

int install_handlers() {
  // The first backtrace() loads the unwinder library; do it now, not in
  // the handler.
  void* warm[2];
  backtrace(warm, 2);
  // A failure here does not stop the handlers from being installed; it only makes the result -1.
  int rc = add_thread_stack();
  struct sigaction sa {};
  sa.sa_sigaction = crash_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // A second fatal signal on the same thread while reporting kills at once.
  for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kFatalSignals)
    if (sigaction(s, &sa, nullptr) != 0) rc = -1;
  if (rc == 0) g_handlers_set.store(1, std::memory_order_release);
  return rc;
}

}  // namespace

int CrashSignal_Install(CrashSignal_ReportFn report) {
  // Stored before the handlers go in, so a crash right after installation already finds its report
  // function.
  g_report.store(report, std::memory_order_release);
  return install_handlers();
}

int CrashSignal_SetFirstChance(CrashSignal_FirstChanceFn fn) {
  g_first_chance.store(fn, std::memory_order_release);
  if (g_handlers_set.load(std::memory_order_acquire)) return 0;
  return install_handlers();
}

int CrashSignal_AddThreadStack(void) { return add_thread_stack(); }

int CrashSignal_Backtrace(void** frames, int max) {
  if (!frames || max <= 0) return 0;
  return backtrace(frames, max);
}

int CrashSignal_FindModule(const void* addr, char* name, size_t cap, unsigned long long* offset) {
  if (name && cap) name[0] = '\0';
  unsigned long long dummy;
  if (!offset) offset = &dummy;
  *offset = 0;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(addr);
  // Fixed stack buffers, since a signal handler must not allocate. A maps line may span two reads,
  // so it is gathered in line across chunks.
  char chunk[2048];
  char line[1024];
  size_t len = 0;
  bool cut = false;
  int found = -1;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && found < 0; i++) {
      char c = chunk[i];
      if (c != '\n') {
        // Keeps one byte for the terminator: up to 1023 characters are stored and the rest of the
        // line is dropped.
        if (len + 1 < sizeof line) line[len++] = c;
        else cut = true;
        continue;
      }
      line[len] = '\0';
      found = match_maps_line(line, cut, a, name, cap, offset);
      len = 0;
      cut = false;
    }
    if (found >= 0) break;
  }
  // Handles a last line that ends without a newline.
  if (found < 0 && len > 0) {
    line[len] = '\0';
    found = match_maps_line(line, cut, a, name, cap, offset);
  }
  close(fd);
  return found;
}

int CrashSignal_ExeImage(CrashExeImage* out) {
  if (!out) return -1;
  out->base = 0;
  out->span = 0;
  std::strcpy(out->build_id, "?");
  out->path = "/proc/self/exe";
  struct dl_phdr_info info {};
  // dl_iterate_phdr returns the callback's value, so 0 means it was never called. The copied info
  // still points at the loaded program headers.
  if (dl_iterate_phdr(phdr_first, &info) == 0 || !info.dlpi_phdr) return -1;
  std::uint64_t lo = UINT64_MAX, hi = 0;
  for (int i = 0; i < info.dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_vaddr < lo) lo = ph.p_vaddr;
    if (ph.p_vaddr + ph.p_memsz > hi) hi = ph.p_vaddr + ph.p_memsz;
  }
  // Without a loadable segment, lo stays above hi, and base and span remain 0.
  if (hi > lo) {
    std::uint64_t page = page_bytes();
    // Rounds outwards to whole pages; the mask needs a power of two. With 4096, 0x1400 to 0x5123
    // becomes 0x1000 to 0x6000, a span of 0x5000.
    lo &= ~(page - 1);
    hi = (hi + page - 1) & ~(page - 1);
    out->base = static_cast<std::uintptr_t>(info.dlpi_addr + lo);
    out->span = hi - lo;
  }
  // The result is not needed: when no note is found, build_id keeps the "?" set above.
  find_build_id(info, out->build_id, sizeof out->build_id);
  return 0;
}
