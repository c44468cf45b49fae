// The console's service shell: settings, start and stop, LAN address, port
// with its fallback, browse roots, Config.cfg keys, the command ring and the
// status snapshot.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

#include "base/main_wake.h"
#include "base/process_log.h"
#include "platform/fs_path.h"
#include "web/web_console_internal.h"

// Runs the console from settings to shutdown: Web_Start copies the settings here, resolves the
// browse roots, binds a socket and starts the HTTP thread, with the mDNS responder if wanted.
// Commands then pass through a ring to the frame loop, and status comes back as one snapshot; both
// are guarded by g_lock. Settings, roots and names are prepared before the HTTP thread exists.
// Web_Stop ends the threads before it closes the listening socket.
WebConsoleConfig g_cfg;
// The port that was asked for. g_cfg.port turns into the bound port during a start, so this one is
// what Web_SaveConfig writes; 0 until Web_Start has received settings.
int g_cfg_pref_port = 0;
std::atomic<int> g_running{0}, g_stop{0}, g_conns{0};
NetSock g_listen = NET_INVALID;
// Stays as it is when no suitable interface is found.
char g_lan_ip[64] = "0.0.0.0";
std::vector<std::string> g_browse_roots;
std::mutex g_lock;
std::atomic<const WebArtSource*> g_art{nullptr};
int g_io_ms = 3000;
int g_idle_ms = 10000;

namespace {

char g_last_error[192] = "";
std::string g_notice;  // g_lock

WebConsoleCmd g_ring[kWebRingSlots];  // g_lock
// Head is the next slot to write, tail the next to read. Equal means empty, so one slot is kept
// free to tell a full ring from an empty one.
int g_ring_head = 0, g_ring_tail = 0;  // g_lock
WebConsoleStatus g_status;             // g_lock
bool g_status_valid = false;           // g_lock
// Not reset by a new start, so the numbers keep rising when the console is restarted in the same
// process.
int g_status_seq = 0;                  // g_lock
bool g_ever_started = false;           // g_lock: the snapshot may be published

std::thread g_http_thread;
std::mutex g_done_mu;
std::condition_variable g_done_cv;
// Lets Web_Stop wait for the thread with a time limit, which a plain join does not offer.
bool g_http_done = false;  // g_done_mu

// Unset, empty, non-numeric, zero and negative values all give `def`.
int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  int x = v && *v ? std::atoi(v) : 0;
  return x > 0 ? x : def;
}

// Cuts text that is too long, always terminates it, and treats null as empty.
void copy_cstr(char* dst, size_t cap, const char* src) { std::snprintf(dst, cap, "%s", src ? src : ""); }

std::string trim_blanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Step 5 of the start: the mDNS names.
void complete_mdns_names() {
  if (!g_cfg.mdns_host[0]) copy_cstr(g_cfg.mdns_host, sizeof g_cfg.mdns_host, "sonaveil");
  if (!g_cfg.mdns_label[0]) copy_cstr(g_cfg.mdns_label, sizeof g_cfg.mdns_label, "Sonaveil");
  for (char* p = g_cfg.mdns_host; *p; p++) {
    char c = *p;
    // Every byte other than an ASCII letter, digit or hyphen becomes a hyphen, as the text is used
    // as a host name: "my player" turns into "my-player". The label is left unchanged.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) *p = '-';
  }
}

// An absolute, existing folder, by its real path; "" otherwise.
std::string usable_root(const std::string& configured) {
  std::string p = FsPath_TrimSlashes(configured);
  std::string real;
  if (p.empty() || p[0] != '/' || !FsPath_Real(p, &real) || !FsPath_IsDir(real)) return "";
  return real;
}

// Keeps the configured order, because handle_browse opens the first root by default. The default
// root steps in only when no configured one is usable, and the list may still end up empty.
void browse_roots_load() {
  g_browse_roots.clear();
  for (size_t i = 0; i < g_cfg.browse_roots.size() && i < (size_t)kWebMaxBrowseRoots; i++) {
    std::string r = usable_root(g_cfg.browse_roots[i]);
    if (!r.empty()) g_browse_roots.push_back(r);
  }
  if (g_browse_roots.empty()) {
    std::string r = usable_root(g_cfg.browse_default_root);
    if (!r.empty()) g_browse_roots.push_back(r);
  }
}

int prefix_len(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) n++;
  return n;
}

