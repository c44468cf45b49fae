// The open dialogs run on a worker; their answers come back as an event.
#include "core/open_dialogs.h"

#include "base/process_log.h"

namespace {

// The user event's code that carries a chooser's end.
constexpr int kChooserDoneCode = 0x0D1A;

FileDialogRun* s_run = nullptr;   // [main]
OpenDialogThen s_then = nullptr;  // [main]

// Empty paths are no answer.
void deliver(AppContext* c, OpenDialogThen then, std::vector<std::string> chosen) {
  std::vector<std::string> kept;
  for (std::string& p : chosen)
    if (!p.empty()) kept.push_back(std::move(p));
  then(c, kept);
}

// On the worker: wakes the frame loop with the event.
void post_done(void*) {
  SDL_Event e{};
  e.user.type = SDL_EVENT_USER;
  e.user.code = kChooserDoneCode;
  SDL_PushEvent(&e);
}

}  // namespace

void open_dialog_begin(AppContext* c, FileDialogKind kind, const std::string& title,
                       const std::vector<FileDialogFilter>& filters, OpenDialogThen then) {
  if (!c || !then) return;
  if (s_run) {
    write_log("[Dialog] a chooser is already open; request ignored");
    return;
  }
  if (FileDialog_HasHook()) {
    std::vector<std::string> chosen;
    if (kind == FILE_DIALOG_FOLDER) {
      std::string dir = FileDialog_OpenFolder(title);
      if (!dir.empty()) chosen.push_back(dir);
    } else {
      chosen = FileDialog_OpenFiles(title, filters);
    }
    deliver(c, then, std::move(chosen));
    return;
  }
  s_run = FileDialog_Start(kind, title, filters, post_done, nullptr);
  if (!s_run) {
    then(c, {});
    return;
  }
  s_then = then;
  write_log("[Dialog] chooser open; the window keeps running");
}

bool open_dialog_is_open() { return s_run != nullptr; }

bool open_dialog_event(AppContext* c, const SDL_Event* e) {
  if (!e || e->type != SDL_EVENT_USER || e->user.code != kChooserDoneCode) return false;
  // A stale event (the chooser was cancelled meanwhile) finds nothing to do.
  if (!s_run || !FileDialog_IsDone(s_run)) return true;
  std::vector<std::string> chosen = FileDialog_Finish(s_run);
  OpenDialogThen then = s_then;
  s_run = nullptr;
  s_then = nullptr;
  write_logf("[Dialog] chooser closed: %d path(s)", (int)chosen.size());
  if (c && then) deliver(c, then, std::move(chosen));
  return true;
}

void open_dialog_cancel() {
  if (!s_run) return;
  FileDialog_Cancel(s_run);
  s_run = nullptr;
  s_then = nullptr;
  write_log("[Dialog] open chooser ended");
}
