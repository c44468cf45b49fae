// Tolvan, the receiver: entry, start-up and the orderly shutdown.
//
// Three threads: main (start-up, then the window's loop or a wait, then the
// shutdown), the audio thread (every device) and the network thread (every
// socket). SIGINT, SIGTERM and SIGHUP clear `running` in every display mode;
// so does closing the window. The shutdown joins the network thread, then
// waits up to 3000 ms for the audio thread: one stuck in a driver is left to
// the process exit (exit code 3) with the ring it may still touch, never
// killed while it holds the device.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bridge/nb_codec.h"
#include "platform/net_socket.h"
#include "platform/platform_event.h"
#include "platform/sdl3.h"
#include "platform/single_instance.h"
#include "receiver/receiver_state.h"
#include "receiver/tolvan_audio.h"
#include "receiver/tolvan_dashboard.h"
#include "receiver/tolvan_endpoints.h"
#include "receiver/tolvan_log.h"
#include "receiver/tolvan_net.h"
#include "receiver/tolvan_options.h"
#include "receiver/tolvan_window.h"

namespace {

constexpr char kInstanceName[] = "ZORV-Tolvan-Receiver-SingleInstance";
constexpr int kAudioStopMs = 3000;
constexpr int kExitAudioStuck = 3;

// These live at namespace scope because a signal handler gets no context pointer, and because the
// worker threads hold pointers to them.
ReceiverState g_app;
ReceiverEndpoints g_dev;
ReceiverCaps g_caps;

// Does nothing but an atomic store: the signal may interrupt a thread that holds a log lock, and
// logging from here could then deadlock.
extern "C" void on_stop_signal(int) { g_app.running.store(0); }

void install_stop_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  // Zeroed flags also mean no SA_RESTART, so a blocking call that could be resumed returns with
  // EINTR instead.
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// The log file sits beside the program, or in SONAVEIL_HOME when it is set.
std::string log_path() {
  const char* home = std::getenv("SONAVEIL_HOME");
  if (home && *home) return std::string(home) + "/Tolvan.log";
  char exe[4096];
  // readlink adds no NUL, hence the byte kept free for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "Tolvan.log";
  exe[n] = '\0';
  std::string dir = exe;
  size_t slash = dir.rfind('/');
  // Keeps the slash: "/opt/x/tolvan" gives "/opt/x/Tolvan.log". Without a slash the prefix is
  // empty and the log goes to the working directory.
  return dir.substr(0, slash == std::string::npos ? 0 : slash + 1) + "Tolvan.log";
}

void report_second_instance(bool console) {
  if (console) {
    std::fprintf(stderr, "Tolvan already running - exiting\n");
    return;
  }
  if (!SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, "Tolvan", "Tolvan已在运行中", nullptr))
    std::fprintf(stderr, "Tolvan already running - exiting\n");
}

