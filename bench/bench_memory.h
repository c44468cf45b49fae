// The player's memory as the benches report it: the peak resident set of
// this process over one run, with the peak reset (Linux clear_refs) after
// the bench's own fixtures are built, so the figure is what the player took.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Resets the process's peak resident set to what is resident now.
inline void bench_reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Peak resident set since the last reset (VmHWM), in MB; 0 when unknown.
inline double bench_peak_rss_mb() {
  double kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atof(line + 6);
    std::fclose(f);
  }
  return kb / 1024.0;
}
