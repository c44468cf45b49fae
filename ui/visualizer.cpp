/*
 * Turns the sound in the visualiser ring into 32 smoothed band levels and draws them as capsule
 * bars with peak dots. compute_frequency_bands copies a window, averages it down, transforms it
 * with fft and folds the bins into g_frequency_bands and g_peak_hold, which draw_visualizer reads.
 * Smoothing and peak decay advance per analysis call, whereas the fade in g_amp and the blanking
 * after a new track follow the millisecond clock.
 */
#include "ui/visualizer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>

#include "base/process_log.h"
#include "base/viz_ring.h"
#include "ui/icons_ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_theme.h"

float g_frequency_bands[kVizBands];
float g_peak_hold[kVizBands];
int g_peak_timer[kVizBands];
float g_band_low_freq[kVizBands], g_band_high_freq[kVizBands];
float g_viz_display[kVizBands];
Uint64 g_viz_blank_until = 0;
int g_viz_color_theme = 0;
int g_viz_dsd_pcm = 0;
int g_viz_dop = 0;
int g_viz_ziv = 0;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMaxDecimation = 8;
constexpr Uint8 g_viz_presets[4][3] = {{84, 110, 138}, {86, 116, 82}, {150, 96, 84}, {116, 98, 132}};

bool g_tables_ready = false;
float g_fft_window[kVizFftSize];
std::complex<float> g_twiddle[kVizFftSize / 2];
// The real window is transformed as kVizFftSize / 2 complex points (even
// samples real, odd ones imaginary) and split into its spectrum after.
constexpr int kHalf = kVizFftSize / 2;
int g_bitrev[kHalf];
std::complex<float> g_half[kHalf];

// The analysed window, copied out of the ring under its lock.
float g_window_copy[kVizFftSize * kMaxDecimation];
// Scratch first, spectrum after: the averaged samples are staged here until they are packed into
// g_half, then fft overwrites the first kHalf entries with bins.
std::complex<float> g_fft[kVizFftSize];
unsigned g_calls = 0;

struct Fade {
  float from = 0, to = 0;
  Uint64 t0 = 0, until = 0;
};
Fade g_amp;

void build_tables() {
  for (int n = 0; n < kVizFftSize; n++) g_fft_window[n] = (float)(0.5 * (1.0 - std::cos(2.0 * kPi * n / 4095.0)));
  for (int b = 0; b < kVizBands; b++) {
    // Edges grow by a constant ratio, 1000^(1/32) or about 1.24: band 0 spans 20 to 24.8 Hz and
    // the last one ends at 20000 Hz.
    g_band_low_freq[b] = (float)(20.0 * std::pow(1000.0, b / 32.0));
    g_band_high_freq[b] = (float)(20.0 * std::pow(1000.0, (b + 1) / 32.0));
  }
  for (int k = 0; k < kVizFftSize / 2; k++)
    g_twiddle[k] = std::polar(1.0f, (float)(-2.0 * kPi * k / kVizFftSize));
  // 11 bits because kHalf is 2048 = 2^11; index 1 maps to 1024 and 3 to 1536. A different
  // kVizFftSize needs a different count here.
  for (int i = 0, bits = 11; i < kHalf; i++) {
    int r = 0;
    for (int k = 0; k < bits; k++) r |= ((i >> k) & 1) << (bits - 1 - k);
    g_bitrev[i] = r;
  }
  g_tables_ready = true;
}

// The spectrum of the real window in g_fft[0 .. kHalf - 1]: an in-place
// radix-2 transform of the window's kHalf complex points in g_half, then the
// split into the real window's bins. The products are written out: the input
// is finite, and std::complex's checks for infinities cost as much as the
// arithmetic.
void fft() {
  // Each pair is swapped once, from its lower index; without the test the second visit would undo
  // the first.
  for (int i = 0; i < kHalf; i++)
    if (i < g_bitrev[i]) std::swap(g_half[i], g_half[g_bitrev[i]]);
  float* v = reinterpret_cast<float*>(g_half);
  const float* w = reinterpret_cast<const float*>(g_twiddle);
  for (int len = 2; len <= kHalf; len <<= 1) {
    // The twiddles are tabulated for 4096 points, so a stage of length len steps through them by
    // 4096 / len: the last stage, 2048, uses every second entry.
    const int half = len / 2, stride = kVizFftSize / len;
    for (int i = 0; i < kHalf; i += len)
      for (int k = 0; k < half; k++) {
        float* a = v + 2 * (i + k);
        float* b = v + 2 * (i + k + half);
        const float wr = w[2 * k * stride], wi = w[2 * k * stride + 1];
        const float tr = wr * b[0] - wi * b[1], ti = wr * b[1] + wi * b[0];
        b[0] = a[0] - tr;
        b[1] = a[1] - ti;
        a[0] += tr;
        a[1] += ti;
      }
  }
  // zk and its mirrored conjugate separate the spectra of the even samples (er, ei) and the odd
  // ones (orr, oi); the bin is even + twiddle * odd. The modulo pairs bin 0 with itself. Bin 2048
  // is not produced, so the band loop must stop at 2047.
  for (int k = 0; k < kHalf; k++) {
    const std::complex<float> zk = g_half[k], zc = std::conj(g_half[(kHalf - k) % kHalf]);
    const float er = 0.5f * (zk.real() + zc.real()), ei = 0.5f * (zk.imag() + zc.imag());
    // (zk - zc) / 2i
    const float orr = 0.5f * (zk.imag() - zc.imag()), oi = -0.5f * (zk.real() - zc.real());
    const float wr = g_twiddle[k].real(), wi = g_twiddle[k].imag();
    g_fft[k] = std::complex<float>(er + wr * orr - wi * oi, ei + wr * oi + wi * orr);
  }
}

