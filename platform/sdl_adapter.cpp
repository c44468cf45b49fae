// SDL3-style API on the SDL2 family (with platform/sdl_audio_stream.cpp, the
// audio streams): the only files that include SDL2 headers.
#define SONAVEIL_SDL_ADAPTER_IMPL 1
#include "platform/sdl3.h"
#include "platform/sdl_adapter_internal.h"

#include "base/process_log.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_mixer.h>
#include <SDL_ttf.h>
#include <SDL_syswm.h>

// SDL2 spells SDL_BlitSurface as a macro for SDL_UpperBlit; the name is ours.
#undef SDL_BlitSurface

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sdl3 {

namespace {

::SDL_Window* W(SDL_Window* w) { return reinterpret_cast<::SDL_Window*>(w); }
::SDL_Renderer* R(SDL_Renderer* r) { return reinterpret_cast<::SDL_Renderer*>(r); }
::SDL_Texture* T(SDL_Texture* t) { return reinterpret_cast<::SDL_Texture*>(t); }
::SDL_Surface* S(SDL_Surface* s) { return s ? static_cast<::SDL_Surface*>(s->impl) : nullptr; }

SDL_Surface* wrap_surface(::SDL_Surface* s) {
  if (!s) return nullptr;
  return new SDL_Surface{s->w, s->h, s};
}

// Constant-initialised, so the handler may be installed before any
// constructor has run (platform/sdl_app_main.cpp does so).
std::atomic<int> g_terminate_requested{0};
std::atomic<int> g_terminate_delivered{0};
// Written by the handler (write is async-signal-safe) so a thread can wait
// for the signal: SDL_AdapterWaitTerminate.
int g_terminate_pipe[2] = {-1, -1};
// Wakes the frame loop's sleep (SDL_AdapterWaitEvent): written by
// SDL_AdapterWake, SDL_PushEvent and the terminate handler.
std::atomic<int> g_wake_read{-1}, g_wake_write{-1};

void wake_pipe_open() {
  static std::once_flag once;
  std::call_once(once, [] {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_wake_read.store(p[0]);
    g_wake_write.store(p[1]);
  });
}

extern "C" void on_terminate_signal(int) {
  g_terminate_requested.store(1);
  const int wake = g_wake_write.load();
  if (wake >= 0) {
    const int saved = errno;
    const char one = 1;
    if (write(wake, &one, 1) < 0) {
      // A full pipe already wakes the waiter.
    }
    errno = saved;
  }
  if (g_terminate_pipe[1] >= 0) {
    const int saved = errno;
    const char one = 1;
    if (write(g_terminate_pipe[1], &one, 1) < 0) {
      // A full pipe already wakes the waiter.
    }
    errno = saved;
  }
}

// Event texts handed out until the next SDL_PollEvent.
std::string g_event_text;

// Live textures, the renderer each belongs to and the serial of its content
// (new for every texture made and every update of one), so a recorded draw
// of a texture that was remade or changed differs from the one before.
struct LiveTexture {
  const SDL_Renderer* renderer;
  Uint64 serial;
};
std::mutex g_tex_mu;
std::unordered_map<const SDL_Texture*, LiveTexture> g_live_tex;
Uint64 g_tex_serial = 0;

SDL_Texture* track_texture(SDL_Renderer* r, ::SDL_Texture* t) {
  if (!t) return nullptr;
  SDL_Texture* tex = reinterpret_cast<SDL_Texture*>(t);
  std::lock_guard<std::mutex> lock(g_tex_mu);
  g_live_tex[tex] = LiveTexture{r, ++g_tex_serial};
  return tex;
}

Uint64 texture_serial(const SDL_Texture* tex) {
  std::lock_guard<std::mutex> lock(g_tex_mu);
  auto it = g_live_tex.find(tex);
  return it == g_live_tex.end() ? 0 : it->second.serial;
}

void texture_changed(const SDL_Texture* tex) {
  std::lock_guard<std::mutex> lock(g_tex_mu);
  auto it = g_live_tex.find(tex);
  if (it != g_live_tex.end()) it->second.serial = ++g_tex_serial;
}

bool live(const SDL_Texture* tex) {
  if (!tex) return false;
  std::lock_guard<std::mutex> lock(g_tex_mu);
  if (g_live_tex.count(tex)) return true;
  ::SDL_SetError("texture is not live");
  return false;
}

}  // namespace

// ---- init, errors, time ------------------------------------------------------

void SDL_AdapterInstallTerminateHandlers() {
  wake_pipe_open();
  if (g_terminate_pipe[0] < 0 && pipe2(g_terminate_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    g_terminate_pipe[0] = g_terminate_pipe[1] = -1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_terminate_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

bool SDL_AdapterWaitTerminate(int timeout_ms) {
  if (g_terminate_requested.load()) return true;
  if (g_terminate_pipe[0] < 0) {
    ::SDL_Delay(timeout_ms > 0 ? (Uint32)timeout_ms : 0);
  } else {
    pollfd p{g_terminate_pipe[0], POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) {
      char drain[16];
      while (read(g_terminate_pipe[0], drain, sizeof drain) > 0) {
      }
    }
  }
  return g_terminate_requested.load() != 0;
}

void SDL_AdapterWake() {
  wake_pipe_open();
  const int wake = g_wake_write.load();
  const char one = 1;
  if (wake >= 0 && write(wake, &one, 1) < 0) {
    // Full: the waiter wakes anyway.
  }
}

void SDL_AdapterWaitEvent(SDL_Window* window, int timeout_ms) {
  wake_pipe_open();
  mixer_take_wake();
  ::SDL_PumpEvents();
  if (g_terminate_requested.load() || ::SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return;
  pollfd p[2];
  int n = 0;
  const int wake = g_wake_read.load();
  if (wake >= 0) p[n++] = pollfd{wake, POLLIN, 0};
  // On X11 the connection's socket carries the window's events; after the
  // pump above Xlib holds none of them unread. Asked each time: a window
  // and its connection may be new since the last wait.
  int x_fd = -1;
#if defined(SDL_VIDEO_DRIVER_X11)
  if (window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (::SDL_GetWindowWMInfo(W(window), &info) && info.subsystem == SDL_SYSWM_X11)
      x_fd = ConnectionNumber(info.info.x11.display);
  }
#endif
  const char* driver = ::SDL_GetCurrentVideoDriver();
  const bool own_queue = driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0);
  if (x_fd >= 0) {
    p[n++] = pollfd{x_fd, POLLIN, 0};
  } else if (!own_queue) {
    // A video driver whose events this cannot see arrive: not longer than a frame.
    timeout_ms = std::min(timeout_ms, 16);
  }
  if (n == 0) {
    ::SDL_Delay((Uint32)std::max(0, timeout_ms));
    return;
  }
  if (poll(p, (nfds_t)n, std::max(0, timeout_ms)) > 0 && (p[0].revents & POLLIN) && wake >= 0) {
    char drain[64];
    while (read(wake, drain, sizeof drain) > 0) {
    }
  }
  mixer_take_wake();
}

bool SDL_Init(SDL_InitFlags flags) {
  // Our own SIGTERM/SIGINT handling stays in place.
  ::SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  Uint32 f = 0;
  if (flags & SDL_INIT_AUDIO) f |= SDL_INIT_AUDIO;
  if (flags & SDL_INIT_VIDEO) f |= SDL_INIT_VIDEO;
  // SDL2's numeric values for these two equal SDL3's.
  return ::SDL_Init(f | SDL_INIT_EVENTS) == 0;
}

void SDL_Quit() {
  // A resting mixer's device is closed already and stays so.
  ::SDL_Quit();
}
const char* SDL_GetError() { return ::SDL_GetError(); }

bool SDL_SetError(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ::SDL_SetError("%s", buf);
  return false;
}

bool SDL_SetHint(const char* name, const char* value) { return ::SDL_SetHint(name, value) == SDL_TRUE; }
Uint64 SDL_GetTicks() { return ::SDL_GetTicks64(); }
void SDL_Delay(Uint32 ms) { ::SDL_Delay(ms); }

// ---- events --------------------------------------------------------------------

namespace {

Uint32 map_window_event(Uint8 e) {
  switch (e) {
    case SDL_WINDOWEVENT_SHOWN: return SDL_EVENT_WINDOW_SHOWN;
    case SDL_WINDOWEVENT_HIDDEN: return SDL_EVENT_WINDOW_HIDDEN;
    case SDL_WINDOWEVENT_EXPOSED: return SDL_EVENT_WINDOW_EXPOSED;
    case SDL_WINDOWEVENT_MOVED: return SDL_EVENT_WINDOW_MOVED;
    case SDL_WINDOWEVENT_RESIZED: return SDL_EVENT_WINDOW_RESIZED;
    case SDL_WINDOWEVENT_MINIMIZED: return SDL_EVENT_WINDOW_MINIMIZED;
    case SDL_WINDOWEVENT_MAXIMIZED: return SDL_EVENT_WINDOW_MAXIMIZED;
    case SDL_WINDOWEVENT_RESTORED: return SDL_EVENT_WINDOW_RESTORED;
    case SDL_WINDOWEVENT_ENTER: return SDL_EVENT_WINDOW_MOUSE_ENTER;
    case SDL_WINDOWEVENT_LEAVE: return SDL_EVENT_WINDOW_MOUSE_LEAVE;
    case SDL_WINDOWEVENT_FOCUS_GAINED: return SDL_EVENT_WINDOW_FOCUS_GAINED;
    case SDL_WINDOWEVENT_FOCUS_LOST: return SDL_EVENT_WINDOW_FOCUS_LOST;
    case SDL_WINDOWEVENT_CLOSE: return SDL_EVENT_WINDOW_CLOSE_REQUESTED;
    default: return 0;
  }
}

// Returns false for SDL2 events that have no counterpart here.
bool translate(const ::SDL_Event& in, SDL_Event* out) {
  std::memset(out, 0, sizeof *out);
  out->common.timestamp = in.common.timestamp;
  switch (in.type) {
    case ::SDL_QUIT: out->type = SDL_EVENT_QUIT; return true;
    case ::SDL_WINDOWEVENT: {
      Uint32 t = map_window_event(in.window.event);
      if (!t) return false;
      out->window.type = t;
      out->window.windowID = in.window.windowID;
      out->window.data1 = in.window.data1;
      out->window.data2 = in.window.data2;
      return true;
    }
    case ::SDL_KEYDOWN:
    case ::SDL_KEYUP:
      out->key.type = in.type == ::SDL_KEYDOWN ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
      out->key.windowID = in.key.windowID;
      out->key.scancode = in.key.keysym.scancode;
      out->key.key = (SDL_Keycode)in.key.keysym.sym;
      out->key.mod = in.key.keysym.mod;
      out->key.down = in.key.state == SDL_PRESSED;
      out->key.repeat = in.key.repeat != 0;
      return true;
    case ::SDL_TEXTINPUT:
      g_event_text = in.text.text;
      out->text.type = SDL_EVENT_TEXT_INPUT;
      out->text.windowID = in.text.windowID;
      out->text.text = g_event_text.c_str();
      return true;
    case ::SDL_TEXTEDITING:
      g_event_text = in.edit.text;
      out->edit.type = SDL_EVENT_TEXT_EDITING;
      out->edit.windowID = in.edit.windowID;
      out->edit.text = g_event_text.c_str();
      out->edit.start = in.edit.start;
      out->edit.length = in.edit.length;
      return true;
    case ::SDL_MOUSEMOTION:
      out->motion.type = SDL_EVENT_MOUSE_MOTION;
      out->motion.windowID = in.motion.windowID;
      out->motion.state = in.motion.state;
      out->motion.x = (float)in.motion.x;
      out->motion.y = (float)in.motion.y;
      out->motion.xrel = (float)in.motion.xrel;
      out->motion.yrel = (float)in.motion.yrel;
      return true;
    case ::SDL_MOUSEBUTTONDOWN:
    case ::SDL_MOUSEBUTTONUP:
      out->button.type = in.type == ::SDL_MOUSEBUTTONDOWN ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
      out->button.windowID = in.button.windowID;
      out->button.button = in.button.button;
      out->button.down = in.button.state == SDL_PRESSED;
      out->button.clicks = in.button.clicks;
      out->button.x = (float)in.button.x;
      out->button.y = (float)in.button.y;
      return true;
    case ::SDL_MOUSEWHEEL: {
      float dir = in.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      out->wheel.type = SDL_EVENT_MOUSE_WHEEL;
      out->wheel.windowID = in.wheel.windowID;
      out->wheel.x = in.wheel.preciseX * dir;
      out->wheel.y = in.wheel.preciseY * dir;
      out->wheel.mouse_x = (float)in.wheel.mouseX;
      out->wheel.mouse_y = (float)in.wheel.mouseY;
      return true;
    }
    case ::SDL_DROPFILE:
    case ::SDL_DROPTEXT:
    case ::SDL_DROPBEGIN:
    case ::SDL_DROPCOMPLETE:
      out->drop.type = in.type == ::SDL_DROPFILE   ? SDL_EVENT_DROP_FILE
                       : in.type == ::SDL_DROPTEXT ? SDL_EVENT_DROP_TEXT
                       : in.type == ::SDL_DROPBEGIN ? SDL_EVENT_DROP_BEGIN
                                                    : SDL_EVENT_DROP_COMPLETE;
      out->drop.windowID = in.drop.windowID;
      if (in.drop.file) {
        g_event_text = in.drop.file;
        ::SDL_free(in.drop.file);
        out->drop.data = g_event_text.c_str();
      }
      return true;
    case ::SDL_AUDIODEVICEADDED:
    case ::SDL_AUDIODEVICEREMOVED:
      if (in.adevice.iscapture) return false;
      out->type = in.type == ::SDL_AUDIODEVICEADDED ? SDL_EVENT_AUDIO_DEVICE_ADDED : SDL_EVENT_AUDIO_DEVICE_REMOVED;
      // SDL2 names an added device by its list index, a removed one by the
      // instance it was opened as; SDL3 names both by the device's id.
      out->adevice.which = in.type == ::SDL_AUDIODEVICEADDED ? sdl_device_id_for_index((int)in.adevice.which)
                                                              : sdl_device_id_for_instance(in.adevice.which);
      out->adevice.recording = false;
      return true;
    default:
      if (in.type >= ::SDL_USEREVENT) {
        out->user.type = SDL_EVENT_USER + (in.type - ::SDL_USEREVENT);
        out->user.windowID = in.user.windowID;
        out->user.code = in.user.code;
        out->user.data1 = in.user.data1;
        out->user.data2 = in.user.data2;
        return true;
      }
      return false;
  }
}

}  // namespace

bool SDL_PollEvent(SDL_Event* event) {
  if (g_terminate_requested.load() && !g_terminate_delivered.exchange(1)) {
    if (event) {
      std::memset(event, 0, sizeof *event);
      event->type = SDL_EVENT_TERMINATING;
      event->common.timestamp = ::SDL_GetTicks64();
    }
    return true;
  }
  ::SDL_Event in;
  while (::SDL_PollEvent(&in)) {
    SDL_Event tmp;
    if (translate(in, &tmp)) {
      if (event) *event = tmp;
      return true;
    }
  }
  return false;
}

namespace {
bool push_event(SDL_Event* event) {
  if (!event) return false;
  if (event->type >= SDL_EVENT_USER) {
    ::SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = ::SDL_USEREVENT + (event->type - SDL_EVENT_USER);
    e.user.code = event->user.code;
    e.user.data1 = event->user.data1;
    e.user.data2 = event->user.data2;
    return ::SDL_PushEvent(&e) > 0;
  }
  if (event->type == SDL_EVENT_KEY_DOWN || event->type == SDL_EVENT_KEY_UP) {
    ::SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = event->type == SDL_EVENT_KEY_DOWN ? ::SDL_KEYDOWN : ::SDL_KEYUP;
    e.key.windowID = event->key.windowID;
    e.key.state = event->key.down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = event->key.repeat;
    e.key.keysym.scancode = (::SDL_Scancode)event->key.scancode;
    e.key.keysym.sym = (::SDL_Keycode)event->key.key;
    e.key.keysym.mod = event->key.mod;
    return ::SDL_PushEvent(&e) > 0;
  }
  if (event->type == SDL_EVENT_MOUSE_BUTTON_DOWN || event->type == SDL_EVENT_MOUSE_BUTTON_UP) {
    ::SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = event->type == SDL_EVENT_MOUSE_BUTTON_DOWN ? ::SDL_MOUSEBUTTONDOWN : ::SDL_MOUSEBUTTONUP;
    e.button.windowID = event->button.windowID;
    e.button.button = event->button.button;
    e.button.state = event->button.down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = event->button.clicks;
    e.button.x = (int)event->button.x;
    e.button.y = (int)event->button.y;
    return ::SDL_PushEvent(&e) > 0;
  }
  if (event->type == SDL_EVENT_TEXT_INPUT) {
    ::SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = ::SDL_TEXTINPUT;
    e.text.windowID = event->text.windowID;
    if (event->text.text) ::SDL_strlcpy(e.text.text, event->text.text, sizeof e.text.text);
    return ::SDL_PushEvent(&e) > 0;
  }
  if (event->type == SDL_EVENT_DROP_BEGIN || event->type == SDL_EVENT_DROP_FILE ||
      event->type == SDL_EVENT_DROP_COMPLETE) {
    ::SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = event->type == SDL_EVENT_DROP_BEGIN  ? ::SDL_DROPBEGIN
             : event->type == SDL_EVENT_DROP_FILE ? ::SDL_DROPFILE
                                                  : ::SDL_DROPCOMPLETE;
    e.drop.windowID = event->drop.windowID;
    // The receiving poll frees the copy, as SDL's own drops.
    if (event->type == SDL_EVENT_DROP_FILE) e.drop.file = ::SDL_strdup(event->drop.data ? event->drop.data : "");
    const bool ok = ::SDL_PushEvent(&e) > 0;
    if (!ok && e.drop.file) ::SDL_free(e.drop.file);
    return ok;
  }
  if (event->type == SDL_EVENT_TERMINATING) {
    g_terminate_delivered.store(0);
    g_terminate_requested.store(1);
    return true;
  }
  if (event->type == SDL_EVENT_QUIT) {
    ::SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = ::SDL_QUIT;
    return ::SDL_PushEvent(&e) > 0;
  }
  return SDL_SetError("event type 0x%x cannot be pushed", (unsigned)event->type);
}
}  // namespace

bool SDL_PushEvent(SDL_Event* event) {
  const bool ok = push_event(event);
  if (ok) SDL_AdapterWake();
  return ok;
}

// ---- windows -----------------------------------------------------------------------

SDL_Window* SDL_CreateWindow(const char* title, int w, int h, SDL_WindowFlags flags) {
  Uint32 f = 0;
  if (flags & SDL_WINDOW_HIDDEN) f |= ::SDL_WINDOW_HIDDEN;
  else f |= ::SDL_WINDOW_SHOWN;
  if (flags & SDL_WINDOW_BORDERLESS) f |= ::SDL_WINDOW_BORDERLESS;
  if (flags & SDL_WINDOW_RESIZABLE) f |= ::SDL_WINDOW_RESIZABLE;
  if (flags & SDL_WINDOW_ALWAYS_ON_TOP) f |= ::SDL_WINDOW_ALWAYS_ON_TOP;
  if (flags & (SDL_WINDOW_UTILITY | SDL_WINDOW_NOT_FOCUSABLE)) f |= ::SDL_WINDOW_SKIP_TASKBAR;
  if (flags & SDL_WINDOW_UTILITY) f |= ::SDL_WINDOW_UTILITY;
  return reinterpret_cast<SDL_Window*>(
      ::SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED_MASK, SDL_WINDOWPOS_CENTERED_MASK, w, h, f));
}

void SDL_DestroyWindow(SDL_Window* window) {
  if (!window) return;
  SDL_SetWindowHitTest(window, nullptr, nullptr);
  ::SDL_DestroyWindow(W(window));
}
SDL_WindowID SDL_GetWindowID(SDL_Window* window) { return window ? ::SDL_GetWindowID(W(window)) : 0; }
bool SDL_ShowWindow(SDL_Window* window) {
  if (!window) return false;
  ::SDL_ShowWindow(W(window));
  return true;
}
bool SDL_RaiseWindow(SDL_Window* window) {
  if (!window) return false;
  ::SDL_RaiseWindow(W(window));
  return true;
}
bool SDL_RestoreWindow(SDL_Window* window) {
  if (!window) return false;
  ::SDL_RestoreWindow(W(window));
  return true;
}
bool SDL_SetWindowPosition(SDL_Window* window, int x, int y) {
  if (!window) return false;
  if (x == SDL_WINDOWPOS_CENTERED) x = SDL_WINDOWPOS_CENTERED_MASK;
  if (y == SDL_WINDOWPOS_CENTERED) y = SDL_WINDOWPOS_CENTERED_MASK;
  ::SDL_SetWindowPosition(W(window), x, y);
  return true;
}
bool SDL_SetWindowSize(SDL_Window* window, int w, int h) {
  if (!window) return false;
  ::SDL_SetWindowSize(W(window), w, h);
  return true;
}
bool SDL_SetWindowTitle(SDL_Window* window, const char* title) {
  if (!window) return false;
  ::SDL_SetWindowTitle(W(window), title ? title : "");
  return true;
}
bool SDL_GetWindowSize(SDL_Window* window, int* w, int* h) {
  if (!window) return false;
  ::SDL_GetWindowSize(W(window), w, h);
  return true;
}
bool SDL_SetWindowAlwaysOnTop(SDL_Window* window, bool on_top) {
  if (!window) return false;
  ::SDL_SetWindowAlwaysOnTop(W(window), on_top ? SDL_TRUE : SDL_FALSE);
  return true;
}
bool SDL_StartTextInput(SDL_Window*) {
  ::SDL_StartTextInput();
  return true;
}
bool SDL_StopTextInput(SDL_Window*) {
  ::SDL_StopTextInput();
  return true;
}
bool SDL_TextInputActive(SDL_Window*) { return ::SDL_IsTextInputActive() == SDL_TRUE; }

// ---- message boxes -------------------------------------------------------------------

namespace {
std::atomic<SDL_MessageBoxAnswerHook> g_box_hook{nullptr};
std::atomic<void*> g_box_hook_user{nullptr};

// The answer of a hook or of SONAVEIL_MESSAGEBOX_ANSWER; false when the box
// is for the screen.
bool box_answered(const SDL_MessageBoxData* data, int* buttonid) {
  int answer;
  if (SDL_MessageBoxAnswerHook hook = g_box_hook.load()) {
    answer = hook(data, g_box_hook_user.load());
  } else {
    const char* env = std::getenv("SONAVEIL_MESSAGEBOX_ANSWER");
    if (!env || !*env) return false;
    answer = std::atoi(env);
  }
  write_logf("[UI] message box \"%s\" answered %d without a desktop\n", data && data->title ? data->title : "", answer);
  if (buttonid) *buttonid = answer;
  return true;
}

// Without a desktop no box can be shown.
bool no_desktop() {
  const char* driver = ::SDL_GetCurrentVideoDriver();
  if (driver && (std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0)) return true;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (!x || !*x) && (!w || !*w);
}

bool answered_elsewhere() {
  const char* env = std::getenv("SONAVEIL_MESSAGEBOX_ANSWER");
  return g_box_hook.load() || (env && *env);
}
}  // namespace

void SDL_SetMessageBoxAnswerHook(SDL_MessageBoxAnswerHook hook, void* userdata) {
  g_box_hook_user.store(userdata);
  g_box_hook.store(hook);
}

bool SDL_MessageBoxHasDesktop() { return !answered_elsewhere() && !no_desktop(); }

bool SDL_ShowMessageBox(const SDL_MessageBoxData* data, int* buttonid) {
  if (!data) return false;
  if (box_answered(data, buttonid)) return true;
  // SDL's own box forks the program on X11 and stops the caller.
  if (no_desktop()) return SDL_SetError("no desktop to show a message box on");
  return SDL_SetError("message boxes are asked in the program's window");
}

bool SDL_ShowSimpleMessageBox(SDL_MessageBoxFlags flags, const char* title, const char* message,
                              SDL_Window* window) {
  const SDL_MessageBoxButtonData ok{SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 0, "OK"};
  const SDL_MessageBoxData box{flags, window, title, message, 1, &ok};
  return SDL_ShowMessageBox(&box, nullptr);
}

// ---- rendering -------------------------------------------------------------------------

namespace {

// The draw record of one renderer (main thread): what its drawing calls
// would have drawn, folded into a hash, and the box they cover.
struct DrawRecord {
  const SDL_Renderer* renderer = nullptr;
  SDL_AdapterRecordMode mode = SDL_ADAPTER_RECORD_OFF;
  Uint64 hash = 0;
  int draws = 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // extent, viewport pixels
  ::SDL_Rect opaque{0, 0, 0, 0};       // the largest box one call overwrote whole
};
DrawRecord g_rec;

// The last renderer asked whether it is the software one (main thread; a
// destroyed renderer is forgotten).
::SDL_Renderer* g_kind_of = nullptr;
bool g_kind_software = false;

}  // namespace

SDL_Renderer* SDL_CreateRenderer(SDL_Window* window, const char* name) {
  if (!window) {
    ::SDL_SetError("no window");
    return nullptr;
  }
  int index = -1;
  if (name) {
    for (int i = 0; i < ::SDL_GetNumRenderDrivers(); i++) {
      ::SDL_RendererInfo info;
      if (::SDL_GetRenderDriverInfo(i, &info) == 0 && std::strcmp(info.name, name) == 0) index = i;
    }
  }
  // SDL2 would otherwise present a software renderer's frames through a
  // second, OpenGL renderer (Mesa's software rasteriser without a GPU):
  // twice the drawing and some 60 MB of libraries for a plain copy.
  if (name && std::strcmp(name, "software") == 0)
    ::SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  return reinterpret_cast<SDL_Renderer*>(::SDL_CreateRenderer(W(window), index, 0));
}

void SDL_DestroyRenderer(SDL_Renderer* r) {
  if (!r) return;
  {
    // SDL destroys the renderer's textures with it.
    std::lock_guard<std::mutex> lock(g_tex_mu);
    for (auto it = g_live_tex.begin(); it != g_live_tex.end();)
      it = it->second.renderer == r ? g_live_tex.erase(it) : std::next(it);
  }
  if (g_kind_of == R(r)) g_kind_of = nullptr;
  if (g_rec.renderer == r) g_rec = DrawRecord{};
  ::SDL_DestroyRenderer(R(r));
}
bool SDL_SetRenderDrawColor(SDL_Renderer* r, Uint8 red, Uint8 green, Uint8 blue, Uint8 alpha) {
  return r && ::SDL_SetRenderDrawColor(R(r), red, green, blue, alpha) == 0;
}
bool SDL_SetRenderDrawBlendMode(SDL_Renderer* r, SDL_BlendMode mode) {
  ::SDL_BlendMode m = mode == SDL_BLENDMODE_BLEND ? ::SDL_BLENDMODE_BLEND
                      : mode == SDL_BLENDMODE_ADD ? ::SDL_BLENDMODE_ADD
                                                  : ::SDL_BLENDMODE_NONE;
  return r && ::SDL_SetRenderDrawBlendMode(R(r), m) == 0;
}
namespace {
// SDL2's software renderer cuts a fractional rectangle to whole pixels by
// truncating its edges (a bar 1.5 high at y 11.6 covers row 11 only, the
// next one rows 13 and 14... with gaps between); OpenGL covers the pixels
// whose centres the rectangle holds. The edges are rounded so here, and the
// software renderer draws what OpenGL does. Unscaled software renderers only.
bool software_renderer(::SDL_Renderer* r) {
  if (r != g_kind_of) {
    ::SDL_RendererInfo info;
    g_kind_software = ::SDL_GetRendererInfo(r, &info) == 0 && (info.flags & SDL_RENDERER_SOFTWARE);
    g_kind_of = r;
  }
  return g_kind_software;
}

void whole_pixels(::SDL_Renderer* r, ::SDL_FRect* f) {
  float sx = 1, sy = 1;
  if (!software_renderer(r)) return;
  ::SDL_RenderGetScale(r, &sx, &sy);
  if (sx != 1.0f || sy != 1.0f) return;
  const float x0 = std::ceil(f->x - 0.5f), y0 = std::ceil(f->y - 0.5f);
  const float x1 = std::ceil(f->x + f->w - 0.5f), y1 = std::ceil(f->y + f->h - 0.5f);
  *f = ::SDL_FRect{x0, y0, x1 - x0, y1 - y0};
}
}  // namespace

namespace {


bool recording(const SDL_Renderer* r) { return g_rec.mode != SDL_ADAPTER_RECORD_OFF && g_rec.renderer == r; }
// True when the call is to draw for real as well.
bool drawing(const SDL_Renderer* r) { return !recording(r) || g_rec.mode == SDL_ADAPTER_RECORD_AND_DRAW; }

void rec_mix(Uint64 v) {
  // One multiply and shift per word (the record is compared, never kept).
  Uint64 h = (g_rec.hash ^ v) * 0x9E3779B97F4A7C15ull;
  g_rec.hash = h ^ (h >> 29);
}
void rec_mix_f(float f) {
  Uint32 bits;
  std::memcpy(&bits, &f, sizeof bits);
  rec_mix(bits);
}

// The state a fill or a copy is drawn in, and the box [x0, x1) x [y0, y1)
// it may touch (viewport pixels), cut to the clip and the viewport.
void rec_draw(::SDL_Renderer* r, Uint64 op, float fx0, float fy0, float fx1, float fy1, bool opaque_copy = false) {
  Uint8 cr = 0, cg = 0, cb = 0, ca = 0;
  ::SDL_BlendMode blend = ::SDL_BLENDMODE_NONE;
  ::SDL_GetRenderDrawColor(r, &cr, &cg, &cb, &ca);
  ::SDL_GetRenderDrawBlendMode(r, &blend);
  ::SDL_Rect view{0, 0, 0, 0}, clip{0, 0, 0, 0};
  ::SDL_RenderGetViewport(r, &view);
  const bool clipped = ::SDL_RenderIsClipEnabled(r) == SDL_TRUE;
  if (clipped) ::SDL_RenderGetClipRect(r, &clip);
  rec_mix(op);
  rec_mix(((Uint64)cr << 24) | ((Uint64)cg << 16) | ((Uint64)cb << 8) | ca);
  rec_mix((Uint64)blend);
  rec_mix(((Uint64)(Uint32)view.x << 32) | (Uint32)view.y);
  rec_mix(((Uint64)(Uint32)view.w << 32) | (Uint32)view.h);
  if (clipped) {
    rec_mix(((Uint64)(Uint32)clip.x << 32) | (Uint32)clip.y);
    rec_mix(((Uint64)(Uint32)clip.w << 32) | (Uint32)clip.h);
  }
  rec_mix_f(fx0), rec_mix_f(fy0), rec_mix_f(fx1), rec_mix_f(fy1);
  // A box of whole pixels is drawn as it stands; any other is rounded
  // outwards by a pixel, so the renderer's own rounding stays inside.
  const bool whole = fx0 == std::floor(fx0) && fy0 == std::floor(fy0) && fx1 == std::floor(fx1) &&
                     fy1 == std::floor(fy1);
  const int m = whole ? 0 : 1;
  int x0 = (int)std::floor(fx0) - m, y0 = (int)std::floor(fy0) - m;
  int x1 = (int)std::ceil(fx1) + m, y1 = (int)std::ceil(fy1) + m;
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, view.w), y1 = std::min(y1, view.h);
  if (clipped) {
    x0 = std::max(x0, clip.x), y0 = std::max(y0, clip.y);
    x1 = std::min(x1, clip.x + clip.w), y1 = std::min(y1, clip.y + clip.h);
  }
  g_rec.draws++;
  if (x1 <= x0 || y1 <= y0) return;
  // What a call with no blending writes is all it leaves there, whatever
  // was drawn before.
  const bool opaque = whole && (op == 1 ? blend == ::SDL_BLENDMODE_NONE : opaque_copy);
  if (opaque && (Sint64)(x1 - x0) * (y1 - y0) > (Sint64)g_rec.opaque.w * g_rec.opaque.h)
    g_rec.opaque = ::SDL_Rect{x0, y0, x1 - x0, y1 - y0};
  if (g_rec.x1 <= g_rec.x0 || g_rec.y1 <= g_rec.y0) {
    g_rec.x0 = x0, g_rec.y0 = y0, g_rec.x1 = x1, g_rec.y1 = y1;
  } else {
    g_rec.x0 = std::min(g_rec.x0, x0), g_rec.y0 = std::min(g_rec.y0, y0);
    g_rec.x1 = std::max(g_rec.x1, x1), g_rec.y1 = std::max(g_rec.y1, y1);
  }
}

// A texture's content and the modulation it is drawn with; true when it is
// drawn without blending.
bool rec_texture(SDL_Texture* tex, Uint64 serial) {
  Uint8 mr = 255, mg = 255, mb = 255, ma = 255;
  ::SDL_BlendMode blend = ::SDL_BLENDMODE_NONE;
  ::SDL_ScaleMode scale = ::SDL_ScaleModeNearest;
  ::SDL_GetTextureColorMod(T(tex), &mr, &mg, &mb);
  ::SDL_GetTextureAlphaMod(T(tex), &ma);
  ::SDL_GetTextureBlendMode(T(tex), &blend);
  ::SDL_GetTextureScaleMode(T(tex), &scale);
  rec_mix(serial);
  rec_mix(((Uint64)mr << 24) | ((Uint64)mg << 16) | ((Uint64)mb << 8) | ma);
  rec_mix(((Uint64)blend << 8) | (Uint64)scale);
  return blend == ::SDL_BLENDMODE_NONE;
}

void rec_src(const SDL_FRect* src) {
  if (!src) return rec_mix(0);
  rec_mix_f(src->x), rec_mix_f(src->y), rec_mix_f(src->w), rec_mix_f(src->h);
}

}  // namespace

void SDL_AdapterRecordDraws(SDL_Renderer* r, SDL_AdapterRecordMode mode) {
  g_rec = DrawRecord{};
  if (!r || mode == SDL_ADAPTER_RECORD_OFF) return;
  g_rec.renderer = r;
  g_rec.mode = mode;
  g_rec.hash = 0xCBF29CE484222325ull;
}

SDL_AdapterRecord SDL_AdapterTakeRecord(SDL_Renderer* r) {
  SDL_AdapterRecord out{0, 0, SDL_Rect{0, 0, 0, 0}, SDL_Rect{0, 0, 0, 0}};
  if (!r || g_rec.renderer != r) return out;
  out.hash = g_rec.hash;
  out.draws = g_rec.draws;
  out.opaque = SDL_Rect{g_rec.opaque.x, g_rec.opaque.y, g_rec.opaque.w, g_rec.opaque.h};
  if (g_rec.x1 > g_rec.x0 && g_rec.y1 > g_rec.y0)
    out.extent = SDL_Rect{g_rec.x0, g_rec.y0, g_rec.x1 - g_rec.x0, g_rec.y1 - g_rec.y0};
  const SDL_AdapterRecordMode mode = g_rec.mode;
  SDL_AdapterRecordDraws(r, mode);  // the next record starts empty
  return out;
}

bool SDL_RenderClear(SDL_Renderer* r) {
  if (!r) return false;
  if (recording(r)) {
    // The whole target, whatever the viewport and the clip.
    int w = 0, h = 0;
    ::SDL_GetRendererOutputSize(R(r), &w, &h);
    rec_mix(3);
    Uint8 cr = 0, cg = 0, cb = 0, ca = 0;
    ::SDL_GetRenderDrawColor(R(r), &cr, &cg, &cb, &ca);
    rec_mix(((Uint64)cr << 24) | ((Uint64)cg << 16) | ((Uint64)cb << 8) | ca);
    g_rec.draws++;
    g_rec.x0 = g_rec.y0 = 0;
    g_rec.x1 = w, g_rec.y1 = h;
    if (!drawing(r)) return true;
  }
  return ::SDL_RenderClear(R(r)) == 0;
}
bool SDL_RenderFillRect(SDL_Renderer* r, const SDL_FRect* rect) {
  if (!r) return false;
  ::SDL_FRect f{0, 0, 0, 0};
  if (rect) {
    f = ::SDL_FRect{rect->x, rect->y, rect->w, rect->h};
    whole_pixels(R(r), &f);
    if (f.w <= 0 || f.h <= 0) return true;  // it holds no pixel's centre
  }
  if (recording(r)) {
    ::SDL_Rect view{0, 0, 0, 0};
    if (!rect) ::SDL_RenderGetViewport(R(r), &view);
    if (!rect) f = ::SDL_FRect{0, 0, (float)view.w, (float)view.h};
    rec_draw(R(r), 1, f.x, f.y, f.x + f.w, f.y + f.h);
    if (!drawing(r)) return true;
  }
  return ::SDL_RenderFillRectF(R(r), rect ? &f : nullptr) == 0;
}
bool SDL_RenderTexture(SDL_Renderer* r, SDL_Texture* tex, const SDL_FRect* src, const SDL_FRect* dst) {
  if (!r) return false;
  const Uint64 serial = texture_serial(tex);
  if (!serial) return live(tex);  // sets the error
  ::SDL_Rect s;
  if (src) s = {(int)src->x, (int)src->y, (int)src->w, (int)src->h};
  ::SDL_FRect d;
  if (dst) {
    d = {dst->x, dst->y, dst->w, dst->h};
    whole_pixels(R(r), &d);
    if (d.w <= 0 || d.h <= 0) return true;
  }
  if (recording(r)) {
    ::SDL_Rect view{0, 0, 0, 0};
    if (!dst) ::SDL_RenderGetViewport(R(r), &view);
    const ::SDL_FRect e = dst ? d : ::SDL_FRect{0, 0, (float)view.w, (float)view.h};
    const bool opaque = rec_texture(tex, serial);
    rec_src(src);
    rec_draw(R(r), 2, e.x, e.y, e.x + e.w, e.y + e.h, opaque);
    if (!drawing(r)) return true;
  }
  return ::SDL_RenderCopyF(R(r), T(tex), src ? &s : nullptr, dst ? &d : nullptr) == 0;
}
bool SDL_RenderPresent(SDL_Renderer* r) {
  if (!r) return false;
  ::SDL_RenderPresent(R(r));
  return true;
}

bool SDL_AdapterRenderKeepsFrame(SDL_Renderer* r) {
  // The software renderer draws into the window's own framebuffer, which
  // keeps what was drawn until it is drawn over (or the window is resized).
  return r && ::SDL_RenderGetWindow(R(r)) && software_renderer(R(r));
}

bool SDL_AdapterRenderPresentRects(SDL_Renderer* r, const SDL_Rect* rects, int n) {
  if (!r) return false;
  ::SDL_Window* w = ::SDL_RenderGetWindow(R(r));
  if (!w || n <= 0 || !rects || !SDL_AdapterRenderKeepsFrame(r)) return SDL_RenderPresent(r);
  int ww = 0, wh = 0;
  ::SDL_GetWindowSize(w, &ww, &wh);
  std::vector<::SDL_Rect> cut;
  cut.reserve((size_t)n);
  for (int i = 0; i < n; i++) {
    const int x0 = std::max(rects[i].x, 0), y0 = std::max(rects[i].y, 0);
    const int x1 = std::min(rects[i].x + rects[i].w, ww), y1 = std::min(rects[i].y + rects[i].h, wh);
    if (x1 > x0 && y1 > y0) cut.push_back(::SDL_Rect{x0, y0, x1 - x0, y1 - y0});
  }
  if (cut.empty()) return true;
  ::SDL_RenderFlush(R(r));
  return ::SDL_UpdateWindowSurfaceRects(w, cut.data(), (int)cut.size()) == 0;
}

SDL_Surface* SDL_RenderReadPixels(SDL_Renderer* r, const SDL_Rect* rect) {
  if (!r) return nullptr;
  int w = 0, h = 0;
  if (::SDL_GetRendererOutputSize(R(r), &w, &h) != 0) return nullptr;
  ::SDL_Rect area{0, 0, w, h};
  if (rect) area = {rect->x, rect->y, rect->w, rect->h};
  ::SDL_Surface* s = ::SDL_CreateRGBSurfaceWithFormat(0, area.w, area.h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!s) return nullptr;
  if (::SDL_RenderReadPixels(R(r), &area, SDL_PIXELFORMAT_ARGB8888, s->pixels, s->pitch) != 0) {
    ::SDL_FreeSurface(s);
    return nullptr;
  }
  return wrap_surface(s);
}

SDL_Texture* SDL_CreateTextureFromSurface(SDL_Renderer* r, SDL_Surface* surface) {
  if (!r || !surface) return nullptr;
  return track_texture(r, ::SDL_CreateTextureFromSurface(R(r), S(surface)));
}
void SDL_DestroyTexture(SDL_Texture* tex) {
  if (!tex) return;
  {
    std::lock_guard<std::mutex> lock(g_tex_mu);
    if (!g_live_tex.erase(tex)) return;  // destroyed before, or never made here
  }
  ::SDL_DestroyTexture(T(tex));
}
bool SDL_GetTextureSize(SDL_Texture* tex, float* w, float* h) {
  int iw = 0, ih = 0;
  if (!live(tex) || ::SDL_QueryTexture(T(tex), nullptr, nullptr, &iw, &ih) != 0) return false;
  if (w) *w = (float)iw;
  if (h) *h = (float)ih;
  return true;
}
void SDL_DestroySurface(SDL_Surface* surface) {
  if (!surface) return;
  ::SDL_FreeSurface(S(surface));
  delete surface;
}

// ---- memory streams and images --------------------------------------------------------

SDL_IOStream* SDL_IOFromConstMem(const void* mem, size_t size) {
  if (!mem || size > (size_t)INT32_MAX) return nullptr;
  return reinterpret_cast<SDL_IOStream*>(::SDL_RWFromConstMem(mem, (int)size));
}
bool SDL_CloseIO(SDL_IOStream* io) {
  return io && ::SDL_RWclose(reinterpret_cast<::SDL_RWops*>(io)) == 0;
}
SDL_Surface* IMG_Load(const char* path) { return path ? wrap_surface(::IMG_Load(path)) : nullptr; }
SDL_Surface* IMG_Load_IO(SDL_IOStream* src, bool closeio) {
  if (!src) return nullptr;
  return wrap_surface(::IMG_Load_RW(reinterpret_cast<::SDL_RWops*>(src), closeio ? 1 : 0));
}
SDL_Surface* IMG_LoadTyped_IO(SDL_IOStream* src, bool closeio, const char* type) {
  if (!src) return nullptr;
  if (!type || !*type) {
    if (closeio) SDL_CloseIO(src);
    return nullptr;
  }
  return wrap_surface(::IMG_LoadTyped_RW(reinterpret_cast<::SDL_RWops*>(src), closeio ? 1 : 0, type));
}
SDL_Texture* IMG_LoadTexture(SDL_Renderer* r, const char* path) {
  if (!r || !path) return nullptr;
  return track_texture(r, ::IMG_LoadTexture(R(r), path));
}
bool IMG_SavePNG(SDL_Surface* surface, const char* path) {
  return surface && path && ::IMG_SavePNG(S(surface), path) == 0;
}
#undef SDL_SaveBMP  // SDL2's macro of the same name
bool SDL_SaveBMP(SDL_Surface* surface, const char* path) {
  return surface && path && ::SDL_SaveBMP_RW(S(surface), ::SDL_RWFromFile(path, "wb"), 1) == 0;
}
void SDL_CleanupTLS() { ::SDL_TLSCleanup(); }

// ---- fonts -------------------------------------------------------------------------------

struct TTF_Font {
  ::TTF_Font* font;
  std::string mapped;  // the file whose mapping the face reads ("" for none)
};

namespace {

// Font files mapped into memory once, shared by every size and face opened
// from them: FreeType reads glyphs from memory instead of seeking the file.
struct MappedFontFile {
  void* addr = nullptr;
  size_t size = 0;
  int refs = 0;
};
std::mutex g_font_map_mu;
std::unordered_map<std::string, MappedFontFile> g_font_maps;

const MappedFontFile* font_map_take(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_font_map_mu);
  auto it = g_font_maps.find(path);
  if (it != g_font_maps.end()) {
    it->second.refs++;
    return &it->second;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  void* addr = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && (uint64_t)st.st_size <= (uint64_t)INT32_MAX)
    addr = ::mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (addr == MAP_FAILED) return nullptr;
  MappedFontFile& m = g_font_maps[path];
  m.addr = addr;
  m.size = (size_t)st.st_size;
  m.refs = 1;
  return &m;
}

void font_map_release(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_font_map_mu);
  auto it = g_font_maps.find(path);
  if (it == g_font_maps.end() || --it->second.refs > 0) return;
  ::munmap(it->second.addr, it->second.size);
  g_font_maps.erase(it);
}

// Opens face `face` of `path` from its mapping, else from the file.
TTF_Font* open_font_face(const char* path, float ptsize, long face) {
  const int pt = (int)(ptsize + 0.5f);
  if (const MappedFontFile* m = font_map_take(path)) {
    if (::SDL_RWops* rw = ::SDL_RWFromConstMem(m->addr, (int)m->size)) {
      if (::TTF_Font* f = ::TTF_OpenFontIndexRW(rw, 1, pt, face)) return new TTF_Font{f, path};
    }
    font_map_release(path);
  }
  ::TTF_Font* f = ::TTF_OpenFontIndex(path, pt, face);
  return f ? new TTF_Font{f, std::string()} : nullptr;
}

}  // namespace

