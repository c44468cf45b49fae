// Love.cfg: the favourites list and its library ids.
#include "ui/love_file.h"

#include <algorithm>
#include <fstream>

#include "base/process_log.h"
#include "library/music_library.h"
#include "platform/file_replace.h"

namespace {

// Keeps the loved paths in memory, mirrors them to a file and maps them to library ids. The list
// is loaded lazily by the functions that need it, and love_toggle saves it after a change and
// marks the ids stale. love_resolve rebuilds the ids when that mark is set or the library
// generation has moved, so it must run before love_ids is read.
std::string g_love_file;
std::vector<std::string> g_love_paths;
bool g_love_loaded = false;
std::vector<int> g_love_ids;
int g_love_ids_gen = 0;
bool g_love_ids_stale = true;  // the list changed since the ids were made

}  // namespace

void love_set_file(const std::string& path) {
  g_love_file = path;
  g_love_paths.clear();
  g_love_loaded = false;
  g_love_ids.clear();
  g_love_ids_stale = true;
}

const std::string& love_file() { return g_love_file; }

void love_load() {
  if (g_love_loaded) return;
  // Set before the file is opened, so a missing file counts as an empty list and is not tried
  // again until love_set_file.
  g_love_loaded = true;
  std::ifstream f(g_love_file, std::ios::binary);
  if (!f) return;
  std::string line;
  while ((int)g_love_paths.size() < kLoveMax && std::getline(f, line)) {
    if (line.compare(0, 5, "love=") != 0) continue;
    std::string value = line.substr(5);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // A NUL inside is no path: kept, it would be saved cut at the NUL and
    // love another file.
    if (value.empty() || value.size() > kLovePathMax || value.find('\0') != std::string::npos) continue;
    g_love_paths.push_back(std::move(value));
  }
  write_logf("[Love] loaded %d loved track(s)\n", (int)g_love_paths.size());
}

// Writes the list as it stands in memory without loading it, so love_load must have run first, as
// love_toggle sees to.
int love_save() {
  std::string why;
  const FileReplaceResult r = File_ReplaceWith(g_love_file, [](FILE* out) {
    for (const std::string& p : g_love_paths)
      if (std::fprintf(out, "love=%s\n", p.c_str()) < 0) return false;
    return true;
  }, &why);
  if (r != FILE_REPLACE_OK) {
    write_logf("[Love] cannot write %s: %s\n", g_love_file.c_str(), why.c_str());
    return 0;
  }
  return 1;
}

int love_toggle(const char* path) {
  if (!path || !*path) return 0;
  love_load();
  auto it = std::find(g_love_paths.begin(), g_love_paths.end(), path);
  if (it != g_love_paths.end()) {
    g_love_paths.erase(it);
    love_save();
    g_love_ids_stale = true;
    return 0;
  }
  const std::string p = path;
  // The limits apply to additions only; a removal has already returned above.
  if ((int)g_love_paths.size() >= kLoveMax || p.size() > kLovePathMax) return 0;
  g_love_paths.push_back(p);
  love_save();
  g_love_ids_stale = true;
  return 1;
}

int love_is(const char* path) {
  if (!path || !*path) return 0;
  love_load();
  return std::find(g_love_paths.begin(), g_love_paths.end(), path) != g_love_paths.end() ? 1 : 0;
}

void love_resolve() {
  // Read before the lookups: if the library moves on meanwhile, the older number is stored and the
  // next call resolves again.
  const int gen = MusicLib_GetGeneration();
  if (!g_love_ids_stale && gen == g_love_ids_gen) return;
  love_load();
  g_love_ids.clear();
  for (const std::string& p : g_love_paths) {
    const int id = MusicLib_FindTrack(p.c_str());
    // Paths the library doesn't hold are skipped, so positions in the ids need not match those in
    // the paths.
    if (id >= 0) g_love_ids.push_back(id);
  }
  g_love_ids_gen = gen;
  g_love_ids_stale = false;
}

const std::vector<std::string>& love_paths() {
  love_load();
  return g_love_paths;
}

const std::vector<int>& love_ids() { return g_love_ids; }
