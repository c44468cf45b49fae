// The web console and the music library as the player runs them: settings,
// start and stop, remote commands, the status snapshot and the published
// picture.
#include "core/web_bridge.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/process_log.h"
#include "core/app_paths.h"
#include "core/config_actions.h"
#include "core/config_file.h"
#include "core/dlna_playback.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/now_playing.h"
#include "core/output_select.h"
#include "core/play_requests.h"
#include "core/playlist.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "renderers/airplay.h"
#include "library/music_library.h"
#include "platform/fs_path.h"
#include "platform/net_socket.h"
#include "ui/config_pane_model.h"
#include "ui/track_labels.h"

namespace {

// ---- settings ------------------------------------------------------------------

struct WebSettingsKeys {
  // web_console_settings_register assigns a fresh struct, so these values stand before the keys
  // are registered. Folder browsing starts switched off.
  int web_enabled = 1;
  int web_port = 80;
  int web_mdns = 1;
  std::string web_mdns_name = "sonaveil";
  int web_browse = 0;
  std::string web_browse_roots;
};

// Registered with the config by address, so it has to live as long as the program.
// web_console_settings writes its normalized values back here.
WebSettingsKeys g_web_keys;  // [main]

#define WK(member) CONFIG_FIELD(WebSettingsKeys, member)
// Each row pairs a key name with a member by position, so the order has to follow kWebConfigKeys.
// The count of 6 is repeated in the register call and must change with the table.
const ConfigKey kWebKeys[6] = {
    {kWebConfigKeys[0], CFG_INT, WK(web_enabled), 1, 0, 0, nullptr, 0, 0},
    {kWebConfigKeys[1], CFG_INT, WK(web_port), 1, 65535, 80, nullptr, 0, 0},
    {kWebConfigKeys[2], CFG_INT, WK(web_mdns), 1, 0, 0, nullptr, 0, 0},
    {kWebConfigKeys[3], CFG_TEXT, WK(web_mdns_name), 1, 0, 0, nullptr, 0, 63},
    {kWebConfigKeys[4], CFG_INT, WK(web_browse), 1, 0, 0, nullptr, 0, 0},
    {kWebConfigKeys[5], CFG_TEXT, WK(web_browse_roots), 1, 0, 0, nullptr, 0, 0},
};
#undef WK

// The port of this run: SONAVEIL_WEB_PORT when set (0: any free port).
int run_port(int configured) {
  const char* v = std::getenv("SONAVEIL_WEB_PORT");
  if (!v || !*v) return configured;
  // Text that is not a number reads as 0 and so asks for a free port too. A number outside the
  // port range, such as 70000 or -5, falls through to the configured port.
  int p = std::atoi(v);
  if (p >= 1 && p <= 65535) return p;
  if (p != 0) return configured;
  // Listening on port 0 makes the system choose a free port. The number is read back and the
  // socket closed again, so that Web_Start can bind that port itself.
  NetSock s = Net_TcpListen(0, 0, 1, nullptr);
  NetAddr a{0, 0};
  bool ok = s != NET_INVALID && Net_LocalAddr(s, &a) && a.port != 0;
  if (s != NET_INVALID) Net_Close(s);
  return ok ? a.port : configured;
}

// ---- frame state -----------------------------------------------------------------

Uint64 s_last_web_publish = 0;  // [main]

// ---- published picture ------------------------------------------------------------

constexpr int kPubArtMax = 8388608;

// The lock is a plain static: it exists before any thread, so the HTTP
// thread can ask for the picture at any time, also before the first one.
std::mutex g_pub_art_cs;
// Compared only as an address and never dereferenced here, so the object behind it may already be
// gone.
const void* g_pub_art_id = nullptr;           // [main]
// Atomic, so WebArt_Version can read it without the lock and a poll for changes never waits for a
// picture being copied.
std::atomic<unsigned long> g_pub_art_ver{0};  // written under g_pub_art_cs
// At most one of the bytes and the file name below is filled: pub_art_publish empties both before
// it sets either.
std::vector<unsigned char> g_pub_art;         // g_pub_art_cs
std::string g_pub_art_file;                   // g_pub_art_cs

// Web_SetArtSource gets the address of this table, so it is static and not built inside the
// startup function.
const WebArtSource kArtSource = {WebArt_Get, WebArt_Version, WebArt_LogoFile};

void pub_art_reset() {
  std::lock_guard<std::mutex> lk(g_pub_art_cs);
  g_pub_art_id = nullptr;
  g_pub_art.clear();
  g_pub_art_file.clear();
  g_pub_art_ver = 0;
}

// ---- commands ---------------------------------------------------------------------

constexpr int kConfigRows = kWebConfigRows;

// The path comes from a remote client, so it is checked before anything plays, and a refusal only
// writes a log line.
void cmd_play_path(AppContext* c, const std::string& path) {
  std::string real;
  if (!Web_CheckRemotePath(path.c_str(), &real)) {
    write_logf("[Web] play_path refused: missing or outside the allowed folders: %s", path.c_str());
    return;
  }
  // The resolved path is passed on, not the text as received. The same check travels along as a
  // predicate, so that single rows can be tested as well as the path asked for.
  remote_play_path(c, real.c_str(),
                   [](const std::string& row) { return Web_CheckRemotePath(row.c_str(), nullptr) == 1; });
}

void cmd_stop(AppContext* c) {
  if (c->play_mode.load() == APP_PLAY_DLNA) {
    // The controller hears "STOPPED".
    dlna_stop_stream(c, 0, "web remote");
    return;
  }
  do_play_pause_fn(c);
  seek_to_ratio(c, 0.0);
}

void cmd_seek_ms(AppContext* c, int ms) {
  int64_t pos = 0, rem = 0;
  // No known progress or a zero length ends the command here, which also keeps the division below
  // from dividing by zero.
  if (!get_transport_progress(c, &pos, &rem, nullptr) || pos + rem < 1) return;
  // The length is played plus remaining time: 30000 ms with 60000 played and 60000 left gives
  // 0.25. Targets before the start or past the end are clamped to 0 and 1.
  seek_to_ratio(c, std::clamp((double)ms / (double)(pos + rem), 0.0, 1.0));
}

// Row 0 (Exit) only selects; another row is stepped unless the pane shows
// it greyed.
void cmd_config_step(AppContext* c, int row, int dir) {
  if (row < 0 || row >= kConfigRows) return;
  // The selection moves even when the step is refused below, so the client sees which row it
  // touched.
  c->dac_config_sel = row;
  if (row == 0) return;
  CfgModelInput in;
  config_model_input(c, &in);
  if (is_config_item_greyed(&in, row)) {
    write_logf("[Web] config_step(%d) refused - %s is greyed out", row, g_config_act_label[cfg_row_action(row)]);
    return;
  }
  // The direction is reduced to one step: a negative value goes back, and zero or more goes
  // forward.
  config_apply(c, cfg_row_action(row), dir < 0 ? -1 : 1);
}

// Why the VX DAC switch cannot be set on this route, or NULL.
const char* vx_refusal(const AppContext* c) {
  // The web switch asks for a definite on or off. The routes refused here are ones where the H key
  // ignores the press or steps a gear or rate ladder instead, which an on/off value cannot
  // express. Keep these tests in step with the cases of vx_dac_hotkey.
  const int pm = c->play_mode.load(), dev = c->dac_output_device;
  const bool local_or_dlna = pm == APP_PLAY_LOCAL || pm == APP_PLAY_DLNA;
  const bool sdm = c->dac_output_mode == CFG_OUTPUT_SDM;
  const bool loaded = c->ffmpeg_player && FFmpegPlayer_IsLoaded(c->ffmpeg_player);
  if (c->dsd_file) return "DSD playthrough bypasses VX DAC";
  if (local_or_dlna && sdm && dev == FFP_ROUTE_ASIO) return "SDM(DSD)+ASIO cycles the DSD gear (H on the PC)";
  if (local_or_dlna && sdm && dev == FFP_ROUTE_EXCLUSIVE)
    return "WASAPI exclusive SDM(DSD): use Output mode / gear in VX DAC Config";
  if (local_or_dlna && sdm && dev == FFP_ROUTE_BRIDGE)
    return "NAA SDM(DSD): use Output mode / DSD rate in VX DAC Config";
  if (pm == APP_PLAY_DLNA && !sdm && dev == FFP_ROUTE_ASIO && loaded)
    return "DLNA+ASIO PCM cycles the rate ladder (H on the PC)";
  if (pm == APP_PLAY_AIRPLAY && (sdm || dev != FFP_ROUTE_SHARED))
    return "AirPlay over ASIO has no VX DAC on/off toggle";
  return nullptr;
}

// Sets a state where the H key flips one, so a repeated command leaves the flag as it is. The
// refusal test comes before the first write, so a refused command changes nothing.
void cmd_set_vx_dac(AppContext* c, int want) {
  if (const char* why = vx_refusal(c)) {
    write_logf("[Web] set_vx_dac(%d) refused - %s\n", want, why);
    return;
  }
  c->user_vx_dac_enabled = want;
  vx_mode_sync(c, "web set_vx_dac");
  write_logf("[Web] set_vx_dac(%d): proc_mode=%d play_mode=%d\n", want, c->proc_mode.load(), c->play_mode.load());
  // AirPlay plays through the mixer: its own VX DAC takes the switch. DLNA
  // takes it in the file engine like a local file, or on the mixer path
  // while no file is loaded there.
  const bool loaded = c->ffmpeg_player && FFmpegPlayer_IsLoaded(c->ffmpeg_player);
  // The DLNA mixer case needs all of its conditions. If one fails, for example because a file is
  // loaded, the last branch passes the setting to the engine.
  if (c->play_mode.load() == APP_PLAY_DLNA && !loaded && c->dac_output_mode != CFG_OUTPUT_SDM &&
      c->dac_output_device == FFP_ROUTE_SHARED && c->hq_dac) {
    postmix_vx_dac_apply(c, want, c->sample_bits);
  } else if (c->play_mode.load() == APP_PLAY_AIRPLAY) {
    // (A direct stream runs the engine at its own rate: not switched here.)
    if (c->dac_output_mode != CFG_OUTPUT_SDM && c->dac_output_device == FFP_ROUTE_SHARED && c->hq_dac &&
        !c->airplay_wasapi_out) {
      // The flag is stored along with the switch because the H key's AirPlay toggle reads it to
      // decide its next state. The bit depth is the sender's, not that of a local file.
      c->airplay_upsample_enabled.store(want);
      postmix_vx_dac_apply(c, want, c->airplay ? AirPlay_GetStreamBitsPerSample(c->airplay) : c->sample_bits);
    }
  } else {
    vx_dac_apply_to_player(c);
  }
  g_force_redraw = 1;
}

// ---- status -----------------------------------------------------------------------

void copy_text(char* dst, size_t cap, const char* src) { std::snprintf(dst, cap, "%s", src ? src : ""); }

// First match wins: active DSD output gives 1, an open DSD file 2, a loaded engine 3, mixer music
// 4. Other sources than local playback report 0, so these numbers describe local files only.
int status_engine(const AppContext* c) {
  if (c->play_mode.load() != APP_PLAY_LOCAL) return 0;
  if (g_ziv_active.load() || g_dop_active.load()) return 1;
  if (c->dsd_file) return 2;
  if (c->ffmpeg_player && FFmpegPlayer_IsLoaded(c->ffmpeg_player)) return 3;
  // Mixer audio (the track itself always exists here).
  return c->music ? 4 : 0;
}

void status_config_rows(AppContext* c, WebConsoleStatus* st) {
  // A selection outside the rows is reported as row 0, so the client always has a valid row to
  // highlight.
  st->config_row = c->dac_config_sel >= 0 && c->dac_config_sel < kConfigRows ? c->dac_config_sel : 0;
  CfgModelInput in;
  config_model_input(c, &in);
  CfgValues values;
  config_render_values(&in, &values);
  for (int row = 0; row < kConfigRows; row++) {
    const int act = cfg_row_action(row);
    copy_text(st->config_label[row], sizeof st->config_label[row], cfg_row_label(&in, row));
    // Values are indexed by action, while labels and the greyed state go by row. Using the row
    // here would show another setting's value.
    copy_text(st->config_value[row], sizeof st->config_value[row], values.text[act].c_str());
    st->config_greyed[row] = is_config_item_greyed(&in, row);
  }
}

}  // namespace

