// The player window: one drawn frame of the now-playing view on SDL's
// software renderer (target under 2 ms), and the CPU the whole player takes
// while a track is paused (target under 1 % of one core: nothing is drawn
// while nothing changes). Run pinned, e.g.
//   taskset -c 3 build/bench/sonaveil_bench --benchmark_filter='NowPlaying|IdlePaused'
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/viz_ring.h"
#include "core/playlist.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "engine/ffmpeg_player.h"
#include "platform/sdl3.h"
#include "ui/icons_ui.h"
#include "ui/now_playing.h"
#include "ui/track_labels.h"
#include "ui/ui_draw.h"
#include "ui/ui_strings.h"
#include "ui/ui_text.h"
#include "ui/ui_theme.h"
#include "ui/visualizer.h"

namespace {

Uint64 g_bench_now = 100000;
Uint64 bench_ticks() { return g_bench_now; }

// A turning disc logo of 256 x 256 pixels under `dir`/assets/photo.
void write_bench_logos(const std::string& dir) {
  const std::string photo = dir + "/assets/photo";
  mkdir((dir + "/assets").c_str(), 0700);
  mkdir(photo.c_str(), 0700);
  SDL_Surface* s = SDL_CreateSurface(256, 256, SDL_PIXELFORMAT_ARGB8888);
  for (int y = 0; y < 256; y++)
    for (int x = 0; x < 256; x++) {
      const float dx = (float)x - 127.5f, dy = (float)y - 127.5f, d = std::sqrt(dx * dx + dy * dy);
      if (d < 126.0f) SDL_WriteSurfacePixel(s, x, y, (Uint8)(120 + d), (Uint8)(60 + (int)d % 40), (Uint8)(x / 2), 255);
    }
  for (int i = 1; i <= 4; i++) IMG_SavePNG(s, (photo + "/music_logo" + std::to_string(i) + ".png").c_str());
  SDL_DestroySurface(s);
}

// The frames of a playing track, 40 ms apart (the logo turning, the bars
// and the time moving, the title scrolling). Arg 0: every frame drawn
// whole. Arg 1: as the frame loop draws them, only what changed.
void BM_NowPlayingFrame(benchmark::State& state) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  if (!SDL_Init(SDL_INIT_VIDEO) || !TTF_Init()) {
    state.SkipWithError("no SDL video");
    return;
  }
  SDL_Window* window = SDL_CreateWindow("bench", 480, 640, SDL_WINDOW_HIDDEN);
  SDL_Renderer* r = window ? SDL_CreateRenderer(window, "software") : nullptr;
  if (!r || !UiFonts_Open(UI_LANG_EN)) {
    state.SkipWithError("no software renderer or fonts");
    return;
  }
  g_theme_mode = 1;
  refresh_ui_theme();
  NowPlaying_Reset();
  for (int b = 0; b < kVizBands; b++) g_frequency_bands[b] = 0.3f + 0.02f * b;
  // A playing local FLAC with the VX DAC on: every block of the column drawn.
  NowPlayingInput in;
  in.window = window;
  in.music_playing = 1;
  in.volume = 72;
  TrackLabelInput& lb = in.labels;
  lb.current_file = "/music/Ensemble/A rather long title that has to scroll across the column.flac";
  lb.file_title = "A rather long title that has to scroll across the column \xE2\x80\x94 \xE9\x95\xB7\xE3\x81\x84";
  lb.file_artist = "An ensemble with a name far too long for the artist line of the player";
  lb.playlist_count = 12, lb.playlist_current = 3;
  lb.sample_rate = lb.source_sample_rate = 96000, lb.source_sample_bits = 24, lb.bitrate_kbps = 4608;
  lb.proc_mode = lb.vx_on = 1, lb.dac_target_sample_rate = 352800, lb.dac_ns_order = 15, lb.dac_dither_type = 5;
  lb.engine = lb.engine_loaded = true, lb.engine_source_rate = 96000, lb.engine_output_rate = 352800;
  in.progress_known = true, in.pos_ms = 83000, in.rem_ms = 165000, in.ratio = 0.33f;
  SDL_Texture* logo = nullptr;
  if (SDL_Surface* s = SDL_CreateSurface(256, 256, SDL_PIXELFORMAT_ARGB8888)) {
    for (int y = 0; y < 256; y++)
      for (int x = 0; x < 256; x++) SDL_WriteSurfacePixel(s, x, y, (Uint8)x, (Uint8)y, 128, 255);
    logo = SDL_CreateTextureFromSurface(r, s);
    SDL_DestroySurface(s);
  }
  in.album_art = logo;
  // Both rows play the same scene (the logo turning, the bars and the time
  // moving): one draws every frame whole, the other as the frame loop does.
  const bool partial = state.range(0) == 1;
  char tmpl[] = "/tmp/sonaveil_np_bench_XXXXXX";
  const std::string dir = mkdtemp(tmpl) ? tmpl : "";
  if (!dir.empty()) {
    write_bench_logos(dir);
    UiLogos_Init(dir, r);
    in.album_art = ui_logo_texture(0);
  }
  ui_set_tick_source(bench_ticks);
  draw_player_frame(r, &in);
  int step = 0;
  for (auto _ : state) {
    g_bench_now += kUiFrameMs;
    g_album_rotation_deg = std::fmod(g_album_rotation_deg + 0.48, 360.0);
    in.pos_ms += kUiFrameMs, in.rem_ms -= kUiFrameMs;
    for (int b = 0; b < kVizBands; b++) g_frequency_bands[b] = 0.5f + 0.4f * std::sin(0.3f * (float)(b + step));
    step++;
    if (!partial) {
      ui_frame_full_next();
      draw_player_frame(r, &in);
    } else if (need_redraw(&in)) {
      draw_player_frame(r, &in);
    }
  }
  state.counters["partial_frames"] = (double)g_ui_partial_frames;
  ui_set_tick_source(nullptr);
  UiLogos_Shutdown();
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  UiIcon_Shutdown();
  UiDraw_Shutdown();
  TrackLabels_Shutdown();
  UiFonts_Close();
  if (logo) SDL_DestroyTexture(logo);
  SDL_DestroyRenderer(r);
  SDL_DestroyWindow(window);
  TTF_Quit();
  SDL_Quit();
}
BENCHMARK(BM_NowPlayingFrame)->Arg(0)->Arg(1)->ArgNames({"partial"})->Unit(benchmark::kMillisecond);

