// Teardown milestones and the quit watchdog.
//
// The watchdog is armed at most once per process (by whichever of the
// playback clean-up, the teardown and a terminate signal comes first). If
// the teardown has not called QuitWatchdog_Done within the timeout (10 s;
// SONAVEIL_QUIT_TIMEOUT_MS overrides it for tests) it logs the TIMEOUT line
// and ends the process with exit code 4. Main thread only, except that the
// watchdog thread reads the milestone state and the terminate watcher arms
// the watchdog.
#pragma once

// Records a milestone: stores the tag, counts it, logs "[QUIT] step=<tag>".
void quit_step(const char* tag);
void arm_watchdog_once();
// Marks the teardown finished and joins the watchdog thread.
void QuitWatchdog_Done();
// Starts the terminate watcher: a thread that, once SIGTERM or SIGINT has
// come, arms the watchdog and calls on_terminate(ctx) (on that thread), so
// that no work the main thread is stuck in (a load) keeps the player from
// quitting. StopTerminateWatch joins it; call it before what on_terminate
// touches goes away.
void QuitWatchdog_WatchTerminate(void (*on_terminate)(void*), void* ctx);
void QuitWatchdog_StopTerminateWatch();
