// What the AirPlay sender tells: connection, metadata, cover, volume and the
// remote-control address; the getters the core and the UI poll.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/main_wake.h"
#include "platform/net_socket.h"
#include "renderers/airplay_internal.h"
#include "renderers/tag_reader.h"

namespace {

// Sender events are written into one shared AirPlayCallback, and the getters read it back on
// request. Connection and remote-control fields go under connLock, cover, texts and codec under
// artLock, audio levels under audioLock; no function here holds two of these at once. Volume and
// the stream numbers are atomics. Pointers returned to callers lead to separate copies, never to
// the fields that handlers overwrite. Sending a remote command uses the address stored earlier by
// the remote-control handler, so it fails until one has arrived.
constexpr uint32_t kVideoMaxSide = 5000;
// 5242879 bytes, one short of 5 MiB; a frame of exactly this size is still accepted.
constexpr uint32_t kVideoMaxBytes = 0x4FFFFF;
constexpr int kDacpTimeoutMs = 2000;

char s_connectedDeviceCopy[128];  // [main]

// A null manager and a manager without a callback object look the same to the getters, which then
// return their defaults.
AirPlayCallback* cb_of(AirPlayManager* mgr) { return mgr ? mgr->callback : nullptr; }

// The caller must hold artLock. Zero and an empty codec mean "not known yet", which the getters
// turn into 44100 Hz, 16 bit and AAC-LC.
void clear_stream_locked(AirPlayCallback* cb) {
  cb->streamCodec[0] = 0;
  cb->streamSampleRate.store(0);
  cb->streamBitsPerSample.store(0);
  cb->streamChannels.store(0);
}

// Replaces the cover by `n` bytes of `data` (NULL: no cover); the copy is
// made before the lock, so a reader waits only for the swap.
void replace_cover(AirPlayCallback* cb, const unsigned char* data, size_t n, bool keep_old_on_failure) {
  unsigned char* copy = nullptr;
  if (data && n) {
    copy = static_cast<unsigned char*>(std::malloc(n));
    if (copy) std::memcpy(copy, data, n);
    // With the flag set, a failed allocation leaves the old cover and its generation untouched.
    // Without it the swap goes on with NULL and the old cover is dropped.
    if (!copy && keep_old_on_failure) return;
  }
  unsigned char* old;
  {
    std::lock_guard<std::mutex> lk(cb->artLock);
    old = cb->albumArtData;
    cb->albumArtData = copy;
    cb->albumArtSize = copy ? (int)n : 0;
    // Counts removals too, so a reader that compares generations also notices that the cover is
    // gone.
    cb->artGeneration++;
  }
  // Freed after unlocking. No reader can still hold this block, because AirPlay_GetAlbumArt copies
  // it under the lock and returns only the copy.
  std::free(old);
}

// The command is pasted into an HTTP request line, so a space, CR or LF would break the request
// apart. A slash is refused as well, which keeps the command a single path segment: "a=1&b=2"
// passes, "a b" fails at the space.
bool dacp_command_ok(const char* cmd) {
  for (const char* p = cmd; *p; p++) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
    unsigned char c = (unsigned char)*p;
    if (!std::isalnum(c) && !std::strchr("-_.=&?%", c)) return false;
  }
  return true;
}

}  // namespace

void OnConnected(AirPlayCallback* cb, const char* remoteName, const char* deviceId) {
  if (!cb) return;
  {
    std::lock_guard<std::mutex> lk(cb->connLock);
    cb->connected = 1;
    // A NULL name keeps the device name already stored, while an empty one clears it.
    if (remoteName) {
      cb->connectedDevice[0] = 0;
      if (*remoteName) NormalizeTextToUtf8(remoteName, cb->connectedDevice, sizeof cb->connectedDevice);
    }
  }
  {
    std::lock_guard<std::mutex> lk(cb->artLock);
    clear_stream_locked(cb);
  }
  MainWake_Notify();  // the frame loop opens the output at once: audio follows
}

void OnDisconnected(AirPlayCallback* cb, const char* remoteName, const char* deviceId) {
  if (!cb) return;
  ap_ring_release();
  {
    std::lock_guard<std::mutex> lk(cb->connLock);
    cb->connected = 0;
    cb->connectedDevice[0] = 0;
  }
  // Must run before artLock is taken below: replace_cover locks it itself, and std::mutex is not
  // recursive.
  replace_cover(cb, nullptr, 0, false);
  std::lock_guard<std::mutex> lk(cb->artLock);
  cb->trackName[0] = 0;
  cb->artistName[0] = 0;
  clear_stream_locked(cb);
  MainWake_Notify();
}

