// The UPnP/DLNA media renderer: phones and control points on the local
// network find it by SSDP, read its descriptions, drive it with SOAP actions
// and subscribe to its GENA events, all on one server thread.
//
// Contract:
// - The core creates one renderer at start-up (DLNA_Create with the player's
//   friendly name and the UDN from DLNA_MakeDeviceUdn), starts it
//   (DLNA_Start with 8989 and 1900), and at teardown stops and destroys it
//   (DLNA_Stop, DLNA_Destroy) after the stream and cover work that reports to
//   it (dlna_stream.h, dlna_covers.h) is destroyed. Every call accepts a null
//   renderer and then does nothing and returns 0, null or the stated default.
// - Each frame the core calls DLNA_PollEvents until it returns 0 (at most 16
//   times), DLNA_SetVolume with the player's volume, DLNA_SetDuration and
//   DLNA_SetPosition while a DLNA stream plays, DLNA_SetTransportState with
//   what really happened ("PLAYING", "PAUSED_PLAYBACK", "STOPPED") and
//   DLNA_Touch every 20 s of a playing stream. A PLAY event's `uri` goes
//   whole to DlnaStream_Start (never through a shorter field).
// - Control requests never touch playback: they set pending requests inside
//   the renderer. The core's frame loop drains them with DLNA_PollEvents (at
//   most 16 per frame) and reports what really happens through the setters
//   (transport state, duration, position, volume); the renderer answers
//   control points with those values and announces changes by GENA events.
// - Threads: all calls come from the core's main thread, except
//   DLNA_SetTransportState, which the stream download thread may also call
//   (dlna_stream.h). Every call is a short critical section under the
//   renderer lock; none blocks on the network. Inside, the server thread
//   answers SSDP and accepts connections, each served on a thread of its
//   own (at most 16 at once, each within its reading budget), and a sender
//   thread delivers the event notifications with short connect and send
//   limits, so a slow peer or a dead subscriber holds up no one else.
// - Peers: SSDP, descriptions, control and eventing serve only peers in the
//   loopback, private and link-local ranges (NetAddr_IsLanPeer). Event
//   callbacks go only to the subscriber's own address.
// - The renderer refuses: media URIs other than http and https, URIs longer
//   than 1023 bytes (never cut), unknown actions (UPnP error 401), seek units
//   other than REL_TIME / ABS_TIME (710), missing or malformed arguments
//   (402), SetAVTransportURI without a usable URI (716), Next without a
//   queued item and Previous (701), request bodies over 64 KiB (HTTP 413),
//   event callbacks to a host other than the subscriber or outside ports
//   1..65535, renewals and cancellations without the subscription's own SID
//   (HTTP 412), and requests that carry an Origin (a web page) or a Host
//   that is not an address (HTTP 403). The action is named by the
//   SOAPACTION header alone.
// - URLs that a peer other than this machine named are fetched with
//   refuse_loopback (DLNAEvent::from_loopback is 0): never from this
//   machine's own services.
#pragma once

#include <cstddef>
#include <cstdint>

struct DLNARenderer;

enum DLNAEventType {
  DLNA_EVENT_NONE = 0,
  DLNA_EVENT_PLAY = 1,      // SetAVTransportURI with a usable URL, Play
  DLNA_EVENT_STOP = 2,      // Stop, UNSUBSCRIBE of AVTransport
  DLNA_EVENT_PAUSE = 3,     // Pause
  DLNA_EVENT_SEEK = 4,      // Seek
  DLNA_EVENT_VOLUME = 5,    // SetVolume, DLNA_SetVolume
  DLNA_EVENT_NEXT = 6,      // never produced
  DLNA_EVENT_PREVIOUS = 7,  // never produced
  DLNA_EVENT_ART = 8,       // SetAVTransportURI (cover URL, empty when none)
  DLNA_EVENT_INFO = 9,      // SetAVTransportURI with a title or an artist
};

// One request for the core; fields the type does not use are zero.
struct DLNAEvent {
  DLNAEventType type;
  char uri[1024];      // PLAY: media URL (whole; longer URLs are refused upstream)
  char art_uri[1024];  // ART: cover URL
  char title[256];     // INFO
  char artist[256];    // INFO
  int volume;          // VOLUME: 0..100
  int64_t seek_ms;     // SEEK: target position in ms
  // PLAY, ART: 1 when the control point that named the URL is on this
  // machine. URLs from other peers must not be fetched from this machine's
  // own (loopback) services, redirects included.
  int from_loopback;
};