// ---- settings ---------------------------------------------------------------------

void web_console_settings_register() {
  g_web_keys = WebSettingsKeys{};
  config_register_keys("web", kWebKeys, 6, &g_web_keys);
}

// Turns the stored keys into the console's configuration and stores the normalized result back, so
// a later save writes what the console really uses. Returns a copy, which the caller may alter for
// one run.
WebConsoleConfig web_console_settings() {
  WebSettingsKeys& k = g_web_keys;
  WebConsoleConfig cfg;
  // Any nonzero number in the settings counts as on and is written back as 1.
  cfg.enabled = k.web_enabled ? 1 : 0;
  cfg.port = k.web_port;
  cfg.mdns_enabled = k.web_mdns ? 1 : 0;
  cfg.browse_enabled = k.web_browse ? 1 : 0;
  // The text keys go through the console's own setter, and the results are read back from cfg
  // below.
  WebConfig_SetKey(&cfg, "web_mdns_name", k.web_mdns_name.c_str());
  WebConfig_SetKey(&cfg, "web_browse_roots", k.web_browse_roots.c_str());
  cfg.browse_default_root = player_folder();
  k.web_enabled = cfg.enabled;
  k.web_mdns = cfg.mdns_enabled;
  k.web_browse = cfg.browse_enabled;
  k.web_mdns_name = cfg.mdns_host;
  k.web_browse_roots.clear();
  // Joined with semicolons and none at the ends: /a and /b become "/a;/b", and no folders leave
  // the text empty.
  for (size_t i = 0; i < cfg.browse_roots.size(); i++) k.web_browse_roots += (i ? ";" : "") + cfg.browse_roots[i];
  return cfg;
}