// CPU time of each thread of this process in seconds (the scheduler's
// nanosecond count), by thread id.
std::map<int, double> thread_cpu() {
  std::map<int, double> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    double ns = 0;
    if (f >> ns) out[tid] = ns * 1e-9;
  }
  closedir(d);
  return out;
}

std::string thread_name(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

double total(const std::map<int, double>& m) {
  double t = 0;
  for (const auto& kv : m) t += kv.second;
  return t;
}

void write_tone_wav(const std::string& path, int seconds) {
  const int rate = 44100, frames = rate * seconds;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  std::fwrite("RIFF", 1, 4, f), u32(36 + frames * 4), std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16), u16(1), u16(2), u32(rate), u32(rate * 4), u16(4), u16(16), std::fwrite("data", 1, 4, f), u32(frames * 4);
  for (int i = 0; i < frames; i++) {
    const int16_t v = (int16_t)(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / rate));
    u16((uint16_t)v), u16((uint16_t)v);
  }
  std::fclose(f);
}

// The whole player in this process (dummy video and audio), a track loaded
// and paused; CPU of all its threads over `seconds` of frames.
void BM_IdlePausedPlayerCpu(benchmark::State& state) {
  char tmpl[] = "/tmp/sonaveil_idle_bench_XXXXXX";
  const std::string home = mkdtemp(tmpl) ? tmpl : "/tmp";
  setenv("SONAVEIL_HOME", home.c_str(), 1);
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("SONAVEIL_SPLASH_MS", "0", 1);
  unsetenv("VIDOVOD_ODORIZ_AUTOLOAD");
  unsetenv("DISPLAY");
  const std::string wav = home + "/tone.wav";
  write_tone_wav(wav, 30);
  // The library indexes an empty folder of its own: by default it indexes
  // the folder beside the program, and a scan of that (the build tree, or
  // /tmp for a copied binary) would be measured as the player's idle cost.
  const std::string lib_root = home + "/music";
  mkdir(lib_root.c_str(), 0755);
  if (FILE* f = std::fopen((home + "/Library.cfg").c_str(), "w")) {
    std::fprintf(f, "root=%s\n", lib_root.c_str());
    std::fclose(f);
  }
  char arg0[] = "Sonaveil_x64";
  char* argv[] = {arg0, nullptr};
  void* st = nullptr;
  if (SDL_AppInit(&st, 1, argv) != SDL_APP_CONTINUE || !st) {
    state.SkipWithError("the player did not start");
    return;
  }
  AppContext* c = static_cast<AppContext*>(st);
  auto pass = [&] {
    SDL_Event e;
    while (SDL_PollEvent(&e)) SDL_AppEvent(c, &e);
    SDL_AppIterate(c);
  };
  playlist_clear(c);
  playlist_append(c, wav);
  local_playlist_begin(c, 0);
  const auto until = [](double s) { return std::chrono::steady_clock::now() + std::chrono::duration<double>(s); };
  for (auto end = until(10); std::chrono::steady_clock::now() < end && !FFmpegPlayer_IsPlaying(c->ffmpeg_player);)
    pass();
  for (auto end = until(0.5); std::chrono::steady_clock::now() < end;) pass();
  do_play_pause_fn(c);
  for (auto end = until(0.8); std::chrono::steady_clock::now() < end;) pass();  // fades end

  const double seconds = 4.0;
  double cpu = 0, main_cpu = 0, audio_cpu = 0, wall = 0;
  Uint64 drawn = 0;
  const int main_tid = getpid();
  for (auto _ : state) {
    const Uint64 frames0 = g_ui_frames_drawn;
    const std::map<int, double> c0 = thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto end = until(seconds); std::chrono::steady_clock::now() < end;) pass();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::map<int, double> c1 = thread_cpu();
    cpu = total(c1) - total(c0);
    main_cpu = c1.count(main_tid) && c0.count(main_tid) ? c1.at(main_tid) - c0.at(main_tid) : 0;
    audio_cpu = 0;
    for (const auto& kv : c1)
      if (c0.count(kv.first) && thread_name(kv.first).rfind("SDLAudio", 0) == 0) audio_cpu += kv.second - c0.at(kv.first);
    drawn = g_ui_frames_drawn - frames0;
    state.SetIterationTime(wall);
  }
  // The whole player; its main thread (frame loop and window); SDL's audio
  // device thread (the mixer at its rate); the rest is the engine's threads.
  state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
  state.counters["main_thread_pct"] = 100.0 * main_cpu / wall;
  state.counters["audio_device_pct"] = 100.0 * audio_cpu / wall;
  state.counters["frames_drawn"] = (double)drawn;
  SDL_AppQuit(c, SDL_APP_SUCCESS);
  delete c;
  std::remove(wav.c_str());
}
BENCHMARK(BM_IdlePausedPlayerCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
