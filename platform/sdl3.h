// The player's one door to SDL. The program is written against SDL3's API
// (application callbacks, SDL3 event records, SDL3_mixer tracks, SDL3_ttf and
// SDL3_image calls); this adapter provides that API on top of the SDL2
// family that Debian 12 ships. No other file includes an SDL2 header.
//
// Contract:
// - Everything is called on the main thread, except the mixer's post-mix
//   callback, which the adapter calls on SDL's audio thread, and the picture
//   decoding calls (SDL_IOFromConstMem, SDL_CloseIO, IMG_Load_IO,
//   IMG_LoadTyped_IO and SDL_DestroySurface of a surface no other thread
//   uses), which cover worker threads may call; only the main thread makes textures of the surfaces.
//   Such a thread calls SDL_CleanupTLS before it ends, which frees what SDL
//   keeps per thread (its error text).
// - Entry: platform/sdl_app_main.cpp owns main(). It calls SDL_AppInit once,
//   then per pass every pending event through SDL_AppEvent followed by one
//   SDL_AppIterate, until a callback returns SUCCESS or FAILURE; then
//   SDL_AppQuit (also after a failed SDL_AppInit). The exit code is 1 after
//   FAILURE and 0 otherwise.
// - SIGTERM and SIGINT are not a user closing the window: they arrive as one
//   SDL_EVENT_TERMINATING event.
// - Windows, renderers, textures, fonts, tracks and surfaces are owned by the
//   caller from their create call to their destroy call.
// - Returned strings (SDL_GetError, event texts) stay valid until the next
//   call of the same kind.
// - Mixer: float32 device, gains above 1.0 allowed, the post-mix callback sees
//   float samples. The device is opened at exactly the requested rate or not
//   at all, so the rate it reports is the rate it really runs at.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sdl3 {

using Uint8 = std::uint8_t;
using Uint16 = std::uint16_t;
using Uint32 = std::uint32_t;
using Uint64 = std::uint64_t;
using Sint64 = std::int64_t;

enum SDL_AppResult { SDL_APP_CONTINUE = 0, SDL_APP_SUCCESS = 1, SDL_APP_FAILURE = 2 };

// ---- init, errors, time ---------------------------------------------------
using SDL_InitFlags = Uint32;
inline constexpr SDL_InitFlags SDL_INIT_AUDIO = 0x00000010u;
inline constexpr SDL_InitFlags SDL_INIT_VIDEO = 0x00000020u;

bool SDL_Init(SDL_InitFlags flags);
void SDL_Quit();
const char* SDL_GetError();
bool SDL_SetError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool SDL_SetHint(const char* name, const char* value);
Uint64 SDL_GetTicks();
void SDL_Delay(Uint32 ms);

// ---- events -----------------------------------------------------------------
enum SDL_EventType : Uint32 {
  SDL_EVENT_FIRST = 0,
  SDL_EVENT_QUIT = 0x100,
  SDL_EVENT_TERMINATING,
  SDL_EVENT_WINDOW_SHOWN = 0x202,
  SDL_EVENT_WINDOW_HIDDEN,
  SDL_EVENT_WINDOW_EXPOSED,
  SDL_EVENT_WINDOW_MOVED,
  SDL_EVENT_WINDOW_RESIZED,
  SDL_EVENT_WINDOW_MINIMIZED = 0x209,
  SDL_EVENT_WINDOW_MAXIMIZED,
  SDL_EVENT_WINDOW_RESTORED,
  SDL_EVENT_WINDOW_MOUSE_ENTER,
  SDL_EVENT_WINDOW_MOUSE_LEAVE,
  SDL_EVENT_WINDOW_FOCUS_GAINED,
  SDL_EVENT_WINDOW_FOCUS_LOST,
  SDL_EVENT_WINDOW_CLOSE_REQUESTED,
  SDL_EVENT_KEY_DOWN = 0x300,
  SDL_EVENT_KEY_UP,
  SDL_EVENT_TEXT_EDITING,
  SDL_EVENT_TEXT_INPUT,
  SDL_EVENT_MOUSE_MOTION = 0x400,
  SDL_EVENT_MOUSE_BUTTON_DOWN,
  SDL_EVENT_MOUSE_BUTTON_UP,
  SDL_EVENT_MOUSE_WHEEL,
  SDL_EVENT_AUDIO_DEVICE_ADDED = 0x1100,
  SDL_EVENT_AUDIO_DEVICE_REMOVED,
  SDL_EVENT_DROP_FILE = 0x1000,
  SDL_EVENT_DROP_TEXT,
  SDL_EVENT_DROP_BEGIN,
  SDL_EVENT_DROP_COMPLETE,
  SDL_EVENT_USER = 0x8000,
};