bool TTF_Init() { return ::TTF_WasInit() > 0 || ::TTF_Init() == 0; }
void TTF_Quit() {
  while (::TTF_WasInit() > 0) ::TTF_Quit();
}

TTF_Font* TTF_OpenFont(const char* path, float ptsize) { return path ? open_font_face(path, ptsize, 0) : nullptr; }

void TTF_CloseFont(TTF_Font* font) {
  if (!font) return;
  ::TTF_CloseFont(font->font);
  if (!font->mapped.empty()) font_map_release(font->mapped);
  delete font;
}

SDL_Surface* TTF_RenderText_Blended(TTF_Font* font, const char* text, size_t length, SDL_Color fg) {
  if (!font || !text) return nullptr;
  std::string s(text, length ? length : std::strlen(text));
  if (s.empty()) s = " ";
  return wrap_surface(::TTF_RenderUTF8_Blended(font->font, s.c_str(), ::SDL_Color{fg.r, fg.g, fg.b, fg.a}));
}

bool TTF_GetStringSize(TTF_Font* font, const char* text, size_t length, int* w, int* h) {
  if (!font || !text) return false;
  std::string s(text, length ? length : std::strlen(text));
  return ::TTF_SizeUTF8(font->font, s.c_str(), w, h) == 0;
}

