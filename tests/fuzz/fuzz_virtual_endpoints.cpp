// The virtual endpoint declaration (SONAVEIL_VIRTUAL_ENDPOINTS): any text
// declares endpoints or none, and the list then reads them back.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/audio_endpoint.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool alsa_off = AudioEndpoint_SetAlsaEndpoints("none", nullptr) >= 0;
  (void)alsa_off;
  const std::string decl(reinterpret_cast<const char*>(data), size);
  const int n = AudioEndpoint_SetVirtualEndpoints(decl.c_str());
  FUZZ_CHECK(n >= 0);
  std::vector<AudioEndpointInfo> list(64);
  FUZZ_CHECK(AudioEndpoint_List(list.data(), (int)list.size()) == std::min(n, (int)list.size()));
  AudioEndpoint_SetVirtualEndpoints("");
  return 0;
}