// Key codes and modifiers keep SDL's numeric values (letters are their
// lower-case ASCII code; other keys carry the scancode mask).
using SDL_Keycode = Uint32;
using SDL_Scancode = Uint32;
using SDL_Keymod = Uint16;
inline constexpr SDL_Keycode SDLK_SCANCODE_MASK = 1u << 30;
// SDL's scancode numbers (the USB HID usage ids) of the keys the panes use.
inline constexpr SDL_Scancode SDL_SCANCODE_A = 4, SDL_SCANCODE_C = 6, SDL_SCANCODE_D = 7, SDL_SCANCODE_H = 11, SDL_SCANCODE_K = 14,
                              SDL_SCANCODE_L = 15, SDL_SCANCODE_O = 18, SDL_SCANCODE_M = 16,
                              SDL_SCANCODE_P = 19, SDL_SCANCODE_RETURN = 40, SDL_SCANCODE_ESCAPE = 41,
                              SDL_SCANCODE_TAB = 43, SDL_SCANCODE_SPACE = 44, SDL_SCANCODE_RIGHT = 79,
                              SDL_SCANCODE_LEFT = 80, SDL_SCANCODE_DOWN = 81, SDL_SCANCODE_UP = 82,
                              SDL_SCANCODE_KP_ENTER = 88;
inline constexpr SDL_Keycode SDLK_RETURN = 0x0du;
inline constexpr SDL_Keycode SDLK_ESCAPE = 0x1bu;
inline constexpr SDL_Keycode SDLK_BACKSPACE = 0x08u;
inline constexpr SDL_Keycode SDLK_TAB = 0x09u;
inline constexpr SDL_Keycode SDLK_SPACE = 0x20u;
inline constexpr SDL_Keycode SDLK_RIGHT = 79u | SDLK_SCANCODE_MASK;
inline constexpr SDL_Keycode SDLK_LEFT = 80u | SDLK_SCANCODE_MASK;
inline constexpr SDL_Keycode SDLK_DOWN = 81u | SDLK_SCANCODE_MASK;
inline constexpr SDL_Keycode SDLK_UP = 82u | SDLK_SCANCODE_MASK;
inline constexpr SDL_Keymod SDL_KMOD_LSHIFT = 0x0001, SDL_KMOD_RSHIFT = 0x0002;
inline constexpr SDL_Keymod SDL_KMOD_LCTRL = 0x0040, SDL_KMOD_RCTRL = 0x0080;
inline constexpr SDL_Keymod SDL_KMOD_LALT = 0x0100, SDL_KMOD_RALT = 0x0200;
inline constexpr SDL_Keymod SDL_KMOD_SHIFT = SDL_KMOD_LSHIFT | SDL_KMOD_RSHIFT;
inline constexpr SDL_Keymod SDL_KMOD_CTRL = SDL_KMOD_LCTRL | SDL_KMOD_RCTRL;
inline constexpr SDL_Keymod SDL_KMOD_ALT = SDL_KMOD_LALT | SDL_KMOD_RALT;

using SDL_WindowID = Uint32;

