// The AirPlay library on top of shairport-sync: its metadata reader, the
// child process and its pipes with a stand-in executable, the refusals that
// say why AirPlay is unavailable, and the real shairport-sync answering RTSP
// in a private network namespace with its own avahi-daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "airplay_fixtures.h"
#include "platform/net_socket.h"
#include "renderers/airplay_sps_metadata.h"
#include "support/netns.h"
#include "support/temp_files.h"

#ifndef SONAVEIL_AIRPLAY_SHAIRPORT_DIR
#error "the shairport-sync tests need SONAVEIL_AIRPLAY_SHAIRPORT_DIR and SONAVEIL_FAKE_SHAIRPORT"
#endif

// Drives the AirPlay front end with scripted and real child processes and checks what comes out:
// callbacks, PCM in the ring, log lines, refusal texts and what is left on disk. FakeRig prepares
// the environment, sets the library folder and creates the manager; the executable it names plays
// a script and leaves its PID and configuration in files that the tests read back. The last test
// runs its own binary again inside a network namespace, where Daemon starts the bus and
// avahi-daemon. Environment, library folder and direct mode are process-wide, so they are set
// before a start and put back afterwards.
extern char** environ;

namespace {

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Port 0 lets the system pick an unused port. The socket is closed again before returning because
// the library has to bind that port itself.
unsigned free_port() {
  NetSock s = Net_TcpListen(0, 0, 1, nullptr);
  NetAddr a{};
  Net_LocalAddr(s, &a);
  Net_Close(s);
  return a.port;
}

// Signal 0 delivers nothing and just tests whether the PID exists. A zombie still exists, so false
// means that the child has been reaped as well as ended.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// A listening Unix socket standing in for avahi-daemon's.
struct AvahiStandIn {
  int fd = -1;
  explicit AvahiStandIn(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Nothing accepts connections here: after listen the kernel completes a client's connect from
    // the backlog, which is enough to look like a running daemon.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
  }
  ~AvahiStandIn() { close(fd); }
};

// The shairport-sync library with the stand-in executable playing `script`.
struct FakeRig {
  testfiles::TempDir dir{"ap_sps"};
  std::unique_ptr<AvahiStandIn> avahi;
  AirPlayManager* mgr = nullptr;
  unsigned port = free_port();

  // Without avahi the socket path is still set but nothing listens there, so the library finds no
  // daemon even on a machine that runs one.
  explicit FakeRig(const std::string& script, bool with_avahi = true) {
    std::ofstream(dir.file("script")) << script;
    setenv("SONAVEIL_FAKE_SPS_SCRIPT", dir.file("script").c_str(), 1);
    setenv("SONAVEIL_FAKE_SPS_PIDFILE", dir.file("pids").c_str(), 1);
    setenv("SONAVEIL_FAKE_SPS_CONFIG_COPY", dir.file("config").c_str(), 1);
    setenv("SONAVEIL_SHAIRPORT_SYNC", SONAVEIL_FAKE_SHAIRPORT, 1);
    setenv("SONAVEIL_AVAHI_SOCKET", dir.file("avahi.sock").c_str(), 1);
    setenv("SONAVEIL_SHAIRPORT_START_MS", "3000", 1);
    setenv("SONAVEIL_SHAIRPORT_STOP_MS", "400", 1);
    setenv("SONAVEIL_SHAIRPORT_RESTART_MS", "150", 1);
    // TMPDIR is a folder of its own, so private_folders() sees what the library leaves behind and
    // not the rig's own files.
    EXPECT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    setenv("TMPDIR", dir.file("tmp").c_str(), 1);
    if (with_avahi) avahi = std::make_unique<AvahiStandIn>(dir.file("avahi.sock"));
    AirPlay_SetLibraryFolder(SONAVEIL_AIRPLAY_SHAIRPORT_DIR);
    mgr = AirPlay_Init("Sonaveil");
    EXPECT_NE(mgr, nullptr);
  }
  ~FakeRig() {
    // The manager goes first, while its environment and temporary folder still exist. A test that
    // destroys it must set mgr to null, or it would be destroyed twice.
    AirPlay_Destroy(mgr);
    AirPlay_SetLibraryFolder(nullptr);
    for (const char* v : {"SONAVEIL_FAKE_SPS_SCRIPT", "SONAVEIL_FAKE_SPS_PIDFILE", "SONAVEIL_FAKE_SPS_CONFIG_COPY",
                          "SONAVEIL_SHAIRPORT_SYNC", "SONAVEIL_AVAHI_SOCKET", "SONAVEIL_SHAIRPORT_START_MS",
                          "SONAVEIL_SHAIRPORT_STOP_MS", "SONAVEIL_SHAIRPORT_RESTART_MS", "TMPDIR"})
      unsetenv(v);
  }
  int start() { return AirPlay_Start(mgr, port, 7001); }
  // Lists the children started so far, oldest first, including those that have ended; empty if
  // none has written its PID.
  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    std::istringstream in(read_file(dir.file("pids")));
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
  }
  // The private folders the library made under TMPDIR.
  int private_folders() {
    // The result is a flag, not a count: 0 when TMPDIR is empty, 1 otherwise. ls -A also shows
    // names that begin with a dot.
    std::string out;
    return std::system(("test -z \"$(ls -A '" + dir.file("tmp") + "')\"").c_str()) == 0 ? 0 : 1;
  }
};

}  // namespace

