#include "platform/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char kLockName[] = "Sonaveil_SingleInstance.lock";
constexpr const char kRequest[] = "restore\n";
constexpr const char kReplyRestored[] = "restored\n";
constexpr const char kReplyNoWindow[] = "no-window\n";
// How long a second start keeps trying to reach an instance that holds the
// lock but is not listening yet (it is between flock and listen).
constexpr int kConnectTries = 40;
constexpr int kRetrySleepMs = 50;
constexpr int kReplyTimeoutMs = 3000;
constexpr int kRequestTimeoutMs = 1000;

struct Guard {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread* listener = nullptr;
};
Guard g_guard;  // main thread only
std::atomic<int> g_window_ready{0};
std::atomic<int> g_restore_request{0};
std::once_flag g_atfork_once;

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The child of a fork is not the instance: drop its copies of the
// descriptors (the parent's lock stays held through its own) and forget the
// listener, which does not exist in the child.
void forget_in_child() {
  close_fd(g_guard.lock_fd);
  close_fd(g_guard.listen_fd);
  close_fd(g_guard.wake_fd);
  g_guard.listener = nullptr;  // the thread object belongs to the parent
  g_window_ready.store(0);
  g_restore_request.store(0);
}

std::uint64_t fnv1a64(const std::string& s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Abstract names have no 108-byte path limit and vanish with the process.
socklen_t socket_address(const std::string& canon_folder, sockaddr_un* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  char name[64];
  int n = std::snprintf(name, sizeof name, "Sonaveil_SingleInstance.%016llx",
                        static_cast<unsigned long long>(fnv1a64(canon_folder)));
  std::memcpy(sa->sun_path + 1, name, static_cast<size_t>(n));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one '\n'-ended message of at most cap - 1 bytes within timeout_ms.
bool recv_line(int fd, char* buf, size_t cap, int timeout_ms) {
  size_t n = 0;
  while (n + 1 < cap) {
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = recv(fd, buf + n, cap - 1 - n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    n += static_cast<size_t>(got);
    buf[n] = '\0';
    if (std::memchr(buf, '\n', n)) return true;
  }
  return false;
}

void serve_client(int c) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Only the same user may ask this player to come to the front.
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) return;
  char req[64];
  if (!recv_line(c, req, sizeof req, kRequestTimeoutMs) || std::strcmp(req, kRequest) != 0) return;
  if (g_window_ready.load()) {
    // Set before answering, so the asker's exit implies the flag is visible.
    g_restore_request.store(1);
    send_all(c, kReplyRestored, sizeof kReplyRestored - 1);
  } else {
    send_all(c, kReplyNoWindow, sizeof kReplyNoWindow - 1);
  }
}

void listener_main(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLNVAL)) return;
      continue;
    }
    int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serve_client(c);
    close(c);
  }
}

// Listens on the folder's socket and starts the listener: 1; 0 when the
// name is taken (after `bind_tries` attempts); -1 on a socket error.
int become_instance(const std::string& canon, int bind_tries) {
  sockaddr_un sa;
  socklen_t sa_len = socket_address(canon, &sa);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int rc = -1;
  for (int i = 0; i < bind_tries; i++) {
    rc = bind(s, reinterpret_cast<sockaddr*>(&sa), sa_len);
    if (rc == 0 || errno != EADDRINUSE) break;
    if (i + 1 < bind_tries) sleep_ms(kRetrySleepMs);
  }
  if (rc != 0) {
    const bool taken = errno == EADDRINUSE;
    close(s);
    return taken ? 0 : -1;
  }
  if (listen(s, 8) != 0) {
    close(s);
    return -1;
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(s);
    return -1;
  }
  g_guard.listen_fd = s;
  g_guard.wake_fd = wake;
  g_restore_request.store(0);
  g_guard.listener = new std::thread(listener_main, s, wake);
  return 1;
}

