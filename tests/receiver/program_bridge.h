// Test support: the Tolvan program in a folder of its own, playing to a
// virtual endpoint that captures what it was given, and the player's bridge
// client pointed at it. Run it inside TOLVAN_IN_PRIVATE_NETNS().
#pragma once

#include <string>
#include <vector>

#include "output/net_bridge_client.h"
#include "receiver/bridge_support.h"

namespace tolvan_test {

struct Bridge {
  TempDir tmp;
  std::string dir, cap, out;
  TolvanProcess rx;
  NetBridgeClient* nb = nullptr;

  explicit Bridge(const char* tag) : tmp((std::string("tolvan_") + tag).c_str()), dir(tmp.path), cap(dir + "/cap.raw"), out(dir + "/tolvan.out") {}
  ~Bridge() {
    if (nb) NbClient_Destroy(nb);
    rx.stop(SIGKILL, 5000);
  }
  std::string endpoint = "DAC";  // the virtual endpoint's name
  std::string extra;             // more keys for the virtual endpoint
  // The ASIO driver catalogue is the program folder's AsioDrivers.cfg (none
  // unless a test writes one); the system folder is empty.
  std::vector<std::string> env(const std::string& speed) const {
    return {"SONAVEIL_VIRTUAL_ENDPOINTS=" + endpoint + ",default,speed=" + speed + ",file=" + cap + extra,
            "SONAVEIL_ALSA_ENDPOINTS=none", "SONAVEIL_NB_IDLE_MS=600", "SONAVEIL_NO_REALTIME=1",
            "SONAVEIL_HOME=" + dir, "SONAVEIL_ASIO_SYSTEM_DIR=" + dir + "/no-system-drivers"};
  }
  void start(const std::string& speed = "8", std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--plain", "--ring-mb", "16"});
    rx.start(args, env(speed), out);
    ASSERT_TRUE(wait_for_text(out, "listening:", 5000)) << rx.log();
  }
  // Connects the client, retrying while the receiver starts listening.
  void connect() {
    if (!nb) nb = NbClient_Create();
    ASSERT_TRUE(wait_until([&] { return NbClient_Connect(nb, "127.0.0.1") == 0; }, 5000))
        << NbClient_GetError(nb) << "\n" << rx.log();
  }
  size_t captured_frames() const { return capture_words(cap).size() / 2; }
};

}  // namespace tolvan_test
