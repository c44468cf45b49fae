// Inside of an AsioOutput, shared by its source files: asio_output_enum.cpp
// (catalogue, probe, enumeration), asio_output.cpp (record, creation, driver
// thread, set-up, start, stop, destroy, callbacks), asio_output_stream.cpp
// (ring, Write, buffer switch, conversion, DSD packing, half-band cascade)
// and asio_output_dsd.cpp (guarded driver sequences, DSD buffer creation,
// the DSD session's entry). Tests include it for the pure helpers.
//
// Threads and locks: [owner] fields are touched only by the owner thread
// (create, set-up, start, stop, destroy). [ring] fields are guarded by
// ring_cs. [cb] fields are read by the driver's callback thread; the owner
// writes them only while no callback can run (before the instance is active
// and the driver started, or after stop) or they are atomics. The active
// pointer and callbacks_in_flight are guarded by the active lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "output/asio_output.h"
#include "platform/asio_abi.h"
#include "platform/asio_catalogue.h"
#include "platform/asio_fault_guard.h"
#include "platform/platform_event.h"

struct SdmState;

inline constexpr int kAsioMaxChannels = 8;
inline constexpr int kAsioCascadeFrames = 65536;  // per channel and call
inline constexpr int kAsioCascadeStages = 3;
inline constexpr int kAsioHbHistory = 128;

// Hand-over block between Create and the PCM driver thread. The thread
// writes the results before it sets init_done; afterwards only exit_flag
// (by the owner) and thread_done (by the thread, last) change.
struct AsioStaShared {
  AsioCatalogueEntry entry;
  int sample_rate = 0;  // in: requested; out: the rate set
  IASIO* asio = nullptr;
  void* module = nullptr;
  AsioLong in_channels = 0, out_channels = 0;
  AsioLong buf_min = 0, buf_max = 0, buf_pref = 0, buf_gran = 0;
  int init_success = 0;
  int faulted = 0;             // the driver faulted: never release or unload it
  char fail_text[512] = {0};   // why the thread failed, for the owner's error text
  PlatformEvent* init_done_event = nullptr;  // manual-reset
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool exit_flag = false;      // [mu]
  bool handed_over = false;    // [mu] the instance owns asio and module
  std::atomic<int> thread_done{0};
};

// The downsample pipeline of native DSD input above the driver's rate.
struct AsioDsdCascade {
  float* ch_in[kAsioMaxChannels] = {};
  float* hb_ping[2][kAsioMaxChannels] = {};
  float* sdm_in = nullptr;   // kAsioCascadeFrames floats, interleaved
  float* sdm_out = nullptr;  // 2 * kAsioCascadeFrames floats, interleaved
  float hb_hist[kAsioCascadeStages][kAsioMaxChannels][kAsioHbHistory] = {};
  int hb_hist_len[kAsioCascadeStages][kAsioMaxChannels] = {};
  long long hb_g_in[kAsioCascadeStages][kAsioMaxChannels] = {};
  long long hb_cemit[kAsioCascadeStages][kAsioMaxChannels] = {};
  double dc_prev_in[kAsioMaxChannels] = {};
  double dc_prev_out[kAsioMaxChannels] = {};
  // The final one-bit stage's DC blocker: kept across flushes and track resets.
  double q_dc_in[kAsioMaxChannels] = {};
  double q_dc_out[kAsioMaxChannels] = {};
};

struct AsioOutput {
  IASIO* asio = nullptr;                  // [owner]
  AsioGuid clsid{};
  char driver_name[256] = {0};
  AsioCatalogueEntry entry;               // where the driver came from
  void* hDll = nullptr;                   // [owner] module when the host loaded it
  std::atomic<int> sample_rate{0};
  int channels = 0;
  std::atomic<int> buffer_size{0};        // frames, or DSD bits per channel for DSD types
  int user_buffer_size = 0;
  ASIOBufferInfo* buffer_infos = nullptr; // [owner; cb reads the pointers]
  int num_output_channels = 0;
  int channel_map[kAsioMaxChannels] = {0, 1, -1, -1, -1, -1, -1, -1};
  AsioLong sample_type = ASIOSTFloat32LSB;
  int bytes_per_sample = 4;

