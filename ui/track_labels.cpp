/*
 * Turns one TrackLabelInput record into the texts for the source format, the processing chain, the
 * title and the artist, and draws three of the window's lines from them. build_stream_label and
 * build_decode_label walk ordered cases and stop at the first that fits, so the order of the tests
 * is part of the result. draw_track_info picks the texts for the play mode, centres them on x 240
 * and leaves the left edge of the format label for ui_format_label_left. That edge and the
 * shortened artist are the only state kept between calls.
 */
#include "ui/track_labels.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dsp/pcm_ultrasonic_lpf.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"
#include "ui/ui_theme.h"

namespace {

// Both tables are indexed by the setting's number. The bounds 3 and 6 in label_resampler_name and
// dither_name are written by hand, so a new name needs its bound raised too.
constexpr const char* kResamplerNames[] = {"Kaiser256", "poly-sinc-xtr", "closed-form-xtr"};
constexpr const char* kDitherNames[] = {"TPDF", "Gauss", "Shaped", "Lipshitz", "Wannamaker", "Auto"};

// The artist shortened to sit beside the playlist counter.
UiEllipsisCache g_artist_cache;

const char* dither_name(int type) { return type >= 0 && type < 6 ? kDitherNames[type] : "?"; }

// The length test comes first because n - m is unsigned and would wrap for a short name. The bytes
// are cast to unsigned char because tolower is undefined for negative values, which UTF-8 bytes
// can be.
bool ends_with_ci(const char* s, const char* ext) {
  const size_t n = std::strlen(s), m = std::strlen(ext);
  if (n < m) return false;
  for (size_t i = 0; i < m; i++)
    if (std::tolower((unsigned char)s[n - m + i]) != std::tolower((unsigned char)ext[i])) return false;
  return true;
}

bool empty(const char* s) { return !s || !*s; }

float g_format_left = 0;  // where the last format label drawn begins

// "%sK %dbit passthrough" with the rate in kHz written "%.10g".
void pcm_passthrough(int rate_hz, int bits, char* buf) {
  char khz[32];
  // %.10g drops trailing zeros: 44100 gives "44.1" and 48000 gives "48".
  std::snprintf(khz, sizeof khz, "%.10g", rate_hz / 1000.0);
  std::snprintf(buf, kDecodeLabelSize, ui_str(UI_DEC_PASSTHROUGH_PCM_FMT), khz, bits);
}

void dsd_passthrough(int multiple, char* buf) {
  std::snprintf(buf, kDecodeLabelSize, ui_str(UI_DEC_PASSTHROUGH_FMT), multiple);
}

const char* modulator_name(int mod_type) { return mod_type == 2 ? "CIFF9" : "CIFF7"; }

// The PCM form of the source label; the rate and bits fall back as the
// stream label's last step says.
void pcm_label(const TrackLabelInput* in, char* buf, int size) {
  // Zero means unknown in these fields. With both rates zero the label says 44.1kHz, and with both
  // depths zero it says 16bit.
  const int rate = in->source_sample_rate ? in->source_sample_rate : in->sample_rate;
  const int bits = in->source_sample_bits ? in->source_sample_bits : in->sample_bits ? in->sample_bits : 16;
  char rt[32];
  if (rate)
    label_rate_text(rate, rt, sizeof rt);
  else
    std::snprintf(rt, sizeof rt, "%.1fkHz", 44.1);
  std::snprintf(buf, size, "%s %dbit %dkbps", rt, bits, in->bitrate_kbps);
}

// Rule 4: a PCM-to-DSD stage runs. 1 when it wrote the label.
int p2d_label(const TrackLabelInput* in, char* buf) {
  // An active AirPlay converter is asked first. Without one the file engine's converter is used
  // whenever the engine exists, whatever the play mode.
  P2dLabelInfo p;
  unsigned age = 0;
  if (in->play_mode == 1 && in->airplay_p2d && in->airplay_p2d_active) {
    p = in->airplay_p2d_info;
    // A change tick of 0 means no change was noted, and 400 then counts as long settled. The
    // unsigned subtraction stays right when the millisecond counter wraps.
    age = in->airplay_p2d_changed_ms ? in->now_ms - in->airplay_p2d_changed_ms : 400;
    // A raw state of 0 is shown as idle. A reason of 8 is kept, so such a link still reads
    // "paused".
    if (p.state == 0) {
      p.state = 2;
      if (p.reason == 0) p.reason = 1;
    }
  } else if (in->engine) {
    p = in->engine_p2d;
    age = in->engine_p2d_age_ms;
  } else {
    return 0;
  }
  // Without a gear and a bit clock there is nothing to name, and the caller goes on to dsd_label.
  if (p.gear < 1 || p.bitclock < 1) return 0;
  const char* name = modulator_name(p.mod_type);
  const double mhz = p.bitclock * 1e-6;
  // A link that is running, or whose age is under 400 ms, gets the label without a state word. A
  // bit clock of 2822400 at gear 64 reads "DSD64 2.8224M [CIFF7]".
  if (p.state == 1 || age < 400) {
    if (p.dither)
      std::snprintf(buf, kDecodeLabelSize, "DSD%d %.4fM [TPDF+%s]", p.gear, mhz, name);
    else
      std::snprintf(buf, kDecodeLabelSize, "DSD%d %.4fM [%s]", p.gear, mhz, name);
    return 1;
  }
  // Stall and error win over the reason. Reason 8 only chooses between "paused" and "idle".
  const char* word = p.state == 3 ? "stall" : p.state == 4 ? "err" : p.reason == 8 ? "paused" : "idle";
  if (p.dither)
    std::snprintf(buf, kDecodeLabelSize, "DSD%d %.4fM [TPDF+%s \xC2\xB7 %s]", p.gear, mhz, name, word);
  else
    std::snprintf(buf, kDecodeLabelSize, "DSD%d %.4fM [%s \xC2\xB7 %s]", p.gear, mhz, name, word);
  return 1;
}

// Rule 5: DSD playback. 1 when it wrote the label.
int dsd_label(const TrackLabelInput* in, char* buf) {
  const int mode = in->dac_output_mode;
  const int dev = in->dac_output_device;
  if (in->dop_active && mode == 1) {
    const int file = in->dop_file_gear;
    // An output gear below 1 is taken as the file's own, so file gear 64 reads "DSD64->DSD64
    // [DoP]" when the passthrough flag is off.
    const int out = in->dop_out_gear >= 1 ? in->dop_out_gear : file;
    if (in->dop_passthrough)
      dsd_passthrough(out, buf);
    else
      std::snprintf(buf, kDecodeLabelSize, "DSD%d->DSD%d [DoP]", file, out);
    return 1;
  }
  if (in->ziv_active && mode == 1) {
    // The DSD multiple is the bit clock over 44100: 5644800 / 44100 = 128. An unknown bit clock
    // counts as DSD64.
    const int file = in->dsd_bitclock >= 1 ? in->dsd_bitclock / 44100 : 64;
    const int out = in->dac_sdm_dsd_rate;
    // An output rate of 0 means no conversion is set, so it reads as passthrough just like an
    // equal rate.
    if (out >= 1 && out != file)
      std::snprintf(buf, kDecodeLabelSize, "DSD%d->DSD%d [%s]", file, out, modulator_name(in->dac_sdm_mod_type));
    else
      dsd_passthrough(file, buf);
    return 1;
  }
  if (!in->dop_active && !in->ziv_active && mode == 1) {
    // Returning 0 here lets build_decode_label go on to its PCM rules.
    if (in->dsd_bitclock < 1 || !in->dsd_asio_out) return 0;
    const int file = in->dsd_bitclock / 44100;
    // An unset output rate counts as 256, so a DSD128 file reads "DSD128->DSD256 CLANS-8".
    const int out = in->dac_sdm_dsd_rate >= 1 ? in->dac_sdm_dsd_rate : 256;
    if (out != file)
      std::snprintf(buf, kDecodeLabelSize, "DSD%d->DSD%d CLANS-8", file, out);
    else
      dsd_passthrough(file, buf);
    return 1;
  }
  if (mode == 0 && !in->ziv_active && in->play_mode == 0 && in->dsd_file && (dev == 0 || dev == 2) &&
      in->dsd_bitclock >= 1) {
    // The WASAPI rate counts only while that output is in use and has a rate. Next comes the
    // mixer's rate, then the stream's own.
    const int rate = in->dsd_wasapi_out && in->dsd_wasapi_rate >= 1 ? in->dsd_wasapi_rate
                     : in->mixer_rate                                 ? in->mixer_rate
                                                                      : in->sample_rate;
    if (rate < 1) return 0;
    // Eight DSD bits make one step of this rate: 2822400 / 8 = 352800. Against a 48000 Hz output
    // the label starts "DSD->PCM 352K->48K", while an output within 1000 Hz, such as 352000,
    // counts as 1:1.
    const int pcm_rate = in->dsd_bitclock / 8;
    if (in->dsd_bitclock > 7 && std::abs(pcm_rate - rate) > 1000) {
      std::snprintf(buf, kDecodeLabelSize, "DSD->PCM %dK->%dK | %s", in->dsd_bitclock / 8000, rate / 1000,
                    label_resampler_name(in->dac_resampler_filter));
    } else {
      // The suffix needs both the setting and a rate the low-pass supports, so switching it on
      // does not always show it.
      const bool ulpf = in->pcm_ultra_lpf_enabled && PcmUltraLpf_SupportsRate(rate);
      std::snprintf(buf, kDecodeLabelSize, "DSD->PCM %dK 1:1%s", rate / 1000, ulpf ? " +ULPF" : "");
    }
    return 1;
  }
  return 0;
}

}  // namespace

