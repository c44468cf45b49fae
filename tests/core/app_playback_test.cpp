// The player's callbacks run in this process, headless: SDL's dummy video
// driver and its disk audio driver, which writes every block the device plays
// to a file. Playlists, keys and drops go in as the entry would hand them
// over (SDL_AppEvent), frames turn with SDL_AppIterate, and what reached the
// "device" is read back from the disk file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process_log.h"
#include "base/viz_ring.h"
#include "core/app_paths.h"
#include "core/event_dispatch.h"
#include "core/open_dialogs.h"
#include "core/transport.h"
#include "core/vidovod_odoriz.h"
#include "core_fixtures.h"
#include "engine/ffmpeg_player.h"
#include "engine/ffmpeg_player_test_hook.h"
#include "platform/file_dialog.h"
#include "web/web_console.h"

using namespace core_fixtures;

namespace {

struct InProcessApp {
  AppContext* c = nullptr;
  std::string disk;

  bool start() {
    disk = app_test_home() + "/out.raw";
    c = app_start_headless(disk);
    return c && c->ffmpeg_player;
  }
  void stop() { app_stop_headless(c); }
  // One pass of the entry: pending events, then one frame.
  void frame() { core_fixtures::app_frame(c); }
  bool run_until(const std::function<bool()>& done, int timeout_ms) {
    return core_fixtures::app_run_until(c, done, timeout_ms);
  }
  void run_for(int ms) {
    run_until([] { return false; }, ms);
  }
  SDL_AppResult key(SDL_Scancode sc, bool repeat = false) {
    SDL_Event e{};
    e.key.type = SDL_EVENT_KEY_DOWN;
    e.key.scancode = sc;
    e.key.key = sc == 44 ? SDLK_SPACE : 0;
    e.key.down = true;
    e.key.repeat = repeat;
    return SDL_AppEvent(c, &e);
  }
  void drop(const std::vector<std::string>& paths) { core_fixtures::app_send_drop(c, paths); }
  std::string log() const { return app_test_log(); }
  size_t audible() const { return count_audible(read_floats(disk)); }
};

// Each line must appear after the one before it.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  size_t pos = 0;
  for (const std::string& l : lines) {
    size_t at = text.find(l, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n--- log ---\n" << text;
    pos = at + l.size();
  }
}

struct AppPlaybackThreaded : ::testing::Test {
  InProcessApp app;
  std::string dir;
  void SetUp() override {
    dir = make_temp_dir("media");
    ASSERT_TRUE(app.start());
    set_volume(app.c, 100);  // unity gain: the plateaus keep their level
  }
  void TearDown() override {
    app.stop();
    FileDialog_SetHook(nullptr);
    remove_tree(dir);
  }
  // A 0.3 square of `seconds` in the playlist alone, played until heard.
  void play_until_heard(const std::string& name, double seconds) {
    const std::string f = dir + "/" + name;
    write_square_wav(f, 0.3, seconds);
    playlist_clear(app.c);
    playlist_append(app.c, f);
    local_playlist_begin(app.c, 0);
    ASSERT_TRUE(app.run_until([&] { return app.audible() > 100000; }, 10000)) << app.log();
  }
};

std::vector<std::string> g_dialog_answer;
std::vector<std::string> dialog_hook(FileDialogKind, const std::string&) { return g_dialog_answer; }

}  // namespace

