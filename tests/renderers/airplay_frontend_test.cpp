// The AirPlay front end with the scripted receiver library: loading and
// lifecycle, what the sender tells, pairing and remote control, and a whole
// session through the ring to a reader standing in for the mixer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "airplay_fixtures.h"
#include "platform/net_socket.h"
#include "support/temp_files.h"

using aptest::Scripted;
using aptest::wait_until;

namespace {

struct Session {
  Scripted lib;
  AirPlayManager* mgr = nullptr;
  explicit Session(const char* name = "Sonaveil", bool start = true) {
    mgr = AirPlay_Init(name);
    EXPECT_NE(mgr, nullptr);
    if (start) {
      EXPECT_EQ(AirPlay_Start(mgr, 5001, 7001), 1);
    }
  }
  ~Session() { AirPlay_Destroy(mgr); }
  void run(const std::string& script, int timeout_ms = 10000) {
    ASSERT_EQ(lib.run(script.c_str()), 1);
    ASSERT_EQ(lib.wait(timeout_ms), 1) << "script did not end";
  }
};

std::string track(AirPlayManager* m) {
  char t[256], a[256];
  AirPlay_GetTrackInfo(m, t, a);
  return std::string(t) + "/" + a;
}

std::string label(AirPlayManager* m) {
  char b[64];
  AirPlay_GetStreamFormatLabel(m, b, sizeof b);
  return b;
}

}  // namespace

TEST(AirPlayFrontEnd, InitLoadsTheLibraryAndStartsOnce) {
  testfiles::LogCapture log;
  Session s(nullptr);  // a NULL name announces "Sonaveil"
  char name[128];
  unsigned raop = 0, ap = 0;
  ASSERT_EQ(s.lib.server_info(name, sizeof name, &raop, &ap), 1);
  EXPECT_STREQ(name, "Sonaveil");
  EXPECT_EQ(raop, 5001u);
  EXPECT_EQ(ap, 7001u);
  EXPECT_EQ(AirPlay_IsRunning(s.mgr), 1);
  EXPECT_STREQ(AirPlay_GetUnavailableReason(s.mgr), "");
  int starts = s.lib.starts();
  EXPECT_EQ(AirPlay_Start(s.mgr, 5001, 7001), 1);
  EXPECT_EQ(s.lib.starts(), starts);
  AirPlay_Stop(s.mgr);
  EXPECT_EQ(AirPlay_IsRunning(s.mgr), 0);
  EXPECT_EQ(AirPlay_Start(s.mgr, 5001, 7001), 1);  // the same callback object again
  EXPECT_EQ(s.lib.starts(), starts + 1);
  for (const char* line : {"[AirPlay] DLL loaded OK", "[AirPlay] GetProcAddress OK",
                           "[AirPlay-Init] Manager initialized (fgServerStart not called yet)",
                           "[AirPlay] entering fgServerStart(Sonaveil, 5001, 7001)...",
                           "[AirPlay] fgServerStart returned OK (handle non-NULL)",
                           "[AirPlay-INFO] scripted receiver 'Sonaveil' ready"})
    EXPECT_TRUE(log.has(line)) << line;
}