// ---- lifecycle --------------------------------------------------------------------

void web_console_startup() {
  s_last_web_publish = 0;
  // The old picture is cleared and the art source set before Web_Start, so the first request
  // already finds both in order.
  pub_art_reset();
  Web_SetArtSource(&kArtSource);
  WebConsoleConfig cfg = web_console_settings();
  const int configured = cfg.port;
  cfg.port = run_port(configured);
  // This run only: the saved setting stays as it is.
  if (const char* v = std::getenv("SONAVEIL_WEB_MDNS"); v && std::strcmp(v, "0") == 0) cfg.mdns_enabled = 0;
  // A console that does not start is only logged; the player goes on without it.
  if (!Web_Start(&cfg)) {
    write_logf("[Web] console not started (disabled or port %d unavailable)\n", cfg.port);
    return;
  }
  write_logf("[Web] console live: http://%s:%d/  mDNS=%s\n", Web_GetLanIp(), Web_GetPort(),
             Web_GetMdnsState() == 1 ? "on" : "unavailable");
  // The server may bind another port than the one asked for, so addresses are built from
  // Web_GetPort and not from the configuration.
  if (Web_GetPort() != cfg.port)
    write_logf("[Web] port %d was unavailable, bound %d instead\n", cfg.port, Web_GetPort());
}

