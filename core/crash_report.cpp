/*
 * Identifies the running executable while the process is healthy, then turns a fatal signal into
 * text lines with a stack trace. CrashReport_Install must come early: it does the work a signal
 * handler may not do (file reads, heap use, call_once) and leaves the results in static storage.
 * CrashReport_Write later builds each line in a stack buffer and sends it through emit_line to the
 * crash file and the process log. An atomic ready flag publishes the fingerprint and image range
 * to describe_addr, which names each frame.
 */
#include "core/crash_report.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/process_log.h"
#include "platform/crash_signal.h"

std::atomic<int> g_asio_crash_count{0};

namespace {

constexpr const char kCrashFileName[] = "Sonaveil_crash.log";
constexpr int kMaxFrames = 64;
constexpr size_t kProcessLogLineBytes = 255;  // what write_logf keeps of a line

char g_build_fp[384];
// Set last, with release order: a reader that sees 1 with acquire also sees the finished text,
// base and size.
std::atomic<int> g_build_fp_ready{0};
std::once_flag g_build_fp_once;
std::uintptr_t g_image_base = 0;
std::uint64_t g_image_size = 0;

// Static, so the handler can open the path without building or allocating it.
char g_crash_path[4096] = "Sonaveil_crash.log";

// Text built in place without stdio: the report runs in a signal handler.
struct TextOut {
  char* b;
  size_t cap;  // including the terminating NUL
  size_t n = 0;
  TextOut(char* buf, size_t c) : b(buf), cap(c) { if (cap) b[0] = '\0'; }
  // Text past cap - 1 bytes is dropped silently, and the buffer stays NUL-terminated after each
  // character.
  void ch(char c) {
    if (n + 1 < cap) {
      b[n++] = c;
      b[n] = '\0';
    }
  }
  void str(const char* s) {
    while (s && *s) ch(*s++);
  }
  // Digits come out lowest first and are then emitted in reverse. Zero still yields one digit, and
  // min_digits pads on the left: hex(11, 8) gives 0000000B.
  void hex(std::uint64_t v, int min_digits) {
    char t[16];
    int k = 0;
    do {
      t[k++] = "0123456789ABCDEF"[v & 15];
      v >>= 4;
    } while (v && k < 16);
    while (k < min_digits && k < 16) t[k++] = '0';
    while (k) ch(t[--k]);
  }
  void dec(long long v) {
    char t[24];
    int k = 0;
    // Negated as unsigned, because negating the smallest long long would overflow.
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      t[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) ch('-');
    while (k) ch(t[--k]);
  }
  // Pointers print as 16 upper-case hex digits, so log readers get one fixed shape.
  void ptr(const void* p) { hex(reinterpret_cast<std::uintptr_t>(p), 16); }
};

// Continues after short writes and interrupts. Any other failure drops the rest of the text, since
// a crashing process has nowhere to report it.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// One report line to the crash file and, cut as write_logf would, to the
// process log, which keeps its own size rule.
void emit_line(const char* text, size_t n, int crash_fd, int log_fd) {
  if (crash_fd >= 0) {
    write_all(crash_fd, text, n);
    write_all(crash_fd, "\n", 1);
  }
  if (log_fd >= 0) {
    off_t end = lseek(log_fd, 0, SEEK_END);
    if (end > kProcessLogMaxBytes) {
      // ftruncate leaves the file offset alone. Without the seek, a descriptor not in append mode
      // would write past the new end and leave a gap of zero bytes.
      if (ftruncate(log_fd, 0) == 0) lseek(log_fd, 0, SEEK_SET);
    }
    write_all(log_fd, text, n < kProcessLogLineBytes ? n : kProcessLogLineBytes);
    write_all(log_fd, "\n", 1);
  }
}

// The hash state goes in and out, so hashing a file block by block gives the same value as hashing
// it in one piece.
std::uint64_t fnv1a64_update(std::uint64_t h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// A count below `want` means end of file, or an error after some bytes arrived; -1 means an error
// before the first byte.
ssize_t read_full(int fd, unsigned char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t r = read(fd, buf + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got ? static_cast<ssize_t>(got) : -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Needs at least 20 readable bytes. Byte 5 gives the byte order: little-endian 3E 00 at offset 18
// reads as 0x003E.
unsigned elf_machine(const unsigned char* h) {
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return 0;
  if (h[5] == 2) return (static_cast<unsigned>(h[18]) << 8) | h[19];  // ELFDATA2MSB
  return h[18] | (static_cast<unsigned>(h[19]) << 8);
}

void compute_fingerprint() {
  CrashExeImage img{};
  CrashSignal_ExeImage(&img);
  g_image_base = img.base;
  g_image_size = img.span;
  CrashFileFacts f{};
  CrashReport_FileFacts(img.path, &f);
  std::snprintf(g_build_fp, sizeof g_build_fp,
                "exe=Sonaveil_x64 size=%llu buildid=%s machine=0x%04X base=0x%llX image=0x%llX "
                "mtime=%s fnv1a64=0x%016llX",
                f.size, img.build_id, f.machine, static_cast<unsigned long long>(img.base),
                static_cast<unsigned long long>(img.span), f.mtime,
                static_cast<unsigned long long>(f.fnv1a64));
  g_build_fp_ready.store(1, std::memory_order_release);
}

}  // namespace

void CrashReport_FileFacts(const char* path, CrashFileFacts* out) {
  if (!out) return;
  // Defaults go in first, so each early return below leaves a complete record.
  out->size = 0;
  out->machine = 0;
  std::strcpy(out->mtime, "?");
  out->fnv1a64 = kFnv1a64Basis;
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    if (st.st_size > 0) out->size = static_cast<unsigned long long>(st.st_size);
    struct tm tm {};
    time_t t = st.st_mtime;
    if (gmtime_r(&t, &tm))
      std::snprintf(out->mtime, sizeof out->mtime, "%04u%02u%02u-%02u%02u%02u",
                    static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                    static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                    static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
  }
  unsigned char head[1024];
  ssize_t got = read_full(fd, head, sizeof head);
  // 64 bytes is the size of a 64-bit ELF header. A shorter file keeps machine 0 and the basis
  // hash, but its size and time are already set.
  if (got < 64) {
    close(fd);
    return;
  }
  out->machine = elf_machine(head);
  std::uint64_t h = fnv1a64_update(kFnv1a64Basis, head, static_cast<size_t>(got));
  // 64 KiB blocks after the first KiB until 64 MiB have been read, so at
  // most 64 MiB + 1 KiB are hashed.
  constexpr size_t kBlock = 65536;
  constexpr std::uint64_t kReadUntil = kFingerprintHashBytes - 1024;
  std::unique_ptr<unsigned char[]> block(new unsigned char[kBlock]);
  std::uint64_t total = static_cast<std::uint64_t>(got);
  while (total < kReadUntil) {
    ssize_t r = read_full(fd, block.get(), kBlock);
    if (r <= 0) break;
    h = fnv1a64_update(h, block.get(), static_cast<size_t>(r));
    total += static_cast<std::uint64_t>(r);
  }
  close(fd);
  out->fnv1a64 = h;
}

void build_fingerprint(void) { std::call_once(g_build_fp_once, compute_fingerprint); }

const char* build_fingerprint_text(void) {
  return g_build_fp_ready.load(std::memory_order_acquire) ? g_build_fp : "";
}

void describe_addr(const void* addr, char* out) {
  if (!out) return;
  TextOut t(out, kDescribeAddrBytes);
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(addr);
  // Testing a >= base first keeps the subtraction from wrapping, and comparing the offset avoids
  // overflow in base + size. With base 0x400000 and size 0x2000, address 0x401234 prints
  // exe+0x1234. Before the fingerprint is ready, the module lookup answers instead.
  if (g_build_fp_ready.load(std::memory_order_acquire) && g_image_size && a >= g_image_base &&
      a - g_image_base < g_image_size) {
    t.str("exe+0x");
    t.hex(a - g_image_base, 1);
    return;
  }
  // At most 159 name bytes, "+0x" and 16 digits make 178, which fits kDescribeAddrBytes with its
  // NUL.
  char name[160];
  unsigned long long off = 0;
  int r = CrashSignal_FindModule(addr, name, sizeof name, &off);
  if (r > 0) {
    t.str(name);
    t.str("+0x");
    t.hex(off, 1);
  } else if (r == 0) {
    t.str("module+0x");
    t.hex(off, 1);
  } else {
    t.str("?+0x");
    t.hex(a, 1);
  }
}

int CrashReport_SetFolder(const char* folder) {
  if (!folder || !*folder) {
    std::strcpy(g_crash_path, kCrashFileName);
    return 0;
  }
  size_t n = std::strlen(folder);
  bool slash = folder[n - 1] == '/';
  // Checked before any copy, so a refusal leaves the old path whole. The sum reserves a slash even
  // if the folder ends in one; sizeof counts the NUL, so 19 bytes for the name allow folders up to
  // 4076 bytes.
  if (n + 1 + sizeof kCrashFileName > sizeof g_crash_path) return -1;
  std::memcpy(g_crash_path, folder, n);
  if (!slash) g_crash_path[n++] = '/';
  std::memcpy(g_crash_path + n, kCrashFileName, sizeof kCrashFileName);
  return 0;
}

int CrashReport_Install(void) {
  build_fingerprint();
  return CrashSignal_Install(CrashReport_Write);
}

void CrashReport_Write(const CrashSignalRecord* rec) {
  if (!rec) return;
  const bool memory_fault = rec->signo == SIGSEGV || rec->signo == SIGBUS;
  // Counted before any file is opened, so the count rises even when no report can be written.
  if (memory_fault) g_asio_crash_count.fetch_add(1, std::memory_order_relaxed);

  int crash_fd = open(g_crash_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (crash_fd >= 0) {
    off_t end = lseek(crash_fd, 0, SEEK_END);
    // O_APPEND makes the next write start at the new end, so no seek is needed here. If the file
    // cannot be emptied it is given up, which keeps its size bounded.
    if (end > kCrashLogMaxBytes && ftruncate(crash_fd, 0) != 0) {
      close(crash_fd);
      crash_fd = -1;
    }
  }
  const int log_fd = UnifiedIsLogEnabled() ? ProcessLog_Fd() : -1;
  if (crash_fd < 0 && log_fd < 0) return;

  // Shared by all the lines, so each must be flushed before the next TextOut resets it. The
  // fingerprint line can reach 401 bytes: it fits here, but the process log gets just its first
  // 255.
  char buf[512];
  auto flush = [&](TextOut& t) { emit_line(t.b, t.n, crash_fd, log_fd); };
  {
    TextOut t(buf, sizeof buf);
    t.str("[CRASH] ExeBuild: ");
    t.str(build_fingerprint_text());
    flush(t);
  }
  {
    TextOut t(buf, sizeof buf);
    t.str("[CRASH] Resolve: addr2line -f -C -e Sonaveil_x64 <exe offset>");
    flush(t);
  }
  {
    TextOut t(buf, sizeof buf);
    t.str("[CRASH] Exception code=0x");
    t.hex(static_cast<unsigned>(rec->signo), 8);
    t.str(" at address=");
    t.ptr(rec->pc);
    flush(t);
  }
  {
    TextOut t(buf, sizeof buf);
    t.str("[CRASH] Flags=0x");
    // The 32-bit cast keeps a negative si_code to eight digits: -6 prints as FFFFFFFA, not
    // sign-extended to sixteen.
    t.hex(static_cast<std::uint32_t>(rec->si_code), 1);
    t.str(" ParamCount=");
    t.dec(rec->param_count);
    flush(t);
  }
  if (memory_fault && rec->param_count > 1) {
    TextOut t(buf, sizeof buf);
    t.str("[CRASH] Access violation: ");
    t.str(rec->is_write ? "write" : "read");
    t.str(" at address 0x");
    t.ptr(rec->fault_addr);
    flush(t);
  }
  {
    TextOut t(buf, sizeof buf);
    t.str("[CRASH] Stack trace:");
    flush(t);
  }
  void* frames[kMaxFrames];
  int n = CrashSignal_Backtrace(frames, kMaxFrames);
  for (int i = 0; i < n; i++) {
    char desc[kDescribeAddrBytes];
    describe_addr(frames[i], desc);
    TextOut t(buf, sizeof buf);
    t.str("  [");
    t.dec(i);
    t.str("] ");
    t.ptr(frames[i]);
    t.str("  ");
    t.str(desc);
    flush(t);
  }
  // log_fd stays open because it belongs to the process log.
  if (crash_fd >= 0) close(crash_fd);
}
