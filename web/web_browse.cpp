// Folder browsing (/api/browse), the checks every remote path passes, the
// default folder, and picture files as replies.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <strings.h>
#include <sys/stat.h>

#include "library/music_library.h"
#include "platform/fs_path.h"
#include "base/cover_probe.h"
#include "web/web_console_internal.h"

namespace {

// A listing stops at 400 folders, 1200 files or 1500 ms; 384 subtree
// answers are remembered; pictures are sent up to 8 MiB.
enum : size_t { kMaxDirs = 400, kMaxFiles = 1200, kHasCacheMax = 384 };
constexpr int kListMs = 1500;
constexpr int64_t kPictureMax = 8388608;

struct Entry {
  std::string name, path;
  int64_t size = 0;
};

// One remembered answer of subtree_has_audio: `has` is 1 when audio was found below `path`, else
// 0. The key is the path text as the walk built it.
struct HasAudio {
  std::string path;
  int has;
};
std::vector<HasAudio> g_has_cache;  // [http] oldest first

// Linear search. The returned pointer points into the vector, so it holds only until the next
// has_cache_put or browse_cache_clear; the caller reads `has` at once.
const HasAudio* has_cache_find(const std::string& path) {
  for (const HasAudio& h : g_has_cache)
    if (h.path == path) return &h;
  return nullptr;
}

// A known path is overwritten in place and keeps its age. A new one goes to the end, and at 384
// entries the one at the front makes room first.
void has_cache_put(const std::string& path, int has) {
  for (HasAudio& h : g_has_cache)
    if (h.path == path) {
      h.has = has;
      return;
    }
  if (g_has_cache.size() >= kHasCacheMax) g_has_cache.erase(g_has_cache.begin());
  g_has_cache.push_back(HasAudio{path, has});
}

bool hidden(const char* name) { return name[0] == '.'; }

// Depth-first search that stops at the first media file. `depth` counts the directories that may
// still be opened: started with 5 on /m, it reaches /m/a/b/c/d/x.flac but nothing one folder
// deeper. `budget` is shared by the whole recursion and counts directory entries, whatever their
// kind.
int subtree_has_audio(const std::string& dir, int depth, int* budget) {
  if (depth <= 0 || *budget <= 0) return 0;
  if (const HasAudio* h = has_cache_find(dir)) return h->has;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    // A folder that cannot be opened counts as having no audio, and the answer is kept so that
    // later listings do not try it again.
    has_cache_put(dir, 0);
    return 0;
  }
  int found = 0;
  bool spent = false;
  while (dirent* de = readdir(d)) {
    // Decremented before the test, so a budget of 2500 looks at 2499 entries and stops at the
    // next. Hidden names, "." and ".." use it up too.
    if (--*budget <= 0) {
      spent = true;
      break;
    }
    if (hidden(de->d_name)) continue;
    std::string full = dir + "/" + de->d_name;
    struct stat st;
    // lstat does not follow links, so a link is neither a directory nor a regular file here and is
    // passed over. This keeps the walk from going round a link cycle or leaving the tree.
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (subtree_has_audio(full, depth - 1, budget)) {
        found = 1;
        break;
      }
    } else if (S_ISREG(st.st_mode) && std::strlen(de->d_name) <= 159 && ext_is_media(de->d_name)) {
      // The 159-byte name limit is the one handle_browse applies, so a file the listing would
      // leave out does not make its folder appear.
      found = 1;
      break;
    }
  }
  closedir(d);
  // Running out of budget here does not prove that the folder has no audio. The 0 holds for this
  // call only, and the next listing searches again.
  if (spent && !found) return 0;
  has_cache_put(dir, found);
  return found;
}

// True when one root contains `real`. Empty roots are passed over, and an empty list allows
// nothing.
bool under_any(const std::string& real, const std::vector<std::string>& roots) {
  for (const std::string& r : roots)
    if (!r.empty() && FsPath_Under(real, r)) return true;
  return false;
}

// Pictures may come from the library roots and the cover folder even while browsing is off; browse
// roots count only while it is on. The cover folder is resolved first because `real` has its links
// resolved and the two could otherwise differ.
bool picture_allowed(const std::string& real) {
  if (under_any(real, MusicLib_Roots())) return true;
  std::string covers, covers_real;
  covers = MusicLib_CoverDir();
  if (!covers.empty() && FsPath_Real(covers, &covers_real) && FsPath_Under(real, covers_real)) return true;
  return g_cfg.browse_enabled && under_any(real, g_browse_roots);
}

// Goes by the extension alone, in any letter case; everything unrecognised is called JPEG. A dot
// in a folder name does no harm: "/a.b/cover" yields ".b/cover", which matches nothing.
const char* picture_type(const std::string& path) {
  size_t dot = path.rfind('.');
  const char* ext = dot == std::string::npos ? "" : path.c_str() + dot;
  if (!strcasecmp(ext, ".png")) return "image/png";
  if (!strcasecmp(ext, ".webp")) return "image/webp";
  if (!strcasecmp(ext, ".bmp")) return "image/bmp";
  return "image/jpeg";
}

