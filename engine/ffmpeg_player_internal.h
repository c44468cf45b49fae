// Inside of the file engine, shared by its translation units:
// ffmpeg_player.cpp (record, loading, getters, settings, mode switch),
// ffmpeg_player_decode.cpp (decoder thread), ffmpeg_player_transport.cpp
// (play, stop, pause, seek), ffmpeg_player_output.cpp (route selection and
// the shared route), ffmpeg_player_wasapi.cpp (the exclusive route),
// ffmpeg_player_asio.cpp (the ASIO route), ffmpeg_player_bridge.cpp (the
// network bridge route), ffmpeg_player_p2d.cpp (the PCM-to-DSD stage) and
// consumer_stage.cpp.
// Nothing outside engine/ includes it; tests use engine/ffmpeg_player_test_hook.h.
//
// Threads and locks. Each field is tagged with who may touch it:
//   [main]      the main thread only (the caller of the FFmpegPlayer_* API);
//   [main; R]   written on the main thread only while no other thread that
//               reads it runs, read by R;
//   [atomic]    any thread;
//   [x_cs]      only with the named lock held;
//   [decoder], [consumer]  that thread only (the consumer is the SDL stream
//               callback or the feed thread of the open route).
// Lock order: dec_cs, then poly_cs or hq_dac_cs (never both), never a
// FFmpeg context without dec_cs while the decoder runs. The PCM ring has its
// own lock (engine/pcm_ring.h), which is never held while another is taken.
// Flags the decoder or a consumer waits on (decode_running, seeking,
// ring_drain_pending, playing, paused, eof_reached, decode_failed) are
// followed by ffp_wake, so a waiting thread sees the change at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/consumer_stage.h"
#include "engine/ffmpeg_player.h"
#include "engine/pcm_ring.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVIOContext;
struct AVPacket;
struct SwrContext;
struct HqDac;
struct PolySincXtrMpResampler;
struct WasapiExclusive;
struct AsioOutput;
struct DoPEncoder;
struct PcmToDsd;
struct FfpBridge;
namespace sdl3 {
struct SDL_AudioStream;
}

// Engine output mode (g_output_mode): which kind of output the route opens.
enum FfpOutputMode {
  FFP_OUT_SHARED = 0,     // the SDL stream (also ASIO's fallback)
  FFP_OUT_EXCLUSIVE = 1,  // a WASAPI exclusive stream
  FFP_OUT_BRIDGE = 3,     // the network bridge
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

// The end of one of the engine's threads: the thread marks it as its last
// step, the main thread waits for it (bounded, then without limit) before
// joining, so a slow exit is logged and a thread is never abandoned.
class FfpThreadEnd {
 public:
  void arm() {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = false;
  }
  void mark() {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool ended() {
    std::lock_guard<std::mutex> lk(mu_);
    return ended_;
  }
  // True when the thread ended within ms.
  bool wait_for(int ms) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = true;
};

struct FFmpegPlayer {
  // ---- the loaded file ---------------------------------------------------------
  // Demuxer and decoder (null when nothing is loaded). [main; dec_cs while the
  // decoder runs: it holds dec_cs around each of its FFmpeg calls]
  AVFormatContext* fmt_ctx = nullptr;
  AVCodecContext* dec_ctx = nullptr;
  AVIOContext* io_ctx = nullptr;  // our own file reader under fmt_ctx
  int io_fd = -1;                 // the regular file it reads (opened by us, never by FFmpeg)
  int stream_index = 0;           // [main; decoder]
  // The first audio packet, read by Load to know the file has audio; the
  // decoder takes it before reading on. [dec_cs]
  AVPacket* first_pkt = nullptr;
  // Nothing read since Load: Play starts there without a seek (FFmpeg
  // cannot seek some short files at all, e.g. a one-frame FLAC). [main]
  bool demux_fresh = false;
  // After a seek the demuxer lands on a packet at or before the target;
  // decoded samples before skip_until_pts (stream time base) are dropped so
  // playback resumes at the exact sample. [dec_cs]
  bool skip_active = false;
  int64_t skip_until_pts = 0;
  char* filename = nullptr;  // [main; decoder]
  int64_t duration_ms = 0;   // [main]
  int64_t total_frames = 0;  // [main]
  // Source format. [main; decoder, consumer]
  int src_rate = 44100;
  int src_channels = 2;  // 1 or 2: what the ring carries (sources of 3+ are downmixed)
  int src_bit_depth = 0;

