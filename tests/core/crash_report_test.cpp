/*
 * Checks the crash report from four sides: the build fingerprint text, the naming of code
 * addresses, the report writer called directly, and real fatal signals. A real crash happens in a
 * forked child that installs the handler and runs a crash body, while the parent waits, reads the
 * log files the child left behind and compares them line by line. The fingerprint has to be built
 * before the fork, because the parent compares its own text with the one the child wrote. Tests
 * that write files use a private temporary folder, so the fixed log names never meet. Expected
 * hashes come from a separate plain implementation.
 */
#include "core/crash_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process_log.h"
#include "platform/crash_signal.h"

namespace {

std::string make_temp_dir() {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/sonaveil_crash_XXXXXX";
  const char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "/tmp";
}

// A private folder, removed with everything in it at scope end.
struct TempDir {
  std::string path = make_temp_dir();
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// A file that cannot be opened gives an empty list, the same as an empty file, so callers check
// for emptiness before they index. Line ends are stripped, and a last line without one is still
// returned.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Plain byte-by-byte FNV-1a, used as the reference for the reported hash. The XOR comes before the
// multiply, which wraps modulo 2^64, and empty input returns the basis unchanged. Bytes are taken
// as unsigned char because a negative char would be sign-extended and disturb the upper bits of h.
std::uint64_t fnv_ref(const std::string& bytes) {
  std::uint64_t h = kFnv1a64Basis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // The explicit length keeps zero bytes inside the data, which the generated ELF samples contain.
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Stops at the first character that is not a hex digit, and gives 0 when there is none to read, so
// malformed text looks like the value zero.
std::uint64_t parse_hex(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 16); }

// True when s holds nothing but characters from chars. The default minimum length of 1 makes an
// empty string fail, so a field such as "0x" with no digits after it is refused.
bool all_of_class(const std::string& s, const char* chars, size_t min_len = 1) {
  return s.size() >= min_len && s.find_first_not_of(chars) == std::string::npos;
}
// Upper case only: a report that printed addresses in lower case would fail the checks built on
// this set.
constexpr const char kUpperHex[] = "0123456789ABCDEF";
constexpr const char kDigits[] = "0123456789";

// The fingerprint's "key=value" fields, in order.
std::vector<std::pair<std::string, std::string>> fingerprint_fields(const std::string& fp) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(fp);
  std::string tok;
  while (in >> tok) {
    // A token without '=' is kept whole as a key with an empty value, so a malformed field shows
    // up in the key comparison and is not lost.
    auto eq = tok.find('=');
    out.emplace_back(tok.substr(0, eq), eq == std::string::npos ? "" : tok.substr(eq + 1));
  }
  return out;
}

std::string fingerprint_field(const std::string& key) {
  for (const auto& kv : fingerprint_fields(build_fingerprint_text()))
    if (kv.first == key) return kv.second;
  return "";
}

std::uint64_t fingerprint_base() {
  std::string v = fingerprint_field("base");
  // Returns 0 when the field is missing or lacks the 0x prefix. Callers that subtract the base
  // need it to be nonzero.
  return v.rfind("0x", 0) == 0 ? parse_hex(v.substr(2)) : 0;
}

// "  [i] XXXXXXXXXXXXXXXX  description"
bool parse_frame(const std::string& l, int* index, std::uint64_t* addr, std::string* desc) {
  if (l.rfind("  [", 0) != 0) return false;
  // For "  [12] 00000000004011A0  exe+0x11A0" the search finds the bracket at index 5. The digits
  // are then characters 3 to 4, the address starts at 7 and the description at 25.
  auto close = l.find("] ", 3);
  if (close == std::string::npos || !all_of_class(l.substr(3, close - 3), kDigits)) return false;
  std::string hex = l.substr(close + 2, 16);
  // The length check has to come first: it proves that the line reaches at least close + 18, and
  // compare would throw for a start position beyond the end.
  if (hex.size() != 16 || !all_of_class(hex, kUpperHex) || l.compare(close + 18, 2, "  ") != 0) return false;
  *index = std::stoi(l.substr(3, close - 3));
  *addr = parse_hex(hex);
  *desc = l.substr(close + 20);
  return !desc->empty();
}

// --- crash bodies: each ends its process with a fatal signal ---------------

__attribute__((noinline)) void crash_write(std::uintptr_t addr) {
  // Both the pointer and its target are volatile. The compiler has to load the address from memory
  // and perform the access, so it cannot reason about the constant or drop the store.
  volatile int* volatile p = reinterpret_cast<int*>(addr);
  *p = 1;
}

__attribute__((noinline)) int crash_read(std::uintptr_t addr) {
  volatile int* volatile p = reinterpret_cast<int*>(addr);
  return *p;
}

volatile int g_divide_sink;

// The volatile operands prevent folding at compile time. The sanitizer is switched off here
// because it would catch the division itself, before the processor could raise SIGFPE.
__attribute__((noinline, no_sanitize("undefined"))) void crash_divide() {
  volatile int zero = 0;
  volatile int one = 1;
  g_divide_sink = one / zero;  // stored, so the division cannot be dropped
}

// Reading past the end of a mapped, empty file is a bus error.
__attribute__((noinline)) int crash_bus(const std::string& dir) {
  std::string path = dir + "/empty.bin";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  void* m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  volatile const int* p = static_cast<const int*>(m);
  // Index 1 reads at offset 4 of the mapping, inside a page with no file data behind it. The
  // mapping itself is valid, so the signal is SIGBUS and not SIGSEGV.
  return p[1];
}

// Exactly one of signo and exit_code is meaningful, depending on signaled. The defaults stay in
// place when fork or waitpid fails, which reads as "not signaled, exit code -1".
struct ChildResult {
  bool signaled = false;
  int signo = 0;
  int exit_code = -1;
};

// Runs `body` in a forked child with the crash report installed, writing
// into `dir`; logging on puts the process log there too.
ChildResult crash_in_child(const std::string& dir, bool logging, const std::function<void()>& body,
                           const char* crash_folder = nullptr) {
  build_fingerprint();  // the parent's text is the child's too
  pid_t pid = fork();
  if (pid == 0) {
    // The crashes are deliberate, so core files are turned off in the child. The limit does not
    // touch the parent.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    CrashReport_SetFolder(crash_folder ? crash_folder : dir.c_str());
    ProcessLog_Open(logging, dir + "/Sonaveil.log");
    write_log("=== Sonaveil started ===");
    // _exit skips exit handlers and does not flush stdio buffers inherited from the parent, so the
    // child cannot print the parent's pending output again. The distinct codes (90 for a failed
    // install, 91 for a body that returned) appear in the parent's failure messages.
    if (CrashReport_Install() != 0) _exit(90);
    body();
    _exit(91);  // the body did not crash
  }
  ChildResult r;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  r.signaled = WIFSIGNALED(status);
  // The status macros are valid only for the matching kind of ending, so each value is read behind
  // its own test.
  r.signo = r.signaled ? WTERMSIG(status) : 0;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string hex16(std::uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
  return b;
}

// Checks one report in `lines` from index 0 and returns the frame lines.
std::vector<std::string> expect_report(const std::vector<std::string>& lines, int signo,
                                       const std::string& flags_line, const std::string& av_line) {
  std::vector<std::string> frames;
  size_t i = 0;
  // Past the end this hands out a marker text, so a report that is cut short fails its comparisons
  // without an out-of-range read.
  auto next = [&]() -> std::string { return i < lines.size() ? lines[i++] : std::string("<missing>"); };
  EXPECT_EQ(next(), std::string("[CRASH] ExeBuild: ") + build_fingerprint_text());
  EXPECT_EQ(next(), "[CRASH] Resolve: addr2line -f -C -e Sonaveil_x64 <exe offset>");
  char code[64];
  // The signal number is printed as eight hex digits: SIGSEGV, 11 on Linux, gives "0x0000000B".
  // This text is also the prefix whose length locates the program counter below.
  std::snprintf(code, sizeof code, "[CRASH] Exception code=0x%08X at address=", signo);
  std::string l3 = next();
  EXPECT_EQ(l3.rfind(code, 0), 0u) << l3;
  std::string pc = l3.size() > std::strlen(code) ? l3.substr(std::strlen(code)) : "";
  EXPECT_TRUE(pc.size() == 16 && all_of_class(pc, kUpperHex)) << l3;
  EXPECT_EQ(next(), flags_line);
  // An empty av_line means that the report must go straight from the flags to the stack trace
  // heading; an access violation line there would fail the next comparison.
  if (!av_line.empty()) {
    EXPECT_EQ(next(), av_line);
  }
  EXPECT_EQ(next(), "[CRASH] Stack trace:");
  int idx = 0;
  while (i < lines.size()) {
    int index;
    std::uint64_t addr;
    std::string desc;
    // The first line that is not a frame ends the loop. The check after it demands that this is
    // the end of the list, so the helper accepts exactly one report and nothing behind it.
    if (!parse_frame(lines[i], &index, &addr, &desc)) break;
    EXPECT_EQ(index, idx++);
    frames.push_back(lines[i]);
    i++;
  }
  EXPECT_GE(frames.size(), 3u);
  EXPECT_LE(frames.size(), 64u);
  EXPECT_EQ(i, lines.size()) << "unexpected line after the frames: " << lines[i < lines.size() ? i : 0];
  return frames;
}

std::uintptr_t report_pc(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    auto at = l.find("at address=");
    // Skips the 11 characters of "at address=" to reach the hex digits. Without a matching line
    // the result is 0, which no function address check can pass.
    if (l.rfind("[CRASH] Exception", 0) == 0 && at != std::string::npos) return parse_hex(l.substr(at + 11));
  }
  return 0;
}

}  // namespace

