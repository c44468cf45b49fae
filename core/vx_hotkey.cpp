// The H key's ladder of cases, first match wins.
#include "core/vx_hotkey.h"

#include "base/process_log.h"
#include "core/airplay_playback.h"
#include "core/config_actions.h"
#include "core/load_pipeline.h"
#include "core/mixer_path.h"
#include "core/output_select.h"
#include "core/vidovod_odoriz.h"
#include "core/vx_hotkey_internal.h"
#include "engine/ffmpeg_player.h"
#include "renderers/airplay.h"
#include "ui/ui_strings.h"

namespace {

// Indexed by proc_mode, 0 to 3. vx_hotkey_closing_steps checks the range before it reads a name,
// and picks entry 3 itself for SDM output on the exclusive route.
const char* const kModeNames[4] = {"OFF", "VX DAC", "VX DAC+Exciter", "SDM DSD"};

const char* family_name(int rate) { return pcm_rate_family(rate) ? "48k" : "44.1k"; }

bool in_family_ladder(int rate, int family) { return vx_hotkey_ladder_index(rate, family) >= 0; }

// The source rate of a DLNA stream and the ladder rate to step from.
void ladder_start(AppContext* c, int* source, int* current) {
  // The engine's rate comes first, then the app's, then 44100, so the family below is worked out
  // from a positive rate.
  int s = FFmpegPlayer_GetSourceRate(c->ffmpeg_player);
  if (s <= 0) s = c->sample_rate;
  if (s <= 0) s = 44100;
  int cur = c->dac_target_sample_rate;
  // A target that is unset or not among the four rates of the source's family restarts the ladder
  // at the source rate. The caller's next step then stays in the source's family.
  if (cur <= 0 || !in_family_ladder(cur, pcm_rate_family(s))) cur = s;
  *source = s;
  *current = cur;
}

// DLNA on the shared device without a loaded engine: the mixer path's
// same-rate noise shaping switches, as the window shows it.
void dlna_toggle_wasapi_vx_dac(AppContext* c) {
  // Derived from proc_mode and not from the user's flag: any nonzero mode counts as on, so the
  // press turns it off.
  const int on = c->proc_mode.load() == 0 ? 1 : 0;
  c->user_vx_dac_enabled = on;
  vx_mode_sync(c, "DLNA H key");
  postmix_vx_dac_apply(c, on, c->sample_bits);
  show_toast(c, ui_str(on ? UI_TOAST_VX_ON_DLNA : UI_TOAST_VX_OFF_DLNA), 2000);
  g_force_redraw = 1;
}

// Needs a non-null player: both callers reach it only after the loaded test. The mode is set last,
// when the engine already has the ratio, target rate, noise shaping order and dither that go with
// it.
void push_settings(AppContext* c, int mode, const char* what) {
  FFmpegPlayer* p = c->ffmpeg_player;
  FFmpegPlayer_SetUpsampleRatio(p, c->dac_upsample_ratio);
  FFmpegPlayer_SetTargetSampleRate(p, c->dac_target_sample_rate);
  FFmpegPlayer_SetNSOrder(p, c->dac_ns_order);
  FFmpegPlayer_SetDitherType(p, c->dac_dither_type);
  write_logf("[HKEY-3] before FFmpegPlayer_SetHqMode(%d) (%s)\n", mode, what);
  FFmpegPlayer_SetHqMode(p, mode);
}

}  // namespace

// The table is flat, four rates of family 0 followed by four of family 1, so family 1 starts at
// entry 4. `family` must be 0 or 1.
int vx_hotkey_ladder_index(int rate, int family) {
  for (int i = 0; i < 4; i++)
    if (g_pcm_target_rates[family * 4 + i] == rate) return i;
  return -1;
}

void vx_hotkey_closing_steps(AppContext* c) {
  const int dev = c->dac_output_device;
  const bool pcm = c->dac_output_mode != CFG_OUTPUT_SDM;
  int rate = c->sample_rate;
  int index = c->proc_mode.load();
  if (dev == FFP_ROUTE_EXCLUSIVE && !pcm) index = 3;
  if (c->play_mode.load() == APP_PLAY_AIRPLAY && c->airplay && AirPlay_IsConnected(c->airplay)) {
    const int s = (int)AirPlay_GetStreamSampleRate(c->airplay);
    if (s > 0) rate = s;
    const bool direct = c->airplay_wasapi_out && (dev == FFP_ROUTE_SHARED || dev == FFP_ROUTE_EXCLUSIVE);
    // The output's own rate replaces the sender's, because it is what the listener's device runs
    // at.
    if (direct && c->airplay_wasapi_rate > 0) rate = c->airplay_wasapi_rate;
    if (direct && pcm) {
      // With both rates known, a conversion counts as processing: 48000 in and 44100 out gives 1,
      // equal rates give 0.
      if (s > 0 && c->airplay_wasapi_rate > 0) index = s != c->airplay_wasapi_rate ? 1 : 0;
      else index = c->airplay_apx_vx_enabled;
    }
  }
  // Whole kHz only: 44100 prints as 44. An index outside the table skips the line but not the
  // engine update below.
  if (index >= 0 && index <= 3) write_logf("[Mode] %s at %dkHz\n", kModeNames[index], rate / 1000);
  vx_dac_apply_to_player(c);
}