// A picture frame becomes the cover, through the same path as cover art. Frames outside the limits
// are ignored and the present cover stays, but running out of memory for an accepted one clears
// it.
void OnOutputVideo(AirPlayCallback* cb, const SFgVideoFrame* frame, const char* remoteName, const char* deviceId) {
  if (!cb || !frame || !frame->data) return;
  if (frame->width < 1 || frame->width > kVideoMaxSide || frame->height < 1 || frame->height > kVideoMaxSide)
    return;
  if (frame->dataTotalLen < 1 || frame->dataTotalLen > kVideoMaxBytes) return;
  replace_cover(cb, frame->data, frame->dataTotalLen, false);
}

void OnVideoPlay(AirPlayCallback* cb, const char* url, float volume, int64_t startPos) {}

// Writes the same atomic as AirPlay_SetVolume, so the latest call from either side wins.
void OnSetVolume(AirPlayCallback* cb, float volume) {
  if (cb) cb->volume.store(volume);
}

void OnSetMetadata(AirPlayCallback* cb, const char* title, const char* artist, const char* album,
                   const char* remoteName, const char* deviceId) {
  if (!cb) return;
  {
    std::lock_guard<std::mutex> lk(cb->artLock);
    // A NULL or empty field leaves the earlier text in place, so an update may carry just some of
    // the fields.
    if (title && *title) NormalizeTextToUtf8(title, cb->trackName, sizeof cb->trackName);
    if (artist && *artist) NormalizeTextToUtf8(artist, cb->artistName, sizeof cb->artistName);
    if (album && *album) NormalizeTextToUtf8(album, cb->albumName, sizeof cb->albumName);
  }
  ap_logf("[AirPlay] Metadata: track='%s' artist='%s' album='%s'", title ? title : "", artist ? artist : "",
          album ? album : "");
}

void OnSetCoverart(AirPlayCallback* cb, const unsigned char* data, int dataLen, const char* remoteName,
                   const char* deviceId) {
  if (!cb || !data || dataLen < 1 || dataLen > kAirPlayMaxCoverBytes) return;
  replace_cover(cb, data, (size_t)dataLen, true);
  ap_logf("[AirPlay] Coverart: %d bytes", dataLen);
}

void OnRemoteControlInfo(AirPlayCallback* cb, const char* dacp_id, const char* active_remote_header,
                         const char* remoteName, const char* deviceId) {
  if (!cb) return;
  char target[128];
  {
    std::lock_guard<std::mutex> lk(cb->connLock);
    if (active_remote_header) {
      const char* at = std::strchr(active_remote_header, '@');
      const char* t = at ? at + 1 : active_remote_header;
      size_t n = std::strlen(t);
      // 127 characters plus the terminator just fill dacpTarget. An empty or longer target is
      // ignored and the earlier one stays.
      if (n >= 1 && n <= 127) {
        std::memcpy(cb->dacpTarget, t, n + 1);
        size_t k = at ? (size_t)(at - active_remote_header) : 0;
        if (k < sizeof cb->activeRemote) {
          std::memcpy(cb->activeRemote, active_remote_header, k);
          cb->activeRemote[k] = 0;
        }
      }
    }
    if (dacp_id) {
      size_t n = std::strlen(dacp_id);
      if (n >= 1 && n <= 63) std::memcpy(cb->dacpId, dacp_id, n + 1);
    }
    // Copied under the lock so that the log line can be written after it is released.
    std::snprintf(target, sizeof target, "%s", cb->dacpTarget[0] ? cb->dacpTarget : "(none)");
  }
  ap_logf("[AirPlay] DACP remote-control target: %s", target);
}

// A NULL codec empties the field, and the format label then falls back to AAC-LC.
void airplay_update_codec_from_log(AirPlayCallback* cb, const char* codec) {
  if (!cb) return;
  std::lock_guard<std::mutex> lk(cb->artLock);
  std::snprintf(cb->streamCodec, sizeof cb->streamCodec, "%s", codec ? codec : "");
}

// ---- getters -------------------------------------------------------------------------
int AirPlay_IsConnected(AirPlayManager* mgr) {
  AirPlayCallback* cb = cb_of(mgr);
  if (!cb) return 0;
  std::lock_guard<std::mutex> lk(cb->connLock);
  return cb->connected;
}

