// FFmpegPlayer: the file engine. Demuxes and decodes one local (or still
// downloading) audio file through FFmpeg into a float PCM ring, and plays the
// ring through the route's output (route 0: an SDL audio stream on the
// shared device; route 1: an ASIO driver, PCM or DoP; route 2: a WASAPI
// exclusive stream, PCM or DoP; route 3: the network bridge receiver, PCM
// or DSD), with volume
// and the per-track VX DAC processing (HqDac) or the PCM-to-DSD stage.
//
// Contract:
// - One engine per process. FFmpegPlayer_Create returns an engine owned by
//   the caller until FFmpegPlayer_Destroy. The handle is opaque; every
//   function accepts a NULL engine and then does nothing and returns 0 /
//   false.
// - Every FFmpegPlayer_* function is called on the main thread only. Per
//   track: Stop, Load, the processing setters and SetHqMode, then Play; Seek
//   only after Play; SetVolume at any time; SetGrowingFile after a Load.
//   LoadGrowing is Load for a file that is still being downloaded.
// - The getters (state, rates, position, PCM-to-DSD reports) read values
//   that the engine's own threads update; a value may be one block old.
// - Inside, three kinds of threads run: the main thread, the decoder thread
//   (started by Play, ended by Stop, Load and Destroy) and the ring's one
//   consumer (the SDL stream callback on the shared route, the feed thread of
//   the exclusive route and its shared fallback, the feed thread of the ASIO
//   route, the feed thread of the bridge route). The threads, locks and
//   fields are described in engine/ffmpeg_player_internal.h; the ring in
//   engine/pcm_ring.h; what every route's consumer does with a block in
//   engine/consumer_stage.h.
// - Inputs are plain files only: FFmpeg may open no other protocol, and
//   playlist or reference formats (HLS, concat lists, DASH manifests, image
//   sequences...) are refused, so a file can never make FFmpeg open another
//   file or a URL.
// - Failures are return values (false, 0); nothing throws. Log lines go to
//   the process log through ffp_logf.
#pragma once

#include <cstdint>

struct FFmpegPlayer;
struct AVFrame;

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

inline constexpr int kFfpRingCapacity = 5760000;  // frames: 30 s of stereo at 192 kHz
inline constexpr int kFfpCbMaxFrames = 8192;      // most ring frames one callback serves
inline constexpr int kFfpFeedChunk = 4096;        // most ring frames one feed block takes
inline constexpr int kFfpP2dCap = 1048576;        // DSD frames of the converter's output buffer
inline constexpr int kFfpDopEncMax = 4194304;     // DSD frames one DoP encoder call may take

// ---- lifetime and loading ---------------------------------------------------
FFmpegPlayer* FFmpegPlayer_Create();
void FFmpegPlayer_Destroy(FFmpegPlayer* p);
// Opens `filename` (UTF-8 path of a local file) for playback: demuxer,
// decoder, resampler to the output rate and a per-track HqDac. Stops the
// previous track first. Never opens an output or starts a thread. False (and
// the engine empty) when the path is refused (a URL, a protocol prefix, a
// playlist or reference format, anything but a regular file, an empty file,
// a DSD header the DSD source refuses), cannot be opened, or has no playable
// audio (no audio stream, a rate outside 1 kHz..5.6 MHz, no audio packet).
// What it reads to find out is bounded (1 MiB probe, 4 MiB / 5 s analysis)
// and gives up when the program quits.
bool FFmpegPlayer_Load(FFmpegPlayer* p, const char* filename);
// Load for a file that is still being downloaded: the format is found from
// the first half of what has arrived, and the load fails (try again once
// more has arrived) when that was not enough. Growing-file mode is on from
// the start.
bool FFmpegPlayer_LoadGrowing(FFmpegPlayer* p, const char* filename);
bool FFmpegPlayer_IsLoaded(FFmpegPlayer* p);

