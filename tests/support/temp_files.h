// A temporary folder removed at the end of the scope, and the process log of
// one test written into one (each test runs as its own process).
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/process_log.h"

namespace testfiles {

struct TempDir {
  std::string path;
  explicit TempDir(const char* prefix = "sonaveil_test") {
    std::string t = std::string("/tmp/") + prefix + "_XXXXXX";
    path = mkdtemp(&t[0]) ? t : std::string();
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

struct LogCapture {
  TempDir dir;
  std::string path;
  explicit LogCapture(const char* name = "test.log") : path(dir.file(name)) { ProcessLog_Open(true, path); }
  ~LogCapture() { ProcessLog_Close(); }
  std::string text() const {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
};

}  // namespace testfiles