TEST_F(AppPlaybackThreaded, TwoRowPlaylistPlaysBothRowsAndWraps) {
  const std::string a = dir + "/a.wav", b = dir + "/b.wav";
  write_square_wav(a, 0.5, 0.6);
  write_square_wav(b, 0.2, 0.6);
  app.drop({a, b});
  ASSERT_EQ(app.c->playlist_count(), 2);

  // Row 0, then row 1 at its end, then row 0 again: the playlist repeats.
  std::vector<std::string> loads;
  bool wrapped = app.run_until(
      [&] {
        if (!app.c->file_selected && app.c->music_playing.load() && (loads.empty() || loads.back() != app.c->current_file))
          loads.push_back(app.c->current_file);
        return loads.size() >= 3;
      },
      20000);
  ASSERT_TRUE(wrapped) << app.log();
  EXPECT_EQ(loads, (std::vector<std::string>{a, b, a}));
  EXPECT_EQ(app.c->playlist_current, 0);
  expect_in_order(app.log(), {"New file loaded: " + a, "[AutoNext] Track ended, advancing to next",
                              "New file loaded: " + b, "[AutoNext] Track ended, advancing to next",
                              "New file loaded: " + a});

  // Both rows reached the device at their own level.
  std::vector<float> out = read_floats(app.disk);
  size_t at_a = count_near(out, 0.5f, 0.02f), at_b = count_near(out, 0.2f, 0.02f);
  std::printf("[   INFO   ] samples at 0.5: %zu, at 0.2: %zu of %zu\n", at_a, at_b, out.size());
  EXPECT_GT(at_a, 200000u);  // 0.6 s at 352.8 kHz stereo is 423k samples
  EXPECT_GT(at_b, 200000u);
}

TEST_F(AppPlaybackThreaded, SpacePausesAndResumesTheOutput) {
  ASSERT_NO_FATAL_FAILURE(play_until_heard("long.wav", 6.0));

  EXPECT_EQ(app.key(44), SDL_APP_CONTINUE);  // Space
  EXPECT_TRUE(FFmpegPlayer_IsPaused(app.c->ffmpeg_player));
  EXPECT_EQ(app.c->music_playing.load(), 0);
  app.run_for(150);  // what was already in the device's buffer drains
  // The position follows what is heard: it stops once the output played out
  // what it held.
  int64_t pos_paused = FFmpegPlayer_GetPositionMs(app.c->ffmpeg_player);
  for (int waited = 0; waited < 3000; waited += 60) {
    app.run_for(60);
    const int64_t now = FFmpegPlayer_GetPositionMs(app.c->ffmpeg_player);
    if (now == pos_paused) break;
    pos_paused = now;
  }
  const size_t paused_at = app.audible();
  const size_t file_before = read_file(app.disk).size();
  app.run_for(500);
  const size_t paused_later = app.audible();
  std::printf("[   INFO   ] audible samples while paused: %zu -> %zu; device file %zu -> %zu bytes\n", paused_at,
              paused_later, file_before, read_file(app.disk).size());
  EXPECT_EQ(paused_later, paused_at) << "no sound reaches the device while paused";
  EXPECT_EQ(FFmpegPlayer_GetPositionMs(app.c->ffmpeg_player), pos_paused);

  app.key(44);
  EXPECT_FALSE(FFmpegPlayer_IsPaused(app.c->ffmpeg_player));
  EXPECT_EQ(app.c->music_playing.load(), 1);
  ASSERT_TRUE(app.run_until([&] { return app.audible() > paused_later + 100000; }, 5000));
  expect_in_order(app.log(), {"[FFmpeg] Space: Pause", "[FFmpeg] Space: Resume"});
}