// --- fingerprint ------------------------------------------------------------

TEST(BuildFingerprint, TextShapeMatchesTheRunningExecutable) {
  build_fingerprint();
  std::string fp = build_fingerprint_text();
  std::printf("fingerprint: %s\n", fp.c_str());
  EXPECT_LT(fp.size(), 384u);
  auto fields = fingerprint_fields(fp);
  ASSERT_EQ(fields.size(), 8u) << fp;
  const char* keys[] = {"exe", "size", "buildid", "machine", "base", "image", "mtime", "fnv1a64"};
  for (size_t k = 0; k < 8; k++) ASSERT_EQ(fields[k].first, keys[k]) << fp;
  // digits is the exact count after "0x", and 0 accepts any length of at least one. With digits 4,
  // "0x003E" passes because its size is 4 + 2.
  auto hex_value = [](const std::string& v, size_t digits) {
    return v.rfind("0x", 0) == 0 && all_of_class(v.substr(2), kUpperHex) && (digits == 0 || v.size() == digits + 2);
  };
  EXPECT_EQ(fields[0].second, "Sonaveil_x64");
  EXPECT_TRUE(all_of_class(fields[1].second, kDigits)) << fp;
  EXPECT_TRUE(fields[2].second == "?" || all_of_class(fields[2].second, "0123456789abcdef")) << fp;
  EXPECT_TRUE(hex_value(fields[3].second, 4)) << fp;
  EXPECT_TRUE(hex_value(fields[4].second, 0)) << fp;
  EXPECT_TRUE(hex_value(fields[5].second, 0)) << fp;
  const std::string& mt = fields[6].second;
  // The form is YYYYMMDD-HHMMSS: eight digits, a dash at index 8 and six digits, 15 characters in
  // all.
  EXPECT_TRUE(mt.size() == 15 && mt[8] == '-' && all_of_class(mt.substr(0, 8), kDigits) &&
              all_of_class(mt.substr(9), kDigits))
      << fp;
  EXPECT_TRUE(hex_value(fields[7].second, 16)) << fp;

  std::string exe = read_file("/proc/self/exe");
  EXPECT_EQ(std::stoull(fields[1].second), exe.size());
  std::string hashed = exe.substr(0, std::min<size_t>(exe.size(), kFingerprintHashBytes));
  // Only the first kFingerprintHashBytes bytes count towards the hash, and a file under 64 bytes
  // keeps the bare basis. The reference is cut the same way before comparing.
  EXPECT_EQ(parse_hex(fields[7].second.substr(2)), exe.size() < 64 ? kFnv1a64Basis : fnv_ref(hashed));
#if defined(__x86_64__)
  // 0x3E is the ELF machine number of x86-64, padded to four digits.
  EXPECT_EQ(fields[3].second, "0x003E");
#endif
  // This very function lies inside the image the fingerprint describes.
  std::uint64_t base = parse_hex(fields[4].second.substr(2)), image = parse_hex(fields[5].second.substr(2));
  auto here = reinterpret_cast<std::uintptr_t>(&fingerprint_base);
  EXPECT_GE(here, base);
  EXPECT_LT(here, base + image);
  // Computed once: a second call keeps the same text.
  build_fingerprint();
  EXPECT_EQ(fp, build_fingerprint_text());
}