void music_library_startup() {
  const std::string home = app_settings_folder();
  const std::string cfg = home + "/Library.cfg", cache = home + "/library_cache";
  // A first start indexes the user's music folder (an existing Library.cfg
  // is read as it is): the program folder rarely holds music on Linux.
  std::string root = FsPath_UserMusicDir();
  if (root.empty()) root = player_folder();
  // With neither a music folder nor a player folder the default root is passed as null, not as an
  // empty path.
  if (!MusicLib_Start(cfg.c_str(), cache.c_str(), root.empty() ? nullptr : root.c_str())) {
    write_logf("[Lib] not started: %s\n", MusicLib_LastError());
    return;
  }
  const std::vector<std::string> roots = MusicLib_Roots();
  write_logf("[Lib] indexing %d root(s), cache=%s\n", (int)roots.size(), cache.c_str());
  for (const std::string& r : roots) write_logf("[Lib]   root: %s\n", r.c_str());
}

void web_remote_stop() {
  Web_Stop();
  MusicLib_Stop();
}

// ---- frame ------------------------------------------------------------------------

void web_service_frame(AppContext* c) {
  if (Web_IsRunning()) {
    WebConsoleCmd cmd;
    // At most 16 commands run in one frame, so a busy client cannot hold up the window. The limit
    // is tested before the poll, so a seventeenth command is not taken out and lost; it waits for
    // the next frame.
    for (int i = 0; i < 16 && Web_PollCmd(&cmd); i++) web_exec_cmd(c, &cmd);
  }
  const Uint64 now = SDL_GetTicks();
  // At least 250 ms lie between two snapshots: after one at tick 1000 the next comes at 1250 or
  // later. The time is noted first and the snapshot is built even when the console is not running.
  if (now - s_last_web_publish > 249) {
    s_last_web_publish = now;
    web_publish(c);
  }
}

