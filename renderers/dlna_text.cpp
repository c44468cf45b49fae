/*
 * Finds elements, attributes, URLs and header values in raw text by walking pointers over it, and
 * converts durations, entities and log text. Element names are reduced to the part after the colon
 * and compared without case; both attribute scanners run on one tag walker and differ in the
 * callback they hand it. extract_res_url tries these scanners in a fixed order and ends with a
 * looser search of its own, while extract_http_url filters its candidates through
 * is_non_media_url. The span helpers report a cut through their result, which some callers pass on
 * and others drop. Nothing is kept between calls.
 */
#include "renderers/dlna_text.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace dlna {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Compares a span that need not be NUL-terminated with a whole string. The lengths must agree
// first, so "res" does not match the start of "resource".
bool eq_ci_n(const char* a, size_t an, const char* b) {
  size_t bn = std::strlen(b);
  if (an != bn) return false;
  for (size_t i = 0; i < an; i++) {
    // The casts matter: tolower is undefined for negative values, which a plain char holds for
    // bytes from 0x80 up where char is signed.
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  }
  return true;
}

bool starts_ci(const char* s, const char* prefix) {
  for (; *prefix; s++, prefix++) {
    // The test for the end of s comes first, so a text shorter than the prefix ends the comparison
    // instead of being read past its NUL.
    if (!*s || std::tolower((unsigned char)*s) != std::tolower((unsigned char)*prefix)) return false;
  }
  return true;
}

// Local name of the element name [name, name + len): the part after its first ':'.
void local_name(const char* name, size_t len, const char** out, size_t* out_len) {
  const char* colon = (const char*)std::memchr(name, ':', len);
  if (colon) {
    *out = colon + 1;
    *out_len = len - (size_t)(colon + 1 - name);
  } else {
    *out = name;
    *out_len = len;
  }
}

struct Entity {
  const char* text;
  char ch;
};
constexpr Entity kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};

// Decodes [src, src + len) into dst; false when the decoded text was cut.
bool unescape_into(const char* src, size_t len, char* dst, size_t dst_size) {
  // With no room even for a NUL nothing is written, and only an empty source counts as complete.
  if (!dst || dst_size == 0) return len == 0;
  size_t o = 0;
  size_t i = 0;
  // A NUL inside the span ends the text early, and that still counts as complete.
  while (i < len && src[i]) {
    char c = src[i];
    size_t adv = 1;
    if (c == '&') {
      for (const Entity& e : kEntities) {
        size_t el = std::strlen(e.text);
        // The entity must lie wholly inside the span; one that straddles its end stays as plain
        // characters. The index then jumps past the entity, so decoded text is not decoded again:
        // "&amp;lt;" becomes "&lt;", not "<".
        if (i + el <= len && std::strncmp(src + i, e.text, el) == 0) {
          c = e.ch;
          adv = el;
          break;
        }
      }
    }
    // One byte stays reserved for the NUL: a dst_size of 4 takes three characters, and a fourth
    // one makes the result false.
    if (o + 1 >= dst_size) {
      dst[o] = 0;
      return false;
    }
    dst[o++] = c;
    i += adv;
  }
  dst[o] = 0;
  return true;
}

// Copies [src, src + len) into dst; false when cut.
bool copy_span(const char* src, size_t len, char* dst, size_t dst_size) {
  if (!dst || dst_size == 0) return len == 0;
  // dst_size is at least 1 here, so the subtraction cannot wrap. Source length 10 with dst_size 8
  // copies 7 bytes and returns false.
  size_t n = len < dst_size - 1 ? len : dst_size - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
  return n == len;
}

}  // namespace

