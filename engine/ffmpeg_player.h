// FFmpegPlayer: the file engine. Demuxes and decodes one local (or still
// downloading) audio file through FFmpeg into a float PCM ring, and plays the
// ring through the route's output (route 0: an SDL audio stream on the
// shared device; route 2: a WASAPI exclusive stream, PCM or DoP), with volume
// and the per-track VX DAC processing (HqDac) or the PCM-to-DSD stage.
//
// Contract:
// - One engine per process. FFmpegPlayer_Create returns an engine owned by
//   the caller until FFmpegPlayer_Destroy. Every function accepts a NULL
//   engine and then does nothing and returns 0 / false.
// - Every FFmpegPlayer_* function is called on the main thread only. Per
//   track: Stop, Load, the processing setters and SetHqMode, then Play; Seek
//   only after Play; SetVolume at any time; SetGrowingFile after a Load.
// - Inside, three kinds of threads touch the record: the main thread, the
//   decoder thread (started by Play, ended by Stop, Load and Destroy) and the
//   ring's one consumer (the SDL stream callback on the shared route, the
//   WASAPI feed thread on the exclusive route and its shared fallback). The
//   decoder thread holds dec_cs around each of its FFmpeg calls; Seek and
//   the mode switch hold it for their whole repositioning (demuxer seek,
//   decoder flush, resets, a new ring generation), so no FFmpeg context is
//   ever used by two threads at once and no block decoded before a seek can
//   reach the ring after it.
// - Inputs are plain files only: FFmpeg may open no other protocol, and
//   playlist or reference formats (HLS, concat lists, DASH manifests, image
//   sequences...) are refused, so a file can never make FFmpeg open another
//   file or a URL.
// - Failures are return values (false, 0); nothing throws. Log lines go to
//   the process log through ffp_logf.
// - The record below is the engine's own; callers use the functions. Its
//   fields are listed for tests and for the engine's own translation units.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

struct AVFormatContext;
struct AVCodecContext;
struct AVIOContext;
struct AVFrame;
struct SwrContext;
struct HqDac;
struct PolySincXtrMpResampler;
struct WasapiExclusive;
struct DoPEncoder;
struct PcmToDsd;
namespace sdl3 {
struct SDL_AudioStream;
}

// Routes (output_device).
enum FFmpegPlayerRoute {
  FFP_ROUTE_SHARED = 0,     // SDL stream on the shared device
  FFP_ROUTE_ASIO = 1,
  FFP_ROUTE_EXCLUSIVE = 2,  // WASAPI exclusive
  FFP_ROUTE_BRIDGE = 3,     // network bridge
};

// Processing modes (play_mode).
enum FFmpegPlayerMode {
  FFP_MODE_DIRECT = 0,  // no VX DAC processing, output at the source rate
  FFP_MODE_HQ = 1,      // noise shaping, resampled to the target rate
  FFP_MODE_HQ_EXCITER = 2,
  FFP_MODE_DSD = 3,
};

