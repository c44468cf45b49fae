// Fixtures of the ASIO host tests: a private driver catalogue listing the
// drivers built in the tree, the virtual driver's manual clock, captures,
// forked children for fault cases, and the process log of one test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "platform/asio_catalogue.h"
#include "support/temp_files.h"

namespace asio_fx {

struct TempDir : testfiles::TempDir {
  TempDir() : testfiles::TempDir("asio_test") {}
};

inline std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A class id of the tests' own: {5B1E2C3D-0A4F-4E21-9C55-0000000000NN}.
inline std::string clsid(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "{5B1E2C3D-0A4F-4E21-9C55-%012X}", n);
  return b;
}

struct Driver {
  std::string name;
  std::string library;   // empty: no library key
  std::string settings;  // extra "key=value" lines
  std::string id;        // class id text; empty: a fresh one; "none": no clsid key
  std::string description;
};

inline std::string sections(const std::vector<Driver>& drivers) {
  std::string out = "# written by the test\n";
  int n = 1;
  for (const Driver& d : drivers) {
    out += "[" + d.name + "]\n";
    if (!d.description.empty()) out += "description=" + d.description + "\n";
    if (d.id != "none") out += "clsid=" + (d.id.empty() ? clsid(n) : d.id) + "\n";
    if (!d.library.empty()) out += "library=" + d.library + "\n";
    out += d.settings;
    if (!d.settings.empty() && d.settings.back() != '\n') out += "\n";
    n++;
  }
  return out;
}

// A catalogue of the test's own in the player folder, with an empty system
// folder beside it.
struct Catalogue {
  TempDir player, system;
  explicit Catalogue(const std::vector<Driver>& drivers) {
    write_text(player.file(kAsioCatalogueFileName), sections(drivers));
    AsioCatalogue_SetFolders(player.path.c_str(), system.path.c_str());
  }
  ~Catalogue() { AsioCatalogue_SetFolders(nullptr, nullptr); }
};

inline Driver virtual_driver(const std::string& name, const std::string& settings) {
  return Driver{name, SONAVEIL_ASIO_VIRTUAL, settings, "", ""};
}
inline Driver faulty_driver(const std::string& name, const std::string& settings) {
  return Driver{name, SONAVEIL_ASIO_FAULTY, settings, "", ""};
}

// Runs `n` callbacks of the virtual driver started last (speed=manual);
// returns the callbacks run, -1 without a started driver.
inline int virtual_step(int n, int timeout_ms = 5000) {
  void* lib = dlopen(SONAVEIL_ASIO_VIRTUAL, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return -1;
  auto step = reinterpret_cast<int (*)(int, int)>(dlsym(lib, "SonaveilAsioVirtual_Step"));
  int r = step ? step(n, timeout_ms) : -1;
  dlclose(lib);
  return r;
}

struct ChildResult {
  bool signaled = false;
  int signo = 0;
  int exit_code = -1;
  std::string out;  // what the child wrote to its pipe
};

// Runs body in a forked child; body writes its findings to the fd it gets and
// returns the exit code.
inline ChildResult in_child(const std::function<int(int fd)>& body) {
  int fds[2];
  ChildResult r;
  if (pipe(fds) != 0) return r;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    int code = body(fds[1]);
    close(fds[1]);
    _exit(code);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  siginfo_t end{};
  if (pid < 0 || waitid(P_PID, static_cast<id_t>(pid), &end, WEXITED) != 0) return r;
  r.signaled = end.si_code == CLD_KILLED || end.si_code == CLD_DUMPED;
  r.signo = r.signaled ? end.si_status : 0;
  r.exit_code = end.si_code == CLD_EXITED ? end.si_status : -1;
  return r;
}

// Every line of `want` (each ending in a line break) is in the child's output.
inline void expect_lines(const ChildResult& r, std::initializer_list<const char*> want) {
  for (const char* line : want) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n---\n" << r.out;
}

inline void put(int fd, const std::string& s) {
  if (write(fd, s.data(), s.size()) < 0) {
  }
}

// ALSA's null plugin, and its file plugin writing what reaches the "device"
// to `capture`, in a private configuration (no sound card needed). Both take
// any format and run as fast as they are fed.
struct AlsaNullDevices {
  TempDir dir;
  std::string capture = dir.file("alsa.raw");
  AlsaNullDevices() {
    write_text(dir.file("alsa.conf"), "pcm.svnull { type null }\n"
                                      "pcm.svfile { type file slave.pcm \"svnull\" file \"" + capture +
                                          "\" format \"raw\" }\n");
    setenv("ALSA_CONFIG_PATH", dir.file("alsa.conf").c_str(), 1);
  }
};

// The process log of one test (each test runs as its own process).
struct LogCapture : testfiles::LogCapture {
  LogCapture() : testfiles::LogCapture("asio.log") {}
};

}  // namespace asio_fx
