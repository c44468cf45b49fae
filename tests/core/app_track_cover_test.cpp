// The online cover of a local track without a cover of its own, with the
// player's callbacks in this process (headless) and the music catalogue on
// loopback: the picture in the window and on the web remote, a track changed
// while the answer is on its way, misses, and a frame loop that never waits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/player_window.h"
#include "core/vidovod_odoriz.h"
#include "core/web_bridge.h"
#include "core_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "platform/net_socket.h"
#include "renderers/renderer_fixtures.h"
#include "renderers/track_cover_search.h"
#include "support/hostile_pictures.h"
#include "support/http_test_server.h"
#include "ui/now_playing.h"

using namespace core_fixtures;

namespace {

using rtest::bmp;

// The catalogue: a search for a term answers with an artwork address on
// itself, /art/<term>/..., whose picture is pictures[term]. A term named by
// `hold` is answered only after release(); meanwhile the handler sees
// whether the player hangs up.
struct Catalogue {
  std::mutex lock;
  std::map<std::string, std::string> pictures;  // term -> picture ("" : no artwork)
  std::string hold;
  std::atomic<int> held{0}, hung_up{0}, released{0};
  testsrv::Server srv{[this](const testsrv::Request& r, testsrv::Conn& c) { serve(r, c); }};

  static std::string term_of(const std::string& path) {
    const size_t a = path.find("term=") + 5, e = path.find('&', a);
    return path.substr(a, e - a);
  }
  void serve(const testsrv::Request& r, testsrv::Conn& c) {
    if (r.path.rfind("/search?", 0) == 0) {
      const std::string term = term_of(r.path);
      std::string picture;
      bool held_here;
      {
        std::lock_guard<std::mutex> lk(lock);
        picture = pictures.count(term) ? pictures[term] : "";
        held_here = term == hold;
      }
      if (held_here) {
        held++;
        char b;
        while (!released.load() && !c.stopping()) {
          const int n = Net_Recv(c.socket(), &b, 1, 10);
          if (n == NET_CLOSED || n == NET_ERROR) {
            hung_up++;
            return;
          }
        }
      }
      const std::string body = picture.empty() ? "{\"resultCount\":0,\"results\":[]}"
                                                : "{\"resultCount\":1,\"results\":[{\"artworkUrl100\":\"" +
                                                      srv.base() + "/art/" + term + "/100x100bb.jpg\"}]}";
      c.reply(200, body, "", "application/json");
    } else if (r.path.rfind("/art/", 0) == 0) {
      const std::string term = r.path.substr(5, r.path.find('/', 5) - 5);
      std::lock_guard<std::mutex> lk(lock);
      c.reply(200, pictures[term], "", "image/jpeg");
    } else {
      c.reply(404, "");
    }
  }
  void set(const std::string& term, const std::string& picture) {
    std::lock_guard<std::mutex> lk(lock);
    pictures[term] = picture;
  }
  void hold_term(const std::string& term) {
    std::lock_guard<std::mutex> lk(lock);
    hold = term;
  }
  int art_requests(const std::string& term) const {
    int n = 0;
    for (const testsrv::Request& r : srv.requests()) n += r.path.rfind("/art/" + term + "/", 0) == 0;
    return n;
  }
};

struct TrackCoverApp : ::testing::Test {
  AppContext* c = nullptr;
  Catalogue cat;
  std::string music;

  void SetUp() override {
    setenv("SONAVEIL_ARTWORK_BASE", cat.srv.base().c_str(), 1);
    music = make_temp_dir("covers");
    c = app_start_headless(app_test_home() + "/out.raw");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->renderer, nullptr);
  }
  void TearDown() override {
    cat.released.store(1);
    app_stop_headless(c);
    setenv("SONAVEIL_ARTWORK_BASE", kArtworkOffline, 1);
    remove_tree(music);
  }
  bool run_until(const std::function<bool()>& done, int ms = 20000) { return app_run_until(c, done, ms); }
  std::string log() const { return app_test_log(); }

