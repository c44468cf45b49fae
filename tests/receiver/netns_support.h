// Test support: runs a test inside a private network namespace (`unshare
// -rn`, loopback up), so its fixed ports, beacons and single-instance names
// meet nothing else on the machine. The first call in a test re-runs this very
// test in a child under unshare and reports the child's result; inside the
// child it brings loopback up and lets the body run.
//
//   TEST(Suite, Name) {
//     TOLVAN_IN_PRIVATE_NETNS();
//     ...
//   }
//
// Where no namespace can be made (no unshare, user namespaces refused), the
// test is skipped with the reason.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tolvan_test {

struct NetnsRun {
  bool inside = false;  // run the body here
  bool skip = false;
  bool ok = true;
  std::string message;
};

inline bool bring_loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Runs `argv` with SONAVEIL_TEST_NETNS=1, collecting its output for at most
// timeout_ms. Returns the exit status (-1 on a time-out or a failed start).
inline int run_child(const char* const* argv, std::string* out, int timeout_ms) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Its own process group: a time-out ends everything it started.
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    setenv("SONAVEIL_TEST_NETNS", "1", 1);
    execvp(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  setpgid(pid, pid);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  bool timed_out = false;
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out->append(buf, (size_t)n);
  }
  close(fds[0]);
  if (timed_out) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

inline NetnsRun run_in_private_netns(int timeout_ms = 240000) {
  NetnsRun r;
  const char* flag = std::getenv("SONAVEIL_TEST_NETNS");
  if (flag && std::strcmp(flag, "1") == 0) {
    r.inside = true;
    if (!bring_loopback_up()) {
      r.inside = false;
      r.skip = true;
      r.message = "loopback could not be brought up in the private namespace";
    }
    return r;
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    r.skip = true;
    r.message = "cannot find the test program";
    return r;
  }
  exe[n] = '\0';
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string tried;
  for (const char* flags : {"-rn", "-n"}) {
    const char* argv[] = {"unshare", flags, exe, filter.c_str(), "--gtest_color=no", nullptr};
    std::string out;
    int rc = run_child(argv, &out, timeout_ms);
    bool ran = out.find("[ RUN      ]") != std::string::npos;
    if (!ran) {
      tried += std::string("unshare ") + flags + ": " + (out.empty() ? "no output" : out.substr(0, 200)) + "; ";
      continue;
    }
    if (out.find("[  SKIPPED ]") != std::string::npos && rc == 0) {
      r.skip = true;
      r.message = "skipped in the private namespace:\n" + out;
      return r;
    }
    r.ok = rc == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos;
    if (!r.ok) r.message = "in the private network namespace (exit " + std::to_string(rc) + "):\n" + out;
    return r;
  }
  r.skip = true;
  r.message = "no private network namespace here (" + tried + ")";
  return r;
}

}  // namespace tolvan_test

#define TOLVAN_IN_PRIVATE_NETNS()                                  \
  do {                                                             \
    tolvan_test::NetnsRun netns_run_ = tolvan_test::run_in_private_netns(); \
    if (netns_run_.skip) GTEST_SKIP() << netns_run_.message;       \
    if (!netns_run_.inside) {                                      \
      if (!netns_run_.ok) ADD_FAILURE() << netns_run_.message;     \
      return;                                                      \
    }                                                              \
  } while (0)
