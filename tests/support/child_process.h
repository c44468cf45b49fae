// A program a test starts: its output into a file, killed and reaped when
// the test ends (also when it fails midway), dead when the test process dies
// (even by SIGKILL, e.g. on a time-out), and unable to write any file larger
// than a bound (a stuck capture cannot fill the disk).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testproc {

// The largest file a child may write.
inline constexpr rlim_t kChildFileLimit = 256u << 20;

struct ChildProcess {
  pid_t pid = -1;
  std::string out;  // its stdout and stderr

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(SIGKILL, 5000); }

  // Starts `exe` with `args` and the extra environment `env` (KEY=VALUE),
  // appending its output to out_path; `dir` (when not empty) is its working
  // folder.
  void start(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& out_path, const std::string& dir = std::string()) {
    out = out_path;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(97);
      // Past the bound a write fails (EFBIG) instead of killing the child.
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{kChildFileLimit, kChildFileLimit};
      setrlimit(RLIMIT_FSIZE, &lim);
      for (const std::string& kv : env) putenv(strdup(kv.c_str()));
      int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(99);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(98);
    }
  }
  bool running() const { return pid > 0; }
  // Exit code, 128 + signal, or -1 when it did not end within timeout_ms.
  int wait(int timeout_ms) {
    if (pid <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Sends `sig` and waits; a child that outlives timeout_ms is killed. Its
  // status, 128 + signal, or -1 when it had to be killed.
  int stop(int sig = SIGTERM, int timeout_ms = 10000) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    int rc = wait(timeout_ms);
    if (rc == -1 && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    return rc;
  }
  std::string log() const {
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

}  // namespace testproc