TEST(AirPlayFrontEnd, WithoutALibraryAirPlayIsUnavailableAndSaysWhy) {
  testfiles::LogCapture log;
  testfiles::TempDir empty;
  AirPlay_SetLibraryFolder(empty.path.c_str());
  EXPECT_EQ(AirPlay_Init("Sonaveil"), nullptr);
  EXPECT_NE(std::string(AirPlay_GetUnavailableReason(nullptr)).find("no AirPlay library (airplay2dll.so)"),
            std::string::npos);
  EXPECT_TRUE(log.has("[AirPlay] LoadLibrary airplay2dll.so failed in " + empty.path));
  // A library in the release subfolder is found.
  ASSERT_EQ(mkdir(empty.file("airplay_release").c_str(), 0755), 0);
  ASSERT_EQ(symlink((Scripted::folder() + "/airplay2dll.so").c_str(),
                    empty.file("airplay_release/airplay2dll.so").c_str()),
            0);
  AirPlayManager* m = AirPlay_Init("Sonaveil");
  EXPECT_NE(m, nullptr);
  AirPlay_Destroy(m);
  // A relative folder is refused: the program's own folder is used instead.
  setenv("SONAVEIL_AIRPLAY_DIR", "airplay_scripted", 1);
  AirPlay_SetLibraryFolder(nullptr);
  EXPECT_EQ(AirPlay_Init("Sonaveil"), nullptr);
  EXPECT_TRUE(log.has("SONAVEIL_AIRPLAY_DIR is not an absolute folder, ignored: airplay_scripted"));
  unsetenv("SONAVEIL_AIRPLAY_DIR");
  // A library without the entry points does not initialise.
  testfiles::TempDir other;
  std::ifstream z("/usr/lib/x86_64-linux-gnu/libz.so.1", std::ios::binary);
  std::ofstream(other.file("airplay2dll.so"), std::ios::binary) << z.rdbuf();
  AirPlay_SetLibraryFolder(other.path.c_str());
  EXPECT_EQ(AirPlay_Init("Sonaveil"), nullptr);
  EXPECT_TRUE(log.has("[AirPlay] GetProcAddress fgServerStart/Stop failed"));
  AirPlay_SetLibraryFolder(nullptr);
}

TEST(AirPlayFrontEnd, AFailedStartKeepsTheLibrarysReason) {
  testfiles::LogCapture log;
  Session s("Sonaveil", false);
  s.lib.fail_next_start("AirPlay unavailable: the mDNS daemon (avahi-daemon) is not running");
  EXPECT_EQ(AirPlay_Start(s.mgr, 5001, 7001), 0);
  EXPECT_EQ(AirPlay_IsRunning(s.mgr), 0);
  EXPECT_STREQ(AirPlay_GetUnavailableReason(s.mgr),
               "AirPlay unavailable: the mDNS daemon (avahi-daemon) is not running");
  EXPECT_TRUE(log.has("[AirPlay] fgServerStart returned NULL"));
  // The watchdog's next try works.
  EXPECT_EQ(AirPlay_Start(s.mgr, 5001, 7001), 1);
  EXPECT_STREQ(AirPlay_GetUnavailableReason(s.mgr), "");
}

TEST(AirPlayFrontEnd, EnvironmentSwitches) {
  struct Case {
    const char* debug_log;
    const char* diag;
    int on;
  };
  static const std::string too_long(32, 'y');
  for (const Case& c : {Case{"false", nullptr, 0}, Case{nullptr, "0", 0}, Case{"yes", nullptr, 1},
                        Case{nullptr, "1", 1}, Case{"no", "Yes", 1}, Case{too_long.c_str(), nullptr, 0}}) {
    if (c.debug_log) setenv("AIRPLAY_DEBUG_LOG", c.debug_log, 1); else unsetenv("AIRPLAY_DEBUG_LOG");
    if (c.diag) setenv("AIRPLAY_DIAG", c.diag, 1); else unsetenv("AIRPLAY_DIAG");
    Session s("Sonaveil", false);
    EXPECT_EQ(g_ap.debug_verbose.load(), c.on) << (c.debug_log ? c.debug_log : "-") << " " << (c.diag ? c.diag : "-");
  }
  unsetenv("AIRPLAY_DEBUG_LOG");
  unsetenv("AIRPLAY_DIAG");
  // mDNS: a value of 8 or more characters counts as absent and becomes "1";
  // AIRPLAY_NO_MDNS leaves it alone.
  setenv("AIRPLAY_MDNS_REGISTER", "12345678", 1);
  { Session s("Sonaveil", false); }
  EXPECT_STREQ(std::getenv("AIRPLAY_MDNS_REGISTER"), "1");
  setenv("AIRPLAY_MDNS_REGISTER", "0", 1);
  { Session s("Sonaveil", false); }
  EXPECT_STREQ(std::getenv("AIRPLAY_MDNS_REGISTER"), "0");
  unsetenv("AIRPLAY_MDNS_REGISTER");
  setenv("AIRPLAY_NO_MDNS", "1", 1);
  { Session s("Sonaveil", false); }
  EXPECT_EQ(std::getenv("AIRPLAY_MDNS_REGISTER"), nullptr);
  unsetenv("AIRPLAY_NO_MDNS");
}

