// AirPlay on a direct output: when the VX DAC configuration names the
// exclusive endpoint, an ASIO driver, or (shared route) a chosen endpoint,
// the sender's audio bypasses the mixer and plays on an output of its own,
// fed by one feed thread from the AirPlay ring:
//   exclusive route, PCM mode: a stream on the chosen endpoint ("APX");
//   shared route with an endpoint chosen, PCM mode: a shared stream there
//     (it opens in core/airplay_playback.cpp);
//   exclusive route, DSD mode: DoP over an exclusive stream on that endpoint;
//   ASIO route, PCM mode: the ASIO driver at the device rate;
//   ASIO route, DSD mode: the ASIO driver in native DSD.
//
// Contract:
// - Main thread: airplay_direct_open at connect (false when no output could
//   be opened: AirPlay then plays through the mixer), airplay_direct_close
//   at disconnect and teardown. The caller frees the device first (the file
//   engine's stream or driver, a DSD session). The feed thread runs only
//   while an output exists; it is started after the output opened and joined
//   before anything it uses is closed.
// - In direct mode the ring holds 44100 Hz (whatever the sender's rate), so
//   44100 Hz is the source rate of everything here: the rate family, the
//   resampler, the PCM-to-DSD converter and the latency.
// - PCM outputs open at the H key's session rate (the APX stream), else at
//   the Config target rate when it is in the 44.1 kHz family, else at
//   44100 Hz (the exclusive stream walks down that family's
//   rungs until one starts; an ASIO driver may confirm another rate of the
//   family). Above 44100 Hz a resampler brings the ring to the device rate
//   and the mixer-path HqDac noise-shapes the output, holding g_pm_hq_busy
//   for one block at a time; at 44100 Hz the samples pass untouched.
// - DSD outputs run at the gear of the Config upsample ratio (4: DSD256,
//   2: DSD128, else DSD64); DoP is clamped to what the endpoint takes
//   exclusively (the ratio written back). The volume only mutes DSD: at gain
//   0 the output gets the idle pattern 0x69; a sender silent for 300 ms keeps
//   the output fed with idle frames, never more than fits the device and
//   only a short queue of them (50 ms), so the sound is not delayed after a
//   pause. Native DSD is paced to stay about a quarter second ahead.
// - The PCM feed keeps 200 ms of the ring in reserve before it writes, at the
//   start and after the ring and the output ran dry, so the packets' jitter
//   is not heard. It applies the AirPlay volume law (muted 0,
//   (volume / 100)^2) and feeds the visualiser.
// - AirPlayDirectState is the direct outputs' part of the application
//   record: [main] fields change only while no feed runs; [feed] atomics are
//   shared with the feed thread.
#pragma once

#include <atomic>
#include <cstdint>

struct AppContext;
struct AsioOutput;
struct DoPEncoder;
struct PcmToDsd;

// DSD link state of the direct DSD outputs.
enum AirPlayLinkState { AP_LINK_UNKNOWN = 0, AP_LINK_OK = 1, AP_LINK_IDLE = 2, AP_LINK_STALL = 3, AP_LINK_ERROR = 4 };
enum AirPlayLinkReason {
  AP_LINK_R_NONE = 0,
  AP_LINK_R_NO_DEVICE = 1,
  AP_LINK_R_NO_BUFFER = 2,
  AP_LINK_R_SEEKING = 3,
  AP_LINK_R_RING_FULL = 4,
  AP_LINK_R_NO_PCM = 5,
  AP_LINK_R_WRITE_FAIL = 6,
};

// The rate the ring holds in direct mode (and so the visualiser's feed).
inline constexpr int kAirPlayDirectRingRate = 44100;

struct AirPlayDirectState {
  AsioOutput* airplay_asio = nullptr;     // [main] the direct ASIO output (PCM or native DSD)
  int airplay_asio_rate = 0;              // [main] its rate (44100 for native DSD); 0 when none
  DoPEncoder* airplay_dop_enc = nullptr;  // [main; feed] DoP packer of the exclusive DSD output
  PcmToDsd* airplay_p2d = nullptr;        // [main; feed] converter of the DSD outputs
  int airplay_p2d_active = 0;             // [main] 1 while airplay_p2d is in use
  std::atomic<int> airplay_p2d_link_state{0}, airplay_p2d_link_reason{0};  // [feed] AirPlayLinkState / Reason
  std::atomic<uint64_t> airplay_p2d_link_changed_ms{0};                    // [feed] SDL ticks of the last change
  std::atomic<long> airplay_fade_in_remaining{0};  // [feed] frames of fade-in still to apply
  int airplay_fade_in_total = 0;                   // [main] the fade's length
};

bool airplay_direct_open(AppContext* c);
void airplay_direct_close(AppContext* c);
// Re-opening after a VX DAC setting changed while a sender plays (main
// thread; each does nothing unless AirPlay owns the output on its route and
// mode with a direct output open). The feed is stopped around every rebuild.
// - airplay_reopen_pcm_asio: the ASIO PCM output at the new target rate.
// - airplay_reopen_sdm_asio: native DSD at the new gear, the driver kept when
//   it takes the new bit clock, else rebuilt; the ring is filled with idle
//   and the audio fades in over 2205 frames.
// - airplay_reopen_sdm_apx: DoP at the new gear (clamped as at connect), the
//   stream re-initialised or, failing that, opened again at the gear or
//   DSD64; a refused converter keeps the stream as it was; when nothing
//   opens, AirPlay goes back to the mixer.
// - airplay_sync_output: after any output-configuration change: native DSD
//   re-geared, otherwise the ASIO output released (AirPlay to the mixer).
void airplay_reopen_pcm_asio(AppContext* c);
void airplay_reopen_sdm_asio(AppContext* c);
void airplay_reopen_sdm_apx(AppContext* c);
void airplay_sync_output(AppContext* c);
// The device rate of a direct PCM output for a Config target (the rule above).
// Rebuilds the open APX stream at airplay_apx_session_rate (the H key's
// ladder); false when it did not open again (AirPlay is then silent, still
// direct).
bool airplay_direct_reopen(AppContext* c);
int airplay_direct_rate_for(int target);
// The DSD gear of a Config upsample ratio.
int airplay_dsd_gear(int upsample_ratio);
// The highest DSD gear whose DoP rate the endpoint takes exclusively (the
// endpoint's highest rate probed once and kept in airplay_apx_max_ex_rate):
// above 705599 Hz 256, below 352800 Hz 64, else 128; 0 when the probe finds
// nothing.
int airplay_apx_max_gear(AppContext* c);
// Records the DSD link state (logged when it changes). Any thread.
void airplay_set_link_state(AppContext* c, int state, int reason);
