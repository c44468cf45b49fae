/*
 * Checks the HTTP client against a small server started inside each test that needs one, so no
 * outside network is used. Http_Fetch gathers a body into a string up to a size cap, while
 * Http_Get passes data to a sink as it arrives. The returned code says how the transfer went; the
 * HTTP status is reported separately in HttpHead, so a redirect that is not followed still counts
 * as HTTP_OK. Options start from quick() and are adjusted where a test needs it.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/http_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Short limits make a hanging request fail the test within seconds. The redirect limit stays at
// its default, under which redirects are not followed.
HttpOptions quick() {
  HttpOptions o;
  o.connect_timeout_ms = 2000;
  o.idle_timeout_ms = 3000;
  o.total_timeout_ms = 10000;
  return o;
}

TEST(HttpClient, OnlyHttpAndHttpsUrls) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1/a", true},
      {"https://example.test/x?y=1", true},
      {"HTTP://host:8080/", true},
      {"file:///etc/passwd", false},
      {"ftp://host/file", false},
      {"gopher://host/", false},
      {"javascript:alert(1)", false},
      {"qqmusic://song/1", false},
      {"http://", false},
      {"", false},
      {"/relative/path", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Http_UrlAllowed(c.url), c.ok) << c.url;
  EXPECT_FALSE(Http_UrlAllowed(nullptr));
  std::string body;
  EXPECT_EQ(Http_Fetch("file:///etc/hostname", quick(), 1000, &body, nullptr, nullptr), HTTP_BAD_URL);
  EXPECT_TRUE(body.empty());
}

TEST(HttpClient, BodyHeadersAndRedirects) {
  testsrv::Server srv([](const testsrv::Request& r, testsrv::Conn& c) {
    // Compares the first five characters, so the path with its query string matches too.
    if (r.path.compare(0, 5, "/file") == 0)
      c.reply(200, std::string(100000, 'z'), "", "audio/flac");
    else if (r.path == "/moved")
      c.send("HTTP/1.1 302 Found\r\nLocation: /file\r\nContent-Length: 0\r\n\r\n");
    else if (r.path == "/to-file")
      c.send("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
    else
      c.reply(404, "no");
  });
  HttpOptions o = quick();
  o.user_agent = "Sonaveil/1.0";
  o.headers = {"Accept: audio/*"};
  std::string body;
  HttpHead head;
  ASSERT_EQ(Http_Fetch(srv.base() + "/file?k=v", o, 1 << 20, &body, &head, nullptr), HTTP_OK);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_length, 100000);
  EXPECT_EQ(head.content_type, "audio/flac");
  EXPECT_TRUE(body == std::string(100000, 'z'));
  ASSERT_GE(srv.request_count(), 1u);
  testsrv::Request first = srv.requests()[0];
  EXPECT_EQ(first.path, "/file?k=v");
  EXPECT_EQ(first.header("User-Agent"), "Sonaveil/1.0");
  EXPECT_EQ(first.header("Accept"), "audio/*");
  EXPECT_EQ(first.header("Referer"), "");

  // Not followed: the 3xx comes back with its Location.
  ASSERT_EQ(Http_Fetch(srv.base() + "/moved", o, 1 << 20, &body, &head, nullptr), HTTP_OK);
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.location, "/file");
  // The relative Location /file is now resolved against the server's address and fetched, giving
  // the 200 and its 100000 bytes.
  o.max_redirects = 3;
  ASSERT_EQ(Http_Fetch(srv.base() + "/moved", o, 1 << 20, &body, &head, nullptr), HTTP_OK);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(body.size(), 100000u);
  // A redirect may not leave http and https.
  EXPECT_EQ(Http_Fetch(srv.base() + "/to-file", o, 1 << 20, &body, &head, nullptr), HTTP_REFUSED_REDIRECT);
  EXPECT_TRUE(body.empty());
}

TEST(HttpClient, SizeCapIsAMissNotACutBody) {
  testsrv::Server srv([](const testsrv::Request& r, testsrv::Conn& c) { c.reply(200, std::string(5000, 'a')); });
  std::string body;
  HttpHead head;
  EXPECT_EQ(Http_Fetch(srv.base() + "/", quick(), 5000, &body, &head, nullptr), HTTP_OK);
  EXPECT_EQ(body.size(), 5000u);
  // The cap is inclusive: 5000 bytes pass at 5000 and fail at 4999. The body still held the
  // previous answer, so it must be emptied and not left with old or partial data.
  EXPECT_EQ(Http_Fetch(srv.base() + "/", quick(), 4999, &body, &head, nullptr), HTTP_TOO_LARGE);
  EXPECT_TRUE(body.empty());
}

TEST(HttpClient, TlsExactlyForHttps) {
  testsrv::Server srv([](const testsrv::Request& r, testsrv::Conn& c) { c.reply(200, "plain"); });
  std::string body;
  // A plain server on the same port: https must speak TLS to it (and fail),
  // http must not.
  std::string port = std::to_string(srv.port());
  EXPECT_EQ(Http_Fetch("https://127.0.0.1:" + port + "/", quick(), 100, &body, nullptr, nullptr), HTTP_CONNECT_FAILED);
  EXPECT_EQ(Http_Fetch("http://127.0.0.1:" + port + "/", quick(), 100, &body, nullptr, nullptr), HTTP_OK);
  EXPECT_EQ(body, "plain");
  srv.Stop();
  std::vector<std::string> raw = srv.raw_starts();
  // Exactly two connections: the failed https request was neither repeated nor sent again as plain
  // http.
  ASSERT_EQ(raw.size(), 2u);
  ASSERT_FALSE(raw[0].empty());
  EXPECT_EQ((unsigned char)raw[0][0], 0x16) << "a TLS handshake record";
  EXPECT_EQ(raw[1].compare(0, 4, "GET "), 0);
}

TEST(HttpClient, CancelAndIdleTimeoutEndEndlessAnswers) {
  // The head carries no Content-Length, so the answer ends when the connection closes. Both loops
  // watch stopping(), or the server could not shut down.
  testsrv::Server srv([](const testsrv::Request& r, testsrv::Conn& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
    if (r.path == "/stall") {
      while (!c.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    std::string block(4096, 'r');
    while (!c.stopping() && c.send(block)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  struct Counter : HttpSink {
    bool OnData(const void*, size_t len) override {
      bytes += len;
      return true;
    }
    size_t bytes = 0;
  } sink;
  // Atomic because the canceller thread sets it while the transfer reads it.
  std::atomic<int> cancel{0};
  HttpOptions o = quick();
  // Zero switches the total limit off, which leaves the cancel flag to end a stream that never
  // goes idle.
  o.total_timeout_ms = 0;
  o.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.store(1);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(Http_Get(srv.base() + "/radio", o, &sink, nullptr, nullptr), HTTP_CANCELLED);
  // The thread refers to locals of this test, so it must finish before they go away.
  canceller.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_GT(sink.bytes, 0u);

  // The flag is still 1 and would end the next request at once.
  o.cancel = nullptr;
  o.idle_timeout_ms = 1000;
  t0 = Clock::now();
  HttpHead head;
  EXPECT_EQ(Http_Get(srv.base() + "/stall", o, &sink, &head, nullptr), HTTP_TIMEOUT);
  // The head arrived before the stall, so it is filled in although the transfer timed out.
  EXPECT_EQ(head.status, 200);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST(HttpClient, RefusedConnection) {
  // Port 0 lets the system pick a free port; closing the listener leaves a port number that was
  // valid a moment ago but now refuses connections.
  NetSock l = Net_TcpListen(0x7F000001, 0, 1, nullptr);
  NetAddr a{};
  Net_LocalAddr(l, &a);
  Net_Close(l);  // nothing listens there now
  std::string body;
  EXPECT_EQ(Http_Fetch("http://127.0.0.1:" + std::to_string(a.port) + "/", quick(), 10, &body, nullptr, nullptr),
            HTTP_CONNECT_FAILED);
}

}  // namespace