TEST(BuildFingerprint, FileFactsOfGeneratedFiles) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  struct Case {
    const char* name;
    std::string bytes;
    unsigned machine;
    bool hashed;
  };
  std::string elf_le(1000, '\0'), elf_be(200, '\0');
  for (size_t i = 0; i < elf_le.size(); i++) elf_le[i] = static_cast<char>(i * 37 + 11);
  // The literal is split after \x7F because E is a hex digit and would otherwise become part of
  // the escape. The two bytes after "ELF" mark a 64-bit file and its byte order: 1 for
  // little-endian, 2 for big-endian.
  std::memcpy(&elf_le[0], "\x7F" "ELF\x02\x01", 6);
  elf_le[18] = static_cast<char>(0xB7);  // EM_AARCH64, little-endian
  elf_le[19] = 0;
  std::memcpy(&elf_be[0], "\x7F" "ELF\x02\x02", 6);
  elf_be[18] = 0;
  // The machine field is the two bytes at offset 18. Here they are 00 15, which is 0x15 when read
  // big-endian; a reader that ignored the byte order mark would get 0x1500.
  elf_be[19] = 0x15;  // EM_PPC64, big-endian
  const Case cases[] = {
      {"short.bin", std::string(63, 'a'), 0, false},  // under 64 bytes: nothing hashed
      {"exact64.bin", std::string(64, 'b'), 0, true},
      {"elf_le.bin", elf_le, 0xB7, true},
      {"elf_be.bin", elf_be, 0x15, true},
      {"text.bin", std::string(70000, 'z'), 0, true},  // crosses the first 64 KiB block
  };
  for (const Case& c : cases) {
    std::string path = dir + "/" + c.name;
    write_bytes(path, c.bytes);
    // 2024-02-29 23:59:58 UTC
    struct timespec times[2] = {{1709251198, 0}, {1709251198, 0}};
    // The time is set after the content, since writing would move it again. The expected text is
    // in UTC, so the result must not depend on the local time zone.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    CrashFileFacts f{};
    CrashReport_FileFacts(path.c_str(), &f);
    EXPECT_EQ(f.size, c.bytes.size()) << c.name;
    EXPECT_EQ(f.machine, c.machine) << c.name;
    EXPECT_STREQ(f.mtime, "20240229-235958") << c.name;
    EXPECT_EQ(f.fnv1a64, c.hashed ? fnv_ref(c.bytes) : kFnv1a64Basis) << c.name;
  }
  CrashFileFacts missing{};
  // A file that does not exist has to produce defined values too: zero size and machine, "?" as
  // the time and the untouched hash basis.
  CrashReport_FileFacts((dir + "/none.bin").c_str(), &missing);
  EXPECT_EQ(missing.size, 0u);
  EXPECT_EQ(missing.machine, 0u);
  EXPECT_STREQ(missing.mtime, "?");
  EXPECT_EQ(missing.fnv1a64, kFnv1a64Basis);
}

