// SOAP control: every action's answer, its effect on the renderer, and the
// UPnP faults for what the renderer refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "renderer_fixtures.h"
#include "renderers/dlna_text.h"

namespace {

using dlna::SoapAnswer;

// Drives the renderer's SOAP handler with hand-built request bodies and checks three results of
// each call: the answer's XML and fault code, the fields left in the renderer, and the events
// queued for the player core. Each test gets its own renderer, so it starts stopped with nothing
// loaded and no event waiting. Within a test the renderer is shared by all calls, so the order of
// calls matters. Events come out in the order they were queued and a poll removes one, so a test
// must read or drain the events of one step before it judges the next.
struct Soap : ::testing::Test {
  rtest::LogCapture log;
  // Created after log and destroyed in the destructor body, which runs before the members are
  // destroyed, so log lines written during DLNA_Destroy still find a live capture.
  DLNARenderer* r = DLNA_Create("Sonaveil", "uuid:abc");
  ~Soap() override { DLNA_Destroy(r); }

  // Calls the handler directly, with no HTTP in between. The args text is pasted into the body
  // unchanged, so the caller must pass well-formed, already escaped XML. The body names the
  // service as "X", so a real service URN in an answer cannot have been copied from the request.
  SoapAnswer act(const char* service, const char* action, const std::string& args) {
    std::string path = std::string("/upnp/control/") + service;
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:" +
        std::string(action) + " xmlns:u=\"urn:schemas-upnp-org:service:X:1\"><InstanceID>0</InstanceID>" + args +
        "</u:" + action + "></s:Body></s:Envelope>";
    return dlna::handle_soap(r, path.c_str(), action, body.c_str());
  }
  // Takes one event off the queue. The return value of DLNA_PollEvents is dropped, so tests
  // recognise an empty queue by the type DLNA_EVENT_NONE.
  DLNAEvent poll() {
    DLNAEvent e;
    DLNA_PollEvents(r, &e);
    return e;
  }
  // Throws away what earlier steps queued. Without it, a later check for DLNA_EVENT_NONE or for a
  // first event would see leftovers.
  void drain() {
    DLNAEvent e;
    while (DLNA_PollEvents(r, &e)) {
    }
  }
};

// Plain substring search: element order, spacing and escaping inside the searched piece must match
// exactly, while whatever surrounds it is not checked.
bool has(const SoapAnswer& a, const std::string& s) { return a.body.find(s) != std::string::npos; }

// Escapes the whole DIDL document once more, as it travels as text inside a SOAP element. An
// entity already in inner is therefore escaped twice: "&amp;" becomes "&amp;amp;", and the handler
// must decode two levels to get back "&".
std::string escaped_didl(const std::string& inner) {
  return dlna::xml_escape(("<DIDL-Lite><item>" + inner + "</item></DIDL-Lite>").c_str());
}

TEST_F(Soap, SetAVTransportURIPlaysAndDescribes) {
  std::string meta = escaped_didl(
      "<dc:title>Blue</dc:title><upnp:artist>Ann</upnp:artist><res duration=\"0:03:25.000\" "
      "protocolInfo=\"http-get:*:audio/flac:*\">"
      "http://10.0.0.5:8200/a.flac?sig=SECRET&amp;x=1</res><upnp:albumArtURI>http://10.0.0.5:8200/c.jpg</"
      "upnp:albumArtURI>");
  // CurrentURI is empty here, so the address that plays can only come from the res element of the
  // metadata.
  SoapAnswer a = act("avtransport", "SetAVTransportURI",
                     "<CurrentURI></CurrentURI><CurrentURIMetaData>" + meta + "</CurrentURIMetaData>");
  EXPECT_EQ(a.http_status, 200);
  EXPECT_TRUE(has(a, "<u:SetAVTransportURIResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>"));
  EXPECT_TRUE(has(a, "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope"));
  DLNAEvent e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_PLAY);
  // Both escaping levels are gone: the res text held "&amp;" before escaped_didl, and the event
  // carries a bare "&".
  EXPECT_STREQ(e.uri, "http://10.0.0.5:8200/a.flac?sig=SECRET&x=1");
  // The res duration 0:03:25.000 is 3 * 60 + 25 = 205 seconds, so 205000 ms. It is known from the
  // metadata before the core has reported any duration.
  EXPECT_EQ(DLNA_GetSourceDuration(r), 205000);
  // Accepting the URI already starts the item; no Play action has been sent yet.
  EXPECT_STREQ(r->transport_state, "TRANSITIONING");
  e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_INFO);
  EXPECT_STREQ(e.title, "Blue");
  EXPECT_STREQ(e.artist, "Ann");
  e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_ART);
  EXPECT_STREQ(e.art_uri, "http://10.0.0.5:8200/c.jpg");

  // Stands in for the core's reports during playback. GetPositionInfo turns milliseconds into
  // hh:mm:ss: 61000 ms is 61 seconds, hence 00:01:01.
  DLNA_SetDuration(r, 205000);
  DLNA_SetPosition(r, 61000);
  SoapAnswer pos = act("avtransport", "GetPositionInfo", "");
  EXPECT_TRUE(has(pos, "<TrackDuration>00:03:25</TrackDuration>"));
  EXPECT_TRUE(has(pos, "<RelTime>00:01:01</RelTime><AbsTime>00:01:01</AbsTime>"));
  // The stored URI is plain text and has to be escaped again on its way out, or its "&" would
  // break the answer's XML.
  EXPECT_TRUE(has(pos, "<TrackURI>http://10.0.0.5:8200/a.flac?sig=SECRET&amp;x=1</TrackURI>"));
  // The metadata is kept as readable DIDL and escaped once for the answer. A "&amp;lt;" here would
  // mean that the stored copy had never been decoded.
  EXPECT_TRUE(has(pos, "<TrackMetaData>&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;Blue"));
  SoapAnswer media = act("avtransport", "GetMediaInfo", "");
  EXPECT_TRUE(has(media, "<NrTracks>1</NrTracks><MediaDuration>00:03:25</MediaDuration>"));
  EXPECT_TRUE(has(media, "<PlayMedium>NETWORK</PlayMedium>"));

  // The next item without a cover: an ART event with an empty URL.
  act("avtransport", "SetAVTransportURI", "<CurrentURI>http://10.0.0.5/b.mp3</CurrentURI>");
  // This request carries no metadata, so no INFO event comes between PLAY and ART.
  EXPECT_EQ(poll().type, DLNA_EVENT_PLAY);
  e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_ART);
  EXPECT_STREQ(e.art_uri, "");
  // The first item's 205000 must not survive into an item that states no duration.
  EXPECT_EQ(DLNA_GetSourceDuration(r), 0);

  // The log is read at the end so that it covers both items and the queries. The second check
  // proves that the address was logged with its query replaced by "?...", so the first one does
  // not pass merely because nothing was logged.
  std::string text = log.text();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << "query strings stay out of the log";
  EXPECT_NE(text.find("http://10.0.0.5:8200/a.flac?..."), std::string::npos);
}