void web_exec_cmd(AppContext* c, const WebConsoleCmd* cmd) {
  if (!c || !cmd) return;
  switch (cmd->op) {
    case WEB_CMD_PLAY_PAUSE: do_play_pause_fn(c); break;
    case WEB_CMD_NEXT: playlist_step(c, 1); break;
    case WEB_CMD_PREV: playlist_step(c, -1); break;
    case WEB_CMD_STOP: cmd_stop(c); break;
    case WEB_CMD_SEEK_MS: cmd_seek_ms(c, cmd->a1); break;
    case WEB_CMD_VOLUME: set_volume(c, cmd->a1); break;
    // The current volume is brought into 0 to 100 before the step is added: a stored 120 with a
    // step of -5 gives 95, not 115.
    case WEB_CMD_VOLUME_STEP: set_volume(c, std::clamp(c->volume.load(), 0, 100) + cmd->a1); break;
    case WEB_CMD_PLAY_PATH: cmd_play_path(c, cmd->s); break;
    case WEB_CMD_PLAYLIST_JUMP:
      // The list may have changed since the client saw it, so the row is checked against the
      // present count. Outside local playback the jump is ignored.
      if (c->play_mode.load() == APP_PLAY_LOCAL && cmd->a1 >= 0 && cmd->a1 < c->playlist_count())
        playlist_play_row(c, cmd->a1);
      break;
    case WEB_CMD_CONFIG_STEP: cmd_config_step(c, cmd->a1, cmd->a2); break;
    case WEB_CMD_CONFIG_SELECT:
      if (cmd->a1 >= 0 && cmd->a1 < kConfigRows) c->dac_config_sel = cmd->a1;
      break;
    case WEB_CMD_SET_VX_DAC: cmd_set_vx_dac(c, cmd->a1 != 0); break;
    case WEB_CMD_LIB_PLAY_TRACK: library_play_ids(c, &cmd->a1, 1, cmd->gen); break;
    case WEB_CMD_LIB_PLAY_ALBUM: library_play_album(c, cmd->a1, cmd->gen); break;
    case WEB_CMD_LIB_PLAY_FOLDER: library_play_folder(c, cmd->a1, cmd->gen); break;
    default: write_logf("[Web] unknown cmd op=%d\n", cmd->op); break;
  }
}

// ---- status -----------------------------------------------------------------------

void web_build_status(AppContext* c, WebConsoleStatus* st) {
  *st = WebConsoleStatus{};
  // Read once, so that the playing state, volume and title below all describe the same source even
  // if the mode changes meanwhile.
  const int mode = c->play_mode.load();
  st->play_mode = mode == APP_PLAY_AIRPLAY || mode == APP_PLAY_DLNA ? mode : APP_PLAY_LOCAL;
  // A muted sender counts as paused: Space and play/pause mute it.
  st->playing = mode == APP_PLAY_AIRPLAY ? c->airplay_connected && !g_airplay_muted.load()
                : mode == APP_PLAY_DLNA  ? c->dlna_streaming
                                         : c->music_playing.load();
  st->playing = st->playing ? 1 : 0;
  st->engine = status_engine(c);
  int64_t pos = 0, rem = 0;
  // Without a valid position both times keep the 0 from the reset above, so a client has to look
  // at position_valid first.
  st->position_valid = get_transport_progress(c, &pos, &rem, nullptr);
  if (st->position_valid) {
    // Clamped in 64 bits before the cast, since a plain cast could turn a very long time negative.
    // The int holds nearly 25 days of milliseconds.
    st->position_ms = (int)std::clamp<int64_t>(pos, 0, INT32_MAX);
    st->duration_ms = (int)std::clamp<int64_t>(pos + rem, 0, INT32_MAX);
  }
  // AirPlay has an output volume of its own; the player's volume would be the wrong figure to
  // show.
  st->volume = std::clamp(mode == APP_PLAY_AIRPLAY ? g_airplay_output_volume_percent.load() : c->volume.load(), 0, 100);
  st->playlist_count = c->playlist_count();
  st->playlist_current = c->playlist_current;
  st->current_file = c->current_file;
  if (!c->current_file.empty()) {
    const size_t slash = c->current_file.rfind('/');
    // The file name stands in as the title: /music/a.flac gives "a.flac". The AirPlay and DLNA
    // steps further down overwrite it, so they have to stay after this one.
    st->current_title = slash == std::string::npos ? c->current_file : c->current_file.substr(slash + 1);
    st->current_album_id = MusicLib_GetTrackAlbum(MusicLib_FindTrack(c->current_file.c_str()));
  }
  st->airplay_unavailable = c->airplay_unavailable;
  if (mode == APP_PLAY_AIRPLAY && c->airplay_connected)
    st->current_title = c->last_airplay_track.empty() ? "AirPlay" : c->last_airplay_track;
  status_config_rows(c, st);
  TrackLabelInput in;
  now_playing_label_input(c, &in);
  build_decode_label(&in, st->dec_label);
  build_stream_label(&in, st->stream_label);
  // A stream the window names by its metadata: the card names it the same.
  if (in.dlna_streaming || in.dlna_downloading) {
    const char* title = "";
    const char* artist = "";
    track_title_artist(&in, &title, &artist);
    st->current_title = title;
    st->current_artist = artist;
  }
  st->vx_dac_on = vx_dac_display_on(c);
  copy_text(st->lan_ip, sizeof st->lan_ip, Web_GetLanIp());
  copy_text(st->mdns_host, sizeof st->mdns_host, Web_GetMdnsHost());
  st->mdns_state = Web_GetMdnsState();
  copy_text(st->notice, sizeof st->notice, Web_GetLastError());
}

