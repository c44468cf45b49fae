// AirPlay receiver library on top of shairport-sync (AirPlay 1, Debian's
// package): the protocol, the decoding and the mDNS announcement are
// shairport-sync's; this library runs it as a child process with a generated
// configuration and turns what it writes into the front end's callbacks.
//
// - The child: the executable (/usr/bin/shairport-sync, or the absolute path
//   in SONAVEIL_SHAIRPORT_SYNC) started with posix_spawn and an argument
//   vector, its configuration in a private folder (0700) under $TMPDIR: the
//   name, the RTSP port (the RAOP port), UDP ports from the AirPlay port,
//   raw PCM (16-bit stereo 44100 Hz) to its standard output, metadata to a
//   FIFO in that folder, its log to standard error.
// - One monitor thread reads the three pipes and makes every callback: PCM as
//   audio packets, log lines (fatal errors at ERR, warnings at WARN, the rest
//   at DEBUG), metadata as connection, track, cover, volume, remote-control
//   and flush/teardown events. A child that ends by itself is started again
//   after SONAVEIL_SHAIRPORT_RESTART_MS (5000).
// - Start refuses, with the reason logged at ERR, when mDNS announcements are
//   switched off (AIRPLAY_MDNS_REGISTER not on), when the mDNS daemon does
//   not answer on its socket (/run/avahi-daemon/socket or
//   SONAVEIL_AVAHI_SOCKET), when the executable is missing, when the RTSP port
//   is taken, or when the child does not listen on it within
//   SONAVEIL_SHAIRPORT_START_MS (3000) or ends within
//   SONAVEIL_SHAIRPORT_SETTLE_MS (300) after it began to listen.
// - Stop ends the child (SIGTERM, then SIGKILL after
//   SONAVEIL_SHAIRPORT_STOP_MS, 3000), reports a running session as ended,
//   joins the thread and removes the folder; no callback follows.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "renderers/airplay_abi.h"
#include "renderers/airplay_sps_metadata.h"

extern char** environ;

#define AP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kMaxPacketBytes = 4096;  // 1024 stereo frames
constexpr int kPcmRate = 44100;

int env_ms(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  long x = std::strtol(v, nullptr, 10);
  return x > 0 && x < 600000 ? (int)x : fallback;
}

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && !std::strchr("0fFnN", v[0]);
}