// Walks from '<' to '<' until a start tag has the wanted local name, then searches for its closing
// tag. When the result is 0, out has not been written, so a caller that reads it regardless must
// clear it first.
int extract_xml_text(const char* xml, const char* tag, char* out, size_t out_size, bool* cut) {
  if (cut) *cut = false;
  if (!xml || !tag || !out || out_size == 0) return 0;
  const char* p = xml;
  while ((p = std::strchr(p, '<')) != nullptr) {
    char next = p[1];
    if (!next) return 0;
    // Comments, CDATA marks, closing tags, processing instructions and "<>" cannot open the
    // element. One step past the '<' is enough for strchr to find the next one.
    if (next == '!' || next == '/' || next == '?' || next == '>') {
      p++;
      continue;
    }
    const char* name = p + 1;
    const char* e = name;
    // A name also ends at the next '<', so each '<' costs only its own name:
    // the scan stays linear in the text whatever a peer sends.
    while (*e && *e != '\t' && *e != '\n' && *e != '\r' && *e != ' ' && *e != '>' && *e != '<') e++;
    const char* ln;
    size_t ll;
    local_name(name, (size_t)(e - name), &ln, &ll);
    // A name can be empty, as in "< a>" or "<u:>", and such a tag is passed over.
    if (ll == 0 || !eq_ci_n(ln, ll, tag)) {
      p++;
      continue;
    }
    const char* gt = std::strchr(e, '>');
    if (!gt) return 0;
    const char* content = gt + 1;
    // The first closing tag of the same local name ends the content.
    const char* q = content;
    const char* end = nullptr;
    // Prefixes are not compared, so "</b:Title>" closes "<a:Title>". Closing tags of other
    // elements are stepped over, which leaves child markup inside the content.
    while ((q = std::strstr(q, "</")) != nullptr) {
      const char* cn = q + 2;
      const char* ce = cn;
      while (*ce && *ce != '>' && *ce != '<' && !is_ws(*ce)) ce++;
      const char* cl;
      size_t cll;
      local_name(cn, (size_t)(ce - cn), &cl, &cll);
      if (cll && eq_ci_n(cl, cll, tag)) {
        end = q;
        break;
      }
      q += 2;
    }
    // An element without content, or one that is not closed, ends the search with 0; later
    // elements of the same name are not tried.
    if (!end || end == content) return 0;
    size_t len = (size_t)(end - content);
    bool whole;
    // 12 is the 9 characters of the opening mark plus the 3 of "]]>". For "<![CDATA[ab]]>" the
    // length is 14, so 2 characters are copied from offset 9. The marks must touch both ends of
    // the content; with blanks around them the text takes the other branch.
    if (len >= 12 && std::strncmp(content, "<![CDATA[", 9) == 0 && std::strncmp(end - 3, "]]>", 3) == 0) {
      whole = copy_span(content + 9, len - 12, out, out_size);
    } else {
      whole = unescape_into(content, len, out, out_size);
    }
    if (cut) *cut = !whole;
    return 1;
  }
  return 0;
}

namespace {

// Calls on_tag(start, end) for each tag "<...>" in turn (end: its '>', or the
// end of the text for a last tag left open); true at the first that returns
// true.
template <typename F>
bool each_tag(const char* xml, F on_tag) {
  // The walk resumes behind the '>' of the last tag, so a '<' inside a tag does not start another
  // one.
  for (const char* p = std::strchr(xml, '<'); p;) {
    const char* gt = std::strchr(p, '>');
    // For an unclosed last tag the end pointer is the terminating NUL, so a callback may read the
    // character there but nothing beyond it.
    if (on_tag(p, gt ? gt : p + std::strlen(p))) return true;
    if (!gt) return false;
    p = std::strchr(gt + 1, '<');
  }
  return false;
}

}  // namespace

// Looks at tags of every kind until one has the attribute; out stays untouched when the result is
// 0.
int extract_xml_attr(const char* xml, const char* attr, char* out, size_t out_size) {
  if (!xml || !attr || !out || out_size == 0) return 0;
  return each_tag(xml,
                  [&](const char* p, const char* limit) {
                    const char* s = p + 1;
                    while (s < limit && !is_ws(*s) && *s != '/') s++;  // element name
                    while (s < limit) {
                      while (s < limit && is_ws(*s)) s++;
                      // The name is whatever stands between here and the '='. When no '=' is left
                      // in the tag, the walk moves on to the next tag.
                      const char* eq = (const char*)std::memchr(s, '=', (size_t)(limit - s));
                      if (!eq) return false;
                      // Blanks before the '=' are trimmed off the name, so `id = "5"` matches
                      // "id".
                      const char* ne = eq;
                      while (ne > s && is_ws(ne[-1])) ne--;
                      size_t nlen = (size_t)(ne - s);
                      const char* v = eq + 1;
                      while (v < limit && (*v == ' ' || *v == '\t')) v++;
                      const char* vs;
                      const char* ve;
                      if (v < limit && (*v == '"' || *v == '\'')) {
                        const char* close = (const char*)std::memchr(v + 1, *v, (size_t)(limit - v - 1));
                        if (!close) return false;  // the quote runs past the tag: the next tag
                        vs = v + 1;
                        ve = close;
                        s = close + 1;
                      } else {
                        // An unquoted value runs to the next space, tab or tag end.
                        vs = ve = v;
                        while (ve < limit && *ve != ' ' && *ve != '\t' && *ve != '>') ve++;
                        s = ve;
                      }
                      // s already stands behind the value here, so the start of the name is
                      // recovered from its end and length.
                      if (nlen && eq_ci_n(ne - nlen, nlen, attr)) {
                        // The result of the copy is dropped: a value longer than out_size - 1 is
                        // shortened and still reported as found.
                        copy_span(vs, (size_t)(ve - vs), out, out_size);
                        return true;
                      }
                    }
                    return false;
                  })
             ? 1
             : 0;
}

