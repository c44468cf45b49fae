// Inside of the web console, shared by its source files: web_console.cpp
// (service shell, settings, LAN address, ring and snapshot), web_http.cpp
// (HTTP thread, request parsing, routing, replies), web_state.cpp
// (/api/state, /api/cmd), web_library.cpp (library, search, cover and
// artwork routes), web_browse.cpp (folder browsing, path checks, picture
// files) and web_mdns.cpp (the mDNS responder). Tests include it for the
// pure helpers.
//
// Threads: [main] fields are written only by Web_Start / Web_Stop on the
// main thread, before the console's threads start or after they were
// joined; the threads only read them. [http] fields belong to the HTTP
// thread, [mdns] to the mDNS thread. g_lock (the console lock) guards the
// ring, the snapshot and the notice.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net_socket.h"
#include "web/web_console.h"
#include "web/web_json.h"

// Open connections at most (idle keep-alive ones count); past it the one
// idling longest makes room, else the newcomer gets 503.
inline constexpr int kWebMaxConns = 128;
inline constexpr int kWebBacklog = 128;
inline constexpr int kWebWorkers = 4;  // requests answered side by side
inline constexpr int kWebRingSlots = 64;
inline constexpr size_t kWebHeadMax = 4095;
inline constexpr size_t kWebBodyMax = 2047;
inline constexpr int kWebPollMs = 250;  // the longest the threads go without looking at g_stop

// ---- web_console.cpp
extern WebConsoleConfig g_cfg;                // [main]
extern int g_cfg_pref_port;                   // [main]
extern std::atomic<int> g_running, g_stop, g_conns;
extern NetSock g_listen;                      // [main]
extern char g_lan_ip[64];                     // [main]
extern std::vector<std::string> g_browse_roots;  // [main] real paths
extern std::mutex g_lock;
extern std::atomic<const WebArtSource*> g_art;
// Time for one request in ms, from its first byte (or from the accept)
// to its head read and body read; each reply has as long again to go out
// (3000; SONAVEIL_WEB_IO_MS overrides).
extern int g_io_ms;                           // [main]
// How long a kept-alive connection may idle between requests (10000;
// SONAVEIL_WEB_IDLE_MS overrides).
extern int g_idle_ms;                         // [main]
void web_set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string notice_copy();
void set_notice(const std::string& text);
// The LAN address to announce: the private IPv4 address with the longest
// prefix (at most /30) among the interfaces that are up; 0 when none.
uint32_t pick_lan_ip(const std::vector<NetIface>& ifaces);

// ---- web_http.cpp
struct HttpRequest {
  std::string method, target, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  // The value of a header, its name compared without letter case.
  const std::string* header(const char* name) const;
};
void http_loop();
// Parses one received head: false when the request line lacks method or
// target. Headers are split into (name, value) with blanks trimmed.
bool http_parse_head(const std::string& head, HttpRequest* req);
// The Host rule: an IP address, "localhost" or the console's mDNS name,
// each with an optional port.
bool http_host_allowed(const std::string& host);
// Origin of a command: absent, or "http://" and the request's own Host.
bool http_origin_allowed(const std::string* origin, const std::string* host);
// Content-Length: 0 ok (value in *len), 1 too large (413), 2 malformed (400).
int http_parse_length(const std::string& text, size_t* len);
void http_send(NetSock s, int code, const char* type, const void* body, size_t len);
void http_text(NetSock s, int code, const char* text);
// Finishes a JSON reply: 500 "response too large" on overflow, else 200.
// Frees the buffer either way.
void http_json(NetSock s, Json* j);
// 1 and the decoded value (at most cap - 1 bytes) when `key` is present.
int query_param(const std::string& query, const char* key, std::string* out, size_t cap);
std::string url_decode(const std::string& in, size_t max_out);
const char* http_reason(int code);

// ---- web_state.cpp
void handle_state(NetSock s);
void handle_cmd(NetSock s, const std::string& body);

// ---- web_library.cpp
void handle_lib_albums(NetSock s, const std::string& q);
void handle_lib_album(NetSock s, const std::string& q);
void handle_lib_artists(NetSock s, const std::string& q);
void handle_lib_folders(NetSock s, const std::string& q);
void handle_lib_folder(NetSock s, const std::string& q);
void handle_lib_search(NetSock s, const std::string& q);
void handle_lib_cover(NetSock s, const std::string& q);
void handle_lib_logo(NetSock s, const std::string& q);
void handle_art(NetSock s);
void handle_cover(NetSock s, const std::string& q);

// ---- web_browse.cpp
void handle_browse(NetSock s, const std::string& path);
// A real path that browsing may reach: browsing on, and inside a browse
// root or a library root.
bool browse_path_allowed(const std::string& real);
enum RemotePath { REMOTE_OK, REMOTE_NOT_ABSOLUTE, REMOTE_BAD, REMOTE_OUTSIDE, REMOTE_MISSING };
// How a remote path fares (trailing '/' cut, made absolute): REMOTE_OK
// with the real path in *real, or why not. A missing path inside the roots
// is REMOTE_MISSING; outside them, or with browsing off, REMOTE_OUTSIDE.
RemotePath remote_path_check(const std::string& path, std::string* real);
// The folder shown when no path is given ("" when none).
std::string browse_default_dir();
// Sends a picture file (1 byte to 8 MiB, type from the extension). When
// `confined`, its real path must lie inside a library root, the library's
// covers folder or (browsing on) a browse root; otherwise 404 "no cover".
void send_cover_file(NetSock s, const std::string& path, bool confined);
bool ext_is_media(const char* name);
void browse_cache_clear();

// ---- web_mdns.cpp
struct MdnsNames {
  std::string fqdn;      // host label + ".local"
  std::string service;   // "_http._tcp.local"
  std::string instance;  // instance label + "._http._tcp.local"
  uint32_t ip = 0;       // host order
  uint16_t port = 0;
};
inline constexpr size_t kMdnsPacketMax = 1400;
// The unsolicited announcement (PTR, A, SRV, TXT, NSEC); its length.
size_t md_build_announce(const MdnsNames& n, uint8_t* out, size_t cap);
inline constexpr uint16_t kMdnsPort = 5353;
enum MdnsReplyTo { MD_REPLY_NONE, MD_REPLY_MULTICAST, MD_REPLY_UNICAST };
// The reply to one received datagram (0: none) and where it goes (*to).
// From a port other than 5353 (a one-shot resolver): unicast, its query ID
// and first question echoed. From 5353: every question answered in one
// response with ID 0 and no question section, multicast unless a question
// asks for unicast. *sig gets the first question's signature ("" when no
// question could be read).
size_t md_build_reply(const MdnsNames& n, const uint8_t* in, size_t len, uint8_t* out, size_t cap,
                      std::string* sig, uint16_t src_port = 0, MdnsReplyTo* to = nullptr);
// True when the sender is one of our addresses or on a link of ours.
bool md_sender_on_link(uint32_t ip, const std::vector<NetIface>& ifaces);
// Sets up the responder (socket, group joins, thread); sets the state.
void mdns_start();
// Joins the responder thread, then closes its socket.
void mdns_stop();
extern std::atomic<int> g_mdns_state;
extern MdnsNames g_md;  // [main]
