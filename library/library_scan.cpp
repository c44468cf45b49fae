// The scan: walk the roots, take unchanged files from the tag cache and read
// the others, save embedded pictures of cover-less folders, group tracks into
// albums, pick covers, swap the index in. Plus start, stop and rescan.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_set>

#include "base/process_log.h"
#include "library/music_library_internal.h"
#include "platform/file_replace.h"

namespace {

// Runs the library scan on one background thread and publishes its result as a whole index.
// MusicLib_Start loads the lists and the tag cache, then starts the thread; run_one_scan walks the
// roots to a file list, build_index turns it into sorted tracks and albums, and lib_install_index
// swaps that in. A rescan asked for during a scan sets a flag that scan_thread checks before it
// ends. The running scan uses g_cache without a lock, so the cache is loaded before the thread
// starts and saved and freed by MusicLib_Stop after the thread has ended.
const char* const kAudioExts[] = {".wav", ".mp3",  ".ogg", ".oga", ".flac", ".aac", ".m4a",    ".wma",
                                  ".ape", ".wv",   ".alac", ".aiff", ".aif", ".dsf", ".dff",    ".dsd",
                                  ".mod", ".xm",   ".s3m", ".it",   ".tak", ".tta", ".mpc",    ".opus",
                                  ".m4b", ".dsdiff", ".cda", ".w64", ".rf64", ".dts"};

const char* const kImageExts[] = {".jpg", ".jpeg", ".png", ".webp", ".bmp", ".gif"};

// Start/stop/rescan sequence: the flags change together under g_scan_mu, so
// a rescan request either reaches the scan that is ending or starts a new
// one, and Stop always waits for the thread that is current.
std::mutex g_scan_mu;
// Signalled when g_scanning drops to 0; MusicLib_Stop waits on it.
std::condition_variable g_scan_cv;
// Stays joinable after its scan ends, until the next start or MusicLib_Stop joins it.
std::thread g_thread;                 // g_scan_mu
std::atomic<int> g_started{0};
std::atomic<int> g_scanning{0};       // written under g_scan_mu
// Polled between files, directory entries and albums, so a scan ends at the next such point, not
// in the middle of a tag read.
std::atomic<int> g_stop_flag{0};
std::atomic<int> g_rescan_wanted{0};  // written under g_scan_mu
// The total is known once the walk is over. Done counts the tracks kept, so a file whose tags
// cannot be read leaves it below the total; reused is the part of done that came from the cache.
std::atomic<int32_t> g_progress_total{0}, g_progress_done{0}, g_progress_reused{0};

std::mutex g_dirs_mu;  // the two folder paths below, read by other threads
std::string g_cover_dir;
// Once a folder is in here, its other files are read without asking for their pictures. The list
// outlives a single scan and stops growing at kLibCoverDoneMax; folders beyond that are simply
// asked again.
std::vector<std::string> g_cover_done;  // [scan] folders given a saved picture this run

int stop_wait_ms() {
  const char* v = std::getenv("SONAVEIL_LIB_STOP_MS");
  // An unset, empty, non-numeric, zero or negative value all end up as the 30000 ms default.
  int ms = v && *v ? std::atoi(v) : 0;
  return ms > 0 ? ms : 30000;
}

bool has_ext_in(const char* name, const char* const* exts, size_t n) {
  // The last dot decides, and the compared text includes it: "a.b.MP3" is tested as ".MP3". A name
  // that ends in a dot has no extension.
  const char* dot = std::strrchr(name, '.');
  if (!dot || !dot[1]) return false;
  for (size_t i = 0; i < n; i++)
    if (strcasecmp(dot, exts[i]) == 0) return true;
  return false;
}

bool stopping() { return g_stop_flag.load() != 0; }

// Depth-first walk that appends to found. The set and the capped flag are shared by all levels and
// roots, because a false from the callback ends one listing only and each parent must see the
// reason for itself. list_dir keeps its directory open during the callback, so there is one open
// directory per level, bounded by kLibMaxDepth.
void walk_dir(const std::string& dir, int depth, const std::vector<std::string>& excl,
              std::vector<FoundFile>* found, std::unordered_set<std::string>* seen, bool* capped) {
  if (*capped || stopping() || depth >= kLibMaxDepth) return;
  list_dir(dir, [&](const DirEntryInfo& e) {
    if (stopping() || *capped) return false;
    // Tested before descending, so a removed folder is skipped with all its contents and is not
    // opened.
    if (excluded_in(excl, e.full)) return true;
    if (e.dir) {
      walk_dir(e.full, depth + 1, excl, found, seen, capped);
      return true;
    }
    // CacheTable::put cuts paths to kLibPathMax, so a longer one would be stored under a key that
    // a lookup by the full path misses.
    if (!MusicLib_IsAudioName(e.name.c_str()) || e.full.size() > kLibPathMax) return true;
    // A root listed inside another root meets its files twice: index once.
    if (seen->count(e.full)) return true;
    // The flag goes up when one more file turns up after the list is full, so exactly
    // kLibMaxTracks files do not count as capped.
    if ((int)found->size() >= kLibMaxTracks) {
      *capped = true;
      return false;
    }
    seen->insert(e.full);
    found->push_back(FoundFile{e.full, e.size, e.mtime});
    return true;
  });
}

// Tracks with equal keys form one album. Artist "ABBA" with album "Gold" gives "A|abba|gold"; an
// untagged file in /m/Mix gives "F|/m/Mix". The prefix keeps a tag key from equalling a folder key
// and sorts tagged albums first. The artist is part of the key, so equal titles by two artists
// stay apart.
std::string album_key(const TrackRec& t) {
  std::string k;
  if (!t.album.empty()) {
    // Tags that differ only in ASCII letter case form one album; folders
    // compare exactly, as paths do.
    k = "A|" + t.artist + "|" + t.album;
    // Starts after the "A|" prefix. Bytes of multi-byte UTF-8 characters are 0x80 or above, so
    // this loop leaves them unchanged.
    for (size_t i = 2; i < k.size(); i++)
      if (k[i] >= 'A' && k[i] <= 'Z') k[i] = (char)(k[i] - 'A' + 'a');
  } else {
    k = "F|" + FsPath_Folder(t.path);
  }
  return utf8_cut_to(k, kLibPathMax);
}

std::string cover_dir_copy() {
  std::lock_guard<std::mutex> lk(g_dirs_mu);
  return g_cover_dir;
}

// A folder's pictures from one listing: the cover by name (as
// MusicLib_FolderCover picks it) and the first picture file by name (byte
// order, dot-files included) for when there is none.
struct FolderPics {
  std::string cover, first_image;
};

// Lists the folder once and answers later name lookups from memory. A folder that cannot be opened
// gives two empty paths.
FolderPics folder_pics_read(const std::string& folder) {
  FolderPics p;
  std::unordered_map<std::string, bool> names;  // picture-like names: a file?
  const std::string base = folder == "/" ? folder : folder + "/";
  DIR* d = opendir(folder.c_str());
  if (!d) return p;
  std::string first;
  while (dirent* de = readdir(d)) {
    const char* n = de->d_name;
    if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
    const char* dot = std::strrchr(n, '.');
    if (!dot || std::strlen(dot) > 15 || !has_ext_in(n, kImageExts, std::size(kImageExts))) continue;
    bool file = de->d_type == DT_REG, regular = file;
    // For links, and on file systems that report no type, the directory entry does not say what
    // the name leads to, so stat follows it. Here "file" means anything but a folder, while
    // "regular" is stricter and is what the fallback picture needs.
    if (de->d_type == DT_LNK || de->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = stat((base + n).c_str(), &st) == 0 && S_ISREG(st.st_mode);
      file = regular || (stat((base + n).c_str(), &st) == 0 && !S_ISDIR(st.st_mode));
    }
    names.emplace(n, file);
    // Keeping the smallest name makes the choice independent of the order readdir returns. Byte
    // order puts "B.jpg" (0x42) before "a.png" (0x61).
    if (regular && (first.empty() || std::strcmp(n, first.c_str()) < 0)) first = n;
  }
  closedir(d);
  p.cover = folder_cover_pick(folder, [&](const std::string& name) {
    auto it = names.find(name);
    return it != names.end() && it->second;
  });
  if (!first.empty() && base.size() + first.size() <= kLibPathMax) p.first_image = base + first;
  return p;
}

// One disk listing per folder for the life of the memo. The returned reference stays valid while
// more folders are added, since unordered_map does not move its elements on a rehash.
const FolderPics& folder_pics(const std::string& folder, std::unordered_map<std::string, FolderPics>* memo) {
  auto it = memo->find(folder);
  if (it == memo->end()) it = memo->emplace(folder, folder_pics_read(folder)).first;
  return it->second;
}

// Stores the embedded picture under the hash of the track's path, eight hex digits and the
// extension, so hash 0x1A2B with "jpg" becomes 00001A2B.jpg. cached_picture rebuilds the same name
// later. A file already there counts as saved and is not written again.
bool save_picture(const std::string& track_path, const TagRead& tags) {
  std::string dir = cover_dir_copy();
  if (dir.empty() || tags.picture.empty()) return false;
  char name[32];
  std::snprintf(name, sizeof name, "%08X.%s", cover_name_hash(track_path), tags.picture_ext);
  std::string file = dir + "/" + name;
  if (FsPath_IsFile(file)) return true;
  return File_ReplaceWith(file, [&](FILE* f) {
           return std::fwrite(tags.picture.data(), 1, tags.picture.size(), f) == tags.picture.size();
         }) == FILE_REPLACE_OK;
}

std::string cached_picture(const std::string& track_path) {
  std::string dir = cover_dir_copy();
  if (dir.empty()) return "";
  // The cache records that a picture was saved but not its extension, so the candidates are tried
  // in turn.
  static const char* const kExts[] = {"jpg", "png", "bmp", "webp", "img"};
  char name[32];
  for (const char* ext : kExts) {
    std::snprintf(name, sizeof name, "%08X.%s", cover_name_hash(track_path), ext);
    std::string file = dir + "/" + name;
    if (FsPath_IsFile(file)) return file;
  }
  return "";
}

bool folder_in(const std::vector<std::string>& list, const std::string& folder) {
  return std::find(list.begin(), list.end(), folder) != list.end();
}

void run_one_scan() {
  // The lists are fixed for this run. A change made meanwhile is picked up by the further run that
  // scan_after_mutation requests.
  std::vector<std::string> roots = lists_roots_copy(), excl = lists_excl_copy();
  write_logf("[Lib] scan started (%d root(s))\n", (int)roots.size());
  std::vector<FoundFile> found;
  if (walk_roots(roots, excl, &found)) write_logf("[Lib] hit the %d track cap - indexing stopped early\n", kLibMaxTracks);
  g_progress_done = 0;
  g_progress_reused = 0;
  g_progress_total = (int32_t)found.size();
  while (g_scan_hold.load() && !stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  LibIndex built;
  bool ok = build_index(found, &built);
  std::vector<FoundFile>().swap(found);
  // A cancelled or failed build returns before the install, so the previous index stays in use.
  if (!ok || stopping()) {
    if (stopping())
      write_log("[Lib] scan cancelled\n");
    else
      write_logf("[Lib] scan failed: %s\n", MusicLib_LastError());
    return;
  }
  // Counted before the move, which leaves built without usable contents.
  int tracks = (int)built.tracks.size(), albums = (int)built.albums.size();
  lib_install_index(std::move(built));
  cache_save();
  write_logf("[Lib] scan done: %d tracks, %d albums, %d from cache (gen %d)\n", tracks, albums, g_progress_reused.load(),
       MusicLib_GetGeneration());
}

void scan_thread() {
  for (;;) {
    run_one_scan();
    std::lock_guard<std::mutex> lk(g_scan_mu);
    // Taking the request clears it, so several requests during one scan lead to one more run.
    if (!stopping() && g_rescan_wanted.exchange(0)) {
      write_log("[Lib] rescan requested during the last scan - running again\n");
      continue;
    }
    g_scanning = 0;
    g_scan_cv.notify_all();
    return;
  }
}

// With g_scan_mu held and no scan running.
bool start_scan_locked() {
  // The join cannot deadlock although g_scan_mu is held: the thread set g_scanning to 0 under this
  // mutex and needs it no more. It is required, because assigning to a joinable std::thread
  // terminates the program.
  if (g_thread.joinable()) g_thread.join();  // it has finished: scanning is 0
  g_stop_flag = 0;
  // Set before the thread exists, so a waiter cannot mistake the start for an idle state; undone
  // if the thread cannot be created.
  g_scanning = 1;
  try {
    g_thread = std::thread(scan_thread);
  } catch (...) {
    g_scanning = 0;
    return false;
  }
  return true;
}

// Creates each leading part in turn: "/a/b" gives an empty part, which is skipped, then "/a", then
// "/a/b". EEXIST is accepted, but it is also reported for a plain file of that name, so the final
// test checks for a real folder.
bool make_dirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return FsPath_IsDir(path);
}

}  // namespace