  std::mutex ring_cs;
  float* ring_buffer = nullptr;           // [ring] PCM: ring_capacity frames of `channels` floats
  // [ring] DSD: the same frames one bit each, bit f * channels + c (least
  // significant first), so seconds of DSD256 take megabytes, not hundreds.
  uint8_t* ring_bits = nullptr;
  int ring_capacity = 0;
  int ring_write_pos = 0;                 // [ring]
  int ring_read_pos = 0;                  // [ring]
  PlatformEvent* ring_event = nullptr;    // auto-reset: end of every buffer switch
  std::atomic<int> ring_hold{0};          // set by AsioOutput_HoldRing (any thread), read by cb

  int dsd_enabled = 0;                    // 0 PCM, 1 native DSD, 2 DoP
  int dsd_rate = 0, dsd_bitclock = 0, force_dop = 0;
  std::atomic<int> dsd_verify_active{0};
  int dsd_verify_count = 0;               // [cb]
  int64_t dsd_verify_t0 = 0;              // [cb]
  int dsd_verify_expected_hz = 0;
  double dsd_verify_hz = 0;
  ASIOCallbacks dsd_callbacks{};          // handed to createBuffers
  AsioStaShared* sta_shared = nullptr;    // [owner]
  int driver_managed_dma = 0;
  int dsd_read_frames = 0;                // [cb]
  uint64_t dop_frame_counter = 0;         // [cb] (reset by Start before the driver runs)
  // A PCM output whose ring holds DoP words (AsioOutput_SetPcmDoP): each
  // buffer takes their data bits, its markers from dop_frame_counter, and
  // idle words where the ring runs short.
  std::atomic<int> pcm_dop{0};
  int dsd_write_logged = 0;               // [writer]
  PlatformEvent* buffer_switch_event = nullptr;  // manual-reset
  int buffers_created = 0;
  std::atomic<int> running{0};
  std::atomic<int> started{0};            // [owner; the DSD thread while it owns the driver]
  std::atomic<double> clock_speed{0.0};

  // The DSD session's thread and hand-shake.
  std::thread dsd_sta_thread;             // [owner]
  std::atomic<int> dsd_thread_done{0};
  int dsd_thread_parked = 0;              // [owner] it did not stop: the record is kept for it
  PlatformEvent* dsd_stop_event = nullptr;
  std::atomic<int> dsd_stop_requested{0};
  PlatformEvent* dsd_init_event = nullptr;
  std::atomic<int> dsd_init_success{0};
  // Why phase 1 failed, written by the thread before it sets dsd_init_event.
  char dsd_phase1_why[96] = {0};
  void* dsd_sta_hdll = nullptr;
  std::atomic<int> dsd_cb_requested{0}, dsd_cb_success{0};
  PlatformEvent* dsd_cb_event = nullptr;
  PlatformEvent* dsd_cb_done_event = nullptr;
  std::atomic<int> retarget_pending{0}, retarget_bitclock{0}, retarget_success{0};
  PlatformEvent* dsd_retarget_event = nullptr;
  PlatformEvent* dsd_retarget_done_event = nullptr;

  int dsd_downsample_factor = 1, dsd_downsample_phase = 0, dsd_native_rate = 0, dsd_input_rate_set = 0;
  int dsd_pcm_rate = 0;
  SdmState* dsd_sdm = nullptr;
  AsioDsdCascade* dsd_cascade = nullptr;  // [writer] built by the DSD session
  int max_dsd_rate = 0, native_dsd_format_id = 0;
  std::atomic<int> write_enabled{0};
  std::atomic<int> reset_requested{0};
  // The DSD session's own state (asio_output_dsd_session.cpp).
  std::mutex cascade_mu;                  // the writer's cascade against the owner's reset and priming
  int dsd_start_ok = 0;                   // [DSD thread] the first driver start succeeded
  int dsd_driver_faulted = 0;             // [DSD thread] a guarded call faulted: never release or unload
  int dsd_claimed = 0;                    // [DSD thread] holds its driver's claim

  int callbacks_in_flight = 0;            // [active lock]
  int claimed = 0;                        // [owner] holds its driver's claim
};

// --- shared internals --------------------------------------------------------