// The mixer's device rests while nothing plays. A track played while it
// cannot come back is refused (the load says so) instead of playing unheard;
// once the device is there again the same track plays.
TEST_F(AppPlaybackThreaded, APlayTheRestingDeviceCannotWakeForIsRefused) {
  const std::string f = dir + "/after_rest.wav";
  write_square_wav(f, 0.3, 2.0);
  ASSERT_TRUE(app.run_until([&] { return MIX_DeviceResting(app.c->mixer); }, 10000)) << "an idle device rests";
  setenv("SDL_DISKAUDIOFILE", (dir + "/no such folder/out.raw").c_str(), 1);
  playlist_clear(app.c);
  playlist_append(app.c, f);
  local_playlist_begin(app.c, 0);
  const auto logged = [&](const char* line) { return app.log().find(line) != std::string::npos; };
  ASSERT_TRUE(app.run_until([&] { return logged("[FFmpeg] FFmpegPlayer_Play FAILED - no audio output"); }, 10000))
      << app.log();
  EXPECT_EQ(app.c->music_playing.load(), 0);
  EXPECT_TRUE(logged("[HiFi] Mixer device could not be reopened: ")) << app.log();
  EXPECT_TRUE(MIX_DeviceResting(app.c->mixer));

  setenv("SDL_DISKAUDIOFILE", app.disk.c_str(), 1);
  app.run_for(1100);  // a failed reopen is tried again after a second
  local_playlist_begin(app.c, 0);
  ASSERT_TRUE(app.run_until([&] { return app.audible() > 100000; }, 10000)) << app.log();
  EXPECT_EQ(app.c->music_playing.load(), 1);
  EXPECT_TRUE(logged("[HiFi] Mixer device reopened at 352800Hz")) << app.log();
}

// A resume the resting device cannot wake for leaves the track paused and
// says so (nothing plays unheard); once the device is back, Space resumes.
TEST_F(AppPlaybackThreaded, AResumeTheRestingDeviceCannotWakeForStaysPaused) {
  ASSERT_NO_FATAL_FAILURE(play_until_heard("resume_after_rest.wav", 6.0));
  app.key(44);  // Space: pause
  ASSERT_TRUE(FFmpegPlayer_IsPaused(app.c->ffmpeg_player));
  ASSERT_TRUE(app.run_until([&] { return MIX_DeviceResting(app.c->mixer); }, 10000)) << "a paused device rests";
  setenv("SDL_DISKAUDIOFILE", (dir + "/no such folder/out.raw").c_str(), 1);
  app.key(44);  // Space: resume, refused
  EXPECT_TRUE(FFmpegPlayer_IsPaused(app.c->ffmpeg_player));
  EXPECT_EQ(app.c->music_playing.load(), 0);
  const auto logged = [&](const char* line) { return app.log().find(line) != std::string::npos; };
  EXPECT_TRUE(logged("[FFmpeg] Resume: the audio device did not resume")) << app.log();

  setenv("SDL_DISKAUDIOFILE", app.disk.c_str(), 1);
  app.run_for(1100);  // a failed reopen is tried again after a second
  app.key(44);
  EXPECT_FALSE(FFmpegPlayer_IsPaused(app.c->ffmpeg_player));
  EXPECT_EQ(app.c->music_playing.load(), 1);
  ASSERT_TRUE(app.run_until([&] { return app.audible() > 100000; }, 10000)) << app.log();
}

// The visualiser's ring is ready from start-up: what plays reaches it.
TEST_F(AppPlaybackThreaded, VisualiserRingTakesWhatPlays) {
  const std::string f = dir + "/viz.wav";
  write_square_wav(f, 0.3, 3.0);
  playlist_clear(app.c);
  playlist_append(app.c, f);
  local_playlist_begin(app.c, 0);
  auto level_seen = [] {
    std::lock_guard<std::mutex> lk(g_audio_ring_cs);
    for (float v : g_audio_buffer)
      if (std::fabs(v) > 0.1f) return true;
    return false;
  };
  EXPECT_TRUE(app.run_until(level_seen, 10000)) << app.log();
}

