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
#include "tests/library/lib_fixture.h"
#include "ui/cover_art.h"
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
    gate_open.store(true);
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

  // A real PNG of w x h (a pattern, so that it decodes as a whole), written
  // to `path`; its bytes.
  static std::string pattern_png(const std::string& path, int w, int h) {
    SDL_Surface* s = SDL_CreateSurface(w, h, SDL_PIXELFORMAT_ARGB8888);
    if (!s) return "";
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) SDL_WriteSurfacePixel(s, x, y, (Uint8)(x ^ y), (Uint8)x, 40, 255);
    const bool ok = IMG_SavePNG(s, path.c_str());
    SDL_DestroySurface(s);
    return ok ? read_file(path) : "";
  }
  // "<folder>/<Artist> - <title>.flac" of `ms` of silence, holding `picture`
  // as its cover.
  std::string flac_track(const std::string& folder, const std::string& name, const std::string& picture,
                         int ms = 5000) {
    const std::string path = music + "/" + folder + "/" + name + ".flac";
    const std::vector<uint8_t> pic(picture.begin(), picture.end());
    EXPECT_TRUE(libfx::write_audio(path, {}, ms, picture.empty() ? nullptr : &pic));
    return path;
  }

  // Holds the worker that decodes the local track's pictures, until opened:
  // what the loads submit meanwhile waits behind it.
  std::atomic<bool> gate_open{false}, gate_entered{false};
  void hold_cover_worker() {
    if (!c->track_cover_decoder) c->track_cover_decoder = PictureDecoder_Create();
    gate_open.store(false);
    gate_entered.store(false);
    ASSERT_TRUE(PictureDecoder_SubmitRead(c->track_cover_decoder, 0, "gate", [this](std::vector<unsigned char>*) {
      gate_entered.store(true);
      while (!gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    }));
    ASSERT_TRUE(libfx::wait_until([&] { return gate_entered.load(); }, 20000));
  }
  // Nothing of the track's own cover or of the online one is on its way
  // (every step of the search submits the next picture in the frame that
  // took the one before).
  bool searches_ended() const { return PictureDecoder_Pending(c->track_cover_decoder) == 0 && pending() == 0; }
  bool shows_size(int w, int h) const {
    float tw = 0, th = 0;
    return c->album_art && !ui_is_logo(c->album_art) && SDL_GetTextureSize(c->album_art, &tw, &th) &&
           tw == (float)w && th == (float)h;
  }
  // Frames drawn and the track played on while `still` held all along.
  bool frames_go_on(const std::function<bool()>& still) {
    const int64_t pos0 = FFmpegPlayer_GetPositionMs(c->ffmpeg_player);
    const Uint64 drawn0 = g_ui_frames_drawn;
    bool held = true;
    const bool went_on = run_until([&] {
      held = held && still();
      return !held || (g_ui_frames_drawn >= drawn0 + 10 && FFmpegPlayer_GetPositionMs(c->ffmpeg_player) >= pos0 + 300);
    });
    return went_on && held;
  }
};

using TrackCoverAppThread = TrackCoverApp;

size_t count_of(const std::string& text, const std::string& what) {
  size_t k = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) k++;
  return k;
}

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
  ASSERT_TRUE(run_until([&] { return c->album_art != nullptr; })) << log();
  SDL_Texture* folder_cover = c->album_art;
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

