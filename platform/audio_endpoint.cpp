// Front end of the endpoint layer: the merged endpoint list, the default
// endpoint, the small rules both backends share, and every client call: the
// handle, argument and state checks, then the backend (the contract is in
// audio_endpoint_backend.h).
#include <cmath>
#include <cstring>

#include "platform/audio_endpoint_backend.h"

const char* AudioEndpoint_ResultName(AepResult r) {
  switch (r) {
    case AEP_OK: return "AEP_OK";
    case AEP_CLOSEST: return "AEP_CLOSEST";
    case AEP_E_FAIL: return "AEP_E_FAIL";
    case AEP_E_INVALID_ARG: return "AEP_E_INVALID_ARG";
    case AEP_E_OUT_OF_MEMORY: return "AEP_E_OUT_OF_MEMORY";
    case AEP_E_NOT_FOUND: return "AEP_E_NOT_FOUND";
    case AEP_E_DEVICE_INVALIDATED: return "AEP_E_DEVICE_INVALIDATED";
    case AEP_E_DEVICE_IN_USE: return "AEP_E_DEVICE_IN_USE";
    case AEP_E_UNSUPPORTED_FORMAT: return "AEP_E_UNSUPPORTED_FORMAT";
    case AEP_E_BUFFER_SIZE_NOT_ALIGNED: return "AEP_E_BUFFER_SIZE_NOT_ALIGNED";
    case AEP_E_BUFFER_SIZE_ERROR: return "AEP_E_BUFFER_SIZE_ERROR";
    case AEP_E_NOT_INITIALIZED: return "AEP_E_NOT_INITIALIZED";
    case AEP_E_ALREADY_INITIALIZED: return "AEP_E_ALREADY_INITIALIZED";
    case AEP_E_BUFFER_TOO_LARGE: return "AEP_E_BUFFER_TOO_LARGE";
    case AEP_E_WRONG_STATE: return "AEP_E_WRONG_STATE";
    case AEP_E_IO: return "AEP_E_IO";
    case AEP_E_INJECTED: return "AEP_E_INJECTED";
    default: return "AEP_E_?";
  }
}

// Maps a format to the sample kind the backends work with; a pairing not listed gives
// AEP_KIND_NONE. The plain form ignores valid_bits: an integer format with container 32 and
// valid_bits 24 is AEP_KIND_S32 when extensible is 0, but AEP_KIND_S32_24 when it is 1.
int aep_sample_kind(const AudioFormat& f) {
  const int valid = f.extensible ? f.valid_bits : f.container_bits;
  if (f.is_float) return (f.container_bits == 32 && valid == 32) ? AEP_KIND_F32 : AEP_KIND_NONE;
  if (f.container_bits == 32 && valid == 32) return AEP_KIND_S32;
  if (f.container_bits == 32 && valid == 24) return AEP_KIND_S32_24;
  if (f.container_bits == 24 && valid == 24) return AEP_KIND_S24;
  if (f.container_bits == 16 && valid == 16) return AEP_KIND_S16;
  return AEP_KIND_NONE;
}

// Rounds to the nearest frame, because a whole number of frames seldom fits a whole number of hns.
// 101587 hns at 44100 Hz is 447.9987 frames and gives 448, where cutting off would give 447.
uint32_t aep_frames_of(int64_t hns, int rate) {
  if (hns <= 0 || rate <= 0) return 0;
  return static_cast<uint32_t>(std::llround(static_cast<double>(hns) * rate / 1e7));
}

size_t AudioEndpoint_CopyUtf8(char* dst, size_t cap, const char* src) {
  if (!dst || cap == 0) return 0;
  if (!src) {
    dst[0] = '\0';
    return 0;
  }
  size_t len = std::strlen(src);
  if (len > cap - 1) {
    // src[len] is the first byte left out. With cap 3 and the bytes 61 C3 A9, len becomes 2,
    // src[2] is the continuation byte A9, so len drops to 1 and only 61 is copied.
    len = cap - 1;
    // Step back over continuation bytes so no character is cut in half.
    while (len > 0 && (static_cast<unsigned char>(src[len]) & 0xC0) == 0x80) --len;
  }
  std::memcpy(dst, src, len);
  dst[len] = '\0';
  return len;
}