TEST(AirPlayFrontEnd, LogLevels) {
  testfiles::LogCapture log;
  Session s;
  s.run("log 7 a debug line\nlog -1 a negative level\nlog 3 an error line\nlog 4 a warning");
  EXPECT_FALSE(log.has("a debug line"));
  EXPECT_TRUE(log.has("[AirPlay-DEBUG] a negative level"));
  EXPECT_TRUE(log.has("[AirPlay-ERR] an error line"));
  EXPECT_TRUE(log.has("[AirPlay-WARN] a warning"));
}

TEST(AirPlayFrontEnd, MetadataCoverAndVolume) {
  testfiles::LogCapture log;
  Session s;
  s.run("connect iPhone 01:02:03\nmeta Song|Singer|Record\nmeta Another||\nvolume -12.5");
  EXPECT_EQ(AirPlay_IsConnected(s.mgr), 1);
  EXPECT_EQ(track(s.mgr), "Another/Singer");  // only a title keeps the artist and album
  char t[256], a[256], al[256], g[256];
  AirPlay_GetTrackInfoFull(s.mgr, t, a, al, g);
  EXPECT_STREQ(al, "Record");
  EXPECT_STREQ(g, "");
  EXPECT_FLOAT_EQ(AirPlay_GetVolume(s.mgr), -12.5f);
  EXPECT_TRUE(log.has("[AirPlay] Metadata: track='Another' artist='' album=''"));

  // Covers: exactly 5 MiB is taken, one byte more is not.
  s.run("cover 5242880 3");
  int n = 0;
  const unsigned char* c = AirPlay_GetAlbumArt(s.mgr, &n);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(n, 5242880);
  EXPECT_EQ(c[1000], (unsigned char)((3 + 7 * 1000) & 255));
  s.run("cover 5242881 4");
  c = AirPlay_GetAlbumArt(s.mgr, &n);
  EXPECT_EQ(n, 5242880);
  EXPECT_EQ(c[1000], (unsigned char)((3 + 7 * 1000) & 255));
  // The handed-out copy stays as it was while a new cover is stored.
  s.run("cover 100 9");
  EXPECT_EQ(c[1000], (unsigned char)((3 + 7 * 1000) & 255));
  c = AirPlay_GetAlbumArt(s.mgr, &n);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(c[10], (unsigned char)(9 + 70));
  EXPECT_EQ(AirPlay_GetAlbumArt(s.mgr, nullptr), nullptr);
  // The cover count moves with every cover stored, the same bytes too, and
  // only then; a refused one leaves it.
  uint32_t gen = 0, again = 0;
  AirPlay_GetAlbumArt(s.mgr, &n, &gen);
  AirPlay_GetAlbumArt(s.mgr, &n, &again);
  EXPECT_EQ(again, gen);
  s.run("cover 100 9");
  AirPlay_GetAlbumArt(s.mgr, &n, &again);
  EXPECT_NE(again, gen);
  gen = again;
  s.run("cover 5242881 4");
  AirPlay_GetAlbumArt(s.mgr, &n, &again);
  EXPECT_EQ(again, gen);
  // Pictures from the video slot: too wide, or without data, are ignored.
  s.run("video 5001 10 64\nvideo 10 10 64 null");
  c = AirPlay_GetAlbumArt(s.mgr, &n);
  EXPECT_EQ(n, 100);
  s.run("video 5000 10 64");
  c = AirPlay_GetAlbumArt(s.mgr, &n);
  ASSERT_EQ(n, 64);
  EXPECT_EQ(c[0], 0x5A);

  // A disconnect empties title, artist, cover and label; the rate reads 44100.
  s.run("format 48000 2 24\ntone 1000 0.5 20 burst\nlog 6 ALAC decoder ready");
  EXPECT_EQ(label(s.mgr), "ALAC | 48KHz | 24bit");
  EXPECT_EQ(AirPlay_GetStreamSampleRate(s.mgr), 48000u);
  s.run("disconnect");
  EXPECT_EQ(AirPlay_IsConnected(s.mgr), 0);
  EXPECT_EQ(track(s.mgr), "/");
  EXPECT_EQ(AirPlay_GetAlbumArt(s.mgr, &n), nullptr);
  EXPECT_EQ(label(s.mgr), "AAC-LC | 44.1KHz | 16bit");
  EXPECT_EQ(AirPlay_GetStreamSampleRate(s.mgr), 44100u);
  EXPECT_EQ(AirPlay_GetStreamBitsPerSample(s.mgr), 16);
  EXPECT_STREQ(AirPlay_GetConnectedDevice(s.mgr), "");
}