// Keeps the transform's input finite: NaN, infinities and values beyond 1e8 either way become
// silence.
float sane(float v) { return std::isnan(v) || v > 1e8f || v < -1e8f ? 0.0f : v; }

float amplitude_now(Uint64 now) {
  if (now >= g_amp.until) return g_amp.to;
  const float t = (float)(now - g_amp.t0) / 260.0f;
  const float e = 1.0f - (1.0f - t) * (1.0f - t);
  return g_amp.from + (g_amp.to - g_amp.from) * e;
}

}  // namespace

int viz_decimation(int rate) {
  if (rate < 44100) return 1;
  if (rate < 396900) return rate / 44100;
  return kMaxDecimation;
}

void compute_frequency_bands(int rate) {
  if (!g_tables_ready) build_tables();
  if (rate <= 0) return;
  const int d = viz_decimation(rate);
  const double eff_rate = (double)rate / d;
  const int span = kVizFftSize * d;

  // The window ends at the sample being heard now: the newest minus the
  // output latency. Only the window is copied, so the lock is held briefly.
  int pos = 0, look = 0, start = 0;
  {
    std::unique_lock<std::mutex> lock(g_audio_ring_cs, std::defer_lock);
    if (g_audio_ring_cs_ready.load(std::memory_order_acquire)) lock.lock();
    pos = g_audio_buffer_pos.load(std::memory_order_relaxed);
    if (pos < 0 || pos >= kVizRingSize) pos = 0;
    const int64_t lat_us = g_viz_out_latency_us.load(std::memory_order_relaxed);
    // Latency in frames: 20000 us at 48000 Hz is 960. The product is 64-bit because rate times
    // microseconds soon exceeds an int. The upper limit keeps window and look-back together inside
    // the ring, which must hold more than the largest span, 32768 samples.
    look = (int)std::clamp<int64_t>((int64_t)rate * lat_us / 1000000, 0, kVizRingSize - 1 - span);
    // The difference can be negative and % keeps the sign, hence the added ring size and second
    // modulo. The window ends just before pos - look.
    start = ((pos - span - look) % kVizRingSize + kVizRingSize) % kVizRingSize;
    const int first = std::min(span, kVizRingSize - start);
    std::memcpy(g_window_copy, g_audio_buffer + start, sizeof(float) * first);
    if (first < span) std::memcpy(g_window_copy + first, g_audio_buffer, sizeof(float) * (span - first));
  }

  const float gain = g_viz_dsd_pcm ? 1.5f : 1.0f;
  double mean = 0;
  for (int j = 0; j < kVizFftSize; j++) {
    float acc = 0;
    for (int k = 0; k < d; k++) acc += sane(g_window_copy[j * d + k]);
    const float v = acc / (float)d * gain;
    g_fft[j] = v;
    mean += v;
  }
  mean /= kVizFftSize;
  for (int m = 0; m < kHalf; m++)
    g_half[m] = std::complex<float>((g_fft[2 * m].real() - (float)mean) * g_fft_window[2 * m],
                                    (g_fft[2 * m + 1].real() - (float)mean) * g_fft_window[2 * m + 1]);
  fft();

  // The first call and every 512th after it log. The band levels shown are those of the previous
  // call, as this one's are computed below.
  if (g_calls++ % 512 == 0) {
    float win_max = 0;
    for (int k = 0; k < 128; k++) win_max = std::max(win_max, std::fabs(sane(g_window_copy[k * 32])));
    int top = -1;
    float top_db = -999.0f;
    for (int b = 0; b < kVizBands; b++)
      if (g_frequency_bands[b] > 0 && (top < 0 || g_frequency_bands[b] > g_frequency_bands[top])) top = b;
    if (top >= 0) top_db = g_frequency_bands[top] * 53.333336f - 80.0f;
    write_logf("[VIZ-DIAG] rate=%d dec=%d win_max=%.6g top_band=%d top_db=%.1f pos=%d ndp=%d dop=%d look=%dus(%dfr)",
               rate, d, win_max, top, top_db, pos, g_viz_ziv, g_viz_dop, g_viz_out_latency_us.load(), look);
  }

  int prev_last = 0;
  for (int b = 0; b < kVizBands; b++) {
    const double lo_f = g_band_low_freq[b], hi_f = g_band_high_freq[b];
    const int lo = std::clamp((int)(lo_f * kVizFftSize / eff_rate), 1, 2047);
    const int hi = std::clamp((int)(hi_f * kVizFftSize / eff_rate), lo, 2047);
    // Low bands can be narrower than a bin, so a band starts after the last bin its predecessor
    // used. At 44100 Hz band 0 takes bins 1 and 2, band 1 would get bin 2 again and moves to 3,
    // band 2 to 4. At low rates the bands past the top of the spectrum share bin 2047.
    const int first = prev_last < lo ? lo : std::min(prev_last + 1, 2047);
    const int last = std::max(hi, first);
    prev_last = last;
    double power = 0;
    for (int k = first; k <= last; k++) {
      const double re = g_fft[k].real(), im = g_fft[k].imag();
      power += (re * re + im * im) / ((double)kVizFftSize * kVizFftSize);
    }
    // Mean power per bin, so a wide band does not gain from its width; the 1e-9 avoids log10(0)
    // and puts silence at -180 dB.
    double db = 20.0 * std::log10(std::sqrt(power / (last - first + 1)) + 1e-9);
    const double centre = std::sqrt(lo_f * hi_f);
    if (d > 1) {
      // Undo the droop of the d-sample average.
      const double t = centre * kPi / rate;
      if (std::fabs(d * std::sin(t)) >= 1e-6) {
        const double g = std::fabs(std::sin(d * t) / (d * std::sin(t)));
        if (g < 1e-6)
          db += 120.0;
        else if (g < 1.0)
          db -= 20.0 * std::log10(g);
      }
    }
    // The product exceeds 1e6 when the centre lies above 1000 Hz; from there the level drops 4 dB
    // per octave, 8 dB at 4000 Hz.
    if ((g_viz_dop || g_viz_ziv) && lo_f * hi_f > 1e6) db -= 4.0 * std::log2(centre / 1000.0);
    float rel = (float)((db + 80.0) * 0.01875);
    if (rel < 0) rel = 0;
    if (db > -26.666664) rel = 1.0f;
    // The peak follows the unsmoothed level: a new high holds for 40 calls, then shrinks 4 % per
    // call until a higher level comes.
    if (rel > g_peak_hold[b]) {
      g_peak_hold[b] = rel;
      g_peak_timer[b] = 40;
    } else if (g_peak_timer[b] == 0) {
      g_peak_hold[b] *= 0.96f;
    } else {
      g_peak_timer[b]--;
    }
    float v = g_frequency_bands[b];
    // Rises faster than it falls: a jump from 0 to 1 reads 0.4, then 0.64, while a drop from 1 to
    // 0 reads 0.85 first.
    v = rel > v ? 0.6f * v + 0.4f * rel : 0.85f * v + 0.15f * rel;
    g_frequency_bands[b] = std::clamp(v, 0.0f, 1.0f);
  }
}

