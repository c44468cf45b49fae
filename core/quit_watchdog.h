// Teardown milestones and the quit watchdog.
//
// The watchdog is armed at most once per process (by whichever of the
// playback clean-up and the teardown comes first). If the teardown has not
// called QuitWatchdog_Done within the timeout (10 s; SONAVEIL_QUIT_TIMEOUT_MS
// overrides it for tests) it logs the TIMEOUT line and ends the process with
// exit code 4. Main thread only, except that the watchdog thread itself reads
// the milestone state.
#pragma once

// Records a milestone: stores the tag, counts it, logs "[QUIT] step=<tag>".
void quit_step(const char* tag);
void arm_watchdog_once();
// Marks the teardown finished and joins the watchdog thread.
void QuitWatchdog_Done();
