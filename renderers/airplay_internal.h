// Inside of the AirPlay front end, shared by its sources: airplay_manager.cpp
// (loading, lifecycle, the callback table and its gate, log lines),
// airplay_callback.cpp (connection, metadata, cover, remote control) and
// airplay_ring.cpp (the audio ring). Tests include it for the handlers and
// the clock.
//
// Field tags: [main] main thread only; [conn] under connLock; [art] under
// artLock; [audio] under audioLock; [ring] under g_ap_ring_cs; [swr] under
// g_ap_swr_cs; [atomic] lock-free; [const] set at creation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "renderers/airplay.h"
#include "renderers/airplay_abi.h"

struct SwrContext;

struct AirPlayCallback {
  const ApCallbackTable* vtable = nullptr;  // [const] always the first field
  std::atomic<void*> userdata{nullptr};     // the manager, then the application context; not read here
  void* libraryHandle = nullptr;            // [const] what the library is given (see ap_gate_register)

  float audioLevels[32] = {};  // [audio]
  int audioLevelCount = 0;     // [audio]
  std::mutex audioLock;

  unsigned char* albumArtData = nullptr;  // [art] as received, any image format
  int albumArtSize = 0;                   // [art]
  uint32_t artGeneration = 0;             // [art] counts cover changes
  char trackName[256] = {};               // [art]
  char artistName[256] = {};              // [art]
  std::mutex artLock;

  int connected = 0;              // [conn]
  char connectedDevice[128] = {};  // [conn]
  char dacpTarget[128] = {};       // [conn] host or host:port of the sender's DACP service
  char dacpId[64] = {};            // [conn]
  char activeRemote[64] = {};      // [conn] the Active-Remote value before the '@'
  char lastError[256] = {};        // [conn] the library's last error line
  std::mutex connLock;

  std::atomic<float> volume{1.0f};               // sender volume in dB
  char streamCodec[32] = {};                     // [art]
  std::atomic<uint32_t> streamSampleRate{0};     // [art] for writers; read lock-free
  std::atomic<uint16_t> streamBitsPerSample{0};  // [art] for writers; read lock-free
  std::atomic<uint16_t> streamChannels{0};       // [art] for writers; read lock-free
  char albumName[256] = {};                      // [art]
  char genre[256] = {};                          // [art] nothing sets it
  char composer[256] = {};                       // nothing sets it
  uint32_t durationMs = 0;                       // nothing sets it
  uint64_t persistentId = 0;                     // nothing sets it

  std::vector<unsigned char> artSnapshot;  // [main] what AirPlay_GetAlbumArt handed out
  uint32_t artSnapshotGeneration = 0;      // [main] the cover it is a copy of
  bool artSnapshotValid = false;           // [main]
};

struct AirPlayManager {
  void* dll = nullptr;                        // [main]
  void* serverHandle = nullptr;               // [main] NULL when no server runs
  PFN_FGSERVERSTART fnServerStart = nullptr;  // [const]
  PFN_FGSERVERSTOP fnServerStop = nullptr;    // [const]
  PFN_FGSERVERSCALE fnServerScale = nullptr;  // [const] may be NULL; never called
  int isRunning = 0;                          // [main]
  char serverName[128] = {};                  // [const]
  AirPlayCallback* callback = nullptr;        // [const]
  char reason[256] = {};                      // [main] AirPlay_GetUnavailableReason's text
};

// ---- binding (airplay_manager.cpp) ------------------------------------------------
extern ApCallbackTable g_airplay_vtable;
void AirPlay_InitVTable();
void AirPlay_SetVTable(AirPlayCallback* cb);
AirPlayCallback* AirPlayCallback_Create(void* userdata);
void AirPlayCallback_Destroy(AirPlayCallback* cb);
// Loads the library from the folder (see airplay.h); 1 and the handle, or 0.
int LoadAirPlayDll(void** out);
// One line to the process log (formatted into 512 bytes); ap_debugf only
// while debug logging is on.
void ap_logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ap_debugf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Whether a pairing peer's address ("a.b.c.d[:port]", IPv6 text, "[v6]:port")
// lies in the loopback, private or link-local ranges.
bool ap_peer_is_lan(const char* addr);

// The gate in front of every callback. The library is given a handle that
// starts with the table pointer and lives for the whole process; each
// forwarder enters the gate with it and gets the callback object, or NULL
// (and does nothing) once the object was retired. ap_gate_retire refuses
// further calls and waits for those in flight.
void ap_gate_register(AirPlayCallback* cb);  // may throw std::bad_alloc
bool ap_gate_enter(void* handle, AirPlayCallback** cb);
void ap_gate_leave(void* handle);
void ap_gate_retire(AirPlayCallback* cb);