TEST(BuildFingerprint, HashStopsAfter64MiBPlus1KiB) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  std::string path = dir + "/big.bin";
  const off_t limit = static_cast<off_t>(kFingerprintHashBytes);
  // Sparse file of zeros with a marker on each side of the limit.
  auto make = [&](char last_in, char first_out) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the freshly truncated file fills it with zeros without storing them, so the large
    // file costs little disk space. The extra 4096 bytes lie wholly beyond the hashed part.
    ASSERT_EQ(ftruncate(fd, limit + 4096), 0);
    // Offsets count from 0, so limit - 1 is the last hashed byte and limit the first one left out.
    ASSERT_EQ(pwrite(fd, &last_in, 1, limit - 1), 1);
    ASSERT_EQ(pwrite(fd, &first_out, 1, limit), 1);
    close(fd);
  };
  // One byte short of the limit, because the marker appended in the next step is the last hashed
  // byte.
  std::string zeros(static_cast<size_t>(limit) - 1, '\0');
  std::uint64_t ref_a = fnv_ref(zeros + 'A');
  make('A', 'X');
  CrashFileFacts f1{};
  CrashReport_FileFacts(path.c_str(), &f1);
  make('A', 'Y');  // a change past the limit is not seen
  CrashFileFacts f2{};
  CrashReport_FileFacts(path.c_str(), &f2);
  make('B', 'X');  // the last hashed byte is
  CrashFileFacts f3{};
  CrashReport_FileFacts(path.c_str(), &f3);
  EXPECT_EQ(f1.size, static_cast<unsigned long long>(limit + 4096));
  EXPECT_EQ(f1.fnv1a64, ref_a);
  EXPECT_EQ(f2.fnv1a64, ref_a);
  EXPECT_NE(f3.fnv1a64, ref_a);
  unlink(path.c_str());
}