TEST_F(Soap, SetAVTransportURIFallbacksAndRefusals) {
  // The accepted rows show where a playable address may come from when CurrentURI has none: the
  // text or an attribute of res, NextURI, or elsewhere in the body. A scheme such as qqmusic is
  // passed over in favour of an http address in the metadata, and refused without one. The xmlns
  // row contains an http address too, but a namespace name is not media and must not be played.
  struct Case {
    const char* what;
    std::string args;
    const char* plays;  // nullptr: refused with 716
  } cases[] = {
      {"other scheme, http res in metadata",
       "<CurrentURI>qqmusic://song/7</CurrentURI><CurrentURIMetaData>" +
           escaped_didl("<res>http://10.0.0.9/q.m4a</res>") + "</CurrentURIMetaData>",
       "http://10.0.0.9/q.m4a"},
      {"empty URI, URL elsewhere in the body", "<CurrentURI></CurrentURI><Extra>see http://10.0.0.9/x.mp3 here</Extra>",
       "http://10.0.0.9/x.mp3"},
      {"res attribute in metadata",
       "<CurrentURI/><CurrentURIMetaData>" + escaped_didl("<res src=\"http://10.0.0.9/s.flac\"/>") +
           "</CurrentURIMetaData>",
       "http://10.0.0.9/s.flac"},
      {"NextURI only", "<CurrentURI></CurrentURI><NextURI>http://10.0.0.9/n.wav</NextURI>", "http://10.0.0.9/n.wav"},
      {"upper-case scheme", "<CurrentURI>HTTP://10.0.0.9/U.FLAC</CurrentURI>", "HTTP://10.0.0.9/U.FLAC"},
      {"file URI", "<CurrentURI>file:///etc/passwd</CurrentURI>", nullptr},
      {"ftp URI", "<CurrentURI>ftp://10.0.0.9/a.mp3</CurrentURI>", nullptr},
      {"qqmusic URI without metadata", "<CurrentURI>qqmusic://song/7</CurrentURI>", nullptr},
      {"no URI at all", "<CurrentURI></CurrentURI>", nullptr},
      {"4 KiB URI", "<CurrentURI>http://10.0.0.9/" + std::string(4096, 'a') + ".mp3</CurrentURI>", nullptr},
      {"DIDL namespace only",
       "<CurrentURI></CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite "
       "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot;&gt;"
       "&lt;/DIDL-Lite&gt;</CurrentURIMetaData>",
       nullptr},
  };
  for (const Case& c : cases) {
    drain();
    // A marker value. A refused request has to leave it in place, which shows that the URI is
    // judged before the renderer's state is touched.
    std::strcpy(r->current_uri, "http://before/");
    SoapAnswer a = act("avtransport", "SetAVTransportURI", c.args);
    DLNAEvent e = poll();
    if (c.plays) {
      EXPECT_EQ(a.http_status, 200) << c.what;
      EXPECT_EQ(e.type, DLNA_EVENT_PLAY) << c.what;
      EXPECT_STREQ(e.uri, c.plays) << c.what;
    } else {
      EXPECT_EQ(a.http_status, 500) << c.what;
      EXPECT_EQ(a.upnp_error, 716) << c.what;
      EXPECT_TRUE(has(a, "<errorCode>716</errorCode><errorDescription>Resource not found</errorDescription>"))
          << c.what;
      EXPECT_TRUE(has(a, "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>")) << c.what;
      // A refusal must not reach the core either: no PLAY event for an address that was answered
      // with a fault.
      EXPECT_EQ(e.type, DLNA_EVENT_NONE) << c.what;
      EXPECT_STREQ(r->current_uri, "http://before/") << c.what << ": nothing changes";
    }
  }
  // A 1023-byte URI still fits whole.
  drain();
  std::string edge = "http://10.0.0.9/" + std::string(1023 - 16, 'b');
  ASSERT_EQ(edge.size(), 1023u);
  act("avtransport", "SetAVTransportURI", "<CurrentURI>" + edge + "</CurrentURI>");
  DLNAEvent e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_PLAY);
  EXPECT_EQ(std::string(e.uri), edge);
}

