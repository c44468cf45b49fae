// The mixer path: the post-mix hook the SDL mixer calls once per output block
// (core/postmix_hook.cpp), the DSD-file output sessions (core/dsd_sessions.cpp)
// with the DSD section of the hook (core/postmix_dsd.cpp), and the DSD branch
// of the load pipeline with the DSD players' end of file and transport
// (core/dsd_load.cpp).
//
// Threads and hand-over:
// - Everything here runs on the main thread except postmix_callback (SDL's
//   audio thread) and the producer thread (dsd_ds_thread_start).
// - The hook reaches the session only through the atomics of MixerPathState
//   and the globals below. It counts itself in g_dsd_use_count (incremented
//   before it reads the gate, the file or an output, decremented after its
//   last use). The main thread retires an object the hook may read by
//   clearing its pointer (and the gate), waiting for the count to reach 0
//   (dsd_wait_for_readers: it logs after 2 s and waits on, never closes under
//   a reader), and only then closing it.
// - While the native DSD player (g_ziv_active) or the DoP player
//   (g_dop_active) owns the output, the SDL mixer is paused with master gain
//   0; whoever clears the flag restores gain 1 and resumes the tracks.
// - The DSD file's mixer-path blocks never carry DSD bits: the mixer is a PCM
//   device. The hook does not run the mixer-path HqDac in its PCM-to-DSD mode
//   and zeroes any DSD block it would hand out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/mixer_rate.h"
#include "platform/sdl3.h"

struct AppContext;
struct AsioOutput;
struct DoPEncoder;
struct DsdDownsampler;
struct DsdFile;
struct HqDac;
struct PcmUltraLpf;
struct PolySincXtrMpResampler;
struct WasapiExclusive;

// The mixer path's part of the application record. [main] fields are the
// main thread's; [hook] fields are atomics the hook reads (the main thread
// writes them before it opens the gate, or retires them as said above).
struct MixerPathState {
  HqDac* hq_dac = nullptr;                                       // [main; hook under g_pm_hq_busy]
  DsdFile* dsd_file = nullptr;                                   // [main] the hook reads g_current_dsd_file
  std::atomic<AsioOutput*> dsd_asio_out{nullptr};                // [hook] native DSD output
  std::atomic<DsdDownsampler*> dsd_downsampler{nullptr};         // [hook] ahead of dsd_asio_out
  int dsd_asio_channels = 0;                                     // [main]
  std::atomic<int> dsd_fallback_to_pcm{0};                       // [hook] (the legacy path may set it)
  int asio_dsd_known_failed = 0;                                 // [main]
  std::atomic<AsioOutput*> pcm_fallback_asio{nullptr};           // [hook] ASIO PCM output of DSD as PCM
  std::atomic<PolySincXtrMpResampler*> pcm_fallback_resampler{nullptr};  // [hook]
  std::atomic<int> pcm_fallback_driver_rate{0};                  // [hook]
  std::atomic<PolySincXtrMpResampler*> dsd_pcm_resampler{nullptr};       // [hook] file rate -> mixer rate
  std::atomic<PcmUltraLpf*> pcm_ultra_lpf{nullptr};              // [hook]
  DoPEncoder* dop_enc = nullptr;                                 // [main]
  std::atomic<WasapiExclusive*> dsd_wasapi_out{nullptr};         // [hook] WASAPI output of DSD as PCM
  std::atomic<int> dsd_wasapi_rate{0}, dsd_wasapi_channels{0};   // [hook]
  std::atomic<int> dsd_bitclock{0};                              // [hook] bit clock of the loaded file
  // The settings the hook acts on, published by the main thread
  // (mixer_path_publish_settings) whenever they change for the session.
  std::atomic<int> pm_output_mode{0}, pm_output_device{0}, pm_lpf_enabled{1};
  // A DSD session reopened for new settings: the file, where it was and
  // whether it played, until the load that reopens it (position -1: none).
  std::string dsd_reopen_path;             // [main]
  int64_t dsd_reopen_ms = -1;              // [main]
  int dsd_reopen_play = 0;                 // [main]
  int dsd_reopen_resume = 0;               // [main] the native player resumes after its seek
};

