// Where the program lives and where it keeps its files.
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "core/app_paths.h"

namespace {

// readlink adds no terminator, so the string is built from the returned length. A failed read
// gives an empty path, which parent_of turns into an empty folder.
std::string exe_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, (size_t)n);
}

// "/opt/app/player" gives "/opt/app" and "/player" gives "/". A name without a slash gives an
// empty string, which ends the recursion in make_folder.
std::string parent_of(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// mkdir -p; returns true when the folder exists afterwards.
bool make_folder(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  make_folder(parent_of(dir));
  // The second stat accepts a folder that someone else created between the first check and this
  // mkdir.
  return mkdir(dir.c_str(), 0755) == 0 || (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

}  // namespace

const std::string& app_exe_folder() {
  static const std::string folder = parent_of(exe_path());
  return folder;
}

const std::string& app_settings_folder() {
  // The lambda runs at the first call only, so later changes to the environment or to folder
  // permissions do not move the settings.
  static const std::string folder = [] {
    const char* home_override = std::getenv("SONAVEIL_HOME");
    if (home_override && *home_override) {
      std::string f(home_override);
      while (f.size() > 1 && f.back() == '/') f.pop_back();
      make_folder(f);
      return f;
    }
    const std::string& exe = app_exe_folder();
    if (!exe.empty() && access(exe.c_str(), W_OK) == 0) return exe;
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over and HOME is tried next.
    if (xdg && *xdg == '/') base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
    else base = "/tmp";
    std::string f = base + "/sonaveil";
    make_folder(f);
    return f;
  }();
  return folder;
}

std::string app_config_path() { return app_settings_folder() + "/Config.cfg"; }

std::string app_cache_folder() {
  std::string f = app_settings_folder() + "/cache";
  make_folder(f);
  return f;
}

std::string player_folder() {
  std::string f = app_exe_folder();
  size_t slash = f.rfind('/');
  // "/opt/player/X64" becomes "/opt/player". "/x64" stays whole, because its only slash is at
  // index 0.
  if (slash != std::string::npos && slash > 0 && strcasecmp(f.c_str() + slash + 1, "x64") == 0) f.resize(slash);
  return f;
}

std::string app_logo_file(int n) {
  if (n < 0 || n > 3) n = 0;
  return app_exe_folder() + "/assets/photo/music_logo" + std::to_string(n + 1) + ".png";
}
