// Covers: the online artwork search and the DLNA cover threads against a
// loopback catalogue and picture server.
#include "renderers/dlna_covers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/sdl3.h"
#include "renderer_fixtures.h"
#include "renderers/artwork_search.h"
#include "support/hostile_pictures.h"
#include "support/http_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

using rtest::bmp;
using rtest::wait_for;

// Punctuation goes but spaces stay, so the title with a hyphen keeps the two spaces that stood
// around it. Incomplete UTF-8 is dropped: \x80\xBF has no lead byte, and \xE6 opens a three-byte
// letter of which just one more byte follows.
TEST(ArtworkText, CleaningAndEncoding) {
  // {input, cleaned}
  const char* const cleans[][2] = {{"AC/DC: Back in Black!", "ACDC Back in Black"},
                                   {"Beyoncé", "Beyoncé"},
                                   {"周杰伦 - 晴天", "周杰伦  晴天"},
                                   {"\x80\xBF stray", " stray"},
                                   {"cut \xE6\x99", "cut "},
                                   {"...", ""}};
  char out[128];
  for (const auto& c : cleans) {
    artwork::clean_string(c[0], out);
    EXPECT_STREQ(out, c[1]) << c[0];
  }
  std::string many;
  for (int i = 0; i < 50; i++) many += "é";    // 100 bytes
  many = "abcdefghijklmnopqrstuvwxyz" + many;  // 126 bytes, then a 2-byte letter that does not fit
  // out has 128 bytes, 127 of them for text. One is free after the 126, but filling it would leave
  // half a letter, so the whole letter is left off.
  artwork::clean_string((many + "é").c_str(), out);
  EXPECT_EQ(std::strlen(out), 126u);

  char enc[512];
  artwork::url_encode_component("Café del Mar", enc);
  EXPECT_STREQ(enc, "Caf%C3%A9%20del%20Mar");
  artwork::url_encode_component("a-b.c_d&e=f", enc);
  // & and = are dropped rather than percent-encoded, so a title cannot add a parameter to the
  // query.
  EXPECT_STREQ(enc, "a-b.c_def");
  std::string lots(300, 'x');
  lots[0] = '\xE6';
  artwork::url_encode_component(lots.c_str(), enc);
  EXPECT_LE(std::strlen(enc), 511u);
}

TEST(ArtworkText, ArtworkKeys) {
  // The 100 key wins although the 60 key comes first, and 100x100 in its address becomes 600x600
  // to get a larger picture.
  EXPECT_EQ(artwork::json_find_artwork_url("{\"results\":[{\"artworkUrl60\":\"https://a/"
                                           "60x60bb.jpg\",\"artworkUrl100\": \"https://a/x/100x100bb.jpg\"}]}"),
            "https://a/x/600x600bb.jpg");
  EXPECT_EQ(artwork::json_find_artwork_url("{\"artworkUrl60\":\t\"https://a/60x60bb.jpg\"}"), "https://a/60x60bb.jpg");
  // The rewriting goes by the address, not the key: this one holds 100x100 under artworkUrl30 and
  // is changed, while the 60x60 address above stays as it is.
  EXPECT_EQ(artwork::json_find_artwork_url("{\"artworkUrl30\":\"https://a/100x100bb.jpg/30\"}"),
            "https://a/600x600bb.jpg/30");
  EXPECT_EQ(artwork::json_find_artwork_url("{\"artworkUrl100\":null}"), "");
  EXPECT_EQ(artwork::json_find_artwork_url("{\"resultCount\":0,\"results\":[]}"), "");
}