TEST(AirPlayShairport, MetadataReaderTakesItemsInAnyPieces) {
  // Five items go in and three must come out. The second has a type that is not hexadecimal; the
  // fourth claims 9 bytes where QUJD decodes to the 3 bytes ABC. Neither may disturb the item
  // after it.
  std::string text = sps_format_item(sps_fourcc("ssnc"), sps_fourcc("pbeg"), "") +
                     "<item><type>zzzz</type><code>6d696e6d</code><length>1</length></item>\n" +  // bad type
                     sps_format_item(sps_fourcc("core"), sps_fourcc("minm"), "Caf\xC3\xA9 au lait") +
                     "<item><type>636f7265</type><code>61736172</code><length>9</length>\n"
                     "<data encoding=\"base64\">\nQUJD</data></item>\n" +  // length does not match
                     sps_format_item(sps_fourcc("ssnc"), sps_fourcc("PICT"), std::string(70000, '\x89'));
  // Pieces of 1 and 7 bytes split tags and Base64 groups, so the reader must carry an unfinished
  // item from one call to the next.
  for (size_t piece : {(size_t)1, (size_t)7, (size_t)4096, text.size()}) {
    SpsMetadataReader r;
    std::vector<SpsItem> items;
    for (size_t i = 0; i < text.size(); i += piece) r.feed(text.data() + i, std::min(piece, text.size() - i), &items);
    ASSERT_EQ(items.size(), 3u) << piece;
    EXPECT_EQ(items[0].code, sps_fourcc("pbeg"));
    EXPECT_EQ(items[0].value, "");
    EXPECT_EQ(items[1].type, sps_fourcc("core"));
    EXPECT_EQ(items[1].value, "Caf\xC3\xA9 au lait");
    EXPECT_EQ(items[2].value, std::string(70000, '\x89'));
  }
  // Base64 across lines, as a long value is written.
  std::string v;
  EXPECT_TRUE(sps_base64_decode("SGVs\nbG8g\r\nV29y bGQ=", 22, &v));
  EXPECT_EQ(v, "Hello World");
  // The * is outside the Base64 alphabet and fails the whole value, unlike the line breaks and the
  // space above.
  EXPECT_FALSE(sps_base64_decode("SGV*", 4, &v));
  // Text with no item in it is not kept.
  SpsMetadataReader r;
  std::vector<SpsItem> items;
  std::string junk(100000, 'x');
  r.feed(junk.data(), junk.size(), &items);
  EXPECT_LT(r.pending.size(), 8u);
}

