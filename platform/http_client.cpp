/*
 * Runs one GET at a time on the calling thread and streams it to a sink. Http_Get drives a curl
 * easy handle through a multi handle, so that it regains control between steps and can look at the
 * cancel flag. The header, body and socket callbacks share one Transfer, which records why they
 * stopped curl; map_code combines those flags with curl's code to give the result. Http_Fetch sits
 * on top with a sink that collects the body up to a limit.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

namespace {

// call_once makes concurrent first requests wait until curl's process-wide setup is complete.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lower-case scheme of a URL curl can parse, and whether it has a host.
bool parse_scheme(const char* url, std::string* scheme) {
  if (!url || !*url) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* s = nullptr;
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
        h && *h) {
      *scheme = s;
      ok = true;
    }
    // Either string may have been allocated even though the other call failed, so both are
    // released here; curl_free accepts null.
    curl_free(s);
    curl_free(h);
  }
  curl_url_cleanup(u);
  return ok;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Lives on Http_Get's stack and borrows the options and the sink, so it is valid only while that
// call runs. The flags separate outcomes that curl reports with the same error code.
struct Transfer {
  const HttpOptions* opt;
  HttpSink* sink;
  HttpHead head;
  bool head_delivered = false;
  bool stopped = false;
  bool redirected = false;
  bool refused_address = false;
};

// This machine as a connect target: 0.0.0.0/8, 127.0.0.0/8, ::, ::1 and
// their IPv4-mapped forms.
bool is_local_target(const curl_sockaddr* a) {
  if (a->family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    uint32_t ip = ntohl(in->sin_addr.s_addr);
    return (ip >> 24) == 127 || (ip >> 24) == 0;
  }
  if (a->family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    static const unsigned char zero[15] = {0};
    if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) return b[12] == 127 || b[12] == 0;
  }
  return false;
}

curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  Transfer* t = static_cast<Transfer*>(user);
  // curl calls this with the resolved address of each connection it opens, so a host name or a
  // redirect that leads to this machine is caught as well as a literal address.
  if (purpose == CURLSOCKTYPE_IPCXN && t->opt->refuse_loopback && is_local_target(a)) {
    t->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// curl passes one complete header line per call. Returning anything other than `len` aborts the
// transfer with CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response begins (after a 1xx or a redirect that is followed).
    if (t->head.status && is_redirect(t->head.status)) t->redirected = true;
    t->head = HttpHead{};
    size_t sp = line.find(' ');
    // "HTTP/1.1 206 Partial Content" has its first space at index 8, and atoi stops after the
    // digits, giving 206.
    if (sp != std::string::npos) t->head.status = std::atoi(line.c_str() + sp + 1);
    return len;
  }
  if (line.empty()) {
    int st = t->head.status;
    // A redirect that curl will follow is kept from the sink. With max_redirects 0, or without a
    // Location, the 302 itself is the final answer and is delivered. head_delivered keeps OnHead
    // to one call, even if trailer lines arrive after the body.
    bool follows = is_redirect(st) && t->opt->max_redirects > 0 && !t->head.location.empty();
    if (st >= 200 && !follows && !t->head_delivered) {
      t->head_delivered = true;
      if (t->sink && !t->sink->OnHead(t->head)) {
        t->stopped = true;
        return 0;
      }
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return len;
  std::string name = line.substr(0, colon);
  size_t v = colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
  std::string value = line.substr(v);
  if (strcasecmp(name.c_str(), "Content-Length") == 0) {
    char* end = nullptr;
    long long cl = std::strtoll(value.c_str(), &end, 10);
    // "1234" gives 1234, while "abc" (no digits read) and "-5" both give -1 for unknown.
    t->head.content_length = (end != value.c_str() && cl >= 0) ? cl : -1;
  } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
    t->head.content_type = value;
  } else if (strcasecmp(name.c_str(), "Location") == 0) {
    t->head.location = value;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->head_delivered) {
    // A body without a blank line after the head cannot occur; be safe anyway.
    t->head_delivered = true;
    if (t->sink && !t->sink->OnHead(t->head)) {
      t->stopped = true;
      return 0;
    }
  }
  // Empty chunks are not passed on. `stopped` is what later distinguishes a sink that had enough
  // from a genuine write error.
  if (t->sink && len && !t->sink->OnData(data, len)) {
    t->stopped = true;
    return 0;
  }
  return len;
}

HttpResult map_code(CURLcode c, const Transfer& t, bool cancelled) {
  // The order matters. On a cancel the loop leaves `code` at CURLE_OK, so testing the code first
  // would report success. A refused address reaches curl as an ordinary connect failure, and it
  // counts only if the transfer failed, since curl may have reached another address of the same
  // host.
  if (cancelled) return HTTP_CANCELLED;
  if (t.refused_address && c != CURLE_OK) return HTTP_REFUSED_ADDRESS;
  switch (c) {
    case CURLE_OK: return HTTP_OK;
    case CURLE_URL_MALFORMAT: return HTTP_BAD_URL;
    // Once a response has been seen, the unsupported scheme must come from a redirect target
    // rather than from the caller's URL.
    case CURLE_UNSUPPORTED_PROTOCOL: return t.redirected || t.head.status ? HTTP_REFUSED_REDIRECT : HTTP_BAD_URL;
    case CURLE_TOO_MANY_REDIRECTS: return HTTP_REFUSED_REDIRECT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return HTTP_CONNECT_FAILED;
    case CURLE_OPERATION_TIMEDOUT: return HTTP_TIMEOUT;
    case CURLE_WRITE_ERROR: return t.stopped ? HTTP_STOPPED : HTTP_FAILED;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR: return HTTP_READ_FAILED;
    default: return HTTP_FAILED;
  }
}

}  // namespace

bool Http_UrlAllowed(const char* url) {
  std::string scheme;
  return parse_scheme(url, &scheme) && (scheme == "http" || scheme == "https");
}

HttpResult Http_Get(const std::string& url, const HttpOptions& opt, HttpSink* sink, HttpHead* head,
                    std::string* error) {
  global_init();
  // Reset before any early return, so the caller does not read the head of a previous request.
  if (head) *head = HttpHead{};
  std::string scheme;
  if (!parse_scheme(url.c_str(), &scheme) || (scheme != "http" && scheme != "https")) {
    if (error) *error = "not an http or https URL";
    return HTTP_BAD_URL;
  }
  CURL* h = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (!h || !m) {
    if (h) curl_easy_cleanup(h);
    if (m) curl_multi_cleanup(m);
    if (error) *error = "out of memory";
    return HTTP_FAILED;
  }
  Transfer t;
  t.opt = &opt;
  t.sink = sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  // curl_slist_append copies each line, but curl does not copy the list itself, so it is freed
  // only after the transfer.
  for (const std::string& line : opt.headers) hdrs = curl_slist_append(hdrs, line.c_str());

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // As the platform HTTP stacks do: never from https down to plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opt.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, (long)opt.max_redirects);
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // 0 selects curl's built-in connect timeout; it does not mean unlimited.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, (long)(opt.connect_timeout_ms > 0 ? opt.connect_timeout_ms : 0));
  if (opt.total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, (long)opt.total_timeout_ms);
  if (opt.idle_timeout_ms > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts whole seconds, so the value is rounded up: 1500 ms becomes 2 s, and 200 ms
    // becomes 1 s instead of 0, which would switch the check off. Less than 1 byte per second for
    // that long ends in a timeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (long)((opt.idle_timeout_ms + 999) / 1000));
  }
  if (!opt.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
  if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);

  curl_multi_add_handle(m, h);
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        // The transfer's own result arrives only in this message, and the message has to be read
        // before the handle is removed.
        code = msg->data.result;
        done = true;
      }
    }
    // Tested before the cancel flag, so a transfer that has already ended keeps its real result.
    if (done || !running) {
      done = true;
      break;
    }
    if (opt.cancel && opt.cancel->load(std::memory_order_acquire)) {
      cancelled = true;
      break;
    }
    // Returns early on socket activity and otherwise after 100 ms, which bounds how long a cancel
    // goes unnoticed while waiting.
    curl_multi_poll(m, nullptr, 0, 100, nullptr);
    if (opt.cancel && opt.cancel->load(std::memory_order_acquire)) {
      cancelled = true;
      break;
    }
  }
  // The easy handle has to leave the multi handle before either is cleaned up.
  curl_multi_remove_handle(m, h);
  HttpResult r = map_code(code, t, cancelled);
  if (error) {
    if (cancelled)
      *error = "cancelled";
    else if (r == HTTP_OK)
      error->clear();
    else if (r == HTTP_REFUSED_ADDRESS)
      *error = "target is this machine";
    else
      *error = errbuf[0] ? errbuf : curl_easy_strerror(code);
  }
  // Copied on failure too, so the caller can still see the status of a response that broke off.
  if (head) *head = t.head;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  curl_multi_cleanup(m);
  return r;
}

namespace {

class CappedBody : public HttpSink {
 public:
  CappedBody(std::string* out, size_t cap) : out_(out), cap_(cap) {}
  bool OnData(const void* data, size_t len) override {
    // A chunk that would cross the cap is refused whole: with a cap of 10 and 8 bytes held, 2 more
    // fit but 3 stop the transfer.
    if (out_->size() + len > cap_) {
      too_large = true;
      return false;
    }
    out_->append(static_cast<const char*>(data), len);
    return true;
  }
  bool too_large = false;

 private:
  std::string* out_;
  size_t cap_;
};

}  // namespace

HttpResult Http_Fetch(const std::string& url, const HttpOptions& opt, size_t max_body, std::string* body,
                      HttpHead* head, std::string* error) {
  std::string local;
  std::string* out = body ? body : &local;
  out->clear();
  CappedBody sink(out, max_body);
  HttpResult r = Http_Get(url, opt, &sink, head, error);
  // Checked before `r`, because Http_Get reports the sink's refusal only as HTTP_STOPPED.
  if (sink.too_large) {
    out->clear();
    if (error) *error = "body larger than " + std::to_string(max_body) + " bytes";
    return HTTP_TOO_LARGE;
  }
  // A partial body is dropped. A 404 still counts as HTTP_OK, since only the transfer is judged,
  // so its body is kept and the caller has to check the status.
  if (r != HTTP_OK) out->clear();
  return r;
}

const char* Http_ResultName(HttpResult r) {
  // In the order of HttpResult.
  static const char* const kNames[] = {"ok",        "bad URL",   "connect failed", "timeout",          "read failed",
                                       "too large", "cancelled", "stopped",        "redirect refused", "address refused",
                                       "failed"};
  // The range test guards the array index; a value outside the enum reads as "failed".
  return r >= HTTP_OK && r <= HTTP_FAILED ? kNames[r] : "failed";
}
