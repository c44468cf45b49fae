// Console dashboard (--console) and the texts it shares with the window.
//
// The network thread redraws the dashboard about twice a second with ANSI
// sequences (cursor home, then the page from the top, each line cleared,
// cut to the terminal's width and ending in "\r\n", then the rest of the
// screen cleared) and reads the keys that step through the endpoint list: D
// or the right arrow next, A or the left arrow previous, wrapping around. Session
// texts come from the published session copy, the format under fmt_lock, the
// events from the log's ring.
#pragma once

#include <cstdint>
#include <string>

struct ReceiverState;
struct ReceiverEndpoints;
struct ReceiverSessionView;

// The shown part of the endpoint list: entries first..last (at most 7) and
// how many entries follow below the window.
struct ListWindow {
  int first, last, more;
};
ListWindow tolvan_list_window(int entries, int current);

// Output-mode and state texts (English or Simplified Chinese).
std::string tolvan_mode_text(ReceiverState* s, bool zh);
const char* nb_state_text(int state, bool zh);
// "%02u:%02u:%02u" of a duration in ms (hours not limited).
std::string tolvan_hms(uint64_t ms);

// The whole page for the current state, as written to a terminal of `cols`
// columns and `rows` rows (0: unlimited): each line cleared, then written
// cut to the width, at most rows - 1 lines, the rest of the screen cleared.
std::string tolvan_dashboard_page(ReceiverState* s, const ReceiverEndpoints* dev, const ReceiverSessionView& ss,
                                  uint64_t now_ms, int cols = 0, int rows = 0);
void tolvan_dashboard_draw(ReceiverState* s, const ReceiverEndpoints* dev);

// Terminal set-up for the dashboard: keys without echo or line buffering
// (Ctrl+C still signals). begin/end on the main thread.
void tolvan_console_begin();
void tolvan_console_end();
// +1 next entry, -1 previous, 0 none. Reads what stdin holds, without waiting.
int tolvan_console_key();
// Parser of the key bytes (for tests): feeds one byte, returns as above.
int tolvan_console_feed(unsigned char byte);