struct SDL_CommonEvent {
  Uint32 type;
  Uint64 timestamp;
};
struct SDL_WindowEvent {
  Uint32 type;
  Uint64 timestamp;
  SDL_WindowID windowID;
  int data1, data2;
};
struct SDL_KeyboardEvent {
  Uint32 type;
  Uint64 timestamp;
  SDL_WindowID windowID;
  SDL_Scancode scancode;
  SDL_Keycode key;
  SDL_Keymod mod;
  bool down;
  bool repeat;
};
struct SDL_TextInputEvent {
  Uint32 type;
  Uint64 timestamp;
  SDL_WindowID windowID;
  const char* text;
};
struct SDL_TextEditingEvent {
  Uint32 type;
  Uint64 timestamp;
  SDL_WindowID windowID;
  const char* text;
  int start, length;
};
struct SDL_MouseMotionEvent {
  Uint32 type;
  Uint64 timestamp;
  SDL_WindowID windowID;
  Uint32 state;
  float x, y, xrel, yrel;
};
struct SDL_MouseButtonEvent {
  Uint32 type;
  Uint64 timestamp;
  SDL_WindowID windowID;
  Uint8 button;
  bool down;
  Uint8 clicks;
  float x, y;
};
struct SDL_MouseWheelEvent {
  Uint32 type;
  Uint64 timestamp;
  SDL_WindowID windowID;
  float x, y;
  float mouse_x, mouse_y;
};
struct SDL_DropEvent {
  Uint32 type;
  Uint64 timestamp;
  SDL_WindowID windowID;
  float x, y;
  const char* source;
  const char* data;  // the file path of SDL_EVENT_DROP_FILE, UTF-8
};
struct SDL_AudioDeviceEvent {
  Uint32 type;
  Uint64 timestamp;
  Uint32 which;  // the device's id (0 when the adapter cannot name it)
  bool recording;
};
struct SDL_UserEvent {
  Uint32 type;
  Uint64 timestamp;
  SDL_WindowID windowID;
  int code;
  void* data1;
  void* data2;
};
union SDL_Event {
  Uint32 type;
  SDL_CommonEvent common;
  SDL_WindowEvent window;
  SDL_KeyboardEvent key;
  SDL_TextInputEvent text;
  SDL_TextEditingEvent edit;
  SDL_MouseMotionEvent motion;
  SDL_MouseButtonEvent button;
  SDL_MouseWheelEvent wheel;
  SDL_DropEvent drop;
  SDL_AudioDeviceEvent adevice;
  SDL_UserEvent user;
  Uint8 padding[128];
};
inline constexpr Uint8 SDL_BUTTON_LEFT = 1, SDL_BUTTON_MIDDLE = 2, SDL_BUTTON_RIGHT = 3;

bool SDL_PollEvent(SDL_Event* event);
bool SDL_PushEvent(SDL_Event* event);

// ---- windows ------------------------------------------------------------------
struct SDL_Window;
using SDL_WindowFlags = Uint64;
inline constexpr SDL_WindowFlags SDL_WINDOW_HIDDEN = 0x0000000000000008ull;
inline constexpr SDL_WindowFlags SDL_WINDOW_BORDERLESS = 0x0000000000000010ull;
inline constexpr SDL_WindowFlags SDL_WINDOW_RESIZABLE = 0x0000000000000020ull;
inline constexpr SDL_WindowFlags SDL_WINDOW_ALWAYS_ON_TOP = 0x0000000000010000ull;
inline constexpr SDL_WindowFlags SDL_WINDOW_UTILITY = 0x0000000000020000ull;
inline constexpr SDL_WindowFlags SDL_WINDOW_NOT_FOCUSABLE = 0x0000000080000000ull;
inline constexpr int SDL_WINDOWPOS_CENTERED = 0x2FFF0000;

SDL_Window* SDL_CreateWindow(const char* title, int w, int h, SDL_WindowFlags flags);
void SDL_DestroyWindow(SDL_Window* window);
SDL_WindowID SDL_GetWindowID(SDL_Window* window);
bool SDL_ShowWindow(SDL_Window* window);
bool SDL_RaiseWindow(SDL_Window* window);
bool SDL_RestoreWindow(SDL_Window* window);
bool SDL_SetWindowPosition(SDL_Window* window, int x, int y);
bool SDL_SetWindowSize(SDL_Window* window, int w, int h);
bool SDL_SetWindowTitle(SDL_Window* window, const char* title);
bool SDL_GetWindowSize(SDL_Window* window, int* w, int* h);
bool SDL_SetWindowAlwaysOnTop(SDL_Window* window, bool on_top);
bool SDL_StartTextInput(SDL_Window* window);
bool SDL_StopTextInput(SDL_Window* window);
bool SDL_TextInputActive(SDL_Window* window);

// ---- message boxes ----------------------------------------------------------
using SDL_MessageBoxFlags = Uint32;
inline constexpr SDL_MessageBoxFlags SDL_MESSAGEBOX_ERROR = 0x10, SDL_MESSAGEBOX_WARNING = 0x20,
                                     SDL_MESSAGEBOX_INFORMATION = 0x40;