const char* label_resampler_name(int filter) { return filter >= 0 && filter < 3 ? kResamplerNames[filter] : "?"; }

void label_rate_text(int rate_hz, char* buf, int size) {
  const float a = (float)rate_hz * 0.001f;
  // Within 0.05 kHz of a whole number the decimal is dropped: 48000 gives "48kHz", while 44100 is
  // 0.1 away from 44 and gives "44.1kHz".
  if (std::fabs(a - std::round(a)) < 0.05f)
    std::snprintf(buf, size, "%dkHz", (int)(a + 0.5f));
  else
    std::snprintf(buf, size, "%.1fkHz", a);
}

void label_dsd_text(int r, char* buf, int size) {
  // r is bytes per second for one channel, so 352800 is DSD64 and 352800 * 8e-6 = 2.8224 Mbps. The
  // steps are lower bounds, and a rate below 705600, even 0, reads as DSD64.
  const int multiple = r >= 2822400 ? 512 : r >= 1411200 ? 256 : r >= 705600 ? 128 : 64;
  std::snprintf(buf, size, "DSD%d %.4fMbps", multiple, r * 8e-6);
}

void build_stream_label(const TrackLabelInput* in, char* buf) {
  // Cleared before any return, so each early exit leaves a valid empty string. buf itself must not
  // be null.
  buf[0] = '\0';
  if (!in) return;
  if (in->dsd_file) {
    label_dsd_text(in->dsd_file_byte_rate, buf, kStreamLabelSize);
    return;
  }
  // An unknown bitrate leaves the label empty, and draw_track_info then falls back to pcm_label.
  if (in->bitrate_kbps < 1) return;
  const char* f = in->current_file ? in->current_file : "";
  if (ends_with_ci(f, ".dsf") || ends_with_ci(f, ".dff")) {
    // The factor is 1 / 88.2, from two channels at 44.1 kbps for each DSD multiple. 5645 kbps
    // gives 64.0 and so m = 64. A result that is no known multiple, such as 32 for one DSD64
    // channel, falls through to the PCM form.
    const int m = (int)(in->bitrate_kbps * 0.011337868480725623 + 0.5);
    if (m == 64 || m == 128 || m == 256 || m == 512) {
      if (in->engine && in->engine_p2d.gear >= 1 && in->engine_p2d.bitclock >= 1) {
        // m * 0.0441 is the bit clock in MHz: 64 * 0.0441 = 2.8224.
        std::snprintf(buf, kStreamLabelSize, "DSD%d %.4fM", m, m * 0.0441);
      } else {
        const int rate = in->source_sample_rate ? in->source_sample_rate : in->sample_rate;
        std::snprintf(buf, kStreamLabelSize, "DSD%d -> PCM %.1fk", m, rate * 0.001);
      }
      return;
    }
  }
  pcm_label(in, buf, kStreamLabelSize);
}

