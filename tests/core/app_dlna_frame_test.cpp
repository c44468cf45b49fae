// The DLNA path of the frame loop with the player's callbacks in this
// process (headless: SDL's dummy video and disk audio): control requests go
// to the player's renderer over loopback as a control point sends them, the
// streams come from a server in this test, and the record, the engine and
// the files on disk are checked between frames.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "core/player_window.h"
#include "core/transport.h"
#include "core/web_bridge.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "renderers/dlna_stream.h"
#include "renderers/renderer_fixtures.h"
#include "platform/net_socket.h"
#include "support/http_test_server.h"

using namespace core_fixtures;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Endless WAV streams: a head that announces no length, 100 KB at once, then
// 8 KB every 50 ms for as long as the connection lasts.
struct StreamServer {
  std::atomic<int> open{0}, served{0};
  testsrv::Server web{[this](const testsrv::Request&, testsrv::Conn& c) {
    open++;
    served++;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nConnection: close\r\n\r\nRIFF\xFF\xFF\xFF\xFF"
                       "WAVEfmt ";
    const unsigned char fmt[] = {16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    head.append(reinterpret_cast<const char*>(fmt), sizeof fmt);
    head += "data\xFF\xFF\xFF\xFF";
    std::string pcm(8192, '\0');
    for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = (char)((i / 200) % 2 ? 0x20 : 0xE0);
    bool ok = c.send(head);
    for (int i = 0; ok && i < 12; i++) ok = c.send(pcm);
    while (ok && !c.stopping()) {
      ok = c.send(pcm);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    open--;
  }};
};

struct DlnaApp : ::testing::Test {
  AppContext* c = nullptr;
  StreamServer streams;

  void SetUp() override {
    setenv("SONAVEIL_DLNA_HTTP_PORT", "0", 1);
    setenv("SONAVEIL_DLNA_SSDP_PORT", "0", 1);
    setenv("SONAVEIL_ARTWORK_BASE", "http://127.0.0.1:9", 1);
    c = app_start_headless(app_test_home() + "/out.raw");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->dlna, nullptr);
    ASSERT_NE(c->ffmpeg_player, nullptr);
  }
  void TearDown() override { app_stop_headless(c); }
  bool run_until(const std::function<bool()>& done, int ms = 20000) { return app_run_until(c, done, ms); }
  std::string log() const { return app_test_log(); }
  std::string soap(const char* service, const char* action, const std::string& args) {
    return rtest::body_of(
        rtest::http_exchange(DLNA_GetHTTPPort(c->dlna), rtest::soap_request(service, action, args)));
  }
  void push(const std::string& uri, const std::string& meta = "") {
    soap("AVTransport", "SetAVTransportURI",
         "<InstanceID>0</InstanceID><CurrentURI>" + uri + "</CurrentURI><CurrentURIMetaData>" + meta +
             "</CurrentURIMetaData>");
    soap("AVTransport", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
  }
  std::string state() {
    std::string b = soap("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>");
    size_t a = b.find("<CurrentTransportState>");
    return a == std::string::npos ? b : b.substr(a + 23, b.find('<', a + 23) - a - 23);
  }
  bool streaming() const {
    return c->play_mode.load() == APP_PLAY_DLNA && c->dlna_streaming && FFmpegPlayer_IsPlaying(c->ffmpeg_player);
  }
  void space() {
    SDL_Event e{};
    e.key.type = SDL_EVENT_KEY_DOWN;
    e.key.scancode = 44;
    e.key.key = SDLK_SPACE;
    e.key.down = true;
    SDL_AppEvent(c, &e);
  }
};

using DlnaAppThread = DlnaApp;

}  // namespace

TEST_F(DlnaAppThread, StopBringsBackTheLocalTrackTheStreamInterrupted) {
  const std::string local = app_test_home() + "/local.wav";
  write_square_wav(local, 0.25, 20.0);
  app_send_drop(c, {local});
  ASSERT_TRUE(run_until([&] {
    return !c->file_selected && FFmpegPlayer_IsPlaying(c->ffmpeg_player) &&
           FFmpegPlayer_GetPositionMs(c->ffmpeg_player) >= 1500;
  }));

  push(streams.web.base() + "/a.wav?token=SECRET");
  ASSERT_TRUE(run_until([&] { return streaming(); })) << log();
  EXPECT_EQ(c->local_was_ffmpeg, 1);
  EXPECT_GE(c->local_resume_position_ms, 1500);
  EXPECT_EQ(g_ffmpeg_viz_active.load(), 1);  // the engine feeds the visualiser, not the mixer
  EXPECT_TRUE(c->dlna_growing_active);
  EXPECT_EQ(state(), "PLAYING");
  const std::string temp = c->dlna_active_temp;
  EXPECT_TRUE(exists(temp));
  EXPECT_EQ(temp.rfind(app_test_home() + "/cache/dlna_stream_", 0), 0u) << temp;

  soap("AVTransport", "Stop", "<InstanceID>0</InstanceID>");
  ASSERT_TRUE(run_until([&] {
    return c->play_mode.load() == APP_PLAY_LOCAL && FFmpegPlayer_IsPlaying(c->ffmpeg_player) &&
           FFmpegPlayer_GetPositionMs(c->ffmpeg_player) >= c->local_resume_position_ms;
  })) << log();
  EXPECT_EQ(c->dlna_stream, nullptr);
  EXPECT_EQ(c->dlna_streaming, 0);
  EXPECT_EQ(state(), "STOPPED");
  EXPECT_FALSE(exists(temp));
  EXPECT_TRUE(run_until([&] { return streams.open.load() == 0; }, 5000));
  const std::string text = log();
  EXPECT_NE(text.find("[DLNA] Auto-restored local playback: " + local + " @ "), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

TEST_F(DlnaAppThread, ANewItemEndsTheTransferOfThePreviousOne) {
  push(streams.web.base() + "/a.wav");
  ASSERT_TRUE(run_until([&] { return streaming(); })) << log();
  const std::string first_file = c->dlna_active_temp;
  const uint32_t first_gen = DlnaStream_Generation(c->dlna_stream);
  EXPECT_TRUE(exists(first_file));

  push(streams.web.base() + "/b.wav");
  ASSERT_TRUE(run_until([&] { return streaming() && c->dlna_active_temp != first_file; })) << log();
  EXPECT_EQ(DlnaStream_Generation(c->dlna_stream), first_gen + 1);
  EXPECT_FALSE(exists(first_file));
  EXPECT_TRUE(exists(c->dlna_active_temp));
  EXPECT_TRUE(run_until([&] { return streams.open.load() == 1; }, 5000));
  EXPECT_EQ(streams.served.load(), 2);
  EXPECT_EQ(c->dlna_current_uri, streams.web.base() + "/b.wav");

  // The same item again while it plays changes nothing.
  push(streams.web.base() + "/b.wav");
  run_until([] { return false; }, 300);
  EXPECT_EQ(streams.served.load(), 2);
  EXPECT_EQ(state(), "PLAYING");
}

TEST_F(DlnaAppThread, TitlesMuteVolumeSeekAndLength) {
  // A Windows-1252 title (not UTF-8) and a UTF-8 artist; the controller
  // gives the length.
  const std::string didl =
      "&lt;DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"&gt;"
      "&lt;item&gt;&lt;dc:title&gt;Caf\xE9&lt;/dc:title&gt;&lt;upnp:artist&gt;Bj\xC3\xB6rk&lt;/upnp:artist&gt;"
      "&lt;res duration=\"0:05:00.000\"&gt;http://x/y.wav&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
  push(streams.web.base() + "/a.wav", didl);
  ASSERT_TRUE(run_until([&] { return streaming(); })) << log();
  EXPECT_EQ(c->dlna_song_title, "Caf\xC3\xA9");
  EXPECT_EQ(c->dlna_song_artist, "Bj\xC3\xB6rk");
  int64_t pos = 0, rem = 0;
  float ratio = 0;
  ASSERT_TRUE(run_until([&] { return get_transport_progress(c, &pos, &rem, &ratio) == 1; }));
  EXPECT_EQ(pos + rem, 300000);

  // Space mutes; a volume from the controller waits for the unmute.
  space();
  EXPECT_EQ(c->dlna_muted, 1);
  EXPECT_EQ(FFmpegPlayer_TestProbe(c->ffmpeg_player).volume, 0);
  soap("RenderingControl", "SetVolume",
       "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>30</DesiredVolume>");
  ASSERT_TRUE(run_until([&] { return c->volume.load() == 30; })) << log();
  EXPECT_EQ(c->dlna_volume_before_mute, 30);
  EXPECT_EQ(FFmpegPlayer_TestProbe(c->ffmpeg_player).volume, 0);
  space();
  EXPECT_EQ(c->dlna_muted, 0);
  EXPECT_EQ(FFmpegPlayer_TestProbe(c->ffmpeg_player).volume, 30);

  // After a seek the controller hears where the stream is, not TRANSITIONING.
  soap("AVTransport", "Seek", "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>00:00:00</Target>");
  ASSERT_TRUE(run_until([&] { return log().find("[DLNA] Seek executed to 0 ms (FFmpegPlayer)") != std::string::npos; })) << log();
  run_until([] { return false; }, 100);
  EXPECT_EQ(state(), "PLAYING");
  soap("AVTransport", "Pause", "<InstanceID>0</InstanceID>");
  ASSERT_TRUE(run_until([&] { return FFmpegPlayer_IsPaused(c->ffmpeg_player); }));
  EXPECT_EQ(state(), "PAUSED_PLAYBACK");
  // Play of the paused item resumes it, without a new download.
  soap("AVTransport", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
  ASSERT_TRUE(run_until([&] { return streaming(); }));
  EXPECT_EQ(state(), "PLAYING");
  EXPECT_EQ(streams.served.load(), 1);
}

// A 64 x 64 PNG served beside the stream, and the item metadata naming it.
struct CoverItem {
  std::string bytes;
  std::atomic<int> hold{0}, asked{0};  // while `hold`, the answer waits (10 s at most)
  testsrv::Server art{[this](const testsrv::Request&, testsrv::Conn& conn) {
    asked++;
    for (int i = 0; hold.load() && !conn.stopping() && i < 1000; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    conn.reply(200, bytes, "", "image/png");
  }};
  std::string didl;
  CoverItem() {
    SDL_Surface* img = SDL_CreateSurface(64, 64, SDL_PIXELFORMAT_ABGR8888);
    for (int y = 0; img && y < 64; y++)
      for (int x = 0; x < 64; x++)  // noise, so the file is of a real cover's size
        SDL_WriteSurfacePixel(img, x, y, (Uint8)(x * 37 + y * 11), (Uint8)(x * y * 7), (Uint8)((x ^ y) * 13), 255);
    const std::string png = app_test_home() + "/cover.png";
    if (img) IMG_SavePNG(img, png.c_str());
    SDL_DestroySurface(img);
    bytes = read_file(png);
    didl = "&lt;DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"&gt;"
           "&lt;item&gt;&lt;dc:title&gt;Song&lt;/dc:title&gt;&lt;upnp:albumArtURI&gt;" + art.base() +
           "/cover.png&lt;/upnp:albumArtURI&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
  }
};

SDL_Texture* small_texture(SDL_Renderer* r) {
  SDL_Surface* s = SDL_CreateSurface(4, 4, SDL_PIXELFORMAT_ABGR8888);
  SDL_Texture* t = s ? SDL_CreateTextureFromSurface(r, s) : nullptr;
  SDL_DestroySurface(s);
  return t;
}

TEST_F(DlnaAppThread, ItsCoverIsShownAndOnlyItsOwnTextureDestroyed) {
  ASSERT_NE(c->renderer, nullptr);
  CoverItem item;
  ASSERT_FALSE(item.bytes.empty());
  // A cover of the window (not the DLNA path's) is shown when the item comes.
  SDL_Texture* window_cover = small_texture(c->renderer);
  ASSERT_NE(window_cover, nullptr);
  c->album_art = window_cover;

  push(streams.web.base() + "/a.wav", item.didl);
  ASSERT_TRUE(run_until([&] { return c->dlna_art_texture && c->album_art == c->dlna_art_texture; })) << log();
  float w = 0, h = 0;
  EXPECT_TRUE(SDL_GetTextureSize(window_cover, &w, &h));  // still alive: not the DLNA path's to destroy
  EXPECT_EQ(w, 4.0f);
  ASSERT_TRUE(SDL_GetTextureSize(c->dlna_art_texture, &w, &h));
  EXPECT_EQ(w, 64.0f);

  // Stop ends the item and its cover; the window's own texture lives on.
  soap("AVTransport", "Stop", "<InstanceID>0</InstanceID>");
  ASSERT_TRUE(run_until([&] { return c->dlna_art_texture == nullptr; })) << log();
  EXPECT_EQ(c->album_art, nullptr);
  EXPECT_TRUE(SDL_GetTextureSize(window_cover, &w, &h));
  SDL_DestroyTexture(window_cover);
  item.art.Stop();
}

// The web remote's card names the item as the window does and serves the
// cover the window shows.
TEST_F(DlnaAppThread, TheRemoteCardShowsWhatTheWindowShows) {
  ASSERT_NE(c->renderer, nullptr);
  CoverItem item;
  std::string didl = item.didl;
  const std::string end_title = "&lt;/dc:title&gt;";
  didl.insert(didl.find(end_title) + end_title.size(), "&lt;upnp:artist&gt;Band&lt;/upnp:artist&gt;");
  push(streams.web.base() + "/a.wav", didl);
  ASSERT_TRUE(run_until([&] { return streaming() && c->album_art == c->dlna_art_texture && c->dlna_art_texture; }))
      << log();
  WebConsoleStatus st;
  web_build_status(c, &st);
  EXPECT_EQ(st.current_title, "Song");
  EXPECT_EQ(st.current_artist, "Band");
  auto served = [&] {
    int len = 0;
    unsigned char* b = WebArt_Get(&len, nullptr, nullptr);
    bool same = b && std::string(reinterpret_cast<char*>(b), (size_t)len) == item.bytes;
    std::free(b);
    return same;
  };
  EXPECT_TRUE(run_until(served, 5000)) << log();
  soap("AVTransport", "Stop", "<InstanceID>0</InstanceID>");
  ASSERT_TRUE(run_until([&] { return c->play_mode.load() == APP_PLAY_LOCAL && !c->dlna_stream; })) << log();
  web_build_status(c, &st);
  EXPECT_EQ(st.current_artist, "");
  item.art.Stop();
}

// A cover the record owns goes when the item's cover replaces it; the item's
// texture is never taken for the record's, so a later change of the window's
// cover leaves it to the DLNA path.
TEST_F(DlnaAppThread, AnOwnedCoverGivesWayAndTheItemsTextureStaysTheDlnaPaths) {
  ASSERT_NE(c->renderer, nullptr);
  CoverItem item;
  SDL_Texture* owned = small_texture(c->renderer);
  ASSERT_NE(owned, nullptr);
  player_cover_set(c, owned, true);
  push(streams.web.base() + "/a.wav", item.didl);
  ASSERT_TRUE(run_until([&] { return c->dlna_art_texture && c->album_art == c->dlna_art_texture; })) << log();
  EXPECT_FALSE(c->album_art_owned);
  player_cover_set(c, nullptr, false);
  float w = 0, h = 0;
  EXPECT_TRUE(SDL_GetTextureSize(c->dlna_art_texture, &w, &h));
  ASSERT_TRUE(run_until([&] { return c->dlna_art_texture == nullptr; })) << log();
  item.art.Stop();
}

// A cover that arrives after its item ended is not shown over what the
// window shows then.
TEST_F(DlnaAppThread, ACoverArrivingAfterStopIsDropped) {
  ASSERT_NE(c->renderer, nullptr);
  CoverItem item;
  item.hold = 1;
  push(streams.web.base() + "/a.wav", item.didl);
  ASSERT_TRUE(run_until([&] { return streaming() && item.asked.load() == 1; })) << log();
  soap("AVTransport", "Stop", "<InstanceID>0</InstanceID>");
  ASSERT_TRUE(run_until([&] { return c->play_mode.load() == APP_PLAY_LOCAL && !c->dlna_stream; })) << log();
  item.hold = 0;
  ASSERT_TRUE(run_until([&] { return log().find("[DLNA] Album art picture ready") != std::string::npos; })) << log();
  run_until([] { return false; }, 200);
  EXPECT_EQ(c->dlna_art_texture, nullptr);
  EXPECT_EQ(c->album_art, nullptr);
  EXPECT_NE(log().find("[DLNA] Cover of an ended item dropped"), std::string::npos);
  item.art.Stop();
}

// Start-up: stream files of an earlier run go; a renderer whose port is
// taken is logged and the player runs without it.
TEST(DlnaAppStartup, LeftoversGoAndATakenPortIsOnlyLogged) {
  const std::string cache = app_test_home() + "/cache";
  mkdir(cache.c_str(), 0755);
  write_file(cache + "/dlna_stream_left.tmp", "old");
  write_file(cache + "/other.tmp", "kept");
  NetSock taken = Net_TcpListen(0, 0, 4, nullptr);  // any address, a free port
  NetAddr a{};
  ASSERT_TRUE(Net_LocalAddr(taken, &a));
  setenv("SONAVEIL_DLNA_HTTP_PORT", std::to_string(a.port).c_str(), 1);
  setenv("SONAVEIL_DLNA_SSDP_PORT", "0", 1);
  AppContext* c = app_start_headless(app_test_home() + "/out.raw");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(exists(cache + "/dlna_stream_left.tmp"));
  EXPECT_TRUE(exists(cache + "/other.tmp"));
  EXPECT_NE(c->dlna, nullptr);
  for (int i = 0; i < 5; i++) app_frame(c);  // frames go on without a renderer that listens
  const std::string text = app_test_log();
  EXPECT_NE(text.find("[DLNA] renderer not started (http=" + std::to_string(a.port)), std::string::npos) << text;
  EXPECT_NE(text.find("Renderer created"), std::string::npos);
  app_stop_headless(c);
  Net_Close(taken);
}

// What the controller is told is what plays: nothing while idle, no PLAYING
// before a sound, the file's own length, a mute that is heard, one download
// per item however Play follows SetAVTransportURI, and no file left behind.
TEST_F(DlnaAppThread, TheReportedStateIsThePlaybacks) {
  // Idle: Play and Pause are no transitions, a Seek does not leave TRANSITIONING.
  EXPECT_NE(soap("AVTransport", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>").find("<errorCode>701<"),
            std::string::npos);
  EXPECT_NE(soap("AVTransport", "Pause", "<InstanceID>0</InstanceID>").find("<errorCode>701<"), std::string::npos);
  soap("AVTransport", "Seek", "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>00:00:05</Target>");
  ASSERT_TRUE(run_until([&] { return log().find("[DLNA] Seek to 5000 ms") != std::string::npos; })) << log();
  EXPECT_TRUE(run_until([&] { return state() == "STOPPED"; }, 5000));

  // A 4 s track whose metadata says 30 s, served only once released: while
  // the player waits for it, it is not PLAYING.
  const std::string track = app_test_home() + "/four_seconds.wav";
  write_square_wav(track, 0.25, 4.0);
  std::string bytes;
  {
    std::ifstream f(track, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::atomic<int> hold{1}, served{0};
  testsrv::Server files([&](const testsrv::Request&, testsrv::Conn& conn) {
    served++;
    for (int i = 0; hold.load() && !conn.stopping() && i < 2000; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    conn.reply(200, bytes, "", "audio/wav");
  });
  const std::string didl =
      "&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;Two&lt;/dc:title&gt;"
      "&lt;res duration=\"0:00:30.000\"&gt;x&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
  // SetAVTransportURI and Play with frames between them, as phones send them.
  soap("AVTransport", "SetAVTransportURI",
       "<InstanceID>0</InstanceID><CurrentURI>" + files.base() + "/t.wav</CurrentURI><CurrentURIMetaData>" + didl +
           "</CurrentURIMetaData>");
  ASSERT_TRUE(run_until([&] { return served.load() == 1; })) << log();
  soap("AVTransport", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>");
  run_until([] { return false; }, 200);
  EXPECT_EQ(state(), "TRANSITIONING");
  hold.store(0);
  ASSERT_TRUE(run_until([&] { return streaming(); })) << log();
  EXPECT_EQ(state(), "PLAYING");
  EXPECT_EQ(served.load(), 1) << "one URI, one download";
  EXPECT_EQ(c->dlna_song_title, "Two");
  ASSERT_TRUE(run_until([&] { return DLNA_GetDuration(c->dlna) > 3000 && DLNA_GetDuration(c->dlna) < 5000; }))
      << DLNA_GetDuration(c->dlna);
  const std::string temp = c->dlna_active_temp;

  // The controller's mute silences the stream; unmute brings it back.
  soap("RenderingControl", "SetMute", "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredMute>1</DesiredMute>");
  ASSERT_TRUE(run_until([&] { return FFmpegPlayer_TestProbe(c->ffmpeg_player).volume == 0; })) << log();
  soap("RenderingControl", "SetMute", "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredMute>0</DesiredMute>");
  ASSERT_TRUE(run_until([&] { return FFmpegPlayer_TestProbe(c->ffmpeg_player).volume == c->volume.load(); })) << log();

  // The item ends: STOPPED, and its file is gone.
  ASSERT_TRUE(run_until([&] { return state() == "STOPPED"; })) << log();
  EXPECT_FALSE(exists(temp));
  int left = 0;
  if (DIR* d = opendir((app_test_home() + "/cache").c_str())) {
    while (dirent* e = readdir(d)) left += std::string(e->d_name).rfind("dlna_stream_", 0) == 0;
    closedir(d);
  }
  EXPECT_EQ(left, 0) << "no stream file stays behind";
  EXPECT_EQ(served.load(), 1);
}

// An album queued from a phone: SetNextAVTransportURI names the item after
// the current one, and it plays when the current one ends, its own title
// and cover with it (the same cover URL is shown again).
TEST_F(DlnaAppThread, TheQueuedNextItemFollowsAtTheEnd) {
  const std::string track = app_test_home() + "/one_second.wav";
  write_square_wav(track, 0.25, 1.0);
  std::string bytes;
  {
    std::ifstream f(track, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  CoverItem cover;
  std::mutex m;
  std::vector<std::string> order;
  testsrv::Server files([&](const testsrv::Request& q, testsrv::Conn& conn) {
    {
      std::lock_guard<std::mutex> lk(m);
      order.push_back(q.path);
    }
    conn.reply(200, bytes, "", "audio/wav");
  });
  auto didl = [&](const char* title) {
    return "&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;" + std::string(title) +
           "&lt;/dc:title&gt;&lt;upnp:albumArtURI&gt;" + cover.art.base() +
           "/c.png&lt;/upnp:albumArtURI&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
  };
  push(files.base() + "/one.wav", didl("One"));
  soap("AVTransport", "SetNextAVTransportURI",
       "<InstanceID>0</InstanceID><NextURI>" + files.base() + "/two.wav</NextURI><NextURIMetaData>" + didl("Two") +
           "</NextURIMetaData>");
  EXPECT_NE(soap("AVTransport", "GetMediaInfo", "<InstanceID>0</InstanceID>").find("<NextURI>" + files.base() + "/two.wav<"),
            std::string::npos);
  ASSERT_TRUE(run_until([&] { return streaming() && c->dlna_song_title == "One"; })) << log();
  ASSERT_TRUE(run_until([&] { return cover.asked.load() == 1 && c->dlna_art_texture; })) << log();
  ASSERT_TRUE(run_until([&] { return streaming() && c->dlna_current_uri == files.base() + "/two.wav"; })) << log();
  // Read now: the GetTransportInfo polls below each wake the loop and log
  // their exchange, enough to empty the capped log before STOPPED.
  EXPECT_NE(log().find("[DLNA] EOF: next item queued by the controller follows"), std::string::npos) << log();
  EXPECT_EQ(c->dlna_song_title, "Two");
  EXPECT_TRUE(run_until([&] { return cover.asked.load() == 2 && c->dlna_art_texture; })) << "the cover again";
  ASSERT_TRUE(run_until([&] { return state() == "STOPPED"; })) << log();
  std::lock_guard<std::mutex> lk(m);
  EXPECT_EQ(order, (std::vector<std::string>{"/one.wav", "/two.wav"}));
}