// A mutex that serves its waiters in arrival order. The feed thread takes
// hq_dac_cs for every block back to back; with a plain mutex a main-thread
// setter could wait until the ring ran dry, here it waits one block.
class FfpFairMutex {
 public:
  void lock() {
    std::unique_lock<std::mutex> lk(mu_);
    const uint64_t ticket = next_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
  }
  void unlock() {
    std::lock_guard<std::mutex> lk(mu_);
    serving_++;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0, serving_ = 0;
};

inline constexpr int kFfpRingCapacity = 5760000;  // frames: 30 s of stereo at 192 kHz
inline constexpr int kFfpCbMaxFrames = 8192;      // most ring frames one callback serves
inline constexpr int kFfpFeedChunk = 4096;        // most ring frames one feed block takes
inline constexpr int kFfpP2dCap = 1048576;        // DSD frames of the converter's output buffer
inline constexpr int kFfpDopEncMax = 4194304;     // DSD frames one DoP encoder call may take

// P2D link states and reasons (FFmpegPlayer_GetP2DLinkState).
enum FFmpegPlayerLinkState {
  FFP_LINK_NO_FEED = 0,
  FFP_LINK_OK = 1,
  FFP_LINK_IDLE = 2,
  FFP_LINK_STALL = 3,
  FFP_LINK_ERROR = 4,
};
enum FFmpegPlayerLinkReason {
  FFP_LINK_R_NONE = 0,
  FFP_LINK_R_NO_DEVICE = 1,
  FFP_LINK_R_NO_BUFFER = 2,
  FFP_LINK_R_SEEKING = 3,
  FFP_LINK_R_RING_FULL = 4,
  FFP_LINK_R_NO_PCM = 5,
  FFP_LINK_R_WRITE_FAILED = 6,
  FFP_LINK_R_MODULATOR = 7,
  FFP_LINK_R_PAUSED = 8,
  FFP_LINK_R_DRIVER = 9,
};

struct FFmpegPlayer {
  // Demuxer and decoder of the loaded file (null when nothing is loaded).
  // Used only by whoever holds dec_cs while the decoder thread runs.
  AVFormatContext* fmt_ctx = nullptr;
  AVCodecContext* dec_ctx = nullptr;
  AVIOContext* io_ctx = nullptr;  // our own file reader under fmt_ctx
  int stream_index = 0;
  // Nothing read since Load: Play starts there without a seek (FFmpeg
  // cannot seek some short files at all, e.g. a one-frame FLAC).
  bool demux_fresh = false;
  // After a seek the demuxer lands on a packet at or before the target;
  // decoded samples before skip_until_pts (stream time base) are dropped so
  // playback resumes at the exact sample. Guarded by dec_cs.
  bool skip_active = false;
  int64_t skip_until_pts = 0;
  int64_t duration_ms = 0;
  int src_rate = 44100;
  int src_channels = 2;  // 1 or 2: what the ring carries (sources of 3+ are downmixed)
  int src_bit_depth = 0;
  std::atomic<int> output_rate{44100};
  int vx_8x_active = 0;
  int vx_8x_ratio = 8;
  std::atomic<int> play_mode{0};

  PolySincXtrMpResampler* poly = nullptr;
  int poly_quality = 0;
  HqDac* hq_dac = nullptr;
  int ns_order = 7;
  int dither_type = 5;
  int upsample_ratio = 2;
  int target_sample_rate = 352800;
  int output_device = 0;
  int dsd_rate = 64;
  int sdm_mod_type = 1;
  int asio_driver_index = 0;
  int wasapi_dev_index = -1;

  // PCM ring: frames of ring_channels floats, positions in frames. The
  // channel count is the source's in the PCM modes and 2 in DSD mode (the
  // decoder doubles a mono source there, as DSD streams are stereo); it only
  // changes under ring_cs together with an emptied ring.
  float* ring_buf = nullptr;
  int ring_capacity = kFfpRingCapacity;
  int ring_channels = 2;
  int ring_read_pos = 0, ring_write_pos = 0, ring_count = 0;
  // Remainder of the exact position count of the feed (under ring_cs).
  int64_t pos_num_rem = 0;
  // Bumped (under ring_cs) whenever the ring is emptied for a new stream
  // position; a block decoded for an older generation is never written.
  std::atomic<uint32_t> ring_gen{0};

  std::mutex ring_cs;    // ring positions, count, contents, consumed counters
  std::mutex poly_cs;    // the resampler object
  FfpFairMutex hq_dac_cs;  // the hq_dac pointer, every call on it, the DSD stage
  // Demuxer and decoder: the decoder thread holds it around each of its
  // FFmpeg calls (never across a wait); Seek and the mode switch hold it for
  // their whole repositioning, which is the handshake with the thread.
  std::mutex dec_cs;