  // ---- processing settings and objects -------------------------------------------
  std::atomic<int> output_rate{44100};  // [atomic; written on main] rate of the ring's PCM
  std::atomic<int> play_mode{0};        // [atomic; written on main] FFmpegPlayerMode
  int vx_8x_active = 0;                 // [main]
  int vx_8x_ratio = 8;                  // [main]
  int poly_quality = 0;                 // [main]
  int ns_order = 7;                     // [main] the kept values that seed every HqDac
  int dither_type = 5;
  int upsample_ratio = 2;
  int target_sample_rate = 352800;
  int dsd_rate = 64;      // [main] the stored DSD gear
  int sdm_mod_type = 1;   // [main]
  PolySincXtrMpResampler* poly = nullptr;  // [poly_cs]
  HqDac* hq_dac = nullptr;                 // [hq_dac_cs] the pointer and every call on it
  // The HqDac's own delay when it oversamples (modes 1, 2): after a restart
  // its first vx_lead frames are silence the stage drops, and at the end of
  // the file vx_tail frames of silence push its last ones out, so the
  // output is the file, on time, to its last frame. [hq_dac_cs]
  int vx_lead = -1;  // -1: read from the HqDac after its first block
  std::atomic<int> vx_tail{0};  // also read without the lock by FFmpegPlayer_IsEof
  std::atomic<int> hq_dac_busy{0};         // [atomic] set around HqDac_Process

  // ---- route -----------------------------------------------------------------
  int output_device = 0;      // [main] FFmpegPlayerRoute
  int asio_driver_index = 0;  // [main]
  int wasapi_dev_index = -1;  // [main]
  bool audio_opened = false;  // [main] the route's output is open
  // Stream rate and channels of the open output. [main; read by the SDL
  // callback, which runs only while they stay]
  int stream_freq = 0;
  int stream_channels = 0;
  std::atomic<int> asio_pcm_active{0};  // [atomic] an ASIO feed (PCM or DoP) is the ring's consumer

  // ---- the PCM ring and its threads --------------------------------------------
  // Frames of the source's channels in the PCM modes, stereo in DSD mode (the
  // decoder doubles a mono source there, as DSD streams are stereo). [made
  // by Create, kept until Destroy; its own lock inside]
  PcmRing* ring = nullptr;
  std::mutex poly_cs;      // the resampler, the DSD-family resampler and its rates
  FfpFairMutex hq_dac_cs;  // the hq_dac pointer, every call on it, the DSD stage
  // Demuxer and decoder: the decoder thread holds it around each of its
  // FFmpeg calls (never across a wait); Seek and the mode switch hold it for
  // their whole repositioning, which is the handshake with the thread.
  std::mutex dec_cs;

  std::thread decode_thread;  // [main]
  FfpThreadEnd decode_end;    // [own lock] marked by the decoder as its last step
  // The flags below are [atomic]: written where the comment says, read by all.
  std::atomic<bool> decode_running{false};  // set by Play, cleared by Stop, Load and Destroy
  std::atomic<int> io_abort{0};             // makes FFmpeg give up a blocking read
  // Set once the program quits (any thread); never cleared: every FFmpeg
  // call of the engine gives up from then on, a load included.
  std::atomic<int> quit_abort{0};
  // Set once the decoder gave up (too many errors, failed resume seek): the
  // track then ends like a finished file instead of staying silent.
  std::atomic<bool> decode_failed{false};
  std::atomic<int64_t> decoded_frame_count{0};  // [decoder; main resets it while the decoder is held]
  std::atomic<bool> eof_reached{false};  // [atomic] set by the decoder, cleared by main to wake it
  // Where the decoder found the real end of the data (ms), -1 before it did:
  // a header that claims more ends the track there. [atomic; decoder]
  std::atomic<int64_t> end_ms{-1};
  std::atomic<int> growing_file{0};          // written on main
  std::atomic<int64_t> growing_last_size{0};  // written by the decoder and main
  // The consumers take no block and the decoder writes nothing while set.
  std::atomic<int> seeking{0};             // written on main
  std::atomic<int> ring_drain_pending{0};  // written on main: the decoder writes nothing; the ring plays out

