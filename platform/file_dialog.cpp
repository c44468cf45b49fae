// The desktop chooser programs behind the open dialogs.
#include "platform/file_dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/process_log.h"

extern char** environ;

namespace {

FileDialogHook g_hook = nullptr;

// zenity joins the chosen paths with this. A path the chooser hands out is
// absolute and normalised, so it never holds "//": the split is unambiguous
// whatever the names contain.
const char* const kZenitySeparator = "//";

bool is_executable_file(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

std::string find_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string all = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (is_executable_file(cand)) return cand;
    start = end + 1;
  }
  return {};
}

bool desktop_is_kde() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  return d && std::strstr(d, "KDE") != nullptr;
}

struct Chooser {
  std::string program;
  bool kdialog = false;
};

Chooser pick_chooser() {
  Chooser ch;
  const char* over = std::getenv("SONAVEIL_FILE_CHOOSER");
  if (over && *over) {
    ch.program = over;
    return ch;
  }
  std::string zen = find_in_path("zenity");
  std::string kde = find_in_path("kdialog");
  if (!kde.empty() && (zen.empty() || desktop_is_kde())) {
    ch.program = kde;
    ch.kdialog = true;
  } else {
    ch.program = zen;
  }
  return ch;
}

// Starts argv[0] with the argument vector, stdin from /dev/null, stdout
// into a pipe whose read end is *out_fd; in a process group of its own when
// `own_group`. False (logged) when it could not start.
bool spawn_chooser(const std::vector<std::string>& args, bool own_group, pid_t* pid, int* out_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // GTK and Qt chatter goes nowhere; the answer is on stdout.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Audio devices, sockets and the log stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawnp(pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    write_logf("[Dialog] cannot start %s: %s", args[0].c_str(), std::strerror(rc));
    return false;
  }
  *out_fd = fds[0];
  return true;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs the chooser to its end; true with the whole output when it exits with 0.
bool run_capture(const std::vector<std::string>& args, std::string* out) {
  out->clear();
  pid_t pid = -1;
  int fd = -1;
  if (!spawn_chooser(args, false, &pid, &fd)) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, (size_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
  return exited_ok(reap(pid));
}

void strip_one_newline(std::string* s) {
  if (!s->empty() && s->back() == '\n') s->pop_back();
}

std::vector<std::string> split_by(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    std::string part = s.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!part.empty()) parts.push_back(part);
    if (at == std::string::npos) break;
    start = at + sep.size();
  }
  return parts;
}

// Both cases, since GTK 3 matches patterns case-sensitively.
std::string with_upper_case(const std::string& patterns) {
  std::string up = patterns;
  for (char& ch : up) ch = (char)std::toupper((unsigned char)ch);
  return up == patterns ? patterns : patterns + " " + up;
}

std::string start_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/" : std::string("/");
}

// The chooser's argument vector for `kind`; false (logged) when no chooser
// program is present.
bool chooser_args(FileDialogKind kind, const std::string& title, const std::vector<FileDialogFilter>& filters,
                  std::vector<std::string>* args, bool* kdialog) {
  Chooser ch = pick_chooser();
  if (ch.program.empty()) {
    write_log("[Dialog] no file chooser found (install zenity or kdialog)");
    return false;
  }
  *kdialog = ch.kdialog;
  *args = {ch.program};
  if (kind == FILE_DIALOG_FOLDER) {
    if (ch.kdialog) args->insert(args->end(), {"--title", title, "--getexistingdirectory", start_folder()});
    else args->insert(args->end(), {"--file-selection", "--directory", "--title=" + title});
    return true;
  }
  if (ch.kdialog) {
    std::string filter;
    for (const FileDialogFilter& f : filters) {
      if (!filter.empty()) filter += "\n";
      filter += with_upper_case(f.patterns) + "|" + f.name;
    }
    args->insert(args->end(), {"--title", title, "--getopenfilename", start_folder(), filter, "--multiple",
                               "--separate-output"});
    return true;
  }
  args->insert(args->end(), {"--file-selection", "--multiple", std::string("--separator=") + kZenitySeparator,
                             "--title=" + title});
  for (const FileDialogFilter& f : filters)
    args->push_back("--file-filter=" + f.name + " | " + with_upper_case(f.patterns));
  return true;
}

// The paths in a chooser's output (a folder answer is one path).
std::vector<std::string> parse_answer(FileDialogKind kind, bool kdialog, std::string out) {
  strip_one_newline(&out);
  if (kind == FILE_DIALOG_FOLDER) return out.empty() ? std::vector<std::string>{} : std::vector<std::string>{out};
  return split_by(out, kdialog ? "\n" : kZenitySeparator);
}