// --- address descriptions ---------------------------------------------------

TEST(DescribeAddr, ExecutableLibraryAndBareForms) {
  build_fingerprint();
  char out[kDescribeAddrBytes];
  const std::uint64_t base = fingerprint_base();
  ASSERT_NE(base, 0u);

  auto fn = reinterpret_cast<std::uintptr_t>(&crash_read);
  describe_addr(reinterpret_cast<const void*>(fn), out);
  char want[64];
  // An address in the executable is given relative to its load base, so it stays usable when the
  // program is loaded elsewhere. With a base of 0x400000, a function at 0x4011A0 would read
  // "exe+0x11A0".
  std::snprintf(want, sizeof want, "exe+0x%llX", static_cast<unsigned long long>(fn - base));
  EXPECT_STREQ(out, want);

  describe_addr(reinterpret_cast<const void*>(&getpid), out);
  // Only the name is compared, because the offset of getpid differs between C library builds.
  EXPECT_EQ(std::string(out).rfind("libc.so.6+0x", 0), 0u) << out;

  void* anon = mmap(nullptr, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anon, MAP_FAILED);
  describe_addr(static_cast<char*>(anon) + 16, out);
  // Anonymous memory has no file to name, so the description falls back to "?" with the absolute
  // address and not an offset into the mapping.
  std::snprintf(want, sizeof want, "?+0x%llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(anon) + 16));
  EXPECT_STREQ(out, want);
  munmap(anon, 1 << 16);

  describe_addr(nullptr, out);
  EXPECT_STREQ(out, "?+0x0");
}

TEST(DescribeAddr, MappedFileOffsetIncludesTheFileOffset) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  // The additional dot in the name checks that the description keeps the whole file name while
  // dropping the folder.
  std::string path = dir + "/some.module.so";
  write_bytes(path, std::string(3 * 4096, 'm'));
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Mapping starts at file offset 0x2000, so byte 0x123 of the mapping is file offset 0x2123.
  // Closing the descriptor afterwards leaves the mapping intact.
  void* m = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 2 * 4096);  // third page
  close(fd);
  ASSERT_NE(m, MAP_FAILED);
  char out[kDescribeAddrBytes];
  describe_addr(static_cast<char*>(m) + 0x123, out);
  EXPECT_STREQ(out, "some.module.so+0x2123");
  munmap(m, 4096);
}

// --- the report writer, called directly -------------------------------------