  std::atomic<bool> playing{false};  // written on main; the feed clears it at the end of the file
  std::atomic<bool> paused{false};   // written on main
  std::atomic<bool> stopped_by_user{false};
  std::atomic<int> volume{100};  // written on main, read by the consumer for every block
  int last_volume = 0;  // [main]
  // The ring position of the last reset (ms): what is heard before the
  // first frame taken after it still belongs to the old position. [atomic]
  std::atomic<int64_t> position_base_ms{0};
  // What the consumer had taken (source frames) and what its output still
  // held after its last block, and when: the output plays the held part
  // out in real time, so the position the listener hears follows from it.
  // [heard_cs; written by the consumer stage and by a ring reset]
  std::mutex heard_cs;
  int64_t heard_consumed = 0;
  int64_t heard_held_us = 0;
  int64_t heard_at_ns = 0;
  int64_t heard_floor = 0;  // the most reported heard since the last reset

  // ---- the open output, for the requantizer -------------------------------------------
  // Code width of the open output's integer samples (0: float, or none):
  // the VX DAC requantizes to at most this. [main]
  int out_code_bits = 0;

  // ---- shared route (ffmpeg_player_output.cpp) -------------------------------------
  sdl3::SDL_AudioStream* audio_stream = nullptr;  // [main] the callback gets it as its argument
  uint32_t audio_dev = 0;                         // [main] the SDL device the stream plays on
  int audio_dev_buffer_us = 0;                    // [main; callback] that device's buffer
  FfpStage sdl_stage;  // [consumer: the SDL callback] allocated by main before the stream opens
  int diag_prev_read_pos = -1;  // [consumer]
  int diag_wrap_count = 0, diag_underrun_count = 0;

  // ---- exclusive route (ffmpeg_player_wasapi.cpp) ----------------------------------
  // wasapi_out is created and destroyed on the main thread only while the
  // feed thread is stopped; the mode switch re-initialises it underneath a
  // running feed while holding hq_dac_cs.
  WasapiExclusive* wasapi_out = nullptr;    // [main; feed reads]
  int wasapi_bits = 32;                     // [main] 32 PCM, 24 DoP
  int wasapi_shared = 0;                    // [main] 1: wasapi_out is the shared fallback stream
  std::atomic<int> wasapi_feed_active{0};   // [atomic] the feed is the ring's consumer
  std::atomic<int> wasapi_feed_running{0};  // [atomic; written on main] run flag of the feed thread
  FfpThreadEnd wasapi_feed_end;             // [own lock] marked by the feed as its last step
  // Set by the feed when it ended at the end of the file: its last block is
  // in the stream and the stream holds 64 frames or fewer.
  std::atomic<bool> wasapi_eof_drained{false};  // [atomic; written by the feed, reset on main]
  // Play's opening of the route may start the decoder itself, so that a new
  // stream starts with the track's first samples instead of a buffer of
  // silence: asked by Play (prime_on_open), done by the opening (primed).
  bool prime_on_open = false;                // [main]
  bool primed = false;                       // [main]
  // The feed fills a stream that is not started yet (its first buffer).
  std::atomic<bool> wasapi_priming{false};   // [atomic; written on main]
  std::thread wasapi_feed_thread;           // [main]
  FfpStage feed_stage;                      // [consumer: the feed] allocated by main before it starts
  std::atomic<long> wasapi_reinit_seq{0};   // [atomic; bumped on main] DoP re-initialisations of wasapi_out
  // DoP frames go to the stream in pairs, so every device underrun pads an
  // even count of idle frames and the 0x05/0xFA marker never loses its
  // phase; an odd last frame waits here. [hq_dac_cs]
  float dop_carry[2] = {0.0f, 0.0f};
  int dop_carry_n = 0;
  std::atomic<int64_t> dop_frames_written{0};  // [atomic; written by the feed] DoP frames handed to the stream