TEST_F(Soap, LargeEscapedDidlIsReadWhole) {
  // Real control points send DIDL with long descriptions; the title and cover
  // sit after several KiB of it.
  std::string inner = "<upnp:longDescription>" + std::string(9000, 'd') + "</upnp:longDescription>" +
                      "<dc:title>Late &amp; Last</dc:title><dc:creator>Bo</dc:creator><res duration=\"1:00:00\">"
                      "http://10.0.0.5/long.flac</res>";
  // CurrentURI is usable here, so the metadata only supplies title, artist and duration. All three
  // sit behind the 9000-character description and would be lost if the body were read into a
  // smaller buffer.
  act("avtransport", "SetAVTransportURI",
      "<CurrentURI>http://10.0.0.5/long.flac</CurrentURI><CurrentURIMetaData>" + escaped_didl(inner) +
          "</CurrentURIMetaData>");
  EXPECT_EQ(poll().type, DLNA_EVENT_PLAY);
  DLNAEvent e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_INFO);
  // The title was written as "Late &amp; Last" and then escaped with the whole DIDL, so reading it
  // takes two decodings.
  EXPECT_STREQ(e.title, "Late & Last");
  // There is no upnp:artist in this item, so dc:creator fills the artist.
  EXPECT_STREQ(e.artist, "Bo");
  EXPECT_EQ(DLNA_GetSourceDuration(r), 3600000);
  // The stored metadata also has to be whole, because GetPositionInfo hands it back to control
  // points.
  EXPECT_GT(r->current_uri_meta.size(), 9000u);
}

