// The H key while an AirPlay sender is the source: DSD gears in SDM mode, the
// PCM rate ladder of the direct output, else the mixer path's own VX DAC.
#include <algorithm>

#include "base/process_log.h"
#include "core/airplay_direct.h"
#include "core/config_actions.h"
#include "core/mixer_path.h"
#include "core/output_select.h"
#include "core/vidovod_odoriz.h"
#include "core/vx_hotkey.h"
#include "core/vx_hotkey_internal.h"
#include "engine/ffmpeg_player.h"
#include "output/wasapi_exclusive.h"
#include "renderers/airplay.h"
#include "ui/mode_indicator.h"
#include "ui/now_playing.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"

namespace {

// What DoP over the exclusive route carries in this build.
constexpr int kApxMaxGear = 128;

// The direct output's exclusive ceiling, probed once per endpoint.
int s_apx_max_ex_rate = 0;
int s_apx_max_ex_device = -2;

const char* family_name(int family) { return family ? "48k" : "44.1k"; }

bool connected(const AppContext* c) { return c->airplay && AirPlay_IsConnected(c->airplay); }

int stream_rate(const AppContext* c) {
  const int s = c->airplay ? (int)AirPlay_GetStreamSampleRate(c->airplay) : 0;
  return s > 0 ? s : 44100;
}

void relight() {
  if (!ui_reduce_motion()) ui_vx_sw_relight_blink();
}

int apx_ceiling(AppContext* c) {
  if (s_apx_max_ex_device != c->dac_wasapi_device || s_apx_max_ex_rate <= 0) {
    s_apx_max_ex_device = c->dac_wasapi_device;
    s_apx_max_ex_rate = WasapiExclusive_ProbeMaxExclusiveRate(c->dac_wasapi_device);
  }
  return s_apx_max_ex_rate;
}

// The next rung of the family's ladder after `from` that the ceiling allows
// (any with an unknown ceiling), wrapping; `fallback` when none fits.
int next_apx_rate(int from, int family, int ceiling, int fallback) {
  const int* rungs = g_pcm_target_rates + family * 4;
  int i = vx_hotkey_ladder_index(from, family);
  for (int n = 0; n < 4; n++) {
    i = (i + 1) % 4;
    if (ceiling <= 0 || rungs[i] <= ceiling) return rungs[i];
  }
  return fallback;
}

// The direct output (closed) opened again at `rate`. It opens at the Config target, which
// is the user's setting and stays so: the rung is this connection's only.
void reopen_direct(AppContext* c, int rate) {
  const int target = c->dac_target_sample_rate;
  c->dac_target_sample_rate = rate;
  const bool ok = airplay_direct_open(c);
  c->dac_target_sample_rate = target;
  if (!ok)
    write_logf("[AirPlay-APX] PCM ladder reopen FAILED at %d Hz - playing through the mixer until the next press\n",
               rate);
  else
    write_logf("[AirPlay-APX] PCM rebuilt: %s %d Hz (source 44100 Hz, %s)\n",
               c->dac_output_device == FFP_ROUTE_EXCLUSIVE ? "EXCLUSIVE" : "SHARED", c->airplay_wasapi_rate,
               c->airplay_apx_vx_enabled ? "SRC+VX DAC NS" : "pass-through");
}

// The mixer path's VX DAC over AirPlay (same-rate noise shaping).
void toggle_mixer_vx_dac(AppContext* c) {
  const int on = c->airplay_upsample_enabled.load() ? 0 : 1;
  c->airplay_upsample_enabled.store(on);
  postmix_vx_dac_apply(c, on, c->airplay ? AirPlay_GetStreamBitsPerSample(c->airplay) : 16);
  show_toast(c, ui_str(on ? UI_TOAST_VX_ON_AP : UI_TOAST_VX_OFF_AP), 2000);
  g_force_redraw = 1;
}

}  // namespace

void vx_hotkey_airplay(AppContext* c) {
  const int dev = c->dac_output_device;
  const bool sdm = c->dac_output_mode == CFG_OUTPUT_SDM;
  if (sdm && connected(c) && (dev == FFP_ROUTE_ASIO || dev == FFP_ROUTE_EXCLUSIVE)) {
    // AirPlay's direct DSD outputs are not built: it plays through the
    // mixer, and the gear is the one local DSD playback uses next.
    const int r = c->dac_upsample_ratio;
    if (dev == FFP_ROUTE_ASIO) {
      c->dac_upsample_ratio = r == 1 ? 2 : r == 2 ? 4 : 1;
      write_logf("[HKEY-SDM] AirPlay DSD rate switch: %dX -> DSD%d\n", c->dac_upsample_ratio,
                 64 * c->dac_upsample_ratio);
    } else {
      const int gear = 64 * r;
      const int next = gear <= 127 && kApxMaxGear > 127 ? 128 : 64;
      c->dac_upsample_ratio = next / 64;
      write_logf("[HKEY-SDM] AirPlay(APX) DSD rate switch: -> DSD%d%s\n", next,
                 next == kApxMaxGear ? " (endpoint cap)" : "");
      relight();
    }
    write_log("[HKEY-SDM] AirPlay direct DSD output not built - the sender plays through the mixer\n");
    vx_hotkey_closing_steps(c);
    return;
  }
  if (!connected(c)) {
    write_log("[HKEY-1] AirPlay not connected, skip PCM rate cycle\n");
    vx_hotkey_closing_steps(c);
    return;
  }
  const int s = stream_rate(c);
  const int family = pcm_rate_family(s);
  int cur = c->dac_target_sample_rate;
  if (vx_hotkey_ladder_index(cur, family) < 0) cur = s;
  const bool direct = c->airplay_wasapi_out && (dev == FFP_ROUTE_SHARED || dev == FFP_ROUTE_EXCLUSIVE);
  if (dev == FFP_ROUTE_ASIO) {
    c->dac_target_sample_rate = pcm_target_rate_cycle(cur, +1, ui_output_rate_cap(c));
    write_logf("[HKEY-1] AirPlay PCM rate: %d -> %d Hz (family %s)\n", cur, c->dac_target_sample_rate,
               family_name(family));
  } else if (direct) {
    // The direct stream is fed at 44100 Hz whatever the sender sends.
    const int from = c->airplay_wasapi_rate > 0 ? c->airplay_wasapi_rate : 44100;
    // The endpoint answers the probe only while no stream holds it.
    airplay_direct_close(c);
    const int ceiling = apx_ceiling(c);
    const int next = next_apx_rate(from, 0, ceiling, 44100);
    write_logf("[HKEY-APX] PCM rate: %d -> %d Hz (family %s%s)\n", from, next, family_name(0),
               ceiling > 0 && next == ceiling ? ", endpoint cap" : "");
    reopen_direct(c, next);
    relight();
  } else {
    write_logf("[HKEY-1] AirPlay PCM over WASAPI: target stays %d Hz (same-rate NS, source=%d Hz)\n",
               c->dac_target_sample_rate, cur);
  }
  // Without a direct output the mixer carries AirPlay; its own VX DAC runs
  // on the shared route only (the ASIO route's direct output is not built).
  if (!c->airplay_wasapi_out && dev == FFP_ROUTE_SHARED && c->hq_dac) toggle_mixer_vx_dac(c);
  vx_hotkey_closing_steps(c);
}