  // ---- ASIO route (ffmpeg_player_asio.cpp) -----------------------------------------
  // asio_out is created and destroyed on the main thread only while the feed
  // thread is stopped; so are asio_dop and the two buffers below.
  AsioOutput* asio_out = nullptr;  // [main; feed reads]
  int asio_dop = 0;                // [main; feed reads] asio_out carries DoP words (DSD mode)
  int asio_native = 0;             // [main; feed reads] asio_out plays native DSD (DSD mode)
  int asio_released = 0;           // [main] asio_out was given away while the route stays open
  std::atomic<int> asio_feed_running{0};  // [atomic; written on main] run flag of the feed thread
  FfpThreadEnd asio_feed_end;             // [own lock] marked by the feed as its last step
  std::thread asio_feed_thread;           // [main]
  FfpStage asio_stage;                    // [consumer: the feed] allocated by main before it starts
  // Set by the feed when it ended at the end of the file: the last block is
  // in the output and the output holds 64 frames or fewer.
  std::atomic<bool> asio_eof_drained{false};
  std::atomic<int> asio_feed_state{0};  // [atomic; written by the feed] FfpAsioFeedState
  // Bumped on main whenever the output's ring is flushed (seek): a block
  // taken before is not written after it.
  std::atomic<unsigned> asio_flush_seq{0};
  unsigned asio_block_seq = 0;  // [consumer] asio_flush_seq when the block was taken
  // Frames the output did not take yet (a block's DoP slack): written before
  // the next block, never waited for inside a lock. [consumer; the count
  // also read on main]
  float* asio_hold = nullptr;
  int asio_hold_cap = 0;  // frames of 2 channels
  int asio_hold_pos = 0;
  std::atomic<int> asio_hold_frames{0};
  float* asio_dop_buf = nullptr;  // [consumer] DoP words on the exact 24-bit grid
  // End-of-file drain of a driver that stopped pulling. [main]
  uint64_t asio_eof_wait_start = 0;
  int asio_eof_last_left = 0;

  // ---- bridge route (ffmpeg_player_bridge.cpp) ----------------------------------------
  // The route's own record (client, feed thread, fades, pacing), made by the
  // first bridge call and kept until Destroy. [main; its fields say the rest]
  FfpBridge* bridge = nullptr;

