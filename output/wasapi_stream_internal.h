// Inside of a WasapiExclusive stream, shared by its four source files:
// wasapi_exclusive.cpp (object, worker, commands, ring), wasapi_endpoints.cpp
// (opening, format negotiation, probing), wasapi_render.cpp (the pump, start,
// stop, reinit and rebuild) and wasapi_convert.cpp (sample conversion,
// silence). Tests include it for the pure helpers.
//
// Threads: fields marked [worker] are touched only by the worker thread (and
// by Destroy after the worker was joined). Fields read by getters on other
// threads are atomics. The ring and its two conversion buffers are guarded by
// ring_cs; the mailbox by mbox_mu; err_buf by err_mu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "output/wasapi_exclusive.h"
#include "platform/audio_endpoint.h"
#include "platform/platform_event.h"

struct WasapiExclusive {
  int req_device_index = -1;
  std::atomic<int> req_sample_rate{0};  // replaced by a Reinit
  int req_channels = 2;
  std::atomic<int> req_bits{0};         // replaced by a Reinit
  int req_mode = 1;
  int req_buffer_ms = 50;

  std::thread worker;
  bool has_worker = false;
  PlatformEvent* h_cmd = nullptr;        // auto-reset: a command was posted
  PlatformEvent* h_init_done = nullptr;  // manual-reset: first opening finished

  // Mailbox. cmd_cs serialises posters for their whole post-and-wait.
  std::mutex cmd_cs;
  std::mutex mbox_mu;
  std::condition_variable mbox_cv;
  long cmd = 0;
  int cmd_a = 0, cmd_b = 0;
  uint64_t cmd_seq = 0;       // number of the posted command
  uint64_t next_seq = 0;
  uint64_t done_seq = 0;      // number of the last completed command
  long done_result = 0;
  bool worker_exited = false;
  std::atomic<int> quit_requested{0};

  std::atomic<int> init_result{-1};
  std::atomic<int> dead{0};
  std::atomic<int> write_ref{0};

  std::mutex err_mu;
  char err_buf[256] = {0};

  AudioEndpoint* device = nullptr;       // [worker] kept for the object's life
  AudioClient* audio_client = nullptr;   // [worker]
  PlatformEvent* h_buffer_event = nullptr;  // [worker]
  AudioFormat fmt{};                     // [worker]
  std::atomic<uint32_t> buffer_frames{0};
  int64_t hns_period = 0;                // [worker]
  int is_exclusive = 1;
  int is_float = 0;                      // [worker]
  int container_bits = 0;                // [worker]
  int valid_bits = 0;                    // [worker]
  int frame_size = 0;                    // [worker]
  std::atomic<int> running{0};
  // When the last buffer that carried ring frames went to the endpoint
  // (steady-clock nanoseconds; 0: none since the start). [worker]
  int64_t last_data_ns = 0;
  std::atomic<int> actual_rate{0};
  std::atomic<int> actual_channels{0};
  std::atomic<int> actual_bits{0};
  std::atomic<int> actual_float{0};
  int shared_honoured = 0;               // [worker]
  std::atomic<int> dsd_mode{WASAPI_DSD_OFF};
  std::atomic<uint32_t> dop_phase{0};

  std::mutex ring_cs;
  // Notified whenever the ring gains room (a take, a flush, a release) or
  // the object is being destroyed; a writer waits on it for space.
  std::condition_variable ring_space_cv;
  // Notified by Writes while someone waits for the ring to fill.
  std::condition_variable ring_fill_cv;
  int fill_waiters = 0;  // [ring_cs]
  float* ring = nullptr;
  std::atomic<uint32_t> ring_capacity{0};
  std::atomic<uint32_t> ring_write{0};
  std::atomic<uint32_t> ring_read{0};
  // Ring indices of ring_write and ring_read. Kept beside the counters because
  // a counter that wraps at 2^32 is not a multiple of every capacity.
  uint32_t ring_wpos = 0;
  uint32_t ring_rpos = 0;
  float* floatbuf = nullptr;  // one period of ring frames; converted straight into the endpoint's buffer

  std::atomic<long> underruns{0};
  std::atomic<long> overruns{0};
  std::atomic<uint64_t> dropped_frames{0};
  std::atomic<int> rebuilds{0};
  PlatformRtToken rt{};                  // [worker]
};

// Worker-side operations. Opening (wasapi_endpoints.cpp):
int wasapi_init_stream(WasapiExclusive* w);      // 1 opened, 0 failed (worker error set)
void wasapi_release_stream(WasapiExclusive* w);
// The stream's life (wasapi_render.cpp):
int wasapi_stream_start(WasapiExclusive* w);     // prefill and start: 0 or -1 (worker error set)
// Stops and resets. Unless `discard`, the last buffer that carried ring
// frames plays out first (a stream that has pumped only silence since then
// stops at once).
void wasapi_stream_stop(WasapiExclusive* w, bool discard = false);
bool wasapi_valid_rate_bits(int rate, int bits);
// Stops, releases and opens again at rate and bits: 1 opened, 0 failed.
int wasapi_stream_reinit(WasapiExclusive* w, int rate, int bits);
// One device period: the ring's frames (or silence) into the endpoint.
void wasapi_pump(WasapiExclusive* w);
// After a device failure: reopen at the requested format and start, at most
// 8 times in the stream's life, then stop for good.
void wasapi_try_rebuild(WasapiExclusive* w);

// Error texts: the worker's (into err_buf) and the calling thread's.
void wasapi_worker_error(WasapiExclusive* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void wasapi_set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Rate limit of a log site: true on the 1st, 1001st, 2001st... call.
bool wasapi_log_due(std::atomic<unsigned>& site);
const char* wasapi_mode_text(const WasapiExclusive* w);

// Exclusive buffer duration (= event period) in 100-ns units from the device
// periods (0 when unknown) and the requested length.
int64_t wasapi_compute_period(int64_t default_hns, int64_t min_hns, int req_buffer_ms);

// Device sample layout for the pure conversion helpers.
struct WasapiSampleLayout {
  int is_float;
  int container_bits;
  int valid_bits;
  int channels;
};
// Converts frames ring frames of PCM into device frames (integer codes at
// the scale of base/pcm_code.h).
void wasapi_convert_block(const WasapiSampleLayout& l, uint8_t* dst, const float* src, uint32_t frames);
// Converts frames ring frames of DoP words into device frames: the data bits
// of each word from the ring, the marker from the device frame number
// dop_phase + f; a container without 24 bits a word gets zeros.
void wasapi_convert_dop(const WasapiSampleLayout& l, uint32_t dop_phase, uint8_t* dst, const float* src,
                        uint32_t frames);
// Writes frames silent device frames; in DoP mode with a container of 24
// bits a word the idle words' markers follow dop_phase + start_frame + f.
void wasapi_fill_silence(const WasapiSampleLayout& l, int dsd_mode, uint32_t dop_phase, uint8_t* dst,
                         uint32_t start_frame, uint32_t frames);
uint32_t wasapi_ring_take(WasapiExclusive* w, uint32_t want);
