// The renderer object: creation, start and stop, the event queue for the
// core and the setters and getters the core calls.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <system_error>

#include "renderers/dlna_renderer_internal.h"
#include "renderers/dlna_text.h"

using dlna::copy_trunc;
using dlna::dlna_logf;
using dlna::redact_urls;

namespace dlna {

// The steady clock never jumps when the system time is set, so differences and due times stay
// right. The value is no calendar time.
uint64_t now_ms() {
  using namespace std::chrono;
  return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Makes `it` the current item and leaves PLAY, ART and possibly INFO for DLNA_PollEvents. The
// caller holds the renderer lock, so a poll sees either all of the change or none.
void make_current_locked(DLNARenderer* r, const DlnaItem& it) {
  copy_trunc(r->pending_uri, sizeof r->pending_uri, it.uri.c_str());
  // Travels with the URI into the PLAY event, where it decides whether this machine's own services
  // may be fetched from.
  r->pending_uri_from_loopback = it.from_loopback;
  copy_trunc(r->current_uri, sizeof r->current_uri, it.uri.c_str());
  r->current_uri_meta = it.meta_escaped;
  r->didl_duration_ms = it.didl_duration_ms;
  r->pending_play = 1;
  copy_trunc(r->transport_state, sizeof r->transport_state, "TRANSITIONING");
  // Stands until DLNA_SetDuration reports a length at least 1000 ms away from it. The length from
  // the item's metadata is kept apart in didl_duration_ms.
  r->duration_ms = 1000;
  r->position_ms = 0;  // not the previous item's
  // Every item brings its cover, also when it is the previous item's URL:
  // the core dropped that picture when the previous item ended.
  copy_trunc(r->album_art_uri, sizeof r->album_art_uri, it.art_uri.c_str());
  r->album_art_from_loopback = it.from_loopback;
  r->pending_art = 1;
  dlna_logf("[DLNA] SetAVTransportURI: new album art: %s", redact_urls(it.art_uri.c_str()).c_str());
  // Without a title the earlier text stays in place. INFO is raised here only when the item brings
  // a title or an artist.
  if (!it.title.empty()) {
    copy_trunc(r->title, sizeof r->title, it.title.c_str());
    r->pending_info = 1;
  }
  if (!it.artist.empty()) {
    copy_trunc(r->artist, sizeof r->artist, it.artist.c_str());
    r->pending_info = 1;
  }
}

bool advance_to_next_locked(DLNARenderer* r) {
  if (!r->has_next) return false;
  DlnaItem it = std::move(r->next_item);
  // A moved-from item has unspecified contents, so the slot is reset. Together with has_next this
  // makes sure that a queued item is played once.
  r->next_item = DlnaItem{};
  r->has_next = 0;
  dlna_logf("[DLNA] Next item: %s", redact_urls(it.uri.c_str()).c_str());
  make_current_locked(r, it);
  return true;
}

}  // namespace dlna

namespace {

// The address control points reach us at: the source address of the default
// route (a documentation-range probe; nothing is sent), else the first LAN
// interface that carries multicast, else loopback.
uint32_t learn_local_ip() {
  uint32_t ip = 0;
  // A successful call that yields address 0 counts as no answer, and the search goes on with the
  // interfaces.
  if (Net_RouteSourceAddr(0xC6336401 /* 198.51.100.1 */, &ip) && ip) return ip;
  for (const NetIface& f : Net_ListInterfaces()) {
    if (f.up && !f.loopback && f.multicast && NetAddr_IsLanPeer(f.ip)) return f.ip;
  }
  return 0x7F000001;
}

}  // namespace

DLNARenderer* DLNA_Create(const char* friendly_name, const char* uuid) {
  // The nothrow form turns a failed allocation into a null renderer, which the other calls accept.
  DLNARenderer* r = new (std::nothrow) DLNARenderer();
  if (!r) return nullptr;
  copy_trunc(r->friendly_name, sizeof r->friendly_name, friendly_name ? friendly_name : "DLNA Player");
  copy_trunc(r->uuid, sizeof r->uuid, uuid ? uuid : "uuid:default");
  copy_trunc(r->local_ip, sizeof r->local_ip, "127.0.0.1");
  copy_trunc(r->transport_state, sizeof r->transport_state, "STOPPED");
  r->pending_uri[0] = r->current_uri[0] = r->album_art_uri[0] = r->title[0] = r->artist[0] = 0;
  r->notify_sender = dlna::send_single_notify;
  r->cs_ready = 1;
  // Set last, once the fields are filled. DLNA_SetTransportState and DLNA_Touch do nothing without
  // this mark, and DLNA_Destroy clears it.
  r->magic = kDlnaMagic;
  dlna_logf("[DLNA] DLNA_Create: UUID='%s'", r->uuid);
  dlna_logf("[DLNA] DLNA_Create: transport_state initialized to '%s'", r->transport_state);
  dlna_logf("[DLNA] Created renderer: %s", r->friendly_name);
  return r;
}

void DLNA_SetTimings(DLNARenderer* r, const DlnaTimings* t) {
  // A joinable server thread means the renderer is started. Its threads read the timings without
  // the lock, so they must not change from then on.
  if (!r || !t || r->server_thread.joinable()) return;
  r->timings = *t;
}

void DLNA_SetAdvertiseAddress(DLNARenderer* r, const char* ip) {
  if (!r || r->server_thread.joinable()) return;
  uint32_t v = 0;
  // A null or malformed address stores 0, which makes DLNA_Start find the address itself.
  r->advertise_ip = (ip && NetAddr_ParseIpv4(ip, &v)) ? v : 0;
}

int DLNA_Start(DLNARenderer* r, unsigned http_port, unsigned ssdp_port) {
  if (!r) return 0;
  // A second start is a success without effect; the new ports are not looked at.
  if (r->server_thread.joinable()) return 1;
  // Checked before the cast to 16 bits, which would turn 65536 into 0 and so into "any free port".
  if (http_port > 65535 || ssdp_port > 65535) {
    dlna_logf("[DLNA] DLNA_Start: bad port %u / %u", http_port, ssdp_port);
    return 0;
  }
  uint32_t ip = r->advertise_ip ? r->advertise_ip : learn_local_ip();
  copy_trunc(r->local_ip, sizeof r->local_ip, NetAddr_FormatIpv4(ip).c_str());

  std::string err;
  r->http_socket = Net_TcpListen(0, (uint16_t)http_port, 8, &err);
  if (r->http_socket == NET_INVALID) {
    dlna_logf("[DLNA] HTTP listener on port %u failed: %s - renderer not started", http_port, err.c_str());
    return 0;
  }
  NetAddr bound{};
  // With port 0 the system picks the port, so the real one is read back before it is stored and
  // announced.
  if (Net_LocalAddr(r->http_socket, &bound)) http_port = bound.port;
  r->http_port.store(http_port);
  r->ssdp_port.store(ssdp_port);
  // Opened after the address and ports are stored. A failure here does not stop the start: the
  // server thread then runs with the HTTP listener alone.
  if (ssdp_port != 0) r->ssdp_socket = dlna::ssdp_open(r);

  if (!NetWaker_Open(&r->waker) || !NetWaker_Open(&r->stop_waker)) {
    NetWaker_Close(&r->waker);
    dlna_logf("[DLNA] CreateThread failed (no wake-up pipe)");
  } else {
    // Must be set before the thread exists, or its loop could find 0 and end at once.
    r->running.store(1);
    try {
      r->server_thread = std::thread(dlna::server_thread_proc, r);
    } catch (const std::system_error&) {
      dlna_logf("[DLNA] CreateThread failed");
    }
    if (r->server_thread.joinable()) {
      try {
        r->gena_thread = std::thread(dlna::gena_thread_proc, r);
        return 1;
      } catch (const std::system_error&) {
        dlna_logf("[DLNA] CreateThread failed (event sender)");
      }
      // The server thread already runs although the event sender could not start, so it is stopped
      // as in DLNA_Stop. It closes both sockets and marks them invalid before the join returns.
      r->stopping.store(1);
      r->running.store(0);
      NetWaker_Signal(&r->waker);
      r->server_thread.join();
      // Cleared again so that a later DLNA_Start does not begin with its connections cut short.
      r->stopping.store(0);
    }
    r->running.store(0);
    NetWaker_Close(&r->waker);
    NetWaker_Close(&r->stop_waker);
  }
  Net_Close(r->http_socket);
  r->http_socket = NET_INVALID;
  Net_Close(r->ssdp_socket);
  r->ssdp_socket = NET_INVALID;
  return 0;
}

void DLNA_Stop(DLNARenderer* r) {
  if (!r) return;
  if (r->server_thread.joinable()) {
    {
      // The flag changes under the lock that belongs to gena_wake. A thread that tests it under
      // this lock cannot miss the notification between its test and its wait.
      std::lock_guard<std::mutex> lock(r->cs);
      r->stopping.store(1);
      r->gena_wake.notify_all();
    }
    // Cleared before the signal, so the server loop finds it at 0 when it wakes instead of waiting
    // for another tick.
    r->running.store(0);
    NetWaker_Signal(&r->waker);
    // Ends the reads of open connections at once; without it the join below could last for their
    // whole reading budget.
    NetWaker_Signal(&r->stop_waker);
    // The threads end their current requests and notification, say byebye
    // and close the sockets; the renderer is never freed under them.
    r->server_thread.join();
    if (r->gena_thread.joinable()) r->gena_thread.join();
    // The wakers are closed only after both joins, since the threads wait on them and signal them
    // until they end.
    NetWaker_Close(&r->waker);
    NetWaker_Close(&r->stop_waker);
    r->stopping.store(0);
  }
  if (r->http_socket != NET_INVALID) Net_Close(r->http_socket);
  if (r->ssdp_socket != NET_INVALID) Net_Close(r->ssdp_socket);
  r->http_socket = r->ssdp_socket = NET_INVALID;
}

void DLNA_Destroy(DLNARenderer* r) {
  if (!r) return;
  DLNA_Stop(r);
  r->magic = 0;
  delete r;
}

int DLNA_PollEvents(DLNARenderer* r, DLNAEvent* out) {
  if (!out) return 0;
  std::memset(out, 0, sizeof *out);
  if (!r) return 0;
  std::lock_guard<std::mutex> lock(r->cs);
  // One event for each call, the first pending one in this order. Requests are flags, not a queue:
  // two volume changes between polls give one VOLUME event with the later value.
  if (r->pending_play) {
    r->pending_play = 0;
    out->type = DLNA_EVENT_PLAY;
    copy_trunc(out->uri, sizeof out->uri, r->pending_uri);
    out->from_loopback = r->pending_uri_from_loopback;
  } else if (r->pending_stop) {
    r->pending_stop = 0;
    out->type = DLNA_EVENT_STOP;
  } else if (r->pending_pause) {
    r->pending_pause = 0;
    out->type = DLNA_EVENT_PAUSE;
  } else if (r->pending_seek) {
    r->pending_seek = 0;
    out->type = DLNA_EVENT_SEEK;
    out->seek_ms = r->pending_seek_ms;
  } else if (r->pending_volume >= 0) {
    out->type = DLNA_EVENT_VOLUME;
    out->volume = r->pending_volume;
    // Here -1 means nothing is pending, because 0 is a valid volume.
    r->pending_volume = -1;
  } else if (r->pending_info) {
    r->pending_info = 0;
    out->type = DLNA_EVENT_INFO;
    copy_trunc(out->title, sizeof out->title, r->title);
    copy_trunc(out->artist, sizeof out->artist, r->artist);
  } else if (r->pending_art) {
    r->pending_art = 0;
    out->type = DLNA_EVENT_ART;
    copy_trunc(out->art_uri, sizeof out->art_uri, r->album_art_uri);
    out->from_loopback = r->album_art_from_loopback;
  } else {
    return 0;
  }
  return 1;
}

void DLNA_SetTransportState(DLNARenderer* r, const char* state) {
  if (!r || r->magic != kDlnaMagic || !state) return;
  std::lock_guard<std::mutex> lock(r->cs);
  char cut[sizeof r->transport_state];
  // The new state is cut to the field's size before the comparison. An over-long state would
  // otherwise differ from its stored form on every call and be announced each time.
  copy_trunc(cut, sizeof cut, state);
  if (std::strcmp(cut, r->transport_state) == 0) return;
  dlna_logf("[DLNA] TransportState changed: %s -> %s", r->transport_state, cut);
  copy_trunc(r->transport_state, sizeof r->transport_state, cut);
  dlna::mark_notify_locked(r);
  r->gena_need_resend = 1;
}

void DLNA_SetDuration(DLNARenderer* r, int64_t duration_ms) {
  if (!r) return;
  std::lock_guard<std::mutex> lock(r->cs);
  int64_t old = r->duration_ms;
  // The distance in unsigned arithmetic: exact for any two int64 values.
  uint64_t diff = duration_ms >= old ? (uint64_t)duration_ms - (uint64_t)old : (uint64_t)old - (uint64_t)duration_ms;
  // Compared with the stored length, so small steps add up: from 200000 ms, 200600 is ignored and
  // 201000 is taken.
  if (diff < 1000) return;
  // No evented variable carries the length: a growing stream's estimate
  // must not send the same LastChange every second.
  r->duration_ms = duration_ms;
}

namespace {

// One field read under the renderer lock; `none` for a null renderer.
template <typename T>
T locked_read(DLNARenderer* r, T DLNARenderer::*field, T none) {
  if (!r) return none;
  // The value is copied out before the lock is released, so a 64-bit field is never read
  // half-written.
  std::lock_guard<std::mutex> lock(r->cs);
  return r->*field;
}

}  // namespace

int64_t DLNA_GetDuration(DLNARenderer* r) { return locked_read(r, &DLNARenderer::duration_ms, (int64_t)0); }

int64_t DLNA_GetSourceDuration(DLNARenderer* r) { return locked_read(r, &DLNARenderer::didl_duration_ms, (int64_t)0); }

void DLNA_SetPosition(DLNARenderer* r, int64_t position_ms) {
  if (!r) return;
  std::lock_guard<std::mutex> lock(r->cs);
  r->position_ms = position_ms;
}

void DLNA_SetVolume(DLNARenderer* r, int volume) {
  if (!r) return;
  if (volume < 0) volume = 0;
  if (volume > 100) volume = 100;
  std::lock_guard<std::mutex> lock(r->cs);
  // The core calls this each frame, so an unchanged volume must end here or every frame would
  // raise a VOLUME event.
  if (volume == r->volume) return;
  r->volume = volume;
  r->pending_volume = volume;
}

void DLNA_SetMute(DLNARenderer* r, int mute) {
  if (!r) return;
  // Reduced to 0 or 1 first, so that 1 followed by 5 is not taken for a change.
  mute = mute ? 1 : 0;
  std::lock_guard<std::mutex> lock(r->cs);
  if (mute == r->mute) return;
  r->mute = mute;
  dlna::mark_notify_locked(r);
}

int DLNA_GetMute(DLNARenderer* r) { return locked_read(r, &DLNARenderer::mute, 0); }

void DLNA_SetCurrentURI(DLNARenderer* r, const char* uri) {
  if (!r) return;
  std::lock_guard<std::mutex> lock(r->cs);
  copy_trunc(r->current_uri, sizeof r->current_uri, uri ? uri : "");
}

int DLNA_AdvanceToNext(DLNARenderer* r) {
  if (!r) return 0;
  std::lock_guard<std::mutex> lock(r->cs);
  return dlna::advance_to_next_locked(r) ? 1 : 0;
}

void DLNA_Touch(DLNARenderer* r) {
  if (!r || r->magic != kDlnaMagic) return;
  std::lock_guard<std::mutex> lock(r->cs);
  // Only asks for the state to be sent again; unlike the setters for state and mute, it marks no
  // change.
  r->gena_need_resend = 1;
}

const char* DLNA_GetLocalIP(DLNARenderer* r) { return r ? r->local_ip : "127.0.0.1"; }

unsigned DLNA_GetHTTPPort(DLNARenderer* r) { return r ? r->http_port.load() : 8989; }

namespace {

// FNV-1a: each byte is XORed in before the multiplication, and the unsigned product wraps modulo
// 2^64 by design.
uint64_t fnv1a64(const std::string& s, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// Spreads each input bit over the whole word. Every step can be reversed, so two different hashes
// never become equal here.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string first_line_of(const char* path) {
  std::ifstream f(path);
  std::string line;
  // An unreadable or empty file gives an empty string, which the caller takes as a sign to try the
  // next source.
  if (!f || !std::getline(f, line)) return {};
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  return line;
}

}  // namespace

int DLNA_MakeDeviceUdn(const char* program_folder, const char* machine_id_path, char* out, size_t size) {
  if (!out || size == 0) return 0;
  std::string id;
  // A given path replaces both system files. If it yields nothing, the next source is the host
  // name, not /etc/machine-id.
  if (machine_id_path) {
    id = first_line_of(machine_id_path);
  } else {
    id = first_line_of("/etc/machine-id");
    if (id.empty()) id = first_line_of("/var/lib/dbus/machine-id");
  }
  if (id.empty()) {
    char host[256] = {0};
    // The array starts zeroed and its last byte is never offered, so the name is terminated even
    // when it is cut.
    if (gethostname(host, sizeof host - 1) == 0) id = std::string("host:") + host;
  }
  // The line breaks keep the parts apart, so "ab" with "c" and "a" with "bc" give different keys.
  // Any change to this text changes the UDN, and control points would then see a new device.
  std::string key = "sonaveil-dlna\n" + id + "\n" + (program_folder ? program_folder : "");
  uint64_t hi = mix64(fnv1a64(key, 0xCBF29CE484222325ull));
  // The second half hashes the same key from another start value, the first one with its 32-bit
  // halves swapped, and mixes in `hi`.
  uint64_t lo = mix64(fnv1a64(key, 0x84222325CBF29CE4ull) ^ hi);
  unsigned char b[16];
  for (int i = 0; i < 8; i++) {
    // Highest byte first, whatever the machine's byte order: i = 0 shifts by 56 and i = 7 by 0.
    b[i] = (unsigned char)(hi >> (56 - 8 * i));
    b[8 + i] = (unsigned char)(lo >> (56 - 8 * i));
  }
  // Only the upper four bits are replaced: 0x3A becomes 0x8A. In b[8] below it is the upper two,
  // so 0xC5 becomes 0x85.
  b[6] = (unsigned char)((b[6] & 0x0F) | 0x80);  // version 8: a name-based UUID of our own hashing
  b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);  // RFC variant
  // The 5 characters of "uuid:", the 36 of the UUID and the NUL make the 42 bytes that `out`
  // needs.
  std::snprintf(out, size, "uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return 1;
}