  // Shared route.
  sdl3::SDL_AudioStream* audio_stream = nullptr;
  int stream_freq = 0;
  int stream_channels = 0;
  bool audio_opened = false;

  std::atomic<bool> playing{false};
  std::atomic<bool> paused{false};
  std::atomic<int> volume{100};
  int last_volume = 0;

  std::thread decode_thread;
  std::atomic<bool> decode_running{false};
  std::atomic<int> io_abort{0};
  // Set once the decoder gave up (too many errors, failed resume seek): the
  // track then ends like a finished file instead of staying silent.
  std::atomic<bool> decode_failed{false};

  char* filename = nullptr;
  std::atomic<int64_t> position_ms{0};
  int64_t total_frames = 0;
  std::atomic<int64_t> decoded_frame_count{0};
  std::atomic<int64_t> consumed_frame_count{0};  // written under ring_cs
  std::atomic<bool> eof_reached{false};
  std::atomic<bool> stopped_by_user{false};
  std::atomic<int> growing_file{0};
  std::atomic<int64_t> growing_last_size{0};
  std::atomic<int> seeking{0};
  std::atomic<int> ring_drain_pending{0};

  // Set by the decoder thread when it has returned (for the bounded join).
  std::atomic<bool> decode_exited{true};

  // Callback buffers (allocated on first use by the callback).
  float* cb_buffer = nullptr;
  int cb_buffer_frames = 0, cb_buffer_ch = 0;
  float* cb_f32_buf = nullptr;
  int cb_f32_buf_frames = 0;
  float* cb_viz_buf = nullptr;  // one visualiser value per ring frame
  int diag_prev_read_pos = -1;
  int diag_wrap_count = 0, diag_underrun_count = 0;

  std::atomic<int> asio_pcm_active{0};  // no ASIO feed in this build: stays 0

  // Exclusive route (and its shared fallback on the configured endpoint).
  // wasapi_out is created and destroyed on the main thread only while the
  // feed thread is stopped; the mode switch re-initialises it underneath a
  // running feed while holding hq_dac_cs.
  WasapiExclusive* wasapi_out = nullptr;
  int wasapi_bits = 32;    // 32 PCM, 24 DoP
  int wasapi_shared = 0;   // 1: wasapi_out is the shared fallback stream
  std::atomic<int> wasapi_feed_active{0};   // the feed is the ring's consumer
  std::atomic<int> wasapi_feed_running{0};  // run flag of the feed thread
  std::atomic<bool> wasapi_feed_exited{true};
  // Set by the feed when it ended at the end of the file: its last block is
  // in the stream and the stream holds 64 frames or fewer.
  std::atomic<bool> wasapi_eof_drained{false};
  std::thread wasapi_feed_thread;
  float* wasapi_feed_buf = nullptr;  // 2 x kFfpFeedChunk stereo frames
  float* wasapi_viz_buf = nullptr;   // kFfpFeedChunk visualiser values
  int wasapi_feed_cap = 0, wasapi_feed_cap_ch = 0;
  std::atomic<long> wasapi_reinit_seq{0};  // DoP re-initialisations of wasapi_out
  std::atomic<int> hq_dac_busy{0};
  // DoP frames go to the stream in pairs, so every device underrun pads an
  // even count of idle frames and the 0x05/0xFA marker never loses its
  // phase; an odd last frame waits here (under hq_dac_cs).
  float dop_carry[2] = {0.0f, 0.0f};
  int dop_carry_n = 0;
  std::atomic<int64_t> dop_frames_written{0};  // DoP frames handed to the stream