// ---- process-wide state ------------------------------------------------------------
extern std::atomic<int> g_ziv_active;   // the native DSD player owns the ASIO driver
extern std::atomic<int> g_dop_active;   // the DoP player owns the exclusive endpoint
extern std::atomic<int> g_dsd_use_count;
extern std::atomic<DsdFile*> g_current_dsd_file;
extern std::atomic<int> g_current_dsd_music_playing;  // the DSD gate
extern std::atomic<int> g_dsd_session_generation;
extern std::atomic<int> g_dsd_eof;
extern std::atomic<int> g_dsd_drain_reset_pending;
extern std::atomic<int> g_pm_hq_busy, g_pm_vx_ready;
extern std::atomic<int> g_ffmpeg_viz_active;  // the file engine feeds the visualiser itself
// AirPlay's part of the hook, raised by the AirPlay takeover.
extern std::atomic<int> g_airplay_mix_enable, g_airplay_muted, g_airplay_output_volume_percent;
extern std::atomic<int> g_airplay_volume_before_mute;  // restored by the unmute

// ---- the post-mix hook (core/postmix_hook.cpp) --------------------------------------
// SDL3_mixer's post-mix callback: userdata is the AppContext.
void postmix_callback(void* userdata, MIX_Mixer* mixer, const SDL_AudioSpec* spec, float* pcm, int samples);
// The mixer-path HqDac's busy flag, taken by compare-exchange 0 -> 1 with
// a 2 ms sleep between tries, at most 250 tries; false when it stayed taken
// (the hook is stuck in a block: the caller then leaves the engine alone).
bool mixer_path_hq_take();
// One try, for audio threads: they skip the engine for a block instead.
bool mixer_path_hq_try_take();
void mixer_path_hq_release();
// Same-rate noise shaping of the mixer output by the mixer-path HqDac (on 1)
// or none (on 0), for a source of `bits` (<= 0: 16); raises or lowers
// g_pm_vx_ready. Main thread; false when the engine is missing or busy.
bool postmix_vx_dac_apply(AppContext* c, int on, int bits);
// The mixer rate the hook saw last: VidovodOdoriz_GetMixerSampleRate
// (base/mixer_rate.h), 44100 before the first call.
// Microseconds queued in an ASIO output (its ring and two driver buffers).
int64_t asio_output_latency_us(AsioOutput* out);
// The volume law's soft knee for PCM written to an output (never above 1).
float pm_soft_clip(float v);
// Registers the hook on c->mixer (the visualiser ring made ready first);
// false when the mixer refused it (logged).
bool mixer_path_attach(AppContext* c);
// Unregisters the hook before the mixer is destroyed.
void mixer_path_detach(AppContext* c);
// Copies the settings the hook acts on into the record.
void mixer_path_publish_settings(AppContext* c);
// Once per frame: the mixer device rests (no mixing, no hook) after a
// second in which nothing could play through it (nothing playing, no
// AirPlay or DLNA stream, no DSD file session), and wakes on the first frame
// that has something again (a stream of the default device wakes it at
// once by itself). Main thread.
void mixer_path_rest_frame(AppContext* c);

// ---- the DSD section of the hook (core/postmix_dsd.cpp) ----------------------------
// Runs inside g_dsd_use_count. Returns true when the hook returns after it.
bool postmix_dsd_section(AppContext* c, float* pcm, int samples, int ch);
// The DSD idle pattern (0x69, oldest bit first) as the DSD float bit stream:
// `frames` frames of `ch` channels, bit `phase` of the byte first. Returns
// the phase after them.
int pm_dsd_idle_bits(float* out, int frames, int ch, int phase);