int pcm_rate_family(int rate) {
  // Exact multiples are settled first, so 88200 is family 0 and 96000 is family 1. The 44.1 kHz
  // test wins for a multiple of both.
  if (rate % 44100 == 0) return 0;
  if (rate % 48000 == 0) return 1;
  // Below a base rate the gap up to it counts, above it the remainder. 32000 gives 12100 against
  // 16000, so family 0; 50000 gives 5900 against 2000, so family 1. A tie goes to family 0.
  const int d441 = rate <= 44100 ? 44100 - rate : rate % 44100;
  const int d48 = rate <= 48000 ? 48000 - rate : rate % 48000;
  return d48 < d441 ? 1 : 0;
}

void vx_dac_hotkey(AppContext* c) {
  if (!c) return;
  // Set ahead of the cases, so a press that is ignored still redraws the window.
  g_force_redraw = 1;
  const int pm = c->play_mode.load();
  const int dev = c->dac_output_device;
  const bool sdm = c->dac_output_mode == CFG_OUTPUT_SDM;
  const bool local_or_dlna = pm == APP_PLAY_LOCAL || pm == APP_PLAY_DLNA;
  const bool loaded = c->ffmpeg_player && FFmpegPlayer_IsLoaded(c->ffmpeg_player);

  if (pm == APP_PLAY_LOCAL && dsd_mixer_file_open(c)) {
    write_log("[DSD] H key ignored \xE2\x80\x94 DSD playthrough bypasses VX DAC\n");
    return;
  }
  if (local_or_dlna && sdm && dev == FFP_ROUTE_BRIDGE) {
    write_log("[HKEY] ignored - NAA PCM->DSD session live (dev=3 mode=1, gear lives in VX DAC Config)\n");
    show_toast(c, ui_str(UI_TOAST_NAA_P2D_LOCK), 2000);
    return;
  }
  if (local_or_dlna && sdm && (dev == FFP_ROUTE_ASIO || dev == FFP_ROUTE_EXCLUSIVE)) {
    const int r = c->dac_upsample_ratio;
    // The exclusive route alternates between 1 and 2 (DSD64, DSD128); ASIO goes 1, 2, 4 and back
    // to 1. A ratio outside the cycle returns to 1.
    const int next = dev == FFP_ROUTE_EXCLUSIVE ? (r == 1 ? 2 : 1) : (r == 1 ? 2 : r == 2 ? 4 : 1);
    write_logf("[HKEY-SDM] DSD rate switch (local/DLNA, dev=%d): %dX -> DSD%d\n", dev, next, 64 * next);
    config_set_dsd_gear(c, next, "H key");
    return;
  }
  if (pm == APP_PLAY_DLNA && !sdm && dev == FFP_ROUTE_ASIO && loaded) {
    int source = 0, current = 0;
    ladder_start(c, &source, &current);
    c->dac_target_sample_rate = pcm_target_rate_cycle(current, +1, ui_output_rate_cap(c));
    // On ASIO each rung runs with processing on, even one equal to the source rate; the shared
    // route below treats that rung as passthrough.
    c->user_vx_dac_enabled = 1;
    vx_mode_sync(c, "DLNA PCM ladder");
    write_logf("[HKEY-1] DLNA PCM rate: %d -> %d Hz (family %s)\n", current, c->dac_target_sample_rate,
               family_name(source));
    push_settings(c, c->vx_dac_exciter_enabled ? FFP_MODE_HQ_EXCITER : FFP_MODE_HQ, "DLNA ladder");
    write_logf("[HKEY-4] FFmpegPlayer_SetHqMode returned OK (DLNA target=%d)\n", c->dac_target_sample_rate);
    return;
  }

  write_logf("[HKEY-1] H pressed, proc_mode=%d, play_mode=%d\n", c->proc_mode.load(), pm);
  if (pm == APP_PLAY_AIRPLAY) {
    airplay_hotkey(c);
    vx_hotkey_closing_steps(c);
    return;
  }
  if (pm == APP_PLAY_DLNA && !sdm && dev == FFP_ROUTE_SHARED) {
    // Without a loaded engine the mixer path's own VX DAC switches.
    if (!loaded) {
      if (c->hq_dac) dlna_toggle_wasapi_vx_dac(c);
      return;
    }
    int source = 0, current = 0;
    ladder_start(c, &source, &current);
    const int next = pcm_target_rate_cycle(current, +1, ui_output_rate_cap(c));
    // Landing on the source rate is the ladder's "off" rung. With a 44100 Hz source, a step to
    // 44100 clears the user's flag and selects direct mode; another rung sets the flag and a HQ
    // mode.
    const bool passthrough = next == source;
    c->dac_target_sample_rate = next;
    c->user_vx_dac_enabled = passthrough ? 0 : 1;
    vx_mode_sync(c, passthrough ? "DLNA shared passthrough" : "DLNA shared ladder");
    write_logf("[HKEY-1] DLNA PCM rate (shared): %d -> %d Hz (family %s, %s)\n", current, next, family_name(source),
               passthrough ? "passthrough" : "NS");
    push_settings(c, passthrough ? FFP_MODE_DIRECT : c->vx_dac_exciter_enabled ? FFP_MODE_HQ_EXCITER : FFP_MODE_HQ,
                  "DLNA shared ladder");
    write_logf("[HKEY-4] FFmpegPlayer_SetHqMode returned OK (DLNA shared target=%d)\n", next);
    return;
  }
  // What is left has no gear or ladder to step, so the user's flag flips and the closing steps
  // hand the result to the engine.
  c->user_vx_dac_enabled = !c->user_vx_dac_enabled;
  vx_mode_sync(c, "H key");
  write_logf("[HKEY-2] new proc_mode=%d, ffmpeg_player=%p, hq_dac=%p\n", c->proc_mode.load(), (void*)c->ffmpeg_player,
             (void*)c->hq_dac);
  vx_hotkey_closing_steps(c);
}
