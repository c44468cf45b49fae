// Love.cfg: any file loads into a list of usable paths (none empty, too long
// or holding a NUL), and what is saved from it loads back to the same list.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "ui/love_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_folder() + "/Love.cfg";
  fuzz_write(path, data, size);
  love_set_file(path);
  love_load();
  const std::vector<std::string> first = love_paths();
  FUZZ_CHECK((int)first.size() <= kLoveMax);
  for (const std::string& p : first) {
    FUZZ_CHECK(!p.empty() && p.size() <= kLovePathMax);
    FUZZ_CHECK(p.find('\0') == std::string::npos);
    FUZZ_CHECK(love_is(p.c_str()) == 1);
  }
  FUZZ_CHECK(love_save() == 1);
  love_set_file(path);
  love_load();
  FUZZ_CHECK(love_paths() == first);
  return 0;
}
