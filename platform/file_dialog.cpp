// The desktop chooser programs behind the open dialogs.
#include "platform/file_dialog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Runs argv[0] with the argument vector, stdin from /dev/null, stdout into a
// pipe; returns true with the whole output when the program exits with 0.
bool run_capture(const std::vector<std::string>& args, std::string* out) {
  out->clear();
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
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    write_logf("[Dialog] cannot start %s: %s", args[0].c_str(), std::strerror(rc));
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out->append(buf, (size_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

}  // namespace

void FileDialog_SetHook(FileDialogHook hook) { g_hook = hook; }

std::string FileDialog_ChooserProgram() { return pick_chooser().program; }

std::vector<std::string> FileDialog_OpenFiles(const std::string& title, const std::vector<FileDialogFilter>& filters) {
  if (g_hook) return g_hook(FILE_DIALOG_FILES, title);
  Chooser ch = pick_chooser();
  if (ch.program.empty()) {
    write_log("[Dialog] no file chooser found (install zenity or kdialog)");
    return {};
  }
  std::vector<std::string> args{ch.program};
  std::string out;
  if (ch.kdialog) {
    std::string filter;
    for (const FileDialogFilter& f : filters) {
      if (!filter.empty()) filter += "\n";
      filter += with_upper_case(f.patterns) + "|" + f.name;
    }
    args.insert(args.end(), {"--title", title, "--getopenfilename", start_folder(), filter, "--multiple",
                             "--separate-output"});
    if (!run_capture(args, &out)) return {};
    strip_one_newline(&out);
    return split_by(out, "\n");
  }
  args.insert(args.end(), {"--file-selection", "--multiple", std::string("--separator=") + kZenitySeparator,
                           "--title=" + title});
  for (const FileDialogFilter& f : filters) args.push_back("--file-filter=" + f.name + " | " + with_upper_case(f.patterns));
  if (!run_capture(args, &out)) return {};
  strip_one_newline(&out);
  return split_by(out, kZenitySeparator);
}

std::string FileDialog_OpenFolder(const std::string& title) {
  if (g_hook) {
    std::vector<std::string> r = g_hook(FILE_DIALOG_FOLDER, title);
    return r.empty() ? std::string() : r[0];
  }
  Chooser ch = pick_chooser();
  if (ch.program.empty()) {
    write_log("[Dialog] no file chooser found (install zenity or kdialog)");
    return {};
  }
  std::vector<std::string> args{ch.program};
  if (ch.kdialog) args.insert(args.end(), {"--title", title, "--getexistingdirectory", start_folder()});
  else args.insert(args.end(), {"--file-selection", "--directory", "--title=" + title});
  std::string out;
  if (!run_capture(args, &out)) return {};
  strip_one_newline(&out);
  return out;
}