TEST(AirPlayFrontEnd, SenderNameAndFormatLabel) {
  Session s;
  // A sender name in Windows-1252 comes out as UTF-8.
  s.run("connect Caf\xE9 AA");
  EXPECT_STREQ(AirPlay_GetConnectedDevice(s.mgr), "Caf\xC3\xA9");
  s.run("format 44100 2 16\ntone 1000 0.5 10 burst");
  EXPECT_EQ(label(s.mgr), "AAC-LC | 44.1KHz | 16bit");
  s.run("log 6 detected AAC-ELD stream\nformat 44000 2 16\ntone 1000 0.5 10 burst");
  EXPECT_EQ(label(s.mgr), "AAC-ELD | 44KHz | 16bit");
  char small[8];
  AirPlay_GetStreamFormatLabel(s.mgr, small, sizeof small);
  EXPECT_STREQ(small, "AAC-ELD");
}

TEST(AirPlayFrontEnd, PairingOnlyFromTheLocalNetwork) {
  testfiles::LogCapture log;
  Session s;
  struct Case {
    const char* addr;
    int ok;
  };
  for (const Case& c : {Case{"127.0.0.1", 1}, Case{"192.168.1.20:7000", 1}, Case{"10.1.2.3", 1}, Case{"172.20.0.9", 1},
                        Case{"169.254.3.4", 1}, Case{"[fe80::1]:7000", 1}, Case{"fd12::5", 1}, Case{"::1", 1},
                        Case{"::ffff:192.168.0.9", 1}, Case{"8.8.8.8", 0}, Case{"172.32.0.1", 0},
                        Case{"2001:db8::1", 0}, Case{"::ffff:8.8.8.8", 0}, Case{"not-an-address", 0}}) {
    s.run(std::string("pin ") + c.addr);
    EXPECT_EQ(s.lib.last_pin(), c.ok) << c.addr;
  }
  EXPECT_TRUE(log.has("[AirPlay] pairing request from 127.0.0.1: approved"));
  EXPECT_TRUE(log.has("[AirPlay] pairing request from 8.8.8.8: refused (not a local network peer)"));
  EXPECT_FALSE(log.has("1234"));  // the PIN is never logged
}