  // "<folder>/<Artist> - <title>.wav": the names give artist and title.
  std::string track(const std::string& folder, const std::string& artist, const std::string& title) {
    const std::string dir = music + "/" + folder;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + artist + " - " + title + ".wav";
    write_square_wav(path, 0.25, 20.0);
    return path;
  }
  bool loaded(const std::string& path) const {
    return !c->file_selected && c->current_file == path && FFmpegPlayer_IsLoaded(c->ffmpeg_player);
  }
  void load(const std::string& path) {
    app_send_drop(c, {path});
    ASSERT_TRUE(run_until([&] { return loaded(path); })) << log();
  }
  bool shows(const std::string& picture) const {
    return c->album_art && c->album_art_owned && !ui_is_logo(c->album_art) &&
           std::string(c->album_art_bytes.begin(), c->album_art_bytes.end()) == picture;
  }
  // The web remote's picture, as a browser asks for it.
  std::string served() const {
    return rtest::body_of(rtest::http_exchange(
        (unsigned)Web_GetPort(), "GET /api/art HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  }
  int pending() const { return TrackCoverSearch_Pending(c->track_cover_search); }
  // The logo (none at all when the logos could not load), and no picture
  // bytes for the remote.
  bool shows_default() const {
    if ((c->album_art && !ui_is_logo(c->album_art)) || c->album_art_owned || !c->album_art_bytes.empty()) return false;
    int len = 0;
    unsigned char* b = WebArt_Get(&len, nullptr, nullptr);
    std::free(b);
    return b == nullptr;
  }
};

using TrackCoverAppThread = TrackCoverApp;

}  // namespace

// The search waits at the catalogue while the frames go on and the track
// plays; its picture then becomes the window's cover and the remote's.
TEST_F(TrackCoverAppThread, TheOnlineCoverComesWhileTheFrameLoopRuns) {
  const std::string picture = bmp(40, 30, 0x60);
  cat.set("Alpha", picture);
  cat.hold_term("Alpha");
  const std::string a = track("Band", "Band", "Alpha");
  load(a);
  EXPECT_TRUE(shows_default()) << "the logo shows while the search runs";
  ASSERT_TRUE(run_until([&] { return cat.held.load() == 1; })) << log();

  // The catalogue answers nothing until told: frames that went on meanwhile
  // never waited for it.
  const int64_t pos0 = FFmpegPlayer_GetPositionMs(c->ffmpeg_player);
  const Uint64 drawn0 = g_ui_frames_drawn;
  ASSERT_TRUE(run_until([&] {
    return g_ui_frames_drawn >= drawn0 + 10 && FFmpegPlayer_GetPositionMs(c->ffmpeg_player) >= pos0 + 500;
  })) << log();
  EXPECT_EQ(cat.released.load(), 0);
  EXPECT_EQ(pending(), 1);
  EXPECT_TRUE(shows_default());

  cat.released.store(1);
  ASSERT_TRUE(run_until([&] { return shows(picture); })) << log();
  float w = 0, h = 0;
  ASSERT_TRUE(SDL_GetTextureSize(c->album_art, &w, &h));
  EXPECT_EQ(w, 40.0f);
  EXPECT_EQ(h, 30.0f);
  EXPECT_TRUE(run_until([&] { return served() == picture; }, 5000)) << "the remote serves what the window shows";
  EXPECT_NE(log().find("iTunes: Album art loaded " + std::to_string(picture.size()) + " bytes"), std::string::npos);
  const std::vector<testsrv::Request> reqs = cat.srv.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/search?term=Alpha&entity=album&limit=3&media=music&country=CN");
}

// A newer track cancels the search of the one before: its own cover (a
// folder's, or its own online one) stays when the late answer comes.
TEST_F(TrackCoverAppThread, ATrackChangedBeforeTheAnswerKeepsItsOwnCover) {
  const std::string alpha = bmp(40, 30, 0x10), beta = bmp(24, 24, 0xC0);
  cat.set("Alpha", alpha);
  cat.set("Beta", beta);
  cat.hold_term("Alpha");

  // A newer track without a cover: the transfer before is cut, its own
  // search runs at once.
  load(track("One", "One", "Alpha"));
  ASSERT_TRUE(run_until([&] { return cat.held.load() == 1; })) << log();
  load(track("Two", "Two", "Beta"));
  ASSERT_TRUE(run_until([&] { return shows(beta) && cat.hung_up.load() == 1; })) << log();
  EXPECT_EQ(cat.released.load(), 0);

  // A newer track with a cover of its folder.
  load(track("One", "One", "Alpha"));
  ASSERT_TRUE(run_until([&] { return cat.held.load() == 2; })) << log();
  const std::string three = track("Three", "Three", "Gamma");
  write_file(music + "/Three/cover.bmp", bmp(16, 16, 0x80));
  load(three);
  SDL_Texture* folder_cover = c->album_art;
  ASSERT_NE(folder_cover, nullptr);
  EXPECT_FALSE(c->album_art_owned);
  EXPECT_FALSE(ui_is_logo(folder_cover));
  EXPECT_EQ(pending(), 0);
  ASSERT_TRUE(run_until([&] { return cat.hung_up.load() == 2; })) << log();

  // Answers that come late change nothing; the next search still works.
  cat.released.store(1);
  load(track("Two", "Two", "Beta"));
  ASSERT_TRUE(run_until([&] { return shows(beta); })) << log();
  EXPECT_EQ(cat.art_requests("Alpha"), 0);
  EXPECT_EQ(cat.srv.requests().size(), 2u + 2u + 2u) << "two searches of Alpha, two of Beta with their pictures";
  EXPECT_TRUE(run_until([&] { return served() == beta; }, 5000));
}

// Misses of every kind leave the logo, on the window and the remote; a
// track whose names give no artist asks nothing.
TEST_F(TrackCoverAppThread, ARefusedOrFailedSearchLeavesTheDefault) {
  const hostile::Bytes bomb = hostile::pictures()[0].bytes;
  ASSERT_TRUE(hostile::pictures()[0].refused);
  const struct {
    const char* title;
    std::string picture;
  } misses[] = {
      {"Nothing", ""},                                              // no artwork in the answers
      {"Garbage", std::string(4096, 'x')},                          // not a picture
      {"Bomb", std::string(bomb.begin(), bomb.end())},              // refused by its header
  };
  int n = 0;
  for (const auto& m : misses) {
    SCOPED_TRACE(m.title);
    cat.set(m.title, m.picture);
    load(track("Miss" + std::to_string(n++), "Miss", m.title));
    ASSERT_TRUE(run_until([&] { return pending() == 0; })) << log();
    EXPECT_TRUE(shows_default());
    EXPECT_NE(served(), m.picture);
  }
  EXPECT_NE(log().find("ERROR: IMG_Load_IO failed - invalid image data?"), std::string::npos);

  // The catalogue gone: the search fails at once.
  setenv("SONAVEIL_ARTWORK_BASE", kArtworkOffline, 1);
  load(track("Gone", "Gone", "Gone"));
  ASSERT_TRUE(run_until([&] { return pending() == 0; })) << log();
  EXPECT_TRUE(shows_default());

  // No artist: no request at all.
  setenv("SONAVEIL_ARTWORK_BASE", cat.srv.base().c_str(), 1);
  const size_t before = cat.srv.requests().size();
  mkdir((music + "/no..artist").c_str(), 0755);  // a folder name with ".." never names the artist
  const std::string plain = music + "/no..artist/plain.wav";
  write_square_wav(plain, 0.25, 5.0);
  load(plain);
  EXPECT_EQ(c->local_track_artist, "");
  EXPECT_EQ(pending(), 0);
  EXPECT_TRUE(shows_default());
  EXPECT_EQ(cat.srv.requests().size(), before);
}

// A cover replaced between two drawn frames by a texture where the old one
// was (a freed texture's address taken again): the remote serves the new
// picture, not the one published before.
TEST_F(TrackCoverAppThread, ACoverInTheOldOnesPlaceIsServedAnew) {
  SDL_Renderer* r = c->renderer;
  SDL_Texture* t1 = SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 2, 2);
  SDL_Texture* t2 = SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, 2, 2);
  ASSERT_TRUE(t1 && t2);
  const std::string first = bmp(8, 8, 0x11), second = bmp(8, 8, 0x22);
  player_cover_set(c, t1, false, {first.begin(), first.end()});
  g_force_redraw = 1;
  ASSERT_TRUE(run_until([&] { return served() == first; }, 5000)) << log();
  player_cover_set(c, t2, false);
  player_cover_set(c, t1, false, {second.begin(), second.end()});
  g_force_redraw = 1;
  EXPECT_TRUE(run_until([&] { return served() == second; }, 5000));
  player_cover_set(c, nullptr, false);
  SDL_DestroyTexture(t1);
  SDL_DestroyTexture(t2);
}