TEST(CrashReportWrite, CounterCountsMemoryFaultsOnly) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  ASSERT_EQ(CrashReport_SetFolder(dir.c_str()), 0);
  build_fingerprint();
  struct Case {
    int signo;
    int param_count;
    int delta;
    bool av_line;
  };
  const Case cases[] = {
      {SIGSEGV, 2, 1, true}, {SIGBUS, 2, 1, true}, {SIGFPE, 0, 0, false},
      {SIGILL, 0, 0, false}, {SIGABRT, 0, 0, false},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/Sonaveil_crash.log";
    // The writer appends, so the previous case's log has to go before expect_report can find a
    // single report from index 0.
    unlink(path.c_str());
    CrashSignalRecord rec{};
    rec.signo = c.signo;
    rec.si_code = -6;  // SI_TKILL, printed as the 32-bit flags word
    rec.pc = reinterpret_cast<const void*>(0x1234);
    // The fault address is filled in for every case, including those with no parameters. It is
    // param_count that has to decide whether the access violation line appears.
    rec.fault_addr = reinterpret_cast<const void*>(0xABC0);
    rec.param_count = c.param_count;
    rec.is_write = 1;
    // The counter belongs to the whole process and may already be above zero, so only its change
    // is compared.
    int before = g_asio_crash_count.load();
    CrashReport_Write(&rec);
    EXPECT_EQ(g_asio_crash_count.load() - before, c.delta) << c.signo;
    auto lines = read_lines(path);
    char flags[64];
    std::snprintf(flags, sizeof flags, "[CRASH] Flags=0xFFFFFFFA ParamCount=%d", c.param_count);
    expect_report(lines, c.signo, flags,
                  c.av_line ? "[CRASH] Access violation: write at address 0x000000000000ABC0" : "");
    ASSERT_GE(lines.size(), 3u);
    // hex16 yields 16 digits and the code shows 8, so the first 8 are cut off: SIGSEGV becomes
    // "0000000B".
    EXPECT_EQ(lines[2], "[CRASH] Exception code=0x" + std::string(hex16(static_cast<unsigned>(c.signo))).substr(8) +
                            " at address=0000000000001234");
  }
  CrashReport_SetFolder(nullptr);
}

TEST(CrashReportWrite, LogOfLimitSizeIsEmptiedFirst) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  ASSERT_EQ(CrashReport_SetFolder(dir.c_str()), 0);
  const std::string path = dir + "/Sonaveil_crash.log";
  struct Case {
    size_t size;
    bool emptied;
  };
  // The limit is inclusive: 262143 bytes are kept and appended to, while 262144 (256 KiB) already
  // empties the file before the new report is written.
  const Case cases[] = {{0, false}, {262143, false}, {262144, true}, {300000, true}};
  for (const Case& c : cases) {
    write_bytes(path, std::string(c.size, 'x'));
    CrashSignalRecord rec{};
    rec.signo = SIGILL;
    CrashReport_Write(&rec);
    std::string all = read_file(path);
    const std::string head = "[CRASH] ExeBuild: ";
    if (c.emptied) {
      EXPECT_EQ(all.rfind(head, 0), 0u) << c.size;
    } else {
      EXPECT_EQ(all.size() > c.size, true);
      EXPECT_EQ(all.substr(0, c.size), std::string(c.size, 'x')) << c.size;
      // The new report has to start directly after the old bytes, with no separator between them.
      EXPECT_EQ(all.compare(c.size, head.size(), head), 0) << c.size;
    }
  }
  CrashReport_SetFolder(nullptr);
}

// --- real crashes in a child process ----------------------------------------

