// The application callbacks: start-up, one frame, events, teardown.
#include "core/window_question.h"
#include "core/airplay_playback.h"
#include "core/app_paths.h"
#include "core/bridge_probe.h"
#include "core/config_actions.h"
#include "core/dlna_playback.h"
#include "core/event_dispatch.h"
#include "core/key_commands.h"
#include "core/load_pipeline.h"
#include "core/output_endpoints.h"
#include "core/open_dialogs.h"
#include "core/self_tests.h"
#include "core/player_window.h"
#include "core/vidovod_odoriz.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/crash_report.h"
#include "base/main_wake.h"
#include "base/process_log.h"
#include "base/viz_ring.h"
#include "core/quit_watchdog.h"
#include "core/side_panes.h"
#include "core/web_bridge.h"
#include "dsp/hq_dac_upsample.h"
#include "engine/ffmpeg_player.h"
#include "output/asio_output.h"
#include "output/wasapi_exclusive.h"
#include "platform/asio_catalogue.h"
#include "platform/single_instance.h"
#include "ui/now_playing.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"
#include "ui/window_caption.h"

AppContext* g_ctx = nullptr;

// The record lives for the whole process and is never freed; this keeps it
// reachable after the teardown clears g_ctx.
AppContext* g_ctx_record = nullptr;

// The splash image, compiled into the program from assets/photo/app_icon.png.
extern const unsigned char g_app_icon_png[];
extern const unsigned g_app_icon_png_size;

