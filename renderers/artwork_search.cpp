/*
 * Looks for a cover with up to three queries and returns the first picture that downloads. Artist
 * and album are cleaned, joined and percent-encoded into a search address; the JSON answer is
 * scanned for an artwork address, which a second request fetches. A query that fails at any step
 * gives way to the next one. Base address and timeouts are shared under a mutex and copied once
 * per search, so a change affects only later searches.
 */
#include "renderers/artwork_search.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/http_client.h"

namespace artwork {

namespace {

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bytes of the UTF-8 sequence a lead byte starts (1 for any other byte).
int sequence_length(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// Other ASCII characters are dropped, so "AC/DC: Live!" becomes "ACDC Live". NULL gives an empty
// string.
void clean_string(const char* src, char* dst) {
  size_t o = 0;
  const size_t cap = 127;
  for (const unsigned char* p = (const unsigned char*)(src ? src : ""); *p;) {
    unsigned char c = *p;
    if (c < 0x80) {
      if ((is_alnum(c) || c == ' ') && o < cap)
        dst[o++] = (char)c;
      else if (o >= cap)
        break;
      p++;
      continue;
    }
    int len = sequence_length(c);
    if (len == 1) {
      p++;  // a stray continuation byte or an invalid lead
      continue;
    }
    // The terminating zero is not a continuation byte, so this count cannot run past the end of
    // the text.
    int have = 1;
    while (have < len && (p[have] & 0xC0) == 0x80) have++;
    // A sequence is copied whole or the text ends here: with 125 bytes written, a three-byte
    // character would need 128.
    if (have < len || o + (size_t)len > cap) break;  // cut short, or past 127 bytes
    std::memcpy(dst + o, p, (size_t)len);
    o += (size_t)len;
    p += len;
  }
  dst[o] = 0;
}

// ASCII characters outside the kept set and the space are dropped rather than escaped, so an '&'
// in a title cannot start another query parameter.
void url_encode_component(const char* src, char* dst) {
  static const char kHex[] = "0123456789ABCDEF";
  const size_t cap = 511;
  size_t o = 0;
  for (const unsigned char* p = (const unsigned char*)(src ? src : ""); *p;) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (is_alnum(c) || c == '-' || c == '.' || c == '_') {
        if (o + 1 > cap) break;
        dst[o++] = (char)c;
      } else if (c == ' ') {
        if (o + 3 > cap) break;
        std::memcpy(dst + o, "%20", 3);
        o += 3;
      }
      p++;
      continue;
    }
    int len = sequence_length(c);
    int n = 1;
    while (n < len && p[n] && (p[n] & 0xC0) == 0x80) n++;
    // All escapes of a character must fit, three places for each byte, so the output never ends
    // inside an escape or a sequence: "é" (C3 A9) needs six for "%C3%A9".
    if (o + 3 * (size_t)n > cap) break;
    for (int i = 0; i < n; i++) {
      dst[o++] = '%';
      dst[o++] = kHex[p[i] >> 4];
      dst[o++] = kHex[p[i] & 15];
    }
    p += n;
  }
  dst[o] = 0;
}

// This is a plain text search, not a JSON parse: it takes the first occurrence of the largest
// size's key and tries the smaller ones only when that key is absent.
std::string json_find_artwork_url(const char* json) {
  if (!json) return {};
  for (const char* key : {"\"artworkUrl100\":", "\"artworkUrl60\":", "\"artworkUrl30\":"}) {
    const char* k = std::strstr(json, key);
    if (!k) continue;
    const char* v = k + std::strlen(key);
    while (*v == ' ' || *v == '\t') v++;
    // A key whose value is not a string, such as null, ends the search with no address.
    if (*v != '"') return {};
    const char* end = std::strchr(v + 1, '"');
    if (!end) return {};
    size_t len = (size_t)(end - v - 1);
    if (len > 511) len = 511;
    std::string url(v + 1, len);
    // Only this ending is exchanged for the larger rendition; an address without it is returned as
    // it stands.
    size_t at = url.find("100x100bb.jpg");
    if (at != std::string::npos) url.replace(at, 13, "600x600bb.jpg");
    return url;
  }
  return {};
}

}  // namespace artwork