int web_publish(AppContext* c) {
  if (!c) return 0;
  WebConsoleStatus st;
  web_build_status(c, &st);
  return Web_PublishStatus(&st);
}

// ---- published picture --------------------------------------------------------------

void pub_art_publish(const void* identity, const unsigned char* bytes, int len, const char* file) {
  // Callers may repeat this for an unchanged picture at little cost: the same identity returns
  // before the lock is taken. After a reset the identity is null, so publishing null then does
  // nothing and the version stays 0.
  if (identity == g_pub_art_id) return;
  g_pub_art_id = identity;
  std::lock_guard<std::mutex> lk(g_pub_art_cs);
  g_pub_art.clear();
  // Asks for the old picture's memory back before the new one is allocated, so two large pictures
  // need not exist side by side.
  g_pub_art.shrink_to_fit();
  g_pub_art_file.clear();
  // Exactly 8388608 bytes still fit. A larger or empty picture falls to the file name, if there is
  // one, and otherwise the published picture is empty.
  if (bytes && len >= 1 && len <= kPubArtMax) {
    try {
      g_pub_art.assign(bytes, bytes + len);
    } catch (const std::bad_alloc&) {
      g_pub_art.clear();  // nothing kept; the version still moves
    }
  } else if (file && *file) {
    g_pub_art_file = file;
  }
  // Raised after the content is in place and under the same lock, also when nothing was kept, so
  // clients drop the previous picture.
  g_pub_art_ver.store(g_pub_art_ver.load() + 1);
}

// Forgets only the identity. The picture and its version stay available, and the next publish with
// a non-null identity goes through even if it is the same one as before.
void pub_art_forget() { g_pub_art_id = nullptr; }

// Returns a malloc copy that the caller must free, so the main thread can replace the picture
// while the copy is being sent. A null result with a file name means the picture is to be read
// from that file; null with an empty name means there is none.
unsigned char* WebArt_Get(int* len, std::string* file, unsigned long* ver) {
  if (len) *len = 0;
  if (file) file->clear();
  std::lock_guard<std::mutex> lk(g_pub_art_cs);
  // Taken under the lock, so the number belongs to exactly the bytes or file name returned with
  // it.
  if (ver) *ver = g_pub_art_ver.load();
  if (!g_pub_art.empty()) {
    auto* copy = static_cast<unsigned char*>(std::malloc(g_pub_art.size()));
    // Out of memory looks like no picture: the length is 0 and the file name empty, though the
    // version is already set.
    if (!copy) return nullptr;
    std::memcpy(copy, g_pub_art.data(), g_pub_art.size());
    if (len) *len = (int)g_pub_art.size();
    return copy;
  }
  if (file) *file = g_pub_art_file;
  return nullptr;
}

unsigned long WebArt_Version() { return g_pub_art_ver.load(); }

std::string WebArt_LogoFile(int n) { return app_logo_file(n); }
