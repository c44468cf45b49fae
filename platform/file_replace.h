// Replacing a file whole, so that a crash or a full disk never leaves a
// half-written settings or cache file.
//
// Contract: the new content is written to PATH.tmp, flushed, fsynced and
// closed, each step checked; then renamed over PATH, and the folder is
// fsynced. A failure at any step removes the temporary file and leaves the
// old file as it was. Any thread; two writers of one path must not overlap.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

enum FileReplaceResult {
  FILE_REPLACE_OK = 0,
  FILE_REPLACE_WRITE_FAILED = 1,   // the temporary file could not be made or written
  FILE_REPLACE_RENAME_FAILED = 2,  // written, but it could not replace PATH
};

// `write` gets the open temporary file and returns false when it failed.
// On a failure `why`, when given, says which step failed and the system's
// reason ("cannot write PATH.tmp: No space left on device").
FileReplaceResult File_ReplaceWith(const std::string& path, const std::function<bool(FILE*)>& write,
                                   std::string* why = nullptr);