void asio_set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void asio_log_error(IASIO* asio, const char* prefix);
int asio_init_timeout_ms(void);
int asio_stop_timeout_ms(void);
int asio_phase_timeout_ms(void);
// A settle pause of a DSD session (normally `ms`; AsioOutput_SetSettleDelays).
int asio_settle_ms(int ms);

// The driver list of the last enumeration (entries parallel to the infos).
bool lookup_asio_driver_by_index(int index, AsioDriverInfo* info, AsioCatalogueEntry* entry);
// Key of a driver for the failed marks: library path and class id.
std::string asio_driver_key(const AsioCatalogueEntry& e);
bool asio_driver_is_failed(const AsioCatalogueEntry& e);
// One live driver object per catalogue driver: claimed by the output that
// loaded it until it is destroyed. false when it is claimed already.
bool asio_driver_claim(const AsioCatalogueEntry& e);
void asio_driver_unclaim(const AsioCatalogueEntry& e);
bool asio_driver_in_use(const AsioCatalogueEntry& e);

// Keeps a thread that did not stop in time: its driver is marked failed until
// it ends; then it is joined and cleanup runs (what it could touch is freed).
void asio_park_thread(std::thread t, const AsioCatalogueEntry& driver, std::function<bool()> is_done,
                      std::function<void()> cleanup);
// Joins parked threads that have ended.
void asio_reap_parked(void);
// Waits up to ms for done to become non-zero.
bool asio_wait_done(const std::atomic<int>& done, int ms);

// Active instance (callbacks find the record through it).
void active_set(AsioOutput* a);
// Clears the pointer when it names a, then waits for a's callbacks in flight.
void active_release(AsioOutput* a);
// A callback's hold on the active instance (NULL when none); end it with
// active_leave.
AsioOutput* active_enter(void);
void active_leave(AsioOutput* a);

// Fault guard use (asio_output_dsd.cpp).
ASIOError safe_can_sample_rate(IASIO* asio, double rate);
ASIOError safe_future(IASIO* asio, AsioLong selector, void* arg);
// A guarded sequence of driver calls; false after a caught fault.
bool asio_guarded(const char* what, const std::function<void()>& calls);
void asio_safe_reset(IASIO* asio, bool buffers_created);
void asio_prepare_rate_change(IASIO* asio);
ASIOError asio_set_rate_with_clock_delay(IASIO* asio, double rate);
int asio_pcm_rate_family(int rate);
bool do_create_buffers_and_alloc(AsioOutput* a);
// The DSD session's thread body (asio_output_dsd_session.cpp): loads the
// driver, runs Phase 1, pumps start, retarget and reset requests until the
// stop event, then tears the driver down.
void asio_dsd_sta_thread(AsioOutput* a);

// --- pure helpers (asio_output.cpp, asio_output_dsd.cpp) ---------------------

struct AsioBufferLimits {
  AsioLong min, max, preferred, granularity;
};
// The PCM buffer size for a request within the driver's limits.
int asio_choose_buffer_size(int requested, const AsioBufferLimits& l, int sample_rate);
// The createBuffers size candidates of a PCM instance (up to 3).
int asio_pcm_size_candidates(int chosen, const AsioBufferLimits& l, int sample_rate, int out[3]);
// The fallback rate when `requested` is refused; accept(rate) asks the
// driver. 0 when no candidate is accepted.
int asio_pick_fallback_rate(int requested, const std::function<bool(int)>& accept);
// The DSD createBuffers candidates (up to 8).
int asio_dsd_size_candidates(bool limits_ok, AsioLong min, AsioLong max, AsioLong preferred, int buffer_size,
                             int out[8]);
// DSD ring capacity in frames (bits) for a bit rate, channels and buffer
// size; bits_per_word is 16 for DoP (one buffer sample carries 16 bits), 1
// for native DSD (buffer_size counts bits).
int asio_dsd_ring_frames(int bitrate, int channels, int buffer_size, int bits_per_word);
int asio_pcm_ring_frames(int buffer_size);
// Puts a new PCM ring in place (positions 0) and frees the old one.
void asio_install_ring(AsioOutput* a, float* ring, int capacity);
// The same for a packed DSD ring of `capacity` frames, allocated here; false
// (the old ring kept) when memory runs out.
bool asio_install_bit_ring(AsioOutput* a, int capacity);
// Bytes of a packed ring of `capacity` frames.
size_t asio_bit_ring_bytes(int capacity, int channels);
// Frees either ring (teardown, no callback running).
void asio_free_ring(AsioOutput* a);
inline bool asio_ring_present(const AsioOutput* a) { return a->ring_buffer || a->ring_bits; }