// While non-zero, a scan pauses between the walk and the build, checking every 2 ms; a stop
// request ends the pause.
std::atomic<int> g_scan_hold{0};

bool MusicLib_IsAudioName(const char* name) { return name && has_ext_in(name, kAudioExts, std::size(kAudioExts)); }

// Calls fn for each visible folder and regular file until fn returns false. The result is false
// only if the directory cannot be opened; an early end by fn still gives true. The same
// DirEntryInfo is refilled for each entry, so fn must copy what it keeps.
bool list_dir(const std::string& dir, const std::function<bool(const DirEntryInfo&)>& fn) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  // On success the DIR owns the descriptor and closedir closes it; on failure it still has to be
  // closed here.
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return false;
  }
  DirEntryInfo e;
  std::string base = dir == "/" ? dir : dir + "/";
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] == '.') continue;  // ".", "..", and hidden names
    struct stat st;
    bool link = de->d_type == DT_LNK;
    if (de->d_type == DT_UNKNOWN) {
      // Looks at the name itself without following it, since the following stat below would hide
      // that it is a link.
      if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      link = S_ISLNK(st.st_mode);
    }
    if (de->d_type == DT_DIR) {
      e.dir = true;
      e.size = e.mtime = 0;
    } else {
      // Follows links, so a linked audio file reports its target's size and time, and a change to
      // the target is noticed by the cache check.
      if (fstatat(dfd, de->d_name, &st, 0) != 0) continue;  // a broken link
      if (S_ISDIR(st.st_mode)) {
        if (link) continue;  // links to folders could loop
        e.dir = true;
        e.size = e.mtime = 0;
      } else if (S_ISREG(st.st_mode)) {
        e.dir = false;
        e.size = (int64_t)st.st_size;
        // Same unit as in the cache, 100 ns steps since 1601: 1 s and 500 ns of Unix time give
        // 116444736010000005.
        e.mtime = filetime_from_unix((int64_t)st.st_mtim.tv_sec, (int64_t)st.st_mtim.tv_nsec);
      } else {
        continue;
      }
    }
    e.name = de->d_name;
    e.full = base + e.name;
    if (!fn(e)) break;
  }
  closedir(d);
  return true;
}