// Protocol timings; the defaults are the product's. Tests shorten them.
struct DlnaTimings {
  int loop_tick_ms = 1000;        // longest wait of the server loop
  int read_total_ms = 5000;       // reading budget of one request
  int read_quiet_ms = 1000;       // silence that ends a request without a head
  int notify_timeout_ms = 3000;   // answer wait of one NOTIFY
  int notify_connect_ms = 2000;   // connect and send limit of one NOTIFY
  int gena_periodic_ms = 20000;   // state sent again after this much quiet
  int gena_resend_ms = 5000;      // spacing of a repeated state change
  int gena_lifetime_ms = 300000;  // subscription lifetime ("Second-300")
  int alive_min_ms = 25000;       // SSDP alive bursts every min..min+spread
  int alive_spread_ms = 5000;
};

DLNARenderer* DLNA_Create(const char* friendly_name, const char* uuid);
// Before DLNA_Start only.
void DLNA_SetTimings(DLNARenderer* r, const DlnaTimings* t);
// Before DLNA_Start only: the dotted IPv4 address to announce and to join the
// multicast group on, instead of the one the routing table suggests.
void DLNA_SetAdvertiseAddress(DLNARenderer* r, const char* ip);

// Binds the HTTP listener on `http_port` (0: any free port; read it back
// with DLNA_GetHTTPPort) and the SSDP socket on `ssdp_port` (0: no SSDP,
// for tests that must not announce), then starts the server thread.
// 1 on success; 0 with a log line when the listener cannot be bound or the
// thread cannot be started (the renderer then stays usable for the setters,
// getters and DLNA_PollEvents).
int DLNA_Start(DLNARenderer* r, unsigned http_port, unsigned ssdp_port);
// Says ssdp:byebye, stops the server thread and joins it (however long its
// current request or notification takes), closes both sockets.
void DLNA_Stop(DLNARenderer* r);
void DLNA_Destroy(DLNARenderer* r);

// The most urgent pending request (PLAY, STOP, PAUSE, SEEK, VOLUME, INFO,
// ART in that order) into *out and 1; 0 with *out cleared when none.
int DLNA_PollEvents(DLNARenderer* r, DLNAEvent* out);

void DLNA_SetTransportState(DLNARenderer* r, const char* state);
void DLNA_SetDuration(DLNARenderer* r, int64_t duration_ms);
int64_t DLNA_GetDuration(DLNARenderer* r);
int64_t DLNA_GetSourceDuration(DLNARenderer* r);
void DLNA_SetPosition(DLNARenderer* r, int64_t position_ms);
void DLNA_SetVolume(DLNARenderer* r, int volume);
void DLNA_SetMute(DLNARenderer* r, int mute);
int DLNA_GetMute(DLNARenderer* r);
void DLNA_SetCurrentURI(DLNARenderer* r, const char* uri);
void DLNA_Touch(DLNARenderer* r);
// At the natural end of the current item: when a control point queued the
// next one (SetNextAVTransportURI), it becomes current and its PLAY (with
// INFO and ART) events follow; 1 then, 0 when nothing was queued.
int DLNA_AdvanceToNext(DLNARenderer* r);
// "127.0.0.1" for a null renderer; the pointer stays valid while the
// renderer lives and the address is fixed once DLNA_Start returned.
const char* DLNA_GetLocalIP(DLNARenderer* r);
unsigned DLNA_GetHTTPPort(DLNARenderer* r);

// The device UDN: "uuid:" and a name-based UUID of this machine's id
// (`machine_id_path`, NULL for /etc/machine-id, then /var/lib/dbus/machine-id)
// and the program folder, so it stays the same for one installation and
// differs between machines and installations. Without a machine id the UDN
// depends on the host name and the folder alone. 1 when `out` was written
// (it needs 42 bytes).
int DLNA_MakeDeviceUdn(const char* program_folder, const char* machine_id_path, char* out, size_t size);