TEST_F(AppPlaybackThreaded, KeyTable) {
  const std::string a = dir + "/a.wav", b = dir + "/b.wav";
  write_square_wav(a, 0.3, 12.0);
  write_square_wav(b, 0.3, 12.0);
  app.drop({a, b});
  FFmpegPlayer* p = app.c->ffmpeg_player;
  ASSERT_TRUE(app.run_until([&] { return FFmpegPlayer_IsPlaying(p) && FFmpegPlayer_GetPositionMs(p) > 100; }, 10000));

  // Right: one press seeks 5 s forward.
  int64_t before = FFmpegPlayer_GetPositionMs(p);
  app.key(79);
  int64_t after = FFmpegPlayer_GetPositionMs(p);
  EXPECT_GE(after, before + 4900);
  EXPECT_LE(after, before + 5500);
  EXPECT_EQ(app.c->playlist_current, 0);
  // A quick second press steps to the next row instead.
  app.key(79);
  EXPECT_EQ(app.c->playlist_current, 1);
  EXPECT_EQ(app.c->current_file, b);
  ASSERT_TRUE(app.run_until([&] { return !app.c->file_selected && FFmpegPlayer_GetPositionMs(p) > 100; }, 10000));
  // Left held down (repeats) only seeks, never steps.
  app.key(79, true);
  ASSERT_GE(FFmpegPlayer_GetPositionMs(p), 5000);
  app.key(80, true);
  app.key(80, true);
  EXPECT_LT(FFmpegPlayer_GetPositionMs(p), 1500);
  EXPECT_EQ(app.c->playlist_current, 1);

  // Up and Down step the volume and stay within 0..100.
  app.key(81);
  app.key(81);
  EXPECT_EQ(app.c->volume.load(), 98);
  EXPECT_EQ(FFmpegPlayer_TestProbe(p).volume, 98);
  for (int i = 0; i < 5; i++) app.key(82);
  EXPECT_EQ(app.c->volume.load(), 100);
  set_volume(app.c, 1);
  app.key(81);
  app.key(81);
  EXPECT_EQ(app.c->volume.load(), 0);

  // Keys without an action change nothing; Escape asks (headless: no box
  // can be shown, so the answer is no) and the player keeps running.
  const std::string cur = app.c->current_file;
  for (SDL_Scancode sc : {29u, 4u, 6u, 11u, 19u, 43u, 40u}) EXPECT_EQ(app.key(sc), SDL_APP_CONTINUE) << sc;
  EXPECT_EQ(app.key(41), SDL_APP_CONTINUE);
  EXPECT_EQ(app.c->current_file, cur);
  EXPECT_EQ(app.c->playlist_current, 1);
  EXPECT_TRUE(FFmpegPlayer_IsPlaying(p));
}

TEST_F(AppPlaybackThreaded, OpenKeyPlaysTheChosenFilesSemicolonsIncluded) {
  const std::string a = dir + "/one;two.wav", b = dir + "/three.wav";
  write_square_wav(a, 0.4, 0.5);
  write_square_wav(b, 0.4, 0.5);
  g_dialog_answer = {a, b};
  FileDialog_SetHook(dialog_hook);
  app.key(18);  // O
  ASSERT_EQ(app.c->playlist_count(), 2);
  EXPECT_EQ(app.c->playlist_files[0], a);
  EXPECT_EQ(app.c->playlist_files[1], b);
  ASSERT_TRUE(app.run_until([&] { return app.c->current_file == a && app.c->music_playing.load(); }, 10000))
      << app.log();
  EXPECT_NE(app.log().find("New file loaded: " + a), std::string::npos);
  const std::string folder = dir.substr(dir.rfind('/') + 1);
  EXPECT_NE(app.log().find("Local track: " + folder + " - one;two (cue=0)"), std::string::npos)
      << "artist from the folder, title from the file name";

  // A cancelled dialog stops nothing more and keeps the playlist.
  g_dialog_answer.clear();
  app.key(18);
  EXPECT_EQ(app.c->playlist_count(), 2);

  // D: the folder's playable files become the playlist.
  write_file(dir + "/notes.txt", "x");
  g_dialog_answer = {dir};
  app.key(7);
  EXPECT_EQ(app.c->playlist_count(), 2);
  EXPECT_EQ(app.c->file_selected, 1);
}

