// What the fuzz targets share: a fuzz input as a file that a parser opens by
// path (an anonymous memory file, /proc/self/fd/N), a scratch folder and the
// check that reports a finding.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <cstddef>
#include <cstdint>
#include <string>

struct FuzzFile {
  int fd = -1;
  std::string path;
  FuzzFile(const uint8_t* data, size_t size) {
    fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0) return;
    size_t done = 0;
    while (done < size) {
      const ssize_t w = write(fd, data + done, size - done);
      if (w <= 0) break;
      done += (size_t)w;
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~FuzzFile() {
    if (fd >= 0) close(fd);
  }
};

// A folder of the process's own, made on first use (parsers that save write
// beside the file).
inline const std::string& fuzz_folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/sonaveil_fuzz_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

// The input written to a file of its own (replacing what was there).
inline void fuzz_write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
}

// A finding that is no memory fault: the fuzzer reports it as a crash.
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) __builtin_trap(); \
  } while (0)