int build_decode_label(const TrackLabelInput* in, char* buf) {
  buf[0] = '\0';
  if (!in) return 0;
  const bool airplay = in->play_mode == 1;
  const int dev = in->dac_output_device;
  // The AirPlay stream's rate and depth count only while its front end exists. A rate of 0 rules
  // out both AirPlay passthrough cases below.
  const int sr = in->airplay_manager ? in->airplay_stream_rate : 0;
  const int stream_bits = in->airplay_manager && in->airplay_stream_bits ? in->airplay_stream_bits : 16;
  const bool pcm_out = in->dac_output_mode == 0;

  // 1-3: untouched PCM.
  if (airplay && dev == 2 && in->airplay_wasapi_out && pcm_out && sr != 0 && in->airplay_wasapi_rate > 0 &&
      sr == in->airplay_wasapi_rate) {
    pcm_passthrough(sr, stream_bits, buf);
    return 1;
  }
  // With no WASAPI output there is no second rate to compare, so a known stream rate and the
  // absence of DSD players are enough.
  if (airplay && in->airplay_connected && !in->airplay_wasapi_out && !in->dop_active && !in->ziv_active && pcm_out &&
      (dev == 0 || dev == 2) && sr != 0) {
    pcm_passthrough(sr, stream_bits, buf);
    return 1;
  }
  // The file engine passes PCM through only when the VX DAC is off and both of its rates are known
  // and equal.
  if (in->play_mode == 2 && dev == 0 && in->engine && in->engine_loaded && !in->vx_on &&
      in->engine_source_rate > 0 && in->engine_source_rate == in->engine_output_rate) {
    pcm_passthrough(in->engine_source_rate, in->source_sample_bits ? in->source_sample_bits : 16, buf);
    return 1;
  }
  // The converter is asked before the DSD players, and dsd_label is not called once p2d_label has
  // written the text.
  if (p2d_label(in, buf) || dsd_label(in, buf)) return 1;
  buf[0] = '\0';

  // 6: PCM processing.
  if (!in->vx_on && !in->dsd_fallback_to_pcm) return 0;
  // The rate to show is the first known one. AirPlay tries WASAPI, ASIO, then the mixer. Other
  // modes try the target rate while proc_mode is above 0, then the source, then the engine's
  // output or the mixer.
  int k_hz;
  if (airplay)
    k_hz = in->airplay_wasapi_out && in->airplay_wasapi_rate > 0 ? in->airplay_wasapi_rate
           : in->airplay_asio_rate > 0                           ? in->airplay_asio_rate
                                                                 : in->mixer_rate;
  else
    k_hz = in->proc_mode > 0 && in->dac_target_sample_rate > 0 ? in->dac_target_sample_rate
           : in->source_sample_rate > 0                        ? in->source_sample_rate
           : in->engine                                        ? in->engine_output_rate
                                                               : in->mixer_rate;
  // Whole kHz, cut and not rounded: 352800 gives 352 and 44100 gives 44.
  const int k = k_hz / 1000;
  const int bits = in->hq_dac ? in->hq_dac_bits : 16;
  const char* resampler = label_resampler_name(in->dac_resampler_filter);

  if (in->dsd_fallback_to_pcm) {
    const int pcm_rate = in->dsd_bitclock / 8;
    // A gap above 1000 Hz counts as resampling and adds the resampler's name: 352800 against
    // 176400 does. An unknown rate on either side does not.
    const bool resampled = pcm_rate >= 1 && k_hz >= 1 && std::abs(pcm_rate - k_hz) > 1000;
    const bool ulpf = in->pcm_ultra_lpf_enabled && in->pcm_ultra_lpf && PcmUltraLpf_SupportsRate(k_hz);
    std::snprintf(buf, kDecodeLabelSize, "DSD->PCM %dK %dbit%s%s%s", k, bits, resampled ? " | " : "",
                  resampled ? resampler : "", ulpf ? " +ULPF" : "");
    return 1;
  }
  // Outside AirPlay only proc_mode 1 has a label from here on.
  if (!airplay && in->proc_mode != 1) return 0;
  enum { kPlain, kResampled, kPassthrough } form = kPlain;
  if (airplay && in->airplay_manager) {
    // This still catches matches that the first passthrough tests skip, such as dev 0 with a
    // WASAPI output.
    const bool direct = (dev == 0 || dev == 2) && in->airplay_wasapi_out && sr != 0 && in->airplay_wasapi_rate > 0 &&
                        sr == in->airplay_wasapi_rate;
    const int out =
        dev == 2 ? (in->airplay_wasapi_rate >= 1 ? in->airplay_wasapi_rate : in->mixer_rate) : in->airplay_asio_rate;
    // An unknown rate gives the plain form, because no resampling can be shown from it.
    const bool apart = sr > 0 && out > 0 && std::abs(sr - out) > 1000;
    form = direct ? kPassthrough : apart ? kResampled : kPlain;
  } else if (in->engine_source_rate > 0 && in->engine_output_rate > 0 &&
             std::abs(in->engine_source_rate - in->engine_output_rate) > 1000) {
    form = kResampled;
  }
  if (form == kPassthrough) {
    pcm_passthrough(k_hz, stream_bits, buf);
    return 1;
  }
  // The translated format gets the same arguments as the literal one, so it must take three ints
  // and then three strings in this order.
  const char* fmt = in->vx_dac_exciter_enabled ? ui_str(UI_DEC_NS_EXC_FMT) : "%dK %dbit [NS%d+%s]%s%s";
  std::snprintf(buf, kDecodeLabelSize, fmt, k, bits, in->dac_ns_order, dither_name(in->dac_dither_type),
                form == kResampled ? " | " : "", form == kResampled ? resampler : "");
  return 1;
}

