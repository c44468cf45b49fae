// Web console: an HTTP server on the local network with a JSON API, the
// built-in remote page, an mDNS announcement, a command queue into the core
// and a status snapshot out of it.
//
// Contract:
// - One console per process (module state). The core calls Web_Start once at
//   start-up, Web_PollCmd and Web_PublishStatus from its frame loop,
//   Web_SaveConfig whenever it writes Config.cfg and Web_Stop at quit, all on
//   its main thread. The console runs an HTTP thread and, when asked, an mDNS
//   thread; neither ever calls the core: commands wait in a 64-slot ring
//   until the core polls them, and the HTTP thread serves only the last
//   published status.
// - Web_Stop sets the stop flag, joins both threads (they look at it at
//   least every 250 ms) and only then closes their sockets.
// - The console lock guards the ring and the snapshot; it is never held
//   while any other lock is taken.
// - Only peers on the local network are served (127/8, 10/8, 172.16/12,
//   192.168/16, 169.254/16). A request must name the console itself in its
//   Host header (an IP address, "localhost" or the mDNS name), and a command
//   whose Origin header names another site is refused.
// - A path from the web (play_path, /api/browse, /api/cover) is used only
//   while browsing is on, and only when its real path (links resolved) lies
//   inside a browse root or a library root.
// - Library ids in commands carry the library generation they were listed
//   under; the core compares it (MusicLib_GetGeneration) before it plays.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Settings: filled by the core from Config.cfg, copied by Web_Start.
struct WebConsoleConfig {
  int enabled = 1;                        // web_enabled
  int port = 80;                          // web_port; the bound port after a start
  int mdns_enabled = 1;                   // web_mdns
  char mdns_label[128] = "Sonaveil";      // instance label (no key)
  char mdns_host[64] = "sonaveil";        // web_mdns_name (host label)
  int browse_enabled = 0;                 // web_browse
  std::vector<std::string> browse_roots;  // web_browse_roots, ";"-separated, at most 8
  std::string browse_default_root;        // used when no configured root is usable
};

// The Config.cfg keys of the console, in the order they are written.
inline constexpr const char* kWebConfigKeys[6] = {"web_enabled",   "web_port",   "web_mdns",
                                                  "web_mdns_name", "web_browse", "web_browse_roots"};
inline constexpr int kWebMaxBrowseRoots = 8;

// Sets one of the six keys from its Config.cfg text (blanks around
// web_browse_roots entries trimmed); 1 when `key` is one of them.
int WebConfig_SetKey(WebConsoleConfig* cfg, const char* key, const char* value);
// Writes the six "key=value" lines of `cfg`.
void WebConfig_Write(const WebConsoleConfig* cfg, FILE* out);

// The player's status, filled by the core every 250 ms.
inline constexpr int kWebConfigRows = 13;  // the Config pane: Exit and 12 settings

struct WebConsoleStatus {
  int seq = 0;              // replaced by the console's own counter
  int playing = 0;
  int play_mode = 0;        // 0 local, 1 AirPlay, 2 DLNA
  int engine = 0;           // 1 DSD session, 2 DSD as PCM, 3 file engine, 4 mixer track, 0 none
  int position_ms = 0;
  int duration_ms = 0;
  int volume = 0;           // 0..100
  int position_valid = 0;
  int playlist_count = 0;
  int playlist_current = -1;
  std::string current_file;
  std::string current_title;   // the file-name part of current_file, or what the window shows as title
  std::string current_artist;  // the artist line the window shows ("" when it shows none here)
  // The Config pane's rows as the window shows them: 0 is Exit, 1..12 the
  // settings, each with the pane's label.
  int config_row = 0;  // 0..kWebConfigRows-1
  int config_greyed[kWebConfigRows] = {};
  char config_label[kWebConfigRows][64] = {};
  char config_value[kWebConfigRows][64] = {};
  char dec_label[96] = "";
  char stream_label[80] = "";
  int vx_dac_on = 0;
  int current_album_id = -1;
  char lan_ip[64] = "";
  char mdns_host[80] = "";  // replaced at publish
  int mdns_state = 0;       // replaced at publish
  char notice[160] = "";    // replaced at publish
  std::string airplay_unavailable;  // why AirPlay is unavailable; empty while it runs
};

// Operations of a queued command.
enum WebCmdOp {
  WEB_CMD_PLAY_PAUSE = 1,
  WEB_CMD_NEXT = 2,
  WEB_CMD_PREV = 3,
  WEB_CMD_STOP = 4,
  WEB_CMD_SEEK_MS = 5,
  WEB_CMD_VOLUME = 6,
  WEB_CMD_VOLUME_STEP = 7,
  WEB_CMD_PLAY_PATH = 8,
  WEB_CMD_PLAYLIST_JUMP = 9,
  WEB_CMD_CONFIG_STEP = 10,
  WEB_CMD_CONFIG_SELECT = 11,
  WEB_CMD_SET_VX_DAC = 12,
  WEB_CMD_LIB_PLAY_TRACK = 13,
  WEB_CMD_LIB_PLAY_ALBUM = 14,
  WEB_CMD_LIB_PLAY_FOLDER = 15,
};

struct WebConsoleCmd {
  int op = 0;     // WebCmdOp; 0 is never queued
  int a1 = 0;     // "v"
  int a2 = 0;     // "d"
  int gen = -1;   // "gen": library generation the client listed from
  std::string s;  // play_path: the checked real path
};

// Where /api/art and /api/lib/logo get their pictures: the core's published
// cover and its logo files. Called on the HTTP thread.
struct WebArtSource {
  // The picture shown now: heap bytes (released with free()) with their
  // length, or NULL with a file path in *file (or none); *ver its version.
  unsigned char* (*get)(int* len, std::string* file, unsigned long* ver);
  unsigned long (*version)();
  // Full path of placeholder logo n (0..3); "" when unset.
  std::string (*logo_file)(int n);
};

// Lifecycle and getters (main thread).
int Web_Start(const WebConsoleConfig* cfg);  // 1 when running afterwards
void Web_Stop();
int Web_IsRunning();
int Web_GetPort();
const char* Web_GetLanIp();
int Web_GetMdnsState();        // 0 off, 1 running, 2 unavailable
const char* Web_GetMdnsHost();  // "label.local" while running, else ""
const char* Web_GetLastError();
int Web_GetActiveConnections();
int Web_GetMaxConnections();
// Appends the console's Config.cfg lines (its kept settings; the configured
// port, never the fallback). NULL is ignored.
void Web_SaveConfig(FILE* cfg);
// Main thread, before Web_Start. NULL: no artwork ("/api/art" answers 404).
void Web_SetArtSource(const WebArtSource* src);

// Status and commands (any thread; the core uses its main thread).
int Web_PublishStatus(const WebConsoleStatus* st);  // 0 for NULL or before any start
int Web_ReadStatus(WebConsoleStatus* out);          // 0 before the first publish since start
int Web_PushCmd(const WebConsoleCmd* cmd);          // 0 when full, op 0 or NULL
int Web_PollCmd(WebConsoleCmd* out);                // 0 when empty

// The check a remote path passes before it is used: browsing on, and the
// real path (links resolved) inside a browse root or a library root.
// 1 and the real path, else 0. The core calls it again before playing.
int Web_CheckRemotePath(const char* path, std::string* real);