// A large picture beside or inside the track is read and decoded aside: the
// load ends and the frames go on with the logo until it comes, then it is
// the window's cover and, when its bytes are known, the remote's.
TEST_F(TrackCoverAppThread, ALargeCoverComesWhileTheFramesGoOn) {
  const int kW = 3000, kH = 2000;  // within the limits
  const std::string big = pattern_png(music + "/big.png", kW, kH);
  ASSERT_FALSE(big.empty());
  const struct {
    const char* name;
    bool embedded;
  } cases[] = {{"folder", false}, {"embedded", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string path;
    if (k.embedded) {
      path = flac_track(k.name, "Band - Big", big);
    } else {
      path = track(k.name, "Band", "Big");
      write_file(music + "/" + k.name + "/cover.png", big);
    }
    hold_cover_worker();
    load(path);
    EXPECT_TRUE(shows_default()) << "the logo shows while the picture waits";
    EXPECT_TRUE(frames_go_on([&] { return shows_default(); })) << log();
    EXPECT_GE(PictureDecoder_Pending(c->track_cover_decoder), 2) << "the picture still waits";
    gate_open.store(true);
    ASSERT_TRUE(run_until([&] { return c->album_art && !ui_is_logo(c->album_art); })) << log();
    float w = 0, h = 0;
    ASSERT_TRUE(SDL_GetTextureSize(c->album_art, &w, &h));
    EXPECT_NEAR(w / h, (float)kW / kH, 0.01) << "the whole picture, at most scaled to the renderer's limit";
    EXPECT_EQ(c->album_art_owned, k.embedded);
    EXPECT_EQ(tex_cache_holds(c->album_art), !k.embedded);
    if (k.embedded) {
      EXPECT_TRUE(shows(big));
      EXPECT_TRUE(run_until([&] { return served() == big; }, 5000)) << "the remote serves what the window shows";
      EXPECT_NE(log().find("Local cover loaded as texture!"), std::string::npos);
    } else {
      EXPECT_NE(log().find("Cover loaded from music directory"), std::string::npos);
    }
    EXPECT_EQ(pending(), 0) << "no online search for a track with its own cover";
  }
}

// A second track loaded while the first one's picture is still on its way
// never shows that picture: its own cover, or the logo, stays. The first
// picture waits behind another one and is pushed out by the second's, or
// comes while the second's waits, or is decoded already and waits to be
// taken when the second loads.
TEST_F(TrackCoverAppThread, AQuickSecondLoadNeverShowsTheFirstTracksCover) {
  enum Order { PUSHED_OUT, COMES_AFTER, DECODED_BEFORE };
  const struct {
    const char* name;
    Order order;
    bool second_cover;  // the second track has a cover of its folder
    bool first_embedded;
  } cases[] = {{"pushed_out_then_folder", PUSHED_OUT, true, false},
               {"comes_after_then_none", COMES_AFTER, false, true},
               {"comes_after_then_folder", COMES_AFTER, true, false},
               {"decoded_before_then_none", DECODED_BEFORE, false, false}};
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string tag = std::to_string(n++);
    const std::string first_dir = "First" + tag, second_dir = "Second" + tag;
    mkdir((music + "/" + first_dir).c_str(), 0755);
    const std::string first_pic = pattern_png(music + "/first" + tag + ".png", 1200, 400);
    std::string first;
    if (k.first_embedded) {
      first = flac_track(first_dir, "One - First", first_pic);
    } else {
      first = track(first_dir, "One", "First");
      write_file(music + "/" + first_dir + "/folder.png", first_pic);
    }
    const std::string second = track(second_dir, "Two", "Second");
    if (k.second_cover) write_file(music + "/" + second_dir + "/cover.bmp", bmp(24, 24, 0x33));

    // The player's kind of decoder (a newer picture pushes a waiting one
    // out), or one that decodes the first picture in its turn.
    PictureDecoder_Destroy(c->track_cover_decoder);
    c->track_cover_decoder = PictureDecoder_Create(k.order == PUSHED_OUT ? 1 : 8);
    if (k.order == DECODED_BEFORE) {
      load(first);  // no frame takes its picture before the second load
      hold_cover_worker();
    } else {
      hold_cover_worker();
      load(first);
    }
    EXPECT_TRUE(shows_default());
    const size_t log_at = log().size();
    load(second);
    gate_open.store(true);
    // From the second load on, the first picture never shows, while the
    // second's comes (or the search ends with the logo).
    bool first_shown = false;
    ASSERT_TRUE(run_until([&] {
      first_shown = first_shown || shows_size(1200, 400);
      const bool settled = k.second_cover ? shows_size(24, 24) : shows_default();
      return settled && searches_ended();
    })) << log();
    EXPECT_TRUE(frames_go_on([&] { return !shows_size(1200, 400); }));
    EXPECT_FALSE(first_shown);
    EXPECT_EQ(tex_cache_get((music + "/" + first_dir + "/folder.png").c_str()), nullptr)
        << "the first picture was never made a texture";
    EXPECT_NE(served(), first_pic);
    // Nothing of the first search was taken for the second's: no picture of
    // the second passed over, and it was loaded once.
    const std::string since = log().substr(log_at);
    EXPECT_EQ(since.find("not shown:"), std::string::npos) << since;
    EXPECT_EQ(count_of(since, "Loading new file: " + second), 1u) << since;
  }
}

// The hostile pictures of the other paths, as the folder's cover and inside
// the track: each is refused or fails with its log line, the logo stays on
// the window and the remote, memory stays flat and the player plays on.
TEST_F(TrackCoverAppThread, HostilePicturesOfTheTrackKeepTheDefault) {
  hostile::reset_peak_rss();
  const long before = hostile::peak_rss_kb();
  int n = 0;
  for (const hostile::Picture& p : hostile::pictures()) {
    SCOPED_TRACE(p.name);
    const std::string folder = "Hostile" + std::to_string(n++);
    const std::string bytes(p.bytes.begin(), p.bytes.end());
    mkdir((music + "/" + folder).c_str(), 0755);
    write_file(music + "/" + folder + "/cover.png", bytes);
    const std::string path = flac_track(folder, "Nobody - " + std::string(p.name), bytes);
    load(path);
    ASSERT_TRUE(run_until([&] { return searches_ended(); })) << log();
    EXPECT_TRUE(shows_default());
    EXPECT_NE(served(), bytes);
    const std::string l = log();
    EXPECT_NE(l.find("[Cover] " + music + "/" + folder + "/cover.png not shown: "), std::string::npos) << l;
    EXPECT_EQ(count_of(l, "[Cover] embedded picture not shown: "), (size_t)n) << l;
    EXPECT_TRUE(FFmpegPlayer_IsLoaded(c->ffmpeg_player));
  }
  EXPECT_NE(log().find("not shown: PNG of 30000x30000 px: over the limits"), std::string::npos);
  if (before > 0) {
    EXPECT_LT(hostile::peak_rss_kb() - before, 512 * 1024);
  }
}
