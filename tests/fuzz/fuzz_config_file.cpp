// Config.cfg: any file loads into checked settings, and what is saved from
// them loads back and saves to the same text.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config_file.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = fuzz_folder() + "/in.cfg", a = fuzz_folder() + "/a.cfg", b = fuzz_folder() + "/b.cfg";
  fuzz_write(in, data, size);
  PlayerSettings s;
  config_load(&s, in, 1);
  FUZZ_CHECK(save_config_to(&s, a) == 1);
  PlayerSettings t;
  FUZZ_CHECK(config_load(&t, a, 1) == 1);
  FUZZ_CHECK(save_config_to(&t, b) == 1);
  FUZZ_CHECK(read_text(a) == read_text(b));
  return 0;
}