namespace {

struct SearchConfig {
  std::string base;
  int connect_ms = 20000;  // name resolution and connect
  int idle_ms = 15000;
};

std::mutex g_cfg_lock;
SearchConfig g_cfg;

// Returns a copy, so no request runs under the lock. An address that was set comes before the
// environment variable, and that before the default. Trailing slashes go because the caller
// appends "/search".
SearchConfig current_config() {
  std::lock_guard<std::mutex> lock(g_cfg_lock);
  SearchConfig c = g_cfg;
  if (c.base.empty()) {
    const char* env = std::getenv("SONAVEIL_ARTWORK_BASE");
    c.base = (env && *env) ? env : "https://itunes.apple.com";
  }
  while (!c.base.empty() && c.base.back() == '/') c.base.pop_back();
  return c;
}

// The options keep the `cancel` pointer itself, so the flag must outlive the requests made with
// them.
HttpOptions request_options(const SearchConfig& c, const std::atomic<int>* cancel) {
  HttpOptions o;
  o.user_agent = "Sonaveil/1.0";
  o.connect_timeout_ms = c.connect_ms;
  o.idle_timeout_ms = c.idle_ms;
  o.max_redirects = 5;
  o.cancel = cancel;
  return o;
}

bool ok_status(const HttpHead& h) { return h.status >= 200 && h.status < 300; }

}  // namespace

void ArtworkSearch_SetBaseAddress(const char* base) {
  std::lock_guard<std::mutex> lock(g_cfg_lock);
  g_cfg.base = base ? base : "";
}

// Zero or a negative value brings back the default, even after an earlier call set another value.
void ArtworkSearch_SetTimeouts(int connect_ms, int idle_ms) {
  std::lock_guard<std::mutex> lock(g_cfg_lock);
  g_cfg.connect_ms = connect_ms > 0 ? connect_ms : 20000;
  g_cfg.idle_ms = idle_ms > 0 ? idle_ms : 15000;
}

unsigned char* ArtworkSearch_Fetch(const char* artist, const char* album, int* size, const std::atomic<int>* cancel) {
  if (!artist || !size) return nullptr;
  char a[128], b[128];
  artwork::clean_string(artist, a);
  artwork::clean_string(album, b);
  // The cleaned album text is required, as it is part of every query; an artist that cleans to
  // nothing only leaves out the two joined queries.
  if (!b[0]) return nullptr;
  struct Query {
    std::string term;
    const char* entity;
  };
  // For "Abba" and "Arrival" the queries are "Arrival" as album, then "Abba Arrival" as album,
  // then "Abba Arrival" as song.
  std::vector<Query> queries = {{b, "album"}};
  if (a[0]) {
    std::string joined = std::string(a) + " " + b;
    queries.push_back({joined, "album"});
    queries.push_back({joined, "song"});
  }
  const SearchConfig cfg = current_config();
  const HttpOptions opt = request_options(cfg, cancel);
  for (const Query& q : queries) {
    if (cancel && cancel->load()) return nullptr;
    // Two cleaned texts and a space can reach 255 bytes, or 765 characters when all are escaped,
    // so a long term is cut to 511.
    char term[512];
    artwork::url_encode_component(q.term.c_str(), term);
    std::string url = cfg.base + "/search?term=" + term + "&entity=" + q.entity + "&limit=3&media=music&country=CN";
    std::string answer;
    HttpHead head;
    if (Http_Fetch(url, opt, artwork::kAnswerMax, &answer, &head, nullptr) != HTTP_OK || !ok_status(head) ||
        answer.empty())
      continue;
    std::string art = artwork::json_find_artwork_url(answer.c_str());
    // This address comes from the answer, not from the configuration, so it has to pass
    // Http_UrlAllowed before it is fetched.
    if (art.empty() || !Http_UrlAllowed(art.c_str())) continue;
    std::string picture;
    if (Http_Fetch(art, opt, artwork::kPictureMax, &picture, &head, nullptr) != HTTP_OK || !ok_status(head) ||
        picture.empty())
      continue;
    // The block comes from malloc because Itunes_FreeArtwork releases it with free. *size is
    // written only when a picture is returned.
    unsigned char* out = (unsigned char*)std::malloc(picture.size());
    if (!out) continue;
    std::memcpy(out, picture.data(), picture.size());
    *size = (int)picture.size();
    return out;
  }
  return nullptr;
}

unsigned char* Itunes_FetchArtwork(const char* artist, const char* album, int* size) {
  return ArtworkSearch_Fetch(artist, album, size, nullptr);
}

// NULL is accepted, as free ignores it; callers may pass on the result of a failed search.
void Itunes_FreeArtwork(unsigned char* data) { std::free(data); }
