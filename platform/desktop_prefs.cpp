/*
 * Reads two desktop preferences, the accent colour and whether animations are off, straight from
 * ini-style settings files. Each query walks the configuration directories from the user's own to
 * the system ones and takes the first usable answer, though for the colour the first file holding
 * the key decides. Lookups go through a text cache that checks a file's stamp on each call, so an
 * edit is seen at the next query without rereading unchanged files.
 */
#include "platform/desktop_prefs.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Settings files are small; anything larger is not one.
constexpr off_t kMaxIniBytes = 1 << 20;

struct CachedFile {
  time_t mtime = 0;
  long mtime_ns = 0;
  // No real file has size -1, so a new entry never matches its stamp and is read on first use.
  off_t size = -1;
  std::string text;
};
// Keyed by full path and used without a lock, so queries must not run at the same time.
std::map<std::string, CachedFile> g_files;

// The file's text, read again only when its stamp changed; false when absent.
bool file_text(const std::string& path, std::string* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxIniBytes) {
    // Dropping the entry keeps old text from outliving its file; a file that comes back is read
    // afresh.
    g_files.erase(path);
    return false;
  }
  CachedFile& c = g_files[path];
  // The nanoseconds catch two saves within the same second that leave the size unchanged.
  if (c.size != st.st_size || c.mtime != st.st_mtim.tv_sec || c.mtime_ns != st.st_mtim.tv_nsec) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    c.text = ss.str();
    c.size = st.st_size;
    c.mtime = st.st_mtim.tv_sec;
    c.mtime_ns = st.st_mtim.tv_nsec;
  }
  *out = c.text;
  return true;
}

// Removing \r as well lets files with CRLF line ends match. A blank string has no first character
// to keep and gives an empty result.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// `key`'s value in `[group]` of an ini-style file.
bool ini_value(const std::string& path, const char* group, const char* key, std::string* out) {
  std::string text;
  if (!file_text(path, &text)) return false;
  std::istringstream in(text);
  std::string line, want = std::string("[") + group + "]";
  bool in_group = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      // The whole header must match, case included, so "[KDE][Sub]" does not count as "[KDE]".
      in_group = t == want;
      continue;
    }
    if (!in_group) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(t.substr(0, eq));
    size_t bracket = k.find('[');  // KDE's "Key[$e]" flags
    if (bracket != std::string::npos) k = trim(k.substr(0, bracket));
    // The first match wins, and an empty value after '=' still counts as found.
    if (k == key) {
      *out = trim(t.substr(eq + 1));
      return true;
    }
  }
  return false;
}

std::vector<std::string> config_dirs(bool with_etc) {
  std::vector<std::string> dirs;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // The user's directory comes first so that it overrides the system ones; $HOME/.config is used
  // only when XDG_CONFIG_HOME is unset or empty.
  if (xdg && *xdg)
    dirs.push_back(xdg);
  else if (home && *home)
    dirs.push_back(std::string(home) + "/.config");
  const char* sys = std::getenv("XDG_CONFIG_DIRS");
  std::string list = sys && *sys ? sys : "/etc/xdg";
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string d = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Empty parts, as in "/a::/b", are skipped; otherwise they would turn into paths at the root.
    if (!d.empty()) dirs.push_back(d);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (with_etc) dirs.push_back("/etc");  // GTK also reads /etc/gtk-3.0
  return dirs;
}

// 1 / 0 for the usual spellings of false / true, -1 otherwise.
int off_word(std::string v) {
  for (char& ch : v) ch = (char)std::tolower((unsigned char)ch);
  // The result answers "is it off", so "false" gives 1 and "true" gives 0.
  if (v == "0" || v == "false" || v == "no" || v == "off") return 1;
  if (v == "1" || v == "true" || v == "yes" || v == "on") return 0;
  return -1;
}

// Accepts "#3daee9" or "61,174,233", both giving 61, 174, 233. The tail catches extra text:
// "61,174,233,255" converts a fourth item and is refused. rgb is written only on success.
bool parse_colour(const std::string& v, uint8_t rgb[3]) {
  unsigned r = 0, g = 0, b = 0;
  char tail = 0;
  bool ok = v.size() == 7 && v[0] == '#' ? std::sscanf(v.c_str() + 1, "%02x%02x%02x%c", &r, &g, &b, &tail) == 3
                                          : std::sscanf(v.c_str(), "%u , %u , %u %c", &r, &g, &b, &tail) == 3;
  if (!ok || r > 255 || g > 255 || b > 255) return false;
  rgb[0] = (uint8_t)r;
  rgb[1] = (uint8_t)g;
  rgb[2] = (uint8_t)b;
  return true;
}

}  // namespace

bool DesktopPrefs_AccentColor(uint8_t rgb[3]) {
  if (!rgb) return false;
  std::string v;
  // A value that cannot be parsed ends the search with false; later directories are not tried.
  for (const std::string& d : config_dirs(false))
    if (ini_value(d + "/kdeglobals", "General", "AccentColor", &v)) return parse_colour(v, rgb);
  return false;
}

int DesktopPrefs_AnimationsOff() {
  if (const char* env = std::getenv("GTK_ENABLE_ANIMATIONS")) {
    int off = off_word(trim(env));
    // An unknown word falls through to the files instead of deciding.
    if (off >= 0) return off;
  }
  std::string v;
  // All directories are tried for gtk-4.0 before any for gtk-3.0, so a system-wide GTK 4 value
  // beats the user's GTK 3 one.
  const std::vector<std::string> dirs = config_dirs(true);
  for (const char* gtk : {"gtk-4.0", "gtk-3.0"})
    for (const std::string& d : dirs)
      if (ini_value(d + "/" + gtk + "/settings.ini", "Settings", "gtk-enable-animations", &v)) {
        int off = off_word(v);
        if (off >= 0) return off;
      }
  for (const std::string& d : config_dirs(false))
    if (ini_value(d + "/kdeglobals", "KDE", "AnimationDurationFactor", &v)) {
      char* end = nullptr;
      double f = std::strtod(v.c_str(), &end);
      // A factor of 0 means off and 0.5 means on; text with no leading number moves on to the next
      // directory.
      if (end != v.c_str()) return f <= 0.0 ? 1 : 0;
    }
  return -1;
}