// The returned text sits in one static buffer that the next call overwrites, so call it on the
// main thread only and copy what must last.
const char* AirPlay_GetConnectedDevice(AirPlayManager* mgr) {
  s_connectedDeviceCopy[0] = 0;
  AirPlayCallback* cb = cb_of(mgr);
  if (!cb) return s_connectedDeviceCopy;
  std::lock_guard<std::mutex> lk(cb->connLock);
  NormalizeTextToUtf8(cb->connectedDevice, s_connectedDeviceCopy, sizeof s_connectedDeviceCopy);
  return s_connectedDeviceCopy;
}

// Each output may be NULL to skip it. The others need room for kTagTextCap bytes however short the
// text is, because the whole temporary array is copied.
void AirPlay_GetTrackInfoFull(AirPlayManager* mgr, char* trackName, char* artistName, char* albumName,
                              char* genre) {
  AirPlayCallback* cb = cb_of(mgr);
  char* outs[4] = {trackName, artistName, albumName, genre};
  if (!cb) {
    for (char* o : outs)
      if (o) o[0] = 0;
    return;
  }
  std::lock_guard<std::mutex> lk(cb->artLock);
  const char* src[4] = {cb->trackName, cb->artistName, cb->albumName, cb->genre};
  for (int i = 0; i < 4; i++) {
    if (!outs[i]) continue;
    char tmp[kTagTextCap] = {};
    NormalizeTextToUtf8(src[i], tmp, sizeof tmp);
    std::memcpy(outs[i], tmp, sizeof tmp);
  }
}

void AirPlay_GetTrackInfo(AirPlayManager* mgr, char* trackName, char* artistName) {
  AirPlay_GetTrackInfoFull(mgr, trackName, artistName, nullptr, nullptr);
}

// Builds text such as "AAC-LC | 44.1KHz | 16bit", cut to buflen; the buffer is left empty when
// there is no callback object.
void AirPlay_GetStreamFormatLabel(AirPlayManager* mgr, char* buf, size_t buflen) {
  if (!buf || buflen == 0) return;
  buf[0] = 0;
  AirPlayCallback* cb = cb_of(mgr);
  if (!cb) return;
  unsigned rate, bits;
  char codec[32];
  {
    std::lock_guard<std::mutex> lk(cb->artLock);
    rate = cb->streamSampleRate.load();
    bits = cb->streamBitsPerSample.load();
    std::snprintf(codec, sizeof codec, "%s", cb->streamCodec[0] ? cb->streamCodec : "AAC-LC");
  }
  if (bits == 0) bits = 16;
  // An unknown rate is shown as 44.1KHz, in line with the 44100 that AirPlay_GetStreamSampleRate
  // returns.
  if (rate == 0) {
    std::snprintf(buf, buflen, "%s | %.1fKHz | %ubit", codec, 44.1, bits);
    return;
  }
  float k = (float)rate * 0.001f;
  float whole = std::round(k);
  // Whole kilohertz values lose their decimal: 48000 gives k = 48 and "48KHz", while 44100 is 0.1
  // away from 44 and prints as "44.1KHz". The tolerance absorbs float error.
  if (std::fabs(k - whole) < 0.05f)
    std::snprintf(buf, buflen, "%s | %dKHz | %ubit", codec, (int)whole, bits);
  else
    std::snprintf(buf, buflen, "%s | %.1fKHz | %ubit", codec, (double)k, bits);
}

// Reads without artLock and never returns 0, so callers may divide by the result.
unsigned AirPlay_GetStreamSampleRate(AirPlayManager* mgr) {
  AirPlayCallback* cb = cb_of(mgr);
  unsigned r = cb ? cb->streamSampleRate.load(std::memory_order_relaxed) : 0;
  return r ? r : 44100;
}

unsigned short AirPlay_GetStreamBitsPerSample(AirPlayManager* mgr) {
  AirPlayCallback* cb = cb_of(mgr);
  unsigned short b = cb ? cb->streamBitsPerSample.load(std::memory_order_relaxed) : 0;
  return b ? b : 16;
}

