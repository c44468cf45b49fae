// Text normalisation, embedded covers and tags of local files.
#include "renderers/tag_reader.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Largest image file, in bytes, that read_whole_file accepts.
constexpr long kCoverFileMax = 1048576;
// The size field of an ID3v2 tag can declare up to 268435455 bytes; this limit bounds the
// allocation made from it.
constexpr uint32_t kId3TagMax = 16777216;
// Bytes of one WAV value that are read; the rest of a longer value is skipped in the file.
constexpr size_t kWavValueMax = 2048;

// Windows-1252 in 0x80..0x9F; the other bytes are Latin-1. The five bytes
// the code page leaves undefined map to the C1 controls of the same value.
constexpr uint16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// NUL counts as blank because fixed-size fields are often padded with it.
bool is_trailing_blank(uint32_t c) { return c == 0x00 || c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20; }

// UTF-8 writer into out[0..cap-1) that only ever adds whole characters.
struct Utf8Out {
  char* out;
  // Must be at least 1: put() computes cap - 1 without a sign.
  size_t cap;
  size_t n = 0;
  // Stays set once a character did not fit. A shorter one that would still fit is then refused
  // too, so the output is a clean prefix with no gaps.
  bool full = false;
  bool put(uint32_t cp) {
    if (full) return false;
    char b[4];
    size_t k;
    if (cp < 0x80) {
      b[0] = (char)cp;
      k = 1;
    } else if (cp < 0x800) {
      b[0] = (char)(0xC0 | (cp >> 6));
      b[1] = (char)(0x80 | (cp & 0x3F));
      k = 2;
    } else if (cp < 0x10000) {
      // 0x20AC, the euro sign, takes this branch and becomes E2 82 AC.
      b[0] = (char)(0xE0 | (cp >> 12));
      b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
      b[2] = (char)(0x80 | (cp & 0x3F));
      k = 3;
    } else {
      b[0] = (char)(0xF0 | (cp >> 18));
      b[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
      b[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
      b[3] = (char)(0x80 | (cp & 0x3F));
      k = 4;
    }
    if (n + k > cap - 1) {
      full = true;
      return false;
    }
    std::memcpy(out + n, b, k);
    n += k;
    return true;
  }
  // put() keeps n at cap - 1 or below, so the terminator has its place.
  void finish() { out[n] = 0; }
};

// Length of the UTF-8 sequence that starts at s[0] (1 for a plain byte).
size_t utf8_seq_len(unsigned char c) { return c < 0xC0 ? 1 : (c < 0xE0 ? 2 : (c < 0xF0 ? 3 : 4)); }

// UTF-16 code units (read by `unit`) to UTF-8; a NUL unit ends the text,
// unpaired surrogates become U+FFFD.
template <class Unit>
void utf16_to_utf8(size_t units, Unit unit, char* out, size_t out_cap) {
  while (units && is_trailing_blank(unit(units - 1))) units--;
  // Blank text returns without touching out, so callers must have emptied it beforehand.
  if (!units) return;
  Utf8Out w{out, out_cap};
  for (size_t i = 0; i < units; i++) {
    uint32_t c = unit(i);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step below
      // consumes the second unit, which would otherwise be taken as an unpaired surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (!w.put(c)) break;
  }
  w.finish();
}

uint32_t read_be24(const unsigned char* p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
uint32_t read_be32(const unsigned char* p) { return (uint32_t)p[0] << 24 | read_be24(p + 1); }
// Each byte carries 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257, where read_be32 gives 513.
uint32_t read_synchsafe32(const unsigned char* p) {
  return (uint32_t)(p[0] & 0x7F) << 21 | (uint32_t)(p[1] & 0x7F) << 14 | (uint32_t)(p[2] & 0x7F) << 7 | (p[3] & 0x7F);
}
uint32_t read_le_u32_from_bytes(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The text from the last '.' starts with `ext` (compared over its length,
// ignoring case).
bool extension_is(const char* filename, const char* ext) {
  const char* dot = std::strrchr(filename, '.');
  return dot && strncasecmp(dot, ext, std::strlen(ext)) == 0;
}

// Returns a malloc'd copy that the caller has to release with free(). *size is written only on
// success, and n is above 0 in each call here.
unsigned char* copy_out(const unsigned char* p, size_t n, int* size) {
  unsigned char* out = static_cast<unsigned char*>(std::malloc(n));
  if (!out) return nullptr;
  std::memcpy(out, p, n);
  *size = (int)n;
  return out;
}

// Closes the file on every way out of the function that holds it.
struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

// A length of 0 succeeds without a read, as an empty vector may have no buffer to offer. A short
// read counts as a failure.
bool read_exact(FILE* f, void* buf, size_t n) { return n == 0 || std::fread(buf, 1, n, f) == n; }

// Walks the metadata blocks behind the "fLaC" mark by seeking from header to header. The first
// picture block decides: if it is malformed, later ones are not tried.
unsigned char* extract_flac_cover(FILE* f, int* size) {
  unsigned char hdr[4];
  if (!read_exact(f, hdr, 4) || std::memcmp(hdr, "fLaC", 4) != 0) return nullptr;
  for (;;) {
    if (!read_exact(f, hdr, 4)) return nullptr;
    const bool last = hdr[0] & 0x80;
    const int type = hdr[0] & 0x7F;
    // A 24-bit length keeps the buffer for a picture block below 16 MiB.
    const uint32_t len = read_be24(hdr + 1);
    if (type == 6) {
      std::vector<unsigned char> b(len);
      // The block must hold the picture type and at least the first length field, 4 bytes each.
      if (!read_exact(f, b.data(), len) || len < 8) return nullptr;
      size_t off = 4;  // picture type
      auto skip_field = [&](void) -> bool {  // a 32-bit length and that many bytes
        // off never passes len, neither here nor below, so the unsigned subtraction cannot wrap.
        // Comparing against what is left also avoids the overflow that off + n could have.
        if (len - off < 4) return false;
        uint32_t n = read_be32(&b[off]);
        off += 4;
        if (n > len - off) return false;
        off += n;
        return true;
      };
      if (!skip_field() || !skip_field()) return nullptr;  // MIME, description
      if (len - off < 20) return nullptr;                  // width, height, depth, colours, data length
      // Skips width, height, depth and colour count, 4 bytes each; the data length follows.
      off += 16;
      uint32_t n = read_be32(&b[off]);
      off += 4;
      if (n == 0 || n > len - off) return nullptr;
      return copy_out(&b[off], n, size);
    }
    if (std::fseek(f, (long)len, SEEK_CUR) != 0) return nullptr;
    // Tested after the type, so a picture in the last block is still used.
    if (last) return nullptr;
  }
}

// The whole ID3v2 tag body; the major version in *version.
bool read_id3_tag(FILE* f, std::vector<unsigned char>* tag, int* version) {
  unsigned char h[10];
  if (!read_exact(f, h, 10) || std::memcmp(h, "ID3", 3) != 0) return false;
  // Versions 2 to 4 are the ones whose frame layouts next_frame knows.
  if (h[3] < 2 || h[3] > 4) return false;
  // The size does not count the 10-byte header, which has just been read, so the body starts at
  // the current file position.
  uint32_t size = read_synchsafe32(h + 6);
  if (size < 1 || size > kId3TagMax) return false;
  tag->resize(size);
  if (!read_exact(f, tag->data(), size)) return false;
  *version = h[3];
  return true;
}

bool frame_id_ok(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One ID3v2 frame header at tag[off]: id, body offset and size. 0: walk ends
// (bad id, size 0, past the tag), 1: a frame.
int next_frame(const std::vector<unsigned char>& tag, size_t off, int version, std::string* id, size_t* body,
               size_t* size) {
  // Version 2 has a 3-byte id and a 3-byte size; the later ones have a 4-byte id, a 4-byte size
  // and 2 flag bytes.
  const size_t hdr = version == 2 ? 6 : 10;
  // The first test keeps the subtraction in the second from wrapping when the tag is shorter than
  // one header.
  if (tag.size() < hdr || off > tag.size() - hdr) return 0;
  const unsigned char* p = &tag[off];
  // Padding behind the last frame is zero bytes, which fail this test and end the walk.
  if (!frame_id_ok(p[0])) return 0;
  // Version 4 stores sizes with 7 bits per byte and version 3 with 8. Mixing them up would go
  // unnoticed for frames below 128 bytes and misplace the walk after larger ones.
  uint32_t n = version == 2 ? read_be24(p + 3) : (version == 4 ? read_synchsafe32(p + 4) : read_be32(p + 4));
  // This bound lets callers index the body up to n and move on to body + n without another check.
  // Refusing 0 means that a returned frame has at least one byte.
  if (n == 0 || n > tag.size() - off - hdr) return 0;
  id->assign(reinterpret_cast<const char*>(p), version == 2 ? 3 : 4);
  *body = off + hdr;
  *size = n;
  return 1;
}

// Picture bytes of an APIC (or v2.2 PIC) frame body.
unsigned char* picture_of_frame(const unsigned char* p, size_t n, bool v22, int* size) {
  if (n <= 3) return nullptr;
  const unsigned char enc = p[0];
  size_t off = 1;
  if (v22) {
    off += 3;  // image format, "JPG" or "PNG"
  } else {
    while (off < n && p[off]) off++;
    if (off >= n) return nullptr;
    off++;
  }
  off++;  // picture type
  // off may equal n here; the description search below then fails on its own bounds.
  if (off > n) return nullptr;
  const size_t desc = off;
  if (enc == 1 || enc == 2) {
    // Moves in whole 2-byte units. In little-endian text "A" plus terminator is 41 00 00 00, where
    // the second and third byte are zero as well but belong to different units.
    for (;;) {
      if (off + 1 >= n) return nullptr;
      if (p[off] == 0 && p[off + 1] == 0 && (off - desc) % 2 == 0) break;
      off += 2;
    }
    off += 2;
  } else {
    while (off < n && p[off]) off++;
    if (off >= n) return nullptr;
    off++;
  }
  if (off >= n) return nullptr;
  return copy_out(p + off, n - off, size);
}

unsigned char* extract_mp3_apic_cover(FILE* f, int* size) {
  std::vector<unsigned char> tag;
  int version = 0;
  if (!read_id3_tag(f, &tag, &version)) return nullptr;
  const char* want = version == 2 ? "PIC" : "APIC";
  size_t off = 0, body = 0, n = 0;
  std::string id;
  while (next_frame(tag, off, version, &id, &body, &n)) {
    // The first picture frame decides, even when no image can be taken from it.
    if (id == want) return picture_of_frame(&tag[body], n, version == 2, size);
    off = body + n;
  }
  return nullptr;
}

void clear_out(char* s) {
  if (s) s[0] = 0;
}

unsigned char* read_whole_file(const std::string& path, int* size) {
  struct stat st;
  // The check comes before the open, so a directory or a FIFO that bears an image name is not
  // opened. Empty files and those above the limit are refused as well.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kCoverFileMax)
    return nullptr;
  FILE* f = open_utf8_file_rb(path.c_str());
  if (!f) return nullptr;
  FileCloser fc{f};
  std::vector<unsigned char> b((size_t)st.st_size);
  // A file that became shorter since stat() fails here instead of giving a partial image.
  if (!read_exact(f, b.data(), b.size())) return nullptr;
  return copy_out(b.data(), b.size(), size);
}

}  // namespace

bool tags::is_valid_utf8_bytes(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    // Refuses stray continuation bytes (80 to BF), C0 and C1, which could only start overlong
    // forms, and leads above F4, which lie beyond U+10FFFF.
    if (c < 0xC2 || c > 0xF4) return false;
    size_t k = utf8_seq_len(c);
    // A sequence cut off at the end makes the whole text invalid, and the check keeps the reads
    // below inside the buffer.
    if (i + k > n) return false;
    // Four lead bytes narrow the range of the second byte: E0 and F0 to shut out overlong forms,
    // ED the surrogates, F4 values above U+10FFFF. ED A0 80 would be U+D800 and fails, since A0 is
    // above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t j = 2; j < k; j++)
      if (s[i + j] < 0x80 || s[i + j] > 0xBF) return false;
    i += k;
  }
  return true;
}

// Decides the encoding from the bytes: a byte order mark means UTF-16, valid UTF-8 is copied,
// anything else is read as Windows-1252. Empty or blank input leaves out as it was, so callers
// terminate it first.
void normalize_text_bytes_to_utf8(const unsigned char* in, size_t in_len, char* out, size_t out_cap) {
  if (!in || in_len < 1 || !out || out_cap < 2) return;
  // A byte order mark is never valid UTF-8. The blanks are dropped as whole
  // code units: dropping bytes would cut the last unit of little-endian text.
  if (in_len >= 2 && ((in[0] == 0xFF && in[1] == 0xFE) || (in[0] == 0xFE && in[1] == 0xFF))) {
    const bool le = in[0] == 0xFF;
    const unsigned char* u = in + 2;
    utf16_to_utf8(
        (in_len - 2) / 2,
        [&](size_t i) -> uint32_t { return le ? (u[2 * i] | u[2 * i + 1] << 8) : (u[2 * i] << 8 | u[2 * i + 1]); },
        out, out_cap);
    return;
  }
  size_t n = in_len;
  while (n && is_trailing_blank(in[n - 1])) n--;
  if (!n) return;
  if (tags::is_valid_utf8_bytes(in, n)) {
    size_t k = 0;
    // Advances by whole characters and stops before one that would not fit, so the copy does not
    // end inside a sequence. A NUL ends the text.
    while (k < n && in[k]) {
      size_t len = utf8_seq_len(in[k]);
      if (k + len > out_cap - 1) break;
      k += len;
    }
    std::memcpy(out, in, k);
    out[k] = 0;
    return;
  }
  Utf8Out w{out, out_cap};
  for (size_t i = 0; i < n && in[i]; i++) {
    unsigned char c = in[i];
    // The bytes "caf" E9 are not valid UTF-8 and get here; E9 passes as U+00E9 and is written as
    // C3 A9. Byte 80 goes through the table and becomes U+20AC.
    if (!w.put(c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c)) break;
  }
  w.finish();
}

void NormalizeTextToUtf8(const char* input, char* output, size_t outputSize) {
  if (!output || outputSize == 0) return;
  // Done before the other checks because the normaliser writes nothing for blank input.
  output[0] = 0;
  if (!input || !*input || outputSize < 2) return;
  normalize_text_bytes_to_utf8(reinterpret_cast<const unsigned char*>(input), std::strlen(input), output,
                               outputSize);
}

// out must hold kTagTextCap bytes. Of the encoding byte only 2 is acted on: UTF-16 big-endian
// without a byte order mark, which the bytes alone would not reveal. The others are left to the
// detection in normalize_text_bytes_to_utf8.
void decode_id3_text_payload(unsigned char encoding, const unsigned char* data, size_t len, char* out) {
  if (!out) return;
  out[0] = 0;
  if (!data || len == 0) return;
  if (encoding == 2) {
    utf16_to_utf8(
        len / 2, [&](size_t i) -> uint32_t { return data[2 * i] << 8 | data[2 * i + 1]; }, out, kTagTextCap);
    return;
  }
  normalize_text_bytes_to_utf8(data, len, out, kTagTextCap);
}

FILE* open_utf8_file_rb(const char* filename) {
  if (!filename || !*filename) return nullptr;
  return std::fopen(filename, "rb");
}

// The extension picks the parser, and the parser then checks the file's own signature, so a
// misnamed file gives null. The caller releases the result with free().
unsigned char* ExtractLocalCover(const char* filename, int* size) {
  if (!size) return nullptr;
  *size = 0;
  if (!filename) return nullptr;
  const bool flac = extension_is(filename, ".flac");
  const bool mp3 = !flac && extension_is(filename, ".mp3");
  if (!flac && !mp3) return nullptr;
  FILE* f = open_utf8_file_rb(filename);
  if (!f) return nullptr;
  FileCloser fc{f};
  unsigned char* r = flac ? extract_flac_cover(f, size) : extract_mp3_apic_cover(f, size);
  if (!r) *size = 0;
  return r;
}

unsigned char* ScanDirForCoverImage(const char* musicFilePath, int* size) {
  if (!size) return nullptr;
  *size = 0;
  if (!musicFilePath) return nullptr;
  const char* slash = std::strrchr(musicFilePath, '/');
  // A bare file name has no folder part, and the current directory is not searched in its place.
  if (!slash) return nullptr;
  const std::string folder(musicFilePath, (size_t)(slash - musicFilePath));
  // For "/song.mp3" the folder is empty: the root is listed as "/", while paths are still built as
  // folder + "/" + name, giving "/cover.jpg" without a doubled slash.
  const std::string dir = folder.empty() ? "/" : folder;
  static const char* const kNames[6] = {"cover.jpg", "cover.png", "folder.jpg",
                                        "folder.png", "album.jpg", "album.png"};
  // The names are collected once and the directory is closed before any image is read. If it
  // cannot be opened, the list stays empty and the result is null.
  std::vector<std::string> entries;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) entries.emplace_back(e->d_name);
    closedir(d);
  }
  // The usual names first, in their order and whatever their letter case
  // (the folders come from Windows machines as often as not).
  for (const char* name : kNames)
    for (const std::string& e : entries)
      if (strcasecmp(e.c_str(), name) == 0)
        if (unsigned char* r = read_whole_file(folder + "/" + e, size)) return r;
  // Second pass: other JPEG and PNG files in the order the directory listed them. One that cannot
  // be read gives way to the next.
  for (const std::string& e : entries) {
    bool listed = false;
    for (const char* name : kNames) listed = listed || strcasecmp(e.c_str(), name) == 0;
    // These names were already tried and failed above.
    if (listed) continue;
    const char* dot = std::strrchr(e.c_str(), '.');
    if (!dot || (strcasecmp(dot, ".jpg") != 0 && strcasecmp(dot, ".jpeg") != 0 && strcasecmp(dot, ".png") != 0))
      continue;
    if (unsigned char* r = read_whole_file(folder + "/" + e, size)) return r;
  }
  *size = 0;
  return nullptr;
}

int ReadMp3Metadata(const char* filename, char* title, char* artist) {
  clear_out(title);
  clear_out(artist);
  if (!filename || !extension_is(filename, ".mp3")) return 0;
  FILE* f = open_utf8_file_rb(filename);
  if (!f) return 0;
  FileCloser fc{f};
  std::vector<unsigned char> tag;
  int version = 0;
  if (!read_id3_tag(f, &tag, &version)) return 0;
  // Up to 9 bytes cannot hold the 10-byte frame header of versions 3 and 4.
  if (version != 2 && tag.size() <= 9) return 0;
  const char* title_id = version == 2 ? "TT2" : "TIT2";
  const char* artist_id = version == 2 ? "TP1" : "TPE1";
  size_t off = 0, body = 0, n = 0;
  std::string id;
  while (next_frame(tag, off, version, &id, &body, &n)) {
    // Stays null for other frames and for a buffer the caller did not ask for.
    char* dst = id == title_id ? title : (id == artist_id ? artist : nullptr);
    // The first byte of a text frame is its encoding and the text follows, so a frame of one byte
    // has nothing to decode. Each decode starts by emptying the buffer, so the last of several
    // equal frames wins.
    if (dst && n > 1) decode_id3_text_payload(tag[body], &tag[body + 1], n - 1, dst);
    off = body + n;
  }
  return (title && title[0]) || (artist && artist[0]) ? 1 : 0;
}

// Walks the RIFF chunks and, inside each LIST chunk of form INFO, its entries. An entry size that
// does not fit clears all three texts, including those already read.
int ReadWavMetadata(const char* filename, char* title, char* album, char* artist) {
  clear_out(title);
  clear_out(album);
  clear_out(artist);
  if (!filename || !extension_is(filename, ".wav")) return 0;
  FILE* f = open_utf8_file_rb(filename);
  if (!f) return 0;
  FileCloser fc{f};
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Every declared size is held against what the file holds: a size that
  // runs past it is a broken or hostile file, and nothing of it is kept.
  const uint64_t file_size = (uint64_t)st.st_size;
  auto size_failure = [&] {
    clear_out(title);
    clear_out(album);
    clear_out(artist);
    return 0;
  };
  unsigned char h[12];
  if (!read_exact(f, h, 12) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return 0;
  uint64_t pos = 12;
  bool got_title = false;
  while (pos + 8 <= file_size) {
    unsigned char ch[8];
    if (std::fseek(f, (long)pos, SEEK_SET) != 0 || !read_exact(f, ch, 8)) break;
    pos += 8;
    const uint32_t size = read_le_u32_from_bytes(ch + 4);
    // pos is at most file_size after the loop test, so the subtraction cannot wrap.
    if (size > file_size - pos) return size_failure();
    // Chunks are aligned to 2 bytes: a size of 5 moves on by 6. The 64-bit sum cannot overflow for
    // a 32-bit size.
    const uint64_t next = pos + size + (size & 1);  // the pad byte may be missing at the end
    if (std::memcmp(ch, "LIST", 4) == 0 && size >= 4) {
      unsigned char form[4];
      if (!read_exact(f, form, 4)) break;
      if (std::memcmp(form, "INFO", 4) == 0) {
        // The form type just read is part of the chunk size.
        uint32_t left = size - 4;
        while (left >= 8) {
          unsigned char eh[8];
          if (!read_exact(f, eh, 8)) return size_failure();
          const uint32_t n = read_le_u32_from_bytes(eh + 4);
          // Holds the entry against its list, which was itself held against the file.
          if (n > left - 8) return size_failure();
          const uint32_t padded = n + (n & 1);
          unsigned char v[kWavValueMax];
          const size_t used = n < kWavValueMax ? n : kWavValueMax;
          if (!read_exact(f, v, used)) return size_failure();
          // The rest of a long value and the pad byte.
          const long skip = (long)(padded - used) - (padded > left - 8 ? 1 : 0);
          // With 13 bytes left, an entry of size 5 fills the list exactly and its pad byte is
          // absent: the skip is (6 - 5) - 1 = 0, and left becomes 0 below instead of wrapping.
          if (skip > 0 && std::fseek(f, skip, SEEK_CUR) != 0) return size_failure();
          char* dst = nullptr;
          if (std::memcmp(eh, "INAM", 4) == 0) {
            dst = title;
            if (title) got_title = true;
          } else if (std::memcmp(eh, "IPRD", 4) == 0) {
            dst = album;
          } else if (std::memcmp(eh, "IART", 4) == 0) {
            dst = artist;
          }
          if (dst && used > 0) normalize_text_bytes_to_utf8(v, used, dst, kTagTextCap);
          left = padded > left - 8 ? 0 : left - 8 - padded;
        }
      }
    }
    // The next pass seeks to an absolute position, so it does not matter how far the list was
    // read.
    pos = next;
  }
  // Reports the title entry alone: album and artist may be filled although the result is 0.
  return got_title ? 1 : 0;
}