// ---- DSD-file output sessions (core/dsd_sessions.cpp) -----------------------------
int open_dsd_asio(AppContext* c, int channels);
int try_pcm_fallback_asio(AppContext* c, int channels);
int open_dsd_wasapi_out(AppContext* c, int channels, int exclusive);
void dsd_wasapi_reconcile(AppContext* c, const char* why);
void close_dsd_wasapi_out(AppContext* c);
void close_dsd_asio_full(AppContext* c, int keep_ziv_session, int keep_legacy_output, int keep_pcm_fallback);
// The producer's FIFO (180 MB of address space, touched as it fills), made by
// the main thread along with a downsampler; false when it cannot be.
bool dsd_ds_fifo_prepare(void);
bool dsd_ds_fifo_ready(void);
// Starts the producer on c->dsd_downsampler (the FIFO prepared). The audio
// thread passes from_audio_thread and then never waits: while the main thread
// starts or stops it, the call does nothing.
void dsd_ds_thread_start(AppContext* c, DsdFile* dsd, bool from_audio_thread);
void dsd_ds_thread_stop(void);
bool dsd_ds_running(void);
bool dsd_ds_reached_eof(void);
// Up to max_frames frames of the producer's FIFO into out (stride ch).
int dsd_ds_fifo_drain(float* out, int max_frames, int ch);
int dsd_ds_fifo_fill(void);
// Empties the FIFO (the producer is stopped).
void dsd_ds_fifo_reset(void);
// Waits until no hook is inside its DSD section; logs after 2 s and goes on
// waiting.
void dsd_wait_for_readers(const char* who);
// Restores the mixer after the DoP or native DSD player gave the output back.
void mixer_restore(AppContext* c);
// The standard PCM rate nearest to `rate` (352800 for rate <= 0); its
// family is pcm_rate_family (core/vx_hotkey.h).
int pcm_target_rate_clamp(int rate);
// Process exit: every DSD-file session and the producer's FIFO.
void dsd_sessions_shutdown(AppContext* c);
// For tests: how long dsd_wait_for_readers waits before it logs (2000 ms).
void dsd_sessions_set_reader_log_ms(int ms);

// ---- the DSD branch of the load pipeline (core/dsd_load.cpp) -------------------------
// A ".dsf" or ".dff" file on every route but the bridge. Returns true when the
// branch took the file (the pipeline then goes to its common end).
bool dsd_file_load_branch(AppContext* c);
// Frame step: the end of file of the DSD session players and the mixer path.
void dsd_sessions_end_of_file(AppContext* c);
// Transport of the DSD sessions, ahead of the file engine: true when a DSD
// session took the request.
// `who` names the control in the log ("Space", "Play button").
bool dsd_transport_play_pause(AppContext* c, const char* who);
bool dsd_transport_seek_ratio(AppContext* c, double r);
bool dsd_transport_seek_ms(AppContext* c, int64_t delta_ms);
// 1 with the values, 0 when the DSD session cannot tell, -1 when none owns
// the sound.
int dsd_transport_progress(AppContext* c, int64_t* pos_ms, int64_t* len_ms);
// Silences whatever a DSD session plays while the Config pane is open: the
// mixer path's gate closes, the native DSD player pauses, the DoP session
// closes (the mixer comes back). The load that follows the pane opens them
// again with the new settings.
void dsd_transport_halt(AppContext* c);
// Settings the DSD session was opened with changed (output device or
// endpoint, output mode, ASIO driver, ultrasonic low-pass, resampler): the
// session is closed and opened again by the next frame's load, at its
// position and in its play state. Nothing while the Config pane is open (its
// close loads the file anyway) or when no DSD file is open.
void dsd_session_reopen(AppContext* c, const char* why);
// Stops every DSD session before another engine takes over (Stop of the
// local playback).
void dsd_sessions_stop(AppContext* c);