void draw_visualizer(SDL_Renderer* r, float x, float width, float base, bool playing) {
  if (!r) return;
  const Uint8* rgb = g_theme.viz_ink;
  if (g_viz_color_theme > 0) rgb = g_viz_presets[(g_viz_color_theme - 1) % 4];
  const Uint64 now = ui_ticks();

  float shown[kVizBands];
  if (now < g_viz_blank_until) {
    std::fill(shown, shown + kVizBands, 0.0f);
  } else {
    float b[kVizBands];
    for (int i = 0; i < kVizBands; i++) b[i] = std::clamp(g_frequency_bands[i], 0.0f, 1.0f);
    for (int i = 0; i < kVizBands; i++) {
      const float s = i == 0                ? (b[0] + b[1]) / 2
                      : i == kVizBands - 1 ? (b[30] + b[31]) / 2
                                            : 0.5f * b[i] + 0.25f * (b[i - 1] + b[i + 1]);
      shown[i] = std::pow(s, 1.25f);
    }
  }
  std::copy(shown, shown + kVizBands, g_viz_display);

  const float target = playing ? 1.0f : 0.0f;
  const bool reduce = ui_reduce_motion() != 0;
  // A change of state midway starts from the amplitude reached, so the bars do not jump. `from`
  // must be computed before `to`, `t0` and `until` are replaced. Reduced motion ends the fade at
  // once.
  if (target != g_amp.to) {
    g_amp.from = reduce ? target : amplitude_now(now);
    g_amp.to = target;
    g_amp.t0 = now;
    g_amp.until = reduce ? now : now + 260;
  }
  const float amp = amplitude_now(now);

  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(r, rgb[0], rgb[1], rgb[2], 31);
  const SDL_FRect baseline{x, base + 55.0f, width, 1.0f};
  SDL_RenderFillRect(r, &baseline);

  const float bw = (width - 93.0f) / 32.0f;
  const Uint8 alpha = (Uint8)(int)(amp * 204.0f + 31.0f);
  int tw = 0, th = 0, cap = 0, mid = 0;
  SDL_Texture* tex = UiIcon_GetCapsule(r, bw, &tw, &th, &cap, &mid);
  float ch = 0, h0 = bw, span = 48.0f - bw;
  if (tex && tw > 0 && cap > 0 && mid > 0) {
    ch = (float)cap / (float)tw * bw;
    // A bar at level 0 is just its two caps; span is what remains up to the full height of 48
    // pixels.
    h0 = 2 * ch;
    span = 48.0f - h0;
    SDL_SetTextureColorMod(tex, rgb[0], rgb[1], rgb[2]);
    SDL_SetTextureAlphaMod(tex, alpha);
  } else {
    tex = nullptr;
  }
  const float bottom = base + 54.0f;
  const Uint8 dot_alpha = (Uint8)(int)(amp * 115.0f);
  for (int i = 0; i < kVizBands; i++) {
    const float xi = x + (float)i * (bw + 3.0f);
    const float h = h0 + shown[i] * span * amp;
    const float top = bottom - h;
    if (tex) {
      const SDL_FRect cap_src{0, 0, (float)tw, (float)cap};
      const SDL_FRect cap_dst{xi, top, bw, ch};
      SDL_RenderTexture(r, tex, &cap_src, &cap_dst);
      if (h - 2 * ch > 0.01f) {
        const SDL_FRect mid_src{0, (float)cap, (float)tw, (float)mid};
        const SDL_FRect mid_dst{xi, top + ch, bw, h - 2 * ch};
        SDL_RenderTexture(r, tex, &mid_src, &mid_dst);
      }
      const SDL_FRect end_src{0, (float)(cap + mid), (float)tw, (float)(th - cap - mid)};
      const SDL_FRect end_dst{xi, bottom - ch, bw, ch};
      SDL_RenderTexture(r, tex, &end_src, &end_dst);
    } else if (h > 0 && bw > 0 && alpha != 0) {
      draw_capsule_alpha(r, xi, top, bw, h, rgb, alpha);
    }
    const float peak = g_peak_hold[i];
    if (!reduce && amp > 0.01f && peak > 0.02f && dot_alpha != 0) {
      const float cx = xi + bw / 2.0f;
      // Same height curve as the bars, but measured from base + 49 rather than base + 54, so a dot
      // floats 5 pixels above a bar of equal level.
      const float cy = base + 49.0f - std::min(h0 + std::pow(std::min(peak, 1.0f), 1.25f) * span * amp, 48.0f);
      SDL_SetRenderDrawColor(r, rgb[0], rgb[1], rgb[2], dot_alpha);
      for (int k = -1; k <= 1; k++) {
        const float hw = std::sqrt(1.4f * 1.4f - (float)(k * k));
        const SDL_FRect line{cx - hw, cy + (float)k - 0.5f, 2 * hw, 1.0f};
        SDL_RenderFillRect(r, &line);
      }
    }
  }
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}

bool viz_fade_running(Uint64 now_ms) { return now_ms < g_amp.until; }

void VizDisplay_NewTrack(Uint64 now_ms) {
  std::fill(g_viz_display, g_viz_display + kVizBands, 0.0f);
  g_viz_blank_until = now_ms + 120;
}

void Visualizer_Reset() {
  std::fill(g_frequency_bands, g_frequency_bands + kVizBands, 0.0f);
  std::fill(g_peak_hold, g_peak_hold + kVizBands, 0.0f);
  std::fill(g_peak_timer, g_peak_timer + kVizBands, 0);
  std::fill(g_viz_display, g_viz_display + kVizBands, 0.0f);
  g_viz_blank_until = 0;
  g_amp = Fade();
  g_calls = 0;
}
