// The web remote's request parsing: the HTTP head (request line, headers,
// Host and Origin rules, Content-Length, query parameters, URL decoding)
// and the JSON command body. The input is a head, a blank line and a body.
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "web/web_console_internal.h"
#include "web/web_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t split = in.find("\r\n\r\n");
  const std::string head = in.substr(0, split);
  const std::string body = split == std::string::npos ? std::string() : in.substr(split + 4, kWebBodyMax);

  HttpRequest req;
  if (http_parse_head(head, &req)) {
    FUZZ_CHECK(!req.method.empty() && !req.target.empty());
    const std::string* host = req.header("Host");
    if (host) http_host_allowed(*host);
    http_origin_allowed(req.header("Origin"), host);
    if (const std::string* cl = req.header("Content-Length")) {
      size_t len = 12345;
      const int r = http_parse_length(*cl, &len);
      FUZZ_CHECK(r >= 0 && r <= 2);
    }
    std::string v;
    for (const char* key : {"path", "id", "q", "album", "artist", "w"}) {
      if (query_param(req.query, key, &v, 512)) FUZZ_CHECK(v.size() < 512);
    }
    FUZZ_CHECK(url_decode(req.path, 100).size() <= 100);
  }

  // The command body, as /api/cmd reads it.
  char text[256];
  std::memset(text, 'x', sizeof text);
  if (json_str(body.c_str(), "cmd", text, sizeof text)) FUZZ_CHECK(std::memchr(text, 0, sizeof text) != nullptr);
  for (const char* key : {"value", "index", "a1", "a2", "pos"}) json_int(body.c_str(), key, -7);
  std::memset(text, 'x', sizeof text);
  if (json_str(body.c_str(), "path", text, 8)) FUZZ_CHECK(std::memchr(text, 0, 8) != nullptr);
  json_find(body.c_str(), "");

  // What the replies write: escaped text is one JSON string.
  Json j;
  if (j_init(&j, 64)) {
    j_str(&j, body.c_str());
    FUZZ_CHECK(j.ovf || (j.len >= 2 && j.buf[0] == '"' && j.buf[j.len - 1] == '"'));
    j_free(&j);
  }
  return 0;
}