std::vector<std::string> run_dialog(FileDialogKind kind, const std::string& title,
                                    const std::vector<FileDialogFilter>& filters) {
  if (g_hook) return g_hook(kind, title);
  std::vector<std::string> args;
  bool kdialog = false;
  std::string out;
  if (!chooser_args(kind, title, filters, &args, &kdialog) || !run_capture(args, &out)) return {};
  return parse_answer(kind, kdialog, out);
}

}  // namespace

struct FileDialogRun {
  FileDialogKind kind = FILE_DIALOG_FILES;
  bool kdialog = false;
  pid_t pid = -1;  // also the process group
  int fd = -1;     // [worker]
  void (*done)(void*) = nullptr;
  void* ctx = nullptr;
  std::thread worker;
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;     // [mu] the pid is no longer ours once set
  bool cancelled = false;  // [mu]
  std::atomic<bool> finished{false};
  std::vector<std::string> answer;  // [worker until finished]
};

namespace {

bool child_exited(pid_t pid, bool block) {
  siginfo_t info{};
  for (;;) {
    // WNOWAIT: the child stays a zombie, so its pid (and group) cannot be
    // taken by another process before the worker reaps it under the lock.
    int rc = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (rc == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing to wait for
  }
}

void dialog_worker(FileDialogRun* r) {
  std::string out;
  char buf[4096];
  // Reads until the program closes its output, or it has ended (something
  // it left behind may hold the pipe), or a cancel.
  for (;;) {
    pollfd pfd{r->fd, POLLIN, 0};
    int n = poll(&pfd, 1, 50);
    if (n > 0) {
      ssize_t got = read(r->fd, buf, sizeof buf);
      if (got > 0) {
        out.append(buf, (size_t)got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    {
      std::lock_guard<std::mutex> lk(r->mu);
      if (r->cancelled) break;
    }
    if (child_exited(r->pid, false)) break;
  }
  close(r->fd);
  r->fd = -1;
  child_exited(r->pid, true);
  int status = 0;
  bool cancelled;
  {
    std::lock_guard<std::mutex> lk(r->mu);
    cancelled = r->cancelled;
    // Whatever it started in its group ends with it after a cancel.
    if (cancelled) kill(-r->pid, SIGKILL);
    status = reap(r->pid);
    r->reaped = true;
  }
  if (!cancelled && exited_ok(status)) r->answer = parse_answer(r->kind, r->kdialog, out);
  {
    std::lock_guard<std::mutex> lk(r->mu);
    r->finished = true;
  }
  r->cv.notify_all();
  if (!cancelled && r->done) r->done(r->ctx);
}

}  // namespace

void FileDialog_SetHook(FileDialogHook hook) { g_hook = hook; }
bool FileDialog_HasHook() { return g_hook != nullptr; }

std::string FileDialog_ChooserProgram() { return pick_chooser().program; }

std::vector<std::string> FileDialog_OpenFiles(const std::string& title, const std::vector<FileDialogFilter>& filters) {
  return run_dialog(FILE_DIALOG_FILES, title, filters);
}

std::string FileDialog_OpenFolder(const std::string& title) {
  std::vector<std::string> r = run_dialog(FILE_DIALOG_FOLDER, title, {});
  return r.empty() ? std::string() : r[0];
}

FileDialogRun* FileDialog_Start(FileDialogKind kind, const std::string& title,
                                const std::vector<FileDialogFilter>& filters, void (*done)(void* ctx), void* ctx) {
  std::vector<std::string> args;
  bool kdialog = false;
  if (!chooser_args(kind, title, filters, &args, &kdialog)) return nullptr;
  FileDialogRun* r = new FileDialogRun;
  r->kind = kind;
  r->kdialog = kdialog;
  r->done = done;
  r->ctx = ctx;
  if (!spawn_chooser(args, true, &r->pid, &r->fd)) {
    delete r;
    return nullptr;
  }
  try {
    r->worker = std::thread(dialog_worker, r);
  } catch (const std::system_error&) {
    write_log("[Dialog] cannot start the chooser's worker thread");
    kill(-r->pid, SIGKILL);
    close(r->fd);
    reap(r->pid);
    delete r;
    return nullptr;
  }
  return r;
}

bool FileDialog_IsDone(const FileDialogRun* run) { return run && run->finished.load(); }

std::vector<std::string> FileDialog_Finish(FileDialogRun* run) {
  if (!run) return {};
  run->worker.join();
  std::vector<std::string> answer = std::move(run->answer);
  delete run;
  return answer;
}

void FileDialog_Cancel(FileDialogRun* run) {
  if (!run) return;
  {
    std::unique_lock<std::mutex> lk(run->mu);
    run->cancelled = true;
    if (!run->reaped) kill(-run->pid, SIGTERM);
    // A program that ignores SIGTERM gets SIGKILL after 2 s.
    if (!run->cv.wait_for(lk, std::chrono::seconds(2), [&] { return run->finished.load(); }) && !run->reaped)
      kill(-run->pid, SIGKILL);
  }
  run->worker.join();
  delete run;
}