// Main thread only. The pointer stays good until a later call finds a newer cover and refills the
// snapshot. The generation is reported even when there is no cover, but stays 0 if size is NULL.
const unsigned char* AirPlay_GetAlbumArt(AirPlayManager* mgr, int* size, uint32_t* generation) {
  AirPlayCallback* cb = cb_of(mgr);
  if (generation) *generation = 0;
  if (!size) return nullptr;
  *size = 0;
  if (!cb) return nullptr;
  std::lock_guard<std::mutex> lk(cb->artLock);
  if (generation) *generation = cb->artGeneration;
  if (!cb->albumArtData || cb->albumArtSize <= 0) return nullptr;
  // Copied once per cover: the frame loop asks every frame.
  if (!cb->artSnapshotValid || cb->artSnapshotGeneration != cb->artGeneration) {
    cb->artSnapshot.assign(cb->albumArtData, cb->albumArtData + cb->albumArtSize);
    cb->artSnapshotGeneration = cb->artGeneration;
    cb->artSnapshotValid = true;
  }
  *size = (int)cb->artSnapshot.size();
  return cb->artSnapshot.data();
}

// The caller provides room for 32 levels. Without a callback object neither output is written, so
// set the count beforehand.
void AirPlay_GetAudioLevels(AirPlayManager* mgr, float* levels, int* count) {
  AirPlayCallback* cb = cb_of(mgr);
  if (!cb || !levels || !count) return;
  std::lock_guard<std::mutex> lk(cb->audioLock);
  *count = cb->audioLevelCount;
  for (int i = 0; i < cb->audioLevelCount && i < 32; i++) levels[i] = cb->audioLevels[i];
}

void AirPlay_SetVolume(AirPlayManager* mgr, float volume) {
  if (AirPlayCallback* cb = cb_of(mgr)) cb->volume.store(volume);
}

float AirPlay_GetVolume(AirPlayManager* mgr) {
  AirPlayCallback* cb = cb_of(mgr);
  return cb ? cb->volume.load() : 1.0f;
}

// Returns 1 once the whole request has been handed to the socket; the sender's answer is not
// examined. It blocks during connect and send, so connLock is held just long enough to copy the
// target.
int AirPlay_SendDacpCommand(AirPlayManager* mgr, const char* cmd) {
  AirPlayCallback* cb = cb_of(mgr);
  if (!cb || !cmd || !*cmd) return 0;
  char target[128];
  {
    std::lock_guard<std::mutex> lk(cb->connLock);
    std::snprintf(target, sizeof target, "%s", cb->dacpTarget);
  }
  if (!target[0]) {
    ap_logf("[AirPlay] DACP send '%s' skipped: no target (source did not send Active-Remote)", cmd);
    return 0;
  }
  if (!dacp_command_ok(cmd)) {
    ap_logf("[AirPlay] DACP send refused: the command has characters a request line cannot carry");
    return 0;
  }
  char host[96];
  int port = 5000;
  const char* colon = std::strrchr(target, ':');
  if (colon && colon != target) {
    std::snprintf(host, sizeof host, "%.*s", (int)(colon - target), target);
    long p = std::strtol(colon + 1, nullptr, 10);
    port = p >= 1 && p <= 65535 ? (int)p : 5000;
  } else {
    std::snprintf(host, sizeof host, "%.95s", target);
  }
  char req[512];
  int n = std::snprintf(req, sizeof req,
                        "POST /ctrl-int/1/%s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: Sonaveil/1.0\r\n"
                        "Content-Length: 0\r\nConnection: close\r\n\r\n",
                        cmd, host, port);
  // snprintf returns the length it needed, so a value of 512 or more means the request was cut
  // off; it is dropped rather than sent incomplete.
  if (n < 0 || n >= (int)sizeof req) return 0;
  uint32_t ip = 0;
  // Stays false when the host fails the address checks or the connection fails, and the log line
  // then reports FAILED.
  bool sent = false;
  // The target comes from the sender's own request: only a sender on this
  // network is contacted.
  if (NetAddr_ParseIpv4(host, &ip) && NetAddr_IsLanPeer(ip)) {
    NetSock s = Net_TcpConnect(NetAddr{ip, (uint16_t)port}, kDacpTimeoutMs, nullptr);
    if (s != NET_INVALID) {
      sent = Net_SendAll(s, req, (size_t)n, kDacpTimeoutMs) == n;
      char buf[512];
      // Reads and discards up to eight chunks of the reply, passing a 200 ms timeout for the first
      // and none after it. A failed read ends the loop but does not change the result.
      for (int i = 0; sent && i < 8; i++)
        if (Net_Recv(s, buf, sizeof buf, i == 0 ? 200 : 0) <= 0) break;
      Net_Close(s);
    }
  }
  ap_logf("[AirPlay] DACP send '%s' -> %s:%d %s", cmd, host, port, sent ? "OK" : "FAILED");
  return sent ? 1 : 0;
}