TEST(CrashReportSignal, WriteAndReadFaultsAreReportedInOrder) {
  struct Case {
    const char* what;
    bool write;
    std::uintptr_t addr;
  };
  // Both addresses lie in the first page, which is not mapped, so the access faults and the report
  // must show exactly this address. They differ so that a fixed or stale value would be noticed.
  const Case cases[] = {{"write", true, 0x40}, {"read", false, 0x88}};
  for (const Case& c : cases) {
    TempDir tmp;
  const std::string& dir = tmp.path;
    ChildResult r = crash_in_child(dir, false, [&] {
      if (c.write) crash_write(c.addr);
      else crash_read(c.addr);
    });
    EXPECT_TRUE(r.signaled) << c.what << " exit=" << r.exit_code;
    EXPECT_EQ(r.signo, SIGSEGV) << c.what;
    auto lines = read_lines(dir + "/Sonaveil_crash.log");
    ASSERT_FALSE(lines.empty()) << c.what;
    // Flags carries the signal's si_code; 1 is SEGV_MAPERR, an address with no mapping.
    auto frames = expect_report(lines, SIGSEGV, "[CRASH] Flags=0x1 ParamCount=2",
                                std::string("[CRASH] Access violation: ") + c.what + " at address 0x" +
                                    hex16(c.addr));
    // The faulting instruction lies in the function that crashed.
    std::uintptr_t pc = report_pc(lines);
    auto fn = reinterpret_cast<std::uintptr_t>(c.write ? reinterpret_cast<void*>(&crash_write)
                                                       : reinterpret_cast<void*>(&crash_read));
    EXPECT_GE(pc, fn) << c.what;
    // The crash functions are tiny, so 256 bytes is a generous bound on where the faulting
    // instruction can be. It relies on them not being inlined, or the fault would lie in the
    // caller.
    EXPECT_LT(pc, fn + 256) << c.what;
    // Frames in the executable are load-base offsets; libc frames are named.
    const std::uint64_t base = fingerprint_base();
    bool exe_seen = false, libc_seen = false;
    for (const auto& f : frames) {
      int index;
      std::uint64_t addr;
      std::string desc;
      ASSERT_TRUE(parse_frame(f, &index, &addr, &desc));
      if (desc.rfind("exe+0x", 0) == 0) {
        exe_seen = true;
        // Absolute address minus printed offset has to give the load base. The parent's base is
        // valid for the child because a forked process keeps the same memory layout.
        EXPECT_EQ(addr - parse_hex(desc.substr(6)), base) << f;
      }
      if (desc.rfind("libc.so.6+0x", 0) == 0) libc_seen = true;
    }
    EXPECT_TRUE(exe_seen);
    EXPECT_TRUE(libc_seen);
    EXPECT_FALSE(file_exists(dir + "/Sonaveil.log")) << "logging off leaves no process log";
    if (c.write) {
      std::printf("write-fault report (%zu lines):\n", lines.size());
      for (size_t i = 0; i < lines.size() && i < 10; i++) std::printf("%s\n", lines[i].c_str());
    }
  }
}

TEST(CrashReportSignal, OtherFatalSignalsHaveNoAccessViolationLine) {
  struct Case {
    const char* what;
    int signo;
    std::function<void()> body;
  };
  const Case cases[] = {
      {"divide", SIGFPE, [] { crash_divide(); }},
      {"abort", SIGABRT, [] { std::abort(); }},
      {"trap", SIGILL, [] { __builtin_trap(); }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
  const std::string& dir = tmp.path;
    ChildResult r = crash_in_child(dir, false, c.body);
    EXPECT_TRUE(r.signaled) << c.what << " exit=" << r.exit_code;
    EXPECT_EQ(r.signo, c.signo) << c.what;
    auto lines = read_lines(dir + "/Sonaveil_crash.log");
    ASSERT_FALSE(lines.empty()) << c.what;
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3].rfind("[CRASH] Flags=0x", 0), 0u) << c.what;
    EXPECT_NE(lines[3].find(" ParamCount=0"), std::string::npos) << c.what;
    // The si_code differs with the way each signal is raised, so the flags line is checked in
    // parts above and then passed back as its own expectation.
    expect_report(lines, c.signo, lines[3], "");
    for (const auto& l : lines) EXPECT_EQ(l.find("Access violation"), std::string::npos) << c.what;
  }
}

TEST(CrashReportSignal, BusErrorIsAnAccessViolationRead) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  ChildResult r = crash_in_child(dir, false, [&] { crash_bus(dir); });
  EXPECT_TRUE(r.signaled) << r.exit_code;
  EXPECT_EQ(r.signo, SIGBUS);
  auto lines = read_lines(dir + "/Sonaveil_crash.log");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], "[CRASH] Flags=0x2 ParamCount=2");  // BUS_ADRERR
  // The mapping's address is chosen by the kernel, so only the text before it can be compared.
  EXPECT_EQ(lines[4].rfind("[CRASH] Access violation: read at address 0x", 0), 0u) << lines[4];
}

TEST(CrashReportSignal, LoggingOnCopiesTheReportIntoTheProcessLog) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  ChildResult r = crash_in_child(dir, true, [] { crash_write(0x48); });
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signo, SIGSEGV);
  auto crash = read_lines(dir + "/Sonaveil_crash.log");
  auto log = read_lines(dir + "/Sonaveil.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "=== Sonaveil started ===");
  // Drops the start line that the child wrote before installing the handler. What remains must
  // equal the crash file line for line, so the process log may add no prefix to the report.
  std::vector<std::string> log_report(log.begin() + 1, log.end());
  EXPECT_EQ(log_report, crash);
  expect_report(log_report, SIGSEGV, "[CRASH] Flags=0x1 ParamCount=2",
                "[CRASH] Access violation: write at address 0x0000000000000048");
}