int extract_xml_selfclosing_attr(const char* xml, const char* attr, char* out, size_t out_size) {
  if (!xml || !attr || !out || out_size == 0) return 0;
  return each_tag(xml,
                  [&](const char* p, const char* gt) {
                    // Drops an unclosed last tag first, then "<>", whose preceding character is
                    // its own '<', and then tags that do not end in "/>".
                    if (*gt != '>' || gt == p + 1 || gt[-1] != '/') return false;
                    const char* limit = gt - 1;  // the '/'
                    const char* name = p + 1;
                    const char* s = name;
                    while (s < gt && *s != '\t' && *s != '\n' && *s != '\r' && *s != ' ' && *s != '/' && *s != '>') s++;
                    const char* ln;
                    size_t ll;
                    local_name(name, (size_t)(s - name), &ln, &ll);
                    // The element is fixed to local name "res" with any prefix, so "<d:res .../>"
                    // qualifies as well.
                    if (!eq_ci_n(ln, ll, "res")) return false;
                    for (;;) {
                      while (s < limit && is_ws(*s)) s++;
                      if (s >= limit || *s == '/' || *s == '>') return false;
                      const char* ns = s;
                      while (s < limit && *s != '=' && !is_ws(*s)) s++;
                      size_t nlen = (size_t)(s - ns);
                      while (s < limit && is_ws(*s)) s++;
                      // An attribute without '=' keeps this empty span as its value. It still
                      // counts as found, which is why extract_res_url also tests out[0].
                      const char* vs = s;
                      const char* ve = s;
                      if (s < limit && *s == '=') {
                        s++;
                        while (s < limit && is_ws(*s)) s++;
                        if (s < limit && (*s == '"' || *s == '\'')) {
                          const char* close = (const char*)std::memchr(s + 1, *s, (size_t)(limit - s - 1));
                          // The search for the closing quote stops at the final '/', so a quote
                          // left open cannot reach into the next tag.
                          if (!close) return false;  // unterminated: the next tag
                          vs = s + 1;
                          ve = close;
                          s = close + 1;
                        } else {
                          vs = s;
                          while (s < limit && *s && *s != ' ' && *s != '\t' && *s != '"' && *s != '\'' && *s != '>')
                            s++;
                          ve = s;
                        }
                      }
                      if (nlen && eq_ci_n(ns, nlen, attr)) {
                        copy_span(vs, (size_t)(ve - vs), out, out_size);
                        return true;
                      }
                      if (s == ns) s++;  // no progress: a stray character
                    }
                  })
             ? 1
             : 0;
}

// Order of preference: src, then url of a self-closing res element, then the text of a res
// element, then the start tag of the first "<res". out must hold kResUrlMax bytes, and it is empty
// whenever the result is 0.
int extract_res_url(const char* xml, char* out) {
  if (!xml || !out) return 0;
  out[0] = 0;
  if (extract_xml_selfclosing_attr(xml, "src", out, kResUrlMax) && out[0]) return 1;
  if (extract_xml_selfclosing_attr(xml, "url", out, kResUrlMax) && out[0]) return 1;
  bool cut = false;
  if (extract_xml_text(xml, "res", out, kResUrlMax, &cut)) {
    if (!cut) return 1;
    out[0] = 0;  // a cut URL names another resource
  }
  const char* tag = std::strstr(xml, "<res");
  if (!tag) return 0;
  const char* gt = std::strchr(tag, '>');
  const char* limit = gt ? gt : tag + std::strlen(tag);
  for (const char* name : {"src", "url"}) {
    size_t nl = std::strlen(name);
    // Starts behind the 4 characters of "<res". The strict bound leaves at least one character
    // after the name, where the '=' may stand.
    for (const char* s = tag + 4; s + nl < limit; s++) {
      // The blank in front keeps "src" from matching the tail of a longer name such as "data-src".
      if (!eq_ci_n(s, nl, name) || !is_ws(s[-1])) continue;
      const char* v = s + nl;
      while (v < limit && is_ws(*v)) v++;
      if (v >= limit || *v != '=') continue;
      v++;
      while (v < limit && is_ws(*v)) v++;
      if (v >= limit || (*v != '"' && *v != '\'')) continue;
      const char* close = (const char*)std::memchr(v + 1, *v, (size_t)(limit - v - 1));
      if (!close) continue;
      size_t len = (size_t)(close - v - 1);
      // A URL that would not fit is skipped rather than shortened, and the search goes on.
      if (len >= kResUrlMax) continue;
      // Only absolute URLs with a lower-case scheme pass; a relative path is left out.
      if (std::strncmp(v + 1, "http://", 7) != 0 && std::strncmp(v + 1, "https://", 8) != 0) continue;
      copy_span(v + 1, len, out, kResUrlMax);
      return 1;
    }
  }
  return 0;
}