namespace {

const char* const kVersion = "0.1.0";
// The windows draw in software into their own framebuffers: a window this
// size costs less so than through a software OpenGL, and no GL is loaded.
const char* const kWindowRenderer = "software";

int s_startup_output_dev = -1;
int g_crash_selftest = 0;

SDL_Window* g_splash_win = nullptr;
SDL_Renderer* g_splash_ren = nullptr;
SDL_Texture* g_splash_tex = nullptr;
SDL_Texture* g_splash_vtex = nullptr;
Uint64 g_splash_t0 = 0;

// Frame-loop state (main thread).
int s_autoload_done = 0;
// The exit question was answered Yes in the window: the next frame ends the run.
int s_exit_confirmed = 0;

int splash_hold_ms() {
  const char* v = std::getenv("SONAVEIL_SPLASH_MS");
  if (v && *v) {
    int ms = std::atoi(v);
    if (ms >= 0) return ms;
  }
  return 3000;
}

void splash_show() {
  SDL_IOStream* io = SDL_IOFromConstMem(g_app_icon_png, g_app_icon_png_size);
  if (!io || g_app_icon_png_size == 0) {
    write_logf("[SPLASH] icon source unavailable (%s) - splash skipped", "no embedded image");
    return;
  }
  write_logf("[SPLASH] icon from embedded RCDATA IDR_APP_ICON (%u bytes)", g_app_icon_png_size);
  g_splash_win = SDL_CreateWindow("Sonaveil", 350, 350,
                                  SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_NOT_FOCUSABLE |
                                      SDL_WINDOW_HIDDEN);
  if (!g_splash_win) {
    write_logf("[SPLASH] window failed: %s - splash skipped", SDL_GetError());
    SDL_CloseIO(io);
    return;
  }
  SDL_SetWindowPosition(g_splash_win, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  g_splash_ren = SDL_CreateRenderer(g_splash_win, kWindowRenderer);
  if (!g_splash_ren) {
    write_logf("[SPLASH] renderer failed: %s - splash skipped", SDL_GetError());
    SDL_CloseIO(io);
    SDL_DestroyWindow(g_splash_win);
    g_splash_win = nullptr;
    return;
  }
  SDL_Surface* img = IMG_Load_IO(io, true);
  if (img) {
    g_splash_tex = SDL_CreateTextureFromSurface(g_splash_ren, img);
  }
  if (!g_splash_tex) {
    write_logf("[SPLASH] PNG decode failed: %s - splash skipped", SDL_GetError());
    SDL_DestroySurface(img);
    SDL_DestroyRenderer(g_splash_ren);
    SDL_DestroyWindow(g_splash_win);
    g_splash_ren = nullptr;
    g_splash_win = nullptr;
    return;
  }
  int iw = img->w, ih = img->h;
  SDL_DestroySurface(img);
  SDL_SetRenderDrawColor(g_splash_ren, 10, 10, 14, 255);
  SDL_RenderClear(g_splash_ren);
  if (iw > 0 && ih > 0) {
    float s = std::min(350.0f / (float)iw, 350.0f / (float)ih);
    float w = (float)iw * s, h = (float)ih * s;
    SDL_FRect dst{(350.0f - w) / 2.0f, (350.0f - h) / 2.0f, w, h};
    SDL_RenderTexture(g_splash_ren, g_splash_tex, nullptr, &dst);
  }
  // Version text; any failure here only omits it.
  if (TTF_Init()) {
    UiFont* f = UiFont_Open("DejaVu Sans", 18.0f, true, nullptr);
    if (!f) f = UiFont_Open("sans-serif", 18.0f, true, nullptr);
    if (f) {
      char ver[64];
      std::snprintf(ver, sizeof ver, "Ver %s", kVersion);
      if (SDL_Surface* ts = UiText_Render(f, ver, std::strlen(ver), 0, 0, 0)) {
        g_splash_vtex = SDL_CreateTextureFromSurface(g_splash_ren, ts);
        SDL_FRect dst{18.0f, 12.0f, (float)ts->w, (float)ts->h};
        if (g_splash_vtex) SDL_RenderTexture(g_splash_ren, g_splash_vtex, nullptr, &dst);
        SDL_DestroySurface(ts);
      }
      UiFont_Close(f);
    }
  }
  SDL_RenderPresent(g_splash_ren);
  SDL_ShowWindow(g_splash_win);
  g_splash_t0 = SDL_GetTicks();
  write_logf("[SPLASH] showing %dx%d for %d ms", 350, 350, splash_hold_ms());
}

}  // namespace

void splash_wait_and_close() {
  const Uint64 hold = (Uint64)splash_hold_ms();
  for (;;) {
    bool dismissed = false, terminate = false;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) dismissed = true;
      if (e.type == SDL_EVENT_TERMINATING) terminate = true;
    }
    if (terminate) {
      // A terminate signal is for the main loop: hand it back and stop waiting.
      SDL_Event t{};
      t.type = SDL_EVENT_TERMINATING;
      SDL_PushEvent(&t);
      dismissed = true;
    }
    if (dismissed) {
      write_log("[SPLASH] dismissed early (close request)");
      break;
    }
    if (SDL_GetTicks() - g_splash_t0 >= hold) break;
    SDL_Delay(10);
  }
  if (g_splash_vtex) SDL_DestroyTexture(g_splash_vtex);
  if (g_splash_tex) SDL_DestroyTexture(g_splash_tex);
  if (g_splash_ren) SDL_DestroyRenderer(g_splash_ren);
  if (g_splash_win) SDL_DestroyWindow(g_splash_win);
  g_splash_vtex = nullptr;
  g_splash_tex = nullptr;
  g_splash_ren = nullptr;
  g_splash_win = nullptr;
  write_log("[SPLASH] closed, continuing startup");
}

namespace {

// The failure exit of start-up before the state record is published.
SDL_AppResult startup_fail(MIX_Mixer* mixer) {
  if (mixer) MIX_DestroyMixer(mixer);
  MIX_Quit();
  TTF_Quit();
  if (g_splash_win) splash_wait_and_close();
  SDL_Quit();
  ProcessLog_Close();
  return SDL_APP_FAILURE;
}

// The crash self-test must reach the crash report as a real access violation,
// not as a sanitizer's null-pointer report.
__attribute__((no_sanitize("undefined"), noinline)) void selftest_write_to_address_zero() {
  volatile uintptr_t zero = 0;
  *reinterpret_cast<volatile int*>(zero) = 1;
}

MIX_Mixer* open_mixer_ladder() {
  static const int kRates[] = {352800, 192000, 176400, 96000, 48000, 44100};
  for (int rate : kRates) {
    SDL_AudioSpec spec{SDL_AUDIO_F32, 2, rate};
    if (MIX_Mixer* m = MIX_CreateMixerDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec)) return m;
  }
  return MIX_CreateMixerDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, nullptr);
}

}  // namespace

