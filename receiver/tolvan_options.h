// Command line of the receiver. Every option may come in any order; a later
// one overrides an earlier one; numbers read like atoi (no number reads as 0).
#pragma once

#include "receiver/tolvan_log.h"

struct TolvanOptions {
  int endpoint_index = -1;   // --device N
  char name[64] = "tolvan";  // --name X (63 characters kept)
  int silent = 0;            // --silent
  int ui_mode = TOLVAN_UI_WINDOW;  // --console 1, --plain 0
  int ring_mb = 500;         // --ring-mb N, 4..4096
  int double_open = 0;       // --double-open
  int pad32_msb = 1;         // --pad32 msb|lsb
  int expect_dc = 0;         // --expect-dc
  int no_asio = 0;           // --no-asio
  char asio_driver[256] = "";  // --asio-driver NAME
  int log = 0;               // --log
};

// 0, or -1 for an unknown argument or a missing value.
int tolvan_parse_options(int argc, char** argv, TolvanOptions* out);
// True when --console or --plain appears (how a second instance reports).
bool tolvan_console_requested(int argc, char** argv);
// The usage text, to stderr.
void tolvan_print_usage(const char* argv0);