// -1 cannot connect yet, 0 answered (window_restored set), -2 no answer.
int ask_running(const std::string& canon, int* window_restored) {
  sockaddr_un sa;
  socklen_t sa_len = socket_address(canon, &sa);
  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return -2;
  if (connect(c, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0) {
    close(c);
    return -1;
  }
  char reply[32];
  int rc = -2;
  if (send_all(c, kRequest, sizeof kRequest - 1) && recv_line(c, reply, sizeof reply, kReplyTimeoutMs)) {
    *window_restored = std::strcmp(reply, kReplyRestored) == 0 ? 1 : 0;
    rc = 0;
  }
  close(c);
  return rc;
}

// Without a lock file (the folder is read-only) the socket's abstract name
// alone decides, since only one process can bind it: bound, this is the
// instance; taken, the running one is asked to show itself.
int acquire_by_socket(const std::string& canon, int* window_restored) {
  for (int i = 0; i < kConnectTries; i++) {
    const int rc = become_instance(canon, 1);
    if (rc != 0) return rc;
    if (ask_running(canon, window_restored) != -1) return 0;
    // Bound by an instance that is just ending: look again shortly.
    sleep_ms(kRetrySleepMs);
  }
  return 0;
}

}  // namespace

int SingleInstance_Acquire(const char* folder, int* window_restored) {
  int restored_dummy;
  if (!window_restored) window_restored = &restored_dummy;
  *window_restored = 0;
  if (!folder || !*folder || g_guard.lock_fd >= 0) return -1;
  std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, forget_in_child); });
  char canon_buf[PATH_MAX];
  if (!realpath(folder, canon_buf)) return -1;
  std::string canon = canon_buf;
  std::string lock_path = canon + (canon.back() == '/' ? "" : "/") + kLockName;
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);  // flock needs no write access
  if (fd < 0) return acquire_by_socket(canon, window_restored);
  for (int i = 0; i < kConnectTries; i++) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g_guard.lock_fd = fd;
      // A previous holder that just died may release its lock a moment
      // before its socket; wait that out.
      int rc = become_instance(canon, kConnectTries);
      if (rc != 1) {
        close_fd(g_guard.lock_fd);  // closing drops the lock
        // Bound by an instance that holds no lock (it runs without one).
        if (rc == 0 && ask_running(canon, window_restored) != -1) return 0;
        return -1;
      }
      return rc;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      close(fd);
      return -1;
    }
    int asked = ask_running(canon, window_restored);
    if (asked != -1) {
      // Answered, or connected but silent (hung instance): either way one
      // runs; without an answer the caller shows the box.
      close(fd);
      return 0;
    }
    // Locked but not listening yet, or just ending: look again shortly.
    sleep_ms(kRetrySleepMs);
  }
  close(fd);
  return 0;
}

void SingleInstance_SetWindowReady(int ready) { g_window_ready.store(ready ? 1 : 0); }

int SingleInstance_TakeRestoreRequest(void) { return g_restore_request.exchange(0) ? 1 : 0; }

void SingleInstance_Release(void) {
  if (g_guard.listener) {
    std::uint64_t one = 1;
    ssize_t w;
    do {
      w = write(g_guard.wake_fd, &one, sizeof one);
    } while (w < 0 && errno == EINTR);
    g_guard.listener->join();
    delete g_guard.listener;
    g_guard.listener = nullptr;
  }
  // Socket before lock, so a successor that takes the lock can bind at once.
  close_fd(g_guard.listen_fd);
  close_fd(g_guard.wake_fd);
  close_fd(g_guard.lock_fd);
  g_window_ready.store(0);
  g_restore_request.store(0);
}

namespace {
std::mutex g_named_mu;
int g_named_fd = -1;
}  // namespace

int SingleInstance_AcquireName(const char* name) {
  sockaddr_un sa;
  size_t n = name ? std::strlen(name) : 0;
  if (n == 0 || n + 1 > sizeof sa.sun_path) return -1;
  std::lock_guard<std::mutex> lk(g_named_mu);
  if (g_named_fd >= 0) return -1;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name, n);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
    int e = errno;
    close(fd);
    return e == EADDRINUSE ? 0 : -1;
  }
  g_named_fd = fd;
  return 1;
}

void SingleInstance_ReleaseName(void) {
  std::lock_guard<std::mutex> lk(g_named_mu);
  close_fd(g_named_fd);
}
