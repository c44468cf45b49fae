// AirPlay on a direct output: on the exclusive route in PCM mode, and on the
// shared route with an endpoint chosen, the sender's audio bypasses the mixer
// and plays on a stream of its own on that endpoint (the "APX" output; the
// shared stream opens in core/airplay_playback.cpp), fed by one feed thread
// from the AirPlay ring.
//
// Contract:
// - Main thread: airplay_direct_open at connect (false when no output could
//   be opened: AirPlay then plays through the mixer), airplay_direct_close
//   at disconnect and teardown. The feed thread runs only while the output
//   exists; it is started after the output opened and joined before it is
//   closed.
// - In direct mode the ring holds 44100 Hz (whatever the sender's rate), so
//   44100 Hz is the source rate of everything here: the rate family, the
//   resampler and the latency.
// - The stream opens at the H key's session rate, else at the Config target
//   rate when it is in the 44.1 kHz family, else at 44100 Hz; the exclusive
//   one walks down that family's rungs until one starts. With a resampler (44100 to the device rate) the mixer-path HqDac
//   noise-shapes the output, holding g_pm_hq_busy for one block at a time.
// - The feed keeps 200 ms of the ring in reserve before it writes, at the
//   start and after the ring and the stream ran dry, so the packets' jitter is not heard.
// - The feed applies the AirPlay volume law (muted 0, (volume / 100)^2) and
//   feeds the visualiser.
// - The ASIO route and DSD output mode have no direct output yet.
#pragma once

struct AppContext;

bool airplay_direct_open(AppContext* c);
void airplay_direct_close(AppContext* c);
// Rebuilds the open stream at airplay_apx_session_rate (the H key's ladder);
// false when it did not open again (AirPlay is then silent, still direct).
bool airplay_direct_reopen(AppContext* c);
// The device rate of the direct stream for a Config target (the rule above).
int airplay_direct_rate_for(int target);
