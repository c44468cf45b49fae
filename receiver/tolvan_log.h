// Receiver log: the one logger of Tolvan (nlog_raw), and the write_log /
// write_logf of the libraries it links (endpoint layer, ASIO host).
//
// Contract:
// - Any thread may log at any time. A line goes, by display mode, to stdout
//   as it is (plain mode), to the window's queue (window mode) and to the
//   ring of the last six lines (window and dashboard modes); with the log file
//   open it is also appended there, time-stamped, in every mode.
// - Shown lines are "[hh:mm:ss] " and at most 100 bytes of the message, cut at
//   a UTF-8 character boundary; messages are cut to 240 bytes first; a
//   message of only line breaks is dropped (outside plain mode).
// - The log file keeps the newest 200 lines. Once full, each line replaces it
//   whole (platform/file_replace.h), so a crash mid-rewrite never leaves a
//   truncated log. A failed rewrite ends file logging.
// - SetMode, OpenFile and CloseFile run on the main thread, before the worker
//   threads start and after they end. The three stores have a lock each; no
//   two are held at once.
#pragma once

#include <cstddef>
#include <string>

inline constexpr int TOLVAN_UI_PLAIN = 0;
inline constexpr int TOLVAN_UI_CONSOLE = 1;
inline constexpr int TOLVAN_UI_WINDOW = 2;

inline constexpr size_t kTolvanLogLine = 132;   // a shown line with its NUL
inline constexpr int kTolvanEventLines = 6;
inline constexpr int kTolvanLogFileLines = 200;

void TolvanLog_SetMode(int ui_mode);
int TolvanLog_Mode();

// Creates `path` empty and writes the session banner. False when it cannot be
// created (file logging then stays off).
bool TolvanLog_OpenFile(const std::string& path);
void TolvanLog_CloseFile();
bool TolvanLog_FileOpen();

void nlog_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Window mode: takes up to `max` queued lines (oldest first) into out;
// returns their number. The window drains it on its 500 ms timer.
int TolvanLog_DrainQueue(char (*out)[kTolvanLogLine], int max);

// The last six shown lines, oldest first; missing ones are empty. Returns the
// number of real lines.
int TolvanLog_EventLines(char (*out)[kTolvanLogLine + 4]);

// Test support: forget every stored line and go back to plain mode.
void TolvanLog_ResetForTest();