inline constexpr Uint32 SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT = 0x1,
                        SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT = 0x2;
struct SDL_MessageBoxButtonData {
  Uint32 flags;
  int buttonID;
  const char* text;
};
struct SDL_MessageBoxData {
  SDL_MessageBoxFlags flags;
  SDL_Window* window;
  const char* title;
  const char* message;
  int numbuttons;
  const SDL_MessageBoxButtonData* buttons;
};
// Neither shows SDL's own box: on X11 SDL draws it from a forked copy of the
// program and the caller waits until it is closed. Unless a hook or
// SONAVEIL_MESSAGEBOX_ANSWER answers (below), both fail at once with an
// error; the program asks in its own window instead
// (SDL_MessageBoxHasDesktop tells whether there is one to show).
bool SDL_ShowMessageBox(const SDL_MessageBoxData* data, int* buttonid);
bool SDL_ShowSimpleMessageBox(SDL_MessageBoxFlags flags, const char* title, const char* message,
                              SDL_Window* window);
// Boxes answered without a desktop (tests, headless runs): while a hook is
// set, every box goes to it instead of the screen and its result is the
// button pressed; without a hook, SONAVEIL_MESSAGEBOX_ANSWER (a button id)
// answers every box. Either way the box is logged, never shown, and the
// call returns at once.
using SDL_MessageBoxAnswerHook = int (*)(const SDL_MessageBoxData* data, void* userdata);
void SDL_SetMessageBoxAnswerHook(SDL_MessageBoxAnswerHook hook, void* userdata);
// True when a box is neither answered by a hook or SONAVEIL_MESSAGEBOX_ANSWER
// nor impossible: a desktop is there to show the program's window on.
bool SDL_MessageBoxHasDesktop();

// ---- rendering ----------------------------------------------------------------
struct SDL_Renderer;
struct SDL_Texture;
// Pixels live inside the adapter; w and h are public as in SDL3.
struct SDL_Surface {
  int w, h;
  void* impl;
};
struct SDL_FRect {
  float x, y, w, h;
};
struct SDL_Color {
  Uint8 r, g, b, a;
};
enum SDL_BlendMode : Uint32 { SDL_BLENDMODE_NONE = 0, SDL_BLENDMODE_BLEND = 1, SDL_BLENDMODE_ADD = 2 };

// name "software" draws into the window's own framebuffer (on X11 a
// shared-memory image) and loads no OpenGL: SDL is told not to put that
// framebuffer on a GPU texture, unless the environment asks otherwise.
SDL_Renderer* SDL_CreateRenderer(SDL_Window* window, const char* name);
void SDL_DestroyRenderer(SDL_Renderer* renderer);
bool SDL_SetRenderDrawColor(SDL_Renderer* r, Uint8 red, Uint8 green, Uint8 blue, Uint8 alpha);
bool SDL_SetRenderDrawBlendMode(SDL_Renderer* r, SDL_BlendMode mode);
bool SDL_RenderClear(SDL_Renderer* r);
bool SDL_RenderFillRect(SDL_Renderer* r, const SDL_FRect* rect);
bool SDL_RenderTexture(SDL_Renderer* r, SDL_Texture* tex, const SDL_FRect* src, const SDL_FRect* dst);
bool SDL_RenderPresent(SDL_Renderer* r);
struct SDL_Rect {
  int x, y, w, h;
};
// Copies `rect` (nullptr: all) of the current render target; the caller
// destroys the surface.
SDL_Surface* SDL_RenderReadPixels(SDL_Renderer* r, const SDL_Rect* rect);
SDL_Texture* SDL_CreateTextureFromSurface(SDL_Renderer* r, SDL_Surface* surface);
void SDL_DestroyTexture(SDL_Texture* tex);
bool SDL_GetTextureSize(SDL_Texture* tex, float* w, float* h);
void SDL_DestroySurface(SDL_Surface* surface);

