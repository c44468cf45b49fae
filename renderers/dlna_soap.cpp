// SOAP control actions of AVTransport, RenderingControl and
// ConnectionManager. Actions only record requests for the core and report
// what the core last stored; they never touch playback.
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>

#include "renderers/dlna_renderer_internal.h"
#include "renderers/dlna_text.h"

namespace dlna {

// The header declares this array with the same fixed size of 22, so adding or removing an entry
// means changing both numbers. With too few entries the tail would be filled with null pointers,
// which sink_protocol_list would then append as text.
const char* const kSinkProtocols[22] = {
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3",
    "http-get:*:audio/mpeg:*",
    "http-get:*:audio/x-mpeg:*",
    "http-get:*:audio/x-scpls:*",
    "http-get:*:audio/L16;rate=44100;channels=2:*",
    "http-get:*:audio/wav:*",
    "http-get:*:audio/x-wav:*",
    "http-get:*:audio/flac:*",
    "http-get:*:audio/x-flac:*",
    "http-get:*:audio/mp4:*",
    "http-get:*:audio/aac:*",
    "http-get:*:audio/x-aac:*",
    "http-get:*:audio/x-m4a:*",
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE",
    "http-get:*:audio/x-ms-wma:*",
    "http-get:*:audio/ogg:*",
    "http-get:*:audio/x-ogg:*",
    "http-get:*:audio/aiff:*",
    "http-get:*:audio/x-aiff:*",
    "http-get:*:audio/alac:*",
    "http-get:*:audio/*:*",
    "*",
};

// The comma goes in front of each entry but the first, so the list has none at either end. No
// entry holds a comma or a character that XML reserves, which lets get_protocol_info put the
// result into its answer unescaped.
std::string sink_protocol_list() {
  std::string out;
  for (const char* p : kSinkProtocols) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// has_uri counts only in the STOPPED state. States not named here, such as TRANSITIONING or an
// empty one, get "Play". The results are string literals, so a caller may keep the pointer after
// it releases the lock that guarded the state.
const char* transport_actions(const char* state, bool has_uri) {
  if (std::strcmp(state, "STOPPED") == 0) return has_uri ? "Play,Stop,Seek" : "Play";
  if (std::strcmp(state, "PLAYING") == 0) return "Pause,Stop,Seek";
  if (std::strcmp(state, "PAUSED_PLAYBACK") == 0) return "Play,Stop,Seek";
  return "Play";
}

// Matches a lower-case word anywhere in the path, so control and event paths can share it. A null
// or unknown path gives DLNA_SVC_NONE, which handle_soap turns into fault 401.
DlnaService service_of_path(const char* path) {
  if (!path) return DLNA_SVC_NONE;
  if (std::strstr(path, "avtransport")) return DLNA_SVC_AVT;
  if (std::strstr(path, "renderingcontrol")) return DLNA_SVC_RC;
  if (std::strstr(path, "connectionmanager")) return DLNA_SVC_CM;
  return DLNA_SVC_NONE;
}

std::string soap_action_name(const char* request) {
  // Only the SOAPACTION header names the action: text in the body (which a
  // page on another site can fill freely) never does.
  std::string v;
  if (!request_header(request, "SOAPACTION", &v)) return {};
  size_t hash = v.find('#');
  if (hash == std::string::npos) return {};
  // For "urn:x#Play" with its quotes, '#' is at 6 and the closing quote at 11, so 11 - 6 - 1 = 4
  // characters are taken: Play. Without a closing quote find returns npos, the count becomes huge,
  // and substr stops at the end of the value.
  std::string name = v.substr(hash + 1, v.find('"', hash + 1) - hash - 1);
  if (name.size() > 255) name.resize(255);
  return name;
}

namespace {

constexpr const char* kAvt = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRcs = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr const char* kCms = "urn:schemas-upnp-org:service:ConnectionManager:1";

// DIDL-Lite as control points send it, escaped inside the SOAP body, runs to
// several KiB; the working copy holds the decoded document.
constexpr size_t kDidlMax = 16384;

// The inner text is inserted as it is, so whatever came from a control point has to be XML-escaped
// before it gets here.
std::string envelope(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>";
}

// The text goes into errorDescription beside the number. A new fault code used by an action needs
// a case here, or it is reported as "Action Failed".
const char* upnp_error_text(int code) {
  switch (code) {
    case 401: return "Invalid Action";
    case 402: return "Invalid Args";
    case 710: return "Seek mode not supported";
    case 711: return "Illegal seek target";
    case 701: return "Transition not available";
    case 702: return "Incompatible directions";
    case 706: return "Invalid connection reference";
    case 716: return "Resource not found";
    default: return "Action Failed";
  }
}

// What one request carries through its action. An action ends by setting either element or fault.
// The pointers are borrowed from the caller of handle_soap, so they hold only for the duration of
// that call.
struct Ctx {
  DLNARenderer* r;
  const char* path;
  const char* body;
  std::string element;  // the response element, or empty
  // A UPnP error code, 0 for success. Any other value makes handle_soap ignore element and answer
  // with HTTP 500.
  int fault = 0;
  uint32_t peer_ip = 0;
};

// A self-closed element for actions that return no values. The name is not escaped; the callers
// pass literals.
std::string empty_response(const char* action, const char* ns) {
  return strf("<u:%sResponse xmlns:u=\"%s\"/>", action, ns);
}

// If s is shorter than the prefix, its terminating zero differs from the prefix character and ends
// the loop, so nothing past the end of s is read.
bool starts_ci(const char* s, const char* prefix) {
  for (; *prefix; s++, prefix++) {
    if (std::tolower((unsigned char)*s) != std::tolower((unsigned char)*prefix)) return false;
  }
  return true;
}

bool is_http_url(const char* s) { return starts_ci(s, "http://") || starts_ci(s, "https://"); }

// Declared ahead because connection_complete uses it before its definition further down.
long parse_unsigned(const char* s);

// Drops an incomplete UTF-8 sequence left at the end of a cut text.
void trim_utf8_tail(char* s) {
  size_t n = std::strlen(s);
  size_t i = n;
  while (i > 0 && ((unsigned char)s[i - 1] & 0xC0) == 0x80) i--;
  // Text that is empty or holds nothing but continuation bytes has no lead byte to judge, and is
  // left unchanged.
  if (i == 0) return;
  // The byte before i is now the lead byte of the last character. For 'a' 'b' E2 82, n is 4 and i
  // is 3: E2 needs 3 bytes but only 4 - 2 = 2 are there, so the text is ended at index 2 and "ab"
  // remains. A complete last character is kept.
  unsigned char lead = (unsigned char)s[i - 1];
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead >= 0x80 && n - (i - 1) < need) s[i - 1] = 0;
}

// Reads a display text or a short argument. The result is terminated in every case and empty when
// the tag is missing. A value too long for the buffer is kept in its shortened form, unlike URLs,
// where a shortened one would point elsewhere.
void text_field(const char* xml, const char* tag, char* out, size_t size) {
  bool cut = false;
  out[0] = 0;
  if (!extract_xml_text(xml, tag, out, size, &cut)) out[0] = 0;
  if (cut) trim_utf8_tail(out);
}

// A URL found by `find` is usable only when it fits the 1024-byte fields whole.
bool fits(const char* url) { return std::strlen(url) < 1024; }

// The cover, title and artist of a DIDL-Lite document, logged as found.
void read_item_metadata(const char* meta, DlnaItem* it) {
  char art[kResUrlMax] = {0};
  bool art_cut = false;
  // Three places are tried in turn: an attribute of a self-closing element, the text of an
  // albumArtURI element, then an attribute in general. An empty or overlong URL counts as not
  // found, so the next place still gets its chance. If all fail, art_uri stays empty.
  if (extract_xml_selfclosing_attr(meta, "albumArtURI", art, sizeof art) && art[0] && fits(art)) {
    dlna_logf("[DLNA-SOAP] SetAVTransportURI: albumArtURI from res attr: %s", redact_urls(art).c_str());
    it->art_uri = art;
  } else if (extract_xml_text(meta, "albumArtURI", art, sizeof art, &art_cut) && !art_cut && art[0] && fits(art)) {
    dlna_logf("[DLNA-SOAP] SetAVTransportURI: albumArtURI in metadata: %s", redact_urls(art).c_str());
    it->art_uri = art;
  } else if (extract_xml_attr(meta, "albumArtURI", art, sizeof art) && art[0] && fits(art)) {
    dlna_logf("[DLNA-SOAP] SetAVTransportURI: albumArtURI from upnp attr: %s", redact_urls(art).c_str());
    it->art_uri = art;
  }
  char title[256] = {0};
  char artist[256] = {0};
  text_field(meta, "title", title, sizeof title);
  dlna_logf("[DLNA] SetAVTransportURI: title: %s", title);
  // The artist is the first non-empty one of creator, artist and albumArtist. Each try overwrites
  // the same buffer, and text_field empties it on failure, so nothing is carried over from an
  // earlier try.
  text_field(meta, "creator", artist, sizeof artist);
  if (artist[0]) {
    dlna_logf("[DLNA] SetAVTransportURI: creator: %s", artist);
  } else {
    text_field(meta, "artist", artist, sizeof artist);
    if (artist[0]) {
      dlna_logf("[DLNA] SetAVTransportURI: artist: %s", artist);
    } else {
      text_field(meta, "albumArtist", artist, sizeof artist);
      if (artist[0]) dlna_logf("[DLNA] SetAVTransportURI: albumArtist: %s", artist);
    }
  }
  it->title = title;
  it->artist = artist;
}

// The stored form of a whole document (a cut one would reach control points
// as broken XML) and its duration attribute.
void keep_metadata(const char* meta, bool have_meta, bool meta_cut, DlnaItem* it) {
  // Cleared first, so that the early return below leaves an item without metadata instead of an
  // old value. When the document was cut, the title, artist and cover that read_item_metadata
  // found are still kept in the item.
  it->meta_escaped.clear();
  it->didl_duration_ms = 0;
  if (!have_meta || meta_cut) return;
  it->meta_escaped = xml_escape(meta);
  char dur[64] = {0};
  // A missing attribute, a text that does not parse and a zero length all end up as a stored
  // duration of 0.
  int64_t ms = extract_xml_attr(meta, "duration", dur, sizeof dur) ? parse_duration_to_ms(dur) : -1;
  it->didl_duration_ms = ms > 0 ? ms : 0;
  if (ms > 0) dlna_logf("[DLNA-SOAP] DIDL duration: %s -> %lld ms", dur, (long long)ms);
}

// Looks for a playable URL in falling order of trust: CurrentURI, the res element of the metadata,
// the rest of the metadata, a res element in the body, NextURI, then the whole body. Each step
// runs only while uri is still empty. The item is built completely before the lock is taken, so a
// request that fails changes nothing in the renderer.
void set_av_transport_uri(Ctx& c) {
  DLNARenderer* r = c.r;
  const char* body = c.body;
  char uri[1024] = {0};
  bool cut = false;
  extract_xml_text(body, "CurrentURI", uri, sizeof uri, &cut);
  // A shortened URL would name a different resource, so it is treated as missing and the later
  // sources are tried.
  if (cut) {
    dlna_logf("[DLNA-SOAP] SetAVTransportURI: CurrentURI longer than 1023 bytes, refused");
    uri[0] = 0;
  }
  dlna_logf("[DLNA-SOAP] SetAVTransportURI: raw CurrentURI: %s", uri[0] ? redact_urls(uri).c_str() : "(empty)");
  if (uri[0] && !is_http_url(uri)) {
    const char* colon = std::strchr(uri, ':');
    int scheme_len = colon ? (int)(colon - uri) : 0;
    dlna_logf("[DLNA] SetAVTransportURI: non-http scheme, trying metadata: %.*s:", scheme_len > 16 ? 16 : scheme_len,
              uri);
    uri[0] = 0;
  }
  dlna_logf("[DLNA] SetAVTransportURI SOAP body: %.2048s", redact_urls(body).c_str());

  // Static storage keeps the 16 KiB buffer off the stack, and thread_local gives each connection
  // thread its own, so requests served side by side do not overwrite each other. The contents
  // outlive the call, which is why later steps check have_meta before they use them.
  static thread_local char meta[kDidlMax];
  bool meta_cut = false;
  int have_meta = extract_xml_text(body, "CurrentURIMetaData", meta, sizeof meta, &meta_cut) && meta[0];
  DlnaItem it;
  static thread_local char res[kResUrlMax];
  if (have_meta) {
    dlna_logf("[DLNA-SOAP] SetAVTransportURI: metadata found, len=%zu%s", std::strlen(meta), meta_cut ? " (cut)" : "");
    dlna_logf("[DLNA-SOAP] Metadata raw (first 500): %.500s", redact_urls(meta).c_str());
    if (extract_res_url(meta, res)) {
      dlna_logf("[DLNA-SOAP] SetAVTransportURI: res in metadata: %s", redact_urls(res).c_str());
      // The res URL only fills a gap; a usable CurrentURI is never replaced by it.
      if (!uri[0]) extract_http_url(res, uri);
    }
    read_item_metadata(meta, &it);
  } else {
    dlna_logf("[DLNA-SOAP] SetAVTransportURI: no CurrentURIMetaData (body first=%.200s)", redact_urls(body).c_str());
  }

  // No res element gave a URL, so the metadata is searched as plain text.
  if (!uri[0] && have_meta) extract_http_url(meta, uri);
  if (!uri[0] && extract_res_url(body, res)) {
    dlna_logf("[DLNA] SetAVTransportURI: res element: %s", redact_urls(res).c_str());
    extract_http_url(res, uri);
  }
  // Some requests may carry the address under NextURI only; a cut value is skipped here as well.
  if (!uri[0]) {
    char next[1024] = {0};
    bool ncut = false;
    if (extract_xml_text(body, "NextURI", next, sizeof next, &ncut) && !ncut) extract_http_url(next, uri);
  }
  if (!uri[0]) extract_http_url(body, uri);
  if (!uri[0]) {
    dlna_logf("[DLNA-SOAP] SetAVTransportURI: no URI found (body_len=%d first=%.160s)", (int)std::strlen(body),
              redact_urls(body).c_str());
    dlna_logf("[DLNA] Metadata was: found=%d title='%s' artist='%s'", have_meta, it.title.c_str(),
              it.artist.c_str());
    // The current item and its playback stay as they were.
    c.fault = 716;
    return;
  }
  it.uri = uri;
  it.from_loopback = (c.peer_ip >> 24) == 127;
  keep_metadata(meta, have_meta, meta_cut, &it);
  {
    // make_current_locked needs the lock. Parsing, escaping and logging stay outside it, so other
    // threads wait only for the state change itself.
    std::lock_guard<std::mutex> lock(r->cs);
    make_current_locked(r, it);
  }
  dlna_logf("[DLNA-SOAP] SetAVTransportURI OK: %s", redact_urls(uri).c_str());
  dlna_logf("[DLNA-SOAP] Extracted: title='%s' artist='%s' art_uri='%s'", it.title.c_str(), it.artist.c_str(),
            redact_urls(it.art_uri.c_str()).c_str());
  c.element = empty_response("SetAVTransportURI", kAvt);
}

// The item to play when the current one ends (an empty NextURI clears it).
void set_next_av_transport_uri(Ctx& c) {
  DLNARenderer* r = c.r;
  char uri[1024] = {0};
  bool cut = false;
  // A missing tag counts the same as an empty one. Clearing resets the item and its flag under one
  // lock, so no reader sees has_next set for an emptied item.
  if (!extract_xml_text(c.body, "NextURI", uri, sizeof uri, &cut) || !uri[0]) {
    std::lock_guard<std::mutex> lock(r->cs);
    r->next_item = DlnaItem{};
    r->has_next = 0;
    dlna_logf("[DLNA-SOAP] SetNextAVTransportURI: next item cleared");
    c.element = empty_response("SetNextAVTransportURI", kAvt);
    return;
  }
  static thread_local char meta[kDidlMax];
  bool meta_cut = false;
  int have_meta = extract_xml_text(c.body, "NextURIMetaData", meta, sizeof meta, &meta_cut) && meta[0];
  // The fallback is narrower than in set_av_transport_uri: apart from NextURI itself, only a res
  // element in the metadata is accepted.
  if (cut || !is_http_url(uri)) {
    uri[0] = 0;
    static thread_local char res[kResUrlMax];
    if (have_meta && extract_res_url(meta, res)) extract_http_url(res, uri);
  }
  if (!uri[0]) {
    dlna_logf("[DLNA-SOAP] SetNextAVTransportURI: no usable URI");
    // An item queued earlier stays queued, since next_item has not been touched yet.
    c.fault = 716;
    return;
  }
  DlnaItem it;
  it.uri = uri;
  it.from_loopback = (c.peer_ip >> 24) == 127;
  if (have_meta) read_item_metadata(meta, &it);
  keep_metadata(meta, have_meta, meta_cut, &it);
  {
    std::lock_guard<std::mutex> lock(r->cs);
    // There is a single slot, so a second call replaces the item queued before. Item and flag
    // change under the same lock.
    r->next_item = it;
    r->has_next = 1;
    mark_notify_locked(r);
  }
  dlna_logf("[DLNA-SOAP] SetNextAVTransportURI OK: %s", redact_urls(uri).c_str());
  c.element = empty_response("SetNextAVTransportURI", kAvt);
}

// Moves on at once instead of waiting for the current item to end. advance_to_next_locked must run
// under the lock, and its result decides between an answer and fault 701.
void next(Ctx& c) {
  bool moved;
  {
    std::lock_guard<std::mutex> lock(c.r->cs);
    moved = advance_to_next_locked(c.r);
  }
  if (!moved) {
    c.fault = 701;  // nothing queued
    return;
  }
  c.element = empty_response("Next", kAvt);
}

void previous(Ctx& c) { c.fault = 701; }  // the renderer keeps no history

void prepare_for_connection(Ctx& c) {
  char dir[32] = {0};
  text_field(c.body, "Direction", dir, sizeof dir);
  // The comparison is exact, case included. A missing Direction leaves dir empty and is refused
  // too.
  if (std::strcmp(dir, "Input") != 0) {
    c.fault = 702;  // a renderer only takes media in
    return;
  }
  // One connection, always there: its IDs are all 0.
  c.element = strf(
      "<u:PrepareForConnectionResponse xmlns:u=\"%s\"><ConnectionID>0</ConnectionID><AVTransportID>0</AVTransportID>"
      "<RcsID>0</RcsID></u:PrepareForConnectionResponse>",
      kCms);
}

void connection_complete(Ctx& c) {
  char id[32] = {0};
  text_field(c.body, "ConnectionID", id, sizeof id);
  // Only 0 passes, the one ID that PrepareForConnection hands out. A missing or malformed ID is
  // read as -1 and gets the same fault.
  if (parse_unsigned(id) != 0) {
    c.fault = 706;
    return;
  }
  c.element = empty_response("ConnectionComplete", kCms);
}

void play(Ctx& c) {
  char uri[1024];
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(c.r->cs);
    // Copied so that the log line after the lock still shows the item this request acted on, even
    // if another request changes it meanwhile.
    copy_trunc(uri, sizeof uri, c.r->current_uri);
    if (!uri[0]) {
      c.fault = 701;  // no media: nothing to play
      return;
    }
    // An item that plays, or is being started (SetAVTransportURI starts it,
    // and control points send Play a moment later), is not started again.
    const char* st = c.r->transport_state;
    // From STOPPED or PAUSED_PLAYBACK the first Play queues a start and sets TRANSITIONING; a
    // second one right after it finds that state and queues nothing. Both get the same successful
    // answer.
    if (std::strcmp(st, "PLAYING") != 0 && std::strcmp(st, "TRANSITIONING") != 0) {
      c.r->pending_play = 1;
      copy_trunc(c.r->transport_state, sizeof c.r->transport_state, "TRANSITIONING");
      queued = true;
    }
    // After Stop and then Play, before the core has picked anything up, only the play request is
    // left, so the later command wins.
    c.r->pending_stop = 0;  // overtaken either way
    c.r->pending_pause = 0;
  }
  dlna_logf("[DLNA-SOAP] Play action received, URI=%s%s", redact_urls(uri).c_str(), queued ? "" : " (already playing)");
  c.element = empty_response("Play", kAvt);
}

void pause(Ctx& c) {
  std::lock_guard<std::mutex> lock(c.r->cs);
  // An empty state means nothing was loaded, and is refused like STOPPED. Pausing during
  // TRANSITIONING is accepted.
  if (std::strcmp(c.r->transport_state, "STOPPED") == 0 || !c.r->transport_state[0]) {
    c.fault = 701;  // nothing plays: nothing to pause
    return;
  }
  copy_trunc(c.r->transport_state, sizeof c.r->transport_state, "PAUSED_PLAYBACK");
  mark_notify_locked(c.r);  // subscribers hear the new state now, not at the next periodic event
  // A play request still waiting is not withdrawn here, so both flags can be set at the same time.
  c.r->pending_pause = 1;
  c.element = empty_response("Pause", kAvt);
}

// Succeeds in every state, also when already stopped. Requests to play or pause that the core has
// not taken yet are withdrawn, otherwise they could start or change playback after the stop.
void stop(Ctx& c) {
  std::lock_guard<std::mutex> lock(c.r->cs);
  copy_trunc(c.r->transport_state, sizeof c.r->transport_state, "STOPPED");
  mark_notify_locked(c.r);
  c.r->pending_stop = 1;
  c.r->pending_play = 0;
  c.r->pending_pause = 0;
  c.element = empty_response("Stop", kAvt);
}

void get_transport_info(Ctx& c) {
  char state[32];
  {
    std::lock_guard<std::mutex> lock(c.r->cs);
    // An empty stored state is reported under its UPnP name. The copy lets the answer be formatted
    // after the lock is released.
    copy_trunc(state, sizeof state, c.r->transport_state[0] ? c.r->transport_state : "NO_MEDIA_PRESENT");
  }
  dlna_logf("[DLNA] GetTransportInfo: returning %s", state);
  c.element = strf(
      "<u:GetTransportInfoResponse xmlns:u=\"%s\"><CurrentTransportState>%s</CurrentTransportState>"
      "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>"
      "</u:GetTransportInfoResponse>",
      kAvt, state);
}

// One consistent view of the current and next item, ready to be placed into an answer. It is
// filled under a single lock, so URI, metadata and times belong to the same moment.
struct ItemSnapshot {
  std::string uri;  // escaped
  std::string meta;
  std::string next_uri;  // escaped
  std::string next_meta;
  char duration[32];
  char position[32];
};

ItemSnapshot snapshot(DLNARenderer* r) {
  ItemSnapshot s;
  std::lock_guard<std::mutex> lock(r->cs);
  s.uri = xml_escape(r->current_uri);
  // Stored already escaped, so it is copied as it is. Escaping it again would turn &lt; into
  // &amp;lt; and control points would no longer find a document in it.
  s.meta = r->current_uri_meta;
  // next_item means something only while has_next is set; otherwise both fields stay empty and the
  // answer shows no next item.
  if (r->has_next) {
    s.next_uri = xml_escape(r->next_item.uri.c_str());
    s.next_meta = r->next_item.meta_escaped;
  }
  format_duration_ms(r->duration_ms, s.duration, sizeof s.duration);
  format_duration_ms(r->position_ms, s.position, sizeof s.position);
  return s;
}

void get_position_info(Ctx& c) {
  ItemSnapshot s = snapshot(c.r);
  // The renderer presents each item as a single track, number 1, so the time within the track and
  // the absolute time are the same value, sent twice.
  c.element = strf("<u:GetPositionInfoResponse xmlns:u=\"%s\"><Track>1</Track><TrackDuration>%s</TrackDuration>", kAvt,
                   s.duration) +
              "<TrackMetaData>" + s.meta + "</TrackMetaData><TrackURI>" + s.uri + "</TrackURI>" +
              strf(
                  "<RelTime>%s</RelTime><AbsTime>%s</AbsTime><RelCount>0</RelCount><AbsCount>0</AbsCount>"
                  "</u:GetPositionInfoResponse>",
                  s.position, s.position);
}

void get_media_info(Ctx& c) {
  ItemSnapshot s = snapshot(c.r);
  // Without a current item the answer has zero tracks and the medium NONE, and a queued next item
  // is not mentioned.
  if (s.uri.empty()) {
    c.element = strf(
        "<u:GetMediaInfoResponse xmlns:u=\"%s\"><NrTracks>0</NrTracks><MediaDuration>00:00:00</MediaDuration>"
        "<CurrentURI></CurrentURI><CurrentURIMetaData></CurrentURIMetaData><NextURI></NextURI>"
        "<NextURIMetaData></NextURIMetaData><PlayMedium>NONE</PlayMedium><RecordMedium>NONE</RecordMedium>"
        "<WriteStatus>NOT_IMPLEMENTED</WriteStatus></u:GetMediaInfoResponse>",
        kAvt);
    return;
  }
  c.element = strf("<u:GetMediaInfoResponse xmlns:u=\"%s\"><NrTracks>1</NrTracks><MediaDuration>%s</MediaDuration>",
                   kAvt, s.duration) +
              "<CurrentURI>" + s.uri + "</CurrentURI><CurrentURIMetaData>" + s.meta +
              "</CurrentURIMetaData><NextURI>" + s.next_uri + "</NextURI><NextURIMetaData>" + s.next_meta +
              "</NextURIMetaData><PlayMedium>NETWORK</PlayMedium><RecordMedium>NOT_IMPLEMENTED</RecordMedium>"
              "<WriteStatus>NOT_IMPLEMENTED</WriteStatus></u:GetMediaInfoResponse>";
}

void get_current_transport_actions(Ctx& c) {
  const char* actions;
  {
    std::lock_guard<std::mutex> lock(c.r->cs);
    // State and URI are read under one lock, so the list cannot mix an old state with a new item.
    actions = transport_actions(c.r->transport_state, c.r->current_uri[0] != 0);
  }
  c.element = strf(
      "<u:GetCurrentTransportActionsResponse xmlns:u=\"%s\"><Actions>%s</Actions>"
      "</u:GetCurrentTransportActionsResponse>",
      kAvt, actions);
}

void seek(Ctx& c) {
  char unit[32] = {0};
  char target[64] = {0};
  text_field(c.body, "Unit", unit, sizeof unit);
  text_field(c.body, "Target", target, sizeof target);
  dlna_logf("[DLNA] Seek: unit=%s target=%s", unit, target);
  // The checks run from general to specific: no target is 402, a unit other than time is 710, and
  // a time that cannot be read is 711. Nothing is changed until all three have passed.
  if (!target[0]) {
    c.fault = 402;
    return;
  }
  // A missing unit is taken as a time. Both time units are handled alike because there is only one
  // track; TRACK_NR, for example, is refused.
  if (unit[0] && !starts_ci(unit, "REL_TIME") && !starts_ci(unit, "ABS_TIME")) {
    c.fault = 710;
    return;
  }
  int64_t ms = parse_duration_to_ms(target);
  if (ms < 0) {
    c.fault = 711;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(c.r->cs);
    // While this state lasts, a Play that follows the seek queues no new start. A second seek
    // before the core acts overwrites the position, so the last target counts.
    copy_trunc(c.r->transport_state, sizeof c.r->transport_state, "TRANSITIONING");
    c.r->pending_seek = 1;
    c.r->pending_seek_ms = ms;
  }
  dlna_logf("[DLNA] Seek to %lld ms", (long long)ms);
  c.element = empty_response("Seek", kAvt);
}

// A decimal number without sign (surrounding blanks allowed); -1 otherwise.
long parse_unsigned(const char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') s++;
  // Refuses an empty text and a leading sign, so "-5" gives -1 and never a negative value of its
  // own.
  if (!std::isdigit((unsigned char)*s)) return -1;
  long v = 0;
  while (std::isdigit((unsigned char)*s)) {
    v = v * 10 + (*s++ - '0');
    if (v > INT_MAX) v = INT_MAX;
  }
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') s++;
  // Anything after the number other than blanks makes it invalid: " 40 " gives 40, "40%" gives -1.
  return *s ? -1 : v;
}

void set_volume(Ctx& c) {
  char v[32] = {0};
  bool cut = false;
  long vol = -1;
  // A text too long for the buffer is not parsed, since its first digits would be a different
  // number. vol then keeps -1 and the request ends in fault 402.
  if (extract_xml_text(c.body, "DesiredVolume", v, sizeof v, &cut) && !cut) vol = parse_unsigned(v);
  if (vol < 0) {
    c.fault = 402;
    return;
  }
  // Too large a volume is lowered instead of refused: 250 becomes 100.
  if (vol > 100) vol = 100;
  dlna_logf("[DLNA] SetVolume: requested=%d", (int)vol);
  // Called without holding r->cs, as are the mute functions below.
  DLNA_SetVolume(c.r, (int)vol);
  c.element = empty_response("SetVolume", kRcs);
}

void get_volume(Ctx& c) {
  int vol;
  {
    std::lock_guard<std::mutex> lock(c.r->cs);
    vol = c.r->volume;
  }
  c.element =
      strf("<u:GetVolumeResponse xmlns:u=\"%s\"><CurrentVolume>%d</CurrentVolume></u:GetVolumeResponse>", kRcs, vol);
}

void get_mute(Ctx& c) {
  c.element = strf("<u:GetMuteResponse xmlns:u=\"%s\"><CurrentMute>%d</CurrentMute></u:GetMuteResponse>", kRcs,
                   DLNA_GetMute(c.r));
}

void set_mute(Ctx& c) {
  char v[32] = {0};
  if (!extract_xml_text(c.body, "DesiredMute", v, sizeof v) || !v[0]) {
    c.fault = 402;
    return;
  }
  // Only the first character decides: "1", "true" and "True" mute, any other text such as "0" or
  // "false" unmutes. An empty or missing value was refused above.
  DLNA_SetMute(c.r, (v[0] == 'T' || v[0] == 't' || v[0] == '1') ? 1 : 0);
  c.element = empty_response("SetMute", kRcs);
}

void get_protocol_info(Ctx& c) {
  // Source is empty because the renderer takes media in and offers none.
  c.element = strf("<u:GetProtocolInfoResponse xmlns:u=\"%s\"><Source></Source><Sink>", kCms) + sink_protocol_list() +
              "</Sink></u:GetProtocolInfoResponse>";
}

// One row of a service's action table. Exactly one of run and fixed is set; handle_soap calls run
// when it is there and otherwise wraps fixed in the response element.
struct Action {
  const char* name;
  void (*run)(Ctx&);
  const char* fixed;  // the whole answer of an action that reads and changes nothing
};

// Names are compared exactly, case included. An action is found only under its own service's path,
// so Play sent to the RenderingControl path is answered with fault 401.
const Action kAvtActions[] = {
    {"SetAVTransportURI", set_av_transport_uri, nullptr},
    {"Play", play, nullptr},
    {"Pause", pause, nullptr},
    {"Stop", stop, nullptr},
    {"GetTransportInfo", get_transport_info, nullptr},
    {"GetPositionInfo", get_position_info, nullptr},
    {"GetMediaInfo", get_media_info, nullptr},
    {"GetTransportSettings", nullptr, "<PlayMode>NORMAL</PlayMode><RecQualityMode>NOT_IMPLEMENTED</RecQualityMode>"},
    {"GetCurrentTransportActions", get_current_transport_actions, nullptr},
    {"GetDeviceCapabilities", nullptr,
     "<PlayMedia>NETWORK</PlayMedia><RecMedia>NOT_IMPLEMENTED</RecMedia><RecQualityModes>NOT_IMPLEMENTED"
     "</RecQualityModes>"},
    {"Seek", seek, nullptr},
    {"SetNextAVTransportURI", set_next_av_transport_uri, nullptr},
    {"Next", next, nullptr},
    {"Previous", previous, nullptr},
};
const Action kRcsActions[] = {
    {"SetVolume", set_volume, nullptr},
    {"GetVolume", get_volume, nullptr},
    {"GetMute", get_mute, nullptr},
    {"SetMute", set_mute, nullptr},
};
// The fixed connection ID 0 has to agree with what prepare_for_connection returns and
// connection_complete accepts.
const Action kCmsActions[] = {
    {"GetProtocolInfo", get_protocol_info, nullptr},
    {"GetCurrentConnectionIDs", nullptr, "<ConnectionIDs>0</ConnectionIDs>"},
    {"GetCurrentConnectionInfo", nullptr,
     "<ConnectionInfo><ProtocolInfo>http-get:*:audio/mpeg:*</ProtocolInfo><Direction>Input</Direction>"
     "<Status>OK</Status></ConnectionInfo>"},
    {"PrepareForConnection", prepare_for_connection, nullptr},
    {"ConnectionComplete", connection_complete, nullptr},
};

}  // namespace

