// Source-format and processing-chain labels, and the title/artist lines.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/ui/ui_fixtures.h"
#include "ui/track_labels.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"
#include "ui/ui_theme.h"

using ui_fixtures::Canvas;
using ui_fixtures::Rgba;

namespace {

// One table row: set changes a default TrackLabelInput, want is the exact label, and what names
// the row when it fails.
struct LabelCase {
  const char* what;
  std::function<void(TrackLabelInput&)> set;
  const char* want;  // "" for no label
};

std::string stream_label(const TrackLabelInput& in) {
  char buf[kStreamLabelSize];
  build_stream_label(&in, buf);
  return buf;
}

// Besides returning the text, checks on each use that the builder's result is exactly 1 for a
// label and 0 for an empty one.
std::string decode_label(const TrackLabelInput& in, int* ok = nullptr) {
  char buf[kDecodeLabelSize];
  const int r = build_decode_label(&in, buf);
  if (ok) *ok = r;
  EXPECT_EQ(r, buf[0] != '\0');
  return buf;
}

// The VX DAC on at 352.8 kHz, 24 bit, NS 15, dither Auto, resampler 1,
// the engine resampling a 44.1 kHz file.
void vx_on(TrackLabelInput& in) {
  // With these values the chain reads "352K 24bit [NS15+Auto] | poly-sinc-xtr": 352800 is cut to
  // whole thousands, and the filter is named because the 44100 source differs from the output.
  // Rows below call this first and then override single fields.
  in.vx_on = in.proc_mode = 1;
  in.dac_target_sample_rate = in.engine_output_rate = 352800;
  in.hq_dac = in.engine = true;
  in.hq_dac_bits = 24, in.dac_ns_order = 15, in.dac_dither_type = 5, in.dac_resampler_filter = 1;
  in.engine_source_rate = 44100;
}

// The engine converting PCM to DSD64 with CIFF7.
void engine_p2d(TrackLabelInput& in, int state, int reason, unsigned age) {
  in.engine = true;
  // The third and fourth values are the dither and the modulator type. As the table shows, state 1
  // is running, 3 stalled and 4 an error; state 2 reads as paused with reason 8 and as idle with
  // reason 1. The age is how long that state has lasted, and it decides whether the suffix is
  // shown.
  in.engine_p2d = P2dLabelInfo{64, 2822400, 0, 1, state, reason};
  in.engine_p2d_age_ms = age;
}

}  // namespace

TEST(TrackLabels, SourceFormatTable) {
  // The rows fix the fallbacks too: an unknown rate reads as 44.1 kHz and unknown bits as 16, but
  // without a bitrate there is no PCM label, even with the rate set. DSD files give bytes per
  // second for one channel: 352800 x 8 = 2822400 bits, which is 64 x 44100, hence DSD64 and 2.8224
  // Mbps.
  const LabelCase cases[] = {
      {"CD", [](TrackLabelInput& in) { in.sample_rate = 44100, in.sample_bits = 16, in.bitrate_kbps = 1411; },
       "44.1kHz 16bit 1411kbps"},
      {"48k source", [](TrackLabelInput& in) {
         // The source fields win over the playback rate: 48 kHz is shown, not 96.
         in.source_sample_rate = 48000, in.source_sample_bits = 24, in.sample_rate = 96000, in.bitrate_kbps = 2304;
       }, "48kHz 24bit 2304kbps"},
      {"176.4k", [](TrackLabelInput& in) { in.sample_rate = 176400, in.sample_bits = 24, in.bitrate_kbps = 8467; },
       "176.4kHz 24bit 8467kbps"},
      {"bits unknown", [](TrackLabelInput& in) { in.sample_rate = 96000, in.bitrate_kbps = 900; },
       "96kHz 16bit 900kbps"},
      {"rate unknown", [](TrackLabelInput& in) { in.bitrate_kbps = 320; }, "44.1kHz 16bit 320kbps"},
      {"nothing known", [](TrackLabelInput& in) { in.sample_rate = 44100; }, ""},
      {"DSD file on the mixer", [](TrackLabelInput& in) { in.dsd_file = true, in.dsd_file_byte_rate = 352800; },
       "DSD64 2.8224Mbps"},
      {"DSD128 file", [](TrackLabelInput& in) { in.dsd_file = true, in.dsd_file_byte_rate = 705600; },
       "DSD128 5.6448Mbps"},
      {"DSD512 file", [](TrackLabelInput& in) { in.dsd_file = true, in.dsd_file_byte_rate = 2822400; },
       "DSD512 22.5792Mbps"},
      {"DSF decoded to PCM", [](TrackLabelInput& in) {
         // The DSD rate comes from the bitrate of both channels: 2 x 2822.4 = 5644.8, rounded to
         // 5645, is DSD64. The upper-case extension must match as well.
         in.current_file = "/m/a.DSF", in.bitrate_kbps = 5645, in.source_sample_rate = 352800;
       }, "DSD64 -> PCM 352.8k"},
      {"DFF with PCM-to-DSD", [](TrackLabelInput& in) {
         // 11290 is 2 x 5644.8 rounded, so DSD128. With the converter running and no source rate
         // given, the label ends in the DSD rate instead of a PCM one.
         in.current_file = "/m/a.dff", in.bitrate_kbps = 11290;
         engine_p2d(in, 1, 0, 0);
       }, "DSD128 5.6448M"},
      {"DSF of an odd rate reads as PCM", [](TrackLabelInput& in) {
         // 3000 kbps fits no DSD rate, so the extension alone does not make this a DSD label.
         in.current_file = "/m/a.dsf", in.bitrate_kbps = 3000, in.sample_rate = 88200;
       }, "88.2kHz 16bit 3000kbps"},
  };
  for (const LabelCase& c : cases) {
    // A new input for each row keeps fields set by one case out of the next.
    TrackLabelInput in;
    c.set(in);
    EXPECT_EQ(stream_label(in), c.want) << c.what;
  }
  // The buffer starts non-empty, so the check proves that a null input still writes an empty
  // string.
  char buf[kStreamLabelSize] = "x";
  build_stream_label(nullptr, buf);
  EXPECT_STREQ(buf, "");
}

