// The device description and the three service descriptions (SCPDs), built
// once from their tables, without whitespace between elements.
#include <sstream>
#include <string>

#include "renderers/dlna_renderer_internal.h"
#include "renderers/dlna_text.h"

namespace dlna {

namespace {

// One row is one action. build_scpd parses args as text: commas part the arguments and blanks part
// the three words, so none of those words may hold a comma or a blank. Arguments appear in the
// document in the order written here, and UPnP wants the "in" ones before the "out" ones.
struct ActionDef {
  const char* name;
  const char* args;  // "direction name relatedStateVariable", comma-separated
};

// "name dataType sendEvents [allowedValue...]"
using VarDef = const char*;

// The array bounds are deduced from the tables, so a table needs no count and no end marker, but
// it must be passed as an array and not as a pointer. Words are appended unescaped, so a table
// must not contain '&' or '<'.
template <size_t NA, size_t NV>
std::string build_scpd(const ActionDef (&actions)[NA], const VarDef (&vars)[NV]) {
  std::string x =
      "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
      "<minor>0</minor></specVersion><actionList>";
  for (const ActionDef& a : actions) {
    x += "<action><name>";
    x += a.name;
    x += "</name><argumentList>";
    std::istringstream args(a.args);
    std::string one;
    // "in InstanceID A_ARG_TYPE_InstanceID, in Speed TransportPlaySpeed" gives two passes. The
    // second piece starts with the blank after the comma, which the >> below skips. An empty args
    // string would give no pass and leave an empty argumentList.
    while (std::getline(args, one, ',')) {
      std::istringstream words(one);
      std::string dir, name, var;
      // The table puts the direction first, while the XML puts the name first. A missing word
      // would leave its variable empty and its element would still be written, so an entry needs
      // all three.
      words >> dir >> name >> var;
      x += "<argument><name>" + name + "</name><direction>" + dir + "</direction><relatedStateVariable>" + var +
           "</relatedStateVariable></argument>";
    }
    x += "</argumentList></action>";
  }
  x += "</actionList><serviceStateTable>";
  for (VarDef v : vars) {
    std::istringstream words(v);
    std::string name, type, events, allowed;
    // The first three words are fixed by position; whatever is left in the stream is read as
    // allowed values by the loop below.
    words >> name >> type >> events;
    x += "<stateVariable sendEvents=\"" + events + "\"><name>" + name + "</name><dataType>" + type + "</dataType>";
    bool list = false;
    while (words >> allowed) {
      // The list element is opened only when a first value turns up, so "TransportStatus string no
      // OK ERROR_OCCURRED" gets a list of two values and "CurrentTrack ui4 no" gets no list
      // element at all, rather than an empty one.
      if (!list) x += "<allowedValueList>";
      list = true;
      x += "<allowedValue>" + allowed + "</allowedValue>";
    }
    if (list) x += "</allowedValueList>";
    x += "</stateVariable>";
  }
  x += "</serviceStateTable></scpd>";
  return x;
}

// The third word of an argument must be the first word of a row in kAvtVars. Nothing checks this,
// so a misspelt name would go out as a reference to a variable the document does not declare.
// Where a row is split over several literals, the compiler joins them, so each piece but the last
// must end in ", ".
const ActionDef kAvtActions[] = {
    {"SetAVTransportURI",
     "in InstanceID A_ARG_TYPE_InstanceID, in CurrentURI AVTransportURI, "
     "in CurrentURIMetaData AVTransportURIMetaData"},
    {"SetNextAVTransportURI",
     "in InstanceID A_ARG_TYPE_InstanceID, in NextURI NextAVTransportURI, "
     "in NextURIMetaData NextAVTransportURIMetaData"},
    {"Play", "in InstanceID A_ARG_TYPE_InstanceID, in Speed TransportPlaySpeed"},
    {"Pause", "in InstanceID A_ARG_TYPE_InstanceID"},
    {"Stop", "in InstanceID A_ARG_TYPE_InstanceID"},
    {"Seek", "in InstanceID A_ARG_TYPE_InstanceID, in Unit SeekMode, in Target SeekTarget"},
    {"Next", "in InstanceID A_ARG_TYPE_InstanceID"},
    {"Previous", "in InstanceID A_ARG_TYPE_InstanceID"},
    {"GetTransportInfo",
     "in InstanceID A_ARG_TYPE_InstanceID, out CurrentTransportState TransportState, "
     "out CurrentTransportStatus TransportStatus, out CurrentSpeed TransportPlaySpeed"},
    {"GetTransportSettings",
     "in InstanceID A_ARG_TYPE_InstanceID, out CurrentPlayMode CurrentPlayMode, "
     "out CurrentRecordQualityMode CurrentRecordQualityMode"},
    {"GetCurrentTransportActions", "in InstanceID A_ARG_TYPE_InstanceID, out Actions CurrentTransportActions"},
    {"GetDeviceCapabilities",
     "in InstanceID A_ARG_TYPE_InstanceID, out PlayMedia PossiblePlayMedia, "
     "out RecMedia PossibleRecordMedia, out RecQualityModes PossibleRecordQualityModes"},
    {"GetPositionInfo",
     "in InstanceID A_ARG_TYPE_InstanceID, out Track CurrentTrack, "
     "out TrackDuration CurrentTrackDuration, out TrackMetaData CurrentTrackMetaData, "
     "out TrackURI CurrentTrackURI, out RelTime RelativeTimePosition, "
     "out AbsTime AbsoluteTimePosition, out RelCount RelativeCounterPosition, "
     "out AbsCount AbsoluteCounterPosition"},
    {"GetMediaInfo",
     "in InstanceID A_ARG_TYPE_InstanceID, out NrTracks NumberOfTracks, "
     "out MediaDuration CurrentMediaDuration, out CurrentURI AVTransportURI, "
     "out CurrentURIMetaData AVTransportURIMetaData, out NextURI NextAVTransportURI, "
     "out NextURIMetaData NextAVTransportURIMetaData, out PlayMedium PlaybackStorageMedium, "
     "out RecordMedium RecordStorageMedium, out WriteStatus RecordMediumWriteStatus"},
};
// LastChange is the one variable here with sendEvents "yes": changes of the others reach
// subscribers packed inside its value, as body_locked in the eventing code builds it. It has a row
// although no action refers to it. A new action argument needs its variable added here too.
const VarDef kAvtVars[] = {
    "A_ARG_TYPE_InstanceID ui4 no",
    "AVTransportURI string no",
    "AVTransportURIMetaData string no",
    "NextAVTransportURI string no",
    "NextAVTransportURIMetaData string no",
    "TransportState string no NO_MEDIA_PRESENT STOPPED PLAYING PAUSED_PLAYBACK TRANSITIONING",
    "LastChange string yes",
    "TransportStatus string no OK ERROR_OCCURRED",
    "TransportPlaySpeed string no",
    "SeekMode string no",
    "SeekTarget string no",
    "CurrentTrack ui4 no",
    "CurrentTrackDuration string no",
    "CurrentTrackMetaData string no",
    "CurrentTrackURI string no",
    "RelativeTimePosition string no",
    "NumberOfTracks ui4 no",
    "CurrentMediaDuration string no",
    "PlaybackStorageMedium string no",
    "RecordStorageMedium string no NONE NETWORK UNKNOWN NOT_IMPLEMENTED",
    "RecordMediumWriteStatus string no WRITABLE PROTECTED NOT_WRITABLE UNKNOWN NOT_IMPLEMENTED",
    "AbsoluteTimePosition string no",
    "RelativeCounterPosition i4 no",
    "AbsoluteCounterPosition i4 no",
    "CurrentPlayMode string no NORMAL SHUFFLE REPEAT_ONE REPEAT_ALL RANDOM DIRECT_1",
    "CurrentRecordQualityMode string no",
    "CurrentTransportActions string no",
    "PossiblePlayMedia string no",
    "PossibleRecordMedia string no",
    "PossibleRecordQualityModes string no",
};

// Volume and mute are addressed by instance and channel, so these four actions take both before
// the value itself. The get and set of a pair share one state variable, which gives both the same
// data type.
const ActionDef kRcsActions[] = {
    {"SetVolume",
     "in InstanceID A_ARG_TYPE_InstanceID, in Channel A_ARG_TYPE_Channel, "
     "in DesiredVolume Volume"},
    {"GetVolume",
     "in InstanceID A_ARG_TYPE_InstanceID, in Channel A_ARG_TYPE_Channel, "
     "out CurrentVolume Volume"},
    {"SetMute", "in InstanceID A_ARG_TYPE_InstanceID, in Channel A_ARG_TYPE_Channel, in DesiredMute Mute"},
    {"GetMute", "in InstanceID A_ARG_TYPE_InstanceID, in Channel A_ARG_TYPE_Channel, out CurrentMute Mute"},
};
// Master is the only channel offered, and the RenderingControl event body names the same one. The
// row format has no place for a numeric range, so Volume is described by its type ui2 alone.
const VarDef kRcsVars[] = {
    "A_ARG_TYPE_InstanceID ui4 no", "A_ARG_TYPE_Channel string no Master", "Volume ui2 no", "Mute boolean no",
    "LastChange string yes",
};

// These actions take no InstanceID, as connections are told apart by ConnectionID. Several
// arguments may share a variable: A_ARG_TYPE_ConnectionID gives the type of both ConnectionID and
// PeerConnectionID.
const ActionDef kCmsActions[] = {
    {"GetProtocolInfo", "out Source SourceProtocolInfo, out Sink SinkProtocolInfo"},
    {"GetCurrentConnectionIDs", "out ConnectionIDs CurrentConnectionIDs"},
    {"GetCurrentConnectionInfo",
     "in ConnectionID A_ARG_TYPE_ConnectionID, out RcsID A_ARG_TYPE_RcsID, "
     "out AVTransportID A_ARG_TYPE_AVTransportID, out ProtocolInfo A_ARG_TYPE_ProtocolInfo, "
     "out PeerConnectionManager A_ARG_TYPE_ConnectionManager, "
     "out PeerConnectionID A_ARG_TYPE_ConnectionID, out Direction A_ARG_TYPE_Direction, "
     "out Status A_ARG_TYPE_ConnectionStatus"},
    {"PrepareForConnection",
     "in RemoteProtocolInfo A_ARG_TYPE_ProtocolInfo, "
     "in PeerConnectionManager A_ARG_TYPE_ConnectionManager, "
     "in PeerConnectionID A_ARG_TYPE_ConnectionID, in Direction A_ARG_TYPE_Direction, "
     "out ConnectionID A_ARG_TYPE_ConnectionID, out AVTransportID A_ARG_TYPE_AVTransportID, "
     "out RcsID A_ARG_TYPE_RcsID"},
    {"ConnectionComplete", "in ConnectionID A_ARG_TYPE_ConnectionID"},
};
// There is no LastChange in this service: the three variables marked "yes" are evented under their
// own names, and the event body for ConnectionManager must carry the same three. The ID types are
// signed because UPnP uses -1 for an unknown ID.
const VarDef kCmsVars[] = {
    "SourceProtocolInfo string yes",          "SinkProtocolInfo string yes",
    "CurrentConnectionIDs string yes",        "A_ARG_TYPE_ConnectionStatus string no",
    "A_ARG_TYPE_ConnectionManager string no", "A_ARG_TYPE_Direction string no",
    "A_ARG_TYPE_ProtocolInfo string no",      "A_ARG_TYPE_ConnectionID i4 no",
    "A_ARG_TYPE_AVTransportID i4 no",         "A_ARG_TYPE_RcsID i4 no",
};

}  // namespace

// The text is built on the first call and kept. C++ makes the initialisation of a local static
// safe when several threads arrive at once, and the string is const, so the pointer stays valid
// until the program exits. The caller must not free it.
const char* avtransport_scpd() {
  static const std::string doc = build_scpd(kAvtActions, kAvtVars);
  return doc.c_str();
}

const char* rendering_scpd() {
  static const std::string doc = build_scpd(kRcsActions, kRcsVars);
  return doc.c_str();
}

const char* connmgr_scpd() {
  static const std::string doc = build_scpd(kCmsActions, kCmsVars);
  return doc.c_str();
}

// Unlike the SCPDs, this text is put together anew on every call, because the name and the UDN
// belong to r, which must not be null. The result is the caller's own copy.
std::string device_description(const DLNARenderer* r) {
  // The two inserted texts are escaped: a name with '&' or '<' would
  // otherwise break the document for every control point.
  std::string x =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
      "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\" xmlns:upnp=\"urn:schemas-upnp-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
      "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>" +
      xml_escape(r->friendly_name) +
      "</friendlyName><manufacturer>Sonaveil</manufacturer>"
      "<manufacturerURL>https://sonaveil.example/</manufacturerURL>"
      "<modelDescription>VX DLNA Music Renderer (QPlay Compatible)</modelDescription>"
      "<modelName>Sonaveil</modelName><modelNumber>1.0</modelNumber><X_QPlay>1.0</X_QPlay>"
      "<modelURL>https://sonaveil.example/player/</modelURL><serialNumber>0001</serialNumber>"
      "<presentationURL>/</presentationURL><dlna:X_DLNADOC>DMR-1.50</dlna:X_DLNADOC>"
      "<dlna:X_DLNADOC>DMR-1.10</dlna:X_DLNADOC><dlna:X_DLNACAP>Caption,MaterialHandle,PlayPhase,Timer"
      "</dlna:X_DLNACAP><UDN>" +
      xml_escape(r->uuid) + "</UDN><iconList>";
  // One size serves as both width and height, so only square icons can be listed.
  struct Icon {
    const char* mime;
    int size;
    const char* url;
  };
  // The same picture sizes are offered as PNG and as JPEG, for control points that take just one
  // of the two. The addresses are relative, so a control point resolves them against the place it
  // loaded this description from.
  static const Icon kIcons[] = {{"image/png", 48, "/icon.png"},
                                {"image/png", 120, "/icon120.png"},
                                {"image/jpeg", 48, "/icon.jpg"},
                                {"image/jpeg", 120, "/icon120.jpg"}};
  for (const Icon& i : kIcons) {
    // The size is passed twice, once for each %d: the first row gives width 48 and height 48.
    x += strf("<icon><mimetype>%s</mimetype><width>%d</width><height>%d</height><depth>24</depth><url>%s</url></icon>",
              i.mime, i.size, i.size, i.url);
  }
  x += "</iconList><serviceList>";
  // A service needs two spellings: the mixed-case one for the URNs, which UPnP fixes, and the
  // lower-case one for the paths on this server.
  struct Svc {
    const char* name;
    const char* lower;
  };
  static const Svc kServices[] = {{"AVTransport", "avtransport"},
                                  {"RenderingControl", "renderingcontrol"},
                                  {"ConnectionManager", "connectionmanager"}};
  // The five %s take the name twice and then the lower-case form three times, so the order of the
  // arguments matters. RenderingControl gets /upnp/renderingcontrol.xml,
  // /upnp/control/renderingcontrol and /upnp/event/renderingcontrol; the last is the path its
  // SUBSCRIBE requests arrive on.
  for (const Svc& s : kServices) {
    x += strf(
        "<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:%s</serviceId><SCPDURL>/upnp/%s.xml</SCPDURL>"
        "<controlURL>/upnp/control/%s</controlURL><eventSubURL>/upnp/event/%s</eventSubURL></service>",
        s.name, s.name, s.lower, s.lower, s.lower);
  }
  // The root and device elements were opened in the first literal and stay open through both
  // loops; they are closed here.
  x += "</serviceList></device></root>";
  return x;
}

}  // namespace dlna
