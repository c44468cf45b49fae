// A stand-in for the player around the library and the web console, for the
// browser and network-namespace tests:
//
//   web_test_host serve --dir DIR [--music FOLDER] [--port N] [--mdns]
//                       [--mdns-name NAME] [--ready FILE] [--cmds FILE]
//     makes a small tagged library under DIR/music (or indexes FOLDER),
//     starts the library and the console (browsing on, confined to that
//     folder), publishes a status
//     every 250 ms the way the core would, carries out the commands on that
//     status (play/pause, seek, volume, library plays) and appends each one
//     to FILE as a JSON line. Writes the port into the ready file once
//     serving. Runs until SIGTERM or SIGINT.
//
//   web_test_host make-library DIR [--ms N]
//     writes that small tagged library (tracks of N ms, 1000 by default)
//     under DIR, for tests that run the player itself.
//
//   web_test_host mdns-query --server IP --port N --name NAME --type T
//                            [--multicast] [--garbage N]
//     asks one question (unicast to IP, or to the mDNS group) and prints
//     the records of the first answer, one per line:
//     "A name ip", "PTR name target", "SRV name port target", "TXT name n".
//     Exit 0 when an answer came within two seconds.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "library/music_library.h"
#include "platform/net_socket.h"
#include "tests/library/lib_fixture.h"
#include "tests/web/mdns_wire.h"
#include "web/web_console.h"
#include "web/web_json.h"