int name_cmp(const Entry& a, const Entry& b) { return strcasecmp(a.name.c_str(), b.name.c_str()); }

void write_entries(Json* j, const std::vector<Entry>& v, bool with_size) {
  for (size_t i = 0; i < v.size(); i++) {
    j_raw(j, i ? ",{\"name\":" : "{\"name\":");
    j_str(j, v[i].name.c_str());
    j_raw(j, ",\"path\":");
    j_str(j, v[i].path.c_str());
    if (with_size) j_fmt(j, ",\"size\":%lld", (long long)v[i].size);
    j_ch(j, '}');
  }
}

}  // namespace

// Narrows the library's own test: .cda, .w64 and .rf64 names are refused here whatever the library
// says.
bool ext_is_media(const char* name) {
  if (!MusicLib_IsAudioName(name)) return false;
  const char* dot = std::strrchr(name, '.');
  return strcasecmp(dot, ".cda") != 0 && strcasecmp(dot, ".w64") != 0 && strcasecmp(dot, ".rf64") != 0;
}

// Takes no lock: Web_Start calls it before it creates the HTTP thread, which uses the cache.
void browse_cache_clear() { g_has_cache.clear(); }

// Expects a path whose links are already resolved, since it only compares it with the roots.
// Library roots count as well as browse roots, but nothing passes while browsing is off.
bool browse_path_allowed(const std::string& real) {
  if (!g_cfg.browse_enabled || real.empty() || real[0] != '/') return false;
  return under_any(real, g_browse_roots) || under_any(real, MusicLib_Roots());
}

// Syntax is judged first, then the browsing switch, and only then is the file system asked. `real`
// is written for REMOTE_OK alone.
RemotePath remote_path_check(const std::string& path, std::string* real) {
  std::string p = FsPath_TrimSlashes(path);
  if (p.empty()) return REMOTE_BAD;
  if (p[0] != '/') return REMOTE_NOT_ABSOLUTE;
  if (p.size() > 511) return REMOTE_BAD;
  std::string lex = FsPath_Lexical(p), r;
  if (!g_cfg.browse_enabled) return REMOTE_OUTSIDE;
  // A path that does not resolve is reported missing only inside an allowed folder. With /music as
  // the only root, /music/none is REMOTE_MISSING but /other/none is REMOTE_OUTSIDE, the same
  // answer an existing /other gets, so replies do not tell what exists elsewhere.
  if (!FsPath_Real(lex, &r)) return browse_path_allowed(lex) ? REMOTE_MISSING : REMOTE_OUTSIDE;
  if (!browse_path_allowed(r)) return REMOTE_OUTSIDE;
  if (real) *real = r;
  return REMOTE_OK;
}

// Clears `real` before checking, so a refused or null path leaves it empty instead of holding an
// earlier result.
int Web_CheckRemotePath(const char* path, std::string* real) {
  if (real) real->clear();
  return path && remote_path_check(path, real) == REMOTE_OK ? 1 : 0;
}

std::string browse_default_dir() {
  WebConsoleStatus st;
  if (Web_ReadStatus(&st) && !st.current_file.empty()) {
    size_t slash = st.current_file.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      std::string dir = st.current_file.substr(0, slash);
      if (FsPath_IsDir(dir)) return dir;
    }
  }
  return FsPath_UserMusicDir();
}

// `confined` adds the location check; without it the path only has to resolve. The whole file is
// read before a reply starts, so each failure can still get its own status.
void send_cover_file(NetSock s, const std::string& path, bool confined) {
  std::string real;
  if (!FsPath_Real(path, &real) || (confined && !picture_allowed(real))) {
    http_text(s, 404, "no cover\n");
    return;
  }
  FILE* f = std::fopen(real.c_str(), "rb");
  struct stat st;
  // fstat asks about the opened file, so the size and kind belong to what is read below.
  // Directories, empty files and files over 8 MiB end here.
  if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kPictureMax) {
    if (f) std::fclose(f);
    http_text(s, 404, "no cover\n");
    return;
  }
  std::vector<char> buf;
  try {
    buf.resize((size_t)st.st_size);
  } catch (...) {
    std::fclose(f);
    http_text(s, 500, "out of memory\n");
    return;
  }
  size_t got = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  // A file that shrank after fstat is refused rather than sent short.
  if (got != buf.size()) {
    http_text(s, 404, "no cover\n");
    return;
  }
  // A picture whose header names more pixels than the window would decode
  // is no cover to hand a phone either.
  int w = 0, h = 0;
  // Only dimensions the probe could read are judged; when it returns false the picture is sent
  // without a size check.
  if (cover_image_probe(buf.data(), buf.size(), &w, &h) && !cover_image_within_limits(w, h)) {
    http_text(s, 404, "no cover\n");
    return;
  }
  http_send(s, 200, picture_type(path), buf.data(), buf.size());
}

