// Online covers against a local catalogue: a hit kept as a file, misses,
// a missing picture, a picture the cover cache would refuse, a slow server
// cancelled at quit, the bounded queue and the once-per-run request table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/process_log.h"
#include "renderers/artwork_search.h"
#include "tests/library/lib_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/ui/ui_fixtures.h"
#include "ui/online_cover.h"

namespace {

// The catalogue answers by the album in the search term; pictures live
// under /art/.
void catalogue(const testsrv::Request& r, testsrv::Conn& c, uint16_t port) {
  const std::string& p = r.path;
  auto has = [&](const char* w) { return p.find(w) != std::string::npos; };
  if (p.rfind("/search", 0) == 0) {
    if (has("Slow")) {
      // Holds the search open for up to 1000 x 10 ms = 10 s and then returns without a reply, so a
      // client that cannot cancel stays stuck for that long. stopping() lets Stop() in TearDown
      // cut the wait short.
      for (int i = 0; i < 1000 && !c.stopping(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    // The first word found wins. A term with none of them, such as "Nothing" or "Other7", gets a
    // valid but empty result list.
    const char* pic = has("Hit") ? "hit" : has("Gone") ? "gone" : has("Huge") ? "huge" : nullptr;
    if (!pic) {
      c.reply(200, "{\"resultCount\":0,\"results\":[]}", "", "application/json");
      return;
    }
    // The result names the 100x100 picture while only 600x600 paths are served below, so a hit
    // also proves that the client asks for the larger size. "gone" is served at neither size and
    // ends in the 404.
    c.reply(200,
            std::string("{\"results\":[{\"artworkUrl100\":\"http://127.0.0.1:") + std::to_string(port) + "/art/" + pic +
                "/100x100bb.jpg\"}]}",
            "", "application/json");
    return;
  }
  if (p == "/art/hit/600x600bb.jpg") {
    const ui_fixtures::Bytes b = ui_fixtures::claimed_png(64, 64);
    c.reply(200, std::string(b.begin(), b.end()), "", "image/png");
  } else if (p == "/art/huge/600x600bb.jpg") {
    const ui_fixtures::Bytes b = ui_fixtures::claimed_png(20000, 20000);
    c.reply(200, std::string(b.begin(), b.end()), "", "image/png");
  } else {
    c.reply(404, "no such picture\n", "", "text/plain");
  }
}

struct OnlineCovers : ::testing::Test {
  libfx::Scratch tmp;
  std::unique_ptr<libfx::Log> log;
  std::unique_ptr<testsrv::Server> srv;
  uint16_t port = 0;

  void SetUp() override {
    log = std::make_unique<libfx::Log>(tmp.path);
    // The lambda reads port when a request arrives, not when it is created; port is filled in
    // before the client is given the address.
    srv = std::make_unique<testsrv::Server>([this](const testsrv::Request& r, testsrv::Conn& c) { catalogue(r, c, port); });
    port = srv->port();
    ArtworkSearch_SetBaseAddress(srv->base().c_str());
    OnlineCover_SetCacheDir(tmp.at("library_cache"));
  }
  void TearDown() override {
    // Requests end first, while the server and the log they use still exist; the log goes last.
    OnlineCover_Shutdown();
    srv->Stop();
    ArtworkSearch_SetBaseAddress("");
    ArtworkSearch_SetTimeouts(0, 0);
    log.reset();
  }
  bool settle(int ms = 20000) { return libfx::wait_until([] { return OnlineCover_Pending() == 0; }, ms); }
  size_t searches() const {
    size_t n = 0;
    // Counts a path only if it starts with /search, so picture downloads do not blur the
    // comparisons of searches before and after a call.
    for (const testsrv::Request& r : srv->requests()) n += r.path.rfind("/search", 0) == 0;
    return n;
  }
};

using OnlineCoversThread = OnlineCovers;

}  // namespace

TEST(OnlineCoverKeys, HashAndPath) {
  // Fixed values pin the hash because the key becomes the file name: a changed hash would no
  // longer find covers kept by earlier runs.
  EXPECT_EQ(libview_online_key("abc", ""), 0xD6348655u);
  EXPECT_EQ(libview_online_key("abc", "def"), 0x3D94853Cu);
  libfx::Scratch tmp;
  OnlineCover_SetCacheDir(tmp.at("library_cache"));
  EXPECT_EQ(libview_online_path(0x3D94853Cu), tmp.at("library_cache/online_covers/3D94853C.jpg"));
  EXPECT_TRUE(libfx::fs::is_directory(tmp.at("library_cache/online_covers")));
  std::string out = "untouched";
  // Without an artist nothing is queued and the caller's string keeps its value.
  EXPECT_EQ(libview_online_cover("", "x", &out), 0);
  EXPECT_EQ(libview_online_cover(nullptr, "x", &out), 0);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(OnlineCover_Pending(), 0);
}

TEST_F(OnlineCovers, HitIsKeptAndFoundAgainWithoutNetwork) {
  std::string out;
  // The first call returns 0 at once and leaves the fetch to the background; only a call after
  // settle() can return 1 and fill in the path.
  EXPECT_EQ(libview_online_cover("Artist", "Hit", &out), 0);
  ASSERT_TRUE(settle());
  const std::string file = libview_online_path(libview_online_key("Artist", "Hit"));
  EXPECT_EQ(libview_online_cover("Artist", "Hit", &out), 1);
  EXPECT_EQ(out, file);
  EXPECT_EQ(libfx::read_text(file).size(), ui_fixtures::claimed_png(64, 64).size());
  EXPECT_FALSE(libfx::fs::exists(file + ".tmp"));
  EXPECT_EQ(log->count("[LibView] online cover saved: " + file), 1);
  // The next run finds the file without asking.
  const size_t asked = srv->request_count();
  OnlineCover_SetCacheDir(tmp.at("library_cache"));
  EXPECT_EQ(libview_online_cover("Artist", "Hit", &out), 1);
  EXPECT_EQ(srv->request_count(), asked);
}

TEST_F(OnlineCoversThread, MissesAreAskedOncePerRun) {
  std::string out;
  for (const char* album : {"Nothing", "Gone", "Huge"}) EXPECT_EQ(libview_online_cover("Artist", album, &out), 0);
  ASSERT_TRUE(settle());
  for (const char* album : {"Nothing", "Gone", "Huge"}) {
    EXPECT_EQ(log->count(std::string("[LibView] online cover miss: \"Artist\" - \"") + album + "\""), 1) << album;
    EXPECT_FALSE(libfx::fs::exists(libview_online_path(libview_online_key("Artist", album)))) << album;
  }
  // The refused picture was downloaded, then not kept.
  bool huge_fetched = false;
  for (const testsrv::Request& r : srv->requests()) huge_fetched |= r.path == "/art/huge/600x600bb.jpg";
  EXPECT_TRUE(huge_fetched);
  // Asked again in this run: nothing new goes out.
  const size_t asked = searches();
  // A repeat also returns 0, so the return value cannot show whether it was queued. Waiting before
  // counting gives a wrongly sent search time to appear.
  EXPECT_EQ(libview_online_cover("Artist", "Nothing", &out), 0);
  ASSERT_TRUE(settle());
  EXPECT_EQ(searches(), asked);
  // Another key in the same slot makes the first one askable again.
  const uint32_t first = libview_online_key("Artist", "Nothing");
  std::string other;
  // The slot is the low 8 bits of the key, so names are tried until one shares them with
  // "Nothing"; with 256 slots that takes a few hundred tries on average.
  for (int i = 0; other.empty(); i++) {
    const std::string a = "Other" + std::to_string(i);
    if ((libview_online_key("Artist", a.c_str()) & 0xFF) == (first & 0xFF)) other = a;
  }
  libview_online_cover("Artist", other.c_str(), &out);
  ASSERT_TRUE(settle());
  const size_t before = searches();
  libview_online_cover("Artist", "Nothing", &out);
  ASSERT_TRUE(settle());
  EXPECT_GT(searches(), before);
}

TEST_F(OnlineCoversThread, SlowServerIsCancelledAtQuitAndTheQueueIsBounded) {
  std::string out;
  // Forty different artists give far more requests than the 2 + 16 = 18 that may be pending; the
  // surplus is dropped, not waited for.
  for (int i = 0; i < 40; i++) libview_online_cover(("Artist" + std::to_string(i)).c_str(), "Slow", &out);
  EXPECT_LE(OnlineCover_Pending(), 2 + 16);
  // Shutdown is timed only once two searches have reached the server, otherwise it might have no
  // transfer to cancel.
  ASSERT_TRUE(libfx::wait_until([&] { return searches() >= 2; }, 10000));
  const auto t0 = std::chrono::steady_clock::now();
  OnlineCover_Shutdown();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(OnlineCover_Pending(), 0);
  // Five seconds is half of the server's 10 s hold, so waiting for the searches to end would fail
  // here.
  EXPECT_LT(waited, std::chrono::seconds(5));  // the transfers were cancelled, not waited out
  EXPECT_EQ(log->count("[LibView] online cover miss"), 0);
  // Keys dropped from the full queue can be asked again.
  const size_t asked = searches();
  // Shutdown is not final: a later request is taken up and sent, and TearDown then shuts down once
  // more.
  libview_online_cover("Artist39", "Hit", &out);
  ASSERT_TRUE(settle());
  EXPECT_GT(searches(), asked);
}