// Leaves exactly one default in a list that is not empty: the first endpoint a backend flagged
// keeps the flag, later ones lose it, and a fallback is picked when none had it.
static AudioEndpointList build_list() {
  AudioEndpointList list;
  aep_virtual_collect(list);
  // Taken between the two collections, so it is also the index of the first ALSA endpoint.
  const size_t n_virtual = list.size();
  aep_alsa_collect(list);
  bool have_default = false;
  for (auto& ep : list) {
    if (ep->info.is_default && !have_default) {
      have_default = true;
    } else {
      ep->info.is_default = 0;
    }
  }
  if (!have_default && !list.empty()) {
    // First ALSA endpoint, else the first virtual one.
    size_t pick = list.size() > n_virtual ? n_virtual : 0;
    // With two virtual endpoints and one ALSA device the size is 3 and n_virtual 2, so index 2 is
    // picked. Without the ALSA device both are 2 and index 0 is.
    list[pick]->info.is_default = 1;
  }
  return list;
}

int AudioEndpoint_List(AudioEndpointInfo* out, int max) {
  if (!out || max < 1) return 0;
  AudioEndpointList list = build_list();
  int n = 0;
  for (auto& ep : list) {
    if (n >= max) break;
    out[n++] = ep->info;
  }
  return n;
}

// Runs a full collection just for the size, so a later AudioEndpoint_List may already find another
// number.
int AudioEndpoint_Count() { return static_cast<int>(build_list().size()); }

AudioEndpoint* AudioEndpoint_Open(int index, AepResult* res) {
  AudioEndpointList list = build_list();
  AudioEndpoint* found = nullptr;
  if (index < 0) {
    for (auto& ep : list)
      if (ep->info.is_default) {
        // Takes the endpoint out of its owning pointer, so the caller owns it; the others are
        // destroyed with the list on return.
        found = ep.release();
        break;
      }
  } else if (static_cast<size_t>(index) < list.size()) {
    found = list[static_cast<size_t>(index)].release();
  }
  if (res) *res = found ? AEP_OK : AEP_E_NOT_FOUND;
  return found;
}

void AudioEndpoint_Release(AudioEndpoint* ep) { delete ep; }

void AudioEndpoint_GetInfo(const AudioEndpoint* ep, AudioEndpointInfo* out) {
  if (!out) return;
  if (!ep) {
    *out = AudioEndpointInfo{};
    return;
  }
  *out = ep->info;
}

AudioClient* AudioEndpoint_Activate(AudioEndpoint* ep, AepResult* res) {
  if (!ep) {
    if (res) *res = AEP_E_INVALID_ARG;
    return nullptr;
  }
  AepResult r = AEP_OK;
  AudioClient* c = ep->activate(&r);
  // A null client must not come with a result that reads as success, and AEP_CLOSEST would also
  // pass AEP_FAILED.
  if (!c && !AEP_FAILED(r)) r = AEP_E_FAIL;
  if (res) *res = r;
  return c;
}

// ---- client calls: the state checks, then the backend ------------------------------

void AudioClient_Release(AudioClient* c) {
  if (!c) return;
  // Stopped while the object is still whole, since the backend's own thread may touch a running
  // client.
  if (c->started) c->stop();
  c->started = false;
  delete c;
}

AepResult AudioClient_SetStreamOptions(AudioClient* c, unsigned options) {
  return c ? c->set_stream_options(options) : AEP_E_INVALID_ARG;
}

AepResult AudioClient_IsFormatSupported(AudioClient* c, int share_mode, const AudioFormat* fmt,
                                        AudioFormat* closest) {
  if (!c || !fmt) return AEP_E_INVALID_ARG;
  // Gives the backend a place to write even when closest is null; the caller's record changes only
  // on AEP_CLOSEST.
  AudioFormat tmp{};
  AepResult r = c->is_format_supported(share_mode, *fmt, &tmp);
  if (r == AEP_CLOSEST && closest) *closest = tmp;
  return r;
}

AepResult AudioClient_GetMixFormat(AudioClient* c, AudioFormat* out) {
  return (c && out) ? c->get_mix_format(out) : AEP_E_INVALID_ARG;
}

AepResult AudioClient_GetDevicePeriod(AudioClient* c, int64_t* default_hns, int64_t* min_hns) {
  // Starting at 0 means a null client still gives defined outputs. Either output pointer may be
  // null.
  int64_t d = 0, m = 0;
  AepResult r = c ? c->get_device_period(&d, &m) : AEP_E_INVALID_ARG;
  if (default_hns) *default_hns = d;
  if (min_hns) *min_hns = m;
  return r;
}