// The results point into the strings of `in` or at literals, so they last only as long as the
// input's texts. Either out pointer may be null.
void track_title_artist(const TrackLabelInput* in, const char** title, const char** artist) {
  const char* t = "";
  const char* a = "";
  if (!in) {
  } else if (in->dlna_streaming || in->dlna_downloading) {
    t = empty(in->dlna_song_title) ? "Unknown Song" : in->dlna_song_title;
    a = empty(in->dlna_song_artist) ? "Unknown Artist" : in->dlna_song_artist;
  } else if (in->play_mode == 1 && in->airplay_manager) {
    t = empty(in->airplay_track_title) ? "AirPlay" : in->airplay_track_title;
    a = in->airplay_device ? in->airplay_device : "";
  } else {
    // Title and artist come from the same source. A CUE title without a CUE artist gives an empty
    // artist, not the file's.
    const bool cue = in->cue_active && !empty(in->local_track_title);
    t = cue ? in->local_track_title : (in->file_title ? in->file_title : "");
    a = cue ? (in->local_track_artist ? in->local_track_artist : "") : (in->file_artist ? in->file_artist : "");
  }
  if (title) *title = t;
  if (artist) *artist = a;
}

void draw_track_info(SDL_Renderer* r, const TrackLabelInput* in, const ContentLayout* L) {
  if (!r || !in || !L) return;
  char format[kStreamLabelSize] = "";
  const char* title = "";
  const char* artist = "";
  track_title_artist(in, &title, &artist);
  char counter[64] = "";
  if (in->dlna_streaming || in->dlna_downloading) {
    if (in->dsd_file) {
      label_dsd_text(in->dsd_file_byte_rate, format, sizeof format);
    } else if (in->music_loaded && in->music_format_ok) {
      char rt[32];
      if (in->music_freq > 0)
        label_rate_text(in->music_freq, rt, sizeof rt);
      else
        std::snprintf(rt, sizeof rt, "%.1fkHz", 44.1);
      std::snprintf(format, sizeof format, "%s %dbit %dkbps", rt, in->music_bits ? in->music_bits : 16,
                    in->bitrate_kbps);
    } else {
      std::snprintf(format, 64, "%.1fkHz %dbit %dkbps", 44.1, 16, in->bitrate_kbps);
    }
  } else if (in->play_mode == 1 && in->airplay_manager) {
    std::snprintf(format, sizeof format, "%s", in->airplay_format_label ? in->airplay_format_label : "");
  } else {
    // With no track there is no format to name (not the 44.1 kHz default).
    const bool track = !empty(in->current_file) || in->engine_loaded || in->dsd_file;
    if (track) build_stream_label(in, format);
    // build_stream_label leaves the text empty when the bitrate is unknown. pcm_label still names
    // the rate and depth.
    if (track && !format[0]) pcm_label(in, format, sizeof format);
    // The index counts from 0, so row 2 of 12 shows "[3/12]". A list of one track has no counter,
    // and the artist then gets the whole line.
    if (in->playlist_count > 1 && in->playlist_current >= 0)
      std::snprintf(counter, sizeof counter, "[%d/%d]", in->playlist_current + 1, in->playlist_count);
  }

  const UITheme& t = g_theme;
  // Reset before measuring, so a frame without a format label reports 0 and not the last frame's
  // edge.
  g_format_left = 0;
  int fw = 0, fh = 0;
  // Rounded the same way as draw_line rounds a centred text, so the edge matches the pixels: a
  // width of 101 gives 240 - 50.5 + 0.5 = 190.
  if (format[0] && g_font_meta && UiText_Measure(g_font_meta, format, std::strlen(format), &fw, &fh))
    g_format_left = std::floor(240.0f - (float)fw / 2.0f + 0.5f);
  if (format[0]) draw_text(r, g_font_meta, format, 240.0f, L->meta_y, t.text_ter[0], t.text_ter[1], t.text_ter[2], true);
  draw_text_center_marquee(r, g_font_title, title, 240.0f, L->title_y, 424.0f, t.text_pri[0], t.text_pri[1],
                           t.text_pri[2]);
  UiFont* font = g_font_body ? g_font_body : g_font_small;
  if (!font) return;
  if (!counter[0]) {
    draw_text_center_ellipsis(r, font, artist, 240.0f, L->artist_y, 424.0f, t.text_sec[0], t.text_sec[1],
                              t.text_sec[2]);
    return;
  }
  int cw = 0, ch = 0;
  if (!UiText_Measure(font, counter, std::strlen(counter), &cw, &ch)) return;
  // A counter without an artist, or one too wide to leave room for it, is centred alone.
  if (empty(artist) || cw > 390) {
    draw_text(r, font, counter, 240.0f, L->artist_y, t.accent[0], t.accent[1], t.accent[2], true);
    return;
  }
  // 414 is the 424 pixel line less the gap of 10. A counter 60 wide leaves the artist 354, and the
  // test above keeps at least 24.
  const float budget = 414.0f - (float)cw;
  int aw = 0, ah = 0;
  if (!UiText_Measure(font, artist, std::strlen(artist), &aw, &ah)) return;
  const char* shown = artist;
  if ((float)aw > budget) {
    // The counter is part of the cache key, so a new counter renews the cut even when its width is
    // unchanged.
    shown = g_artist_cache.get(font, artist, budget, counter);
    if (!shown) return;
    // Measured again because the pair is centred by the width really shown.
    if (!UiText_Measure(font, shown, std::strlen(shown), &aw, &ah)) return;
  }
  // Artist, gap and counter are centred as one block: widths 200 and 60 make 270, so the artist
  // starts at 105 and the counter at 315.
  const float x0 = 240.0f - (float)(aw + 10 + cw) / 2.0f;
  draw_text(r, font, shown, x0, L->artist_y, t.text_sec[0], t.text_sec[1], t.text_sec[2], false);
  draw_text(r, font, counter, x0 + (float)aw + 10.0f, L->artist_y, t.accent[0], t.accent[1], t.accent[2], false);
}

float ui_format_label_left() { return g_format_left; }

// The fresh cache also drops the font pointer, so a later font at the same address cannot match an
// old cut.
void TrackLabels_Shutdown() { g_artist_cache = UiEllipsisCache(); }