  // DSD stage: the DoP packer (exists exactly in mode 3) and the converter
  // (exists while a DoP output is open). Both are used under hq_dac_cs; the
  // 44.1 kHz-family resampler p2d_swr is used by the decoder under poly_cs.
  DoPEncoder* dop_enc = nullptr;
  PcmToDsd* p2d = nullptr;
  std::atomic<int> p2d_active{0};
  std::atomic<int> p2d_mult{0};  // DSD bits per ring frame of the converter
  float* p2d_buf = nullptr;  // kFfpP2dCap stereo DSD frames, kept for the engine's life
  int p2d_cap = 0;
  int p2d_dsd_rate = 0;      // gear the converter runs at: 64, 128 or 256
  std::atomic<int> p2d_src_rate{0};  // its input rate, the source's 44.1 kHz-family rate
  SwrContext* p2d_swr = nullptr;
  int p2d_swr_in = 0;
  std::atomic<int> p2d_link_state{0};
  std::atomic<int> p2d_link_reason{0};
  std::atomic<uint32_t> p2d_link_changed_ms{0};
};

// ---- lifetime and loading ---------------------------------------------------
FFmpegPlayer* FFmpegPlayer_Create();
void FFmpegPlayer_Destroy(FFmpegPlayer* p);
// Opens `filename` (UTF-8 path of a local file) for playback: demuxer,
// decoder, resampler to the output rate and a per-track HqDac. Stops the
// previous track first. Never opens an output or starts a thread. False (and
// the engine empty) when the path is refused (a URL, a protocol prefix, a
// playlist or reference format), cannot be opened, or has no playable audio.
bool FFmpegPlayer_Load(FFmpegPlayer* p, const char* filename);
bool FFmpegPlayer_IsLoaded(FFmpegPlayer* p);

// ---- transport ----------------------------------------------------------------
// Opens the route's output when none is open and starts decoding from the
// start of the file. False when nothing is loaded, no output opens or the
// decoder thread cannot start.
bool FFmpegPlayer_Play(FFmpegPlayer* p);
// Ends the decoder thread, stops consuming, empties the ring; the shared
// stream stays open (paused) for the next Play.
void FFmpegPlayer_Stop(FFmpegPlayer* p);
void FFmpegPlayer_Pause(FFmpegPlayer* p, bool pause);
// Jumps to position_ms (clamped to 0..duration; 0 when the duration is
// unknown). Returns once the decoder reads from the new position and the
// ring holds nothing older; false when the demuxer cannot seek (nothing is
// reset then).
bool FFmpegPlayer_Seek(FFmpegPlayer* p, int64_t position_ms);
void FFmpegPlayer_SetVolume(FFmpegPlayer* p, int volume);  // 0..100, clamped
// Wakes a decoder parked at the end of the file (it re-seeks to the
// position and reads on).
void FFmpegPlayer_ResumeIfParkedAtEof(FFmpegPlayer* p);
// Marks the loaded file as still downloading (the parked decoder then reads
// on as the file grows); clearing it wakes a parked decoder once.
void FFmpegPlayer_SetGrowingFile(FFmpegPlayer* p, int growing);

// ---- state --------------------------------------------------------------------
bool FFmpegPlayer_IsPlaying(FFmpegPlayer* p);  // playing and not paused
bool FFmpegPlayer_IsPaused(FFmpegPlayer* p);
bool FFmpegPlayer_WasStoppedByUser(FFmpegPlayer* p);
// The track has ended: the decoder reached the end of the file (or gave up
// on it) and the route has played what was left in the ring.
bool FFmpegPlayer_IsEof(FFmpegPlayer* p);
int FFmpegPlayer_GetSampleRate(FFmpegPlayer* p);  // source rate
int FFmpegPlayer_GetSourceRate(FFmpegPlayer* p);
int FFmpegPlayer_GetChannels(FFmpegPlayer* p);    // 1 or 2 (after the downmix)
int FFmpegPlayer_GetOutputRate(FFmpegPlayer* p);  // rate of the PCM in the ring
int64_t FFmpegPlayer_GetDurationMs(FFmpegPlayer* p);
int64_t FFmpegPlayer_GetPositionMs(FFmpegPlayer* p);
bool FFmpegPlayer_IsAsioPcmActive(FFmpegPlayer* p);

// ---- processing settings ---------------------------------------------------
// Switches the processing mode 0..3 on a live engine (loaded or playing):
// output rate, resampler, HqDac, DoP encoder and converter are rebuilt for
// it; a shared stream is reopened at a new rate and an open exclusive stream
// is re-initialised (PCM rate, or DoP at the gear's rate; a refused DoP gear
// rolls back to the previous gear at that gear's DoP rate). After a rate or
// ring-format change playback continues from the position reached. When DSD
// cannot be carried (no DoP output on the route, no converter, DoP refused
// and the rollback too) the engine drops to mode 0 on a working output.
void FFmpegPlayer_SetHqMode(FFmpegPlayer* p, int mode);
// The kept values seed every new HqDac; a live one is updated at once.
void FFmpegPlayer_SetNSOrder(FFmpegPlayer* p, int order);
void FFmpegPlayer_SetDitherType(FFmpegPlayer* p, int type);
void FFmpegPlayer_SetUpsampleRatio(FFmpegPlayer* p, int ratio);
void FFmpegPlayer_SetTargetSampleRate(FFmpegPlayer* p, int rate_hz);  // <= 0: 352800
void FFmpegPlayer_SetDSDRate(FFmpegPlayer* p, int gear);              // 64/128/256/512
void FFmpegPlayer_SetSDMModType(FFmpegPlayer* p, int type);           // 0..2, else 1
void FFmpegPlayer_SetResamplerFilter(FFmpegPlayer* p, int quality);   // clamped 0..2
void FFmpegPlayer_SetExciterBPFEnable(FFmpegPlayer* p, int enabled);
void FFmpegPlayer_SetExciterBPFLowCut(FFmpegPlayer* p, float hz);
void FFmpegPlayer_SetExciterBPFHighCut(FFmpegPlayer* p, float hz);

// ---- routes -------------------------------------------------------------------
// Route 0..3 (others ignored). Route 0 plays through the SDL stream, route 2
// through a WASAPI exclusive stream on the configured endpoint: PCM at the
// engine's rate (never resampled by the endpoint) or, in DSD mode, DoP from
// the PCM-to-DSD stage. When the exclusive stream cannot open, route 2 plays
// through a shared stream on the same endpoint, then through the SDL stream.
// ASIO (route 1) is not part of this build and falls back to the SDL stream
// at Play; the bridge never falls back, so Play fails on route 3. A route
// change while playing opens the new route at once (in DSD mode it stops
// playback; the next Play opens the new route).
void FFmpegPlayer_SetOutputDevice(FFmpegPlayer* p, int device);
void FFmpegPlayer_SetWasapiDevice(FFmpegPlayer* p, int device_index);  // < 0: default
void FFmpegPlayer_SetASIODeviceIndex(FFmpegPlayer* p, int index);
// Exclusive output requested from the command line.
void FFmpegPlayer_EnableExclusiveMode();
int FFmpegPlayer_WasapiSharedFallback();
// Closes the engine's outputs before the SDL audio subsystem is rebuilt.
void FFmpegPlayer_CloseSDLOutput(FFmpegPlayer* p);
// After an audio device change: rebuilds the shared stream (left paused
// unless playing). 1 when rebuilt, else 0.
int FFmpegPlayer_HandleAudioHotplug(FFmpegPlayer* p);
// Gives the exclusive endpoint up (for another output path) and takes it
// back; a failed rebuild plays through the shared fallback.
void FFmpegPlayer_ReleaseWasapiExclusive(FFmpegPlayer* p);
void FFmpegPlayer_RecreateWasapiExclusive(FFmpegPlayer* p);

// ---- PCM-to-DSD stage (DSD mode) --------------------------------------------------
// Gear and bit clock (Hz) of the running converter; both 0 when none runs.
// Gears 256 and 512 both run as DSD256.
void FFmpegPlayer_GetP2DInfo(FFmpegPlayer* p, int* dsd_gear, int* bitclock_hz);
int FFmpegPlayer_IsP2DDitherEnabled(FFmpegPlayer* p);
int FFmpegPlayer_GetP2DModType(FFmpegPlayer* p);  // -1 when no converter runs
// 0 (outputs 0) when no converter runs; else 1 with the link state (2 for a
// feed that has not reported yet), its reason and its age in ms (400 when it
// was never stamped).
int FFmpegPlayer_GetP2DLinkState(FFmpegPlayer* p, int* state, int* reason, unsigned* age_ms);

// ---- shared rules (one definition, used by every output path) ------------------
// The volume law: 0 for percent <= 0, 1 for percent >= 100, else (percent/100)^2.
float ffp_volume_gain(int percent);
// The DSD gear the converter really runs at: 64 and 128 as asked, every
// other gear as 256 (the converter's highest). One rule for the converter,
// the DoP rate and the reports.
int ffp_dsd_gear(int gear);
// DoP carrier rate of a gear: ffp_dsd_gear(gear) x 44100 / 16.
int ffp_dop_rate_for_gear(int gear);
// The DoP rate of the engine: the running converter's bit clock / 16, else
// the rate of the stored gear. 176400 for NULL.
int ffp_dop_rate(FFmpegPlayer* p);
// Converter input rate of a source rate: 44100 below 88200, 88200 below
// 176400, 176400 below 352800, else 352800.
int ffp_p2d_src_target(int src_rate);
// DSD bits per converter input frame: gear x 44100 / input rate.
int ffp_p2d_mod_mult(int gear, int src_target);
bool ffp_is_441k_family(int rate);
bool ffp_is_48k_family(int rate);
bool ffp_is_same_rate_family(int a, int b);
// printf-style line to the process log (up to 1023 characters).
void ffp_logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- decoding steps, exposed for tests -------------------------------------------
// Folds `frames` frames of `channels` (> 2) interleaved floats in place into
// stereo frames at the start of `pcm` (LFE of 5.1 and 7.1 dropped).
void ffp_downmix_to_stereo(float* pcm, int frames, int channels);
// Converts a decoded frame of any sample format to interleaved float (full
// scale 1.0) of exactly out_channels (1 or 2) channels: sources of more than
// two channels are downmixed, stereo is folded to mono, mono is doubled.
// `out` holds at least frame samples x max(channels, out_channels) floats.
// Returns the frames written, or -1 for a format that cannot be read.
int ffp_frame_to_float(const AVFrame* frame, int fallback_channels, int out_channels, float* out);
// True for a path that names a URL or protocol ("http:", "concat:",
// "file:"...) rather than a plain file.
bool ffp_path_has_protocol(const char* path);
// True for a demuxer that may open other files or URLs by itself.
bool ffp_demuxer_is_refused(const char* name);

// ---- between the engine's own files --------------------------------------------
// Engine output mode: 0 shared stream or ASIO, 1 exclusive, 3 bridge.
extern std::atomic<int> g_output_mode;
extern std::atomic<int> g_wasapi_shared_fallback;
int ffp_io_interrupt_cb(void* opaque);  // any thread
// The decoder thread's body; started by ffp_decoder_start.
void decode_thread_func(FFmpegPlayer* p);
bool ffp_decoder_start(FFmpegPlayer* p);
// Clears decode_running, aborts FFmpeg I/O and joins the thread (3 s, then
// without limit). `who` names the caller in the slow-exit log ("Stop", "Load").
void ffp_decoder_stop(FFmpegPlayer* p, const char* who);
// Empties the ring and starts a new generation, so a block decoded for the
// old stream position can no longer be written. Sets the consumed counter
// (source frames) and the position in the same step.
void ffp_ring_reset(FFmpegPlayer* p, int64_t consumed_frames, int64_t position_ms);
// Shared route: opens the stream (paused); reopens it on route 0 and resumes.
bool ffp_open_sdl_stream(FFmpegPlayer* p, int rate, int channels);
bool ffp_reopen_sdl_output(FFmpegPlayer* p);
void ffp_destroy_sdl_stream(FFmpegPlayer* p);
// With dec_cs held: drop decoded samples before `us` (microseconds).
void ffp_arm_sample_skip(FFmpegPlayer* p, int64_t us);
// Builds the resampler and the HqDac for the current mode and output rate.
void ffp_build_processing(FFmpegPlayer* p, const char* why);
// Ring channels for a mode: 2 in DSD mode, else the source's.
int ffp_ring_channels_for(FFmpegPlayer* p, int mode);
// Pre-roll before an output starts: waits 8 ms steps (at most 25) until the
// ring holds `frames` frames or the decoder has no more to give.
void ffp_wait_preroll(FFmpegPlayer* p, int frames);
// Opens the route's output at Play (or after a route change): the exclusive
// stream with its fallbacks, the SDL stream, or nothing on the bridge route.
// False when no output opened (or DSD was refused), with nothing left open.
bool ffp_open_route_output(FFmpegPlayer* p);
// Drops DSD mode before the decoder runs (no DSD output on this route):
// mode 0, HqDac and ring rebuilt for PCM.
void ffp_leave_dsd_for_pcm(FFmpegPlayer* p, const char* why);

// ---- PCM-to-DSD stage, between the engine's own files ---------------------------
// Builds the converter for the stored gear, the source rate and the
// modulator type, with the 44.1 kHz-family resampler a 48 kHz-family source
// needs. NULL (logged) when one exists already or either cannot be built.
// Main thread; takes hq_dac_cs and poly_cs (one at a time) to install.
PcmToDsd* ffp_p2d_create(FFmpegPlayer* p);
void ffp_p2d_destroy(FFmpegPlayer* p);
void ffp_set_link_state(FFmpegPlayer* p, int state, int reason);
const char* ffp_link_state_text(int state, int reason);

// ---- exclusive route, between the engine's own files ----------------------------
enum FfpWasapiOpen { FFP_WASAPI_OPEN = 0, FFP_WASAPI_NO_CONVERTER = 1, FFP_WASAPI_REFUSED = 2 };
// Opens wasapi_out on wasapi_dev_index (exclusive: PCM at max_rate, or DoP in
// DSD mode; shared: PCM at max_rate, refused when the endpoint would run at
// another rate) and starts the feed. Nothing is left open on failure.
int ffp_open_wasapi(FFmpegPlayer* p, int max_rate, int exclusive);
bool ffp_open_wasapi_exclusive(FFmpegPlayer* p, int max_rate);
// Stops and destroys wasapi_out after stopping the feed.
void ffp_close_wasapi(FFmpegPlayer* p);
bool wasapi_feed_start(FFmpegPlayer* p);
void wasapi_feed_stop(FFmpegPlayer* p);
// The feed thread's body (started by wasapi_feed_start).
void wasapi_feed_thread(FFmpegPlayer* p);
// Processes and writes one block taken from the ring (feed thread); 1 when
// DoP reached the stream.
int ffp_wasapi_render(FFmpegPlayer* p, float* buf, int frames, int ch);
void ffp_wasapi_feed_viz(FFmpegPlayer* p, const float* buf, int frames, int ch);
// Writes DoP frames in pairs (the odd last one waits in dop_carry); with
// hq_dac_cs held. Returns the frames written, -1 on a write error.
int ffp_dop_write_pairs(FFmpegPlayer* p, const float* dop, int frames);
// Resets the DoP encoder and the pair carry (with hq_dac_cs held).
void ffp_dop_restart(FFmpegPlayer* p);
