// What the fuzz targets share: a fuzz input as a file that a parser opens by
// path (an anonymous memory file, /proc/self/fd/N).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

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

// A finding that is no memory fault: the fuzzer reports it as a crash.
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) __builtin_trap(); \
  } while (0)
