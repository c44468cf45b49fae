// The DLNA renderer's request handling: any HTTP request (SOAP actions with
// DIDL-Lite metadata, GENA SUBSCRIBE and UNSUBSCRIBE heads, description
// and icon GETs) gets an answer with a status, the events it queued are
// well-formed, and the text scanners and the SSDP search reader take the
// same bytes without reading past them.
#include <cstring>
#include <string>
#include <vector>

#include "renderers/dlna_renderer.h"
#include "renderers/dlna_renderer_internal.h"
#include "renderers/dlna_text.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

bool terminated(const char* s, size_t cap) { return std::memchr(s, 0, cap) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DLNARenderer* r = DLNA_Create("Sonaveil", "uuid:fuzz");
  if (size >= dlna::kRequestMax) return 0;
  const std::string req(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy

  dlna::DlnaReply reply;
  dlna::handle_request(r, req.c_str(), req.size(), false, 0x7F000001u, &reply);
  FUZZ_CHECK(reply.status >= 100 && reply.status < 600);
  FUZZ_CHECK(reply.bytes.compare(0, 9, "HTTP/1.1 ") == 0);
  DLNAEvent e;
  int events = 0;
  while (DLNA_PollEvents(r, &e)) {
    FUZZ_CHECK(terminated(e.uri, sizeof e.uri) && terminated(e.art_uri, sizeof e.art_uri));
    FUZZ_CHECK(terminated(e.title, sizeof e.title) && terminated(e.artist, sizeof e.artist));
    FUZZ_CHECK(e.type != DLNA_EVENT_VOLUME || (e.volume >= 0 && e.volume <= 100));
    FUZZ_CHECK(++events < 1000);
  }

  // The scanners over the same text.
  char out[dlna::kResUrlMax];
  bool cut = false;
  for (const char* tag : {"CurrentURI", "CurrentURIMetaData", "dc:title", "upnp:artist", "upnp:albumArtURI", "Target",
                          "DesiredVolume"}) {
    if (dlna::extract_xml_text(req.c_str(), tag, out, 256, &cut)) FUZZ_CHECK(terminated(out, 256));
  }
  dlna::extract_xml_attr(req.c_str(), "duration", out, 64);
  dlna::extract_xml_selfclosing_attr(req.c_str(), "protocolInfo", out, 128);
  if (dlna::extract_res_url(req.c_str(), out)) FUZZ_CHECK(terminated(out, sizeof out));
  char url[dlna::kHttpUrlMax];
  dlna::extract_http_url(req.c_str(), url);
  FUZZ_CHECK(terminated(url, sizeof url));
  dlna::parse_duration_to_ms(req.c_str());
  dlna::header_content_length(req.c_str(), (int)req.size());
  dlna::header_is_chunked(req.c_str(), (int)req.size());
  char plain[512];
  dlna::xml_unescape(req.c_str(), plain, sizeof plain);
  FUZZ_CHECK(terminated(plain, sizeof plain));
  dlna::redact_urls(req.c_str());

  // The same bytes as an SSDP datagram.
  bool search = false;
  const std::vector<std::string> st = dlna::ssdp_msearch_targets(r, req.c_str(), &search);
  FUZZ_CHECK(search || st.empty());
  return 0;
}
