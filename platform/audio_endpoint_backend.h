// The seam between the endpoint front end (audio_endpoint.cpp) and its
// backends (audio_endpoint_virtual.cpp, audio_endpoint_alsa.cpp). Only those
// files include it.
//
// Backend contract, stated once:
// - The front end checks every handle and argument and owns the client's
//   state: initialized, started, the one buffer handed out and its size,
//   the event. It answers every call that the state refuses
//   (AEP_E_INVALID_ARG, AEP_E_NOT_INITIALIZED, AEP_E_ALREADY_INITIALIZED,
//   AEP_E_WRONG_STATE, AEP_E_BUFFER_SIZE_ERROR for a period that is not the
//   buffer in exclusive mode or a buffer outside 0..2 s) before a backend is
//   called, so a backend only ever sees calls valid in its state.
// - A backend implements what touches its device:
//     queries  set_stream_options, is_format_supported, get_mix_format,
//              get_device_period: any time after Activate;
//     open     Initialize with checked arguments, at most once successfully;
//              on success it sets buffer_frames (what GetBufferSize answers),
//              on AEP_E_BUFFER_SIZE_NOT_ALIGNED it sets aligned_frames;
//     buffers  buffer: room for `frames` frames (AEP_E_BUFFER_TOO_LARGE when
//              they do not fit) and the staging memory; commit: the frames
//              of that buffer to send; both only after open, one at a time;
//     padding  frames queued and not yet played, after open;
//     start    after open with the event set and not started; it sets the
//              event once per period from then on;
//     stop     only when started: the event stops, the backend's threads are
//              joined;
//     reset    empty the queue of an opened, stopped stream.
// - The front end stops a started client before deleting it; a backend's
//   destructor releases only its device.
// - Threading as in audio_endpoint.h: one thread drives a client; only the
//   backend's own clock or poll thread touches it besides, to set the event.
#pragma once

#include <memory>
#include <vector>

#include "platform/audio_endpoint.h"

struct AudioClient {
  // The client's state. Written by the front end only (buffer_frames and
  // aligned_frames by the backend's open); backends read it.
  bool initialized = false;
  bool started = false;
  bool buffer_out = false;
  uint32_t requested = 0;       // frames of the buffer handed out
  int share_mode = AEP_SHARED;  // of the open stream
  AudioFormat format{};         // of the open stream
  PlatformEvent* event = nullptr;
  uint32_t buffer_frames = 0;
  uint32_t aligned_frames = 0;

  virtual ~AudioClient() = default;
  // Every Initialize call, counted before the front end's checks.
  virtual void note_initialize() {}
  virtual AepResult set_stream_options(unsigned options) = 0;
  virtual AepResult is_format_supported(int share_mode, const AudioFormat& fmt, AudioFormat* closest) = 0;
  virtual AepResult get_mix_format(AudioFormat* out) = 0;
  virtual AepResult get_device_period(int64_t* default_hns, int64_t* min_hns) = 0;
  virtual AepResult open(int share_mode, int64_t buffer_hns, int64_t period_hns, const AudioFormat& fmt) = 0;
  virtual AepResult padding(uint32_t* frames) = 0;
  virtual AepResult buffer(uint32_t frames, uint8_t** data) = 0;
  virtual AepResult commit(uint32_t frames) = 0;
  virtual AepResult start() = 0;
  virtual void stop() = 0;
  virtual AepResult reset() = 0;
};

struct AudioEndpoint {
  AudioEndpointInfo info{};
  virtual ~AudioEndpoint() = default;
  virtual AudioClient* activate(AepResult* res) = 0;
};

using AudioEndpointList = std::vector<std::unique_ptr<AudioEndpoint>>;

// Append the backend's endpoints in their order. is_default is set only for a
// virtual endpoint declared `default`; the front end settles the default.
void aep_virtual_collect(AudioEndpointList& out);
void aep_alsa_collect(AudioEndpointList& out);

// Longest buffer a client takes: 2 s in 100-ns units.
inline constexpr int64_t kAepMaxBufferHns = 20000000;

// Sample kinds shared by the backends.
enum AepSampleKind { AEP_KIND_NONE = -1, AEP_KIND_F32 = 0, AEP_KIND_S32, AEP_KIND_S32_24, AEP_KIND_S24, AEP_KIND_S16 };
// The kind of a format (the plain form has valid bits == container).
int aep_sample_kind(const AudioFormat& f);
// Frames of a duration at a rate, rounded to nearest.
uint32_t aep_frames_of(int64_t hns, int rate);