bool private_v4(uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 24) == 127 || (ip >> 20) == ((172u << 4) | 1) ||
         (ip >> 16) == ((192u << 8) | 168) || (ip >> 16) == ((169u << 8) | 254);
}

NetSock listen_tcp(int port, int* err) {
  std::string why;
  // Cleared first so that the reported number is not left over from an earlier call.
  errno = 0;
  NetSock s = Net_TcpListen(0, (uint16_t)port, kWebBacklog, &why);
  *err = errno;
  return s;
}

// The flag is set under its mutex once http_loop has returned, which ends the timed wait in
// Web_Stop.
void http_thread_main() {
  http_loop();
  std::lock_guard<std::mutex> lk(g_done_mu);
  g_http_done = true;
  g_done_cv.notify_all();
}

}  // namespace

void web_set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(g_last_error, sizeof g_last_error, fmt, ap);
  va_end(ap);
  write_logf("[Web] %s\n", g_last_error);
}

// Returns a copy, so the caller does not touch g_notice without the lock.
std::string notice_copy() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_notice;
}

// Cut to 159 bytes, which with the terminator fills the `notice` field of the status.
void set_notice(const std::string& text) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_notice = text.substr(0, 159);
}

uint32_t pick_lan_ip(const std::vector<NetIface>& ifaces) {
  uint32_t best = 0;
  int best_len = -1;
  for (const NetIface& f : ifaces) {
    if (!f.up || f.loopback || f.point_to_point || f.ip == 0) continue;
    int len = prefix_len(f.netmask);
    if (len > 30 || !private_v4(f.ip)) continue;
    if (len > best_len) {
      best = f.ip;
      best_len = len;
    }
  }
  return best;
}

// The result tells only whether the key is known; a bad value still returns 1 and is handled per
// key. A null value counts as empty.
int WebConfig_SetKey(WebConsoleConfig* cfg, const char* key, const char* value) {
  if (!cfg || !key) return 0;
  std::string v = trim_blanks(value ? value : "");
  if (!std::strcmp(key, "web_enabled")) {
    cfg->enabled = std::atoi(v.c_str());
  } else if (!std::strcmp(key, "web_port")) {
    int p = std::atoi(v.c_str());
    // Anything outside 1..65535 becomes 80, including text, which atoi reads as 0.
    cfg->port = p >= 1 && p <= 65535 ? p : 80;
  } else if (!std::strcmp(key, "web_mdns")) {
    cfg->mdns_enabled = std::atoi(v.c_str());
  } else if (!std::strcmp(key, "web_mdns_name")) {
    // An empty value keeps the name already set.
    if (!v.empty()) copy_cstr(cfg->mdns_host, sizeof cfg->mdns_host, v.c_str());
  } else if (!std::strcmp(key, "web_browse")) {
    cfg->browse_enabled = std::atoi(v.c_str());
  } else if (!std::strcmp(key, "web_browse_roots")) {
    cfg->browse_roots.clear();
    size_t i = 0;
    // Splits at semicolons and drops blank pieces: "/a; ;/b" gives /a and /b. Setting i past the
    // end after the last piece ends the loop. The limit counts the entries kept, not the pieces
    // read.
    while (i <= v.size() && (int)cfg->browse_roots.size() < kWebMaxBrowseRoots) {
      size_t j = v.find(';', i);
      if (j == std::string::npos) j = v.size();
      std::string e = trim_blanks(v.substr(i, j - i));
      if (!e.empty()) cfg->browse_roots.push_back(e);
      i = j + 1;
    }
  } else {
    return 0;
  }
  return 1;
}

// Writes what WebConfig_SetKey reads back: switches as 0 or 1, roots joined by semicolons.
void WebConfig_Write(const WebConsoleConfig* cfg, FILE* out) {
  if (!cfg || !out) return;
  std::fprintf(out, "web_enabled=%d\n", cfg->enabled ? 1 : 0);
  std::fprintf(out, "web_port=%d\n", cfg->port);
  std::fprintf(out, "web_mdns=%d\n", cfg->mdns_enabled ? 1 : 0);
  std::fprintf(out, "web_mdns_name=%s\n", cfg->mdns_host[0] ? cfg->mdns_host : "sonaveil");
  std::fprintf(out, "web_browse=%d\n", cfg->browse_enabled ? 1 : 0);
  std::fputs("web_browse_roots=", out);
  for (size_t i = 0; i < cfg->browse_roots.size() && i < (size_t)kWebMaxBrowseRoots; i++)
    std::fprintf(out, "%s%s", i ? ";" : "", cfg->browse_roots[i].c_str());
  std::fputs("\n", out);
}