uint64_t now_ms() {
  using namespace std::chrono;
  return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A libconfig string: quotes and backslashes escaped, control characters
// dropped, at most `max` bytes without cutting a UTF-8 sequence.
std::string config_string(const std::string& in, size_t max) {
  std::string cut = in.substr(0, std::min(in.size(), max));
  while (!cut.empty() && (unsigned char)cut.back() >= 0x80) {
    size_t i = cut.size() - 1;
    while (i > 0 && ((unsigned char)cut[i] & 0xC0) == 0x80) i--;
    unsigned char lead = (unsigned char)cut[i];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (cut.size() - i >= need) break;
    cut.resize(i);
  }
  std::string out;
  for (char c : cut) {
    if ((unsigned char)c < 0x20) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool avahi_answers() {
  const char* path = std::getenv("SONAVEIL_AVAHI_SOCKET");
  if (!path || !*path) path = "/run/avahi-daemon/socket";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// bind_it: whether `port` can be bound on every interface; else whether
// something accepts on it at 127.0.0.1.
bool tcp_probe(unsigned port, bool bind_it) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(bind_it ? INADDR_ANY : INADDR_LOOPBACK);
  bool ok = (bind_it ? bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                     : connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) == 0;
  close(fd);
  return ok;
}

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// A log line of shairport-sync without its timing and source prefix.
std::string plain_line(std::string l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
  size_t i = l.find_first_not_of(' ');
  if (i == std::string::npos) return {};
  if (std::isdigit((unsigned char)l[i])) {
    size_t sp = l.find(' ', i);
    if (sp != std::string::npos) {
      size_t j = l.find_first_not_of(' ', sp);
      if (j != std::string::npos && l[j] == '"') {
        size_t q = l.find('"', j + 1);
        if (q != std::string::npos) i = l.find_first_not_of(' ', q + 1);
      }
    }
  }
  return i == std::string::npos ? std::string() : l.substr(i);
}

struct Sps {
  void* cb = nullptr;
  const ApCallbackTable* t = nullptr;
  std::string name;
  unsigned raop = 0, udp_base = 0;
  std::string exe, dir, conf, fifo;
  pid_t pid = -1;
  int out_r = -1, err_r = -1, meta_r = -1, meta_w = -1;
  int wake_r = -1, wake_w = -1;
  std::thread th;
  std::atomic<int> stop{0};
  int start_ms = 3000, settle_ms = 300, stop_ms = 3000, restart_ms = 5000;
  bool debug = false;

  // [monitor thread]
  std::string pcm_rest, err_rest, err_text;
  uint64_t pts = 0;
  SpsMetadataReader reader;
  bool connected = false, in_bundle = false;
  std::string sender, dacp_id, active_remote, client_ip, dacp_port, remote_sent;
  std::string title, artist, album;

  void log(int level, const std::string& msg) { t->log(cb, level, msg.c_str()); }
  const char* sender_name() const { return sender.empty() ? "AirPlay sender" : sender.c_str(); }
  const char* device_id() const { return dacp_id.empty() ? client_ip.c_str() : dacp_id.c_str(); }

  bool write_config() {
    std::string c;
    c += "general = {\n";
    c += "  name = \"" + config_string(name, 50) + "\";\n";
    c += "  port = " + std::to_string(raop) + ";\n";
    c += "  udp_port_base = " + std::to_string(udp_base) + ";\n";
    c += "  udp_port_range = 10;\n";
    c += "  output_backend = \"stdout\";\n";
    c += "  mdns_backend = \"avahi\";\n";
    c += "};\n";
    c += "metadata = {\n";
    c += "  enabled = \"yes\";\n";
    c += "  include_cover_art = \"yes\";\n";
    c += "  pipe_name = \"" + config_string(fifo, 4096) + "\";\n";
    c += "  pipe_timeout = 5000;\n";
    c += "};\n";
    c += "diagnostics = {\n";
    c += "  log_output_to = \"stderr\";\n";
    c += std::string("  log_verbosity = ") + (debug ? "1" : "0") + ";\n";
    c += "};\n";
    int fd = open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, c.data(), c.size()) == (ssize_t)c.size();
    close(fd);
    return ok;
  }

  bool make_folder(std::string* why) {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/sonaveil-airplay-XXXXXX";
    if (!mkdtemp(&t[0])) {
      *why = std::string("no private folder for shairport-sync: ") + std::strerror(errno);
      return false;
    }
    dir = t;
    conf = dir + "/shairport-sync.conf";
    fifo = dir + "/metadata";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
      *why = std::string("no metadata pipe: ") + std::strerror(errno);
      return false;
    }
    // Our own write end keeps the read end from seeing an end of file
    // whenever shairport-sync closes the pipe.
    meta_r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    meta_w = meta_r < 0 ? -1 : open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (meta_r < 0 || meta_w < 0 || !write_config()) {
      *why = std::string("cannot prepare shairport-sync's files: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  void remove_folder() {
    close_fd(&meta_r);
    close_fd(&meta_w);
    if (!conf.empty()) unlink(conf.c_str());
    if (!fifo.empty()) unlink(fifo.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }

  bool spawn(std::string* why) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      *why = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      *why = std::string("pipe: ") + std::strerror(errno);
      close(out[0]);
      close(out[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // The player ignores SIGPIPE and its threads may block signals; the
    // child starts with the defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &defaults);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("-c"),
                               const_cast<char*>(conf.c_str()), const_cast<char*>("-u"), nullptr};
    int rc = posix_spawn(&pid, exe.c_str(), &fa, &at, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      pid = -1;
      close(out[0]);
      close(err[0]);
      *why = "cannot start " + exe + ": " + std::strerror(rc);
      return false;
    }
    out_r = out[0];
    err_r = err[0];
    fcntl(out_r, F_SETFL, O_NONBLOCK);
    fcntl(err_r, F_SETFL, O_NONBLOCK);
    pcm_rest.clear();
    err_rest.clear();
    err_text.clear();
    return true;
  }

  bool child_exited(int* status) {
    if (pid <= 0) return true;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      pid = -1;
      if (status) *status = st;
      return true;
    }
    return false;
  }

  // Ends the child, waiting for it; its pipes are drained meanwhile so it
  // never blocks on a full pipe.
  void end_child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      uint64_t deadline = now_ms() + (uint64_t)stop_ms;
      while (!child_exited(nullptr) && now_ms() < deadline) {
        drain(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    close_fd(&out_r);
    close_fd(&err_r);
  }

  // Reads what the pipes hold; with `deliver` the contents become callbacks.
  void drain(bool deliver) {
    char buf[65536];
    if (out_r >= 0) {
      ssize_t n;
      while ((n = read(out_r, buf, sizeof buf)) > 0)
        if (deliver) on_pcm(buf, (size_t)n);
      if (n == 0) close_fd(&out_r);
    }
    if (err_r >= 0) {
      ssize_t n;
      while ((n = read(err_r, buf, sizeof buf)) > 0) on_err(buf, (size_t)n, deliver);
      if (n == 0) close_fd(&err_r);
    }
    if (meta_r >= 0 && deliver) {
      ssize_t n;
      std::vector<SpsItem> items;
      while ((n = read(meta_r, buf, sizeof buf)) > 0) reader.feed(buf, (size_t)n, &items);
      for (const SpsItem& it : items) on_item(it);
    }
  }

  void on_pcm(const char* p, size_t n) {
    pcm_rest.append(p, n);
    size_t whole = pcm_rest.size() / 4 * 4;
    for (size_t off = 0; off < whole; off += kMaxPacketBytes) {
      size_t len = std::min(kMaxPacketBytes, whole - off);
      SFgAudioFrame f{};
      f.pts = pts;
      f.sampleRate = kPcmRate;
      f.channels = 2;
      f.bitsPerSample = 16;
      f.dataLen = (uint32_t)len;
      f.data = reinterpret_cast<const uint8_t*>(pcm_rest.data() + off);
      t->outputAudio(cb, &f, sender_name(), device_id());
      pts += len / 4;
    }
    pcm_rest.erase(0, whole);
  }

  void on_err(const char* p, size_t n, bool deliver) {
    err_rest.append(p, n);
    size_t nl;
    while ((nl = err_rest.find('\n')) != std::string::npos) {
      std::string line = plain_line(err_rest.substr(0, nl));
      err_rest.erase(0, nl + 1);
      if (line.empty()) continue;
      err_text += line + "\n";
      if (err_text.size() > 8192) err_text.erase(0, err_text.size() - 8192);
      if (!deliver) continue;
      int level = line.find("fatal error") != std::string::npos ? kAirPlayLogErr
                  : line.find("warning") != std::string::npos ? kAirPlayLogWarn
                                                              : kAirPlayLogDebug;
      log(level, "shairport-sync: " + line);
    }
    if (err_rest.size() > 8192) err_rest.clear();
  }

  // The last fatal line of the child's log, else its last line.
  std::string last_fatal() const {
    std::string last, fatal;
    size_t b = 0;
    while (b < err_text.size()) {
      size_t e = err_text.find('\n', b);
      if (e == std::string::npos) e = err_text.size();
      std::string line = err_text.substr(b, e - b);
      if (!line.empty()) last = line;
      if (line.find("fatal error") != std::string::npos) fatal = line;
      b = e + 1;
    }
    return fatal.empty() ? last : fatal;
  }

  // Waits until the child listens on its port; false with the reason when
  // it ended or did not listen in time (it is then stopped).
  bool wait_ready(std::string* why) {
    uint64_t deadline = now_ms() + (uint64_t)start_ms + (uint64_t)settle_ms;
    uint64_t listening_since = 0;
    for (;;) {
      drain(false);
      int st = 0;
      if (child_exited(&st)) {
        drain(false);
        close_fd(&out_r);
        close_fd(&err_r);
        if (err_text.find("Could not establish mDNS advertisement") != std::string::npos)
          *why = "shairport-sync could not announce itself: the mDNS daemon (avahi-daemon) is not reachable";
        else
          *why = "shairport-sync stopped at start" + (last_fatal().empty() ? std::string() : ": " + last_fatal());
        return false;
      }
      // It listens before it registers with the mDNS daemon, and ends when
      // that fails: it is up once it still runs a moment after listening.
      if (!listening_since && tcp_probe(raop, false)) listening_since = now_ms();
      if (listening_since && now_ms() - listening_since >= (uint64_t)settle_ms) return true;
      if (!listening_since && now_ms() >= deadline) {
        end_child();
        *why = "shairport-sync did not listen on port " + std::to_string(raop);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // ---- metadata ---------------------------------------------------------------
  void ensure_connected() {
    if (connected) return;
    connected = true;
    t->connected(cb, sender_name(), device_id());
  }

  void end_session() {
    if (!connected) return;
    t->log(cb, kAirPlayLogDebug, "RAOP: <<< TEARDOWN");
    t->disconnected(cb, sender_name(), device_id());
    connected = false;
    remote_sent.clear();
  }

  void emit_meta() {
    t->setMetadata(cb, title.empty() ? nullptr : title.c_str(), artist.empty() ? nullptr : artist.c_str(),
                   album.empty() ? nullptr : album.c_str(), sender_name(), device_id());
    title.clear();
    artist.clear();
    album.clear();
  }

  void remote_update() {
    if (active_remote.empty() || client_ip.empty()) return;
    std::string header = active_remote + "@" + client_ip + (dacp_port.empty() ? "" : ":" + dacp_port);
    if (header == remote_sent) return;
    remote_sent = header;
    t->remoteControlInfo(cb, dacp_id.c_str(), header.c_str(), sender_name(), device_id());
  }

  void on_item(const SpsItem& it) {
    const std::string& v = it.value;
    if (it.type == sps_fourcc("core")) {
      if (it.code == sps_fourcc("minm")) title = v;
      else if (it.code == sps_fourcc("asar")) artist = v;
      else if (it.code == sps_fourcc("asal")) album = v;
      else return;
      if (!in_bundle) emit_meta();
      return;
    }
    if (it.type != sps_fourcc("ssnc")) return;
    switch (it.code) {
      case sps_fourcc("mdst"):
        in_bundle = true;
        title.clear();
        artist.clear();
        album.clear();
        break;
      case sps_fourcc("mden"):
        in_bundle = false;
        emit_meta();
        break;
      case sps_fourcc("PICT"):
        if (!v.empty() && v.size() <= (size_t)INT32_MAX)
          t->setCoverart(cb, reinterpret_cast<const unsigned char*>(v.data()), (int)v.size(), sender_name(),
                         device_id());
        break;
      case sps_fourcc("pvol"): {
        // "airplay_volume,volume,lowest,highest"; AirPlay volume 0..-30, -144 muted.
        char* end = nullptr;
        float db = std::strtof(v.c_str(), &end);
        if (end != v.c_str()) t->setVolume(cb, db, sender_name(), device_id());
        break;
      }
      case sps_fourcc("pbeg"):
        ensure_connected();
        // shairport-sync decodes ALAC; from here the stream starts as usual.
        t->log(cb, kAirPlayLogInfo, "ALAC decoder ready");
        break;
      case sps_fourcc("pend"): end_session(); break;
      case sps_fourcc("pfls"): t->log(cb, kAirPlayLogDebug, "RAOP: <<< FLUSH"); break;
      case sps_fourcc("snam"):
        sender = v;
        if (connected) t->connected(cb, sender_name(), device_id());
        break;
      case sps_fourcc("daid"): dacp_id = v; remote_update(); break;
      case sps_fourcc("acre"): active_remote = v; remote_update(); break;
      case sps_fourcc("dapo"): dacp_port = v; remote_update(); break;
      case sps_fourcc("clip"): client_ip = v; remote_update(); break;
      default: break;
    }
  }

  // ---- monitor ------------------------------------------------------------------
  bool wait_wake(int ms) {
    pollfd p{wake_r, POLLIN, 0};
    return poll(&p, 1, ms) > 0 || stop.load();
  }

  void monitor() {
    uint64_t restart_at = 0;
    while (!stop.load()) {
      if (pid <= 0) {
        if (now_ms() >= restart_at) {
          std::string why;
          if (spawn(&why)) {
            log(kAirPlayLogInfo, "shairport-sync started again");
          } else {
            log(kAirPlayLogErr, why);
            restart_at = now_ms() + (uint64_t)restart_ms;
          }
        }
        if (pid <= 0) {
          wait_wake(200);
          continue;
        }
      }
      pollfd fds[4];
      int n = 0;
      fds[n++] = {wake_r, POLLIN, 0};
      for (int fd : {out_r, err_r, meta_r})
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
      poll(fds, (nfds_t)n, 200);
      if (stop.load()) break;
      drain(true);
      int st = 0;
      if ((out_r < 0 || err_r < 0) && child_exited(&st)) {
        drain(true);
        close_fd(&out_r);
        close_fd(&err_r);
        std::string last = last_fatal();
        log(kAirPlayLogErr, "shairport-sync ended unexpectedly" + (last.empty() ? std::string() : ": " + last));
        end_session();
        restart_at = now_ms() + (uint64_t)restart_ms;
      }
    }
    end_child();
    end_session();
  }

  void release() {
    end_child();
    remove_folder();
    close_fd(&wake_r);
    close_fd(&wake_w);
  }
};

}  // namespace

AP_EXPORT void* fgServerStart(const char* serverName, unsigned raopPort, unsigned airplayPort, void* callback,
                              const char* reserved) {
  if (!callback) return nullptr;
  Sps* s = new Sps;
  s->cb = callback;
  s->t = static_cast<ApCallbackHeader*>(callback)->vtable;
  s->name = serverName && *serverName ? serverName : "Sonaveil";
  s->raop = raopPort;
  s->udp_base = airplayPort;
  s->start_ms = env_ms("SONAVEIL_SHAIRPORT_START_MS", 3000);
  s->settle_ms = env_ms("SONAVEIL_SHAIRPORT_SETTLE_MS", 300);
  s->stop_ms = env_ms("SONAVEIL_SHAIRPORT_STOP_MS", 3000);
  s->restart_ms = env_ms("SONAVEIL_SHAIRPORT_RESTART_MS", 5000);
  s->debug = env_on("AIRPLAY_DEBUG_LOG") || env_on("AIRPLAY_DIAG");
  const char* exe = std::getenv("SONAVEIL_SHAIRPORT_SYNC");
  s->exe = exe && exe[0] == '/' ? exe : "/usr/bin/shairport-sync";

  std::string why;
  if (!env_on("AIRPLAY_MDNS_REGISTER"))
    why = "mDNS announcements are switched off (AIRPLAY_NO_MDNS), and shairport-sync cannot run without them";
  else if (!avahi_answers())
    why = "the mDNS daemon (avahi-daemon) is not running; start it with: sudo systemctl start avahi-daemon";
  else if (access(s->exe.c_str(), X_OK) != 0)
    why = "shairport-sync is not installed (" + s->exe + "); install it with: sudo apt-get install shairport-sync";
  else if (raopPort == 0 || raopPort > 65535 || !tcp_probe(raopPort, true))
    why = "port " + std::to_string(raopPort) + " is in use by another program";
  int w[2] = {-1, -1};
  if (why.empty() && pipe2(w, O_CLOEXEC | O_NONBLOCK) != 0) why = std::string("pipe: ") + std::strerror(errno);
  s->wake_r = w[0];
  s->wake_w = w[1];
  if (why.empty() && s->make_folder(&why) && s->spawn(&why) && s->wait_ready(&why)) {
    s->log(kAirPlayLogInfo, "shairport-sync runs as '" + s->name + "' on port " + std::to_string(raopPort));
    s->th = std::thread([s] { s->monitor(); });
    return s;
  }
  s->log(kAirPlayLogErr, "AirPlay unavailable: " + why);
  s->release();
  delete s;
  return nullptr;
}

AP_EXPORT void fgServerStop(void* handle) {
  Sps* s = static_cast<Sps*>(handle);
  if (!s) return;
  s->stop.store(1);
  if (s->wake_w >= 0) {
    char c = 1;
    (void)!write(s->wake_w, &c, 1);
  }
  if (s->th.joinable()) s->th.join();
  s->release();
  delete s;
}

AP_EXPORT void fgServerScale(void* handle, float scale) {}
