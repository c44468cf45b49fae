// Config.cfg: any file loads into checked settings, and what is saved from
// them loads back and saves to the same text.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config_file.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

// A folder of the process's own (whole-file saves write beside the file).
const std::string& folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/sonaveil_fuzz_cfg_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = folder() + "/in.cfg", a = folder() + "/a.cfg", b = folder() + "/b.cfg";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
  }
  PlayerSettings s;
  config_load(&s, in, 1);
  FUZZ_CHECK(save_config_to(&s, a) == 1);
  PlayerSettings t;
  FUZZ_CHECK(config_load(&t, a, 1) == 1);
  FUZZ_CHECK(save_config_to(&t, b) == 1);
  FUZZ_CHECK(read_text(a) == read_text(b));
  return 0;
}