void Web_SaveConfig(FILE* cfg) {
  if (!cfg) return;
  WebConsoleConfig c = g_cfg;
  // Restores the wanted port in the copy: with 80 configured and 8080 bound, 80 is saved and is
  // tried again at the next start.
  if (g_cfg_pref_port > 0) c.port = g_cfg_pref_port;
  WebConfig_Write(&c, cfg);
}

// Stores the pointer, not a copy, so the source must outlive its use by the console.
void Web_SetArtSource(const WebArtSource* src) { g_art = src; }

int Web_Start(const WebConsoleConfig* cfg) {
  // A second start changes nothing; new settings take effect only after Web_Stop.
  if (g_running.load()) return 1;
  if (!cfg) {
    g_mdns_state = 0;
    return 0;
  }
  g_cfg = *cfg;
  if (g_cfg.port < 1 || g_cfg.port > 65535) g_cfg.port = 80;
  g_cfg_pref_port = g_cfg.port;
  // Tested after the settings were copied, so a disabled console still saves them through
  // Web_SaveConfig.
  if (!g_cfg.enabled) {
    g_mdns_state = 0;
    return 0;
  }
  complete_mdns_names();
  browse_roots_load();
  browse_cache_clear();
  g_io_ms = env_int("SONAVEIL_WEB_IO_MS", 3000);
  g_idle_ms = env_int("SONAVEIL_WEB_IDLE_MS", 10000);
  {
    // Drops commands and status from an earlier run, so neither is taken for current.
    std::lock_guard<std::mutex> lk(g_lock);
    g_ring_head = g_ring_tail = 0;
    g_status_valid = false;
    g_ever_started = true;
    g_notice.clear();
  }
  g_last_error[0] = '\0';
  Net_Init();
  std::vector<NetIface> ifaces = Net_ListInterfaces();
  if (uint32_t ip = pick_lan_ip(ifaces)) copy_cstr(g_lan_ip, sizeof g_lan_ip, NetAddr_FormatIpv4(ip).c_str());

  const int fallback = env_int("SONAVEIL_WEB_FALLBACK_PORT", 8080);
  int err = 0;
  int bound = g_cfg.port;
  NetSock s = listen_tcp(bound, &err);
  // The fallback is tried once, and only when it differs from the port that just failed.
  if (s == NET_INVALID && g_cfg.port != fallback) {
    bound = fallback;
    s = listen_tcp(bound, &err);
  }
  if (s == NET_INVALID) {
    if (g_cfg.port == fallback)
      web_set_error("cannot bind TCP %d (errno %d)", fallback, err);
    else
      web_set_error("cannot bind TCP %d%s%d (errno %d)", g_cfg.port, " or ", fallback, err);
    return 0;
  }
  g_last_error[0] = '\0';
  g_cfg.port = bound;
  // The names are read by the HTTP thread (Host rule) and the responder.
  g_md.fqdn = std::string(g_cfg.mdns_host) + ".local";
  g_md.service = "_http._tcp.local";
  g_md.instance = std::string(g_cfg.mdns_label) + "._http._tcp.local";
  g_md.ip = 0;
  NetAddr_ParseIpv4(g_lan_ip, &g_md.ip);
  g_md.port = (uint16_t)bound;

  // Everything from here to g_running is set before the thread is created, so the thread does not
  // see values of the previous run.
  g_listen = s;
  g_stop = 0;
  g_conns = 0;
  {
    std::lock_guard<std::mutex> lk(g_done_mu);
    // Without this reset a second run would look finished at once, and Web_Stop would skip its
    // timed wait.
    g_http_done = false;
  }
  g_running = 1;
  try {
    g_http_thread = std::thread(http_thread_main);
  } catch (...) {
    web_set_error("cannot create HTTP thread");
    // Undoes the bind and the running flag, so that a later Web_Start can try again.
    Net_Close(g_listen);
    g_listen = NET_INVALID;
    g_running = 0;
    return 0;
  }
  if (g_cfg.mdns_enabled) {
    mdns_start();
  } else {
    g_mdns_state = 0;
    set_notice("");
  }
  // Has to follow the mDNS branch, whose set_notice("") would wipe this text.
  if (bound != g_cfg_pref_port) {
    char n[160];
    std::snprintf(n, sizeof n,
                  "Port %d was taken, so the console is on port %d -- append :%d to the address, or set web_port in "
                  "Config.cfg",
                  g_cfg_pref_port, bound, bound);
    set_notice(n);
    write_logf("[Web] %s\n", n);
  }
  write_logf("[Web] console live: http://%s:%d  (mDNS %s)\n", g_lan_ip, bound,
       g_mdns_state.load() == 1 ? g_md.fqdn.c_str() : "off, use the IP");
  return 1;
}

