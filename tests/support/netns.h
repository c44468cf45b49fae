// Tests against real network peers run in a private network namespace: the
// test starts itself again inside `unshare -rn` (a user and network namespace
// of its own with only lo, multicast on), so SSDP and every server stay
// private, and passes when that run passes. Also: shell commands with their
// output, and child processes with pipes to their stdin and stdout.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace netns {

inline bool inside() {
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

// This very test, once more, inside a fresh namespace (at most `seconds`).
inline void rerun_inside(int seconds = 150) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(t->test_suite_name()) + "." + t->name();
  std::string cmd =
      "timeout -k 5 " + std::to_string(seconds) +
      " unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on && "
      "ip route add 239.0.0.0/8 dev lo && ip addr add 203.0.113.7/32 dev lo && "
      "SONAVEIL_NETNS=1 exec \"$0\" --gtest_filter=\"$1\"' '" +
      std::string(exe) + "' '" + name + "'";
  std::string out;
  int rc = run(cmd, &out);
  EXPECT_EQ(rc, 0) << "inside the namespace:\n" << out;
  if (out.find("[  PASSED  ] 1 test") == std::string::npos) ADD_FAILURE() << "the test did not run inside:\n" << out;
}

#define IN_PRIVATE_NETWORK()     \
  do {                           \
    if (!netns::inside()) {      \
      netns::rerun_inside();     \
      return;                    \
    }                            \
  } while (0)

// Calls `done` every 10 ms until it holds or `ms` passed; its last answer.
template <typename F>
bool poll_until(int ms, F done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(10000);
  }
  return true;
}

// A child process; stdin and stdout are pipes when asked for, stderr goes to
// `log` (or /dev/null). The destructor ends it (SIGTERM, then SIGKILL).
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;

  // `env`: "NAME=value" sets, "NAME" alone removes, on top of this process's.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipes,
        const std::string& log = "") {
    int to[2] = {-1, -1}, from[2] = {-1, -1};
    if (pipes && (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)) return;
    // Everything the child needs is made before the fork: the parent has
    // threads, so the child only calls what is safe after a fork.
    std::vector<std::string> vars;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      bool replaced = false;
      for (const std::string& o : env) replaced = replaced || o.substr(0, o.find('=')) == name;
      if (!replaced) vars.push_back(kv);
    }
    for (const std::string& o : env)
      if (o.find('=') != std::string::npos) vars.push_back(o);
    std::vector<char*> envp, a;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const char* err_path = log.empty() ? "/dev/null" : log.c_str();
    pid = fork();
    if (pid == 0) {
      int quiet = open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(pipes ? to[0] : open("/dev/null", O_RDONLY), 0);
      dup2(pipes ? from[1] : quiet, 1);
      dup2(quiet, 2);
      execvpe(a[0], a.data(), envp.data());
      _exit(127);
    }
    if (pipes) {
      close(to[0]);
      close(from[1]);
      in = to[1];
      out = from[0];
    }
  }
  ~Child() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (wait_exit(5000) == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (in >= 0 && write(in, l.data(), l.size()) < 0) return;
  }
  // The next line that starts with `prefix` (others are skipped, kept in
  // *skipped); empty when none came within `ms`.
  std::string line_starting(const std::string& prefix, int ms, std::string* skipped = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (l.compare(0, prefix.size(), prefix) == 0) return l;
        if (skipped) *skipped += l + "\n";
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                     .count();
      if (left <= 0 || out < 0) return {};
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) {
        close(out);
        out = -1;
        continue;
      }
      pending.append(buf, (size_t)n);
    }
  }
  // Its exit code (128 + signal when killed), or -1 when still running after `ms`.
  int wait_exit(int ms) {
    int code = -1;
    poll_until(ms, [&] {
      int st = 0;
      if (pid <= 0 || waitpid(pid, &st, WNOHANG) != pid) return pid <= 0;
      code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid = -1;
      return true;
    });
    return code;
  }
};

// minidlna (Debian's minidlnad) serving `media` on lo, port 8200, in the
// foreground; its database and log in `work`. Stopped with the scope.
struct MediaServer {
  Child server;
  static std::string write_conf(const std::string& media, const std::string& work) {
    std::string conf = work + "/minidlna.conf";
    mkdir((work + "/db").c_str(), 0755);
    if (FILE* f = std::fopen(conf.c_str(), "w")) {
      std::fprintf(f, "media_dir=A,%s\ndb_dir=%s/db\nlog_dir=%s\nport=8200\nnetwork_interface=lo\n"
                   "friendly_name=TestServer\ninotify=no\n", media.c_str(), work.c_str(), work.c_str());
      std::fclose(f);
    }
    return conf;
  }
  MediaServer(const std::string& media, const std::string& work)
      : server({"minidlnad", "-d", "-f", write_conf(media, work), "-P", work + "/pid"}, {}, false) {}
};

}  // namespace netns