namespace {

// Runs one of three modes chosen by the first argument and returns that mode's exit code. In serve
// mode the library starts and finishes its scan before the console starts, and a first status goes
// out before the ready file appears. One loop then feeds polled commands to a Player and publishes
// the Player's status back to the console. The signal handler just sets g_quit, so the shutdown,
// console then library, runs in the ordinary flow after the loop. The query mode uses neither
// library nor console and works on its own UDP socket.
volatile sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

// Returns the word after the first match of name. The loop stops one word early, so an option that
// ends the command line has no value and yields def. The following word is taken as it is, even
// when it starts with dashes.
const char* arg(int argc, char** argv, const char* name, const char* def = nullptr) {
  for (int i = 0; i + 1 < argc; i++)
    if (!std::strcmp(argv[i], name)) return argv[i + 1];
  return def;
}

// Unlike arg, this looks at the last word too, since a switch needs no value after it.
bool flag(int argc, char** argv, const char* name) {
  for (int i = 0; i < argc; i++)
    if (!std::strcmp(argv[i], name)) return true;
  return false;
}

// Serve selects "/Test Album/01 Song One.flac" by its path, so the names built here and the path
// there must change together.
void make_library(const std::string& music, int ms = 1000) {
  using libfx::write_audio;
  for (int t = 1; t <= 3; t++) {
    // The empty entry 0 lets the track number index the names directly: t = 2 writes "02 Song
    // Two.flac" with track tag 2.
    const char* names[] = {"", "Song One", "Song Two", "Song Three"};
    write_audio(music + "/Test Album/0" + std::to_string(t) + " " + names[t] + ".flac",
                {{"title", names[t]}, {"artist", "Test Artist"}, {"album", "Test Album"},
                 {"track", std::to_string(t)}},
                ms);
  }
  write_audio(music + "/Other/b.mp3", {{"title", "Blue Tune"}, {"artist", "Other Band"}, {"album", "Blue Record"}}, ms);
  // An untagged file whose name is HTML markup. A page that inserted the name without escaping
  // would turn it into an element instead of showing it as text.
  write_audio(music + "/Loose/<img src=x onerror=alert(1)>.flac", {}, ms);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path comes back.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The playing state is st itself: commands change its fields and the serve loop publishes the same
// struct, so there is no second copy to keep in step.
struct Player {
  WebConsoleStatus st;
  std::string cmds;

  // The album comes from a lookup of the path in the library, so the index has to be ready. The
  // position goes back to 0 while the duration stays as set by serve.
  void select(const std::string& path) {
    st.current_file = path;
    st.current_title = name_of(path);
    st.current_album_id = MusicLib_GetTrackAlbum(MusicLib_FindTrack(path.c_str()));
    st.position_ms = 0;
    st.playing = 1;
  }

  void play_ids(const std::vector<int32_t>& ids, int gen) {
    // Track ids belong to one generation of the index. After a rescan the same number may mean
    // another track, so a command with an old generation is dropped, as is an empty list.
    if (gen != MusicLib_GetGeneration() || ids.empty()) return;
    MusicTrack t;
    if (MusicLib_GetTrack(ids[0], &t)) select(t.path);
    // The first id is what plays; the others are just counted for the status.
    st.playlist_count = (int)ids.size();
    st.playlist_current = 0;
  }

  // The file is opened and closed for each command, so a line is flushed out before the command
  // takes effect and a waiting test can read it.
  void record(const WebConsoleCmd& c) {
    FILE* f = std::fopen(cmds.c_str(), "a");
    if (!f) return;
    Json j;
    j_init(&j, 256);
    j_fmt(&j, "{\"op\":%d,\"a1\":%d,\"a2\":%d,\"gen\":%d,\"s\":", c.op, c.a1, c.a2, c.gen);
    j_str(&j, c.s.c_str());
    j_raw(&j, "}\n");
    std::fputs(j.buf, f);
    j_free(&j);
    std::fclose(f);
  }

  void exec(const WebConsoleCmd& c) {
    // Recording comes before the switch, so operations that the switch ignores are logged as well.
    record(c);
    switch (c.op) {
      case WEB_CMD_PLAY_PAUSE: st.playing = !st.playing; break;
      // Clamped to the track: with a duration of 200000, a seek to -5 gives 0 and one to 250000
      // gives 200000.
      case WEB_CMD_SEEK_MS: st.position_ms = c.a1 < 0 ? 0 : c.a1 > st.duration_ms ? st.duration_ms : c.a1; break;
      case WEB_CMD_VOLUME: st.volume = c.a1 < 0 ? 0 : c.a1 > 100 ? 100 : c.a1; break;
      case WEB_CMD_SET_VX_DAC: st.vx_dac_on = c.a1 != 0; break;
      case WEB_CMD_CONFIG_SELECT: st.config_row = c.a1; break;
      case WEB_CMD_LIB_PLAY_TRACK: play_ids({c.a1}, c.gen); break;
      case WEB_CMD_LIB_PLAY_ALBUM: {
        int32_t ids[512];
        int n = MusicLib_GetAlbumTracks(c.a1, ids, 512);
        play_ids(std::vector<int32_t>(ids, ids + n), c.gen);
        break;
      }
      case WEB_CMD_LIB_PLAY_FOLDER: {
        std::string root;
        // The client's generation is used here, to turn the root number into a path. The ids are
        // then listed afresh from that path, so play_ids gets the current generation instead of
        // the client's.
        if (MusicLib_RootAtGen(c.a1, c.gen, &root)) {
          int32_t ids[400];
          int n = MusicLib_ListTracksUnder(root.c_str(), ids, 400);
          play_ids(std::vector<int32_t>(ids, ids + n), MusicLib_GetGeneration());
        }
        break;
      }
      default: break;
    }
  }
};

// Exit codes tell the caller which step failed: 2 for a missing directory, 3 for the library, 4
// for the console.
int serve(int argc, char** argv) {
  std::string dir = arg(argc, argv, "--dir", "");
  if (dir.empty()) return 2;
  std::string music = arg(argc, argv, "--music", "");
  const bool demo = music.empty();
  if (demo) {
    music = dir + "/music";
    make_library(music);
  }
  libfx::write_text(dir + "/Library.cfg", "root=" + music + "\n");
  if (!MusicLib_Start((dir + "/Library.cfg").c_str(), (dir + "/library_cache").c_str(), nullptr)) return 3;
  // The first selection below looks tracks up in the index, so the scan has to be done by then.
  libfx::wait_scan();
  WebConsoleConfig cfg;
  const char* port = arg(argc, argv, "--port");
  if (port) {
    cfg.port = std::atoi(port);
  } else {
    // Listening on port 0 makes the system pick a free port. The number is read back and the
    // socket closed, because the console opens its own listener on it.
    NetSock s = Net_TcpListen(0, 0, 1, nullptr);
    NetAddr a{0, 0};
    Net_LocalAddr(s, &a);
    Net_Close(s);
    cfg.port = a.port;
  }
  cfg.mdns_enabled = flag(argc, argv, "--mdns") ? 1 : 0;
  if (const char* n = arg(argc, argv, "--mdns-name")) WebConfig_SetKey(&cfg, "web_mdns_name", n);
  cfg.browse_enabled = 1;
  cfg.browse_roots = {music};
  if (!Web_Start(&cfg)) {
    std::fprintf(stderr, "web: %s\n", Web_GetLastError());
    return 4;
  }
  Player p;
  p.cmds = arg(argc, argv, "--cmds", "/dev/null");
  p.st.duration_ms = 200000;
  p.st.position_ms = 30000;
  p.st.position_valid = 1;
  p.st.volume = 40;
  p.st.playlist_count = 3;
  p.st.playlist_current = 0;
  MusicTrack first;
  // With a given folder the first track of the index is shown. If the index has none, the demo
  // path is used, which then need not exist.
  if (demo || !MusicLib_GetTrack(0, &first))
    p.select(music + "/Test Album/01 Song One.flac");
  else
    p.select(first.path);
  // select has just reset the position to 0, so the starting position is set again.
  p.st.position_ms = 30000;
  const char* labels[kWebConfigRows] = {"Exit",   "Output:", "Mode:",   "Rate:",      "Bits:",     "Noise shaping:",
                                        "Dither:", "Filter:", "Device:", "DSD rate:", "Modulator:", "Exciter:",
                                        "VX DAC:"};
  for (int i = 0; i < kWebConfigRows; i++) {
    std::snprintf(p.st.config_label[i], 64, "%s", labels[i]);
    std::snprintf(p.st.config_value[i], 64, "value %d", i);
  }
  p.st.config_greyed[5] = 1;
  std::snprintf(p.st.dec_label, sizeof p.st.dec_label, "FLAC 44.1 kHz");
  p.st.engine = 3;
  Web_PublishStatus(&p.st);
  if (const char* ready = arg(argc, argv, "--ready")) {
    // The port is written to a temporary name and then renamed, so a test that waits for the ready
    // file cannot read it half written.
    std::string tmp = std::string(ready) + ".tmp";
    libfx::write_text(tmp, std::to_string(Web_GetPort()) + "\n");
    std::rename(tmp.c_str(), ready);
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  auto last = std::chrono::steady_clock::now();
  while (!g_quit) {
    WebConsoleCmd c;
    // At most 16 commands are taken per round, so a flood of them cannot keep the status below
    // from being published.
    for (int i = 0; i < 16 && Web_PollCmd(&c); i++) p.exec(c);
    auto now = std::chrono::steady_clock::now();
    if (now - last >= std::chrono::milliseconds(250)) {
      // Playback advances by a fixed 250 ms per publish and stops at the end: 199900 becomes
      // 200000, not 200150.
      if (p.st.playing) p.st.position_ms = std::min(p.st.duration_ms, p.st.position_ms + 250);
      Web_PublishStatus(&p.st);
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  Web_Stop();
  MusicLib_Stop();
  return 0;
}

// Joins the four bytes in network order, so 192, 168, 1, 5 becomes 0xC0A80105 before formatting.
// Data of another length prints as "?".
std::string ipv4(const std::vector<uint8_t>& d) {
  return d.size() == 4 ? NetAddr_FormatIpv4(((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3])
                       : "?";
}

// pos counts from the start of the record's data, not of the message.
std::string name_at(const std::vector<uint8_t>& d, size_t pos) {
  std::string n;
  mdnswire::get_name(d.data(), d.size(), &pos, &n);
  return n;
}

// Returns 2 for a bad server address or no socket, 1 when the deadline passes without an answer,
// and 0 after printing one.
int mdns_query(int argc, char** argv) {
  uint32_t server = 0;
  if (!NetAddr_ParseIpv4(arg(argc, argv, "--server", ""), &server)) return 2;
  uint16_t port = (uint16_t)std::atoi(arg(argc, argv, "--port", "5353"));
  std::string name = arg(argc, argv, "--name", "");
  int type = std::atoi(arg(argc, argv, "--type", "1"));
  NetSock s = Net_UdpOpen(0, 0, false, nullptr);
  if (s == NET_INVALID) return 2;
  NetAddr to{flag(argc, argv, "--multicast") ? ((224u << 24) | 251u) : server, port};
  if (flag(argc, argv, "--multicast")) {
    for (const NetIface& f : Net_ListInterfaces())
      if (f.up && !f.loopback) Net_SetMulticastIface(s, f.ip);
  }
  int garbage = std::atoi(arg(argc, argv, "--garbage", "0"));
  for (int i = 0; i < garbage; i++) {
    std::vector<uint8_t> junk = mdnswire::query("junk" + std::to_string(i) + ".local", type, (uint16_t)i);
    // Damages one of bytes 5 to 11, which lie in the 12-byte DNS header, then cuts 0 to 8 bytes
    // off the end. For i = 8 that is byte 6 and 8 bytes. The real question follows, so an answer
    // shows that the responder got past the junk.
    junk[5 + (size_t)i % 7] ^= (uint8_t)(0x55 + i);
    junk.resize(junk.size() - (size_t)(i % 9));
    Net_SendTo(s, junk.data(), junk.size(), NetAddr{server, port});
  }
  std::vector<uint8_t> q = mdnswire::query(name, type, 0x5A5A);
  Net_SendTo(s, q.data(), q.size(), to);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  uint8_t buf[1500];
  while (std::chrono::steady_clock::now() < end) {
    NetAddr from{0, 0};
    int n = Net_RecvFrom(s, buf, sizeof buf, 200, &from);
    if (n <= 0) continue;
    mdnswire::Message m = mdnswire::parse(buf, (size_t)n);
    // Replies that fail to parse, carry another id or hold no answers are skipped without ending
    // the wait.
    if (!m.ok || m.id != 0x5A5A || m.answers.empty()) continue;
    for (const auto* list : {&m.answers, &m.extra})
      for (const mdnswire::Rr& r : *list) {
        if (r.type == 1) std::printf("A %s %s\n", r.name.c_str(), ipv4(r.data).c_str());
        if (r.type == 12) std::printf("PTR %s %s\n", r.name.c_str(), name_at(r.data, 0).c_str());
        // SRV data is priority, weight and port, two bytes each, then the target name from byte 6.
        // Port bytes 0x1F 0x90 print as 8080.
        if (r.type == 33 && r.data.size() > 6)
          std::printf("SRV %s %u %s\n", r.name.c_str(), (unsigned)((r.data[4] << 8) | r.data[5]),
                      name_at(r.data, 6).c_str());
        if (r.type == 16) std::printf("TXT %s %zu\n", r.name.c_str(), r.data.size());
      }
    Net_Close(s);
    return 0;
  }
  Net_Close(s);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && !std::strcmp(argv[1], "serve")) return serve(argc, argv);
  if (argc >= 2 && !std::strcmp(argv[1], "mdns-query")) return mdns_query(argc, argv);
  if (argc >= 3 && !std::strcmp(argv[1], "make-library")) {
    make_library(argv[2], std::atoi(arg(argc, argv, "--ms", "1000")));
    return 0;
  }
  std::fprintf(stderr, "usage: web_test_host serve|make-library|mdns-query ...\n");
  return 2;
}
