// Crash report and build fingerprint.
//
// Contract:
// - CrashReport_Install (main thread, right after the process log is open)
//   computes the build fingerprint and installs the fatal-signal handlers of
//   platform/crash_signal. A crash then appends one report to
//   `Sonaveil_crash.log` (current working folder unless CrashReport_SetFolder
//   named another) and, when logging is on, writes the same lines into the
//   process log; the process then ends with the signal.
// - The crash file is emptied first when it already holds 262,144 bytes or
//   more.
// - CrashReport_Write and describe_addr are async-signal-safe: no lock, no
//   stdio, no malloc. build_fingerprint is not; it runs once, at install or
//   at the first call, whichever comes first (thread-safe). A crash before it
//   ran reports an empty fingerprint.
// - build_fingerprint_text returns static storage, valid for the process
//   lifetime; empty until build_fingerprint ran.
// - g_asio_crash_count counts SIGSEGV/SIGBUS crashes process-wide; the ASIO
//   fault guard reads and bumps it too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct CrashSignalRecord;

extern std::atomic<int> g_asio_crash_count;

// Sizes past which the crash log is emptied before a report, and the
// leading bytes of the executable that the fingerprint hashes at most.
inline constexpr long long kCrashLogMaxBytes = 262143;
inline constexpr std::uint64_t kFingerprintHashBytes = 64ull * 1024 * 1024 + 1024;
inline constexpr std::uint64_t kFnv1a64Basis = 0xcbf29ce484222325ull;
inline constexpr std::size_t kDescribeAddrBytes = 192;

void build_fingerprint(void);
const char* build_fingerprint_text(void);

// Writes where `addr` lies into `out` (kDescribeAddrBytes): "exe+0x.." inside
// the executable, "<file>+0x.." inside another mapped file, "module+0x.." when
// the file's name cannot be had, "?+0x<addr>" elsewhere.
void describe_addr(const void* addr, char* out);

// Returns 0, or -1 when a handler could not be installed.
int CrashReport_Install(void);

// Folder of the crash file; NULL or "" = the current working folder at the
// time of the crash. Main thread, before a crash can happen. Returns 0, or
// -1 (setting unchanged) when the path would be too long.
int CrashReport_SetFolder(const char* folder);

// Writes one report for `rec` (the function the signal handler calls).
void CrashReport_Write(const CrashSignalRecord* rec);

// What the fingerprint takes from the executable's file.
struct CrashFileFacts {
  unsigned long long size;  // 0 when it cannot be opened or sized
  unsigned machine;         // ELF e_machine, 0 without an ELF header
  char mtime[20];           // UTC "YYYYMMDD-hhmmss", or "?"
  std::uint64_t fnv1a64;    // FNV-1a over the leading bytes; the basis when unread
};
void CrashReport_FileFacts(const char* path, CrashFileFacts* out);