// ---- pixels, text faces and covers ------------------------------------------------------

static_assert((Uint32)SDL_PIXELFORMAT_ARGB8888 == (Uint32)::SDL_PIXELFORMAT_ARGB8888);
static_assert((Uint32)SDL_PIXELFORMAT_ABGR8888 == (Uint32)::SDL_PIXELFORMAT_ABGR8888);

namespace {
::SDL_BlendMode blend_of(SDL_BlendMode mode) {
  return mode == SDL_BLENDMODE_BLEND ? ::SDL_BLENDMODE_BLEND
         : mode == SDL_BLENDMODE_ADD ? ::SDL_BLENDMODE_ADD
                                     : ::SDL_BLENDMODE_NONE;
}
}  // namespace

SDL_Texture* SDL_CreateTexture(SDL_Renderer* r, SDL_PixelFormat format, SDL_TextureAccess access, int w, int h) {
  if (!r) return nullptr;
  int a = access == SDL_TEXTUREACCESS_STREAMING ? ::SDL_TEXTUREACCESS_STREAMING : ::SDL_TEXTUREACCESS_STATIC;
  return track_texture(r, ::SDL_CreateTexture(R(r), (Uint32)format, a, w, h));
}
bool SDL_UpdateTexture(SDL_Texture* tex, const SDL_Rect* rect, const void* pixels, int pitch) {
  if (!live(tex) || !pixels) return false;
  ::SDL_Rect rr;
  if (rect) rr = {rect->x, rect->y, rect->w, rect->h};
  if (::SDL_UpdateTexture(T(tex), rect ? &rr : nullptr, pixels, pitch) != 0) return false;
  texture_changed(tex);
  return true;
}
bool SDL_LockTexture(SDL_Texture* tex, const SDL_Rect* rect, void** pixels, int* pitch) {
  if (!live(tex) || !pixels || !pitch) return false;
  ::SDL_Rect rr;
  if (rect) rr = {rect->x, rect->y, rect->w, rect->h};
  return ::SDL_LockTexture(T(tex), rect ? &rr : nullptr, pixels, pitch) == 0;
}
void SDL_UnlockTexture(SDL_Texture* tex) {
  if (!live(tex)) return;
  ::SDL_UnlockTexture(T(tex));
  texture_changed(tex);
}
bool SDL_SetTextureBlendMode(SDL_Texture* tex, SDL_BlendMode mode) {
  return live(tex) && ::SDL_SetTextureBlendMode(T(tex), blend_of(mode)) == 0;
}
bool SDL_SetTextureScaleMode(SDL_Texture* tex, SDL_ScaleMode mode) {
  return live(tex) && ::SDL_SetTextureScaleMode(T(tex), mode == SDL_SCALEMODE_LINEAR ? ::SDL_ScaleModeLinear
                                                                                : ::SDL_ScaleModeNearest) == 0;
}
bool SDL_SetTextureColorMod(SDL_Texture* tex, Uint8 r, Uint8 g, Uint8 b) {
  return live(tex) && ::SDL_SetTextureColorMod(T(tex), r, g, b) == 0;
}
bool SDL_SetTextureAlphaMod(SDL_Texture* tex, Uint8 alpha) {
  return live(tex) && ::SDL_SetTextureAlphaMod(T(tex), alpha) == 0;
}
bool SDL_GetRenderClipRect(SDL_Renderer* r, SDL_Rect* rect) {
  if (!r || !rect) return false;
  ::SDL_Rect rr{0, 0, 0, 0};
  if (::SDL_RenderIsClipEnabled(R(r)) == SDL_TRUE) ::SDL_RenderGetClipRect(R(r), &rr);
  *rect = SDL_Rect{rr.x, rr.y, rr.w, rr.h};
  return true;
}
bool SDL_SetRenderClipRect(SDL_Renderer* r, const SDL_Rect* rect) {
  if (!r) return false;
  if (!rect) return ::SDL_RenderSetClipRect(R(r), nullptr) == 0;
  ::SDL_Rect rr{rect->x, rect->y, rect->w, rect->h};
  return ::SDL_RenderSetClipRect(R(r), &rr) == 0;
}
int SDL_GetRenderMaxTextureSize(SDL_Renderer* r) {
  ::SDL_RendererInfo info;
  if (!r || ::SDL_GetRendererInfo(R(r), &info) != 0) return 0;
  int w = info.max_texture_width, h = info.max_texture_height;
  if (w <= 0 || h <= 0) return std::max(w, h) > 0 ? std::max(w, h) : 0;
  return std::min(w, h);
}