bool walk_roots(const std::vector<std::string>& roots, const std::vector<std::string>& excl,
                std::vector<FoundFile>* found) {
  bool capped = false;
  std::unordered_set<std::string> seen;
  for (const std::string& r : roots) {
    if (stopping() || capped) break;
    walk_dir(r, 0, excl, found, &seen, &capped);
  }
  return capped;
}

// Builds the index in three steps: one track per readable file, a sort that brings each album's
// tracks together, then a cover per album. It returns false on a stop request or when the first
// reservation runs out of memory. No files is a success with an empty index, which replaces the
// old one.
bool build_index(const std::vector<FoundFile>& found, LibIndex* out) {
  *out = LibIndex();
  if (found.empty()) return true;
  // The key is stored beside the index so that it is built once per track and not in each
  // comparison.
  struct SortItem {
    int32_t idx;
    std::string key;
  };
  std::vector<SortItem> items;
  std::unordered_map<std::string, FolderPics> cover_memo;
  try {
    out->tracks.reserve(found.size());
    items.reserve(found.size());
  } catch (...) {
    lib_set_error("out of memory");
    return false;
  }
  for (const FoundFile& f : found) {
    if (stopping()) return false;
    TrackRec t;
    t.path = f.path;
    const CacheEntry* hit = g_cache.find(f.path);
    // Size and time must both match; a difference in either makes the file be read again.
    if (hit && hit->size == f.size && hit->mtime == f.mtime) {
      t.title = hit->title;
      t.artist = hit->artist;
      t.album = hit->album;
      t.track_no = hit->track_no;
      t.disc_no = hit->disc_no;
      t.duration_ms = hit->duration_ms;
      g_progress_reused++;
    } else {
      std::string folder = FsPath_Folder(f.path);
      // A picture is requested only where the folder has no cover by name and none was saved for
      // it yet.
      bool want_pic = folder_pics(folder, &cover_memo).cover.empty() && !folder_in(g_cover_done, folder);
      TagRead tags;
      if (!tags_read(f.path, want_pic, &tags)) {
        write_logf("[Lib] cannot read tags, skipped: %s\n", f.path.c_str());
        // Skipped without updating the cache, so the next scan tries this file again.
        continue;
      }
      int32_t has_cover = 0;
      if (want_pic && !tags.picture.empty() && save_picture(f.path, tags)) {
        has_cover = 1;
        if ((int)g_cover_done.size() < kLibCoverDoneMax) g_cover_done.push_back(folder);
      }
      // Null when the table is full; the track is then indexed but not cached. The fields are
      // copied here because the strings are moved into the track just below.
      if (CacheEntry* e = g_cache.put(f.path)) {
        e->size = f.size;
        e->mtime = f.mtime;
        e->title = tags.title;
        e->artist = tags.artist;
        e->album = tags.album;
        e->track_no = tags.track_no;
        e->disc_no = tags.disc_no;
        e->duration_ms = tags.duration_ms;
        e->has_cover = has_cover;
      }
      t.title = std::move(tags.title);
      t.artist = std::move(tags.artist);
      t.album = std::move(tags.album);
      t.track_no = tags.track_no;
      t.disc_no = tags.disc_no;
      t.duration_ms = tags.duration_ms;
    }
    // Applied after both branches, as the cache keeps the empty title from the tags. "01
    // Intro.flac" becomes "01 Intro".
    if (t.title.empty()) {
      std::string leaf = utf8_cut_to(FsPath_Leaf(t.path), kLibTextMax);
      size_t dot = leaf.rfind('.');
      t.title = dot == std::string::npos ? leaf : leaf.substr(0, dot);
    }
    // The id is the position in tracks, so skipped files leave no gaps. The key and the path entry
    // are made from t before it is moved.
    int32_t id = (int32_t)out->tracks.size();
    items.push_back(SortItem{id, album_key(t)});
    out->by_path.emplace(t.path, id);
    out->tracks.push_back(std::move(t));
    g_progress_done++;
  }
  if (out->tracks.empty()) return true;
  const std::vector<TrackRec>& tr = out->tracks;
  // The key groups albums; disc, track number, title and path then order the tracks inside one.
  // The index as the last test gives two different items a fixed order even if all else is equal.
  std::sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
    if (int c = a.key.compare(b.key)) return c < 0;
    const TrackRec &x = tr[(size_t)a.idx], &y = tr[(size_t)b.idx];
    if (x.disc_no != y.disc_no) return x.disc_no < y.disc_no;
    if (x.track_no != y.track_no) return x.track_no < y.track_no;
    if (int c = fold_cmp(x.title, y.title)) return c < 0;
    if (int c = x.path.compare(y.path)) return c < 0;
    return a.idx < b.idx;
  });
  out->order.reserve(items.size());
  const std::string* prev = nullptr;
  for (const SortItem& it : items) {
    if (!prev || it.key != *prev) {
      // Tracks sorted after the last allowed album stay in tracks and by_path but get no place in
      // order.
      if ((int)out->albums.size() >= kLibMaxAlbums) break;
      out->starts.push_back((int32_t)out->order.size());
      AlbumRec a;
      // Spellings that differ in letter case share an album, which takes its name and artist from
      // the track sorted first.
      const TrackRec& first = tr[(size_t)it.idx];
      if (!first.album.empty()) {
        a.name = first.album;
        a.artist = first.artist;
      } else {
        a.name = utf8_cut_to(FsPath_Leaf(FsPath_Folder(first.path)), kLibTextMax);
      }
      out->albums.push_back(std::move(a));
      prev = &it.key;
    }
    out->tracks[(size_t)it.idx].album_id = (int32_t)out->albums.size() - 1;
    out->albums.back().track_count++;
    out->order.push_back(it.idx);
  }
  // Closing bound, so album a covers order[starts[a]] up to but not including order[starts[a +
  // 1]]. Albums of 3 and 2 tracks give starts 0, 3, 5.
  out->starts.push_back((int32_t)out->order.size());
  for (size_t a = 0; a < out->albums.size(); a++) {
    if (stopping()) return false;
    int32_t b = out->starts[a], e = out->starts[a + 1];
    // The folder of the album's first track stands for the album, even if its tracks are spread
    // over several folders.
    std::string folder = FsPath_Folder(tr[(size_t)out->order[(size_t)b]].path);
    const FolderPics& pics = folder_pics(folder, &cover_memo);
    std::string cover = pics.cover.empty() ? pics.first_image : pics.cover;
    // Last choice after a cover by name and the first picture file: the first track whose saved
    // picture is still on disk. If that file is gone the path is empty and the search goes on.
    for (int32_t i = b; cover.empty() && i < e; i++) {
      const std::string& p = tr[(size_t)out->order[(size_t)i]].path;
      const CacheEntry* c = g_cache.find(p);
      if (c && c->has_cover) cover = cached_picture(p);
    }
    out->albums[a].cover_path = cover;
  }
  return true;
}

