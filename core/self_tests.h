// Scripted self-tests that drive the running player through its own event
// path: synthetic key presses, clicks, text and drops are pushed from the
// frame loop, handled on later frames, and what the window became is logged
// ("PASS" / "FAIL" lines). Armed by command-line options; idle otherwise.
// Main thread only. The tests never end the program. Steps come every
// 350 ms (menu test) and 150 ms (library manager test), or every
// $SONAVEIL_SELFTEST_STEP_MS, and never before the frame after the one that
// handled the last step's events has been drawn.
//
// - --menutest, --menutest-hold: the menu, language, Config pane, About,
//   library browser, library manager, heart and cover-only steps, then
//   "[MENUTEST] DONE".
// - --cfgdd-hold [--cfgdd-row=N]: opens the Config pane and row N's
//   drop-down, then saves the next drawn frame as cfg-dd-hold.png and
//   cfg-dd-hold.bmp (in $SONAVEIL_SELFTEST_DIR, else the working folder).
// - --drop-test PATH...: queues a drop of up to 8 paths once.
// - --libmgr-test DIR: opens the library manager, drops DIR on it, and logs
//   the root counts around presses that must not remove a root (player
//   column, tab row, an unanswered prompt), then the tab positions; ends
//   with "[LibMgr] test complete: ...".
#pragma once

#include "platform/sdl3.h"

struct AppContext;

// Reads the options of the command line (start-up, before the first frame).
void selftest_parse_args(int argc, char** argv);
// The tests' step of a frame.
void selftest_frame(AppContext* c);
// True while a self-test is stepping (its steps need frames to come often).
bool selftest_armed();
// With the finished frame before it is presented: the armed screenshot.
void selftest_before_present(SDL_Renderer* r, void* ctx);
// Forgets every armed test (a new run in tests).
void selftest_reset();
