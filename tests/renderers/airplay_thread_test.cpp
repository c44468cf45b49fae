// The AirPlay front end under concurrent callbacks: the library's threads
// call every slot while the mixer reads, and the front end is destroyed in
// the middle, also when the library lets callbacks run on after its stop.
// Run under ThreadSanitizer too (suite name *Thread*).
#include <gtest/gtest.h>

#include "airplay_fixtures.h"

using aptest::Scripted;

namespace {

void destroy_while_storming(Scripted& lib, int rounds, bool linger) {
  lib.set_linger(linger ? 1 : 0);
  std::atomic<int> stop{0};
  // The mixer stand-in, reading as fast as it can the whole time.
  std::thread mixer([&] {
    std::vector<float> b(512);
    while (!stop.load()) {
      AirPlayRing_MixIntoFloatPcmEx(b.data(), 512, 2, 44100);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < rounds; i++) {
    AirPlayManager* m = AirPlay_Init("Sonaveil");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(AirPlay_Start(m, 5001, 7001), 1);
    long before = lib.calls();
    ASSERT_EQ(lib.storm(2), 1);
    ASSERT_TRUE(aptest::wait_until([&] { return lib.calls() > before + 12; }, 10000));
    if (i % 4 == 0) {
      // The main thread's getters meanwhile, as the frame loop polls them.
      char t[256], a[256];
      AirPlay_GetTrackInfo(m, t, a);
      int n;
      AirPlay_GetAlbumArt(m, &n);
      AirPlay_IsConnected(m);
      AirPlay_GetConnectedDevice(m);
    }
    AirPlay_Destroy(m);
  }
  stop.store(1);
  mixer.join();
  lib.join_lingering();
  lib.set_linger(0);
}

}  // namespace

TEST(AirPlayThread, DestroyWhileCallbacksRun) {
  ap_set_ring_bytes_for_test(1 << 20);
  Scripted lib;
  destroy_while_storming(lib, 500, false);
  EXPECT_EQ(lib.calls_after_stop(), 0);
  // A library whose threads go on calling for a moment after its stop: the
  // front end waits for the calls in flight and refuses the late ones.
  destroy_while_storming(lib, 500, true);
  EXPECT_GT(lib.calls_after_stop(), 0);
  ap_set_ring_bytes_for_test(0);
}

// Switching to direct mode while packets arrive: every packet is converted
// and written wholly in one mode, so the ring emptied for the direct reader
// holds only whole 44.1 kHz packets, never one resampled for the mixer.
TEST(AirPlayRingThread, DirectModeSwitchTakesNoPacketOfTheMixerMode) {
  aptest::RingRig rig;
  rig.rate(48000);  // a 352-frame packet becomes about 383 mixer frames
  std::atomic<int> stop{0};
  std::thread sender([&] {
    aptest::ToneSource src;
    while (!stop.load()) rig.send(src, 352);
  });
  int mixed_in = 0;
  for (int i = 0; i < 300; i++) {
    AirPlay_SetDirectAsio(0);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    AirPlay_SetDirectAsio(1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    mixed_in += AirPlayRing_PendingFrames() % 352 != 0;
  }
  stop.store(1);
  sender.join();
  EXPECT_EQ(mixed_in, 0) << "switches that kept a packet resampled for the mixer";
}
