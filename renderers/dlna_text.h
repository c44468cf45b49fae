// Text scanners of the DLNA renderer: elements, attributes, URLs and header
// values found in SOAP bodies, DIDL-Lite metadata and HTTP heads without an
// XML parser, plus the renderer's time, escaping and logging helpers.
//
// Contract:
// - Pure functions over NUL-terminated text; any thread may call them.
// - Every function that writes `out` or `dst` writes at most its size minus
//   one characters and a terminating NUL; name comparisons ignore letter case.
// - Scanners never fail loudly: they return 0 (or an empty text) when nothing
//   usable is there. `cut` (when given) tells whether the text found was
//   longer than `out` could hold; a cut URL is never usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/process_log.h"

namespace dlna {

// Text content of the first element whose local name is `tag` (CDATA kept
// as it is, otherwise the five entities decoded); 1 when found.
int extract_xml_text(const char* xml, const char* tag, char* out, size_t out_size, bool* cut = nullptr);
// Value of the first attribute named `attr` in any tag, not decoded.
int extract_xml_attr(const char* xml, const char* attr, char* out, size_t out_size);
// Value of attribute `attr` of a self-closing res element.
int extract_xml_selfclosing_attr(const char* xml, const char* attr, char* out, size_t out_size);
// Media URL of a res element (4096-byte `out`); 1 when found.
inline constexpr size_t kResUrlMax = 4096;
int extract_res_url(const char* xml, char* out);
// First acceptable http or https URL in `text` (1024-byte `out`); empty when
// none. Candidates that do not fit are skipped, never cut.
inline constexpr size_t kHttpUrlMax = 1024;
void extract_http_url(const char* text, char* out);
// 1 for URLs that name schemas or namespaces.
int is_non_media_url(const char* url);

// Value of header `name` (no colon) in the head of a request text (the lines
// after the request line up to the empty line), blanks trimmed; false when
// the head has no such line. Text in the body never counts.
bool request_header(const char* req, const char* name, std::string* value);

// Content-Length of a head block; -1 when absent.
long header_content_length(const char* headers, int hdr_len);
int header_is_chunked(const char* headers, int hdr_len);

// Milliseconds of "H:M:S[.f]" or "M:S"; -1 when unparsable, negative or out
// of range.
int64_t parse_duration_to_ms(const char* s);
// "%02d:%02d:%02d" of hours (not limited), minutes and seconds; negative is 0.
void format_duration_ms(int64_t ms, char* out, size_t out_size);

// The five XML entities. xml_escape never writes part of an entity.
void xml_escape(const char* src, char* dst, size_t dst_size);
std::string xml_escape(const char* src);
void xml_unescape(const char* src, char* dst, size_t dst_size);

void copy_trunc(char* dst, size_t dst_size, const char* src);
const char* strcasestr_local(const char* haystack, const char* needle);
// One-line form for the log: CR, LF and TAB become spaces, runs of spaces fold.
void clean_inline(const char* src, size_t len, char* dst, size_t cap);
// `text` with the query and fragment of every http(s) URL in it replaced by
// "?...": URLs pushed by control points often carry access tokens.
std::string redact_urls(const char* text);

// The renderer's log entry: one line through the process log, which cuts it
// to 255 characters.
void dlna_logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf into a std::string of any length.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// RFC 1123 date of now ("%a, %d %b %Y %H:%M:%S GMT"); empty on failure.
std::string format_date_header();

}  // namespace dlna