namespace {

// A chooser program that answers once the test writes a path into its fifo
// (it waits for that, not for a time), and one that never answers; each
// notes its pid, and the second the pid of the program it started.
struct FakeChooser {
  std::string dir, fifo, script;
  explicit FakeChooser(const std::string& d) : dir(d), fifo(d + "/answer.fifo"), script(d + "/chooser") {
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  ~FakeChooser() { unsetenv("SONAVEIL_FILE_CHOOSER"); }
  void install(bool answers) {
    write_file(script, answers ? "#!/bin/sh\necho $$ > \"" + dir + "/pid\"\nread p < \"" + fifo +
                                     "\"\nprintf '%s\\n' \"$p\"\n"
                               : "#!/bin/sh\necho $$ > \"" + dir + "/pid\"\nsleep 600 &\necho $! > \"" + dir +
                                     "/gpid\"\nwait $!\necho /never\n");
    chmod(script.c_str(), 0755);
    std::remove((dir + "/pid").c_str());
    std::remove((dir + "/gpid").c_str());
    setenv("SONAVEIL_FILE_CHOOSER", script.c_str(), 1);
  }
  void answer(const std::string& path) {
    FILE* f = std::fopen(fifo.c_str(), "w");  // waits for the chooser to open its end
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%s\n", path.c_str());
    std::fclose(f);
  }
  int pid_in(const std::string& name) const { return std::atoi(read_file(dir + "/" + name).c_str()); }
};

// Gone, or a dead process no longer ours to reap.
bool process_gone(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

}  // namespace

// O opens the chooser without stopping the frame loop: frames keep turning
// while it is open, and its answer, when it comes, loads and plays.
TEST_F(AppPlaybackThreaded, OpenDialogLeavesTheFrameLoopRunningAndItsAnswerPlays) {
  const std::string a = dir + "/chosen.wav";
  write_square_wav(a, 0.4, 0.5);
  FakeChooser chooser(dir);
  chooser.install(true);
  const std::vector<int> kids_before = children_of(getpid());
  // Should the key wait for the chooser, this answers it after 10 s, so the
  // test fails instead of hanging.
  std::atomic<int> frames_open{0};
  std::atomic<bool> answered{false};
  std::thread helper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames_open.load() < 10 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    chooser.answer(a);
    answered = true;
  });
  app.key(SDL_SCANCODE_O);
  while (!answered.load()) {
    app.frame();
    if (open_dialog_is_open()) frames_open++;
  }
  helper.join();
  EXPECT_GE(frames_open.load(), 10) << "the frame loop stopped while the chooser was open";
  ASSERT_TRUE(app.run_until([&] { return app.c->current_file == a && app.c->music_playing.load(); }, 10000))
      << app.log();
  EXPECT_FALSE(open_dialog_is_open());
  ASSERT_EQ(app.c->playlist_count(), 1);
  EXPECT_EQ(app.c->playlist_files[0], a);
  // The chooser was reaped by its worker.
  EXPECT_EQ(children_of(getpid()), kids_before);
  EXPECT_TRUE(process_gone(chooser.pid_in("pid")));
}

// Quitting while the chooser is open ends it and what it started; nothing
// is left behind, neither a zombie nor an orphan.
TEST_F(AppPlaybackThreaded, QuitWithTheDialogOpenLeavesNoChild) {
  FakeChooser chooser(dir);
  chooser.install(false);
  const std::vector<int> kids_before = children_of(getpid());
  app.key(SDL_SCANCODE_D);
  ASSERT_TRUE(open_dialog_is_open());
  ASSERT_TRUE(app_wait_until([&] { return chooser.pid_in("gpid") > 0; }, 10000));
  app.run_for(50);
  EXPECT_TRUE(open_dialog_is_open());
  EXPECT_EQ(app.c->playlist_count(), 0);
  const int pid = chooser.pid_in("pid"), gpid = chooser.pid_in("gpid");
  app.stop();
  EXPECT_FALSE(open_dialog_is_open());
  EXPECT_EQ(children_of(getpid()), kids_before);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(app_wait_until([&] { return process_gone(gpid); }, 5000)) << "the chooser's own child survived";
  EXPECT_NE(app_test_log().find("[Dialog] open chooser ended"), std::string::npos);
}

namespace {
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}
}  // namespace