SDL_Surface* SDL_CreateSurface(int w, int h, SDL_PixelFormat format) {
  if (w <= 0 || h <= 0) return nullptr;
  ::SDL_Surface* s = ::SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, (Uint32)format);
  if (s) ::SDL_FillRect(s, nullptr, 0);
  return wrap_surface(s);
}
bool SDL_SetSurfaceBlendMode(SDL_Surface* s, SDL_BlendMode mode) {
  return s && ::SDL_SetSurfaceBlendMode(S(s), blend_of(mode)) == 0;
}
bool SDL_BlitSurface(SDL_Surface* src, const SDL_Rect* srcrect, SDL_Surface* dst, const SDL_Rect* dstrect) {
  if (!src || !dst) return false;
  ::SDL_Rect sr, dr{0, 0, 0, 0};
  if (srcrect) sr = {srcrect->x, srcrect->y, srcrect->w, srcrect->h};
  if (dstrect) dr = {dstrect->x, dstrect->y, 0, 0};
  return ::SDL_UpperBlit(S(src), srcrect ? &sr : nullptr, S(dst), &dr) == 0;
}
SDL_Surface* SDL_ScaleSurface(SDL_Surface* s, int w, int h, SDL_ScaleMode mode) {
  if (!s || w <= 0 || h <= 0) return nullptr;
  // Both stretchers want one 32-bit format on both sides.
  ::SDL_Surface* src = ::SDL_ConvertSurfaceFormat(S(s), ::SDL_PIXELFORMAT_ARGB8888, 0);
  if (!src) return nullptr;
  ::SDL_Surface* out = ::SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, ::SDL_PIXELFORMAT_ARGB8888);
  bool ok = out && (mode == SDL_SCALEMODE_LINEAR ? ::SDL_SoftStretchLinear(src, nullptr, out, nullptr)
                                                 : ::SDL_SoftStretch(src, nullptr, out, nullptr)) == 0;
  ::SDL_FreeSurface(src);
  if (!ok) {
    if (out) ::SDL_FreeSurface(out);
    return nullptr;
  }
  return wrap_surface(out);
}
bool SDL_ReadSurfacePixel(SDL_Surface* s, int x, int y, Uint8* r, Uint8* g, Uint8* b, Uint8* a) {
  ::SDL_Surface* p = S(s);
  if (!p || x < 0 || y < 0 || x >= p->w || y >= p->h || p->format->BytesPerPixel != 4) return false;
  if (SDL_MUSTLOCK(p) && ::SDL_LockSurface(p) != 0) return false;
  Uint32 v = *reinterpret_cast<const Uint32*>(static_cast<const Uint8*>(p->pixels) + (size_t)y * p->pitch + x * 4);
  Uint8 rr, gg, bb, aa;
  ::SDL_GetRGBA(v, p->format, &rr, &gg, &bb, &aa);
  if (SDL_MUSTLOCK(p)) ::SDL_UnlockSurface(p);
  if (r) *r = rr;
  if (g) *g = gg;
  if (b) *b = bb;
  if (a) *a = aa;
  return true;
}
bool SDL_WriteSurfacePixel(SDL_Surface* s, int x, int y, Uint8 r, Uint8 g, Uint8 b, Uint8 a) {
  ::SDL_Surface* p = S(s);
  if (!p || x < 0 || y < 0 || x >= p->w || y >= p->h || p->format->BytesPerPixel != 4) return false;
  if (SDL_MUSTLOCK(p) && ::SDL_LockSurface(p) != 0) return false;
  *reinterpret_cast<Uint32*>(static_cast<Uint8*>(p->pixels) + (size_t)y * p->pitch + x * 4) =
      ::SDL_MapRGBA(p->format, r, g, b, a);
  if (SDL_MUSTLOCK(p)) ::SDL_UnlockSurface(p);
  return true;
}
bool IMG_SaveJPG(SDL_Surface* surface, const char* path, int quality) {
  return surface && path && ::IMG_SaveJPG(S(surface), path, quality) == 0;
}

