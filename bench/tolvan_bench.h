// The Tolvan receiver as its own process for the benchmarks: free loopback
// ports (set in this process's environment too, so the player's bridge
// client finds it), a real-time virtual endpoint with an optional capture,
// and the CPU that threads have used.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/net_socket.h"

#ifndef TOLVAN_EXE
#error "TOLVAN_EXE must name the receiver program"
#endif

namespace tolvan_bench {

inline uint16_t free_port(bool udp) {
  std::string err;
  NetSock s = udp ? Net_UdpOpen(0x7F000001, 0, false, &err) : Net_TcpListen(0x7F000001, 0, 1, &err);
  NetAddr a{};
  Net_LocalAddr(s, &a);
  Net_Close(s);
  return a.port;
}

inline uint64_t schedstat_ns(const std::string& task_dir) {
  std::ifstream f(task_dir + "/schedstat");
  uint64_t ns = 0;
  f >> ns;
  return ns;
}

// Nanoseconds the threads of `pid` whose name starts with `name` (all of
// them for an empty name) have run.
inline uint64_t cpu_ns(pid_t pid, const std::string& name = std::string()) {
  uint64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    if (!name.empty()) {
      std::ifstream c(task + "/comm");
      std::string comm;
      std::getline(c, comm);
      if (comm.compare(0, name.size(), name) != 0) continue;
    }
    total += schedstat_ns(task);
  }
  closedir(d);
  return total;
}

struct TolvanProcess {
  pid_t pid = -1;
  std::string dir, cap;

  // Starts the receiver on free ports; `capture` records what its endpoint
  // is given in `cap`.
  bool start(bool capture) {
    char tmpl[] = "/tmp/tolvan_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    cap = dir + "/cap.raw";
    setenv("SONAVEIL_NB_CTRL_PORT", std::to_string(free_port(false)).c_str(), 1);
    setenv("SONAVEIL_NB_AUDIO_PORT", std::to_string(free_port(false)).c_str(), 1);
    setenv("SONAVEIL_NB_BEACON_PORT", std::to_string(free_port(true)).c_str(), 1);
    setenv("SONAVEIL_NB_BEACON_ADDRS", "127.0.0.1", 1);
    const std::string decl = "Bench DAC,default,speed=1" + (capture ? ",file=" + cap : std::string());
    pid = fork();
    if (pid == 0) {
      setenv("SONAVEIL_VIRTUAL_ENDPOINTS", decl.c_str(), 1);
      setenv("SONAVEIL_ALSA_ENDPOINTS", "none", 1);
      int fd = open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(TOLVAN_EXE, TOLVAN_EXE, "--plain", "--ring-mb", "64", "--no-asio", (char*)nullptr);
      _exit(98);
    }
    return pid > 0;
  }
  ~TolvanProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

}  // namespace tolvan_bench
