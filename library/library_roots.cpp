// Roots and removals: the two lists that say what the library indexes, kept
// in Library.cfg (a text file the user may edit by hand).
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/process_log.h"
#include "library/music_library_internal.h"
#include "platform/file_replace.h"

// Holds the folders to index and the removed paths in memory, loads them from a config text at
// start and saves them after a change. A change takes one path: canonicalise the argument, check
// it, alter the list under g_lists.mu, then after_mutation writes the file and asks for a rescan.
// The mutex is not recursive and the count and copy helpers lock it themselves, so it must be free
// when they are called. Directory walks and file writes work on copies, outside the lock. Entries
// are compared as exact text, which is why both lists store what canon8 returned.
LibLists g_lists;
std::string g_cfg_path_used;

namespace {

const char* const kTemplateHeader[] = {
    "# Sonaveil -- local music library (Phase 1)",
    "#",
    "# List one folder per line. Only these folders are indexed, and every",
    "# remote surface addresses tracks by id -- no client ever sends a path,",
    "# so naming a root here is the only way anything becomes visible.",
    "#",
    "# Subfolders are included automatically. Hidden folders, links to folders",
    "# and non-audio files are skipped. Lines starting with '#' are ignored.",
    "# Restart the player after editing.",
    "#",
};

constexpr size_t kCfgLineMax = 576;  // a line is read up to 575 bytes

// Takes the sequence length from the lead byte, then requires that many bytes with the top bits 10
// after it. For C3 A9, C3 & E0 is C0, so the length is 2, and A9 & C0 is 80, so it passes. A stray
// continuation byte gets length 0, and a sequence cut off by the end of the string fails the i +
// len test.
bool valid_utf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = (unsigned char)s[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; k++)
      if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The value of an entry line ("root=" or "exclude=", any letter case), or
// false for other lines. `line` starts after the leading blanks.
bool entry_value(const char* line, const char* key, std::string* value) {
  size_t k = std::strlen(key);
  if (strncasecmp(line, key, k) != 0) return false;
  const char* v = line + k;
  while (*v == ' ' || *v == '\t') v++;
  // Blanks go from both ends but stay inside, so "ROOT= /srv/My Music \r\n" gives "/srv/My Music".
  // A bare "root=" gives an empty value and still returns true; load_roots drops it.
  std::string s(v);
  while (!s.empty() && (s.back() == '\t' || s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  *value = s;
  return true;
}

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

// Skips leading blanks itself, as cfg_rewrite passes raw lines. "# root=/x" starts with '#', so it
// counts as a comment and survives a rewrite.
bool is_entry_line(const char* line) {
  const char* p = skip_blanks(line);
  return strncasecmp(p, "root=", 5) == 0 || strncasecmp(p, "exclude=", 8) == 0;
}

bool write_template(const std::string& path, const char* default_root) {
  std::string why;
  FileReplaceResult r = File_ReplaceWith(path, [&](FILE* f) {
    for (const char* line : kTemplateHeader) std::fprintf(f, "%s\n", line);
    // With a default root one live entry is written; without one both examples are commented out,
    // so the new file indexes nothing until the user edits it.
    if (default_root && *default_root) {
      std::fprintf(f, "root=%s\n", default_root);
      std::fprintf(f, "# root=/media/albums\n");
    } else {
      std::fprintf(f, "# root=/home/me/Music\n");
      std::fprintf(f, "# root=/media/albums\n");
    }
    // fprintf results are not checked one by one; the stream's error flag collects a failure from
    // any of them.
    return !std::ferror(f);
  }, &why);
  if (r != FILE_REPLACE_OK) write_logf("[Lib] cannot write Library.cfg: %s\n", why.c_str());
  return r == FILE_REPLACE_OK;
}

// Rewrites Library.cfg: the lines that are not entries stay in place, then
// every root and every removal. 1, or 0 with the error text set.
int cfg_rewrite() {
  const std::string& path = g_cfg_path_used;
  std::vector<std::string> kept;
  bool had_file = false;
  if (FILE* in = std::fopen(path.c_str(), "r")) {
    had_file = true;
    char line[kCfgLineMax];
    // The old lines are read into memory and the file closed before lib_replace_file puts a new
    // one at the same path.
    while (std::fgets(line, sizeof line, in))
      if (!is_entry_line(line)) kept.emplace_back(line);
    std::fclose(in);
  }
  // Copies, so g_lists.mu is not held during the file write.
  std::vector<std::string> roots = lists_roots_copy(), excl = lists_excl_copy();
  return lib_replace_file(path, [&](FILE* f) {
    if (had_file) {
      for (const std::string& l : kept) std::fputs(l.c_str(), f);
    } else {
      for (const char* line : kTemplateHeader) std::fprintf(f, "%s\n", line);
    }
    for (const std::string& s : roots) std::fprintf(f, "root=%s\n", s.c_str());
    for (const std::string& s : excl) std::fprintf(f, "exclude=%s\n", s.c_str());
    return !std::ferror(f);
  }, "cannot write Library.cfg", "cannot replace Library.cfg");
}

// Last step of each list change. The caller must have released g_lists.mu, since the rewrite and
// the two counts lock it again. The file is written before the rescan is requested, and a failed
// write returns 0 without requesting one.
int after_mutation() {
  if (!cfg_rewrite()) return 0;
  write_logf("[Lib] config updated: %d root(s), %d exclude(s)\n", MusicLib_RootCount(), MusicLib_ExcludeCount());
  scan_after_mutation();
  return 1;
}

// Returns 0 so that a caller can set the error text and leave in one statement.
int fail(const char* text) {
  lib_set_error(text);
  return 0;
}

void add_root_line(const std::string& v) {
  // MusicLib_RootCount takes g_lists.mu, so this test has to come before the lock_guard further
  // down.
  if (MusicLib_RootCount() >= kLibMaxListEntries) {
    write_logf("[Lib] cannot record more roots, ignoring: %s\n", v.c_str());
    return;
  }
  if (v.size() > kLibPathMax || !valid_utf8(v)) {
    write_log("[Lib] root is not valid UTF-8, ignored\n");
    return;
  }
  // Reading v[0] relies on load_roots having dropped empty values.
  if (v[0] != '/') {
    write_logf("[Lib] root must be absolute, ignored: %s\n", v.c_str());
    return;
  }
  std::string full;
  if (!canon8(v.c_str(), true, &full) || !FsPath_IsDir(full)) {
    write_logf("[Lib] root does not exist, ignored: %s\n", v.c_str());
    return;
  }
  std::lock_guard<std::mutex> lk(g_lists.mu);
  // The canonical path is compared, so two spellings of one folder that canon8 resolves alike are
  // indexed once.
  for (const std::string& r : g_lists.roots)
    if (r == full) {
      write_logf("[Lib] root listed twice, indexed once: %s\n", v.c_str());
      return;
    }
  g_lists.roots.push_back(full);
}

// Unlike a root, a removal need not exist as a folder: there is no FsPath_IsDir test, so it may
// name a file or something now gone. A duplicate is dropped without a log line.
void add_exclude_line(const std::string& v) {
  std::string full;
  if (!valid_utf8(v) || !canon8(v.c_str(), false, &full)) return;
  std::lock_guard<std::mutex> lk(g_lists.mu);
  for (const std::string& e : g_lists.excl)
    if (e == full) return;
  if ((int)g_lists.excl.size() >= kLibMaxListEntries) {
    write_logf("[Lib] cannot record more removals, ignoring: %s\n", v.c_str());
    return;
  }
  g_lists.excl.push_back(full);
}

int find_in(const std::vector<std::string>& list, const std::string& s) {
  for (size_t i = 0; i < list.size(); i++)
    if (list[i] == s) return (int)i;
  return -1;
}

// Recursive count with three limits: stop_after, the entry budget and the deadline. The budget is
// shared through its pointer by the whole recursion, while the running count is passed in and
// returned. Returning false from the callback ends just the current listing; the parent then meets
// the same limit at its next entry and ends too.
int count_walk(const std::string& dir, int depth, int stop_after, int* budget,
               std::chrono::steady_clock::time_point deadline, const std::vector<std::string>& excl, int count) {
  if (depth >= kLibMaxDepth || count >= stop_after || *budget <= 0 || std::chrono::steady_clock::now() > deadline)
    return count;
  list_dir(dir, [&](const DirEntryInfo& e) {
    if (count >= stop_after) return false;
    // The decrement comes first, so a budget of 4000 lets 3999 entries through and stops at the
    // 4000th.
    if (--*budget <= 0 || std::chrono::steady_clock::now() > deadline) return false;
    if (excluded_in(excl, e.full)) return true;
    if (e.dir)
      count = count_walk(e.full, depth + 1, stop_after, budget, deadline, excl, count);
    else if (MusicLib_IsAudioName(e.name.c_str()))
      count++;
    return true;
  });
  return count;
}

}  // namespace

std::vector<std::string> lists_roots_copy() {
  std::lock_guard<std::mutex> lk(g_lists.mu);
  return g_lists.roots;
}

std::vector<std::string> lists_excl_copy() {
  std::lock_guard<std::mutex> lk(g_lists.mu);
  return g_lists.excl;
}

// Works on a list the caller supplies, so a walk can test thousands of entries against one copy
// without taking the lock for each.
bool excluded_in(const std::vector<std::string>& excl, const std::string& full) {
  for (const std::string& e : excl)
    if (!e.empty() && FsPath_Under(full, e)) return true;
  return false;
}

bool lists_is_excluded(const std::string& full) {
  std::lock_guard<std::mutex> lk(g_lists.mu);
  return excluded_in(g_lists.excl, full);
}

// Rebuilds both lists from the file. The lock is dropped after clearing because add_root_line and
// add_exclude_line take it per entry. If the file can be neither opened nor created, both lists
// stay empty.
void load_roots(const char* cfg_path, const char* default_root) {
  {
    std::lock_guard<std::mutex> lk(g_lists.mu);
    g_lists.roots.clear();
    g_lists.excl.clear();
  }
  lib_bump_generation();
  FILE* f = std::fopen(cfg_path, "r");
  if (!f) {
    if (write_template(cfg_path, default_root))
      write_logf("[Lib] wrote Library.cfg (editable) - it currently indexes %s\n",
           default_root && *default_root ? default_root : "nothing");
    // The new template is read back like a user's file, so the default root passes the same checks
    // as a hand-written one.
    f = std::fopen(cfg_path, "r");
    if (!f) return;
  }
  char line[kCfgLineMax];
  while (std::fgets(line, sizeof line, f)) {
    const char* p = skip_blanks(line);
    if (!*p || *p == '#' || *p == '\r' || *p == '\n') continue;
    std::string v;
    if (entry_value(p, "exclude=", &v)) {
      if (!v.empty()) add_exclude_line(v);
    } else if (entry_value(p, "root=", &v)) {
      if (!v.empty()) add_root_line(v);
    }
  }
  std::fclose(f);
  int roots = MusicLib_RootCount();
  if (roots == 0)
    write_log("[Lib] no usable roots in Library.cfg - the library will be empty\n");
  else
    write_logf("[Lib] %d root(s), %d exclude(s) loaded\n", roots, MusicLib_ExcludeCount());
}

int32_t MusicLib_RootCount() {
  std::lock_guard<std::mutex> lk(g_lists.mu);
  return (int32_t)g_lists.roots.size();
}

int32_t MusicLib_ExcludeCount() {
  std::lock_guard<std::mutex> lk(g_lists.mu);
  return (int32_t)g_lists.excl.size();
}

// Returns a copy, since the list may change once the lock is released. An index outside the list
// gives an empty string.
std::string MusicLib_RootAt(int32_t i) {
  std::lock_guard<std::mutex> lk(g_lists.mu);
  return i >= 0 && (size_t)i < g_lists.roots.size() ? g_lists.roots[(size_t)i] : std::string();
}

std::string MusicLib_ExcludeAt(int32_t i) {
  std::lock_guard<std::mutex> lk(g_lists.mu);
  return i >= 0 && (size_t)i < g_lists.excl.size() ? g_lists.excl[(size_t)i] : std::string();
}

std::vector<std::string> MusicLib_Roots() { return lists_roots_copy(); }

int32_t MusicLib_RootAtGen(int32_t i, int32_t gen, std::string* out) {
  // Cleared first, so a refused call leaves no old text behind. If the caller listed the roots at
  // generation 7 and one was removed since, the generation is now 8 and the index is refused
  // instead of naming another folder.
  if (out) out->clear();
  // Root changes advance the generation while holding the list lock, so a
  // matching generation read under it names the list the caller saw.
  std::lock_guard<std::mutex> lk(g_lists.mu);
  if (gen != MusicLib_GetGeneration() || i < 0 || (size_t)i >= g_lists.roots.size()) return 0;
  if (out) *out = g_lists.roots[(size_t)i];
  return 1;
}

int32_t MusicLib_IsExcluded(const char* path) {
  std::string c;
  // A path that canon8 rejects is reported as not excluded.
  if (!canon8(path, false, &c)) return 0;
  return lists_is_excluded(c) ? 1 : 0;
}

int32_t MusicLib_CountMusic(const char* dir, int32_t stop_after) {
  if (!dir || !*dir || std::strlen(dir) > kLibPathMax || !FsPath_IsDir(dir)) return 0;
  // Zero or a negative limit means "is there at least one". The result does not exceed stop_after,
  // and it is a lower bound when the 4000-entry budget or the 300 ms deadline ends the walk.
  if (stop_after <= 0) stop_after = 1;
  int budget = 4000;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  return count_walk(dir, 0, stop_after, &budget, deadline, lists_excl_copy(), 0);
}

int32_t MusicLib_AddRoot(const char* dir) {
  if (!lib_started()) return fail("library not started");
  if (!dir || !*dir) return fail("no folder given");
  std::string c;
  if (!canon8(dir, true, &c)) return fail("bad path");
  if (!FsPath_IsDir(c)) return fail("folder does not exist");
  if (find_in(lists_roots_copy(), c) >= 0) return fail("already in the library");
  // The walk applies the removal list, so a zero can also come from a removal covering the folder;
  // the second test picks the message that fits.
  if (MusicLib_CountMusic(c.c_str(), 1) == 0)
    return fail(lists_is_excluded(c) ? "that folder is in the removal list" : "no music in that folder");
  {
    std::lock_guard<std::mutex> lk(g_lists.mu);
    // The limit is tested under the same lock as the push, so two callers cannot both take the
    // last place.
    if ((int)g_lists.roots.size() >= kLibMaxListEntries) return fail("too many folders");
    g_lists.roots.push_back(c);
    // Inside the lock because MusicLib_RootAtGen compares generation and index under it.
    lib_bump_generation();
  }
  return after_mutation();
}

// Takes `path` out of one list (order kept). A root whose folder is gone no
// longer resolves, so the path's text is matched as well.
static int32_t remove_entry(std::vector<std::string>& list, const char* path, bool resolve_leaf, const char* missing) {
  if (!lib_started()) return fail("library not started");
  std::string c, lex;
  if (!canon8(path, resolve_leaf, &c)) return fail("bad path");
  {
    std::lock_guard<std::mutex> lk(g_lists.mu);
    int i = find_in(list, c);
    // Roots are stored resolved. When the resolved form is not listed, the unresolved text gets a
    // second try; for removals resolve_leaf is false and the first lookup already used that form.
    if (i < 0 && resolve_leaf && canon8(path, false, &lex)) i = find_in(list, lex);
    if (i < 0) return fail(missing);
    list.erase(list.begin() + i);
    // The list's address tells roots from removals. Only root indexes are checked against the
    // generation here, so a removal leaves it alone.
    if (&list == &g_lists.roots) lib_bump_generation();
  }
  return after_mutation();
}

int32_t MusicLib_RemoveRoot(const char* dir) { return remove_entry(g_lists.roots, dir, true, "not a library folder"); }

int32_t MusicLib_AddExclude(const char* path) {
  if (!lib_started()) return fail("library not started");
  if (!path || !*path) return fail("no path given");
  std::string c;
  if (!canon8(path, false, &c)) return fail("bad path");
  std::string as_dir;
  // Roots are stored with the last component resolved and removals without, so the path is
  // canonicalised both ways, each form for its own list.
  bool is_root = canon8(path, true, &as_dir) && find_in(lists_roots_copy(), as_dir) >= 0;
  {
    std::lock_guard<std::mutex> lk(g_lists.mu);
    if (find_in(g_lists.excl, c) >= 0) return fail("already removed");
    if ((int)g_lists.excl.size() >= kLibMaxListEntries) return fail("too many removals");
  }
  // Excluding a whole root takes it off the root list instead of adding a removal. The call sits
  // between the two locked blocks because it locks g_lists.mu itself.
  if (is_root) return MusicLib_RemoveRoot(as_dir.c_str());
  {
    std::lock_guard<std::mutex> lk(g_lists.mu);
    g_lists.excl.push_back(c);
  }
  return after_mutation();
}

int32_t MusicLib_RemoveExclude(const char* path) {
  return remove_entry(g_lists.excl, path, false, "not in the removal list");
}