TEST_F(Soap, TransportActionsAndStates) {
  // One continuous session: each row starts in the state the previous row left, so rows cannot be
  // reordered or removed freely. STOPPED appears with two different action lists: only Play before
  // an item was ever set, and Play,Stop,Seek after one has been loaded. The offered actions thus
  // depend on the loaded item as well as on the state name.
  struct Step {
    const char* action;
    std::string args;
    const char* state_after;
    const char* answer;
  } steps[] = {
      {"GetCurrentTransportActions", "", "STOPPED", "<Actions>Play</Actions>"},
      {"GetTransportInfo", "", "STOPPED",
       "<CurrentTransportState>STOPPED</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
       "<CurrentSpeed>1</CurrentSpeed>"},
      {"GetMediaInfo", "", "STOPPED", "<NrTracks>0</NrTracks><MediaDuration>00:00:00</MediaDuration>"},
      {"SetAVTransportURI", "<CurrentURI>http://10.0.0.5/a.mp3</CurrentURI>", "TRANSITIONING",
       "SetAVTransportURIResponse"},
      {"GetCurrentTransportActions", "", "TRANSITIONING", "<Actions>Play</Actions>"},
      {"Play", "<Speed>1</Speed>", "TRANSITIONING",
       "<u:PlayResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"/>"},
      {"Pause", "", "PAUSED_PLAYBACK", "<u:PauseResponse"},
      {"GetCurrentTransportActions", "", "PAUSED_PLAYBACK", "<Actions>Play,Stop,Seek</Actions>"},
      {"Stop", "", "STOPPED", "<u:StopResponse"},
      {"GetCurrentTransportActions", "", "STOPPED", "<Actions>Play,Stop,Seek</Actions>"},
      {"GetTransportSettings", "", "STOPPED",
       "<u:GetTransportSettingsResponse "
       "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><PlayMode>NORMAL</PlayMode>"
       "<RecQualityMode>NOT_IMPLEMENTED</RecQualityMode></u:GetTransportSettingsResponse>"},
      {"GetDeviceCapabilities", "", "STOPPED",
       "<PlayMedia>NETWORK</PlayMedia><RecMedia>NOT_IMPLEMENTED</RecMedia><RecQualityModes>NOT_IMPLEMENTED"},
      {"Seek", "<Unit>REL_TIME</Unit><Target>00:01:30</Target>", "TRANSITIONING", "<u:SeekResponse"},
  };
  for (const Step& s : steps) {
    SoapAnswer a = act("avtransport", s.action, s.args);
    EXPECT_EQ(a.http_status, 200) << s.action;
    EXPECT_TRUE(has(a, s.answer)) << s.action << ": " << a.body;
    // Checked for queries too, whose state_after repeats the state before them: asking must not
    // change the transport.
    EXPECT_STREQ(r->transport_state, s.state_after) << s.action;
  }
  // The only state in this test that comes from the core's side. No action in the table leads to
  // PLAYING; Play and Seek leave the renderer at TRANSITIONING.
  DLNA_SetTransportState(r, "PLAYING");
  EXPECT_TRUE(has(act("avtransport", "GetCurrentTransportActions", ""), "<Actions>Pause,Stop,Seek</Actions>"));
  // Empties the state string to show that an unset state is answered as NO_MEDIA_PRESENT and not
  // as an empty element.
  r->transport_state[0] = 0;
  EXPECT_TRUE(has(act("avtransport", "GetTransportInfo", ""), "<CurrentTransportState>NO_MEDIA_PRESENT<"));
}

// Play and Pause say the truth of what they can do: Play of an item being
// started (control points send SetAVTransportURI and Play a moment apart)
// or already playing starts nothing again; without media, Play is no
// transition, and neither is Pause of nothing.
TEST_F(Soap, PlayAndPauseOnlyWhereTheyMeanSomething) {
  // The fresh renderer has no URI. Error 701 must come without a state change or event, which the
  // next lines check.
  EXPECT_EQ(act("avtransport", "Play", "<Speed>1</Speed>").upnp_error, 701);
  EXPECT_EQ(act("avtransport", "Pause", "").upnp_error, 701);
  EXPECT_STREQ(r->transport_state, "STOPPED");
  EXPECT_EQ(poll().type, DLNA_EVENT_NONE);

  act("avtransport", "SetAVTransportURI", "<CurrentURI>http://10.0.0.5/a.mp3</CurrentURI>");
  EXPECT_EQ(poll().type, DLNA_EVENT_PLAY);
  drain();
  // With an item loaded, Play answers 200 in all four states; the difference lies only in whether
  // a PLAY event is queued.
  struct Step {
    const char* reported;  // what the core said last
    bool plays_again;
  } steps[] = {{"TRANSITIONING", false}, {"PLAYING", false}, {"PAUSED_PLAYBACK", true}, {"STOPPED", true}};
  for (const Step& s : steps) {
    // Set anew for each row, because the Play of the previous row may itself have moved the state.
    DLNA_SetTransportState(r, s.reported);
    EXPECT_EQ(act("avtransport", "Play", "<Speed>1</Speed>").http_status, 200) << s.reported;
    DLNAEvent e = poll();
    EXPECT_EQ(e.type, s.plays_again ? DLNA_EVENT_PLAY : DLNA_EVENT_NONE) << s.reported;
    drain();
  }
}

TEST_F(Soap, SeekUnitsAndTargets) {
  // An error of 0 means accepted; ms is compared only then, and -1 merely fills the refused rows.
  // A unit that is not a time gives 710, an empty target 402 and an unreadable one 711. Unit names
  // ignore case, and an empty unit counts as time. "1:30" is minutes and seconds: 90 seconds, so
  // 90000 ms. 99999999999 hours would be about 3.6e17 ms and is refused as a target, not wrapped
  // or clamped.
  struct Case {
    const char* unit;
    const char* target;
    int error;
    int64_t ms;
  } cases[] = {
      {"REL_TIME", "00:01:30", 0, 90000}, {"ABS_TIME", "1:30", 0, 90000}, {"rel_time", "0:00:00", 0, 0},
      {"", "0:00:05", 0, 5000},           {"TRACK_NR", "2", 710, -1},     {"X_DLNA_REL_BYTE", "100", 710, -1},
      {"REL_TIME", "", 402, -1},          {"REL_TIME", "soon", 711, -1},  {"REL_TIME", "99999999999:00:00", 711, -1},
  };
  for (const Case& c : cases) {
    drain();
    std::string args = std::string("<Unit>") + c.unit + "</Unit><Target>" + c.target + "</Target>";
    SoapAnswer a = act("avtransport", "Seek", args);
    DLNAEvent e = poll();
    EXPECT_EQ(a.upnp_error, c.error) << c.unit << " " << c.target;
    if (c.error) {
      EXPECT_EQ(a.http_status, 500);
      EXPECT_EQ(e.type, DLNA_EVENT_NONE);
    } else {
      EXPECT_EQ(e.type, DLNA_EVENT_SEEK);
      EXPECT_EQ(e.seek_ms, c.ms);
    }
  }
  // A Target element that is absent gets the same 402 as one that is present but empty.
  SoapAnswer missing = act("avtransport", "Seek", "<Unit>REL_TIME</Unit>");
  EXPECT_EQ(missing.upnp_error, 402);
}

TEST_F(Soap, RenderingControl) {
  // In refused rows, stored is the value left by the last accepted row, 35, so the order of rows
  // matters. The two ends differ: 150 is accepted and limited to 100, while -5 is refused. Spaces
  // around the number are allowed, but "3x" is not read as 3.
  struct Vol {
    const char* args;
    int error;
    int stored;
  } vols[] = {{"<DesiredVolume>0</DesiredVolume>", 0, 0},      {"<DesiredVolume>150</DesiredVolume>", 0, 100},
              {"<DesiredVolume> 35 </DesiredVolume>", 0, 35},  {"", 402, 35},
              {"<DesiredVolume>abc</DesiredVolume>", 402, 35}, {"<DesiredVolume>-5</DesiredVolume>", 402, 35},
              {"<DesiredVolume>3x</DesiredVolume>", 402, 35}};
  for (const Vol& v : vols) {
    SoapAnswer a = act("renderingcontrol", "SetVolume", std::string("<Channel>Master</Channel>") + v.args);
    EXPECT_EQ(a.upnp_error, v.error) << v.args;
    EXPECT_EQ(r->volume, v.stored) << v.args;
  }
  // Zero is a real volume. Code that took 0 to mean "not set" and answered a default would fail
  // here.
  DLNA_SetVolume(r, 0);
  SoapAnswer g = act("renderingcontrol", "GetVolume", "<Channel>Master</Channel>");
  EXPECT_TRUE(has(g,
                  "<u:GetVolumeResponse xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
                  "<CurrentVolume>0</CurrentVolume></u:GetVolumeResponse>"))
      << "a stored 0 is answered as 0";
  DLNA_SetVolume(r, 64);
  EXPECT_TRUE(has(act("renderingcontrol", "GetVolume", ""), "<CurrentVolume>64</CurrentVolume>"));

  // Clears what the volume changes queued, so that the final check for DLNA_EVENT_NONE speaks of
  // the mute calls alone.
  drain();
  // "true" in either case and "1" mute; other text, even "yes", counts as not muted and is still
  // answered with 200. Only a missing DesiredMute is a fault, checked after the loop.
  struct Mute {
    const char* value;
    int mute;
  } mutes[] = {{"true", 1}, {"false", 0}, {"True", 1}, {"0", 0}, {"1", 1}, {"yes", 0}};
  for (const Mute& m : mutes) {
    // Cleared so that a 1 afterwards can only come from this SetMute. The flag is expected only
    // when the value really changes: going from 0 to 1 sets it, and repeating the current value
    // would leave it 0.
    r->need_notify = 0;
    int before = r->mute;
    SoapAnswer a = act("renderingcontrol", "SetMute", std::string("<DesiredMute>") + m.value + "</DesiredMute>");
    EXPECT_EQ(a.http_status, 200);
    EXPECT_EQ(r->mute, m.mute) << m.value;
    EXPECT_EQ(r->need_notify, before != m.mute ? 1 : 0) << m.value;
    EXPECT_TRUE(
        has(act("renderingcontrol", "GetMute", ""), "<CurrentMute>" + std::to_string(m.mute) + "</CurrentMute>"));
  }
  EXPECT_EQ(act("renderingcontrol", "SetMute", "").upnp_error, 402);
  EXPECT_EQ(poll().type, DLNA_EVENT_NONE) << "mute never reaches the core";
}

TEST_F(Soap, ConnectionManager) {
  SoapAnswer p = act("connectionmanager", "GetProtocolInfo", "");
  // An empty Source beside a filled Sink says that this device receives media and offers none.
  // Only the start and end of the list are compared here; its length is checked separately.
  EXPECT_TRUE(has(p, "<Source></Source><Sink>http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,http-get:*:audio/mpeg:*,"));
  EXPECT_TRUE(has(p, "http-get:*:audio/alac:*,http-get:*:audio/*:*,*</Sink></u:GetProtocolInfoResponse>"));
  std::string list = dlna::sink_protocol_list();
  // Entries are separated by commas, so 22 entries mean 21 commas. The number has to be changed
  // together with the protocol list.
  EXPECT_EQ(std::count(list.begin(), list.end(), ',') + 1, 22);
  EXPECT_TRUE(has(act("connectionmanager", "GetCurrentConnectionIDs", ""), "<ConnectionIDs>0</ConnectionIDs>"));
  EXPECT_TRUE(has(act("connectionmanager", "GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>"),
                  "<ConnectionInfo><ProtocolInfo>http-get:*:audio/mpeg:*</ProtocolInfo><Direction>Input</Direction>"
                  "<Status>OK</Status></ConnectionInfo>"));
}

TEST_F(Soap, UnknownActionsAreFaults) {
  // Action names count only within their own service: Play and Next exist for avtransport but are
  // invalid for renderingcontrol. "PlayNext" begins with a known name, so the match has to cover
  // the whole name. An empty action and an unknown service end in the same 401.
  struct Case {
    const char* service;
    const char* action;
  } cases[] = {{"avtransport", "X_PlayNow"},
               {"avtransport", "PlayNext"},
               {"avtransport", ""},
               {"renderingcontrol", "Play"},
               {"renderingcontrol", "Next"},
               {"connectionmanager", "SetVolume"},
               {"nothing", "Play"}};
  for (const Case& c : cases) {
    drain();
    SoapAnswer a = act(c.service, c.action, "");
    EXPECT_EQ(a.http_status, 500) << c.action;
    EXPECT_EQ(a.upnp_error, 401) << c.action;
    EXPECT_TRUE(has(a, "<errorCode>401</errorCode><errorDescription>Invalid Action</errorDescription>"));
    EXPECT_EQ(poll().type, DLNA_EVENT_NONE) << c.action;
  }
}

// Every action the descriptions list answers: a control point that calls
// PrepareForConnection because it is listed (upnp-mediarenderer-client) can
// push, and a queued next item plays when the current one ends.
TEST_F(Soap, ListedActionsOfConnectionsAndTheNextItem) {
  SoapAnswer a = act("connectionmanager", "PrepareForConnection",
                     "<RemoteProtocolInfo>http-get:*:audio/flac:*</RemoteProtocolInfo><PeerConnectionManager>"
                     "</PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID><Direction>Input</Direction>");
  EXPECT_EQ(a.http_status, 200);
  // The device has a single fixed connection, so all three identifiers are 0, matching the 0 that
  // GetCurrentConnectionIDs reports.
  EXPECT_TRUE(has(a, "<ConnectionID>0</ConnectionID><AVTransportID>0</AVTransportID><RcsID>0</RcsID>"));
  // The device only receives, so a request for direction Output is refused with 702.
  EXPECT_EQ(act("connectionmanager", "PrepareForConnection", "<Direction>Output</Direction>").upnp_error, 702);
  EXPECT_EQ(act("connectionmanager", "ConnectionComplete", "<ConnectionID>0</ConnectionID>").http_status, 200);
  // Connection 0 is the one that exists; any other id, such as 3, gives 706.
  EXPECT_EQ(act("connectionmanager", "ConnectionComplete", "<ConnectionID>3</ConnectionID>").upnp_error, 706);
  EXPECT_EQ(poll().type, DLNA_EVENT_NONE) << "connections change no playback";

  // Nothing queued: Next and Previous are transitions not available.
  EXPECT_EQ(act("avtransport", "Next", "").upnp_error, 701);
  EXPECT_TRUE(has(act("avtransport", "Previous", ""), "<errorCode>701</errorCode>"));

  act("avtransport", "SetAVTransportURI",
      "<CurrentURI>http://10.0.0.9/1.flac</CurrentURI><CurrentURIMetaData>" +
          escaped_didl("<dc:title>One</dc:title><upnp:albumArtURI>http://10.0.0.9/c.jpg</upnp:albumArtURI>") +
          "</CurrentURIMetaData>");
  drain();
  // Uses the same cover URL as the first item on purpose, and a duration of its own, so the change
  // of item below can show what is replaced and what is announced again.
  a = act("avtransport", "SetNextAVTransportURI",
          "<NextURI>http://10.0.0.9/2.flac?a=1&amp;b=2</NextURI><NextURIMetaData>" +
              escaped_didl("<dc:title>Two</dc:title><upnp:albumArtURI>http://10.0.0.9/c.jpg</upnp:albumArtURI>"
                           "<res duration=\"0:00:20\">http://10.0.0.9/2.flac</res>") +
              "</NextURIMetaData>");
  EXPECT_EQ(a.http_status, 200);
  EXPECT_EQ(poll().type, DLNA_EVENT_NONE) << "queued, not played";
  SoapAnswer info = act("avtransport", "GetMediaInfo", "");
  EXPECT_TRUE(has(info, "<CurrentURI>http://10.0.0.9/1.flac</CurrentURI>"));
  EXPECT_TRUE(has(info, "<NextURI>http://10.0.0.9/2.flac?a=1&amp;b=2</NextURI>"));
  EXPECT_TRUE(has(info, "<NextURIMetaData>&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;Two"));
  // A refused next URI must not disturb the queue: 2.flac, queued before this call, is still the
  // item that plays below.
  EXPECT_EQ(act("avtransport", "SetNextAVTransportURI", "<NextURI>ftp://x/y</NextURI>").upnp_error, 716);

  // The current item ends: the next one is played, title and cover (the same
  // URL as before: it is shown again) with it.
  DLNA_SetPosition(r, 19000);
  // An assertion that ends the test, since the events and durations read below exist only if the
  // queued item was really started.
  ASSERT_EQ(DLNA_AdvanceToNext(r), 1);
  DLNAEvent e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_PLAY);
  EXPECT_STREQ(e.uri, "http://10.0.0.9/2.flac?a=1&b=2");
  e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_INFO);
  EXPECT_STREQ(e.title, "Two");
  e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_ART);
  EXPECT_STREQ(e.art_uri, "http://10.0.0.9/c.jpg");
  EXPECT_EQ(DLNA_GetSourceDuration(r), 20000);
  info = act("avtransport", "GetPositionInfo", "");
  EXPECT_TRUE(has(info, "<RelTime>00:00:00</RelTime>")) << "not the previous item's position";
  // Advancing moves the item out of the queue, so it is no longer reported as next and a second
  // advance finds nothing.
  EXPECT_TRUE(has(act("avtransport", "GetMediaInfo", ""), "<NextURI></NextURI>"));
  EXPECT_EQ(DLNA_AdvanceToNext(r), 0) << "the queue held one item";

  // Next plays a queued item at once; an empty NextURI clears the queue.
  act("avtransport", "SetNextAVTransportURI", "<NextURI>http://10.0.0.9/3.flac</NextURI>");
  EXPECT_EQ(act("avtransport", "Next", "").http_status, 200);
  e = poll();
  EXPECT_EQ(e.type, DLNA_EVENT_PLAY);
  EXPECT_STREQ(e.uri, "http://10.0.0.9/3.flac");
  drain();
  // Queues an item first, so that the clearing call has something to remove. Without it, the 0
  // from DLNA_AdvanceToNext would prove nothing.
  act("avtransport", "SetNextAVTransportURI", "<NextURI>http://10.0.0.9/4.flac</NextURI>");
  act("avtransport", "SetNextAVTransportURI", "<NextURI></NextURI><NextURIMetaData></NextURIMetaData>");
  EXPECT_EQ(DLNA_AdvanceToNext(r), 0);
}