TEST(AirPlayFrontEnd, RemoteControlTargetAndDacpCommand) {
  testfiles::LogCapture log;
  Session s;
  EXPECT_EQ(AirPlay_SendDacpCommand(s.mgr, "playpause"), 0);
  EXPECT_TRUE(log.has("[AirPlay] DACP send 'playpause' skipped: no target"));
  std::string err;
  NetSock l = Net_TcpListen(0x7F000001, 0, 4, &err);
  ASSERT_NE(l, NET_INVALID) << err;
  NetAddr la{};
  Net_LocalAddr(l, &la);
  s.run("remote ABCDEF0123 12345@127.0.0.1:" + std::to_string(la.port));
  EXPECT_TRUE(log.has("[AirPlay] DACP remote-control target: 127.0.0.1:" + std::to_string(la.port)));
  std::string got;
  std::thread server([&] {
    NetSock c = Net_Accept(l, 3000, nullptr, nullptr);
    char buf[1024];
    int n = Net_Recv(c, buf, sizeof buf, 2000);
    if (n > 0) got.assign(buf, (size_t)n);
    Net_SendAll(c, "HTTP/1.1 204 No Content\r\n\r\n", 27, 1000);
    Net_Close(c);
  });
  EXPECT_EQ(AirPlay_SendDacpCommand(s.mgr, "playpause"), 1);
  server.join();
  Net_Close(l);
  EXPECT_EQ(got.rfind("POST /ctrl-int/1/playpause HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << got;
  EXPECT_NE(got.find("Connection: close\r\n\r\n"), std::string::npos);
  EXPECT_EQ(AirPlay_SendDacpCommand(s.mgr, "play pause\r\nX: y"), 0);
  // A target of 128 characters or more leaves the old one; one outside the
  // local network is never contacted.
  s.run("remote ABC x@" + std::string(128, '1'));
  EXPECT_TRUE(log.has("[AirPlay] DACP remote-control target: 127.0.0.1:" + std::to_string(la.port)));
  s.run("remote ABC 99@8.8.8.8:3689");
  EXPECT_EQ(AirPlay_SendDacpCommand(s.mgr, "nextitem"), 0);
  EXPECT_TRUE(log.has("[AirPlay] DACP send 'nextitem' -> 8.8.8.8:3689 FAILED"));
}

// A whole session as a phone plays it: connect, a 48 kHz mono stream, a
// pause (flush) and play on, the end (teardown), and a second connection at
// 44.1 kHz stereo; read in real time by a stand-in for the mixer.
TEST(AirPlayFrontEnd, SessionThroughTheRingToTheMixer) {
  Session s;
  aptest::MixerReader mixer(44100);
  s.run("connect iPhone 01:02\nlog 6 ALAC decoder ready\nformat 48000 1 16\nmeta Tune|Band|Disc\n"
        "tone 1000 0.5 1500\nflush\nsleep 300\ntone 1000 0.5 1200\nteardown\nsleep 300\ndisconnect",
        20000);
  EXPECT_EQ(track(s.mgr), "/");
  s.run("connect iPad 03:04\nlog 6 ALAC decoder ready\nformat 44100 2 16\ntone 1000 0.5 1200\nsleep 400", 20000);
  EXPECT_EQ(AirPlay_IsConnected(s.mgr), 1);
  mixer.finish();
  const std::vector<float>& out = mixer.out;
  const size_t n = out.size() / 2;
  // First stretch: the 48 kHz mono tone at its pitch and level on both sides.
  size_t a = aptest::first_above(out, 2, 0.05f);
  ASSERT_LT(a + 30000, n);
  size_t from = a + 8820, to = a + 8820 + 22050;
  for (int ch = 0; ch < 2; ch++) {
    EXPECT_NEAR(aptest::tone_frequency(out, 2, 44100, from, to, ch), 1000.0, 2.0);
    EXPECT_NEAR(aptest::rms(out, 2, from, to, ch), 0.3536, 0.01);
  }
  // No click anywhere: not at the flush, the end or the new connection.
  EXPECT_LT(aptest::max_step(out, 2, 0, n), 0.5 * 2 * M_PI * 1000 / 44100 * 1.3);
  // Silence after the teardown, then the second stream.
  size_t quiet = 0, longest = 0;
  for (size_t i = a; i < n; i++) {
    quiet = std::fabs(out[2 * i]) < 1e-4 ? quiet + 1 : 0;
    longest = std::max(longest, quiet);
  }
  EXPECT_GT(longest, 4410u);
  size_t b = n - 22050;
  EXPECT_NEAR(aptest::tone_frequency(out, 2, 44100, b - 22050, b, 1), 1000.0, 2.0);
  EXPECT_NEAR(aptest::rms(out, 2, b - 22050, b, 1), 0.3536, 0.01);
}