SoapAnswer handle_soap(DLNARenderer* r, const char* path, const char* action, const char* body, uint32_t peer_ip) {
  // Null pointers become empty texts, because the length and comparison calls below need a real
  // string. An empty action matches no table row and ends in fault 401.
  if (!action) action = "";
  if (!body) body = "";
  dlna_logf("[DLNA-SOAP] action='%s' path='%s' body_len=%d", action[0] ? action : "(none)", path,
            (int)std::strlen(body));
  if (body[0]) dlna_logf("[DLNA] SOAP body (first 1024): %.1024s", redact_urls(body).c_str());

  // For an unknown path the table stays null and the count 0, so the search loop never runs and
  // the request takes the unknown action route.
  const Action* table = nullptr;
  size_t count = 0;
  const char* ns = "";
  switch (service_of_path(path)) {
    case DLNA_SVC_AVT:
      table = kAvtActions;
      count = sizeof kAvtActions / sizeof *kAvtActions;
      ns = kAvt;
      break;
    case DLNA_SVC_RC:
      table = kRcsActions;
      count = sizeof kRcsActions / sizeof *kRcsActions;
      ns = kRcs;
      break;
    case DLNA_SVC_CM:
      table = kCmsActions;
      count = sizeof kCmsActions / sizeof *kCmsActions;
      ns = kCms;
      break;
    default: break;
  }
  // The values follow the order of the fields in Ctx, so a field added there in the middle has to
  // be added here too.
  Ctx c{r, path, body, {}, 0, peer_ip};
  const Action* found = nullptr;
  for (size_t i = 0; i < count; i++) {
    if (std::strcmp(table[i].name, action) == 0) found = &table[i];
  }
  if (!found) {
    dlna_logf("[DLNA] Unknown SOAP action: %s path=%s", action[0] ? action : "(none)", path);
    c.fault = 401;
  } else if (found->run) {
    found->run(c);
  } else {
    // The action equals a name from the table at this point, so it can go into the XML without
    // escaping.
    c.element = strf("<u:%sResponse xmlns:u=\"%s\">%s</u:%sResponse>", action, ns, found->fixed, action);
  }
  SoapAnswer a;
  // A fault takes precedence over element. Next with nothing queued, for example, sets 701: the
  // answer is HTTP 500 with errorCode 701 and "Transition not available". On success http_status
  // keeps its default of 200.
  if (c.fault) {
    a.http_status = 500;
    a.upnp_error = c.fault;
    a.body =
        envelope(strf("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d</errorCode>"
                      "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>",
                      c.fault, upnp_error_text(c.fault)));
    dlna_logf("[DLNA] SOAP fault %d (%s) for %s", c.fault, upnp_error_text(c.fault), action[0] ? action : "(none)");
  } else {
    a.body = envelope(c.element);
    dlna_logf("[DLNA] SOAP resp: %.512s", redact_urls(c.element.c_str()).c_str());
  }
  return a;
}

}  // namespace dlna