// ---- memory streams and images ------------------------------------------------
struct SDL_IOStream;
SDL_IOStream* SDL_IOFromConstMem(const void* mem, size_t size);
bool SDL_CloseIO(SDL_IOStream* io);
SDL_Surface* IMG_Load(const char* path);
SDL_Surface* IMG_Load_IO(SDL_IOStream* src, bool closeio);
// Decodes with the one decoder of `type` (SDL_image's names: "PNG", "JPG"...).
SDL_Surface* IMG_LoadTyped_IO(SDL_IOStream* src, bool closeio, const char* type);
SDL_Texture* IMG_LoadTexture(SDL_Renderer* r, const char* path);
bool IMG_SavePNG(SDL_Surface* surface, const char* path);
bool SDL_SaveBMP(SDL_Surface* surface, const char* path);
// Frees SDL's per-thread data of the calling thread (a worker that decoded).
void SDL_CleanupTLS();

// ---- fonts --------------------------------------------------------------------
struct TTF_Font;
bool TTF_Init();
void TTF_Quit();
TTF_Font* TTF_OpenFont(const char* path, float ptsize);
void TTF_CloseFont(TTF_Font* font);
// One face only: mixed scripts are cut into runs by the text layer
// (ui/ui_text.h), which renders each run with a face that has it.
SDL_Surface* TTF_RenderText_Blended(TTF_Font* font, const char* text, size_t length, SDL_Color fg);
bool TTF_GetStringSize(TTF_Font* font, const char* text, size_t length, int* w, int* h);

// ---- pixels, text faces and covers (the user interface) ----------------------
//
// Surfaces here are CPU memory and may be made on any thread; textures belong
// to their renderer and are made, changed and destroyed on the main thread.
enum SDL_PixelFormat : Uint32 {
  SDL_PIXELFORMAT_UNKNOWN = 0,
  SDL_PIXELFORMAT_ARGB8888 = 0x16362004u,  // packed 32-bit, A in the top byte
  SDL_PIXELFORMAT_ABGR8888 = 0x16762004u,  // packed 32-bit: bytes R, G, B, A in memory
};
enum SDL_TextureAccess { SDL_TEXTUREACCESS_STATIC = 0, SDL_TEXTUREACCESS_STREAMING = 1 };
enum SDL_ScaleMode { SDL_SCALEMODE_NEAREST = 0, SDL_SCALEMODE_LINEAR = 1 };

SDL_Texture* SDL_CreateTexture(SDL_Renderer* r, SDL_PixelFormat format, SDL_TextureAccess access, int w, int h);
// `rect` nullptr: the whole texture. `pitch` in bytes.
bool SDL_UpdateTexture(SDL_Texture* tex, const SDL_Rect* rect, const void* pixels, int pitch);
// A streaming texture's pixels to write (`rect` nullptr: all of it) until
// SDL_UnlockTexture, which makes them its new content.
bool SDL_LockTexture(SDL_Texture* tex, const SDL_Rect* rect, void** pixels, int* pitch);
void SDL_UnlockTexture(SDL_Texture* tex);
bool SDL_SetTextureBlendMode(SDL_Texture* tex, SDL_BlendMode mode);
bool SDL_SetTextureScaleMode(SDL_Texture* tex, SDL_ScaleMode mode);
bool SDL_SetTextureColorMod(SDL_Texture* tex, Uint8 r, Uint8 g, Uint8 b);
bool SDL_SetTextureAlphaMod(SDL_Texture* tex, Uint8 alpha);
// nullptr removes the clip.
bool SDL_SetRenderClipRect(SDL_Renderer* r, const SDL_Rect* rect);
// The clip in force (w and h 0: none), relative to the viewport.
bool SDL_GetRenderClipRect(SDL_Renderer* r, SDL_Rect* rect);
// The largest texture side the renderer takes (SDL3 reads it from the
// renderer's properties); 0 when the renderer states no limit.
int SDL_GetRenderMaxTextureSize(SDL_Renderer* r);

// A zero-filled (fully transparent) surface; the caller destroys it.
SDL_Surface* SDL_CreateSurface(int w, int h, SDL_PixelFormat format);
bool SDL_SetSurfaceBlendMode(SDL_Surface* s, SDL_BlendMode mode);
// `dstrect` gives the position only (no scaling); nullptr rects mean whole / origin.
bool SDL_BlitSurface(SDL_Surface* src, const SDL_Rect* srcrect, SDL_Surface* dst, const SDL_Rect* dstrect);
// A new surface of w x h holding `s` resampled; the caller destroys it.
SDL_Surface* SDL_ScaleSurface(SDL_Surface* s, int w, int h, SDL_ScaleMode mode);
bool SDL_ReadSurfacePixel(SDL_Surface* s, int x, int y, Uint8* r, Uint8* g, Uint8* b, Uint8* a);
bool SDL_WriteSurfacePixel(SDL_Surface* s, int x, int y, Uint8 r, Uint8 g, Uint8 b, Uint8 a);
bool IMG_SaveJPG(SDL_Surface* surface, const char* path, int quality);