AepResult AudioClient_Initialize(AudioClient* c, int share_mode, int64_t buffer_hns, int64_t period_hns,
                                 const AudioFormat* fmt) {
  if (!c || !fmt) return AEP_E_INVALID_ARG;
  if (share_mode != AEP_SHARED && share_mode != AEP_EXCLUSIVE) return AEP_E_INVALID_ARG;
  if (fmt->rate <= 0 || fmt->channels <= 0 || fmt->channels > 8) return AEP_E_UNSUPPORTED_FORMAT;
  // Sits between the argument checks and the state checks: a call with a bad share mode or channel
  // count is not noted, while a repeated Initialize or a bad duration is.
  c->note_initialize();
  if (c->initialized) return AEP_E_ALREADY_INITIALIZED;
  if (share_mode == AEP_EXCLUSIVE && period_hns != buffer_hns) return AEP_E_BUFFER_SIZE_ERROR;
  // Both ends are allowed, so a duration of 0 reaches the backend's open.
  if (buffer_hns < 0 || buffer_hns > kAepMaxBufferHns) return AEP_E_BUFFER_SIZE_ERROR;
  const AepResult r = c->open(share_mode, buffer_hns, period_hns, *fmt);
  // Any other answer leaves the client uninitialized, which is what makes
  // AudioClient_GetBufferSize report aligned_frames after an unaligned attempt.
  if (r == AEP_OK) {
    c->initialized = true;
    c->share_mode = share_mode;
    c->format = *fmt;
  }
  return r;
}

AepResult AudioClient_GetBufferSize(AudioClient* c, uint32_t* frames) {
  if (frames) *frames = 0;
  if (!c || !frames) return AEP_E_INVALID_ARG;
  // After an unaligned Initialize the client tells the aligned size.
  const uint32_t n = c->initialized ? c->buffer_frames : c->aligned_frames;
  if (n == 0) return AEP_E_NOT_INITIALIZED;
  *frames = n;
  return AEP_OK;
}

AepResult AudioClient_SetEventHandle(AudioClient* c, PlatformEvent* ev) {
  if (!c || !ev) return AEP_E_INVALID_ARG;
  if (!c->initialized) return AEP_E_NOT_INITIALIZED;
  // Only the pointer is kept, so the event has to outlive its use by the stream. AudioClient_Start
  // refuses to run until one is set.
  c->event = ev;
  return AEP_OK;
}

AepResult AudioClient_GetCurrentPadding(AudioClient* c, uint32_t* frames) {
  if (frames) *frames = 0;
  if (!c || !frames) return AEP_E_INVALID_ARG;
  if (!c->initialized) return AEP_E_NOT_INITIALIZED;
  return c->padding(frames);
}

AepResult AudioClient_GetBuffer(AudioClient* c, uint32_t frames, uint8_t** data) {
  if (data) *data = nullptr;
  if (!c || !data) return AEP_E_INVALID_ARG;
  if (!c->initialized) return AEP_E_NOT_INITIALIZED;
  // A second buffer is refused until AudioClient_ReleaseBuffer has taken back the first.
  if (c->buffer_out) return AEP_E_WRONG_STATE;
  const AepResult r = c->buffer(frames, data);
  if (r == AEP_OK) {
    c->buffer_out = true;
    // Kept as the upper limit for the release: after a request for 480 frames, 0 to 480 may be
    // committed.
    c->requested = frames;
  } else {
    *data = nullptr;
  }
  return r;
}

AepResult AudioClient_ReleaseBuffer(AudioClient* c, uint32_t frames, unsigned flags) {
  (void)flags;
  if (!c) return AEP_E_INVALID_ARG;
  if (!c->buffer_out) return AEP_E_WRONG_STATE;
  if (frames > c->requested) return AEP_E_INVALID_ARG;
  // Cleared before the commit, so a failing commit also ends the hold and the next GetBuffer is
  // not refused for it. The refusal of too many frames comes earlier and keeps the buffer out, so
  // the caller can release again with a smaller count.
  c->buffer_out = false;
  return c->commit(frames);
}

AepResult AudioClient_Start(AudioClient* c) {
  if (!c) return AEP_E_INVALID_ARG;
  if (!c->initialized) return AEP_E_NOT_INITIALIZED;
  if (c->started || !c->event) return AEP_E_WRONG_STATE;
  const AepResult r = c->start();
  // A failed start leaves the flag clear, so Start may be tried again.
  if (r == AEP_OK) c->started = true;
  return r;
}

AepResult AudioClient_Stop(AudioClient* c) {
  if (!c) return AEP_E_INVALID_ARG;
  // Stopping an idle client succeeds, even before Initialize, so cleanup code can call this
  // without tracking the state.
  if (!c->started) return AEP_OK;
  c->stop();
  c->started = false;
  return AEP_OK;
}

AepResult AudioClient_Reset(AudioClient* c) {
  if (!c) return AEP_E_INVALID_ARG;
  if (!c->initialized) return AEP_E_NOT_INITIALIZED;
  // A running stream has to go through AudioClient_Stop first; the queue is not emptied under a
  // moving clock.
  if (c->started) return AEP_E_WRONG_STATE;
  return c->reset();
}