// ---- handlers (airplay_callback.cpp, airplay_ring.cpp, airplay_manager.cpp) ----
void OnConnected(AirPlayCallback* cb, const char* remoteName, const char* deviceId);
void OnDisconnected(AirPlayCallback* cb, const char* remoteName, const char* deviceId);
void OnOutputAudio(AirPlayCallback* cb, const SFgAudioFrame* frame, const char* remoteName, const char* deviceId);
void OnOutputVideo(AirPlayCallback* cb, const SFgVideoFrame* frame, const char* remoteName, const char* deviceId);
void OnVideoPlay(AirPlayCallback* cb, const char* url, float volume, int64_t startPos);
void OnSetVolume(AirPlayCallback* cb, float volume);
void OnLog(AirPlayCallback* cb, int level, const char* msg);
void OnSetMetadata(AirPlayCallback* cb, const char* title, const char* artist, const char* album,
                   const char* remoteName, const char* deviceId);
void OnSetCoverart(AirPlayCallback* cb, const unsigned char* data, int dataLen, const char* remoteName,
                   const char* deviceId);
void OnRemoteControlInfo(AirPlayCallback* cb, const char* dacp_id, const char* active_remote_header,
                         const char* remoteName, const char* deviceId);
void airplay_update_codec_from_log(AirPlayCallback* cb, const char* codec);

// ---- ring (airplay_ring.cpp) -------------------------------------------------------
struct AirPlayState {
  int16_t* ring = nullptr;     // [ring] heap block or g_ap_ring_fallback; NULL before the first packet
  size_t ring_capacity = 0;    // [ring] samples (even)
  int ring_is_heap = 0;        // [ring]
  size_t r = 0, w = 0;         // [ring] sample indexes
  size_t count = 0;            // [ring] samples held
  int buffers_ready = 0;       // [ring]
  int prefill_wait = 1;        // [ring]
  int stream_started_once = 0;  // [ring]
  int seen_alac_ready = 0;     // [ring]
  int low_fill_streak = 0;     // [ring]
  uint64_t flush_recover_until_ms = 0;  // [ring]
  uint64_t flush_event_ms = 0;          // [ring]
  int post_flush_audio_seen = 0;        // [ring]
  int junction_pending = 0;             // [ring] the next write follows a flush
  int junction_fade_left = 0;           // [ring] frames of the fade-in after a flush
  float last_pcm[8] = {};               // [ring] last value out per channel (8+ share slot 7)
  int last_pcm_ch = 0;                  // [ring]
  int concealing = 0;                   // [ring] the last frame out was concealed
  int resume_xfade_left = 0;            // [ring] frames of the crossfade out of a concealment
  int resume_xfade_total = 0;           // [ring]
  float xfade_from[2] = {};             // [ring] the concealed values it fades from (decaying)
  uint64_t last_underrun_log_ms = 0;    // [ring]
  std::atomic<int32_t> head_fade_state{0}, head_fade_samples_left{0}, head_fade_total_samples{0};
  std::atomic<int32_t> tail_fade_state{0}, tail_fade_samples_left{0}, tail_fade_total_samples{0};
  uint64_t diag_window_start_ms = 0;  // [ring]
  size_t diag_fill_min = SIZE_MAX, diag_fill_max = 0;  // [ring]
  int64_t diag_fill_sum = 0;                           // [ring]
  int diag_fill_n = 0;                                 // [ring]
  int diag_underrun_events_win = 0, diag_underrun_events_total = 0;  // [ring]
  int diag_prefill_entries_win = 0, diag_prefill_entries_total = 0;  // [ring]
  int diag_conceal_samples_win = 0, diag_conceal_samples_total = 0;  // [ring]
  std::atomic<int32_t> diag_pll_last_ppm{0}, diag_pll_ema_ppm{0};   // nothing sets them
  std::atomic<int32_t> rx_packets_total{0}, rx_packets_win{0}, rx_bytes_total{0}, rx_bytes_win{0};
  std::atomic<uint32_t> last_audio_tick{0};  // 32-bit ms tick of the last packet; 0 before the first
  std::atomic<int> debug_verbose{0};

  SwrContext* swr = nullptr;  // [swr]
  int swr_src_rate = 0, swr_dst_rate = 0, swr_channels = 0, swr_tier = -1;  // [swr]
  std::vector<int16_t> in16;   // [swr] the packet in 16-bit stereo
  std::vector<int16_t> out16;  // [swr] resampler output
};

inline constexpr size_t kApRingBytes = 52428800;
inline constexpr size_t kApRingFallbackSamples = 16384;

extern AirPlayState g_ap;
extern std::mutex g_ap_ring_cs;
extern std::mutex g_ap_swr_cs;
extern std::atomic<int> g_ap_direct_asio;
extern std::atomic<int> g_ap_swr_quality;
extern std::atomic<int> g_ap_first_frame_logged;

void ap_on_flush_event();
void ap_trigger_tail_fade(int rate, int channels, const char* reason);
void ap_trigger_head_fade(int rate, int channels, const char* reason);
void ap_on_alac_ready();
// Resampler freed, runtime state reset and the ring released (disconnect,
// destroy).
void ap_ring_release();

// Milliseconds of a monotonic clock. Tests replace it (NULL restores).
uint64_t ap_now_ms();
void ap_set_clock_for_test(uint64_t (*now_ms)());
// Tests shrink the ring's first allocation (0 restores kApRingBytes).
void ap_set_ring_bytes_for_test(size_t bytes);
