// Process log: one optional text file for the whole player.
//
// Contract:
// - Any thread may call write_log / write_logf / UnifiedAppendLogLine at any
//   time; they take the log lock themselves and return promptly. While the log
//   is off they do nothing.
// - Only the main thread opens and closes the log (ProcessLog_Open at start-up,
//   ProcessLog_Close at the end of teardown), before other threads exist and
//   after they are stopped. The lock is never destroyed, so a late writer (the
//   quit watchdog) can never enter a dead lock or write to a closed file.
// - Before a line is written, a file past 262,143 bytes is emptied; the line
//   then becomes the first line of the empty file.
//
// The DSP and output libraries only declare write_log / write_logf; the
// program that links them (player or receiver) supplies the definitions.
#pragma once

#include <cstddef>
#include <string>

extern "C" {
void write_log(const char* text);
// Formats into 256 bytes (longer text is cut to 255), then writes as write_log.
// Returns the formatted length (0 while logging is off).
int write_logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void UnifiedAppendLogLine(const char* text);
void UnifiedSetLogEnabled(int enabled);
int UnifiedIsLogEnabled(void);
// Descriptor of the open log file, or -1. Safe to read from a signal handler,
// which writes its lines with write(2) and takes no lock.
int ProcessLog_Fd(void);
}

// Size past which the file is emptied before the next line.
inline constexpr long kProcessLogMaxBytes = 262143;

// Decides the switch from the command line and VIDOVOD_ODORIZ_LOG: "--log"
// anywhere wins; otherwise a value of fewer than 8 characters starting with
// 1, y, Y, t or T switches it on.
bool ProcessLog_WantEnabled(int argc, char** argv);

// Opens `path` for append when `enabled`; on failure logging stays silently
// inactive. Returns true when a file is open.
bool ProcessLog_Open(bool enabled, const std::string& path);
void ProcessLog_Close();
const std::string& ProcessLog_Path();
