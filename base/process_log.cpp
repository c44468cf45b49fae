#include "base/process_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Written by the main thread only, before other threads start or after they end.
int g_log_enabled = 0;
std::string g_log_path;
int g_log_cs_ready = 0;
std::mutex g_log_cs;  // never destroyed before exit (static storage)
FILE* g_log = nullptr;
std::atomic<int> g_log_fd{-1};  // mirrors g_log for the crash handler

void log_set_file(FILE* f) {
  g_log = f;
  g_log_fd.store(f ? fileno(f) : -1, std::memory_order_release);
}

// Empties the file when it has grown past the limit. Called under the lock.
void log_rotate_if_needed() {
  if (g_log_path.empty() || !g_log) return;
  if (std::fseek(g_log, 0, SEEK_END) != 0) return;
  long pos = std::ftell(g_log);
  if (pos > kProcessLogMaxBytes) {
    g_log_fd.store(-1, std::memory_order_release);
    std::fclose(g_log);
    log_set_file(std::fopen(g_log_path.c_str(), "w"));
  }
}

// The line as it is written: one line, no control characters. Titles and
// names from senders and control points reach the log, and an escape
// sequence or a line break in them must neither drive the terminal that
// shows the log nor forge a line. Breaks and tabs become blanks; other C0
// controls, DEL and the UTF-8 form of the C1 controls become '?'.
std::string log_clean(const char* text, size_t n) {
  std::string out(text, n);
  for (size_t i = 0; i < out.size(); i++) {
    const unsigned char c = (unsigned char)out[i];
    if (c == '\n' || c == '\r' || c == '\t') {
      out[i] = ' ';
    } else if (c < 0x20 || c == 0x7F) {
      out[i] = '?';
    } else if (c == 0xC2 && i + 1 < out.size() && (unsigned char)out[i + 1] >= 0x80 &&
               (unsigned char)out[i + 1] <= 0x9F) {
      out.replace(i, 2, "?");
    }
  }
  return out;
}

void log_write_line(const char* text) {
  if (!text || !g_log_enabled) return;
  size_t n = std::strlen(text);
  if (n && text[n - 1] == '\n') n--;  // the line's own end
  std::string line = log_clean(text, n);
  std::unique_lock<std::mutex> lock(g_log_cs, std::defer_lock);
  if (g_log_cs_ready) lock.lock();
  if (!g_log) return;
  log_rotate_if_needed();
  if (!g_log) return;  // reopen failed: this and later lines are dropped
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), g_log);
  std::fflush(g_log);
}

}  // namespace

extern "C" void write_log(const char* text) { log_write_line(text); }

extern "C" int write_logf(const char* fmt, ...) {
  if (!fmt) return 0;
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (!g_log_enabled) return 0;
  log_write_line(buf);
  if (n < 0) return 0;
  return n < (int)sizeof buf ? n : (int)sizeof buf - 1;
}

extern "C" void UnifiedAppendLogLine(const char* text) { log_write_line(text); }
extern "C" void UnifiedSetLogEnabled(int enabled) { g_log_enabled = enabled ? 1 : 0; }
extern "C" int UnifiedIsLogEnabled(void) { return g_log_enabled; }
extern "C" int ProcessLog_Fd(void) { return g_log_fd.load(std::memory_order_acquire); }

bool ProcessLog_WantEnabled(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (argv[i] && std::strcmp(argv[i], "--log") == 0) return true;
  const char* v = std::getenv("VIDOVOD_ODORIZ_LOG");
  if (!v || !*v || std::strlen(v) >= 8) return false;
  return v[0] == '1' || v[0] == 'y' || v[0] == 'Y' || v[0] == 't' || v[0] == 'T';
}

bool ProcessLog_Open(bool enabled, const std::string& path) {
  g_log_enabled = enabled ? 1 : 0;
  if (!enabled) return false;
  g_log_path = path;
  log_set_file(std::fopen(path.c_str(), "a"));
  if (!g_log) return false;
  g_log_cs_ready = 1;
  return true;
}

void ProcessLog_Close() {
  std::lock_guard<std::mutex> lock(g_log_cs);
  g_log_fd.store(-1, std::memory_order_release);
  if (g_log) std::fclose(g_log);
  log_set_file(nullptr);
}

const std::string& ProcessLog_Path() { return g_log_path; }