TEST(TrackLabels, ProcessingChainTable) {
  // The language is a global that other tests may have changed, and the expected texts below are
  // English.
  g_lang = UI_LANG_EN;
  // Two rules run through the table. A resampler is named only where the rate changes: the VX DAC
  // row at the source rate drops it. A converter's state is held back for its first 400 ms, so a
  // stall of 399 ms shows nothing and one of 400 ms does. Unknown dither types print "?", and
  // without hq_dac the depth is 16 bit whatever hq_dac_bits says.
  const LabelCase cases[] = {
      {"processing off, PCM", [](TrackLabelInput& in) { in.sample_rate = 44100; }, ""},
      {"VX DAC resampling", vx_on, "352K 24bit [NS15+Auto] | poly-sinc-xtr"},
      {"with the exciter", [](TrackLabelInput& in) { vx_on(in), in.vx_dac_exciter_enabled = 1; },
       "352K 24bit [NS15+Auto] Exciter | poly-sinc-xtr"},
      {"VX DAC at the source rate", [](TrackLabelInput& in) { vx_on(in), in.engine_source_rate = 352800; },
       "352K 24bit [NS15+Auto]"},
      {"no mixer engine: 16 bit", [](TrackLabelInput& in) { vx_on(in), in.hq_dac = false, in.dac_dither_type = 9; },
       "352K 16bit [NS15+?] | poly-sinc-xtr"},
      {"PCM-to-DSD running", [](TrackLabelInput& in) { engine_p2d(in, 1, 0, 5000); }, "DSD64 2.8224M [CIFF7]"},
      {"stalled for 399 ms", [](TrackLabelInput& in) { engine_p2d(in, 3, 0, 399); }, "DSD64 2.8224M [CIFF7]"},
      {"stalled for 400 ms", [](TrackLabelInput& in) { engine_p2d(in, 3, 0, 400); }, "DSD64 2.8224M [CIFF7 · stall]"},
      {"error with dither", [](TrackLabelInput& in) {
         engine_p2d(in, 4, 0, 900);
         in.engine_p2d.dither = 1, in.engine_p2d.mod_type = 2;
       }, "DSD64 2.8224M [TPDF+CIFF9 · err]"},
      {"paused", [](TrackLabelInput& in) { engine_p2d(in, 2, 8, 900); }, "DSD64 2.8224M [CIFF7 · paused]"},
      {"idle", [](TrackLabelInput& in) { engine_p2d(in, 2, 1, 900); }, "DSD64 2.8224M [CIFF7 · idle]"},
      {"AirPlay converter never stamped", [](TrackLabelInput& in) {
         // Both the change time and now_ms are 0 here. A zero stamp must not count as a change 0
         // ms ago, or "idle" would be held back.
         in.play_mode = 1, in.airplay_p2d = true, in.airplay_p2d_active = 1;
         in.airplay_p2d_info = P2dLabelInfo{128, 5644800, 1, 1, 0, 0};
       }, "DSD128 5.6448M [TPDF+CIFF7 · idle]"},
      {"AirPlay converter just changed", [](TrackLabelInput& in) {
         in.play_mode = 1, in.airplay_p2d = true, in.airplay_p2d_active = 1;
         in.airplay_p2d_info = P2dLabelInfo{128, 5644800, 0, 1, 3, 0};
         // 10100 - 10000 = 100 ms, under the 400 ms limit, so state 3 does not show as a stall
         // yet.
         in.airplay_p2d_changed_ms = 10000, in.now_ms = 10100;
       }, "DSD128 5.6448M [CIFF7]"},
      {"native DSD128 to DSD256", [](TrackLabelInput& in) {
         // The file's rate is the bit clock over 44100: 5644800 / 44100 = 128. It differs from the
         // target of 256, so both are shown with an arrow.
         in.dac_output_mode = 1, in.ziv_active = 1, in.dsd_bitclock = 5644800, in.dac_sdm_dsd_rate = 256;
       }, "DSD128->DSD256 [CIFF7]"},
      {"ASIO DSD output of a DSD file", [](TrackLabelInput& in) {
         in.dac_output_mode = 1, in.dsd_asio_out = true, in.dsd_bitclock = 5644800, in.dac_sdm_dsd_rate = 256;
       }, "DSD128->DSD256 CLANS-8"},
      {"ASIO DSD at the file's rate", [](TrackLabelInput& in) {
         // 2822400 / 44100 = 64 equals the target, so there is no modulator to name.
         in.dac_output_mode = 1, in.dsd_asio_out = true, in.dsd_bitclock = 2822400, in.dac_sdm_dsd_rate = 64;
       }, "DSD64 Passthrough"},
      {"DoP upsampled", [](TrackLabelInput& in) {
         in.dac_output_mode = 1, in.dop_active = 1, in.dop_file_gear = 64, in.dop_out_gear = 128;
       }, "DSD64->DSD128 [DoP]"},
      {"DoP passthrough", [](TrackLabelInput& in) {
         in.dac_output_mode = 1, in.dop_active = 1, in.dop_file_gear = 64, in.dop_passthrough = 1;
       }, "DSD64 Passthrough"},
      {"DSD to PCM at 1:1", [](TrackLabelInput& in) {
         // DSD64 becomes PCM at an eighth of its bit clock: 2822400 / 8 = 352800. That equals the
         // mixer rate, hence 1:1 and no resampler.
         in.dsd_file = true, in.dsd_bitclock = 2822400, in.mixer_rate = 352800, in.pcm_ultra_lpf_enabled = 1;
       }, "DSD->PCM 352K 1:1 +ULPF"},
      {"DSD to PCM resampled", [](TrackLabelInput& in) {
         // The same 352800 against a 96000 mixer shows both rates and names the filter.
         in.dsd_file = true, in.dsd_bitclock = 2822400, in.mixer_rate = 96000, in.dac_resampler_filter = 0;
       }, "DSD->PCM 352K->96K | Kaiser256"},
      {"DSD fell back to PCM", [](TrackLabelInput& in) {
         // After a fallback the label takes the source rate, 176400, and not the 352800 that the
         // bit clock would give.
         in.dsd_fallback_to_pcm = 1, in.source_sample_rate = 176400, in.dsd_bitclock = 2822400;
         in.hq_dac = true, in.hq_dac_bits = 24, in.dac_resampler_filter = 2;
       }, "DSD->PCM 176K 24bit | closed-form-xtr"},
      {"AirPlay on the shared output", [](TrackLabelInput& in) {
         in.play_mode = 1, in.airplay_connected = 1, in.airplay_manager = true, in.airplay_stream_rate = 44100;
       }, "44.1K 16bit passthrough"},
      {"AirPlay exclusive at its own rate", [](TrackLabelInput& in) {
         in.play_mode = 1, in.airplay_manager = true, in.airplay_stream_rate = 96000, in.airplay_stream_bits = 24;
         // The device's rate equals the stream's, so nothing is resampled and the stream's own 24
         // bits are shown.
         in.dac_output_device = 2, in.airplay_wasapi_out = true, in.airplay_wasapi_rate = 96000;
       }, "96K 24bit passthrough"},
      {"AirPlay with the VX DAC to ASIO", [](TrackLabelInput& in) {
         in.play_mode = 1, in.airplay_connected = 1, in.airplay_manager = true, in.airplay_stream_rate = 44100;
         // With the ASIO device selected, the 352800 output rate is shown; the stream's 44100
         // differs from it, so the filter is named.
         in.dac_output_device = 1, in.airplay_asio_rate = 352800, in.vx_on = 1, in.hq_dac = true, in.hq_dac_bits = 24;
         in.dac_ns_order = 9, in.dac_dither_type = 0, in.dac_resampler_filter = 0;
       }, "352K 24bit [NS9+TPDF] | Kaiser256"},
      {"DLNA untouched", [](TrackLabelInput& in) {
         // Source and output are both 48000 and no processing is on, which makes this a
         // passthrough.
         in.play_mode = 2, in.engine = true, in.engine_loaded = true, in.engine_source_rate = 48000;
         in.engine_output_rate = 48000, in.source_sample_bits = 24;
       }, "48K 24bit passthrough"},
  };
  for (const LabelCase& c : cases) {
    TrackLabelInput in;
    c.set(in);
    EXPECT_EQ(decode_label(in), c.want) << c.what;
  }
  // The formats come from the string tables of the current language.
  g_lang = UI_LANG_DE;
  TrackLabelInput in;
  in.dac_output_mode = 1, in.dop_active = 1, in.dop_file_gear = 64, in.dop_passthrough = 1;
  EXPECT_EQ(decode_label(in), "DSD64 Durchleitung");
  // Put back for later tests, which share this global.
  g_lang = UI_LANG_EN;
  char buf[kDecodeLabelSize] = "x";
  EXPECT_EQ(build_decode_label(nullptr, buf), 0);
  EXPECT_STREQ(buf, "");
}