// Face `face` of a font file (a .ttc holds several; 0 is the first). SDL3_ttf
// takes the face number as a creation property; this is that call.
TTF_Font* TTF_OpenFontFace(const char* path, float ptsize, long face);
bool TTF_FontHasGlyph(TTF_Font* font, Uint32 ch);
int TTF_GetFontAscent(TTF_Font* font);
int TTF_GetFontHeight(TTF_Font* font);

// ---- the player window: rotation, viewport, pointer, caption -----------------
//
// Textures are tracked from their create call to their destroy call (or the
// destruction of their renderer): a texture that is no longer live is never
// drawn, changed or destroyed again; those calls fail with an error instead.
struct SDL_Point {
  int x, y;
};
struct SDL_FPoint {
  float x, y;
};
enum SDL_FlipMode { SDL_FLIP_NONE = 0, SDL_FLIP_HORIZONTAL = 1, SDL_FLIP_VERTICAL = 2 };
// `angle` in degrees clockwise about `center` (nullptr: the middle of dst).
bool SDL_RenderTextureRotated(SDL_Renderer* r, SDL_Texture* tex, const SDL_FRect* src, const SDL_FRect* dst,
                              double angle, const SDL_FPoint* center, SDL_FlipMode flip);
// Drawing coordinates (and the clip rectangle and pixel reads) become
// relative to `rect`; nullptr: the whole target.
bool SDL_SetRenderViewport(SDL_Renderer* r, const SDL_Rect* rect);
// True while `tex` is live (made and not yet destroyed).
bool SDL_TextureIsLive(const SDL_Texture* tex);
// Live textures of all renderers.
int SDL_AdapterLiveTextureCount();

// ---- drawing only what changed ----------------------------------------------
//
// A draw record of one renderer (main thread): while it runs, every drawing
// call (clear, fill, texture copy, turned copy) is folded, with the state it
// is drawn in (colour, blend mode, viewport, clip, the texture's content and
// modulation), into a hash, and the box it may touch (viewport pixels, cut to
// the clip and the viewport, a pixel of margin) into an extent. A texture's
// content is new when it is made and at every SDL_UpdateTexture. In
// SDL_ADAPTER_RECORD_ONLY the calls draw nothing; state calls still apply.
enum SDL_AdapterRecordMode { SDL_ADAPTER_RECORD_OFF = 0, SDL_ADAPTER_RECORD_ONLY, SDL_ADAPTER_RECORD_AND_DRAW };
struct SDL_AdapterRecord {
  Uint64 hash;
  int draws;           // drawing calls recorded
  SDL_Rect extent;     // w 0: nothing touched
  SDL_Rect opaque;     // the largest box one call drew without blending (w 0: none)
};
// Starts a new record of `r` (OFF ends recording).
void SDL_AdapterRecordDraws(SDL_Renderer* r, SDL_AdapterRecordMode mode);
// What was recorded since the start or the last take; the next one starts
// empty in the same mode.
SDL_AdapterRecord SDL_AdapterTakeRecord(SDL_Renderer* r);
// True when what `r` draws stays in the window's framebuffer between frames
// (the software renderer), so a frame may redraw only some rectangles.
bool SDL_AdapterRenderKeepsFrame(SDL_Renderer* r);
// Presents only `rects` (window pixels) of the window's framebuffer; a
// renderer that does not keep its frame presents the whole frame.
bool SDL_AdapterRenderPresentRects(SDL_Renderer* r, const SDL_Rect* rects, int n);

using SDL_MouseButtonFlags = Uint32;
// The pointer in window pixels of the window that has the mouse focus, and
// the buttons held.
SDL_MouseButtonFlags SDL_GetMouseState(float* x, float* y);
SDL_Window* SDL_GetMouseFocus();
void SDL_PumpEvents();

