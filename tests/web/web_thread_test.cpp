// The console under load from several clients while the main thread
// publishes and drains, a scan swaps the index, and finally a stop arrives
// in the middle of it all (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/web/web_fixture.h"

using namespace webfx;
using libfx::Scratch;

TEST(WebThread, ClientsMainThreadAndScanTogether) {
  Scratch s;
  for (int i = 0; i < 6; i++)
    ASSERT_TRUE(libfx::write_audio(s.at("M/" + std::to_string(i) + ".wav"), {{"album", "A" + std::to_string(i % 2)}}));
  libfx::Library lib(s, {s.at("M")});
  ASSERT_TRUE(lib.ok);
  Console c;
  ASSERT_TRUE(c.ok);
  publish();
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  auto client = [&](int k) {
    const char* targets[] = {"/api/state", "/api/lib/albums", "/api/lib/search?q=a", "/api/lib/folders",
                             "/api/lib/artists"};
    for (int i = 0; !stop; i++) {
      Reply r = (i % 3 == 0) ? cmd(c.port, "{\"op\":\"volume\",\"v\":" + std::to_string(k) + "}")
                             : get(c.port, targets[(i + k) % 5]);
      if (r.code == 200) ok++;
    }
  };
  std::vector<std::thread> clients;
  for (int k = 0; k < 3; k++) clients.emplace_back(client, k);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int polled = 0;
  for (int round = 0; std::chrono::steady_clock::now() < end; round++) {
    publish("/M/" + std::to_string(round % 6) + ".wav");
    WebConsoleCmd cc;
    while (Web_PollCmd(&cc)) polled++;
    if (round % 20 == 0) MusicLib_Rescan();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Web_Stop();  // while the clients still knock
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_GT(ok.load(), 10);
  EXPECT_GT(polled, 0);
  EXPECT_EQ(Web_IsRunning(), 0);
  libfx::wait_scan();
}
