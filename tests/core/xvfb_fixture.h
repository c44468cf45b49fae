// An X server of the test's own (Xvfb with an xauth cookie) and windows
// captured from it, for the tests that run the real program on a display.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sdl3.h"

#ifdef SONAVEIL_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace xvfb_fixture {

inline constexpr int kCaption = 30;  // the window's own caption above the 480 x 640 column

inline bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// An X server of our own: a free display number, a cookie made with xauth.
struct Xvfb {
  pid_t pid = -1;
  std::string display, auth;

  bool start(const std::string& dir) {
    auth = dir + "/Xauthority";
    for (int n = 90 + (int)(getpid() % 300), tries = 0; tries < 40; n++, tries++) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      struct stat st;
      if (stat(lock.c_str(), &st) == 0) continue;
      display = ":" + std::to_string(n);
      std::ostringstream cookie;
      for (int i = 0; i < 16; i++) cookie << std::hex << ((std::rand() >> 4) & 0xF) << ((std::rand() >> 8) & 0xF);
      const std::string add = "xauth -q -f '" + auth + "' add " + display + " . " + cookie.str() + " 2>/dev/null";
      if (std::system(add.c_str()) != 0) return false;
      pid = fork();
      if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
          dup2(devnull, 1);
          dup2(devnull, 2);
        }
        execlp("Xvfb", "Xvfb", display.c_str(), "-auth", auth.c_str(), "-screen", "0", "1920x1200x24", "-nolisten",
               "tcp", "-noreset", (char*)nullptr);
        _exit(127);
      }
      // Up when its socket answers; gone when the number was taken after all.
      const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 250; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        if (stat(sock.c_str(), &st) == 0 && connects()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stop();
    }
    return false;
  }
  bool connects() const {
#ifdef SONAVEIL_HAVE_X11
    setenv("XAUTHORITY", auth.c_str(), 1);
    Display* d = XOpenDisplay(display.c_str());
    if (d) XCloseDisplay(d);
    return d != nullptr;
#else
    return false;
#endif
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

struct Rgb {
  int r, g, b;
  bool near(const Rgb& o, int tol) const {
    return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol;
  }
};

struct Shot {
  int w = 0, h = 0;
  std::vector<Rgb> px;
  const Rgb& at(int x, int y) const { return px[(size_t)y * w + x]; }
  // Pixels of the box [x0, x1) x [y0, y1) (content coordinates) unlike `bg`.
  int ink(int x0, int y0, int x1, int y1, const Rgb& bg) const {
    int n = 0;
    for (int y = y0 + kCaption; y < y1 + kCaption && y < h; y++)
      for (int x = x0; x < x1 && x < w; x++) n += !at(x, y).near(bg, 6);
    return n;
  }
};

#ifdef SONAVEIL_HAVE_X11
inline Window find_named(Display* d, Window w, const char* name) {
  char* got = nullptr;
  if (XFetchName(d, w, &got) && got) {
    const bool match = std::strcmp(got, name) == 0;
    XFree(got);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; i++) found = find_named(d, kids[i], name);
    if (kids) XFree(kids);
  }
  return found;
}

// The window as the server shows it, saved as a PNG.
// Xlib's own error handler ends the process; a window that changes size or
// goes while it is read must only fail the capture.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

inline bool capture(const Xvfb& x, const char* name, const std::string& png, Shot* out) {
  setenv("XAUTHORITY", x.auth.c_str(), 1);
  XSetErrorHandler(ignore_x_error);
  Display* d = XOpenDisplay(x.display.c_str());
  if (!d) return false;
  bool ok = false;
  if (Window w = find_named(d, DefaultRootWindow(d), name)) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
      if (XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap)) {
        out->w = a.width, out->h = a.height;
        out->px.resize((size_t)a.width * a.height);
        SDL_Surface* s = SDL_CreateSurface(a.width, a.height, SDL_PIXELFORMAT_ARGB8888);
        for (int y = 0; y < a.height; y++)
          for (int xx = 0; xx < a.width; xx++) {
            const unsigned long p = XGetPixel(img, xx, y);
            Rgb c{(int)((p >> 16) & 0xFF), (int)((p >> 8) & 0xFF), (int)(p & 0xFF)};
            out->px[(size_t)y * a.width + xx] = c;
            if (s) SDL_WriteSurfacePixel(s, xx, y, (Uint8)c.r, (Uint8)c.g, (Uint8)c.b, 255);
          }
        ok = s && IMG_SavePNG(s, png.c_str());
        SDL_DestroySurface(s);
        XDestroyImage(img);
      }
    }
  }
  XCloseDisplay(d);
  return ok;
}
#endif


// The program under test on the server, in `home` (its settings folder and
// working folder), with the log on, the dummy sound driver and no splash;
// `env` adds NAME=value pairs. The child's pid, or -1.
inline pid_t start_player(const Xvfb& x, const std::string& exe, const std::string& home,
                          const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("DISPLAY", x.display.c_str(), 1);
  setenv("XAUTHORITY", x.auth.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("VIDOVOD_ODORIZ_AUTOLOAD");
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("SONAVEIL_HOME", home.c_str(), 1);
  setenv("SONAVEIL_SPLASH_MS", "0", 1);
  setenv("SONAVEIL_WEB_PORT", "0", 1);
  setenv("VIDOVOD_ODORIZ_NO_AIRPLAY", "1", 1);
  for (const std::string& kv : env) putenv(strdup(kv.c_str()));
  // Under AddressSanitizer: the X11 side of SDL (D-Bus, the GL driver it
  // loads) keeps allocations past exit; the in-process tests check ours.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
  if (chdir(home.c_str()) != 0) _exit(99);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--log")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(exe.c_str(), argv.data());
  _exit(98);
}

// SIGTERM, then up to 15 s for the exit; the wait status (-1: killed after all).
inline int stop_player(pid_t pid) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 750; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace xvfb_fixture