TEST(CrashReportSignal, UnwritableCrashFileStillReachesTheProcessLog) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  // The folders are never created, so the crash file cannot be opened there. The process log lives
  // in dir itself and must still receive the complete report.
  std::string missing = dir + "/no/such/folder";
  ChildResult r = crash_in_child(dir, true, [] { crash_read(0x50); }, missing.c_str());
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signo, SIGSEGV);
  auto log = read_lines(dir + "/Sonaveil.log");
  ASSERT_GE(log.size(), 2u);
  std::vector<std::string> log_report(log.begin() + 1, log.end());
  expect_report(log_report, SIGSEGV, "[CRASH] Flags=0x1 ParamCount=2",
                "[CRASH] Access violation: read at address 0x0000000000000050");
}

TEST(CrashReportSignal, SecondReportIsAppended) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  for (int i = 0; i < 2; i++) {
    ChildResult r = crash_in_child(dir, false, [] { crash_write(0x40); });
    EXPECT_EQ(r.signo, SIGSEGV);
  }
  auto lines = read_lines(dir + "/Sonaveil_crash.log");
  int reports = 0;
  // Each comparison adds 0 or 1, so this counts first lines of reports. Both children write into
  // the same folder, and the second must not replace what the first one left.
  for (const auto& l : lines) reports += l.rfind("[CRASH] ExeBuild: ", 0) == 0;
  EXPECT_EQ(reports, 2);
}

__attribute__((noinline)) int overflow_stack(int depth) {
  // The volatile array makes each call use at least 1 KiB of stack. Using pad[0] after the call
  // returns keeps the recursion from becoming a loop that would never run out of stack.
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack runs out first
  return overflow_stack(depth + 1) + pad[0];
}

TEST(CrashReportSignal, StackOverflowIsReportedFromTheAlternateStack) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  ChildResult r = crash_in_child(dir, false, [] {
    // The limit is lowered inside the child, so the parent keeps its own. At 1 KiB or more per
    // call the overflow comes after roughly a thousand levels. The handler then needs a stack of
    // its own, as the normal one has no room left.
    struct rlimit small = {1 << 20, 1 << 20};  // 1 MiB keeps the recursion short
    setrlimit(RLIMIT_STACK, &small);
    overflow_stack(0);
  });
  EXPECT_TRUE(r.signaled) << r.exit_code;
  EXPECT_EQ(r.signo, SIGSEGV);
  auto lines = read_lines(dir + "/Sonaveil_crash.log");
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[3], "[CRASH] Flags=0x1 ParamCount=2");
  EXPECT_EQ(lines[4].rfind("[CRASH] Access violation: write at address 0x", 0), 0u) << lines[4];
}

TEST(CrashReportSignal, WorkerThreadCrashWithItsOwnStack) {
  TempDir tmp;
  const std::string& dir = tmp.path;
  ChildResult r = crash_in_child(dir, false, [] {
    // One worker takes a stack and ends normally (the stack is freed), the
    // next one crashes on its own stack.
    std::thread([] { CrashSignal_AddThreadStack(); }).join();
    std::thread([] {
      // Code 92 separates a failed stack setup from a crash that was not reported. The fatal
      // signal ends the whole process and not just the worker, so the join after it does not
      // return.
      if (CrashSignal_AddThreadStack() != 0) _exit(92);
      crash_write(0x60);
    }).join();
  });
  EXPECT_TRUE(r.signaled) << r.exit_code;
  EXPECT_EQ(r.signo, SIGSEGV);
  auto lines = read_lines(dir + "/Sonaveil_crash.log");
  ASSERT_FALSE(lines.empty());
  expect_report(lines, SIGSEGV, "[CRASH] Flags=0x1 ParamCount=2",
                "[CRASH] Access violation: write at address 0x0000000000000060");
}
