// The open dialogs (the O and D keys, the cover's double press) without
// stopping the frame loop.
//
// Contract:
// - Main thread only. open_dialog_begin starts the desktop's chooser program
//   (platform/file_dialog.h) on a worker; the frame loop keeps drawing and
//   handling events while it is open. When the program ends, the worker
//   reaps it and posts an event; SDL_AppEvent hands that event to
//   open_dialog_event, which runs the request's continuation with the
//   answer on the main thread.
// - One chooser at a time: a request while one is open is ignored (logged).
// - With the in-process chooser hook set (tests), the answer comes at once
//   and the continuation runs inside open_dialog_begin.
// - open_dialog_cancel (the exit path and the teardown) ends a chooser that
//   is still open, reaps it and joins its worker: no child is left behind.
#pragma once

#include <string>
#include <vector>

#include "core/vidovod_odoriz.h"
#include "platform/file_dialog.h"
#include "platform/sdl3.h"

// Runs with the chosen paths (empty when the user cancelled); for a folder
// chooser, one path.
using OpenDialogThen = void (*)(AppContext* c, const std::vector<std::string>& chosen);

void open_dialog_begin(AppContext* c, FileDialogKind kind, const std::string& title,
                       const std::vector<FileDialogFilter>& filters, OpenDialogThen then);
bool open_dialog_is_open();
// True when `e` is the chooser's event (handled here).
bool open_dialog_event(AppContext* c, const SDL_Event* e);
void open_dialog_cancel();