bool lib_started() { return g_started.load() != 0; }

void scan_after_mutation() {
  if (lib_started()) MusicLib_Rescan();
}

std::string MusicLib_CoverDir() { return cover_dir_copy(); }

int32_t MusicLib_Start(const char* cfg_path, const char* cache_dir, const char* default_root) {
  if (g_started.load()) return 1;
  if (!cfg_path || !cache_dir) {
    lib_set_error("bad arguments");
    return 0;
  }
  int expected = 0;
  // The exchange lets just one of two simultaneous callers go on to load the lists and start the
  // thread.
  if (!g_started.compare_exchange_strong(expected, 1)) return 1;
  g_cfg_path_used = utf8_cut_to(cfg_path, kLibPathMax);
  g_cache_dir = utf8_cut_to(cache_dir, kLibPathMax);
  std::string covers = g_cache_dir + "/covers";
  make_dirs(g_cache_dir);
  make_dirs(covers);
  {
    std::lock_guard<std::mutex> lk(g_dirs_mu);
    // An empty path switches saved pictures off: save_picture then fails and cached_picture finds
    // nothing, while the scan goes on.
    g_cover_dir = FsPath_IsDir(covers) ? covers : std::string();
  }
  load_roots(g_cfg_path_used.c_str(), default_root);
  cache_load(g_cache_dir);
  std::lock_guard<std::mutex> lk(g_scan_mu);
  g_rescan_wanted = 0;
  if (!start_scan_locked()) {
    lib_set_error("cannot start the library scan thread");
    g_cache.clear();
    // Cleared again so that a later MusicLib_Start can try once more.
    g_started = 0;
    return 0;
  }
  return 1;
}

