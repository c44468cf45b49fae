// Open-file and open-folder dialogs through the desktop's chooser program.
//
// Contract:
// - Main thread only. FileDialog_OpenFiles and FileDialog_OpenFolder block
//   until the user answers. FileDialog_Start runs the same chooser without
//   blocking: a worker thread waits for the program, reaps it and calls the
//   done function; the caller then takes the answer with FileDialog_Finish
//   (or ends the program with FileDialog_Cancel). The program runs in a
//   process group of its own, so a cancel ends whatever it started too.
// - The chooser is started with an argument vector (posix_spawn), never
//   through a shell; its standard output is read back. zenity or kdialog,
//   whichever is installed (kdialog first on a KDE desktop). The environment
//   variable SONAVEIL_FILE_CHOOSER names another program that takes zenity's
//   arguments and answers as zenity does (tests use it).
// - Results are lists of whole paths in the chooser's order; a ';' or any
//   other character in a name stays part of that name. Cancel, no chooser
//   program, or a chooser failure give an empty result.
// - FileDialog_SetHook replaces every chooser with a function (in-process
//   tests); nullptr restores the programs.
#pragma once

#include <string>
#include <vector>

struct FileDialogFilter {
  std::string name;      // shown to the user, e.g. "Audio Files"
  std::string patterns;  // space-separated shell patterns, e.g. "*.wav *.flac"
};

enum FileDialogKind { FILE_DIALOG_FILES = 0, FILE_DIALOG_FOLDER = 1 };

// Multi-selection of existing files.
std::vector<std::string> FileDialog_OpenFiles(const std::string& title, const std::vector<FileDialogFilter>& filters);
// One existing folder; empty when cancelled.
std::string FileDialog_OpenFolder(const std::string& title);

// The chooser the next call would start ("zenity", "kdialog", the override
// path), or "" when none is present.
std::string FileDialog_ChooserProgram();

using FileDialogHook = std::vector<std::string> (*)(FileDialogKind kind, const std::string& title);
void FileDialog_SetHook(FileDialogHook hook);
bool FileDialog_HasHook();

// A chooser running on its worker thread; owned by the caller of
// FileDialog_Start until FileDialog_Finish or FileDialog_Cancel frees it.
struct FileDialogRun;
// Starts the chooser of `kind` (a folder answer is a list of one path).
// `done` is called once on the worker when the program has ended and been
// reaped (not after a cancel); it must not block (e.g. post an event).
// NULL when no chooser program could be started (logged).
FileDialogRun* FileDialog_Start(FileDialogKind kind, const std::string& title,
                                const std::vector<FileDialogFilter>& filters, void (*done)(void* ctx), void* ctx);
// True once the program has ended and its answer is ready.
bool FileDialog_IsDone(const FileDialogRun* run);
// Waits for the worker (at once after `done`), frees the run and returns the
// answer (empty when cancelled by the user or failed).
std::vector<std::string> FileDialog_Finish(FileDialogRun* run);
// Ends the program and its process group (SIGTERM, after 2 s SIGKILL),
// reaps it, joins the worker and frees the run.
void FileDialog_Cancel(FileDialogRun* run);