enum SDL_HitTestResult {
  SDL_HITTEST_NORMAL = 0,
  SDL_HITTEST_DRAGGABLE,
  SDL_HITTEST_RESIZE_TOPLEFT,
  SDL_HITTEST_RESIZE_TOP,
  SDL_HITTEST_RESIZE_TOPRIGHT,
  SDL_HITTEST_RESIZE_RIGHT,
  SDL_HITTEST_RESIZE_BOTTOMRIGHT,
  SDL_HITTEST_RESIZE_BOTTOM,
  SDL_HITTEST_RESIZE_BOTTOMLEFT,
  SDL_HITTEST_RESIZE_LEFT,
};
// Asked by the window system (on the main thread, while events are pumped)
// what a press at `area` (window pixels) does: drag or resize the window, or
// reach the program as a normal press.
using SDL_HitTest = SDL_HitTestResult (*)(SDL_Window* win, const SDL_Point* area, void* data);
// False when the video driver has no hit testing (then presses all arrive as
// normal presses). nullptr removes the callback.
bool SDL_SetWindowHitTest(SDL_Window* window, SDL_HitTest callback, void* data);
bool SDL_SetWindowResizable(SDL_Window* window, bool resizable);
bool SDL_SetWindowMinimumSize(SDL_Window* window, int min_w, int min_h);

// ---- audio mixer ----------------------------------------------------------------
using SDL_AudioDeviceID = Uint32;
inline constexpr SDL_AudioDeviceID SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK = 0xFFFFFFFFu;
enum SDL_AudioFormat : Uint32 { SDL_AUDIO_UNKNOWN = 0, SDL_AUDIO_S16 = 0x8010u, SDL_AUDIO_S32 = 0x8020u,
                                SDL_AUDIO_F32 = 0x8120u };
struct SDL_AudioSpec {
  SDL_AudioFormat format;
  int channels;
  int freq;
};

struct MIX_Mixer;
struct MIX_Track;
struct MIX_Audio;
// Called on the audio thread with the whole mixed block; `samples` counts floats.
using MIX_PostMixCallback = void (*)(void* userdata, MIX_Mixer* mixer, const SDL_AudioSpec* spec,
                                     float* pcm, int samples);

bool MIX_Init();
void MIX_Quit();
// spec == nullptr: the device's own default format. Otherwise float32 at
// exactly spec->freq and spec->channels, or nullptr when the device cannot.
MIX_Mixer* MIX_CreateMixerDevice(SDL_AudioDeviceID devid, const SDL_AudioSpec* spec);
void MIX_DestroyMixer(MIX_Mixer* mixer);
bool MIX_GetMixerFormat(MIX_Mixer* mixer, SDL_AudioSpec* spec);
bool MIX_SetPostMixCallback(MIX_Mixer* mixer, MIX_PostMixCallback cb, void* userdata);
bool MIX_SetMasterGain(MIX_Mixer* mixer, float gain);
float MIX_GetMasterGain(MIX_Mixer* mixer);
// A resting device is closed: SDL's audio thread is gone, no mix and no
// post-mix callback runs, the device plays nothing. Ending the rest reopens
// it at the same format on the same device, before its first block; false
// when it cannot (SDL_GetError says why, the log has it; not tried again for
// a second). A stream of the default device ends the rest by itself:
// resuming it at once (the resume fails when the device does not reopen),
// opening it at the next resume, mixer call or frame-loop wait. While one
// plays the device does not rest (false). Main thread.
bool MIX_SetDeviceResting(MIX_Mixer* mixer, bool rest);
bool MIX_DeviceResting(MIX_Mixer* mixer);
bool MIX_PauseAllTracks(MIX_Mixer* mixer);
bool MIX_ResumeAllTracks(MIX_Mixer* mixer);
MIX_Track* MIX_CreateTrack(MIX_Mixer* mixer);
void MIX_DestroyTrack(MIX_Track* track);
bool MIX_SetTrackGain(MIX_Track* track, float gain);
float MIX_GetTrackGain(MIX_Track* track);
bool MIX_StopTrack(MIX_Track* track, Sint64 fade_out_frames);
bool MIX_TrackPlaying(MIX_Track* track);