// A catalogue that answers /search with an artwork address on itself, in
// several pieces, and serves /art/<name>.
struct Catalogue {
  std::atomic<int> search_delay_ms{0};
  std::atomic<size_t> picture_bytes{0};  // 0: a BMP (or `picture`)
  std::mutex picture_lock;
  std::string picture;  // when set, the picture served
  // Declared last, so it starts after the fields its handler reads and stops before they are
  // destroyed. The handler runs beside the test's thread, hence the atomics and the lock.
  testsrv::Server srv{[this](const testsrv::Request& r, testsrv::Conn& c) { serve(r, c); }};
  void serve(const testsrv::Request& r, testsrv::Conn& c) {
    if (r.path.compare(0, 8, "/search?") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(search_delay_ms.load()));
      // The padding of 40000 bytes pushes the artwork key far into the body, and the pause below
      // delays it further. Content-Length covers both parts, so a reader that stops early misses
      // the address.
      std::string pad = "{\"resultCount\":1,\"pad\":\"" + std::string(40000, 'p') + "\",\"results\":[{";
      // The answer names the 100x100 picture but only the 600x600 path is served, so a fetch that
      // did not rewrite the size would get a 404.
      std::string tail = "\"artworkUrl100\":\"" + srv.base() + "/art/100x100bb.jpg\"}]}";
      c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(pad.size() + tail.size()) + "\r\n\r\n" + pad);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.send(tail);
    } else if (r.path == "/art/600x600bb.jpg") {
      size_t n = picture_bytes.load();
      std::string body;
      {
        std::lock_guard<std::mutex> lk(picture_lock);
        body = picture;
      }
      // A set picture goes before picture_bytes, and the 40 by 30 BMP is served when neither is
      // set.
      if (body.empty()) body = n ? std::string(n, 'j') : bmp(40, 30, 0x80);
      c.reply(200, body, "", "image/jpeg");
    } else {
      c.reply(404, "");
    }
  }
  std::vector<std::string> searches() const {
    std::vector<std::string> out;
    for (const testsrv::Request& r : srv.requests()) {
      if (r.path.compare(0, 8, "/search?") == 0) out.push_back(r.path);
    }
    return out;
  }
};

struct ArtworkThread : ::testing::Test {
  rtest::LogCapture log;
  Catalogue cat;
  ArtworkThread() {
    // The address is process-wide. The destructor resets it before cat is destroyed, so that no
    // later search goes to a server that is gone.
    ArtworkSearch_SetBaseAddress(cat.srv.base().c_str());
    ArtworkSearch_SetTimeouts(2000, 3000);
  }
  ~ArtworkThread() override { ArtworkSearch_SetBaseAddress(""); }
};

TEST_F(ArtworkThread, FetchReadsTheWholeAnswerAndThePicture) {
  int size = 0;
  unsigned char* pic = Itunes_FetchArtwork("Ann Lee", "Café Blue", &size);
  ASSERT_NE(pic, nullptr) << "the artwork key sat past the first block of the answer";
  EXPECT_TRUE(std::string((char*)pic, (size_t)size) == bmp(40, 30, 0x80));
  Itunes_FreeArtwork(pic);
  std::vector<std::string> q = cat.searches();
  ASSERT_EQ(q.size(), 1u);
  // The first query uses the album alone. It already finds the picture, so the artist never
  // appears and no second request follows.
  EXPECT_EQ(q[0], "/search?term=Caf%C3%A9%20Blue&entity=album&limit=3&media=music&country=CN");
  testsrv::Request first = cat.srv.requests()[0];
  EXPECT_EQ(first.header("User-Agent"), "Sonaveil/1.0");
  EXPECT_EQ(first.header("Referer"), "");
}

TEST_F(ArtworkThread, QueriesAndMisses) {
  int size = 0;
  // Cleaning removes all of "!!!", which leaves no album to search for.
  EXPECT_EQ(Itunes_FetchArtwork("A", "!!!", &size), nullptr);
  EXPECT_EQ(Itunes_FetchArtwork(nullptr, "x", &size), nullptr);
  EXPECT_EQ(Itunes_FetchArtwork("x", "y", nullptr), nullptr);
  EXPECT_TRUE(cat.searches().empty()) << "no request without a usable album";

  // A picture over 10 MiB is a miss: every query is tried, none is a hit.
  cat.picture_bytes.store(artwork::kPictureMax + 1);
  EXPECT_EQ(Itunes_FetchArtwork("Ann", "Blue", &size), nullptr);
  std::vector<std::string> q = cat.searches();
  // The queries widen step by step: the album alone, artist and album among albums, then the same
  // words among songs. Each answer leads to the oversized picture, so none of them ends the
  // search.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_NE(q[0].find("term=Blue&entity=album"), std::string::npos);
  EXPECT_NE(q[1].find("term=Ann%20Blue&entity=album"), std::string::npos);
  EXPECT_NE(q[2].find("term=Ann%20Blue&entity=song"), std::string::npos);
  // Exactly at the cap it is a hit.
  cat.picture_bytes.store(artwork::kPictureMax);
  unsigned char* pic = Itunes_FetchArtwork("", "Blue", &size);
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ((size_t)size, artwork::kPictureMax);
  Itunes_FreeArtwork(pic);
  Itunes_FreeArtwork(nullptr);
}