void MusicLib_Stop() {
  if (!g_started.load()) return;
  std::unique_lock<std::mutex> lk(g_scan_mu);
  // The flag and the dropped request change under the mutex, so scan_thread cannot begin another
  // run after this. The waits below release the mutex, which the thread needs to clear g_scanning.
  g_stop_flag = 1;
  g_rescan_wanted = 0;
  int ms = stop_wait_ms();
  if (!g_scan_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return g_scanning.load() == 0; })) {
    // A tag read can block (an unreachable network mount). The thread still
    // uses the cache and builds an index: never free them under it.
    write_logf("[Lib] scan thread still busy after %d ms - waiting for it to end\n", ms);
    g_scan_cv.wait(lk, [] { return g_scanning.load() == 0; });
  }
  if (g_thread.joinable()) g_thread.join();
  lk.unlock();
  // Runs after the join, when nothing else changes the cache, and keeps the tags a cancelled scan
  // had already read.
  if (!g_cache_dir.empty()) cache_save();
  lib_clear_index();
  g_cache.clear();
  // Cleared last: until then MusicLib_Start returns at once and cannot refill the cache while it
  // is being freed.
  g_started = 0;
}

// Returns 1 both when a scan was started and when the request was left for the running one. It
// returns 0 if the library is not started or the thread cannot be created.
int32_t MusicLib_Rescan() {
  if (!g_started.load()) return 0;
  std::lock_guard<std::mutex> lk(g_scan_mu);
  if (g_scanning.load()) {
    g_rescan_wanted = 1;
    return 1;
  }
  return start_scan_locked() ? 1 : 0;
}

int32_t MusicLib_IsScanning() { return g_scanning.load(); }

// Null pointers are skipped. The three values are loaded one after another, so they may come from
// slightly different moments of a running scan.
void MusicLib_GetProgress(int32_t* total, int32_t* done, int32_t* reused) {
  if (total) *total = g_progress_total.load();
  if (done) *done = g_progress_done.load();
  if (reused) *reused = g_progress_reused.load();
}
