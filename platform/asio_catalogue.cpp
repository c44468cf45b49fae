/*
 * Turns up to two settings files into one ordered list of driver entries, and converts class ids
 * between text and binary. A read takes both folders under a lock, falling back to environment
 * variables and then built-in defaults, loads the player's file before the system's and parses
 * both into the same list. Sharing that list is what lets an earlier entry hide a later one of the
 * same name. The two folder strings are the state shared between threads; the parsing functions
 * work on their arguments alone.
 */
#include "platform/asio_catalogue.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

std::mutex g_folders_mu;
std::string g_player_folder;  // empty = default
std::string g_system_folder;

// Carriage return counts as blank because getline leaves it on lines that end in CR LF.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) e--;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string default_player_folder() {
  const char* home = std::getenv("SONAVEIL_HOME");
  if (home && *home) return home;
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  // A program directly under the root has its only slash at 0, where substr would give an empty
  // folder.
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string default_system_folder() {
  const char* dir = std::getenv("SONAVEIL_ASIO_SYSTEM_DIR");
  return dir && *dir ? dir : "/etc/sonaveil";
}

std::string join(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool read_text(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  // An empty file still ends in true with empty text, so AsioCatalogue_Read counts it as found.
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AsioCatalogue_SetFolders(const char* player_folder, const char* system_folder) {
  std::lock_guard<std::mutex> lk(g_folders_mu);
  g_player_folder = player_folder ? player_folder : "";
  g_system_folder = system_folder ? system_folder : "";
}

std::vector<std::string> AsioCatalogue_Files(void) {
  std::lock_guard<std::mutex> lk(g_folders_mu);
  const std::string player = g_player_folder.empty() ? default_player_folder() : g_player_folder;
  const std::string system = g_system_folder.empty() ? default_system_folder() : g_system_folder;
  return {join(player, kAsioCatalogueFileName), join(system, kAsioCatalogueFileName)};
}

void AsioCatalogue_Parse(const std::string& text, const std::string& file, std::vector<AsioCatalogueEntry>* out) {
  std::istringstream in(text);
  std::string raw;
  AsioCatalogueEntry cur;
  bool in_section = false;
  // Stores the section that has just ended. The first entry of a name wins, whether it came from
  // this text or was in the list before.
  auto flush = [&] {
    if (!in_section) return;
    for (const AsioCatalogueEntry& e : *out)
      if (e.name == cur.name) return;
    out->push_back(cur);
  };
  while (std::getline(in, raw)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      flush();
      in_section = false;
      // The last ']' closes the header, so a name may hold brackets: "[DAC [2]]" gives "DAC [2]".
      size_t close = line.rfind(']');
      if (close == std::string::npos || close < 2) continue;  // "[]" or unclosed: no section
      cur = AsioCatalogueEntry{};
      cur.name = trim(line.substr(1, close - 1));
      cur.file = file;
      in_section = !cur.name.empty();
      continue;
    }
    // Keys under a rejected header are dropped here instead of leaking into the section before it.
    if (!in_section) continue;
    std::string key, val;
    if (!AsioCatalogue_ParseLine(line, &key, &val)) continue;
    if (key == "description") cur.description = val;
    else if (key == "clsid") cur.clsid = val;
    else if (key == "library") cur.library = val;
    else cur.settings += key + "=" + val + "\n";
  }
  flush();
}

bool AsioCatalogue_ParseLine(const std::string& raw, std::string* key, std::string* value) {
  const std::string line = trim(raw);
  if (line.empty() || line[0] == '#' || line[0] == ';') return false;
  // Only the first '=' splits the line: "Mode = a=b" gives key "mode" and value "a=b".
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = lower(trim(line.substr(0, eq)));
  *value = trim(line.substr(eq + 1));
  return !key->empty();
}

int AsioCatalogue_Read(std::vector<AsioCatalogueEntry>* out) {
  if (!out) return 0;
  out->clear();
  int files = 0;
  for (const std::string& path : AsioCatalogue_Files()) {
    std::string text;
    if (!read_text(path, &text)) continue;
    files++;
    AsioCatalogue_Parse(text, path, out);
  }
  return files;
}

bool AsioGuid_Parse(const char* text, AsioGuid* out) {
  if (!text || !out) return false;
  // Groups of 8-4-4-4-12 hex digits between braces.
  static const int kGroups[5] = {8, 4, 4, 4, 12};
  // 32 digits, 4 dashes and 2 braces make 38; with the length fixed, the loops below cannot run
  // past the end.
  if (std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return false;
  uint8_t bytes[16];
  int nb = 0;
  const char* p = text + 1;
  for (int g = 0; g < 5; g++) {
    if (g > 0 && *p++ != '-') return false;
    for (int i = 0; i < kGroups[g]; i += 2) {
      int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
      if (hi < 0 || lo < 0) return false;
      bytes[nb++] = static_cast<uint8_t>(hi << 4 | lo);
      p += 2;
    }
  }
  // Digits run most significant first, so "5B1E2C3D" becomes 0x5B1E2C3D on any byte order. The
  // output is written only once the whole text has passed.
  out->data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  out->data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  out->data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(out->data4, bytes + 8, 8);
  return true;
}

// 38 characters and the terminating zero fill the 39 bytes exactly.
void AsioGuid_Format(const AsioGuid& g, char out[39]) {
  std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