TEST(AirPlayShairport, ConfigurationArgumentsAndCleanUp) {
  FakeRig rig("wait\n");
  AirPlayManager* m = rig.mgr;
  AirPlay_Destroy(m);
  // A name that tries to end the setting early stays one string.
  AirPlay_SetLibraryFolder(SONAVEIL_AIRPLAY_SHAIRPORT_DIR);
  rig.mgr = AirPlay_Init("Evil\"; port = 1; x = \"\\");
  ASSERT_EQ(rig.start(), 1);
  std::vector<pid_t> pids = rig.pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(alive(pids[0]));
  std::string c = read_file(rig.dir.file("config"));
  EXPECT_NE(c.find("argv[1]=-c\n"), std::string::npos) << c;
  EXPECT_NE(c.find("argv[3]=-u\n"), std::string::npos);
  // Quotes in the name must come out as \" and the backslash as \\. Unescaped, the first quote
  // would end the string and port = 1 would become a setting of its own.
  EXPECT_NE(c.find("name = \"Evil\\\"; port = 1; x = \\\"\\\\\";"), std::string::npos) << c;
  EXPECT_NE(c.find("  port = " + std::to_string(rig.port) + ";"), std::string::npos);
  EXPECT_NE(c.find("udp_port_base = 7001;"), std::string::npos);
  EXPECT_NE(c.find("output_backend = \"stdout\";"), std::string::npos);
  // Configuration and metadata pipe sit in a folder only this user can open.
  size_t at = c.find("pipe_name = \"");
  ASSERT_NE(at, std::string::npos);
  std::string fifo = c.substr(at + 13, c.find('"', at + 13) - at - 13);
  EXPECT_EQ(fifo.rfind(rig.dir.file("tmp") + "/sonaveil-airplay-", 0), 0u) << fifo;
  struct stat st;
  ASSERT_EQ(stat(fifo.substr(0, fifo.rfind('/')).c_str(), &st), 0);
  // Mode 0700 on the folder keeps other users from both files inside, whatever mode the pipe
  // itself has.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  AirPlay_Destroy(rig.mgr);
  rig.mgr = nullptr;
  EXPECT_FALSE(alive(pids[0]));
  EXPECT_EQ(rig.private_folders(), 0);
}

TEST(AirPlayShairport, PipesBecomeCallbacks) {
  testfiles::LogCapture log;
  testfiles::TempDir gate;
  // The literal is split after \xA9 because the following a is a hexadecimal digit and would be
  // taken into the escape. The script halts at waitfile, so the connected state can be examined
  // before pend ends it.
  FakeRig rig("meta ssnc snam L\xC3\xA9" "a's iPhone\n"
              "meta ssnc clip 192.168.1.20\n"
              "meta ssnc daid 0123456789ABCDEF\n"
              "meta ssnc acre 3056711904\n"
              "meta ssnc dapo 3689\n"
              "meta ssnc pbeg\n"
              "meta ssnc mdst\n"
              "meta core minm Song Title\n"
              "meta core asar The Artist\n"
              "meta core asal The Album\n"
              "meta ssnc mden\n"
              "metabytes ssnc PICT 300000 5\n"
              "meta ssnc pvol -15.50,-15.50,-96.30,0.00\n"
              "log *warning: a warning line\n"
              "pcm 1000 0.5 800\n"
              "meta ssnc pfls\n"
              "waitfile " + gate.file("go") + "\n"
              "meta ssnc pend\n"
              "wait\n");
  AirPlay_SetDirectAsio(1);  // 44100 Hz into the ring unchanged
  ASSERT_EQ(rig.start(), 1);
  // The script sends pfls after the metadata, the cover and the PCM, so the log line about the
  // flush signals that play has got that far.
  ASSERT_TRUE(aptest::wait_until([&] { return log.has("FLUSH recovery mode"); }, 10000)) << log.text();
  EXPECT_EQ(AirPlay_IsConnected(rig.mgr), 1);
  EXPECT_STREQ(AirPlay_GetConnectedDevice(rig.mgr), "L\xC3\xA9" "a's iPhone");
  char t[256], a[256], al[256];
  AirPlay_GetTrackInfoFull(rig.mgr, t, a, al, nullptr);
  EXPECT_STREQ(t, "Song Title");
  EXPECT_STREQ(a, "The Artist");
  EXPECT_STREQ(al, "The Album");
  int n = 0;
  const unsigned char* cover = AirPlay_GetAlbumArt(rig.mgr, &n);
  ASSERT_EQ(n, 300000);
  // Byte i of the cover is 5 + 7 * i cut to 8 bits. For the last one that is 2099998 & 255 = 30,
  // which shows that the end of the picture arrived too.
  EXPECT_EQ(cover[299999], (unsigned char)((5 + 7 * 299999) & 255));
  EXPECT_FLOAT_EQ(AirPlay_GetVolume(rig.mgr), -15.5f);
  EXPECT_TRUE(log.has("[AirPlay] DACP remote-control target: 192.168.1.20:3689"));
  EXPECT_TRUE(log.has("[AirPlay-WARN] shairport-sync: *warning: a warning line"));
  char lab[64];
  AirPlay_GetStreamFormatLabel(rig.mgr, lab, sizeof lab);
  EXPECT_STREQ(lab, "ALAC | 44.1KHz | 16bit");
  // The PCM, whole: 800 ms of the 1 kHz tone.
  ASSERT_EQ(AirPlayRing_PendingFrames(), 35280);
  std::vector<float> pcm(35280 * 2);
  ASSERT_EQ(AirPlayRing_ReadFloatPcm(pcm.data(), 35280, 2), 35280);
  EXPECT_NEAR(aptest::tone_frequency(pcm, 2, 44100, 0, 35280, 1), 1000.0, 0.5);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2) = 0.3536, so a wrong gain would show here.
  EXPECT_NEAR(aptest::rms(pcm, 2, 0, 35280, 0), 0.3536, 0.002);
  // The end of play: teardown and disconnect.
  std::ofstream(gate.file("go")) << "";
  ASSERT_TRUE(aptest::wait_until([&] { return AirPlay_IsConnected(rig.mgr) == 0; }, 10000));
  EXPECT_EQ(AirPlay_GetAlbumArt(rig.mgr, &n), nullptr);
  // Direct mode belongs to no manager and would carry over into later tests.
  AirPlay_SetDirectAsio(0);
}