SDL_AppResult SDL_AppInit(void** appstate, int argc, char** argv) {
  // A fresh run (tests run the callbacks more than once in one process).
  s_autoload_done = 0;
  s_exit_confirmed = 0;
  window_question_reset();
  player_window_reset();
  key_commands_reset();
  event_dispatch_reset();
  // Web commands and DLNA requests end the frame loop's sleep.
  MainWake_Install(SDL_AdapterWake);
  // No system timer resolution to raise on Linux: sleeps are already precise.

  // Single instance: a second start asks the running one to show itself.
  int window_got_it = 0;
  int si = SingleInstance_Acquire(app_settings_folder().c_str(), &window_got_it);
  if (si == 0) {
    if (!window_got_it)
      SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, ui_text(UI_LANG_EN, UI_DLG_ALREADY_TITLE),
                               ui_text(UI_LANG_EN, UI_DLG_ALREADY_BODY), nullptr);
    return SDL_APP_FAILURE;
  }

  // Environment, then arguments.
  int log_on = ProcessLog_WantEnabled(argc, argv) ? 1 : 0;
  const char* vx_excl = std::getenv("VX_WASAPI_EXCLUSIVE");
  if (vx_excl && *vx_excl && std::strlen(vx_excl) <= 7 && std::strcmp(vx_excl, "0") != 0)
    s_startup_output_dev = FFP_ROUTE_EXCLUSIVE;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!a) continue;
    if (!std::strcmp(a, "--wasapi-exclusive")) {
      s_startup_output_dev = FFP_ROUTE_EXCLUSIVE;
      FFmpegPlayer_EnableExclusiveMode();
    } else if (!std::strcmp(a, "--selftest-crash")) {
      g_crash_selftest = 1;
    }
  }

  selftest_parse_args(argc, argv);

  // Process log and build fingerprint.
  if (ProcessLog_Open(log_on != 0, app_settings_folder() + "/Sonaveil.log")) {
    write_log("=== Sonaveil started ===");
    build_fingerprint();
    write_logf("[BUILD] %s", build_fingerprint_text());
  }

  CrashReport_Install();
  write_log("[DBG] Custom exception filter installed");
  // The visualiser ring is ready before any output path can write to it.
  VizRing_Init();

  if (g_crash_selftest) {
    build_fingerprint();
    write_logf("[SELFTEST] raising AV on purpose; build=%s", build_fingerprint_text());
    SDL_Delay(300);
    selftest_write_to_address_zero();
  }

  if (!SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO)) {
    write_logf("SDL_Init failed: %s", SDL_GetError());
    return startup_fail(nullptr);
  }

  splash_show();

  if (!TTF_Init()) {
    write_logf("TTF_Init failed: %s", SDL_GetError());
    return startup_fail(nullptr);
  }

  write_log("Vidovod Odoriz starting...");
  if (!MIX_Init()) {
    write_logf("MIX_Init failed: %s", SDL_GetError());
    return startup_fail(nullptr);
  }
  MIX_Mixer* mixer = open_mixer_ladder();
  if (!mixer) {
    write_logf("Failed to create mixer: %s", SDL_GetError());
    return startup_fail(nullptr);
  }
  SDL_AudioSpec got{};
  int mixer_rate = MIX_GetMixerFormat(mixer, &got) && got.freq > 0 ? got.freq : 0;
  write_logf("[HiFi] Mixer created at %dHz", mixer_rate);

  AppContext* c = new (std::nothrow) AppContext();
  if (!c) {
    write_log("Failed to allocate context");
    return startup_fail(mixer);
  }
  g_ctx = c;
  g_ctx_record = c;
  c->mixer = mixer;
  c->mixer_rate.store(mixer_rate);
  player_window_cover_cache_init(c);

  c->music_track = MIX_CreateTrack(mixer);
  // The mixer path's own VX DAC engine (AirPlay through the mixer); the
  // hook runs it only once postmix_vx_dac_apply configured it.
  c->hq_dac = HqDac_Create(2);
  if (!c->hq_dac) write_log("[HqDac] mixer-path engine could not be created");
  VizRing_Init();

  // ASIO drivers: the catalogue beside Config.cfg (then the system's). The
  // count decides below whether the saved ASIO route and driver stand.
  AsioCatalogue_SetFolders(app_settings_folder().c_str(), nullptr);
  c->asio_num_drivers = std::max(0, AsioOutput_EnumerateDrivers(c->asio_drivers, kAppAsioDriversMax));
  if (c->asio_num_drivers == 0) {
    write_log("[Config] No ASIO drivers found");
  } else {
    write_logf("[Config] Found %d ASIO driver(s)", c->asio_num_drivers);
    for (int i = 0; i < c->asio_num_drivers; i++) write_logf("[Config]   ASIO[%d]: %s", i, c->asio_drivers[i].name);
  }

  // The file engine; without it local files cannot play, but the player runs.
  c->ffmpeg_player = FFmpegPlayer_Create();
  if (!c->ffmpeg_player) write_log("FFmpegPlayer_Create failed");
  // A terminate signal during a load makes the engine give the load up.
  QuitWatchdog_WatchTerminate([](void* p) { FFmpegPlayer_RequestQuit(static_cast<FFmpegPlayer*>(p)); },
                              c->ffmpeg_player);
  // The engine starts at full volume; the record's volume is what the user sees.
  FFmpegPlayer_SetVolume(c->ffmpeg_player, c->volume.load());
  // The post-mix hook reads the engine: registered once the engine exists.
  mixer_path_attach(c);

  // The AirPlay receiver and the DLNA renderer; senders and control points
  // find the player from here on.
  airplay_startup(c);
  dlna_startup(c);

  // Settings.
  const std::string cfg_path = app_config_path();
  web_console_settings_register();
  player_window_settings_register();
  int cfg_found = config_load(c, cfg_path, c->asio_num_drivers);
  player_window_settings_apply(c);
  write_logf("[Lang] startup: Config.cfg language=%d -> %s", c->language, UI_LANG_NAME[c->language]);
  wasapi_endpoint_resolve_startup(c);
  c->dac_target_sample_rate = config_snap_target_rate(c->dac_target_sample_rate);
  FFmpegPlayer_SetResamplerFilter(c->ffmpeg_player, c->dac_resampler_filter);
  if (c->hq_dac) HqDac_SetFilterPreset(c->hq_dac, c->dac_resampler_filter);
  airplay_apply_settings(c);
  if (!cfg_found) save_config(c);

  // Output override and the exclusive DSD limit.
  if (s_startup_output_dev >= 0) {
    c->dac_output_device = s_startup_output_dev;
    write_logf("[Config] startup output device override -> %d", s_startup_output_dev);
  }
  if (c->dac_output_device == FFP_ROUTE_EXCLUSIVE && c->dac_output_mode == CFG_OUTPUT_SDM && c->dac_sdm_dsd_rate > 128) {
    write_logf("[Config] Exclusive: DSD%d -> DSD128 (705600 Hz unsupported)", c->dac_sdm_dsd_rate);
    c->dac_sdm_dsd_rate = 128;
    c->dac_upsample_ratio = 2;
    FFmpegPlayer_SetUpsampleRatio(c->ffmpeg_player, 2);
    FFmpegPlayer_SetDSDRate(c->ffmpeg_player, 128);
  }
  if (FFmpegPlayer* p = c->ffmpeg_player) {
    FFmpegPlayer_SetOutputDevice(p, c->dac_output_device);
    FFmpegPlayer_SetTargetSampleRate(p, c->dac_target_sample_rate);
    FFmpegPlayer_SetASIODeviceIndex(p, c->dac_asio_driver_idx);
    // The kept processing values seed every track's engine, so the saved
    // settings hold from the first track on, not only after a VX DAC action.
    FFmpegPlayer_SetUpsampleRatio(p, c->dac_upsample_ratio);
    FFmpegPlayer_SetNSOrder(p, c->dac_ns_order);
    FFmpegPlayer_SetDitherType(p, c->dac_dither_type);
    FFmpegPlayer_SetDSDRate(p, c->dac_sdm_dsd_rate);
    FFmpegPlayer_SetSDMModType(p, c->dac_sdm_mod_type);
    FFmpegPlayer_SetHqMode(p, c->dac_output_mode == CFG_OUTPUT_SDM ? FFP_MODE_DSD : FFP_MODE_DIRECT);
  }
  bridge_startup(c, kVersion);

  // Publish; the VX DAC choice always starts off.
  *appstate = c;
  c->user_vx_dac_enabled = 0;
  int old_proc = c->proc_mode.exchange(FFP_MODE_DIRECT);
  if (old_proc != 0)
    write_logf("[VX-Mode] %s: proc_mode %d -> %d (Config=%s, user_choice=%d)", "startup", old_proc, 0,
               c->dac_output_mode == CFG_OUTPUT_SDM ? "SDM(DSD)" : "PCM", 0);
  write_log("Ready - Vidovod Odoriz Initialized");

  // The remote and the library run from here on; neither stops start-up.
  web_console_startup();
  music_library_startup();
  side_panes_startup();

  if (g_splash_win) splash_wait_and_close();

  write_log("Creating window...");
  // Borderless: the window draws its own caption above the 480 x 640 column.
  c->window = SDL_CreateWindow("Sonaveil", kContentW, kContentH + kCaptionH, SDL_WINDOW_BORDERLESS);
  if (!c->window) {
    write_logf("Window creation failed: %s", SDL_GetError());
    return SDL_APP_FAILURE;
  }
  write_log("Window created");
  SDL_StopTextInput(c->window);
  SDL_SetWindowAlwaysOnTop(c->window, true);
  c->renderer = SDL_CreateRenderer(c->window, kWindowRenderer);
  if (!c->renderer) {
    write_logf("Renderer creation failed: %s", SDL_GetError());
    SDL_DestroyWindow(c->window);
    c->window = nullptr;
    return SDL_APP_FAILURE;
  }
  write_log("Renderer created");
  SingleInstance_SetWindowReady(1);
  player_window_open(c);
  return SDL_APP_CONTINUE;
}

