// shairport-sync's metadata pipe as the AirPlay library reads it: the bytes
// arrive cut at places the input chooses; the items that come out are the
// same as when the bytes arrive whole, each value within the limit, and the
// reader's pending text stays bounded.
#include <string>
#include <vector>

#include "renderers/airplay_sps_metadata.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the cut length (1..256).
  const size_t step = (size_t)data[0] + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;

  SpsMetadataReader whole;
  std::vector<SpsItem> a;
  whole.feed(text, n, &a);
  SpsMetadataReader cut;
  std::vector<SpsItem> b;
  for (size_t at = 0; at < n; at += step) cut.feed(text + at, std::min(step, n - at), &b);
  FUZZ_CHECK(a.size() == b.size());
  for (size_t i = 0; i < a.size(); i++) {
    FUZZ_CHECK(a[i].type == b[i].type && a[i].code == b[i].code && a[i].value == b[i].value);
    FUZZ_CHECK(a[i].value.size() <= kSpsMaxValue);
    // What the fake writer makes of an item reads back as that item.
    SpsMetadataReader again;
    std::vector<SpsItem> c;
    const std::string t = sps_format_item(a[i].type, a[i].code, a[i].value);
    again.feed(t.data(), t.size(), &c);
    FUZZ_CHECK(c.size() == 1 && c[0].value == a[i].value && c[0].code == a[i].code);
  }
  FUZZ_CHECK(whole.pending.size() <= n);
  std::string decoded;
  sps_base64_decode(text, n, &decoded);
  FUZZ_CHECK(decoded.size() <= n);
  return 0;
}