struct DlnaCoverThread : ArtworkThread {
  DlnaCovers* c = nullptr;
  std::atomic<int> art_mode{200};  // 200 a picture, 302, 1023 (too small), 0 stalls, 1 `art_body`
  std::mutex art_lock;
  std::string art_body;
  testsrv::Server art{[this](const testsrv::Request& r, testsrv::Conn& conn) {
    int m = art_mode.load();
    if (m == 1) {
      std::lock_guard<std::mutex> lk(art_lock);
      conn.reply(200, art_body, "", "image/png");
    } else if (m == 302)
      conn.send("HTTP/1.1 302 Found\r\nLocation: http://elsewhere/c.jpg\r\nContent-Length: 0\r\n\r\n");
    else if (m == 1023)
      conn.reply(200, std::string(1023, 'x'));
    else if (m == 0) {
      while (!conn.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else
      conn.reply(200, bmp(64, 64, 0x20), "", "image/bmp");
  }};
  DlnaCoverThread() {
    DlnaCoverConfig cfg;
    cfg.art_connect_timeout_ms = 2000;
    cfg.art_idle_timeout_ms = 5000;
    c = DlnaCovers_Create(&cfg);
  }
  // Runs before the members and the base class go, so the cover threads are joined while both
  // servers still exist. A test that destroys c itself must set it to null.
  ~DlnaCoverThread() override { DlnaCovers_Destroy(c); }
  // Polls until a picture is handed over and returns null after ms. The caller owns the surface
  // and must destroy it.
  SDL_Surface* picture(int ms = 5000) {
    SDL_Surface* s = nullptr;
    wait_for([&] { return (s = DlnaCovers_TakePicture(c)) != nullptr; }, ms);
    return s;
  }
};

TEST_F(DlnaCoverThread, AlbumArtIsDecodedForTheMainThread) {
  // The query may carry a signature, so it has to reach the server unchanged while its value stays
  // out of the log.
  ASSERT_EQ(DlnaCovers_StartAlbumArt(c, (art.base() + "/cover.jpg?size=600&sig=SECRET").c_str()), 1);
  SDL_Surface* s = picture();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->w, 64);
  EXPECT_EQ(s->h, 64);
  SDL_DestroySurface(s);
  EXPECT_EQ(DlnaCovers_TakePicture(c), nullptr) << "handed over once";
  testsrv::Request q = art.requests()[0];
  EXPECT_EQ(q.path, "/cover.jpg?size=600&sig=SECRET") << "the query is part of the request";
  EXPECT_EQ(q.header("User-Agent"), "SonaveilArt");
  EXPECT_EQ(q.header("Referer"), "");
  EXPECT_FALSE(log.has("SECRET"));
}

TEST_F(DlnaCoverThread, FailedArtFallsBackToTheSearch) {
  struct Case {
    int mode;
    std::string uri;
    const char* line;
  } cases[] = {
      {302, art.base() + "/moved.jpg", "[DLNA] Album art: HTTP 302 redirect to http://elsewhere/c.jpg"},
      {1023, art.base() + "/small.jpg", "[DLNA] Album art: too small (1023 bytes)"},
      {200, "ftp://10.0.0.1/c.jpg", "[DLNA] Album art: invalid URI scheme: ftp"},
      {200, "", "[DLNA] Album art: empty URI, falling back to iTunes"},
  };
  DlnaCovers_SetSong(c, "Blue.flac", "Ann");
  for (const Case& k : cases) {
    art_mode.store(k.mode);
    size_t before = cat.searches().size();
    ASSERT_EQ(DlnaCovers_StartAlbumArt(c, k.uri.c_str()), 1);
    SDL_Surface* s = picture();
    ASSERT_NE(s, nullptr) << k.line;
    // The width tells the sources apart: 40 from the catalogue, 64 from the art server. Mode 200
    // in the cases with a bad address means that a request made by mistake would show up here.
    EXPECT_EQ(s->w, 40) << "the catalogue's picture";
    SDL_DestroySurface(s);
    EXPECT_TRUE(log.has(k.line)) << k.line;
    std::vector<std::string> q = cat.searches();
    // The server's list grows over all cases, so before is the index of the first search made by
    // this one.
    ASSERT_GT(q.size(), before);
    EXPECT_NE(q[before].find("term=Blue&entity=album"), std::string::npos) << "the title without its .flac";
  }
  EXPECT_TRUE(log.has("[DLNA] Album art: triggering iTunes fallback for Ann - Blue.flac"));
}

// The log keeps the lines of earlier pictures, so a new line shows as a higher count and not by
// its mere presence.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Bombs, lying and cut pictures from the control point's address and from the
// catalogue: each is logged and dropped, nothing reaches the main thread, and
// a good picture afterwards still does.
TEST_F(DlnaCoverThread, HostilePicturesAreDroppedWithALogLine) {
  art_mode.store(1);
  for (const hostile::Picture& p : hostile::pictures()) {
    SCOPED_TRACE(p.name);
    const std::string body(p.bytes.begin(), p.bytes.end());
    {
      std::lock_guard<std::mutex> lk(art_lock);
      art_body = body;
    }
    {
      std::lock_guard<std::mutex> lk(cat.picture_lock);
      cat.picture = body;
    }
    // The fixture says which outcome is due: refused by a check of the picture's own, or passed on
    // to SDL_image, which then fails to load it.
    const char* art_line = p.refused ? "[DLNA] Album art: picture refused (" : "[DLNA] Album art: IMG_Load_IO failed";
    const char* search_line =
        p.refused ? "[DLNA] Itunes cover: picture refused (" : "[DLNA] Itunes cover: IMG_Load_IO failed";
    const size_t art_before = count(log.text(), art_line), search_before = count(log.text(), search_line);
    DlnaCovers_SetSong(c, "", "");  // no fallback search after the album art
    ASSERT_EQ(DlnaCovers_StartAlbumArt(c, (art.base() + "/cover.png").c_str()), 1);
    ASSERT_TRUE(wait_for([&] { return count(log.text(), art_line) > art_before; }, 30000)) << log.text();
    DlnaCovers_SetSong(c, "Blue", "Ann");
    ASSERT_EQ(DlnaCovers_StartOnlineSearch(c), 1);
    ASSERT_TRUE(wait_for([&] { return count(log.text(), search_line) > search_before; }, 30000)) << log.text();
    EXPECT_EQ(DlnaCovers_TakePicture(c), nullptr);
  }
  {
    std::lock_guard<std::mutex> lk(art_lock);
    const hostile::Bytes good = hostile::good_png();
    art_body.assign(good.begin(), good.end());
  }
  // Only the art server has a good picture now; the catalogue still serves the last bad one, so
  // the 64 pixels must come from the album art.
  ASSERT_EQ(DlnaCovers_StartAlbumArt(c, (art.base() + "/cover.png").c_str()), 1);
  SDL_Surface* s = picture();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->w, 64);
  SDL_DestroySurface(s);
}

