/*
 * Reads the receiver's arguments once, from left to right, and writes each recognised one straight
 * into the caller's options struct. A small helper fetches the value for options that take one,
 * and the first argument that cannot be used ends the reading. A separate scan looks for the two
 * text modes without parsing.
 */
#include "receiver/tolvan_options.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Nothing is reset or rolled back: fields that no argument names keep what the caller put there,
// and on -1 the fields set by earlier arguments stay changed.
int tolvan_parse_options(int argc, char** argv, TolvanOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Moves i onto the value, so the loop does not read it as an option. The value itself is not
    // checked: --name --log sets the name to "--log".
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (!std::strcmp(a, "--device")) {
      if (!value(&v)) return -1;
      o->endpoint_index = std::atoi(v);
    } else if (!std::strcmp(a, "--name")) {
      if (!value(&v)) return -1;
      std::snprintf(o->name, sizeof o->name, "%s", v);
    } else if (!std::strcmp(a, "--silent")) {
      o->silent = 1;
    } else if (!std::strcmp(a, "--console")) {
      o->ui_mode = TOLVAN_UI_CONSOLE;
    } else if (!std::strcmp(a, "--plain")) {
      o->ui_mode = TOLVAN_UI_PLAIN;
    } else if (!std::strcmp(a, "--ring-mb")) {
      if (!value(&v)) return -1;
      // Text without a number reads as 0 and so becomes 4; 9000 becomes 4096.
      o->ring_mb = std::clamp(std::atoi(v), 4, 4096);
    } else if (!std::strcmp(a, "--double-open")) {
      o->double_open = 1;
    } else if (!std::strcmp(a, "--pad32")) {
      if (!value(&v)) return -1;
      // msb matches in any letter case; every other word selects 0.
      o->pad32_msb = strcasecmp(v, "msb") == 0 ? 1 : 0;
    } else if (!std::strcmp(a, "--expect-dc")) {
      o->expect_dc = 1;
    } else if (!std::strcmp(a, "--no-asio")) {
      o->no_asio = 1;
    } else if (!std::strcmp(a, "--asio-driver")) {
      if (!value(&v)) return -1;
      std::snprintf(o->asio_driver, sizeof o->asio_driver, "%s", v);
    } else if (!std::strcmp(a, "--log")) {
      o->log = 1;
    } else {
      return -1;
    }
  }
  return 0;
}

// Works on the raw arguments, so it also answers for a command line that tolvan_parse_options
// rejects.
bool tolvan_console_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--console") || !std::strcmp(argv[i], "--plain")) return true;
  return false;
}

void tolvan_print_usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--device N] [--name X] [--silent] [--console] [--plain] [--ring-mb N] [--double-open] "
               "[--pad32 msb|lsb] [--expect-dc] [--no-asio] [--asio-driver NAME] [--log]\n"
               "  default = native GUI window; ring default = 500 MB;\n"
               "  --log  write Tolvan.log next to the exe (opt-in;\n"
               "         keeps the newest 200 lines only)\n"
               "  --double-open  reopen the stream once after every open\n"
               "                 (DSD-firmware residue workaround)\n"
               "  --pad32 msb|lsb  alignment of 24-bit samples in the\n"
               "                 32-bit container (default msb; use lsb\n"
               "                 on true-32-bit drivers that play silent)\n"
               "  --no-asio  never route DSD sessions to an ASIO driver\n"
               "  --asio-driver NAME  force this ASIO driver for DSD\n",
               argv0);
}
