// The binary contract between the player's AirPlay front end and an AirPlay
// receiver library (the shared library that speaks the AirPlay protocol). The
// front end and every library built in this tree include this header and
// nothing else of each other.
//
// Contract:
// - A library is a shared object named kAirPlayLibraryName, loaded by
//   absolute path from the program's folder or its kAirPlayReleaseFolder
//   subfolder (never through a search path). It exports three C functions
//   named kAirPlayStartName, kAirPlayStopName and kAirPlayScaleName with the
//   types below; the scale function may be missing.
// - PFN_FGSERVERSTART (name, raop port, airplay port, callback object, reserved
//   NULL) starts the receiver and returns its handle, NULL on failure (after
//   logging the reason through the log slot). PFN_FGSERVERSTOP (handle) stops
//   it; once it returns the library should make no further callback. The
//   front end refuses late ones safely (the callback object stays valid for
//   the whole process), but it unloads the library after its stop, so the
//   library's threads must have left its code by then.
// - The callback object starts with a pointer to an ApCallbackTable. The
//   library calls slot n as table->slot(object, ...), on threads of its own,
//   possibly several at once. Every text is NUL-terminated and may be NULL.
//   Buffers handed to a callback are the library's and are valid only during
//   the call.
// - Float and double arguments travel in vector registers on this ABI and
//   integers in general ones, so a slot called through a differently typed
//   pointer receives garbage: every caller and callee uses exactly these
//   types.
// - Records keep exactly the field order, widths and offsets pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* kAirPlayLibraryName = "airplay2dll.so";
inline constexpr const char* kAirPlayReleaseFolder = "airplay_release";
inline constexpr const char* kAirPlayStartName = "fgServerStart";
inline constexpr const char* kAirPlayStopName = "fgServerStop";
inline constexpr const char* kAirPlayScaleName = "fgServerScale";

// One packet of interleaved little-endian PCM.
struct SFgAudioFrame {
  uint64_t pts;
  uint32_t sampleRate;
  uint16_t channels;       // 0 means stereo
  uint16_t bitsPerSample;  // 16, 24 (packed 3 bytes) or 32
  uint32_t dataLen;        // bytes
  uint32_t reserved;
  const uint8_t* data;
};
static_assert(sizeof(SFgAudioFrame) == 32);
static_assert(offsetof(SFgAudioFrame, sampleRate) == 8 && offsetof(SFgAudioFrame, channels) == 12 &&
              offsetof(SFgAudioFrame, bitsPerSample) == 14 && offsetof(SFgAudioFrame, dataLen) == 16 &&
              offsetof(SFgAudioFrame, data) == 24);

// One picture; the front end only takes cover images from it.
struct SFgVideoFrame {
  uint64_t pts;
  int32_t isKey;
  uint32_t width;
  uint32_t height;
  uint32_t pitch[3];
  uint32_t dataLen[3];
  uint32_t dataTotalLen;
  const uint8_t* data;
  uint32_t encodedDataLen;
  uint32_t reserved;
};
static_assert(sizeof(SFgVideoFrame) == 64);
static_assert(offsetof(SFgVideoFrame, isKey) == 8 && offsetof(SFgVideoFrame, width) == 12 &&
              offsetof(SFgVideoFrame, height) == 16 && offsetof(SFgVideoFrame, pitch) == 20 &&
              offsetof(SFgVideoFrame, dataLen) == 32 && offsetof(SFgVideoFrame, dataTotalLen) == 44 &&
              offsetof(SFgVideoFrame, data) == 48 && offsetof(SFgVideoFrame, encodedDataLen) == 56);

// Log levels of the log slot: 0 emergency .. 7 debug.
inline constexpr int kAirPlayLogErr = 3;
inline constexpr int kAirPlayLogWarn = 4;
inline constexpr int kAirPlayLogInfo = 6;
inline constexpr int kAirPlayLogDebug = 7;

extern "C" {

struct ApCallbackTable {
  void (*connected)(void* self, const char* remoteName, const char* deviceId);
  void (*disconnected)(void* self, const char* remoteName, const char* deviceId);
  void (*outputAudio)(void* self, const SFgAudioFrame* frame, const char* remoteName, const char* deviceId);
  void (*outputVideo)(void* self, const SFgVideoFrame* frame, const char* remoteName, const char* deviceId);
  void (*videoPlay)(void* self, const char* url, double volume, double startPos);
  void (*videoGetPlayInfo)(void* self, double* duration, double* position, double* rate);
  // The sender's volume in dB (0 loudest, -30 quietest, -144 muted).
  void (*setVolume)(void* self, float volumeDb, const char* remoteName, const char* deviceId);
  // A pairing request from `addr` (the peer's address, IPv4 or IPv6 text,
  // optionally with ":port"); true approves it.
  bool (*requestPinApproval)(void* self, const char* addr, const char* pin);
  void (*log)(void* self, int level, const char* msg);
  void (*setMetadata)(void* self, const char* title, const char* artist, const char* album, const char* remoteName,
                      const char* deviceId);
  void (*setCoverart)(void* self, const unsigned char* data, int dataLen, const char* remoteName,
                      const char* deviceId);
  // `active_remote_header`: "<Active-Remote value>@<host>[:<port>]" of the
  // sender's DACP service.
  void (*remoteControlInfo)(void* self, const char* dacp_id, const char* active_remote_header,
                            const char* remoteName, const char* deviceId);
};

typedef void* (*PFN_FGSERVERSTART)(const char* serverName, unsigned raopPort, unsigned airplayPort, void* callback,
                                 const char* reserved);
typedef void (*PFN_FGSERVERSTOP)(void* handle);
typedef void (*PFN_FGSERVERSCALE)(void* handle, float scale);

}  // extern "C"

inline constexpr int kApCallbackSlots = 12;
static_assert(sizeof(ApCallbackTable) == kApCallbackSlots * sizeof(void*));

// What the library may rely on of the callback object.
struct ApCallbackHeader {
  const ApCallbackTable* vtable;
};