// ---- one frame ------------------------------------------------------------------

namespace {

void frame_autoload(AppContext* c) {
  if (s_autoload_done || c->file_selected || !c->current_file.empty()) return;
  s_autoload_done = 1;
  const char* v = std::getenv("VIDOVOD_ODORIZ_AUTOLOAD");
  size_t n = v ? std::strlen(v) : 0;
  if (n == 0) return;
  if (n >= PATH_MAX) {
    write_logf("[DEBUG] Auto-load path refused: %zu bytes is longer than a path can be", n);
    return;
  }
  c->current_file = v;
  playlist_clear(c);
  playlist_append(c, c->current_file);
  local_playlist_begin(c, 0);
  write_logf("[DEBUG] Auto-loading file from env (UTF-8): %s\n", c->current_file.c_str());
}

}  // namespace

SDL_AppResult SDL_AppIterate(void* appstate) {
  AppContext* c = static_cast<AppContext*>(appstate);
  if (!c) return SDL_APP_FAILURE;
  if (s_exit_confirmed) {
    s_exit_confirmed = 0;
    playback_cleanup_before_exit(c);
    return SDL_APP_SUCCESS;
  }

  // A second start asked for the window (the restore message of the platform).
  if (SingleInstance_TakeRestoreRequest() && c->window) {
    write_log("[UI] restore requested by a second instance");
    SDL_RestoreWindow(c->window);
    SDL_RaiseWindow(c->window);
    g_force_redraw = 1;
  }

  bridge_frame(c);
  if (!c->renderer) return SDL_APP_CONTINUE;

  web_service_frame(c);
  frame_autoload(c);

  // DLNA: the renderer's requests, the stream hand-off and what is reported.
  dlna_frame(c);

  // The file engine feeds the visualiser itself while it plays a local track
  // or a DLNA stream; the post-mix hook then leaves it alone.
  {
    FFmpegPlayer* p = c->ffmpeg_player;
    const int pm = c->play_mode.load();
    g_ffmpeg_viz_active = p && FFmpegPlayer_IsLoaded(p) && !c->dsd_file && !g_ziv_active.load() &&
                          ((pm == APP_PLAY_LOCAL && c->music_playing.load()) || (pm == APP_PLAY_DLNA && c->dlna_streaming));
  }

  // The file (re)load pipeline, then the file engine's auto-next.
  if (c->file_selected && !c->current_file.empty()) file_load_pipeline(c);
  if (c->play_mode.load() == APP_PLAY_LOCAL) file_auto_next(c);
  config_flush_pending_reapply(c);
  // AirPlay: the watchdog, the hand-overs, the sender's title and cover.
  airplay_frame(c);
  dsd_sessions_end_of_file(c);

  selftest_frame(c);
  // Mode requests, visualiser, theme, and the redraw when something changed.
  player_window_frame(c);
  mixer_path_rest_frame(c);

  // Sleep until an event, the window's next deadline, or the longest gap
  // between looks at what the other threads publish (web commands, DLNA,
  // end of file). Self-tests step on a clock of their own.
  const int wait = selftest_armed() ? 16 : player_window_wait_ms();
  SDL_AdapterWaitEvent(c->window, std::clamp(wait, 0, kUiIdleWaitMs));
  return SDL_APP_CONTINUE;
}