int is_non_media_url(const char* url) {
  // A null URL counts as non-media, so callers may treat it like one to be rejected.
  if (!url) return 1;
  // Namespace and schema URLs that SOAP bodies and DIDL-Lite documents carry
  // (purl.org: the Dublin Core elements every DIDL-Lite item declares).
  static const char* const kMarks[] = {"schemas.xmlsoap.org", "schemas-upnp-org", "metadata-1-0",
                                       "www.w3.org",          "/soap/envelope/",  ".xsd",
                                       "purl.org/dc/"};
  for (const char* m : kMarks) {
    // The mark may stand anywhere in the URL, path and query included, and letter case matters.
    if (std::strstr(url, m)) return 1;
  }
  return 0;
}

// Tries each position that starts a URL, copies up to a delimiter and keeps the first candidate
// that passes. out is emptied first and after each rejected candidate, so a failed search leaves
// an empty string.
void extract_http_url(const char* text, char* out) {
  if (!out) return;
  out[0] = 0;
  if (!text) return;
  const char* p = text;
  while (*p) {
    if (std::strncmp(p, "http://", 7) != 0 && std::strncmp(p, "https://", 8) != 0) {
      p++;
      continue;
    }
    size_t o = 0;
    const char* s = p;
    bool too_long = false;
    while (*s && *s != '\r' && *s != '\n' && *s != ' ' && *s != '"' && *s != '\'' && *s != ')' && *s != '<' &&
           *s != ']') {
      char c = *s;
      size_t adv = 1;
      // c already holds the '&', so only the step changes: "a=1&amp;b=2" is stored as "a=1&b=2".
      // Other entities are copied as they stand.
      if (std::strncmp(s, "&amp;", 5) == 0) adv = 5;
      // Room for the NUL is kept, so the longest URL accepted has kHttpUrlMax - 1 = 1023
      // characters.
      if (o + 1 >= kHttpUrlMax) {
        too_long = true;
        break;
      }
      out[o++] = c;
      s += adv;
    }
    out[o] = 0;
    if (too_long) {
      // Skip the whole candidate: a URL nested in its query is not the one meant.
      while (*s && *s != '\r' && *s != '\n' && *s != ' ' && *s != '"' && *s != '\'' && *s != ')' && *s != '<' &&
             *s != ']')
        s++;
      out[0] = 0;
      p = s;
      continue;
    }
    if (o >= 8 && !is_non_media_url(out)) return;
    out[0] = 0;
    // Moves one character only, so a media URL nested inside a rejected namespace URL is still
    // found.
    p++;
  }
}

namespace {

// The first head line of at least `min_len` characters that starts with
// `name`; false when none.
bool find_header_line(const char* headers, int hdr_len, const char* name, size_t min_len, std::string* line) {
  // The block is bounded by hdr_len and needs no NUL of its own.
  if (!headers || hdr_len <= 0) return false;
  const char* p = headers;
  const char* end = headers + hdr_len;
  while (p < end) {
    const char* nl = (const char*)std::memchr(p, '\n', (size_t)(end - p));
    const char* le = nl ? nl : end;
    // Both callers pass the length of the name as min_len. The length test has to come first,
    // because starts_ci knows nothing of the line end and could otherwise read past the block.
    if ((size_t)(le - p) >= min_len && starts_ci(p, name)) {
      // The copy gives the callers a NUL-terminated line; a '\r' before the newline stays in it.
      line->assign(p, le);
      return true;
    }
    if (!nl) break;
    p = nl + 1;
  }
  return false;
}

}  // namespace

