// The real program on a real X server (Xvfb): started with a file, its
// window is captured from the server and the title, time and cover areas
// are checked. The screenshot is kept in the build folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixtures.h"
#include "platform/sdl3.h"

#ifdef SONAVEIL_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#ifndef SONAVEIL_EXE
#error "SONAVEIL_EXE must name the program under test"
#endif

using namespace core_fixtures;

namespace {

constexpr int kCaption = 30;  // the window's own caption above the 480 x 640 column

bool have_program(const char* name) {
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
        execlp("Xvfb", "Xvfb", display.c_str(), "-auth", auth.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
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
Window find_named(Display* d, Window w, const char* name) {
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
bool capture(const Xvfb& x, const char* name, const std::string& png, Shot* out) {
  setenv("XAUTHORITY", x.auth.c_str(), 1);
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

}  // namespace

TEST(AppWindowXvfb, StartedWithAFileTheWindowShowsTitleTimeAndCover) {
#ifndef SONAVEIL_HAVE_X11
  GTEST_SKIP() << "built without the X11 headers";
#else
  if (!have_program("Xvfb") || !have_program("xauth")) GTEST_SKIP() << "Xvfb and xauth come with scripts/setup.sh";
  const std::string home = make_temp_dir("xvfb");
  Xvfb x;
  ASSERT_TRUE(x.start(home)) << "no X server could be started";
  const std::string wav = home + "/Nightfall Sonata.wav";
  write_square_wav(wav, 0.2, 20.0);
  const std::string log = home + "/Sonaveil.log";

  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("XAUTHORITY", x.auth.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SONAVEIL_HOME", home.c_str(), 1);
    setenv("SONAVEIL_SPLASH_MS", "0", 1);
    setenv("VIDOVOD_ODORIZ_AUTOLOAD", wav.c_str(), 1);
    // Under AddressSanitizer: the X11 side of SDL (D-Bus, the GL driver it
    // loads) keeps allocations past exit; the in-process tests check ours.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    if (chdir(home.c_str()) != 0) _exit(99);
    execl(SONAVEIL_EXE, SONAVEIL_EXE, "--log", (char*)nullptr);
    _exit(98);
  }
  ASSERT_GT(pid, 0);
  // Loaded, then about two seconds of play so that the time has moved.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(log).find("New file loaded: " + wav) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  Shot shot;
  const std::string png = std::string(SONAVEIL_SHOT_DIR) + "/player_window_xvfb.png";
  const bool captured = capture(x, "Sonaveil", png, &shot);
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 750 && waitpid(pid, &status, WNOHANG) != pid; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  x.stop();
  ASSERT_TRUE(captured) << read_file(log);
  std::printf("[   INFO   ] screenshot: %s (%dx%d)\n", png.c_str(), shot.w, shot.h);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log);

  ASSERT_EQ(shot.w, 480);
  ASSERT_EQ(shot.h, 640 + kCaption);
  EXPECT_TRUE(shot.at(2, 2).near(Rgb{240, 240, 240}, 2)) << "the caption";
  const Rgb bg = shot.at(6, kCaption + 300);  // the column's background left of the visualiser
  EXPECT_GT(shot.ink(124, 46, 356, 277, bg), 8000) << "the cover (the first logo)";
  EXPECT_GT(shot.ink(28, 380, 452, 406, bg), 150) << "the title line";
  EXPECT_GT(shot.ink(28, 463, 90, 483, bg), 25) << "the elapsed time";
  EXPECT_GT(shot.ink(390, 463, 452, 483, bg), 25) << "the remaining time";
  EXPECT_GT(shot.ink(28, 451, 452, 460, bg), 300) << "the progress bar";
  remove_tree(home);
#endif
}