TEST(SoapActionName, FromTheHeader) {
  // An empty name means that no action was found. The name is the text after "#" in the SOAPACTION
  // header, without a closing quote. The header's own name is matched in either case, but only at
  // the start of a line, so the X-Note row finds nothing. The last row ends without a line break
  // and must still give "Stop", so the end of the text also ends the name.
  struct Case {
    const char* request;
    const char* name;
  } cases[] = {
      {"POST /x HTTP/1.1\r\nSOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#Play\"\r\n\r\n", "Play"},
      {"POST /x HTTP/1.1\r\nsoapaction: urn:x#Stop\r\nHost: h\r\n\r\n", "Stop"},
      {"POST /x HTTP/1.1\r\nHost: h\r\n\r\n<a>#Play</a>", ""},
      // The body never names the action, nor does another header's text.
      {"POST /x HTTP/1.1\r\nSOAPAction: \"urn:x\"\r\n\r\n<b>#Pause</b>", ""},
      {"POST /x HTTP/1.1\r\nHost: h\r\n\r\nSOAPACTION: \"urn:x#SetVolume\"\r\n", ""},
      {"POST /x HTTP/1.1\r\nX-Note: SOAPACTION: urn:x#Play\r\n\r\n", ""},
      {"POST /x HTTP/1.1\r\nSOAPACTION:urn:x#Stop", "Stop"},
  };
  for (const Case& c : cases) EXPECT_EQ(dlna::soap_action_name(c.request), c.name) << c.request;
}

}  // namespace