// Settles on one resolved folder, collects its subfolders with audio and its media files within
// the count and time limits, then sorts both lists and sends them as JSON.
void handle_browse(NetSock s, const std::string& path) {
  if (!g_cfg.browse_enabled) {
    http_text(s, 403, "filesystem browsing is disabled on the PC (set web_browse=1 in Config.cfg to allow it)\n");
    return;
  }
  std::string dir;
  if (path.empty()) {
    // With no path asked for, the first browse root opens, or the default folder when there are
    // none. That folder must still pass the check below.
    std::string d = g_browse_roots.empty() ? browse_default_dir() : g_browse_roots[0];
    if (d.empty() || !FsPath_Real(d, &dir)) {
      http_text(s, 404, "no directory to browse\n");
      return;
    }
    if (!browse_path_allowed(dir)) {
      http_text(s, 403, "path is outside the allowed folders\n");
      return;
    }
  } else {
    switch (remote_path_check(path, &dir)) {
      case REMOTE_OK: break;
      case REMOTE_BAD: http_text(s, 400, "bad path\n"); return;
      case REMOTE_NOT_ABSOLUTE: http_text(s, 400, "path must be absolute\n"); return;
      case REMOTE_OUTSIDE: http_text(s, 403, "path is outside the allowed folders\n"); return;
      case REMOTE_MISSING: http_text(s, 404, "no such directory\n"); return;
    }
  }
  DIR* d = FsPath_IsDir(dir) ? opendir(dir.c_str()) : nullptr;
  if (!d) {
    http_text(s, 404, "no such directory\n");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  auto late = [&] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kListMs);
  };
  std::vector<Entry> dirs, files;
  bool truncated = false;
  // Keeps children of "/" from starting with two slashes.
  std::string base = dir == "/" ? dir : dir + "/";
  while (dirent* de = readdir(d)) {
    if (late()) {
      truncated = true;
      break;
    }
    if (hidden(de->d_name) || std::strlen(de->d_name) > 159) continue;
    Entry e;
    e.name = de->d_name;
    e.path = base + e.name;
    // The same 511-byte limit as in remote_path_check, so a listed path is not refused for its
    // length when a client sends it back.
    if (e.path.size() > 511) continue;
    struct stat lst, st;
    // lstat tells whether the entry is a link, stat what it leads to; a dangling link fails the
    // second and is dropped.
    if (lstat(e.path.c_str(), &lst) != 0 || stat(e.path.c_str(), &st) != 0) continue;
    if (S_ISLNK(lst.st_mode)) {
      // A link is listed only when where it leads may be browsed too.
      std::string target;
      if (!FsPath_Real(e.path, &target) || !browse_path_allowed(target)) continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Tested before the costly subtree search. It continues instead of breaking because files
      // may still follow in the directory.
      if (dirs.size() >= kMaxDirs) {
        truncated = true;
        continue;
      }
      // A fresh budget for each folder, so one huge tree does not use up the share of the next.
      int budget = 2500;
      if (!subtree_has_audio(e.path, 5, &budget)) continue;
      // The search can take long, so the clock is read again before the folder is accepted.
      if (late()) {
        truncated = true;
        break;
      }
      dirs.push_back(std::move(e));
    } else if (S_ISREG(st.st_mode) && ext_is_media(e.name.c_str())) {
      if (files.size() >= kMaxFiles) {
        truncated = true;
        continue;
      }
      e.size = (int64_t)st.st_size;
      files.push_back(std::move(e));
    }
  }
  closedir(d);
  // Sorting comes after the limits: a truncated list holds the entries the directory happened to
  // yield first, not the first by name.
  auto by_name = [](const Entry& a, const Entry& b) { return name_cmp(a, b) < 0; };
  std::sort(dirs.begin(), dirs.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);
  Json j;
  if (!j_init(&j, 65536)) {
    http_text(s, 500, "out of memory\n");
    return;
  }
  j_raw(&j, "{\"path\":");
  j_str(&j, dir.c_str());
  j_raw(&j, ",\"root\":");
  // The root is named only when there is exactly one; with none or several the client gets "".
  j_str(&j, g_browse_roots.size() == 1 ? g_browse_roots[0].c_str() : "");
  j_fmt(&j, ",\"truncated\":%d,\"dirs\":[", truncated ? 1 : 0);
  write_entries(&j, dirs, false);
  j_raw(&j, "],\"files\":[");
  write_entries(&j, files, true);
  j_raw(&j, "]}");
  http_json(s, &j);
}
