/*
 * Funnels the messages of nlog_raw and of the libraries' write_log seam into log_message, which
 * prints the raw text in plain mode and builds one stamped, shortened line for the stores. The
 * window queue and the event ring keep copies in memory until the display asks for them; the file
 * is appended to line by line until its ring is full, then rewritten from that ring. The session
 * banner goes straight to logfile_append, so it is neither displayed nor shortened to message
 * length. In all three stores the head index is the next slot to write.
 */
#include "receiver/tolvan_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/process_log.h"
#include "platform/file_replace.h"

namespace {

constexpr size_t kMessageBytes = 240;
constexpr int kQueueSlots = 256;

std::atomic<int> g_mode{TOLVAN_UI_PLAIN};

// Window queue: at most kQueueSlots - 1 lines, the oldest dropped when full.
std::mutex g_q_mu;
char g_q[kQueueSlots][kTolvanLogLine];
// The tail is the oldest unread line, and head == tail means empty. One slot therefore stays free:
// with all 256 in use, a full queue would look empty.
int g_q_head = 0, g_q_tail = 0;

// Last six lines.
std::mutex g_ev_mu;
char g_ev[kTolvanEventLines][kTolvanLogLine + 4];
int g_ev_head = 0, g_ev_count = 0;

// Log file ring.
std::mutex g_f_mu;
FILE* g_file = nullptr;
std::string g_path;
char g_f_lines[kTolvanLogFileLines][kTolvanLogLine];
int g_f_head = 0, g_f_count = 0;

// Copies at most max bytes of src, not splitting a UTF-8 character.
void copy_utf8_cut(char* dst, const char* src, size_t max) {
  size_t n = strnlen(src, max + 1);
  if (n > max) {
    // If src[max] is a continuation byte, the cut falls inside a character, and n moves back to
    // its lead byte to leave the whole character out. With max 100 and a 3-byte character at bytes
    // 98 to 100, n becomes 98. dst needs room for max + 1 bytes.
    n = max;
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void time_stamp(char* out, size_t cap) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  std::snprintf(out, cap, "[%02u:%02u:%02u]", (unsigned)t.tm_hour, (unsigned)t.tm_min, (unsigned)t.tm_sec);
}

// Under g_f_mu. Replaces the file whole with the ring, oldest line first.
void rewrite_locked() {
  // The append handle is reopened only after a successful replacement. Otherwise g_file stays
  // null, and logfile_append drops each later line.
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
  FileReplaceResult r = File_ReplaceWith(g_path, [](FILE* f) {
    for (int i = 0; i < g_f_count; ++i) {
      // Head minus count is the oldest line; adding the ring size first keeps the index from going
      // negative. With 200 lines and head 3, i = 0 reads slot 3 and i = 199 reads slot 2, the
      // newest.
      const char* line = g_f_lines[(g_f_head + kTolvanLogFileLines - g_f_count + i) % kTolvanLogFileLines];
      if (std::fputs(line, f) < 0 || std::fputc('\n', f) == EOF) return false;
    }
    return true;
  });
  if (r == FILE_REPLACE_OK) g_file = std::fopen(g_path.c_str(), "ab");
}

void logfile_append(const char* line) {
  std::lock_guard<std::mutex> lk(g_f_mu);
  if (!g_file) return;
  copy_utf8_cut(g_f_lines[g_f_head], line, kTolvanLogLine - 1);
  g_f_head = (g_f_head + 1) % kTolvanLogFileLines;
  // The first 199 lines, banner included, are appended and flushed one by one. The 200th fills the
  // ring and is the first to go through the rewrite.
  if (g_f_count < kTolvanLogFileLines - 1) {
    ++g_f_count;
    std::fputs(line, g_file);
    std::fputc('\n', g_file);
    std::fflush(g_file);
    return;
  }
  g_f_count = kTolvanLogFileLines;
  rewrite_locked();
}

void log_message(const char* msg) {
  const int mode = g_mode.load(std::memory_order_relaxed);
  if (mode == TOLVAN_UI_PLAIN) {
    std::fputs(msg, stdout);
    std::fflush(stdout);
  }
  char text[kMessageBytes];
  std::snprintf(text, sizeof text, "%s", msg);
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  if (n == 0) return;
  char stamp[16], body[104], line[kTolvanLogLine];
  time_stamp(stamp, sizeof stamp);
  // Cutting the text to 240 bytes can split a character, but only far beyond byte 100, so this cut
  // removes the torn end. The stamp's 10 bytes, a space, 100 bytes and the NUL make 112, which
  // fits the 132 of a line.
  copy_utf8_cut(body, text, 100);
  std::snprintf(line, sizeof line, "%s %s", stamp, body);
  if (mode == TOLVAN_UI_WINDOW) {
    std::lock_guard<std::mutex> lk(g_q_mu);
    int next = (g_q_head + 1) % kQueueSlots;
    if (next == g_q_tail) g_q_tail = (g_q_tail + 1) % kQueueSlots;
    std::memcpy(g_q[g_q_head], line, sizeof line);
    g_q_head = next;
  }
  if (mode != TOLVAN_UI_PLAIN) {
    std::lock_guard<std::mutex> lk(g_ev_mu);
    std::memcpy(g_ev[g_ev_head], line, sizeof line);
    g_ev_head = (g_ev_head + 1) % kTolvanEventLines;
    if (g_ev_count < kTolvanEventLines) ++g_ev_count;
  }
  logfile_append(line);
}

}  // namespace

void TolvanLog_SetMode(int ui_mode) { g_mode.store(ui_mode); }
int TolvanLog_Mode() { return g_mode.load(); }

bool TolvanLog_OpenFile(const std::string& path) {
  {
    // This block ends before the banner is written because logfile_append takes the same
    // non-recursive mutex. Resetting the ring keeps lines of an earlier file out of the new one's
    // rewrites.
    std::lock_guard<std::mutex> lk(g_f_mu);
    if (g_file) std::fclose(g_file);
    g_path = path;
    g_f_head = g_f_count = 0;
    g_file = std::fopen(path.c_str(), "wb");
    if (!g_file) return false;
  }
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char banner[96];
  std::snprintf(banner, sizeof banner, "==== Tolvan session %04u-%02u-%02u %02u:%02u:%02u ====",
                (unsigned)(t.tm_year + 1900), (unsigned)(t.tm_mon + 1), (unsigned)t.tm_mday, (unsigned)t.tm_hour,
                (unsigned)t.tm_min, (unsigned)t.tm_sec);
  logfile_append(banner);
  return true;
}

void TolvanLog_CloseFile() {
  std::lock_guard<std::mutex> lk(g_f_mu);
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
}

bool TolvanLog_FileOpen() {
  std::lock_guard<std::mutex> lk(g_f_mu);
  return g_file != nullptr;
}

void nlog_raw(const char* fmt, ...) {
  char msg[kMessageBytes];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  log_message(msg);
}

int TolvanLog_DrainQueue(char (*out)[kTolvanLogLine], int max) {
  std::lock_guard<std::mutex> lk(g_q_mu);
  int n = 0;
  while (n < max && g_q_tail != g_q_head) {
    std::memcpy(out[n++], g_q[g_q_tail], kTolvanLogLine);
    g_q_tail = (g_q_tail + 1) % kQueueSlots;
  }
  return n;
}

int TolvanLog_EventLines(char (*out)[kTolvanLogLine + 4]) {
  std::lock_guard<std::mutex> lk(g_ev_mu);
  for (int i = 0; i < kTolvanEventLines; ++i) {
    // Missing lines leave the top rows empty, so the newest is on the last row: with 2 lines
    // stored, rows 0 to 3 are empty and rows 4 and 5 get k = 0 and 1.
    int k = i - (kTolvanEventLines - g_ev_count);
    if (k < 0) {
      out[i][0] = '\0';
      continue;
    }
    int idx = (g_ev_head + kTolvanEventLines - g_ev_count + k) % kTolvanEventLines;
    std::memcpy(out[i], g_ev[idx], sizeof g_ev[idx]);
  }
  return g_ev_count;
}

void TolvanLog_ResetForTest() {
  TolvanLog_CloseFile();
  {
    std::lock_guard<std::mutex> lk(g_q_mu);
    g_q_head = g_q_tail = 0;
  }
  {
    std::lock_guard<std::mutex> lk(g_ev_mu);
    g_ev_head = g_ev_count = 0;
  }
  g_mode.store(TOLVAN_UI_PLAIN);
}

// The libraries' log seam, in this program.
extern "C" void write_log(const char* text) {
  // Passed as an argument, not as the format, so a percent sign in the text is printed as it is.
  if (text) nlog_raw("%s", text);
}

extern "C" int write_logf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  nlog_raw("%s", buf);
  // Reports the length held in buf, not the length wanted: a 600-character message returns 511.
  // nlog_raw still shortens what is logged.
  return n < 0 ? 0 : (n < (int)sizeof buf ? n : (int)sizeof buf - 1);
}