void Web_Stop() {
  if (!g_running.load()) {
    mdns_stop();  // a responder left from a failed start
    return;
  }
  // Raised first, so the HTTP thread can wind down while the responder is being stopped.
  g_stop = 1;
  mdns_stop();
  {
    std::unique_lock<std::mutex> lk(g_done_mu);
    // The two seconds only decide whether a line is logged; the join below waits as long as it
    // takes. Testing the flag also covers a thread that finished before the wait began.
    if (!g_done_cv.wait_for(lk, std::chrono::milliseconds(2000), [] { return g_http_done; }))
      write_logf("[Web] HTTP thread still serving after 2000 ms - waiting for it\n");
  }
  if (g_http_thread.joinable()) g_http_thread.join();
  // Closed only after the join, since the thread may use the socket until then.
  Net_Close(g_listen);
  g_listen = NET_INVALID;
  g_running = 0;
  g_conns = 0;
  write_logf("[Web] console stopped\n");
}

int Web_IsRunning() { return g_running.load(); }
int Web_GetPort() { return g_cfg.port; }
const char* Web_GetLanIp() { return g_lan_ip; }
int Web_GetMdnsState() { return g_mdns_state.load(); }
// The pointer leads into g_md.fqdn, which the next Web_Start rewrites.
const char* Web_GetMdnsHost() { return g_mdns_state.load() == 1 && !g_md.fqdn.empty() ? g_md.fqdn.c_str() : ""; }
const char* Web_GetLastError() { return g_last_error; }
int Web_GetActiveConnections() { return g_conns.load(); }
int Web_GetMaxConnections() { return kWebMaxConns; }

// Copies the caller's status, then replaces the fields the console owns. The mDNS state is read
// once, so the state and the host name in one snapshot agree.
int Web_PublishStatus(const WebConsoleStatus* st) {
  if (!st) return 0;
  int state = g_mdns_state.load();
  std::lock_guard<std::mutex> lk(g_lock);
  if (!g_ever_started) return 0;
  g_status = *st;
  g_status.mdns_state = state;
  copy_cstr(g_status.notice, sizeof g_status.notice, g_notice.c_str());
  copy_cstr(g_status.mdns_host, sizeof g_status.mdns_host, state == 1 ? g_md.fqdn.c_str() : "");
  g_status_valid = true;
  g_status.seq = ++g_status_seq;
  return 1;
}

// Copies the snapshot under the lock; `out` is untouched when 0 is returned.
int Web_ReadStatus(WebConsoleStatus* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> lk(g_lock);
  if (!g_status_valid) return 0;
  *out = g_status;
  return 1;
}

int Web_PushCmd(const WebConsoleCmd* cmd) {
  if (!cmd || cmd->op == 0) return 0;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_ever_started) return 0;
    int next = (g_ring_head + 1) % kWebRingSlots;
    // A full ring refuses the new command and keeps the waiting ones. With 64 slots, head at 63
    // and tail at 0 give next 0, so 63 commands can wait.
    if (next == g_ring_tail) return 0;
    g_ring[g_ring_head] = *cmd;
    g_ring_head = next;
  }
  // Placed outside the block so that g_lock is already released when the main loop is woken.
  MainWake_Notify();  // the frame loop takes it without waiting out its sleep
  return 1;
}

// Hands out the oldest command first. The slot is moved from, which spares copying its path
// string, and is free for a later push once the tail advances.
int Web_PollCmd(WebConsoleCmd* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_ring_tail == g_ring_head) return 0;
  *out = std::move(g_ring[g_ring_tail]);
  g_ring_tail = (g_ring_tail + 1) % kWebRingSlots;
  return 1;
}