TEST(AirPlayShairport, ChildIsAlwaysStopped) {
  // With SIGTERM ignored, the child ends only if the library goes on to SIGKILL.
  FakeRig rig("ignore-term\nwait\n");
  ASSERT_EQ(rig.start(), 1);
  std::vector<pid_t> pids = rig.pids();
  ASSERT_EQ(pids.size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  AirPlay_Stop(rig.mgr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(alive(pids[0]));  // killed after 400 ms, and reaped
  EXPECT_EQ(rig.private_folders(), 0);
}

TEST(AirPlayShairport, AChildThatEndsIsStartedAgain) {
  testfiles::LogCapture log;
  // It outlives the start-up settle time (300 ms) before it ends.
  FakeRig rig("sleep 700\nexitfirst 3\nwait\n");
  ASSERT_EQ(rig.start(), 1);
  ASSERT_TRUE(aptest::wait_until([&] { return rig.pids().size() == 2; }, 10000));
  EXPECT_TRUE(aptest::wait_until([&] { return log.has("shairport-sync started again"); }, 5000));
  EXPECT_TRUE(log.has("[AirPlay-ERR] shairport-sync ended unexpectedly"));
  pid_t second = rig.pids()[1];
  AirPlay_Stop(rig.mgr);
  EXPECT_FALSE(alive(second));
}

// Each refusal says why AirPlay is unavailable, and leaves no child behind.
TEST(AirPlayShairport, StartRefusalsSayWhy) {
  struct Case {
    const char* what;
    std::string script;
    bool avahi;
    // Null when the case changes no variable.
    const char* env;
    const char* value;
    bool hold_port;
    const char* reason;
  };
  const Case cases[] = {
      {"no avahi-daemon", "wait\n", false, nullptr, nullptr, false,
       "AirPlay unavailable: the mDNS daemon (avahi-daemon) is not running"},
      {"no shairport-sync", "wait\n", true, "SONAVEIL_SHAIRPORT_SYNC", "/nonexistent/shairport-sync", false,
       "AirPlay unavailable: shairport-sync is not installed (/nonexistent/shairport-sync)"},
      {"mDNS switched off", "wait\n", true, "AIRPLAY_MDNS_REGISTER", "0", false,
       "AirPlay unavailable: mDNS announcements are switched off"},
      {"port taken", "wait\n", true, nullptr, nullptr, true, "AirPlay unavailable: port "},
      {"no announcement", "log *fatal error: Could not establish mDNS advertisement!\nexit 1\n", true, nullptr,
       nullptr, false, "AirPlay unavailable: shairport-sync could not announce itself: the mDNS daemon"},
      {"fails at start", "log *fatal error: no config\nexit 1\n", true, nullptr, nullptr, false,
       "AirPlay unavailable: shairport-sync stopped at start: *fatal error: no config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRig rig(c.script, c.avahi);
    // This must follow the rig, whose constructor sets SONAVEIL_SHAIRPORT_SYNC and would overwrite
    // the path of the case.
    if (c.env) setenv(c.env, c.value, 1);
    NetSock held = c.hold_port ? Net_TcpListen(0, (uint16_t)rig.port, 1, nullptr) : NET_INVALID;
    EXPECT_EQ(rig.start(), 0);
    EXPECT_EQ(std::string(AirPlay_GetUnavailableReason(rig.mgr)).rfind(c.reason, 0), 0u)
        << AirPlay_GetUnavailableReason(rig.mgr);
    // Cases refused before a child is started give an empty list. The last two do start one, and
    // it must be reaped by the time start() returns.
    for (pid_t p : rig.pids()) EXPECT_FALSE(alive(p));
    EXPECT_EQ(rig.private_folders(), 0);
    if (held != NET_INVALID) Net_Close(held);
    if (c.env) {
      // The rig's destructor does not touch AIRPLAY_MDNS_REGISTER; left at 0 it would make the
      // following cases fail for the wrong reason.
      if (std::string(c.env) == "AIRPLAY_MDNS_REGISTER")
        setenv(c.env, "1", 1);
      else
        unsetenv(c.env);
    }
  }
}

// ---- the real shairport-sync ------------------------------------------------------------
namespace {

using netns::run;
bool in_netns() { return netns::inside(); }

// A helper daemon of the test, in the foreground; ended by the destructor.
struct Daemon {
  pid_t pid = -1;
  // argv is taken by value, so the pointers into its strings stay valid until the spawn.
  // posix_spawnp needs the closing null pointer and searches PATH for bare program names.
  Daemon(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // A failed spawn leaves pid at -1 and the destructor does nothing; kill with -1 would signal
    // every process it may reach.
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Daemon() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // waitpid with WNOHANG returns 0 while the child runs, so the loop ends once it is reaped, or
    // after 300 rounds of 10 ms, about 3 seconds.
    for (int i = 0; i < 300 && waitpid(pid, nullptr, WNOHANG) == 0; i++) usleep(10000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// Tells a ready daemon from one merely started: connect fails when the socket file is missing and
// also when nobody listens on it.
bool unix_socket_answers(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// An empty result means that the connection failed or no byte came back. After Destroy the test
// takes it as the sign that the port is closed.
std::string rtsp_options(unsigned port) {
  NetSock s = Net_TcpConnect(NetAddr{0x7F000001, (uint16_t)port}, 2000, nullptr);
  if (s == NET_INVALID) return {};
  const char req[] = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: AirPlay/381.13\r\n\r\n";
  Net_SendAll(s, req, sizeof req - 1, 2000);
  std::string out;
  char buf[2048];
  // The blank line that ends the headers may be split between two reads, so the search covers
  // everything collected so far.
  while (out.find("\r\n\r\n") == std::string::npos) {
    int n = Net_Recv(s, buf, sizeof buf, 3000);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  Net_Close(s);
  return out;
}

}  // namespace

// shairport-sync itself, started by the library, answers an RTSP OPTIONS
// request and is announced by a private avahi-daemon; Destroy stops it.
TEST(AirPlayShairport, RealShairportAnswersRtspInAPrivateNetwork) {
  if (access("/usr/bin/shairport-sync", X_OK) != 0 || access("/usr/sbin/avahi-daemon", X_OK) != 0)
    GTEST_SKIP() << "shairport-sync or avahi-daemon is not installed (scripts/setup.sh installs both)";
  if (!in_netns()) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    // avahi-daemon needs its own user: as root a network and mount namespace
    // of our own; otherwise a user namespace, where it cannot run and the
    // test can only see AirPlay refuse.
    std::string ns = geteuid() == 0 ? "unshare -nm" : "unshare -rnm";
    // sh receives the binary as $0, so its path needs no quoting inside the script. The tmpfs
    // mounts hide the machine's own bus and avahi sockets, and the mount namespace keeps them from
    // affecting the host. timeout ends the run after 120 seconds and kills it 5 seconds later if
    // it is still there.
    std::string cmd = "timeout -k 5 120 " + ns +
                      " sh -c 'ip link set lo up && ip link set lo multicast on && "
                      "mkdir -p /run/dbus /run/avahi-daemon && mount -t tmpfs tmpfs /run/dbus && "
                      "mount -t tmpfs tmpfs /run/avahi-daemon && SONAVEIL_NETNS=1 exec \"$0\" "
                      "--gtest_filter=AirPlayShairport.RealShairportAnswersRtspInAPrivateNetwork' '" +
                      std::string(exe) + "'";
    std::string out;
    int rc = run(cmd, &out);
    EXPECT_EQ(rc, 0) << "inside the namespace:\n" << out;
    // GoogleTest also exits with 0 when the test was skipped or the filter matched nothing, so the
    // output decides: a skip inside is passed on, and a missing pass line is a failure.
    if (out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << out;
    if (out.find("[  PASSED  ] 1 test") == std::string::npos) ADD_FAILURE() << "the test did not run inside:\n" << out;
    return;
  }
  testfiles::LogCapture log;
  testfiles::TempDir dir("ap_real");
  std::ofstream(dir.file("dbus.conf"))
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen>"
         "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_type=\"method_call\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/></policy></busconfig>\n";
  std::ofstream(dir.file("avahi.conf")) << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                           "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
  setenv("TMPDIR", dir.file("tmp").c_str(), 1);
  AirPlay_SetLibraryFolder(SONAVEIL_AIRPLAY_SHAIRPORT_DIR);
  AirPlayManager* m = AirPlay_Init("Sonaveil");
  ASSERT_NE(m, nullptr);
  // Without the mDNS daemon the player says why AirPlay is unavailable.
  EXPECT_EQ(AirPlay_Start(m, 5001, 7001), 0);
  EXPECT_NE(std::string(AirPlay_GetUnavailableReason(m)).find("avahi-daemon"), std::string::npos);
  {
    Daemon dbus({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + dir.file("dbus.conf")},
                dir.file("dbus.log"));
    // avahi-daemon is configured to use D-Bus, so the bus must answer before it is started.
    ASSERT_TRUE(aptest::wait_until([] { return unix_socket_answers("/run/dbus/system_bus_socket"); }, 5000));
    Daemon avahi({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title", "-f",
                  dir.file("avahi.conf")},
                 dir.file("avahi.log"));
    // A machine where avahi-daemon cannot run is a reason to skip, not a failure. Nothing else
    // owns the manager, so it is destroyed before the function is left.
    if (!aptest::wait_until([] { return unix_socket_answers("/run/avahi-daemon/socket"); }, 5000)) {
      AirPlay_Destroy(m);
      GTEST_SKIP() << "avahi-daemon cannot run here:\n" << read_file(dir.file("avahi.log"));
    }
    ASSERT_EQ(AirPlay_Start(m, 5001, 7001), 1) << AirPlay_GetUnavailableReason(m) << "\n" << log.text();
    std::string reply = rtsp_options(5001);
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply << log.text();
    EXPECT_NE(reply.find("CSeq: 1\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("ANNOUNCE"), std::string::npos) << reply;
    // Announced as an AirPlay (RAOP) receiver named Sonaveil on its port.
    std::string browse;
    bool seen = aptest::wait_until(
        [&] {
          browse.clear();
          // -r resolves address and port, -t ends after the present entries, and -k keeps the raw
          // type _raop._tcp that the search below looks for. An announcement can take a while,
          // hence the repeated tries, each judged by its own output.
          run("timeout 5 avahi-browse -rtpk _raop._tcp", &browse);
          // -p writes the '@' of the service name as \064.
          return browse.find("\\064Sonaveil;_raop._tcp;local;") != std::string::npos &&
                 browse.find(";127.0.0.1;5001;") != std::string::npos;
        },
        15000);
    EXPECT_TRUE(seen) << browse;
    AirPlay_Destroy(m);
    EXPECT_TRUE(rtsp_options(5001).empty());
    std::string left;
    run("ls -A '" + dir.file("tmp") + "'", &left);
    EXPECT_EQ(left, "");
  }
  unsetenv("TMPDIR");
  AirPlay_SetLibraryFolder(nullptr);
}