// ---- transport ----------------------------------------------------------------
// Opens the route's output when none is open and starts decoding from the
// start of the file. False when nothing is loaded, no output opens or the
// decoder thread cannot start.
bool FFmpegPlayer_Play(FFmpegPlayer* p);
// Ends the decoder thread, stops consuming, empties the ring; the shared
// stream stays open (paused) for the next Play.
void FFmpegPlayer_Stop(FFmpegPlayer* p);
// Pauses, or resumes where it paused. False when p is NULL, or when a
// resume finds the shared stream's device unable to play (a resting mixer
// device that does not reopen): the engine then stays paused.
bool FFmpegPlayer_Pause(FFmpegPlayer* p, bool pause);
// Jumps to position_ms (clamped to 0..duration; 0 when the duration is
// unknown). Returns once the decoder reads from the new position and the
// ring holds nothing older; false when the demuxer cannot seek (nothing is
// reset then).
bool FFmpegPlayer_Seek(FFmpegPlayer* p, int64_t position_ms);
void FFmpegPlayer_SetVolume(FFmpegPlayer* p, int volume);  // 0..100, clamped
// Wakes a decoder parked at the end of the file (it re-seeks to the
// position and reads on).
void FFmpegPlayer_ResumeIfParkedAtEof(FFmpegPlayer* p);
// Marks the loaded file as still downloading: the decoder then stays back
// from the end of what has arrived (so no packet is cut there) and reads on
// as the file grows; once cleared it reads to the end (clearing it wakes a
// decoder parked at the end once).
void FFmpegPlayer_SetGrowingFile(FFmpegPlayer* p, int growing);
// The program is quitting: every FFmpeg call of the engine gives up from now
// on (a load in progress on the main thread included), so Stop and Destroy
// follow at once. Any thread; the only call that is not main-thread only.
void FFmpegPlayer_RequestQuit(FFmpegPlayer* p);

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
// The container's length; once the decoder has met the real end of the
// data, that end when the container claimed more or nothing.
int64_t FFmpegPlayer_GetDurationMs(FFmpegPlayer* p);
// What the listener has heard: the frames the route took from the ring less
// what its output still holds (never before the last seek's target).
int64_t FFmpegPlayer_GetPositionMs(FFmpegPlayer* p);
// The length was guessed from the file's size and bit rate (no exact length
// in the file); a file that still grows was guessed too short.
bool FFmpegPlayer_IsDurationEstimated(FFmpegPlayer* p);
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
// Route 1 plays through the ASIO driver of the catalogue index given: PCM at
// the engine's rate (in modes 1 and 2 VX 8x at the target rate when source
// and target are of one rate family), or in DSD mode DoP words at the gear's
// DoP rate (a driver whose buffers cannot carry DoP plays the track as PCM);
// a driver that cannot open or runs at another rate falls back to the SDL
// stream. The bridge never falls back, so Play fails on route 3 without a
// receiver (the route stays, a later Play tries again). A route
// change while playing opens the new route at once (in DSD mode it stops
// playback; the next Play opens the new route).
void FFmpegPlayer_SetOutputDevice(FFmpegPlayer* p, int device);
void FFmpegPlayer_SetWasapiDevice(FFmpegPlayer* p, int device_index);  // < 0: default
// Another ASIO driver (index < 0 or the current one: nothing). An open ASIO
// output is closed; the next Play opens the new driver.
void FFmpegPlayer_SetASIODeviceIndex(FFmpegPlayer* p, int index);
// Gives the ASIO driver up for another output path; resuming from pause on
// route 1 takes it back (PCM modes).
void FFmpegPlayer_ReleaseAsioDevice(FFmpegPlayer* p);
// After a DSD gear change while DSD plays on ASIO: a native DSD output whose
// driver already runs at the new gear is kept (its queue flushed), else it
// is rebuilt at the gear (no PCM fallback: a failure leaves the route
// silent); a DoP output is reopened at the new gear's DoP rate. Playback
// goes on from the position reached.
void FFmpegPlayer_RebuildDSD(FFmpegPlayer* p);
// Writes a DSD float bit stream straight to the route's output (native DSD
// on ASIO, DoP on the exclusive stream), outside the feed; the frames
// written or -1. Main thread.
int FFmpegPlayer_WriteDSD(FFmpegPlayer* p, const float* dsd_bits, int dsd_frames);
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

