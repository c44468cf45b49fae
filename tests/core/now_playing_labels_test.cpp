// The window's decode label names AirPlay's direct outputs as it names the
// file engine's: the PCM-to-DSD stage of the native DSD and DoP outputs, the
// rate of the direct ASIO output, the exclusive stream's passthrough.
#include <gtest/gtest.h>

#include <string>

#include "core/now_playing.h"
#include "core/vidovod_odoriz.h"
#include "dsd/pcm_to_dsd.h"
#include "ui/track_labels.h"

namespace {

PcmToDsd* converter(int gear) {
  PcmToDsdConfig cfg{};
  cfg.dsd_rate = gear;
  cfg.channels = 2;
  cfg.src_rate = 44100;
  cfg.filter_type = PCM2DSD_FILTER_POLY_SINC_EXT3;
  cfg.phase_type = PCM2DSD_PHASE_MINIMUM;
  cfg.num_threads = 1;
  cfg.mod_type = 1;
  cfg.src_bit_depth = 16;
  cfg.enable_tpdf_dither = 1;
  return PcmToDsd_Create(&cfg);
}

std::string decode_label(const AppContext& c) {
  TrackLabelInput in;
  now_playing_label_input(&c, &in);
  char buf[128];
  build_decode_label(&in, buf);
  return buf;
}

TEST(NowPlayingLabels, AirPlayDirectOutputsAreNamed) {
  struct Case {
    int device, output_mode, gear, link;
    const char* want;
  } cases[] = {
      {1, 1, 128, 1, "DSD128 5.6448M [TPDF+CIFF7]"},       // native DSD on ASIO
      {2, 1, 64, 1, "DSD64 2.8224M [TPDF+CIFF7]"},         // DoP on the exclusive endpoint
      {1, 1, 256, 3, "DSD256 11.2896M [TPDF+CIFF7 \xC2\xB7 stall]"},
  };
  for (const Case& k : cases) {
    AppContext c;
    c.play_mode = APP_PLAY_AIRPLAY;
    c.dac_output_device = k.device;
    c.dac_output_mode = k.output_mode;
    c.airplay_p2d = converter(k.gear);
    ASSERT_NE(c.airplay_p2d, nullptr);
    c.airplay_p2d_active = 1;
    c.airplay_p2d_link_state.store(k.link);
    c.airplay_p2d_link_changed_ms.store(0);  // no change seen: the state counts as settled
    EXPECT_EQ(decode_label(c), k.want) << k.device << " " << k.gear;
    PcmToDsd_Destroy(c.airplay_p2d);
    c.airplay_p2d = nullptr;
  }
}

}  // namespace
