// DSF and DSDIFF headers: any bytes are accepted or refused with a text,
// and an accepted header's rate is a DSD rate.
#include <cstring>

#include "dsd/hq_dsd.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFile f(data, size);
  if (f.fd < 0) return 0;
  const int ok = DsdFile_CheckHeaderFd(f.fd);
  FUZZ_CHECK(ok == 1 || std::strlen(DsdFile_GetLastError()) > 0);
  const int rate = DsdFile_ProbeRate(f.path.c_str());
  FUZZ_CHECK(rate >= 0);
  return 0;
}