bool alloc_ring(int mb) {
  // The cast comes before the shift because 2048 << 20 would overflow an int. When a fallback size
  // is taken, main logs the size really obtained.
  if (nb_ring_init(&g_app.ring, (size_t)mb << 20) == 0) return true;
  nlog_raw("[RING] %u MB alloc failed, degrading\n", (unsigned)mb);
  for (int fallback : {64, 4}) {
    if (nb_ring_init(&g_app.ring, (size_t)fallback << 20) == 0) return true;
    nlog_raw("[RING] %u MB alloc failed\n", (unsigned)fallback);
  }
  nlog_raw("ring alloc failed\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Looked up ahead of the full option parsing, since the report about a second instance must
  // already choose between stderr and a message box.
  const bool console = tolvan_console_requested(argc, argv);
  // 1 means the name is ours, 0 that another instance holds it, anything else a failure. It is
  // taken before the log is opened because TolvanLog_OpenFile empties the file: a second start
  // would wipe the running instance's log.
  int guard = SingleInstance_AcquireName(kInstanceName);
  if (guard != 1) {
    if (guard == 0) report_second_instance(console);
    else std::fprintf(stderr, "Tolvan: single-instance guard failed - exiting\n");
    return 0;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);

  TolvanOptions opt;
  if (tolvan_parse_options(argc, argv, &opt) != 0) {
    tolvan_print_usage(argv[0]);
    return 1;
  }
  std::snprintf(g_app.name, sizeof g_app.name, "%s", opt.name);
  g_app.silent = opt.silent;
  g_app.endpoint_index.store(opt.endpoint_index);
  g_app.opt_double_open = opt.double_open;
  g_app.opt_pad32_msb = opt.pad32_msb;
  g_app.opt_expect_dc = opt.expect_dc;
  g_app.opt_no_asio = opt.no_asio;
  std::snprintf(g_app.opt_asio_driver, sizeof g_app.opt_asio_driver, "%s", opt.asio_driver);

  // Mode and log file come before the first nlog_raw, so the ring and capability messages of
  // start-up reach the right outputs.
  TolvanLog_SetMode(opt.ui_mode);
  if (opt.log) TolvanLog_OpenFile(log_path());
  if (opt.ui_mode == TOLVAN_UI_CONSOLE) {
    std::fputs("\x1b[2J\x1b[H", stdout);
    tolvan_console_begin();
  }
  install_stop_signals();
  g_app.start_ms = receiver_now_ms();
  Net_Init();

  if (!alloc_ring(opt.ring_mb)) {
    tolvan_console_end();
    return 1;
  }
  nlog_raw("[RING] receive buffer %u MB\n", nb_ring_mib(&g_app.ring));

  g_app.wake_event = PlatformEvent_Create(0, 0);
  g_app.done_event = PlatformEvent_Create(0, 0);
  // Must be 1 before the threads start: the network loop tests it first and would end at once.
  g_app.running.store(1);
  g_app.stream_state.store(NB_STATE_IDLE);
  endpoints_build(&g_app, &g_dev);
  // Checked here because the count is known only once the list is built. The index counts from 0
  // and the count leaves out the default entry: with 3 endpoints, 0 to 2 pass, 3 falls back to -1,
  // and -1 itself passes.
  if (g_app.endpoint_index.load() >= g_dev.count) {
    std::fprintf(stderr, "note: --device %d out of range (%d endpoints); using Windows default\n",
                 g_app.endpoint_index.load(), g_dev.count);
    g_app.endpoint_index.store(-1);
  }
  build_caps(&g_app, &g_caps);
  // Follows build_caps, which fills in the device name used as the label.
  receiver_set_endpoint_label(&g_app, g_caps.caps.device_name);

  const NbNetConfig nc = nb_net_config();
  nlog_raw("=== tolvan: '%s'%s ===\n", g_app.name, g_app.silent ? " (silent)" : "");
  nlog_raw("CAPS: pcm_rates=0x%02X bits=0x%X dop_max=%u\n", (unsigned)g_caps.caps.rate_mask,
           (unsigned)g_caps.caps.bits_mask, (unsigned)g_caps.caps.dop_max_gear);
  nlog_raw("listening: ctrl %u / audio %u, discovery :%u\n", (unsigned)nc.ctrl_port, (unsigned)nc.audio_port,
           (unsigned)nc.beacon_port);

  TolvanNetOptions net_opt;
  net_opt.dashboard = opt.ui_mode == TOLVAN_UI_CONSOLE;
  net_opt.beacon_to = tolvan_beacon_destinations();
  // std::thread has no timed join, so this flag lets the shutdown wait with a deadline. The
  // reference to a local is valid because main either joins the thread or ends the process without
  // returning.
  std::atomic<int> audio_ended{0};
  std::thread audio([&audio_ended] {
    tolvan_audio_thread(&g_app);
    audio_ended.store(1);
  });
  std::thread net(tolvan_net_thread, &g_app, &g_dev, &g_caps, net_opt);

  // Console and plain modes wait for the network thread, which ends once a
  // signal has cleared `running`.
  if (opt.ui_mode == TOLVAN_UI_WINDOW && !tolvan_window_run(&g_app, &g_dev))
    std::fprintf(stderr, "Tolvan: no window could be opened - start with --console or --plain\n");
  // Leaving the window, or failing to open one, must end the network loop before the join. Doing
  // this in the other modes would stop the receiver right after its start.
  if (opt.ui_mode == TOLVAN_UI_WINDOW) g_app.running.store(0);
  // From here on nothing pushes audio into the ring or requests a format, which leaves only the
  // audio thread to stop.
  net.join();
  g_app.running.store(0);
  // Set after `running` is cleared, so that a thread woken by it finds the stop and does not go
  // back to waiting.
  PlatformEvent_Set(g_app.wake_event);
  // The steady clock keeps the deadline right when the system time is changed.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAudioStopMs);
  while (!audio_ended.load() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!audio_ended.load()) {
    nlog_raw("[AUDIO] audio thread did not stop within %d ms - left to the process exit\n", kAudioStopMs);
    if (opt.ui_mode == TOLVAN_UI_CONSOLE) tolvan_console_end();
    std::fflush(stdout);
    std::fflush(stderr);
    TolvanLog_CloseFile();
    // Returning would destroy a std::thread that is still joinable, which calls std::terminate,
    // and would tear down the globals under the audio thread. _Exit skips both but need not flush
    // streams, hence the flushes and the closed log above.
    std::_Exit(kExitAudioStuck);
  }
  audio.join();
  if (opt.ui_mode == TOLVAN_UI_CONSOLE) {
    std::fputs("\x1b[2J\x1b[Htolvan: stopped.\r\n", stdout);
    std::fflush(stdout);
    tolvan_console_end();
  } else if (opt.ui_mode == TOLVAN_UI_PLAIN) {
    nlog_raw("tolvan: stopped\n");
  }
  // The ring and events go only after both joins, as the threads use them. The instance name is
  // released last, so the next start cannot empty the log while this one still has it open.
  nb_ring_destroy(&g_app.ring);
  PlatformEvent_Destroy(g_app.wake_event);
  PlatformEvent_Destroy(g_app.done_event);
  TolvanLog_CloseFile();
  SingleInstance_ReleaseName();
  return 0;
}
