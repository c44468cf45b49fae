// The stream download against a loopback server: hand-off rules, cancel,
// failures, what goes on the wire, and the bound on an endless stream.
#include "renderers/dlna_stream.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "renderer_fixtures.h"
#include "support/http_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Makes bytes that can be recomputed from their offset. The first term repeats every 256 bytes,
// and i >> 9 adds one per 512-byte block, so byte 0 is 0, byte 1 is 131 and byte 512 is 1. A block
// that is lost, doubled or moved therefore shows up in a comparison. The whole sequence repeats
// after 128 KiB.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)((i * 131 + (i >> 9)) & 0xFF);
  return s;
}

// A file that cannot be opened reads as an empty string, so callers compare the content or size
// and need no separate check.
std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

using rtest::wait_for;

// Serves /file/<n> whole, /slow (16 KiB every 100 ms, 1 MiB), /radio (never
// ends), /forbidden (403).
void serve(const testsrv::Request& r, testsrv::Conn& c) {
  if (r.path.compare(0, 6, "/file/") == 0) {
    // Takes the digits between "/file/" and the query. For "/file/10?x" the '?' is at 8, which
    // gives a length of 2. Without a query, npos - 6 is still far past the end, so substr takes
    // the rest.
    size_t n = std::stoul(r.path.substr(6, r.path.find('?') - 6));
    c.reply(200, pattern(n), "", "audio/flac");
  } else if (r.path == "/slow") {
    std::string all = pattern(1 << 20);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(all.size()) + "\r\n\r\n");
    // 1 MiB in 16 KiB pieces is 64 sends, over six seconds in total, which leaves a test time to
    // act in mid-transfer. A failed send means the client has gone.
    for (size_t at = 0; at < all.size() && !c.stopping(); at += 16384) {
      if (!c.send(all.substr(at, 16384))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else if (r.path.compare(0, 6, "/radio") == 0) {
    // No Content-Length is sent, so the client cannot know an end and the body lasts as long as
    // the connection.
    c.send("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
    std::string block = pattern(65536);
    // Ends when the server stops or the client hangs up; without the first check, a client that
    // keeps reading would hold this handler forever.
    while (!c.stopping() && c.send(block)) {
    }
  } else if (r.path == "/forbidden") {
    c.reply(403, "no");
  } else {
    c.reply(404, "none");
  }
}

// Each test has its own server, cache folder and renderer. The renderer starts as PLAYING so that
// a failure, which reports STOPPED, can be told from a cancel or a normal end, which leave the
// state alone.
struct DlnaStreamThread : ::testing::Test {
  rtest::LogCapture log;
  rtest::TempDir dir;
  testsrv::Server srv{serve};
  DLNARenderer* r = DLNA_Create("Sonaveil", "uuid:abc");
  DlnaStreamConfig cfg;
  DlnaStreamThread() {
    cfg.temp_dir = dir.path;
    cfg.connect_timeout_ms = 2000;
    cfg.idle_timeout_ms = 3000;
    DLNA_SetTransportState(r, "PLAYING");
  }
  ~DlnaStreamThread() override {
    // Streams are given r and report failures into it, so a test destroys its streams before this
    // destructor frees the renderer.
    srv.Stop();
    DLNA_Destroy(r);
  }
  std::string state() const { return r->transport_state; }
  // Counts the entries left in the cache folder. Names with a leading dot are skipped, which also
  // drops "." and "..". A folder that cannot be opened counts as empty.
  size_t files() const {
    size_t n = 0;
    if (DIR* d = opendir(dir.path.c_str())) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  }
};

TEST_F(DlnaStreamThread, SmallFastStreamIsHandedOffWhole) {
  DlnaStream* s = DlnaStream_Start((srv.base() + "/file/100000").c_str(), &cfg, r);
  ASSERT_NE(s, nullptr);
  // 100000 bytes is below the 262144 at which a fast stream is handed off early, so here it is the
  // completed download that makes the file available.
  ASSERT_TRUE(wait_for([&] { return !DlnaStream_IsDownloading(s); }));
  std::string path;
  ASSERT_EQ(DlnaStream_TakeHandoff(s, &path), 1);
  EXPECT_EQ(DlnaStream_TakeHandoff(s, &path), 0) << "once";
  EXPECT_EQ(DlnaStream_GetState(s), DLNA_STREAM_COMPLETE);
  EXPECT_EQ(DlnaStream_DownloadedBytes(s), 100000u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 100 KB of binary data.
  EXPECT_TRUE(read_file(path) == pattern(100000)) << "byte-exact";
  // 13 is the length of "/dlna_stream_", slash included. Start-up cleaning recognises leftovers by
  // this prefix and the .tmp ending.
  EXPECT_EQ(path.compare(0, dir.path.size() + 13, dir.path + "/dlna_stream_"), 0);
  EXPECT_EQ(path.substr(path.size() - 4), ".tmp");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.has("[DLNA] File complete before handoff threshold - handed off"));
  EXPECT_TRUE(log.has("[DLNA] Transfer complete: 100000 bytes"));
  DlnaStream_Destroy(s);
  EXPECT_EQ(read_file(path).size(), 100000u) << "a finished file stays for playback";
  EXPECT_EQ(state(), "PLAYING");
}

TEST_F(DlnaStreamThread, HandOffRulesForFastAndSlowStreams) {
  DlnaStream* fast = DlnaStream_Start((srv.base() + "/file/3000000").c_str(), &cfg, r);
  ASSERT_TRUE(wait_for([&] { return !DlnaStream_IsDownloading(fast); }));
  std::string text = log.text();
  size_t at = text.find("Streaming handoff at ");
  ASSERT_NE(at, std::string::npos);
  // The position is read from the log because the transfer is already over and the byte counter
  // would give the final total. 21 is the length of the phrase searched for.
  unsigned long bytes = std::stoul(text.substr(at + 21));
  EXPECT_GE(bytes, 262144u);
  // The threshold can be passed in the middle of a received block, so an overshoot of less than 64
  // KiB is accepted.
  EXPECT_LT(bytes, 262144u + 65536u);
  DlnaStream_Destroy(fast);

  auto t0 = Clock::now();
  DlnaStream* slow = DlnaStream_Start((srv.base() + "/slow").c_str(), &cfg, r);
  std::string path;
  // At 16 KiB per 100 ms, 64 KiB has arrived after about 300 ms, but 256 KiB would take about 1.5
  // seconds. A hand-off no sooner than 650 ms and below 256 KiB thus shows that a slow stream
  // needs both a minimum of data and a minimum of time.
  ASSERT_TRUE(wait_for([&] { return DlnaStream_TakeHandoff(slow, &path) == 1; }));
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(650));
  uint64_t got = DlnaStream_DownloadedBytes(slow);
  EXPECT_GE(got, 65536u);
  EXPECT_LT(got, 262144u);
  EXPECT_EQ(DlnaStream_IsDownloading(slow), 1) << "the transfer goes on";
  DlnaStream_Destroy(slow);  // cancels
  // The check follows Destroy directly with no waiting, so the file must be gone by the time
  // Destroy returns, even though its path was already handed off.
  EXPECT_EQ(access(path.c_str(), F_OK), -1) << "a cancelled transfer deletes its file";
  EXPECT_EQ(state(), "PLAYING") << "cancelling reports nothing";
}

TEST_F(DlnaStreamThread, CancelEndsAnEndlessStreamPromptly) {
  DlnaStream* s = DlnaStream_Start((srv.base() + "/radio").c_str(), &cfg, r);
  std::string path;
  // Waiting for the hand-off first makes sure that the cancel hits a transfer whose body is
  // flowing.
  ASSERT_TRUE(wait_for([&] { return DlnaStream_TakeHandoff(s, &path) == 1; }));
  DlnaStream_Cancel(s);
  auto t0 = Clock::now();
  // The wait allows 2000 ms while the next check demands 1000, so a cancel that is merely slow
  // fails on its time and not on a timeout.
  ASSERT_TRUE(wait_for([&] { return !DlnaStream_IsDownloading(s); }, 2000));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(DlnaStream_GetState(s), DLNA_STREAM_CANCELLED);
  DlnaStream_Destroy(s);
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(state(), "PLAYING");
  EXPECT_TRUE(log.has("[DLNA] Transfer cancelled (new push/stop)"));
}

// Cancel follows Start at once and races the new thread. Repeating it 20 times gives different
// interleavings a chance, and each must end as CANCELLED with no file left and no STOPPED
// reported.
TEST_F(DlnaStreamThread, CancelBeforeTheThreadRunsIsNotLost) {
  for (int i = 0; i < 20; i++) {
    DlnaStream* s = DlnaStream_Start((srv.base() + "/radio").c_str(), &cfg, r);
    DlnaStream_Cancel(s);
    ASSERT_TRUE(wait_for([&] { return !DlnaStream_IsDownloading(s); }, 3000)) << i;
    EXPECT_EQ(DlnaStream_GetState(s), DLNA_STREAM_CANCELLED) << i;
    DlnaStream_Destroy(s);
  }
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(state(), "PLAYING");
}

TEST_F(DlnaStreamThread, FailuresReportStopped) {
  struct Case {
    std::string url;
    const char* log_line;
  } cases[] = {
      {srv.base() + "/forbidden", "[DLNA] Stream answered HTTP 403 - not played"},
      {srv.base() + "/missing", "[DLNA] Stream answered HTTP 404 - not played"},
  };
  for (const Case& c : cases) {
    // Set again for each case, since the previous failure left the state at STOPPED and would
    // satisfy the check below by itself. The log is not cleared, but the two status codes keep the
    // lines distinct.
    DLNA_SetTransportState(r, "PLAYING");
    DlnaStream* s = DlnaStream_Start(c.url.c_str(), &cfg, r);
    ASSERT_TRUE(wait_for([&] { return !DlnaStream_IsDownloading(s); }));
    EXPECT_EQ(DlnaStream_GetState(s), DLNA_STREAM_FAILED) << c.url;
    EXPECT_EQ(DlnaStream_TakeHandoff(s, nullptr), 0) << c.url;
    EXPECT_EQ(state(), "STOPPED") << c.url;
    EXPECT_TRUE(log.has(c.log_line)) << c.url;
    DlnaStream_Destroy(s);
  }
  // Nothing listening: three attempts, then STOPPED.
  NetSock l = Net_TcpListen(rtest::kLoopback, 0, 1, nullptr);
  NetAddr a{};
  Net_LocalAddr(l, &a);
  Net_Close(l);
  DLNA_SetTransportState(r, "PLAYING");
  // Shortens the pause between attempts so that all three fit well within the wait.
  cfg.retry_wait_ms = 50;
  DlnaStream* s = DlnaStream_Start(("http://127.0.0.1:" + std::to_string(a.port) + "/x.mp3").c_str(), &cfg, r);
  ASSERT_TRUE(wait_for([&] { return !DlnaStream_IsDownloading(s); }));
  EXPECT_EQ(DlnaStream_GetState(s), DLNA_STREAM_FAILED);
  EXPECT_TRUE(log.has("(attempt 3/3)"));
  EXPECT_EQ(state(), "STOPPED");
  DlnaStream_Destroy(s);
  EXPECT_EQ(files(), 0u);
  // A missing cache folder is a failure too.
  cfg.temp_dir = dir.file("gone");
  DLNA_SetTransportState(r, "PLAYING");
  s = DlnaStream_Start((srv.base() + "/file/10").c_str(), &cfg, r);
  ASSERT_TRUE(wait_for([&] { return !DlnaStream_IsDownloading(s); }));
  EXPECT_EQ(DlnaStream_GetState(s), DLNA_STREAM_FAILED);
  EXPECT_TRUE(log.has("[DLNA] Failed to create temp file"));
  DlnaStream_Destroy(s);
}

// A refused URL gives null instead of a failed stream, so there is nothing to wait for or destroy.
// The empty string and a null pointer are refused the same way.
TEST_F(DlnaStreamThread, OnlyHttpAndHttpsAreFetched) {
  for (const char* u : {"file:///etc/passwd", "ftp://127.0.0.1/a.mp3", "qqmusic://song/1", "", "gopher://h/"}) {
    EXPECT_EQ(DlnaStream_Start(u, &cfg, r), nullptr) << u;
  }
  EXPECT_EQ(DlnaStream_Start(nullptr, &cfg, r), nullptr);
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(DlnaStreamThread, WhatGoesOnTheWire) {
  DlnaStream* s = DlnaStream_Start((srv.base() + "/file/10?token=SECRET&x=1").c_str(), &cfg, r);
  ASSERT_TRUE(wait_for([&] { return !DlnaStream_IsDownloading(s); }));
  DlnaStream_Destroy(s);
  ASSERT_EQ(srv.request_count(), 1u);
  testsrv::Request q = srv.requests()[0];
  EXPECT_EQ(q.path, "/file/10?token=SECRET&x=1") << "the query goes to the server whole";
  const char* const heads[][2] = {
      {"User-Agent", "Sonaveil/1.0"}, {"Accept", "audio/*"}, {"Referer", ""}, {"Origin", ""}};
  // The empty values mean that Referer and Origin must carry nothing. The token goes to the server
  // in the query but must stay out of the log.
  for (const auto& h : heads) EXPECT_EQ(q.header(h[0]), h[1]) << h[0];
  EXPECT_FALSE(log.has("SECRET"));
}

TEST_F(DlnaStreamThread, EndlessStreamFileIsBounded) {
  // The file may use about 4 MiB of disk, of which the first 256 KiB (the 262144 in the log line
  // below) is kept for good.
  cfg.max_file_bytes = 4u << 20;
  cfg.keep_head_bytes = 256u << 10;
  DlnaStream* s = DlnaStream_Start((srv.base() + "/radio").c_str(), &cfg, r);
  // Ten times the cap, so old data must have been dropped many times over by now.
  ASSERT_TRUE(wait_for([&] { return DlnaStream_DownloadedBytes(s) > (40u << 20); }, 20000));
  std::string path = DlnaStream_FilePath(s);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT((uint64_t)st.st_size, 40u << 20) << "offsets stay valid for the reader";
  // st_size is the logical length and st_blocks counts the 512-byte units really allocated. The
  // length keeps growing while the middle is given back, so the file is sparse; a reader's offsets
  // would break if it were cut or rewritten from the start.
  EXPECT_LT((uint64_t)st.st_blocks * 512, 6u << 20) << "disk use stays near the bound";
  // The head a decoder reads at open is kept.
  std::ifstream f(path, std::ios::binary);
  std::string head(4096, '\0');
  f.read(&head[0], 4096);
  EXPECT_TRUE(head == pattern(4096));
  EXPECT_EQ(DlnaStream_IsDownloading(s), 1);
  DlnaStream_Destroy(s);
  EXPECT_TRUE(log.has("[DLNA] Endless stream: keeping the first 262144"));
}

// Two transfers run side by side on one renderer and folder. Generations grow in the order of
// starting, and destroying the first while it still downloads must neither stop the second nor
// touch its file.
TEST_F(DlnaStreamThread, EachTransferIsItsOwnSession) {
  DlnaStream* a = DlnaStream_Start((srv.base() + "/radio/a").c_str(), &cfg, r);
  DlnaStream* b = DlnaStream_Start((srv.base() + "/file/70000").c_str(), &cfg, r);
  EXPECT_GT(DlnaStream_Generation(b), DlnaStream_Generation(a));
  std::string pa, pb;
  ASSERT_TRUE(wait_for([&] { return DlnaStream_TakeHandoff(a, &pa) == 1; }));
  DlnaStream_Destroy(a);
  ASSERT_TRUE(wait_for([&] { return DlnaStream_TakeHandoff(b, &pb) == 1; }));
  EXPECT_NE(pa, pb);
  EXPECT_TRUE(read_file(pb) == pattern(70000));
  EXPECT_EQ(access(pa.c_str(), F_OK), -1);
  DlnaStream_Destroy(b);
}

TEST(StreamTempFolder, LeftoversAreRemovedAtStartUp) {
  rtest::TempDir dir;
  auto touch = [&](const char* n) { std::ofstream(dir.file(n)) << "x"; };
  touch("dlna_stream_a1b2c3.tmp");
  touch("dlna_stream_ZZZZZZ.tmp");
  touch("dlna_stream_.tmp.keep");
  touch("other.tmp");
  mkdir(dir.file("dlna_stream_dir.tmp").c_str(), 0700);
  std::ofstream(dir.file("target")) << "keep";
  symlink(dir.file("target").c_str(), dir.file("dlna_stream_link.tmp").c_str());
  // Exactly two go: regular files with both the prefix and the .tmp ending. Kept are the name that
  // continues after .tmp, the one without the prefix, the directory and the symbolic link, whose
  // target must survive as well.
  EXPECT_EQ(DlnaStream_CleanTempFolder(dir.path.c_str()), 2);
  EXPECT_EQ(access(dir.file("dlna_stream_a1b2c3.tmp").c_str(), F_OK), -1);
  EXPECT_EQ(access(dir.file("other.tmp").c_str(), F_OK), 0);
  EXPECT_EQ(access(dir.file("dlna_stream_dir.tmp").c_str(), F_OK), 0);
  EXPECT_EQ(access(dir.file("target").c_str(), F_OK), 0);
  // A folder that is missing or null is not an error and counts as nothing removed.
  EXPECT_EQ(DlnaStream_CleanTempFolder(dir.file("none").c_str()), 0);
  EXPECT_EQ(DlnaStream_CleanTempFolder(nullptr), 0);
}

}  // namespace
