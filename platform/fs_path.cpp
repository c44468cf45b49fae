/*
 * Works on paths in two ways: as plain text, without touching the disk, and through system calls
 * that follow links. The two can disagree when ".." comes after a symbolic link, because the
 * textual form just drops the previous name. Failures are reported through the return value
 * (false, -1 or an empty string).
 */
#include "platform/fs_path.h"

#include <fcntl.h>

#include <climits>
#include <fstream>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string FsPath_Lexical(const std::string& in) {
  std::string s = in;
  if (s.empty() || s[0] != '/') {
    char cwd[PATH_MAX];
    s = (getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()) + "/" + s;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  // "/a/./b//../c" collects a and b, drops b at "..", then adds c, giving "/a/c". A ".." with
  // nothing left to drop is ignored, so the result never climbs above "/".
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool FsPath_Real(const std::string& in, std::string* out) {
  char buf[PATH_MAX];
  if (in.empty() || !realpath(in.c_str(), buf)) return false;
  if (out) *out = buf;
  return true;
}

bool FsPath_Under(const std::string& cand, const std::string& parent) {
  if (parent.empty()) return false;
  size_t n = parent.size();
  if (parent.back() == '/') {
    if (cand.compare(0, n, parent) == 0) return true;
    // Lets "/music/" also accept "/music" itself. The n > 1 test keeps the parent "/" from
    // matching an empty candidate.
    return n > 1 && cand.size() == n - 1 && parent.compare(0, n - 1, cand) == 0;
  }
  // The character after the prefix decides: with parent "/music", "/music/a" passes, but
  // "/musical" fails because cand[6] is 'a'.
  return cand.compare(0, n, parent) == 0 && (cand.size() == n || cand[n] == '/');
}

std::string FsPath_Folder(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p;
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string FsPath_Leaf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string FsPath_TrimSlashes(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool FsPath_IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FsPath_IsFile(const std::string& p) {
  struct stat st;
  // FIFOs, devices and sockets count as files here; FsPath_OpenRegular is the stricter test.
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int FsPath_OpenRegular(const std::string& p) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It is cleared
  // again, so reads of the regular file behave as usual.
  const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Checking the open descriptor rather than the path means that the object tested is the one
  // returned, even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::string FsPath_UserMusicDir() {
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string conf = xdg && *xdg ? std::string(xdg) : h + "/.config";
  std::ifstream f(conf + "/user-dirs.dirs");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("XDG_MUSIC_DIR=", 0) != 0) continue;
    // 14 is the length of "XDG_MUSIC_DIR=". With HOME=/home/u, the value "$HOME/Tunes" loses its
    // quotes and becomes /home/u/Tunes.
    std::string v = line.substr(14);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = h + v.substr(5);
    // An entry whose folder is missing does not end the search; later lines and then ~/Music are
    // still tried.
    if (!v.empty() && v[0] == '/' && FsPath_IsDir(v)) return v;
  }
  std::string d = h + "/Music";
  return !h.empty() && FsPath_IsDir(d) ? d : "";
}