long header_content_length(const char* headers, int hdr_len) {
  std::string line;
  // 15 is the length of "Content-Length:", colon included, and the value is read from that offset.
  if (!find_header_line(headers, hdr_len, "Content-Length:", 15, &line)) return -1;
  const char* s = line.c_str() + 15;
  while (*s == ' ' || *s == '\t') s++;
  // strtol stops at the first character that is not a digit, such as the '\r'. A value without
  // digits gives 0, while an absent header gives -1.
  return std::strtol(s, nullptr, 10);
}

int header_is_chunked(const char* headers, int hdr_len) {
  std::string line;
  // Finds the word anywhere in the first such line, so "gzip, chunked" counts too.
  return find_header_line(headers, hdr_len, "Transfer-Encoding:", 18, &line) &&
         strcasestr_local(line.c_str(), "chunked");
}

namespace {

// One decimal component as sscanf's %d reads it: 1 read, 0 no digits, -1 a
// value that does not fit an int (refused instead of overflowing).
int read_component(const char*& s, long long* v) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') s++;
  bool neg = false;
  // The sign is consumed even if no digit follows; s is a reference, so the caller sees it moved
  // on a failure as well.
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  if (!std::isdigit((unsigned char)*s)) return 0;
  long long x = 0;
  while (std::isdigit((unsigned char)*s)) {
    x = x * 10 + (*s++ - '0');
    // Checked after each digit, so x stays near INT_MAX and the next multiplication cannot
    // overflow a long long.
    if (x > INT_MAX) return -1;
  }
  *v = neg ? -x : x;
  return 1;
}

}  // namespace

// Reads two components and an optional third, whose presence decides what the first one means.
// "1:02:03" gives 3600000 + 120000 + 3000 = 3723000, and "3:25" gives 180000 + 25000 = 205000.
int64_t parse_duration_to_ms(const char* s) {
  if (!s) return -1;
  long long a = 0, b = 0, c = 0;
  const char* p = s;
  if (read_component(p, &a) != 1 || *p != ':') return -1;
  p++;
  if (read_component(p, &b) != 1) return -1;
  int n = 2;
  if (*p == ':') {
    // Works on a copy of the position: without digits behind the second colon the text still
    // counts as minutes and seconds. What follows the third number is not read, so "0:01:02.500"
    // gives 62000.
    const char* q = p + 1;
    int r = read_component(q, &c);
    if (r < 0) return -1;
    if (r == 1) n = 3;
  }
  if (a < 0 || b < 0 || c < 0) return -1;
  // Minutes and seconds above 59 are accepted and simply add up. Each component is at most
  // INT_MAX, so the sum fits 64 bits.
  if (n == 3) return (int64_t)a * 3600000 + (int64_t)b * 60000 + (int64_t)c * 1000;
  return (int64_t)a * 60000 + (int64_t)b * 1000;
}

void format_duration_ms(int64_t ms, char* out, size_t out_size) {
  if (!out || out_size == 0) return;
  if (ms < 0) ms = 0;
  // 3723000 ms splits into 1 hour, 123000 / 60000 = 2 minutes and 3000 / 1000 = 3 seconds, printed
  // as "01:02:03". Milliseconds are dropped, not rounded.
  long long h = ms / 3600000;
  int m = (int)(ms % 3600000 / 60000);
  int sec = (int)(ms % 60000 / 1000);
  std::snprintf(out, out_size, "%02lld:%02d:%02d", h, m, sec);
}

void xml_escape(const char* src, char* dst, size_t dst_size) {
  if (!dst || dst_size == 0) return;
  size_t o = 0;
  for (const char* p = src ? src : ""; *p; p++) {
    const char* rep = nullptr;
    switch (*p) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      default: break;
    }
    size_t n = rep ? std::strlen(rep) : 1;
    // An entity goes in whole or the output ends here: "&amp;" needs a dst_size of 6, and with 5
    // the result is empty. Stopping at the first misfit keeps the output a prefix of the full
    // text.
    if (o + n >= dst_size) break;
    if (rep)
      std::memcpy(dst + o, rep, n);
    else
      dst[o] = *p;
    o += n;
  }
  dst[o] = 0;
}

std::string xml_escape(const char* src) {
  std::string out;
  for (const char* p = src ? src : ""; *p; p++) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += *p; break;
    }
  }
  return out;
}

void xml_unescape(const char* src, char* dst, size_t dst_size) {
  if (!src) src = "";
  unescape_into(src, std::strlen(src), dst, dst_size);
}

