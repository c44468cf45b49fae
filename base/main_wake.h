// A seam through which threads that publish work for the frame loop (web
// commands, DLNA requests) end its sleep early, so a request waits for no
// timeout. The application core installs the waker; until then, and after
// it is removed, a notify does nothing.
//
// Contract: MainWake_Notify may be called from any thread at any time and
// never blocks; MainWake_Install is called by the core (nullptr removes it).
#pragma once

void MainWake_Install(void (*wake)());
void MainWake_Notify();
