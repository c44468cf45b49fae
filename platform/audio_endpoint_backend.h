// The seam between the endpoint front end (audio_endpoint.cpp) and its
// backends (virtual, ALSA). Only those files include it.
//
// A backend lists its endpoints into fresh objects on every call; an endpoint
// makes clients; the public AudioClient_* functions forward to the client's
// methods after checking the handle. Threading as in audio_endpoint.h.
#pragma once

#include <memory>
#include <vector>

#include "platform/audio_endpoint.h"

struct AudioClient {
  virtual ~AudioClient() = default;
  virtual AepResult set_stream_options(unsigned options) = 0;
  virtual AepResult is_format_supported(int share_mode, const AudioFormat& fmt, AudioFormat* closest) = 0;
  virtual AepResult get_mix_format(AudioFormat* out) = 0;
  virtual AepResult get_device_period(int64_t* default_hns, int64_t* min_hns) = 0;
  virtual AepResult initialize(int share_mode, int64_t buffer_hns, int64_t period_hns, const AudioFormat& fmt) = 0;
  virtual AepResult get_buffer_size(uint32_t* frames) = 0;
  virtual AepResult set_event(PlatformEvent* ev) = 0;
  virtual AepResult get_padding(uint32_t* frames) = 0;
  virtual AepResult get_buffer(uint32_t frames, uint8_t** data) = 0;
  virtual AepResult release_buffer(uint32_t frames, unsigned flags) = 0;
  virtual AepResult start() = 0;
  virtual AepResult stop() = 0;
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

// Sample kinds shared by the backends.
enum AepSampleKind { AEP_KIND_NONE = -1, AEP_KIND_F32 = 0, AEP_KIND_S32, AEP_KIND_S32_24, AEP_KIND_S24, AEP_KIND_S16 };
// The kind of a format (the plain form has valid bits == container).
int aep_sample_kind(const AudioFormat& f);
// Frames of a duration at a rate, rounded to nearest.
uint32_t aep_frames_of(int64_t hns, int rate);