// ---- audio streams ----------------------------------------------------------
//
// Playback devices and the streams that play on them, as SDL3 has them.
// SDL_GetAudioPlaybackDevices lists SDL's own devices, then the adapter's
// virtual ones (SONAVEIL_SDL_VIRTUAL_DEVICES: "Name,rate=R,channels=C,
// speed=S,file=PATH" separated by ';' - a device on its own clock, S times
// real time, that writes what it plays to PATH as float frames; for tests).
// A name keeps its id for the whole run; the array is freed with SDL_free.
//
// A stream plays on the device it was opened for. On the default device
// while the mixer device is open, its audio is added to the mixer's output
// after its post-mix callback, so the device carries both. On any other
// device, or without a mixer, the first stream opens the device at its own
// format and the last one closes it. A stream whose format equals the
// device's passes its samples through untouched; any other is converted to
// the device's float format, its rate by libsoxr's very-high-quality
// resampler. The callback runs on the device's audio thread, asking for
// `additional_amount` more bytes in the stream's format; it answers with
// SDL_PutAudioStreamData. Streams start paused.
SDL_AudioDeviceID* SDL_GetAudioPlaybackDevices(int* count);
// The device's name, valid until the next call; NULL for an unknown id.
const char* SDL_GetAudioDeviceName(SDL_AudioDeviceID devid);
void SDL_free(void* mem);
struct SDL_AudioStream;
using SDL_AudioStreamCallback = void (*)(void* userdata, SDL_AudioStream* stream, int additional_amount,
                                         int total_amount);
SDL_AudioStream* SDL_OpenAudioDeviceStream(SDL_AudioDeviceID devid, const SDL_AudioSpec* spec,
                                           SDL_AudioStreamCallback callback, void* userdata);
void SDL_DestroyAudioStream(SDL_AudioStream* stream);
bool SDL_PauseAudioStreamDevice(SDL_AudioStream* stream);
bool SDL_ResumeAudioStreamDevice(SDL_AudioStream* stream);
bool SDL_AudioStreamDevicePaused(SDL_AudioStream* stream);
bool SDL_PutAudioStreamData(SDL_AudioStream* stream, const void* buf, int len);
// Bytes queued in the stream (converted or not, the resampler's delay
// included), in the stream's own format.
int SDL_GetAudioStreamQueued(SDL_AudioStream* stream);
bool SDL_ClearAudioStream(SDL_AudioStream* stream);
bool SDL_LockAudioStream(SDL_AudioStream* stream);
bool SDL_UnlockAudioStream(SDL_AudioStream* stream);
// The format a playback device runs at (the default one: the mixer's while
// it is open); `sample_frames` gets the device buffer size in frames.
bool SDL_GetAudioDeviceFormat(SDL_AudioDeviceID devid, SDL_AudioSpec* spec, int* sample_frames);

// Entry support: routes SIGTERM/SIGINT into SDL_EVENT_TERMINATING. Called
// by platform/sdl_app_main.cpp before anything else of the program runs (and
// again from main; it is idempotent).
void SDL_AdapterInstallTerminateHandlers();
// Waits up to timeout_ms for a SIGTERM/SIGINT (at once when one came
// already); true once one has come. Any thread: the core's watcher uses it
// to stop work the main thread may be stuck in.
bool SDL_AdapterWaitTerminate(int timeout_ms);
// The frame loop's sleep: returns once an event is queued, SDL_AdapterWake
// was called, a terminate signal came, or `timeout_ms` passed, whichever is
// first. On X11 it wakes for the window's own events; on the other video
// drivers for the events pushed through SDL_PushEvent (and at the timeout
// for those SDL queues itself). Main thread.
void SDL_AdapterWaitEvent(SDL_Window* window, int timeout_ms);
// Ends the current or the next SDL_AdapterWaitEvent early. Any thread.
void SDL_AdapterWake();

}  // namespace sdl3

// The application callbacks the program defines (global namespace).
sdl3::SDL_AppResult SDL_AppInit(void** appstate, int argc, char** argv);
sdl3::SDL_AppResult SDL_AppIterate(void* appstate);
sdl3::SDL_AppResult SDL_AppEvent(void* appstate, sdl3::SDL_Event* event);
void SDL_AppQuit(void* appstate, sdl3::SDL_AppResult result);

#ifndef SONAVEIL_SDL_ADAPTER_IMPL
using namespace sdl3;
#endif