TEST_F(AppPlaybackThreaded, CueRowsSeekInsideOneFile) {
  // Track 1 (0..1 s) at 0.5, track 2 (1..2.5 s) at 0.2.
  const std::string wav = dir + "/album.wav";
  write_wav(wav, 44100, 44100 * 5 / 2, [](int f, int) {
    double level = f < 44100 ? 0.5 : 0.2;
    return (f / 50) % 2 ? level : -level;
  });
  write_file(dir + "/album.cue",
             "FILE \"album.wav\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
             "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    PERFORMER \"Duo\"\n    INDEX 01 00:01:00\n");
  playlist_clear(app.c);
  playlist_append(app.c, wav);
  local_playlist_begin(app.c, 0);
  ASSERT_EQ(app.c->playlist_count(), 2);
  FFmpegPlayer* p = app.c->ffmpeg_player;
  ASSERT_TRUE(app.run_until([&] { return FFmpegPlayer_IsPlaying(p) && FFmpegPlayer_GetPositionMs(p) > 50; }, 10000));
  EXPECT_EQ(app.c->local_track_title, "One");

  // Right twice: the second press steps to track 2, a seek in the same file.
  app.key(79);
  app.key(79);
  EXPECT_EQ(app.c->playlist_current, 1);
  EXPECT_EQ(app.c->file_selected, 0);
  EXPECT_NEAR((double)FFmpegPlayer_GetPositionMs(p), 1000.0, 20.0);
  EXPECT_EQ(app.c->local_track_title, "Two");
  EXPECT_EQ(app.c->local_track_artist, "Duo");

  // Left twice: back to track 1, which starts at 0: also a seek, no reload.
  app.key(80);
  app.key(80);
  EXPECT_EQ(app.c->playlist_current, 0);
  EXPECT_EQ(app.c->file_selected, 0);
  EXPECT_LT(FFmpegPlayer_GetPositionMs(p), 100);
  EXPECT_EQ(app.c->local_track_title, "One");

  // Played through: the current row follows into track 2, and the end of
  // the file wraps to track 1 by a seek.
  ASSERT_TRUE(app.run_until([&] { return app.c->playlist_current == 1; }, 5000));
  EXPECT_EQ(app.c->local_track_title, "Two");
  ASSERT_TRUE(app.run_until([&] { return app.log().find("[CUE] Auto-next: seek to track 1/2: One @ 0 ms") != std::string::npos; }, 8000))
      << app.log();
  EXPECT_EQ(app.c->playlist_current, 0);
  const std::string log = app.log();
  EXPECT_EQ(count_of(log, "Loading new file: "), 1u) << "one load for the whole sheet";
  EXPECT_EQ(app.c->playlist_count(), 2) << "no duplicated rows";
  EXPECT_NE(log.find("[CUE] Seek to track 2/2: Two @ 1000 ms"), std::string::npos);
  EXPECT_NE(log.find("[CUE] Now playing track 2/2: Two"), std::string::npos);
  ASSERT_TRUE(app.run_until([&] { return FFmpegPlayer_GetPositionMs(p) > 200; }, 3000)) << "plays on after the wrap";
}

// ---- drops (no SDL needed: the dispatcher only edits the playlist) ---------------

namespace {

struct AppDrop : ::testing::Test {
  std::string dir, log_path;
  AppContext* c = nullptr;
  void SetUp() override {
    dir = make_temp_dir("drop");
    log_path = dir + "/drop.log";
    unsetenv("DISPLAY");  // the refusal notice must not wait for a click
    unsetenv("WAYLAND_DISPLAY");
    ProcessLog_Open(true, log_path);
    event_dispatch_reset();
    c = new AppContext();
  }
  void TearDown() override {
    delete c;
    ProcessLog_Close();
    remove_tree(dir);
  }
  void drop(const std::vector<std::string>& paths) { core_fixtures::app_send_drop(c, paths); }
};

}  // namespace