class TrackInfoLines : public Canvas {
 protected:
  void SetUp() override {
    Canvas::SetUp();
    // A failed ASSERT in Canvas::SetUp only leaves that function, so without this check the setup
    // would go on with no canvas.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(UiFonts_Open(UI_LANG_EN));
    g_theme_mode = 1;
    refresh_ui_theme();
    clear(g_theme.bg[0], g_theme.bg[1], g_theme.bg[2]);
  }
  void TearDown() override {
    // Labels, fonts and canvas go down in this order, so what was built on a font or the renderer
    // is dropped before it.
    TrackLabels_Shutdown();
    UiFonts_Close();
    Canvas::TearDown();
  }
  // Pixels of exactly colour `c` within the artist line's rows.
  int artist_pixels(const std::vector<Rgba>& px, const Uint8 c[3], int* left = nullptr) {
    // Blended glyph edges do not match the exact colour, so only fully covered pixels count.
    // Without a match, left becomes -1.
    int n = 0, l = -1;
    const int y0 = (int)kLayoutNormal.artist_y;
    for (int y = y0; y < y0 + 60; y++)
      for (int x = 0; x < 480; x++)
        if (px[y * 480 + x] == Rgba{c[0], c[1], c[2], 255}) {
          n++;
          if (l < 0 || x < l) l = x;
        }
    if (left) *left = l;
    return n;
  }
};