TTF_Font* TTF_OpenFontFace(const char* path, float ptsize, long face) {
  if (!path || face < 0) return nullptr;
  return open_font_face(path, ptsize, face);
}
bool TTF_FontHasGlyph(TTF_Font* font, Uint32 ch) { return font && ::TTF_GlyphIsProvided32(font->font, ch) != 0; }
int TTF_GetFontAscent(TTF_Font* font) { return font ? ::TTF_FontAscent(font->font) : 0; }
int TTF_GetFontHeight(TTF_Font* font) { return font ? ::TTF_FontHeight(font->font) : 0; }

// ---- the player window: rotation, viewport, pointer, caption -----------------------------

bool SDL_RenderTextureRotated(SDL_Renderer* r, SDL_Texture* tex, const SDL_FRect* src, const SDL_FRect* dst,
                              double angle, const SDL_FPoint* center, SDL_FlipMode flip) {
  if (!r || !live(tex)) return false;
  ::SDL_Rect s;
  if (src) s = {(int)src->x, (int)src->y, (int)src->w, (int)src->h};
  ::SDL_FRect d;
  if (dst) d = {dst->x, dst->y, dst->w, dst->h};
  ::SDL_FPoint c;
  if (center) c = {center->x, center->y};
  const int f = (flip & SDL_FLIP_HORIZONTAL ? ::SDL_FLIP_HORIZONTAL : 0) | (flip & SDL_FLIP_VERTICAL ? ::SDL_FLIP_VERTICAL : 0);
  if (recording(r)) {
    // The box of the turned rectangle.
    ::SDL_Rect view{0, 0, 0, 0};
    ::SDL_RenderGetViewport(R(r), &view);
    const ::SDL_FRect e = dst ? d : ::SDL_FRect{0, 0, (float)view.w, (float)view.h};
    const double cx = e.x + (center ? c.x : e.w / 2.0), cy = e.y + (center ? c.y : e.h / 2.0);
    const double rad = angle * 3.14159265358979323846 / 180.0, cs = std::cos(rad), sn = std::sin(rad);
    double x0 = 1e30, y0 = 1e30, x1 = -1e30, y1 = -1e30;
    const double px[4] = {e.x, e.x + e.w, e.x + e.w, e.x}, py[4] = {e.y, e.y, e.y + e.h, e.y + e.h};
    for (int k = 0; k < 4; k++) {
      const double rx = cx + (px[k] - cx) * cs - (py[k] - cy) * sn, ry = cy + (px[k] - cx) * sn + (py[k] - cy) * cs;
      x0 = std::min(x0, rx), y0 = std::min(y0, ry), x1 = std::max(x1, rx), y1 = std::max(y1, ry);
    }
    rec_texture(tex, texture_serial(tex));
    rec_src(src);
    rec_mix((Uint64)f);
    rec_mix_f((float)angle);
    rec_mix_f((float)cx), rec_mix_f((float)cy);
    rec_draw(R(r), 4, (float)x0, (float)y0, (float)x1, (float)y1);
    if (!drawing(r)) return true;
  }
  return ::SDL_RenderCopyExF(R(r), T(tex), src ? &s : nullptr, dst ? &d : nullptr, angle, center ? &c : nullptr,
                             (::SDL_RendererFlip)f) == 0;
}