TEST_F(AppDrop, SixHundredFilesGive512Rows) {
  std::vector<std::string> paths;
  for (int i = 0; i < 600; i++) paths.push_back(dir + "/t" + std::to_string(1000 + i) + ".flac");
  drop(paths);
  ASSERT_EQ(c->playlist_count(), 512);
  EXPECT_EQ(c->playlist_files[511], paths[511]);
  EXPECT_EQ(c->playlist_current, 0);
  EXPECT_EQ(c->current_file, paths[0]);
  EXPECT_EQ(c->file_selected, 1);
  std::string log = read_file(log_path);
  EXPECT_NE(log.find("[DROP] batch: 512 item(s), skipped 88"), std::string::npos) << log;
  EXPECT_NE(log.find("[DROP] resolved playlist: 512 track(s) from 512 item(s)"), std::string::npos);
}

TEST_F(AppDrop, FoldersFilesAndRefusals) {
  write_file(dir + "/x.flac", "x");
  write_file(dir + "/y;z.mp3", "x");
  // A folder plus a file of that folder: one row for the file.
  drop({dir, dir + "/x.flac"});
  EXPECT_EQ(c->playlist_count(), 2);
  int x_rows = 0;
  for (const std::string& p : c->playlist_files) x_rows += p == dir + "/x.flac";
  EXPECT_EQ(x_rows, 1);

  // Only unsupported files: nothing stored, nothing logged, playback as it was.
  c->file_selected = 0;
  size_t log_size = read_file(log_path).size();
  drop({dir + "/a.txt", dir + "/b.", dir + "/noext"});
  EXPECT_EQ(c->playlist_count(), 2);
  EXPECT_EQ(c->file_selected, 0);
  EXPECT_EQ(read_file(log_path).size(), log_size);

  // A folder without playable files: logged, the playlist is empty.
  std::string empty = dir + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  drop({empty});
  EXPECT_EQ(c->playlist_count(), 0);
  EXPECT_EQ(c->playlist_current, -1);
  EXPECT_NE(read_file(log_path).find("[DROP] no playable music found in dropped items"), std::string::npos);

  // While AirPlay owns the output the drop is refused (the notice box
  // cannot show headless) and the playlist stays.
  drop({dir + "/x.flac"});
  ASSERT_EQ(c->playlist_count(), 1);
  c->play_mode.store(1);
  c->file_selected = 0;
  drop({dir + "/y;z.mp3"});
  EXPECT_EQ(c->playlist_files[0], dir + "/x.flac");
  EXPECT_EQ(c->file_selected, 0);
}

// A player started by a test outside a private network namespace announces
// nothing on the machine's network, even when the test binary runs by hand
// (without the test runner's SSDP port): no mDNS name, no SSDP, no AirPlay
// registration.
TEST(AppHeadless, AnnouncesNothingOutsideANamespace) {
  const char* ns = std::getenv("SONAVEIL_NETNS");
  if (ns && std::string(ns) == "1") GTEST_SKIP() << "inside a namespace announcing is allowed";
  unsetenv("SONAVEIL_DLNA_SSDP_PORT");
  unsetenv("SONAVEIL_WEB_MDNS");
  unsetenv("AIRPLAY_NO_MDNS");
  write_file(app_config_path(), "web_enabled=1\nweb_mdns=1\n");
  AppContext* c = app_start_headless(app_test_home() + "/quiet.raw");
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 3; i++) app_frame(c);
  EXPECT_TRUE(Web_IsRunning());
  EXPECT_NE(Web_GetMdnsState(), 1);
  const std::string log = app_test_log();
  EXPECT_EQ(log.find("mDNS=on"), std::string::npos) << log;
  EXPECT_EQ(log.find("[DLNA-SSDP] NOTIFY"), std::string::npos) << log;
  EXPECT_EQ(log.find("SSDP socket OK"), std::string::npos) << log;
  EXPECT_EQ(log.find("[AirPlay] mDNS auto-enabled"), std::string::npos) << log;
  app_stop_headless(c);
}