TEST_F(TrackInfoLines, CounterSitsBesideTheArtistOrAloneWhenItIsTooWide) {
  TrackLabelInput in;
  in.current_file = "/music/Artist - Song.flac";
  in.file_title = "Song";
  in.file_artist = "Artist";
  in.sample_rate = 44100, in.sample_bits = 16, in.bitrate_kbps = 900;
  in.playlist_count = 1, in.playlist_current = 0;
  draw_track_info(renderer, &in, &kLayoutNormal);
  auto px = grab();
  EXPECT_GT(artist_pixels(px, g_theme.text_sec), 0);
  EXPECT_EQ(artist_pixels(px, g_theme.accent), 0);  // one row: no counter
  const Rgba bg{g_theme.bg[0], g_theme.bg[1], g_theme.bg[2], 255};
  EXPECT_GT(ink(px, 0, (int)kLayoutNormal.meta_y, 480, (int)kLayoutNormal.meta_y + 18, bg), 0);
  EXPECT_GT(ink(px, 0, (int)kLayoutNormal.title_y, 480, (int)kLayoutNormal.title_y + 24, bg), 0);

  in.playlist_count = 12, in.playlist_current = 2;
  // The canvas is wiped before each new drawing, or pixels of the previous one would be counted
  // again.
  clear(g_theme.bg[0], g_theme.bg[1], g_theme.bg[2]);
  draw_track_info(renderer, &in, &kLayoutNormal);
  px = grab();
  int artist_left = 0, counter_left = 0;
  EXPECT_GT(artist_pixels(px, g_theme.text_sec, &artist_left), 0);
  EXPECT_GT(artist_pixels(px, g_theme.accent, &counter_left), 0);
  EXPECT_LT(artist_left, counter_left);

  // A counter wider than 390 px replaces the artist.
  UiFont* body = g_font_body;
  UiFont* huge = UiFont_Open("DejaVu Sans", 60.0f, false, nullptr);
  ASSERT_NE(huge, nullptr);
  g_font_body = huge;
  // Six-digit numbers in a 60-point font push the counter past the limit.
  in.playlist_count = 120000, in.playlist_current = 99998;
  clear(g_theme.bg[0], g_theme.bg[1], g_theme.bg[2]);
  draw_track_info(renderer, &in, &kLayoutNormal);
  px = grab();
  EXPECT_EQ(artist_pixels(px, g_theme.text_sec), 0);
  EXPECT_GT(artist_pixels(px, g_theme.accent), 0);
  // The global gets its own font back before the big one is closed, so that it never points to a
  // closed font when UiFonts_Close runs.
  g_font_body = body;
  UiFont_Close(huge);
}
