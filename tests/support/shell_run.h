// Helpers of the tests that run outside programs: whether the test runs
// re-executed inside its private network namespace, and a shell command with
// its output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testshell {

inline bool in_netns() {
  const char* v = std::getenv("SONAVEIL_NETNS");
  return v && std::strcmp(v, "1") == 0;
}

// Runs `cmd` through the shell; its exit code, with stdout and stderr in *out.
inline int run(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

}  // namespace testshell
