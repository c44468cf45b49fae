// Native window of the receiver (the default display mode): one fixed-size
// dark window drawn through the SDL adapter (platform/sdl3.h) with the
// player's font files: status cards for the endpoint, the listening ports, the
// uptime and the output mode, a client card, a stream card, a buffer bar,
// metric cards, an endpoint drop-down, the last three statistics lines and
// the last four log events. A language menu switches between English (the
// start language) and Simplified Chinese.
//
// Contract:
// - Main thread only. The window never drives the session: every 500 ms it
//   drains the log queue and rereads the shared records (the session copy,
//   the format under fmt_lock, relaxed counters). An endpoint picked in the
//   drop-down is handed to the network thread (pending_selection), which
//   carries out the switch; the network thread tells the window which entry
//   to show (combo_selection). Neither waits for the other.
// - Closing the window clears `running`, which ends the receiver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ReceiverState;
struct ReceiverEndpoints;
struct ReceiverSessionView;
struct TolvanWindow;

inline constexpr int kTolvanWindowW = 1080;
inline constexpr int kTolvanWindowH = 650;   // client area below the menu bar
inline constexpr int kTolvanMenuBarH = 22;

// The texts and figures one refresh prepares for painting.
struct TolvanWindowTexts {
  std::string title;
  std::string uptime;
  std::string endpoint_label;
  bool is_default = false;
  std::string mode;
  bool connected = false;
  std::vector<std::string> client_lines;  // first line goes after the card title
  bool stream_valid = false;
  std::vector<std::string> stream_lines;
  uint32_t level_ms = 0, capacity_ms = 0, bar_scale_ms = 500;
  std::string watermark;
  uint32_t xruns = 0;
  std::string dropped;
  int state = 0;
  std::string state_text;
  std::string received;
};

TolvanWindowTexts tolvan_window_texts(ReceiverState* s, const ReceiverSessionView& ss, uint64_t now_ms, bool zh);

// A statistics line as the box shows it: "[STAT] out" and the blanks after it
// removed, the time stamp kept.
std::string tolvan_stat_line(const char* log_line);
// The parts of an event line: time stamp, tag, rest (one blank after the tag
// skipped), and whether the rest reads as an error.
struct EventParts {
  std::string stamp, tag, rest;
  bool error = false;
};
EventParts tolvan_event_parts(const char* line);

// NULL when SDL, the window or its renderer cannot be made (the reason is logged).
TolvanWindow* TolvanWindow_Create(ReceiverState* s, const ReceiverEndpoints* dev);
void TolvanWindow_Destroy(TolvanWindow* w);
// Handles waiting events and the 500 ms timer and draws when something
// changed. False once the window was closed or the receiver stops.
bool TolvanWindow_Step(TolvanWindow* w);
void TolvanWindow_SetLanguage(TolvanWindow* w, bool zh);
// Drains the log queue, recomputes the texts and draws at once.
void TolvanWindow_Refresh(TolvanWindow* w);
// Test support: the last drawn frame as a PNG file.
bool TolvanWindow_SavePng(TolvanWindow* w, const char* path);
// Test support: what a refresh prepared, and the statistics and event lines held.
const TolvanWindowTexts& TolvanWindow_Texts(const TolvanWindow* w);
std::vector<std::string> TolvanWindow_StatLines(const TolvanWindow* w);
std::vector<std::string> TolvanWindow_EventLines(const TolvanWindow* w);

// The message loop until the window is closed or `running` clears. False when
// the window could not be created.
bool tolvan_window_run(ReceiverState* s, const ReceiverEndpoints* dev);
