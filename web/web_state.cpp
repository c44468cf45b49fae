// /api/state (the last published snapshot) and /api/cmd (commands into the
// ring the core drains).
#include <chrono>
#include <cstring>

#include "base/process_log.h"
#include "library/music_library.h"
#include "web/web_console_internal.h"

namespace {

// Serves the player's state and accepts its commands without touching the player directly. A state
// request copies the published snapshot into a local and writes it out as one JSON object. A
// command is matched by name in the table, checked further if it plays a path or a folder, and
// pushed onto the ring. The "ok" reply therefore means queued, not carried out.
struct OpName {
  const char* name;
  int op;
};

// Names are matched exactly, case included. No entry may have the value 0, which handle_cmd takes
// as "no match".
const OpName kOps[] = {
    {"play_pause", WEB_CMD_PLAY_PAUSE},       {"next", WEB_CMD_NEXT},
    {"prev", WEB_CMD_PREV},                   {"stop", WEB_CMD_STOP},
    {"seek_ms", WEB_CMD_SEEK_MS},             {"volume", WEB_CMD_VOLUME},
    {"volume_step", WEB_CMD_VOLUME_STEP},     {"play_path", WEB_CMD_PLAY_PATH},
    {"playlist_jump", WEB_CMD_PLAYLIST_JUMP}, {"config_step", WEB_CMD_CONFIG_STEP},
    {"config_select", WEB_CMD_CONFIG_SELECT}, {"set_vx_dac", WEB_CMD_SET_VX_DAC},
    {"lib_play_track", WEB_CMD_LIB_PLAY_TRACK}, {"lib_play_album", WEB_CMD_LIB_PLAY_ALBUM},
    {"lib_play_folder", WEB_CMD_LIB_PLAY_FOLDER},
};

std::atomic<unsigned> g_last_cmd_log_ms{0};  // [http]

// The cast lets the count wrap after about 49.7 days. Unsigned subtraction still gives the right
// gap: from 4294967000 to 1000 is 1296 ms.
unsigned tick_ms() {
  using namespace std::chrono;
  return (unsigned)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Gives 0 when there is no artwork source or it offers no version function.
unsigned long art_version() {
  const WebArtSource* a = g_art.load();
  return a && a->version ? a->version() : 0;
}

}  // namespace

void handle_state(NetSock s) {
  WebConsoleStatus st;
  // Until a first snapshot can be read there is nothing to report, so the client gets a 503 and
  // can ask again.
  if (!Web_ReadStatus(&st)) {
    http_text(s, 503, "player is still starting up\n");
    return;
  }
  Json j;
  if (!j_init(&j, 8192)) {
    http_text(s, 500, "out of memory\n");
    return;
  }
  j_fmt(&j, "{\"seq\":%d,\"playing\":%d,\"play_mode\":%d,\"engine\":%d,\"volume\":%d", st.seq, st.playing ? 1 : 0,
        st.play_mode, st.engine, st.volume);
  j_fmt(&j, ",\"position_ms\":%d,\"duration_ms\":%d,\"position_valid\":%d", st.position_ms, st.duration_ms,
        st.position_valid ? 1 : 0);
  j_fmt(&j, ",\"playlist_count\":%d,\"playlist_current\":%d", st.playlist_count, st.playlist_current);
  j_raw(&j, ",\"current_file\":");
  j_str(&j, st.current_file.c_str());
  j_raw(&j, ",\"current_title\":");
  j_str(&j, st.current_title.c_str());
  j_raw(&j, ",\"current_artist\":");
  j_str(&j, st.current_artist.c_str());
  j_raw(&j, ",\"lan_ip\":");
  j_str(&j, Web_GetLanIp());
  j_fmt(&j, ",\"port\":%d,\"mdns_host\":", Web_GetPort());
  j_str(&j, st.mdns_host);
  j_fmt(&j, ",\"mdns_state\":%d,\"notice\":", st.mdns_state);
  j_str(&j, st.notice);
  j_raw(&j, ",\"airplay_unavailable\":");
  j_str(&j, st.airplay_unavailable.c_str());
  // The connection count is read live here, like the address, port and artwork version; the fields
  // taken from st are as old as the snapshot.
  j_fmt(&j, ",\"connections\":%d,\"config_row\":%d,\"dec_label\":", g_conns.load(), st.config_row);
  j_str(&j, st.dec_label);
  j_raw(&j, ",\"stream_label\":");
  j_str(&j, st.stream_label);
  j_fmt(&j, ",\"vx_dac_on\":%d,\"album_id\":%d,\"art_ver\":%lu,\"config_greyed\":[", st.vx_dac_on ? 1 : 0,
        st.current_album_id, art_version());
  // The three config arrays run in parallel: index i is the same row in each, and each has
  // kWebConfigRows entries.
  for (int i = 0; i < kWebConfigRows; i++) j_fmt(&j, "%s%d", i ? "," : "", st.config_greyed[i] ? 1 : 0);
  j_raw(&j, "],\"config_label\":[");
  for (int i = 0; i < kWebConfigRows; i++) {
    if (i) j_ch(&j, ',');
    j_str(&j, st.config_label[i]);
  }
  j_raw(&j, "],\"config_value\":[");
  for (int i = 0; i < kWebConfigRows; i++) {
    if (i) j_ch(&j, ',');
    j_str(&j, st.config_value[i]);
  }
  j_raw(&j, "]}");
  http_json(s, &j);
}

void handle_cmd(NetSock s, const std::string& body) {
  char name[48];
  const char* b = body.c_str();
  if (!json_str(b, "op", name, sizeof name)) {
    http_text(s, 404, "missing op\n");
    return;
  }
  WebConsoleCmd cmd;
  // Read for every op, whether it uses them or not; an absent number takes the default given here.
  cmd.a1 = json_int(b, "v", 0);
  cmd.a2 = json_int(b, "d", 0);
  cmd.gen = json_int(b, "gen", -1);
  // Relies on cmd.op being 0 in a fresh command, since the loop writes it only on a match.
  for (const OpName& o : kOps)
    if (!std::strcmp(o.name, name)) cmd.op = o.op;
  if (cmd.op == 0) {
    http_text(s, 400, "unknown op\n");
    return;
  }
  if (cmd.op == WEB_CMD_PLAY_PATH) {
    char p[512];
    if (!json_str(b, "p", p, sizeof p) || !p[0]) {
      http_text(s, 400, "bad path\n");
      return;
    }
    // The path that gets queued is the one the check stores in cmd.s, not the client's text in p.
    // There is no default case, so a new result needs its own return here or it would go on to the
    // queue.
    switch (remote_path_check(p, &cmd.s)) {
      case REMOTE_OK: break;
      case REMOTE_NOT_ABSOLUTE: http_text(s, 400, "path must be absolute\n"); return;
      case REMOTE_BAD: http_text(s, 400, "bad path\n"); return;
      case REMOTE_OUTSIDE: http_text(s, 403, "path is outside the allowed folders\n"); return;
      case REMOTE_MISSING: http_text(s, 404, "path not found\n"); return;
    }
  }
  if (cmd.op == WEB_CMD_LIB_PLAY_FOLDER) {
    // Refused here, where the client still hears of it: the core would
    // find nothing to play and say so only in its log.
    std::string root;
    int32_t first = -1;
    // v is a position in the root list and names the same folder only while the generation is
    // unchanged.
    if (cmd.gen != MusicLib_GetGeneration()) {
      http_text(s, 409, "the library changed, reload the list\n");
      return;
    }
    // Passes the generation again, so the lookup is tied to it even if the library changes after
    // the test above.
    if (!MusicLib_RootAtGen(cmd.a1, cmd.gen, &root)) {
      http_text(s, 404, "no such folder\n");
      return;
    }
    // One track is enough to show that the folder can be played, so the list is limited to a
    // single id.
    if (MusicLib_ListTracksUnder(root.c_str(), &first, 1) < 1) {
      http_text(s, 404, "nothing to play in that folder\n");
      return;
    }
  }
  if (!Web_PushCmd(&cmd)) {
    http_text(s, 503, "command queue full, try again\n");
    return;
  }
  unsigned now = tick_ms();
  // Logs at most about one command a second, so dragging a slider does not flood the log; commands
  // in between are still queued.
  if (now - g_last_cmd_log_ms.load() > 1000) {
    g_last_cmd_log_ms.exchange(now);
    write_logf("[Web] cmd %s v=%d d=%d\n", name, cmd.a1, cmd.a2);
  }
  // 11 is the byte length of the literal and must change with it.
  http_send(s, 200, "application/json; charset=utf-8", "{\"ok\":true}", 11);
}