// ---- exit path ----------------------------------------------------------------------

int confirm_exit_dialog(AppContext* c) {
  if (!c || !c->window) return 0;
  const SDL_MessageBoxButtonData buttons[2] = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "Yes"},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "No"},
  };
  // SDL centres the box on its parent window.
  SDL_MessageBoxData box{SDL_MESSAGEBOX_INFORMATION, c->window, ui_text(c->language, UI_DLG_EXIT_TITLE),
                         ui_text(c->language, UI_DLG_QUIT_BODY), 2, buttons};
  // Answered now (a hook, no desktop) or later in the window, where a Yes
  // ends the run at the next frame.
  s_exit_confirmed = 0;
  const bool now = window_question_ask(c, box, [](AppContext*, int id) { s_exit_confirmed = id == 1 ? 1 : 0; });
  if (!now) return 0;
  const int yes = s_exit_confirmed;
  s_exit_confirmed = 0;
  return yes;
}

void playback_cleanup_before_exit(AppContext* c) {
  write_log("[Exit] Starting playback cleanup before exit...");
  // A chooser still open ends with the player, reaped.
  open_dialog_cancel();
  save_config(c);
  quit_step("cleanup_begin");
  arm_watchdog_once();
  airplay_cleanup_before_exit(c);
  quit_step("cleanup_after_airplay_stop");
  dlna_cleanup_before_exit(c);
  if (c->ffmpeg_player) {
    FFmpegPlayer_Stop(c->ffmpeg_player);
    write_log("[Exit] FFmpegPlayer stopped");
  }
  if (c->music_track) MIX_StopTrack(c->music_track, 0);
  if (c->dsd_dummy_track) {
    MIX_StopTrack(c->dsd_dummy_track, 0);
    c->dsd_dummy_track = nullptr;
  }
  dsd_sessions_stop(c);
  write_log("[Exit] DSD sessions stopped");
  c->music_playing.store(0);
  quit_step("cleanup_end");
  write_log("[Exit] Playback cleanup complete");
}