// ---- network bridge (route 3) ---------------------------------------------------
// Play starts the feed thread, which connects to the receiver (or keeps the
// session of the last track), selects its endpoint and arms the stream
// (24-bit PCM at the engine's rate, or DSD at the converter's gear: 512 runs
// and is announced as DSD256) before its first block, so no network wait
// blocks the caller; a failed handshake stops playback and is reported
// (FFmpegPlayer_NaaFailure, FFmpegPlayer_NaaOpenFailed). The feed then
// sends a block about every 20 ms and steers
// the receiver's buffer toward 150 ms. Mono plays on both channels. A
// receiver that goes away mid-stream is reported (FFmpegPlayer_NaaFailure,
// "receiver lost") and reconnected every 2 s; once it is back, what it had
// not reported played is sent again and playback goes on from there. A
// receiver that stops reporting (a link down, a stopped process) is sent
// nothing until it reports again (SONAVEIL_NB_SILENT_MS, 1000), and given up
// and reconnected after ten times that. Stop and Seek flush what the receiver holds; the
// end of the file lets it play out.
//
// The configured receiver host: dotted IPv4 or a name, cut to 63 bytes;
// empty or NULL: the receivers' beacon finds one. Used from the next connect.
void FFmpegPlayer_SetNaaHost(FFmpegPlayer* p, const char* host);
// A receiver found by discovery (the core's probe): tried first when no host
// is configured, and when the configured one does not answer. For this run
// only; the configured host is never replaced by it.
void FFmpegPlayer_SetNaaFoundHost(FFmpegPlayer* p, const char* host);
// The receiver endpoint to select after each connect (0 = the receiver's
// default, k = its endpoint k - 1); sel < 0 is ignored. A connected receiver
// is switched at once (this waits for its answer, up to the client's reply
// time-outs).
void FFmpegPlayer_SetNaaDevice(FFmpegPlayer* p, int sel);
bool FFmpegPlayer_NaaConnected(FFmpegPlayer* p);
// True while the feed waits on the receiver, with what it waits for copied
// into text for the window: the handshake of Play ("looking for a
// receiver...", "connecting to receiver H...", "receiver H: setting the
// stream format..."), or a receiver that went away or stopped reporting
// ("receiver lost, reconnecting"; nothing is sent meanwhile). Main thread.
bool FFmpegPlayer_NaaWaiting(FFmpegPlayer* p, char* text, int cap);
// The handshake of the last Play failed (FFmpegPlayer_NaaFailure says why):
// the engine stopped playing.
bool FFmpegPlayer_NaaOpenFailed(FFmpegPlayer* p);
// Fades the bridge stream out over fade_ms and returns once it is silent, at
// most fade_ms + 120 ms later; at once (silent) while paused or stopped.
void FFmpegPlayer_NaaFadeOutSync(FFmpegPlayer* p, int fade_ms);
// A rise from silence over four blocks (after a fade-out).
void FFmpegPlayer_NaaFadeIn(FFmpegPlayer* p);
// The last bridge failure (an open that failed, a receiver lost): its text
// copied into text (cap bytes, cut) and the failure count, which grows by
// one with each failure. Process-wide; any thread.
int FFmpegPlayer_NaaFailure(char* text, int cap);
// The highest PCM rate of the receiver's endpoint as last seen by an open or
// by the core's probe (0: unknown). Process-wide; read on any thread,
// noted on the main thread.
int FFmpegPlayer_NaaCapsMaxRate();
void FFmpegPlayer_NoteNaaCapsMaxRate(int hz);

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
// Converter input rate of a source rate: 44100 below 88200, 88200 below
// 176400, 176400 below 352800, else 352800.
int ffp_p2d_src_target(int src_rate);
// DSD bits per converter input frame: gear x 44100 / input rate.
int ffp_p2d_mod_mult(int gear, int src_target);
bool ffp_is_441k_family(int rate);
bool ffp_is_48k_family(int rate);
bool ffp_is_same_rate_family(int a, int b);
// The text of a link state and reason, as the log and the reports show it.
const char* ffp_link_state_text(int state, int reason);
// printf-style line to the process log (up to 1023 characters).
void ffp_logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- decoding steps (pure, any thread) ---------------------------------------------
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