void copy_trunc(char* dst, size_t dst_size, const char* src) {
  if (!dst || dst_size == 0) return;
  if (!src) src = "";
  copy_span(src, std::strlen(src), dst, dst_size);
}

bool request_header(const char* req, const char* name, std::string* value) {
  if (!req || !name) return false;
  size_t nl = std::strlen(name);
  // A request without any newline has no header lines, so the loop does not run.
  const char* line = std::strchr(req, '\n');  // past the request line
  while (line) {
    line++;
    const char* eol = std::strchr(line, '\n');
    if (!eol) eol = line + std::strlen(line);
    size_t len = (size_t)(eol - line);
    if (len == 0 || (len == 1 && line[0] == '\r')) return false;  // the end of the head
    // The length test keeps line[nl] inside the line. The colon must follow directly, so "Host"
    // does not match "Hostname: x".
    if (len > nl && line[nl] == ':' && starts_ci(line, name)) {
      const char* v = line + nl + 1;
      const char* e = eol;
      while (v < e && (*v == ' ' || *v == '\t')) v++;
      while (e > v && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r')) e--;
      // A null value pointer turns the call into a pure test for presence.
      if (value) value->assign(v, (size_t)(e - v));
      return true;
    }
    // A last line without a newline ends the loop.
    line = *eol ? eol : nullptr;
  }
  return false;
}

const char* strcasestr_local(const char* haystack, const char* needle) {
  if (!haystack || !needle) return nullptr;
  // An empty needle matches at the start, even in an empty haystack, which the loop would not
  // enter.
  if (!*needle) return haystack;
  for (const char* h = haystack; *h; h++) {
    if (starts_ci(h, needle)) return h;
  }
  return nullptr;
}

void clean_inline(const char* src, size_t len, char* dst, size_t cap) {
  if (!dst || cap == 0) return;
  size_t o = 0;
  for (size_t i = 0; src && i < len && src[i] && o + 1 < cap; i++) {
    char c = src[i];
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    // Compares with what was written, not with the source, so "a\r\n\tb" folds to "a b". A leading
    // run keeps one space.
    if (c == ' ' && o > 0 && dst[o - 1] == ' ') continue;
    dst[o++] = c;
  }
  dst[o] = 0;
}

std::string redact_urls(const char* text) {
  std::string out;
  if (!text) return out;
  // A URL inside escaped XML ends at an escaped quote or angle bracket. "&amp;" is deliberately
  // not an end: it joins query parameters, and stopping there would leave the later ones in the
  // output.
  auto url_end = [](const char* s) {
    return !*s || *s == ' ' || *s == '\t' || *s == '\r' || *s == '\n' || *s == '"' || *s == '\'' || *s == '<' ||
           *s == '>' || *s == ')' || *s == ']' || std::strncmp(s, "&lt;", 4) == 0 || std::strncmp(s, "&gt;", 4) == 0 ||
           std::strncmp(s, "&quot;", 6) == 0 || std::strncmp(s, "&apos;", 6) == 0;
  };
  const char* p = text;
  while (*p) {
    if (!starts_ci(p, "http://") && !starts_ci(p, "https://")) {
      out += *p++;
      continue;
    }
    while (!url_end(p) && *p != '?' && *p != '#') out += *p++;
    if (*p == '?' || *p == '#') {
      out += "?...";
      while (!url_end(p)) p++;
    }
  }
  return out;
}

void dlna_logf(const char* fmt, ...) {
  if (!fmt) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  write_log(line);
}

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf uses up ap, so the second pass needs its own copy, taken before it. Each
  // path below ends that copy with va_end.
  va_copy(again, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  // n is the full length without the NUL, even when the output was cut: 511 characters still fit
  // the stack buffer, 512 take the second pass.
  if ((size_t)n < sizeof small) {
    out.assign(small, (size_t)n);
  } else {
    // One extra byte gives vsnprintf room for its NUL; the last resize drops it again.
    out.resize((size_t)n + 1);
    std::vsnprintf(&out[0], out.size(), fmt, again);
    out.resize((size_t)n);
  }
  va_end(again);
  return out;
}

std::string format_date_header() {
  // Fixed English names keep the header independent of the process locale, which strftime would
  // follow for %a and %b.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm;
  // gmtime_r fills the local struct, so concurrent calls share no buffer.
  if (now == (std::time_t)-1 || !gmtime_r(&now, &tm)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace dlna