bool SDL_SetRenderViewport(SDL_Renderer* r, const SDL_Rect* rect) {
  if (!r) return false;
  if (!rect) return ::SDL_RenderSetViewport(R(r), nullptr) == 0;
  ::SDL_Rect rr{rect->x, rect->y, rect->w, rect->h};
  return ::SDL_RenderSetViewport(R(r), &rr) == 0;
}

bool SDL_TextureIsLive(const SDL_Texture* tex) {
  std::lock_guard<std::mutex> lock(g_tex_mu);
  return tex && g_live_tex.count(tex) != 0;
}

int SDL_AdapterLiveTextureCount() {
  std::lock_guard<std::mutex> lock(g_tex_mu);
  return (int)g_live_tex.size();
}

SDL_MouseButtonFlags SDL_GetMouseState(float* x, float* y) {
  int ix = 0, iy = 0;
  const Uint32 buttons = ::SDL_GetMouseState(&ix, &iy);
  if (x) *x = (float)ix;
  if (y) *y = (float)iy;
  return buttons;
}

SDL_Window* SDL_GetMouseFocus() { return reinterpret_cast<SDL_Window*>(::SDL_GetMouseFocus()); }

void SDL_PumpEvents() { ::SDL_PumpEvents(); }

namespace {

struct HitTestHook {
  ::SDL_Window* window;
  SDL_HitTest callback;
  void* data;
};
std::vector<HitTestHook*> g_hit_hooks;  // main thread

extern "C" ::SDL_HitTestResult hit_test_trampoline(::SDL_Window* win, const ::SDL_Point* area, void* data) {
  const HitTestHook* h = static_cast<const HitTestHook*>(data);
  const SDL_Point p{area->x, area->y};
  return (::SDL_HitTestResult)h->callback(reinterpret_cast<SDL_Window*>(win), &p, h->data);
}

}  // namespace

