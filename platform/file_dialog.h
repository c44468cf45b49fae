// Open-file and open-folder dialogs through the desktop's chooser program.
//
// Contract:
// - Main thread only. Each call blocks until the user answers (a modal
//   dialog), as the player's open commands expect.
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