TEST_F(DlnaCoverThread, ASongChangeDropsAStaleSearch) {
  cat.search_delay_ms.store(400);
  DlnaCovers_SetSong(c, "Old", "A");
  ASSERT_EQ(DlnaCovers_StartOnlineSearch(c), 1);
  // The answer takes at least 400 ms, so the change of song after 100 ms falls into the running
  // search, whose result then belongs to the old song.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  DlnaCovers_SetSong(c, "New", "B");
  ASSERT_TRUE(wait_for([&] { return log.has("[DLNA] Itunes cover: song changed, discarding"); }));
  EXPECT_EQ(DlnaCovers_TakePicture(c), nullptr);
  // No title: nothing is searched.
  size_t before = cat.searches().size();
  DlnaCovers_SetSong(c, "", "B");
  DlnaCovers_StartOnlineSearch(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cat.searches().size(), before);
}

TEST_F(DlnaCoverThread, DestroyCancelsAndJoinsStalledThreads) {
  art_mode.store(0);
  DlnaCovers_StartAlbumArt(c, (art.base() + "/stall.jpg").c_str());
  DlnaCovers_StartAlbumArt(c, (art.base() + "/stall2.jpg").c_str());
  // Both requests must have reached the server first, so that Destroy has to interrupt threads
  // that are really waiting for an answer.
  ASSERT_TRUE(wait_for([&] { return art.request_count() == 2; }));
  auto t0 = Clock::now();
  DlnaCovers_Destroy(c);
  c = nullptr;
  // The limit lies well below the idle timeout of 5000 ms, so it is met only if the waits are
  // cancelled and not just run out.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
}

TEST(DlnaCoverTitle, ShortExtensionsAreDropped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Blue.flac", "Blue"},      {"Mr. Jones", "Mr. Jones"}, {".hidden", ".hidden"},
               {"a.toolong", "a.toolong"}, {"Track 1.mp3", "Track 1"}, {"v1.2", "v1"},
               {"x.f-c", "x.f-c"}};
  // An ending goes if it is short and made of letters and digits: flac and mp3, but also the 2 of
  // v1.2. It stays when it holds a space or hyphen, is as long as toolong, or when the dot comes
  // first and nothing would be left.
  char out[256];
  for (const Case& k : cases) {
    DlnaCovers_SearchTitle(k.in, out, sizeof out);
    EXPECT_STREQ(out, k.out) << k.in;
  }
}

}  // namespace
