// A stand-in for shairport-sync in the AirPlay library's pipe tests: takes
// the same arguments ("-c FILE -u"), listens on the configured port, and
// plays the script named by SONAVEIL_FAKE_SPS_SCRIPT onto its pipes: raw PCM
// on standard output, metadata items on the configured FIFO, log lines on
// standard error.
//
// Script lines:
//   meta <type> <code> [text]        metabytes <type> <code> <n> <seed>
//   pcm <freq> <amp> <ms>            (16-bit stereo 44100 Hz)
//   log <text>                       sleep <ms>
//   exit <code>                      exitfirst <code>  (only in the first run)
//   ignore-term                      waitfile <path>   (until it exists)
//   wait                             (until SIGTERM)
// SONAVEIL_FAKE_SPS_PIDFILE gets one line with the pid per start;
// SONAVEIL_FAKE_SPS_CONFIG_COPY gets the arguments and the configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "renderers/airplay_sps_metadata.h"

namespace {

std::atomic<int> g_term{0};

void on_term(int) { g_term.store(1); }

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The value of `key = "..."` or `key = N` in the configuration.
std::string config_value(const std::string& conf, const std::string& key) {
  size_t p = conf.find("\n  " + key + " = ");
  if (p != std::string::npos) p++;
  if (p == std::string::npos) return {};
  p += key.size() + 5;
  if (conf[p] == '"') {
    size_t e = conf.find('"', p + 1);
    return conf.substr(p + 1, e - p - 1);
  }
  size_t e = conf.find(';', p);
  return conf.substr(p, e - p);
}

uint32_t fourcc(const std::string& s) {
  return s.size() == 4 ? (uint32_t)(unsigned char)s[0] << 24 | (uint32_t)(unsigned char)s[1] << 16 |
                             (uint32_t)(unsigned char)s[2] << 8 | (uint32_t)(unsigned char)s[3]
                       : 0;
}

void write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      std::exit(3);
    }
    c += w;
    n -= (size_t)w;
  }
}

void listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) std::exit(4);
  std::thread([fd] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::string conf_path;
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "-c") == 0) conf_path = argv[i + 1];
  const std::string conf = read_file(conf_path);
  if (const char* pf = std::getenv("SONAVEIL_FAKE_SPS_PIDFILE")) {
    std::ofstream(pf, std::ios::app) << getpid() << "\n";
  }
  if (const char* cc = std::getenv("SONAVEIL_FAKE_SPS_CONFIG_COPY")) {
    std::ofstream o(cc);
    for (int i = 0; i < argc; i++) o << "argv[" << i << "]=" << argv[i] << "\n";
    o << conf;
  }
  struct sigaction sa{};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  listen_on(std::atoi(config_value(conf, "port").c_str()));
  const std::string fifo = config_value(conf, "pipe_name");
  int meta = -1;
  const char* sp = std::getenv("SONAVEIL_FAKE_SPS_SCRIPT");
  std::istringstream script(sp ? read_file(sp) : std::string("wait\n"));
  std::string line;
  double phase = 0;
  while (std::getline(script, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "meta" || cmd == "metabytes") {
      std::string type, code, value;
      in >> type >> code;
      if (cmd == "meta") {
        std::getline(in >> std::ws, value);
      } else {
        size_t n = 0;
        int seed = 0;
        in >> n >> seed;
        for (size_t i = 0; i < n; i++) value += (char)((seed + 7 * i) & 255);
      }
      if (meta < 0) meta = open(fifo.c_str(), O_WRONLY);
      std::string item = sps_format_item(fourcc(type), fourcc(code), value);
      // Written in two pieces, as a pipe may deliver it.
      write_all(meta, item.data(), item.size() / 2);
      write_all(meta, item.data() + item.size() / 2, item.size() - item.size() / 2);
    } else if (cmd == "pcm") {
      double freq = 1000, amp = 0.5;
      int ms = 100;
      in >> freq >> amp >> ms;
      size_t frames = (size_t)(44100LL * ms / 1000);
      std::string b;
      for (size_t i = 0; i < frames; i++) {
        int16_t v = (int16_t)std::lround(amp * std::sin(phase) * 32767.0);
        phase += 2 * M_PI * freq / 44100.0;
        for (int c = 0; c < 2; c++) {
          b += (char)(v & 0xFF);
          b += (char)((v >> 8) & 0xFF);
        }
      }
      write_all(1, b.data(), b.size());
    } else if (cmd == "log") {
      std::string text;
      std::getline(in >> std::ws, text);
      std::string l = "         0.000123456 \"fake.c:1\" " + text + "\n";
      write_all(2, l.data(), l.size());
    } else if (cmd == "sleep") {
      int ms = 0;
      in >> ms;
      usleep((useconds_t)ms * 1000);
    } else if (cmd == "exit") {
      int code = 0;
      in >> code;
      std::_Exit(code);
    } else if (cmd == "exitfirst") {
      int code = 0;
      in >> code;
      const char* pf = std::getenv("SONAVEIL_FAKE_SPS_PIDFILE");
      std::string pids = pf ? read_file(pf) : std::string();
      if (std::count(pids.begin(), pids.end(), '\n') <= 1) std::_Exit(code);
    } else if (cmd == "waitfile") {
      std::string path;
      in >> path;
      while (access(path.c_str(), F_OK) != 0 && !g_term.load()) usleep(2000);
    } else if (cmd == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (cmd == "wait") {
      while (!g_term.load()) usleep(2000);
      return 0;
    }
  }
  return 0;
}