// --- streaming helpers (asio_output_stream.cpp) -------------------------------

// One row of the sample conversion table: how ring floats become one
// channel's driver samples.
struct AsioSampleConverter {
  AsioLong type;
  int bytes;
  // n samples from src (every `stride` floats) into dst.
  void (*convert)(const float* src, int stride, int n, uint8_t* dst);
};
// The row for `type` (Float32 for a type without its own row).
const AsioSampleConverter& asio_converter_for(AsioLong type);

// DSD bits as the packers read them: bit k is base[((start + k) wrapped at
// cap) * stride] > 0. A ring channel, or a plain array (asio_bits). When
// `packed` is set it holds the bits instead (base unused): bit k is bit
// ((start + k) wrapped at cap) * stride + chan of packed, least significant
// first in each byte (a channel of the packed DSD ring).
struct AsioBitSource {
  const float* base;
  int stride;
  int start;
  int cap;
  const uint8_t* packed = nullptr;
  int chan = 0;
};
inline AsioBitSource asio_bits(const float* bits) { return AsioBitSource{bits, 1, 0, 0x7FFFFFFF}; }

// Packs nbits DSD bits into the driver's native DSD layout: LSB1 and MSB1
// bytes, else words of bytes_per_sample bytes, first bit in the word's most
// significant bit, least significant byte first. The half-buffer holds
// `words` words; those past the data get the idle byte 0x69.
void asio_pack_dsd(AsioLong type, int bytes_per_sample, const AsioBitSource& src, int nbits, uint8_t* dst, int words);
// Writes `frames` DoP words: the first data_frames carry 16 bits each of src
// (first bit in bit 15), the rest the idle payload 0x6969; the marker is 0x05
// when counter + i is even, 0xFA when odd. Int24 gets 3 bytes, Int32 the word
// in the top 24 bits, Float32/Float64 the 24-bit word as a signed value over
// 2^23; Int16 cannot carry DoP and gets zeros.
void asio_write_dop(AsioLong type, const AsioBitSource& src, int data_frames, int frames, uint64_t counter,
                    uint8_t* dst);
// The same for DoP words held as PCM samples (word / 2^23, one channel of
// an interleaved ring of `cap` frames read from frame `read`): their 16 data
// bits are kept, the markers follow counter + i as above, and the frames
// past data_frames are idle words.
void asio_write_dop_words(AsioLong type, const float* ring, int stride, int read, int cap, int data_frames, int frames,
                          uint64_t counter, uint8_t* dst);

// The half-band decimator by 2 with its history (absolute stream indices).
int dsd_hb_decimate2(const float* in, int count, float* out, float* hist, int* hist_len, long long* g_in,
                     long long* cemit);
// Outputs the decimator would give for `count` more inputs (no state change).
int dsd_hb_outputs_for(int count, long long g_in, long long cemit);
// Builds / frees the cascade buffers (the DSD session builds them).
bool asio_cascade_build(AsioOutput* a);
void asio_cascade_free(AsioOutput* a);

void asio_buffer_switch_impl(AsioLong index, AsioBool direct);
// Callbacks handed to the driver.
void asio_sample_rate_did_change(double rate);
AsioLong asio_message_callback(AsioLong selector, AsioLong value, void* message, double* opt);
AsioTime* asio_buffer_switch_time_info(AsioTime* params, AsioLong index, AsioBool direct);
void asio_fill_callbacks(AsioOutput* a);
// The process-wide native DSD dump (AsioOutput_SetDSDDumpFile): appends
// packed bytes while it is open and under its limit. Callback thread.
void asio_dsd_dump_append(const uint8_t* bytes, size_t n);
// Both halves of every mapped channel with DoP idle words (driver reset).
void asio_prime_dop_silence(AsioOutput* a);
