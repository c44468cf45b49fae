// The device description and the three service descriptions (SCPDs), built
// once from their tables, without whitespace between elements.
#include <string>

#include "renderers/dlna_renderer_internal.h"
#include "renderers/dlna_text.h"

namespace dlna {

namespace {

struct Arg {
  const char* dir;  // "in" / "out"
  const char* name;
  const char* var;
};

struct ActionDef {
  const char* name;
  std::initializer_list<Arg> args;
};

struct VarDef {
  const char* name;
  const char* type;
  bool events;
  std::initializer_list<const char*> allowed;
};

constexpr const char* kIdArg = "A_ARG_TYPE_InstanceID";

std::string build_scpd(std::initializer_list<ActionDef> actions, std::initializer_list<VarDef> vars) {
  std::string x =
      "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
      "<minor>0</minor></specVersion><actionList>";
  for (const ActionDef& a : actions) {
    x += "<action><name>";
    x += a.name;
    x += "</name><argumentList>";
    for (const Arg& g : a.args) {
      x += strf("<argument><name>%s</name><direction>%s</direction><relatedStateVariable>%s</relatedStateVariable>"
                "</argument>",
                g.name, g.dir, g.var);
    }
    x += "</argumentList></action>";
  }
  x += "</actionList><serviceStateTable>";
  for (const VarDef& v : vars) {
    x += strf("<stateVariable sendEvents=\"%s\"><name>%s</name><dataType>%s</dataType>", v.events ? "yes" : "no",
              v.name, v.type);
    if (v.allowed.size()) {
      x += "<allowedValueList>";
      for (const char* a : v.allowed) x += strf("<allowedValue>%s</allowedValue>", a);
      x += "</allowedValueList>";
    }
    x += "</stateVariable>";
  }
  x += "</serviceStateTable></scpd>";
  return x;
}

}  // namespace

const char* avtransport_scpd() {
  static const std::string doc = build_scpd(
      {
          {"SetAVTransportURI",
           {{"in", "InstanceID", kIdArg}, {"in", "CurrentURI", "AVTransportURI"},
            {"in", "CurrentURIMetaData", "AVTransportURIMetaData"}}},
          {"SetNextAVTransportURI",
           {{"in", "InstanceID", kIdArg}, {"in", "NextURI", "NextAVTransportURI"},
            {"in", "NextURIMetaData", "NextAVTransportURIMetaData"}}},
          {"Play", {{"in", "InstanceID", kIdArg}, {"in", "Speed", "TransportPlaySpeed"}}},
          {"Pause", {{"in", "InstanceID", kIdArg}}},
          {"Stop", {{"in", "InstanceID", kIdArg}}},
          {"Seek", {{"in", "InstanceID", kIdArg}, {"in", "Unit", "SeekMode"}, {"in", "Target", "SeekTarget"}}},
          {"Next", {{"in", "InstanceID", kIdArg}}},
          {"Previous", {{"in", "InstanceID", kIdArg}}},
          {"GetTransportInfo",
           {{"in", "InstanceID", kIdArg}, {"out", "CurrentTransportState", "TransportState"},
            {"out", "CurrentTransportStatus", "TransportStatus"}, {"out", "CurrentSpeed", "TransportPlaySpeed"}}},
          {"GetTransportSettings",
           {{"in", "InstanceID", kIdArg}, {"out", "CurrentPlayMode", "CurrentPlayMode"},
            {"out", "CurrentRecordQualityMode", "CurrentRecordQualityMode"}}},
          {"GetCurrentTransportActions", {{"in", "InstanceID", kIdArg}, {"out", "Actions", "CurrentTransportActions"}}},
          {"GetDeviceCapabilities",
           {{"in", "InstanceID", kIdArg}, {"out", "PlayMedia", "PossiblePlayMedia"},
            {"out", "RecMedia", "PossibleRecordMedia"}, {"out", "RecQualityModes", "PossibleRecordQualityModes"}}},
          {"GetPositionInfo",
           {{"in", "InstanceID", kIdArg},
            {"out", "Track", "CurrentTrack"},
            {"out", "TrackDuration", "CurrentTrackDuration"},
            {"out", "TrackMetaData", "CurrentTrackMetaData"},
            {"out", "TrackURI", "CurrentTrackURI"},
            {"out", "RelTime", "RelativeTimePosition"},
            {"out", "AbsTime", "AbsoluteTimePosition"},
            {"out", "RelCount", "RelativeCounterPosition"},
            {"out", "AbsCount", "AbsoluteCounterPosition"}}},
          {"GetMediaInfo",
           {{"in", "InstanceID", kIdArg},
            {"out", "NrTracks", "NumberOfTracks"},
            {"out", "MediaDuration", "CurrentMediaDuration"},
            {"out", "CurrentURI", "AVTransportURI"},
            {"out", "CurrentURIMetaData", "AVTransportURIMetaData"},
            {"out", "NextURI", "NextAVTransportURI"},
            {"out", "NextURIMetaData", "NextAVTransportURIMetaData"},
            {"out", "PlayMedium", "PlaybackStorageMedium"},
            {"out", "RecordMedium", "RecordStorageMedium"},
            {"out", "WriteStatus", "RecordMediumWriteStatus"}}},
      },
      {
          {"A_ARG_TYPE_InstanceID", "ui4", false, {}},
          {"AVTransportURI", "string", false, {}},
          {"AVTransportURIMetaData", "string", false, {}},
          {"NextAVTransportURI", "string", false, {}},
          {"NextAVTransportURIMetaData", "string", false, {}},
          {"TransportState", "string", false, {"NO_MEDIA_PRESENT", "STOPPED", "PLAYING", "PAUSED_PLAYBACK", "TRANSITIONING"}},
          {"LastChange", "string", true, {}},
          {"TransportStatus", "string", false, {"OK", "ERROR_OCCURRED"}},
          {"TransportPlaySpeed", "string", false, {}},
          {"SeekMode", "string", false, {}},
          {"SeekTarget", "string", false, {}},
          {"CurrentTrack", "ui4", false, {}},
          {"CurrentTrackDuration", "string", false, {}},
          {"CurrentTrackMetaData", "string", false, {}},
          {"CurrentTrackURI", "string", false, {}},
          {"RelativeTimePosition", "string", false, {}},
          {"NumberOfTracks", "ui4", false, {}},
          {"CurrentMediaDuration", "string", false, {}},
          {"PlaybackStorageMedium", "string", false, {}},
          {"RecordStorageMedium", "string", false, {"NONE", "NETWORK", "UNKNOWN", "NOT_IMPLEMENTED"}},
          {"RecordMediumWriteStatus", "string", false, {"WRITABLE", "PROTECTED", "NOT_WRITABLE", "UNKNOWN", "NOT_IMPLEMENTED"}},
          {"AbsoluteTimePosition", "string", false, {}},
          {"RelativeCounterPosition", "i4", false, {}},
          {"AbsoluteCounterPosition", "i4", false, {}},
          {"CurrentPlayMode", "string", false, {"NORMAL", "SHUFFLE", "REPEAT_ONE", "REPEAT_ALL", "RANDOM", "DIRECT_1"}},
          {"CurrentRecordQualityMode", "string", false, {}},
          {"CurrentTransportActions", "string", false, {}},
          {"PossiblePlayMedia", "string", false, {}},
          {"PossibleRecordMedia", "string", false, {}},
          {"PossibleRecordQualityModes", "string", false, {}},
      });
  return doc.c_str();
}

const char* rendering_scpd() {
  static const std::string doc = build_scpd(
      {
          {"SetVolume",
           {{"in", "InstanceID", kIdArg}, {"in", "Channel", "A_ARG_TYPE_Channel"}, {"in", "DesiredVolume", "Volume"}}},
          {"GetVolume",
           {{"in", "InstanceID", kIdArg}, {"in", "Channel", "A_ARG_TYPE_Channel"}, {"out", "CurrentVolume", "Volume"}}},
          {"SetMute",
           {{"in", "InstanceID", kIdArg}, {"in", "Channel", "A_ARG_TYPE_Channel"}, {"in", "DesiredMute", "Mute"}}},
          {"GetMute",
           {{"in", "InstanceID", kIdArg}, {"in", "Channel", "A_ARG_TYPE_Channel"}, {"out", "CurrentMute", "Mute"}}},
      },
      {
          {"A_ARG_TYPE_InstanceID", "ui4", false, {}},
          {"A_ARG_TYPE_Channel", "string", false, {"Master"}},
          {"Volume", "ui2", false, {}},
          {"Mute", "boolean", false, {}},
          {"LastChange", "string", true, {}},
      });
  return doc.c_str();
}

const char* connmgr_scpd() {
  static const std::string doc = build_scpd(
      {
          {"GetProtocolInfo", {{"out", "Source", "SourceProtocolInfo"}, {"out", "Sink", "SinkProtocolInfo"}}},
          {"GetCurrentConnectionIDs", {{"out", "ConnectionIDs", "CurrentConnectionIDs"}}},
          {"GetCurrentConnectionInfo",
           {{"in", "ConnectionID", "A_ARG_TYPE_ConnectionID"},
            {"out", "RcsID", "A_ARG_TYPE_RcsID"},
            {"out", "AVTransportID", "A_ARG_TYPE_AVTransportID"},
            {"out", "ProtocolInfo", "A_ARG_TYPE_ProtocolInfo"},
            {"out", "PeerConnectionManager", "A_ARG_TYPE_ConnectionManager"},
            {"out", "PeerConnectionID", "A_ARG_TYPE_ConnectionID"},
            {"out", "Direction", "A_ARG_TYPE_Direction"},
            {"out", "Status", "A_ARG_TYPE_ConnectionStatus"}}},
          {"PrepareForConnection",
           {{"in", "RemoteProtocolInfo", "A_ARG_TYPE_ProtocolInfo"},
            {"in", "PeerConnectionManager", "A_ARG_TYPE_ConnectionManager"},
            {"in", "PeerConnectionID", "A_ARG_TYPE_ConnectionID"},
            {"in", "Direction", "A_ARG_TYPE_Direction"},
            {"out", "RcsID", "A_ARG_TYPE_RcsID"},
            {"out", "AVTransportID", "A_ARG_TYPE_AVTransportID"},
            {"out", "ProtocolInfo", "A_ARG_TYPE_ProtocolInfo"}}},
          {"ConnectionComplete",
           {{"in", "RcsID", "A_ARG_TYPE_RcsID"}, {"in", "AVTransportID", "A_ARG_TYPE_AVTransportID"}}},
      },
      {
          {"SourceProtocolInfo", "string", true, {}},
          {"SinkProtocolInfo", "string", true, {}},
          {"CurrentConnectionIDs", "string", true, {}},
          {"A_ARG_TYPE_ConnectionStatus", "string", false, {}},
          {"A_ARG_TYPE_ConnectionManager", "string", false, {}},
          {"A_ARG_TYPE_Direction", "string", false, {}},
          {"A_ARG_TYPE_ProtocolInfo", "string", false, {}},
          {"A_ARG_TYPE_ConnectionID", "i4", false, {}},
          {"A_ARG_TYPE_AVTransportID", "i4", false, {}},
          {"A_ARG_TYPE_RcsID", "i4", false, {}},
      });
  return doc.c_str();
}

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
  struct Icon {
    const char* mime;
    int size;
    const char* url;
  };
  static const Icon kIcons[] = {{"image/png", 48, "/icon.png"},
                                {"image/png", 120, "/icon120.png"},
                                {"image/jpeg", 48, "/icon.jpg"},
                                {"image/jpeg", 120, "/icon120.jpg"}};
  for (const Icon& i : kIcons) {
    x += strf("<icon><mimetype>%s</mimetype><width>%d</width><height>%d</height><depth>24</depth><url>%s</url></icon>",
              i.mime, i.size, i.size, i.url);
  }
  x += "</iconList><serviceList>";
  struct Svc {
    const char* name;
    const char* lower;
  };
  static const Svc kServices[] = {{"AVTransport", "avtransport"},
                                  {"RenderingControl", "renderingcontrol"},
                                  {"ConnectionManager", "connectionmanager"}};
  for (const Svc& s : kServices) {
    x += strf("<service><serviceType>urn:schemas-upnp-org:service:%s:1</serviceType>"
              "<serviceId>urn:upnp-org:serviceId:%s</serviceId><SCPDURL>/upnp/%s.xml</SCPDURL>"
              "<controlURL>/upnp/control/%s</controlURL><eventSubURL>/upnp/event/%s</eventSubURL></service>",
              s.name, s.name, s.lower, s.lower, s.lower);
  }
  x += "</serviceList></device></root>";
  return x;
}

}  // namespace dlna
