// HTTP(S) client for the network features that fetch from outside (the DLNA
// stream and cover downloads, the online artwork search, the library's online
// cover fetch): libcurl underneath, one blocking request per call.
//
// Contract:
// - Any thread may call Http_Get / Http_Fetch; each call has its own handle,
//   so several threads may fetch at once. The call blocks until the transfer
//   ends, fails, times out or is cancelled.
// - Only "http" and "https" URLs are fetched, redirects included; TLS is used
//   exactly when the scheme is https (whatever the port), with the system's
//   certificate checks. A redirect from https never leads to plain http.
// - `cancel` (when set) is polled at least every 100 ms; a non-zero value
//   aborts the transfer and the call returns HTTP_CANCELLED soon after.
// - Timeouts are in milliseconds; `idle_timeout_ms` ends a transfer that
//   received nothing for that long (curl's resolution is one second).
// - The sink is called on the calling thread: OnHead once with the final
//   response's head (after redirects that were followed), before any OnData.
//   Either returning false ends the transfer with HTTP_STOPPED.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum HttpResult {
  HTTP_OK = 0,            // the transfer ended normally (any status: check head.status)
  HTTP_BAD_URL,           // not a parsable http or https URL
  HTTP_CONNECT_FAILED,    // name resolution, connect or TLS handshake failed
  HTTP_TIMEOUT,           // connect, idle or total timeout
  HTTP_READ_FAILED,       // the connection broke while receiving
  HTTP_TOO_LARGE,         // Http_Fetch: the body exceeded the cap (nothing kept)
  HTTP_CANCELLED,         // *cancel became non-zero
  HTTP_STOPPED,           // the sink asked to stop
  HTTP_REFUSED_REDIRECT,  // a redirect to another scheme, or too many redirects
  HTTP_REFUSED_ADDRESS,   // refuse_loopback: the host (or a redirect's) is this machine
  HTTP_FAILED,            // anything else (the error text says what)
};

struct HttpOptions {
  std::string user_agent;            // User-Agent header; empty sends none
  std::vector<std::string> headers;  // extra "Name: value" lines
  int connect_timeout_ms = 10000;    // name resolution and connect together
  int idle_timeout_ms = 30000;       // 0: none
  int total_timeout_ms = 0;          // the whole request; 0: none
  int max_redirects = 0;             // 0: a 3xx answer is returned as it is
  // Never connect to this machine (loopback and unspecified addresses, also
  // reached by name or through a redirect): for URLs a network peer named.
  bool refuse_loopback = false;
  const std::atomic<int>* cancel = nullptr;
};

struct HttpHead {
  int status = 0;               // 0 when no answer arrived
  int64_t content_length = -1;  // -1 when absent
  std::string content_type;
  std::string location;  // Location of a 3xx answer that was not followed
};

class HttpSink {
 public:
  virtual ~HttpSink() = default;
  virtual bool OnHead(const HttpHead& head) { return true; }
  virtual bool OnData(const void* data, size_t len) = 0;
};

// True for a URL whose scheme is http or https (letter case ignored) and that
// has a host.
bool Http_UrlAllowed(const char* url);

// Streams the body into `sink`. `head` (when not NULL) receives the final
// head even on failure, as far as it arrived; `error` a short text.
HttpResult Http_Get(const std::string& url, const HttpOptions& opt, HttpSink* sink, HttpHead* head, std::string* error);

// Reads the whole body into `body`, up to `max_body` bytes; a longer body is
// HTTP_TOO_LARGE with `body` emptied (a cut body is never handed out).
HttpResult Http_Fetch(const std::string& url, const HttpOptions& opt, size_t max_body, std::string* body,
                      HttpHead* head, std::string* error);

const char* Http_ResultName(HttpResult r);