static_assert((int)SDL_HITTEST_RESIZE_LEFT == (int)::SDL_HITTEST_RESIZE_LEFT);

bool SDL_SetWindowHitTest(SDL_Window* window, SDL_HitTest callback, void* data) {
  if (!window) return false;
  for (auto it = g_hit_hooks.begin(); it != g_hit_hooks.end(); ++it)
    if ((*it)->window == W(window)) {
      ::SDL_SetWindowHitTest(W(window), nullptr, nullptr);
      delete *it;
      g_hit_hooks.erase(it);
      break;
    }
  if (!callback) return true;
  HitTestHook* h = new HitTestHook{W(window), callback, data};
  if (::SDL_SetWindowHitTest(W(window), hit_test_trampoline, h) != 0) {
    delete h;
    return false;
  }
  g_hit_hooks.push_back(h);
  return true;
}

bool SDL_SetWindowResizable(SDL_Window* window, bool resizable) {
  if (!window) return false;
  ::SDL_SetWindowResizable(W(window), resizable ? SDL_TRUE : SDL_FALSE);
  return true;
}

bool SDL_SetWindowMinimumSize(SDL_Window* window, int min_w, int min_h) {
  if (!window) return false;
  ::SDL_SetWindowMinimumSize(W(window), min_w, min_h);
  return true;
}

// ---- audio mixer ----------------------------------------------------------------------------
//
// SDL2_mixer has one device per process. The adapter's post-mix trampoline is
// installed before the device opens, so no block escapes the callback.

struct MIX_Mixer {
  SDL_AudioSpec spec;
  std::atomic<MIX_PostMixCallback> cb{nullptr};
  std::atomic<void*> userdata{nullptr};
  std::atomic<float> master_gain{1.0f};
};

struct MIX_Track {
  MIX_Mixer* mixer;
  int channel;
  std::atomic<float> gain{1.0f};
};

namespace {

MIX_Mixer* g_mixer = nullptr;  // main thread writes; the trampoline reads it via g_mixer_live
std::atomic<MIX_Mixer*> g_mixer_live{nullptr};
// Post-mix callbacks in flight: a setter waits them out, since SDL_LockAudio
// would lock the legacy device, not the one SDL_mixer opened.
std::atomic<int> g_postmix_in_flight{0};
std::vector<MIX_Track*> g_tracks;  // main thread only
// A resting mixer's device is closed (SDL_mixer's with it): SDL's audio
// thread is gone, where a paused device's still woke for every block of
// silence (some 90 times a second at 352.8 kHz). Waking reopens it at the
// same format on the same device. No channel holds a sound of its own (a
// track only stops and reports), so the close loses nothing; the channels
// and the tracks' effects are set up again on the reopen.
// 1 from the rest until the device is open again.
std::atomic<int> g_mixer_resting{0};
// SDL_mixer's open state and its channel calls. Only the rest's owner
// closes and opens the device, and it does so without this lock (SDL waits
// out a callback there): the lock covers the flag and every other thread's
// channel call, so none runs while the device is closed.
std::mutex g_mix_mu;
bool g_mix_open = false;  // under g_mix_mu
int g_mix_channels = 0;   // main thread only: channels allocated, kept across a close
// The rest is ended by the thread that laid it (the frame loop); a wake from
// another thread is handed to it through the frame loop's wake. No lock is
// held across frames.
std::atomic<std::thread::id> g_rest_owner{};
std::atomic<int> g_wake_asked{0};
// A failed reopen (rest owner only): not tried again for a second, so a
// device that is gone does not stall every frame; logged once until it opens.
constexpr Uint64 kReopenRetryMs = 1000;
Uint64 g_reopen_failed_at = 0;
std::string g_reopen_error;

extern "C" void postmix_trampoline(void*, Uint8* stream, int len) {
  MIX_Mixer* m = g_mixer_live.load(std::memory_order_acquire);
  if (!m) return;
  float* pcm = reinterpret_cast<float*>(stream);
  int n = len / (int)sizeof(float);
  float g = m->master_gain.load(std::memory_order_relaxed);
  if (g != 1.0f)
    for (int i = 0; i < n; i++) pcm[i] *= g;
  g_postmix_in_flight.fetch_add(1);
  MIX_PostMixCallback cb = m->cb.load();
  void* ud = m->userdata.load();
  if (cb) cb(ud, m, &m->spec, pcm, n);
  g_postmix_in_flight.fetch_sub(1);
  if (m->spec.channels > 0) sdl_streams_mix_default(pcm, n / m->spec.channels, m->spec.channels, m->spec.freq);
}

// Per-track gain, applied on the audio thread; gains above 1.0 are allowed.
extern "C" void track_gain_effect(int, void* stream, int len, void* udata) {
  MIX_Track* t = static_cast<MIX_Track*>(udata);
  float g = t->gain.load(std::memory_order_relaxed);
  if (g == 1.0f) return;
  float* pcm = static_cast<float*>(stream);
  for (int i = 0, n = len / (int)sizeof(float); i < n; i++) pcm[i] *= g;
}

}  // namespace

bool MIX_Init() {
  ::Mix_Init(MIX_INIT_FLAC | MIX_INIT_MP3 | MIX_INIT_OGG);
  return true;  // a missing optional decoder is not a failure of the mixer
}

void MIX_Quit() {
  while (::Mix_Init(0)) ::Mix_Quit();
}

namespace {

// Opens SDL_mixer's device on the default playback device. Float is always
// kept (SDL converts for a non-float device) so the post-mix callback sees
// float; the rate must be the device's own, since SDL2 would otherwise
// resample silently. Rest owner or start-up only.
bool mix_device_open(int freq, int channels, int allowed) {
  ::Mix_SetPostMix(postmix_trampoline, nullptr);
  return ::Mix_OpenAudioDevice(freq, AUDIO_F32SYS, channels, 4096, nullptr, allowed) == 0;
}

// The channels the device had, and each track's gain on its own.
void mix_channels_restore() {
  ::Mix_AllocateChannels(g_mix_channels);
  for (MIX_Track* t : g_tracks) ::Mix_RegisterEffect(t->channel, track_gain_effect, nullptr, t);
}

// Reopens the resting device at the mixer's format. Rest owner only.
bool mix_device_reopen() {
  const SDL_AudioSpec want = g_mixer->spec;
  if (!mix_device_open(want.freq, want.channels, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE)) return false;
  int freq = 0, ch = 0;
  Uint16 fmt = 0;
  if (!::Mix_QuerySpec(&freq, &fmt, &ch) || freq != want.freq || ch != want.channels) {
    ::Mix_CloseAudio();
    return SDL_SetError("the device now runs at %d Hz/%d ch, not %d Hz/%d ch", freq, ch, want.freq, want.channels);
  }
  // Other threads keep off SDL_mixer until the flag is up.
  mix_channels_restore();
  std::lock_guard<std::mutex> lock(g_mix_mu);
  g_mix_open = true;
  return true;
}

}  // namespace