  // ---- DSD stage (ffmpeg_player_p2d.cpp) -----------------------------------------
  // The DoP packer (exists exactly in mode 3) and the converter (exists
  // while a DoP output is open). [hq_dac_cs]
  DoPEncoder* dop_enc = nullptr;
  PcmToDsd* p2d = nullptr;
  std::atomic<int> p2d_active{0};  // [atomic; written with p2d] a converter is installed
  std::atomic<int> p2d_mult{0};    // [atomic; written with p2d] DSD bits per ring frame of the converter
  // kFfpP2dCap stereo DSD frames, allocated once on main and kept for the
  // engine's life; filled under hq_dac_cs.
  float* p2d_buf = nullptr;
  int p2d_cap = 0;
  // The 44.1 kHz-family resampler the decoder runs for sources of another
  // family, and the converter's rates. [poly_cs; the rates also atomic]
  SwrContext* p2d_swr = nullptr;
  int p2d_swr_in = 0;
  int p2d_dsd_rate = 0;              // gear the converter runs at: 64, 128 or 256
  std::atomic<int> p2d_src_rate{0};  // its input rate, the source's 44.1 kHz-family rate
  // [atomic] the link state the consumer reports and the getters read.
  std::atomic<int> p2d_link_state{0};
  std::atomic<int> p2d_link_reason{0};
  std::atomic<uint32_t> p2d_link_changed_ms{0};
};

// ---- between the engine's own files --------------------------------------------
// Engine output mode (FfpOutputMode) and the shared-fallback report.
extern std::atomic<int> g_output_mode;
extern std::atomic<int> g_wasapi_shared_fallback;
// Ends every wait of the decoder and the consumer (after a flag change).
void ffp_wake(FFmpegPlayer* p);
// The consumer after a block: it has taken `consumed` source frames in all
// and its output holds held_us of them.
void ffp_mark_heard(FFmpegPlayer* p, int64_t consumed, int64_t held_us);
// A ring reset: `consumed` frames heard, nothing held.
void ffp_heard_reset(FFmpegPlayer* p, int64_t consumed);
// Source frames heard so far: while playing, what the consumer had taken at
// its last block less what its output held then and has not played out
// since (in real time), never less than it reported before; otherwise what
// was taken. Any thread.
int64_t ffp_played_frames(FFmpegPlayer* p);
// Requantizes the HqDac to the open output's integer codes (with hq_dac_cs
// taken here): the target word length of the mode, at most out_code_bits.
void ffp_fit_hqdac_to_output(FFmpegPlayer* p);
// A feed thread running body(p): its run flag set and its end armed first.
// False (both undone, `tag` CreateThread FAILED logged) when no thread can
// be made. Main thread.
bool ffp_feed_thread_start(FFmpegPlayer* p, std::thread* t, std::atomic<int>* running, FfpThreadEnd* end,
                           void (*body)(FFmpegPlayer*), const char* tag);
// Clears the run flag and joins the thread: 2000 ms, then `slow` is logged
// and the wait goes on without limit (the thread may still be writing into
// its output). False when no thread was there. Main thread.
bool ffp_feed_thread_join(FFmpegPlayer* p, std::thread* t, std::atomic<int>* running, FfpThreadEnd* end,
                          const char* slow, int bounded_ms = 2000);
// The rate of the ring's frames: the converter's input rate in DSD mode (the
// decoder converts the source to it), else the output rate.
int ffp_ring_rate(FFmpegPlayer* p);
int ffp_io_interrupt_cb(void* opaque);  // any thread
// Opens the demuxer on a plain file: our own reader (file protocol only),
// the format probed by us and checked before its header parser runs, and
// nested opens refused. On success the caller closes both: the format
// context (avformat_close_input), then the reader (avio_closep).
bool ffp_open_plain_file(const char* path, unsigned probe_max, int (*interrupt)(void*), void* opaque, AVIOContext** io,
                         AVFormatContext** fmt_ctx);
// The decoder thread's body; started by ffp_decoder_start.
void decode_thread_func(FFmpegPlayer* p);
bool ffp_decoder_start(FFmpegPlayer* p);
// Clears decode_running, aborts FFmpeg I/O and joins the thread (3 s, then
// without limit). `who` names the caller in the slow-exit log ("Stop", "Load").
void ffp_decoder_stop(FFmpegPlayer* p, const char* who);
// Empties the ring for the mode's frames and starts a new generation, so a
// block decoded for the old stream position can no longer be written. Sets
// the consumed counter (source frames) and the position in the same step.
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
// Pre-roll before an output starts: waits (at most 200 ms) until the ring
// holds `frames` frames or the decoder has no more to give.
void ffp_wait_preroll(FFmpegPlayer* p, int frames);
// Play's start of decoding from the track's beginning (demuxer rewound,
// processing and ring reset, decoder started, pre-roll); false when the
// decoder thread could not start. Sets playing. Main thread.
bool ffp_play_start_decoding(FFmpegPlayer* p);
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
// A DoP output's DSD stage: the DoP encoder (kept once made) and a new
// converter, reset. False (logged after `tag`, with `no_encoder` saying
// what follows a missing encoder; no converter left) when either cannot be
// had. Main thread, feed stopped.
bool ffp_dop_stage_build(FFmpegPlayer* p, const char* tag, const char* no_encoder);
void ffp_set_link_state(FFmpegPlayer* p, int state, int reason);
// The DoP rate of the engine: the running converter's bit clock / 16, else
// the rate of the stored gear. 176400 for NULL.
int ffp_dop_rate(FFmpegPlayer* p);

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
// After the exclusive stream opened or changed its format: the output's
// integer code width, and the HqDac fitted to it. Main thread.
void ffp_note_wasapi_format(FFmpegPlayer* p);
// With hq_dac_cs held, after the HqDac was made or reset (its oversampling
// stages start again from silence): its delay is dropped again from its
// next output (engine/consumer_stage.cpp).
void ffp_vx_restart(FFmpegPlayer* p);
// Resets the DoP encoder and the pair carry (with hq_dac_cs held).
void ffp_dop_restart(FFmpegPlayer* p);

// ---- ASIO route, between the engine's own files --------------------------------
// Opens asio_out on asio_driver_index for the mode (PCM at the route's rate,
// or in DSD mode DoP words at the gear's DoP rate, dropping to PCM when the
// driver cannot carry DoP) and starts the feed. The exclusive opener's
// outcomes (FfpWasapiOpen); nothing is left open unless it opened.
int ffp_open_asio(FFmpegPlayer* p);
// Stops the feed (2000 ms, then without limit), then destroys asio_out;
// audio_opened is cleared with it, as it was the route's output.
void ffp_close_asio(FFmpegPlayer* p);
// What the ASIO feed is doing (asio_feed_state), for the reports and tests.
enum FfpAsioFeedState {
  FFP_ASIO_FEED_IDLE = 0,       // not playing, paused, seeking, or no thread
  FFP_ASIO_FEED_BLOCK = 1,      // taking and writing a block
  FFP_ASIO_FEED_WAIT_ROOM = 2,  // everything taken is written; the output has no room
  FFP_ASIO_FEED_STARVED = 3,    // everything taken is written; the ring is empty
};
// The transport's steps on this route: Stop ends the feed and stops the
// output (kept until the next Play opens the route afresh); Seek drops what
// the output still queues of the old position; resuming from pause
// recreates an output given away meanwhile (FFmpegPlayer_ReleaseAsioDevice).
void ffp_asio_stop(FFmpegPlayer* p);
void ffp_asio_flush(FFmpegPlayer* p);
void ffp_asio_resume(FFmpegPlayer* p);
// The end of the file on this route: the feed's own report, or a drain
// that made no progress for SONAVEIL_ASIO_EOF_STALL_MS (3000 ms) on a
// driver that stopped pulling. Main thread.
bool ffp_asio_is_eof(FFmpegPlayer* p);
// The mode switch's route work on an open asio_out: when the new mode needs
// another output (rate, channels, DoP) the driver is opened again for it, or
// left closed when it refuses (the switch then reopens the route with its
// fallbacks). False only when DSD has no converter: the switch drops to PCM.
bool ffp_asio_mode_work(FFmpegPlayer* p, int mode);
// True when modes 1 and 2 run VX 8x on this route and these rates.
bool ffp_wants_vx8x(FFmpegPlayer* p, int route);

// ---- bridge route, between the engine's own files ------------------------------
// Opens the route at Play: the receiver connected (or the kept session), its
// endpoint chosen, the stream armed for the mode at `rate` (PCM) or the
// gear (DSD, with the converter built), the feed started. False with the
// reason published (FFmpegPlayer_NaaFailure); the route stays the bridge.
bool ffp_open_bridge(FFmpegPlayer* p, int rate);
// A session is open with its feed: DSD can be carried.
bool ffp_bridge_open(FFmpegPlayer* p);
// The feed thread ended by itself (its handshake failed): the route opens afresh.
bool ffp_bridge_feed_ended(FFmpegPlayer* p);
// The transport's steps on this route: Stop ends the feed and flushes the
// receiver (the session stays); Load ends the feed; a route change away
// also disconnects; Seek asks the feed to flush before its next block;
// resuming from pause fades in after a fade-out; Destroy sends STOP.
void ffp_bridge_stop(FFmpegPlayer* p);
void ffp_bridge_end_feed(FFmpegPlayer* p);
void ffp_bridge_close(FFmpegPlayer* p);
void ffp_bridge_flush(FFmpegPlayer* p);
void ffp_bridge_resume(FFmpegPlayer* p);
void ffp_bridge_destroy(FFmpegPlayer* p);
// The end of the file on this route: the feed parked at the end and the
// receiver has played out what it held.
bool ffp_bridge_is_eof(FFmpegPlayer* p);
// The mode switch's route work on an open session: the converter for DSD,
// and the stream re-armed when its kind, rate or gear changed. False only
// when DSD cannot be carried: the switch drops to PCM.
bool ffp_bridge_mode_work(FFmpegPlayer* p, int mode);