void SDL_AppQuit(void* appstate, SDL_AppResult result) {
  (void)result;
  MainWake_Install(nullptr);
  open_dialog_cancel();
  side_panes_shutdown();
  web_remote_stop();
  AppContext* c = static_cast<AppContext*>(appstate);
  if (!c) {
    // Start-up failed before the record was published; its failure exit has
    // already released what it made.
    SingleInstance_Release();
    return;
  }
  save_config(c);
  arm_watchdog_once();
  QuitWatchdog_StopTerminateWatch();

  // The DLNA transfer, cover threads and renderer, before the engine.
  dlna_teardown(c);
  dsd_sessions_shutdown(c);
  bridge_stop();
  // The hook reads the engine, the mixer-path engine and the AirPlay ring:
  // unregistered (which waits for a call in flight) before they go.
  mixer_path_detach(c);
  FFmpegPlayer_Destroy(c->ffmpeg_player);
  c->ffmpeg_player = nullptr;
  if (c->airplay) {
    quit_step("airplay_teardown_begin");
    airplay_teardown(c);
    quit_step("airplay_destroyed");
  }

  if (c->music_track) MIX_DestroyTrack(c->music_track);
  c->music_track = nullptr;
  // Every texture and font of the window goes before the renderer.
  player_window_close(c);

  if (c->mixer) MIX_DestroyMixer(c->mixer);
  c->mixer = nullptr;
  // The hook no longer runs: its engine goes.
  HqDac_Destroy(c->hq_dac);
  c->hq_dac = nullptr;

  SingleInstance_Release();
  if (c->renderer) SDL_DestroyRenderer(c->renderer);
  if (c->window) SDL_DestroyWindow(c->window);
  c->renderer = nullptr;
  c->window = nullptr;
  g_ctx = nullptr;

  TTF_Quit();
  MIX_Quit();
  SDL_Quit();

  QuitWatchdog_Done();
  quit_step("done");
  write_log("Goodbye");
  ProcessLog_Close();
}