MIX_Mixer* MIX_CreateMixerDevice(SDL_AudioDeviceID devid, const SDL_AudioSpec* spec) {
  if (g_mixer) {
    ::SDL_SetError("a mixer device is already open");
    return nullptr;
  }
  if (devid != SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK) {
    ::SDL_SetError("only the default playback device is supported");
    return nullptr;
  }
  int want_freq = spec ? spec->freq : MIX_DEFAULT_FREQUENCY;
  int want_ch = spec ? spec->channels : 2;
  int allowed = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | (spec ? 0 : SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
  if (!mix_device_open(want_freq, want_ch, allowed)) return nullptr;
  int freq = 0, ch = 0;
  Uint16 fmt = 0;
  if (!::Mix_QuerySpec(&freq, &fmt, &ch)) {
    ::Mix_CloseAudio();
    return nullptr;
  }
  if (spec && (freq != spec->freq || ch != spec->channels)) {
    ::Mix_CloseAudio();
    ::SDL_SetError("device runs at %d Hz/%d ch, not %d Hz/%d ch", freq, ch, spec->freq, spec->channels);
    return nullptr;
  }
  g_mix_channels = 16;
  ::Mix_AllocateChannels(g_mix_channels);
  {
    std::lock_guard<std::mutex> lock(g_mix_mu);
    g_mix_open = true;
  }
  g_reopen_failed_at = 0;
  g_reopen_error.clear();
  auto* m = new MIX_Mixer();
  m->spec = {SDL_AUDIO_F32, ch, freq};
  g_mixer = m;
  g_mixer_live.store(m, std::memory_order_release);
  return m;
}

bool MIX_SetDeviceResting(MIX_Mixer* mixer, bool rest) {
  if (!mixer || mixer != g_mixer) return false;
  if (!rest) return mixer_device_wake();
  mixer_take_wake();
  if (sdl_streams_default_playing()) return SDL_SetError("a stream of the default device plays through the mixer");
  if (g_mixer_resting.load()) return true;
  g_rest_owner.store(std::this_thread::get_id());
  g_mixer_resting.store(1);
  {
    std::lock_guard<std::mutex> lock(g_mix_mu);
    g_mix_open = false;
  }
  // Closing waits out a callback in flight and joins SDL's audio thread; no
  // lock of ours is held, so the callback cannot wait on this thread.
  ::Mix_CloseAudio();
  // A stream that resumed since the look above asked for a wake (it found
  // the device resting) or woke nothing (it did not yet): it is woken here.
  if ((sdl_streams_default_playing() || g_wake_asked.exchange(0)) && !mixer_rest_end() &&
      sdl_streams_default_playing())
    g_wake_asked.store(1);  // failed: asked again, as mixer_take_wake does
  return true;
}

bool MIX_DeviceResting(MIX_Mixer* mixer) {
  mixer_take_wake();
  return mixer && mixer == g_mixer && g_mixer_resting.load();
}

bool mixer_rest_end() {
  if (!g_mixer || !g_mixer_resting.load()) return true;
  const Uint64 now = ::SDL_GetTicks64();
  if (g_reopen_failed_at && now - g_reopen_failed_at < kReopenRetryMs)
    return SDL_SetError("the mixer device could not be reopened: %s", g_reopen_error.c_str());
  if (!mix_device_reopen()) {
    const bool first = g_reopen_failed_at == 0;
    g_reopen_error = ::SDL_GetError();
    g_reopen_failed_at = std::max<Uint64>(now, 1);
    if (first) write_logf("[HiFi] Mixer device could not be reopened: %s\n", g_reopen_error.c_str());
    return SDL_SetError("the mixer device could not be reopened: %s", g_reopen_error.c_str());
  }
  if (g_reopen_failed_at) write_logf("[HiFi] Mixer device reopened at %dHz\n", g_mixer->spec.freq);
  g_reopen_failed_at = 0;
  g_reopen_error.clear();
  g_mixer_resting.store(0);
  return true;
}

bool mixer_device_wake() {
  if (!g_mixer || !g_mixer_resting.load()) return true;
  if (std::this_thread::get_id() == g_rest_owner.load()) return mixer_rest_end();
  g_wake_asked.store(1);
  SDL_AdapterWake();
  return true;
}

void mixer_device_wake_soon() {
  if (!g_mixer || !g_mixer_resting.load()) return;
  g_wake_asked.store(1);
  if (std::this_thread::get_id() != g_rest_owner.load()) SDL_AdapterWake();
}

void mixer_take_wake() {
  if (!g_wake_asked.load() || std::this_thread::get_id() != g_rest_owner.load() || !g_wake_asked.exchange(0)) return;
  // Failed, it is asked again while a stream still waits to play (tried
  // again once its second is over).
  if (!mixer_rest_end() && sdl_streams_default_playing()) g_wake_asked.store(1);
}

void MIX_DestroyMixer(MIX_Mixer* mixer) {
  if (!mixer || mixer != g_mixer) return;
  g_wake_asked.store(0);
  bool was_open;
  {
    std::lock_guard<std::mutex> lock(g_mix_mu);
    was_open = g_mix_open;
    for (MIX_Track* t : g_tracks) {
      if (was_open) {
        ::Mix_HaltChannel(t->channel);
        ::Mix_UnregisterAllEffects(t->channel);
      }
      t->mixer = nullptr;
    }
    g_mix_open = false;
  }
  g_mixer_live.store(nullptr, std::memory_order_release);
  if (was_open) ::Mix_CloseAudio();  // joins SDL's audio thread: no callback runs after this
  ::Mix_SetPostMix(nullptr, nullptr);
  g_mixer_resting.store(0);
  g_mixer = nullptr;
  delete mixer;
}

bool MIX_GetMixerFormat(MIX_Mixer* mixer, SDL_AudioSpec* spec) {
  if (!mixer || !spec) return false;
  *spec = mixer->spec;
  return true;
}

bool MIX_SetPostMixCallback(MIX_Mixer* mixer, MIX_PostMixCallback cb, void* userdata) {
  if (!mixer) return false;
  // The callback reads cb first: a new cb is always seen with its own
  // userdata (stored before it). On return no call of the old pair runs, so
  // its userdata may go.
  if (cb) {
    mixer->userdata.store(userdata);
    mixer->cb.store(cb);
  } else {
    mixer->cb.store(nullptr);
    mixer->userdata.store(userdata);
  }
  while (g_postmix_in_flight.load() != 0) std::this_thread::yield();
  return true;
}

bool MIX_SetMasterGain(MIX_Mixer* mixer, float gain) {
  if (!mixer || !(gain >= 0.0f)) return false;
  mixer->master_gain.store(gain);
  return true;
}
float MIX_GetMasterGain(MIX_Mixer* mixer) { return mixer ? mixer->master_gain.load() : 0.0f; }

// A closed device has no channel that plays: pausing or stopping one is
// done already.
bool MIX_PauseAllTracks(MIX_Mixer* mixer) {
  if (!mixer) return false;
  std::lock_guard<std::mutex> lock(g_mix_mu);
  if (g_mix_open) ::Mix_Pause(-1);
  return true;
}
bool MIX_ResumeAllTracks(MIX_Mixer* mixer) {
  if (!mixer) return false;
  std::lock_guard<std::mutex> lock(g_mix_mu);
  if (g_mix_open) ::Mix_Resume(-1);
  return true;
}

MIX_Track* MIX_CreateTrack(MIX_Mixer* mixer) {
  if (!mixer) return nullptr;
  int ch = 0;
  for (bool used = true; used; ch += used ? 1 : 0) {
    used = false;
    for (MIX_Track* t : g_tracks) used = used || t->channel == ch;
  }
  auto* t = new MIX_Track();
  t->mixer = mixer;
  t->channel = ch;
  std::lock_guard<std::mutex> lock(g_mix_mu);
  // While the device is closed the reopen allocates and registers.
  if (ch >= g_mix_channels) {
    g_mix_channels = ch + 8;
    if (g_mix_open) ::Mix_AllocateChannels(g_mix_channels);
  }
  if (g_mix_open) ::Mix_RegisterEffect(ch, track_gain_effect, nullptr, t);
  g_tracks.push_back(t);
  return t;
}

void MIX_DestroyTrack(MIX_Track* track) {
  if (!track) return;
  std::lock_guard<std::mutex> lock(g_mix_mu);
  if (track->mixer && g_mix_open) {
    ::Mix_HaltChannel(track->channel);
    ::Mix_UnregisterAllEffects(track->channel);
  }
  for (size_t i = 0; i < g_tracks.size(); i++)
    if (g_tracks[i] == track) g_tracks[i] = g_tracks.back(), g_tracks.pop_back();
  delete track;
}

bool MIX_SetTrackGain(MIX_Track* track, float gain) {
  if (!track || !(gain >= 0.0f)) return false;
  track->gain.store(gain);
  return true;
}
float MIX_GetTrackGain(MIX_Track* track) { return track ? track->gain.load() : 0.0f; }

bool MIX_StopTrack(MIX_Track* track, Sint64 fade_out_frames) {
  if (!track || !track->mixer) return false;
  std::lock_guard<std::mutex> lock(g_mix_mu);
  if (!g_mix_open) return true;
  if (fade_out_frames > 0 && track->mixer->spec.freq > 0)
    ::Mix_FadeOutChannel(track->channel, (int)(fade_out_frames * 1000 / track->mixer->spec.freq));
  else
    ::Mix_HaltChannel(track->channel);
  return true;
}

bool MIX_TrackPlaying(MIX_Track* track) {
  if (!track || !track->mixer) return false;
  std::lock_guard<std::mutex> lock(g_mix_mu);
  return g_mix_open && ::Mix_Playing(track->channel) && !::Mix_Paused(track->channel);
}

bool sdl_mixer_format(SDL_AudioSpec* spec) {
  if (!g_mixer || !spec) return false;
  *spec = g_mixer->spec;
  return true;
}

}  // namespace sdl3
