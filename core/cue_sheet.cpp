// CUE sheets: the text of a sheet (UTF-8, or the legacy charset) and its
// tracks, and the read of a sheet's file.
#include "core/cue_sheet.h"

#include <iconv.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/process_log.h"
#include "core/config_file.h"
#include "platform/fs_path.h"

namespace {

// A CUE sheet is text of some kilobytes: at most this much of a file is read.
constexpr size_t kCueMaxBytes = 1 << 20;

bool valid_utf8(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      i++;
      continue;
    }
    int len;
    unsigned cp;
    if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07;
    else return false;
    if (i + (size_t)len > n) return false;
    for (int k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += (size_t)len;
  }
  return true;
}

// The charset of sheets that are not UTF-8: Windows-1252 (the code page
// Western Windows systems wrote them in) unless SONAVEIL_CUE_CHARSET names
// another one (GB18030, SHIFT_JIS...).
const char* legacy_charset() {
  const char* v = std::getenv("SONAVEIL_CUE_CHARSET");
  return v && *v ? v : "WINDOWS-1252";
}

bool iconv_to_utf8(const char* from, const std::string& in, std::string* out) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == (iconv_t)-1) return false;
  out->assign(in.size() * 4 + 8, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out->data();
  size_t dst_left = out->size();
  size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (r == (size_t)-1) return false;
  out->resize(out->size() - dst_left);
  return true;
}

// One line of a legacy sheet as UTF-8. ISO-8859-1 maps every byte, so the
// result is always valid UTF-8 even when the chosen charset refuses a line.
std::string legacy_line_to_utf8(const std::string& line) {
  std::string out;
  if (iconv_to_utf8(legacy_charset(), line, &out)) return out;
  if (iconv_to_utf8("ISO-8859-1", line, &out)) return out;
  return line;
}

bool keyword_is(const char* line, const char* kw) { return strncasecmp(line, kw, std::strlen(kw)) == 0; }

// Text between the first double quote and the next one; false without two.
bool quoted_text(const char* line, std::string* out) {
  const char* a = std::strchr(line, '"');
  if (!a) return false;
  const char* b = std::strchr(a + 1, '"');
  if (!b) return false;
  *out = utf8_cut(std::string(a + 1, (size_t)(b - a - 1)), 255);
  return true;
}

// " NN MM:SS:FF" after INDEX: digits only, minutes up to 6000 (100 hours),
// seconds below 60, frames below 75; anything else is no index (a number
// too long for an int, or a negative one, gave a negative start).
bool cue_index_fields(const char* p, int64_t* idx, int64_t* mm, int64_t* ss, int64_t* ff) {
  auto number = [&p](int64_t* out, int64_t max) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      v = v * 10 + (*p - '0');
      if (v > max) return false;
    }
    *out = v;
    return true;
  };
  if (!number(idx, 99) || !number(mm, 6000) || *p++ != ':' || !number(ss, 59) || *p++ != ':') return false;
  return number(ff, 74);
}

}  // namespace

// The playlist's text encodings (core/playlist.h), the same rules as a sheet's.
bool text_is_utf8(const std::string& s) { return valid_utf8(s); }
std::string legacy_text_to_utf8(const std::string& s) { return legacy_line_to_utf8(s); }

// Reads a sheet in one pass over one open of a regular file (a FIFO or a
// device is refused without blocking), at most kCueMaxBytes of it.
bool cue_sheet_read_file(const std::string& path, std::string* out) {
  const int fd = FsPath_OpenRegular(path);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  bool more = false;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = kCueMaxBytes - out->size();
    out->append(buf, std::min((size_t)n, room));
    if ((size_t)n > room) {
      more = true;
      break;
    }
  }
  close(fd);
  if (more)
    write_logf("[CUE] %s is larger than %zu KiB: only its first %zu KiB are read", path.c_str(), kCueMaxBytes >> 10,
               kCueMaxBytes >> 10);
  return true;
}


int cue_sheet_read_tracks(const std::string& text_in, std::vector<CueTrack>* tracks) {
  std::string text = text_in;
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  const bool utf8 = valid_utf8(text);
  tracks->clear();
  bool open = false;
  std::string title, performer;
  size_t pos = 0;
  while (pos < text.size()) {
    if ((int)tracks->size() >= kCueTrackMax) break;
    size_t eol = text.find('\n', pos);
    std::string raw = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    if (raw.size() > 2047) raw.resize(2047);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
    std::string line = utf8 ? raw : legacy_line_to_utf8(raw);
    const char* s = line.c_str();
    while (*s == ' ' || *s == '\t') s++;
    if (keyword_is(s, "TRACK")) {
      if (open && !title.empty()) tracks->push_back({title, performer, 0});
      title.clear();
      performer.clear();
      open = true;
    } else if (keyword_is(s, "TITLE")) {
      quoted_text(s, &title);
    } else if (keyword_is(s, "PERFORMER")) {
      quoted_text(s, &performer);
    } else if (keyword_is(s, "INDEX")) {
      int64_t idx = 0, mm = 0, ss = 0, ff = 0;
      // The offset is read from an upper-case INDEX only, as the sheet reader always did.
      if (std::strncmp(s, "INDEX", 5) == 0 && cue_index_fields(s + 5, &idx, &mm, &ss, &ff) && idx == 1 && open) {
        const int64_t start = mm * 60000 + ss * 1000 + ff * 1000 / 75;
        tracks->push_back({title, performer, start});
        open = false;
      }
    }
  }
  if (open && !title.empty() && (int)tracks->size() < kCueTrackMax) tracks->push_back({title, performer, 0});
  return (int)tracks->size();
}

