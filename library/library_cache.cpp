// The tag cache (index.bin): per audio file read, its size, last-write time,
// tags, length and whether its embedded picture was saved, so a rescan opens
// only new or changed files.
//
// index.bin: the 8 bytes "ZORLIB01", then records to the end of the file, all
// integers little-endian, no padding:
//   u16 path length (1..511), path bytes, i64 size, i64 mtime (FILETIME),
//   u16 title length (0..255), title, u16 artist length, artist,
//   u16 album length, album, i32 track_no, i32 disc_no, i64 duration_ms,
//   i32 has_cover (0 or 1).
// No count and no checksum: a reader keeps every complete record before the
// first short or malformed one.
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/process_log.h"
#include "library/music_library_internal.h"

CacheTable g_cache;
std::string g_cache_dir;

namespace {

const char kMagic[8] = {'Z', 'O', 'R', 'L', 'I', 'B', '0', '1'};

// Buffered little-endian reader over a FILE*.
struct Reader {
  FILE* f;
  unsigned char buf[65536];
  size_t pos = 0, len = 0;

  bool fill(size_t need) {
    if (len - pos >= need) return true;
    std::memmove(buf, buf + pos, len - pos);
    len -= pos;
    pos = 0;
    while (len < need) {
      size_t n = std::fread(buf + len, 1, sizeof buf - len, f);
      if (n == 0) return false;
      len += n;
    }
    return true;
  }
  bool bytes(void* out, size_t n) {
    if (n > sizeof buf || !fill(n)) return false;
    std::memcpy(out, buf + pos, n);
    pos += n;
    return true;
  }
  bool u16(uint32_t* v) {
    unsigned char b[2];
    if (!bytes(b, 2)) return false;
    *v = (uint32_t)b[0] | ((uint32_t)b[1] << 8);
    return true;
  }
  bool u32(uint32_t* v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    *v = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
    return true;
  }
  bool i32(int32_t* v) {
    uint32_t u;
    if (!u32(&u)) return false;
    *v = (int32_t)u;
    return true;
  }
  bool i64(int64_t* v) {
    uint32_t lo, hi;
    if (!u32(&lo) || !u32(&hi)) return false;
    *v = (int64_t)(((uint64_t)hi << 32) | lo);
    return true;
  }
  bool text(size_t max, std::string* out) {
    uint32_t n;
    if (!u16(&n) || n > max) return false;
    out->resize(n);
    return n == 0 || bytes(out->data(), n);
  }
};

void put_u16(std::string& s, uint32_t v) {
  s.push_back((char)(v & 0xFF));
  s.push_back((char)((v >> 8) & 0xFF));
}
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back((char)((v >> (8 * i)) & 0xFF));
}
void put_i64(std::string& s, int64_t v) {
  put_u32(s, (uint32_t)((uint64_t)v & 0xFFFFFFFFu));
  put_u32(s, (uint32_t)((uint64_t)v >> 32));
}
void put_text(std::string& s, const std::string& t, size_t max) {
  std::string c = utf8_cut_to(t, max);
  put_u16(s, (uint32_t)c.size());
  s += c;
}

}  // namespace

CacheEntry* CacheTable::put(const std::string& path) {
  changed = true;
  auto it = by_path.find(path);
  if (it != by_path.end()) return &v[it->second];
  if ((int)v.size() >= kLibCacheMax) return nullptr;
  CacheEntry e;
  e.path = utf8_cut_to(path, kLibPathMax);
  by_path.emplace(e.path, v.size());
  v.push_back(std::move(e));
  return &v.back();
}

const CacheEntry* CacheTable::find(const std::string& path) const {
  auto it = by_path.find(path);
  return it == by_path.end() ? nullptr : &v[it->second];
}

void CacheTable::clear() {
  changed = false;
  std::vector<CacheEntry>().swap(v);
  std::unordered_map<std::string, size_t>().swap(by_path);
}

int64_t filetime_from_unix(int64_t sec, int64_t nsec) { return (sec + 11644473600LL) * 10000000LL + nsec / 100; }

uint32_t cover_name_hash(const std::string& path) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : path) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

int cache_read_file(const std::string& path, CacheTable* into) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  auto r = std::make_unique<Reader>();
  r->f = f;
  char magic[8];
  if (!r->bytes(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) {
    std::fclose(f);
    return -2;
  }
  int stored = 0;
  for (;;) {
    CacheEntry e;
    uint32_t plen;
    if (!r->u16(&plen) || plen == 0 || plen > kLibPathMax) break;
    e.path.resize(plen);
    if (!r->bytes(e.path.data(), plen)) break;
    int32_t cover;
    if (!r->i64(&e.size) || !r->i64(&e.mtime) || !r->text(kLibTextMax, &e.title) ||
        !r->text(kLibTextMax, &e.artist) || !r->text(kLibTextMax, &e.album) || !r->i32(&e.track_no) ||
        !r->i32(&e.disc_no) || !r->i64(&e.duration_ms) || !r->i32(&cover))
      break;
    // A path with a NUL inside could never match a file; the record is bad.
    if (e.path.find('\0') != std::string::npos) break;
    e.has_cover = cover != 0 ? 1 : 0;
    CacheEntry* slot = into->put(e.path);
    if (!slot) break;
    *slot = std::move(e);
    stored++;
  }
  std::fclose(f);
  return stored;
}

int cache_write_file(const std::string& path, const CacheTable& t) {
  return lib_replace_file(path, [&](FILE* f) {
    if (std::fwrite(kMagic, 1, 8, f) != 8) return false;
    std::string rec;
    for (const CacheEntry& e : t.v) {
      rec.clear();
      put_text(rec, e.path, kLibPathMax);
      put_i64(rec, e.size);
      put_i64(rec, e.mtime);
      put_text(rec, e.title, kLibTextMax);
      put_text(rec, e.artist, kLibTextMax);
      put_text(rec, e.album, kLibTextMax);
      put_u32(rec, (uint32_t)e.track_no);
      put_u32(rec, (uint32_t)e.disc_no);
      put_i64(rec, e.duration_ms);
      put_u32(rec, e.has_cover ? 1u : 0u);
      if (std::fwrite(rec.data(), 1, rec.size(), f) != rec.size()) return false;
    }
    return true;
  }, "cannot write the library cache", "cannot replace the library cache");
}

void cache_load(const std::string& dir) {
  g_cache.clear();
  int n = cache_read_file(dir + "/index.bin", &g_cache);
  if (n == -2) {
    g_cache.clear();
    write_log("[Lib] cache is from another version - rebuilding\n");
  } else if (n >= 0) {
    write_logf("[Lib] cache loaded: %d entries\n", n);
  }
  g_cache.changed = false;  // as the file holds it
}

int cache_save() {
  if (g_cache_dir.empty()) return 0;
  // A scan that read every file from the cache leaves the file as it is.
  if (!g_cache.changed) return 1;
  if (!cache_write_file(g_cache_dir + "/index.bin", g_cache)) return 0;
  g_cache.changed = false;
  return 1;
}
